// String kinds (String, Memo, WideString, WideMemo): stored images, text
// access in the collation's code page, comparison, conversion, concatenation,
// case mapping and LIKE (see TdbData.h).
//
// An inline string cell owns a buffer laid out as: present flag (1 byte),
// length in characters (32-bit), characters. A reference cell points at the
// column's slot: null flag (first byte at levels 6+, last byte below) where the
// type has one, the length prefix (SizeByteCount bytes), MaxLength characters.
#include <algorithm>
#include <climits>

#include "TdbCodePage.h"
#include "TdbCollation.h"
#include "TdbData.h"
#include "TdbDataPrivate.h"

namespace tdb {

using namespace data;

namespace {
// An inline buffer's header is the present-flag byte plus the 32-bit character count; the
// characters start right after it.
constexpr uint32_t KInlineHeader = 5;
// Caps the length of ANSI result types from GetSuperType and concatenation; KWideLimit below does
// the same for wide kinds.
constexpr int32_t KAnsiLimit = 32764;
constexpr int32_t KWideLimit = 16382;

// An inline cell holding a string buffer (a cell of another kind has none).
bool HasStringBuffer(const TTdbDataValue& value) {
  // The size test guarantees that the 5 header bytes can be read before anything trusts the
  // buffer.
  return value.Assigned && IsStringKind(ValueKind(value)) && value.Y.YStr && value.Y.YSize >= KInlineHeader;
}

int ToCmp(int sign) { return sign < 0 ? cmpLess : sign > 0 ? cmpGreater : cmpEqual; }

// Compare where a final 0 character marks an upper bound for its prefix.
template <class View, class Cmp>
int CompareWithFill(View a, View b, Cmp cmp) {
  // A final 0 character makes a string the upper bound of its prefix. Two bounds: with "ab\0"
  // against "abc\0", "ab" equals the start of "abc", so the shorter prefix's bound is greater and
  // the result is 1, because everything starting with "ab" includes "abc…".
  bool fa = !a.empty() && a.back() == 0, fb = !b.empty() && b.back() == 0;
  if (fa && fb) {
    // Two bounds: the bound of a shorter prefix of the other lies above it.
    View pa = a.substr(0, a.size() - 1), pb = b.substr(0, b.size() - 1);
    if (pa.size() != pb.size()) {
      bool aShorter = pa.size() < pb.size();
      View shorter = aShorter ? pa : pb, longer = aShorter ? pb : pa;
      if (cmp(shorter, longer.substr(0, shorter.size())) == 0) return aShorter ? 1 : -1;
    }
    return cmp(pa, pb);
  }
  if (fa || fb) {
    // One bound: a text that starts with the bound's prefix lies below it ("ab\0" vs "abz" gives
    // 1). Otherwise the two are compared normally, and a tie still counts as greater ("ab\0" vs
    // "ac" gives -1).
    View bound = fa ? a.substr(0, a.size() - 1) : b.substr(0, b.size() - 1);
    View other = fa ? b : a;
    int r = 1;
    if (other.size() < bound.size() || cmp(bound, other.substr(0, bound.size())) != 0) {
      r = cmp(bound, other);
      if (r == 0) r = 1;
    }
    // The sign is flipped when the bound is the right-hand operand.
    return fa ? r : -r;
  }
  return cmp(a, b);
}
}  // namespace

// Keeps the address of the collation returned by TTdbCollation::Get and caches its locale and
// options for comparisons and conversion checks.
TTdbStringType::TTdbStringType(int16_t columnType, bool nullable, int32_t maxLength, std::u16string collationName,
                               int16_t level)
    : TTdbDataType(columnType, nullable, level),
      FMaxLength(maxLength),
      FCollationName(std::move(collationName)),
      FCollation(&TTdbCollation::Get(FCollationName)) {
  FLocaleId = FCollation->GetLocaleId();
  FStrCmpOptions = FCollation->GetOptions();
  FHasFlag = GetHasNullByte();
  FPrefixWidth = GetSizeByteCount();
  // Caches the slot layout. At level 6 and above the flag is byte 0 and the prefix follows it.
  // Below level 6 the flag is the slot's last byte and the prefix starts at 0. Example: a nullable
  // VARCHAR(10) at level 6 has its flag at 0 and prefix at 1, while at level 5 the flag is at byte
  // 11.
  FFlagPos = FLevel >= 6 ? 0 : GetDataSize() - 1;
  FPrefixPos = FHasFlag && FLevel >= 6 ? 1 : 0;
}

bool TTdbStringType::ImageIsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) {
    // A memo reference is NULL when its 4 bytes read as zero; it has no flag byte.
    if (IsMemo()) return ReadLE(value.DataPtr, 4, false) == 0;
    return FHasFlag && value.DataPtr[FFlagPos] == 0;
  }
  // An inline cell without a valid buffer, or with its present flag cleared, is NULL.
  if (!HasStringBuffer(value) || value.Y.YStr[0] == 0) return true;
  return IsMemo() && ReadLE(value.Y.YStr + 1, 4, false) == 0;  // an empty memo is NULL
}

