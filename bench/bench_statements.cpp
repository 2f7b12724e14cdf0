// Statements against SQLite doing the same work through prepared statements:
//   - a point lookup by an indexed key, one prepared SELECT executed 100,000 times
//     with a new key each time, every result value read;
//   - 100,000 rows inserted in one transaction through one prepared INSERT;
//   - the catalogue's search: a full scan with LIKE '%...%' over six columns, four
//     of them memos, OR-ed, over 10,000 rows, ordered by name;
//   - a correlated EXISTS looked up by an indexed key for each of 10,000 outer rows;
//   - durable changes, on a single-file database and on a directory database beside
//     SQLite with synchronous=FULL in rollback-journal and WAL modes: 2,000
//     single-row INSERTs then 2,000 single-row UPDATEs by an indexed key outside any
//     transaction, 400 commits of five rows, and 100,000 rows in one commit, with
//     the syncs per change of each side.
// Each benchmark runs both sides in the same iteration and reports the processor
// time of each in milliseconds and their ratio (engine / SQLite). The counts can be
// changed with TDB_BENCH_ROWS (the lookup and insert count; the search uses a tenth,
// the statements outside a transaction a fiftieth).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <dlfcn.h>

#include <atomic>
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
// Durable changes: every statement outside a transaction, and every commit, is on
// disk when it answers, on both sides, and survives a power cut. Ours in both kinds
// of database with the default (syncing) setting: a single file commits through the
// container's journal, a directory database through each table's page journal.
// SQLite with synchronous=FULL twice: with its rollback journal (journal_mode=DELETE,
// its default) and with its write-ahead log (journal_mode=WAL). Three shapes, each on
// a new table A<n>(ID, NEV, V) indexed on ID per round and side:
//   - autocommit: single-row INSERTs, then single-row UPDATEs by the key, each a
//     statement of its own;
//   - small commits: transactions of five INSERTs, each committed;
//   - one transaction: every row inserted, then one commit.
// Beside processor and wall times, each side's syncs (fsync and fdatasync made by
// this process, counted by the wrappers at the end of this file) per change.

int32_t AutocommitRows() { return Rows() / 50; }
constexpr int32_t KSmallCommitRows = 5;

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::atomic<int64_t> GBenchSyncs{0};

namespace {

// One side of a durability benchmark: a table made per round, rows inserted and
// updated through prepared statements, transactions begun and committed.
class TDurableSide {
 public:
  virtual ~TDurableSide() = default;
  virtual bool Create(const std::string& table) = 0;
  virtual bool Insert(int32_t i) = 0;
  virtual bool Update(int32_t id, int32_t v) = 0;
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
};

class TOurSide : public TDurableSide {
 public:
  explicit TOurSide(bool singleFile) {
    FDir = BenchTempDir(singleFile ? "durable-file" : "durable-dir");
    FSession.Initialize(1);
    const std::u16string location = TdbUtf8ToUtf16(FDir + (singleFile ? "/db.tdbd" : "/db"));
    if (FSession.CreateDatabase(singleFile ? dbtSingleFile : dbtDbDirectory, location, tmlUnmanaged, emNone, u"") != 0)
      return;
    FSession.GetCatalog().SetLocation(location);
    Ok = FSession.OpenDb() == 0;
  }
  ~TOurSide() override {
    FInsert.reset();
    FUpdate.reset();
    FSession.CloseDb();
    std::filesystem::remove_all(FDir);
  }
  bool Ok = false;

