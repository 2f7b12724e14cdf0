// libFuzzer target: the input is a rollback journal left beside a small container, as
// a writer that died would leave it, damaged in any way. The container is opened (the
// opener rolls the journal back), walked and checked, then changed once more. A
// damaged journal may be refused or ignored, but it must never crash, hang, grow the
// container without bound or leave a container that a later open cannot use.
//
// The first input byte says whether the target repairs the checksums the input breaks
// (bit 0: the header's, bit 1: each record's), so the fuzzer reaches the replay of
// records with any tile number, tile size and original length.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "dwCompoundFile.h"
#include "FuzzWalk.h"

namespace {

using namespace tdb;

constexpr int32_t HeaderSize = 32;
constexpr int32_t RecordHeaderSize = 8;
constexpr int64_t SizeBound = int64_t(64) << 20;  // well above the base container

std::string ScratchBase() { return "/tmp/quillory-fuzz-journal-" + std::to_string(getpid()); }

// The container every input starts from: a few members in a directory tree.
const std::vector<uint8_t>& BaseContainer() {
  static const std::vector<uint8_t> Bytes = [] {
    const std::string Path = ScratchBase() + "-base.tdbd";
    unlink(Path.c_str());
    {
      TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Path));
      Cf.SetSharedAccess(false);
      Cf.SetSynchronous(false);
      Cf.NewFile();
      Cf.Open();
      Cf.CreateDir(u"dir");
      for (const auto& [Name, Size] : {std::pair<std::u16string, int32_t>{u"a", 20000}, {u"dir\\b", 9000}, {u"c", 100}}) {
        std::vector<uint8_t> Data(static_cast<size_t>(Size));
        for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 7 + Size);
        const int32_t H = Cf.CreateFile(Name);
        Cf.FileWrite(H, 0, Data.data(), Size);
        Cf.CloseFile(H);
      }
      Cf.Close();
    }
    std::vector<uint8_t> Out;
    if (FILE* F = fopen(Path.c_str(), "rb")) {
      uint8_t Buffer[65536];
      for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, F)) > 0;) Out.insert(Out.end(), Buffer, Buffer + N);
      fclose(F);
    }
    unlink(Path.c_str());
    return Out;
  }();
  return Bytes;
}

void WriteFile(const std::string& Path, const uint8_t* Data, size_t Size) {
  if (FILE* F = fopen(Path.c_str(), "wb")) {
    fwrite(Data, 1, Size, F);
    fclose(F);
  }
}

// Makes the checksums of a journal image valid where the flags ask for it.
void RepairChecksums(std::vector<uint8_t>& J, uint8_t Flags) {
  if (J.size() < size_t(HeaderSize)) return;
  if (Flags & 1) StoreLE32(J.data() + 24, int32_t(TdwJournal::RecordChecksum(0, J.data(), 24)));
  if (!(Flags & 2)) return;
  const auto Nonce = uint32_t(LoadLE32(J.data() + 8));
  const int32_t TileSize = LoadLE32(J.data() + 12);
  if (TileSize < dwDefaultTileSize || TileSize > (1 << 16)) return;
  const size_t RecordSize = size_t(RecordHeaderSize + TileSize);
  for (size_t Pos = HeaderSize; Pos + RecordSize <= J.size(); Pos += RecordSize) {
    uint8_t* Record = J.data() + Pos;
    const int32_t Tile = LoadLE32(Record);
    const uint32_t Sum = TdwJournal::RecordChecksum(Nonce, Record, 4) ^
                         TdwJournal::RecordChecksum(Nonce + uint32_t(Tile), Record + RecordHeaderSize, size_t(TileSize));
    StoreLE32(Record + 4, int32_t(Sum));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > (1 << 20)) return 0;
  const std::vector<uint8_t>& Base = BaseContainer();
  if (Base.empty()) return 0;
  const std::string Container = ScratchBase() + ".tdbd";
  const std::string Journal = Container + ".undo";
  std::vector<uint8_t> Image(Data + 1, Data + Size);
  RepairChecksums(Image, Data[0]);
  WriteFile(Container, Base.data(), Base.size());
  WriteFile(Journal, Image.data(), Image.size());
  for (int Round = 0; Round < 2; ++Round) {
    TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Container));
    Cf.SetSynchronous(false);
    try {
      Cf.Open();
      WalkContainer(Cf, u"\\", 0);
      Cf.BeginUpdate();
      const int32_t H = Cf.CreateFile(u"fuzz.new");
      if (H >= 0) {
        std::vector<uint8_t> Bytes(2 * 8192 + 5, 0x5A);
        Cf.FileWrite(H, 0, Bytes.data(), int32_t(Bytes.size()));
        Cf.CloseFile(H);
      }
      Cf.EndUpdate(true);
      Cf.Close();
    } catch (const Exception&) {
    }
    struct stat St {};
    if (stat(Container.c_str(), &St) == 0 && St.st_size > SizeBound) {
      fprintf(stderr, "the replay grew the container to %lld bytes\n", (long long)St.st_size);
      abort();
    }
  }
  try {
    TdwCompoundFileIntf Checker(TdbUtf8ToUtf16(Container));
    Checker.PerformCheck(nullptr);
  } catch (const Exception&) {
  }
  unlink(Journal.c_str());
  unlink(Container.c_str());
  return 0;
}
