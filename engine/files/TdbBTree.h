// Index trees: the common interface of the trees an index file keeps its items in,
// and the B-tree of fixed-size items.
//
// An index item is an opaque byte string ordered by a comparison function that the
// owner supplies; the trees never look inside items. An item of a table's index is
// the 32-bit record number followed by the key, so items with equal keys are ordered
// by record number (see TTdbIndexKeyOrder in TdbIndexFile.h).
//
// Stored form of the B-tree (little-endian), in a storage whose page size is the
// tree's page size. Page 0 holds, at offset H given by the owner, the tree header:
//   levels 4 and above (24 bytes): PageSize 4, KeySize 2, ItemSize 2 (KeySize + 4),
//     Height 2, PageCount 4, Order 2, PageCapacity 2, NextPage 4, reserved 2;
//   up to level 3 (14 bytes): PageSize, KeySize, ItemSize (KeySize + 2), Height,
//     PageCount, Order, PageCapacity, 16 bits each; NextPage in the last two bytes
//     of page 0 (levels 1 and 2 keep no free-page list).
// Page 1 is always the root; node pages are 1 to PageCount. A node holds child 0,
// the item count n, then n pairs (child i, item i) in ascending order; child
// pointers are 32-bit from level 4 on, 16-bit below. A free page has n = 0 and the
// negated number of the next free page in its first pointer (0 ends the list).
//
// Rules this implementation settles where the layout leaves them open:
// - Height 0 means a tree that never held an item. Deleting the last item leaves
//   Height 1 with an empty page 1, so that the pages freed on the way stay on the
//   free list and are reused, and Flush never cuts live pages.
// - PageCount is the high-water mark of node pages, free pages included.
// - A walk continues from where the last find left the path, as the B+ tree's does
//   (see TdbBPlusTree.h): a step given the very item answered last, the storage
//   unchanged since, moves on from that item's node instead of searching again.
// - Every node read from the file is checked before use: its item count against
//   the capacity, its child pointers against PageCount, the path depth against
//   Height. A damaged tree raises ETdbEngine 95 with the tree's name, never a hang
//   or a read outside a page.
//
// Ownership and threads: a tree borrows its client storage, which must outlive it,
// and holds page sites on it; it is used by the storage's thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TdbPageMan.h"

namespace tdb {

// The order of items: true when X sorts before Y. Unique is cleared when the two
// keys are equal apart from the record number. Param is the owner's.
using TVglFun = bool (*)(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique,
                         void* Param);

// What a tree's consistency check found (a structurally damaged tree raises 95).
struct TTdbTreeCheck {
  int64_t ItemCount = 0;
  int64_t WrongSortCount = 0;  // items not greater than their predecessor
  int32_t NodeCount = 0;       // pages holding tree nodes
  int32_t FreePageCount = 0;   // pages on the free list
};

// Where a tree's last find left its path: the item it answered and the storage's
// change count at that moment. While the count is unchanged (no client wrote, nothing
// was invalidated) the path still stands on that item, so a walk may step on from it
// instead of searching from the root. Owned by its tree; the storage is the tree's.
class TTdbTreePosition {
 public:
  void Keep(const TTdbClientStorage& Storage, std::span<const uint8_t> Item) {
    FItem.assign(Item.begin(), Item.end());
    FChangeCount = Storage.GetChangeCount();
    FKept = true;
  }
  void Drop() { FKept = false; }
  bool IsCurrent(const TTdbClientStorage& Storage) const {
    return FKept && Storage.GetChangeCount() == FChangeCount;
  }
  // Current, and standing on these very bytes (the item given in two parts, Head
  // then Tail, so that a caller holding them apart need not join them first).
  bool IsOn(const TTdbClientStorage& Storage, std::span<const uint8_t> Head,
            std::span<const uint8_t> Tail = {}) const {
    return IsCurrent(Storage) && FItem.size() == Head.size() + Tail.size() &&
           std::equal(Head.begin(), Head.end(), FItem.begin()) &&
           std::equal(Tail.begin(), Tail.end(), FItem.begin() + ptrdiff_t(Head.size()));
  }
  const std::vector<uint8_t>& GetItem() const { return FItem; }

