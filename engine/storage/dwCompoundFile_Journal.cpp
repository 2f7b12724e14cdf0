// Container changes that survive crashes: staging of tile writes, the rollback
// journal, commit and rollback, and the recovery of a journal left by a writer that
// died.
//
// Why a rollback journal. The container's format has no room for a second copy of
// anything, and a container that no crash touched must stay byte for byte what it
// was, so the journal lives beside the container (its name with ".undo" appended) and
// holds only before-images. A change runs while this process holds the physical write
// lock (or the exclusive open):
//   1. Tile writes are staged in memory (reads see them) and the container is not
//      touched. Past StageLimit bytes they are spilled early by steps 2 and 3.
//   2. The before-images of the staged tiles that lie within the container's length
//      at the start of the change, and were not saved before, are appended to the
//      journal, which is synced.
//   3. The staged tiles are written to the container.
//   4. Commit: the container is synced, then the journal's header is overwritten with
//      zeros and synced. That sync returning is the commit point: a commit that fails
//      before it (the last sync included) is taken back and reported as failed.
// A small change therefore costs three syncs (journal, container, journal), never a
// copy of the container; tiles that the change appends need no before-image, since a
// rollback cuts the container back to its original length. Shrinking the container
// waits for the commit, so no before-image is ever needed for a cut-off tile.
//
// Rollback (a failed commit in this process, or a hot journal found by the next
// opener): every valid before-image is written back, the container is cut to its
// original length and synced, and only then is the journal's header zeroed. A journal
// is hot when it holds a valid header. The file stays between changes (records of an
// earlier change fail their checksum, which carries that change's nonce) and goes
// with the last user of the container. Each record carries a checksum salted with the
// journal's nonce, and replay stops at the first record that fails it: a record torn
// by a crash was never followed by container writes (step 2 syncs before step 3).
//
// Locking: a live writer holds all ten lock bytes from step 1 to step 4, so a process
// that newly gets any lock byte and finds a hot journal knows its writer is gone. It
// takes the write lock, rolls back and only then reads the header; readers never see
// a half-rolled-back file. Other processes' cached tiles match the rolled-back state,
// since the change counter on disk returns to the value they saw.
//
// Without syncing (SetSynchronous(false)) steps 2 to 4 skip their syncs: a change is
// still all-or-nothing when the process dies, but not when the system loses power.
//
// Journal layout (little-endian): a 32-byte header (magic, version 1, nonce, tile size,
// original container length as int64, checksum of the bytes before it), then records
// of tile number (int32), checksum (uint32) and the tile's bytes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tdb {

namespace {

constexpr uint32_t JournalMagic = 0xD9B5C3A7;
constexpr int32_t JournalVersion = 1;
constexpr int32_t JournalHeaderSize = 32;
constexpr int32_t RecordHeaderSize = 8;

uint32_t Checksum(uint32_t Seed, const uint8_t* Data, size_t Count) {
  uint64_t H = 0x9E3779B97F4A7C15ull ^ Seed;
  size_t I = 0;
  for (; I + 8 <= Count; I += 8) {
    uint64_t W;
    std::memcpy(&W, Data + I, 8);
    H = (H ^ W) * 0xFF51AFD7ED558CCDull;
    H ^= H >> 32;
  }
  for (; I < Count; ++I) H = (H ^ Data[I]) * 0x100000001B3ull;
  H ^= H >> 29;
  return uint32_t(H ^ (H >> 32));
}

}  // namespace

// A nonce per change: a per-process random seed (drawn once; drawing from the device
// costs more than a small commit) mixed with a sequence number and the clock.
uint32_t TdwJournal::NewNonce() {
  static const uint64_t Seed = [] {
    std::random_device Device;
    return (uint64_t(Device()) << 32) ^ Device() ^ uint64_t(getpid());
  }();
  static std::atomic<uint64_t> Sequence{0};
  uint64_t X = Seed + ++Sequence * 0x9E3779B97F4A7C15ull +
               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  X ^= X >> 31;
  X *= 0xBF58476D1CE4E5B9ull;
  X ^= X >> 29;
  return uint32_t(X ^ (X >> 32));
}

