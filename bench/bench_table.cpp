// Stored tables against SQLite: append rows (an integer key, a 20-character Hungarian
// name, a 200-byte memo) into a table with two indexes in one run of writes, then a
// full scan, random reads by key, and deletes by key. The engine keeps the rows in a
// heap data file with a memo file and two index files (the name compared with the
// Hungarian collation); SQLite keeps the same rows in a table with the same two
// indexes, inserted and deleted in one transaction each, the name under an ICU "hu"
// collation. The counters give the processor time of each phase in milliseconds; the
// ratio of the engine's time to SQLite's is the figure that matters. TDB_BENCH_ROWS
// sets the number of rows (1,000,000 by default; reads and deletes are a tenth of
// it). A second pair keeps the rows by id: the engine in a B+ organised data file,
// SQLite with the id as its row id, each with the name index alone. Files live in
// $TMPDIR (or /tmp) for the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "TdbCommon.h"
#include "BenchSupport.h"

namespace {

std::string gDir;
std::string Path(const std::string& Leaf) { return gDir + "/" + Leaf; }

int32_t Rows() { return BenchRows(1000000, 10); }


struct TData {
  std::vector<std::u16string> Names;
  std::string Memo;  // 200 bytes
  std::vector<int32_t> Reads, Deletes;  // keys
};

const TData& Data() {
  static TData D = [] {
    TData R;
    std::mt19937 Rng(2026);
    static const char16_t* Letters[] = {u"a", u"á", u"b", u"c", u"cs", u"d", u"e", u"é", u"f", u"g", u"gy", u"h",
                                        u"i", u"í", u"k", u"l", u"ly", u"m", u"n", u"ny", u"o", u"ó", u"ö", u"ő",
                                        u"p", u"r", u"s", u"sz", u"t", u"u", u"ú", u"ü", u"ű", u"v", u"z", u"zs"};
    const int32_t N = Rows();
    for (int32_t I = 0; I < N; ++I) {
      std::u16string S;
      while (S.size() < 20) S += Letters[Rng() % std::size(Letters)];
      R.Names.push_back(S.substr(0, 20));
    }
    for (int I = 0; I < 200; ++I) R.Memo += char('a' + I % 26);
    for (int32_t I = 0; I < N / 10; ++I) R.Reads.push_back(int32_t(Rng() % uint32_t(N)) + 1);
    std::vector<int32_t> Keys(static_cast<size_t>(N));
    for (int32_t I = 0; I < N; ++I) Keys[size_t(I)] = I + 1;
    std::shuffle(Keys.begin(), Keys.end(), Rng);
    R.Deletes.assign(Keys.begin(), Keys.begin() + N / 10);
    return R;
  }();
  return D;
}

// The name and memo columns both engine tables carry after their key column.
void AddNameAndMemoColumns(tdb::TTdbBaseTable& T) {
  using namespace tdb;
  T.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
      u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"Hungarian", 6), tcoNullable, u""));
  T.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
      u"LEIRAS", TTdbDataType::GetStringType(ctMemo, true, 0, u"Hungarian", 6), tcoNullable, u""));
}

// The processor time of one phase. Out of line, so that callgrind counts each
// phase's instructions on its own (an instance per phase body).
template <class TBody>
__attribute__((noinline)) double PhaseMs(TBody&& Body) {
  const double Start = CpuMs();
  Body();
  return CpuMs() - Start;
}

// Runs Body (which answers whether it succeeded) as one transaction of T.
template <class TBody>
bool InOneTransaction(tdb::TTdbServices& Services, tdb::TTdbBaseTable& T, TBody&& Body) {
  Services.SetIsolationLevel(tdb::tilReadCommited);
  T.BeginUpgrade(true);
  T.BeginWrite(true);
  const bool Ok = Body();
  T.EndWrite();
  T.EndUpgrade();
  T.CommitModifications();
  Services.SetIsolationLevel(tdb::tilNone);
  return Ok;
}

