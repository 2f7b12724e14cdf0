// The B-tree: page 0 and node bytes at levels 6, 5 and 3, splits, merges and the
// free-page list, the search results at the edges, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <span>

#include "TdbBTree.h"
#include "TdbCommon.h"
#include "test_index_support.h"

using namespace tdb;
using namespace tdb::indextest;

namespace {

// Items of KeySize bytes: record number 0, then the big-endian value (so that the
// bytewise order is the numeric one), zero-padded.
std::vector<uint8_t> Item(uint32_t Value, int32_t KeySize) {
  std::vector<uint8_t> I(size_t(KeySize), 0);
  for (int B = 0; B < 4; ++B) I[size_t(4 + B)] = uint8_t(Value >> (24 - 8 * B));
  return I;
}
uint32_t ValueOf(const std::vector<uint8_t>& I) {
  return uint32_t(I[4]) << 24 | uint32_t(I[5]) << 16 | uint32_t(I[6]) << 8 | I[7];
}

class BTreeTest : public IndexFixture {
 protected:
  // A bare tree on a new storage (the header at Offset of page 0).
  TTdbBTree& NewTree(int16_t Version, int32_t KeySize, int32_t PageSize, int32_t Offset = 6) {
    FStorage = Storage("bare.tdbi");
    FStorage->SetPageSize(PageSize);
    FStorage->NewStorage();
    FTree = std::make_unique<TTdbBTree>(*FStorage, Version, Offset, &TTdbIndexFile::BytewiseLess, nullptr);
    FTree->SetName(u"bare");
    FTree->SetItemSize(KeySize);
    FTree->New(PageSize);
    return *FTree;
  }
  std::vector<uint8_t> Page(int32_t PageNo) {
    auto Site = FStorage->ReadPage(PageNo);
    std::vector<uint8_t> B(size_t(FStorage->GetPageSize()));
    Site->CopyTo(0, B.data(), 0, FStorage->GetPageSize());
    return B;
  }
  void TearDown() override {
    FTree.reset();
    if (FStorage && FStorage->IsOpen()) FStorage->Close();
  }

  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbBTree> FTree;
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& B, size_t From, size_t Count) {
  return {B.begin() + long(From), B.begin() + long(From + Count)};
}

}  // namespace

