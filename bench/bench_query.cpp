// Queries against SQLite over the same rows: a key range of 1,000 rows on an index
// over a Hungarian name, ORDER BY the indexed name, ORDER BY a column that needs a
// sort, a two-table join on an indexed key, GROUP BY over 100 groups and DISTINCT,
// and one index probe by key below the query layer (a join's inner step). Besides,
// chains of eight and fifteen tables of ten rows joined on columns no index covers,
// listed in reverse order, and an eight-table one filtered by IN lists and ORs.
// The engine parses, plans and runs each query and copies every result value out;
// SQLite prepares and steps the same query and reads every column. Both databases
// are built once (TDB_BENCH_ROWS rows, 100,000 by default) and each query is run
// once before it is measured. Each benchmark reports the processor time of one run
// of either side in milliseconds and their ratio (engine / SQLite).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TdbSession.h"
#include "TdbSqlParser.h"
#include "TdbSqlSetOps.h"
#include "BenchQuerySupport.h"
#include "BenchSupport.h"

namespace {

using namespace tdb;

int32_t Rows() { return BenchRows(100000, 2000); }



// Both databases with the same rows: T(NEV, GRP, K) with an index on NEV, and
// J(K, V) with an index on K.
struct TDatabases {
  std::string Dir;
  TTdbLocalSession Session;
  sqlite3* Lite = nullptr;
  UCollator* Collator = nullptr;
  std::string RangeLow, RangeHigh;  // 1,000 names apart in the Hungarian order
  TTdbRltnIdx JIdx = 0;             // J as the engine's build opened it
  bool Ok = false;

  TDatabases() {
    const char* base = getenv("TMPDIR");
    Dir = std::string(base && *base ? base : "/tmp") + "/quillory-bench-query-XXXXXX";
    if (!mkdtemp(Dir.data())) return;
    std::vector<std::string> names = MakeNames();
    Ok = BuildEngine(names) && BuildSqlite(names) && BuildChains();
  }
  ~TDatabases() {
    Session.CloseDb();
    if (Lite) sqlite3_close(Lite);
    if (Collator) ucol_close(Collator);
    std::filesystem::remove_all(Dir);
  }

