// The single-file container: one operating-system file that holds a small file system
// of its own (a tree of directories and member files, each member file a chain of
// fixed-size tiles), reached through the engine's file-system interface.
//
// Layout on disk (little-endian): tile 0 starts with a 1024-byte header (magic,
// version, tile size, tile count, root directory size, free-list head, change counter,
// ten lock bytes at 768..777); the header and the allocation table (one 32-bit
// successor entry per tile) form the "master file", itself a tile chain starting at
// tile 0. Directories are member files made of 109-byte entries; the root directory
// starts at tile 1.
//
// Sharing: one TdwCompoundFileImpl per file and process, shared by every
// TdwCompoundFileIntf that opens the file. Each client opens read and write brackets;
// the implementation's recursive mutex is held from a granted Begin to its End, and
// other processes are excluded with open-file-description locks on the lock bytes
// (a reader holds one of the ten bytes, a writer all ten). The header's change counter
// tells a process whether its cached tiles are stale when it takes a lock. A
// background thread per implementation flushes and gives idle locks back every 50 ms.
//
// Relies on: TdwOSFileSystem for the container file itself (positioned I/O, byte-range
// locks, emulated sharing modes) and the engine errors of the foundation layer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "dwFileSystem.h"

namespace tdb {

constexpr uint32_t dwCompoundFileMagic = 0x39E47581;
constexpr int32_t dwCompoundFileVersion = 1;
constexpr int32_t dwDefaultTileSize = 8192;
constexpr int32_t dwNoTile = INT32_MIN;      // 0x80000000: no tile / free entry
constexpr int32_t dwEndOfChain = -1;
constexpr int32_t dwHeaderAreaSize = 1024;   // header area at the start of the master file
constexpr int32_t dwDirEntrySize = 109;
constexpr int32_t dwMaxNameLength = 79;
constexpr int64_t dwLockBytesStart = 768;
constexpr int64_t dwLockBytesEnd = 778;      // exclusive
constexpr int64_t dwPresenceByte = 1023;     // every open holds a shared lock on it
constexpr int32_t dwFirstMemberHandle = 32;  // member handle = list index + 32
constexpr int16_t dwCompoundFileErrorCode = 0;

// Header field offsets.
enum TdwHeaderField : int32_t {
  hfMagic = 0,
  hfVersion = 4,
  hfTileSize = 8,
  hfTileCount = 12,
  hfRootDirSize = 16,
  hfFreeListHead = 20,
  hfChangeCounter = 24,
};

enum TdwFilePageFlag : uint8_t {
  fpfUnused = 1,
  fpfNew = 2,
  fpfModified = 4,
  fpfLocked = 8,
};

enum TdwPhysicalLockType : uint8_t { pltNone, pltRead, pltWrite };

// Directory entry attribute bit: the entry is a directory.
constexpr uint8_t dwAttrDirectory = 1;

// One 109-byte directory entry, decoded. Name is in the 8-bit code page (1252).
struct TdwDirEntry {
  std::string Name;
  uint8_t Attributes = 0;
  int64_t Size = 0;
  double Created = 0;
  double Modified = 0;
  int32_t StartTile = dwNoTile;

