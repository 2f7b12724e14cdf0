// External tables: files of other formats (and tables of the engine) read and
// written row by row, every field as text.
//
// One export loop and one import loop (TdbBatchTransfer.h) serve every format:
// the export writes the text forms of the engine's values into an external table,
// the import reads text fields from one and stores them with the engine's text
// conversions. An external table is used in one order: set its name and, for
// writing, SetWriting(true), the format's properties and its columns (AddColumn),
// then Open; reading: First, and while not Eof GetFieldString per column and Next;
// writing: per row Append, SetFieldString per column, Post; finally Close.
// GetSize and GetPosition are polled for progress.
//
// Failures raise ETable: a message that names the file and, where it applies, the
// line or record, and the engine error code behind it (153 "External table error"
// when no other fits). Hostile input (a truncated header, counts that lie, an
// unterminated quote, text that is not well-formed) raises ETable too, never
// reads past what the file holds.
//
// Text crosses the interface as UTF-16; each file format converts it to and from
// the file's character set (TTdbCharSet). A text the character set cannot hold is
// refused (ETable naming the character), never written as "?".
//
// Ownership: an external table owns its open files; whatever it is given at
// construction (a file system, a catalogue) is borrowed and must outlive it. One
// thread uses it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCommon.h"

namespace tdb {

class TTdbAccessor;
class TTdbCodePage;
class TdwFileSystem;

// An external table's failure: the message, and the engine error code behind it.
class ETable : public Exception {
 public:
  static constexpr int16_t KExternalTableError = 153;
  explicit ETable(std::u16string message, int16_t errorCode = KExternalTableError)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int16_t GetErrorCode() const { return FErrorCode; }

 private:
  int16_t FErrorCode;
};

// The character set of a file's text: one of the 8-bit code pages the engine
// carries, or UTF-8. Cheap to copy; the code page tables are process-wide.
class TTdbCharSet {
 public:
  static constexpr uint16_t KUtf8 = 65001;
  static constexpr uint16_t KAnsi = 1252;  // the process's 8-bit page
  static constexpr uint16_t KOem = 850;

  TTdbCharSet() : TTdbCharSet(KAnsi) {}
  // Raises ETable for a page the engine does not carry.
  explicit TTdbCharSet(uint16_t codePage);
  // The call interface's number: 0 the 8-bit page, 1 the OEM page, else a code
  // page (1250, 1252, 850, 437, 852) or 65001 for UTF-8. Raises ETable otherwise.
  static TTdbCharSet FromCallCode(int32_t code);
  // A name as users type it: "utf8", "utf-8", "1250", "cp1250", "windows-1250",
  // "ansi", "oem". False for an unknown one.
  static bool FromName(std::string_view name, TTdbCharSet& charSet);

  uint16_t GetCodePage() const { return FCodePage; }
  bool IsUtf8() const { return FCodePage == KUtf8; }
  // Bytes of the file to text. Invalid UTF-8 raises ETable.
  void Decode(std::string_view bytes, std::u16string& text) const;
  std::u16string Decode(std::string_view bytes) const;
  // Text to the file's bytes, appended to `bytes`. A character the page lacks
  // raises ETable naming it.
  void Encode(std::u16string_view text, std::string& bytes) const;

 private:
  uint16_t FCodePage;
  const TTdbCodePage* FPage = nullptr;  // nullptr for UTF-8
};

// The table interface every format implements. Columns count from 0 here; the
// column type codes are the engine's (TdbDefinitions.h, ctString etc.).
class TExternalTable {
 public:
  virtual ~TExternalTable() = default;
  TExternalTable(const TExternalTable&) = delete;
  TExternalTable& operator=(const TExternalTable&) = delete;

  const std::u16string& GetTableName() const { return FTableName; }
  virtual void SetTableName(const std::u16string& name) { FTableName = name; }
  bool GetWriting() const { return FWriting; }
  void SetWriting(bool writing) { FWriting = writing; }

  virtual int32_t GetColumnCount() = 0;
  virtual std::u16string GetColumnName(int32_t index) = 0;
  virtual int16_t GetColumnType(int32_t index) = 0;
  // Characters of a text column, or the engine's size parameter of the type.
  virtual int32_t GetColumnWidth(int32_t index) = 0;
  // How much input there is and how much of it was consumed, for progress
  // (bytes, or rows of an engine table).
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  // The current row's field; valid until the next move. An empty text is NULL.
  virtual const std::u16string& GetFieldString(int32_t column) = 0;
  virtual void SetFieldString(int32_t column, std::u16string_view text) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Append() = 0;
  virtual void Post() = 0;
  virtual void Flush() = 0;
  virtual bool Eof() = 0;
  // Declares a column before Open, for writing.
  virtual void AddColumn(const std::u16string& name, int16_t dataType, int32_t width) = 0;

  // Where the current row stands, for messages: "line 12", "record 7".
  virtual std::u16string GetRowPlace() = 0;
  // The name of the file or table as messages show it.
  virtual std::u16string GetDisplayName() { return FTableName; }

  // A table of the engine: the accessor whose current record is the row read, so
  // that an import copies values as they are (nullptr: read the texts).
  virtual TTdbAccessor* GetRowAccessor() { return nullptr; }
  // Writing a table of the engine: takes the row being appended from the current
  // record of `source`, column i + 1 into column map[i]; false for a format that
  // takes texts only.
  virtual bool CopyRowFrom(TTdbAccessor& source, const std::vector<int16_t>& map) {
    (void)source, (void)map;
    return false;
  }

 protected:
  TExternalTable() = default;
  // Raises ETable with "<display name>: <text>".
  [[noreturn]] void Raise(std::u16string_view text, int16_t errorCode = ETable::KExternalTableError);

  std::u16string FTableName;
  bool FWriting = false;
};

// The base of the text and XML tables: the columns as three lists and the
// current row as texts.
class TFileTable : public TExternalTable {
 public:
  int32_t GetColumnCount() override { return int32_t(FColumnNames.size()); }
  std::u16string GetColumnName(int32_t index) override;
  int16_t GetColumnType(int32_t index) override;
  int32_t GetColumnWidth(int32_t index) override;
  const std::u16string& GetFieldString(int32_t column) override;
  void SetFieldString(int32_t column, std::u16string_view text) override;
  // Writing only ("Must be in writing mode to append"): every field empty.
  void Append() override;
  void AddColumn(const std::u16string& name, int16_t dataType, int32_t width) override;

 protected:
  void CheckColumn(int32_t column);

  std::vector<std::u16string> FColumnNames;
  std::vector<int16_t> FColumnTypes;
  std::vector<int32_t> FColumnWidths;
  std::vector<std::u16string> FFieldStrings;
  std::u16string FEmpty;
};

// Gives `name` the extension `extension` (".txt") when it has none.
std::u16string WithDefaultExtension(const std::u16string& name, std::u16string_view extension);

}  // namespace tdb
