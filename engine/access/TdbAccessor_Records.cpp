// Accessors: clones, whole records and single values copied in and out (integers
// and record ids among them), an image of the caller's switched in, records copied
// between accessors (of one relation or of two with columns of the same names),
// the access path chosen for a condition, and the range and marks handed over.
//
// Relies on the relation's value conversions (GetValue, SetValue, PutValue) for
// columns of different types, and on the accessor's own Append, Edit and Post for
// the locks, record ids and memo and blob values of the records it writes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "TdbAccessor.h"

namespace tdb {

std::unique_ptr<TTdbAccessor> TTdbAccessor::CreateClone(TTdbAccessor& source) {
  auto clone = std::make_unique<TTdbAccessor>(*source.FRelation, source.FTag);
  clone->FName = source.FName;
  clone->FIsUnidirectional = source.FIsUnidirectional;
  clone->FCurrentAccessType = source.FCurrentAccessType;
  clone->FCurrentIndexNo = source.FCurrentIndexNo;
  clone->FReverse = source.FReverse;
  clone->FRangeLowerBound = source.FRangeLowerBound;
  clone->FRangeUpperBound = source.FRangeUpperBound;
  clone->FBookmarks.CopyFrom(source.FBookmarks);
  if (source.FFilter) clone->FFilter = source.FFilter->Clone();
  clone->TakeOver(source, tomIgnore);  // the position, the current record and the values read
  return clone;
}

// ---------------------------------------------------------------------------
// Whole records.

int16_t TTdbAccessor::GetRecord(std::span<uint8_t> recBuffer) {
  if (recBuffer.size() < FCurrentRecBuf.size()) return Fail(34, {});
  const uint8_t* record = GetRecordPtr();
  if (!record) return int16_t(-Services().GetLastErrorCode());
  std::memcpy(recBuffer.data(), record, FCurrentRecBuf.size());
  return 0;
}

int16_t TTdbAccessor::SetRecord(std::span<const uint8_t> recBuffer) {
  if (FCurrentEditState == esBrowse || recBuffer.size() < FWorkRecBuf.size()) return Fail(34, {});
  std::memcpy(FWorkRecBuf.data(), recBuffer.data(), FWorkRecBuf.size());
  return 0;
}

int16_t TTdbAccessor::SwitchRecBuffer(std::span<uint8_t> recBuffer) {
  if (FSwitchedRecBuf || recBuffer.size() < FCurrentRecBuf.size()) return Fail(34, {});
  FSwitchedRecBuf = recBuffer.data();
  return 0;
}

int16_t TTdbAccessor::UpdateRecBuf() {
  FCurrentRecBufUpdated = false;
  DropReadValues();
  if (!GetRecordPtr()) return int16_t(-Services().GetLastErrorCode());
  CalcCurrentKey();
  return 0;
}

int16_t TTdbAccessor::InitRecord(bool preset) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  // A new record keeps the id reserved for it.
  int16_t result = FRelation->InitRecord(FWorkRecBuf.data(), preset);
  if (result < 0) return result;
  if (FCurrentEditState == esAppend && FWorkRecordId > 0) FRelation->SetRecordId(FWorkRecBuf.data(), FWorkRecordId);
  std::erase_if(FPendingBlobs, [](const TPending& p) { return p.Written; });
  return 0;
}

// ---------------------------------------------------------------------------
// Single values.

bool TTdbAccessor::GetValue(int16_t fieldNo, TTdbDataValue& value, const TTdbDataType* dataType) {
  const uint8_t* record = RecordHolding(fieldNo);
  return record && FRelation->GetValue(record, fieldNo, value, dataType);
}

int16_t TTdbAccessor::SetValue(int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  return FRelation->SetValue(FWorkRecBuf.data(), fieldNo, value, dataType);
}

int16_t TTdbAccessor::PutFieldValue(int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  return FRelation->PutValue(FWorkRecBuf.data(), fieldNo, value, dataType);
}

// ---------------------------------------------------------------------------
// Records between accessors.

namespace {

bool IsValueOutsideRecord(int16_t type) { return type == ctMemo || type == ctBlob || type == ctWideMemo; }

}  // namespace

// A memo, wide memo or blob value of the source's current record, as this
// accessor's pending value of `fieldNo` (the text converted between the code pages
// of the two columns; a blob into a memo or back is refused with 168).
int16_t TTdbAccessor::ReadInt32(int16_t fieldNo, int32_t& value) {
  const uint8_t* record = RecordHolding(fieldNo);
  if (!record) return int16_t(-Services().GetLastErrorCode());
  try {
    return FRelation->GetInt32(record, fieldNo, value) ? int16_t(1) : int16_t(0);
  } catch (const ETdbEngine& e) {
    return Services().SetLastError(e);
  }
}

