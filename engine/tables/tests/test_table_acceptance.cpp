// Stored tables seen from outside: the example record laid out byte for byte and read
// back by a fresh process, and appends, replaces and deletions hit by a failing disk
// at every read and write they make (a fault-injecting file system), after which the
// table must hold exactly the state before the operation when it failed, or after it
// when it succeeded, in this session and in a fresh open, with a clean check and no
// index entry left dangling.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TableFaultTestUtil.h"

namespace tdb {
namespace {

using namespace tablefaults;

// ---------------------------------------------------------------------------
// The example record: two nullable String(20), four memos and two blobs at level 6.

TEST(TableAcceptance, ExampleRecordByteForByte) {
  ScratchDir Dir;
  TdwOSFileSystem Os;
  const std::u16string File = Dir.File16("Gyogynoveny.tdbt");
  std::vector<uint8_t> Written;
  {
    TTdbServices S{1};
    TTdbPageManager Pm;
    auto T = Define(S, Pm, Os, File);
    auto& Columns = T->ColumnDefs();
    Columns.Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
    Columns.Add(TTdbColumnDef::CreateStringColumnDef(u"LATINNEV", Text(ctString, 20), tcoNullable, u""));
    for (auto Name : {u"LEIRAS", u"HATAS", u"FELHASZNALAS", u"MEGJEGYZES"})
      Columns.Add(TTdbColumnDef::CreateStringColumnDef(Name, Text(ctMemo, 0), tcoNullable, u""));
    for (auto Name : {u"KEP1", u"KEP2"}) Columns.Add(Name, TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
    ASSERT_EQ(T->NewFile(), 0) << U8(S.GetLastErrorMsg());
    ASSERT_EQ(T->GetRecordSize(), 68);
    EXPECT_EQ(T->GetRights(), 271);

    std::vector<uint8_t> R(68);
    T->InitRecord(R.data(), false);
    T->SetAsStringW(R.data(), 1, u"Zsálya");
    T->SetAsStringW(R.data(), 2, u"Salvia officinalis");
    TTdbBlobDataList Values{{4, TTdbCodePage::Get(1250).FromUnicode(u"Gyulladáscsökkentő"), {}},
                            {8, std::string(700, 'p'), {}}};
    ASSERT_EQ(T->AppendRecord(R.data(), &Values), 1) << U8(S.GetLastErrorMsg());
    ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
    Written = R;
    ASSERT_EQ(T->Close(), 0);
  }
  // Two strings of flag, length and twenty characters (code page 1250, the rest
  // zero), then six four-byte references: 0 for every empty value.
  std::vector<uint8_t> Expected(68, 0);
  auto PutString = [&](size_t At, const std::string& Bytes) {
    Expected[At] = 1;
    Expected[At + 1] = uint8_t(Bytes.size());
    std::copy(Bytes.begin(), Bytes.end(), Expected.begin() + long(At + 2));
  };
  PutString(0, "Zs\xE1lya");
  PutString(22, "Salvia officinalis");
  const int32_t Hatas = compoundtest::Le32(Written, 48), Kep2 = compoundtest::Le32(Written, 64);
  EXPECT_GT(Hatas, 0);
  EXPECT_GT(Kep2, 0);
  compoundtest::PutLe32(Expected, 48, Hatas);
  compoundtest::PutLe32(Expected, 64, Kep2);
  EXPECT_EQ(test::Hex(Written.data(), 68), test::Hex(Expected.data(), 68));
  // Enciphered on disk: the names are nowhere in the file.
  const std::vector<uint8_t> Disk = compoundtest::ReadAll(Dir.File("Gyogynoveny.tdbt"));
  EXPECT_EQ(std::search(Disk.begin(), Disk.end(), Written.begin() + 24, Written.begin() + 40), Disk.end());

  // A fresh process reads the same bytes and values.
  EXPECT_EQ(compoundtest::RunInChild(
                [] {
              TTdbServices S{2};
              TTdbPageManager Pm;
              TdwOSFileSystem Os;
              auto T = Define(S, Pm, Os, TdbUtf8ToUtf16(proctest::Arg("file")));
              if (T->Open(false) != 0 || T->Setup(false) != 0) _exit(2);
              std::vector<uint8_t> R(68);
              if (T->ReadRecord(1, R.data()) != 0 || test::Hex(R.data(), 68) != proctest::Arg("written")) _exit(3);
              std::u16string Memo;
              std::string Picture;
              if (T->ReadRecordMemoString(R.data(), 4, -1, false, Memo) != 0 || Memo != u"Gyulladáscsökkentő") _exit(4);
              if (T->ReadRecordBlobData(R.data(), 8, Picture) != 0 || Picture != std::string(700, 'p')) _exit(5);
              if (T->ReadRecordMemoString(R.data(), 3, -1, false, Memo) != 0 || !Memo.empty()) _exit(6);
              if (!T->CheckTable().empty()) _exit(7);
                },
                {{"file", TdbUtf16ToUtf8(File)}, {"written", test::Hex(Written.data(), 68)}}),
            0);
}

// ---------------------------------------------------------------------------
// Writes hit by a failing disk.

class FaultedWrites : public TableFaults {
 protected:
  // Each operation is run against a fresh copy of the table with the Nth read (or
  // write) it makes failing, for every N the operation reaches.
  void FailEveryStepOfEachOperation();
  // Each replace or deletion is the first change of a transaction that is undone.
  void UndoEachOperation();
  // A transaction's commit meets a disk failing every write from its Nth on.
  void FailCommitAndUndo(bool NoRecordPage);
  // A commit (or, Undo, the session's undo) whose process is killed at each of its
  // writes in turn.
  void KillCommitAtEachWrite(bool Undo = false);
  // The roll-back at an open of a dead session's log, killed at each of its steps.
  // FlushCut: the session died as its flush was about to clear its journal, every
  // file written (else it died after the flush).
  void KillRollBackAtEachStep(bool FlushCut = false);
};

class FaultedTreeWrites : public FaultedWrites {
 protected:
  FaultedTreeWrites() { FTree = true; }
};

TEST_F(FaultedWrites, AFailureLeavesTheStateBeforeAndASuccessTheStateAfter) { FailEveryStepOfEachOperation(); }
TEST_F(FaultedTreeWrites, AFailureLeavesTheStateBeforeAndASuccessTheStateAfter) { FailEveryStepOfEachOperation(); }

void FaultedWrites::FailEveryStepOfEachOperation() {
  CreatePristine();
  const struct {
    const char* What;
    std::function<int32_t(TTdbBaseTable&)> Operation;
  } Operations[] = {
      {"append", [this](TTdbBaseTable& T) { return Append(T, u"Gyermekláncfű", 4000); }},
      {"replace", [this](TTdbBaseTable& T) { return Replace(T, 4, u"Bodza"); }},
      {"delete moving the last", [](TTdbBaseTable& T) { return int32_t(T.DeleteRecord(nullptr, 3)); }},
      {"delete the last", [](TTdbBaseTable& T) { return int32_t(T.DeleteRecord(nullptr, KRows)); }},
  };
  const State Before = StateOf({}, false);
  ASSERT_EQ(Before.Rows.size(), size_t(KRows));
  for (const auto& Op : Operations) {
    const State After = StateOf(Op.Operation, true);
    ASSERT_NE(After, Before) << Op.What;
    for (bool Reads : {true, false}) {
      int Failures = 0;
      for (int64_t N = 1;; ++N) {
        SCOPED_TRACE(std::string(Op.What) + (Reads ? ", read " : ", write ") + std::to_string(N));
        ScratchDir Work;
        CopyPristineTo(Work);
        TdwFaultFileSystem Disk;
        auto Session = SessionOn(Disk, Work);
        TTdbBaseTable& T = Session->T();
        ASSERT_EQ(T.Open(false), 0);
        ASSERT_EQ(T.Setup(false), 0);
        const int64_t Start = Reads ? Disk.GetReadCount() : Disk.GetWriteCount();
        if (Reads) Disk.FailRead(N);
        else Disk.FailWrite(N, fkIOError);
        const int32_t Result = Op.Operation(T);
        const int64_t Made = (Reads ? Disk.GetReadCount() : Disk.GetWriteCount()) - Start;
        Disk.Heal();
        if (Result < 0) {
          ++Failures;
          EXPECT_NE(Session->Error(), "") << Result;
        }
        const State& Expected = Result < 0 ? Before : After;
        EXPECT_EQ(Snapshot(T), Expected) << "result " << Result;
        EXPECT_EQ(Defects(T), "") << "result " << Result;
        EXPECT_EQ(T.Close(), 0) << Session->Error();

        auto Fresh = SessionOn(Os, Work);
        TTdbBaseTable& Back = Fresh->T();
        ASSERT_EQ(Back.Open(false), 0) << Fresh->Error();
        ASSERT_EQ(Back.Setup(false), 0) << Fresh->Error();
        EXPECT_EQ(Snapshot(Back), Expected) << "fresh open, result " << Result;
        EXPECT_EQ(Defects(Back), "") << "fresh open";
        if (Made < N) break;  // the fault was never reached
        if (HasFailure()) return;
      }
      // Reads reach the disk in the middle of every operation; writes wait for the flush.
      if (Reads) {
        EXPECT_GT(Failures, 0) << Op.What;
      }
    }
  }
}


// A flush the disk fails is an error, and the next write lock reports it once; the
// pages stay in the cache, so that a flush on a healed disk writes them and a fresh
// open reads the state after the operation. A close whose flush fails says so.
TEST_F(FaultedWrites, AFailedFlushIsReportedAndTheChangesReachTheDiskLater) {
  CreatePristine();
  auto Operation = [](TTdbBaseTable& T) { return int32_t(T.DeleteRecord(nullptr, 3)); };
  const State After = StateOf(Operation, true);
  for (bool AtClose : {false, true}) {
    for (int64_t N = 1;; ++N) {
      SCOPED_TRACE(std::string(AtClose ? "close" : "flush") + ", write " + std::to_string(N));
      ScratchDir Work;
      CopyPristineTo(Work);
      TdwFaultFileSystem Disk;
      auto Session = SessionOn(Disk, Work);
      TTdbBaseTable* T = &Session->T();
      TTdbServices& S = Session->S;
      ASSERT_EQ(T->Open(false), 0);
      ASSERT_EQ(T->Setup(false), 0);
      ASSERT_EQ(Operation(*T), 0);
      const int64_t Start = Disk.GetWriteCount();
      Disk.FailWrite(N, fkIOError, /*Persistent=*/AtClose);
      const int16_t Result = AtClose ? T->Close() : T->Flush(0);
      const bool Reached = Disk.GetWriteCount() - Start >= N;
      Disk.Heal();
      if (Reached) {
        EXPECT_LT(Result, 0);
        if (!AtClose) {
          EXPECT_EQ(T->BeginWrite(true), -3);  // remembered for the next write
          ASSERT_EQ(T->BeginWrite(true), 0);   // once
          T->EndWrite();
        }
      } else {
        EXPECT_EQ(Result, 0) << U8(S.GetLastErrorMsg());
      }
      if (!AtClose) {
        EXPECT_EQ(T->Flush(0), 0) << U8(S.GetLastErrorMsg());
        EXPECT_EQ(T->Close(), 0) << U8(S.GetLastErrorMsg());
        auto Fresh = SessionOn(Os, Work);
        TTdbBaseTable* Back = &Fresh->T();
        ASSERT_EQ(Back->Open(false), 0) << U8(S.GetLastErrorMsg());
        ASSERT_EQ(Back->Setup(false), 0) << U8(S.GetLastErrorMsg());
        EXPECT_EQ(Snapshot(*Back), After);
        EXPECT_EQ(Defects(*Back), "");
      }
      if (!Reached || HasFailure()) break;
    }
  }
}


// An undo the disk fails keeps the redo log and says so; the session may not start
// another transaction over that log (it would erase it, and the changes it takes
// back would stay for good): the next write is refused, and the next open takes
// the table back to the state before the transaction.
TEST_F(FaultedWrites, AFailedUndoKeepsItsLogUntilTheNextOpenTakesItBack) {
  CreatePristine();
  const State Before = StateOf({}, false);
  TdwFaultFileSystem Disk;
  auto Session = SessionOn(Disk, Pristine, tilReadCommited);
  TTdbBaseTable* T = &Session->T();
  ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
  const std::string Log = Pristine.File("Gyogynoveny.tdbr");
  Disk.FailRead(1, /*Persistent=*/true);
  EXPECT_LT(T->UndoModifications(), 0);
  Disk.Heal();
  EXPECT_TRUE(std::filesystem::exists(Log));
  const auto LogSize = std::filesystem::file_size(Log);
  EXPECT_LT(Append(*T, u"Menta", 10), 0);
  EXPECT_EQ(std::filesystem::file_size(Log), LogSize);
  T->Close();

  ExpectAtFreshOpen(Pristine, Before);
}


// A flush that failed writing the redo log and is made again leaves a log that
// takes the transaction back: entries written before the failure are not logged
// twice.
TEST_F(FaultedWrites, AFlushRetriedAfterAFailedLogWriteLogsEachChangeOnce) {
  CreatePristine();
  const State Before = StateOf({}, false);
  int32_t LogWrites = 0;  // the flush's, counted by the first round
  for (int32_t N = 0; N == 0 || N <= LogWrites; ++N) {
    SCOPED_TRACE("failing log write " + std::to_string(N) + " of " + std::to_string(LogWrites));
    ScratchDir Work;
    CopyPristineTo(Work);
    SuffixWritesFailDisk Disk(u".tdbr");
    auto Session = SessionOn(Disk, Work, tilReadCommited);
    TTdbBaseTable* T = &Session->T();
    TTdbServices& S = Session->S;
    ASSERT_EQ(T->Open(false), 0);
    ASSERT_EQ(T->Setup(false), 0);
    // Three entries to log; a deletion taken back twice would bring its record back
    // twice (insertions taken back twice find nothing the second time).
    ASSERT_EQ(T->DeleteRecord(nullptr, 2), 0);
    ASSERT_EQ(Replace(*T, 5, u"Bodza"), 0);
    ASSERT_EQ(T->DeleteRecord(nullptr, 7), 0);
    Disk.FailWriteTo(N);
    if (N == 0) {
      ASSERT_EQ(T->Flush(0), 0) << U8(S.GetLastErrorMsg());
      LogWrites = Disk.GetWrites();
      ASSERT_GT(LogWrites, 0);
      continue;
    }
    // The flush fails at a write it makes; the next writer is told of it once more.
    EXPECT_LT(T->Flush(0), 0);
    EXPECT_EQ(T->BeginWrite(false), -3);
    EXPECT_EQ(T->Flush(0), 0) << U8(S.GetLastErrorMsg());
    EXPECT_EQ(T->UndoModifications(), 0) << U8(S.GetLastErrorMsg());
    EXPECT_EQ(Snapshot(*T), Before);
    EXPECT_EQ(T->Close(), 0) << U8(S.GetLastErrorMsg());
  }
}

// A deletion or a replace taken back in the session gives the record its memo and
// picture again, whether or not the change reached the disk before the undo, and a
// fresh open reads the same.
TEST_F(FaultedWrites, AnUndoneDeleteOrReplaceGetsItsMemoAndPictureBack) { UndoEachOperation(); }
TEST_F(FaultedTreeWrites, AnUndoneDeleteOrReplaceGetsItsMemoAndPictureBack) { UndoEachOperation(); }

void FaultedWrites::UndoEachOperation() {
  CreatePristine();
  const State Before = StateOf({}, false);
  const struct {
    const char* What;
    std::function<int32_t(TTdbBaseTable&)> Operation;
  } Operations[] = {
      {"replace", [this](TTdbBaseTable& T) { return Replace(T, 4, u"Bodza"); }},
      {"delete moving the last", [](TTdbBaseTable& T) { return int32_t(T.DeleteRecord(nullptr, 3)); }},
      {"delete the last", [](TTdbBaseTable& T) { return int32_t(T.DeleteRecord(nullptr, KRows)); }},
      {"delete then append", [this](TTdbBaseTable& T) {
         const int32_t Result = T.DeleteRecord(nullptr, 3);
         return Result < 0 ? Result : Append(T, u"Gyermekláncfű", 4000);
       }},
  };
  for (const auto& Op : Operations) {
    for (bool Flushed : {false, true}) {
      SCOPED_TRACE(std::string(Op.What) + (Flushed ? ", flushed" : ""));
      ScratchDir Work;
      CopyPristineTo(Work);
      auto Session = SessionOn(Os, Work, tilReadCommited);
      TTdbBaseTable* T = &Session->T();
      ASSERT_EQ(T->Open(false), 0);
      ASSERT_EQ(T->Setup(false), 0);
      ASSERT_GE(Op.Operation(*T), 0) << Session->Error();
      if (Flushed) { ASSERT_EQ(T->Flush(0), 0) << Session->Error(); }
      ASSERT_EQ(T->UndoModifications(), 0) << Session->Error();
      EXPECT_EQ(Snapshot(*T), Before);
      EXPECT_EQ(Defects(*T), "");
      ASSERT_EQ(T->Close(), 0) << Session->Error();
      SCOPED_TRACE("fresh open");
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
    }
  }
}

// A disk that, once armed, fails every write from the first one to a table's data
// file on (or from an earlier write the fault-injecting disk was told of): no record
// page of the flush reaches the disk.
class RecordPagesFailDisk : public SuffixKnowingDisk {
 public:
  RecordPagesFailDisk() : SuffixKnowingDisk(u".tdbt") {}
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    if (FArmed && Known(Handle)) {
      FArmed = false;
      FailWrite(1, fkIOError, /*Persistent=*/true);
    }
    return TdwFaultFileSystem::FileWriteGather(Handle, Pos, Buffers, Count);
  }
  bool FArmed = false;
};

// A commit whose flush the disk fails from some write on, for good, cannot be undone
// in the session either: the log stays, ahead of the record pages, with the memo and
// picture files holding some of the changes. The next open takes it back to the
// state before, every record exactly once: a deletion whose record pages never
// reached the disk is not added again. One case is left open: a disk that dies at
// the very sync that makes the commit's cleared journal last. The commit is reported
// failed, and its journal is written hot again, but a dead disk takes no write: the
// cleared header stays in the file, and the commit stands.
TEST_F(FaultedWrites, ACommitAndUndoTheDiskFailsAreTakenBackOnceAtTheNextOpen) { FailCommitAndUndo(true); }
TEST_F(FaultedTreeWrites, ACommitAndUndoTheDiskFailsAreTakenBackOnceAtTheNextOpen) { FailCommitAndUndo(true); }

// A failure among the record pages of the flush leaves the data file torn (a heap
// table's deleted record overwritten by the moved last one while the record count on
// the header page is the old one; a B+ tree half written). The tiles' stored bytes
// went to the page journal before the first of them: the next open puts them back,
// and then takes back only what the log's last mark covers.
TEST_F(FaultedWrites, ACommitTornBetweenRecordPagesIsTakenBackOnceAtTheNextOpen) { FailCommitAndUndo(false); }
TEST_F(FaultedTreeWrites, ACommitTornBetweenRecordPagesIsTakenBackOnceAtTheNextOpen) { FailCommitAndUndo(false); }

void FaultedWrites::FailCommitAndUndo(bool NoRecordPage) {
  CreatePristine();
  const State Before = StateOf({}, false);
  State After;
  int64_t Writes = 0;  // the healthy commit's (syncs count), found by the first round
  for (int64_t N = 0; N == 0 || N <= Writes; ++N) {
    SCOPED_TRACE("every write failing from write " + std::to_string(N) + " of " + std::to_string(Writes));
    ScratchDir Work;
    CopyPristineTo(Work);
    RecordPagesFailDisk Disk;
    auto Session = SessionOn(Disk, Work, tilReadCommited);
    TTdbBaseTable* T = &Session->T();
    ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
    ASSERT_EQ(T->DeleteRecord(nullptr, 7), 0);
    const int64_t Start = Disk.GetWriteCount();
    if (N == 0) {
      ASSERT_EQ(T->CommitModifications(), 0) << Session->Error();
      Writes = Disk.GetWriteCount() - Start;
      ASSERT_GT(Writes, 0);
      After = Snapshot(*T);
      continue;
    }
    Disk.FailWrite(N, fkIOError, /*Persistent=*/true);
    Disk.FArmed = NoRecordPage;
    EXPECT_LT(T->CommitModifications(), 0);
    T->UndoModifications();  // fails when it has a page to write
    T->Close();
    Disk.Heal();
    const bool DiedAtTheLastSync = N == Writes && !NoRecordPage;
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, DiedAtTheLastSync ? After : Before));
  }
}

