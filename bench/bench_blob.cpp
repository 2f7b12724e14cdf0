// Memo and blob files against SQLite: one run writes 10,000 pictures of 30 KB and
// 10,000 memo texts of 2 KB, then reads every one back and checks it. The engine
// writes them through its blob and memo files (plain, and enciphered with Rijndael
// block by block), flushing every 1,000 values; SQLite stores the same in a BLOB and a
// TEXT column of one table in one transaction and reads them back by rowid. The
// counters give the write and read phases in milliseconds; the ratio of the engine's
// time to SQLite's is the figure that matters. The files live in $TMPDIR (or /tmp) for
// the run and are deleted afterwards.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "TdbBlobFile.h"
#include "TdbCommon.h"
#include "TdbPageMan.h"
#include "dwCrypt.h"

namespace {

// Each run writes this many pictures and this many memos, so one engine iteration stores 10,000 ×
// 30 KB plus 10,000 × 2 KB.
constexpr int32_t kValues = 10000;
constexpr size_t kPictureSize = 30 * 1024;
constexpr size_t kMemoSize = 2 * 1024;
constexpr int32_t kFlushEvery = 1000;
constexpr int32_t kCacheKB = 40960;

// Set by main before any benchmark runs; every file path below is built from it.
std::string gDir;
std::string Path(const char* Leaf) { return gDir + "/" + Leaf; }

// Deterministic picture bytes for value N: X is reseeded every 32 bytes, and the block number I/32
// is added. So each 32-byte block differs, and two values with different N start from different X.
std::vector<uint8_t> Picture(int32_t N) {
  std::vector<uint8_t> Data(kPictureSize);
  uint32_t X = uint32_t(N) * 2654435761u + 7;
  for (size_t I = 0; I < Data.size(); ++I) {
    if (I % 32 == 0) X = X * 1664525u + 1013904223u;
    Data[I] = uint8_t((X >> 20) + I / 32);
  }
  return Data;
}

// Deterministic memo text for value N: words cycle from offset N, with "\r\n" after every eleventh
// word (I = 10, 21, ...), cut to exactly kMemoSize bytes.
std::string Memo(int32_t N) {
  static const char* Words[] = {"kamilla ", "borsmenta ", "\xF5szi ", "kikerics ", "\xFAtif\xFB ", "zs\xE1lya "};
  std::string Text;
  for (int32_t I = 0; Text.size() < kMemoSize; ++I) {
    Text += Words[(N + I) % 6];
    if (I % 11 == 10) Text += "\r\n";
  }
  Text.resize(kMemoSize);
  // The resize can cut a "\r\n" between its two bytes; replacing the lone '\r' keeps every line
  // break in the text whole.
  if (Text.back() == '\r') Text.back() = '.';
  return Text;
}

double Ms(std::chrono::steady_clock::time_point From) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - From).count();
}

