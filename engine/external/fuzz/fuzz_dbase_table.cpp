// libFuzzer target: a dBase file with a memo file read through the dBase table.
// The first two bytes give the length of the .dbf part (little-endian), the bit 0
// of the third whether the memo file is a .dbt or a .fpt; the rest after the .dbf
// part is the memo file.
#include <algorithm>

#include "FuzzReadAll.h"
#include "TdbDBaseTable.h"
#include "dwFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static tdb::TdwOSFileSystem fileSystem;
  const size_t dbfLength = std::min<size_t>(size - 3, size_t(data[0]) | size_t(data[1]) << 8);
  const bool foxPro = (data[2] & 1) != 0;
  const std::string dbf = fuzzext::Scratch(".dbf");
  const std::string memo = fuzzext::Scratch(foxPro ? ".fpt" : ".dbt");
  fuzzext::Spill(dbf, data + 3, dbfLength);
  fuzzext::Spill(memo, data + 3 + dbfLength, size - 3 - dbfLength);
  tdb::TDBaseTable table(fileSystem);
  table.SetTableName(fuzzext::Wide(dbf));
  fuzzext::ReadAll(table);
  unlink(dbf.c_str());
  unlink(memo.c_str());
  return 0;
}
