// One running copy per user and settings file: the start-up guard "KesterluneStartUP" is a
// lock file beside the settings file, and the running copy listens on a local socket named
// after "Tarnwex ZelvaPost" (with the user's id and a digest of the settings file's path, so
// that copies with other settings, such as tests, do not meet). A second copy writes the mail
// link into LastParamStr and sends "5120" over the socket; the listening copy takes the link
// and answers "5121" (taken), and only then does the second copy count the hand-off as done.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "shell/rules/Startup.h"

class QLocalServer;

namespace zp::gui {

inline constexpr const char* kHandOffMessage = "5120";
inline constexpr const char* kHandOffTaken = "5121";

// The local socket's name for the current settings file.
QString HandOffServerName();
// The start-up guard's lock file.
QString StartupGuardPath();

// Sends "5120" to the copy listening on `name` and waits for its "5121". `connectMs` is how
// long a copy that is starting may take to begin listening.
THandOffReply HandOffToRunningCopy(const QString& name, int timeoutMs = 5000, int connectMs = 0);
// True when the copy listening on `name` took the hand-off.
inline bool NotifyRunningCopy(const QString& name, int timeoutMs = 5000) {
    return HandOffToRunningCopy(name, timeoutMs) == THandOffReply::Taken;
}

// The start-up guard: held from the start until the main window runs (or the hand-off is
// sent). A guard left by a copy that died is taken over.
class TStartupGuard {
  public:
    explicit TStartupGuard(const QString& path);
    bool TryAcquire();
    void Release();

  private:
    QLockFile lock_;
};

// The running copy's end of the socket: for every "5120" received, `Take` runs at once (it
// takes the pending link), "5121" goes back, and `handOff` is emitted from the event loop.
class THandOffServer : public QObject {
    Q_OBJECT
  public:
    explicit THandOffServer(QObject* parent = nullptr);
    ~THandOffServer() override;
    // Listens on `name`, taking over a socket file a dead copy left. False when that fails
    // (the reason in `errorString()`).
    bool Listen(const QString& name);
    QString errorString() const;
    std::function<void()> Take;

  signals:
    void handOff();

  private:
    void onNewConnection();
    QLocalServer* server_;
};

}  // namespace zp::gui
