#include "common/TextHolder.h"

namespace zp::gui {

TTextHolder::TTextHolder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label->setParent(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Fixed: a widget whose minimum and maximum height are equal does not pass its geometry
    // changes on to its parent's layout.
    setFixedHeight(label->sizeHint().height());
    setFocusProxy(label);
}

QSize TTextHolder::sizeHint() const { return {label_->sizeHint().width(), height()}; }

QSize TTextHolder::minimumSizeHint() const { return {0, height()}; }

void TTextHolder::resizeEvent(QResizeEvent*) { label_->setGeometry(rect()); }

}  // namespace zp::gui
