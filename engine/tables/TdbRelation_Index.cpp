// Relations: index definitions, index keys and their order, key searches, and
// the ordering of bookmark lists (see TdbRelation.h).
//
// A key is the concatenation of its levels. A level holds a column's stored
// image, cut to the level's size; string levels that are shortened or belong to
// a variable-size index keep the column's null flag and length prefix and cap
// the length at what fits:
//   level 6:    [flag] prefix chars        (variable-size: only the used chars)
//   levels 4-5: prefix chars ... [flag]    (the flag is the level's last byte)
//   levels 1-3: as 4-5 with the flag byte cleared
// Keys are compared level by level through the data types, so that an index
// orders its keys exactly as ORDER BY orders the values: NULL first, descending
// levels inverted, equal keys by record number.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "TdbCollation.h"
#include "TdbDataPrivate.h"
#include "TdbRelation.h"

namespace tdb {

namespace {

// Only the two string kinds get the flag-and-prefix level layout that PutLevel, ColumnFromIndexKey
// and Replan handle; every other column kind is copied or read as a plain image. Memo kinds never
// reach here as column levels, because CanIndexColumnType refuses them.
bool IsStringLevelKind(int16_t code) { return code == ctString || code == ctWideString; }

// The byte layout of a string column's stored image. Callers use it to cut a string level to its
// size and to find the length prefix again when a key is read back.
struct TStringLayout {
  int Flag;    // 1 when the column has a null flag byte
  int Prefix;  // bytes of the length prefix
  int Char;    // bytes per character
};

// The column's type is cast to a string type unchecked, so callers pass only columns that
// IsStringLevelKind accepts.
TStringLayout LayoutOf(const TTdbColumnDef& column) {
  auto type = static_cast<const TTdbStringType*>(column.GetDataType());
  return {column.GetHasNullByte() ? 1 : 0, type->GetSizeByteCount(), type->CharSize()};
}

// Length prefixes are little-endian. Width 2 reads two bytes and any other width reads one, so
// bytes 0x2C 0x01 with width 2 give 300.
inline int32_t ReadPrefix(const uint8_t* p, int width) { return width == 2 ? int32_t(p[0] | (p[1] << 8)) : p[0]; }

// Mirror of ReadPrefix. A value wider than the prefix keeps only its low bytes, so callers cap the
// length at the level's room or MaxChars before writing it.
void WritePrefix(uint8_t* p, int width, int32_t value) {
  p[0] = uint8_t(value);
  if (width == 2) p[1] = uint8_t(value >> 8);
}

// Doubles in a total order: -0 equals 0, NaN above everything.
inline int CompareExactly(double a, double b) {
  bool nanA = std::isnan(a), nanB = std::isnan(b);
  // Two NaNs compare equal and a NaN is greater than any number, so NaN keys gather at the top of
  // an ascending level and the order stays total.
  if (nanA || nanB) return nanA == nanB ? cmpEqual : nanA ? cmpGreater : cmpLess;
  // -0 and 0 fall through to cmpEqual, because neither is less than the other.
  return a < b ? cmpLess : a > b ? cmpGreater : cmpEqual;
}

// Swaps less and greater for descending levels. cmpEqual and cmpNull pass unchanged, so callers
// can still test for a tie or for an undecided byte compare after inverting.
inline int Invert(int r) { return r == cmpLess ? cmpGreater : r == cmpGreater ? cmpLess : r; }

// A type to read a calculation's result cell with.
const TTdbDataType* CellType(const TTdbDataValue& value) {
  int16_t kind = ValueKind(value);
  // Memo and wide memo results are read as level-6 string cells, so Convert can turn any text
  // result into the key's string type.
  if (kind == ctString || kind == ctMemo) return TTdbDataType::GetStringType(ctString, true, 32764, u"", 6);
  if (kind == ctWideString || kind == ctWideMemo)
    return TTdbDataType::GetStringType(ctWideString, true, 16382, u"", 6);
  return TTdbDataType::GetDataType(kind, true, 6);
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits.

// Tables of level 4 take the larger limits, as they take the "table!index"
// file names: the level-count limit follows the key-size limit, whatever the
// message of error 61 says about level 4.
int16_t TTdbRelation::GetMaxIndLevelCount(int16_t level) { return level >= 4 ? 256 : 10; }

// Key-size limit in bytes. CheckIndexDefinition tests GetKeySize against it, and tables below
// level 4 allow 512 bytes per key.
int32_t TTdbRelation::GetMaxIndSize(int16_t level) { return level >= 4 ? 32767 : 512; }

// Counted in UTF-16 units of the source between the parentheses, the way NormaliseExpressionIndex
// measures it; only from level 5 on is the limit raised.
int32_t TTdbRelation::GetMaxIndexExpressionLength(int16_t level) { return level >= 5 ? 32767 : 44; }

// Memo, blob, relation and wide memo columns cannot be levels, and neither can any type for which
// ColumnTypeName gives no name.
bool TTdbRelation::CanIndexColumnType(int16_t columnType) {
  if (columnType == ctMemo || columnType == ctBlob || columnType == ctRelation || columnType == ctWideMemo)
    return false;
  return !ColumnTypeName(columnType).empty();
}

// ---------------------------------------------------------------------------
// Definitions.

int16_t TTdbRelation::CalcIndexDefinition(std::u16string_view specification, bool unique,
                                          std::unique_ptr<TTdbSortDef>& indexDef) {
  std::u16string spec(specification);
  int16_t level = GetLevel();
  // A specification that starts with a parenthesis is an expression index; anything else is a list
  // of columns, each with an optional '-' sign and ':' size suffix.
  if (!spec.empty() && spec.front() == u'(') {
    // The check needs at least "(" and ")", so the later substr that drops both ends never cuts an
    // empty or one-character string.
    if (spec.size() < 2 || spec.back() != u')') return Fail(98, {spec});
    auto def = std::make_unique<TTdbSortDef>(u"");
    def->IsUnique = unique;
    // NormaliseExpressionIndex clears the definition but saves and restores IsUnique around that,
    // so the flag is set before the call.
    int16_t result = NormaliseExpressionIndex(*def, spec);
    if (result < 0) return result;
    indexDef = std::move(def);
    return 0;
  }
  // The items as written are kept, so their count can be checked against the levels
  // ParseSpecification resolves: an item it drops or merges fails the whole specification.
  std::vector<std::u16string> items = SplitDefList(spec);
  if (items.empty()) return Fail(98, {spec});
  // The count is limited by table level, e.g. 11 columns fail on a level-3 table but pass from
  // level 4.
  if (int32_t(items.size()) > GetMaxIndLevelCount(level)) return Fail(61, {});
  auto def = std::make_unique<TTdbSortDef>(u"");
  def->IsUnique = unique;
  def->ParseSpecification(FColumnDefs, spec, level);
  // ParseSpecification reports no error of its own here; a level count that differs from the item
  // count is the only sign that an item did not resolve.
  if (def->LevelCount != int16_t(items.size())) return Fail(98, {spec});
  bool caseSensitive = FServices.GetCaseSensitive();
  for (int i = 0; i < def->LevelCount; ++i) {
    // An empty item such as the middle of "A,,B", or a level left without a column number, fails.
    if (items[size_t(i)].empty() || def->Items[i].ColumnNo < 1) return Fail(98, {spec});
    // A size suffix is accepted but not used: an index made from a
    // specification keeps whole columns. Shortened levels come only from
    // definitions stored with a table or an index file.
    def->Items[i].Size = GetColumnDef(def->Items[i].ColumnNo)->GetSize();
    if (!caseSensitive) continue;
    // The definitions match names without regard to case; a case-sensitive
    // session wants the exact name (or a column number).
    std::u16string item = items[size_t(i)];
    // Strip a leading descending sign and any size suffix after ':' so that only the bare name is
    // compared with the column's name.
    if (!item.empty() && item[0] == u'-') item.erase(0, 1);
    std::u16string name = BareColumnName(item.substr(0, item.find(u':')));
    // A name made only of digits is taken as a column number and skips the exact-name check.
    bool byNumber = !name.empty() && std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
    if (!byNumber && name != GetColumnDef(def->Items[i].ColumnNo)->GetName()) return Fail(98, {spec});
  }
  // indexDef is only assigned on success, so every failure above leaves the caller's pointer as it
  // was.
  indexDef = std::move(def);
  return 0;
}

// Completes a definition read from storage. Expression indexes are rebuilt from their source in
// parentheses; column levels take their column's type and, when no positive size is stored, the
// column's whole size.
int16_t TTdbRelation::CalcIndexDefinition(TTdbSortDef& indexDef) {
  if (indexDef.IsCalculated) {
    std::u16string source = indexDef.GetSource();
    if (source.empty()) return Fail(98, {indexDef.GetName()});
    return NormaliseExpressionIndex(indexDef, u"(" + source + u")");
  }
  if (indexDef.LevelCount < 1) return Fail(98, {indexDef.GetName()});
  if (indexDef.LevelCount > GetMaxIndLevelCount(GetLevel())) return Fail(61, {});
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    TTdbSortLevel& item = indexDef.Items[i];
    const TTdbColumnDef* column = item.ColumnNo >= 1 ? GetColumnDef(item.ColumnNo) : nullptr;
    if (!column) return Fail(98, {u"Level " + Number(i + 1)});
    // Link-marker levels keep their marker type, so they go on being keyed by the linked record
    // number instead of by the column's own type.
    if (item.ColumnType != LinkMarkerType) item.ColumnType = int8_t(column->GetColumnType());
    if (item.Size <= 0) item.Size = column->GetSize();
  }
  return 0;
}

TTdbSortNo TTdbRelation::FindIndexField(int16_t fieldNo) {
  // The result is the first ascending index on the field, or else the first descending one, or
  // else NoSortNo.
  TTdbSortNo descending = NoSortNo;
  // Index numbers run from the first to the last index and never past LastIndexSortNo; closed or
  // missing files are passed over.
  for (int16_t no = GetFirstIndexNo(); no <= GetLastIndexNo() && no <= LastIndexSortNo; ++no) {
    IRelationIndexFile* file = GetIndexFile(TTdbIndexNo(no));
    if (!file || !file->IsOpen()) continue;
    const TTdbSortDef& def = file->GetIndexDef();
    // Expression indexes, empty definitions and link-marker levels never count, even if their
    // first level names fieldNo.
    if (def.IsCalculated || def.LevelCount < 1 || def.Items[0].ColumnNo != fieldNo ||
        def.Items[0].ColumnType == LinkMarkerType)
      continue;
    if (!def.Items[0].Descending) return no;
    if (descending == NoSortNo) descending = no;
  }
  return descending;
}

int16_t TTdbRelation::NormaliseExpressionIndex(TTdbSortDef& indexDef, std::u16string_view specification) {
  std::u16string spec(specification);
  // spec still holds its parentheses, and substr drops the first and last characters: "(A+B)"
  // gives the source "A+B".
  std::u16string source = spec.substr(1, spec.size() - 2);
  int16_t level = GetLevel();
  // A longer source could not be kept whole with the index.
  if (int32_t(source.size()) > GetMaxIndexExpressionLength(level)) return Fail(98, {spec});
  std::unique_ptr<TTdbCalculation> calculation;
  // Engine errors from creating or preparing the calculation become the relation's last error, and
  // their code is returned instead of being thrown on.
  try {
    calculation = FServices.CreateCalculation(source, level);
    if (!calculation) return Fail(98, {spec});
    // Preparation follows the session's case setting, so text comparisons inside the expression
    // match those of the column checks above.
    calculation->Prepare(FRltnIdx, FServices.GetCaseSensitive() ? 0 : tpoCaseInsensitive);
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  }
  const TTdbDataType* result = calculation->GetResultType();
  if (!result) return Fail(98, {spec});
  // Only tables of level 6 keep variable-length string keys and the result's own integer type;
  // lower levels get fixed forms.
  bool level6 = level >= 6;
  const TTdbDataType* keyType = nullptr;
  switch (result->GetColumnType()) {
    case ctString:
    case ctMemo: {
      // A memo result counts as unbounded, so it always falls back to the 255-character cap.
      int32_t length = result->GetColumnType() == ctString
                           ? static_cast<const TTdbStringType*>(result)->GetMaxLength() : INT32_MAX;
      // At level 6 a string result keeps its own maximum length when that is at most 255
      // characters; anything longer, and every string result below level 6, is keyed as 255
      // characters.
      keyType = TTdbDataType::GetStringType(ctString, level6, level6 && length <= 255 ? length : 255, u"", level);
      break;
    }
    case ctWideString:
    case ctWideMemo: {
      int32_t length = result->GetColumnType() == ctWideString
                           ? static_cast<const TTdbStringType*>(result)->GetMaxLength() : INT32_MAX;
      keyType =
          TTdbDataType::GetStringType(ctWideString, level6, level6 && length <= 127 ? length : 127, u"", level);
      break;
    }
    case ctFloat:
      keyType = TTdbDataType::GetDataType(ctFloat, level6, level);
      break;
    case ctByte:
    case ctLongInt:
    case ctInt64:
      // Integer results keep their own type at level 6; below it every integer kind is keyed as
      // ctInt64.
      keyType = level6 ? result->GetLevelType(level) : TTdbDataType::GetDataType(ctInt64, false, level);
      break;
    default:
      // Any other result kind cannot key an expression index.
      return Fail(98, {spec});
  }
  // The key type becomes the calculation's result type; CheckIndexDefinition later requires the
  // level's type and size to match that result exactly.
  calculation->ForceResultType(keyType);
  bool unique = indexDef.IsUnique;
  // Clear resets the whole definition, so IsUnique is saved before and restored after it.
  indexDef.Clear();
  indexDef.IsUnique = unique;
  indexDef.IsCalculated = true;
  indexDef.LevelCount = 1;
  // The single level names no column (number 0), takes the key type's data size and is ascending.
  indexDef.Items[0] = {int8_t(keyType->GetColumnType()), 0, keyType->GetDataSize(), false};
  // As with column lists, only tables of level 6 keep variable-size keys.
  indexDef.IsVarSize = level6 && IsStringKind(keyType->GetColumnType());
  indexDef.SetCalculation(std::move(calculation));
  return 0;
}

// Validates a finished definition against this table before an index is built: level count, then
// each level's kind and size, then the total key size. readable is only the text used in error
// messages.
int16_t TTdbRelation::CheckIndexDefinition(const TTdbSortDef& indexDef) {
  int16_t level = GetLevel();
  std::u16string readable = indexDef.CalcSpecification(FColumnDefs, true, false, 1, false, level);
  // Variable-size keys exist only from table level 6.
  if (indexDef.IsVarSize && level < 6) return Fail(117, {GetName(), u"Variable size"});
  if (indexDef.LevelCount < 1) return Fail(98, {readable});
  if (indexDef.LevelCount > GetMaxIndLevelCount(level)) return Fail(61, {});
  if (indexDef.IsCalculated) {
    const TTdbCalculation* calculation = indexDef.GetCalculation();
    const TTdbDataType* result = calculation ? calculation->GetResultType() : nullptr;
    // An expression level must still carry exactly the type and data size of its calculation's
    // result, as NormaliseExpressionIndex set them.
    if (!result || result->GetColumnType() != indexDef.Items[0].ColumnType ||
        result->GetDataSize() != indexDef.Items[0].Size)
      return Fail(98, {readable});
  } else {
    for (int i = 0; i < indexDef.LevelCount; ++i) {
      const TTdbSortLevel& item = indexDef.Items[i];
      const TTdbColumnDef* column = item.ColumnNo >= 1 ? GetColumnDef(item.ColumnNo) : nullptr;
      if (!column) return Fail(98, {u"Level " + Number(i + 1)});
      int16_t code = column->GetColumnType();
      if (item.ColumnType == LinkMarkerType) {
        // A link-marker level holds a 4-byte record number and may only stand over a link column.
        if (code != ctLink || item.Size != 4) return Fail(98, {column->GetName()});
        continue;
      }
      // The level's stored type must equal the column's type; a definition written for an older
      // column layout fails here.
      if (!CanIndexColumnType(code) || item.ColumnType != code) return Fail(98, {column->GetName()});
      if (IsStringLevelKind(code)) {
        // A string level must at least hold the flag and the length prefix.
        TStringLayout layout = LayoutOf(*column);
        // A string level may be shorter than its column but must hold the head: with a 1-byte flag
        // and 2-byte prefix the Size must be at least 3, leaving (Size - 3) / CharSize characters.
        if (item.Size < layout.Flag + layout.Prefix) return Fail(98, {column->GetName()});
      } else if (item.Size != column->GetSize()) {
        return Fail(98, {column->GetName()});
      }
    }
  }
  int32_t keySize = indexDef.GetKeySize(level);
  // The whole key, as GetKeySize works it out for this level, must be positive and within
  // GetMaxIndSize.
  if (keySize <= 0 || keySize > GetMaxIndSize(level)) return Fail(11, {readable});
  return 0;
}

int16_t TTdbRelation::CreateIndex(const std::u16string& indexName, std::u16string_view specification, bool unique,
                                  int32_t capacity, const TTdbProgressFunction& progFun) {
  std::unique_ptr<TTdbSortDef> indexDef;
  // Parses the specification into a fresh definition, names it, and then takes the same checked
  // path as a stored definition.
  int16_t result = CalcIndexDefinition(specification, unique, indexDef);
  if (result < 0) return result;
  indexDef->SetName(indexName);
  return CreateIndex(*indexDef, capacity, progFun);
}

int16_t TTdbRelation::CreateIndex(const TTdbSortDef& indexDef, int32_t capacity, const TTdbProgressFunction& progFun) {
  int16_t result = CheckIndexDefinition(indexDef);
  if (result < 0) return result;
  // NewIndex is only reached with a definition that passed CheckIndexDefinition.
  return NewIndex(indexDef.GetName(), indexDef, capacity, progFun);
}

int16_t TTdbRelation::CreateTempIndex(const TTdbSortDef& indexDef) {
  int16_t level = GetLevel();
  // The starting result is replaced on the first pass, as the loop always runs at least once.
  int16_t result = Fail(22, {u"tmp"});
  for (int n = 1; n <= 99; ++n) {
    std::u16string number = Number(n);
    std::u16string name;
    if (level >= 4) {
      // From level 4 the name is "tmp" and three digits, e.g. n = 7 gives "tmp007".
      name = u"tmp" + std::u16string(3 - number.size(), u'0') + number;
    } else {
      std::u16string shortName = CalcStdTableName(GetName());
      shortName = shortName.substr(0, shortName.find(u'.'));
      // Below level 4 the name is the table's standard name up to its first dot, then ".$" and two
      // digits: a standard name ORDERS.DAT with n = 7 gives ORDERS.$07.
      name = shortName + u".$" + std::u16string(2 - std::min<size_t>(2, number.size()), u'0') + number;
    }
    result = NewIndex(name, indexDef, 0, {});
    // Only results -22 and -23 move on to the next number; success or any other failure ends the
    // search at once.
    if (result != -22 && result != -23) return result;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Building keys.

namespace {

// Bytes a key buffer needs: a string level always holds its flag and prefix.
int32_t KeyCapacity(const TTdbSortDef& indexDef, const TTdbColumnDefs& columns, int16_t level) {
  // An expression key takes whichever is larger, the definition's key size or its single level's
  // size.
  if (indexDef.IsCalculated) return std::max(indexDef.GetKeySize(level), int32_t(indexDef.Items[0].Size));
  int32_t capacity = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    int32_t size = indexDef.Items[i].Size;
    // The column list is indexed from zero here, hence ColumnNo - 1.
    const TTdbColumnDef* column = columns.GetColumnDef(indexDef.Items[i].ColumnNo - 1);
    if (column && IsStringLevelKind(column->GetColumnType())) {
      TStringLayout layout = LayoutOf(*column);
      // A string level stored with Size 2 over a column with a 1-byte flag and 2-byte prefix still
      // gets 3 bytes, the head PutLevel writes at level 6 even when no character fits.
      size = std::max(size, layout.Flag + layout.Prefix);
    }
    // A negative level size adds nothing to the capacity.
    capacity += std::max(size, 0);
  }
  return capacity;
}

}  // namespace

// Reports whether records 1..count, in record-number order, already follow the given order. Any
// unreadable record counts as not following, and equal neighbours pass.
bool TTdbRelation::RecordsFollow(const TTdbSortDef& order) {
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)));
  TTdbLongIndexInfo keys[2];
  const int32_t count = GetRecordCount();
  for (int32_t no = 1; no <= count; ++no) {
    // Two key slots alternate by record-number parity, so the previous record's key stays intact
    // without a copy.
    TTdbLongIndexInfo& key = keys[no % 2];
    if (ReadRecord(no, record.data()) < 0) return false;
    CalcIndexInfo(record.data(), order, no, key);
    // Only a predecessor strictly greater than its successor breaks the order.
    if (no > 1 && CompareKeys(order, keys[(no - 1) % 2], key, 0) == cmpGreater) return false;
  }
  return true;
}

