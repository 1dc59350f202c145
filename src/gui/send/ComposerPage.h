// The composer: the entry page of "Zelva SEND". The display panel (date, clock, From, To, Cc
// and Bcc with their buttons), the subject, the body, the attachment list and the button
// column, with the Edit, Search, Spelling, View and Priority commands of the main menu. Its
// rules live in send/rules/ComposerRules.h; this class shows them and forwards the user's
// actions. Its code is in four files: ComposerPage.cpp (the page, the recipients, the texts,
// the attachments and the send), ComposerMenus.cpp (the menu commands and the pop-up menus),
// ComposerFind.cpp (find and replace) and ComposerSpelling.cpp (the dictionaries' loading,
// the underlining, spell check and word count).
#pragma once

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "core/addresses/mailto.h"
#include "core/settings/FontText.h"
#include "send/rules/ComposerRules.h"

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QMimeData;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class TZelvaPostForm;

namespace zp::gui {

struct TAppContext;
class TAddressBookForm;
class TFindDialog;
class TSpellChecker;
struct TSpellChoice;
class TSpellHighlighter;
class TSendAccountsStore;

// The body editor: plain text, tabs typed into it, Escape asks to leave the program.
class TWrapRichEdit : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit TWrapRichEdit(QWidget* parent = nullptr);
    int MaxChars = 76;
    QString WrappedText() const;

  signals:
    void escapePressed();

  protected:
    void keyPressEvent(QKeyEvent* e) override;
};

class TComposerPage : public QWidget {
    Q_OBJECT
  public:
    TComposerPage(TZelvaPostForm& form, TAppContext& context, TSendAccountsStore& accounts,
                  TAddressBookForm& addressBook, QWidget* parent = nullptr);
    ~TComposerPage() override;

    TComposer& state() { return composer_; }
    TSendAccountsStore& accounts() { return accounts_; }
    const TSendAccountsStore& accounts() const { return accounts_; }
    TAddressBookForm& addressBook() { return addressBook_; }
    TWrapRichEdit* body() const { return body_; }
    QLineEdit* subjectEdit() const { return subject_; }
    QTreeWidget* attachList() const { return attachList_; }
    // The From name and the recipient summaries: read-only fields named by their captions
    // ("From:", "To:", ...), the summary their text; a recipient field's description lists
    // every recipient.
    QLineEdit* fromField() const { return fromField_; }
    QLineEdit* toField() const { return toField_; }
    QLineEdit* ccField() const { return ccField_; }
    QLineEdit* bccField() const { return bccField_; }