std::u16string DirectoryOfPath(const std::u16string& Path) {
  const size_t Slash = Path.find_last_of(u'/');
  if (Slash == std::u16string::npos) return u"";
  return Slash == 0 ? u"/" : Path.substr(0, Slash);
}

// ---------------------------------------------------------------------------
// The journal file.

TdwJournal::~TdwJournal() { Close(); }

uint32_t TdwJournal::RecordChecksum(uint32_t Seed, const uint8_t* Data, size_t Count) {
  return Checksum(Seed, Data, Count);
}

std::u16string TdwJournal::JournalName() const { return FCompoundFile.GetFileName() + u".undo"; }

void TdwJournal::RaiseIO(const std::u16string& Text) {
  const uint32_t Code = GetOSLastError();
  throw EInOutError(TdbFormat(u"%s: %s", {Text, SysErrorMessage(Code)}), int(Code));
}

void TdwJournal::Close() {
  if (FHandle >= 0) FCompoundFile.GetOSFileSystem().CloseFile(FHandle);
  FHandle = -1;
}

void TdwJournal::CloseIfStale() {
  // The journal stays open between changes; another process closing the container may
  // have removed it meanwhile (only while no change ran), and yet another may have
  // made a new one under the name since, which may be hot: the open handle is kept
  // only while it is the file under the journal's name.
  if (FHandle < 0) return;
  struct stat Held {}, Named {};
  const std::u16string Name = FCompoundFile.GetOSFileSystem().ResolvePath(JournalName());
  if (::fstat(FHandle, &Held) != 0 || ::stat(TdbUtf16ToUtf8(Name).c_str(), &Named) != 0 ||
      Held.st_dev != Named.st_dev || Held.st_ino != Named.st_ino)
    Close();
}

void TdwJournal::Sync(int32_t Handle, const std::u16string& What) {
  if (FSynchronous && !FCompoundFile.GetOSFileSystem().SyncFile(Handle))
    RaiseIO(TdbFormat(u"Cannot sync %s", {What}));
}

void TdwJournal::Begin() {
  if (FActive) return;
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  const std::u16string Name = JournalName();
  CloseIfStale();
  if (FHandle < 0) FHandle = FS.OpenFile(Name, fmOpenReadWrite | fmShareDenyNone);
  if (FHandle < 0) {
    // Created, then opened again sharing: a created file is held exclusively, which
    // would keep the recovery of other processes out.
    const int32_t Created = FS.CreateFile(Name);
    if (Created < 0) RaiseIO(TdbFormat(u"Cannot create file \"%s\"", {Name}));
    FS.CloseFile(Created);
    FHandle = FS.OpenFile(Name, fmOpenReadWrite | fmShareDenyNone);
    if (FHandle < 0) RaiseIO(TdbFormat(u"Cannot open file \"%s\"", {Name}));
    // The journal must still be there after a power cut, or a torn change could not be
    // taken back.
    if (FSynchronous && !FS.SyncDirectory(DirectoryOfPath(FS.ResolvePath(Name)))) {
      Close();
      RaiseIO(TdbFormat(u"Cannot sync the directory of \"%s\"", {Name}));
    }
  }
  try {
    FOriginalSize = FS.GetFileSize(FCompoundFile.GetHandle());
    uint8_t Header[JournalHeaderSize] = {};
    FNonce = NewNonce();
    StoreLE32(Header + 0, int32_t(JournalMagic));
    StoreLE32(Header + 4, JournalVersion);
    StoreLE32(Header + 8, int32_t(FNonce));
    StoreLE32(Header + 12, FCompoundFile.GetTileSize());
    StoreLE64(Header + 16, FOriginalSize);
    StoreLE32(Header + 24, int32_t(Checksum(0, Header, 24)));
    std::memcpy(FHeader, Header, JournalHeaderSize);
    // Records of an earlier change may follow; their checksums carry its nonce.
    if (FS.FileWrite(FHandle, 0, Header, JournalHeaderSize) != JournalHeaderSize)
      RaiseIO(TdbFormat(u"Cannot write file \"%s\"", {Name}));
  } catch (...) {
    Close();
    throw;
  }
  FJournalSize = JournalHeaderSize;
  FSaved.assign(size_t((FOriginalSize + FCompoundFile.GetTileSize() - 1) / FCompoundFile.GetTileSize()), false);
  FActive = true;
}

