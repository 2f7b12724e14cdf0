// An in-memory relation for the tests of relations, views and bookmark lists.
//
// TMemoryRelation keeps its records in memory, numbers them densely (deleting
// moves the last record into the freed number, as a heap table does), keeps
// its indexes as sorted vectors ordered by the relation's own IndexLess, and
// records every call of a virtual operation with its arguments, so that a test
// can see which operations reached it and with what. Operations a test does
// not need real answer a value of their own (the slot number), so that a
// result handed on unchanged can be told from one made up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCommon.h"
#include "TdbRelation.h"

namespace tdb::test {

// Each ArgText overload turns one argument of a recorded call into the text stored in Calls.
// Strings are quoted, and UTF-16 ones are converted to UTF-8 first, so a test compares plain
// std::string lines.
inline std::string ArgText(const std::u16string& s) { return "'" + TdbUtf16ToUtf8(s) + "'"; }
inline std::string ArgText(std::u16string_view s) { return ArgText(std::u16string(s)); }
inline std::string ArgText(std::string_view s) { return "'" + std::string(s) + "'"; }
// As a non-template exact match, this overload wins over the integral template for bool, so flags
// read true or false instead of 1 or 0.
inline std::string ArgText(bool b) { return b ? "true" : "false"; }
// Every integral type, signed or not, is widened to int64_t before printing, so an int16_t 7 and
// an int32_t 7 both give "7".
template <class T>
  requires std::is_integral_v<T>
std::string ArgText(T v) {
  return std::to_string(int64_t(v));
}
// Pointers are shown by address only, so a test can check that a buffer handed on is the very one
// it passed, not what it holds.
template <class T>
std::string ArgText(T* p) {
  std::ostringstream s;
  s << static_cast<const void*>(p);
  return s.str();
}
// Each column number is followed by a space, so {3, 5} gives "[3 5 ]" and an empty vector gives
// "[]".
inline std::string ArgText(const std::vector<int16_t>& v) {
  std::string s = "[";
  for (int16_t x : v) s += std::to_string(x) + " ";
  return s + "]";
}
// A progress function is reduced to whether it is set, since a callable has no text that can be
// compared.
inline std::string ArgText(const TTdbProgressFunction& f) { return f ? "fn" : "nofn"; }
// Any other class object is shown by its address through the pointer overload, so two calls
// passing the same object record the same text.
template <class T>
  requires std::is_class_v<T>
std::string ArgText(const T& object) {
  return ArgText(&object);
}

class TMemoryRelation;

// An index kept as a sorted vector of entries.
class TMemoryIndex : public IRelationIndexFile {
  // This comparator is handed to the standard sorted-range algorithms. It defers to the owning
  // relation's IndexLess with this index's definition and discards the uniqueness flag that call
  // reports.
  struct TLess {
    TMemoryIndex* Index;
    bool operator()(const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y) const {
      bool unique = false;
      return Index->FRelation.IndexLess(x, y, *Index->FIndexDef, 0, unique);
    }
  };
  TLess Less() { return TLess{this}; }

 public:
  TMemoryIndex(TTdbRelation& relation, std::u16string name, std::unique_ptr<TTdbSortDef> indexDef,
               bool automatic = false)
      : FRelation(relation), FName(std::move(name)), FIndexDef(std::move(indexDef)), FAutomatic(automatic) {}
  const TTdbSortDef& GetIndexDef() const override { return *FIndexDef; }
  const std::u16string& GetName() const override { return FName; }
  bool IsSameName(std::u16string_view name) const override { return SameDefName(name, FName); }
  bool IsOpen() const override { return FOpen; }
  bool IsAutomatic() const override { return FAutomatic; }
  int32_t GetKeySize() const override { return FIndexDef->GetKeySize(FRelation.GetLevel()); }
  // There are two work buffers, chosen by the lowest bit of n: 0 and 2 share the first, 1 and 3
  // the second.
  TTdbLongIndexInfo& GetWorkInfo(int n) override { return FWork[size_t(n & 1)]; }
  // lower_bound finds the first entry not less than key, so an exact match, or else the next
  // greater entry, is returned. The result is false only when the index is empty or every entry is
  // less than key.
  bool Suche_Index(const TTdbLongIndexInfo& key, TTdbLongIndexInfo& found) override {
    auto it = std::lower_bound(Entries.begin(), Entries.end(), key, Less());
    if (it == Entries.end()) return false;
    found = *it;
    return true;
  }
  bool ClearEntries() override { return Entries.clear(), true; }
  bool AddEntry(const TTdbLongIndexInfo& entry) override { return Insert(entry), true; }
  // upper_bound places a new entry after any entries that compare equal, so equal keys keep the
  // order in which they were inserted.
  void Insert(const TTdbLongIndexInfo& entry) {
    Entries.insert(std::upper_bound(Entries.begin(), Entries.end(), entry, Less()), entry);
  }
  // Drops every entry pointing at recNo. Erasing keeps the remaining entries in their order, so no
  // sort is needed here.
  void Remove(int32_t recNo) {
    std::erase_if(Entries, [&](const TTdbLongIndexInfo& e) { return e.DateiVerweis == recNo; });
  }
  // Entries of record from now point at to. The vector is sorted again so that lower_bound and
  // upper_bound see Less order, whatever part the record number plays in it.
  void Renumber(int32_t from, int32_t to) {
    for (TTdbLongIndexInfo& e : Entries)
      if (e.DateiVerweis == from) e.DateiVerweis = to;
    std::sort(Entries.begin(), Entries.end(), Less());
  }
  void SetOpen(bool open) { FOpen = open; }

