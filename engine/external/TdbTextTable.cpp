// Delimited text files: the line parser and the table over it (see
// TdbTextTable.h). Relies on the buffered files of TdbExternalFile.h.
#include "TdbTextTable.h"

#include "dwFileSystem.h"

namespace tdb {

namespace {

// The value PeekByte and ReadByte give at the end of the file; no byte equals it, so the byte
// loops below stop there.
constexpr int KEnd = -1;

// CR and LF are both line breaks, but only LF advances the line count below, so a CR LF pair
// counts as one line.
bool IsLineBreak(int c) { return c == '\r' || c == '\n'; }

}  // namespace

// ---- The parser.

TTextFileParser::TTextFileParser(TdwFileSystem& fileSystem, std::u16string fileName, bool writing)
    : FFileSystem(fileSystem), FFileName(std::move(fileName)), FWriting(writing) {}

void TTextFileParser::SetSeparator(char separator) {
  if (separator == 0) throw ETable(u"Null-character is not allowed as a separator");
  FSeparator = separator;
}

// A writer only creates the file. A reader also records where the rows start, so that Rewind can
// return to the point past a byte order mark.
void TTextFileParser::Open() {
  if (FWriting) {
    FWriter = std::make_unique<TExtFileWriter>(FFileSystem, FFileName);
    FWriter->Create();
    return;
  }
  FReader = std::make_unique<TExtFileReader>(FFileSystem, FFileName);
  FReader->Open();
  FStart = 0;
  if (FSkipByteOrderMark) {
    uint8_t mark[3];
    // FStart becomes 3 only when the file's first three bytes are the UTF-8 byte order mark; a
    // shorter file keeps 0.
    if (FReader->ReadAt(0, mark, 3) && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) FStart = 3;
  }
  Rewind();
}

void TTextFileParser::Close() {
  if (FWriter) FWriter->Close();
  // Both pointers are reset whether or not they were open, so Close may be called again;
  // GetFilePos and GetFileSize then give 0.
  FWriter.reset();
  FReader.reset();
}

void TTextFileParser::Rewind() {
  // Line numbers restart with the position: FNextLine is the line of the first byte after FStart.
  FReader->Seek(FStart);
  FNextLine = 1;
  FLineNo = 0;
}

int64_t TTextFileParser::GetFilePos() const {
  // While writing, the position is the number of bytes written so far, so position and size are
  // equal.
  return FReader ? FReader->GetPosition() : FWriter ? FWriter->GetSize() : 0;
}

int64_t TTextFileParser::GetFileSize() const {
  return FReader ? FReader->GetSize() : FWriter ? FWriter->GetSize() : 0;
}

int TTextFileParser::ReadOneLine(std::vector<std::string>& fields) {
  fields.clear();
  TExtFileReader& in = *FReader;
  // Empty lines before the row are skipped.
  for (int c = in.PeekByte(); IsLineBreak(c); c = in.PeekByte()) {
    // Each LF skipped here counts a line, so FLineNo below names the line the row really starts
    // on.
    in.ReadByte();
    if (c == '\n') ++FNextLine;
  }
  // The file ends after nothing but blank lines: the result is 1 and `fields` stays empty.
  if (in.PeekByte() == KEnd) return 1;
  FLineNo = FNextLine;
  for (int fieldNo = 1;; ++fieldNo) {
    fields.emplace_back();
    ReadField(fields.back(), fieldNo);
    const int c = in.PeekByte();
    // A separator means another field follows, so a line ending in the separator gets an empty
    // last field: "a," gives two fields.
    if (c == uint8_t(FSeparator)) {
      in.ReadByte();
      continue;
    }
    // The line end: every following CR and LF is skipped.
    while (IsLineBreak(in.PeekByte()))
      if (in.ReadByte() == '\n') ++FNextLine;
    // Several line breaks are consumed here at once, so empty lines between rows never start a
    // row.
    return 0;
  }
}

// A quoted field keeps its bytes as they are, and an unquoted one is trimmed. Both stop before the
// separator or line break, which ReadOneLine then consumes.
void TTextFileParser::ReadField(std::string& field, int fieldNo) {
  TExtFileReader& in = *FReader;
  const int separator = uint8_t(FSeparator);
  if (FQuote != 0 && in.PeekByte() == uint8_t(FQuote)) {
    const int quote = uint8_t(FQuote);
    in.ReadByte();
    for (;;) {
      // Runs without the quote are taken whole from the buffer.
      std::string_view run = in.Buffered();
      // An empty run means the buffer is used up. Only at the end of the file does that leave the
      // quote unclosed (error code 8); otherwise the loop asks for the next run.
      if (run.empty()) {
        if (in.PeekByte() == KEnd)
          throw ETable(FFileName + TdbFormat(u": line %d: the quote that opens field %d is never closed",
                                             {int64_t(FLineNo), fieldNo}),
                       8);
        continue;
      }
      size_t n = 0;
      while (n < run.size() && uint8_t(run[n]) != quote) ++n;
      for (size_t i = 0; i < n; ++i) {
        char b = run[i];
        // Line breaks inside quotes still advance FNextLine, so the line number after a field
        // spanning lines stays right.
        if (b == '\n') ++FNextLine;
        field.push_back(b == 0 ? ' ' : b);
      }
      in.Skip(int32_t(n));
      // The whole run was text: the closing quote lies in a later buffer.
      if (n == run.size()) continue;  // the buffer ended before a quote
      in.ReadByte();
      // A doubled quote stands for one quote character: with the quote " the input "a""b" gives
      // a"b.
      if (in.PeekByte() == quote) {
        in.ReadByte();
        field.push_back(char(quote));
        continue;
      }
      break;
    }
    // Anything after the closing quote, up to the separator or the line end, is skipped.
    for (int c = in.PeekByte(); c != KEnd && c != separator && !IsLineBreak(c); c = in.PeekByte()) in.ReadByte();
    // A quoted field is not trimmed, so blanks inside the quotes survive.
    return;
  }
  for (;;) {
    std::string_view run = in.Buffered();
    size_t n = 0;
    while (n < run.size() && uint8_t(run[n]) != separator && run[n] != '\r' && run[n] != '\n') ++n;
    for (size_t i = 0; i < n; ++i) field.push_back(run[i] == 0 ? ' ' : run[i]);
    in.Skip(int32_t(n));
    // Stopping inside the run means a separator or line break was reached. A run used to its end
    // is followed by the next one, unless the file has ended.
    if (n < run.size() || in.PeekByte() == KEnd) break;
  }
  // Leading and trailing characters of code 32 or below go.
  size_t begin = 0, end = field.size();
  while (begin < end && uint8_t(field[begin]) <= 32) ++begin;
  while (end > begin && uint8_t(field[end - 1]) <= 32) --end;
  // Example: "  ab\t" becomes "ab", and a field of blanks only becomes empty.
  if (begin > 0 || end < field.size()) field = field.substr(begin, end - begin);
}

// This mirrors the reading rules: a field needs quotes when trimming, splitting at separators or
// line breaks, or quote handling would change it on reading back.
bool TTextFileParser::NeedsQuotes(const std::string& field) const {
  if (field.empty()) return false;
  if (uint8_t(field.front()) <= 32 || uint8_t(field.back()) <= 32) return true;
  for (char c : field)
    if (c == FSeparator || c == '\r' || c == '\n' || (FQuote != 0 && c == FQuote)) return true;
  return false;
}

void TTextFileParser::WriteOneLine(const std::vector<std::string>& fields) {
  FLine.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) FLine.push_back(FSeparator);
    const std::string& field = fields[i];
    // An empty field is written as nothing but its separator, and a reader gets an empty text
    // (NULL) back for it.
    if (field.empty()) continue;
    const bool needs = NeedsQuotes(field);
    // Without a quote character such a field cannot be protected, so it raises with error code 9
    // and the field's number counted from 1.
    if (FQuote == 0) {
      if (needs)
        throw ETable(FFileName + TdbFormat(u": field %d cannot be written without a quote character: it holds the "
                                           u"separator, a line break or blanks at its ends",
                                           {int(i + 1)}),
                     9);
      FLine += field;
      continue;
    }
    if (!FQuoteAll && !needs) {
      FLine += field;
      continue;
    }
    FLine.push_back(FQuote);
    for (char c : field) {
      // Quotes inside the field are doubled: a"b is written as "a""b", which ReadField reads back
      // as a"b.
      if (c == FQuote) FLine.push_back(FQuote);
      FLine.push_back(c);
    }
    FLine.push_back(FQuote);
  }
  FLine += "\r\n";
  FWriter->Write(FLine);
}

