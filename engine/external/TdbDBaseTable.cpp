// dBase files and their memo files: the layout written and the versions read
// (see TdbDBaseTable.h). Integers of the .dbf and .dbt files are little-endian,
// those of a FoxPro .fpt file big-endian.
#include "TdbDBaseTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TdbData.h"
#include "TdbRelation.h"
#include "dwFileSystem.h"

namespace tdb {

namespace {

constexpr int32_t KHeaderSize = 32;
constexpr int32_t KDescriptorSize = 32;
constexpr char KEndOfFile = 0x1A;
constexpr char KEndOfDescriptors = 0x0D;
constexpr int32_t KMaxMemoBytes = 1 << 30;

// Assembles an unsigned integer from `bytes` bytes stored low byte first. For example, the bytes
// 0x01 0x02 give 0x0201, which is 513.
uint32_t ReadLE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads the same bytes high byte first, as a FoxPro memo file stores them. The bytes 0x01 0x02
// give 0x0102, which is 258.
uint32_t ReadBE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the inverse of ReadLE: the low byte of `v` goes to p[0]. Higher bytes that do not fit in
// `bytes` are dropped.
void PutLE(char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}

// Gives PutLE's bytes as a string, for the WriteAt calls that patch header counts in place.
std::string LE(uint32_t v, int bytes) {
  std::string s(size_t(bytes), '\0');
  PutLE(s.data(), v, bytes);
  return s;
}

// An empty text is not digits, so a blank memo field or an all-blank date never passes as a
// number.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strips every byte up to 32 from both ends: spaces, control bytes and the zero bytes that pad
// names and fields.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && uint8_t(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && uint8_t(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

// A dBase column name for an engine column's name (see AddEngineColumn).
std::string DBaseName(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    switch (c) {
      case u'Ä': case u'ä': out += "AE"; continue;
      case u'Ö': case u'ö': out += "OE"; continue;
      case u'Ü': case u'ü': out += "UE"; continue;
      case u'ß': out += "SS"; continue;
      case u'-': continue;
      default: break;
    }
    if ((c >= u'a' && c <= u'z')) out += char(c - u'a' + 'A');
    else if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_') out += char(c);
    else out += '_';
  }
  // A dBase descriptor holds the name in 11 bytes with a terminating zero, so at most 10
  // characters are kept.
  if (out.size() > 10) out.resize(10);
  if (out.empty()) out = "FIELD";
  return out;
}

// The characters of a time's text at its precision.
int32_t TimeTextLength(int32_t precision) {
  switch (precision) {
    case 1: return 2;
    case 2: return 5;
    case 3: return 8;
    default: return 12;
  }
}

}  // namespace

TDBaseTable::~TDBaseTable() = default;

void TDBaseTable::SetTableName(const std::u16string& name) { FTableName = WithDefaultExtension(name, u".dbf"); }

// Gives the header's language-driver byte for a code page. A code page not in the switch gives 0.
uint8_t TDBaseTable::LanguageDriverOf(uint16_t codePage) {
  switch (codePage) {
    case 437: return 0x01;
    case 850: return 0x02;
    case 1252: return 0x03;
    case 852: return 0x64;
    case 1250: return 0xC8;
    default: return 0;
  }
}

// Several driver bytes map to each code page. 0 means the driver is not known, and ReadHeader then
// refuses the file unless a character set was given.
uint16_t TDBaseTable::CodePageOfLanguageDriver(uint8_t driver) {
  switch (driver) {
    case 0x01: case 0x09: case 0x0B: case 0x0D: case 0x0F: case 0x11: case 0x15: case 0x18: case 0x19: case 0x1B:
      return 437;
    case 0x02: case 0x0A: case 0x0E: case 0x10: case 0x12: case 0x14: case 0x16: case 0x1A: case 0x1D: case 0x25:
    case 0x37:
      return 850;
    case 0x03: case 0x57: case 0x58: case 0x59: return 1252;
    case 0x1F: case 0x22: case 0x23: case 0x40: case 0x64: return 852;
    case 0xC8: return 1250;
    default: return 0;
  }
}

// Error 8 marks a file whose structure contradicts itself.
void TDBaseTable::RaiseCorrupt(std::u16string_view text) { Raise(std::u16string(text) + u" (the file is damaged)", 8); }

// Error 9 marks a bad value and names the row place and the column's engine name.
void TDBaseTable::RaiseField(int32_t column, std::u16string_view text) {
  Raise(GetRowPlace() + u", column \"" + FColumns[size_t(column)].Name + u"\": " + std::u16string(text), 9);
}

