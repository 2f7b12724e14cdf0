// Container maintenance: compressing into a fresh copy, exporting member files to the
// operating system, and the consistency check over the allocation table and the
// directory tree.
//
// The check walks stored data only in bounded loops (every walk is capped by the tile
// count, the directory tree by the start tiles already seen and a depth limit), so a
// damaged container is reported, never followed into a loop. Besides the chains it
// finds what a writer never leaves: reserved header bytes that are not zero, a
// member's bytes lying past the end of the container file, directory entries with
// unknown attribute bits, impossible dates or a directory size that is no whole
// number of entries. It cannot find a member's bytes changed in place, or two tiles
// of one member exchanged: the format keeps no checksum.

#include <algorithm>
#include <cstring>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

// "Data.tdbd" with ".tmp" gives "Data.tmp.tdbd"; a name without extension gets it
// appended.
std::u16string InsertBeforeExtension(const std::u16string& Name, std::u16string_view Infix) {
  const size_t Slash = Name.find_last_of(u"/\\");
  const size_t Dot = Name.find_last_of(u'.');
  if (Dot == std::u16string::npos || (Slash != std::u16string::npos && Dot < Slash))
    return Name + std::u16string(Infix);
  return Name.substr(0, Dot) + std::u16string(Infix) + Name.substr(Dot);
}

