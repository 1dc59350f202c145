// The OK and Apply commands of the settings dialog "ZelvaPost Settings" without the window:
// the checks before anything is stored (a changed name server first runs the address update;
// a language must be ticked; the port and the retry schedule must parse), the store in the
// dialog's order, the header and signature text files, re-reading the working copies, and the
// news to the windows that use a setting.
//
// The dialog plugs in through `TSettingsHost`: its data, the page and control a refusal points
// to, the address update and the busy cursor. The files are written through `TSettingsTexts`
// (the data directory's files unless a test replaces them).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/settings/RegUnit.h"
#include "core/util/prompts.h"
#include "settings/rules/SettingsRules.h"

namespace zp::gui {

// Where a refused Apply sends the user.
enum class TSettingsRefusal {
    Spelling,       // the Spelling page (no language ticked)
    Port,           // the port field on the first page
    RetrySchedule,  // the "Retry schedule" field on the Send page
};

class TSettingsHost {
  public:
    virtual ~TSettingsHost() = default;
    // Everything the controls hold now.
    virtual TSettingsDialogData Data() = 0;
    // The header and signature texts as shown (UTF-8 lines).
    virtual std::vector<std::string> HeaderLines() = 0;
    virtual std::vector<std::string> SignatureLines() = 0;
    // Runs the address update; whether it ran (the user did not stop it first).
    virtual bool UpdateAddresses() = 0;
    // Shows the page of a refused control and puts the focus in it.
    virtual void ShowRefused(TSettingsRefusal where) = 0;
    // The wait cursor while the store is written.
    virtual void SetBusy(bool busy) = 0;
    virtual void SetApplyEnabled(bool enabled) = 0;
    // The store was written (all or part of it): the working copies are read again.
    virtual void ReloadWorkingCopies() = 0;
    // Tells the windows that the settings were applied (`fontChanged`: with a new body font).
    virtual void SettingsApplied(bool fontChanged) = 0;
    // Closes the dialog (OK).
    virtual void Close() = 0;
};

// The header and signature files.
struct TSettingsTexts {
    std::function<std::vector<std::string>()> ReadHeader;
    std::function<std::vector<std::string>()> ReadSignature;
    std::function<void(const std::vector<std::string>&)> WriteHeader;
    std::function<void(const std::vector<std::string>&)> WriteSignature;
    // The data directory's "HeaderText.txt" and "SignitureText.txt".
    static TSettingsTexts Files();
};

class TSettingsController {
  public:
    TSettingsController(TSettingsHost& host, TRegIni& ini, TUserPrompts& prompts,
                        TSettingsTexts texts = TSettingsTexts::Files());

    TSettingsDialogState& State() { return state_; }
    const TSettingsDialogState& State() const { return state_; }

    // Reads the two text files; returns why one could not be read (empty when both were), the
    // text then being empty.
    std::vector<std::string> ReadTexts();
    // The texts as last read or stored, as the dialog shows them: what the composer's insert
    // commands use.
    std::vector<std::string> StoredHeaderText() const { return ShowableLines(headerOriginal_); }
    std::vector<std::string> StoredSignatureText() const { return ShowableLines(sigOriginal_); }

    // Apply: false when it stopped before storing (the address update, a refusal) or the
    // store failed part-way.
    bool Apply();
    // OK: the language check, then the address update when a name server changed (it stores
    // everything), then Apply when anything changed, then the dialog closes. A refusal or a
    // failed store leaves the dialog open.
    void Ok();

  private:
    TSettingsHost& host_;
    TRegIni& ini_;
    TUserPrompts& prompts_;
    TSettingsTexts texts_;
    TSettingsDialogState state_;
    // The files' lines as read, so lines with bytes that are not UTF-8 keep them.
    std::vector<std::string> headerOriginal_, sigOriginal_;
};

}  // namespace zp::gui
