// The container and the page manager under faults: a mixed workload of container
// changes and page-manager flushes runs over the fault-injecting file system, once for
// every fault point (a failing write, a full disk, a power cut that loses unsynced
// writes, a failing read). Afterwards a fresh open (with the real file system) must
// find a sound container whose members are exactly what they were before the
// interrupted change or exactly what that change made them. Real processes killed
// with SIGKILL get the same check. QUILLORY_LONG_SWEEPS=1 widens the sweeps.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "CompoundTestSupport.h"
#include "TdbCommon.h"
#include "TdbPageMan.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

using namespace tdb;
using namespace compoundtest;

namespace {

using TSnapshot = std::map<std::string, std::vector<uint8_t>>;  // member path -> bytes

bool LongSweeps() { return std::getenv("QUILLORY_LONG_SWEEPS") != nullptr; }

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Every member file of the container, read through a fresh client.
void SnapshotDir(TdwCompoundFileIntf& Cf, const std::string& Dir, TSnapshot& Out) {
  TdwFindFileRec Rec;
  std::vector<std::pair<std::string, bool>> Found;
  for (bool More = Cf.FindFirstFile(U16(Dir + "\\*"), faAnyFile, Rec); More; More = Cf.FindNextFile(Rec))
    Found.emplace_back(std::string(Rec.Name.begin(), Rec.Name.end()), (Rec.Attr & faDirectory) != 0);
  Cf.FindFileClose(Rec);
  for (const auto& [Name, IsDir] : Found) {
    const std::string Path = Dir.empty() ? Name : Dir + "\\" + Name;
    if (IsDir) {
      Out[Path + "\\"] = {};
      SnapshotDir(Cf, Path, Out);
      continue;
    }
    const int32_t H = Cf.OpenFile(U16(Path), fmOpenRead);
    if (H < 0) throw std::runtime_error("cannot open member " + Path);
    std::vector<uint8_t> Bytes(size_t(Cf.GetFileSize(H)));
    if (!Bytes.empty() && Cf.FileRead(H, 0, Bytes.data(), int32_t(Bytes.size())) != int32_t(Bytes.size()))
      throw std::runtime_error("cannot read member " + Path);
    Cf.CloseFile(H);
    Out[Path] = std::move(Bytes);
  }
}

// Opens the container as the next user would, checks it and reads every member.
TSnapshot CheckedSnapshot(const std::string& File) {
  TdwCompoundFileIntf Cf(U16(File));
  std::vector<std::string> Defects;
  const int32_t Count = Cf.PerformCheck([&](const std::u16string& Path, const std::u16string& Msg) {
    Defects.push_back(TdbUtf16ToUtf8(Path) + ": " + TdbUtf16ToUtf8(Msg));
  });
  EXPECT_EQ(Count, 0) << (Defects.empty() ? "" : Defects[0]);
  Cf.Open();
  TSnapshot Out;
  SnapshotDir(Cf, "", Out);
  Cf.Close();
  return Out;
}

void PutMember(TdwCompoundFileIntf& Cf, const std::string& Path, const std::vector<uint8_t>& Bytes) {
  const int32_t H = Cf.CreateFile(U16(Path));
  if (H < 0) throw std::runtime_error("cannot create " + Path);
  const bool Ok = Bytes.empty() || Cf.FileWrite(H, 0, Bytes.data(), int32_t(Bytes.size())) == int32_t(Bytes.size());
  Cf.CloseFile(H);
  if (!Ok) throw std::runtime_error("cannot write " + Path);
}

// The mixed workload. Each step is one change: it runs inside BeginUpdate/EndUpdate
// (the page-manager steps flush, which is one change of its own) and, when it
// succeeds, applies the same change to the model.
class TWorkload {
 public:
  static constexpr int32_t T = 8192;
  static constexpr int32_t BigTiles = 1786;  // the container's tile count then sits just below 1792

  // The base container every run starts from, and the model of its contents.
  static void MakeBase(const std::string& File, TSnapshot& Model) {
    TdwCompoundFileIntf Cf(U16(File));
    Cf.NewFile();
    Cf.Open();
    std::vector<uint8_t> Big(size_t(BigTiles) * T);
    for (size_t I = 0; I < Big.size(); I += T) Big[I] = uint8_t(I / T);
    PutMember(Cf, "big", Big);
    Cf.Close();
    Model = {{"big", Big}};
  }

  using TStep = std::function<void(TdwCompoundFileIntf&, TSnapshot&)>;

