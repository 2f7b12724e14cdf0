// The nested-loop walk of a query plan: relation leaves over accessors, join nodes
// with outer-join marks, and the cut that skips tables a failed condition did not
// depend on. Relies on the accessors (record order, index ranges) and on the
// condition evaluation reporting the tables that decided a FALSE.
#include "TdbBaseTable.h"
#include "TdbSqlPlan.h"

#include <algorithm>
#include <cstring>

namespace tdb {

// An accessor's failure inside a walk becomes the engine error it recorded, in its
// own words (not put into its code's template again).
void RaiseAccessError(TTdbAccessor& accessor, int16_t code) {
  throw ETdbEngine::CreateMsg(int16_t(-code), accessor.GetRelation().GetServices().GetLastErrorMsg());
}

namespace {

// An index whose entries name records the table does not hold.
[[noreturn]] void RaiseDamagedIndex(TTdbRelation& relation, int16_t indexNo) {
  IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
  throw ETdbEngine(95, {file ? file->GetName() : relation.GetName()});
}

// Notes `leaf` in `enforcedBy` (one entry per factor of the condition's single AND
// term) for `factor`; false when the condition has no such term or factor.
bool NoteEnforcedFactor(TTdbSearchCondition* condition, TTdbBooleanFactor* factor, const TTdbQueryRelationNode* leaf,
                        std::vector<const TTdbQueryRelationNode*>& enforcedBy) {
  if (!condition || condition->GetTermCount() != 1) return false;
  TTdbBooleanTerm& term = condition->GetTerm(0);
  for (int i = 0; i < term.GetFactorCount(); ++i) {
    if (&term.GetFactor(i) != factor) continue;
    enforcedBy.resize(size_t(term.GetFactorCount()), nullptr);
    enforcedBy[size_t(i)] = leaf;
    return true;
  }
  return false;
}

// The AND of `count` factors, factor i and the leaf that may stand in for it (or
// null) given by `at(i)`, without those whose leaf stands on a row of an exact key
// range: TRUE, or the failing factor's tables in `deciding`.
template <class FactorAt>
TTdbTruth EvaluateAnd(size_t count, const FactorAt& at, TTdbRltnIdxSet& deciding) {
  TTdbTruth result = ttTrue;
  for (size_t i = 0; i < count; ++i) {
    const auto [factor, leaf] = at(i);
    if (leaf && leaf->IsRangeExact()) continue;
    TTdbRltnIdxSet own;
    TTdbTruth t = factor->DoEvaluate(own);
    if (t == ttFalse) {
      deciding = own;
      return ttFalse;
    }
    if (t == ttUnknown) result = ttUnknown;
    deciding |= own;
  }
  return result;
}

// The condition's single AND term, the factors' leaves in `enforcedBy` (none past its end).
TTdbTruth EvaluateResidual(TTdbSearchCondition& condition, const std::vector<const TTdbQueryRelationNode*>& enforcedBy,
                           TTdbRltnIdxSet& deciding) {
  TTdbBooleanTerm& term = condition.GetTerm(0);
  return EvaluateAnd(
      size_t(term.GetFactorCount()),
      [&](size_t i) {
        return std::pair{&term.GetFactor(int(i)), i < enforcedBy.size() ? enforcedBy[i] : nullptr};
      },
      deciding);
}

}  // namespace

// ---------------------------------------------------------------------------
// The tables of a query.

int16_t TTdbQueryTables::Add(std::u16string name, std::u16string alias, TTdbAccessor& accessor) {
  FTables.push_back({std::move(name), std::move(alias), &accessor});
  return int16_t(FTables.size() - 1);
}

int16_t TTdbQueryTables::FindTable(std::u16string_view qualifier) const {
  for (size_t t = 0; t < FTables.size(); ++t)
    if (EqualText(qualifier, FTables[t].Alias) || EqualText(qualifier, FTables[t].Name)) return int16_t(t);
  return -1;
}

int32_t TTdbQueryTables::GetCurrentRecordNo(int16_t pos) const {
  const TTable& table = FTables[size_t(pos)];
  return table.Empty || !table.Accessor->IsValidRecord() ? 0 : table.Accessor->GetRecordNo();
}

bool TTdbQueryTables::FindColumn(std::u16string_view qualifier, std::u16string_view column,
                                 TTdbSqlColumnBinding& binding) const {
  for (size_t t = 0; t < FTables.size(); ++t) {
    const TTable& table = FTables[t];
    if (!qualifier.empty() && !EqualText(qualifier, table.Alias) && !EqualText(qualifier, table.Name)) continue;
    TTdbRelation& relation = table.Accessor->GetRelation();
    int16_t fieldNo = column.empty() ? relation.GetRecordIdFieldNo() : relation.FindColumn(column, false);
    if (fieldNo <= 0) continue;
    binding = {int16_t(t), fieldNo, relation.GetColumnDef(fieldNo)->GetDataType()};
    return true;
  }
  return false;
}

void TTdbQueryTables::ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value) const {
  ReadColumn(rltnPos, fieldNo, value, nullptr);
}

int TTdbQueryTables::ReadInteger(int16_t rltnPos, int16_t fieldNo, int64_t& number) const {
  const TTdbColumnDef& column = *GetAccessor(rltnPos).GetRelation().GetColumnDef(fieldNo);
  const TTdbDataType* type = column.GetDataType();
  if (!IsIntegerKind(type->GetColumnType())) return -1;
  return ReadStoredInteger(rltnPos, *static_cast<const TTdbIntegerType*>(type), column.GetPosition(), number) ? 1 : 0;
}

