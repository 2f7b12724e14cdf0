// The page journal: before-images of the tiles of a table's files, written ahead of a
// flush and put back by the next open when the flush did not finish.
#include "TdbPageJournal.h"

#include <algorithm>

#include "dwCompoundFile.h"

namespace tdb {

namespace {

constexpr uint32_t KTag = 0x324A5054;     // "TPJ2"
constexpr uint32_t KOldTag = 0x314A5054;  // "TPJ1": the data file's tiles only
constexpr int32_t KHeaderSize = 32;
constexpr uint8_t KFileEntry = 1, KTileEntry = 2, KGroupEnd = 3;
constexpr int32_t KFileEntryHead = 1 + 4 + 8 + 2;
constexpr int32_t KTileEntryHead = 1 + 4 + 4;
constexpr int32_t KGroupEndSize = 1 + 4 + 4;
constexpr uint32_t KAccess = fmOpenReadWrite | fmShareExclusive;

void Put8(std::vector<uint8_t>& Out, uint8_t V) { Out.push_back(V); }
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  Out.resize(Out.size() + 4);
  StoreLE32(Out.data() + Out.size() - 4, int32_t(V));
}
void Put64(std::vector<uint8_t>& Out, int64_t V) {
  Out.resize(Out.size() + 8);
  StoreLE64(Out.data() + Out.size() - 8, V);
}
uint32_t Get32(const uint8_t* P) { return uint32_t(LoadLE32(P)); }

std::vector<uint8_t> Header(uint32_t Nonce, int32_t TileSize, int64_t LogSize) {
  std::vector<uint8_t> H;
  Put32(H, KTag);
  Put32(H, Nonce);
  Put32(H, uint32_t(TileSize));
  Put64(H, LogSize);
  Put64(H, 0);
  Put32(H, TdwJournal::RecordChecksum(0, H.data(), H.size()));
  return H;
}

std::u16string DirectoryPart(const std::u16string& Name) {
  const size_t Slash = Name.find_last_of(u"/\\");
  return Slash == std::u16string::npos ? std::u16string() : Name.substr(0, Slash + 1);
}

// What a journal holds: per file its size when the change began and the first image
// of each tile, and the log's length.
struct TChange {
  int64_t LogSize = -1;
  int32_t TileSize = 0;
  struct TFile {
    std::u16string Name;
    int64_t StoredSize = 0;
    std::map<int32_t, std::vector<uint8_t>> Images;
  };
  std::map<int32_t, TFile> Files;  // by number
  bool Groups = false;             // at least one complete group
};

// Reading a journal: its layout was not this one, it was read, or reading failed.
enum TRead { rdOther, rdRead, rdFailed };

// The complete groups of a journal of the current layout whose header is valid.
TRead ReadChange(TdwFileSystemTdbStream& File, TChange& Change) {
  const int64_t Size = File.Size();
  uint8_t Head[KHeaderSize];
  if (Size < 0) return rdFailed;
  if (Size < KHeaderSize) return rdOther;
  if (File.ReadNBytes(0, KHeaderSize, Head, false) < 0) return rdFailed;
  if (Get32(Head) != KTag || Get32(Head + 28) != TdwJournal::RecordChecksum(0, Head, 28)) return rdOther;
  const uint32_t Nonce = Get32(Head + 4);
  Change.TileSize = int32_t(Get32(Head + 8));
  Change.LogSize = LoadLE64(Head + 12);
  if (Change.TileSize <= 0) return rdOther;
  std::vector<uint8_t> Rest(size_t(Size - KHeaderSize));
  if (!Rest.empty() && File.ReadNBytes(KHeaderSize, int32_t(Rest.size()), Rest.data(), false) < 0) return rdFailed;
  // Entries are taken group by group: a group counts only with its end and checksum.
  size_t GroupStart = 0, At = 0;
  uint32_t Entries = 0;
  TChange Pending = Change;
  while (At < Rest.size()) {
    const uint8_t Kind = Rest[At];
    if (Kind == KFileEntry && At + KFileEntryHead <= Rest.size()) {
      const int32_t Number = int32_t(Get32(&Rest[At + 1]));
      const int64_t Stored = LoadLE64(&Rest[At + 5]);
      const size_t Length = size_t(Rest[At + 13]) | size_t(Rest[At + 14]) << 8;
      if (At + KFileEntryHead + 2 * Length > Rest.size()) break;
      std::u16string Name(Length, u'\0');
      for (size_t I = 0; I < Length; ++I)
        Name[I] = char16_t(Rest[At + KFileEntryHead + 2 * I] | Rest[At + KFileEntryHead + 2 * I + 1] << 8);
      if (!Pending.Files.count(Number)) Pending.Files[Number] = {std::move(Name), Stored, {}};
      At += KFileEntryHead + 2 * Length;
      ++Entries;
    } else if (Kind == KTileEntry && At + KTileEntryHead + size_t(Change.TileSize) <= Rest.size()) {
      const int32_t Number = int32_t(Get32(&Rest[At + 1]));
      const int32_t Tile = int32_t(Get32(&Rest[At + 5]));
      auto Found = Pending.Files.find(Number);
      if (Found == Pending.Files.end() || Tile < 0) break;
      const auto Image = Rest.begin() + long(At + KTileEntryHead);
      Found->second.Images.try_emplace(Tile, Image, Image + Change.TileSize);
      At += KTileEntryHead + size_t(Change.TileSize);
      ++Entries;
    } else if (Kind == KGroupEnd && At + KGroupEndSize <= Rest.size()) {
      if (Get32(&Rest[At + 1]) != Entries ||
          Get32(&Rest[At + 5]) != TdwJournal::RecordChecksum(Nonce, Rest.data() + GroupStart, At - GroupStart))
        break;
      At += KGroupEndSize;
      Change = Pending;
      Change.Groups = true;
      GroupStart = At;
      Entries = 0;
    } else {
      break;
    }
  }
  return rdRead;
}

// The data file's tiles of a journal of the older layout (header: tag, tile size,
// stored size; groups of tile number and image, each ended by a mark with its entry
// count and FNV-1a checksum).
TRead ReadOldChange(TdwFileSystemTdbStream& File, const std::u16string& DataName, TChange& Change) {
  constexpr int64_t KOldHeaderSize = 16;
  constexpr uint32_t KMark = 0xFFFFFFFF;
  constexpr int32_t KMarkSize = 12;
  const int64_t Size = File.Size();
  uint8_t Head[KOldHeaderSize];
  if (Size < 0) return rdFailed;
  if (Size < KOldHeaderSize) return rdOther;
  if (File.ReadNBytes(0, KOldHeaderSize, Head, false) < 0) return rdFailed;
  if (Get32(Head) != KOldTag) return rdOther;
  Change.TileSize = int32_t(Get32(Head + 4));
  if (Change.TileSize <= 0) return rdOther;
  TChange::TFile& Data = Change.Files[0];
  Data.Name = DataName.substr(DirectoryPart(DataName).size());
  Data.StoredSize = LoadLE64(Head + 8);
  auto Fnv = [](const uint8_t* P, size_t N) {
    uint32_t Hash = 2166136261u;
    for (size_t I = 0; I < N; ++I) Hash = (Hash ^ P[I]) * 16777619u;
    return Hash;
  };
  const size_t Entry = 4 + size_t(Change.TileSize);
  std::vector<uint8_t> Group;
  uint8_t Word[KMarkSize];
  for (int64_t At = KOldHeaderSize; At + KMarkSize <= Size;) {
    if (File.ReadNBytes(At, 4, Word, false) < 0) break;
    if (Get32(Word) != KMark) {
      if (At + int64_t(Entry) > Size) break;
      Group.resize(Group.size() + Entry);
      if (File.ReadNBytes(At, int32_t(Entry), Group.data() + Group.size() - Entry, false) < 0) break;
      At += int64_t(Entry);
      continue;
    }
    if (File.ReadNBytes(At, KMarkSize, Word, false) < 0 || Get32(Word + 4) != Group.size() / Entry ||
        Get32(Word + 8) != Fnv(Group.data(), Group.size()))
      break;
    for (size_t Start = 0; Start < Group.size(); Start += Entry)
      Data.Images.try_emplace(int32_t(Get32(Group.data() + Start)), Group.begin() + long(Start + 4),
                              Group.begin() + long(Start + Entry));
    Change.Groups = true;
    Group.clear();
    At += KMarkSize;
  }
  return rdRead;
}

// A file a journal is put back over: through a stream opened by name, or (by the
// journal's holder) through the storage open on it.
class TTarget {
 public:
  virtual ~TTarget() = default;
  virtual bool Write(int64_t Pos, const uint8_t* Data, int32_t Count) = 0;
  virtual int64_t Size() = 0;
  virtual bool Cut(int64_t Size) = 0;
  virtual bool Sync() = 0;
};

class TStreamTarget : public TTarget {
 public:
  explicit TStreamTarget(TdwFileSystem& FileSystem) : FFileSystem(FileSystem), FStream(FileSystem) {}
  bool Open(const std::u16string& Name) { return FStream.Reset(Name, fmOpenReadWrite | fmShareDenyNone) >= 0; }
  bool Write(int64_t Pos, const uint8_t* Data, int32_t Count) override {
    return FStream.WriteNBytes(Pos, Count, Data, false) >= 0;
  }
  int64_t Size() override { return FStream.Size(); }
  bool Cut(int64_t Size) override { return FStream.Cut(Size) >= 0; }
  bool Sync() override { return FFileSystem.SyncFile(FStream.GetHandle()); }