// Page 0 of a new index file and a node, byte for byte, at levels 6, 5 and 3.
TEST_F(BTreeTest, PageZeroAndNodeBytesPerLevel) {
  struct Case {
    int16_t Version;
    std::vector<uint8_t> Head;    // page 0 from byte 0: magic, version, tree header
    size_t DefAt;                 // the definition block
    std::vector<uint8_t> Def;
    std::vector<uint8_t> Node;    // page 1 after inserting record 7 with key 0x01020304
  } Cases[] = {
      {6,
       {0xAF, 0x37, 0xE5, 0x00, 6, 0, /*PageSize*/ 0, 0x10, 0, 0, /*KeySize*/ 8, 0, /*ItemSize*/ 12, 0,
        /*Height*/ 0, 0, /*PageCount*/ 0, 0, 0, 0, /*Order*/ 0xAA, 0, /*Capacity*/ 0x54, 1, /*NextPage*/ 0, 0, 0, 0,
        0, 0},
       30,
       {/*count*/ 0, 0, 0, 0, 0, /*calc*/ 0, /*unique*/ 1, /*levels*/ 1, 0, /*col 1*/ 1, 0, /*size*/ 4, 0,
        /*LongInt*/ 16, /*item size*/ 8, 0},
       {/*child 0*/ 0, 0, 0, 0, /*n*/ 1, 0, /*child 1*/ 0, 0, 0, 0, /*record*/ 7, 0, 0, 0, 4, 3, 2, 1}},
      {5,
       {0xAF, 0x37, 0xE5, 0x00, 5, 0, 0, 0x10, 0, 0, 8, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0, 0x54, 1, 0, 0, 0, 0, 0, 0},
       30,
       {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 4, 0, 16, 8, 0},
       {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 4, 3, 2, 1}},
      {3,
       {/*PageSize*/ 0, 0x10, /*KeySize*/ 8, 0, /*ItemSize*/ 10, 0, /*Height*/ 0, 0, /*PageCount*/ 0, 0,
        /*Order*/ 0xCC, 0, /*Capacity*/ 0x98, 1},
       14,
       {/*vector: col 1, size 4, LongInt*/ 1, 0, 4, 0, 16, /*unique terminator*/ 0, 0, 0, 0, 0xFF},
       {/*child 0*/ 0, 0, /*n*/ 1, 0, /*child 1*/ 0, 0, 7, 0, 0, 0, 4, 3, 2, 1}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Version);
    const std::string File = "level" + std::to_string(C.Version) + ".tdbi";
    auto Ix = Index(File, C.Version);
    TTdbSortDef Def(u"ix");
    Def.LevelCount = 1;
    Def.IsUnique = true;
    Def.Items[0] = {ctLongInt, 1, 4, false};
    ASSERT_EQ(Ix->SetIndexDefinition(Def), 0);
    ASSERT_EQ(Ix->NewStorage(4096), 0) << U8(Ix->GetLastErrorMsg());
    ASSERT_EQ(Ix->Add_Index(std::vector<uint8_t>{7, 0, 0, 0, 4, 3, 2, 1}), 0);
    ASSERT_EQ(Ix->Close(), 0);
    auto Bytes = ReadFileBytes(Dir.File(File));
    ASSERT_GE(Bytes.size(), 8192u);
    std::vector<uint8_t> Head = C.Head;
    Head[C.Version >= 4 ? 14 : 6] = 1;  // after the insert: Height 1
    Head[C.Version >= 4 ? 16 : 8] = 1;  // PageCount 1
    EXPECT_EQ(Slice(Bytes, 0, Head.size()), Head);
    std::vector<uint8_t> DefBytes = C.Def;
    const size_t CountAt = C.Version >= 4 ? 0 : 51;
    if (C.Version < 4) {
      DefBytes.resize(59, 0);
      DefBytes[50] = 1;   // unique
      DefBytes[55] = 8;   // item size, 32 bits
    }
    DefBytes[CountAt] = 1;  // one item
    EXPECT_EQ(Slice(Bytes, C.DefAt, DefBytes.size()), DefBytes);
    EXPECT_EQ(Slice(Bytes, 4096, C.Node.size()), C.Node);
    if (C.Version == 3) {
      EXPECT_EQ(Slice(Bytes, 4094, 2), (std::vector<uint8_t>{0, 0}));  // NextPage
    }
    // A fresh open reads the same definition back.
    auto Again = Index(File, C.Version);
    ASSERT_EQ(Again->Open(), 0) << U8(Again->GetLastErrorMsg());
    ASSERT_NE(Again->GetIndexDef(), nullptr);
    EXPECT_EQ(Again->GetIndexDef()->Items[0].ColumnType, ctLongInt);
    EXPECT_EQ(Again->GetIndexDef()->Items[0].Size, 4);
    EXPECT_TRUE(Again->GetIndexDef()->IsUnique);
    EXPECT_EQ(Again->GetItemCount(), 1);
    EXPECT_EQ(Again->GetVersion(), C.Version);
  }
}