  // Public so that tests can inspect the entries and ClearDat can empty them; between calls it is
  // kept sorted by Less.
  std::vector<TTdbLongIndexInfo> Entries;

 private:
  TTdbRelation& FRelation;
  std::u16string FName;
  std::unique_ptr<TTdbSortDef> FIndexDef;
  bool FAutomatic;
  bool FOpen = true;
  TTdbLongIndexInfo FWork[2];
};

class TMemoryRelation : public TTdbRelation {
 public:
  // The level is kept for GetLevel, for key sizes and for parsing index specifications.
  TMemoryRelation(TTdbServices& services, int16_t level, std::u16string fullName = u"Datas.tdbt")
      : TTdbRelation(services), FLevel(level), FFullName(std::move(fullName)) {}

  // Columns are given before Open.
  void AddColumn(const std::u16string& name, const TTdbDataType* type) {
    // Only the nullable flag is carried into the column options. String and wide string columns go
    // through the string column factory with an empty final argument, other columns through the
    // plain Add.
    uint32_t options = type->GetNullable() ? uint32_t(tcoNullable) : 0u;
    if (type->GetColumnType() == ctString || type->GetColumnType() == ctWideString) {
      FColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(name, type, options, u""));
    } else {
      FColumnDefs.Add(name, type, options);
    }
  }
  // An index over the stored records, kept up to date by later writes. The
  // definition is read as a table reads its stored ones, so that ":n" gives a
  // level of n characters.
  TTdbIndexNo AddIndex(const std::u16string& name, std::u16string_view spec, bool automatic = false) {
    auto def = std::make_unique<TTdbSortDef>(name);
    def->ParseSpecification(FColumnDefs, spec, FLevel);
    // A level whose column number is below 1 makes the whole definition be rejected with
    // NoIndexNo. The same happens to a definition with no level or one that CheckIndexDefinition
    // refuses.
    for (int i = 0; i < def->LevelCount; ++i)
      if (def->Items[i].ColumnNo < 1) return NoIndexNo;
    if (def->LevelCount < 1 || CheckIndexDefinition(*def) < 0) return NoIndexNo;
    auto index = std::make_unique<TMemoryIndex>(*this, name, std::move(def), automatic);
    // Records already stored are keyed at once, numbered from 1, so an index added after the data
    // still finds every record.
    for (int32_t recNo = 1; recNo <= int32_t(Records.size()); ++recNo) index->Insert(KeyOf(*index, recNo));
    Indexes.push_back(std::move(index));
    // The index number is its position in Indexes, so the first index added is 0 and the next is
    // 1.
    FLastIndexNo = int16_t(Indexes.size() - 1);
    return TTdbIndexNo(FLastIndexNo);
  }
  // recNo is 1-based and must lie within Records. The key is computed from the stored bytes, not
  // from any read buffer.
  TTdbLongIndexInfo KeyOf(TMemoryIndex& index, int32_t recNo) {
    TTdbLongIndexInfo key;
    CalcIndexInfo(Records[size_t(recNo - 1)].data(), index.GetIndexDef(), recNo, key);
    return key;
  }
  // A fresh zeroed record buffer of this relation.
  std::vector<uint8_t> NewRecord() { return std::vector<uint8_t>(size_t(GetRecordSize()), 0); }
  void SetIdIndexNo(TTdbIndexNo no) { FIdIndexNo = no; }
  void SetUnreadable(int32_t recNo) { FUnreadable = recNo; }

