// Sharing one container between clients of a process and between processes: brackets,
// the lock bytes 768..777 as another process sees them, the change-counter refresh,
// the background release of idle locks, exclusive opens, and writers killed at random
// moments.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "CompoundTestSupport.h"
#include "TdbCommon.h"
#include "dwCompoundFile.h"

using namespace tdb;
using namespace compoundtest;
using namespace std::chrono_literals;

namespace {

// The lock bytes another open file description sees held.
std::vector<int> HeldLockBytes(const std::string& Path) {
  std::vector<int> Held;
  const int Fd = open(Path.c_str(), O_RDWR);
  for (int Byte = 768; Byte < 778; ++Byte) {
    struct flock Fl {};
    Fl.l_type = F_WRLCK;
    Fl.l_whence = SEEK_SET;
    Fl.l_start = Byte;
    Fl.l_len = 1;
    EXPECT_EQ(fcntl(Fd, F_OFD_GETLK, &Fl), 0);
    if (Fl.l_type != F_UNLCK) Held.push_back(Byte);
  }
  close(Fd);
  return Held;
}

// A client of its own of container Name (children must never share the parent's
// implementation).
std::unique_ptr<TdwCompoundFileIntf> OpenClient(const std::u16string& Name, bool Shared) {
  auto Cf = std::make_unique<TdwCompoundFileIntf>(Name);
  Cf->SetSharedAccess(Shared);
  Cf->Open();
  return Cf;
}

// In a child process: the container of argument "file" (a scratch path, ASCII).
std::u16string ChildName() {
  const std::string Path = proctest::Arg("file");
  return std::u16string(Path.begin(), Path.end());
}
std::unique_ptr<TdwCompoundFileIntf> ChildClient(bool Shared = false) { return OpenClient(ChildName(), Shared); }

class CompoundSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    TdwCompoundFileIntf Cf(FName);
    Cf.NewFile();
    Cf.Open();
    const int32_t H = Cf.CreateFile(u"m");
    ASSERT_EQ(Cf.FileWrite(H, 0, "old-contents", 12), 12);
    Cf.CloseFile(H);
    Cf.Close();
  }

  std::unique_ptr<TdwCompoundFileIntf> Client(bool Shared = false) { return OpenClient(FName, Shared); }
  // The arguments of a child working on the container, with Signals.
  proctest::TArgs ChildArgs(proctest::TArgs More = {}) {
    More.push_back({"file", FPath});
    return More;
  }

  std::string ReadMember(TdwCompoundFileIntf& Cf) {
    const int32_t H = Cf.OpenFile(u"m", 0);
    if (H < 0) return "<refused " + std::to_string(Cf.GetLastError()) + ">";
    std::string S(12, '\0');
    const int32_t N = Cf.FileRead(H, 0, S.data(), 12);
    Cf.CloseFile(H);
    return N == 12 ? S : "<refused " + std::to_string(Cf.GetLastError()) + ">";
  }

  ScratchDir FDir;
  std::u16string FName = FDir.File16("s.tdbd");
  std::string FPath = FDir.File("s.tdbd");
};

}  // namespace

TEST_F(CompoundSharing, ClientsOfOneProcessShareOneImplementation) {
  TdwCompoundFileIntf A(FName), B(FName);
  A.Open();
  B.Open();
  EXPECT_EQ(A.GetImpl(), B.GetImpl());
  ASSERT_TRUE(A.BeginRead());
  EXPECT_FALSE(B.BeginWrite());
  EXPECT_TRUE(A.BeginWrite());  // its own read bracket does not stop the upgrade
  A.EndWrite();
  A.EndRead();
  EXPECT_TRUE(B.BeginWrite());
  B.EndWrite();
  try {
    A.EndRead();
    FAIL() << "unbalanced EndRead";
  } catch (const EdwCompoundFileError& E) {
    EXPECT_EQ(E.GetMessage(), u"EndRead without BeginRead called.");
  }
  EXPECT_TRUE(A.BeginRead());  // the failed EndRead changed nothing
  A.EndRead();
  B.Close();
  ASSERT_TRUE(A.BeginRead());
  try {
    A.Close();
    FAIL() << "closed with an open bracket";
  } catch (const EInOutError& E) {
    EXPECT_EQ(E.GetMessage(), u"Closing compound file with active lock.");
  }
  EXPECT_THROW(A.SetSharedAccess(false), EInOutError) << "only while closed";
  A.EndRead();
  A.Close();
}

