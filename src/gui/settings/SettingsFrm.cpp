/*
 * Builds the tabbed settings dialog and moves values between its widgets and a settings record:
 * load() fills the widgets and data() reads them back. User edits end in DataHasChanged, which
 * marks the state as changed and enables Apply, while loading_ silences it when the code itself
 * fills widgets. Apply and OK go to a controller, which reaches the dialog only through the nested
 * THost. installSettings creates one lasting form for the main window; each opening from the menu
 * loads the stored values again before it is shown.
 */
#include "settings/SettingsFrm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <filesystem>
#include <optional>

#include "common/BusyCursor.h"
#include "common/Help.h"
#include "common/LedLabel.h"
#include "common/QtPrompts.h"
#include "core/settings/MiscProcs.h"
#include "send/ComposerPage.h"
#include "send/SendLogList.h"
#include "send/rules/SpellRules.h"
#include "settings/IPCheckForm.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

namespace {

// The index follows from the order of the build calls in the constructor: General 0, Display 1,
// Logs 2, Header 3, Signature 4, Spelling 5, Send 6. Moving a page before Spelling means changing
// this number.
constexpr int kSpellingPage = 5;
const char* kHelpHint = "Click for live help on this subject!";
const char* kDownloadPage = "https://zelvapost.example.org/dictionaries/";
// The position of a language is its identity: the same index selects the box in LanguageBoxes, the
// flag in SpellDics and the entry that ChooseDictionaries reports on. All of them must keep one
// order.
const char* kLanguages[9] = {"British", "Dutch", "English", "French", "German",
                             "Italian", "Legal", "Medical", "Spanish"};

// A QPointer turns null by itself when the form is destroyed with its parent window, so
// SettingsForm() does not return a dangling pointer.
QPointer<TSettingsForm> gSettingsForm;

// Hides every tool tip while the hint switch is off.
class THintFilter : public QObject {
  public:
    using QObject::QObject;
    bool shown = true;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true consumes the event, so the widget under the mouse never sees it and no
        // tip opens. All other events go on unchanged.
        if (!shown && event->type() == QEvent::ToolTip) return true;
        return QObject::eventFilter(watched, event);
    }
};

// Creates the filter on first use and installs it on the application, where it sees the events of
// every widget. Before an application object exists the result is null, and callers must test for
// that. The application owns the filter.
THintFilter* HintFilter() {
    static QPointer<THintFilter> filter;
    if (!filter && qApp) {
        filter = new THintFilter(qApp);
        qApp->installEventFilter(filter);
    }
    return filter;
}

// A server field: a typed blank has no effect, pasted text loses its blanks.
class TNoBlankValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // Edits the text in place and accepts it, so a typed blank vanishes and a pasted name is kept
    // without its blanks. The cursor moves back by the blanks that stood before it: with "a b c"
    // and the cursor at 4, two blanks precede it, the text becomes "abc" and the cursor 2. They
    // must be counted before the removal.
    State validate(QString& input, int& pos) const override {
        const int before = input.left(pos).count(' ');
        input.remove(' ');
        pos -= before;
        return Acceptable;
    }
};

// The port field: digits only; text with anything else is refused as a whole.
class TDigitsValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // Invalid makes the line edit refuse the whole change and keep its earlier text, so one wrong
    // character in a paste rejects all of it.
    State validate(QString& input, int&) const override {
        return AcceptPortText(input.toStdString()) ? Acceptable : Invalid;
    }
};

QPixmap BellPixmap() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 80, 0), 1));
    p.setBrush(QColor(235, 190, 40));
    QPainterPath bell;
    bell.moveTo(4, 18);
    bell.cubicTo(7, 15, 6, 5, 12, 4);
    bell.cubicTo(18, 5, 17, 15, 20, 18);
    bell.closeSubpath();
    p.drawPath(bell);
    p.drawEllipse(QPointF(12, 20), 2.2, 2.2);
    p.drawEllipse(QPointF(12, 3), 1.3, 1.3);
    return pm;
}

// An empty box gives an empty list. Without that test split() would return one empty string, and
// no text would look like one blank line. A final line break does count: "a" followed by a break
// gives two lines, the second one empty.
std::vector<std::string> MemoLines(const QPlainTextEdit* memo) {
    const QString text = memo->toPlainText();
    if (text.isEmpty()) return {};
    std::vector<std::string> lines;
    for (const QString& l : text.split('\n')) lines.push_back(l.toStdString());
    return lines;
}

// Replacing the text emits textChanged, so callers set loading_ around this when the change is not
// the user's.
void SetMemoLines(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
    QStringList list;
    for (const auto& l : lines) list << QString::fromStdString(l);
    memo->setPlainText(list.join('\n'));
}

// Makes the caption of a field and derives the name for screen readers from it, without the
// shortcut mark and the final colon: "Time Out:" gives "Time Out". It overwrites an earlier
// accessible name, so a different one has to be set after this call.
QLabel* Buddy(const QString& text, QWidget* field, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setBuddy(field);
    QString name = QString(text).remove('&');
    if (name.endsWith(':')) name.chop(1);
    field->setAccessibleName(name);
    return l;
}

QCheckBox* Check(const char* objectName, const QString& caption, QWidget* parent) {
    auto* b = new QCheckBox(caption, parent);
    b->setObjectName(objectName);
    return b;
}

// The range is set before any value arrives. A later setValue outside it is silently clamped to
// the nearest end, so data() then returns the clamped number and not the stored one.
QSpinBox* Spin(const char* objectName, const TRange& range, QWidget* parent) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(objectName);
    s->setRange(range.Min, range.Max);
    s->setSingleStep(1);
    return s;
}

}  // namespace

// A name server field with the pick list of the system's name servers and the defaults beside.
QLineEdit* NameServerField(const char* objectName, const QString& label, QWidget* parent,
                           QHBoxLayout*& row) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    // Owned by the edit, as a line edit does not take ownership of its validator by itself.
    edit->setValidator(new TNoBlankValidator(edit));
    edit->setToolTip("Please read help before changing this!");
    auto* pick = new QToolButton(parent);
    pick->setObjectName(QString(objectName) + "Pick");
    pick->setText("...");
    pick->setAccessibleName(label + " choices");
    pick->setToolTip("The name servers of this computer and the public defaults");
    pick->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(pick);
    // The choices are collected once, while the field is built; the menu does not follow later
    // changes to the system's name servers.
    for (const auto& s : NameServerChoices(SystemNameServers())) {
        const QString text = QString::fromStdString(s);
        // The edit is the context object, so the connection ends with it. Setting the text emits
        // textChanged, and a picked server therefore counts as a change in the same way as a typed
        // one.
        menu->addAction(text, edit, [edit, text] {
            edit->setText(text);
            edit->setFocus();
        });
    }
    pick->setMenu(menu);
    // Returned through the reference parameter without a parent. The caller has to add it to a
    // layout, which then positions the edit and the button.
    row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(edit, 1);
    row->addWidget(pick);
    return edit;
}

// A size of zero or less leaves the default size in place, since Qt accepts only positive point
// sizes. The colour is lost here because a QFont has none.
QFont ToQFont(const TFontValue& f) {
    QFont font(QString::fromStdString(f.Name));
    if (f.Size > 0) font.setPointSize(f.Size);
    font.setBold(f.Bold);
    font.setItalic(f.Italic);
    font.setUnderline(f.Underline);
    font.setStrikeOut(f.Strikeout);
    return font;
}

