// The engine's common unit: message table, checked formatter, text conversions and
// the exception classes. See TdbCommon.h.
#include "TdbCommon.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tdb {

namespace {

// Each entry binds one error code to its template. BuildMessageTable uses Code directly as an
// array index, so every Code in the included list must lie within 0..TdbMaxErrorCode.
struct TMessageEntry {
  int16_t Code;
  std::u16string_view Template;
};

// The order of entries does not matter, because the table below is indexed by code. When a code
// appears twice, the later entry's template wins.
constexpr TMessageEntry kMessageEntries[] = {
#include "TdbMessages.inc"
};

// Slot per code 1..191, filled once from the entries above; empty slots have no
// template.
using TMessageTable = std::array<std::u16string_view, TdbMaxErrorCode + 1>;

// Runs during constant evaluation. Slots that no entry names stay default-constructed empty views,
// which TdbErrorTemplate returns as "no template".
constexpr TMessageTable BuildMessageTable() {
  TMessageTable table{};
  for (const auto& entry : kMessageEntries) table[entry.Code] = entry.Template;
  return table;
}

// Built at compile time, so lookups need no initialisation order and no locking.
constexpr TMessageTable kMessageTable = BuildMessageTable();

// Code 9999 lies outside the 1..191 table, so its sentence is kept separately and checked before
// the range test in TdbErrorTemplate.
constexpr std::u16string_view kNonCriticalMessage =
    u"Non-critical internal ZazuzEV exception (this exception is only seen when the "
    u"program runs in a debugger and may safely be ignored there)";

// ---------------------------------------------------------------------------
// Formatter.

// Widths and precisions beyond this are refused rather than allocated.
constexpr int kMaxFieldWidth = 1 << 16;

// The message quotes the whole format text, not the offending directive or its position.
[[noreturn]] void RaiseFormatError(std::u16string_view format) {
  throw EConvertError(u"Format '" + std::u16string(format) +
                      u"' invalid or incompatible with argument");
}

// Each byte becomes one UTF-16 code unit of the same value; no decoding takes place.
std::u16string AsciiToUtf16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Single-use parser: FPos walks the format, FNextArg is the argument cursor and FOut collects the
// result. Run moves FOut out, so one formatter serves one call.
class TFormatter {
 public:
  TFormatter(std::u16string_view format, TdbFormatArgs args) : FFormat(format), FArgs(args) {}

  // Literal characters are copied and "%%" becomes '%'. Every other '%' goes to Directive, so a
  // lone '%' at the end of the format fails there because no type letter follows.
  std::u16string Run() {
    while (FPos < FFormat.size()) {
      char16_t c = FFormat[FPos++];
      if (c != u'%') {
        FOut.push_back(c);
        continue;
      }
      if (FPos < FFormat.size() && FFormat[FPos] == u'%') {
        FOut.push_back(u'%');
        ++FPos;
        continue;
      }
      Directive();
    }
    return std::move(FOut);
  }

 private:
  std::u16string_view FFormat;
  TdbFormatArgs FArgs;
  size_t FPos = 0;
  // Each directive and each '*' advances this cursor by one. An "n:" prefix resets it, and later
  // directives continue from that index.
  size_t FNextArg = 0;
  std::u16string FOut;

  [[noreturn]] void Fail() const { RaiseFormatError(FFormat); }

  // Returns '\0' past the end so callers can test the next character without a bounds check.
  char16_t Peek() const { return FPos < FFormat.size() ? FFormat[FPos] : u'\0'; }

  const TdbFormatArg& NextArg() {
    if (FNextArg >= FArgs.size()) Fail();
    return FArgs[FNextArg++];
  }

  // Digits or '*'; -1 when neither is present.
  int Number() {
    // A '*' takes its value from the next argument, which must be an integer in 0..65536. For
    // example, "%*d" with (5, 42) gives width 5 and then prints 42 as "   42".
    if (Peek() == u'*') {
      ++FPos;
      const TdbFormatArg& arg = NextArg();
      if (arg.GetKind() != TdbFormatArg::fakInteger) Fail();
      int64_t v = arg.GetInteger();
      if (v < 0 || v > kMaxFieldWidth) Fail();
      return static_cast<int>(v);
    }
    if (Peek() < u'0' || Peek() > u'9') return -1;
    int64_t v = 0;
    // Fails as soon as the running value passes kMaxFieldWidth, so long digit runs cannot
    // overflow. "%70000d" fails at its fifth digit.
    while (Peek() >= u'0' && Peek() <= u'9') {
      v = v * 10 + (FFormat[FPos++] - u'0');
      if (v > kMaxFieldWidth) Fail();
    }
    return static_cast<int>(v);
  }

