// dBase files (.dbf) with their memo files as external tables.
//
// Written: dBase III with a .dbt memo file of 512-byte blocks when a column needs
// one (version byte 0x83, else 3), the header's date bytes 90-06-26, the record
// count kept current at every flush, a language-driver byte (offset 29) naming the
// code page of the texts, and a 0x1A byte after the last record. Columns follow the
// engine's types (see AddEngineColumn); a value that does not fit its field is
// refused, never cut or spilled into the next field. Every memo ends with 0x1A
// bytes, even one that fills its blocks exactly.
//
// Read: versions 3 and 0x83 (dBase III), 0x8B (dBase IV) and 0xF5 (FoxPro), with
// their memo files (.dbt of dBase III or IV, .fpt of FoxPro, found whatever the case
// of their names). Records marked deleted are skipped. The header is checked
// against the file: its lengths must agree with the columns, the columns must fit
// the header, and the records it counts must be in the file; a file that breaks
// any of this raises ETable (version: code 129), as does a memo reference or
// length that leaves the memo file. The language-driver byte chooses the code page
// unless SetCharSet chose one.
//
// Ownership: the table owns its files; the file system is borrowed and must
// outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TdbExternalFile.h"
#include "TdbExternalTable.h"

namespace tdb {

class TdwFileSystem;
class TTdbRelation;

class TDBaseTable : public TExternalTable {
 public:
  static constexpr int32_t KMemoBlockSize = 512;
  static constexpr int32_t KMaxCharLength = 254;

  explicit TDBaseTable(TdwFileSystem& fileSystem) : FFileSystem(fileSystem) {}
  ~TDBaseTable() override;

  // A name without extension gets ".dbf".
  void SetTableName(const std::u16string& name) override;
  void SetCharSet(const TTdbCharSet& charSet) {
    FCharSet = charSet;
    FCharSetGiven = true;
  }
  const TTdbCharSet& GetCharSet() const { return FCharSet; }

  // The dBase column of an engine column (before Open, for writing): the name made
  // a dBase name (Ä AE, Ö OE, Ü UE, ß SS, "-" dropped, upper case, 10 characters,
  // made unique), the type by the engine type: texts C of their length (M above
  // 254), Int16 N6, Float N15 with its scale, Byte N3, Boolean L, Date and
  // DateTime D, memos M, Enum C40, RecordId and Link N10, Blob C9, Relation C255,
  // Time C of its text's length, LongInt N11, Int64 N20, Guid C38, Char C1.
  // `param` is the engine's size parameter: characters, a float's scale, a time's
  // precision.
  void AddEngineColumn(const std::u16string& name, int16_t type, int32_t param);
  // AddEngineColumn for the first `columnCount` columns of the relation (all when 0
  // or below, or more than it has).
  void CopyTdbStructure(TTdbRelation& relation, int32_t columnCount);

  int32_t GetColumnCount() override { return int32_t(FColumns.size()); }
  std::u16string GetColumnName(int32_t index) override;
  // The engine type that holds the column's values: C WideString, N without
  // decimals an integer type by its length (else Float), L Boolean, D Date, M WideMemo.
  int16_t GetColumnType(int32_t index) override;
  // C: characters; N and F: decimals.
  int32_t GetColumnWidth(int32_t index) override;
  int64_t GetSize() override;
  int64_t GetPosition() override;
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
  // Same as AddEngineColumn with the width as its parameter.
  void AddColumn(const std::u16string& name, int16_t dataType, int32_t width) override;
  std::u16string GetRowPlace() override;

  // The version byte, record count and the letter, length and decimals of each
  // column, as read (or written).
  uint8_t GetVersion() const { return FVersion; }
  int32_t GetRecordCount() const { return FRecordCount; }
  char GetFieldLetter(int32_t index) const { return FColumns[size_t(index)].Letter; }
  int32_t GetFieldLength(int32_t index) const { return FColumns[size_t(index)].Length; }
  int32_t GetFieldDecimals(int32_t index) const { return FColumns[size_t(index)].Decimals; }

  // The language-driver byte of a code page (0 for none), and back (0: unknown).
  static uint8_t LanguageDriverOf(uint16_t codePage);
  static uint16_t CodePageOfLanguageDriver(uint8_t driver);

 private:
  struct TColumn {
    std::u16string Name;
    std::string FileName;  // as the descriptor holds it
    char Letter = 'C';
    int32_t Length = 0;
    int32_t Decimals = 0;
    int32_t Offset = 0;  // within the record, after the deletion flag
  };
  enum class TMemoKind : uint8_t { None, DBase3, DBase4, FoxPro };

  void OpenForWriting();
  void OpenForReading();
  void ReadHeader();
  void OpenMemoFile();
  // Reads record FRecordNo (and the ones after it that are deleted) into FRecord.
  void ReadRecord();
  std::u16string MemoText(std::string_view field);
  void WriteMemo(int32_t column, std::u16string_view text);
  void StoreNumber(const TColumn& column, std::u16string_view text, char* field);
  void WriteHeaderCount();
  void WriteMemoHeader();
  [[noreturn]] void RaiseCorrupt(std::u16string_view text);
  [[noreturn]] void RaiseField(int32_t column, std::u16string_view text);

  TdwFileSystem& FFileSystem;
  TTdbCharSet FCharSet;
  bool FCharSetGiven = false;
  std::vector<TColumn> FColumns;
  std::unique_ptr<TExtFileReader> FReader;
  std::unique_ptr<TExtFileWriter> FWriter;
  std::unique_ptr<TExtFileReader> FMemoReader;
  std::unique_ptr<TExtFileWriter> FMemoWriter;
  TMemoKind FMemoKind = TMemoKind::None;
  int32_t FMemoBlockSize = KMemoBlockSize;
  int32_t FNextMemoBlock = 1;
  uint8_t FVersion = 3;
  int32_t FHeaderLength = 0;
  int32_t FRecordSize = 1;
  int32_t FRecordCount = 0;
  int32_t FRecordNo = 0;  // the current record (from 1), 0 before the first
  bool FEof = true;
  std::string FRecord;
  std::vector<std::u16string> FFields;  // the current record's texts, read on demand
  std::vector<bool> FFieldRead;
  std::string FBytes;  // scratch
};

}  // namespace tdb
