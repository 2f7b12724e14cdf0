// Index keys against SQLite: ordering 100,000 rows by a Hungarian name
// (nullable, with repeats) and a descending number. The engine sorts a
// bookmark list of every row by "NEV, -NUM" (reading each record, building
// its key, ordering the keys with its own key comparison); SQLite builds the
// same index (CREATE INDEX with an ICU-backed "hu" collation registered for
// the run, and DESC on the number) over the same rows held in an in-memory
// table. The ratio of the two times is the figure that matters; both sides
// compare the names with ICU's Hungarian collator. The engine runs three ways:
// comparing key bytes directly, through the types (the reference path), and
// with every key in an allocation of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbRelation.h"
#include "BenchSupport.h"

namespace {

using namespace tdb;

constexpr int32_t kRows = 100000;

struct TRow {
  bool Null;
  std::u16string Name;
  int32_t Number;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    static const char16_t* stems[] = {u"kamilla", u"borsmenta", u"őszi", u"kikerics", u"útifű", u"zsálya",
                                      u"Csalán", u"árnika", u"Édeskömény", u"gyömbér", u"dzsungel", u"ökörfarkkóró"};
    std::mt19937 rng(1213);
    std::vector<TRow> out;
    for (int32_t i = 0; i < kRows; ++i) {
      TRow row{rng() % 20 == 0, stems[rng() % 12], int32_t(rng() % 1000)};
      row.Name += u" " + TTdbRelation::Number(rng() % 3000);
      out.push_back(row);
    }
    return out;
  }();
  return rows;
}

// Just enough of a relation to hold the columns: keys are built and compared
// by the relation's own code.
class TColumnsOnly : public TTdbRelation {
 public:
  explicit TColumnsOnly(TTdbServices& services) : TTdbRelation(services) {
    FColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(
        u"NEV", TTdbDataType::GetStringType(ctString, true, 40, u"Hungarian", 6), tcoNullable, u"Hungarian"));
    FColumnDefs.Add(u"NUM", TTdbDataType::GetDataType(ctLongInt, false, 6), 0);
  }
  bool GetActive() override { return true; }
  std::u16string GetFullName() override { return u"Herbs"; }
  std::u16string GetName() override { return u"Herbs"; }
  int16_t GetLevel() override { return 6; }
  int32_t GetRecordSize() override { return FColumnDefs.RecordSize(); }
  int32_t GetRecordCount() override { return kRows; }
  int16_t DoOpen(bool) override { return 0; }
  IRelationIndexFile* GetIndexFile(TTdbIndexNo) override { return nullptr; }
  bool GetReadOnly() override { return false; }
  bool GetExclusive() override { return false; }
  int32_t GetConstraintCount() override { return 0; }
  TTdbCheckDef* GetConstraint(int32_t) override { return nullptr; }
  int32_t GetIntegrityRuleCount() override { return 0; }
  TTdbForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t InitIndex(const std::u16string&, const TTdbSortDef*) override { return 0; }
  int16_t BeginRead(bool) override { return 0; }
  int16_t BeginUpgrade(bool) override { return 0; }
  int16_t BeginWrite(bool) override { return 0; }
  int16_t BeginExclusive() override { return 0; }
  int16_t NewIndex(const std::u16string&, const TTdbSortDef&, int32_t, const TTdbProgressFunction&) override { return 0; }
  int16_t RemoveInd(TTdbIndexNo) override { return 0; }
  int32_t GetBlobLength(int16_t, int32_t) override { return 0; }
  int32_t GetMemoLength(int16_t, int32_t) override { return 0; }
  int16_t ReadMemoString(int16_t, int32_t, int32_t, bool, std::u16string&) override { return 0; }
  int16_t GetBlobType(int16_t, int32_t) override { return 0; }
  int16_t ReadBlobData(int16_t, int32_t, std::string&) override { return 0; }
  int16_t ReadBlobDataWide(int16_t, int32_t, std::u16string&) override { return 0; }
  const TTdbSortDef* GetNativeSortDef() override { return nullptr; }
  int16_t Check(TTdbRelation*, const TTdbProgressFunction&) override { return 0; }
  bool CanRealDelete() override { return false; }
  int16_t ClearDat() override { return 0; }
  int16_t Flush(int32_t) override { return 0; }
  int16_t Undo() override { return 0; }
  std::u16string GetBlobBaseDir(int16_t) override { return {}; }
  int16_t GetBaseField(int16_t, std::u16string&, std::u16string&) override { return 0; }
  int32_t GetCapacity() override { return 0; }
  int16_t MoveIndex(TTdbIndexNo, TTdbIndexNo) override { return 0; }
  bool FindFirstIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindNextIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindLastIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindPrevIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  int32_t GetFirstRecordNo() override { return 0; }
  int32_t GetNextRecordNo(int32_t) override { return 0; }
  int32_t GetPrevRecordNo(int32_t) override { return 0; }
  int32_t GetLastRecordNo() override { return 0; }
  int16_t SetAutoNum(uint8_t*) override { return 0; }
  int16_t AdjustRecordId(uint8_t*) override { return 0; }
  int16_t CancelAutoNum(int32_t) override { return 0; }
  // Records are read from memory, so that the sort of a bookmark list measures
  // the building and ordering of keys.
  int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer) override {
    const std::vector<uint8_t>& record = Records[size_t(recNo - 1)];
    std::copy(record.begin(), record.end(), recBuffer);
    return 0;
  }
  int16_t InitRecord(uint8_t*, bool) override { return 0; }
  int32_t AppendRecord(uint8_t*, const TTdbBlobDataList*) override { return 0; }
  int16_t ReplaceRecord(uint8_t*, const uint8_t*, const TTdbBlobDataList*, int32_t) override { return 0; }
  int16_t DeleteRecord(uint8_t*, int32_t) override { return 0; }
  int16_t BerechneFormeln(uint8_t*, TTdbCalculationPurposes) override { return 0; }
  int32_t ReadNextRecordId() override { return 0; }
  int16_t WriteMemoString(uint8_t*, int16_t, std::u16string_view) override { return 0; }
  int16_t WriteBlobData(uint8_t*, int16_t, std::string_view) override { return 0; }
  int16_t WriteBlobDataWide(uint8_t*, int16_t, std::u16string_view) override { return 0; }
  int16_t DoGetLinkString(int32_t, std::u16string&) override { return 0; }
  int16_t FindFtIndexNo(const std::vector<int16_t>&) override { return 0; }
  std::u16string GetRealIndexName(std::u16string_view) override { return {}; }
  int16_t GetFullTextIndexNo(std::u16string_view) override { return 0; }
  int16_t SearchFullText(const std::vector<int16_t>&, std::u16string_view, TTdbFulltextResult&, int32_t, const TTdbProgressFunction&) override { return 0; }
  int32_t NetUsers() override { return 0; }
  int32_t CountReadLocks() override { return 0; }
  int32_t CountWriteLocks() override { return 0; }
  int16_t CheckUpdate() override { return 0; }
  int16_t EndRead() override { return 0; }
  int16_t EndUpgrade() override { return 0; }
  int16_t EndWrite() override { return 0; }
  int16_t EndExclusive() override { return 0; }
  int16_t CheckEdit(int32_t, IRelationListener*) override { return 0; }
  int16_t SwitchEdit(int32_t, int32_t) override { return 0; }
  int16_t EndEdit(int32_t) override { return 0; }
  int16_t UpdateTable(int32_t, int32_t, int32_t) override { return 0; }

  std::vector<std::vector<uint8_t>> Records;
};

