// Container format: directory-entry encoding, tile I/O on the container file, the tile
// slots of virtual files, chains, allocation and the free list.
//
// Every chain walk is bounded by the tile count and every tile number read from disk
// is range-checked, so a damaged or hostile file gives EdwCompoundFileError, never a
// hang or an out-of-bounds access. Runs with the implementation's mutex held.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

uint8_t Cp1252Upper(uint8_t C) {
  if (C >= 'a' && C <= 'z') return uint8_t(C - 0x20);
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return uint8_t(C - 0x20);
  switch (C) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return C;
  }
}

constexpr double UnixEpochAsDateDouble = 25569.0;  // 1 January 1970

}  // namespace

// ---------------------------------------------------------------------------
// Entries, names, dates.

void EncodeDirEntry(const TdwDirEntry& Entry, uint8_t* Out) {
  std::memset(Out, 0, dwDirEntrySize);
  const size_t NameLen = std::min<size_t>(Entry.Name.size(), dwMaxNameLength);
  std::memcpy(Out, Entry.Name.data(), NameLen);
  Out[80] = Entry.Attributes;
  StoreLE64(Out + 81, Entry.Size);
  std::memcpy(Out + 89, &Entry.Created, 8);
  std::memcpy(Out + 97, &Entry.Modified, 8);
  StoreLE32(Out + 105, Entry.StartTile);
}

TdwDirEntry DecodeDirEntry(const uint8_t* In, const std::u16string& FileName) {
  const void* Zero = std::memchr(In, 0, 80);
  if (!Zero)
    throw EdwCompoundFileError::CreateTdbFmt(
        dwCompoundFileErrorCode, u"Compound file %s is damaged: %s",
        {FileName, u"a directory entry has a name without terminator."});
  TdwDirEntry Entry;
  Entry.Name.assign(reinterpret_cast<const char*>(In), static_cast<const uint8_t*>(Zero) - In);
  Entry.Attributes = In[80];
  Entry.Size = LoadLE64(In + 81);
  std::memcpy(&Entry.Created, In + 89, 8);
  std::memcpy(&Entry.Modified, In + 97, 8);
  Entry.StartTile = LoadLE32(In + 105);
  return Entry;
}

bool SameEntryName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (Cp1252Upper(uint8_t(A[I])) != Cp1252Upper(uint8_t(B[I]))) return false;
  return true;
}

double NowAsDateDouble() {
  // A build that must be reproducible names its time in SOURCE_DATE_EPOCH (seconds
  // since 1970, UTC): entries are then stamped with it instead of the clock.
  if (const char* Fixed = std::getenv("SOURCE_DATE_EPOCH"); Fixed && *Fixed) {
    char* End = nullptr;
    const long long Seconds = std::strtoll(Fixed, &End, 10);
    if (*End == '\0' && Seconds >= 0) return UnixEpochAsDateDouble + double(Seconds) / 86400.0;
  }
  const time_t Now = time(nullptr);
  struct tm Local {};
  localtime_r(&Now, &Local);
  const double LocalSeconds = double(Now) + double(Local.tm_gmtoff);
  return UnixEpochAsDateDouble + LocalSeconds / 86400.0;
}

int32_t DateDoubleToFileDate(double Value) {
  if (!std::isfinite(Value) || Value < 29221.0 || Value > 73050.0) return 0;  // 1980..2099
  const auto Seconds = static_cast<time_t>(std::llround((Value - UnixEpochAsDateDouble) * 86400.0));
  struct tm T {};
  gmtime_r(&Seconds, &T);  // already local time: no further zone shift
  const uint32_t Date = uint32_t((T.tm_year - 80) << 9 | (T.tm_mon + 1) << 5 | T.tm_mday);
  const uint32_t Time = uint32_t(T.tm_hour << 11 | T.tm_min << 5 | T.tm_sec / 2);
  return static_cast<int32_t>(Date << 16 | Time);
}

// ---------------------------------------------------------------------------
// Tile I/O.

void TdwCompoundFileImpl::RaiseDamaged(const std::u16string& Detail) {
  throw EdwCompoundFileError::CreateTdbFmt(dwCompoundFileErrorCode,
                                           u"Compound file %s is damaged: %s",
                                           {FFileName, Detail});
}

