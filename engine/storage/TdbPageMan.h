// The page manager: one process-wide cache through which every table file (data,
// memo, blob and index files) is read and written in fixed-size pages. Each open file
// is a storage shared by all clients that open it; its contents are cached in storage
// tiles of K x T bytes (T the file system's page size, K = max(1, P / T) for the
// storage's page size P), deciphered in memory and enciphered per T-byte part on the
// way to the file. Modified tiles stay cached until their client flushes or undoes
// them; clean, unpinned tiles are recycled through per-size free pools when the cache
// exceeds its limit.
//
// Locking: one manager mutex covers the file-system registry, the storage list, every
// storage's hash table and modified list, the pools and the counters. No file I/O is
// done while it is held: a tile being read is marked "loading" and every thread that
// needs it reads it outside the mutex (the first to finish installs it), flushes write snapshots taken under the mutex, and opening, closing and
// sizing files happens outside it. So the mutex never nests inside or around a
// container's brackets, and two sessions over one container cannot deadlock.
// Reading and writing bytes of a pinned page takes no lock: a pinned tile is never
// evicted, moved or overwritten by the manager.
//
// A file system whose storages are shared by clients on several threads must accept
// concurrent FileRead/FileWrite calls on open handles (the operating-system one
// does; a container interface belongs to one session and its storages to it).
//
// Relies on: TdwFileSystem (dwFileSystem.h), the ciphers and TdwCryptor (dwCrypt.h),
// TdwLog (dwLog.h) and the page-manager exceptions of the foundation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCommon.h"
#include "dwCrypt.h"
#include "dwFileSystem.h"
#include "dwLog.h"

namespace tdb {

class TTdbPageManager;
class TTdbClientStorage;
class TTdbStorage;
class TTdbStoragePageSite;

// A cached storage tile: K x T deciphered bytes. Owned by its storage's hash table,
// by the free pools, or (while pinned after being detached as stale) by the manager's
// orphan list. Every field but the memory contents is guarded by the manager mutex;
// FClientHdl is atomic so that page sites can test for staleness without the mutex.
class TTdbStoragePage {
 public:
  static constexpr int32_t CleanClient = 0;
  static constexpr int32_t StaleClient = -1;

 private:
  friend class TTdbPageManager;
  friend class TTdbStoragePageSite;

  std::unique_ptr<uint8_t[]> FMemory;
  int32_t FMemorySize = 0;
  std::atomic<int32_t> FClientHdl{CleanClient};  // 0 clean, > 0 modified by, -1 stale
  int32_t FStorageHdl = 0;
  int32_t FTileNo = 0;
  int32_t FLocks = 0;  // pin count: page sites (and flushes) using the tile
  bool FLoading = false;  // being read from the file; every pin is a reader until done
  bool FInHash = false;
  std::unique_ptr<TTdbStoragePage> FNextInHash;
  TTdbStoragePage* FNextModified = nullptr;  // modified list, newest first
  TTdbStoragePage* FPrevModified = nullptr;
  // The manager's list of the tiles that may go back to the pools (cached, clean,
  // unpinned, not loading), least recently unpinned first.
  bool FEvictable = false;
  TTdbStoragePage* FNextEvictable = nullptr;
  TTdbStoragePage* FPrevEvictable = nullptr;
};

// The process-wide page manager (Instance), or a private one for tests and tools.
// Thread-safe. Storages, file systems and clients must be released before it dies.
class TTdbPageManager {
 public:
  TTdbPageManager();
  ~TTdbPageManager();
  TTdbPageManager(const TTdbPageManager&) = delete;
  TTdbPageManager& operator=(const TTdbPageManager&) = delete;

  // The one manager of the process, created on first use and kept until exit.
  static TTdbPageManager& Instance();

