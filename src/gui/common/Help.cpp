/*
 * Shows one shared help window and opens the home page in the browser. ShowHelp registers the
 * resources, makes the window if there is none and moves it to the topic's anchor. The window
 * deletes itself on closing, and the QPointer that holds it then turns null, so the next ShowHelp
 * builds a new one. OpenHomePage falls back to ShowHelp when the settings give no address.
 */
#include "common/Help.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

#include "common/BusyCursor.h"
#include "common/QtPrompts.h"
#include "core/settings/RegUnit.h"
#include "qtsettings_backend.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands outside zp::gui.
static void InitGuiResources() {
    Q_INIT_RESOURCE(help);
    Q_INIT_RESOURCE(icons);
}

namespace zp::gui {

void InitResources() {
    // The initializer of a static local runs on the first call only, so repeated calls cost
    // nothing.
    static const bool done = (InitGuiResources(), true);
    (void)done;
}

namespace {
const char* kHelpUrl = "qrc:/help/ZelvaPost.html";
}  // namespace

QString HelpTopic(int number) {
    return QString("t%1").arg(number);
}

namespace {
QPointer<QTextBrowser>& HelpWindow() {
    static QPointer<QTextBrowser> window;
    return window;
}
}  // namespace

void CloseHelp() {
    if (QTextBrowser* window = HelpWindow()) window->close();
}

void ShowHelp(QWidget* parent, const QString& topic) {
    InitResources();
    QPointer<QTextBrowser>& window = HelpWindow();
    if (!window) {
        window = new QTextBrowser;
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setObjectName("HelpWindow");
        window->setWindowTitle("ZelvaPost Help");
        window->setAccessibleName("ZelvaPost Help");
        window->setOpenExternalLinks(true);
        window->resize(640, 560);
        if (parent) {
            // The window has no Qt parent, so this connection is what closes it along with the
            // widget that first opened it. If the window goes first, Qt drops the connection.
            QObject::connect(parent, &QObject::destroyed, window.data(), &QWidget::close);
        }
    }
    QUrl url(kHelpUrl);
    if (!topic.isEmpty()) url.setFragment(topic);
    window->setSource(url);
    if (!topic.isEmpty()) window->scrollToAnchor(topic);
    window->show();
    window->raise();
    window->activateWindow();
}

void OpenHomePage(QWidget* parent) {
    std::string address;
    try {
        TQtSettingsBackend backend;
        TRegIni ini(backend);
        address = ini.ReadText(setting::HomePage);
    } catch (const std::exception&) {
        // An unreadable setting is treated as none set.
    }
    if (address.empty()) {
        ShowHelp(parent);
        return;
    }
    // The inner scope ends the wait cursor before the error box can appear.
    const bool opened = [&] {
        TBusyCursor busy;
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
    }();
    if (!opened) {
        TQtPrompts(parent).Error("The web browser could not be started for " + address + ".");
    }
}

}  // namespace zp::gui
