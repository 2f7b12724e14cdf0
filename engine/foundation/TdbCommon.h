// The engine's common unit: the exception family, the error codes with their message
// templates, the result convention of the procedural boundary, a checked printf-like
// formatter and the text conversions every layer needs.
//
// Relies on nothing but the standard library. Everything here is either immutable
// after static initialisation (the message table) or a value type, so any thread may
// call it.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tdb {

// ---------------------------------------------------------------------------
// Error codes and the result convention.
//
// An error code is a signed 16-bit number: 1 to 191 index the message table, 9999 is
// the non-critical internal error, 0 means "no error". Operations at the procedural
// boundary return a signed 16-bit result: zero or positive on success, the negated
// error code on failure. Callers test the sign of the 16-bit value.

using TdbResult = int16_t;

constexpr int16_t TdbNoError = 0;
constexpr int16_t TdbMaxErrorCode = 191;           // last slot of the message table
constexpr int16_t TdbErrRecordNotFound = 19;       // expected outcome of searches, not logged
constexpr int16_t TdbErrNonCritical = 9999;        // unwinds after the real error was recorded

// The failure result for `code`: its negation as a 16-bit value.
constexpr TdbResult TdbErrorResult(int16_t code) { return static_cast<TdbResult>(-code); }
constexpr bool TdbFailed(TdbResult result) { return result < 0; }

// The message template of `code` ("" for a code without one, including 0 and codes
// outside 1..191). For 9999 the fixed non-critical sentence is returned.
std::u16string_view TdbErrorTemplate(int code);

// Number of codes in 1..191 that have a template.
int TdbErrorTemplateCount();

// ---------------------------------------------------------------------------
// Format arguments and the checked formatter.
//
// `TdbFormat` understands the printf-like directives
//   %[index:][-][width][.precision]type   with type d u x e f g n m p s, and %%;
// index, width and precision may be '*' (taken from the next integer argument).
// d/u/x want an integer (precision = minimum digit count, zero-padded), e/f/g/n/m a
// floating-point value, s a string (precision = maximum characters), p an integer
// shown as 8 hex digits. A missing argument, an argument of the wrong kind or an
// unknown directive raises EConvertError; arguments beyond those used are ignored.

class TdbFormatArg {
 public:
  enum TKind : uint8_t { fakString, fakInteger, fakFloat };

  TdbFormatArg(std::u16string_view s) : FKind(fakString), FString(s) {}
  TdbFormatArg(const std::u16string& s) : FKind(fakString), FString(s) {}
  TdbFormatArg(const char16_t* s) : FKind(fakString), FString(s ? s : u"") {}
  TdbFormatArg(char16_t c) : FKind(fakString), FString(1, c) {}
  // 8-bit text is taken as UTF-8 (file names, command-line text).
  TdbFormatArg(std::string_view utf8);
  TdbFormatArg(const std::string& utf8) : TdbFormatArg(std::string_view(utf8)) {}
  TdbFormatArg(const char* utf8) : TdbFormatArg(std::string_view(utf8 ? utf8 : "")) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
  TdbFormatArg(T v) : FKind(fakInteger), FInteger(static_cast<int64_t>(v)) {}
  template <class T>
    requires std::is_enum_v<T>
  TdbFormatArg(T v) : FKind(fakInteger), FInteger(static_cast<int64_t>(v)) {}
  TdbFormatArg(double v) : FKind(fakFloat), FFloat(v) {}
  // Neither is a number to print; say what is meant (a string or an integer).
  TdbFormatArg(char) = delete;
  TdbFormatArg(bool) = delete;

  TKind GetKind() const { return FKind; }
  const std::u16string& GetString() const { return FString; }
  int64_t GetInteger() const { return FInteger; }
  double GetFloat() const { return FFloat; }

 private:
  TKind FKind;
  std::u16string FString;
  int64_t FInteger = 0;
  double FFloat = 0;
};

using TdbFormatArgs = std::span<const TdbFormatArg>;

// Formats `format` with `args`; raises EConvertError on a bad or missing argument.
std::u16string TdbFormat(std::u16string_view format, TdbFormatArgs args);
inline std::u16string TdbFormat(std::u16string_view format,
                                std::initializer_list<TdbFormatArg> args) {
  return TdbFormat(format, TdbFormatArgs(args.begin(), args.size()));
}

// ---------------------------------------------------------------------------
// Text conversions. Engine text is UTF-16; file names and the command line are UTF-8;
// the system's 8-bit code page (log files, container member names) is 1252.

std::u16string TdbUtf8ToUtf16(std::string_view utf8);    // invalid bytes become U+FFFD
std::string TdbUtf16ToUtf8(std::u16string_view utf16);   // lone surrogates become U+FFFD
std::string TdbUtf16ToCp1252(std::u16string_view utf16); // unmappable characters become '?'
std::u16string TdbCp1252ToUtf16(std::string_view cp1252);

// The system's directory for temporary files: $TMPDIR when set, else /tmp; without a
// trailing delimiter.
std::string TdbTempDirectory();

// ---------------------------------------------------------------------------
// Exceptions.
//
// `Exception` is the base of every exception the engine raises: it carries the
// message text (UTF-16; what() gives it as UTF-8).

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  const std::u16string& GetMessage() const { return FMessage; }
  void SetMessage(std::u16string message);
  const char* what() const noexcept override { return FWhat.c_str(); }

 private:
  std::u16string FMessage;
  std::string FWhat;
};

