// The rules of the settings dialog "ZelvaPost Settings" and of its address update, free of Qt:
// what the dialog loads from the working copies, what marks its data changed, when a name
// server counts as changed, what Apply does first and what it stores, in which order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/RegUnit.h"
#include "core/util/prompts.h"

namespace zp::gui {

inline constexpr const char* kServerChangedNotice =
    "You have changed a DNS server without updating\r\nthe ip#. ZelvaPost will update the IP "
    "numbers now.";
inline constexpr const char* kNoLanguage = "Must have at least 1 language selected!";
inline constexpr const char* kServer1Blank = "DNS Server1 Field Cannot Be Blank!";
inline constexpr const char* kServer2Blank = "DNS Server2 Field Cannot Be Blank!";
inline constexpr const char* kConnectedQuestion =
    "To update current IPs you must be connected\r\nto the Internet. Are you currently "
    "connected to\r\nthe Internet?";
inline constexpr const char* kPortInvalid = "Port must be a number from 1 to 65535!";
// What an address display shows for a server that was not found.
inline constexpr const char* kNoAddress = "NONE";

// The ranges the dialog's number controls enforce.
struct TRange {
    std::int32_t Min, Max;
    std::int32_t Clamp(std::int32_t v) const { return v < Min ? Min : v > Max ? Max : v; }
};
inline constexpr TRange kTimeOutRange{15, 60};
inline constexpr TRange kRetryRange{0, 3};
inline constexpr TRange kWrapRange{30, 132};
inline constexpr TRange kBucketRange{5, 99};
inline constexpr TRange kPortRange{1, 65535};
// Seconds to wait for the reply to the end of the message data.
inline constexpr TRange kDataTimeOutRange{60, 3600};
// Seconds for an SMTP connection to be made.
inline constexpr TRange kConnectTimeOutRange{5, 300};
// Domains a send delivers at the same time.
inline constexpr TRange kSessionsRange{1, kMaxSendSessions};
inline constexpr int kSmtpTlsItems = 3;  // off, opportunistic, required
inline constexpr int kIpVersionItems = 3;  // both, IPv4 only, IPv6 only
// Item counts of the two combo boxes ("US-ASCII", "ISO-8859-1" and "MIME", "UUCode").
inline constexpr int kCharSetItems = 2;
inline constexpr int kEncodeItems = 2;

// Everything the dialog edits except the header and signature texts: the working copies, with
// the port as the text of its field.
struct TSettingsDialogData {
    TSettingsValues Values;
    std::string PortText;
    // The address the Help menu's home page command opens (not a working copy: read when used).
    std::string HomePage;
};

// The dialog's controls filled from the working copies: numbers brought into their control's
// range, a combo index outside its items set to 0, the port as decimal text.
TSettingsDialogData LoadDialogData(const TSettingsValues& working);

// The port field's text as a port number; false for empty text, non-digits or 0 / above 65535.
bool ParsePort(std::string_view text, std::int32_t& port);
// Keys the fields accept: a server field refuses blanks; the port field takes digits only (the
// backspace is an editing key, not text). Text pasted into the port field is taken only when all
// of it is digits.
bool AcceptServerText(std::string_view typed);
bool AcceptPortText(std::string_view typed);

// What Apply does with the dialog's data.
enum class TApplyStep {
    UpdateAddresses,  // a server name changed: notice, then the address update; nothing stored
    NoLanguage,       // no dictionary ticked: error, the Spelling page is shown
    BadPort,          // the port field holds no port number: error, focus on the field
    BadRetrySchedule,  // "Retry schedule" is no list of waits: RetryScheduleError, focus on it
    Store,            // store everything
};

class TSettingsDialogState {
  public:
    // The dialog is shown: the names are remembered, every flag is cleared.
    void Shown(const std::string& server1, const std::string& server2);
    // A control's value changed.
    void MarkChanged() { DataChanged = true; }
    // Server field 1 or 2 now holds `text`: marks the data changed and sets that server's
    // changed flag exactly while the text differs, ignoring case, from the remembered name.
    void ServerTextChanged(int server, std::string_view text);
    // A new body font was chosen.
    void FontChosen() {
        FontChanged = true;
        DataChanged = true;
    }
    // The addresses of these names were looked up: they become the remembered names, the
    // changed flags are cleared and the data is marked changed (the addresses are new).
    void AddressesLookedUp(const std::string& server1, const std::string& server2);
    // The first step of Apply (and of OK) for this data.
    TApplyStep ApplyCheck(const TSettingsDialogData& data) const;
    // Apply stored everything.
    void Applied() {
        DataChanged = false;
        FontChanged = false;
    }

