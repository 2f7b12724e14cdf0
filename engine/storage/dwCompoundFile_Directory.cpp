// Container directories: entries of directory files, member paths, the registry of
// open virtual files, and the directory operations and search of the file-system
// interface (create, delete, rename, make and remove directories, find).
//
// Member paths use the backslash; the directory part is everything before the last
// backslash or colon. Names are compared ignoring case in code page 1252.
#include <cstring>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Directory files.

int32_t TdwVirtualDirectory::GetEntryCount() { return int32_t(GetSize() / dwDirEntrySize); }

// Reads the fixed-size record at Index * dwDirEntrySize; a negative index or a short read raises
// the damaged-container error instead of decoding a partial record.
TdwDirEntry TdwVirtualDirectory::ReadEntry(int32_t Index) {
  uint8_t Bytes[dwDirEntrySize];
  if (Index < 0 || Read(int64_t(Index) * dwDirEntrySize, Bytes, dwDirEntrySize) != dwDirEntrySize)
    FCompoundFile.RaiseDamaged(u"a directory is shorter than its entries.");
  return DecodeDirEntry(Bytes, FCompoundFile.GetFileName());
}

// The record is encoded before the write; as in ReadEntry, a negative index or a short write
// raises the damaged-container error. Callers may pass the index FreeEntryIndex returned, which
// can equal the current entry count.
void TdwVirtualDirectory::WriteEntry(int32_t Index, const TdwDirEntry& Entry) {
  uint8_t Bytes[dwDirEntrySize];
  EncodeDirEntry(Entry, Bytes);
  if (Index < 0 || Write(int64_t(Index) * dwDirEntrySize, Bytes, dwDirEntrySize) != dwDirEntrySize)
    FCompoundFile.RaiseDamaged(u"a directory is shorter than its entries.");
}

// Scans linearly from Start, with a negative Start clamped to 0. Only the first character is
// tested for a wildcard, so "*.dat" also matches every entry that is not free. Any other pattern
// is compared by name ignoring case, and an empty pattern is how FreeEntryIndex looks for a
// reusable slot.
int32_t TdwVirtualDirectory::FindEntry(std::string_view Pattern, int32_t Start) {
  const int32_t Count = GetEntryCount();
  const bool Any = !Pattern.empty() && Pattern[0] == '*';
  for (int32_t I = std::max(Start, 0); I < Count; ++I) {
    const TdwDirEntry Entry = ReadEntry(I);
    if (Any ? !Entry.IsFree() : SameEntryName(Entry.Name, Pattern)) return I;
  }
  return -1;
}

// Reuses the first entry whose name compares equal to the empty string; otherwise the new entry
// goes just past the last one, at the index equal to the count.
int32_t TdwVirtualDirectory::FreeEntryIndex() {
  const int32_t Free = FindEntry("");
  return Free >= 0 ? Free : GetEntryCount();
}

// ---------------------------------------------------------------------------
// Paths and the registry of virtual files.

void SplitMemberPath(const std::string& Path, std::string& DirPart, std::string& Name) {
  // Example: "a\b\c" gives "a\b" and "c"; "x:c" keeps the colon, giving "x:" and "c"; "\c" gives
  // an empty directory part, which ResolveDir takes as the root.
  const size_t Pos = Path.find_last_of("\\:");
  if (Pos == std::string::npos) {
    DirPart.clear();
    Name = Path;
    return;
  }
  DirPart = Path.substr(0, Path[Pos] == ':' ? Pos + 1 : Pos);
  Name = Path.substr(Pos + 1);
  // The parts can only be equal when the path ends in a colon: "x:" gives "x:" and "", which is
  // rejected here.
  if (DirPart == Path)
    throw EInOutError(TdbFormat(u"\"%s\" is an invalid directory name",
                                {TdbCp1252ToUtf16(Path)}), 0);
}

// Resolves recursively from the root. One trailing backslash is dropped, but a lone "\" is kept. A
// wildcard or empty component, or a component that names a plain file, yields nullptr. Objects
// created on the way have no handles, so callers end with DropUnused.
TdwVirtualDirectory* TdwCompoundFileImpl::ResolveDir(const std::string& DirPath) {
  std::string Path = DirPath;
  if (Path.size() > 1 && Path.back() == '\\') Path.pop_back();
  if (Path.empty() || Path == "\\") return FRootDir;
  std::string ParentPart, Name;
  SplitMemberPath(Path, ParentPart, Name);
  if (Name.empty() || Name[0] == '*') return nullptr;
  TdwVirtualDirectory* Parent = ResolveDir(ParentPart);
  if (!Parent) return nullptr;
  const int32_t Index = Parent->FindEntry(Name);
  if (Index < 0 || !Parent->ReadEntry(Index).IsDirectory()) return nullptr;
  return static_cast<TdwVirtualDirectory*>(GetVirtualFile(*Parent, Index));
}