  // One line per recorded call, in call order, as built by Record.
  std::vector<std::string> Calls;
  std::vector<std::vector<uint8_t>> Records;
  std::vector<std::unique_ptr<TMemoryIndex>> Indexes;
  // Raised by BeginRead and lowered by EndRead, so a test can check that reads were paired.
  int32_t ReadLocks = 0;
  bool Opened = false;

  // Builds "name(", then each argument's text followed by a comma, then ")". For example,
  // Record("ReadRecord", 3, buf) gives "ReadRecord(3,0x...,)", and a call without arguments gives
  // "GetRecordCount()".
  template <class... A>
  void Record(const char* name, const A&... args) {
    std::string call = std::string(name) + "(";
    ((call += ArgText(args) + ","), ...);
    Calls.push_back(call + ")");
  }

  // ---- Real behaviour.
  bool GetActive() override { return Opened; }
  std::u16string GetFullName() override { return FFullName; }
  std::u16string GetName() override { return CalcStdTableName(FFullName); }
  int16_t GetLevel() override { return FLevel; }
  int32_t GetRecordSize() override { return FColumnDefs.RecordSize(); }
  int32_t GetRecordCount() override {
    Record("GetRecordCount");
    return int32_t(Records.size());
  }
  // The record buffer is sized from the columns as they stand at this moment, so a column added
  // after Open is not in it.
  int16_t DoOpen(bool) override {
    AllocRecBuffer(GetRecordSize());
    AnalyzeColumns();
    Opened = true;
    return 0;
  }
  int16_t DoClose() override {
    Opened = false;
    return 0;
  }
  IRelationIndexFile* GetIndexFile(TTdbIndexNo indexNo) override {
    // Any number at or past the count of indexes gives nullptr.
    return indexNo < Indexes.size() ? Indexes[indexNo].get() : nullptr;
  }
  int16_t BeginRead(bool wait) override {
    Record("BeginRead", wait);
    ++ReadLocks;
    return 24;
  }
  int16_t EndRead() override {
    Record("EndRead");
    --ReadLocks;
    return 91;
  }
  int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer) override {
    Record("ReadRecord", recNo, recBuffer);
    // Numbers outside 1 to the record count fail, and so does the number set by SetUnreadable. Its
    // default 0 is never a valid number, so by default every stored record reads.
    if (recNo < 1 || recNo > int32_t(Records.size()) || recNo == FUnreadable)
      return GetServices().SetLastError(TdbErrRecordNotFound, {});
    // The destination must hold at least GetRecordSize bytes, the size of every stored record.
    std::copy(Records[size_t(recNo - 1)].begin(), Records[size_t(recNo - 1)].end(), recBuffer);
    return 0;
  }
  int32_t AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) override {
    Record("AppendRecord", recBuffer, blobs);
    // The record gets the next number, the new size: appending to 3 records gives number 4. Every
    // index is then keyed from the stored copy before listeners hear of the change. Blob data is
    // only recorded.
    Records.emplace_back(recBuffer, recBuffer + GetRecordSize());
    int32_t recNo = int32_t(Records.size());
    for (auto& index : Indexes) index->Insert(KeyOf(*index, recNo));
    NotifyRelationChanged();
    return recNo;
  }
  int16_t ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TTdbBlobDataList* blobs,
                        int32_t recNo) override {
    Record("ReplaceRecord", recBuffer, origRecBuffer, blobs, recNo);
    // Out-of-range numbers are refused before any stored bytes or index entries change.
    if (recNo < 1 || recNo > int32_t(Records.size())) return -19;
    std::copy(recBuffer, recBuffer + GetRecordSize(), Records[size_t(recNo - 1)].begin());
    // Each index drops the old key of recNo before inserting the new one, so a record whose key
    // changed moves to its new place and is never listed twice.
    for (auto& index : Indexes) {
      index->Remove(recNo);
      index->Insert(KeyOf(*index, recNo));
    }
    NotifyRecordChanged(recNo);
    return 74;
  }
  int16_t DeleteRecord(uint8_t* recBuffer, int32_t recNo) override {
    Record("DeleteRecord", recBuffer, recNo);
    int32_t last = int32_t(Records.size());
    if (recNo < 1 || recNo > last) return -19;
    // Entries of the deleted record go first. Renumbering before this would leave the moved
    // record's entries also pointing at recNo, and Remove would then drop them too.
    for (auto& index : Indexes) index->Remove(recNo);
    int32_t moved = 0;
    // With 5 records, deleting 2 copies record 5 into slot 2, renumbers the index entries of 5 to
    // 2, and listeners hear (2, 5). Deleting record 5 itself moves nothing, and they hear (5, 0).
    if (recNo != last) {
      Records[size_t(recNo - 1)] = Records.back();
      for (auto& index : Indexes) index->Renumber(last, recNo);
      moved = last;
    }
    Records.pop_back();
    NotifyRecordDeleted(recNo, moved);
    return 75;
  }
  int16_t ClearDat() override {
    Record("ClearDat");
    Records.clear();
    // The indexes stay defined and are only emptied, so later appends fill them again.
    for (auto& index : Indexes) index->Entries.clear();
    NotifyRelationEmptied();
    return 47;
  }
  int16_t NewIndex(const std::u16string& indexName, const TTdbSortDef& indexDef, int32_t capacity,
                   const TTdbProgressFunction& progFun) override {
    Record("NewIndex", indexName, indexDef, capacity, progFun);
    // A name already used, as IsSameName judges it, is refused with -22 before anything is added.
    for (auto& index : Indexes)
      if (index->IsSameName(indexName)) return -22;
    auto def = std::make_unique<TTdbSortDef>(indexDef);
    // Unlike AddIndex, the new index starts empty: records already stored are not keyed into it,
    // while later writes are.
    Indexes.push_back(std::make_unique<TMemoryIndex>(*this, indexName, std::move(def)));
    FLastIndexNo = int16_t(Indexes.size() - 1);
    return FLastIndexNo;
  }
  int32_t GetFirstRecordNo() override {
    Record("GetFirstRecordNo");
    // 0 means no record, because numbering starts at 1 and the records here are numbered densely.
    return Records.empty() ? 0 : 1;
  }

  // ---- Recorded only.
  bool GetReadOnly() override { return Record("GetReadOnly"), true; }
  bool GetExclusive() override { return Record("GetExclusive"), true; }
  int32_t GetConstraintCount() override { return Record("GetConstraintCount"), 0; }
  TTdbCheckDef* GetConstraint(int32_t index) override { return Record("GetConstraint", index), nullptr; }
  int32_t GetIntegrityRuleCount() override { return Record("GetIntegrityRuleCount"), 13; }
  TTdbForeignKeyDef* GetIntegrityRule(int32_t index) override {
    return Record("GetIntegrityRule", index), reinterpret_cast<TTdbForeignKeyDef*>(&Calls);
  }
  int16_t InitIndex(const std::u16string& indexName, const TTdbSortDef* indexDef) override {
    return Record("InitIndex", indexName, indexDef), 19;
  }
  // These three record the call and then answer what the base relation computes, so their results
  // are real.
  int16_t GetFirstIndexNo() override { return Record("GetFirstIndexNo"), TTdbRelation::GetFirstIndexNo(); }
  int16_t GetLastIndexNo() override { return Record("GetLastIndexNo"), TTdbRelation::GetLastIndexNo(); }
  int16_t GetIndexCount() override { return Record("GetIndexCount"), TTdbRelation::GetIndexCount(); }
  int16_t BeginUpgrade(bool wait) override { return Record("BeginUpgrade", wait), 25; }
  int16_t BeginWrite(bool wait) override { return Record("BeginWrite", wait), 26; }
  int16_t BeginExclusive() override { return Record("BeginExclusive"), 27; }
  int16_t RemoveInd(TTdbIndexNo indexNo) override { return Record("RemoveInd", indexNo), 29; }
  std::u16string CalcIndexFileName(const std::u16string& indexName) override {
    Record("CalcIndexFileName", indexName);
    return TTdbRelation::CalcIndexFileName(indexName);
  }
  void IndexAdded() override { Record("IndexAdded"); }
  TdwFileSystem* GetIndexFileSystem(TTdbIndexKind kind) override {
    return Record("GetIndexFileSystem", int(kind)), reinterpret_cast<TdwFileSystem*>(&Records);
  }
  int32_t GetBlobLength(int16_t fieldNo, int32_t blockIdx) override {
    return Record("GetBlobLength", fieldNo, blockIdx), 33;
  }
  int32_t GetMemoLength(int16_t fieldNo, int32_t blockIdx) override {
    return Record("GetMemoLength", fieldNo, blockIdx), 34;
  }
  int16_t ReadMemoString(int16_t fieldNo, int32_t blockIdx, int32_t maxLen, bool supressCrLf,
                         std::u16string& memoStr) override {
    // The out-parameter is filled before recording, so a test can tell the string reached the
    // caller; the recorded text holds only its address.
    memoStr = u"memo";
    return Record("ReadMemoString", fieldNo, blockIdx, maxLen, supressCrLf, &memoStr), 35;
  }
  int16_t GetBlobType(int16_t fieldNo, int32_t blockIdx) override {
    return Record("GetBlobType", fieldNo, blockIdx), 36;
  }
  int16_t ReadBlobData(int16_t fieldNo, int32_t blockIdx, std::string& blobData) override {
    return Record("ReadBlobData", fieldNo, blockIdx, &blobData), 37;
  }
  int16_t ReadBlobDataWide(int16_t fieldNo, int32_t blockIdx, std::u16string& blobData) override {
    return Record("ReadBlobDataWide", fieldNo, blockIdx, &blobData), 38;
  }
  const TTdbSortDef* GetNativeSortDef() override { return Record("GetNativeSortDef"), nullptr; }
  int16_t Check(TTdbRelation* reportRelation, const TTdbProgressFunction& progFun) override {
    return Record("Check", reportRelation, progFun), 41;
  }
  bool CanRealDelete() override { return Record("CanRealDelete"), true; }
  int16_t Flush(int32_t newFileSize) override { return Record("Flush", newFileSize), 48; }
  int16_t Undo() override { return Record("Undo"), 49; }
  std::u16string GetBlobBaseDir(int16_t fieldNo) override { return Record("GetBlobBaseDir", fieldNo), u"dir50"; }
  // Both names are set before recording, so the caller receives fixed names along with the
  // returned value.
  int16_t GetBaseField(int16_t fieldNo, std::u16string& tableName, std::u16string& columnName) override {
    tableName = u"T";
    columnName = u"C";
    return Record("GetBaseField", fieldNo, &tableName, &columnName), 51;
  }
  int32_t GetCapacity() override { return Record("GetCapacity"), 52; }
  int16_t MoveIndex(TTdbIndexNo from, TTdbIndexNo to) override { return Record("MoveIndex", from, to), 57; }
  bool FindFirstIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override {
    return Record("FindFirstIndexInfo", indexNo, &value), true;
  }
  bool FindNextIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override {
    return Record("FindNextIndexInfo", indexNo, &value), true;
  }
  bool FindLastIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override {
    return Record("FindLastIndexInfo", indexNo, &value), true;
  }
  bool FindPrevIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override {
    return Record("FindPrevIndexInfo", indexNo, &value), true;
  }
  int32_t GetNextRecordNo(int32_t recNo) override { return Record("GetNextRecordNo", recNo), 65; }
  int32_t GetPrevRecordNo(int32_t recNo) override { return Record("GetPrevRecordNo", recNo), 66; }
  int32_t GetLastRecordNo() override { return Record("GetLastRecordNo"), 67; }
  int16_t SetAutoNum(uint8_t* recBuffer) override { return Record("SetAutoNum", recBuffer), 68; }
  int16_t AdjustRecordId(uint8_t* recBuffer) override { return Record("AdjustRecordId", recBuffer), 69; }
  int16_t CancelAutoNum(int32_t recordId) override { return Record("CancelAutoNum", recordId), 70; }
  int16_t InitRecord(uint8_t* recBuffer, bool preset) override { return Record("InitRecord", recBuffer, preset), 72; }
  int16_t BerechneFormeln(uint8_t* recordPtr, TTdbCalculationPurposes purposes) override {
    return Record("BerechneFormeln", recordPtr, purposes), 76;
  }
  int32_t ReadNextRecordId() override { return Record("ReadNextRecordId"), 77; }
  int16_t WriteMemoString(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view memoStr) override {
    return Record("WriteMemoString", recordPtr, fieldNo, memoStr), 78;
  }
  int16_t WriteBlobData(uint8_t* recordPtr, int16_t fieldNo, std::string_view blobData) override {
    return Record("WriteBlobData", recordPtr, fieldNo, blobData), 79;
  }
  int16_t WriteBlobDataWide(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view blobData) override {
    return Record("WriteBlobDataWide", recordPtr, fieldNo, blobData), 80;
  }
  int16_t DoGetLinkString(int32_t recordId, std::u16string& str) override {
    return Record("DoGetLinkString", recordId, &str), 81;
  }
  TTdbSortNo FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) override {
    Record("FindIndex", indexDef, options, &reverse);
    // reverse is always set to true, so a caller that starts it false shows whether it passes the
    // flag on.
    reverse = true;
    return 82;
  }
  using TTdbRelation::FindIndex;
  int16_t FindFtIndexNo(const std::vector<int16_t>& columnNos) override {
    return Record("FindFtIndexNo", columnNos), 83;
  }
  std::u16string GetRealIndexName(std::u16string_view indexName) override {
    return Record("GetRealIndexName", indexName), u"real84";
  }
  int16_t GetFullTextIndexNo(std::u16string_view indexName) override {
    return Record("GetFullTextIndexNo", indexName), 85;
  }
  int16_t SearchFullText(const std::vector<int16_t>& columns, std::u16string_view searchExpression,
                         TTdbFulltextResult& fulltextResult, int32_t mode,
                         const TTdbProgressFunction& progressFun) override {
    return Record("SearchFullText", columns, searchExpression, &fulltextResult, mode, progressFun), 86;
  }
  int32_t NetUsers() override { return Record("NetUsers"), 87; }
  int32_t CountReadLocks() override { return Record("CountReadLocks"), 88; }
  int32_t CountWriteLocks() override { return Record("CountWriteLocks"), 89; }
  int16_t CheckUpdate() override { return Record("CheckUpdate"), 90; }
  int16_t EndUpgrade() override { return Record("EndUpgrade"), 92; }
  int16_t EndWrite() override { return Record("EndWrite"), 93; }
  int16_t EndExclusive() override { return Record("EndExclusive"), 94; }
  int16_t CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) override {
    Record("CheckEdit", recordNo, excludedAccessor);
    // Edit checks give a real verdict: -105 when IsEditedByListener reports recordNo edited with
    // excludedAccessor left out, otherwise a value of this relation's own.
    return IsEditedByListener(recordNo, excludedAccessor) ? int16_t(-105) : int16_t(95);
  }
  int16_t SwitchEdit(int32_t from, int32_t to) override { return Record("SwitchEdit", from, to), 96; }
  int16_t EndEdit(int32_t recordNo) override { return Record("EndEdit", recordNo), 97; }
  int16_t UpdateTable(int32_t changes, int32_t recordCount, int32_t indexCount) override {
    return Record("UpdateTable", changes, recordCount, indexCount), 98;
  }

 private:
  int16_t FLevel;
  std::u16string FFullName;
  // The record number that ReadRecord refuses; 0, the default, matches none.
  int32_t FUnreadable = 0;
};

