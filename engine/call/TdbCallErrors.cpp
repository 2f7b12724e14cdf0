// The call interface's code table and the routines that turn a negative result
// into an exception on the caller's side. Relies on TdbSessGetLastError and
// TdbSessGetLastErrorPos for the session's recorded error.
#include "TdbCallErrors.h"

#include <algorithm>
#include <array>
#include <vector>

#include "TdbCall.h"

namespace tdb {
namespace {

// Lookups scan this table from the start, so the first entry (code 1) is the fallback text for any
// code not listed. The text of -59 keeps its two %d placeholders, because EngErrorMessage returns
// it unfilled.
constexpr TEngErrorPair kEngErrorMsg[] = {
    {1, "Unknown error"},
    {0, "No error"},
    {-1, "Cannot open table"},
    {-2, "Out of memory"},
    {-3, "Cannot open module"},
    {-5, "Record is invalid"},
    {-7, "Invalid expression"},
    {-10, "Unknown table column"},
    {-11, "The record does not exist"},
    {-12, "Wrong password"},
    {-14, "Could not create table"},
    {-15, "Invalid access"},
    {-16, "The index does not exist"},
    {-17, "Invalid relation handle"},
    {-18, "Invalid index definition"},
    {-19, "Function can not be called in this context"},
    {-20, "Cannot delete record"},
    {-21, "Restructuring of table failed"},
    {-22, "Relation does not have a record id column"},
    {-23, "Column has not the correct data type"},
    {-25, "Could not write record to table"},
    {-26, "Record violates unique constraint"},
    {-27, "The index is still in use"},
    {-30, "The database table is read-only"},
    {-31, "Table access not possible at this time"},
    {-32, "Index is not available"},
    {-33, "Record is null"},
    {-38, "Record is unchanged"},
    {-40, "The procedure does not exist"},
    {-41, "The module does not exist"},
    {-42, "The procedure already exists"},
    {-43, "The identifier is not a valid ZazuzEV identifier"},
    {-44, "Search-condition is invalid"},
    {-45, "The relation is already open"},
    {-46, "Error while executing SQL command"},
    {-47, "The database table is locked"},
    {-48, "Cannot delete index"},
    {-49, "Could not close relation"},
    {-50, "Invalid equate join"},
    {-51, "Could not delete table"},
    {-52, "Relation table (*.rel) not found"},
    {-53, "Could not create session"},
    {-54, "File already exists, directory not found or no write access"},
    {-55, "There is already a blob/memo transfer active"},
    {-56, "There is no active blob/memo transfer"},
    {-57, "Record is not in edit mode"},
    {-58, "Database not found"},
    {-59, "The SQL command has an error at row %d, column %d"},
    {-60, "Cannot execute SQL command"},
    {-61, "Compiler error"},
    {-62, "Error while executing program"},
    {-63, "Cannot begin or end the transaction"},
    {-64, "SQL command could not be prepared"},
    {-100, "Error in ZazuzEV Engine"},
    {-101, "The table handle is invalid"},
    {-102, "An error occured in the database engine. Please save your work and re-start the application"},
    {-103, "The passed buffer is too small for the data."},
    {-104, "The statement handle is invalid"},
    {-105, "The session handle is invalid"},
    {-106, "A timeout occured during the server communication. Check whether the server is available and the timeout setting is correct"},
    {-107, "This function is not supported by the remote server"},
    {-108, "A communication error with the remote server has been detected"},
    {-201, "Error while reading from table"},
    {-202, "The program versions of ZazuzEV server and client are not compatible"},
    {-203, "Unspecified error"},
    {-204, "Export failed"},
    {-205, "Import failed"},
};

// -100 is the generic engine code. RaiseEngineError gives it no table text of its own, so when the
// session has recorded an error, that message stands in its place.
constexpr int16_t kEngineErrorCode = -100;

// Codes raised without the session's detail: the session may be gone, or the
// failure is not the engine's.
bool IsWithoutDetail(int16_t code) {
  // These are the table's invalid table, statement and session handle codes, the three
  // remote-server failures and the unspecified error. For each of them the session is never asked
  // for its last error.
  constexpr std::array<int16_t, 7> kCodes = {-203, -108, -107, -106, -105, -104, -101};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// Table texts are UTF-8, while the exceptions carry UTF-16.
std::u16string Text(const char* utf8) { return TdbUtf8ToUtf16(utf8); }

// Puts the separator only between neighbours and keeps empty parts. For example, Join({u"Open",
// u""}, u": ") gives "Open: " with a trailing separator.
std::u16string Join(std::initializer_list<std::u16string_view> parts, std::u16string_view separator) {
  std::u16string out;
  bool first = true;
  for (std::u16string_view part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

// The session's erroneous line and the position of the error in it.
std::u16string LastErrorLine(int16_t sessHdl, int16_t& position) {
  // The buffer has room for 255 characters of up to four UTF-8 bytes each, plus the NUL. It is
  // zero-filled so the text is terminated even if the call writes nothing.
  std::vector<char> buffer(4 * 255 + 1, '\0');
  // The call answers the error position and fills the buffer with the line. A negative answer is
  // passed on unchanged, and RaiseExpressionError clamps it to 0.
  position = TdbSessGetLastErrorPos(sessHdl, buffer.data(), int32_t(buffer.size()));
  return TdbUtf8ToUtf16(buffer.data());
}

}  // namespace

// A view over the constant array, in declaration order.
std::span<const TEngErrorPair> EngErrorMessages() { return kEngErrorMsg; }

// The first pair with `code` wins. An unlisted code such as -4 falls through to the text of the
// code-1 entry.
const char* EngErrorMessage(int16_t code) {
  for (const TEngErrorPair& pair : kEngErrorMsg) {
    if (pair.Code == code) return pair.Message;
  }
  return kEngErrorMsg[0].Message;
}

TLastError QueryLastError(int16_t sessHdl) {
  // Uses the same 4 * 255 + 1 byte buffer as LastErrorLine.
  std::vector<char> buffer(4 * 255 + 1, '\0');
  TLastError result;
  // When the session cannot report, an empty record with Reason 0 comes back, and RaiseEngineError
  // treats that as having no detail.
  if (TdbSessGetLastError(sessHdl, &result.Reason, buffer.data(), int32_t(buffer.size())) < 0) return {};
  result.Message = TdbUtf8ToUtf16(buffer.data());
  return result;
}

void RaiseEngineError(int16_t sessHdl, std::u16string_view context, int16_t code,
                      const TLastErrorSource& lastError) {
  // Every code except -100 starts from its table text, or from the fallback text when it is
  // unlisted.
  std::u16string message = code == kEngineErrorCode ? std::u16string() : Text(EngErrorMessage(code));
  // For example, context "Open" with -105 gives "Open: The session handle is invalid", without
  // reading the session.
  if (IsWithoutDetail(code)) throw EDatabaseError(Join({context, message}, u": "));
  // lastError defaults to QueryLastError, but any other source can be passed in.
  TLastError last = lastError(sessHdl);
  // With a recorded reason, codes other than -100 keep their own text and append the session's.
  // For example, -11 with "key 5" gives "ctx: The record does not exist. key 5".
  if (last.Reason != 0 && code != kEngineErrorCode) {
    throw EZazuzEVError(Join({context, Join({message, last.Message}, u". ")}, u": "), code, last.Reason);
  }
  // For -100 the recorded message replaces the empty text. With no recorded reason it stays empty,
  // so the message ends as "ctx: ".
  if (last.Reason != 0) message = last.Message;
  throw EZazuzEVError(Join({context, message}, u": "), code, last.Reason);
}

void RaiseExpressionError(int16_t sessHdl, std::u16string_view expression, int16_t code) {
  std::u16string message = Text(EngErrorMessage(code));
  int16_t position = 0;
  // The line is read before QueryLastError, and its position comes back through the reference.
  std::u16string line = LastErrorLine(sessHdl, position);
  // Keeps the line up to and including the error position and at most 255 UTF-16 units. For
  // example, position 7 on a 20-unit line keeps 8 units, and a negative position keeps 1.
  line.resize(std::min<size_t>({line.size(), size_t(std::max<int>(position, 0)) + 1, 255}));
  TLastError last = QueryLastError(sessHdl);
  // The five parts go on separate CRLF-separated lines. An empty engine message still leaves a
  // trailing line break.
  std::u16string text = Join({message, expression, u"Hinter", line, last.Message}, u"\r\n");
  // Besides the combined text, the exception carries the expression, the cut line and the engine
  // message separately.
  throw EZazuzEVExpressionError(std::move(text), code, last.Reason, std::u16string(expression), std::move(line),
                                last.Message);
}

}  // namespace tdb

// The pointer refers to text in the constant table, so it stays valid for the life of the program.
extern "C" const char* TdbErrorText(int16_t code) { return tdb::EngErrorMessage(code); }