// With Order 2 five ascending items split the root once: the third becomes the only
// item of page 1, which stays the root.
TEST_F(BTreeTest, OrderTwoSplitKeepsTheRootOnPageOne) {
  TTdbBTree& T = NewTree(6, 46, 256);
  ASSERT_EQ(T.GetOrder(), 2);
  for (uint32_t V = 1; V <= 5; ++V) ASSERT_TRUE(T.Insert(Item(V, 46)));
  EXPECT_EQ(T.GetHeight(), 2);
  EXPECT_EQ(T.GetPageCount(), 3);
  auto Root = Page(1);
  EXPECT_EQ(Root[4], 1);  // one item
  std::vector<uint8_t> First(Root.begin() + 10, Root.begin() + 10 + 46);
  EXPECT_EQ(ValueOf(First), 3u);
  // The same item a second time is ignored.
  EXPECT_FALSE(T.Insert(Item(3, 46)));
  EXPECT_EQ(T.Check().ItemCount, 5);
}

// Find, FindNext and FindPrev at the edges of {10, 20, 30}, in a one-node tree and
// in a three-level one.
TEST_F(BTreeTest, SearchResultsAtTheEdges) {
  for (uint32_t Extra : {0u, 60u}) {
    SCOPED_TRACE(Extra);
    TTdbBTree& T = NewTree(6, 46, 256);
    for (uint32_t V : {10u, 20u, 30u}) ASSERT_TRUE(T.Insert(Item(V, 46)));
    for (uint32_t V = 100; V < 100 + Extra; ++V) T.Insert(Item(V * 7 % 61 + 31, 46));
    std::vector<uint8_t> Out;
    struct Case {
      const char* Op;
      uint32_t Arg;
      int Result;
      uint32_t Value;
    } Cases[] = {
        {"Find", 25, 0, 30}, {"Find", 10, 0, 10}, {"Find", 5, 0, 10},  {"FindNext", 10, 0, 20},
        {"FindPrev", 10, 1, 0}, {"FindNext", 15, -1, 0}, {"FindPrev", 30, 0, 20}, {"FindPrev", 15, -1, 0},
    };
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Op) + " " + std::to_string(C.Arg));
      const std::string Op = C.Op;
      int R = Op == "Find" ? T.Find(Item(C.Arg, 46), Out)
              : Op == "FindNext" ? T.FindNext(Item(C.Arg, 46), Out) : T.FindPrev(Item(C.Arg, 46), Out);
      EXPECT_EQ(R, C.Result);
      if (R == 0) {
        EXPECT_EQ(ValueOf(Out), C.Value);
      }
    }
    std::vector<uint8_t> Last;
    ASSERT_EQ(T.FindLast(Last), 0);
    EXPECT_EQ(T.FindNext(Last, Out), 1);
    EXPECT_EQ(T.Find(Item(ValueOf(Last) + 1, 46), Out), 1);
    EXPECT_EQ(T.Check().WrongSortCount, 0);
    TearDown();
  }
}

// Deleting every item frees every page but page 1; inserting again reuses them,
// the most recently freed first, and Flush cuts nothing live.
TEST_F(BTreeTest, DeleteAllThenReuseTheFreePages) {
  for (int16_t Version : {int16_t(6), int16_t(3)}) {
    SCOPED_TRACE(Version);
    TTdbBTree& T = NewTree(Version, 46, 256, Version >= 4 ? 6 : 0);
    for (uint32_t V = 0; V < 200; ++V) ASSERT_TRUE(T.Insert(Item(V * 37 % 200, 46)));
    const int32_t Pages = T.GetPageCount();
    ASSERT_GT(T.GetHeight(), 2);
    for (uint32_t V = 0; V < 200; ++V) ASSERT_TRUE(T.Delete(Item(V * 53 % 200, 46))) << V;
    EXPECT_FALSE(T.Delete(Item(5, 46)));
    EXPECT_EQ(T.GetHeight(), 1);  // an empty root, not an empty tree
    EXPECT_EQ(T.GetPageCount(), Pages);
    TTdbTreeCheck Empty = T.Check();
    EXPECT_EQ(Empty.ItemCount, 0);
    EXPECT_EQ(Empty.FreePageCount, Pages - 1);
    std::vector<uint8_t> Out;
    EXPECT_EQ(T.FindFirst(Out), 1);
    std::vector<int32_t> FreeChain;
    for (int32_t P = T.GetNextPage(); P != 0 && FreeChain.size() < 4;) {
      FreeChain.push_back(P);
      auto Bytes = Page(P);
      P = Version >= 4 ? -int32_t(Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | Bytes[3] << 24)
                       : -int32_t(int16_t(Bytes[0] | Bytes[1] << 8));
    }
    ASSERT_EQ(FreeChain.size(), 4u);
    // Five items split the root once, which takes two pages: the head of the list
    // and the one after it.
    for (uint32_t V = 0; V < 5; ++V) ASSERT_TRUE(T.Insert(Item(V, 46)));
    EXPECT_EQ(T.GetPageCount(), Pages);  // reused, not appended
    EXPECT_EQ(T.GetNextPage(), FreeChain[2]);
    T.Flush();
    for (uint32_t V = 5; V < 200; ++V) ASSERT_TRUE(T.Insert(Item(V, 46)));
    TTdbTreeCheck Full = T.Check();
    EXPECT_EQ(Full.ItemCount, 200);
    EXPECT_EQ(Full.NodeCount + Full.FreePageCount, T.GetPageCount());
    TearDown();
  }
}

