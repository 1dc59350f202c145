// The SEND tab's address book and spelling, offscreen, in Release:
//   - opening the address book on 100,000 contacts (the file sorted as the program writes it,
//     and the same file in no particular order) in To mode, selecting every contact and pressing "To:", until the
//     window has painted the filled list; and the longest time the event loop waited meanwhile;
//   - spelling a body read from the file given as the first argument: the spelling window's
//     pass from its start to "complete" (every misspelt word skipped with "Ignore All", so
//     its suggestions are computed once as when shown), and the underlining of the whole
//     body by the highlighter after the body is set at once.
// Prints "name milliseconds" lines (median of ZP_BENCH_RUNS runs, default 5) for the suite.
#include <QApplication>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <tuple>

#include "addresses/AddressBookForm.h"
#include "core/settings/MiscProcs.h"
#include "data_home.h"
#include "send/SpellDialog.h"
#include "send/rules/SpellRules.h"

using namespace zp;
using namespace zp::gui;

namespace {

constexpr int kContacts = 100000;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class StallProbe {
  public:
    StallProbe() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            max_ = std::max(max_, clock_.restart());
        });
        clock_.start();
        timer_.start();
    }
    qint64 MaxMs() const { return max_; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 max_ = 0;
};

struct QuietPrompts : TUserPrompts {
    int infos = 0;
    void Error(const std::string& text) override { std::fprintf(stderr, "error: %s\n", text.c_str()); }
    void Information(const std::string&) override { ++infos; }
    bool Ask(const std::string&) override { return true; }
};

void WriteBook(const std::filesystem::path& file, bool shuffled) {
    std::vector<std::string> rows;
    rows.reserve(kContacts);
    for (int i = 0; i < kContacts; ++i) {
        char row[160];
        std::snprintf(row, sizeof row, "Contact %06d|person%06d@example%d.test|555-%04d||",
                      i, i, i % 97, i % 10000);
        rows.emplace_back(row);
    }
    if (shuffled) std::shuffle(rows.begin(), rows.end(), std::mt19937(7));
    std::ofstream out(file, std::ios::binary);
    for (const auto& r : rows) out << r << "\r\n";
}

// One opening: returns {total ms, longest stall ms}; fails when the To list is not full.
std::pair<double, double> OpenBook(const std::filesystem::path& file) {
    QElapsedTimer clock;
    clock.start();
    StallProbe probe;
    TAddressBookForm form(file);
    QuietPrompts prompts;
    form.setPrompts(&prompts);
    double total = 0;
    int filled = 0;
    QTimer::singleShot(0, &form, [&] {
        // The user clicks into the listing, selects all and presses "To:".
        form.activateWindow();
        form.listing()->setFocus(Qt::MouseFocusReason);
        QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
        QApplication::sendEvent(form.listing(), &in);
        form.listing()->selectAll();
        if (getenv("ZP_BENCH_DEBUG")) std::fprintf(stderr, "loaded+shown %lld ms\n", clock.elapsed());
        form.findChild<QPushButton*>("To_Btn")->click();
        // After the queued press: paint the filled list, then stop the clock.
        QTimer::singleShot(0, &form, [&] {
            QTimer::singleShot(0, &form, [&] {
                form.repaint();
                filled = form.data().To().Count();
                total = double(clock.elapsed());
                form.CloseBtnClick();
            });
        });
    });
    form.ShowForRecipients(0);
    if (filled != kContacts) {
        std::fprintf(stderr, "the To list holds %d rows, expected %d\n", filled, kContacts);
        std::exit(1);
    }
    return {total, double(probe.MaxMs())};
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_compose_window BODY-FILE\n");
        return 2;
    }
    const int fromEnv = qEnvironmentVariableIntValue("ZP_BENCH_RUNS");
    const int runs = fromEnv > 0 ? fromEnv : 5;
    test::DataHome home;
    const std::filesystem::path dir = ProgramDir();

    // Address book.
    const std::filesystem::path book = std::filesystem::path(dir) / kAddressBookFile;
    std::vector<double> openMs, stallMs, shuffledMs, shuffledStallMs;
    for (int r = 0; r < runs; ++r) {
        WriteBook(book, false);
        auto [t, s] = OpenBook(book);
        openMs.push_back(t);
        stallMs.push_back(s);
        WriteBook(book, true);  // each run from the unsorted file (closing saves it sorted)
        std::tie(t, s) = OpenBook(book);
        shuffledMs.push_back(t);
        shuffledStallMs.push_back(s);
    }

    // Spelling, English only.
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QString body = QString::fromUtf8(in.readAll());
    LinkSystemDictionaries(dir, "/usr/share/hunspell");
    TSpellDics flags{};
    flags[2] = true;
    std::vector<double> passMs, underlineMs, suggestMs;
    int stops = 0;
    for (int r = 0; r < runs; ++r) {
        TSpellChecker checker;
        if (!checker.Open(dir, ChooseDictionaries(flags, std::filesystem::path(dir)))) {
            std::fprintf(stderr, "no English dictionary\n");
            return 1;
        }
        QPlainTextEdit edit;
        edit.setPlainText(body);
        QuietPrompts prompts;
        TSpellDialog dlg(checker, &edit, prompts);
        QElapsedTimer clock;
        clock.start();
        stops = 0;
        std::vector<std::string> stoppedAt;
        for (bool more = dlg.Start(); more; more = !prompts.infos) {
            ++stops;
            stoppedAt.push_back(dlg.currentWord().toStdString());
            dlg.IgnoreAllClick();
        }
        passMs.push_back(double(clock.elapsed()));
        // The share of the pass that is the dictionary's suggestions for the words it stopped at.
        TSpellChecker fresh;
        fresh.Open(dir, ChooseDictionaries(flags, std::filesystem::path(dir)));
        clock.restart();
        for (const auto& w : stoppedAt) fresh.Suggest(w);
        suggestMs.push_back(double(clock.elapsed()));

        QPlainTextEdit shown;
        shown.resize(600, 400);
        shown.show();
        TSpellHighlighter highlighter(checker, shown.document());
        clock.restart();
        shown.setPlainText(body);
        QApplication::processEvents();
        underlineMs.push_back(double(clock.elapsed()));
    }
    std::printf("book_open_ms %.0f\n", Median(openMs));
    std::printf("book_stall_ms %.0f\n", Median(stallMs));
    std::printf("book_unsorted_open_ms %.0f\n", Median(shuffledMs));
    std::printf("book_unsorted_stall_ms %.0f\n", Median(shuffledStallMs));
    std::printf("spell_pass_ms %.0f\n", Median(passMs));
    std::printf("spell_stops %d\n", stops);
    std::printf("spell_suggest_ms %.0f\n", Median(suggestMs));
    std::printf("spell_underline_ms %.0f\n", Median(underlineMs));
    std::printf("runs %d\n", runs);
    return 0;
}