// The colour must be passed in, as a QFont cannot supply it. A font sized in pixels reports a
// point size of -1, and 10 is stored instead.
TFontValue FromQFont(const QFont& font, TColor color) {
    TFontValue f;
    f.Name = font.family().toStdString();
    f.Size = font.pointSize() > 0 ? font.pointSize() : 10;
    f.Bold = font.bold();
    f.Italic = font.italic();
    f.Underline = font.underline();
    f.Strikeout = font.strikeOut();
    f.Color = color;
    return f;
}

// Without an application object there is no filter and the call does nothing; HintsShown answers
// true in that case.
void SetHintsShown(bool on) {
    if (THintFilter* f = HintFilter()) f->shown = on;
}

bool HintsShown() {
    THintFilter* f = HintFilter();
    return !f || f->shown;
}

// Null until installSettings has run, and again after the form is gone.
TSettingsForm* SettingsForm() {
    return gSettingsForm;
}

// The dialog as the controller sees it. The prompts go where the dialog's go at the time
// (setPrompts may change them after the controller was made).
class TSettingsForm::THost : public TSettingsHost, public TUserPrompts {
  public:
    // Keeps only a reference to the form, so it can be created while the form is still being
    // constructed. It must not outlive the form, which owns it.
    explicit THost(TSettingsForm& form) : f_(form) {}

    // TSettingsHost
    TSettingsDialogData Data() override { return f_.data(); }
    std::vector<std::string> HeaderLines() override { return f_.HeaderLines(); }
    std::vector<std::string> SignatureLines() override { return f_.SignatureLines(); }
    bool UpdateAddresses() override { return f_.IPUpdateBtnClick(); }
    // Takes the user to the entry that stopped an Apply or OK. The page is switched before the
    // focus is set, because a field on a hidden page cannot take the keyboard.
    void ShowRefused(TSettingsRefusal where) override {
        switch (where) {
            case TSettingsRefusal::Spelling:
                f_.pages_->setCurrentIndex(kSpellingPage);
                break;
            case TSettingsRefusal::Port:
                f_.pages_->setCurrentIndex(0);
                f_.PortEdit->setFocus();
                break;
            case TSettingsRefusal::RetrySchedule:
                // The edit sits in the "Delivery:" group of the Send page.
                f_.pages_->setCurrentIndex(
                    f_.pages_->indexOf(f_.RetryScheduleEdit->parentWidget()->parentWidget()));
                f_.RetryScheduleEdit->setFocus();
                break;
        }
    }
    // Not counted: a second true replaces the held cursor object, and a single false ends the busy
    // state however many calls came before. False without a preceding true does nothing.
    void SetBusy(bool busy) override {
        if (busy)
            busy_.emplace();
        else
            busy_.reset();
    }
    void SetApplyEnabled(bool enabled) override { f_.ApplyBtn->setEnabled(enabled); }
    // The hint switch acts as soon as it is clicked, so after the values are read again it is set
    // once more from what is actually stored.
    void ReloadWorkingCopies() override {
        f_.context_.reload();
        SetHintsShown(f_.context_.values.ShowHints);
    }
    // When the font changed, its signal goes out before the general one. Both are forwarded to
    // context_.events by the connections made in the constructor.
    void SettingsApplied(bool fontChanged) override {
        if (fontChanged) emit f_.editFontApplied();
        emit f_.settingsApplied();
    }
    // Ends exec() with an accepted result; Cancel and Escape end it through reject().
    void Close() override { f_.accept(); }

    // TUserPrompts
    void Error(const std::string& text) override { f_.prompts().Error(text); }
    void Information(const std::string& text) override { f_.prompts().Information(text); }
    bool Ask(const std::string& text) override { return f_.prompts().Ask(text); }

  private:
    TSettingsForm& f_;
    std::optional<TBusyCursor> busy_;  // the wait cursor while SetBusy(true) holds
};

