// What users run, as the table grows: a single-file database made the way
// `tdb sql --create` makes it, driven through SQL over the call interface (a
// statement made, prepared, executed and every result value read as text, one
// statement at a time as a script runs them), beside SQLite doing the same SQL on
// a file database with its default settings, in the same run. At 100,000 and at
// 1,000,000 rows (TDB_BENCH_SCALE_ROWS, a comma-separated list, changes them):
//   - 10,000 point lookups by an indexed key, each its own statement;
//   - 100 range scans of 1,000 rows along the same index;
//   - a join on an indexed key, every row read;
//   - ORDER BY an unindexed float, every row read;
//   - GROUP BY over 100 groups with COUNT and SUM;
//   - UPDATE of 10% of the rows, DELETE of 10%, INSERT ... SELECT of all rows,
//     CREATE INDEX: each one statement outside any transaction, a durable change;
//   - COUNT(*);
//   - the size of both files after the load.
// Each database is built once per run (in TMPDIR); a shape that changes it works on
// a copy of the built files, made before the clock starts. With TDB_BENCH_SCALE_DIR
// the databases are built in that directory and kept, and a later run takes them
// from there (for profiling a shape with `tdb sql` on a copy, or running again).
// A benchmark reports the wall time of its shape on either side in milliseconds and
// their ratio (engine / SQLite), and the processor time of the process meanwhile
// (the engine's threads included), which a machine busy with other work distorts
// less; the run ends with a table of both at both sizes and the growth exponents
// (log of the time's growth over log of the rows' growth).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TdbCall.h"

