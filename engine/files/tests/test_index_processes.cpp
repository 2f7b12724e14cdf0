// Two processes over one index: a writer inserts and deletes under the table's
// write lock, a walker in another process walks under read locks. The walker sees
// each committed state once the change counter has moved, nothing new while it has
// not, and never a torn node.
#include <gtest/gtest.h>

#include <unistd.h>

#include "TdbLocks.h"
#include "test_index_support.h"

using namespace tdb;
using namespace tdb::indextest;

namespace {

constexpr int Steps = 40, Window = 200, Stride = 50;

std::vector<uint8_t> KeyItem(int64_t Key) {
  std::vector<uint8_t> Item = LE(Key + 1, 4);
  const auto Value = LE(Key, 8);
  Item.insert(Item.end(), Value.begin(), Value.end());
  return Item;
}

// The walker of the test below, in the other process: walks the index under read
// locks of its own until it has seen the last state; 0, or the number of the check
// that failed.
int WalkUnderReadLocks() {
  const ScratchDir Dir = ScratchDir::OfParent();
  const TKeyKind Kind = IntegerKind();
  const TTdbIndexKeyOrder Order(Kind.Levels, false);
  const std::u16string Table = Dir.File16("Datas");
  const std::string File = "Datas!SORSZAM.tdbi";
  Signal Ready("Ready");
  TTdbPageManager OwnManager;
  TdwOSFileSystem OwnFs;
  TTdbLockFile OwnLock(OwnFs);
  OwnLock.SetSessionId(2);
  OwnLock.SetLockingTimeout(20000);
  OwnLock.LogIn(Table, 6, false);
  auto S = std::make_unique<TTdbClientStorage>(OwnManager, OwnFs, 1, nullptr);
  S->SetName(Dir.File16(File));
  TTdbIndexFile View(nullptr, 6, std::move(S));
  View.SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
  if (View.Open(true) != 0) return 2;
  Ready.Post();
  int Seen = -1, Changes = 0;
  for (int Round = 0; Round < 20000; ++Round) {
    if (!OwnLock.LockTable(tltNone, tltRead, false)) return 3;
    const bool Moved = OwnLock.CheckUpdate();
    if (Moved && View.Update() != 0) return 4;
    // A whole, consistent state: the check passes and the keys are one window.
    TTdbTreeCheck Check;
    if (View.Check(Check) != 0 || Check.ItemCount != Window || Check.WrongSortCount != 0) return 5;
    std::vector<uint8_t> Item;
    std::vector<int64_t> Keys;
    for (int16_t R = View.Erster_Index(Item); R == 0; R = View.Naechster_Index(Item)) {
      int64_t Key = 0;
      std::memcpy(&Key, Item.data() + 4, 8);
      Keys.push_back(Key);
    }
    OwnLock.UnlockTable(tltRead, tltNone);
    if (int(Keys.size()) != Window || Keys.front() % Stride != 0) return 6;
    for (int I = 1; I < Window; ++I)
      if (Keys[size_t(I)] != Keys[0] + I) return 7;
    const int State = int(Keys.front() / Stride);
    if (State < Seen) return 8;                 // never back in time
    if (!Moved && Seen >= 0 && State != Seen) return 9;  // nothing new without the counter
    if (State != Seen) ++Changes;
    Seen = State;
    if (Seen == Steps) return Changes >= 2 ? 0 : 10;
    usleep(300);
  }
  return 11;
}

class IndexProcesses : public IndexFixture, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(IndexProcesses, WalkerSeesCommittedStatesAfterTheCounterMoves) {
  const bool BPlus = GetParam();
  const TKeyKind Kind = IntegerKind();
  const TTdbIndexKeyOrder Order(Kind.Levels, false);
  const std::u16string Table = Dir.File16("Datas");
  const std::string File = "Datas!SORSZAM.tdbi";

  TTdbLockFile Lock(Fs);
  Lock.SetSessionId(1);
  Lock.SetLockingTimeout(20000);
  Lock.LogIn(Table, 6, false);
  auto Ix = Index(File);
  Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
  TTdbSortDef Def = SortDefOf(Kind, false);
  Def.IsVarSize = BPlus;
  ASSERT_EQ(Ix->SetIndexDefinition(Def), 0);
  ASSERT_EQ(Ix->NewStorage(BPlus ? 0 : 256), 0);
  ASSERT_TRUE(Lock.LockTable(tltNone, tltWrite, false));
  for (int64_t K = 0; K < Window; ++K) ASSERT_EQ(Ix->Add_Index(KeyItem(K)), 0);
  ASSERT_EQ(Ix->Flush(), 0);
  Lock.UnlockTable(tltWrite, tltNone);

  Signal Ready;
  Child Walker(WalkUnderReadLocks, {Dir.Pass(), Ready.Pass("Ready")});
  ASSERT_TRUE(Ready.Wait());
  for (int Step = 1; Step <= Steps; ++Step) {
    ASSERT_TRUE(Lock.LockTable(tltNone, tltWrite, false));
    for (int64_t K = Stride * Step + Window - Stride; K < Stride * Step + Window; ++K)
      ASSERT_EQ(Ix->Add_Index(KeyItem(K)), 0);
    for (int64_t K = Stride * (Step - 1); K < Stride * Step; ++K) ASSERT_EQ(Ix->Loesche_Index(KeyItem(K)), 0);
    ASSERT_EQ(Ix->Flush(), 0);
    Lock.UnlockTable(tltWrite, tltNone);
    usleep(2000);
  }
  EXPECT_EQ(Walker.Join(), 0);
  EXPECT_EQ(Ix->Close(), 0);
  Lock.LogOut();
}

INSTANTIATE_TEST_SUITE_P(BothTrees, IndexProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "BPlusTree" : "BTree");
                         });