// The controller receives the host twice, once as the view of the dialog and once as the place for
// messages, and state_ comes from the controller. The members must be declared in this order in
// the class, since C++ initialises them by declaration and not by the order written here.
TSettingsForm::TSettingsForm(TAppContext& context, QWidget* parent)
    : QDialog(parent),
      context_(context),
      ownPrompts_(std::make_unique<TQtPrompts>(this)),
      prompts_(ownPrompts_.get()),
      host_(std::make_unique<THost>(*this)),
      controller_(std::make_unique<TSettingsController>(*host_, context.ini, *host_)),
      state_(controller_->State()) {
    // The windows hear of applied settings through the application context.
    connect(this, &TSettingsForm::editFontApplied, &context_.events,
            &TSettingsEvents::editFontApplied);
    connect(this, &TSettingsForm::settingsApplied, &context_.events,
            &TSettingsEvents::settingsApplied);
    setObjectName("SettingsForm");
    setWindowTitle("ZelvaPost Settings");
    setAccessibleName("ZelvaPost Settings");
    setModal(true);
    // The help action is a replaceable member. The buttons look it up when clicked, so a
    // replacement made after construction, as in installSettings, also reaches buttons that
    // already exist.
    showHelp = [this](int topic) { ShowHelp(this, HelpTopic(topic)); };

    auto* layout = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    pages_->setAccessibleName("Settings pages");
    pages_->setObjectName("PageControl");
    layout->addWidget(pages_, 1);
    // The order of these calls fixes the tab indexes that kSpellingPage and the uses of page 0
    // rely on.
    buildGeneralPage();
    buildDisplayPage();
    buildLogsPage();
    buildTextPage(true);
    buildTextPage(false);
    buildSpellingPage();
    buildSendPage();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    OkBtn = new QPushButton("OK", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    ApplyBtn = new QPushButton("&Apply", this);
    ApplyBtn->setObjectName("ApplyBtn");
    ApplyBtn->setEnabled(false);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(ApplyBtn);
    layout->addLayout(buttons);
    // Queued: the address update and the message boxes are modal and must not run inside an
    // accessibility action.
    connect(OkBtn, &QPushButton::clicked, this, &TSettingsForm::OkBtnClick, Qt::QueuedConnection);
    connect(CancelBtn, &QPushButton::clicked, this, &TSettingsForm::CancelBtnClick);
    connect(ApplyBtn, &QPushButton::clicked, this, &TSettingsForm::ApplyBtnClick,
            Qt::QueuedConnection);

    // Both calls write into widgets and so must follow the build calls. The first fills the header
    // and signature boxes; the second fills the rest from the settings record.
    readTextFiles();
    load(withHomePage(LoadDialogData(context_.values)));
    resize(620, 520);
}

TSettingsForm::~TSettingsForm() = default;

// The home page address is not among the values the context keeps, so it is read from the settings
// store each time the dialog is loaded. The record is taken by value, completed and returned.
TSettingsDialogData TSettingsForm::withHomePage(TSettingsDialogData d) {
    try {
        d.HomePage = context_.ini.ReadText(setting::HomePage);
    } catch (const std::exception&) {
        d.HomePage.clear();  // an unreadable value shows as none
    }
    return d;
}

TUserPrompts& TSettingsForm::prompts() {
    return *prompts_;
}

// The topic number is captured for the click, while showHelp is read from the form at that moment.
// The queued connection lets the button finish its click before a help window opens.
QToolButton* TSettingsForm::helpButton(const char* objectName, const QString& group, int topic) {
    auto* b = new QToolButton(this);
    b->setObjectName(objectName);
    b->setText("?");
    b->setAccessibleName("Help: " + group);
    b->setToolTip(kHelpHint);
    b->setFocusPolicy(Qt::StrongFocus);
    connect(
        b, &QToolButton::clicked, this, [this, topic] { showHelp(topic); }, Qt::QueuedConnection);
    return b;
}

void TSettingsForm::buildGeneralPage() {
    auto* page = new QWidget;
    page->setObjectName("GeneralSheet");
    auto* v = new QVBoxLayout(page);

    auto* dns = new QGroupBox("DNS Name Server:", page);
    dns->setObjectName("DNSGroup");
    auto* g = new QGridLayout(dns);
    QHBoxLayout* row1 = nullptr;
    QHBoxLayout* row2 = nullptr;
    ZelvaPostDNSEdit = NameServerField("ZelvaPostDNSEdit", "Server1", dns, row1);
    ZelvaPostDNSEdit2 = NameServerField("ZelvaPostDNSEdit2", "Server2", dns, row2);
    DNS1IPDisplay = new TLedLabel(15, dns);
    DNS1IPDisplay->setObjectName("DNS1IPDisplay");
    DNS2IPDisplay = new TLedLabel(15, dns);
    DNS2IPDisplay->setObjectName("DNS2IPDisplay");
    g->addWidget(Buddy("Server1:", ZelvaPostDNSEdit, dns), 0, 0);
    g->addLayout(row1, 0, 1, 1, 3);
    auto* ip1 = new QLabel("Last found IP#:", dns);
    g->addWidget(ip1, 1, 0);
    g->addWidget(DNS1IPDisplay, 1, 1, 1, 3, Qt::AlignLeft);
    DNS1IPDisplay->setAccessibleName("Server1 last found IP#");
    g->addWidget(Buddy("Server2:", ZelvaPostDNSEdit2, dns), 2, 0);
    g->addLayout(row2, 2, 1, 1, 3);
    g->addWidget(new QLabel("Last found IP#:", dns), 3, 0);
    g->addWidget(DNS2IPDisplay, 3, 1, 1, 3, Qt::AlignLeft);
    DNS2IPDisplay->setAccessibleName("Server2 last found IP#");

    PortEdit = new QLineEdit(dns);
    PortEdit->setObjectName("PortEdit");
    PortEdit->setValidator(new TDigitsValidator(PortEdit));
    // Five characters are enough for the largest port number, 65535.
    PortEdit->setMaxLength(5);
    PortEdit->setMaximumWidth(70);
    PortEdit->setToolTip("Don't change this setting unless you really know what your doing!");
    TimeOutSpin = Spin("TimeOutSpin", kTimeOutRange, dns);
    DNSMaxRetrySpin = Spin("DNSMaxRetrySpin", kRetryRange, dns);
    auto* numbers = new QHBoxLayout;
    numbers->addWidget(Buddy("Port:", PortEdit, dns));
    numbers->addWidget(PortEdit);
    numbers->addSpacing(8);
    numbers->addWidget(Buddy("Time Out:", TimeOutSpin, dns));
    numbers->addWidget(TimeOutSpin);
    numbers->addSpacing(8);
    numbers->addWidget(Buddy("Max Retry:", DNSMaxRetrySpin, dns));
    numbers->addWidget(DNSMaxRetrySpin);
    numbers->addStretch(1);
    g->addLayout(numbers, 4, 0, 1, 4);
    DNSWarnCheckBox = Check("DNSWarnCheckBox", "Warn on DNS no contact?", dns);
    IPUpdateBtn = new QPushButton("Update DNS Server IP's", dns);
    IPUpdateBtn->setObjectName("IPUpdateBtn");
    g->addWidget(DNSWarnCheckBox, 5, 0, 1, 2);
    g->addWidget(IPUpdateBtn, 5, 2);
    g->addWidget(helpButton("DNSHelpBtn", "DNS Name Server", 2010), 5, 3, Qt::AlignRight);
    g->setColumnStretch(1, 1);
    v->addWidget(dns);

    MakeDefaultCheckBox =
        Check("MakeDefaultCheckBox", "Warn when ZelvaPost is NOT my default email sender", page);
    v->addWidget(MakeDefaultCheckBox);

    auto* msg = new QGroupBox("Messages:", page);
    msg->setObjectName("MessagesGroup");
    auto* m = new QHBoxLayout(msg);
    CharSetComboBox = new QComboBox(msg);
    CharSetComboBox->setObjectName("CharSetComboBox");
    // The position in the list is the stored value, written by load() and read by data() as an
    // index. New entries belong at the end, or existing settings would change their meaning. The
    // same holds for the encoding list below.
    CharSetComboBox->addItems({"US-ASCII", "ISO-8859-1"});
    CharSetComboBox->setToolTip("Should not change unless you know what your doing!");
    EncodingComboBox = new QComboBox(msg);
    EncodingComboBox->setObjectName("EncodingComboBox");
    EncodingComboBox->addItems({"MIME", "UUCode"});
    EncodingComboBox->setToolTip("Should not change unless you know what your doing!");
    m->addWidget(Buddy("Charset:", CharSetComboBox, msg));
    m->addWidget(CharSetComboBox);
    m->addSpacing(8);
    m->addWidget(Buddy("Encode:", EncodingComboBox, msg));
    m->addWidget(EncodingComboBox);
    m->addStretch(1);
    m->addWidget(helpButton("MessagesHelpBtn", "Messages", 2010));
    v->addWidget(msg);

    ShowHintsCheckBox = Check("ShowHintsCheckBox", "Show Hints in application", page);
    v->addWidget(ShowHintsCheckBox);
    MaxWrapSpin = Spin("MaxWrapSpin", kWrapRange, page);
    auto* wrap = new QHBoxLayout;
    wrap->addWidget(Buddy("Max number of chars before sent text is wrapped:", MaxWrapSpin, page));
    wrap->addWidget(MaxWrapSpin);
    wrap->addStretch(1);
    v->addLayout(wrap);
    HomePageEdit = new QLineEdit(page);
    HomePageEdit->setObjectName("HomePageEdit");
    HomePageEdit->setToolTip("The address \"Tarnwex Home Page\" opens; empty opens the help");
    auto* home = new QHBoxLayout;
    home->addWidget(Buddy("Home page:", HomePageEdit, page));
    home->addWidget(HomePageEdit, 1);
    v->addLayout(home);
    v->addStretch(1);
    pages_->addTab(page, "General");

    // The state is told which server changed and its new text, in addition to the general mark.
    // The test on loading_ is needed here because load() also sets this text, and DataHasChanged
    // makes its own test too late to protect the state.
    connect(ZelvaPostDNSEdit, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (loading_) return;
        state_.ServerTextChanged(1, t.toStdString());
        DataHasChanged();
    });
    connect(ZelvaPostDNSEdit2, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (loading_) return;
        state_.ServerTextChanged(2, t.toStdString());
        DataHasChanged();
    });
    // Connected directly because nothing has to happen first; DataHasChanged itself ignores the
    // changes made by load().
    connect(PortEdit, &QLineEdit::textChanged, this, &TSettingsForm::DataHasChanged);
    connect(HomePageEdit, &QLineEdit::textChanged, this, &TSettingsForm::DataHasChanged);
    for (QSpinBox* s : {TimeOutSpin, DNSMaxRetrySpin, MaxWrapSpin}) {
        connect(s, &QSpinBox::valueChanged, this, &TSettingsForm::DataHasChanged);
    }
    for (QComboBox* c : {CharSetComboBox, EncodingComboBox}) {
        connect(c, &QComboBox::currentIndexChanged, this, &TSettingsForm::DataHasChanged);
    }
    for (QCheckBox* c : {DNSWarnCheckBox, MakeDefaultCheckBox}) {
        connect(c, &QCheckBox::toggled, this, &TSettingsForm::DataHasChanged);
    }
    // The hint switch takes effect at once, before Apply (and stays after Cancel).
    connect(ShowHintsCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        // While values are loaded the box only displays the stored setting; the application's hint
        // switch is left alone.
        if (loading_) return;
        SetHintsShown(on);
        DataHasChanged();
    });
    // Queued because the slot opens a modal window. The controller can reach the same function
    // through THost::UpdateAddresses, which uses the returned value that a click discards.
    connect(IPUpdateBtn, &QPushButton::clicked, this, &TSettingsForm::IPUpdateBtnClick,
            Qt::QueuedConnection);
}