// Arg: enciphered (0/1).
void BM_EngineBlobMemo(benchmark::State& State) {
  const bool Enciphered = State.range(0) != 0;
  tdb::TdwCryptor Key;
  Key.SetEncryptionMethod(Enciphered ? tdb::emRijndael : tdb::emNone);
  Key.SetKey(u"bench-kulcs");
  Key.Initialize();
  std::vector<std::vector<uint8_t>> Pictures;
  std::vector<std::string> Memos;
  // Built before the timed loop so generating the data is not measured, and kept to compare
  // against what is read back.
  for (int32_t N = 0; N < kValues; ++N) Pictures.push_back(Picture(N)), Memos.push_back(Memo(N));
  double WriteMs = 0, ReadMs = 0;
  for (auto _ : State) {
    // A fresh page manager and fresh files per iteration, so each one writes into empty files from
    // NewFile.
    tdb::TTdbPageManager Manager;
    Manager.RegisterClient(1, kCacheKB);  // a table's default share, as SQLite's cache below
    tdb::TdwOSFileSystem Fs;
    auto Storage = [&](const char* Leaf) {
      auto S = std::make_unique<tdb::TTdbClientStorage>(Manager, Fs, 1, nullptr);
      S->SetName(tdb::TdbUtf8ToUtf16(Path(Leaf)));
      return S;
    };
    tdb::TTdbBlobFile Blob(Storage("b.tdbb"));
    tdb::TTdbMemoFile MemoFile(Storage("b.tdbm"));
    Blob.SetEncryption(Key.GetEncryption());
    MemoFile.SetEncryption(Key.GetEncryption());
    if (Blob.NewFile() || MemoFile.NewFile()) State.SkipWithError("new file");
    std::vector<int32_t> BlobAt(kValues), MemoAt(kValues);
    // Timing starts after the files exist, so file creation is outside write_ms.
    auto Start = std::chrono::steady_clock::now();
    for (int32_t N = 0; N < kValues; ++N) {
      // The returned positions are kept per value and later handed to ReadData and ReadString to
      // find it again.
      BlobAt[size_t(N)] = Blob.WriteData(0, Pictures[size_t(N)]);
      MemoAt[size_t(N)] = MemoFile.WriteString(0, Memos[size_t(N)]);
      // Flushes after N = 999, 1999, ..., 9999, that is once per 1,000 values of each kind.
      if (N % kFlushEvery == kFlushEvery - 1 && (Blob.Flush() || MemoFile.Flush())) State.SkipWithError("flush");
    }
    // A last flush inside the timed phase, so any values after the final periodic flush are also
    // counted as written.
    if (Blob.Flush() || MemoFile.Flush()) State.SkipWithError("flush");
    WriteMs += Ms(Start);
    Start = std::chrono::steady_clock::now();
    std::vector<uint8_t> Data;
    std::string Text;
    for (int32_t N = 0; N < kValues; ++N) {
      // Each value must both read without error and equal the original byte for byte.
      if (Blob.ReadData(BlobAt[size_t(N)], Data) || Data != Pictures[size_t(N)]) State.SkipWithError("picture");
      if (MemoFile.ReadString(MemoAt[size_t(N)], Text) || Text != Memos[size_t(N)]) State.SkipWithError("memo");
    }
    ReadMs += Ms(Start);
  }
  State.counters["write_ms"] = WriteMs / double(State.iterations());
  State.counters["read_ms"] = ReadMs / double(State.iterations());
  // Every value is written once and read once, hence × 2: 10,000 × (30,720 + 2,048) × 2 =
  // 655,360,000 bytes per iteration.
  State.SetBytesProcessed(State.iterations() * int64_t(kValues) * int64_t(kPictureSize + kMemoSize) * 2);
  unlink(Path("b.tdbb").c_str());
  unlink(Path("b.tdbm").c_str());
}
BENCHMARK(BM_EngineBlobMemo)->ArgName("rijndael")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteBlobMemo(benchmark::State& State) {
  std::vector<std::vector<uint8_t>> Pictures;
  std::vector<std::string> Memos;
  for (int32_t N = 0; N < kValues; ++N) Pictures.push_back(Picture(N)), Memos.push_back(Memo(N));
  double WriteMs = 0, ReadMs = 0;
  for (auto _ : State) {
    // Removing the old file gives each iteration an empty table; otherwise inserting the same ids
    // again would break the primary key.
    unlink(Path("peer.db").c_str());
    sqlite3* Db = nullptr;
    sqlite3_open(Path("peer.db").c_str(), &Db);
    // No journal and no syncing, so SQLite's writes are measured without durability work.
    sqlite3_exec(Db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-40960; CREATE TABLE t(id INTEGER "
                 "PRIMARY KEY, memo TEXT, pic BLOB);",
                 nullptr, nullptr, nullptr);
    auto Start = std::chrono::steady_clock::now();
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* Insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?, ?, ?)", -1, &Insert, nullptr);
    for (int32_t N = 0; N < kValues; ++N) {
      sqlite3_bind_int(Insert, 1, N + 1);
      // SQLITE_STATIC is enough because Memos and Pictures outlive the statement and do not change
      // during the loop.
      sqlite3_bind_text(Insert, 2, Memos[size_t(N)].data(), int(Memos[size_t(N)].size()), SQLITE_STATIC);
      sqlite3_bind_blob(Insert, 3, Pictures[size_t(N)].data(), int(Pictures[size_t(N)].size()), SQLITE_STATIC);
      if (sqlite3_step(Insert) != SQLITE_DONE) State.SkipWithError("insert");
      sqlite3_reset(Insert);
    }
    sqlite3_finalize(Insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    WriteMs += Ms(Start);
    Start = std::chrono::steady_clock::now();
    sqlite3_stmt* Select = nullptr;
    sqlite3_prepare_v2(Db, "SELECT memo, pic FROM t WHERE id=?", -1, &Select, nullptr);
    // One read transaction for all 10,000 lookups instead of an implicit one per step.
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<uint8_t> Data;
    std::string Text;
    for (int32_t N = 0; N < kValues; ++N) {
      sqlite3_bind_int(Select, 1, N + 1);
      if (sqlite3_step(Select) != SQLITE_ROW) State.SkipWithError("select");
      auto Chars = reinterpret_cast<const char*>(sqlite3_column_text(Select, 0));
      Text.assign(Chars, size_t(sqlite3_column_bytes(Select, 0)));
      auto Bytes = static_cast<const uint8_t*>(sqlite3_column_blob(Select, 1));
      Data.assign(Bytes, Bytes + sqlite3_column_bytes(Select, 1));
      if (Data != Pictures[size_t(N)] || Text != Memos[size_t(N)]) State.SkipWithError("value");
      sqlite3_reset(Select);
    }
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(Select);
    sqlite3_close(Db);
    ReadMs += Ms(Start);
  }
  State.counters["write_ms"] = WriteMs / double(State.iterations());
  State.counters["read_ms"] = ReadMs / double(State.iterations());
  State.SetBytesProcessed(State.iterations() * int64_t(kValues) * int64_t(kPictureSize + kMemoSize) * 2);
  unlink(Path("peer.db").c_str());
}
BENCHMARK(BM_SqliteBlobMemo)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The scratch directory must exist before RunSpecifiedBenchmarks, because Path builds every file
// name from gDir.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* Tmp = std::getenv("TMPDIR");
  std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/quillory-bench-blob-XXXXXX";
  // Unlike BenchTempDir, which falls back to /tmp, a failed mkdtemp here ends the run with status
  // 1.
  if (!mkdtemp(Pattern.data())) return 1;
  gDir = Pattern;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // rmdir removes only an empty directory; each benchmark unlinks its own files before this point.
  rmdir(gDir.c_str());
  return 0;
}
