// Accessors against SQLite: walking a table in the order of an index on a Hungarian
// name, whole and within a range of names, forwards and backwards, reading the name
// of every row. The engine's rows live in a directory database opened through a
// session; the accessor walks the table's index and reads each record. SQLite walks
// the same rows through an index under an ICU "hu" collation of the same strength
// (SELECT name ... ORDER BY name, with a WHERE for the range). Both answer the name
// from the index alone: an accessor on an index reads a key column from the entry it
// stands on. The walks with a third argument of 1 also read a column of the row
// (SELECT name, r; the accessor's column R), which makes both visit the table. Both have their data
// cached: each walk is run once before it is measured. The counters give the
// processor time of one walk in milliseconds and the rows seen; the ratio of the
// engine's time to SQLite's is the figure that matters. TDB_BENCH_ROWS sets the
// number of rows (200,000 by default). Files live in $TMPDIR (or /tmp) for the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TdbSession.h"
#include "BenchSupport.h"

namespace {

using namespace tdb;

int32_t Rows() { return BenchRows(200000, 10); }


const std::vector<std::u16string>& Names() {
  static const std::vector<std::u16string> names = [] {
    std::vector<std::u16string> out;
    std::mt19937 random(2026);
    static const char16_t* parts[] = {u"a", u"á", u"b", u"c", u"cs", u"d", u"e", u"é", u"f", u"g", u"gy", u"h",
                                      u"i", u"í", u"k", u"l", u"ly", u"m", u"n", u"ny", u"o", u"ó", u"ö", u"ő",
                                      u"p", u"r", u"s", u"sz", u"t", u"u", u"ú", u"ü", u"ű", u"v", u"z", u"zs"};
    for (int32_t i = 0; i < Rows(); ++i) {
      std::u16string s;
      while (s.size() < 20) s += parts[random() % std::size(parts)];
      out.push_back(s.substr(0, 20));
    }
    return out;
  }();
  return names;
}

// Runs the walk once to warm the caches, then measures it; the counters of the last run.
template <class TWalk>
void Measure(benchmark::State& state, TWalk walk) {
  walk();
  double ms = 0;
  int32_t seen = 0;
  for (auto _ : state) {
    double start = CpuMs();
    seen = walk();
    ms = CpuMs() - start;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["WalkMs"] = ms;
  state.counters["Rows"] = seen;
}

// Args: range (0 the whole index, 1 the names from "b" to "d"), reverse (0/1),
// row (1: read a column of the record too).
void BM_AccessorIndexWalk(benchmark::State& state) {
  const bool range = state.range(0) != 0, reverse = state.range(1) != 0, row = state.range(2) != 0;
  const std::string dir = BenchTempDir("access");
  TTdbLocalSession session;
  session.Initialize(1);
  const std::u16string location = TdbUtf8ToUtf16(dir + "/db");
  session.CreateDatabase(dbtDbDirectory, location, tmlUnmanaged, emNone, u"");
  session.GetCatalog().SetLocation(location);
  if (session.OpenDb() != 0) return state.SkipWithError("open");
  TTdbCatalog& catalog = session.GetCatalog();
  catalog.CreateTable(u"Herbs", {{u"NEV", ctString, 20}, {u"R", ctLongInt, 0}}, Rows() + 10, 6, emNone, u"",
                      u"Hungarian");
  int16_t idx = catalog.OpenTable(u"Herbs", u"", 15, true, false, false);
  if (idx <= 0) return state.SkipWithError("table");
  TTdbRelation& table = *catalog.GetRelation(TTdbRltnIdx(idx));
  table.CreateIndex(u"NEVIDX", u"NEV", false, 0, {});
  TTdbAccessor accessor(table, u"bench");
  table.WaitWrite();
  for (int32_t i = 0; i < Rows(); ++i) {
    if (accessor.Append() || accessor.SetAsStringW(1, Names()[size_t(i)]) || accessor.Post())
      return state.SkipWithError("append");
  }
  table.EndWrite();
  accessor.SetAccess(0, reverse);
  if (range) accessor.SetRange(0, u"b", u"d", u';');
  auto walk = [&]() __attribute__((noinline)) {  // out of line: callgrind can count the walks alone
    int32_t seen = 0;
    table.WaitRead();
    for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) {
      benchmark::DoNotOptimize(accessor.GetAsString(1));
      if (row) benchmark::DoNotOptimize(accessor.GetAsString(2));
      ++seen;
    }
    table.EndRead();
    return seen;
  };
  Measure(state, walk);
  session.CloseDb();
  std::filesystem::remove_all(dir);
}


// Args: range, reverse (as above), row (1: read a column of the row too).
void BM_SqliteIndexWalk(benchmark::State& state) {
  const bool range = state.range(0) != 0, reverse = state.range(1) != 0, row = state.range(2) != 0;
  const std::string dir = BenchTempDir("access");
  const std::string file = dir + "/walk.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("hu", &status);
  ucol_setStrength(collator, UCOL_SECONDARY);  // case-insensitive, as the engine's
  sqlite3_create_collation_v2(db, "hu", SQLITE_UTF8, collator, HungarianCompare, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size=-65536; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(name TEXT COLLATE hu, r INTEGER); CREATE INDEX tn ON t(name);", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(name, r) VALUES(?, 0)", -1, &insert, nullptr);
  for (const std::u16string& name : Names()) {
    std::string utf8 = TdbUtf16ToUtf8(name);
    sqlite3_bind_text(insert, 1, utf8.data(), int(utf8.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::string sql = row ? "SELECT name, r FROM t" : "SELECT name FROM t";
  if (range) sql += " WHERE name >= 'b' AND name <= 'd'";
  sql += reverse ? " ORDER BY name DESC" : " ORDER BY name";
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr);
  auto walk = [&]() __attribute__((noinline)) {  // out of line: callgrind can count the walks alone
    int32_t seen = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text16(select, 0));
      if (row) benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
      ++seen;
    }
    sqlite3_reset(select);
    return seen;
  };
  Measure(state, walk);
  sqlite3_finalize(select);
  sqlite3_close(db);
  ucol_close(collator);
  std::filesystem::remove_all(dir);
}

// Every walk shape both sides run: the three arguments as the walks read them.
void WalkShapes(benchmark::internal::Benchmark* b) {
  for (const auto& shape : std::vector<std::vector<int64_t>>{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}})
    b->Args(shape);
  b->Iterations(3)->UseManualTime();
}

}  // namespace

BENCHMARK(BM_AccessorIndexWalk)->Apply(WalkShapes);
BENCHMARK(BM_SqliteIndexWalk)->Apply(WalkShapes);

BENCHMARK_MAIN();