    bool DataChanged = false;
    bool FontChanged = false;
    bool Server1Changed = false;
    bool Server2Changed = false;
    std::string Remembered1, Remembered2;
};

// Writes the dialog's data to the store in the dialog's order (EditFont only when
// `fontChanged`, HomePage last); the port must parse (ApplyCheck said Store). Throws what the store
// throws; the values written before the failure stay written.
void StoreDialogData(TRegIni& ini, const TSettingsDialogData& data, bool fontChanged);

// Why the dialog's "Retry schedule" is not a list of waits ("\"5x\" is not a wait: ..."), or
// empty when it is one.
std::string RetryScheduleError(const TSettingsDialogData& data);

// The address update's checks before it looks anything up: blank server names are refused with
// their error, then the user is asked whether the computer is online. Returns the server field
// (1 or 2) that gets the focus after a refusal, 0 when the user said No, -1 to go on.
int AddressUpdateStart(std::string_view server1, std::string_view server2, TUserPrompts& prompts);

// The address update window's steps for one server: the line shown before the look-up, and
// the lines after it. A server counts as found when the look-up succeeded with an address.
class TIPCheckRun {
  public:
    TIPCheckRun(std::string server1, std::string server2);
    const std::string& Server(int server) const { return names_[server - 1]; }
    // "Resolving: " and the name.
    std::string StartLine(int server) const;
    // Records the result and returns the lines to add (server 1 ends with a line of one blank).
    std::vector<std::string> Result(int server, bool ok, const std::string& address);
    bool Found(int server) const { return found_[server - 1]; }
    const std::string& Address(int server) const { return address_[server - 1]; }

  private:
    std::string names_[2];
    bool found_[2] = {false, false};
    std::string address_[2];
};

// After the address update window: the displays (the found address, or "NONE") and the server
// field that gets the focus (the first not found, 0 for none).
struct TAddressUpdateOutcome {
    std::string Display1, Display2;
    int Focus = 0;
};
TAddressUpdateOutcome AddressUpdateOutcome(const TIPCheckRun& run);

// Header and signature files are stored byte for byte but shown as UTF-8: a line that is not
// valid UTF-8 shows each bad byte as U+FFFD. Writing back, a shown line equal to the shown form
// of a bad original line gets that line's original bytes, so an unedited file keeps its bytes.
std::string ShowableLine(std::string_view bytes);
std::vector<std::string> ShowableLines(const std::vector<std::string>& original);
std::vector<std::string> LinesToWrite(const std::vector<std::string>& original,
                                      const std::vector<std::string>& shown);

// The name servers of a resolv.conf file, in their order: the IPv4 addresses of its
// "nameserver" lines (the resolver speaks IPv4 only), without repeats. A missing or unreadable
// file gives none.
std::vector<std::string> ResolvConfNameServers(const std::string& path = "/etc/resolv.conf");
// The resolv.conf the windows read (/etc/resolv.conf unless a test points elsewhere), and its
// name servers.
std::string& ResolvConfPath();
std::vector<std::string> SystemNameServers();
// The pick list of a name server field: the system's name servers, then the public defaults,
// without repeats (ignoring case).
std::vector<std::string> NameServerChoices(const std::vector<std::string>& system);

}  // namespace zp::gui
