// Page manager: opening, creating and closing storages, flushing, invalidating and
// undoing their tiles, and changing their size and page size. File operations run
// outside the manager mutex; what they need from a storage is read under it first.
#include <algorithm>
#include <cstring>

#include "TdbPageMan_Internal.h"

namespace tdb {

namespace {

// A storage gets a cipher only from a cryptor whose method enciphers.
std::unique_ptr<TTdbEncryption> CipherOf(TdwCryptor* Cryptor) {
  if (!Cryptor || Cryptor->GetEncryptionMethod() == emNone || Cryptor->GetEncryptionMethod() == emProtection)
    return nullptr;
  return Cryptor->CreateEncryption();
}

// True when a cipher built by Cryptor deciphers what Encryption enciphers.
bool SameCipher(const TdwCryptor& Cryptor, TTdbEncryption* Encryption) {
  TdwCryptor Probe;
  Probe.SetEncryptionMethod(Cryptor.GetEncryptionMethod());
  Probe.SetKey(Cryptor.GetKey());
  return Probe.Initialize() && Probe.IsCorrectEncryption(Encryption);
}

int32_t TileCountOf(int64_t FileSize, int32_t TileSize) {
  return FileSize <= 0 ? 0 : int32_t((FileSize + TileSize - 1) / TileSize);
}

constexpr size_t FlushBatch = 64;  // tiles copied per pass of the mutex

}  // namespace

TTdbStorage& TTdbPageManager::StorageOf(int32_t StorageHdl) {
  if (StorageHdl < 1 || StorageHdl > int32_t(FStorages.size()) || !FStorages[size_t(StorageHdl - 1)])
    throw ETdbPageManager(TdbFormat(u"Invalid storage handle %d", {StorageHdl}));
  return *FStorages[size_t(StorageHdl - 1)];
}

int32_t TTdbPageManager::FindStorageLocked(TdwFileSystem* FileSystem, const std::u16string& Name) {
  for (size_t I = 0; I < FStorages.size(); ++I)
    if (FStorages[I] && FStorages[I]->FFileSystem == FileSystem && SameNameIgnoringCase(FStorages[I]->FName, Name))
      return int32_t(I) + 1;
  return 0;
}

// Takes the highest empty slot, or appends one.
int32_t TTdbPageManager::AddStorageLocked(std::unique_ptr<TTdbStorage> Storage) {
  for (size_t I = FStorages.size(); I-- > 0;)
    if (!FStorages[I]) {
      FStorages[I] = std::move(Storage);
      return int32_t(I) + 1;
    }
  FStorages.push_back(std::move(Storage));
  LogLocked(2, u"There are %d open storages", {int64_t(FStorages.size())});
  return int32_t(FStorages.size());
}

int32_t TTdbPageManager::OpenStorage(TTdbClientStorage& Client, bool ReadOnly, bool Exclusive) {
  TdwFileSystem& FileSystem = Client.GetFileSystem();
  const std::u16string& Name = Client.GetName();
  const std::u16string Operation = TdbFormat(u"Cannot open storage \"%s\"", {Name});
  for (;;) {
    {
      std::lock_guard<std::mutex> Guard(FCriticalSection);
      if (const int32_t Found = FindStorageLocked(&FileSystem, Name)) {
        TTdbStorage& Storage = StorageOf(Found);
        if (Exclusive || Storage.FExclusive)
          Fail(Operation, u"May not be opened twice if one is exclusive", fkAccessDenied);
        TdwCryptor* Cryptor = Client.GetCryptor();
        const bool Enciphered = CipherOf(Cryptor) != nullptr;
        if (Enciphered != (Storage.FEncryption != nullptr) ||
            (Enciphered && !SameCipher(*Cryptor, Storage.FEncryption.get())))
          Fail(Operation, u"Wrong encryption", fkAccessDenied);
        if (!Storage.FReadOnly || ReadOnly) {
          ++Storage.FRefCounter;
          Storage.FOpenClients.push_back(Client.GetClientHdl());
          return Found;
        }
      }
    }
    // Not open yet, or open read-only while this client writes: open the file
    // outside the mutex, then check again.
    if (!FileSystem.FileExists(Name))
      Fail(TdbFormat(u"Storage \"%s\" not found", {Name}), u"", fkNotFound);
    const uint32_t Mode = (ReadOnly ? fmOpenRead : fmOpenReadWrite) | (Exclusive ? fmShareExclusive : fmShareDenyNone);
    const int32_t FileHdl = FileSystem.OpenFile(Name, Mode);
    if (!TdwFileSystem::IsValidHandle(FileHdl))
      Fail(Operation, TdwFileSystem::GetErrorMessage(FileSystem.GetLastError()), fkAccessDenied);
    const int64_t FileSize = FileSystem.GetFileSize(FileHdl);

    std::unique_lock<std::mutex> Lock(FCriticalSection);
    if (const int32_t Found = FindStorageLocked(&FileSystem, Name)) {
      TTdbStorage& Storage = StorageOf(Found);
      if (!ReadOnly && Storage.FReadOnly) {
        // The storage now serves a writer: the read-only handle is retired.
        Storage.FRetiredHandles.push_back(Storage.FFileHdl);
        Storage.FFileHdl = FileHdl;
        Storage.FReadOnly = false;
        continue;  // the checks above run again
      }
      Lock.unlock();
      FileSystem.CloseFile(FileHdl);  // another client opened it meanwhile
      continue;
    }
    auto Storage = std::make_unique<TTdbStorage>();
    Storage->FName = Name;
    Storage->FFileSystem = &FileSystem;
    Storage->FReadOnly = ReadOnly;
    Storage->FExclusive = Exclusive;
    Storage->FFileHdl = FileHdl;
    Storage->FEncryption = CipherOf(Client.GetCryptor());
    Storage->FTileSize = std::max<int32_t>(1, FileSystem.GetPageSize());
    Storage->FTileCount = TileCountOf(FileSize, Storage->FTileSize);
    Storage->FCachedPages.resize(64);  // grows with the cached tiles (GrowHashLocked)
    Storage->FRefCounter = 1;
    Storage->FOpenClients.push_back(Client.GetClientHdl());
    const int32_t Handle = AddStorageLocked(std::move(Storage));
    LogLocked(1, u"Storage \"%s\" opened.", {Name});
    return Handle;
  }
}

int32_t TTdbPageManager::NewStorage(TTdbClientStorage& Client) {
  TdwFileSystem& FileSystem = Client.GetFileSystem();
  const int32_t Created = FileSystem.CreateFile(Client.GetName());
  if (!TdwFileSystem::IsValidHandle(Created)) {
    const uint32_t Error = FileSystem.GetLastError();
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    Fail(u"Cannot create storage " + Client.GetName(), TdbFormat(u"Error %d", {int64_t(Error)}));
  }
  FileSystem.CloseFile(Created);
  return OpenStorage(Client, false, false);
}

void TTdbPageManager::CloseStorage(int32_t StorageHdl) {
  std::unique_ptr<TTdbStorage> Closed;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    TTdbStorage& Storage = StorageOf(StorageHdl);
    if (--Storage.FRefCounter > 0) return;
    ReleaseAllTilesLocked(Storage);
    Closed = std::move(FStorages[size_t(StorageHdl - 1)]);
  }
  for (int32_t Handle : Closed->FRetiredHandles) Closed->FFileSystem->CloseFile(Handle);
  Closed->FFileSystem->CloseFile(Closed->FFileHdl);
}

