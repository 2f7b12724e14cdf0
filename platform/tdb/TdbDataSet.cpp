// The dataset over an engine cursor: field definitions from the cursor's column
// descriptions, the record-buffer layout, navigation through the cursor
// procedures with the out-of-table state, bookmarks as record numbers, record
// counts (also under a client filter) and field values read into the framework's
// native formats. Relies on the call interface for every engine access.
#include "TdbDataSet.h"

#include "TdbCall.h"
#include "TdbCallErrors.h"
#include "TdbCodePage.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tdbc {

using namespace db;

namespace {

// The engine result that MoveCursor and SetRecordNo take as stepping past either end of the
// cursor; MoveCursor turns it into BOF or EOF rather than an error.
constexpr std::int16_t kPastEnd = -11;
// Bytes of the record-info block at the tail of each buffer: sequence number at +0, bookmark flag
// at +4, record number at +5 and the deleted mark at +9; the remaining bytes are unused.
constexpr int kRecInfoSize = 16;
// Slots added to FBlobInfoList at once when BlobValue finds none free, so the list grows in steps
// of 100 rather than one per buffer.
constexpr std::size_t kBlobSlotGrowth = 100;
// Column option bits of the engine's description.
constexpr std::uint32_t kOptionInternalCalc = 1u << 0;
// Set on a column that may hold no value; InternalInitFieldDefs marks a field required when this
// bit is clear.
constexpr std::uint32_t kOptionNullable = 1u << 5;
// For auto-increment columns only, this bit, not the nullable one, decides whether the field is
// required.
constexpr std::uint32_t kOptionAutoIncRequired = 1u << 6;

// A 32-bit read in native byte order; memcpy keeps it legal at any offset inside a record buffer
// or a bookmark.
std::int32_t Load32(const std::byte* at) {
  std::int32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

template <class T>
bool ParseNumber(std::string_view text, T& value) {
  // Succeeds only when from_chars consumes the whole text: "12x", an empty text or a value out of
  // T's range all fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Parses a number's text into its native buffer; false when it is none.
template <class T>
bool StoreNumber(std::string_view text, std::byte* value) {
  // The zero-initialized number is written even when parsing fails, so the slot never keeps an
  // older value; the caller marks the value absent from the returned flag.
  T number{};
  const bool parsed = ParseNumber(text, number);
  std::memcpy(value, &number, sizeof number);
  return parsed;
}

// The cursor writes a date as "dd.mm.yyyy", a time as "hh[:mm[:ss[.mmm]]]" and a
// time stamp as the two joined by '_'. Each part is read as whole digits; false
// for anything else.
bool ParseDateText(std::string_view text, int& year, int& month, int& day) {
  // Example: "07.03.2024" gives day 7, month 3, year 2024; the day is checked only against 1..31
  // and the month against 1..12.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return false;
  return ParseNumber(text.substr(0, 2), day) && ParseNumber(text.substr(3, 2), month) &&
         ParseNumber(text.substr(6, 4), year) && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Reads up to four parts, each two digits except the three-digit milliseconds, with the matching
// separator required between them; parts not given stay zero. Example: "08:05" gives
// ((8*60+5)*60+0)*1000+0 = 29100000 ms.
bool ParseTimeText(std::string_view text, std::int32_t& ms) {
  int parts[4] = {0, 0, 0, 0};
  const char separators[] = {':', ':', '.'};
  std::size_t part = 0;
  while (true) {
    // The fourth part is milliseconds and takes exactly three digits.
    const std::size_t width = part == 3 ? 3 : 2;
    if (text.size() < width || !ParseNumber(text.substr(0, width), parts[part])) return false;
    text.remove_prefix(width);
    if (text.empty()) break;
    // Nothing may follow the milliseconds, and between the other parts only the expected separator
    // may stand.
    if (part == 3 || text[0] != separators[part]) return false;
    text.remove_prefix(1);
    ++part;
  }
  // Milliseconds need no range check: three digits cannot exceed 999.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
  ms = ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000 + parts[3];
  return true;
}

// A date, time or time stamp text into the field's native value: days for a
// date, milliseconds since midnight for a time, milliseconds of the time stamp.
bool StoreDateTime(TFieldType type, std::string_view text, std::byte* value) {
  int year = 0, month = 0, day = 0;
  std::int32_t ms = 0;
  // A time has no date part, so it is parsed alone and stored as 32-bit milliseconds.
  if (type == ftTime) {
    if (!ParseTimeText(text, ms)) return false;
    std::memcpy(value, &ms, 4);
    return true;
  }
  // Dates and time stamps both begin with the ten-character date; a shorter text fails the size
  // check in ParseDateText.
  if (!ParseDateText(text.substr(0, 10), year, month, day)) return false;
  const std::int32_t days = DateTimeToDays(EncodeDateTime(year, month, day));
  if (type == ftDate) {
    // A date text with anything after the date is refused rather than cut.
    if (text.size() != 10) return false;
    std::memcpy(value, &days, 4);
    return true;
  }
  // A time stamp may be the bare date, taken as midnight, or the date, '_' and a time in
  // ParseTimeText's form.
  if (text.size() > 10 && (text[10] != '_' || !ParseTimeText(text.substr(11), ms))) return false;
  // The time stamp is stored as a double of milliseconds, the day's milliseconds added to the
  // date's.
  const double stamp = DateTimeToTimeStampMs(EncodeDateTime(year, month, day)) + ms;
  std::memcpy(value, &stamp, 8);
  return true;
}

}  // namespace

// Not printf: its decimal mark follows the process's locale, which a desktop
// sets to its user's (a comma in Hungarian).
std::string EngineFloatText(double value) {
  char text[64];
  // Fifteen significant digits in general format; to_chars writes '.' whatever the locale.
  // Example: 0.1 gives "0.1" and 1e20 gives "1e+20".
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15).ptr;
  return std::string(text, end);
}

// Maps the engine's column type code to the dataset's own type; codes 0 and 1 both become strings
// and any code not listed gives dtDate.
TTdbDataType DataTypeOfEngineType(std::int16_t engineType) {
  switch (engineType) {
    case 0: return dtString;  // Char: a text of one character
    case 1: return dtString;
    case 2: return dtSmallInt;
    case 3: return dtFloat;
    case 4: return dtByte;
    case 5: return dtBoolean;
    case 6: return dtDate;
    case 7: return dtMemo;
    case 8: return dtEnum;
    case 9: return dtAutoInc;
    case 10: return dtLink;
    case 11: return dtBlob;
    case 12: return dtRelation;
    case 13: return dtTime;
    case 16: return dtInteger;
    case 17: return dtDateTime;
    case 18: return dtWideString;
    case 19: return dtWideMemo;
    case 20: return dtLargeInt;
    case 21: return dtGuid;
    default: return dtDate;
  }
}

// Enum, link, relation and wide string columns all surface as wide strings; dtUnknown falls out of
// the switch to ftUnknown.
TFieldType FieldTypeOf(TTdbDataType type) {
  switch (type) {
    case dtString: return ftString;
    case dtInteger: return ftInteger;
    case dtSmallInt: return ftSmallint;
    case dtFloat: return ftFloat;
    case dtByte: return ftByte;
    case dtBoolean: return ftBoolean;
    case dtDate: return ftDate;
    case dtMemo: return ftMemo;
    case dtEnum: case dtLink: case dtRelation: case dtWideString: return ftWideString;
    case dtAutoInc: return ftAutoInc;
    case dtBlob: return ftBlob;
    case dtTime: return ftTime;
    case dtDateTime: return ftDateTime;
    case dtWideMemo: return ftWideMemo;
    case dtLargeInt: return ftLargeint;
    case dtGuid: return ftGuid;
    case dtUnknown: break;
  }
  return ftUnknown;
}

TTdbDataSet::TTdbDataSet() = default;

// Close can raise through the engine, and an exception must not leave a destructor.
TTdbDataSet::~TTdbDataSet() {
  try {
    Close();
  } catch (...) {
    // Closing a cursor whose session is gone cannot be reported from here.
  }
}

std::u16string TTdbDataSet::GetVersion() {
  // Worked: 8102 / 1000 = 8, 8102 / 100 % 10 = 1 and 8102 % 10 = 2, so the text reads
  // "6.1.13/8.1.2".
  constexpr int kEngineVersion = 8102;
  return tdb::TdbFormat(u"%d.%d.%d/%d.%d.%d",
                        {6, 1, 13, kEngineVersion / 1000, kEngineVersion / 100 % 10, kEngineVersion % 10});
}

void TTdbDataSet::SetDatabaseName(std::u16string_view value) {
  // Trailing slashes and backslashes are dropped first, so "data\" and "data" count as the same
  // name and cause no reopen.
  std::u16string name(value);
  while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
  if (name == FDatabaseName) return;
  // An open dataset is closed, loses its cached database and is reopened under the new name; a
  // closed one only takes the name.
  const bool wasActive = GetActive();
  Close();
  FDatabase = nullptr;
  FDatabaseName = std::move(name);
  if (wasActive) Open();
}

TTdbDatabase& TTdbDataSet::ConnectDatabase() {
  // The database is looked up by name once and kept in FDatabase until SetDatabaseName clears it;
  // a name that finds none raises. Open is called on every connect.
  if (!FDatabase) FDatabase = TTdbDatabase::FindDatabase(FDatabaseName);
  if (!FDatabase) DatabaseErrorFmt(u"Database \"%s\" not found", {FDatabaseName});
  FDatabase->Open();
  return *FDatabase;
}

void TTdbDataSet::RaiseEngine(std::u16string_view context, std::int32_t code) const {
  // The code is narrowed to 16 bits before it goes to the session's error reporting.
  tdb::RaiseEngineError(SessionHandle(), context, std::int16_t(code));
}

// ---------------------------------------------------------------------------
// Opening and closing.

void TTdbDataSet::InternalOpen() {
  // The order matters: the cursor handle must exist before its change callback is set and its
  // columns read, and the fields must be created and bound before ComputeLayout measures them.
  OpenTableHandle();
  // RecordsChanged applies changes at once only on this thread; notifications from other threads
  // wait in FPendingChanges for the next call to ApplyRecordChanges.
  FOwnerThread = std::this_thread::get_id();
  // Kept for ApplyRecordChanges, which must not call the engine.
  FSequencedCursor = TdbTableIsSequenced(FTableHdl) > 0;
  // A cursor that cannot tell of deletions still browses; its buffers then keep
  // the numbers they were read with until the next refresh.
  TdbTableSetOnChange(FTableHdl, &TTdbDataSet::RecordsChanged, this);
  if (FDatabase) FDatabase->RegisterClient(this);
  // A bookmark is the 4-byte record number from the buffer's info block.
  SetBookmarkSize(4);
  InternalInitFieldDefs();
  if (GetDefaultFields()) CreateFields();
  BindFields(true);
  ComputeLayout();
  // -1 marks the filtered count as unknown, so GetRecordCount counts again on its next call.
  FFilteredRecordCount = -1;
}

void TTdbDataSet::InternalClose() {
  if (FDatabase) FDatabase->UnRegisterClient(this);
  BindFields(false);
  if (GetDefaultFields()) DestroyDefaultFields();
  FBlobInfoList.clear();
  // A handle of 0 or below means no cursor; resetting it to 0 keeps a second close from deleting
  // again.
  if (FTableHdl > 0) TdbTableDelete(FTableHdl);
  FTableHdl = 0;
  {
    std::lock_guard lock(FChangesLock);
    // Queued changes refer to the deleted cursor's records; they are dropped under the same lock
    // RecordsChanged takes.
    FPendingChanges.clear();
  }
  FAppliedFilter.clear();  // a new cursor starts unfiltered
  FAppliedFilterMode = 0;
}

void TTdbDataSet::InternalInitFieldDefs() {
  // Field numbers run from 1 to the engine's count and FFieldDefsTdb holds number n at index n-1;
  // DefOf and FetchRow rely on that.
  GetFieldDefs().Clear();
  FFieldDefsTdb.clear();
  const std::int16_t count = TdbTableGetNumFields(FTableHdl);
  // A negative count is an engine error code and raises.
  if (count < 0) RaiseEngine(u"Reading field definitions", count);
  for (std::int16_t no = 1; no <= count; ++no) {
    TdbFieldSpec spec{};
    const std::int16_t result = TdbTableGetFieldSpec(FTableHdl, no, &spec);
    if (result < 0) RaiseEngine(u"Reading field definitions", result);
    TTdbFieldDef def;
    def.Name = tdb::TdbUtf8ToUtf16(spec.Name);
    def.EngineType = spec.Type;
    def.DataTypeTdb = DataTypeOfEngineType(spec.Type);
    def.Options = spec.Flags;
    def.FieldNo = no;
    const std::int16_t codePage = TdbTableGetCodePage(FTableHdl, no);
    // A column reporting no code page of its own reads as 1252; GetAsString and SetAsString use
    // this page for memo text.
    def.CodePage = codePage > 0 ? std::uint16_t(codePage) : 1252;
    switch (def.DataTypeTdb) {
      // Strings keep the column's size but at least one character; enum, link, relation and GUID
      // columns get the fixed sizes below, float and time take the precision, and the other kinds
      // keep size 0.
      case dtString: case dtWideString: def.Size = std::max<std::int32_t>(spec.Size, 1); break;
      case dtFloat: case dtTime: def.Precision = spec.Precision; break;
      case dtEnum: def.Size = 40; break;
      case dtLink: def.Size = 255; break;
      case dtRelation: def.Size = 8192; break;
      case dtGuid: def.Size = 38; break;
      default: break;
    }
    // Auto-increment columns are required only when their own bit says so; every other column is
    // required unless it is nullable.
    const bool required = def.DataTypeTdb == dtAutoInc ? (spec.Flags & kOptionAutoIncRequired) != 0
                                                       : (spec.Flags & kOptionNullable) == 0;
    TFieldDef& platformDef = GetFieldDefs().Add(def.Name, FieldTypeOf(def.DataTypeTdb), def.Size, required);
    platformDef.FieldNo = no;
    // Internally calculated columns and auto-increment columns are read-only to the client.
    platformDef.ReadOnly = (spec.Flags & kOptionInternalCalc) != 0 || def.DataTypeTdb == dtAutoInc;
    FFieldDefsTdb.push_back(std::move(def));
  }
}

TFieldClass TTdbDataSet::GetFieldClass(TFieldType type) const {
  // Every blob-type field is made as TTdbBlobField, so its text and variant values go through this
  // dataset's streams and code pages.
  if (IsBlobType(type)) return [type] { return std::make_unique<TTdbBlobField>(type); };
  return DefaultFieldClass(type);
}

// Lays out the buffer: a presence byte plus the data of each non-blob field, then calc fields, the
// blob-cache slot index, the relations int and the record info. Example: an int32 and a double
// field give offsets 0 and 5 and FRecordSize 14, so FBlobCacheOfs is 14 plus the calc size.
void TTdbDataSet::ComputeLayout() {
  // Indexed by field number, which starts at 1, so one entry more than the columns.
  const std::size_t columns = FFieldDefsTdb.size() + 1;
  FFieldOffsets.assign(columns, std::nullopt);
  FBlobFieldIndex.assign(columns, -1);
  FBlobFieldCount = 0;
  int offset = 0;
  for (int i = 0; i < GetFieldCount(); ++i) {
    const TField& field = GetField(i);
    const int no = field.GetFieldNo();
    // Fields numbered 0 or below, and numbers outside the cursor's columns, get no slot;
    // GetFieldData reads the former from the calc area.
    if (no <= 0 || std::size_t(no) >= columns) continue;
    if (field.IsBlob()) {
      // Blobs take no bytes in the record; they get an index into the buffer's blob slot, counted
      // in field order.
      FBlobFieldIndex[std::size_t(no)] = FBlobFieldCount++;
      continue;
    }
    FFieldOffsets[std::size_t(no)] = offset;
    offset += 1 + field.GetDataSize();
  }
  FRecordSize = offset;
  FBlobCacheOfs = FRecordSize + GetCalcFieldsSize();
  FRelationsOfs = FBlobCacheOfs + 4;
  FRecInfoOfs = FRelationsOfs + 4;
  FRecBufSize = FRecInfoOfs + kRecInfoSize;
}

// ---------------------------------------------------------------------------
// Record buffers.

std::int32_t TTdbDataSet::ReadInt(const TRecordBuffer buffer, int offset) const { return Load32(buffer + offset); }

void TTdbDataSet::WriteInt(TRecordBuffer buffer, int offset, std::int32_t value) const {
  std::memcpy(buffer + offset, &value, 4);
}

void TTdbDataSet::AllocRecordBuffer(TRecordBuffer buffer) {
  // -1 at the blob-cache offset means the buffer holds no slot; DropBlobCache and BlobValue test
  // for it.
  std::memset(buffer, 0, std::size_t(FRecBufSize));
  WriteInt(buffer, FBlobCacheOfs, -1);
  WriteInt(buffer, FRelationsOfs, -1);
}

// Releases the buffer's blob slot so its entry in FBlobInfoList can be reused.
void TTdbDataSet::FreeRecordBuffer(TRecordBuffer buffer) { DropBlobCache(buffer); }

void TTdbDataSet::DropBlobCache(TRecordBuffer buffer) {
  const std::int32_t slot = ReadInt(buffer, FBlobCacheOfs);
  if (slot >= 0 && std::size_t(slot) < FBlobInfoList.size()) FBlobInfoList[std::size_t(slot)].reset();
  WriteInt(buffer, FBlobCacheOfs, -1);
}

void TTdbDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // The blob slot goes first, so cached values of the previous row never show on the empty one.
  DropBlobCache(buffer);
  std::memset(buffer, 0, std::size_t(FRecordSize));
  ClearCalcFields(buffer);
  WriteInt(buffer, FRelationsOfs, -1);
  // An empty buffer: no values, sequence -1, flagged EOF, record number -1 and not deleted.
  WriteInt(buffer, FRecInfoOfs, -1);
  buffer[FRecInfoOfs + 4] = std::byte(bfEOF);
  WriteInt(buffer, FRecInfoOfs + 5, -1);
  buffer[FRecInfoOfs + 9] = std::byte{0};
}

void TTdbDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + FRecordSize, 0, std::size_t(GetCalcFieldsSize()));
}

