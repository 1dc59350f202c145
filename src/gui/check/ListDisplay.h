// The display options and column layout of a message list (the CHECK tab's list and the saved
// messages list): grid lines, track select, header dragging, full-row select, one- or
// two-click activation, underlines, sort arrows, kept with the header's state in a QSettings
// group ("CheckDisplay", "SavedDisplay") and saved whenever they change. Also the "Display:"
// window that edits them.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include "check/rules/CheckController.h"

class QCheckBox;
class QSpinBox;
class QTableView;
class QTimer;

namespace zp::gui {

class TListDisplay : public QObject {
    Q_OBJECT
  public:
    // Restores the options and the header state from `group` and applies them to `view`. The
    // owner of the view deletes this object before the view goes.
    TListDisplay(QTableView* view, const QString& group);
    ~TListDisplay() override;

    const TListOptions& options() const { return options_; }
    // Applies `o` (after the activation rules) and saves it.
    void setOptions(TListOptions o);
    // Writes the options and the header state to the settings.
    void save() const;

  signals:
    // A row was activated (one or two clicks as set, Enter, or a double click).
    void rowActivated(int proxyRow);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply();
    void load();

    QTableView* view_;
    QString group_;
    TListOptions options_;
    QTimer* hoverTimer_ = nullptr;
    int hoverRow_ = -1;
};

// The list settings window: caption "Display:", page "Display Properties".
class TListSettingsForm : public QDialog {
    Q_OBJECT
  public:
    TListSettingsForm(const TListOptions& options, QWidget* parent = nullptr);
    TListOptions options() const;

  private:
    void boxClicked(TListOptionBox which);
    void show(const TListOptions& o);

    QCheckBox *grid_, *track_, *drag_, *fullRow_, *oneClick_, *twoClick_, *flat_, *cold_, *hot_,
        *arrows_;
    QSpinBox* hover_;
};

// Opens the list settings window for `display` and applies its result on "&Ok".
void EditListSettings(TListDisplay& display, QWidget* parent);

}  // namespace zp::gui
