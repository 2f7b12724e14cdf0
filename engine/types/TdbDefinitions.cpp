// Column, key and table definitions (see TdbDefinitions.h).
//
// Relies on the interned types of TdbData and on TdbCommon for errors.
#include "TdbDefinitions.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "TdbCodePage.h"
#include "TdbCommon.h"
#include "TdbDataPrivate.h"

namespace tdb {

using data::IntText;
using data::Trimmed;

namespace {

// Strings and wide strings are the codes that get a length prefix and are measured in characters
// in sort levels; memo, blob and wide memo are kept out of the null-flag-byte rules below.
bool IsStringColumn(int16_t code) { return code == ctString || code == ctWideString; }
bool IsBlobColumn(int16_t code) { return code == ctMemo || code == ctBlob || code == ctWideMemo; }

// Accepts only 1 to 9 decimal digits, so the result is at most 999,999,999 and cannot overflow
// int32. Any other character, or empty text, returns false; value may then be partly set, so
// callers read it only on success.
bool ParseNumber(std::u16string_view text, int32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

// Types travel in the in-process stream form as a 32-bit handle of this table.
class TTypeHandles {
 public:
  // Never destroyed, as the types it names (see TTdbTypeCache).
  static TTypeHandles& Instance() {
    // The table is created once and never freed, so handles stay valid for the whole process,
    // including during static destruction.
    static TTypeHandles& handles = *new TTypeHandles;
    return handles;
  }
  // Handles are numbered in the order types are first seen: the first type gets 0, the next new
  // type gets 1, and so on. A type seen again gets its earlier handle. A handle means something
  // only in the process that issued it, because the map is keyed by the type's address.
  uint32_t HandleOf(const TTdbDataType* type) {
    std::lock_guard<std::mutex> lock(FMutex);
    auto [it, added] = FIds.try_emplace(type, uint32_t(FTypes.size()));
    if (added) FTypes.push_back(type);
    return it->second;
  }
  // The only check is that the handle was issued; an out-of-range handle from a damaged stream
  // throws instead of indexing past FTypes.
  const TTdbDataType* TypeOf(uint32_t handle) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (handle >= FTypes.size()) throw Exception(u"Invalid type reference in definition stream");
    return FTypes[handle];
  }

 private:
  // Guards both containers together, so the map and the vector always hold the same set of types.
  std::mutex FMutex;
  // Type to handle, used when writing.
  std::map<const TTdbDataType*, uint32_t> FIds;
  // Handle to type, indexed by handle, used when reading.
  std::vector<const TTdbDataType*> FTypes;
};

}  // namespace

// The comparison ignores case using default case folding, so definition names that differ only in
// case are treated as the same name. The strings need not be null-terminated because their lengths
// are passed.
bool SameDefName(std::u16string_view a, std::u16string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), U_FOLD_CASE_DEFAULT,
                          &status) == 0;
}

// ---------------------------------------------------------------------------
// Stream.

