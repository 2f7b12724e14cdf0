// The B+ tree of variable-size index items.
//
// Stored form (little-endian), in a storage of PageSize-byte pages (4096). Page 0
// holds, at offset H given by the owner, the 22-byte header: PageCount 4 (pages in
// the file, page 0 included), Height 2 (0 for an empty tree), RootPage 4, FreePage 4
// (head of the freed pages, 0 when none), PageSize 4, ItemCount 4.
// Every other page is slotted: its item count n is the last 16 bits of the page;
// slot j (1 to n), 16 bits at PageSize - 2 - 2j, holds the end of item j - 1, which
// is where item j starts; item 0 starts at the page kind's item offset. Leaves hold
// the previous and the next leaf's page number (bytes 0-3 and 4-7, 0 at either end)
// and items from offset 8; all items live in leaves, chained left to right. Inner
// pages hold child 0 (bytes 0-3) and from offset 4 items that are a separator key
// followed by the 32-bit page of the child holding the items from that key up to
// the next separator. A freed page holds the next freed page in its first 4 bytes.
//
// Rules this implementation settles where the layout leaves them open:
// - An item is at most MaxItemSize bytes (2000 for 4096-byte pages), so that a
//   leaf and an inner page always hold two of them and every split succeeds;
//   longer items are refused with error 11.
// - A split chooses the point that balances the bytes of both halves, with the new
//   item counted in its place; a leaf split keeps a copy of the right page's first
//   item as the separator. An item going after the last item of the last leaf
//   (appends in key order) goes alone into the new right leaf, so that such appends
//   leave full leaves.
// - Merging two leaves relinks both directions: the page after the right one gets
//   the left page as its previous leaf.
// - New pages come from the free list before the file grows; freeing the file's
//   last page shortens the file instead. A freed page keeps its old bytes (only its
//   first 4 change), so nothing in a page tells a free one from a live one: before
//   the list is first used, the inner pages are walked once to learn which pages
//   the tree reaches, and a list naming one of them, leaving the file or running in
//   a cycle is damage (95), never a live page overwritten. The list learned stays
//   in memory, followed by this tree's own takes and frees, until the file is
//   reread (Update, Undo, Close) or the list on disk no longer matches it.
// - Equal items may be stored more than once; uniqueness is the owner's business.
// - A leaf item may carry a value of ValueSize bytes after its key (0 for index
//   trees; 0 after Open, the owner sets it). The order compares keys only and
//   separators hold keys only. Insert takes the whole item; every other operation
//   is given a key and answers whole items.
// - A walk continues from where the last find left the path: FindNext and FindPrev
//   given the very item (the same bytes) the last find answered step from its leaf
//   slot instead of searching from the root, as long as the storage's change count
//   is the one seen then (no write by any client, no invalidate since); Find of an
//   item beyond that one tries its successor first. Anything else searches as
//   usual.
// - Every page read from the file is checked before use (item count, slot bounds,
//   child and link pages in range, depth against Height); a damaged tree raises
//   ETdbEngine 95 with the tree's name.
//
// Ownership and threads: as for TTdbBTree (TdbBTree.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "TdbBTree.h"

namespace tdb {

class TTdbBPlusTree : public TTdbTreeBase {
 public:
  static constexpr int32_t KHeaderSize = 22;
  static constexpr int32_t KDefaultPageSize = 4096;
  static constexpr int32_t KMaxHeight = 30;

  TTdbBPlusTree(TTdbClientStorage& Storage, int32_t Offset, TVglFun Less, void* LessParam);
  ~TTdbBPlusTree() override;

  static int32_t CalcPageSize() { return KDefaultPageSize; }
  int32_t GetMaxItemSize() const { return (FPageSize - 96) / 2; }
  bool IsEmpty() { return GetHeight() == 0; }
  // Bytes of value after each leaf item's key; set before items are used.
  void SetValueSize(int32_t Size) { FValueSize = Size; }
  int32_t GetValueSize() const { return FValueSize; }
  int32_t GetPageCount();
  int32_t GetRootPage();
  int32_t GetFreePage();

  int16_t GetVersion() const override { return 6; }
  int32_t GetHeight() override;
  int64_t GetItemCount() override;
  int32_t GetHeaderSize() const override { return KHeaderSize; }
  int32_t GetSize() const override { return 0; }
  int32_t GetPageSize() const override { return FPageSize; }
  uint32_t CalcCapacity() const override { return UINT32_MAX; }
  std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage& Storage) const override;

  void New(int32_t PageSize) override;
  void Open() override;
  void Preload() override;
  void Flush() override;
  void Trim() override;
  TTdbTreeCheck Check() override;

  int FindFirst(std::vector<uint8_t>& Item) override;
  int FindLast(std::vector<uint8_t>& Item) override;
  int FindNext(std::span<const uint8_t> Item, std::vector<uint8_t>& SuccItem) override;
  int FindPrev(std::span<const uint8_t> Item, std::vector<uint8_t>& PrevItem) override;
  int Find(std::span<const uint8_t> Item, std::vector<uint8_t>& FoundItem) override;
  using TTdbTreeBase::StepOn;
  int StepOn(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
             std::span<const uint8_t>& Out) override;
  // Leaf by leaf: each leaf is checked once and its items are handed on in place.
  int VisitOnward(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                  const TItemVisit& Visit) override;
  int64_t CalcItemSequenceNo(std::span<const uint8_t> Item) override;
  bool Insert(std::span<const uint8_t> Item) override;
  // Insert for an owner whose keys are unique: one search both finds a stored item
  // with Item's key (false, nothing changed) and places Item.
  bool InsertNew(std::span<const uint8_t> Item);
  bool Delete(std::span<const uint8_t> Item) override;
  void Clear() override;

