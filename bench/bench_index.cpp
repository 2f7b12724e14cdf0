// Index files against SQLite: 1,000,000 random inserts, then 1,000,000 random
// lookups of keys that are there, for 64-bit integer keys and for 20-character
// Hungarian texts. The engine keeps them in an index file (a B-tree for the integers,
// a B+ tree for the variable-size texts, compared with the Hungarian collation),
// plain and enciphered with Rijndael; SQLite keeps the same keys in a table with an
// index (CREATE INDEX, the keys inserted in one transaction; the texts under an ICU
// "hu" collation) and looks them up through it, all lookups in one read transaction.
// Both get a 64 MB cache. The counters give the processor time of the insert and
// lookup phases in milliseconds; the ratio of the engine's time to SQLite's is the
// figure that matters. Files live in $TMPDIR (or /tmp) for the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbIndexFile.h"
#include "TdbPageMan.h"
#include "dwCrypt.h"
#include "BenchSupport.h"

namespace {

constexpr int32_t kKeys = 1000000;
constexpr int32_t kCacheKB = 65536;

std::string gDir;
std::string Path(const std::string& Leaf) { return gDir + "/" + Leaf; }

// Processor time of this process in milliseconds: on a machine shared with other
// work the wall clock says more about the neighbours than about the code.

// The keys of a run, in insertion order, and the order of the lookups.
struct TKeys {
  std::vector<int64_t> Numbers;
  std::vector<std::u16string> Texts;
  std::vector<int32_t> Lookups;
};

const TKeys& Keys() {
  static TKeys K = [] {
    TKeys R;
    std::mt19937_64 Rng(2026);
    static const char16_t* Letters[] = {u"a", u"á", u"b", u"c", u"cs", u"d", u"e", u"é", u"f", u"g", u"gy", u"h",
                                        u"i", u"í", u"k", u"l", u"ly", u"m", u"n", u"ny", u"o", u"ó", u"ö", u"ő",
                                        u"p", u"r", u"s", u"sz", u"t", u"u", u"ú", u"ü", u"ű", u"v", u"z", u"zs"};
    for (int32_t I = 0; I < kKeys; ++I) {
      R.Numbers.push_back(int64_t(Rng()));
      std::u16string S;
      while (S.size() < 20) S += Letters[Rng() % std::size(Letters)];
      S.resize(20);
      R.Texts.push_back(S);
    }
    R.Lookups.resize(kKeys);
    for (int32_t I = 0; I < kKeys; ++I) R.Lookups[size_t(I)] = I;
    std::shuffle(R.Lookups.begin(), R.Lookups.end(), Rng);
    return R;
  }();
  return K;
}

const tdb::TTdbDataType* NumberType() { return tdb::TTdbDataType::GetDataType(tdb::ctInt64, false, 6); }
const tdb::TTdbDataType* TextType() {
  return tdb::TTdbDataType::GetStringType(tdb::ctString, false, 20, u"Hungarian", 6);
}

// Args: texts (0/1), enciphered (0/1).
void BM_EngineIndex(benchmark::State& State) {
  const bool Texts = State.range(0) != 0, Enciphered = State.range(1) != 0;
  const TKeys& K = Keys();
  tdb::TdwCryptor Key;
  Key.SetEncryptionMethod(Enciphered ? tdb::emRijndael : tdb::emNone);
  Key.SetKey(u"bench-kulcs");
  Key.Initialize();
  const tdb::TTdbIndexKeyOrder Order({{Texts ? TextType() : NumberType(), false}}, Texts);
  // The items, built before the clock starts (a relation builds them from records),
  // side by side in one buffer: fetching a probe then costs what SQLite's bind of a
  // key from its array does, not a second pointer to chase.
  std::vector<uint8_t> Flat;
  std::vector<size_t> At{0};
  for (int32_t I = 0; I < kKeys; ++I) {
    const uint32_t RecordNo = uint32_t(I + 1);
    std::vector<uint8_t> Item(reinterpret_cast<const uint8_t*>(&RecordNo),
                              reinterpret_cast<const uint8_t*>(&RecordNo) + 4);
    tdb::TTdbValue V;
    if (Texts) TextType()->SetWideString(*V, K.Texts[size_t(I)]);
    else NumberType()->SetInteger(*V, K.Numbers[size_t(I)]);
    Order.AppendLevel(Item, 0, *V);
    Flat.insert(Flat.end(), Item.begin(), Item.end());
    At.push_back(Flat.size());
  }
  auto ItemOf = [&](int32_t I) {
    return std::span<const uint8_t>(Flat.data() + At[size_t(I)], At[size_t(I) + 1] - At[size_t(I)]);
  };
  double InsertMs = 0, LookupMs = 0;
  for (auto _ : State) {
    tdb::TTdbPageManager Manager;
    Manager.RegisterClient(1, kCacheKB);
    tdb::TdwOSFileSystem Fs;
    auto S = std::make_unique<tdb::TTdbClientStorage>(Manager, Fs, 1, Enciphered ? &Key : nullptr);
    S->SetName(tdb::TdbUtf8ToUtf16(Path("Bench!KEY.tdbi")));
    tdb::TTdbIndexFile Ix(nullptr, 6, std::move(S));
    Ix.SetCompareFunction(&tdb::TTdbIndexKeyOrder::Less, const_cast<tdb::TTdbIndexKeyOrder*>(&Order));
    tdb::TTdbSortDef Def(u"KEY");
    Def.LevelCount = 1;
    Def.Items[0] = {int8_t(Texts ? tdb::ctString : tdb::ctInt64), 1, (Texts ? TextType() : NumberType())->GetDataSize(),
                    false};
    Def.IsVarSize = Texts;
    Ix.SetIndexDefinition(Def);
    if (Ix.NewStorage() != 0) State.SkipWithError("NewStorage failed");

    double Start = CpuMs();
    for (int32_t I = 0; I < kKeys; ++I)
      if (Ix.Add_Index(ItemOf(I)) != 0) State.SkipWithError("Add_Index failed");
    Ix.Flush();
    InsertMs = CpuMs() - Start;

    Start = CpuMs();
    std::vector<uint8_t> Probe;
    int64_t Found = 0;
    for (int32_t I : K.Lookups) {
      const auto Item = ItemOf(I);
      Probe.assign(Item.begin(), Item.end());
      std::memset(Probe.data(), 0, 4);  // record number 0: the first item with the key
      if (Ix.Suche_Index(Probe) != 0) continue;
      // Found: the item itself, or (only were a key drawn twice) one with its key.
      if (std::memcmp(Probe.data(), Item.data(), 4) == 0 ||
          Order.CompareKeys(std::span(Probe).subspan(4), Item.subspan(4)) == 0)
        ++Found;
    }
    LookupMs = CpuMs() - Start;
    if (Found != kKeys) State.SkipWithError("a key was not found");
    Ix.Close();
    unlink(Path("Bench!KEY.tdbi").c_str());
  }
  State.counters["InsertMs"] = InsertMs;
  State.counters["LookupMs"] = LookupMs;
}


// Arg: texts (0/1).
void BM_SqliteIndex(benchmark::State& State) {
  const bool Texts = State.range(0) != 0;
  const TKeys& K = Keys();
  std::vector<std::string> Utf8;
  if (Texts)
    for (const auto& T : K.Texts) Utf8.push_back(tdb::TdbUtf16ToUtf8(T));
  double InsertMs = 0, LookupMs = 0;
  for (auto _ : State) {
    const std::string File = Path("bench-index.sqlite");
    unlink(File.c_str());
    sqlite3* Db = nullptr;
    sqlite3_open(File.c_str(), &Db);
    UErrorCode Status = U_ZERO_ERROR;
    UCollator* Collator = ucol_open("hu", &Status);
    ucol_setStrength(Collator, UCOL_SECONDARY);  // case-insensitive, accent-sensitive, as the engine's
    sqlite3_create_collation_v2(Db, "hu", SQLITE_UTF8, Collator, HungarianCompare, nullptr);
    sqlite3_exec(Db, "PRAGMA cache_size=-65536; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(Db,
                 Texts ? "CREATE TABLE t(k TEXT COLLATE hu, r INTEGER); CREATE INDEX tk ON t(k);"
                       : "CREATE TABLE t(k INTEGER, r INTEGER); CREATE INDEX tk ON t(k);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* Insert = nullptr;
    sqlite3_stmt* Lookup = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t(k, r) VALUES (?, ?)", -1, &Insert, nullptr);
    sqlite3_prepare_v2(Db, "SELECT r FROM t WHERE k = ?", -1, &Lookup, nullptr);

    double Start = CpuMs();
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t I = 0; I < kKeys; ++I) {
      if (Texts) sqlite3_bind_text(Insert, 1, Utf8[size_t(I)].data(), int(Utf8[size_t(I)].size()), SQLITE_STATIC);
      else sqlite3_bind_int64(Insert, 1, K.Numbers[size_t(I)]);
      sqlite3_bind_int(Insert, 2, I + 1);
      sqlite3_step(Insert);
      sqlite3_reset(Insert);
    }
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    InsertMs = CpuMs() - Start;

    // The lookups in one read transaction: the engine's take no lock each either,
    // and a statement of its own would add SQLite's locking of the file per lookup.
    Start = CpuMs();
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    int64_t Found = 0;
    for (int32_t I : K.Lookups) {
      if (Texts) sqlite3_bind_text(Lookup, 1, Utf8[size_t(I)].data(), int(Utf8[size_t(I)].size()), SQLITE_STATIC);
      else sqlite3_bind_int64(Lookup, 1, K.Numbers[size_t(I)]);
      if (sqlite3_step(Lookup) == SQLITE_ROW) ++Found;
      sqlite3_reset(Lookup);
    }
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    LookupMs = CpuMs() - Start;
    if (Found != kKeys) State.SkipWithError("a key was not found");
    sqlite3_finalize(Insert);
    sqlite3_finalize(Lookup);
    sqlite3_close(Db);
    ucol_close(Collator);
    unlink(File.c_str());
  }
  State.counters["InsertMs"] = InsertMs;
  State.counters["LookupMs"] = LookupMs;
}

}  // namespace

BENCHMARK(BM_EngineIndex)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteIndex)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const char* Tmp = getenv("TMPDIR");
  gDir = Tmp && *Tmp ? Tmp : "/tmp";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
