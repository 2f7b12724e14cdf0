// Cursors over stored tables: navigation codes, order kept as an index
// specification, the user range, the filter-and-marks state machine, the lists
// kept current after posts and after deletions made through other accessors,
// Locate, blobs, position comparison, an edit read back after the database was
// closed and opened again, and the slot table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StatementTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCursor.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;
using Ints = std::vector<int>;

// Hungarian names; in Hungarian order: Áfonya, Bodza, Cickafark, Éger, Kamilla,
// Levendula, Menta, Zsálya.
const char* const KNames[] = {"Kamilla", "Zsálya", "Áfonya", "Menta", "Éger", "Bodza", "Levendula", "Cickafark"};

class CursorTest : public ::testing::Test {
 protected:
  // Columns: 1 NEV (string), 2 DB (integer), 3 LEIRAS (memo), 4 MEGJ (wide memo);
  // rows DB 1..count with NEV from KNames in turn. Index NEVIDX on NEV.
  void SetUp() override { MakeTable(8); }

  void MakeTable(int count) {
    std::vector<TTdbNewColumn> columns = {
        {u"NEV", ctString, 30}, {u"DB", ctLongInt, 0}, {u"LEIRAS", ctMemo, 0}, {u"MEGJ", ctWideMemo, 0}};
    ASSERT_EQ(Db.Catalog().CreateTable(u"Herbs", columns, 1000, 6, emNone, u"", u"Hungarian"), 0) << Db.Error();
    Idx = TTdbRltnIdx(Db.Catalog().OpenTable(u"Herbs", u"", 15, true, false, false));
    ASSERT_GT(Idx, 0) << Db.Error();
    TTdbAccessor writer(Relation(), u"Fill");
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(writer.Append(), 0);
      ASSERT_EQ(writer.SetAsStringW(1, U16(KNames[(i - 1) % 8])), 0);
      ASSERT_EQ(writer.SetAsStringW(2, U16(std::to_string(i))), 0);
      ASSERT_EQ(writer.Post(), 0) << Db.Error();
    }
    ASSERT_GE(Relation().CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Db.Error();
  }

  TTdbRelation& Relation() { return *Db.Catalog().GetRelation(Idx); }

  std::unique_ptr<TTdbCursor> Open(const std::u16string& name = u"C") {
    auto cursor = std::make_unique<TTdbCursor>(0, Db.Session, Idx, name);
    cursor->Open();
    return cursor;
  }

  int Db_(TTdbCursor& cursor) {
    int32_t value = 0;
    Relation().GetInt32(cursor.GetRecordPtr(), 2, value);
    return value;
  }
  std::string Name(TTdbCursor& cursor) { return U8(Relation().GetAsStringW(cursor.GetRecordPtr(), 1)); }

  // The DB values the cursor walks from First.
  Ints Walk(TTdbCursor& cursor) {
    Ints out;
    for (int16_t r = cursor.First(); r >= 0; r = cursor.Next()) out.push_back(Db_(cursor));
    return out;
  }
  std::vector<std::string> WalkNames(TTdbCursor& cursor) {
    std::vector<std::string> out;
    for (int16_t r = cursor.First(); r >= 0; r = cursor.Next()) out.push_back(Name(cursor));
    return out;
  }
  static Ints Marks(TTdbCursor& cursor) {
    std::vector<int32_t> buffer(size_t(cursor.GetCountMarks()));
    cursor.GetMarks(std::span<int32_t>(buffer));
    return Ints(buffer.begin(), buffer.end());
  }
  // Record number of the row with DB = value (rows are appended in DB order).
  static int32_t Rec(int value) { return value; }

  SessionFixture Db;
  TTdbRltnIdx Idx = 0;
};

const std::vector<std::string> KHungarianOrder = {"Áfonya", "Bodza",     "Cickafark", "Éger",
                                                  "Kamilla", "Levendula", "Menta",     "Zsálya"};

// ---------------------------------------------------------------------------
// Navigation.

TEST_F(CursorTest, NavigationResultCodes) {
  auto cursor = Open();
  EXPECT_EQ(cursor->First(), 1);
  EXPECT_EQ(cursor->MoveBy(0), 0);
  EXPECT_EQ(cursor->Last(), 1);
  EXPECT_EQ(Db_(*cursor), 8);
  EXPECT_EQ(cursor->MoveBy(1), KCursorNoRecord);
  EXPECT_EQ(cursor->SetRecordNo(-1), 0);
  EXPECT_EQ(cursor->Next(), 0);  // from before the first row to the first
  EXPECT_EQ(Db_(*cursor), 1);
  EXPECT_EQ(cursor->SetRecordNo(-2), KCursorNoRecord);
  EXPECT_EQ(cursor->SetRecordNo(9), KCursorNoRecord);
  EXPECT_EQ(cursor->SetRecordNo(5), 5);
  // A record the active filter excludes: -11, and the cursor stays on its row.
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB > 4", tesViruzIZA, KFilterIncremental, false), 0);
  EXPECT_EQ(cursor->SetRecordNo(2), KCursorNoRecord);
  EXPECT_EQ(cursor->GetRecordNo(), 5);
  ASSERT_EQ(cursor->SetRecordNo(7), 7);
  // No row is numbered below 1: -11 (never 0 or the number itself), and the cursor stays.
  for (int32_t bad : {0, -5, int32_t(KCursorNoIndex)}) {
    EXPECT_EQ(cursor->SetSequenceNo(bad), KCursorNoRecord) << bad;
    EXPECT_EQ(cursor->GetRecordNo(), 7) << bad;
  }
  EXPECT_EQ(Walk(*cursor), (Ints{5, 6, 7, 8}));
}

TEST_F(CursorTest, FirstAndLastOnAnEmptyRelation) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB > 100", tesViruzIZA, KFilterStatic, false), 0);
  EXPECT_EQ(cursor->First(), KCursorNoRecord);
  EXPECT_EQ(cursor->Last(), KCursorNoRecord);
  EXPECT_EQ(cursor->GotoMark(1, true), KCursorNoRecord);  // no marks
}