  bool Create(const std::string& table) override {
    TTdbStatement ddl(FSession.GetCatalog(), FSession.GetServices());
    auto run = [&](const std::string& sql) {
      return ddl.SetText(TdbUtf8ToUtf16(sql)) >= 0 && ddl.Prepare() >= 0 && ddl.Execute() >= 0;
    };
    if (!run("CREATE TABLE " + table + " (ID INTEGER, NEV VARCHAR(30), V INTEGER)") ||
        !run("CREATE INDEX " + table + "ID ON " + table + " (ID)"))
      return false;
    FInsert = std::make_unique<TTdbStatement>(FSession.GetCatalog(), FSession.GetServices());
    FUpdate = std::make_unique<TTdbStatement>(FSession.GetCatalog(), FSession.GetServices());
    return FInsert->SetText(TdbUtf8ToUtf16("INSERT INTO " + table + " VALUES (:id, :nev, :v)")) >= 0 &&
           FInsert->Prepare() >= 0 &&
           FUpdate->SetText(TdbUtf8ToUtf16("UPDATE " + table + " SET V = :v WHERE ID = :id")) >= 0 &&
           FUpdate->AddParameter(u"v", ctLongInt, 0) >= 0 && FUpdate->AddParameter(u"id", ctLongInt, 0) >= 0 &&
           FUpdate->Prepare() >= 0;
  }
  [[gnu::noinline]] bool Insert(int32_t i) override {
    FIntType->SetInteger(*FId, i);
    FTextType->SetAnsiString(*FNev, "name" + std::to_string(i));
    FIntType->SetInteger(*FV, i);
    FInsert->SetParamValue(u"id", *FId, FIntType);
    FInsert->SetParamValue(u"nev", *FNev, FTextType);
    FInsert->SetParamValue(u"v", *FV, FIntType);
    return FInsert->Execute() == 1;
  }
  [[gnu::noinline]] bool Update(int32_t id, int32_t v) override {
    FIntType->SetInteger(*FId, id);
    FIntType->SetInteger(*FV, v);
    FUpdate->SetParamValue(u"id", *FId, FIntType);
    FUpdate->SetParamValue(u"v", *FV, FIntType);
    return FUpdate->Execute() == 1;
  }
  bool Begin() override { return FSession.GetCatalog().BeginTransaction() == 0; }
  [[gnu::noinline]] bool Commit() override { return FSession.GetCatalog().EndTransaction(true) == 0; }

 private:
  std::string FDir;
  TTdbLocalSession FSession;
  std::unique_ptr<TTdbStatement> FInsert, FUpdate;
  const TTdbDataType* FIntType = TTdbDataType::GetDataType(ctLongInt, false, 6);
  const TTdbDataType* FTextType = TTdbDataType::GetStringType(ctString, false, 30, u"", 6);
  TTdbValue FId, FNev, FV;
};

class TSqliteSide : public TDurableSide {
 public:
  explicit TSqliteSide(const char* journalMode) {
    FDir = BenchTempDir("durable-sqlite");
    if (sqlite3_open((FDir + "/s.sqlite").c_str(), &FLite) != SQLITE_OK) return;
    const std::string settings = std::string("PRAGMA journal_mode=") + journalMode + "; PRAGMA synchronous=FULL;";
    Ok = Exec(settings);
  }
  ~TSqliteSide() override {
    Finalize();
    if (FLite) sqlite3_close(FLite);
    std::filesystem::remove_all(FDir);
  }
  bool Ok = false;