// While writing, the place is the record being appended, the count plus one. While reading, it is
// the record last read.
std::u16string TDBaseTable::GetRowPlace() {
  return TdbFormat(u"record %d", {FWriting ? FRecordCount + 1 : FRecordNo});
}

// ---- Columns.

void TDBaseTable::AddEngineColumn(const std::u16string& name, int16_t type, int32_t param) {
  TColumn column;
  column.Name = name;
  std::string fileName = DBaseName(name);
  // A clash with a column already declared gets a suffix that replaces the name's tail. For
  // example, a second "ABCDEFGHIJ" becomes "ABCDEFGH_1". The loop raises n until the name is free.
  for (int n = 1; std::any_of(FColumns.begin(), FColumns.end(), [&](const TColumn& c) { return c.FileName == fileName; });
       ++n) {
    const std::string suffix = "_" + std::to_string(n);
    fileName = DBaseName(name).substr(0, 10 - suffix.size()) + suffix;
  }
  column.FileName = fileName;
  auto set = [&](char letter, int32_t length, int32_t decimals = 0) {
    column.Letter = letter;
    column.Length = length;
    column.Decimals = decimals;
  };
  switch (type) {
    case ctChar: set('C', 1); break;
    case ctString:
    case ctWideString:
      // Strings longer than a character field may hold go to a memo, whose field is the 10-digit
      // block number.
      if (param > KMaxCharLength) set('M', 10);
      else set('C', std::max(param, 1));
      break;
    case ctInt16: set('N', 6); break;
    // Numbers are 15 characters wide, with at most 13 decimals, so at least the units digit and
    // the point fit.
    case ctFloat: set('N', 15, std::clamp(param, 0, 13)); break;
    case ctByte: set('N', 3); break;
    case ctBoolean: set('L', 1); break;
    case ctDate:
    case ctDateTime: set('D', 8); break;
    case ctMemo:
    case ctWideMemo: set('M', 10); break;
    case ctEnum: set('C', 40); break;
    case ctRecordId:
    case ctLink: set('N', 10); break;
    case ctBlob: set('C', 9); break;
    case ctRelation: set('C', 255); break;
    case ctTime: set('C', TimeTextLength(param)); break;
    case ctLongInt: set('N', 11); break;
    case ctInt64: set('N', 20); break;
    case ctGuid: set('C', 38); break;
    // Error 152 is raised for a type no dBase field can hold. The column is then not added.
    default: Raise(TdbFormat(u"a column of type %d cannot be written", {int(type)}), 152);
  }
  FColumns.push_back(std::move(column));
}

void TDBaseTable::AddColumn(const std::u16string& name, int16_t dataType, int32_t width) {
  AddEngineColumn(name, dataType, width);
}

void TDBaseTable::CopyTdbStructure(TTdbRelation& relation, int32_t columnCount) {
  // A count of 0 or below, or one past the relation's columns, copies every column.
  const int32_t count =
      columnCount <= 0 || columnCount > relation.GetColumnCount() ? relation.GetColumnCount() : columnCount;
  for (int16_t fieldNo = 1; fieldNo <= count; ++fieldNo) {
    TTdbFieldSpec spec;
    if (!relation.GetFieldSpec(fieldNo, spec)) Raise(u"Cannot copy structure to dBase table " + FTableName + u".");
    AddEngineColumn(spec.Name, spec.FldType, spec.Param);
  }
}

std::u16string TDBaseTable::GetColumnName(int32_t index) {
  if (index < 0 || size_t(index) >= FColumns.size()) Raise(TdbFormat(u"there is no column %d", {int(index + 1)}));
  return FColumns[size_t(index)].Name;
}

// Maps the letter back to an engine type. Numbers without decimals are sized by width: N6, written
// for ctInt16, reads back as ctLongInt, and anything wider than 18 reads as ctFloat.
int16_t TDBaseTable::GetColumnType(int32_t index) {
  const TColumn& column = FColumns.at(size_t(index));
  switch (column.Letter) {
    case 'C': return ctWideString;
    case 'L': return ctBoolean;
    case 'D': return ctDate;
    case 'M': return ctWideMemo;
    default:
      if (column.Letter == 'N' && column.Decimals == 0) {
        if (column.Length <= 4) return ctInt16;
        if (column.Length <= 9) return ctLongInt;
        if (column.Length <= 18) return ctInt64;
      }
      return ctFloat;
  }
}

