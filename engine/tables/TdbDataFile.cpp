// The parts every data file shares: bytes at file offsets through the page manager,
// the index-name area and the record-id counter of the header.
#include "TdbDataFile.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tdb {

namespace {

int32_t GetLe32(const uint8_t* P) {
  return int32_t(uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24);
}

}  // namespace

TTdbDataFile::TTdbDataFile(TTdbServices& Services, std::unique_ptr<TTdbClientStorage> Storage)
    : FServices(Services), FStorage(std::move(Storage)) {}

TTdbDataFile::~TTdbDataFile() { TTdbDataFile::Close(); }

void TTdbDataFile::Fail(int16_t Code) const { throw ETdbEngine(Code, {FStorage->GetName()}); }

std::u16string TTdbDataFile::TableName() const {
  std::u16string Name = FStorage->GetName();
  const size_t Slash = Name.find_last_of(u"/\\");
  if (Slash != std::u16string::npos) Name.erase(0, Slash + 1);
  for (std::u16string_view Ext : {u".tdbt", u".dat"}) {
    if (Name.size() > Ext.size() && SameDefName(std::u16string_view(Name).substr(Name.size() - Ext.size()), Ext)) {
      Name.resize(Name.size() - Ext.size());
      break;
    }
  }
  return Name;
}

void TTdbDataFile::Close() {
  FIndexNames.clear();
  FPage.reset();
  if (FStorage) FStorage->Close();
}

int16_t TTdbDataFile::Flush() {
  return int16_t(Guarded([&] {
    try {
      FStorage->Flush();
    } catch (const ETdbPageManager&) {
      Fail(3);
    }
    return 0;
  }));
}

void TTdbDataFile::UpdateDir() { FStorage->UpdateDir(); }

bool TTdbDataFile::CanAppend() const { return GetRecordCount() < INT32_MAX; }

void TTdbDataFile::OpenStorage(bool ReadOnly, bool Exclusive) {
  try {
    FStorage->SetPageSize(KPageSize);
    FStorage->Open(ReadOnly, Exclusive);
    FPage = FStorage->CreatePageSite();
  } catch (const ETdbPMStorageAccessDenied&) {
    // Another application or session holding the file is no lack of write access.
    if (HeldElsewhere(ReadOnly, Exclusive)) Fail(103);
    Fail(115);  // the caller may try again for reading only
  } catch (const ETdbPMStorageNotFound&) {
    Fail(37);
  } catch (const ETdbPageManager&) {
    Fail(2);
  }
}

void TTdbDataFile::CreateStorage(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) {
  const std::u16string& Name = GetName();
  const TdwEncryptionMethod Method = Cryptor.GetEncryptionMethod();
  if (Method == emClassic1 || Method == emClassic5) throw ETdbEngine(117, {Name, std::u16string(u"Classic encryption")});
  const int32_t ColumnCount = Structure.ColumnDefs.Count();
  const int32_t RecordSize = Structure.ColumnDefs.RecordSize();
  if (ColumnCount < 1 || ColumnCount > 1000 || RecordSize < 1 || RecordSize > 32767 || Structure.Capacity <= 0)
    throw ETdbEngine(134, {});
  if (!Cryptor.Initialize()) throw ETdbEngine(186, {});
  if (FStorage->GetFileSystem().FileExists(Name)) throw ETdbEngine(72, {Name});
  try {
    FStorage->SetPageSize(KPageSize);
    FStorage->NewStorage();
    FPage = FStorage->CreatePageSite();
  } catch (const ETdbPageManager&) {
    Fail(3);
  }
  FLevel = Level;
  FCryptor = &Cryptor;
}

// A container forgets its last error once read, and the page manager has read it
// for its message: the open is tried once more as it was asked, to learn why.
bool TTdbDataFile::HeldElsewhere(bool ReadOnly, bool Exclusive) {
  TdwFileSystem& Files = FStorage->GetFileSystem();
  if (Files.GetLastError() == ERROR_SHARING_VIOLATION) return true;
  const uint32_t Mode = (ReadOnly ? fmOpenRead : fmOpenReadWrite) | (Exclusive ? fmShareExclusive : fmShareDenyNone);
  const int32_t Probe = Files.OpenFile(FStorage->GetName(), Mode);
  if (!TdwFileSystem::IsValidHandle(Probe)) return Files.GetLastError() == ERROR_SHARING_VIOLATION;
  Files.CloseFile(Probe);
  return false;
}