  bool IsFree() const { return Name.empty(); }
  bool IsDirectory() const { return (Attributes & dwAttrDirectory) != 0; }
};

// Encodes/decodes an entry; Decode raises EdwCompoundFileError for a name without
// terminator (FileName names the container in the message).
void EncodeDirEntry(const TdwDirEntry& Entry, uint8_t* Out);
TdwDirEntry DecodeDirEntry(const uint8_t* In, const std::u16string& FileName);

// Case-insensitive equality of two names in code page 1252.
bool SameEntryName(std::string_view A, std::string_view B);

// The current local time as days since 30 December 1899 (fraction = time of day).
double NowAsDateDouble();
// A date double as a packed DOS date and time (date in the high 16 bits).
int32_t DateDoubleToFileDate(double Value);

// Little-endian loads and stores.
inline int32_t LoadLE32(const uint8_t* P) {
  return static_cast<int32_t>(uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 |
                              uint32_t(P[3]) << 24);
}
inline void StoreLE32(uint8_t* P, int32_t V) {
  const auto U = static_cast<uint32_t>(V);
  P[0] = uint8_t(U); P[1] = uint8_t(U >> 8); P[2] = uint8_t(U >> 16); P[3] = uint8_t(U >> 24);
}
inline int64_t LoadLE64(const uint8_t* P) {
  return int64_t(uint64_t(uint32_t(LoadLE32(P))) | uint64_t(uint32_t(LoadLE32(P + 4))) << 32);
}
inline void StoreLE64(uint8_t* P, int64_t V) {
  StoreLE32(P, int32_t(uint64_t(V))); StoreLE32(P + 4, int32_t(uint64_t(V) >> 32));
}

// A cached tile of one virtual file. Owned by the virtual file; the links are
// borrowed pointers into the same file's slots.
struct TdwTileSlot {
  int32_t TileNo = dwNoTile;
  int64_t StartPos = 0;
  uint8_t Flags = 0;
  std::unique_ptr<uint8_t[]> Data;
  TdwTileSlot* Next = nullptr;   // newer
  TdwTileSlot* Prev = nullptr;   // older
};

class TdwCompoundFileImpl;
class TdwVirtualDirectory;

// One open member file (also the base of the master file and of directories). Owned
// by the implementation's FVirtualFiles; the parent directory is borrowed and kept
// alive by this file's reference on it. Called only inside a bracket, i.e. with the
// implementation's mutex held.
//
// Finding tile n of the file costs the same at any size: the file keeps the tiles of
// its chain as far as it has walked it (its tile map), and its cached slots indexed
// by tile. The map is a prefix of the chain on disk as this process last saw it: a
// commit only appends to chains, a truncation cuts the map with the chain, and
// whatever may have changed a chain otherwise (another process's commit, a change
// taken back, a directory entry read again) clears it, to be walked again on use.
class TdwVirtualFile {
 public:
  TdwVirtualFile(TdwCompoundFileImpl& CompoundFile, TdwVirtualDirectory* Directory,
                 int32_t DirIndex);
  virtual ~TdwVirtualFile();
  TdwVirtualFile(const TdwVirtualFile&) = delete;
  TdwVirtualFile& operator=(const TdwVirtualFile&) = delete;

  // Bytes copied; nothing for a negative position or one beyond the size.
  int32_t Read(int64_t Pos, void* Data, int32_t Count);
  int32_t Write(int64_t Pos, const void* Data, int32_t Count);
  int64_t GetSize();
  int32_t GetStartPageNo();
  // Sets the chain length for Size (truncation or growth) and records the result in
  // the directory entry.
  void SetFileSize(int64_t Size);

  // Writes the modified tiles (oldest slot first); with Release drops every slot
  // that is not pinned.
  void Commit(bool Release);
  // Commits and records start tile and size where they are kept.
  virtual void Flush();
  // Forgets everything cached from disk (another process wrote).
  virtual void Invalidate();
  // Pins the slot of byte Pos (the header tile of the master file).
  void PinSlot(int64_t Pos);
  // Start tile and size are reloaded from where they are kept on next use.
  void ForgetPlacement() { FSize = -1; }

  TdwVirtualDirectory* GetDirectory() const { return FDirectory; }
  int32_t GetDirIndex() const { return FDirIndex; }
  int32_t FRefCount = 0;  // open handles, plus open children for a directory
  bool FHeldExclusive = false;  // its one open handle was asked with fmShareExclusive
  // Length of the chain in tiles (bounded walk).
  int32_t ChainLength();
  // The tile that holds tile Index of the file (0 the first), walking the chain only
  // past the tiles already known; raises when the chain is shorter or leaves the
  // container.
  int32_t TileOfIndex(int64_t Index);