// A process killed at any write of a commit (the page journal's own writes among
// them, also torn) leaves the table, at the next open, as it was before the
// transaction, or as after it once the commit counts (its journal cleared, or its log
// removed when the log held entries).
TEST_F(FaultedWrites, ACommitKilledAtAnyWriteIsTakenBackAtTheNextOpen) { KillCommitAtEachWrite(); }
TEST_F(FaultedTreeWrites, ACommitKilledAtAnyWriteIsTakenBackAtTheNextOpen) { KillCommitAtEachWrite(); }
TEST_F(FaultedWrites, ACommitKilledAtAnyWriteInASingleFileDatabaseIsTakenBackAtTheNextOpen) {
  FContainer = true;
  KillCommitAtEachWrite();
}

// Killed before its log is removed, an undo whose pages are written is not taken
// back again by the next open.
TEST_F(FaultedWrites, AnUndoKilledAtAnyStepIsTakenBackOnceAtTheNextOpen) { KillCommitAtEachWrite(true); }
TEST_F(FaultedTreeWrites, AnUndoKilledAtAnyStepIsTakenBackOnceAtTheNextOpen) { KillCommitAtEachWrite(true); }

void FaultedWrites::KillCommitAtEachWrite(bool Undo) {
  CreatePristine();
  const State Before = StateOf({}, false);
  State After;
  int64_t Writes = 0, Commit = 0;
  {
    ScratchDir Work;
    CopyPristineTo(Work);
    DyingDisk Disk;
    auto Session = SessionOn(Disk, Work, tilReadCommited);
    ASSERT_TRUE(ChangeInTransaction(Session->T())) << Session->Error();
    Disk.DieAt(0, false);
    ASSERT_EQ(Undo ? Session->T().UndoModifications() : Session->T().CommitModifications(), 0) << Session->Error();
    Writes = Disk.GetWrites();
    // In a container the commit is the container's (none of these writes counts it).
    Commit = Undo || FContainer ? Writes + 1 : DyingDisk::CommitPoint(Disk.GetTrail());
    After = Snapshot(Session->T());
  }
  for (int64_t N = 1; N <= Writes; ++N) {
    for (bool Torn : {false, true}) {
      SCOPED_TRACE("killed at write " + std::to_string(N) + " of " + std::to_string(Writes) + (Torn ? ", torn" : ""));
      ScratchDir Work;
      CopyPristineTo(Work);
      const int Status = InChild([&] {
        DyingDisk Disk;
        auto Session = SessionOn(Disk, Work, tilReadCommited);
        if (!ChangeInTransaction(Session->T())) _exit(2);
        Disk.DieAt(N, Torn);
        Undo ? Session->T().UndoModifications() : Session->T().CommitModifications();
      });
      if (Torn && Status == DyingDisk::KNotJournal) continue;
      ASSERT_EQ(Status, DyingDisk::KDied);
      // A torn clearing of the journal's header clears it.
      const bool Counts = N > Commit || (N == Commit && Torn);
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Counts ? After : Before));
    }
  }
}

