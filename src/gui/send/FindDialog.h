// The find and replace dialogs of the composer: the search text, the direction (up or down),
// the match-case and whole-word options, and in replace mode the replacement with Replace and
// Replace All. Not modal; the composer runs the searches.
#pragma once

#include <QDialog>

#include "send/rules/ComposerRules.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QLabel;

namespace zp::gui {

class TFindDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TFindDialog(QWidget* parent = nullptr);
    // Find (false) or Replace (true) layout.
    void setReplaceMode(bool on);
    bool replaceMode() const { return replaceMode_; }
    QString findText() const;
    QString replaceText() const;
    TFindOptions options() const;

    QLineEdit* FindEdit;
    QLineEdit* ReplaceEdit;

  signals:
    void findRequested();
    void replaceRequested(bool all);

  private:
    bool replaceMode_ = false;
    QLabel* replaceLabel_;
    QCheckBox *matchCase_, *wholeWord_;
    QRadioButton *up_, *down_;
    QPushButton *findBtn_, *replaceBtn_, *replaceAllBtn_;
};

}  // namespace zp::gui
