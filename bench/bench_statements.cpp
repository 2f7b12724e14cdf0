// Statements against SQLite doing the same work through prepared statements:
//   - a point lookup by an indexed key, one prepared SELECT executed 100,000 times
//     with a new key each time, every result value read;
//   - 100,000 rows inserted in one transaction through one prepared INSERT;
//   - the catalogue's search: a full scan with LIKE '%...%' over six columns, four
//     of them memos, OR-ed, over 10,000 rows, ordered by name;
//   - a correlated EXISTS looked up by an indexed key for each of 10,000 outer rows.
// Each benchmark runs both sides in the same iteration and reports the processor
// time of each in milliseconds and their ratio (engine / SQLite). The counts can be
// changed with TDB_BENCH_ROWS (the lookup and insert count; the search uses a tenth).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TdbSession.h"
#include "TdbStatement.h"

namespace {

using namespace tdb;

int32_t Rows() { return BenchRows(100000, 2000); }
int32_t SearchRows() { return Rows() / 10; }

std::string Word(std::mt19937& random, int length) {
  static const char* parts[] = {"ka", "mi", "la", "ro", "sze", "gy", "ő", "á", "ny", "te", "vi", "zu", "bo", "cs"};
  std::string s;
  for (int i = 0; i < length; ++i) s += parts[random() % std::size(parts)];
  return s;
}

std::string Text(std::mt19937& random, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + Word(random, 2 + int(random() % 3));
  return s;
}

struct TDatabases {
  std::string Dir;
  TTdbLocalSession Session;
  std::unique_ptr<TTdbStatement> Stmt;
  sqlite3* Lite = nullptr;
  bool Ok = false;