namespace {

// NULL of a column's kind in `value`, a copy (never a write through a reference).
// A record id has no NULL twin, its 0 reads as NULL: that is what an AUTOINC column
// gives on the empty side of an outer join, or before its table stands on a row.
void SetColumnNull(const TTdbDataType* type, TTdbDataValue& value) {
  if (IsReference(value)) TTdbDataType::DoneValue(value);
  const TTdbDataType* nullable = type->GetNullableType(true);
  if (nullable->GetNullable()) return nullable->SetNull(value);
  nullable->SetInteger(value, 0);
}

}  // namespace

void TTdbQueryTables::ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value,
                                 TTdbByteStore* store) const {
  const TTable& table = FTables[size_t(rltnPos)];
  TTdbRelation& relation = table.Accessor->GetRelation();
  const TTdbColumnDef& column = *relation.GetColumnDef(fieldNo);
  const TTdbDataType* type = column.GetDataType();
  if (table.Empty || !table.Accessor->IsValidRecord()) return SetColumnNull(type, value);
  int16_t columnType = type->GetColumnType();
  if (columnType == ctMemo || columnType == ctWideMemo) {
    // The record holds a reference to the text: the text is read only now, when
    // an expression asks for the column. Only a record being written may hold a
    // text not stored yet, which its accessor keeps; any other 8-bit memo of a
    // stored table is read from the table at once, as the bytes the cell holds
    // (through the accessor it would be widened and narrowed twice), and its
    // length only when it is empty (NULL or '').
    TTdbAccessor& accessor = *table.Accessor;
    const uint8_t* record = accessor.GetRecordPtrExc();
    auto* stored = columnType == ctMemo && accessor.GetEditState() == esBrowse ? dynamic_cast<TTdbBaseTable*>(&relation)
                                                                              : nullptr;
    if (stored) {
      thread_local std::string bytes;
      if (bytes.capacity() > 65536) std::string().swap(bytes);  // a long memo's buffer is not kept
      int16_t result = stored->ReadMemoBytes(relation.GetBlockIdx(record, fieldNo), INT32_MAX, false, bytes);
      if (result < 0) RaiseAccessError(accessor, result);
      if (bytes.empty() && relation.GetRecordMemoLength(record, fieldNo) <= 0)
        return SetColumnNull(type, value);
      if (store) {
        const auto* chars = reinterpret_cast<const uint8_t*>(bytes.data());
        return static_cast<const TTdbStringType*>(type)->SetCharsIn(value, {chars, bytes.size()}, *store);
      }
      return type->SetAnsiString(value, bytes);
    }
    std::u16string text;
    int16_t result = accessor.GetMemo(fieldNo, text);
    if (result < 0) RaiseAccessError(accessor, result);
    if (text.empty() && relation.GetRecordMemoLength(record, fieldNo) <= 0)
      return SetColumnNull(type, value);
    return type->SetWideString(value, text);
  }
  if (columnType == ctBlob) {
    // Likewise the record only refers to the bytes: a result row keeps the bytes
    // themselves, readable after the walk has left the record.
    std::string bytes;
    int16_t blobType = 0;
    int16_t result = table.Accessor->GetBlob(fieldNo, bytes, blobType);
    if (result < 0) RaiseAccessError(*table.Accessor, result);
    if (bytes.empty()) return SetColumnNull(type, value);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    type->SetBytes(value, std::span<const uint8_t>(data, bytes.size()), {});
    value.BlobType = blobType;  // a copy into another table keeps what kind of data it is
    return;
  }
  if (IsIntegerKind(columnType)) {
    // A number is read from its place in the record: no reference cell, no copy.
    int64_t number;
    const uint8_t* stored = table.Accessor->GetRecordPtrExc() + column.GetPosition();
    if (!static_cast<const TTdbIntegerType*>(type)->ReadStored(stored, number))
      return SetColumnNull(type, value);
    // A cell that already holds a number of the column's kind (the same cell is
    // read into row after row) takes the number alone: no general assignment.
    if (value.Assigned && !IsReference(value) && ValueKind(value) == columnType) {
      value.Number = number;
      value.Null = false;
      return;
    }
    if (IsReference(value)) TTdbDataType::DoneValue(value);  // a copy, never a write through it
    return type->SetInteger(value, number);
  }
  // The expression reads the column in the column's own type: a copy of the
  // field, without the general conversion GetValue goes through.
  TTdbValue field;
  type->SetReference(*field, table.Accessor->GetRecordPtrExc() + column.GetPosition());
  if (type->IsNull(*field)) return SetColumnNull(type, value);
  if (store && IsStringKind(columnType)) {
    // A text's characters go straight into the store, without CopyInto asking
    // again whether the field is NULL.
    const auto* text = static_cast<const TTdbStringType*>(type);
    return text->SetCharsIn(value, text->Chars(*field), *store);
  }
  if (store) return type->CopyInto(*field, value, *store);
  type->CopyTo(*field, value);
}

// ---------------------------------------------------------------------------
// Relation leaves.

void TTdbQueryRelationNode::SetIndexRange(TTdbIndexNo indexNo, std::vector<TTdbLevelBound> bounds, bool reverse) {
  FIndexNo = indexNo;
  FTempIndex = nullptr;
  FOnTempIndex = false;
  FBounds = std::move(bounds);
  FReverse = reverse;
  FColumnSources.clear();
}

void TTdbQueryRelationNode::SetTempIndexRange(TTdbQueryTempIndex& index, std::vector<TTdbLevelBound> bounds) {
  SetIndexRange(TTdbIndexNo(0), std::move(bounds), false);
  FIndexNo = -1;
  FTempIndex = &index;
}

