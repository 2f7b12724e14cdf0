// Accessors: one independent position on one relation.
//
// An accessor knows the current record, the access path along which the relation
// is walked (physical record order, a list of marked records, or an index, each
// forwards or backwards), the records a filter or an index range excludes, and it
// holds a copy of the current record and a work copy for editing. Cursors,
// statements and the catalogue each use their own accessors, so that several
// positions on one table never disturb each other. The relation tells every
// accessor when a record is deleted, moved or changed, and the accessor repairs
// its position.
//
// Record numbers are the relation's, from 1; -1 stands before the first record,
// 0 after the last (or for a new, unsaved record). Sequence numbers count
// positions along the unfiltered access path from 1; -1 is "not known".
//
// Ownership and threads: the relation is borrowed and must outlive the accessor
// (or tell it RelationDestroyed first); the accessor owns its filter, its bookmark
// list, its record buffers and its pending memo and blob values. One thread uses
// an accessor at a time (the thread of its session).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TdbBookmarks.h"
#include "TdbDefinitions.h"
#include "TdbRelation.h"

namespace tdb {

// The access path of an accessor.
enum TTdbAccessType : uint8_t { tatRecordNo, tatBookmarks, tatIndex, tatNone };
// The type's former name, kept for callers not yet moved to TTdbAccessType.
using TTdbAccessPath = TTdbAccessType;
enum TTdbEditState : uint8_t { esBrowse, esAppend, esEdit };
enum TTdbTakeOverMode : uint8_t { tomIgnore, tomMove, tomCopy };

// Access identifiers of SetAccess beside the index numbers.
constexpr int16_t AccessIdRecordNo = 100;
constexpr int16_t AccessIdBookmarks = 101;

// The relation's rights bits an accessor asks for before writing.
constexpr uint16_t RightAppend = 1;
constexpr uint16_t RightEdit = 2;

class TTdbAccessor : public IRelationListener {
 public:
  static constexpr int32_t KEditRetryMs = 100;
  // From this many records on, a filtered count is not walked (-1: not determined).
  static constexpr int32_t KCountWalkLimit = 10000;

  TTdbAccessor(TTdbRelation& relation, std::u16string tag);
  ~TTdbAccessor() override;
  TTdbAccessor(const TTdbAccessor&) = delete;
  TTdbAccessor& operator=(const TTdbAccessor&) = delete;

  // A new accessor of the same relation and tag standing where `source` stands, on
  // its access path and range, with a copy of its filter and of its marks. It
  // browses: an edit in progress stays the source's (with its edit lock).
  static std::unique_ptr<TTdbAccessor> CreateClone(TTdbAccessor& source);

  TTdbRelation& GetRelation() const { return *FRelation; }
  // A unidirectional accessor only walks forwards: Prior, Last and a backward
  // MoveBy are refused with -34 (a forward-only result needs nothing kept behind).
  bool GetIsUnidirectional() const { return FIsUnidirectional; }
  void SetIsUnidirectional(bool value) { FIsUnidirectional = value; }

  // Events for the accessor's owner, called after the accessor repaired its own
  // position: a record deleted (and the one moved into its number, 0 for none),
  // the relation changed as a whole, or emptied.
  std::function<void(TTdbAccessor&, int32_t deletedRecordNo, int32_t movedRecordNo)> OnRecordDeleted;
  std::function<void(TTdbAccessor&)> OnRelationChanged;
  std::function<void(TTdbAccessor&)> OnRelationEmptied;
  const std::u16string& GetTag() const { return FTag; }
  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string value) { FName = std::move(value); }

