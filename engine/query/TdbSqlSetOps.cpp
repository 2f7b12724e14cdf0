// Operations over rows of values: duplicate removal, sorting, TOP and the set
// operations. Duplicates are found by sorting row numbers in memory; relies on
// CompareCells for the order of values (NULLs equal to each other, first).
#include "TdbSqlSetOps.h"

#include "TdbBaseTable.h"

#include <algorithm>
#include <numeric>

namespace tdb {

// A value of the column's own type is copied as it is, through the rows' store when one exists.
// Any other type is converted to the column's type, except that a NULL is not converted but set
// through the nullable form of the column's type.
void TTdbQueryRows::Store(TTdbRow& row, size_t column, const TTdbDataValue& value,
                          const TTdbDataType* type) {
  const TTdbDataType* target = Types[column];
  if (type == target) {
    if (TTdbRowArena* store = GetStore()) return type->CopyInto(value, *row[column], *store);
    return type->CopyTo(value, *row[column]);
  }
  if (type->IsNull(value)) return target->GetNullableType(true)->SetNull(*row[column]);
  TTdbDataType::Convert(value, *row[column], type, target, true);
}

// Each side's cells are read with that side's own column types, so two operands with different but
// comparable types can be compared. The column count comes from these rows, so `other` must have
// at least as many columns. The first column that differs decides.
int TTdbQueryRows::CompareRows(size_t x, const TTdbQueryRows& other, size_t y) const {
  const TTdbRow& a = Rows[x];
  const TTdbRow& b = other.Rows[y];
  for (size_t c = 0; c < Types.size(); ++c) {
    int r = CompareCells(*const_cast<TTdbValue&>(a[c]), Types[c], *const_cast<TTdbValue&>(b[c]), other.Types[c]);
    if (r != 0) return r;
  }
  return 0;
}

namespace {

// Row numbers in row order, equal rows in their original order.
std::vector<size_t> SortedRowNumbers(const TTdbQueryRows& rows) {
  std::vector<size_t> order(rows.GetRowCount());
  std::iota(order.begin(), order.end(), size_t(0));
  // Stable, so equal rows keep their original order; CombineRows relies on this when it copies the
  // first rows of each run.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return rows.CompareRows(x, rows, y) < 0; });
  return order;
}

// Runs of equal rows in sorted order: [first, end) of `order`.
template <class F>
void ForEachRun(const TTdbQueryRows& rows, const std::vector<size_t>& order, F&& f) {
  // Every row is compared with the first row of its run. Example: sorted values 1, 1, 2 call f(0,
  // 2) and then f(2, 3).
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && rows.CompareRows(order[i], rows, order[j]) == 0) ++j;
    f(i, j);
    i = j;
  }
}

// How often each left row's value appears on the right.
size_t CountInRight(const TTdbQueryRows& left, size_t row, const TTdbQueryRows& right,
                    const std::vector<size_t>& rightOrder) {
  // rightOrder must already be sorted by CompareRows. The distance between the lower and upper
  // bound is the count. Example: right values 1, 2, 2, 3 and a left row of 2 give positions 1 and
  // 3, so the count is 2.
  auto lower = std::lower_bound(rightOrder.begin(), rightOrder.end(), row, [&](size_t r, size_t l) {
    return right.CompareRows(r, left, l) < 0;
  });
  auto upper = std::upper_bound(lower, rightOrder.end(), row, [&](size_t l, size_t r) {
    return left.CompareRows(l, right, r) < 0;
  });
  return size_t(upper - lower);
}

}  // namespace

// Hashing is used only when every column is of an integer kind. With exactly one such column, the
// number itself is the key. FSeen is used only in the remaining cases.
TTdbDistinctRows::TTdbDistinctRows(TTdbQueryRows& rows)
    : FRows(rows),
      FHashed(std::all_of(rows.Types.begin(), rows.Types.end(),
                          [](const TTdbDataType* t) { return IsIntegerKind(t->GetColumnType()); })),
      FOneNumber(FHashed && rows.Types.size() == 1),
      FSeen(TLess{&rows}) {
  if (FHashed) GrowTable();
}

