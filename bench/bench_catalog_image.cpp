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
#include <sqlite3.h>
#include <unicode/ucol.h>

#include <filesystem>

#include "BenchSupport.h"
#include "CatalogImage.h"
#include "HerbPicture.h"
#include "HerbSource.h"
#include "TdbCommon.h"
#include "TdbSession.h"

namespace {

using namespace tdb;
namespace fs = std::filesystem;

constexpr int32_t KFirstRows = 30;

const catalog::THerbCatalogue& Herbs() {
  static const catalog::THerbCatalogue herbs = catalog::LoadHerbDirectory(CATALOG_HERBS_DIR);
  return herbs;
}

// Runs `work` once unmeasured, then measures each iteration's processor time.
template <class TWork>
void Measure(benchmark::State& state, TWork work) {
  work();
  double total = 0;
  for (auto _ : state) {
    const double start = CpuMs();
    benchmark::DoNotOptimize(work());
    const double used = CpuMs() - start;
    total += used;
    state.SetIterationTime(used / 1000.0);
  }
  state.counters["cpu_ms"] = total / double(state.iterations());
}

void BM_TdbWriteImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path image = dir / "Data.tdbd";
  Measure(state, [&] { return catalog::BuildCatalogImage(Herbs().Herbs, CATALOG_PICTURES_DIR, image).size(); });
  state.counters["bytes"] = double(fs::file_size(image));
  fs::remove_all(dir);
}

UCollator* HungarianCollator() {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("hu", &status);
  ucol_setStrength(collator, UCOL_PRIMARY);  // as the image's NEV: case- and accent-blind
  return collator;
}

void WriteSqlite(const fs::path& file, UCollator* collator) {
  fs::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_create_collation_v2(db, "hu", SQLITE_UTF8, collator, HungarianCompare, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE Datas(NEV TEXT COLLATE hu, LATINNEV TEXT COLLATE hu, EGYEBNEVEK TEXT, LEIRAS TEXT,"
               " HATOANYAG TEXT, FELHASZNALAS TEXT, FOTOA BLOB, FOTOB BLOB); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO Datas VALUES(?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (const catalog::THerbSource& herb : Herbs().Herbs) {
    const std::vector<std::string> texts = catalog::HerbTexts(herb);
    for (int i = 0; i < 6; ++i)
      sqlite3_bind_text(insert, i + 1, texts[size_t(i)].data(), int(texts[size_t(i)].size()), SQLITE_TRANSIENT);
    const fs::path pictures = CATALOG_PICTURES_DIR;
    auto picture = [&](catalog::TPictureKind kind) {
      return catalog::ReadFileBytes(pictures / catalog::PictureFileName(herb.Slug, kind)).value_or("");
    };
    const std::string a = picture(catalog::pkHabit), b = picture(catalog::pkPlate);
    sqlite3_bind_blob(insert, 7, a.data(), int(a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 8, b.data(), int(b.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT; CREATE INDEX DatasNev ON Datas(NEV)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_SqliteWriteImage(benchmark::State& state) {
  const fs::path dir = BenchTempDir("image");
  const fs::path file = dir / "Data.sqlite";
  UCollator* collator = HungarianCollator();
  Measure(state, [&] {
    WriteSqlite(file, collator);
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
  WriteSqlite(file, collator);
  Measure(state, [&] {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_create_collation_v2(db, "hu", SQLITE_UTF8, collator, HungarianCompare, nullptr);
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
