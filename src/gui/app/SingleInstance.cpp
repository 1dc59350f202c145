#include "app/SingleInstance.h"

#include <unistd.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>

namespace zp::gui {

namespace {
QString SettingsFilePath() {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tarnwex", "ZelvaPost");
    return QFileInfo(settings.fileName()).absoluteFilePath();
}
}  // namespace

QString HandOffServerName() {
    const QByteArray digest =
        QCryptographicHash::hash(SettingsFilePath().toUtf8(), QCryptographicHash::Sha256);
    return QString("Tarnwex ZelvaPost-%1-%2")
        .arg(getuid())
        .arg(QString::fromLatin1(digest.toHex().left(16)));
}

QString StartupGuardPath() {
    const QFileInfo settings(SettingsFilePath());
    QDir().mkpath(settings.absolutePath());
    return settings.absolutePath() + "/KesterluneStartUP.lock";
}

bool NotifyRunningCopy(const QString& name, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kHandOffMessage);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return sent;
}

TStartupGuard::TStartupGuard(const QString& path) : lock_(path) {
    // Only a guard whose copy is gone is stale; a long first-run setup keeps it.
    lock_.setStaleLockTime(0);
}

bool TStartupGuard::TryAcquire() {
    return lock_.tryLock(0);
}

void TStartupGuard::Release() {
    if (lock_.isLocked()) lock_.unlock();
}

THandOffServer::THandOffServer(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &THandOffServer::onNewConnection);
}

THandOffServer::~THandOffServer() = default;

bool THandOffServer::Listen(const QString& name) {
    if (server_->listen(name)) return true;
    // The caller holds the start-up guard and no copy answered on this name: the socket file
    // is a dead copy's.
    QLocalServer::removeServer(name);
    return server_->listen(name);
}

QString THandOffServer::errorString() const {
    return server_->errorString();
}

void THandOffServer::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            const QByteArray message(kHandOffMessage);
            while (buffer->startsWith(message)) {
                buffer->remove(0, message.size());
                // The handler may open a modal window: it runs from the event loop, not
                // inside this socket's notification.
                QMetaObject::invokeMethod(this, &THandOffServer::handOff, Qt::QueuedConnection);
            }
            if (!message.startsWith(*buffer)) socket->abort();  // not our protocol
        });
    }
}

}  // namespace zp::gui