// Record numbers past 32767 come back whole, not as a negative "error".
TEST_F(CursorTest, RecordNumbersAbove32767AreAnsweredWhole) {
  TTdbRelation& relation = Relation();
  std::vector<uint8_t> record(size_t(relation.GetRecordSize()));
  for (int i = 9; i <= 40000; ++i) {
    ASSERT_EQ(relation.InitRecord(record.data(), true), 0);
    relation.SetInt64(record.data(), 2, i);
    ASSERT_EQ(relation.AppendRecord(record.data(), nullptr), i) << Db.Error();
  }
  auto cursor = Open();
  EXPECT_EQ(cursor->SetRecordNo(40000), 40000);
  EXPECT_EQ(cursor->GetRecordNo(), 40000);
  EXPECT_EQ(cursor->SetSequenceNo(39999), 39999);
  EXPECT_EQ(cursor->GetRecordNo(), 39999);
  for (int32_t r : {33000, 40000}) cursor->AddMark(r);
  EXPECT_EQ(Marks(*cursor), (Ints{33000, 40000}));
}

// ---------------------------------------------------------------------------
// Order and range.

TEST_F(CursorTest, OrderIsKeptAsAnIndexSpecification) {
  auto cursor = Open();
  EXPECT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  EXPECT_EQ(WalkNames(*cursor), KHungarianOrder);
  const std::u16string sorting = cursor->GetSorting();
  EXPECT_FALSE(sorting.empty());
  EXPECT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  EXPECT_EQ(cursor->SetIndex(u"NOSUCH", false), KCursorNoIndex);
  EXPECT_EQ(cursor->GetSorting(), sorting);
  EXPECT_EQ(cursor->SetIndex(u"NEVIDX", true), 0);
  std::vector<std::string> reversed(KHungarianOrder.rbegin(), KHungarianOrder.rend());
  EXPECT_EQ(WalkNames(*cursor), reversed);

  // An order no index gives is served by an index made for it.
  const int16_t indexesBefore = Relation().GetIndexCount();
  EXPECT_EQ(cursor->SetSortOrder(u"-DB"), 0);
  EXPECT_EQ(Walk(*cursor), (Ints{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Relation().GetIndexCount(), indexesBefore + 1);
  EXPECT_EQ(cursor->SetSortOrder(u""), 0);
  EXPECT_EQ(Walk(*cursor), (Ints{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cursor->SetSortOrder(u"NOCOLUMN"), KCursorBadIndexDefinition);
}

// A computed result is written into its table in the result's order, so the
// table's record order answers for its ORDER BY (access 100): a cursor asking for
// that order walks the records without making an index. A claim the keys do not
// bear out is dropped, and so is the claim once a row is added; other orders get
// an index made for them.
TEST_F(CursorTest, AComputedResultsOrderIsItsRecordOrder) {
  TTdbStatement statement(Db.Catalog(), Db.Services());
  statement.SetRequestedCursor(0);  // computed, not a live view of the table
  ASSERT_GE(querytest::RunSql(statement, "SELECT NEV, DB FROM Herbs WHERE DB > 2 ORDER BY NEV DESC"), 0) << Db.Error();
  const int16_t resultIdx = statement.CreateResultRelation();
  ASSERT_GT(resultIdx, 0) << Db.Error();
  TTdbRelation& result = *Db.Catalog().GetRelation(TTdbRltnIdx(resultIdx));
  auto native = [&](const std::u16string& order) {
    bool reverse = false;
    return result.FindIndex(order, tifoIncludeSpecial | tifoNoReverse, reverse) == NativeSortNo;
  };
  auto claim = [&](const std::u16string& order) {
    std::unique_ptr<TTdbSortDef> definition;
    ASSERT_EQ(result.CalcIndexDefinition(order, false, definition), 0);
    dynamic_cast<TTdbBaseTable&>(result).SetRecordOrder(*definition);
  };
  // The names of DB > 2 falling in Hungarian order, as the stored table's index gives them.
  auto herbs = Open(u"Herbs");
  ASSERT_EQ(herbs->SetIndex(u"NEVIDX", true), 0);
  std::vector<std::string> expected;
  for (int16_t r = herbs->First(); r >= 0; r = herbs->Next())
    if (Db_(*herbs) > 2) expected.push_back(Name(*herbs));

  auto cursor = std::make_unique<TTdbCursor>(0, Db.Session, TTdbRltnIdx(resultIdx), u"R");
  cursor->Open();
  auto walk = [&] {
    std::vector<std::pair<std::string, int32_t>> rows;
    for (int16_t r = cursor->First(); r >= 0; r = cursor->Next()) {
      int32_t db = 0;
      result.GetInt32(cursor->GetRecordPtr(), 2, db);
      rows.push_back({U8(result.GetAsStringW(cursor->GetRecordPtr(), 1)), db});
    }
    return rows;
  };
  EXPECT_TRUE(native(u"-NEV"));
  EXPECT_TRUE(native(u"-1"));
  EXPECT_FALSE(native(u"NEV"));  // the other direction is not the records' order
  ASSERT_EQ(cursor->SetSortOrder(u"-NEV"), 0);
  EXPECT_EQ(result.GetIndexCount(), 0);
  std::vector<std::string> names;
  std::vector<int32_t> dbs;
  for (auto& [name, db] : walk()) names.push_back(name), dbs.push_back(db);
  EXPECT_EQ(names, expected);
  ASSERT_FALSE(std::is_sorted(dbs.begin(), dbs.end()));

  claim(u"DB");  // the records are not in DB order
  EXPECT_FALSE(native(u"DB"));
  claim(u"-NEV");
  EXPECT_TRUE(native(u"-NEV"));

  TTdbAccessor writer(result, u"Add");
  ASSERT_EQ(writer.Append(), 0);
  ASSERT_EQ(writer.SetAsStringW(1, u"Aa"), 0);
  ASSERT_EQ(writer.SetAsStringW(2, u"99"), 0);
  ASSERT_EQ(writer.Post(), 0) << Db.Error();
  EXPECT_FALSE(native(u"-NEV"));
  ASSERT_EQ(cursor->SetSortOrder(u"DB"), 0);
  EXPECT_EQ(result.GetIndexCount(), 1);
  dbs.clear();
  for (auto& row : walk()) dbs.push_back(row.second);
  EXPECT_EQ(dbs, (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 99}));
}

// A live search result (its rows are the stored records, nothing copied) answers
// for its ORDER BY with its rows' own order (100), as a computed result does, while
// the rows stand in that order. An edit that keeps the order and the deletion of
// the last row keep the claim; an edit that puts a row out of order, or a deletion
// whose gap the last row fills, make the order refused instead of walked wrong.
// Edits and deletions reach the stored table, and every row stays readable.
TEST_F(CursorTest, ALiveResultsOrderIsItsRowOrderWhileTheRowsStandInIt) {
  TTdbStatement statement(Db.Catalog(), Db.Services());
  statement.SetRequestedCursor(tctLiveResult);
  ASSERT_GE(querytest::PrepareSql(statement, "SELECT * FROM Herbs WHERE DB > 2 ORDER BY NEV DESC"), 0) << Db.Error();
  std::unique_ptr<TTdbCursor> cursor;
  TTdbRelation* result = nullptr;
  auto open = [&] {
    ASSERT_GE(statement.Execute(), 0) << Db.Error();
    ASSERT_FALSE(statement.GetResult());  // nothing copied
    const int16_t resultIdx = statement.CreateResultRelation();
    ASSERT_GT(resultIdx, 0) << Db.Error();
    result = Db.Catalog().GetRelation(TTdbRltnIdx(resultIdx));
    cursor = std::make_unique<TTdbCursor>(0, Db.Session, TTdbRltnIdx(resultIdx), u"R");
    cursor->Open();
  };
  auto walk = [&] {
    std::vector<std::string> names;
    for (int16_t r = cursor->First(); r >= 0; r = cursor->Next())
      names.push_back(U8(result->GetAsStringW(cursor->GetRecordPtr(), 1)));
    return names;
  };
  auto stored = [&] {  // the names left in the table, by record number
    std::vector<std::string> names;
    TTdbAccessor table(Relation(), u"Table");
    for (int16_t r = table.First(); r >= 0; r = table.Next()) names.push_back(U8(table.GetAsString(1)));
    return names;
  };
  auto go = [&](const std::string& name) {
    for (int16_t r = cursor->First(); r >= 0; r = cursor->Next())
      if (U8(result->GetAsStringW(cursor->GetRecordPtr(), 1)) == name) return true;
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(open());
  const int16_t tableIndexes = Relation().GetIndexCount();
  ASSERT_EQ(cursor->SetSortOrder(u"-NEV"), 0) << Db.Error();
  EXPECT_EQ(cursor->SetSortOrder(u"-1"), 0);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Menta", "Levendula", "Éger", "Cickafark", "Bodza", "Áfonya"}));
  // The other direction is not the rows' order, and a live result never orders
  // itself again (it would compute the query outside its statement).
  EXPECT_EQ(cursor->SetSortOrder(u"NEV"), KCursorBadIndexDefinition);
  EXPECT_EQ(Relation().GetIndexCount(), tableIndexes);

  // An edit of another column keeps the order; the table has it at once.
  ASSERT_TRUE(go("Éger"));
  ASSERT_EQ(cursor->Edit(), 0) << Db.Error();
  ASSERT_EQ(cursor->SetFieldAsString(nullptr, u"DB", "50"), 0) << Db.Error();
  ASSERT_EQ(cursor->EditConfirm(), 0) << Db.Error();
  {
    TTdbAccessor table(Relation(), u"Table");
    ASSERT_EQ(table.GotoRecord(Rec(5)), 0);
    EXPECT_EQ(table.GetAsString(2), u"50");
  }
  ASSERT_EQ(cursor->SetSortOrder(u"-NEV"), 0);
  // Deleting the last row leaves the others where they stand.
  ASSERT_TRUE(go("Áfonya"));
  ASSERT_EQ(cursor->DeleteRecord(), 0) << Db.Error();
  ASSERT_EQ(cursor->SetSortOrder(u"-NEV"), 0);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Menta", "Levendula", "Éger", "Cickafark", "Bodza"}));
  // A new name that falls elsewhere in the order: the order is no longer claimed.
  ASSERT_TRUE(go("Levendula"));
  ASSERT_EQ(cursor->Edit(), 0) << Db.Error();
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"NEV", u"Zab"), 0) << Db.Error();
  ASSERT_EQ(cursor->EditConfirm(), 0) << Db.Error();
  EXPECT_EQ(cursor->SetSortOrder(u"-NEV"), KCursorBadIndexDefinition);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Menta", "Zab", "Éger", "Cickafark", "Bodza"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"Kamilla", "Zsálya", "Cickafark", "Menta", "Éger", "Bodza", "Zab"}));

  // A fresh result; deleting a middle row moves the last row into its number.
  cursor.reset();
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(cursor->SetSortOrder(u"-NEV"), 0) << Db.Error();
  EXPECT_EQ(walk(), (std::vector<std::string>{"Zab", "Menta", "Éger", "Cickafark", "Bodza"}));
  ASSERT_TRUE(go("Menta"));
  ASSERT_EQ(cursor->DeleteRecord(), 0) << Db.Error();
  EXPECT_EQ(cursor->SetSortOrder(u"-NEV"), KCursorBadIndexDefinition);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Zab", "Bodza", "Éger", "Cickafark"}));
}

TEST_F(CursorTest, UserRangeOnTheCurrentIndex) {
  auto cursor = Open();
  std::vector<uint8_t> low(size_t(cursor->GetRecordSize())), high(low.size());
  Relation().SetWideString(low.data(), 1, u"Bodza");
  Relation().SetWideString(high.data(), 1, u"Kamilla");
  EXPECT_EQ(cursor->SetUserRange(low.data(), high.data(), 0, 0), KCursorInvalidAccess);  // physical order
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  ASSERT_EQ(cursor->SetUserRange(low.data(), high.data(), 0, 0), 0);
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Bodza", "Cickafark", "Éger", "Kamilla"}));
  // Outside the range: -11 and the cursor stays.
  ASSERT_EQ(cursor->First(), 1);
  EXPECT_EQ(cursor->SetRecordNo(Rec(2)), KCursorNoRecord);  // Zsálya
  EXPECT_EQ(Name(*cursor), "Bodza");
  cursor->ClearUserRange();
  EXPECT_EQ(WalkNames(*cursor), KHungarianOrder);
}

// A new order is a rebuild of the access path: the filter in effect stays in
// effect (the marks are still what is walked, now in their list order), and a
// range made for another index no longer applies.
TEST_F(CursorTest, ChangingTheOrderKeepsTheFilterInEffect) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB > 4", tesViruzIZA, KFilterIncremental, false), 0);
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Bodza", "Cickafark", "Éger", "Levendula"}));
  ASSERT_EQ(cursor->DeactivateFilter(), 0);
  EXPECT_EQ(cursor->GetUserFilterKind(), tfkIncremental);

  std::vector<uint8_t> low(size_t(cursor->GetRecordSize())), high(low.size());
  Relation().SetWideString(low.data(), 1, u"Kamilla");
  Relation().SetWideString(high.data(), 1, u"Zsálya");
  ASSERT_EQ(cursor->SetUserRange(low.data(), high.data(), 0, 0), 0);
  EXPECT_EQ(Walk(*cursor), (Ints{1, 7, 4, 2}));
  ASSERT_EQ(cursor->SetSortOrder(u"DB"), 0);
  EXPECT_EQ(Walk(*cursor), (Ints{1, 2, 3, 4, 5, 6, 7, 8}));

  for (int32_t r : {6, 3}) cursor->AddMark(r);
  ASSERT_EQ(cursor->ActivateFilter(), 0);
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", true), 0);
  EXPECT_EQ(cursor->GetActiveFilterKind(), tfkBookmarks);
  EXPECT_EQ(Walk(*cursor), (Ints{6, 3}));
}

// A clone starts where its source stands, on the same order.
TEST_F(CursorTest, CloneTakesOverPositionAndOrder) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  ASSERT_EQ(cursor->First(), 1);
  ASSERT_EQ(cursor->SetRecordNo(5), 5);
  ASSERT_EQ(Name(*cursor), "Éger");
  TTdbCursor clone(0, *cursor);
  EXPECT_EQ(clone.GetRecordNo(), 5);
  EXPECT_EQ(clone.MoveBy(1), 0);
  EXPECT_EQ(Name(clone), "Kamilla");
  EXPECT_EQ(clone.MoveBy(-2), 0);
  EXPECT_EQ(Name(clone), "Cickafark");
  EXPECT_EQ(cursor->GetRecordNo(), 5);
}