  // ---- Access path, filter and range.
  // 100: physical order, 101: the marked records, other values an index number
  // (it must be open: error 95). Clears the range.
  int16_t SetAccess(int16_t accessId, bool reverse);
  // The typed form: no type or index 255 is physical order, bookmarks or index 254
  // the marked records, else the index.
  int16_t SetAccess(TTdbAccessType accessType, TTdbIndexNo indexNo, bool reverse);
  TTdbAccessType GetAccessType() const { return FCurrentAccessType; }
  TTdbIndexNo GetIndexNo() const { return FCurrentIndexNo; }
  bool GetReverse() const { return FReverse; }
  // The filter every visited record must satisfy (nullptr: none).
  void SetFilter(std::unique_ptr<TTdbCondition> filter) { FFilter = std::move(filter); }
  std::unique_ptr<TTdbCondition> ExchangeFilter(std::unique_ptr<TTdbCondition> filter);
  TTdbBookmarkList& GetBookmarks() { return FBookmarks; }
  void SetBookmarks(const TTdbBookmarkList& bookmarks) { FBookmarks.CopyFrom(bookmarks); }
  // Bounds on the index walk, inclusive; an absent bound is open. The index becomes
  // the access path (forward unless it already was the path in reverse).
  int16_t SetRange(TTdbIndexNo indexNo, const TTdbLongIndexInfo* lowerBound, const TTdbLongIndexInfo* upperBound);
  // The same from text, key levels split at `separator`; an empty text is open.
  int16_t SetRange(TTdbIndexNo indexNo, std::u16string_view lowerBound, std::u16string_view upperBound,
                   char16_t separator);
  void ClearRange();
  bool HasRange() const { return FRangeLowerBound.has_value() || FRangeUpperBound.has_value(); }
  // Copies the bounds out (an open one as an empty key, record reference 0);
  // whether there is a range.
  bool GetRange(TTdbLongIndexInfo* lowerBound, TTdbLongIndexInfo* upperBound) const;
  // The access path best suited to the condition: the index and key bounds it
  // names (bounds are key bytes, an empty one open; the lower bound stands before
  // every record of its key, the upper after them), else physical order when it
  // names none or an index that is not open. The filter is left as it is.
  int16_t SetBestAccess(TTdbCondition& condition);
  // Swaps the marks with the caller's list.
  void ExchangeBookmarks(TTdbBookmarkList& bookmarks);
  // ---- Operations on the marks. Each ends with BookmarksChanged.
  // Adds the entries of `bookmarks` not marked yet, after the marks, in their order.
  void AppendBookmarks(const TTdbBookmarkList& bookmarks);
  // Keeps only the marks that `bookmarks` holds too, in their order.
  void IntersectBookmarks(const TTdbBookmarkList& bookmarks);
  // Orders the marks by an index expression (see TTdbRelation::SortBookmarks).
  int16_t SortBookmarks(std::u16string_view indexExpression);
  // The marks were changed from outside: a walk along them stays on its record
  // (its place and sequence number found again) or, when the record is no longer
  // marked, goes before the beginning.
  void BookmarksChanged();
  // Stands on the first record along the access path (filter included) that
  // `bookmarks` holds: 0, or -19 before the beginning when there is none.
  int16_t FindFirstCommonRecord(const TTdbBookmarkList& bookmarks);
  // Stands on the record whose key in index `indexNo` is exactly the key of the
  // record image `recBuffer` (the first such record when several are): 0, or -19
  // leaving the position as it was. The sequence number is then not known.
  int16_t LocateRecord(const uint8_t* recBuffer, TTdbIndexNo indexNo);
  // The nearest record instead: the first whose key in index `indexNo`, compared
  // on its first `levelCount` levels (all when 0 or more than there are), is at
  // or after the image's. 0, or -19 leaving the position as it was.
  int16_t LocateRecord2(const uint8_t* recBuffer, TTdbIndexNo indexNo, int16_t levelCount);