void TTdbMemoryStream::WriteInt(int64_t value, int bytes) {
  // Little-endian, low byte first; the value is cut to the given byte count. For example, 0x1234
  // with 2 bytes appends 0x34 then 0x12.
  for (int i = 0; i < bytes; ++i) FBytes.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

// Rebuilds a little-endian value by reading from the highest byte down, then sign-extends from the
// top bit of the last byte read. For example, bytes FE FF read as 2 bytes give 0xFFFE; bit 15 is
// set, so the result is -2.
int64_t TTdbMemoryStream::ReadInt(int bytes) {
  // The bounds check comes before any byte is read, so a short stream throws and FPos is left
  // unchanged.
  if (FPos + size_t(bytes) > FBytes.size()) throw Exception(u"Stream read error");
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | FBytes[FPos + size_t(i)];
  FPos += size_t(bytes);
  // An 8-byte read already fills the 64 bits and needs no extension. This shift also keeps the
  // 64-bit shift count below 64.
  if (bytes < 8 && (v >> (bytes * 8 - 1)) & 1) v |= ~uint64_t(0) << (bytes * 8);
  return int64_t(v);
}

// The layout is a 4-byte count of UTF-16 code units followed by 2 bytes per unit, which is the
// layout ReadString expects.
void TTdbMemoryStream::WriteString(std::u16string_view text) {
  WriteInt(int64_t(text.size()), 4);
  for (char16_t c : text) WriteInt(c, 2);
}

std::u16string TTdbMemoryStream::ReadString() {
  int64_t length = ReadInt(4);
  // A negative count or a count longer than the remaining bytes throws before the string is
  // allocated, so a damaged length cannot cause a huge allocation.
  if (length < 0 || FPos + size_t(length) * 2 > FBytes.size()) throw Exception(u"Stream read error");
  std::u16string text(size_t(length), u'\0');
  for (auto& c : text) c = char16_t(ReadInt(2));
  return text;
}

// ---------------------------------------------------------------------------
// Columns.

TTdbColumnDef::TTdbColumnDef(std::u16string name, const TTdbDataType* dataType, uint32_t options)
    : FName(std::move(name)), FDataType(dataType), FOptions(options) {}

// The calculation is deep-cloned so the copy owns its own instance. All other fields are plain
// values or references to interned types, so they are copied as they are.
TTdbColumnDef::TTdbColumnDef(const TTdbColumnDef& source)
    : FCalculation(source.FCalculation ? source.FCalculation->Clone() : nullptr),
      FName(source.FName),
      FDataType(source.FDataType),
      FSize(source.FSize),
      FOptions(source.FOptions),
      FPosition(source.FPosition),
      FBaseRltnIdx(source.FBaseRltnIdx),
      FBaseFieldNo(source.FBaseFieldNo) {}

TTdbColumnDef::~TTdbColumnDef() = default;

// The factory used for every new or streamed column. It normalises the type and the null-byte bit,
// picks the subclass from the column type code, and sizes the result. Unknown codes return
// nullptr; callers such as TTdbColumnDefs::Add and CreateFromStream turn that into an exception.
std::unique_ptr<TTdbColumnDef> TTdbColumnDef::CreateColumnDef(std::u16string name, const TTdbDataType* dataType,
                                                              uint32_t options) {
  // A null-typed column is stored as a byte column at the same level, so it still gets a real
  // slot.
  if (dataType->GetColumnType() == ctNullType)
    dataType = TTdbDataType::GetDataType(ctByte, false, dataType->GetLevel());
  int16_t code = dataType->GetColumnType();
  // Blob-like columns never carry the tcoNullByte bit. Every other column takes the bit from
  // whether its type writes a null flag byte, whatever the caller passed.
  if (IsBlobColumn(code) || !dataType->GetHasNullByte()) options &= ~uint32_t(tcoNullByte);
  else options |= tcoNullByte;
  std::unique_ptr<TTdbColumnDef> def;
  switch (code) {
    case ctChar: case ctString: case ctMemo: case ctWideString: case ctWideMemo:
      def = std::make_unique<TTdbTextColumnDef>(std::move(name), dataType, options);
      break;
    case ctFloat: def = std::make_unique<TTdbNumberColumnDef>(std::move(name), dataType, options); break;
    case ctTime: def = std::make_unique<TTdbTimeColumnDef>(std::move(name), dataType, options); break;
    case ctEnum: def = std::make_unique<TTdbEnumColumnDef>(std::move(name), dataType, options); break;
    case ctRecordId: def = std::make_unique<TTdbRecordIdColumnDef>(std::move(name), dataType, options); break;
    case ctLink: case ctRelation:
      def = std::make_unique<TTdbAdlColumnDef>(std::move(name), dataType, options);
      break;
    case ctInt16: case ctByte: case ctBoolean: case ctDate: case ctBlob: case ctLongInt: case ctDateTime:
    case ctInt64: case ctGuid:
      def = std::make_unique<TTdbColumnDef>(std::move(name), dataType, options);
      break;
    // No definition class exists for this code, so no column is built.
    default: return nullptr;
  }
  def->UpdateSize();
  return def;
}

// Builds the column as usual. If the result is a text column, it is rebuilt with the same name,
// type and options plus the collation name, because the collation can only be given to the text
// constructor.
std::unique_ptr<TTdbColumnDef> TTdbColumnDef::CreateStringColumnDef(std::u16string name,
                                                                    const TTdbDataType* dataType, uint32_t options,
                                                                    std::u16string collationName) {
  std::unique_ptr<TTdbColumnDef> def = CreateColumnDef(std::move(name), dataType, options);
  if (auto text = dynamic_cast<TTdbTextColumnDef*>(def.get()))
    def = std::make_unique<TTdbTextColumnDef>(text->GetName(), text->GetDataType(), text->GetOptions(),
                                              std::move(collationName));
  def->UpdateSize();
  return def;
}

bool TTdbColumnDef::MayBeNullable(int16_t columnType, int16_t tableLevel) {
  return TTdbDataType::MayBeNullable(columnType, tableLevel);
}

// Each subclass overrides Clone with its own type, so copying through a base pointer keeps the
// subclass fields.
std::unique_ptr<TTdbColumnDef> TTdbColumnDef::Clone() const { return std::make_unique<TTdbColumnDef>(*this); }

// The base value size is the type's full image minus its null flag byte. UpdateSize adds that byte
// back when tcoNullByte is set, so the two values only agree when the bit follows the type.
int16_t TTdbColumnDef::ValueSize() const {
  return int16_t(FDataType->GetDataSize() - (FDataType->GetHasNullByte() ? 1 : 0));
}

namespace {
// The type a column of these options stores: a Time precision outside 1 to 4 is
// taken as 2 by the column, so the type must write 2 bytes too; a Date or DateTime
// column without bit 3 has no null flag byte in its slot, so neither has its type.
const TTdbDataType* AgreeingType(const TTdbDataType* type, uint32_t options) {
  int16_t code = type->GetColumnType();
  if (code != ctTime && code != ctDate && code != ctDateTime) return type;
  int16_t precision = static_cast<const TTdbDateTimeType*>(type)->GetPrecision();
  bool flag = type->GetHasNullByte();
  if (code == ctTime && (precision < 1 || precision > 4)) precision = 2;
  if (code != ctTime && !(options & tcoNullByte)) flag = false;
  return TTdbDataType::GetDateTimeType(code, type->GetNullable(), precision, flag, type->GetLevel());
}
}  // namespace

// A column's slot holds exactly the image its type writes: a Size that disagreed
// with the type's DataSize would let a value overwrite the next column or run past
// the record. So the type is brought in line with the column's rules, bit 3
// follows the type's null flag byte, and a disagreement left over is refused.
void TTdbColumnDef::UpdateSize() {
  FDataType = AgreeingType(FDataType, FOptions);
  if (!IsBlobColumn(GetColumnType())) {
    if (FDataType->GetHasNullByte()) FOptions |= tcoNullByte;
    else FOptions &= ~uint32_t(tcoNullByte);
  }
  // For example, a Time column with precision 3 and a null flag byte has a ValueSize of 4 plus 1
  // for the flag, giving 5. The check below requires that the type's DataSize is also 5.
  FSize = int16_t(ValueSize() + ((FOptions & tcoNullByte) ? 1 : 0));
  // A null-typed column is exempt from the size check.
  if (FSize != FDataType->GetDataSize() && GetColumnType() != ctNullType)
    throw Exception(TdbFormat(u"Column \"%s\" has size %d but its type stores %d bytes",
                              {FName, int32_t(FSize), int32_t(FDataType->GetDataSize())}));
}

// Every setter below ends in UpdateSize, so a changed option or type is checked against the slot
// right away and may throw.
void TTdbColumnDef::SetOptions(uint32_t options) {
  FOptions = options;
  UpdateSize();
}

// Swaps the type without touching the options; UpdateSize then realigns tcoNullByte with the new
// type.
void TTdbColumnDef::ReplaceType(const TTdbDataType* dataType) {
  FDataType = dataType;
  UpdateSize();
}

// The type is first moved to the table level and then to the requested nullability. Both null bits
// are cleared so that turning nullability off leaves neither bit set.
void TTdbColumnDef::SetNullable(bool value, int16_t tableLevel) {
  FDataType = FDataType->GetLevelType(tableLevel)->GetNullableType(value);
  FOptions &= ~uint32_t(tcoNullByte | tcoNullable);
  if (value) {
    FOptions |= tcoNullable;
    // A nullable non-blob column gets tcoNullByte only if its new type writes a flag byte.
    if (!IsBlobColumn(GetColumnType()) && FDataType->GetHasNullByte()) FOptions |= tcoNullByte;
  }
  UpdateSize();
}

void TTdbColumnDef::SetTableLevel(int16_t level) {
  FDataType = FDataType->GetLevelType(level);
  // UpdateSize gives the type up its null flag byte along with bit 3.
  if (level >= 6 && (GetColumnType() == ctDate || GetColumnType() == ctDateTime)) FOptions &= ~uint32_t(tcoNullByte);
  UpdateSize();
}

// Collation, locale and compare options exist only on string-kind types. Other columns return an
// empty string or 0 instead of reading a string type they do not have.
std::u16string TTdbColumnDef::GetCollation() const {
  if (!IsStringKind(GetColumnType())) return u"";
  return static_cast<const TTdbStringType*>(FDataType)->GetCollationName();
}

uint32_t TTdbColumnDef::GetLocaleId() const {
  if (!IsStringKind(GetColumnType())) return 0;
  return static_cast<const TTdbStringType*>(FDataType)->GetLocaleId();
}

TTdbStrCmpOptions TTdbColumnDef::GetStrCmpOptions() const {
  if (!IsStringKind(GetColumnType())) return 0;
  return static_cast<const TTdbStringType*>(FDataType)->GetStrCmpOptions();
}

std::u16string TTdbColumnDef::GetCalculationSource() const {
  return FCalculation ? FCalculation->GetSource() : u"";
}

// Without a calculation the result is 0. A calculation without the tcoCalculation option only sets
// the initial value. With that option, tcoAppendOnly picks appending and its absence picks
// updating.
TTdbCalculationPurposes TTdbColumnDef::GetCalculationPurposes() const {
  if (!FCalculation) return 0;
  if (!(FOptions & tcoCalculation)) return clpInitialization;
  return (FOptions & tcoAppendOnly) ? clpAppending : clpUpdating;
}

// The field order is type handle, name, options, size. CreateFromStream reads the handle itself
// and LoadFromStream reads the rest, so the two must keep this exact order. Subclasses append
// their own fields after these.
void TTdbColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  s.WriteInt(TTypeHandles::Instance().HandleOf(FDataType), 4);
  s.WriteString(FName);
  s.WriteInt(FOptions, 4);
  s.WriteInt(FSize, 2);
}

void TTdbColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  FName = s.ReadString();
  FOptions = uint32_t(s.ReadInt(4));
  FSize = int16_t(s.ReadInt(2));
}

// The type handle comes first so the right subclass can be built before its own LoadFromStream
// reads the remaining fields. The name and options passed here are placeholders that
// LoadFromStream overwrites.
std::unique_ptr<TTdbColumnDef> TTdbColumnDef::CreateFromStream(TTdbMemoryStream& s) {
  const TTdbDataType* type = TTypeHandles::Instance().TypeOf(uint32_t(s.ReadInt(4)));
  std::unique_ptr<TTdbColumnDef> def = CreateColumnDef(u"", type, 0);
  if (!def) throw Exception(u"Invalid type reference in definition stream");
  def->LoadFromStream(s);
  return def;
}

// Text columns.

TTdbTextColumnDef::TTdbTextColumnDef(std::u16string name, const TTdbDataType* dataType, uint32_t options,
                                     std::u16string collationName)
    : TTdbColumnDef(std::move(name), dataType, options), FCollationName(std::move(collationName)) {
  // Runs again here because in the base constructor the text overrides of ValueSize are not yet in
  // effect.
  UpdateSize();
}

std::unique_ptr<TTdbColumnDef> TTdbTextColumnDef::Clone() const { return std::make_unique<TTdbTextColumnDef>(*this); }

// A char column always holds one character. Other text columns take their maximum length from the
// string type.
int32_t TTdbTextColumnDef::GetMaxLen() const {
  if (GetColumnType() == ctChar) return 1;
  return static_cast<const TTdbStringType*>(FDataType)->GetMaxLength();
}

// For example, a string of maxLen 100 takes 101 bytes (one length byte). At 256 or more it takes
// two length bytes, so maxLen 300 takes 302. A wide string of maxLen 10 takes 2*10+2 = 22. The
// upper limits keep the slot, plus a possible flag byte, within int16.
int16_t TTdbTextColumnDef::ValueSize() const {
  int32_t maxLen = GetMaxLen();
  switch (GetColumnType()) {
    case ctChar: return 1;
    case ctString:
      // The error is raised with the offending length and the allowed range 1 to 32764.
      if (maxLen > 32764) throw ETdbEngine(189, {maxLen, 1, 32764});
      return int16_t(maxLen + 1 + (maxLen >= 256 ? 1 : 0));
    case ctWideString:
      if (maxLen > 16382) throw ETdbEngine(189, {maxLen, 1, 16382});
      return int16_t(2 * maxLen + 2);
    // Memo and wide memo columns take 4 bytes in the record.
    default: return 4;
  }
}

// Number, time, enumeration, record-id and link columns.

std::unique_ptr<TTdbColumnDef> TTdbNumberColumnDef::Clone() const {
  return std::make_unique<TTdbNumberColumnDef>(*this);
}
int16_t TTdbNumberColumnDef::GetPrecision() const { return static_cast<const TTdbFloatType*>(FDataType)->GetPrecision(); }
int16_t TTdbNumberColumnDef::GetScale() const { return static_cast<const TTdbFloatType*>(FDataType)->GetScale(); }
void TTdbNumberColumnDef::SetScale(int16_t scale) {
  // Changing the scale means asking for a new interned float type with the same nullability and
  // level. ReplaceType then resizes the column and may throw if the new type's size does not fit.
  ReplaceType(TTdbDataType::GetFloatType(ctFloat, FDataType->GetNullable(), scale, FDataType->GetLevel()));
}
void TTdbNumberColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  TTdbColumnDef::SaveToStream(s);
  s.WriteInt(GetPrecision(), 4);
  s.WriteInt(GetScale(), 4);
}
// The precision is read and discarded, and the scale is applied through SetScale. The size read
// from the stream is then restored over the one UpdateSize computed, so the column keeps the
// streamed size.
void TTdbNumberColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  TTdbColumnDef::LoadFromStream(s);
  s.ReadInt(4);  // the precision is always 15
  int16_t scale = int16_t(s.ReadInt(4));
  int16_t size = FSize;
  SetScale(scale);
  FSize = size;
}

