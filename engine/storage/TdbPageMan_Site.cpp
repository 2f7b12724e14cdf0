// Page manager: client storages (one client's handle on a shared storage) and page
// sites (a pinned window onto one page, with little-endian and length-prefixed
// string access). Page geometry: page p of size P starts at byte p x P, in storage
// tile (p x P) div T, at offset (p x P) mod T when P <= T.
#include <algorithm>
#include <bit>
#include <cstring>

#include "TdbPageMan_Internal.h"

namespace tdb {

static_assert(std::endian::native == std::endian::little, "pages are read and written little-endian in place");

// ---------------------------------------------------------------------------
// TTdbClientStorage

TTdbClientStorage::TTdbClientStorage(TTdbPageManager& PageManager, TdwFileSystem& FileSystem, int32_t ClientHdl,
                                     TdwCryptor* Cryptor)
    : FPageManager(PageManager), FFileSystem(FileSystem), FCryptor(Cryptor), FPageManClientHdl(ClientHdl) {}

TTdbClientStorage::~TTdbClientStorage() { Close(); }

std::unique_ptr<TTdbClientStorage> TTdbClientStorage::CreateSibling(const TTdbClientStorage& Storage) {
  return std::make_unique<TTdbClientStorage>(Storage.FPageManager, Storage.FFileSystem, Storage.FPageManClientHdl,
                                             nullptr);
}

void TTdbClientStorage::CheckOpen() const {
  if (!IsOpen()) throw ETdbPageManager(TdbFormat(u"Storage \"%s\" is not open", {FName}));
}

void TTdbClientStorage::Open(bool ReadOnly, bool Exclusive) {
  Close();
  AfterOpen(FPageManager.OpenStorage(*this, ReadOnly, Exclusive));
}

void TTdbClientStorage::NewStorage() {
  Close();
  AfterOpen(FPageManager.NewStorage(*this));
}

void TTdbClientStorage::AfterOpen(int32_t StorageHdl) {
  FStorageHdl = StorageHdl;
  FChangeCounter = &FPageManager.ChangeCounterOf(StorageHdl);
  try {
    const TTdbPageManager::TStorageInfo Info = FPageManager.GetStorageInfo(StorageHdl);
    FTileSize = Info.TileSize;
    const int32_t StoragePageSize = Info.PageSize;
    if (StoragePageSize != 0)
      FPageSize = StoragePageSize;
    else if (FPageSize != 0)
      FPageManager.SetStoragePageSize(StorageHdl, FPageSize);
    else
      FPageSize = FTileSize;
  } catch (...) {
    Close();
    throw;
  }
  FWorkPage = CreatePageSite();
}

void TTdbClientStorage::Close() {
  if (!IsOpen()) return;
  FWorkPage.reset();
  const int32_t StorageHdl = FStorageHdl;
  FStorageHdl = 0;
  FChangeCounter = nullptr;
  FPageManager.CloseStorage(FPageManClientHdl, StorageHdl);
}

void TTdbClientStorage::Flush() {
  CheckOpen();
  FPageManager.FlushStorage(FPageManClientHdl, FStorageHdl);
}

void TTdbClientStorage::Invalidate() {
  CheckOpen();
  FWorkPage->UnloadPage();
  FPageManager.InvalidateStorage(FPageManClientHdl, FStorageHdl, false);
}

void TTdbClientStorage::Undo() {
  CheckOpen();
  FWorkPage->UnloadPage();
  FPageManager.InvalidateStorage(FPageManClientHdl, FStorageHdl, true);
}

void TTdbClientStorage::UpdateDir() {
  CheckOpen();
  FPageManager.UpdateStorageDir(FStorageHdl);
}

void TTdbClientStorage::SetPageCount(int32_t PageCount) {
  CheckOpen();
  const int32_t TileCount = PageCount <= 0 ? 0 : int32_t((int64_t(PageCount) * FPageSize - 1) / FTileSize + 1);
  if (TileCount == FPageManager.GetStorageInfo(FStorageHdl).TileCount) return;
  FWorkPage->UnloadPage();
  FPageManager.SetStorageTileCount(FStorageHdl, TileCount);
}

int32_t TTdbClientStorage::GetPageCount() {
  return FPageSize == 0 ? 0 : int32_t((GetSize() + FPageSize - 1) / FPageSize);
}

void TTdbClientStorage::SetPageSize(int32_t PageSize) {
  if (IsOpen()) {
    FWorkPage->UnloadPage();
    FPageManager.SetStoragePageSize(FStorageHdl, PageSize);
  }
  FPageSize = PageSize;
}

int64_t TTdbClientStorage::GetSize() {
  CheckOpen();
  return int64_t(FPageManager.GetStorageInfo(FStorageHdl).TileCount) * FTileSize;
}

bool TTdbClientStorage::GetReadOnly() {
  CheckOpen();
  return FPageManager.GetStorageInfo(FStorageHdl).ReadOnly;
}

bool TTdbClientStorage::GetExclusive() {
  CheckOpen();
  return FPageManager.GetStorageInfo(FStorageHdl).Exclusive;
}

std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::ReadPage(int32_t PageNo) {
  auto Site = CreatePageSite();
  Site->LoadPage(PageNo);
  return Site;
}

std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::NewPage(int32_t PageNo) {
  auto Site = CreatePageSite();
  Site->InitPage(PageNo);
  return Site;
}

std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::CreatePageSite() {
  return std::make_unique<TTdbStoragePageSite>(*this);
}

int32_t TTdbClientStorage::ReadDirect(int64_t Pos, void* Buffer, int32_t Size) {
  CheckOpen();
  return FFileSystem.FileRead(FPageManager.GetStorageInfo(FStorageHdl).FileHdl, Pos, Buffer, Size);
}

int32_t TTdbClientStorage::WriteDirect(int64_t Pos, const void* Buffer, int32_t Size) {
  CheckOpen();
  return FFileSystem.FileWrite(FPageManager.GetStorageInfo(FStorageHdl).FileHdl, Pos, Buffer, Size);
}

bool TTdbClientStorage::Sync() {
  CheckOpen();
  return FFileSystem.SyncFile(FPageManager.GetStorageInfo(FStorageHdl).FileHdl);
}

bool TTdbClientStorage::SetStoredSize(int64_t Size) {
  CheckOpen();
  const int32_t Handle = FPageManager.GetStorageInfo(FStorageHdl).FileHdl;
  FFileSystem.SetFileSize(Handle, Size);
  return FFileSystem.GetFileSize(Handle) == Size;
}

std::vector<int32_t> TTdbClientStorage::GetModifiedTiles() {
  CheckOpen();
  return FPageManager.ModifiedTiles(FPageManClientHdl, FStorageHdl);
}

int64_t TTdbClientStorage::GetStoredSize() {
  CheckOpen();
  return FFileSystem.GetFileSize(FPageManager.GetStorageInfo(FStorageHdl).FileHdl);
}

// ---------------------------------------------------------------------------
// TTdbStoragePageSite

TTdbStoragePageSite::TTdbStoragePageSite(TTdbClientStorage& ClientStorage) : FClientStorage(ClientStorage) {}

TTdbStoragePageSite::~TTdbStoragePageSite() { UnloadPage(); }

void TTdbStoragePageSite::InvalidPage(int32_t PageNo) {
  TTdbPageManager& Manager = FClientStorage.FPageManager;
  std::lock_guard<std::mutex> Guard(Manager.FCriticalSection);
  Manager.Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, FClientStorage.FName}), u"Page no is invalid");
}

