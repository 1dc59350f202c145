/*
 * Carries out the dialog's OK and Apply through a host interface, so the sequence needs no window.
 * ReadTexts fills the original lines that Apply later uses to restore bytes that are not UTF-8. Ok
 * makes its own checks first and leaves the storing to Apply, which writes the settings before the
 * two text files.
 */
#include "settings/rules/SettingsController.h"

#include <algorithm>
#include <exception>

#include "core/settings/MiscProcs.h"

namespace zp::gui {

TSettingsTexts TSettingsTexts::Files() {
    return {ReadHeaderText, ReadSignatureText, WriteHeaderText, WriteSignatureText};
}

TSettingsController::TSettingsController(TSettingsHost& host, TRegIni& ini,
                                         TUserPrompts& prompts, TSettingsTexts texts)
    : host_(host), ini_(ini), prompts_(prompts), texts_(std::move(texts)) {}

// Each file has its own try, so a header that cannot be read does not keep the signature from
// loading; messages come header first.
std::vector<std::string> TSettingsController::ReadTexts() {
    std::vector<std::string> errors;
    const auto read = [&errors](const auto& reader, std::vector<std::string>& lines) {
        try {
            lines = reader();
        } catch (const std::exception& e) {
            lines.clear();
            errors.emplace_back(e.what());
        }
    };
    read(texts_.ReadHeader, headerOriginal_);
    read(texts_.ReadSignature, sigOriginal_);
    return errors;
}

bool TSettingsController::Apply() {
    const TSettingsDialogData d = host_.Data();
    switch (state_.ApplyCheck(d)) {
        case TApplyStep::UpdateAddresses:
            prompts_.Information(kServerChangedNotice);
            host_.UpdateAddresses();
            return false;
        case TApplyStep::NoLanguage:
            prompts_.Error(kNoLanguage);
            host_.ShowRefused(TSettingsRefusal::Spelling);
            return false;
        case TApplyStep::BadPort:
            prompts_.Error(kPortInvalid);
            host_.ShowRefused(TSettingsRefusal::Port);
            return false;
        case TApplyStep::BadRetrySchedule:
            prompts_.Error(RetryScheduleError(d));
            host_.ShowRefused(TSettingsRefusal::RetrySchedule);
            return false;
        case TApplyStep::Store:
            break;
    }
    host_.SetBusy(true);
    // Copied now because Applied() clears the flag before SettingsApplied() needs it.
    const bool fontChanged = state_.FontChanged;
    bool ok = true;
    try {
        StoreDialogData(ini_, d, fontChanged);
        const std::vector<std::string> header = LinesToWrite(headerOriginal_, host_.HeaderLines());
        const std::vector<std::string> sig = LinesToWrite(sigOriginal_, host_.SignatureLines());
        texts_.WriteHeader(header);
        // Replaced only once its write has returned, so a later signature failure leaves this
        // matching the header just written.
        headerOriginal_ = header;
        texts_.WriteSignature(sig);
        sigOriginal_ = sig;
    } catch (const std::exception& e) {
        ok = false;
        // The wait cursor is lifted while the error box is open, then returns for the reload.
        host_.SetBusy(false);
        prompts_.Error(e.what());
        host_.SetBusy(true);
    }
    // What was stored becomes the working copies, also after a failure part-way.
    host_.ReloadWorkingCopies();
    if (ok) {
        state_.Applied();
        host_.SetApplyEnabled(false);
    }
    host_.SetBusy(false);
    host_.SettingsApplied(fontChanged && ok);
    return ok;
}

void TSettingsController::Ok() {
    // Checked here too because Apply is skipped when nothing changed, and because ApplyCheck would
    // put the address update first.
    const TSpellDics dics = host_.Data().Values.SpellDics;
    if (std::none_of(dics.begin(), dics.end(), [](bool on) { return on; })) {
        prompts_.Error(kNoLanguage);
        host_.ShowRefused(TSettingsRefusal::Spelling);
        return;
    }
    if (state_.Server1Changed || state_.Server2Changed) {
        // The address update first; when it ran, everything is stored and the dialog closes.
        prompts_.Information(kServerChangedNotice);
        // A look-up recorded through AddressesLookedUp clears both server flags and sets
        // DataChanged, so the Apply below goes on to store.
        if (!host_.UpdateAddresses()) return;
    }
    if (state_.DataChanged && !Apply()) return;
    host_.Close();
}

}  // namespace zp::gui
