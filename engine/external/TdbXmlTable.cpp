// XML data packets: the writer, the streaming parser and the reader over it (see
// TdbXmlTable.h).
#include "TdbXmlTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "TdbData.h"
#include "dwFileSystem.h"

namespace tdb {

namespace {

// The value the reader's byte functions give at the end of the file.
constexpr int KEnd = -1;
// The limit on open elements; deeper nesting fails instead of letting FOpen grow without bound.
constexpr size_t KMaxDepth = 256;
// The longest element or attribute name accepted, in bytes.
constexpr size_t KMaxNameLength = 1000;

// The fieldtype text of a column type (what follows fieldtype=" up to the closing
// quote of the FIELD line), empty for a column a packet leaves out.
std::string TypeText(int16_t type, int32_t width) {
  // The text closes the fieldtype value itself and opens WIDTH or SUBTYPE, whose closing quote the
  // FIELD line supplies: ctString with width 0 gives fieldtype="string" WIDTH="1".
  switch (type) {
    case ctChar: return "string\" WIDTH=\"1";
    case ctString:
    case ctWideString: return "string\" WIDTH=\"" + std::to_string(std::max(width, 1));
    case ctInt16:
    case ctByte: return "i2";
    case ctFloat: return "r8";
    case ctBoolean: return "boolean";
    case ctDate: return "date";
    case ctMemo:
    case ctWideMemo: return "bin.hex\" SUBTYPE=\"Text";
    case ctEnum: return "string\" WIDTH=\"40";
    case ctRecordId:
    case ctLink:
    case ctLongInt: return "i4";
    case ctBlob: return "bin.hex\" SUBTYPE=\"Binary";
    case ctTime: return "time";
    case ctDateTime: return "dateTime";
    case ctInt64: return "i8";
    default: return "";
  }
}

// Columns of a type with no packet text get neither a FIELD line nor values in rows.
bool LeftOut(int16_t type) { return TypeText(type, 0).empty(); }

// The column type a packet's fieldtype names.
int16_t TypeOfText(const std::string& type, const std::string& subtype) {
  // An unknown fieldtype reads as a wide string; bin.hex is a blob only with SUBTYPE Binary and a
  // wide memo otherwise.
  if (type == "string") return ctWideString;
  if (type == "i1" || type == "ui1" || type == "i2") return ctInt16;
  if (type == "ui2" || type == "i4") return ctLongInt;
  if (type == "ui4" || type == "i8") return ctInt64;
  if (type == "r8" || type == "r4" || type == "fixed" || type == "fixedFMT") return ctFloat;
  if (type == "boolean") return ctBoolean;
  if (type == "date") return ctDate;
  if (type == "time") return ctTime;
  if (type == "dateTime" || type == "SQLdateTime") return ctDateTime;
  if (type == "bin.hex") return subtype == "Binary" ? ctBlob : ctWideMemo;
  return ctWideString;
}

bool AllDigits(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

std::string Ascii(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// An engine time text ("hh", "hh:nn", "hh:nn:ss", "hh:nn:ss.zzz") as the packet
// writes it, "hh:nn:sszzz"; false when it is not one.
bool PacketTime(std::u16string_view text, std::string& out) {
  // Missing parts default to zero, so "9:5" gives 09:05:00000, and "12:30:15.5" gives 12:30:15500
  // with the fraction padded on the right.
  std::array<std::u16string_view, 4> parts{u"00", u"00", u"00", u"000"};
  std::u16string_view rest = text;
  for (size_t i = 0; i < 4 && !rest.empty(); ++i) {
    // Hours and minutes end at a colon; seconds and the fraction end at a dot.
    const size_t end = rest.find_first_of(i < 2 ? u":" : u".");
    parts[i] = rest.substr(0, end);
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
  }
  for (size_t i = 0; i < 4; ++i)
    if (parts[i].empty() || parts[i].size() > (i < 3 ? 2u : 3u) || !AllDigits(parts[i])) return false;
  if (!rest.empty()) return false;
  auto pad = [](std::u16string_view digits, size_t width, bool right) {
    std::string s = Ascii(digits);
    return right ? s + std::string(width - s.size(), '0') : std::string(width - s.size(), '0') + s;
  };
  out += pad(parts[0], 2, false) + ":" + pad(parts[1], 2, false) + ":" + pad(parts[2], 2, false) +
         pad(parts[3], 3, true);
  return true;
}

// "dd.mm.yyyy" as "yyyymmdd"; false when the text is not in that form.
bool PacketDate(std::u16string_view text, std::string& out) {
  // Only the fixed ten-character form is accepted: "01.02.0003" appends "00030201".
  if (text.size() != 10 || text[2] != u'.' || text[5] != u'.') return false;
  if (!AllDigits(text.substr(0, 2)) || !AllDigits(text.substr(3, 2)) || !AllDigits(text.substr(6, 4))) return false;
  out += Ascii(text.substr(6, 4)) + Ascii(text.substr(3, 2)) + Ascii(text.substr(0, 2));
  return true;
}

// Appends `text` escaped for an attribute value; false for a character XML
// cannot carry.
bool AppendEscaped(std::u16string_view text, std::string& out) {
  size_t plain = 0;
  // flush copies the unescaped run before position i as UTF-8, then moves the run's start past i,
  // whose character the entity replaces.
  auto flush = [&](size_t i) {
    if (i > plain) out += TdbUtf16ToUtf8(text.substr(plain, i - plain));
    plain = i + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const char* entity = nullptr;
    switch (c) {
      case u'&': entity = "&amp;"; break;
      case u'<': entity = "&lt;"; break;
      case u'>': entity = "&gt;"; break;
      case u'"': entity = "&quot;"; break;
      // CR, LF and tab are written as references because a reader turns raw line breaks and tabs
      // in attribute values into spaces.
      case u'\r': entity = "&#13;"; break;
      case u'\n': entity = "&#10;"; break;
      case u'\t': entity = "&#9;"; break;
      default:
        // Other control characters and U+FFFE and U+FFFF cannot appear in XML; returning false
        // lets the caller raise.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) return false;
        // A high surrogate must be followed by a low one; the pair stays in the plain run and is
        // converted as one character.
        if (c >= 0xD800 && c <= 0xDBFF) {
          if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
          ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          return false;
        }
        continue;
    }
    flush(i);
    out += entity;
  }
  flush(text.size());
  return true;
}

// The code point becomes 1 to 4 UTF-8 bytes: U+00E9 gives C3 A9.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Any byte of 0x80 or above passes, so a UTF-8 name is accepted byte by byte without decoding.
bool IsNameStart(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80; }
bool IsNameChar(int c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- The parser.

int TXmlPullParser::Get() {
  // FColumn counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) do not advance it,
  // and an LF starts column 1 of the next line.
  const int c = FIn.ReadByte();
  if (c == '\n') {
    ++FLine;
    FColumn = 1;
  } else if (c != KEnd && (c & 0xC0) != 0x80) {
    ++FColumn;
  }
  return c;
}

// Every parse failure carries error code 8 together with the current line and column.
void TXmlPullParser::Fail(std::u16string_view text) {
  throw ETable(FFileName + TdbFormat(u": line %d, column %d: ", {FLine, FColumn}) + std::u16string(text) +
                   u" (the file is not well-formed XML)",
               8);
}

void TXmlPullParser::Expect(char c) {
  const int got = Get();
  if (got != uint8_t(c)) {
    if (got == KEnd) Fail(TdbFormat(u"the file ends where \"%s\" is expected", {std::u16string(1, char16_t(c))}));
    Fail(TdbFormat(u"\"%s\" expected", {std::u16string(1, char16_t(c))}));
  }
}

void TXmlPullParser::SkipBlanks() {
  while (IsBlank(Peek())) Get();
}

std::string TXmlPullParser::ReadName() {
  std::string name;
  if (!IsNameStart(Peek())) Fail(u"a name is expected");
  while (IsNameChar(Peek())) {
    name += char(Get());
    // The length is checked at each byte, so a name fails as soon as it exceeds KMaxNameLength
    // bytes.
    if (name.size() > KMaxNameLength) Fail(u"a name is too long");
  }
  return name;
}

void TXmlPullParser::ReadReference(std::string& utf8) {
  std::string name;
  // Only letters, digits and # may form a reference name, and at most 13 bytes, so a stray & fails
  // at once instead of scanning far.
  for (int c = Get(); c != ';'; c = Get()) {
    const bool nameByte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    if (!nameByte || name.size() > 12) Fail(u"a reference is not closed by \";\"");
    name += char(c);
  }
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string digits = name.substr(hex ? 2 : 1);
    // At most 8 digits keep the value within 32 bits for stoul. Hex needs a lowercase x: &#x41;
    // and &#65; both give A.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
      Fail(u"a character reference is malformed");
    const unsigned long value = std::stoul(digits, nullptr, hex ? 16 : 10);
    // Only characters XML allows pass: tab, LF, CR, and the ranges outside the controls, the
    // surrogates and U+FFFE/U+FFFF.
    const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
    if (!allowed) Fail(u"a character reference names a character XML does not allow");
    AppendUtf8(char32_t(value), utf8);
    return;
  }
  static constexpr std::pair<std::string_view, char> KPredefined[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : KPredefined) {
    if (name == entity) {
      utf8 += c;
      return;
    }
  }
  // Only the five predefined entities exist, because document type declarations are refused.
  Fail(u"the entity \"&" + TdbUtf8ToUtf16(name) + u";\" is not defined");
}

void TXmlPullParser::ReadAttributes() {
  FAttributes.clear();
  for (;;) {
    // Whether a blank came first is noted before skipping, so name="1"id="2" fails while name="1"
    // id="2" passes.
    const bool blank = IsBlank(Peek());
    SkipBlanks();
    const int c = Peek();
    // The end of the tag is left unread for the caller.
    if (c == '/' || c == '>' || c == '?') return;
    if (c == KEnd) Fail(u"the file ends inside a tag");
    if (!blank) Fail(u"a blank is expected between attributes");
    TAttribute attribute;
    attribute.Name = ReadName();
    SkipBlanks();
    Expect('=');
    SkipBlanks();
    const int quote = Get();
    if (quote != '"' && quote != '\'') Fail(u"an attribute value must be quoted");
    FValue.clear();
    for (int v = Get(); v != quote; v = Get()) {
      if (v == KEnd) Fail(u"the file ends inside an attribute value");
      if (v == '<') Fail(u"\"<\" is not allowed in an attribute value");
      if (v == '&') {
        ReadReference(FValue);
      } else if (IsBlank(v)) {
        // Line breaks and tabs written as they are read as blanks (a CR LF as one).
        if (v == '\r' && Peek() == '\n') Get();
        FValue += ' ';
      } else {
        FValue += char(v);
      }
    }
    // A repeated attribute name fails once its value has been read.
    for (const TAttribute& other : FAttributes)
      if (other.Name == attribute.Name) Fail(u"the attribute \"" + TdbUtf8ToUtf16(attribute.Name) + u"\" is repeated");
    // The bytes gathered as UTF-8 become UTF-16 here; invalid UTF-8 is reported at the parser's
    // position.
    try {
      TTdbCharSet(TTdbCharSet::KUtf8).Decode(FValue, attribute.Value);
    } catch (const ETable& e) {
      Fail(e.GetMessage());
    }
    FAttributes.push_back(std::move(attribute));
  }
}

void TXmlPullParser::SkipUntil(std::string_view terminator) {
  size_t matched = 0;
  while (matched < terminator.size()) {
    const int c = Get();
    if (c == KEnd) Fail(TdbFormat(u"the file ends before \"%s\"", {TdbUtf8ToUtf16(terminator)}));
    matched = c == uint8_t(terminator[matched]) ? matched + 1 : (c == uint8_t(terminator[0]) ? 1 : 0);
  }
}

// Character data between elements is dropped, but each reference in it is still checked.
void TXmlPullParser::SkipText() {
  std::string scratch;
  for (int c = Peek(); c != KEnd && c != '<'; c = Peek()) {
    Get();
    if (c == '&') {
      scratch.clear();
      ReadReference(scratch);
    }
  }
}

TXmlPullParser::TEvent TXmlPullParser::Next() {
  // An empty-element tag returned xeStart on the last call; its xeEnd comes now, with the same
  // name.
  if (FPendingEnd) {
    FPendingEnd = false;
    FName = FOpen.back();
    FOpen.pop_back();
    return xeEnd;
  }
  if (!FStarted) {
    FStarted = true;
    uint8_t mark[3];
    if (FIn.ReadAt(0, mark, 3) && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) FIn.Skip(0), Get(), Get(), Get();
  }
  for (;;) {
    // Outside the document's element only blanks may stand; inside it, text is skipped.
    if (FOpen.empty()) {
      const bool atStart = FLine == 1 && FColumn <= 2;
      SkipBlanks();
      (void)atStart;
    } else {
      SkipText();
    }
    int c = Peek();
    // The end of input is accepted only when no element is open and the root has been seen.
    if (c == KEnd) {
      if (!FOpen.empty()) Fail(u"the element <" + TdbUtf8ToUtf16(FOpen.back()) + u"> is not closed");
      if (!FRootSeen) Fail(u"the file holds no element");
      return xeEndOfDocument;
    }
    if (c != '<') Fail(u"text outside the document's element");
    FTagLine = FLine;
    Get();
    c = Peek();
    if (c == '?') {
      Get();
      const std::string target = ReadName();
      if (target == "xml" || target == "XML") {
        if (FRootSeen || FLine != 1 || FColumn != 6) Fail(u"the XML declaration must open the file");
        ReadAttributes();
        for (const TAttribute& attribute : FAttributes) {
          if (attribute.Name != "encoding") continue;
          std::string encoding = Ascii(attribute.Value);
          std::transform(encoding.begin(), encoding.end(), encoding.begin(), ::toupper);
          // Encoding names are compared in upper case, so utf-8 passes. Any other encoding fails,
          // since attribute values are decoded as UTF-8.
          if (encoding != "UTF-8" && encoding != "UTF8" && encoding != "US-ASCII")
            Fail(u"the encoding \"" + attribute.Value + u"\" is not supported (UTF-8 only)");
        }
        Expect('?');
        Expect('>');
      } else {
        // Other processing instructions are skipped whole.
        SkipUntil("?>");
      }
      continue;
    }
    if (c == '!') {
      Get();
      if (Peek() == '-') {
        Get();
        Expect('-');
        SkipUntil("-->");
      } else if (Peek() == '[') {
        // CDATA is checked for its opening and skipped; it may only stand inside an element.
        if (FOpen.empty()) Fail(u"CDATA outside the document's element");
        for (char k : std::string_view("[CDATA[")) Expect(k);
        SkipUntil("]]>");
      } else {
        // Refusing document types means no entity beyond the predefined five can ever be declared.
        Fail(u"document type declarations are not accepted");
      }
      continue;
    }
    if (c == '/') {
      Get();
      FName = ReadName();
      SkipBlanks();
      Expect('>');
      // An end tag must close the innermost open element.
      if (FOpen.empty() || FOpen.back() != FName)
        Fail(u"</" + TdbUtf8ToUtf16(FName) + u"> does not close " +
             (FOpen.empty() ? std::u16string(u"any element") : u"<" + TdbUtf8ToUtf16(FOpen.back()) + u">"));
      FOpen.pop_back();
      return xeEnd;
    }
    // Only one document element is allowed.
    if (FOpen.empty() && FRootSeen) Fail(u"a second element after the document's element");
    FName = ReadName();
    ReadAttributes();
    // For <ROW ... /> the xeEnd is deferred to the next call through FPendingEnd.
    if (Peek() == '/') {
      Get();
      FPendingEnd = true;
    }
    Expect('>');
    // Depth is checked before pushing, so at most KMaxDepth elements are ever open.
    if (FOpen.size() >= KMaxDepth) Fail(u"elements are nested too deeply");
    FOpen.push_back(FName);
    FRootSeen = true;
    return xeStart;
  }
}

// ---- The table.

void TXmlTable::SetTableName(const std::u16string& name) { FTableName = WithDefaultExtension(name, u".xml"); }

int64_t TXmlTable::GetSize() { return FReader ? FReader->GetSize() : FWriter ? FWriter->GetSize() : 0; }

// While writing, the position is the number of bytes written, the same as the size.
int64_t TXmlTable::GetPosition() { return FReader ? FReader->GetPosition() : FWriter ? FWriter->GetSize() : 0; }

std::u16string TXmlTable::GetRowPlace() {
  // While writing, rows are counted from 1; while reading, the place is the parser's current line.
  if (FWriting) return TdbFormat(u"row %d", {FRowsWritten + 1});
  return FParser ? TdbFormat(u"line %d", {FParser->GetLine()}) : u"";
}

void TXmlTable::WriteLine(std::string_view text) {
  FWriter->Write(text);
  FWriter->Write("\r\n");
}

std::string TXmlTable::EscapeComment(std::u16string_view comment) {
  // Characters 128 to 255 that have a name, in the order of the names below.
  static constexpr std::pair<char16_t, const char*> KNamed[] = {
      {162, "cslash"}, {169, "copy"},   {192, "Agrave"}, {193, "Aacute"}, {194, "Acirc"},  {196, "Auml"},
      {197, "Aring"},  {198, "AElig"},  {200, "Egrave"}, {201, "Eacute"}, {202, "Ecirc"},  {204, "Igrave"},
      {205, "Iacute"}, {206, "Icirc"},  {209, "Ntilde"}, {210, "Ograve"}, {211, "Oacute"}, {212, "Ocirc"},
      {214, "Ouml"},   {216, "Oslash"}, {217, "Ugrave"}, {218, "Uacute"}, {219, "Ucirc"},  {220, "Uuml"},
      {223, "szlig"},  {224, "agrave"}, {225, "aacute"}, {226, "acirc"},  {228, "auml"},   {229, "aring"},
      {230, "aelig"},  {232, "egrave"}, {233, "eacute"}, {234, "ecirc"},  {236, "igrave"}, {237, "iacute"},
      {238, "icirc"},  {241, "ntilde"}, {242, "ograve"}, {243, "oacute"}, {244, "ocirc"},  {246, "ouml"},
      {248, "oslash"}, {249, "ugrave"}, {250, "uacute"}, {251, "ucirc"},  {252, "uuml"}};
  std::string out;
  // Quotes, &, < and > and the listed characters get named entities, other characters 128 to 255
  // numeric ones, and a space breaks up "--": "a--b" becomes "a- -b", and é becomes &eacute;.
  for (size_t i = 0; i < comment.size(); ++i) {
    const char16_t c = comment[i];
    const char* name = nullptr;
    switch (c) {
      case u'"': name = "quot"; break;
      case u'&': name = "amp"; break;
      case u'<': name = "lt"; break;
      case u'>': name = "gt"; break;
      default:
        for (const auto& [code, entity] : KNamed)
          if (code == c) name = entity;
    }
    if (name) {
      out += std::string("&") + name + ";";
    } else if (c >= 128 && c <= 255) {
      out += "&#" + std::to_string(int(c)) + ";";
    } else if (c == u'-' && !out.empty() && out.back() == '-') {
      out += " -";  // "--" would end the comment's well-formedness
    } else {
      out += TdbUtf16ToUtf8(comment.substr(i, 1));
    }
  }
  return out;
}

void TXmlTable::Open() {
  Close();
  FRowsWritten = 0;
  if (!FWriting) return OpenForReading();
  FWriter = std::make_unique<TExtFileWriter>(FFileSystem, FTableName);
  FWriter->Create();
  // The header is the declaration, the optional comment, then the metadata with one FIELD line per
  // written column. Rows follow until Close writes the closing tags.
  WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
  if (!FComment.empty()) WriteLine("<!-- " + EscapeComment(FComment) + " -->");
  WriteLine("<DATAPACKET Version=\"2.0\">");
  WriteLine("  <METADATA>");
  WriteLine("    <FIELDS>");
  FPacketNames.clear();
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    std::string name;
    // A name XML cannot carry raises before any FIELD line uses it.
    if (!AppendEscaped(FColumnNames[i], name)) Raise(u"the column name \"" + FColumnNames[i] + u"\" cannot be written");
    // Every column gets a packet name, even a left-out one, so FPacketNames stays aligned by index
    // with FColumnNames for Post.
    FPacketNames.push_back(name);
    if (LeftOut(FColumnTypes[i])) continue;
    WriteLine("      <FIELD attrname=\"" + name + "\" fieldtype=\"" + TypeText(FColumnTypes[i], FColumnWidths[i]) +
              "\" />");
  }
  WriteLine("    </FIELDS>");
  WriteLine("  </METADATA>");
  WriteLine("  <ROWDATA>");
}

void TXmlTable::Close() {
  // For reading, dropping the parser and the reader is all that is needed; only a writer has
  // closing tags to add.
  FParser.reset();
  FReader.reset();
  if (!FWriter) return;
  WriteLine("  </ROWDATA>");
  WriteLine("</DATAPACKET>");
  // Once closing is tried, the file is given up whatever happens.
  std::unique_ptr<TExtFileWriter> writer = std::move(FWriter);
  writer->Close();
}

bool TXmlTable::PacketValue(int16_t type, const std::u16string& text, std::string& value) {
  value.clear();
  // An empty text returns false, so Post leaves the attribute out and a reader gets an empty text
  // (NULL).
  if (text.empty()) return false;
  bool ok = true;
  switch (type) {
    // Any text starting with T or t becomes TRUE, and every other non-empty text FALSE.
    case ctBoolean: value = !text.empty() && (text[0] == u'T' || text[0] == u't') ? "TRUE" : "FALSE"; break;
    case ctDate: ok = PacketDate(text, value); break;
    case ctTime: ok = PacketTime(text, value); break;
    case ctDateTime: {
      // Date and time are split at "_" or a space: "01.02.0003_04:05" gives 00030201T04:05:00000.
      const size_t split = text.find_first_of(u"_ ");
      ok = split != std::u16string::npos && PacketDate(std::u16string_view(text).substr(0, split), value);
      if (ok) {
        value += 'T';
        ok = PacketTime(std::u16string_view(text).substr(split + 1), value);
      }
      break;
    }
    case ctFloat: {
      std::u16string number = text;
      // A decimal comma becomes a dot: "3,5" gives 3.5.
      std::replace(number.begin(), number.end(), u',', u'.');
      ok = AppendEscaped(number, value);
      break;
    }
    default: ok = AppendEscaped(text, value);
  }
  if (!ok) {
    // A text not in the type's form goes as it is, escaped.
    value.clear();
    // The fallback raises only when even the plain text holds a character XML cannot carry.
    if (!AppendEscaped(text, value)) return Raise(u"a text holds a character XML cannot carry"), false;
  }
  return true;
}

void TXmlTable::Post() {
  if (!FWriting) Raise(u"Cannot post in non-writing mode");
  FLine = "    <ROW RowState=\"4\"";
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (LeftOut(FColumnTypes[i])) continue;
    // A field beyond FFieldStrings counts as empty text.
    const std::u16string& text = i < FFieldStrings.size() ? FFieldStrings[i] : FEmpty;
    bool present = false;
    try {
      present = PacketValue(FColumnTypes[i], text, FValue);
    } catch (const ETable&) {
      // The ETable from PacketValue is raised again with the row and the column, and with error
      // code 9.
      Raise(GetRowPlace() + u", column \"" + FColumnNames[i] +
                u"\": the text holds a character XML cannot carry (a control character)",
            9);
    }
    if (!present) continue;
    FLine += ' ';
    FLine += FPacketNames[i];
    FLine += "=\"";
    FLine += FValue;
    FLine += '"';
  }
  FLine += " />";
  WriteLine(FLine);
  // The row is counted after the write, so GetRowPlace names a row that failed.
  ++FRowsWritten;
}

// ---- Reading.

void TXmlTable::OpenForReading() {
  // Columns are rebuilt from the packet on every call, so reading starts from scratch.
  FColumnNames.clear();
  FColumnTypes.clear();
  FColumnWidths.clear();
  FFieldTypes.clear();
  FPacketNames.clear();
  FReader = std::make_unique<TExtFileReader>(FFileSystem, FTableName);
  FReader->Open();
  FParser = std::make_unique<TXmlPullParser>(*FReader, FTableName);
  TXmlPullParser& xml = *FParser;
  auto attribute = [&](std::string_view name) -> std::u16string {
    for (const auto& a : xml.GetAttributes())
      if (a.Name == name) return a.Value;
    return {};
  };
  auto fail = [&](std::u16string_view text) {
    Raise(TdbFormat(u"line %d: ", {xml.GetLine()}) + std::u16string(text), 8);
  };
  // The first event must open DATAPACKET; anything else raises with code 8.
  if (xml.Next() != TXmlPullParser::xeStart || xml.GetName() != "DATAPACKET")
    fail(u"the document's element is not <DATAPACKET>");
  // Down to <ROWDATA>; the columns on the way. Elements of other names are skipped.
  std::vector<std::string> path;
  // fields turns true on entering <METADATA><FIELDS>, even an empty one, which allows a packet of
  // no columns.
  bool fields = false;
  for (;;) {
    const TXmlPullParser::TEvent event = xml.Next();
    if (event == TXmlPullParser::xeEndOfDocument) break;
    if (event == TXmlPullParser::xeEnd) {
      // An end event with an empty path closes DATAPACKET itself. The rest of the file is still
      // parsed, so errors after it surface.
      if (path.empty()) {
        // </DATAPACKET> before any rows: a packet without rows.
        while (xml.Next() != TXmlPullParser::xeEndOfDocument) {
        }
        break;
      }
      path.pop_back();
      continue;
    }
    const std::string& name = xml.GetName();
    // Only a ROWDATA directly inside DATAPACKET starts the rows; reading stops here with the
    // parser before the first ROW.
    if (path.empty() && name == "ROWDATA") {
      if (!fields) fail(u"<ROWDATA> comes before the columns (<METADATA><FIELDS>)");
      FEof = false;
      return;
    }
    // path holds the elements open below DATAPACKET, so FIELD counts only at
    // DATAPACKET/METADATA/FIELDS/FIELD.
    if (path.size() == 2 && path[0] == "METADATA" && path[1] == "FIELDS" && name == "FIELD") {
      const std::u16string columnName = attribute("attrname");
      if (columnName.empty()) fail(u"a <FIELD> has no attrname");
      for (const std::u16string& known : FColumnNames)
        if (known == columnName) fail(u"the column \"" + columnName + u"\" is declared twice");
      const std::string type = Ascii(attribute("fieldtype"));
      const std::u16string width = attribute("WIDTH");
      int32_t w = 0;
      // WIDTH is taken only as at most six digits, so stoi cannot overflow; any other width gives
      // 0.
      if (!width.empty() && width.size() <= 6 && AllDigits(width)) w = std::stoi(Ascii(width));
      AddColumn(columnName, TypeOfText(type, Ascii(attribute("SUBTYPE"))), w);
      // The raw fieldtype is kept for EngineText, and the UTF-8 name is kept to match row
      // attributes against.
      FFieldTypes.push_back(type);
      FPacketNames.push_back(TdbUtf16ToUtf8(columnName));
    }
    if (path.size() == 1 && path[0] == "METADATA" && name == "FIELDS") fields = true;
    path.push_back(name);
  }
  // This point is reached at the end of the document without ROWDATA: the columns must have been
  // declared, and the packet then has no rows.
  if (!fields) fail(u"the packet declares no columns (<METADATA><FIELDS>)");
  FEof = true;
}

void TXmlTable::First() {
  if (FWriting) return;
  // The packet is parsed again unless the reader still stands at byte 0, so First after rows have
  // been read starts again at the first row.
  if (!FParser || FReader->GetPosition() != 0) OpenForReading();
  ReadRow();
}

void TXmlTable::Next() {
  if (!FWriting) ReadRow();
}

// This undoes PacketValue's forms for the column's packet type: TRUE becomes True, "00030201"
// becomes 01.02.0003, and "04:05:00000" becomes 04:05:00.000. Values in another form pass
// unchanged.
std::u16string TXmlTable::EngineText(size_t column, const std::u16string& value) {
  const std::string& type = FFieldTypes[column];
  if (type == "boolean") {
    if (value == u"TRUE" || value == u"true") return u"True";
    if (value == u"FALSE" || value == u"false") return u"False";
    return value;
  }
  auto date = [](std::u16string_view digits) {
    return std::u16string(digits.substr(6, 2)) + u"." + std::u16string(digits.substr(4, 2)) + u"." +
           std::u16string(digits.substr(0, 4));
  };
  // "hh:nn:sszzz" as "hh:nn:ss.zzz".
  auto time = [](std::u16string_view t) {
    if (t.size() == 11 && AllDigits(t.substr(8))) return std::u16string(t.substr(0, 8)) + u"." + std::u16string(t.substr(8));
    return std::u16string(t);
  };
  if (type == "date" && value.size() == 8 && AllDigits(value)) return date(value);
  if (type == "time") return time(value);
  // A dateTime needs eight date digits and a T at index 8: "00030201T04:05:00000" gives
  // 01.02.0003_04:05:00.000.
  if ((type == "dateTime" || type == "SQLdateTime") && value.size() >= 9 && value[8] == u'T' &&
      AllDigits(std::u16string_view(value).substr(0, 8)))
    return date(value) + u"_" + time(std::u16string_view(value).substr(9));
  return value;
}

void TXmlTable::ReadRow() {
  // Once at the end, or without an open packet, ReadRow stays at the end.
  if (FEof || !FParser) {
    FEof = true;
    return;
  }
  TXmlPullParser& xml = *FParser;
  const TXmlPullParser::TEvent event = xml.Next();
  // The only end event at this depth is </ROWDATA>; the rest of the document is parsed for
  // well-formedness before Eof.
  if (event == TXmlPullParser::xeEnd) {
    // </ROWDATA>: the rest must be well-formed too.
    FEof = true;
    FFieldStrings.clear();
    while (xml.Next() != TXmlPullParser::xeEndOfDocument) {
    }
    return;
  }
  if (event != TXmlPullParser::xeStart || xml.GetName() != "ROW")
    Raise(TdbFormat(u"line %d: <ROWDATA> holds an element other than <ROW>", {xml.GetLine()}), 8);
  // Every column starts empty, so a missing attribute reads as NULL.
  FFieldStrings.assign(FColumnNames.size(), std::u16string());
  for (const TXmlPullParser::TAttribute& a : xml.GetAttributes()) {
    // RowState is not a column and is passed over.
    if (a.Name == "RowState") continue;
    // Attributes are matched by their raw UTF-8 names against FPacketNames; an unknown name raises
    // with code 8.
    const auto at = std::find(FPacketNames.begin(), FPacketNames.end(), a.Name);
    if (at == FPacketNames.end())
      Raise(TdbFormat(u"line %d: the row has a value for \"%s\", which is no column of the packet",
                      {xml.GetLine(), TdbUtf8ToUtf16(a.Name)}),
            8);
    const size_t column = size_t(at - FPacketNames.begin());
    FFieldStrings[column] = EngineText(column, a.Value);
  }
  // The next event must close the ROW: a self-closed ROW gives it at once, text inside is skipped,
  // and a child element fails.
  if (xml.Next() != TXmlPullParser::xeEnd) Raise(TdbFormat(u"line %d: a <ROW> holds an element", {xml.GetLine()}), 8);
}

}  // namespace tdb