TEST_F(CompoundSharing, WriteInOneProcessIsSeenByAnotherAtItsNextBracket) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  auto Reader = Client(true);
  EXPECT_EQ(ReadMember(*Reader), "old-contents");  // cached now
  const uint32_t CounterBefore = RawContainer(FPath).ChangeCounter();
  Signal Written, Done;
  Child Writer([] {
    Signal Written("Written"), Done("Done");
    auto Cf = ChildClient();
    const int32_t H = Cf->OpenFile(u"m", 0);
    if (Cf->FileWrite(H, 0, "new-contents", 12) != 12) throw std::runtime_error("write refused");
    Written.Post();
    Done.Wait();  // stays open: the background thread alone gives the lock back
    Cf->CloseFile(H);
  }, ChildArgs({Written.Pass("Written"), Done.Pass("Done")}));
  ASSERT_TRUE(Written.Wait());
  EXPECT_EQ(ReadMember(*Reader), "new-contents");
  EXPECT_GT(RawContainer(FPath).ChangeCounter(), CounterBefore);
  Done.Post();
  EXPECT_EQ(Writer.Join(), 0);
}

// A write bracket that writes no tile (a change that found nothing to change)
// leaves the file byte for byte as it was, its change counter too; the first
// tile written raises the counter once.
TEST_F(CompoundSharing, AWriteBracketThatWritesNothingLeavesTheFileAlone) {
  const std::vector<uint8_t> Before = compoundtest::ReadAll(FPath);
  {
    auto Cf = Client();
    ASSERT_TRUE(Cf->BeginWrite());
    Cf->EndWrite();
    Cf->Close();
  }
  EXPECT_TRUE(compoundtest::ReadAll(FPath) == Before);
  const uint32_t CounterBefore = RawContainer(FPath).ChangeCounter();
  {
    auto Cf = Client();
    ASSERT_TRUE(Cf->BeginWrite());
    const int32_t H = Cf->OpenFile(u"m", 0);
    ASSERT_EQ(Cf->FileWrite(H, 0, "new-contents", 12), 12);
    Cf->CloseFile(H);
    Cf->EndWrite();
    Cf->Close();
  }
  EXPECT_EQ(RawContainer(FPath).ChangeCounter(), CounterBefore + 1);
}

// A process forked while this one has the container open makes clients of its own:
// it must not work through the parent's implementation (whose lock bytes belong to
// the parent's open file description). While the child holds the write lock the
// parent is kept out, and after the child grew a member by many tiles a fresh open
// in the parent sees the new length and bytes, not its own older view.
TEST_F(CompoundSharing, ProcessForkedWhileOpenWorksThroughItsOwnImplementation) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  auto Reader = Client(true);
  EXPECT_EQ(ReadMember(*Reader), "old-contents");  // tiles, size and directory cached
  const int32_t Size = 40 * dwDefaultTileSize + 123;
  std::string Grown(Size, '\0');
  for (int32_t I = 0; I < Size; ++I) Grown[I] = char('a' + I % 23);
  Signal Held, Checked;
  // The subject is the fork itself: a bare fork, though this process's lock thread runs.
  ForkedChild Writer([&] {
    auto Cf = Client(true);
    if (Cf->GetImpl() == Reader->GetImpl()) throw std::runtime_error("the parent's implementation");
    const int32_t H = Cf->OpenFile(u"m", 0);
    if (H < 0 || Cf->FileWrite(H, 0, Grown.data(), Size) != Size) throw std::runtime_error("write refused");
    if (!Cf->BeginWrite()) throw std::runtime_error("write bracket refused");
    Held.Post();
    Checked.Wait();
    Cf->EndWrite();
    Cf->CloseFile(H);
    Cf->Close();
  });
  ASSERT_TRUE(Held.Wait());
  Reader->GetImpl()->SetLockRetries(2);
  EXPECT_FALSE(Reader->BeginRead()) << "the child's write lock must keep this process out";
  Checked.Post();
  ASSERT_EQ(Writer.Join(), 0);
  Reader->GetImpl()->SetLockRetries(100);
  TdwCompoundFileIntf Fresh(FName);
  Fresh.Open();
  const int32_t H = Fresh.OpenFile(u"m", 0);
  ASSERT_GE(H, 0);
  EXPECT_EQ(Fresh.GetFileSize(H), Size);
  std::string Read(Size, '\0');
  EXPECT_EQ(Fresh.FileRead(H, 0, Read.data(), Size), Size);
  EXPECT_TRUE(Read == Grown);
  Fresh.CloseFile(H);
  Fresh.Close();
}

