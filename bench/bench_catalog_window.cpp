// The program's own work against SQLite doing the same.
//
// Start-up: the real program is started offscreen (Qt's offscreen platform) with
// QUILLORY_EXIT_AFTER_FIRST_ROWS, so that it ends as soon as its grid has painted
// the first rows of the full catalogue; the figure is the wall time from before
// the start to the line it writes then (counters: wall_ms, and cpu_ms, the
// child's processor time over its whole life, its exit included). The
// advertisement probe is pointed at a closed loopback port, which refuses at once.
// Beside it, in this process, the data part of the same start-up: the embedded
// image written to a file (synced, as the program writes it), the database
// component connected, the catalogue query opened and its first 30 rows read
// (NEV, LATINNEV and the photo's bytes); SQLite writes its own file of the same
// rows, opens it and reads the same 30 rows of "SELECT * FROM Datas ORDER BY NEV".
//
// Search: the program's six-column search text through the query component over
// the full catalogue, as the search button runs it (close, new text, open, the
// record count, then the first rows the grid shows); SQLite runs the same text
// and steps through every row to know the count. SQLite's LIKE folds only ASCII
// case, the image's collation case and accents, so the hit counts can differ for
// a search text with accented letters; the counters say both.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "CatalogBenchSupport.h"
#include "CatalogImage.h"
#include "TdbCommon.h"
#include "TdbQuery.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int KFirstRows = 30;
constexpr char16_t KDatabaseName[] = u"TdbDatabase1";
constexpr char KCatalogueSql[] = "Select * FROM Datas Data ORDER By NEV";

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& ImageBytes() {
  static const std::string bytes = FileBytes(CATALOG_IMAGE_FILE);
  return bytes;
}

// The search button's SQL for `text` (which holds no quote here).
std::string SearchSql(const std::string& text) {
  const std::string p = "'%" + text + "%'";
  return "Select * FROM Datas WHERE NEV like " + p + " or LATINNEV like " + p + " or EGYEBNEVEK like " + p +
         " or LEIRAS like " + p + " or HATOANYAG like " + p + " or FELHASZNALAS like " + p + "ORDER By NEV";
}

// ---- start-up of the real program ----

// A loopback port that nobody listens on (bound, then closed).
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct TProgramRun {
  bool Painted = false;
  double WallMs = 0;
  double CpuMs = 0;
};

// Starts the program in `dir` and waits for its first painted rows and its end.
TProgramRun RunProgramOnce(const fs::path& dir, int probePort) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QUILLORY_EXIT_AFTER_FIRST_ROWS=1");
  env.push_back("QUILLORY_PROBE_HOST=127.0.0.1");
  env.push_back("QUILLORY_PROBE_PORT=" + std::to_string(probePort));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char exe[] = QUILLORY_EXE;
  char* argv[] = {exe, nullptr};
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  TProgramRun run;
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    said.append(chunk, size_t(n));
    if (said.find("first rows painted\n") != std::string::npos) {
      run.Painted = true;
      run.WallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::close(out[0]);
  if (!run.Painted) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.CpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  run.Painted = run.Painted && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void BM_ProgramStartToFirstRows(benchmark::State& state) {
  const fs::path dir = BenchTempDir("window");
  const int port = ClosedPort();
  RunProgramOnce(dir, port);  // warms the file cache
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const TProgramRun run = RunProgramOnce(dir, port);
    if (!run.Painted) {
      state.SkipWithError("the program did not paint its rows and end cleanly");
      break;
    }
    state.SetIterationTime(run.WallMs / 1000.0);
    wall += run.WallMs;
    cpu += run.CpuMs;
  }
  state.counters["wall_ms"] = wall / double(state.iterations());
  state.counters["cpu_ms"] = cpu / double(state.iterations());
  fs::remove_all(dir);
}

// ---- the data part of the start-up, in this process ----

struct TCatalogue {
  TCatalogue(const fs::path& image, const std::string& sql) {
    Database.SetName(KDatabaseName);
    Database.SetDatabaseName(KDatabaseName);
    Database.SetLocation(tdb::TdbUtf8ToUtf16(image.string()));
    Database.SetLoginPrompt(false);
    Database.SetPassword(catalog::KCatalogPassword);
    Query.SetDatabaseName(KDatabaseName);
    Query.GetSQL().Add(tdb::TdbUtf8ToUtf16(sql));
  }
  // The rows the grid shows first: both names and the photo beside them.
  int ReadFirstRows() {
    int seen = 0;
    std::string picture(64 * 1024, '\0');
    for (Query.First(); !Query.GetEOF() && seen < KFirstRows; Query.Next(), ++seen) {
      benchmark::DoNotOptimize(Query.FieldByName(u"NEV").GetAsString());
      benchmark::DoNotOptimize(Query.FieldByName(u"LATINNEV").GetAsString());
      const auto photo = Query.CreateBlobStream(Query.FieldByName(u"FOTOA"), db::bmRead);
      while (photo->Read(picture.data(), std::int64_t(picture.size())) > 0) {
      }
    }
    return seen;
  }
  tdbc::TTdbDatabase Database;
  tdbc::TTdbQuery Query;
};