 protected:
  virtual void LoadPlacement();  // start tile and size from where they are kept
  void CheckChain();
  // The slot of byte Pos; Overwrite: the caller writes the whole tile, so a tile not
  // cached is not read first.
  TdwTileSlot* GetSlot(int64_t Pos, bool ForWrite, bool Overwrite = false);
  TdwTileSlot* FindSlot(int64_t Pos) const;  // the cached slot of byte Pos, if any
  TdwTileSlot* TakeSlot();
  void ReleaseSlot(TdwTileSlot* Slot);
  void IndexSlot(TdwTileSlot* Slot);
  void ReleaseAllSlots(bool KeepPinned);
  int32_t LastTile();
  // The chain's first Length tiles stay known (0: none), after the chain was cut
  // there or may have changed beyond.
  void CutTileMap(size_t Length) { FTileMap.resize(std::min(FTileMap.size(), Length)); }

  TdwCompoundFileImpl& FCompoundFile;
  TdwVirtualDirectory* FDirectory;
  int32_t FDirIndex;
  int32_t FStartPageNo = dwEndOfChain;
  int64_t FSize = -1;  // -1: reload from where it is kept
  TdwTileSlot* FFirstPageSlot = nullptr;  // oldest
  TdwTileSlot* FLastPageSlot = nullptr;   // newest
  std::vector<TdwTileSlot*> FSlotOfTile;  // by tile index within the file; nullptr: not cached
  std::vector<int32_t> FTileMap;          // the chain's tiles from the first, as far as known
  std::vector<std::unique_ptr<TdwTileSlot>> FSlotStore;  // every slot ever made
  std::vector<TdwTileSlot*> FFreeSlots;                  // released, ready for reuse
  int32_t FSlotsInUse = 0;
  int32_t FWalkDepth = 0;  // nested chain walks (the master file walks itself)
  bool FCommitting = false;

  friend class TdwCompoundFileImpl;
};

// The header and the allocation table. Its size is always 1024 + 4 x TileCount.
class TdwMasterFile : public TdwVirtualFile {
 public:
  explicit TdwMasterFile(TdwCompoundFileImpl& CompoundFile)
      : TdwVirtualFile(CompoundFile, nullptr, -1) {}
  void Flush() override;
  void Invalidate() override;
  // The pinned header tile (read on first use).
  TdwTileSlot& HeaderSlot();

 protected:
  void LoadPlacement() override;
};

// A directory: an array of 109-byte entries. The root has no parent.
class TdwVirtualDirectory : public TdwVirtualFile {
 public:
  using TdwVirtualFile::TdwVirtualFile;
  void Flush() override;

  int32_t GetEntryCount();
  TdwDirEntry ReadEntry(int32_t Index);
  void WriteEntry(int32_t Index, const TdwDirEntry& Entry);
  // First entry at or after Start matching Pattern ("*..." any used entry, "" the first
  // free entry, else the name ignoring case); -1 when none.
  int32_t FindEntry(std::string_view Pattern, int32_t Start = 0);
  // A free entry's index, appending one when none is free.
  int32_t FreeEntryIndex();

 protected:
  void LoadPlacement() override;
};

// The rollback journal of one container: a file beside it (the container's name with
// ".undo" appended) that holds the before-images of the tiles a change overwrites,
// made durable before the container is touched, and invalidated when the change is
// durable. Design and reasons are in dwCompoundFile_Journal.cpp. Owned by the
// implementation and used under its mutex while it holds the physical write lock (or
// the exclusive open); the file system is the implementation's.
// The directory part of an operating-system path ("" for a bare name).
std::u16string DirectoryOfPath(const std::u16string& Path);

class TdwJournal {
 public:
  explicit TdwJournal(TdwCompoundFileImpl& CompoundFile) : FCompoundFile(CompoundFile) {}
  ~TdwJournal();
  TdwJournal(const TdwJournal&) = delete;
  TdwJournal& operator=(const TdwJournal&) = delete;