bool TTdbQueryRelationNode::UseIndexOrder(TTdbIndexNo indexNo, bool reverse) {
  if (FTempIndex || (FIndexNo >= 0 && FIndexNo != indexNo)) return false;
  FIndexNo = indexNo;
  FReverse = reverse;  // the bounds are key bounds: they hold in either direction
  return true;
}

void TTdbQueryRelationNode::SetRecordOrder() {
  FIndexNo = -1;
  FTempIndex = nullptr;
  FOnTempIndex = false;
  FBounds.clear();
  FReverse = false;
  FColumnSources.clear();
}

void TTdbQueryRelationNode::Reset() {
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  FStarted = false;
  FNoRows = false;
  FRangeExact = false;
  FTables.SetEmpty(FTablePos, false);
  // Off its row first: a change of access then has no current key to work out
  // (a join resets its inner table for every outer row).
  accessor.ToBoT();
  if (FTempIndex) return ResetOnTempIndex();
  // Setting a range sets the access too, keeping the direction when the accessor
  // already walks this index: the inner table of a join, reset for every outer
  // row, sets it only once.
  const bool ranged = FIndexNo >= 0 && !FBounds.empty();
  const bool onPath = ranged && accessor.GetAccessType() == tatIndex && accessor.GetIndexNo() == FIndexNo &&
                      accessor.GetReverse() == FReverse;
  if (!onPath) {
    int16_t result = accessor.SetAccess(FIndexNo < 0 ? AccessIdRecordNo : FIndexNo, FReverse);
    if (result < 0) RaiseAccessError(accessor, result);
  }
  if (ranged) {
    FNoRows = !ApplyRange();
    // A NULL bound left the previous row's range in place: no row is walked, but
    // the accessor is left without one.
    if (FNoRows && onPath) accessor.ClearRange();
  }
  accessor.ToBoT();
}

void TTdbQueryRelationNode::ResetOnTempIndex() {
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  FOnTempIndex = FTempIndex->IsBuilt() || FWalks > 0;
  if (FOnTempIndex) FTempIndex->Refresh();
  if (accessor.GetAccessType() != tatRecordNo || accessor.GetReverse()) {
    int16_t result = accessor.SetAccess(AccessIdRecordNo, false);
    if (result < 0) RaiseAccessError(accessor, result);
  }
  accessor.ToBoT();
  if (!FOnTempIndex) return;  // scanned: every condition is evaluated on every row
  FTempAt = 0;
  FTempEnd = FTempIndex->GetEntryCount();
  FNoRows = !FBounds.empty() && !ApplyRange();
}

const TTdbSortDef* TTdbQueryRelationNode::WalkedIndexDef() const {
  if (FTempIndex) return &FTempIndex->GetIndexDef();
  IRelationIndexFile* file = FTables.GetAccessor(FTablePos).GetRelation().GetIndexFile(TTdbIndexNo(FIndexNo));
  return file ? &file->GetIndexDef() : nullptr;
}

void TTdbQueryRelationNode::SetWalkRange(const TTdbLongIndexInfo* lower, const TTdbLongIndexInfo* upper) {
  if (FTempIndex) {
    std::tie(FTempAt, FTempEnd) = FTempIndex->Range(lower, upper);
    return;
  }
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  int16_t result = accessor.SetRange(TTdbIndexNo(FIndexNo), lower, upper);
  if (result < 0) RaiseAccessError(accessor, result);
}

bool TTdbQueryRelationNode::ApplyRange() {
  // The bound values go into a scratch record and the keys are made from it, as
  // the index makes its own: no trip through text per reset (a join resets the
  // inner table's range once for every outer row).
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  TTdbRelation& relation = accessor.GetRelation();
  const TTdbSortDef* walked = WalkedIndexDef();
  if (!walked) return ApplyRangeAsText();
  const TTdbSortDef& def = *walked;
  FKeyRecord.assign(size_t(std::max(relation.GetRecordSize(), 1)), 0);
  if (HasPointRanges()) return ApplyPointRanges(def);
  if (FColumnSources.size() != 2 * FBounds.size()) FindColumnSources();
  TTdbLongIndexInfo* keys = FRangeKeys;
  int16_t levels[2] = {0, 0};
  bool exact = true;
  bool equal = true;  // every bound level so far has one expression for both bounds
  for (int side = 0; side < 2; ++side) {
    const bool upper = side == 1;
    for (size_t level = 0; level < FBounds.size(); ++level) {
      TTdbExpression* e = upper ? FBounds[level].Upper : FBounds[level].Lower;
      if (!e) break;
      levels[side] = int16_t(level + 1);
      if (upper && e == FBounds[level].Lower) continue;  // the record holds it already
      if (upper) equal = false;
      const int16_t columnNo = def.Items[level].ColumnNo;
      const int copied = CopyColumnImage(FColumnSources[2 * level + size_t(side)], columnNo);
      if (copied == 0) return false;
      if (copied == 1) {
        exact = exact && FBounds[level].MayEnforce;  // the very image of a column of the same type
        continue;
      }
      TTdbDataValue& value = e->Calculate();
      if (e->GetDataType()->IsNull(value)) return false;
      // A value the column cannot hold makes no key: the whole index is walked and
      // the condition alone decides, as it would over a table without the index.
      if (relation.SetValue(FKeyRecord.data(), def.Items[level].ColumnNo, value, e->GetDataType()) < 0) {
        SetWalkRange(nullptr, nullptr);
        return true;
      }
      exact = exact && FBounds[level].MayEnforce && StoredExactly(def, level, *e, value);
    }
    if (levels[side] == 0) continue;
    if (upper && equal && levels[1] == levels[0] && levels[1] == def.LevelCount) {
      keys[1].Key = keys[0].Key;  // an equality on every level of the index: the same key
    } else {
      relation.CalcIndexInfo(FKeyRecord.data(), def, 0, keys[side]);
      // Levels past the bounds take their lowest or highest keys.
      if (levels[side] < def.LevelCount) {
        int16_t result = relation.CompleteIndexInfo(keys[side], def, levels[side], upper);
        if (result < 0) RaiseAccessError(accessor, result);
      }
    }
    keys[side].DateiVerweis = upper ? INT32_MAX : 0;
  }
  SetWalkRange(levels[0] ? &keys[0] : nullptr, levels[1] ? &keys[1] : nullptr);
  FRangeExact = exact;
  return true;
}