// A text could not be formatted (see TdbFormat) or a value not converted.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An input/output failure of the operating system; `FErrorCode` is the system's
// error code in the engine's (Windows) numbering, 0 when unknown.
class EInOutError : public Exception {
 public:
  EInOutError(std::u16string message, int errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int GetErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Stream failures: the generic kind, a file that cannot be opened, one that cannot
// be created.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// The engine's own error: a code and the message of its template.
class ETdbEngine : public Exception {
 public:
  // The template of `code` formatted with the single string `description`.
  ETdbEngine(int16_t code, std::u16string_view description);
  // The template of `code` formatted with `args`. When the template cannot be
  // formatted with them the message is the raw template; for 9999 it is the fixed
  // non-critical sentence.
  ETdbEngine(int16_t code, TdbFormatArgs args);
  ETdbEngine(int16_t code, std::initializer_list<TdbFormatArg> args)
      : ETdbEngine(code, TdbFormatArgs(args.begin(), args.size())) {}

  // `message` verbatim: turns a recorded last error back into an exception.
  static ETdbEngine CreateMsg(int16_t code, std::u16string message);

  int16_t GetCode() const { return FCode; }

 protected:
  struct TVerbatim {};
  ETdbEngine(TVerbatim, int16_t code, std::u16string message)
      : Exception(std::move(message)), FCode(code) {}

 private:
  int16_t FCode;
};

// An error found while compiling an expression, a procedure or an SQL text, with the
// place where it was found.
class ETdbCompilerError : public ETdbEngine {
 public:
  ETdbCompilerError(int16_t code, std::u16string unitName, std::u16string line,
                    int32_t lineNo, int32_t charNo, TdbFormatArgs args);
  ETdbCompilerError(int16_t code, std::u16string unitName, std::u16string line,
                    int32_t lineNo, int32_t charNo,
                    std::initializer_list<TdbFormatArg> args)
      : ETdbCompilerError(code, std::move(unitName), std::move(line), lineNo, charNo,
                          TdbFormatArgs(args.begin(), args.size())) {}

  const std::u16string& GetErrorUnitName() const { return FErrorUnitName; }
  const std::u16string& GetErrorLine() const { return FErrorLine; }
  int32_t GetErrorLineNo() const { return FErrorLineNo; }
  int32_t GetErrorCharNo() const { return FErrorCharNo; }

 private:
  std::u16string FErrorUnitName;  // module; empty for SQL and stand-alone expressions
  std::u16string FErrorLine;      // text of the offending line
  int32_t FErrorLineNo;           // 1-based
  int32_t FErrorCharNo;           // 1-based position within the line
};

// A failed precondition check.
class EdwPreconditionFailed : public Exception {
 public:
  using Exception::Exception;
};

// The file-system stream could not open / create a file.
class EdwFileNotFoundError : public EFOpenError {
 public:
  using EFOpenError::EFOpenError;
};
class EdwFileAlreadyExistsError : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

// A failure of the compound file, with its code.
class EdwCompoundFileError : public Exception {
 public:
  EdwCompoundFileError(int16_t code, std::u16string message)
      : Exception(std::move(message)), FCode(code) {}
  // The message is `msg` (not a table template) formatted with `args`; a format
  // failure leaves `msg` unformatted.
  static EdwCompoundFileError CreateTdbFmt(int16_t code, std::u16string_view msg,
                                           TdbFormatArgs args);
  static EdwCompoundFileError CreateTdbFmt(int16_t code, std::u16string_view msg,
                                           std::initializer_list<TdbFormatArg> args) {
    return CreateTdbFmt(code, msg, TdbFormatArgs(args.begin(), args.size()));
  }
  int16_t GetCode() const { return FCode; }

 private:
  int16_t FCode;
};

// Failures of the page manager.
class ETdbPageManager : public Exception {
 public:
  using Exception::Exception;
};
class ETdbPMStorageNotFound : public ETdbPageManager {
 public:
  using ETdbPageManager::ETdbPageManager;
};
class ETdbPMStorageAccessDenied : public ETdbPageManager {
 public:
  using ETdbPageManager::ETdbPageManager;
};

// ---------------------------------------------------------------------------
// Module-level routines.

// The message of `code` formatted with `args`, or the raw template when formatting
// fails; 9999 gives the fixed non-critical sentence.
std::u16string TdbErrorMessage(int16_t code, TdbFormatArgs args);

// Raises ETdbEngine(code, description).
[[noreturn]] void TdbRaiseError(int16_t code, std::u16string_view description);

// Returns a non-negative `result`; raises ETdbEngine(-result, args) for a negative one.
TdbResult TdbCheckResult(TdbResult result, TdbFormatArgs args);
inline TdbResult TdbCheckResult(TdbResult result,
                                std::initializer_list<TdbFormatArg> args = {}) {
  return TdbCheckResult(result, TdbFormatArgs(args.begin(), args.size()));
}

// Returns a non-negative `result`; raises ETdbEngine(9999) for a negative one (the
// failure has already been recorded; the exception only unwinds).
TdbResult TdbCheckInternal(TdbResult result);

}  // namespace tdb
