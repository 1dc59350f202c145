/*
 * Gives screen readers a combo box whose name is its caption and whose value and text content are
 * the current entry. InstallAccessibleCombo registers ComboFactory with Qt, which then asks it for
 * an interface by class name and object. The text methods read the entry through shown(), so they
 * agree with the Value text. The pop-up's list is exposed as the single child, and the two actions
 * open or close that pop-up.
 */
#include "common/AccessibleCombo.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>
#include <algorithm>

namespace zp::gui {

namespace {

// The entry shown is also the box's read-only text, where screen readers read a combo box's
// content.
class TAccessibleCombo : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TAccessibleCombo(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // The cast holds because ComboFactory makes the interface only after Qt has named the object's
    // class as QComboBox.
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast selects the text base before the type is lost in void*; a plain this would
        // point at the wrong base. Other interfaces are left to QAccessibleWidget.
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // QAccessibleTextInterface: the current entry, read-only, nothing selected.
    QString shown() const { return text(QAccessible::Value); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString t = shown();
        // The start is clamped first because it is the lower bound for the end. With "TLS", (1,
        // -1) becomes 1 to 3 and gives "LS", while (2, 1) becomes 2 to 2 and gives an empty text.
        start = std::clamp(start, 0, static_cast<int>(t.size()));
        end = end < 0 ? static_cast<int>(t.size()) : std::clamp(end, start, static_cast<int>(t.size()));
        return t.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(shown().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: {
                // The accessible name, else the buddy label's text (QAccessibleWidget's rule).
                QString name = QAccessibleWidget::text(QAccessible::Name);
                return name;
            }
            case QAccessible::Value:
                return box()->isEditable() && box()->lineEdit() ? box()->lineEdit()->text()
                                                                : box()->currentText();
            default:
                return QAccessibleWidget::text(t);
        }
    }

    // The entries: the list of the pop-up, named by the box's caption.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        if (index != 0) return nullptr;
        QAbstractItemView* view = box()->view();
        // A name already set on the list is kept, so a caption changed after the first naming does
        // not reach it.
        if (view->accessibleName().isEmpty()) view->setAccessibleName(text(QAccessible::Name));
        return QAccessible::queryAccessibleInterface(view);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // The objects are compared, not the interface pointers, so any interface for the list is
        // recognised.
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = box()->view()->isVisible();
        s.editable = box()->isEditable();
        return s;
    }

    QStringList actionNames() const override {
        return {showMenuAction(), pressAction()};
    }
    void doAction(const QString& name) override {
        if (name == showMenuAction() || name == pressAction()) {
            // Both actions toggle on the same visibility test that state() reports as expanded, so
            // the action and the announced state match.
            if (box()->view()->isVisible())
                box()->hidePopup();
            else
                box()->showPopup();
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
};

QAccessibleInterface* ComboFactory(const QString& className, QObject* object) {
    // Qt tries the object's own class name first and then those of its base classes, so a subclass
    // of QComboBox also arrives here under this name. Null lets Qt go on looking.
    if (className != QLatin1String("QComboBox") || !object || !object->isWidgetType())
        return nullptr;
    // Qt's accessibility cache takes ownership of the returned interface.
    return new TAccessibleCombo(static_cast<QComboBox*>(object));
}

}  // namespace

void InstallAccessibleCombo() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(ComboFactory);
}

}  // namespace zp::gui