std::unique_ptr<TTdbColumnDef> TTdbTimeColumnDef::Clone() const { return std::make_unique<TTdbTimeColumnDef>(*this); }
// A stored precision outside 1 to 4 is read as 2. This matches AgreeingType, so the column and its
// type agree on the slot width.
int16_t TTdbTimeColumnDef::GetPrecision() const {
  int16_t p = static_cast<const TTdbDateTimeType*>(FDataType)->GetPrecision();
  return p < 1 || p > 4 ? 2 : p;
}
// Precision 1 or 2 takes 2 bytes; precision 3 or 4 takes 4 bytes.
int16_t TTdbTimeColumnDef::ValueSize() const { return GetPrecision() <= 2 ? 2 : 4; }
void TTdbTimeColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  TTdbColumnDef::SaveToStream(s);
  s.WriteInt(GetPrecision(), 2);
}
void TTdbTimeColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  TTdbColumnDef::LoadFromStream(s);
  s.ReadInt(2);  // the precision travels with the type
}

std::unique_ptr<TTdbColumnDef> TTdbEnumColumnDef::Clone() const { return std::make_unique<TTdbEnumColumnDef>(*this); }

// Item names are joined with the separator, in item order, with no separator before the first
// item. A type with no items gives an empty string.
std::u16string TTdbEnumColumnDef::CalcEnumValueList(std::u16string_view separator) const {
  auto type = static_cast<const TTdbEnumType*>(FDataType);
  std::u16string list;
  for (int32_t i = 0; i < type->GetItemCount(); ++i) {
    if (i) list += separator;
    list += type->GetEnumName(i);
  }
  return list;
}

int32_t TTdbEnumColumnDef::GetEnumValue(std::u16string_view enumText) const {
  // A single character with a code from 1 to 15 is taken as the enumeration value itself. Any
  // other text is looked up by item name in the type.
  if (enumText.size() == 1 && enumText[0] >= 1 && enumText[0] <= 15) return enumText[0];
  return static_cast<const TTdbEnumType*>(FDataType)->FindEnumValue(enumText);
}

// Writes the item count in 2 bytes, then each name. LoadFromStream must consume exactly these
// fields to stay aligned with the stream.
void TTdbEnumColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  TTdbColumnDef::SaveToStream(s);
  auto type = static_cast<const TTdbEnumType*>(FDataType);
  s.WriteInt(type->GetItemCount(), 2);
  for (int32_t i = 0; i < type->GetItemCount(); ++i) s.WriteString(type->GetEnumName(i));
}

void TTdbEnumColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  TTdbColumnDef::LoadFromStream(s);
  int64_t count = s.ReadInt(2);
  for (int64_t i = 0; i < count; ++i) s.ReadString();  // the items travel with the type
}

std::unique_ptr<TTdbColumnDef> TTdbRecordIdColumnDef::Clone() const {
  return std::make_unique<TTdbRecordIdColumnDef>(*this);
}
// Appends the index specification and the 4-byte start value after the base fields, in the same
// order LoadFromStream reads them.
void TTdbRecordIdColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  TTdbColumnDef::SaveToStream(s);
  s.WriteString(FIndexSpec);
  s.WriteInt(FStartValue, 4);
}
void TTdbRecordIdColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  TTdbColumnDef::LoadFromStream(s);
  FIndexSpec = s.ReadString();
  FStartValue = int32_t(s.ReadInt(4));
}

std::unique_ptr<TTdbColumnDef> TTdbAdlColumnDef::Clone() const { return std::make_unique<TTdbAdlColumnDef>(*this); }
// Link and relation columns add only the linked table name to the base fields.
void TTdbAdlColumnDef::SaveToStream(TTdbMemoryStream& s) const {
  TTdbColumnDef::SaveToStream(s);
  s.WriteString(FLinkedTable);
}
void TTdbAdlColumnDef::LoadFromStream(TTdbMemoryStream& s) {
  TTdbColumnDef::LoadFromStream(s);
  FLinkedTable = s.ReadString();
}

// Column list.

int32_t TTdbColumnDefs::RecordSize() const {
  // An empty list has size 0. Otherwise the last column ends the record, because ColumnDefChanged
  // packs the columns end to end in list order.
  if (FColumns.empty()) return 0;
  return FColumns.back()->GetPosition() + FColumns.back()->GetSize();
}

// Only the new column's position needs computing, since the columns before it do not move.
int32_t TTdbColumnDefs::Add(std::unique_ptr<TTdbColumnDef> columnDef) {
  FColumns.push_back(std::move(columnDef));
  ColumnDefChanged(Count() - 1);
  return Count() - 1;
}

int32_t TTdbColumnDefs::Add(std::u16string name, const TTdbDataType* dataType, uint32_t options) {
  std::unique_ptr<TTdbColumnDef> def = TTdbColumnDef::CreateColumnDef(std::move(name), dataType, options);
  if (!def) throw ETdbEngine(44, {u"Column type " + IntText(dataType->GetColumnType())});
  return Add(std::move(def));
}

// After erasing, index holds the column that used to follow the deleted one, so positions are
// recomputed from there. If the last column was deleted, index equals the count and nothing is
// recomputed.
void TTdbColumnDefs::Delete(int32_t index) {
  FColumns.erase(FColumns.begin() + index);
  ColumnDefChanged(index);
}

// at() throws on a bad index before anything is replaced. Positions are then recomputed from the
// replaced column onward, because its size may have changed.
void TTdbColumnDefs::Replace(int32_t index, std::unique_ptr<TTdbColumnDef> columnDef) {
  FColumns.at(size_t(index)) = std::move(columnDef);
  ColumnDefChanged(index);
}

// The match ignores case (see SameDefName), and the first match wins, so among duplicate names
// only the earliest column can be found.
int32_t TTdbColumnDefs::Find(std::u16string_view name) const {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (SameDefName(FColumns[i]->GetName(), name)) return int32_t(i);
  return -1;
}

TTdbColumnDef* TTdbColumnDefs::FindFirst(int16_t columnType) const {
  for (const auto& c : FColumns)
    if (c->GetColumnType() == columnType) return c.get();
  return nullptr;
}

TTdbColumnDef* TTdbColumnDefs::GetColumnDef(int32_t index) const {
  return index >= 0 && index < Count() ? FColumns[size_t(index)].get() : nullptr;
}

// Each column starts where the previous one ends. For example, sizes 4, 5 and 2 give positions 0,
// 4 and 9, and a record size of 11. A negative index is treated as 0.
void TTdbColumnDefs::ColumnDefChanged(int32_t index) {
  for (size_t i = size_t(std::max(index, 0)); i < FColumns.size(); ++i)
    FColumns[i]->SetPosition(i == 0 ? 0 : FColumns[i - 1]->GetPosition() + FColumns[i - 1]->GetSize());
}