TEST_F(BTreeTest, PageSizeRules) {
  EXPECT_EQ(TTdbBTree::CalcPageSize(6, 200, 0), 8192);
  EXPECT_EQ(TTdbBTree::CalcPageSize(6, 60, 0), 4096);
  EXPECT_EQ(TTdbBTree::CalcPageSize(3, 60, 3000000), 8192);
  EXPECT_EQ(TTdbBTree::CalcPageSize(6, 100000, 0), 16777216 / 4);
  // A page whose node count would not fit 16 bits, or that holds no two items.
  FStorage = Storage("sizes.tdbi");
  FStorage->NewStorage();
  for (auto [KeySize, PageSize] : {std::pair{4, 1 << 20}, std::pair{200, 256}}) {
    TTdbBTree T(*FStorage, 6, 6, &TTdbIndexFile::BytewiseLess, nullptr);
    T.SetItemSize(KeySize);
    EXPECT_THROW(T.New(PageSize), ETdbEngine);
  }
}

// Ranks: exact while the tree is small, estimated from the root's position once it
// has more than 1000 pages, and never falling as the items grow.
TEST_F(BTreeTest, SequenceNumbers) {
  TTdbBTree& T = NewTree(6, 46, 256);
  EXPECT_EQ(T.CalcItemSequenceNo(Item(1, 46)), 0);
  for (uint32_t V = 0; V < 100; ++V) ASSERT_TRUE(T.Insert(Item(V * 2, 46)));
  for (uint32_t V = 0; V < 100; ++V) EXPECT_EQ(T.CalcItemSequenceNo(Item(V * 2, 46)), V + 1) << V;
  EXPECT_EQ(T.CalcItemSequenceNo(Item(7, 46)), 5);  // between the 4th and the 5th
  for (uint32_t V = 100; V < 4000; ++V) ASSERT_TRUE(T.Insert(Item(V * 2, 46)));
  ASSERT_GT(T.GetPageCount(), 1000);
  int64_t Last = 0;
  for (uint32_t V = 0; V < 4000; V += 97) {
    const int64_t Rank = T.CalcItemSequenceNo(Item(V * 2, 46));
    EXPECT_GE(Rank, Last);
    EXPECT_LE(Rank, int64_t(T.GetPageCount()) * 3 * T.GetOrder() / 2 + 1);
    Last = Rank;
  }
  EXPECT_GT(Last, 1);
}