// A session that dies after its transaction's flush leaves its log; the next open
// takes it back. That open killed at any write of the roll-back, or before the log's
// removal, leaves a table the open after it finds as before the transaction: no
// change taken back twice (a heap table fills a deleted slot with its last record,
// so a second undo of an insertion would delete another record).
TEST_F(FaultedWrites, ARollBackKilledAtAnyStepIsTakenBackOnceAtTheNextOpen) { KillRollBackAtEachStep(); }
TEST_F(FaultedTreeWrites, ARollBackKilledAtAnyStepIsTakenBackOnceAtTheNextOpen) { KillRollBackAtEachStep(); }
TEST_F(FaultedWrites, ARollBackKilledAtAnyStepInASingleFileDatabaseIsTakenBackOnceAtTheNextOpen) {
  FContainer = true;
  KillRollBackAtEachStep();
}

TEST_F(FaultedWrites, ARollBackOfAFlushThatDiedBeforeItsJournalWasClearedKilledAtAnyStepIsTakenBackOnce) {
  KillRollBackAtEachStep(true);
}
TEST_F(FaultedTreeWrites, ARollBackOfAFlushThatDiedBeforeItsJournalWasClearedKilledAtAnyStepIsTakenBackOnce) {
  KillRollBackAtEachStep(true);
}

