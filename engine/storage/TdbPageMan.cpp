// Page manager: the file-system registry, the cache of storage tiles (hash tables,
// pins, modified lists, free pools, the cache limit) and reading tiles outside the
// manager mutex. Opening, flushing and sizing storages are in TdbPageMan_Storage.cpp;
// client storages and page sites in TdbPageMan_Site.cpp.
#include <algorithm>
#include <cstring>
#include <exception>

#include "TdbPageMan_Internal.h"

namespace tdb {

namespace {

constexpr int32_t PoolUnit = 8192;  // free pool i holds tiles of i x 8192 bytes

char16_t FoldCase(char16_t C) {
  if (C >= u'a' && C <= u'z') return char16_t(C - 32);
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return char16_t(C - 32);
  return C;
}

int32_t PoolIndex(int32_t Size) { return (Size + PoolUnit - 1) / PoolUnit; }

// The bucket count is a power of two (64 at the start, doubled as the cache grows),
// so a mask picks the bucket: every page switch hashes, and a division is slow.
size_t BucketOf(const TTdbStorage& Storage, int32_t TileNo) {
  return size_t(uint32_t(TileNo)) & (Storage.FCachedPages.size() - 1);
}

}  // namespace

bool SameNameIgnoringCase(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (FoldCase(A[I]) != FoldCase(B[I])) return false;
  return true;
}

TTdbPageManager::TTdbPageManager() = default;

// Storages still open here are not closed through their file systems, which may be
// gone already when the process-wide manager is destroyed at exit.
TTdbPageManager::~TTdbPageManager() = default;

TTdbPageManager& TTdbPageManager::Instance() {
  static TTdbPageManager Manager;
  return Manager;
}

// ---------------------------------------------------------------------------
// File-system registry.

bool TTdbPageManager::AddFileSystem(const std::u16string& Name, std::unique_ptr<TdwFileSystem> FileSystem) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  for (auto& Entry : FFileSystems)
    if (SameNameIgnoringCase(Entry->FName, Name)) return false;
  auto Entry = std::make_unique<TTdbFileSystemEntry>();
  Entry->FName = Name;
  Entry->FFileSystem = std::move(FileSystem);
  FFileSystems.push_back(std::move(Entry));
  return true;
}

TdwFileSystem* TTdbPageManager::GetFileSystem(const std::u16string& Name) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  for (auto& Entry : FFileSystems)
    if (SameNameIgnoringCase(Entry->FName, Name)) {
      ++Entry->FReferenceCounter;
      return Entry->FFileSystem.get();
    }
  return nullptr;
}

void TTdbPageManager::ReleaseFileSystem(TdwFileSystem* FileSystem) {
  std::unique_ptr<TdwFileSystem> Freed;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    auto It = std::find_if(FFileSystems.begin(), FFileSystems.end(),
                           [&](const auto& Entry) { return Entry->FFileSystem.get() == FileSystem; });
    if (It == FFileSystems.end())
      Fail(u"Releasing file system",
           TdbFormat(u"File system \"%s\" not fond", {FileSystem ? FileSystem->GetBaseDirectory() : u""}));
    if (--(*It)->FReferenceCounter > 0) return;
    Freed = std::move((*It)->FFileSystem);
    FFileSystems.erase(It);
  }
  Freed->Close();  // file I/O: outside the mutex
}

// ---------------------------------------------------------------------------
// Clients and the cache limit.

void TTdbPageManager::RegisterClient(int32_t, int32_t CacheSize) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  FCacheLimit += int64_t(CacheSize) * 1024;
}

void TTdbPageManager::UnregisterClient(int32_t, int32_t CacheSize) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  FCacheLimit = std::max<int64_t>(0, FCacheLimit - int64_t(CacheSize) * 1024);
  EnforceCacheLimitLocked();
}

void TTdbPageManager::SetLog(TdwLog* Log) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  FLog = Log;
}

int64_t TTdbPageManager::GetCacheSize() {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  return FCacheSize;
}

int64_t TTdbPageManager::GetCacheLimit() {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  return FCacheLimit;
}

int32_t TTdbPageManager::GetCachedTileCount(int32_t StorageHdl) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  return int32_t(StorageOf(StorageHdl).FCachedTileCount);
}