  // Saves the position (record and sequence number, buffer state, access path,
  // current key, both range bounds) on the session's stack, and takes it back.
  void Push();
  void Pop();
  // Takes the position, the current record and the pending values of another
  // accessor of the same relation (else -34); tomMove and tomCopy take its work
  // record, edit state, access path and range too, tomCopy a copy of its marks,
  // tomMove the marks themselves and the edit (the source is left browsing).
  int16_t TakeOver(TTdbAccessor& source, TTdbTakeOverMode mode);

  // ---- Navigation: 0 or a negative code; -19 when there is no record there.
  int16_t First();
  int16_t Last();
  int16_t Next();
  int16_t Prior();
  int16_t MoveBy(int32_t delta);
  int16_t GotoRecord(int32_t recordNo);
  // The record number reached, or a negative code.
  int32_t GotoSequenceNo(int32_t sequenceNo);
  void ToBoT();
  // The record numbers of every entry of the range along a forward index path, from
  // its start to its end, appended to `recordNos` in index order: taken leaf by leaf
  // where the entries lie, under one read count, without a step or a key copy per
  // entry. The accessor is left before the beginning. 0; 1 when the path cannot be
  // read so (no forward walk of a table's index, a filter, or the index moved under
  // the walk: nothing is appended, walk it step by step); or a negative code.
  int16_t CollectRangeRecordNos(std::vector<int32_t>& recordNos);
  // Reads record recordNos[i] into the buffer `into(i)` answers (at least the record
  // size, kept by the caller), for every i; best in ascending numbers, so that the
  // pages are read in storage order. The read count is entered once per batch of
  // records rather than around every read. The position is left as it was. 0, or
  // the negative code of a record that could not be read (a number that is no record).
  int16_t ReadRecords(std::span<const int32_t> recordNos, const std::function<uint8_t*(size_t)>& into);
  // Stands on record `recordNo` with `image`, a copy of it that ReadRecords read
  // under the same read lock, as the current record: a walk that read its records
  // ahead visits them in another order without reading them again.
  void StandOnRecord(int32_t recordNo, std::span<const uint8_t> image);
  // The number of records along the path, or -1 when a filter makes it costly
  // to know (KCountWalkLimit records or more), or a negative code.
  int32_t GetRecordCount();
  // The current record's place along the path (1 for the first), or -1 off it.
  int32_t GetSequenceNo();
  int32_t GetRecordNo() const { return FCurrentRecordNo; }
  bool IsValidRecord() const { return FCurrentFound || IsRecordNo(FCurrentRecordNo); }  // read per column: inline
  // Whether a record of the relation has this number. A heap numbers its records 1
  // to the count; a B+ organised table numbers them by their ids, with gaps where
  // records were deleted, so only the relation can tell.
  bool IsRecordNo(int32_t recordNo) const;
  // Whether the numbers run 1 to the count, so that a record's number is its place
  // in physical order (always in a heap, in a B+ organised table until ids leave gaps).
  bool NumbersArePlaces() const;
  bool GetRecordDeleted() const { return FRecordDeleted; }

