// The heap data file: the header and structure of levels 5 and 6, the checks made on
// open and the rules of creation, and records as an array enciphered record by
// record. Relies on TdbDataFile.cpp for byte access and the header fields.
#include "TdbHeapDataFile.h"

#include <algorithm>
#include <cstring>

namespace tdb {

namespace {

constexpr int64_t KAreaAlignment = 8192;
constexpr int64_t KSpareRoom = 16384;
constexpr int64_t KNamesOffset = 23;
constexpr int64_t KStructureLengthOffset = 4525;
// A structure block larger than this is not a structure block.

void PutLe(uint8_t* P, int64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I) P[I] = uint8_t(uint64_t(Value) >> (8 * I));
}

}  // namespace

int64_t TTdbHeapDataFile::CalcRecordAreaStart(int64_t ContentSize) {
  return (KStructureOffset + ContentSize + KSpareRoom) / KAreaAlignment * KAreaAlignment;
}

void TTdbHeapDataFile::Close() {
  TTdbDataFile::Close();
  FFileSize = 0;
  FFileOffset = 0;
}

int16_t TTdbHeapDataFile::Open(bool ReadOnly, bool Exclusive, TdwCryptor& Cryptor, TTdbTableStructure& Structure) {
  Close();
  const int32_t Result = Guarded([&] {
    OpenStorage(ReadOnly, Exclusive);
    ReadHeader(Cryptor, Structure);
    return 0;
  });
  if (Result < 0) Close();
  return int16_t(Result);
}

void TTdbHeapDataFile::ReadHeader(TdwCryptor& Cryptor, TTdbTableStructure& Structure) {
  const int64_t FileSize = FStorage->GetSize();
  if (FileSize < KStructureOffset) throw ETdbEngine(FileSize < 6 ? 124 : 134, {});
  uint8_t Head[7];
  ReadBytes(0, Head, 7);
  const uint32_t Magic = uint32_t(Head[0] | Head[1] << 8 | Head[2] << 16 | uint32_t(Head[3]) << 24);
  // Files organised as a B+ tree of records have a class of their own.
  if (Magic == KBPlusMagic) throw ETdbEngine(134, {});
  if (Magic != KMagic) throw ETdbEngine(124, {});
  const int16_t Level = int16_t(Head[4] | Head[5] << 8);
  // Tables of levels 1 to 4 keep an older header whose column entries this engine
  // does not read: they are refused by name and level, not as damaged files.
  if (Level >= 1 && Level <= 4)
    throw ETdbEngine(117, {GetName(), u"Table level " + std::u16string(1, char16_t(u'0' + Level))});
  if (Level < 5 || Level > 6) throw ETdbEngine(134, {});
  FLevel = Level;
  if (!Cryptor.SelectFromMethodByte(Head[6])) throw ETdbEngine(38, {});
  FCryptor = &Cryptor;
  LoadIndexNames();
  const std::vector<uint8_t> Block =
      ReadStructureBlock(KStructureLengthOffset, KStructureOffset, FileSize, Cryptor.GetEncryption());
  ReadStructure(Block, Cryptor, Structure);
  FFileOffset = KStructureOffset + int64_t(Block.size());
  ReadCounters();
}

void TTdbHeapDataFile::ReadCounters() {
  const int32_t Count = ReadInt32At(RecordCountOffset());
  // A count the file cannot hold (a truncated file, a damaged header) would send
  // reads past the end.
  if (Count < 0 || FFileOffset + int64_t(Count) * FRecordSize > FStorage->GetSize()) throw ETdbEngine(134, {});
  FFileSize = Count;
  ReadNextRecordId();
}

int16_t TTdbHeapDataFile::NewFile(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) {
  Close();
  return int16_t(Guarded([&] {
    const std::u16string& Name = GetName();
    if (Level < 5 || Level > 6) throw ETdbEngine(117, {Name, std::u16string(u"Table level")});
    CreateStorage(Level, Cryptor, Structure);
    const TdwEncryptionMethod Method = Cryptor.GetEncryptionMethod();
    const int32_t RecordSize = Structure.ColumnDefs.RecordSize();
    try {
      std::vector<uint8_t> Block = WriteStructure(Level, Cryptor, Structure);
      const int64_t Start = CalcRecordAreaStart(int64_t(Block.size()));
      Block.resize(size_t(Start - KStructureOffset), 0);
      const auto* RecordId = static_cast<const TTdbRecordIdColumnDef*>(Structure.ColumnDefs.FindFirst(ctRecordId));
      FNextRecordId = RecordId ? RecordId->GetStartValue() : 1;
      uint8_t Head[KNamesOffset] = {};
      PutLe(Head, KMagic, 4);
      PutLe(Head + 4, Level, 2);
      Head[6] = StoredByteFromMethod(Method);
      PutLe(Head + 15, FNextRecordId, 4);
      WriteBytes(0, Head, int32_t(KNamesOffset));
      SaveIndexNames();
      WriteInt32At(KStructureLengthOffset, int32_t(Block.size()));
      WriteBytes(KStructureOffset, Block.data(), int32_t(Block.size()), Cryptor.GetEncryption());
      FRecordSize = uint16_t(RecordSize);
      const auto* IdColumn = Structure.ColumnDefs.FindFirst(ctRecordId);
      FRecordIdPosition = IdColumn ? IdColumn->GetPosition() : -1;
      FFileOffset = Start;
      FFileSize = 0;
      ResizeStorage(Start);
    } catch (const Exception&) {
      AbandonNewFile(Name);
      throw;
    }
    return 0;
  }));
}

