/*
 * Sends queued messages one at a time through a shared send command and turns what the run left
 * behind into an outcome per recipient row. The unsent details and the leftover rows belong to the
 * latest run, so each message is judged before the next one starts. Name servers found by one run
 * are kept for the following ones.
 */
#include "send/queuedeliver.h"

#include <exception>

#include "mail/encodedmsg.h"

namespace zp {

std::vector<std::vector<TRetryOutcome>> TSmtpQueueDeliverer::Deliver(
    const std::string& /*domain*/, const std::vector<TMessage>& messages) {
    std::vector<std::vector<TRetryOutcome>> outcomes;
    // Callers match outcome lists to messages by position, so a message that fails still adds its
    // list.
    for (const TMessage& message : messages) outcomes.push_back(DeliverOne(message));
    return outcomes;
}

std::vector<TRetryOutcome> TSmtpQueueDeliverer::DeliverOne(const TMessage& message) {
    std::vector<TRetryOutcome> out;
    auto deferAll = [&](const std::string& reason) {
        out.clear();
        for (std::uint32_t n : message.Numbers) out.push_back({n, TRetryResult::Deferred, reason});
        return out;
    };
    if (Stop.stop_requested()) return deferAll("not sent");
    std::shared_ptr<const TEncodedMessage> encoded;
    try {
        // The stored bytes, mapped rather than copied; the entry's bytes in memory otherwise.
        encoded = folder_.empty() ? TEncodedMessage::FromBytes(message.Bytes)
                                  : TEncodedMessage::FromFile(folder_ / (message.EntryId + ".msg"));
    } catch (const std::exception& e) {
        return deferAll(e.what());
    }

    // The run gets its own copy of the rows, and what remains in it is compared later with
    // message.Rows, which must stay paired with Numbers by index.
    TSendJob::TRows rows = message.Rows;
    TSendSettings settings = settings_;
    TSendCommandResult result;
    try {
        result = cmd_.ExecuteEncoded(encoded, message.Sender, settings, rows, Stop);
    } catch (const std::exception& e) {
        return deferAll(e.what());
    }
    // The run worked on a copy of the settings; only these two fields carry over. A run that threw
    // has returned already and changes nothing here.
    settings_.NameServer1LastFound = settings.NameServer1LastFound;
    settings_.NameServer2LastFound = settings.NameServer2LastFound;
    if (result == TSendCommandResult::NoNameServers)
        return deferAll("Cannot resolve DNS Name servers");
    if (result == TSendCommandResult::RelayRefused) return deferAll(cmd_.RelayProblem());

    // Each row once: a row listed twice takes the next of its unsent details, or stays.
    std::vector<bool> detailUsed(cmd_.Job().UnsentDetails().size(), false);
    std::vector<bool> rowLeft(rows.size(), false);
    // With rows A, A and one unsent detail for A, the first A takes the detail; the second finds
    // none free and becomes Deferred if A is still in rows, otherwise Delivered.
    for (std::size_t i = 0; i < message.Rows.size() && i < message.Numbers.size(); ++i) {
        const std::string& row = message.Rows[i];
        const std::uint32_t n = message.Numbers[i];
        const auto& details = cmd_.Job().UnsentDetails();
        bool found = false;
        for (std::size_t d = 0; d < details.size() && !found; ++d) {
            if (detailUsed[d] || details[d].Row != row) continue;
            detailUsed[d] = found = true;
            switch (details[d].Class) {
                case TFailClass::Rejected:
                    out.push_back({n, TRetryResult::Rejected, details[d].Reason});
                    break;
                case TFailClass::Uncertain:
                    out.push_back({n, TRetryResult::Uncertain, details[d].Reason});
                    break;
                case TFailClass::Deferred:
                    out.push_back({n, TRetryResult::Deferred, details[d].Reason});
                    break;
                case TFailClass::NotSent:
                    out.push_back({n, TRetryResult::Deferred, "not sent"});
                    break;
            }
        }
        if (found) continue;
        // Not unsent: delivered, unless the run left it in its list (a stop before its turn).
        bool left = false;
        // One leftover copy likewise accounts for one recipient only, hence the rowLeft mark.
        for (std::size_t r = 0; r < rows.size() && !left; ++r)
            if (!rowLeft[r] && rows[r] == row) left = rowLeft[r] = true;
        out.push_back(left ? TRetryOutcome{n, TRetryResult::Deferred, "not sent"}
                           : TRetryOutcome{n, TRetryResult::Delivered, {}});
    }
    return out;
}

}  // namespace zp