// Builds the key of one record buffer and stamps it with recordNo; searches pass 0 because only
// the key matters to them.
void TTdbRelation::CalcIndexInfo(const uint8_t* recBuffer, const TTdbSortDef& indexDef, int32_t recordNo,
                                 TTdbLongIndexInfo& indexInfo) {
  if (indexDef.IsCalculated)
    CalcIndexInfoC(recBuffer, indexDef, indexInfo);
  else
    CalcIndexInfoH(recBuffer, indexDef, indexInfo);
  indexInfo.DateiVerweis = recordNo;
}

// Writes one column level into key and returns how many bytes it takes. The caller advances its
// offset by that result, so the return value decides where the next level starts.
int32_t TTdbRelation::PutLevel(const TTdbSortDef& indexDef, int level, const TTdbColumnDef& column,
                               const uint8_t* image, uint8_t* key) {
  int32_t size = indexDef.Items[level].Size;
  int32_t columnSize = column.GetSize();
  int16_t tableLevel = GetLevel();
  bool variable = indexDef.IsVarSize && tableLevel >= 6;
  if (!IsStringLevelKind(column.GetColumnType())) {
    // Non-string columns copy at most their own size; a level larger than its column still claims
    // its full Size, the rest left as the caller's zeroed buffer had it.
    std::memcpy(key, image, size_t(std::min(size, columnSize)));
    return size;
  }
  // A whole string level of a fixed-size key is the column image byte for byte.
  if (size == columnSize && !variable) {
    std::memcpy(key, image, size_t(size));
    return size;
  }
  TStringLayout layout = LayoutOf(column);
  auto type = static_cast<const TTdbStringType*>(column.GetDataType());
  // Characters that fit after the head: Size 23 with a 1-byte flag, 2-byte prefix and 2-byte
  // characters gives (23 - 3) / 2 = 10.
  int32_t room = std::max(0, (size - layout.Flag - layout.Prefix) / layout.Char);
  // Longer texts are cut to room characters, and the prefix records the cut length, not the
  // column's.
  int32_t length = std::min(type->GetLength(image), room);
  // From level 6 the level keeps the column's own order: flag, prefix, then only the used
  // characters.
  if (tableLevel >= 6) {
    uint8_t* p = key;
    if (layout.Flag) *p++ = image[0];
    WritePrefix(p, layout.Prefix, length);
    std::memcpy(p + layout.Prefix, image + layout.Flag + layout.Prefix, size_t(length * layout.Char));
    int32_t used = layout.Flag + layout.Prefix + length * layout.Char;
    // A variable-size level advances by its used bytes only; a fixed one by at least Size, so 3
    // head bytes plus 4 characters in a Size-23 level still advance 23.
    return variable ? used : std::max(size, used);
  }
  // Below level 6 the image starts with the prefix and its flag is the column's last byte, so the
  // prefix and characters are copied from offset 0.
  WritePrefix(key, layout.Prefix, length);
  std::memcpy(key + layout.Prefix, image + layout.Prefix, size_t(length * layout.Char));
  // The flag goes to the level's own last byte, key[size - 1], read from the column's last byte
  // image[columnSize - 1].
  if (layout.Flag) key[size - 1] = tableLevel >= 4 ? image[columnSize - 1] : 0;
  // A level never advances by less than its Size, even when the head and flag alone would be
  // larger.
  return std::max(size, layout.Prefix + length * layout.Char + layout.Flag);
}

