// Sequential write and read of a 100 MB member file through the single-file container,
// beside the same through a plain operating-system file (the peer), both in 64 KiB
// calls over the engine's file-system interface. The ratio container/plain is what
// matters: reading should stay within 1.5x of the plain file. Random 4 KiB reads over
// the whole member, through a client that keeps it open: finding a tile costs the
// same wherever it lies, so they stay near the plain file's too.
//
// Durability: the same 100 MB write as one change, and a loop of small commits (one
// 100-byte member rewritten 1,000 times, each its own change), durable (argument 1)
// and with syncing off (0), beside SQLite doing the same (one 100 MB transaction of
// 64 KiB blobs; one row replaced 1,000 times) with its rollback journal (DELETE) or
// WAL and synchronous FULL or OFF.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace {

// 100 MiB is 104,857,600 bytes. At 64 KiB per call, each full pass is 1,600 calls at offsets 0,
// 65,536, 131,072 and so on.
constexpr int64_t kFileSize = 100LL << 20;
constexpr int32_t kChunk = 64 << 10;

// Uses $TMPDIR when it is set and non-empty, otherwise /tmp. The process id goes into the name, so
// two benchmark processes never share a scratch file. The path is returned as UTF-16 because the
// engine's file calls take it that way.
std::u16string ScratchName(const char* Leaf) {
  const char* Tmp = std::getenv("TMPDIR");
  const std::string Path = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/quillory-bench-" +
                           std::to_string(getpid()) + "-" + Leaf;
  return tdb::TdbUtf8ToUtf16(Path);
}

std::vector<char> Chunk() {
  std::vector<char> Data(kChunk);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = char(I * 131 + 7);
  return Data;
}

// A short write marks the benchmark as errored, but the loop still issues all 1,600 writes.
void WriteAll(tdb::TdwFileSystem& Fs, int32_t Handle, benchmark::State& State) {
  const std::vector<char> Data = Chunk();
  for (int64_t Pos = 0; Pos < kFileSize; Pos += kChunk)
    if (Fs.FileWrite(Handle, Pos, Data.data(), kChunk) != kChunk) State.SkipWithError("short write");
}

// The same 1,600 offsets as WriteAll, each read into one reused buffer. DoNotOptimize keeps that
// buffer live after the loop.
void ReadAll(tdb::TdwFileSystem& Fs, int32_t Handle, benchmark::State& State) {
  std::vector<char> Data(kChunk);
  for (int64_t Pos = 0; Pos < kFileSize; Pos += kChunk)
    if (Fs.FileRead(Handle, Pos, Data.data(), kChunk) != kChunk) State.SkipWithError("short read");
  benchmark::DoNotOptimize(Data.data());
}

