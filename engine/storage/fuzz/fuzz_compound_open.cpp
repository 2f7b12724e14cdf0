// libFuzzer target: the input is a container file. It is opened, its directory tree
// walked and every member read, a file is created, written, grown and deleted (which
// exercises allocation over whatever the table says), and the consistency check runs.
// Engine errors are the expected outcome for damaged input; a crash, a hang, a leak or
// a sanitizer report is a finding.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "dwCompoundFile.h"
#include "FuzzWalk.h"

namespace {

using namespace tdb;

const std::u16string& ScratchFile() {
  static const std::u16string Name =
      TdbUtf8ToUtf16("/tmp/quillory-fuzz-" + std::to_string(getpid()) + ".tdbd");
  return Name;
}

void Exercise(TdwCompoundFileIntf& Cf) {
  WalkContainer(Cf, u"\\", 0);
  const int32_t H = Cf.CreateFile(u"fuzz.new");
  if (H >= 0) {
    std::vector<uint8_t> Data(3 * 8192 + 17, 0x5A);
    Cf.FileWrite(H, 0, Data.data(), int32_t(Data.size()));
    Cf.SetFileSize(H, 40000);
    Cf.SetFileSize(H, 100);
    Cf.CloseFile(H);
    Cf.DeleteFile(u"fuzz.new");
  }
  Cf.CreateDir(u"fuzzdir");
  Cf.RemoveDir(u"fuzzdir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1 << 20)) return 0;
  const std::string Path = TdbUtf16ToUtf8(ScratchFile());
  FILE* F = fopen(Path.c_str(), "wb");
  if (!F) return 0;
  fwrite(Data, 1, Size, F);
  fclose(F);
  {
    TdwCompoundFileIntf Cf(ScratchFile());
    Cf.SetSharedAccess(false);
    try {
      Cf.Open();
      Exercise(Cf);
      Cf.Close();
    } catch (const Exception&) {
    }
  }
  try {
    TdwCompoundFileIntf Checker(ScratchFile());
    Checker.PerformCheck(nullptr);
  } catch (const Exception&) {
  }
  unlink(Path.c_str());
  return 0;
}
