// The B-tree of fixed-size index items (see TdbBTree.h for the stored form and the
// rules settled there).
//
// Relies on the page manager (TdbPageMan.h) for cached, enciphered pages and on the
// engine errors of the foundation. Every node is checked when it is loaded, so the
// rest of this file may trust item counts and pointers it has read.
#include "TdbBTree.h"

#include <algorithm>
#include <cstring>

#include "TdbCommon.h"

namespace tdb {

namespace {
int32_t GetLE(const uint8_t* P, int32_t Width) {
  if (Width == 2) return int32_t(uint16_t(P[0] | (P[1] << 8)));
  uint32_t V;
  std::memcpy(&V, P, 4);
  return int32_t(V);
}
void PutLE(uint8_t* P, int32_t Width, int32_t Value) {
  if (Width == 2) {
    P[0] = uint8_t(Value);
    P[1] = uint8_t(Value >> 8);
    return;
  }
  std::memcpy(P, &Value, 4);
}
}  // namespace

void TTdbTreeBase::Corrupt() const { throw ETdbEngine(95, {FName.empty() ? FStorage.GetName() : FName}); }

// A loaded node: its page, the site holding it and its item count (already checked).
struct TTdbBTree::TNode {
  int32_t PageNo = 0;
  TTdbStoragePageSite* Site = nullptr;
  uint8_t* Mem = nullptr;
  int32_t Count = 0;
};

TTdbBTree::TTdbBTree(TTdbClientStorage& Storage, int16_t Version, int32_t Offset, TVglFun Less, void* LessParam)
    : TTdbTreeBase(Storage, Offset, Less, LessParam), FVersion(Version) {
  const bool Wide = Version >= 4;
  FPtrSize = Wide ? 4 : 2;
  FItemCountOffset = Wide ? 4 : 2;
  FDataOffset = Wide ? 6 : 4;
  FHeightOffset = Offset + (Wide ? 8 : 6);
  FPageCountOffset = Offset + (Wide ? 10 : 8);
  FPath.resize(KMaxDepth + 1);
}

TTdbBTree::~TTdbBTree() { ReleasePath(); }

void TTdbBTree::ReleasePath() {
  FPosition.Drop();
  for (auto& Entry : FPath) Entry.Site.reset();
  FWorkA.reset();
  FWorkB.reset();
}

// ---------------------------------------------------------------------------
// Header.

int32_t TTdbBTree::ReadHeaderInt(int32_t Offset, int32_t Width) {
  if (!FHeaderPage) {
    FHeaderPage = FStorage.CreatePageSite();
    FHeaderPage->LoadPage(0);
  }
  return GetLE(FHeaderPage->GetMemory() + Offset, Width);
}

void TTdbBTree::WriteHeaderInt(int32_t Offset, int32_t Width, int32_t Value) {
  ReadHeaderInt(Offset, Width);  // loads page 0
  FHeaderPage->Modify();
  PutLE(FHeaderPage->GetMemory() + Offset, Width, Value);
}

int32_t TTdbBTree::GetHeight() { return ReadHeaderInt(FHeightOffset, 2); }
int32_t TTdbBTree::GetPageCount() { return ReadHeaderInt(FPageCountOffset, FPtrSize); }

int32_t TTdbBTree::GetNextPage() {
  if (!HasFreeList()) return 0;
  return ReadHeaderInt(FNextPageOffset, FPtrSize);
}

void TTdbBTree::SetNextPage(int32_t Value) {
  if (HasFreeList()) WriteHeaderInt(FNextPageOffset, FPtrSize, Value);
}

bool TTdbBTree::IsValidPageSize(int16_t Version, int32_t KeySize, int32_t PageSize) {
  if (KeySize < 1 || PageSize < KMinPageSize || PageSize > GetMaxPageSize(Version)) return false;
  const int32_t Order = ((PageSize - (Version >= 4 ? 6 : 4)) / (KeySize + (Version >= 4 ? 4 : 2))) / 2;
  // The item count of a node is 16 bits: a page that could hold more is refused.
  return Order >= 1 && 2 * Order <= 32767;
}

bool TTdbBTree::ComputeGeometry(int32_t PageSize) {
  FPageSize = PageSize;
  FItemSize = FKeySize + FPtrSize;
  if (!IsValidPageSize(FVersion, FKeySize, PageSize)) return false;
  FOrder = ((PageSize - FDataOffset) / FItemSize) / 2;
  FPageCapacity = 2 * FOrder;
  FNextPageOffset = FVersion >= 4 ? FOffset + 18 : PageSize - 2;
  return true;
}

int32_t TTdbBTree::CalcPageSize(int16_t Version, int32_t MaxKeySize, int64_t Capacity) {
  const int32_t ItemSize = MaxKeySize + (Version >= 4 ? 4 : 2);
  const int32_t DataOffset = Version >= 4 ? 6 : 4;
  const int32_t Max = GetMaxPageSize(Version);
  int32_t PageSize = 4096;
  while (PageSize < ItemSize + 8 && PageSize < Max) PageSize *= 2;
  while ((PageSize - DataOffset) / ItemSize < 39 && PageSize < Max) PageSize *= 2;
  if (Version < 4)
    while (int64_t((PageSize - DataOffset) / ItemSize) * 65535 < 2 * Capacity && PageSize < Max) PageSize *= 2;
  return std::min(PageSize, Max);
}

uint32_t TTdbBTree::CalcCapacity() const {
  return FVersion >= 4 ? UINT32_MAX : uint32_t(FPageCapacity) * 65535u;
}

std::unique_ptr<TTdbTreeBase> TTdbBTree::Clone(TTdbClientStorage& Storage) const {
  auto Copy = std::make_unique<TTdbBTree>(Storage, FVersion, FOffset, FLess, FLessParam);
  Copy->SetName(FName);
  Copy->FKeySize = FKeySize;
  if (FPageSize > 0) Copy->ComputeGeometry(FPageSize);
  Copy->FWork.assign(FWork.size(), 0);
  return Copy;
}

void TTdbBTree::New(int32_t PageSize) {
  if (!ComputeGeometry(PageSize))
    throw ETdbEngine(4, {GetName()});  // an invalid page size (tree error 98)
  ReleasePath();
  FHeaderPage.reset();
  FStorage.SetPageSize(PageSize);
  FStorage.SetPageCount(1);
  FHeaderPage = FStorage.NewPage(0);
  FHeaderPage->Modify();
  uint8_t* H = FHeaderPage->GetMemory() + FOffset;
  std::memset(H, 0, size_t(GetHeaderSize()));
  const int32_t W = FVersion >= 4 ? 4 : 2;
  PutLE(H, W, PageSize);
  PutLE(H + W, 2, FKeySize);
  PutLE(H + W + 2, 2, FItemSize);
  SetHeight(0);
  SetPageCount(0);
  PutLE(H + (FVersion >= 4 ? 14 : 10), 2, FOrder);
  PutLE(H + (FVersion >= 4 ? 16 : 12), 2, FPageCapacity);
  SetNextPage(0);
  FWork.assign(size_t(FItemSize), 0);
}

void TTdbBTree::Open() {
  ReleasePath();
  FHeaderPage.reset();
  const int32_t W = FVersion >= 4 ? 4 : 2;
  try {
    const int32_t PageSize = ReadHeaderInt(FOffset, W);
    FKeySize = ReadHeaderInt(FOffset + W, 2);
    const bool Valid = ComputeGeometry(PageSize) && ReadHeaderInt(FOffset + W + 2, 2) == FItemSize &&
                       ReadHeaderInt(FOffset + (FVersion >= 4 ? 14 : 10), 2) == FOrder &&
                       ReadHeaderInt(FOffset + (FVersion >= 4 ? 16 : 12), 2) == FPageCapacity;
    if (!Valid) Corrupt();
    FHeaderPage.reset();
    if (FStorage.GetPageSize() != PageSize) FStorage.SetPageSize(PageSize);
    const int32_t Height = GetHeight(), PageCount = GetPageCount(), NextPage = GetNextPage();
    if (Height > KMaxDepth || PageCount < 0 || PageCount > GetMaxPageCount(FVersion) || (Height == 0) != (PageCount == 0) ||
        NextPage < 0 || NextPage > PageCount || NextPage == 1)
      Corrupt();
    // A storage shorter than its node pages is damaged (tree error 2).
    if (FStorage.GetPageCount() < PageCount + 1) Corrupt();
  } catch (const ETdbPageManager&) {
    Corrupt();
  }
  FWork.assign(size_t(FItemSize), 0);
}

void TTdbBTree::Preload() {
  const int32_t PageCount = GetPageCount();
  auto Site = FStorage.CreatePageSite();
  for (int32_t PageNo = 1; PageNo <= PageCount; ++PageNo) Site->LoadPage(PageNo);
}

void TTdbBTree::Flush() {
  FStorage.Flush();
  const int32_t Pages = GetPageCount() + 1;
  if (FStorage.GetPageCount() > Pages) {
    Trim();
    FStorage.Flush();
  }
}

void TTdbBTree::Trim() {
  const int32_t Pages = GetPageCount() + 1;
  if (FStorage.GetPageCount() <= Pages) return;
  ReleasePath();
  FStorage.SetPageCount(Pages);
}

void TTdbBTree::Forget() {
  ReleasePath();
  FHeaderPage.reset();
}

void TTdbBTree::Clear() {
  ReleasePath();
  SetPageCount(0);
  SetHeight(0);
  SetNextPage(0);
}

// ---------------------------------------------------------------------------
// Nodes.

int32_t TTdbBTree::ReadPtr(const uint8_t* P) const {
  return FPtrSize == 4 ? GetLE(P, 4) : int32_t(int16_t(GetLE(P, 2)));
}

void TTdbBTree::WritePtr(uint8_t* P, int32_t Value) const { PutLE(P, FPtrSize, Value); }

TTdbBTree::TNode TTdbBTree::LoadNode(int32_t Depth, int32_t PageNo) { return LoadNode(Depth, PageNo, GetPageCount()); }

TTdbBTree::TNode TTdbBTree::LoadNode(int32_t Depth, int32_t PageNo, int32_t PageCount) {
  if (Depth < 1 || Depth > KMaxDepth || PageNo < 1 || PageNo > PageCount) Corrupt();
  TPathEntry& Entry = FPath[size_t(Depth)];
  if (!Entry.Site) Entry.Site = FStorage.CreatePageSite();
  try {
    if (Entry.Site->GetPageNo() != PageNo || Entry.PageNo != PageNo) Entry.Site->LoadPage(PageNo);
    Entry.PageNo = PageNo;
    TNode Node{PageNo, Entry.Site.get(), Entry.Site->GetMemory(), 0};
    Node.Count = GetLE(Node.Mem + FItemCountOffset, 2);
    // Only the root of a tree emptied by deletes may be without items.
    if (Node.Count > FPageCapacity || (Node.Count == 0 && PageNo != 1)) Corrupt();
    return Node;
  } catch (const ETdbPageManager&) {
    Entry.PageNo = 0;
    Corrupt();
  }
}

TTdbBTree::TNode TTdbBTree::NodeAt(int32_t Depth) { return LoadNode(Depth, FPath[size_t(Depth)].PageNo); }

namespace {
// Offsets within a node (I is 1-based).
inline uint8_t* PairOf(uint8_t* Mem, int32_t DataOffset, int32_t ItemSize, int32_t I) {
  return Mem + DataOffset + (I - 1) * ItemSize;
}
}  // namespace

int32_t TTdbBTree::SearchNode(const TNode& Node, std::span<const uint8_t> Item, bool& Equal) const {
  int32_t Lo = 0, Hi = Node.Count;
  while (Lo < Hi) {
    const int32_t Mid = (Lo + Hi) / 2;
    const uint8_t* P = PairOf(Node.Mem, FDataOffset, FItemSize, Mid + 1) + FPtrSize;
    if (Less(Item, {P, size_t(FKeySize)})) Hi = Mid;
    else Lo = Mid + 1;
  }
  Equal = Lo > 0 && !Less({PairOf(Node.Mem, FDataOffset, FItemSize, Lo) + FPtrSize, size_t(FKeySize)}, Item);
  return Lo;
}

int32_t TTdbBTree::CountLess(const TNode& Node, std::span<const uint8_t> Item) const {
  int32_t Lo = 0, Hi = Node.Count;
  while (Lo < Hi) {
    const int32_t Mid = (Lo + Hi) / 2;
    const uint8_t* P = PairOf(Node.Mem, FDataOffset, FItemSize, Mid + 1) + FPtrSize;
    if (Less({P, size_t(FKeySize)}, Item)) Lo = Mid + 1;
    else Hi = Mid;
  }
  return Lo;
}

int32_t TTdbBTree::Descend(std::span<const uint8_t> Item) {
  if (int32_t(Item.size()) < FKeySize) throw ETdbEngine(91, {GetName()});
  Item = Item.first(size_t(FKeySize));
  // The header is read once for the whole descent: loading node pages leaves page 0
  // as it was, and each level's page-count check would otherwise read it again.
  const int32_t Height = GetHeight(), PageCount = GetPageCount();
  if (Height < 1 || Height > KMaxDepth) Corrupt();
  int32_t PageNo = 1;
  for (int32_t Depth = 1;; ++Depth) {
    TNode Node = LoadNode(Depth, PageNo, PageCount);
    bool Equal = false;
    const int32_t Pos = SearchNode(Node, Item, Equal);
    FPath[size_t(Depth)].Pos = Pos;
    if (Equal) return Depth;
    if (Depth == Height) return 0;
    PageNo = ReadPtr(Pos == 0 ? Node.Mem : PairOf(Node.Mem, FDataOffset, FItemSize, Pos));
  }
}

void TTdbBTree::CopyItem(const TNode& Node, int32_t Index, std::vector<uint8_t>& Out) const {
  const uint8_t* P = PairOf(Node.Mem, FDataOffset, FItemSize, Index) + FPtrSize;
  Out.assign(P, P + FKeySize);
}

void TTdbBTree::SubtreeEdge(int32_t Depth, int32_t PageNo, bool Last, std::vector<uint8_t>& Out) {
  const int32_t Height = GetHeight();
  for (;; ++Depth) {
    TNode Node = LoadNode(Depth, PageNo);
    if (Node.Count == 0) Corrupt();  // only a lone empty root, which is never entered here
    FPath[size_t(Depth)].Pos = Last ? Node.Count : 0;
    if (Depth >= Height) {
      FAtDepth = Depth;
      FAtIndex = Last ? Node.Count : 1;
      return CopyItem(Node, FAtIndex, Out);
    }
    PageNo = ReadPtr(Last ? PairOf(Node.Mem, FDataOffset, FItemSize, Node.Count) : Node.Mem);
  }
}

// ---------------------------------------------------------------------------
// Searching.

void TTdbBTree::KeepAt(int32_t Depth, int32_t Index, std::span<const uint8_t> Item) {
  FAtDepth = Depth;
  FAtIndex = Index;
  FPosition.Keep(FStorage, Item);
}

int TTdbBTree::FindFirst(std::vector<uint8_t>& Item) {
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0 || (Height == 1 && LoadNode(1, 1).Count == 0)) return 1;
  if (Height > KMaxDepth) Corrupt();
  SubtreeEdge(1, 1, false, Item);
  FPosition.Keep(FStorage, Item);
  return 0;
}