void TdwCompoundFileImpl::ReadTile(int32_t Tile, uint8_t* Buffer) {
  if (FStaged.count(Tile)) return OverlayStaged(Tile, 1, Buffer);
  const int64_t Start = int64_t(Tile) * FTileSize;
  if (Tile == 0) {
    // The lock bytes and the reserved bytes after them are never read: other
    // processes hold byte-range locks there.
    std::memset(Buffer, 0, size_t(FTileSize));
    ReadRaw(0, Buffer, int32_t(dwLockBytesStart), true);
    ReadRaw(dwHeaderAreaSize, Buffer + dwHeaderAreaSize, FTileSize - dwHeaderAreaSize, true);
    return;
  }
  // Bytes beyond the end of the operating-system file read as zero.
  ReadRaw(Start, Buffer, FTileSize, true);
}

void TdwCompoundFileImpl::ReadTiles(int32_t First, int32_t Count, uint8_t* Buffer) {
  if (First == 0) {  // the header tile needs its lock bytes left out
    ReadTile(First, Buffer);
    if (--Count == 0) return;
    ++First;
    Buffer += FTileSize;
  }
  ReadRaw(int64_t(First) * FTileSize, Buffer, Count * FTileSize, true);
  OverlayStaged(First, Count, Buffer);
}

// ---------------------------------------------------------------------------
// Header and allocation table.

int32_t TdwCompoundFileImpl::GetTileCount() {
  return LoadLE32(FMasterFile->HeaderSlot().Data.get() + hfTileCount);
}
int32_t TdwCompoundFileImpl::GetRootDirSize() {
  return LoadLE32(FMasterFile->HeaderSlot().Data.get() + hfRootDirSize);
}
int32_t TdwCompoundFileImpl::GetFreeListHead() {
  return LoadLE32(FMasterFile->HeaderSlot().Data.get() + hfFreeListHead);
}
uint32_t TdwCompoundFileImpl::GetChangeCounter() {
  return uint32_t(LoadLE32(FMasterFile->HeaderSlot().Data.get() + hfChangeCounter));
}

void TdwCompoundFileImpl::SetHeaderField(TdwHeaderField Field, int32_t Value, bool MarkModified) {
  TdwTileSlot& Slot = FMasterFile->HeaderSlot();
  StoreLE32(Slot.Data.get() + Field, Value);
  if (MarkModified) Slot.Flags |= fpfModified;
  if (Field == hfTileCount) FMasterFile->ForgetPlacement();
}

int32_t TdwCompoundFileImpl::GetAllocEntry(int32_t Tile) {
  if (Tile < 0 || Tile >= GetTileCount())
    RaiseDamaged(TdbFormat(u"tile %d lies outside the container.", {Tile}));
  uint8_t Bytes[4];
  if (FMasterFile->Read(dwHeaderAreaSize + int64_t(Tile) * 4, Bytes, 4) != 4)
    RaiseDamaged(u"the allocation table is shorter than the tile count.");
  return LoadLE32(Bytes);
}

void TdwCompoundFileImpl::SetAllocEntry(int32_t Tile, int32_t Value) {
  if (Tile < 0 || Tile >= GetTileCount())
    RaiseDamaged(TdbFormat(u"tile %d lies outside the container.", {Tile}));
  uint8_t Bytes[4];
  StoreLE32(Bytes, Value);
  if (FMasterFile->Write(dwHeaderAreaSize + int64_t(Tile) * 4, Bytes, 4) != 4)
    RaiseDamaged(u"the allocation table is shorter than the tile count.");
}

void TdwCompoundFileImpl::MarkChain(int32_t Start, std::vector<uint8_t>& Marks, const std::u16string& Owner) {
  const int32_t TileCount = GetTileCount();
  int32_t Steps = 0;
  for (int32_t Tile = Start; Tile != dwEndOfChain && Tile != dwNoTile; Tile = GetAllocEntry(Tile)) {
    if (Tile < 0 || Tile >= TileCount || ++Steps > TileCount) return;  // the check reports these
    if (Marks[size_t(Tile)])
      RaiseDamaged(TdbFormat(u"the free list runs through tile %d of %s; nothing can be written.", {Tile, Owner}));
  }
}

