// Accessors: set operations on the marks (union, intersection, order), keeping
// a walk along the marks in step with them, and finding records by key or by
// marks.
//
// A list may hold a number twice and has holes where entries were removed; the
// operations read only its live entries and keep the order the marks had.
// Relies on the relation's index searches (under their own read counts) and on
// the accessor's moves for everything that changes the position.
#include <unordered_set>

#include "TdbAccessor.h"

namespace tdb {

namespace {

std::unordered_set<int32_t> EntriesOf(const TTdbBookmarkList &bookmarks) {
  std::unordered_set<int32_t> entries;
  entries.reserve(size_t(bookmarks.GetCount()));
  for (int32_t i = bookmarks.FindFirst(); i >= 0; i = bookmarks.FindNext(i))
    entries.insert(bookmarks.GetItem(i));
  return entries;
}

} // namespace

void TTdbAccessor::AppendBookmarks(const TTdbBookmarkList &bookmarks) {
  std::unordered_set<int32_t> marked = EntriesOf(FBookmarks);
  for (int32_t i = bookmarks.FindFirst(); i >= 0; i = bookmarks.FindNext(i))
    if (marked.insert(bookmarks.GetItem(i)).second)
      FBookmarks.Append(bookmarks.GetItem(i));
  BookmarksChanged();
}

void TTdbAccessor::IntersectBookmarks(const TTdbBookmarkList &bookmarks) {
  const std::unordered_set<int32_t> other = EntriesOf(bookmarks);
  TTdbBookmarkList kept(FBookmarks.GetCount());
  for (int32_t i = FBookmarks.FindFirst(); i >= 0; i = FBookmarks.FindNext(i))
    if (other.count(FBookmarks.GetItem(i)))
      kept.Append(FBookmarks.GetItem(i));
  FBookmarks.CopyFrom(kept);
  BookmarksChanged();
}

int16_t TTdbAccessor::SortBookmarks(std::u16string_view indexExpression) {
  const int16_t result = FRelation->SortBookmarks(indexExpression, FBookmarks);
  BookmarksChanged(); // the list is rebuilt even when reading a record failed
  return result;
}

void TTdbAccessor::BookmarksChanged() {
  if (FCurrentAccessType != tatBookmarks || FCurrentRecordNo <= 0)
    return;
  FBookmarkPos = FBookmarks.Find(FCurrentRecordNo);
  if (FBookmarkPos < 0) {
    ToBoT();
    return;
  }
  FCurrentSequenceNo = FBookmarks.FindSequence(FCurrentRecordNo) + 1;
}

int16_t TTdbAccessor::FindFirstCommonRecord(const TTdbBookmarkList &bookmarks) {
  const std::unordered_set<int32_t> wanted = EntriesOf(bookmarks);
  int16_t result = wanted.empty() ? int16_t(-TdbErrRecordNotFound) : First();
  while (result == 0 && !wanted.count(FCurrentRecordNo))
    result = Next();
  if (result < 0)
    ToBoT();
  return result;
}

int16_t TTdbAccessor::LocateRecord(const uint8_t *recBuffer,
                                   TTdbIndexNo indexNo) {
  return LocateRecord2(recBuffer, indexNo, -1);
}

// A level count below 0 asks for the whole key and an exact match.
int16_t TTdbAccessor::LocateRecord2(const uint8_t *recBuffer,
                                    TTdbIndexNo indexNo, int16_t levelCount) {
  if (int16_t result = FRelation->CheckIndexOpen(indexNo); result < 0)
    return result;
  const TTdbSortDef &indexDef = FRelation->GetIndexFile(indexNo)->GetIndexDef();
  TTdbLongIndexInfo search, found;
  FRelation->CalcIndexInfo(recBuffer, indexDef, 0, search);
  if (levelCount > 0 && levelCount < indexDef.LevelCount)
    if (int16_t result =
            FRelation->CompleteIndexInfo(search, indexNo, levelCount, false);
        result < 0)
      return result;
  search.DateiVerweis = 0; // before every record of the key
  const int16_t result = FRelation->FindSortInfo(indexNo, search, found);
  if (result < 0)
    return result;
  if (result == FindSortInfoNone ||
      (levelCount < 0 && result != FindSortInfoSame))
    return int16_t(-TdbErrRecordNotFound);
  return GotoRecord(found.DateiVerweis);
}

} // namespace tdb