  // A search is tried first at the kept item's successor (a walk by searching just
  // past the current item). Random searches would pay for that in vain: after each
  // miss the tries thin out (then only every 2^k-th search, k up to 6), and a hit
  // makes every search try again. Only speed depends on this, never a result.
  bool TrySuccessor() {
    if (FSkip == 0) return true;
    --FSkip;
    return false;
  }
  void SuccessorTried(bool Hit) {
    FMisses = Hit ? 0 : std::min(FMisses + 1, 6);
    FSkip = Hit ? 0 : (1 << FMisses) - 1;
  }

 private:
  std::vector<uint8_t> FItem;
  uint64_t FChangeCount = 0;
  bool FKept = false;
  int32_t FMisses = 0, FSkip = 0;
};

// The interface of the index trees. Results of the find operations: 0 an item was
// copied out, 1 there is none further (or the tree is empty), -1 the given item is
// not in the tree (FindNext, FindPrev) or the tree is empty (Find).
class TTdbTreeBase {
 public:
  virtual ~TTdbTreeBase() = default;

  virtual int16_t GetVersion() const = 0;
  virtual int32_t GetHeight() = 0;
  // Items in the tree; -1 for a tree that does not keep the count.
  virtual int64_t GetItemCount() = 0;
  int32_t GetOffset() const { return FOffset; }
  virtual int32_t GetHeaderSize() const = 0;
  // The fixed item size, 0 for variable-size items.
  virtual int32_t GetSize() const = 0;
  virtual int32_t GetPageSize() const = 0;
  virtual uint32_t CalcCapacity() const = 0;
  // A tree of the same kind, settings, order and name over Storage (another
  // client's handle on the same file, or a file with the same layout); it reads the
  // header from there when first used. Storage must outlive the clone.
  virtual std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage& Storage) const = 0;

  // Writes an empty tree of PageSize-byte pages into the (new) storage.
  virtual void New(int32_t PageSize) = 0;
  // Reads the header of an existing tree; raises 95 when it cannot be a tree.
  virtual void Open() = 0;
  virtual void Preload() = 0;
  virtual void Flush() = 0;
  // Cuts the storage to the pages the tree uses, as Flush would after writing them:
  // a caller that keeps the stored bytes of what a flush changes (a page journal)
  // sees the cut before the flush.
  virtual void Trim() = 0;
  // Discards this client's unflushed changes.
  void Undo() {
    Forget();
    FStorage.Undo();
  }
  // Forgets cached pages and the header (another session changed the file).
  void Update() {
    Forget();
    FStorage.Invalidate();
  }
  void UpdateDir() {
    Forget();
    FStorage.UpdateDir();
  }
  void Close() { Forget(); }
  // Walks the whole tree and its free list; raises 95 for structural damage.
  virtual TTdbTreeCheck Check() = 0;

  virtual int FindFirst(std::vector<uint8_t>& Item) = 0;
  virtual int FindLast(std::vector<uint8_t>& Item) = 0;
  virtual int FindNext(std::span<const uint8_t> Item, std::vector<uint8_t>& SuccItem) = 0;
  virtual int FindPrev(std::span<const uint8_t> Item, std::vector<uint8_t>& PrevItem) = 0;
  // The neighbour of the item the last find answered, taken from the kept path
  // without comparing: for owners whose order has no two equal items (a tie broken
  // by the record number), where the next item in the tree is the next in order.
  // 0 an item, 1 none further, -1 the path no longer stands on Item (find instead).
  // The item is given as Head followed by Tail; Out views the neighbour where it
  // lies in the tree's cached page, valid until the tree's next operation.
  virtual int StepOn(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                     std::span<const uint8_t>& Out) {
    return (void)Head, (void)Tail, (void)Forward, (void)Out, -1;
  }
  // The same with the neighbour copied out (Out may be the vector Item views).
  int StepOn(std::span<const uint8_t> Item, bool Forward, std::vector<uint8_t>& Out) {
    std::span<const uint8_t> View;
    const int Result = StepOn(Item, {}, Forward, View);
    if (Result == 0) Out.assign(View.begin(), View.end());
    return Result;
  }
  // Hands every item beyond the one the last find answered (Head + Tail), in the
  // direction asked, to Visit until it answers false or the items end: a walk of a
  // whole range without a call per item from the caller. Each item is viewed where
  // it lies in the tree's cached page, valid during the call only; Visit must not
  // touch the tree. 0 done; -1 the path no longer stands on the item (nothing was
  // visited, or the walk broke off: the caller drops what it was handed).
  using TItemVisit = std::function<bool(std::span<const uint8_t> Item)>;
  virtual int VisitOnward(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                          const TItemVisit& Visit);
  // The smallest item not less than Item.
  virtual int Find(std::span<const uint8_t> Item, std::vector<uint8_t>& FoundItem) = 0;
  // The 1-based rank of Item (approximate in large B-trees); 0 for an empty tree.
  virtual int64_t CalcItemSequenceNo(std::span<const uint8_t> Item) = 0;
  // False when the tree ignored the item (a B-tree already holding it).
  virtual bool Insert(std::span<const uint8_t> Item) = 0;
  // False when the item is not in the tree.
  virtual bool Delete(std::span<const uint8_t> Item) = 0;
  virtual void Clear() = 0;

