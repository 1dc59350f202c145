#include "shell/SingleInstance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <algorithm>
#include <memory>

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

THandOffReply HandOffToRunningCopy(const QString& name, int timeoutMs, int connectMs) {
    QLocalSocket socket;
    QElapsedTimer connecting;
    connecting.start();
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(timeoutMs)) break;
        // A copy that is starting listens within moments of taking the guard.
        if (connecting.elapsed() >= connectMs) return THandOffReply::NoCopy;
        QThread::msleep(50);
    }
    socket.write(kHandOffMessage);
    if (!socket.waitForBytesWritten(timeoutMs)) return THandOffReply::NotTaken;
    QByteArray reply;
    const QByteArray taken(kHandOffTaken);
    QElapsedTimer waiting;
    waiting.start();
    while (reply.size() < taken.size() && waiting.elapsed() < timeoutMs) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - waiting.elapsed()))))
            break;
        reply += socket.readAll();
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return reply.startsWith(taken) ? THandOffReply::Taken : THandOffReply::NotTaken;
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

THandOffServer::THandOffServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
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
                // The link is taken before the answer, so a second copy that got the answer
                // may end: whatever happens to this copy's window later, the link is here.
                if (Take) Take();
                socket->write(kHandOffTaken);
                socket->flush();
                // The handler may open a modal window: it runs from the event loop, not
                // inside this socket's notification.
                QMetaObject::invokeMethod(this, &THandOffServer::handOff, Qt::QueuedConnection);
            }
            if (!message.startsWith(*buffer)) socket->abort();  // not our protocol
        });
    }
}

}  // namespace zp::gui