int32_t TDBaseTable::GetColumnWidth(int32_t index) {
  const TColumn& column = FColumns.at(size_t(index));
  // For numbers the "width" reported is the count of decimals, not the field length.
  return column.Letter == 'N' || column.Letter == 'F' ? column.Decimals : column.Length;
}

int64_t TDBaseTable::GetSize() {
  if (FReader) return FReader->GetSize();
  return FWriter ? FWriter->GetSize() : 0;
}

int64_t TDBaseTable::GetPosition() {
  // While writing, the position is the file's size. While reading, it is the byte after the record
  // last read, capped at the record count because ReadRecord leaves FRecordNo one past the end.
  if (FWriter) return FWriter->GetSize();
  return int64_t(FHeaderLength) + int64_t(FRecordSize) * std::min(FRecordNo, FRecordCount);
}

// ---- Opening and closing.

void TDBaseTable::Open() {
  // Closing first finishes any earlier write, with its end mark and counts, before the table is
  // opened again. FEof stays true until First reads a record.
  Close();
  FRecordNo = 0;
  FEof = true;
  if (FWriting) OpenForWriting();
  else OpenForReading();
}

void TDBaseTable::Close() {
  FReader.reset();
  FMemoReader.reset();
  if (FWriter) {
    // The writers are moved out before the final writes, so the members are already empty if one
    // of those writes throws. A second Close then writes nothing.
    std::unique_ptr<TExtFileWriter> writer = std::move(FWriter);
    std::unique_ptr<TExtFileWriter> memo = std::move(FMemoWriter);
    // The 0x1A end mark goes after the last record. The record count at byte 4 and the memo file's
    // next free block are written only here and in Flush.
    writer->WriteAt(int64_t(FHeaderLength) + int64_t(FRecordCount) * FRecordSize, std::string(1, KEndOfFile));
    writer->WriteAt(4, LE(uint32_t(FRecordCount), 4));
    writer->Close();
    if (memo) {
      memo->WriteAt(0, LE(uint32_t(FNextMemoBlock), 4));
      memo->Close();
    }
  }
}

void TDBaseTable::OpenForWriting() {
  // The column limit follows from the one-byte-per-column layout and the header's two-byte length.
  if (FColumns.empty()) Raise(u"a dBase file needs at least one column", 152);
  if (FColumns.size() > 255) Raise(u"a dBase file holds at most 255 columns", 152);
  if (!FCharSetGiven) FCharSet = TTdbCharSet(TTdbCharSet::KAnsi);
  const bool memo = std::any_of(FColumns.begin(), FColumns.end(), [](const TColumn& c) { return c.Letter == 'M'; });
  // The version byte 0x83 is written when any column is a memo, and 0x03 otherwise. ReadHeader
  // accepts both.
  FVersion = memo ? 0x83 : 0x03;
  // The header takes 32 bytes, one 32-byte descriptor per column and the 0x0D end byte. For
  // example, 3 columns give 129 bytes, with 0x0D at byte 128.
  FHeaderLength = KHeaderSize * int32_t(FColumns.size()) + KHeaderSize + 1;
  // Offset 0 of every record is the deletion flag. The first field starts at byte 1.
  int32_t offset = 1;
  for (TColumn& column : FColumns) {
    column.Offset = offset;
    offset += column.Length;
  }
  // The record size is stored in two bytes, so it cannot exceed 65535.
  if (offset > 65535) Raise(u"the columns need more than the 65535 bytes a dBase record may hold", 152);
  FRecordSize = offset;
  FRecordCount = 0;

  std::string header(size_t(FHeaderLength), '\0');
  header[0] = char(FVersion);
  header[1] = 90;  // 1990-06-26
  header[2] = 6;
  header[3] = 26;
  // Header bytes 8–9 hold the header length and bytes 10–11 the record size. The record count at
  // bytes 4–7 stays 0 until Flush or Close.
  PutLE(&header[8], uint32_t(FHeaderLength), 2);
  PutLE(&header[10], uint32_t(FRecordSize), 2);
  header[29] = char(LanguageDriverOf(FCharSet.GetCodePage()));
  for (size_t k = 0; k < FColumns.size(); ++k) {
    const TColumn& column = FColumns[k];
    char* d = &header[KHeaderSize * (k + 1)];
    // Names are at most 10 bytes and the header starts zeroed, so each name ends with a zero byte.
    // Byte 11 holds the type letter, byte 12 the offset, byte 16 the length and byte 17 the
    // decimals.
    std::memcpy(d, column.FileName.data(), column.FileName.size());
    d[11] = column.Letter;
    PutLE(d + 12, uint32_t(column.Offset), 4);
    d[16] = char(column.Length);
    d[17] = char(column.Decimals);
  }
  header[size_t(FHeaderLength - 1)] = KEndOfDescriptors;

  FWriter = std::make_unique<TExtFileWriter>(FFileSystem, FTableName);
  try {
    FWriter->Create();
    FWriter->Write(header);
    if (memo) {
      std::u16string memoName = FTableName;
      // The memo file takes the table file's stem with "dbt" in the case of its last letter. For
      // example, "data.dbf" gives "data.dbt", and "DATA" with no extension gives "DATA.DBT".
      const bool lower = memoName.size() >= 3 && memoName.back() >= u'a' && memoName.back() <= u'z';
      if (memoName.size() >= 4 && memoName[memoName.size() - 4] == u'.') memoName.resize(memoName.size() - 3);
      else memoName += u'.';
      memoName += lower ? u"dbt" : u"DBT";
      FMemoWriter = std::make_unique<TExtFileWriter>(FFileSystem, memoName);
      FMemoWriter->Create();
      // Block 0 is the memo file's header, holding the next free block number at byte 0. Memos
      // therefore start at block 1.
      FNextMemoBlock = 1;
      std::string block(size_t(KMemoBlockSize), '\0');
      PutLE(block.data(), uint32_t(FNextMemoBlock), 4);
      block[16] = 0x03;
      FMemoWriter->Write(block);
    }
  } catch (const ETable& e) {
    // No writer is left open after a failed create, so a later Close does not write end marks into
    // a half-made file.
    FWriter.reset();
    FMemoWriter.reset();
    throw ETable(u"Cannot create dBase file \"" + FTableName + u"\". " + e.GetMessage(), e.GetErrorCode());
  }
}

