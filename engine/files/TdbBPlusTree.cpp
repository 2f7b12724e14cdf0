// The B+ tree of variable-size index items (see TdbBPlusTree.h for the stored form
// and the rules settled there).
//
// Relies on the page manager (TdbPageMan.h) for cached, enciphered pages. Pages are
// checked when they are loaded (item count, end of the items, leaf links) and each
// item when it is read (its slot bounds), so no read leaves its page.
#include "TdbBPlusTree.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TdbCommon.h"

namespace tdb {

namespace {
constexpr int32_t HPageCount = 0, HHeight = 4, HRootPage = 6, HFreePage = 10, HPageSize = 14, HItemCount = 18;
constexpr int32_t LeafItemOffset = 8, InnerItemOffset = 4;

inline int32_t Get16(const uint8_t* P) { return int32_t(uint16_t(P[0] | (P[1] << 8))); }
inline void Put16(uint8_t* P, int32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
inline int32_t Get32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
inline void Put32(uint8_t* P, int32_t V) { std::memcpy(P, &V, 4); }
}  // namespace

// A loaded, checked page. Start(k) is where item k begins (k = 0 to Count).
struct TTdbBPlusTree::TPage {
  int32_t PageNo = 0;
  TTdbStoragePageSite* Site = nullptr;
  uint8_t* Mem = nullptr;
  int32_t Count = 0;
  int32_t ItemOffset = 0;
  int32_t PageSize = 0;

