/*
 * Builds the error window, the transfer summary and the password prompt of a mail check, each laid
 * out in its constructor. Labels, buttons and timers are children of their dialog and are deleted
 * with it, so a caller can put the dialog on the stack. Results are read after exec() returns: the
 * summary keeps the chosen next step, and AskPopPassword() copies the typed text after an accept.
 * The two timers need a running event loop and change only the look of their windows.
 */
#include "check/CheckForms.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zp::gui {

TCheckErrorForm::TCheckErrorForm(QWidget* parent) : QDialog(parent) {
    setObjectName("CheckErrorForm");
    setWindowTitle("ZelvaPost Connection Error:");
    auto* col = new QVBoxLayout(this);
    heading_ = new QLabel("CONNECTION  ERROR", this);
    heading_->setAlignment(Qt::AlignCenter);
    heading_->setStyleSheet("QLabel { color: #c00000; font-size: 16pt; font-weight: bold; }");
    // The height is taken while the heading has its text. Without this minimum the row could
    // shrink when the blink empties the label, and the texts below would jump.
    heading_->setMinimumHeight(heading_->sizeHint().height());
    col->addWidget(heading_);
    auto* server = new QLabel("( Pop Server )", this);
    server->setAlignment(Qt::AlignCenter);
    col->addWidget(server);
    for (const char* text :
         {"  ZelvaCheck encountered a problem with the connection to the pop server for this "
          "account. Possible causes are:",
          "1... The information you provided for this account such as the pop server, username "
          "or password may be incorrect. Double check these settings for this account to be "
          "sure!",
          "2... The server may be down or could be overloaded at this time. If you are sure all "
          "information you provided for this account is correct, then try again later.",
          "3... Last but not least, make sure that you are connected to the internet. :)"}) {
        auto* l = new QLabel(text, this);
        l->setWordWrap(true);
        col->addWidget(l);
    }
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    col->addWidget(ok, 0, Qt::AlignCenter);
    // The fixed width settles where the wrapped texts break.
    setFixedWidth(420);
    // The heading blinks: cleared and shown again every 500 ms.
    auto* blink = new QTimer(this);
    // The label's own text holds the blink state, so heading() can return a label that is empty at
    // that moment.
    connect(blink, &QTimer::timeout, this, [this] {
        heading_->setText(heading_->text().isEmpty() ? "CONNECTION  ERROR" : "");
    });
    blink->start(500);
}

namespace {

// One of the two pictures at the sides of the transfer-done window: a letter in an envelope.
QPixmap EnvelopePicture(bool open) {
    QPixmap p(40, 30);
    // A new QPixmap has undefined content, so it is filled before anything is painted.
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QColor("#205020"), 2));
    g.setBrush(open ? QColor("#d8f0d8") : QColor("#f0f0d0"));
    // The body spans x 2 to 38 and y 6 to 28, so both flap lines begin and end at its upper
    // corners, (2, 6) and (38, 6). The tip makes the difference: (20, 0) lies above the body for
    // an open envelope, (20, 18) inside it for a closed one.
    g.drawRect(2, 6, 36, 22);
    if (open)
        g.drawPolyline(QPolygon({QPoint(2, 6), QPoint(20, 0), QPoint(38, 6)}));
    else
        g.drawPolyline(QPolygon({QPoint(2, 6), QPoint(20, 18), QPoint(38, 6)}));
    return p;
}

}  // namespace

// The choice stays Exit unless one of the first two buttons sets it, so the exit button, Escape
// and closing the window all give the same answer.
TTransferDoneForm::TTransferDoneForm(int saved, QWidget* parent) : QDialog(parent) {
    setObjectName("TransferDoneForm");
    setWindowTitle("Data Transfer:");
    auto* col = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* left = new QLabel(this);
    left->setPixmap(EnvelopePicture(false));
    auto* right = new QLabel(this);
    right->setPixmap(EnvelopePicture(true));
    // Starts hidden, opposite to the left picture, so that flipping both on a tick moves the
    // envelope from side to side.
    right->setVisible(false);
    auto* heading = new QLabel("TRANSFER DONE", this);
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet("QLabel { color: #008000; font-size: 16pt; font-weight: bold; }");
    top->addWidget(left);
    top->addWidget(heading, 1);
    top->addWidget(right);
    col->addLayout(top);
    // For example, 0 gives "0 New Messages Received" and 3 gives "3 Messages Received".
    count_ = new QLabel(saved == 0 ? QString("0 New Messages Received")
                                   : QString::number(saved) + " Messages Received",
                        this);
    count_->setAlignment(Qt::AlignCenter);
    col->addWidget(count_);
    auto* complete = new QLabel("Data Transfer Complete!", this);
    complete->setStyleSheet("QLabel { text-decoration: underline; }");
    complete->setAlignment(Qt::AlignCenter);
    col->addWidget(complete);
    auto* what = new QLabel("What would you like to do now?", this);
    what->setAlignment(Qt::AlignCenter);
    col->addWidget(what);
    read_ = new QPushButton("Read Messages Received", this);
    // With nothing saved there is nothing to read, so that choice is not offered.
    read_->setEnabled(saved > 0);
    auto* again = new QPushButton("Do another check on this account", this);
    auto* exitBtn = new QPushButton("Exit this dialog", this);
    for (QPushButton* b : {read_, again, exitBtn}) col->addWidget(b);
    connect(read_, &QPushButton::clicked, this, [this] {
        choice_ = TTransferChoice::ReadMessages;
        accept();
    });
    connect(again, &QPushButton::clicked, this, [this] {
        choice_ = TTransferChoice::CheckAgain;
        accept();
    });
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::reject);
    // The two pictures swap every 400 ms.
    auto* swap = new QTimer(this);
    // The labels are captured as pointers. They live as long as the dialog, which is also the
    // context of this connection.
    connect(swap, &QTimer::timeout, this, [left, right] {
        left->setVisible(!left->isVisible());
        right->setVisible(!right->isVisible());
    });
    swap->start(400);
}

TCheckPasswordForm::TCheckPasswordForm(QWidget* parent) : QDialog(parent) {
    setObjectName("CheckPasswordForm");
    setWindowTitle("Password:");
    auto* col = new QVBoxLayout(this);
    auto* text = new QLabel("Enter POP Password for this account:", this);
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    text->setBuddy(edit_);
    edit_->setAccessibleName("Enter POP Password for this account:");
    col->addWidget(text);
    col->addWidget(edit_);
    auto* row = new QHBoxLayout;
    auto* ok = new QPushButton("&Ok", this);
    // As the default button it is pressed by Enter in the password edit.
    ok->setDefault(true);
    auto* cancel = new QPushButton("&Cancel", this);
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    col->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TCheckPasswordForm::password() const {
    return edit_->text().toStdString();
}

// The caller's string is written only after an accept, so Cancel leaves it unchanged. An accept
// with an empty edit stores an empty string and returns false, which counts as no password given.
bool AskPopPassword(QWidget* parent, std::string& password) {
    TCheckPasswordForm form(parent);
    if (form.exec() != QDialog::Accepted) return false;
    password = form.password();
    return !password.empty();
}

}  // namespace zp::gui