// ---------------------------------------------------------------------------
// The filter-and-marks state machine.

struct TStep {
  const char* Op;
  const char* Arg;
  TTdbFilterKind User, Active;
  Ints Walked;
  Ints MarksAfter;  // checked when the step is a marks step or non-empty
};

TEST_F(CursorTest, FilterAndMarksStateMachine) {
  const std::vector<TStep> steps = {
      {"prepare-static", "DB <= 3", tfkStatic, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}},
      {"activate", "", tfkNone, tfkStatic, {1, 2, 3}, {}},
      {"deactivate", "", tfkStatic, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}},
      {"activate", "", tfkNone, tfkStatic, {1, 2, 3}, {}},
      {"incremental-now", "DB > 6", tfkNone, tfkIncremental, {7, 8}, {}},
      {"mark", "5", tfkBookmarks, tfkIncremental, {7, 8}, {5}},
      {"mark", "2", tfkBookmarks, tfkIncremental, {7, 8}, {5, 2}},
      {"mark", "2", tfkBookmarks, tfkIncremental, {7, 8}, {5, 2, 2}},
      {"toggle", "2", tfkBookmarks, tfkIncremental, {7, 8}, {5, 2}},
      {"activate", "", tfkNone, tfkBookmarks, {5, 2}, {}},
      {"deactivate", "", tfkBookmarks, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 2}},
      {"select-add", "DB = 8", tfkBookmarks, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 2, 8}},
      {"select-remove", "DB < 3", tfkBookmarks, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 8}},
      {"select-intersect", "DB > 6", tfkBookmarks, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {8}},
      {"static-now", "DB >= 7", tfkBookmarks, tfkStatic, {7, 8}, {8}},
      {"prepare-incremental", "DB = 1", tfkIncremental, tfkStatic, {7, 8}, {}},
      {"activate", "", tfkNone, tfkIncremental, {1}, {}},
      {"prepare-static", "NEV LIKE 'K%' OR DB = 2", tfkStatic, tfkIncremental, {1}, {1, 2}},
      // Only records the cursor itself accepts are added: its filter admits DB = 1 alone.
      {"select-add", "DB = 4 OR DB = 1", tfkBookmarks, tfkIncremental, {1}, {1, 2, 1}},
      {"close", "", tfkNone, tfkNone, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
  };
  auto cursor = Open();
  for (size_t i = 0; i < steps.size(); ++i) {
    const TStep& s = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + s.Op + " " + s.Arg);
    const std::string op = s.Op;
    const std::u16string arg = U16(s.Arg);
    if (op == "prepare-static") cursor->SetUserSqlFilter(arg, tesViruzIZA, 65, true);
    else if (op == "prepare-incremental") cursor->SetUserSqlFilter(arg, tesViruzIZA, 79, true);
    else if (op == "static-now") cursor->SetUserSqlFilter(arg, tesViruzIZA, KFilterStatic, false);
    else if (op == "incremental-now") cursor->SetUserSqlFilter(arg, tesViruzIZA, KFilterIncremental, false);
    else if (op == "select-add") cursor->SetUserSqlFilter(arg, tesViruzIZA, KFilterAddToSelection, true);
    else if (op == "select-remove") cursor->SetUserSqlFilter(arg, tesViruzIZA, KFilterRemoveFromSelection, true);
    else if (op == "select-intersect") cursor->SetUserSqlFilter(arg, tesViruzIZA, KFilterIntersectSelection, true);
    else if (op == "activate") EXPECT_EQ(cursor->ActivateFilter(), 0);
    else if (op == "deactivate") cursor->DeactivateFilter();
    else if (op == "mark") EXPECT_EQ(cursor->AddMark(std::stoi(s.Arg)), 0);
    else if (op == "toggle") EXPECT_EQ(cursor->ToggleMark(std::stoi(s.Arg)), 0);
    else if (op == "close") cursor->Close();
    else FAIL() << "unknown step";
    EXPECT_EQ(cursor->GetUserFilterKind(), s.User);
    EXPECT_EQ(cursor->GetActiveFilterKind(), s.Active);
    EXPECT_EQ(Walk(*cursor), s.Walked);
    if (!s.MarksAfter.empty() || s.User == tfkNone) { EXPECT_EQ(Marks(*cursor), s.MarksAfter); }
  }
}