void TdwJournal::BeforeWrite(std::span<const int32_t> Tiles) {
  Begin();
  const int32_t TileSize = FCompoundFile.GetTileSize();
  const int32_t RecordSize = RecordHeaderSize + TileSize;
  std::vector<uint8_t> Records;
  std::vector<int32_t> Saved;
  for (const int32_t Tile : Tiles) {
    if (Tile < 0 || size_t(Tile) >= FSaved.size() || FSaved[size_t(Tile)]) continue;
    const size_t At = Records.size();
    Records.resize(At + size_t(RecordSize));
    uint8_t* Record = Records.data() + At;
    uint8_t* Image = Record + RecordHeaderSize;
    if (Tile == 0) {
      // The lock bytes and the reserved bytes after them are never read.
      std::memset(Image, 0, size_t(TileSize));
      FCompoundFile.ReadRaw(0, Image, int32_t(dwLockBytesStart), true);
      FCompoundFile.ReadRaw(dwHeaderAreaSize, Image + dwHeaderAreaSize, TileSize - dwHeaderAreaSize, true);
    } else {
      FCompoundFile.ReadRaw(int64_t(Tile) * TileSize, Image, TileSize, true);
    }
    StoreLE32(Record, Tile);
    uint32_t Sum = Checksum(FNonce, Record, 4);
    Sum ^= Checksum(FNonce + uint32_t(Tile), Image, size_t(TileSize));
    StoreLE32(Record + 4, int32_t(Sum));
    Saved.push_back(Tile);
  }
  if (Records.empty()) return;
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  constexpr size_t Chunk = size_t(1) << 30;
  for (size_t Done = 0; Done < Records.size();) {
    const auto N = int32_t(std::min(Chunk, Records.size() - Done));
    if (FS.FileWrite(FHandle, FJournalSize + int64_t(Done), Records.data() + Done, N) != N)
      RaiseIO(TdbFormat(u"Cannot write file \"%s\"", {JournalName()}));
    Done += size_t(N);
  }
  Sync(FHandle, JournalName());
  FJournalSize += int64_t(Records.size());
  for (const int32_t Tile : Saved) FSaved[size_t(Tile)] = true;
}

bool TdwJournal::Invalidate(int32_t Handle) {
  // Zeros over the header: one small write within a sector. Cutting the file instead
  // costs more, as file systems flush a file cut to nothing more eagerly.
  const uint8_t Zeros[JournalHeaderSize] = {};
  return FCompoundFile.GetOSFileSystem().FileWrite(Handle, 0, Zeros, JournalHeaderSize) == JournalHeaderSize;
}

void TdwJournal::Commit() {
  if (!FActive) return;
  Sync(FCompoundFile.GetHandle(), FCompoundFile.GetFileName());
  if (!Invalidate(FHandle)) RaiseIO(TdbFormat(u"Cannot write file \"%s\"", {JournalName()}));
  try {
    Sync(FHandle, JournalName());
  } catch (...) {
    // Whether the zeroed header reached the disk is unknown, so a later open may
    // still take the change back: the caller takes it back now (Rollback), so that a
    // commit reported as failed never stands. The header goes back first, for an
    // open after a crash in the middle of that.
    FCompoundFile.GetOSFileSystem().FileWrite(FHandle, 0, FHeader, JournalHeaderSize);
    throw;
  }
  FActive = false;
  FSaved.clear();
}

void TdwJournal::Rollback() {
  if (!FActive) return;
  FActive = false;
  FSaved.clear();
  // This change's own header: the one on disk may be zeroed already (a commit whose
  // last sync failed).
  Replay(FHandle, FHeader);
}

