// Printing query results in the SQL shell's modes, and the text of blob values.
// Widths count UTF-8 characters, not bytes.
#include "SqlOutput.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace tdbtool {

namespace {

// Only a field containing a comma, quote, CR or LF is quoted, and each quote inside it is doubled:
// a"b becomes "a""b". Leading or trailing blanks are left unquoted.
std::string CsvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is two bytes but counts
// as 1, and a wide character also counts as 1.
size_t DisplayWidth(const std::string& text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// The width must be at least the text's display width; PrintBox ensures this by taking each
// column's maximum.
std::string Padded(const std::string& text, size_t width) { return text + std::string(width - DisplayWidth(text), ' '); }

// Each column gets its width plus 2 dashes, for the space on either side of a cell. `middle` goes
// between columns and `right` after the last one. For widths {3, 5} the rule is left, 5 dashes,
// middle, 7 dashes, right.
void PrintBoxRule(std::ostream& out, const std::vector<size_t>& widths, const char* left, const char* middle,
                  const char* right) {
  out << left;
  for (size_t i = 0; i < widths.size(); ++i) {
    for (size_t k = 0; k < widths[i] + 2; ++k) out << "─";
    out << (i + 1 < widths.size() ? middle : right);
  }
  out << '\n';
}

void PrintBox(std::ostream& out, const TResult& result) {
  std::vector<size_t> widths;
  for (const std::string& name : result.Names) widths.push_back(DisplayWidth(name));
  // Widths are indexed by the cell's position, so a row must have no more cells than there are
  // names.
  for (const auto& row : result.Rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  auto line = [&](const std::vector<std::string>& cells) {
    out << "│";
    for (size_t i = 0; i < cells.size(); ++i) out << ' ' << Padded(cells[i], widths[i]) << " │";
    out << '\n';
  };
  PrintBoxRule(out, widths, "┌", "┬", "┐");
  line(result.Names);
  PrintBoxRule(out, widths, "├", "┼", "┤");
  for (const auto& row : result.Rows) line(row);
  PrintBoxRule(out, widths, "└", "┴", "┘");
}

// Names are right-aligned to the longest name, and records are separated by a blank line. The
// header flag plays no part here, and no rows print nothing.
void PrintLines(std::ostream& out, const TResult& result) {
  size_t width = 0;
  for (const std::string& name : result.Names) width = std::max(width, DisplayWidth(name));
  for (size_t r = 0; r < result.Rows.size(); ++r) {
    if (r > 0) out << '\n';
    for (size_t i = 0; i < result.Names.size(); ++i)
      out << std::string(width - DisplayWidth(result.Names[i]), ' ') << result.Names[i] << " = " << result.Rows[r][i]
          << '\n';
  }
}

void PrintJoined(std::ostream& out, const TResult& result, TMode mode, bool header) {
  // List mode uses "|". Only CSV lines end in CRLF, and only CSV fields are quoted; a separator
  // inside a list or tabs value is printed as it is.
  const char* separator = mode == TMode::Tabs ? "\t" : mode == TMode::Csv ? "," : "|";
  const char* end = mode == TMode::Csv ? "\r\n" : "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out << separator;
      out << (mode == TMode::Csv ? CsvField(cells[i]) : cells[i]);
    }
    out << end;
  };
  if (header) line(result.Names);
  for (const auto& row : result.Rows) line(row);
}

// A linear search for an exact, case-sensitive match; `value` is left as it was when no name
// matches.
template <class T>
bool ParseName(std::span<const std::pair<std::string_view, T>> names, std::string_view name, T& value) {
  for (const auto& [text, named] : names) {
    if (name == text) {
      value = named;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseMode(std::string_view name, TMode& mode) {
  static const std::pair<std::string_view, TMode> kModes[] = {
      {"list", TMode::List}, {"csv", TMode::Csv}, {"tabs", TMode::Tabs}, {"box", TMode::Box}, {"line", TMode::Line}};
  return ParseName<TMode>(kModes, name, mode);
}

bool ParseBlobShow(std::string_view name, TBlobShow& show) {
  static const std::pair<std::string_view, TBlobShow> kShows[] = {{"size", TBlobShow::Size}, {"hex", TBlobShow::Hex}};
  return ParseName<TBlobShow>(kShows, name, show);
}

// Box and line modes always show the names, whatever `header` says.
void PrintResult(std::ostream& out, const TResult& result, TMode mode, bool header) {
  switch (mode) {
    case TMode::Box: PrintBox(out, result); break;
    case TMode::Line: PrintLines(out, result); break;
    default: PrintJoined(out, result, mode, header); break;
  }
}

std::string BlobText(int16_t typeWord, std::span<const uint8_t> content, TBlobShow show) {
  if (show == TBlobShow::Hex) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(content.size() * 2);
    for (uint8_t byte : content) {
      // The high nibble comes first, in lowercase: byte 0x1F gives "1f".
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    return hex;
  }
  // The type word is 2 x format - 1 + embedded: even for a value stored in the
  // database, odd for a link, whose content is a 16-bit length and a file name.
  const int format = (typeWord + 1) / 2;
  // Type word 13 gives format (13 + 1) / 2 = 7 and is odd, so it is a link. Type word 14 gives
  // format 7 and is even, so the value is stored.
  const bool link = (typeWord + 1) % 2 == 0;
  if (link && content.size() >= 2) {
    // The name's length is read little-endian from the first two bytes and clamped to the bytes
    // after them. For 05 00 followed by "a.png" the length is 5. A link with fewer than two bytes
    // falls through to the size text.
    const size_t length = std::min<size_t>(content[0] | content[1] << 8, content.size() - 2);
    return "(link to file \"" + std::string(content.begin() + 2, content.begin() + 2 + ptrdiff_t(length)) + "\")";
  }
  static const char* const kFormats[] = {"", "BMP picture", "PCX picture", "WAV sound", "WMF picture",
                                         "GIF picture", "JPG picture", "PNG picture"};
  // Index 0 of kFormats is never read. Formats outside 1 to 7, including zero and negative ones,
  // read "blob".
  const bool known = format >= 1 && format <= 7;
  return std::string("(") + (known ? kFormats[format] : "blob") + ", " + std::to_string(content.size()) + " bytes)";
}

}  // namespace tdbtool