  // ---- Record access.
  // The work record while it is being edited, else the current record (read on
  // first need; a position before or after the records gives an empty record).
  // After the current record was deleted the position holds the record that
  // followed it, and that is what is read.
  // nullptr when reading failed (the error is recorded).
  uint8_t* GetRecordPtr();
  // The same, raising the non-critical engine error (the cause is recorded) instead of nullptr.
  // Read per row and column by a query: a browsed record already read is answered inline.
  uint8_t* GetRecordPtrExc() {
    if (!FSwitchedRecBuf && FCurrentEditState == esBrowse && FCurrentRecBufUpdated) return FCurrentRecBuf.data();
    return GetRecordPtrChecked();
  }
  void InvalidateRecBuf() { FCurrentRecBufUpdated = false; }
  // Makes `recBuffer` (at least the record size, kept alive by the caller) the
  // current record image GetRecordPtr and the values read answer, until
  // UnswitchRecBuffer: a filter or a key is evaluated on an image that is not
  // stored. -34 when the buffer is too small or another one is switched in.
  int16_t SwitchRecBuffer(std::span<uint8_t> recBuffer);
  void UnswitchRecBuffer() { FSwitchedRecBuf = nullptr; }
  // Re-reads the current record (another session may have changed it).
  int16_t UpdateRecBuf();
  // Copies the record GetRecordPtr gives into `recBuffer` (at least the record
  // size, else -34).
  int16_t GetRecord(std::span<uint8_t> recBuffer);
  // Copies a whole record image into the work record (editing or appending only,
  // at least the record size: -34 otherwise).
  int16_t SetRecord(std::span<const uint8_t> recBuffer);
  // Makes the work record empty (preset: with the columns' defaults); a new record
  // keeps its reserved id, and values written for it are dropped.
  int16_t InitRecord(bool preset);
  // Whether the field holds a value, converted to `dataType`.
  bool GetValue(int16_t fieldNo, TTdbDataValue& value, const TTdbDataType* dataType);
  // Into the work record (editing or appending only, -34 otherwise): SetValue
  // converts, PutFieldValue also follows the column's rules (NULL, links).
  int16_t SetValue(int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType);
  int16_t PutFieldValue(int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType);
  std::u16string GetAsString(int16_t fieldNo);
  // Writes into the work record: only while editing or appending (-34 otherwise).
  int16_t SetAsStringW(int16_t fieldNo, std::u16string_view text);
  // The same from 8-bit text in the code page of the column's collation.
  int16_t SetAsStringA(int16_t fieldNo, std::string_view text);
  // An integer column (Link and record id columns among them) of the current
  // record: 1 with the value, 0 for NULL, or a negative code (a value that does
  // not fit, a column whose type gives no integer).
  int16_t ReadInt32(int16_t fieldNo, int32_t& value);
  // Into the work record (editing or appending only, -34 otherwise).
  int16_t WriteInt32(int16_t fieldNo, int32_t value);
  // The record id of the current record (of the work record while editing or
  // appending; for a new record the id reserved for it); 0 when the relation
  // keeps none.
  int32_t GetRecordId();
  // Gives the work record an id of the caller's (editing or appending only, and
  // only where the relation keeps ids: -34 otherwise). An appended record posted
  // with it gives the reserved id back, or moves the counter past it.
  int16_t SetRecordId(int32_t recordId);
  int16_t SetNull(int16_t fieldNo);

  // ---- Editing.
  TTdbEditState GetEditState() const { return FCurrentEditState; }
  int32_t GetWorkRecordNo() const { return FWorkRecordNo; }
  int32_t GetWorkRecordId() const { return FWorkRecordId; }
  int16_t Edit();
  // For an owner that holds a write count on the relation for as long as this
  // accessor edits (a statement posting or cancelling each row before it gives its
  // locks back): Edit takes the record through CheckEditUnderWrite, which spares
  // the lock file a lock and an unlock per row.
  void SetEditsUnderWrite(bool value) { FEditsUnderWrite = value; }
  int16_t Append();
  int16_t Post();
  int16_t Cancel();
  int16_t DeleteRecord();
  // The work record takes the source's current record (its work record while it
  // edits): from the same relation the whole image, else every column with a
  // column of the same name here, converted to its type; memo and blob values
  // come too. The record id stays the work record's own. Editing or appending only.
  int16_t AssignRecordFrom(TTdbAccessor& source);
  // Appends a copy of the source's current record (AssignRecordFrom) and posts it;
  // on failure nothing is appended and the accessor browses again.
  int16_t TransferRecordFrom(TTdbAccessor& source);
  int16_t WriteTo(TTdbAccessor& target) { return target.TransferRecordFrom(*this); }
  // Starts appending a copy of the current record, memo and blob values included,
  // with an id of its own; the copy is posted or cancelled as any appended record.
  int16_t BeginDuplicate();
  // Appends a copy of the current record (BeginDuplicate) and posts it.
  int16_t AppendDuplicate();
  // Appends, or replaces the current record with, a whole record image and posts
  // it (a buffer without a record id takes the reserved one).
  int16_t AppendRecord(std::span<const uint8_t> recBuffer);
  int16_t ReplaceRecord(std::span<const uint8_t> recBuffer);