  std::vector<std::string> MakeNames() {
    std::mt19937 random(2026);
    static const char* parts[] = {"a", "á", "b", "c", "cs", "d", "e", "é", "f", "g", "gy", "h", "i", "í", "k", "l",
                                  "ly", "m", "n", "ny", "o", "ó", "ö", "ő", "p", "r", "s", "sz", "t", "u", "ú", "ü"};
    std::vector<std::string> names;
    for (int32_t i = 0; i < Rows(); ++i) {
      std::string s;
      for (int p = 0; p < 8; ++p) s += parts[random() % std::size(parts)];
      names.push_back(s);
    }
    UErrorCode status = U_ZERO_ERROR;
    Collator = ucol_open("hu", &status);
    ucol_setStrength(Collator, UCOL_SECONDARY);  // case-insensitive, as the engine's
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
      return HungarianCompare(Collator, int(a.size()), a.data(), int(b.size()), b.data()) < 0;
    });
    RangeLow = sorted[sorted.size() / 3];
    RangeHigh = sorted[sorted.size() / 3 + 999];
    return names;
  }

  bool BuildEngine(const std::vector<std::string>& names) {
    Session.Initialize(1);
    const std::u16string location = TdbUtf8ToUtf16(Dir + "/db");
    Session.CreateDatabase(dbtDbDirectory, location, tmlUnmanaged, emNone, u"");
    Session.GetCatalog().SetLocation(location);
    if (Session.OpenDb() != 0) return false;
    TTdbCatalog& catalog = Session.GetCatalog();
    catalog.CreateTable(u"T", {{u"NEV", ctString, 30}, {u"GRP", ctLongInt, 0}, {u"K", ctLongInt, 0}}, Rows() + 10, 6,
                        emNone, u"", u"Hungarian");
    catalog.CreateTable(u"J", {{u"K", ctLongInt, 0}, {u"V", ctLongInt, 0}}, Rows() + 10, 6, emNone, u"", u"");
    int16_t t = catalog.OpenTable(u"T", u"", 15, true, false, false);
    int16_t j = catalog.OpenTable(u"J", u"", 15, true, false, false);
    if (t <= 0 || j <= 0) return false;
    TTdbRelation& tt = *catalog.GetRelation(TTdbRltnIdx(t));
    TTdbRelation& jt = *catalog.GetRelation(TTdbRltnIdx(j));
    JIdx = TTdbRltnIdx(j);
    TTdbAccessor ta(tt, u"fill"), ja(jt, u"fill");
    tt.WaitWrite();
    jt.WaitWrite();
    for (int32_t i = 0; i < Rows(); ++i) {
      int32_t k = int32_t((uint32_t(i) * 2654435761u) % uint32_t(Rows()));
      if (ta.Append() || ta.SetAsStringW(1, TdbUtf8ToUtf16(names[size_t(i)])) ||
          ta.SetAsStringW(2, TTdbRelation::Number(i % 100)) || ta.SetAsStringW(3, TTdbRelation::Number(k)) || ta.Post())
        return false;
      if (ja.Append() || ja.SetAsStringW(1, TTdbRelation::Number(i)) || ja.SetAsStringW(2, TTdbRelation::Number(i * 3)) ||
          ja.Post())
        return false;
    }
    tt.EndWrite();
    jt.EndWrite();
    return tt.CreateIndex(u"NEVIDX", u"NEV", false, 0, {}) >= 0 && jt.CreateIndex(u"KIDX", u"K", false, 0, {}) >= 0;
  }

  static constexpr int KChainTables = 15;
  bool BuildChains();

  bool BuildSqlite(const std::vector<std::string>& names) {
    if (sqlite3_open((Dir + "/q.sqlite").c_str(), &Lite) != SQLITE_OK) return false;
    sqlite3_create_collation_v2(Lite, "hu", SQLITE_UTF8, Collator, HungarianCompare, nullptr);
    sqlite3_exec(Lite, "PRAGMA cache_size=-65536; PRAGMA synchronous=OFF;"
                       "CREATE TABLE T(NEV TEXT COLLATE hu, GRP INTEGER, K INTEGER);"
                       "CREATE TABLE J(K INTEGER, V INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *t = nullptr, *j = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO T VALUES(?, ?, ?)", -1, &t, nullptr);
    sqlite3_prepare_v2(Lite, "INSERT INTO J VALUES(?, ?)", -1, &j, nullptr);
    for (int32_t i = 0; i < Rows(); ++i) {
      int32_t k = int32_t((uint32_t(i) * 2654435761u) % uint32_t(Rows()));
      sqlite3_bind_text(t, 1, names[size_t(i)].data(), int(names[size_t(i)].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(t, 2, i % 100);
      sqlite3_bind_int(t, 3, k);
      sqlite3_step(t);
      sqlite3_reset(t);
      sqlite3_bind_int(j, 1, i);
      sqlite3_bind_int(j, 2, i * 3);
      sqlite3_step(j);
      sqlite3_reset(j);
    }
    sqlite3_finalize(t);
    sqlite3_finalize(j);
    return sqlite3_exec(Lite, "COMMIT; CREATE INDEX TN ON T(NEV); CREATE INDEX JK ON J(K);", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
  }
};

// C1..C15 on both sides: A 1..10, B a permutation of 1..10 (so every chain from a
// row of C1 goes on to the last table), X 0..9; no index.
bool TDatabases::BuildChains() {
  TTdbCatalog& catalog = Session.GetCatalog();
  for (int t = 1; t <= KChainTables; ++t) {
    const std::string name = "C" + std::to_string(t);
    if (catalog.CreateTable(TdbUtf8ToUtf16(name), {{u"A", ctLongInt, 0}, {u"B", ctLongInt, 0}, {u"X", ctLongInt, 0}},
                            100, 6, emNone, u"", u"") != 0)
      return false;
    int16_t idx = catalog.OpenTable(TdbUtf8ToUtf16(name), u"", 15, true, false, false);
    if (idx <= 0) return false;
    TTdbAccessor writer(*catalog.GetRelation(TTdbRltnIdx(idx)), u"fill");
    std::string lite = "CREATE TABLE " + name + "(A INTEGER, B INTEGER, X INTEGER);";
    for (int r = 1; r <= 10; ++r) {
      const int b = (r * 7 + t) % 10 + 1, x = (r * 3 + t) % 10;
      if (writer.Append() || writer.SetAsStringW(1, TTdbRelation::Number(r)) ||
          writer.SetAsStringW(2, TTdbRelation::Number(b)) || writer.SetAsStringW(3, TTdbRelation::Number(x)) ||
          writer.Post())
        return false;
      lite += "INSERT INTO " + name + " VALUES(" + std::to_string(r) + "," + std::to_string(b) + "," +
              std::to_string(x) + ");";
    }
    if (sqlite3_exec(Lite, lite.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  }
  return true;
}

TDatabases& Databases() {
  static TDatabases databases;
  return databases;
}

size_t RunEngine(TDatabases& db, const std::string& sql) { return RunEngineQuery(db.Session.GetCatalog(), sql); }
size_t RunSqlite(TDatabases& db, const std::string& sql) { return RunSqliteQuery(db.Lite, sql); }

void Compare(benchmark::State& state, const std::string& sql) {
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  size_t ours = RunEngine(db, sql), theirs = RunSqlite(db, sql);
  if (ours != theirs) return state.SkipWithError(("row counts differ: " + sql).c_str());
  double engineMs = 0, sqliteMs = 0;
  for (auto _ : state) {
    double start = CpuMs();
    benchmark::DoNotOptimize(RunEngine(db, sql));
    double middle = CpuMs();
    benchmark::DoNotOptimize(RunSqlite(db, sql));
    double end = CpuMs();
    engineMs = middle - start;
    sqliteMs = end - middle;
    state.SetIterationTime((end - start) / 1000.0);
  }
  state.counters["EngineMs"] = engineMs;
  state.counters["SqliteMs"] = sqliteMs;
  state.counters["Ratio"] = sqliteMs > 0 ? engineMs / sqliteMs : 0;
  state.counters["Rows"] = double(ours);
}

void BM_QueryIndexRange(benchmark::State& state) {
  TDatabases& db = Databases();
  Compare(state, "SELECT NEV, K FROM T WHERE NEV >= '" + db.RangeLow + "' AND NEV <= '" + db.RangeHigh + "'");
}
void BM_QueryOrderByIndexedName(benchmark::State& state) { Compare(state, "SELECT NEV FROM T ORDER BY NEV"); }
void BM_QueryOrderByNeedsSort(benchmark::State& state) { Compare(state, "SELECT NEV, K FROM T ORDER BY K"); }
void BM_QueryJoinOnIndexedKey(benchmark::State& state) {
  Compare(state, "SELECT T.GRP, J.V FROM T INNER JOIN J ON T.K = J.K");
}
void BM_QueryGroupBy100(benchmark::State& state) {
  Compare(state, "SELECT GRP, COUNT(*), SUM(K), MIN(K), MAX(K) FROM T GROUP BY GRP");
}
void BM_QueryDistinct(benchmark::State& state) { Compare(state, "SELECT DISTINCT GRP FROM T"); }

// A chain of `n` tables, listed from the last to the first: C1.B = C2.A, ...
std::string Chain(int n, const std::string& more = "") {
  std::string from, where;
  for (int t = n; t >= 1; --t) from += (t < n ? ", C" : "C") + std::to_string(t);
  for (int t = 1; t < n; ++t)
    where += (t > 1 ? " AND C" : " WHERE C") + std::to_string(t) + ".B = C" + std::to_string(t + 1) + ".A";
  return "SELECT C1.A, C" + std::to_string(n) + ".X FROM " + from + where + more;
}
void BM_QueryChainOfEight(benchmark::State& state) { Compare(state, Chain(8)); }
void BM_QueryChainOfFifteen(benchmark::State& state) { Compare(state, Chain(15)); }
void BM_QueryChainOfEightWithInListsAndOrs(benchmark::State& state) {
  Compare(state, Chain(8, " AND C3.X IN (1, 4, 7, 9) AND (C5.X = 2 OR C5.X = 6 OR C5.B < 5) AND C7.A IN (2, 3, 5, 8)"));
}

// One probe of an index by key below the query layer, as a join's inner table
// makes it for every outer row: the key of K = i is made from a record image, set
// as a one-key range on J's index over K, and the first entry's record is read.
// SQLite steps its prepared point query on the same index. Every K, once a side,
// in a scattered order: a probe next to the previous one is answered by the
// index's successor and would measure no search.
void BM_IndexProbeByKey(benchmark::State& state) {
  const int32_t rows = Rows();  // read once: the count comes from the environment
  auto Scattered = [rows](int32_t i) { return int32_t((int64_t(i) * 7919) % rows); };
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  TTdbRelation& relation = *db.Session.GetCatalog().GetRelation(db.JIdx);
  const int16_t indexNo = relation.GetIndexNo(u"KIDX");
  IRelationIndexFile* file = indexNo >= 0 ? relation.GetIndexFile(TTdbIndexNo(indexNo)) : nullptr;
  if (!file) return state.SkipWithError("index");
  TTdbAccessor accessor(relation, u"probe");
  std::vector<uint8_t> record(size_t(relation.GetRecordSize()));
  relation.InitRecord(record.data(), false);
  const TTdbDataType* keyType = TTdbDataType::GetDataType(ctLongInt, false, 6);
  TTdbValue key;
  TTdbLongIndexInfo lower, upper;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.Lite, "SELECT V FROM J WHERE K = ?", -1, &select, nullptr);
  double engineMs = 0, sqliteMs = 0, ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = theirs = 0;
    const double start = CpuMs();
    for (int32_t i = 0; i < rows; ++i) {
      keyType->SetInteger(*key, Scattered(i));
      relation.SetValue(record.data(), 1, *key, keyType);
      relation.CalcIndexInfo(record.data(), file->GetIndexDef(), 0, lower);
      upper.Key = lower.Key;
      upper.DateiVerweis = INT32_MAX;
      if (accessor.SetRange(TTdbIndexNo(indexNo), &lower, &upper) < 0) return state.SkipWithError("range");
      if (accessor.First() == 0) {
        benchmark::DoNotOptimize(accessor.GetRecordPtr());
        ++ours;
      }
    }
    const double middle = CpuMs();
    for (int32_t i = 0; i < rows; ++i) {
      sqlite3_bind_int(select, 1, Scattered(i));
      if (sqlite3_step(select) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
        ++theirs;
      }
      sqlite3_reset(select);
    }
    const double end = CpuMs();
    engineMs = middle - start;
    sqliteMs = end - middle;
    state.SetIterationTime((end - start) / 1000.0);
  }
  sqlite3_finalize(select);
  if (ours != theirs) return state.SkipWithError("probe counts differ");
  state.counters["EngineMs"] = engineMs;
  state.counters["SqliteMs"] = sqliteMs;
  state.counters["Ratio"] = sqliteMs > 0 ? engineMs / sqliteMs : 0;
  state.counters["Rows"] = ours;
}

}  // namespace

BENCHMARK(BM_QueryIndexRange)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryOrderByIndexedName)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryOrderByNeedsSort)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryJoinOnIndexedKey)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGroupBy100)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryDistinct)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexProbeByKey)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryChainOfEight)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryChainOfFifteen)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryChainOfEightWithInListsAndOrs)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
