// The B+ organised data file: its header pages, which tables get it, and records as
// tree items keyed by record id. Relies on TdbDataFile.cpp for byte access, the
// index names and the structure block, and on TdbBPlusTree.cpp for the items.
#include "TdbBPlusDataFile.h"

#include <cstring>

namespace tdb {

namespace {

constexpr int64_t KAreaAlignment = 8192;
constexpr int64_t KSpareRoom = 16384;
constexpr int32_t KIdBytes = 4;

int32_t IdOfItem(const uint8_t* P) {
  return int32_t(uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24);
}

void PutId(uint8_t* P, int32_t Id) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(uint32_t(Id) >> (8 * I));
}

// Items are ordered by the signed id in their first four bytes.
bool LessById(const uint8_t* X, int32_t, const uint8_t* Y, int32_t, bool& Unique, void*) {
  const int32_t A = IdOfItem(X), B = IdOfItem(Y);
  if (A == B) Unique = false;
  return A < B;
}

}  // namespace

TTdbBPlusDataFile::~TTdbBPlusDataFile() { TTdbBPlusDataFile::Close(); }

int32_t TTdbBPlusDataFile::GetMaxRecordSize() {
  return (TTdbBPlusTree::KDefaultPageSize - 96) / 2 - KIdBytes;
}

bool TTdbBPlusDataFile::Suits(int16_t Level, const TTdbColumnDefs& Columns) {
  if (Level < 6 || Columns.Count() < 1) return false;
  const TTdbColumnDef* First = Columns.GetColumnDef(0);
  return First->GetColumnType() == ctRecordId && SameDefName(First->GetName(), u"_XXX") &&
         Columns.RecordSize() <= GetMaxRecordSize();
}

bool TTdbBPlusDataFile::IsBPlusFile(TdwFileSystem& Files, const std::u16string& FileName) {
  const int32_t Handle = Files.OpenFile(FileName, fmOpenRead | fmShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(Handle)) return false;
  uint8_t Magic[4] = {};
  const bool Read = Files.FileRead(Handle, 0, Magic, 4) == 4;
  Files.CloseFile(Handle);
  return Read && uint32_t(IdOfItem(Magic)) == KBPlusMagic;
}

void TTdbBPlusDataFile::MakeTree() {
  FTree = std::make_unique<TTdbBPlusTree>(*FStorage, int32_t(KTreeHeaderOffset), &LessById, nullptr);
}

void TTdbBPlusDataFile::Close() {
  FTempValid = false;
  if (FTree) FTree->Close();
  FTree.reset();
  TTdbDataFile::Close();
}

int64_t TTdbBPlusDataFile::GetStorageSize() const {
  return FTree ? int64_t(FTree->GetPageCount()) * FTree->GetPageSize() : 0;
}

int32_t TTdbBPlusDataFile::GetRecordCount() const { return FTree ? int32_t(FTree->GetItemCount()) : 0; }

int16_t TTdbBPlusDataFile::Open(bool ReadOnly, bool Exclusive, TdwCryptor& Cryptor, TTdbTableStructure& Structure) {
  Close();
  const int32_t Result = Guarded([&] {
    OpenStorage(ReadOnly, Exclusive);
    const int64_t FileSize = FStorage->GetSize();
    if (FileSize < KStructureOffset) throw ETdbEngine(134, {});
    uint8_t Head[KTreeHeaderOffset];
    ReadBytes(0, Head, int32_t(KTreeHeaderOffset));
    if (uint32_t(IdOfItem(Head)) != KBPlusMagic) throw ETdbEngine(124, {});
    const int16_t Level = int16_t(Head[4] | Head[5] << 8);
    if (Level != 6) throw ETdbEngine(134, {});
    FLevel = Level;
    if (!Cryptor.SelectFromMethodByte(Head[10])) throw ETdbEngine(38, {});
    FCryptor = &Cryptor;
    LoadIndexNames();
    const std::vector<uint8_t> Block =
        ReadStructureBlock(KStructureLengthOffset, KStructureOffset, FileSize, Cryptor.GetEncryption());
    ReadStructure(Block, Cryptor, Structure);
    if (!Suits(Level, Structure.ColumnDefs)) throw ETdbEngine(134, {});
    FIdSize = Structure.ColumnDefs.GetColumnDef(0)->GetSize();
    MakeTree();
    FTree->Open();
    // The tree's pages start past the header pages; anything else is damage.
    if (int64_t(FTree->GetPageCount()) * KPageSize < KStructureOffset + int64_t(Block.size())) throw ETdbEngine(134, {});
    FTree->SetValueSize(FRecordSize);
    ReadNextRecordId();
    return 0;
  });
  if (Result < 0) Close();
  return int16_t(Result);
}