int TTdbStringType::GetSizeByteCount() const {
  // Wide strings use a 2-byte prefix up to 65535 characters. ANSI strings use 1 byte up to 255,
  // then 2, then 4; VARCHAR(300), for example, gets 2.
  if (IsWide()) return FMaxLength > 65535 ? 4 : 2;
  return FMaxLength <= 255 ? 1 : FMaxLength <= 65535 ? 2 : 4;
}

int16_t TTdbStringType::GetDataSize() const {
  if (IsMemo()) return 4;
  // Example: a nullable VARWCHAR(20) takes 2 + 20 × 2 + 1 = 43 bytes. A memo slot is always 4
  // bytes.
  return int16_t(GetSizeByteCount() + FMaxLength * CharSize() + (GetHasNullByte() ? 1 : 0));
}

std::string TTdbStringType::GetSqlName() const {
  switch (FColumnType) {
    case ctMemo: return "LONGVARCHAR";
    case ctWideMemo: return "LONGVARWCHAR";
    case ctWideString: return "VARWCHAR(" + std::to_string(FMaxLength) + ")";
    default:
      if (FCollationName.empty()) return "VARCHAR(" + std::to_string(FMaxLength) + ")";
      return "VARCHAR(" + std::to_string(FMaxLength) + ") COLLATE " + TdbUtf16ToUtf8(FCollationName);
  }
}

// Inverts GetDataSize. A nullable wide slot of 43 bytes gives 42 / 2 - 1 = 20. An ANSI slot of 302
// bytes without a null byte gives 302 - 2 = 300, because above 256 the prefix takes 2 bytes.
int32_t TTdbStringType::CalcMaxLength(int16_t columnType, bool nullable, int32_t size, int16_t) {
  int32_t net = size - (nullable ? 1 : 0);
  if (columnType == ctWideString || columnType == ctWideMemo) return net / 2 - 1;
  return net <= 256 ? net - 1 : net - 2;
}

bool TTdbStringType::IsSupportedCollation(const std::u16string& collationName) {
  return TTdbCollation::Find(collationName) != nullptr;
}

uint8_t* TTdbStringType::Image(const TTdbDataValue& value) const {
  return IsReference(value) ? value.DataPtr : value.Y.YStr;
}

std::span<const uint8_t> TTdbStringType::Chars(const TTdbDataValue& value) const {
  if (IsReference(value)) {
    // A memo reference has no characters in its slot, so reading it as text raises an error.
    if (IsMemo()) RaisePlain(IsWide() ? u"Is not a wide string." : u"Is not an ANSI string.");
    const uint8_t* image = value.DataPtr;
    if (FHasFlag && image[FFlagPos] == 0) return {};
    // A 1-byte prefix is read directly; wider prefixes go through ReadLE.
    int64_t length = FPrefixWidth == 1 ? image[FPrefixPos] : ReadLE(image + FPrefixPos, FPrefixWidth, false);
    length = std::clamp<int64_t>(length, 0, FMaxLength);  // a damaged prefix never reads past the slot
    return {value.DataPtr + CharsOffset(), size_t(length) * size_t(CharSize())};
  }
  if (!HasStringBuffer(value) || value.Y.YStr[0] == 0) return {};
  // Bounded by the buffer, so a cell written by a string type of the other
  // width is never read past its end.
  size_t bytes = size_t(ReadLE(value.Y.YStr + 1, 4, false)) * size_t(CharSize());
  // Also rounds down to whole characters. Example: a wide cell claiming 10 characters in a 20-byte
  // buffer gives min(20, 15) = 15 bytes, rounded down to 14, which is 7 characters.
  bytes = std::min(bytes, size_t(value.Y.YSize) - KInlineHeader) / size_t(CharSize()) * size_t(CharSize());
  return {value.Y.YStr + KInlineHeader, bytes};
}