  int32_t Start(int32_t K) const { return K == 0 ? ItemOffset : Get16(Mem + PageSize - 2 - 2 * K); }
  void SetStart(int32_t K, int32_t V) { Put16(Mem + PageSize - 2 - 2 * K, V); }
  int32_t SlotLimit(int32_t N) const { return PageSize - 2 - 2 * N; }
  int32_t FreeBytes() const { return SlotLimit(Count) - Start(Count); }
  bool IsLeaf() const { return ItemOffset == LeafItemOffset; }
  void Writable() {
    Site->Modify();
    Mem = Site->GetMemory();
  }
  void SetCount(int32_t N) {
    Count = N;
    Put16(Mem + PageSize - 2, N);
  }
  // Inserts at K (room is the caller's check): later items and slots move up.
  void InsertRaw(int32_t K, std::span<const uint8_t> Item) {
    const int32_t Size = int32_t(Item.size()), S = Start(K), End = Start(Count);
    std::memmove(Mem + S + Size, Mem + S, size_t(End - S));
    std::memcpy(Mem + S, Item.data(), size_t(Size));
    for (int32_t J = Count; J >= K + 1; --J) SetStart(J + 1, Start(J) + Size);
    SetStart(K + 1, S + Size);
    SetCount(Count + 1);
  }
  void DeleteRaw(int32_t K) {
    const int32_t S = Start(K), E = Start(K + 1), Size = E - S, End = Start(Count);
    std::memmove(Mem + S, Mem + E, size_t(End - E));
    for (int32_t J = K + 1; J <= Count - 1; ++J) SetStart(J, Start(J + 1) - Size);
    SetCount(Count - 1);
  }
  void Append(std::span<const uint8_t> Item) { InsertRaw(Count, Item); }
  int32_t UsedBytes() const { return Start(Count) - ItemOffset + 2 * Count; }
};

TTdbBPlusTree::TTdbBPlusTree(TTdbClientStorage& Storage, int32_t Offset, TVglFun Less, void* LessParam)
    : TTdbTreeBase(Storage, Offset, Less, LessParam) {
  FPages.resize(KMaxHeight + 1);
}

TTdbBPlusTree::~TTdbBPlusTree() { ReleaseViews(); }

std::unique_ptr<TTdbTreeBase> TTdbBPlusTree::Clone(TTdbClientStorage& Storage) const {
  auto Copy = std::make_unique<TTdbBPlusTree>(Storage, FOffset, FLess, FLessParam);
  Copy->SetName(FName);
  Copy->FPageSize = FPageSize;
  Copy->FValueSize = FValueSize;
  return Copy;
}

void TTdbBPlusTree::ReleaseViews() {
  FPosition.Drop();
  FCheckedLeaf.Known = false;
  for (auto& Level : FPages) {
    Level.Site.reset();
    Level.PageNo = 0;
  }
  FWorkPageSite.reset();
  FNeighbourSite.reset();
}

TTdbStoragePageSite& TTdbBPlusTree::SiteOf(std::unique_ptr<TTdbStoragePageSite>& Site) {
  if (!Site) Site = FStorage.CreatePageSite();
  return *Site;
}

// ---------------------------------------------------------------------------
// Header.

// Every step of a search asks for the height, the root or the page count: they are
// read from a copy of the header, taken again whenever the storage changed since
// (a write by any client, this tree's own included, or an invalidation).
int32_t TTdbBPlusTree::ReadHeader(int32_t Field, int32_t Width) {
  const uint64_t Change = FStorage.GetChangeCount();
  if (!FHeaderKnown || Change != FHeaderChange) {
    if (!FHeaderPageSite) {
      FHeaderPageSite = FStorage.CreatePageSite();
      FHeaderPageSite->LoadPage(0);
    }
    std::memcpy(FHeader.data(), FHeaderPageSite->GetMemory() + FOffset, KHeaderSize);
    FHeaderChange = Change;
    FHeaderKnown = true;
  }
  const uint8_t* P = FHeader.data() + Field;
  return Width == 2 ? Get16(P) : Get32(P);
}

void TTdbBPlusTree::WriteHeader(int32_t Field, int32_t Width, int32_t Value) {
  ReadHeader(Field, Width);
  FHeaderPageSite->Modify();
  uint8_t* P = FHeaderPageSite->GetMemory() + FOffset + Field;
  if (Width == 2) Put16(P, Value);
  else Put32(P, Value);
  FHeaderKnown = false;
}

void TTdbBPlusTree::DropHeader() {
  FHeaderPageSite.reset();
  FHeaderKnown = false;
}

int32_t TTdbBPlusTree::GetPageCount() { return ReadHeader(HPageCount, 4); }
int32_t TTdbBPlusTree::GetHeight() { return ReadHeader(HHeight, 2); }
int32_t TTdbBPlusTree::GetRootPage() { return ReadHeader(HRootPage, 4); }
int32_t TTdbBPlusTree::GetFreePage() { return ReadHeader(HFreePage, 4); }
int64_t TTdbBPlusTree::GetItemCount() { return uint32_t(ReadHeader(HItemCount, 4)); }

void TTdbBPlusTree::New(int32_t PageSize) {
  if (PageSize < 512 || PageSize > 65536) throw ETdbEngine(4, {GetName()});
  ReleaseViews();
  DropHeader();
  FPageSize = PageSize;
  FStorage.SetPageSize(PageSize);
  FStorage.SetPageCount(1);
  FHeaderPageSite = FStorage.NewPage(0);
  FHeaderKnown = false;
  FHeaderPageSite->Modify();
  std::memset(FHeaderPageSite->GetMemory() + FOffset, 0, KHeaderSize);
  WriteHeader(HPageCount, 4, 1);
  WriteHeader(HHeight, 2, 0);
  WriteHeader(HRootPage, 4, 0);
  WriteHeader(HFreePage, 4, 0);
  WriteHeader(HPageSize, 4, PageSize);
  WriteHeader(HItemCount, 4, 0);
  FFreeList.clear();
  FFreeListKnown = true;
}

void TTdbBPlusTree::Open() {
  ReleaseViews();
  DropHeader();
  FFreeListKnown = false;
  FValueSize = 0;
  try {
    const int32_t PageSize = ReadHeader(HPageSize, 4);
    if (PageSize < 512 || PageSize > 65536) Corrupt();
    DropHeader();
    FPageSize = PageSize;
    if (FStorage.GetPageSize() != PageSize) FStorage.SetPageSize(PageSize);
    const int32_t PageCount = GetPageCount(), Height = GetHeight(), Root = GetRootPage(), Free = GetFreePage();
    if (PageCount < 1 || Height > KMaxHeight || Free < 0 || Free >= PageCount ||
        (Height > 0 && (Root < 1 || Root >= PageCount)) || FStorage.GetPageCount() < PageCount)
      Corrupt();
  } catch (const ETdbPageManager&) {
    Corrupt();
  }
}

void TTdbBPlusTree::Preload() {
  const int32_t PageCount = GetPageCount();
  auto Site = FStorage.CreatePageSite();
  for (int32_t PageNo = 1; PageNo < PageCount; ++PageNo) Site->LoadPage(PageNo);
}

void TTdbBPlusTree::Flush() {
  FStorage.Flush();
  if (FStorage.GetPageCount() > GetPageCount()) {
    Trim();
    FStorage.Flush();
  }
}

void TTdbBPlusTree::Trim() {
  const int32_t PageCount = GetPageCount();
  if (FStorage.GetPageCount() <= PageCount) return;
  ReleaseViews();
  FStorage.SetPageCount(PageCount);
}

void TTdbBPlusTree::Forget() {
  ReleaseViews();
  DropHeader();
  FFreeListKnown = false;
}

void TTdbBPlusTree::Clear() {
  ReleaseViews();
  WriteHeader(HHeight, 2, 0);
  WriteHeader(HRootPage, 4, 0);
  WriteHeader(HFreePage, 4, 0);
  WriteHeader(HPageCount, 4, 1);
  WriteHeader(HItemCount, 4, 0);
  FStorage.SetPageCount(1);
  FFreeList.clear();
  FFreeListKnown = true;
}

// ---------------------------------------------------------------------------
// Pages.

TTdbBPlusTree::TPage TTdbBPlusTree::LoadInto(TTdbStoragePageSite& Site, int32_t PageNo, bool Leaf) {
  const int32_t PageCount = GetPageCount();
  if (PageNo < 1 || PageNo >= PageCount) Corrupt();
  try {
    if (Site.GetPageNo() != PageNo) Site.LoadPage(PageNo);
    TPage Page{PageNo, &Site, Site.GetMemory(), 0, Leaf ? LeafItemOffset : InnerItemOffset, FPageSize};
    Page.Count = Get16(Page.Mem + FPageSize - 2);
    if (Page.ItemOffset + 2 + 2 * Page.Count > FPageSize) Corrupt();
    const int32_t End = Page.Start(Page.Count);
    if (End < Page.ItemOffset || End > Page.SlotLimit(Page.Count)) Corrupt();
    if (Leaf) {
      const int32_t Prev = Get32(Page.Mem), Next = Get32(Page.Mem + 4);
      if (Prev < 0 || Prev >= PageCount || Next < 0 || Next >= PageCount || Prev == PageNo || Next == PageNo)
        Corrupt();
    }
    return Page;
  } catch (const ETdbPageManager&) {
    Site.UnloadPage();
    Corrupt();
  }
}

// Before a page is changed in place every slot is checked, not just the ones a
// search reads: moving items trusts all of them. Each slot must end its item at
// least MinSize bytes after the one before it, and no later than the slots' start.
void TTdbBPlusTree::CheckSlots(const TPage& Page) const {
  const int32_t Limit = Page.SlotLimit(Page.Count), MinSize = Page.IsLeaf() ? FValueSize : 4;
  // The slots run down from the page's end: S[i] is slot Count - i, so each S[i]
  // must be at least S[i + 1] + MinSize, and the last one (slot 1) at least the
  // first item's start plus MinSize.
  const uint8_t* const Slots = Page.Mem + Limit;
  const int32_t Count = Page.Count;
  int32_t I = 0;
  bool Bad = false;
#if defined(__SSE2__)
  if (Limit <= 0xFFFF && MinSize <= 0xFFFF) {
    // Eight slots at once, as unsigned 16-bit lanes: a saturating subtraction is
    // non-zero exactly where the first operand is the greater.
    const __m128i Min = _mm_set1_epi16(int16_t(MinSize)), Max = _mm_set1_epi16(int16_t(Limit));
    __m128i Fault = _mm_setzero_si128();
    for (; I + 9 <= Count; I += 8) {
      const __m128i Here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Slots + 2 * I));
      const __m128i Below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Slots + 2 * I + 2));
      Fault = _mm_or_si128(Fault, _mm_subs_epu16(_mm_adds_epu16(Below, Min), Here));
      Fault = _mm_or_si128(Fault, _mm_subs_epu16(Here, Max));
    }
    Bad = _mm_movemask_epi8(_mm_cmpeq_epi16(Fault, _mm_setzero_si128())) != 0xFFFF;
  }
