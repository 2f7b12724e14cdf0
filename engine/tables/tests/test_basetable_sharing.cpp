// Stored tables shared between processes and transactions: table locks and edit
// locks held by one process refuse another, a lock-file level given up lazily,
// changes and record moves of one process seen by another, two writers and a
// reader working at random over one table, and transactions undone in the session,
// committed, and rolled back at the next open after the process was killed, or kept
// on disk when the rollback fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "RelationTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using proctest::Child;
using compoundtest::ScratchDir;
using compoundtest::Signal;

std::string U8(const std::u16string& S) { return TdbUtf16ToUtf8(S); }

// What a child process of these tests works on: the scratch directory of its parent,
// with the table in the single-file database there when Container.
proctest::TArgs TableArgs(const ScratchDir& Dir, bool Container, proctest::TArgs More = {}) {
  More.push_back(Dir.Pass());
  More.push_back({"container", Container ? "1" : "0"});
  return More;
}
ScratchDir ChildDir() { return ScratchDir::OfParent(); }
bool ChildContainer() { return proctest::Arg("container") == "1"; }

// Inside a child process a failure must end the process with a non-zero status.
void Require(bool Condition, const std::string& What) {
  if (!Condition) throw std::runtime_error(What);
}

const char* const KTable = "Gyogynoveny";

// One record as everyone sees it: name, memo text, blob bytes.
struct Row {
  std::u16string Name, Memo;
  std::string Picture;
  friend bool operator==(const Row&, const Row&) = default;
};

// Everything a table holds, in physical and in index order.
struct State {
  std::vector<Row> Rows;
  std::vector<std::pair<std::u16string, int32_t>> Walk;
  friend bool operator==(const State&, const State&) = default;
};

std::ostream& operator<<(std::ostream& Out, const State& S) {
  for (const Row& R : S.Rows) Out << U8(R.Name) << '|' << U8(R.Memo) << '|' << R.Picture.size() << "; ";
  return Out;
}

// A session of one process on the herb table (name, description memo, picture blob,
// an index on the name), in a directory database or inside the single-file database
// Gyogy.tdbd, whose lock, move and redo files lie beside it as "Gyogy!Gyogynoveny".
class Session {
 public:
  Session(const ScratchDir& Dir, int32_t Station, TTdbIsolationLevel Isolation = tilNone, bool Container = false)
      : FDir(Dir), FInContainer(Container) {
    // Sessions of processes that may be killed, not of a system that loses power:
    // nothing is synced (the durability tests sync).
    Os.SetSynchronous(false);
    Services.SetStation(Station);
    Services.SetLockingTimeout(8000);
    Services.SetIsolationLevel(Isolation);
  }
  ~Session() {
    Table.reset();
    if (FContainer) FContainer->Close();
  }
  // The name the lock, move and redo files are made from.
  static std::string AccessName(bool Container) { return Container ? std::string("Gyogy!") + KTable : KTable; }
  TdwFileSystem& Files() {
    if (!FInContainer) return Fs ? *Fs : Os;
    if (!FContainer) {
      FContainer = std::make_unique<TdwCompoundFileIntf>(FDir.File16("Gyogy.tdbd"));
      if (!Os.FileExists(FDir.File16("Gyogy.tdbd"))) FContainer->NewFile();
      FContainer->Open();
    }
    return *FContainer;
  }
  std::unique_ptr<TTdbBaseTable> Define() {
    auto T = std::make_unique<TTdbBaseTable>(Services, Manager, Files());
    T->SetFileName(FInContainer ? TdbUtf8ToUtf16(std::string(KTable) + ".tdbt")
                                : FDir.File16(std::string(KTable) + ".tdbt"));
    T->SetCollationName(u"Hungarian");
    T->GetCryptor().SetEncryptionMethod(emRijndael);
    T->GetCryptor().SetKey(u"Orbáncfű-3");
    return T;
  }
  void Create() {
    auto T = Define();
    auto Text = [](int16_t Code, int32_t Length) {
      return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
    };
    T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
    T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"LEIRAS", Text(ctMemo, 0), tcoNullable, u""));
    T->ColumnDefs().Add(u"KEP", TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
    Require(T->NewFile() == 0, "create: " + U8(Services.GetLastErrorMsg()));
    Require(T->CreateIndex(u"IxNev", u"NEV", false, 0, {}) >= 0, "index: " + U8(Services.GetLastErrorMsg()));
    T->Close();
  }
  // Opened for sharing: rights without exclusive use, and the lock file beside it.
  int16_t Open(bool Force = false, uint16_t Rights = 15) {
    Table = Define();
    Table->SetRights(Rights);
    Table->SetLockFileSystem(Fs ? Fs : &Os, FDir.File16(AccessName(FInContainer)));
    int16_t Result = Table->Open(Force);
    if (Result == 0) Result = Table->Setup(Force);
    return Result;
  }
  TTdbBaseTable& T() { return *Table; }

  int32_t Append(const std::u16string& Name, const std::u16string& Memo, size_t PictureSize) {
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    Table->InitRecord(R.data(), false);
    Table->SetAsStringW(R.data(), 1, Name);
    TTdbBlobDataList Values;
    if (!Memo.empty()) Values.push_back({2, TTdbCodePage::Get(1250).FromUnicode(Memo), {}});
    if (PictureSize) Values.push_back({3, Picture(Name, PictureSize), {}});
    return Table->AppendRecord(R.data(), &Values);
  }
  // Renames a record and sets its memo (none when empty) and picture.
  int16_t Replace(int32_t RecNo, const std::u16string& Name, const std::u16string& Memo, size_t PictureSize) {
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    int16_t Result = Table->ReadRecord(RecNo, R.data());
    if (Result < 0) return Result;
    Table->SetAsStringW(R.data(), 1, Name);
    TTdbBlobDataList Values{{2, TTdbCodePage::Get(1250).FromUnicode(Memo), {}}, {3, Picture(Name, PictureSize), {}}};
    return Table->ReplaceRecord(R.data(), nullptr, &Values, RecNo);
  }
  static std::string Picture(const std::u16string& Name, size_t Size) {
    std::string P(Size, '\0');
    for (size_t I = 0; I < Size; ++I) P[I] = char(I * 13 + Name[0]);
    return P;
  }

  State Snapshot() {
    State S;
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    for (int32_t N = 1; N <= Table->GetRecordCount(); ++N) {
      const std::string At = " of record " + std::to_string(N) + ": ";
      Require(Table->ReadRecord(N, R.data()) == 0, "read" + At + U8(Services.GetLastErrorMsg()));
      Row Out{Table->GetAsStringW(R.data(), 1), {}, {}};
      int16_t Result = Table->ReadRecordMemoString(R.data(), 2, -1, false, Out.Memo);
      Require(Result >= 0, "memo" + At + std::to_string(Result) + " " + U8(Services.GetLastErrorMsg()));
      Result = Table->ReadRecordBlobData(R.data(), 3, Out.Picture);
      Require(Result >= 0, "blob" + At + std::to_string(Result) + " " + U8(Services.GetLastErrorMsg()));
      S.Rows.push_back(std::move(Out));
    }
    TTdbLongIndexInfo Info;
    for (bool Ok = Table->FindFirstIndexInfo(0, Info); Ok; Ok = Table->FindNextIndexInfo(0, Info)) {
      Require(Table->ReadRecord(Info.DateiVerweis, R.data()) == 0, "read by index");
      S.Walk.emplace_back(Table->GetAsStringW(R.data(), 1), Info.DateiVerweis);
    }
    return S;
  }
  // The defects the table's own check finds, joined.
  std::string Defects() {
    std::string Out;
    for (const std::u16string& D : Table->CheckTable()) Out += U8(D) + "\n";
    return Out;
  }

  TTdbServices Services{1};
  TTdbPageManager Manager;
  TdwOSFileSystem Os;
  TdwOSFileSystem* Fs = nullptr;  // instead of Os for a directory database's files, when set
  std::unique_ptr<TTdbBaseTable> Table;

 private:
  const ScratchDir& FDir;
  bool FInContainer;
  std::unique_ptr<TdwCompoundFileIntf> FContainer;
};

