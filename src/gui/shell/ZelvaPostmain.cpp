#include "shell/ZelvaPostmain.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QTabBar>
#include <QTabWidget>

#include "common/Help.h"
#include "common/QtPrompts.h"
#include "common/TextHolder.h"
#include "qtsettings_backend.h"
#include "shell/AboutBox.h"
#include "shell/ParamAddWarnForm.h"
#include "shell/rules/HandOff.h"

using zp::gui::TMainTab;

namespace {

// The hand-off rules acted out on the main window.
class TFormHandOffView : public zp::gui::THandOffView {
  public:
    TFormHandOffView(TZelvaPostForm& form,
                     std::function<void(const zp::TParamRequest&, bool)> deliver)
        : form_(form), deliver_(std::move(deliver)) {}
    void BringToFront() override {
        if (form_.isMinimized()) {
            form_.showNormal();
        } else {
            form_.show();
            form_.raise();
        }
        form_.activateWindow();
    }
    // The link taken already (by the hand-off socket) instead of reading LastParamStr.
    std::optional<std::optional<std::string>> Taken;
    std::optional<std::string> TakeParamStr() override {
        if (Taken) return std::exchange(Taken, std::nullopt).value();
        // A fresh settings object: the other copy has just written the file.
        zp::TQtSettingsBackend backend;
        zp::TRegIni ini(backend);
        return zp::TakeParamStr(ini);
    }
    bool QueueWhileBusy(const std::string& text) override {
        if (!form_.busy().Busy()) return false;
        form_.busy().QueueLink(text);
        return true;
    }
    bool HasRecipients() override { return form_.hasRecipients && form_.hasRecipients(); }
    zp::gui::THandOffAnswer AskAddOrReplace() override {
        TParamAddWarnFrm warning(&form_);
        switch (warning.exec()) {
            case 6:
                return zp::gui::THandOffAnswer::Add;
            case 7:
                return zp::gui::THandOffAnswer::Replace;
            default:
                return zp::gui::THandOffAnswer::Cancel;
        }
    }
    void Error(const std::string& text) override { zp::gui::TQtPrompts(&form_).Error(text); }
    void Deliver(const zp::TParamRequest& request, bool replace) override {
        deliver_(request, replace);
    }

  private:
    TZelvaPostForm& form_;
    std::function<void(const zp::TParamRequest&, bool)> deliver_;
};

QString DeliveredText(const zp::TParamRequest& r) {
    const std::size_t n = r.To.size() + r.Cc.size() + r.Bcc.size();
    QString text = QString("Mail link taken: %1 recipient%2").arg(n).arg(n == 1 ? "" : "s");
    if (!r.Subject.empty()) text += "; subject: " + QString::fromStdString(r.Subject);
    return text;
}

QAction* AddAction(QMenu* menu, const char* objectName, const QString& caption,
                   const QKeySequence& shortcut = {}) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(objectName);
    if (!shortcut.isEmpty()) a->setShortcut(shortcut);
    return a;
}

QMenu* AddMenu(QMenuBar* bar, const char* objectName, const QString& caption) {
    QMenu* m = bar->addMenu(caption);
    m->setObjectName(objectName);
    m->menuAction()->setObjectName(QString(objectName) + "Item");
    return m;
}

}  // namespace

TZelvaPostForm::TZelvaPostForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName("ZelvaPostForm");
    setWindowTitle("Tarnwex ZelvaPost");
    setMinimumSize(465, 450);
    resize(465, 450);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("PageControl");
    tabs_->setAccessibleName("Main tabs");
    sendPage_ = new QWidget(tabs_);
    sendPage_->setObjectName("SendSheet");
    sendPage_->setAccessibleName("Zelva SEND page");
    checkPage_ = new QWidget(tabs_);
    checkPage_->setObjectName("CheckSheet");
    checkPage_->setAccessibleName("Zelva CHECK page");
    tabs_->addTab(sendPage_, "Zelva SEND");
    tabs_->addTab(checkPage_, "Zelva CHECK");
    setCentralWidget(tabs_);
    // Switching tabs is refused while a send or a check runs, before the tab bar changes (the
    // event filter); a change made some other way (an accessibility client) is turned back.
    tabs_->tabBar()->installEventFilter(this);
    tabs_->installEventFilter(this);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index != shownIndex_ && !busy_.CanChangeTab()) {
            const QSignalBlocker block(tabs_);
            tabs_->setCurrentIndex(shownIndex_);
            refuseTabChange();
            return;
        }
        shownIndex_ = index;
        updateMenusForTab();
        statusLabel_->setText(tabStatus_[index == 1 ? 1 : 0]);
        statusLabel_->setAccessibleDescription(statusLabel_->text());
        emit tabShown(shownTab());
    });
    busy_.Changed = [this] { busyChanged(); };

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("StatusLabel");
    statusLabel_->setAccessibleName("Status");
    // Held without a layout: the text changes at every step of a send.
    statusBar()->addWidget(new zp::gui::TTextHolder(statusLabel_, this), 1);

    buildMenus();
    updateMenusForTab();
}