 private:
  TdwFileSystem& FFileSystem;
  TdwFileSystemTdbStream FStream;
};

class TStorageTarget : public TTarget {
 public:
  explicit TStorageTarget(TTdbClientStorage& Storage) : FStorage(Storage) {}
  bool Write(int64_t Pos, const uint8_t* Data, int32_t Count) override {
    return FStorage.WriteDirect(Pos, Data, Count) == Count;
  }
  int64_t Size() override { return FStorage.GetStoredSize(); }
  bool Cut(int64_t Size) override { return FStorage.SetStoredSize(Size); }
  bool Sync() override { return FStorage.Sync(); }

 private:
  TTdbClientStorage& FStorage;
};

// The target for a file of the change by its full name; nullptr when it cannot be
// opened.
using TOpenTarget = std::function<std::unique_ptr<TTarget>(const std::u16string& Name)>;

// Every file back as it was, in a container as one change; each file synced when
// Durable (a container's change syncs as it commits).
bool PutBack(TdwFileSystem& FileSystem, const std::u16string& BaseDirectory, const TChange& Change, bool Durable,
             const TOpenTarget& Open) {
  bool Done = true;
  try {
    FileSystem.BeginUpdate();
    for (auto File = Change.Files.begin(); Done && File != Change.Files.end(); ++File) {
      const TChange::TFile& Back = File->second;
      const std::u16string Name =
          !Back.Name.empty() && Back.Name[0] == u'/' ? Back.Name : BaseDirectory + Back.Name;
      std::unique_ptr<TTarget> Target = Open(Name);
      if (!Target) {
        // A file the change made (no size before it) may be gone again.
        Done = Back.StoredSize == 0 || !FileSystem.FileExists(Name);
        continue;
      }
      for (auto Image = Back.Images.begin(); Done && Image != Back.Images.end(); ++Image) {
        const int64_t Pos = int64_t(Image->first) * Change.TileSize;
        const int32_t Count = int32_t(std::min<int64_t>(Change.TileSize, Back.StoredSize - Pos));
        Done = Count <= 0 || Target->Write(Pos, Image->second.data(), Count);
      }
      if (Done && Target->Size() != Back.StoredSize) Done = Target->Cut(Back.StoredSize);
      if (Done && Durable) Done = Target->Sync();
    }
    FileSystem.EndUpdate(Done);
  } catch (...) {
    return false;
  }
  return Done;
}

// Every file and the log back as before the change, then the journal cleared on disk:
// no later change can meet it again.
bool Undo(TdwFileSystemTdbStream& Journal, TdwFileSystem& JournalFileSystem, TdwFileSystem& DataFileSystem,
          const std::u16string& BaseDirectory, const TChange& Change, bool HasLogSize,
          const TTdbPageJournal::TCutLog& CutLog, bool Durable, const TOpenTarget& Open) {
  if (!PutBack(DataFileSystem, BaseDirectory, Change, Durable, Open)) return false;
  if (HasLogSize && Change.LogSize >= 0 && CutLog && !CutLog(Change.LogSize)) return false;
  const std::vector<uint8_t> Zeros(KHeaderSize, 0);
  return Journal.WriteNBytes(0, KHeaderSize, Zeros.data(), false) >= 0 &&
         (!Durable || JournalFileSystem.SyncFile(Journal.GetHandle()));
}

}  // namespace