// ---- The table.

void TPlainTextTable::SetTableName(const std::u16string& name) { FTableName = WithDefaultExtension(name, u".txt"); }

void TPlainTextTable::SetSeparator(char separator) {
  if (separator == 0) throw ETable(u"Null-character is not allowed as a separator");
  FSeparator = separator;
}

int64_t TPlainTextTable::GetSize() { return FParser ? FParser->GetFileSize() : 0; }

int64_t TPlainTextTable::GetPosition() { return FParser ? FParser->GetFilePos() : 0; }

std::u16string TPlainTextTable::GetRowPlace() {
  if (!FParser) return u"";
  return TdbFormat(u"line %d", {int64_t(FWriting ? FLinesWritten + 1 : FParser->GetLineNo())});
}

void TPlainTextTable::Open() {
  // Closing first means a second Open drops the previous parser and its file.
  Close();
  FParser = std::make_unique<TTextFileParser>(FFileSystem, FTableName, FWriting);
  FParser->SetSeparator(FSeparator);
  FParser->SetQuote(FQuote);
  FParser->SetQuoteAll(FQuoteAll);
  // A byte order mark is skipped only when the character set is UTF-8.
  FParser->SetSkipByteOrderMark(FCharSet.IsUtf8());
  FParser->Open();
  if (FWriting) {
    FLinesWritten = 0;
    if (FColumnRow) {
      FFieldStrings = FColumnNames;
      Post();
    }
    return;
  }
  FColumnNames.clear();
  FColumnTypes.clear();
  FColumnWidths.clear();
  // The first line gives the column count even without a column row. First rewinds, so that line
  // is then read again as data.
  if (FParser->ReadOneLine(FRawFields) == 0) {
    for (size_t i = 0; i < FRawFields.size(); ++i) {
      std::u16string name;
      if (FColumnRow) FCharSet.Decode(FRawFields[i], name);
      // An empty name, or any name when there is no column row, becomes Column<n>, with n counted
      // from 1.
      if (name.empty()) name = TdbFormat(u"Column%d", {int(i + 1)});
      AddColumn(name, 1, 0);
    }
  }
  // No row is current until First is called.
  FEof = true;
}