// Steps along the kept path answer every item in order both ways, across nodes and
// levels (small pages: the neighbour may lie in a child or an ancestor), and refuse
// once the tree changed or when asked from an item the path does not stand on.
TEST_F(BTreeTest, StepsAlongTheKeptPathWalkEveryItemAndRefuseAfterAChange) {
  for (int16_t Version : {int16_t(6), int16_t(3)}) {
    SCOPED_TRACE(Version);
    TTdbBTree& T = NewTree(Version, 12, 256);
    std::vector<uint32_t> Stored;
    for (uint32_t V = 0; V < 300; ++V) {
      ASSERT_TRUE(T.Insert(Item(V * 37 % 300 * 2, 12)));
      Stored.push_back(V * 2);
    }
    ASSERT_GE(T.GetHeight(), 3);
    for (bool Forward : {true, false}) {
      SCOPED_TRACE(Forward ? "forward" : "backward");
      std::vector<uint8_t> Here;
      ASSERT_EQ(Forward ? T.FindFirst(Here) : T.FindLast(Here), 0);
      std::vector<uint32_t> Walked{ValueOf(Here)};
      std::span<const uint8_t> View;
      for (;;) {
        const int R = T.StepOn(Here, {}, Forward, View);
        ASSERT_NE(R, -1);
        if (R == 1) break;
        Here.assign(View.begin(), View.end());
        Walked.push_back(ValueOf(Here));
      }
      if (!Forward) std::reverse(Walked.begin(), Walked.end());
      EXPECT_EQ(Walked, Stored);
    }
    // The path stands on 200 after a find: a step from 202 is not a step from there.
    std::vector<uint8_t> Here;
    std::span<const uint8_t> View;
    ASSERT_EQ(T.Find(Item(199, 12), Here), 0);
    ASSERT_EQ(ValueOf(Here), 200u);
    EXPECT_EQ(T.StepOn(Item(202, 12), {}, true, View), -1);
    // Head and tail apart are the same item.
    ASSERT_EQ(T.Find(Item(200, 12), Here), 0);
    const std::vector<uint8_t> Whole = Item(200, 12);
    ASSERT_EQ(T.StepOn(std::span<const uint8_t>(Whole).first(4), std::span<const uint8_t>(Whole).subspan(4), true,
                       View),
              0);
    EXPECT_EQ(ValueOf(std::vector<uint8_t>(View.begin(), View.end())), 202u);
    // A change through the tree leaves the kept path behind.
    Here.assign(View.begin(), View.end());
    ASSERT_TRUE(T.Insert(Item(203, 12)));
    EXPECT_EQ(T.StepOn(Here, {}, true, View), -1);
    // So does dropping the cached pages, as a table does when another process
    // changed the file.
    T.Flush();
    ASSERT_EQ(T.Find(Item(202, 12), Here), 0);
    FStorage->Invalidate();
    EXPECT_EQ(T.StepOn(Here, {}, false, View), -1);
    std::vector<uint8_t> Before;
    ASSERT_EQ(T.FindPrev(Here, Before), 0);
    EXPECT_EQ(ValueOf(Before), 200u);
    TearDown();
  }
}

