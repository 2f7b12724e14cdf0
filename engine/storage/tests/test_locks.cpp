// Lock file, move file and redo log: the stored layout read back byte by byte, table
// and record locks between processes and between threads of one process, dead
// sessions found after kill -9, bounded waits, and a race of many processes logging
// in and out that must never split into two lock files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "CompoundTestSupport.h"
#include "TdbLocks.h"
#include "TdbPageMan.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using proctest::Child;
using compoundtest::Le32;
using compoundtest::ReadAll;
using compoundtest::ScratchDir;
using compoundtest::Signal;
using compoundtest::WriteAll;

void Require(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

uint16_t Le16(const std::vector<uint8_t>& B, size_t At) { return uint16_t(B[At] | B[At + 1] << 8); }

// Sessions of the table "tables/Datas" in scratch directory Dir: the test's own, or
// in a child process its parent's (argument "dir").
class TLockPlace {
 public:
  explicit TLockPlace(ScratchDir D) : Dir(std::move(D)) {}
  static TLockPlace OfChild() { return TLockPlace(ScratchDir::OfParent()); }
  proctest::TArgs ChildArgs(proctest::TArgs More = {}) const {
    More.push_back(Dir.Pass());
    return More;
  }
  std::unique_ptr<TTdbLockFile> Session(uint64_t Id, const std::u16string& Name = u"session") {
    auto L = std::make_unique<TTdbLockFile>(Fs);
    L->SetSessionId(Id);
    L->SetSessionName(Name);
    L->SetLockingTimeout(3000);
    return L;
  }
  std::unique_ptr<TTdbLockFile> LoggedIn(uint64_t Id) {
    auto L = Session(Id);
    L->LogIn(Base, 6, false);
    return L;
  }

  ScratchDir Dir;
  TdwOSFileSystem Fs;
  std::u16string Base = Dir.File16("tables/Datas");
  std::string LockPath = Dir.File("tables/Datas.tdbl");
  std::string MovePath = Dir.File("tables/Datas.tdbv");
};

class LockFileTest : public ::testing::Test, public TLockPlace {
 protected:
  LockFileTest() : TLockPlace(ScratchDir()) {}
};

TEST(LockFileNames, FollowLevelAndKind) {
  struct TCase {
    int16_t Level;
    bool Rel;
    TTdbTableFileKind Kind;
    const char16_t* Ext;
  };
  for (TCase C : {TCase{6, false, tfkLock, u".tdbl"}, {7, true, tfkMove, u".tdbv"}, {6, true, tfkRedo, u".tdbr"},
                  {5, true, tfkLock, u".rnt"}, {4, true, tfkMove, u".rmv"}, {5, true, tfkRedo, u".rtr"},
                  {5, false, tfkLock, u".net"}, {1, false, tfkMove, u".mov"}, {3, false, tfkRedo, u".tra"}})
    EXPECT_EQ(TdbTableFileName(u"T", C.Level, C.Rel, C.Kind), std::u16string(u"T") + C.Ext);
}

TEST_F(LockFileTest, LoginWritesHeaderAndEntryAndTheLastLogoutRemovesTheFiles) {
  auto A = Session(0x1122334455667788, u"Első munkamenet, nagyon hosszú névvel, ami nem fér el");
  A->LogIn(Base, 6, false);
  std::vector<uint8_t> B = ReadAll(LockPath);
  ASSERT_EQ(B.size(), 86u);
  EXPECT_EQ(std::vector<uint8_t>(B.begin(), B.begin() + 6), (std::vector<uint8_t>{0x55, 0xCF, 0x4B, 0x83, 0x07, 0x00}));
  EXPECT_EQ(Le16(B, 26), 1);  // ItemCount
  EXPECT_EQ(Le16(B, 28), 1);  // SessionCount
  EXPECT_EQ(uint32_t(Le32(B, 30)), 0x55667788u);
  EXPECT_EQ(uint32_t(Le32(B, 34)), 0x11223344u);
  EXPECT_EQ(B[38], 40);  // name cut to 40 characters, in code page 1252
  EXPECT_EQ(B[39], uint8_t('E'));
  EXPECT_EQ(B[42], uint8_t('?'));  // 'ő' is not in 1252
  EXPECT_EQ(B[85], 255);   // vital sign
  EXPECT_TRUE(std::filesystem::exists(MovePath));

  auto Second = LoggedIn(2);
  Second->WriteIndexCount(3);
  B = ReadAll(LockPath);
  EXPECT_EQ(B.size(), 142u);
  EXPECT_EQ(Le16(B, 14), 3);
  EXPECT_EQ(Le16(B, 28), 2);
  A->LogOut();
  EXPECT_EQ(Le16(ReadAll(LockPath), 28), 1);
  EXPECT_EQ(Le32(ReadAll(LockPath), 30), 0);  // the entry is free again
  auto Third = LoggedIn(3);                   // and is taken by the next login
  EXPECT_EQ(ReadAll(LockPath).size(), 142u);
  Third.reset();
  Second->LogOut();
  EXPECT_FALSE(std::filesystem::exists(LockPath));
  EXPECT_FALSE(std::filesystem::exists(MovePath));
}

TEST_F(LockFileTest, ForeignOrDamagedLockFilesAreRefused) {
  std::filesystem::create_directories(Dir.File("tables"));
  for (auto [Tag, Version] : {std::pair<uint32_t, uint16_t>{0, 7}, {0x834BCF55, 6}}) {
    std::vector<uint8_t> Header(30, 0);
    compoundtest::PutLe32(Header, 0, int32_t(Tag));
    Header[4] = uint8_t(Version);
    WriteAll(LockPath, Header);
    auto L = Session(1);
    try {
      L->LogIn(Base, 6, false);
      ADD_FAILURE() << "logged in";
    } catch (const ETdbEngine& E) {
      EXPECT_EQ(E.GetCode(), 185);
      EXPECT_NE(E.GetMessage().find(TdbUtf8ToUtf16(LockPath)), std::u16string::npos);
    }
    EXPECT_FALSE(L->IsLoggedIn());
  }
  std::filesystem::remove(LockPath);
  EXPECT_TRUE(LoggedIn(1)->IsLoggedIn());
}

TEST_F(LockFileTest, TableLocksUpgradeAndWaitingWriters) {
  auto A = LoggedIn(1), B = LoggedIn(2), C = LoggedIn(3);
  EXPECT_TRUE(A->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(A->LockTable(tltRead, tltUpgrade, true));
  EXPECT_TRUE(C->LockTable(tltNone, tltRead, true));      // reads go beside an upgrade lock
  EXPECT_FALSE(C->LockTable(tltRead, tltUpgrade, true));  // one upgrade lock at a time
  EXPECT_FALSE(A->LockTable(tltUpgrade, tltWrite, true));  // C still reads
  const uint64_t Changes = A->GetTableChangeCount();
  C->UnlockTable(tltRead, tltNone);
  EXPECT_TRUE(A->LockTable(tltUpgrade, tltWrite, true));
  EXPECT_EQ(A->GetTableChangeCount(), Changes + 1);  // giving up the upgrade lock is a change
  B->UnlockTable(tltWrite, tltNone);                 // B holds no write lock to give up
  EXPECT_FALSE(C->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(B->CheckUpdate());
  EXPECT_FALSE(A->CheckUpdate());
  EXPECT_FALSE(B->LockTable(tltNone, tltRead, true));
  A->UnlockTable(tltWrite, tltRead);
  EXPECT_EQ(A->GetTableChangeCount(), Changes + 2);

  // B waits for the write lock: a new read request is refused although only A's read
  // lock is held; when A lets go, B gets the lock.
  std::atomic<bool> Granted{false};
  std::thread Waiter([&] { Granted = B->LockTable(tltNone, tltWrite, false); });
  while (A->ReadLockWaiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TTdbTableUsage Usage;
  A->GetLockInfo(Usage);
  EXPECT_EQ(Usage.WaitWriteCount, 1);
  EXPECT_FALSE(C->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(A->UnlockTableIfRequired(tltRead, tltNone));
  Waiter.join();
  EXPECT_TRUE(Granted);
  C->GetLockInfo(Usage);
  EXPECT_EQ(Usage.WaitCount, 0);
  EXPECT_EQ(Usage.WriteCount, 1);
  EXPECT_EQ(Usage.UserInfo.at(1).Lock, -1);
  EXPECT_FALSE(C->UnlockTableIfRequired(tltNone, tltNone));

  // A write request that cannot be granted gives up after the time-out.
  C->SetLockingTimeout(100);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(C->LockTable(tltNone, tltWrite, false));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
  C->GetLockInfo(Usage);
  EXPECT_EQ(Usage.WaitCount, 0);  // the waiting marks were taken back
}

TEST_F(LockFileTest, LocksExcludeAnotherProcess) {
  Signal Locked, Release, Done;
  Child Holder([] {
    Signal Locked("Locked"), Release("Release"), Done("Done");
    TLockPlace Here = TLockPlace::OfChild();
    auto A = Here.LoggedIn(1);
    Require(A->LockTable(tltNone, tltWrite, true), "write lock");
    Locked.Post();
    Release.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    A->UnlockTable(tltWrite, tltNone);
    Require(!A->CheckUpdate(), "own change counted as foreign");
    Done.Wait();
  }, ChildArgs({Locked.Pass("Locked"), Release.Pass("Release"), Done.Pass("Done")}));
  Locked.Wait();
  auto B = LoggedIn(2);
  EXPECT_FALSE(B->LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(B->LockRecord(7));  // another session holds the table write lock
  const uint64_t Changes = B->GetTableChangeCount();
  Release.Post();
  EXPECT_TRUE(B->LockTable(tltNone, tltRead, false));  // waits for the release
  EXPECT_EQ(B->GetTableChangeCount(), Changes + 1);
  EXPECT_TRUE(B->CheckUpdate());
  EXPECT_FALSE(B->CheckUpdate());
  Done.Post();
  EXPECT_EQ(Holder.Join(), 0);
}

TEST_F(LockFileTest, KilledProcessLosesItsLocksAndEntry) {
  Signal Ready;
  Child Victim(
      [] {
        TLockPlace Here = TLockPlace::OfChild();
    auto A = Here.LoggedIn(1);
        Require(A->LockRecord(5), "record lock");
        Require(A->LockTable(tltNone, tltUpgrade, true), "upgrade lock");
        Signal("Ready").Post();
        pause();
      },
      ChildArgs({Ready.Pass("Ready")}));
  Ready.Wait();
  auto B = LoggedIn(2);  // clears nothing: the victim is alive
  EXPECT_EQ(B->GetSessionCount(), 2);
  EXPECT_FALSE(B->LockRecord(5));
  kill(Victim.Pid(), SIGKILL);
  Victim.Join();
  int Hijacks = 0;
  B->SetOnHijack([&] { ++Hijacks; });
  EXPECT_TRUE(B->LockRecord(5));
  EXPECT_EQ(Hijacks, 1);
  EXPECT_EQ(B->GetSessionCount(), 1);
  EXPECT_TRUE(B->LockTable(tltNone, tltWrite, true));  // the upgrade lock went with it
  const std::vector<uint8_t> Bytes = ReadAll(LockPath);
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin() + 30, Bytes.begin() + 86), std::vector<uint8_t>(56, 0));
}

TEST_F(LockFileTest, SessionsOnTwoThreadsOfOneProcessExcludeEachOther) {
  auto A = LoggedIn(1);
  ASSERT_TRUE(A->LockRecord(5));
  std::thread Other([&] {
    auto B = LoggedIn(2);
    EXPECT_FALSE(B->LockRecord(5));  // and A is not taken for dead
    EXPECT_EQ(B->GetSessionCount(), 2);
    EXPECT_TRUE(B->LockRecord(6));
    B->SwitchRecordLock(6, 8);
    EXPECT_EQ(B->GetLockedRecord(), 8u);
  });
  Other.join();
  EXPECT_EQ(A->GetLockedRecord(), 5u);
  A->UnlockRecord(5);
  auto C = LoggedIn(3);
  EXPECT_TRUE(C->LockRecord(5));
}

TEST_F(LockFileTest, ExclusiveUseHoldsOthersOffForAtMostTheirTimeOut) {
  auto A = LoggedIn(1);
  auto B = LoggedIn(2);
  EXPECT_FALSE(A->LockExclusive());
  B.reset();
  ASSERT_TRUE(A->LockExclusive());
  std::thread Other([&] {
    auto C = Session(3);
    C->SetLockingTimeout(150);
    try {
      C->LogIn(Base, 6, false);
      ADD_FAILURE() << "logged in during exclusive use";
    } catch (const ETdbEngine& E) {
      EXPECT_EQ(E.GetCode(), 104);
    }
  });
  Other.join();
  A->UnlockExclusive();
  EXPECT_EQ(LoggedIn(3)->GetSessionCount(), 2);
}

// A write request whose waiter cannot get the file back (a hung holder keeps bytes 0
// to 3 beyond the time-out) raises 104; its waiting marks would keep every reader out,
// so the session takes them back the next time it enters the file.
TEST_F(LockFileTest, AWaiterThatGaveUpTakesItsMarksBack) {
  auto A = LoggedIn(1), B = LoggedIn(2), C = LoggedIn(3);
  ASSERT_TRUE(A->LockTable(tltNone, tltRead, true));
  B->SetLockingTimeout(500);
  int Code = 0;
  std::thread Waiter([&] {
    try {
      B->LockTable(tltNone, tltWrite, false);
    } catch (const ETdbEngine& E) {
      Code = E.GetCode();
    }
  });
  while (A->ReadLockWaiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int Hung = open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Hung, 0);
  struct flock Mutex{};
  Mutex.l_type = F_WRLCK;
  Mutex.l_whence = SEEK_SET;
  Mutex.l_len = 4;
  while (fcntl(Hung, F_OFD_SETLK, &Mutex) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Waiter.join();  // held until the waiter gave up
  close(Hung);
  EXPECT_EQ(Code, 104);
  EXPECT_EQ(B->GetSessionCount(), 3);  // B enters again and takes its marks back
  TTdbTableUsage Usage;
  C->GetLockInfo(Usage);
  EXPECT_EQ(Usage.WaitCount, 0);
  EXPECT_EQ(Usage.WaitWriteCount, 0);
  EXPECT_EQ(Usage.UserInfo.at(1).Lock, 0);
  EXPECT_TRUE(C->LockTable(tltNone, tltRead, true));
}

TEST_F(LockFileTest, RecordMovesAreSeenByOtherSessionsOnly) {
  auto A = LoggedIn(1);
  auto B = LoggedIn(2);
  A->AddRecordMove(10, 3);
  uint32_t From = 0, To = 0;
  EXPECT_FALSE(A->ReadRecordMove(From, To));
  ASSERT_TRUE(B->ReadRecordMove(From, To));
  EXPECT_EQ(From, 10u);
  EXPECT_EQ(To, 3u);
  EXPECT_FALSE(B->ReadRecordMove(From, To));
  const std::vector<uint8_t> Bytes = ReadAll(MovePath);
  EXPECT_EQ(Bytes, (std::vector<uint8_t>{3, 0, 0, 0, 10, 0, 0, 0}));  // new number, then old
  auto C = LoggedIn(3);
  EXPECT_FALSE(C->ReadRecordMove(From, To));  // moves made before its login are not seen
}

// Many processes log in and out of one table while taking the same record lock. If
// the lock file were ever removed while in use and created a second time, two
// sessions could hold record 1 at once; the marker file shows that.
TEST_F(LockFileTest, LoginLogoutRaceNeverSplitsTheLockFile) {
  std::vector<std::unique_ptr<Child>> Children;
  for (uint64_t P = 1; P <= 8; ++P)
    Children.push_back(std::make_unique<Child>([] {
      TLockPlace Here = TLockPlace::OfChild();
      const uint64_t P = uint64_t(proctest::ArgInt("p"));
      const std::string Marker = Here.Dir.File("inside");
      for (int Round = 0; Round < 120; ++Round) {
        auto L = Here.Session(P * 1000 + uint64_t(Round));
        L->SetLockingTimeout(20000);
        L->LogIn(Here.Base, 6, false);
        TTdbTableUsage Usage;
        L->GetLockInfo(Usage);
        int Own = 0;
        for (const TTdbUserInfo& Info : Usage.UserInfo) Own += Info.InUse && Info.Id == L->GetSessionId();
        Require(Own == 1, "not exactly one entry with this id");
        if (Round % 2 == 0) {
          while (!L->LockRecord(1)) {
          }
          const int Fd = open(Marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
          Require(Fd >= 0, "two sessions hold one record lock");
          close(Fd);
          unlink(Marker.c_str());
          L->UnlockRecord(1);
        }
        L->LogOut();
      }
    }, ChildArgs({{"p", std::to_string(P)}})));
  for (auto& C : Children) EXPECT_EQ(C->Join(), 0);
  EXPECT_FALSE(std::filesystem::exists(LockPath));
  EXPECT_FALSE(std::filesystem::exists(MovePath));
}

// The protocol the table layer follows between processes: a writer changes a page
// under the table write lock, flushes and releases; a reader that sees the change
// counter move invalidates its cached tiles and reads the new bytes.
TEST_F(LockFileTest, ChangeCounterTellsAnotherProcessToInvalidateItsPages) {
  compoundtest::WriteAll(Dir.File("pages.dat"), std::vector<uint8_t>(2 * 8192, 0));
  TTdbPageManager Manager;
  TTdbClientStorage Reader(Manager, Fs, 2, nullptr);
  Reader.SetName(Dir.File16("pages.dat"));
  Reader.Open(false, false);
  auto B = LoggedIn(2);
  ASSERT_TRUE(B->LockTable(tltNone, tltRead, true));
  EXPECT_EQ(Reader.ReadPage(1)->ReadInt32(0), 0);  // now cached
  B->UnlockTable(tltRead, tltNone);

  Signal Written;
  Child Writer(
      [] {
        TLockPlace Here = TLockPlace::OfChild();
        TTdbPageManager Own;
        auto A = Here.LoggedIn(1);
        Require(A->LockTable(tltNone, tltWrite, false), "write lock");
        TTdbClientStorage Storage(Own, Here.Fs, 1, nullptr);
        Storage.SetName(Here.Dir.File16("pages.dat"));
        Storage.Open(false, false);
        Storage.ReadPage(1)->WriteInt32(0, 2024);
        Storage.Flush();
        A->UnlockTable(tltWrite, tltNone);
        Signal("Written").Post();
      },
      ChildArgs({Written.Pass("Written")}));
  Written.Wait();
  EXPECT_EQ(Writer.Join(), 0);
  ASSERT_TRUE(B->LockTable(tltNone, tltRead, false));
  EXPECT_EQ(Reader.ReadPage(1)->ReadInt32(0), 0);  // the cache still has the old tile
  ASSERT_TRUE(B->CheckUpdate());
  Reader.Invalidate();
  EXPECT_EQ(Reader.ReadPage(1)->ReadInt32(0), 2024);
}

// ---------------------------------------------------------------------------
// Redo log.

class RedoLogTest : public ::testing::Test {
 protected:
  ScratchDir Dir;
  TdwOSFileSystem Fs;
  std::u16string Table = Dir.File16("Datas");
};

TEST_F(RedoLogTest, EntriesAreWrittenForwardsAndReadBackwards) {
  const std::vector<uint8_t> Img{1, 2, 3, 4, 5, 6}, Img2{9, 9, 9, 9, 9, 9};
  {
    TTdbRedoLog Log(Fs, Table, 6, false, 6);
    ASSERT_EQ(Log.NewFile(), 0);
    EXPECT_FALSE(Log.ReadPriorAction());  // only the header
    Log.LogInsert(4);
    TTdbRedoBlobList Blobs(2);
    Blobs[0].FieldNo = 3;
    Blobs[0].AnsiData = "abc";
    Blobs[1].FieldNo = 4;
    Blobs[1].Wide = true;
    Blobs[1].WideData = u"xy";
    Log.LogUpdate(7, Img, Blobs);
    Log.LogDelete(9, Img2, {});
    Log.Close();
  }
  const std::vector<uint8_t> Bytes = ReadAll(Dir.File("Datas.tdbr"));
  const std::vector<uint8_t> Expected{
      0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0,                     // header
      0, 4, 0, 0, 0, 5, 0, 0, 0,                              // insert 4
      1, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 11, 0, 0, 0,           // update 7
      3, 3, 0, 0, 0, 'a', 'b', 'c', 8, 0, 0, 0,               // blob of column 3
      4, 4, 0, 0, 0, 'x', 0, 'y', 0, 9, 0, 0, 0,              // wide memo of column 4
      2, 9, 0, 0, 0, 9, 9, 9, 9, 9, 9, 11, 0, 0, 0};          // delete 9
  EXPECT_EQ(Bytes, Expected);

  TTdbRedoLog Log(Fs, Table, 6, false, 6);
  ASSERT_EQ(Log.Open(), 0);
  ASSERT_TRUE(Log.ReadPriorAction());
  EXPECT_EQ(Log.GetLastActionKind(), takDelete);
  EXPECT_EQ(Log.GetLastActionRecordNo(), 9u);
  EXPECT_TRUE(std::ranges::equal(Log.GetLastActionRecBuffer(), Img2));
  EXPECT_TRUE(Log.GetLastActionBlobs().empty());
  ASSERT_TRUE(Log.ReadPriorAction());
  EXPECT_EQ(Log.GetLastActionKind(), takUpdate);
  EXPECT_EQ(Log.GetLastActionRecordNo(), 7u);
  EXPECT_TRUE(std::ranges::equal(Log.GetLastActionRecBuffer(), Img));
  ASSERT_EQ(Log.GetLastActionBlobs().size(), 2u);
  EXPECT_EQ(Log.GetLastActionBlobs()[0].AnsiData, "abc");
  EXPECT_EQ(Log.GetLastActionBlobs()[1].WideData, u"xy");
  ASSERT_TRUE(Log.ReadPriorAction());
  EXPECT_EQ(Log.GetLastActionKind(), takInsert);
  EXPECT_EQ(Log.GetLastActionRecordNo(), 4u);
  EXPECT_FALSE(Log.ReadPriorAction());
  // Logging again continues from the undone position.
  Log.LogInsert(1);
  Log.Close();
  EXPECT_EQ(ReadAll(Dir.File("Datas.tdbr")).size(), Bytes.size());  // overwritten in place
  Log.Erase();
  EXPECT_FALSE(std::filesystem::exists(Dir.File("Datas.tdbr")));
}

// A batch reaches the file in one write, as the bytes the same entries make one by
// one. A batch whose write fails counts for nothing: logging the same entries again
// leaves one copy of each (an undo would take a repeated insertion back twice).
TEST_F(RedoLogTest, ABatchIsWrittenWholeOrNotAtAll) {
  const std::vector<uint8_t> Img{1, 2, 3, 4, 5, 6};
  TTdbRedoBlobList Blobs(1);
  Blobs[0].FieldNo = 3;
  Blobs[0].AnsiData = "memo";
  auto LogThree = [&](TTdbRedoLog& Log) {
    Log.LogInsert(4);
    Log.LogUpdate(7, Img, Blobs);
    Log.LogDelete(2, Img, {});
  };
  {
    TTdbRedoLog Plain(Fs, Dir.File16("Plain"), 6, false, 6);
    ASSERT_EQ(Plain.NewFile(), 0);
    LogThree(Plain);
  }
  TdwFaultFileSystem Disk;
  TTdbRedoLog Log(Disk, Table, 6, false, 6);
  ASSERT_EQ(Log.NewFile(), 0);
  Log.LogInsert(1);  // before the batch: written at once
  const std::vector<uint8_t> Start = ReadAll(Dir.File("Datas.tdbr"));
  {
    TTdbRedoLog::TBatch Batch(Log);
    LogThree(Log);
    EXPECT_EQ(ReadAll(Dir.File("Datas.tdbr")), Start);  // gathered, not yet written
    Disk.FailWrite(1, fkIOError);
    try {
      Batch.Write();
      ADD_FAILURE() << "the failed write was not reported";
    } catch (const ETdbEngine& E) {
      EXPECT_EQ(E.GetCode(), 3);
    }
  }
  EXPECT_EQ(Log.GetPosition(), int64_t(Start.size()));
  const int64_t Writes = Disk.GetWriteCount();
  {
    TTdbRedoLog::TBatch Batch(Log);
    LogThree(Log);
    Batch.Write();
  }
  EXPECT_EQ(Disk.GetWriteCount() - Writes, 1);
  Log.Close();
  std::vector<uint8_t> Expected = Start;
  const std::vector<uint8_t> Three = ReadAll(Dir.File("Plain.tdbr"));
  Expected.insert(Expected.end(), Three.begin() + TTdbRedoLog::HeaderSize, Three.end());
  EXPECT_EQ(ReadAll(Dir.File("Datas.tdbr")), Expected);
}

TEST_F(RedoLogTest, ForeignAndDamagedLogsAreRefused) {
  WriteAll(Dir.File("Datas.tdbr"), {1, 2, 3, 4, 0, 0, 0, 0});
  TTdbRedoLog Log(Fs, Table, 6, false, 6);
  EXPECT_EQ(Log.Open(), -1);
  // A trailing length that points before the header is an error, not a wild read.
  WriteAll(Dir.File("Datas.tdbr"), {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0, 0, 0});
  ASSERT_EQ(Log.Open(), 0);
  try {
    Log.ReadPriorAction();
    ADD_FAILURE();
  } catch (const ETdbEngine& E) {
    EXPECT_EQ(E.GetCode(), 2);
  }
}

}  // namespace
}  // namespace tdb