  // Starts a change if none runs: opens (or creates) the journal and notes the
  // container's length, to which a rollback cuts it back.
  void Begin();
  bool GetActive() const { return FActive; }
  // Before tiles are overwritten: the before-images of those not saved yet that lie
  // within the container's original length go to the journal, which is synced.
  void BeforeWrite(std::span<const int32_t> Tiles);
  // The commit point: syncs the container, then invalidates the journal and syncs it.
  void Commit();
  // Puts every saved before-image back, cuts the container to its original length,
  // syncs it, and invalidates the journal.
  void Rollback();
  // Whether a journal that a writer left behind (it died or lost power) lies beside
  // the container; only asks.
  bool IsHot();
  // Rolls a hot journal back; the caller holds the write lock.
  void Recover();
  // Closes the journal and removes its file unless it is hot; the caller holds the
  // write lock.
  void RemoveIfEmpty();
  // Without syncing a change is still all-or-nothing when the process dies, but not
  // when the system loses power.
  void SetSynchronous(bool Value) { FSynchronous = Value; }
  bool GetSynchronous() const { return FSynchronous; }
  // Closes the journal file (kept open between changes).
  void Close();
  // The checksum of the journal's header (Seed 0) and records (salted with the nonce);
  // for tools and tests that build journals.
  static uint32_t RecordChecksum(uint32_t Seed, const uint8_t* Data, size_t Count);
  // A fresh nonce for one change (any thread); other journals of the engine use it too.
  static uint32_t NewNonce();

 private:
  std::u16string JournalName() const;
  // Puts the before-images back (OwnHeader: this change's header, else the one on
  // disk); false when there is no valid header.
  bool Replay(int32_t Handle, const uint8_t* OwnHeader = nullptr);
  void CloseIfStale();
  bool Invalidate(int32_t Handle);
  void Sync(int32_t Handle, const std::u16string& What);
  [[noreturn]] void RaiseIO(const std::u16string& Text);

  TdwCompoundFileImpl& FCompoundFile;
  int32_t FHandle = -1;
  bool FActive = false;
  bool FSynchronous = true;
  uint32_t FNonce = 0;
  int64_t FOriginalSize = 0;
  int64_t FJournalSize = 0;
  uint8_t FHeader[32] = {};  // the running change's header
  std::vector<bool> FSaved;  // tiles whose before-image is in the journal
};

// One container file as opened in this process. Shared by its clients (see
// TdwCompoundFileIntf); every method runs with the mutex held by the caller's bracket
// unless it says otherwise.
class TdwCompoundFileImpl {
 public:
  // FileSystem (borrowed, may be nullptr for the operating system's own) is the one
  // the container file and its journal are reached through; tests inject faults there.
  TdwCompoundFileImpl(std::u16string FileName, bool ReadOnly, bool Exclusive,
                      TdwOSFileSystem* FileSystem = nullptr);
  ~TdwCompoundFileImpl();
  TdwCompoundFileImpl(const TdwCompoundFileImpl&) = delete;
  TdwCompoundFileImpl& operator=(const TdwCompoundFileImpl&) = delete;

  // Opening and closing the operating-system file (the client opens it through
  // its entry; see TdwCompoundFileIntf).
  void Open(int32_t ClientHdl);
  void Close(int32_t ClientHdl);
  bool GetIsOpen() const { return FHandle >= 0; }

  // Client entries (thread-safe). AllocateClient answers 0 when the file is closed (its
  // last client closed it); AllocateFirstClient takes no lock and serves only an
  // implementation that no other thread can reach yet.
  int32_t AllocateClient();
  int32_t AllocateFirstClient();
  void ReleaseClient(int32_t ClientHdl);
  // True when no client but ClientHdl is connected.
  bool IsLastClient(int32_t ClientHdl);

  // Brackets (thread-safe): a granted Begin keeps the mutex until its End.
  bool BeginRead(int32_t ClientHdl);
  bool BeginWrite(int32_t ClientHdl);
  void EndRead(int32_t ClientHdl);
  void EndWrite(int32_t ClientHdl);
  // Flushes and gives back a physical lock no bracket needs. Caller holds the mutex.
  void ReleaseIdleLocks();

