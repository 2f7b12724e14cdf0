// The catalogue's herbs for the benchmarks that compare the catalogue image with
// SQLite: the herb sources loaded once, ICU's Hungarian collator at primary
// strength (as the image's text columns compare), a SQLite file holding the same
// rows and pictures with an index on NEV, a measurement of processor time per
// iteration, and a file written as the program
// writes its image (one write, then fdatasync).
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "BenchSupport.h"
#include "CatalogImage.h"
#include "HerbPicture.h"
#include "HerbSource.h"

inline const catalog::THerbCatalogue& Herbs() {
  static const catalog::THerbCatalogue herbs = catalog::LoadHerbDirectory(CATALOG_HERBS_DIR);
  return herbs;
}

// The caller closes it with ucol_close.
inline UCollator* HungarianCollator() {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("hu", &status);
  ucol_setStrength(collator, UCOL_PRIMARY);
  return collator;
}

// A fresh SQLite file with table Datas (the eight columns, NEV and LATINNEV under
// the Hungarian collation) and an index on NEV.
inline void WriteSqliteCatalogue(const std::filesystem::path& file, UCollator* collator) {
  std::filesystem::remove(file);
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
    const std::filesystem::path pictures = CATALOG_PICTURES_DIR;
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

// Opens a file WriteSqliteCatalogue wrote, with its collation; the caller closes it.
inline sqlite3* OpenSqliteCatalogue(const std::filesystem::path& file, UCollator* collator) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_create_collation_v2(db, "hu", SQLITE_UTF8, collator, HungarianCompare, nullptr);
  return db;
}

// Writes `bytes` to `file` as the program writes its image: created, written in
// one go and synced. False on any failure.
inline bool WriteImageFile(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool ok = done == bytes.size() && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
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
