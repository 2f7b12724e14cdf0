// Delimited text files as external tables: one row per line, fields separated by
// a separator character and, where needed, enclosed in a quote character (a quote
// inside such a field doubled), lines ended by CR LF.
//
// Reading: a field that starts with the quote character runs to the next single
// quote and may hold separators and line breaks; anything between its closing
// quote and the next separator is skipped. Other fields run to the separator or
// the line end and lose their leading and trailing blanks (bytes up to 32). A 0
// byte reads as a space. Empty lines are skipped. A quote that is never closed, or
// a line with more fields than the table has columns, raises ETable with the line.
// Without a column row the first line's field count gives the columns, named
// Column1, Column2, ...; a shorter line is padded with empty fields.
//
// Writing: with a quote character every non-empty field is quoted (or, with
// SetQuoteAll(false), only a field that needs it: one holding the separator, the
// quote, a line break, or leading or trailing blanks). Without one such a field
// cannot be written and raises ETable. An empty field is written as nothing.
//
// Ownership: the table owns its parser and the parser its file; the file system is
// borrowed and must outlive them. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TdbExternalFile.h"
#include "TdbExternalTable.h"

namespace tdb {

class TdwFileSystem;

// Reads and writes delimited lines of bytes.
class TTextFileParser {
 public:
  // Writing when `writing`, else reading.
  TTextFileParser(TdwFileSystem& fileSystem, std::u16string fileName, bool writing);

  char GetSeparator() const { return FSeparator; }
  // Raises ETable for the 0 character ("Null-character is not allowed as a separator").
  void SetSeparator(char separator);
  char GetQuote() const { return FQuote; }
  void SetQuote(char quote) { FQuote = quote; }  // 0: none
  void SetQuoteAll(bool value) { FQuoteAll = value; }
  // Skips a UTF-8 byte order mark at the start of a file read.
  void SetSkipByteOrderMark(bool value) { FSkipByteOrderMark = value; }

  void Open();
  void Close();
  // Back to the first line.
  void Rewind();
  // The next line's fields: 0, or 1 at the end of the file (`fields` then empty).
  // Raises ETable for a quote that is never closed.
  int ReadOneLine(std::vector<std::string>& fields);
  // The line the last ReadOneLine began on (from 1).
  int64_t GetLineNo() const { return FLineNo; }
  // Writes the fields as one line. Raises ETable for a field that cannot be
  // written without a quote character.
  void WriteOneLine(const std::vector<std::string>& fields);
  int64_t GetFilePos() const;
  int64_t GetFileSize() const;
  const std::u16string& GetFileName() const { return FFileName; }

 private:
  void ReadField(std::string& field, int fieldNo);
  bool NeedsQuotes(const std::string& field) const;

  TdwFileSystem& FFileSystem;
  std::u16string FFileName;
  bool FWriting;
  char FSeparator = ',';
  char FQuote = '"';
  bool FQuoteAll = true;
  bool FSkipByteOrderMark = false;
  std::unique_ptr<TExtFileReader> FReader;
  std::unique_ptr<TExtFileWriter> FWriter;
  int64_t FLineNo = 0;    // where the last line read began
  int64_t FNextLine = 1;  // the line the next byte is on
  int64_t FStart = 0;     // the first byte after a byte order mark
  std::string FLine;      // the encoded line being written
};

class TPlainTextTable : public TFileTable {
 public:
  explicit TPlainTextTable(TdwFileSystem& fileSystem) : FFileSystem(fileSystem) {}

  // A name without extension gets ".txt".
  void SetTableName(const std::u16string& name) override;
  bool GetColumnRow() const { return FColumnRow; }
  void SetColumnRow(bool value) { FColumnRow = value; }
  char GetQuote() const { return FQuote; }
  void SetQuote(char quote) { FQuote = quote; }
  char GetSeparator() const { return FSeparator; }
  // Raises ETable for the 0 character.
  void SetSeparator(char separator);
  const TTdbCharSet& GetCharSet() const { return FCharSet; }
  void SetCharSet(const TTdbCharSet& charSet) { FCharSet = charSet; }
  void SetQuoteAll(bool value) { FQuoteAll = value; }
  // Lines passed over before the rows (after the column row).
  void SetSkipLines(int32_t count) { FSkipLines = count; }

  int64_t GetSize() override;
  int64_t GetPosition() override;
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override { return FEof; }
  std::u16string GetRowPlace() override;

 private:
  void ReadRow();
  void ConvertRow();

  TdwFileSystem& FFileSystem;
  std::unique_ptr<TTextFileParser> FParser;
  TTdbCharSet FCharSet;
  bool FColumnRow = false;
  char FQuote = '"';
  char FSeparator = ',';
  bool FQuoteAll = true;
  int32_t FSkipLines = 0;
  bool FEof = true;
  int64_t FLinesWritten = 0;
  std::vector<std::string> FRawFields;
};

}  // namespace tdb