TEST_F(CompoundSharing, EleventhReadingProcessIsRefused) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  auto Eleventh = Client(true);
  std::vector<std::unique_ptr<Child>> Readers;
  Signal Holding, Release;
  for (int I = 0; I < 10; ++I)
    Readers.push_back(std::make_unique<Child>([] {
      Signal Holding("Holding"), Release("Release");
      auto Cf = ChildClient();
      if (!Cf->BeginRead()) throw std::runtime_error("reader refused");
      Holding.Post();
      Release.Wait();
      Cf->EndRead();
      Cf->Close();
    }, ChildArgs({Holding.Pass("Holding"), Release.Pass("Release")})));
  for (int I = 0; I < 10; ++I) ASSERT_TRUE(Holding.Wait());
  EXPECT_EQ(HeldLockBytes(FPath).size(), 10u);
  EXPECT_EQ(ReadMember(*Eleventh), "<refused 32>");
  Release.Post();  // one reader goes
  EXPECT_EQ(ReadMember(*Eleventh), "old-contents");
  for (int I = 1; I < 10; ++I) Release.Post();
  for (auto& R : Readers) EXPECT_EQ(R->Join(), 0);
}

TEST_F(CompoundSharing, WriterGetsInWhenReadersGoIdle) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  Signal Holding, Done;
  Child Reader([] {
    Signal Holding("Holding"), Done("Done");
    auto Cf = ChildClient();
    if (!Cf->BeginRead()) throw std::runtime_error("reader refused");
    Holding.Post();
    std::this_thread::sleep_for(300ms);
    Cf->EndRead();  // idle now; its thread gives the byte back
    Done.Wait();
  }, ChildArgs({Holding.Pass("Holding"), Done.Pass("Done")}));
  ASSERT_TRUE(Holding.Wait());
  auto Writer = Client(true);
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Writer->BeginWrite());
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 200ms);  // it had to wait
  Writer->EndWrite();
  Done.Post();
  EXPECT_EQ(Reader.Join(), 0);
}

TEST_F(CompoundSharing, LockBytesFollowUpgradeDowngradeAndARefusedUpgrade) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  auto Cf = Client(true);
  const int32_t H = Cf->OpenFile(u"m", 0);
  ASSERT_TRUE(Cf->BeginRead());
  EXPECT_EQ(HeldLockBytes(FPath).size(), 1u);
  ASSERT_TRUE(Cf->BeginWrite());
  EXPECT_EQ(HeldLockBytes(FPath).size(), 10u);
  EXPECT_EQ(Cf->FileWrite(H, 0, "mid-contents", 12), 12);
  Cf->EndWrite();
  EXPECT_EQ(HeldLockBytes(FPath).size(), 10u);  // kept until the lock is idle
  Cf->CloseFile(H);  // releases idle locks: written, and down to the reader's byte
  EXPECT_EQ(HeldLockBytes(FPath).size(), 1u);
  EXPECT_EQ(RawContainer(FPath).FileBytes(2, 12), std::vector<uint8_t>({'m', 'i', 'd', '-', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
  Cf->EndRead();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(HeldLockBytes(FPath).empty());

  // Another process reads; this client's upgrade is refused and keeps its read byte.
  Signal Holding, Done;
  Child Reader([] {
    Signal Holding("Holding"), Done("Done");
    auto Other = ChildClient();
    if (!Other->BeginRead()) throw std::runtime_error("reader refused");
    Holding.Post();
    Done.Wait();
    Other->EndRead();
  }, ChildArgs({Holding.Pass("Holding"), Done.Pass("Done")}));
  ASSERT_TRUE(Holding.Wait());
  ASSERT_TRUE(Cf->BeginRead());
  EXPECT_EQ(HeldLockBytes(FPath).size(), 2u);
  EXPECT_FALSE(Cf->BeginWrite());
  EXPECT_EQ(HeldLockBytes(FPath).size(), 2u);
  EXPECT_EQ(ReadMember(*Cf), "mid-contents");
  Cf->EndRead();
  Done.Post();
  EXPECT_EQ(Reader.Join(), 0);
}

TEST_F(CompoundSharing, ExclusiveTakesNoLockBytesAndRefusesOtherProcesses) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  TdwCompoundFileIntf Cf(FName);
  Cf.SetExclusive(true);
  Cf.Open();
  ASSERT_TRUE(Cf.BeginWrite());
  EXPECT_TRUE(HeldLockBytes(FPath).empty());
  Cf.EndWrite();
  Child Other([] {
    // Refused at open, but still recognised (the real cause comes from the open).
    if (!TdwCompoundFileIntf::IsCompoundFile(ChildName())) _exit(3);
    auto Second = ChildClient();
    _exit(0);
  }, ChildArgs({}));
  EXPECT_EQ(Other.Join(), 1);
  Cf.Close();
  EXPECT_EQ(RunInChild([] { ChildClient()->Close(); }, ChildArgs()), 0);
}

TEST_F(CompoundSharing, CompressIsRefusedWhileAnotherProcessHasTheFileOpen) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  Signal Open, Done;
  Child Other([] {
    Signal Open("Open"), Done("Done");
    auto Cf = ChildClient();
    Open.Post();
    Done.Wait();
    Cf->Close();
  }, ChildArgs({Open.Pass("Open"), Done.Pass("Done")}));
  ASSERT_TRUE(Open.Wait());
  auto Cf = Client(true);
  EXPECT_THROW(Cf->Compress(), EdwCompoundFileError);
  EXPECT_EQ(ReadMember(*Cf), "old-contents");
  Done.Post();
  EXPECT_EQ(Other.Join(), 0);
  // The refusal kept this process's share: an exclusive open elsewhere is refused.
  EXPECT_EQ(RunInChild(
                [] {
                  TdwCompoundFileIntf Excl(ChildName());
                  Excl.SetSharedAccess(false);
                  Excl.SetExclusive(true);
                  try {
                    Excl.Open();
                  } catch (const EInOutError&) {
                    _exit(7);
                  }
                },
                ChildArgs()),
            7);
  Cf->Compress();
  EXPECT_EQ(ReadMember(*Cf), "old-contents");
}