// ---------------------------------------------------------------------------
// Named definitions.

TTdbNamedDef* TTdbNamedDefs::FindByName(std::u16string_view name) const {
  // The first definition whose name matches, ignoring case, is returned; nullptr if none matches.
  for (const auto& d : FDefs)
    if (SameDefName(d->GetName(), name)) return d.get();
  return nullptr;
}

// Removes only the first definition whose name matches and reports whether anything was removed.
bool TTdbNamedDefs::DeleteByName(std::u16string_view name) {
  for (auto it = FDefs.begin(); it != FDefs.end(); ++it)
    if (SameDefName((*it)->GetName(), name)) {
      FDefs.erase(it);
      return true;
    }
  return false;
}

TTdbNamedDef* TTdbNamedDefs::GetNamedDef(int32_t index) const {
  return index >= 0 && index < Count() ? FDefs[size_t(index)].get() : nullptr;
}

// Splits text at separators that are outside brackets and quotes, trimming each item. For example,
// a, (b,c), 'x,y' gives a, (b,c) and 'x,y'. Empty text gives no items, while a trailing separator
// gives a final empty item. Callers skip empty items where they don't want them.
std::vector<std::u16string> SplitDefList(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> items;
  std::u16string current;
  std::vector<char16_t> closers;  // open groups, innermost last
  for (char16_t c : text) {
    // A character that matches the innermost open group's closer closes that group. For a quote,
    // the same character both opens and closes it.
    if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
    } else if (closers.empty() || (closers.back() != u'\'' && closers.back() != u'"')) {
      switch (c) {
        case u'(': closers.push_back(u')'); break;
        case u'[': closers.push_back(u']'); break;
        case u'{': closers.push_back(u'}'); break;
        case u'\'': closers.push_back(u'\''); break;
        case u'"': closers.push_back(u'"'); break;
        default:
          // Only a separator at the top level ends an item. An unmatched closing bracket is kept
          // as ordinary text.
          if (c == separator && closers.empty()) {
            items.push_back(Trimmed(current));
            current.clear();
            continue;
          }
      }
    }
    current += c;
  }
  // This keeps the last item, but turns empty text into an empty list rather than a list holding
  // one empty string.
  if (!current.empty() || !items.empty()) items.push_back(Trimmed(current));
  return items;
}

// Strips one leading $ and then one pair of enclosing braces, after trimming. For example, ${Order
// No} becomes Order No, and $3 becomes 3.
std::u16string BareColumnName(std::u16string_view item) {
  std::u16string name = Trimmed(item);
  if (!name.empty() && name[0] == u'$') name.erase(0, 1);
  if (name.size() >= 2 && name.front() == u'{' && name.back() == u'}') name = name.substr(1, name.size() - 2);
  return name;
}

// ---------------------------------------------------------------------------
// Sort definitions.

TTdbSortDef::TTdbSortDef(std::u16string name) : TTdbNamedDef(std::move(name)) {}

// The calculation is deep-cloned so the copy and the source each own their own calculation. The
// fixed Items array is copied element by element.
TTdbSortDef::TTdbSortDef(const TTdbSortDef& source)
    : TTdbNamedDef(source.FName),
      IsUnique(source.IsUnique),
      IsVarSize(source.IsVarSize),
      IsCalculated(source.IsCalculated),
      LevelCount(source.LevelCount),
      FSource(source.FSource),
      FCalculation(source.FCalculation ? source.FCalculation->Clone() : nullptr),
      FSize(source.FSize) {
  std::copy(std::begin(source.Items), std::end(source.Items), std::begin(Items));
}

// A calculated key always has one level. Its column type and size come from the calculation's
// result type when there is one; a string-kind result makes the key variable in size.
TTdbSortDef::TTdbSortDef(std::u16string name, std::unique_ptr<TTdbCalculation> calculation, bool unique)
    : TTdbNamedDef(std::move(name)), IsUnique(unique), IsCalculated(true), LevelCount(1) {
  FSource = calculation->GetSource();
  if (const TTdbDataType* result = calculation->GetResultType()) {
    Items[0].ColumnType = int8_t(result->GetColumnType());
    Items[0].Size = result->GetDataSize();
    IsVarSize = IsStringKind(result->GetColumnType());
  }
  FCalculation = std::move(calculation);
}

TTdbSortDef::TTdbSortDef(std::u16string name, std::u16string source, bool unique, bool calculated)
    : TTdbNamedDef(std::move(name)), IsUnique(unique), IsCalculated(calculated), FSource(std::move(source)) {}

std::unique_ptr<TTdbNamedDef> TTdbSortDef::Clone() const { return std::make_unique<TTdbSortDef>(*this); }

// Resets the definition to an empty, non-unique key with no levels, so a parse or load fills in
// only what it finds.
void TTdbSortDef::Clear() {
  IsUnique = IsVarSize = IsCalculated = false;
  LevelCount = 0;
  std::fill(std::begin(Items), std::end(Items), TTdbSortLevel{});
  FSource.clear();
  FCalculation.reset();
}

// A live calculation's source text takes precedence over the stored FSource.
std::u16string TTdbSortDef::GetSource() const { return FCalculation ? FCalculation->GetSource() : FSource; }

namespace {
// Key bytes of a string column level holding `chars` characters, and back.
int64_t StringLevelSize(const TTdbColumnDef& column, int32_t chars) {
  // For example, with a flag byte, 1 length byte and 1 byte per character, 10 characters take 1 +
  // 1 + 10 = 12 bytes. The 64-bit result lets callers reject sizes that do not fit in int16.
  auto type = static_cast<const TTdbStringType*>(column.GetDataType());
  return (column.GetHasNullByte() ? 1 : 0) + type->GetSizeByteCount() + int64_t(chars) * type->CharSize();
}
// The inverse of StringLevelSize, rounding down: 12 bytes in the example above give back 10
// characters.
int32_t StringLevelChars(const TTdbColumnDef& column, int32_t size) {
  auto type = static_cast<const TTdbStringType*>(column.GetDataType());
  return (size - (column.GetHasNullByte() ? 1 : 0) - type->GetSizeByteCount()) / type->CharSize();
}
// Position of the last ':' outside brackets and quotes, or npos.
size_t SizeSuffixPos(std::u16string_view item) {
  // For example, Name:20 gives 4, and (a:b):5 gives 5, because the colon inside the brackets is
  // skipped.
  size_t found = std::u16string_view::npos;
  int depth = 0;
  char16_t quote = 0;
  for (size_t i = 0; i < item.size(); ++i) {
    char16_t c = item[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u'(' || c == u'[' || c == u'{') {
      ++depth;
    } else if (c == u')' || c == u']' || c == u'}') {
      --depth;
    } else if (c == u':' && depth == 0) {
      found = i;
    }
  }
  return found;
}
}  // namespace