bool TdwJournal::Replay(int32_t Handle, const uint8_t* OwnHeader) {
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  uint8_t Header[JournalHeaderSize];
  if (OwnHeader)
    std::memcpy(Header, OwnHeader, JournalHeaderSize);
  else if (FS.FileRead(Handle, 0, Header, JournalHeaderSize) != JournalHeaderSize)
    return false;
  if (uint32_t(LoadLE32(Header)) != JournalMagic || LoadLE32(Header + 4) != JournalVersion ||
      uint32_t(LoadLE32(Header + 24)) != Checksum(0, Header, 24))
    return false;
  const uint32_t Nonce = uint32_t(LoadLE32(Header + 8));
  const int32_t TileSize = LoadLE32(Header + 12);
  const int64_t OriginalSize = LoadLE64(Header + 16);
  if (TileSize < dwDefaultTileSize || TileSize % dwDefaultTileSize != 0 || TileSize > (1 << 24) ||
      OriginalSize < 0)
    return false;
  const int32_t Container = FCompoundFile.GetHandle();
  // A journal of another container (this one was replaced, say by a copy, while a
  // stale journal stayed) must not be played over it. A live change only ever grows
  // the container and never changes its tile size, so a container shorter than the
  // journal's original length, or one whose header names another tile size, is not
  // the one the journal was written for. Nothing is touched; the user decides.
  uint8_t ContainerHeader[12] = {};
  const bool HeaderRead = FS.FileRead(Container, 0, ContainerHeader, sizeof ContainerHeader) == int32_t(sizeof ContainerHeader);
  const int32_t ContainerTileSize = LoadLE32(ContainerHeader + 8);
  if (FS.GetFileSize(Container) < OriginalSize ||
      (HeaderRead && uint32_t(LoadLE32(ContainerHeader)) == dwCompoundFileMagic && ContainerTileSize != TileSize))
    throw EInOutError(TdbFormat(u"The journal \"%s\" does not belong to compound file %s; move it away to open the file.",
                                {JournalName(), FCompoundFile.GetFileName()}),
                      ERROR_GEN_FAILURE);
  std::vector<uint8_t> Record(size_t(RecordHeaderSize + TileSize));
  for (int64_t Pos = JournalHeaderSize;; Pos += int64_t(Record.size())) {
    const int32_t Got = FS.FileRead(Handle, Pos, Record.data(), int32_t(Record.size()));
    if (Got < 0) RaiseIO(TdbFormat(u"Cannot read file \"%s\"", {JournalName()}));
    if (Got != int32_t(Record.size())) break;
    const int32_t Tile = LoadLE32(Record.data());
    const uint8_t* Image = Record.data() + RecordHeaderSize;
    const uint32_t Sum = Checksum(Nonce, Record.data(), 4) ^ Checksum(Nonce + uint32_t(Tile), Image, size_t(TileSize));
    if (Tile < 0 || int64_t(Tile) * TileSize >= OriginalSize || uint32_t(LoadLE32(Record.data() + 4)) != Sum) break;
    const int64_t Start = int64_t(Tile) * TileSize;
    auto Put = [&](int64_t From, int32_t Count) {
      if (FS.FileWrite(Container, Start + From, Image + From, Count) != Count)
        RaiseIO(TdbFormat(u"Cannot restore tile %d of %s", {Tile, FCompoundFile.GetFileName()}));
    };
    if (Tile == 0) {  // around the lock bytes, which other processes lock
      Put(0, int32_t(dwLockBytesStart));
      Put(dwHeaderAreaSize, TileSize - dwHeaderAreaSize);
    } else {
      Put(0, TileSize);
    }
  }
  if (FS.GetFileSize(Container) != OriginalSize && !FS.SetFileLength(Container, OriginalSize))
    RaiseIO(TdbFormat(u"Cannot set end of file %s", {FCompoundFile.GetFileName()}));
  Sync(Container, FCompoundFile.GetFileName());
  if (!Invalidate(Handle)) RaiseIO(TdbFormat(u"Cannot write file \"%s\"", {JournalName()}));
  Sync(Handle, JournalName());
  return true;
}

