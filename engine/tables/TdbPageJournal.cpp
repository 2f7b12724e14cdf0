// The page journal: before-images of data-file tiles, written ahead of a flush and
// put back by the next open when the flush did not finish.
#include "TdbPageJournal.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tdb {

namespace {

constexpr uint32_t KTag = 0x314A5054;  // "TPJ1"
constexpr int64_t KHeaderSize = 16;    // tag, tile size, stored size
constexpr uint32_t KMark = 0xFFFFFFFF;  // in place of a tile number: the group's end
constexpr int32_t KMarkSize = 12;       // KMark, entry count, checksum

void Put32(uint8_t* At, uint32_t V) {
  for (int I = 0; I < 4; ++I) At[I] = uint8_t(V >> (8 * I));
}
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// FNV-1a over a group's entries: a group whose bytes did not all arrive before its
// mark (a disk that reorders writes) is not taken for whole.
uint32_t Checksum(const uint8_t* Data, size_t Size) {
  uint32_t Hash = 2166136261u;
  for (size_t I = 0; I < Size; ++I) Hash = (Hash ^ Data[I]) * 16777619u;
  return Hash;
}

constexpr uint32_t KAccess = fmOpenReadWrite | fmShareExclusive;

// The images over the data file, cut back to its size before the flush; in a
// container as one change, all or nothing.
bool PutBack(TdwFileSystem& FileSystem, const std::u16string& Name, const std::map<int32_t, std::vector<uint8_t>>& Images,
             int32_t TileSize, int64_t StoredSize) {
  bool Done = false;
  try {
    FileSystem.BeginUpdate();
    TdwFileSystemTdbStream Target(FileSystem);
    Done = Target.Reset(Name, fmOpenReadWrite | fmShareDenyNone) >= 0;
    for (auto Image = Images.begin(); Done && Image != Images.end(); ++Image) {
      const int64_t Pos = int64_t(Image->first) * TileSize;
      const int32_t Count = int32_t(std::min<int64_t>(TileSize, StoredSize - Pos));
      Done = Count <= 0 || Target.WriteNBytes(Pos, Count, Image->second.data(), false) >= 0;
    }
    if (Done && Target.Size() != StoredSize) Done = Target.Cut(StoredSize) >= 0;
    Target.Close();
    FileSystem.EndUpdate(Done);
  } catch (...) {
    return false;
  }
  return Done;
}

}  // namespace

TTdbPageJournal::TTdbPageJournal(TdwFileSystem& FileSystem, std::u16string FileName)
    : FFileSystem(FileSystem), FFileName(std::move(FileName)) {}

TTdbPageJournal::~TTdbPageJournal() {
  if (FFile) FFile->Close();
}

bool TTdbPageJournal::Cover(TTdbClientStorage& Data) {
  try {
    if (!FFile) {
      FTileSize = Data.GetTileSize();
      FStoredSize = Data.GetStoredSize();
      if (FTileSize <= 0 || FStoredSize < 0) return false;
      FFile = std::make_unique<TdwFileSystemTdbStream>(FFileSystem);
      uint8_t Header[KHeaderSize];
      Put32(Header, KTag);
      Put32(Header + 4, uint32_t(FTileSize));
      Put32(Header + 8, uint32_t(uint64_t(FStoredSize)));
      Put32(Header + 12, uint32_t(uint64_t(FStoredSize) >> 32));
      if (FFile->Rewrite(FFileName, KAccess, 0) < 0 || FFile->WriteNBytes(0, KHeaderSize, Header, false) < 0) {
        FFile.reset();
        FFileSystem.DeleteFile(FFileName);
        return false;
      }
      FPosition = KHeaderSize;
    }
    // Only tiles that were on disk before the first group count: the open cuts the
    // file back to that size, so later ones need no image.
    const int64_t Stored = Data.GetStoredSize();
    const int64_t Kept = std::min(Stored, FStoredSize);
    std::vector<int32_t> Tiles;
    auto Want = [&](int32_t TileNo) {
      if (int64_t(TileNo) * FTileSize < Kept && !FHeld.count(TileNo)) Tiles.push_back(TileNo);
    };
    Want(0);
    for (int32_t TileNo : Data.GetModifiedTiles())
      if (TileNo != 0) Want(TileNo);
    // A flush that shortens the file cuts off the tiles past its new end.
    for (int64_t At = Data.GetSize(); At < Kept; At += FTileSize) Want(int32_t(At / FTileSize));
    return WriteGroup(Data, Tiles);
  } catch (...) {
    return false;
  }
}