// Replaces the levels of this key with those parsed from spec while keeping IsUnique. A spec in
// parentheses becomes a calculated key. Any other spec becomes up to KMaxLevels column levels,
// each written as an optional -, a column name or 1-based number, and an optional :size.
void TTdbSortDef::ParseSpecification(const TTdbColumnDefs& columns, std::u16string_view spec, int16_t level,
                                     const TTdbCreateIndexCalculation& createCalculation) {
  // Clear would reset uniqueness, which the spec text does not carry, so it is saved here and
  // restored below.
  bool unique = IsUnique;
  Clear();
  IsUnique = unique;
  std::u16string text = Trimmed(spec);
  FSource = text;
  // The outer parentheses are stripped; the closing one only if it is present. For example,
  // (Upper(Name)) becomes Upper(Name), and (abc becomes abc.
  if (!text.empty() && text[0] == u'(') {
    // When the text is just "(", the length is 0 and the source is empty.
    std::u16string source = text.substr(1, text.size() >= 2 && text.back() == u')' ? text.size() - 2 : text.size() - 1);
    IsCalculated = true;
    LevelCount = 1;
    FSource = source;
    if (createCalculation) {
      FCalculation = createCalculation(source, level);
      if (const TTdbDataType* result = FCalculation ? FCalculation->GetResultType() : nullptr) {
        Items[0].ColumnType = int8_t(result->GetColumnType());
        Items[0].Size = result->GetDataSize();
        IsVarSize = IsStringKind(result->GetColumnType());
      }
    }
    return;
  }
  // Items past KMaxLevels are ignored.
  for (const std::u16string& raw : SplitDefList(text)) {
    if (LevelCount >= KMaxLevels) break;
    std::u16string item = raw;
    // The level is counted before the column is resolved, so an unknown column still takes a slot
    // with ColumnNo 0.
    TTdbSortLevel& lvl = Items[LevelCount++];
    // A leading - marks a descending level and is removed before the size suffix and the name are
    // read.
    if (!item.empty() && item[0] == u'-') {
      lvl.Descending = true;
      item = Trimmed(std::u16string_view(item).substr(1));
    }
    // The default of -1 means no size suffix was found. In that case the level keeps the column's
    // full size.
    int32_t sizeInUnits = -1;
    size_t colon = SizeSuffixPos(item);
    if (colon != std::u16string::npos) {
      int32_t n;
      if (ParseNumber(Trimmed(std::u16string_view(item).substr(colon + 1)), n)) sizeInUnits = n;
      item = Trimmed(std::u16string_view(item).substr(0, colon));
    }
    std::u16string name = BareColumnName(item);
    // Lookup by name comes first. Only if no column has that name is a plain number in range 1 to
    // Count taken as a 1-based column number.
    int32_t index = columns.Find(name);
    int32_t number;
    if (index < 0 && ParseNumber(name, number) && number >= 1 && number <= columns.Count()) index = number - 1;
    const TTdbColumnDef* column = columns.GetColumnDef(index);
    if (!column) continue;  // column number 0: rejected when the table opens
    lvl.ColumnNo = int16_t(index + 1);
    lvl.ColumnType = int8_t(column->GetColumnType());
    lvl.Size = column->GetSize();
    bool isString = IsStringColumn(column->GetColumnType());
    if (sizeInUnits >= 0) {
      // A size beyond what a 16-bit level size holds is ignored rather than wrapped.
      int64_t bytes = isString ? StringLevelSize(*column, sizeInUnits) : sizeInUnits;
      if (bytes <= INT16_MAX) lvl.Size = int16_t(bytes);
    }
    // From level 6 on, string levels are stored at their actual length, which makes the whole key
    // variable in size.
    if (isString && level >= 6) IsVarSize = true;
  }
}

// Rebuilds spec text from the levels. readable=false writes $n or ${name} forms. fieldNumbers
// writes column numbers instead of names. withSize=0 never writes sizes, 1 writes them only where
// they differ from the column size, and 2 always writes them. reverse flips every level's
// direction.
std::u16string TTdbSortDef::CalcSpecification(const TTdbColumnDefs& columns, bool readable, bool fieldNumbers,
                                              int withSize, bool reverse, int16_t level) const {
  // Whether @ is written depends on the calculation kind and on the level being 5 or more.
  if (IsCalculated) {
    bool procedural = FCalculation && FCalculation->GetKind() == tesVevavOZ && level >= 5;
    return u"(" + std::u16string(procedural ? u"@" : u"") + GetSource() + u")";
  }
  std::u16string spec;
  for (int i = 0; i < LevelCount; ++i) {
    const TTdbSortLevel& lvl = Items[i];
    if (i) spec += u", ";
    // For example, a descending level is written with - normally, and without it when reverse is
    // set.
    if (lvl.Descending != reverse) spec += u'-';
    const TTdbColumnDef* column = columns.GetColumnDef(lvl.ColumnNo - 1);
    // A level whose column number points to no column is written as ?, and no size is written for
    // it.
    if (!column || lvl.ColumnNo < 1) {
      spec += u'?';
    } else if (fieldNumbers) {
      spec += (readable ? u"" : u"$") + IntText(lvl.ColumnNo);
    } else {
      spec += readable ? column->GetName() : u"${" + column->GetName() + u"}";
    }
    if (column && (withSize == 2 || (withSize == 1 && lvl.Size != column->GetSize()))) {
      // Strings give their size in characters: the flag and prefix are not counted.
      bool isString = IsStringColumn(column->GetColumnType());
      spec += u':' + IntText(isString ? StringLevelChars(*column, lvl.Size) : lvl.Size);
    }
  }
  return spec;
}