TEST_F(CursorTest, MarksErrorsAndGotoMark) {
  auto cursor = Open();
  EXPECT_THROW(cursor->AddMark(0), ETdbEngine);
  EXPECT_THROW(cursor->AddMark(9), ETdbEngine);
  EXPECT_FALSE(cursor->IsMarked(0));
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  // Marked: Zsálya (2), Éger (5), Bodza (6).
  for (int32_t r : {2, 5, 6}) cursor->AddMark(r);
  EXPECT_EQ(cursor->GotoMark(5, true), 1);
  EXPECT_EQ(Name(*cursor), "Bodza");
  EXPECT_EQ(cursor->GotoMark(1, false), 1);
  EXPECT_EQ(Name(*cursor), "Éger");
  EXPECT_EQ(cursor->GotoMark(1, false), 1);
  EXPECT_EQ(Name(*cursor), "Zsálya");
  EXPECT_EQ(cursor->GotoMark(1, false), KCursorNoRecord);
  EXPECT_EQ(cursor->GotoMark(-1, true), 1);
  EXPECT_EQ(Name(*cursor), "Zsálya");
  EXPECT_EQ(cursor->SortMarks(u"NEV"), 0);
  EXPECT_EQ(Marks(*cursor), (Ints{6, 5, 2}));
}

