// Kinds of send log entries and the sink that receives them.
//
// The delivery engine and the send command report every step of a send as
// (kind, text) pairs; the send log draws each kind with its own prefix and
// picture and may append it to the disk log. The numeric values are fixed:
// they are stored and compared as eight-bit numbers.
#pragma once

#include <cstdint>
#include <string>

namespace zp {

enum TLogKind : std::uint8_t {
    lkMsg = 0,
    lkConnecting = 1,
    lkMXResolve = 2,
    lkMXError = 3,
    lkSendingMail = 4,
    lkMailSent = 5,
    lkSendError = 6,
};

// Receives log entries. The desktop program's main window implements it over its
// log list (and the disk log); the command line prints the entries.
class TLogSink {
  public:
    virtual ~TLogSink() = default;
    virtual void AddLogEntry(TLogKind kind, const std::string& text) = 0;
};

}  // namespace zp