void TTdbPageManager::LogLocked(int16_t Severity, std::u16string_view Msg,
                                std::initializer_list<TdbFormatArg> Args) {
  if (FLog) FLog->Log(Severity, u"Page Manager", Msg, Args);
}

void TTdbPageManager::Fail(std::u16string_view Operation, std::u16string_view Reason, TFailure Kind) {
  std::u16string Message(Operation);
  if (!Reason.empty()) {
    Message += u": ";
    Message += Reason;
  }
  if (FLog) FLog->Log(3, u"Page Manager", Message, {});
  if (Kind == fkNotFound) throw ETdbPMStorageNotFound(std::move(Message));
  if (Kind == fkAccessDenied) throw ETdbPMStorageAccessDenied(std::move(Message));
  throw ETdbPageManager(std::move(Message));
}

// Trims the free pools: while the cache is at or above 70 % of its limit, the pool
// with the most tiles gives up its newer half.
void TTdbPageManager::TrimPoolsLocked() {
  while (double(FCacheSize) >= 0.7 * double(FCacheLimit)) {
    size_t Fullest = 0;
    for (size_t I = 1; I < FTileCaches.size(); ++I)
      if (FTileCaches[I].size() > FTileCaches[Fullest].size()) Fullest = I;
    if (FTileCaches.empty() || FTileCaches[Fullest].empty()) return;
    auto& Pool = FTileCaches[Fullest];
    const size_t Drop = (Pool.size() + 1) / 2;
    for (size_t I = 0; I < Drop; ++I) {
      FCacheSize -= Pool.back()->FMemorySize;
      Pool.pop_back();
    }
  }
}

// The cache size counts every tile in existence (cached, orphaned or pooled): it
// grows when one is made and shrinks when the pools give one up, so it is never
// recounted. Clean unpinned tiles go back to the pools least recently used first, as
// many as the trimming needs to bring the size below 70 % of the limit; the rest stay
// cached. Tiles that cannot go (modified or pinned) are never visited, so a cache
// full of a large change's modified tiles costs nothing per new tile.
void TTdbPageManager::EnforceCacheLimitLocked() {
  if (FCacheSize < FCacheLimit) return;
  TrimPoolsLocked();
  if (FCacheSize < FCacheLimit) return;
  int64_t Pooled = 0;
  for (auto& Pool : FTileCaches)
    for (auto& Tile : Pool) Pooled += Tile->FMemorySize;
  const double Target = 0.7 * double(FCacheLimit);
  while (FFirstEvictable && double(FCacheSize - Pooled) > Target) {
    TTdbStoragePage* Tile = FFirstEvictable;
    Pooled += Tile->FMemorySize;
    ReturnToPoolLocked(DetachLocked(StorageOf(Tile->FStorageHdl), Tile));
  }
  TrimPoolsLocked();
  if (FCacheSize >= FCacheLimit)
    LogLocked(2, u"Cache size is over limit (%d) but cannot be reduced", {FCacheLimit});
}

std::unique_ptr<TTdbStoragePage> TTdbPageManager::AllocateTileLocked(int32_t Size) {
  const int32_t Index = PoolIndex(Size);
  if (Index < int32_t(FTileCaches.size())) {
    auto& Pool = FTileCaches[Index];
    for (size_t I = Pool.size(); I-- > 0;)
      if (Pool[I]->FMemorySize == Size) {
        std::unique_ptr<TTdbStoragePage> Tile = std::move(Pool[I]);
        Pool.erase(Pool.begin() + std::ptrdiff_t(I));
        return Tile;
      }
  }
  auto Tile = std::make_unique<TTdbStoragePage>();
  // Zeroed in one call: value-initialising the array byte by byte cost a tenth of a
  // bulk write at low optimisation levels.
  Tile->FMemory = std::make_unique_for_overwrite<uint8_t[]>(size_t(Size));
  std::memset(Tile->FMemory.get(), 0, size_t(Size));
  Tile->FMemorySize = Size;
  FCacheSize += Size;
  return Tile;
}