TTdbPageJournal::TTdbPageJournal(TdwFileSystem& FileSystem, std::u16string FileName, std::u16string BaseDirectory)
    : FFileSystem(FileSystem), FFileName(std::move(FileName)), FBaseDirectory(std::move(BaseDirectory)) {}

TTdbPageJournal::~TTdbPageJournal() { Close(); }

bool TTdbPageJournal::SyncDirectoryOf(TdwFileSystem& FileSystem, const std::u16string& FileName) {
  auto* Os = dynamic_cast<TdwOSFileSystem*>(&FileSystem);
  return !Os || Os->SyncDirectory(DirectoryOfPath(Os->ResolvePath(FileName)));
}

bool TTdbPageJournal::Open() {
  if (FFile) return true;
  auto File = std::make_unique<TdwFileSystemTdbStream>(FFileSystem);
  if (File->Reset(FFileName, KAccess) < 0) {
    // Made here: its name must survive a power cut before any file relies on it.
    if (FFileSystem.FileExists(FFileName) || File->Rewrite(FFileName, KAccess, 0) < 0) return false;
    if (FDurable && !SyncDirectoryOf(FFileSystem, FFileName)) return false;
  }
  FFile = std::move(File);
  return true;
}

bool TTdbPageJournal::Write(int64_t Pos, const std::vector<uint8_t>& Bytes) {
  return FFile->WriteNBytes(Pos, int32_t(Bytes.size()), Bytes.data(), false) >= 0;
}