bool TdwJournal::IsHot() {
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  const std::u16string Name = JournalName();
  struct stat St {};
  if (::stat(TdbUtf16ToUtf8(FS.ResolvePath(Name)).c_str(), &St) != 0 || St.st_size < JournalHeaderSize)
    return false;
  const int32_t Handle = FS.OpenFile(Name, fmOpenRead | fmShareDenyNone);
  if (Handle < 0) return false;
  uint8_t Header[JournalHeaderSize];
  const bool Hot = FS.FileRead(Handle, 0, Header, JournalHeaderSize) == JournalHeaderSize &&
                   uint32_t(LoadLE32(Header)) == JournalMagic &&
                   uint32_t(LoadLE32(Header + 24)) == Checksum(0, Header, 24);
  FS.CloseFile(Handle);
  return Hot;
}

void TdwJournal::Recover() {
  CloseIfStale();
  if (FHandle >= 0) {
    Replay(FHandle);
    return;
  }
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  const std::u16string Name = JournalName();
  const int32_t Handle = FS.OpenFile(Name, fmOpenReadWrite | fmShareDenyNone);
  if (Handle < 0) RaiseIO(TdbFormat(u"Cannot open file \"%s\"", {Name}));
  struct TCloser {
    TdwOSFileSystem& FS;
    int32_t Handle;
    ~TCloser() { FS.CloseFile(Handle); }
  } Closer{FS, Handle};
  Replay(Handle);
}

void TdwJournal::RemoveIfEmpty() {
  if (FActive) return;
  Close();
  TdwOSFileSystem& FS = FCompoundFile.GetOSFileSystem();
  const std::u16string Name = JournalName();
  struct stat St {};
  if (::stat(TdbUtf16ToUtf8(FS.ResolvePath(Name)).c_str(), &St) == 0 && !IsHot()) FS.DeleteFile(Name);
}

// ---------------------------------------------------------------------------
// Staging and raw tile I/O.

void TdwCompoundFileImpl::ReadRaw(int64_t Pos, uint8_t* Buffer, int32_t Count, bool ZerosPastEnd) {
  const int32_t Got = FFileSystem->FileRead(FHandle, Pos, Buffer, Count);
  if (Got < 0)
    throw EInOutError(TdbFormat(u"Cannot read compound file %s: %s", {FFileName, SysErrorMessage(GetOSLastError())}),
                      int(GetOSLastError()));
  if (Got == Count) return;
  // Short: only the end of the file may cut a read short (tiles allocated but never
  // written lie past it and read as zeros). Anything else is a read error.
  const int64_t Size = FFileSystem->GetFileSize(FHandle);
  if (!ZerosPastEnd || Pos + Got < Size)
    throw EInOutError(TdbFormat(u"Cannot read compound file %s: %s", {FFileName, u"the read was cut short."}),
                      ERROR_GEN_FAILURE);
  std::memset(Buffer + Got, 0, size_t(Count - Got));
}

void TdwCompoundFileImpl::OverlayStaged(int32_t First, int32_t Count, uint8_t* Buffer) {
  if (FStaged.empty()) return;
  for (auto It = FStaged.lower_bound(First); It != FStaged.end() && It->first < First + Count; ++It)
    std::memcpy(Buffer + size_t(It->first - First) * size_t(FTileSize), It->second.Data.get(), size_t(FTileSize));
}

void TdwCompoundFileImpl::WriteTileRaw(int32_t Tile, const uint8_t* Buffer, int32_t FileStart) {
  if (FTileSize < dwDefaultTileSize)
    throw EdwCompoundFileError(dwCompoundFileErrorCode,
        u"Fatal compound file error: Memory corruption on variable FTileSize detected.");
  auto WriteRange = [&](int64_t From, int32_t Count) {
    const int32_t N = FFileSystem->FileWrite(FHandle, int64_t(Tile) * FTileSize + From, Buffer + From, Count);
    if (N != Count)
      throw EdwCompoundFileError::CreateTdbFmt(
          dwCompoundFileErrorCode,
          u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
          {Tile, FileStart, SysErrorMessage(GetOSLastError())});
  };
  if (Tile == 0) {
    if (Buffer[0] == 0)
      throw EdwCompoundFileError(dwCompoundFileErrorCode,
          u"Fatal compound file error: Writing corrupted header tile.");
    // The header tile is written around the lock bytes and their reserved area,
    // which stay as they are on disk.
    WriteRange(0, int32_t(dwLockBytesStart));
    WriteRange(dwHeaderAreaSize, FTileSize - dwHeaderAreaSize);
    return;
  }
  WriteRange(0, FTileSize);
}