// Only slots from 2 upward are searched; slots 0 and 1 are never matched, reused or dropped by the
// registry code here.
TdwVirtualFile* TdwCompoundFileImpl::FindOpenFile(TdwVirtualDirectory* Directory, int32_t Index) {
  for (size_t I = 2; I < FVirtualFiles.size(); ++I) {
    TdwVirtualFile* File = FVirtualFiles[I].get();
    if (File && File->GetDirectory() == Directory && File->GetDirIndex() == Index) return File;
  }
  return nullptr;
}

// Keeps at most one object per directory entry by returning the registered one first. A new object
// is a directory or a plain file, as the entry's attribute says. It takes the first empty slot
// from 2, else it is appended. The registry owns it, and callers keep only the raw pointer.
TdwVirtualFile* TdwCompoundFileImpl::GetVirtualFile(TdwVirtualDirectory& Directory, int32_t Index) {
  if (TdwVirtualFile* Open = FindOpenFile(&Directory, Index)) return Open;
  std::unique_ptr<TdwVirtualFile> File;
  if (Directory.ReadEntry(Index).IsDirectory())
    File = std::make_unique<TdwVirtualDirectory>(*this, &Directory, Index);
  else
    File = std::make_unique<TdwVirtualFile>(*this, &Directory, Index);
  TdwVirtualFile* Result = File.get();
  for (size_t I = 2; I < FVirtualFiles.size(); ++I)
    if (!FVirtualFiles[I]) {
      FVirtualFiles[I] = std::move(File);
      return Result;
    }
  FVirtualFiles.push_back(std::move(File));
  return Result;
}

void TdwCompoundFileImpl::DropVirtualFile(size_t Index) {
  // Changes are flushed only when the container holds the write lock; otherwise the object is
  // simply destroyed.
  if (FPhysicalLockType == pltWrite) FVirtualFiles[Index]->Flush();
  FVirtualFiles[Index].reset();
}

void TdwCompoundFileImpl::DropUnused() {
  // Children go first: a directory is referenced by its open children.
  for (bool Dropped = true; Dropped;) {
    Dropped = false;
    // Each pass walks from the highest slot down. Passes repeat until one drops nothing, since
    // dropping a child can leave its directory unreferenced.
    for (size_t I = FVirtualFiles.size(); I-- > 2;)
      if (FVirtualFiles[I] && FVirtualFiles[I]->FRefCount == 0) {
        DropVirtualFile(I);
        Dropped = true;
      }
  }
  while (FVirtualFiles.size() > 2 && !FVirtualFiles.back()) FVirtualFiles.pop_back();
}

// Covers every slot, including slots 0 and 1, from the highest down.
void TdwCompoundFileImpl::FlushAll() {
  for (size_t I = FVirtualFiles.size(); I-- > 0;)
    if (FVirtualFiles[I]) FVirtualFiles[I]->Flush();
}

void TdwCompoundFileImpl::InvalidateAll() {
  // Besides invalidating each object, marks the cached free list as stale.
  FFreeListValid = false;
  for (size_t I = FVirtualFiles.size(); I-- > 0;)
    if (FVirtualFiles[I]) FVirtualFiles[I]->Invalidate();
}