  // Registers a file system under a name (compared ignoring case); false, and the
  // file system freed, when the name is taken. The registry owns it.
  bool AddFileSystem(const std::u16string& Name, std::unique_ptr<TdwFileSystem> FileSystem);
  // The registered file system with one more reference, or nullptr.
  TdwFileSystem* GetFileSystem(const std::u16string& Name);
  // Drops one reference; at zero the file system is closed and freed. Raises
  // ETdbPageManager for a file system that is not registered.
  void ReleaseFileSystem(TdwFileSystem* FileSystem);

  // A client's cache share in kilobytes, added to or removed from the limit.
  void RegisterClient(int32_t ClientHdl, int32_t CacheSize);
  void UnregisterClient(int32_t ClientHdl, int32_t CacheSize);

  // Reopens the storage's file (with its own access mode) so that a container
  // directory change becomes visible; an exclusive storage keeps its handle.
  void UpdateStorageDir(int32_t StorageHdl);
  // Borrowed; must outlive its use here. nullptr: no log.
  void SetLog(TdwLog* Log);

  // Statistics.
  int64_t GetCacheSize();
  int64_t GetCacheLimit();
  int32_t GetCachedTileCount(int32_t StorageHdl);

 private:
  friend class TTdbClientStorage;
  friend class TTdbStoragePageSite;
  struct TTdbFileSystemEntry;

  // --- Storages (TdbPageMan_Storage.cpp).
  int32_t OpenStorage(TTdbClientStorage& Client, bool ReadOnly, bool Exclusive);
  int32_t NewStorage(TTdbClientStorage& Client);
  void CloseStorage(int32_t StorageHdl);
  // Releases ClientHdl's reference; when it was that client's last while others
  // remain, the client's unflushed tiles are discarded (never written, never seen by
  // the others). Does not raise for a failed undo.
  void CloseStorage(int32_t ClientHdl, int32_t StorageHdl);
  TTdbStorage& StorageOf(int32_t StorageHdl);  // under the mutex
  // Within an update a caller of the file system opened, the written tiles stay
  // pinned until that update ends, and become ClientHdl's modifications again if it
  // is taken back (the file system then no longer holds them).
  void FlushStorage(int32_t ClientHdl, int32_t StorageHdl);
  std::vector<int32_t> ModifiedTiles(int32_t ClientHdl, int32_t StorageHdl);  // ascending
  void InvalidateStorage(int32_t ClientHdl, int32_t StorageHdl, bool UndoOnly);
  void SetStorageTileCount(int32_t StorageHdl, int32_t TileCount);
  void SetStoragePageSize(int32_t StorageHdl, int32_t PageSize);
  struct TStorageInfo {
    int32_t PageSize, TileCount, TileSize, FileHdl;
    bool ReadOnly, Exclusive;
  };
  TStorageInfo GetStorageInfo(int32_t StorageHdl);
  // The storage's change count; it lives as long as the storage is open.
  std::atomic<uint64_t>& ChangeCounterOf(int32_t StorageHdl);
  enum TFailure : uint8_t { fkGeneral, fkNotFound, fkAccessDenied };
  // Logs the failure with severity 3 and raises its exception (the mutex may be held).
  [[noreturn]] void Fail(std::u16string_view Operation, std::u16string_view Reason,
                         TFailure Kind = fkGeneral);

