#include "send/SendStatusPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/LedLabel.h"
#include "common/TextHolder.h"
#include "send/SendLogList.h"

namespace zp::gui {
namespace {

TLedLabel* Counter(const char* objectName, const QString& accessibleName, QWidget* parent) {
    auto* led = new TLedLabel(6, parent);
    led->setObjectName(objectName);
    led->setAccessibleName(accessibleName);
    led->setText("0");
    return led;
}

QLabel* Value(const char* objectName, const QString& accessibleName, QWidget* parent) {
    auto* label = new QLabel(kNotAvailable, parent);
    label->setObjectName(objectName);
    label->setAccessibleName(accessibleName);
    label->setAccessibleDescription(kNotAvailable);
    // Addresses and domain names as they are, never read as markup. Plain read-only labels
    // (screen readers find them under their captions): the page shows only while a send
    // changes these texts many times a second, and a selectable or focusable label keeps a
    // text document that it lays out again at each change and each paint.
    label->setTextFormat(Qt::PlainText);
    label->setFrameShape(QFrame::StyledPanel);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    // Fills its own background: a new text repaints the label alone, not the page behind it.
    label->setBackgroundRole(QPalette::Base);  // a field, as the texts are
    label->setAutoFillBackground(true);
    return label;
}

}  // namespace

TProgressCells::TProgressCells(QWidget* parent) : QLabel(parent) {
    setObjectName("SendPercLED");
    setAccessibleName("Progress");
}

void TProgressCells::setProgress(int cells, const QString& spoken) {
    if (accessibleDescription() != spoken) setAccessibleDescription(spoken);
    if (cells == cells_) return;
    cells_ = cells;
    update();
}

void TProgressCells::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const int lit = cells_;
    const qreal cell = (width() - 4.0) / TSendProgress::kCells;
    for (int i = 0; i < TSendProgress::kCells; ++i) {
        const QRectF r(2 + i * cell + 1, 3, cell - 2, height() - 6);
        p.fillRect(r, i < lit ? QColor(48, 255, 48) : QColor(0, 60, 0));
    }
}

TSendStatusPage::TSendStatusPage(QWidget* parent) : QWidget(parent) {
    setObjectName("SendStatusSheet");
    setAccessibleName("Send status");
    struct Def {
        TSendCounter counter;
        const char* objectName;
        const char* accessibleName;
    };
    const Def defs[] = {
        {TSendCounter::RecipientsTotal, "Stat_Recipients_Total", "Recipients total"},
        {TSendCounter::RecipientsProcessed, "Stat_Recipients_Processed", "Recipients processed"},
        {TSendCounter::RecipientsErrors, "Stat_Recipients_Errors", "Recipients errors"},
        {TSendCounter::DomainsTotal, "Stat_Domains_Total", "Domains total"},
        {TSendCounter::DomainsProcessed, "Stat_Domains_Processed", "Domains processed"},
        {TSendCounter::DomainsErrors, "Stat_Domains_Errors", "Domains errors"},
    };
    for (const Def& d : defs) {
        counters_[static_cast<std::size_t>(d.counter)] =
            Counter(d.objectName, d.accessibleName, this);
    }

    auto* counterBox = new QGroupBox("Send Statistics", this);
    auto* grid = new QGridLayout(counterBox);
    const char* columns[] = {"Total", "Processed", "Errors"};
    for (int c = 0; c < 3; ++c) {
        grid->addWidget(new QLabel(columns[c], counterBox), 0, c + 1, Qt::AlignHCenter);
    }
    grid->addWidget(new QLabel("Recipients:", counterBox), 1, 0);
    grid->addWidget(new QLabel("Domains:", counterBox), 2, 0);
    for (int i = 0; i < 6; ++i) {
        counters_[static_cast<std::size_t>(i)]->setParent(counterBox);
        grid->addWidget(counters_[static_cast<std::size_t>(i)], 1 + i / 3, 1 + i % 3);
    }

    Stat_Mode = Value("Stat_Mode", "Mode", this);
    Stat_Domain_Name = Value("Stat_Domain_Name", "Domain", this);
    Stat_Recipient_Name = Value("Stat_Recipient_Name", "Recipient", this);
    auto* labels = new QGridLayout;
    const std::pair<const char*, QLabel*> rows[] = {
        {"Mode:", Stat_Mode}, {"Domain:", Stat_Domain_Name}, {"Recipient:", Stat_Recipient_Name}};
    int row = 0;
    for (const auto& [caption, value] : rows) {
        auto* label = new QLabel(caption, this);
        label->setBuddy(value);
        labels->addWidget(label, row, 0);
        // Held without a layout: the texts change at every step of a send.
        labels->addWidget(new TTextHolder(value, this), row, 1);
        ++row;
    }
    labels->setColumnStretch(1, 1);

    LogListBox = new TZPLogListBox(this);
    CancelSendBtn = new QPushButton("Cancel Send", this);
    CancelSendBtn->setObjectName("CancelSendBtn");
    CancelSendBtn->setAccessibleName("Cancel Send");
    connect(CancelSendBtn, &QPushButton::clicked, this, &TSendStatusPage::cancelRequested);

    SendPercLED = new TProgressCells(this);
    SendPercLED->hide();

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(CancelSendBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(counterBox);
    layout->addLayout(labels);
    layout->addWidget(LogListBox, 1);
    layout->addLayout(bottom);

    // The engine changes the state many times per exchange, and a send adds log entries much
    // faster than anyone reads them: the page shows both together, at most every kRefreshMs.
    refresh_.setSingleShot(true);
    connect(&refresh_, &QTimer::timeout, this, &TSendStatusPage::ShowState);
    status_.Changed = [this] { RequestShow(); };
    LogListBox->Pending = [this] { RequestShow(); };
    ShowState();
}

void TSendStatusPage::RequestShow() {
    if (refresh_.isActive()) return;
    const qint64 since = shownAt_.isValid() ? shownAt_.elapsed() : kRefreshMs;
    refresh_.start(static_cast<int>(std::max<qint64>(0, kRefreshMs - since)));
}

void TSendStatusPage::ShowNow() {
    refresh_.stop();
    ShowState();
}

void TSendStatusPage::ShowState() {
    shownAt_.restart();
    LogListBox->Flush();
    // Only what changed is touched: every change repaints its part of the page.
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        const std::int64_t figure = status_.Counter(static_cast<TSendCounter>(i));
        if (figure == shown_[i] && !counters_[i]->accessibleDescription().isEmpty()) continue;
        shown_[i] = figure;
        const QString value = QString::number(figure);
        counters_[i]->setText(value);
        // Screen readers (and the tests over the accessibility bus) read the figure here.
        counters_[i]->setAccessibleDescription(value);
    }
    const auto show = [](QLabel* label, const std::string& text) {
        const QString value = QString::fromStdString(text);
        if (label->text() == value) return;
        label->setText(value);
        label->setAccessibleDescription(value);  // where screen readers read it
    };
    show(Stat_Mode, status_.Mode());
    show(Stat_Domain_Name, status_.Domain());
    show(Stat_Recipient_Name, status_.Recipient());
    SendPercLED->setProgress(status_.Progress().Cells(),
                             QString::fromStdString(status_.Progress().Spoken()));
}

}  // namespace zp::gui
