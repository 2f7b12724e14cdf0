// Container sharing: the process-wide list of open containers, client entries, read
// and write brackets, physical locks on the lock bytes 768..777, the change-counter
// refresh, the background thread that gives idle locks back, and opening and closing
// the container file.
//
// Physical locks are open-file-description locks on the implementation's one
// descriptor: a reader holds one byte, a writer the ten bytes. Because locks of one
// description never conflict with each other, an upgrade takes the ten bytes while
// still holding the reader's byte (a refused upgrade keeps the read lock), and a
// downgrade unlocks the other nine bytes (it cannot fail). Exclusive containers take
// no byte locks; the file is opened with the emulated exclusive sharing mode, so a
// second process is refused at open.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

void SleepRandom(int32_t FromMs, int32_t Spread) {
  thread_local std::minstd_rand Random{std::random_device{}()};
  std::uniform_int_distribution<int32_t> Pick(0, Spread - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(FromMs + Pick(Random)));
}

// The containers this process has open, found again by device and inode so that its
// clients share one implementation. A child made by fork inherits a copy of the list,
// but the implementations in it work on the parent's open file descriptions: their
// lock bytes are the parent's, so the child would neither exclude the parent nor be
// excluded by it, and it would trust tiles the parent cached. Owner tells the child
// that the list is not its own; it then starts an empty one.
struct TOpenContainers {
  std::mutex Mutex;
  std::vector<std::weak_ptr<TdwCompoundFileImpl>> List;
  pid_t Owner = getpid();
};