void Report(benchmark::State& State, double Append, double Scan, double Read, double Delete) {
  State.counters["AppendMs"] = Append;
  State.counters["ScanMs"] = Scan;
  State.counters["ReadMs"] = Read;
  State.counters["DeleteMs"] = Delete;
}

void BM_EngineTable(benchmark::State& State) {
  using namespace tdb;
  const TData& D = Data();
  const int32_t N = int32_t(D.Names.size());
  double AppendMs = 0, ScanMs = 0, ReadMs = 0, DeleteMs = 0;
  for (auto _ : State) {
    for (const char* Leaf : {"Bench.tdbt", "Bench.tdbm", "Bench.tdbr", "Bench!IxId.tdbi", "Bench!IxNev.tdbi"})
      unlink(Path(Leaf).c_str());
    TdwOSFileSystem Fs;
    TTdbPageManager Manager;
    TTdbServices Services{1};
    TTdbBaseTable T(Services, Manager, Fs);
    T.SetFileName(TdbUtf8ToUtf16(Path("Bench.tdbt")));
    T.SetCapacity(N);
    T.ColumnDefs().Add(u"ID", TTdbDataType::GetDataType(ctLongInt, false, 6), 0);
    AddNameAndMemoColumns(T);
    if (T.NewFile() < 0 || T.CreateIndex(u"IxId", u"ID", true, 0, {}) < 0 ||
        T.CreateIndex(u"IxNev", u"NEV", false, 0, {}) < 0) {
      State.SkipWithError("cannot create the table");
      return;
    }
    const TTdbIndexNo IdIndex = 0;
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    bool Appended = false;
    AppendMs = PhaseMs([&] {
      Appended = InOneTransaction(Services, T, [&] {
        for (int32_t I = 0; I < N; ++I) {
          T.InitRecord(R.data(), false);
          T.SetAsStringW(R.data(), 1, TTdbRelation::Number(I + 1));
          T.SetAsStringW(R.data(), 2, D.Names[size_t(I)]);
          TTdbBlobDataList Values{{3, D.Memo, {}}};
          if (int32_t Got = T.AppendRecord(R.data(), &Values); Got != I + 1) {
            State.SkipWithError(("append " + std::to_string(I + 1) + " gave " + std::to_string(Got) + ": " + TdbUtf16ToUtf8(Services.GetLastErrorMsg())).c_str());
            return false;
          }
        }
        return true;
      });
    });
    if (!Appended) return;

    int64_t Bytes = 0;
    ScanMs = PhaseMs([&] {
      for (int32_t No = 1; No <= T.GetRecordCount(); ++No) {
        T.ReadRecord(No, R.data());
        std::u16string Memo;
        T.ReadRecordMemoString(R.data(), 3, -1, false, Memo);
        Bytes += int64_t(Memo.size());
      }
    });
    if (Bytes != int64_t(N) * 200) State.SkipWithError("the scan missed memo text");

    auto Locate = [&](int32_t Key) {
      T.InitRecord(R.data(), false);
      T.SetAsStringW(R.data(), 1, TTdbRelation::Number(Key));
      return T.LocateRecord(R.data(), IdIndex);
    };
    int32_t Found = 0;
    ReadMs = PhaseMs([&] {
      for (int32_t Key : D.Reads) {
        int32_t No = Locate(Key);
        if (No > 0 && T.ReadRecord(No, R.data()) == 0) ++Found;
      }
    });
    if (Found != int32_t(D.Reads.size())) State.SkipWithError("a key was not found");

    bool Deleted = false;
    DeleteMs = PhaseMs([&] {
      Deleted = InOneTransaction(Services, T, [&] {
        for (int32_t Key : D.Deletes) {
          int32_t No = Locate(Key);
          int16_t Result = No > 0 ? T.DeleteRecord(nullptr, No) : int16_t(0);
          if (No <= 0 || Result != 0) {
            State.SkipWithError(("delete of key " + std::to_string(Key) + " at " + std::to_string(No) + " gave " +
                                 std::to_string(Result) + ": " + TdbUtf16ToUtf8(Services.GetLastErrorMsg()))
                                    .c_str());
            return false;
          }
        }
        return true;
      });
    });
    if (!Deleted) return;
    T.Close();
  }
  Report(State, AppendMs, ScanMs, ReadMs, DeleteMs);
}