std::u16string JoinOSPath(const std::u16string& Dir, const std::u16string& Name) {
  if (Dir.empty()) return Name;
  return Dir.back() == u'/' ? Dir + Name : Dir + u"/" + Name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compress.

void TdwCompoundFileIntf::Compress() {
  CheckOpen(true);
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  if (HasOpenFiles() || !Impl.IsLastClient(FClientHdl))
    throw EdwCompoundFileError(dwCompoundFileErrorCode, u"Cannot compress with open files.");
  // A lost commit of this client's writes is reported before anything is done: the
  // close below would raise it after the compress went through, leaving the
  // container closed.
  if (const std::exception_ptr Lost = Impl.TakeDeferredError(FClientHdl)) TdwCompoundFileImpl::RaiseDeferred(Lost);
  // The container is renamed below; another process still holding it open would go on
  // writing the renamed file and its changes would be lost.
  // Claimed without giving up this process's share (a refused flock conversion would
  // drop it); while claimed, other processes cannot open the file.
  if (!Impl.ClaimSole())
    throw EdwCompoundFileError::CreateTdbFmt(
        dwCompoundFileErrorCode, u"Cannot compress compound file %s while another process uses it.",
        {FFileName});
  // On failure the container stays open as before: shared again.
  struct TShareAgain {
    TdwCompoundFileImpl& Impl;
    bool Active;
    ~TShareAgain() { if (Active) Impl.ShareAgain(); }
  } ShareAgain{Impl, true};

  const std::u16string TmpName = InsertBeforeExtension(FFileName, u".tmp");
  const std::u16string BakName = InsertBeforeExtension(FFileName, u".bak");
  TdwOSFileSystem SystemFiles;
  TdwFileSystem& OS = FMaintenanceFileSystem ? *FMaintenanceFileSystem : SystemFiles;
  try {
    TdwCompoundFileIntf Copy(TmpName);
    // The copy goes through this container's file system (faults injected there reach
    // the copy too) and is as durable as the container: its commit syncs it before the
    // renames below can make it the container.
    Copy.SetOSFileSystem(&Impl.GetOSFileSystem());
    Copy.SetSynchronous(FSynchronous);
    Copy.SetPageSize(Impl.GetTileSize());
    Copy.NewFile();
    Copy.SetSharedAccess(false);
    Copy.SetPhysicallyExclusive(true);
    Copy.Open();
    Copy.CopyFrom(*this, u"\\", u"\\");
    Copy.Close();
  } catch (...) {
    OS.DeleteFile(TmpName);
    throw;
  }
  // The original stays reachable as the ".bak" file; wherever the file system allows,
  // the container's name never goes missing on the way (a crash leaves the old or the
  // compressed file under it).
  switch (OS.ReplaceFile(FFileName, TmpName, BakName)) {
    case TdwFileSystem::rrDone: break;
    case TdwFileSystem::rrBackupFailed:
      OS.DeleteFile(TmpName);
      throw EdwCompoundFileError::CreateTdbFmt(dwCompoundFileErrorCode,
                                               u"Cannot rename compound file \"%s\".", {BakName});
    case TdwFileSystem::rrReplaceFailed:
      // Should the original not be back under its name, the copy is kept: it may be all
      // that remains of the container under a known name.
      if (OS.FileExists(FFileName)) OS.DeleteFile(TmpName);
      throw EdwCompoundFileError::CreateTdbFmt(dwCompoundFileErrorCode,
                                               u"Cannot rename compound file \"%s\".", {FFileName});
  }
  // The new names must survive a power cut before any change is made in the copy:
  // otherwise the old container could come back under its name, without the changes
  // committed after the compress.
  const bool NamesDurable =
      !FSynchronous || Impl.GetOSFileSystem().SyncDirectory(DirectoryOfPath(Impl.GetOSFileSystem().ResolvePath(FFileName)));
  const uint32_t SyncError = NamesDurable ? 0 : GetOSLastError();
  ShareAgain.Active = false;  // the handle goes with the close
  Close();
  Open();
  if (!NamesDurable)
    throw EInOutError(TdbFormat(u"Cannot sync the directory of compound file %s: %s", {FFileName, SysErrorMessage(SyncError)}),
                      int(SyncError));
}

// ---------------------------------------------------------------------------
// Export.

void TdwCompoundFileIntf::ExportFile(const std::u16string& FilePath, const std::u16string& Target) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket) throw EInOutError(u"Sharing violation in export", ERROR_SHARING_VIOLATION);
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  struct TDrop {
    TdwCompoundFileImpl& Impl;
    ~TDrop() { Impl.DropUnused(); }
  } Drop{Impl};
  std::string DirPart, Name;
  SplitMemberPath(TdbUtf16ToCp1252(FilePath), DirPart, Name);
  TdwVirtualDirectory* Dir = Impl.ResolveDir(DirPart);
  const int32_t Index = Dir && !Name.empty() ? Dir->FindEntry(Name) : -1;
  if (Index < 0 || Dir->ReadEntry(Index).IsDirectory())
    throw EInOutError(TdbFormat(u"File %s not found.", {FilePath}), ERROR_FILE_NOT_FOUND);
  TdwVirtualFile& File = *Impl.GetVirtualFile(*Dir, Index);
  TdwOSFileSystem OS;
  const int32_t Out = OS.CreateFile(Target);
  if (Out < 0)
    throw EInOutError(TdbFormat(u"Cannot create file %s.", {Target}), int(GetOSLastError()));
  std::vector<uint8_t> Buffer(size_t(Impl.GetTileSize()));
  bool Ok = true;
  const int64_t Size = File.GetSize();
  for (int64_t Pos = 0; Ok && Pos < Size;) {
    const int32_t N = File.Read(Pos, Buffer.data(), int32_t(Buffer.size()));
    Ok = N > 0 && OS.FileWrite(Out, Pos, Buffer.data(), N) == N;
    Pos += N;
  }
  const uint32_t Error = GetOSLastError();
  OS.CloseFile(Out);
  if (!Ok) throw EInOutError(TdbFormat(u"Cannot write file %s.", {Target}), int(Error));
}