#endif
  for (; I < Count; ++I) {
    const int32_t End = Get16(Slots + 2 * I);
    const int32_t Start = I + 1 < Count ? Get16(Slots + 2 * I + 2) : Page.ItemOffset;
    Bad |= End < Start + MinSize || End > Limit;
  }
  if (Bad) Corrupt();
}

TTdbBPlusTree::TPage TTdbBPlusTree::LoadPage(int32_t Level, int32_t PageNo) {
  if (Level < 0 || Level >= KMaxHeight) Corrupt();
  TLevel& L = FPages[size_t(Level)];
  TPage Page = LoadInto(SiteOf(L.Site), PageNo, IsLeafLevel(Level));
  L.PageNo = PageNo;
  return Page;
}

TTdbBPlusTree::TPage TTdbBPlusTree::PageAt(int32_t Level) { return LoadPage(Level, FPages[size_t(Level)].PageNo); }

namespace {
// Item K of a checked page, its slot bounds checked too.
std::span<const uint8_t> ItemOf(const uint8_t* Mem, int32_t Start, int32_t End, int32_t Limit, int32_t ItemOffset,
                                bool& Bad) {
  if (Start < ItemOffset || End < Start || End > Limit) {
    Bad = true;
    return {};
  }
  return {Mem + Start, size_t(End - Start)};
}
}  // namespace

int32_t TTdbBPlusTree::Bound(const TPage& Page, std::span<const uint8_t> Item, bool Lower) const {
  const int32_t Limit = Page.SlotLimit(Page.Count);
  const int32_t Trim = Page.IsLeaf() ? FValueSize : 4;
  int32_t Lo = 0, Hi = Page.Count;
  while (Lo < Hi) {
    const int32_t Mid = (Lo + Hi) / 2;
    bool Bad = false;
    std::span<const uint8_t> Key = ItemOf(Page.Mem, Page.Start(Mid), Page.Start(Mid + 1), Limit, Page.ItemOffset, Bad);
    if (Bad || int32_t(Key.size()) < Trim) Corrupt();
    const auto K = Key.first(Key.size() - size_t(Trim));
    if (Lower ? !Less(K, Item) : Less(Item, K)) Hi = Mid;
    else Lo = Mid + 1;
  }
  return Lo;
}

int32_t TTdbBPlusTree::ChildOf(const TPage& Page, int32_t Index) const {
  int32_t Child;
  if (Index == 0) {
    Child = Get32(Page.Mem);
  } else {
    const int32_t End = Page.Start(Index);
    if (End - 4 < Page.Start(Index - 1) || End - 4 < Page.ItemOffset || End > Page.SlotLimit(Page.Count)) Corrupt();
    Child = Get32(Page.Mem + End - 4);
  }
  if (Child < 1 || Child == Page.PageNo) Corrupt();
  return Child;  // the range against PageCount is checked when it is loaded
}

void TTdbBPlusTree::Descend(std::span<const uint8_t> Item, bool Lower) {
  const int32_t Height = GetHeight();
  if (Height < 1 || Height > KMaxHeight) Corrupt();
  int32_t PageNo = GetRootPage();
  for (int32_t Level = 0; Level < Height; ++Level) {
    TPage Page = LoadPage(Level, PageNo);
    const int32_t Ub = Bound(Page, Item, Lower);
    FPages[size_t(Level)].Pos = Ub;
    if (Level < Height - 1) PageNo = ChildOf(Page, Ub);
  }
}

void TTdbBPlusTree::EnterSubtree(int32_t Level, bool Last) {
  const int32_t Height = GetHeight();
  int32_t PageNo = ChildOf(PageAt(Level), FPages[size_t(Level)].Pos);
  for (int32_t L = Level + 1; L < Height; ++L) {
    TPage Page = LoadPage(L, PageNo);
    if (L == Height - 1) {
      FPages[size_t(L)].Pos = Last ? Page.Count : -1;
    } else {
      FPages[size_t(L)].Pos = Last ? Page.Count : 0;
      PageNo = ChildOf(Page, FPages[size_t(L)].Pos);
    }
  }
}

bool TTdbBPlusTree::StepNext() { return StepAndCopy(true, nullptr); }
bool TTdbBPlusTree::StepPrev() { return StepAndCopy(false, nullptr); }

// The item is copied from the leaf the step has just checked: a walk then loads and
// checks each leaf once per step, not once more to copy it.
bool TTdbBPlusTree::StepAndCopy(bool Forward, std::vector<uint8_t>* Out) {
  std::span<const uint8_t> Item;
  if (!StepAndView(Forward, Item)) return false;
  if (Out) Out->assign(Item.begin(), Item.end());
  return true;
}

bool TTdbBPlusTree::StepAndView(bool Forward, std::span<const uint8_t>& Out) {
  const int32_t Height = GetHeight();
  if (Height < 1) return false;
  for (;;) {
    TPage Leaf = PageAt(Height - 1);
    int32_t& Pos = FPages[size_t(Height - 1)].Pos;
    const int32_t To = Forward ? Pos + 1 : Pos - 1;
    if (To >= 0 && To < Leaf.Count) {
      Pos = To;
      Out = ItemView(Leaf, Pos);
      return true;
    }
    int32_t Up = Height - 2;
    if (Forward)
      while (Up >= 0 && FPages[size_t(Up)].Pos >= PageAt(Up).Count) --Up;
    else
      while (Up >= 0 && FPages[size_t(Up)].Pos <= 0) --Up;
    if (Up < 0) return false;
    FPages[size_t(Up)].Pos += Forward ? 1 : -1;
    EnterSubtree(Up, !Forward);
  }
}