bool TTdbPageJournal::WriteGroup(TTdbClientStorage& Data, std::span<const int32_t> Tiles) {
  if (Tiles.empty()) return true;
  const size_t Entry = 4 + size_t(FTileSize);
  std::vector<uint8_t> Group(Tiles.size() * Entry);
  for (size_t I = 0; I < Tiles.size(); ++I) {
    uint8_t* At = Group.data() + I * Entry;
    Put32(At, uint32_t(Tiles[I]));
    // The last tile may be short on disk; the rest of its image stays zero.
    const int64_t Pos = int64_t(Tiles[I]) * FTileSize;
    const int32_t Want = int32_t(std::min<int64_t>(FTileSize, FStoredSize - Pos));
    if (Data.ReadDirect(Pos, At + 4, Want) != Want) return false;
  }
  uint8_t Mark[KMarkSize];
  Put32(Mark, KMark);
  Put32(Mark + 4, uint32_t(Tiles.size()));
  Put32(Mark + 8, Checksum(Group.data(), Group.size()));
  // The mark is written after the entries: a group found with its mark is whole.
  if (FFile->WriteNBytes(FPosition, int32_t(Group.size()), Group.data(), false) < 0 ||
      FFile->WriteNBytes(FPosition + int64_t(Group.size()), KMarkSize, Mark, false) < 0)
    return false;
  FPosition += int64_t(Group.size()) + KMarkSize;
  FHeld.insert(Tiles.begin(), Tiles.end());
  return true;
}

bool TTdbPageJournal::Erase() {
  if (!FFile) return true;
  if (FFile->Erase() < 0) {
    FFile->Reset(FFileName, KAccess);  // held again, for the next try
    return false;
  }
  FFile.reset();
  FHeld.clear();
  return true;
}

TTdbPageJournal::TRestore TTdbPageJournal::Restore(TdwFileSystem& FileSystem, const std::u16string& FileName,
                                                   TdwFileSystem& DataFileSystem, const std::u16string& DataName) {
  if (!FileSystem.FileExists(FileName)) return jrNone;
  TdwFileSystemTdbStream File(FileSystem);
  // Refused for writing, it is held by a live session, or the medium (or this
  // session's rights) allows no writing: then it is read all the same, since images
  // it cannot put back leave tiles that may be torn.
  bool Writable = true;
  if (File.Reset(FileName, KAccess) < 0) {
    if (!FileSystem.FileExists(FileName)) return jrNone;
    if (File.Reset(FileName, fmOpenRead | fmShareExclusive) < 0) return jrHeld;
    Writable = false;
  }
  // The first image of each tile is the one from before the flushes the journal covers.
  std::map<int32_t, std::vector<uint8_t>> Images;
  int64_t StoredSize = 0;
  int32_t TileSize = 0;
  {
    const int64_t Size = File.Size();
    uint8_t Header[KHeaderSize];
    if (Size >= KHeaderSize && File.ReadNBytes(0, KHeaderSize, Header, false) >= 0 && Get32(Header) == KTag) {
      TileSize = int32_t(Get32(Header + 4));
      StoredSize = int64_t(uint64_t(Get32(Header + 8)) | uint64_t(Get32(Header + 12)) << 32);
    }
    const size_t Entry = 4 + size_t(TileSize > 0 ? TileSize : 0);
    std::vector<uint8_t> Group;
    uint8_t Word[KMarkSize];
    for (int64_t At = KHeaderSize; TileSize > 0 && At + KMarkSize <= Size;) {
      if (File.ReadNBytes(At, 4, Word, false) < 0) break;
      if (Get32(Word) != KMark) {
        if (At + int64_t(Entry) > Size) break;
        Group.resize(Group.size() + Entry);
        if (File.ReadNBytes(At, int32_t(Entry), Group.data() + Group.size() - Entry, false) < 0) break;
        At += int64_t(Entry);
        continue;
      }
      if (File.ReadNBytes(At, KMarkSize, Word, false) < 0 || Get32(Word + 4) != Group.size() / Entry ||
          Get32(Word + 8) != Checksum(Group.data(), Group.size()))
        break;
      for (size_t Start = 0; Start < Group.size(); Start += Entry)
        Images.try_emplace(int32_t(Get32(Group.data() + Start)), Group.begin() + long(Start + 4),
                           Group.begin() + long(Start + Entry));
      Group.clear();
      At += KMarkSize;
    }
  }
  // A journal without a complete group stands for a flush that wrote no tile.
  if (Images.empty()) return Writable && File.Erase() < 0 ? jrFailed : jrNone;
  if (!Writable || !PutBack(DataFileSystem, DataName, Images, TileSize, StoredSize)) return jrFailed;
  return File.Erase() < 0 ? jrFailed : jrRestored;
}

}  // namespace tdb