  // Changes (caller holds the write bracket). CommitChanges writes every change and
  // makes it durable in one step; on failure it takes every change since the last
  // commit back and raises. RollbackChanges takes them back. BeginChanges and
  // EndChanges group what lies between into one change (see TdwFileSystem::BeginUpdate).
  void CommitChanges();
  void RollbackChanges();
  // Raises the error a background commit left for ClientHdl first.
  void BeginChanges(int32_t ClientHdl);
  void EndChanges(bool Commit);
  bool GetInChanges() const { return FChangeDepth > 0; }
  // Kept until the outermost change ends (see TdwFileSystem::WhenUpdateEnds).
  void AddChangeEndHandler(TdwFileSystem::TUpdateEnd Done) { FChangeEndHandlers.push_back(std::move(Done)); }
  std::vector<TdwFileSystem::TUpdateEnd> TakeChangeEndHandlers() { return std::exchange(FChangeEndHandlers, {}); }
  TdwJournal& GetJournal() { return FJournal; }
  // An error that could not be raised where it happened (a close called from a
  // destructor, the background thread). Outside a change it is kept for every client
  // that wrote since the last commit (every client when none did), so that the one
  // whose writes were taken back hears of it, whichever client calls next;
  // TakeDeferredError hands a client its error and forgets it.
  void DeferError(std::exception_ptr Error);
  std::exception_ptr TakeDeferredError(int32_t ClientHdl);
  // Raises a deferred error as the container's error.
  [[noreturn]] static void RaiseDeferred(std::exception_ptr Error);
  // Whether ClientHdl wrote since the last commit.
  bool HasUncommittedWrites(int32_t ClientHdl);
  std::recursive_mutex& GetMutex() { return FCriticalSection; }
  TdwPhysicalLockType GetPhysicalLockType() const { return FPhysicalLockType; }

  // Header fields (from the cached header tile).
  int32_t GetTileSize() const { return FTileSize; }
  int32_t GetTileCount();
  int32_t GetRootDirSize();
  int32_t GetFreeListHead();
  uint32_t GetChangeCounter();
  void SetHeaderField(TdwHeaderField Field, int32_t Value, bool MarkModified = true);

  // Allocation table.
  int32_t GetAllocEntry(int32_t Tile);
  void SetAllocEntry(int32_t Tile, int32_t Value);
  // Appends n tiles after tile Last (a new chain when Last < 0); returns the first.
  int32_t AllocateTiles(int32_t Count, int32_t Last);
  void FreeChain(int32_t FirstTile);
  // Raises when the free list is circular, leaves the container or runs through a
  // chain in use; checked once after every open or refresh, before the first tile is
  // taken from it.
  void ValidateFreeList();
  // Takes free tiles off the end of the container while the last tile heads the free
  // list.
  void ShrinkToFreeList();
  // Gives the allocation table's tiles past what the tile count needs to the free
  // list; true when there were any.
  bool ShortenMasterFile();
  int32_t GetFreePagesCount();

  // Raw tile I/O on the container file. Writes are kept in memory (staged) until the
  // change is committed or they grow past StageLimit bytes; reads see staged tiles.
  // A read error or a tile cut short inside the file raises.
  void ReadTile(int32_t Tile, uint8_t* Buffer);
  void ReadTiles(int32_t First, int32_t Count, uint8_t* Buffer);  // consecutive tiles
  void WriteTile(int32_t Tile, const uint8_t* Buffer, int32_t FileStart);
  // Writes consecutive tiles First, First+1, ... from separate buffers in as few
  // calls as possible: the operating system caches (and later reads) large writes
  // much faster than a stream of tile-sized ones.
  void WriteTiles(int32_t First, std::span<const uint8_t* const> Buffers, int32_t FileStart);
  // Sets the file's length to the tile count (growing always, shrinking on request);
  // while a change runs, shrinking waits for its commit.
  void SetOSFileEnd(bool AllowShrink);
  // Writes the staged tiles (their before-images first) without committing.
  void WriteStaged();
  // Reads bytes of the container file that lie inside it, raising on failure.
  void ReadRaw(int64_t Pos, uint8_t* Buffer, int32_t Count, bool ZerosPastEnd);
  // Writes one tile as it stands (tile 0 around the lock bytes), no journal.
  void WriteTileRaw(int32_t Tile, const uint8_t* Buffer, int32_t FileStart);
  static constexpr size_t StageLimit = size_t(8) << 20;

  // Raises the "damaged" error; Detail is English text.
  [[noreturn]] void RaiseDamaged(const std::u16string& Detail);