void TTdbBPlusTree::CopyCurrent(std::vector<uint8_t>& Out) {
  const int32_t Level = GetHeight() - 1;
  CopyItem(PageAt(Level), FPages[size_t(Level)].Pos, Out);
}

void TTdbBPlusTree::CopyItem(const TPage& Leaf, int32_t Pos, std::vector<uint8_t>& Out) {
  const auto Item = ItemView(Leaf, Pos);
  Out.assign(Item.begin(), Item.end());
}

std::span<const uint8_t> TTdbBPlusTree::ItemView(const TPage& Leaf, int32_t Pos) const {
  bool Bad = false;
  auto Item = ItemOf(Leaf.Mem, Leaf.Start(Pos), Leaf.Start(Pos + 1), Leaf.SlotLimit(Leaf.Count),
                     Leaf.ItemOffset, Bad);
  if (Bad) Corrupt();
  return Item;
}

TTdbBPlusTree::TPage TTdbBPlusTree::CheckedLeaf(int32_t Level) {
  TLevel& L = FPages[size_t(Level)];
  const uint64_t Change = FStorage.GetChangeCount();
  TCheckedLeaf& C = FCheckedLeaf;
  // An unchanged storage means unchanged bytes: no client wrote (every write marks
  // its page first, which moves the count) and nothing was invalidated or cut.
  if (C.Known && C.Change == Change && C.PageNo == L.PageNo && L.Site && L.Site->Holds(C.PageNo))
    return TPage{C.PageNo, L.Site.get(), C.Mem, C.Count, LeafItemOffset, FPageSize};
  TPage Page = PageAt(Level);
  C = {Page.PageNo, Page.Count, Page.Mem, Change, true};
  return Page;
}

std::span<const uint8_t> TTdbBPlusTree::KeyOf(std::span<const uint8_t> LeafItem) const {
  if (int32_t(LeafItem.size()) < FValueSize) Corrupt();
  return LeafItem.first(LeafItem.size() - size_t(FValueSize));
}

bool TTdbBPlusTree::Locate(std::span<const uint8_t> Item) {
  Descend(Item);
  const int32_t Level = GetHeight() - 1;
  FPages[size_t(Level)].Pos -= 1;  // the last item not greater than Item
  if (FPages[size_t(Level)].Pos < 0 && !StepPrev()) return false;
  std::vector<uint8_t> Current;
  CopyCurrent(Current);
  return !Less(KeyOf(Current), Item);
}

// ---------------------------------------------------------------------------
// Searching.

int TTdbBPlusTree::StepBeyond(std::span<const uint8_t> Item, bool Forward, std::vector<uint8_t>& Out) {
  for (;;) {
    if (!StepAndCopy(Forward, &Out)) return 1;
    const auto Key = KeyOf(Out);
    if (Forward ? Less(Item, Key) : Less(Key, Item)) return 0;
    if (Forward ? Less(Key, Item) : Less(Item, Key)) Corrupt();  // out of order
  }
}

int TTdbBPlusTree::FindFirst(std::vector<uint8_t>& Item) {
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0) return 1;
  if (Height > KMaxHeight) Corrupt();
  LoadPage(0, GetRootPage());
  if (Height == 1) {
    FPages[0].Pos = -1;
  } else {
    FPages[0].Pos = 0;
    EnterSubtree(0, false);
  }
  if (!StepAndCopy(true, &Item)) return 1;
  FPosition.Keep(FStorage, Item);
  return 0;
}

int TTdbBPlusTree::FindLast(std::vector<uint8_t>& Item) {
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height == 0) return 1;
  if (Height > KMaxHeight) Corrupt();
  TPage Root = LoadPage(0, GetRootPage());
  FPages[0].Pos = Root.Count;
  if (Height > 1) EnterSubtree(0, true);
  if (!StepAndCopy(false, &Item)) return 1;
  FPosition.Keep(FStorage, Item);
  return 0;
}

bool TTdbBPlusTree::SeekNotLess(std::span<const uint8_t> Item) {
  Descend(Item, true);
  FPages[size_t(GetHeight() - 1)].Pos -= 1;  // just before the first item not less
  return StepNext();
}

int TTdbBPlusTree::Find(std::span<const uint8_t> Item, std::vector<uint8_t>& FoundItem) {
  // A search just past the item the path stands on (a walk by search) is answered
  // by its successor when that is not less: nothing lies between the two.
  if (FPosition.IsCurrent(FStorage) && FPosition.TrySuccessor()) {
    const bool Beyond = Less(KeyOf(FPosition.GetItem()), Item);
    FPosition.Drop();
    if (Beyond && !StepNext()) {
      FPosition.SuccessorTried(true);
      return 1;
    }
    if (Beyond) CopyCurrent(FoundItem);
    const bool Hit = Beyond && !Less(KeyOf(FoundItem), Item);
    FPosition.SuccessorTried(Hit);
    if (Hit) {
      FPosition.Keep(FStorage, FoundItem);
      return 0;
    }
  }
  FPosition.Drop();
  if (GetHeight() == 0) return -1;
  if (!SeekNotLess(Item)) return 1;
  CopyCurrent(FoundItem);
  if (Less(KeyOf(FoundItem), Item)) Corrupt();
  FPosition.Keep(FStorage, FoundItem);
  return 0;
}

// A walk by value passes all copies of an item at once: FindNext leaves from the
// last copy, FindPrev from the first, so each answers an item strictly beyond the
// given one (anything else is a damaged tree, and a caller's walk would not end).
int TTdbBPlusTree::FindNext(std::span<const uint8_t> Item, std::vector<uint8_t>& SuccItem) {
  return Step(Item, true, SuccItem);
}

int TTdbBPlusTree::FindPrev(std::span<const uint8_t> Item, std::vector<uint8_t>& PrevItem) {
  return Step(Item, false, PrevItem);
}