void TTdbRelation::CalcIndexInfoH(const uint8_t* recBuffer, const TTdbSortDef& indexDef,
                                  TTdbLongIndexInfo& indexInfo) {
  // One level over a column of fixed size (a number, a date, a time): the key is
  // the column's image, written straight into the entry. A probe of a join on an
  // integer key makes one per outer row.
  if (indexDef.LevelCount == 1 && indexDef.Items[0].ColumnType != LinkMarkerType) {
    const TTdbSortLevel& item = indexDef.Items[0];
    const TTdbColumnDef* column = GetColumnDef(item.ColumnNo);
    if (column && !IsStringLevelKind(column->GetColumnType())) {
      // The key is exactly the level's Size: a level wider than its column is zero-padded and a
      // narrower one cuts the image.
      const int32_t size = std::max<int32_t>(item.Size, 0);
      indexInfo.Key.assign(size_t(size), 0);
      const int32_t copied = std::min<int32_t>(size, column->GetSize());
      if (copied > 0) std::memcpy(indexInfo.Key.data(), recBuffer + column->GetPosition(), size_t(copied));
      return;
    }
  }
  int16_t tableLevel = GetLevel();
  // Built in the relation's scratch and copied at its used length: a key made
  // afresh then takes no more memory than it holds (a variable-size key is
  // often far below its capacity), which keeps many keys close in the caches.
  FKeyScratch.assign(size_t(KeyCapacity(indexDef, FColumnDefs, tableLevel)), 0);
  int32_t offset = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    const TTdbSortLevel& item = indexDef.Items[i];
    const TTdbColumnDef* column = GetColumnDef(item.ColumnNo);
    if (!column) TdbRaiseError(98, u"Level " + Number(i + 1));
    const uint8_t* image = recBuffer + column->GetPosition();
    uint8_t* key = FKeyScratch.data() + offset;
    if (item.ColumnType == LinkMarkerType) {
      // A link level keys the linked record's number found through the column's record id, 0 when
      // the id is null or not found, and always takes 4 bytes.
      int32_t recNo = LinkedRecordNo(*column, image);
      std::memcpy(key, &recNo, 4);
      offset += 4;
      continue;
    }
    offset += PutLevel(indexDef, i, *column, image, key);
  }
  // Only the bytes up to the last level's end are kept, which for variable-size levels can be far
  // below the capacity.
  indexInfo.Key.assign(FKeyScratch.begin(), FKeyScratch.begin() + offset);
}

void TTdbRelation::CalcIndexInfoC(const uint8_t* recBuffer, const TTdbSortDef& indexDef,
                                  TTdbLongIndexInfo& indexInfo) {
  // The key starts at full capacity; the type writes its image into it through a reference, and a
  // variable-size key is cut back afterwards.
  TTdbCalculation* calculation = indexDef.GetCalculation();
  const TTdbDataType* keyType = LevelType(indexDef, 0);
  if (!calculation || !keyType) TdbRaiseError(98, indexDef.GetSource());
  indexInfo.Key.assign(size_t(KeyCapacity(indexDef, FColumnDefs, GetLevel())), 0);
  TTdbValue result;
  calculation->Calculate(FRltnIdx, recBuffer, *result);
  TTdbValue ref;
  keyType->SetReference(*ref, indexInfo.Key.data());
  // An empty or null result becomes the key type's null, or its default when the type is not
  // nullable.
  if (IsEmpty(*result) || ValueKind(*result) == ctNullType)
    keyType->GetNullable() ? keyType->SetNull(*ref) : keyType->GetDefault(*ref);
  else
    TTdbDataType::Convert(*result, *ref, CellType(*result), keyType, true);
  // A variable-size key keeps flag, prefix and used characters only, e.g. flag 1, prefix 1 and 5
  // one-byte characters give a 7-byte key.
  if (indexDef.IsVarSize && GetLevel() >= 6) {
    auto type = static_cast<const TTdbStringType*>(keyType);
    int flag = type->GetHasNullByte() ? 1 : 0;
    indexInfo.Key.resize(size_t(flag + type->GetSizeByteCount() + type->GetLength(indexInfo.Key.data()) * type->CharSize()));
  }
}

// Restores one column of a record buffer from an index key without reading the record. It walks
// the levels with the same widths PutLevel gives and returns false whenever the key cannot be
// shown to hold the whole value.
bool TTdbRelation::ColumnFromIndexKey(const TTdbSortDef& indexDef, std::span<const uint8_t> key, int16_t fieldNo,
                                      uint8_t* recBuffer) {
  const int16_t tableLevel = GetLevel();
  // Before level 4 a string key does not keep the column's null flag.
  if (indexDef.IsCalculated || tableLevel < 4) return false;
  const bool variable = indexDef.IsVarSize && tableLevel >= 6;
  size_t offset = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    const TTdbSortLevel& item = indexDef.Items[i];
    const TTdbColumnDef* column = GetColumnDef(item.ColumnNo);
    if (!column) return false;
    const int32_t size = item.Size;
    // A link level never restores its column: its bytes are a record number, not the column's
    // value.
    const bool wanted = item.ColumnNo == fieldNo && item.ColumnType != LinkMarkerType;
    uint8_t* image = recBuffer + column->GetPosition();
    if (item.ColumnType == LinkMarkerType || !IsStringLevelKind(column->GetColumnType())) {
      // Link levels take 4 bytes and other non-string levels their Size; a key too short for the
      // level fails.
      const size_t width = item.ColumnType == LinkMarkerType ? 4 : size_t(size);
      if (key.size() < offset + width) return false;
      if (wanted) {
        // A non-string level that does not cover its whole column cannot rebuild it.
        if (size != column->GetSize()) return false;
        std::memcpy(image, key.data() + offset, width);
        return true;
      }
      offset += width;
      continue;
    }
    // A string level: the layout PutLevel writes.
    const TStringLayout layout = LayoutOf(*column);
    const int32_t room = std::max(0, (size - layout.Flag - layout.Prefix) / layout.Char);
    // From level 6 the prefix follows the flag; below it the prefix comes first and the flag sits
    // at the level's end.
    const size_t head = size_t(tableLevel >= 6 ? layout.Flag + layout.Prefix : layout.Prefix);
    if (key.size() < offset + head) return false;
    const uint8_t* p = key.data() + offset;
    const int32_t length = ReadPrefix(p + (tableLevel >= 6 ? layout.Flag : 0), layout.Prefix);
    const int32_t used = layout.Flag + layout.Prefix + length * layout.Char;
    // The same advance PutLevel returns: the used bytes when variable, else at least Size.
    const size_t levelSize = size_t(variable ? used : std::max(size, used));
    // A prefix longer than the level's room means these are not bytes PutLevel wrote.
    if (length > room || key.size() < offset + levelSize) return false;
    if (wanted) {
      const int32_t capacity = (column->GetSize() - layout.Flag - layout.Prefix) / layout.Char;
      // A level as long as its room may have cut the text.
      if (length > capacity || (length == room && room < capacity)) return false;
      // The image is zeroed first, so bytes past the used length are zero as in a freshly written
      // image.
      std::memset(image, 0, size_t(column->GetSize()));
      if (tableLevel >= 6) {
        // At level 6 the level's used bytes are already the column's flag, prefix and characters
        // in the column's order.
        std::memcpy(image, p, size_t(used));
      } else {
        std::memcpy(image, p, size_t(layout.Prefix + length * layout.Char));
        // Below level 6 the flag moves back from the level's last byte to the column's last byte.
        if (layout.Flag) image[column->GetSize() - 1] = p[size - 1];
      }
      return true;
    }
    offset += levelSize;
  }
  return false;
}

// Turns a link column's record id into a record number of the linked table; it returns 0 for a
// column that is not a link, for a null id, or when no linked relation is found.
int32_t TTdbRelation::LinkedRecordNo(const TTdbColumnDef& column, const uint8_t* image) {
  auto adl = dynamic_cast<const TTdbAdlColumnDef*>(&column);
  if (!adl) return 0;
  TTdbValue ref;
  column.GetDataType()->SetReference(*ref, const_cast<uint8_t*>(image));
  if (column.GetDataType()->IsNull(*ref)) return 0;
  int64_t recordId = column.GetDataType()->GetInteger(*ref);
  TTdbRelation* linked = LinkedRelation(*adl);
  // The id is narrowed to 32 bits before it is searched for.
  return linked ? linked->FindRecordId(int32_t(recordId)) : 0;
}

TTdbRelation* TTdbRelation::LinkedRelation(const TTdbAdlColumnDef& column) {
  // A linked table named "@" is this table itself.
  if (column.GetLinkedTable() == u"@") return this;
  return TRelationList::GetRelation(FServices.CalcRltnHdl(column.LinkedRltnIdx));
}

namespace {
// The index to search a record id in: "sys_Inr" orders the ids themselves,
// while the id index is keyed by other columns when the id column has a key
// specification, and an id alone cannot be found there.
TTdbIndexNo IdSearchIndexNo(TTdbIndexNo inrIndexNo, TTdbIndexNo idIndexNo) {
  // The sys_Inr index wins whenever this table has one.
  return inrIndexNo != NoIndexNo ? inrIndexNo : idIndexNo;
}
}  // namespace