void TdwCompoundFileImpl::MarkDirectory(TdwVirtualDirectory& Dir, std::vector<uint8_t>& Marks, int32_t Depth) {
  const int32_t Count = Dir.GetEntryCount();
  for (int32_t I = 0; I < Count; ++I) {
    const TdwDirEntry Entry = Dir.ReadEntry(I);
    if (Entry.IsFree() || Entry.StartTile < 0) continue;
    MarkChain(Entry.StartTile, Marks, TdbFormat(u"file %s", {TdbCp1252ToUtf16(Entry.Name)}));
    if (Entry.IsDirectory() && Depth < 64)
      MarkDirectory(*static_cast<TdwVirtualDirectory*>(GetVirtualFile(Dir, I)), Marks, Depth + 1);
  }
}

void TdwCompoundFileImpl::ValidateFreeList() {
  if (FFreeListValid) return;
  // A damaged free list would hand out tiles of other files: it is walked (bounded by
  // the tile count) and no chain in use may run through it, before a tile is taken.
  const int32_t TileCount = GetTileCount();
  std::vector<uint8_t> Free(size_t(TileCount), 0);
  int32_t Steps = 0;
  for (int32_t Tile = GetFreeListHead(); Tile != dwEndOfChain && Tile != dwNoTile; Tile = GetAllocEntry(Tile)) {
    if (Tile < 2 || Tile >= TileCount)
      RaiseDamaged(TdbFormat(u"the free list leaves the container at tile %d; nothing can be written.", {Tile}));
    if (Free[size_t(Tile)] || ++Steps > TileCount)
      RaiseDamaged(TdbFormat(u"the free list is circular at tile %d; nothing can be written.", {Tile}));
    Free[size_t(Tile)] = 1;
  }
  MarkChain(0, Free, u"the allocation table");
  MarkChain(1, Free, u"the root directory");
  MarkDirectory(*FRootDir, Free, 0);
  FFreeListValid = true;
}

int32_t TdwCompoundFileImpl::AllocateTiles(int32_t Count, int32_t Last) {
  if (GetFreeListHead() >= 0) ValidateFreeList();
  int32_t First = dwEndOfChain;
  auto Link = [&](int32_t Tile) {
    if (Last >= 0) SetAllocEntry(Last, Tile);
    if (First < 0) First = Tile;
    Last = Tile;
  };
  // Free tiles first, in free-list order.
  while (Count > 0 && GetFreeListHead() >= 0) {
    const int32_t Head = GetFreeListHead();
    const int32_t Next = GetAllocEntry(Head);
    if (Next != dwEndOfChain && Next != dwNoTile && (Next < 0 || Next >= GetTileCount()))
      RaiseDamaged(u"the free list leaves the container.");
    Link(Head);
    SetHeaderField(hfFreeListHead, Next >= 0 ? Next : dwNoTile);
    --Count;
  }
  if (Count > 0) {
    // The allocation table must have room for the new entries; its own new tiles
    // need entries too, so the need is recomputed after each one.
    for (;;) {
      const int64_t MasterSize = dwHeaderAreaSize + 4 * int64_t(GetTileCount());
      const int64_t Needed = (MasterSize + 4 * int64_t(Count) + FTileSize - 1) / FTileSize;
      const int32_t Have = FMasterFile->ChainLength();
      if (Have >= Needed) break;
      const int32_t MasterLast = FMasterFile->LastTile();
      const int32_t Tile = GetTileCount();
      SetHeaderField(hfTileCount, Tile + 1);
      SetAllocEntry(MasterLast, Tile);
      SetAllocEntry(Tile, dwEndOfChain);
    }
    for (; Count > 0; --Count) {
      const int32_t Tile = GetTileCount();
      SetHeaderField(hfTileCount, Tile + 1);
      Link(Tile);
    }
  }
  if (Last >= 0) SetAllocEntry(Last, dwEndOfChain);
  return First;
}

