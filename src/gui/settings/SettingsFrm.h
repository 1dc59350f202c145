// The settings dialog "ZelvaPost Settings": every setting of the store on seven pages, the
// header and signature texts (kept here between showings and read by the composer), the body
// font, the disk log buttons and the name servers' address update.
//
// Created once by installSettings() and shown modally by the main window's "S&ettings"
// command. Each showing loads the controls from the working copies (`TAppContext::values`),
// except the two texts. OK and Apply follow TSettingsController: Apply stores the settings in
// the store's order, writes the two text files, re-reads the working copies
// (`TAppContext::reload()`) and emits settingsApplied(), here and on the application context's
// `events`, so the windows that use a setting (the body editor's font and wrap width, the
// dictionaries, the send) pick it up without a restart.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AppContext.h"
#include "settings/rules/SettingsController.h"
#include "settings/rules/SettingsRules.h"

class QCheckBox;
class QComboBox;
class QFont;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QToolButton;
class TZelvaPostForm;

namespace zp::gui {

// The body font's parts as a Qt font, and back (the colour travels separately).
QFont ToQFont(const TFontValue& font);
TFontValue FromQFont(const QFont& font, TColor color);

// A name server field (a typed blank has no effect) with its pick list beside it: the name
// servers of this computer's resolv.conf and the public defaults. `row` holds both.
QLineEdit* NameServerField(const char* objectName, const QString& label, QWidget* parent,
                           QHBoxLayout*& row);

// The application-wide hint switch: while off, no control shows its tool tip.
void SetHintsShown(bool on);
bool HintsShown();

class TSettingsForm : public QDialog {
    Q_OBJECT
  public:
    TSettingsForm(TAppContext& context, QWidget* parent = nullptr);
    ~TSettingsForm() override;

    // "S&ettings": loads the controls from the working copies and shows the dialog modally.
    int SysMnuSettingsClick();

    // The header and signature texts as the composer inserts them (as shown, UTF-8).
    std::vector<std::string> HeaderLines() const;
    std::vector<std::string> SignatureLines() const;
    // The header and signature texts as last stored (OK or Apply), as the dialog shows them:
    // what the composer's insert commands use.
    std::vector<std::string> StoredHeaderText() const;
    std::vector<std::string> StoredSignatureText() const;

    // Where message boxes go (a Qt message box over the dialog unless replaced; tests).
    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }
    // Which dictionaries exist (index 0..8, British .. Spanish); a missing one is unticked and
    // disabled. All exist unless the spelling set-up says otherwise.
    void setDictionaryAvailable(std::function<bool(int)> available);
    // Opens a help topic (the main window's help unless replaced).
    std::function<void(int topic)> showHelp;

    // The dialog's state and controls, for the window's tests.
    const TSettingsDialogState& state() const { return state_; }
    TSettingsDialogData data() const;
    QTabWidget* pages() const { return pages_; }
    QPushButton* applyButton() const { return ApplyBtn; }

    void ApplyBtnClick();
    void OkBtnClick();
    void CancelBtnClick();
    // Returns whether the look-up ran (the user did not stop it first).
    bool IPUpdateBtnClick();
    void FontChangeBtnClick();
    void FontColorBtnClick();
    void ViewCurrentLogBtnClick();
    void ClearCurrentLogBtnClick();

  signals:
    // Apply stored the settings and the working copies were re-read.
    void settingsApplied();
    // The font was applied (only when a new one was chosen).
    void editFontApplied();

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void buildGeneralPage();
    void buildDisplayPage();
    void buildLogsPage();
    void buildTextPage(bool header);
    void buildSpellingPage();
    void buildSendPage();
    QToolButton* helpButton(const char* objectName, const QString& group, int topic);
    void load(const TSettingsDialogData& d);
    void showFont();
    void DataHasChanged();
    void readTextFiles();
    TSettingsDialogData withHomePage(TSettingsDialogData d);
    TUserPrompts& prompts();

    // The controller's view of the dialog (TSettingsHost, and the prompts of the moment).
    class THost;

