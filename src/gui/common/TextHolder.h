// Holds a one-line label without a layout, so that a new text repaints the label alone.
//
// A label inside a layout asks every layout up to the window to lay out again whenever its
// text changes, and the window then repaints all of itself. For texts that change many times a
// second (the status bar and the send status during a send) that costs more than the work
// they report. The holder takes the width its own layout gives it and the label's height; the
// label fills it, and a longer text is cut off instead of widening the window.
#pragma once

#include <QLabel>
#include <QWidget>

namespace zp::gui {

class TTextHolder : public QWidget {
  public:
    // Makes `label` a child of the holder.
    TTextHolder(QLabel* label, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QLabel* label_;
};

}  // namespace zp::gui