void FaultedWrites::KillRollBackAtEachStep(bool FlushCut) {
  CreatePristine();
  const State Before = StateOf({}, false);
  ScratchDir Hot;
  CopyPristineTo(Hot);
  ASSERT_EQ(InChild([&] {
              JournalClearDiesDisk Disk;
              auto Session = SessionOn(FlushCut ? static_cast<TdwOSFileSystem&>(Disk) : Os, Hot, tilReadCommited);
              if (!ChangeInTransaction(Session->T()) || Session->T().Flush(0) < 0) _exit(2);
              _exit(FlushCut ? 4 : DyingDisk::KDied);
            }),
            DyingDisk::KDied);
  ASSERT_TRUE(std::filesystem::exists(Hot.File("Gyogynoveny.tdbr")));
  auto OpenOn = [this](DyingDisk& Disk, const ScratchDir& D) {
    auto Session = SessionOn(Disk, D);
    EXPECT_EQ(Session->T().Open(false), 0) << Session->Error();
  };
  int64_t Steps = 0;
  {
    ScratchDir Work;
    CopyFiles(Hot, Work);
    DyingDisk Disk;
    OpenOn(Disk, Work);
    Steps = Disk.GetWrites();
    ASSERT_GT(Steps, 2);
  }
  for (int64_t N = 1; N <= Steps; ++N) {
    for (bool Torn : {false, true}) {
      SCOPED_TRACE("killed at step " + std::to_string(N) + " of " + std::to_string(Steps) + (Torn ? ", torn" : ""));
      ScratchDir Work;
      CopyFiles(Hot, Work);
      const int Status = InChild([&] {
        DyingDisk Disk;
        Disk.DieAt(N, Torn);
        OpenOn(Disk, Work);
      });
      if (Torn && Status == DyingDisk::KNotJournal) continue;
      ASSERT_EQ(Status, DyingDisk::KDied);
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
    }
  }
}