bool TTdbQueryRelationNode::ApplyPointRanges(const TTdbSortDef& def) {
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  TTdbRelation& relation = accessor.GetRelation();
  FPointRanges.clear();
  for (TTdbExpression* e : FBounds[0].Points) {
    TTdbDataValue& value = e->Calculate();
    if (e->GetDataType()->IsNull(value)) continue;  // equal to no row
    // A value the column cannot hold makes no key: the whole index is walked and
    // the condition alone decides.
    if (relation.SetValue(FKeyRecord.data(), def.Items[0].ColumnNo, value, e->GetDataType()) < 0) {
      FPointRanges.clear();
      FPointRangeAt = 1;
      SetWalkRange(nullptr, nullptr);
      return true;
    }
    auto& range = FPointRanges.emplace_back();
    relation.CalcIndexInfo(FKeyRecord.data(), def, 0, range.first);
    range.second = range.first;
    if (def.LevelCount > 1) {
      int16_t result = relation.CompleteIndexInfo(range.first, def, 1, false);
      if (result >= 0) result = relation.CompleteIndexInfo(range.second, def, 1, true);
      if (result < 0) RaiseAccessError(accessor, result);
    }
    range.first.DateiVerweis = 0;
    range.second.DateiVerweis = INT32_MAX;
  }
  // In key order, and a key given twice (or two values with one key, as a key cut
  // short or a collation that ignores case gives them) walked once.
  auto compare = [&](const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y) {
    return relation.CompareKeys(def, x, y, 0);
  };
  std::sort(FPointRanges.begin(), FPointRanges.end(),
            [&](const auto& x, const auto& y) { return compare(x.first, y.first) == cmpLess; });
  FPointRanges.erase(std::unique(FPointRanges.begin(), FPointRanges.end(),
                                 [&](const auto& x, const auto& y) { return compare(x.first, y.first) == cmpEqual; }),
                     FPointRanges.end());
  if (FPointRanges.empty()) return false;
  FPointRangeAt = 0;
  return NextPointRange();
}

bool TTdbQueryRelationNode::NextPointRange() {
  if (FPointRangeAt >= FPointRanges.size()) return false;
  // Backwards (an index order walked in reverse) the last key first.
  const size_t at = FReverse ? FPointRanges.size() - 1 - FPointRangeAt : FPointRangeAt;
  ++FPointRangeAt;
  SetWalkRange(&FPointRanges[at].first, &FPointRanges[at].second);
  return true;
}

void TTdbQueryRelationNode::FindColumnSources() {
  FColumnSources.assign(2 * FBounds.size(), {});
  for (size_t level = 0; level < FBounds.size(); ++level) {
    TTdbExpression* bounds[2] = {FBounds[level].Lower, FBounds[level].Upper};
    for (size_t side = 0; side < 2; ++side) {
      if (!bounds[side]) continue;
      const auto* factor = dynamic_cast<const TTdbSimpleFactor*>(bounds[side]->GetSimpleFactor());
      if (!factor || factor->GetSign() != sfsNone) continue;
      if (factor->IsColumnName()) {
        const TTdbSqlColumnBinding& binding = factor->GetBinding();
        if (binding.RltnPos >= 0 && binding.RltnPos < FTables.GetCount() && binding.RltnPos != FTablePos)
          FColumnSources[2 * level + side] = {&FTables, binding.RltnPos, binding.FieldNo};
      } else if (factor->IsOuterReference() && factor->GetVariable()) {
        // The enclosing query's row stands on the column's record whenever this
        // sub-query runs: its variable is refreshed from there just before.
        const TTdbSqlVariable::TColumnSource& outer = factor->GetVariable()->GetColumnSource();
        const auto* tables = dynamic_cast<const TTdbQueryTables*>(outer.Tables);
        if (tables && tables != &FTables && outer.RltnPos >= 0 && outer.RltnPos < tables->GetCount())
          FColumnSources[2 * level + side] = {tables, outer.RltnPos, outer.FieldNo};
      }
    }
  }
}

int TTdbQueryRelationNode::CopyColumnImage(TColumnSource source, int16_t columnNo) {
  if (!source.Tables) return -1;
  const TTdbQueryTables& tables = *source.Tables;
  TTdbAccessor& from = tables.GetAccessor(source.RltnPos);
  TTdbRelation& fromRelation = from.GetRelation();
  TTdbRelation& relation = FTables.GetAccessor(FTablePos).GetRelation();
  const TTdbColumnDef* sourceColumn = fromRelation.GetColumnDef(source.FieldNo);
  const TTdbColumnDef* keyColumn = relation.GetColumnDef(columnNo);
  // The same type object: the same image, null flag included.
  if (!sourceColumn || !keyColumn || sourceColumn->GetDataType() != keyColumn->GetDataType() ||
      !IsIntegerKind(keyColumn->GetColumnType()))
    return -1;
  if (tables.IsEmpty(source.RltnPos) || !from.IsValidRecord()) return 0;
  const uint8_t* record = from.GetRecordPtrExc();
  const TTdbDataType* type = keyColumn->GetDataType();
  TTdbValue field;
  fromRelation.GetFieldRef(record, source.FieldNo, *field);
  if (type->IsNull(*field)) return 0;
  std::memcpy(FKeyRecord.data() + keyColumn->GetPosition(), record + sourceColumn->GetPosition(),
              size_t(type->GetDataSize()));
  return 1;
}

