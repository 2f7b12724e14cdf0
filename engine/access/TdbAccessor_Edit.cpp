// Accessors: editing, appending, posting and deleting records, and the memo and
// blob values read or written for the current or the work record.
//
// A value is kept as it is stored: a memo as 8-bit text in the code page of its
// column's collation, a blob as its two type bytes followed by the data, a wide
// memo as UTF-16. Relies on the relation's edit locks (one record per accessor)
// and on its record-id operations for appended records.
#include <chrono>
#include <cstring>
#include <thread>

#include "TdbAccessor.h"
#include "TdbCodePage.h"
#include "TdbCollation.h"

namespace tdb {

namespace {

bool IsBlobColumnType(int16_t type) { return type == ctMemo || type == ctBlob || type == ctWideMemo; }

const TTdbCodePage& MemoCodePage(const TTdbRelation& relation, int16_t fieldNo) {
  const TTdbColumnDef* column = relation.GetColumnDef(fieldNo);
  auto* text = column ? dynamic_cast<const TTdbStringType*>(column->GetDataType()) : nullptr;
  return text ? text->GetCollation().GetCodePage() : TTdbCodePage::Get(1252);
}

// The bytes a reader sees of a value: a blob without its type, a wide memo as
// little-endian UTF-16.
std::string_view ValueBytes(int16_t type, const TTdbBlobData& value, std::string& scratch) {
  if (type == ctWideMemo) {
    scratch.resize(value.WideData.size() * 2);
    for (size_t i = 0; i < value.WideData.size(); ++i) {
      scratch[2 * i] = char(value.WideData[i] & 0xFF);
      scratch[2 * i + 1] = char(value.WideData[i] >> 8);
    }
    return scratch;
  }
  if (type == ctBlob) return value.AnsiData.size() < 2 ? std::string_view() : std::string_view(value.AnsiData).substr(2);
  return value.AnsiData;
}

int16_t BlobTypeOf(int16_t type, const TTdbBlobData& value) {
  if (type != ctBlob || value.AnsiData.size() < 2) return 0;
  return int16_t(uint16_t(uint8_t(value.AnsiData[0]) | uint8_t(value.AnsiData[1]) << 8));
}

}  // namespace

// ---------------------------------------------------------------------------
// Editing.

int16_t TTdbAccessor::Edit() {
  // Editing needs the relation's edit right. Without it the call fails at once and no lock is
  // taken.
  if (!(FRelation->GetRights() & RightEdit)) return Fail(160, {FRelation->GetName()});
  // Any edit or append still open is cancelled first. This releases its edit lock or gives back
  // its reserved record id.
  if (FCurrentEditState != esBrowse) Cancel();
  if (!IsValidRecord()) return Fail(TdbErrRecordNotFound, {});
  // The lock is retried until this much time has passed. A negative timeout is clamped to 0, so at
  // least one attempt is made.
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::milliseconds(std::max(Services().GetLockingTimeout(), 0));
  int16_t result;
  // Each attempt holds the relation's read count only around the check and releases it before
  // sleeping, so other accessors can move on meanwhile. A failing WaitRead ends the loop at once,
  // without retrying.
  for (;;) {
    result = FRelation->WaitRead();
    if (result < 0) return result;
    // FEditsUnderWrite picks which of the relation's two edit checks takes the lock for
    // FCurrentRecordNo.
    result = FEditsUnderWrite ? FRelation->CheckEditUnderWrite(FCurrentRecordNo, this)
                              : FRelation->CheckEdit(FCurrentRecordNo, this);
    FRelation->EndRead();
    if (result >= 0 || std::chrono::steady_clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(KEditRetryMs));
  }
  if (result < 0) return result;
  // Clearing this makes GetRecordPtr read the record again, so the work copy shows what is stored
  // once the lock is held.
  FCurrentRecBufUpdated = false;
  const uint8_t* record = GetRecordPtr();
  // If the record cannot be read, the lock just taken is released. The service's last error code
  // is returned negated.
  if (!record) {
    int16_t code = int16_t(-Services().GetLastErrorCode());
    FRelation->EndEdit(FCurrentRecordNo);
    return code;
  }
  std::memcpy(FWorkRecBuf.data(), record, FWorkRecBuf.size());
  // FWorkRecordNo ties the work copy and its lock to this record. Post and Cancel use it, not the
  // current position.
  FWorkRecordNo = FCurrentRecordNo;
  FWorkRecordGone = false;
  FCurrentEditState = esEdit;
  return 0;
}

int16_t TTdbAccessor::Append() {
  if (!(FRelation->GetRights() & RightAppend)) return Fail(34, {});
  if (FCurrentEditState != esBrowse) Cancel();
  // The work buffer is initialized with preset true. BerechneFormeln with clpInitialization then
  // fills in the computed values.
  int16_t result = FRelation->InitRecord(FWorkRecBuf.data(), true);
  // A new row starts with its columns' default values.
  if (result >= 0) result = FRelation->BerechneFormeln(FWorkRecBuf.data(), clpInitialization);
  if (result < 0) return result;
  FWorkRecordId = 0;
  // An id found in the initialized buffer stays in FWorkRecordId. If the row is never stored,
  // Cancel hands it to CancelAutoNum.
  if (FRelation->GetHasRecordId()) FRelation->GetRecordId(FWorkRecBuf.data(), FWorkRecordId);
  // The position is saved for Cancel. SetCurrent(0) leaves the accessor on no record while the new
  // row is edited.
  FSavedRecordNo = FCurrentRecordNo;
  SetCurrent(0);
  FCurrentSequenceNo = -1;
  FWorkRecordNo = 0;
  FWorkRecordGone = false;
  FCurrentEditState = esAppend;
  return 0;
}

void TTdbAccessor::EndEditState() {
  // Only written values are dropped here. Values merely read stay loaded until DropReadValues.
  std::erase_if(FPendingBlobs, [](const TPending& p) { return p.Written; });
  // -1 marks that no work record is held.
  FWorkRecordNo = -1;
  FWorkRecordId = 0;
  FWorkRecordGone = false;
  FCurrentEditState = esBrowse;
  FCurrentRecBufUpdated = false;
}

int16_t TTdbAccessor::Post() {
  // Post needs an open edit or append.
  if (FCurrentEditState == esBrowse) return Fail(TdbErrRecordNotFound, {});
  TTdbBlobDataList written;
  // Only values marked Written go to the relation. If there are none, nullptr is passed instead of
  // an empty list.
  for (const TPending& p : FPendingBlobs)
    if (p.Written) written.push_back(p.Value);
  if (FCurrentEditState == esEdit) {
    // The edit lock belongs to FWorkRecordNo. If the accessor has moved, the record is gone or it
    // no longer exists, Post refuses and the edit state stays open, so Cancel can still release
    // the lock.
    if (FWorkRecordGone || FWorkRecordNo != FCurrentRecordNo || !IsRecordNo(FWorkRecordNo))
      return Fail(TdbErrRecordNotFound, {});
    // The stored record is read again, so ReplaceRecord gets both the old and the new image.
    std::vector<uint8_t> original(FCurrentRecBuf.size());
    int16_t result = FRelation->ReadRecord(FWorkRecordNo, original.data());
    if (result >= 0)
      result = FRelation->ReplaceRecord(FWorkRecBuf.data(), original.data(), written.empty() ? nullptr : &written,
                                        FWorkRecordNo);
    // On failure the lock and edit state are kept, so the caller can change the values and retry,
    // or Cancel.
    if (result < 0) return result;
    // The lock is released only after a successful replace. Read values are dropped next because
    // they may belong to the old state of the record.
    FRelation->EndEdit(FWorkRecordNo);
    EndEditState();
    DropReadValues();
    CalcCurrentKey();
    return 0;
  }
  int16_t result = FRelation->BerechneFormeln(FWorkRecBuf.data(), clpAppending | clpUpdating);
  if (result < 0) return result;
  // AppendRecord returns the new record number, or a negative error code that is passed through as
  // int16_t.
  int32_t recordNo = FRelation->AppendRecord(FWorkRecBuf.data(), written.empty() ? nullptr : &written);
  if (recordNo < 0) return int16_t(recordNo);
  if (FRelation->GetHasRecordId() && FWorkRecordId > 0) {
    // The record may carry an id of its own: give the reserved one back, or move
    // the counter past the stored one.
    int32_t stored = FRelation->ReadRecordId(recordNo);
    // Example: with 7 reserved and 5 stored, the unused 7 is cancelled. With 9 stored,
    // AdjustRecordId moves the counter. With 7 stored, nothing is done.
    if (stored > 0 && stored < FWorkRecordId) FRelation->CancelAutoNum(FWorkRecordId);
    else if (stored > FWorkRecordId) FRelation->AdjustRecordId(FWorkRecBuf.data());
  }
  EndEditState();
  SetCurrent(recordNo);
  FCurrentSequenceNo = -1;
  // When the accessor walks the marks, its mark position is looked up again for the new record.
  if (FCurrentAccessType == tatBookmarks) FBookmarkPos = FBookmarks.Find(recordNo);
  CalcCurrentKey();
  return 0;
}

int16_t TTdbAccessor::Cancel() {
  if (FCurrentEditState == esEdit) {
    // An edit releases the lock it took on its work record.
    FRelation->EndEdit(FWorkRecordNo);
  } else if (FCurrentEditState == esAppend) {
    // A new row that is never stored gives back the id reserved for it.
    if (FRelation->GetHasRecordId() && FWorkRecordId > 0) FRelation->CancelAutoNum(FWorkRecordId);
    // The accessor goes back to the saved position if that was 0 or below, or if the record still
    // exists. Example: a saved record 12 deleted in the meantime gives -1.
    int32_t back = FSavedRecordNo <= 0 || IsRecordNo(FSavedRecordNo) ? FSavedRecordNo : -1;
    SetCurrent(back);
    if (FCurrentAccessType == tatBookmarks) FBookmarkPos = FBookmarks.Find(back);
    CalcCurrentKey();
  }
  // Cancel always returns 0. In browse state it only drops written values.
  EndEditState();
  return 0;
}

int16_t TTdbAccessor::DeleteRecord() {
  if (FCurrentEditState != esBrowse) Cancel();
  // The upgrade is held across the checks and the delete, and released on every path after it is
  // taken.
  int16_t result = FRelation->WaitUpgrade();
  if (result < 0) return result;
  if (FRecordDeleted || !IsValidRecord()) {
    FRelation->EndUpgrade();
    return Fail(TdbErrRecordNotFound, {});
  }
  // The relation's DeleteRecord gets the record's image, copied into the work buffer, together
  // with its number.
  const uint8_t* record = GetRecordPtr();
  if (record) {
    std::memcpy(FWorkRecBuf.data(), record, FWorkRecBuf.size());
    result = FRelation->DeleteRecord(FWorkRecBuf.data(), FCurrentRecordNo);
  } else {
    result = int16_t(-Services().GetLastErrorCode());
  }
  FRelation->EndUpgrade();
  return result;
}

// ---------------------------------------------------------------------------
// Memo and blob values.

TTdbAccessor::TPending* TTdbAccessor::FindPending(int16_t fieldNo) {
  // There is at most one entry per field, because PendingFor reuses an existing entry before
  // adding one.
  for (TPending& p : FPendingBlobs)
    if (p.Value.FieldNo == fieldNo) return &p;
  return nullptr;
}

const TTdbAccessor::TPending* TTdbAccessor::FindPending(int16_t fieldNo) const {
  for (const TPending& p : FPendingBlobs)
    if (p.Value.FieldNo == fieldNo) return &p;
  return nullptr;
}

TTdbAccessor::TPending& TTdbAccessor::PendingFor(int16_t fieldNo) {
  if (TPending* p = FindPending(fieldNo)) return *p;
  // A new entry starts empty and unwritten.
  FPendingBlobs.push_back({});
  FPendingBlobs.back().Value.FieldNo = fieldNo;
  return FPendingBlobs.back();
}

void TTdbAccessor::DropReadValues() {
  // A transfer whose field has no written value is detached here. Later chunk reads then fail
  // instead of reading a dropped entry.
  if (FBlobTransferFieldNo) {
    const TPending* p = FindPending(FBlobTransferFieldNo);
    if (!p || !p->Written) FBlobTransferFieldNo = 0;
  }
  std::erase_if(FPendingBlobs, [](const TPending& p) { return !p.Written; });
}

int16_t TTdbAccessor::LoadPending(int16_t fieldNo) {
  const int16_t type = FRelation->GetDataType(fieldNo);
  int16_t result = FRelation->WaitRead();
  if (result < 0) return result;
  // This forces the current record to be read again before its stored value is loaded.
  FCurrentRecBufUpdated = false;
  const uint8_t* record = GetRecordPtr();
  TTdbBlobData value;
  value.FieldNo = fieldNo;
  if (!record) {
    result = int16_t(-Services().GetLastErrorCode());
  } else if (FRelation->GetBlockIdx(record, fieldNo) <= 0) {
    result = 0;  // no value stored
  } else if (type == ctMemo) {
    std::u16string text;
    result = FRelation->ReadRecordMemoString(record, fieldNo, INT32_MAX, false, text);
    // The memo is read as UTF-16 and converted back into its column's code page, since memos are
    // kept 8-bit.
    value.AnsiData = MemoCodePage(*FRelation, fieldNo).FromUnicode(text);
  } else if (type == ctBlob) {
    result = FRelation->ReadRecordBlobData(record, fieldNo, value.AnsiData);
  } else {
    result = FRelation->ReadRecordBlobDataWide(record, fieldNo, value.WideData);
  }
  FRelation->EndRead();
  // On failure no entry is created. The callers here load a value only when the field has no entry
  // yet.
  if (result < 0) return result;
  PendingFor(fieldNo).Value = std::move(value);
  return 0;
}

int32_t TTdbAccessor::InitGetBlob(int16_t fieldNo, int32_t, int16_t& blobType) {
  blobType = 0;
  const int16_t type = FRelation->GetDataType(fieldNo);
  if (!IsBlobColumnType(type)) return Fail(168, {});
  // Only one transfer is open at a time, so any open one is closed first.
  if (FBlobTransferFieldNo) DoneGetBlob();
  bool transient = false;
  if (!FindPending(fieldNo)) {
    int16_t result = LoadPending(fieldNo);
    if (result < 0) return result;
    transient = true;
  }
  const TPending& pending = *FindPending(fieldNo);
  std::string scratch;
  // This is the length a reader sees. Example: a 10-byte blob value gives 8, and a wide memo of 3
  // units gives 6.
  const int32_t length = int32_t(ValueBytes(type, pending.Value, scratch).size());
  blobType = BlobTypeOf(type, pending.Value);
  // A non-empty value opens a read transfer. An empty one opens none, drops its just-loaded entry
  // at once and returns 0.
  if (length > 0) {
    FBlobTransferFieldNo = fieldNo;
    FBlobTransferTransient = transient && !pending.Written;
  } else if (transient) {
    std::erase_if(FPendingBlobs, [&](const TPending& p) { return p.Value.FieldNo == fieldNo && !p.Written; });
  }
  return length;
}

int32_t TTdbAccessor::GetBlobChunk(int32_t start, int32_t size, uint8_t* data) {
  // A read needs an open transfer that is not a write.
  const TPending* pending =
      FBlobTransferFieldNo && !FBlobTransferWriting ? FindPending(FBlobTransferFieldNo) : nullptr;
  if (!pending) return Fail(168, {});
  const int16_t type = FRelation->GetDataType(FBlobTransferFieldNo);
  std::string scratch;
  std::string_view bytes = ValueBytes(type, pending->Value, scratch);
  // Wide memo offsets are rounded down to an even number so a chunk starts on a unit: start 5
  // becomes 4.
  if (type == ctWideMemo) start &= ~1;
  // Offsets come from callers as far away as remote clients: never read past the value.
  if (start < 0 || size <= 0 || size_t(start) >= bytes.size()) return 0;
  // The copy is clipped to the value. Example: an 8-byte value, start 6 and size 100 copy 2 bytes.
  const size_t count = std::min(size_t(size), bytes.size() - size_t(start));
  std::memcpy(data, bytes.data() + start, count);
  return int32_t(count);
}

void TTdbAccessor::DoneGetBlob() {
  // An unfinished write transfer is abandoned here. Its bytes are discarded and nothing is stored.
  if (FBlobTransferWriting) {
    FBlobTransferBytes.clear();
    FBlobTransferWriting = false;
  }
  // Only the unwritten entry loaded for this read is removed.
  if (FBlobTransferTransient)
    std::erase_if(FPendingBlobs,
                  [&](const TPending& p) { return p.Value.FieldNo == FBlobTransferFieldNo && !p.Written; });
  FBlobTransferFieldNo = 0;
  FBlobTransferTransient = false;
}

int32_t TTdbAccessor::GetBlobSize(int16_t fieldNo) {
  const int16_t type = FRelation->GetDataType(fieldNo);
  if (!IsBlobColumnType(type)) return Fail(144, {FRelation->GetFieldName(fieldNo)});
  // While a record is edited or appended, its pending value counts. Otherwise the stored value is
  // measured and, if it was loaded only for this, dropped again.
  if (const TPending* pending = FindPending(fieldNo); pending && FCurrentEditState != esBrowse) {
    std::string scratch;
    return int32_t(ValueBytes(type, pending->Value, scratch).size());
  }
  int16_t blobType = 0;
  int32_t length = InitGetBlob(fieldNo, 0, blobType);
  if (FBlobTransferFieldNo == fieldNo) DoneGetBlob();
  return length;
}

int16_t TTdbAccessor::GetMemo(int16_t fieldNo, std::u16string& text) {
  text.clear();
  const int16_t type = FRelation->GetDataType(fieldNo);
  if (type != ctMemo && type != ctWideMemo) return Fail(168, {});
  int16_t blobType = 0;
  int32_t length = InitGetBlob(fieldNo, 0, blobType);
  // An empty value gives 0 with empty text. A negative length is returned as the error.
  if (length <= 0) return int16_t(std::min(length, 0));
  const TPending& pending = *FindPending(fieldNo);
  // A memo is converted from its column's code page into UTF-16.
  text = type == ctWideMemo ? pending.Value.WideData : MemoCodePage(*FRelation, fieldNo).ToUnicode(pending.Value.AnsiData);
  DoneGetBlob();
  return 0;
}

int16_t TTdbAccessor::GetWideMemo(int16_t fieldNo, std::u16string& text) {
  text.clear();
  // Unlike GetMemo, this refuses plain memo columns.
  if (FRelation->GetDataType(fieldNo) != ctWideMemo) return Fail(168, {});
  return GetMemo(fieldNo, text);
}

int16_t TTdbAccessor::SetWideMemo(int16_t fieldNo, std::u16string_view text) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  if (FRelation->GetDataType(fieldNo) != ctWideMemo) return Fail(168, {});
  return SetMemo(fieldNo, text);
}