namespace {

// A cell of an integer kind as (NULL, number). A row's own cell holds its number in
// place, so the type is asked only about a cell that refers to a record.
std::pair<bool, int64_t> IntegerCell(const TTdbDataValue& cell, const TTdbDataType* type) {
  // Both NULL forms come out as (true, 0): a flagged cell, and a 0 under a type that treats zero
  // as NULL. They therefore compare and hash alike.
  if (IsReference(cell)) {
    const bool null = type->IsNull(cell);
    return {null, null ? 0 : type->GetInteger(cell)};
  }
  // Every integer kind is made as a TTdbIntegerType.
  const bool null = cell.Null || (static_cast<const TTdbIntegerType*>(type)->NullIsZero() && cell.Number == 0);
  return {null, null ? 0 : cell.Number};
}

constexpr uint64_t KGolden = 0x9e3779b97f4a7c15u;

}  // namespace

// Each cell's number, or KGolden for a NULL, is XORed in, multiplied and folded, so the order of
// the columns matters. Unequal rows may still share a hash; FindOrKeepHashed confirms a match with
// EqualNumbers.
uint64_t TTdbDistinctRows::HashNumbers(const TTdbRow& row) const {
  uint64_t hash = 0;
  for (size_t c = 0; c < row.size(); ++c) {
    const auto [null, number] = IntegerCell(*const_cast<TTdbValue&>(row[c]), FRows.Types[c]);
    hash = (hash ^ (null ? KGolden : uint64_t(number))) * 0x100000001b3u;
    hash ^= hash >> 29;
  }
  return hash * KGolden;  // the slot is taken from the high bits
}

bool TTdbDistinctRows::EqualNumbers(const TTdbRow& a, const TTdbRow& b) const {
  for (size_t c = 0; c < a.size(); ++c)
    if (IntegerCell(*const_cast<TTdbValue&>(a[c]), FRows.Types[c]) !=
        IntegerCell(*const_cast<TTdbValue&>(b[c]), FRows.Types[c]))
      return false;
  return true;
}

// Doubles the table, or makes 64 slots on the first call. Every entry is placed again from its
// stored key, so no row is rehashed. FSlotBits is changed first, so that SlotOf uses the new
// width.
void TTdbDistinctRows::GrowTable() {
  std::vector<size_t> slots = std::move(FSlots);
  std::vector<uint64_t> keys = std::move(FSlotKeys);
  FSlotBits = FSlotBits == 0 ? 6 : FSlotBits + 1;
  FSlots.assign(size_t(1) << FSlotBits, 0);
  FSlotKeys.assign(FSlots.size(), 0);
  const size_t mask = FSlots.size() - 1;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    size_t at = SlotOf(keys[i]);
    while (FSlots[at]) at = (at + 1) & mask;
    FSlots[at] = slots[i];
    FSlotKeys[at] = keys[i];
  }
}

// The search probes linearly from the hash's slot. A free slot means no equal row exists, and the
// last row is kept there as last + 1, since 0 marks a free slot. A slot with the same hash matches
// only when EqualNumbers agrees. The half-full rule guarantees a free slot, so the loop always
// ends.
size_t TTdbDistinctRows::FindOrKeepHashed(size_t last) {
  const TTdbRow& row = *FLastRow;
  const uint64_t hash = HashNumbers(row);
  const size_t mask = FSlots.size() - 1;
  for (size_t at = SlotOf(hash);; at = (at + 1) & mask) {
    const size_t kept = FSlots[at];
    if (!kept) {
      FSlots[at] = last + 1;
      FSlotKeys[at] = hash;
      // Keeps the table at most half full. For example, with 64 slots the 33rd kept row gives 66 >
      // 64, and the table doubles to 128.
      if (++FHashedCount * 2 > FSlots.size()) GrowTable();
      return last;
    }
    if (FSlotKeys[at] == hash && EqualNumbers(FRows.Rows[kept - 1], row)) return kept - 1;
  }
}

// With a single column, equal keys mean equal rows, so no kept row is read. A negative number
// becomes its unsigned bit pattern, which stays distinct from every other number.
size_t TTdbDistinctRows::FindOrKeepNumber(size_t last) {
  const auto [null, number] = IntegerCell(*(*FLastRow)[0], FRows.Types[0]);
  // A NULL has no number to key on. The first NULL row is kept aside, and every later NULL answers
  // it.
  if (null) {
    if (!FNullRow) FNullRow = last + 1;
    return FNullRow - 1;
  }
  const uint64_t key = uint64_t(number);
  const size_t mask = FSlots.size() - 1;
  for (size_t at = SlotOf(key);; at = (at + 1) & mask) {
    const size_t kept = FSlots[at];
    if (!kept) {
      FSlots[at] = last + 1;
      FSlotKeys[at] = key;
      if (++FHashedCount * 2 > FSlots.size()) GrowTable();
      return last;
    }
    if (FSlotKeys[at] == key) return kept - 1;
  }
}