bool TTdbQueryRelationNode::StoredExactly(const TTdbSortDef& def, size_t level, TTdbExpression& e,
                                          TTdbDataValue& value) {
  TTdbRelation& relation = FTables.GetAccessor(FTablePos).GetRelation();
  const TTdbDataType* column = relation.GetColumnDef(def.Items[level].ColumnNo)->GetDataType();
  const TTdbDataType* type = e.GetDataType();
  // A number of the column's own integer kind (a join on a key) goes in unchanged;
  // the check runs once per outer row, so it is answered without reading it back.
  if (IsIntegerKind(column->GetColumnType()) && type->GetColumnType() == column->GetColumnType())
    return !type->IsNull(value);
  TTdbValue stored;
  relation.GetFieldRef(FKeyRecord.data(), def.Items[level].ColumnNo, *stored);
  if (column->IsNull(*stored)) return false;
  if (IsIntegerKind(column->GetColumnType())) return column->GetInteger(*stored) == type->GetInteger(value);
  // Texts: the same characters, none of them a 0 (which compares as a prefix bound).
  std::u16string kept = column->ConvertToString(*stored), asked = type->ConvertToString(value);
  return kept == asked && kept.find(u'\0') == std::u16string::npos;
}

bool TTdbQueryRelationNode::ApplyRangeAsText() {
  // Key texts, one part per level; the unit separator keeps parts apart.
  constexpr char16_t separator = u'\x1f';
  std::u16string lower, upper;
  bool lowerOpen = false, upperOpen = false;
  for (size_t level = 0; level < FBounds.size(); ++level) {
    const TTdbLevelBound& bound = FBounds[level];
    auto part = [&](TTdbExpression* e, std::u16string& text, bool& open) {
      if (open) return true;
      if (!e) return open = true, true;
      TTdbDataValue& value = e->Calculate();
      if (e->GetDataType()->IsNull(value)) return false;
      if (level > 0) text += separator;
      text += e->GetDataType()->ConvertToString(value);
      return true;
    };
    if (!part(bound.Lower, lower, lowerOpen) || !part(bound.Upper, upper, upperOpen)) return false;
  }
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  int16_t result = accessor.SetRange(TTdbIndexNo(FIndexNo), lower, upper, separator);
  if (result < 0) RaiseAccessError(accessor, result);
  return true;
}

int16_t TTdbQueryRelationNode::FindNext(int16_t cutPos) {
  if (FNoRows) return KStepExhausted;
  TTdbAccessor& accessor = FTables.GetAccessor(FTablePos);
  if (FOnTempIndex) return NextOnTempIndex(cutPos);
  int16_t result;
  if (!FStarted) {
    FStarted = true;
    ++FWalks;
    result = accessor.First();
  } else {
    if (cutPos < FPlanPos) return KStepExhausted;
    result = accessor.Next();
  }
  while ((result == -19 || result == -11) && HasPointRanges() && NextPointRange()) result = accessor.First();
  if (result == 0) return KStepFound;
  if (result == -19 || result == -11) return KStepExhausted;
  RaiseAccessError(accessor, result);
}

int16_t TTdbQueryRelationNode::NextOnTempIndex(int16_t cutPos) {
  if (!FStarted) {
    FStarted = true;
    ++FWalks;
  } else {
    if (cutPos < FPlanPos) return KStepExhausted;
    ++FTempAt;
  }
  while (FTempAt >= FTempEnd && HasPointRanges() && NextPointRange()) {
  }
  if (FTempAt >= FTempEnd) {
    FTables.GetAccessor(FTablePos).ToBoT();
    return KStepExhausted;
  }
  FTempIndex->StandOn(FTempAt);
  return KStepFound;
}

std::u16string TTdbQueryRelationNode::DescribeAccess() const {
  TTdbRelation& relation = FTables.GetAccessor(FTablePos).GetRelation();
  if (FTempIndex)
    return u"temporary index (" +
           relation.CalcIndexSpecification(FTempIndex->GetIndexDef(), true, false, 0, false) + u")";
  if (FIndexNo < 0) return u"record order";
  IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(FIndexNo));
  std::u16string text = u"index " + (file ? file->GetName() : TTdbRelation::Number(FIndexNo));
  if (FReverse) text += u" reversed";
  if (HasPointRanges()) text += TdbFormat(u", a key range per value of %d", {int32_t(FBounds[0].Points.size())});
  else if (!FBounds.empty()) text += TdbFormat(u", %d levels bounded", {int32_t(FBounds.size())});
  return text;
}

void TTdbQueryRelationNode::AppendRecordNos(std::vector<int32_t>& out) const {
  out.push_back(FTables.GetCurrentRecordNo(FTablePos));
}

// ---------------------------------------------------------------------------
// Join nodes.

TTdbQueryOperatorNode::TTdbQueryOperatorNode(TTdbJoinType joinType, std::unique_ptr<TTdbQueryExecNode> left,
                                             std::unique_ptr<TTdbQueryExecNode> right, TTdbSearchCondition* on)
    : FJoinType(joinType), FLeft(std::move(left)), FRight(std::move(right)), FOn(on) {}

void TTdbQueryOperatorNode::Reset() {
  FLeft->Reset();
  FRight->Reset();
  FLeftValid = FLeftMatched = FOuterPhase = FDone = false;
  FMatchedRight.clear();
}

