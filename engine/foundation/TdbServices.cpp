// The per-session services object: last-error record, session log, settings. See
// TdbServices.h.
//
// Relies on std::filesystem for the session log's generations and on TTdbFileWriter
// for unbuffered line writes.
#include "TdbServices.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tdb {

namespace fs = std::filesystem;

namespace {

// Requested levels are capped here. LogMessage writes only lines whose level does not exceed the
// current one.
constexpr int16_t kMaxLogLevel = 4;
// Number of kept log files, _01 (newest) through _05; SetLogLevel shifts them on each opening.
constexpr int kLogGenerations = 5;
constexpr int16_t kErrWritingFile = 3;       // "Error while writing to file "%s""
constexpr int16_t kErrUnsupportedLevel = 117;  // "... not supported by tables of this level: %s"

// Local date and time of a session log line.
std::string LogTimeStamp() {
  // localtime_r fills the caller's struct, so the shared static buffer of localtime is not used.
  // The stamp has 19 characters, well within the buffer.
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Each tab becomes exactly one space, so the length and every character position, such as
// FLastErrorPos, stay the same.
std::u16string TabsToSpaces(std::u16string_view text) {
  std::u16string result(text);
  std::replace(result.begin(), result.end(), u'\t', u' ');
  return result;
}

bool IsProceduralMark(std::u16string_view text) { return !text.empty() && text.front() == u'@'; }

}  // namespace

TTdbServices::TTdbServices(uint16_t sessionHdl) : FSessionHdl(sessionHdl) {}

TTdbServices::~TTdbServices() {
  // Writes the closing line and closes the log if one is open.
  SetLogLevel(0);
  // Members release the file systems, the sorter and the stack.
}

void TTdbServices::SetPrivateDir(std::u16string_view value) {
  // An empty value falls back to the system temporary directory. The result always ends in '/', so
  // GetLogFileName can append a bare name.
  FPrivateDir = value.empty() ? TdbUtf8ToUtf16(TdbTempDirectory()) : std::u16string(value);
  if (FPrivateDir.back() != u'/') FPrivateDir += u'/';
}

TdwFileSystem* TTdbServices::DetermineFileSystem(std::u16string_view directory) const {
  // One trailing delimiter is dropped first, so "/" counts as empty and selects the data file
  // system. Any other directory, such as "C:\\", selects the OS file system.
  if (!directory.empty() && (directory.back() == u'/' || directory.back() == u'\\'))
    directory.remove_suffix(1);
  return directory.empty() ? FDataFileSystem.get() : FOSFileSystem.get();
}

TTdbExpressionDef TTdbServices::ReadExpressionDef(std::u16string_view storedDef, int16_t tableLevel) {
  // At level 4 or below, stored text is always tesVevavOZ source without a mark. Above that, a
  // leading '@' marks it: "@x+1" at level 5 reads as (tesVevavOZ, "x+1").
  if (tableLevel <= 4) return {tesVevavOZ, std::u16string(storedDef)};
  if (IsProceduralMark(storedDef)) return {tesVevavOZ, std::u16string(storedDef.substr(1))};
  return {tesViruzIZA, std::u16string(storedDef)};
}

std::u16string TTdbServices::WriteExpressionDef(TTdbExpressionSyntax kind, std::u16string_view source,
                                                int16_t tableLevel) {
  // The reverse of ReadExpressionDef. tesViruzIZA text cannot be stored at level 4 or below and
  // raises error 117 naming the source.
  if (kind == tesVevavOZ) return tableLevel <= 4 ? std::u16string(source) : u"@" + std::u16string(source);
  if (tableLevel <= 4) throw ETdbEngine(kErrUnsupportedLevel, {source, u"SQL expressions"});
  // A leading blank keeps SQL text that starts with the procedural mark from being
  // read back as procedural source; SQL ignores it.
  return IsProceduralMark(source) ? u" " + std::u16string(source) : std::u16string(source);
}

// ---------------------------------------------------------------------------
// Last-error record.

int16_t TTdbServices::ClearLastError() {
  // Returns 0 so callers can pass it on as a success result.
  FLastErrorCode = 0;
  FLastErrorMsg.clear();
  FLastErrorUnitName.clear();
  FLastErrorLine.clear();
  FLastErrorLineNo = 0;
  FLastErrorPos = 0;
  return 0;
}

int16_t TTdbServices::RecordError(int16_t code, std::u16string message) {
  // 9999 leaves the record untouched and reports the error already recorded. With nothing
  // recorded, the result is 0.
  if (code == TdbErrNonCritical) return TdbErrorResult(FLastErrorCode);
  FLastErrorCode = code;
  FLastErrorMsg = std::move(message);
  // Code 19 is an expected search outcome and is recorded without a log line.
  if (code != TdbErrRecordNotFound) {
    // A log that cannot be written must not replace the error being recorded.
    try {
      LogMessage(2, TdbFormat(u"Error %d", {code}), FLastErrorMsg);
    } catch (const EInOutError&) {
    }
  }
  // For example, code 3 returns -3.
  return TdbErrorResult(FLastErrorCode);
}

int16_t TTdbServices::RecordFormatted(int16_t code, TdbFormatArgs args) {
  std::u16string_view pattern = TdbErrorTemplate(code);
  if (code == TdbErrNonCritical) return RecordError(code, std::u16string(pattern));
  std::u16string message;
  try {
    message = TdbFormat(pattern, args);
  } catch (const EConvertError&) {
    // Unlike TdbErrorMessage, a failed format is recorded with this prefix in front of the
    // template.
    message = u"Invalid error message: " + std::u16string(pattern);
  }
  return RecordError(code, std::move(message));
}

int16_t TTdbServices::SetLastError(int16_t code, std::u16string_view description) {
  // The span points at this local argument, which lives until RecordFormatted returns.
  TdbFormatArg arg(description);
  return RecordFormatted(code, TdbFormatArgs(&arg, 1));
}

int16_t TTdbServices::SetLastError(int16_t code, TdbFormatArgs args) {
  return RecordFormatted(code, args);
}

int16_t TTdbServices::SetLastError(const ETdbEngine& exc) {
  // Compiler errors also carry a location, so they take the longer path.
  if (const auto* compilerError = dynamic_cast<const ETdbCompilerError*>(&exc))
    return SetLastCompilerError(*compilerError);
  return RecordError(exc.GetCode(), exc.GetMessage());
}

int16_t TTdbServices::SetLastCompilerError(const ETdbCompilerError& exc) {
  // The error is recorded first, and the location only for real errors; for 9999 the stored
  // location stays as it was.
  int16_t result = RecordError(exc.GetCode(), exc.GetMessage());
  if (exc.GetCode() == TdbErrNonCritical) return result;
  FLastErrorUnitName = exc.GetErrorUnitName();
  SetErrorLine(exc.GetErrorLine());
  // The record holds 16 bits; larger line numbers and positions saturate.
  FLastErrorLineNo = static_cast<int16_t>(std::clamp<int32_t>(exc.GetErrorLineNo(), INT16_MIN, INT16_MAX));
  FLastErrorPos = static_cast<uint16_t>(std::clamp<int32_t>(exc.GetErrorCharNo(), 0, UINT16_MAX));
  return result;
}

void TTdbServices::SetErrorLine(std::u16string_view line) { FLastErrorLine = TabsToSpaces(line); }

int16_t TTdbServices::SetLastErrorPos(int16_t code, std::u16string_view description,
                                      uint16_t position, std::u16string_view expression) {
  // Formats the table template with the description. SetLastErrorMsgPos below stores its message
  // verbatim instead.
  int16_t result = SetLastError(code, description);
  if (code == TdbErrNonCritical) return result;
  SetErrorLine(expression);
  FLastErrorPos = position;
  return result;
}

int16_t TTdbServices::SetLastErrorMsgPos(int16_t code, std::u16string_view msg, uint16_t position,
                                         std::u16string_view expression) {
  int16_t result = RecordError(code, std::u16string(msg));
  if (code == TdbErrNonCritical) return result;
  SetErrorLine(expression);
  FLastErrorPos = position;
  return result;
}

std::unique_ptr<ETdbEngine> TTdbServices::CreateLastErrorExc() const {
  // Codes of 0 or below mean no error is recorded, so there is nothing to raise.
  if (FLastErrorCode <= 0) return nullptr;
  return std::make_unique<ETdbEngine>(ETdbEngine::CreateMsg(FLastErrorCode, FLastErrorMsg));
}

// ---------------------------------------------------------------------------
// Session log.

std::string TTdbServices::GetLogFileName(int n) const {
  // Station 3, generation 1 gives "<private dir>TdbLog3_01.txt". The ".2" pads the generation to
  // two digits.
  return TdbUtf16ToUtf8(FPrivateDir + TdbFormat(u"TdbLog%d_%.2d.txt", {FStation, n}));
}

int16_t TTdbServices::SetLogLevel(int16_t value) {
  // Rotation and creation happen only on the change from off to on. Working down from 5 makes each
  // rename target a name just vacated: _05 is removed, _04 becomes _05, and so on, until _01 is
  // free.
  if (FLogLevel == 0 && value > 0) {
    std::error_code ec;  // failures of the rotation are ignored
    for (int n = kLogGenerations; n >= 1; --n) {
      fs::path generation = GetLogFileName(n);
      if (!fs::exists(generation, ec)) continue;
      if (n == kLogGenerations)
        fs::remove(generation, ec);
      else
        fs::rename(generation, GetLogFileName(n + 1), ec);
    }
    std::string first = GetLogFileName(1);
    // On failure, error 3 is recorded with the file name and -3 is returned; the level stays 0.
    if (!FLogFile.Create(first)) return SetLastError(kErrWritingFile, TdbUtf8ToUtf16(first));
    // For example, SetLogLevel(9) sets level 4.
    FLogLevel = std::min(value, kMaxLogLevel);
    // The opening line uses level 1, which any active level admits. If it cannot be written, the
    // opening is undone.
    try {
      LogMessage(1, u"Services", u"ZazuzEV log file opened");
    } catch (const EInOutError&) {
      FLogFile.Close();
      FLogLevel = 0;
      return SetLastError(kErrWritingFile, TdbUtf8ToUtf16(first));
    }
    return 0;
  }
  // The closing line is written while the level is still positive; LogMessage drops every line
  // once the level is 0.
  if (FLogLevel > 0 && value <= 0) {
    try {
      LogMessage(1, u"Services", u"ZazuzEV log file closed");
    } catch (const EInOutError&) {
      // The log is closed all the same.
    }
    FLogFile.Close();
    FLogLevel = 0;
    return 0;
  }
  // Level changes while the log is open, and requests while it is off, only adjust the level.
  // Moving from 2 to 3 does not reopen or rotate the file.
  FLogLevel = std::clamp<int16_t>(value, 0, kMaxLogLevel);
  return 0;
}

void TTdbServices::LogMessage(int16_t level, std::u16string_view subSystem,
                              std::u16string_view msgText) {
  if (FLogLevel <= 0 || level > FLogLevel) return;
  // The columns are the stamp right-aligned in 12 (19 characters, so never padded), the level in
  // 2, and the subsystem right-aligned in 20. Longer values are not cut.
  std::u16string line = TdbFormat(u"%12s%2d%20s", {LogTimeStamp(), level, subSystem});
  line += msgText;
  line += u"\r\n";
  // Characters outside code page 1252 are written as '?'.
  if (!FLogFile.Write(TdbUtf16ToCp1252(line))) {
    // errno is saved before the formatting calls, which may change it. Error code 0 in the
    // exception means unknown.
    int error = errno;
    throw EInOutError(TdbFormat(u"Error while writing to file \"%s\": %s",
                                {GetLogFileName(1), std::strerror(error)}),
                      0);
  }
}

}  // namespace tdb