void TZelvaPostForm::ShowTab(TMainTab tab) {
    tabs_->setCurrentIndex(static_cast<int>(tab));
}

void TZelvaPostForm::buildMenus() {
    QMenuBar* bar = menuBar();
    SysMnu = AddMenu(bar, "SysMnu", "&System");
    SysMnu_StartNew = AddAction(SysMnu, "SysMnu_StartNew", "Start &New", QKeySequence("Ctrl+N"));
    SysMnu_SendMail = AddAction(SysMnu, "SysMnu_SendMail", "Send &Mail", QKeySequence("Ctrl+M"));
    SysMnu_AttachFile =
        AddAction(SysMnu, "SysMnu_AttachFile", "Attach &File", QKeySequence("Ctrl+F"));
    sysSendSeparator_ = SysMnu->addSeparator();
    SysMnu_Settings = AddAction(SysMnu, "SysMnu_Settings", "S&ettings", QKeySequence("Ctrl+E"));
    SysMnu->addSeparator();
    SysMnu_Exit = AddAction(SysMnu, "SysMnu_Exit", "E&xit");
    connect(SysMnu_Exit, &QAction::triggered, this, &TZelvaPostForm::SysMnu_ExitClick,
            Qt::QueuedConnection);

    EditMnu = AddMenu(bar, "EditMnu", "&Edit");
    SearchMnu = AddMenu(bar, "SearchMnu", "Se&arch");
    SpellMnu = AddMenu(bar, "SpellMnu", "Spelli&ng");
    ViewMnu = AddMenu(bar, "ViewMnu", "&View");
    ViewMnu_Accounts = AddAction(ViewMnu, "ViewMnu_Accounts", "Accounts", QKeySequence("Ctrl+U"));
    ViewMnu_AddressBook =
        AddAction(ViewMnu, "ViewMnu_AddressBook", "&AddressBook", QKeySequence("Ctrl+O"));
    ViewMnu_LogReport =
        AddAction(ViewMnu, "ViewMnu_LogReport", "ZelvaPost &Log File", QKeySequence("Ctrl+I"));
    ViewMnu_DeferredMail = AddAction(ViewMnu, "ViewMnu_DeferredMail", "&Deferred Mail");
    PriorityMnu = AddMenu(bar, "PriorityMnu", "&Priority");
    CheckMnu = AddMenu(bar, "CheckMnu", "&Checking");
    CheckMnu_Accounts = AddAction(CheckMnu, "CheckMnu_Accounts", "&Accounts");

    HelpMnu = AddMenu(bar, "HelpMnu", "&Help");
    HelpMnu_Contents =
        AddAction(HelpMnu, "HelpMnu_Contents", "Help Contents", QKeySequence("Shift+F1"));
    HelpMnu_HomePage =
        AddAction(HelpMnu, "HelpMnu_HomePage", "Tarnwex Home Page", QKeySequence("Shift+F3"));
    HelpMnu->addSeparator();
    HelpMnu_AboutBox = AddAction(HelpMnu, "HelpMnu_AboutBox", "&About ZelvaPost");

    // The frame's commands in the registry: what reads or changes a run's input (settings,
    // accounts, address book) waits for the run; help, About and Exit (which asks first) stay.
    const auto target = [](QAction* a) { return [a](bool on) { a->setEnabled(on); }; };
    for (QAction* a : {SysMnu_Settings, ViewMnu_Accounts, ViewMnu_AddressBook, CheckMnu_Accounts})
        commands_.Add(a->objectName().toStdString(), {}, target(a));
    for (QAction* a : {SysMnu_Exit, HelpMnu_Contents, HelpMnu_HomePage, HelpMnu_AboutBox})
        commands_.Add(a->objectName().toStdString(), {true, {}}, target(a));
    // Commands that open a modal window run from the event loop, not inside the trigger, so
    // that whoever triggered them (a menu, a shortcut, an accessibility client waiting for its
    // reply) is not held up while the window is open.
    connect(HelpMnu_Contents, &QAction::triggered, this, &TZelvaPostForm::HelpBtnClick,
            Qt::QueuedConnection);
    connect(HelpMnu_HomePage, &QAction::triggered, this, &TZelvaPostForm::HomePageClick,
            Qt::QueuedConnection);
    connect(HelpMnu_AboutBox, &QAction::triggered, this, &TZelvaPostForm::HelpMnu_AboutBoxClick,
            Qt::QueuedConnection);
}

