// The list model over an address book row list tells its views what changed: rows removed and
// inserted where they changed, texts changed in place, never the whole list reset (a screen
// reader keeps its place).
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <string>
#include <vector>

#include "addresses/RowListModel.h"

namespace zp::gui {
namespace {

// Rows go in through Append in the order given, duplicates included, the same way the test refills
// the list later.
TRowList List(const std::vector<std::string>& rows) {
    TRowList l;
    for (const auto& r : rows) l.Append(r);
    return l;
}

TEST(RowListModel, AnnouncesOnlyTheRowsThatChanged) {
    struct Case {
        const char* name;
        std::vector<std::string> before, after;
        // Row numbers are zero-based and inclusive. Those of a removal count in the list before
        // it, those of an insertion in the list after it: for "two replaced by three", "remove
        // 1-2" leaves a and d, then "insert 1-3" puts x, y and z between them.
        std::vector<std::string> announced;  // "remove a-b", "insert a-b", "change a-b"
    };
    const Case cases[] = {
        {"nothing changed", {"a|a", "b|b"}, {"a|a", "b|b"}, {}},
        {"one appended", {"a|a", "b|b"}, {"a|a", "b|b", "c|c"}, {"insert 2-2"}},
        {"one removed in the middle", {"a|a", "b|b", "c|c"}, {"a|a", "c|c"}, {"remove 1-1"}},
        {"first two removed", {"a|a", "b|b", "c|c"}, {"c|c"}, {"remove 0-1"}},
        {"all cleared", {"a|a", "b|b"}, {}, {"remove 0-1"}},
        {"filled from empty", {}, {"a|a", "b|b"}, {"insert 0-1"}},
        {"one renamed", {"a|a", "b|b", "c|c"}, {"a|a", "B|b", "c|c"}, {"change 1-1"}},
        {"two replaced by three", {"a|a", "b|b", "c|c", "d|d"}, {"a|a", "x|x", "y|y", "z|z", "d|d"},
         {"remove 1-2", "insert 1-3"}},
        {"same row twice, one more", {"a|a", "a|a"}, {"a|a", "a|a", "a|a"}, {"insert 2-2"}},
    };
    for (const Case& c : cases) {
        TRowList rows = List(c.before);
        // The model reads this same list again in rowsChanged, so the list is declared first and
        // outlives it.
        TRowListModel model(rows, 0, true);
        // In Warning mode the tester logs an inconsistent model and does not fail the test; the
        // failures come from the expectations below.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        std::vector<std::string> seen;
        bool reset = false;
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved,
                         [&](const QModelIndex&, int a, int b) {
                             seen.push_back("remove " + std::to_string(a) + "-" + std::to_string(b));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeInserted,
                         [&](const QModelIndex&, int a, int b) {
                             seen.push_back("insert " + std::to_string(a) + "-" + std::to_string(b));
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& a, const QModelIndex& b) {
                             seen.push_back("change " + std::to_string(a.row()) + "-" +
                                            std::to_string(b.row()));
                         });
        QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset, [&] { reset = true; });
        // The list is refilled behind the model's back, and the model learns of it only through
        // rowsChanged, which has to work out the smallest announcement itself.
        rows.Clear();
        for (const auto& r : c.after) rows.Append(r);
        model.rowsChanged();
        EXPECT_EQ(seen, c.announced) << c.name;
        EXPECT_FALSE(reset) << c.name;
        // This has to be an ASSERT, because the loop below uses the model's row count to index
        // c.after.
        ASSERT_EQ(model.rowCount(), static_cast<int>(c.after.size())) << c.name;
        for (int i = 0; i < model.rowCount(); ++i) {
            // Names in the cases are one letter, so the first character is enough: after the
            // rename row 1 must give "B", and a stale "b" fails.
            const std::string name = c.after[static_cast<std::size_t>(i)].substr(0, 1);
            EXPECT_EQ(model.index(i).data().toString().toStdString().substr(0, 1), name) << c.name;
        }
    }
}

}  // namespace
}  // namespace zp::gui