// This key covers other when other's levels are a prefix of this key's levels, column for column.
// Directions must either all match or, with allowReverse, all be flipped. For example, (A, -B, C)
// covers (-A, B) with reverse=true. Calculated keys only cover calculated keys with the same
// calculation.
bool TTdbSortDef::Covers(const TTdbSortDef& other, bool allowReverse, bool& reverse) const {
  reverse = false;
  if (IsCalculated || other.IsCalculated)
    return IsCalculated && other.IsCalculated && FCalculation && other.FCalculation &&
           FCalculation->IsSame(*other.FCalculation);
  // A key with no levels is never covered, and a longer key never fits inside a shorter one.
  if (other.LevelCount < 1 || LevelCount < other.LevelCount) return false;
  if (Items[0].ColumnNo != other.Items[0].ColumnNo) return false;
  bool flipped = Items[0].Descending != other.Items[0].Descending;
  if (flipped && !allowReverse) return false;
  // Each later level must differ from other in direction exactly as the first level does, which
  // gives one consistent direction for the whole prefix.
  for (int i = 1; i < other.LevelCount; ++i)
    if (Items[i].ColumnNo != other.Items[i].ColumnNo ||
        (Items[i].Descending != other.Items[i].Descending) != flipped)
      return false;
  reverse = flipped;
  return true;
}

// The second parameter is ignored, and reverse is always left false.
bool TTdbSortDef::Equals(const TTdbSortDef& other, bool, bool& reverse) const {
  reverse = false;
  if (IsVarSize != other.IsVarSize || IsCalculated != other.IsCalculated || IsUnique != other.IsUnique ||
      LevelCount != other.LevelCount)
    return false;
  // Calculated keys are compared only by their source text.
  if (IsCalculated) return GetSource() == other.GetSource();
  for (int i = 0; i < LevelCount; ++i) {
    const TTdbSortLevel &a = Items[i], &b = other.Items[i];
    if (a.ColumnType != b.ColumnType || a.ColumnNo != b.ColumnNo || a.Size != b.Size ||
        a.Descending != b.Descending)
      return false;
  }
  return true;
}

// A calculated key takes its stored size from level 6 on; below that it takes 256. A column key
// takes the sum of its level sizes.
int32_t TTdbSortDef::GetKeySize(int16_t level) const {
  if (IsCalculated) return level >= 6 ? Items[0].Size : 256;
  int32_t size = 0;
  for (int i = 0; i < LevelCount; ++i) size += Items[i].Size;
  return size;
}

// Fixed-size and calculated keys return the same size as GetKeySize(6). Otherwise each string
// level is measured from the record's actual string length. For example, a 12-byte level of a
// column with a flag and 1 length byte holds at most 10 characters; a 4-character value then needs
// 1 + 1 + 4 = 6 bytes.
int32_t TTdbSortDef::CalcVarKeySize(const TTdbColumnDefs& columns, const uint8_t* record) const {
  if (!IsVarSize || IsCalculated) return GetKeySize(6);
  int32_t size = 0;
  for (int i = 0; i < LevelCount; ++i) {
    const TTdbColumnDef* column = columns.GetColumnDef(Items[i].ColumnNo - 1);
    if (!column || !IsStringColumn(column->GetColumnType())) {
      size += Items[i].Size;
      continue;
    }
    // The prefix width follows the column, so a shortened level keeps the
    // column's prefix; the length is capped at what the level holds.
    auto type = static_cast<const TTdbStringType*>(column->GetDataType());
    // Clamped at 0 so a level smaller than its flag and prefix bytes still gives a capacity that
    // is not negative.
    int32_t capacity = std::max(0, StringLevelChars(*column, Items[i].Size));
    int32_t length = std::min(type->GetLength(record + column->GetPosition()), capacity);
    size += int32_t(StringLevelSize(*column, length));
  }
  return size;
}

// Packs the key into a fixed byte vector, with 16-bit values little-endian. A calculated key
// stores -1, its size, its type, a length byte and the source text from byte 6. Otherwise each
// level takes 5 bytes: the column number (bit 15 set when descending), the size, and the type.
// SetVectorData reads this same layout.
void TTdbSortDef::GetVectorData(uint8_t (&vector)[KVectorSize]) const {
  std::memset(vector, 0, KVectorSize);
  auto put16 = [&](int at, int v) {
    vector[at] = uint8_t(v);
    vector[at + 1] = uint8_t(v >> 8);
  };
  if (IsCalculated) {
    // The short-string slot holds 44 characters; a longer source cannot be kept.
    std::string source = TTdbCodePage::Get(1252).FromUnicode(GetSource());
    if (source.size() > 44) throw ETdbEngine(11, {GetSource()});
    // -1 in the first slot is what SetVectorData tests to tell a calculated key apart.
    put16(0, -1);
    put16(2, Items[0].Size);
    vector[4] = uint8_t(Items[0].ColumnType);
    vector[5] = uint8_t(source.size());
    std::memcpy(vector + 6, source.data(), source.size());
    return;
  }
  if (LevelCount > 10) throw ETdbEngine(61, {});
  for (int i = 0; i < LevelCount; ++i) {
    // Bit 15 is used for the direction, so only the low 15 bits of the column number are kept.
    put16(i * 5, (Items[i].ColumnNo & 0x7FFF) | (Items[i].Descending ? 0x8000 : 0));
    put16(i * 5 + 2, Items[i].Size);
    vector[i * 5 + 4] = uint8_t(Items[i].ColumnType);
  }
  // The unique flag goes in the type byte of the first unused slot. That slot's number and size
  // stay zero, which is the end marker SetVectorData looks for. For example, with 2 levels the
  // flag goes at byte 14. With 10 levels there is no free slot, so no flag is written.
  if (LevelCount < 10) vector[LevelCount * 5 + 4] = IsUnique ? 0xFF : 0;
}

