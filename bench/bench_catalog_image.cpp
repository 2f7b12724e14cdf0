// The catalogue image against SQLite: writing the image from the loaded herb
// sources and their pictures, and opening it to read the rows the program's grid
// paints first. The engine writes the image the build ships (a single-file
// database, Rijndael-enciphered system tables and table with memo and blob files,
// NEV index under the Hungarian collation); SQLite writes the same rows into a table with the same
// columns and an index on NEV under ICU's "hu" collation (unenciphered: SQLite
// has no cipher of its own, so the engine does more work here). Opening: a fresh
// session opens the image with the password and reads NEV, LATINNEV and the first
// picture of the first 30 herbs in NEV order; SQLite opens its file and runs
// "SELECT NEV, LATINNEV, FOTOA FROM Datas ORDER BY NEV LIMIT 30". Counters give
// the processor time of one run in milliseconds (the ratio is the figure that
// matters). Files live in $TMPDIR (or /tmp) for the run.
#include <benchmark/benchmark.h>
#include <filesystem>

#include "CatalogBenchSupport.h"
#include "CatalogImage.h"
#include "TdbCommon.h"
#include "TdbSession.h"

namespace {

using namespace tdb;
namespace fs = std::filesystem;

constexpr int32_t KFirstRows = 30;

void BM_TdbWriteImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path image = dir / "Data.tdbd";
  Measure(state, [&] { return catalog::BuildCatalogImage(Herbs().Herbs, CATALOG_PICTURES_DIR, image).size(); });
  state.counters["bytes"] = double(fs::file_size(image));
  fs::remove_all(dir);
}

void BM_SqliteWriteImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path file = dir / "Data.sqlite";
  UCollator* collator = HungarianCollator();
  Measure(state, [&] {
    WriteSqliteCatalogue(file, collator);
    return 0;
  });
  state.counters["bytes"] = double(fs::file_size(file));
  ucol_close(collator);
  fs::remove_all(dir);
}

void BM_TdbOpenImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path image = dir / "Data.tdbd";
  catalog::BuildCatalogImage(Herbs().Herbs, CATALOG_PICTURES_DIR, image);
  Measure(state, [&] {
    TTdbLocalSession session;
    session.Initialize(1);
    session.GetCatalog().SetLocation(TdbUtf8ToUtf16(image.string()));
    session.GetCatalog().SetKey(catalog::KCatalogPassword);
    session.OpenDb();
    int16_t idx = session.GetCatalog().TryOpenTable(catalog::KCatalogTable, u"", 15, true, false);
    int32_t seen = 0;
    if (idx > 0) {
      TTdbRelation& table = *session.GetCatalog().GetRelation(TTdbRltnIdx(idx));
      TTdbAccessor& rows = *session.GetCatalog().GetAccessor(TTdbRltnIdx(idx));
      rows.SetAccess(tatIndex, TTdbIndexNo(table.GetIndexNo(catalog::KCatalogIndex)), false);
      std::string picture;
      int16_t type = 0;
      for (int16_t r = rows.First(); r == 0 && seen < KFirstRows; r = rows.Next(), ++seen) {
        benchmark::DoNotOptimize(rows.GetAsString(1));
        benchmark::DoNotOptimize(rows.GetAsString(2));
        rows.GetBlob(7, picture, type);
        benchmark::DoNotOptimize(picture.data());
      }
    }
    session.CloseDb();
    if (seen != KFirstRows) state.SkipWithError("the image's first rows could not be read");
    return seen;
  });
  fs::remove_all(dir);
}

void BM_SqliteOpenImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path file = dir / "Data.sqlite";
  UCollator* collator = HungarianCollator();
  WriteSqliteCatalogue(file, collator);
  Measure(state, [&] {
    sqlite3* db = OpenSqliteCatalogue(file, collator);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT NEV, LATINNEV, FOTOA FROM Datas ORDER BY NEV LIMIT 30", -1, &select, nullptr);
    int32_t seen = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text16(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_text16(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 2));
      ++seen;
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return seen;
  });
  ucol_close(collator);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_TdbWriteImage)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWriteImage)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TdbOpenImage)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteOpenImage)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