  // --- Tiles (TdbPageMan.cpp). All "Locked" functions need the mutex.
  // A pinned tile for TileCount tiles from TileNo: cached, read, or (NewTile) created.
  // Old (the tile the site held, or nullptr) is unpinned first. nullptr, Old still
  // pinned, when the tile lies beyond the end and NewTile is false.
  TTdbStoragePage* PinStorageTile(int32_t StorageHdl, int32_t TileCount, int32_t TileNo, bool NewTile,
                                  TTdbStoragePage* Old, int64_t& ReadCount);
  void Unpin(TTdbStoragePage* Tile);
  void UnpinLocked(TTdbStoragePage* Tile);
  // Ends a read through FileHdl; returns the handle when it was retired and this was its
  // last read (the caller closes it outside the mutex), else -1.
  int32_t ReadDoneLocked(TTdbStorage& Storage, int32_t FileHdl);
  // Records the tile as modified (the first client to modify a clean tile owns the
  // change); false when the tile went stale, and the write must find its page again.
  bool MarkModified(TTdbStoragePage* Tile, int32_t ClientHdl);
  TTdbStoragePage* FindLocked(TTdbStorage& Storage, int32_t TileNo);
  void GrowHashLocked(TTdbStorage& Storage);
  void InsertLocked(TTdbStorage& Storage, std::unique_ptr<TTdbStoragePage> Tile);
  std::unique_ptr<TTdbStoragePage> DetachLocked(TTdbStorage& Storage, TTdbStoragePage* Tile);
  void LinkModifiedLocked(TTdbStorage& Storage, TTdbStoragePage* Tile);
  void UnlinkModifiedLocked(TTdbStorage& Storage, TTdbStoragePage* Tile);
  // A tile a flush took as written that the file does not hold after all is
  // ClientHdl's modification again, for a later flush (unless it went stale or was
  // modified again meanwhile).
  void ReclaimUnwrittenLocked(TTdbStoragePage* Tile, int32_t ClientHdl);
  // The end of the update a flush's tiles were written in: they are unpinned, and
  // reclaimed unless it committed.
  void EndFlushUpdate(int32_t ClientHdl, const std::vector<TTdbStoragePage*>& Tiles, bool Committed);
  // Leaves the tile unpinned-and-gone: to the pools if nobody pins it, else stale and
  // orphaned until its last pin goes.
  void DiscardLocked(TTdbStorage& Storage, TTdbStoragePage* Tile);
  // Puts the tile on the evictable list or takes it off, as its state now says; called
  // after every change of a cached tile's pins, owner or loading.
  void NoteEvictableLocked(TTdbStoragePage* Tile);
  std::unique_ptr<TTdbStoragePage> AllocateTileLocked(int32_t Size);
  void ReturnToPoolLocked(std::unique_ptr<TTdbStoragePage> Tile);
  void EnforceCacheLimitLocked();
  void TrimPoolsLocked();
  void ReleaseAllTilesLocked(TTdbStorage& Storage);
  void LogLocked(int16_t Severity, std::u16string_view Msg, std::initializer_list<TdbFormatArg> Args);
  // Finds an open storage by file system and name; 0 when none.
  int32_t FindStorageLocked(TdwFileSystem* FileSystem, const std::u16string& Name);
  int32_t AddStorageLocked(std::unique_ptr<TTdbStorage> Storage);

  std::mutex FCriticalSection;
  std::vector<std::unique_ptr<TTdbFileSystemEntry>> FFileSystems;
  std::vector<std::unique_ptr<TTdbStorage>> FStorages;  // handle = index + 1; empty slots
  std::vector<std::vector<std::unique_ptr<TTdbStoragePage>>> FTileCaches;  // [i]: i x 8192
  std::vector<std::unique_ptr<TTdbStoragePage>> FOrphans;  // stale, still pinned
  TTdbStoragePage* FFirstEvictable = nullptr;  // least recently unpinned
  TTdbStoragePage* FLastEvictable = nullptr;
  TdwLog* FLog = nullptr;
  int64_t FCacheLimit = 0;
  int64_t FCacheSize = 0;
};

// One client's handle on a storage (a table's data, memo, blob or index file). The
// manager and file system are borrowed and must outlive it, as must the cryptor.
// Used by one thread at a time.
class TTdbClientStorage {
 public:
  TTdbClientStorage(TTdbPageManager& PageManager, TdwFileSystem& FileSystem, int32_t ClientHdl,
                    TdwCryptor* Cryptor);
  ~TTdbClientStorage();
  TTdbClientStorage(const TTdbClientStorage&) = delete;
  TTdbClientStorage& operator=(const TTdbClientStorage&) = delete;
  // Same manager, file system and client, no cryptor.
  static std::unique_ptr<TTdbClientStorage> CreateSibling(const TTdbClientStorage& Storage);

