// The herb table under faults: the fixture of the table fault tests. It makes a
// pristine table once (twelve herbs over and over, with memos and pictures, indexed
// by name both ways), copies it for every try, opens sessions on it over any disk
// (a fault-injecting file system, one that kills the process at a chosen write),
// reads everything the table holds, and checks a fresh open.
//
// A table lives in a directory of files, or (FContainer) as members of a single-file
// database with its lock file, redo log and page journal beside the container; it is
// a heap, or (FTree) a B+ organised table led by a record id; enciphered with
// FCipher (Rijndael unless set, emNone for none); alone or (FShared) shared through a
// lock file as a session keeps it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "../../types/tests/TypesTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace tablefaults {

using compoundtest::ScratchDir;
using test::U8;

inline constexpr const char16_t* KPassword = u"Kamilla-Zsálya-7";

inline const TTdbDataType* Text(int16_t Code, int32_t Length) {
  return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
}

// A level-6 table of that name in Hungarian order, enciphered with Method (none: emNone).
inline std::unique_ptr<TTdbBaseTable> Define(TTdbServices& S, TTdbPageManager& Pm, TdwFileSystem& Fs,
                                             const std::u16string& File, TdwEncryptionMethod Method = emRijndael) {
  auto T = std::make_unique<TTdbBaseTable>(S, Pm, Fs);
  T->SetFileName(File);
  T->SetLevel(6);
  T->SetCollationName(u"Hungarian");
  if (Method != emNone) {
    T->GetCryptor().SetEncryptionMethod(Method);
    T->GetCryptor().SetKey(KPassword);
  }
  return T;
}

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
inline std::ostream& operator<<(std::ostream& Out, const State& S) {
  Out << S.Rows.size() << " rows:";
  for (const Row& R : S.Rows) Out << ' ' << U8(R.Name) << '/' << R.Memo.size() << '/' << R.Picture.size();
  for (const auto& W : S.Walks) {
    Out << " |";
    for (int32_t N : W) Out << ' ' << N;
  }
  return Out;
}

inline const std::u16string KHerbs[] = {u"Kamilla", u"Bazsalikom", u"Citromfű", u"Zsálya", u"Ánizs", u"Menta",
                                        u"Levendula", u"Kakukkfű", u"Orbáncfű", u"Csalán", u"Édeskömény", u"Útifű"};

inline std::string PictureOf(const std::u16string& Name, size_t Size) {
  std::string P(Size, '\0');
  for (size_t I = 0; I < Size; ++I) P[I] = char(I * 11 + Name[0]);
  return P;
}
inline std::u16string MemoOf(const std::u16string& Name) {
  std::u16string M;
  while (M.size() < 900) M += u"Leírás: " + Name + u". ";
  return M;
}

// The points of a sweep over Count writes (1 to Count): every one with
// QUILLORY_LONG_SWEEPS=1, else the first and last few and an even spread between.
inline std::vector<int64_t> SweepPoints(int64_t Count) {
  std::vector<int64_t> Points;
  const char* Long = std::getenv("QUILLORY_LONG_SWEEPS");
  const int64_t Step = Long && std::string(Long) == "1" ? 1 : std::max<int64_t>(1, Count / 10);
  for (int64_t N = 1; N <= Count; ++N)
    if (N <= 3 || N > Count - 3 || N % Step == 0) Points.push_back(N);
  return Points;
}

// Runs Body in a child process, which ends with _exit (3 when Body returns); its
// exit status, or -1 when it did not exit.
inline int InChild(const std::function<void()>& Body) {
  const pid_t Child = fork();
  if (Child == 0) {
    Body();
    _exit(3);
  }
  int Status = -1;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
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
  // The writes to those files since FailWriteTo.
  int32_t GetWrites() const { return FWrites; }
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
    if (!Known(Handle)) return false;
    ++FWrites;
    if (FFailAt <= 0) return false;
    if (FWrites != FFailAt && !(FPersistent && FWrites > FFailAt)) return false;
    SetLastError(ERROR_GEN_FAILURE);
    return true;
  }
  int32_t FFailAt = 0, FWrites = 0;
  bool FPersistent = false;
};