// ---------------------------------------------------------------------------
// Lists kept current after posts.

TEST_F(CursorTest, EditLeavingTheActiveStaticFilterMovesToTheNextListedRow) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB <= 4", tesViruzIZA, KFilterStatic, false), 0);
  // DB 1..4 in Hungarian order: Áfonya(3), Kamilla(1), Menta(4), Zsálya(2).
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Áfonya", "Kamilla", "Menta", "Zsálya"}));
  ASSERT_EQ(cursor->SetRecordNo(Rec(1)), 1);
  ASSERT_EQ(cursor->Edit(), 0);
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"DB", u"40"), 0);
  EXPECT_EQ(cursor->SetFieldAsStringW(nullptr, u"db", u"40"), KCursorUnknownColumn);  // exact case
  ASSERT_EQ(cursor->EditConfirm(), 0);
  EXPECT_EQ(Name(*cursor), "Menta");
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Áfonya", "Menta", "Zsálya"}));

  // An appended row that satisfies the filter takes its key position.
  ASSERT_EQ(cursor->Append(), 0);
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"NEV", u"Bazsalikom"), 0);
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"DB", u"0"), 0);
  ASSERT_EQ(cursor->AppendConfirm(), 0);
  EXPECT_EQ(Name(*cursor), "Bazsalikom");
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Áfonya", "Bazsalikom", "Menta", "Zsálya"}));
  // Editing back into the filter brings the row back at its place.
  ASSERT_EQ(cursor->DeactivateFilter(), 0);
  ASSERT_EQ(cursor->SetRecordNo(Rec(1)), 1);
  ASSERT_EQ(cursor->Edit(), 0);
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"DB", u"1"), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0);
  EXPECT_EQ(Marks(*cursor), (Ints{3, 9, 1, 4, 2}));  // the prepared list, in NEV order
  ASSERT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Áfonya", "Bazsalikom", "Kamilla", "Menta", "Zsálya"}));
}

// In record order, with the filter in the accessor (incremental) or as a list
// (static): a row edited out of the active filter hands the position to the row
// after it, or to the one before it when it was the last.
TEST_F(CursorTest, EditLeavingAnActiveFilterLandsOnTheNextRowOrTheOneBefore) {
  struct TCase {
    int16_t Mode;
    int32_t Edited, LandsOn;
  } cases[] = {{KFilterIncremental, 2, 3}, {KFilterIncremental, 8, 7}, {KFilterStatic, 2, 3}, {KFilterStatic, 8, 7}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Mode) + ": record " + std::to_string(c.Edited));
    auto cursor = Open();
    ASSERT_EQ(cursor->SetUserSqlFilter(u"DB < 50", tesViruzIZA, c.Mode, false), 0);
    ASSERT_EQ(cursor->SetRecordNo(c.Edited), c.Edited);
    ASSERT_EQ(cursor->Edit(), 0);
    ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"DB", u"99"), 0);
    ASSERT_EQ(cursor->EditConfirm(), 0);
    EXPECT_EQ(cursor->GetRecordNo(), c.LandsOn);
    EXPECT_EQ(Db_(*cursor), c.LandsOn);
    EXPECT_EQ(cursor->MoveBy(0), 0);
    EXPECT_EQ(cursor->GetRecordNo(), c.LandsOn);
    // Back into the filter for the next case.
    cursor->Close();
    auto writer = Open(u"Writer");
    ASSERT_EQ(writer->SetRecordNo(c.Edited), c.Edited);
    ASSERT_EQ(writer->Edit(), 0);
    ASSERT_EQ(writer->SetFieldAsStringW(nullptr, u"DB", U16(std::to_string(c.Edited))), 0);
    ASSERT_EQ(writer->EditConfirm(), 0);
  }
}

TEST_F(CursorTest, EditStatesAndTheirCodes) {
  auto cursor = Open();
  ASSERT_EQ(cursor->First(), 1);
  EXPECT_EQ(cursor->EditConfirm(), KCursorNotEditing);
  EXPECT_EQ(cursor->AppendConfirm(), KCursorNotEditing);
  EXPECT_EQ(cursor->AppendCancel(), KCursorNotEditing);
  EXPECT_EQ(cursor->InitSetBlob(3, 4), KCursorNotEditing);
  std::vector<uint8_t> image(size_t(cursor->GetRecordSize()));
  EXPECT_EQ(cursor->SetRecord(image.data()), KCursorNotEditing);
  ASSERT_EQ(cursor->Edit(), 0);
  EXPECT_EQ(cursor->AppendConfirm(), KCursorNotEditing);
  EXPECT_EQ(cursor->InitSetBlob(0, 4), KCursorUnknownColumn);
  EXPECT_EQ(cursor->InitSetBlob(1, 4), KCursorUnknownColumn);  // not a memo or blob
  EXPECT_EQ(cursor->InitSetBlob(4, 3), KCursorUnknownColumn);  // wide memo, odd size
  // A second cursor cannot lock the record being edited.
  auto other = Open(u"Other");
  ASSERT_EQ(other->SetRecordNo(cursor->GetRecordNo()), cursor->GetRecordNo());
  EXPECT_EQ(other->Edit(), KCursorNoTableAccess);
  EXPECT_EQ(cursor->EditCancel(), 0);
  EXPECT_EQ(other->Edit(), 0);
  EXPECT_EQ(other->EditCancel(), 0);
}