namespace {
bool Overlaps(std::span<const uint8_t> part, const uint8_t* storage, size_t size) {
  // A half-open range test: the spans intersect only if each begins before the other ends, and an
  // empty part never overlaps.
  return !part.empty() && storage && part.data() < storage + size && storage < part.data() + part.size();
}
}  // namespace

void TTdbStringType::StoreChars(TTdbDataValue& value, std::span<const uint8_t> part1,
                                std::span<const uint8_t> part2) const {
  // A source in this cell's own storage is overwritten or moved by the store: it is
  // copied aside first (the only case that needs a copy).
  const bool reference = IsReference(value);
  const size_t cs = size_t(CharSize());
  const uint8_t* storage = reference ? value.DataPtr : HasStringBuffer(value) ? value.Y.YStr : nullptr;
  // A column slot: the length prefix, the characters and the null flag.
  const size_t slotSize = size_t(FPrefixWidth) + size_t(FMaxLength) * cs + (FHasFlag ? 1 : 0);
  const size_t storageSize = reference ? slotSize : storage ? size_t(value.Y.YSize) : 0;
  // The copy made aside no longer overlaps, so the recursive call takes the plain path and the
  // recursion is one level deep.
  if (Overlaps(part1, storage, storageSize) || Overlaps(part2, storage, storageSize)) {
    std::vector<uint8_t> aside(part1.begin(), part1.end());
    aside.insert(aside.end(), part2.begin(), part2.end());
    return StoreChars(value, aside);
  }
  // Truncates to FMaxLength characters and to whole characters. For VARCHAR(5) given "abc" +
  // "defg", units is 5, part1 keeps 3 bytes and part2 is cut to "de".
  const size_t units = std::min((part1.size() + part2.size()) / cs, size_t(FMaxLength));
  const size_t bytes = units * cs;
  part1 = part1.first(std::min(part1.size(), bytes));
  part2 = part2.first(std::min(part2.size(), bytes - part1.size()));
  auto write = [&](uint8_t* dest) {
    if (!part1.empty()) std::memcpy(dest, part1.data(), part1.size());
    if (!part2.empty()) std::memcpy(dest + part1.size(), part2.data(), part2.size());
  };
  if (reference) {
    if (IsMemo()) RaisePlain(IsWide() ? u"Cannot assign Unicode string." : u"Cannot assign ANSI string.");
    WriteLE(value.DataPtr + FPrefixPos, FPrefixWidth, int64_t(units));
    uint8_t* dest = value.DataPtr + CharsOffset();
    write(dest);
    // Zeroes the unused tail so characters from a longer earlier value do not remain in the slot.
    std::memset(dest + bytes, 0, size_t(FMaxLength) * cs - bytes);
    if (FHasFlag) value.DataPtr[FFlagPos] = 1;
    return;
  }
  Stamp(value);
  uint8_t* buffer = ReserveBuffer(value.Y.YStr, value.Y.YSize, uint32_t(KInlineHeader + bytes));
  // The present flag is set even for an empty text, so an empty non-memo string stays distinct
  // from NULL.
  buffer[0] = 1;
  WriteLE(buffer + 1, 4, int64_t(units));
  write(buffer + KInlineHeader);
}

// The default is an empty, non-NULL string.
void TTdbStringType::GetDefault(TTdbDataValue& value) const { StoreChars(value, {}); }

// No run of "high" characters is the largest text under every collation: byte 0xFF
// folds to 'Y' in the engine's collation and is U+02D9 in code page 1250. The
// maximum is instead the upper bound of the empty prefix, a single 0 character
// (see CompareWithFill), which compares greater than every stored text, so index
// ranges ending at it miss no key.
void TTdbStringType::GetMaximum(TTdbDataValue& value) const {
  std::vector<uint8_t> zero(size_t(CharSize()), 0);
  StoreChars(value, zero);
}

void TTdbStringType::GetMinimum(TTdbDataValue& value) const {
  // Only nullable types at level 4 and above use NULL as the minimum; the others use the empty
  // string.
  if (FNullable && FLevel >= 4) SetNull(value);
  else GetDefault(value);
}