// A shared table whose commit the disk tore between record pages, in a session that
// lives on and gives its locks up: another session's open is refused rather than
// reading the torn pages; once the first session closes, the next open finds the
// table as before the transaction.
TEST_F(FaultedWrites, ACommitTornInALiveSessionIsNotReadByAnotherSession) {
  FShared = true;
  CreatePristine();
  const State Before = StateOf({}, false);
  ScratchDir Work;
  CopyPristineTo(Work);
  SuffixWritesFailDisk Disk(u".tdbt");
  auto Torn = SessionOn(Disk, Work, tilReadCommited);
  ASSERT_NO_FATAL_FAILURE(OpenAndChange(Torn->T()));
  ASSERT_EQ(Torn->T().DeleteRecord(nullptr, 7), 0);
  Disk.FailWriteTo(3, /*Persistent=*/true);  // two tiles get there
  EXPECT_LT(Torn->T().CommitModifications(), 0);
  EXPECT_LT(Torn->T().UndoModifications(), 0);
  ASSERT_TRUE(std::filesystem::exists(Work.File("Gyogynoveny.tdbj")));
  {
    auto Reader = SessionOn(Os, Work, tilNone, 2);
    Reader->S.SetLockingTimeout(200);
    EXPECT_EQ(Reader->T().Open(false), -104);
  }
  Torn->T().Close();
  ExpectAtFreshOpen(Work, Before);
}

