// The queue's deliverer over the send command: a retry hands a stored message's bytes, mapped
// from its "<id>.msg" file, to the same engine, resolver and SMTP client as a send
// (TSendCommand::ExecuteEncoded), with the entry's own envelope sender, and turns what became
// of each row into the queue's outcome.
//
//   TSmtpQueueDeliverer deliverer(queue.Folder(), settings);
//   deliverer.Command().Log = &log;
//   RunQueue(queue, deliverer, all);
#pragma once

#include <filesystem>
#include <stop_token>

#include "send/queuerun.h"
#include "send/sendcommand.h"

namespace zp {

class TSmtpQueueDeliverer : public TQueueDeliverer {
  public:
    TSmtpQueueDeliverer(std::filesystem::path queueFolder, TSendSettings settings)
        : folder_(std::move(queueFolder)), settings_(std::move(settings)) {}

    // The send command every retry runs through: its log, view, prompt, host lookups and the
    // SMTP client's port and transport are the owner's to set.
    TSendCommand& Command() { return cmd_; }
    const TSendSettings& Settings() const { return settings_; }
    // Stops a retry under way (Ctrl-C, the window's close).
    std::stop_token Stop;

    // Per message, one run of the engine over its rows at `domain`: delivered rows are
    // Delivered; unsent ones keep their class (rejected, uncertain, deferred); rows the run
    // did not come to stay deferred. A message whose file cannot be mapped, or a run that found
    // no name server, defers its rows with the reason.
    std::vector<std::vector<TRetryOutcome>> Deliver(const std::string& domain,
                                                    const std::vector<TMessage>& messages) override;

  private:
    std::vector<TRetryOutcome> DeliverOne(const TMessage& message);

    std::filesystem::path folder_;
    TSendSettings settings_;
    TSendCommand cmd_;
};

}  // namespace zp
