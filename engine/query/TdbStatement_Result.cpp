// Results as relations. A live SELECT's record numbers become a live result over
// the stored table (nothing is copied). The rows of a computed query are written,
// in their order, into a temporary table so that a cursor opens them like any
// stored table. Texts go into wide columns, so no letter is lost to a code page;
// memos and blobs keep their own kinds. Relies on the catalogue's temporary
// relations (closed, and a table deleted, once unused) and the accessor's record
// editing.
#include <algorithm>
#include <atomic>

#include "TdbAccessor.h"
#include "TdbExpression.h"
#include "TdbResultSet_Live.h"
#include "TdbStatement.h"
#include "TdbStatement_Commands.h"

namespace tdb {

namespace {

// The stored column for a result column of `type`.
TTdbNewColumn ResultColumn(const TTdbDataType* type, std::u16string name) {
  TTdbNewColumn column{std::move(name), type->GetColumnType(), 0, tcoNullable};
  if (const auto* text = dynamic_cast<const TTdbStringType*>(type)) {
    column.Type = text->IsMemo() ? ctWideMemo : ctWideString;
    column.Size = text->IsMemo() ? 0 : std::max(text->GetMaxLength(), int32_t(1));
  } else if (const auto* number = dynamic_cast<const TTdbFloatType*>(type)) {
    column.Size = number->GetScale();
  } else if (column.Type == ctRecordId) {
    column.Type = ctLongInt;  // the value is kept; numbering it anew would change it
  }
  return column;
}

// Result names made unique (compared as the engine compares names) and never empty.
std::vector<std::u16string> ResultNames(const TTdbQueryRows& rows) {
  std::vector<std::u16string> names;
  auto taken = [&](const std::u16string& name) {
    return std::any_of(names.begin(), names.end(), [&](const std::u16string& n) { return EqualText(n, name); });
  };
  for (size_t c = 0; c < rows.GetColumnCount(); ++c) {
    std::u16string name = c < rows.Names.size() ? rows.Names[c] : u"";
    if (name.empty()) name = u"Column";
    std::u16string unique = name;
    for (int n = 2; taken(unique); ++n) unique = name + u"_" + TdbUtf8ToUtf16(std::to_string(n));
    names.push_back(unique);
  }
  return names;
}

int16_t AppendRows(TTdbAccessor& to, const TTdbQueryRows& rows) {
  for (const TTdbRow& row : rows.Rows) {
    if (to.Append() < 0) return KStmtExecError;
    for (size_t c = 0; c < row.size(); ++c) {
      auto& cell = const_cast<TTdbValue&>(row[c]);
      if (StoreField(to, int16_t(c + 1), *cell, rows.Types[c]) < 0) {
        to.Cancel();
        return KStmtExecError;
      }
    }
    if (to.Post() < 0) {
      to.Cancel();
      return KStmtExecError;
    }
  }
  return 0;
}

bool SameColumns(const std::vector<TTdbNewColumn>& a, const std::vector<TTdbNewColumn>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TTdbNewColumn& x, const TTdbNewColumn& y) {
    return x.Type == y.Type && x.Size == y.Size && x.Options == y.Options && x.Name == y.Name;
  });
}

}  // namespace

int16_t TTdbStatement::CreateLiveResultRelation() {
  TTdbRelation* base = FCatalog.GetRelation(TTdbRltnIdx(FLiveBaseRltnIdx));
  if (!base) return Fail(KStmtExecError, 88, {u"#" + TTdbRelation::Number(FLiveBaseRltnIdx)});
  // A name of its own, so that no table name of the database finds it.
  static std::atomic<int32_t> serial{0};
  std::u16string name = u"SimpleResultSet_" + TTdbRelation::Number(++serial);
  auto result = std::make_unique<TTdbLiveResult>(FServices, std::move(name), base, FLiveRecords);
  int16_t code = result->Open(false);
  if (code < 0) return code;
  result->SetResultOrder(FLiveOrder);  // a cursor asking for the ORDER BY walks the rows as they are
  result->SetTemporary(true);
  return FCatalog.AddRelation(std::move(result));
}