  // ---- Memo and blob values. A value read or written is kept pending for the
  // record until the position changes (read) or until Post/Cancel (written).
  // The length of the value (a blob's without its two type bytes, a wide memo's in
  // bytes) with a read transfer started, 0 for an empty value, or a negative code.
  int32_t InitGetBlob(int16_t fieldNo, int32_t maxSize, int16_t& blobType);
  // Copies up to `size` bytes from `start`; the count copied, clamped to the end of
  // the value (a wide memo's start rounded down to a whole character).
  int32_t GetBlobChunk(int32_t start, int32_t size, uint8_t* data);
  void DoneGetBlob();
  int32_t GetBlobSize(int16_t fieldNo);
  int16_t GetMemo(int16_t fieldNo, std::u16string& text);
  // A wide memo column's text (error 168 for any other kind).
  int16_t GetWideMemo(int16_t fieldNo, std::u16string& text);
  int16_t SetWideMemo(int16_t fieldNo, std::u16string_view text);
  // The type a blob value carries in its first two bytes (0 for an empty value or
  // a memo), or a negative code (168 for a column that holds no such value).
  int16_t GetBlobType(int16_t fieldNo);
  int16_t GetBlob(int16_t fieldNo, std::string& data, int16_t& blobType);
  // A value of the work record written in chunks (editing or appending only):
  // InitSetBlob gives its length (a blob's without its type bytes, a wide memo's in
  // bytes), SetBlobChunk writes bytes within it (clamped to it), DoneSetBlob makes
  // it the field's pending value (a blob keeps the type it had).
  int16_t InitSetBlob(int16_t fieldNo, int32_t size);
  int32_t SetBlobChunk(int32_t start, int32_t size, const uint8_t* data);
  int16_t DoneSetBlob();
  // Pending values of the work record (editing or appending only).
  int16_t SetMemo(int16_t fieldNo, std::u16string_view text);
  int16_t SetBlob(int16_t fieldNo, int16_t blobType, std::string_view data);
  bool HasPendingBlob(int16_t fieldNo) const { return FindPending(fieldNo) != nullptr; }

  // ---- IRelationListener.
  std::u16string GetListenerName() override { return FTag; }
  void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override;
  void RecordChanged(int32_t recordNo) override;
  void RelationChanged() override;
  void RelationEmptied() override;
  void CanDeleteIndex(TTdbIndexNo indexNo, bool& allowed) override;
  void IndexDeleted(TTdbIndexNo indexNo) override;
  bool IsEditingRecord(int32_t recordNo) override;
  void RelationDestroyed() override {
    FWalkCount.Release();
    FRelationGone = true;
  }
  // Whether the relation was destroyed under this accessor (it may not be touched).
  bool IsRelationGone() const { return FRelationGone; }
  // Set by a holder that binds again when the table is gone (IRelationListener::Rebinds).
  void SetRebinds(bool rebinds) { FRebinds = rebinds; }
  bool Rebinds() const override { return FRebinds; }

 private:
  struct TPending {
    TTdbBlobData Value;
    bool Written = false;
  };