void TTdbHeapDataFile::WriteCount(int32_t Count) {
  WriteInt32At(RecordCountOffset(), Count);
  FFileSize = Count;
}

void TTdbHeapDataFile::CheckRecordNo(int32_t RecNo) const {
  if (RecNo < 1 || RecNo > FFileSize) throw ETdbEngine(TdbErrRecordNotFound, {});
}

int16_t TTdbHeapDataFile::Clear() {
  return int16_t(Guarded([&] {
    WriteCount(0);
    ResizeStorage(FFileOffset);
    return 0;
  }));
}

int16_t TTdbHeapDataFile::Undo() {
  return int16_t(Guarded([&] {
    FPage->UnloadPage();
    FStorage->Undo();
    ReadCounters();
    return 0;
  }));
}

int16_t TTdbHeapDataFile::Invalidate() {
  return int16_t(Guarded([&] {
    FPage->UnloadPage();
    FStorage->Invalidate();
    ReadCounters();
    return 0;
  }));
}

int32_t TTdbHeapDataFile::GetFirstRecordNo() { return FFileSize > 0 ? 1 : TdbErrorResult(TdbErrRecordNotFound); }
int32_t TTdbHeapDataFile::GetLastRecordNo() { return FFileSize > 0 ? FFileSize : TdbErrorResult(TdbErrRecordNotFound); }
int32_t TTdbHeapDataFile::GetNextRecordNo(int32_t RecNo) {
  return RecNo >= 0 && RecNo < FFileSize ? RecNo + 1 : TdbErrorResult(TdbErrRecordNotFound);
}
int32_t TTdbHeapDataFile::GetPrevRecordNo(int32_t RecNo) {
  return RecNo >= 2 && RecNo <= FFileSize + 1 ? RecNo - 1 : TdbErrorResult(TdbErrRecordNotFound);
}

int16_t TTdbHeapDataFile::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  return int16_t(Guarded([&] {
    CheckRecordNo(RecNo);
    ReadBytes(RecordOffset(RecNo), Buffer, FRecordSize, FCryptor->GetEncryption());
    return 0;
  }));
}

// Records lie back to back: the run is one read; the cipher works record by record.
int32_t TTdbHeapDataFile::ReadRecordRun(int32_t RecNo, int32_t Count, uint8_t* Buffer) {
  return Guarded([&] {
    if (RecNo < 1 || RecNo > FFileSize) return 0;
    const int32_t Run = std::max(std::min(Count, FFileSize - RecNo + 1), 0);
    ReadBytes(RecordOffset(RecNo), Buffer, Run * int32_t(FRecordSize));
    if (TTdbEncryption* Cipher = FCryptor->GetEncryption())
      for (int32_t I = 0; I < Run; ++I) Cipher->DecryptBlock(Buffer + size_t(I) * FRecordSize, FRecordSize);
    return Run;
  });
}

int16_t TTdbHeapDataFile::WriteRecord(int32_t RecNo, const uint8_t* Buffer) {
  return int16_t(Guarded([&] {
    if (RecNo < 1) Fail(3);
    CheckRecordNo(RecNo);
    WriteBytes(RecordOffset(RecNo), Buffer, FRecordSize, FCryptor->GetEncryption());
    return 0;
  }));
}

int32_t TTdbHeapDataFile::InsertRecord(const uint8_t* RecBuffer) {
  return Guarded([&] {
    if (!CanAppend()) Fail(3);
    const int32_t RecNo = FFileSize + 1;
    const int64_t PagesBefore = (GetStorageSize() + KPageSize - 1) / KPageSize;
    WriteBytes(RecordOffset(RecNo), RecBuffer, FRecordSize, FCryptor->GetEncryption());
    WriteCount(RecNo);
    // The storage is kept in whole pages: only an append that begins a page
    // changes its size (a look at the page manager under its mutex otherwise).
    if ((GetStorageSize() + KPageSize - 1) / KPageSize != PagesBefore) ResizeStorage(GetStorageSize());
    return RecNo;
  });
}

int16_t TTdbHeapDataFile::DeleteRecord(int32_t RecNo) {
  return int16_t(Guarded([&] {
    CheckRecordNo(RecNo);
    WriteCount(FFileSize - 1);
    ResizeStorage(GetStorageSize());
    return 0;
  }));
}

}  // namespace tdb