  bool Create(const std::string& table) override {
    Finalize();
    return Exec("CREATE TABLE " + table + "(ID INTEGER, NEV TEXT, V INTEGER)") &&
           Exec("CREATE INDEX " + table + "ID ON " + table + "(ID)") &&
           sqlite3_prepare_v2(FLite, ("INSERT INTO " + table + " VALUES(?, ?, ?)").c_str(), -1, &FInsert, nullptr) ==
               SQLITE_OK &&
           sqlite3_prepare_v2(FLite, ("UPDATE " + table + " SET V = ? WHERE ID = ?").c_str(), -1, &FUpdate, nullptr) ==
               SQLITE_OK;
  }
  [[gnu::noinline]] bool Insert(int32_t i) override {
    const std::string name = "name" + std::to_string(i);
    sqlite3_bind_int(FInsert, 1, i);
    sqlite3_bind_text(FInsert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(FInsert, 3, i);
    const int done = sqlite3_step(FInsert);
    sqlite3_reset(FInsert);
    return done == SQLITE_DONE;
  }
  [[gnu::noinline]] bool Update(int32_t id, int32_t v) override {
    sqlite3_bind_int(FUpdate, 1, v);
    sqlite3_bind_int(FUpdate, 2, id);
    const int done = sqlite3_step(FUpdate);
    sqlite3_reset(FUpdate);
    return done == SQLITE_DONE && sqlite3_changes(FLite) == 1;
  }
  bool Begin() override { return Exec("BEGIN"); }
  [[gnu::noinline]] bool Commit() override { return Exec("COMMIT"); }

 private:
  bool Exec(const std::string& sql) { return sqlite3_exec(FLite, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  void Finalize() {
    sqlite3_finalize(FInsert);
    sqlite3_finalize(FUpdate);
    FInsert = FUpdate = nullptr;
  }
  std::string FDir;
  sqlite3* FLite = nullptr;
  sqlite3_stmt *FInsert = nullptr, *FUpdate = nullptr;
};

enum TDurableShape { dsAutocommit, dsSmallCommits, dsOneTransaction };

// Runs one shape on one side; the number of durable changes it made, -1 on failure.
int64_t RunShape(TDurableSide& side, TDurableShape shape) {
  const int32_t rows = shape == dsOneTransaction ? Rows() : AutocommitRows();
  switch (shape) {
    case dsAutocommit:
      for (int32_t i = 0; i < rows; ++i)
        if (!side.Insert(i)) return -1;
      for (int32_t i = 0; i < rows; ++i)
        if (!side.Update(int32_t((int64_t(i) * 7919) % rows), -i)) return -1;
      return 2 * int64_t(rows);
    case dsSmallCommits:
      for (int32_t i = 0; i < rows; i += KSmallCommitRows) {
        if (!side.Begin()) return -1;
        for (int32_t j = i; j < i + KSmallCommitRows; ++j)
          if (!side.Insert(j)) return -1;
        if (!side.Commit()) return -1;
      }
      return rows / KSmallCommitRows;
    case dsOneTransaction:
      if (!side.Begin()) return -1;
      for (int32_t i = 0; i < rows; ++i)
        if (!side.Insert(i)) return -1;
      return side.Commit() ? 1 : -1;
  }
  return -1;
}

// Ours in one kind of database beside SQLite's rollback journal and write-ahead log,
// each with synchronous=FULL; the three run one after another in every iteration.
void DurableChanges(benchmark::State& state, bool singleFile, TDurableShape shape) {
  TOurSide ours(singleFile);
  TSqliteSide rollback("DELETE"), wal("WAL");
  if (!ours.Ok || !rollback.Ok || !wal.Ok) return state.SkipWithError("setup");
  TDurableSide* sides[3] = {&ours, &rollback, &wal};
  static const char* names[3] = {"Engine", "SqliteRollback", "SqliteWal"};
  double cpu[3] = {}, wall[3] = {}, syncs[3] = {};
  int round = 0;
  for (auto _ : state) {
    const std::string table = "A" + std::to_string(++round);
    double total = 0;
    for (int side = 0; side < 3; ++side) {
      if (!sides[side]->Create(table)) return state.SkipWithError("create");
      const double cpuAt = CpuMs(), wallAt = WallMs();
      const int64_t syncsAt = GBenchSyncs.load();
      const int64_t changes = RunShape(*sides[side], shape);
      if (changes <= 0) return state.SkipWithError("execute");
      cpu[side] = CpuMs() - cpuAt;
      wall[side] = WallMs() - wallAt;
      syncs[side] = double(GBenchSyncs.load() - syncsAt) / double(changes);
      total += wall[side];
    }
    state.SetIterationTime(total / 1000.0);
  }
  for (int side = 0; side < 3; ++side) {
    state.counters[std::string(names[side]) + "CpuMs"] = cpu[side];
    state.counters[std::string(names[side]) + "WallMs"] = wall[side];
    state.counters[std::string(names[side]) + "SyncsPerChange"] = syncs[side];
  }
  state.counters["CpuRatioRollback"] = cpu[1] > 0 ? cpu[0] / cpu[1] : 0;
  state.counters["CpuRatioWal"] = cpu[2] > 0 ? cpu[0] / cpu[2] : 0;
  state.counters["WallRatioRollback"] = wall[1] > 0 ? wall[0] / wall[1] : 0;
  state.counters["WallRatioWal"] = wall[2] > 0 ? wall[0] / wall[2] : 0;
  state.counters["Rows"] = shape == dsOneTransaction ? Rows() : AutocommitRows();
}

void BM_AutocommitSingleFile(benchmark::State& state) { DurableChanges(state, true, dsAutocommit); }
void BM_AutocommitDirectory(benchmark::State& state) { DurableChanges(state, false, dsAutocommit); }
void BM_SmallCommitsSingleFile(benchmark::State& state) { DurableChanges(state, true, dsSmallCommits); }
void BM_SmallCommitsDirectory(benchmark::State& state) { DurableChanges(state, false, dsSmallCommits); }
void BM_OneTransactionSingleFile(benchmark::State& state) { DurableChanges(state, true, dsOneTransaction); }
void BM_OneTransactionDirectory(benchmark::State& state) { DurableChanges(state, false, dsOneTransaction); }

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
BENCHMARK(BM_SmallCommitsSingleFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SmallCommitsDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OneTransactionSingleFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OneTransactionDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The syncs of the whole process, ours and SQLite's: these definitions stand in for
// the C library's (the executable's own symbols come first, also for the SQLite
// library) and count before calling it.
extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  ++GBenchSyncs;
  return real(fd);
}
extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  ++GBenchSyncs;
  return real(fd);
}

BENCHMARK_MAIN();