void TSettingsForm::buildDisplayPage() {
    auto* page = new QWidget;
    page->setObjectName("DisplaySheet");
    auto* v = new QVBoxLayout(page);
    auto* fonts = new QGroupBox("Fonts:", page);
    fonts->setObjectName("FontsGroup");
    auto* g = new QGridLayout(fonts);
    FontNameLabel = new QLabel(fonts);
    FontNameLabel->setObjectName("FontNameLabel");
    FontSizeLabel = new QLabel(fonts);
    FontSizeLabel->setObjectName("FontSizeLabel");
    FontColorSwatch = new QLabel(fonts);
    FontColorSwatch->setObjectName("FontColorSwatch");
    FontColorSwatch->setFixedSize(40, 16);
    FontColorSwatch->setFrameShape(QFrame::Box);
    g->addWidget(Buddy("Current Font:", FontNameLabel, fonts), 0, 0);
    g->addWidget(FontNameLabel, 0, 1);
    g->addWidget(Buddy("Font Size:", FontSizeLabel, fonts), 1, 0);
    g->addWidget(FontSizeLabel, 1, 1);
    g->addWidget(Buddy("Font Color:", FontColorSwatch, fonts), 2, 0);
    g->addWidget(FontColorSwatch, 2, 1, Qt::AlignLeft);
    FontChangeBtn = new QPushButton("Change", fonts);
    FontChangeBtn->setObjectName("FontChangeBtn");
    FontColorBtn = new QPushButton("Color", fonts);
    FontColorBtn->setObjectName("FontColorBtn");
    auto* b = new QHBoxLayout;
    b->addWidget(FontChangeBtn);
    b->addWidget(FontColorBtn);
    b->addStretch(1);
    b->addWidget(helpButton("FontsHelpBtn", "Fonts", 2030));
    g->addLayout(b, 3, 0, 1, 2);
    g->setColumnStretch(1, 1);
    v->addWidget(fonts);
    v->addStretch(1);
    pages_->addTab(page, "Display");
    connect(FontChangeBtn, &QPushButton::clicked, this, &TSettingsForm::FontChangeBtnClick,
            Qt::QueuedConnection);
    connect(FontColorBtn, &QPushButton::clicked, this, &TSettingsForm::FontColorBtnClick,
            Qt::QueuedConnection);
}

void TSettingsForm::buildLogsPage() {
    auto* page = new QWidget;
    page->setObjectName("LogsSheet");
    auto* v = new QVBoxLayout(page);

    auto* log = new QGroupBox("Log To Disk:", page);
    log->setObjectName("LogToDiskGroup");
    auto* g = new QGridLayout(log);
    LogToDiskCheckBox = Check("LogToDiskCheckBox", "Log to disk", log);
    LogIncludeMailCheckBox = Check("LogIncludeMailCheckBox", "Include mail text in log", log);
    // The doubled ampersand shows as one; a single one would be taken as the mark of a shortcut
    // key. The tab title of this page does the same.
    LogIncludebytesCheckBox =
        Check("LogIncludebytesCheckBox", "Include transfer bytes && % in log", log);
    LogToDiskAppendRadio = new QRadioButton("Append", log);
    LogToDiskAppendRadio->setObjectName("LogToDiskAppendRadio");
    LogToDiskAppendRadio->setToolTip("Sets append mode for disk log");
    LogToDiskOverwriteRadio = new QRadioButton("Overwrite", log);
    LogToDiskOverwriteRadio->setObjectName("LogToDiskOverwriteRadio");
    LogToDiskOverwriteRadio->setToolTip("Sets overwrite mode for disk log");
    ViewCurrentLogBtn = new QPushButton("View Current Log", log);
    ViewCurrentLogBtn->setObjectName("ViewCurrentLogBtn");
    ClearCurrentLogBtn = new QPushButton("Clear Current Log", log);
    ClearCurrentLogBtn->setObjectName("ClearCurrentLogBtn");
    g->addWidget(LogToDiskCheckBox, 0, 0);
    g->addWidget(LogToDiskAppendRadio, 0, 1);
    g->addWidget(LogIncludeMailCheckBox, 1, 0);
    g->addWidget(LogToDiskOverwriteRadio, 1, 1);
    g->addWidget(LogIncludebytesCheckBox, 2, 0);
    auto* lb = new QHBoxLayout;
    lb->addWidget(ViewCurrentLogBtn);
    lb->addWidget(ClearCurrentLogBtn);
    lb->addStretch(1);
    lb->addWidget(helpButton("LogToDiskHelpBtn", "Log To Disk", 2040));
    g->addLayout(lb, 3, 0, 1, 2);
    v->addWidget(log);

    auto* done = new QGroupBox("Send Completion:", page);
    done->setObjectName("SendCompletionGroup");
    auto* d = new QGridLayout(done);
    AutomaticCloseCheckBox =
        Check("AutomaticCloseCheckBox", "Automatically close after completion", done);
    NotifyCheckBox = Check("NotifyCheckBox", "Notify when mail sent or errors found", done);
    // The bell beside this box is visible only while the box is checked. load() sets that once,
    // and DataHasChanged repeats it after each edit.
    BellImage = new QLabel(done);
    BellImage->setObjectName("BellImage");
    BellImage->setPixmap(BellPixmap());
    BellImage->setAccessibleName("Bell");
    ClearPrevMailCheckBox = Check("ClearPrevMailCheckBox", "Clear message text after send", done);
    ClearPrevSendsCheckBox =
        Check("ClearPrevSendsCheckBox", "Clear recipient addresses after send", done);
    ClearPrevAttachmentsCheckBox =
        Check("ClearPrevAttachmentsCheckBox", "Clear attachments after send", done);
    d->addWidget(AutomaticCloseCheckBox, 0, 0);
    d->addWidget(NotifyCheckBox, 1, 0);
    d->addWidget(BellImage, 1, 1, Qt::AlignLeft);
    d->addWidget(ClearPrevMailCheckBox, 2, 0);
    d->addWidget(ClearPrevSendsCheckBox, 3, 0);
    d->addWidget(ClearPrevAttachmentsCheckBox, 4, 0);
    d->addWidget(helpButton("NotificationHelpBtn", "Send Completion", 2050), 4, 2, Qt::AlignRight);
    d->setColumnStretch(2, 1);
    v->addWidget(done);
    v->addStretch(1);
    pages_->addTab(page, " Logs && Completion");

    for (QCheckBox* c : {LogToDiskCheckBox, LogIncludeMailCheckBox, LogIncludebytesCheckBox,
                         AutomaticCloseCheckBox, NotifyCheckBox, ClearPrevMailCheckBox,
                         ClearPrevSendsCheckBox, ClearPrevAttachmentsCheckBox}) {
        connect(c, &QCheckBox::toggled, this, &TSettingsForm::DataHasChanged);
    }
    // Both buttons share one parent and exclude each other, so a switch toggles both and
    // DataHasChanged runs twice. That is harmless, since it only sets the same state again.
    for (QRadioButton* r : {LogToDiskAppendRadio, LogToDiskOverwriteRadio}) {
        connect(r, &QRadioButton::toggled, this, &TSettingsForm::DataHasChanged);
    }
    connect(ViewCurrentLogBtn, &QPushButton::clicked, this, &TSettingsForm::ViewCurrentLogBtnClick,
            Qt::QueuedConnection);
    connect(ClearCurrentLogBtn, &QPushButton::clicked, this,
            &TSettingsForm::ClearCurrentLogBtnClick, Qt::QueuedConnection);
}