  TDatabases() {
    Dir = BenchTempDir("statements");
    Session.Initialize(1);
    const std::u16string location = TdbUtf8ToUtf16(Dir + "/db");
    Session.CreateDatabase(dbtDbDirectory, location, tmlUnmanaged, emNone, u"");
    Session.GetCatalog().SetLocation(location);
    if (Session.OpenDb() != 0) return;
    Stmt = std::make_unique<TTdbStatement>(Session.GetCatalog(), Session.GetServices());
    if (sqlite3_open((Dir + "/s.sqlite").c_str(), &Lite) != SQLITE_OK) return;
    sqlite3_exec(Lite, "PRAGMA cache_size=-65536; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    Ok = BuildLookup() && BuildSearch();
  }
  ~TDatabases() {
    Stmt.reset();
    Session.CloseDb();
    if (Lite) sqlite3_close(Lite);
    std::filesystem::remove_all(Dir);
  }

  int32_t Run(const std::string& sql) {
    if (Stmt->SetText(TdbUtf8ToUtf16(sql)) < 0 || Stmt->Prepare() < 0) return -1;
    return Stmt->Execute();
  }
  bool Lite1(const char* sql) { return sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // P(ID, NEV, V) with an index on ID, the rows in a scattered key order.
  bool BuildLookup() {
    if (Run("CREATE TABLE P (ID INTEGER, NEV VARCHAR(30), V INTEGER)") < 0) return false;
    if (!Lite1("CREATE TABLE P(ID INTEGER, NEV TEXT, V INTEGER)")) return false;
    std::mt19937 random(5);
    std::string ours = "INSERT INTO P VALUES ", theirs = ours;
    TTdbCatalog& catalog = Session.GetCatalog();
    if (Stmt->SetText(u"INSERT INTO P VALUES (:id, :nev, :v)") < 0 || Stmt->Prepare() < 0) return false;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO P VALUES(?, ?, ?)", -1, &insert, nullptr);
    catalog.BeginTransaction();
    Lite1("BEGIN");
    for (int32_t i = 0; i < Rows(); ++i) {
      int32_t id = int32_t((uint32_t(i) * 2654435761u) % uint32_t(Rows()));
      std::string nev = Word(random, 4);
      Stmt->SetParamValue(u"id", TTdbRelation::Number(id), 0);
      Stmt->SetParamValue(u"nev", TdbUtf8ToUtf16(nev), 0);
      Stmt->SetParamValue(u"v", TTdbRelation::Number(i), 0);
      if (Stmt->Execute() != 1) return false;
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_text(insert, 2, nev.data(), int(nev.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    catalog.EndTransaction(true);
    Lite1("COMMIT");
    sqlite3_finalize(insert);
    return Run("CREATE INDEX PID ON P (ID)") >= 0 && Lite1("CREATE INDEX PID ON P(ID)");
  }

  // H(NEV, LATIN, L1..L4 memos): the catalogue's searched columns.
  bool BuildSearch() {
    if (Run("CREATE TABLE H (NEV VARCHAR(40), LATIN VARCHAR(60), L1 LONGVARCHAR, L2 LONGVARCHAR, "
            "L3 LONGVARCHAR, L4 LONGVARCHAR)") < 0)
      return false;
    if (!Lite1("CREATE TABLE H(NEV TEXT, LATIN TEXT, L1 TEXT, L2 TEXT, L3 TEXT, L4 TEXT)")) return false;
    if (Stmt->SetText(u"INSERT INTO H VALUES (:a, :b, :c, :d, :e, :f)") < 0 || Stmt->Prepare() < 0) return false;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO H VALUES(?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
    std::mt19937 random(11);
    static const char16_t* names[] = {u"a", u"b", u"c", u"d", u"e", u"f"};
    Session.GetCatalog().BeginTransaction();
    Lite1("BEGIN");
    for (int32_t i = 0; i < SearchRows(); ++i) {
      std::string values[6] = {Text(random, 2), Text(random, 3), Text(random, 40), Text(random, 60),
                               Text(random, 20), Text(random, 30)};
      for (int c = 0; c < 6; ++c) {
        Stmt->SetParamValue(names[c], TdbUtf8ToUtf16(values[c]), 0);
        sqlite3_bind_text(insert, c + 1, values[c].data(), int(values[c].size()), SQLITE_TRANSIENT);
      }
      if (Stmt->Execute() != 1) return false;
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Session.GetCatalog().EndTransaction(true);
    Lite1("COMMIT");
    sqlite3_finalize(insert);
    return true;
  }
};

TDatabases& Databases() {
  static TDatabases databases;
  return databases;
}

void Report(benchmark::State& state, double engineMs, double sqliteMs, double rows) {
  state.counters["EngineMs"] = engineMs;
  state.counters["SqliteMs"] = sqliteMs;
  state.counters["Ratio"] = sqliteMs > 0 ? engineMs / sqliteMs : 0;
  state.counters["Rows"] = rows;
}

void BM_PreparedPointLookup(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  TTdbStatement lookup(db.Session.GetCatalog(), db.Session.GetServices());
  lookup.SetRequestedCursor(0);
  if (lookup.SetText(u"SELECT NEV, V FROM P WHERE ID = :id") < 0 || lookup.AddParameter(u"id", ctLongInt, 0) < 0 ||
      lookup.Prepare() < 0)
    return state.SkipWithError("prepare");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.Lite, "SELECT NEV, V FROM P WHERE ID = ?", -1, &select, nullptr);
  const TTdbDataType* idType = TTdbDataType::GetDataType(ctLongInt, false, 6);
  TTdbValue id;
  double engineMs = 0, sqliteMs = 0, found = 0;
  for (auto _ : state) {
    found = 0;
    double start = CpuMs();
    for (int32_t i = 0; i < Rows(); ++i) {
      idType->SetInteger(*id, (int64_t(i) * 7919) % Rows());
      lookup.SetParamValue(u"id", *id, idType);
      if (lookup.Execute() < 0) return state.SkipWithError("execute");
      auto rows = lookup.GetResult();
      found += double(rows->GetRowCount());
      for (auto& row : const_cast<TTdbQueryRows&>(*rows).Rows)
        for (size_t c = 0; c < rows->GetColumnCount(); ++c) benchmark::DoNotOptimize(&*row[c]);
    }
    double middle = CpuMs();
    for (int32_t i = 0; i < Rows(); ++i) {
      sqlite3_bind_int(select, 1, int((int64_t(i) * 7919) % Rows()));
      while (sqlite3_step(select) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
        benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
      }
      sqlite3_reset(select);
    }
    double end = CpuMs();
    engineMs = middle - start, sqliteMs = end - middle;
    state.SetIterationTime((end - start) / 1000.0);
  }
  sqlite3_finalize(select);
  Report(state, engineMs, sqliteMs, found);
}

void BM_PreparedInsertInOneTransaction(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  double engineMs = 0, sqliteMs = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string table = "I" + std::to_string(++round);
    if (db.Run("CREATE TABLE " + table + " (A INTEGER, B VARCHAR(30), C DOUBLE)") < 0 ||
        !db.Lite1(("CREATE TABLE " + table + "(A INTEGER, B TEXT, C REAL)").c_str()))
      return state.SkipWithError("create");
    TTdbStatement insert(db.Session.GetCatalog(), db.Session.GetServices());
    if (insert.SetText(TdbUtf8ToUtf16("INSERT INTO " + table + " VALUES (:a, :b, :c)")) < 0 || insert.Prepare() < 0)
      return state.SkipWithError("prepare");
    sqlite3_stmt* lite = nullptr;
    sqlite3_prepare_v2(db.Lite, ("INSERT INTO " + table + " VALUES(?, ?, ?)").c_str(), -1, &lite, nullptr);
    const TTdbDataType* intType = TTdbDataType::GetDataType(ctLongInt, false, 6);
    const TTdbDataType* floatType = TTdbDataType::GetDataType(ctFloat, false, 6);
    const TTdbDataType* textType = TTdbDataType::GetStringType(ctString, false, 30, u"", 6);
    TTdbValue a, b, c;
    double start = CpuMs();
    db.Session.GetCatalog().BeginTransaction();
    for (int32_t i = 0; i < Rows(); ++i) {
      intType->SetInteger(*a, i);
      textType->SetAnsiString(*b, "name" + std::to_string(i));
      floatType->SetDouble(*c, i * 0.5);
      insert.SetParamValue(u"a", *a, intType);
      insert.SetParamValue(u"b", *b, textType);
      insert.SetParamValue(u"c", *c, floatType);
      if (insert.Execute() != 1) return state.SkipWithError("execute");
    }
    db.Session.GetCatalog().EndTransaction(true);
    double middle = CpuMs();
    db.Lite1("BEGIN");
    for (int32_t i = 0; i < Rows(); ++i) {
      std::string name = "name" + std::to_string(i);
      sqlite3_bind_int(lite, 1, i);
      sqlite3_bind_text(lite, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(lite, 3, i * 0.5);
      sqlite3_step(lite);
      sqlite3_reset(lite);
    }
    db.Lite1("COMMIT");
    double end = CpuMs();
    sqlite3_finalize(lite);
    engineMs = middle - start, sqliteMs = end - middle;
    state.SetIterationTime((end - start) / 1000.0);
  }
  Report(state, engineMs, sqliteMs, Rows());
}

// One query executed by both through a prepared statement, the first `columns`
// values of every row read on SQLite's side (ours are in the result rows); the
// row counts must agree.
void CompareQuery(benchmark::State& state, TDatabases& db, const std::string& sql, int columns) {
  TTdbStatement query(db.Session.GetCatalog(), db.Session.GetServices());
  query.SetRequestedCursor(0);
  if (query.SetText(TdbUtf8ToUtf16(sql)) < 0 || query.Prepare() < 0) return state.SkipWithError("prepare");
  sqlite3_stmt* lite = nullptr;
  sqlite3_prepare_v2(db.Lite, sql.c_str(), -1, &lite, nullptr);
  double engineMs = 0, sqliteMs = 0, ours = 0, theirs = 0;
  for (auto _ : state) {
    double start = CpuMs();
    if (query.Execute() < 0) return state.SkipWithError("execute");
    ours = double(query.GetResult()->GetRowCount());
    double middle = CpuMs();
    theirs = 0;
    while (sqlite3_step(lite) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(lite, c));
      ++theirs;
    }
    sqlite3_reset(lite);
    double end = CpuMs();
    engineMs = middle - start, sqliteMs = end - middle;
    state.SetIterationTime((end - start) / 1000.0);
  }
  sqlite3_finalize(lite);
  if (ours != theirs) return state.SkipWithError("row counts differ");
  Report(state, engineMs, sqliteMs, ours);
}

// The catalogue's search of one text in all six columns. A user's search word
// finds a few per cent of the herbs; a short common one finds most of them.
void SixColumnLikeSearch(benchmark::State& state, const std::string& word) {
  TDatabases& db = Databases();
  if (!db.Ok) return state.SkipWithError("setup");
  std::string where = " WHERE";
  for (const char* column : {"NEV", "LATIN", "L1", "L2", "L3", "L4"})
    where += std::string(where.size() > 6 ? " OR " : " ") + column + " LIKE '%" + word + "%'";
  where += " ORDER BY NEV";
  CompareQuery(state, db, std::string("SELECT * FROM H") + where, 6);
}

// O(ID, G) with 10,000 rows and I(K, W) indexed on K, holding every third G
// value (some twice): one correlated EXISTS per outer row.
bool BuildExistsTables(TDatabases& db) {
  if (db.Run("CREATE TABLE O (ID INTEGER, G INTEGER)") < 0 || db.Run("CREATE TABLE I (K INTEGER, W VARCHAR(10))") < 0 ||
      !db.Lite1("CREATE TABLE O(ID INTEGER, G INTEGER)") || !db.Lite1("CREATE TABLE I(K INTEGER, W TEXT)"))
    return false;
  std::string ours = "INSERT INTO O VALUES ", inner = "INSERT INTO I VALUES ";
  db.Session.GetCatalog().BeginTransaction();
  db.Lite1("BEGIN");
  for (int32_t i = 0; i < SearchRows(); ++i) {
    const std::string outer = "(" + std::to_string(i) + ", " + std::to_string((i * 7) % SearchRows()) + ")";
    if (db.Run(ours + outer) != 1 || !db.Lite1(("INSERT INTO O VALUES " + outer).c_str())) return false;
    if (i % 3) continue;
    const std::string row = "(" + std::to_string(i) + ", 'w" + std::to_string(i % 100) + "')";
    for (int copy = 0; copy < (i % 2 ? 2 : 1); ++copy)
      if (db.Run(inner + row) != 1 || !db.Lite1(("INSERT INTO I VALUES " + row).c_str())) return false;
  }
  db.Session.GetCatalog().EndTransaction(true);
  db.Lite1("COMMIT");
  return db.Run("CREATE INDEX IK ON I (K)") >= 0 && db.Lite1("CREATE INDEX IK ON I(K)");
}

// The tables are built once for every benchmark that reads them.
bool ExistsTablesBuilt(TDatabases& db) {
  static const bool built = db.Ok && BuildExistsTables(db);
  return built;
}

void BM_CorrelatedExists(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!ExistsTablesBuilt(db)) return state.SkipWithError("setup");
  CompareQuery(state, db, "SELECT ID FROM O WHERE EXISTS (SELECT W FROM I WHERE I.K = O.G)", 1);
}

// One outer row passes before the EXISTS is asked: one probe answers it, where
// gathering the inner keys would read the whole inner table on every run.
void BM_CorrelatedExistsOneOuterRow(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!ExistsTablesBuilt(db)) return state.SkipWithError("setup");
  CompareQuery(state, db, "SELECT ID FROM O WHERE ID = 3 AND EXISTS (SELECT W FROM I WHERE I.K = O.G)", 1);
}

// The same tables, the inner keys as an uncorrelated IN: one value looked up per outer row.
void BM_UncorrelatedIn(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!ExistsTablesBuilt(db)) return state.SkipWithError("setup");
  CompareQuery(state, db, "SELECT ID FROM O WHERE G IN (SELECT K FROM I)", 1);
}

void BM_SixColumnLikeSearchFewHits(benchmark::State& state) { SixColumnLikeSearch(state, "kamila"); }
void BM_SixColumnLikeSearchManyHits(benchmark::State& state) { SixColumnLikeSearch(state, "kami"); }

}  // namespace

BENCHMARK(BM_PreparedPointLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PreparedInsertInOneTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SixColumnLikeSearchFewHits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SixColumnLikeSearchManyHits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CorrelatedExists)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CorrelatedExistsOneOuterRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UncorrelatedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