void TTdbStoragePageSite::LoadPage(int32_t PageNo) {
  FClientStorage.CheckOpen();
  // The page already pinned here needs no look at the page count (which takes the
  // manager's mutex): cutting the storage below it marks its tile stale.
  if (!FInitPage && Holds(PageNo)) return;
  // A page beyond the end is refused by the manager under the lock it pins with, so
  // that a walk over many pages takes the lock once per page, not twice.
  if (PageNo < 0 || FClientStorage.FPageSize == 0) InvalidPage(PageNo);
  Locate(PageNo, false);
}

void TTdbStoragePageSite::InitPage(int32_t PageNo) {
  FClientStorage.CheckOpen();
  if (PageNo < 0) InvalidPage(PageNo);
  Locate(PageNo, true);
}

void TTdbStoragePageSite::Locate(int32_t PageNo, bool NewTile) {
  const int32_t PageSize = FClientStorage.FPageSize;
  const int32_t TileSize = FClientStorage.FTileSize;
  // Pages tile the tiles exactly (several whole pages per tile, or several whole
  // tiles per page), so the place follows from 32-bit quotients: a walk switches
  // page at every step, and a 64-bit division costs more than the rest of it.
  int32_t TilesPerPage = 1, TileNo = 0, TileOffset = 0;  // no page size yet: byte 0
  if (PageSize >= TileSize) {
    TilesPerPage = PageSize / TileSize;
    TileNo = PageNo * TilesPerPage;
  } else if (PageSize > 0) {
    const int32_t PagesPerTile = TileSize / PageSize;
    TileNo = PageNo / PagesPerTile;
    TileOffset = PageNo % PagesPerTile * PageSize;
  }
  // A pinned tile is never recycled, so its identity can be read without the mutex.
  if (FStorageTile && FStorageTile->FStorageHdl == FClientStorage.FStorageHdl && FStorageTile->FTileNo == TileNo &&
      FStorageTile->FMemorySize == TilesPerPage * TileSize &&
      FStorageTile->FClientHdl.load(std::memory_order_relaxed) != TTdbStoragePage::StaleClient) {
    FPageNo = PageNo;
    FTileOffset = TileOffset;
    FPageSize = PageSize;
    FInitPage = NewTile;  // as below: a page loaded since is known to exist
    return;
  }
  TTdbStoragePage* Old = FStorageTile;
  const int32_t OldPageNo = FPageNo;
  FStorageTile = nullptr;
  FPageNo = -1;
  TTdbStoragePage* Tile = FClientStorage.FPageManager.PinStorageTile(FClientStorage.FStorageHdl, TilesPerPage, TileNo,
                                                                    NewTile, Old, FClientStorage.FReadCount);
  if (!Tile) {
    // Refused before anything changed: the site keeps the page it held.
    FStorageTile = Old;
    FPageNo = OldPageNo;
    InvalidPage(PageNo);
  }
  FStorageTile = Tile;
  FPageNo = PageNo;
  FTileOffset = TileOffset;
  FPageSize = PageSize;
  FInitPage = NewTile;
}

