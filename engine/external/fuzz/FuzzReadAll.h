// Shared by the external file fuzz targets: a scratch file per process and the
// walk that reads every field of every row of a table opened for reading.
// Failures (ETable) are the expected outcome of damaged input; a crash, a hang, a
// leak or a sanitizer report is a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "TdbExternalTable.h"

namespace fuzzext {

inline std::string Scratch(const char* extension) {
  return "/tmp/quillory-fuzz-ext-" + std::to_string(getpid()) + extension;
}

inline void Spill(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

inline std::u16string Wide(const std::string& path) { return std::u16string(path.begin(), path.end()); }

// Opens `table`, reads every field of every row, twice (First starts over).
inline void ReadAll(tdb::TExternalTable& table) {
  try {
    table.SetWriting(false);
    table.Open();
    for (int pass = 0; pass < 2; ++pass)
      for (table.First(); !table.Eof(); table.Next())
        for (int32_t c = 0; c < table.GetColumnCount(); ++c) {
          (void)table.GetFieldString(c);
          (void)table.GetColumnName(c);
          (void)table.GetColumnType(c);
        }
  } catch (const tdb::Exception&) {
  }
  try {
    table.Close();
  } catch (const tdb::Exception&) {
  }
}

}  // namespace fuzzext