  // Parses, in order: an optional index ending in ':', a '-' only if no width was read yet, the
  // width, '.' followed by a required precision, and finally the type letter.
  void Directive() {
    int first = Number();
    if (Peek() == u':') {
      ++FPos;
      if (first < 0) Fail();
      // An out-of-range index fails only when the argument is fetched. "%0:s %0:s" prints the
      // single argument twice, and "%1:d %d" uses arguments 1 and then 2.
      FNextArg = static_cast<size_t>(first);
      first = Number();
    }
    bool leftAlign = false;
    // "%5-d" is refused: the width is already read, so '-' becomes the type letter and Convert
    // fails.
    if (first < 0 && Peek() == u'-') {
      ++FPos;
      leftAlign = true;
      first = Number();
    }
    int width = first;
    int precision = -1;
    if (Peek() == u'.') {
      ++FPos;
      precision = Number();
      if (precision < 0) Fail();
    }
    if (FPos >= FFormat.size()) Fail();
    char16_t type = FFormat[FPos++];
    // Type letters are case-insensitive, so "%D" behaves like "%d".
    if (type >= u'A' && type <= u'Z') type = static_cast<char16_t>(type - u'A' + u'a');
    std::u16string text = Convert(type, precision);
    Pad(text, width, leftAlign);
  }

  // Width is a minimum and never truncates. With width 5, "abc" becomes "  abc", or "abc  " when
  // left-aligned. An absent width (-1) or 0 adds nothing.
  void Pad(const std::u16string& text, int width, bool leftAlign) {
    size_t fill = width > 0 && static_cast<size_t>(width) > text.size()
                      ? static_cast<size_t>(width) - text.size()
                      : 0;
    if (!leftAlign) FOut.append(fill, u' ');
    FOut += text;
    if (leftAlign) FOut.append(fill, u' ');
  }

  // The argument is fetched before the type letter is checked, so an unknown letter with no
  // argument left still raises EConvertError, just from NextArg. Defaults are precision 2 for
  // f/n/m and 15 for e/g. For 'p', any precision is ignored.
  std::u16string Convert(char16_t type, int precision) {
    const TdbFormatArg& arg = NextArg();
    switch (type) {
      case u's':
        if (arg.GetKind() != TdbFormatArg::fakString) Fail();
        // For example, "%.3s" of "abcdef" gives "abc".
        if (precision >= 0 && static_cast<size_t>(precision) < arg.GetString().size())
          return arg.GetString().substr(0, static_cast<size_t>(precision));
        return arg.GetString();
      case u'd':
        return Decimal(IntegerOf(arg), precision);
      case u'u':
        return Digits(AsUnsigned(IntegerOf(arg)), 10, precision);
      case u'x':
        return Digits(AsUnsigned(IntegerOf(arg)), 16, precision);
      case u'p':
        // Always at least 8 uppercase hex digits: 255 gives "000000FF".
        return Digits(AsUnsigned(IntegerOf(arg)), 16, 8);
      case u'f':
        return Fixed(FloatOf(arg), precision < 0 ? 2 : precision, false);
      case u'n':
        return Fixed(FloatOf(arg), precision < 0 ? 2 : precision, true);
      case u'm':
        // 'm' is handled exactly like 'n': fixed notation with thousands separators.
        return Fixed(FloatOf(arg), precision < 0 ? 2 : precision, true);
      case u'e':
        return Scientific(FloatOf(arg), precision < 0 ? 15 : precision);
      case u'g':
        return General(FloatOf(arg), precision < 0 ? 15 : precision);
      default:
        Fail();
    }
  }

  int64_t IntegerOf(const TdbFormatArg& arg) const {
    if (arg.GetKind() != TdbFormatArg::fakInteger) Fail();
    return arg.GetInteger();
  }

  double FloatOf(const TdbFormatArg& arg) const {
    if (arg.GetKind() != TdbFormatArg::fakFloat) Fail();
    return arg.GetFloat();
  }

  // Negative 32-bit values read as their 32-bit unsigned form, wider ones as 64-bit.
  static uint64_t AsUnsigned(int64_t v) {
    // -1 becomes 4294967295 (so "%x" prints "FFFFFFFF"). A value below the 32-bit minimum, such as
    // -3000000000, becomes 2^64 − 3000000000.
    if (v < 0 && v >= std::numeric_limits<int32_t>::min())
      return static_cast<uint32_t>(static_cast<int32_t>(v));
    return static_cast<uint64_t>(v);
  }