int TTdbBTree::FindLast(std::vector<uint8_t>& Item) {
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0 || (Height == 1 && LoadNode(1, 1).Count == 0)) return 1;
  if (Height > KMaxDepth) Corrupt();
  SubtreeEdge(1, 1, true, Item);
  FPosition.Keep(FStorage, Item);
  return 0;
}

int TTdbBTree::Find(std::span<const uint8_t> Item, std::vector<uint8_t>& FoundItem) {
  // A search just past the item the path stands on (a walk by search) is answered
  // by its successor when that is not less: nothing lies between the two.
  if (int32_t(Item.size()) >= FKeySize && FPosition.IsCurrent(FStorage) && FPosition.TrySuccessor()) {
    const auto Key = Item.first(size_t(FKeySize));
    const bool Beyond = Less(FPosition.GetItem(), Key);
    FPosition.Drop();
    const int R = Beyond ? Neighbour(FAtDepth, FAtIndex, GetHeight(), NodeAt(FAtDepth), true, FoundItem) : 0;
    const bool Hit = Beyond && (R != 0 || !Less(FoundItem, Key));
    FPosition.SuccessorTried(Hit);
    if (Hit) {
      if (R == 0) FPosition.Keep(FStorage, FoundItem);
      return R;
    }
  }
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0 || (Height == 1 && LoadNode(1, 1).Count == 0)) return -1;
  if (int32_t(Item.size()) < FKeySize) throw ETdbEngine(91, {GetName()});
  if (Height > KMaxDepth) Corrupt();
  const auto Key = Item.first(size_t(FKeySize));
  // Down to a leaf by the items less than Key at each level: no test for equality
  // on the way, which would cost one more comparison per level.
  const int32_t PageCount = GetPageCount();
  TNode Leaf;
  for (int32_t Depth = 1, PageNo = 1;; ++Depth) {
    TNode Node = LoadNode(Depth, PageNo, PageCount);
    const int32_t Pos = CountLess(Node, Key);
    FPath[size_t(Depth)].Pos = Pos;
    if (Depth == Height) {
      Leaf = Node;
      break;
    }
    PageNo = ReadPtr(Pos == 0 ? Node.Mem : PairOf(Node.Mem, FDataOffset, FItemSize, Pos));
  }
  // The answer is the first item not less than Key in the leaf, or else in the
  // nearest ancestor. CountLess compared that very item and found it not less, so a
  // damaged order cannot answer an item before Key (a walk by search would not end).
  for (int32_t Depth = Height; Depth >= 1; --Depth) {
    TNode Node = Depth == Height ? Leaf : NodeAt(Depth);
    const int32_t Pos = FPath[size_t(Depth)].Pos;
    if (Pos < Node.Count) {
      CopyItem(Node, Pos + 1, FoundItem);
      KeepAt(Depth, Pos + 1, FoundItem);
      return 0;
    }
  }
  return 1;
}

