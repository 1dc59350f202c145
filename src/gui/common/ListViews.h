// The set-up the program's long read-only lists share (the message headers, the saved messages,
// the deferred and the unsent recipients).
#pragma once

class QTableView;

namespace zp::gui {

// Read-only rows with no row header; fixed row heights and no word wrap, so that nothing is
// measured over thousands of rows; sortable by a click on a column, unsorted at first.
void SetUpRowList(QTableView* view);

}  // namespace zp::gui
