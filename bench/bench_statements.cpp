// Statements against SQLite doing the same work through prepared statements:
//   - a point lookup by an indexed key, one prepared SELECT executed 100,000 times
//     with a new key each time, every result value read;
//   - 100,000 rows inserted in one transaction through one prepared INSERT;
//   - the catalogue's search: a full scan with LIKE '%...%' over six columns, four
//     of them memos, OR-ed, over 10,000 rows, ordered by name;
//   - a correlated EXISTS looked up by an indexed key for each of 10,000 outer rows;
//   - statements outside any transaction: 2,000 single-row INSERTs, then 2,000
//     single-row UPDATEs by an indexed key, each its own durable change, on a
//     single-file database and on a directory database.
// Each benchmark runs both sides in the same iteration and reports the processor
// time of each in milliseconds and their ratio (engine / SQLite). The counts can be
// changed with TDB_BENCH_ROWS (the lookup and insert count; the search uses a tenth,
// the statements outside a transaction a fiftieth).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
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

// The correlated EXISTS as an IN: the pairs of key and value gathered once.
void BM_CorrelatedIn(benchmark::State& state) {
  TDatabases& db = Databases();
  if (!ExistsTablesBuilt(db)) return state.SkipWithError("setup");
  CompareQuery(state, db, "SELECT ID FROM O WHERE G IN (SELECT K FROM I WHERE I.K = O.G)", 1);
}

void BM_SixColumnLikeSearchFewHits(benchmark::State& state) { SixColumnLikeSearch(state, "kamila"); }
void BM_SixColumnLikeSearchManyHits(benchmark::State& state) { SixColumnLikeSearch(state, "kami"); }

// ---------------------------------------------------------------------------
// Statements outside a transaction. Each statement's changes are made durable on
// its own: our engine writes a shared table's changed pages when the statement
// ends (TTdbCatalog::ReleaseWriteLocks). How durable depends on the database kind,
// and SQLite is set to the same:
//   - a single file goes through the container's rollback journal: before-images
//     synced, the container written and synced, the journal's header zeroed and
//     synced; the journal file stays between changes. SQLite: journal_mode=PERSIST
//     (its journal also stays, its header zeroed at commit) with synchronous=FULL,
//     which syncs at the same points. Both survive power loss.
//   - a directory database writes the table's files without syncing them: the
//     change survives the process dying, not the system losing power. SQLite:
//     synchronous=OFF (no syncs, the writes still reach the operating system at
//     each commit), keeping its journal (PERSIST) so that it stays all-or-nothing.
// Each round makes a new table A<n>(ID, NEV, V) indexed on ID on both sides.