void TPlainTextTable::Close() {
  if (FParser) {
    // FParser is emptied before closing, so a failing Close still leaves the table closed, and a
    // second Close does nothing.
    std::unique_ptr<TTextFileParser> parser = std::move(FParser);
    parser->Close();
  }
  FEof = true;
}

void TPlainTextTable::First() {
  FParser->Rewind();
  // The column row is passed over before the FSkipLines lines; this loop stops early at the end of
  // the file.
  if (FColumnRow) FParser->ReadOneLine(FRawFields);
  for (int32_t skipped = 0; skipped < FSkipLines && FParser->ReadOneLine(FRawFields) == 0; ++skipped) {
  }
  ReadRow();
}

void TPlainTextTable::Next() { ReadRow(); }

void TPlainTextTable::ReadRow() {
  FEof = FParser->ReadOneLine(FRawFields) != 0;
  if (FEof) {
    FFieldStrings.clear();
    return;
  }
  // A line with extra fields raises with code 8; a line with fewer fields is padded in ConvertRow.
  if (FRawFields.size() > FColumnNames.size())
    Raise(TdbFormat(u"line %d has %d fields, but the file has %d columns",
                    {int64_t(FParser->GetLineNo()), int(FRawFields.size()), int(FColumnNames.size())}),
          8);
  ConvertRow();
}

void TPlainTextTable::ConvertRow() {
  FFieldStrings.resize(FColumnNames.size());
  for (size_t i = 0; i < FFieldStrings.size(); ++i) {
    // Fields missing from a short line become empty texts.
    if (i >= FRawFields.size()) {
      FFieldStrings[i].clear();
      continue;
    }
    try {
      FCharSet.Decode(FRawFields[i], FFieldStrings[i]);
    } catch (const ETable& e) {
      // A decoding error is raised again with the line and the column name added, keeping its
      // error code.
      Raise(GetRowPlace() + u", column \"" + FColumnNames[i] + u"\": " + e.GetMessage(), e.GetErrorCode());
    }
  }
}

void TPlainTextTable::Post() {
  FRawFields.resize(FFieldStrings.size());
  for (size_t i = 0; i < FFieldStrings.size(); ++i) {
    FRawFields[i].clear();
    try {
      FCharSet.Encode(FFieldStrings[i], FRawFields[i]);
    } catch (const ETable& e) {
      // A field beyond the declared columns is named by its number, counted from 1.
      const std::u16string column = i < FColumnNames.size() ? FColumnNames[i] : TdbFormat(u"%d", {int(i + 1)});
      Raise(GetRowPlace() + u", column \"" + column + u"\": " + e.GetMessage(), e.GetErrorCode());
    }
  }
  FParser->WriteOneLine(FRawFields);
  // The line is counted only after it is written, so after a failed Post GetRowPlace still names
  // the same line.
  ++FLinesWritten;
}

}  // namespace tdb
