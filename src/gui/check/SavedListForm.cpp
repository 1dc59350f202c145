/*
 * Lists the accounts that have saved mail, then one account's messages, and shows a chosen message
 * with its attachments, headers and reply button. Control starts in TSavedListForm::Run, where
 * open() turns the account view into the message view and openLocal() builds a TZelvaViewForm on
 * the stored file. The two views share one window, and messageView_ decides what the buttons act
 * on. Rows pass from the store into TSavedIndexModel and through a sorting proxy to the table, so
 * a selected row is mapped back to its model line before use. A reply travels the other way, from
 * the viewer through reply_ to Run's caller.
 */
#include "check/SavedListForm.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QTextDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "check/ListDisplay.h"
#include "common/BusyCursor.h"
#include "common/ListViews.h"
#include "common/Strings.h"
#include "core/util/errors.h"

namespace zp::gui {

// Returns the index of the first part whose Content-ID equals the URL's id, or -1 when the scheme
// is not cid: or nothing matches. The path is taken fully encoded and decoded once, so
// "cid:logo%40host" looks for "logo@host" and an escaped percent sign is not decoded twice.
int PartForContentId(const TmsAttList& parts, const QUrl& url) {
    if (url.scheme().compare("cid", Qt::CaseInsensitive) != 0) return -1;
    // RFC 2392: the URL is the Content-ID without its angle brackets, %-escaped.
    const std::string id = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8()).toStdString();
    // Without this test a bare "cid:" would match the first part whose ContentID() is empty.
    if (id.empty()) return -1;
    for (int i = 0; i < parts.Count(); ++i)
        if (parts.Items(i).ContentID() == id) return i;
    return -1;
}

// Works as an allow list: "file:" and "javascript:" links are refused, and so is a relative link
// such as "page.html", whose scheme is empty. linkClicked() asks here before it offers to open
// anything.
bool LinkMayOpen(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto");
}

namespace {

// Shows a message's HTML without fetching anything it refers to: images named "cid:" come from
// the message's own parts; everything else (remote or local images, style sheets) reads as
// missing, so showing a message never touches the network or the disk.
class TSafeBrowser : public QTextBrowser {
  public:
    TSafeBrowser(const TmsAttList& parts, QWidget* parent) : QTextBrowser(parent), parts_(parts) {}
    QVariant loadResource(int type, const QUrl& url) override {
        if (type != QTextDocument::ImageResource) return {};
        const int part = PartForContentId(parts_, url);
        // A negative index means that the image is not one of the message's parts, so Items() must
        // not be called with it.
        if (part < 0) return {};
        const std::string& data = parts_.Items(part).Content().Data();
        // fromRawData() points at the part's bytes instead of copying them, so data must stay in
        // place while the image is decoded. No format name is passed, which leaves QImage to
        // recognise the format from the bytes themselves.
        QImage image = QImage::fromData(QByteArray::fromRawData(data.data(),
                                                                static_cast<qsizetype>(data.size())));
        if (image.isNull()) return {};
        return image.copy();  // not tied to the part's bytes
    }

  private:
    // Held by reference: the attachment list has to exist whenever the document asks for an image.
    const TmsAttList& parts_;
};

// Chooses the icon from the file name alone; MatchExtension keeps the MIME database from opening a
// file of that name. The theme's icon for the exact type comes first, then its generic icon, then
// the style's plain file icon, so a theme without either still gives a picture.
QIcon IconForName(const QString& name, const QStyle* style) {
    static QMimeDatabase db;
    const QMimeType t = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon generic = QIcon::fromTheme(t.genericIconName(), style->standardIcon(QStyle::SP_FileIcon));
    return QIcon::fromTheme(t.iconName(), generic);
}

}  // namespace

// --- index model ------------------------------------------------------------------------------

void TSavedIndexModel::reset(std::vector<TSavedRow> rows) {
    // The swap of rows_ has to sit between the begin and end calls; the proxy and the view drop
    // their old indexes and the selection on a reset, so the caller selects a row again
    // afterwards.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void TSavedIndexModel::removeLine(int line) {
    beginRemoveRows({}, line, line);
    rows_.erase(rows_.begin() + line);
    endRemoveRows();
}