int32_t AutocommitRows() { return Rows() / 50; }

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TAutocommitDatabase {
  std::string Dir;
  TTdbLocalSession Session;
  std::unique_ptr<TTdbStatement> Stmt;
  sqlite3* Lite = nullptr;
  bool Ok = false;

  explicit TAutocommitDatabase(bool singleFile) {
    Dir = BenchTempDir(singleFile ? "autocommit-file" : "autocommit-dir");
    Session.Initialize(1);
    const std::u16string location = TdbUtf8ToUtf16(Dir + (singleFile ? "/db.tdbd" : "/db"));
    if (Session.CreateDatabase(singleFile ? dbtSingleFile : dbtDbDirectory, location, tmlUnmanaged, emNone, u"") != 0)
      return;
    Session.GetCatalog().SetLocation(location);
    if (Session.OpenDb() != 0) return;
    Stmt = std::make_unique<TTdbStatement>(Session.GetCatalog(), Session.GetServices());
    if (sqlite3_open((Dir + "/s.sqlite").c_str(), &Lite) != SQLITE_OK) return;
    const char* settings = singleFile ? "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=FULL;"
                                      : "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=OFF;";
    Ok = sqlite3_exec(Lite, settings, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~TAutocommitDatabase() {
    Stmt.reset();
    Session.CloseDb();
    if (Lite) sqlite3_close(Lite);
    std::filesystem::remove_all(Dir);
  }

  bool Run(const std::string& sql) {
    return Stmt->SetText(TdbUtf8ToUtf16(sql)) >= 0 && Stmt->Prepare() >= 0 && Stmt->Execute() >= 0;
  }
  bool Lite1(const std::string& sql) { return sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// Each side's work is a function of its own, so that a profile tells the two apart.
[[gnu::noinline]] bool OursAutocommitInserts(TTdbStatement& insert) {
  const TTdbDataType* intType = TTdbDataType::GetDataType(ctLongInt, false, 6);
  const TTdbDataType* textType = TTdbDataType::GetStringType(ctString, false, 30, u"", 6);
  TTdbValue id, nev, v;
  for (int32_t i = 0; i < AutocommitRows(); ++i) {
    intType->SetInteger(*id, i);
    textType->SetAnsiString(*nev, "name" + std::to_string(i));
    intType->SetInteger(*v, i);
    insert.SetParamValue(u"id", *id, intType);
    insert.SetParamValue(u"nev", *nev, textType);
    insert.SetParamValue(u"v", *v, intType);
    if (insert.Execute() != 1) return false;
  }
  return true;
}

[[gnu::noinline]] bool OursAutocommitUpdates(TTdbStatement& update) {
  const TTdbDataType* intType = TTdbDataType::GetDataType(ctLongInt, false, 6);
  TTdbValue id, v;
  for (int32_t i = 0; i < AutocommitRows(); ++i) {
    intType->SetInteger(*id, (int64_t(i) * 7919) % AutocommitRows());
    intType->SetInteger(*v, -i);
    update.SetParamValue(u"id", *id, intType);
    update.SetParamValue(u"v", *v, intType);
    if (update.Execute() != 1) return false;
  }
  return true;
}

[[gnu::noinline]] bool SqliteAutocommitInserts(sqlite3_stmt* insert) {
  for (int32_t i = 0; i < AutocommitRows(); ++i) {
    const std::string name = "name" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, i);
    const int done = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (done != SQLITE_DONE) return false;
  }
  return true;
}

[[gnu::noinline]] bool SqliteAutocommitUpdates(sqlite3* lite, sqlite3_stmt* update) {
  for (int32_t i = 0; i < AutocommitRows(); ++i) {
    sqlite3_bind_int(update, 1, -i);
    sqlite3_bind_int(update, 2, int((int64_t(i) * 7919) % AutocommitRows()));
    const int done = sqlite3_step(update);
    sqlite3_reset(update);
    if (done != SQLITE_DONE || sqlite3_changes(lite) != 1) return false;
  }
  return true;
}

// Reports processor time (the engine's work) and wall time (with the waits for the
// disk) of each side and phase.
void AutocommitInsertsAndUpdates(benchmark::State& state, bool singleFile) {
  TAutocommitDatabase db(singleFile);
  if (!db.Ok) return state.SkipWithError("setup");
  double cpu[4] = {}, wall[4] = {};
  int round = 0;
  for (auto _ : state) {
    const std::string table = "A" + std::to_string(++round);
    if (!db.Run("CREATE TABLE " + table + " (ID INTEGER, NEV VARCHAR(30), V INTEGER)") ||
        !db.Run("CREATE INDEX " + table + "ID ON " + table + " (ID)") ||
        !db.Lite1("CREATE TABLE " + table + "(ID INTEGER, NEV TEXT, V INTEGER)") ||
        !db.Lite1("CREATE INDEX " + table + "ID ON " + table + "(ID)"))
      return state.SkipWithError("create");
    TTdbStatement insert(db.Session.GetCatalog(), db.Session.GetServices());
    TTdbStatement update(db.Session.GetCatalog(), db.Session.GetServices());
    if (insert.SetText(TdbUtf8ToUtf16("INSERT INTO " + table + " VALUES (:id, :nev, :v)")) < 0 ||
        insert.Prepare() < 0 ||
        update.SetText(TdbUtf8ToUtf16("UPDATE " + table + " SET V = :v WHERE ID = :id")) < 0 ||
        update.AddParameter(u"v", ctLongInt, 0) < 0 || update.AddParameter(u"id", ctLongInt, 0) < 0 ||
        update.Prepare() < 0)
      return state.SkipWithError("prepare");
    sqlite3_stmt *liteInsert = nullptr, *liteUpdate = nullptr;
    sqlite3_prepare_v2(db.Lite, ("INSERT INTO " + table + " VALUES(?, ?, ?)").c_str(), -1, &liteInsert, nullptr);
    sqlite3_prepare_v2(db.Lite, ("UPDATE " + table + " SET V = ? WHERE ID = ?").c_str(), -1, &liteUpdate, nullptr);
    double cpuAt[5], wallAt[5];
    auto mark = [&](int at) { cpuAt[at] = CpuMs(), wallAt[at] = WallMs(); };
    mark(0);
    bool ok = OursAutocommitInserts(insert);
    mark(1);
    ok = ok && OursAutocommitUpdates(update);
    mark(2);
    ok = ok && SqliteAutocommitInserts(liteInsert);
    mark(3);
    ok = ok && SqliteAutocommitUpdates(db.Lite, liteUpdate);
    mark(4);
    sqlite3_finalize(liteInsert);
    sqlite3_finalize(liteUpdate);
    if (!ok) return state.SkipWithError("execute");
    for (int phase = 0; phase < 4; ++phase)
      cpu[phase] = cpuAt[phase + 1] - cpuAt[phase], wall[phase] = wallAt[phase + 1] - wallAt[phase];
    state.SetIterationTime((wallAt[4] - wallAt[0]) / 1000.0);
  }
  static const char* names[4] = {"EngineInsert", "EngineUpdate", "SqliteInsert", "SqliteUpdate"};
  for (int phase = 0; phase < 4; ++phase) {
    state.counters[std::string(names[phase]) + "CpuMs"] = cpu[phase];
    state.counters[std::string(names[phase]) + "WallMs"] = wall[phase];
  }
  state.counters["InsertCpuRatio"] = cpu[2] > 0 ? cpu[0] / cpu[2] : 0;
  state.counters["UpdateCpuRatio"] = cpu[3] > 0 ? cpu[1] / cpu[3] : 0;
  state.counters["InsertWallRatio"] = wall[2] > 0 ? wall[0] / wall[2] : 0;
  state.counters["UpdateWallRatio"] = wall[3] > 0 ? wall[1] / wall[3] : 0;
  state.counters["Rows"] = AutocommitRows();
}

void BM_AutocommitSingleFile(benchmark::State& state) { AutocommitInsertsAndUpdates(state, true); }
void BM_AutocommitDirectory(benchmark::State& state) { AutocommitInsertsAndUpdates(state, false); }

}  // namespace

BENCHMARK(BM_PreparedPointLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PreparedInsertInOneTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SixColumnLikeSearchFewHits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SixColumnLikeSearchManyHits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CorrelatedExists)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CorrelatedExistsOneOuterRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UncorrelatedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CorrelatedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AutocommitSingleFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AutocommitDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