void TdwCompoundFileIntf::ExportFiles(const std::u16string& Mask, const std::u16string& DirName, bool) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket) throw EInOutError(u"Sharing violation in export", ERROR_SHARING_VIOLATION);
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string DirPart, Pattern;
  SplitMemberPath(TdbUtf16ToCp1252(Mask), DirPart, Pattern);
  TdwVirtualDirectory* Dir = Impl.ResolveDir(DirPart);
  if (!Dir)
    throw EInOutError(TdbFormat(u"Directory \"%s\" not found.", {TdbCp1252ToUtf16(DirPart)}),
                      ERROR_PATH_NOT_FOUND);
  std::vector<std::u16string> Names;
  for (int32_t I = Pattern.empty() ? -1 : Dir->FindEntry(Pattern); I >= 0; I = Dir->FindEntry(Pattern, I + 1)) {
    const TdwDirEntry Entry = Dir->ReadEntry(I);
    if (!Entry.IsDirectory()) Names.push_back(TdbCp1252ToUtf16(Entry.Name));
  }
  std::u16string Prefix = TdbCp1252ToUtf16(DirPart);
  if (!Prefix.empty() && Prefix.back() != u'\\') Prefix += u'\\';
  for (const std::u16string& Name : Names) ExportFile(Prefix + Name, JoinOSPath(DirName, Name));
}

// ---------------------------------------------------------------------------
// Consistency check.

namespace {

struct TTileRow {
  int32_t Next = dwNoTile;
  int32_t Prev = -1;
  std::u16string Owner;
  int64_t ExpectedSize = 0;
  bool Named = false;
  bool IsEntry = false;  // named by a directory entry
  bool Visited = false;
  int32_t Walk = 0;      // the chain walk that visited it
};

class TConsistencyCheck {
 public:
  TConsistencyCheck(TdwCompoundFileImpl& Impl, const TdwCompoundFileDefectEvent& OnDefect)
      : FImpl(Impl), FOnDefect(OnDefect), FRows(size_t(Impl.GetTileCount())),
        FFileSize(Impl.GetOSFileSystem().GetFileSize(Impl.GetHandle())) {}

  int32_t Run() {
    const int32_t TileCount = int32_t(FRows.size());
    const uint8_t* Header = FImpl.GetMasterFile().HeaderSlot().Data.get();
    if (std::any_of(Header + hfChangeCounter + 4, Header + dwLockBytesStart, [](uint8_t B) { return B != 0; }))
      Defect(u"<FAT>", u"The header's reserved bytes are not zero.");
    Name(0, u"<FAT>", dwHeaderAreaSize + 4 * int64_t(TileCount));
    Name(1, u"\\", FImpl.GetRootDirSize());
    const int32_t FreeHead = FImpl.GetFreeListHead();
    if (FreeHead >= 2 && FreeHead < TileCount) Name(FreeHead, u"<Free list>", 0);
    WalkDirectory(FImpl.GetRootDir(), u"\\", 0);
    for (int32_t Tile = 0; Tile < TileCount; ++Tile) {
      FRows[Tile].Next = FImpl.GetAllocEntry(Tile);
      const int32_t Next = FRows[Tile].Next;
      if (Next >= 0 && Next < TileCount && FRows[Next].Prev < 0 && Next != Tile) FRows[Next].Prev = Tile;
    }
    for (int32_t Tile = 0; Tile < TileCount; ++Tile)
      if (FRows[Tile].Prev < 0) WalkChain(Tile, FreeHead);
    // Tiles on a cycle that no chain start leads into.
    for (int32_t Tile = 0; Tile < TileCount; ++Tile)
      if (!FRows[Tile].Visited && FRows[Tile].Prev >= 0 && !FRows[Tile].Named) WalkChain(Tile, FreeHead);
    for (int32_t Tile = 0; Tile < TileCount; ++Tile)
      if (FRows[Tile].Prev >= 0 && FRows[Tile].Named && FRows[Tile].Prev != Tile)
        Defect(FRows[Tile].Owner, TdbFormat(u"File starts within file %s.", {ChainOwner(FRows[Tile].Prev)}));
    return FDefects;
  }

 private:
  void Name(int32_t Tile, std::u16string Owner, int64_t ExpectedSize) {
    FRows[Tile].Owner = std::move(Owner);
    FRows[Tile].ExpectedSize = ExpectedSize;
    FRows[Tile].Named = true;
  }