int TSavedIndexModel::rowCount(const QModelIndex& parent) const {
    // The model is a flat table, so a valid parent, meaning some cell, has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int TSavedIndexModel::columnCount(const QModelIndex& parent) const {
    // The five columns must agree with the cases in data() and the titles in headerData(); adding
    // one means changing all three.
    return parent.isValid() ? 0 : 5;
}

// Answers display, sorting and look for one cell. A role or column that is not handled falls
// through to the empty QVariant at the end, which Qt takes as "use the default".
QVariant TSavedIndexModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TSavedRow& r = rows_[static_cast<std::size_t>(index.row())];
    const TSavedMessage& m = r.Line;
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case 0: return Q(m.Subject);
                case 1: return Q(m.Sender);
                case 2: return Q(m.Size);
                case 3: return Q(m.Date);
                case 4: return Q(m.FileName);
            }
            break;
        case SortRole:
            // Sizes are kept as text, so they are turned into numbers for sorting: 900 comes
            // before 1000, while as strings "1000" would come first. Text that is not a number
            // counts as 0.
            if (index.column() == 2) return Q(m.Size).toLongLong();
            // The other columns sort by their displayed text in lower case, so "bob" and "Bob" get
            // the same key.
            return data(index, Qt::DisplayRole).toString().toLower();
        // Read through the proxy, this gives the row in the source model, which is how
        // selectedLine() gets from a sorted position back to the right entry.
        case LineRole: return index.row();
        case Qt::TextAlignmentRole:
            if (index.column() == 2) return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
        case Qt::ToolTipRole:
        // The same words serve as tooltip and accessible description, so a missing file is not
        // told by colour and icon alone.
        case Qt::AccessibleDescriptionRole:
            if (r.Missing) return "Message file missing";
            break;
        case Qt::ForegroundRole:
            if (r.Missing) return QColor(Qt::gray);
            break;
        case Qt::FontRole:
            if (r.Missing) {
                QFont f;
                f.setItalic(true);
                return f;
            }
            break;
        case Qt::DecorationRole:
            if (r.Missing && index.column() == 0)
                return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            break;
    }
    return {};
}

QVariant TSavedIndexModel::headerData(int section, Qt::Orientation o, int role) const {
    static const char* const names[] = {"Subject", "Sender", "Size", "Date", "Msg ID"};
    // Sections outside 0 to 4 are turned away before names is indexed.
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 5)
        return names[section];
    return {};
}

// --- viewer ------------------------------------------------------------------------------------