  TWorkload() {
    auto Change = [](auto Body) {
      return [Body](TdwCompoundFileIntf& Cf, TSnapshot& Model) {
        TSnapshot Next = Model;
        Cf.BeginUpdate();
        try {
          Body(Cf, Next);
        } catch (...) {
          Cf.EndUpdate(false);
          throw;
        }
        Cf.EndUpdate(true);
        Model = std::move(Next);
      };
    };
    FSteps = {
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // put
          M["a"] = Pattern(20000, 1);
          PutMember(Cf, "a", M["a"]);
        }),
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // directory and a member in it
          if (!Cf.CreateDir(u"dir")) throw std::runtime_error("mkdir");
          M["dir\\"] = {};
          M["dir\\b"] = Pattern(9000, 2);
          PutMember(Cf, "dir\\b", M["dir\\b"]);
        }),
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // replace, shorter
          M["a"] = Pattern(12000, 3);
          PutMember(Cf, "a", M["a"]);
        }),
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // rename
          if (!Cf.RenameFile(u"a", u"a2")) throw std::runtime_error("rename");
          M["a2"] = M["a"];
          M.erase("a");
        }),
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // an empty storage for the page manager
          M["pm"] = {};
          PutMember(Cf, "pm", M["pm"]);
        }),
        [this](TdwCompoundFileIntf& Cf, TSnapshot& M) { FlushPages(Cf, M, {0, 1, 2}); },
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // remove
          if (!Cf.DeleteFile(u"dir\\b")) throw std::runtime_error("remove");
          M.erase("dir\\b");
        }),
        Change([](TdwCompoundFileIntf& Cf, TSnapshot& M) {  // grow past 1792 tiles
          const int32_t H = Cf.OpenFile(u"big", fmOpenReadWrite);
          if (H < 0) throw std::runtime_error("open big");
          std::vector<uint8_t>& Big = M["big"];
          const std::vector<uint8_t> Tail = Pattern(size_t(8) * T, 4);
          const bool Ok = Cf.FileWrite(H, int64_t(Big.size()), Tail.data(), int32_t(Tail.size())) == int32_t(Tail.size());
          Cf.CloseFile(H);
          if (!Ok) throw std::runtime_error("grow big");
          Big.insert(Big.end(), Tail.begin(), Tail.end());
        }),
        [this](TdwCompoundFileIntf& Cf, TSnapshot& M) { FlushPages(Cf, M, {0, 2, 3}); },
    };
  }

  size_t Size() const { return FSteps.size(); }
  void Run(size_t Step, TdwCompoundFileIntf& Cf, TSnapshot& Model) { FSteps[Step](Cf, Model); }
  // Whether the failure of Step came from its page-manager flush.
  bool FlushFailed(size_t Step) const { return (Step == 5 || Step == 8) && FFlushing; }
  // After a failed flush: flushes the kept tiles again (the fault is gone).
  void Reflush(TSnapshot& Model) {
    FClient->Flush();
    Model["pm"] = FPending;
  }
  void Release() {
    FClient.reset();
  }

 private:
  // Writes a few int32 values into pages of the storage "pm" and flushes them.
  void FlushPages(TdwCompoundFileIntf& Cf, TSnapshot& M, std::vector<int32_t> Pages) {
    FClient = std::make_unique<TTdbClientStorage>(FManager, Cf, 1, nullptr);
    FClient->SetName(u"pm");
    FClient->SetPageSize(T);
    FClient->Open(false, false);
    FPending = M["pm"];
    const bool First = FPending.empty();
    for (const int32_t Page : Pages) {
      auto Site = size_t(Page) * T >= FPending.size() ? FClient->NewPage(Page) : FClient->ReadPage(Page);
      if (FPending.size() < size_t(Page + 1) * T) FPending.resize(size_t(Page + 1) * T);
      for (int32_t Offset = 0; Offset < T; Offset += 1024) {
        const int32_t Value = Page * 100000 + Offset + (First ? 1 : 7);
        Site->WriteInt32(Offset, Value);
        std::memcpy(FPending.data() + size_t(Page) * T + size_t(Offset), &Value, 4);
      }
    }
    FFlushing = true;
    FClient->Flush();
    FFlushing = false;
    M["pm"] = FPending;
    FClient.reset();
  }

  std::vector<TStep> FSteps;
  TTdbPageManager FManager;
  std::unique_ptr<TTdbClientStorage> FClient;
  std::vector<uint8_t> FPending;
  bool FFlushing = false;  // a failure came from the flush itself
};

struct TFaultCase {
  const char* Name;
  TdwFaultKind Kind;
  bool Persistent;
  bool KeepSome;  // power cut keeping a random part of the unsynced writes
};

class CompoundFaults : public ::testing::Test {
 protected:
  void SetUp() override { TWorkload::MakeBase(Dir.File("base.tdbd"), BaseModel); }

  // Runs the workload with a fault armed; returns the step it interrupted (Size()
  // when none) and leaves the container closed.
  size_t RunWithFault(TdwFaultFileSystem& Fs, TWorkload& Work, TSnapshot& Model, const TFaultCase* Case) {
    size_t Step = 0;
    {
      TdwCompoundFileIntf Cf(U16(File));
      Cf.SetOSFileSystem(&Fs);
      Cf.SetSharedAccess(false);
      try {
        Cf.Open();
      } catch (const std::exception&) {
        return 0;  // a read fault while opening: nothing changed
      }
      for (; Step < Work.Size(); ++Step) {
        try {
          Work.Run(Step, Cf, Model);
        } catch (const std::exception&) {
          // A failed page-manager flush keeps its tiles: once the cause is gone, a
          // second flush writes them.
          if (Case && Work.FlushFailed(Step) && Case->Kind != fkPowerCut) {
            Fs.Heal();
            try {
              Work.Reflush(Model);
              ++Step;
            } catch (const std::exception& E) {
              ADD_FAILURE() << "a flush after the fault was gone failed: " << E.what();
            }
          }
          break;
        }
      }
      Work.Release();
      try {
        Cf.Close();
      } catch (const std::exception&) {
        // Reported: what the close could not commit was taken back.
      }
    }
    return Step;
  }