// Every commit goes through the journal, so a writer killed at any moment leaves a
// container that opens, reads every member and passes the check (the next opener
// takes an interrupted commit back).
TEST_F(CompoundSharing, WritersKilledAtRandomMomentsNeverLeaveAnUnopenableFile) {
  std::mt19937 Random(20261212);
  for (int Round = 0; Round < 20; ++Round) {
    const uint32_t Seed = Random();
    Signal Started;
    Child Writer(
        [] {
          std::mt19937 R(uint32_t(std::stoul(proctest::Arg("seed"))));
          auto Cf = ChildClient();
          Signal("Started").Post();
          for (int Step = 0;; ++Step) {
            const std::u16string Name = u"f" + std::u16string(1, char16_t(u'0' + R() % 6));
            const int32_t H = R() % 3 ? Cf->CreateFile(Name) : Cf->OpenFile(Name, 0);
            if (H < 0) continue;
            const auto Data = Pattern(1 + R() % 40000, R());
            Cf->FileWrite(H, 0, Data.data(), int32_t(Data.size()));
            if (R() % 4 == 0) Cf->SetFileSize(H, R() % 20000);
            Cf->CloseFile(H);
            if (R() % 5 == 0) Cf->DeleteFile(Name);
          }
        },
        ChildArgs({Started.Pass("Started"), {"seed", std::to_string(Seed)}}));
    ASSERT_TRUE(Started.Wait());  // the kill falls among its writes, not into its start
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + Random() % 60));
    kill(Writer.Pid(), SIGKILL);
    EXPECT_EQ(Writer.Join(), 128 + SIGKILL) << "round " << Round;

    ASSERT_TRUE(TdwCompoundFileIntf::IsCompoundFile(FName));
    bool Damaged = false;
    {
      auto Cf = Client(true);  // must open
      TdwFindFileRec Rec;
      for (bool Ok = Cf->FindFirstFile(u"*", faAnyFile, Rec); Ok; Ok = Cf->FindNextFile(Rec)) {
        const int32_t H = Cf->OpenFile(Rec.Name, 0);
        std::vector<uint8_t> Data(size_t(std::max<int64_t>(Rec.Size, 0)) + 1);
        try {
          if (H < 0 || Cf->FileRead(H, 0, Data.data(), int32_t(Data.size())) != Rec.Size) Damaged = true;
        } catch (const EdwCompoundFileError&) {
          Damaged = true;
        }
        Cf->CloseFile(H);
      }
      Cf->FindFileClose(Rec);
      Cf->Close();
    }
    TdwCompoundFileIntf Checker(FName);
    EXPECT_FALSE(Damaged) << "round " << Round;
    EXPECT_EQ(Checker.PerformCheck(nullptr), 0) << "round " << Round;
    if (HasFailure()) return;
  }
}