TZelvaViewForm::TZelvaViewForm(const std::string& file, const QFont& bodyFont, QWidget* parent)
    : QDialog(parent), prompts_(this) {
    setObjectName("ZelvaViewForm");
    setWindowTitle("Zelva View");
    resize(560, 480);
    // A failed load does not stop the window from being built. The widgets below are filled from
    // whatever message_ holds, loaded_ adds the red note under the headers, and openLocal()
    // reports the error before the viewer is shown.
    try {
        message_.LoadMessageFile(file);
        loaded_ = true;
    } catch (const std::exception&) {
        loaded_ = false;  // whatever was read is shown
    }

    auto* col = new QVBoxLayout(this);
    auto* head = new QFormLayout;
    auto addressList = [this](const TmsAddressList& l, const QString& name) {
        auto* w = new QListWidget(this);
        w->setAccessibleName(name);
        for (int i = 0; i < l.Count(); ++i) w->addItem(Q(l.Items(i).Address()));
        w->setMaximumHeight(48);
        return w;
    };
    // Uses one caption for the label and the accessible name, and makes the field the label's
    // buddy.
    auto row = [&](const QString& caption, QWidget* w) {
        auto* l = new QLabel(caption, this);
        l->setBuddy(w);
        w->setAccessibleName(caption);
        head->addRow(l, w);
    };
    row("To:", addressList(message_.Recipients(), "To:"));
    row("Cc:", addressList(message_.CC(), "Cc:"));
    auto* from = new QLineEdit(Q(message_.Sender().Name() + " <" + message_.Sender().Address() +
                                 ">"),
                               this);
    from->setReadOnly(true);
    row("From:", from);
    auto* subject = new QLineEdit(Q(message_.Subject()), this);
    subject->setReadOnly(true);
    subject->setObjectName("SubjectEdit");
    row("Subject:", subject);
    col->addLayout(head);
    if (!loaded_) {
        auto* note = new QLabel("This message could not be read completely.", this);
        note->setObjectName("UnreadableNote");
        note->setStyleSheet("color: #b00000;");
        col->addWidget(note);
    }

    QString text;
    for (const std::string& l : message_.Body()) {
        text += Q(l);
        text += '\n';
    }
    // Each line added its own newline, so the last one is dropped: the lines "a" and "b" give a,
    // newline, b. Only one is removed, so a body that ends in an empty line still ends in a
    // newline.
    if (text.endsWith('\n')) text.chop(1);
    // The plain text box is created for each message, even when HTML is shown instead, because
    // replyRequest() takes the reply's text from it. It is not read-only, so changes typed here go
    // into the reply.
    body_ = new QPlainTextEdit(text, this);
    body_->setObjectName("BodyMemo");
    body_->setAccessibleName("Message body");
    body_->setFont(bodyFont);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    col->addWidget(body_, 1);
    if (!message_.HtmlBody().empty()) {
        // The HTML is shown rendered; a link opens only when clicked, after its address was
        // shown, and nothing the HTML refers to is loaded (cid: images come from the message).
        html_ = new TSafeBrowser(message_.Attachments(), this);
        html_->setObjectName("HtmlBody");
        html_->setAccessibleName("Message body");
        // With both settings off QTextBrowser does not follow a link itself but still emits
        // anchorClicked, which leads to linkClicked().
        html_->setOpenLinks(false);
        html_->setOpenExternalLinks(false);
        html_->setFont(bodyFont);
        html_->setHtml(Q(message_.HtmlBody()));
        html_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        col->addWidget(html_, 1);
        // Only hidden, not removed: showAsText() swaps the two widgets, and the text is still
        // needed for a reply.
        body_->setVisible(false);
        body_->setAccessibleName("Message text");
        connect(html_, &QTextBrowser::anchorClicked, this, &TZelvaViewForm::linkClicked,
                Qt::QueuedConnection);
    }

    attachments_ = new QListWidget(this);
    attachments_->setObjectName("AttachmentList");
    attachments_->setAccessibleName("Attachments");
    attachments_->setViewMode(QListView::IconMode);
    attachments_->setIconSize(QSize(32, 32));
    attachments_->setMovement(QListView::Static);
    attachments_->setMaximumHeight(90);
    const TmsAttList& atts = message_.Attachments();
    for (int i = 0; i < atts.Count(); ++i) {
        const QString name = Q(AttachmentSaveName(atts.Items(i).FileName()));
        auto* item = new QListWidgetItem(IconForName(name, style()), name, attachments_);
        // Keeps the attachment's index in the message with the item; the execute and save actions
        // use this number and never look an attachment up by its displayed name.
        item->setData(Qt::UserRole, i);
    }
    attachments_->setVisible(atts.Count() > 0);
    col->addWidget(attachments_);
    auto* menu = new QMenu(attachments_);
    QAction* exec = menu->addAction("&Execute");
    QAction* save = menu->addAction("&Save");
    attachments_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(attachments_, &QListWidget::customContextMenuRequested, this,
            [this, menu, exec, save](const QPoint& p) {
                // Both actions work on the current item, so they are greyed out when there is
                // none.
                const bool on = attachments_->currentItem() != nullptr;
                exec->setEnabled(on);
                save->setEnabled(on);
                menu->popup(attachments_->viewport()->mapToGlobal(p));
            });
    // Gives the attachment index of the current item or -1. The actions below are queued, so this
    // is evaluated when the slot runs and not at the moment of the click.
    auto current = [this] {
        QListWidgetItem* it = attachments_->currentItem();
        return it ? it->data(Qt::UserRole).toInt() : -1;
    };
    connect(exec, &QAction::triggered, this, [this, current] {
        if (current() >= 0) executeAttachment(current());
    }, Qt::QueuedConnection);
    connect(save, &QAction::triggered, this, [this, current] {
        const int i = current();
        if (i < 0) return;
        const QString target = QFileDialog::getSaveFileName(
            this, "Save", attachments_->currentItem()->text(), "All Files (*)");
        if (!target.isEmpty()) saveAttachment(i, target);
    }, Qt::QueuedConnection);
    // The queued call carries the item pointer, which stays valid because items are added only in
    // this constructor and are not removed while the window is open.
    connect(attachments_, &QListWidget::itemActivated, this, [this](QListWidgetItem* it) {
        executeAttachment(it->data(Qt::UserRole).toInt());
    }, Qt::QueuedConnection);

    auto* buttons = new QHBoxLayout;
    // The toggle exists only with an HTML body; without one textToggle_ is not created here and
    // showAsText() returns at once.
    if (html_) {
        textToggle_ = new QPushButton("Show as Text", this);
        textToggle_->setObjectName("ShowAsTextBtn");
        textToggle_->setCheckable(true);
        textToggle_->setAutoDefault(false);
        buttons->addWidget(textToggle_);
        connect(textToggle_, &QPushButton::toggled, this, &TZelvaViewForm::showAsText);
    }
    auto* replyBtn = new QPushButton("Zelva Reply", this);
    auto* headersBtn = new QPushButton("Read Headers", this);
    auto* exitBtn = new QPushButton("Exit", this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in one of the
    // header fields could then press one of them.
    for (QPushButton* b : {replyBtn, headersBtn, exitBtn}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    col->addLayout(buttons);
    // The flag is set before accept() ends the dialog, since openLocal() looks at replyRequested()
    // as soon as showViewer returns.
    connect(replyBtn, &QPushButton::clicked, this, [this] {
        reply_ = true;
        accept();
    });
    // Queued, so the nested event loop of exec() starts after the button has finished handling its
    // click. The header window lives on the stack and is gone when the slot returns.
    connect(headersBtn, &QPushButton::clicked, this, [this] {
        THeaderForm h(message_.Headers(), this);
        h.exec();
    }, Qt::QueuedConnection);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::reject);
}

TZelvaViewForm::~TZelvaViewForm() = default;  // the temporary copies go with temp_

void TZelvaViewForm::showAsText(bool on) {
    if (!html_) return;
    // Keeps the button in step when this is called from code. setChecked() emits toggled and so
    // enters this method again with the same value; there the states already agree, so it goes no
    // deeper, and the outer call merely repeats the same settings.
    if (textToggle_ && textToggle_->isChecked() != on) textToggle_->setChecked(on);
    html_->setVisible(!on);
    body_->setVisible(on);
    (on ? static_cast<QWidget*>(body_) : html_)->setFocus();
}

// isVisibleTo() tells whether the HTML would be visible if this window were, so the answer is also
// right before the dialog is first shown; isVisible() would be false then.
bool TZelvaViewForm::showingText() const {
    return !html_ || !html_->isVisibleTo(this);
}

// Goes through three steps: refuse schemes that LinkMayOpen() does not list, show the full address
// and ask, then open it. A "no" ends it silently; a failed open is reported.
void TZelvaViewForm::linkClicked(const QUrl& url) {
    TUserPrompts& p = prompts();
    const std::string address = url.toString().toStdString();
    if (!LinkMayOpen(url)) {
        p.Information("This link is not opened from a message:\n\n" + address);
        return;
    }
    if (!p.Ask("Open this address in your web browser?\n\n" + address)) return;
    // openLink takes the place of the desktop call when it is set.
    if (!(openLink ? openLink(url) : QDesktopServices::openUrl(url)))
        p.Error("Unable to open " + address + ": no program is set up for it.");
}

// Creates the folder at the first request and reuses it for later attachments. Returns an empty
// string on failure and resets temp_, so the next request tries again instead of keeping an
// invalid folder.
QString TZelvaViewForm::tempFolder() {
    if (!temp_) {
        // QTemporaryDir is created with mode 0700: only the user can reach the copies.
        temp_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zelvaview-XXXXXX");
        if (!temp_->isValid()) {
            temp_.reset();
            return {};
        }
    }
    return temp_->path();
}

// The values are given by position, so their order has to follow the members of TReplyRequest. The
// body comes from the text box, while sender, date and subject come from the loaded message.
TReplyRequest TZelvaViewForm::replyRequest() const {
    return {message_.Sender().Name(), message_.Sender().Address(),
            body_->toPlainText().toStdString(),
            GetHeaderValue(message_.Headers(), "Date"), message_.Subject()};
}

// Writes a copy of the attachment into the temporary folder and hands that copy to the desktop.
// Each failing step shows its own error and ends the method, so nothing is opened unless the copy
// was written.
void TZelvaViewForm::executeAttachment(int index) {
    const QString dir = tempFolder();
    if (dir.isEmpty()) {
        prompts_.Error("Unable to create a temporary folder for the attachment.");
        return;
    }
    QString path;
    try {
        // The path is taken from what SaveAttachment() returns, not put together here from the
        // attachment's name.
        path = Q(message_.SaveAttachment(index, dir.toStdString()));
    } catch (const std::exception& e) {
        prompts_.Error(e.what());
        return;
    }
    // Opened by the desktop's program for its type, never run: no execute bits.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // fromLocalFile() escapes characters such as "#" and "%", which would otherwise be read as URL
    // syntax when they occur in a file name.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        prompts_.Error("Unable to open " + QFileInfo(path).fileName().toStdString() +
                       ": no program is set up for its type.");
}