// One routine builds both text pages: true gives the header, false the signature. The widgets are
// held in local variables and stored in the matching members at the end, so the connections below
// serve either page. The constructor calls it for the header first, which decides the tab order.
void TSettingsForm::buildTextPage(bool header) {
    auto* page = new QWidget;
    page->setObjectName(header ? "HeaderSheet" : "SignatureSheet");
    auto* v = new QVBoxLayout(page);
    auto* group = new QGroupBox(header ? "Header Text:" : "Signature Text:", page);
    group->setObjectName(header ? "HeaderTextGroup" : "SignatureTextGroup");
    auto* g = new QVBoxLayout(group);
    auto* autoInsert =
        Check(header ? "AutoInsertHeaderCheckBox" : "AutoInsertSignitureCheckBox",
              header ? "Auto insert header text" : "Auto insert signature text", group);
    auto* memo = new QPlainTextEdit(group);
    memo->setObjectName(header ? "HeaderTextMemo" : "SigTextMemo");
    memo->setAccessibleName(header ? "Header Text" : "Signature Text");
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setTabChangesFocus(false);  // tabs can be typed; Ctrl+Tab leaves the field
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* clear = new QPushButton("Clear", group);
    clear->setObjectName(header ? "ClearHeaderTextBtn" : "ClearSigTextBtn");
    clear->setAccessibleName(header ? "Clear header text" : "Clear signature text");
    g->addWidget(autoInsert);
    g->addWidget(memo, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(clear);
    row->addStretch(1);
    row->addWidget(header ? helpButton("HeaderTextHelpBtn", "Header Text", 2060)
                          : helpButton("SignitureTextHelpBtn", "Signature Text", 2061));
    g->addLayout(row);
    v->addWidget(group, 1);
    pages_->addTab(page, header ? "Header" : "Signature");
    if (header) {
        AutoInsertHeaderCheckBox = autoInsert;
        HeaderTextMemo = memo;
        ClearHeaderTextBtn = clear;
    } else {
        AutoInsertSignitureCheckBox = autoInsert;
        SigTextMemo = memo;
        ClearSigTextBtn = clear;
    }
    connect(autoInsert, &QCheckBox::toggled, this, &TSettingsForm::DataHasChanged);
    connect(memo, &QPlainTextEdit::textChanged, this, &TSettingsForm::DataHasChanged);
    // The change is marked before the text is cleared, so a press of the button counts even when
    // the box was already empty. The captured memo ties the button to its own page.
    connect(clear, &QPushButton::clicked, this, [this, memo] {
        DataHasChanged();
        memo->clear();
        memo->setFocus();
    });
}

void TSettingsForm::buildSpellingPage() {
    auto* page = new QWidget;
    page->setObjectName("SpellingSheet");
    auto* v = new QVBoxLayout(page);
    auto* group = new QGroupBox("Default Dictionary Combinations:", page);
    group->setObjectName("DictionaryGroup");
    auto* g = new QGridLayout(group);
    const char* names[9] = {"BritishBox", "DutchBox", "EnglishBox", "FrenchBox", "GermanBox",
                            "ItalianBox", "LegalBox", "MedicalBox", "SpanishBox"};
    // Fills the grid column by column, three languages in each: index 4, German, lands in row 1
    // and column 1, and index 6, Legal, in row 0 and column 2.
    for (int i = 0; i < 9; ++i) {
        LanguageBoxes[i] = Check(names[i], kLanguages[i], group);
        g->addWidget(LanguageBoxes[i], i % 3, i / 3);
        connect(LanguageBoxes[i], &QCheckBox::toggled, this, &TSettingsForm::DataHasChanged);
    }
    g->addWidget(helpButton("SpellingCheckHelpBtn", "Spelling", 2070), 3, 2, Qt::AlignRight);
    v->addWidget(group);
    SpellUnderlineCheckBox =
        Check("SpellUnderlineCheckBox", "&Underline misspelt words while typing", page);
    SpellUnderlineCheckBox->setAccessibleName("Underline misspelt words while typing");
    connect(SpellUnderlineCheckBox, &QCheckBox::toggled, this, &TSettingsForm::DataHasChanged);
    v->addWidget(SpellUnderlineCheckBox);
    auto* text =
        new QLabel("You can choose multiple dictionaries to be included in spell checking. ", page);
    text->setWordWrap(true);
    v->addWidget(text);
    auto* note = new QLabel(
        "NOTE: To save on installation file size, ZelvaPost is installed with the English "
        "dictionary only. Other dictionaries can be obtained any time free direct from the "
        "ZelvaPost web site. Simply point your web browser to:",
        page);
    note->setWordWrap(true);
    v->addWidget(note);
    // The one argument replaces both places marked %1, so the link target and the visible text
    // stay the same.
    auto* link = new QLabel(QString("<a href=\"%1\">%1</a>").arg(kDownloadPage), page);
    link->setObjectName("DownloadLink");
    link->setOpenExternalLinks(true);
    // Allows the link to be reached and opened with the keyboard as well as with the mouse.
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    link->setAccessibleName(kDownloadPage);
    v->addWidget(link);
    v->addStretch(1);
    pages_->addTab(page, "Spelling");
}

void TSettingsForm::buildSendPage() {
    auto* page = new QWidget;
    page->setObjectName("SendSheet");
    auto* v = new QVBoxLayout(page);
    auto* group = new QGroupBox("Max Send Bucket Size:", page);
    group->setObjectName("BucketGroup");
    auto* g = new QHBoxLayout(group);
    BucketSizeSpin = Spin("BucketSizeSpin", kBucketRange, group);
    // This spin box has no caption label of its own, only the group title, so its accessible name
    // is set by hand instead of by Buddy.
    BucketSizeSpin->setAccessibleName("Max Send Bucket Size");
    g->addWidget(BucketSizeSpin);
    g->addStretch(1);
    g->addWidget(helpButton("BucketHelpBtn", "Max Send Bucket Size", 2080));
    v->addWidget(group);

    // How the sessions with the exchangers go: the greeting's name, the wait for the reply to
    // the message data, and encryption.
    auto* delivery = new QGroupBox("Delivery:", page);
    delivery->setObjectName("DeliveryGroup");
    auto* grid = new QGridLayout(delivery);
    HeloNameEdit = new QLineEdit(delivery);
    HeloNameEdit->setObjectName("HeloNameEdit");
    HeloNameEdit->setPlaceholderText("this computer's own name");
    // The pattern must match the whole text: up to 255 characters, none of them white space. An
    // empty field is allowed and shows the placeholder; a typed blank or a 256th character is
    // refused.
    HeloNameEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[^\\s]{0,255}"), HeloNameEdit));
    DataTimeOutSpin = Spin("DataTimeOutSpin", kDataTimeOutRange, delivery);
    DataTimeOutSpin->setSuffix(" s");
    ConnectTimeOutSpin = Spin("ConnectTimeOutSpin", kConnectTimeOutRange, delivery);
    ConnectTimeOutSpin->setSuffix(" s");
    SessionsSpin = Spin("SessionsSpin", kSessionsRange, delivery);
    SmtpTlsComboBox = new QComboBox(delivery);
    SmtpTlsComboBox->setObjectName("SmtpTlsComboBox");
    // The index is the stored value: 0 off, 1 when offered, 2 required. Reordering the entries
    // would silently change the encryption of existing settings. The IP version list further down
    // works alike, with 0 for both, 1 for IPv4 and 2 for IPv6.
    SmtpTlsComboBox->addItems({"Off", "When the exchanger offers it", "Required"});
    grid->addWidget(Buddy("HELO name:", HeloNameEdit, delivery), 0, 0);
    grid->addWidget(HeloNameEdit, 0, 1);
    grid->addWidget(Buddy("Wait for the message's acceptance:", DataTimeOutSpin, delivery), 1, 0);
    grid->addWidget(DataTimeOutSpin, 1, 1, Qt::AlignLeft);
    grid->addWidget(Buddy("Sessions at once:", SessionsSpin, delivery), 2, 0);
    grid->addWidget(SessionsSpin, 2, 1, Qt::AlignLeft);
    grid->addWidget(Buddy("Encryption (STARTTLS):", SmtpTlsComboBox, delivery), 3, 0);
    grid->addWidget(SmtpTlsComboBox, 3, 1, Qt::AlignLeft);
    grid->addWidget(Buddy("SMTP connection time-out:", ConnectTimeOutSpin, delivery), 4, 0);
    grid->addWidget(ConnectTimeOutSpin, 4, 1, Qt::AlignLeft);
    // No validator is attached, so any text can be typed. A refused schedule brings the user back
    // to this field through THost::ShowRefused.
    RetryScheduleEdit = new QLineEdit(delivery);
    RetryScheduleEdit->setObjectName("RetryScheduleEdit");
    RetryScheduleEdit->setToolTip("Waits between attempts at a deferred recipient, e.g. "
                                  "\"1m, 5m, 15m\" (units s, m, h, d)");
    IpVersionComboBox = new QComboBox(delivery);
    IpVersionComboBox->setObjectName("IpVersionComboBox");
    IpVersionComboBox->addItems({"Both", "IPv4 only", "IPv6 only"});
    grid->addWidget(Buddy("Retry schedule:", RetryScheduleEdit, delivery), 5, 0);
    grid->addWidget(RetryScheduleEdit, 5, 1);
    grid->addWidget(Buddy("IP version:", IpVersionComboBox, delivery), 6, 0);
    grid->addWidget(IpVersionComboBox, 6, 1, Qt::AlignLeft);
    v->addWidget(delivery);
    v->addStretch(1);
    pages_->addTab(page, "Send");
    connect(BucketSizeSpin, &QSpinBox::valueChanged, this, &TSettingsForm::DataHasChanged);
    connect(HeloNameEdit, &QLineEdit::textChanged, this, &TSettingsForm::DataHasChanged);
    connect(DataTimeOutSpin, &QSpinBox::valueChanged, this, &TSettingsForm::DataHasChanged);
    connect(ConnectTimeOutSpin, &QSpinBox::valueChanged, this, &TSettingsForm::DataHasChanged);
    connect(SessionsSpin, &QSpinBox::valueChanged, this, &TSettingsForm::DataHasChanged);
    connect(SmtpTlsComboBox, &QComboBox::currentIndexChanged, this,
            &TSettingsForm::DataHasChanged);
    connect(RetryScheduleEdit, &QLineEdit::textChanged, this, &TSettingsForm::DataHasChanged);
    connect(IpVersionComboBox, &QComboBox::currentIndexChanged, this,
            &TSettingsForm::DataHasChanged);
}

// Reloads the form with its own current contents, so the boxes follow the new answer while
// unapplied edits in the other fields stay. A language that turns out to be unavailable loses its
// check mark in the process.
void TSettingsForm::setDictionaryAvailable(std::function<bool(int)> available) {
    dictionaryAvailable_ = std::move(available);
    load(data());
}

// Writes a record into the widgets with loading_ set, so the signals this causes neither mark a
// change nor enable Apply. A new setting needs a line here and its counterpart in data(). The
// header and signature boxes are not part of the record; readTextFiles fills them.
void TSettingsForm::load(const TSettingsDialogData& d) {
    loading_ = true;
    const TSettingsValues& v = d.Values;
    ZelvaPostDNSEdit->setText(QString::fromStdString(v.DNSNameServer));
    ZelvaPostDNSEdit2->setText(QString::fromStdString(v.DNSNameServer2));
    DNS1IPDisplay->setText(QString::fromStdString(v.DNS1LastFoundIP));
    DNS2IPDisplay->setText(QString::fromStdString(v.DNS2LastFoundIP));
    // The port travels as text, so an entry that is not a usable number survives a round trip
    // through data() and load() as it was typed.
    PortEdit->setText(QString::fromStdString(d.PortText));
    HomePageEdit->setText(QString::fromStdString(d.HomePage));
    TimeOutSpin->setValue(v.DNSTimeOut);
    DNSMaxRetrySpin->setValue(v.DNSRetry);
    BucketSizeSpin->setValue(v.BucketSize);
    HeloNameEdit->setText(QString::fromStdString(v.HeloName));
    DataTimeOutSpin->setValue(v.SmtpDataTimeOut);
    ConnectTimeOutSpin->setValue(v.SmtpConnectTimeOut);
    SessionsSpin->setValue(v.SendSessions);
    SmtpTlsComboBox->setCurrentIndex(v.SmtpTls);
    RetryScheduleEdit->setText(QString::fromStdString(v.RetrySchedule));
    IpVersionComboBox->setCurrentIndex(v.IpVersion);
    MaxWrapSpin->setValue(v.SendWrap);
    CharSetComboBox->setCurrentIndex(v.CharSet);
    EncodingComboBox->setCurrentIndex(v.Encode);
    NotifyCheckBox->setChecked(v.Notify);
    DNSWarnCheckBox->setChecked(v.DNSWarn);
    MakeDefaultCheckBox->setChecked(v.MakeDefault);
    ClearPrevMailCheckBox->setChecked(v.ClearText);
    AutomaticCloseCheckBox->setChecked(v.AutoClose);
    ClearPrevSendsCheckBox->setChecked(v.ClearSends);
    ClearPrevAttachmentsCheckBox->setChecked(v.ClearAttachments);
    ShowHintsCheckBox->setChecked(v.ShowHints);
    // Set directly because DataHasChanged, which otherwise does this, returns early while loading.
    BellImage->setVisible(v.Notify);
    LogToDiskCheckBox->setChecked(v.LogToDisk);
    LogIncludeMailCheckBox->setChecked(v.LogIncludeMailText);
    LogIncludebytesCheckBox->setChecked(v.LogIncludeBytes);
    // Each button gets its own value because a checked button in an exclusive group cannot be
    // unchecked directly. With LogAppend false the first call may leave Append checked, and it is
    // the second call, checking Overwrite, that clears it.
    LogToDiskAppendRadio->setChecked(v.LogAppend);
    LogToDiskOverwriteRadio->setChecked(!v.LogAppend);
    AutoInsertHeaderCheckBox->setChecked(v.AutoInsertHeader);
    AutoInsertSignitureCheckBox->setChecked(v.AutoInsertSig);
    for (int i = 0; i < 9; ++i) {
        // Until setDictionaryAvailable has been called there is no function to ask, and all nine
        // languages count as available. Afterwards it is asked on every load.
        const bool available = !dictionaryAvailable_ || dictionaryAvailable_(i);
        // A stored choice without its dictionary shows unchecked and disabled. data() then reports
        // that language as not chosen, even though the setting had it on.
        LanguageBoxes[i]->setChecked(available && v.SpellDics[i]);
        LanguageBoxes[i]->setEnabled(available);
    }
    SpellUnderlineCheckBox->setChecked(v.SpellUnderline);
    // No widget can give back the complete font with its colour, so it is kept in font_ and the
    // labels only display it.
    font_ = v.EditFont;
    showFont();
    loading_ = false;
}

// Collects what the dialog shows at this moment, applied or not, and changes nothing. The home
// page, the HELO name and the retry schedule lose blanks at both ends; the server names need no
// trimming because their validator removes blanks.
TSettingsDialogData TSettingsForm::data() const {
    TSettingsDialogData d;
    TSettingsValues& v = d.Values;
    v.DNSNameServer = ZelvaPostDNSEdit->text().toStdString();
    v.DNSNameServer2 = ZelvaPostDNSEdit2->text().toStdString();
    v.DNS1LastFoundIP = DNS1IPDisplay->text().toStdString();
    v.DNS2LastFoundIP = DNS2IPDisplay->text().toStdString();
    d.PortText = PortEdit->text().toStdString();
    d.HomePage = HomePageEdit->text().trimmed().toStdString();
    // Converts the typed text into the number of the record. The text itself goes along in
    // PortText, so the receiver can still judge what was entered.
    ParsePort(d.PortText, v.DNSServerPort);
    v.DNSTimeOut = TimeOutSpin->value();
    v.DNSRetry = DNSMaxRetrySpin->value();
    v.BucketSize = BucketSizeSpin->value();
    v.HeloName = HeloNameEdit->text().trimmed().toStdString();
    v.SmtpDataTimeOut = DataTimeOutSpin->value();
    v.SmtpConnectTimeOut = ConnectTimeOutSpin->value();
    v.SendSessions = SessionsSpin->value();
    v.SmtpTls = SmtpTlsComboBox->currentIndex();
    v.RetrySchedule = RetryScheduleEdit->text().trimmed().toStdString();
    v.IpVersion = IpVersionComboBox->currentIndex();
    v.SendWrap = MaxWrapSpin->value();
    v.CharSet = CharSetComboBox->currentIndex();
    v.Encode = EncodingComboBox->currentIndex();
    v.Notify = NotifyCheckBox->isChecked();
    v.DNSWarn = DNSWarnCheckBox->isChecked();
    v.MakeDefault = MakeDefaultCheckBox->isChecked();
    v.ClearText = ClearPrevMailCheckBox->isChecked();
    v.AutoClose = AutomaticCloseCheckBox->isChecked();
    v.ClearSends = ClearPrevSendsCheckBox->isChecked();
    v.ClearAttachments = ClearPrevAttachmentsCheckBox->isChecked();
    v.ShowHints = ShowHintsCheckBox->isChecked();
    v.LogToDisk = LogToDiskCheckBox->isChecked();
    v.LogIncludeMailText = LogIncludeMailCheckBox->isChecked();
    v.LogIncludeBytes = LogIncludebytesCheckBox->isChecked();
    v.LogAppend = LogToDiskAppendRadio->isChecked();
    v.AutoInsertHeader = AutoInsertHeaderCheckBox->isChecked();
    v.AutoInsertSig = AutoInsertSignitureCheckBox->isChecked();
    for (int i = 0; i < 9; ++i) v.SpellDics[i] = LanguageBoxes[i]->isChecked();
    v.SpellUnderline = SpellUnderlineCheckBox->isChecked();
    v.EditFont = font_;
    return d;
}

void TSettingsForm::showFont() {
    FontNameLabel->setText(QString::fromStdString(font_.Name));
    FontSizeLabel->setText(QString::number(font_.Size));
    // The colour number holds red in the lowest byte, then green, then blue. For example 0x0000FF
    // is pure red, and c.name() turns it into "#ff0000" for the style sheet, where red comes
    // first.
    const QColor c(font_.Color & 0xFF, (font_.Color >> 8) & 0xFF, (font_.Color >> 16) & 0xFF);
    FontColorSwatch->setStyleSheet(QString("background-color: %1;").arg(c.name()));
    FontColorSwatch->setToolTip(QString::fromStdString(ColorToString(font_.Color)));
    FontColorSwatch->setAccessibleDescription(QString::fromStdString(ColorToString(font_.Color)));
}

void TSettingsForm::readTextFiles() {
    // A text file that cannot be read leaves its text area empty; the reason is shown once the
    // program runs.
    for (const std::string& what : controller_->ReadTexts()) {
        // Queued, because this runs inside the constructor, before the dialog is ready to own a
        // message box. Each message is copied into its call, and calls still waiting are dropped
        // if the form is destroyed.
        QMetaObject::invokeMethod(
            this, [this, what] { prompts().Error(what); }, Qt::QueuedConnection);
    }
    // Filling the boxes emits textChanged, which would otherwise mark the fresh dialog as changed.
    loading_ = true;
    SetMemoLines(HeaderTextMemo, controller_->StoredHeaderText());
    SetMemoLines(SigTextMemo, controller_->StoredSignatureText());
    loading_ = false;
}

// Returns the controller's copy and not the contents of the box. installSettings gives this one to
// the composer, so text being edited in the dialog is not read from here.
std::vector<std::string> TSettingsForm::StoredHeaderText() const {
    return controller_->StoredHeaderText();
}

std::vector<std::string> TSettingsForm::StoredSignatureText() const {
    return controller_->StoredSignatureText();
}

// The live contents of the box, including unapplied edits; the controller fetches them through
// THost.
std::vector<std::string> TSettingsForm::HeaderLines() const {
    return MemoLines(HeaderTextMemo);
}

std::vector<std::string> TSettingsForm::SignatureLines() const {
    return MemoLines(SigTextMemo);
}

// The form lives on between openings, so the values are loaded again each time and the widgets do
// not show edits from an earlier, cancelled visit. The inner block ends the wait cursor before
// exec(), which would otherwise keep it for as long as the dialog is open.
int TSettingsForm::SysMnuSettingsClick() {
    {
        TBusyCursor busy;
        load(withHomePage(LoadDialogData(context_.values)));
    }
    return exec();
}

void TSettingsForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Gives the state the two server names as they stand on opening, as the starting point for the
    // changes reported to it later by ServerTextChanged.
    state_.Shown(ZelvaPostDNSEdit->text().toStdString(), ZelvaPostDNSEdit2->text().toStdString());
    pages_->setCurrentIndex(0);
    // Comes after the widgets are filled, so each visit begins with nothing to apply.
    ApplyBtn->setEnabled(false);
}