bool TTdbQueryOperatorNode::SetEnforcedOnFactor(TTdbBooleanFactor* factor, const TTdbQueryRelationNode* leaf) {
  // The leaf must stand on its row whenever the join tests its ON: it is one of
  // the join's own tables or placed before them.
  std::vector<TTdbQueryRelationNode*> leaves;
  AppendLeaves(leaves);
  if (leaf->GetPlanPos() > leaves.back()->GetPlanPos()) return false;
  if (FJoinType == tjtInnerJoin && NoteEnforcedFactor(FOn, factor, leaf, FOnEnforcedBy)) return true;
  return FLeft->SetEnforcedOnFactor(factor, leaf) || FRight->SetEnforcedOnFactor(factor, leaf);
}

bool TTdbQueryOperatorNode::OnHolds() {
  if (!FOn) return true;
  TTdbRltnIdxSet deciding;
  if (FOnEnforcedBy.empty()) return FOn->Evaluate(deciding);
  return EvaluateResidual(*FOn, FOnEnforcedBy, deciding) == ttTrue;
}

void TTdbQueryOperatorNode::MarkRightMatched() {
  FScratch.clear();
  FRight->AppendRecordNos(FScratch);
  FMatchedRight.insert(FScratch);
}

int16_t TTdbQueryOperatorNode::FindNext(int16_t cutPos) {
  if (FDone) return KStepExhausted;
  if (FOuterPhase) return NextUnmatchedRight();
  const bool preserveLeft = FJoinType == tjtLeftOuterJoin || FJoinType == tjtFullOuterJoin;
  // A full join must see every pair of its operands to know which right rows were
  // matched, so nothing inside it is cut.
  if (FJoinType == tjtFullOuterJoin) cutPos = KNoCut;
  int16_t rightCut = cutPos;
  for (;;) {
    if (!FLeftValid) {
      if (FLeft->FindNext(cutPos) != KStepFound) {
        if (FJoinType != tjtFullOuterJoin) return FDone = true, KStepExhausted;
        FOuterPhase = true;
        FLeft->SetEmpty(true);
        FRight->Reset();
        return NextUnmatchedRight();
      }
      cutPos = rightCut = KNoCut;  // the left side moved: nothing after it is cut
      FLeftValid = true;
      FLeftMatched = false;
      FRight->Reset();
    }
    bool skipped = rightCut < FRight->GetFirstPlanPos();
    int16_t step = FRight->FindNext(rightCut);
    rightCut = KNoCut;
    if (step == KStepFound) {
      if (!OnHolds()) continue;
      FLeftMatched = true;
      if (FJoinType == tjtFullOuterJoin) MarkRightMatched();
      return KStepFound;
    }
    FLeftValid = false;
    // A right side cut away was not walked out: the failed condition depended on
    // the left row alone, so the row with an empty right side fails it as well.
    if (preserveLeft && !FLeftMatched && !skipped) {
      FRight->SetEmpty(true);
      return KStepFound;
    }
  }
}

int16_t TTdbQueryOperatorNode::NextUnmatchedRight() {
  for (;;) {
    if (FRight->FindNext(KNoCut) != KStepFound) return FDone = true, KStepExhausted;
    FScratch.clear();
    FRight->AppendRecordNos(FScratch);
    if (!FMatchedRight.count(FScratch)) return KStepFound;
  }
}

void TTdbQueryOperatorNode::SetEmpty(bool empty) {
  FLeft->SetEmpty(empty);
  FRight->SetEmpty(empty);
}

void TTdbQueryOperatorNode::AppendRecordNos(std::vector<int32_t>& out) const {
  FLeft->AppendRecordNos(out);
  FRight->AppendRecordNos(out);
}

void TTdbQueryOperatorNode::AppendLeaves(std::vector<TTdbQueryRelationNode*>& out) {
  FLeft->AppendLeaves(out);
  FRight->AppendLeaves(out);
}

// ---------------------------------------------------------------------------
// The plan.

void TTdbQueryExecutionPlan::BeginBuild() {
  FBuildingStack.clear();
  FRoot.reset();
  FLeaves.clear();
}

void TTdbQueryExecutionPlan::AddRelation(int16_t tablePos) {
  FBuildingStack.push_back(std::make_unique<TTdbQueryRelationNode>(FTables, tablePos));
}

void TTdbQueryExecutionPlan::AddOperator(TTdbJoinType joinType, TTdbSearchCondition* on) {
  if (FBuildingStack.size() < 2) throw ETdbEngine(9999, u"join without two operands");
  auto right = std::move(FBuildingStack.back());
  FBuildingStack.pop_back();
  auto left = std::move(FBuildingStack.back());
  FBuildingStack.pop_back();
  if (joinType == tjtRightOuterJoin) {
    std::swap(left, right);
    joinType = tjtLeftOuterJoin;
  }
  FBuildingStack.push_back(std::make_unique<TTdbQueryOperatorNode>(joinType, std::move(left), std::move(right), on));
}

void TTdbQueryExecutionPlan::EndBuild() {
  if (FBuildingStack.size() != 1) throw ETdbEngine(9999, u"plan without a single root");
  FRoot = std::move(FBuildingStack.back());
  FBuildingStack.clear();
  FRoot->AppendLeaves(FLeaves);
  FRltnIdxVector.clear();
  FPlanPosOfTable.assign(size_t(FTables.GetCount()), -1);
  for (size_t pos = 0; pos < FLeaves.size(); ++pos) {
    FLeaves[pos]->SetPlanPos(int16_t(pos));
    FRltnIdxVector.push_back(FLeaves[pos]->GetTablePos());
    FPlanPosOfTable[size_t(FLeaves[pos]->GetTablePos())] = int16_t(pos);
  }
}