int16_t TTdbAccessor::WriteInt32(int16_t fieldNo, int32_t value) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  try {
    FRelation->SetInt64(FWorkRecBuf.data(), fieldNo, value);
    return 0;
  } catch (const ETdbEngine& e) {
    return Services().SetLastError(e);
  }
}

int32_t TTdbAccessor::GetRecordId() {
  if (!FRelation->GetHasRecordId()) return 0;
  const uint8_t* record = FCurrentEditState != esBrowse ? FWorkRecBuf.data() : GetRecordPtr();
  int32_t recordId = 0;
  if (!record) return -Services().GetLastErrorCode();
  return FRelation->GetRecordId(record, recordId) ? recordId : 0;
}

int16_t TTdbAccessor::SetRecordId(int32_t recordId) {
  if (FCurrentEditState == esBrowse || !FRelation->GetHasRecordId() || recordId <= 0) return Fail(34, {});
  FRelation->SetRecordId(FWorkRecBuf.data(), recordId);
  return 0;
}

int16_t TTdbAccessor::CopyOutsideValue(TTdbAccessor& source, int16_t sourceFieldNo, int16_t fieldNo) {
  const int16_t from = source.FRelation->GetDataType(sourceFieldNo), to = FRelation->GetDataType(fieldNo);
  if ((from == ctBlob) != (to == ctBlob)) return Fail(168, {});
  if (to == ctBlob) {
    std::string data;
    int16_t blobType = 0;
    int16_t result = source.GetBlob(sourceFieldNo, data, blobType);
    return result < 0 ? result : SetBlob(fieldNo, blobType, data);
  }
  std::u16string text;
  int16_t result = source.GetMemo(sourceFieldNo, text);
  return result < 0 ? result : SetMemo(fieldNo, text);
}

int16_t TTdbAccessor::AssignRecordFrom(TTdbAccessor& source) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  const uint8_t* record = source.GetRecordPtr();
  if (!record) return int16_t(-source.Services().GetLastErrorCode());
  // The source's record may be its work record: copied first, it stays put while
  // the source loads its memo and blob values.
  const std::vector<uint8_t> image(record, record + source.FCurrentRecBuf.size());
  const int16_t idFieldNo = FRelation->GetRecordIdFieldNo();
  int32_t keptId = 0;
  const bool keepId = idFieldNo > 0 && FRelation->GetRecordId(FWorkRecBuf.data(), keptId);
  if (source.FRelation == FRelation) {
    // The image's memo and blob references are the source record's blocks: this
    // record gets copies of the values instead (below), in blocks of its own.
    std::vector<int32_t> ownBlocks;
    for (int16_t fieldNo = 1; fieldNo <= FRelation->GetColumnCount(); ++fieldNo)
      if (IsValueOutsideRecord(FRelation->GetDataType(fieldNo)))
        ownBlocks.push_back(FRelation->GetBlockIdx(FWorkRecBuf.data(), fieldNo));
    std::memcpy(FWorkRecBuf.data(), image.data(), FWorkRecBuf.size());
    size_t next = 0;
    for (int16_t fieldNo = 1; fieldNo <= FRelation->GetColumnCount(); ++fieldNo)
      if (IsValueOutsideRecord(FRelation->GetDataType(fieldNo)))
        FRelation->SetBlockIdx(FWorkRecBuf.data(), fieldNo, ownBlocks[next++]);
  } else {
    for (int16_t fieldNo = 1; fieldNo <= FRelation->GetColumnCount(); ++fieldNo) {
      if (fieldNo == idFieldNo || IsValueOutsideRecord(FRelation->GetDataType(fieldNo))) continue;
      const int16_t sourceFieldNo = source.FRelation->FindColumn(FRelation->GetFieldName(fieldNo), false);
      if (sourceFieldNo <= 0 || IsValueOutsideRecord(source.FRelation->GetDataType(sourceFieldNo))) continue;
      TTdbValue value;  // owns what a conversion allocates
      const TTdbDataType* type = source.FRelation->GetColumnDef(sourceFieldNo)->GetDataType();
      if (!source.FRelation->GetValue(image.data(), sourceFieldNo, *value, type)) {
        FRelation->SetNull(FWorkRecBuf.data(), fieldNo);
        continue;
      }
      int16_t result = FRelation->SetValue(FWorkRecBuf.data(), fieldNo, *value, type);
      if (result < 0) return result;
    }
  }
  // The record id is the record's own: an edited record keeps its id, a new one
  // the id reserved for it.
  if (keepId) FRelation->SetRecordId(FWorkRecBuf.data(), keptId);
  for (int16_t fieldNo = 1; fieldNo <= FRelation->GetColumnCount(); ++fieldNo) {
    if (!IsValueOutsideRecord(FRelation->GetDataType(fieldNo))) continue;
    const int16_t sourceFieldNo = source.FRelation == FRelation
                                      ? fieldNo
                                      : source.FRelation->FindColumn(FRelation->GetFieldName(fieldNo), false);
    if (sourceFieldNo <= 0 || !IsValueOutsideRecord(source.FRelation->GetDataType(sourceFieldNo))) continue;
    int16_t result = CopyOutsideValue(source, sourceFieldNo, fieldNo);
    if (result < 0) return result;
  }
  return 0;
}