// Builds a search key for recordId by writing it into an otherwise zero record and keying that
// record with the search index's definition, so the key has exactly the form of a stored one.
int16_t TTdbRelation::CalcRecordIdIndexInfo(int32_t recordId, TTdbLongIndexInfo& indexInfo) {
  const TTdbIndexNo indexNo = IdSearchIndexNo(FInrIndexNo, FIdIndexNo);
  IRelationIndexFile* file = indexNo == NoIndexNo ? nullptr : GetIndexFile(indexNo);
  // Fails when there is neither index or no record id column.
  if (!file || FRecordIdFieldNo <= 0) return Fail(36, {GetSysIndexName(sitId, GetLevel(), GetName())});
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)), 0);
  TTdbValue ref;
  GetFieldRef(record.data(), FRecordIdFieldNo, *ref);
  GetColumnDef(FRecordIdFieldNo)->GetDataType()->SetInteger(*ref, recordId);
  // Record number 0: only the key matters to the search.
  CalcIndexInfo(record.data(), file->GetIndexDef(), 0, indexInfo);
  return 0;
}

int32_t TTdbRelation::FindRecordId(int32_t recordId) {
  const TTdbIndexNo indexNo = IdSearchIndexNo(FInrIndexNo, FIdIndexNo);
  if (indexNo == NoIndexNo || FRecordIdFieldNo <= 0 || !GetIndexFile(indexNo)) return 0;
  TTdbLongIndexInfo search, found;
  if (CalcRecordIdIndexInfo(recordId, search) < 0) return 0;
  // Only an exact key match counts; a greater or missing entry gives 0.
  return FindSortInfo(indexNo, search, found) == FindSortInfoSame ? found.DateiVerweis : 0;
}

std::u16string TTdbRelation::CalcIndexSpecification(const TTdbSortDef& indexDef, bool readable, bool fieldNumbers,
                                                    int withSize, bool reverse) {
  return indexDef.CalcSpecification(FColumnDefs, readable, fieldNumbers, withSize, reverse, GetLevel());
}

int16_t TTdbRelation::GetIndexSpecification(TTdbIndexNo indexNo, bool readable, bool fieldNumbers, int withSize,
                                            bool reverse, std::u16string& specification) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  specification = CalcIndexSpecification(file->GetIndexDef(), readable, fieldNumbers, withSize, reverse);
  return 0;
}

int16_t TTdbRelation::CheckIndexOpen(TTdbIndexNo indexNo) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  // The error names the index file when it exists but is closed, and the index number when it is
  // missing.
  if (!file || !file->IsOpen()) return Fail(28, {file ? file->GetName() : u"Index#" + Number(indexNo)});
  return 0;
}

// ---------------------------------------------------------------------------
// Comparing keys.

const TTdbDataType* TTdbRelation::LevelType(const TTdbSortDef& indexDef, int level) const {
  // An expression index has one level, typed by its calculation's result.
  if (indexDef.IsCalculated) {
    const TTdbCalculation* calculation = indexDef.GetCalculation();
    return calculation ? calculation->GetResultType() : nullptr;
  }
  const TTdbSortLevel& item = indexDef.Items[level];
  // Link-marker levels read as a long integer of level 6, matching the 4 record-number bytes they
  // hold.
  if (item.ColumnType == LinkMarkerType) return TTdbDataType::GetDataType(ctLongInt, false, 6);
  const TTdbColumnDef* column = GetColumnDef(item.ColumnNo);
  return column ? column->GetDataType() : nullptr;
}

namespace {

// Whether two runs of levels hold the same bytes; most definitions have one to
// three levels, compared here without a call.
inline bool SameLevels(const TTdbSortLevel* a, const TTdbSortLevel* b, size_t count) {
  // With 8-byte levels each level is one integer compare; other sizes go through memcmp.
  if constexpr (sizeof(TTdbSortLevel) == 8) {
    for (size_t i = 0; i < count; ++i) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    return true;
  }
  return count == 0 || std::memcmp(a, b, count * sizeof(TTdbSortLevel)) == 0;
}

}  // namespace

// What comparing a level needs, worked out once per definition: the lookups
// of columns, types and layouts would otherwise dominate every comparison.
// Asked at every comparison, so the test that the definition is still the one
// planned is one compare of its levels' bytes (a level that differs only in
// padding merely plans again).
inline const std::vector<TTdbRelation::TLevelPlan>& TTdbRelation::PlanOf(const TTdbSortDef& indexDef) {
  const int16_t tableLevel = GetLevel();
  for (const TPlanSlot& slot : FPlans) {
    // Only the first slot for this definition is looked at; if it is stale the loop breaks out to
    // Replan, which reuses that same slot.
    if (slot.Def != &indexDef) continue;
    // A plan is reused only while the variable-size flag, level count, calculation, level bytes
    // and table level all still match the definition.
    if (slot.VarSize == indexDef.IsVarSize && slot.Items.size() == size_t(indexDef.LevelCount) &&
        slot.Calculation == (indexDef.IsCalculated ? indexDef.GetCalculation() : nullptr) &&
        SameLevels(slot.Items.data(), indexDef.Items, slot.Items.size()) && slot.Level == tableLevel)
      return slot.Levels;
    break;
  }
  return Replan(indexDef);
}

const std::vector<TTdbRelation::TLevelPlan>& TTdbRelation::Replan(const TTdbSortDef& indexDef) {
  int16_t tableLevel = GetLevel();
  // A definition keeps its slot; a new one takes the next in turn.
  auto same = std::find_if(FPlans.begin(), FPlans.end(), [&](const TPlanSlot& s) { return s.Def == &indexDef; });
  // A new definition takes slots in turn, FPlanNext wrapping modulo KPlanSlots, so it evicts
  // whatever plan held that slot.
  TPlanSlot& slot = same != FPlans.end() ? *same : FPlans[FPlanNext++ % KPlanSlots];
  slot.Def = &indexDef;
  slot.Level = tableLevel;
  slot.VarSize = indexDef.IsVarSize;
  slot.Calculation = indexDef.IsCalculated ? indexDef.GetCalculation() : nullptr;
  // A negative LevelCount gives an empty plan.
  slot.Items.assign(indexDef.Items, indexDef.Items + std::max<int16_t>(indexDef.LevelCount, 0));
  slot.Levels.assign(slot.Items.size(), {});
  for (size_t i = 0; i < slot.Levels.size(); ++i) {
    TLevelPlan& plan = slot.Levels[i];
    const TTdbSortLevel& item = indexDef.Items[i];
    plan.Type = LevelType(indexDef, int(i));
    plan.Size = item.Size;
    plan.Descending = item.Descending;
    plan.Calculated = indexDef.IsCalculated;
    // A level without a type keeps its default plan; CompareLevel then counts it equal.
    if (!plan.Type) continue;
    plan.ImageSize = plan.Type->GetDataSize();
    plan.Float = plan.Type->GetColumnType() == ctFloat;
    PlanDirectCompare(plan);
    // WholeInteger lets CompareKeyBytes skip LevelAt: only column levels of an integer type at
    // least as long as their image qualify.
    plan.WholeInteger = plan.Fast == TLevelPlan::TFast::Integer && !plan.Calculated && plan.Size >= plan.ImageSize;
    const TTdbColumnDef* column = indexDef.IsCalculated ? nullptr : GetColumnDef(item.ColumnNo);
    // Only string column levels need the layout below; expression and link levels stop here.
    if (!column || item.ColumnType == LinkMarkerType || !IsStringLevelKind(column->GetColumnType())) continue;
    TStringLayout layout = LayoutOf(*column);
    plan.String = true;
    plan.Flag = layout.Flag;
    plan.Prefix = layout.Prefix;
    plan.Char = layout.Char;
    plan.MaxChars = static_cast<const TTdbStringType*>(plan.Type)->GetMaxLength();
    plan.VarSize = indexDef.IsVarSize;
    // From level 6 a string level has the column image's own layout, so it can be read in place.
    plan.Direct = tableLevel >= 6;
    // Below level 6 a shortened level with a flag keeps that flag at its last byte instead of the
    // image's, so it must be rebuilt before the type reads it.
    plan.MovedFlag = tableLevel < 6 && layout.Flag && item.Size != column->GetSize();
  }
  return slot.Levels;
}

inline TTdbRelation::TLevelSpan TTdbRelation::LevelAt(const TLevelPlan& plan, const uint8_t* key, int32_t keyLength,
                                               int32_t offset) const {
  // Cuts one level out of a key from offset on; the span is clipped at the key's end, so a short
  // key gives a short or empty span.
  int32_t left = std::max(0, keyLength - offset);
  int32_t length = plan.Size;
  if (plan.Calculated) {
    length = left;  // one level: the whole key
  } else if (plan.VarSize && plan.String) {
    int32_t head = plan.Flag + plan.Prefix;
    // A variable-size string level is its head plus its characters: flag 1, prefix 1 holding 4,
    // and 2-byte characters give 2 + 8 = 10 bytes. A key too short for the head gets just the head
    // length, clipped below.
    length = head <= left ? head + ReadPrefix(key + offset + plan.Flag, plan.Prefix) * plan.Char : head;
  }
  return {key + offset, std::min(length, left)};
}

TTdbRelation::TLevelSpan TTdbRelation::LevelAt(const TTdbSortDef& indexDef, int level, const uint8_t* key,
                                               int32_t keyLength, int32_t offset) {
  return LevelAt(PlanOf(indexDef)[size_t(level)], key, keyLength, offset);
}

// A level is read through its type as a stored image. Level-6 string levels
// are such images already (the type reads no further than the length they
// hold); other levels that are not (cut short, or with the flag moved to the
// level's end below level 6) are first rebuilt into a full image.
inline const uint8_t* TTdbRelation::DirectImage(const TLevelPlan& plan, TLevelSpan span) {
  if (plan.Direct) {
    int32_t head = plan.Flag + plan.Prefix;
    if (span.Length >= head) {
      int32_t length = ReadPrefix(span.Bytes + plan.Flag, plan.Prefix);
      // The span is used as-is only when its prefix is within MaxChars and all its characters lie
      // inside the span.
      if (length <= plan.MaxChars && head + length * plan.Char <= span.Length) return span.Bytes;
    }
  }
  // Otherwise the span must hold a whole image with its flag in place; nullptr tells the caller to
  // rebuild it.
  return span.Length >= plan.ImageSize && !plan.MovedFlag ? span.Bytes : nullptr;
}

// Returns a readable image: the span itself when DirectImage allows, else a zero-padded copy in
// scratch that stays valid until that scratch is reused.
const uint8_t* TTdbRelation::LevelImage(const TLevelPlan& plan, TLevelSpan span, std::vector<uint8_t>& scratch) {
  if (const uint8_t* image = DirectImage(plan, span)) return image;
  int32_t imageSize = plan.ImageSize;
  // At least ImageSize bytes, so the type never reads past the buffer, and more when the span is
  // longer.
  scratch.assign(size_t(std::max(imageSize, span.Length)), 0);
  if (plan.MovedFlag && span.Length > 0) {
    // The level's last byte is its moved flag: the other bytes fill the image from the start and
    // the flag goes to the image's last byte.
    std::memcpy(scratch.data(), span.Bytes, size_t(std::min(span.Length - 1, imageSize - 1)));
    scratch[size_t(imageSize - 1)] = span.Bytes[span.Length - 1];
  } else if (span.Length > 0) {
    std::memcpy(scratch.data(), span.Bytes, size_t(span.Length));
  }
  if (plan.String) {
    // A damaged length never makes the type read past the image.
    uint8_t* prefix = scratch.data() + (plan.Direct ? plan.Flag : 0);
    WritePrefix(prefix, plan.Prefix, std::min(ReadPrefix(prefix, plan.Prefix), plan.MaxChars));
  }
  return scratch.data();
}