// The redo log at Path as a version that wrote no flush marks left it: its entries
// (walked back by their trailing lengths) without the marks, their images and values
// in the clear (Cipher deciphers what the log kept enciphered).
void AsAnOlderVersionWroteIt(const std::string& Path, TTdbEncryption* Cipher) {
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  In.close();
  std::vector<std::vector<uint8_t>> Entries;
  size_t End = Bytes.size();
  while (End > TTdbRedoLog::HeaderSize) {
    const uint32_t Length = uint32_t(Bytes[End - 4]) | uint32_t(Bytes[End - 3]) << 8 |
                            uint32_t(Bytes[End - 2]) << 16 | uint32_t(Bytes[End - 1]) << 24;
    const size_t Start = End - 4 - Length;
    if (Bytes[Start] != takFlushed) {
      Entries.emplace(Entries.begin(), Bytes.begin() + long(Start), Bytes.begin() + long(End));
      if (Cipher && Length > 5) Cipher->DecryptBlock(Entries.front().data() + 5, int32_t(Length - 5));
    }
    End = Start;
  }
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), TTdbRedoLog::HeaderSize);
  for (const auto& Entry : Entries) Out.write(reinterpret_cast<const char*>(Entry.data()), long(Entry.size()));
}

// A log written before flushes were marked (every change in it on disk) and before
// its images were kept enciphered is still taken back whole by the next open.
TEST_F(FaultedWrites, ALogWithoutFlushMarksIsTakenBackWhole) {
  CreatePristine();
  const State Before = StateOf({}, false);
  TdwFaultFileSystem Disk;
  auto Session = SessionOn(Disk, Pristine, tilReadCommited);
  TTdbBaseTable* T = &Session->T();
  ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
  ASSERT_EQ(T->Flush(0), 0) << Session->Error();
  Disk.FailRead(1, /*Persistent=*/true);
  EXPECT_LT(T->UndoModifications(), 0);
  Disk.Heal();
  const std::unique_ptr<TTdbEncryption> Cipher = T->GetCryptor().CreateEncryption();
  T->Close();
  const std::string Log = Pristine.File("Gyogynoveny.tdbr");
  const auto Marked = std::filesystem::file_size(Log);
  AsAnOlderVersionWroteIt(Log, Cipher.get());
  ASSERT_LT(std::filesystem::file_size(Log), Marked);

  ExpectAtFreshOpen(Pristine, Before);
}