  // The name errors report (the index's name).
  void SetName(std::u16string Name) { FName = std::move(Name); }
  const std::u16string& GetName() const { return FName; }
  TTdbClientStorage& GetStorage() const { return FStorage; }

 protected:
  TTdbTreeBase(TTdbClientStorage& Storage, int32_t Offset, TVglFun Less, void* LessParam)
      : FStorage(Storage), FOffset(Offset), FLess(Less), FLessParam(LessParam) {}
  [[noreturn]] void Corrupt() const;
  // Releases every page site the tree holds, the header's too.
  virtual void Forget() = 0;
  bool Less(std::span<const uint8_t> X, std::span<const uint8_t> Y) const {
    bool unique = true;
    return FLess(X.data(), int32_t(X.size()), Y.data(), int32_t(Y.size()), unique, FLessParam);
  }

  TTdbClientStorage& FStorage;
  int32_t FOffset;
  TVglFun FLess;
  void* FLessParam;
  std::u16string FName;
};

// The B-tree of fixed-size items (see the file comment for its stored form).
class TTdbBTree : public TTdbTreeBase {
 public:
  static constexpr int32_t KMaxDepth = 30;
  static constexpr int32_t KMinPageSize = 256;

  // Version: the table level (the header and pointer widths follow it).
  TTdbBTree(TTdbClientStorage& Storage, int16_t Version, int32_t Offset, TVglFun Less, void* LessParam);
  ~TTdbBTree() override;

  // The caller's item size; before New.
  void SetItemSize(int32_t ItemSize) { FKeySize = ItemSize; }
  static int32_t GetMaxPageSize(int16_t Version) { return Version >= 4 ? 16777216 : 16384; }
  static int32_t GetMaxPageCount(int16_t Version) { return Version >= 4 ? 1073741822 : 32766; }
  static int32_t CalcPageSize(int16_t Version, int32_t MaxKeySize, int64_t Capacity);
  // Whether a tree of items of KeySize bytes can have PageSize-byte pages: at
  // least two items a page, and no more than a node's 16-bit count can hold.
  static bool IsValidPageSize(int16_t Version, int32_t KeySize, int32_t PageSize);
  static int32_t GetHeaderSizeFor(int16_t Version) { return Version >= 4 ? 24 : 14; }