TEST_F(CursorTest, AppendDuplicateCopiesTheCurrentRow) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetRecordNo(4), 4);
  ASSERT_EQ(cursor->AppendDuplicate(), 0);
  ASSERT_EQ(cursor->AppendConfirm(), 0);
  EXPECT_EQ(cursor->GetRecordNo(), 9);
  EXPECT_EQ(Name(*cursor), "Menta");
  EXPECT_EQ(Db_(*cursor), 4);
  ASSERT_EQ(cursor->SetRecordNo(-1), 0);
  EXPECT_EQ(cursor->AppendDuplicate(), KCursorCannotWrite);  // no current row
}

// Word filters need the full-text search, which this build does not have: asking
// for one is an engine error, never an empty or unfiltered list.
TEST_F(CursorTest, WordFilterWithoutFullTextSearchIsAnError) {
  auto cursor = Open();
  EXPECT_THROW(cursor->SetWordFilter(u"kamilla", 0, true), ETdbEngine);
  EXPECT_THROW(cursor->SetWordFilter(u"kamilla", 0, false), ETdbEngine);
  EXPECT_EQ(cursor->SetWordFilter(u"", 0, true), 0);
}

// ---------------------------------------------------------------------------
// Deletions through other accessors.

TEST_F(CursorTest, DeletionsElsewhereKeepMarksAndFiltersRight) {
  auto cursor = Open();
  std::vector<std::pair<int32_t, int32_t>> reported;
  cursor->SetOnChangeProc([&](int32_t, int16_t, int32_t deleted, int32_t moved) { reported.push_back({deleted, moved}); });
  auto other = Open(u"Other");
  // Marks on Zsálya(2) and Cickafark(8), the last record; a static filter on DB >= 5.
  cursor->AddMark(2);
  cursor->AddMark(8);
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB >= 5", tesViruzIZA, KFilterStatic, false), 0);
  ASSERT_EQ(cursor->First(), 1);
  ASSERT_EQ(cursor->MoveBy(1), 0);
  ASSERT_EQ(Db_(*cursor), 6);
  // The other cursor deletes record 3: the last record (DB 8) moves into number 3.
  ASSERT_EQ(other->SetRecordNo(3), 3);
  ASSERT_EQ(other->DeleteRecord(), 0);
  EXPECT_EQ(Marks(*cursor), (Ints{2, 3}));
  EXPECT_TRUE(cursor->IsMarked(3));
  EXPECT_EQ(reported, (std::vector<std::pair<int32_t, int32_t>>{{3, 8}}));
  EXPECT_EQ(Db_(*cursor), 6);  // still readable where it stood
  // The next refresh (First) recomputes the list: DB 5..8 are records 5, 6, 7, 3.
  EXPECT_EQ(Walk(*cursor), (Ints{8, 5, 6, 7}));
  // Deleting a row the cursor stands on leaves it usable.
  ASSERT_EQ(cursor->SetRecordNo(5), 5);
  ASSERT_EQ(other->SetRecordNo(5), 5);
  ASSERT_EQ(other->DeleteRecord(), 0);
  EXPECT_GE(cursor->MoveBy(0), KCursorNoRecord);
  // Record 7 (DB 7) moved into number 5.
  EXPECT_EQ(Walk(*cursor), (Ints{8, 7, 6}));
}

// A second session has its own catalogue and relation objects: its changes reach
// the cursor only through the table files, as another process's would, and the
// next First picks them up.
TEST_F(CursorTest, ChangesOfAnotherSessionReachTheActiveFilterAtTheNextFirst) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB >= 7", tesViruzIZA, KFilterStatic, false), 0);
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Cickafark", "Levendula"}));

  TTdbLocalSession other;
  other.Initialize(7);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  int16_t otherIdx = other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(otherIdx, 0) << U8(other.GetServices().GetLastErrorMsg());
  {
    TTdbCursor writer(0, other, TTdbRltnIdx(otherIdx), u"Writer");
    writer.Open();
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetFieldAsStringW(nullptr, u"NEV", u"Bazsalikom"), 0);
    ASSERT_EQ(writer.SetFieldAsStringW(nullptr, u"DB", u"70"), 0);
    ASSERT_EQ(writer.AppendConfirm(), 0) << U8(other.GetServices().GetLastErrorMsg());
    ASSERT_EQ(writer.Locate(u"NEV = 'Levendula'", tesViruzIZA, KLocateMove), 1);
    ASSERT_EQ(writer.Edit(), 0);
    ASSERT_EQ(writer.SetFieldAsStringW(nullptr, u"DB", u"2"), 0);
    ASSERT_EQ(writer.EditConfirm(), 0);
  }
  ASSERT_EQ(other.CloseDb(), 0);
  EXPECT_EQ(WalkNames(*cursor), (std::vector<std::string>{"Bazsalikom", "Cickafark"}));
  EXPECT_EQ(cursor->Last(), 1);
  EXPECT_EQ(Name(*cursor), "Cickafark");
}

TEST_F(CursorTest, DeleteMarkedRecordsDeletesExactlyTheMarkedRows) {
  auto cursor = Open();
  // Record 2 marked twice and record 8 (the last, which moves on the first delete).
  for (int32_t r : {2, 8, 2, 4}) cursor->AddMark(r);
  std::vector<std::pair<int32_t, int32_t>> progress;
  EXPECT_EQ(cursor->DeleteMarkedRecords(
                [&](int32_t done, int32_t total) {
                  progress.push_back({done, total});
                  return int16_t(0);
                },
                false),
            0);
  EXPECT_EQ(Walk(*cursor), (Ints{1, 7, 3, 6, 5}));
  EXPECT_EQ(cursor->GetCountMarks(), 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(0, 4));
  // A progress answer of 1 stops before the next deletion.
  cursor->AddMark(1);
  cursor->AddMark(3);
  EXPECT_EQ(cursor->DeleteMarkedRecords([](int32_t done, int32_t) { return int16_t(done >= 1 ? 1 : 0); }, false), 0);
  EXPECT_EQ(Relation().GetRecordCount(), 5);
}