// The same rows in a table kept in a B+ tree by record id: the id is the record
// number, so reads and deletes by key need no index; the name has its index.
void BM_EngineBPlusTable(benchmark::State& State) {
  using namespace tdb;
  const TData& D = Data();
  const int32_t N = int32_t(D.Names.size());
  double AppendMs = 0, ScanMs = 0, ReadMs = 0, DeleteMs = 0;
  for (auto _ : State) {
    for (const char* Leaf : {"BenchB.tdbt", "BenchB.tdbm", "BenchB.tdbr", "BenchB!IxNev.tdbi"})
      unlink(Path(Leaf).c_str());
    TdwOSFileSystem Fs;
    TTdbPageManager Manager;
    TTdbServices Services{1};
    TTdbBaseTable T(Services, Manager, Fs);
    T.SetFileName(TdbUtf8ToUtf16(Path("BenchB.tdbt")));
    T.SetCapacity(N);
    T.ColumnDefs().Add(u"_XXX", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
    AddNameAndMemoColumns(T);
    if (T.NewFile() < 0 || !T.CanRealDelete() || T.CreateIndex(u"IxNev", u"NEV", false, 0, {}) < 0) {
      State.SkipWithError("cannot create the table");
      return;
    }
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    bool Appended = false;
    AppendMs = PhaseMs([&] {
      Appended = InOneTransaction(Services, T, [&] {
        for (int32_t I = 0; I < N; ++I) {
          T.InitRecord(R.data(), true);
          T.SetAsStringW(R.data(), 2, D.Names[size_t(I)]);
          TTdbBlobDataList Values{{3, D.Memo, {}}};
          if (T.AppendRecord(R.data(), &Values) != I + 1) return false;
        }
        return true;
      });
    });
    if (!Appended) {
      State.SkipWithError(("append: " + TdbUtf16ToUtf8(Services.GetLastErrorMsg())).c_str());
      return;
    }

    int64_t Bytes = 0;
    ScanMs = PhaseMs([&] {
      for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No)) {
        T.ReadRecord(No, R.data());
        std::u16string Memo;
        T.ReadRecordMemoString(R.data(), 3, -1, false, Memo);
        Bytes += int64_t(Memo.size());
      }
    });
    if (Bytes != int64_t(N) * 200) State.SkipWithError("the scan missed memo text");

    int32_t Found = 0;
    ReadMs = PhaseMs([&] {
      for (int32_t Key : D.Reads) Found += T.ReadRecord(Key, R.data()) == 0;
    });
    if (Found != int32_t(D.Reads.size())) State.SkipWithError("a key was not found");

    bool Deleted = false;
    DeleteMs = PhaseMs([&] {
      Deleted = InOneTransaction(Services, T, [&] {
        for (int32_t Key : D.Deletes)
          if (T.DeleteRecord(nullptr, Key) != 0) return false;
        return true;
      });
    });
    if (!Deleted) State.SkipWithError(("delete: " + TdbUtf16ToUtf8(Services.GetLastErrorMsg())).c_str());
    T.Close();
  }
  Report(State, AppendMs, ScanMs, ReadMs, DeleteMs);
}