// Measured in bytes, so a wide string reports twice its character count.
int32_t TTdbStringType::GetSize(const TTdbDataValue& value) const { return int32_t(Chars(value).size()); }

void TTdbStringType::CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const {
  if (&value == &other) return;
  // The copy holds its own characters: a reference is let go, never written through.
  // An owned buffer of this kind is kept and reused.
  if (IsReference(other)) DoneValue(other);
  // A NULL source is copied as a header of zeros, which clears the present flag.
  if (IsNull(value)) {
    Stamp(other);
    uint8_t* buffer = ReserveBuffer(other.Y.YStr, other.Y.YSize, KInlineHeader);
    std::memset(buffer, 0, KInlineHeader);
  } else {
    StoreChars(other, Chars(value));
  }
}

void TTdbStringType::CopyInto(const TTdbDataValue& value, TTdbDataValue& other, TTdbByteStore& store) const {
  if (&value == &other) return;
  if (!IsNull(value)) return SetCharsIn(other, Chars(value), store);
  // For NULL the borrowed image is just a zeroed header carved from the store.
  uint8_t* image = store.Carve(KInlineHeader);
  std::memset(image, 0, KInlineHeader);
  BorrowImage(other, image, KInlineHeader);
}

void TTdbStringType::SetCharsIn(TTdbDataValue& value, std::span<const uint8_t> chars, TTdbByteStore& store) const {
  const size_t cs = size_t(CharSize());
  // Truncates to FMaxLength whole characters just as StoreChars does. No overlap test is needed
  // because the image is freshly carved from the store.
  const size_t units = std::min(chars.size() / cs, size_t(FMaxLength));
  const size_t bytes = units * cs;
  uint8_t* image = store.Carve(KInlineHeader + bytes);
  image[0] = 1;
  WriteLE(image + 1, 4, int64_t(units));
  if (bytes) std::memcpy(image + KInlineHeader, chars.data(), bytes);
  BorrowImage(value, image, uint32_t(KInlineHeader + bytes));
}

void TTdbStringType::BorrowImage(TTdbDataValue& value, uint8_t* image, uint32_t size) const {
  // Only now is the cell's old value let go: the characters may have been its own.
  DoneValue(value);
  value.Assigned = true;
  value.ColumnType = FColumnType;
  value.Borrowed = true;
  value.Y.YStr = image;
  value.Y.YSize = size;
}

bool TTdbStringType::IsNull(const TTdbDataValue& value) const { return ImageIsNull(value); }

void TTdbStringType::SetNull(TTdbDataValue& value) const {
  // CheckNullable runs first, so a non-nullable type is stopped before anything is cleared.
  CheckNullable();
  if (IsReference(value)) {
    if (IsMemo()) {
      // A memo reference is made NULL by zeroing its 4 bytes.
      WriteLE(value.DataPtr, 4, 0);
      return;
    }
    // Zeroing the whole slot clears both the flag and the length prefix.
    std::memset(value.DataPtr, 0, size_t(GetDataSize()));
    return;
  }
  Stamp(value);
  uint8_t* buffer = ReserveBuffer(value.Y.YStr, value.Y.YSize, KInlineHeader);
  std::memset(buffer, 0, KInlineHeader);
}

void TTdbStringType::SetAnsiString(TTdbDataValue& value, std::string_view str) const {
  if (!IsWide()) {
    // An ANSI type stores the bytes unchanged; a wide type converts them through the collation's
    // code page.
    StoreChars(value, {reinterpret_cast<const uint8_t*>(str.data()), str.size()});
    return;
  }
  SetWideString(value, FCollation->GetCodePage().ToUnicode(str));
}

void TTdbStringType::SetAnsiStringRef(TTdbDataValue& value, std::string_view stored) const {
  if (IsWide()) return TTdbDataType::SetAnsiStringRef(value, stored);
  SetAnsiString(value, stored);
}

std::string TTdbStringType::GetAnsiString(const TTdbDataValue& value) const {
  std::span<const uint8_t> chars = Chars(value);
  if (!IsWide()) return std::string(chars.begin(), chars.end());
  return FCollation->GetCodePage().FromUnicode(GetWideString(value));
}