// After a repeat (FSpare), the same row object is handed out again and FLast stays as it is. The
// mark is taken once the row exists, so Rewind frees only what its cells take while they are being
// filled.
TTdbRow& TTdbDistinctRows::NextRow() {
  if (!FSpare) {
    FLastRow = &FRows.AppendRow();
    FLast = FRows.GetRowCount() - 1;
  }
  TTdbRow& row = *FLastRow;
  FSpare = false;
  FMark = FRows.GetStore()->Mark();  // the row was made by the rows: the store is there
  return row;
}

bool TTdbDistinctRows::KeepLast() { return FindOrKeepLast() == FLast; }

size_t TTdbDistinctRows::FindOrKeepLast() {
  const size_t last = FLast;
  size_t found;
  if (FOneNumber) {
    found = FindOrKeepNumber(last);
  } else if (FHashed) {
    found = FindOrKeepHashed(last);
  } else {
    // set::insert adds no number whose row equals a row already kept. Instead it answers the
    // earlier number.
    found = *FSeen.insert(last).first;
  }
  FSpare = found != last;
  // What a repeated row's cells took from the store is not needed: the row is
  // filled again, or dropped.
  if (FSpare) FRows.GetStore()->Rewind(FMark);
  return found;
}

// When FLast is recomputed with no rows left, it wraps to size_t(-1), and GetKeptCount then gives
// 0.
void TTdbDistinctRows::DropRepeat() {
  if (FSpare) {
    FRows.Rows.pop_back();
    FLastRow = nullptr;
    FLast = FRows.GetRowCount() - 1;
  }
  FSpare = false;
}

// Each old row is swapped into the row NextRow hands out, so its cells move without being copied.
// The place of a repeated row is taken by the next row. Rows pass in their order, so the first of
// any equal rows is the one kept.
void RemoveDuplicateRows(TTdbQueryRows& rows) {
  // The rows pass through the filter again, in their order.
  std::deque<TTdbRow> all = std::move(rows.Rows);
  rows.Rows.clear();
  TTdbDistinctRows distinct(rows);
  for (TTdbRow& row : all) {
    distinct.NextRow().swap(row);
    distinct.KeepLast();
  }
  distinct.DropRepeat();
}

// The keys apply in order. The first key whose cells differ decides, and a descending key reverses
// that comparison. Example: with column 1 descending and then column 0, (1, 5) comes before (2,
// 3).
void SortRows(TTdbQueryRows& rows, const std::vector<TTdbResultSortKey>& keys) {
  if (keys.empty()) return;
  std::vector<size_t> order(rows.GetRowCount());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (const TTdbResultSortKey& key : keys) {
      size_t c = size_t(key.Column);
      int r = CompareCells(*rows.Rows[x][c], rows.Types[c], *rows.Rows[y][c], rows.Types[c]);
      if (r != 0) return key.Ascending ? r < 0 : r > 0;
    }
    return false;
  });
  std::deque<TTdbRow> sorted;
  for (size_t r : order) sorted.push_back(std::move(rows.Rows[r]));
  rows.Rows = std::move(sorted);
}

// Each key adds its 1-based column number, preceded by '-' when descending, and the keys are
// joined by ", ". A column that cannot be indexed, or a definition the table refuses, leaves the
// table's order unchanged.
void ClaimResultOrder(TTdbRelation& table, const TTdbQueryRows& rows) {
  auto* stored = dynamic_cast<TTdbBaseTable*>(&table);
  if (!stored || rows.Order.empty()) return;
  std::u16string specification;
  for (const TTdbResultSortKey& key : rows.Order) {
    if (!TTdbRelation::CanIndexColumnType(table.GetDataType(int16_t(key.Column + 1)))) return;
    if (!specification.empty()) specification += u", ";
    if (!key.Ascending) specification += u'-';
    specification += TTdbRelation::Number(key.Column + 1);
  }
  std::unique_ptr<TTdbSortDef> order;
  if (table.CalcIndexDefinition(specification, false, order) < 0) return;
  stored->SetRecordOrder(*order);
}

void ApplyTop(TTdbQueryRows& rows, int32_t topCount) {
  // A TOP of 0 empties the rows. A count at or above the row count keeps every row.
  if (topCount >= 0 && size_t(topCount) < rows.Rows.size()) rows.Rows.resize(size_t(topCount));
}