// Run in a directory database and in a single-file one.
class SharedTableTest : public ::testing::TestWithParam<bool> {
 protected:
  SharedTableTest() { Session(Dir, 1, tilNone, GetParam()).Create(); }
  bool Exists(const std::string& Name) { return std::ifstream(Dir.File(Name)).good(); }
  ScratchDir Dir;
};

const std::u16string KHerbs[] = {u"Kamilla", u"Bazsalikom", u"Citromfű", u"Zsálya", u"Ánizs"};

TEST_P(SharedTableTest, LocksOfOneProcessRefuseAnotherUntilGivenUp) {
  Signal Opened, Go, Held, Release, Released, Done;
  Child Writer([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Go("Go"), Held("Held"), Release("Release"), Released("Released"), Done("Done");
    Session A(Dir, 11, tilNone, Container);
    Require(A.Open() == 0, "open A");
    Opened.Post();
    Require(Go.Wait(), "go");
    Require(A.T().BeginWrite(true) == 0, "write lock");
    Require(A.T().CheckEdit(3, nullptr) == 0, "edit lock");
    Held.Post();
    Release.Wait();
    A.T().EndWrite();  // given up at once
    Released.Post();
    Done.Wait();
    Require(A.T().CheckEdit(2, nullptr) == -105, "B's edit lock outlives its deletion of another record");
    A.T().EndEdit(3);
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Go.Pass("Go"), Held.Pass("Held"), Release.Pass("Release"), Released.Pass("Released"), Done.Pass("Done")}));
  ASSERT_TRUE(Opened.Wait());
  Session B(Dir, 12, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0) << U8(B.Services.GetLastErrorMsg());
  for (const std::u16string& Name : KHerbs) ASSERT_GT(B.Append(Name, u"", 0), 0);
  Go.Post();
  ASSERT_TRUE(Held.Wait());
  EXPECT_EQ(B.T().BeginRead(false), -104);
  EXPECT_EQ(B.T().GetReadLocks(), 0);  // a refusal changes nothing
  Release.Post();
  ASSERT_TRUE(Released.Wait());
  ASSERT_EQ(B.T().BeginRead(false), 0);
  B.T().EndRead();
  // The record A edits is refused, to editing and to deletion; others are not, and
  // an edit lock B holds (for one of its accessors) does not refuse B's deletion of
  // another record.
  EXPECT_EQ(B.T().CheckEdit(3, nullptr), -105);
  EXPECT_EQ(B.T().DeleteRecord(nullptr, 3), -105);
  EXPECT_EQ(B.T().CheckEdit(2, nullptr), 0);
  EXPECT_EQ(B.T().DeleteRecord(nullptr, 1), 0) << U8(B.Services.GetLastErrorMsg());
  EXPECT_EQ(B.T().GetRecordCount(), 4);
  Done.Post();
  EXPECT_EQ(Writer.Join(), 0);
  B.T().EndEdit(2);
  EXPECT_EQ(B.T().CheckEdit(3, nullptr), 0);  // the lock went with A's logout
  B.T().EndEdit(3);
  B.T().Close();
  EXPECT_FALSE(Exists("Gyogynoveny.tdbl"));  // the last session removed the lock file
}

// One table object edits a record for each of its accessors: another process is
// refused every one of them, the object itself may still delete a third record, and
// the locks go one by one with their EndEdit, or all at once with the process.
TEST_P(SharedTableTest, EditLocksOfSeveralAccessorsOfOneTableObject) {
  Signal Opened, Held, Check, Released, Done;
  Child Editor([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Held("Held"), Check("Check"), Released("Released"), Done("Done");
    Session A(Dir, 13, tilNone, Container);
    Require(A.Open() == 0, "open A");
    for (const std::u16string& Name : KHerbs) Require(A.Append(Name, u"", 0) > 0, "append");
    test::TRecordingListener First("first"), Second("second");
    A.T().AddAccessor(&First);
    A.T().AddAccessor(&Second);
    Opened.Post();
    Require(A.T().CheckEdit(1, &First) == 0, "first accessor's edit lock");
    Require(A.T().CheckEdit(2, &Second) == 0, "second accessor's edit lock");
    Require(A.T().CheckEdit(2, &Second) == 0, "asked again, it nests");
    Require(A.T().DeleteRecord(nullptr, 3) == 0, "deleting a third record: " + U8(A.Services.GetLastErrorMsg()));
    Held.Post();
    Require(Check.Wait(), "check");
    A.T().EndEdit(2);
    Require(A.T().GetEditLocks() == 2, "one nesting of record 2 is left");
    A.T().EndEdit(2);
    Released.Post();
    Done.Wait();  // killed here, still editing record 1
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Held.Pass("Held"), Check.Pass("Check"), Released.Pass("Released"), Done.Pass("Done")}));
  ASSERT_TRUE(Opened.Wait());
  Session B(Dir, 14, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0) << U8(B.Services.GetLastErrorMsg());
  ASSERT_TRUE(Held.Wait());
  EXPECT_EQ(B.T().CheckEdit(1, nullptr), -105);
  EXPECT_EQ(B.T().CheckEdit(2, nullptr), -105);
  EXPECT_EQ(B.T().DeleteRecord(nullptr, 2), -105);
  EXPECT_EQ(B.T().CheckEdit(3, nullptr), 0);  // the record moved into the deleted one's place
  B.T().EndEdit(3);
  Check.Post();
  ASSERT_TRUE(Released.Wait());
  EXPECT_EQ(B.T().CheckEdit(2, nullptr), 0);
  B.T().EndEdit(2);
  EXPECT_EQ(B.T().CheckEdit(1, nullptr), -105);
  kill(Editor.Pid(), SIGKILL);
  Editor.Join();
  EXPECT_EQ(B.T().CheckEdit(1, nullptr), 0) << "the killed process's lock is cleared as dead";
  B.T().EndEdit(1);
}

