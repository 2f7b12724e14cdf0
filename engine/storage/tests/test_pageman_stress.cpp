// Page manager under threads: sessions on their own threads over one container (each
// with its own container client, so they meet in the container's brackets) and two
// clients sharing one storage of the operating-system file system, all doing random
// reads, writes, flushes, undos, invalidations and bracketed reads under a small
// cache limit. Each thread checks every read against its own model of its pages, and
// the files must hold exactly what was flushed. A watchdog fails the test on a
// deadlock instead of letting it hang. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "CompoundTestSupport.h"
#include "TdbPageMan.h"
#include "dwCompoundFile.h"

namespace tdb {
namespace {

using compoundtest::ScratchDir;

constexpr int32_t T = 8192;
constexpr int32_t Slots = 16;  // 32-bit values at offsets 0, 4, ..., 60 of each page

struct TWorker {
  TTdbClientStorage* Storage;
  TdwCompoundFileIntf* Container;  // for bracketed reads, or nullptr
  int32_t FirstPage, PageCount;
  unsigned Seed;
  bool Invalidates;
  // Model: what the pages hold now and what was last flushed.
  std::vector<std::vector<int32_t>> Current, Committed;
  std::string Failure;
  int32_t Stride = 1;  // the worker's pages are FirstPage + Stride x index

  void Run(int Iterations) {
    Current.assign(size_t(PageCount), std::vector<int32_t>(Slots, 0));
    Committed = Current;
    std::mt19937 Random(Seed);
    try {
      for (int I = 0; I < Iterations && Failure.empty(); ++I) {
        const int32_t Index = int32_t(Random() % uint32_t(PageCount));
        const int32_t Page = FirstPage + Stride * Index;
        switch (Random() % 20) {
          case 0: Storage->Flush(); Committed = Current; break;
          case 1: Storage->Undo(); Current = Committed; break;
          case 2:
            if (Invalidates) {
              Storage->Invalidate();  // drops this client's unflushed changes too
              Current = Committed;
              break;
            }
            [[fallthrough]];
          case 3:
            if (Container) {
              // Pages located while the container bracket is held, as a session
              // does between locking and unlocking a member file.
              if (!Container->BeginWrite()) { Failure = "bracket refused"; break; }
              for (int Read = 0; Read < 4; ++Read) {
                const int32_t Other = int32_t(Random() % uint32_t(PageCount));
                Check(FirstPage + Stride * Other, Other);
              }
              Container->EndWrite();
            }
            break;
          case 4: case 5: case 6: case 7: case 8: case 9: {
            const int32_t Slot = int32_t(Random() % Slots);
            const int32_t Value = int32_t(Random());
            Storage->ReadPage(Page)->WriteInt32(4 * Slot, Value);
            Current[size_t(Index)][size_t(Slot)] = Value;
            break;
          }
          default: Check(Page, Index);
        }
      }
      Storage->Flush();
      Committed = Current;
    } catch (const std::exception& E) {
      Failure = E.what();
    }
  }

