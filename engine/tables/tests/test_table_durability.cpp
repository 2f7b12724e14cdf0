// What a table's files keep when the system fails them: a series of changes, each
// reported done before the next begins, meets a power cut (the writes since the last
// sync dropped, all of them or a random half, the write in progress torn) or a failing
// write at sampled points, in a directory and in a single-file database, heap and
// B+ organised tables, enciphered and not. The changes are transactions committed
// (one of them flushing on its way) or statements outside a transaction, each written
// at its end. After each fault, the next open finds exactly the state after the
// changes reported done, or (a power cut) after the one in progress as well; the
// table's check finds nothing wrong, and no log or journal is left. So does a
// roll-back at an open that the power leaves halfway.
//
// The points are sampled; QUILLORY_LONG_SWEEPS=1 tries every one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TableFaultTestUtil.h"

namespace tdb {
namespace {

using namespace tablefaults;

std::string Bytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

struct TKind {
  const char* Name;
  bool Container, Tree, Plain;
};

class TableDurability : public TableFaults, public ::testing::WithParamInterface<TKind> {
 protected:
  TableDurability() {
    FContainer = GetParam().Container;
    FTree = GetParam().Tree;
    if (GetParam().Plain) FCipher = emNone;
    FShared = true;  // as a session keeps it: the lock file is written too
    FRows = 60;
  }

  // The changes of the series, each with memos and pictures: (1) an append and a
  // replace, (2) a deletion that moves the last record and an append, (3) a replace
  // and the deletion of the last record.
  bool Change(TTdbBaseTable& T, int Step) {
    switch (Step) {
      case 0: return Append(T, u"Gyermekláncfű", 900) > 0 && Replace(T, 4, u"Bodza") == 0;
      case 1: return T.DeleteRecord(nullptr, 2) == 0 && Append(T, u"Csipkebogyó", 3000) > 0;
      default: return Replace(T, 1, u"Hárs") == 0 && T.DeleteRecord(nullptr, T.GetLastRecordNo()) == 0;
    }
  }
  static constexpr int KSteps = 3;

  // Step Step as a transaction, committed (the second flushes halfway, so that its
  // log holds entries at the commit), or as a statement whose end writes it. True when
  // it was reported done.
  bool Committed(TTdbBaseTable& T, int Step, bool Transaction) {
    if (Transaction) {
      bool Done = Change(T, Step) && (Step != 1 || T.Flush(0) == 0);
      if (Done && Step == 1) Done = Replace(T, 3, u"Galagonya") == 0;
      if (Done && T.CommitModifications() == 0) return true;
      T.UndoModifications();
      return false;
    }
    bool Done = T.BeginWrite(true) == 0;
    if (Done) {
      Done = Change(T, Step);
      T.EndWrite();
    }
    if (Done && T.FlushEndedWrites() == 0) return true;
    T.Undo();  // a statement that failed leaves nothing
    return false;
  }

  std::unique_ptr<TSession> Opened(TdwOSFileSystem& Disk, const ScratchDir& D, bool Transaction) {
    auto Session = SessionOn(Disk, D, Transaction ? tilReadCommited : tilNone);
    TTdbBaseTable& T = Session->T();
    T.SetUnlockDelayed(true);
    T.SetRandom([] { return 1u; });  // no flush but the series' own
    EXPECT_EQ(T.Open(false), 0) << Session->Error();
    EXPECT_EQ(T.Setup(false), 0) << Session->Error();
    return Session;
  }

  // The states before and after each change on a healthy disk, and the writes (syncs
  // included) the series makes.
  void Series(bool Transaction, std::vector<State>& States, int64_t& Writes) {
    ScratchDir Work;
    CopyPristineTo(Work);
    TdwFaultFileSystem Disk;
    auto Session = Opened(Disk, Work, Transaction);
    States = {Snapshot(Session->T())};
    Writes = 0;
    for (int Step = 0; Step < KSteps; ++Step) {
      const int64_t Start = Disk.GetWriteCount();
      ASSERT_TRUE(Committed(Session->T(), Step, Transaction)) << Step << ": " << Session->Error();
      Writes += Disk.GetWriteCount() - Start;
      States.push_back(Snapshot(Session->T()));
    }
    for (size_t I = 1; I < States.size(); ++I) ASSERT_NE(States[I], States[I - 1]) << I;
  }

  // The next open reads the state after Done changes, or (Maybe) after one more.
  void ExpectDone(const ScratchDir& Work, const std::vector<State>& States, int Done, bool Maybe) {
    auto Back = SessionOn(Os, Work, tilNone, 2);
    ASSERT_EQ(Back->T().Open(false), 0) << Back->Error();
    ASSERT_EQ(Back->T().Setup(false), 0) << Back->Error();
    EXPECT_FALSE(std::filesystem::exists(Work.File("Gyogynoveny.tdbr")));
    EXPECT_FALSE(std::filesystem::exists(Work.File("Gyogynoveny.tdbj")));
    const State Now = Snapshot(Back->T());
    const bool Next = Maybe && Done < KSteps && Now == States[size_t(Done) + 1];
    EXPECT_TRUE(Now == States[size_t(Done)] || Next) << Done << " reported done; " << Now;
    EXPECT_EQ(Defects(Back->T()), "");
  }