const uint8_t* TTdbRelation::LevelImage(const TTdbSortDef& indexDef, int level, TLevelSpan span,
                                        std::vector<uint8_t>& scratch) {
  return LevelImage(PlanOf(indexDef)[size_t(level)], span, scratch);
}

// Tries a byte comparison first when it is enabled and both images can be read in place; cmpNull
// from CompareImages means the bytes cannot decide, and the type decides instead.
inline int TTdbRelation::CompareLevel(const TLevelPlan& plan, TLevelSpan x, TLevelSpan y, TTdbStrCmpOptions options) {
  if (!plan.Type) return cmpEqual;
  if (FDirectKeyCompare && plan.Fast != TLevelPlan::TFast::None) {
    const uint8_t* imageX = DirectImage(plan, x);
    // Y is only checked when X can be read in place.
    const uint8_t* imageY = imageX ? DirectImage(plan, y) : nullptr;
    if (imageY) {
      int r = CompareImages(plan, imageX, imageY, options);
      if (r != cmpNull) return plan.Descending ? Invert(r) : r;
    }
  }
  return CompareThroughType(plan, x, y, options);
}

// The reference comparison: both levels read through their type as values.
int TTdbRelation::CompareThroughType(const TLevelPlan& plan, TLevelSpan x, TLevelSpan y,
                                     TTdbStrCmpOptions options) {
  const TTdbDataType* type = plan.Type;
  TTdbDataValue refX, refY;
  InitValue(refX);
  InitValue(refY);
  // X and Y use separate scratch buffers because both images must stay alive for the comparison.
  type->SetReference(refX, const_cast<uint8_t*>(LevelImage(plan, x, FScratchX)));
  type->SetReference(refY, const_cast<uint8_t*>(LevelImage(plan, y, FScratchY)));
  bool nullX = type->IsNull(refX), nullY = type->IsNull(refY);
  int r;
  if (nullX || nullY)
    r = nullX == nullY ? cmpEqual : nullX ? cmpLess : cmpGreater;
  else if (plan.Float)
    // Keys compare doubles exactly: a tolerance would not be transitive, and a
    // tree needs a total order.
    r = CompareExactly(type->GetDouble(refX), type->GetDouble(refY));
  else
    r = type->CompareTo(refX, refY, type, options);
  // A pair the type cannot order counts as equal, so the key walk goes on to the next level.
  if (r == cmpNull) r = cmpEqual;
  return plan.Descending ? Invert(r) : r;
}

// The image layout of the level's type, as the type itself reads it: a null
// flag first from level 6 on and last below, RecordId and Link without a flag
// (0 is NULL), strings with a length prefix after the flag (level 6) or first.
void TTdbRelation::PlanDirectCompare(TLevelPlan& plan) {
  const TTdbDataType* type = plan.Type;
  int16_t code = type->GetColumnType();
  int typeLevel = type->GetLevel();
  plan.HasFlag = type->GetHasNullByte();
  // The flag is byte 0 from level 6 on and the image's last byte below; ValuePos skips a leading
  // flag only.
  plan.FlagPos = typeLevel >= 6 ? 0 : plan.ImageSize - 1;
  plan.ValuePos = plan.HasFlag && typeLevel >= 6 ? 1 : 0;
  if (auto integer = dynamic_cast<const TTdbIntegerType*>(type); integer && IsIntegerKind(code)) {
    plan.Fast = TLevelPlan::TFast::Integer;
    // Zero stands for null only in flagless integers whose type reads zero as null.
    plan.ZeroIsNull = !plan.HasFlag && integer->NullIsZero();
    // Byte and boolean values are read unsigned, every other integer kind signed.
    plan.Signed = code != ctByte && code != ctBoolean;
    plan.Width = plan.ImageSize - (plan.HasFlag ? 1 : 0);
    // Widths outside 1..8, and zero-null values narrower than 4 bytes, stay on the type path,
    // because NullImages reads 4 bytes to test for zero.
    if (plan.Width < 1 || plan.Width > 8 || (plan.ZeroIsNull && plan.Width < 4)) plan.Fast = TLevelPlan::TFast::None;
  } else if (code == ctFloat && plan.ImageSize == 8 + (plan.HasFlag ? 1 : 0)) {
    plan.Fast = TLevelPlan::TFast::Float;
  } else if (code == ctString || code == ctWideString) {
    auto string = static_cast<const TTdbStringType*>(type);
    plan.Fast = code == ctString ? TLevelPlan::TFast::Ansi : TLevelPlan::TFast::Wide;
    // For strings Width is the length prefix's width, not the value's.
    plan.Width = string->GetSizeByteCount();
    plan.MaxChars = string->GetMaxLength();
    plan.Collation = &string->GetCollation();
  }
}

namespace {

// How many string characters compare in place; longer wide texts go through
// the type (which copies them anyway).
constexpr int32_t KDirectWideChars = 256;

inline int SignToCmp(int sign) { return sign < 0 ? cmpLess : sign > 0 ? cmpGreater : cmpEqual; }

// A little-endian integer of a key: the usual widths in one load each.
inline int64_t ReadKeyInteger(const uint8_t* p, int width, bool isSigned) {
  // On little-endian hosts the common widths are one unaligned load each; other widths, and
  // big-endian hosts, go through data::ReadLE.
  if constexpr (std::endian::native == std::endian::little) {
    switch (width) {
      case 1: return isSigned ? int64_t(int8_t(p[0])) : int64_t(p[0]);
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return isSigned ? int64_t(int16_t(v)) : int64_t(v);
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return isSigned ? int64_t(int32_t(v)) : int64_t(v);
      }
      case 8: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return v;
      }
      default: break;
    }
  }
  return data::ReadLE(p, width, isSigned);
}

}  // namespace

// Whether either image is NULL, and then their order (NULL first).
inline bool TTdbRelation::NullImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y, int& order) {
  bool nullX, nullY;
  if (plan.HasFlag) {
    nullX = x[plan.FlagPos] == 0;
    nullY = y[plan.FlagPos] == 0;
  } else if (plan.ZeroIsNull) {
    // Zero-null images are tested on their first 4 bytes as a signed integer.
    nullX = ReadKeyInteger(x, 4, true) == 0;
    nullY = ReadKeyInteger(y, 4, true) == 0;
  } else {
    return false;
  }
  if (!nullX && !nullY) return false;
  // Two nulls are equal and a single null sorts first.
  order = nullX == nullY ? cmpEqual : nullX ? cmpLess : cmpGreater;
  return true;
}

// Null order first, then a plain integer compare of Width bytes from ValuePos.
inline int TTdbRelation::CompareIntegerImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y) {
  int order;
  if (NullImages(plan, x, y, order)) return order;
  int64_t a = ReadKeyInteger(x + plan.ValuePos, plan.Width, plan.Signed);
  int64_t b = ReadKeyInteger(y + plan.ValuePos, plan.Width, plan.Signed);
  return a < b ? cmpLess : a > b ? cmpGreater : cmpEqual;
}

// Compares two in-place images by the plan's fast kind and returns cmpNull whenever the bytes
// alone cannot decide, sending the level back to the type.
inline int TTdbRelation::CompareImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y,
                                TTdbStrCmpOptions options) {
  // Integers go first without the shared null test, which CompareIntegerImages makes itself.
  if (plan.Fast == TLevelPlan::TFast::Integer) return CompareIntegerImages(plan, x, y);
  int order;
  if (NullImages(plan, x, y, order)) return order;
  switch (plan.Fast) {
    case TLevelPlan::TFast::Integer: return CompareIntegerImages(plan, x, y);
    case TLevelPlan::TFast::Float: {
      double a, b;
      std::memcpy(&a, x + plan.ValuePos, 8);
      std::memcpy(&b, y + plan.ValuePos, 8);
      return CompareExactly(a, b);
    }
    case TLevelPlan::TFast::Ansi:
    case TLevelPlan::TFast::Wide: {
      int32_t charSize = plan.Fast == TLevelPlan::TFast::Wide ? 2 : 1;
      auto chars = [&](const uint8_t* image) {
        // The prefix is clamped to 0..MaxChars, so a damaged length never reads past the image.
        return int32_t(std::clamp<int64_t>(ReadKeyInteger(image + plan.ValuePos, plan.Width, false), 0, plan.MaxChars));
      };
      int32_t lengthX = chars(x), lengthY = chars(y);
      const uint8_t* charsX = x + plan.ValuePos + plan.Width;
      const uint8_t* charsY = y + plan.ValuePos + plan.Width;
      // A text ending in a 0 character is a search bound for its prefix: only
      // the type knows how that compares.
      auto endsInZero = [&](const uint8_t* p, int32_t n) {
        // A zero character tests both bytes of a wide unit; for 1-byte characters both indexes
        // name the same byte.
        return n > 0 && p[(n - 1) * charSize] == 0 && p[n * charSize - 1] == 0;
      };
      if (endsInZero(charsX, lengthX) || endsInZero(charsY, lengthY)) return cmpNull;
      if (charSize == 1) {
        std::string_view textX(reinterpret_cast<const char*>(charsX), size_t(lengthX));
        std::string_view textY(reinterpret_cast<const char*>(charsY), size_t(lengthY));
        // Ansi texts compare in place through the level's collation with the caller's options.
        return SignToCmp(plan.Collation->CompareAnsi(textX, textY, options));
      }
      // Wide texts longer than the stack buffers hold go through the type.
      if (lengthX > KDirectWideChars || lengthY > KDirectWideChars) return cmpNull;
      // Key bytes need not be aligned for UTF-16 units.
      char16_t wideX[KDirectWideChars], wideY[KDirectWideChars];
      std::memcpy(wideX, charsX, size_t(lengthX) * 2);
      std::memcpy(wideY, charsY, size_t(lengthY) * 2);
      // Both texts are compared as UTF-16 through the level's collation.
      return SignToCmp(plan.Collation->CompareWide({wideX, size_t(lengthX)}, {wideY, size_t(lengthY)}, options));
    }
    case TLevelPlan::TFast::None: break;
  }
  return cmpNull;
}