int16_t TTdbQueryExecutionPlan::GetRltnPos(int16_t tablePos) const { return FPlanPosOfTable[size_t(tablePos)]; }

TTdbQueryRelationNode* TTdbQueryExecutionPlan::FindRelation(int16_t tablePos) const {
  int16_t pos = GetRltnPos(tablePos);
  return pos < 0 ? nullptr : FLeaves[size_t(pos)];
}

void TTdbQueryExecutionPlan::SetEnforcedFactor(TTdbBooleanFactor* factor, const TTdbQueryRelationNode* leaf) {
  FCompiledFor = nullptr;  // split again with the leaf
  if (NoteEnforcedFactor(FSearchCondition, factor, leaf, FEnforcedBy)) return;
  if (FRoot) FRoot->SetEnforcedOnFactor(factor, leaf);
}

void TTdbQueryExecutionPlan::Reset() {
  CheckIndexesOpen();
  CompileCondition();
  for (auto& index : FTemporaryIndexes) index->PlanReset();
  FRowAccessCount = 0;
  FRoot->Reset();
}

void TTdbQueryExecutionPlan::CompileCondition() {
  FIntegerFilters.clear();
  FResidual.clear();
  FLatestFilterPos = -1;
  FCompiledFor = FSearchCondition;
  if (!FSearchCondition || FSearchCondition->GetTermCount() != 1) return;
  const TTdbSqlNameResolver* own = &FTables;
  TTdbBooleanTerm& term = FSearchCondition->GetTerm(0);
  for (int i = 0; i < term.GetFactorCount(); ++i) {
    TTdbBooleanFactor& factor = term.GetFactor(i);
    const TTdbQueryRelationNode* leaf = size_t(i) < FEnforcedBy.size() ? FEnforcedBy[size_t(i)] : nullptr;
    const TTdbBooleanFactor::TIntegerTest* test = leaf ? nullptr : factor.GetIntegerTest();
    // Only a column of this plan's tables: one of an enclosing query is no row of ours.
    const TTdbSqlColumnBinding* binding = test && test->Column->GetResolver() == own ? &test->Column->GetBinding() : nullptr;
    const TTdbColumnDef* column = nullptr;
    if (binding && binding->RltnPos >= 0 && binding->RltnPos < FTables.GetCount())
      column = FTables.GetAccessor(binding->RltnPos).GetRelation().GetColumnDef(binding->FieldNo);
    const int16_t planPos = column ? GetRltnPos(binding->RltnPos) : int16_t(-1);
    if (planPos < 0 || !IsIntegerKind(column->GetDataType()->GetColumnType())) {
      FResidual.push_back({&factor, leaf});
      continue;
    }
    // Under NOT a known outcome is the opposite comparison's; an unknown one stays unknown.
    const TTdbComparisonOperator op = factor.GetIsNot() ? NegatedComparison(test->Op) : test->Op;
    FIntegerFilters.push_back({test->Fixed ? nullptr : test, static_cast<const TTdbIntegerType*>(column->GetDataType()),
                               int32_t(column->GetPosition()), binding->RltnPos, planPos, op,
                               test->Fixed && !test->FixedNull, test->FixedNumber});
    FLatestFilterPos = std::max(FLatestFilterPos, planPos);
  }
}

TTdbTruth TTdbQueryExecutionPlan::EvaluateFilter(const TIntegerFilter& filter) const {
  int64_t column = 0, constant = filter.Constant;
  const bool present = FTables.ReadStoredInteger(filter.TablePos, *filter.Type, filter.Position, column);
  // A parameter is read even beside a NULL column: one without a value fails.
  const bool known = (filter.Test ? filter.Test->ReadParameter(constant) : filter.ConstantKnown) && present;
  if (!known) return ttUnknown;
  return TTdbBooleanFactor::TIntegerTest::Holds(filter.Op, column, constant) ? ttTrue : ttFalse;
}

TTdbTruth TTdbQueryExecutionPlan::EvaluateResidual(TTdbRltnIdxSet& deciding) const {
  return EvaluateAnd(
      FResidual.size(), [&](size_t i) { return std::pair{FResidual[i].Factor, FResidual[i].EnforcedBy}; }, deciding);
}

void TTdbQueryExecutionPlan::CheckBreak() {
  if (!FServices && FTables.GetCount() > 0) FServices = &FTables.GetAccessor(0).GetRelation().GetServices();
  // A stop asked while the statement runs (Ctrl-C in the shell) ends the walk
  // between two rows, where nothing is half done.
  if (FServices && FServices->BreakRequested() && FServices->TakeBreak()) throw ETdbEngine(114, u"");
}

bool TTdbQueryExecutionPlan::Accepts(int16_t& cut) {
  cut = KNoCut;
  if (!FSearchCondition) return true;
  if (FCompiledFor != FSearchCondition) CompileCondition();
  // The integer filters first: a FALSE there decides with the filter's table alone.
  // Kept small, so that the walk's loop holds it: most rows of a filtered scan end here.
  bool unknown = false;
  for (const TIntegerFilter& filter : FIntegerFilters) {
    const TTdbTruth t = EvaluateFilter(filter);
    if (t == ttFalse) {
      cut = filter.PlanPos;
      return false;
    }
    unknown |= t == ttUnknown;
  }
  return AcceptsBeyondFilters(unknown, cut);
}