// A find answers the first item not less than the key, wherever that lies (a leaf
// or an inner node, the key present or not), and a change written between two finds,
// by another client of the same cache or by another cache (another process) made
// visible by invalidating, is what the next find answers from, a find just past the
// last answer (which may take the kept path's successor) included.
TEST_F(BTreeTest, FindsAnswerTheFirstItemNotLessAndSeeChangesMadeElsewhere) {
  for (int16_t Version : {int16_t(6), int16_t(3)}) {
    SCOPED_TRACE(Version);
    TTdbBTree& T = NewTree(Version, 12, 256);
    std::set<uint32_t> Stored;
    for (uint32_t V = 0; V < 300; ++V) {
      ASSERT_TRUE(T.Insert(Item(V * 37 % 300 * 3 + 1, 12)));
      Stored.insert(V * 37 % 300 * 3 + 1);
    }
    ASSERT_GE(T.GetHeight(), 3);
    T.Flush();
    auto ExpectFind = [&](uint32_t Key) {
      SCOPED_TRACE(Key);
      std::vector<uint8_t> Out;
      const auto It = Stored.lower_bound(Key);
      const int R = T.Find(Item(Key, 12), Out);
      if (It == Stored.end()) {
        EXPECT_EQ(R, 1);
        return;
      }
      ASSERT_EQ(R, 0);
      EXPECT_EQ(ValueOf(Out), *It);
    };
    auto ExpectAllFinds = [&] {
      for (uint32_t K = 0; K < 905; ++K) ExpectFind(K * 611 % 905);  // scattered
      for (uint32_t K = 0; K < 905; ++K) ExpectFind(K);               // ascending
    };
    ExpectAllFinds();

    for (const TOtherClientCase& Case : KOtherClientCases) {
      SCOPED_TRACE(Case.Name);
      TTdbPageManager OtherManager;
      TdwOSFileSystem OtherFs;
      auto OtherStorage = OpenOtherClient(Case, Manager, Fs, OtherManager, OtherFs, Dir.File16("bare.tdbi"), 256);
      TTdbBTree Other(*OtherStorage, Version, 6, &TTdbIndexFile::BytewiseLess, nullptr);
      Other.SetItemSize(12);
      Other.Open();

      // 301 is stored; 302 and 303 are not: a find at 302 answers 304 until 303 is
      // inserted, and 301 until it is deleted.
      ExpectFind(300);
      ExpectFind(301);
      const uint32_t Changed = Case.Insert ? 303 : 304;
      ASSERT_TRUE(Case.Insert ? Other.Insert(Item(Changed, 12)) : Other.Delete(Item(Changed, 12)));
      if (Case.Insert) Stored.insert(Changed);
      else Stored.erase(Changed);
      if (Case.OtherCache) {
        Other.Flush();
        FStorage->Invalidate();
      }
      ExpectFind(302);
      ExpectAllFinds();

      // Put back for the next case, by the same writer.
      ASSERT_TRUE(Case.Insert ? Other.Delete(Item(Changed, 12)) : Other.Insert(Item(Changed, 12)));
      if (Case.Insert) Stored.erase(Changed);
      else Stored.insert(Changed);
      Other.Flush();
      if (Case.OtherCache) FStorage->Invalidate();
      ExpectAllFinds();
      OtherStorage->Close();
    }
    TearDown();
  }
}

// A visit from the item a find answered hands on every item beyond it in order,
// across nodes and levels, either way, and ends where the visitor asks; from an
// item the path does not stand on it hands on nothing.
TEST_F(BTreeTest, VisitOnwardHandsOnEveryItemBeyondTheFoundOne) {
  TTdbBTree& T = NewTree(6, 12, 256);
  for (uint32_t V = 0; V < 300; ++V) ASSERT_TRUE(T.Insert(Item(V * 37 % 300 * 2, 12)));
  for (const auto& [Forward, Limit] : {std::pair{true, 1000}, std::pair{false, 1000}, std::pair{true, 5}}) {
    std::vector<uint8_t> Here;
    ASSERT_EQ(T.Find(Item(200, 12), Here), 0);
    std::vector<uint32_t> Seen, Expected;
    ASSERT_EQ(T.VisitOnward(Here, {}, Forward,
                            [&](std::span<const uint8_t> I) {
                              Seen.push_back(ValueOf({I.begin(), I.end()}));
                              return int(Seen.size()) < Limit;
                            }),
              0);
    for (int V = Forward ? 202 : 198; V >= 0 && V < 600 && int(Expected.size()) < Limit; V += Forward ? 2 : -2)
      Expected.push_back(uint32_t(V));
    EXPECT_EQ(Seen, Expected) << Forward << " " << Limit;
  }
  EXPECT_EQ(T.VisitOnward(Item(202, 12), {}, true, [](std::span<const uint8_t>) { return true; }), -1);
}
