// The texts that values of the engine's columns take in exchanged files, and back.
//
// A value's exchange text is its type's own text form (dates dd.mm.yyyy, time stamps
// dd.mm.yyyy_hh:nn:ss.zzz, booleans True/False) with three differences that keep
// a round trip exact: a float is written in the shortest form that reads back to the
// same double (not rounded to 15 digits), a memo or wide memo gives its whole text,
// and a blob its bytes as hexadecimal digits. A NULL value is the empty text; an
// empty text stores NULL (or the column's default where NULL is not allowed).
//
// Storing refuses what would lose data: a text an 8-bit column's code page cannot
// hold, a text that does not convert to its column, hexadecimal digits that are not
// bytes. The error names the column and says why (the conversion's own message).
//
// Works on an accessor's current record (reading) or work record (writing); the
// accessor is borrowed. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tdb {

class TTdbAccessor;
class ETdbEngine;

// The exchange text of column `fieldNo` of the accessor's current record. Raises
// ETdbEngine when a memo or blob cannot be read.
std::u16string ExchangeText(TTdbAccessor& accessor, int16_t fieldNo);
// Whether the column of the accessor's current record holds NULL.
bool ExchangeIsNull(TTdbAccessor& accessor, int16_t fieldNo);

// Stores an exchange text into column `fieldNo` of the accessor's work record.
// A record id column is not written (the caller gives ids with SetRecordId).
// Raises ETdbEngine naming the column when the text cannot be stored as it is.
void StoreExchangeText(TTdbAccessor& accessor, int16_t fieldNo, std::u16string_view text);

// Copies column `fromField` of the current record of `from` into column `toField` of
// the work record of `to` as it is, without a text in between where both columns
// are of one kind: memos and wide memos whole, blobs with their type, other
// columns converted to the target's type. Between kinds (a memo into a VARCHAR) the
// exchange text goes. A record id target is left to the numbering. Raises ETdbEngine.
void CopyExchangeValue(TTdbAccessor& from, int16_t fromField, TTdbAccessor& to, int16_t toField);

// Bytes as lowercase hexadecimal digits, and back (false for anything else).
std::u16string HexText(std::string_view bytes);
bool HexBytes(std::u16string_view text, std::string& bytes);
// The shortest text that reads back to the same double.
std::u16string ShortestDoubleText(double value);

}  // namespace tdb