void TTdbPageManager::ReturnToPoolLocked(std::unique_ptr<TTdbStoragePage> Tile) {
  Tile->FInHash = false;
  NoteEvictableLocked(Tile.get());
  Tile->FClientHdl = TTdbStoragePage::CleanClient;
  Tile->FLocks = 0;
  Tile->FLoading = false;
  Tile->FNextModified = Tile->FPrevModified = nullptr;
  const int32_t Index = PoolIndex(Tile->FMemorySize);
  if (Index >= int32_t(FTileCaches.size())) FTileCaches.resize(size_t(Index) + 1);
  FTileCaches[size_t(Index)].push_back(std::move(Tile));
}

// ---------------------------------------------------------------------------
// Hash tables and modified lists.

TTdbStoragePage* TTdbPageManager::FindLocked(TTdbStorage& Storage, int32_t TileNo) {
  for (TTdbStoragePage* Tile = Storage.FCachedPages[BucketOf(Storage, TileNo)].get(); Tile;
       Tile = Tile->FNextInHash.get())
    if (Tile->FTileNo == TileNo) return Tile;
  return nullptr;
}

// Doubles the buckets once the table holds more than two tiles per bucket, so that
// chains stay short however far the cache grows. Rehashing moves only the owning
// links: tiles keep their addresses, pins, loading flags and modified-list links.
void TTdbPageManager::GrowHashLocked(TTdbStorage& Storage) {
  if (Storage.FCachedTileCount <= 2 * Storage.FCachedPages.size()) return;
  std::vector<std::unique_ptr<TTdbStoragePage>> Old = std::move(Storage.FCachedPages);
  Storage.FCachedPages = std::vector<std::unique_ptr<TTdbStoragePage>>(Old.size() * 2);
  std::vector<std::unique_ptr<TTdbStoragePage>*> Tails(Storage.FCachedPages.size());
  for (size_t I = 0; I < Tails.size(); ++I) Tails[I] = &Storage.FCachedPages[I];
  for (auto& Head : Old)
    while (Head) {
      std::unique_ptr<TTdbStoragePage> Tile = std::move(Head);
      Head = std::move(Tile->FNextInHash);
      std::unique_ptr<TTdbStoragePage>*& Tail = Tails[BucketOf(Storage, Tile->FTileNo)];
      *Tail = std::move(Tile);
      Tail = &(*Tail)->FNextInHash;
    }
}

void TTdbPageManager::InsertLocked(TTdbStorage& Storage, std::unique_ptr<TTdbStoragePage> Tile) {
  ++Storage.FCachedTileCount;
  GrowHashLocked(Storage);
  std::unique_ptr<TTdbStoragePage>* Link = &Storage.FCachedPages[BucketOf(Storage, Tile->FTileNo)];
  while (*Link) Link = &(*Link)->FNextInHash;
  Tile->FInHash = true;
  *Link = std::move(Tile);
}

std::unique_ptr<TTdbStoragePage> TTdbPageManager::DetachLocked(TTdbStorage& Storage, TTdbStoragePage* Tile) {
  std::unique_ptr<TTdbStoragePage>* Link = &Storage.FCachedPages[BucketOf(Storage, Tile->FTileNo)];
  while (Link->get() != Tile) Link = &(*Link)->FNextInHash;
  std::unique_ptr<TTdbStoragePage> Detached = std::move(*Link);
  *Link = std::move(Detached->FNextInHash);
  Detached->FInHash = false;
  NoteEvictableLocked(Tile);
  --Storage.FCachedTileCount;
  if (Detached->FClientHdl > 0) UnlinkModifiedLocked(Storage, Tile);
  return Detached;
}

void TTdbPageManager::LinkModifiedLocked(TTdbStorage& Storage, TTdbStoragePage* Tile) {
  Tile->FPrevModified = nullptr;
  Tile->FNextModified = Storage.FFirstModifiedPage;
  if (Storage.FFirstModifiedPage) Storage.FFirstModifiedPage->FPrevModified = Tile;
  Storage.FFirstModifiedPage = Tile;
}

void TTdbPageManager::UnlinkModifiedLocked(TTdbStorage& Storage, TTdbStoragePage* Tile) {
  if (Tile->FPrevModified)
    Tile->FPrevModified->FNextModified = Tile->FNextModified;
  else if (Storage.FFirstModifiedPage == Tile)
    Storage.FFirstModifiedPage = Tile->FNextModified;
  if (Tile->FNextModified) Tile->FNextModified->FPrevModified = Tile->FPrevModified;
  Tile->FNextModified = Tile->FPrevModified = nullptr;
}