  TTdbServices& Services() const { return FRelation->GetServices(); }
  // Repairs the position after a deletion (RecordDeleted, before the owner hears of it).
  void StandAfterDeletion(int32_t deletedRecordNo, int32_t movedRecordNo);
  int16_t Fail(int16_t code, std::initializer_list<TdbFormatArg> args);
  int16_t Refresh();
  // Raw steps along the path, without the filter: 0, or -19 at the end.
  int16_t RawFirst();
  int16_t RawLast();
  template <class TVisit>
  int16_t WalkFromFirst(TVisit visit);
  template <class TMove>
  int16_t UnderReadCount(TMove move) const;
  // Reads the current record (a positive number) into the current record buffer.
  int16_t ReadCurrent();
  int16_t RawEnd(bool low);
  int16_t RawStep(bool forward);
  int16_t RawNext();
  int16_t RawPrior();
  int16_t PhysFirst(bool fromLow);
  int16_t PhysStep(bool forward);
  int16_t PhysStepReading(bool forward);
  // Under the step's read count: stands on the next record of the batch read ahead
  // when the batch follows the current record and no record has changed since it
  // was read; false otherwise (a batch in doubt is dropped).
  bool StepIntoBatch(bool forward);
  // Under the step's read count, on the record just stepped onto: reads it and, on a
  // forward walk, the records after it up to the walk's batch size. 0, or the code
  // of reading the record stepped onto.
  int16_t ReadWithBatch(bool forward);
  void DropBatch() { FBatch.Count = FBatch.Next = 0; }
  uint8_t* GetRecordPtrChecked();
  int16_t MarkFirst(bool fromLow);
  int16_t MarkStep(bool forward);
  int16_t IndexFirst(bool fromLow);
  int16_t IndexStep(bool forward);
  int16_t StandOnEntry(bool found, TTdbLongIndexInfo& entry, int direction);
  // The neighbour of the current entry in a table's index, stepped to from where
  // the index last stood: 0 found, 1 none further, -1 not possible (search instead).
  int16_t StepFromLastFind(IRelationIndexFile& file, bool forward, TTdbLongIndexInfo& found);
  void FindRangeStop(IRelationIndexFile& file, bool forward);
  // Counts a direct step of a ranged walk and, after enough of them, finds where
  // the walk leaves the range and stands the index on the current entry again.
  void FindStopOfLongWalk(IRelationIndexFile& file, bool forward);
  bool LastBefore(IRelationIndexFile& file, const TTdbLongIndexInfo& from, TTdbLongIndexInfo& found);
  // Whether the entry lies within the range: both bounds (direction 0), or only the
  // upper (direction 1, a forward step) or the lower one (-1, a backward step).
  bool WithinRange(const TTdbLongIndexInfo& key, int direction = 0);
  // 1 accepted, 0 rejected, negative: the filter failed.
  int16_t Accept();
  // Steps with RawNext/RawPrior until a record is accepted.
  int16_t Seek(bool forward);
  int32_t PathCount();
  void SetCurrent(int32_t recordNo);
  void CalcCurrentKey();
  // A record image holding the value of `fieldNo`: the current record when it was
  // read already or the key cannot give the value, else a scratch image with only
  // that column taken from the key of the index entry the accessor stands on (an
  // index walk then answers its key columns without reading the records).
  // nullptr when reading failed.
  const uint8_t* RecordHolding(int16_t fieldNo);
  void DropReadValues();
  TPending* FindPending(int16_t fieldNo);
  const TPending* FindPending(int16_t fieldNo) const;
  TPending& PendingFor(int16_t fieldNo);
  int16_t LoadPending(int16_t fieldNo);
  int16_t CopyOutsideValue(TTdbAccessor& source, int16_t sourceFieldNo, int16_t fieldNo);
  void EndEditState();
  bool IsPositionedOnIndex() const { return FCurrentAccessType == tatIndex && FCurrentIndexNo != NoIndexNo; }

