// The container as a file system: member-file handles and their reads, writes, sizes
// and brackets, creating a new container, recognising one, and the inspection
// operations. Directory operations are in dwCompoundFile_Directory.cpp, sharing in
// dwCompoundFile_Locking.cpp, maintenance in dwCompoundFile_Maintenance.cpp.
#include <algorithm>
#include <cstring>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace tdb {

TdwCompoundFileIntf::TdwCompoundFileIntf(std::u16string FileName) : FFileName(std::move(FileName)) {}

TdwCompoundFileIntf::~TdwCompoundFileIntf() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the container is given up as it is.
  }
}

int32_t TdwCompoundFileIntf::GetPageSize() {
  return GetIsOpen() ? FCompoundFileImpl->GetTileSize() : FPageSize;
}

void TdwCompoundFileIntf::SetLastError(uint32_t Value) {
  const std::thread::id Self = std::this_thread::get_id();
  std::lock_guard Lock(FErrorLock);
  auto It = std::find_if(FLastErrors.begin(), FLastErrors.end(),
                         [&](const auto& E) { return E.first == Self; });
  if (Value == 0) {
    if (It != FLastErrors.end()) FLastErrors.erase(It);
  } else if (It != FLastErrors.end()) {
    It->second = Value;
  } else {
    FLastErrors.emplace_back(Self, Value);
  }
}

uint32_t TdwCompoundFileIntf::GetLastError() {
  const std::thread::id Self = std::this_thread::get_id();
  std::lock_guard Lock(FErrorLock);
  auto It = std::find_if(FLastErrors.begin(), FLastErrors.end(),
                         [&](const auto& E) { return E.first == Self; });
  if (It == FLastErrors.end()) return 0;
  const uint32_t Result = It->second;
  FLastErrors.erase(It);  // reading the error clears it
  return Result;
}

bool TdwCompoundFileIntf::IsWritable() const {
  return !FReadOnly && !FCompoundFileImpl->GetReadOnly();
}

void TdwCompoundFileIntf::CheckOpen(bool ForWriting) {
  if (!GetIsOpen())
    throw EInOutError(TdbFormat(u"Compound file \"%s\" not open.", {FFileName}), 0);
  if (ForWriting && !IsWritable())
    throw EInOutError(TdbFormat(u"Compound file \"%s\" not open for writing.", {FFileName}), 0);
}

// ---------------------------------------------------------------------------
// Handles.

TdwVirtualFile* TdwCompoundFileIntf::FileOf(int32_t Handle) {
  const int64_t Index = int64_t(Handle) - dwFirstMemberHandle;
  {
    std::lock_guard Lock(FHandleLock);
    if (Index >= 0 && Index < int64_t(FFileHandles.size()) && FFileHandles[Index])
      return FFileHandles[Index];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

int32_t TdwCompoundFileIntf::AddHandle(TdwVirtualFile* File) {
  ++File->FRefCount;  // the caller's bracket holds the implementation's mutex
  std::lock_guard Lock(FHandleLock);
  for (size_t I = 0; I < FFileHandles.size(); ++I)
    if (!FFileHandles[I]) {
      FFileHandles[I] = File;
      return int32_t(I) + dwFirstMemberHandle;
    }
  FFileHandles.push_back(File);
  return int32_t(FFileHandles.size() - 1) + dwFirstMemberHandle;
}

void TdwCompoundFileIntf::CloseFile(int32_t Handle) {
  if (!GetIsOpen()) return;
  if (!FileOf(Handle)) return;
  std::lock_guard Lock(FCompoundFileImpl->GetMutex());
  TdwVirtualFile* File = nullptr;
  {
    // Taken out of the table under its lock: of two threads closing one handle, only
    // one gives up the reference.
    std::lock_guard Handles(FHandleLock);
    const size_t Index = size_t(Handle - dwFirstMemberHandle);
    if (Index < FFileHandles.size()) std::swap(File, FFileHandles[Index]);
    while (!FFileHandles.empty() && !FFileHandles.back()) FFileHandles.pop_back();
  }
  if (!File) return SetLastError(ERROR_INVALID_HANDLE);
  if (--File->FRefCount == 0) {
    File->FHeldExclusive = false;
    // Closing is called from destructors and must not raise: a failed flush is taken
    // back and its error reported to each client that wrote, by its Close or its
    // next BeginUpdate.
    try {
      FCompoundFileImpl->ReleaseIdleLocks();
      FCompoundFileImpl->DropUnused();
    } catch (...) {
      FCompoundFileImpl->DeferError(std::current_exception());
    }
  }
}

int32_t TdwCompoundFileIntf::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  CheckOpen(false);
  if (!FileOf(Handle)) return -1;
  TBracket Bracket(*this, false);
  TdwVirtualFile* File = Bracket ? FileOf(Handle) : nullptr;
  try {
    return File ? File->Read(Pos, Data, Count) : -1;
  } catch (const EInOutError& E) {
    // The container file cannot be read: an error like any file's read error.
    SetLastError(E.GetErrorCode() > 0 ? uint32_t(E.GetErrorCode()) : ERROR_GEN_FAILURE);
    return -1;
  }
}

int32_t TdwCompoundFileIntf::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  CheckOpen(true);
  if (!FileOf(Handle)) return -1;
  TBracket Bracket(*this, true);
  TdwVirtualFile* File = Bracket ? FileOf(Handle) : nullptr;
  return File ? File->Write(Pos, Data, Count) : -1;
}

