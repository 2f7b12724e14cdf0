// NEV LIKE 'prefix%' over TDB_BENCH_ROWS (100,000) Hungarian names with an index on
// NEV in the catalogue's accent- and case-blind collation, run three ways in the
// same process: the engine walking the key range its plan derives for the prefix,
// the engine scanning the table (the same LIKE twice under OR, which the planner
// does not rate: the path every LIKE took before ranges), and SQLite's own LIKE
// (ASCII case-blind, which no index of a custom collation serves: a scan; it misses
// the accented matches, so its row count is lower). Each benchmark reports the
// processor time of one run of each in milliseconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchQuerySupport.h"
#include "BenchSupport.h"
#include "TdbSession.h"
#include "TdbSqlParser.h"
#include "TdbSqlSetOps.h"

namespace {

using namespace tdb;

int32_t Rows() { return BenchRows(100000, 2000); }

struct TDatabases {
  std::string Dir = BenchTempDir("like");
  TTdbLocalSession Session;
  sqlite3* Lite = nullptr;
  bool Ok = false;

  TDatabases() {
    std::mt19937 random(2026);
    static const char* parts[] = {"a", "á", "b", "c", "cs", "d", "e", "é", "f", "g", "gy", "h", "i", "í", "k", "l",
                                  "ly", "m", "n", "ny", "o", "ó", "ö", "ő", "p", "r", "s", "sz", "t", "u", "ú", "ü",
                                  "K", "Zs", "Sz", "Ö"};
    std::vector<std::string> names;
    for (int32_t i = 0; i < Rows(); ++i) {
      std::string s;
      for (int p = 0; p < 7; ++p) s += parts[random() % std::size(parts)];
      names.push_back(s);
    }
    Ok = BuildEngine(names) && BuildSqlite(names);
  }
  ~TDatabases() {
    Session.CloseDb();
    if (Lite) sqlite3_close(Lite);
    std::filesystem::remove_all(Dir);
  }

  bool BuildEngine(const std::vector<std::string>& names) {
    Session.Initialize(1);
    const std::u16string location = TdbUtf8ToUtf16(Dir + "/db");
    Session.CreateDatabase(dbtDbDirectory, location, tmlUnmanaged, emNone, u"");
    Session.GetCatalog().SetLocation(location);
    if (Session.OpenDb() != 0) return false;
    TTdbCatalog& catalog = Session.GetCatalog();
    catalog.CreateTable(u"T", {{u"NEV", ctString, 40}, {u"K", ctLongInt, 0}}, Rows() + 10, 6, emNone, u"",
                        u"Hungarian_CI_AI");
    int16_t t = catalog.OpenTable(u"T", u"", 15, true, false, false);
    if (t <= 0) return false;
    TTdbRelation& table = *catalog.GetRelation(TTdbRltnIdx(t));
    TTdbAccessor writer(table, u"fill");
    table.WaitWrite();
    for (int32_t i = 0; i < Rows(); ++i)
      if (writer.Append() || writer.SetAsStringW(1, TdbUtf8ToUtf16(names[size_t(i)])) ||
          writer.SetAsStringW(2, TTdbRelation::Number(i)) || writer.Post())
        return false;
    table.EndWrite();
    return table.CreateIndex(u"NEVIDX", u"NEV", false, 0, {}) >= 0;
  }

  bool BuildSqlite(const std::vector<std::string>& names) {
    if (sqlite3_open((Dir + "/q.sqlite").c_str(), &Lite) != SQLITE_OK) return false;
    sqlite3_exec(Lite, "PRAGMA cache_size=-65536; PRAGMA synchronous=OFF; CREATE TABLE T(NEV TEXT, K INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO T VALUES(?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < Rows(); ++i) {
      sqlite3_bind_text(insert, 1, names[size_t(i)].data(), int(names[size_t(i)].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return sqlite3_exec(Lite, "COMMIT; CREATE INDEX TN ON T(NEV);", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

TDatabases& Databases() {
  static TDatabases databases;
  return databases;
}

size_t RunEngine(TDatabases& db, const std::string& sql) { return RunEngineQuery(db.Session.GetCatalog(), sql); }
size_t RunSqlite(TDatabases& db, const std::string& sql) { return RunSqliteQuery(db.Lite, sql); }

void Compare(benchmark::State& state, const std::string& prefix) {
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  const std::string like = "NEV LIKE '" + prefix + "%'";
  const std::string ranged = "SELECT NEV, K FROM T WHERE " + like;
  const std::string scanned = "SELECT NEV, K FROM T WHERE " + like + " OR " + like;
  size_t rows = RunEngine(db, ranged);
  if (RunEngine(db, scanned) != rows) return state.SkipWithError("the range lost rows");
  size_t sqliteRows = RunSqlite(db, ranged);
  double rangedMs = 0, scannedMs = 0, sqliteMs = 0;
  for (auto _ : state) {
    double t0 = CpuMs();
    benchmark::DoNotOptimize(RunEngine(db, ranged));
    double t1 = CpuMs();
    benchmark::DoNotOptimize(RunEngine(db, scanned));
    double t2 = CpuMs();
    benchmark::DoNotOptimize(RunSqlite(db, ranged));
    double t3 = CpuMs();
    rangedMs = t1 - t0, scannedMs = t2 - t1, sqliteMs = t3 - t2;
    state.SetIterationTime((t3 - t0) / 1000.0);
  }
  state.counters["RangedMs"] = rangedMs;
  state.counters["ScannedMs"] = scannedMs;
  state.counters["SqliteMs"] = sqliteMs;
  state.counters["Rows"] = double(rows);
  state.counters["SqliteRows"] = double(sqliteRows);
}

void BM_LikePrefixKa(benchmark::State& state) { Compare(state, "ka"); }
void BM_LikePrefixKo(benchmark::State& state) { Compare(state, "ko"); }  // also Kö..., Kő...
void BM_LikePrefixSza(benchmark::State& state) { Compare(state, "sza"); }
void BM_LikePrefixZsal(benchmark::State& state) { Compare(state, "zsal"); }

}  // namespace

BENCHMARK(BM_LikePrefixKa)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikePrefixKo)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikePrefixSza)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikePrefixZsal)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
