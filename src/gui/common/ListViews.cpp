/*
 * Gives a table view the set-up of a long read-only list, with a row height taken from the view's
 * font at the time of the call.
 */
#include "common/ListViews.h"

#include <QHeaderView>
#include <QTableView>

namespace zp::gui {

void SetUpRowList(QTableView* view) {
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->setWordWrap(false);
    view->setSortingEnabled(true);
    // Section -1 stands for no column, so no header is marked as sorted at first.
    view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
}

}  // namespace zp::gui