void TTdbPageManager::DiscardLocked(TTdbStorage& Storage, TTdbStoragePage* Tile) {
  std::unique_ptr<TTdbStoragePage> Detached = DetachLocked(Storage, Tile);
  if (Detached->FLocks > 0) {
    // Sites still point at it: they find it stale and locate their page again.
    Detached->FClientHdl = TTdbStoragePage::StaleClient;
    FOrphans.push_back(std::move(Detached));
  } else {
    ReturnToPoolLocked(std::move(Detached));
  }
}

void TTdbPageManager::ReleaseAllTilesLocked(TTdbStorage& Storage) {
  for (auto& Head : Storage.FCachedPages)
    while (Head) DiscardLocked(Storage, Head.get());
  Storage.FFirstModifiedPage = nullptr;
}

// ---------------------------------------------------------------------------
// Pinning and loading tiles.

void TTdbPageManager::NoteEvictableLocked(TTdbStoragePage* Tile) {
  const bool Evictable = Tile->FInHash && Tile->FLocks == 0 && !Tile->FLoading &&
                         Tile->FClientHdl == TTdbStoragePage::CleanClient;
  if (Evictable == Tile->FEvictable) return;
  Tile->FEvictable = Evictable;
  if (Evictable) {
    Tile->FNextEvictable = nullptr;
    Tile->FPrevEvictable = FLastEvictable;
    (FLastEvictable ? FLastEvictable->FNextEvictable : FFirstEvictable) = Tile;
    FLastEvictable = Tile;
  } else {
    (Tile->FPrevEvictable ? Tile->FPrevEvictable->FNextEvictable : FFirstEvictable) = Tile->FNextEvictable;
    (Tile->FNextEvictable ? Tile->FNextEvictable->FPrevEvictable : FLastEvictable) = Tile->FPrevEvictable;
    Tile->FNextEvictable = Tile->FPrevEvictable = nullptr;
  }
}

void TTdbPageManager::UnpinLocked(TTdbStoragePage* Tile) {
  if (--Tile->FLocks > 0) return;
  if (Tile->FInHash) return NoteEvictableLocked(Tile);
  auto It = std::find_if(FOrphans.begin(), FOrphans.end(), [&](const auto& T) { return T.get() == Tile; });
  if (It == FOrphans.end()) return;
  std::unique_ptr<TTdbStoragePage> Orphan = std::move(*It);
  FOrphans.erase(It);
  ReturnToPoolLocked(std::move(Orphan));
}

void TTdbPageManager::Unpin(TTdbStoragePage* Tile) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  UnpinLocked(Tile);
}

bool TTdbPageManager::MarkModified(TTdbStoragePage* Tile, int32_t ClientHdl) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  if (!Tile->FInHash) return false;  // went stale since the site looked
  if (Tile->FClientHdl == TTdbStoragePage::CleanClient) {
    Tile->FClientHdl = ClientHdl;
    LinkModifiedLocked(StorageOf(Tile->FStorageHdl), Tile);
    NoteEvictableLocked(Tile);
  }
  return true;
}