  int16_t GetVersion() const override { return FVersion; }
  int32_t GetHeight() override;
  int64_t GetItemCount() override { return -1; }
  int32_t GetHeaderSize() const override { return GetHeaderSizeFor(FVersion); }
  int32_t GetSize() const override { return FKeySize; }
  int32_t GetPageSize() const override { return FPageSize; }
  uint32_t CalcCapacity() const override;
  std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage& Storage) const override;
  int32_t GetOrder() const { return FOrder; }
  int32_t GetPageCount();
  int32_t GetNextPage();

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
  // Out views a copy the tree keeps (a B-tree's neighbour may sit in another node
  // than the path's last), valid until the tree's next operation.
  using TTdbTreeBase::StepOn;
  int StepOn(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
             std::span<const uint8_t>& Out) override;
  int64_t CalcItemSequenceNo(std::span<const uint8_t> Item) override;
  bool Insert(std::span<const uint8_t> Item) override;
  bool Delete(std::span<const uint8_t> Item) override;
  void Clear() override;

 protected:
  void Forget() override;

 private:
  struct TPathEntry {
    int32_t PageNo = 0;
    int32_t Pos = 0;  // items not greater than the searched one (0 to n)
    std::unique_ptr<TTdbStoragePageSite> Site;
  };
  struct TNode;  // a checked view of one loaded node

  // Header fields of page 0.
  int32_t ReadHeaderInt(int32_t Offset, int32_t Width);
  void WriteHeaderInt(int32_t Offset, int32_t Width, int32_t Value);
  void SetHeight(int32_t Value) { WriteHeaderInt(FHeightOffset, 2, Value); }
  void SetPageCount(int32_t Value) { WriteHeaderInt(FPageCountOffset, FPtrSize, Value); }
  void SetNextPage(int32_t Value);
  bool HasFreeList() const { return FVersion >= 3; }
  // Order and capacity for a page size; false when no valid tree has it.
  bool ComputeGeometry(int32_t PageSize);

  // Nodes.
  TNode LoadNode(int32_t Depth, int32_t PageNo);
  // The same with the header's page count already read (a descent reads it once).
  TNode LoadNode(int32_t Depth, int32_t PageNo, int32_t PageCount);
  TNode NodeAt(int32_t Depth);
  int32_t ReadPtr(const uint8_t* P) const;
  void WritePtr(uint8_t* P, int32_t Value) const;
  // Items not greater than Item in the node, and whether the last of them equals it.
  int32_t SearchNode(const TNode& Node, std::span<const uint8_t> Item, bool& Equal) const;
  // Items less than Item in the node (the node's items are not copied).
  int32_t CountLess(const TNode& Node, std::span<const uint8_t> Item) const;
  // Descends to Item: the depth where it was found (0 when not found, the path then
  // ends at a leaf). Raises 95 for a damaged path.
  int32_t Descend(std::span<const uint8_t> Item);
  int32_t TakePage();
  void FreePage(int32_t PageNo);
  void CopyItem(const TNode& Node, int32_t Index, std::vector<uint8_t>& Out) const;
  int Step(std::span<const uint8_t> Item, bool Next, std::vector<uint8_t>& Out);
  // The item after (before) the one found at depth Found, position Pos.
  int Neighbour(int32_t Found, int32_t Pos, int32_t Height, const TNode& Node, bool Next, std::vector<uint8_t>& Out);
  // First (or last) item of the subtree at PageNo, entered at Depth.
  // Neighbour and SubtreeEdge leave FAtDepth and FAtIndex on the item they answer,
  // the path above it on the children leading there.
  void SubtreeEdge(int32_t Depth, int32_t PageNo, bool Last, std::vector<uint8_t>& Out);
  void InsertAt(int32_t Depth, int32_t Pos, std::span<const uint8_t> Entry);
  void Rebalance(int32_t Depth);
  void ReleasePath();
  // The item answered stands at FAtDepth, FAtIndex: kept for a later step.
  void KeepAt(int32_t Depth, int32_t Index, std::span<const uint8_t> Item);
  void CheckSubtree(int32_t Depth, int32_t PageNo, std::vector<uint8_t>& Seen, std::vector<uint8_t>& Last,
                    bool& HasLast, TTdbTreeCheck& Result);

  int16_t FVersion;
  int32_t FPtrSize;          // 4, or 2 up to level 3
  int32_t FItemCountOffset;  // 4, or 2
  int32_t FDataOffset;       // 6, or 4
  int32_t FPageSize = 0;
  int32_t FKeySize = 0;
  int32_t FItemSize = 0;     // KeySize + pointer
  int32_t FOrder = 0;
  int32_t FPageCapacity = 0;
  int32_t FHeightOffset = 0;
  int32_t FPageCountOffset = 0;
  int32_t FNextPageOffset = 0;
  std::unique_ptr<TTdbStoragePageSite> FHeaderPage;
  std::unique_ptr<TTdbStoragePageSite> FWorkA, FWorkB;  // siblings and new pages
  std::vector<TPathEntry> FPath;  // [1..Height]
  std::vector<uint8_t> FWork;     // a pointer-and-item entry
  TTdbTreePosition FPosition;     // valid with the path and FAtDepth, FAtIndex
  int32_t FAtDepth = 0, FAtIndex = 0;
  std::vector<uint8_t> FStepItem;  // the item StepOn answered
};

}  // namespace tdb