void TTdbDataFile::ResizeStorage(int64_t Size) {
  try {
    FPage->UnloadPage();
    FStorage->SetPageCount(int32_t((Size + KPageSize - 1) / KPageSize));
  } catch (const ETdbPageManager&) {
    Fail(3);
  }
}

void TTdbDataFile::ReadBytes(int64_t Offset, uint8_t* Buffer, int32_t Count, TTdbEncryption* Cipher) {
  // A record on the page read last (a walk in storage order reads dozens in a row)
  // is copied straight from it.
  if (const uint8_t* Held = FPage->HeldBytes(int32_t(Offset / KPageSize), int32_t(Offset % KPageSize), Count)) {
    std::memcpy(Buffer, Held, size_t(Count));
    if (Cipher && Count > 0) Cipher->DecryptBlock(Buffer, Count);
    return;
  }
  try {
    for (int32_t Done = 0; Done < Count;) {
      const int64_t At = Offset + Done;
      const int32_t InPage = int32_t(At % KPageSize);
      const int32_t Part = std::min(Count - Done, KPageSize - InPage);
      FPage->LoadPage(int32_t(At / KPageSize));
      FPage->CopyTo(InPage, Buffer + Done, 0, Part);
      Done += Part;
    }
  } catch (const ETdbPageManager&) {
    Fail(2);
  }
  if (Cipher && Count > 0) Cipher->DecryptBlock(Buffer, Count);
}

void TTdbDataFile::WriteBytes(int64_t Offset, const uint8_t* Buffer, int32_t Count, TTdbEncryption* Cipher) {
  const uint8_t* Bytes = Buffer;
  if (Cipher && Count > 0) {
    FCipherCopy.assign(Buffer, Buffer + Count);
    Cipher->EncryptBlock(FCipherCopy.data(), Count);
    Bytes = FCipherCopy.data();
  }
  try {
    const int32_t PageCount = FStorage->GetPageCount();
    for (int32_t Done = 0; Done < Count;) {
      const int64_t At = Offset + Done;
      const int32_t PageNo = int32_t(At / KPageSize);
      const int32_t InPage = int32_t(At % KPageSize);
      const int32_t Part = std::min(Count - Done, KPageSize - InPage);
      if (PageNo < PageCount)
        FPage->LoadPage(PageNo);
      else
        FPage->InitPage(PageNo);
      FPage->CopyFrom(Bytes + Done, 0, InPage, Part);
      Done += Part;
    }
  } catch (const ETdbPageManager&) {
    Fail(3);
  }
}

int32_t TTdbDataFile::ReadInt32At(int64_t Offset) {
  uint8_t Bytes[4];
  ReadBytes(Offset, Bytes, 4);
  return GetLe32(Bytes);
}

void TTdbDataFile::AbandonNewFile(const std::u16string& Name) {
  try {
    FStorage->Undo();
  } catch (const Exception&) {
    // The file goes anyway; the creation's own error is the one to report.
  }
  Close();
  FStorage->GetFileSystem().DeleteFile(Name);
}

std::vector<uint8_t> TTdbDataFile::ReadStructureBlock(int64_t LengthOffset, int64_t Offset, int64_t FileSize,
                                                      TTdbEncryption* Cipher) {
  constexpr int32_t KMaxStructureSize = 64 * 1024 * 1024;
  const int32_t BlockSize = ReadInt32At(LengthOffset);
  if (BlockSize < 2 || BlockSize > KMaxStructureSize || Offset + BlockSize > FileSize) throw ETdbEngine(134, {});
  std::vector<uint8_t> Block(static_cast<size_t>(BlockSize));
  ReadBytes(Offset, Block.data(), BlockSize, Cipher);
  return Block;
}

void TTdbDataFile::WriteInt32At(int64_t Offset, int32_t Value) {
  uint8_t Bytes[4];
  for (int I = 0; I < 4; ++I) Bytes[I] = uint8_t(uint32_t(Value) >> (8 * I));
  WriteBytes(Offset, Bytes, 4);
}

// ---------------------------------------------------------------------------
// Index names.

int16_t TTdbDataFile::ReadIndexNames() {
  return int16_t(Guarded([&] {
    LoadIndexNames();
    return 0;
  }));
}

int16_t TTdbDataFile::WriteIndexNames() {
  return int16_t(Guarded([&] {
    SaveIndexNames();
    return 0;
  }));
}