bool TdwCompoundFileImpl::HasOpenFiles() {
  // Registered objects with a reference count of zero, such as those ResolveDir leaves behind, do
  // not count as open.
  for (size_t I = 2; I < FVirtualFiles.size(); ++I)
    if (FVirtualFiles[I] && FVirtualFiles[I]->FRefCount > 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Directory operations of the file-system interface.

namespace {

std::string MemberName(const std::u16string& Path) { return TdbUtf16ToCp1252(Path); }

// The name is cut to dwMaxNameLength, but callers check ValidName first, so the cut never applies
// there. Created and Modified share one timestamp, and the start tile is dwEndOfChain, unlike the
// dwNoTile of a freed entry.
TdwDirEntry NewEntry(const std::string& Name, uint8_t Attributes) {
  TdwDirEntry Entry;
  Entry.Name = Name.substr(0, dwMaxNameLength);
  Entry.Attributes = Attributes;
  Entry.Created = Entry.Modified = NowAsDateDouble();
  Entry.StartTile = dwEndOfChain;
  return Entry;
}

TdwDirEntry FreedEntry() {
  TdwDirEntry Entry;
  Entry.StartTile = dwNoTile;
  return Entry;
}

// Rejects empty names, names beginning with '*' (which FindEntry would treat as a wildcard) and
// names longer than an entry can hold.
bool ValidName(const std::string& Name) {
  return !Name.empty() && Name[0] != '*' && Name.size() <= size_t(dwMaxNameLength);
}

}  // namespace

int32_t TdwCompoundFileIntf::CreateFile(const std::u16string& FilePath) {
  CheckOpen(true);
  TBracket Bracket(*this, true);
  // Returns -1 when the bracket cannot be entered, without touching the container.
  if (!Bracket) return -1;
  return OpenMember(MemberName(FilePath), true);
}

// Of the sharing modes only exclusive use is kept between the clients of this
// process (each page manager opens the member through a client of its own); other
// processes are kept out by the table's lock file.
int32_t TdwCompoundFileIntf::OpenFile(const std::u16string& FilePath, uint32_t Mode) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket) return -1;
  // Of the mode bits only the sharing part is tested, and only for exclusive use.
  return OpenMember(MemberName(FilePath), false, (Mode & fmShareMask) == fmShareExclusive);
}