void TZelvaViewForm::saveAttachment(int index, const QString& target) {
    const TmsAttItem& a = message_.Attachments().Items(index);
    // QSaveFile writes to a temporary file and puts it in place of the target only on commit(). If
    // opening, writing or committing fails, or fewer bytes than asked are written, an existing
    // target keeps its old content.
    QSaveFile f(target);
    const std::string& data = a.Content().Data();
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(data.data(), static_cast<qint64>(data.size())) != static_cast<qint64>(data.size()) ||
        !f.commit()) {
        prompts_.Error("Unable to save the attachment to " + target.toStdString() + ": " +
                       f.errorString().toStdString());
    }
}

THeaderForm::THeaderForm(const TmsHeaders& headers, QWidget* parent) : QDialog(parent) {
    setObjectName("HeaderForm");
    setWindowTitle("Msg Header:");
    resize(520, 360);
    auto* col = new QVBoxLayout(this);
    QString text;
    for (const std::string& h : headers) text += Q(h) + '\n';
    auto* memo = new QPlainTextEdit(text, this);
    memo->setReadOnly(true);
    // Unwrapped, so each entry of the header list stays on its own line however long it is.
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setAccessibleName("Msg Header:");
    col->addWidget(memo);
    auto* exitBtn = new QPushButton("Exit", this);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::accept);
    col->addWidget(exitBtn, 0, Qt::AlignRight);
}