void TDBaseTable::OpenForReading() {
  FColumns.clear();
  FReader = std::make_unique<TExtFileReader>(FFileSystem, FTableName);
  FReader->Open();
  ReadHeader();
  // The memo file is opened only when a memo column exists. Its absence is then an error, raised
  // by OpenMemoFile.
  if (std::any_of(FColumns.begin(), FColumns.end(), [](const TColumn& c) { return c.Letter == 'M'; })) OpenMemoFile();
  // Decoded texts are kept per column and marked unread for each record, so each field is decoded
  // at most once per record.
  FFields.assign(FColumns.size(), std::u16string());
  FFieldRead.assign(FColumns.size(), false);
}

void TDBaseTable::ReadHeader() {
  TExtFileReader& in = *FReader;
  uint8_t header[KHeaderSize];
  if (!in.ReadAt(0, header, KHeaderSize)) RaiseCorrupt(u"the file is shorter than a dBase header");
  FVersion = header[0];
  // Only these four version bytes are read. Any other byte gives error 129 before the rest of the
  // header is trusted.
  if (FVersion != 0x03 && FVersion != 0x83 && FVersion != 0x8B && FVersion != 0xF5)
    throw ETable(TdbFormat(u"Cannot open dBase file \"%s\". (The version byte 0x%.2x is not one of dBase III, "
                           u"dBase IV or FoxPro.)",
                           {FTableName, int(FVersion)}),
                 129);
  const uint32_t count = ReadLE(header + 4, 4);
  FHeaderLength = int32_t(ReadLE(header + 8, 2));
  FRecordSize = int32_t(ReadLE(header + 10, 2));
  // The header must hold at least one descriptor and the end byte, and must not claim more bytes
  // than the file has.
  if (FHeaderLength < KHeaderSize + KDescriptorSize + 1)
    RaiseCorrupt(TdbFormat(u"the header length %d leaves no room for a column", {FHeaderLength}));
  if (FHeaderLength > in.GetSize())
    RaiseCorrupt(TdbFormat(u"the header length %d is more than the file's %d bytes", {FHeaderLength, in.GetSize()}));
  if (count > uint32_t(INT32_MAX)) RaiseCorrupt(u"the record count is not a count");
  FRecordCount = int32_t(count);
  if (!FCharSetGiven) {
    const uint8_t driver = header[29];
    // A zero driver byte is taken as the ANSI code page. A character set the caller gave overrides
    // the byte.
    const uint16_t codePage = driver == 0 ? TTdbCharSet::KAnsi : CodePageOfLanguageDriver(driver);
    if (codePage == 0)
      Raise(TdbFormat(u"the language driver 0x%.2x names a code page this reader does not carry; give the "
                      u"character set",
                      {int(driver)}));
    FCharSet = TTdbCharSet(codePage);
  }

  std::string descriptors(size_t(FHeaderLength - KHeaderSize), '\0');
  if (!in.ReadAt(KHeaderSize, descriptors.data(), int32_t(descriptors.size())))
    RaiseCorrupt(u"the header is cut short");
  int32_t offset = 1;
  size_t p = 0;
  // Descriptors are read 32 bytes at a time until the 0x0D end byte or the header's length. A
  // partial descriptor at the end means the end mark is missing.
  for (; p < descriptors.size() && descriptors[p] != KEndOfDescriptors; p += KDescriptorSize) {
    if (p + KDescriptorSize > descriptors.size())
      RaiseCorrupt(u"the column list runs past the header's length without its end mark");
    const auto* d = reinterpret_cast<const uint8_t*>(descriptors.data() + p);
    TColumn column;
    // The name runs to its first zero byte within the 11 name bytes. It is trimmed and decoded in
    // the file's character set.
    const size_t nameLength = size_t(std::find(d, d + 11, 0) - d);
    column.FileName.assign(reinterpret_cast<const char*>(d), nameLength);
    column.Name = FCharSet.IsUtf8() ? TdbUtf8ToUtf16(Trimmed(column.FileName)) : FCharSet.Decode(Trimmed(column.FileName));
    column.Letter = char(d[11]);
    column.Length = d[16];
    column.Decimals = d[17];
    if (column.Name.empty()) RaiseCorrupt(TdbFormat(u"column %d has no name", {int(FColumns.size() + 1)}));
    // Only the letters C, N, F, L, D and M are read. Other letters give error 152 rather than a
    // corruption error.
    if (std::string_view("CNFLDM").find(column.Letter) == std::string_view::npos)
      Raise(TdbFormat(u"column \"%s\" is of the type '%s', which this reader does not know",
                      {column.Name, std::u16string(1, char16_t(d[11]))}),
            152);
    if (column.Length == 0) RaiseCorrupt(u"column \"" + column.Name + u"\" has the length 0");
    if (column.Letter == 'M' && column.Length != 10)
      RaiseCorrupt(u"memo column \"" + column.Name + u"\" is not 10 characters wide");
    column.Offset = offset;
    offset += column.Length;
    FColumns.push_back(std::move(column));
  }
  if (FColumns.empty()) RaiseCorrupt(u"the header lists no column");
  // The column lengths plus the flag byte must add up to the header's record size, or field
  // offsets would be misread.
  if (offset != FRecordSize)
    RaiseCorrupt(TdbFormat(u"the record length %d in the header differs from the %d bytes its columns need",
                           {FRecordSize, offset}));
  // The product is computed in 64 bits, so a huge record count cannot overflow before it is
  // compared with the file size.
  const int64_t needed = int64_t(FHeaderLength) + int64_t(FRecordCount) * FRecordSize;
  if (needed > in.GetSize())
    RaiseCorrupt(TdbFormat(u"the header counts %d records, but the file ends after %d of them",
                           {FRecordCount, (in.GetSize() - FHeaderLength) / FRecordSize}));
}

