// The "Saved Messages" window (the account folders of the message store, then one folder's
// index as a sortable list) and the viewer "Zelva View" with its header window.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

#include "check/rules/SavedRules.h"
#include "common/QtPrompts.h"
#include "core/mail/msmsg.h"
#include "core/store/msgstore.h"

class QFont;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTemporaryDir;
class QTextBrowser;
class QUrl;

namespace zp::gui {

class TListDisplay;

// The part of `parts` whose Content-ID a "cid:" URL names (RFC 2392), or -1.
int PartForContentId(const TmsAttList& parts, const QUrl& url);
// Whether a link in a message may be handed to the user's browser (http, https, mailto).
bool LinkMayOpen(const QUrl& url);

// The index of one folder: "Subject", "Sender", "Size", "Date", "Msg ID". A line whose
// message file is missing is shown greyed with a note.
class TSavedIndexModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int SortRole = Qt::UserRole + 1;
    static constexpr int LineRole = Qt::UserRole + 2;  // position in the index
    void reset(std::vector<TSavedRow> rows);
    void removeLine(int line);
    const TSavedRow& row(int line) const { return rows_[static_cast<std::size_t>(line)]; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

  private:
    std::vector<TSavedRow> rows_;
};

class TZelvaViewForm : public QDialog {
    Q_OBJECT
  public:
    // Loads the message file; loaded() tells whether it decoded completely.
    TZelvaViewForm(const std::string& file, const QFont& bodyFont, QWidget* parent = nullptr);
    ~TZelvaViewForm() override;
    bool loaded() const { return loaded_; }
    bool replyRequested() const { return reply_; }
    TReplyRequest replyRequest() const;
    const TmsMessage& message() const { return message_; }
    QListWidget* attachments() const { return attachments_; }
    QPlainTextEdit* body() const { return body_; }
    // The HTML view, when the message has an HTML part (else null), and the "Show as Text"
    // toggle beside it.
    QTextBrowser* html() const { return html_; }
    QPushButton* textToggle() const { return textToggle_; }
    void showAsText(bool on);
    bool showingText() const;
    // A link clicked in the HTML: its address is shown and the user asked; Yes hands it to
    // the browser (http, https and mailto only).
    void linkClicked(const QUrl& url);
    // Hooks for tests: the boxes, and the hand-off to the browser (default QDesktopServices).
    void setPrompts(TUserPrompts* prompts) { testPrompts_ = prompts; }
    TUserPrompts& prompts() { return testPrompts_ ? *testPrompts_ : prompts_; }
    std::function<bool(const QUrl&)> openLink;

    // Attachment commands: open with the desktop's program, save under a chosen name.
    void executeAttachment(int index);
    void saveAttachment(int index, const QString& target);
    // Where attachments are written before they are opened (private to the user).
    QString tempFolder();

  private:
    TmsMessage message_;
    bool loaded_ = false;
    bool reply_ = false;
    TQtPrompts prompts_;
    QPlainTextEdit* body_ = nullptr;
    QTextBrowser* html_ = nullptr;
    QPushButton* textToggle_ = nullptr;
    TUserPrompts* testPrompts_ = nullptr;
    QListWidget* attachments_ = nullptr;
    std::unique_ptr<QTemporaryDir> temp_;
};

class THeaderForm : public QDialog {
    Q_OBJECT
  public:
    THeaderForm(const TmsHeaders& headers, QWidget* parent = nullptr);
};

class TSavedListForm : public QDialog {
    Q_OBJECT
  public:
    TSavedListForm(TMessageStore& store, const std::string& currentAccount, QFont bodyFont,
                   QWidget* parent = nullptr);
    ~TSavedListForm() override;

    // Opens the window (modal) as the "Saved Messages" commands do; nothing when the store has
    // no folder. Returns the reply the user started from a viewer, if any.
    static std::optional<TReplyRequest> Run(TMessageStore& store,
                                            const std::string& currentAccount, bool openCurrent,
                                            const QFont& bodyFont, QWidget* parent);

    bool hasFolders() const;
    bool messageView() const { return messageView_; }
    QListWidget* folders() const { return folders_; }
    QTableView* messages() const { return messages_; }
    const std::string& openFolder() const { return folder_; }
    std::optional<TReplyRequest> reply() const { return reply_; }

    void open();
    void openLocal();
    void deleteSelected();
    void accountDir();
    // Hook for tests: the viewer is shown through this (default: exec()).
    std::function<void(TZelvaViewForm&)> showViewer;
    // Hook for tests: the system opener (default: QDesktopServices).
    std::function<bool(const QString&)> openExternally;

  private:
    void fillFolders();
    void showMessageView(bool on);
    int selectedLine() const;

    TMessageStore& store_;
    std::string current_;
    QFont* font_;
    TQtPrompts prompts_;
    QLabel* heading_;
    QListWidget* folders_;
    QTableView* messages_;
    TSavedIndexModel* model_;
    QSortFilterProxyModel* proxy_;
    TListDisplay* display_;
    QPushButton *openLocal_, *accountDir_, *listSettings_;
    std::string folder_;
    bool messageView_ = false;
    std::optional<TReplyRequest> reply_;
};

}  // namespace zp::gui