int16_t TTdbAccessor::TransferRecordFrom(TTdbAccessor& source) {
  int16_t result = Append();
  if (result >= 0) result = AssignRecordFrom(source);
  if (result >= 0) result = Post();
  if (result < 0 && FCurrentEditState != esBrowse) Cancel();
  return result;
}

int16_t TTdbAccessor::BeginDuplicate() {
  if (!IsValidRecord()) return Fail(TdbErrRecordNotFound, {});
  // The copy is taken from this accessor's record before Append leaves it.
  TTdbAccessor original(*FRelation, FTag);
  int16_t result = original.GotoRecord(FCurrentRecordNo);
  if (result < 0) return result;
  result = Append();
  if (result < 0) return result;
  result = AssignRecordFrom(original);
  if (result < 0) Cancel();
  return result;
}

int16_t TTdbAccessor::AppendDuplicate() {
  int16_t result = BeginDuplicate();
  if (result >= 0) result = Post();
  if (result < 0 && FCurrentEditState != esBrowse) Cancel();
  return result;
}

int16_t TTdbAccessor::AppendRecord(std::span<const uint8_t> recBuffer) {
  int16_t result = Append();
  if (result < 0) return result;
  const int32_t reserved = FWorkRecordId;
  result = SetRecord(recBuffer);
  // A buffer without an id of its own takes the reserved one.
  int32_t given = 0;
  if (result >= 0 && reserved > 0 && !FRelation->GetRecordId(FWorkRecBuf.data(), given))
    FRelation->SetRecordId(FWorkRecBuf.data(), reserved);
  if (result >= 0) result = Post();
  if (result < 0 && FCurrentEditState != esBrowse) Cancel();
  return result;
}

int16_t TTdbAccessor::ReplaceRecord(std::span<const uint8_t> recBuffer) {
  int16_t result = Edit();
  if (result < 0) return result;
  result = SetRecord(recBuffer);
  if (result >= 0) result = Post();
  if (result < 0 && FCurrentEditState != esBrowse) Cancel();
  return result;
}

// ---------------------------------------------------------------------------
// Access path for a condition, range and marks.

int16_t TTdbAccessor::SetBestAccess(TTdbCondition& condition) {
  std::vector<uint8_t> lower, upper;
  const uint8_t indexNo = condition.FindBestIndexAndBounds(FRelation->GetRltnIdx(), lower, upper);
  IRelationIndexFile* file = indexNo == NoIndexNo ? nullptr : FRelation->GetIndexFile(TTdbIndexNo(indexNo));
  if (!file || !file->IsOpen()) return SetAccess(AccessIdRecordNo, false);
  // Bounds are key bytes: the lower one before every record of its key, the upper
  // one after them.
  TTdbLongIndexInfo low{0, std::move(lower)}, high{INT32_MAX, std::move(upper)};
  return SetRange(TTdbIndexNo(indexNo), low.Key.empty() ? nullptr : &low, high.Key.empty() ? nullptr : &high);
}

bool TTdbAccessor::GetRange(TTdbLongIndexInfo* lowerBound, TTdbLongIndexInfo* upperBound) const {
  if (lowerBound) *lowerBound = FRangeLowerBound.value_or(TTdbLongIndexInfo{});
  if (upperBound) *upperBound = FRangeUpperBound.value_or(TTdbLongIndexInfo{});
  return HasRange();
}

void TTdbAccessor::ExchangeBookmarks(TTdbBookmarkList& bookmarks) {
  TTdbBookmarkList mine(1000);
  mine.CopyFrom(FBookmarks);
  FBookmarks.CopyFrom(bookmarks);
  bookmarks.CopyFrom(mine);
  FBookmarkPos = FCurrentAccessType == tatBookmarks ? FBookmarks.Find(FCurrentRecordNo) : -1;
}

}  // namespace tdb