// Compares two keys level by level and sets level to the 1-based level that decided, or 0 when
// every level is equal; FindSortKeyDiff hands that level on.
int TTdbRelation::CompareKeyBytes(const TTdbSortDef& indexDef, std::span<const uint8_t> x,
                                  std::span<const uint8_t> y, TTdbStrCmpOptions options, int16_t& level) {
  const std::vector<TLevelPlan>& plans = PlanOf(indexDef);
  int32_t offsetX = 0, offsetY = 0;
  int32_t lengthX = int32_t(x.size()), lengthY = int32_t(y.size());
  level = 0;
  try {
    for (const TLevelPlan& plan : plans) {
      ++level;
      // A whole integer level that both keys fully hold is compared straight at the offsets and
      // advances by its fixed Size.
      if (plan.WholeInteger && FDirectKeyCompare && lengthX - offsetX >= plan.Size && lengthY - offsetY >= plan.Size) {
        int r = CompareIntegerImages(plan, x.data() + offsetX, y.data() + offsetY);
        if (r != cmpEqual) return plan.Descending ? Invert(r) : r;
        offsetX += plan.Size;
        offsetY += plan.Size;
        continue;
      }
      TLevelSpan levelX = LevelAt(plan, x.data(), lengthX, offsetX);
      TLevelSpan levelY = LevelAt(plan, y.data(), lengthY, offsetY);
      int r = CompareLevel(plan, levelX, levelY, options);
      // CompareLevel has already applied the level's descending order.
      if (r != cmpEqual) return r;
      offsetX += levelX.Length;
      offsetY += levelY.Length;
    }
  } catch (const ETdbEngine&) {
    // Engine errors pass through unchanged.
    throw;
  } catch (const Exception&) {
    // Only damaged key bytes hold values the types refuse to compare.
    throw ETdbEngine(95, {indexDef.GetName()});
  }
  // No level decided, so level returns to 0.
  level = 0;
  return cmpEqual;
}

// Prepares a specialised comparison for definitions made only of whole integer levels, up to
// KMaxLevels. Otherwise it returns false with Count 0, and callers keep the general order.
bool TTdbRelation::IntegerKeyOrderOf(const TTdbSortDef& indexDef, TIntegerKeyOrder& order) {
  order.Count = 0;
  if (!FDirectKeyCompare) return false;
  const std::vector<TLevelPlan>& plans = PlanOf(indexDef);
  if (plans.empty() || plans.size() > size_t(TIntegerKeyOrder::KMaxLevels)) return false;
  for (const TLevelPlan& plan : plans)
    if (!plan.WholeInteger) return false;
  std::copy(plans.begin(), plans.end(), order.Levels);
  order.Count = int(plans.size());
  // General holds this relation and definition for DataFileOnCompareKeys, which takes over
  // whenever a fast compare cannot decide.
  order.General = {this, &indexDef};
  order.ChooseFunctions();
  return true;
}

// The integer branch of CompareKeyBytes' level loop, without the loop's other cases.
inline int TTdbRelation::TIntegerKeyOrder::Compare(const uint8_t* x, size_t xSize, const uint8_t* y,
                                                   size_t ySize) const {
  size_t offset = 0;
  for (int i = 0; i < Count; ++i) {
    const TLevelPlan& plan = Levels[i];
    const size_t size = size_t(plan.Size);
    // A key shorter than its levels returns cmpNull, so the caller falls back to the general
    // order.
    if (xSize < offset + size || ySize < offset + size) return cmpNull;
    const int r = CompareIntegerImages(plan, x + offset, y + offset);
    if (r != cmpEqual) return plan.Descending ? Invert(r) : r;
    offset += size;
  }
  return cmpEqual;
}

namespace {

// Equal keys go by record number (the item's first 4 bytes), signed as the
// general order reads them.
inline int RecordNoLess(const uint8_t* x, const uint8_t* y) {
  return ReadKeyInteger(x, 4, true) < ReadKeyInteger(y, 4, true) ? 1 : 0;
}

}  // namespace

// Returns 1 when x sorts before y, 0 when not, and -1 when the fast walk cannot decide. Each item
// begins with its 4 record-number bytes, followed by the key.
int TTdbRelation::TIntegerKeyOrder::LevelsOrder(const TIntegerKeyOrder& order, const uint8_t* x, int32_t xSize,
                                                const uint8_t* y, int32_t ySize, bool& unique) {
  if (order.Count == 0 || xSize < 4 || ySize < 4) return -1;
  const int r = order.Compare(x + 4, size_t(xSize - 4), y + 4, size_t(ySize - 4));
  if (r == cmpNull) return -1;
  if (r != cmpEqual) return r == cmpLess ? 1 : 0;
  // unique is set when the keys themselves tie and record numbers decide.
  unique = true;
  return RecordNoLess(x, y);
}

// LevelsOrder for a single level whose width, sign and NULL marking are known when
// the order is made: the reads are single loads and the branches on the layout go.
template <int Width, bool Signed, int NullKind>
inline int TTdbRelation::TIntegerKeyOrder::OneLevelOrder(const TIntegerKeyOrder& order, const uint8_t* x,
                                                         int32_t xSize, const uint8_t* y, int32_t ySize,
                                                         bool& unique) {
  const TLevelPlan& plan = order.Levels[0];
  if (xSize < 4 + plan.Size || ySize < 4 + plan.Size) return -1;
  const uint8_t* keyX = x + 4;
  const uint8_t* keyY = y + 4;
  bool nullX = false, nullY = false;
  if constexpr (NullKind == 1) {
    nullX = keyX[plan.FlagPos] == 0;
    nullY = keyY[plan.FlagPos] == 0;
  } else if constexpr (NullKind == 2) {
    nullX = ReadKeyInteger(keyX, 4, true) == 0;
    nullY = ReadKeyInteger(keyY, 4, true) == 0;
  }
  int r;  // -1, 0, 1 in ascending order
  if (nullX || nullY) {
    // nullY - nullX is -1 when only x is null, so x sorts first.
    r = int(nullY) - int(nullX);  // NULL first
  } else {
    const int64_t a = ReadKeyInteger(keyX + plan.ValuePos, Width, Signed);
    const int64_t b = ReadKeyInteger(keyY + plan.ValuePos, Width, Signed);
    // r is -1, 0 or 1 without a branch, e.g. a = 3 and b = 5 give -1.
    r = int(a > b) - int(a < b);
  }
  // Ascending, x comes first when r < 0; descending flips that, so r = -1 returns 1 ascending and
  // 0 descending.
  if (r != 0) return (r < 0) != plan.Descending ? 1 : 0;
  unique = true;
  return RecordNoLess(x, y);
}

template <TTdbRelation::TIntegerKeyOrder::TItemOrder Decide>
bool TTdbRelation::TIntegerKeyOrder::LessBy(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize,
                                            bool& unique, void* param) {
  // Adapter with the data file's less-than signature: param is the TIntegerKeyOrder, and an
  // undecided -1 defers to the general compare on order.General.
  auto& order = *static_cast<TIntegerKeyOrder*>(param);
  const int r = Decide(order, x, xSize, y, ySize, unique);
  return r >= 0 ? r == 1 : DataFileOnCompareKeys(x, xSize, y, ySize, unique, &order.General);
}

// Starts with the general level walk and, for a single level of width 1, 2, 4 or 8, switches to a
// OneLevelOrder specialised on width, sign and null kind.
void TTdbRelation::TIntegerKeyOrder::ChooseFunctions() {
  Order = &LevelsOrder;
  Less = &LessBy<&LevelsOrder>;
  if (Count != 1) return;
  const TLevelPlan& plan = Levels[0];
  // Null kind 1 is a flag byte, 2 is zero as null, 0 is neither.
  const int nullKind = plan.HasFlag ? 1 : plan.ZeroIsNull ? 2 : 0;
  auto take = [this]<TItemOrder Decide>() {
    Order = Decide;
    Less = &LessBy<Decide>;
  };
  // A level of some other width (3, 5 to 7 bytes) keeps the level walk.
  auto pick = [&]<int Width>() {
    // The case is nullKind * 2 + signed: a signed level with a flag byte gives 3.
    switch (nullKind * 2 + (plan.Signed ? 1 : 0)) {
      case 0: return take.template operator()<&OneLevelOrder<Width, false, 0>>();
      case 1: return take.template operator()<&OneLevelOrder<Width, true, 0>>();
      case 2: return take.template operator()<&OneLevelOrder<Width, false, 1>>();
      case 3: return take.template operator()<&OneLevelOrder<Width, true, 1>>();
      case 4: return take.template operator()<&OneLevelOrder<Width, false, 2>>();
      default: return take.template operator()<&OneLevelOrder<Width, true, 2>>();
    }
  };
  switch (plan.Width) {
    case 1: return pick.template operator()<1>();
    case 2: return pick.template operator()<2>();
    case 4: return pick.template operator()<4>();
    case 8: return pick.template operator()<8>();
    default: return;
  }
}

int TTdbRelation::CompareKeys(const TTdbSortDef& indexDef, std::span<const uint8_t> x, std::span<const uint8_t> y,
                              TTdbStrCmpOptions options) {
  int16_t level;
  return CompareKeyBytes(indexDef, x, y, options, level);
}

int TTdbRelation::CompareKeys(const TTdbSortDef& indexDef, const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y,
                              TTdbStrCmpOptions options) {
  // Only the Key bytes are compared; DateiVerweis plays no part.
  return CompareKeys(indexDef, std::span<const uint8_t>(x.Key), std::span<const uint8_t>(y.Key), options);
}

int16_t TTdbRelation::FindSortKeyDiff(const TTdbLongIndexInfo& value1, const TTdbLongIndexInfo& value2,
                                      const TTdbSortDef& sortDef) {
  int16_t level;
  // The order is discarded; only the 1-based level that decided, or 0 for equal keys, is returned.
  CompareKeyBytes(sortDef, value1.Key, value2.Key, 0, level);
  return level;
}

bool TTdbRelation::DataFileOnCompareKeys(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize,
                                         bool& unique, void* param) {
  // Less-than for raw data-file entries: 4 little-endian record-number bytes, then the key. param
  // is a TTdbKeyCompareParam naming the relation and definition.
  auto& order = *static_cast<TTdbKeyCompareParam*>(param);
  auto recordNo = [](const uint8_t* p, int32_t size) {
    // An entry shorter than 4 bytes counts as record number 0.
    return size >= 4 ? int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                     : 0;
  };
  auto key = [](const uint8_t* p, int32_t size) {
    // An entry of 4 bytes or less has an empty key.
    return size > 4 ? std::span<const uint8_t>(p + 4, size_t(size - 4)) : std::span<const uint8_t>();
  };
  int16_t level;
  int r = order.Relation->CompareKeyBytes(*order.IndexDef, key(x, xSize), key(y, ySize), 0, level);
  if (r != cmpEqual) return r == cmpLess;
  // unique tells the caller that the keys tied and record numbers decided.
  unique = true;
  return recordNo(x, xSize) < recordNo(y, ySize);
}

bool TTdbRelation::IndexLess(const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y, const TTdbSortDef& indexDef,
                             TTdbStrCmpOptions options, bool& unique) {
  // A strict order of entries: by key, ties by DateiVerweis, so two entries of different records
  // never compare equal.
  int r = CompareKeys(indexDef, x, y, options);
  if (r != cmpEqual) return r == cmpLess;
  unique = true;
  return x.DateiVerweis < y.DateiVerweis;
}

// ---------------------------------------------------------------------------
// Searching.

