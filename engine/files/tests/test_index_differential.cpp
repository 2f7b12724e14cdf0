// Both trees against a plain in-memory model: random inserts, deletes, searches and
// walks over integer keys, Hungarian texts and a two-level key with a descending
// level; after every batch the check and full walks in both directions agree with
// the model, and half way the file is closed and read back by a fresh process.
// A second test walks step by step while this handle, a second handle on the same
// file and another process change the items around the walk's position.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "test_index_support.h"

using namespace tdb;
using namespace tdb::indextest;

namespace {

struct TModelLess {
  const TTdbIndexKeyOrder* Order;
  bool operator()(const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y) const {
    bool Unique = true;
    return TTdbIndexKeyOrder::Less(X.data(), int32_t(X.size()), Y.data(), int32_t(Y.size()), Unique,
                                   const_cast<TTdbIndexKeyOrder*>(Order));
  }
};
using TModel = std::multiset<std::vector<uint8_t>, TModelLess>;

// Every item in order through the index, forwards or backwards; empty on failure.
std::vector<std::vector<uint8_t>> Walk(TTdbIndexFile& Ix, bool Backwards) {
  std::vector<std::vector<uint8_t>> Items;
  std::vector<uint8_t> Item;
  int16_t R = Backwards ? Ix.Letzter_Index(Item) : Ix.Erster_Index(Item);
  while (R == 0) {
    Items.push_back(Item);
    R = Backwards ? Ix.Vorheriger_Index(Item) : Ix.Naechster_Index(Item);
  }
  if (R < 0) Items.clear();
  return Items;
}

// What a batch end must find: the check's counts and both walks equal to the model.
::testing::AssertionResult AgreesWithModel(TTdbIndexFile& Ix, const TModel& Model) {
  TTdbTreeCheck Check;
  if (Ix.Check(Check) != 0) return ::testing::AssertionFailure() << "check: " << U8(Ix.GetLastErrorMsg());
  int64_t Duplicates = 0;
  for (auto It = Model.begin(); It != Model.end() && std::next(It) != Model.end(); ++It)
    if (!Model.key_comp()(*It, *std::next(It))) ++Duplicates;
  if (Check.ItemCount != int64_t(Model.size()) || Check.WrongSortCount != Duplicates)
    return ::testing::AssertionFailure() << "check counts " << Check.ItemCount << "/" << Check.WrongSortCount
                                         << ", model " << Model.size() << "/" << Duplicates;
  const int32_t Pages = Ix.IsBPlusTree() ? static_cast<TTdbBPlusTree*>(Ix.GetTree())->GetPageCount() - 1
                                         : static_cast<TTdbBTree*>(Ix.GetTree())->GetPageCount();
  if (Check.NodeCount + Check.FreePageCount != Pages)
    return ::testing::AssertionFailure() << "pages neither in the tree nor free: " << Pages << " vs "
                                         << Check.NodeCount << "+" << Check.FreePageCount;
  std::vector<std::vector<uint8_t>> Expected(Model.begin(), Model.end());
  if (Walk(Ix, false) != Expected) return ::testing::AssertionFailure() << "forward walk differs";
  std::reverse(Expected.begin(), Expected.end());
  if (Walk(Ix, true) != Expected) return ::testing::AssertionFailure() << "backward walk differs";
  return ::testing::AssertionSuccess();
}

// Parameter 0-2: the B-tree, 3-5: the B+ tree, each with the three key kinds.
TKeyKind KindOfParam(int Param) {
  const TKeyKind Kinds[] = {IntegerKind(), HungarianKind(), TwoLevelKind()};
  return Kinds[Param % 3];
}
TTdbIndexKeyOrder OrderOfParam(const TKeyKind& Kind, int Param) {
  return TTdbIndexKeyOrder(Kind.Levels, Param >= 3 && Kind.Name != "integer");
}

class IndexDifferential : public IndexFixture, public ::testing::WithParamInterface<int> {
 protected:
  bool IsBPlus() const { return GetParam() >= 3; }
  TKeyKind KindOfParam() const { return ::KindOfParam(GetParam()); }
  TTdbIndexKeyOrder OrderOf(const TKeyKind& Kind) const { return OrderOfParam(Kind, GetParam()); }
  // A new, empty index file of the parameter's tree ordered by Order.
  std::unique_ptr<TTdbIndexFile> NewIndex(const std::string& File, const TKeyKind& Kind,
                                          const TTdbIndexKeyOrder& Order) {
    auto Ix = Index(File);
    Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
    TTdbSortDef Def = SortDefOf(Kind, IsBPlus());
    if (IsBPlus()) Def.IsVarSize = true;  // the integer kind too: a B+ tree of fixed-size items
    EXPECT_EQ(Ix->SetIndexDefinition(Def), 0);
    EXPECT_EQ(Ix->NewStorage(IsBPlus() ? 0 : 512), 0) << U8(Ix->GetLastErrorMsg());
    EXPECT_EQ(Ix->IsBPlusTree(), IsBPlus());
    return Ix;
  }
};

// The file opened in a process of its own (a fresh page manager and file system):
// what another process sees and changes.
struct TFreshIndex {
  TFreshIndex(const std::u16string& FileName, const TTdbIndexKeyOrder& Order)
      : Ix(nullptr, 6, std::make_unique<TTdbClientStorage>(Manager, Fs, 7, nullptr)) {
    Ix.GetStorage().SetName(FileName);
    Ix.SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
  }
  TTdbPageManager Manager;
  TdwOSFileSystem Fs;
  TTdbIndexFile Ix;
};

// Items handed to another process in a file: each with a flag (an insert, in a
// plan of changes) and its bytes.
using TPlan = std::vector<std::pair<bool, std::vector<uint8_t>>>;

void WritePlan(const std::string& Path, const TPlan& Plan) {
  std::vector<uint8_t> Bytes;
  for (const auto& [Flag, Item] : Plan) {
    Bytes.push_back(Flag);
    const auto Size = LE(int64_t(Item.size()), 4);
    Bytes.insert(Bytes.end(), Size.begin(), Size.end());
    Bytes.insert(Bytes.end(), Item.begin(), Item.end());
  }
  compoundtest::WriteAll(Path, Bytes);
}

TPlan ReadPlan(const std::string& Path) {
  const std::vector<uint8_t> Bytes = compoundtest::ReadAll(Path);
  TPlan Plan;
  for (size_t At = 0; At + 5 <= Bytes.size();) {
    const size_t Size = size_t(compoundtest::Le32(Bytes, At + 1));
    Plan.push_back({Bytes[At] != 0, std::vector<uint8_t>(Bytes.begin() + long(At + 5), Bytes.begin() + long(At + 5 + Size))});
    At += 5 + Size;
  }
  return Plan;
}

// The child's index file: "dir"/"file" of the kind of parameter "param".
struct TChildIndex {
  const ScratchDir Dir = ScratchDir::OfParent();
  const int Param = proctest::ArgInt("param");
  const TKeyKind Kind = KindOfParam(Param);
  const TTdbIndexKeyOrder Order = OrderOfParam(Kind, Param);
  TFreshIndex Other{Dir.File16(proctest::Arg("file")), Order};
};

proctest::TArgs ChildIndexArgs(const ScratchDir& Dir, const std::string& File, int Param, const std::string& Items) {
  return {Dir.Pass(), {"file", File}, {"param", std::to_string(Param)}, {"items", Items}};
}

// Applies Plan's inserts and deletions through By.
bool Apply(TTdbIndexFile& By, const TPlan& Plan) {
  for (const auto& [Insert, Item] : Plan) {
    if (Insert) {
      if (By.Add_Index(Item) != 0) return false;
    } else if (By.Loesche_Index(Item) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST_P(IndexDifferential, RandomOperationsAgreeWithAModel) {
  const bool BPlus = IsBPlus();
  const TKeyKind Kind = KindOfParam();
  SCOPED_TRACE(Kind.Name + (BPlus ? " B+ tree" : " B-tree"));
  constexpr int Operations = 40000, Batch = 5000;  // per key kind: 120,000 for each tree
  const TTdbIndexKeyOrder Order = OrderOf(Kind);
  TModel Model(TModelLess{&Order});
  std::mt19937 Rng(1234 + GetParam());
  const std::string File = "diff.tdbi";

  auto Ix = NewIndex(File, Kind, Order);
  ASSERT_FALSE(HasFailure());

  auto RandomExisting = [&]() -> std::vector<uint8_t> {
    auto It = Model.begin();
    std::advance(It, long(Rng() % Model.size()));
    return *It;
  };
  std::vector<uint8_t> Out;
  for (int Op = 1; Op <= Operations; ++Op) {
    // Phases of growth and of shrinking, so that splits and merges both happen.
    const bool Growing = (Op / 5000) % 2 == 0;
    const unsigned InsertShare = Growing ? 60 : 20;
    const unsigned Dice = Rng() % 100;
    if (Dice < InsertShare) {
      // Insert a new item; into the B-tree now and then one it holds already (the B+
      // tree would store it twice, which a walk by value cannot tell apart: its
      // duplicates are tested on their own).
      std::vector<uint8_t> Item = !BPlus && !Model.empty() && Rng() % 20 == 0
                                      ? RandomExisting()
                                      : RandomItem(Kind, Order, Rng, 1 + Rng() % 1000000);
      if (BPlus && Model.count(Item)) continue;
      const bool Present = Model.count(Item) > 0;
      const int16_t R = Ix->Add_Index(Item);
      ASSERT_EQ(R, !BPlus && Present ? 1 : 0) << "op " << Op << ": " << U8(Ix->GetLastErrorMsg());
      if (BPlus || !Present) Model.insert(Item);
    } else if (Dice < 75) {  // delete: mostly an item that is there
      std::vector<uint8_t> Item =
          !Model.empty() && Rng() % 5 != 0 ? RandomExisting() : RandomItem(Kind, Order, Rng, 1 + Rng() % 1000000);
      auto It = Model.find(Item);
      ASSERT_EQ(Ix->Loesche_Index(Item), It == Model.end() ? 1 : 0) << "op " << Op;
      if (It != Model.end()) Model.erase(It);
    } else if (Dice < 90) {  // find the smallest item not less than a random one
      std::vector<uint8_t> Key = RandomItem(Kind, Order, Rng, 1 + Rng() % 1000000);
      auto It = Model.lower_bound(Key);
      const int16_t R = Ix->Suche_Index(Key);
      ASSERT_EQ(R, It == Model.end() ? 1 : 0) << "op " << Op;
      if (R == 0) {
        ASSERT_EQ(Key, *It) << "op " << Op;
      }
    } else {  // walk up to 20 steps either way from an item, or fail from one not there
      const bool Backwards = Rng() % 2;
      if (Model.empty() || Rng() % 10 == 0) {
        std::vector<uint8_t> Key = RandomItem(Kind, Order, Rng, 1 + Rng() % 1000000);
        if (Model.count(Key) == 0) {
          ASSERT_EQ(Backwards ? Ix->Vorheriger_Index(Key) : Ix->Naechster_Index(Key), -1) << "op " << Op;
        }
        continue;
      }
      std::vector<uint8_t> Key = RandomExisting();
      auto It = Model.find(Key);
      for (int Step = 0; Step < 1 + int(Rng() % 20); ++Step) {
        const int16_t R = Backwards ? Ix->Vorheriger_Index(Key) : Ix->Naechster_Index(Key);
        const bool AtEnd = Backwards ? It == Model.begin() : std::next(It) == Model.end();
        ASSERT_EQ(R, AtEnd ? 1 : 0) << "op " << Op << " step " << Step;
        if (AtEnd) break;
        if (Backwards) --It;
        else ++It;
        ASSERT_EQ(Key, *It) << "op " << Op << " step " << Step;
      }
    }
    if (Op % Batch == 0) {
      ASSERT_TRUE(AgreesWithModel(*Ix, Model)) << "after op " << Op;
    }
    if (Op == Operations / 2) {
      // Half way: closed, and read back by a fresh process with a page manager of
      // its own; then opened again here.
      ASSERT_EQ(Ix->Close(), 0);
      TPlan Items;
      for (const auto& Item : Model) Items.push_back({true, Item});
      WritePlan(Dir.File("model"), Items);
      Child Reader(
          [] {
            TChildIndex Mine;
            TModel Model(TModelLess{&Mine.Order});
            for (const auto& Entry : ReadPlan(proctest::Arg("items"))) Model.insert(Entry.second);
            TTdbIndexFile& Fresh = Mine.Other.Ix;
            if (Fresh.Open(true) != 0) return 2;
            if (Fresh.GetItemCount() != int64_t(Model.size())) return 3;
            return AgreesWithModel(Fresh, Model) ? 0 : 4;
          },
          ChildIndexArgs(Dir, File, GetParam(), Dir.File("model")));
      ASSERT_EQ(Reader.Join(), 0);
      ASSERT_EQ(Ix->Open(), 0) << U8(Ix->GetLastErrorMsg());
      ASSERT_EQ(Ix->GetItemCount(), int64_t(Model.size()));
    }
  }
  ASSERT_EQ(Ix->GetItemCount(), int64_t(Model.size()));
}

namespace {

// The item of the same key as Item with record number Item's + Delta: it sorts
// right beside Item. Empty when that record number would leave 1 to 2^31.
std::vector<uint8_t> Beside(const std::vector<uint8_t>& Item, int64_t Delta) {
  uint32_t RecordNo;
  std::memcpy(&RecordNo, Item.data(), 4);
  const int64_t No = int64_t(RecordNo) + Delta;
  if (No < 1 || No > INT32_MAX) return {};
  std::vector<uint8_t> Out = Item;
  const uint32_t NewNo = uint32_t(No);
  std::memcpy(Out.data(), &NewNo, 4);
  return Out;
}

enum TChange { chNone, chInsertBeside, chDeleteCurrent, chDeleteAhead, chInsertMany, chDeleteMany };

// Changes around Current, as a list of (insert?, item) that leaves a consistent
// model: only new items are inserted and only present ones deleted.
std::vector<std::pair<bool, std::vector<uint8_t>>> PlanChange(TChange Change, const TModel& Model,
                                                              const std::vector<uint8_t>& Current, bool Backwards,
                                                              std::mt19937& Rng) {
  std::vector<std::pair<bool, std::vector<uint8_t>>> Plan;
  TModel Planned(Model);
  auto Insert = [&](std::vector<uint8_t> Item) {
    if (!Item.empty() && Planned.count(Item) == 0) {
      Planned.insert(Item);
      Plan.emplace_back(true, std::move(Item));
    }
  };
  auto Delete = [&](const std::vector<uint8_t>& Item) {
    auto It = Planned.find(Item);
    if (It == Planned.end()) return;
    Planned.erase(It);
    Plan.emplace_back(false, Item);
  };
  // The items the walk meets next (or has just passed), nearest first.
  auto Ahead = [&](size_t Count, bool Behind = false) {
    std::vector<std::vector<uint8_t>> Items;
    if (Backwards != Behind) {
      for (auto It = Planned.lower_bound(Current); It != Planned.begin() && Items.size() < Count;) Items.push_back(*--It);
    } else {
      for (auto It = Planned.upper_bound(Current); It != Planned.end() && Items.size() < Count; ++It)
        Items.push_back(*It);
    }
    return Items;
  };
  switch (Change) {
    case chInsertBeside:  // on either side: a stale slot then points one off
      Insert(Beside(Current, -1 - int64_t(Rng() % 3)));
      Insert(Beside(Current, 1 + int64_t(Rng() % 3)));
      break;
    case chDeleteCurrent:
      Delete(Current);
      break;
    case chDeleteAhead:
      for (auto& Item : Ahead(1 + Rng() % 3)) Delete(Item);
      break;
    case chInsertMany:  // enough beside the position to split its leaf
      for (int K = 1; K <= 120; ++K) Insert(Beside(Current, (K % 2 ? -1 : 1) * int64_t(4 + K)));
      break;
    case chDeleteMany:  // enough on both sides to merge leaves
      for (auto& Item : Ahead(60)) Delete(Item);
      for (auto& Item : Ahead(60, true)) Delete(Item);
      break;
    case chNone:
      break;
  }
  return Plan;
}

}  // namespace

// Walks one step at a time while items around the position come and go, through
// this handle, a second handle (another client of the same page manager) and
// another process (seen after a flush and an update). Every step must answer what
// the model says: a walk that kept a position the changes made stale would repeat,
// skip or invent items, or step on from an item that is gone.
TEST_P(IndexDifferential, WalksInterleavedWithChangesAgreeWithAModel) {
  const TKeyKind Kind = KindOfParam();
  SCOPED_TRACE(Kind.Name + (IsBPlus() ? " B+ tree" : " B-tree"));
  const TTdbIndexKeyOrder Order = OrderOf(Kind);
  TModel Model(TModelLess{&Order});
  std::mt19937 Rng(77 + GetParam());
  const std::string File = "walk.tdbi";

  auto Ix = NewIndex(File, Kind, Order);
  ASSERT_FALSE(HasFailure());
  while (Model.size() < 1500) {
    std::vector<uint8_t> Item = RandomItem(Kind, Order, Rng, 1 + Rng() % 1000000);
    if (Model.count(Item)) continue;
    ASSERT_EQ(Ix->Add_Index(Item), 0);
    Model.insert(Item);
  }
  auto OtherStorage = std::make_unique<TTdbClientStorage>(Manager, Fs, 2, nullptr);
  OtherStorage->SetName(Dir.File16(File));
  auto Other = TTdbIndexFile::CreateCopy(*Ix, std::move(OtherStorage));
  ASSERT_TRUE(Other->IsOpen());

  auto Mirror = [&](const std::vector<std::pair<bool, std::vector<uint8_t>>>& Plan) {
    for (const auto& [Insert, Item] : Plan) {
      if (Insert) Model.insert(Item);
      else Model.erase(Model.find(Item));
    }
  };

  int Steps = 0, Changes = 0;
  for (int Walk = 0; Walk < 6; ++Walk) {
    // Forwards by neighbour, backwards by neighbour, or forwards by searching just
    // past the current item (its record number plus one).
    const bool Backwards = Walk % 3 == 1, BySearch = Walk % 3 == 2;
    std::vector<uint8_t> Current;
    ASSERT_EQ(Backwards ? Ix->Letzter_Index(Current) : Ix->Erster_Index(Current), 0);
    ASSERT_EQ(Current, Backwards ? *Model.rbegin() : *Model.begin());
    for (;;) {
      // A change now and then, by one of three parties.
      if (Rng() % 8 == 0) {
        const auto Change = TChange(1 + Rng() % 5);
        const auto Plan = PlanChange(Change, Model, Current, Backwards, Rng);
        const unsigned Party = Rng() % 8;  // 0-2 this handle, 3-6 the second, 7 another process
        if (Party < 3) {
          ASSERT_TRUE(Apply(*Ix, Plan)) << U8(Ix->GetLastErrorMsg());
        } else if (Party < 7) {
          ASSERT_TRUE(Apply(*Other, Plan)) << U8(Other->GetLastErrorMsg());
        } else {
          ASSERT_EQ(Ix->Flush(), 0);
          ASSERT_EQ(Other->Flush(), 0);
          WritePlan(Dir.File("plan"), Plan);
          Child Writer(
              [] {
                TChildIndex Mine;
                TTdbIndexFile& Fresh = Mine.Other.Ix;
                if (Fresh.Open() != 0) return 2;
                if (!Apply(Fresh, ReadPlan(proctest::Arg("items")))) return 3;
                return Fresh.Close() == 0 ? 0 : 4;
              },
              ChildIndexArgs(Dir, File, GetParam(), Dir.File("plan")));
          ASSERT_EQ(Writer.Join(), 0);
          ASSERT_EQ(Ix->Update(), 0);
          ASSERT_EQ(Other->Update(), 0);
        }
        Mirror(Plan);
        Changes += !Plan.empty();
      }
      ++Steps;
      if (BySearch) {
        std::vector<uint8_t> Key = Beside(Current, 1);
        const auto It = Model.lower_bound(Key);
        const int16_t R = Ix->Suche_Index(Key);
        ASSERT_EQ(R, It == Model.end() ? 1 : 0) << "step " << Steps;
        if (R != 0) break;
        ASSERT_EQ(Key, *It) << "step " << Steps;
        Current = Key;
        continue;
      }
      std::vector<uint8_t> Key = Current;
      const int16_t R = Backwards ? Ix->Vorheriger_Index(Key) : Ix->Naechster_Index(Key);
      if (Model.count(Current) == 0) {
        // The item the walk stood on is gone: no neighbour of it; the walk goes on
        // from where it would have been.
        ASSERT_EQ(R, -1) << "step " << Steps;
        Key = Current;
        const auto It = Model.lower_bound(Current);
        const int16_t Found = Ix->Suche_Index(Key);
        ASSERT_EQ(Found, It == Model.end() ? 1 : 0);
        if (Found != 0) break;
        ASSERT_EQ(Key, *It);
        Current = Key;
        continue;
      }
      const auto Upper = Model.upper_bound(Current), Lower = Model.lower_bound(Current);
      const bool AtEnd = Backwards ? Lower == Model.begin() : Upper == Model.end();
      ASSERT_EQ(R, AtEnd ? 1 : 0) << "step " << Steps;
      if (AtEnd) break;
      ASSERT_EQ(Key, Backwards ? *std::prev(Lower) : *Upper) << "step " << Steps;
      Current = Key;
    }
  }
  // Enough of the walk ran beside changes for the check to mean something.
  EXPECT_GT(Changes, Steps / 16);
  ASSERT_TRUE(AgreesWithModel(*Ix, Model));
  ASSERT_TRUE(AgreesWithModel(*Other, Model));
}

std::string RunName(const ::testing::TestParamInfo<int>& Info) {
  static const char* Names[] = {"BTreeInteger", "BTreeHungarian", "BTreeTwoLevel",
                                "BPlusInteger", "BPlusHungarian", "BPlusTwoLevel"};
  return Names[Info.param];
}
INSTANTIATE_TEST_SUITE_P(BothTreesThreeKinds, IndexDifferential, ::testing::Range(0, 6), RunName);