  // Opens the storage named Name. Raises ETdbPMStorageNotFound,
  // ETdbPMStorageAccessDenied or ETdbPageManager.
  void Open(bool ReadOnly, bool Exclusive);
  // Creates (truncates) the file Name and opens it.
  void NewStorage();
  // Releases this client's reference; its unflushed tiles are discarded.
  void Close();
  // Writes this client's modified tiles. Raises ETdbPageManager.
  void Flush();
  // Forgets cached tiles (another process changed the file): clean tiles and this
  // client's modified ones; other clients' unflushed tiles are kept.
  void Invalidate();
  // Discards this client's unflushed changes.
  void Undo();
  void UpdateDir();
  bool IsOpen() const { return FStorageHdl != 0; }

  void SetPageCount(int32_t PageCount);
  int32_t GetPageCount();
  void SetPageSize(int32_t PageSize);
  int32_t GetPageSize() const { return FPageSize; }
  int64_t GetSize();

  // Page sites; the caller owns them. They must be freed before this object closes.
  std::unique_ptr<TTdbStoragePageSite> ReadPage(int32_t PageNo);
  std::unique_ptr<TTdbStoragePageSite> NewPage(int32_t PageNo);
  std::unique_ptr<TTdbStoragePageSite> CreatePageSite();

  // Raw file access (no cache, no cipher); the byte count transferred.
  int32_t ReadDirect(int64_t Pos, void* Buffer, int32_t Size);
  int32_t WriteDirect(int64_t Pos, const void* Buffer, int32_t Size);
  // Makes what was written to the file durable (the file system's SyncFile; nothing
  // to do for a container's member, whose commit syncs). False on failure.
  bool Sync();
  // Sets the file's length directly (no cache: the caller invalidates). False on failure.
  bool SetStoredSize(int64_t Size);
  // What the next Flush will change in the file, for a caller that keeps the stored
  // bytes first: this client's modified tiles (numbers ascending, TileSize bytes from
  // TileNo x TileSize each), and the file's stored size (the flush sets it to GetSize()).
  std::vector<int32_t> GetModifiedTiles();
  int32_t GetTileSize() const { return FTileSize; }
  int64_t GetStoredSize();

  const std::u16string& GetName() const { return FName; }
  void SetName(const std::u16string& Value) { FName = Value; }
  bool GetReadOnly();
  bool GetExclusive();
  int32_t GetClientHdl() const { return FPageManClientHdl; }
  int32_t GetStorageHdl() const { return FStorageHdl; }
  TTdbPageManager& GetPageManager() const { return FPageManager; }
  TdwFileSystem& GetFileSystem() const { return FFileSystem; }
  TdwCryptor* GetCryptor() const { return FCryptor; }
  int64_t GetReadCount() const { return FReadCount; }
  // A number that changes whenever any client (this one included) changes the
  // storage's cached contents: equal values mean the pages read in between still
  // hold what they held. Changes of another process appear with Invalidate.
  uint64_t GetChangeCount() const {
    return FChangeCounter ? FChangeCounter->load(std::memory_order_acquire) : 0;
  }

 private:
  friend class TTdbStoragePageSite;
  void AfterOpen(int32_t StorageHdl);
  void CheckOpen() const;

  TTdbPageManager& FPageManager;
  TdwFileSystem& FFileSystem;
  TdwCryptor* FCryptor;
  int32_t FPageSize = 0;
  int32_t FTileSize = 0;  // T of the open storage
  int32_t FPageManClientHdl;
  int32_t FStorageHdl = 0;
  std::u16string FName;
  std::unique_ptr<TTdbStoragePageSite> FWorkPage;
  int64_t FReadCount = 0;
  std::atomic<uint64_t>* FChangeCounter = nullptr;  // the open storage's
};

// A cursor on one page of a client storage (borrowed; must outlive the site). While
// it holds a page the page's tile is pinned. Used by the storage's thread.
class TTdbStoragePageSite {
 public:
  explicit TTdbStoragePageSite(TTdbClientStorage& ClientStorage);
  ~TTdbStoragePageSite();
  TTdbStoragePageSite(const TTdbStoragePageSite&) = delete;
  TTdbStoragePageSite& operator=(const TTdbStoragePageSite&) = delete;