// The neighbour of Item: from the kept position when the path still stands on Item,
// else from where a search finds it. Each answers an item strictly beyond Item, or
// the tree is damaged (a caller's walk by value would not end).
int TTdbBTree::Step(std::span<const uint8_t> Item, bool Next, std::vector<uint8_t>& Out) {
  const bool Continue = FPosition.IsOn(FStorage, Item);
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0) return -1;
  int32_t Found = FAtDepth, Pos = FAtIndex;
  if (!Continue) {
    Found = Descend(Item);
    if (!Found) return -1;
    Pos = FPath[size_t(Found)].Pos;
  }
  const int R = Neighbour(Found, Pos, Height, NodeAt(Found), Next, Out);
  if (R != 0) return R;
  const auto Key = Item.first(size_t(FKeySize));
  if (Next ? !Less(Key, Out) : !Less(Out, Key)) Corrupt();
  FPosition.Keep(FStorage, Out);
  return 0;
}

// A step that never compares: the neighbour is taken along the kept path, as Step
// does when the path still stands on the item (a join's inner range ends after one
// such step).
int TTdbBTree::StepOn(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                      std::span<const uint8_t>& Out) {
  if (!FPosition.IsOn(FStorage, Head, Tail)) return -1;
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0) return -1;
  const int R = Neighbour(FAtDepth, FAtIndex, Height, NodeAt(FAtDepth), Forward, FStepItem);
  if (R != 0) return R;
  FPosition.Keep(FStorage, FStepItem);
  Out = FStepItem;
  return 0;
}