namespace {

// The column of `rows` named `name`, or throws error 50 naming it.
size_t ColumnNamed(const TTdbQueryRows& rows, const std::u16string& name) {
  for (size_t c = 0; c < rows.Names.size(); ++c)
    if (EqualText(rows.Names[c], name)) return c;
  throw ETdbEngine(50, name);
}

// Keeps the columns `picked` of every row, in that order.
void ProjectColumns(TTdbQueryRows& rows, const std::vector<size_t>& picked) {
  // Each rebuilt row uses the allocator of the row it replaces. Types changes only after every row
  // has been copied, because `picked` holds the old column numbers. A name that is listed twice
  // picks its column twice.
  for (TTdbRow& row : rows.Rows) {
    TTdbRow kept(picked.size(), row.get_allocator());
    for (size_t k = 0; k < picked.size(); ++k) rows.Types[picked[k]]->CopyTo(*row[picked[k]], *kept[k]);
    row = std::move(kept);
  }
  TTdbQueryRows header;
  for (size_t c : picked) {
    header.Types.push_back(rows.Types[c]);
    header.Names.push_back(rows.Names[c]);
    header.Qualifiers.push_back(c < rows.Qualifiers.size() ? rows.Qualifiers[c] : std::u16string());
  }
  rows.Types = std::move(header.Types);
  rows.Names = std::move(header.Names);
  rows.Qualifiers = std::move(header.Qualifiers);
}

}  // namespace

void PairCorrespondingColumns(const std::vector<std::u16string>& byNames, TTdbQueryRows& left,
                              TTdbQueryRows& right) {
  // Both sides are looked up before either one is projected. A missing name therefore throws while
  // both operands are still unchanged.
  const std::vector<std::u16string> names = byNames.empty() ? left.Names : byNames;
  std::vector<size_t> leftColumns, rightColumns;
  for (const std::u16string& name : names) {
    leftColumns.push_back(ColumnNamed(left, name));
    rightColumns.push_back(ColumnNamed(right, name));
  }
  ProjectColumns(left, leftColumns);
  ProjectColumns(right, rightColumns);
}

TTdbQueryRows CombineRows(TTdbSetOperator op, bool all, TTdbQueryRows left, const TTdbQueryRows& right) {
  if (left.GetColumnCount() != right.GetColumnCount()) throw ETdbEngine(57, u"");
  TTdbQueryRows result;
  result.Names = left.Names;
  result.Qualifiers = left.Qualifiers;
  // Each result column takes the nullable super type of its pair. Values reach the result through
  // Store and are converted to that type.
  for (size_t c = 0; c < left.Types.size(); ++c) {
    const TTdbDataType* type = TTdbDataType::CanCompare(left.Types[c], right.Types[c])
                                   ? TTdbDataType::GetSuperType(left.Types[c], right.Types[c])
                                   : nullptr;
    if (!type)
      throw ETdbEngine(44, TdbUtf8ToUtf16(right.Types[c]->GetSqlName() + "<->" + left.Types[c]->GetSqlName()));
    result.Types.push_back(SqlNullableType(type));
  }
  auto copyRow = [&](const TTdbQueryRows& from, size_t r) {
    TTdbRow& row = result.AppendRow();
    for (size_t c = 0; c < from.Types.size(); ++c)
      result.Store(row, c, *const_cast<TTdbValue&>(from.Rows[r][c]), from.Types[c]);
  };
  // Left rows are appended before right rows, so when duplicates are removed, a left row wins over
  // an equal right row.
  if (op == tsoUnion) {
    for (size_t r = 0; r < left.GetRowCount(); ++r) copyRow(left, r);
    for (size_t r = 0; r < right.GetRowCount(); ++r) copyRow(right, r);
    if (!all) RemoveDuplicateRows(result);
    return result;
  }
  // Example: a run of 3 equal left rows against 1 equal right row keeps 2 rows for EXCEPT ALL, 0
  // for EXCEPT, and 1 for each form of INTERSECT. The result follows the sorted order of the left
  // rows.
  std::vector<size_t> leftOrder = SortedRowNumbers(left);
  std::vector<size_t> rightOrder = SortedRowNumbers(right);
  ForEachRun(left, leftOrder, [&](size_t first, size_t end) {
    size_t onLeft = end - first;
    size_t onRight = CountInRight(left, leftOrder[first], right, rightOrder);
    size_t times;
    if (op == tsoExcept) times = all ? (onLeft > onRight ? onLeft - onRight : 0) : (onRight == 0 ? 1 : 0);
    else times = all ? std::min(onLeft, onRight) : (onRight > 0 ? 1 : 0);
    for (size_t k = 0; k < times; ++k) copyRow(left, leftOrder[first + k]);
  });
  return result;
}

}  // namespace tdb