void TDBaseTable::OpenMemoFile() {
  std::u16string base = FTableName;
  // Drops the last three characters, so "data.dbf" becomes "data." and the extension can be
  // appended.
  if (base.size() >= 3) base.resize(base.size() - 3);
  const bool foxPro = FVersion == 0xF5;
  static constexpr std::u16string_view KFoxPro[] = {u"fpt", u"dbt"}, KDBase[] = {u"dbt", u"fpt"};
  // A FoxPro file looks for .fpt first and other versions look for .dbt first. Each falls back to
  // the other, and the first file that opens is used.
  for (std::u16string_view extension : foxPro ? KFoxPro : KDBase) {
    auto reader = std::make_unique<TExtFileReader>(FFileSystem, base + std::u16string(extension));
    try {
      reader->Open();
    } catch (const ETable&) {
      continue;
    }
    uint8_t header[32] = {};
    if (!reader->ReadAt(0, header, int32_t(std::min<int64_t>(32, reader->GetSize()))))
      RaiseCorrupt(u"the memo file's header cannot be read");
    if (extension == u"fpt") {
      FMemoKind = TMemoKind::FoxPro;
      // FoxPro keeps its block size big-endian at byte 6. A block size of 0 would place every memo
      // at byte 0.
      FMemoBlockSize = int32_t(ReadBE(header + 6, 2));
      if (FMemoBlockSize == 0) RaiseCorrupt(u"the memo file gives the block size 0");
    } else if (FVersion == 0x8B) {
      FMemoKind = TMemoKind::DBase4;
      const int32_t size = int32_t(ReadLE(header + 20, 2));
      // A dBase IV memo header keeps its block size at byte 20. A value below 32 falls back to the
      // default block size.
      FMemoBlockSize = size >= 32 ? size : KMemoBlockSize;
    } else {
      FMemoKind = TMemoKind::DBase3;
      FMemoBlockSize = KMemoBlockSize;
    }
    FMemoReader = std::move(reader);
    return;
  }
  Raise(u"the memo file (" + base + u"dbt or " + base + u"fpt) cannot be opened");
}