int64_t TdwCompoundFileIntf::GetFileSize(int32_t Handle) {
  CheckOpen(false);
  if (!FileOf(Handle)) return -1;
  TBracket Bracket(*this, false);
  TdwVirtualFile* File = Bracket ? FileOf(Handle) : nullptr;
  return File ? File->GetSize() : -1;
}

void TdwCompoundFileIntf::SetFileSize(int32_t Handle, int64_t Size) {
  CheckOpen(true);
  if (!FileOf(Handle)) return;
  TBracket Bracket(*this, true);
  if (!Bracket) {
    // Refused (another writer holds the container, or a lost commit is reported): a
    // size that was not set is an error, as it is for any file, never a silent no-op.
    const uint32_t Code = GetLastError();
    SetLastError(Code);
    throw EInOutError(u"Cannot set end of of file", int(Code));
  }
  TdwVirtualFile* File = FileOf(Handle);
  if (File && File->GetSize() != Size) File->SetFileSize(Size);
}

bool TdwCompoundFileIntf::EndOfFile(int32_t Handle, int64_t Pos) {
  if (!GetIsOpen()) return true;
  if (!FileOf(Handle)) return true;
  TBracket Bracket(*this, false);
  TdwVirtualFile* File = Bracket ? FileOf(Handle) : nullptr;
  return !File || Pos >= File->GetSize();
}

int32_t TdwCompoundFileIntf::LockFile(int32_t Handle, int64_t, int64_t, bool WriteLock) {
  CheckOpen(false);
  if (!FileOf(Handle)) return -1;
  const bool Granted = WriteLock ? BeginWrite() : BeginRead();
  if (!Granted) SetLastError(ERROR_SHARING_VIOLATION);
  return Granted ? 1 : 0;
}

bool TdwCompoundFileIntf::UnlockFile(int32_t Handle, int64_t, int64_t, bool WriteLock) {
  CheckOpen(false);
  if (!FileOf(Handle)) return false;
  if (WriteLock) EndWrite(); else EndRead();
  return true;
}

bool TdwCompoundFileIntf::HasOpenFiles() {
  if (!GetIsOpen()) return false;
  std::lock_guard Lock(FCompoundFileImpl->GetMutex());
  return FCompoundFileImpl->HasOpenFiles();
}

// ---------------------------------------------------------------------------
// New containers and recognising them.