int TTdbTreeBase::VisitOnward(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                              const TItemVisit& Visit) {
  // Step by step from the kept path; each step keeps the path on the item it gave.
  std::span<const uint8_t> Out;
  int R = StepOn(Head, Tail, Forward, Out);
  while (R == 0) {
    if (!Visit(Out)) return 0;
    R = StepOn(Out, {}, Forward, Out);
  }
  return R == 1 ? 0 : R;
}

int TTdbBTree::FindNext(std::span<const uint8_t> Item, std::vector<uint8_t>& SuccItem) {
  return Step(Item, true, SuccItem);
}

int TTdbBTree::FindPrev(std::span<const uint8_t> Item, std::vector<uint8_t>& PrevItem) {
  return Step(Item, false, PrevItem);
}

int TTdbBTree::Neighbour(int32_t Found, int32_t Pos, int32_t Height, const TNode& Node, bool Next,
                         std::vector<uint8_t>& Out) {
  if (Found < Height) {
    // Down the child after (before) the item to its first (last) item.
    const int32_t Child = Next ? Pos : Pos - 1;
    FPath[size_t(Found)].Pos = Child;
    SubtreeEdge(Found + 1, ReadPtr(Child == 0 ? Node.Mem : PairOf(Node.Mem, FDataOffset, FItemSize, Child)), !Next,
                Out);
    return 0;
  }
  if (Next ? Pos < Node.Count : Pos > 1) {
    FAtDepth = Found;
    FAtIndex = Next ? Pos + 1 : Pos - 1;
    CopyItem(Node, FAtIndex, Out);
    return 0;
  }
  for (int32_t Depth = Found - 1; Depth >= 1; --Depth) {
    const int32_t At = FPath[size_t(Depth)].Pos;
    TNode Up = NodeAt(Depth);
    if (Next ? At < Up.Count : At > 0) {
      FAtDepth = Depth;
      FAtIndex = Next ? At + 1 : At;
      CopyItem(Up, FAtIndex, Out);
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Pages.

int32_t TTdbBTree::TakePage() {
  const int32_t PageCount = GetPageCount();
  const int32_t Next = GetNextPage();
  if (!FWorkA) FWorkA = FStorage.CreatePageSite();
  if (Next != 0) {
    if (Next < 2 || Next > PageCount) Corrupt();
    try {
      FWorkA->LoadPage(Next);
    } catch (const ETdbPageManager&) {
      Corrupt();
    }
    const uint8_t* Mem = FWorkA->GetMemory();
    const int32_t Following = -ReadPtr(Mem);
    if (GetLE(Mem + FItemCountOffset, 2) != 0 || Following < 0 || Following > PageCount || Following == 1 ||
        Following == Next)
      Corrupt();
    SetNextPage(Following);
    return Next;
  }
  if (PageCount >= GetMaxPageCount(FVersion)) throw ETdbEngine(171, {GetName()});
  SetPageCount(PageCount + 1);
  return PageCount + 1;
}

void TTdbBTree::FreePage(int32_t PageNo) {
  if (!HasFreeList()) return;  // levels 1 and 2 leave freed pages unused
  if (!FWorkA) FWorkA = FStorage.CreatePageSite();
  FWorkA->LoadPage(PageNo);
  FWorkA->Modify();
  uint8_t* Mem = FWorkA->GetMemory();
  WritePtr(Mem, -GetNextPage());
  PutLE(Mem + FItemCountOffset, 2, 0);
  SetNextPage(PageNo);
}

// ---------------------------------------------------------------------------
// Insertion.

bool TTdbBTree::Insert(std::span<const uint8_t> Item) {
  FPosition.Drop();
  if (int32_t(Item.size()) < FKeySize) throw ETdbEngine(90, {GetName()});
  Item = Item.first(size_t(FKeySize));
  if (GetHeight() == 0) {
    // The first item: page 1 becomes the root leaf.
    SetHeight(1);
    if (GetPageCount() < 1) SetPageCount(1);
    if (!FPath[1].Site) FPath[1].Site = FStorage.CreatePageSite();
    FPath[1].Site->InitPage(1);
    FPath[1].Site->Modify();
    uint8_t* Mem = FPath[1].Site->GetMemory();
    WritePtr(Mem, 0);
    PutLE(Mem + FItemCountOffset, 2, 0);
    FPath[1].PageNo = 1;
  }
  if (Descend(Item)) return false;  // already present
  const int32_t Height = GetHeight();
  WritePtr(FWork.data(), 0);
  std::memcpy(FWork.data() + FPtrSize, Item.data(), size_t(FKeySize));
  InsertAt(Height, FPath[size_t(Height)].Pos, FWork);
  return true;
}

// Inserts Entry (a child pointer and an item) after position Pos of the node at
// Depth, splitting full nodes up the path.
void TTdbBTree::InsertAt(int32_t Depth, int32_t Pos, std::span<const uint8_t> Entry) {
  std::vector<uint8_t> Pending(Entry.begin(), Entry.end());
  std::vector<uint8_t> All;
  for (;;) {
    TNode Node = NodeAt(Depth);
    Node.Site->Modify();
    Node.Mem = Node.Site->GetMemory();
    uint8_t* Pairs = Node.Mem + FDataOffset;
    if (Node.Count < FPageCapacity) {
      std::memmove(Pairs + (Pos + 1) * FItemSize, Pairs + Pos * FItemSize, size_t(Node.Count - Pos) * FItemSize);
      std::memcpy(Pairs + Pos * FItemSize, Pending.data(), size_t(FItemSize));
      PutLE(Node.Mem + FItemCountOffset, 2, Node.Count + 1);
      return;
    }
    // Split: of the 2 x Order + 1 entries the middle one moves up, the lower Order
    // stay, the upper Order go to a new page whose child 0 is the middle's child.
    All.resize(size_t(FPageCapacity + 1) * FItemSize);
    std::memcpy(All.data(), Pairs, size_t(Pos) * FItemSize);
    std::memcpy(All.data() + Pos * FItemSize, Pending.data(), size_t(FItemSize));
    std::memcpy(All.data() + (Pos + 1) * FItemSize, Pairs + Pos * FItemSize, size_t(Node.Count - Pos) * FItemSize);
    const uint8_t* Middle = All.data() + FOrder * FItemSize;
    const int32_t NewPage = TakePage();
    if (!FWorkA) FWorkA = FStorage.CreatePageSite();
    FWorkA->InitPage(NewPage);
    FWorkA->Modify();
    uint8_t* NewMem = FWorkA->GetMemory();
    std::memcpy(NewMem, Middle, size_t(FPtrSize));  // the middle item's child
    PutLE(NewMem + FItemCountOffset, 2, FOrder);
    std::memcpy(NewMem + FDataOffset, Middle + FItemSize, size_t(FOrder) * FItemSize);
    Node = NodeAt(Depth);  // TakePage may have used other sites; the node's own is kept
    Node.Site->Modify();
    Node.Mem = Node.Site->GetMemory();
    std::memcpy(Node.Mem + FDataOffset, All.data(), size_t(FOrder) * FItemSize);
    PutLE(Node.Mem + FItemCountOffset, 2, FOrder);
    Pending.assign(Middle, Middle + FItemSize);
    WritePtr(Pending.data(), NewPage);
    if (Depth > 1) {
      --Depth;
      Pos = FPath[size_t(Depth)].Pos;
      continue;
    }
    // The root split: its lower half moves to a page of its own and page 1 becomes
    // a new root above it, so the root stays page 1.
    const int32_t Moved = TakePage();
    if (!FWorkB) FWorkB = FStorage.CreatePageSite();
    FWorkB->InitPage(Moved);
    Node = NodeAt(1);
    FWorkB->CopyFrom(*Node.Site, 0, 0, FPageSize);
    Node.Site->Modify();
    Node.Mem = Node.Site->GetMemory();
    WritePtr(Node.Mem, Moved);
    PutLE(Node.Mem + FItemCountOffset, 2, 1);
    std::memcpy(Node.Mem + FDataOffset, Pending.data(), size_t(FItemSize));
    if (GetHeight() >= KMaxDepth) throw ETdbEngine(171, {GetName()});
    SetHeight(GetHeight() + 1);
    return;
  }
}

// ---------------------------------------------------------------------------
// Deletion.

bool TTdbBTree::Delete(std::span<const uint8_t> Item) {
  FPosition.Drop();
  if (int32_t(Item.size()) < FKeySize) throw ETdbEngine(5, {GetName()});
  const int32_t Height = GetHeight();
  if (Height == 0) return false;
  const int32_t Found = Descend(Item);
  if (!Found) return false;
  if (Found < Height) {
    // An inner item is replaced by its successor, which leaves its leaf instead.
    TNode Node = NodeAt(Found);
    const int32_t Pos = FPath[size_t(Found)].Pos;
    std::vector<uint8_t> Successor;
    SubtreeEdge(Found + 1, ReadPtr(PairOf(Node.Mem, FDataOffset, FItemSize, Pos)), false, Successor);
    Node = NodeAt(Found);
    Node.Site->Modify();
    Node.Mem = Node.Site->GetMemory();
    std::memcpy(PairOf(Node.Mem, FDataOffset, FItemSize, Pos) + FPtrSize, Successor.data(), size_t(FKeySize));
    FPath[size_t(Height)].Pos = 1;
  }
  TNode Leaf = NodeAt(Height);
  const int32_t Pos = FPath[size_t(Height)].Pos;
  Leaf.Site->Modify();
  Leaf.Mem = Leaf.Site->GetMemory();
  uint8_t* Pairs = Leaf.Mem + FDataOffset;
  std::memmove(Pairs + (Pos - 1) * FItemSize, Pairs + Pos * FItemSize, size_t(Leaf.Count - Pos) * FItemSize);
  PutLE(Leaf.Mem + FItemCountOffset, 2, Leaf.Count - 1);
  Rebalance(Height);
  return true;
}

// Restores the lower bound of Order items from the node at Depth upwards.
void TTdbBTree::Rebalance(int32_t Depth) {
  for (; Depth > 1; --Depth) {
    TNode Node = NodeAt(Depth);
    if (Node.Count >= FOrder) return;
    TNode Parent = NodeAt(Depth - 1);
    const int32_t ChildIndex = FPath[size_t(Depth - 1)].Pos;
    // The separator between the left and the right node of the pair.
    const int32_t SepIndex = ChildIndex > 0 ? ChildIndex : 1;
    if (SepIndex > Parent.Count) Corrupt();
    const int32_t SiblingNo =
        ReadPtr(ChildIndex > 0 ? (ChildIndex == 1 ? Parent.Mem : PairOf(Parent.Mem, FDataOffset, FItemSize, ChildIndex - 1))
                               : PairOf(Parent.Mem, FDataOffset, FItemSize, 1));
    if (SiblingNo < 2 || SiblingNo > GetPageCount() || SiblingNo == Node.PageNo) Corrupt();
    if (!FWorkB) FWorkB = FStorage.CreatePageSite();
    try {
      FWorkB->LoadPage(SiblingNo);
    } catch (const ETdbPageManager&) {
      Corrupt();
    }
    TNode Sibling{SiblingNo, FWorkB.get(), FWorkB->GetMemory(), 0};
    Sibling.Count = GetLE(Sibling.Mem + FItemCountOffset, 2);
    if (Sibling.Count < 1 || Sibling.Count > FPageCapacity) Corrupt();
    TNode& Left = ChildIndex > 0 ? Sibling : Node;
    TNode& Right = ChildIndex > 0 ? Node : Sibling;
    uint8_t* Sep = PairOf(Parent.Mem, FDataOffset, FItemSize, SepIndex);
    Left.Site->Modify();
    Left.Mem = Left.Site->GetMemory();
    Right.Site->Modify();
    Right.Mem = Right.Site->GetMemory();
    Parent.Site->Modify();
    Parent.Mem = Parent.Site->GetMemory();
    Sep = PairOf(Parent.Mem, FDataOffset, FItemSize, SepIndex);
    if (Left.Count + Right.Count < FPageCapacity) {
      // Merge into the left node: the separator (with the right node's child 0),
      // then the right node's entries; the right page is freed.
      uint8_t* End = PairOf(Left.Mem, FDataOffset, FItemSize, Left.Count + 1);
      std::memcpy(End, Right.Mem, size_t(FPtrSize));
      std::memcpy(End + FPtrSize, Sep + FPtrSize, size_t(FKeySize));
      std::memcpy(End + FItemSize, Right.Mem + FDataOffset, size_t(Right.Count) * FItemSize);
      PutLE(Left.Mem + FItemCountOffset, 2, Left.Count + 1 + Right.Count);
      const int32_t RightNo = Right.PageNo;
      std::memmove(Sep, Sep + FItemSize, size_t(Parent.Count - SepIndex) * FItemSize);
      PutLE(Parent.Mem + FItemCountOffset, 2, Parent.Count - 1);
      if (ChildIndex > 0) FPath[size_t(Depth)].PageNo = Left.PageNo;
      FreePage(RightNo);
      // The parent's position now names the merged node.
      FPath[size_t(Depth - 1)].Pos = SepIndex - 1;
      if (Depth - 1 == 1 && Parent.Count - 1 == 0) {
        // The root lost its last item: its only child moves into page 1.
        const int32_t ChildNo = Left.PageNo;
        TNode Root = NodeAt(1);
        if (!FWorkA) FWorkA = FStorage.CreatePageSite();
        FWorkA->LoadPage(ChildNo);
        Root.Site->CopyFrom(*FWorkA, 0, 0, FPageSize);
        FreePage(ChildNo);
        SetHeight(GetHeight() - 1);
        return;
      }
      continue;
    }
    // Rotate one entry through the parent from the sibling.
    if (ChildIndex > 0) {
      uint8_t* Pairs = Node.Mem + FDataOffset;
      std::memmove(Pairs + FItemSize, Pairs, size_t(Node.Count) * FItemSize);
      std::memcpy(Pairs, Node.Mem, size_t(FPtrSize));  // old child 0 follows the separator
      std::memcpy(Pairs + FPtrSize, Sep + FPtrSize, size_t(FKeySize));
      uint8_t* LastPair = PairOf(Sibling.Mem, FDataOffset, FItemSize, Sibling.Count);
      std::memcpy(Node.Mem, LastPair, size_t(FPtrSize));
      std::memcpy(Sep + FPtrSize, LastPair + FPtrSize, size_t(FKeySize));
      PutLE(Sibling.Mem + FItemCountOffset, 2, Sibling.Count - 1);
    } else {
      uint8_t* End = PairOf(Node.Mem, FDataOffset, FItemSize, Node.Count + 1);
      std::memcpy(End, Sibling.Mem, size_t(FPtrSize));
      std::memcpy(End + FPtrSize, Sep + FPtrSize, size_t(FKeySize));
      uint8_t* First = PairOf(Sibling.Mem, FDataOffset, FItemSize, 1);
      std::memcpy(Sep + FPtrSize, First + FPtrSize, size_t(FKeySize));
      std::memcpy(Sibling.Mem, First, size_t(FPtrSize));
      std::memmove(First, First + FItemSize, size_t(Sibling.Count - 1) * FItemSize);
      PutLE(Sibling.Mem + FItemCountOffset, 2, Sibling.Count - 1);
    }
    PutLE(Node.Mem + FItemCountOffset, 2, Node.Count + 1);
    return;
  }
}

// ---------------------------------------------------------------------------
// Walks.

void TTdbBTree::CheckSubtree(int32_t Depth, int32_t PageNo, std::vector<uint8_t>& Seen, std::vector<uint8_t>& Last,
                             bool& HasLast, TTdbTreeCheck& Result) {
  const int32_t Height = GetHeight();
  TNode Node = LoadNode(Depth, PageNo);
  if (Seen[size_t(PageNo)]) Corrupt();  // a page reached twice: a cycle or a shared node
  Seen[size_t(PageNo)] = 1;
  ++Result.NodeCount;
  if (Depth > 1 && Node.Count < FOrder) Corrupt();
  auto Visit = [&](int32_t Index) {
    std::span<const uint8_t> Item(PairOf(Node.Mem, FDataOffset, FItemSize, Index) + FPtrSize, size_t(FKeySize));
    if (HasLast && !Less(Last, Item)) ++Result.WrongSortCount;
    Last.assign(Item.begin(), Item.end());
    HasLast = true;
    ++Result.ItemCount;
  };
  for (int32_t I = 0; I <= Node.Count; ++I) {  // child 0, item 1, child 1, ...
    if (I > 0) Visit(I);
    if (Depth < Height) {
      const int32_t Child = ReadPtr(I == 0 ? Node.Mem : PairOf(Node.Mem, FDataOffset, FItemSize, I));
      if (Child < 2) Corrupt();
      CheckSubtree(Depth + 1, Child, Seen, Last, HasLast, Result);
      Node = LoadNode(Depth, PageNo);
    }
  }
}

TTdbTreeCheck TTdbBTree::Check() {
  FPosition.Drop();  // the walk below moves the path
  TTdbTreeCheck Result;
  const int32_t Height = GetHeight(), PageCount = GetPageCount();
  if (Height == 0) return Result;
  if (Height > KMaxDepth) Corrupt();
  std::vector<uint8_t> Seen(size_t(PageCount) + 1, 0), Last;
  bool HasLast = false;
  CheckSubtree(1, 1, Seen, Last, HasLast, Result);
  // The free list: pages in range, each once, none of them a node.
  if (!FWorkA) FWorkA = FStorage.CreatePageSite();
  for (int32_t PageNo = GetNextPage(); PageNo != 0;) {
    if (PageNo < 2 || PageNo > PageCount || Seen[size_t(PageNo)]) Corrupt();
    Seen[size_t(PageNo)] = 1;
    ++Result.FreePageCount;
    try {
      FWorkA->LoadPage(PageNo);
    } catch (const ETdbPageManager&) {
      Corrupt();
    }
    if (GetLE(FWorkA->GetMemory() + FItemCountOffset, 2) != 0) Corrupt();
    PageNo = -ReadPtr(FWorkA->GetMemory());
    if (PageNo < 0) Corrupt();
  }
  return Result;
}

int64_t TTdbBTree::CalcItemSequenceNo(std::span<const uint8_t> Item) {
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0) return 0;
  TNode Root = LoadNode(1, 1);
  if (Root.Count == 0) return 0;
  bool Equal = false;
  const int32_t Pos = SearchNode(Root, Item.first(std::min<size_t>(Item.size(), size_t(FKeySize))), Equal);
  const int32_t PageCount = GetPageCount();
  if (PageCount > 1000) return int64_t(double(PageCount) * 1.5 * FOrder * Pos / Root.Count) + 1;
  // Exact: the items less than Item, counted in order (each node once).
  std::vector<uint8_t> Seen(size_t(PageCount) + 1, 0);
  int64_t Smaller = 0;
  auto Count = [&](auto&& Self, int32_t Depth, int32_t PageNo) -> bool {  // false: stop, a greater item met
    TNode Node = LoadNode(Depth, PageNo);
    if (Seen[size_t(PageNo)]) Corrupt();
    Seen[size_t(PageNo)] = 1;
    for (int32_t I = 0; I <= Node.Count; ++I) {
      if (I > 0) {
        if (!Less({PairOf(Node.Mem, FDataOffset, FItemSize, I) + FPtrSize, size_t(FKeySize)}, Item)) return false;
        ++Smaller;
      }
      if (Depth < Height) {
        const int32_t Child = ReadPtr(I == 0 ? Node.Mem : PairOf(Node.Mem, FDataOffset, FItemSize, I));
        if (!Self(Self, Depth + 1, Child)) return false;
        Node = LoadNode(Depth, PageNo);
      }
    }
    return true;
  };
  Count(Count, 1, 1);
  return Smaller + 1;
}

}  // namespace tdb