  // Digits are produced least-significant first and inserted at the front. The do-while makes 0
  // yield "0", and letters are uppercase. For example, 255 in base 16 with minDigits 4 gives
  // "00FF".
  static std::u16string Digits(uint64_t v, unsigned base, int minDigits) {
    std::u16string digits;
    do {
      unsigned d = static_cast<unsigned>(v % base);
      digits.insert(digits.begin(), static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10));
      v /= base;
    } while (v != 0);
    if (minDigits > 0 && digits.size() < static_cast<size_t>(minDigits))
      digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), u'0');
    return digits;
  }

  static std::u16string Decimal(int64_t v, int minDigits) {
    // Negating in unsigned arithmetic keeps INT64_MIN from overflowing. The sign goes in front of
    // the zero padding, so -5 with "%.3d" gives "-005".
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::u16string digits = Digits(magnitude, 10, minDigits);
    return v < 0 ? u"-" + digits : digits;
  }

  // The first call only measures. The buffer size n+1 leaves room for the terminating null, which
  // lands in the string's own terminator slot. A negative count yields an empty string.
  static std::string Printf(const char* spec, int precision, double v) {
    int n = std::snprintf(nullptr, 0, spec, precision, v);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, spec, precision, v);
    return s;
  }

  static std::u16string Fixed(double v, int precision, bool thousands) {
    // Decimals are capped at 18, so "%.30f" prints 18.
    if (precision > 18) precision = 18;
    std::string s = Printf("%.*f", precision, v);
    if (thousands && std::isfinite(v)) {
      size_t start = s[0] == '-' ? 1 : 0;
      size_t end = s.find('.');
      if (end == std::string::npos) end = s.size();
      // Commas are inserted every three digits, counting left from the decimal point and stopping
      // before the sign. For "-1234567.50": end=8 inserts at 5, then i=5 inserts at 2, giving
      // "-1,234,567.50". Earlier positions are unaffected by each insertion.
      for (size_t i = end; i > start + 3; i -= 3) s.insert(i - 3, 1, ',');
    }
    return AsciiToUtf16(s);
  }

  // d.ddd…E+ddd with `precision` significant digits and at least three exponent digits.
  static std::u16string Scientific(double v, int precision) {
    if (precision < 1) precision = 1;
    if (precision > 18) precision = 18;
    // The precision counts significant digits, so printf receives one fewer decimal.
    std::string s = Printf("%.*E", precision - 1, v);
    size_t e = s.find('E');
    // Skips the 'E' and the sign, then left-pads the exponent to three digits: "1.5E+05" becomes
    // "1.5E+005".
    if (e != std::string::npos && e + 2 < s.size()) {
      std::string exponent = s.substr(e + 2);
      while (exponent.size() < 3) exponent.insert(0, 1, '0');
      s = s.substr(0, e + 2) + exponent;
    }
    return AsciiToUtf16(s);
  }

  // Unlike Scientific, the exponent is not padded. With the default 15 digits, 0.5 gives "0.5" and
  // 1e20 gives "1E+20".
  static std::u16string General(double v, int precision) {
    if (precision < 1) precision = 1;
    if (precision > 18) precision = 18;
    return AsciiToUtf16(Printf("%.*G", precision, v));
  }
};

// ---------------------------------------------------------------------------
// Code page 1252: 0x80..0x9F differ from Latin-1 (0 marks an unassigned byte).

constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Surrogate values are not checked here. TdbUtf16ToUtf8 substitutes U+FFFD before calling. For
// example, U+00E9 is written as C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Supplementary code points are split into a surrogate pair: U+1F600 becomes D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::u16string_view TdbErrorTemplate(int code) {
  // 9999 is tested before the range check because it lies above 191.
  if (code == TdbErrNonCritical) return kNonCriticalMessage;
  if (code < 1 || code > TdbMaxErrorCode) return {};
  return kMessageTable[static_cast<size_t>(code)];
}

// Counts the entries of the included list, not the non-empty table slots.
int TdbErrorTemplateCount() { return static_cast<int>(std::size(kMessageEntries)); }

// The UTF-8 text is converted once here, so invalid bytes show as U+FFFD in the formatted text.
TdbFormatArg::TdbFormatArg(std::string_view utf8)
    : FKind(fakString), FString(TdbUtf8ToUtf16(utf8)) {}

std::u16string TdbFormat(std::u16string_view format, TdbFormatArgs args) {
  return TFormatter(format, args).Run();
}

