// The progress of a send with several sessions at once, as a whole: the bytes all sessions
// have sent against the bytes the run is to send. Fed on the window's thread with the sessions'
// SMTP progress reports and the engine's domain counters; no Qt.
//
// What the run is to send is known only as it goes: a transfer's size shows in its first
// progress report, and a domain that ends before its message data went out (no exchanger, all
// recipients refused) sends nothing. So the bytes to send are those of the transfers under way
// and done, plus the average transfer for each domain not yet started. The figure may fall
// when a domain's transfer ends before the engine counts the domain as processed; the
// progress display only grows, so it shows the highest figure reached.
#pragma once

#include <cstdint>
#include <map>

namespace zp::gui {

class TRunProgress {
  public:
    // At the start of a run: nothing sent, no domains.
    void Reset();
    // The engine's domain counters (total and processed).
    void SetDomains(std::int64_t total, std::int64_t processed);
    // A progress report of the SMTP client of `session`: `transferred` bytes of its current
    // message data, `percent` percent of it. A report of fewer bytes than the session's last
    // one starts a new transfer; (0, 0) ends the transfer under way (the client reports it
    // when its data is out or the transfer broke off); a negative percent says nothing.
    void Report(int session, int percent, std::int64_t transferred);

    std::int64_t BytesSent() const;
    std::int64_t BytesToSend() const;
    // BytesSent against BytesToSend, 0 to 100; 0 before the first report.
    int Percent() const;

  private:
    struct TTransfer {
        std::int64_t size = 0;
        std::int64_t sent = 0;
    };
    void End(int session);

    std::map<int, TTransfer> running_;  // by session
    std::int64_t doneBytes_ = 0;        // of the transfers that ended
    std::int64_t doneTransfers_ = 0;
    std::int64_t domainsTotal_ = 0;
    std::int64_t domainsProcessed_ = 0;
};

}  // namespace zp::gui