void TdwCompoundFileImpl::WriteTile(int32_t Tile, const uint8_t* Buffer, int32_t FileStart) {
  if (FBroken)
    throw EdwCompoundFileError::CreateTdbFmt(dwCompoundFileErrorCode,
        u"Compound file %s cannot be changed: an earlier change could not be taken back.", {FFileName});
  if (FCounterPending) {
    FCounterPending = false;
    SetHeaderField(hfChangeCounter, int32_t(GetChangeCounter() + 1));
  }
  TStagedTile& Staged = FStaged[Tile];
  if (!Staged.Data) {
    if (FStagePool.empty()) {
      Staged.Data = std::make_unique_for_overwrite<uint8_t[]>(size_t(FTileSize));
    } else {
      Staged.Data = std::move(FStagePool.back());
      FStagePool.pop_back();
    }
  }
  std::memcpy(Staged.Data.get(), Buffer, size_t(FTileSize));
  Staged.FileStart = FileStart;
  if (FStaged.size() * size_t(FTileSize) >= StageLimit) WriteStaged();
}

void TdwCompoundFileImpl::WriteTiles(int32_t First, std::span<const uint8_t* const> Buffers, int32_t FileStart) {
  for (size_t I = 0; I < Buffers.size(); ++I) WriteTile(First + int32_t(I), Buffers[I], FileStart);
}

void TdwCompoundFileImpl::WriteStaged() {
  if (FStaged.empty()) return;
  std::vector<int32_t> Tiles;
  Tiles.reserve(FStaged.size());
  for (const auto& [Tile, Staged] : FStaged) Tiles.push_back(Tile);
  FJournal.BeforeWrite(Tiles);
  // Consecutive tiles go out in one call: the operating system caches (and later
  // reads) large writes much faster than a stream of tile-sized ones.
  std::vector<TdwOSFileSystem::TWriteBuffer> Run;
  for (auto It = FStaged.begin(); It != FStaged.end();) {
    if (It->first == 0) {
      WriteTileRaw(0, It->second.Data.get(), It->second.FileStart);
      ++It;
      continue;
    }
    const int32_t First = It->first;
    const int32_t FileStart = It->second.FileStart;
    Run.clear();
    for (int32_t Next = First; It != FStaged.end() && It->first == Next; ++It, ++Next)
      Run.push_back({It->second.Data.get(), FTileSize});
    const int64_t Want = int64_t(Run.size()) * FTileSize;
    if (FFileSystem->FileWriteGather(FHandle, int64_t(First) * FTileSize, Run.data(), int32_t(Run.size())) != Want)
      throw EdwCompoundFileError::CreateTdbFmt(
          dwCompoundFileErrorCode,
          u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
          {First, FileStart, SysErrorMessage(GetOSLastError())});
  }
  ClearStaged();
  // The file covers every tile the header counts (tiles allocated but not written yet
  // lie in a sparse tail).
  const int64_t End = int64_t(GetTileCount()) * FTileSize;
  if (FFileSystem->GetFileSize(FHandle) < End && !FFileSystem->SetFileLength(FHandle, End))
    throw EInOutError(TdbFormat(u"Cannot set end of file %s.", {FFileName}), int(GetOSLastError()));
}

void TdwCompoundFileImpl::SetOSFileEnd(bool AllowShrink) {
  // Growing happens when staged tiles are written; shrinking once the change is
  // committed, so that a rollback never needs the bytes of a tile cut off.
  if (AllowShrink) FShrinkPending = true;
}

// ---------------------------------------------------------------------------
// Changes.