void TTdbStringType::SetWideString(TTdbDataValue& value, std::u16string_view str) const {
  if (!IsWide()) return SetAnsiString(value, FCollation->GetCodePage().FromUnicode(str));
  std::vector<uint8_t> bytes(str.size() * 2);
  // Wide characters are stored as 2-byte little-endian units.
  for (size_t i = 0; i < str.size(); ++i) WriteLE(&bytes[i * 2], 2, str[i]);
  StoreChars(value, bytes);
}

std::u16string TTdbStringType::GetWideString(const TTdbDataValue& value) const {
  std::span<const uint8_t> chars = Chars(value);
  if (!IsWide())
    return FCollation->GetCodePage().ToUnicode(
        std::string_view(reinterpret_cast<const char*>(chars.data()), chars.size()));
  std::u16string out(chars.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(ReadLE(&chars[i * 2], 2, false));
  return out;
}

const char16_t* TTdbWideStringType::GetCharPtr(const TTdbDataValue& value) const {
  return reinterpret_cast<const char16_t*>(Chars(value).data());
}

void TTdbStringType::Assign(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (otherType->IsNull(other)) {
    // A NULL source makes a nullable target NULL and a non-nullable target an empty string.
    if (FNullable) SetNull(value);
    else GetDefault(value);
    return;
  }
  // Any non-string source is converted through its text form.
  if (!IsStringKind(otherType->GetColumnType())) return SetWideString(value, otherType->ConvertToString(other));
  auto source = static_cast<const TTdbStringType*>(otherType);
  // Bytes of the same code page are stored as they are (StoreChars copies a source
  // that overlaps the target aside itself).
  if (!IsWide() && !source->IsWide() && &source->GetCollation().GetCodePage() == &FCollation->GetCodePage())
    return StoreChars(value, source->Chars(other));
  // Any other pairing goes through UTF-16, converting code pages or widths as needed.
  SetWideString(value, source->GetWideString(other));
}

void TTdbStringType::SetLength(TTdbDataValue& value, int32_t length) const {
  std::span<const uint8_t> chars = Chars(value);
  std::vector<uint8_t> copy(chars.begin(), chars.end());
  // Pads with 0 characters or truncates, within 0..FMaxLength; "ab" set to length 4 becomes
  // "ab\0\0".
  copy.resize(size_t(std::clamp(length, 0, FMaxLength)) * size_t(CharSize()), 0);
  StoreChars(value, copy);
}

int32_t TTdbStringType::GetLength(const TTdbDataValue& value) const {
  return int32_t(Chars(value).size() / size_t(CharSize()));
}

// Reads the length straight from a slot image, treating a cleared flag as length 0 and clamping a
// damaged prefix.
int32_t TTdbStringType::GetLength(const uint8_t* image) const {
  if (GetHasNullByte() && image[FlagOffset()] == 0) return 0;
  return int32_t(std::clamp<int64_t>(ReadLE(image + PrefixOffset(), GetSizeByteCount(), false), 0, FMaxLength));
}

// Appends one 0 character, turning the text into the upper bound of its prefix as CompareWithFill
// reads it. A NULL or full-length value is left unchanged, since StoreChars would drop the extra
// character.
void TTdbStringType::GetMaximumFill(TTdbDataValue& value) const {
  if (IsNull(value)) return;
  std::span<const uint8_t> chars = Chars(value);
  if (int32_t(chars.size() / size_t(CharSize())) >= FMaxLength) return;
  std::vector<uint8_t> zero(size_t(CharSize()), 0);
  std::vector<uint8_t> copy(chars.begin(), chars.end());
  StoreChars(value, copy, zero);
}

bool TTdbStringType::CanCompareTo(const TTdbDataType* other) const {
  return IsStringKind(other->GetColumnType());
}

int TTdbStringType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                              TTdbStrCmpOptions options) const {
  if (!IsStringKind(otherType->GetColumnType())) RaisePlain(u"Cannot compare these types");
  auto source = static_cast<const TTdbStringType*>(otherType);
  // A NULL on either side yields cmpNull, not an ordering.
  if (ImageIsNull(value) || source->ImageIsNull(other)) return cmpNull;
  // Narrow strings on the same code page are compared as bytes with the ANSI collation; every
  // other pair is converted to UTF-16 first.
  if (!IsWide() && !source->IsWide() && &source->GetCollation().GetCodePage() == &FCollation->GetCodePage()) {
    std::span<const uint8_t> a = Chars(value), b = source->Chars(other);
    std::string_view va(reinterpret_cast<const char*>(a.data()), a.size());
    std::string_view vb(reinterpret_cast<const char*>(b.data()), b.size());
    return ToCmp(CompareWithFill(va, vb, [&](std::string_view x, std::string_view y) {
      return FCollation->CompareAnsi(x, y, options);
    }));
  }
  std::u16string a = GetWideString(value), b = source->GetWideString(other);
  return ToCmp(CompareWithFill(std::u16string_view(a), std::u16string_view(b),
                               [&](std::u16string_view x, std::u16string_view y) {
                                 return FCollation->CompareWide(x, y, options);
                               }));
}