int TTdbBPlusTree::Step(std::span<const uint8_t> Item, bool Forward, std::vector<uint8_t>& Out) {
  const bool Continue = FPosition.IsOn(FStorage, Item);
  FPosition.Drop();
  if (!Continue && !StandOn(Item, Forward)) return -1;
  const int R = StepBeyond(Item, Forward, Out);
  if (R == 0) FPosition.Keep(FStorage, Out);
  return R;
}

// A walk that never compares: each step costs a page slot, not a collation. The
// path moves over the pages, so even a tree out of order ends the walk. A step within
// the leaf trusts the checks made when the leaf was loaded (see CheckedLeaf).
int TTdbBPlusTree::StepOn(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                          std::span<const uint8_t>& Out) {
  if (!FPosition.IsOn(FStorage, Head, Tail)) return -1;
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height < 1) return 1;
  const TPage Leaf = CheckedLeaf(Height - 1);
  int32_t& Pos = FPages[size_t(Height - 1)].Pos;
  const int32_t To = Forward ? Pos + 1 : Pos - 1;
  if (To >= 0 && To < Leaf.Count) {
    Pos = To;
    Out = ItemView(Leaf, Pos);
  } else if (!StepAndView(Forward, Out)) {
    return 1;
  }
  FPosition.Keep(FStorage, Out);
  return 0;
}

// StepOn's walk without leaving the leaves between two items: the leaf is checked
// once (CheckedLeaf), and the items are handed on where they lie.
int TTdbBPlusTree::VisitOnward(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                               const TItemVisit& Visit) {
  if (!FPosition.IsOn(FStorage, Head, Tail)) return -1;
  FPosition.Drop();
  const int32_t Height = GetHeight();
  if (Height < 1) return 0;
  int32_t& Pos = FPages[size_t(Height - 1)].Pos;
  const int32_t Step = Forward ? 1 : -1;
  for (;;) {
    const TPage Leaf = CheckedLeaf(Height - 1);
    for (int32_t To = Pos + Step; To >= 0 && To < Leaf.Count; To += Step) {
      Pos = To;
      if (!Visit(ItemView(Leaf, Pos))) return 0;
    }
    std::span<const uint8_t> Out;
    if (!StepAndView(Forward, Out)) return 0;  // into the neighbouring leaf, on its first item
    if (!Visit(Out)) return 0;
  }
}

bool TTdbBPlusTree::StandOn(std::span<const uint8_t> Item, bool Last) {
  if (GetHeight() == 0) return false;
  if (Last) return Locate(Item);
  if (!SeekNotLess(Item)) return false;
  std::vector<uint8_t> Current;
  CopyCurrent(Current);
  return !Less(Item, KeyOf(Current));  // the first item not less is greater: absent
}

int64_t TTdbBPlusTree::CalcItemSequenceNo(std::span<const uint8_t> Item) {
  std::vector<uint8_t> Current;
  if (FindFirst(Current) != 0) return 0;
  FPosition.Drop();
  int64_t Smaller = 0;
  do {
    if (!Less(KeyOf(Current), Item)) return Less(Item, KeyOf(Current)) ? 0 : Smaller + 1;
    ++Smaller;
    if (!StepAndCopy(true, &Current)) return 0;
  } while (true);
}

// ---------------------------------------------------------------------------
// Allocation.

void TTdbBPlusTree::ForgetPage(int32_t PageNo) {
  FCheckedLeaf.Known = false;
  for (auto& Level : FPages)
    if (Level.Site && Level.Site->GetPageNo() == PageNo) {
      Level.Site->UnloadPage();
      Level.PageNo = 0;
    }
  for (auto* Site : {FWorkPageSite.get(), FNeighbourSite.get()})
    if (Site && Site->GetPageNo() == PageNo) Site->UnloadPage();
}

int32_t TTdbBPlusTree::TakePage() {
  const int32_t PageCount = GetPageCount();
  const int32_t Head = GetFreePage();
  if (Head != 0) {
    // Another session may have changed the list since it was learned: the head and
    // the link in its page must be the ones remembered, else the list is learned again.
    for (bool Fresh = false;; Fresh = true) {
      if (!FFreeListKnown || FFreeList.empty() || FFreeList.back() != Head) {
        LearnFreeList();
        Fresh = true;
      }
      if (FFreeList.empty() || FFreeList.back() != Head) Corrupt();
      TTdbStoragePageSite& Site = SiteOf(FWorkPageSite);
      try {
        Site.LoadPage(Head);
      } catch (const ETdbPageManager&) {
        Corrupt();
      }
      const int32_t Next = Get32(Site.GetMemory());
      const int32_t Expected = FFreeList.size() > 1 ? FFreeList[FFreeList.size() - 2] : 0;
      if (Next == Expected) {
        FFreeList.pop_back();
        WriteHeader(HFreePage, 4, Next);
        return Head;
      }
      if (Fresh) Corrupt();
      FFreeListKnown = false;
    }
  }
  if (PageCount >= INT32_MAX / 2) throw ETdbEngine(171, {GetName()});
  WriteHeader(HPageCount, 4, PageCount + 1);
  return PageCount;
}

// Only inner pages are read: every live page is the root or a child named in one.
void TTdbBPlusTree::LearnFreeList() {
  FFreeListKnown = false;
  FFreeList.clear();
  const int32_t PageCount = GetPageCount(), Height = GetHeight();
  if (PageCount < 1 || Height < 0 || Height > KMaxHeight) Corrupt();
  std::vector<uint8_t> Used(size_t(PageCount), 0);
  auto Mark = [&](int32_t PageNo) {
    if (PageNo < 1 || PageNo >= PageCount || Used[size_t(PageNo)]) Corrupt();
    Used[size_t(PageNo)] = 1;
  };
  auto Site = FStorage.CreatePageSite();
  std::vector<int32_t> Level, Below;
  if (Height > 0) {
    Mark(GetRootPage());
    Level.push_back(GetRootPage());
  }
  for (int32_t L = 0; L + 1 < Height; ++L) {
    Below.clear();
    for (const int32_t PageNo : Level) {
      const TPage Page = LoadInto(*Site, PageNo, false);
      for (int32_t K = 0; K <= Page.Count; ++K) {
        const int32_t Child = ChildOf(Page, K);
        Mark(Child);
        Below.push_back(Child);
      }
    }
    Level.swap(Below);
  }
  std::vector<int32_t> List;
  for (int32_t PageNo = GetFreePage(); PageNo != 0;) {
    Mark(PageNo);
    List.push_back(PageNo);
    try {
      Site->LoadPage(PageNo);
    } catch (const ETdbPageManager&) {
      Corrupt();
    }
    PageNo = Get32(Site->GetMemory());
  }
  FFreeList.assign(List.rbegin(), List.rend());
  FFreeListKnown = true;
}

