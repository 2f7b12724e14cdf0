// Column values to exchange texts and back (see TdbExchangeValues.h). Relies on
// the accessor for memo and blob values and on the data types' text forms.
#include "TdbExchangeValues.h"

#include <charconv>

#include "TdbAccessor.h"
#include "TdbData.h"

namespace tdb {

namespace {

// The column's type, or a raised error 14 for a number that names none.
const TTdbColumnDef& ColumnOf(TTdbRelation& relation, int16_t fieldNo) {
  // GetColumnDef gives null for a number that names no column. That case becomes error 14, so
  // every caller below can use the returned reference without checking it.
  const TTdbColumnDef* column = relation.GetColumnDef(fieldNo);
  if (!column) throw ETdbEngine(14, {TTdbRelation::Number(fieldNo)});
  return *column;
}

// The error that the relation's services recorded for the failed call is raised first. Only when
// none was recorded does a generic error 52 stand in.
[[noreturn]] void RaiseRecorded(TTdbAccessor& accessor) {
  if (std::unique_ptr<ETdbEngine> recorded = accessor.GetRelation().GetServices().CreateLastErrorExc()) throw *recorded;
  throw ETdbEngine(52, {u"a value could not be read or written"});
}

// Accessor calls report failure with a negative result. Zero and positive results pass.
void Check(TTdbAccessor& accessor, int16_t result) {
  if (result < 0) RaiseRecorded(accessor);
}

// These three types are tested for NULL by their block index, and their values go through the
// accessor's memo and blob calls rather than field references.
bool IsValueColumn(int16_t type) { return type == ctMemo || type == ctWideMemo || type == ctBlob; }

}  // namespace

// Each byte becomes two lowercase digits, high nibble first: byte 0x3C gives "3c". An empty input
// gives an empty text.
std::u16string HexText(std::string_view bytes) {
  static constexpr char16_t KDigits[] = u"0123456789abcdef";
  std::u16string text(bytes.size() * 2, u'0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = KDigits[uint8_t(bytes[i]) >> 4];
    text[2 * i + 1] = KDigits[uint8_t(bytes[i]) & 15];
  }
  return text;
}

// Digits may be upper or lower case; "3C" gives the single byte 0x3C. An odd length or any non-hex
// character returns false, and the bytes may then be partly filled.
bool HexBytes(std::u16string_view text, std::string& bytes) {
  auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  bytes.assign(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = char(high * 16 + low);
  }
  return true;
}

// std::to_chars without a format writes the shortest text that reads back as the same double, so
// 0.1 gives "0.1".
std::u16string ShortestDoubleText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, result.ptr);
}

// A value column counts as NULL when its block index is 0 or below. Other columns ask their data
// type about the field's bytes.
bool ExchangeIsNull(TTdbAccessor& accessor, int16_t fieldNo) {
  TTdbRelation& relation = accessor.GetRelation();
  const TTdbColumnDef& column = ColumnOf(relation, fieldNo);
  const uint8_t* record = accessor.GetRecordPtrExc();
  if (IsValueColumn(column.GetColumnType())) return relation.GetBlockIdx(record, fieldNo) <= 0;
  TTdbValue ref;
  relation.GetFieldRef(record, fieldNo, *ref);
  return column.GetDataType()->IsNull(*ref);
}

std::u16string ExchangeText(TTdbAccessor& accessor, int16_t fieldNo) {
  TTdbRelation& relation = accessor.GetRelation();
  const TTdbColumnDef& column = ColumnOf(relation, fieldNo);
  const int16_t type = column.GetColumnType();
  // Relation columns and NULL values both give an empty text, so the result cannot tell NULL from
  // an empty string.
  if (type == ctRelation || ExchangeIsNull(accessor, fieldNo)) return {};
  std::u16string text;
  switch (type) {
    case ctMemo: Check(accessor, accessor.GetMemo(fieldNo, text)); return text;
    case ctWideMemo: Check(accessor, accessor.GetWideMemo(fieldNo, text)); return text;
    case ctBlob: {
      std::string data;
      int16_t blobType = 0;
      Check(accessor, accessor.GetBlob(fieldNo, data, blobType));
      // The blob's type tag read here is dropped; only its bytes go out, as hex digits.
      return HexText(data);
    }
    case ctFloat: {
      double value = 0;
      relation.GetDouble(accessor.GetRecordPtrExc(), fieldNo, value);
      return ShortestDoubleText(value);
    }
    default: {
      const uint8_t* record = accessor.GetRecordPtrExc();
      text = relation.GetAsStringW(record, fieldNo);
      // Leading spaces are trimmed for these integer types, so "   42" becomes "42". An all-space
      // text becomes empty, since find_first_not_of then yields npos.
      if (type == ctInt16 || type == ctByte || type == ctLongInt) text.erase(0, text.find_first_not_of(u' '));
      return text;
    }
  }
}