// ---- Reading.

void TDBaseTable::First() {
  FRecordNo = 0;
  ReadRecord();
}

void TDBaseTable::Next() { ReadRecord(); }

void TDBaseTable::ReadRecord() {
  std::fill(FFieldRead.begin(), FFieldRead.end(), false);
  FRecord.resize(size_t(FRecordSize));
  for (;;) {
    // Past the last record, FRecordNo is set to the count plus one and FEof is raised. Later Next
    // calls stay at the end.
    if (FRecordNo >= FRecordCount) {
      FRecordNo = FRecordCount + 1;
      FEof = true;
      return;
    }
    ++FRecordNo;
    FReader->Seek(int64_t(FHeaderLength) + int64_t(FRecordNo - 1) * FRecordSize);
    if (!FReader->Read(FRecord.data(), FRecordSize)) RaiseCorrupt(TdbFormat(u"record %d is cut short", {FRecordNo}));
    // Records flagged '*' are skipped, so First and Next only stop on live records.
    if (FRecord[0] != '*') break;  // deleted records are left out
  }
  FEof = false;
}

std::u16string TDBaseTable::MemoText(std::string_view field) {
  // The memo field holds the block number as right-aligned digits. Blanks, other characters or
  // more than 10 digits mean there is no memo, and an empty text is returned.
  const std::string_view digits = Trimmed(field);
  if (!IsDigits(digits) || digits.size() > 10) return {};
  const int64_t block = std::strtoll(std::string(digits).c_str(), nullptr, 10);
  if (block <= 0) return {};
  TExtFileReader& memo = *FMemoReader;
  // Memos are addressed in blocks, so the byte offset is the block number times the file's block
  // size.
  const int64_t start = block * FMemoBlockSize;
  if (start >= memo.GetSize())
    RaiseCorrupt(TdbFormat(u"%s refers to memo block %d, past the end of the memo file",
                           {GetRowPlace(), int64_t(block)}));
  FBytes.clear();
  int64_t from = start;
  int64_t limit = memo.GetSize() - start;
  // dBase IV and FoxPro blocks start with an 8-byte header whose length word bounds the text.
  // dBase III has no header: its text runs to a terminator or the file's end.
  if (FMemoKind != TMemoKind::DBase3) {
    uint8_t head[8];
    if (!memo.ReadAt(start, head, 8)) RaiseCorrupt(GetRowPlace() + u": a memo block header is cut short");
    // The FoxPro length is big-endian and counts only the text. The dBase IV length is
    // little-endian and includes its 8 header bytes, which are subtracted.
    int64_t length = FMemoKind == TMemoKind::FoxPro ? int64_t(ReadBE(head + 4, 4)) : int64_t(ReadLE(head + 4, 4)) - 8;
    // Some writers count the dBase IV length without its header.
    if (FMemoKind == TMemoKind::DBase4 && (head[0] != 0xFF || head[1] != 0xFF)) length = limit;
    if (length < 0 || length > limit - 8)
      RaiseCorrupt(TdbFormat(u"%s: a memo's length %d runs past the memo file", {GetRowPlace(), length}));
    from = start + 8;
    limit = length;
  }
  // Whatever the stored length, at most KMaxMemoBytes (1 GiB) are read into one text.
  limit = std::min<int64_t>(limit, KMaxMemoBytes);
  char chunk[4096];
  while (limit > 0) {
    const int32_t part = int32_t(std::min<int64_t>(limit, sizeof chunk));
    // Reads in 4 KiB chunks and stops at the first 0x1A or zero byte, or at a chunk that cannot be
    // read. The text so far is kept and decoded.
    if (!memo.ReadAt(from, chunk, part)) break;
    const char* end = std::find_if(chunk, chunk + part, [](char c) { return c == KEndOfFile || c == 0; });
    FBytes.append(chunk, size_t(end - chunk));
    if (end != chunk + part) break;
    from += part;
    limit -= part;
  }
  return FCharSet.Decode(FBytes);
}

