// XML data packets as external tables: a DATAPACKET element whose METADATA lists
// the columns (FIELD elements with a name and a type) and whose ROWDATA holds one
// ROW element per row, each value an attribute named after its column.
//
// Writing follows the packet layout line by line (two-space indents, CR LF), the
// file in UTF-8. Values are escaped as XML needs them (&, <, >, " and line breaks as
// character references), so that every packet written is well-formed and reads
// back to the same texts; a NULL value is an absent attribute. A text holding a
// character XML cannot carry (a control character other than tab and line breaks)
// is refused. Guid and Relation columns are left out of a packet: an export that
// keeps Guids declares them as String(38) columns.
//
// Reading takes a packet of this layout (any XML parser's output of it too: other
// indents, attribute order, ' quotes) with a small streaming parser that accepts
// only well-formed XML without a document type declaration, and raises ETable
// with the line and column of the first fault. Values come back in the engine's
// text forms (a date 20250201 as 01.02.2025).
//
// Ownership: the table owns its file; the file system is borrowed. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TdbExternalFile.h"
#include "TdbExternalTable.h"

namespace tdb {

class TdwFileSystem;

// A streaming reader of well-formed XML: start and end tags with their
// attributes; text, comments, processing instructions and CDATA are checked and
// skipped. No document type declarations (refused), no entities beyond the five
// predefined ones and character references.
class TXmlPullParser {
 public:
  enum TEvent : uint8_t { xeStart, xeEnd, xeEndOfDocument };
  struct TAttribute {
    std::string Name;
    std::u16string Value;
  };

  TXmlPullParser(TExtFileReader& reader, std::u16string fileName) : FIn(reader), FFileName(std::move(fileName)) {}

  // The next tag: its name and, for a start tag, its attributes. An empty element
  // gives a start and then an end event. Raises ETable for anything ill-formed.
  TEvent Next();
  const std::string& GetName() const { return FName; }
  const std::vector<TAttribute>& GetAttributes() const { return FAttributes; }
  // Where the last tag began.
  int64_t GetLine() const { return FTagLine; }

 private:
  int Get();
  int Peek() { return FIn.PeekByte(); }
  [[noreturn]] void Fail(std::u16string_view text);
  void Expect(char c);
  void SkipBlanks();
  std::string ReadName();
  void ReadAttributes();
  void ReadReference(std::string& utf8);
  void SkipUntil(std::string_view terminator);
  void SkipText();

  TExtFileReader& FIn;
  std::u16string FFileName;
  int64_t FLine = 1, FColumn = 1;
  int64_t FTagLine = 1;
  std::string FName;
  std::vector<TAttribute> FAttributes;
  std::vector<std::string> FOpen;  // the elements open, outermost first
  bool FPendingEnd = false;        // an empty element's end event is due
  bool FRootSeen = false;
  bool FStarted = false;
  std::string FValue;  // scratch of an attribute value
};

class TXmlTable : public TFileTable {
 public:
  explicit TXmlTable(TdwFileSystem& fileSystem) : FFileSystem(fileSystem) {}

  // A name without extension gets ".xml".
  void SetTableName(const std::u16string& name) override;
  const std::u16string& GetComment() const { return FComment; }
  void SetComment(const std::u16string& comment) { FComment = comment; }

  int64_t GetSize() override;
  int64_t GetPosition() override;
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  // Writing only ("Cannot post in non-writing mode").
  void Post() override;
  void Flush() override {}
  bool Eof() override { return FEof; }
  std::u16string GetRowPlace() override;

  // The packet's text of a comment: every character of 128 to 255 as an entity.
  static std::string EscapeComment(std::u16string_view comment);

 private:
  void WriteLine(std::string_view text);
  void OpenForReading();
  void ReadRow();
  // The packet form of a value of `type` (from its engine text); false for NULL.
  bool PacketValue(int16_t type, const std::u16string& text, std::string& value);
  std::u16string EngineText(size_t column, const std::u16string& value);

  TdwFileSystem& FFileSystem;
  std::u16string FComment;
  std::unique_ptr<TExtFileWriter> FWriter;
  std::unique_ptr<TExtFileReader> FReader;
  std::unique_ptr<TXmlPullParser> FParser;
  std::vector<std::string> FPacketNames;  // the columns' names as the packet spells them (UTF-8)
  std::vector<std::string> FFieldTypes;   // their fieldtype attributes, when reading
  bool FEof = true;
  int64_t FRowsWritten = 0;
  std::string FLine;
  std::string FValue;
};

}  // namespace tdb