// With the transaction flag the deletions are all or nothing: a record that
// another cursor is editing stops the loop after the first deletion (which moved
// the last record into its number), and everything is as before, marks included.
// Without the flag the first deletion stays.
TEST_F(CursorTest, DeleteMarkedRecordsInATransactionIsAllOrNothing) {
  const std::vector<std::string> before = WalkNames(*Open(u"Before"));
  for (bool transaction : {true, false}) {
    auto cursor = Open();
    auto editor = Open(u"Editor");
    ASSERT_EQ(editor->SetRecordNo(5), 5);
    ASSERT_EQ(editor->Edit(), 0);
    cursor->AddMark(2);
    cursor->AddMark(5);
    EXPECT_LT(cursor->DeleteMarkedRecords(nullptr, transaction), 0);
    EXPECT_EQ(editor->EditCancel(), 0);
    if (transaction) {
      EXPECT_EQ(Relation().GetRecordCount(), 8);
      EXPECT_EQ(WalkNames(*cursor), before);
      EXPECT_EQ(Marks(*cursor), (Ints{2, 5}));
      EXPECT_EQ(Db.Services().GetIsolationLevel(), tilNone);
    } else {
      EXPECT_EQ(Relation().GetRecordCount(), 7);
      EXPECT_EQ(Walk(*cursor), (Ints{1, 8, 3, 4, 5, 6, 7}));
    }
  }
}

// Searches of Locate and of static filter lists walk the index range that serves
// their condition: the rows read show it.
TEST_F(CursorTest, SearchesUseTheIndexThatServesTheirCondition) {
  auto cursor = Open();
  struct TCase {
    const char16_t* Condition;
    int16_t Mode;
    int32_t Found;     // the record Locate moves to
    int32_t RowsRead;  // by Locate
  } cases[] = {
      {u"NEV = 'Menta'", KLocateMove, 4, 1},                        // the key range of NEVIDX
      {u"NEV >= 'Levendula' AND DB > 0", KLocateMove, 7, 1},       // Levendula first in NEV order
      {u"DB = 4", KLocateMove, 4, 4},                               // no index on DB: record order
      {u"NEV = 'Menta' OR DB = 0", KLocateMove, 4, 4},              // OR: record order
      {u"NEV = 'menta'", KLocateMove | KModeCaseInsensitive, 4, 4},  // case-blind: record order
  };
  for (const TCase& c : cases) {
    ASSERT_EQ(cursor->SetRecordNo(1), 1);
    EXPECT_EQ(cursor->Locate(c.Condition, tesViruzIZA, c.Mode), 1) << U8(c.Condition);
    EXPECT_EQ(cursor->GetRecordNo(), c.Found) << U8(c.Condition);
    EXPECT_EQ(cursor->GetLastSearchRowCount(), c.RowsRead) << U8(c.Condition);
  }
  // A static filter's list: Kamilla and Levendula, read from their range alone.
  ASSERT_EQ(cursor->SetUserSqlFilter(u"NEV >= 'Kamilla' AND NEV <= 'Levendula'", tesViruzIZA, KFilterStatic, false), 0);
  EXPECT_EQ(cursor->GetLastSearchRowCount(), 2);
  EXPECT_EQ(Walk(*cursor), (Ints{1, 7}));
  ASSERT_EQ(cursor->SetUserSqlFilter(u"NEV LIKE 'Me%' OR NEV LIKE 'Zs%'", tesViruzIZA, KFilterStatic, false), 0);
  EXPECT_EQ(cursor->GetLastSearchRowCount(), 8);
  EXPECT_EQ(Walk(*cursor), (Ints{2, 4}));
}

// ---------------------------------------------------------------------------
// Locate, blobs, comparison.

TEST_F(CursorTest, LocateMovesOnlyInMoveMode) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetRecordNo(1), 1);
  EXPECT_EQ(cursor->Locate(u"NEV = 'Menta'", tesViruzIZA, KLocateTest), 1);
  EXPECT_EQ(cursor->GetRecordNo(), 1);
  EXPECT_EQ(cursor->Locate(u"NEV = 'menta'", tesViruzIZA, KLocateMove | KModeCaseInsensitive), 1);
  EXPECT_EQ(cursor->GetRecordNo(), 4);
  EXPECT_EQ(cursor->Locate(u"NEV = 'Nincs'", tesViruzIZA, KLocateMove), 0);
  EXPECT_EQ(cursor->GetRecordNo(), 4);
  // The cursor's own filter decides too: Menta (DB 4) is filtered out.
  ASSERT_EQ(cursor->SetUserSqlFilter(u"DB > 4", tesViruzIZA, KFilterIncremental, false), 0);
  ASSERT_EQ(cursor->SetRecordNo(6), 6);
  EXPECT_EQ(cursor->Locate(u"NEV = 'Menta'", tesViruzIZA, KLocateMove), 0);
  EXPECT_EQ(cursor->GetRecordNo(), 6);
  for (const char16_t* bad : {u"NEV = = 'x'", u"NOSUCH = 1"}) {
    Db.Services().ClearLastError();
    EXPECT_EQ(cursor->Locate(bad, tesViruzIZA, KLocateMove), KCursorBadCondition);
    EXPECT_NE(Db.Services().GetLastErrorCode(), 0);
    EXPECT_FALSE(Db.Services().GetLastErrorMsg().empty());
    EXPECT_EQ(cursor->GetRecordNo(), 6);
  }
  EXPECT_EQ(cursor->Locate(u"DB = 1", tesVevavOZ, KLocateMove), KCursorBadCondition);
  EXPECT_THROW(cursor->SetUserSqlFilter(u"DB = = 1", tesViruzIZA, 65, true), ETdbEngine);
}