void BM_TdbImageToFirstRows(benchmark::State& state) {
  const fs::path dir = BenchTempDir("window");
  const fs::path image = dir / "Data.tdbd";
  int seen = 0;
  Measure(state, [&] {
    WriteImageFile(image, ImageBytes());
    TCatalogue catalogue(image, KCatalogueSql);
    catalogue.Database.Open();
    catalogue.Query.Open();
    seen = catalogue.ReadFirstRows();
    catalogue.Query.Close();
    catalogue.Database.Close();
    fs::remove(image);
    return seen;
  });
  if (seen != KFirstRows) state.SkipWithError("the image's first rows could not be read");
  fs::remove_all(dir);
}

int SqliteFirstRows(sqlite3* db, const char* sql, int limit, int64_t* count) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &select, nullptr);
  int seen = 0;
  int64_t rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ++rows;
    if (seen < KFirstRows) {
      benchmark::DoNotOptimize(sqlite3_column_text16(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_text16(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 6));
      ++seen;
    }
    if (rows == limit) break;
  }
  sqlite3_finalize(select);
  if (count) *count = rows;
  return seen;
}

void BM_SqliteImageToFirstRows(benchmark::State& state) {
  const fs::path dir = BenchTempDir("window");
  const fs::path file = dir / "Data.sqlite";
  UCollator* collator = HungarianCollator();
  WriteSqliteCatalogue(dir / "built.sqlite", collator);
  const std::string bytes = FileBytes(dir / "built.sqlite");
  int seen = 0;
  Measure(state, [&] {
    WriteImageFile(file, bytes);
    sqlite3* db = OpenSqliteCatalogue(file, collator);
    seen = SqliteFirstRows(db, "SELECT * FROM Datas ORDER BY NEV", KFirstRows, nullptr);
    sqlite3_close(db);
    fs::remove(file);
    return seen;
  });
  if (seen != KFirstRows) state.SkipWithError("SQLite's first rows could not be read");
  ucol_close(collator);
  fs::remove_all(dir);
}

// ---- the six-column search ----

const char* const KSearchTexts[] = {"zsalya", "level", "qqqq"};

void BM_TdbSearch(benchmark::State& state) {
  const std::string text = KSearchTexts[state.range(0)];
  const fs::path dir = BenchTempDir("window");
  const fs::path image = dir / "Data.tdbd";
  WriteImageFile(image, ImageBytes());
  TCatalogue catalogue(image, KCatalogueSql);
  catalogue.Database.Open();
  catalogue.Query.Open();
  const std::u16string sql = tdb::TdbUtf8ToUtf16(SearchSql(text));
  int hits = 0;
  Measure(state, [&] {
    catalogue.Query.Close();
    catalogue.Query.GetSQL().Clear();
    catalogue.Query.GetSQL().Add(sql);
    catalogue.Query.Open();
    hits = catalogue.Query.GetRecordCount();
    return catalogue.ReadFirstRows();
  });
  state.SetLabel(text);
  state.counters["hits"] = hits;
  catalogue.Query.Close();
  catalogue.Database.Close();
  fs::remove_all(dir);
}

void BM_SqliteSearch(benchmark::State& state) {
  const std::string text = KSearchTexts[state.range(0)];
  const fs::path dir = BenchTempDir("window");
  const fs::path file = dir / "Data.sqlite";
  UCollator* collator = HungarianCollator();
  WriteSqliteCatalogue(file, collator);
  sqlite3* db = OpenSqliteCatalogue(file, collator);
  const std::string sql = SearchSql(text);
  int64_t hits = 0;
  Measure(state, [&] { return SqliteFirstRows(db, sql.c_str(), -1, &hits); });
  state.SetLabel(text);
  state.counters["hits"] = double(hits);
  sqlite3_close(db);
  ucol_close(collator);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ProgramStartToFirstRows)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TdbImageToFirstRows)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteImageToFirstRows)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TdbSearch)->DenseRange(0, 2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSearch)->DenseRange(0, 2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