// A listener that writes down what it was told.
class TRecordingListener : public IRelationListener {
 public:
  explicit TRecordingListener(std::string name, bool vetoes = false, int32_t editing = 0)
      : FName(std::move(name)), FVetoes(vetoes), FEditing(editing) {}
  std::u16string GetListenerName() override { return TdbUtf8ToUtf16(FName); }
  // Besides writing the call down, the deletion is passed to Marks, so a test can see a bookmark
  // list follow the numbers the relation reports.
  void RecordDeleted(int32_t d, int32_t m) override {
    Calls.push_back("RecordDeleted(" + std::to_string(d) + "," + std::to_string(m) + ")");
    Marks.RecordDeleted(d, m);
  }
  void RecordChanged(int32_t r) override { Calls.push_back("RecordChanged(" + std::to_string(r) + ")"); }
  void RelationChanged() override { Calls.push_back("RelationChanged()"); }
  void RelationEmptied() override { Calls.push_back("RelationEmptied()"); }
  void CanDeleteIndex(TTdbIndexNo no, bool& allowed) override {
    // The incoming value of allowed is written down before any veto, so a test sees what the
    // caller passed in.
    Calls.push_back("CanDeleteIndex(" + std::to_string(no) + "," + (allowed ? "true" : "false") + ")");
    // A vetoing listener only ever clears the flag; it never turns a refusal back into consent.
    if (FVetoes) allowed = false;
  }
  void IndexDeleted(TTdbIndexNo no) override { Calls.push_back("IndexDeleted(" + std::to_string(no) + ")"); }
  bool IsEditingRecord(int32_t r) override {
    Calls.push_back("IsEditingRecord(" + std::to_string(r) + ")");
    // Only the record number given at construction counts as being edited; the default 0 matches
    // no record numbered from 1 on.
    return r == FEditing;
  }
  std::vector<std::string> Calls;
  TTdbBookmarkList Marks;

 private:
  std::string FName;
  bool FVetoes;
  int32_t FEditing;
};

}  // namespace tdb::test
