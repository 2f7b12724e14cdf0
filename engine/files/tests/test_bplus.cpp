// The B+ tree: header and slot bytes, leaf splits and their separators, both leaf
// chains through merges, the file shrinking as its last pages are freed, stored
// duplicates and the item size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <random>

#include "TdbBPlusTree.h"
#include "TdbCommon.h"
#include "test_index_support.h"

using namespace tdb;
using namespace tdb::indextest;

namespace {

class BPlusTest : public IndexFixture {
 protected:
  void SetUp() override {
    FStorage = Storage("bplus.tdbi");
    FStorage->SetPageSize(4096);
    FStorage->NewStorage();
    FTree = std::make_unique<TTdbBPlusTree>(*FStorage, 6, &TTdbIndexFile::BytewiseLess, nullptr);
    FTree->SetName(u"bplus");
    FTree->New(4096);
  }
  void TearDown() override {
    FTree.reset();
    if (FStorage->IsOpen()) FStorage->Close();
  }
  std::vector<uint8_t> Page(int32_t PageNo) {
    auto Site = FStorage->ReadPage(PageNo);
    std::vector<uint8_t> B(4096);
    Site->CopyTo(0, B.data(), 0, 4096);
    return B;
  }
  // Reopens the tree over the flushed file with a fresh storage.
  void Reopen(TVglFun Less = &TTdbIndexFile::BytewiseLess) {
    FTree->Flush();
    FTree.reset();
    FStorage->Close();
    FStorage = Storage("bplus.tdbi");
    FStorage->SetPageSize(4096);
    FStorage->Open(false, false);
    FTree = std::make_unique<TTdbBPlusTree>(*FStorage, 6, Less, nullptr);
    FTree->Open();
  }

  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbBPlusTree> FTree;
};

// An item: record number, then Size - 4 bytes starting with the big-endian value.
std::vector<uint8_t> Item(uint32_t Value, size_t Size = 10) {
  std::vector<uint8_t> I(Size, 0x5A);
  std::memset(I.data(), 0, 4);
  for (int B = 0; B < 4; ++B) I[size_t(4 + B)] = uint8_t(Value >> (24 - 8 * B));
  return I;
}
uint32_t ValueOf(const std::vector<uint8_t>& I) {
  return uint32_t(I[4]) << 24 | uint32_t(I[5]) << 16 | uint32_t(I[6]) << 8 | I[7];
}
int32_t U32(const std::vector<uint8_t>& B, size_t At) {
  return int32_t(B[At] | B[At + 1] << 8 | B[At + 2] << 16 | uint32_t(B[At + 3]) << 24);
}
int32_t U16(const std::vector<uint8_t>& B, size_t At) { return B[At] | B[At + 1] << 8; }

}  // namespace