int16_t TTdbRelation::FindSortInfo(TTdbSortNo accessId, const TTdbLongIndexInfo& searchInfo,
                                   TTdbLongIndexInfo& foundInfo) {
  // Asks the index file for an entry and classifies it: FindSortInfoSame when its key equals the
  // search key, FindSortInfoGreater when not, FindSortInfoNone when nothing was found.
  if (accessId < 0 || accessId > LastIndexSortNo) return Fail(6, {u"Index#" + Number(accessId)});
  IRelationIndexFile* file = GetIndexFile(TTdbIndexNo(accessId));
  if (!file) return Fail(36, {u"Index#" + Number(accessId)});
  TTdbLongIndexInfo search = searchInfo;
  // The search stands on the index's pages: under a read count, so that the
  // unlock thread neither flushes nor frees them meanwhile.
  if (int16_t lock = WaitRead(); lock < 0) return lock;
  bool found;
  {
    // EndRead runs when this scope ends, also when Suche_Index throws, so the read count cannot
    // stay raised.
    struct TEnd {
      TTdbRelation& Relation;
      ~TEnd() { Relation.EndRead(); }
    } end{*this};
    found = file->Suche_Index(search, foundInfo);
  }
  if (!found) return FindSortInfoNone;
  // Only keys are compared here, so an entry of another record with the same key still counts as
  // the same.
  return CompareKeys(file->GetIndexDef(), foundInfo, search, 0) == cmpEqual ? FindSortInfoSame : FindSortInfoGreater;
}

int32_t TTdbRelation::LocateRecord(const uint8_t* recBuffer, TTdbIndexNo indexNo) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return 0;
  TTdbLongIndexInfo search, found;
  // The search key carries record number 0; with equal keys the record found need not be the
  // buffer's own.
  CalcIndexInfo(recBuffer, file->GetIndexDef(), 0, search);
  return FindSortInfo(indexNo, search, found) == FindSortInfoSame ? found.DateiVerweis : 0;
}

// Writes a value as one level: it is converted into a full image of the level's type and then laid
// out like a record column, so search keys have the form of stored keys.
int32_t TTdbRelation::PutLevelValue(const TTdbSortDef& indexDef, int level, const TTdbDataValue& value,
                                    uint8_t* key) {
  const TTdbSortLevel& item = indexDef.Items[level];
  const TTdbDataType* type = LevelType(indexDef, level);
  const TTdbColumnDef* column = indexDef.IsCalculated ? nullptr : GetColumnDef(item.ColumnNo);
  if (!type || (!indexDef.IsCalculated && !column)) TdbRaiseError(28, indexDef.GetName());
  std::vector<uint8_t> image(size_t(std::max<int32_t>(type->GetDataSize(), 1)), 0);
  TTdbValue ref;
  type->SetReference(*ref, image.data());
  TTdbDataType::Convert(value, *ref, type, type, true);
  // Column levels go through PutLevel and so get the same cutting, flag placement and advance as
  // keys built from records.
  if (column && item.ColumnType != LinkMarkerType) return PutLevel(indexDef, level, *column, image.data(), key);
  // Expression and link levels copy the whole converted image.
  std::memcpy(key, image.data(), image.size());
  if (item.ColumnType == LinkMarkerType) return 4;
  // A variable-size expression key counts only its flag, prefix and used characters.
  if (indexDef.IsVarSize && GetLevel() >= 6) {
    auto stringType = static_cast<const TTdbStringType*>(type);
    return (stringType->GetHasNullByte() ? 1 : 0) + stringType->GetSizeByteCount() +
           stringType->GetLength(image.data()) * stringType->CharSize();
  }
  // Otherwise the definition's full key size, which for a one-level expression index is that
  // level.
  return indexDef.GetKeySize(GetLevel());
}

// Writes the level type's maximum or minimum as the level, to fill levels a search leaves open.
int32_t TTdbRelation::PutLevelBound(const TTdbSortDef& indexDef, int level, bool upper, uint8_t* key) {
  const TTdbDataType* type = LevelType(indexDef, level);
  if (!type) TdbRaiseError(28, indexDef.GetName());
  TTdbValue bound;
  if (upper)
    type->GetMaximum(*bound);
  else
    type->GetMinimum(*bound);
  return PutLevelValue(indexDef, level, *bound, key);
}

bool TTdbRelation::IsUpperBound(const TTdbSortLevel& item, int32_t recordNo) {
  // A missing level counts as its upper bound for record number INT32_MAX on an ascending level,
  // and for 1 on a descending one.
  return (!item.Descending && recordNo == INT32_MAX) || (item.Descending && recordNo == 1);
}

// Builds a search key from text: parts split at separator fill the levels in order, and levels
// without a part get bounds chosen through IsUpperBound from recordNo.
int16_t TTdbRelation::StringToIndex(TTdbIndexNo indexNo, std::u16string_view str, int32_t recordNo,
                                    char16_t separator, TTdbLongIndexInfo& indexInfo) {
  int16_t open = CheckIndexOpen(indexNo);
  if (open < 0) return open;
  IRelationIndexFile* file = GetIndexFile(indexNo);
  const TTdbSortDef& indexDef = file->GetIndexDef();
  std::vector<std::u16string_view> parts;
  // An empty str gives no parts, so every level becomes a bound; "a,,b" gives three parts, the
  // middle one empty.
  for (size_t start = 0; !str.empty();) {
    size_t end = str.find(separator, start);
    parts.push_back(str.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  // Built apart, so that a text that does not convert leaves the caller's entry as it was.
  TTdbLongIndexInfo built;
  built.Key.assign(size_t(KeyCapacity(indexDef, FColumnDefs, GetLevel())), 0);
  int32_t offset = 0;
  try {
    for (int i = 0; i < indexDef.LevelCount; ++i) {
      uint8_t* key = built.Key.data() + offset;
      if (size_t(i) >= parts.size()) {
        offset += PutLevelBound(indexDef, i, IsUpperBound(indexDef.Items[i], recordNo), key);
        continue;
      }
      const TTdbDataType* type = LevelType(indexDef, i);
      if (!type) return Fail(28, {file->GetName()});
      TTdbValue value;
      try {
        type->ConvertFromString(*value, parts[size_t(i)]);
      } catch (const Exception&) {
        // The message names the text and the type it failed to become.
        return Fail(55, {std::u16string(parts[size_t(i)]) + u" -> " +
                             TdbUtf8ToUtf16(ColumnTypeName(type->GetColumnType()))});
      }
      offset += PutLevelValue(indexDef, i, *value, key);
    }
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  }
  // The key is cut to the bytes the levels used.
  built.Key.resize(size_t(offset));
  built.DateiVerweis = recordNo;
  indexInfo = std::move(built);
  return 0;
}

int16_t TTdbRelation::CompleteIndexInfo(TTdbLongIndexInfo& indexInfo, TTdbIndexNo indexNo, int16_t levelCount,
                                        bool upper) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  return CompleteIndexInfo(indexInfo, file->GetIndexDef(), levelCount, upper);
}

int16_t TTdbRelation::CompleteIndexInfo(TTdbLongIndexInfo& indexInfo, const TTdbSortDef& indexDef,
                                        int16_t levelCount, bool upper) {
  // levelCount is clamped into 0..LevelCount, so a count that is too large keeps the whole key.
  levelCount = std::clamp<int16_t>(levelCount, 0, indexDef.LevelCount);
  int32_t offset = 0;
  // Walks the levels kept, so offset lands at the end of the last one.
  for (int i = 0; i < levelCount; ++i)
    offset += LevelAt(indexDef, i, indexInfo.Key.data(), int32_t(indexInfo.Key.size()), offset).Length;
  // Room for every level's capacity past the kept bytes, zeroed, as PutLevel expects.
  indexInfo.Key.resize(size_t(offset + KeyCapacity(indexDef, FColumnDefs, GetLevel())), 0);
  std::fill(indexInfo.Key.begin() + offset, indexInfo.Key.end(), 0);
  try {
    // For an upper key each ascending level gets its maximum and each descending one its minimum;
    // a lower key gets the reverse.
    for (int i = levelCount; i < indexDef.LevelCount; ++i)
      offset += PutLevelBound(indexDef, i, upper != indexDef.Items[i].Descending, indexInfo.Key.data() + offset);
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  }
  indexInfo.Key.resize(size_t(offset));
  // INT32_MAX or 0 places the key after or before every entry with the same levels.
  indexInfo.DateiVerweis = upper ? INT32_MAX : 0;
  return 0;
}

bool TTdbRelation::TestFilterRange(TTdbIndexNo indexNo, const TTdbLongIndexInfo* rangeLowerIndexInfo,
                                   const TTdbLongIndexInfo* rangeUpperIndexInfo, const TTdbLongIndexInfo& testIndexInfo,
                                   TTdbStrCmpOptions options) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return false;
  const TTdbSortDef& indexDef = file->GetIndexDef();
  // Both ends are inclusive, and a null bound pointer leaves that side open.
  if (rangeLowerIndexInfo && CompareKeys(indexDef, testIndexInfo, *rangeLowerIndexInfo, options) == cmpLess)
    return false;
  return !rangeUpperIndexInfo || CompareKeys(indexDef, testIndexInfo, *rangeUpperIndexInfo, options) != cmpGreater;
}

bool TTdbRelation::IsSameIndexKey(const TTdbSortDef& indexDef, const TTdbLongIndexInfo& x,
                                  const TTdbLongIndexInfo& y) {
  return CompareKeys(indexDef, x, y, 0) == cmpEqual;
}

// Reads one column's value out of an index key by walking the levels with LevelAt; it fails when
// no column level of this index holds fieldNo.
int16_t TTdbRelation::GetValueFromIndex(TTdbIndexNo indexNo, const TTdbLongIndexInfo& indexInfo, int16_t fieldNo,
                                        TTdbDataValue& value) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  const TTdbSortDef& indexDef = file->GetIndexDef();
  int32_t offset = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    TLevelSpan span = LevelAt(indexDef, i, indexInfo.Key.data(), int32_t(indexInfo.Key.size()), offset);
    offset += span.Length;
    if (indexDef.IsCalculated || indexDef.Items[i].ColumnNo != fieldNo ||
        indexDef.Items[i].ColumnType == LinkMarkerType)
      continue;
    const TTdbDataType* type = LevelType(indexDef, i);
    TTdbValue ref;
    // The image may live in FScratchX, which is only needed until CopyTo is done.
    type->SetReference(*ref, const_cast<uint8_t*>(LevelImage(indexDef, i, span, FScratchX)));
    try {
      type->CopyTo(*ref, value);
    } catch (const ETdbEngine& e) {
      return FServices.SetLastError(e);
    } catch (const Exception&) {
      return Fail(95, {indexDef.GetName()});
    }
    return 0;
  }
  return Fail(14, {GetFieldName(fieldNo)});
}

// Writes every column level of a key back into a record buffer; an expression index has no columns
// to write and leaves the buffer unchanged.
int16_t TTdbRelation::WriteIndexInfo(TTdbIndexNo indexNo, const TTdbLongIndexInfo& indexInfo, uint8_t* buffer) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  const TTdbSortDef& indexDef = file->GetIndexDef();
  if (indexDef.IsCalculated) return 0;
  int32_t offset = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    TLevelSpan span = LevelAt(indexDef, i, indexInfo.Key.data(), int32_t(indexInfo.Key.size()), offset);
    offset += span.Length;
    const TTdbSortLevel& item = indexDef.Items[i];
    const TTdbDataType* type = LevelType(indexDef, i);
    // Link levels and levels without a type or column are passed over.
    if (item.ColumnType == LinkMarkerType || !type || !GetColumnDef(item.ColumnNo)) continue;
    TTdbValue ref;
    type->SetReference(*ref, const_cast<uint8_t*>(LevelImage(indexDef, i, span, FScratchX)));
    int16_t result;
    try {
      result = SetValue(buffer, item.ColumnNo, *ref, type);
    } catch (const Exception&) {
      result = Fail(95, {indexDef.GetName()});
    }
    if (result < 0) return result;
  }
  return 0;
}