    TAppContext& context_;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    TUserPrompts* prompts_ = nullptr;
    std::unique_ptr<THost> host_;
    std::unique_ptr<TSettingsController> controller_;
    TSettingsDialogState& state_;
    std::function<bool(int)> dictionaryAvailable_;
    TFontValue font_;
    bool loading_ = false;

    QTabWidget* pages_ = nullptr;

  public:
    // Controls (named as the store's settings they edit).
    QLineEdit* ZelvaPostDNSEdit = nullptr;
    QLineEdit* ZelvaPostDNSEdit2 = nullptr;
    QLabel* DNS1IPDisplay = nullptr;
    QLabel* DNS2IPDisplay = nullptr;
    QLineEdit* PortEdit = nullptr;
    QSpinBox* TimeOutSpin = nullptr;
    QSpinBox* DNSMaxRetrySpin = nullptr;
    QCheckBox* DNSWarnCheckBox = nullptr;
    QPushButton* IPUpdateBtn = nullptr;
    QCheckBox* MakeDefaultCheckBox = nullptr;
    QComboBox* CharSetComboBox = nullptr;
    QComboBox* EncodingComboBox = nullptr;
    QCheckBox* ShowHintsCheckBox = nullptr;
    QSpinBox* MaxWrapSpin = nullptr;
    QLineEdit* HomePageEdit = nullptr;
    QLineEdit* HeloNameEdit = nullptr;
    QSpinBox* DataTimeOutSpin = nullptr;
    QSpinBox* ConnectTimeOutSpin = nullptr;
    QSpinBox* SessionsSpin = nullptr;  // "Sessions at once"
    QComboBox* SmtpTlsComboBox = nullptr;
    QLineEdit* RetryScheduleEdit = nullptr;  // "Retry schedule"
    QComboBox* IpVersionComboBox = nullptr;  // "IP version"
    QPushButton* FontChangeBtn = nullptr;
    QPushButton* FontColorBtn = nullptr;
    QLabel* FontNameLabel = nullptr;
    QLabel* FontSizeLabel = nullptr;
    QLabel* FontColorSwatch = nullptr;
    QCheckBox* LogToDiskCheckBox = nullptr;
    QCheckBox* LogIncludeMailCheckBox = nullptr;
    QCheckBox* LogIncludebytesCheckBox = nullptr;
    QRadioButton* LogToDiskAppendRadio = nullptr;
    QRadioButton* LogToDiskOverwriteRadio = nullptr;
    QPushButton* ViewCurrentLogBtn = nullptr;
    QPushButton* ClearCurrentLogBtn = nullptr;
    QCheckBox* AutomaticCloseCheckBox = nullptr;
    QCheckBox* NotifyCheckBox = nullptr;
    QLabel* BellImage = nullptr;
    QCheckBox* ClearPrevMailCheckBox = nullptr;
    QCheckBox* ClearPrevSendsCheckBox = nullptr;
    QCheckBox* ClearPrevAttachmentsCheckBox = nullptr;
    QCheckBox* AutoInsertHeaderCheckBox = nullptr;
    QPlainTextEdit* HeaderTextMemo = nullptr;
    QPushButton* ClearHeaderTextBtn = nullptr;
    QCheckBox* AutoInsertSignitureCheckBox = nullptr;
    QPlainTextEdit* SigTextMemo = nullptr;
    QPushButton* ClearSigTextBtn = nullptr;
    QCheckBox* LanguageBoxes[9] = {};
    QCheckBox* SpellUnderlineCheckBox = nullptr;
    QSpinBox* BucketSizeSpin = nullptr;
    QPushButton* OkBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    QPushButton* ApplyBtn = nullptr;
};

// The dialog of the running program (nullptr before installSettings()).
TSettingsForm* SettingsForm();

}  // namespace zp::gui

// Creates the settings dialog for the main window and connects its "S&ettings" command.
// Also applies the ShowHints setting to the application.
zp::gui::TSettingsForm* installSettings(TZelvaPostForm& window, zp::gui::TAppContext& context);