  TTdbRelation* FRelation;
  bool FRelationGone = false;
  bool FRebinds = false;
  bool FIsUnidirectional = false;
  uint8_t* FSwitchedRecBuf = nullptr;  // the caller's image switched in, or none
  std::u16string FName;
  std::u16string FTag;
  // The read count the walk keeps between its moves; given back when a move finds
  // nothing, the walk starts again or the accessor goes (and taken back by the
  // table when another needs it gone). Mutable: a const question may search too.
  mutable TTdbWalkCount FWalkCount;
  TTdbAccessType FCurrentAccessType = tatRecordNo;
  TTdbIndexNo FCurrentIndexNo = NoIndexNo;
  bool FReverse = false;
  std::unique_ptr<TTdbCondition> FFilter;
  TTdbBookmarkList FBookmarks{1000};
  int32_t FBookmarkPos = -1;  // slot of the current mark in a bookmark walk
  std::optional<TTdbLongIndexInfo> FRangeLowerBound, FRangeUpperBound;
  int32_t FCurrentRecordNo = -1;
  int32_t FCurrentSequenceNo = -1;
  bool FCurrentRecBufUpdated = false;
  // The current record was found where it stands (by a step, or by GotoRecord's
  // check) and no report of the relation has put it in doubt since: IsRecordNo
  // need not ask the relation about it again for every column read.
  bool FCurrentFound = false;
  std::vector<uint8_t> FCurrentRecBuf;
  TTdbLongIndexInfo FCurrentIndexInfo;
  // The current entry was reached by a walk within the range (so a step need only
  // test the bound it moves towards).
  bool FEntryInRange = false;
  // Where a walk within the range leaves it, found once the walk has gone
  // KStepsBeforeStopSearch direct steps (until then each step compares its key
  // with the bound): the first entry beyond the bound the walk moves towards, or
  // the end of the index. Valid while the walk steps directly in that direction;
  // a step then compares no keys.
  enum class TStop : uint8_t { Unknown, End, Entry };
  static constexpr int32_t KStepsBeforeStopSearch = 8;
  TStop FStop = TStop::Unknown;
  bool FStopForward = true;
  int32_t FStepsInRange = 0;
  TTdbLongIndexInfo FStopEntry;
  // Scratch image RecordHolding fills from a key.
  std::vector<uint8_t> FKeyRecBuf;
  // Scratch of the index steps, kept for their capacity.
  TTdbLongIndexInfo FStepInfo;
  TTdbLongIndexInfo FSeekSavedKey;  // where a filtered move goes back to when it finds nothing
  int32_t FWorkRecordNo = -1;
  int32_t FWorkRecordId = 0;
  std::vector<uint8_t> FWorkRecBuf;
  bool FWorkRecordGone = false;  // another accessor deleted the record being edited
  std::vector<TPending> FPendingBlobs;
  int32_t FSavedRecordNo = -1;
  TTdbEditState FCurrentEditState = esBrowse;
  bool FEditsUnderWrite = false;
  bool FRecordDeleted = false;
  // After the current record was deleted the position already holds the record
  // that followed it: the next forward step stays there instead of passing it.
  bool FStayOnNext = false;
  // Records a forward physical walk read ahead under one read count, in one read of
  // the run that follows the record it stepped onto: records First to First + Count
  // - 1, back to back in Images, valid while the relation's records change count is
  // `ChangeCount`. Next answers from it without searching or a read of its own.
  // `Size` is how many records the next batch covers (the one stepped onto included):
  // one when a walk starts, doubling per batch, so a walk that stops early reads
  // little ahead.
  struct TBatch {
    static constexpr int32_t KMaxRecords = 64;
    static constexpr size_t KMaxBytes = 16384;
    std::vector<uint8_t> Images;
    int32_t First = 0;
    int32_t Count = 0;
    int32_t Next = 0;  // the slot the next step takes
    int32_t Size = 1;
    bool NoRuns = false;  // the relation read no run this walk: it is not asked again
    uint64_t ChangeCount = 0;
  };
  TBatch FBatch;
  int16_t FBlobTransferFieldNo = 0;
  bool FBlobTransferWriting = false;
  std::string FBlobTransferBytes;  // the value being written
  bool FBlobTransferTransient = false;
};

}  // namespace tdb
