// Bookmark lists (see TdbBookmarks.h). Relies on nothing but the standard
// library; sorting and binary insertion by index order live with the relation.
#include "TdbBookmarks.h"

#include <algorithm>
#include <limits>

#include "TdbCommon.h"

namespace tdb {

namespace {
constexpr int32_t FirstCapacity = 1024;
}  // namespace

TTdbBookmarkList::TTdbBookmarkList(int32_t) { SetCapacity(0); }

void TTdbBookmarkList::SetCapacity(int32_t newCapacity) {
  // The first storage gets the standard room whatever is asked: callers pass
  // estimates, and a list is cheap to grow.
  if (FCapacity == 0) newCapacity = FirstCapacity;
  if (newCapacity <= FCapacity) return;
  FData.resize(size_t(newCapacity), 0);
  FCapacity = newCapacity;
}

void TTdbBookmarkList::EnsureRoom() {
  if (FSize < FCapacity) return;
  if (FCapacity > std::numeric_limits<int32_t>::max() / 2)
    TdbRaiseError(9999, u"bookmark list too large");
  SetCapacity(FCapacity == 0 ? FirstCapacity : FCapacity * 2);
}

void TTdbBookmarkList::TrimTrailingHoles() {
  while (FSize > 0 && FData[size_t(FSize - 1)] == 0) --FSize;
}

void TTdbBookmarkList::Append(int32_t recNo) {
  if (recNo < 1) return;
  EnsureRoom();
  FData[size_t(FSize++)] = recNo;
  ++FCount;
}

void TTdbBookmarkList::InsertAt(int32_t index, int32_t recNo) {
  if (recNo < 1 || index < 0 || index > FSize) return;
  EnsureRoom();
  auto at = FData.begin() + index;
  std::move_backward(at, FData.begin() + FSize, FData.begin() + FSize + 1);
  *at = recNo;
  ++FSize;
  ++FCount;
}

void TTdbBookmarkList::Clear() {
  FCount = 0;
  FSize = 0;
}

int32_t TTdbBookmarkList::Find(int32_t recNo) const {
  if (recNo <= 0) return -1;
  auto end = FData.begin() + FSize;
  auto it = std::find(FData.begin(), end, recNo);
  return it == end ? -1 : int32_t(it - FData.begin());
}

void TTdbBookmarkList::DeleteAt(int32_t index) {
  if (!IsUsedSlot(index) || FData[size_t(index)] == 0) return;
  FData[size_t(index)] = 0;
  --FCount;
  TrimTrailingHoles();
}

void TTdbBookmarkList::Delete(int32_t recNo) { DeleteAt(Find(recNo)); }

void TTdbBookmarkList::Flip(int32_t recNo) {
  int32_t index = Find(recNo);
  if (index >= 0)
    DeleteAt(index);
  else
    Append(recNo);
}

int32_t TTdbBookmarkList::FindFirst() const { return NextLive(0); }

int32_t TTdbBookmarkList::FindLast() const {
  // The last used slot is live by the invariant.
  return FSize > 0 ? FSize - 1 : -1;
}

int32_t TTdbBookmarkList::FindNext(int32_t index) const {
  return IsUsedSlot(index) ? NextLive(index + 1) : -1;
}

int32_t TTdbBookmarkList::NextLive(int32_t from) const {
  for (int32_t i = from; i < FSize; ++i)
    if (FData[size_t(i)] != 0) return i;
  return -1;
}

int32_t TTdbBookmarkList::FindPrev(int32_t index) const {
  if (!IsUsedSlot(index)) return -1;
  for (int32_t i = index - 1; i >= 0; --i)
    if (FData[size_t(i)] != 0) return i;
  return -1;
}

int32_t TTdbBookmarkList::FindSequence(int32_t recNo) const {
  if (recNo <= 0) return -1;
  int32_t live = 0;
  for (int32_t i = 0; i < FSize; ++i) {
    int32_t value = FData[size_t(i)];
    if (value != 0) ++live;
    if (value == recNo) return live - 1;
  }
  return -1;
}

int32_t TTdbBookmarkList::GetItem(int32_t index) const { return IsUsedSlot(index) ? FData[size_t(index)] : 0; }

void TTdbBookmarkList::SetItem(int32_t index, int32_t value) {
  if (!IsUsedSlot(index) || value < 0) return;
  if (value == 0) {
    DeleteAt(index);
    return;
  }
  if (FData[size_t(index)] == 0) ++FCount;
  FData[size_t(index)] = value;
}

void TTdbBookmarkList::Compress() {
  if (FSize == FCount) return;
  auto end = std::remove(FData.begin(), FData.begin() + FSize, 0);
  FSize = int32_t(end - FData.begin());
}

void TTdbBookmarkList::CopyFrom(const TTdbBookmarkList& bookmarks) {
  if (&bookmarks == this) return;
  Clear();
  for (int32_t i = bookmarks.FindFirst(); i >= 0; i = bookmarks.FindNext(i)) Append(bookmarks.GetItem(i));
}

void TTdbBookmarkList::Sort() {
  Compress();
  std::sort(FData.begin(), FData.begin() + FCount);
}

int32_t TTdbBookmarkList::WriteTo(std::span<int32_t> buffer) const {
  size_t written = 0;
  for (int32_t i = 0; i < FSize && written < buffer.size(); ++i)
    if (FData[size_t(i)] != 0) buffer[written++] = FData[size_t(i)];
  return int32_t(written);
}

void TTdbBookmarkList::RecordDeleted(int32_t deletedRecNo, int32_t movedRecNo) {
  // Every entry of the deleted record goes, not only the first: a list may
  // hold a number twice, and a surviving copy would be renumbered below into
  // a reference to the wrong record.
  if (deletedRecNo <= 0) return;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[size_t(i)] == deletedRecNo) DeleteAt(i);
  if (movedRecNo <= 0 || movedRecNo == deletedRecNo) return;
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[size_t(i)] == movedRecNo) FData[size_t(i)] = deletedRecNo;
}

}  // namespace tdb