void TTdbDataSet::GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) {
  // The bookmark is the four bytes of the record number at info offset +5.
  bookmark.resize(4);
  std::memcpy(bookmark.data(), buffer + FRecInfoOfs + 5, 4);
}

void TTdbDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) {
  // Bookmarks shorter than four bytes are ignored and the buffer keeps its number.
  if (bookmark.size() >= 4) std::memcpy(buffer + FRecInfoOfs + 5, bookmark.data(), 4);
}

TBookmarkFlag TTdbDataSet::GetBookmarkFlag(TRecordBuffer buffer) { return TBookmarkFlag(buffer[FRecInfoOfs + 4]); }

void TTdbDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { buffer[FRecInfoOfs + 4] = std::byte(flag); }

// ---------------------------------------------------------------------------
// Navigation.

TGetResult TTdbDataSet::MoveCursor(TGetMode mode) {
  std::int16_t result = 0;
  // From BOT, Next goes to the first row and from EOT, Prior to the last; otherwise the cursor
  // steps by one, and gmCurrent re-reads where it stands by stepping zero.
  if (mode == gmCurrent) result = TdbTableMoveBy(FTableHdl, 0);
  else if (mode == gmNext) result = FOutOfTableState == ootBOT ? TdbTableFirst(FTableHdl) : TdbTableMoveBy(FTableHdl, 1);
  else result = FOutOfTableState == ootEOT ? TdbTableLast(FTableHdl) : TdbTableMoveBy(FTableHdl, -1);
  if (result >= 0) return grOK;
  // Past-end becomes BOF or EOF by direction, and for gmCurrent by the remembered out-of-table
  // side; any other negative result is an error.
  if (result != kPastEnd) return grError;
  if (mode == gmNext) return grEOF;
  if (mode == gmPrior) return grBOF;
  return FOutOfTableState == ootBOT ? grBOF : grEOF;
}