void TdwCompoundFileImpl::FreeChain(int32_t FirstTile) {
  if (FirstTile < 0) return;
  const int32_t TileCount = GetTileCount();
  int32_t Tile = FirstTile;
  for (int32_t Steps = 0;; ++Steps) {
    const int32_t Next = GetAllocEntry(Tile);
    if (Next == dwEndOfChain || Next == dwNoTile) break;
    if (Steps >= TileCount) RaiseDamaged(u"a tile chain is circular.");
    Tile = Next;
  }
  const int32_t Head = GetFreeListHead();
  SetAllocEntry(Tile, Head >= 0 ? Head : dwEndOfChain);
  SetHeaderField(hfFreeListHead, FirstTile);
}

void TdwCompoundFileImpl::ShrinkToFreeList() {
  for (;;) {
    const int32_t Head = GetFreeListHead();
    const int32_t TileCount = GetTileCount();
    if (Head < 2 || Head != TileCount - 1) {
      // A table tile given back may itself be the last tile: look again.
      if (ShortenMasterFile()) continue;
      break;
    }
    const int32_t Next = GetAllocEntry(Head);
    SetAllocEntry(Head, dwNoTile);
    SetHeaderField(hfFreeListHead, Next >= 0 ? Next : dwNoTile);
    SetHeaderField(hfTileCount, TileCount - 1);
  }
}

bool TdwCompoundFileImpl::ShortenMasterFile() {
  TdwMasterFile& Master = *FMasterFile;
  const int64_t Needed = (dwHeaderAreaSize + 4 * int64_t(GetTileCount()) + FTileSize - 1) / FTileSize;
  if (Master.ChainLength() <= Needed) return false;
  const int32_t KeptLast = Master.TileOfIndex(Needed - 1);
  const int32_t Tail = GetAllocEntry(KeptLast);
  // Cached table tiles past the kept chain hold only entries past the tile count; they
  // must never be written over the tiles once these serve another file.
  for (TdwTileSlot* Slot = Master.FFirstPageSlot; Slot;) {
    TdwTileSlot* Next = Slot->Next;
    if (Slot->StartPos >= Needed * FTileSize) Master.ReleaseSlot(Slot);
    Slot = Next;
  }
  SetAllocEntry(KeptLast, dwEndOfChain);
  Master.CutTileMap(size_t(Needed));
  FreeChain(Tail);
  return true;
}

int32_t TdwCompoundFileImpl::GetFreePagesCount() {
  const int32_t TileCount = GetTileCount();
  int32_t Count = 0;
  for (int32_t Tile = GetFreeListHead(); Tile >= 0; Tile = GetAllocEntry(Tile)) {
    if (++Count > TileCount) RaiseDamaged(u"the free list is circular.");
  }
  return Count;
}

// ---------------------------------------------------------------------------
// Virtual files: placement, chains, slots.

TdwVirtualFile::TdwVirtualFile(TdwCompoundFileImpl& CompoundFile, TdwVirtualDirectory* Directory,
                               int32_t DirIndex)
    : FCompoundFile(CompoundFile), FDirectory(Directory), FDirIndex(DirIndex) {
  if (FDirectory) ++FDirectory->FRefCount;
}

TdwVirtualFile::~TdwVirtualFile() {
  if (FDirectory) --FDirectory->FRefCount;
}

void TdwVirtualFile::LoadPlacement() {
  const TdwDirEntry Entry = FDirectory->ReadEntry(FDirIndex);
  if (Entry.Size < 0) FCompoundFile.RaiseDamaged(u"a directory entry has a negative size.");
  FStartPageNo = Entry.StartTile >= 0 ? Entry.StartTile : dwEndOfChain;
  FSize = Entry.Size;
  CutTileMap(0);
  CheckChain();
}

void TdwVirtualFile::CheckChain() {
  // Walked once when the placement is loaded (bounded by the tile count), so that a
  // circular or short chain is reported before any data is trusted.
  const int32_t TileSize = FCompoundFile.GetTileSize();
  try {
    if (int64_t(ChainLength()) * TileSize < FSize)
      FCompoundFile.RaiseDamaged(u"a file's size exceeds its tile chain.");
  } catch (...) {
    FSize = -1;  // checked again on the next use
    throw;
  }
}