TEST_F(CompoundSharing, ThreadsWithTheirOwnClientsInterleaveSafely) {
  std::vector<std::thread> Threads;
  std::atomic<int> Mismatches{0};
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      TdwCompoundFileIntf Cf(FName);
      Cf.Open();
      const std::u16string Name = u"t" + std::u16string(1, char16_t(u'0' + T));
      for (int K = 0; K < 40; ++K) {
        const auto Data = Pattern(size_t(K) * 700 + 1, uint32_t(T * 100 + K));
        const int32_t H = Cf.CreateFile(Name);
        if (H < 0) {
          ++Mismatches;
          continue;
        }
        // One thread holds its bracket across several operations, as the page
        // manager does.
        const bool Held = T == 0 && Cf.LockFile(H, 0, 1, true) == 1;
        Cf.FileWrite(H, 0, Data.data(), int32_t(Data.size()));
        std::vector<uint8_t> Back(Data.size());
        Cf.FileRead(H, 0, Back.data(), int32_t(Back.size()));
        if (Held) Cf.UnlockFile(H, 0, 1, true);
        if (Back != Data) ++Mismatches;
        Cf.CloseFile(H);
      }
      Cf.Close();
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Mismatches.load(), 0);
  TdwCompoundFileIntf Checker(FName);
  EXPECT_EQ(Checker.PerformCheck(nullptr), 0);
}

// Sessions on several threads sharing one client: member handles are issued and
// closed concurrently, and each thread reads back its own last error (2 for a missing
// member, 6 for a closed handle), never another thread's.
TEST_F(CompoundSharing, ThreadsSharingOneClientKeepTheirHandlesAndLastErrors) {
  TdwCompoundFileIntf Cf(FName);
  Cf.Open();
  std::vector<std::thread> Threads;
  std::mutex FailureLock;
  std::string Failure;  // the first wrong result seen
  auto Wrong = [&](const std::string& What) {
    std::lock_guard Lock(FailureLock);
    if (Failure.empty()) Failure = What;
  };
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      const std::u16string Name = u"u" + std::u16string(1, char16_t(u'0' + T));
      for (int K = 0; K < 60; ++K) {
        const auto Data = Pattern(size_t(K) * 300 + 1, uint32_t(T * 100 + K));
        const int32_t H = Cf.CreateFile(Name);
        std::vector<uint8_t> Back(Data.size());
        if (H < 0 || Cf.FileWrite(H, 0, Data.data(), int32_t(Data.size())) != int32_t(Data.size()) ||
            Cf.FileRead(H, 0, Back.data(), int32_t(Back.size())) != int32_t(Back.size()) || Back != Data)
          Wrong("member round trip, error " + std::to_string(Cf.GetLastError()));
        Cf.CloseFile(H);
        if (T % 2 == 0) {
          if (Cf.OpenFile(u"missing" + Name, 0) >= 0) Wrong("missing member opened");
          else if (const uint32_t E = Cf.GetLastError(); E != ERROR_FILE_NOT_FOUND)
            Wrong("missing member: error " + std::to_string(E));
        } else {
          // Below the first member handle, so never issued to another thread.
          if (Cf.FileRead(dwFirstMemberHandle - 1, 0, Back.data(), 1) != -1) Wrong("invalid handle read");
          else if (const uint32_t E = Cf.GetLastError(); E != ERROR_INVALID_HANDLE)
            Wrong("invalid handle: error " + std::to_string(E));
        }
        if (const uint32_t E = Cf.GetLastError(); E != 0)  // reading the error cleared it
          Wrong("error left after reading it: " + std::to_string(E));
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Failure, "");
  Cf.Close();
  TdwCompoundFileIntf Checker(FName);
  EXPECT_EQ(Checker.PerformCheck(nullptr), 0);
}

// Clients opened and closed on several threads at once: a client that joins while the
// last one closes the file gets a working implementation (a fresh one when needed),
// and a client that keeps a bracket does not stop other threads from opening.
TEST_F(CompoundSharing, ClientsOpenAndCloseOnThreadsAtOnce) {
  TdwCompoundFileIntf Holder(FName);
  std::vector<std::thread> Threads;
  std::atomic<int> Wrong{0};
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      for (int K = 0; K < 30; ++K) {
        if (T == 0 && K == 10) {
          Holder.Open();
          if (!Holder.BeginRead()) ++Wrong;  // held while the others come and go
        }
        TdwCompoundFileIntf Cf(FName);
        Cf.Open();
        if (ReadMember(Cf) != "old-contents") ++Wrong;
        Cf.Close();
        if (T == 0 && K == 20) {
          Holder.EndRead();
          Holder.Close();
        }
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Wrong.load(), 0);
}