TGetResult TTdbDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  // Queued deletions and moves are applied first, so the buffers and the cursor agree on record
  // numbers before reading.
  ApplyRecordChanges();
  for (;;) {
    const TGetResult result = MoveCursor(mode);
    if (result == grOK) {
      FOutOfTableState = ootNone;
      FetchRow(buffer);
      if (FilterRecord(buffer)) return grOK;
      // A row the client filter rejects during Next or Prior is skipped by looping on in the same
      // direction; a rejected current row is an error.
      if (mode != gmCurrent) continue;  // rejected: go on in the same direction
      if (doCheck) DatabaseError(SRecordNotFound);
      return grError;
    }
    if (result == grBOF) FOutOfTableState = ootBOT;
    if (result == grEOF) FOutOfTableState = ootEOT;
    InternalInitRecord(buffer);
    // MoveCursor keeps only the kind of result, so a zero step fetches the engine's code again for
    // the message.
    if (result == grError && doCheck) RaiseEngine(u"Fetching record", TdbTableMoveBy(FTableHdl, 0));
    return result;
  }
}

// Fills a buffer from the row the cursor stands on. The sequence number is written as 0, meaning
// not yet known, for FillSequenceNumbers to fill; a record number of 0 flags the row as inserted
// rather than current.
void TTdbDataSet::FetchRow(TRecordBuffer buffer) {
  DropBlobCache(buffer);
  std::memset(buffer, 0, std::size_t(FRecordSize));
  for (int i = 0; i < GetFieldCount(); ++i) {
    const TField& field = GetField(i);
    const int no = field.GetFieldNo();
    // Fields without a slot, blobs among them, are skipped; blobs load later through BlobValue.
    if (no <= 0 || std::size_t(no) >= FFieldOffsets.size() || !FFieldOffsets[std::size_t(no)]) continue;
    ReadFieldValue(FFieldDefsTdb[std::size_t(no - 1)], field, buffer + *FFieldOffsets[std::size_t(no)]);
  }
  const std::int32_t recordNo = TdbTableGetRecordNo(FTableHdl);
  // A negative record number is an engine error code.
  if (recordNo < 0) RaiseEngine(u"Fetching records", recordNo);
  WriteInt(buffer, FRecInfoOfs, 0);
  buffer[FRecInfoOfs + 4] = std::byte(recordNo != 0 ? bfCurrent : bfInserted);
  WriteInt(buffer, FRecInfoOfs + 5, recordNo);
  buffer[FRecInfoOfs + 9] = std::byte{0};
  WriteInt(buffer, FRelationsOfs, -1);
  GetCalcFields(buffer);
}

// One value of the current row into its slot: a presence byte, then the native
// value. The cursor gives values as text, each kind in its own text form.
void TTdbDataSet::ReadFieldValue(const TTdbFieldDef& def, const TField& field, std::byte* slot) {
  // Room for four UTF-8 bytes per character plus 64 for kinds whose Size is 0. Example: Size 40
  // gives 224 bytes.
  std::string text(std::size_t(std::max(def.Size, 0) * 4 + 64), '\0');
  const std::int16_t isNull = TdbTableGetFieldText(FTableHdl, std::int16_t(def.FieldNo), text.data(),
                                                   std::int32_t(text.size()));
  if (isNull < 0) RaiseEngine(u"Reading Data", isNull);
  // 1 means null: the presence byte stays 0 from FetchRow's clearing and the value is left zero.
  if (isNull == 1) return;
  // The engine writes a C string; the text ends at its first zero byte.
  text.resize(std::strlen(text.c_str()));
  std::byte* value = slot + 1;
  bool present = true;
  switch (field.GetDataType()) {
    case ftString: case ftWideString: case ftGuid: case ftFixedChar: {
      std::u16string wide = tdb::TdbUtf8ToUtf16(text);
      // Cut to the field's size in UTF-16 units; the rest of the slot stays zero from FetchRow,
      // which ends the text for FieldText.
      wide.resize(std::min<std::size_t>(wide.size(), std::size_t(field.GetSize())));
      std::memcpy(value, wide.data(), wide.size() * 2);
      break;
    }
    case ftSmallint: case ftWord: present = StoreNumber<std::int16_t>(text, value); break;
    case ftByte: present = StoreNumber<std::uint8_t>(text, value); break;
    case ftInteger: case ftAutoInc: present = StoreNumber<std::int32_t>(text, value); break;
    case ftLargeint: present = StoreNumber<std::int64_t>(text, value); break;
    case ftFloat: present = StoreNumber<double>(text, value); break;
    case ftBoolean: {
      // Only these three spellings count as true; any other text, "false" or "0" among them, is
      // stored as 0.
      const std::int16_t flag = (text == "true" || text == "True" || text == "1") ? 1 : 0;
      std::memcpy(value, &flag, 2);
      break;
    }
    case ftDate: case ftTime: case ftDateTime: present = StoreDateTime(field.GetDataType(), text, value); break;
    default:
      present = false;
  }
  // A value that does not parse is stored as absent, so the field reads as null instead of
  // raising.
  slot[0] = present ? std::byte{1} : std::byte{0};
}

