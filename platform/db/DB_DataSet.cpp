// The dataset: opening and closing, the ring of record buffers that the links
// view, scrolling with BOF/EOF, resynchronisation, bookmarks, the editing state
// machine, calculated fields, client-side filtering and notification of the
// data sources. The cursor itself is the subclass's (GetRecord and the Internal*
// hooks).
//
// Buffers: FBuffers[0 .. FRecordCount) hold the records in view, in cursor order;
// FActiveRecord is the current one; FBuffers[FBufferCount] (or the first unused
// one) receives each newly fetched record. FCurrentRecord is the buffer the
// subclass's cursor stands on (-1: unknown). When buffers move, the links' windows
// move with them (ShiftLinks), and the next scroll or change event lets each link
// scroll its window to keep the active record in view.
#include "DB.h"

#include <algorithm>
#include <cstring>

namespace db {

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() {
  // The subclass has closed the cursor; only the framework's own ties remain.
  // Detached directly: the derived hooks are gone already.
  const std::vector<TDataSource*> sources = std::move(FDataSources);
  // The source list is moved out first, so FDataSources no longer holds these sources while each
  // one updates its state.
  for (TDataSource* source : sources) {
    source->FDataSet = nullptr;
    source->UpdateState();
  }
  for (auto& field : FFields) field->FDataSet = nullptr;
}

// ---------------------------------------------------------------------------
// Opening and closing.

void TDataSet::SetActive(bool value) {
  // Asking for the current state does nothing, so no open or close events fire twice.
  if (GetActive() == value) return;
  if (value) {
    Fire(BeforeOpen, *this);
    try {
      // The cursor is opened and the buffers are filled before the state becomes browse, so links
      // that hear of the browse state find records already in view.
      OpenCursor();
      SetState(dsBrowse);
    } catch (...) {
      // The views may have heard of the opening already: tell them it failed.
      try {
        SetState(dsInactive);
      } catch (...) {
        FState = dsInactive;
      }
      CloseCursor();
      throw;
    }
    Fire(AfterOpen, *this);
  } else {
    Fire(BeforeClose, *this);
    // The state drops to inactive before the cursor closes, so links stop reading buffers before
    // they are freed.
    SetState(dsInactive);
    CloseCursor();
    Fire(AfterClose, *this);
  }
}

void TDataSet::OpenCursor() {
  // Records whether no fields existed before opening; DestroyDefaultFields clears the field list
  // only when this is true.
  FDefaultFields = FFields.empty();
  InternalOpen();
  FBOF = true;
  // Sizes the ring from the largest link (at least one buffer), then resets the counters and
  // fetches forward from the start until the ring is full or the cursor runs out.
  UpdateBufferCount();
  ClearBuffers();
  InternalFirst();
  GetNextRecords();
}

void TDataSet::CloseCursor() {
  // Checking IsCursorOpen lets the failed-open path in SetActive call this safely before
  // InternalOpen has succeeded.
  if (IsCursorOpen()) InternalClose();
  FreeBuffers();
  ClearBuffers();
}

void TDataSet::CheckActive() const {
  if (!GetActive()) DatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (GetActive()) DatabaseError(SDataSetOpen);
}

void TDataSet::SetState(TDataSetState state) {
  if (FState == state) return;
  FState = state;
  // Every real state change clears FModified, so entering edit or insert always starts unmodified.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// ---------------------------------------------------------------------------
// Fields.

void TDataSet::CreateFields() {
  for (int i = 0; i < FFieldDefs.GetCount(); ++i) {
    const TFieldDef& def = FFieldDefs.Get(i);
    // A definition that already has a field of the same name (compared case-insensitively, as in
    // FindField) is skipped, as is a data type with no field class.
    if (FindField(def.Name)) continue;
    const TFieldClass fieldClass = GetFieldClass(def.DataType);
    if (!fieldClass) continue;
    std::unique_ptr<TField> field = fieldClass();
    field->SetFieldName(def.Name);
    if (def.Size > 0) field->SetSize(def.Size);
    field->SetRequired(def.Required);
    if (def.ReadOnly) field->SetReadOnly(true);
    if (def.InternalCalcField) field->SetFieldKind(fkInternalCalc);
    field->FDataSet = this;
    FFields.push_back(std::move(field));
  }
}

void TDataSet::BindFields(bool binding) {
  // Calculated fields get consecutive slots in the calc area, each one flag byte plus its data;
  // for example, sizes 4 and 8 give offsets 0 and 5 and FCalcFieldsSize 14. Unbinding leaves
  // FCalcFieldsSize at 0 and resets FieldNo only for data fields.
  FCalcFieldsSize = 0;
  for (auto& field : FFields) {
    if (!binding) {
      if (field->GetFieldKind() == fkData) field->SetFieldNo(0);
      continue;
    }
    if (field->GetCalculated()) {
      field->SetOffset(FCalcFieldsSize);
      field->SetFieldNo(-1);
      FCalcFieldsSize += field->GetDataSize() + 1;
      continue;
    }
    const TFieldDef* def = FFieldDefs.Find(field->GetFieldName());
    // A non-calculated field with no matching definition stops binding with an error.
    if (!def) DatabaseErrorFmt(SFieldNotFound, {field->GetFieldName()});
    field->SetFieldNo(def->FieldNo);
  }
}

void TDataSet::DestroyDefaultFields() {
  if (FDefaultFields) FFields.clear();
}

void TDataSet::ClearFields() {
  CheckInactive();
  FFields.clear();
}

TField* TDataSet::FindField(std::u16string_view name) const {
  // Linear, case-insensitive search; the first match wins, so AddField's duplicate check keeps
  // names unique.
  for (const auto& field : FFields)
    if (SameText(field->GetFieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::u16string_view name) const {
  TField* field = FindField(name);
  if (!field) DatabaseErrorFmt(SFieldNotFound, {name});
  return *field;
}

TField& TDataSet::AddField(std::unique_ptr<TField> field) {
  CheckInactive();
  // Names are compared case-insensitively, so "Name" and "NAME" count as duplicates.
  if (FindField(field->GetFieldName())) DatabaseErrorFmt(SDuplicateFieldName, {field->GetFieldName()});
  field->FDataSet = this;
  FFields.push_back(std::move(field));
  return *FFields.back();
}

void TDataSet::CheckRequiredFields() {
  // Only writable data fields are checked; the first null required field throws.
  for (const auto& field : FFields)
    if (field->GetRequired() && !field->GetReadOnly() && field->GetFieldKind() == fkData && field->IsNull())
      DatabaseErrorFmt(SFieldRequired, {field->GetDisplayName()});
}

void TDataSet::CheckFieldWrite(TField& field, const void* buffer) {
  switch (FState) {
    // Writes are allowed only in these states; any other state raises SNotEditing.
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      DatabaseError(SNotEditing);
  }
  // Calculated fields, and writes made while calculating, skip the required, read-only and
  // validation checks.
  if (field.GetCalculated() || FState == dsCalcFields || FState == dsInternalCalc) return;
  // Writing null to a required field, or writing a read-only field, is rejected except in key
  // state; OnValidate runs only after both checks pass.
  if (buffer == nullptr && field.GetRequired() && FState != dsSetKey)
    DatabaseErrorFmt(SFieldRequired, {field.GetDisplayName()});
  if (field.GetReadOnly() && FState != dsSetKey) DatabaseErrorFmt(SFieldReadOnly, {field.GetDisplayName()});
  if (field.OnValidate) field.OnValidate(field);
}

bool TDataSet::ReadCalcField(const std::byte* calcArea, const TField& field, void* buffer) const {
  // Each slot is one flag byte (0 means null) followed by GetDataSize bytes; with a null buffer
  // the call only tests for a value.
  const std::byte* slot = calcArea + field.GetOffset();
  if (slot[0] == std::byte{0}) return false;
  if (buffer) std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field.GetDataSize()));
  return true;
}

void TDataSet::WriteCalcField(std::byte* calcArea, const TField& field, const void* buffer) const {
  std::byte* slot = calcArea + field.GetOffset();
  // A null write clears the flag and zeroes the data bytes, leaving no stale value behind.
  slot[0] = buffer ? std::byte{1} : std::byte{0};
  if (buffer) std::memcpy(slot + 1, buffer, static_cast<std::size_t>(field.GetDataSize()));
  else std::memset(slot + 1, 0, static_cast<std::size_t>(field.GetDataSize()));
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  // Skipped when there are no calculated slots and no handler.
  if (FCalcFieldsSize == 0 && !OnCalcFields) return;
  // State and FCalcBuffer are saved and restored, also on exceptions, so a nested calculation
  // returns to the caller's state and buffer.
  const TDataSetState saved = FState;
  const TRecordBuffer savedBuffer = FCalcBuffer;
  FState = dsCalcFields;
  FCalcBuffer = buffer;
  try {
    ClearCalcFields(buffer);
    Fire(OnCalcFields, *this);
  } catch (...) {
    FState = saved;
    FCalcBuffer = savedBuffer;
    throw;
  }
  FState = saved;
  FCalcBuffer = savedBuffer;
}

bool TDataSet::FilterRecord(TRecordBuffer buffer) {
  // Every record is accepted unless filtering is on and a handler is set.
  if (!FFiltered || !FOnFilterRecord) return true;
  const TDataSetState saved = FState;
  const TRecordBuffer savedBuffer = FFilterBuffer;
  // In dsFilter, GetActiveRecordBuffer returns FFilterBuffer, so the handler's field reads see the
  // candidate record.
  FState = dsFilter;
  FFilterBuffer = buffer;
  bool accept = true;
  try {
    FOnFilterRecord(*this, accept);
  } catch (...) {
    FState = saved;
    FFilterBuffer = savedBuffer;
    throw;
  }
  FState = saved;
  FFilterBuffer = savedBuffer;
  return accept;
}

TRecordBuffer TDataSet::ActiveBuffer() const {
  // Null before any buffers exist, for example before open or after FreeBuffers.
  return FBuffers.empty() ? nullptr : FBuffers[static_cast<std::size_t>(FActiveRecord)];
}

TRecordBuffer TDataSet::GetActiveRecordBuffer() {
  switch (FState) {
    // In browse, an empty dataset yields no buffer rather than a stale one.
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit: case dsInsert: case dsNewValue: case dsOldValue: case dsCurValue: return ActiveBuffer();
    case dsCalcFields: case dsInternalCalc: return FCalcBuffer;
    case dsFilter: return FFilterBuffer;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// The buffer ring.

void TDataSet::ShiftLinks(int delta) {
  // Only active links have their window start moved.
  for (TDataSource* source : FDataSources)
    for (TDataLink* link : source->FDataLinks)
      if (link->FActive) link->FFirstRecord += delta;
}

void TDataSet::MoveBuffer(int from, int to) {
  // Rotation moves the pointer at from to to, and the pointers in between shift one step toward
  // from; [A,B,C,D] with 0 to 3 gives [B,C,D,A], and with 3 to 0 gives [D,A,B,C].
  if (from == to) return;
  auto begin = FBuffers.begin();
  if (from < to) std::rotate(begin + from, begin + from + 1, begin + to + 1);
  else std::rotate(begin + to, begin + from, begin + from + 1);
}

void TDataSet::ActivateBuffers() {
  // A single record in buffer 0 is both the active one and the one the cursor stands on.
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  // -1 means the cursor position is unknown, so the next SetCurrentRecord always repositions.
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

void TDataSet::SetCurrentRecord(int index) {
  if (FCurrentRecord == index) return;
  // The cursor is repositioned according to the buffer's flag; an inserted buffer has no cursor
  // row, so only the index is updated.
  switch (GetBookmarkFlag(FBuffers[static_cast<std::size_t>(index)])) {
    case bfCurrent: InternalSetToRecord(FBuffers[static_cast<std::size_t>(index)]); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
    case bfInserted: break;
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Fetches the record after the last buffered one. When the ring is full the
// oldest buffer gives way (the others move down by one); the active index is
// left to the caller.
bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (FRecordCount > 0) {
    SetCurrentRecord(FRecordCount - 1);
    // In insert mode, when the last buffer is the active one and is flagged current, the record
    // under the cursor is fetched again (gmCurrent) rather than the one after it.
    if (FState == dsInsert && FCurrentRecord == FActiveRecord && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  // The fetch goes into the buffer just past those in view; when the ring is full, that is the
  // spare FBuffers[FBufferCount].
  if (GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], mode, true) != grOK) {
    // The failed fetch may have moved the subclass cursor, so the position is reported as changed.
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else if (FRecordCount < FBufferCount) {
    ++FRecordCount;
  } else {
    // With three buffers, [A,B,C,N] becomes [B,C,N,A]: N is last and A is now the spare. Link
    // windows move down one so they still show the same records.
    MoveBuffer(0, FRecordCount);
    ShiftLinks(-1);
  }
  FCurrentRecord = FRecordCount - 1;
  return true;
}

// Fetches the record before the first buffered one into buffer 0; the others move
// up by one (the last gives way when the ring is full). The active record keeps
// its record unless it was the one that gave way.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  if (GetRecord(FBuffers[static_cast<std::size_t>(FRecordCount)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else {
    // [A,B,C,N] becomes [N,A,B,C]; in a full ring, C is then in the spare slot and drops out of
    // view.
    MoveBuffer(FRecordCount, 0);
    ShiftLinks(1);
    // An active record at the last index stays at that index, which now holds its predecessor.
    if (FRecordCount < FBufferCount) {
      ++FRecordCount;
      ++FActiveRecord;
    } else if (FActiveRecord < FRecordCount - 1) {
      ++FActiveRecord;
    }
  }
  FCurrentRecord = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int count = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++count;
  return count;
}

int TDataSet::GetPriorRecords() {
  int count = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++count;
  return count;
}

void TDataSet::AddDataSource(TDataSource* source) {
  FDataSources.push_back(source);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  std::erase(FDataSources, source);
  UpdateBufferCount();
}

void TDataSet::UpdateBufferCount() {
  // Sizing waits for an open cursor; OpenCursor calls this again.
  if (!IsCursorOpen()) return;
  int count = 1;
  for (TDataSource* source : FDataSources)
    for (TDataLink* link : source->FDataLinks) count = std::max(count, link->FBufferCount);
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int count) {
  if (count == FBufferCount) return;
  if (count < FBufferCount) {
    // Keep the active record: drop buffers before it first, then after it.
    const int dropFront = std::max(0, FActiveRecord - (count - 1));
    std::rotate(FBuffers.begin(), FBuffers.begin() + dropFront, FBuffers.end());
    FActiveRecord -= dropFront;
    FRecordCount = std::min(FRecordCount - dropFront, count);
    ShiftLinks(-dropFront);
    if (FCurrentRecord >= 0) FCurrentRecord -= dropFront;
    // If the cursor's buffer was dropped, its position becomes unknown.
    if (FCurrentRecord < 0 || FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
    // Keeps count + 1 buffers, one being the spare; each freed buffer's owned storage is released
    // too.
    while (static_cast<int>(FBuffers.size()) > count + 1) {
      TRecordBuffer buffer = FBuffers.back();
      FBuffers.pop_back();
      FreeRecordBuffer(buffer);
      std::erase_if(FBufferStore, [buffer](const auto& owned) { return owned.get() == buffer; });
    }
  } else {
    // At least one byte is allocated, even for a zero-size record.
    const auto size = static_cast<std::size_t>(std::max(GetRecordBufferSize(), 1));
    while (static_cast<int>(FBuffers.size()) < count + 1) {
      auto& owned = FBufferStore.emplace_back(std::make_unique<std::byte[]>(size));
      FBuffers.push_back(owned.get());
      AllocRecordBuffer(owned.get());
    }
  }
  FBufferCount = count;
  // After resizing, the ring refills forward and then backward around the kept records, and links
  // are told of the change.
  if (FRecordCount > 0) {
    GetNextRecords();
    GetPriorRecords();
    DataEvent(deDataSetChange, 0);
  }
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer buffer : FBuffers) FreeRecordBuffer(buffer);
  FBuffers.clear();
  FBufferStore.clear();
  FBufferCount = 0;
}

// ---------------------------------------------------------------------------
// Navigation.

void TDataSet::First() {
  // CheckBrowseMode posts or cancels a pending edit before the scroll.
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  ClearBuffers();
  try {
    InternalFirst();
    // The first fetch into an empty ring activates buffer 0; the rest fill forward. BOF is set
    // afterwards because each fetch clears it.
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    // Links are still notified on failure, so they see the cleared or partly filled ring.
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FBOF = true;
  DataEvent(deDataSetChange, 0);
  Fire(AfterScroll, *this);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  ClearBuffers();
  try {
    InternalLast();
    // Fetching backward from the end: each prior fetch while the ring is not full raises
    // FActiveRecord, so the active record ends on the last row.
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    FEOF = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FEOF = true;
  DataEvent(deDataSetChange, 0);
  Fire(AfterScroll, *this);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  // Does nothing, and returns 0, when already at the end in the direction of travel.
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    Fire(BeforeScroll, *this);
    FBOF = false;
    FEOF = false;
    try {
      // Only one loop runs, chosen by the sign. For example, three buffers with the active record
      // at 1 and distance 3: step to 2, then one fetch; if the next fetch fails, EOF is set and 2
      // is returned.
      for (; distance > 0; --distance, ++moved) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else if (GetNextRecord()) {
          FActiveRecord = FRecordCount - 1;
        } else {
          FEOF = true;
          break;
        }
      }
      for (; distance < 0; ++distance, --moved) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else if (GetPriorRecord()) {
          FActiveRecord = 0;
        } else {
          FBOF = true;
          break;
        }
      }
    } catch (...) {
      DataEvent(deDataSetScroll, 0);
      throw;
    }
    DataEvent(deDataSetScroll, 0);
    Fire(AfterScroll, *this);
  }
  return moved;
}

// Defaults for subclasses without these abilities: -1 means the record count or number is unknown.
int TDataSet::GetRecordCount() { return -1; }
bool TDataSet::IsSequenced() { return true; }
bool TDataSet::GetCurrentRecord(TRecordBuffer) { return false; }
int TDataSet::GetRecNo() { return -1; }
void TDataSet::SetRecNo(int) {}

void TDataSet::Resync(unsigned mode) {
  // The spare buffer serves as a probe, so the records in view are untouched until a record is
  // found.
  const TRecordBuffer scratch = FBuffers[static_cast<std::size_t>(FRecordCount)];
  // An exact resync requires the record under the cursor; otherwise the current, next and then
  // prior records are tried, and an empty ring results if none exists.
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(scratch, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound);
  } else if (GetRecord(scratch, gmCurrent, false) != grOK && GetRecord(scratch, gmNext, false) != grOK &&
             GetRecord(scratch, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // Centring with 5 buffers keeps 2 records before the found one; otherwise the found record keeps
  // its old active index.
  int before = (mode & rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
  MoveBuffer(FRecordCount, 0);
  ActivateBuffers();
  try {
    while (before > 0 && GetPriorRecord()) --before;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // The cursor is placed on the active record first, so the refresh and resync centre on it.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
}

// ---------------------------------------------------------------------------
// Bookmarks.

bool TDataSet::BookmarkAvailable() const {
  return GetActive() && FRecordCount > 0 && FState != dsInsert &&
         const_cast<TDataSet*>(this)->GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  // An empty bookmark means none was available; GotoBookmark ignores it.
  if (!BookmarkAvailable()) return bookmark;
  bookmark.resize(static_cast<std::size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), bookmark);
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  InternalGotoBookmark(bookmark);
  // The record must still exist, otherwise SRecordNotFound is raised; it is placed in the middle
  // of the view.
  Resync(rmExact | rmCenter);
  Fire(AfterScroll, *this);
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty sorts before non-empty and two empties are equal; otherwise bytes are compared over the
  // shorter length, so {1,2} and {1,2,3} compare equal. The result's sign, not its size, carries
  // the meaning.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
}

// ---------------------------------------------------------------------------
// Editing.

bool TDataSet::GetCanModify() { return true; }

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) DatabaseError(SDataSetReadOnly);
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // New records are flagged as inserted, so SetCurrentRecord never moves the cursor for them.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  // Editing an empty dataset starts an insert instead.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit, *this);
  // The cursor is placed on the active record so InternalEdit acts on it; calculated fields are
  // filled before links learn of the edit state.
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  Fire(AfterEdit, *this);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, *this);
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    // OnNewRecord runs in insert state; values it sets are not counted as modifications because
    // FModified is cleared afterwards.
    Fire(OnNewRecord, *this);
  } catch (...) {
    // On failure the new record is dropped by returning to browse and re-reading the view.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  FModified = false;
  DataEvent(deDataSetChange, 0);
  Fire(AfterInsert, *this);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // The bookmark is taken before the buffers move, while the active record is still the one being
  // inserted before.
  const TBookmark current = GetBookmark();
  // The spare buffer moves into the active slot and the records from the active one onward shift
  // down; in a full ring the last record falls into the spare slot.
  MoveBuffer(FRecordCount, FActiveRecord);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  // In an empty dataset the new record is flagged BOF; otherwise it carries the bookmark of the
  // record it was inserted before.
  if (FRecordCount == 0) SetBookmarkFlag(buffer, bfBOF);
  else if (!current.empty()) SetBookmarkData(buffer, current);
  if (FRecordCount < FBufferCount) ++FRecordCount;
  CursorPosChanged();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  // Flagged EOF and alone in buffer 0; the backward fill then pushes it up, so it ends last in
  // view and active.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FBOF = false;
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(SNotEditing);
  // Lets links write their pending edits into the fields; key state passes this check too.
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::InternalDelete() { DatabaseError(SNotSupported); }

void TDataSet::Post() {
  UpdateRecord();
  // In key state, Post ends here after the update.
  if (FState != dsEdit && FState != dsInsert) return;
  // Links flush their edits before BeforePost, so handlers see the final values.
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforePost, *this);
  InternalPost();
  SetState(dsBrowse);
  // The view is re-read around the cursor, which now stands on the posted record.
  Resync(0);
  Fire(AfterPost, *this);
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforeCancel, *this);
  // Only cancelling an insert removes a row from view, so only then are scroll events fired.
  const bool scrolls = FState == dsInsert;
  if (scrolls) Fire(BeforeScroll, *this);
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync(0);
  Fire(AfterCancel, *this);
  if (scrolls) Fire(AfterScroll, *this);
}

void TDataSet::Delete() {
  CheckActive();
  // In insert or key state, Delete calls Cancel and returns.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforeDelete, *this);
  Fire(BeforeScroll, *this);
  UpdateCursorPos();
  InternalDelete();
  SetState(dsBrowse);
  // After deletion the ring is rebuilt around whatever record the cursor now stands on.
  Resync(0);
  Fire(AfterDelete, *this);
  Fire(AfterScroll, *this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    // A pending edit is posted if anything changed and cancelled otherwise.
    case dsEdit: case dsInsert:
      UpdateRecord();
      if (FModified) Post();
      else Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Filters, searching, blob streams.

void TDataSet::SetFiltered(bool value) {
  if (FFiltered == value) return;
  FFiltered = value;
  // Changing the flag while open repositions to the first record, so the view reflects the filter.
  if (GetActive()) First();
}

// Only stored; nothing is refetched here.
void TDataSet::SetFilterText(std::u16string_view text) { FFilterText = text; }

void TDataSet::SetFilterOptions(unsigned options) { FFilterOptions = options; }

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  FOnFilterRecord = std::move(handler);
  if (GetActive() && FFiltered) First();
}

namespace {

bool ValueMatches(const TField& field, const TVariant& wanted, unsigned options) {
  // A null wanted value matches only a null field, and a null field matches nothing else.
  if (VarIsNull(wanted)) return field.IsNull();
  if (field.IsNull()) return false;
  if (const auto* text = std::get_if<std::u16string>(&wanted)) {
    std::u16string value = field.GetAsString();
    // A partial key truncates the field's text to the wanted length: "Smithson" against "Smi"
    // compares "Smi".
    if (options & loPartialKey) value.resize(std::min(value.size(), text->size()));
    return (options & loCaseInsensitive) ? SameText(value, *text) : value == *text;
  }
  // Non-string values are compared as variants.
  return field.GetAsVariant() == wanted;
}

}  // namespace

std::vector<TField*> TDataSet::FieldList(std::u16string_view fieldNames) const {
  std::vector<TField*> fields;
  // Names are separated by ';'; "A;B" yields A then B, and each name must exist or FieldByName
  // throws.
  for (std::size_t start = 0; start <= fieldNames.size();) {
    std::size_t end = fieldNames.find(u';', start);
    if (end == std::u16string_view::npos) end = fieldNames.size();
    fields.push_back(&FieldByName(fieldNames.substr(start, end - start)));
    start = end + 1;
  }
  return fields;
}

std::optional<std::vector<TVariant>> TDataSet::Lookup(std::u16string_view keyFields,
                                                      const std::vector<TVariant>& keyValues,
                                                      std::u16string_view resultFields) {
  CheckBrowseMode();
  const std::vector<TField*> results = FieldList(resultFields);
  const TBookmark start = GetBookmark();
  // Stays empty when no record matches.
  std::optional<std::vector<TVariant>> values;
  // Links are silenced while the search moves the dataset, and the original position is restored
  // afterwards.
  DisableControls();
  try {
    if (Locate(keyFields, keyValues, 0)) {
      values.emplace();
      for (TField* field : results) values->push_back(field->GetAsVariant());
    }
    GotoBookmark(start);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return values;
}

bool TDataSet::Locate(std::u16string_view fieldNames, const std::vector<TVariant>& values, unsigned options) {
  CheckBrowseMode();
  const std::vector<TField*> fields = FieldList(fieldNames);
  // The field and value counts must match one to one.
  if (fields.size() != values.size()) DatabaseError(u"Locate needs one value per field");
  const TBookmark start = GetBookmark();
  DisableControls();
  bool found = false;
  try {
    // A linear scan from the first record; on a match, the dataset stays on it.
    for (First(); !FEOF && !found; Next()) {
      found = true;
      for (std::size_t i = 0; i < fields.size() && found; ++i)
        found = ValueMatches(*fields[i], values[i], options);
      if (found) break;
    }
    // On failure, the dataset returns to the starting record if a bookmark was available.
    if (!found) GotoBookmark(start);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return found;
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) {
  DatabaseError(SNotSupported);
}

// ---------------------------------------------------------------------------
// Notification.

void TDataSet::DisableControls() {
  // Nestable: the state at the first disable is remembered for comparison on the last enable.
  if (FDisableCount++ == 0) FDisableState = FState;
}

void TDataSet::EnableControls() {
  // An unbalanced enable is ignored; only the last enable notifies.
  if (FDisableCount == 0 || --FDisableCount > 0) return;
  // Links hear of a state change made while disabled, and are told to redraw unless the dataset
  // was or is now inactive.
  if (FDisableState != FState) DataEvent(deUpdateState, 0);
  if (FDisableState != dsInactive && FState != dsInactive) DataEvent(deDataSetChange, 0);
}

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == deFieldChange) {
    // For field changes, info carries the TField pointer.
    auto* field = reinterpret_cast<TField*>(info);
    // Changes to data and internal calculated fields mark the record modified; calculated fields
    // are refreshed while editing or inserting.
    if (field->GetFieldKind() == fkData || field->GetFieldKind() == fkInternalCalc) FModified = true;
    if (FState != dsSetKey && FCalcFieldsSize > 0 && (FState == dsEdit || FState == dsInsert))
      GetCalcFields(ActiveBuffer());
    // The field is told of its change even while controls are disabled.
    field->Changed();
  }
  if (FDisableCount > 0) return;
  // Iterates over a copy and skips any source that was removed during notification.
  const std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* source : sources)
    if (std::find(FDataSources.begin(), FDataSources.end(), source) != FDataSources.end())
      source->DataEvent(event, info);
}

}  // namespace db