// The size follows the tile count, reloaded after every allocation; the chain only
// grows with it (and is cut where it is cut), so the tile map stays.
void TdwMasterFile::LoadPlacement() {
  FStartPageNo = 0;
  FSize = dwHeaderAreaSize + 4 * int64_t(FCompoundFile.GetTileCount());
}

void TdwVirtualDirectory::LoadPlacement() {
  if (FDirectory) return TdwVirtualFile::LoadPlacement();
  FStartPageNo = 1;
  FSize = FCompoundFile.GetRootDirSize();
  CutTileMap(0);
  CheckChain();
}

int64_t TdwVirtualFile::GetSize() {
  if (FSize < 0) LoadPlacement();
  return FSize;
}

int32_t TdwVirtualFile::GetStartPageNo() {
  if (FSize < 0) LoadPlacement();
  return FStartPageNo;
}

TdwTileSlot& TdwMasterFile::HeaderSlot() {
  if (TdwTileSlot* Slot = FindSlot(0)) return *Slot;
  TdwTileSlot* Slot = TakeSlot();
  Slot->TileNo = 0;
  Slot->StartPos = 0;
  Slot->Flags = fpfLocked;
  FCompoundFile.ReadTile(0, Slot->Data.get());
  IndexSlot(Slot);
  return *Slot;
}

void TdwVirtualFile::PinSlot(int64_t Pos) { GetSlot(Pos, false)->Flags |= fpfLocked; }

// Guards nested walks: the master file walks its own chain to read its entries.
class TWalkGuard {
 public:
  TWalkGuard(int32_t& Depth, TdwCompoundFileImpl& CompoundFile) : FDepth(Depth) {
    if (++FDepth > 16) {
      --FDepth;
      CompoundFile.RaiseDamaged(u"the allocation table refers to itself.");
    }
  }
  ~TWalkGuard() { --FDepth; }

 private:
  int32_t& FDepth;
};

int32_t TdwVirtualFile::TileOfIndex(int64_t Index) {
  if (Index >= 0 && size_t(Index) < FTileMap.size()) return FTileMap[size_t(Index)];
  TWalkGuard Guard(FWalkDepth, FCompoundFile);
  const int32_t TileCount = FCompoundFile.GetTileCount();
  if (Index < 0 || Index >= TileCount) FCompoundFile.RaiseDamaged(u"a file is longer than the container.");
  if (FTileMap.empty()) {
    const int32_t Start = GetStartPageNo();  // may walk the whole chain (CheckChain)
    if (FTileMap.empty()) {
      if (Start < 0 || Start >= TileCount) FCompoundFile.RaiseDamaged(u"a file's size exceeds its tile chain.");
      FTileMap.push_back(Start);
    }
  }
  while (FTileMap.size() <= size_t(Index)) {
    const size_t Known = FTileMap.size();
    const int32_t Next = FCompoundFile.GetAllocEntry(FTileMap.back());
    // Reading the entry, the master file may have walked its own chain further.
    if (FTileMap.size() != Known) continue;
    if (Next < 0 || Next >= TileCount) FCompoundFile.RaiseDamaged(u"a file's size exceeds its tile chain.");
    FTileMap.push_back(Next);
  }
  return FTileMap[size_t(Index)];
}

int32_t TdwVirtualFile::LastTile() {
  TWalkGuard Guard(FWalkDepth, FCompoundFile);
  const int32_t Start = GetStartPageNo();
  if (Start < 0) return dwEndOfChain;
  const int32_t TileCount = FCompoundFile.GetTileCount();
  if (FTileMap.empty()) {
    if (Start >= TileCount) FCompoundFile.RaiseDamaged(u"a tile chain leaves the container.");
    FTileMap.push_back(Start);
  }
  // The last known tile's entry says whether the chain goes on (a commit may have
  // appended to it).
  for (;;) {
    const size_t Known = FTileMap.size();
    const int32_t Next = FCompoundFile.GetAllocEntry(FTileMap.back());
    if (FTileMap.size() != Known) continue;
    if (Next == dwEndOfChain || Next == dwNoTile) break;
    if (Next < 0 || Next >= TileCount) FCompoundFile.RaiseDamaged(u"a tile chain leaves the container.");
    if (Known >= size_t(TileCount)) FCompoundFile.RaiseDamaged(u"a tile chain is circular.");
    FTileMap.push_back(Next);
  }
  return FTileMap.back();
}