void TTdbDataSet::InternalFirst() {
  // Sends the filter, then only marks BOT; the next GetRecord with gmNext moves to the first row.
  ApplyFilter();
  FOutOfTableState = ootBOT;
}

void TTdbDataSet::InternalLast() {
  // As InternalFirst, but at EOT so the next gmPrior lands on the last row.
  ApplyFilter();
  FOutOfTableState = ootEOT;
}

void TTdbDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  ApplyRecordChanges();
  const std::int32_t recordNo = BufferRecordNo(buffer);
  // A buffer without a record number, such as an empty or unposted one, leaves the cursor where it
  // is.
  if (recordNo <= 0) return;
  // The cursor moves only when it stands elsewhere; when the move fails the dataset is left at
  // EOT.
  if (TdbTableGetRecordNo(FTableHdl) != recordNo && TdbTableSetRecNo(FTableHdl, recordNo) < 0) {
    FOutOfTableState = ootEOT;
    return;
  }
  FOutOfTableState = ootNone;
}

void TTdbDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  // A bookmark shorter than four bytes is passed on as record 0.
  const std::int32_t recordNo = bookmark.size() >= 4 ? Load32(bookmark.data()) : 0;
  const std::int32_t result = TdbTableSetRecNo(FTableHdl, recordNo);
  if (result < 0) RaiseEngine(u"Going to bookmark", result);
  FOutOfTableState = ootNone;
}

void TTdbDataSet::InternalRefresh() {
  const std::int16_t result = TdbTableRefresh(FTableHdl, 1);
  if (result < 0) RaiseEngine(u"Refreshing", result);
  // A refresh may change which rows pass the client filter, so the cached count is dropped.
  FFilteredRecordCount = -1;
}

bool TTdbDataSet::BookmarkValid(const TBookmark& bookmark) {
  // Valid only when the engine lands on exactly that number; the cursor then goes back to the
  // saved record, and CursorPosChanged makes the framework reposition before its next read.
  if (!IsCursorOpen() || bookmark.size() < 4) return false;
  const std::int32_t recordNo = Load32(bookmark.data());
  if (recordNo <= 0) return false;
  const std::int32_t saved = TdbTableGetRecordNo(FTableHdl);
  const bool valid = TdbTableSetRecNo(FTableHdl, recordNo) == recordNo;
  if (saved > 0) TdbTableSetRecNo(FTableHdl, saved);
  CursorPosChanged();
  return valid;
}

// Bookmarks are record numbers, which do not follow the cursor's order: the
// cursor's sequence numbers of both records decide.
int TTdbDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks are left to the base comparison.
  if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
  const std::int32_t recordA = Load32(a.data());
  const std::int32_t recordB = Load32(b.data());
  // Equal numbers need no engine call.
  if (recordA == recordB) return 0;
  const std::int32_t saved = TdbTableGetRecordNo(FTableHdl);
  std::int32_t sequenceA = 0, sequenceB = 0;
  // A failed move leaves that sequence at 0; a negative sequence is raised only after the cursor
  // is restored. Example: record 7 at position 2 and record 3 at position 5 compare as -1.
  if (TdbTableSetRecNo(FTableHdl, recordA) >= 0) sequenceA = TdbTableGetSequenceNo(FTableHdl);
  if (TdbTableSetRecNo(FTableHdl, recordB) >= 0) sequenceB = TdbTableGetSequenceNo(FTableHdl);
  if (saved > 0) TdbTableSetRecNo(FTableHdl, saved);
  CursorPosChanged();
  if (sequenceA < 0 || sequenceB < 0) RaiseEngine(u"Comparing bookmarks", std::min(sequenceA, sequenceB));
  return sequenceA < sequenceB ? -1 : (sequenceA > sequenceB ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Counting and numbering.

bool TTdbDataSet::IsSequenced() {
  if (!IsCursorOpen()) return false;
  // With a filter handler the visible rows no longer match the engine's positions, so the dataset
  // reports no sequence.
  if (GetFiltered() && GetOnFilterRecord()) return false;
  return TdbTableIsSequenced(FTableHdl) > 0;
}

int TTdbDataSet::GetRecordCount() {
  CheckActive();
  // With a filter handler the count comes from CountFiltered and is cached until something resets
  // FFilteredRecordCount to -1.
  if (GetFiltered() && GetOnFilterRecord()) {
    if (FFilteredRecordCount < 0) FFilteredRecordCount = CountFiltered();
    return FFilteredRecordCount;
  }
  // Without a handler the engine counts, so its own SQL filter is taken into account.
  const std::int32_t count = TdbTableGetRowCount(FTableHdl);
  if (count < 0) RaiseEngine(u"Counting records", count);
  return count;
}

// Every row offered to the client filter once, the cursor put back afterwards.
int TTdbDataSet::CountFiltered() {
  const std::int32_t saved = TdbTableGetRecordNo(FTableHdl);
  const TOutOfTable savedState = FOutOfTableState;
  // A private buffer laid out like any record buffer, so FetchRow and FilterRecord can work on it
  // without touching the framework's buffers.
  std::vector<std::byte> scratch(static_cast<std::size_t>(FRecBufSize));
  AllocRecordBuffer(scratch.data());
  int count = 0;
  // Walks the engine's order and filter from the first row until any negative result, past-end or
  // error alike.
  for (std::int16_t step = TdbTableFirst(FTableHdl); step >= 0; step = TdbTableMoveBy(FTableHdl, 1)) {
    FetchRow(scratch.data());
    if (FilterRecord(scratch.data())) ++count;
  }
  FreeRecordBuffer(scratch.data());
  // The saved record comes back only if there was one; the out-of-table state is restored too, and
  // CursorPosChanged makes the framework reposition.
  if (saved > 0) TdbTableSetRecNo(FTableHdl, saved);
  FOutOfTableState = savedState;
  CursorPosChanged();
  return count;
}

void TTdbDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  // The handler decides what counts, so a new one voids the cached count.
  FFilteredRecordCount = -1;
  TDataSet::SetOnFilterRecord(std::move(handler));
}

void TTdbDataSet::SetFiltered(bool value) {
  FFilteredRecordCount = -1;
  TDataSet::SetFiltered(value);  // moves to the first row, which the cursor's filter must have decided
}

void TTdbDataSet::SetFilterText(std::u16string_view text) {
  TDataSet::SetFilterText(text);
  // First runs InternalFirst, which sends the new condition to the cursor at once.
  if (GetActive() && GetFiltered()) First();
}

void TTdbDataSet::SetFilterOptions(unsigned options) {
  TDataSet::SetFilterOptions(options);
  // Options change the filter mode, so they are sent the same way through First.
  if (GetActive() && GetFiltered()) First();
}

std::int16_t TTdbDataSet::FilterMode(unsigned options) {
  // Base 65, plus 16 when case-insensitive, plus 32 unless partial compare is off. Example:
  // default options give 65+32 = 97; case-insensitive with partial compare gives 113.
  return std::int16_t(65 + ((options & foCaseInsensitive) ? 16 : 0) + ((options & foNoPartialCompare) ? 0 : 32));
}

// Every filtered walk starts at InternalFirst or InternalLast, which set the
// cursor's filter first: the condition, or none when not filtered.
void TTdbDataSet::ApplyFilter() {
  const std::u16string condition = GetFiltered() ? GetFilter() : std::u16string();
  // An unchanged condition and mode send nothing, so repeated First calls cost no engine round.
  if (condition == FAppliedFilter && FilterMode(GetFilterOptions()) == FAppliedFilterMode) return;
  const std::string text = tdb::TdbUtf16ToUtf8(condition);
  std::int16_t result = TdbTableSetSQLFilter(FTableHdl, text.c_str(), FilterMode(GetFilterOptions()), 1);
  // The filter is activated only when the condition was accepted; either failure raises before the
  // applied values are stored, so the next call tries again.
  if (result >= 0) result = TdbTableActivateFilter(FTableHdl);
  if (result < 0) RaiseEngine(u"Setting filter", result);
  FAppliedFilter = condition;
  FAppliedFilterMode = FilterMode(GetFilterOptions());
  FFilteredRecordCount = -1;
}

