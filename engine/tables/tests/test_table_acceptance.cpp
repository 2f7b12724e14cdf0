// Stored tables seen from outside: the example record laid out byte for byte and read
// back by a fresh process, and appends, replaces and deletions hit by a failing disk
// at every read and write they make (a fault-injecting file system), after which the
// table must hold exactly the state before the operation when it failed, or after it
// when it succeeded, in this session and in a fresh open, with a clean check and no
// index entry left dangling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "../../types/tests/TypesTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using compoundtest::ScratchDir;
using test::U8;

constexpr const char16_t* KPassword = u"Kamilla-Zsálya-7";

const TTdbDataType* Text(int16_t Code, int32_t Length) {
  return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
}

std::unique_ptr<TTdbBaseTable> Define(TTdbServices& S, TTdbPageManager& Pm, TdwFileSystem& Fs, const std::u16string& File) {
  auto T = std::make_unique<TTdbBaseTable>(S, Pm, Fs);
  T->SetFileName(File);
  T->SetLevel(6);
  T->SetCollationName(u"Hungarian");
  T->GetCryptor().SetEncryptionMethod(emRijndael);
  T->GetCryptor().SetKey(KPassword);
  return T;
}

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

struct Row {
  int32_t RecNo = 0;
  std::u16string Name, Memo;
  std::string Picture;
  friend bool operator==(const Row&, const Row&) = default;
};
struct State {
  std::vector<Row> Rows;
  std::vector<int32_t> Walks[2];  // record numbers in the order of each index
  friend bool operator==(const State&, const State&) = default;
};
std::ostream& operator<<(std::ostream& Out, const State& S) {
  Out << S.Rows.size() << " rows:";
  for (const Row& R : S.Rows) Out << ' ' << U8(R.Name) << '/' << R.Memo.size() << '/' << R.Picture.size();
  for (const auto& W : S.Walks) {
    Out << " |";
    for (int32_t N : W) Out << ' ' << N;
  }
  return Out;
}

const std::u16string KHerbs[] = {u"Kamilla", u"Bazsalikom", u"Citromfű", u"Zsálya", u"Ánizs", u"Menta",
                                 u"Levendula", u"Kakukkfű", u"Orbáncfű", u"Csalán", u"Édeskömény", u"Útifű"};

std::string PictureOf(const std::u16string& Name, size_t Size) {
  std::string P(Size, '\0');
  for (size_t I = 0; I < Size; ++I) P[I] = char(I * 11 + Name[0]);
  return P;
}
std::u16string MemoOf(const std::u16string& Name) {
  std::u16string M;
  while (M.size() < 900) M += u"Leírás: " + Name + u". ";
  return M;
}

class FaultedWrites : public ::testing::Test {
 protected:
  std::u16string TableFile(const ScratchDir& D) { return D.File16("Gyogynoveny.tdbt"); }
  // The table in D on Disk: its files there, or (FContainer) members of the
  // single-file database there, which lives as long as the returned object, with its
  // lock file, redo log and page journal beside it as a session keeps them. FShared:
  // the files there with a lock file too, as a directory database keeps them.
  struct OnDisk {
    std::unique_ptr<TdwCompoundFileIntf> Container;
    std::unique_ptr<TTdbBaseTable> Table;
    TdwFileSystem& Files(TdwFileSystem& Disk) { return Container ? *Container : Disk; }
  };
  OnDisk TableOn(TTdbServices& S, TTdbPageManager& Pm, TdwOSFileSystem& Disk, const ScratchDir& D,
                 bool Create = false) {
    OnDisk Out;
    if (FContainer) {
      Out.Container = std::make_unique<TdwCompoundFileIntf>(D.File16("Gyogy.tdbd"));
      Out.Container->SetOSFileSystem(&Disk);
      Out.Container->SetSynchronous(false);  // a killed process, not a lost system
      if (Create) Out.Container->NewFile();
      Out.Container->Open();
    }
    Out.Table = Define(S, Pm, Out.Files(Disk), FContainer ? std::u16string(u"Gyogynoveny.tdbt") : TableFile(D));
    if (FContainer || FShared) Out.Table->SetLockFileSystem(&Disk, D.File16("Gyogynoveny"));
    if (FShared) {
      Out.Table->SetRights(15);  // without exclusive use
      S.SetStation(1);
    }
    return Out;
  }