bool TTdbQueryExecutionPlan::AcceptsBeyondFilters(bool unknown, int16_t& cut) {
  // A single AND term (the usual WHERE) is walked factor by factor here, one call
  // level less per row than the general OR of ANDs.
  TTdbRltnIdxSet deciding;
  const TTdbTruth truth = FSearchCondition->GetTermCount() != 1 ? FSearchCondition->EvaluateTruth(deciding)
                          : FResidual.empty()                  ? ttTrue
                                                               : EvaluateResidual(deciding);
  if (truth == ttTrue && !unknown) return true;
  // Cut back to the latest table the outcome depended on: the rows of every table
  // after it cannot change it. A condition of constants alone cuts nothing. An
  // outcome not FALSE depended on every factor, the filters' tables too.
  int16_t latest = truth == ttFalse ? int16_t(-1) : FLatestFilterPos;
  for (size_t t = 0; t < FPlanPosOfTable.size(); ++t)
    if (deciding.test(t)) latest = std::max(latest, FPlanPosOfTable[t]);
  if (latest >= 0) cut = latest;
  return false;
}

bool TTdbQueryExecutionPlan::FindNext() {
  int16_t cut = KNoCut;
  for (;;) {
    CheckBreak();
    if (FRoot->FindNext(cut) != KStepFound) return false;
    ++FRowAccessCount;
    if (Accepts(cut)) return true;
  }
}

bool TTdbQueryExecutionPlan::WalkRangeInBulk(const TAcceptedRow& accept) {
  // The records wait in memory between the two passes; a range whose records
  // take more than this walks row by row.
  constexpr size_t KMaxBulkBytes = size_t(64) << 20;
  if (FLeaves.size() != 1 || !FLeaves[0]->WalksIndexForward()) return false;
  Reset();
  if (FLeaves[0]->HasNoRows()) return true;
  TTdbAccessor& accessor = FTables.GetAccessor(FLeaves[0]->GetTablePos());
  std::vector<int32_t> recordNos;
  const int16_t result = accessor.CollectRangeRecordNos(recordNos);
  if (result > 0) return false;
  if (result < 0) RaiseAccessError(accessor, result);
  const size_t recordSize = size_t(std::max(accessor.GetRelation().GetRecordSize(), 1));
  if (recordNos.size() > KMaxBulkBytes / recordSize) return false;
  FRowAccessCount = int32_t(recordNos.size());
  if (recordNos.empty()) return true;
  // Off the index: a record stood on by number then needs no key of its own.
  if (const int16_t access = accessor.SetAccess(AccessIdRecordNo, false); access < 0)
    RaiseAccessError(accessor, access);
  // The session's kept buffer: a fresh one of some megabytes would fault in every
  // page on this walk's first write to it.
  TTdbServices& services = accessor.GetRelation().GetServices();
  struct TLent {
    TTdbServices& Services;
    TTdbServices::TScratch Scratch;
    ~TLent() { Services.GiveBackScratch(std::move(Scratch)); }
  } lent{services, services.TakeScratch(recordNos.size() * recordSize)};
  uint8_t* const records = lent.Scratch.Bytes.get();
  ReadInStorageOrder(accessor, recordNos, records);
  int16_t cut;
  for (size_t place = 0; place < recordNos.size(); ++place) {
    CheckBreak();
    accessor.StandOnRecord(recordNos[place], {records + place * recordSize, recordSize});
    if (Accepts(cut)) accept();
  }
  return true;
}

void TTdbQueryExecutionPlan::ReadInStorageOrder(TTdbAccessor& accessor, const std::vector<int32_t>& recordNos,
                                                uint8_t* records) {
  // The numbers ascending, each with its place in the range: counted into a table
  // by number when the range holds a fair share of the numbers, else sorted.
  const auto [low, high] = std::minmax_element(recordNos.begin(), recordNos.end());
  if (*low <= 0) RaiseDamagedIndex(accessor.GetRelation(), FLeaves[0]->GetIndexNo());
  std::vector<int32_t> ascending, places;
  ascending.reserve(recordNos.size());
  places.reserve(recordNos.size());
  if (size_t(*high) <= 16 * recordNos.size()) {
    std::vector<int32_t> placeOf(size_t(*high) + 1, -1);
    for (size_t place = 0; place < recordNos.size(); ++place) placeOf[size_t(recordNos[place])] = int32_t(place);
    for (size_t recordNo = 1; recordNo < placeOf.size(); ++recordNo) {
      if (placeOf[recordNo] < 0) continue;
      ascending.push_back(int32_t(recordNo));
      places.push_back(placeOf[recordNo]);
    }
  } else {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    pairs.reserve(recordNos.size());
    for (size_t place = 0; place < recordNos.size(); ++place) pairs.emplace_back(recordNos[place], int32_t(place));
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [recordNo, place] : pairs) {
      ascending.push_back(recordNo);
      places.push_back(place);
    }
  }
  // A number listed twice would leave a place unread.
  if (ascending.size() != recordNos.size()) RaiseDamagedIndex(accessor.GetRelation(), FLeaves[0]->GetIndexNo());
  const size_t recordSize = size_t(std::max(accessor.GetRelation().GetRecordSize(), 1));
  const int16_t result =
      accessor.ReadRecords(ascending, [&](size_t i) { return records + size_t(places[i]) * recordSize; });
  // An entry naming no record: the index no longer matches the table.
  if (result == -TdbErrRecordNotFound) RaiseDamagedIndex(accessor.GetRelation(), FLeaves[0]->GetIndexNo());
  if (result < 0) RaiseAccessError(accessor, result);
}

std::u16string TTdbQueryExecutionPlan::Describe() const {
  std::u16string text;
  for (const TTdbQueryRelationNode* leaf : FLeaves) {
    if (!text.empty()) text += u"; ";
    text += FTables.GetName(leaf->GetTablePos()) + u": " + leaf->DescribeAccess();
  }
  return text;
}

void TTdbQueryExecutionPlan::GetRecordNos(std::vector<int32_t>& out) const {
  out.clear();
  FRoot->AppendRecordNos(out);
}

}  // namespace tdb