// The rows as record buffers of the relation.
void FillRecords(TColumnsOnly& relation) {
  for (const TRow& row : Rows()) {
    std::vector<uint8_t> record(size_t(relation.GetRecordSize()), 0);
    TTdbValue ref;
    relation.GetFieldRef(record.data(), 1, *ref);
    const TTdbDataType* name = relation.GetColumnDef(1)->GetDataType();
    row.Null ? name->SetNull(*ref) : name->SetWideString(*ref, row.Name);
    relation.GetFieldRef(record.data(), 2, *ref);
    relation.GetColumnDef(2)->GetDataType()->SetInteger(*ref, row.Number);
    relation.Records.push_back(std::move(record));
  }
}

// SortBookmarks over a list of every row. Argument 1: key bytes compared
// directly; 0: every level through the types (the comparison before the direct
// one, kept as its reference).
void BM_EngineSortBookmarks(benchmark::State& state) {
  TTdbServices services(1);
  TColumnsOnly relation(services);
  relation.SetDirectKeyCompare(state.range(0) != 0);
  FillRecords(relation);
  for (auto _ : state) {
    state.PauseTiming();
    TTdbBookmarkList list;
    for (int32_t recNo = 1; recNo <= kRows; ++recNo) list.Append(recNo);
    state.ResumeTiming();
    if (relation.SortBookmarks(u"NEV, -NUM", list) != 0) state.SkipWithError("sort");
    benchmark::DoNotOptimize(list.GetItem(0));
  }
}
BENCHMARK(BM_EngineSortBookmarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same keys held one allocation each, as index entries travel elsewhere
// in the engine, ordered by IndexLess: what the sort cost before its keys lay
// side by side.
void BM_EngineSeparateKeys(benchmark::State& state) {
  TTdbServices services(1);
  TColumnsOnly relation(services);
  std::unique_ptr<TTdbSortDef> def;
  if (relation.CalcIndexDefinition(u"NEV, -NUM", false, def) < 0) state.SkipWithError("definition");
  FillRecords(relation);
  for (auto _ : state) {
    std::vector<TTdbLongIndexInfo> keys(relation.Records.size());
    for (size_t i = 0; i < keys.size(); ++i)
      relation.CalcIndexInfo(relation.Records[i].data(), *def, int32_t(i + 1), keys[i]);
    std::stable_sort(keys.begin(), keys.end(), [&](const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y) {
      bool unique = false;
      return relation.IndexLess(x, y, *def, 0, unique);
    });
    benchmark::DoNotOptimize(keys.front().DateiVerweis);
  }
}
BENCHMARK(BM_EngineSeparateKeys)->Unit(benchmark::kMillisecond);


void BM_SQLiteIndex(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("hu", &status);
  sqlite3_create_collation_v2(db, "hu", SQLITE_UTF8, collator, HungarianCompare,
                              [](void* c) { ucol_close(static_cast<UCollator*>(c)); });
  sqlite3_exec(db, "CREATE TABLE herbs(nev TEXT, num INTEGER); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO herbs VALUES(?, ?)", -1, &insert, nullptr);
  for (const TRow& row : Rows()) {
    std::string name = TdbUtf16ToUtf8(row.Name);
    if (row.Null)
      sqlite3_bind_null(insert, 1);
    else
      sqlite3_bind_text(insert, 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, row.Number);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    if (sqlite3_exec(db, "CREATE INDEX byname ON herbs(nev COLLATE hu, num DESC)", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
      state.SkipWithError(sqlite3_errmsg(db));
    state.PauseTiming();
    sqlite3_exec(db, "DROP INDEX byname", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SQLiteIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