int16_t TTdbBPlusDataFile::NewFile(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) {
  Close();
  return int16_t(Guarded([&] {
    const std::u16string& Name = GetName();
    const TTdbColumnDefs& Columns = Structure.ColumnDefs;
    if (Level != 6) throw ETdbEngine(117, {Name, std::u16string(u"Table level")});
    if (Columns.Count() < 1 || Columns.GetColumnDef(0)->GetColumnType() != ctRecordId)
      throw ETdbEngine(117, {Name, std::u16string(u"First column must be a record id")});
    if (Columns.RecordSize() > GetMaxRecordSize()) throw ETdbEngine(117, {Name, std::u16string(u"Record size")});
    CreateStorage(Level, Cryptor, Structure);
    const TdwEncryptionMethod Method = Cryptor.GetEncryptionMethod();
    try {
      MakeTree();
      FTree->New(KPageSize);
      std::vector<uint8_t> Block = WriteStructure(Level, Cryptor, Structure);
      const int64_t End = (KStructureOffset + int64_t(Block.size()) + KSpareRoom) / KAreaAlignment * KAreaAlignment;
      Block.resize(size_t(End - KStructureOffset), 0);
      const auto* RecordId = static_cast<const TTdbRecordIdColumnDef*>(Columns.GetColumnDef(0));
      FNextRecordId = RecordId->GetStartValue();
      uint8_t Head[KTreeHeaderOffset] = {};
      PutId(Head, int32_t(KBPlusMagic));
      Head[4] = uint8_t(Level);
      PutId(Head + 6, FNextRecordId);
      Head[10] = StoredByteFromMethod(Method);
      WriteBytes(0, Head, int32_t(KTreeHeaderOffset));
      SaveIndexNames();
      WriteInt32At(KStructureLengthOffset, int32_t(Block.size()));
      WriteBytes(KStructureOffset, Block.data(), int32_t(Block.size()), Cryptor.GetEncryption());
      FRecordSize = uint16_t(Columns.RecordSize());
      FRecordIdPosition = 0;
      FIdSize = RecordId->GetSize();
      // The tree's first page follows the header pages.
      WriteInt32At(KTreeHeaderOffset, int32_t(End / KPageSize));
      FPage->UnloadPage();
      FTree->Open();
      FTree->SetValueSize(FRecordSize);
      FTree->Flush();
    } catch (const Exception&) {
      AbandonNewFile(Name);
      throw;
    }
    return 0;
  }));
}

// ---------------------------------------------------------------------------
// The tree's own operations.

int16_t TTdbBPlusDataFile::Flush() {
  return int16_t(Guarded([&] {
    try {
      FPage->UnloadPage();
      FTree->Flush();
    } catch (const ETdbPageManager&) {
      Fail(3);
    }
    return 0;
  }));
}

int16_t TTdbBPlusDataFile::Trim() {
  return int16_t(Guarded([&] {
    FPage->UnloadPage();
    FTree->Trim();
    return 0;
  }));
}

int16_t TTdbBPlusDataFile::Undo() {
  return int16_t(Guarded([&] {
    FTempValid = false;
    FPage->UnloadPage();
    FTree->Undo();
    FTree->SetValueSize(FRecordSize);
    ReadNextRecordId();
    return 0;
  }));
}

int16_t TTdbBPlusDataFile::Invalidate() {
  return int16_t(Guarded([&] {
    FTempValid = false;
    FPage->UnloadPage();
    FTree->Update();
    ReadNextRecordId();
    return 0;
  }));
}

void TTdbBPlusDataFile::UpdateDir() {
  FTempValid = false;
  FPage->UnloadPage();
  FTree->UpdateDir();
}

// The tree's own Clear would give the header pages back as tree pages: the records
// are deleted one by one instead.
int16_t TTdbBPlusDataFile::Clear() {
  return int16_t(Guarded([&] {
    std::vector<uint8_t> Item;
    while (FTree->FindFirst(Item) == 0)
      if (!FTree->Delete(std::span(Item).first(KIdBytes))) throw ETdbEngine(95, {GetName()});
    return 0;
  }));
}

TTdbTreeCheck TTdbBPlusDataFile::CheckTree() { return FTree->Check(); }

// ---------------------------------------------------------------------------
// Records.

int32_t TTdbBPlusDataFile::NumberOf(int Result, const std::vector<uint8_t>& Item) {
  return Result == 0 && Item.size() >= KIdBytes ? IdOfItem(Item.data()) : int32_t(TdbErrorResult(TdbErrRecordNotFound));
}

int32_t TTdbBPlusDataFile::GetFirstRecordNo() {
  return Guarded([&] { return NumberOf(Kept(FTree->FindFirst(FTempItem)), FTempItem); });
}

int32_t TTdbBPlusDataFile::GetLastRecordNo() {
  return Guarded([&] { return NumberOf(Kept(FTree->FindLast(FTempItem)), FTempItem); });
}

// The neighbour of a number that is not (or no longer) a record is the first
// record beyond it, so that a walk goes on after its record was deleted.
int32_t TTdbBPlusDataFile::GetNextRecordNo(int32_t RecNo) {
  return Guarded([&] {
    if (RecNo == INT32_MAX) return int32_t(TdbErrorResult(TdbErrRecordNotFound));
    if (int32_t Stepped; StepFrom(RecNo, true, Stepped)) return Stepped;
    uint8_t Key[KIdBytes];
    PutId(Key, RecNo + 1);
    return NumberOf(Kept(FTree->Find(Key, FTempItem)), FTempItem);
  });
}