void TdwCompoundFileIntf::NewFile() {
  const int32_t TileSize = FPageSize;
  if (TileSize < dwDefaultTileSize || TileSize % dwDefaultTileSize != 0)
    throw EInOutError(TdbFormat(u"Cannot create file %s.", {FFileName}), ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> Image(size_t(TileSize) + dwDirEntrySize, 0);
  StoreLE32(&Image[hfMagic], int32_t(dwCompoundFileMagic));
  StoreLE32(&Image[hfVersion], dwCompoundFileVersion);
  StoreLE32(&Image[hfTileSize], TileSize);
  StoreLE32(&Image[hfTileCount], 2);
  StoreLE32(&Image[hfRootDirSize], dwDirEntrySize);
  StoreLE32(&Image[hfFreeListHead], dwNoTile);
  StoreLE32(&Image[dwHeaderAreaSize], dwEndOfChain);      // tile 0: the master file
  StoreLE32(&Image[dwHeaderAreaSize + 4], dwEndOfChain);  // tile 1: the root directory
  TdwDirEntry Free;
  Free.StartTile = dwEndOfChain;
  EncodeDirEntry(Free, &Image[TileSize]);
  TdwOSFileSystem OS;
  const int32_t Handle = OS.CreateFile(FFileName);
  if (Handle < 0)
    throw EInOutError(TdbFormat(u"Cannot create file %s.", {FFileName}), int(GetOSLastError()));
  const int32_t Written = OS.FileWrite(Handle, 0, Image.data(), int32_t(Image.size()));
  const uint32_t Error = GetOSLastError();
  OS.CloseFile(Handle);
  if (Written != int32_t(Image.size()))
    throw EInOutError(TdbFormat(u"Cannot create file %s.", {FFileName}), int(Error));
}

bool TdwCompoundFileIntf::IsCompoundFile(const std::u16string& FileName) {
  TdwOSFileSystem OS;
  const int32_t Handle = OS.OpenFile(FileName, fmOpenRead | fmShareDenyNone);
  if (Handle < 0) return true;  // the later open reports the real cause
  uint8_t Magic[4] = {};
  const int32_t N = OS.FileRead(Handle, 0, Magic, 4);
  OS.CloseFile(Handle);
  return N == 4 && uint32_t(LoadLE32(Magic)) == dwCompoundFileMagic;
}

// ---------------------------------------------------------------------------
// Inspection.

int32_t TdwCompoundFileIntf::GetPageCount() {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  return Bracket ? FCompoundFileImpl->GetTileCount() : -1;
}

int32_t TdwCompoundFileIntf::GetFreeListPage() {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  return Bracket ? FCompoundFileImpl->GetFreeListHead() : dwNoTile;
}

int32_t TdwCompoundFileIntf::GetFreePagesCount() {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  return Bracket ? FCompoundFileImpl->GetFreePagesCount() : -1;
}

int32_t TdwCompoundFileIntf::GetSuccessorPage(int32_t PageNo) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket || PageNo < 0 || PageNo >= FCompoundFileImpl->GetTileCount()) return dwNoTile;
  return FCompoundFileImpl->GetAllocEntry(PageNo);
}

int32_t TdwCompoundFileIntf::GetFirstPageNo(const std::u16string& FilePath) {
  CheckOpen(false);
  TBracket Bracket(*this, false);
  if (!Bracket) return -1;
  TdwCompoundFileImpl& Impl = *FCompoundFileImpl;
  std::string DirPart, Name;
  SplitMemberPath(TdbUtf16ToCp1252(FilePath), DirPart, Name);
  int32_t Result = -1;
  if (TdwVirtualDirectory* Dir = Impl.ResolveDir(DirPart); Dir && !Name.empty()) {
    const int32_t Index = Dir->FindEntry(Name);
    if (Index >= 0) {
      // An open file may have tiles its entry does not show yet.
      TdwVirtualFile* Open = Impl.FindOpenFile(Dir, Index);
      Result = Open ? Open->GetStartPageNo() : Dir->ReadEntry(Index).StartTile;
    }
  }
  Impl.DropUnused();
  return Result;
}

void TdwCompoundFileIntf::GetPageData(int32_t PageNo, std::vector<uint8_t>& Data) {
  CheckOpen(false);
  Data.assign(size_t(FCompoundFileImpl->GetTileSize()), 0);
  TBracket Bracket(*this, false);
  if (Bracket && PageNo >= 0 && PageNo < FCompoundFileImpl->GetTileCount())
    FCompoundFileImpl->ReadTile(PageNo, Data.data());
}

}  // namespace tdb