void TTdbPageManager::CloseStorage(int32_t ClientHdl, int32_t StorageHdl) {
  bool Undo;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    TTdbStorage& Storage = StorageOf(StorageHdl);
    auto& Clients = Storage.FOpenClients;
    if (auto It = std::find(Clients.begin(), Clients.end(), ClientHdl); It != Clients.end()) Clients.erase(It);
    Undo = Storage.FRefCounter > 1 && std::find(Clients.begin(), Clients.end(), ClientHdl) == Clients.end();
  }
  if (Undo) {
    try {
      InvalidateStorage(ClientHdl, StorageHdl, true);
    } catch (...) {
      // Closing cannot report; the tiles stay until the storage closes, never written.
    }
  }
  CloseStorage(StorageHdl);
}

void TTdbPageManager::UpdateStorageDir(int32_t StorageHdl) {
  TdwFileSystem* FileSystem;
  std::u16string Name;
  bool ReadOnly;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    TTdbStorage& Storage = StorageOf(StorageHdl);
    // Nobody else can have changed an exclusive storage, and a second open of it
    // would be refused by its own handle's sharing mode: its handle stays.
    if (Storage.FExclusive) return;
    FileSystem = Storage.FFileSystem;
    Name = Storage.FName;
    ReadOnly = Storage.FReadOnly;
  }
  // Reopened with the storage's own access: a read-only storage stays read-only.
  const int32_t FileHdl = FileSystem->OpenFile(Name, (ReadOnly ? fmOpenRead : fmOpenReadWrite) | fmShareDenyNone);
  std::unique_lock<std::mutex> Guard(FCriticalSection);
  if (!TdwFileSystem::IsValidHandle(FileHdl))
    Fail(TdbFormat(u"Cannot open storage \"%s\"", {Name}),
         TdwFileSystem::GetErrorMessage(FileSystem->GetLastError()), fkAccessDenied);
  TTdbStorage& Storage = StorageOf(StorageHdl);
  // Reads in flight may still use the old handle: the last of them closes it.
  Storage.FRetiredHandles.push_back(Storage.FFileHdl);
  Storage.FFileHdl = FileHdl;
  std::vector<int32_t> Idle;
  std::erase_if(Storage.FRetiredHandles, [&](int32_t Handle) {
    if (Storage.FReadsInFlight.count(Handle)) return false;
    Idle.push_back(Handle);
    return true;
  });
  Guard.unlock();  // no file I/O under the manager's lock
  for (const int32_t Handle : Idle) FileSystem->CloseFile(Handle);
}