bool TdwCompoundFileImpl::AnyUnsavedChange() {
  if (!FStaged.empty() || FJournal.GetActive()) return true;
  for (size_t I = 0; I < FVirtualFiles.size(); ++I) {
    if (!FVirtualFiles[I]) continue;
    for (TdwTileSlot* Slot = FVirtualFiles[I]->FFirstPageSlot; Slot; Slot = Slot->Next)
      if ((Slot->Flags & (fpfNew | fpfModified)) && !(I == 0 && Slot->StartPos == 0)) return true;
  }
  return false;
}

void TdwCompoundFileImpl::CommitChanges() {
  try {
    FlushAll();
    WriteStaged();
    FJournal.Commit();
  } catch (...) {
    const std::exception_ptr Error = std::current_exception();
    RollbackChanges();
    std::rethrow_exception(Error);
  }
  for (TLockEntry& E : FLocks) E.Wrote = false;
  if (FShrinkPending) {
    FShrinkPending = false;
    const int64_t End = int64_t(GetTileCount()) * FTileSize;
    // The change is committed: a failure here leaves only unused bytes at the end.
    if (FFileSystem->GetFileSize(FHandle) > End) FFileSystem->SetFileLength(FHandle, End);
  }
}

void TdwCompoundFileImpl::ClearStaged() {
  // A few buffers are kept for the next change: small commits then allocate nothing.
  for (auto& [Tile, Staged] : FStaged)
    if (FStagePool.size() < 16) FStagePool.push_back(std::move(Staged.Data));
  FStaged.clear();
}

void TdwCompoundFileImpl::RollbackChanges() {
  ClearStaged();
  FShrinkPending = false;
  try {
    FJournal.Rollback();
  } catch (...) {
    // The journal on disk still holds every before-image: the next opener rolls back.
    // This process must not go on from a half-restored file.
    FBroken = true;
  }
  // Nothing cached may outlive the change: slots, sizes and placements are read again.
  InvalidateAll();
  // The change counter went back with the rest; should this lock commit a later
  // change, other processes must still see it.
  FCounterPending = FPhysicalLockType == pltWrite && !FBroken;
}

void TdwCompoundFileImpl::RepairIfBroken() {
  if (!FBroken || FPhysicalLockType != pltWrite) return;  // else the next lock taken recovers
  FJournal.Recover();
  FBroken = false;
  InvalidateAll();
  FCounterPending = true;
}

void TdwCompoundFileImpl::BeginChanges(int32_t ClientHdl) {
  if (std::exception_ptr Error = TakeDeferredError(ClientHdl)) RaiseDeferred(Error);
  RepairIfBroken();
  if (FChangeDepth == 0) {
    // Earlier changes are committed first, so that taking this one back touches no
    // other.
    if (AnyUnsavedChange()) {
      try {
        CommitChanges();
      } catch (...) {
        // Those earlier changes may be other clients': each that wrote hears of it.
        DeferError(std::current_exception());
        TakeDeferredError(ClientHdl);  // told right here
        throw;
      }
    }
    FChangeFailed = false;
    FChangeError = nullptr;
  }
  ++FChangeDepth;
}

void TdwCompoundFileImpl::EndChanges(bool Commit) {
  if (FChangeDepth <= 0) throw EdwCompoundFileError(dwCompoundFileErrorCode, u"EndUpdate without BeginUpdate called.");
  if (!Commit) FChangeFailed = true;
  if (--FChangeDepth > 0) return;
  if (FChangeFailed) {
    FChangeFailed = false;
    const std::exception_ptr Error = FChangeError;
    FChangeError = nullptr;
    RollbackChanges();
    if (!Commit) return;
    if (Error) std::rethrow_exception(Error);
    throw EdwCompoundFileError::CreateTdbFmt(dwCompoundFileErrorCode,
        u"Changes to compound file %s were taken back: a part of them failed.", {FFileName});
  }
  CommitChanges();
}