TTdbStoragePage* TTdbPageManager::PinStorageTile(int32_t StorageHdl, int32_t TileCount, int32_t TileNo,
                                                 bool NewTile, TTdbStoragePage* Old, int64_t& ReadCount) {
  std::unique_lock<std::mutex> Lock(FCriticalSection);
  TTdbStorage& Storage = StorageOf(StorageHdl);
  // Every cached tile lies below the tile count (tiles beyond the end are dropped
  // when the count shrinks), so this refuses exactly the pages beyond the end.
  if (TileNo >= Storage.FTileCount && !NewTile) return nullptr;
  const bool Reloading = Old && Old->FClientHdl == TTdbStoragePage::StaleClient && Old->FTileNo == TileNo &&
                         Old->FStorageHdl == StorageHdl;
  if (Old) UnpinLocked(Old);
  const int32_t Size = TileCount * Storage.FTileSize;
  TTdbStoragePage* Tile = FindLocked(Storage, TileNo);
  while (Tile && Tile->FMemorySize != Size) {
    DiscardLocked(Storage, Tile);
    Tile = FindLocked(Storage, TileNo);
  }
  if (Tile && !Tile->FLoading) {
    ++Tile->FLocks;
    NoteEvictableLocked(Tile);
    return Tile;
  }
  if (Tile) {
    ++Tile->FLocks;  // joins the threads loading it
  } else {
    EnforceCacheLimitLocked();
    std::unique_ptr<TTdbStoragePage> Fresh = AllocateTileLocked(Size);
    Tile = Fresh.get();
    Tile->FStorageHdl = StorageHdl;
    Tile->FTileNo = TileNo;
    Tile->FLocks = 1;
    InsertLocked(Storage, std::move(Fresh));
    if (TileNo >= Storage.FTileCount) {
      // Beyond the end: nothing to read; the caller initialises the page.
      std::memset(Tile->FMemory.get(), 0, size_t(Size));
      Storage.FTileCount = std::max(Storage.FTileCount, TileNo + TileCount);
      return Tile;
    }
    Tile->FLoading = true;
  }

  // Every thread that needs a loading tile reads it itself, outside the mutex, and the
  // first to finish installs its bytes. Nobody waits for another thread's read, which
  // may be blocked on a container bracket that the waiting thread holds.
  TdwFileSystem* FileSystem = Storage.FFileSystem;
  const int32_t FileHdl = Storage.FFileHdl;
  TTdbEncryption* Encryption = Storage.FEncryption.get();
  const int32_t TileSize = Storage.FTileSize;
  ++Storage.FReadsInFlight[FileHdl];  // a reopen retires the handle, but closes it only after this read
  // The bytes are read into a tile of the pools (the manager outlives every storage,
  // also at exit, when a session closed then may still read); a buffer of the thread
  // would not (a thread's objects go before the process's).
  std::unique_ptr<TTdbStoragePage> Scratch = AllocateTileLocked(Size);
  uint8_t* Buffer = Scratch->FMemory.get();
  Lock.unlock();
  int32_t Got = -1;
  std::exception_ptr ReadError;  // a file system that raises: raised after the cleanup
  try {
    Got = FileSystem->FileRead(FileHdl, int64_t(TileNo) * TileSize, Buffer, Size);
    // Only the end of the file may cut a read short; a short read inside the file is
    // a read error, never zeros that a later flush would write over good data.
    if (Got >= 0 && Got < Size && int64_t(TileNo) * TileSize + Got < FileSystem->GetFileSize(FileHdl)) Got = -1;
  } catch (...) {
    Got = -1;
    ReadError = std::current_exception();
  }
  if (Got >= 0) {
    // A tile that reaches past the end of the file reads as zeros there.
    std::memset(Buffer + Got, 0, size_t(Size - Got));
    if (Encryption) {
      const int32_t Unit = CipherUnitOf(TileSize);
      for (int32_t Part = 0; Part < Size; Part += Unit) Encryption->DecryptBlock(Buffer + Part, Unit);
    }
  }
  Lock.lock();
  // The scratch tile goes back to the pools on every path (with the tile's old
  // memory when its bytes are installed below).
  struct TReturnScratch {
    TTdbPageManager& Manager;
    std::unique_ptr<TTdbStoragePage>& Tile;
    ~TReturnScratch() { Manager.ReturnToPoolLocked(std::move(Tile)); }
  } ReturnScratch{*this, Scratch};
  if (const int32_t Retired = ReadDoneLocked(Storage, FileHdl); Retired >= 0) {
    Lock.unlock();
    FileSystem->CloseFile(Retired);  // no file I/O under the manager's lock
    Lock.lock();
  }

  if (Got < 0) {
    if (Tile->FLoading && Tile->FLocks == 1 && Tile->FInHash) {
      --Tile->FLocks;  // the last reader failed: the tile goes
      DiscardLocked(Storage, Tile);
    } else {
      UnpinLocked(Tile);
    }
    if (ReadError) std::rethrow_exception(ReadError);
    Fail(Reloading ? u"Reloading tile" : u"Loading tile", u"Cannot read tile from storage");
  }
  if (Tile->FLoading) {
    // Nobody reads a loading tile's memory: it is exchanged, not copied.
    std::swap(Tile->FMemory, Scratch->FMemory);
    Tile->FLoading = false;
  }
  ++ReadCount;
  return Tile;
}

}  // namespace tdb