// Clears the definition, then rebuilds it from the vector layout written by GetVectorData. A
// calculated key gets its calculation recreated through the callback when one is given.
void TTdbSortDef::SetVectorData(const uint8_t (&vector)[KVectorSize],
                                const TTdbCreateIndexCalculation& createIndexCalculation, int16_t level) {
  Clear();
  auto get16 = [&](int at) { return int16_t(vector[at] | (vector[at + 1] << 8)); };
  // A key size with bit 15 set is damage; later key arithmetic must never see it.
  auto size16 = [&](int at) {
    int16_t size = get16(at);
    if (size < 0) throw ETdbEngine(95, {FName});
    return size;
  };
  // Only a calculated key is stored with -1 as its first value.
  if (get16(0) == -1) {
    IsCalculated = true;
    LevelCount = 1;
    Items[0].Size = size16(2);
    Items[0].ColumnType = int8_t(vector[4]);
    // The stored length is capped at 44 so the copy never reads past the source slot, whatever the
    // length byte says.
    size_t length = std::min<size_t>(vector[5], 44);
    FSource = TTdbCodePage::Get(1252).ToUnicode(std::string_view(reinterpret_cast<const char*>(vector + 6), length));
    IsVarSize = IsStringKind(Items[0].ColumnType);
    if (createIndexCalculation) FCalculation = createIndexCalculation(FSource, level);
    return;
  }
  // Slots are read until one has both number and size equal to zero. If all 10 slots are in use,
  // there is no end marker and IsUnique stays false from Clear.
  for (int i = 0; i < 10; ++i) {
    int16_t number = get16(i * 5), size = size16(i * 5 + 2);
    // The end-marker slot carries the unique flag in its type byte; 0xFF means unique.
    if (number == 0 && size == 0) {
      IsUnique = vector[i * 5 + 4] == 0xFF;
      break;
    }
    TTdbSortLevel& lvl = Items[LevelCount++];
    lvl.ColumnNo = int16_t(number & 0x7FFF);
    lvl.Descending = (number & 0x8000) != 0;
    lvl.Size = size;
    lvl.ColumnType = int8_t(vector[i * 5 + 4]);
  }
}

// ---------------------------------------------------------------------------
// Keys, checks, foreign keys.

TTdbCandidateKeyDef::TTdbCandidateKeyDef(std::u16string name, std::u16string_view columns, bool isPrimary)
    : TTdbNamedDef(std::move(name)), FIsPrimary(isPrimary) {
  // Empty items are skipped, and each remaining item is reduced with BareColumnName, so ${A}, B is
  // stored as A and B.
  for (const auto& item : SplitDefList(columns))
    if (!item.empty()) FColumnNames.push_back(BareColumnName(item));
}

TTdbCandidateKeyDef::TTdbCandidateKeyDef(const TTdbCandidateKeyDef& source)
    : TTdbNamedDef(source.FName),
      FIsPrimary(source.FIsPrimary),
      FColumnNames(source.FColumnNames),
      FIndexDef(source.FIndexDef ? std::make_unique<TTdbSortDef>(*source.FIndexDef) : nullptr) {}

// The index definition is deep-copied, so the two key definitions never share a TTdbSortDef.
TTdbCandidateKeyDef& TTdbCandidateKeyDef::operator=(const TTdbCandidateKeyDef& source) {
  if (this == &source) return *this;
  FName = source.FName;
  FIsPrimary = source.FIsPrimary;
  FColumnNames = source.FColumnNames;
  FIndexDef = source.FIndexDef ? std::make_unique<TTdbSortDef>(*source.FIndexDef) : nullptr;
  return *this;
}

std::unique_ptr<TTdbNamedDef> TTdbCandidateKeyDef::Clone() const {
  return std::make_unique<TTdbCandidateKeyDef>(*this);
}

std::u16string TTdbCandidateKeyDef::ColumnNamesStr() const {
  std::u16string s;
  for (size_t i = 0; i < FColumnNames.size(); ++i) s += (i ? u"," : u"") + FColumnNames[i];
  return s;
}

std::u16string TTdbCandidateKeyDef::ColumnNamesTdb() const {
  std::u16string s;
  // For example, the names A and B give ${A},${B}.
  for (size_t i = 0; i < FColumnNames.size(); ++i) s += (i ? u",${" : u"${") + FColumnNames[i] + u"}";
  return s;
}

// Fills keySpec with the name cut to 40 characters and the comma-joined columns cut to 255.
// Returns false if either value had to be cut, but keySpec is filled in both cases.
bool TTdbCandidateKeyDef::GetKeySpec(TTdbKeySpec& keySpec) const {
  keySpec.IsPrimaryKey = FIsPrimary;
  std::u16string fields = ColumnNamesStr();
  keySpec.Name = FName.substr(0, 40);
  keySpec.Fields = fields.substr(0, 255);
  return FName.size() <= 40 && fields.size() <= 255;
}

// The condition is cloned so the copy owns its own condition; a missing condition stays missing.
std::unique_ptr<TTdbNamedDef> TTdbCheckDef::Clone() const {
  return std::make_unique<TTdbCheckDef>(FName, FCondition ? FCondition->Clone() : nullptr);
}

TTdbForeignKeyDef::TTdbForeignKeyDef(std::u16string name, std::vector<std::u16string> columnNames,
                                     std::u16string parentTableName, std::vector<std::u16string> parentColumnNames,
                                     TTdbReferentialAction updateAction, TTdbReferentialAction deleteAction)
    : TTdbNamedDef(std::move(name)),
      FColumnNames(std::move(columnNames)),
      FParentTableName(std::move(parentTableName)),
      FParentColumnNames(std::move(parentColumnNames)),
      FUpdateAction(updateAction),
      FDeleteAction(deleteAction) {}

// Builds the definition with empty column lists and then fills both lists by parsing the given
// column-list text.
std::unique_ptr<TTdbForeignKeyDef> TTdbForeignKeyDef::CreateStr(std::u16string name, std::u16string_view columnNames,
                                                                std::u16string parentTableName,
                                                                std::u16string_view parentColumnNames,
                                                                TTdbReferentialAction updateAction,
                                                                TTdbReferentialAction deleteAction) {
  auto def = std::make_unique<TTdbForeignKeyDef>(std::move(name), std::vector<std::u16string>{},
                                                 std::move(parentTableName), std::vector<std::u16string>{},
                                                 updateAction, deleteAction);
  def->SetColumnNamesTdb(columnNames);
  def->SetParentColumnNamesTdb(parentColumnNames);
  return def;
}

// Replaces the whole list. Each non-empty item from SplitDefList is passed to AddColumnName; the
// parent list setter below works the same way.
void TTdbForeignKeyDef::SetColumnNamesTdb(std::u16string_view text) {
  FColumnNames.clear();
  for (const auto& item : SplitDefList(text))
    if (!item.empty()) AddColumnName(item);
}

void TTdbForeignKeyDef::SetParentColumnNamesTdb(std::u16string_view text) {
  FParentColumnNames.clear();
  for (const auto& item : SplitDefList(text))
    if (!item.empty()) AddParentColumnName(item);
}

}  // namespace tdb