// The object's own locks never conflict with each other: while it holds the write
// level (a transaction's writes kept until commit), a second and third accessor
// still take their edit locks, and another process is refused each of them.
TEST_P(SharedTableTest, EditLocksWhileTheObjectHoldsTheWriteLevel) {
  Signal Opened, Held, Checked;
  Child Editor([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Held("Held"), Checked("Checked");
    test::TRecordingListener First("first"), Second("second"), Third("third");  // outlive the table
    Session A(Dir, 15, tilReadCommited, Container);
    Require(A.Open() == 0, "open A");
    A.T().AddAccessor(&First);
    A.T().AddAccessor(&Second);
    A.T().AddAccessor(&Third);
    for (const std::u16string& Name : KHerbs) Require(A.Append(Name, u"", 0) > 0, "append");
    Require(A.T().CountWriteLocks() > 0, "the transaction keeps the write level");
    Require(A.T().CheckEdit(1, &First) == 0, "first edit lock under the write level");
    Require(A.T().CheckEdit(2, &Second) == 0, "second edit lock under the write level: " +
                                                    U8(A.Services.GetLastErrorMsg()));
    Require(A.T().CheckEdit(4, &Third) == 0, "third edit lock under the write level");
    Require(A.T().CommitModifications() == 0, "commit");
    Opened.Post();
    Held.Post();
    Require(Checked.Wait(), "checked");
    A.T().EndEdit(2);
    A.T().EndEdit(4);
    A.T().EndEdit(1);
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Held.Pass("Held"), Checked.Pass("Checked")}));
  ASSERT_TRUE(Opened.Wait());
  Session B(Dir, 16, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0) << U8(B.Services.GetLastErrorMsg());
  ASSERT_TRUE(Held.Wait());
  for (int32_t RecNo : {1, 2, 4}) EXPECT_EQ(B.T().CheckEdit(RecNo, nullptr), -105) << "record " << RecNo;
  EXPECT_EQ(B.T().CheckEdit(3, nullptr), 0);
  B.T().EndEdit(3);
  Checked.Post();
  Editor.Join();
  for (int32_t RecNo : {1, 2, 4}) {
    EXPECT_EQ(B.T().CheckEdit(RecNo, nullptr), 0) << "record " << RecNo << " after the editor ended";
    B.T().EndEdit(RecNo);
  }
}

TEST_P(SharedTableTest, DelayedUnlockingKeepsTheLevelUntilCheckUnlock) {
  Session A(Dir, 21, tilNone, GetParam());
  ASSERT_EQ(A.Open(), 0);
  A.T().SetUnlockDelayed(true);
  A.T().SetRandom([] { return 1u; });  // never the early release
  ASSERT_EQ(A.T().BeginUpgrade(true), 0);
  ASSERT_EQ(A.T().BeginWrite(true), 0);
  A.T().EndWrite();
  A.T().EndUpgrade();
  EXPECT_EQ(A.T().GetHeldLock(), tltWrite);
  A.T().CheckUnlock(TTdbBaseTable::TickCount() - 100);  // before the last release: too early
  EXPECT_EQ(A.T().GetHeldLock(), tltWrite);
  EXPECT_EQ(proctest::RunInChild([] {
              const ScratchDir Dir = ChildDir();
              const bool Container = ChildContainer();
              Session B(Dir, 22, tilNone, Container);
              B.Services.SetLockingTimeout(300);
              Require(B.Open() == -104, "B opened beside a write lock");  // the open reads under a read lock
            }, TableArgs(Dir, GetParam())),
            0);
  A.T().CheckUnlock(TTdbBaseTable::TickCount() + 10);
  EXPECT_EQ(A.T().GetHeldLock(), tltNone);
  EXPECT_EQ(proctest::RunInChild([] {
              const ScratchDir Dir = ChildDir();
              const bool Container = ChildContainer();
              Session B(Dir, 22, tilNone, Container);
              Require(B.Open() == 0, "B open");
              Require(B.T().BeginRead(false) == 0, "read lock after the release");
            }, TableArgs(Dir, GetParam())),
            0);
  // The early release: once in 3000 End... calls the level goes at once.
  A.T().SetRandom([] { return 3000u; });
  ASSERT_EQ(A.T().BeginRead(true), 0);
  A.T().EndRead();
  EXPECT_EQ(A.T().GetHeldLock(), tltNone);
}

// A appends, deletes in the middle and at the end; B sees each change at its next
// check, with the moves replayed to its listener.
TEST_P(SharedTableTest, ChangesAndMovesOfOneProcessReachAnother) {
  Signal Opened, Step, Checked;
  Child Writer([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Step("Step"), Checked("Checked");
    Session A(Dir, 31, tilNone, Container);
    Require(A.Open() == 0, "open A");
    Require(Opened.Wait(), "wait for B");
    for (const auto& H : KHerbs) Require(A.Append(H, u"Leírás: " + H, 100) > 0, "append");
    Step.Post();
    Require(Checked.Wait(), "wait 1");
    Require(A.T().DeleteRecord(nullptr, 2) == 0, "delete 2");
    Step.Post();
    Require(Checked.Wait(), "wait 2");
    Require(A.T().DeleteRecord(nullptr, 4) == 0, "delete last");
    Require(A.T().CreateIndex(u"IxNevDesc", u"-NEV", false, 0, {}) >= 0, "index");
    Step.Post();
    Require(Checked.Wait(), "wait 3");
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Step.Pass("Step"), Checked.Pass("Checked")}));
  Session B(Dir, 32, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0);
  test::TRecordingListener Cursor("cursor");
  B.T().AddAccessor(&Cursor);
  EXPECT_EQ(B.T().CheckUpdate(), 0);
  Opened.Post();

  ASSERT_TRUE(Step.Wait());
  EXPECT_EQ(B.T().CheckUpdate(), 1);
  EXPECT_EQ(B.T().CheckUpdate(), 0);
  EXPECT_EQ(B.T().GetRecordCount(), 5);
  EXPECT_EQ(Cursor.Calls.back(), "RelationChanged()");
  Checked.Post();

  ASSERT_TRUE(Step.Wait());
  Cursor.Calls.clear();
  EXPECT_EQ(B.T().CheckUpdate(), 1);
  EXPECT_EQ(Cursor.Calls, (std::vector<std::string>{"RecordDeleted(2,5)", "RelationChanged()"}));
  State S = B.Snapshot();
  ASSERT_EQ(S.Rows.size(), 4u);
  EXPECT_EQ(S.Rows[1].Name, u"Ánizs");
  EXPECT_EQ(S.Rows[1].Memo, u"Leírás: Ánizs");
  EXPECT_EQ(S.Walk.front(), std::make_pair(std::u16string(u"Ánizs"), 2));
  Checked.Post();

  ASSERT_TRUE(Step.Wait());
  Cursor.Calls.clear();
  // A full lock request notices the change too.
  ASSERT_EQ(B.T().BeginRead(true), 0);
  B.T().EndRead();
  EXPECT_EQ(Cursor.Calls, (std::vector<std::string>{"RecordDeleted(4,0)", "RelationChanged()"}));
  EXPECT_EQ(B.T().GetRecordCount(), 3);
  ASSERT_EQ(B.T().GetLastIndexNo(), 1);  // the index A made is open here too
  EXPECT_EQ(B.T().GetIndexFile(1)->GetName(), u"IxNevDesc");
  TTdbLongIndexInfo First;
  ASSERT_TRUE(B.T().FindFirstIndexInfo(1, First));
  EXPECT_EQ(First.DateiVerweis, 1);  // "Kamilla" leads in descending order
  Checked.Post();
  EXPECT_EQ(Writer.Join(), 0);
  EXPECT_EQ(B.Defects(), "");
  B.T().RemoveAccessor(&Cursor);
}