int32_t TTdbPageJournal::FileNumber(TTdbClientStorage& Storage, std::vector<uint8_t>& Group, bool& Failed) {
  const std::u16string& Name = Storage.GetName();
  if (auto Found = FFiles.find(Name); Found != FFiles.end()) return Found->second.Number;
  const int64_t Stored = Storage.GetStoredSize();
  if (Stored < 0 || Storage.GetTileSize() != FTileSize) Failed = true;
  const std::u16string Kept =
      !FBaseDirectory.empty() && Name.starts_with(FBaseDirectory) ? Name.substr(FBaseDirectory.size()) : Name;
  if (Kept.size() > 0xFFFF) Failed = true;
  const int32_t Number = int32_t(FFiles.size());
  FFiles[Name] = {Number, Stored};
  Put8(Group, KFileEntry);
  Put32(Group, uint32_t(Number));
  Put64(Group, Stored);
  Put8(Group, uint8_t(Kept.size()));
  Put8(Group, uint8_t(Kept.size() >> 8));
  for (char16_t C : Kept) {
    Put8(Group, uint8_t(C));
    Put8(Group, uint8_t(C >> 8));
  }
  return Number;
}

bool TTdbPageJournal::Cover(std::span<TTdbClientStorage* const> Files, int64_t LogSize) {
  // Names taken for a group that is not written are not held either.
  const auto Named = FFiles;
  const bool Covered = CoverGroup(Files, LogSize);
  if (!Covered) FFiles = Named;
  return Covered;
}