bool TTdbStringType::CanConvertTo(const TTdbDataType* other, bool explicitly) const {
  return TTdbDataType::CanConvertTo(other, explicitly);
}

bool TTdbStringType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  if (TTdbDataType::CanConvertFrom(other, explicitly)) return true;
  if (!IsStringKind(other->GetColumnType())) return false;
  auto source = static_cast<const TTdbStringType*>(other);
  bool sameLocale = source->GetLocaleId() == FLocaleId;
  // A narrow target accepts only narrow sources, and a wide target accepts either width. Both
  // require the same locale unless the conversion is explicit.
  if (!IsWide()) return !source->IsWide() && (sameLocale || explicitly);
  return sameLocale || explicitly;
}

void TTdbStringType::ConvertTo(const TTdbDataValue& value, TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (ConvertNull(other, otherType, value, this)) return;
  // A string target is handled by the target's Assign, which applies its code page and length
  // limits.
  if (IsStringKind(otherType->GetColumnType())) return otherType->Assign(other, value, this);
  otherType->ConvertFromString(other, GetWideString(value));
}

void TTdbStringType::ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other,
                                 const TTdbDataType* otherType) const {
  if (ConvertNull(value, this, other, otherType)) return;
  if (IsStringKind(otherType->GetColumnType())) return Assign(value, other, otherType);
  SetWideString(value, otherType->ConvertToString(other));
}

std::u16string TTdbStringType::ConvertToString(const TTdbDataValue& value) const { return GetWideString(value); }

void TTdbStringType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  SetWideString(value, str);
}

const TTdbDataType* TTdbStringType::GetSuperType(const TTdbDataType* other) const {
  int16_t code = other->GetColumnType();
  // Against the NULL type the supertype is simply this type made nullable.
  if (code == ctNullType) return GetNullableType(true);
  if (!IsStringKind(code)) return nullptr;
  auto source = static_cast<const TTdbStringType*>(other);
  bool wide = IsWide() || source->IsWide();
  bool memo = IsMemo() || source->IsMemo();
  int16_t resultCode = wide ? (memo ? ctWideMemo : ctWideString) : (memo ? ctMemo : ctString);
  // Takes the wider and longer shape of the two, with this type's collation. VARCHAR(10) with
  // VARWCHAR(40), for example, gives VARWCHAR(40), capped at KWideLimit.
  int32_t length = std::min(std::max(FMaxLength, source->GetMaxLength()), wide ? KWideLimit : KAnsiLimit);
  return GetStringType(resultCode, FNullable || other->GetNullable(), length, FCollationName, FLevel);
}

const TTdbDataType* TTdbStringType::GetResultDataType(TTdbDataUnaryOperator op) const {
  return op == duoStringUpper || op == duoStringLower ? this : nullptr;
}

const TTdbDataType* TTdbStringType::GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                          const TTdbDataType* type2) const {
  if (op != dboPlus || !IsStringKind(type1->GetColumnType()) || !IsStringKind(type2->GetColumnType()))
    return nullptr;
  auto left = static_cast<const TTdbStringType*>(type1);
  auto right = static_cast<const TTdbStringType*>(type2);
  // Mixed widths give a wide result, so that no character is lost.
  const TTdbStringType* shape = left->IsWide() || !right->IsWide() ? left : right;
  bool wide = shape->IsWide();
  bool memo = left->IsMemo() || right->IsMemo();
  int16_t code = wide ? (memo ? ctWideMemo : ctWideString) : (memo ? ctMemo : ctString);
  // The lengths are summed in 64 bits so the addition cannot overflow int32 before the cap is
  // applied.
  int64_t length = std::min<int64_t>(int64_t(left->GetMaxLength()) + right->GetMaxLength(),
                                     wide ? KWideLimit : KAnsiLimit);
  return GetStringType(code, type1->GetNullable() || type2->GetNullable(), int32_t(length),
                       shape->GetCollationName(), type1->GetLevel());
}