void StoreExchangeText(TTdbAccessor& accessor, int16_t fieldNo, std::u16string_view text) {
  TTdbRelation& relation = accessor.GetRelation();
  const TTdbColumnDef& column = ColumnOf(relation, fieldNo);
  const int16_t type = column.GetColumnType();
  switch (type) {
    case ctRecordId:
    // For record ids and relations the text is ignored without error.
    case ctRelation: return;
    case ctMemo: Check(accessor, accessor.SetMemo(fieldNo, text)); return;
    case ctWideMemo: Check(accessor, accessor.SetWideMemo(fieldNo, text)); return;
    case ctBlob: {
      std::string bytes;
      // Error 44 quotes at most the first 40 characters of the rejected text, adding "..." when it
      // was cut.
      if (!HexBytes(text, bytes))
        throw ETdbEngine(44, u"column \"" + column.GetName() + u"\" takes a blob as hexadecimal digits, not \"" +
                                 std::u16string(text.substr(0, 40)) + (text.size() > 40 ? u"...\"" : u"\""));
      // The hex text carries no blob type, so type 0 is stored.
      Check(accessor, accessor.SetBlob(fieldNo, 0, bytes));
      return;
    }
    default: break;
  }
  // An empty text is NULL where the column takes NULL.
  if (text.empty() && column.GetDataType()->GetNullable()) return Check(accessor, accessor.SetNull(fieldNo));
  uint8_t* record = accessor.GetRecordPtr();
  // A record pointer of null means the accessor has no writable record, and its recorded error is
  // raised.
  if (!record) RaiseRecorded(accessor);
  CheckTextFits(*column.GetDataType(), text, column.GetName());
  TTdbValue ref;
  relation.GetFieldRef(record, fieldNo, *ref);
  // Conversion errors are rethrown with the column name in front. An engine error keeps its code;
  // any other exception becomes code 44.
  try {
    column.GetDataType()->ConvertFromString(*ref, text);
  } catch (const ETdbEngine& e) {
    throw ETdbEngine::CreateMsg(e.GetCode(), u"column \"" + column.GetName() + u"\": " + e.GetMessage());
  } catch (const Exception& e) {
    throw ETdbEngine::CreateMsg(44, u"column \"" + column.GetName() + u"\": " + e.GetMessage());
  }
}

void CopyExchangeValue(TTdbAccessor& from, int16_t fromField, TTdbAccessor& to, int16_t toField) {
  TTdbRelation& source = from.GetRelation();
  TTdbRelation& target = to.GetRelation();
  const TTdbColumnDef& fromColumn = ColumnOf(source, fromField);
  const int16_t fromType = fromColumn.GetColumnType();
  const int16_t toType = ColumnOf(target, toField).GetColumnType();
  // Record id and relation targets are left untouched.
  if (toType == ctRecordId || toType == ctRelation) return;
  const bool fromValue = IsValueColumn(fromType), toValue = IsValueColumn(toType);
  // With the same value type on both sides, the value is copied directly, and a blob keeps its
  // type tag. A NULL source leaves the target as it was rather than clearing it.
  if (fromValue && fromType == toType) {
    if (ExchangeIsNull(from, fromField)) return;
    if (fromType == ctBlob) {
      std::string data;
      int16_t blobType = 0;
      Check(from, from.GetBlob(fromField, data, blobType));
      Check(to, to.SetBlob(toField, blobType, data));
      return;
    }
    std::u16string text;
    Check(from, fromType == ctMemo ? from.GetMemo(fromField, text) : from.GetWideMemo(fromField, text));
    Check(to, toType == ctMemo ? to.SetMemo(toField, text) : to.SetWideMemo(toField, text));
    return;
  }
  // Any mix involving a value column, or a relation source, goes through the exchange text. A blob
  // copied into a memo thus arrives as hex digits, and a relation source's empty text becomes NULL
  // where the target allows it.
  if (fromValue || toValue || fromType == ctRelation) return StoreExchangeText(to, toField, ExchangeText(from, fromField));
  uint8_t* record = to.GetRecordPtr();
  if (!record) RaiseRecorded(to);
  // Plain columns are copied record to record by CopyField, given the source column and the source
  // relation's level.
  Check(to, target.CopyField(from.GetRecordPtrExc(), fromColumn, source.GetLevel(), record, toField));
}

}  // namespace tdb