void TTdbDataSet::FillSequenceNumbers() {
  // For each buffer whose sequence is still 0, the sequence is looked up: through the engine on a
  // sequenced cursor, otherwise the record number is used; CursorPosChanged then makes the
  // framework reposition.
  const bool sequenced = TdbTableIsSequenced(FTableHdl) > 0;
  const int active = GetActiveRecord();
  for (int i = 0; i < GetBufferedRecordCount(); ++i) {
    TRecordBuffer buffer = GetBuffer(i);
    if (ReadInt(buffer, FRecInfoOfs) != 0) continue;
    std::int32_t sequence = BufferRecordNo(buffer);
    // If the move fails, the record number stays as the sequence.
    if (sequenced && TdbTableSetRecNo(FTableHdl, BufferRecordNo(buffer)) >= 0)
      sequence = TdbTableGetSequenceNo(FTableHdl);
    WriteInt(buffer, FRecInfoOfs, sequence);
  }
  CursorPosChanged();
  (void)active;
}

int TTdbDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer buffer = GetActiveRecordBuffer();
  // Only current rows have a number; inserted, BOF and EOF buffers give -1.
  if (!buffer || GetBookmarkFlag(buffer) != bfCurrent) return -1;
  // 0 means unknown, and filling it fills every buffered row in one pass.
  if (ReadInt(buffer, FRecInfoOfs) == 0) FillSequenceNumbers();
  return ReadInt(buffer, FRecInfoOfs);
}

void TTdbDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  // Without a sequence order the record number serves as the position, so SetRecordNo does the
  // work.
  if (TdbTableIsSequenced(FTableHdl) <= 0) {
    SetRecordNo(value);
    return;
  }
  const std::int32_t result = TdbTableSetSequenceNo(FTableHdl, value);
  if (result < 0) DatabaseErrorFmt(SRecordNumberNotFound, {value});
  FOutOfTableState = ootNone;
  // Rebuilds the buffers around the row the engine moved to.
  Resync(rmCenter);
}

std::int32_t TTdbDataSet::GetRecordNo() {
  CheckActive();
  // Pending changes first, so a record moved into a freed number reports its new one.
  ApplyRecordChanges();
  TRecordBuffer buffer = GetActiveRecordBuffer();
  return buffer ? BufferRecordNo(buffer) : -1;
}

void TTdbDataSet::SetRecordNo(std::int32_t value) {
  CheckBrowseMode();
  const std::int32_t result = TdbTableSetRecNo(FTableHdl, value);
  // The engine returns the number it reached; anything else is not found. Past-end and -12 give
  // only the not-found message, other negative codes raise the engine's error.
  if (result != value) {
    if (result < 0 && result != kPastEnd && result != -12)
      RaiseEngine(tdb::TdbFormat(u"Setting to record number %d", {value}), result);
    DatabaseErrorFmt(SRecordNumberNotFound, {value});
  }
  FOutOfTableState = ootNone;
  Resync(rmCenter);
}

// ---------------------------------------------------------------------------
// Field values.

const TTdbFieldDef& TTdbDataSet::DefOf(const TField& field) const {
  // at() throws for numbers outside the defs, calc fields at 0 or below included.
  return FFieldDefsTdb.at(std::size_t(field.GetFieldNo() - 1));
}

bool TTdbDataSet::GetFieldData(const TField& field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) return false;
  const int no = field.GetFieldNo();
  // Calc fields come from the area after the record; a blob counts as present when its value is
  // non-empty; other fields go by their presence byte. A null buffer only asks whether a value
  // exists.
  if (no <= 0) return ReadCalcField(record + FRecordSize, field, buffer);
  if (field.IsBlob()) return !BlobValue(record, field).empty();
  if (std::size_t(no) >= FFieldOffsets.size() || !FFieldOffsets[std::size_t(no)]) return false;
  const std::byte* slot = record + *FFieldOffsets[std::size_t(no)];
  if (slot[0] == std::byte{0}) return false;
  if (buffer) std::memcpy(buffer, slot + 1, std::size_t(field.GetDataSize()));
  return true;
}

void TTdbDataSet::SetFieldData(TField& field, const void* buffer) {
  CheckFieldWrite(field, buffer);
  TRecordBuffer record = GetActiveRecordBuffer();
  const int no = field.GetFieldNo();
  // Calc fields may be set in any state; table fields need Edit or Insert.
  if (no <= 0) {
    WriteCalcField(record + FRecordSize, field, buffer);
    return;
  }
  if (GetState() != dsEdit && GetState() != dsInsert) DatabaseError(SNotEditing);
  // Only clearing comes this way, as the stream's write mode does; the value is marked loaded so
  // the engine's value is not read over it.
  if (field.IsBlob()) {  // only clearing comes this way; values come through streams
    TBlobItem& item = BlobItem(record, field);
    item.Value.clear();
    item.Loaded = item.Modified = true;
  } else if (std::size_t(no) < FFieldOffsets.size() && FFieldOffsets[std::size_t(no)]) {
    std::byte* slot = record + *FFieldOffsets[std::size_t(no)];
    slot[0] = buffer ? std::byte{1} : std::byte{0};
    // The slot is zeroed before copying so a shorter string leaves none of the old characters; a
    // null buffer stores null.
    std::memset(slot + 1, 0, std::size_t(field.GetDataSize()));
    if (buffer) std::memcpy(slot + 1, buffer, std::size_t(field.GetDataSize()));
  }
  // Marks the field for WriteChangedFields; the list holds entries only between Edit or Insert and
  // Post or Cancel.
  if (std::size_t(no) < FChangedFields.size()) FChangedFields[std::size_t(no)] = true;
  DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&field));
}

// ---------------------------------------------------------------------------
// Editing.

bool TTdbDataSet::GetCanModify() { return IsCursorOpen() && TdbTableCanModify(FTableHdl) > 0; }

// Byte +9 of the info block, set by ApplyRecordChanges when the engine reports the record deleted.
bool TTdbDataSet::IsDeleted(TRecordBuffer buffer) const { return buffer[FRecInfoOfs + 9] != std::byte{0}; }

void TTdbDataSet::InternalEdit() {
  ApplyRecordChanges();
  if (IsDeleted(ActiveBuffer())) DatabaseError(SRecordDeleted);
  // One flag per field number; Post writes only the flagged fields.
  FChangedFields.assign(FFieldOffsets.size(), false);
}

void TTdbDataSet::InternalInsert() {
  FChangedFields.assign(FFieldOffsets.size(), false);
  // With a copy pending, the new row starts with the copied non-blob values; its blobs come from
  // the source record through FetchBlob.
  if (FCopyBaseRecordNo > 0 && FCopyImage.size() == std::size_t(FRecordSize))
    std::memcpy(ActiveBuffer(), FCopyImage.data(), FCopyImage.size());
}

void TTdbDataSet::AppendCopy() {
  // Remembers the active row's number and its non-blob image, then appends; InternalInsert puts
  // the image into the new buffer. If Append fails, the copy is forgotten so a later plain insert
  // does not pick it up.
  CheckBrowseMode();
  TRecordBuffer source = GetActiveRecordBuffer();
  if (!source || GetBookmarkFlag(source) != bfCurrent) DatabaseError(SDataSetEmpty);
  FCopyBaseRecordNo = BufferRecordNo(source);
  FCopyImage.assign(source, source + FRecordSize);
  // The cursor's duplicate made at Post carries the memos and pictures along;
  // only the fields changed until then are written over it.
  try {
    Append();
  } catch (...) {
    ForgetCopy();
    throw;
  }
}

void TTdbDataSet::ForgetCopy() {
  FCopyBaseRecordNo = 0;
  FCopyImage.clear();
}