int32_t TTdbPageManager::ReadDoneLocked(TTdbStorage& Storage, int32_t FileHdl) {
  const auto It = Storage.FReadsInFlight.find(FileHdl);
  if (It == Storage.FReadsInFlight.end() || --It->second > 0) return -1;
  Storage.FReadsInFlight.erase(It);
  const auto Retired = std::find(Storage.FRetiredHandles.begin(), Storage.FRetiredHandles.end(), FileHdl);
  if (Retired == Storage.FRetiredHandles.end()) return -1;
  Storage.FRetiredHandles.erase(Retired);
  return FileHdl;
}

std::vector<int32_t> TTdbPageManager::ModifiedTiles(int32_t ClientHdl, int32_t StorageHdl) {
  std::vector<int32_t> Tiles;
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  for (TTdbStoragePage* Tile = StorageOf(StorageHdl).FFirstModifiedPage; Tile; Tile = Tile->FNextModified)
    if (Tile->FClientHdl == ClientHdl) Tiles.push_back(Tile->FTileNo);
  std::sort(Tiles.begin(), Tiles.end());
  return Tiles;
}

void TTdbPageManager::FlushStorage(int32_t ClientHdl, int32_t StorageHdl) {
  std::vector<TTdbStoragePage*> Tiles;
  TTdbStorage* Storage;
  int64_t FileSize;
  bool ReadOnly;
  int32_t FileHdl;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    Storage = &StorageOf(StorageHdl);
    ReadOnly = Storage->FReadOnly;
    FileHdl = Storage->FFileHdl;
    // This client's tiles, newest first; they are clean from here on and pinned
    // until written, so that nothing recycles them meanwhile.
    for (TTdbStoragePage* Tile = Storage->FFirstModifiedPage; Tile;) {
      TTdbStoragePage* Next = Tile->FNextModified;
      if (Tile->FClientHdl == ClientHdl) {
        UnlinkModifiedLocked(*Storage, Tile);
        Tile->FClientHdl = TTdbStoragePage::CleanClient;
        ++Tile->FLocks;
        NoteEvictableLocked(Tile);
        Tiles.push_back(Tile);
      }
      Tile = Next;
    }
    FileSize = int64_t(Storage->FTileCount) * Storage->FTileSize;
  }
  // Written in file order: a container finds each tile of a member by walking the
  // member's chain from the last place it reached, so newest-first order made it
  // walk from the start for every tile (quadratic in the member's size).
  // The first tile goes last: it holds the headers that count and find what the
  // others hold (a data file's record count, a tree's root), so a process killed in
  // between leaves the old header over new pages, not a new one over missing pages.
  std::sort(Tiles.begin(), Tiles.end(), [](const TTdbStoragePage* A, const TTdbStoragePage* B) {
    if ((A->FTileNo == 0) != (B->FTileNo == 0)) return B->FTileNo == 0;
    return A->FTileNo < B->FTileNo;
  });
  // One change of the file system: on a container the tiles are all written or none
  // is, and a failure anywhere takes back what was written.
  TdwFileSystem& FileSystem = *Storage->FFileSystem;
  const int32_t TileSize = Storage->FTileSize;
  bool Written = false;
  std::exception_ptr Error;
  try {
    FileSystem.BeginUpdate();
    try {
      if (!ReadOnly) FileSystem.SetFileSize(FileHdl, FileSize);
      std::vector<uint8_t> Scratch;
      for (size_t Begin = 0; Begin < Tiles.size(); Begin += FlushBatch) {
        const size_t End = std::min(Tiles.size(), Begin + FlushBatch);
        std::vector<size_t> Offsets;
        {
          // Snapshots under the mutex: the manager never changes a pinned tile's bytes,
          // and readers keep seeing plaintext while the copy is enciphered.
          std::lock_guard<std::mutex> Guard(FCriticalSection);
          Scratch.clear();
          for (size_t I = Begin; I < End; ++I) {
            Offsets.push_back(Scratch.size());
            Scratch.insert(Scratch.end(), Tiles[I]->FMemory.get(), Tiles[I]->FMemory.get() + Tiles[I]->FMemorySize);
          }
        }
        for (size_t I = Begin; I < End; ++I) {
          TTdbStoragePage* Tile = Tiles[I];
          uint8_t* Data = Scratch.data() + Offsets[I - Begin];
          if (Storage->FEncryption) {
            const int32_t Unit = CipherUnitOf(TileSize);
            for (int32_t Part = 0; Part < Tile->FMemorySize; Part += Unit) Storage->FEncryption->EncryptBlock(Data + Part, Unit);
          }
          if (FileSystem.FileWrite(FileHdl, int64_t(Tile->FTileNo) * TileSize, Data, Tile->FMemorySize) !=
              Tile->FMemorySize)
            throw ETdbPageManager(u"Saving tile: Cannot write tile to storage");
        }
      }
    } catch (...) {
      Error = std::current_exception();
    }
    FileSystem.EndUpdate(!Error);
    Written = !Error;
  } catch (...) {
    if (!Error) Error = std::current_exception();
  }
  // An update the caller opened around this flush may still be taken back: until it
  // ends the tiles stay pinned (nothing recycles them), and then are either written
  // for good or this client's modifications again.
  bool Deferred = false;
  if (Written) {
    try {
      Deferred = FileSystem.WhenUpdateEnds(
          [this, ClientHdl, Tiles](bool Committed) { EndFlushUpdate(ClientHdl, Tiles, Committed); });
    } catch (...) {
      Error = std::current_exception();
      Written = false;
    }
  }
  if (Deferred) return;

  std::lock_guard<std::mutex> Guard(FCriticalSection);
  for (TTdbStoragePage* Tile : Tiles) {
    // Unless all were written, every tile stays this client's modification, for a
    // later flush once the cause is gone.
    if (!Written) ReclaimUnwrittenLocked(Tile, ClientHdl);
    UnpinLocked(Tile);
  }
  if (!Written) {
    std::u16string Reason = u"Cannot write tile to storage";
    try {
      std::rethrow_exception(Error);
    } catch (const ETdbPageManager&) {
    } catch (const std::exception& E) {
      Reason += u" (" + TdbUtf8ToUtf16(E.what()) + u")";
    }
    Fail(u"Saving tile", Reason);
  }
}