// Deletions under one held write count (a statement's) tell other processes of their
// moves together, before the level is given up, in the order they were made.
TEST_P(SharedTableTest, MovesOfDeletionsUnderOneWriteReachAnotherInOrder) {
  Signal Opened, Step, Checked;
  Child Writer([] {
    const ScratchDir Dir = ChildDir();
    Signal Opened("Opened"), Step("Step"), Checked("Checked");
    Session A(Dir, 31, tilNone, ChildContainer());
    Require(A.Open() == 0, "open A");
    Require(Opened.Wait(), "wait for B");
    for (const auto& H : KHerbs) Require(A.Append(H, u"Leírás: " + H, 100) > 0, "append");
    Step.Post();
    Require(Checked.Wait(), "wait 1");
    Require(A.T().BeginWrite(true) == 0, "write count");
    Require(A.T().DeleteRecord(nullptr, 1) == 0, "delete 1");
    Require(A.T().DeleteRecord(nullptr, 2) == 0, "delete 2");
    Require(A.T().DeleteRecord(nullptr, 3) == 0, "delete the last");
    Require(A.T().EndWrite() == 0, "end of the write");
    Step.Post();
    Require(Checked.Wait(), "wait 2");
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Step.Pass("Step"), Checked.Pass("Checked")}));
  Session B(Dir, 32, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0);
  test::TRecordingListener Cursor("cursor");
  B.T().AddAccessor(&Cursor);
  Opened.Post();
  ASSERT_TRUE(Step.Wait());
  EXPECT_EQ(B.T().CheckUpdate(), 1);
  Checked.Post();
  ASSERT_TRUE(Step.Wait());
  Cursor.Calls.clear();
  EXPECT_EQ(B.T().CheckUpdate(), 1);
  EXPECT_EQ(Cursor.Calls, (std::vector<std::string>{"RecordDeleted(1,5)", "RecordDeleted(2,4)", "RecordDeleted(3,0)",
                                                    "RelationChanged()"}));
  EXPECT_EQ(B.T().GetRecordCount(), 2);
  Checked.Post();
  EXPECT_EQ(Writer.Join(), 0);
  EXPECT_EQ(B.Defects(), "");
  B.T().RemoveAccessor(&Cursor);
}

// While B holds a read level in the lock file no other process can write, so one
// look for changes under the level serves every walk B starts under it (a join
// starts one per outer row). A's write waits for the level; once B gives the level
// up, B's next look sees the change.
TEST_P(SharedTableTest, ALookUnderAHeldReadLevelHoldsUntilTheLevelGoes) {
  Signal Opened, Held, Tried, Released, Written;
  Child Writer([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Held("Held"), Tried("Tried"), Released("Released"), Written("Written");
    Session A(Dir, 51, tilNone, Container);
    A.Services.SetLockingTimeout(300);  // the lock file takes it at the open
    Require(A.Open() == 0, "open A");
    Require(A.Append(u"Kamilla", u"", 0) == 1, "append");
    Opened.Post();
    Require(Held.Wait(), "wait for B's level");
    Require(A.Append(u"Menta", u"", 0) < 0, "A wrote beside B's read level");
    Tried.Post();
    Require(Released.Wait(), "wait for the release");
    Require(A.Append(u"Zsálya", u"", 0) > 0, "append after the release");
    Written.Post();
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Held.Pass("Held"), Tried.Pass("Tried"), Released.Pass("Released"), Written.Pass("Written")}));
  ASSERT_TRUE(Opened.Wait());
  Session B(Dir, 52, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0);
  ASSERT_EQ(B.T().BeginRead(true), 0);
  EXPECT_EQ(B.T().CheckUpdate(), 0);
  Held.Post();
  ASSERT_TRUE(Tried.Wait());
  EXPECT_EQ(B.T().CheckUpdate(), 0);
  EXPECT_EQ(B.T().GetRecordCount(), 1);
  B.T().EndRead();
  ASSERT_EQ(B.T().GetHeldLock(), tltNone);
  Released.Post();
  ASSERT_TRUE(Written.Wait());
  EXPECT_EQ(B.T().CheckUpdate(), 1);
  EXPECT_EQ(B.T().GetRecordCount(), 2);
  EXPECT_EQ(Writer.Join(), 0);
  EXPECT_EQ(B.Defects(), "");
}

// A cursor showing a record reads its memo again after another process rewrote
// it: the read looks for others' changes as every locked access does, instead of
// answering from pages cached before the change.
TEST_P(SharedTableTest, AMemoReadSeesAnotherProcessesRewrite) {
  Signal Opened, Step, Checked;
  Child Writer([] {
    const ScratchDir Dir = ChildDir();
    const bool Container = ChildContainer();
    Signal Opened("Opened"), Step("Step"), Checked("Checked");
    Session A(Dir, 41, tilNone, Container);
    Require(A.Open() == 0, "open A");
    Require(A.Append(u"Kamilla", u"első leírás", 100) == 1, "append");
    Opened.Post();
    // Each time the first new value takes a new block, and the second the block
    // the old value freed.
    for (auto Names : {std::pair{u"Menta", u"Zsálya"}, std::pair{u"Ánizs", u"Kamilla"}}) {
      Require(Checked.Wait(), "wait");
      Require(A.Replace(1, Names.first, u"Leírás: " + std::u16string(Names.first), 100) == 0, "replace");
      Require(A.Replace(1, Names.second, u"Leírás: " + std::u16string(Names.second), 100) == 0, "replace");
      A.T().Flush(0);
      Step.Post();
    }
    Require(Checked.Wait(), "wait at the end");
  }, TableArgs(Dir, GetParam(), {Opened.Pass("Opened"), Step.Pass("Step"), Checked.Pass("Checked")}));
  ASSERT_TRUE(Opened.Wait());
  Session B(Dir, 42, tilNone, GetParam());
  ASSERT_EQ(B.Open(), 0) << U8(B.Services.GetLastErrorMsg());
  std::vector<uint8_t> R(static_cast<size_t>(B.T().GetRecordSize()));
  ASSERT_EQ(B.T().ReadRecord(1, R.data()), 0);
  std::u16string Text;
  std::string Picture;
  ASSERT_EQ(B.T().ReadRecordMemoString(R.data(), 2, -1, false, Text), 0);
  ASSERT_EQ(B.T().ReadRecordBlobData(R.data(), 3, Picture), 0);
  // Nothing is locked in between: the memo read, then the blob read, must notice
  // the change itself.
  for (bool MemoFirst : {true, false}) {
    Checked.Post();
    ASSERT_TRUE(Step.Wait());
    const std::u16string Name = MemoFirst ? u"Zsálya" : u"Kamilla";
    if (MemoFirst) {
      ASSERT_EQ(B.T().ReadRecordMemoString(R.data(), 2, -1, false, Text), 0) << U8(B.Services.GetLastErrorMsg());
      EXPECT_EQ(Text, u"Leírás: " + Name);
    } else {
      ASSERT_EQ(B.T().ReadRecordBlobData(R.data(), 3, Picture), 0) << U8(B.Services.GetLastErrorMsg());
      EXPECT_EQ(Picture, Session::Picture(Name, 100));
    }
    std::vector<uint8_t> Now(R.size());
    ASSERT_EQ(B.T().ReadRecord(1, Now.data()), 0);
    for (int16_t FieldNo : {2, 3})
      ASSERT_EQ(B.T().GetBlockIdx(Now.data(), FieldNo), B.T().GetBlockIdx(R.data(), FieldNo)) << "not reused";
  }
  Checked.Post();
  EXPECT_EQ(Writer.Join(), 0);
}