int32_t TdwVirtualFile::ChainLength() {
  if (LastTile() < 0) return 0;
  return int32_t(FTileMap.size());
}

void TdwVirtualFile::IndexSlot(TdwTileSlot* Slot) {
  const size_t Index = size_t(Slot->StartPos / FCompoundFile.GetTileSize());
  if (Index >= FSlotOfTile.size()) FSlotOfTile.resize(std::max(Index + 1, FSlotOfTile.size() * 2), nullptr);
  FSlotOfTile[Index] = Slot;
}

TdwTileSlot* TdwVirtualFile::TakeSlot() {
  // Past the limit the file's changes go to the container's staged tiles (part of the
  // running change, as when the file grows by a tile) and every slot not pinned is
  // released: a change of any size keeps a bounded number of tiles here, and taking
  // a slot never searches the ones kept.
  if (FFreeSlots.empty() && FSlotsInUse >= int32_t(TdwCompoundFileImpl::MaxCachedSlots) && !FCommitting)
    Commit(true);
  TdwTileSlot* Slot = nullptr;
  if (!FFreeSlots.empty()) {
    Slot = FFreeSlots.back();
    FFreeSlots.pop_back();
  } else {
    FSlotStore.push_back(std::make_unique<TdwTileSlot>());
    Slot = FSlotStore.back().get();
    // Every caller fills the tile (read from disk, or zeroed for a new one).
    Slot->Data = std::make_unique_for_overwrite<uint8_t[]>(size_t(FCompoundFile.GetTileSize()));
  }
  Slot->Flags = 0;
  Slot->Next = nullptr;
  Slot->Prev = FLastPageSlot;
  if (FLastPageSlot) FLastPageSlot->Next = Slot;
  FLastPageSlot = Slot;
  if (!FFirstPageSlot) FFirstPageSlot = Slot;
  ++FSlotsInUse;
  return Slot;
}

void TdwVirtualFile::ReleaseSlot(TdwTileSlot* Slot) {
  const size_t Index = size_t(Slot->StartPos / FCompoundFile.GetTileSize());
  if (Index < FSlotOfTile.size() && FSlotOfTile[Index] == Slot) FSlotOfTile[Index] = nullptr;
  if (Slot->Prev) Slot->Prev->Next = Slot->Next; else FFirstPageSlot = Slot->Next;
  if (Slot->Next) Slot->Next->Prev = Slot->Prev; else FLastPageSlot = Slot->Prev;
  Slot->Next = Slot->Prev = nullptr;
  Slot->Flags = fpfUnused;
  Slot->TileNo = dwNoTile;
  FFreeSlots.push_back(Slot);
  --FSlotsInUse;
}

void TdwVirtualFile::ReleaseAllSlots(bool KeepPinned) {
  for (TdwTileSlot* Slot = FFirstPageSlot; Slot;) {
    TdwTileSlot* Next = Slot->Next;
    if (!KeepPinned || !(Slot->Flags & fpfLocked)) ReleaseSlot(Slot);
    Slot = Next;
  }
}

TdwTileSlot* TdwVirtualFile::GetSlot(int64_t Pos, bool ForWrite, bool Overwrite) {
  const int32_t TileSize = FCompoundFile.GetTileSize();
  if (Pos == GetSize() && Pos % TileSize == 0) {
    if (!ForWrite) throw EInOutError(u"Invalid file position.", 0);
    // Appending a tile: the tile itself is allocated when the file is committed.
    Commit(true);
    TdwTileSlot* Slot = TakeSlot();
    Slot->TileNo = dwEndOfChain;
    Slot->Flags = fpfNew;
    Slot->StartPos = Pos;
    if (!Overwrite) std::memset(Slot->Data.get(), 0, TileSize);
    IndexSlot(Slot);
    return Slot;
  }
  if (TdwTileSlot* Cached = FindSlot(Pos)) return Cached;
  const int32_t Tile = TileOfIndex(Pos / TileSize);
  TdwTileSlot* Slot = TakeSlot();
  Slot->TileNo = Tile;
  Slot->StartPos = Pos - Pos % TileSize;
  if (!Overwrite) {
    try {
      FCompoundFile.ReadTile(Tile, Slot->Data.get());
    } catch (...) {
      ReleaseSlot(Slot);
      throw;
    }
  }
  IndexSlot(Slot);
  return Slot;
}