// A disk on which the process dies at the Nth write from when it is armed (writes,
// gathered writes, size changes and removals count). Torn: that write is one to the
// page journal and the first half of its bytes reached the file (the process dies
// with KNotJournal at any other write), as a journal written when the power went
// would be. It does not sync (a killed process, not a lost system). Counting, it
// keeps a trail of the writes: 'j' to the page journal, 'r' the removal of a redo
// log, 'w' any other.
class DyingDisk : public SuffixKnowingDisk {
 public:
  static constexpr int KDied = 42, KNotJournal = 43;
  DyingDisk() : SuffixKnowingDisk(u".tdbj") { SetSynchronous(false); }
  void DieAt(int64_t N, bool Torn) {
    FWrites = 0;
    FDieAt = N;
    FTorn = Torn;
    FTrail.clear();
  }
  int64_t GetWrites() const { return FWrites; }
  const std::string& GetTrail() const { return FTrail; }
  // The write at which a change counts, from the trail of a healthy run: the removal of
  // the redo log when it comes after the journal's last write (a transaction whose
  // log held entries), else the first write of the journal's last run (its header
  // cleared).
  static int64_t CommitPoint(const std::string& Trail) {
    const size_t LastJournal = Trail.rfind('j');
    const size_t LogGone = Trail.rfind('r');
    if (LogGone != std::string::npos && (LastJournal == std::string::npos || LogGone > LastJournal))
      return int64_t(LogGone) + 1;
    size_t First = LastJournal;
    while (First > 0 && Trail[First - 1] == 'j') --First;
    return int64_t(First) + 1;
  }
  // (The fault-injecting disk writes through FileWriteGather, where the write counts.)
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override {
    if (Dies(Handle, 'w')) {
      if (Count > 0) TdwFaultFileSystem::FileWrite(Handle, Pos, Buffers[0].Data, Buffers[0].Count / 2);
      _exit(KDied);
    }
    return TdwFaultFileSystem::FileWriteGather(Handle, Pos, Buffers, Count);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    if (Dies(-1, 'w')) _exit(KDied);
    TdwFaultFileSystem::SetFileSize(Handle, Size);
  }
  // The removal of a log or journal is a step of its own: dying just before it
  // leaves every write done and the file still there.
  bool DeleteFile(const std::u16string& FileName) override {
    if (Dies(-1, FileName.ends_with(u".tdbr") ? 'r' : 'w')) _exit(KDied);
    return TdwFaultFileSystem::DeleteFile(FileName);
  }

 private:
  // True when the torn write is to be made before dying; dies at once otherwise.
  bool Dies(int32_t Handle, char Kind) {
    FTrail += Handle >= 0 && Known(Handle) ? 'j' : Kind;
    if (++FWrites != FDieAt) return false;
    if (!FTorn) _exit(KDied);
    if (Handle < 0 || !Known(Handle)) _exit(KNotJournal);
    return true;
  }
  int64_t FWrites = 0, FDieAt = 0;
  bool FTorn = false;
  std::string FTrail;
};

// A disk on which the process dies (with DyingDisk::KDied) as a flush is about to
// clear its page journal, every file of the flush written, once armed: the journal is
// left holding the tiles' images.
class JournalClearDiesDisk : public SuffixKnowingDisk {
 public:
  JournalClearDiesDisk() : SuffixKnowingDisk(u".tdbj") { SetSynchronous(false); }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    const auto* P = static_cast<const uint8_t*>(Data);
    if (FArmed && Known(Handle) && Pos == 0 && Count == 32 && std::all_of(P, P + Count, [](uint8_t B) { return B == 0; }))
      _exit(DyingDisk::KDied);
    return SuffixKnowingDisk::FileWrite(Handle, Pos, Data, Count);
  }
  bool FArmed = true;
};