  // Virtual files.
  TdwMasterFile& GetMasterFile() { return *FMasterFile; }
  TdwVirtualDirectory& GetRootDir() { return *FRootDir; }
  // Resolves a directory path ("" or "\" the root); nullptr when it does not resolve.
  TdwVirtualDirectory* ResolveDir(const std::string& DirPath);
  // The object of entry Index in Directory, created on first use.
  TdwVirtualFile* GetVirtualFile(TdwVirtualDirectory& Directory, int32_t Index);
  TdwVirtualFile* FindOpenFile(TdwVirtualDirectory* Directory, int32_t Index);
  // Flushes and drops objects nobody references.
  void DropUnused();
  void FlushAll();
  void InvalidateAll();
  bool HasOpenFiles();
  bool IsVirtualFile(const TdwVirtualFile* File) const;

  const std::u16string& GetFileName() const { return FFileName; }
  bool GetReadOnly() const { return FReadOnly; }
  bool GetExclusive() const { return FExclusive; }
  TdwOSFileSystem& GetOSFileSystem() { return *FFileSystem; }
  int32_t GetHandle() const { return FHandle; }
  bool SameFile(dev_t Device, ino_t Inode) const { return FDevice == Device && FInode == Inode; }
  // Every process that has the container open (not exclusively) holds a shared lock on
  // the presence byte (in the reserved header area, never read or written). ClaimSole
  // turns this process's into an exclusive one: true when no other process has the
  // file open; when refused, the shared lock is kept as it was. ShareAgain undoes it.
  bool ClaimSole();
  void ShareAgain();

  // Physical lock attempts (tests shorten the pauses between sweeps).
  void SetLockRetries(int32_t Retries) { FLockRetries = Retries; }

  // Slots a file keeps before its changes go to the staged tiles and its slots are
  // released (see TdwVirtualFile::TakeSlot).
  static constexpr size_t MaxCachedSlots = 1024;

 private:
  struct TLockEntry {
    int16_t ReadLocks = -1;
    int16_t WriteLocks = -1;
    bool Wrote = false;               // a write bracket since the last commit
    std::exception_ptr Deferred;      // an error this client has not heard of yet
  };

  void ValidateHeader(const uint8_t* Header, int64_t OSFileSize);
  // Rolls back a journal that a dead writer left, once a physical lock is newly held;
  // false when the write lock for it cannot be had now (the caller's lock is kept).
  bool RecoverHotJournal();
  bool AnyUnsavedChange();
  void MarkChain(int32_t Start, std::vector<uint8_t>& Marks, const std::u16string& Owner);
  void MarkDirectory(TdwVirtualDirectory& Dir, std::vector<uint8_t>& Marks, int32_t Depth);
  // After a rollback that failed: rolls back from the journal on disk again while the
  // write lock is still held (raises while the cause persists).
  void RepairIfBroken();
  void OverlayStaged(int32_t First, int32_t Count, uint8_t* Buffer);
  void ClearStaged();
  bool TakeReadLock();
  bool TakeWriteLock();
  void ReleasePhysicalLock();
  void Refresh();
  void StartThread();
  void StopThread();
  void ThreadExecute();
  TLockEntry& Entry(int32_t ClientHdl);
  bool AnyOtherBracket(int32_t ClientHdl, bool WritersOnly);
  bool AnyBracket(bool WritersOnly);
  void DropVirtualFile(size_t Index);
  void DropAll();