void TTdbPageManager::ReclaimUnwrittenLocked(TTdbStoragePage* Tile, int32_t ClientHdl) {
  if (!Tile->FInHash || Tile->FClientHdl != TTdbStoragePage::CleanClient) return;
  TTdbStorage& Storage = StorageOf(Tile->FStorageHdl);
  Tile->FClientHdl = ClientHdl;
  LinkModifiedLocked(Storage, Tile);
  NoteEvictableLocked(Tile);
  // Counts as a change: whoever skips a flush while the count stands still flushes again.
  ++Storage.FChangeCount;
}

void TTdbPageManager::EndFlushUpdate(int32_t ClientHdl, const std::vector<TTdbStoragePage*>& Tiles, bool Committed) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  for (TTdbStoragePage* Tile : Tiles) {
    if (!Committed) ReclaimUnwrittenLocked(Tile, ClientHdl);
    UnpinLocked(Tile);
  }
}

void TTdbPageManager::InvalidateStorage(int32_t ClientHdl, int32_t StorageHdl, bool UndoOnly) {
  TdwFileSystem* FileSystem;
  int32_t FileHdl;
  {
    std::lock_guard<std::mutex> Guard(FCriticalSection);
    TTdbStorage& Storage = StorageOf(StorageHdl);
    FileSystem = Storage.FFileSystem;
    FileHdl = Storage.FFileHdl;
  }
  const int64_t FileSize = FileSystem->GetFileSize(FileHdl);

  std::lock_guard<std::mutex> Guard(FCriticalSection);
  TTdbStorage& Storage = StorageOf(StorageHdl);
  std::vector<TTdbStoragePage*> Drop;
  int32_t KeptEnd = 0;  // end of the tiles other clients still have to flush
  for (auto& Head : Storage.FCachedPages)
    for (TTdbStoragePage* Tile = Head.get(); Tile; Tile = Tile->FNextInHash.get()) {
      const int32_t Owner = Tile->FClientHdl;
      const bool Mine = Owner == ClientHdl;
      const bool Others = Owner > 0 && !Mine;
      if (Others) KeptEnd = std::max(KeptEnd, Tile->FTileNo + Tile->FMemorySize / Storage.FTileSize);
      if (Mine || (!UndoOnly && !Others)) Drop.push_back(Tile);
    }
  for (TTdbStoragePage* Tile : Drop) DiscardLocked(Storage, Tile);
  ++Storage.FChangeCount;
  if (FileSize >= 0) Storage.FTileCount = std::max(TileCountOf(FileSize, Storage.FTileSize), KeptEnd);
}