// This process knows where the tiles of member "x" lie (it read far into it and keeps
// it open); another process then cuts x short, gives the freed tiles to member "y"
// and commits. Every later write of this process through x goes to x's tiles as they
// are now: a write past x's new end writes nothing, and x grown again takes tiles that
// are free, never y's. Checked at a fresh open, byte for byte, and by the check.
TEST_F(CompoundSharing, TilesAnotherProcessGaveToAnotherMemberAreNeverWrittenThroughAStaleMap) {
  constexpr int32_t T = 8192;
  const std::vector<uint8_t> X = Pattern(size_t(50) * T, 1);
  {
    auto Cf = Client();
    const int32_t Hx = Cf->CreateFile(u"x");
    ASSERT_EQ(Cf->FileWrite(Hx, 0, X.data(), int32_t(X.size())), int32_t(X.size()));
    Cf->CloseFile(Hx);
    const int32_t Hy = Cf->CreateFile(u"y");
    ASSERT_EQ(Cf->FileWrite(Hy, 0, "y", 1), 1);
    Cf->CloseFile(Hy);
    Cf->Close();
  }
  auto Cf = Client();
  const int32_t Hx = Cf->OpenFile(u"x", fmOpenReadWrite);
  ASSERT_GE(Hx, 0);
  uint8_t Probe[100];
  for (int32_t Tile : {45, 30, 12, 3})  // partial reads: through the file's slots and map
    ASSERT_EQ(Cf->FileRead(Hx, int64_t(Tile) * T + 7, Probe, sizeof Probe), int32_t(sizeof Probe));

  const int Status = RunInChild(
      [] {
        auto Other = ChildClient();
        const int32_t Hx = Other->OpenFile(u"x", fmOpenReadWrite);
        Other->SetFileSize(Hx, int64_t(10) * 8192);
        Other->CloseFile(Hx);
        const int32_t Hy = Other->OpenFile(u"y", fmOpenReadWrite);
        const std::vector<uint8_t> Y = Pattern(size_t(40) * 8192, 2);
        if (Other->FileWrite(Hy, 0, Y.data(), int32_t(Y.size())) != int32_t(Y.size())) _exit(3);
        Other->CloseFile(Hy);
        Other->Close();
      },
      ChildArgs());
  ASSERT_EQ(Status, 0);

  const std::vector<uint8_t> Mark = Pattern(size_t(T), 3);
  EXPECT_EQ(Cf->GetFileSize(Hx), int64_t(10) * T);
  EXPECT_EQ(Cf->FileWrite(Hx, int64_t(30) * T, Mark.data(), T), 0) << "past the end: nothing";
  EXPECT_EQ(Cf->FileWrite(Hx, int64_t(5) * T, Mark.data(), T), T);
  for (int32_t Tile = 10; Tile < 25; ++Tile)  // x grows again
    ASSERT_EQ(Cf->FileWrite(Hx, int64_t(Tile) * T, Mark.data(), T), T);
  Cf->CloseFile(Hx);
  Cf->Close();

  std::vector<uint8_t> WantX(X.begin(), X.begin() + 10 * T);
  std::copy(Mark.begin(), Mark.end(), WantX.begin() + 5 * T);
  for (int32_t Tile = 10; Tile < 25; ++Tile) WantX.insert(WantX.end(), Mark.begin(), Mark.end());
  TdwCompoundFileIntf Checker(FName);
  EXPECT_EQ(Checker.PerformCheck(nullptr), 0);
  auto Fresh = Client();
  auto ReadAllOf = [&](const char16_t* Name) {
    const int32_t H = Fresh->OpenFile(Name, 0);
    std::vector<uint8_t> Bytes(size_t(Fresh->GetFileSize(H)));
    EXPECT_EQ(Fresh->FileRead(H, 0, Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
    Fresh->CloseFile(H);
    return Bytes;
  };
  EXPECT_TRUE(ReadAllOf(u"y") == Pattern(size_t(40) * T, 2)) << "y was written through x's old map";
  EXPECT_TRUE(ReadAllOf(u"x") == WantX);
  Fresh->Close();
}