  std::u16string FFileName;
  int32_t FTileSize = dwDefaultTileSize;
  int32_t FHandle = -1;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  TdwOSFileSystem FOwnFileSystem;
  TdwOSFileSystem* FFileSystem;  // FOwnFileSystem or a borrowed one
  TdwJournal FJournal{*this};
  struct TStagedTile {
    std::unique_ptr<uint8_t[]> Data;
    int32_t FileStart;
  };
  std::map<int32_t, TStagedTile> FStaged;  // tile number -> bytes to write
  std::vector<std::unique_ptr<uint8_t[]>> FStagePool;  // buffers of written staged tiles
  bool FShrinkPending = false;
  bool FCounterPending = false;
  bool FFreeListValid = false;   // checked since the last open or refresh  // the change counter must rise with the next write
  int32_t FChangeDepth = 0;    // nested BeginChanges
  bool FChangeFailed = false;  // an inner EndChanges(false), or an error deferred meanwhile
  std::exception_ptr FChangeError;
  std::vector<TdwFileSystem::TUpdateEnd> FChangeEndHandlers;  // told when the outermost change ends
  bool FSynchronousOnOpen = true;
  bool FBroken = false;        // a rollback failed: the journal on disk is all that is sound
  TdwMasterFile* FMasterFile = nullptr;     // owned by FVirtualFiles[0]
  TdwVirtualDirectory* FRootDir = nullptr;  // owned by FVirtualFiles[1]
  std::vector<std::unique_ptr<TdwVirtualFile>> FVirtualFiles;
  std::vector<TLockEntry> FLocks;
  TdwPhysicalLockType FPhysicalLockType = pltNone;
  int64_t FLockPosition = dwLockBytesStart;
  int32_t FLockRetries = 100;
  std::recursive_mutex FCriticalSection;
  std::thread FCompoundFileThread;
  std::mutex FThreadMutex;
  std::condition_variable FThreadWake;
  bool FThreadTerminated = false;
  bool FReadOnly;
  bool FExclusive;
  std::u16string FDelimiter = u"\\";

  friend class TdwCompoundFileIntf;
};

// Callback of the consistency check: the member path and the defect's text.
using TdwCompoundFileDefectEvent =
    std::function<void(const std::u16string& FilePath, const std::u16string& Msg)>;

// A client's view of a container: a TdwFileSystem whose files are the container's
// member files (paths with backslashes, names compared ignoring case). Owns its
// member-file handles; shares the implementation with the other clients of the same
// file in this process.
//
// Threads: Open, Close and the setters are called by the owner while no other thread
// uses the object. Everything else may be called by several threads at once (sessions
// whose storages share this client): the handle table has its own mutex, every member
// file is reached again under the bracket, and the last error is kept per thread, as
// the operating system keeps it.
class TdwCompoundFileIntf : public TdwFileSystem {
 public:
  explicit TdwCompoundFileIntf(std::u16string FileName = u"");
  ~TdwCompoundFileIntf() override;

  std::u16string GetBaseDirectory() override;
  int32_t GetPageSize() override;
  void SetPageSize(int32_t Value) override { FPageSize = Value; }
  void SetLastError(uint32_t Value) override;
  void Open() override;
  void Close() override;
  bool SupportsExclusiveFiles() override { return false; }
  uint32_t GetLastError() override;
  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int64_t GetFileSize(int32_t Handle) override;
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool EndOfFile(int32_t Handle, int64_t Pos) override;
  void CloseFile(int32_t Handle) override;
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  bool FindFirstFile(const std::u16string& Path, uint32_t Attr, TdwFindFileRec& FindFileRec) override;
  bool FindNextFile(TdwFindFileRec& FindFileRec) override;
  void FindFileClose(TdwFindFileRec& FindFileRec) override;
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  std::u16string ExpandFileName(const std::u16string& FileName) override;
  bool ForcePath(const std::u16string&) override { return true; }

  // Brackets on the whole container (see TdwCompoundFileImpl).
  bool BeginRead();
  void EndRead();
  bool BeginWrite();
  void EndWrite();

  // Groups the changes up to EndUpdate into one atomic, durable change (see
  // TdwFileSystem). BeginUpdate raises when the write lock cannot be had.
  void BeginUpdate() override;
  void EndUpdate(bool Commit) override;
  bool WhenUpdateEnds(TUpdateEnd Done) override;
  // Whether commits sync the container and its journal (durable, the default) or
  // not (faster; a change survives the process dying but not the system).
  void SetSynchronous(bool Value) override;
  bool GetSynchronous() const override { return FSynchronous; }
  // The file system the container is reached through by an implementation this
  // client creates (borrowed; nullptr for the operating system's own).
  void SetOSFileSystem(TdwOSFileSystem* Value) { FOSFileSystem = Value; }