int32_t TTdbBPlusDataFile::GetPrevRecordNo(int32_t RecNo) {
  return Guarded([&] {
    if (int32_t Stepped; StepFrom(RecNo, false, Stepped)) return Stepped;
    uint8_t Key[KIdBytes];
    PutId(Key, RecNo);
    const int Found = Kept(FTree->Find(Key, FTempItem));
    if (Found < 0) return int32_t(TdbErrorResult(TdbErrRecordNotFound));
    if (Found == 1) return NumberOf(Kept(FTree->FindLast(FTempItem)), FTempItem);
    // The step writes its answer into FTempItem: it must not read its key from there.
    uint8_t Here[KIdBytes];
    std::copy_n(FTempItem.begin(), KIdBytes, Here);
    return NumberOf(Kept(FTree->FindPrev(Here, FTempItem)), FTempItem);
  });
}

int TTdbBPlusDataFile::Kept(int Result) {
  FTempValid = Result == 0;
  FTempChange = FStorage->GetChangeCount();
  return Result;
}

bool TTdbBPlusDataFile::HoldsCurrent(int32_t RecNo) const {
  return FTempValid && FTempChange == FStorage->GetChangeCount() && FTempItem.size() >= KIdBytes &&
         IdOfItem(FTempItem.data()) == RecNo;
}

// A walk steps on from the record it has just found or read: one slot along the
// leaf where the tree's path stands, instead of a search from the root. The tree
// refuses the step when its path no longer stands there (a write by any client, or
// another find since); false then, and the caller searches.
bool TTdbBPlusDataFile::StepFrom(int32_t RecNo, bool Forward, int32_t& Neighbour) {
  if (!HoldsCurrent(RecNo)) return false;
  const int Stepped = FTree->StepOn(FTempItem, Forward, FTempItem);
  if (Stepped < 0) return false;
  Neighbour = NumberOf(Kept(Stepped), FTempItem);
  return true;
}

// A scan reads the record its step just found: the item is taken again only when
// the storage changed since (by any client), or it is another record.
bool TTdbBPlusDataFile::FindItem(int32_t RecNo) {
  if (!HoldsCurrent(RecNo)) {
    uint8_t Key[KIdBytes];
    PutId(Key, RecNo);
    Kept(FTree->Find(Key, FTempItem));
  }
  return FTempValid && IdOfItem(FTempItem.data()) == RecNo && int32_t(FTempItem.size()) == KIdBytes + FRecordSize;
}

int32_t TTdbBPlusDataFile::IdOf(const uint8_t* Record) const { return IdOfItem(Record + FIdSize - KIdBytes); }

std::span<const uint8_t> TTdbBPlusDataFile::ItemOf(int32_t RecNo, const uint8_t* Record) {
  FNewItem.resize(size_t(KIdBytes + FRecordSize));
  PutId(FNewItem.data(), RecNo);
  std::memcpy(FNewItem.data() + KIdBytes, Record, FRecordSize);
  if (TTdbEncryption* Cipher = FCryptor->GetEncryption()) Cipher->EncryptBlock(FNewItem.data() + KIdBytes, FRecordSize);
  return FNewItem;
}

int16_t TTdbBPlusDataFile::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  return int16_t(Guarded([&] {
    if (!FindItem(RecNo)) throw ETdbEngine(TdbErrRecordNotFound, {});
    std::memcpy(Buffer, FTempItem.data() + KIdBytes, FRecordSize);
    if (TTdbEncryption* Cipher = FCryptor->GetEncryption()) Cipher->DecryptBlock(Buffer, FRecordSize);
    return 0;
  }));
}

// A replaced record keeps its number: a changed id would move it in the tree
// behind the back of the indexes that name it.
int16_t TTdbBPlusDataFile::WriteRecord(int32_t RecNo, const uint8_t* Buffer) {
  return int16_t(Guarded([&] {
    if (IdOf(Buffer) != RecNo) Fail(3);
    if (!FindItem(RecNo)) throw ETdbEngine(TdbErrRecordNotFound, {});
    uint8_t Key[KIdBytes];
    PutId(Key, RecNo);
    const std::span<const uint8_t> Item = ItemOf(RecNo, Buffer);
    if (!FTree->Delete(Key)) throw ETdbEngine(95, {GetName()});
    FTree->Insert(Item);
    return 0;
  }));
}

int32_t TTdbBPlusDataFile::InsertRecord(const uint8_t* RecBuffer) {
  return Guarded([&] {
    const int32_t Id = IdOf(RecBuffer);
    if (Id == 0) throw ETdbEngine(TdbErrRecordNotFound, {});
    FTempValid = false;
    if (!FTree->InsertNew(ItemOf(Id, RecBuffer))) throw ETdbEngine(30, {TableName()});
    return Id;
  });
}

int16_t TTdbBPlusDataFile::DeleteRecord(int32_t RecNo) {
  return int16_t(Guarded([&] {
    uint8_t Key[KIdBytes];
    PutId(Key, RecNo);
    if (!FTree->Delete(Key)) throw ETdbEngine(TdbErrRecordNotFound, {});
    return 0;
  }));
}

}  // namespace tdb
