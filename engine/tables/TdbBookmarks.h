// Bookmark lists: flat lists of record numbers with holes.
//
// A bookmark list holds 32-bit record numbers in slots. A slot of 1 or more is a
// live entry; a slot of 0 is a hole that a removal in place left behind, so that
// removing costs no move of the tail. Trailing holes are dropped at once, so the
// last used slot is always live. The list may hold a number twice; its order is
// the order of insertion until it is sorted. Cursors keep their marks in one,
// static filters and full-text searches their results, accessors the rows of a
// bookmark walk; relations sort such lists and insert into them by index order.
//
// Invariants: 0 <= Count <= Size <= capacity; Count is the number of live slots
// among the first Size; slot Size - 1 is live when Size > 0.
//
// Ownership and threads: the list owns its storage; a plain object for one
// thread at a time. No operation reads or writes outside the storage, whatever
// index a caller passes: positions outside the used slots are answered with -1,
// 0 or by doing nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tdb {

class TTdbBookmarkList {
 public:
  // Storage is made at once with room for 1024 entries, whatever `capacity`
  // asks (callers pass estimates); later growth doubles it.
  explicit TTdbBookmarkList(int32_t capacity = 0);

  int32_t GetCount() const { return FCount; }
  int32_t GetSize() const { return FSize; }
  int32_t GetCapacity() const { return FCapacity; }

  // Record numbers below 1 are not entries: Append, InsertAt and SetItem
  // refuse them (SetItem with 0 removes the entry instead), so that a hole is
  // only ever made by a removal and never trails the list.
  void Append(int32_t recNo);
  // Index from 0 to Size; the slots from Index on move up by one.
  void InsertAt(int32_t index, int32_t recNo);
  void Clear();
  void Delete(int32_t recNo);
  void DeleteAt(int32_t index);
  // Removes recNo when present, appends it otherwise.
  void Flip(int32_t recNo);

  // Slot indexes; -1 when not found.
  int32_t Find(int32_t recNo) const;
  int32_t FindFirst() const;
  int32_t FindLast() const;
  int32_t FindNext(int32_t index) const;
  int32_t FindPrev(int32_t index) const;
  // The 0-based position of recNo among the live entries, -1 when absent.
  int32_t FindSequence(int32_t recNo) const;

  // Direct slot access; an index outside 0 to Size - 1 reads 0 and writes nothing.
  int32_t GetItem(int32_t index) const;
  void SetItem(int32_t index, int32_t value);

  // Grows the storage to exactly `newCapacity` when that is more than it has;
  // never shrinks.
  void SetCapacity(int32_t newCapacity);
  // Moves the live entries down over the holes, keeping their order.
  void Compress();
  void CopyFrom(const TTdbBookmarkList& bookmarks);
  // Compress, then ascending by record number.
  void Sort();
  // The live entries in slot order; at most buffer.size() of them are written.
  // Returns how many were written.
  int32_t WriteTo(std::span<int32_t> buffer) const;

  // The repair a holder of a list makes after the table reported that
  // deletedRecNo was deleted and movedRecNo (0: none) moved into its number.
  void RecordDeleted(int32_t deletedRecNo, int32_t movedRecNo);

 private:
  bool IsUsedSlot(int32_t index) const { return index >= 0 && index < FSize; }
  int32_t NextLive(int32_t from) const;
  void EnsureRoom();
  void TrimTrailingHoles();

  int32_t FCount = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  std::vector<int32_t> FData;
};

}  // namespace tdb