  void Defect(const std::u16string& Path, const std::u16string& Msg) {
    ++FDefects;
    if (FOnDefect) FOnDefect(Path, Msg);
  }

  void WalkDirectory(TdwVirtualDirectory& Dir, const std::u16string& Prefix, int32_t Depth) {
    try {
      const int32_t Count = Dir.GetEntryCount();
      for (int32_t I = 0; I < Count; ++I) {
        const TdwDirEntry Entry = Dir.ReadEntry(I);
        if (Entry.IsFree()) continue;
        const std::u16string Path = Prefix + TdbCp1252ToUtf16(Entry.Name);
        // Every defect that makes an open or a read fail is reported here.
        if (Entry.Size < 0) Defect(Path, TdbFormat(u"File has a negative size (%d).", {Entry.Size}));
        if ((Entry.Attributes & ~dwAttrDirectory) != 0)
          Defect(Path, TdbFormat(u"Entry has unknown attribute bits (%d).", {int32_t(Entry.Attributes)}));
        if (!IsPossibleDate(Entry.Created) || !IsPossibleDate(Entry.Modified))
          Defect(Path, u"Entry has an impossible creation or change date.");
        if (Entry.IsDirectory() && Entry.Size % dwDirEntrySize != 0)
          Defect(Path, TdbFormat(u"Directory size %d is no whole number of entries.", {Entry.Size}));
        if (Entry.StartTile < 0) {
          if (Entry.Size > 0)
            Defect(Path, TdbFormat(u"File size is different for directory (%d) and FAT (%d).", {Entry.Size, 0}));
          continue;
        }
        if (Entry.StartTile >= int32_t(FRows.size())) {
          Defect(Path, TdbFormat(u"File starts at tile %d, outside the container (%d tiles).",
                                 {Entry.StartTile, int64_t(FRows.size())}));
          continue;
        }
        if (FRows[Entry.StartTile].Named) {
          const std::u16string& Owner = FRows[Entry.StartTile].Owner;
          if (FRows[Entry.StartTile].IsEntry)
            Defect(Path, u"Two directory entries use the same start page.");
          else
            Defect(Path, TdbFormat(u"File starts at tile %d, which belongs to %s.", {Entry.StartTile, Owner}));
          continue;
        }
        Name(Entry.StartTile, Path, Entry.Size);
        FRows[Entry.StartTile].IsEntry = true;
        if (Entry.IsDirectory() && Depth < 64) {
          auto* Sub = static_cast<TdwVirtualDirectory*>(FImpl.GetVirtualFile(Dir, I));
          WalkDirectory(*Sub, Path + u"\\", Depth + 1);
        }
      }
    } catch (const EdwCompoundFileError& E) {
      Defect(Prefix, E.GetMessage());
    }
  }

  // The owner of the chain that contains Tile, found by walking back.
  std::u16string ChainOwner(int32_t Tile) {
    const int32_t From = Tile;
    for (size_t Steps = 0; FRows[Tile].Prev >= 0; ++Steps) {
      if (Steps >= FRows.size()) return TdbFormat(u"<circular chain through tile %d>", {From});
      Tile = FRows[Tile].Prev;
    }
    return FRows[Tile].Owner;
  }