  void CutThePowerDuring(bool Transaction) {
    CreatePristine();
    std::vector<State> States;
    int64_t Writes = 0;
    ASSERT_NO_FATAL_FAILURE(Series(Transaction, States, Writes));
    for (int64_t N : SweepPoints(Writes)) {
      for (int Keep = 0; Keep < 2; ++Keep) {
        SCOPED_TRACE("power cut at write " + std::to_string(N) + " of " + std::to_string(Writes) +
                     (Keep ? ", some unsynced writes kept" : ""));
        ScratchDir Work;
        CopyPristineTo(Work);
        int Done = 0;
        {
          TdwFaultFileSystem Disk;
          if (Keep) Disk.SetKeepSeed(uint32_t(N));
          auto Session = Opened(Disk, Work, Transaction);
          Disk.FailWrite(N, fkPowerCut);
          while (Done < KSteps && Committed(Session->T(), Done, Transaction)) ++Done;
          ASSERT_TRUE(Disk.GetPoweredOff());
        }
        ASSERT_NO_FATAL_FAILURE(ExpectDone(Work, States, Done, true));
      }
    }
  }

  void FailAWriteDuring(bool Transaction) {
    CreatePristine();
    std::vector<State> States;
    int64_t Writes = 0;
    ASSERT_NO_FATAL_FAILURE(Series(Transaction, States, Writes));
    for (int64_t N : SweepPoints(Writes)) {
      SCOPED_TRACE("write " + std::to_string(N) + " of " + std::to_string(Writes) + " failing");
      ScratchDir Work;
      CopyPristineTo(Work);
      int Done = 0;
      {
        TdwFaultFileSystem Disk;
        auto Session = Opened(Disk, Work, Transaction);
        Disk.FailWrite(N, fkIOError);
        while (Done < KSteps && Committed(Session->T(), Done, Transaction)) ++Done;
        Disk.Heal();
        EXPECT_EQ(Session->T().Close(), 0) << Session->Error();
      }
      // A container whose commit meets the failure at its last sync reports it while
      // the change stands (its update has no way back by then): a statement, one
      // update of the container, may be there though reported failed.
      ASSERT_NO_FATAL_FAILURE(ExpectDone(Work, States, Done, FContainer && !Transaction));
    }
  }
};

// Transactions committed one after another: every commit reported done survives the
// power cut, the one in progress is whole or absent.
TEST_P(TableDurability, CommitsSurviveAPowerCutAtAnyWrite) { CutThePowerDuring(true); }
// Statements outside a transaction, each written at its end, likewise.
TEST_P(TableDurability, StatementsSurviveAPowerCutAtAnyWrite) { CutThePowerDuring(false); }
// A write that fails: the change it belonged to is reported failed and absent, every
// change reported done is there.
TEST_P(TableDurability, ACommitReportedFailedIsAbsentAndOneReportedDoneStays) { FailAWriteDuring(true); }
TEST_P(TableDurability, AStatementReportedFailedIsAbsentAndOneReportedDoneStays) { FailAWriteDuring(false); }

// A statement outside a transaction writes nothing before its end, even where the
// early release (here at the end of every row's write) flushes a table in a
// transaction: the flush at its end writes all of it as one change. When that flush
// fails, none of its rows is left, in the session or at the next open.
TEST_P(TableDurability, AStatementWritesNothingBeforeItsEnd) {
  CreatePristine();
  ScratchDir Work;
  CopyPristineTo(Work);
  State Before;
  {
    TdwFaultFileSystem Disk;
    auto Session = Opened(Disk, Work, false);
    TTdbBaseTable& T = Session->T();
    Before = Snapshot(T);
    T.SetRandom([] { return 3000u; });
    ASSERT_EQ(T.BeginWrite(true), 0);
    ASSERT_GT(Append(T, u"Gyermekláncfű", 900), 0);
    const int64_t Start = Disk.GetWriteCount();
    for (int I = 0; I < 12; ++I) ASSERT_GT(Append(T, u"Kakukkfű " + TTdbRelation::Number(I), 700), 0);
    EXPECT_EQ(Disk.GetWriteCount(), Start) << "the statement wrote before its end";
    ASSERT_EQ(T.DeleteRecord(nullptr, 2), 0);  // (its edit lock writes the lock file)
    ASSERT_EQ(Replace(T, 4, u"Bodza"), 0);
    T.SetRandom([] { return 1u; });  // the statement's end is its own flush
    T.EndWrite();
    Disk.FailWrite(2, fkIOError);
    EXPECT_LT(T.FlushEndedWrites(), 0);
    Disk.Heal();
    EXPECT_EQ(Snapshot(T), Before);
    EXPECT_EQ(Defects(T), "");
    EXPECT_EQ(T.Close(), 0) << Session->Error();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
}

// A session died within a transaction whose pages reached the files (it flushed
// twice); the next open takes the transaction back. The power cut at any write of
// that roll-back leaves a table the open after it finds as before the transaction.
TEST_P(TableDurability, ARollBackAtAnOpenSurvivesAPowerCutAtAnyWrite) {
  CreatePristine();
  const State Before = StateOf({}, false);
  ScratchDir Hot;
  CopyPristineTo(Hot);
  ASSERT_EQ(InChild([&] {
              TdwOSFileSystem Quick;
              Quick.SetSynchronous(false);
              auto Session = Opened(Quick, Hot, true);
              TTdbBaseTable& T = Session->T();
              if (!Change(T, 0) || T.Flush(0) < 0 || !Change(T, 1) || T.Flush(0) < 0 || !Change(T, 2)) _exit(2);
              _exit(DyingDisk::KDied);
            }),
            DyingDisk::KDied);
  ASSERT_TRUE(std::filesystem::exists(Hot.File("Gyogynoveny.tdbr")));
  int64_t Writes = 0;
  {
    ScratchDir Work;
    CopyFiles(Hot, Work);
    TdwFaultFileSystem Disk;
    auto Session = SessionOn(Disk, Work);
    ASSERT_EQ(Session->T().Open(false), 0) << Session->Error();
    Writes = Disk.GetWriteCount();
    ASSERT_GT(Writes, 2);
  }
  for (int64_t N : SweepPoints(Writes)) {
    for (int Keep = 0; Keep < 2; ++Keep) {
      SCOPED_TRACE("power cut at write " + std::to_string(N) + " of " + std::to_string(Writes) +
                   (Keep ? ", some unsynced writes kept" : ""));
      ScratchDir Work;
      CopyFiles(Hot, Work);
      {
        TdwFaultFileSystem Disk;
        if (Keep) Disk.SetKeepSeed(uint32_t(N));
        Disk.FailWrite(N, fkPowerCut);
        auto Session = SessionOn(Disk, Work);
        Session->T().Open(false);
        ASSERT_TRUE(Disk.GetPoweredOff());
      }
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableDurability,
                         ::testing::Values(TKind{"DirectoryHeapEnciphered", false, false, false},
                                           TKind{"DirectoryTreePlain", false, true, true},
                                           TKind{"SingleFileHeapPlain", true, false, true},
                                           TKind{"SingleFileTreeEnciphered", true, true, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// What a crash leaves beside an enciphered table, and leftovers of crashes.
class TableLeftovers : public TableFaults {
 protected:
  TableLeftovers() { FRows = 40; }
};


// A transaction of an enciphered table, killed within its second flush after the log
// took its entries and the journal its tiles' images, leaves its redo log, its page
// journal and the table's files on disk: none of them holds a name, memo or picture
// in the clear, neither the values the transaction replaced or deleted (the log's
// before-images) nor the new ones. Rijndael and Blowfish, in a directory and in a
// single-file database.
TEST_F(TableLeftovers, NothingACrashedEncipheredTransactionLeavesShowsItsValues) {
  for (bool Container : {false, true}) {
    for (TdwEncryptionMethod Method : {emRijndael, emBlowfish}) {
      SCOPED_TRACE(std::string(Container ? "single file, " : "directory, ") +
                   (Method == emRijndael ? "Rijndael" : "Blowfish"));
      FContainer = Container;
      FCipher = Method;
      Pristine = ScratchDir();
      CreatePristine();
      ScratchDir Work;
      CopyPristineTo(Work);
      ASSERT_EQ(InChild([&] {
                  JournalClearDiesDisk Disk;
                  Disk.FArmed = false;
                  auto Session = SessionOn(Disk, Work, tilReadCommited);
                  TTdbBaseTable& T = Session->T();
                  if (T.Open(false) != 0 || T.Setup(false) != 0) _exit(2);
                  if (Replace(T, 4, u"Titkosnév") != 0 || T.DeleteRecord(nullptr, 2) != 0 || T.Flush(0) != 0) _exit(2);
                  if (Replace(T, 7, u"Rejtettfű") != 0 || Append(T, u"Elrejtett", 2000) <= 0) _exit(2);
                  Disk.FArmed = true;
                  T.Flush(0);
                }),
                DyingDisk::KDied);
      ASSERT_TRUE(std::filesystem::exists(Work.File("Gyogynoveny.tdbr")));
      ASSERT_TRUE(std::filesystem::exists(Work.File("Gyogynoveny.tdbj")));
      // Records 2, 4 and 7 and the last one (moved into 2) as they were, and the new values.
      std::vector<std::string> Secrets;
      for (int32_t I : {1, 3, 6, FRows - 1}) {
        const std::u16string Name = KHerbs[size_t(I) % std::size(KHerbs)] + u" " + TTdbRelation::Number(I);
        Secrets.push_back(TTdbCodePage::Get(1250).FromUnicode(Name));
        Secrets.push_back(TTdbCodePage::Get(1250).FromUnicode(MemoOf(Name)).substr(0, 40));
        Secrets.push_back(PictureOf(Name, 300 + 37 * size_t(I % 40)).substr(0, 64));
      }
      for (const char16_t* Name : {u"Titkosnév", u"Rejtettfű", u"Elrejtett"}) {
        Secrets.push_back(TTdbCodePage::Get(1250).FromUnicode(Name));
        Secrets.push_back(TTdbCodePage::Get(1250).FromUnicode(MemoOf(Name)).substr(0, 40));
      }
      for (const auto& Entry : std::filesystem::directory_iterator(Dir(Work))) {
        const std::string Stored = Bytes(Entry.path().string());
        for (const std::string& Secret : Secrets)
          EXPECT_EQ(Stored.find(Secret), std::string::npos) << Entry.path().filename() << " holds " << Secret;
      }
      // The next open takes the transaction back from what it left.
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, StateOf({}, false)));
    }
  }
}

// A redo log that a process made and died before writing (empty, or shorter than
// its header) holds nothing to take back: the next open that may write removes it,
// and the table reads as it was; so does a log that holds marks only. The table's
// check counts neither as a transaction left unfinished.
TEST_F(TableLeftovers, ALogWithoutEntriesIsRemovedByTheNextOpen) {
  CreatePristine();
  const State Before = StateOf({}, false);
  TTdbRedoLog Made(Os, Pristine.File16("x"), 6, false, 1);
  ASSERT_EQ(Made.NewFile(), 0);
  Made.LogFirstMark();
  Made.LogFlushed();
  Made.Close();
  const std::string MarksOnly = Bytes(Pristine.File("x.tdbr"));
  for (const std::string& Left : {std::string(), std::string("\xB0\xC0\xD0", 3), MarksOnly}) {
    SCOPED_TRACE(std::to_string(Left.size()) + " bytes");
    ScratchDir Work;
    CopyPristineTo(Work);
    std::ofstream(Work.File("Gyogynoveny.tdbr"), std::ios::binary) << Left;
    EXPECT_TRUE(TTdbRedoLog::HoldsNothing(Os, Work.File16("Gyogynoveny.tdbr")));
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
  }
  // One that holds an entry is a transaction to take back.
  ScratchDir Work;
  CopyPristineTo(Work);
  TTdbRedoLog Hot(Os, Work.File16("Gyogynoveny"), 6, false, 1);
  ASSERT_EQ(Hot.NewFile(), 0);
  Hot.LogInsert(1);
  Hot.Close();
  EXPECT_FALSE(TTdbRedoLog::HoldsNothing(Os, Work.File16("Gyogynoveny.tdbr")));
}

// A write to the lock file that fails while a shared table's change is being made
// lasting fails that change, before any of its files is touched: a commit reported
// done is one other sessions are told of. The transaction stays open; committed again
// once the lock file can be written, it lasts, and closed instead it is absent.
TEST_F(TableLeftovers, ALockFileThatCannotBeWrittenFailsTheCommit) {
  FShared = true;
  CreatePristine();
  const State Before = StateOf({}, false);
  for (bool CommitAgain : {true, false}) {
    SCOPED_TRACE(CommitAgain ? "committed again" : "closed");
    ScratchDir Work;
    CopyPristineTo(Work);
    SuffixWritesFailDisk Disk(u".tdbl");
    auto Session = SessionOn(Disk, Work, tilReadCommited);
    TTdbBaseTable& T = Session->T();
    ASSERT_NO_FATAL_FAILURE(OpenAndChange(T));
    const State During = Snapshot(T);
    Disk.FailWriteTo(1, /*Persistent=*/true);
    EXPECT_EQ(T.CommitModifications(), -3);
    EXPECT_NE(Session->Error().find("Gyogynoveny.tdbl"), std::string::npos) << Session->Error();
    EXPECT_EQ(Snapshot(T), During);
    Disk.FailWriteTo(0);
    if (CommitAgain) {
      EXPECT_EQ(T.CommitModifications(), 0) << Session->Error();
    }
    EXPECT_EQ(T.Close(), 0) << Session->Error();
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, CommitAgain ? During : Before));
  }
}

}  // namespace
}  // namespace tdb