TdwTileSlot* TdwVirtualFile::FindSlot(int64_t Pos) const {
  const size_t Index = size_t(Pos / FCompoundFile.GetTileSize());
  return Index < FSlotOfTile.size() ? FSlotOfTile[Index] : nullptr;
}

int32_t TdwVirtualFile::Read(int64_t Pos, void* Data, int32_t Count) {
  const int64_t Size = GetSize();
  if (Pos < 0 || Pos > Size || Count <= 0) return 0;
  const int32_t TileSize = FCompoundFile.GetTileSize();
  auto* Out = static_cast<uint8_t*>(Data);
  int32_t Done = 0;
  while (Done < Count && Pos < Size) {
    const int64_t Want = std::min<int64_t>(int64_t(Count - Done), Size - Pos);
    if (Pos % TileSize == 0 && Want >= TileSize && !FindSlot(Pos)) {
      // Whole tiles nobody has cached are read straight into the caller's buffer,
      // consecutive tiles of the chain in one call; they are not kept in slots.
      const int32_t First = TileOfIndex(Pos / TileSize);
      int32_t Run = 1;
      while (int64_t(Run + 1) * TileSize <= Want && Run < 256 && !FindSlot(Pos + int64_t(Run) * TileSize) &&
             TileOfIndex(Pos / TileSize + Run) == First + Run)
        ++Run;
      FCompoundFile.ReadTiles(First, Run, Out + Done);
      Done += Run * TileSize;
      Pos += int64_t(Run) * TileSize;
      continue;
    }
    TdwTileSlot* Slot = GetSlot(Pos, false);
    const int32_t Offset = int32_t(Pos - Slot->StartPos);
    const int32_t N = int32_t(std::min<int64_t>(int64_t(TileSize - Offset), Want));
    std::memcpy(Out + Done, Slot->Data.get() + Offset, N);
    Done += N;
    Pos += N;
  }
  return Done;
}

int32_t TdwVirtualFile::Write(int64_t Pos, const void* Data, int32_t Count) {
  if (Pos < 0 || Pos > GetSize() || Count <= 0) return 0;
  const int32_t TileSize = FCompoundFile.GetTileSize();
  const auto* In = static_cast<const uint8_t*>(Data);
  int32_t Done = 0;
  while (Done < Count) {
    const int32_t Offset = int32_t(Pos % TileSize);
    const int32_t N = std::min(TileSize - Offset, Count - Done);
    TdwTileSlot* Slot = GetSlot(Pos, true, N == TileSize);
    std::memcpy(Slot->Data.get() + Offset, In + Done, N);
    Slot->Flags |= fpfModified;
    Done += N;
    Pos += N;
    if (Pos > FSize) FSize = Pos;
  }
  return Done;
}

void TdwVirtualFile::Commit(bool Release) {
  if (FCommitting) return;
  FCommitting = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{FCommitting};
  std::vector<TdwTileSlot*> Dirty;
  for (TdwTileSlot* Slot = FFirstPageSlot; Slot; Slot = Slot->Next) {
    if (!(Slot->Flags & (fpfNew | fpfModified))) continue;
    if (Slot->Flags & fpfNew) {
      const int32_t Tile = FCompoundFile.AllocateTiles(1, LastTile());
      if (GetStartPageNo() < 0) FStartPageNo = Tile;
      Slot->TileNo = Tile;
      Slot->Flags &= uint8_t(~fpfNew);
    }
    Slot->Flags &= uint8_t(~fpfModified);
    Dirty.push_back(Slot);
  }
  // Tiles of a chain usually follow each other in the container: each run of
  // consecutive tiles goes out in one write.
  std::vector<const uint8_t*> Run;
  for (size_t I = 0; I < Dirty.size();) {
    size_t J = I + 1;
    while (J < Dirty.size() && Dirty[J]->TileNo == Dirty[J - 1]->TileNo + 1) ++J;
    Run.clear();
    for (size_t K = I; K < J; ++K) Run.push_back(Dirty[K]->Data.get());
    FCompoundFile.WriteTiles(Dirty[I]->TileNo, Run, FStartPageNo);
    I = J;
  }
  if (Release) ReleaseAllSlots(true);
}