int16_t TTdbAccessor::GetBlobType(int16_t fieldNo) {
  int16_t blobType = 0;
  const int32_t length = InitGetBlob(fieldNo, 0, blobType);
  // A negative length is passed through as the error. Memo types report blob type 0.
  if (length < 0) return int16_t(length);
  if (FBlobTransferFieldNo == fieldNo) DoneGetBlob();
  return blobType;
}

// Text of the caller's in the column's code page, as a memo is kept.
int16_t TTdbAccessor::SetAsStringA(int16_t fieldNo, std::string_view text) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  if (!FRelation->GetColumnDef(fieldNo)) return Fail(14, {TTdbRelation::Number(fieldNo)});
  // The caller's text is read in the column's code page and handed on as UTF-16.
  return SetAsStringW(fieldNo, MemoCodePage(*FRelation, fieldNo).ToUnicode(text));
}

int16_t TTdbAccessor::GetBlob(int16_t fieldNo, std::string& data, int16_t& blobType) {
  data.clear();
  if (FRelation->GetDataType(fieldNo) != ctBlob) return Fail(168, {});
  int32_t length = InitGetBlob(fieldNo, 0, blobType);
  if (length <= 0) return int16_t(std::min(length, 0));
  data.resize(size_t(length));
  // One chunk covers the whole value, since the length is the reader's length.
  GetBlobChunk(0, length, reinterpret_cast<uint8_t*>(data.data()));
  DoneGetBlob();
  return 0;
}