class TableFaults : public ::testing::Test {
 protected:
  static constexpr int32_t KRows = 400;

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
      Out.Container->SetSynchronous(Disk.GetSynchronous());
      if (Create) Out.Container->NewFile();
      Out.Container->Open();
    }
    Out.Table = Define(S, Pm, Out.Files(Disk), FContainer ? std::u16string(u"Gyogynoveny.tdbt") : TableFile(D), FCipher);
    if (FContainer || FShared) Out.Table->SetLockFileSystem(&Disk, D.File16("Gyogynoveny"));
    if (FShared) {
      Out.Table->SetRights(15);  // without exclusive use
      S.SetStation(1);
    }
    return Out;
  }

  // One session on the table in D: its services (handle Hdl, the isolation level
  // given), its page manager and the table on Disk, not opened yet. Disk must outlive it.
  struct TSession {
    explicit TSession(uint16_t Hdl) : S{Hdl} {}
    TTdbServices S;
    TTdbPageManager Pm;
    OnDisk On;
    TTdbBaseTable& T() { return *On.Table; }
    std::string Error() { return U8(S.GetLastErrorMsg()); }
  };
  std::unique_ptr<TSession> SessionOn(TdwOSFileSystem& Disk, const ScratchDir& D,
                                      TTdbIsolationLevel Isolation = tilNone, uint16_t Hdl = 1) {
    auto Session = std::make_unique<TSession>(Hdl);
    Session->S.SetIsolationLevel(Isolation);
    Session->On = TableOn(Session->S, Session->Pm, Disk, D);
    return Session;
  }

  // The herb table with a name index both ways, FRows herbs with memos and pictures;
  // led by a record id, it is kept in a B+ tree.
  void CreatePristine() {
    TTdbServices S{1};
    TTdbPageManager Pm;
    Os.SetSynchronous(false);  // made once, not under test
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
    for (int32_t I = 0; I < FRows; ++I)
      ASSERT_GT(Append(*T, KHerbs[I % std::size(KHerbs)] + u" " + TTdbRelation::Number(I), 300 + 37 * (I % 40)), 0);
    ASSERT_EQ(T->Close(), 0);
    Os.SetSynchronous(true);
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
    auto Session = SessionOn(Os, Work);
    TTdbBaseTable& T = Session->T();
    EXPECT_EQ(T.Open(false), 0);
    EXPECT_EQ(T.Setup(false), 0);
    if (Run) {
      EXPECT_GE(Operation(T), 0) << Session->Error();
    }
    return Snapshot(T);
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
  // Within the session's transaction: a herb appended, records 2 and 7 deleted,
  // record 5 renamed; true when every change succeeded.
  bool ChangeInTransaction(TTdbBaseTable& T) {
    return T.Open(false) == 0 && T.Setup(false) == 0 && Append(T, u"Gyermekláncfű", 900) > 0 &&
           T.DeleteRecord(nullptr, 2) == 0 && Replace(T, 5, u"Bodza") == 0 && T.DeleteRecord(nullptr, 7) == 0;
  }

  // Another session opening the table afresh reads Expected, the check finds nothing
  // wrong, and no redo log or page journal is left.
  void ExpectAtFreshOpen(const ScratchDir& D, const State& Expected) {
    auto Other = SessionOn(Os, D, tilNone, 2);
    TTdbBaseTable& Back = Other->T();
    ASSERT_EQ(Back.Open(false), 0) << Other->Error();
    ASSERT_EQ(Back.Setup(false), 0) << Other->Error();
    EXPECT_FALSE(std::filesystem::exists(D.File("Gyogynoveny.tdbr")));
    EXPECT_FALSE(std::filesystem::exists(D.File("Gyogynoveny.tdbj")));
    EXPECT_EQ(Snapshot(Back), Expected);
    EXPECT_EQ(Defects(Back), "");
  }

  int32_t FRows = KRows;
  bool FTree = false;
  bool FContainer = false;
  bool FShared = false;
  TdwEncryptionMethod FCipher = emRijndael;
  ScratchDir Pristine;
  TdwOSFileSystem Os;
};

}  // namespace tablefaults
}  // namespace tdb
