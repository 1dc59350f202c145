// TComposerPage's spelling: the dictionaries read on a thread of their own at start-up and
// after the settings' Apply, the underlining, "Spell Check" and "Count Words".
#include "send/ComposerPage.h"

#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <filesystem>

#include "common/Strings.h"
#include "core/settings/MiscProcs.h"
#include "send/SpellDialog.h"
#include "send/rules/SpellRules.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

void TComposerPage::SpellMnu_CountWordsClick() {
    TWordCount wc = CountWords(S(body_->toPlainText()));
    QDialog dlg(&form_);
    dlg.setObjectName("WordCountForm");
    dlg.setWindowTitle("Word Count");
    auto* l = new QFormLayout(&dlg);
    auto* words = new QLabel(QString::number(wc.Words), &dlg);
    words->setObjectName("WordsLabel");
    words->setAccessibleName("Words:");
    auto* unique = new QLabel(QString::number(wc.Unique), &dlg);
    unique->setObjectName("UniqueWordsLabel");
    unique->setAccessibleName("Unique Words:");
    l->addRow("Words:", words);
    l->addRow("Unique Words:", unique);
    auto* ok = new QPushButton("OK", &dlg);
    connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    l->addRow(ok);
    dlg.exec();
}

void TComposerPage::startSpellLoading(const TSpellChoice& choice) {
    // TSpellChecker::Open succeeds exactly when a main language is chosen, so the commands are
    // enabled now; one used before the dictionaries are read waits for them.
    spellAvailable_ = choice.MenuEnabled && choice.Main >= 0;
    updateTextEnabling();
    if (!spellAvailable_) return;
    loadingSpell_ = std::make_unique<TSpellChecker>();
    spellLoader_ = std::thread([this, checker = loadingSpell_.get(), choice,
                                dir = std::filesystem::path(ProgramDir())] {
        try {
            checker->Open(dir, choice);
        } catch (const std::exception&) {
            // Not ready: finishSpellLoading turns the commands off.
        }
        QMetaObject::invokeMethod(this, [this] { finishSpellLoading(); }, Qt::QueuedConnection);
    });
}

void TComposerPage::finishSpellLoading() {
    if (!spellLoader_.joinable()) return;
    spellLoader_.join();
    *spell_ = std::move(*loadingSpell_);
    loadingSpell_.reset();
    spellAvailable_ = spell_->Ready();
    updateTextEnabling();
    if (highlighter_) highlighter_->rehighlight();
}

TSpellDics TComposerPage::ApplySpellDictionaries(const TSpellDics& flags) {
    finishSpellLoading();
    const std::filesystem::path dir = ProgramDir();
    TSpellChoice choice = ChooseDictionaries(flags, dir);
    spellAvailable_ = choice.MenuEnabled && spell_->Open(dir, choice);
    form_.SpellMnu->setEnabled(choice.MenuEnabled);
    updateTextEnabling();
    if (highlighter_) highlighter_->rehighlight();
    return choice.Flags;
}

void TComposerPage::setSpellHighlighting(bool on) {
    if (highlighter_->Enabled == on) return;  // Apply calls this with every change
    highlighter_->Enabled = on;
    highlighter_->rehighlight();
}

void TComposerPage::SpellMnu_SpellCheckClick() {
    finishSpellLoading();
    if (!spellAvailable_ || body_->document()->isEmpty()) return;
    TSpellDialog dlg(*spell_, body_, prompts(), &form_);
    if (!dlg.Start()) {
        prompts().Information(kSpellComplete);
        return;
    }
    dlg.exec();
    highlighter_->rehighlight();
}

}  // namespace zp::gui