void TTdbStoragePageSite::UnloadPage() {
  if (!FStorageTile) return;
  FClientStorage.FPageManager.Unpin(FStorageTile);
  FStorageTile = nullptr;
  FPageNo = -1;
}

uint8_t* TTdbStoragePageSite::Bytes(int32_t Offset, int32_t Count) {
  if (!FStorageTile) throw ETdbPageManager(TdbFormat(u"No page of storage \"%s\" is loaded", {FClientStorage.FName}));
  // A page that was loaded and has since been cut off the storage (a smaller page
  // count, or an invalidation after the file shrank) is not brought back as zeros.
  if (FStorageTile->FClientHdl.load(std::memory_order_relaxed) == TTdbStoragePage::StaleClient)
    Locate(FPageNo, FInitPage);
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > FPageSize)
    throw ETdbPageManager(TdbFormat(u"Bytes %d to %d lie outside page %d of storage \"%s\"",
                                    {Offset, int64_t(Offset) + Count, FPageNo, FClientStorage.FName}));
  return FStorageTile->FMemory.get() + FTileOffset + Offset;
}

// The tile is marked modified before the bytes are written: once it is, another
// client's Invalidate keeps it; a tile that went stale in between is located again.
uint8_t* TTdbStoragePageSite::WritableBytes(int32_t Offset, int32_t Count) {
  const int32_t ClientHdl = FClientStorage.FPageManClientHdl;
  for (;;) {
    uint8_t* Data = Bytes(Offset, Count);
    if (FStorageTile->FClientHdl.load(std::memory_order_relaxed) == ClientHdl ||
        FClientStorage.FPageManager.MarkModified(FStorageTile, ClientHdl)) {
      FClientStorage.FChangeCounter->fetch_add(1, std::memory_order_acq_rel);
      return Data;
    }
  }
}

void TTdbStoragePageSite::Modify() { WritableBytes(0, 0); }

uint8_t* TTdbStoragePageSite::GetMemory() { return Bytes(0, 0); }