int16_t TTdbAccessor::InitSetBlob(int16_t fieldNo, int32_t size) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  if (!IsBlobColumnType(FRelation->GetDataType(fieldNo))) return Fail(168, {});
  if (FBlobTransferFieldNo) DoneGetBlob();
  FBlobTransferFieldNo = fieldNo;
  FBlobTransferWriting = true;
  // The declared size fixes the buffer. A negative size gives an empty buffer, so every chunk is
  // then dropped.
  FBlobTransferBytes.assign(size_t(std::max(size, 0)), '\0');
  return 0;
}

int32_t TTdbAccessor::SetBlobChunk(int32_t start, int32_t size, const uint8_t* data) {
  if (!FBlobTransferWriting) return Fail(168, {});
  // Writes are clipped to the buffer. Example: an 8-byte buffer, start 6 and size 4 write 2 bytes
  // and return 2.
  if (start < 0 || size <= 0 || size_t(start) >= FBlobTransferBytes.size()) return 0;
  const size_t count = std::min(size_t(size), FBlobTransferBytes.size() - size_t(start));
  std::memcpy(FBlobTransferBytes.data() + start, data, count);
  return int32_t(count);
}

int16_t TTdbAccessor::DoneSetBlob() {
  if (!FBlobTransferWriting) return Fail(168, {});
  const int16_t fieldNo = FBlobTransferFieldNo;
  const int16_t type = FRelation->GetDataType(fieldNo);
  // The transfer state is cleared before storing, so even a failure leaves no transfer open.
  std::string bytes = std::move(FBlobTransferBytes);
  FBlobTransferBytes.clear();
  FBlobTransferFieldNo = 0;
  FBlobTransferWriting = false;
  // The bytes become the blob's data only. Its type is kept from the existing value, loaded if
  // needed, and is 0 when there is none.
  if (type == ctBlob) {
    int16_t blobType = 0;
    if (!FindPending(fieldNo) && LoadPending(fieldNo) < 0) return int16_t(-Services().GetLastErrorCode());
    if (const TPending* old = FindPending(fieldNo)) blobType = BlobTypeOf(type, old->Value);
    return SetBlob(fieldNo, blobType, bytes);
  }
  TPending& pending = PendingFor(fieldNo);
  pending.Value = {fieldNo, {}, {}};
  if (type == ctWideMemo) {
    // Bytes are paired low byte first. A trailing odd byte is dropped: 7 bytes give 3 units.
    pending.Value.WideData.resize(bytes.size() / 2);
    for (size_t i = 0; i < pending.Value.WideData.size(); ++i)
      pending.Value.WideData[i] = char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  } else {
    pending.Value.AnsiData = std::move(bytes);
  }
  pending.Written = true;
  return 0;
}