// --- saved messages window -----------------------------------------------------------------

TSavedListForm::TSavedListForm(TMessageStore& store, const std::string& currentAccount,
                               QFont bodyFont, QWidget* parent)
    : QDialog(parent), store_(store), current_(currentAccount), font_(new QFont(bodyFont)),
      prompts_(this) {
    setObjectName("SavedListForm");
    setWindowTitle("Saved Messages");
    resize(600, 420);
    auto* col = new QVBoxLayout(this);
    heading_ = new QLabel("Accounts:", this);
    heading_->setObjectName("SavedHeading");
    col->addWidget(heading_);
    folders_ = new QListWidget(this);
    folders_->setObjectName("FolderList");
    folders_->setAccessibleName("Accounts");
    col->addWidget(folders_, 1);
    // The chain is model, sorting proxy, table. Code that starts from the table must go through
    // LineRole to reach a model line, because sorting makes the two orders differ.
    model_ = new TSavedIndexModel;
    model_->setParent(this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(TSavedIndexModel::SortRole);
    messages_ = new QTableView(this);
    messages_->setObjectName("SavedList");
    messages_->setAccessibleName("Saved messages");
    messages_->setModel(proxy_);
    messages_->setSelectionMode(QAbstractItemView::SingleSelection);
    messages_->setSelectionBehavior(QAbstractItemView::SelectRows);
    SetUpRowList(messages_);
    // The default widths need the columns, so they follow setModel(). They also come before
    // TListDisplay, which restores the saved header state and would otherwise have the user's
    // widths overwritten.
    messages_->setColumnWidth(0, 150);
    messages_->setColumnWidth(1, 125);
    messages_->setColumnWidth(3, 100);
    messages_->setColumnWidth(4, 65);
    display_ = new TListDisplay(messages_, "SavedDisplay");
    col->addWidget(messages_, 1);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const QString& caption) {
        auto* b = new QPushButton(caption, this);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* openBtn = button("Open");
    openLocal_ = button("Open Local");
    QPushButton* deleteBtn = button("Delete");
    accountDir_ = button("Account Dir");
    listSettings_ = button("List Settings");
    QPushButton* exitBtn = button("Exit");
    col->addLayout(buttons);
    // Queued like the other slots that may show a dialog or close the window, so they run from the
    // event loop after the click has been handled.
    connect(openBtn, &QPushButton::clicked, this, &TSavedListForm::open, Qt::QueuedConnection);
    connect(openLocal_, &QPushButton::clicked, this, &TSavedListForm::openLocal,
            Qt::QueuedConnection);
    connect(deleteBtn, &QPushButton::clicked, this, &TSavedListForm::deleteSelected,
            Qt::QueuedConnection);
    connect(accountDir_, &QPushButton::clicked, this, &TSavedListForm::accountDir);
    connect(listSettings_, &QPushButton::clicked, this,
            [this] { EditListSettings(*display_, this); }, Qt::QueuedConnection);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(folders_, &QListWidget::itemActivated, this, &TSavedListForm::open,
            Qt::QueuedConnection);
    connect(messages_, &QTableView::doubleClicked, this, &TSavedListForm::openLocal,
            Qt::QueuedConnection);
    // WidgetShortcut limits Return to the moments when the table itself has the focus, so it does
    // not act in the account list or on a button.
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), messages_, nullptr, nullptr,
                                Qt::WidgetShortcut);
    connect(enter, &QShortcut::activated, this, &TSavedListForm::openLocal, Qt::QueuedConnection);

    // Viewing and external opening go through these function members; open() and openLocal()
    // depend only on their being set, and openExternally must return false when nothing could be
    // opened.
    showViewer = [](TZelvaViewForm& v) { v.exec(); };
    openExternally = [](const QString& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    // Needs the list widget and the store, and selects the first account, so Open has something to
    // work on as soon as the window appears.
    fillFolders();
    showMessageView(false);
}