TMainTab TZelvaPostForm::shownTab() const {
    return tabs_->currentWidget() == checkPage_ ? TMainTab::Check : TMainTab::Send;
}

void TZelvaPostForm::updateMenusForTab() {
    // The CHECK tab shows the Checking menu; the SEND tab the composer's menus and the System
    // menu's composer items. A menu nobody filled stays hidden.
    const bool send = shownTab() == TMainTab::Send;
    for (QMenu* m : {EditMnu, SearchMnu, SpellMnu, ViewMnu, PriorityMnu})
        m->menuAction()->setVisible(send && !m->isEmpty());
    CheckMnu->menuAction()->setVisible(!send && !CheckMnu->isEmpty());
    for (QAction* a : {SysMnu_StartNew, SysMnu_SendMail, SysMnu_AttachFile, sysSendSeparator_})
        a->setVisible(send);
}

void TZelvaPostForm::showEvent(QShowEvent* event) {
    // Items added by the tabs' windows after construction count from the first show on.
    updateMenusForTab();
    QMainWindow::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        QMetaObject::invokeMethod(this, &TZelvaPostForm::firstShown, Qt::QueuedConnection);
    }
}

void TZelvaPostForm::HandOffLink(const std::optional<std::string>& text) {
    pendingLinks_.push_back(text);
    HandOffMessage();
}

void TZelvaPostForm::HandOffMessage() {
    // A warning or an error box of this handler runs a nested event loop, where the next
    // hand-off may arrive: it runs after this one.
    if (handingOff_) {
        handOffAgain_ = true;
        return;
    }
    handingOff_ = true;
    TFormHandOffView view(*this, [this](const zp::TParamRequest& r, bool replace) {
        setTabStatusText(TMainTab::Send, DeliveredText(r));
        emit mailtoReceived(r, replace);
    });
    do {
        handOffAgain_ = false;
        if (!pendingLinks_.empty()) {
            view.Taken = pendingLinks_.front();
            pendingLinks_.erase(pendingLinks_.begin());
        }
        zp::gui::HandleHandOff(view);
    } while (handOffAgain_ || !pendingLinks_.empty());
    handingOff_ = false;
}

void TZelvaPostForm::applyQueuedLinks() {
    if (busy_.Busy()) return;  // another run began first: they wait for its end
    TFormHandOffView view(*this, [this](const zp::TParamRequest& r, bool replace) {
        setTabStatusText(TMainTab::Send, DeliveredText(r));
        emit mailtoReceived(r, replace);
    });
    for (const std::string& text : busy_.TakeQueuedLinks()) zp::gui::ApplyHandOffLink(view, text);
}

void TZelvaPostForm::applyCommands() {
    commands_.Apply(busy_.Busy());
}

void TZelvaPostForm::busyChanged() {
    applyCommands();
    if (busy_.Busy()) return;
    // What waited for the run, from the event loop (the run's end is still on the stack).
    if (busy_.CloseAfterRun()) {
        QTimer::singleShot(0, this, [this] { close(); });
    } else if (busy_.HasQueuedLinks()) {
        QTimer::singleShot(0, this, &TZelvaPostForm::applyQueuedLinks);
    }
}