// Never destroyed: sessions closed by exit handlers (after the objects made later
// than them are gone) still close their containers through it.
TOpenContainers& OpenContainers() {
  static TOpenContainers& Containers = *new TOpenContainers;
  return Containers;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, opening, closing.

TdwCompoundFileImpl::TdwCompoundFileImpl(std::u16string FileName, bool ReadOnly, bool Exclusive,
                                         TdwOSFileSystem* FileSystem)
    : FFileName(std::move(FileName)),
      FFileSystem(FileSystem ? FileSystem : &FOwnFileSystem),
      FReadOnly(ReadOnly),
      FExclusive(Exclusive) {}

TdwCompoundFileImpl::~TdwCompoundFileImpl() {
  StopThread();
  DropAll();
  if (FHandle >= 0) FFileSystem->CloseFile(FHandle);
}

void TdwCompoundFileImpl::DropAll() {
  for (auto& File : FVirtualFiles)
    if (File) File->FDirectory = nullptr;  // all go together, parents in any order
  FVirtualFiles.clear();
  FMasterFile = nullptr;
  FRootDir = nullptr;
}

void TdwCompoundFileImpl::ValidateHeader(const uint8_t* Header, int64_t OSFileSize) {
  auto Invalid = [&] {
    throw EInOutError(TdbFormat(u"File %s is not a valid virizur Compound file.", {FFileName}), 0);
  };
  if (OSFileSize < 28 || uint32_t(LoadLE32(Header + hfMagic)) != dwCompoundFileMagic) Invalid();
  const int32_t Version = LoadLE32(Header + hfVersion);
  if (Version > dwCompoundFileVersion)
    throw EInOutError(TdbFormat(u"Do not support virizur Compound file version %d (%s).",
                                {Version, FFileName}), 0);
  const int32_t TileSize = LoadLE32(Header + hfTileSize);
  if (TileSize < dwDefaultTileSize || TileSize % dwDefaultTileSize != 0 || TileSize > (1 << 24))
    Invalid();
  const int32_t TileCount = LoadLE32(Header + hfTileCount);
  const int32_t RootDirSize = LoadLE32(Header + hfRootDirSize);
  const int32_t FreeListHead = LoadLE32(Header + hfFreeListHead);
  // A crash while the allocation table grows may leave the file a few tiles shorter
  // than its tile count says (tiles past the end read as zero), never by far.
  const int64_t TilesOnDisk = (OSFileSize + TileSize - 1) / TileSize;
  if (OSFileSize < dwHeaderAreaSize + 8 || TileCount < 2 || TileCount > TilesOnDisk + 16) Invalid();
  if (RootDirSize < 0 || RootDirSize % dwDirEntrySize != 0) Invalid();
  if (FreeListHead >= 0 ? (FreeListHead < 2 || FreeListHead >= TileCount)
                        : (FreeListHead != dwNoTile && FreeListHead != dwEndOfChain))
    Invalid();
  FTileSize = TileSize;
}

void TdwCompoundFileImpl::Open(int32_t ClientHdl) {
  const uint32_t Share = FExclusive ? fmShareExclusive : fmShareDenyNone;
  FHandle = FFileSystem->OpenFile(FFileName, fmOpenReadWrite | Share);
  if (FHandle < 0 && FReadOnly && GetOSLastError() == ERROR_ACCESS_DENIED)
    FHandle = FFileSystem->OpenFile(FFileName, fmOpenRead | Share);
  if (FHandle < 0)
    throw EInOutError(TdbFormat(u"Cannot open file %s.", {FFileName}), int(GetOSLastError()));
  try {
    // Refused only while another process compresses the file.
    if (!FExclusive && !FFileSystem->LockShared(FHandle, dwPresenceByte, dwPresenceByte + 1))
      throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
    struct stat St {};
    if (fstat(FHandle, &St) == 0) {
      FDevice = St.st_dev;
      FInode = St.st_ino;
    }
    if (!TakeReadLock())
      throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
    FPhysicalLockType = pltRead;
    Entry(ClientHdl).ReadLocks = 1;
    FJournal.SetSynchronous(FSynchronousOnOpen);
    // A change that a dead writer left half done is taken back before anything is read.
    for (int32_t Attempt = 0; !RecoverHotJournal(); ++Attempt) {
      if (Attempt >= FLockRetries)
        throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
      ReleasePhysicalLock();
      SleepRandom(10, 10);
      if (!TakeReadLock())
        throw EInOutError(TdbFormat(u"Cannot lock file %s.", {FFileName}), ERROR_SHARING_VIOLATION);
      FPhysicalLockType = pltRead;
    }
    uint8_t Header[28] = {};
    if (FFileSystem->FileRead(FHandle, 0, Header, sizeof Header) < 0)
      throw EInOutError(TdbFormat(u"Cannot read compound file %s: %s", {FFileName, SysErrorMessage(GetOSLastError())}),
                        int(GetOSLastError()));
    ValidateHeader(Header, FFileSystem->GetFileSize(FHandle));
    auto Master = std::make_unique<TdwMasterFile>(*this);
    FMasterFile = Master.get();
    FVirtualFiles.push_back(std::move(Master));
    auto Root = std::make_unique<TdwVirtualDirectory>(*this, nullptr, -1);
    FRootDir = Root.get();
    FVirtualFiles.push_back(std::move(Root));
    FMasterFile->HeaderSlot();
    ReleasePhysicalLock();
    Entry(ClientHdl).ReadLocks = 0;
  } catch (...) {
    ReleasePhysicalLock();
    Entry(ClientHdl).ReadLocks = 0;
    DropAll();
    FFileSystem->CloseFile(FHandle);
    FHandle = -1;
    throw;
  }
  StartThread();
}

void TdwCompoundFileImpl::Close(int32_t) {
  std::lock_guard Lock(FCriticalSection);
  if (!GetIsOpen()) return;
  if (AnyBracket(false)) throw EInOutError(u"Closing compound file with active lock.", 0);
  StopThread();
  try {
    ReleaseIdleLocks();
  } catch (...) {
    // Whatever was not committed is taken back (or left to the next opener's
    // recovery); the file is closed all the same and the error reported below.
    DeferError(std::current_exception());
    ReleasePhysicalLock();
  }
  // An empty journal goes with the last user; only a writer may remove it, since a
  // writer of another process may be filling it.
  if (!FBroken && !FReadOnly && TakeWriteLock()) {
    FPhysicalLockType = pltWrite;
    FJournal.RemoveIfEmpty();
    ReleasePhysicalLock();
  }
  FJournal.Close();
  DropAll();
  FFileSystem->CloseFile(FHandle);
  FHandle = -1;
  // An error deferred above or before is the closing client's to report.
}

// Open-file-description locks, unlike flock, keep a held lock as it was when its
// conversion is refused.
bool TdwCompoundFileImpl::ClaimSole() {
  return FExclusive || FFileSystem->LockFile(FHandle, dwPresenceByte, dwPresenceByte + 1, true) == 1;
}

void TdwCompoundFileImpl::ShareAgain() {
  if (!FExclusive) FFileSystem->LockShared(FHandle, dwPresenceByte, dwPresenceByte + 1);  // cannot be refused
}

bool TdwCompoundFileImpl::IsVirtualFile(const TdwVirtualFile* File) const {
  for (const auto& F : FVirtualFiles)
    if (F.get() == File) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Client entries.

int32_t TdwCompoundFileImpl::AllocateClient() {
  std::lock_guard Lock(FCriticalSection);
  if (!GetIsOpen()) return 0;
  return AllocateFirstClient();
}

int32_t TdwCompoundFileImpl::AllocateFirstClient() {
  size_t I = 0;
  while (I < FLocks.size() && FLocks[I].ReadLocks != -1) ++I;
  if (I == FLocks.size()) FLocks.resize(FLocks.size() + 10);
  FLocks[I].ReadLocks = 0;
  FLocks[I].WriteLocks = 0;
  return int32_t(I + 1);
}

void TdwCompoundFileImpl::ReleaseClient(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  Entry(ClientHdl) = TLockEntry{};
}

bool TdwCompoundFileImpl::IsLastClient(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  for (size_t I = 0; I < FLocks.size(); ++I)
    if (int32_t(I + 1) != ClientHdl && FLocks[I].ReadLocks != -1) return false;
  return true;
}

TdwCompoundFileImpl::TLockEntry& TdwCompoundFileImpl::Entry(int32_t ClientHdl) {
  if (ClientHdl < 1 || size_t(ClientHdl) > FLocks.size() || FLocks[ClientHdl - 1].ReadLocks < 0)
    throw EdwCompoundFileError(dwCompoundFileErrorCode, u"Invalid compound file client.");
  return FLocks[ClientHdl - 1];
}

bool TdwCompoundFileImpl::AnyOtherBracket(int32_t ClientHdl, bool WritersOnly) {
  for (size_t I = 0; I < FLocks.size(); ++I) {
    if (int32_t(I + 1) == ClientHdl) continue;
    if (FLocks[I].WriteLocks > 0 || (!WritersOnly && FLocks[I].ReadLocks > 0)) return true;
  }
  return false;
}

bool TdwCompoundFileImpl::AnyBracket(bool WritersOnly) { return AnyOtherBracket(0, WritersOnly); }

// ---------------------------------------------------------------------------
// Physical locks.

bool TdwCompoundFileImpl::TakeReadLock() {
  if (FExclusive) return true;
  int64_t Start = FLockPosition;
  for (int32_t Sweep = 0; Sweep < FLockRetries; ++Sweep) {
    for (int64_t Pos = Start; Pos < dwLockBytesEnd; ++Pos) {
      const int32_t Result = FFileSystem->LockFile(FHandle, Pos, Pos + 1, true);
      if (Result == 1) {
        FLockPosition = Pos;
        return true;
      }
      if (Result != 0) return false;
    }
    if (Sweep + 1 < FLockRetries) SleepRandom(10, 10);
    Start = dwLockBytesStart;
  }
  return false;
}

bool TdwCompoundFileImpl::TakeWriteLock() {
  if (FExclusive) return true;
  for (int32_t Try = 0;; ++Try) {
    const int32_t Result = FFileSystem->LockFile(FHandle, dwLockBytesStart, dwLockBytesEnd, true);
    if (Result == 1) return true;
    if (Result != 0 || Try >= FLockRetries) return false;
    SleepRandom(10, 10);
  }
}

void TdwCompoundFileImpl::ReleasePhysicalLock() {
  if (!FExclusive && FPhysicalLockType == pltRead)
    FFileSystem->UnlockFile(FHandle, FLockPosition, FLockPosition + 1, true);
  else if (!FExclusive && FPhysicalLockType == pltWrite)
    FFileSystem->UnlockFile(FHandle, dwLockBytesStart, dwLockBytesEnd, true);
  FPhysicalLockType = pltNone;
}

void TdwCompoundFileImpl::Refresh() {
  uint8_t Counter[4];
  if (FFileSystem->FileRead(FHandle, hfChangeCounter, Counter, 4) != 4)
    RaiseDamaged(u"the header cannot be read.");
  if (uint32_t(LoadLE32(Counter)) == GetChangeCounter()) return;
  // Another process wrote since this one last looked: nothing cached is current.
  InvalidateAll();
}

// ---------------------------------------------------------------------------
// Brackets.

bool TdwCompoundFileImpl::BeginRead(int32_t ClientHdl) {
  FCriticalSection.lock();
  try {
    TLockEntry& E = Entry(ClientHdl);
    if (E.ReadLocks > 0 || E.WriteLocks > 0 || (!AnyOtherBracket(ClientHdl, true) &&
                                                FPhysicalLockType != pltNone)) {
      ++E.ReadLocks;
      return true;
    }
    if (AnyOtherBracket(ClientHdl, true) || !TakeReadLock()) {
      FCriticalSection.unlock();
      return false;
    }
    FPhysicalLockType = pltRead;
    if (!RecoverHotJournal()) {
      ReleasePhysicalLock();
      FCriticalSection.unlock();
      return false;
    }
    Refresh();
    ++E.ReadLocks;
    return true;
  } catch (...) {
    FCriticalSection.unlock();
    throw;
  }
}

bool TdwCompoundFileImpl::BeginWrite(int32_t ClientHdl) {
  FCriticalSection.lock();
  try {
    TLockEntry& E = Entry(ClientHdl);
    if (E.WriteLocks > 0 || (!AnyOtherBracket(ClientHdl, false) && FPhysicalLockType == pltWrite)) {
      if (E.WriteLocks == 0 && FBroken) {
        try {
          RepairIfBroken();
        } catch (...) {
          // Still failing: every write of the bracket is refused while broken.
        }
      }
      ++E.WriteLocks;
      E.Wrote = true;  // until the next commit; a refused bracket writes nothing
      return true;
    }
    // A held read lock stays held when the write lock is refused.
    if (AnyOtherBracket(ClientHdl, false) || !TakeWriteLock()) {
      FCriticalSection.unlock();
      return false;
    }
    FPhysicalLockType = pltWrite;
    RecoverHotJournal();
    Refresh();
    // The change counter rises with the first tile this lock writes: a bracket
    // that changes nothing (an UPDATE that matches no row) leaves the file as it was.
    FCounterPending = true;
    ++E.WriteLocks;
    E.Wrote = true;
    return true;
  } catch (...) {
    FCriticalSection.unlock();
    throw;
  }
}

void TdwCompoundFileImpl::EndRead(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  TLockEntry& E = Entry(ClientHdl);
  if (E.ReadLocks <= 0)
    throw EdwCompoundFileError(dwCompoundFileErrorCode, u"EndRead without BeginRead called.");
  --E.ReadLocks;
  FCriticalSection.unlock();  // the hold taken by BeginRead
}

void TdwCompoundFileImpl::EndWrite(int32_t ClientHdl) {
  std::lock_guard Lock(FCriticalSection);
  TLockEntry& E = Entry(ClientHdl);
  if (E.WriteLocks <= 0)
    throw EdwCompoundFileError(dwCompoundFileErrorCode, u"EndWrite without BeginWrite called.");
  --E.WriteLocks;
  FCriticalSection.unlock();
}

void TdwCompoundFileImpl::ReleaseIdleLocks() {
  if (!GetIsOpen()) return;
  if (FPhysicalLockType == pltWrite && !AnyBracket(true)) {
    CommitChanges();
    Refresh();
    if (AnyBracket(false)) {
      // Readers remain: keep one byte, give the other nine back.
      if (!FExclusive) {
        if (FLockPosition > dwLockBytesStart)
          FFileSystem->UnlockFile(FHandle, dwLockBytesStart, FLockPosition, true);
        if (FLockPosition + 1 < dwLockBytesEnd)
          FFileSystem->UnlockFile(FHandle, FLockPosition + 1, dwLockBytesEnd, true);
      }
      FPhysicalLockType = pltRead;
      Refresh();
    } else {
      ReleasePhysicalLock();
    }
  } else if (FPhysicalLockType == pltRead && !AnyBracket(false)) {
    ReleasePhysicalLock();
  }
}

// ---------------------------------------------------------------------------
// Background thread.

void TdwCompoundFileImpl::StartThread() {
  FThreadTerminated = false;
  FCompoundFileThread = std::thread([this] { ThreadExecute(); });
}

void TdwCompoundFileImpl::StopThread() {
  {
    std::lock_guard Lock(FThreadMutex);
    FThreadTerminated = true;
  }
  FThreadWake.notify_all();
  if (FCompoundFileThread.joinable()) FCompoundFileThread.join();
}

void TdwCompoundFileImpl::ThreadExecute() {
  try {
    std::unique_lock Lock(FThreadMutex);
    while (!FThreadWake.wait_for(Lock, std::chrono::milliseconds(50), [this] { return FThreadTerminated; })) {
      Lock.unlock();
      // Never wait for the mutex: a thread inside a bracket keeps its lock.
      if (FCriticalSection.try_lock()) {
        std::lock_guard Held(FCriticalSection, std::adopt_lock);
        try {
          ReleaseIdleLocks();
        } catch (...) {
          // The failed change was taken back; its error is reported to the next
          // client call that can report it.
          DeferError(std::current_exception());
        }
      }
      Lock.lock();
    }
  } catch (...) {
    // Close holds the mutex while it waits for this thread: never wait for it here.
    if (FCriticalSection.try_lock()) {
      DeferError(std::current_exception());
      FCriticalSection.unlock();
    }
  }
}

// ---------------------------------------------------------------------------
// Connecting clients.

// Lock order: a shared implementation's mutex before the list's mutex (Close); Open
// never waits for a shared implementation while it holds the list, since another
// thread may keep that implementation in a bracket for long.
void TdwCompoundFileIntf::Open() {
  if (GetIsOpen()) return;
  TOpenContainers& Containers = OpenContainers();
  for (;;) {
    std::shared_ptr<TdwCompoundFileImpl> Impl;
    {
      std::lock_guard Lock(Containers.Mutex);
      if (Containers.Owner != getpid()) {
        Containers.List.clear();
        Containers.Owner = getpid();
      }
      struct stat St {};
      if (FSharedAccess && stat(TdbUtf16ToUtf8(FFileName).c_str(), &St) == 0) {
        for (auto& Weak : Containers.List)
          if (auto Candidate = Weak.lock(); Candidate && Candidate->SameFile(St.st_dev, St.st_ino))
            Impl = Candidate;
      }
      if (!Impl) {
        // Nobody else knows the new implementation yet: its mutex is not needed.
        Impl = std::make_shared<TdwCompoundFileImpl>(FFileName, FReadOnly,
                                                     FExclusive || FPhysicallyExclusive, FOSFileSystem);
        Impl->FSynchronousOnOpen = FSynchronous;
        FClientHdl = Impl->AllocateFirstClient();
        Impl->Open(FClientHdl);  // on failure the implementation goes with its only client
        if (FSharedAccess) {
          std::erase_if(Containers.List, [](auto& Weak) { return Weak.expired(); });
          Containers.List.push_back(Impl);
        }
        FCompoundFileImpl = std::move(Impl);
        break;
      }
    }
    // Refused when its last client closed it meanwhile: look again.
    FClientHdl = Impl->AllocateClient();
    if (FClientHdl > 0) {
      FCompoundFileImpl = std::move(Impl);
      break;
    }
  }
  FPageSize = FCompoundFileImpl->GetTileSize();
}

void TdwCompoundFileIntf::Close() {
  if (!GetIsOpen()) return;
  std::vector<int32_t> Open;
  {
    std::lock_guard Handles(FHandleLock);
    for (size_t I = FFileHandles.size(); I-- > 0;)
      if (FFileHandles[I]) Open.push_back(int32_t(I) + dwFirstMemberHandle);
  }
  for (const int32_t Handle : Open) CloseFile(Handle);
  TOpenContainers& Containers = OpenContainers();
  // Kept alive until its mutex is unlocked below.
  const std::shared_ptr<TdwCompoundFileImpl> Keep = FCompoundFileImpl;
  std::exception_ptr Error;
  {
    std::lock_guard ImplLock(Keep->GetMutex());  // before the list (see Open)
    std::lock_guard Lock(Containers.Mutex);
    if (FCompoundFileImpl->IsLastClient(FClientHdl)) {
      FCompoundFileImpl->Close(FClientHdl);
      std::erase_if(Containers.List, [&](auto& Weak) {
        auto Impl = Weak.lock();
        return !Impl || Impl == FCompoundFileImpl;
      });
    } else if (FCompoundFileImpl->HasUncommittedWrites(FClientHdl)) {
      // Committed now, while this client can still hear whether it worked; the
      // background thread would tell only the clients that remain.
      try {
        FCompoundFileImpl->ReleaseIdleLocks();
      } catch (...) {
        FCompoundFileImpl->DeferError(std::current_exception());
      }
    }
    Error = FCompoundFileImpl->TakeDeferredError(FClientHdl);
    FCompoundFileImpl->ReleaseClient(FClientHdl);
    FCompoundFileImpl.reset();
    {
      std::lock_guard Handles(FHandleLock);
      FFileHandles.clear();
    }
    FClientHdl = 0;
  }
  if (Error) TdwCompoundFileImpl::RaiseDeferred(Error);
}

void TdwCompoundFileIntf::SetSharedAccess(bool Value) {
  if (GetIsOpen()) throw EInOutError(u"Compound file is already open.", 0);
  FSharedAccess = Value;
}

bool TdwCompoundFileIntf::BeginRead() {
  CheckOpen(false);
  return FCompoundFileImpl->BeginRead(FClientHdl);
}
void TdwCompoundFileIntf::EndRead() {
  CheckOpen(false);
  FCompoundFileImpl->EndRead(FClientHdl);
}
bool TdwCompoundFileIntf::BeginWrite() {
  CheckOpen(false);
  return FCompoundFileImpl->BeginWrite(FClientHdl);
}
void TdwCompoundFileIntf::EndWrite() {
  CheckOpen(false);
  FCompoundFileImpl->EndWrite(FClientHdl);
}

}  // namespace tdb