TSavedListForm::~TSavedListForm() {
    delete display_;  // it watches the list, which goes with the children below
    delete font_;
}

// Asks the list widget and not the store, so the answer is as fresh as the last fillFolders() or
// deletion.
bool TSavedListForm::hasFolders() const {
    return folders_->count() > 0;
}

void TSavedListForm::fillFolders() {
    folders_->clear();
    for (const std::string& n : store_.ListAccounts()) folders_->addItem(Q(n));
    if (folders_->count() > 0) folders_->setCurrentRow(0);
}

// Switches the visible list, the buttons that only suit messages, and messageView_ together;
// changing one alone would make the buttons act on the hidden list. Turning it off also resets the
// heading, while the caller sets the heading for the message view.
void TSavedListForm::showMessageView(bool on) {
    messageView_ = on;
    folders_->setVisible(!on);
    messages_->setVisible(on);
    openLocal_->setVisible(on);
    accountDir_->setVisible(on);
    listSettings_->setVisible(on);
    if (!on) heading_->setText("Accounts:");
}

int TSavedListForm::selectedLine() const {
    const QModelIndexList rows = messages_->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) return -1;
    return rows.first().data(TSavedIndexModel::LineRole).toInt();
}

// In the account view this loads the selected folder and moves on to its messages; in the message
// view it passes the selected message's file to an external program and closes the window.
void TSavedListForm::open() {
    if (!messageView_) {
        QListWidgetItem* it = folders_->currentItem();
        if (!it) return;
        folder_ = it->text().toStdString();
        heading_->setText("Messages For: " + it->text());
        {
            // The inner block ends the busy cursor before any prompt below can appear.
            TBusyCursor busy;
            std::vector<TSavedRow> rows;
            try {
                rows = LoadSavedRows(store_, folder_);
            } catch (const Exception&) {
                // A folder the store cannot read shows as empty.
            }
            model_->reset(std::move(rows));
        }
        if (model_->rowCount() > 0) {
            showMessageView(true);
            // Rows loaded by a reset are not selected, so the first is chosen here to give the
            // buttons and Return a target.
            messages_->selectRow(0);
            messages_->setFocus();
        } else {
            showMessageView(false);
            // showMessageView(false) has just put back "Accounts:", so the heading is set a second
            // time to name the empty folder behind the prompt.
            heading_->setText("Messages For: " + it->text());
            prompts_.Information("No Saved Messages Found!");
        }
        return;
    }
    const int line = selectedLine();
    if (line < 0) return;
    const TSavedRow& r = model_->row(line);
    if (r.Missing) {
        prompts_.Error("Unable to open message!");
        return;
    }
    const QString file = Q(store_.MessageFile(folder_, r.Line.FileName).string());
    // The file is looked for again because it may have gone since the rows were loaded.
    if (!QFileInfo::exists(file) || !openExternally(file)) {
        prompts_.Error("Unable to open message!");
        return;
    }
    accept();
}