// Escape takes the same way as the Cancel button. Other keys go to the base class, which handles
// Enter for the default button.
void TSettingsForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        CancelBtnClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The common end of all edit signals. During a load it does nothing; otherwise it marks the state,
// enables Apply and matches the bell to the Notify box. Code that changes something without a
// connected signal, such as the font or the found addresses, has to call it directly.
void TSettingsForm::DataHasChanged() {
    if (loading_) return;
    state_.MarkChanged();
    ApplyBtn->setEnabled(true);
    BellImage->setVisible(NotifyCheckBox->isChecked());
}

// The controller does the work and calls back through THost: it reads data() and the text lines,
// enables or disables the button and announces applied settings.
void TSettingsForm::ApplyBtnClick() {
    controller_->Apply();
}

void TSettingsForm::OkBtnClick() {
    controller_->Ok();
}

void TSettingsForm::CancelBtnClick() {
    reject();
}

// Returns false when the look-ups were not started and true once the window has run. True does not
// say that the names were resolved, or that the user waited for the end.
bool TSettingsForm::IPUpdateBtnClick() {
    pages_->setCurrentIndex(0);
    const std::string s1 = ZelvaPostDNSEdit->text().toStdString();
    const std::string s2 = ZelvaPostDNSEdit2->text().toStdString();
    const int start = AddressUpdateStart(s1, s2, prompts());
    // A start value of -1 means go ahead. With 1 or 2 the focus goes to the field of that server,
    // and any value but -1 ends the function without opening the window.
    if (start == 1) ZelvaPostDNSEdit->setFocus();
    if (start == 2) ZelvaPostDNSEdit2->setFocus();
    if (start != -1) return false;

    TIPCheckFrm check(s1, s2, this);
    // Blocks until the window is closed. Its result code is not used; the outcome is taken from
    // the recorded run, which is also there after an early close.
    check.exec();
    const TAddressUpdateOutcome out = AddressUpdateOutcome(check.run());
    if (out.Focus == 1) ZelvaPostDNSEdit->setFocus();
    if (out.Focus == 2) ZelvaPostDNSEdit2->setFocus();
    DNS1IPDisplay->setText(QString::fromStdString(out.Display1));
    DNS2IPDisplay->setText(QString::fromStdString(out.Display2));
    // Reports the names as they were passed to the look-up, so the state can tell which texts the
    // shown addresses belong to.
    state_.AddressesLookedUp(s1, s2);
    // Called by hand, because the address displays have no signal connected to it and the new
    // addresses must still be applied.
    DataHasChanged();
    return true;
}