void TTdbStringType::CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                                   TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                                   const TTdbDataType* resultType) const {
  if (op != dboPlus || !IsStringKind(type1->GetColumnType()) || !IsStringKind(type2->GetColumnType()))
    RaisePlain(u"Cannot perform this operation on these data types.");
  if (type1->IsNull(v1) || type2->IsNull(v2)) return resultType->SetNull(result);
  // Concatenates in UTF-16. The result type's SetWideString then stores it, truncating to its
  // maximum length.
  resultType->SetWideString(result, type1->GetWideString(v1) + type2->GetWideString(v2));
}

void TTdbStringType::CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                                   const TTdbDataType* argumentType) const {
  if (op != duoStringUpper && op != duoStringLower) RaisePlain(u"Cannot perform the operation on this data type.");
  if (argumentType->IsNull(argument)) return SetNull(value);
  std::u16string text = argumentType->GetWideString(argument);
  SetWideString(value, op == duoStringUpper ? FCollation->ToUpper(text) : FCollation->ToLower(text));
}

bool TTdbStringType::Matches(const TTdbDataValue& value, const TTdbDataValue& pattern, const TTdbDataType* patternType,
                             char16_t multiJoker, char16_t singleJoker, char16_t escape) const {
  // A NULL value or pattern never matches.
  if (IsNull(value) || patternType->IsNull(pattern)) return false;
  std::u16string text = GetWideString(value), pat = patternType->GetWideString(pattern);
  // Pattern items: a literal character, or one of the two jokers.
  struct TItem {
    char16_t Char;
    int Kind;  // 0 literal, 1 multi, 2 single
  };
  std::vector<TItem> items;
  for (size_t i = 0; i < pat.size(); ++i) {
    char16_t c = pat[i];
    // The escape character makes the next character literal. A trailing escape, or an escape of 0,
    // falls through and is treated as an ordinary character or joker.
    if (escape && c == escape && i + 1 < pat.size()) items.push_back({pat[++i], 0});
    else if (c == multiJoker) items.push_back({c, 1});
    else if (c == singleJoker) items.push_back({c, 2});
    else items.push_back({c, 0});
  }
  auto same = [&](char16_t a, char16_t b) {
    // Characters match when they are identical or when the collation ranks them equal.
    return a == b || FCollation->CompareWide(std::u16string_view(&a, 1), std::u16string_view(&b, 1)) == 0;
  };
  // Greedy match with backtracking to the last multi joker: linear in practice.
  size_t t = 0, p = 0, starP = SIZE_MAX, starT = 0;
  while (t < text.size()) {
    if (p < items.size() && (items[p].Kind == 2 || (items[p].Kind == 0 && same(items[p].Char, text[t])))) {
      ++t, ++p;
    } else if (p < items.size() && items[p].Kind == 1) {
      // First tries the multi joker as matching nothing and remembers where it stood.
      starP = p++;
      starT = t;
    } else if (starP != SIZE_MAX) {
      // On a mismatch the last multi joker absorbs one more character and matching resumes just
      // after it. For example, "a%c" against "abbc" retries until the % covers "bb".
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].Kind == 1) ++p;
  return p == items.size();
}

// Char columns are checked against code page 1252, and String and Memo columns against their
// collation's code page. Wide kinds are not checked. Error 44 names the first character the code
// page cannot hold.
void CheckTextFits(const TTdbDataType& type, std::u16string_view text, std::u16string_view columnName) {
  const int16_t code = type.GetColumnType();
  const TTdbCodePage* page = nullptr;
  if (code == ctChar) page = &TTdbCodePage::Get(1252);
  else if (code == ctString || code == ctMemo) page = &static_cast<const TTdbStringType&>(type).GetCollation().GetCodePage();
  if (page == nullptr) return;
  const size_t missing = page->FindUnmappable(text);
  if (missing == std::u16string_view::npos) return;
  throw ETdbEngine(44, u"column \"" + std::u16string(columnName) + u"\" cannot hold " +
                           DescribeCharacter(CharacterAt(text, missing)) + u": its code page " +
                           TdbUtf8ToUtf16(std::to_string(page->GetCodePage())) + u" lacks it");
}

}  // namespace tdb