// Outcomes: an existing directory gives access denied on create and file not found on open. An
// existing file on create is refused while any handle is open, else cut to zero length. A missing
// file on open is not found. Opening an existing file with a handle open fails if either side
// asked for exclusive use.
int32_t TdwCompoundFileIntf::OpenMember(const std::string& Path, bool Create, bool Exclusive) {
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string DirPart, Name;
  SplitMemberPath(Path, DirPart, Name);
  TdwVirtualDirectory* Dir = Impl.ResolveDir(DirPart);
  int32_t Result = -1;
  if (!Dir) {
    Fail(ERROR_PATH_NOT_FOUND);
  } else if (!ValidName(Name)) {
    Fail(Create ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
  } else {
    int32_t Index = Dir->FindEntry(Name);
    if (Index >= 0 && Dir->ReadEntry(Index).IsDirectory()) {
      Fail(Create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    } else if (Index < 0 && !Create) {
      Fail(ERROR_FILE_NOT_FOUND);
    } else if (Index >= 0 && Create) {
      TdwVirtualFile* Open = Impl.FindOpenFile(Dir, Index);
      if (Open && Open->FRefCount > 0) {
        Fail(ERROR_SHARING_VIOLATION);
      } else {
        TdwVirtualFile* File = Impl.GetVirtualFile(*Dir, Index);
        File->SetFileSize(0);
        Result = AddHandle(File);
      }
    } else if (TdwVirtualFile* Open = Index >= 0 ? Impl.FindOpenFile(Dir, Index) : nullptr;
               Open && Open->FRefCount > 0 && (Exclusive || Open->FHeldExclusive)) {
      Fail(ERROR_SHARING_VIOLATION);
    } else {
      if (Index < 0) {
        Index = Dir->FreeEntryIndex();
        // The new entry has no attributes, so GetVirtualFile creates a plain file object for it.
        Dir->WriteEntry(Index, NewEntry(Name, 0));
      }
      TdwVirtualFile* File = Impl.GetVirtualFile(*Dir, Index);
      Result = AddHandle(File);
      // Set after the handle is added, so the most recent opener's mode is the one later openers
      // are checked against.
      File->FHeldExclusive = Exclusive;
    }
  }
  // Removes the objects that ResolveDir and GetVirtualFile registered but no handle kept.
  Impl.DropUnused();
  return Result;
}

bool TdwCompoundFileIntf::CreateDir(const std::u16string& DirPath) {
  CheckOpen(true);
  TBracket Bracket(*this, true);
  if (!Bracket) return false;
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string Path = MemberName(DirPath), DirPart, Name;
  // A trailing backslash is allowed: "\a\b\" creates "b" in "\a".
  if (Path.size() > 1 && Path.back() == '\\') Path.pop_back();
  SplitMemberPath(Path, DirPart, Name);
  bool Ok = false;
  if (TdwVirtualDirectory* Parent = Impl.ResolveDir(DirPart); !Parent || !ValidName(Name)) {
    Fail(ERROR_PATH_NOT_FOUND);
  } else if (Parent->FindEntry(Name) >= 0) {
    Fail(ERROR_ALREADY_EXISTS);
  } else {
    Parent->WriteEntry(Parent->FreeEntryIndex(), NewEntry(Name, dwAttrDirectory));
    Ok = true;
  }
  Impl.DropUnused();
  return Ok;
}

bool TdwCompoundFileIntf::RemoveEntry(const std::u16string& Path, bool Directory) {
  CheckOpen(true);
  TBracket Bracket(*this, true);
  if (!Bracket) return false;
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string Member = MemberName(Path), DirPart, Name;
  // Only directory paths may end in a backslash; for a file a trailing backslash leaves an empty
  // name, which ValidName rejects.
  if (Directory && Member.size() > 1 && Member.back() == '\\') Member.pop_back();
  SplitMemberPath(Member, DirPart, Name);
  TdwVirtualDirectory* Parent = Impl.ResolveDir(DirPart);
  const int32_t Index = Parent && ValidName(Name) ? Parent->FindEntry(Name) : -1;
  bool Ok = false;
  // A missing parent is reported as path not found only for files. For a directory, Index is -1
  // and the next branch reports file not found, so RemoveDir("\missing\sub") fails with
  // ERROR_FILE_NOT_FOUND.
  if (!Parent && !Directory) {
    Fail(ERROR_PATH_NOT_FOUND);
  } else if (Index < 0 || Parent->ReadEntry(Index).IsDirectory() != Directory) {
    Fail(ERROR_FILE_NOT_FOUND);
  } else if (TdwVirtualFile* Open = Impl.FindOpenFile(Parent, Index); Open && Open->FRefCount > 0) {
    Fail(ERROR_SHARING_VIOLATION);
  } else {
    TdwVirtualFile* File = Impl.GetVirtualFile(*Parent, Index);
    // A directory that still has any used entry is not removed, and this is also reported as file
    // not found.
    if (Directory && static_cast<TdwVirtualDirectory*>(File)->FindEntry("*") >= 0) {
      Fail(ERROR_FILE_NOT_FOUND);
    } else {
      // The member is cut to zero length first; then its entry is replaced by a freed one, and the
      // object forgets its placement.
      File->SetFileSize(0);
      Parent->WriteEntry(Index, FreedEntry());
      File->ForgetPlacement();
      Ok = true;
    }
  }
  Impl.DropUnused();
  return Ok;
}

bool TdwCompoundFileIntf::DeleteFile(const std::u16string& FileName) {
  return RemoveEntry(FileName, false);
}

bool TdwCompoundFileIntf::RemoveDir(const std::u16string& DirPath) {
  return RemoveEntry(DirPath, true);
}

bool TdwCompoundFileIntf::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  CheckOpen(true);
  TBracket Bracket(*this, true);
  if (!Bracket) return false;
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string OldDir, OldBase, NewDir, NewBase;
  SplitMemberPath(MemberName(OldName), OldDir, OldBase);
  SplitMemberPath(MemberName(NewName), NewDir, NewBase);
  // Renaming only works within one directory, and the directory parts are compared ignoring case.
  // The early return comes before ResolveDir, so nothing is registered that DropUnused would need
  // to remove.
  if (!SameEntryName(OldDir, NewDir) || !ValidName(NewBase)) return Fail(ERROR_INVALID_PARAMETER);
  TdwVirtualDirectory* Dir = Impl.ResolveDir(OldDir);
  const int32_t Index = Dir && ValidName(OldBase) ? Dir->FindEntry(OldBase) : -1;
  const int32_t Clash = Dir ? Dir->FindEntry(NewBase) : -1;
  bool Ok = false;
  if (Index < 0) {
    Fail(Dir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  } else if (TdwVirtualFile* Open = Impl.FindOpenFile(Dir, Index); Open && Open->FRefCount > 0) {
    Fail(ERROR_SHARING_VIOLATION);
  } else if (Clash >= 0 && Clash != Index) {
    Fail(ERROR_ALREADY_EXISTS);  // two entries of one name could never be told apart
  } else {
    TdwDirEntry Entry = Dir->ReadEntry(Index);
    Entry.Name = NewBase;
    Dir->WriteEntry(Index, Entry);
    Ok = true;
  }
  Impl.DropUnused();
  return Ok;
}

// ---------------------------------------------------------------------------
// Directory search.

namespace {

void FillFindRec(TdwFindFileRec& Rec, const TdwDirEntry& Entry, int32_t Index) {
  Rec.Name = TdbCp1252ToUtf16(Entry.Name);
  Rec.Size = Entry.Size;
  // Only the directory attribute is reported.
  Rec.Attr = Entry.IsDirectory() ? uint32_t(faDirectory) : 0u;
  Rec.Time = DateDoubleToFileDate(Entry.Modified);
  // Stored so that FindNextFile resumes at the following entry.
  Rec.DirIndex = Index;
}

}  // namespace

bool TdwCompoundFileIntf::FindFirstFile(const std::u16string& Path, uint32_t Attr,
                                        TdwFindFileRec& FindFileRec) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket) return false;
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  FindFileRec.VirtDir = nullptr;
  // The root has no entry, so it is found only when faDirectory is asked for. Attr is not
  // consulted for any other path. VirtDir stays null, so FindNextFile then reports no more files.
  if (Path == u"\\") {
    if (!(Attr & faDirectory)) return Fail(ERROR_FILE_NOT_FOUND);
    FindFileRec.Name.clear();
    FindFileRec.Time = 0;
    FindFileRec.Size = Impl.GetRootDir().GetSize();
    FindFileRec.Attr = faDirectory;
    FindFileRec.DirIndex = -1;
    return true;
  }
  std::string DirPart, Pattern;
  SplitMemberPath(MemberName(Path), DirPart, Pattern);
  TdwVirtualDirectory* Dir = Impl.ResolveDir(DirPart);
  // An empty pattern, as in "\dir\", finds nothing.
  const int32_t Index = Dir && !Pattern.empty() ? Dir->FindEntry(Pattern) : -1;
  bool Found = false;
  if (!Dir) {
    Fail(ERROR_PATH_NOT_FOUND);
  } else if (Index < 0) {
    Fail(ERROR_FILE_NOT_FOUND);
  } else {
    FillFindRec(FindFileRec, Dir->ReadEntry(Index), Index);
    FindFileRec.VirtDir = Dir;
    FindFileRec.PathPattern = TdbCp1252ToUtf16(Pattern);
    // The extra reference keeps DropUnused from freeing the directory while the search is open.
    ++Dir->FRefCount;  // kept until FindFileClose
    Found = true;
  }
  Impl.DropUnused();
  return Found;
}