void TTdbDataFile::LoadIndexNames() {
  std::vector<uint8_t> Area(static_cast<size_t>(IndexNamesSize()));
  ReadBytes(IndexNamesOffset(), Area.data(), int32_t(Area.size()));
  const int32_t Count = Area[0];  // Area[1]: the flags
  if (Count > KMaxIndexNames) Fail(134);
  FIndexNames.clear();
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t* Slot = Area.data() + 2 + I * KIndexNameSlot;
    const int32_t Length = Slot[0] | Slot[1] << 8;
    if (Length > KMaxIndexNameLength) Fail(134);
    std::u16string Name(size_t(Length), u'\0');
    for (int32_t C = 0; C < Length; ++C) Name[size_t(C)] = char16_t(Slot[2 + 2 * C] | Slot[3 + 2 * C] << 8);
    FIndexNames.push_back(std::move(Name));
  }
}

void TTdbDataFile::SaveIndexNames() {
  // A longer name or a 51st entry would run over its slot or past the area into
  // the structure block's length, and the table could not be opened again.
  if (FIndexNames.size() > size_t(KMaxIndexNames)) throw ETdbEngine(67, {});
  for (const auto& Name : FIndexNames)
    if (Name.size() > size_t(KMaxIndexNameLength)) throw ETdbEngine(58, {Name});
  std::vector<uint8_t> Area(static_cast<size_t>(IndexNamesSize()), 0);
  Area[0] = uint8_t(FIndexNames.size());
  ReadBytes(IndexNamesOffset() + 1, &Area[1], 1);  // the flags stay as they are
  for (size_t I = 0; I < FIndexNames.size(); ++I) {
    uint8_t* Slot = Area.data() + 2 + I * KIndexNameSlot;
    const auto& Name = FIndexNames[I];
    Slot[0] = uint8_t(Name.size());
    for (size_t C = 0; C < Name.size(); ++C) {
      Slot[2 + 2 * C] = uint8_t(Name[C]);
      Slot[3 + 2 * C] = uint8_t(Name[C] >> 8);
    }
  }
  WriteBytes(IndexNamesOffset(), Area.data(), int32_t(Area.size()));
}

bool TTdbDataFile::GetIndexesBehind() {
  uint8_t Flags = 0;
  ReadBytes(IndexNamesOffset() + 1, &Flags, 1);
  return (Flags & KIndexesBehind) != 0;
}

void TTdbDataFile::SetIndexesBehind(bool Behind) {
  uint8_t Flags = 0;
  ReadBytes(IndexNamesOffset() + 1, &Flags, 1);
  const uint8_t Wanted = Behind ? uint8_t(Flags | KIndexesBehind) : uint8_t(Flags & ~KIndexesBehind);
  if (Wanted == Flags) return;
  WriteBytes(IndexNamesOffset() + 1, &Wanted, 1);
  // A flush writes the header page last, after the records: the mark goes ahead on
  // its own, so that no record page reaches the disk before it.
  if (Behind && FStorage->WriteDirect(IndexNamesOffset() + 1, &Wanted, 1) != 1) Fail(3);
}

int16_t TTdbDataFile::DeleteIndexName(int32_t IndexNo) {
  if (IndexNo < 1 || IndexNo > int32_t(FIndexNames.size()))
    return FServices.SetLastError(36, {TdbUtf8ToUtf16(std::to_string(IndexNo))});
  FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
  return 0;
}

// ---------------------------------------------------------------------------
// Record ids.

int32_t TTdbDataFile::ReadNextRecordId() {
  FNextRecordId = ReadInt32At(NextRecordIdOffset());
  return FNextRecordId;
}

void TTdbDataFile::WriteNextRecordId(int32_t RecordId) {
  WriteInt32At(NextRecordIdOffset(), RecordId);
  FNextRecordId = RecordId;
}

// Ids run from 1 to INT32_MAX - 1 when handed out; a stored counter of INT32_MAX says
// that no id is left (a record may hold INT32_MAX, posted with it). The counter never
// wraps to a negative id, which would come before every stored one.
int32_t TTdbDataFile::ObtainNewRecordId() {
  const int32_t Id = ReadNextRecordId();
  if (Id == INT32_MAX) throw ETdbEngine(43, {TdbUtf8ToUtf16(std::to_string(Id))});
  WriteNextRecordId(Id + 1);
  return Id;
}

void TTdbDataFile::RaiseNextRecordId(int32_t PostedId) {
  if (PostedId >= ReadNextRecordId()) WriteNextRecordId(PostedId == INT32_MAX ? INT32_MAX : PostedId + 1);
}

void TTdbDataFile::RevokeRecordId(int32_t RecordId) {
  if (RecordId < INT32_MAX && ReadNextRecordId() == RecordId + 1) WriteNextRecordId(RecordId);
}

}  // namespace tdb
