// Export and import of a table as CSV by the command-line tools, ours beside the
// sqlite3 shell, over the same rows (TDB_BENCH_ROWS, default 100,000: an integer,
// a text with a quote now and then, and a float): `tdb export` beside sqlite3's
// `.mode csv` output into a file, and `tdb import` into an empty table (one
// transaction) beside sqlite3's `.import --csv`. Each side runs as its own
// process, start-up included, as a user runs it; the figure to read is the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool Shell(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// The files of a run: the rows as CSV, and both databases holding them in table T.
struct TRun {
  TRun() {
    Dir = BenchTempDir("exchange");
    Rows = BenchRows(100000, 1000);
    Csv = Dir + "/rows.csv";
    std::ofstream out(Csv, std::ios::binary);
    for (int32_t i = 1; i <= Rows; ++i)
      out << i << ",\"n\xc3\xa9v " << i % 977 << (i % 13 == 0 ? " \"\"q\"\"" : "") << "\"," << (i % 1000) / 8.0
          << "\r\n";
    out.close();
    Ours = Dir + "/ours.tdbd";
    Theirs = Dir + "/theirs.sqlite";
    Ok = Shell(Tdb() + " sql --create " + Quoted(Ours) + " 'CREATE TABLE T (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE)'") &&
         Shell(Tdb() + " import " + Quoted(Ours) + " T " + Quoted(Csv)) &&
         Shell("sqlite3 " + Quoted(Theirs) + " 'CREATE TABLE T (ID INTEGER, NEV TEXT, AR REAL)' " +
               Quoted(".import --csv " + Csv + " T"));
  }
  ~TRun() { fs::remove_all(Dir); }
  static std::string Tdb() { return TDB_TOOL_PATH; }

  std::string Dir, Csv, Ours, Theirs;
  int32_t Rows = 0;
  bool Ok = false;
};

TRun& Run() {
  static TRun run;
  return run;
}

void Report(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("the command failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * Run().Rows);
}

void BM_ExportCsv_Tdb(benchmark::State& state) {
  bool ok = Run().Ok;
  for (auto _ : state) ok = ok && Shell(TRun::Tdb() + " export " + Quoted(Run().Ours) + " T " + Quoted(Run().Dir + "/out.csv"));
  Report(state, ok);
}

void BM_ExportCsv_Sqlite3Shell(benchmark::State& state) {
  bool ok = Run().Ok;
  for (auto _ : state)
    ok = ok && Shell("sqlite3 " + Quoted(Run().Theirs) + " '.mode csv' " + Quoted(".once " + Run().Dir + "/out.csv") +
                     " 'SELECT * FROM T'");
  Report(state, ok);
}

void BM_ImportCsv_Tdb(benchmark::State& state) {
  bool ok = Run().Ok;
  const std::string db = Run().Dir + "/import.tdbd";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(db);
    ok = ok && Shell(TRun::Tdb() + " sql --create " + Quoted(db) +
                     " 'CREATE TABLE T (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE)'");
    state.ResumeTiming();
    ok = ok && Shell(TRun::Tdb() + " import " + Quoted(db) + " T " + Quoted(Run().Csv));
  }
  Report(state, ok);
}

void BM_ImportCsv_Sqlite3Shell(benchmark::State& state) {
  bool ok = Run().Ok;
  const std::string db = Run().Dir + "/import.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(db);
    ok = ok && Shell("sqlite3 " + Quoted(db) + " 'CREATE TABLE T (ID INTEGER, NEV TEXT, AR REAL)'");
    state.ResumeTiming();
    ok = ok && Shell("sqlite3 " + Quoted(db) + " " + Quoted(".import --csv " + Run().Csv + " T"));
  }
  Report(state, ok);
}

}  // namespace

BENCHMARK(BM_ExportCsv_Tdb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportCsv_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportCsv_Tdb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportCsv_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