  void SetSharedAccess(bool Value);
  bool GetSharedAccess() const { return FSharedAccess; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  const std::u16string& GetFileName() const { return FFileName; }
  void SetFileName(const std::u16string& Value) { FFileName = Value; }
  bool GetIsOpen() const { return FCompoundFileImpl != nullptr; }
  TdwCompoundFileImpl* GetImpl() const { return FCompoundFileImpl.get(); }

  // Writes a new, empty container under the file name with the page size as tile
  // size.
  void NewFile();
  // True when the file starts with the container magic, or cannot be opened.
  static bool IsCompoundFile(const std::u16string& FileName);
  bool HasOpenFiles();

  // Maintenance.
  void Compress();
  // The file system Compress deletes and renames the container files through (tests
  // inject failures); borrowed, nullptr for the operating system's own.
  void SetMaintenanceFileSystem(TdwFileSystem* Value) { FMaintenanceFileSystem = Value; }
  void ExportFile(const std::u16string& FilePath, const std::u16string& Target);
  void ExportFiles(const std::u16string& Mask, const std::u16string& DirName, bool Recurse);
  int32_t PerformCheck(const TdwCompoundFileDefectEvent& OnCompoundFileDefect);

  // Inspection.
  int32_t GetPageCount();
  int32_t GetFreeListPage();
  int32_t GetFreePagesCount();
  int32_t GetSuccessorPage(int32_t PageNo);
  int32_t GetFirstPageNo(const std::u16string& FilePath);
  void GetPageData(int32_t PageNo, std::vector<uint8_t>& Data);

 private:
  class TBracket;
  void CheckOpen(bool ForWriting);
  TdwVirtualFile* FileOf(int32_t Handle);
  int32_t AddHandle(TdwVirtualFile* File);
  void ReleaseHandle(int32_t Handle);
  // When a commit of this client's writes failed unheard (a member's close, the
  // background thread) and was taken back: sets the client's last error to its code,
  // forgets it and answers true. A write bracket is refused then, so that no write
  // lands silently on a container without the earlier ones.
  bool ReportLostCommit();
  bool Fail(uint32_t Code) { SetLastError(Code); return false; }
  int32_t OpenMember(const std::string& Path, bool Create, bool Exclusive = false);
  bool RemoveEntry(const std::u16string& Path, bool Directory);
  bool IsWritable() const;

  std::shared_ptr<TdwCompoundFileImpl> FCompoundFileImpl;
  int32_t FClientHdl = 0;
  bool FReadOnly = false;
  bool FExclusive = false;
  std::mutex FHandleLock;                     // guards FFileHandles
  std::vector<TdwVirtualFile*> FFileHandles;  // borrowed; nullptr for a free handle
  std::mutex FErrorLock;                      // guards FLastErrors
  // Last error of each thread that has one pending (few threads, so a short list).
  std::vector<std::pair<std::thread::id, uint32_t>> FLastErrors;
  int32_t FPageSize = dwDefaultTileSize;
  std::u16string FFileName;
  bool FSharedAccess = true;
  TdwFileSystem* FMaintenanceFileSystem = nullptr;
  TdwOSFileSystem* FOSFileSystem = nullptr;
  bool FSynchronous = true;
};

// A read or write bracket for the length of one operation; a refused bracket sets
// the client's last error to 32.
class TdwCompoundFileIntf::TBracket {
 public:
  TBracket(TdwCompoundFileIntf& Intf, bool Write) : FIntf(Intf), FWrite(Write) {
    if (Write && Intf.ReportLostCommit()) {
      FGranted = false;
      return;
    }
    FGranted = Write ? Intf.BeginWrite() : Intf.BeginRead();
    if (!FGranted) Intf.SetLastError(ERROR_SHARING_VIOLATION);
  }
  ~TBracket() {
    if (!FGranted) return;
    if (FWrite) FIntf.EndWrite(); else FIntf.EndRead();
  }
  TBracket(const TBracket&) = delete;
  TBracket& operator=(const TBracket&) = delete;
  explicit operator bool() const { return FGranted; }

 private:
  TdwCompoundFileIntf& FIntf;
  bool FWrite;
  bool FGranted;
};

// Splits a member path into its directory part and its name (both 8-bit); raises the
// input/output error for a malformed name.
void SplitMemberPath(const std::string& Path, std::string& DirPart, std::string& Name);

}  // namespace tdb
