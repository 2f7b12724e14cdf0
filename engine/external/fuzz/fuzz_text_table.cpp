// libFuzzer target: a delimited text file read through the text table. The first
// byte chooses the separator, the quote character, the column row and the
// character set; the rest is the file.
#include "FuzzReadAll.h"
#include "TdbTextTable.h"
#include "dwFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static tdb::TdwOSFileSystem fileSystem;
  const uint8_t choice = data[0];
  const std::string path = fuzzext::Scratch(".csv");
  fuzzext::Spill(path, data + 1, size - 1);
  static constexpr char KSeparators[] = {',', ';', '\t', '|'};
  static constexpr uint16_t KPages[] = {tdb::TTdbCharSet::KUtf8, 1252, 1250, 850};
  tdb::TPlainTextTable table(fileSystem);
  table.SetTableName(fuzzext::Wide(path));
  table.SetSeparator(KSeparators[choice & 3]);
  table.SetQuote((choice & 4) ? '\'' : '"');
  table.SetColumnRow((choice & 8) != 0);
  table.SetCharSet(tdb::TTdbCharSet(KPages[(choice >> 4) & 3]));
  fuzzext::ReadAll(table);
  unlink(path.c_str());
  return 0;
}