int8_t TTdbStoragePageSite::ReadInt8(int32_t Offset) { return int8_t(*Bytes(Offset, 1)); }

int16_t TTdbStoragePageSite::ReadInt16(int32_t Offset) {
  int16_t Value;
  std::memcpy(&Value, Bytes(Offset, 2), 2);
  return Value;
}

int32_t TTdbStoragePageSite::ReadInt32(int32_t Offset) {
  int32_t Value;
  std::memcpy(&Value, Bytes(Offset, 4), 4);
  return Value;
}

void TTdbStoragePageSite::WriteInt8(int32_t Offset, int8_t Value) { *WritableBytes(Offset, 1) = uint8_t(Value); }

void TTdbStoragePageSite::WriteInt16(int32_t Offset, int16_t Value) {
  std::memcpy(WritableBytes(Offset, 2), &Value, 2);
}

void TTdbStoragePageSite::WriteInt32(int32_t Offset, int32_t Value) {
  std::memcpy(WritableBytes(Offset, 4), &Value, 4);
}

std::string TTdbStoragePageSite::ReadWPAnsiString(int32_t Offset) {
  const uint16_t Length = uint16_t(ReadInt16(Offset));
  const uint8_t* Data = Bytes(Offset + 2, Length);
  return std::string(reinterpret_cast<const char*>(Data), Length);
}

std::u16string TTdbStoragePageSite::ReadWPWideString(int32_t Offset) {
  const uint16_t Length = uint16_t(ReadInt16(Offset));
  std::u16string Value(Length, u'\0');
  std::memcpy(Value.data(), Bytes(Offset + 2, 2 * int32_t(Length)), 2 * size_t(Length));
  return Value;
}

namespace {

uint16_t CheckedLength(size_t Length) {
  if (Length > 0xFFFF) throw ETdbPageManager(TdbFormat(u"Text of %d characters is too long for a page", {Length}));
  return uint16_t(Length);
}

}  // namespace

int32_t TTdbStoragePageSite::WriteWPAnsiString(int32_t Offset, std::string_view Value) {
  const uint16_t Length = CheckedLength(Value.size());
  uint8_t* Data = WritableBytes(Offset, 2 + Length);
  std::memcpy(Data, &Length, 2);
  std::memcpy(Data + 2, Value.data(), Length);
  return Offset + 2 + Length;
}

int32_t TTdbStoragePageSite::WriteWPWideString(int32_t Offset, std::u16string_view Value) {
  const uint16_t Length = CheckedLength(Value.size());
  uint8_t* Data = WritableBytes(Offset, 2 + 2 * int32_t(Length));
  std::memcpy(Data, &Length, 2);
  std::memcpy(Data + 2, Value.data(), 2 * size_t(Length));
  return Offset + 2 + 2 * int32_t(Length);
}

void TTdbStoragePageSite::Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  const uint8_t* Source = Bytes(OffsetFrom, Count);
  std::memmove(WritableBytes(OffsetTo, Count), Source, size_t(Count));
}

void TTdbStoragePageSite::CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  std::memcpy(WritableBytes(OffsetTo, Count), static_cast<const uint8_t*>(Source) + OffsetFrom, size_t(Count));
}

void TTdbStoragePageSite::CopyFrom(TTdbStoragePageSite& Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  const uint8_t* From = Source.Bytes(OffsetFrom, Count);
  std::memmove(WritableBytes(OffsetTo, Count), From, size_t(Count));
}

void TTdbStoragePageSite::CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count) {
  std::memcpy(static_cast<uint8_t*>(Dest) + OffsetTo, Bytes(OffsetFrom, Count), size_t(Count));
}

void TTdbStoragePageSite::MovePage(int32_t PageNo) {
  std::vector<uint8_t> Page(static_cast<size_t>(FPageSize));
  std::memcpy(Page.data(), Bytes(0, FPageSize), Page.size());
  InitPage(PageNo);
  std::memcpy(WritableBytes(0, FPageSize), Page.data(), Page.size());
}

std::unique_ptr<TTdbStoragePageSite> TTdbStoragePageSite::CreateSibling() {
  return std::make_unique<TTdbStoragePageSite>(FClientStorage);
}

}  // namespace tdb