// A disk that will not let the redo logs go (as when the directory's rights change
// under a running session); every other operation is as the fault-injecting disk's.
class LogsStayDisk : public TdwFaultFileSystem {
 public:
  bool DeleteFile(const std::u16string& FileName) override {
    if (FKeepLogs && FileName.size() > 5 && FileName.substr(FileName.size() - 5) == u".tdbr") return false;
    return TdwFaultFileSystem::DeleteFile(FileName);
  }
  bool FKeepLogs = true;
};

// A commit that cannot remove its log has not committed (the next open would take it
// back) and says so, naming the log; the transaction stays open with its changes.
// Committing again once the log can go makes it last; closing instead leaves the
// table, at the next open, in the state before the transaction.
TEST_F(FaultedTreeWrites, ACommitThatCannotRemoveItsLogFailsAndLeavesTheTransactionOpen) {
  CreatePristine();
  const State Before = StateOf({}, false);
  for (bool CommitAgain : {true, false}) {
    SCOPED_TRACE(CommitAgain ? "committed again" : "closed");
    ScratchDir Work;
    CopyPristineTo(Work);
    const std::string Log = Work.File("Gyogynoveny.tdbr");
    LogsStayDisk Disk;
    auto Session = SessionOn(Disk, Work, tilReadCommited);
    TTdbBaseTable* T = &Session->T();
    TTdbServices& S = Session->S;
    ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
    const State During = Snapshot(*T);
    ASSERT_NE(During, Before);

    EXPECT_EQ(T->CommitModifications(), -3);
    EXPECT_NE(U8(S.GetLastErrorMsg()).find("Gyogynoveny.tdbr"), std::string::npos) << U8(S.GetLastErrorMsg());
    EXPECT_TRUE(std::filesystem::exists(Log));
    EXPECT_EQ(Snapshot(*T), During);
    // Still held by this session: no other open takes it for a dead session's log.
    TTdbRedoLog Held(Os, Work.File16("Gyogynoveny"), 6, false, T->GetRecordSize());
    EXPECT_LT(Held.Open(), 0);

    Disk.FKeepLogs = false;
    if (CommitAgain) {
      EXPECT_EQ(T->CommitModifications(), 0) << U8(S.GetLastErrorMsg());
      EXPECT_FALSE(std::filesystem::exists(Log));
    }
    EXPECT_EQ(T->Close(), 0) << U8(S.GetLastErrorMsg());
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, CommitAgain ? During : Before));
  }
}

// The check reports every damaged memo or blob reference of a record, as the reads
// that would fail on it; it never passes a table a dump cannot read.
TEST_F(FaultedWrites, TheCheckReportsEveryDamagedReference) {
  CreatePristine();
  const struct {
    int16_t FieldNo;
    int32_t Reference;  // 0: record 2's own reference (a shared block)
    const char* Defect;
  } Cases[] = {
      {2, INT32_MIN, "memo value unreadable in record 1 2"},
      {2, -1, "memo value unreadable in record 1 2"},
      {2, 999999, "memo value unreadable in record 1 2"},
      {2, 0, "memo block shared by records 1 2"},
      {3, INT32_MIN, "blob value unreadable in record 1 3"},
      {3, 0, "blob block shared by records 1 2"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Defect + std::string(" ") + std::to_string(Case.Reference));
    ScratchDir Work;
    CopyPristineTo(Work);
    auto Session = SessionOn(Os, Work);
    TTdbBaseTable* T = &Session->T();
    ASSERT_EQ(T->Open(false), 0);
    std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize())), Other(R.size());
    ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
    ASSERT_EQ(T->ReadRecord(2, Other.data()), 0);
    T->SetBlockIdx(R.data(), Case.FieldNo, Case.Reference ? Case.Reference : T->GetBlockIdx(Other.data(), Case.FieldNo));
    ASSERT_EQ(T->GetDataFile()->WriteRecord(1, R.data()), 0);
    EXPECT_EQ(Defects(*T), std::string(Case.Defect) + "\n");
  }
}