    // Message boxes go here (tests put their own in).
    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }
    TUserPrompts& prompts();
    // File choosers (tests replace them): the attachments, and Load Text's file with the
    // insert (false) or replace (true) choice; an empty result cancels.
    std::function<QStringList()> chooseAttachments;
    std::function<QString()> chooseTextFile;
    std::function<int()> chooseLoadTextMode;  // 0 insert, 1 replace, -1 cancel

    // Operations of the composer (named as their menu events).
    void RefreshRecipientFields();
    void RefreshFromField();
    void SubjectEditEnter();
    void SubjectEditExit();
    // A mail link: its addresses go to the lists (emptied first with `replace`), the subject
    // and the body (inserted at the caret) are taken when the link has them.
    void TakeMailRequest(const TParamRequest& request, bool replace);
    // A reply from the viewer (To entry "Name|Address", subject, body): asks first when the
    // composer holds a message being written; false when the user kept it.
    bool StartReply(const std::string& toEntry, const std::string& subject,
                    const std::string& body);
    // Sets the subject from code (mailto hand-off, reply).
    void SetSubject(const QString& text);
    void InsertHeaderBtnClick();
    void InsertSigBtnClick();
    void LoadTextFileBtnClick();
    void AttachButtonClick();
    bool AddAttachment(const QString& path);
    // Files dropped on the window: the first local file is attached (after the drop's event).
    bool FilesDropped(const QMimeData* data);
    void DeleteAttachment();
    void SysMnuStartNewClick();
    void StartNewMessage();
    void ClearComposer();
    void ClearSentFields();
    void UpdatePasteEnabled();
    void SpellMnu_SpellCheckClick();
    void SpellMnu_CountWordsClick();
    // Chooses the dictionaries from the nine language flags (start-up and the settings'
    // Apply): a language without its files is cleared in the returned flags; without any
    // dictionary file the Spelling menu is disabled.
    TSpellDics ApplySpellDictionaries(const TSpellDics& flags);
    // The checker; waits for the dictionaries the start-up is still reading.
    TSpellChecker& spellChecker() {
        finishSpellLoading();
        return *spell_;
    }
    // Underlining of misspelt words while typing.
    void setSpellHighlighting(bool on);
    void FromFieldClick();
    void ToEditClick() { openRecipients(0); }
    void CcEditClick() { openRecipients(1); }
    void BccEditClick() { openRecipients(2); }
    void AddressBookBtnClick();
    void AccountsBtnClick();
    void SendButtonClick();
    void setShowAttachments(bool on);

    // Find and replace with the dialog's text and options; false when nothing was found.
    bool Find(const QString& text, const TFindOptions& opt);
    void Replace(const QString& text, const QString& replacement, const TFindOptions& opt,
                 bool all);
    // "Find Next" of the menu (F3) and of the find dialog: the next match is selected; with
    // none, the beep and "Cannot find "…"."; the body has the focus afterwards either way.
    void FindNext();
    // The body's font from the EditFont setting: family, size, colour, bold, italic,
    // underline and strike-out (start-up and the settings' Apply).
    void ApplyEditFont(const TFontValue& font);
    // The settings dialog's Apply (TAppContext::events): wrap width, dictionaries, underlining.
    void SettingsApplied();

    // What the send command takes.
    QString WrappedBody() const;
    QStringList AttachmentPaths() const;
    TPriority priority() const { return composer_.Priority; }
    bool subjectMissing() const;

    // The Edit, Search and Spelling actions (menu items), public for the tests.
    QAction *EditCut, *EditCopy, *EditPaste, *EditDelete, *EditSelectAll, *EditLoadText,
        *EditInsertHeader, *EditInsertSig;
    QAction *SearchFind, *SearchFindNext, *SearchReplace;
    QAction *SpellCheck, *SpellCountWords;
    QAction* ViewShowAttachments;
    QAction *PriorityHigh, *PriorityNormal, *PriorityLow;
    QPushButton* SpellCheckBtn = nullptr;

  signals:
    // "Send Message" was pressed (and every attachment can still be read).
    void sendRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* e) override;

  private:
    void buildDisplayPanel(QWidget* parent);
    void buildMenus();
    void buildContextMenus();
    void openRecipients(int which);
    void updateSelectionEnabling();
    void updateTextEnabling();
    void updateSubjectLook();
    TComposerOptions options() const;
    std::vector<std::string> headerLines() const;
    std::vector<std::string> signatureLines() const;
    void openFindDialog(bool replace);
    void showError(const QString& text);
    void focusBody();

    TZelvaPostForm& form_;
    TAppContext& context_;
    TSendAccountsStore& accounts_;
    TAddressBookForm& addressBook_;
    TComposer composer_;
    TUserPrompts* prompts_ = nullptr;
    std::unique_ptr<TUserPrompts> ownPrompts_;

    QLineEdit *fromField_, *toField_, *ccField_, *bccField_;
    void showSummaries();
    QLineEdit* subject_;
    TWrapRichEdit* body_;
    QTreeWidget* attachList_;
    QMenu* bodyMenu_;
    QMenu* attachMenu_;
    QAction* attachDelete_;
    QAction *ctxCut_, *ctxCopy_, *ctxPaste_, *ctxDelete_;
    QActionGroup* priorityGroup_;
    TFindDialog* findDialog_ = nullptr;
    std::unique_ptr<TSpellChecker> spell_;
    TSpellHighlighter* highlighter_ = nullptr;
    bool spellAvailable_ = false;
    // The start-up's dictionaries are read on a thread of their own (a large dictionary takes
    // a quarter of a second): the result replaces spell_ in the event loop, or at once when a
    // command needs the checker before that.
    void startSpellLoading(const TSpellChoice& choice);
    void finishSpellLoading();
    std::unique_ptr<TSpellChecker> loadingSpell_;
    std::thread spellLoader_;
};

}  // namespace zp::gui
