// Support for the container tests: a scratch directory, running code in a child
// process, and an independent reader of raw container bytes (it shares no code with
// the implementation, so a test never checks the implementation against itself).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"

namespace compoundtest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "quillory-cf-XXXXXX").string();
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  // Handed to a child process as its argument "dir" (Pass), and taken there
  // (OfParent) as a directory the child leaves in place.
  std::pair<std::string, std::string> Pass() const { return {"dir", FPath.string()}; }
  static ScratchDir OfParent() { return ScratchDir(proctest::Arg("dir")); }
  ScratchDir(ScratchDir&& Other) noexcept : FPath(std::move(Other.FPath)), FOwned(Other.FOwned) { Other.FOwned = false; }
  ScratchDir& operator=(ScratchDir&& Other) noexcept {
    if (this != &Other) {
      std::error_code Ignored;
      if (FOwned) std::filesystem::remove_all(FPath, Ignored);
      FPath = std::move(Other.FPath);
      FOwned = Other.FOwned;
      Other.FOwned = false;
    }
    return *this;
  }
  ~ScratchDir() {
    std::error_code Ignored;
    if (FOwned) std::filesystem::remove_all(FPath, Ignored);
  }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }
  std::u16string File16(const std::string& Name) const {
    const std::string S = File(Name);
    return std::u16string(S.begin(), S.end());  // scratch paths are ASCII
  }

 private:
  explicit ScratchDir(const std::string& Path) : FPath(Path), FOwned(false) {}
  std::filesystem::path FPath;
  bool FOwned = true;
};

using proctest::Signal;

// A forked child of a process with threads cannot start threads of its own under
// ThreadSanitizer (every container open starts one), so tests that fork a container
// client run in the other builds only.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKED_CLIENTS_UNDER_TSAN() GTEST_SKIP() << "forked container clients under ThreadSanitizer"
#else
#define SKIP_FORKED_CLIENTS_UNDER_TSAN() (void)0
#endif

// A bare fork running Body; joined (and killed if still running) on destruction.
// Only for a parent that runs no other thread at the fork, or a test whose subject
// is the fork itself: a child forked beside running threads inherits locks whose
// owners do not exist in it (see ProcessTestSupport.h, whose Child every other
// test uses).
class ForkedChild : public proctest::Child {
 public:
  explicit ForkedChild(const std::function<void()>& Body) : Child(Fork(Body)) {}

 private:
  static pid_t Fork(const std::function<void()>& Body) {
    const pid_t Pid = fork();
    if (Pid != 0) return Pid;
    int Code = 0;
    try {
      Body();
    } catch (const std::exception& E) {
      std::cerr << "child: " << E.what() << "\n";
      Code = 1;
    }
    _exit(Code);
  }
};

// Runs Body in a ForkedChild; returns its exit status (0 when Body returned
// normally, 1 when it threw, 128 + signal when it was killed).
inline int RunForked(const std::function<void()>& Body) { return ForkedChild(Body).Join(); }

using proctest::Child;
using proctest::RunInChild;

inline std::vector<uint8_t> ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

inline void WriteAll(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

inline int32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  if (At + 4 > B.size()) return 0;  // past the end reads as zero
  return int32_t(uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 |
                 uint32_t(B[At + 3]) << 24);
}
inline void PutLe32(std::vector<uint8_t>& B, size_t At, int32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(uint32_t(V) >> (8 * I));
}

// Reads a container the way the format describes it, straight from its bytes.
class RawContainer {
 public:
  explicit RawContainer(std::vector<uint8_t> Bytes) : FBytes(std::move(Bytes)) {}
  explicit RawContainer(const std::string& Path) : FBytes(ReadAll(Path)) {}

  int32_t TileSize() const { return Le32(FBytes, 8); }
  int32_t TileCount() const { return Le32(FBytes, 12); }
  int32_t RootDirSize() const { return Le32(FBytes, 16); }
  int32_t FreeListHead() const { return Le32(FBytes, 20); }
  uint32_t ChangeCounter() const { return uint32_t(Le32(FBytes, 24)); }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

  // Allocation entry of tile n: master-file offset 1024 + 4n, following the master
  // chain from tile 0 through the entries themselves.
  int32_t Entry(int32_t Tile) const {
    const int64_t Offset = 1024 + 4 * int64_t(Tile);
    const int64_t Index = Offset / TileSize();
    int32_t MasterTile = 0;
    for (int64_t I = 0; I < Index; ++I) {
      MasterTile = Entry(MasterTile);
      if (MasterTile < 0) throw std::runtime_error("master chain too short");
    }
    return Le32(FBytes, size_t(int64_t(MasterTile) * TileSize() + Offset % TileSize()));
  }

  std::vector<int32_t> Chain(int32_t Start) const {
    std::vector<int32_t> Tiles;
    for (int32_t T = Start; T >= 0; T = Entry(T)) {
      Tiles.push_back(T);
      if (int32_t(Tiles.size()) > TileCount()) throw std::runtime_error("cyclic chain");
    }
    return Tiles;
  }

  std::vector<uint8_t> FileBytes(int32_t Start, int64_t Size) const {
    std::vector<uint8_t> Out;
    for (int32_t T : Chain(Start)) {
      for (int32_t I = 0; I < TileSize() && int64_t(Out.size()) < Size; ++I) {
        const size_t At = size_t(int64_t(T) * TileSize() + I);
        Out.push_back(At < FBytes.size() ? FBytes[At] : 0);
      }
    }
    return Out;
  }

  struct Entry_ {
    std::string Name;
    uint8_t Attr = 0;
    int64_t Size = 0;
    int32_t Start = 0;
  };

  std::vector<Entry_> Directory(int32_t Start, int64_t Size) const {
    const std::vector<uint8_t> D = FileBytes(Start, Size);
    std::vector<Entry_> Entries;
    for (size_t At = 0; At + 109 <= D.size(); At += 109) {
      Entry_ E;
      E.Name = std::string(reinterpret_cast<const char*>(&D[At]), strnlen(reinterpret_cast<const char*>(&D[At]), 80));
      E.Attr = D[At + 80];
      E.Size = int64_t(uint32_t(Le32(D, At + 81))) | int64_t(Le32(D, At + 85)) << 32;
      E.Start = Le32(D, At + 105);
      Entries.push_back(E);
    }
    return Entries;
  }
  std::vector<Entry_> Root() const { return Directory(1, RootDirSize()); }

  // The entry of Name in Dir, if any.
  std::optional<Entry_> Find(const std::vector<Entry_>& Dir, const std::string& Name) const {
    for (const Entry_& E : Dir)
      if (E.Name == Name) return E;
    return std::nullopt;
  }

 private:
  std::vector<uint8_t> FBytes;
};

// Deterministic contents: byte i of a file seeded with Seed.
inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Out(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    Out[I] = uint8_t(X >> 16);
  }
  return Out;
}

}  // namespace compoundtest