// The text the cursor takes for a field's native value in a row image slot
// (the forms the cursor gives when reading).
std::string TTdbDataSet::FieldText(const TField& field, const std::byte* slot) const {
  // Writes the same text forms ReadFieldValue parses; a slot with no presence byte never reaches
  // here.
  const std::byte* value = slot + 1;
  const auto number = [&](auto sample) {
    std::memcpy(&sample, value, sizeof sample);
    if constexpr (std::is_floating_point_v<decltype(sample)>) {
      return EngineFloatText(sample);
    } else {
      return std::to_string(sample);
    }
  };
  char text[40];
  switch (field.GetDataType()) {
    case ftString: case ftWideString: case ftGuid: case ftFixedChar: {
      // Reads the whole slot and ends the text at the first zero, which closes any shorter string.
      std::u16string wide(std::size_t(field.GetSize()), u'\0');
      std::memcpy(wide.data(), value, wide.size() * 2);
      wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
      return tdb::TdbUtf16ToUtf8(wide);
    }
    case ftSmallint: case ftWord: return number(std::int16_t{});
    case ftByte: return number(std::uint8_t{});
    case ftInteger: case ftAutoInc: return number(std::int32_t{});
    case ftLargeint: return number(std::int64_t{});
    case ftFloat: return number(double{});
    case ftBoolean: {
      std::int16_t flag = 0;
      std::memcpy(&flag, value, 2);
      // Any non-zero word gives "true".
      return flag ? "true" : "false";
    }
    case ftDate: case ftTime: case ftDateTime: {
      std::int32_t whole = 0;
      double stamp = 0;
      std::memcpy(&whole, value, 4);
      // A time stamp is a double of milliseconds; dates and times are 32-bit.
      if (field.GetDataType() == ftDateTime) std::memcpy(&stamp, value, 8);
      const TDateTimeParts p = DecodeDateTime(field.GetDataType() == ftDate   ? DaysToDateTime(whole)
                                              : field.GetDataType() == ftTime ? TimeMsToDateTime(whole)
                                                                              : TimeStampMsToDateTime(stamp));
      // Example: day 7, month 3, year 2024 gives "07.03.2024".
      if (field.GetDataType() == ftDate) std::snprintf(text, sizeof text, "%02d.%02d.%04d", p.Day, p.Month, p.Year);
      else if (field.GetDataType() == ftTime)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", p.Hour, p.Minute, p.Second, p.Ms);
      else
        std::snprintf(text, sizeof text, "%02d.%02d.%04d_%02d:%02d:%02d.%03d", p.Day, p.Month, p.Year, p.Hour,
                      p.Minute, p.Second, p.Ms);
      return text;
    }
    default:
      return {};
  }
}

// The fields changed since Edit or Insert, written to the cursor's row.
void TTdbDataSet::WriteChangedFields(TRecordBuffer buffer) {
  // Only fields flagged since Edit or Insert go to the engine: blobs whole by field number, the
  // others as text by field name, a null value as empty text.
  for (int i = 0; i < GetFieldCount(); ++i) {
    TField& field = GetField(i);
    const int no = field.GetFieldNo();
    if (no <= 0 || std::size_t(no) >= FChangedFields.size() || !FChangedFields[std::size_t(no)]) continue;
    std::int32_t result = 0;
    if (field.IsBlob()) {
      const std::string& value = BlobValue(buffer, field);
      // A wide memo holds UTF-16 bytes, so an odd byte count is refused.
      if (field.GetDataType() == ftWideMemo && value.size() % 2 != 0)
        DatabaseErrorFmt(SWideMemoOdd, {field.GetFieldName()});
      // A blob crosses whole: its first two bytes are the type word it is stored with.
      static const char kNone = 0;
      // An empty value still passes a valid pointer, with size 0.
      result = TdbTableSetBlob(FTableHdl, std::int16_t(no), value.empty() ? &kNone : value.data(),
                               std::int32_t(value.size()));
    } else if (FFieldOffsets[std::size_t(no)]) {
      const std::byte* slot = buffer + *FFieldOffsets[std::size_t(no)];
      const std::string text = slot[0] == std::byte{0} ? std::string() : FieldText(field, slot);
      result = TdbTableSetFieldText(FTableHdl, tdb::TdbUtf16ToUtf8(field.GetFieldName()).c_str(), text.c_str());
    }
    if (result < 0) WriteFieldFailed(field, result);
  }
}

// A value the cursor refused: the handler, if any, decides whether the post
// fails, stops silently or goes on without the value.
void TTdbDataSet::WriteFieldFailed(TField& field, std::int32_t result) {
  // The engine error is raised and caught here so the handler sees the exception itself; wfaFail
  // rethrows it, wfaAbort turns it into a silent abort, and any other action goes on with the next
  // field.
  try {
    RaiseEngine(u"Writing record to dataset " + GetName(), result);
  } catch (const std::exception& error) {
    if (!FOnWriteFieldError) throw;
    TTdbWriteFieldErrorAction action = wfaFail;
    FOnWriteFieldError(*this, field, error, action);
    if (action == wfaFail) throw;
    if (action == wfaAbort) throw EAbort();
  }
}

void TTdbDataSet::InternalPost() {
  // For an edit the cursor goes to the row and enters edit mode; for an insert it appends, or for
  // a copy moves to the source and appends its duplicate. Changed fields follow, and any failure
  // after that is cancelled in the engine before rethrowing.
  TDataSet::InternalPost();
  TRecordBuffer buffer = ActiveBuffer();
  const bool inserting = GetState() == dsInsert;
  if (!inserting) InternalSetToRecord(buffer);
  std::int32_t result = 0;
  if (!inserting) result = TdbTableEdit(FTableHdl);
  else if (FCopyBaseRecordNo == 0) result = TdbTableAppend(FTableHdl);
  else if (FCopyBaseRecordNo < 0) DatabaseError(SRecordDeleted);  // the copied row is gone
  else if ((result = TdbTableSetRecNo(FTableHdl, FCopyBaseRecordNo)) >= 0) result = TdbTableAppendDuplicate(FTableHdl);
  if (result < 0) RaiseEngine(inserting ? u"Appending record to dataset " + GetName() : std::u16string(u"Entering record"), result);
  try {
    WriteChangedFields(buffer);
    result = inserting ? TdbTableAppendConfirm(FTableHdl) : TdbTableEditConfirm(FTableHdl);
    if (result < 0) RaiseEngine(u"Writing record to dataset " + GetName(), result);
  } catch (...) {
    if (inserting) TdbTableAppendCancel(FTableHdl);
    else TdbTableEditCancel(FTableHdl);
    throw;
  }
  FChangedFields.clear();
  ForgetCopy();
  // Any post may change the filtered count.
  FFilteredRecordCount = -1;
  // The posted row's buffer is refilled from the cursor, which stands on it.
  FOutOfTableState = ootNone;
}

void TTdbDataSet::InternalCancel() {
  FChangedFields.clear();
  ForgetCopy();
  // The active buffer's cached blobs may hold unposted edits, so they are dropped and reload from
  // the engine.
  DropBlobCache(ActiveBuffer());
}

void TTdbDataSet::InternalDelete() {
  // Checked before anything moves the cursor.
  if (!GetCanModify()) DatabaseError(SDataSetReadOnly);
  ApplyRecordChanges();
  TRecordBuffer buffer = ActiveBuffer();
  // A row already deleted by another client cannot be deleted again.
  if (IsDeleted(buffer)) DatabaseError(SRecordDeleted);
  InternalSetToRecord(buffer);
  const std::int16_t result = TdbTableDeleteRecord(FTableHdl);
  if (result < 0) RaiseEngine(u"Deleting record", result);
  FFilteredRecordCount = -1;
}

// ---------------------------------------------------------------------------
// Change notification.

void TTdbDataSet::RecordsChanged(std::int32_t, std::int16_t, std::int32_t deleted, std::int32_t moved, void* self) {
  // Engine callback with this dataset as its context. Each change is queued under the lock; only
  // on the opening thread is the queue applied at once, elsewhere it waits for the next call of
  // ApplyRecordChanges.
  auto& dataSet = *static_cast<TTdbDataSet*>(self);
  {
    std::lock_guard lock(dataSet.FChangesLock);
    dataSet.FPendingChanges.push_back({deleted, moved});
  }
  if (std::this_thread::get_id() == dataSet.FOwnerThread) dataSet.ApplyRecordChanges();
}

