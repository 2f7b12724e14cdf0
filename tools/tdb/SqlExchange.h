// The SQL shell's `.import`: rows of a delimited file into a table of the shell's
// database, through the exchange layer's import loop. Single-threaded.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tdbtool {

// `.import [--csv|--tsv] [--skip N] FILE TABLE`: the file's lines (CSV unless
// --tsv, UTF-8, the first N passed over) appended to TABLE, its fields to the
// table's columns in order; inside the session's open transaction (BEGIN) if
// there is one, else in one of its own, so that a broken line leaves the table as
// it was. Says the count on `out`; false (the reason on `err`) when it failed.
bool RunImportCommand(int16_t sess, std::string_view arguments, std::ostream& out, std::ostream& err);

}  // namespace tdbtool