// The lead byte gives the sequence length, and 0 marks a stray continuation byte or a byte of 0xF8
// or above. An invalid sequence emits U+FFFD and advances one byte, so decoding resynchronises.
// For example, a trailing "E2 82" yields two U+FFFD.
std::u16string TdbUtf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = len != 0 && i + len <= utf8.size();
    for (size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (for example, C0 80 decodes to 0, below 0x80), values above U+10FFFF
    // and surrogate code points. Index 0 is never used, because len 0 is already invalid.
    static constexpr char32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (!valid) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

// A high surrogate is combined only with an immediately following low one. D83D DE00 gives
// 0x1F600, written as F0 9F 98 80. Any unpaired half becomes U+FFFD.
std::string TdbUtf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// Units below 0x80 and in 0xA0..0xFF keep their value. Other units are searched linearly in the
// 32-entry table, and a match at index k becomes byte 0x80 + k. The table's zeros never match,
// since c is at least 0x80 here. Each surrogate unit becomes a separate '?'.
std::string TdbUtf16ToCp1252(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (char16_t c : utf16) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == c) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

// An unassigned byte comes back as a code unit in 0x80..0x9F, which TdbUtf16ToCp1252 then maps to
// '?', so such bytes do not survive a round trip.
std::u16string TdbCp1252ToUtf16(std::string_view cp1252) {
  std::u16string out;
  out.reserve(cp1252.size());
  for (char ch : cp1252) {
    auto b = static_cast<unsigned char>(ch);
    // Unassigned bytes keep their value, as the system conversion does.
    out.push_back(b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80]
                                                                       : char16_t{b});
  }
  return out;
}

std::string TdbTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are stripped but a lone "/" is kept, so
  // "/var/tmp//" becomes "/var/tmp".
  std::string result = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// ---------------------------------------------------------------------------

Exception::Exception(std::u16string message)
    : FMessage(std::move(message)), FWhat(TdbUtf16ToUtf8(FMessage)) {}

// FWhat is rebuilt together with FMessage so what() follows the new text; a pointer from an
// earlier what() may no longer be valid.
void Exception::SetMessage(std::u16string message) {
  FMessage = std::move(message);
  FWhat = TdbUtf16ToUtf8(FMessage);
}

// An unknown code has an empty template and so gives "". A template given too few or mismatched
// arguments comes back raw, with its directives still in it.
std::u16string TdbErrorMessage(int16_t code, TdbFormatArgs args) {
  std::u16string_view pattern = TdbErrorTemplate(code);
  // The 9999 sentence is returned unformatted, and any arguments are ignored.
  if (code == TdbErrNonCritical) return std::u16string(pattern);
  try {
    return TdbFormat(pattern, args);
  } catch (const EConvertError&) {
    return std::u16string(pattern);
  }
}

// A template expecting anything other than one string fails formatting and yields the raw
// template.
ETdbEngine::ETdbEngine(int16_t code, std::u16string_view description)
    : ETdbEngine(code, {TdbFormatArg(description)}) {}

ETdbEngine::ETdbEngine(int16_t code, TdbFormatArgs args)
    : Exception(TdbErrorMessage(code, args)), FCode(code) {}

// Bypasses the message table entirely through the protected constructor.
ETdbEngine ETdbEngine::CreateMsg(int16_t code, std::u16string message) {
  return ETdbEngine(TVerbatim{}, code, std::move(message));
}

ETdbCompilerError::ETdbCompilerError(int16_t code, std::u16string unitName,
                                     std::u16string line, int32_t lineNo, int32_t charNo,
                                     TdbFormatArgs args)
    : ETdbEngine(code, args),
      FErrorUnitName(std::move(unitName)),
      FErrorLine(std::move(line)),
      FErrorLineNo(lineNo),
      FErrorCharNo(charNo) {}

// Same fallback as TdbErrorMessage, but applied to the caller's text and with no special case for
// 9999.
EdwCompoundFileError EdwCompoundFileError::CreateTdbFmt(int16_t code, std::u16string_view msg,
                                                        TdbFormatArgs args) {
  std::u16string text;
  try {
    text = TdbFormat(msg, args);
  } catch (const EConvertError&) {
    text = std::u16string(msg);
  }
  return EdwCompoundFileError(code, std::move(text));
}

void TdbRaiseError(int16_t code, std::u16string_view description) {
  throw ETdbEngine(code, description);
}

TdbResult TdbCheckResult(TdbResult result, TdbFormatArgs args) {
  // The error code is the negated result: -19 raises code 19.
  if (result < 0) throw ETdbEngine(static_cast<int16_t>(-result), args);
  return result;
}

TdbResult TdbCheckInternal(TdbResult result) {
  if (result < 0) throw ETdbEngine(TdbErrNonCritical, TdbFormatArgs{});
  return result;
}

}  // namespace tdb