void TSettingsForm::FontChangeBtnClick() {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, ToQFont(font_), this, "Font");
    if (!ok) return;
    // The font dialog offers no colour, so the present one is carried over into the new value. On
    // Cancel the function has already returned and font_ is untouched.
    font_ = FromQFont(chosen, font_.Color);
    state_.FontChosen();
    DataHasChanged();
    showFont();
}

void TSettingsForm::FontColorBtnClick() {
    const QColor old(font_.Color & 0xFF, (font_.Color >> 8) & 0xFF, (font_.Color >> 16) & 0xFF);
    const QColor c = QColorDialog::getColor(old, this, "Font Color");
    // A cancelled colour dialog returns an invalid colour; going on with it would overwrite the
    // present one.
    if (!c.isValid()) return;
    // Packs the parts in the order that showFont takes them apart. Red 30, green 70 and blue 40,
    // in hexadecimal 1E, 46 and 28, give 0x28461E. Each part is widened to TColor before it is
    // shifted.
    font_.Color = static_cast<TColor>(c.red()) | (static_cast<TColor>(c.green()) << 8) |
                  (static_cast<TColor>(c.blue()) << 16);
    state_.FontChosen();
    DataHasChanged();
    showFont();
}

// The prompts are fetched at the time of the click, so messages go wherever setPrompts last
// directed them.
void TSettingsForm::ViewCurrentLogBtnClick() { ViewLogFile(prompts()); }