void TdwVirtualFile::Flush() {
  Commit(false);
  if (FSize < 0) return;  // nothing loaded, nothing changed
  TdwDirEntry Entry = FDirectory->ReadEntry(FDirIndex);
  const int32_t Start = FStartPageNo >= 0 ? FStartPageNo : dwEndOfChain;
  if (Entry.StartTile == Start && Entry.Size == FSize) return;
  Entry.StartTile = Start;
  Entry.Size = FSize;
  Entry.Modified = NowAsDateDouble();
  FDirectory->WriteEntry(FDirIndex, Entry);
}

void TdwVirtualDirectory::Flush() {
  if (FDirectory) return TdwVirtualFile::Flush();
  if (FSize >= 0 && FSize != FCompoundFile.GetRootDirSize())
    FCompoundFile.SetHeaderField(hfRootDirSize, int32_t(FSize));
  Commit(false);
}

void TdwMasterFile::Flush() {
  Commit(false);
  // Entries changed by the first pass (allocations for other files' tiles do not
  // happen here, but a second pass keeps the header tile and the table in step).
  if (GetStartPageNo() == 0) Commit(false);
}

void TdwVirtualFile::Invalidate() {
  ReleaseAllSlots(false);
  ForgetPlacement();
  CutTileMap(0);
}

void TdwMasterFile::Invalidate() {
  TdwVirtualFile::Invalidate();
  HeaderSlot();
  ForgetPlacement();
}

void TdwVirtualFile::SetFileSize(int64_t Size) {
  if (Size < 0) return;
  Commit(false);  // no tile may still wait for its allocation
  const int32_t TileSize = FCompoundFile.GetTileSize();
  const int64_t Needed = (Size + TileSize - 1) / TileSize;
  for (TdwTileSlot* Slot = FFirstPageSlot; Slot;) {
    TdwTileSlot* Next = Slot->Next;
    if (Slot->StartPos >= Needed * TileSize) ReleaseSlot(Slot);
    Slot = Next;
  }
  const int32_t Length = ChainLength();
  if (Length > Needed) {
    if (Needed == 0) {
      FCompoundFile.FreeChain(FStartPageNo);
      FStartPageNo = dwEndOfChain;
    } else {
      const int32_t KeptLast = TileOfIndex(Needed - 1);
      const int32_t Tail = FCompoundFile.GetAllocEntry(KeptLast);
      FCompoundFile.SetAllocEntry(KeptLast, dwEndOfChain);
      FCompoundFile.FreeChain(Tail);
    }
    // The cut tiles may serve another file from now on: never looked up here again.
    CutTileMap(size_t(Needed));
    FCompoundFile.ShrinkToFreeList();
  } else if (Length < Needed) {
    const int32_t First = FCompoundFile.AllocateTiles(int32_t(Needed - Length), LastTile());
    if (FStartPageNo < 0) FStartPageNo = First;
  }
  FSize = Size;
  // The operating-system file covers new tiles before the table that names them is
  // written, and is cut only after the table no longer names the cut tiles, so a
  // crash in between never leaves a header counting tiles past the end of the file.
  FCompoundFile.SetOSFileEnd(false);
  FCompoundFile.GetMasterFile().Flush();
  Flush();
  FCompoundFile.GetRootDir().Flush();
  FCompoundFile.GetMasterFile().Flush();
  FCompoundFile.SetOSFileEnd(true);
}

}  // namespace tdb