// A session that closes after another one changed the table writes nothing back:
// what it caches of the index is older than the file.
TEST_P(SharedTableTest, ClosingAfterAnotherSessionsChangesKeepsThem) {
  // The other session is a process forked while this one has the container open: it
  // must work through a container view of its own, or this one reads stale lengths.
  Session A(Dir, 35, tilNone, GetParam());
  ASSERT_EQ(A.Open(), 0);
  ASSERT_GT(A.Append(u"Kamilla", u"Leírás", 10), 0);
  A.Snapshot();  // the index's pages are cached
  EXPECT_EQ(proctest::RunInChild([] {
              const ScratchDir Dir = ChildDir();
              const bool Container = ChildContainer();
              Session B(Dir, 36, tilNone, Container);
              Require(B.Open() == 0, "open B");
              for (int I = 0; I < 300; ++I) Require(B.Append(u"Fű " + TTdbRelation::Number(I), u"", 0) > 0, "append");
            }, TableArgs(Dir, GetParam())),
            0);
  A.T().Close();
  Session Fresh(Dir, 37, tilNone, GetParam());
  ASSERT_EQ(Fresh.Open(), 0);
  EXPECT_EQ(Fresh.Snapshot().Walk.size(), 301u);
  EXPECT_EQ(Fresh.Defects(), "");
}