const std::u16string& TDBaseTable::GetFieldString(int32_t column) {
  // Reading past the end or a column out of range gives an empty text instead of raising.
  if (column < 0 || size_t(column) >= FColumns.size() || FEof) return FFields.empty() ? FTableName : (FFields[0] = u"");
  std::u16string& text = FFields[size_t(column)];
  if (FFieldRead[size_t(column)]) return text;
  FFieldRead[size_t(column)] = true;
  const TColumn& c = FColumns[size_t(column)];
  const std::string_view raw(FRecord.data() + c.Offset, size_t(c.Length));
  text.clear();
  try {
    switch (c.Letter) {
      case 'D': {
        const std::string_view date = Trimmed(raw);
        // A blank or all-zero date reads as an empty text, that is, as no value.
        if (date.empty() || date == "00000000") break;
        if (date.size() == 8 && IsDigits(date)) {
          // The yyyymmdd of the file becomes dd.mm.yyyy, the form SetFieldString takes back.
          text = TdbUtf8ToUtf16(std::string(date.substr(6, 2)) + "." + std::string(date.substr(4, 2)) + "." +
                                std::string(date.substr(0, 4)));
        } else {
          // Text that is not eight digits is passed on as it stands, so the import reports it
          // rather than the reader.
          text = TdbUtf8ToUtf16(date);  // the import reports it
        }
        break;
      }
      case 'L': {
        const char b = raw.empty() ? ' ' : raw[0];
        // T, J or Y in either case read as True and F or N as False. Any other byte leaves the
        // value empty, that is, unknown.
        if (std::string_view("TtJjYy").find(b) != std::string_view::npos) text = u"True";
        else if (std::string_view("FfNn").find(b) != std::string_view::npos) text = u"False";
        break;  // "?" or a blank: unknown
      }
      case 'M': text = MemoText(raw); break;
      default: FCharSet.Decode(Trimmed(raw), text);
    }
  } catch (const ETable& e) {
    // Memo errors already name the record through GetRowPlace, so they pass unchanged. Decoding
    // errors of other fields get the row and column added.
    if (c.Letter == 'M') throw;
    RaiseField(column, e.GetMessage());
  }
  return text;
}

// ---- Writing.

void TDBaseTable::Append() {
  if (!FWriting) Raise(u"Must be in writing mode to append");
  // Spaces clear the deletion flag and leave every field blank until SetFieldString fills it.
  FRecord.assign(size_t(FRecordSize), ' ');
}

void TDBaseTable::StoreNumber(const TColumn& column, std::u16string_view text, char* field) {
  std::string number(text.begin(), text.end());
  // Any non-ASCII character makes the number invalid before it is narrowed to bytes.
  for (char16_t c : text)
    if (c > 127) RaiseField(int32_t(&column - FColumns.data()), u"Invalid double: \"" + std::u16string(text) + u"\"");
  std::string formatted;
  const bool integer = number.find_first_not_of("+-0123456789") == std::string::npos &&
                       number.find_first_of("0123456789") != std::string::npos;
  // Whole numbers for fields without decimals are written as given, minus a leading '+', so
  // 20-digit integers keep their precision. For example, "+42" becomes "42".
  if (column.Decimals == 0 && integer && number.size() <= 20) {
    formatted = number[0] == '+' ? number.substr(1) : number;
  } else {
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value))
      RaiseField(int32_t(&column - FColumns.data()), u"Invalid double: \"" + std::u16string(text) + u"\"");
    char buffer[400];
    // Other numbers are parsed and written with the field's decimals. For example, "3.5" in
    // N(15,2) becomes "3.50".
    std::snprintf(buffer, sizeof buffer, "%.*f", int(column.Decimals), value);
    formatted = buffer;
  }
  if (int32_t(formatted.size()) > column.Length)
    RaiseField(int32_t(&column - FColumns.data()),
               TdbFormat(u"the number %s needs more than the field's %d characters",
                         {std::u16string(text), column.Length}));
  // Numbers are right-aligned. "3.50" in a 15-character field starts at its byte 11, and the
  // spaces Append left pad the rest.
  std::memcpy(field + column.Length - int32_t(formatted.size()), formatted.data(), formatted.size());
}

