// Helpers shared by the benchmarks that run the engine beside SQLite: the row count a
// run asks for (TDB_BENCH_ROWS), a scratch directory, the process's CPU clock, and
// ICU's Hungarian collation in the form SQLite takes for sqlite3_create_collation_v2.
#pragma once

#include <unicode/ucol.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

// TDB_BENCH_ROWS when it is set (but never below Minimum), else Default.
inline int32_t BenchRows(int32_t Default, int32_t Minimum) {
  const char* Text = std::getenv("TDB_BENCH_ROWS");
  return Text && *Text ? std::max(Minimum, std::atoi(Text)) : Default;
}

// A new directory "quillory-bench-<Tag>-XXXXXX" in $TMPDIR (or /tmp) for a run's files.
inline std::string BenchTempDir(const char* Tag) {
  const char* Base = std::getenv("TMPDIR");
  std::string Pattern = std::string(Base && *Base ? Base : "/tmp") + "/quillory-bench-" + Tag + "-XXXXXX";
  if (!mkdtemp(Pattern.data())) return "/tmp";
  return Pattern;
}

// CPU time of the whole process in milliseconds: steadier than wall time on a shared machine.
inline double CpuMs() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return double(T.tv_sec) * 1000.0 + double(T.tv_nsec) / 1e6;
}

// SQLite's collation callback over a UCollator* (ICU's "hu") and two UTF-8 texts.
inline int HungarianCompare(void* Collator, int N1, const void* S1, int N2, const void* S2) {
  UErrorCode Status = U_ZERO_ERROR;
  return int(ucol_strcollUTF8(static_cast<UCollator*>(Collator), static_cast<const char*>(S1), N1,
                              static_cast<const char*>(S2), N2, &Status));
}
