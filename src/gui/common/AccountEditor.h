// The account lists' editor loop (the send accounts and the POP accounts): the account dialog is
// shown until its input is taken or the user leaves it. Input the list refuses (a duplicate
// name, say) brings the same dialog back with its contents, for the user to mend.
#pragma once

#include <QDialog>
#include <functional>

namespace zp::gui {

// `run` shows the dialog and returns its result (QDialog::exec unless a test replaces it);
// `take` offers the dialog's input to the list and says whether the list took it. Returns
// whether the input was taken.
template <typename TEditor, typename TTake>
bool EditUntilTaken(TEditor& editor, const std::function<int(TEditor&)>& run, TTake&& take) {
    for (;;) {
        editor.setResult(QDialog::Rejected);  // a result left from a refused round is not an answer
        const int result = run ? run(editor) : editor.exec();
        if (result != QDialog::Accepted) return false;
        if (take(editor.input())) return true;
    }
}

}  // namespace zp::gui