  void WalkChain(int32_t Start, int32_t FreeHead) {
    const int32_t TileCount = int32_t(FRows.size());
    if (!FRows[Start].Named) {
      Name(Start, TdbFormat(u"<UnassignedFile%d>", {++FUnassigned}), 0);
      Defect(FRows[Start].Owner,
             TdbFormat(u"Tile chain starting at tile no %d has no corresponding directory entry.", {Start}));
      FRows[Start].ExpectedSize = -1;  // nothing to compare
    }
    int64_t Length = 1;
    int32_t Tile = Start;
    int32_t PastEnd = -1;  // the first tile of the chain the container file does not hold whole
    if (int64_t(Tile + 1) * FImpl.GetTileSize() > FFileSize) PastEnd = Tile;
    const int32_t Walk = ++FWalks;
    FRows[Tile].Visited = true;
    FRows[Tile].Walk = Walk;
    for (int32_t Steps = 0; Steps < TileCount; ++Steps) {
      const int32_t Next = FRows[Tile].Next;
      if (Next >= TileCount) {
        Defect(FRows[Start].Owner, TdbFormat(u"File's tile chain leaves the container after tile %d.", {Tile}));
        break;
      }
      if (Next < 0) break;
      if (FRows[Next].Walk == Walk) {
        Defect(FRows[Start].Owner, TdbFormat(u"File's tile chain is circular (tile %d leads back to tile %d).",
                                             {Tile, Next}));
        break;
      }
      if (FRows[Next].Prev != Tile || FRows[Next].Visited) {
        Defect(FRows[Start].Owner, TdbFormat(u"File shares tile %d with file %s.", {Next, ChainOwner(Next)}));
        break;
      }
      Tile = Next;
      FRows[Tile].Visited = true;
      FRows[Tile].Walk = Walk;
      if (PastEnd < 0 && int64_t(Tile + 1) * FImpl.GetTileSize() > FFileSize) PastEnd = Tile;
      ++Length;
    }
    const int64_t Expected = FRows[Start].ExpectedSize;
    const int64_t Bytes = Length * FImpl.GetTileSize();
    if (Start != FreeHead && Expected >= 0 && (Expected > Bytes || Expected <= Bytes - FImpl.GetTileSize()))
      Defect(FRows[Start].Owner,
             TdbFormat(u"File size is different for directory (%d) and FAT (%d).", {Expected, Bytes}));
    // Only the file's last tile may end past the container's end, and only after
    // the file's own last byte (what a tile holds beyond a file's size is no one's).
    else if (Start != FreeHead && Expected >= 0 && PastEnd >= 0 &&
             (PastEnd != Tile || int64_t(Tile) * FImpl.GetTileSize() + (Expected - 1) % FImpl.GetTileSize() + 1 > FFileSize))
      Defect(FRows[Start].Owner, TdbFormat(u"File's tile %d lies past the end of the container file (%d bytes).",
                                           {PastEnd, FFileSize}));
  }

  // A date double a writer leaves: days from year 1 to year 9999.
  static bool IsPossibleDate(double Value) { return Value >= -693593.0 && Value <= 2958466.0; }

  TdwCompoundFileImpl& FImpl;
  const TdwCompoundFileDefectEvent& FOnDefect;
  std::vector<TTileRow> FRows;
  int64_t FFileSize;  // of the container file
  int32_t FDefects = 0;
  int32_t FUnassigned = 0;
  int32_t FWalks = 0;
};

}  // namespace

int32_t TdwCompoundFileIntf::PerformCheck(const TdwCompoundFileDefectEvent& OnCompoundFileDefect) {
  if (GetIsOpen())
    throw EInOutError(TdbFormat(u"Compound file %s must not be open in order to perform check.",
                                {FFileName}), 0);
  // Exclusively, on an implementation of its own: the check reads what is on disk
  // while nobody else can change it.
  struct TRestore {
    TdwCompoundFileIntf& Intf;
    bool Exclusive, Shared;
    ~TRestore() {
      try { Intf.Close(); } catch (...) {}
      Intf.FExclusive = Exclusive;
      Intf.FSharedAccess = Shared;
    }
  } Restore{*this, FExclusive, FSharedAccess};
  FExclusive = true;
  FSharedAccess = false;
  Open();
  TBracket Bracket(*this, false);
  if (!Bracket) throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
  TConsistencyCheck Check(*FCompoundFileImpl, OnCompoundFileDefect);
  const int32_t Defects = Check.Run();
  FCompoundFileImpl->DropUnused();
  return Defects;
}

}  // namespace tdb