// A statement outside a transaction on a table of a single-file database: its end
// writes the data file, memo, pictures and both indexes as one change of the
// container. A write or sync failing anywhere in it leaves, at a fresh open after
// that process died, the table whole as before or as after; a statement reported as
// failed is absent, and the failing session reads the table as before it. Run again
// on a healed disk, the statement's end writes every change, once.
TEST_F(FaultedWrites, AStatementsFlushInASingleFileDatabaseIsOneChange) {
  FContainer = true;
  FShared = true;  // as a session keeps it: the statement's end writes its changes
  CreatePristine();
  auto Statement = [this](TTdbBaseTable& T) -> int32_t {
    if (int16_t Result = T.BeginWrite(true); Result < 0) return Result;
    int32_t Result = Append(T, u"Gyermekláncfű", 4000);
    if (Result > 0) Result = Replace(T, 4, u"Bodza");
    if (Result >= 0) Result = T.DeleteRecord(nullptr, 3);
    T.EndWrite();
    return Result;
  };
  const State Before = StateOf({}, false);
  const State After = StateOf(Statement, true);
  ASSERT_NE(After, Before);
  enum : int { KFailed = 10, KWritten, KNotReached, KWrong };
  for (bool Retry : {false, true}) {
    for (int64_t N = 1;; ++N) {
      SCOPED_TRACE(std::string(Retry ? "retried" : "failed") + ", write or sync " + std::to_string(N));
      ScratchDir Work;
      CopyPristineTo(Work);
      const pid_t Child = fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        TdwFaultFileSystem Disk;
        auto Session = SessionOn(Disk, Work, tilNone, 1);
        OnDisk& On = Session->On;
        On.Container->SetSynchronous(true);
        TTdbBaseTable& T = *On.Table;
        T.SetUnlockDelayed(true);
        T.SetRandom([] { return 1u; });  // no flush but the statement's own
        if (T.Open(false) != 0 || T.Setup(false) != 0 || Statement(T) < 0) _exit(KWrong);
        const int64_t Start = Disk.GetWriteCount();
        Disk.FailWrite(N, fkIOError);
        const int16_t Result = T.FlushEndedWrites();
        const bool Reached = Disk.GetWriteCount() - Start >= N;
        Disk.Heal();
        if (!Reached) _exit(Result == 0 ? KNotReached : KWrong);
        if (Result == 0) _exit(KWritten);
        // Taken back at once: the session reads what the container holds, and nothing
        // of the statement is left for a later flush to write.
        if (!Defects(T).empty() || Snapshot(T) != Before) _exit(KWrong);
        if (Retry) {
          // The failure was the statement's answer: the next one is not refused for it.
          if (Statement(T) < 0 || T.FlushEndedWrites() != 0) _exit(KWrong);
          _exit(Snapshot(T) == After ? KWritten : KWrong);
        }
        if (T.Close() != 0) _exit(KWrong);
        _exit(KFailed);
      }
      int Status = 0;
      ASSERT_EQ(waitpid(Child, &Status, 0), Child);
      ASSERT_TRUE(WIFEXITED(Status)) << Status;
      const int Outcome = WEXITSTATUS(Status);
      ASSERT_NE(Outcome, int(KWrong));
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Outcome == KFailed ? Before : After));
      if (Outcome == KNotReached || HasFailure()) break;
    }
  }
}

// A disk on which nothing can be written: files open for reading only, none is
// made or removed (a read-only medium, or a directory without write rights).
class NoWritesDisk : public TdwFaultFileSystem {
 public:
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override {
    return (Mode & fmAccessMask) == fmOpenRead ? TdwFaultFileSystem::OpenFile(FilePath, Mode) : -1;
  }
  int32_t CreateFile(const std::u16string&) override { return -1; }
  bool DeleteFile(const std::u16string&) override { return false; }
};

std::string FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// A commit torn between tiles leaves its page journal. An open without write
// rights on a writable disk puts the journal back (a repair, as any open makes) and
// reads the table as before the transaction; on a disk that allows no writing the
// journal cannot be put back and the tiles it covers may be torn, so the open is
// refused, naming it, and the files stay as they were. Either way a later writable
// open finds the table as before.
TEST_F(FaultedWrites, AJournalThatCannotBePutBackRefusesAReadOnlyOpen) {
  CreatePristine();
  const State Before = StateOf({}, false);
  for (bool DiskWritable : {true, false}) {
    SCOPED_TRACE(DiskWritable ? "writable disk" : "disk without writes");
    ScratchDir Work;
    CopyPristineTo(Work);
    {
      SuffixWritesFailDisk Disk(u".tdbt");
      auto Session = SessionOn(Disk, Work, tilReadCommited);
      TTdbBaseTable* T = &Session->T();
      ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
      Disk.FailWriteTo(3, /*Persistent=*/true);  // the index mark and one tile get there
      EXPECT_LT(T->CommitModifications(), 0);
      T->Close();
    }
    const std::string Journal = Work.File("Gyogynoveny.tdbj");
    ASSERT_TRUE(std::filesystem::exists(Journal));
    const std::string Torn = FileBytes(Work.File("Gyogynoveny.tdbt"));
    {
      NoWritesDisk ReadOnlyDisk;
      auto Session = SessionOn(DiskWritable ? static_cast<TdwOSFileSystem&>(Os) : ReadOnlyDisk, Work, tilNone, 2);
      TTdbBaseTable* T = &Session->T();
      TTdbServices& S = Session->S;
      T->SetRights(0);
      if (DiskWritable) {
        ASSERT_EQ(T->Open(false), 0) << U8(S.GetLastErrorMsg());
        ASSERT_EQ(T->Setup(false), 0) << U8(S.GetLastErrorMsg());
        EXPECT_EQ(Snapshot(*T), Before);
        EXPECT_FALSE(std::filesystem::exists(Journal));
      } else {
        EXPECT_EQ(T->Open(false), -3);
        EXPECT_NE(U8(S.GetLastErrorMsg()).find("Gyogynoveny.tdbj"), std::string::npos) << U8(S.GetLastErrorMsg());
        EXPECT_TRUE(std::filesystem::exists(Journal));
        EXPECT_EQ(FileBytes(Work.File("Gyogynoveny.tdbt")), Torn);
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
  }
}

}  // namespace
}  // namespace tdb