void TSettingsForm::ClearCurrentLogBtnClick() { ClearLogFile(prompts()); }

}  // namespace zp::gui

// Connects the dialog to the running program; the main window owns the form as its parent. The
// hint switch is set here from the stored value, because load() shows it in the box without acting
// on it.
zp::gui::TSettingsForm* installSettings(TZelvaPostForm& window, zp::gui::TAppContext& context) {
    using zp::gui::TSettingsForm;
    zp::gui::SetHintsShown(context.values.ShowHints);
    auto* form = new TSettingsForm(context, &window);
    zp::gui::gSettingsForm = form;
    // Replaces the constructor's version, so help is opened with the main window as its parent
    // instead of the dialog.
    form->showHelp = [&window](int topic) {
        zp::gui::ShowHelp(&window, zp::gui::HelpTopic(topic));
    };
    // The form is the receiver, so the connection disappears with it. Queued delivery lets the
    // menu close before the modal dialog starts its own event loop.
    QObject::connect(
        window.SysMnu_Settings, &QAction::triggered, form, [form] { form->SysMnuSettingsClick(); },
        Qt::QueuedConnection);
    // The composer's insert commands use the dialog's texts. (Applied settings reach the
    // windows through context.events, which each window connects to itself.)
    QPointer<TSettingsForm> dialog(form);
    // The context keeps these functions and may still call them when the form no longer exists.
    // The guarded pointer is null by then and the answer is an empty list.
    context.headerText = [dialog] {
        return dialog ? dialog->StoredHeaderText() : std::vector<std::string>{};
    };
    context.signatureText = [dialog] {
        return dialog ? dialog->StoredSignatureText() : std::vector<std::string>{};
    };
    // A language box is enabled only when its dictionary files are in the data directory.
    form->setDictionaryAvailable([](int i) {
        return zp::gui::ChooseDictionaries(zp::TSpellDics{}, zp::ProgramDir())
            .Available[static_cast<std::size_t>(i)];
    });
    return form;
}