TEST_F(CursorTest, BlobTransferAndPendingValuesInTheRowImage) {
  auto cursor = Open();
  ASSERT_EQ(cursor->SetRecordNo(3), 3);
  ASSERT_EQ(cursor->Edit(), 0);
  const std::string text = "Fekete áfonya: levele és termése";
  const std::u16string wide = u"Széles jegyzet";
  EXPECT_EQ(cursor->SetBlob(3, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())), 0);
  EXPECT_EQ(cursor->SetBlob(4, reinterpret_cast<const uint8_t*>(wide.data()), int32_t(wide.size() * 2)), 0);
  std::vector<uint8_t> image(size_t(cursor->GetRecordSize()));
  ASSERT_EQ(cursor->GetRecord(image.data()), 0);
  EXPECT_EQ(Relation().GetBlockIdx(image.data(), 3), -1);  // pending, shown as present
  ASSERT_EQ(cursor->SetRecord(image.data()), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0);
  int16_t type = 0;
  int32_t size = cursor->InitGetBlob(3, 0, type);
  ASSERT_GT(size, 0);
  std::string back(size_t(size), '\0');
  EXPECT_EQ(cursor->PerformGetBlob(reinterpret_cast<uint8_t*>(back.data()), size), size);
  EXPECT_EQ(U16(back), U16(text)) << back;
  EXPECT_EQ(cursor->InitGetBlob(9, 0, type), KCursorUnknownColumn);
}

TEST_F(CursorTest, ComparingPositions) {
  auto cursor = Open();
  EXPECT_EQ(cursor->CompareBookmarks(2, 5), 0);
  EXPECT_EQ(cursor->CompareBookmarks(5, 5), 1);
  // Under NEVIDX: Zsálya(2) after Éger(5).
  EXPECT_EQ(cursor->CompareBookmarks(2, 5, u"NEVIDX"), 2);
  EXPECT_EQ(cursor->CompareBookmarks(2, 5, u"NOSUCH"), KCursorNoIndex);
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", true), 0);
  EXPECT_EQ(cursor->CompareBookmarks(2, 5), 0);  // walked backwards, Zsálya comes first
  cursor->AddMark(7);
  cursor->AddMark(1);
  ASSERT_EQ(cursor->SetAccess(u"Markierung", true), 0);
  EXPECT_EQ(cursor->CompareBookmarks(7, 1), 0);
  EXPECT_EQ(cursor->CompareBookmarks(1, 7), 2);
  // Rows outside the list come first, and two of them are never one place.
  EXPECT_EQ(cursor->CompareBookmarks(3, 7), 0);
  EXPECT_EQ(cursor->CompareBookmarks(3, 2), 2);
  EXPECT_EQ(cursor->CompareBookmarks(2, 3), 0);
  EXPECT_EQ(cursor->SetAccess(u"Markierung", false), KCursorInvalidAccess);
  EXPECT_EQ(cursor->SetAccess(u"nevidx", true), 0);
  EXPECT_EQ(Marks(*cursor), (Ints{7, 1}));  // handed back to the user list
  EXPECT_EQ(cursor->SetAccess(u"NOSUCH", false), KCursorInvalidAccess);
}

// ---------------------------------------------------------------------------
// Persistence and the slot table.

TEST_F(CursorTest, EditThroughACursorSurvivesReopeningTheDatabase) {
  {
    auto cursor = Open();
    ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
    ASSERT_EQ(cursor->Locate(u"NEV = 'Bodza'", tesViruzIZA, KLocateMove), 1);
    ASSERT_EQ(cursor->Edit(), 0);
    ASSERT_EQ(cursor->SetFieldAsString(nullptr, u"NEV", "Fekete bodza"), 0);
    const std::string memo = "Virága teának";
    ASSERT_EQ(cursor->SetBlob(3, reinterpret_cast<const uint8_t*>(memo.data()), int32_t(memo.size())), 0);
    ASSERT_EQ(cursor->EditConfirm(), 0);
  }
  ASSERT_EQ(Db.Session.CloseDb(), 0);
  ASSERT_EQ(Db.Session.OpenDb(), 0) << Db.Error();
  Idx = TTdbRltnIdx(Db.Catalog().FindRltnIdx(u"Herbs"));
  if (Idx <= 0) Idx = TTdbRltnIdx(Db.Catalog().OpenTable(u"Herbs", u"", 15, true, false, false));
  ASSERT_GT(Idx, 0) << Db.Error();
  auto fresh = Open();
  ASSERT_EQ(fresh->SetSortOrder(u"NEV"), 0);
  ASSERT_EQ(fresh->Locate(u"NEV = 'Fekete bodza'", tesViruzIZA, KLocateMove), 1);
  EXPECT_EQ(Db_(*fresh), 6);
  int16_t type = 0;
  int32_t size = fresh->InitGetBlob(3, 0, type);
  std::string back(size_t(std::max(size, 0)), '\0');
  EXPECT_EQ(fresh->PerformGetBlob(reinterpret_cast<uint8_t*>(back.data()), size), size);
  EXPECT_EQ(back, "Virága teának");
  EXPECT_EQ(WalkNames(*fresh), (std::vector<std::string>{"Áfonya", "Cickafark", "Éger", "Fekete bodza", "Kamilla",
                                                         "Levendula", "Menta", "Zsálya"}));
}

TEST_F(CursorTest, SlotTableHands255HandlesAndReusesFreedOnes) {
  std::vector<std::unique_ptr<TTdbCursor>> cursors;
  for (int i = 0; i < TTdbCursorSlots::KSlotCount; ++i) {
    cursors.push_back(std::make_unique<TTdbCursor>(0, Db.Session, Idx, u"S"));
    ASSERT_EQ(cursors.back()->RegisterHandle(), i + 1);
  }
  auto extra = std::make_unique<TTdbCursor>(0, Db.Session, Idx, u"S");
  EXPECT_EQ(extra->RegisterHandle(), 0);
  EXPECT_EQ(TTdbCursorSlots::HandlesOf(Db.Session).size(), size_t(TTdbCursorSlots::KSlotCount));
  cursors[41].reset();  // freeing empties the slot
  EXPECT_EQ(TTdbCursorSlots::Get(42), nullptr);
  EXPECT_EQ(extra->RegisterHandle(), 42);
  EXPECT_EQ(TTdbCursorSlots::Get(42), extra.get());
}

}  // namespace
}  // namespace tdb
