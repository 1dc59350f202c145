// What `send` and `queue run` share: Ctrl-C as a stop, the printed send log, and the deferred
// queue's part of a send (queue the deferred rows, wait for them, print what retries did).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "send/queuerun.h"
#include "send/sendcommand.h"
#include "send/sendlog.h"
#include "settings/RegUnit.h"

namespace zp::cli {

// Set by Ctrl-C (while a TInterruptWatch is alive).
extern std::atomic<bool> interrupted;

// Turns Ctrl-C into the stop of a stop source, from a thread of its own while the work runs (a
// signal handler may only set a flag). The work takes the source's token, so a Ctrl-C that
// comes before it starts is not lost. A second Ctrl-C ends the program at once.
class TInterruptWatch {
  public:
    TInterruptWatch();
    ~TInterruptWatch();
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

    std::stop_token Token() const { return stop_.get_token(); }

  private:
    void Run();

    sem_t wake_{};
    std::atomic<bool> done_{false};
    std::stop_source stop_;
    std::thread thread_;
    void (*previous_)(int) = nullptr;
};

// Prints every entry as the send log shows it (the kind's prefix followed by the text) and,
// with the disk log on, appends it to "ZelvaLog.txt".
class PrintLog : public TLogSink {
  public:
    TSendLogFile* DiskLog = nullptr;
    void AddLogEntry(TLogKind kind, const std::string& text) override;
};

// Sleeps until the calendar second `when`; false when `stop` came first.
bool SleepUntil(std::int64_t when, const std::stop_token& stop);

// Prints what retry passes did: "queue delivered=N rejected=N uncertain=N deferred=N" (deferred:
// still queued), then one "unsent: ROW (REASON)" line per recipient that left the queue
// undelivered (refused, uncertain or out of attempts).
void PrintRunResult(const TQueueRunResult& result);

// The delivery settings as stored (name servers with their last found addresses, DNS port,
// time-out and retry, the warning, bucket size, sessions, HELO name, time-outs, "SMTP TLS",
// "IP version"), without a relay.
TSendSettings StoredDeliverySettings(const TSettingsValues& stored);

// The waits of `text` (--retry-schedule) or, when it is empty, of the stored "Retry schedule"
// (the default schedule when that one does not parse).
TRetryWaits RetryWaits(const std::string& text, const TSettingsValues& stored);

}  // namespace zp::cli