// An index dropped by one process leaves the list in the data file: a fresh open
// elsewhere does not list it, nor does a process that had the table open. The drop
// is no part of a transaction (its file is gone at once), so the list is written
// at once too: a close with the transaction still open, which takes back the
// transaction's pages, keeps it.
TEST_P(SharedTableTest, AnIndexDropReachesTheFile) {
  struct Case {
    bool OtherOpen;
    TTdbIsolationLevel Isolation;
  };
  for (const Case& C : {Case{false, tilNone}, Case{false, tilReadCommited}, Case{true, tilNone},
                        Case{true, tilReadCommited}}) {
    SCOPED_TRACE(std::string(C.OtherOpen ? "another process has the table open, " : "alone, ") +
                 (C.Isolation == tilNone ? "no transaction" : "in a transaction"));
    {
      Session Maker(Dir, 40, tilNone, GetParam());
      ASSERT_EQ(Maker.Open(), 0);
      if (Maker.T().GetLastIndexNo() < 0) {
        ASSERT_GE(Maker.T().CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
      }
    }
    std::unique_ptr<Session> Other;
    if (C.OtherOpen) {
      Other = std::make_unique<Session>(Dir, 41, tilNone, GetParam());
      ASSERT_EQ(Other->Open(), 0);
      ASSERT_EQ(Other->T().GetLastIndexNo(), 0);
      ASSERT_GT(Other->Append(u"Kakukkfű", u"", 0), 0);
      Other->Snapshot();  // the header and the index's pages are cached
    }
    EXPECT_EQ(proctest::RunInChild(
                  [] {
                    const ScratchDir Dir = ChildDir();
                    Session A(Dir, 42, TTdbIsolationLevel(proctest::ArgInt("isolation")), ChildContainer());
                    Require(A.Open() == 0, "open A");
                    Require(A.Append(u"Menta", u"", 0) > 0, "append");
                    Require(A.T().RemoveInd(0) == 0, "drop: " + U8(A.Services.GetLastErrorMsg()));
                    Require(A.T().Close() >= 0, "close: " + U8(A.Services.GetLastErrorMsg()));
                  },
                  TableArgs(Dir, GetParam(), {{"isolation", std::to_string(int(C.Isolation))}})),
              0);
    if (Other) {
      EXPECT_EQ(Other->T().CheckUpdate(), 1);
      EXPECT_EQ(Other->T().GetLastIndexNo(), -1);
      // Its own later write does not bring the old list back.
      EXPECT_GT(Other->Append(u"Zsálya", u"", 0), 0);
      EXPECT_EQ(Other->T().Close(), 0);
    }
    Session Fresh(Dir, 43, tilNone, GetParam());
    ASSERT_EQ(Fresh.Open(), 0);
    EXPECT_EQ(Fresh.T().GetLastIndexNo(), -1);
    EXPECT_EQ(Fresh.Defects(), "");
  }
}

// A shared table writes its changes when it gives up the write level, after the
// operation has already answered. A write failing there must come out of the next
// write or of Close: a row that a fresh open does not find was never reported
// stored with the append, its commit and the close all succeeding. Every write of
// the append and its release fails in turn, with the level given up at once, by the
// unlock check, or by the commit of a transaction.
TEST(SharedTableFaultTest, AWriteFailingWhenTheLevelIsGivenUpIsReported) {
  for (const char* Mode : {"at once", "delayed", "committed"}) {
    const bool Delayed = Mode == std::string("delayed"), Committed = Mode == std::string("committed");
    for (int64_t N = 1;; ++N) {
      SCOPED_TRACE(std::string(Mode) + ", write " + std::to_string(N));
      ScratchDir Dir;
      Session(Dir, 1).Create();
      TdwFaultFileSystem Disk;
      Session A(Dir, 61, Committed ? tilReadCommited : tilNone);
      A.Fs = &Disk;
      ASSERT_EQ(A.Open(), 0);
      ASSERT_GT(A.Append(u"Kamilla", u"Leírás", 10), 0);
      if (Committed) {
        ASSERT_EQ(A.T().CommitModifications(), 0);
      }
      A.T().SetUnlockDelayed(Delayed);
      A.T().SetRandom([] { return 1u; });  // never the early release
      const int64_t Start = Disk.GetWriteCount();
      Disk.FailWrite(N, fkIOError);
      int32_t Appended = A.Append(u"Zsálya", u"Salvia officinalis", 300);
      if (Delayed) A.T().CheckUnlock(TTdbBaseTable::TickCount() + 10);
      if (Committed && A.T().CommitModifications() < 0) Appended = -1;
      const bool Reached = Disk.GetWriteCount() - Start >= N;
      Disk.Heal();
      const int16_t Closed = A.T().Close();
      if (Closed < 0) {
        // The object whose close failed opens again, as a new one would.
        A.T().SetLockFileSystem(&Disk, Dir.File16(Session::AccessName(false)));
        ASSERT_EQ(A.T().Open(false), 0) << U8(A.Services.GetLastErrorMsg());
        ASSERT_EQ(A.T().Setup(false), 0) << U8(A.Services.GetLastErrorMsg());
        EXPECT_EQ(A.T().ColumnDefs().Count(), 3);
        A.Snapshot();
        EXPECT_EQ(A.T().Close(), 0);
      }
      Session Fresh(Dir, 62);
      ASSERT_EQ(Fresh.Open(), 0) << U8(Fresh.Services.GetLastErrorMsg());
      const State After = Fresh.Snapshot();
      const bool Kept = After.Rows.size() == 2 && After.Rows[1].Name == u"Zsálya" &&
                        After.Rows[1].Memo == u"Salvia officinalis" && After.Rows[1].Picture.size() == 300;
      if (Appended > 0 && Closed == 0) {
        EXPECT_TRUE(Kept) << "lost without an error: " << After;
      } else if (!Kept) {
        EXPECT_EQ(After.Rows.size(), 1u) << "a part of the failed append: " << After;
      }
      EXPECT_EQ(Fresh.Defects(), "");
      if (!Reached || HasFailure()) break;
    }
  }
}

// Two writers append, replace and delete at random while a reader walks the index;
// afterwards every walk is a sort of the scan, the table checks clean, and the
// reader was told of every deletion the writers made. QUILLORY_SOAK_SECONDS makes
// the run longer.
TEST_P(SharedTableTest, TwoWritersAndAReaderAtRandom) {
  const char* Soak = std::getenv("QUILLORY_SOAK_SECONDS");
  const auto Length = std::chrono::seconds(Soak ? std::atoi(Soak) : 2);
  Signal Start;  // the reader sees moves made after its login
  auto Writer = [] {
    const ScratchDir Dir = ChildDir();
    const int32_t Station = proctest::ArgInt("station");
    const auto Length = std::chrono::seconds(proctest::ArgInt("seconds"));
    Signal Start("Start");
    {
      Session W(Dir, Station, tilNone, ChildContainer());
      const int16_t Opened = W.Open();
      Require(Opened == 0, "open writer: " + std::to_string(Opened) + " " + U8(W.Services.GetLastErrorMsg()));
      Require(Start.Wait(), "start");
      std::mt19937 Random(uint32_t(proctest::ArgInt("seed")));
      int32_t Deletions = 0;
      const auto End = std::chrono::steady_clock::now() + Length;
      for (int Op = 0; std::chrono::steady_clock::now() < End || Op < 40; ++Op) {
        // The count is read under the write lock that the operation itself takes.
        Require(W.T().BeginUpgrade(true) == 0, "upgrade");
        const int32_t Count = W.T().GetRecordCount();
        const uint32_t Kind = Random() % 10;
        const std::u16string Name = u"Fű " + TTdbRelation::Number(int32_t(Random() % 1000));
        int32_t Result = 0;
        if (Kind < 5 || Count < 3) {
          Result = W.Append(Name, u"Leírás " + Name, Random() % 700);
        } else if (Kind < 7) {
          Result = W.Replace(int32_t(Random() % uint32_t(Count)) + 1, Name, Kind == 5 ? u"" : u"Új " + Name, 50);
        } else {
          Result = W.T().DeleteRecord(nullptr, int32_t(Random() % uint32_t(Count)) + 1);
          Deletions += Result == 0;
        }
        W.T().EndUpgrade();
        // Users pause between changes; without that the writer that just released
        // would take the lock again before the others have a turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Require(Result >= 0, "write " + std::to_string(Result) + ": " + U8(W.Services.GetLastErrorMsg()));
      }
      std::ofstream(Dir.File("deletions" + std::to_string(Station))) << Deletions;
    }
  };
  auto WriterArgs = [&](int32_t Station, uint32_t Seed) {
    return TableArgs(Dir, GetParam(),
                     {Start.Pass("Start"), {"station", std::to_string(Station)}, {"seed", std::to_string(Seed)},
                      {"seconds", std::to_string(Length.count())}});
  };
  Child A(+Writer, WriterArgs(41, 1)), B(+Writer, WriterArgs(42, 2));
  Session R(Dir, 43, tilNone, GetParam());
  ASSERT_EQ(R.Open(), 0);
  test::TRecordingListener Cursor("reader");
  R.T().AddAccessor(&Cursor);
  Start.Post();
  Start.Post();
  const auto GiveUp = std::chrono::steady_clock::now() + Length + std::chrono::seconds(60);
  for (int Walks = 0; !(Exists("deletions41") && Exists("deletions42")) && std::chrono::steady_clock::now() < GiveUp;
       ++Walks) {
    ASSERT_EQ(R.T().BeginRead(true), 0);
    State S = R.Snapshot();
    R.T().EndRead();
    std::vector<std::u16string> Sorted, Walked;
    for (const Row& Row : S.Rows) Sorted.push_back(Row.Name);
    for (const auto& [Name, RecNo] : S.Walk) Walked.push_back(Name);
    std::sort(Sorted.begin(), Sorted.end());
    std::sort(Walked.begin(), Walked.end());
    ASSERT_EQ(Walked, Sorted) << "walk " << Walks;
  }
  EXPECT_EQ(A.Join(), 0);
  EXPECT_EQ(B.Join(), 0);
  R.T().CheckUpdate();
  int32_t Deletions = 0;
  for (const char* Name : {"deletions41", "deletions42"}) {
    int32_t N = -1;
    std::ifstream(Dir.File(Name)) >> N;
    Deletions += N;
  }
  EXPECT_GT(Deletions, 0);
  EXPECT_GT(R.T().GetRecordCount(), 0);
  EXPECT_EQ(std::count_if(Cursor.Calls.begin(), Cursor.Calls.end(),
                          [](const std::string& C) { return C.rfind("RecordDeleted", 0) == 0; }),
            Deletions);
  EXPECT_EQ(R.Defects(), "");
  R.T().RemoveAccessor(&Cursor);
}

// Two sessions of one process (each with its own page manager and its own client of
// the container) share the table, but exclusive use by one refuses the other until
// it closes.
TEST_P(SharedTableTest, ExclusiveUseRefusesAnotherSessionOfTheSameProcess) {
  const uint16_t Exclusive = 15 | TTdbBaseTable::RightExclusive;
  Session A(Dir, 61, tilNone, GetParam()), B(Dir, 62, tilNone, GetParam());
  ASSERT_EQ(A.Open(), 0);
  ASSERT_EQ(B.Open(), 0);
  B.T().Close();
  EXPECT_EQ(B.Open(false, Exclusive), -103) << U8(B.Services.GetLastErrorMsg());
  A.T().Close();
  ASSERT_EQ(A.Open(false, Exclusive), 0);
  for (uint16_t Rights : {uint16_t(15), Exclusive}) {
    EXPECT_EQ(B.Open(false, Rights), -103) << Rights;
    EXPECT_NE(U8(B.Services.GetLastErrorMsg()).find(KTable), std::string::npos) << U8(B.Services.GetLastErrorMsg());
  }
  ASSERT_GT(A.Append(u"Kamilla", u"Leírás", 10), 0);
  A.T().Close();
  ASSERT_EQ(B.Open(false, Exclusive), 0);
  EXPECT_EQ(B.Snapshot().Rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Databases, SharedTableTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

// ---------------------------------------------------------------------------
// Transactions.

// The prior state of a transaction: five herbs, the second without a memo, the
// third without a picture.
State PrepareHerbs(const ScratchDir& Dir, bool Container) {
  Session S(Dir, 51, tilNone, Container);
  Require(S.Open() == 0, "open");
  for (size_t I = 0; I < 5; ++I)
    Require(S.Append(KHerbs[I], I == 1 ? u"" : u"Leírás: " + KHerbs[I], I == 2 ? 0 : 200 + 90 * I) > 0, "append");
  return S.Snapshot();
}

// Two appends, a replace that gives record 2 a memo and drops record 1's, and a
// deletion in the middle that moves the last record.
void ChangeHerbs(Session& S) {
  Require(S.Append(u"Kakukkfű", u"Thymus", 300) > 0, "append 1");
  Require(S.Append(u"Levendula", u"", 10) > 0, "append 2");
  Require(S.Replace(2, u"Bazsalikom fajta", u"Most van leírása", 80) == 0, "replace 2");
  Require(S.Replace(1, u"Kamilla", u"", 40) == 0, "replace 1");
  Require(S.T().DeleteRecord(nullptr, 3) == 0, "delete 3");
}

// Runs Change in a session of a child process (flushed when Flush), which is killed
// with SIGKILL once it is done, as a session that dies within its transaction; false
// when it never got done.
bool KilledAfter(const ScratchDir& Dir, bool Container, TTdbIsolationLevel Isolation, void (*Change)(Session&),
                 bool Flush) {
  Signal Written;
  Child Victim(
      [] {
        const ScratchDir Dir = ChildDir();
        Signal Written("Written");
        Session S(Dir, 54, TTdbIsolationLevel(proctest::ArgInt("isolation")), ChildContainer());
        Require(S.Open() == 0, "open");
        proctest::ArgFunction<void(Session&)>("change")(S);
        if (proctest::Arg("flush") == "1") Require(S.T().Flush(0) == 0, "flush");
        Written.Post();
        pause();
      },
      TableArgs(Dir, Container,
                {Written.Pass("Written"), {"isolation", std::to_string(int(Isolation))},
                 proctest::FunctionArg("change", Change), {"flush", Flush ? "1" : "0"}}));
  const bool Done = Written.Wait();
  kill(Victim.Pid(), SIGKILL);
  Victim.Join();
  return Done;
}

// Run in a directory database and in a single-file one.
class TransactionTest : public ::testing::TestWithParam<bool> {
 protected:
  TransactionTest() { Session(Dir, 1, tilNone, GetParam()).Create(); }
  bool Exists(const std::string& Name) { return std::ifstream(Dir.File(Name)).good(); }
  std::string RedoLog() { return Session::AccessName(GetParam()) + ".tdbr"; }
  State Prepare() { return PrepareHerbs(Dir, GetParam()); }
  static void Change(Session& S) { ChangeHerbs(S); }
  ScratchDir Dir;
};

TEST_P(TransactionTest, UndoRestoresDataMemosBlobsAndIndexAndCommitKeeps) {
  const State Before = Prepare();
  for (bool Commit : {false, true}) {
    Session S(Dir, 52, tilReadCommited, GetParam());
    ASSERT_EQ(S.Open(), 0);
    Change(S);
    EXPECT_TRUE(S.T().HasRedoLog());
    const State Changed = S.Snapshot();
    ASSERT_NE(Changed, Before);
    EXPECT_EQ(Commit ? S.T().CommitModifications() : S.T().UndoModifications(), 0)
        << U8(S.Services.GetLastErrorMsg());
    EXPECT_EQ(S.T().GetWriteLocks(), 0);
    EXPECT_EQ(S.T().GetHeldLock(), tltNone);
    EXPECT_FALSE(Exists(RedoLog()));
    EXPECT_EQ(S.Snapshot(), Commit ? Changed : Before) << (Commit ? "commit" : "undo");
    EXPECT_EQ(S.Defects(), "");
    S.T().Close();
    Session Fresh(Dir, 53, tilNone, GetParam());
    ASSERT_EQ(Fresh.Open(), 0);
    EXPECT_EQ(Fresh.Snapshot(), Commit ? Changed : Before);
  }
}

// The transaction's process is killed after its writes, flushed or not; the next
// open finds the log and takes the table back to the state before it.
TEST_P(TransactionTest, AKilledTransactionIsRolledBackAtTheNextOpen) {
  const State Before = Prepare();
  for (bool Flushed : {true, false}) {
    ASSERT_TRUE(KilledAfter(Dir, GetParam(), tilRepeatableRead, Change, Flushed));
    ASSERT_TRUE(Exists(RedoLog()));
    Session Next(Dir, 55, tilNone, GetParam());
    ASSERT_EQ(Next.Open(), 0) << U8(Next.Services.GetLastErrorMsg());
    EXPECT_FALSE(Exists(RedoLog()));
    EXPECT_EQ(Next.Snapshot(), Before) << (Flushed ? "flushed" : "not flushed");
    EXPECT_EQ(Next.Defects(), "");
  }
}

// A transaction whose first change replaces or deletes a record (no append before it
// to start the log): undone in the session, or at the next open after its process was
// killed, the record gets its memo and picture back.
TEST_P(TransactionTest, AFirstReplaceOrDeleteIsUndoneWithItsMemoAndPicture) {
  const State Before = Prepare();
  const struct {
    const char* What;
    void (*Change)(Session&);
  } Changes[] = {
      {"replace", [](Session& S) { Require(S.Replace(4, u"Bodza", u"", 40) == 0, "replace 4"); }},
      {"delete moving the last", [](Session& S) { Require(S.T().DeleteRecord(nullptr, 1) == 0, "delete 1"); }},
      {"delete the last", [](Session& S) { Require(S.T().DeleteRecord(nullptr, 5) == 0, "delete 5"); }},
  };
  for (const auto& C : Changes) {
    for (bool Killed : {false, true}) {
      SCOPED_TRACE(std::string(C.What) + (Killed ? ", killed" : ", undone"));
      if (Killed) {
        ASSERT_TRUE(KilledAfter(Dir, GetParam(), tilReadCommited, C.Change, true));
      } else {
        Session S(Dir, 52, tilReadCommited, GetParam());
        ASSERT_EQ(S.Open(), 0);
        C.Change(S);
        ASSERT_NE(S.Snapshot(), Before);
        EXPECT_EQ(S.T().UndoModifications(), 0) << U8(S.Services.GetLastErrorMsg());
        EXPECT_EQ(S.Snapshot(), Before);
      }
      Session Fresh(Dir, 53, tilNone, GetParam());
      ASSERT_EQ(Fresh.Open(), 0) << U8(Fresh.Services.GetLastErrorMsg());
      EXPECT_FALSE(Exists(RedoLog()));
      ASSERT_EQ(Fresh.Snapshot(), Before) << "fresh open";
      EXPECT_EQ(Fresh.Defects(), "");
    }
  }
}

// A log that cannot be undone is kept and its error reported at every open; Force
// opens the table as it is.
TEST_P(TransactionTest, AFailedRollbackKeepsTheLogAndReportsIt) {
  Prepare();
  Child Victim(
      [] {
        const ScratchDir Dir = ChildDir();
        Session S(Dir, 56, tilReadCommited, ChildContainer());
        Require(S.Open() == 0, "open");
        Change(S);
        Require(S.T().Flush(0) == 0, "flush");
        _exit(0);  // no commit, no close
      },
      TableArgs(Dir, GetParam()));
  ASSERT_EQ(Victim.Join(), 0);
  // The newest entry's length now points before the log's start.
  std::vector<uint8_t> Log = compoundtest::ReadAll(Dir.File(RedoLog()));
  ASSERT_GT(Log.size(), 12u);
  compoundtest::PutLe32(Log, Log.size() - 4, int32_t(Log.size()));
  compoundtest::WriteAll(Dir.File(RedoLog()), Log);
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    Session Next(Dir, 57, tilNone, GetParam());
    EXPECT_EQ(Next.Open(), -2);
    EXPECT_FALSE(Next.T().GetActive());
    EXPECT_TRUE(Exists(RedoLog()));
  }
  Session Forced(Dir, 58, tilNone, GetParam());
  EXPECT_EQ(Forced.Open(true), 0);
  EXPECT_EQ(Forced.T().GetRecordCount(), 6);  // the transaction's records, as flushed
}

// The operating system's files, with the process killed just before its Nth
// change to a file (a write, a size change, a deletion or a rename) once armed:
// what a kill -9 in the middle of a flush leaves behind.
class TKillingFileSystem : public TdwOSFileSystem {
 public:
  TKillingFileSystem() { SetSynchronous(false); }  // a killed process, not a lost system
  void Arm(int64_t N) { FLeft = N; }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    Step();
    return TdwOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    Step();
    return TdwOSFileSystem::FileWriteGather(Handle, Pos, Buffers, Count);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    Step();
    TdwOSFileSystem::SetFileSize(Handle, Size);
  }
  bool SetFileLength(int32_t Handle, int64_t Size) override {
    Step();
    return TdwOSFileSystem::SetFileLength(Handle, Size);
  }
  bool DeleteFile(const std::u16string& FileName) override {
    Step();
    return TdwOSFileSystem::DeleteFile(FileName);
  }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override {
    Step();
    return TdwOSFileSystem::RenameFile(OldName, NewName);
  }

 private:
  void Step() {
    if (FLeft > 0 && --FLeft == 0) raise(SIGKILL);
  }
  int64_t FLeft = 0;
};

// A process is killed at every change to the files it makes while committing a
// transaction (the page journal, the memo, blob, data and index files, the journal
// cleared, the log removed), and outside a transaction while one change with a memo
// and a picture reaches the files. The next open must succeed and give the state
// before or after, whole and readable: rows, memos, pictures and the index walk, with
// nothing the table's check finds. Values written after that must not land on blocks
// still in use: a free list that a rollback left behind the chains would hand them
// out. A deletion outside a transaction, which moves the last record into the
// deleted one's number, must not leave the moved record twice.
TEST(FlushKillTest, AKillAtAnyWriteOfAFlushLeavesTheStateBeforeOrAfter) {
  struct TCase {
    const char* Name;
    TTdbIsolationLevel Isolation;
    void (*Change)(Session&);
  } Cases[] = {
      {"commit", tilReadCommited, [](Session& S) { ChangeHerbs(S); }},
      {"append without a transaction", tilNone,
       [](Session& S) { Require(S.Append(u"Kakukkfű", u"Thymus vulgaris", 5000) > 0, "append"); }},
      // The index entry of the record changes its key.
      {"replace without a transaction", tilNone,
       [](Session& S) { Require(S.Replace(2, u"Zsálya", u"Salvia officinalis", 700) == 0, "replace"); }},
      // The last record moves into the deleted one's number.
      {"delete without a transaction", tilNone,
       [](Session& S) { Require(S.T().DeleteRecord(nullptr, 2) == 0, "delete"); }},
  };
  for (const TCase& C : Cases) {
    State Before, After;
    {
      ScratchDir Dir;
      Session(Dir, 1, tilNone, false).Create();
      Before = PrepareHerbs(Dir, false);
      Session S(Dir, 60, C.Isolation, false);
      Require(S.Open() == 0, "open");
      C.Change(S);
      if (C.Isolation != tilNone) Require(S.T().CommitModifications() == 0, "commit");
      After = S.Snapshot();
    }
    ASSERT_NE(Before, After) << C.Name;
    std::string Seen;  // per kill: b(efore), a(fter)
    for (int64_t N = 1;; ++N) {
      SCOPED_TRACE(std::string(C.Name) + ", killed before change " + std::to_string(N));
      ScratchDir Dir;
      Session(Dir, 1, tilNone, false).Create();
      PrepareHerbs(Dir, false);
      Child Victim(
          [] {
            const ScratchDir Dir = ChildDir();
            const auto Isolation = TTdbIsolationLevel(proctest::ArgInt("isolation"));
            const auto Change = proctest::ArgFunction<void(Session&)>("change");
            TKillingFileSystem Killer;
            Session S(Dir, 61, Isolation, false);
            S.Fs = &Killer;
            Require(S.Open() == 0, "open");
            if (Isolation != tilNone) {
              Change(S);
              Killer.Arm(proctest::ArgInt("kill"));
              Require(S.T().CommitModifications() == 0, "commit");
            } else {
              Killer.Arm(proctest::ArgInt("kill"));
              Change(S);
            }
            S.T().Close();
            _exit(0);
          },
          TableArgs(Dir, false,
                    {{"isolation", std::to_string(int(C.Isolation))}, proctest::FunctionArg("change", C.Change),
                     {"kill", std::to_string(N)}}));
      const bool Finished = Victim.Join() == 0;
      Session Next(Dir, 62, tilNone, false);
      ASSERT_EQ(Next.Open(), 0) << U8(Next.Services.GetLastErrorMsg());
      State Now;
      ASSERT_NO_THROW(Now = Next.Snapshot());
      EXPECT_EQ(Next.Defects(), "");
      ASSERT_TRUE(Now == Before || Now == After) << Now;
      Seen += Now == Before ? 'b' : 'a';
      if (Finished) { EXPECT_EQ(Now, After) << "the change that was not killed"; }
      // New values take free blocks; none may be one a record still reads.
      ASSERT_GT(Next.Append(u"Menta", u"Mentha piperita, " + std::u16string(300, u'á'), 1500), 0);
      ASSERT_GT(Next.Append(u"Rozmaring", u"Salvia rosmarinus", 900), 0);
      State Grown = Next.Snapshot();
      EXPECT_EQ(Next.Defects(), "");
      Grown.Rows.resize(Now.Rows.size());
      EXPECT_EQ(Grown.Rows, Now.Rows) << "values of the records before the appends";
      if (Finished) break;
      ASSERT_LT(N, 400) << "the change never finished";
    }
    // Both outcomes occur: the kills reach into the flush from its first change on.
    EXPECT_NE(Seen.find('b'), std::string::npos) << C.Name << ": " << Seen;
    EXPECT_NE(Seen.find('a'), std::string::npos) << C.Name << ": " << Seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, TransactionTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace tdb