void TTdbPageManager::SetStorageTileCount(int32_t StorageHdl, int32_t TileCount) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  TTdbStorage& Storage = StorageOf(StorageHdl);
  if (TileCount == Storage.FTileCount) return;
  Storage.FTileCount = TileCount;
  ++Storage.FChangeCount;
  std::vector<TTdbStoragePage*> Drop;
  for (auto& Head : Storage.FCachedPages)
    for (TTdbStoragePage* Tile = Head.get(); Tile; Tile = Tile->FNextInHash.get())
      if (Tile->FTileNo >= TileCount) Drop.push_back(Tile);
  for (TTdbStoragePage* Tile : Drop) DiscardLocked(Storage, Tile);
}

void TTdbPageManager::SetStoragePageSize(int32_t StorageHdl, int32_t PageSize) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  TTdbStorage& Storage = StorageOf(StorageHdl);
  // Pages must tile the storage tiles exactly: several pages per tile or several
  // whole tiles per page.
  if (PageSize <= 0 || (Storage.FTileSize % PageSize != 0 && PageSize % Storage.FTileSize != 0))
    Fail(TdbFormat(u"Setting page size of storage \"%s\"", {Storage.FName}),
         TdbFormat(u"Page size %d is invalid", {PageSize}));
  const auto TilesPerPage = [&](int32_t P) { return std::max(1, P / Storage.FTileSize); };
  if (Storage.FPageSize != 0 && TilesPerPage(Storage.FPageSize) != TilesPerPage(PageSize)) ReleaseAllTilesLocked(Storage);
  Storage.FPageSize = PageSize;
}

TTdbPageManager::TStorageInfo TTdbPageManager::GetStorageInfo(int32_t StorageHdl) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  const TTdbStorage& S = StorageOf(StorageHdl);
  return {S.FPageSize, S.FTileCount, S.FTileSize, S.FFileHdl, S.FReadOnly, S.FExclusive};
}

std::atomic<uint64_t>& TTdbPageManager::ChangeCounterOf(int32_t StorageHdl) {
  std::lock_guard<std::mutex> Guard(FCriticalSection);
  return StorageOf(StorageHdl).FChangeCount;
}

}  // namespace tdb