// Shows the selected message in the built-in viewer. Unlike open(), it leaves this window up
// afterwards unless the user asked for a reply.
void TSavedListForm::openLocal() {
    if (!messageView_) return;
    const int line = selectedLine();
    if (line < 0) return;
    const TSavedRow& r = model_->row(line);
    std::filesystem::path file;
    // The path is built only for a line that does not point outside the account folder. For a
    // foreign line file stays empty, and the test below stops before it is used.
    if (!r.Foreign) file = store_.MessageFile(folder_, r.Line.FileName);
    std::error_code ec;
    // The overload with an error code reports a file system error as "not a regular file" instead
    // of throwing.
    if (r.Foreign || !std::filesystem::is_regular_file(file, ec)) {
        prompts_.Error("Unable to open message!");
        return;
    }
    // Declared outside the block so that the viewer outlives the busy cursor, which covers only
    // the loading.
    std::unique_ptr<TZelvaViewForm> viewer;
    {
        TBusyCursor busy;
        viewer = std::make_unique<TZelvaViewForm>(file.string(), *font_, this);
    }
    if (!viewer->loaded()) prompts_.Error("Unable to open message!");
    showViewer(*viewer);
    if (viewer->replyRequested()) {
        // The reply is copied out while the viewer still exists; accept() then ends the exec() in
        // Run, which returns it.
        reply_ = viewer->replyRequest();
        accept();
    }
}

void TSavedListForm::deleteSelected() {
    if (!hasFolders() && !messageView_) return;
    if (messageView_) {
        const int line = selectedLine();
        if (line < 0) return;
        if (!prompts_.Ask("Delete the selected message?")) return;
        const TSavedRow& r = model_->row(line);
        if (r.Foreign) {
            prompts_.Error("This index line names a file outside the account folder; it is left "
                           "alone.");
            return;
        }
        try {
            // The row is removed only after the store has deleted the message. If that throws, the
            // error is shown and the list still matches what is stored.
            store_.DeleteMessage(folder_, r.Line.FileName);
        } catch (const Exception& e) {
            prompts_.Error(e.what());
            return;
        }
        model_->removeLine(line);
        // After the last message the window goes back to the accounts, as an empty message list
        // has nothing to act on.
        if (model_->rowCount() == 0)
            accountDir();
        else
            messages_->selectRow(0);
        return;
    }
    QListWidgetItem* it = folders_->currentItem();
    if (!it) return;
    if (!prompts_.Ask("Delete account folder and all saved messages for selected account?"))
        return;
    try {
        store_.DeleteAccount(it->text().toStdString());
    } catch (const Exception&) {
        // Not a folder name the store works on: nothing of ours to delete.
    }
    // Deleting a QListWidgetItem also takes it out of its list, so count() below no longer
    // includes it. When no account is left the window closes.
    delete it;
    if (folders_->count() > 0)
        folders_->setCurrentRow(0);
    else
        reject();
}

// Reads the accounts from the store again, so the selection returns to the first one and not to
// the folder just left.
void TSavedListForm::accountDir() {
    showMessageView(false);
    fillFolders();
}

std::optional<TReplyRequest> TSavedListForm::Run(TMessageStore& store,
                                                 const std::string& currentAccount,
                                                 bool openCurrent, const QFont& bodyFont,
                                                 QWidget* parent) {
    TSavedListForm form(store, currentAccount, bodyFont, parent);
    if (!form.hasFolders()) {
        TQtPrompts(parent).Information("No Saved Messages Found");
        return std::nullopt;
    }
    // The account name must match exactly, including case. When it is not found, the first row
    // chosen by fillFolders() stays current.
    const auto found = form.folders_->findItems(Q(currentAccount), Qt::MatchExactly |
                                                                       Qt::MatchCaseSensitive);
    if (!found.isEmpty()) form.folders_->setCurrentItem(found.first());
    // Runs before exec(), so the window first appears already showing the messages.
    if (openCurrent) form.open();
    form.exec();
    return form.reply();
}

}  // namespace zp::gui
