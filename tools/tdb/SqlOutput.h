// The SQL shell's printing of a query's rows in its five modes (list, csv, tabs,
// box, line), and the text it shows for a blob value. Works on texts the caller
// has read already; owns nothing; one thread.
#ifndef TDBTOOL_SQLOUTPUT_H
#define TDBTOOL_SQLOUTPUT_H

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdbtool {

enum class TMode { List, Csv, Tabs, Box, Line };

// The mode named `name`; false for an unknown name.
bool ParseMode(std::string_view name, TMode& mode);

// A query's result as text: column names, and one text per value.
struct TResult {
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> Rows;
};

// Prints `result` in `mode`; `header` asks for the column names in the modes
// that leave them out otherwise (list, csv, tabs).
void PrintResult(std::ostream& out, const TResult& result, TMode mode, bool header);

// How a blob value is shown: its kind and size, or its content in hexadecimal.
enum class TBlobShow { Size, Hex };
bool ParseBlobShow(std::string_view name, TBlobShow& show);

// The text of a blob value of `content` bytes whose stored type word is
// `typeWord` (its format and whether it is stored or a link to a file), for
// example "(JPG picture, 5120 bytes)" or "(link to file "a.png")"; in hex the
// content's bytes, two digits each.
std::string BlobText(int16_t typeWord, std::span<const uint8_t> content, TBlobShow show);

}  // namespace tdbtool

#endif