  void Sweep(const TFaultCase& Case, bool Reads) {
    // A clean run tells how many writes and reads the workload makes.
    std::filesystem::copy_file(Dir.File("base.tdbd"), File, std::filesystem::copy_options::overwrite_existing);
    TdwFaultFileSystem Counter;
    {
      TWorkload Work;
      TSnapshot Model = BaseModel;
      ASSERT_EQ(RunWithFault(Counter, Work, Model, nullptr), Work.Size());
      ASSERT_EQ(CheckedSnapshot(File), Model);
    }
    // The model before and after each step: an interrupted step may be either.
    std::vector<TSnapshot> States{BaseModel};
    {
      TWorkload Shadow;
      TSnapshot M = BaseModel;
      std::filesystem::copy_file(Dir.File("base.tdbd"), Dir.File("shadow.tdbd"),
                                 std::filesystem::copy_options::overwrite_existing);
      TdwCompoundFileIntf Cf(U16(Dir.File("shadow.tdbd")));
      Cf.Open();
      for (size_t I = 0; I < Shadow.Size(); ++I) {
        Shadow.Run(I, Cf, M);
        States.push_back(M);
      }
      Shadow.Release();
      Cf.Close();
    }
    const int64_t Points = Reads ? Counter.GetReadCount() : Counter.GetWriteCount();
    // About fifty fault points per kind in the normal run, each kind starting at
    // another offset so that the kinds together cover more points; every point when
    // asked.
    const int64_t Stride = LongSweeps() ? 1 : std::max<int64_t>(1, Points / (Reads ? 25 : 50));
    int32_t Interrupted = 0;
    for (int64_t N = 1 + FSweeps++ % Stride; N <= Points; N += Stride) {
      SCOPED_TRACE(std::string(Case.Name) + " at operation " + std::to_string(N) + " of " + std::to_string(Points));
      std::filesystem::copy_file(Dir.File("base.tdbd"), File, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(File + ".undo");
      TdwFaultFileSystem Fs;
      if (Case.KeepSome) Fs.SetKeepSeed(uint32_t(N));
      if (Reads) Fs.FailRead(N, Case.Persistent); else Fs.FailWrite(N, Case.Kind, Case.Persistent);
      TWorkload Work;
      TSnapshot Model = BaseModel;
      const size_t Step = RunWithFault(Fs, Work, Model, &Case);
      if (Step < Work.Size()) ++Interrupted;
      const TSnapshot After = CheckedSnapshot(File);
      const TSnapshot& Before = States[std::min(Step, States.size() - 1)];
      const TSnapshot& Done = States[std::min(Step + 1, States.size() - 1)];
      EXPECT_TRUE(After == Before || After == Done) << "step " << Step << " left a mixed state";
      // A change reported as failed, by a process that lived on, is not there; unless
      // the disk failed every write from its last sync on, which leaves no way to
      // take it back either.
      if (Case.Kind != fkPowerCut && !(Case.Kind == fkIOError && Case.Persistent) && Step < Work.Size()) {
        EXPECT_TRUE(After == Before) << "step " << Step << " failed, yet its change stands";
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(Interrupted, 0) << "no fault point interrupted the workload";
  }

  ScratchDir Dir;
  std::string File = Dir.File("c.tdbd");
  TSnapshot BaseModel;
  int64_t FSweeps = 0;
};

TEST_F(CompoundFaults, EveryWriteFaultLeavesEachChangeWhollyThereOrWhollyAbsent) {
  for (const TFaultCase& Case : {TFaultCase{"failing write", fkIOError, false, false},
                                 TFaultCase{"full disk", fkDiskFull, true, false},
                                 TFaultCase{"dead disk", fkIOError, true, false}}) {
    Sweep(Case, false);
    if (HasFailure()) return;
  }
}

TEST_F(CompoundFaults, PowerCutAtEveryWriteIsRecoveredByTheNextOpen) {
  for (const TFaultCase& Case : {TFaultCase{"power cut", fkPowerCut, false, false},
                                 TFaultCase{"power cut keeping some writes", fkPowerCut, false, true}}) {
    Sweep(Case, false);
    if (HasFailure()) return;
  }
}

TEST_F(CompoundFaults, EveryReadFaultIsAnErrorNeverZeros) {
  for (const TFaultCase& Case : {TFaultCase{"failing read", fkIOError, false, false},
                                 TFaultCase{"dead reads", fkIOError, true, false}}) {
    Sweep(Case, true);
    if (HasFailure()) return;
  }
}

// Compress under faults: a failing write, a full disk or a power cut at any write of
// the copy, or at the link and the rename that put it in place, leaves the container
// under its name, sound, with every member; the file is
// either the one it was or the compressed copy, and then the original is the ".bak".
TEST(CompoundCompressFaults, AFaultAtAnyWriteOfACompressLeavesTheOldOrTheCompressedFile) {
  ScratchDir Dir;
  const std::string Base = Dir.File("base.tdbd"), File = Dir.File("c.tdbd");
  const std::string Bak = Dir.File("c.bak.tdbd"), Tmp = Dir.File("c.tmp.tdbd");
  TSnapshot Model;
  {
    TdwCompoundFileIntf Cf(U16(Base));
    Cf.NewFile();
    Cf.Open();
    PutMember(Cf, "gone", Pattern(6 * 8192, 1));  // leaves free tiles for the compress to drop
    ASSERT_TRUE(Cf.CreateDir(u"dir"));
    Model["dir\\"] = {};
    Model["dir\\b"] = Pattern(9000, 2);
    PutMember(Cf, "dir\\b", Model["dir\\b"]);
    Model["c"] = Pattern(30000, 3);
    PutMember(Cf, "c", Model["c"]);
    ASSERT_TRUE(Cf.DeleteFile(u"gone"));
    Cf.Close();
  }
  const std::vector<uint8_t> Old = ReadAll(Base);
  auto Fresh = [&] {
    std::filesystem::copy_file(Base, File, std::filesystem::copy_options::overwrite_existing);
    for (const std::string& Gone : {Bak, Tmp, File + ".undo", Tmp + ".undo"}) std::filesystem::remove(Gone);
  };
  // Runs a compress over Fs with the Nth write from its start failing (none for N 0);
  // whether it reported success.
  auto Compress = [&](TdwFaultFileSystem& Fs, int64_t N, const TFaultCase* Case) {
    Fresh();
    bool Done = false;
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.SetMaintenanceFileSystem(&Fs);
    Cf.Open();
    if (Case) Fs.FailWrite(N, Case->Kind, Case->Persistent);
    try {
      Cf.Compress();
      Done = true;
    } catch (const std::exception&) {
    }
    try {
      Cf.Close();
    } catch (const std::exception&) {
    }
    return Done;
  };
  TdwFaultFileSystem Counter;
  const int64_t Writes = [&] {
    Fresh();
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Counter);
    Cf.SetMaintenanceFileSystem(&Counter);  // its link and rename are fault points too
    Cf.Open();
    const int64_t Before = Counter.GetWriteCount();
    Cf.Compress();
    const int64_t Count = Counter.GetWriteCount() - Before;
    Cf.Close();
    return Count;
  }();
  const std::vector<uint8_t> Compressed = ReadAll(File);
  ASSERT_LT(Compressed.size(), Old.size());
  ASSERT_EQ(ReadAll(Bak), Old);
  ASSERT_EQ(CheckedSnapshot(File), Model);
  ASSERT_GT(Writes, 2);

  // Without links the old file leaves its name before the copy takes it: a crash
  // between the two renames is the one thing that case cannot survive, so only
  // failures are swept there (a refused rename puts the old file back).
  for (const bool Links : {true, false}) {
    for (const TFaultCase& Case : {TFaultCase{"failing write", fkIOError, false, false},
                                   TFaultCase{"full disk", fkDiskFull, true, false},
                                   TFaultCase{"power cut", fkPowerCut, false, false},
                                   TFaultCase{"power cut keeping some writes", fkPowerCut, false, true}}) {
      if (!Links && Case.Kind == fkPowerCut) continue;
      int32_t Refused = 0;
      for (int64_t N = 1; N <= Writes; ++N) {
        SCOPED_TRACE(std::string(Case.Name) + (Links ? "" : " without links") + " at write " + std::to_string(N) +
                     " of " + std::to_string(Writes));
        TdwFaultFileSystem Fs;
        Fs.SetNoLinks(!Links);
        if (Case.KeepSome) Fs.SetKeepSeed(uint32_t(N));
        const bool Done = Compress(Fs, N, &Case);
        Refused += !Done;
        EXPECT_EQ(CheckedSnapshot(File), Model);
        // The copy carries the time it was made, so the compressed file is told by its
        // length; its members are checked above.
        const std::vector<uint8_t> Now = ReadAll(File);
        const bool IsCompressed = Now.size() == Compressed.size();
        EXPECT_TRUE(Now == Old || IsCompressed);
        if (Done) {
          EXPECT_TRUE(IsCompressed);
        }
        if (IsCompressed) {
          EXPECT_EQ(ReadAll(Bak), Old);
        }
        // A refused compress takes its copy away (a power cut may leave it, as a crash
        // would; it is never taken for the container).
        if (!Done && Case.Kind != fkPowerCut) {
          EXPECT_FALSE(std::filesystem::exists(Tmp));
        }
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GT(Refused, 0) << Case.Name << ": no fault point refused the compress";
    }
  }
}

// Leaves File with a change of member "a" cut by a power failure after its journal was
// synced: the journal hot and, when Torn, part of the change in the container.
bool CutAChangeShort(const std::string& File, bool Torn) {
  const std::string Journal = File + ".undo";
  const std::vector<uint8_t> Before = ReadAll(File);
  for (int64_t N = 1; N < 40; ++N) {
    for (uint32_t Seed = 1; Seed <= (Torn ? 8u : 1u); ++Seed) {
      WriteAll(File, Before);
      std::filesystem::remove(Journal);
      TdwFaultFileSystem Fs;
      if (Torn) Fs.SetKeepSeed(Seed);
      {
        TdwCompoundFileIntf Cf(U16(File));
        Cf.SetOSFileSystem(&Fs);
        Cf.Open();
        try {
          Cf.BeginUpdate();
          PutMember(Cf, "a", Pattern(50000, 3));
          Fs.FailWrite(N, fkPowerCut);
          Cf.EndUpdate(true);
        } catch (const std::exception&) {
        }
        try {
          Cf.Close();
        } catch (const std::exception&) {
        }
      }
      const std::vector<uint8_t> J = std::filesystem::exists(Journal) ? ReadAll(Journal) : std::vector<uint8_t>{};
      const bool Hot = Fs.GetPoweredOff() && J.size() > 32 && uint32_t(Le32(J, 0)) == 0xD9B5C3A7u;
      if (Hot && (!Torn || ReadAll(File) != Before)) return true;
    }
  }
  WriteAll(File, Before);
  return false;
}

// A hot journal is played over its own container only: when the container was
// replaced by a shorter one, the open refuses and touches neither file; with the
// container back, the next open takes the interrupted change back.
TEST(CompoundJournal, AHotJournalIsNeverPlayedOverAnotherContainer) {
  ScratchDir Dir;
  const std::string File = Dir.File("j.tdbd"), Journal = File + ".undo";
  for (const auto& [Path, Bytes] : {std::pair{File, Pattern(50000, 1)}, std::pair{Dir.File("other.tdbd"), Pattern(10, 2)}}) {
    TdwCompoundFileIntf Cf(U16(Path));
    Cf.NewFile();
    Cf.Open();
    PutMember(Cf, "a", Bytes);
    Cf.Close();
  }
  ASSERT_TRUE(CutAChangeShort(File, false)) << "no power cut left a hot journal";
  const std::vector<uint8_t> HotJournal = ReadAll(Journal);
  std::filesystem::copy_file(File, Dir.File("torn.tdbd"), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(Dir.File("other.tdbd"), File, std::filesystem::copy_options::overwrite_existing);
  {
    TdwCompoundFileIntf Cf(U16(File));
    EXPECT_THROW(Cf.Open(), EInOutError);
  }
  EXPECT_EQ(ReadAll(File), ReadAll(Dir.File("other.tdbd")));
  EXPECT_EQ(ReadAll(Journal), HotJournal);
  std::filesystem::copy_file(Dir.File("torn.tdbd"), File, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(CheckedSnapshot(File), (TSnapshot{{"a", Pattern(50000, 1)}}));
}

}  // namespace

namespace {

// A small change costs two or three syncs when durable, none when syncing is off, and
// never a copy of the container (the journal holds only the tiles it overwrote).
TEST(CompoundDurability, ASmallCommitCostsAFewSyncsAndNoCopy) {
  ScratchDir Dir;
  const std::string File = Dir.File("d.tdbd");
  TSnapshot Model;
  TWorkload::MakeBase(File, Model);  // about 14 MB
  for (const bool Durable : {true, false}) {
    SCOPED_TRACE(Durable ? "durable" : "not synced");
    TdwFaultFileSystem Fs;
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.SetSharedAccess(false);
    Cf.SetSynchronous(Durable);
    Cf.Open();
    Cf.BeginUpdate();
    PutMember(Cf, "small", Pattern(100, 7));
    const int64_t SyncsBefore = Fs.GetSyncCount();
    Cf.EndUpdate(true);
    const int64_t Syncs = Fs.GetSyncCount() - SyncsBefore;
    if (Durable) {
      EXPECT_GE(Syncs, 2);
      EXPECT_LE(Syncs, 3);
    } else {
      EXPECT_EQ(Syncs, 0);
    }
    EXPECT_LT(std::filesystem::file_size(File + ".undo"), 8u * 8192u);
    Cf.Close();
    EXPECT_FALSE(std::filesystem::exists(File + ".undo"));  // gone with the last user
    EXPECT_EQ(CheckedSnapshot(File).at("small"), Pattern(100, 7));
  }
}

// One change failed at each of its writes and syncs in turn (the journal's, the
// container's, the last sync after the commit record): an update that reports
// failure is absent, for the process that made it and at a fresh open; one that
// reports success is there.
TEST(CompoundDurability, AChangeReportedAsFailedIsAbsentWhereverItFailed) {
  ScratchDir Dir;
  const std::string Base = Dir.File("base.tdbd");
  {
    TdwCompoundFileIntf Cf(U16(Base));
    Cf.NewFile();
    Cf.Open();
    PutMember(Cf, "kept", Pattern(30000, 1));
    Cf.Close();
  }
  const std::string File = Dir.File("c.tdbd");
  bool Failed = false;
  for (int64_t N = 1;; ++N) {
    SCOPED_TRACE("operation " + std::to_string(N));
    std::filesystem::copy_file(Base, File, std::filesystem::copy_options::overwrite_existing);
    TdwFaultFileSystem Fs;
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.SetSharedAccess(false);
    Cf.Open();
    const int64_t Start = Fs.GetWriteCount();
    Fs.FailWrite(N, fkIOError);
    bool Committed = true;
    try {
      Cf.BeginUpdate();
      PutMember(Cf, "new", Pattern(20000, 2));
      PutMember(Cf, "kept", Pattern(30000, 3));  // overwrites tiles: before-images needed
      Cf.EndUpdate(true);
    } catch (const std::exception&) {
      Committed = false;
    }
    const bool Reached = Fs.GetWriteCount() - Start >= N;
    Fs.Heal();
    TSnapshot Seen;
    SnapshotDir(Cf, "", Seen);
    Cf.Close();
    const TSnapshot Fresh = CheckedSnapshot(File);
    const TSnapshot Before{{"kept", Pattern(30000, 1)}};
    const TSnapshot After{{"kept", Pattern(30000, 3)}, {"new", Pattern(20000, 2)}};
    EXPECT_EQ(Seen, Committed ? After : Before);
    EXPECT_EQ(Fresh, Committed ? After : Before);
    Failed |= !Committed;
    if (!Reached || HasFailure()) break;
  }
  EXPECT_TRUE(Failed);
}

// A process keeps members x (50 tiles) and y (half a tile) open and has looked far
// into x. One change cuts x to 10 tiles and writes y over 40 tiles, which takes the
// tiles x gave up; it fails at each of its writes and syncs in turn. With the disk
// working again, the same process writes into x and rewrites y over 45 tiles. Where
// the first change was taken back, nothing it taught the process about the chains
// may steer these writes: at a fresh open x and y hold exactly what was written and
// the container checks clean.
TEST(CompoundDurability, AChangeTakenBackLeavesNoStaleChainBehind) {
  constexpr int32_t T = 8192;
  ScratchDir Dir;
  const std::string Base = Dir.File("base.tdbd");
  const std::vector<uint8_t> X = Pattern(size_t(50) * T, 1);
  {
    TdwCompoundFileIntf Cf(U16(Base));
    Cf.NewFile();
    Cf.Open();
    PutMember(Cf, "x", X);
    PutMember(Cf, "y", Pattern(T / 2, 2));
    Cf.Close();
  }
  const std::string File = Dir.File("c.tdbd");
  const std::vector<uint8_t> Mark = Pattern(T, 4), Y = Pattern(size_t(45) * T, 5);
  bool Failed = false;
  for (int64_t N = 1;; ++N) {
    SCOPED_TRACE("operation " + std::to_string(N));
    std::filesystem::copy_file(Base, File, std::filesystem::copy_options::overwrite_existing);
    TdwFaultFileSystem Fs;
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.SetSharedAccess(false);
    Cf.Open();
    const int32_t Hx = Cf.OpenFile(u"x", fmOpenReadWrite), Hy = Cf.OpenFile(u"y", fmOpenReadWrite);
    ASSERT_GE(Hx, 0);
    ASSERT_GE(Hy, 0);
    uint8_t Probe[64];
    ASSERT_EQ(Cf.FileRead(Hx, int64_t(47) * T + 3, Probe, sizeof Probe), int32_t(sizeof Probe));
    const int64_t Start = Fs.GetWriteCount();
    Fs.FailWrite(N, fkIOError);
    bool Committed = false;
    try {
      Cf.BeginUpdate();
      try {
        Cf.SetFileSize(Hx, int64_t(10) * T);
        const std::vector<uint8_t> Grown = Pattern(size_t(40) * T, 3);
        if (Cf.FileWrite(Hy, 0, Grown.data(), int32_t(Grown.size())) != int32_t(Grown.size()))
          throw std::runtime_error("write y");
        if (Cf.FileRead(Hy, int64_t(38) * T, Probe, sizeof Probe) != int32_t(sizeof Probe))
          throw std::runtime_error("read y");
      } catch (...) {
        Cf.EndUpdate(false);
        throw;
      }
      Cf.EndUpdate(true);
      Committed = true;
    } catch (const std::exception&) {
    }
    const bool Reached = Fs.GetWriteCount() - Start >= N;
    Fs.Heal();
    Cf.BeginUpdate();
    EXPECT_EQ(Cf.FileWrite(Hx, int64_t(5) * T, Mark.data(), T), T);
    EXPECT_EQ(Cf.FileWrite(Hy, 0, Y.data(), int32_t(Y.size())), int32_t(Y.size()));
    Cf.EndUpdate(true);
    Cf.CloseFile(Hx);
    Cf.CloseFile(Hy);
    Cf.Close();
    std::vector<uint8_t> WantX(X.begin(), Committed ? X.begin() + 10 * T : X.end());
    std::copy(Mark.begin(), Mark.end(), WantX.begin() + 5 * T);
    EXPECT_EQ(CheckedSnapshot(File), (TSnapshot{{"x", WantX}, {"y", Y}}));
    Failed |= !Committed;
    if (!Reached || HasFailure()) break;
  }
  EXPECT_TRUE(Failed);
}

// A new container "f.tdbd" in Dir with one member, "kept"; its path.
std::string ContainerKeeping(ScratchDir& Dir) {
  const std::string File = Dir.File("f.tdbd");
  TdwCompoundFileIntf Cf(U16(File));
  Cf.NewFile();
  Cf.Open();
  PutMember(Cf, "kept", Pattern(5000, 1));
  Cf.Close();
  return File;
}

// Writes a member "lost" of Cf whose commit, made when the member closes, fails where
// no caller hears it (the commit is taken back); then the disk works again.
void LoseACommit(TdwCompoundFileIntf& Cf, TdwFaultFileSystem& Fs) {
  Fs.FailWrite(1, fkIOError);
  const int32_t H = Cf.CreateFile(u"lost");
  ASSERT_GE(H, 0);
  const std::vector<uint8_t> Bytes = Pattern(20000, 2);
  EXPECT_EQ(Cf.FileWrite(H, 0, Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
  Cf.CloseFile(H);
  Fs.Heal();
}

// Closing a member (as destructors do) never raises, also when the disk fails; the
// error comes with the next call that can report it, and the change is taken back.
TEST(CompoundDurability, ClosingUnderAFailingDiskNeverRaises) {
  ScratchDir Dir;
  const std::string File = ContainerKeeping(Dir);
  TdwFaultFileSystem Fs;
  {
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.SetSharedAccess(false);
    Cf.Open();
    Fs.FailWrite(1, fkIOError, true);
    {
      TdwFileSystemStream Stream(u"lost", fmCreate, Cf);
      const std::vector<uint8_t> Bytes = Pattern(20000, 2);
      EXPECT_EQ(Stream.Write(Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
    }  // the stream's destructor closes the member: its commit fails, nothing raises
    {
      // The engine stream reports by result: its next write is refused with the lost
      // commit's error, and its destructor closes whatever it holds.
      TdwFileSystemTdbStream TdbStream(Cf);
      EXPECT_NE(TdbStream.Rewrite(u"lost2", fmOpenReadWrite, 0), 0);
    }
    EXPECT_NO_THROW(Cf.Close());  // reported once, by the refused write
  }
  const TSnapshot After = CheckedSnapshot(File);
  EXPECT_EQ(After.size(), 1u);
  EXPECT_EQ(After.at("kept"), Pattern(5000, 1));
}

// Two clients of one container in one process: a commit that fails where no caller
// can hear it (a member's close) is reported to the client whose writes were taken
// back, not used up by the other client's next change; a client that leaves with
// writes not yet committed hears of their commit at its own close.
TEST(CompoundDurability, ADeferredCommitErrorReachesTheClientThatWrote) {
  ScratchDir Dir;
  const std::string File = ContainerKeeping(Dir);
  for (const bool CloseMemberFirst : {true, false}) {
    SCOPED_TRACE(CloseMemberFirst ? "member closed before" : "member closed by the client's close");
    TdwFaultFileSystem Fs;
    TdwCompoundFileIntf Writer(U16(File)), Other(U16(File));
    for (TdwCompoundFileIntf* Cf : {&Writer, &Other}) {
      Cf->SetOSFileSystem(&Fs);
      Cf->Open();
    }
    Fs.FailWrite(1, fkIOError, true);
    const int32_t H = Writer.CreateFile(u"lost");
    ASSERT_GE(H, 0);
    const std::vector<uint8_t> Bytes = Pattern(20000, 2);
    EXPECT_EQ(Writer.FileWrite(H, 0, Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
    if (CloseMemberFirst) {
      Writer.CloseFile(H);  // its commit fails; nothing raises here
      Fs.Heal();
      Other.BeginUpdate();  // wrote nothing: nothing to hear
      Other.EndUpdate(true);
    }
    EXPECT_THROW(Writer.Close(), EdwCompoundFileError);
    Fs.Heal();
    EXPECT_NO_THROW(Other.Close());
    const TSnapshot After = CheckedSnapshot(File);
    EXPECT_EQ(After.size(), 1u);
    EXPECT_EQ(After.at("kept"), Pattern(5000, 1));
  }
}

}  // namespace

// A commit that failed where no caller could hear it (a member's close) took back the
// client's writes; the client's next write is refused with the error instead of
// landing on a container that silently lacks the earlier ones. Once told, it writes
// again, and its close does not report the same failure twice.
TEST(CompoundDurability, TheNextWriteAfterALostCommitIsRefused) {
  ScratchDir Dir;
  const std::string File = ContainerKeeping(Dir);
  using TWriteStep = std::function<bool(TdwCompoundFileIntf&)>;
  const std::vector<std::pair<const char*, TWriteStep>> Steps = {
      {"create", [](TdwCompoundFileIntf& Cf) { const int32_t H = Cf.CreateFile(u"next");
                                               if (H >= 0) Cf.CloseFile(H);
                                               return H >= 0; }},
      {"write", [](TdwCompoundFileIntf& Cf) { const int32_t H = Cf.OpenFile(u"kept", fmOpenReadWrite);
                                              const uint8_t Byte = 7;
                                              const bool Ok = Cf.FileWrite(H, 0, &Byte, 1) == 1;
                                              Cf.CloseFile(H);
                                              return Ok; }},
      {"delete", [](TdwCompoundFileIntf& Cf) { return Cf.DeleteFile(u"kept"); }},
      {"truncate", [](TdwCompoundFileIntf& Cf) { const int32_t H = Cf.OpenFile(u"kept", fmOpenReadWrite);
                                                 bool Ok = true;
                                                 try {
                                                   Cf.SetFileSize(H, 10);
                                                 } catch (const EInOutError&) {
                                                   Ok = false;
                                                 }
                                                 Cf.CloseFile(H);
                                                 return Ok; }},
  };
  for (const auto& [Name, Step] : Steps) {
    SCOPED_TRACE(Name);
    TdwFaultFileSystem Fs;
    TdwCompoundFileIntf Cf(U16(File));
    Cf.SetOSFileSystem(&Fs);
    Cf.Open();
    LoseACommit(Cf, Fs);  // its commit fails and is taken back; nothing raises here
    EXPECT_FALSE(Step(Cf));
    EXPECT_NE(Cf.GetLastError(), 0u);
    EXPECT_NE(Cf.GetLastError(), uint32_t(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(Step(Cf));
    EXPECT_NO_THROW(Cf.Close());
    const TSnapshot After = CheckedSnapshot(File);
    EXPECT_EQ(After.count("lost"), 0u);
    // Put the container back for the next step.
    TdwCompoundFileIntf Again(U16(File));
    Again.Open();
    for (const char* Member : {"next", "kept"}) Again.DeleteFile(U16(Member));
    PutMember(Again, "kept", Pattern(5000, 1));
    Again.Close();
  }
}

// A client whose write was refused (another client held the change) wrote nothing: a
// later commit that fails unheard is not its to hear, and its next write goes through.
TEST(CompoundDurability, ARefusedWriteIsNoWrite) {
  ScratchDir Dir;
  const std::string File = ContainerKeeping(Dir);
  TdwFaultFileSystem Fs;
  TdwCompoundFileIntf Writer(U16(File)), Bystander(U16(File));
  for (TdwCompoundFileIntf* Cf : {&Writer, &Bystander}) {
    Cf->SetOSFileSystem(&Fs);
    Cf->Open();
  }
  const int32_t Kept = Bystander.OpenFile(u"kept", fmOpenReadWrite);
  ASSERT_GE(Kept, 0);
  Writer.BeginUpdate();
  EXPECT_LT(Bystander.CreateFile(u"refused"), 0);
  EXPECT_EQ(Bystander.GetLastError(), uint32_t(ERROR_SHARING_VIOLATION));
  EXPECT_THROW(Bystander.SetFileSize(Kept, 10), EInOutError);  // never a silent no-op
  Bystander.CloseFile(Kept);
  PutMember(Writer, "first", Pattern(100, 3));
  Fs.FailWrite(1, fkIOError);
  EXPECT_ANY_THROW(Writer.EndUpdate(true));  // heard by the writer itself
  LoseACommit(Writer, Fs);  // its commit fails unheard: the writer's to hear
  PutMember(Bystander, "mine", Pattern(300, 4));
  EXPECT_NO_THROW(Bystander.Close());
  EXPECT_LT(Writer.CreateFile(u"after"), 0);
  EXPECT_NO_THROW(Writer.Close());
  const TSnapshot After = CheckedSnapshot(File);
  EXPECT_EQ(After.count("mine"), 1u);
  EXPECT_EQ(After.count("lost"), 0u);
  EXPECT_EQ(After.count("first"), 0u);
}

// A compress after a lost commit reports it first and changes nothing; the container
// stays open and the next compress goes through.
TEST(CompoundDurability, ACompressAfterALostCommitReportsItFirst) {
  ScratchDir Dir;
  const std::string File = ContainerKeeping(Dir);
  TdwFaultFileSystem Fs;
  TdwCompoundFileIntf Cf(U16(File));
  Cf.SetOSFileSystem(&Fs);
  Cf.Open();
  LoseACommit(Cf, Fs);  // its commit fails and is taken back
  EXPECT_THROW(Cf.Compress(), EdwCompoundFileError);
  EXPECT_TRUE(Cf.GetIsOpen());
  EXPECT_FALSE(std::filesystem::exists(Dir.File("f.bak.tdbd")));
  EXPECT_NO_THROW(Cf.Compress());
  EXPECT_TRUE(Cf.GetIsOpen());
  EXPECT_NO_THROW(Cf.Close());
  EXPECT_EQ(CheckedSnapshot(File), (TSnapshot{{"kept", Pattern(5000, 1)}}));
}
