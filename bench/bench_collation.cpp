// Comparing and sorting one million 20-character Hungarian names by the
// engine's collations, beside SQLite sorting the same names with an ICU
// Hungarian collation registered through sqlite3_create_collation16 and with its
// own NOCASE.
//
// The engine sorts reference cells into stored VARCHAR(20) images (ANSI bytes in
// code page 1250 for the Hungarian collation, 1252 for the default one); SQLite
// sorts the rows of an in-memory table by ORDER BY ... COLLATE.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbData.h"

using namespace tdb;

namespace {

constexpr size_t KRows = 1000000;
constexpr size_t KLength = 20;

// Deterministic Hungarian-looking names of exactly 20 characters.
const std::vector<std::u16string>& Names() {
  static const std::vector<std::u16string> names = [] {
    const std::u16string consonants[] = {u"b", u"c", u"cs", u"d", u"dz", u"f", u"g", u"gy", u"h", u"k", u"l",
                                         u"ly", u"m", u"n", u"ny", u"p", u"r", u"s", u"sz", u"t", u"ty", u"v",
                                         u"z", u"zs"};
    const std::u16string vowels[] = {u"a", u"á", u"e", u"é", u"i", u"í", u"o", u"ó", u"ö", u"ő", u"u", u"ú", u"ü", u"ű"};
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state](uint64_t n) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (state >> 33) % n;
    };
    std::vector<std::u16string> out;
    out.reserve(KRows);
    for (size_t i = 0; i < KRows; ++i) {
      std::u16string name;
      while (name.size() < KLength) {
        if (!name.empty() && next(5) == 0) name += u' ';
        name += consonants[next(std::size(consonants))];
        name += vowels[next(std::size(vowels))];
      }
      name.resize(KLength);
      if (name[0] >= u'a' && name[0] <= u'z') name[0] = char16_t(name[0] - 32);
      out.push_back(std::move(name));
    }
    return out;
  }();
  return names;
}

// The names stored as VARCHAR(20) images, with one reference cell per row.
struct TStoredNames {
  const TTdbDataType* Type;
  std::vector<uint8_t> Records;
  std::vector<TTdbDataValue> Cells;

  explicit TStoredNames(const std::u16string& collation) {
    Type = TTdbDataType::GetStringType(ctString, true, int32_t(KLength), collation, 6);
    size_t slot = size_t(Type->GetDataSize());
    Records.assign(KRows * slot, 0);
    Cells.resize(KRows);
    for (size_t i = 0; i < KRows; ++i) {
      InitValue(Cells[i]);
      Type->SetReference(Cells[i], &Records[i * slot]);
      Type->SetWideString(Cells[i], Names()[i]);
    }
  }
};

TStoredNames& Hungarian() {
  static TStoredNames stored(u"Hungarian");
  return stored;
}
TStoredNames& Default() {
  static TStoredNames stored(u"");
  return stored;
}

void CompareAll(benchmark::State& state, TStoredNames& names) {
  for (auto _ : state) {
    int64_t less = 0;
    for (size_t i = 1; i < KRows; ++i)
      less += TTdbDataType::Compare(names.Cells[i - 1], names.Cells[i], names.Type, names.Type) == cmpLess;
    benchmark::DoNotOptimize(less);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(KRows - 1));
}

// Sorts the reference cells themselves (they own nothing, so copies are free
// to move), as a sorter holding references into record buffers would.
void SortAll(benchmark::State& state, TStoredNames& names) {
  std::vector<TTdbDataValue> order;
  for (auto _ : state) {
    order = names.Cells;
    std::sort(order.begin(), order.end(), [&](const TTdbDataValue& a, const TTdbDataValue& b) {
      return TTdbDataType::Compare(a, b, names.Type, names.Type) == cmpLess;
    });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(KRows));
}

void BM_EngineCompareHungarian(benchmark::State& state) { CompareAll(state, Hungarian()); }
void BM_EngineCompareDefault(benchmark::State& state) { CompareAll(state, Default()); }
void BM_EngineSortHungarian(benchmark::State& state) { SortAll(state, Hungarian()); }
void BM_EngineSortDefault(benchmark::State& state) { SortAll(state, Default()); }

// SQLite with the same names in an in-memory table.
struct TSqlite {
  sqlite3* Db = nullptr;
  UCollator* Collator = nullptr;

  TSqlite() {
    sqlite3_open(":memory:", &Db);
    UErrorCode status = U_ZERO_ERROR;
    Collator = ucol_open("hu", &status);
    ucol_setStrength(Collator, UCOL_SECONDARY);  // case-insensitive, accent-sensitive, as the engine's
    sqlite3_create_collation16(Db, u"HU", SQLITE_UTF16LE, Collator,
                               [](void* coll, int na, const void* a, int nb, const void* b) {
                                 return int(ucol_strcoll(static_cast<UCollator*>(coll),
                                                         static_cast<const UChar*>(a), na / 2,
                                                         static_cast<const UChar*>(b), nb / 2));
                               });
    sqlite3_exec(Db, "CREATE TABLE t(name TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    for (const auto& name : Names()) {
      sqlite3_bind_text16(insert, 1, name.data(), int(name.size() * 2), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqlite() {
    sqlite3_close(Db);
    ucol_close(Collator);
  }
};

TSqlite& Sqlite() {
  static TSqlite db;
  return db;
}

void SqliteSort(benchmark::State& state, const char* sql) {
  sqlite3* db = Sqlite().Db;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    int64_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    if (rows != int64_t(KRows)) state.SkipWithError("row count");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(KRows));
}

void BM_SqliteSortIcuHungarian(benchmark::State& state) {
  SqliteSort(state, "SELECT name FROM t ORDER BY name COLLATE HU");
}
void BM_SqliteSortNocase(benchmark::State& state) {
  SqliteSort(state, "SELECT name FROM t ORDER BY name COLLATE NOCASE");
}

// The same comparisons through SQLite's collation callback path cost: ICU on
// UTF-16 directly, for the per-comparison ratio.
void BM_IcuCompareHungarianUtf16(benchmark::State& state) {
  UCollator* coll = Sqlite().Collator;
  const auto& names = Names();
  for (auto _ : state) {
    int64_t less = 0;
    for (size_t i = 1; i < KRows; ++i)
      less += ucol_strcoll(coll, names[i - 1].data(), int32_t(names[i - 1].size()), names[i].data(),
                           int32_t(names[i].size())) == UCOL_LESS;
    benchmark::DoNotOptimize(less);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(KRows - 1));
}

}  // namespace

BENCHMARK(BM_EngineCompareHungarian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuCompareHungarianUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCompareDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSortHungarian)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteSortIcuHungarian)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineSortDefault)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteSortNocase)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