void TTdbBPlusTree::FreePage(int32_t PageNo) {
  ForgetPage(PageNo);
  const int32_t PageCount = GetPageCount();
  if (PageNo == PageCount - 1) {
    WriteHeader(HPageCount, 4, PageCount - 1);
    FStorage.SetPageCount(PageCount - 1);
    return;
  }
  TTdbStoragePageSite& Site = SiteOf(FWorkPageSite);
  Site.LoadPage(PageNo);
  Site.Modify();
  Put32(Site.GetMemory(), GetFreePage());
  WriteHeader(HFreePage, 4, PageNo);
  if (FFreeListKnown) FFreeList.push_back(PageNo);
}

int32_t TTdbBPlusTree::FillPercent(const TPage& Page) const {
  return int32_t(int64_t(Page.Start(Page.Count) + 2 * Page.Count + 2) * 100 / FPageSize);
}

// ---------------------------------------------------------------------------
// Insertion.

bool TTdbBPlusTree::Insert(std::span<const uint8_t> Item) {
  PrepareInsert(Item);
  FinishInsert(Item);
  return true;
}

bool TTdbBPlusTree::InsertNew(std::span<const uint8_t> Item) {
  PrepareInsert(Item);
  if (HoldsKeyOf(Item)) return false;
  FinishInsert(Item);
  return true;
}

void TTdbBPlusTree::PrepareInsert(std::span<const uint8_t> Item) {
  FPosition.Drop();
  if (int32_t(Item.size()) <= FValueSize || int32_t(Item.size()) > GetMaxItemSize())
    throw ETdbEngine(11, {TdbFormat(u"%d bytes in \"%s\"", {int32_t(Item.size()), GetName()})});
  if (GetHeight() == 0) {
    const int32_t PageNo = TakePage();
    TTdbStoragePageSite& Site = SiteOf(FPages[0].Site);
    Site.InitPage(PageNo);
    Site.Modify();
    uint8_t* Mem = Site.GetMemory();
    Put32(Mem, 0);
    Put32(Mem + 4, 0);
    Put16(Mem + FPageSize - 2, 0);
    WriteHeader(HRootPage, 4, PageNo);
    WriteHeader(HHeight, 2, 1);
  }
  Descend(KeyOf(Item));
}

// The descent stops past the items not greater than Item's key, so the one before
// that position answers; at a leaf's first slot an equal item may end the leaf
// before it (copies split across leaves), and a full search decides.
bool TTdbBPlusTree::HoldsKeyOf(std::span<const uint8_t> Item) {
  const auto Key = KeyOf(Item);
  const int32_t Leaf = GetHeight() - 1;
  const int32_t Pos = FPages[size_t(Leaf)].Pos;
  if (Pos == 0) {
    const bool Held = Locate(Key);
    if (!Held) Descend(Key);
    return Held;
  }
  const TPage Page = PageAt(Leaf);
  bool Bad = false;
  const auto Before = ItemOf(Page.Mem, Page.Start(Pos - 1), Page.Start(Pos), Page.SlotLimit(Page.Count),
                             Page.ItemOffset, Bad);
  if (Bad) Corrupt();
  return !Less(KeyOf(Before), Key);
}

void TTdbBPlusTree::FinishInsert(std::span<const uint8_t> Item) {
  const int32_t Leaf = GetHeight() - 1;
  InsertInto(Leaf, FPages[size_t(Leaf)].Pos, Item);
  WriteHeader(HItemCount, 4, ReadHeader(HItemCount, 4) + 1);
}