// A buffer holding the deleted record is marked deleted (Edit and Delete refuse
// it); one holding the moved record takes the freed number. Positions in the
// cursor's order after the deleted row shift, so sequence numbers are worked out
// again; without an order, the record number is the sequence number.
void TTdbDataSet::ApplyRecordChanges() {
  std::vector<TRecordChange> changes;
  {
    std::lock_guard lock(FChangesLock);
    // Swapped under the lock, then worked on outside it, so a callback during the work queues
    // again without waiting.
    changes.swap(FPendingChanges);
  }
  // Changes for a closed cursor are dropped.
  if (changes.empty() || !IsCursorOpen()) return;
  // No engine call here: this may run inside the cursor's deletion.
  const bool sequenced = FSequencedCursor;
  for (const TRecordChange& change : changes) {
    for (int i = 0; i < GetBufferedRecordCount(); ++i) {
      TRecordBuffer buffer = GetBuffer(i);
      const std::int32_t recordNo = BufferRecordNo(buffer);
      if (recordNo <= 0) continue;
      // Example: record 5 deleted and record 9 moved into number 5 mark a buffer holding 5 as
      // deleted and give a buffer holding 9 the number 5.
      if (recordNo == change.Deleted) {
        buffer[FRecInfoOfs + 9] = std::byte{1};
      } else if (change.Moved > 0 && recordNo == change.Moved) {
        WriteInt(buffer, FRecInfoOfs + 5, change.Deleted);
        if (!sequenced) WriteInt(buffer, FRecInfoOfs, change.Deleted);
      }
      // On a sequenced cursor every known sequence is reset to 0, so GetRecNo asks the engine
      // again.
      if (sequenced && ReadInt(buffer, FRecInfoOfs) > 0) WriteInt(buffer, FRecInfoOfs, 0);
    }
    // The row a copy being appended comes from: gone, the post fails rather
    // than duplicate whatever took its number.
    if (FCopyBaseRecordNo == change.Deleted) FCopyBaseRecordNo = -1;
    else if (change.Moved > 0 && FCopyBaseRecordNo == change.Moved) FCopyBaseRecordNo = change.Deleted;
  }
  // A deletion elsewhere changes the filtered count.
  FFilteredRecordCount = -1;
}

// ---------------------------------------------------------------------------
// Memo and blob values.

int TTdbDataSet::BlobIndexOf(const TField& field) const {
  const int no = field.GetFieldNo();
  // -1 for calc fields, out-of-range numbers and non-blob fields, whose entries ComputeLayout
  // leaves at -1.
  if (no <= 0 || std::size_t(no) >= FBlobFieldIndex.size()) return -1;
  return FBlobFieldIndex[std::size_t(no)];
}

// Each buffer gets one slot in FBlobInfoList, a TBlobSlot with one item per blob field, made on
// first access. Items load from the engine once, so later reads and stream writes share the cached
// value; non-blob fields and a null buffer read as empty.
const std::string& TTdbDataSet::BlobValue(TRecordBuffer buffer, const TField& field) {
  static const std::string kEmpty;
  const int index = BlobIndexOf(field);
  if (index < 0 || !buffer) return kEmpty;
  std::int32_t slot = ReadInt(buffer, FBlobCacheOfs);
  if (slot < 0 || std::size_t(slot) >= FBlobInfoList.size() || !FBlobInfoList[std::size_t(slot)]) {
    // A slot freed by DropBlobCache is reused before the list grows.
    auto free = std::find(FBlobInfoList.begin(), FBlobInfoList.end(), nullptr);
    if (free == FBlobInfoList.end()) {
      const std::size_t used = FBlobInfoList.size();
      FBlobInfoList.resize(used + kBlobSlotGrowth);
      free = FBlobInfoList.begin() + std::ptrdiff_t(used);
    }
    *free = std::make_unique<TBlobSlot>(std::size_t(FBlobFieldCount));
    // The slot's index is kept in the buffer, so the buffer finds its cache again.
    slot = std::int32_t(free - FBlobInfoList.begin());
    WriteInt(buffer, FBlobCacheOfs, slot);
  }
  TBlobItem& item = (*FBlobInfoList[std::size_t(slot)])[std::size_t(index)];
  if (!item.Loaded) {
    item.Value = FetchBlob(buffer, field);
    item.Loaded = true;
  }
  return item.Value;
}

TTdbDataSet::TBlobItem& TTdbDataSet::BlobItem(TRecordBuffer buffer, const TField& field) {
  // Goes through BlobValue so the slot exists and the value is loaded before it is changed.
  BlobValue(buffer, field);  // makes the buffer's slot and loads the value
  return (*FBlobInfoList[std::size_t(ReadInt(buffer, FBlobCacheOfs))])[std::size_t(BlobIndexOf(field))];
}

// Reads a value from the engine with the cursor on the buffer's record, and puts
// the cursor back where it stood, also when the read fails.
std::string TTdbDataSet::FetchBlob(TRecordBuffer buffer, const TField& field) {
  const TTdbFieldDef& def = DefOf(field);
  const std::int16_t fieldNo = std::int16_t(def.FieldNo);
  // The cursor's own position, to return to after reading.
  const std::int32_t saved = TdbTableGetRecordNo(FTableHdl);
  // A copy being appended shows the memos and pictures of the row it copies.
  const bool copy = GetState() == dsInsert && buffer == ActiveBuffer() && FCopyBaseRecordNo > 0;
  const std::int32_t wanted = copy ? FCopyBaseRecordNo : BufferRecordNo(buffer);
  // A buffer without a record, such as a new one, has no stored value.
  if (wanted <= 0) return {};
  const bool moved = saved != wanted;
  // Puts the cursor back on the saved record when the function leaves by any path, exceptions
  // included, but only when it moved.
  struct TRestore {
    std::int16_t Table;
    std::int32_t Record;
    bool Active;
    ~TRestore() {
      if (Active && Record > 0) TdbTableSetRecNo(Table, Record);
    }
  } restore{FTableHdl, saved, moved};
  if (moved && TdbTableSetRecNo(FTableHdl, wanted) < 0) return {};
  std::int16_t blobType = 0;
  const std::int32_t size = TdbTableInitGetBlob(FTableHdl, fieldNo, -1, &blobType);
  if (size < 0) RaiseEngine(u"Reading blob", size);
  // Size 0 means no value; a negative size was raised above.
  if (size == 0) return {};
  const bool isBlob = def.EngineType == 11;
  // Engine types 11, 7 and 19 are read; any other column kind gives an empty value.
  if (!isBlob && def.EngineType != 7 && def.EngineType != 19) return {};
  // A blob gets two leading bytes for the type word the engine reports; a memo is its content
  // alone.
  std::string value(std::size_t(size) + (isBlob ? 2 : 0), '\0');
  char* content = value.data() + (isBlob ? 2 : 0);
  const std::int32_t read = TdbTablePerformGetBlob(FTableHdl, content, size);
  if (read < 0) RaiseEngine(isBlob ? u"Reading blob" : u"Reading memo", read);
  value.resize(std::size_t(read) + (isBlob ? 2 : 0));
  if (!isBlob) return value;
  value[0] = char(blobType & 0xFF);
  value[1] = char((blobType >> 8) & 0xFF);
  // An odd type word marks a link: the name stands from byte 4 and the linked file's content is
  // appended to the value.
  if ((blobType & 1) == 0) return value;
  // A link: the file's content follows the name.
  const std::string name = value.size() > 4 ? value.substr(4) : std::string();
  value += ResolveLinkedFile(name);
  return value;
}

// One base for linked files in both directions: the database's directory (a
// single file's parent directory, or the directory database itself).
std::filesystem::path TTdbDataSet::LinkBase() const {
  // With no database the location is empty and names resolve against the process's working
  // directory.
  const std::filesystem::path location = tdb::TdbUtf16ToUtf8(FDatabase ? FDatabase->GetLocation() : std::u16string());
  return FDatabase && FDatabase->GetDatabaseType() == dbtSingleFile ? location.parent_path() : location;
}

std::string TTdbDataSet::ResolveLinkedFile(std::string_view name) const {
  namespace fs = std::filesystem;
  // Relative names are taken from LinkBase, absolute ones as they are.
  const fs::path file = fs::path(std::string(name)).is_absolute() ? fs::path(std::string(name)) : LinkBase() / std::string(name);
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened raises, naming the full path.
  if (!in) DatabaseErrorFmt(SLinkedBlobMissing, {file.string()});
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<TStream> TTdbDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TTdbBlobStream>(*this, field, mode);
}

std::u16string TTdbDataSet::GetLinkedBlobFileName(TField& field) {
  const std::string& value = BlobValue(GetActiveRecordBuffer(), field);
  if (value.size() <= 4 || (std::uint8_t(value[0]) & 1) == 0) return {};
  // The name's length is little-endian in bytes 2 and 3. Example: bytes 0x0A, 0x00 give a ten-byte
  // name from byte 4.
  const std::size_t length = std::uint8_t(value[2]) | (std::size_t(std::uint8_t(value[3])) << 8);
  return tdb::TdbUtf8ToUtf16(value.substr(4, length));
}

