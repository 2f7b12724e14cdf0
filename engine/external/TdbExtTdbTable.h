// A table of the engine as an external table: the source of an import from
// another table (or from an open cursor, for a move between two cursors), or the
// new table an export creates.
//
// Reading walks the rows through an accessor of its own: of a table opened by name
// in the catalogue (physical order), or a clone of a cursor's accessor (the
// cursor's order, range and filter, its position left alone). Fields read as
// their exchange texts (TdbExchangeValues.h), and an import copies them as values
// instead (GetRowAccessor): memos, blobs and floats arrive whole.
//
// Writing creates the table under TableName with the columns given (AddColumnDef,
// or CopyTdbStructure from a relation: its columns, calculated ones as plain
// values), at TableLevel, enciphered as SetCipher says, opens it and appends rows
// through an accessor; a row may come as texts (SetFieldString) or as the values of
// another accessor's current record (CopyRowFrom). Flush writes the table's
// changes; Close flushes and closes the table it opened.
//
// Ownership: the catalogue and the cursor are borrowed and must outlive the table;
// the table owns its accessor. The session's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TdbCatalog.h"
#include "TdbExternalTable.h"

namespace tdb {

class TTdbCursor;

class TExtTdbTable : public TExternalTable {
 public:
  static constexpr int32_t KCapacity = 10000000;

  explicit TExtTdbTable(TTdbCatalog& catalog) : FCatalog(catalog) {}
  // Reads the cursor's rows (Open, First, Next as any external table).
  TExtTdbTable(TTdbCatalog& catalog, TTdbCursor& cursor) : FCatalog(catalog), FCursor(&cursor) {}
  ~TExtTdbTable() override;

  void SetKey(const std::u16string& key) { FKey = key; }
  void SetTableLevel(int16_t level) { FTableLevel = level; }
  void SetCipher(TdwEncryptionMethod method, const std::u16string& key) {
    FMethod = method;
    FCipherKey = key;
  }
  void AddColumnDef(const TTdbNewColumn& column) { FColumnDefs.push_back(column); }
  // The relation's columns as the new table's (calculated ones as plain values).
  void CopyTdbStructure(TTdbRelation& relation);

  int32_t GetColumnCount() override;
  std::u16string GetColumnName(int32_t index) override;
  int16_t GetColumnType(int32_t index) override;
  int32_t GetColumnWidth(int32_t index) override;
  // Rows: the count, and the rows passed.
  int64_t GetSize() override;
  int64_t GetPosition() override { return FRowsPassed; }
  const std::u16string& GetFieldString(int32_t column) override;
  void SetFieldString(int32_t column, std::u16string_view text) override;
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  void Flush() override;
  bool Eof() override { return FEof; }
  // Does nothing: the columns come with AddColumnDef.
  void AddColumn(const std::u16string&, int16_t, int32_t) override {}
  std::u16string GetRowPlace() override;
  TTdbAccessor* GetRowAccessor() override { return FEof ? nullptr : FAccessor.get(); }
  bool CopyRowFrom(TTdbAccessor& source, const std::vector<int16_t>& map) override;

  TTdbRelation* GetRelation() const { return FRelation; }

 private:
  void Step(int16_t moved);
  [[noreturn]] void RaiseRecorded(std::u16string_view what);

  TTdbCatalog& FCatalog;
  TTdbCursor* FCursor = nullptr;
  std::u16string FKey;
  int16_t FTableLevel = 6;
  TdwEncryptionMethod FMethod = emNone;
  std::u16string FCipherKey;
  std::vector<TTdbNewColumn> FColumnDefs;
  TTdbRltnIdx FRltnIdx = 0;  // a table this object opened (0: none)
  TTdbRelation* FRelation = nullptr;
  std::unique_ptr<TTdbAccessor> FAccessor;
  bool FEof = true;
  int64_t FRowsPassed = 0;
  std::u16string FField;
};

}  // namespace tdb
