// The wait cursor over the whole program for the lifetime of the object: it shows from the
// constructor and goes at the destructor, also when the work between them throws.
#pragma once

#include <QApplication>

namespace zp::gui {

class TBusyCursor {
  public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { release(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

    // Ends the wait cursor early (before a message box, say); the destructor then does nothing.
    void release() {
        if (!shown_) return;
        shown_ = false;
        QApplication::restoreOverrideCursor();
    }

  private:
    bool shown_ = true;
};

}  // namespace zp::gui