// RowidKey: the id is SQLite's row id (the counterpart of a table kept by record
// id) instead of a column with an index of its own.
void BM_SqliteTable(benchmark::State& State, bool RowidKey) {
  const TData& D = Data();
  const int32_t N = int32_t(D.Names.size());
  std::vector<std::string> Utf8;
  for (const auto& Name : D.Names) Utf8.push_back(tdb::TdbUtf16ToUtf8(Name));
  double AppendMs = 0, ScanMs = 0, ReadMs = 0, DeleteMs = 0;
  for (auto _ : State) {
    const std::string File = Path("bench-table.sqlite");
    unlink(File.c_str());
    sqlite3* Db = nullptr;
    sqlite3_open(File.c_str(), &Db);
    UErrorCode Status = U_ZERO_ERROR;
    UCollator* Collator = ucol_open("hu", &Status);
    ucol_setStrength(Collator, UCOL_SECONDARY);
    sqlite3_create_collation_v2(Db, "hu", SQLITE_UTF8, Collator, HungarianCompare, nullptr);
    sqlite3_exec(Db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(Db,
                 RowidKey ? "CREATE TABLE t(id INTEGER PRIMARY KEY, nev TEXT COLLATE hu, leiras TEXT);"
                            "CREATE INDEX t_nev ON t(nev);"
                          : "CREATE TABLE t(id INTEGER NOT NULL, nev TEXT COLLATE hu, leiras TEXT);"
                            "CREATE UNIQUE INDEX t_id ON t(id); CREATE INDEX t_nev ON t(nev);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *Insert = nullptr, *Scan = nullptr, *Read = nullptr, *Delete = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?)", -1, &Insert, nullptr);
    sqlite3_prepare_v2(Db, "SELECT id, nev, leiras FROM t", -1, &Scan, nullptr);
    sqlite3_prepare_v2(Db, "SELECT id, nev, leiras FROM t WHERE id = ?", -1, &Read, nullptr);
    sqlite3_prepare_v2(Db, "DELETE FROM t WHERE id = ?", -1, &Delete, nullptr);

    AppendMs = PhaseMs([&] {
      sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
      for (int32_t I = 0; I < N; ++I) {
        sqlite3_bind_int(Insert, 1, I + 1);
        sqlite3_bind_text(Insert, 2, Utf8[size_t(I)].data(), int(Utf8[size_t(I)].size()), SQLITE_STATIC);
        sqlite3_bind_text(Insert, 3, D.Memo.data(), int(D.Memo.size()), SQLITE_STATIC);
        sqlite3_step(Insert);
        sqlite3_reset(Insert);
      }
      sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    });

    int64_t Bytes = 0;
    ScanMs = PhaseMs([&] {
      while (sqlite3_step(Scan) == SQLITE_ROW) Bytes += sqlite3_column_bytes(Scan, 2);
    });
    if (Bytes != int64_t(N) * 200) State.SkipWithError("the scan missed memo text");

    int32_t Found = 0;
    ReadMs = PhaseMs([&] {
      for (int32_t Key : D.Reads) {
        sqlite3_bind_int(Read, 1, Key);
        if (sqlite3_step(Read) == SQLITE_ROW) ++Found;
        sqlite3_reset(Read);
      }
    });
    if (Found != int32_t(D.Reads.size())) State.SkipWithError("a key was not found");

    DeleteMs = PhaseMs([&] {
      sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
      for (int32_t Key : D.Deletes) {
        sqlite3_bind_int(Delete, 1, Key);
        sqlite3_step(Delete);
        sqlite3_reset(Delete);
      }
      sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    });
    for (sqlite3_stmt* S : {Insert, Scan, Read, Delete}) sqlite3_finalize(S);
    sqlite3_close(Db);
    ucol_close(Collator);
    unlink(File.c_str());
  }
  Report(State, AppendMs, ScanMs, ReadMs, DeleteMs);
}

BENCHMARK(BM_EngineTable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteTable, IndexedId, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBPlusTable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteTable, RowidId, true)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A directory of this run's own: two runs at once (engineers share the machine)
  // would otherwise delete and rewrite each other's tables and redo logs.
  gDir = BenchTempDir("table");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code Ignored;
  if (gDir.find("quillory-bench-table-") != std::string::npos) std::filesystem::remove_all(gDir, Ignored);
  return 0;
}