void TZelvaPostForm::askCancelAndClose() {
    QApplication::beep();
    auto* box = new QMessageBox(QMessageBox::Question, QApplication::applicationDisplayName(),
                                zp::gui::kCancelAndCloseQuestion,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("CancelAndCloseBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this](int result) {
        const bool yes = result == QMessageBox::Yes;
        if (busy_.CancelAndCloseAnswered(yes)) {
            if (busy_.Sending() && cancelSend) cancelSend();
            if (busy_.Checking() && cancelCheck) cancelCheck();
        } else if (yes) {
            close();  // the run ended while the question was open
        }
    });
    box->open();  // the run goes on while the question is open
}

void TZelvaPostForm::refuseTabChange() {
    if (refusing_) return;
    refusing_ = true;
    QApplication::beep();
    auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationDisplayName(),
                                zp::gui::kTransferInProgress, QMessageBox::Ok, this);
    box->setObjectName("TransferInProgressBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] { refusing_ = false; });
    box->open();
}

bool TZelvaPostForm::eventFilter(QObject* watched, QEvent* event) {
    if (!busy_.Busy()) return QMainWindow::eventFilter(watched, event);
    QTabBar* bar = tabs_->tabBar();
    bool refuse = false;
    if (watched == bar) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick: {
                const int at = bar->tabAt(static_cast<QMouseEvent*>(event)->position().toPoint());
                refuse = at >= 0 && at != bar->currentIndex();
                break;
            }
            case QEvent::Wheel: return true;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                refuse = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Home ||
                         key == Qt::Key_End || key == Qt::Key_Up || key == Qt::Key_Down;
                break;
            }
            default: break;
        }
    } else if (watched == tabs_ && event->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(event);
        refuse = (k->modifiers() & Qt::ControlModifier) &&
                 (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab ||
                  k->key() == Qt::Key_PageUp || k->key() == Qt::Key_PageDown);
    }
    if (!refuse) return QMainWindow::eventFilter(watched, event);
    refuseTabChange();
    return true;
}

void TZelvaPostForm::TakeStartupMailto() {
    TFormHandOffView view(*this, [this](const zp::TParamRequest& r, bool replace) {
        setTabStatusText(TMainTab::Send, DeliveredText(r));
        emit mailtoReceived(r, replace);
    });
    zp::gui::TakeStartupHandOff(view);
}

void TZelvaPostForm::setStatusText(const QString& text) {
    setTabStatusText(shownTab(), text);
}

void TZelvaPostForm::setTabStatusText(TMainTab tab, const QString& text) {
    tabStatus_[tab == TMainTab::Check ? 1 : 0] = text;
    if (tab != shownTab()) return;
    statusLabel_->setText(text);
    // A label's accessible text is its name ("Status"); screen readers read the text here.
    statusLabel_->setAccessibleDescription(text);
}

QString TZelvaPostForm::statusText() const {
    return statusLabel_->text();
}

QString TZelvaPostForm::tabStatusText(TMainTab tab) const {
    return tabStatus_[tab == TMainTab::Check ? 1 : 0];
}

void TZelvaPostForm::SysMnu_ExitClick() {
    close();
}

void TZelvaPostForm::closeEvent(QCloseEvent* event) {
    switch (busy_.OnCloseRequest()) {
        case zp::gui::TCloseStep::AskClose: {
            zp::gui::TQtPrompts prompts(this);
            if (!busy_.CloseQuery(prompts)) {
                event->ignore();
                return;
            }
            break;
        }
        case zp::gui::TCloseStep::Close: break;
        case zp::gui::TCloseStep::AskCancelAndClose:
            event->ignore();
            askCancelAndClose();
            return;
        case zp::gui::TCloseStep::Ignore:
            event->ignore();
            return;
    }
    if (endPopSession && busy_.EndSessionBeforeClose(shownTab())) {
        // QUIT goes out off this thread, with a bounded wait; its end finishes the close.
        event->ignore();
        endPopSession([this] {
            busy_.SessionEnded();
            QTimer::singleShot(0, this, [this] { close(); });
        });
        return;
    }
    emit closing();
    // The help window goes with the main window, so the program ends with its last window.
    zp::gui::CloseHelp();
    event->accept();
}

void TZelvaPostForm::HelpBtnClick() {
    zp::gui::ShowHelp(this);
}

void TZelvaPostForm::HelpMnu_AboutBoxClick() {
    TAboutBox box(this);
    box.exec();
}

void TZelvaPostForm::HomePageClick() {
    zp::gui::OpenHomePage(this);
}
