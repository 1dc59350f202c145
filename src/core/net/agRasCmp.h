// TagRas: the dial-up link a session may bring up before it connects.
//
// Linux has no dial-up service of this kind (links are brought up by the system's network
// management), so there are no phone-book entries, EnsureConnected() finds nothing to do and
// Release() only records that the link was let go. The socket session (net/agsocket.h) knows
// nothing of it: a caller that wants a link up calls EnsureConnected() itself before Open()
// and Release() after Close().
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zp {

class TagRas {
  public:
    TagRas() = default;
    TagRas(const TagRas&) = delete;
    TagRas& operator=(const TagRas&) = delete;

    // Shown when Service is set on a system without dial-up support.
    static constexpr const char* kNoRasText =
        "TagRas component was unable to detect\rRAS on your system.";

    std::string Password;
    bool ForceService = true;
    bool RemovePassword = true;
    bool MinimizeAtConnect = false;
    int TimeOut = 120;
    std::function<void(TagRas& Sender, const std::string& RASStatusStr)> OnStatusChange;
    std::function<void(TagRas& Sender)> OnDisconnected;

    const std::string& Service() const { return service_; }
    // An empty name clears Service. Without phone-book entries (always, here) nothing changes
    // and the result is false; the caller shows kNoRasText.
    bool SetService(const std::string& name);
    // The phone-book entry names: none on this system.
    const std::vector<std::string>& Entries() const { return entries_; }

    bool Connected() const { return connected_; }
    bool DialedHere() const { return false; }
    bool HangUpRequested() const { return hang_up_requested_; }

    // Makes sure the link is up: nothing to dial here.
    void EnsureConnected() {}
    // Lets the link go: HangUp, then HangUpRequested.
    void Release();
    // Hangs up a link dialled here (never one here); Connected becomes false.
    void HangUp();

  private:
    std::string service_;
    std::vector<std::string> entries_;
    bool connected_ = false;
    bool hang_up_requested_ = false;
};

}  // namespace zp