void TDBaseTable::WriteMemo(int32_t index, std::u16string_view text) {
  const TColumn& column = FColumns[size_t(index)];
  char* field = FRecord.data() + column.Offset;
  // An empty text leaves the field blank, which MemoText reads back as no memo.
  if (text.empty()) return;  // spaces: no memo
  FBytes.clear();
  try {
    FCharSet.Encode(text, FBytes);
  } catch (const ETable& e) {
    RaiseField(index, e.GetMessage());
  }
  // Zero and 0x1A bytes would end the memo early when it is read back, so texts holding them are
  // refused.
  if (FBytes.find_first_of(std::string_view("\x1A\0", 2)) != std::string::npos)
    RaiseField(index, u"a memo text cannot hold the characters 0 or 26, which end it in a dBase memo file");
  const int32_t block = FNextMemoBlock;
  // Two 0x1A bytes end the memo, and the text is padded to whole blocks. For instance, at a block
  // size of 512, 700 bytes become 1024 bytes, two blocks.
  FBytes.append(2, KEndOfFile);
  const size_t padded = (FBytes.size() + KMemoBlockSize - 1) / KMemoBlockSize * KMemoBlockSize;
  FBytes.resize(padded, KEndOfFile);
  FMemoWriter->WriteAt(int64_t(block) * KMemoBlockSize, FBytes);
  FNextMemoBlock += int32_t(padded / KMemoBlockSize);
  char number[16];
  // The block number is written right-aligned in exactly 10 characters, the width every memo field
  // has.
  std::snprintf(number, sizeof number, "%10d", block);
  std::memcpy(field, number, 10);
}

void TDBaseTable::SetFieldString(int32_t index, std::u16string_view text) {
  if (!FWriting) Raise(u"Error while setting dBase field value.");
  if (index < 0 || size_t(index) >= FColumns.size()) Raise(TdbFormat(u"there is no column %d", {int(index + 1)}));
  const TColumn& column = FColumns[size_t(index)];
  char* field = FRecord.data() + column.Offset;
  // Blanking the field first means a value set again replaces the old one instead of mixing with
  // it.
  std::memset(field, ' ', size_t(column.Length));
  switch (column.Letter) {
    case 'C': {
      FBytes.clear();
      try {
        FCharSet.Encode(text, FBytes);
      } catch (const ETable& e) {
        RaiseField(index, e.GetMessage());
      }
      if (int32_t(FBytes.size()) > column.Length)
        RaiseField(index, TdbFormat(u"the text needs %d bytes, the field holds %d",
                                    {int(FBytes.size()), column.Length}));
      std::memcpy(field, FBytes.data(), FBytes.size());
      break;
    }
    case 'D': {
      if (text.empty()) break;
      // dd.mm.yyyy, the date of a time stamp's text too.
      const std::u16string_view date = text.substr(0, std::min<size_t>(text.size(), 10));
      const bool ok = date.size() == 10 && date[2] == u'.' && date[5] == u'.' &&
                      std::all_of(date.begin(), date.end(), [](char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
      if (!ok) RaiseField(index, u"\"" + std::u16string(text) + u"\" is not a valid date");
      const std::string digits(date.begin(), date.end());
      std::memcpy(field, (digits.substr(6, 4) + digits.substr(3, 2) + digits.substr(0, 2)).data(), 8);
      break;
    }
    case 'L':
      // An empty logical is stored as '?', which GetFieldString reads back as unknown.
      if (text.empty()) field[0] = '?';
      else field[0] = std::u16string_view(u"TtJjYy").find(text[0]) != std::u16string_view::npos ? 'T' : 'F';
      break;
    case 'N':
    case 'F':
      if (!text.empty()) StoreNumber(column, text, field);
      break;
    case 'M': WriteMemo(index, text); break;
  }
}

void TDBaseTable::Post() {
  if (!FWriting) Raise(u"Error while appending to dBase file.");
  // Records are written in order at header plus count times record size. The count grows only
  // after the write, so a failed write leaves the record uncounted.
  FWriter->WriteAt(int64_t(FHeaderLength) + int64_t(FRecordCount) * FRecordSize, FRecord);
  ++FRecordCount;
}

void TDBaseTable::Flush() {
  if (!FWriter) return;
  // Writes the current record count and next memo block, so the file is readable up to here. The
  // 0x1A end mark is written only by Close.
  WriteHeaderCount();
  WriteMemoHeader();
}

void TDBaseTable::WriteHeaderCount() { FWriter->WriteAt(4, LE(uint32_t(FRecordCount), 4)); }

void TDBaseTable::WriteMemoHeader() {
  if (FMemoWriter) FMemoWriter->WriteAt(0, LE(uint32_t(FNextMemoBlock), 4));
}

}  // namespace tdb