 protected:
  void Forget() override;

 private:
  struct TPage;  // a checked view of one loaded page
  struct TLevel {
    int32_t PageNo = 0;
    int32_t Pos = 0;  // inner: the child taken (0 to n); leaf: the current item (-1 to n)
    std::unique_ptr<TTdbStoragePageSite> Site;
  };

  int32_t ReadHeader(int32_t Field, int32_t Width);
  void WriteHeader(int32_t Field, int32_t Width, int32_t Value);
  void DropHeader();  // releases the header page and forgets the copy
  TTdbStoragePageSite& SiteOf(std::unique_ptr<TTdbStoragePageSite>& Site);

  TPage LoadPage(int32_t Level, int32_t PageNo);
  TPage LoadInto(TTdbStoragePageSite& Site, int32_t PageNo, bool Leaf);
  TPage PageAt(int32_t Level);
  void CheckSlots(const TPage& Page) const;
  bool IsLeafLevel(int32_t Level) { return Level == GetHeight() - 1; }
  // Items not greater than Item (Lower: items less than Item).
  int32_t Bound(const TPage& Page, std::span<const uint8_t> Item, bool Lower) const;
  int32_t ChildOf(const TPage& Page, int32_t Index) const;  // checked
  // Descends to the leaf where Item belongs; each level's Pos is its bound.
  void Descend(std::span<const uint8_t> Item, bool Lower = false);
  // Positions the path on the first item not less than Item; false when none.
  bool SeekNotLess(std::span<const uint8_t> Item);
  // Positions the path on an item equal to Item; false when there is none.
  bool Locate(std::span<const uint8_t> Item);
  // Moves the path to the next (previous) item; false at the end.
  bool StepNext();
  bool StepPrev();
  // One step along the leaves; with `Out`, the item stepped to is copied into it.
  bool StepAndCopy(bool Forward, std::vector<uint8_t>* Out);
  // The same, viewing the item stepped to in its leaf.
  bool StepAndView(bool Forward, std::span<const uint8_t>& Out);
  // The leaf at Level as checked when a step last loaded it, while the storage is
  // unchanged since and the level still holds that page; else loaded and checked.
  // Only steps (which never write) take it: a page is checked once per leaf walked,
  // not once per item.
  TPage CheckedLeaf(int32_t Level);
  std::span<const uint8_t> ItemView(const TPage& Leaf, int32_t Pos) const;
  // From child Pos of Level down to the first (last) leaf position.
  void EnterSubtree(int32_t Level, bool Last);
  void CopyCurrent(std::vector<uint8_t>& Out);
  void CopyItem(const TPage& Leaf, int32_t Pos, std::vector<uint8_t>& Out);
  // The key of a leaf item (the item without its value).
  std::span<const uint8_t> KeyOf(std::span<const uint8_t> LeafItem) const;

  int32_t TakePage();
  // Walks the inner pages and the free list; FFreeList becomes the list on disk.
  void LearnFreeList();
  void FreePage(int32_t PageNo);
  void ForgetPage(int32_t PageNo);  // unloads every site holding it
  // Checks Item's size, makes the root of an empty tree and descends to Item's leaf.
  void PrepareInsert(std::span<const uint8_t> Item);
  // Whether the leaf the path stands on (after PrepareInsert) or its left neighbours
  // hold an item with Item's key.
  bool HoldsKeyOf(std::span<const uint8_t> Item);
  void FinishInsert(std::span<const uint8_t> Item);
  void InsertInto(int32_t Level, int32_t Pos, std::span<const uint8_t> Item);
  void Rebalance(int32_t Level);
  int32_t FillPercent(const TPage& Page) const;
  void ReleaseViews();
  // FindNext (Forward) or FindPrev: from the kept position when it stands on Item,
  // else from where a search finds Item.
  int Step(std::span<const uint8_t> Item, bool Forward, std::vector<uint8_t>& Out);
  // Positions the path on the last (else the first) copy of Item; false when absent.
  bool StandOn(std::span<const uint8_t> Item, bool Last);
  // Steps (forward or back) past every copy of Item; 0 an item, 1 none further.
  int StepBeyond(std::span<const uint8_t> Item, bool Forward, std::vector<uint8_t>& Out);

  int32_t FPageSize = KDefaultPageSize;
  int32_t FValueSize = 0;
  std::unique_ptr<TTdbStoragePageSite> FHeaderPageSite;
  // The header as last read, valid while FHeaderKnown and the storage's change count
  // is still FHeaderChange.
  std::array<uint8_t, KHeaderSize> FHeader{};
  uint64_t FHeaderChange = 0;
  bool FHeaderKnown = false;
  std::unique_ptr<TTdbStoragePageSite> FWorkPageSite, FNeighbourSite;
  std::vector<TLevel> FPages;  // index 0 the root
  std::vector<uint8_t> FSplit;
  // The free list as last learned, head at the back; valid while FFreeListKnown.
  std::vector<int32_t> FFreeList;
  bool FFreeListKnown = false;
  TTdbTreePosition FPosition;  // where the path stands after the last find
  // The leaf CheckedLeaf last checked: its page, item count and bytes, and the
  // storage's change count then.
  struct TCheckedLeaf {
    int32_t PageNo = 0;
    int32_t Count = 0;
    uint8_t* Mem = nullptr;
    uint64_t Change = 0;
    bool Known = false;
  } FCheckedLeaf;
};

}  // namespace tdb