bool TTdbPageJournal::CoverGroup(std::span<TTdbClientStorage* const> Files, int64_t LogSize) {
  try {
    if (!Open()) return false;
    std::vector<uint8_t> Bytes;
    if (!FHot) {
      FNonce = TdwJournal::NewNonce();
      FTileSize = Files.empty() ? 0 : Files.front()->GetTileSize();
      FFiles.clear();
      FHeld.clear();
      Bytes = Header(FNonce, FTileSize, LogSize);
      FHeader = Bytes;
      FPosition = 0;
    }
    const size_t GroupStart = Bytes.size();
    uint32_t Entries = 0;
    bool Failed = false;
    for (TTdbClientStorage* Storage : Files) {
      const bool Named = FFiles.count(Storage->GetName()) > 0;
      const int32_t Number = FileNumber(*Storage, Bytes, Failed);
      if (Failed) return false;
      if (!Named) ++Entries;
      // Only tiles that were on disk when the change began: the next open cuts the
      // file back to that size, so later ones need no image.
      const int64_t Kept = std::min(Storage->GetStoredSize(), FFiles[Storage->GetName()].StoredSize);
      std::vector<int32_t> Tiles;
      auto Want = [&](int32_t TileNo) {
        if (int64_t(TileNo) * FTileSize < Kept && !FHeld.count({Number, TileNo})) Tiles.push_back(TileNo);
      };
      for (int32_t TileNo : Storage->GetModifiedTiles()) Want(TileNo);
      // A flush that shortens the file cuts off the tiles past its new end.
      for (int64_t At = Storage->GetSize(); At < Kept; At += FTileSize) Want(int32_t(At / FTileSize));
      std::sort(Tiles.begin(), Tiles.end());
      Tiles.erase(std::unique(Tiles.begin(), Tiles.end()), Tiles.end());
      for (int32_t TileNo : Tiles) {
        Put8(Bytes, KTileEntry);
        Put32(Bytes, uint32_t(Number));
        Put32(Bytes, uint32_t(TileNo));
        const size_t At = Bytes.size();
        Bytes.resize(At + size_t(FTileSize));  // the last tile may be short on disk: the rest stays zero
        const int64_t Pos = int64_t(TileNo) * FTileSize;
        const int32_t Want = int32_t(std::min<int64_t>(FTileSize, Kept - Pos));
        if (Storage->ReadDirect(Pos, Bytes.data() + At, Want) != Want) return false;
        ++Entries;
      }
    }
    const uint32_t Checksum = TdwJournal::RecordChecksum(FNonce, Bytes.data() + GroupStart, Bytes.size() - GroupStart);
    Put8(Bytes, KGroupEnd);
    Put32(Bytes, Entries);
    Put32(Bytes, Checksum);
    // One write: header (for the change's first group), entries and the group's end.
    // A group found with a valid end is whole, whatever order the disk wrote it in.
    if (!Write(FPosition, Bytes) || (FDurable && !FFileSystem.SyncFile(FFile->GetHandle()))) return false;
    FPosition += int64_t(Bytes.size());
    FHot = true;
    for (TTdbClientStorage* Storage : Files) {
      const int32_t Number = FFiles[Storage->GetName()].Number;
      for (int32_t TileNo : Storage->GetModifiedTiles()) FHeld.insert({Number, TileNo});
      for (int64_t At = Storage->GetSize(); At < FFiles[Storage->GetName()].StoredSize; At += FTileSize)
        FHeld.insert({Number, int32_t(At / FTileSize)});
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TTdbPageJournal::Commit() {
  if (!FHot) return true;
  try {
    const std::vector<uint8_t> Zeros(KHeaderSize, 0);
    if (!FFile || !Write(0, Zeros)) return false;
    // A cleared header that may not be on disk counts for nothing: the change is
    // reported failed, so it must stay one to put back.
    if (FDurable && !FFileSystem.SyncFile(FFile->GetHandle())) {
      Write(0, FHeader);
      return false;
    }
  } catch (...) {
    return false;
  }
  FHot = false;
  FFiles.clear();
  FHeld.clear();
  Close();  // held only while a change is covered: another session's open reads it then
  return true;
}

bool TTdbPageJournal::TakeBack(TdwFileSystem& DataFileSystem, std::span<TTdbClientStorage* const> Storages,
                               const TCutLog& CutLog) {
  if (!FHot) return true;
  if (!FFile) return false;
  try {
    TChange Change;
    if (ReadChange(*FFile, Change) != rdRead || !Change.Groups) return false;
    const TOpenTarget Open = [&](const std::u16string& Name) -> std::unique_ptr<TTarget> {
      for (TTdbClientStorage* Storage : Storages)
        if (Storage->GetName() == Name) return std::make_unique<TStorageTarget>(*Storage);
      auto Target = std::make_unique<TStreamTarget>(DataFileSystem);
      return Target->Open(Name) ? std::move(Target) : nullptr;
    };
    if (!Undo(*FFile, FFileSystem, DataFileSystem, FBaseDirectory, Change, true, CutLog, FDurable, Open)) return false;
  } catch (...) {
    return false;
  }
  FHot = false;
  FFiles.clear();
  FHeld.clear();
  Close();
  return true;
}

void TTdbPageJournal::Close() {
  if (FFile) FFile->Close();
  FFile.reset();
}

bool TTdbPageJournal::Remove() {
  if (FHot) return false;
  if (!FFile) {
    // Another's journal: it goes only when no one holds it and it holds no change.
    if (!FFileSystem.FileExists(FFileName)) return true;
    auto File = std::make_unique<TdwFileSystemTdbStream>(FFileSystem);
    TChange Change;
    if (File->Reset(FFileName, KAccess) < 0) return false;
    TRead Read = ReadChange(*File, Change);
    if (Read == rdOther) Read = ReadOldChange(*File, FFileName, Change);
    if (Read == rdFailed || Change.Groups) return false;
    FFile = std::move(File);
  }
  const bool Removed = FFile->Erase() >= 0;
  FFile.reset();
  return Removed;
}

TTdbPageJournal::TRestore TTdbPageJournal::Restore(TdwFileSystem& FileSystem, const std::u16string& FileName,
                                                   TdwFileSystem& DataFileSystem, const std::u16string& DataName,
                                                   const TCutLog& CutLog, bool Durable, bool* OldLayout) {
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
  TChange Change;
  TRead Read = ReadChange(File, Change);
  const bool Current = Read == rdRead;
  if (Read == rdOther) Read = ReadOldChange(File, DataName, Change);
  if (Read == rdFailed) return jrFailed;
  if (OldLayout) *OldLayout = !Current && Change.Groups;
  // A journal without a complete group stands for a flush that wrote no file: it
  // holds nothing to put back, so it goes where it can and is harmless where it
  // cannot (a disk that takes no write): the next flush writes a header over it.
  if (!Change.Groups) {
    if (Writable) File.Erase();
    return jrNone;
  }
  if (!Writable) return jrFailed;
  const TOpenTarget ByName = [&](const std::u16string& Name) -> std::unique_ptr<TTarget> {
    auto Target = std::make_unique<TStreamTarget>(DataFileSystem);
    return Target->Open(Name) ? std::move(Target) : nullptr;
  };
  if (!Undo(File, FileSystem, DataFileSystem, DirectoryPart(DataName), Change, Current, CutLog, Durable, ByName) ||
      File.Erase() < 0)
    return jrFailed;
  return jrRestored;
}

}  // namespace tdb