  void Check(int32_t Page, int32_t Index) {
    auto Site = Storage->ReadPage(Page);
    for (int32_t Slot = 0; Slot < Slots; ++Slot)
      if (Site->ReadInt32(4 * Slot) != Current[size_t(Index)][size_t(Slot)]) {
        Failure = "page " + std::to_string(Page) + " slot " + std::to_string(Slot) + " differs";
        return;
      }
  }
};

// A new container holding the zero-filled 64-tile member "a.dat".
bool NewContainerWithMember(const std::u16string& ContainerName) {
  TdwCompoundFileIntf Setup(ContainerName);
  Setup.NewFile();
  Setup.Open();
  const std::vector<uint8_t> Zeros(64 * T, 0);
  const int32_t H = Setup.CreateFile(u"a.dat");
  const bool Written = Setup.FileWrite(H, 0, Zeros.data(), int32_t(Zeros.size())) == int32_t(Zeros.size());
  Setup.CloseFile(H);
  Setup.Close();
  return Written;
}

// Aborts the test program when the guarded section does not finish in time, so that
// a deadlock is reported instead of hanging the suite.
class TWatchdog {
 public:
  explicit TWatchdog(const char* What, int Seconds = 120) : FThread([this, What, Seconds] {
    std::unique_lock<std::mutex> Lock(FMutex);
    if (!FDone.wait_for(Lock, std::chrono::seconds(Seconds), [this] { return FFinished; })) {
      std::fprintf(stderr, "%s: no progress after %d s (deadlock)\n", What, Seconds);
      std::abort();
    }
  }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;
};

// One session keeps taking the container's bracket and locating pages inside it while
// another session, over the same container, keeps missing the cache. Reading a tile
// while holding the page manager's mutex would deadlock here at once.
TEST(PageManStress, LocatingPagesInsideAContainerBracketDoesNotDeadlock) {
  ScratchDir Dir;
  const std::u16string ContainerName = Dir.File16("bracket.tdbd");
  ASSERT_TRUE(NewContainerWithMember(ContainerName));
  TTdbPageManager Manager;
  Manager.RegisterClient(1, 64);  // eight tiles: nearly every read misses
  TdwCompoundFileIntf Session1(ContainerName), Session2(ContainerName);
  Session1.Open();
  Session2.Open();
  TTdbClientStorage A(Manager, Session1, 1, nullptr), B(Manager, Session2, 2, nullptr);
  A.SetName(u"a.dat");
  B.SetName(u"a.dat");
  A.Open(false, false);
  B.Open(false, false);
  std::atomic<int> Refused{0};
  {
    TWatchdog Guard("bracket test");
    std::thread Bracketed([&] {
      for (int I = 0; I < 5000; ++I) {
        if (!Session1.BeginWrite()) {
          ++Refused;
          continue;
        }
        for (int K = 0; K < 4; ++K) A.ReadPage((I * 7 + K) % 32)->ReadInt32(0);
        Session1.EndWrite();
      }
    });
    std::thread Missing([&] {
      for (int I = 0; I < 5000; ++I) B.ReadPage(32 + (I * 13) % 32)->ReadInt32(0);
    });
    Bracketed.join();
    Missing.join();
  }
  EXPECT_EQ(Refused, 0);
  EXPECT_GT(B.GetReadCount(), 4000);
}

// Readers on four threads share the tiles of one storage under a tiny cache: they
// miss the same tiles at once (each reads, the first installs), evict each other's
// tiles and invalidate, and every page must still read as the file holds it.
TEST(PageManStress, ReadersMissingTheSameTilesAtOnceSeeTheFile) {
  ScratchDir Dir;
  std::vector<uint8_t> Bytes(64 * T);
  for (size_t I = 0; I < Bytes.size(); I += 4) compoundtest::PutLe32(Bytes, I, int32_t(I / 4));
  compoundtest::WriteAll(Dir.File("r.dat"), Bytes);
  TTdbPageManager Manager;
  Manager.RegisterClient(1, 64);
  TdwOSFileSystem Os;
  std::vector<std::unique_ptr<TTdbClientStorage>> Clients;
  for (int32_t Client = 1; Client <= 4; ++Client) {
    Clients.push_back(std::make_unique<TTdbClientStorage>(Manager, Os, Client, nullptr));
    Clients.back()->SetName(Dir.File16("r.dat"));
    Clients.back()->SetPageSize(T / 2);
    Clients.back()->Open(true, false);
  }
  std::atomic<int> Wrong{0};
  {
    TWatchdog Guard("shared readers");
    std::vector<std::thread> Threads;
    for (auto& C : Clients)
      Threads.emplace_back([&C, &Wrong] {
        std::mt19937 Random(uint32_t(C->GetClientHdl()));
        auto Site = C->CreatePageSite();
        for (int I = 0; I < 3000; ++I) {
          const int32_t Page = int32_t(Random() % uint32_t(C->GetPageCount()));
          if (I % 500 == 499) C->Invalidate();
          Site->LoadPage(Page);
          const int32_t Offset = 4 * int32_t(Random() % uint32_t(C->GetPageSize() / 4));
          if (Site->ReadInt32(Offset) != (Page * C->GetPageSize() + Offset) / 4) ++Wrong;
        }
      });
    for (auto& Thread : Threads) Thread.join();
  }
  EXPECT_EQ(Wrong, 0);
}

TEST(PageManStress, SessionsOnThreadsOverOneContainerAndOneSharedStorage) {
  ScratchDir Dir;
  const std::u16string ContainerName = Dir.File16("stress.tdbd");
  ASSERT_TRUE(NewContainerWithMember(ContainerName));
  compoundtest::WriteAll(Dir.File("c.dat"), std::vector<uint8_t>(32 * T, 0));

  TTdbPageManager Manager;
  Manager.RegisterClient(1, 256);  // far fewer tiles than the threads touch
  TdwCompoundFileIntf Session1(ContainerName), Session2(ContainerName);
  Session1.Open();
  Session2.Open();
  TdwOSFileSystem Os;

  auto Open = [&](TdwFileSystem& Fs, int32_t Client, const std::u16string& Name, int32_t PageSize) {
    auto C = std::make_unique<TTdbClientStorage>(Manager, Fs, Client, nullptr);
    C->SetName(Name);
    C->SetPageSize(PageSize);
    C->Open(false, false);
    return C;
  };
  auto A1 = Open(Session1, 1, u"a.dat", T);           // tiles 0..31 of the member
  auto A2 = Open(Session2, 2, u"a.dat", 2 * T);       // tiles 32..63, two per page
  auto C3 = Open(Os, 3, Dir.File16("c.dat"), T / 2);  // one shared storage,
  auto C4 = Open(Os, 4, Dir.File16("c.dat"), T / 2);  // two pages per tile
  ASSERT_EQ(C3->GetStorageHdl(), C4->GetStorageHdl());

  std::vector<TWorker> Workers = {
      {A1.get(), &Session1, 0, 32, 11, false, {}, {}, {}},
      {A2.get(), &Session2, 16, 16, 12, false, {}, {}, {}},
      {C3.get(), nullptr, 0, 32, 13, true, {}, {}, {}},
      {C4.get(), nullptr, 32, 32, 14, true, {}, {}, {}},
  };
  {
    // QUILLORY_STRESS_ROUNDS=N runs N times as long (for ThreadSanitizer runs of
    // minutes; see the README).
    const char* Rounds = std::getenv("QUILLORY_STRESS_ROUNDS");
    const int Scale = Rounds ? std::max(1, std::atoi(Rounds)) : 1;
    TWatchdog Guard("page manager stress", 120 * Scale);
    std::vector<std::thread> Threads;
    for (TWorker& W : Workers) Threads.emplace_back([&W, Scale] { W.Run(4000 * Scale); });
    for (auto& Thread : Threads) Thread.join();
  }
  for (const TWorker& W : Workers) EXPECT_EQ(W.Failure, "") << "worker " << W.Seed;

  // What the files hold is exactly what each worker flushed last.
  A1.reset();
  A2.reset();
  C3.reset();
  C4.reset();
  TTdbPageManager Fresh;
  auto Verify = [&](TdwFileSystem& Fs, const std::u16string& Name, int32_t PageSize, const TWorker& W) {
    TTdbClientStorage C(Fresh, Fs, 9, nullptr);
    C.SetName(Name);
    C.SetPageSize(PageSize);
    C.Open(true, false);
    for (int32_t Index = 0; Index < W.PageCount; ++Index) {
      auto Site = C.ReadPage(W.FirstPage + W.Stride * Index);
      for (int32_t Slot = 0; Slot < Slots; ++Slot)
        ASSERT_EQ(Site->ReadInt32(4 * Slot), W.Committed[size_t(Index)][size_t(Slot)])
            << "worker " << W.Seed << " page " << W.FirstPage + W.Stride * Index;
    }
  };
  Verify(Session1, u"a.dat", T, Workers[0]);
  Verify(Session1, u"a.dat", 2 * T, Workers[1]);
  Verify(Os, Dir.File16("c.dat"), T / 2, Workers[2]);
  Verify(Os, Dir.File16("c.dat"), T / 2, Workers[3]);
}

// A writer and a reader share the tiles of one enciphered storage (two pages per
// tile: the writer owns the even pages, the reader only reads the odd ones). The
// writer's flushes encipher its tiles while the reader reads the same tiles on
// another thread; the reader must only ever see plaintext, and the file must hold
// what the writer flushed last.
TEST(PageManStress, FlushesEncipherCopiesWhileOthersReadTheSameTiles) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("e.idx");
  constexpr int32_t Pages = 32;
  const auto Expected = [](int32_t Page, int32_t Slot) { return Page * 1000 + Slot; };
  TdwCryptor Key;
  Key.SetEncryptionMethod(emRijndael);
  Key.SetKey(u"zsalya");
  TTdbPageManager Manager;
  Manager.RegisterClient(1, 1024);
  TdwOSFileSystem Os;
  {
    TTdbClientStorage Setup(Manager, Os, 9, &Key);
    Setup.SetName(Name);
    Setup.SetPageSize(T / 2);
    Setup.NewStorage();
    for (int32_t Page = 0; Page < Pages; ++Page) {
      auto Site = Setup.NewPage(Page);
      for (int32_t Slot = 0; Slot < Slots; ++Slot) Site->WriteInt32(4 * Slot, Page % 2 ? Expected(Page, Slot) : 0);
    }
    Setup.Flush();
  }
  auto Open = [&](int32_t Client) {
    auto C = std::make_unique<TTdbClientStorage>(Manager, Os, Client, &Key);
    C->SetName(Name);
    C->SetPageSize(T / 2);
    C->Open(false, false);
    return C;
  };
  auto Writer = Open(1), Reader = Open(2);
  TWorker W{Writer.get(), nullptr, 0, Pages / 2, 21, true, {}, {}, {}};
  W.Stride = 2;
  std::atomic<bool> Finished{false};
  std::atomic<int> Wrong{0};
  {
    TWatchdog Guard("enciphered flushes");
    std::thread Reading([&] {
      std::mt19937 Random(22);
      auto Site = Reader->CreatePageSite();
      while (!Finished) {
        const int32_t Page = 1 + 2 * int32_t(Random() % uint32_t(Pages / 2));
        Site->LoadPage(Page);
        for (int32_t Slot = 0; Slot < Slots; ++Slot)
          if (Site->ReadInt32(4 * Slot) != Expected(Page, Slot)) ++Wrong;
      }
    });
    W.Run(3000);
    Finished = true;
    Reading.join();
  }
  EXPECT_EQ(W.Failure, "");
  EXPECT_EQ(Wrong, 0);
  Writer.reset();
  Reader.reset();

  TTdbPageManager Fresh;
  TTdbClientStorage C(Fresh, Os, 3, &Key);
  C.SetName(Name);
  C.SetPageSize(T / 2);
  C.Open(true, false);
  for (int32_t Page = 0; Page < Pages; ++Page) {
    auto Site = C.ReadPage(Page);
    for (int32_t Slot = 0; Slot < Slots; ++Slot)
      ASSERT_EQ(Site->ReadInt32(4 * Slot), Page % 2 ? Expected(Page, Slot) : W.Committed[size_t(Page / 2)][size_t(Slot)])
          << "page " << Page;
  }
}

}  // namespace
}  // namespace tdb