namespace {

namespace fs = std::filesystem;

// The engine's page cache as `tdb sql` opens a database.
constexpr int32_t KShellCacheKB = 16384;
constexpr int KPointLookups = 10000;
constexpr int KRangeScans = 100;
constexpr int KRangeRows = 1000;

std::vector<int64_t> RowCounts() {
  std::vector<int64_t> counts;
  const char* text = std::getenv("TDB_BENCH_SCALE_ROWS");
  std::stringstream list(text && *text ? text : "100000,1000000");
  for (std::string item; std::getline(list, item, ',');)
    if (std::atoll(item.c_str()) >= 2 * KRangeRows) counts.push_back(std::atoll(item.c_str()));
  return counts;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- The engine through its call interface, as the shell drives it.
class TOurs {
 public:
  ~TOurs() { Close(); }
  bool Open(const std::string& path, bool create) {
    FSess = TdbSessCreate(path.c_str());
    if (FSess < 0) return false;
    if (create && TdbSessCreateDatabase(FSess, path.c_str(), 1, 0, 0, "") < 0) return false;
    return TdbSessOpenDb(FSess, path.c_str(), "", "", KShellCacheKB, 0) >= 0;
  }
  void Close() {
    if (FSess <= 0) return;
    TdbSessCloseDb(FSess);
    TdbSessDelete(FSess);
    FSess = 0;
  }
  // Runs one statement and reads every value of its result as text: the rows read
  // (or the rows changed), -1 on failure (the error in LastError).
  int64_t Run(const std::string& sql) {
    int16_t stmt = TdbSessCreateStatement(FSess);
    if (stmt < 0) return -1;
    int64_t result = TdbStmtSetSqlText(stmt, sql.c_str());
    if (result >= 0) result = TdbStmtPrepare(stmt, 0);
    if (result >= 0) result = TdbStmtExecute(stmt);
    if (result >= 0 && TdbStmtGetResultColumnCount(stmt) > 0) result = ReadAll(stmt);
    if (result < 0) Note(sql);
    TdbStmtDelete(stmt);
    return result;
  }
  bool Begin() { return TdbSessBeginTransaction(FSess) >= 0; }
  bool Commit() { return TdbSessEndTransaction(FSess) >= 0; }
  int16_t Session() const { return FSess; }
  const std::string& LastError() const { return FError; }
  void Note(const std::string& sql) {
    int16_t code = 0;
    char message[512] = "";
    TdbSessGetLastError(FSess, &code, message, sizeof message);
    FError = sql.substr(0, 120) + ": " + message;
  }

 private:
  int64_t ReadAll(int16_t stmt) {
    const int32_t rows = TdbStmtGetResultRowCount(stmt);
    const int16_t columns = TdbStmtGetResultColumnCount(stmt);
    char text[256];
    for (int32_t r = 1; r <= rows; ++r)
      for (int16_t c = 1; c <= columns; ++c) {
        TdbStmtGetResultText(stmt, r, c, text, sizeof text);
        benchmark::DoNotOptimize(text[0]);
      }
    return rows;
  }
  int16_t FSess = 0;
  std::string FError;
};

// ---- SQLite: a file database with its default settings.
class TLite {
 public:
  ~TLite() { Close(); }
  bool Open(const std::string& path) { return sqlite3_open(path.c_str(), &FDb) == SQLITE_OK; }
  void Close() {
    if (FDb) sqlite3_close(FDb);
    FDb = nullptr;
  }
  int64_t Run(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDb, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return Fail(sql);
    int64_t rows = 0;
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    const bool query = sqlite3_column_count(stmt) > 0;
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return Fail(sql);
    return query ? rows : sqlite3_changes(FDb);
  }
  sqlite3* Handle() const { return FDb; }
  const std::string& LastError() const { return FError; }

 private:
  int64_t Fail(const std::string& sql) {
    FError = sql.substr(0, 120) + ": " + sqlite3_errmsg(FDb);
    return -1;
  }
  sqlite3* FDb = nullptr;
  std::string FError;
};

// ---- The rows, the same on both sides.
// T(ID, K, G, F, NAME): ID a permutation of 0..n-1 (indexed), K the key of a row of
// J, G one of 100 groups, F a float, NAME a short word; J(ID, V) with ID indexed;
// T2 empty, shaped as T, for INSERT ... SELECT.
constexpr const char* KSchema[] = {
    "CREATE TABLE T (ID INTEGER, K INTEGER, G INTEGER, F DOUBLE, NAME VARCHAR(20))",
    "CREATE TABLE J (ID INTEGER, V INTEGER)",
    "CREATE TABLE T2 (ID INTEGER, K INTEGER, G INTEGER, F DOUBLE, NAME VARCHAR(20))",
};
constexpr const char* KIndexes[] = {"CREATE INDEX TID ON T (ID)", "CREATE INDEX JID ON J (ID)"};

struct TRow {
  std::string Id, K, G, F, Name, V;
};

TRow MakeRow(int64_t i, int64_t n, std::mt19937_64& random) {
  static const char* syllables[] = {"ka", "mi", "la", "ro", "sze", "gy", "te", "vi", "zu", "bo", "cs", "ny"};
  TRow row;
  row.Id = std::to_string((i * 7919) % n);
  row.K = std::to_string((i * 31 + 7) % n);
  row.G = std::to_string((i * 37) % 100);
  char f[32];
  std::snprintf(f, sizeof f, "%.6f", std::uniform_real_distribution<double>(-1000.0, 1000.0)(random));
  row.F = f;
  for (int s = 0; s < 3; ++s) row.Name += syllables[random() % std::size(syllables)];
  row.V = std::to_string((i * 3) % 1000003);
  return row;
}

// The built databases of one row count, in the run's directory.
struct TBuilt {
  int64_t Rows = 0;
  std::string Dir, Ours, Lite;
  bool Ok = false;
  std::string Error;
};

bool LoadOurs(TBuilt& built) {
  TOurs ours;
  if (!ours.Open(built.Ours, true)) return built.Error = "engine: cannot create " + built.Ours, false;
  for (const char* sql : KSchema)
    if (ours.Run(sql) < 0) return built.Error = ours.LastError(), false;
  // The rows through two prepared INSERTs in one transaction.
  int16_t t = TdbSessCreateStatement(ours.Session()), j = TdbSessCreateStatement(ours.Session());
  if (TdbStmtSetSqlText(t, "INSERT INTO T VALUES (:id, :k, :g, :f, :name)") < 0 || TdbStmtPrepare(t, 0) < 0 ||
      TdbStmtSetSqlText(j, "INSERT INTO J VALUES (:id, :v)") < 0 || TdbStmtPrepare(j, 0) < 0) {
    ours.Note("prepare INSERT");
    return built.Error = ours.LastError(), false;
  }
  std::mt19937_64 random(2026);
  if (!ours.Begin()) return built.Error = "engine: no transaction", false;
  for (int64_t i = 0; i < built.Rows; ++i) {
    TRow row = MakeRow(i, built.Rows, random);
    const std::pair<const char*, const std::string*> tValues[] = {
        {"id", &row.Id}, {"k", &row.K}, {"g", &row.G}, {"f", &row.F}, {"name", &row.Name}};
    for (const auto& [name, value] : tValues) TdbStmtSetParam(t, name, value->c_str(), 0);
    TdbStmtSetParam(j, "id", std::to_string(i).c_str(), 0);
    TdbStmtSetParam(j, "v", row.V.c_str(), 0);
    if (TdbStmtExecute(t) != 1 || TdbStmtExecute(j) != 1) {
      ours.Note("INSERT");
      return built.Error = ours.LastError(), false;
    }
  }
  TdbStmtDelete(t);
  TdbStmtDelete(j);
  if (!ours.Commit()) return built.Error = "engine: commit failed", false;
  for (const char* sql : KIndexes)
    if (ours.Run(sql) < 0) return built.Error = ours.LastError(), false;
  return true;
}

bool LoadLite(TBuilt& built) {
  TLite lite;
  if (!lite.Open(built.Lite)) return built.Error = "sqlite: cannot create " + built.Lite, false;
  for (const char* sql : KSchema)
    if (lite.Run(sql) < 0) return built.Error = lite.LastError(), false;
  sqlite3_stmt *t = nullptr, *j = nullptr;
  sqlite3_prepare_v2(lite.Handle(), "INSERT INTO T VALUES (?, ?, ?, ?, ?)", -1, &t, nullptr);
  sqlite3_prepare_v2(lite.Handle(), "INSERT INTO J VALUES (?, ?)", -1, &j, nullptr);
  std::mt19937_64 random(2026);
  lite.Run("BEGIN");
  for (int64_t i = 0; i < built.Rows; ++i) {
    TRow row = MakeRow(i, built.Rows, random);
    const std::string* values[] = {&row.Id, &row.K, &row.G, &row.F, &row.Name};
    for (int c = 0; c < 5; ++c) {
      // Numbers as numbers, as the statement's own literals would be.
      if (c == 4) sqlite3_bind_text(t, c + 1, values[c]->c_str(), -1, SQLITE_TRANSIENT);
      else if (c == 3) sqlite3_bind_double(t, c + 1, std::atof(values[c]->c_str()));
      else sqlite3_bind_int64(t, c + 1, std::atoll(values[c]->c_str()));
    }
    sqlite3_bind_int64(j, 1, i);
    sqlite3_bind_int64(j, 2, std::atoll(row.V.c_str()));
    if (sqlite3_step(t) != SQLITE_DONE || sqlite3_step(j) != SQLITE_DONE) return built.Error = "sqlite: INSERT", false;
    sqlite3_reset(t);
    sqlite3_reset(j);
  }
  sqlite3_finalize(t);
  sqlite3_finalize(j);
  lite.Run("COMMIT");
  for (const char* sql : KIndexes)
    if (lite.Run(sql) < 0) return built.Error = lite.LastError(), false;
  return true;
}

const char* KeptDir() {
  const char* dir = std::getenv("TDB_BENCH_SCALE_DIR");
  return dir && *dir ? dir : nullptr;
}

std::string& RunDir() {
  static std::string dir = KeptDir() ? std::string(KeptDir()) : BenchTempDir("scale");
  return dir;
}

TBuilt& Built(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<TBuilt>> all;
  auto& slot = all[rows];
  if (slot) return *slot;
  slot = std::make_unique<TBuilt>();
  TBuilt& built = *slot;
  built.Rows = rows;
  built.Dir = RunDir() + "/" + std::to_string(rows);
  fs::create_directories(built.Dir);
  built.Ours = built.Dir + "/built.tdbd";
  built.Lite = built.Dir + "/built.sqlite";
  const std::string done = built.Dir + "/built.done";
  if (KeptDir() && fs::exists(done)) return built.Ok = true, built;
  fs::remove(built.Ours);
  fs::remove(built.Lite);
  built.Ok = LoadOurs(built) && LoadLite(built);
  if (built.Ok) std::ofstream(done) << "built\n";
  return built;
}

// A copy of the built files to change: the single-file database and anything the
// engine keeps beside it (none when it was closed cleanly), and SQLite's file.
struct TWorkCopy {
  std::string Ours, Lite;
};
TWorkCopy CopyOfBuilt(const TBuilt& built) {
  TWorkCopy copy{built.Dir + "/work.tdbd", built.Dir + "/work.sqlite"};
  for (const auto& entry : fs::directory_iterator(built.Dir))
    if (entry.path().filename().string().rfind("work", 0) == 0) fs::remove_all(entry.path());
  fs::copy_file(built.Ours, copy.Ours, fs::copy_options::overwrite_existing);
  fs::copy_file(built.Lite, copy.Lite, fs::copy_options::overwrite_existing);
  return copy;
}

// ---- Results, kept for the table at the end.
struct TFigure {
  double Ours = 0, Theirs = 0;        // wall milliseconds (bytes for the size)
  double OursCpu = 0, TheirsCpu = 0;  // processor milliseconds, 0 when not measured
};
std::map<std::string, std::map<int64_t, TFigure>>& Figures() {
  static std::map<std::string, std::map<int64_t, TFigure>> figures;
  return figures;
}
std::vector<std::string>& ShapeOrder() {
  static std::vector<std::string> order;
  return order;
}

void Report(benchmark::State& state, const std::string& shape, int64_t rows, const TFigure& figure, double count) {
  state.counters["EngineMs"] = figure.Ours;
  state.counters["SqliteMs"] = figure.Theirs;
  state.counters["Ratio"] = figure.Theirs > 0 ? figure.Ours / figure.Theirs : 0;
  state.counters["EngineCpuMs"] = figure.OursCpu;
  state.counters["SqliteCpuMs"] = figure.TheirsCpu;
  state.counters["CpuRatio"] = figure.TheirsCpu > 0 ? figure.OursCpu / figure.TheirsCpu : 0;
  state.counters["Rows"] = count;
  auto& figures = Figures();
  if (!figures.count(shape)) ShapeOrder().push_back(shape);
  figures[shape][rows] = figure;
}

// A shape: statements made from the row count, run on both sides; `changes` says
// that it changes the database, so it runs on a copy.
using TStatements = std::vector<std::string> (*)(int64_t rows);

void RunShape(benchmark::State& state, const std::string& shape, TStatements statements, bool changes) {
  const int64_t rows = state.range(0);
  TBuilt& built = Built(rows);
  if (!built.Ok) return state.SkipWithError(built.Error.c_str());
  const std::vector<std::string> sql = statements(rows);
  TFigure figure;
  int64_t oursCount = 0, theirsCount = 0;
  for (auto _ : state) {
    TWorkCopy files = changes ? CopyOfBuilt(built) : TWorkCopy{built.Ours, built.Lite};
    TOurs ours;
    TLite lite;
    if (!ours.Open(files.Ours, false) || !lite.Open(files.Lite)) return state.SkipWithError("open");
    oursCount = theirsCount = 0;
    const double start = WallMs(), startCpu = CpuMs();
    for (const std::string& s : sql) {
      int64_t n = ours.Run(s);
      if (n < 0) return state.SkipWithError(ours.LastError().c_str());
      oursCount += n;
    }
    const double middle = WallMs(), middleCpu = CpuMs();
    for (const std::string& s : sql) {
      int64_t n = lite.Run(s);
      if (n < 0) return state.SkipWithError(lite.LastError().c_str());
      theirsCount += n;
    }
    const double end = WallMs(), endCpu = CpuMs();
    figure = {middle - start, end - middle, middleCpu - startCpu, endCpu - middleCpu};
    state.SetIterationTime((end - start) / 1000.0);
  }
  if (oursCount != theirsCount)
    return state.SkipWithError(("row counts differ: " + std::to_string(oursCount) + " against " +
                                std::to_string(theirsCount))
                                   .c_str());
  Report(state, shape, rows, figure, double(oursCount));
}

std::vector<std::string> PointLookups(int64_t rows) {
  std::vector<std::string> sql;
  for (int i = 0; i < KPointLookups; ++i)
    sql.push_back("SELECT NAME, K FROM T WHERE ID = " + std::to_string((int64_t(i) * 104729 + 13) % rows));
  return sql;
}
std::vector<std::string> RangeScans(int64_t rows) {
  std::vector<std::string> sql;
  for (int i = 0; i < KRangeScans; ++i) {
    int64_t low = (int64_t(i) * 7727) % (rows - KRangeRows);
    sql.push_back("SELECT ID, NAME FROM T WHERE ID >= " + std::to_string(low) +
                  " AND ID < " + std::to_string(low + KRangeRows));
  }
  return sql;
}
std::vector<std::string> One(const char* text) { return {text}; }

void BM_PointLookups(benchmark::State& s) { RunShape(s, "10,000 point lookups by key", PointLookups, false); }
void BM_RangeScans(benchmark::State& s) { RunShape(s, "100 range scans", RangeScans, false); }
void BM_JoinOnIndexedKey(benchmark::State& s) {
  RunShape(
      s, "join on an indexed key",
      [](int64_t) { return One("SELECT T.NAME, J.V FROM T INNER JOIN J ON T.K = J.ID"); }, false);
}
void BM_OrderByFloat(benchmark::State& s) {
  RunShape(s, "ORDER BY an unindexed float", [](int64_t) { return One("SELECT ID, F FROM T ORDER BY F"); }, false);
}
void BM_GroupBy(benchmark::State& s) {
  RunShape(s, "GROUP BY", [](int64_t) { return One("SELECT G, COUNT(*), SUM(K) FROM T GROUP BY G"); }, false);
}
void BM_Update10Percent(benchmark::State& s) {
  RunShape(s, "UPDATE of 10%", [](int64_t) { return One("UPDATE T SET K = K + 1 WHERE G < 10"); }, true);
}
void BM_Delete10Percent(benchmark::State& s) {
  RunShape(s, "DELETE of 10%", [](int64_t) { return One("DELETE FROM T WHERE G >= 90"); }, true);
}
void BM_InsertSelectAll(benchmark::State& s) {
  RunShape(s, "INSERT ... SELECT of all rows",
           [](int64_t) { return One("INSERT INTO T2 SELECT ID, K, G, F, NAME FROM T"); }, true);
}
void BM_CreateIndex(benchmark::State& s) {
  RunShape(s, "CREATE INDEX", [](int64_t) { return One("CREATE INDEX TG ON T (G)"); }, true);
}
void BM_CountStar(benchmark::State& s) {
  RunShape(s, "COUNT(*)", [](int64_t) { return One("SELECT COUNT(*) FROM T"); }, false);
}

// The files as the load left them (the engine's closed cleanly: nothing beside it).
void BM_SizeOnDisk(benchmark::State& state) {
  const int64_t rows = state.range(0);
  TBuilt& built = Built(rows);
  if (!built.Ok) return state.SkipWithError(built.Error.c_str());
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = double(fs::file_size(built.Ours));
    theirs = double(fs::file_size(built.Lite));
    state.SetIterationTime(1e-6);
  }
  state.counters["EngineBytes"] = ours;
  state.counters["SqliteBytes"] = theirs;
  state.counters["Ratio"] = theirs > 0 ? ours / theirs : 0;
  auto& figures = Figures();
  const std::string shape = "size on disk (bytes)";
  if (!figures.count(shape)) ShapeOrder().push_back(shape);
  figures[shape][rows] = {ours, theirs, 0, 0};
}

void Register() {
  using TFunction = void (*)(benchmark::State&);
  const std::pair<const char*, TFunction> shapes[] = {
      {"BM_PointLookups", BM_PointLookups},         {"BM_RangeScans", BM_RangeScans},
      {"BM_JoinOnIndexedKey", BM_JoinOnIndexedKey}, {"BM_OrderByFloat", BM_OrderByFloat},
      {"BM_GroupBy", BM_GroupBy},                   {"BM_Update10Percent", BM_Update10Percent},
      {"BM_Delete10Percent", BM_Delete10Percent},   {"BM_InsertSelectAll", BM_InsertSelectAll},
      {"BM_CreateIndex", BM_CreateIndex},           {"BM_CountStar", BM_CountStar},
      {"BM_SizeOnDisk", BM_SizeOnDisk},
  };
  // Every shape at the smaller count first, so a run stopped early has whole rows.
  for (int64_t rows : RowCounts())
    for (const auto& [name, function] : shapes)
      benchmark::RegisterBenchmark(name, function)
          ->Arg(rows)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
}

// The table of every shape's figures at each count, with the growth exponents
// between the first and the last count: wall time, then processor time.
void PrintTable() {
  const std::vector<int64_t> counts = RowCounts();
  if (counts.empty() || Figures().empty()) return;
  for (const bool cpu : {false, true}) {
    std::printf("\n%-32s", cpu ? "processor time" : "wall time (bytes for the size)");
    for (int64_t n : counts) std::printf(" | %9s ours %9s SQLite  ratio", (std::to_string(n) + ":").c_str(), "");
    if (counts.size() > 1) std::printf(" | growth ours / SQLite");
    std::printf("\n");
    for (const std::string& shape : ShapeOrder()) {
      const auto& byCount = Figures()[shape];
      auto ours = [&](const TFigure& f) { return cpu ? f.OursCpu : f.Ours; };
      auto theirs = [&](const TFigure& f) { return cpu ? f.TheirsCpu : f.Theirs; };
      auto first = byCount.find(counts.front()), last = byCount.find(counts.back());
      if (cpu && (first == byCount.end() || ours(first->second) <= 0)) continue;  // the size
      std::printf("%-32s", shape.c_str());
      for (int64_t n : counts) {
        auto it = byCount.find(n);
        if (it == byCount.end()) {
          std::printf(" | %43s", "-");
          continue;
        }
        const double a = ours(it->second), b = theirs(it->second);
        std::printf(" | %14.1f %14.1f %6.2fx", a, b, b > 0 ? a / b : 0);
      }
      if (counts.size() > 1 && first != byCount.end() && last != byCount.end() && ours(first->second) > 0 &&
          theirs(first->second) > 0) {
        const double span = std::log(double(counts.back()) / double(counts.front()));
        std::printf(" | n^%.2f / n^%.2f", std::log(ours(last->second) / ours(first->second)) / span,
                    std::log(theirs(last->second) / theirs(first->second)) / span);
      }
      std::printf("\n");
    }
  }
  std::printf("(milliseconds)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  if (!KeptDir()) fs::remove_all(RunDir());
  return 0;
}