// Each iteration calls NewFile on the same name, so every pass writes into an empty container.
// Close is inside the timed loop, so the flush to disk counts.
void BM_ContainerWrite(benchmark::State& State) {
  const std::u16string Name = ScratchName("w.tdbd");
  for (auto _ : State) {
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    const int32_t H = Cf.CreateFile(u"member.bin");
    WriteAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();  // everything on disk
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

void BM_PlainWrite(benchmark::State& State) {
  const std::u16string Name = ScratchName("w.bin");
  tdb::TdwOSFileSystem Os;
  for (auto _ : State) {
    const int32_t H = Os.CreateFile(Name);
    WriteAll(Os, H, State);
    Os.CloseFile(H);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  Os.DeleteFile(Name);
}

// The setup block writes the member once, outside the timed loop. Its scope closes the container
// before the timed reads begin.
void BM_ContainerRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("r.tdbd");
  {
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    const int32_t H = Cf.CreateFile(u"member.bin");
    WriteAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();
  }
  for (auto _ : State) {
    tdb::TdwCompoundFileIntf Cf(Name);  // a fresh open: nothing cached in the process
    Cf.Open();
    const int32_t H = Cf.OpenFile(u"member.bin", tdb::fmOpenRead);
    ReadAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

// Opened with fmShareDenyNone as well as fmOpenRead; the container side passes fmOpenRead alone.
void BM_PlainRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("r.bin");
  tdb::TdwOSFileSystem Os;
  {
    const int32_t H = Os.CreateFile(Name);
    WriteAll(Os, H, State);
    Os.CloseFile(H);
  }
  for (auto _ : State) {
    const int32_t H = Os.OpenFile(Name, tdb::fmOpenRead | tdb::fmShareDenyNone);
    ReadAll(Os, H, State);
    Os.CloseFile(H);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  Os.DeleteFile(Name);
}

// 4 KiB at random places of a 100 MB file open for the whole run.
void RandomReads(tdb::TdwFileSystem& Fs, int32_t Handle, benchmark::State& State) {
  std::vector<char> Data(4096);
  uint64_t Random = 88172645463325252ull;
  for (auto _ : State) {
    Random ^= Random << 13, Random ^= Random >> 7, Random ^= Random << 17;
    const int64_t Pos = int64_t(Random % uint64_t(kFileSize - 4096));
    if (Fs.FileRead(Handle, Pos, Data.data(), 4096) != 4096) State.SkipWithError("short read");
    benchmark::DoNotOptimize(Data.data());
  }
  State.SetBytesProcessed(State.iterations() * 4096);
}

// WriteAll runs before RandomReads enters the state loop, so only the reads are timed. The member
// handle stays open throughout.
void BM_ContainerRandomRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("rr.tdbd");
  tdb::TdwCompoundFileIntf Cf(Name);
  Cf.NewFile();
  Cf.Open();
  const int32_t H = Cf.CreateFile(u"member.bin");
  WriteAll(Cf, H, State);
  RandomReads(Cf, H, State);
  Cf.CloseFile(H);
  Cf.Close();
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

void BM_PlainRandomRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("rr.bin");
  tdb::TdwOSFileSystem Os;
  const int32_t H = Os.CreateFile(Name);
  WriteAll(Os, H, State);
  RandomReads(Os, H, State);
  Os.CloseFile(H);
  Os.DeleteFile(Name);
}

// --- Durable commits.

constexpr int kSmallCommits = 1000;
constexpr int32_t kSmallSize = 100;

// range(0) chooses durable (1) or unsynced (0) and is set before Open. BeginUpdate and
// EndUpdate(true) wrap the create, the 100 MB write and the close as a single change.
void BM_ContainerWriteOneChange(benchmark::State& State) {
  const std::u16string Name = ScratchName("d.tdbd");
  for (auto _ : State) {
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.SetSynchronous(State.range(0) != 0);
    Cf.Open();
    Cf.BeginUpdate();
    const int32_t H = Cf.CreateFile(u"member.bin");
    WriteAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.EndUpdate(true);
    Cf.Close();
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

// Creating and opening the container is paused out of the timing, but the final Close is timed.
// Each of the 1,000 commits recreates small.bin inside its own update. Data[0] = char(I) makes
// every rewrite differ from the one before.
void BM_ContainerSmallCommits(benchmark::State& State) {
  const std::u16string Name = ScratchName("s.tdbd");
  std::vector<char> Data(kSmallSize);
  for (auto _ : State) {
    State.PauseTiming();
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.SetSynchronous(State.range(0) != 0);
    Cf.Open();
    State.ResumeTiming();
    for (int I = 0; I < kSmallCommits; ++I) {
      Data[0] = char(I);
      Cf.BeginUpdate();
      const int32_t H = Cf.CreateFile(u"small.bin");
      if (Cf.FileWrite(H, 0, Data.data(), kSmallSize) != kSmallSize) State.SkipWithError("short write");
      Cf.CloseFile(H);
      Cf.EndUpdate(true);
    }
    Cf.Close();
  }
  State.SetItemsProcessed(State.iterations() * kSmallCommits);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

// Removes the database file and its WAL, shared-memory and rollback-journal companions. Failures
// on files that do not exist are ignored.
void RemoveSqliteFiles(const std::string& Path) {
  for (const char* Suffix : {"", "-wal", "-shm", "-journal"}) unlink((Path + Suffix).c_str());
}

// SQLite with journal mode DELETE (range 1 = 0) or WAL (1), synchronous OFF (range 0
// = 0) or FULL (1), on a fresh database with one table.
sqlite3* OpenSqlite(const std::string& Path, benchmark::State& State) {
  RemoveSqliteFiles(Path);
  sqlite3* Db = nullptr;
  if (sqlite3_open(Path.c_str(), &Db) != SQLITE_OK) State.SkipWithError("sqlite3_open");
  const std::string Setup = std::string("PRAGMA journal_mode=") + (State.range(1) ? "WAL" : "DELETE") +
                            "; PRAGMA synchronous=" + (State.range(0) ? "FULL" : "OFF") +
                            "; CREATE TABLE t(name TEXT PRIMARY KEY, data BLOB);";
  if (sqlite3_exec(Db, Setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) State.SkipWithError("setup");
  return Db;
}

// Opening, setup and closing are all timed here. Keys are the decimal offsets "0", "65536" and so
// on, giving 1,600 rows of 64 KiB.
void BM_SqliteWriteOneChange(benchmark::State& State) {
  const std::string Path = tdb::TdbUtf16ToUtf8(ScratchName("d.sqlite"));
  const std::vector<char> Data = Chunk();
  for (auto _ : State) {
    sqlite3* Db = OpenSqlite(Path, State);
    sqlite3_stmt* Insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?, ?)", -1, &Insert, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t Pos = 0; Pos < kFileSize; Pos += kChunk) {
      const std::string Key = std::to_string(Pos);
      // The key string is destroyed at the end of each loop pass, so SQLite must copy it
      // (TRANSIENT). Data outlives every step, so the blob is bound STATIC.
      sqlite3_bind_text(Insert, 1, Key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(Insert, 2, Data.data(), kChunk, SQLITE_STATIC);
      if (sqlite3_step(Insert) != SQLITE_DONE) State.SkipWithError("insert");
      sqlite3_reset(Insert);
    }
    // The explicit BEGIN and this COMMIT make all 1,600 inserts one transaction, matching the
    // container's single update.
    if (sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) State.SkipWithError("commit");
    sqlite3_finalize(Insert);
    sqlite3_close(Db);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  RemoveSqliteFiles(Path);
}

// No BEGIN is issued, so each step is its own autocommit transaction. This mirrors one EndUpdate
// per write on the container side.
void BM_SqliteSmallCommits(benchmark::State& State) {
  const std::string Path = tdb::TdbUtf16ToUtf8(ScratchName("s.sqlite"));
  std::vector<char> Data(kSmallSize);
  for (auto _ : State) {
    State.PauseTiming();
    sqlite3* Db = OpenSqlite(Path, State);
    sqlite3_stmt* Replace = nullptr;
    sqlite3_prepare_v2(Db, "INSERT OR REPLACE INTO t VALUES('small.bin', ?)", -1, &Replace, nullptr);
    State.ResumeTiming();
    for (int I = 0; I < kSmallCommits; ++I) {
      Data[0] = char(I);
      sqlite3_bind_blob(Replace, 1, Data.data(), kSmallSize, SQLITE_STATIC);
      if (sqlite3_step(Replace) != SQLITE_DONE) State.SkipWithError("replace");
      sqlite3_reset(Replace);
    }
    sqlite3_finalize(Replace);
    sqlite3_close(Db);
  }
  State.SetItemsProcessed(State.iterations() * kSmallCommits);
  RemoveSqliteFiles(Path);
}

}  // namespace

// Runs the durable case (1) first, then the unsynced case (0).
BENCHMARK(BM_ContainerWriteOneChange)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
// ArgNames order matches OpenSqlite: range(0) is sync, range(1) is WAL. The four Args cover every
// pairing.
BENCHMARK(BM_SqliteWriteOneChange)
    ->ArgNames({"sync", "wal"})->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
// One iteration already holds 1,000 commits; the items counter reports commits per second.
BENCHMARK(BM_ContainerSmallCommits)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteSmallCommits)
    ->ArgNames({"sync", "wal"})->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ContainerRead)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(10);
// Each iteration is a single 4 KiB read, so a fixed large count is needed for a stable per-read
// time.
BENCHMARK(BM_ContainerRandomRead)->Iterations(200000);
BENCHMARK(BM_PlainRandomRead)->Iterations(200000);

BENCHMARK_MAIN();