void TTdbStatement::ReleaseResultTable() {
  if (!FResultTableHolder) return;
  FCatalog.RemoveSlotKeeper(this);
  FResultTableHolder.reset();
  // Unless a cursor still reads it, the table goes now (its file with it).
  if (!FCatalog.IsInUse(TTdbRltnIdx(FResultTableIdx))) FCatalog.CloseUnneededTables(true, false);
  FResultTableIdx = 0;
}

int16_t TTdbStatement::ReuseResultTable(const std::vector<TTdbNewColumn>& columns) {
  if (!FResultTableHolder) return 0;
  TTdbRelation* table = FCatalog.GetRelation(TTdbRltnIdx(FResultTableIdx));
  // Held by the catalogue and by this statement alone: a cursor of the call
  // before that is still open keeps reading its rows from a table of its own.
  if (table != &FResultTableHolder->GetRelation() || table->GetCountAccessors() > 2 ||
      !SameColumns(columns, FResultTableColumns) || table->ClearDat() < 0) {
    ReleaseResultTable();
    return 0;
  }
  return FResultTableIdx;
}

int16_t TTdbStatement::CreateResultRelation() {
  // The table a live result read was dropped since: its slot may hold another.
  const int16_t liveTable = FLiveBaseRltnIdx > 0 ? FLiveBaseRltnIdx : FResultRltnIdx;
  if (liveTable > 0 && FResultTableAlive.expired())
    return Fail(KStmtExecError, 88, {u"#" + TTdbRelation::Number(liveTable)});
  if (FLiveBaseRltnIdx > 0) return CreateLiveResultRelation();
  if (!FResult) return 0;
  const TTdbQueryRows& rows = *FResult;
  std::vector<std::u16string> names = ResultNames(rows);
  std::vector<TTdbNewColumn> columns;
  for (size_t c = 0; c < rows.GetColumnCount(); ++c) columns.push_back(ResultColumn(rows.Types[c], names[c]));
  int16_t rltnIdx = ReuseResultTable(columns);
  if (rltnIdx == 0) {
    rltnIdx = FCatalog.CreateAndOpenTempTable(u"Result", columns);
    if (rltnIdx < 0) return rltnIdx;
    FResultTableIdx = rltnIdx;
    FResultTableHolder = std::make_unique<TTdbAccessor>(*FCatalog.GetRelation(TTdbRltnIdx(rltnIdx)), u"Result_Holder");
    FResultTableColumns = std::move(columns);
    // The kept table holds one of the session's few table slots: an open that
    // finds none free takes it back unless a cursor reads it.
    FCatalog.AddSlotKeeper(this, [this] {
      // Read by a cursor (the catalogue, the holder and the cursor's accessor): kept.
      TTdbRelation* table = FCatalog.GetRelation(TTdbRltnIdx(FResultTableIdx));
      if (table && table->GetCountAccessors() > 2) return false;
      ReleaseResultTable();
      return true;
    });
  }
  int16_t result = 0;
  {
    TTdbAccessor to(*FCatalog.GetRelation(TTdbRltnIdx(rltnIdx)), u"Result_Writer");
    result = AppendRows(to, rows);
  }
  if (result < 0) {
    FCatalog.RemoveSlotKeeper(this);
    FResultTableHolder.reset();
    FResultTableIdx = 0;
    FCatalog.DeleteTable(TTdbRltnIdx(rltnIdx));
    return result;
  }
  // The records stand in the result's order: a cursor asking for its ORDER BY
  // gets the records as they are (access 100) instead of a new index.
  ClaimResultOrder(*FCatalog.GetRelation(TTdbRltnIdx(rltnIdx)), rows);
  return rltnIdx;
}

}  // namespace tdb