TEST_F(BPlusTest, HeaderAndSlotBytesOfTheFirstItem) {
  auto Header = Page(0);
  EXPECT_EQ(std::vector<uint8_t>(Header.begin() + 6, Header.begin() + 28),
            (std::vector<uint8_t>{1, 0, 0, 0, /*Height*/ 0, 0, /*Root*/ 0, 0, 0, 0, /*Free*/ 0, 0, 0, 0,
                                  /*PageSize*/ 0, 0x10, 0, 0, /*Items*/ 0, 0, 0, 0}));
  ASSERT_TRUE(FTree->Insert(Item(0x01020304)));
  Reopen();
  Header = Page(0);
  EXPECT_EQ(std::vector<uint8_t>(Header.begin() + 6, Header.begin() + 28),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 0, 0, 0}));
  auto Leaf = Page(1);
  EXPECT_EQ(std::vector<uint8_t>(Leaf.begin(), Leaf.begin() + 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(std::vector<uint8_t>(Leaf.begin() + 8, Leaf.begin() + 18), Item(0x01020304));
  EXPECT_EQ(U16(Leaf, 4092), 18);
  EXPECT_EQ(U16(Leaf, 4094), 1);
  EXPECT_EQ(FTree->GetItemCount(), 1);
}

// A leaf split keeps a copy of the right leaf's first item as the separator, and
// FindNext crosses from the left leaf's last item to it; the links name each other.
TEST_F(BPlusTest, LeafSplitSeparatorAndLinks) {
  uint32_t V = 0;
  while (FTree->GetHeight() < 2) ASSERT_TRUE(FTree->Insert(Item(V++, 100)));
  const int32_t Root = FTree->GetRootPage();
  auto Inner = Page(Root);
  ASSERT_EQ(U16(Inner, 4094), 1);
  const int32_t LeftNo = U32(Inner, 0), RightNo = U32(Inner, size_t(U16(Inner, 4092)) - 4);
  std::vector<uint8_t> Separator(Inner.begin() + 4, Inner.begin() + U16(Inner, 4092) - 4);
  auto Left = Page(LeftNo), Right = Page(RightNo);
  EXPECT_EQ(std::vector<uint8_t>(Right.begin() + 8, Right.begin() + 8 + 100), Separator);
  EXPECT_EQ(U32(Left, 4), RightNo);
  EXPECT_EQ(U32(Right, 0), LeftNo);
  EXPECT_EQ(U32(Left, 0), 0);
  EXPECT_EQ(U32(Right, 4), 0);
  const int32_t LeftCount = U16(Left, 4094);
  std::vector<uint8_t> LastOfLeft(Left.begin() + 8 + 100 * (LeftCount - 1), Left.begin() + 8 + 100 * LeftCount);
  std::vector<uint8_t> Next;
  ASSERT_EQ(FTree->FindNext(LastOfLeft, Next), 0);
  EXPECT_EQ(Next, Separator);
  EXPECT_EQ(int64_t(V), FTree->Check().ItemCount);
}

// Deleting in random order merges leaves and inner pages; both chains stay exact
// (the check walks them), pages freed in the middle go onto the free list, and
// the file shrinks whenever its last page is freed, down to an empty tree.
TEST_F(BPlusTest, DeletingEverythingMergesRelinksAndShrinks) {
  std::mt19937 Rng(7);
  std::vector<uint32_t> Values(20000);
  for (uint32_t I = 0; I < Values.size(); ++I) Values[I] = I;
  std::shuffle(Values.begin(), Values.end(), Rng);
  for (uint32_t I = 0; I < Values.size(); ++I) ASSERT_TRUE(FTree->Insert(Item(Values[I], 4 + 4 + Values[I] % 190)));
  ASSERT_GE(FTree->GetHeight(), 3);
  TTdbTreeCheck Full = FTree->Check();
  EXPECT_EQ(Full.ItemCount, 20000);
  EXPECT_EQ(Full.WrongSortCount, 0);
  std::shuffle(Values.begin(), Values.end(), Rng);
  int32_t Shrinks = 0, Pages = FTree->GetPageCount();
  for (size_t I = 0; I < Values.size(); ++I) {
    ASSERT_TRUE(FTree->Delete(Item(Values[I], 4 + 4 + Values[I] % 190))) << I;
    if (FTree->GetPageCount() < Pages) ++Shrinks;
    Pages = FTree->GetPageCount();
    if (I % 500 == 499) {
      TTdbTreeCheck C = FTree->Check();
      ASSERT_EQ(C.ItemCount, int64_t(Values.size() - I - 1));
      ASSERT_EQ(C.WrongSortCount, 0);
      ASSERT_EQ(C.NodeCount + C.FreePageCount, FTree->GetPageCount() - 1);
    }
  }
  EXPECT_GT(Shrinks, 0);
  EXPECT_EQ(FTree->GetHeight(), 0);
  EXPECT_EQ(FTree->GetItemCount(), 0);
  std::vector<uint8_t> Out;
  EXPECT_EQ(FTree->FindFirst(Out), 1);
  EXPECT_EQ(FTree->Find(Item(1), Out), -1);
  Reopen();
  TTdbTreeCheck Empty = FTree->Check();
  EXPECT_EQ(Empty.NodeCount, 0);
  EXPECT_EQ(Empty.FreePageCount, FTree->GetPageCount() - 1);
}

// Equal items are stored twice and deleted one at a time; searches at the ends.
TEST_F(BPlusTest, DuplicatesAndSearchEdges) {
  for (uint32_t V : {10u, 20u, 30u}) ASSERT_TRUE(FTree->Insert(Item(V)));
  ASSERT_TRUE(FTree->Insert(Item(20)));
  EXPECT_EQ(FTree->GetItemCount(), 4);
  std::vector<uint8_t> Out;
  ASSERT_TRUE(FTree->Delete(Item(20)));
  EXPECT_EQ(FTree->GetItemCount(), 3);
  ASSERT_EQ(FTree->Find(Item(20), Out), 0);
  EXPECT_EQ(ValueOf(Out), 20u);
  ASSERT_TRUE(FTree->Delete(Item(20)));
  EXPECT_FALSE(FTree->Delete(Item(20)));
  EXPECT_EQ(FTree->FindNext(Item(15), Out), -1);
  EXPECT_EQ(FTree->Find(Item(35), Out), 1);
  ASSERT_EQ(FTree->Find(Item(25), Out), 0);
  EXPECT_EQ(ValueOf(Out), 30u);
  EXPECT_EQ(FTree->FindNext(Item(30), Out), 1);
  EXPECT_EQ(FTree->FindPrev(Item(10), Out), 1);
  EXPECT_EQ(FTree->CalcItemSequenceNo(Item(30)), 2);
  EXPECT_EQ(FTree->CalcItemSequenceNo(Item(25)), 0);
  // Duplicates across a leaf split are all found and deleted.
  for (int I = 0; I < 600; ++I) ASSERT_TRUE(FTree->Insert(Item(20, 40)));
  ASSERT_GE(FTree->GetHeight(), 2);
  for (int I = 0; I < 600; ++I) ASSERT_TRUE(FTree->Delete(Item(20, 40))) << I;
  EXPECT_FALSE(FTree->Delete(Item(20, 40)));
  EXPECT_EQ(FTree->Check().ItemCount, 2);
}

TEST_F(BPlusTest, ItemSizeLimit) {
  const int32_t Max = FTree->GetMaxItemSize();
  EXPECT_EQ(Max, 2000);
  for (uint32_t V = 0; V < 10; ++V) ASSERT_TRUE(FTree->Insert(Item(V, size_t(Max))));
  EXPECT_EQ(FTree->Check().ItemCount, 10);
  try {
    FTree->Insert(Item(99, size_t(Max + 1)));
    FAIL() << "an item over the limit was taken";
  } catch (const ETdbEngine& E) {
    EXPECT_EQ(E.GetCode(), 11);
  }
}

namespace {
// Keys of the value test: bytes in order, a shorter key before its extensions.
bool KeyLess(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique, void*) {
  const int R = std::memcmp(X, Y, size_t(std::min(XSize, YSize)));
  if (R != 0) return R < 0;
  if (XSize == YSize) Unique = false;
  return XSize < YSize;
}
}  // namespace

// Leaf items with a value after the key: the order and the separators use keys
// only, searches take a key and answer the whole item, and a fresh open reads the
// same items once the owner has set the value size again.
TEST_F(BPlusTest, LeafItemsCarryAValueAfterTheKey) {
  FTree = std::make_unique<TTdbBPlusTree>(*FStorage, 6, &KeyLess, nullptr);
  FTree->New(4096);
  FTree->SetValueSize(8);
  std::mt19937 Rng(5);
  std::map<std::vector<uint8_t>, uint64_t> Model;
  auto ItemOf = [](const std::vector<uint8_t>& Key, uint64_t Value) {
    std::vector<uint8_t> I = Key;
    const auto V = LE(int64_t(Value), 8);
    I.insert(I.end(), V.begin(), V.end());
    return I;
  };
  while (Model.size() < 3000) {
    std::vector<uint8_t> Key(1 + Rng() % 40);
    for (auto& B : Key) B = uint8_t('a' + Rng() % 4);  // shared prefixes, keys of every length
    if (!Model.emplace(Key, Rng()).second) continue;
    ASSERT_TRUE(FTree->Insert(ItemOf(Key, Model[Key])));
  }
  ASSERT_GE(FTree->GetHeight(), 2);
  auto Agree = [&] {
    const TTdbTreeCheck C = FTree->Check();
    EXPECT_EQ(C.ItemCount, int64_t(Model.size()));
    EXPECT_EQ(C.WrongSortCount, 0);  // a separator with a value would sort after its leaf's first key
    std::vector<uint8_t> Out;
    auto It = Model.begin();
    for (int R = FTree->FindFirst(Out); R == 0; ++It) {
      ASSERT_NE(It, Model.end());
      ASSERT_EQ(Out, ItemOf(It->first, It->second));
      R = FTree->FindNext(It->first, Out);
    }
    EXPECT_EQ(It, Model.end());
    for (const auto& [Key, Value] : Model) {
      if (Rng() % 16) continue;
      ASSERT_EQ(FTree->Find(Key, Out), 0);
      EXPECT_EQ(Out, ItemOf(Key, Value));
      EXPECT_GE(FTree->CalcItemSequenceNo(Key), 1);
    }
  };
  Agree();
  size_t Deleted = 0;
  for (auto It = Model.begin(); It != Model.end();)
    if (Rng() % 3 == 0) {
      ASSERT_TRUE(FTree->Delete(It->first));
      It = Model.erase(It);
      ++Deleted;
    } else {
      ++It;
    }
  ASSERT_GT(Deleted, 500u);
  Agree();
  // The last key has no successor; its item comes back whole from FindPrev's side.
  std::vector<uint8_t> Out;
  EXPECT_EQ(FTree->FindNext(Model.rbegin()->first, Out), 1);
  ASSERT_EQ(FTree->FindPrev(Model.rbegin()->first, Out), 0);
  EXPECT_EQ(Out, ItemOf(std::next(Model.rbegin())->first, std::next(Model.rbegin())->second));
  EXPECT_THROW(FTree->Insert(std::vector<uint8_t>(8, 1)), ETdbEngine);  // a value without a key

  Reopen(&KeyLess);
  EXPECT_EQ(FTree->GetValueSize(), 0);
  FTree->SetValueSize(8);
  Agree();
}

// An insert that refuses a stored key agrees with a set: random keys from a small
// range among deletes (keys equal to separators whose leaf copy has gone), then
// copies of one key spread over leaves and deleted one by one from the right: while
// any is left the key is refused, wherever the search for it ends.
TEST_F(BPlusTest, InsertNewRefusesAStoredKey) {
  FTree = std::make_unique<TTdbBPlusTree>(*FStorage, 6, &KeyLess, nullptr);
  FTree->New(4096);
  FTree->SetValueSize(8);
  auto KeyOf = [](uint32_t V) {
    std::vector<uint8_t> K(30, 0x41);
    for (int B = 0; B < 4; ++B) K[size_t(B)] = uint8_t(V >> (24 - 8 * B));
    return K;
  };
  auto ItemOf = [](std::vector<uint8_t> Key, uint64_t Value) {
    const auto V = LE(int64_t(Value), 8);
    Key.insert(Key.end(), V.begin(), V.end());
    return Key;
  };
  std::mt19937 Rng(11);
  std::set<uint32_t> Model;
  for (int Op = 0; Op < 6000; ++Op) {
    const uint32_t V = Rng() % 1500;
    if (Rng() % 4 == 0) {
      ASSERT_EQ(FTree->Delete(KeyOf(V)), Model.erase(V) == 1) << Op;
    } else {
      ASSERT_EQ(FTree->InsertNew(ItemOf(KeyOf(V), Op)), Model.insert(V).second) << Op;
    }
  }
  ASSERT_GE(FTree->GetHeight(), 2);
  auto Agree = [&] {
    const TTdbTreeCheck C = FTree->Check();
    EXPECT_EQ(C.ItemCount, int64_t(Model.size()));
    EXPECT_EQ(C.WrongSortCount, 0);
    std::vector<uint8_t> Out;
    auto It = Model.begin();
    for (int R = FTree->FindFirst(Out); R == 0 && It != Model.end(); ++It) {
      ASSERT_EQ(std::vector<uint8_t>(Out.begin(), Out.begin() + 30), KeyOf(*It));
      R = FTree->FindNext(KeyOf(*It), Out);
    }
    EXPECT_EQ(It, Model.end());
  };
  Agree();

  const uint32_t Spread = 700;
  const int64_t Before = FTree->GetItemCount() - (Model.count(Spread) ? 1 : 0);
  if (Model.count(Spread)) {
    ASSERT_TRUE(FTree->Delete(KeyOf(Spread)));
  }
  for (int I = 0; I < 300; ++I) ASSERT_TRUE(FTree->Insert(ItemOf(KeyOf(Spread), uint64_t(I))));
  for (int Left = 300; Left > 0; --Left) {
    ASSERT_FALSE(FTree->InsertNew(ItemOf(KeyOf(Spread), 0))) << Left;
    ASSERT_EQ(FTree->GetItemCount(), Before + Left);
    ASSERT_TRUE(FTree->Delete(KeyOf(Spread)));
  }
  ASSERT_TRUE(FTree->InsertNew(ItemOf(KeyOf(Spread), 0)));
  Model.insert(Spread);
  Agree();
}

// A leaf changed in place has every slot checked first: one slot out of order, or
// beyond the slot array, anywhere among 200 (the first, in the middle, the last
// ones) makes an insert raise 95 and change nothing; put right, the insert goes in.
TEST_F(BPlusTest, InsertIntoALeafWithADamagedSlotIsRefused) {
  const int32_t Count = 200;
  for (uint32_t V = 0; V < uint32_t(Count); ++V) ASSERT_TRUE(FTree->Insert(Item(2 * V)));
  ASSERT_EQ(FTree->GetHeight(), 1);
  const int32_t Limit = 4096 - 2 - 2 * Count;  // where the slots start
  auto Site = FStorage->CreatePageSite();
  auto SlotAt = [](int32_t J) { return 4096 - 2 - 2 * J; };
  for (int32_t J : {1, 2, 7, 8, 9, 17, 100, 183, 191, 192, 193, 199, 200}) {
    for (bool Beyond : {false, true}) {
      SCOPED_TRACE(testing::Message() << "slot " << J << (Beyond ? " beyond" : " out of order"));
      Site->LoadPage(1);
      const int32_t Good = Site->ReadInt16(SlotAt(J)) & 0xFFFF;
      const int32_t Bad = Beyond ? Limit + 1 : (J == 1 ? 8 : Site->ReadInt16(SlotAt(J - 1)) & 0xFFFF) - 1;
      if (J == Count && Beyond) continue;  // the end of the items is checked at every load
      Site->WriteInt16(SlotAt(J), int16_t(Bad));
      int Code = 0;
      try {
        FTree->Insert(Item(2 * uint32_t(Count) + 1));
      } catch (const ETdbEngine& E) {
        Code = E.GetCode();
      }
      EXPECT_EQ(Code, 95);
      EXPECT_EQ(Site->ReadInt16(SlotAt(J)) & 0xFFFF, Bad);
      EXPECT_EQ(FTree->GetItemCount(), Count);
      Site->WriteInt16(SlotAt(J), int16_t(Good));
    }
  }
  ASSERT_TRUE(FTree->Insert(Item(1)));
  EXPECT_EQ(FTree->Check().ItemCount, Count + 1);
}

// A free list whose head is a live page, or which runs in a cycle, is damage: the
// first page taken from it raises 95 instead of a live page being overwritten while
// the list moves on. A freed page still holding a former page's bytes (only its
// link was written) is a sound list and is reused.
TEST_F(BPlusTest, FreeListNamingLivePagesIsDamage) {
  struct TCase {
    const char* Name;
    bool Damaged;
    void (*Apply)(const std::string& File, int32_t Head, int32_t LiveLeaf, int32_t Root);
  };
  const TCase Cases[] = {
      {"head is a page below the root", true,
       [](const std::string& F, int32_t, int32_t Leaf, int32_t) { PatchFile(F, 6 + 10, LE(Leaf, 4)); }},
      {"head is the root", true,
       [](const std::string& F, int32_t, int32_t, int32_t Root) { PatchFile(F, 6 + 10, LE(Root, 4)); }},
      {"list in a cycle", true,
       [](const std::string& F, int32_t Head, int32_t, int32_t) {
         auto B = ReadFileBytes(F);
         const int32_t Second = U32(B, size_t(Head) * 4096);
         ASSERT_GT(Second, 0) << "too few free pages for a cycle";
         PatchFile(F, int64_t(Second) * 4096, LE(Head, 4));
       }},
      {"freed page keeping old bytes", false,
       [](const std::string& F, int32_t Head, int32_t, int32_t) {
         std::vector<uint8_t> Old(4092, 0x41);
         Old[4090] = 7;
         PatchFile(F, int64_t(Head) * 4096 + 4, Old);
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    for (uint32_t V = 0; V < 3000; ++V) ASSERT_TRUE(FTree->Insert(Item(V, 100)));
    for (uint32_t V = 1000; V < 1600; ++V) ASSERT_TRUE(FTree->Delete(Item(V, 100)));
    const int32_t Head = FTree->GetFreePage(), Root = FTree->GetRootPage();
    ASSERT_NE(Head, 0);
    const int32_t LiveLeaf = U32(Page(Root), 0);  // some live page below the root
    Reopen();
    C.Apply(Dir.File("bplus.tdbi"), Head, LiveLeaf, Root);
    Reopen();
    const int32_t DamagedHead = FTree->GetFreePage();
    int Code = 0;
    uint32_t V = 1000;
    try {
      while (FTree->GetFreePage() == DamagedHead && V < 1600) ASSERT_TRUE(FTree->Insert(Item(V++, 100)));
    } catch (const ETdbEngine& E) {
      Code = E.GetCode();
    }
    if (C.Damaged) {
      EXPECT_EQ(Code, 95) << "a damaged list was used";
      EXPECT_EQ(FTree->GetFreePage(), DamagedHead);
      continue;
    }
    EXPECT_EQ(Code, 0);
    EXPECT_NE(FTree->GetFreePage(), DamagedHead);
    while (V < 1600) ASSERT_TRUE(FTree->Insert(Item(V++, 100)));
    TTdbTreeCheck Check = FTree->Check();
    EXPECT_EQ(Check.ItemCount, 3000);
    EXPECT_EQ(Check.WrongSortCount, 0);
  }
}

// Appends in key order leave a lone item in each new right leaf; deletes anywhere,
// more appends and walks both ways must still see exactly the stored items, also
// after a fresh open of the flushed file.
TEST_F(BPlusTest, AppendsInOrderThenDeletesKeepBothWalksWhole) {
  std::mt19937 Rng(11);
  std::set<uint32_t> Stored;
  const auto Size = [](uint32_t V) { return size_t(4 + 4 + V % 97); };
  const auto Walks = [&]() {
    std::vector<uint32_t> Forward, Backward;
    std::vector<uint8_t> Out, Next;
    for (int R = FTree->FindFirst(Out); R == 0; R = FTree->FindNext(Out, Next), Out.swap(Next))
      Forward.push_back(ValueOf(Out));
    for (int R = FTree->FindLast(Out); R == 0; R = FTree->FindPrev(Out, Next), Out.swap(Next))
      Backward.push_back(ValueOf(Out));
    std::reverse(Backward.begin(), Backward.end());
    const std::vector<uint32_t> Expected(Stored.begin(), Stored.end());
    EXPECT_EQ(Forward, Expected);
    EXPECT_EQ(Backward, Expected);
    const TTdbTreeCheck C = FTree->Check();
    EXPECT_EQ(C.ItemCount, int64_t(Stored.size()));
    EXPECT_EQ(C.WrongSortCount, 0);
    EXPECT_EQ(C.NodeCount + C.FreePageCount, FTree->GetPageCount() - 1);
  };
  uint32_t NextValue = 0;
  for (int Round = 0; Round < 6; ++Round) {
    for (int I = 0; I < 3000; ++I, ++NextValue) {
      ASSERT_TRUE(FTree->Insert(Item(NextValue, Size(NextValue))));
      Stored.insert(NextValue);
    }
    // Delete about half, the newest (right-most, thinly filled) leaves included.
    std::vector<uint32_t> Victims(Stored.begin(), Stored.end());
    std::shuffle(Victims.begin(), Victims.end(), Rng);
    Victims.resize(Victims.size() / 2);
    for (uint32_t V : Victims) {
      ASSERT_TRUE(FTree->Delete(Item(V, Size(V)))) << V;
      Stored.erase(V);
    }
    Walks();
  }
  Reopen();
  Walks();
}

// A walk steps on from the leaf it last checked without checking it again, but only
// while nothing changed: a write between two steps, by another client of the same
// cache or by another cache (another process) made visible by invalidating, makes
// the next step refuse (the caller searches again), and the steps after that search
// walk the changed leaf, never the bytes or the item count it had before.
TEST_F(BPlusTest, StepsAfterAnotherWriterChangedTheLeafWalkTheChangedLeaf) {
  std::set<uint32_t> Stored;
  for (uint32_t V = 0; V < 200; V += 2) {
    ASSERT_TRUE(FTree->Insert(Item(V)));
    Stored.insert(V);
  }
  FTree->Flush();
  for (const TOtherClientCase& Case : KOtherClientCases) {
    SCOPED_TRACE(Case.Name);
    TTdbPageManager OtherManager;
    TdwOSFileSystem OtherFs;
    auto OtherStorage = OpenOtherClient(Case, Manager, Fs, OtherManager, OtherFs, Dir.File16("bplus.tdbi"), 4096);
    TTdbBPlusTree Other(*OtherStorage, 6, &TTdbIndexFile::BytewiseLess, nullptr);
    Other.Open();

    std::vector<uint8_t> Here;
    std::span<const uint8_t> View;
    ASSERT_EQ(FTree->Find(Item(10), Here), 0);
    ASSERT_EQ(FTree->StepOn(Here, {}, true, View), 0);
    Here.assign(View.begin(), View.end());
    ASSERT_EQ(ValueOf(Here), 12u);

    const uint32_t Changed = Case.Insert ? 13 : 14;
    ASSERT_TRUE(Case.Insert ? Other.Insert(Item(Changed)) : Other.Delete(Item(Changed)));
    if (Case.Insert) Stored.insert(Changed);
    else Stored.erase(Changed);
    if (Case.OtherCache) {
      Other.Flush();
      FStorage->Invalidate();
    }
    EXPECT_EQ(FTree->StepOn(Here, {}, true, View), -1);

    std::vector<uint32_t> Walked{ValueOf(Here)};
    std::vector<uint8_t> Next;
    ASSERT_EQ(FTree->FindNext(Here, Next), 0);
    for (;;) {
      Walked.push_back(ValueOf(Next));
      const int R = FTree->StepOn(Next, {}, true, View);
      ASSERT_NE(R, -1);
      if (R == 1) break;
      Next.assign(View.begin(), View.end());
    }
    EXPECT_EQ(Walked, std::vector<uint32_t>(Stored.find(12), Stored.end()));

    // Put back for the next case, by the same writer.
    ASSERT_TRUE(Case.Insert ? Other.Delete(Item(Changed)) : Other.Insert(Item(Changed)));
    if (Case.Insert) Stored.erase(Changed);
    else Stored.insert(Changed);
    Other.Flush();
    if (Case.OtherCache) FStorage->Invalidate();
    OtherStorage->Close();
  }
}

// A visit from the item a find answered hands on every item beyond it leaf by
// leaf, either way, and ends where the visitor asks; once another client changed
// the file the kept path is refused and nothing is handed on.
TEST_F(BPlusTest, VisitOnwardWalksTheLeavesFromTheFoundItem) {
  for (uint32_t V = 0; V < 3000; ++V) ASSERT_TRUE(FTree->Insert(Item(V * 7 % 3000, 20)));
  ASSERT_GE(FTree->GetHeight(), 2);
  for (const auto& [Forward, Limit] : {std::pair{true, 5000}, std::pair{false, 5000}, std::pair{true, 700}}) {
    std::vector<uint8_t> Here;
    ASSERT_EQ(FTree->Find(Item(1500, 20), Here), 0);
    std::vector<uint32_t> Seen, Expected;
    ASSERT_EQ(FTree->VisitOnward(Here, {}, Forward,
                                 [&](std::span<const uint8_t> I) {
                                   Seen.push_back(ValueOf({I.begin(), I.end()}));
                                   return int(Seen.size()) < Limit;
                                 }),
              0);
    for (int V = Forward ? 1501 : 1499; V >= 0 && V < 3000 && int(Expected.size()) < Limit; V += Forward ? 1 : -1)
      Expected.push_back(uint32_t(V));
    EXPECT_EQ(Seen, Expected) << Forward << " " << Limit;
  }
  std::vector<uint8_t> Here;
  ASSERT_EQ(FTree->Find(Item(10, 20), Here), 0);
  FTree->Flush();
  FStorage->Invalidate();
  EXPECT_EQ(FTree->VisitOnward(Here, {}, true, [](std::span<const uint8_t>) { return true; }), -1);
}
