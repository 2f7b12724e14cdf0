// libFuzzer target: an XML data packet read through the XML table; the input is
// the file.
#include "FuzzReadAll.h"
#include "TdbXmlTable.h"
#include "dwFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tdb::TdwOSFileSystem fileSystem;
  const std::string path = fuzzext::Scratch(".xml");
  fuzzext::Spill(path, data, size);
  tdb::TXmlTable table(fileSystem);
  table.SetTableName(fuzzext::Wide(path));
  fuzzext::ReadAll(table);
  unlink(path.c_str());
  return 0;
}