// Inserts Item (a leaf item, or a separator and its child page) at Pos of the page
// on the path at Level, splitting it, and its parents in turn, when it is full.
void TTdbBPlusTree::InsertInto(int32_t Level, int32_t Pos, std::span<const uint8_t> Item) {
  TPage Page = PageAt(Level);
  if (Page.FreeBytes() >= int32_t(Item.size()) + 2) {
    CheckSlots(Page);
    Page.Writable();
    Page.InsertRaw(Pos, Item);
    return;
  }
  const bool Leaf = Page.IsLeaf();
  // Every item with the new one in its place, copied out of the page.
  const int32_t M = Page.Count + 1;
  std::vector<int32_t> Starts(size_t(M) + 1);
  FSplit.clear();
  for (int32_t K = 0, Src = 0; K < M; ++K) {
    Starts[size_t(K)] = int32_t(FSplit.size());
    if (K == Pos) {
      FSplit.insert(FSplit.end(), Item.begin(), Item.end());
      continue;
    }
    bool Bad = false;
    auto Old = ItemOf(Page.Mem, Page.Start(Src), Page.Start(Src + 1), Page.SlotLimit(Page.Count),
                      Page.ItemOffset, Bad);
    if (Bad || (!Leaf && Old.size() < 4)) Corrupt();
    FSplit.insert(FSplit.end(), Old.begin(), Old.end());
    ++Src;
  }
  Starts[size_t(M)] = int32_t(FSplit.size());
  auto Bytes = [&](int32_t From, int32_t To) { return Starts[size_t(To)] - Starts[size_t(From)] + 2 * (To - From); };
  const int32_t Room = FPageSize - Page.ItemOffset - 2;
  // The split point that balances both halves (a leaf keeps items K.. on the right;
  // an inner page sends item K up). An item going after the last one of the last
  // leaf (appends in key order) opens a leaf of its own instead: the full leaf stays
  // full rather than half empty for good.
  const bool Appending = Leaf && Pos == Page.Count && Get32(Page.Mem + 4) == 0;
  int32_t Best = -1, BestCost = INT32_MAX;
  if (Appending && Bytes(0, M - 1) <= Room && Bytes(M - 1, M) <= Room) Best = M - 1;
  for (int32_t K = 1; Best != M - 1 && K < (Leaf ? M : M - 1); ++K) {
    const int32_t Left = Bytes(0, K), Right = Leaf ? Bytes(K, M) : Bytes(K + 1, M);
    if (Left > Room || Right > Room) continue;
    if (std::max(Left, Right) < BestCost) BestCost = std::max(Left, Right), Best = K;
  }
  if (Best < 0) Corrupt();  // items within the size limit always split
  auto ItemAt = [&](int32_t K) {
    return std::span<const uint8_t>(FSplit.data() + Starts[size_t(K)], size_t(Starts[size_t(K) + 1] - Starts[size_t(K)]));
  };

  if (Level == 0) {
    // The root splits: a new inner root above it takes the old root as child 0.
    if (GetHeight() >= KMaxHeight) throw ETdbEngine(171, {GetName()});
    const int32_t NewRoot = TakePage();
    std::rotate(FPages.begin(), FPages.end() - 1, FPages.end());
    TTdbStoragePageSite& Site = SiteOf(FPages[0].Site);
    Site.InitPage(NewRoot);
    Site.Modify();
    Put32(Site.GetMemory(), Page.PageNo);
    Put16(Site.GetMemory() + FPageSize - 2, 0);
    FPages[0].PageNo = NewRoot;
    FPages[0].Pos = 0;
    WriteHeader(HRootPage, 4, NewRoot);
    WriteHeader(HHeight, 2, GetHeight() + 1);
    ++Level;
  }
  const int32_t RightNo = TakePage();
  Page = PageAt(Level);
  Page.Writable();
  TTdbStoragePageSite& RightSite = SiteOf(FNeighbourSite);
  RightSite.InitPage(RightNo);
  RightSite.Modify();
  TPage Right{RightNo, &RightSite, RightSite.GetMemory(), 0, Page.ItemOffset, FPageSize};
  Right.SetCount(0);
  std::vector<uint8_t> Separator;
  if (Leaf) {
    const int32_t OldNext = Get32(Page.Mem + 4);
    Put32(Right.Mem, Page.PageNo);
    Put32(Right.Mem + 4, OldNext);
    for (int32_t K = Best; K < M; ++K) Right.Append(ItemAt(K));
    Page.SetCount(0);
    for (int32_t K = 0; K < Best; ++K) Page.Append(ItemAt(K));
    Put32(Page.Mem + 4, RightNo);
    if (OldNext != 0) {
      TPage Next = LoadInto(SiteOf(FWorkPageSite), OldNext, true);
      Next.Writable();
      Put32(Next.Mem, RightNo);
    }
    const auto Key = KeyOf(ItemAt(Best));
    Separator.assign(Key.begin(), Key.end());
  } else {
    auto Up = ItemAt(Best);
    std::memcpy(Right.Mem, Up.data() + Up.size() - 4, 4);  // its child becomes child 0
    for (int32_t K = Best + 1; K < M; ++K) Right.Append(ItemAt(K));
    Page.SetCount(0);
    for (int32_t K = 0; K < Best; ++K) Page.Append(ItemAt(K));
    Separator.assign(Up.begin(), Up.end() - 4);
  }
  const uint8_t* No = reinterpret_cast<const uint8_t*>(&RightNo);
  Separator.insert(Separator.end(), No, No + 4);
  const int32_t ParentPos = FPages[size_t(Level - 1)].Pos;
  InsertInto(Level - 1, ParentPos, Separator);
}

// ---------------------------------------------------------------------------
// Deletion.

bool TTdbBPlusTree::Delete(std::span<const uint8_t> Item) {
  FPosition.Drop();
  if (GetHeight() == 0 || !Locate(Item)) return false;
  const int32_t Level = GetHeight() - 1;
  TPage Leaf = PageAt(Level);
  CheckSlots(Leaf);
  Leaf.Writable();
  Leaf.DeleteRaw(FPages[size_t(Level)].Pos);
  WriteHeader(HItemCount, 4, ReadHeader(HItemCount, 4) - 1);
  if (FillPercent(Leaf) < 30) Rebalance(Level);
  return true;
}