int16_t TTdbAccessor::SetMemo(int16_t fieldNo, std::u16string_view text) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  const int16_t type = FRelation->GetDataType(fieldNo);
  if (type != ctMemo && type != ctWideMemo) return Fail(168, {});
  if (type == ctMemo) {
    const TTdbColumnDef* column = FRelation->GetColumnDef(fieldNo);
    // CheckTextFits may throw. Its error becomes the service's last error and this call's return.
    try {
      CheckTextFits(*column->GetDataType(), text, column->GetName());
    } catch (const ETdbEngine& e) {
      return Services().SetLastError(e);
    }
  }
  // A written value replaces any value read for the field. It is stored only by Post.
  TPending& pending = PendingFor(fieldNo);
  pending.Value = {fieldNo, {}, {}};
  if (type == ctWideMemo) pending.Value.WideData = text;
  else pending.Value.AnsiData = MemoCodePage(*FRelation, fieldNo).FromUnicode(text);
  pending.Written = true;
  return 0;
}

int16_t TTdbAccessor::SetBlob(int16_t fieldNo, int16_t blobType, std::string_view data) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  if (FRelation->GetDataType(fieldNo) != ctBlob) return Fail(168, {});
  TPending& pending = PendingFor(fieldNo);
  pending.Value = {fieldNo, {}, {}};
  // The two type bytes come first, low byte first. Example: type 0x1234 with data "ab" is kept as
  // 0x34 0x12 'a' 'b'.
  pending.Value.AnsiData.reserve(data.size() + 2);
  pending.Value.AnsiData += char(uint16_t(blobType) & 0xFF);
  pending.Value.AnsiData += char(uint16_t(blobType) >> 8);
  pending.Value.AnsiData += data;
  pending.Written = true;
  return 0;
}

}  // namespace tdb