// The value of a link: header 1, the name's 16-bit length, the name. The name
// is a path, so it is kept in the file system's UTF-8.
void TTdbDataSet::LinkBlob(TField& field, std::u16string_view fileName) {
  namespace fs = std::filesystem;
  // Checks run before anything changes: an empty name, a non-blob field, a read-only field and a
  // dataset not in Edit or Insert all raise.
  if (fileName.empty()) DatabaseError(SLinkNameEmpty);
  if (field.GetDataType() != ftBlob || BlobIndexOf(field) < 0)
    DatabaseErrorFmt(SFieldAccessError, {field.GetDisplayName(), std::u16string_view(u"Blob")});
  if (field.GetReadOnly()) DatabaseErrorFmt(SFieldReadOnly, {field.GetDisplayName()});
  if (GetState() != dsEdit && GetState() != dsInsert) DatabaseError(SNotEditing);
  fs::path path(tdb::TdbUtf16ToUtf8(fileName));
  if (path.is_absolute()) {
    // lexically_relative gives an empty path when no relative form exists, and the absolute path
    // is then kept.
    const fs::path relative = path.lexically_normal().lexically_relative(LinkBase().lexically_normal());
    if (!relative.empty()) path = relative;
  }
  const std::string name = path.string();
  if (name.size() > 0xFFFF) DatabaseErrorFmt(SLinkNameTooLong, {fileName});
  // Example: "a.png" gives the bytes 01 00 05 00, then the five bytes of the name.
  std::string value = {'\x01', '\0', char(name.size() & 0xFF), char(name.size() >> 8)};
  value += name;
  TRecordBuffer record = ActiveBuffer();
  TBlobItem& item = BlobItem(record, field);
  item.Value = std::move(value);
  item.Loaded = item.Modified = true;
  const int no = field.GetFieldNo();
  // Marked changed like any field set, so Post writes the link.
  if (std::size_t(no) < FChangedFields.size()) FChangedFields[std::size_t(no)] = true;
  DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&field));
}

// ---------------------------------------------------------------------------
// The blob stream.

TTdbBlobStream::TTdbBlobStream(TTdbDataSet& dataSet, TField& field, TBlobStreamMode mode)
    : FDataSet(dataSet), FField(field) {
  if (mode != bmRead) {
    // Checked before anything is touched, so a refused write leaves the value be.
    if (field.GetReadOnly()) DatabaseErrorFmt(SFieldReadOnly, {field.GetDisplayName()});
    if (dataSet.GetState() != dsEdit && dataSet.GetState() != dsInsert) DatabaseError(SNotEditing);
  }
  // Without an active buffer the stream stays unopened and reads and writes do nothing.
  FBuffer = dataSet.GetActiveRecordBuffer();
  if (!FBuffer) return;
  // Write mode starts from an empty value marked changed; a blob keeps two zero bytes for its type
  // word.
  if (mode == bmWrite) {
    dataSet.SetFieldData(field, nullptr);  // an empty, changed value
    if (field.GetDataType() == ftBlob) Item().Value.assign(2, '\0');
  }
  FWritable = mode != bmRead;
  const std::string& value = Value();
  // The type word gives the format as (header+1)/2 and embedding when header+1 is odd. Example:
  // header 2 gives format 1, embedded, data from byte 2; header 1 gives format 1, a link, with
  // data after the 4-byte header and the name.
  if (field.GetDataType() == ftBlob && value.size() >= 2) {
    const std::int16_t header = std::int16_t(std::uint8_t(value[0]) | (std::uint8_t(value[1]) << 8));
    FFormat = TTdbBlobFormat((header + 1) / 2);
    FEmbedded = (header + 1) % 2 != 0;
    const std::size_t linkLength =
        value.size() >= 4 ? (std::uint8_t(value[2]) | (std::size_t(std::uint8_t(value[3])) << 8)) : 0;
    FStartPos = FEmbedded ? 2 : std::int64_t(std::min(value.size(), 4 + linkLength));
  }
  // Positions are offsets into the whole value; Seek reports them from FStartPos, so callers never
  // see the header.
  FPosition = FStartPos;
  FOpened = true;
}

const std::string& TTdbBlobStream::Value() const { return FDataSet.BlobValue(FBuffer, FField); }

std::int64_t TTdbBlobStream::Read(void* buffer, std::int64_t count) {
  if (!FOpened || !FBuffer) return 0;
  const std::string& value = Value();
  // A position past the end reads nothing rather than failing.
  const std::int64_t available = std::max<std::int64_t>(0, std::int64_t(value.size()) - FPosition);
  count = std::clamp<std::int64_t>(count, 0, available);
  if (count > 0) std::memcpy(buffer, value.data() + FPosition, std::size_t(count));
  FPosition += count;
  return count;
}

TTdbDataSet::TBlobItem& TTdbBlobStream::Item() const { return FDataSet.BlobItem(FBuffer, FField); }

std::int64_t TTdbBlobStream::Write(const void* buffer, std::int64_t count) {
  if (!FOpened || !FBuffer || !FWritable || count <= 0) return 0;
  TTdbDataSet::TBlobItem& item = Item();
  // Writing past the end pads the gap with zeros; the bytes under the written range are replaced
  // and the rest kept. Example: "abcd" at position 1 with "XY" gives "aXYd".
  if (std::size_t(FPosition) > item.Value.size()) item.Value.resize(std::size_t(FPosition), '\0');
  item.Value.replace(std::size_t(FPosition), std::min<std::size_t>(std::size_t(count), item.Value.size() - std::size_t(FPosition)),
                     static_cast<const char*>(buffer), std::size_t(count));
  item.Modified = true;
  FPosition += count;
  return count;
}

std::int64_t TTdbBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // soEnd counts from the value's full size, header included, and the result is again relative to
  // FStartPos.
  if (origin == soBeginning) FPosition = FStartPos + offset;
  else if (origin == soCurrent) FPosition += offset;
  else FPosition = std::int64_t(FBuffer ? Value().size() : 0) + offset;
  return FPosition - FStartPos;
}

std::u16string TTdbBlobStream::ReadWideString(std::int64_t count) {
  // An odd byte count is rounded up to a whole character.
  std::u16string text(std::size_t((count + 1) / 2), u'\0');
  if (text.empty() || !FBuffer) return text;
  const std::string& value = Value();
  std::memcpy(text.data(), value.data(), std::min<std::size_t>(std::size_t(count), value.size()));
  return text;
}

// ---------------------------------------------------------------------------
// The memo and blob field.

std::string TTdbBlobField::ReadAll() const {
  // Outside an open TTdbDataSet the value reads as empty.
  auto* dataSet = dynamic_cast<TTdbDataSet*>(GetDataSet());
  if (!dataSet || !dataSet->GetActive()) return {};
  auto stream = dataSet->CreateBlobStream(const_cast<TTdbBlobField&>(*this), bmRead);
  return stream->ReadAll();
}

std::u16string TTdbBlobField::GetAsWideString() const {
  const std::string bytes = ReadAll();
  // Bytes taken as UTF-16 in native order; an odd last byte fills half a character and the other
  // half stays zero.
  std::u16string text((bytes.size() + 1) / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), bytes.size());
  return text;
}

std::u16string TTdbBlobField::GetAsString() const {
  // Wide memos hold UTF-16 bytes and need no code page.
  if (GetDataType() == ftWideMemo) return GetAsWideString();
  auto* dataSet = dynamic_cast<TTdbDataSet*>(GetDataSet());
  const std::string bytes = ReadAll();
  if (GetDataType() == ftMemo && dataSet && GetFieldNo() > 0) {
    // A memo decodes with its column's code page when one is found; otherwise, and for other blob
    // kinds, the bytes are read as 1252.
    if (const auto* page = tdb::TTdbCodePage::Find(dataSet->DefOf(*this).CodePage)) return page->ToUnicode(bytes);
  }
  return tdb::TdbCp1252ToUtf16(bytes);
}

void TTdbBlobField::SetAsString(std::u16string_view value) {
  auto* dataSet = dynamic_cast<TTdbDataSet*>(GetDataSet());
  // The reverse of GetAsString: a memo with a known code page is encoded with it; anything else
  // goes to the base field.
  if (GetDataType() == ftMemo && dataSet && GetFieldNo() > 0) {
    if (const auto* page = tdb::TTdbCodePage::Find(dataSet->DefOf(*this).CodePage)) {
      SetAsBytes(page->FromUnicode(value));
      return;
    }
  }
  TBlobField::SetAsString(value);
}

TVariant TTdbBlobField::GetAsVariant() const {
  if (IsNull()) return {};
  // A null field gives an empty variant; a blob gives its bytes, type word included, and memos
  // their text.
  if (GetDataType() == ftBlob) return TBlobData(ReadAll());
  return GetAsString();
}

}  // namespace tdbc
