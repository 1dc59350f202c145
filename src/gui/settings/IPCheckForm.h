// The address update window "DNS IP CHECK": looks up the addresses of the two name servers one
// after the other and shows each step. The look-ups run on the host lookup's helper thread and
// are polled by a timer, so the window (and the program) keeps answering while they wait; a
// look-up that has no answer after 60 seconds counts as not resolved.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <string>

#include "settings/rules/SettingsRules.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace zp {
class THostLookup;
}

namespace zp::gui {

class TIPCheckFrm : public QDialog {
    Q_OBJECT
  public:
    TIPCheckFrm(const std::string& server1, const std::string& server2,
                QWidget* parent = nullptr);
    ~TIPCheckFrm() override;

    const TIPCheckRun& run() const { return run_; }
    bool finished() const { return finished_; }

    // Replaces the system's look-up (tests): called on the user-interface thread, answers at
    // once with success and the address.
    static std::function<bool(const std::string& name, std::string& address)> TestLookup;

    QPlainTextEdit* Memo = nullptr;
    QLabel* NoticeLabel = nullptr;
    QPushButton* OkBtn = nullptr;

    // Escape or the close box: also before the end, leaving the rest unresolved.
    void reject() override;

  signals:
    void lookupsFinished();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void startTimerFired();
    void startLookup(int server);
    void poll();
    void done(int server, bool ok, const std::string& address);
    void addLine(const std::string& line);

    TIPCheckRun run_;
    QTimer* startTimer_ = nullptr;
    QTimer* pollTimer_ = nullptr;
    std::unique_ptr<THostLookup> lookup_;
    QElapsedTimer waited_;
    int server_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace zp::gui