void TdwCompoundFileImpl::DeferError(std::exception_ptr Error) {
  if (FChangeDepth > 0) {
    // Part of the running change: its end takes it back and reports the error.
    FChangeFailed = true;
    if (!FChangeError) FChangeError = std::move(Error);
    return;
  }
  const bool AnyWrote = std::any_of(FLocks.begin(), FLocks.end(), [](const TLockEntry& E) { return E.Wrote; });
  for (TLockEntry& E : FLocks) {
    if (E.ReadLocks < 0 || (AnyWrote && !E.Wrote)) continue;
    if (!E.Deferred) E.Deferred = Error;
    E.Wrote = false;
  }
}

std::exception_ptr TdwCompoundFileImpl::TakeDeferredError(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  return std::exchange(Entry(ClientHdl).Deferred, nullptr);
}

bool TdwCompoundFileIntf::ReportLostCommit() {
  const std::exception_ptr Error = FCompoundFileImpl->TakeDeferredError(FClientHdl);
  if (!Error) return false;
  uint32_t Code = ERROR_GEN_FAILURE;
  try {
    std::rethrow_exception(Error);
  } catch (const EInOutError& E) {
    if (E.GetErrorCode() > 0) Code = uint32_t(E.GetErrorCode());
  } catch (...) {
  }
  SetLastError(Code);
  return true;
}

bool TdwCompoundFileImpl::HasUncommittedWrites(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  return Entry(ClientHdl).Wrote;
}

void TdwCompoundFileImpl::RaiseDeferred(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const EdwCompoundFileError&) {
    throw;
  } catch (const std::exception& E) {
    throw EdwCompoundFileError(dwCompoundFileErrorCode, TdbUtf8ToUtf16(E.what()));
  }
}

bool TdwCompoundFileImpl::RecoverHotJournal() {
  if (!FJournal.IsHot()) return true;
  const TdwPhysicalLockType Held = FPhysicalLockType;
  if (Held != pltWrite && !TakeWriteLock()) return false;
  FJournal.Recover();
  FBroken = false;
  if (Held == pltRead && !FExclusive) {
    // Back to the one read byte.
    if (FLockPosition > dwLockBytesStart) FFileSystem->UnlockFile(FHandle, dwLockBytesStart, FLockPosition, true);
    if (FLockPosition + 1 < dwLockBytesEnd) FFileSystem->UnlockFile(FHandle, FLockPosition + 1, dwLockBytesEnd, true);
  }
  if (FMasterFile) InvalidateAll();
  return true;
}

// ---------------------------------------------------------------------------
// The client's side.

void TdwCompoundFileIntf::BeginUpdate() {
  CheckOpen(true);
  if (!BeginWrite())
    throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
  try {
    FCompoundFileImpl->BeginChanges(FClientHdl);
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TdwCompoundFileIntf::EndUpdate(bool Commit) {
  CheckOpen(false);
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::vector<TUpdateEnd> Handlers;
  std::exception_ptr Error;
  {
    std::lock_guard Lock(Impl.GetMutex());
    if (!Impl.GetInChanges())
      throw EdwCompoundFileError(dwCompoundFileErrorCode, u"EndUpdate without BeginUpdate called.");
    try {
      Impl.EndChanges(Commit);
    } catch (...) {
      Error = std::current_exception();
    }
    if (!Impl.GetInChanges()) Handlers = Impl.TakeChangeEndHandlers();
    EndWrite();  // the pair ends also when the commit fails
  }
  // Outside the mutex: a handler may read the container again.
  const bool Committed = Commit && !Error;
  for (TUpdateEnd& Done : Handlers) Done(Committed);
  if (Error) std::rethrow_exception(Error);
}

bool TdwCompoundFileIntf::WhenUpdateEnds(TUpdateEnd Done) {
  if (!GetIsOpen()) return false;
  std::lock_guard Lock(FCompoundFileImpl->GetMutex());
  if (!FCompoundFileImpl->GetInChanges()) return false;
  FCompoundFileImpl->AddChangeEndHandler(std::move(Done));
  return true;
}

void TdwCompoundFileIntf::SetSynchronous(bool Value) {
  FSynchronous = Value;
  if (GetIsOpen()) {
    std::lock_guard Lock(FCompoundFileImpl->GetMutex());
    FCompoundFileImpl->GetJournal().SetSynchronous(Value);
  }
}

}  // namespace tdb