  // The herb table with a name index both ways, twelve herbs with memos and pictures;
  // led by a record id, it is kept in a B+ tree.
  void CreatePristine() {
    TTdbServices S{1};
    TTdbPageManager Pm;
    OnDisk On = TableOn(S, Pm, Os, Pristine, true);
    TTdbBaseTable* T = On.Table.get();
    if (FTree) T->ColumnDefs().Add(u"_XXX", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
    T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
    T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"LEIRAS", Text(ctMemo, 0), tcoNullable, u""));
    T->ColumnDefs().Add(u"KEP", TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
    ASSERT_EQ(T->NewFile(), 0) << U8(S.GetLastErrorMsg());
    ASSERT_GE(T->CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0) << U8(S.GetLastErrorMsg());
    ASSERT_GE(T->CreateIndex(u"IxNevVissza", u"-NEV", false, 0, {}), 0) << U8(S.GetLastErrorMsg());
    ASSERT_EQ(T->Setup(false), 0) << U8(S.GetLastErrorMsg());
    // Enough records that index trees, memo and data pages are read in the middle of
    // an operation, not all at the open.
    for (int32_t I = 0; I < KRows; ++I)
      ASSERT_GT(Append(*T, KHerbs[I % std::size(KHerbs)] + u" " + TTdbRelation::Number(I), 300 + 37 * (I % 40)), 0);
    ASSERT_EQ(T->Close(), 0);
  }
  // The name, memo and picture columns (after the id of a B+ organised table).
  int16_t Field(int16_t No) const { return int16_t(No + (FTree ? 1 : 0)); }
  int32_t Append(TTdbBaseTable& T, const std::u16string& Name, size_t PictureSize) {
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    if (int16_t Result = T.InitRecord(R.data(), FTree); Result < 0) return Result;
    T.SetAsStringW(R.data(), Field(1), Name);
    TTdbBlobDataList Values{{Field(2), TTdbCodePage::Get(1250).FromUnicode(MemoOf(Name)), {}},
                            {Field(3), PictureOf(Name, PictureSize), {}}};
    return T.AppendRecord(R.data(), &Values);
  }
  int32_t Replace(TTdbBaseTable& T, int32_t RecNo, const std::u16string& Name) {
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    int16_t Result = T.ReadRecord(RecNo, R.data());
    if (Result < 0) return Result;
    T.SetAsStringW(R.data(), Field(1), Name);
    TTdbBlobDataList Values{{Field(2), TTdbCodePage::Get(1250).FromUnicode(MemoOf(Name)), {}},
                            {Field(3), PictureOf(Name, 2500), {}}};
    return T.ReplaceRecord(R.data(), nullptr, &Values, RecNo);
  }

  // Everything the table holds, in physical order (record numbers, or ids in a B+
  // tree); records that cannot be read count as a failure.
  State Snapshot(TTdbBaseTable& T) {
    State S;
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    for (int32_t N = T.GetFirstRecordNo(); N > 0 && int32_t(S.Rows.size()) < T.GetRecordCount();
         N = T.GetNextRecordNo(N)) {
      Row Out{N, {}, {}, {}};
      EXPECT_EQ(T.ReadRecord(N, R.data()), 0) << N;
      Out.Name = T.GetAsStringW(R.data(), Field(1));
      EXPECT_EQ(T.ReadRecordMemoString(R.data(), Field(2), -1, false, Out.Memo), 0) << N;
      EXPECT_EQ(T.ReadRecordBlobData(R.data(), Field(3), Out.Picture), 0) << N;
      S.Rows.push_back(std::move(Out));
    }
    EXPECT_EQ(int32_t(S.Rows.size()), T.GetRecordCount());
    for (int16_t No = 0; No < 2; ++No) {
      TTdbLongIndexInfo Info;
      for (bool Ok = T.FindFirstIndexInfo(No, Info); Ok; Ok = T.FindNextIndexInfo(No, Info))
        S.Walks[No].push_back(Info.DateiVerweis);
    }
    return S;
  }
  static std::string Defects(TTdbBaseTable& T) {
    std::string Out;
    for (const std::u16string& D : T.CheckTable()) Out += U8(D) + "\n";
    return Out;
  }

