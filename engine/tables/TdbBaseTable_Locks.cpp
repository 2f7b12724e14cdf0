// Stored tables: nested table locks and record edit locks held by one table object.
//
// The counts nest so that inner operations reuse an outer lock. All bookkeeping
// runs under the re-entrant locking mutex: a lock operation may call another one
// (a write lock flushes, a flush may ask for a lock) on the same thread.
#include "TdbBaseTable.h"

namespace tdb {

int16_t TTdbBaseTable::BeginRead(bool) {
  std::lock_guard Guard(FLockingMutex);
  ++FReadLocks;
  return 0;
}

// An upgrade lock cannot be taken inside a plain read lock: two readers that both
// upgraded would wait for each other forever.
int16_t TTdbBaseTable::BeginUpgrade(bool) {
  std::lock_guard Guard(FLockingMutex);
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0) return Fail(104, {});
  ++FUpgradeLocks;
  return 0;
}

int16_t TTdbBaseTable::BeginWrite(bool) {
  std::lock_guard Guard(FLockingMutex);
  if (FWriteError != 0) {
    int16_t Code = FWriteError;
    FWriteError = 0;
    return Fail(Code, {FFileName});
  }
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0) return Fail(104, {});
  ++FWriteLocks;
  return 0;
}

int16_t TTdbBaseTable::BeginExclusive() {
  std::lock_guard Guard(FLockingMutex);
  ++FExclusiveLocks;
  return 0;
}

int16_t TTdbBaseTable::EndRead() {
  std::lock_guard Guard(FLockingMutex);
  if (FReadLocks > 0) --FReadLocks;
  return 0;
}

int16_t TTdbBaseTable::EndUpgrade() {
  std::lock_guard Guard(FLockingMutex);
  if (FUpgradeLocks > 0) --FUpgradeLocks;
  return 0;
}

int16_t TTdbBaseTable::EndWrite() {
  std::lock_guard Guard(FLockingMutex);
  if (FWriteLocks > 0) --FWriteLocks;
  return 0;
}

int16_t TTdbBaseTable::EndExclusive() {
  std::lock_guard Guard(FLockingMutex);
  if (FExclusiveLocks > 0 && --FExclusiveLocks == 0) return Flush(0);
  return 0;
}

// A table object holds at most one edited record; a listener that edits the
// record (other than the one asking) refuses it.
int16_t TTdbBaseTable::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  std::lock_guard Guard(FLockingMutex);
  if (!GetUseEditLocks()) {
    ++FEditLocks;
    return 0;
  }
  if (IsEditedByListener(RecordNo, ExcludedAccessor)) return Fail(105, {});
  if (FEditLocks > 0 && FEditedRecord != RecordNo) return Fail(105, {});
  FEditedRecord = RecordNo;
  ++FEditLocks;
  return 0;
}

int16_t TTdbBaseTable::EndEdit(int32_t RecordNo) {
  std::lock_guard Guard(FLockingMutex);
  if (FEditLocks > 0 && (!GetUseEditLocks() || FEditedRecord == RecordNo) && --FEditLocks == 0) FEditedRecord = 0;
  return 0;
}

int16_t TTdbBaseTable::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  std::lock_guard Guard(FLockingMutex);
  if (FEditLocks > 0 && FEditedRecord == RecNoFrom) FEditedRecord = RecNoTo;
  return 0;
}

}  // namespace tdb