int16_t TTdbRelation::CalcRangeInfo(TTdbRangeDirection accessType, TTdbIndexNo indexNo, std::u16string_view indStr,
                                    TTdbLongIndexInfo& indexInfo, char16_t separator, bool first) {
  // The lower bound is the first key of a forward range or the second of a backward one.
  bool lower = (accessType == tatForward) == first;
  // StringToIndex fills missing parts of ascending levels with the highest
  // values for INT32_MAX and of descending levels for 1: just what each bound needs.
  int16_t result = StringToIndex(indexNo, indStr, lower ? 1 : INT32_MAX, separator, indexInfo);
  if (result < 0) return result;
  // DateiVerweis 0 puts a lower key before every record with the same levels.
  if (lower) indexInfo.DateiVerweis = 0;
  return 0;
}

// Rebuilds an index under the write lock: clears its entries, adds one key per record in record
// order, and reports progress in percent.
int16_t TTdbRelation::ErzeugeIndexFile(TTdbIndexNo indexNo, int32_t, bool repair,
                                       const TTdbProgressFunction& progFun) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  int16_t result = WaitWrite();
  if (result < 0) return result;
  const TTdbSortDef& indexDef = file->GetIndexDef();
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)), 0);
  int32_t total = std::max(GetRecordCount(), 1), done = 0, reported = -1;
  TTdbLongIndexInfo entry;
  try {
    if (!file->ClearEntries()) result = Fail(82, {u"ErzeugeIndexFile"});
    // Stops at the first error; with repair set, unreadable records are skipped instead.
    for (int32_t recNo = GetFirstRecordNo(); result >= 0 && recNo > 0; recNo = GetNextRecordNo(recNo)) {
      int16_t read = ReadRecord(recNo, record.data());
      if (read >= 0) {
        CalcIndexInfo(record.data(), indexDef, recNo, entry);
        if (!file->AddEntry(entry)) result = Fail(4, {file->GetName()});
      } else if (!repair) {
        result = read;
      }
      // Percent of records done, e.g. 37 of 200 gives 18; the progress function is called only
      // when it changes.
      int32_t percent = int32_t(int64_t(++done) * 100 / total);
      if (progFun && percent != reported && result >= 0) {
        reported = percent;
        // A false from the progress function cancels the rebuild.
        if (!progFun(std::min(percent, 100))) result = Fail(114, {});
      }
    }
  } catch (const ETdbEngine& e) {
    result = FServices.SetLastError(e);
  }
  // EndWrite runs on every path that got the write lock, errors and cancels included.
  EndWrite();
  return result < 0 ? result : 0;
}

// Shows a record's key as text, one entry per level joined by ", ", with null levels left empty.
int16_t TTdbRelation::IndString(const uint8_t* recBuffer, TTdbIndexNo indexNo, std::u16string& str) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  const TTdbSortDef& indexDef = file->GetIndexDef();
  TTdbLongIndexInfo key;
  try {
    CalcIndexInfo(recBuffer, indexDef, 0, key);
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  }
  str.clear();
  int32_t offset = 0;
  for (int i = 0; i < indexDef.LevelCount; ++i) {
    TLevelSpan span = LevelAt(indexDef, i, key.Key.data(), int32_t(key.Key.size()), offset);
    offset += span.Length;
    const TTdbDataType* type = LevelType(indexDef, i);
    TTdbValue ref;
    type->SetReference(*ref, const_cast<uint8_t*>(LevelImage(indexDef, i, span, FScratchX)));
    if (i) str += u", ";
    if (!type->IsNull(*ref)) str += type->ConvertToString(*ref);
  }
  return 0;
}

TTdbSortNo TTdbRelation::FindIndex(std::u16string_view sortOrder, TTdbIndexFindOptions options, bool& reverse) {
  std::unique_ptr<TTdbSortDef> indexDef;
  int16_t result = CalcIndexDefinition(sortOrder, false, indexDef);
  // A sort order is parsed like an index specification; a parse failure returns its error
  // unchanged.
  if (result < 0) return result;
  TTdbSortNo sortNo = FindIndex(*indexDef, options, reverse);
  if (sortNo < 0) return Fail(6, {std::u16string(sortOrder)});
  return sortNo;
}

// ---------------------------------------------------------------------------
// Bookmark lists in index order.

int16_t TTdbRelation::SortBookmarks(std::u16string_view indexExpression, TTdbBookmarkList& bookmarks) {
  // The definition exists only for this sort and never becomes an index.
  std::unique_ptr<TTdbSortDef> indexDef;
  int16_t result = CalcIndexDefinition(indexExpression, false, indexDef);
  if (result < 0) return result;
  result = WaitRead();
  if (result < 0) return result;
  // The keys lie side by side in one buffer, in list order, and the sort moves
  // only small references to them: a comparison then reads two places of one
  // block instead of chasing a separate allocation per key, which is what an
  // ordering of many keys spends its time waiting for.
  struct TSortEntry {
    size_t Offset;
    int32_t Length;
    int32_t RecNo;
  };
  std::vector<uint8_t> arena;
  std::vector<TSortEntry> entries;
  // Reserved for every bookmark, so the vector does not grow while keys are gathered.
  entries.reserve(size_t(bookmarks.GetCount()));
  std::vector<int32_t> unreadable;
  int16_t firstError = 0;
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)), 0);
  TTdbLongIndexInfo key;
  for (int32_t i = bookmarks.FindFirst(); i >= 0; i = bookmarks.FindNext(i)) {
    int32_t recNo = bookmarks.GetItem(i);
    // A record that cannot be read, or whose key cannot be computed, is not
    // ordered by a stale key and not dropped from the caller's list either: it
    // keeps its place after the ordered ones, and the first failure is reported.
    int16_t failed = 0;
    try {
      // Any read result at or above 0 counts as success.
      failed = std::min<int16_t>(ReadRecord(recNo, record.data()), 0);
      if (failed == 0) {
        CalcIndexInfo(record.data(), *indexDef, recNo, key);
        // Offsets into the arena, not pointers, because inserting may move its storage.
        entries.push_back({arena.size(), int32_t(key.Key.size()), recNo});
        arena.insert(arena.end(), key.Key.begin(), key.Key.end());
      }
    } catch (const ETdbEngine& e) {
      failed = FServices.SetLastError(e);
    }
    if (failed < 0) {
      if (firstError == 0) firstError = failed;
      unreadable.push_back(recNo);
    }
  }
  // Preset to the gathered order, so a failed sort leaves the list as read.
  std::vector<int32_t> ordered(entries.size());
  std::transform(entries.begin(), entries.end(), ordered.begin(), [](const TSortEntry& e) { return e.RecNo; });
  try {
    // A merge sort: fewer comparisons than a quicksort, and every comparison
    // goes through the collations. Ties go by record number, as in an index.
    // Short keys travel inside the entries the sort moves, so that a merge
    // reads them where it walks; longer ones are reached in the buffer.
    auto sortBy = [&](auto& items, auto bytes) {
      std::stable_sort(items.begin(), items.end(), [&](const auto& x, const auto& y) {
        int r = CompareKeys(*indexDef, bytes(x), bytes(y), 0);
        // Ties go by record number, as in an index, so equal keys come out in a fixed order.
        return r != cmpEqual ? r == cmpLess : x.RecNo < y.RecNo;
      });
      std::transform(items.begin(), items.end(), ordered.begin(), [](const auto& e) { return e.RecNo; });
    };
    // Keys up to this many bytes are copied into the entries the sort moves.
    constexpr int32_t InlineKeyBytes = 40;
    bool allShort = std::all_of(entries.begin(), entries.end(), [](const TSortEntry& e) { return e.Length <= InlineKeyBytes; });
    if (allShort) {
      struct TInlineEntry {
        int32_t RecNo;
        int32_t Length;
        uint8_t Bytes[InlineKeyBytes];
      };
      std::vector<TInlineEntry> items(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        items[i].RecNo = entries[i].RecNo;
        items[i].Length = entries[i].Length;
        // Each key is at most InlineKeyBytes long here, so it fits in Bytes.
        std::memcpy(items[i].Bytes, arena.data() + entries[i].Offset, size_t(entries[i].Length));
      }
      sortBy(items, [](const TInlineEntry& e) { return std::span<const uint8_t>(e.Bytes, size_t(e.Length)); });
    } else {
      sortBy(entries, [&](const TSortEntry& e) { return std::span<const uint8_t>(arena.data() + e.Offset, size_t(e.Length)); });
    }
  } catch (const ETdbEngine& e) {
    // A sort cut short may leave entries twice and others out; the list keeps
    // its own order then.
    if (firstError == 0) firstError = FServices.SetLastError(e);
  }
  // Ordered records come first, then unreadable ones in their original order.
  bookmarks.Clear();
  for (int32_t recNo : ordered) bookmarks.Append(recNo);
  for (int32_t recNo : unreadable) bookmarks.Append(recNo);
  EndRead();
  return firstError;
}

// Inserts recNo into a list already in index order by binary search, reading and keying each
// probed record.
int16_t TTdbRelation::InsertRecordIntoBookmarks(int32_t recNo, TTdbBookmarkList& bookmarks, TTdbIndexNo indexNo) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {u"Index#" + Number(indexNo)});
  const TTdbSortDef& indexDef = file->GetIndexDef();
  bookmarks.Compress();
  int16_t result = WaitRead();
  if (result < 0) return result;
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)), 0);
  TTdbLongIndexInfo newKey, entryKey;
  try {
    result = ReadRecord(recNo, record.data());
    if (result >= 0) {
      CalcIndexInfo(record.data(), indexDef, recNo, newKey);
      // The first entry the new record sorts before. Ties go by record number,
      // as in the index itself, so the list stays what a full sort gives.
      int32_t low = 0, high = bookmarks.GetCount();
      while (low < high && result >= 0) {
        // With low 0 and high 9, mid is 4; the search ends at the first entry the new key sorts
        // before.
        int32_t mid = low + (high - low) / 2;
        int32_t entry = bookmarks.GetItem(mid);
        // One record buffer serves every probe; the new key was built before the search.
        result = ReadRecord(entry, record.data());
        if (result < 0) break;
        CalcIndexInfo(record.data(), indexDef, entry, entryKey);
        bool unique = false;
        if (IndexLess(newKey, entryKey, indexDef, 0, unique))
          high = mid;
        else
          low = mid + 1;
      }
      // low is the first position whose entry does not sort after the new record, so inserting
      // there keeps the list in index order.
      if (result >= 0) bookmarks.InsertAt(low, recNo);
    }
  } catch (const ETdbEngine& e) {
    result = FServices.SetLastError(e);
  }
  // EndRead runs on every path after WaitRead succeeded.
  EndRead();
  return result < 0 ? result : 0;
}

}  // namespace tdb