  void CopyPristineTo(const ScratchDir& Target) { CopyFiles(Pristine, Target); }
  static void CopyFiles(const ScratchDir& From, const ScratchDir& Target) {
    for (const auto& Entry : std::filesystem::directory_iterator(Dir(From)))
      std::filesystem::copy_file(Entry.path(), std::filesystem::path(Dir(Target)) / Entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  static std::string Dir(const ScratchDir& D) { return std::filesystem::path(D.File("x")).parent_path().string(); }

  // The state after Operation on a healthy disk (or before it, when Run is false).
  State StateOf(const std::function<int32_t(TTdbBaseTable&)>& Operation, bool Run) {
    ScratchDir Work;
    CopyPristineTo(Work);
    TTdbServices S{1};
    TTdbPageManager Pm;
    OnDisk On = TableOn(S, Pm, Os, Work);
    TTdbBaseTable* T = On.Table.get();
    EXPECT_EQ(T->Open(false), 0);
    EXPECT_EQ(T->Setup(false), 0);
    if (Run) {
      EXPECT_GE(Operation(*T), 0) << U8(S.GetLastErrorMsg());
    }
    return Snapshot(*T);
  }

  // Opens the table and, within the session's transaction, appends a herb, deletes
  // record 2 and renames record 5.
  void OpenAndChange(TTdbBaseTable& T) {
    ASSERT_EQ(T.Open(false), 0);
    ASSERT_EQ(T.Setup(false), 0);
    ASSERT_GT(Append(T, u"Gyermekláncfű", 900), 0);
    ASSERT_EQ(T.DeleteRecord(nullptr, 2), 0);
    ASSERT_EQ(Replace(T, 5, u"Bodza"), 0);
  }

  // Another session opening the table afresh reads Expected, the check finds nothing
  // wrong, and no redo log is left.
  void ExpectAtFreshOpen(const ScratchDir& D, const State& Expected) {
    TTdbServices Other{2};
    TTdbPageManager Fresh;
    OnDisk On = TableOn(Other, Fresh, Os, D);
    TTdbBaseTable* Back = On.Table.get();
    ASSERT_EQ(Back->Open(false), 0) << U8(Other.GetLastErrorMsg());
    ASSERT_EQ(Back->Setup(false), 0) << U8(Other.GetLastErrorMsg());
    EXPECT_FALSE(std::filesystem::exists(D.File("Gyogynoveny.tdbr")));
    EXPECT_FALSE(std::filesystem::exists(D.File("Gyogynoveny.tdbj")));
    EXPECT_EQ(Snapshot(*Back), Expected);
    EXPECT_EQ(Defects(*Back), "");
  }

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
  // MarkLost: the session died as its flush was about to mark the log, every tile
  // written (else it died after the flush).
  void KillRollBackAtEachStep(bool MarkLost = false);
  // Within the session's transaction: a herb appended, records 2 and 7 deleted,
  // record 5 renamed; true when every change succeeded.
  bool ChangeInTransaction(TTdbBaseTable& T) {
    return T.Open(false) == 0 && T.Setup(false) == 0 && Append(T, u"Gyermekláncfű", 900) > 0 &&
           T.DeleteRecord(nullptr, 2) == 0 && Replace(T, 5, u"Bodza") == 0 && T.DeleteRecord(nullptr, 7) == 0;
  }

  static constexpr int32_t KRows = 400;
  bool FTree = false;
  bool FContainer = false;
  bool FShared = false;
  ScratchDir Pristine;
  TdwOSFileSystem Os;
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
        TTdbServices S{1};
        TTdbPageManager Pm;
        auto T = Define(S, Pm, Disk, TableFile(Work));
        ASSERT_EQ(T->Open(false), 0);
        ASSERT_EQ(T->Setup(false), 0);
        const int64_t Start = Reads ? Disk.GetReadCount() : Disk.GetWriteCount();
        if (Reads) Disk.FailRead(N);
        else Disk.FailWrite(N, fkIOError);
        const int32_t Result = Op.Operation(*T);
        const int64_t Made = (Reads ? Disk.GetReadCount() : Disk.GetWriteCount()) - Start;
        Disk.Heal();
        if (Result < 0) {
          ++Failures;
          EXPECT_NE(S.GetLastErrorMsg(), u"") << Result;
        }
        const State& Expected = Result < 0 ? Before : After;
        EXPECT_EQ(Snapshot(*T), Expected) << "result " << Result;
        EXPECT_EQ(Defects(*T), "") << "result " << Result;
        EXPECT_EQ(T->Close(), 0) << U8(S.GetLastErrorMsg());

        TTdbPageManager Fresh;
        auto Back = Define(S, Fresh, Os, TableFile(Work));
        ASSERT_EQ(Back->Open(false), 0) << U8(S.GetLastErrorMsg());
        ASSERT_EQ(Back->Setup(false), 0) << U8(S.GetLastErrorMsg());
        EXPECT_EQ(Snapshot(*Back), Expected) << "fresh open, result " << Result;
        EXPECT_EQ(Defects(*Back), "") << "fresh open";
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
      TTdbServices S{1};
      TTdbPageManager Pm;
      auto T = Define(S, Pm, Disk, TableFile(Work));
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
        TTdbPageManager Fresh;
        auto Back = Define(S, Fresh, Os, TableFile(Work));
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
  TTdbServices S{1};
  S.SetIsolationLevel(tilReadCommited);
  TTdbPageManager Pm;
  auto T = Define(S, Pm, Disk, TableFile(Pristine));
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


// The fault-injecting disk that also knows which open handles are of files whose
// names end in Suffix.
class SuffixKnowingDisk : public TdwFaultFileSystem {
 public:
  explicit SuffixKnowingDisk(std::u16string Suffix) : FSuffix(std::move(Suffix)) {}
  int32_t CreateFile(const std::u16string& FilePath) override { return Note(FilePath, TdwFaultFileSystem::CreateFile(FilePath)); }
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override {
    return Note(FilePath, TdwFaultFileSystem::OpenFile(FilePath, Mode));
  }

 protected:
  bool Known(int32_t Handle) const { return FKnown.count(Handle) > 0; }

 private:
  int32_t Note(const std::u16string& FilePath, int32_t Handle) {
    if (Handle >= 0 && FilePath.ends_with(FSuffix)) FKnown.insert(Handle);
    else FKnown.erase(Handle);
    return Handle;
  }
  std::u16string FSuffix;
  std::set<int32_t> FKnown;
};

// A disk that can fail the Nth write from now to files whose names end in Suffix
// (once, or from then on when Persistent); every other operation is the
// fault-injecting disk's.
class SuffixWritesFailDisk : public SuffixKnowingDisk {
 public:
  explicit SuffixWritesFailDisk(std::u16string Suffix) : SuffixKnowingDisk(std::move(Suffix)) {}
  void FailWriteTo(int32_t N, bool Persistent = false) {
    FWrites = 0;
    FFailAt = N;
    FPersistent = Persistent;
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (Fails(Handle)) return -1;
    return TdwFaultFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    if (Fails(Handle)) return -1;
    return TdwFaultFileSystem::FileWriteGather(Handle, Pos, Buffers, Count);
  }

 private:
  bool Fails(int32_t Handle) {
    if (FFailAt <= 0 || !Known(Handle)) return false;
    ++FWrites;
    if (FWrites != FFailAt && !(FPersistent && FWrites > FFailAt)) return false;
    SetLastError(ERROR_GEN_FAILURE);
    return true;
  }
  int32_t FFailAt = 0, FWrites = 0;
  bool FPersistent = false;
};

// A flush that failed writing the redo log and is made again leaves a log that
// takes the transaction back: entries written before the failure are not logged
// twice.
TEST_F(FaultedWrites, AFlushRetriedAfterAFailedLogWriteLogsEachChangeOnce) {
  CreatePristine();
  const State Before = StateOf({}, false);
  for (int32_t N = 1; N <= 3; ++N) {
    SCOPED_TRACE("failing log write " + std::to_string(N));
    ScratchDir Work;
    CopyPristineTo(Work);
    SuffixWritesFailDisk Disk(u".tdbr");
    TTdbServices S{1};
    S.SetIsolationLevel(tilReadCommited);
    TTdbPageManager Pm;
    auto T = Define(S, Pm, Disk, TableFile(Work));
    ASSERT_EQ(T->Open(false), 0);
    ASSERT_EQ(T->Setup(false), 0);
    // Three entries to log; a deletion taken back twice would bring its record back
    // twice (insertions taken back twice find nothing the second time).
    ASSERT_EQ(T->DeleteRecord(nullptr, 2), 0);
    ASSERT_EQ(Replace(*T, 5, u"Bodza"), 0);
    ASSERT_EQ(T->DeleteRecord(nullptr, 7), 0);
    Disk.FailWriteTo(N);
    // The flush fails when the failing write is one it makes; the next writer is
    // told of it once more.
    if (T->Flush(0) < 0) { EXPECT_EQ(T->BeginWrite(false), -3); }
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
      TTdbServices S{1};
      S.SetIsolationLevel(tilReadCommited);
      TTdbPageManager Pm;
      auto T = Define(S, Pm, Os, TableFile(Work));
      ASSERT_EQ(T->Open(false), 0);
      ASSERT_EQ(T->Setup(false), 0);
      ASSERT_GE(Op.Operation(*T), 0) << U8(S.GetLastErrorMsg());
      if (Flushed) { ASSERT_EQ(T->Flush(0), 0) << U8(S.GetLastErrorMsg()); }
      ASSERT_EQ(T->UndoModifications(), 0) << U8(S.GetLastErrorMsg());
      EXPECT_EQ(Snapshot(*T), Before);
      EXPECT_EQ(Defects(*T), "");
      ASSERT_EQ(T->Close(), 0) << U8(S.GetLastErrorMsg());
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
// reached the disk is not added again. (A failure after the last record page, at
// the log's mark that follows them, is met too: the changes are taken back.)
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
  int64_t Writes = 0;  // the healthy commit's, found by the first round
  for (int64_t N = 0; N == 0 || N <= Writes; ++N) {
    SCOPED_TRACE("every write failing from write " + std::to_string(N) + " of " + std::to_string(Writes));
    ScratchDir Work;
    CopyPristineTo(Work);
    RecordPagesFailDisk Disk;
    TTdbServices S{1};
    S.SetIsolationLevel(tilReadCommited);
    TTdbPageManager Pm;
    auto T = Define(S, Pm, Disk, TableFile(Work));
    ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
    ASSERT_EQ(T->DeleteRecord(nullptr, 7), 0);
    const int64_t Start = Disk.GetWriteCount();
    if (N == 0) {
      ASSERT_EQ(T->CommitModifications(), 0) << U8(S.GetLastErrorMsg());
      Writes = Disk.GetWriteCount() - Start;
      ASSERT_GT(Writes, 0);
      continue;
    }
    Disk.FailWrite(N, fkIOError, /*Persistent=*/true);
    Disk.FArmed = NoRecordPage;
    EXPECT_LT(T->CommitModifications(), 0);
    T->UndoModifications();  // fails when it has a page to write
    T->Close();
    Disk.Heal();
    ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
  }
}

// A disk on which the process dies at the Nth write from when it is armed (writes,
// gathered writes and size changes count). Torn: that write is one to the page
// journal and the first half of its bytes reached the file (the process dies with
// KNotJournal at any other write), as a journal written when the power went would be.
class DyingDisk : public SuffixKnowingDisk {
 public:
  static constexpr int KDied = 42, KNotJournal = 43;
  DyingDisk() : SuffixKnowingDisk(u".tdbj") {}
  void DieAt(int64_t N, bool Torn) {
    FWrites = 0;
    FDieAt = N;
    FTorn = Torn;
  }
  int64_t GetWrites() const { return FWrites; }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (Dies(Handle)) {
      TdwFaultFileSystem::FileWrite(Handle, Pos, Data, Count / 2);
      _exit(KDied);
    }
    return TdwFaultFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    if (Dies(Handle)) {
      if (Count > 0) TdwFaultFileSystem::FileWrite(Handle, Pos, Buffers[0].Data, Buffers[0].Count / 2);
      _exit(KDied);
    }
    return TdwFaultFileSystem::FileWriteGather(Handle, Pos, Buffers, Count);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    if (Dies(-1)) _exit(KDied);
    TdwFaultFileSystem::SetFileSize(Handle, Size);
  }
  // The removal of a log or journal is a step of its own: dying just before it
  // leaves every write done and the file still there.
  bool DeleteFile(const std::u16string& FileName) override {
    if (Dies(-1)) _exit(KDied);
    return TdwFaultFileSystem::DeleteFile(FileName);
  }

 private:
  // True when the torn write is to be made before dying; dies at once otherwise.
  bool Dies(int32_t Handle) {
    if (++FWrites != FDieAt) return false;
    if (!FTorn) _exit(KDied);
    if (Handle < 0 || !Known(Handle)) _exit(KNotJournal);
    return true;
  }
  int64_t FWrites = 0, FDieAt = 0;
  bool FTorn = false;
};

// A process killed at any write of a commit (the page journal's own writes among
// them, also torn) leaves the table, at the next open, as it was before the
// transaction.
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
  int64_t Writes = 0;
  {
    ScratchDir Work;
    CopyPristineTo(Work);
    DyingDisk Disk;
    TTdbServices S{1};
    S.SetIsolationLevel(tilReadCommited);
    TTdbPageManager Pm;
    OnDisk On = TableOn(S, Pm, Disk, Work);
    ASSERT_TRUE(ChangeInTransaction(*On.Table)) << U8(S.GetLastErrorMsg());
    Disk.DieAt(0, false);
    ASSERT_EQ(Undo ? On.Table->UndoModifications() : On.Table->CommitModifications(), 0) << U8(S.GetLastErrorMsg());
    Writes = Disk.GetWrites();
  }
  for (int64_t N = 1; N <= Writes; ++N) {
    for (bool Torn : {false, true}) {
      SCOPED_TRACE("killed at write " + std::to_string(N) + " of " + std::to_string(Writes) + (Torn ? ", torn" : ""));
      ScratchDir Work;
      CopyPristineTo(Work);
      const pid_t Child = fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        DyingDisk Disk;
        TTdbServices S{1};
        S.SetIsolationLevel(tilReadCommited);
        TTdbPageManager Pm;
        OnDisk On = TableOn(S, Pm, Disk, Work);
        if (!ChangeInTransaction(*On.Table)) _exit(2);
        Disk.DieAt(N, Torn);
        Undo ? On.Table->UndoModifications() : On.Table->CommitModifications();
        _exit(3);  // the armed write was never reached
      }
      int Status = 0;
      ASSERT_EQ(waitpid(Child, &Status, 0), Child);
      if (Torn && WIFEXITED(Status) && WEXITSTATUS(Status) == DyingDisk::KNotJournal) continue;
      ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == DyingDisk::KDied) << Status;
      ASSERT_NO_FATAL_FAILURE(ExpectAtFreshOpen(Work, Before));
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

// A disk on which the process dies at the first write to a redo log after a page
// journal's removal: a flush whose tiles are all written, its log not yet marked.
class LogMarkDiesDisk : public SuffixKnowingDisk {
 public:
  LogMarkDiesDisk() : SuffixKnowingDisk(u".tdbr") {}
  bool DeleteFile(const std::u16string& FileName) override {
    FJournalGone = FJournalGone || FileName.ends_with(u".tdbj");
    return SuffixKnowingDisk::DeleteFile(FileName);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (FJournalGone && Known(Handle)) _exit(DyingDisk::KDied);
    return SuffixKnowingDisk::FileWrite(Handle, Pos, Data, Count);
  }
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    if (FJournalGone && Known(Handle)) _exit(DyingDisk::KDied);
    return SuffixKnowingDisk::FileWriteGather(Handle, Pos, Buffers, Count);
  }

 private:
  bool FJournalGone = false;
};

TEST_F(FaultedWrites, ARollBackOfAFlushThatDiedBeforeMarkingItsLogKilledAtAnyStepIsTakenBackOnce) {
  KillRollBackAtEachStep(true);
}
TEST_F(FaultedTreeWrites, ARollBackOfAFlushThatDiedBeforeMarkingItsLogKilledAtAnyStepIsTakenBackOnce) {
  KillRollBackAtEachStep(true);
}

void FaultedWrites::KillRollBackAtEachStep(bool MarkLost) {
  CreatePristine();
  const State Before = StateOf({}, false);
  // Runs Body in a child process, which ends with _exit; its exit status.
  auto InChild = [](const std::function<void()>& Body) {
    const pid_t Child = fork();
    if (Child == 0) {
      Body();
      _exit(3);
    }
    int Status = -1;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  ScratchDir Hot;
  CopyPristineTo(Hot);
  ASSERT_EQ(InChild([&] {
              TTdbServices S{1};
              S.SetIsolationLevel(tilReadCommited);
              TTdbPageManager Pm;
              LogMarkDiesDisk Disk;
              OnDisk On = TableOn(S, Pm, MarkLost ? static_cast<TdwOSFileSystem&>(Disk) : Os, Hot);
              if (!ChangeInTransaction(*On.Table) || On.Table->Flush(0) < 0) _exit(2);
              _exit(MarkLost ? 4 : DyingDisk::KDied);
            }),
            DyingDisk::KDied);
  ASSERT_TRUE(std::filesystem::exists(Hot.File("Gyogynoveny.tdbr")));
  auto OpenOn = [this](DyingDisk& Disk, const ScratchDir& D) {
    TTdbServices S{1};
    TTdbPageManager Pm;
    OnDisk On = TableOn(S, Pm, Disk, D);
    EXPECT_EQ(On.Table->Open(false), 0) << U8(S.GetLastErrorMsg());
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
  TTdbServices S{1};
  S.SetIsolationLevel(tilReadCommited);
  TTdbPageManager Pm;
  OnDisk Torn = TableOn(S, Pm, Disk, Work);
  ASSERT_NO_FATAL_FAILURE(OpenAndChange(*Torn.Table));
  ASSERT_EQ(Torn.Table->DeleteRecord(nullptr, 7), 0);
  Disk.FailWriteTo(3, /*Persistent=*/true);  // the index mark and one tile get there
  EXPECT_LT(Torn.Table->CommitModifications(), 0);
  EXPECT_LT(Torn.Table->UndoModifications(), 0);
  ASSERT_TRUE(std::filesystem::exists(Work.File("Gyogynoveny.tdbj")));
  {
    TTdbServices Other{2};
    Other.SetLockingTimeout(200);
    TTdbPageManager Fresh;
    OnDisk Reader = TableOn(Other, Fresh, Os, Work);
    EXPECT_EQ(Reader.Table->Open(false), -104);
  }
  Torn.Table->Close();
  ExpectAtFreshOpen(Work, Before);
}

// The redo log at Path without its flush marks, as a version that wrote none left
// it: entries are walked back by their trailing lengths.
void DropFlushMarks(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  In.close();
  std::vector<std::vector<uint8_t>> Entries;
  size_t End = Bytes.size();
  while (End > TTdbRedoLog::HeaderSize) {
    const uint32_t Length = uint32_t(Bytes[End - 4]) | uint32_t(Bytes[End - 3]) << 8 |
                            uint32_t(Bytes[End - 2]) << 16 | uint32_t(Bytes[End - 1]) << 24;
    const size_t Start = End - 4 - Length;
    if (Bytes[Start] != takFlushed) Entries.emplace(Entries.begin(), Bytes.begin() + long(Start), Bytes.begin() + long(End));
    End = Start;
  }
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), TTdbRedoLog::HeaderSize);
  for (const auto& Entry : Entries) Out.write(reinterpret_cast<const char*>(Entry.data()), long(Entry.size()));
}

// A log written before flushes were marked (every change in it on disk) is still
// taken back whole by the next open.
TEST_F(FaultedWrites, ALogWithoutFlushMarksIsTakenBackWhole) {
  CreatePristine();
  const State Before = StateOf({}, false);
  TdwFaultFileSystem Disk;
  TTdbServices S{1};
  S.SetIsolationLevel(tilReadCommited);
  TTdbPageManager Pm;
  auto T = Define(S, Pm, Disk, TableFile(Pristine));
  ASSERT_NO_FATAL_FAILURE(OpenAndChange(*T));
  ASSERT_EQ(T->Flush(0), 0) << U8(S.GetLastErrorMsg());
  Disk.FailRead(1, /*Persistent=*/true);
  EXPECT_LT(T->UndoModifications(), 0);
  Disk.Heal();
  T->Close();
  const std::string Log = Pristine.File("Gyogynoveny.tdbr");
  const auto Marked = std::filesystem::file_size(Log);
  DropFlushMarks(Log);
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
    TTdbServices S{1};
    S.SetIsolationLevel(tilReadCommited);
    TTdbPageManager Pm;
    auto T = Define(S, Pm, Disk, TableFile(Work));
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
    TTdbServices S{1};
    TTdbPageManager Pm;
    auto T = Define(S, Pm, Os, TableFile(Work));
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
        TTdbServices S{1};
        TTdbPageManager Pm;
        OnDisk On = TableOn(S, Pm, Disk, Work);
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
      TTdbServices S{1};
      S.SetIsolationLevel(tilReadCommited);
      TTdbPageManager Pm;
      auto T = Define(S, Pm, Disk, TableFile(Work));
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
      TTdbServices S{2};
      TTdbPageManager Pm;
      auto T = Define(S, Pm, DiskWritable ? static_cast<TdwFileSystem&>(Os) : ReadOnlyDisk, TableFile(Work));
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