bool TdwCompoundFileIntf::FindNextFile(TdwFindFileRec& FindFileRec) {
  if (!GetIsOpen() || !FindFileRec.VirtDir) return Fail(ERROR_NO_MORE_FILES);
  TBracket Bracket(*this, false);
  if (!Bracket) return false;
  const std::string Pattern = MemberName(FindFileRec.PathPattern);
  // Uses the pattern kept by FindFirstFile. Without a wildcard, the search looks only past the
  // entry already found for another entry of the same name.
  const int32_t Index = FindFileRec.VirtDir->FindEntry(Pattern, FindFileRec.DirIndex + 1);
  if (Index < 0) return Fail(ERROR_NO_MORE_FILES);
  FillFindRec(FindFileRec, FindFileRec.VirtDir->ReadEntry(Index), Index);
  return true;
}

void TdwCompoundFileIntf::FindFileClose(TdwFindFileRec& FindFileRec) {
  TdwVirtualDirectory* Dir = FindFileRec.VirtDir;
  // Cleared before any check, so a second close finds nullptr and returns at once.
  FindFileRec.VirtDir = nullptr;
  if (!Dir || !GetIsOpen()) return;
  std::lock_guard Lock(FCompoundFileImpl->GetMutex());
  // The count is lowered only if the pointer still names a registered object, taking the mutex
  // directly rather than through a bracket.
  if (FCompoundFileImpl->IsVirtualFile(Dir)) --Dir->FRefCount;
}

std::u16string TdwCompoundFileIntf::ExpandFileName(const std::u16string& FileName) {
  // Names containing a backslash or colon are returned unchanged; "log.dat" becomes "\log.dat".
  if (FileName.find_first_of(u"\\:") != std::u16string::npos) return FileName;
  return u"\\" + FileName;
}

// The root is the only base directory.
std::u16string TdwCompoundFileIntf::GetBaseDirectory() { return u"\\"; }

}  // namespace tdb
