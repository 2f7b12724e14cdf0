// Random 8192-byte page reads through the page manager from a 1 GB storage, plain and
// enciphered with Rijndael: "cached" reads a 64 MB working set that fits the cache
// (warmed first), "uncached" reads the whole gigabyte with the default 40 MB cache,
// so nearly every read misses and goes to the file (and through the cipher). The peer
// is SQLite reading one 8000-byte row per 8192-byte page by rowid with the same cache
// sizes. The files live in $TMPDIR (or /tmp) for the run and are deleted afterwards;
// the operating system's own cache holds them, so "uncached" measures the engine's
// miss path, not the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbPageMan.h"
#include "dwCrypt.h"

namespace {

constexpr int32_t kPageSize = 8192;
constexpr int32_t kPages = 131072;       // 1 GB
constexpr int32_t kWorkingSet = 8192;    // 64 MB
constexpr int32_t kCachedKB = 131072;    // 128 MB: the working set fits
constexpr int32_t kDefaultKB = 40960;    // a catalogue's default share
constexpr int32_t kRowSize = 8000;       // one SQLite row per page

std::string gDir;

std::string Path(const char* Leaf) { return gDir + "/" + Leaf; }

std::vector<uint8_t> PageContents(int32_t PageNo) {
  std::vector<uint8_t> Page(kPageSize);
  for (int32_t I = 0; I < kPageSize; ++I) Page[size_t(I)] = uint8_t(PageNo * 31 + I);
  return Page;
}

bool WriteStorage(const std::string& File, tdb::TTdbEncryption* Cipher) {
  const int Fd = open(File.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (Fd < 0) return false;
  bool Ok = true;
  for (int32_t Page = 0; Page < kPages && Ok; ++Page) {
    std::vector<uint8_t> Data = PageContents(Page);
    if (Cipher) Cipher->EncryptBlock(Data.data(), kPageSize);
    Ok = pwrite(Fd, Data.data(), kPageSize, off_t(Page) * kPageSize) == kPageSize;
  }
  close(Fd);
  return Ok;
}

bool WriteSqlite(const std::string& File) {
  sqlite3* Db = nullptr;
  if (sqlite3_open(File.c_str(), &Db) != SQLITE_OK) return false;
  sqlite3_exec(Db, "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* Insert = nullptr;
  sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?, ?)", -1, &Insert, nullptr);
  bool Ok = Insert != nullptr;
  for (int32_t Row = 0; Row < kPages && Ok; ++Row) {
    const std::vector<uint8_t> Data = PageContents(Row);
    sqlite3_bind_int(Insert, 1, Row);
    sqlite3_bind_blob(Insert, 2, Data.data(), kRowSize, SQLITE_TRANSIENT);
    Ok = sqlite3_step(Insert) == SQLITE_DONE;
    sqlite3_reset(Insert);
  }
  sqlite3_finalize(Insert);
  sqlite3_exec(Db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(Db);
  return Ok;
}

std::unique_ptr<tdb::TdwCryptor> Cryptor(bool Enciphered) {
  if (!Enciphered) return nullptr;
  auto C = std::make_unique<tdb::TdwCryptor>();
  C->SetEncryptionMethod(tdb::emRijndael);
  C->SetKey(u"bench");
  return C;
}

// Args: enciphered (0/1), cached (0/1).
void BM_PageManagerRandomRead(benchmark::State& State) {
  const bool Enciphered = State.range(0) != 0, Cached = State.range(1) != 0;
  tdb::TTdbPageManager Manager;
  Manager.RegisterClient(1, Cached ? kCachedKB : kDefaultKB);
  tdb::TdwOSFileSystem Fs;
  auto Key = Cryptor(Enciphered);
  tdb::TTdbClientStorage Storage(Manager, Fs, 1, Key.get());
  Storage.SetName(tdb::TdbUtf8ToUtf16(Path(Enciphered ? "enc.dat" : "plain.dat")));
  Storage.SetPageSize(kPageSize);
  Storage.Open(true, false);
  auto Site = Storage.CreatePageSite();
  const int32_t Range = Cached ? kWorkingSet : kPages;
  if (Cached)
    for (int32_t Page = 0; Page < Range; ++Page) Site->LoadPage(Page);
  const int64_t ReadsBefore = Storage.GetReadCount();
  std::mt19937 Random(42);
  int64_t Checked = 0;
  for (auto _ : State) {
    const int32_t Page = int32_t(Random() % uint32_t(Range));
    Site->LoadPage(Page);
    const uint8_t Byte = uint8_t(Site->ReadInt8(100));
    if (Byte != uint8_t(Page * 31 + 100)) State.SkipWithError("wrong page contents");
    benchmark::DoNotOptimize(Checked += Byte);
  }
  State.counters["miss_rate"] = double(Storage.GetReadCount() - ReadsBefore) / double(State.iterations());
  State.SetBytesProcessed(State.iterations() * kPageSize);
}
BENCHMARK(BM_PageManagerRandomRead)
    ->ArgNames({"rijndael", "cached"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0});

// Arg: cached (0/1).
void BM_SqliteRandomRead(benchmark::State& State) {
  const bool Cached = State.range(0) != 0;
  sqlite3* Db = nullptr;
  sqlite3_open_v2(Path("peer.db").c_str(), &Db, SQLITE_OPEN_READONLY, nullptr);
  const std::string Pragma = "PRAGMA cache_size=-" + std::to_string(Cached ? kCachedKB : kDefaultKB);
  sqlite3_exec(Db, Pragma.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* Select = nullptr;
  sqlite3_prepare_v2(Db, "SELECT v FROM t WHERE id=?", -1, &Select, nullptr);
  const int32_t Range = Cached ? kWorkingSet : kPages;
  auto Read = [&](int32_t Row) {
    sqlite3_bind_int(Select, 1, Row);
    uint8_t Byte = 0;
    if (sqlite3_step(Select) == SQLITE_ROW) Byte = static_cast<const uint8_t*>(sqlite3_column_blob(Select, 0))[100];
    sqlite3_reset(Select);
    return Byte;
  };
  // One read transaction for the whole run, as the engine's storage is read under a
  // table lock taken once: SQLite then keeps its cache without checking the file.
  sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
  if (Cached)
    for (int32_t Row = 0; Row < Range; ++Row) Read(Row);
  std::mt19937 Random(42);
  int64_t Checked = 0;
  for (auto _ : State) {
    const int32_t Row = int32_t(Random() % uint32_t(Range));
    const uint8_t Byte = Read(Row);
    if (Byte != uint8_t(Row * 31 + 100)) State.SkipWithError("wrong row contents");
    benchmark::DoNotOptimize(Checked += Byte);
  }
  sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(Select);
  sqlite3_close(Db);
  State.SetBytesProcessed(State.iterations() * kPageSize);
}
BENCHMARK(BM_SqliteRandomRead)->ArgName("cached")->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* Tmp = std::getenv("TMPDIR");
  std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/quillory-bench-pages-XXXXXX";
  if (!mkdtemp(Pattern.data())) return 1;
  gDir = Pattern;
  tdb::TTdbRijndaelEncryption Cipher(tdb::KeyDigest(u"bench"));
  int Result = 0;
  if (WriteStorage(Path("plain.dat"), nullptr) && WriteStorage(Path("enc.dat"), &Cipher) &&
      WriteSqlite(Path("peer.db")))
    benchmark::RunSpecifiedBenchmarks();
  else
    Result = 1;
  benchmark::Shutdown();
  for (const char* Leaf : {"plain.dat", "enc.dat", "peer.db"}) unlink(Path(Leaf).c_str());
  rmdir(gDir.c_str());
  return Result;
}