void TTdbBPlusTree::Rebalance(int32_t Level) {
  const int32_t Height = GetHeight();
  if (Level == 0) {
    TPage Root = PageAt(0);
    if (Root.Count > 0) return;
    if (Height == 1) {
      FreePage(Root.PageNo);
      WriteHeader(HRootPage, 4, 0);
      WriteHeader(HHeight, 2, 0);
      return;
    }
    const int32_t Child = ChildOf(Root, 0);
    FreePage(Root.PageNo);
    std::rotate(FPages.begin(), FPages.begin() + 1, FPages.end());
    WriteHeader(HRootPage, 4, Child);
    WriteHeader(HHeight, 2, Height - 1);
    return;
  }
  TPage Parent = PageAt(Level - 1);
  const int32_t ChildIndex = FPages[size_t(Level - 1)].Pos;
  const bool Leaf = Level == Height - 1;
  // Two neighbours merge when their items (and for inner pages the separator with
  // its child) fit into one page.
  auto TryMerge = [&](int32_t LeftNo, int32_t RightNo, int32_t SepIndex) -> bool {
    TPage Left = LoadInto(SiteOf(FWorkPageSite), LeftNo, Leaf);
    TPage Right = LoadInto(SiteOf(FNeighbourSite), RightNo, Leaf);
    Parent = PageAt(Level - 1);
    bool Bad = false;
    auto Sep = ItemOf(Parent.Mem, Parent.Start(SepIndex), Parent.Start(SepIndex + 1),
                      Parent.SlotLimit(Parent.Count), Parent.ItemOffset, Bad);
    if (Bad || Sep.size() < 4) Corrupt();
    const int32_t Extra = Leaf ? 0 : int32_t(Sep.size()) + 2;
    if (Left.UsedBytes() + Right.UsedBytes() + Extra > FPageSize - Left.ItemOffset - 2) return false;
    CheckSlots(Left);
    CheckSlots(Right);
    CheckSlots(Parent);
    Left.Writable();
    if (!Leaf) {
      std::vector<uint8_t> Down(Sep.begin(), Sep.end() - 4);
      Down.insert(Down.end(), Right.Mem, Right.Mem + 4);
      Left.Append(Down);
    }
    for (int32_t K = 0; K < Right.Count; ++K) {
      auto It = ItemOf(Right.Mem, Right.Start(K), Right.Start(K + 1), Right.SlotLimit(Right.Count),
                       Right.ItemOffset, Bad);
      if (Bad) Corrupt();
      Left.Append(It);
    }
    if (Leaf) {
      const int32_t Next = Get32(Right.Mem + 4);
      Put32(Left.Mem + 4, Next);
      if (Next != 0) {  // the page after the right one now follows the left one
        TPage After = LoadInto(SiteOf(FPages[size_t(Level)].Site), Next, true);
        FPages[size_t(Level)].PageNo = Next;
        After.Writable();
        Put32(After.Mem, LeftNo);
      }
    }
    FreePage(RightNo);
    Parent = PageAt(Level - 1);
    CheckSlots(Parent);
    Parent.Writable();
    Parent.DeleteRaw(SepIndex);
    return true;
  };
  TPage Self = PageAt(Level);
  bool Merged = false;
  if (ChildIndex < Parent.Count) Merged = TryMerge(Self.PageNo, ChildOf(Parent, ChildIndex + 1), ChildIndex);
  if (!Merged && ChildIndex > 0) {
    Parent = PageAt(Level - 1);
    Merged = TryMerge(ChildOf(Parent, ChildIndex - 1), Self.PageNo, ChildIndex - 1);
  }
  if (!Merged) return;
  Parent = PageAt(Level - 1);
  if (Level - 1 == 0) Rebalance(0);
  else if (FillPercent(Parent) < 50) Rebalance(Level - 1);
}

// ---------------------------------------------------------------------------
// Check.

TTdbTreeCheck TTdbBPlusTree::Check() {
  FPosition.Drop();  // the walk below moves the path
  TTdbTreeCheck Result;
  const int32_t Height = GetHeight(), PageCount = GetPageCount();
  if (Height > KMaxHeight || PageCount < 1) Corrupt();
  std::vector<uint8_t> Seen(size_t(PageCount), 0);
  std::vector<int32_t> Leaves;
  std::vector<uint8_t> Last;
  bool HasLast = false;
  auto Walk = [&](auto&& Self, int32_t Level, int32_t PageNo, const std::vector<uint8_t>* Lower,
                  const std::vector<uint8_t>* Upper) -> void {
    TPage Page = LoadPage(Level, PageNo);
    if (Seen[size_t(PageNo)]) Corrupt();
    Seen[size_t(PageNo)] = 1;
    ++Result.NodeCount;
    const int32_t Limit = Page.SlotLimit(Page.Count);
    std::vector<std::vector<uint8_t>> Items;
    for (int32_t K = 0; K < Page.Count; ++K) {
      bool Bad = false;
      auto It = ItemOf(Page.Mem, Page.Start(K), Page.Start(K + 1), Limit, Page.ItemOffset, Bad);
      if (Bad || (!Page.IsLeaf() && It.size() < 4)) Corrupt();
      const auto Key = Page.IsLeaf() ? KeyOf(It) : It;
      Items.emplace_back(Key.begin(), Key.end());
    }
    if (Page.IsLeaf()) {
      Leaves.push_back(PageNo);
      for (auto& It : Items) {
        if (HasLast && !Less(Last, It)) ++Result.WrongSortCount;
        if ((Lower && Less(It, *Lower)) || (Upper && Less(*Upper, It))) ++Result.WrongSortCount;
        Last = It;
        HasLast = true;
        ++Result.ItemCount;
      }
      return;
    }
    std::vector<int32_t> Children;
    for (int32_t K = 0; K <= Page.Count; ++K) Children.push_back(ChildOf(Page, K));
    for (auto& It : Items) It.resize(It.size() - 4);  // the separator keys
    for (int32_t K = 0; K <= Page.Count; ++K)
      Self(Self, Level + 1, Children[size_t(K)], K == 0 ? Lower : &Items[size_t(K - 1)],
           K == Page.Count ? Upper : &Items[size_t(K)]);
  };
  if (Height > 0) Walk(Walk, 0, GetRootPage(), nullptr, nullptr);
  // Both leaf chains: each leaf names its neighbours in key order, 0 at the ends.
  TTdbStoragePageSite& Site = SiteOf(FWorkPageSite);
  for (size_t I = 0; I < Leaves.size(); ++I) {
    TPage Leaf = LoadInto(Site, Leaves[I], true);
    const int32_t Prev = I ? Leaves[I - 1] : 0, Next = I + 1 < Leaves.size() ? Leaves[I + 1] : 0;
    if (Get32(Leaf.Mem) != Prev || Get32(Leaf.Mem + 4) != Next) Corrupt();
  }
  if (Result.ItemCount != GetItemCount()) Corrupt();
  // The free list: pages in range, each once, none of them in the tree.
  for (int32_t PageNo = GetFreePage(); PageNo != 0;) {
    if (PageNo < 1 || PageNo >= PageCount || Seen[size_t(PageNo)]) Corrupt();
    Seen[size_t(PageNo)] = 1;
    ++Result.FreePageCount;
    try {
      Site.LoadPage(PageNo);
    } catch (const ETdbPageManager&) {
      Corrupt();
    }
    PageNo = Get32(Site.GetMemory());
  }
  return Result;
}

}  // namespace tdb