  // An existing page; raises ETdbPageManager "Page no is invalid" outside the file.
  void LoadPage(int32_t PageNo);
  // A page that may lie beyond the end (its new tile is not read).
  void InitPage(int32_t PageNo);
  void UnloadPage();
  // Copies the whole current page to PageNo and moves there.
  void MovePage(int32_t PageNo);
  int32_t GetPageNo() const { return FPageNo; }
  // Whether the site holds PageNo pinned, of the storage open now, and not gone
  // stale (cut off or invalidated): its bytes are there to read without a new load.
  bool Holds(int32_t PageNo) const {
    return PageNo == FPageNo && FStorageTile && FStorageTile->FStorageHdl == FClientStorage.FStorageHdl &&
           FStorageTile->FClientHdl.load(std::memory_order_relaxed) != TTdbStoragePage::StaleClient;
  }

  // The `Count` bytes at `Offset` of page `PageNo` when the site holds that page
  // as LoadPage would leave it (see Holds) and they lie within it, else nullptr: a
  // reader of many small items copies those on the page it stands on without a
  // load and a bounds check per item. Valid while the site keeps the page.
  const uint8_t* HeldBytes(int32_t PageNo, int32_t Offset, int32_t Count) const {
    if (FInitPage || !Holds(PageNo) || Offset < 0 || Count < 0 || int64_t(Offset) + Count > FPageSize) return nullptr;
    return FStorageTile->FMemory.get() + FTileOffset + Offset;
  }

  int8_t ReadInt8(int32_t Offset);
  int16_t ReadInt16(int32_t Offset);
  int32_t ReadInt32(int32_t Offset);
  void WriteInt8(int32_t Offset, int8_t Value);
  void WriteInt16(int32_t Offset, int16_t Value);
  void WriteInt32(int32_t Offset, int32_t Value);
  // 16-bit length n, then n bytes of 8-bit text or n UTF-16 code units.
  // The writers answer the offset just past what they wrote (n + 2, or 2n + 2 bytes
  // on); a text longer than 65535 units raises.
  std::string ReadWPAnsiString(int32_t Offset);
  std::u16string ReadWPWideString(int32_t Offset);
  int32_t WriteWPAnsiString(int32_t Offset, std::string_view Value);
  int32_t WriteWPWideString(int32_t Offset, std::u16string_view Value);

  void Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyFrom(TTdbStoragePageSite& Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count);

  // The page's bytes, valid while the site holds the page.
  uint8_t* GetMemory();
  uint8_t* GetAddress(int32_t Offset) { return GetMemory() + Offset; }
  // Marks the page's tile modified by this client; every write calls it.
  void Modify();
  std::unique_ptr<TTdbStoragePageSite> CreateSibling();

 private:
  void Locate(int32_t PageNo, bool NewTile);
  // The page's bytes for [Offset, Offset + Count), the page located again first when
  // its tile went stale; raises outside the page or when no page is held.
  uint8_t* Bytes(int32_t Offset, int32_t Count);
  uint8_t* WritableBytes(int32_t Offset, int32_t Count);
  [[noreturn]] void InvalidPage(int32_t PageNo);

  TTdbClientStorage& FClientStorage;
  int32_t FPageNo = -1;
  int32_t FTileOffset = 0;
  int32_t FPageSize = 0;  // of the page held
  bool FInitPage = false;  // placed by InitPage: a stale tile beyond the end is made anew
  TTdbStoragePage* FStorageTile = nullptr;
};

}  // namespace tdb
