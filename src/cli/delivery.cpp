/*
 * Carries a Ctrl-C from the signal handler to a stop token, prints log entries and retry results,
 * and turns stored settings into what a send takes. The handler sets a flag and posts a semaphore;
 * the watch's thread wakes and requests the stop, which SleepUntil notices by polling its token.
 * The handler finds the semaphore through one shared pointer, so only one watch may be alive at a
 * time.
 */
#include "delivery.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>

#include "util/clock.h"

namespace zp::cli {

std::atomic<bool> interrupted{false};

namespace {

// Posted by the Ctrl-C handler (sem_post may be called from a handler); null outside the work.
std::atomic<sem_t*> interruptWake{nullptr};

extern "C" void OnInterrupt(int) {
    // Set before the post, because Run() checks this flag once on waking and would otherwise end
    // without requesting the stop.
    interrupted = true;
    if (sem_t* wake = interruptWake.load()) sem_post(wake);
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the program at once
}

}  // namespace

// The semaphore must exist before the thread waits on it, and the handler goes in last so that it
// finds the pointer already set.
TInterruptWatch::TInterruptWatch() {
    sem_init(&wake_, 0, 0);
    thread_ = std::thread([this] { Run(); });
    interruptWake = &wake_;
    previous_ = std::signal(SIGINT, OnInterrupt);
}

TInterruptWatch::~TInterruptWatch() {
    std::signal(SIGINT, previous_);
    interruptWake = nullptr;
    // Set before the post so that Run() takes this wake-up as the end of the watch, not as a
    // Ctrl-C. The join must come before the semaphore is destroyed.
    done_ = true;
    sem_post(&wake_);
    thread_.join();
    sem_destroy(&wake_);
}

void TInterruptWatch::Run() {
    // A signal handled on this thread makes sem_wait fail with EINTR, so the wait starts again.
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    if (!done_ && interrupted) stop_.request_stop();
}

void PrintLog::AddLogEntry(TLogKind kind, const std::string& text) {
    std::string line = EntryText(kind, text);
    // An entry with no printable form is left out of the disk log too.
    if (line.empty()) return;
    std::cout << line << std::endl;
    if (DiskLog) DiskLog->AppendToLogFile(kind, text);
}

// Short sleeps let a stop or a changed wall clock be noticed within about 100 ms. The stop is
// checked first, so it wins even when `when` has already passed.
bool SleepUntil(std::int64_t when, const std::stop_token& stop) {
    for (;;) {
        if (stop.stop_requested()) return false;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void PrintRunResult(const TQueueRunResult& result) {
    std::cout << "queue delivered=" << result.Delivered << " rejected=" << result.Rejected
              << " uncertain=" << result.Uncertain << " deferred=" << result.Deferred << '\n';
    for (const TGivenUp& failed : result.Failed) {
        std::string reason;
        // Each line break character becomes a space, so a reply of several lines still gives one
        // "unsent" line per row.
        for (char c : failed.Reason) reason += (c == '\r' || c == '\n') ? ' ' : c;
        std::cout << "unsent: " << failed.Row << " (" << reason << ")\n";
    }
    std::cout << std::flush;
}

TSendSettings StoredDeliverySettings(const TSettingsValues& stored) {
    TSendSettings settings;
    settings.NameServer1 = stored.DNSNameServer;
    settings.NameServer2 = stored.DNSNameServer2;
    settings.NameServer1LastFound = stored.DNS1LastFoundIP;
    settings.NameServer2LastFound = stored.DNS2LastFoundIP;
    settings.DnsPort = static_cast<std::uint16_t>(stored.DNSServerPort);
    settings.DnsTimeOut = stored.DNSTimeOut;
    settings.DnsRetry = stored.DNSRetry;
    settings.DnsWarn = stored.DNSWarn;
    settings.BucketSize = stored.BucketSize;
    settings.Sessions = stored.SendSessions;
    settings.LogIncludeBytes = stored.LogIncludeBytes;
    settings.HeloName = stored.HeloName;
    settings.SmtpDataTimeOut = stored.SmtpDataTimeOut;
    settings.SmtpConnectTimeOut = stored.SmtpConnectTimeOut;
    settings.SmtpTls = SmtpTlsPolicy(stored.SmtpTls);
    settings.IpVersion = IpVersionOf(stored.IpVersion);
    return settings;
}

TRetryWaits RetryWaits(const std::string& text, const TSettingsValues& stored) {
    // Outside the try, so a bad schedule given by the caller raises its error, while a bad stored
    // one falls back to the default.
    if (!text.empty()) return ParseRetrySchedule(text);
    try {
        return ParseRetrySchedule(stored.RetrySchedule);
    } catch (const ERetryScheduleError&) {
        return ParseRetrySchedule(kDefaultRetrySchedule);
    }
}

}  // namespace zp::cli
