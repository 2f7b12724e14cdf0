// Stored tables: construction, the files of a table, create, open, set-up and
// close, and the index slots. Records are in TdbBaseTable_Records.cpp, locks in
// TdbBaseTable_Locks.cpp, the consistency check in TdbBaseTable_Check.cpp.
#include "TdbBaseTable.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "TdbCommon.h"
#include "TdbBPlusDataFile.h"
#include "TdbHeapDataFile.h"
#include "dwCompoundFile.h"
#include "dwFileSystem.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Index wrapper.

TTdbTableIndex::TTdbTableIndex(TTdbBaseTable& Table, std::unique_ptr<TTdbIndexFile> File)
    : FTable(Table), FFile(std::move(File)) {
  FOrder.Relation = &Table;
  FFile->SetCompareFunction(&Less, this);
}

std::vector<uint8_t> TTdbTableIndex::ItemOf(const TTdbLongIndexInfo& Info) {
  std::vector<uint8_t> Item(4 + Info.Key.size());
  uint32_t RecNo = uint32_t(Info.DateiVerweis);
  for (int I = 0; I < 4; ++I) Item[size_t(I)] = uint8_t(RecNo >> (8 * I));
  std::copy(Info.Key.begin(), Info.Key.end(), Item.begin() + 4);
  return Item;
}

void TTdbTableIndex::InfoOf(std::span<const uint8_t> Item, TTdbLongIndexInfo& Info) {
  uint32_t RecNo = 0;
  for (int I = 0; I < 4 && size_t(I) < Item.size(); ++I) RecNo |= uint32_t(Item[size_t(I)]) << (8 * I);
  Info.DateiVerweis = int32_t(RecNo);
  Info.Key.assign(Item.begin() + std::min<ptrdiff_t>(4, ptrdiff_t(Item.size())), Item.end());
}

// The items are compared where they lie, without copying their keys.
bool TTdbTableIndex::Less(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique,
                          void* Param) {
  auto& Self = *static_cast<TTdbTableIndex*>(Param);
  // Within a pinned operation, straight on to the comparison chosen for the key's
  // layout (which hands what it cannot decide to the general one itself).
  if (Self.FIntegerOrder.Count > 0) return Self.FIntegerOrder.Less(X, XSize, Y, YSize, Unique, &Self.FIntegerOrder);
  Self.FOrder.IndexDef = Self.FFile->GetIndexDef();  // set when the file opens
  return TTdbRelation::DataFileOnCompareKeys(X, XSize, Y, YSize, Unique, &Self.FOrder);
}

std::vector<uint8_t> TTdbTableIndex::ItemOfRecord(const uint8_t* Record, int32_t RecNo) {
  TTdbLongIndexInfo Info;
  FTable.CalcIndexInfo(Record, GetIndexDef(), RecNo, Info);
  return ItemOf(Info);
}

int16_t TTdbTableIndex::Insert(const uint8_t* Record, int32_t RecNo) {
  int16_t Result = FFile->Add_Index(ItemOfRecord(Record, RecNo));
  return Result < 0 ? FTable.Fail(4, {GetName()}) : int16_t(0);
}

int16_t TTdbTableIndex::Remove(const uint8_t* Record, int32_t RecNo) {
  int16_t Result = FFile->Loesche_Index(ItemOfRecord(Record, RecNo));
  return Result < 0 ? Result : int16_t(0);
}

TTdbTableIndex::TIntegerOrderPin::TIntegerOrderPin(TTdbTableIndex& Index) : FIndex(Index) {
  if (const TTdbSortDef* Def = Index.FFile->GetIndexDef()) Index.FTable.IntegerKeyOrderOf(*Def, Index.FIntegerOrder);
}

TTdbTableIndex::TIntegerOrderPin::~TIntegerOrderPin() { FIndex.FIntegerOrder.Count = 0; }

bool TTdbTableIndex::Suche_Index(const TTdbLongIndexInfo& Key, TTdbLongIndexInfo& Found) {
  const TIntegerOrderPin Pin(*this);
  // Built in place: the item keeps its capacity from search to search.
  const uint32_t RecNo = uint32_t(Key.DateiVerweis);
  FItem.resize(4 + Key.Key.size());
  for (size_t I = 0; I < 4; ++I) FItem[I] = uint8_t(RecNo >> (8 * I));
  std::copy(Key.Key.begin(), Key.Key.end(), FItem.begin() + 4);
  if (FFile->Suche_Index(FItem) != 0) return false;
  InfoOf(FItem, Found);
  return true;
}

int16_t TTdbTableIndex::Walk(TTdbLongIndexInfo& Info, int16_t (TTdbIndexFile::*Step)(std::vector<uint8_t>&)) {
  const TIntegerOrderPin Pin(*this);
  FItem = ItemOf(Info);
  int16_t Result = (FFile.get()->*Step)(FItem);
  if (Result == 0) InfoOf(FItem, Info);
  return Result;
}

int16_t TTdbTableIndex::First(TTdbLongIndexInfo& Info) { return Walk(Info, &TTdbIndexFile::Erster_Index); }
int16_t TTdbTableIndex::Last(TTdbLongIndexInfo& Info) { return Walk(Info, &TTdbIndexFile::Letzter_Index); }
int16_t TTdbTableIndex::Next(TTdbLongIndexInfo& Info) { return Walk(Info, &TTdbIndexFile::Naechster_Index); }
int16_t TTdbTableIndex::Prev(TTdbLongIndexInfo& Info) { return Walk(Info, &TTdbIndexFile::Vorheriger_Index); }

// ---------------------------------------------------------------------------
// The table.

TTdbBaseTable::TTdbBaseTable(TTdbServices& Services, TTdbPageManager& PageManager, TdwFileSystem& FileSystem)
    : TTdbRelation(Services), FFileSystem(FileSystem), FPageManager(PageManager) {
  // A table nobody set rights for opens as its creator would; rights 0 set on
  // purpose mean reading only, with every file opened for reading.
  SetRights(RightsOfCreator);
}

TTdbBaseTable::~TTdbBaseTable() {
  if (GetActive()) Close();
}

std::unique_ptr<TTdbClientStorage> TTdbBaseTable::MakeStorage(const std::u16string& Name, TdwCryptor* Cryptor) {
  auto Storage =
      std::make_unique<TTdbClientStorage>(FPageManager, FFileSystem, int32_t(GetServices().GetSessionHdl()), Cryptor);
  Storage->SetName(Name);
  return Storage;
}

// t.tdbt -> t.tdbm and so on; below level 6 the old extensions.
std::u16string TTdbBaseTable::SiblingName(std::u16string_view Extension) const {
  size_t Dot = FFileName.rfind(u'.');
  size_t Slash = FFileName.find_last_of(u"/\\");
  std::u16string Stem =
      (Dot != std::u16string::npos && (Slash == std::u16string::npos || Dot > Slash)) ? FFileName.substr(0, Dot)
                                                                                      : FFileName;
  return Stem + std::u16string(Extension);
}

std::u16string TTdbBaseTable::GetIndexDirectory(TTdbIndexKind) {
  size_t Slash = FFileName.find_last_of(u"/\\");
  return Slash == std::u16string::npos ? std::u16string() : FFileName.substr(0, Slash + 1);
}

TTdbEncryption* TTdbBaseTable::GetEncryption() { return FCryptor.GetEncryption(); }

void TTdbBaseTable::ClearStructure() {
  TTdbRelation::ClearStructure();
  FKeyDefs = {};
  FChecks = {};
  FForeignKeyDefs = {};
}

TTdbCheckDef* TTdbBaseTable::GetConstraint(int32_t Index) {
  return static_cast<TTdbCheckDef*>(FChecks.GetNamedDef(Index));
}

TTdbForeignKeyDef* TTdbBaseTable::GetIntegrityRule(int32_t Index) {
  return static_cast<TTdbForeignKeyDef*>(FForeignKeyDefs.GetNamedDef(Index));
}

// The structure block is hashed as stored (enciphered or not), with the header's
// first bytes (magic, level, cipher): equal stamps mean equal stored definitions.
// A file whose length word makes no sense here (pages enciphered as a whole) has
// its first pages hashed instead, which hold the structure all the same.
uint64_t TTdbBaseTable::DefinitionStamp(TdwFileSystem& Files, const std::u16string& FileName) {
  const int32_t Handle = Files.OpenFile(FileName, fmOpenRead | fmShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(Handle)) return 0;
  constexpr int32_t KMaxBlock = 64 * 1024 * 1024;  // as the table's own open accepts
  constexpr int32_t KFirstPages = 32 * 1024;
  uint8_t Head[7];
  const bool HasHead = Files.FileRead(Handle, 0, Head, 7) == 7;
  const uint32_t Magic = HasHead ? uint32_t(Head[0] | Head[1] << 8 | Head[2] << 16 | uint32_t(Head[3]) << 24) : 0;
  const int64_t LengthAt = Magic == TTdbDataFile::KBPlusMagic ? TTdbBPlusDataFile::KStructureLengthOffset
                                                               : TTdbHeapDataFile::KStructureOffset - 4;
  uint8_t LengthBytes[4] = {};
  int32_t Length = 0;
  if (HasHead && Files.FileRead(Handle, LengthAt, LengthBytes, 4) == 4)
    Length = int32_t(uint32_t(LengthBytes[0] | LengthBytes[1] << 8 | LengthBytes[2] << 16) | uint32_t(LengthBytes[3]) << 24);
  const bool Plain = Length > 0 && Length <= KMaxBlock && LengthAt + 4 + Length <= Files.GetFileSize(Handle);
  const int32_t Size = Plain ? Length : KFirstPages;
  const auto Bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t(Size));
  const int32_t Read = HasHead ? Files.FileRead(Handle, Plain ? LengthAt + 4 : 0, Bytes.get(), Size) : -1;
  Files.CloseFile(Handle);
  if (Read <= 0 || (Plain && Read != Length)) return 0;
  // The block is padded with zeros up to the record area (in the clear): those
  // are left out, their count standing in for them.
  static constexpr uint8_t KZeros[4096] = {};
  size_t End = size_t(Read);
  while (End >= sizeof KZeros && std::memcmp(Bytes.get() + End - sizeof KZeros, KZeros, sizeof KZeros) == 0)
    End -= sizeof KZeros;
  uint64_t Word = 0;
  while (End >= 8 && (std::memcpy(&Word, Bytes.get() + End - 8, 8), Word == 0)) End -= 8;
  while (End > 0 && Bytes[End - 1] == 0) --End;
  uint64_t Hash = 14695981039346656037ull ^ (uint64_t(End) << 32 | uint64_t(uint32_t(Read)));
  auto Mix = [&Hash](uint64_t Value) {
    Hash = (Hash ^ Value) * 0x9E3779B97F4A7C15ull;
    Hash ^= Hash >> 29;
  };
  Word = 0;
  std::memcpy(&Word, Head, sizeof Head);
  Mix(Word);
  Word = 0;
  std::memcpy(&Word, LengthBytes, sizeof LengthBytes);
  Mix(Word);
  for (size_t I = 0; I < End; I += 8) {
    Word = 0;
    std::memcpy(&Word, Bytes.get() + I, std::min<size_t>(8, End - I));
    Mix(Word);
  }
  return Hash | 1;  // never 0, which stands for unknown
}

std::vector<std::u16string> TTdbBaseTable::GetFileNames() {
  std::vector<std::u16string> Names{FFileName};
  for (auto& Index : FIndexFiles)
    if (Index) Names.push_back(Index->File().GetFileName());
  if (FMemo) Names.push_back(FMemo->GetStorage().GetName());
  if (FBlob) Names.push_back(FBlob->GetStorage().GetName());
  return Names;
}

int16_t TTdbBaseTable::FailFile(int32_t Result, const TTdbBlockedBinaryFile& File) {
  GetServices().SetLastError(ETdbEngine::CreateMsg(int16_t(-Result), File.ErrorMessage(Result)));
  return int16_t(Result);
}

// ---------------------------------------------------------------------------
// Create, open, close.

std::unique_ptr<TTdbDataFile> TTdbBaseTable::MakeDataFile(bool BPlus) {
  if (BPlus) return std::make_unique<TTdbBPlusDataFile>(GetServices(), MakeStorage(FFileName, nullptr));
  return std::make_unique<TTdbHeapDataFile>(GetServices(), MakeStorage(FFileName, nullptr));
}

int16_t TTdbBaseTable::NewFile() {
  AnalyzeColumns();
  TTdbTableStructure Structure;
  Structure.Capacity = FCapacity;
  Structure.CollationName = FCollationName;
  for (int32_t I = 0; I < FColumnDefs.Count(); ++I) Structure.ColumnDefs.Add(FColumnDefs.GetColumnDef(I)->Clone());
  auto CopyDefs = [](const TTdbNamedDefs& From, TTdbNamedDefs& To) {
    for (int32_t I = 0; I < From.Count(); ++I) To.Add(From.GetNamedDef(I)->Clone());
  };
  CopyDefs(FChecks, Structure.CheckDefs);
  CopyDefs(FKeyDefs, Structure.KeyDefs);
  CopyDefs(FForeignKeyDefs, Structure.ForeignKeyDefs);
  FDataFile = MakeDataFile(TTdbBPlusDataFile::Suits(FLevel, Structure.ColumnDefs));
  int16_t Result = FDataFile->NewFile(FLevel, FCryptor, Structure);
  if (Result < 0) {
    FDataFile.reset();
    return Result;
  }
  FRights = RightsOfCreator;
  Result = LogIn();
  if (Result < 0) {
    FDataFile->Close();
    FDataFile.reset();
    return Result;
  }
  AllocRecBuffer(GetRecordSize());
  FBaseRelations.reset();
  FBaseRelations.set(GetRltnIdx());
  auto Create = [&](auto File) -> int16_t {
    File->SetVersion(FLevel);
    File->SetEncryption(FCryptor.GetEncryption());
    int16_t R = File->NewFile();
    return R < 0 ? FailFile(R, *File) : R;
  };
  if (FHasMemo) {
    FMemo = std::make_unique<TTdbMemoFile>(MakeStorage(SiblingName(FLevel >= 6 ? u".tdbm" : u".mmo"), nullptr));
    Result = Create(FMemo.get());
  }
  if (Result >= 0 && FHasBlob) {
    FBlob = std::make_unique<TTdbBlobFile>(MakeStorage(SiblingName(FLevel >= 6 ? u".tdbb" : u".blb"), nullptr));
    FBlob->SetBlockSize(int32_t(GetServices().DefBlobBlockSize));
    Result = Create(FBlob.get());
  }
  if (Result < 0) {
    DoClose();
    return Result;
  }
  FFilesMade = true;
  return Flush(0);
}

int16_t TTdbBaseTable::OpenBinaryFiles(bool Force) {
  auto OpenOne = [&](auto& File, auto Make, const std::u16string& Name, int16_t Code) -> int16_t {
    File = Make(MakeStorage(Name, nullptr));
    File->SetVersion(FLevel);
    File->SetEncryption(FCryptor.GetEncryption());
    if (File->Open(GetReadOnly(), GetExclusive()) >= 0) return 0;
    File.reset();
    return Force ? int16_t(0) : Fail(Code, {Code == 31 ? Name : GetName()});
  };
  if (FHasMemo) {
    int16_t Result = OpenOne(FMemo, [](auto S) { return std::make_unique<TTdbMemoFile>(std::move(S)); },
                             SiblingName(FLevel >= 6 ? u".tdbm" : u".mmo"), 31);
    if (Result < 0) return Result;
  }
  if (FHasBlob)
    return OpenOne(FBlob, [](auto S) { return std::make_unique<TTdbBlobFile>(std::move(S)); },
                   SiblingName(FLevel >= 6 ? u".tdbb" : u".blb"), 111);
  return 0;
}

int16_t TTdbBaseTable::DoOpen(bool Force) {
  if (!FFileSystem.FileExists(FFileName)) return Fail(37, {FFileName});
  int16_t Result = LogIn();
  if (Result < 0) return Result;
  // The files are read under a read lock, so that no other session writes meanwhile.
  if (FLockFile && (Result = RequestLevel(tltRead, true)) < 0) {
    LogOut();
    return Result;
  }
  // A flush torn between tiles is put back first: nothing may read its pages.
  if ((Result = RestorePageJournal()) < 0) {
    SettleLocks();
    LogOut();
    return Result;
  }
  // The magic in page 0 tells the organisation; the heap reports what else it finds.
  FDataFile = MakeDataFile(TTdbBPlusDataFile::IsBPlusFile(FFileSystem, FFileName));
  TTdbTableStructure Structure;
  Result = FDataFile->Open(GetReadOnly(), GetExclusive(), FCryptor, Structure);
  if (Result < 0) {
    FDataFile.reset();
    SettleLocks();
    LogOut();
    return Result;
  }
  FLevel = FDataFile->GetVersion();
  FCapacity = Structure.Capacity;
  FCollationName = Structure.CollationName;
  FColumnDefs.Clear();
  for (int32_t I = 0; I < Structure.ColumnDefs.Count(); ++I)
    FColumnDefs.Add(Structure.ColumnDefs.GetColumnDef(I)->Clone());
  FKeyDefs = std::move(Structure.KeyDefs);
  FChecks = std::move(Structure.CheckDefs);
  FForeignKeyDefs = std::move(Structure.ForeignKeyDefs);
  AnalyzeColumns();
  FBaseRelations.reset();
  FBaseRelations.set(GetRltnIdx());
  AllocRecBuffer(GetRecordSize());
  Result = OpenBinaryFiles(Force);
  if (Result >= 0) Result = OpenListedIndexes();
  if (FLockFile) FSeenChangeCount = FLockFile->GetTableChangeCount();
  SettleLocks();
  // A failed repair or rollback is reported, and the log kept for the next open;
  // Force opens the table as it is.
  if (Result >= 0) {
    int16_t Repair = RebuildIndexesLeftBehind();
    if (Repair >= 0) Repair = RollBackHotLog();
    FFlushedDataChanges = FDataFile->GetStorage().GetChangeCount();
    // A repair's journal goes with it (the next flush makes one again).
    if (!FLockFile || FUnlockAction == tltWrite) ReleasePageJournal(true);
    if (!Force) Result = Repair;
  }
  if (Result < 0) DoClose();
  return Result;
}

int16_t TTdbBaseTable::Setup(bool Force) {
  int16_t Result = TTdbRelation::Setup(Force);
  if (Result < 0) return Result;
  const uint16_t Rights = FRights;
  FRights |= RightDropIndex;  // system indexes are made whatever the rights
  Result = SetupKeyIndexes();
  if (Result >= 0) Result = SetupIdIndexes(Force);
  if (Result >= 0) Result = SetupLinkIndexes();
  if (Result >= 0) Result = SetupForeignKeys(Force);
  FRights = Rights;
  return Result;
}

namespace {

std::u16string Joined(const std::vector<std::u16string>& Names) {
  std::u16string Out;
  for (const std::u16string& Name : Names) Out += (Out.empty() ? u"" : u",") + Name;
  return Out;
}

}  // namespace

int16_t TTdbBaseTable::SystemIndex(const std::u16string& Name, const std::u16string& Specification, bool Unique) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No)
    if (Index(No) && Index(No)->IsSameName(Name)) return No;
  if (GetReadOnly()) return NoIndexNo;  // made by the first session that may write
  std::unique_ptr<TTdbSortDef> Def;
  int16_t Result = CalcIndexDefinition(Specification, Unique, Def);
  return Result < 0 ? Result : NewIndex(Name, *Def, 0, {});
}

std::u16string TTdbBaseTable::KeyIndexName(const TTdbCandidateKeyDef& Key, int32_t KeyNo) {
  return !Key.GetName().empty() ? Key.GetName()
         : Key.IsPrimaryKey()   ? std::u16string(u"sys_Primary")
                                : u"sys_Unique" + Number(KeyNo + 1);
}

int16_t TTdbBaseTable::KeyIndexNo(int32_t KeyNo) {
  auto* Key = static_cast<TTdbCandidateKeyDef*>(FKeyDefs.GetNamedDef(KeyNo));
  std::unique_ptr<TTdbSortDef> Def;
  if (CalcIndexDefinition(Key->ColumnNamesStr(), true, Def) < 0) return NoIndexNo;
  bool Reverse = false;
  int16_t No = int16_t(FindIndex(*Def, tifoExact | tifoNoReverse, Reverse));
  return No < 0 || No > LastIndexSortNo ? int16_t(NoIndexNo) : No;
}

// Each candidate key gets a unique index named by the key ("sys_Primary", or
// "sys_Unique" and its position, for unnamed keys); an index equal to it serves.
int16_t TTdbBaseTable::SetupKeyIndexes() {
  for (int32_t I = 0; I < FKeyDefs.Count(); ++I) {
    auto* Key = static_cast<TTdbCandidateKeyDef*>(FKeyDefs.GetNamedDef(I));
    std::unique_ptr<TTdbSortDef> Def;
    int16_t Result = CalcIndexDefinition(Key->ColumnNamesStr(), true, Def);
    if (Result < 0) return Result;
    std::u16string Name = KeyIndexName(*Key, I);
    bool Reverse = false;
    int16_t No = int16_t(FindIndex(*Def, tifoExact | tifoNoReverse, Reverse));
    if (No < 0 || No > LastIndexSortNo) {
      No = NewIndex(Name, *Def, 0, {});
      if (No < 0) return No;
      Index(No)->File().SetKind(tikConstraint);
    }
    Index(No)->File().SetUnique(true);
    if (Key->IsPrimaryKey()) {
      Index(No)->File().SetPrimary(true);
      FPrimIndexNo = TTdbIndexNo(No);
    }
  }
  return 0;
}

// "sys_Inr" orders the record ids; "sys_Id" is the index records are found by id
// through: the column's own specification, else the primary key, else "sys_Inr".
int16_t TTdbBaseTable::SetupIdIndexes(bool Force) {
  if (FRecordIdFieldNo <= 0) return 0;
  const TTdbColumnDef* Column = FColumnDefs.GetColumnDef(FRecordIdFieldNo - 1);
  int16_t Inr = SystemIndex(u"sys_Inr", Column->GetName(), false);
  if (Inr < 0) return Inr;
  FInrIndexNo = TTdbIndexNo(Inr);
  auto* IdColumn = dynamic_cast<const TTdbRecordIdColumnDef*>(Column);
  if (IdColumn && !IdColumn->GetIndexSpec().empty()) {
    int16_t Id = SystemIndex(u"sys_Id", IdColumn->GetIndexSpec(), IdColumn->GetUniqueIdInfo());
    if (Id < 0 && !Force) return Id;
    FIdIndexNo = Id >= 0 ? TTdbIndexNo(Id) : FInrIndexNo;  // with Force, "sys_Inr" stands in
  } else {
    FIdIndexNo = FPrimIndexNo != NoIndexNo ? FPrimIndexNo : FInrIndexNo;
  }
  return 0;
}

// The k-th Link column (up to 9) that does not opt out gets "sys_In" and k.
int16_t TTdbBaseTable::SetupLinkIndexes() {
  int32_t K = 0;
  for (int32_t I = 0; I < FColumnDefs.Count() && K < 9; ++I) {
    auto* Link = dynamic_cast<TTdbAdlColumnDef*>(FColumnDefs.GetColumnDef(I));
    if (!Link || Link->GetColumnType() != ctLink || (Link->GetOptions() & 64)) continue;
    int16_t No = SystemIndex(u"sys_In" + Number(++K), Link->GetName(), false);
    if (No < 0) return No;
    Link->LinkIndexNo = uint8_t(No);
  }
  return 0;
}

// Each foreign key gets an index over its columns ("sys_FK" and its name) unless one
// covers them; unless Force, its parent table and the parent's index over the
// parent columns must be there.
int16_t TTdbBaseTable::SetupForeignKeys(bool Force) {
  for (int32_t I = 0; I < FForeignKeyDefs.Count(); ++I) {
    TTdbForeignKeyDef* Key = GetIntegrityRule(I);
    std::vector<std::u16string> Columns, ParentColumns;
    for (int32_t C = 0; C < Key->ColumnCount(); ++C) {
      Columns.push_back(Key->GetColumnName(C));
      ParentColumns.push_back(Key->GetParentColumnName(C));
    }
    std::unique_ptr<TTdbSortDef> Def;
    int16_t Result = CalcIndexDefinition(Joined(Columns), false, Def);
    if (Result < 0) return Result;
    bool Reverse = false;
    int16_t No = int16_t(FindIndex(*Def, tifoNoReverse, Reverse));
    if (No < 0 || No > LastIndexSortNo) No = SystemIndex(u"sys_FK" + Key->GetName(), Joined(Columns), false);
    if (No < 0) return No;
    Key->ChildIndexNo = uint8_t(No);
    if (Force) continue;
    const std::u16string& ParentName = Key->GetParentTableName();
    int16_t ParentIdx = SameDefName(CalcStdTableName(ParentName), GetName()) ? int16_t(GetRltnIdx())
                                                                            : GetServices().FindRltnIdx(ParentName);
    TTdbRelation* Parent = ParentIdx == GetRltnIdx() ? this
                           : ParentIdx > 0 ? TRelationList::GetSessionRelation(GetServices().GetSessionHdl(), ParentIdx)
                                           : nullptr;
    if (!Parent) return Fail(184, {ParentName});
    std::unique_ptr<TTdbSortDef> ParentDef;
    int16_t ParentNo = Parent->CalcIndexDefinition(Joined(ParentColumns), false, ParentDef) < 0
                           ? int16_t(-1)
                           : int16_t(Parent->FindIndex(*ParentDef, tifoNoReverse, Reverse));
    if (ParentNo < 0 || ParentNo > LastIndexSortNo) return Fail(6, {ParentName + u"." + Joined(ParentColumns)});
    Key->ParentRltnIdx = uint8_t(ParentIdx);
    Key->ParentIndexNo = uint8_t(ParentNo);
  }
  return 0;
}

int16_t TTdbBaseTable::DoClose() {
  std::lock_guard Guard(FLockingMutex);
  const bool Shared = FLockFile != nullptr;
  // A flush that fails while closing is reported: the changes did not reach the
  // files, and the close must not pass for a success. The files are closed anyway.
  // So is a failed write still remembered (no later write took it): a shared table
  // flushes when it gives up the write level, after its operation answered, and the
  // changes that flush lost are reported nowhere else. Only a flush of everything
  // here, or a transaction taken back here, settles an earlier failure.
  int16_t Result = 0;
  const int16_t EarlierWriteError = FWriteError;
  bool Settled = false;
  // A file system that fails at any step (a disk gone) does not stop the others:
  // everything is closed, and the failure is the close's answer.
  auto Step = [&](auto&& Body) {
    try {
      Body();
    } catch (const Exception&) {
      if (Result >= 0) Result = Fail(3, {FFileName});
    }
  };
  // Changes of a transaction still open are neither flushed nor logged: its log on
  // disk takes back what reached the files, at the next open.
  if (FRedoLog) {
    Step([&] { Undo(); });
    Step([&] { FRedoLog->Close(); });
    FRedoLog.reset();
    FPageJournal.reset();  // kept on disk when a flush left it: the next open puts it back
    FPendingActions.clear();
    Settled = true;
  } else if (GetActive() && !GetReadOnly() && !FLockFile) {
    Step([&] {
      Result = Flush(0);
      Settled = Result >= 0;
      ReleasePageJournal(true);
    });
  }
  // A shared table writes only under the write level (settling flushes when it gives
  // that up): what this object caches may be older than the files, and writing it
  // back would overwrite other sessions' changes.
  Step([&] { EndAllEdits(); });
  Step([&] {
    if (FExclusiveLocks > 0 && FLockFile) FLockFile->UnlockExclusive();
  });
  FReadLocks = FUpgradeLocks = FWriteLocks = FExclusiveLocks = 0;
  FKeptReadLocks = FKeptWriteLocks = 0;
  // A journal a failed flush could not put back (the disk refused the writes then) is
  // tried once more while the level is still held: the disk may take them now. What
  // is cached was refused by that failure, or by every flush after it.
  if (FJournalStuck) Step([&] { Undo(); });
  Step([&] { SettleLocks(); });  // a shared table flushes here, as it gives up the write level
  if (Result >= 0 && FWriteError != 0 && (EarlierWriteError == 0 || !Settled)) Result = Fail(FWriteError, {FFileName});
  FWriteError = 0;
  Step([&] { LogOut(); });
  Step([&] {
    if (FMemo) FMemo->Close();
  });
  Step([&] {
    if (FBlob) FBlob->Close();
  });
  FMemo.reset();
  FBlob.reset();
  for (auto& Index : FIndexFiles) {
    Step([&] {
      if (Index) Index->File().Close(!Shared);  // shared: written when the write level went
    });
    Index.reset();
  }
  FLastIndexNo = -1;
  FInrIndexNo = FIdIndexNo = FPrimIndexNo = NoIndexNo;
  Step([&] {
    if (FDataFile) FDataFile->Close();
  });
  FDataFile.reset();
  // A journal that still holds a change (a flush failed and nothing finished it) stays
  // on disk for the next open.
  FPageJournal.reset();
  FJournalStuck = false;
  return Result;
}

// ---------------------------------------------------------------------------
// Index slots.

TTdbTableIndex* TTdbBaseTable::Index(int32_t IndexNo) const {
  return IndexNo >= 0 && IndexNo < int32_t(FIndexFiles.size()) ? FIndexFiles[size_t(IndexNo)].get() : nullptr;
}

IRelationIndexFile* TTdbBaseTable::GetIndexFile(TTdbIndexNo IndexNo) { return Index(IndexNo); }

int16_t TTdbBaseTable::OpenListedIndexes() {
  int16_t Result = FDataFile->ReadIndexNames();
  if (Result < 0) return Result;
  std::vector<std::u16string> Names = FDataFile->GetIndexNames();
  for (const std::u16string& Name : Names) {
    auto EndsWith = [&](std::u16string_view Extension) {
      return Name.size() > Extension.size() && SameDefName(Name.substr(Name.size() - Extension.size()), Extension);
    };
    if (EndsWith(u".tdbf") || EndsWith(u".ift")) continue;  // full-text indexes
    if (std::any_of(FIndexFiles.begin(), FIndexFiles.end(), [&](auto& Open) { return Open && Open->IsSameName(Name); }))
      continue;  // open already (the list is read again when another session adds one)
    Result = InitIndex(Name, nullptr);
    if (Result < 0) return Result;
    Result = Index(Result)->File().Open(GetReadOnly(), GetExclusive());
    if (Result < 0) return Fail(95, {Name});
  }
  return 0;
}

// Takes the lowest free slot for an index file object (not yet opened or created).
int16_t TTdbBaseTable::InitIndex(const std::u16string& IndexName, const TTdbSortDef* IndexDef) {
  int32_t Slot = 0;
  while (Slot < MaxIndexSlots() && FIndexFiles[size_t(Slot)]) ++Slot;
  if (Slot >= MaxIndexSlots()) return Fail(67, {});
  TdwCryptor* Cryptor = FLevel >= 6 && FCryptor.GetEncryption() ? &FCryptor : nullptr;
  auto File = std::make_unique<TTdbIndexFile>(&GetServices(), FLevel, MakeStorage(CalcIndexFileName(IndexName), Cryptor));
  File->SetName(IndexName);
  File->SetKind(GetIndexKind(IndexName));
  if (IndexDef) {
    int16_t Result = File->SetIndexDefinition(*IndexDef);
    if (Result < 0) return Result;
  }
  FIndexFiles[size_t(Slot)] = std::make_unique<TTdbTableIndex>(*this, std::move(File));
  FLastIndexNo = std::max<int16_t>(FLastIndexNo, int16_t(Slot));
  return int16_t(Slot);
}

int16_t TTdbBaseTable::NewIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef, int32_t,
                                const TTdbProgressFunction& ProgFun) {
  if (GetIndexKind(IndexName) != tikTemporary && !(FRights & RightDropIndex)) return Fail(149, {});
  int16_t Result = CheckIndexDefinition(IndexDef);
  if (Result < 0) return Result;  // the check's own code, recorded
  for (auto& Index : FIndexFiles)
    if (Index && Index->IsSameName(IndexName)) return Fail(23, {IndexName});
  if (FFileSystem.FileExists(CalcIndexFileName(IndexName))) return Fail(22, {CalcIndexFileName(IndexName)});
  if (!HasFreeIndexSlot() && !FreeIndexSlots()) return Fail(67, {});
  Result = BeginWrite(true);
  if (Result < 0) return Result;
  int16_t No = InitIndex(IndexName, &IndexDef);
  if (No >= 0) {
    TTdbTableIndex& Made = *Index(No);
    Result = Made.File().NewStorage(FLevel >= 6 && IndexDef.IsVarSize ? 0 : int32_t(GetServices().DefIndPageSize));
    FFilesMade = true;
    if (Result >= 0 && IndexDef.IsUnique) Made.File().SetUnique(true);
    if (Result >= 0) Result = FillIndex(Made, ProgFun);
    if (Result < 0) {
      std::u16string FileName = Made.File().GetFileName();
      Made.File().Close(false);
      FIndexFiles[size_t(No)].reset();
      FFileSystem.DeleteFile(FileName);
      No = Result;
    } else {
      IndexAdded();
    }
  }
  EndWrite();
  return No;
}

int16_t TTdbBaseTable::ForEachRecord(const std::function<int16_t(int32_t RecNo, const uint8_t* Record)>& Visit) {
  int16_t Result = 0;
  const int32_t Count = GetRecordCount();
  std::vector<uint8_t> Record(static_cast<size_t>(GetRecordSize()));
  // Physical order: numbers 1 to the count in a heap, ids in a B+ tree.
  int32_t RecNo = Count > 0 ? FDataFile->GetFirstRecordNo() : 0;
  for (int32_t Done = 1; Result >= 0 && RecNo > 0 && Done <= Count; ++Done) {
    Result = FDataFile->ReadRecord(RecNo, Record.data());
    if (Result >= 0) Result = Visit(RecNo, Record.data());
    if (Result >= 0 && Done < Count) RecNo = FDataFile->GetNextRecordNo(RecNo);
  }
  return Result >= 0 && RecNo < 0 ? int16_t(RecNo) : Result;
}

int16_t TTdbBaseTable::FillIndex(TTdbTableIndex& Index, const TTdbProgressFunction& ProgFun) {
  const int32_t Count = GetRecordCount();
  int32_t Done = 0;
  return ForEachRecord([&](int32_t RecNo, const uint8_t* Record) {
    const int16_t Result = Index.Insert(Record, RecNo);
    if (Result >= 0 && ProgFun && ++Done % 1000 == 0 && !ProgFun(int32_t(int64_t(Done) * 100 / Count)))
      return Fail(4, {Index.GetName()});
    return Result;
  });
}

// The mark is set only by a flush that died before the index files followed the
// records: those may lack entries of records written then, or hold entries of
// records deleted or changed. Filled again from the records, every index agrees with
// them (before a hot log is rolled back, which keeps the indexes as it goes).
int16_t TTdbBaseTable::RebuildIndexesLeftBehind() {
  bool Behind = false;
  int16_t Result = Raising([&] { Behind = FDataFile->GetIndexesBehind(); });
  // Pages put back from the journal are those of the log's last mark, whatever the
  // mark on them says.
  FRecordPagesInDoubt = Behind && !FPagesRestored;
  if (Result < 0 || !Behind || GetReadOnly()) return Result;
  if ((Result = MarkHotLogOnDisk()) < 0) return Result;
  TTdbServices& Services = GetServices();
  const TTdbIsolationLevel Isolation = Services.GetIsolationLevel();
  Services.SetIsolationLevel(tilNone);  // the repair is not a transaction of its own
  Result = BeginWrite(true);
  Services.SetIsolationLevel(Isolation);
  if (Result < 0) return Result;
  for (auto& Index : FIndexFiles) {
    if (Result < 0 || !Index || !Index->IsOpen()) continue;
    Result = Index->File().Clear_Index();
    if (Result >= 0) Result = FillIndex(*Index, {});
  }
  if (Result >= 0) Result = Flush(0);  // clears the mark once every index is written
  EndWrite();
  return Result;
}

bool TTdbBaseTable::HasFreeIndexSlot() const {
  for (int32_t Slot = 0; Slot < MaxIndexSlots(); ++Slot)
    if (!FIndexFiles[size_t(Slot)]) return true;
  return false;
}

// With every slot taken, the slots of indexes nobody needs are given back: from the
// highest slot down, every temporary index that no listener holds on to, and every
// link or constraint index whose file is lost. Under an exclusive lock, since other
// sessions may walk the indexes; true when a slot was freed.
bool TTdbBaseTable::FreeIndexSlots() {
  if (BeginExclusive() < 0) return false;
  bool Freed = false;
  for (int32_t No = MaxIndexSlots() - 1; No >= 0; --No) {
    TTdbTableIndex* Slot = Index(No);
    if (!Slot) continue;
    const TTdbIndexFile& File = Slot->File();
    const bool Unused = File.IsAutomatic() ? File.IsLost()
                                           : File.GetKind() == tikTemporary && AskCanDeleteIndex(TTdbIndexNo(No));
    if (Unused && RemoveInd(TTdbIndexNo(No)) >= 0) Freed = true;
  }
  EndExclusive();
  return Freed;
}

void TTdbBaseTable::IndexAdded() {
  if (GetReadOnly() || !FDataFile) return;
  std::vector<std::u16string>& Names = FDataFile->GetIndexNames();
  Names.clear();
  for (auto& Index : FIndexFiles)
    if (Index) Names.push_back(Index->GetName());
  FDataFile->WriteIndexNames();
  // The list is no part of a transaction: the index files it names were made or
  // deleted at once, and an undo of the transaction's pages (a close with it still
  // open, a kill) must not bring back the old list. So it is written now, the log
  // first as at every flush; a write failure comes out of the next write or Close.
  if (!FLockFile || FUnlockAction == tltWrite) Flush(0);
  // Other sessions open the new indexes at their next change check.
  if (FLockFile)
    Raising([&] { FLockFile->WriteIndexCount(uint16_t(Names.size())); });
}

void TTdbBaseTable::IndexDeleted(TTdbIndexNo IndexNo) {
  IndexAdded();
  NotifyIndexDeleted(IndexNo);
}

// Under the write level, like NewIndex: the list in the file changes, and taking the
// level first brings this object's list up to what other sessions made of it.
int16_t TTdbBaseTable::RemoveInd(TTdbIndexNo IndexNo) {
  if (!Index(IndexNo)) return Fail(36, {Number(IndexNo)});
  const std::u16string Name = Index(IndexNo)->GetName();
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  TTdbTableIndex* Removed = Index(IndexNo);
  if (!Removed || !Removed->IsSameName(Name)) {  // another session dropped it meanwhile
    EndWrite();
    return Fail(36, {Number(IndexNo)});
  }
  std::u16string FileName = Removed->File().GetFileName();
  Removed->File().Close(false);
  FIndexFiles[IndexNo].reset();
  while (FLastIndexNo >= 0 && !FIndexFiles[size_t(FLastIndexNo)]) --FLastIndexNo;
  // The list without the index is on disk before its file goes: a process killed in
  // between leaves a file no list names, not a list naming a file that is gone.
  IndexDeleted(IndexNo);
  FFileSystem.DeleteFile(FileName);
  EndWrite();
  return 0;
}

void TTdbBaseTable::SetRecordOrder(const TTdbSortDef& Order) {
  ForgetRecordOrder();
  for (int16_t Level = 0; Level < Order.LevelCount; ++Level) FNativeSortDef.Items[Level] = Order.Items[Level];
  FNativeSortDef.IsVarSize = Order.IsVarSize;
  FNativeSortDef.SetSize(Order.GetSize());
  FNativeSortDef.LevelCount = Order.LevelCount;
  FRecordOrderChecked = false;
}

bool TTdbBaseTable::RecordOrderHolds() {
  if (FRecordOrderChecked || FNativeSortDef.LevelCount == 0) return FNativeSortDef.LevelCount > 0;
  FRecordOrderChecked = true;
  if (!RecordsFollow(FNativeSortDef)) return ForgetRecordOrder(), false;
  return true;
}

int16_t TTdbBaseTable::MoveIndex(TTdbIndexNo From, TTdbIndexNo To) {
  if (!Index(From) || To >= FIndexFiles.size() || FIndexFiles[To]) return Fail(36, {Number(From)});
  FIndexFiles[To] = std::move(FIndexFiles[From]);
  FLastIndexNo = -1;
  for (size_t I = 0; I < FIndexFiles.size(); ++I)
    if (FIndexFiles[I]) FLastIndexNo = int16_t(I);
  IndexAdded();
  return 0;
}

TTdbSortNo TTdbBaseTable::FindIndex(const TTdbSortDef& IndexDef, TTdbIndexFindOptions Options, bool& Reverse) {
  Reverse = false;
  TTdbSortNo Native = TTdbRelation::FindIndex(IndexDef, Options, Reverse);
  if (Native == NativeSortNo && RecordOrderHolds()) return Native;
  Reverse = false;
  for (int16_t No = GetFirstIndexNo(); No <= GetLastIndexNo(); ++No) {
    TTdbTableIndex* Candidate = Index(No);
    if (!Candidate || !Candidate->IsOpen()) continue;
    bool Reversed = false;
    bool AllowReverse = !(Options & tifoNoReverse);
    bool Match = (Options & tifoExact) ? Candidate->GetIndexDef().Equals(IndexDef, AllowReverse, Reversed)
                                       : Candidate->GetIndexDef().Covers(IndexDef, AllowReverse, Reversed);
    if (Match) {
      Reverse = Reversed;
      return No;
    }
  }
  if ((Options & tifoCreate) && !GetReadOnly() && GetRecordCount() >= 0) {
    int16_t No = CreateTempIndex(IndexDef);
    return No < 0 ? NoSortNo : No;
  }
  return NoSortNo;
}

bool TTdbBaseTable::FindFirstIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) {
  TTdbTableIndex* Found = Index(IndexNo);
  return Found && Found->First(Value) == 0;
}
bool TTdbBaseTable::FindLastIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) {
  TTdbTableIndex* Found = Index(IndexNo);
  return Found && Found->Last(Value) == 0;
}
bool TTdbBaseTable::FindNextIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) {
  TTdbTableIndex* Found = Index(IndexNo);
  return Found && Found->Next(Value) == 0;
}
bool TTdbBaseTable::FindPrevIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) {
  TTdbTableIndex* Found = Index(IndexNo);
  return Found && Found->Prev(Value) == 0;
}

// ---------------------------------------------------------------------------
// Flush and undo.
//
// A flush writes every changed file of the table as one change (see the top of
// TdbBaseTable.h), in these steps, each on disk before the next when the file system
// syncs:
//   1. the page journal takes the stored bytes of every tile the flush overwrites or
//      cuts off, and each file's size (in a container only when the log is written);
//   2. a transaction's entries reach the redo log, closed by a mark;
//   3. the files are written (in a container as one update) and synced;
//   4. the journal's header is cleared: the flush counts.
// Until step 4 is on disk, the next open puts the journal back: every file as it was,
// the log cut to its length before the flush.

int16_t TTdbBaseTable::Flush(int32_t) {
  // The unlock thread flushes when it gives the write level up; a caller on the
  // session thread (an export's periodic flush, a commit) must not write the same
  // pages and journal beside it.
  std::lock_guard Guard(FLockingMutex);
  if (!FDataFile) return 0;
  bool UpdateDirectories = ++FFlushCounter % 1000 == 0 || (FRights & 512);
  int16_t Result = 0;
  try {
    Result = WriteChanges();
  } catch (const Exception&) {
    Result = Fail(3, {FFileName});  // a file system that raises (a container whose disk went)
  }
  if (Result < 0) FWriteError = 3;
  else FFlushedDataChanges = FDataFile->GetStorage().GetChangeCount();
  if (UpdateDirectories) {
    FDataFile->UpdateDir();
    if (FMemo) FMemo->UpdateDir();
    if (FBlob) FBlob->UpdateDir();
    for (auto& Index : FIndexFiles)
      if (Index && Index->IsOpen()) Index->File().UpdateDir();
  }
  return Result;
}

bool TTdbBaseTable::InContainer() { return dynamic_cast<TdwCompoundFileIntf*>(&FFileSystem) != nullptr; }

bool TTdbBaseTable::Durable() { return FFileSystem.GetSynchronous() && !GetTemporary(); }

int16_t TTdbBaseTable::WriteChanges() {
  if (GetReadOnly()) return 0;
  // The values that records no longer refer to are freed in the same change as the
  // records: no record on disk can meet a freed block.
  FreeReplacedValues();
  // A mark an older version's flush left (the open rebuilt the indexes since) goes
  // with this change.
  bool Behind = false;
  if (Raising([&] {
        Behind = FDataFile->GetIndexesBehind();
        if (Behind) FDataFile->SetIndexesBehind(false);
      }) < 0)
    return Fail(3, {FFileName});
  if (FJournalStuck) return Fail(3, {PageJournalName()});
  if (int16_t Result = TrimFiles(); Result < 0) return Result;
  const std::vector<TTdbClientStorage*> Files = ChangedStorages();
  const bool LogWrites = FRedoLog && !FCommitUnlogged && (!FPendingActions.empty() || FMarkUndone);
  // A flush that failed after its journal was written is finished by the next one,
  // also when every tile reached the files: until the journal is cleared, it counts
  // for nothing.
  const bool Resumed = FPageJournal && FPageJournal->IsHot();
  if (Files.empty() && !LogWrites && !Resumed) return 0;
  const bool Container = InContainer(), Synced = Durable();
  // A container's update is whole by itself; the journal is there to cut the log back
  // with the files when they are not written.
  const bool Journal = Resumed || (!Files.empty() && !GetTemporary() && (!Container || LogWrites));
  if (int16_t Result = AnnounceChange(); Result < 0) return Result;
  if (Journal) {
    if (!FPageJournal)
      FPageJournal = std::make_unique<TTdbPageJournal>(RedoLogFileSystem(), PageJournalName(),
                                                       GetIndexDirectory(tikUser));
    FPageJournal->SetDurable(Synced);
    // A log the commit removed (CommitUnlogged) is made again as new if the flush fails.
    const int64_t LogSize = !FRedoLog ? -1 : FCommitUnlogged ? TTdbRedoLog::FreshSize : FRedoLog->GetSize();
    if (!Files.empty() && !FPageJournal->Cover(Files, LogSize))
      return Fail(3, {FPageJournal->GetFileName()});
  }
  if (LogWrites)
    if (int16_t Result = WriteLogAhead(Synced); Result < 0) return Result;
  // Files made since the last flush must still be there after a power cut.
  if (FFilesMade && Synced && !Container) {
    if (!TTdbPageJournal::SyncDirectoryOf(FFileSystem, FFileName)) return Fail(3, {FFileName});
    FFilesMade = false;
  }
  if (int16_t Result = WriteFiles(Files); Result < 0) return Result;
  // Resumed, files the failed flush wrote may not be synced yet.
  if (Synced && !Container)
    for (TTdbClientStorage* File : Resumed ? Storages() : Files)
      if (!File->Sync()) return Fail(3, {File->GetName()});
  if (Journal && !FPageJournal->Commit()) return Fail(3, {FPageJournal->GetFileName()});
  return 0;
}

int16_t TTdbBaseTable::TrimFiles() {
  if (FDataFile->Trim() < 0) return Fail(3, {FFileName});
  for (auto& Index : FIndexFiles)
    if (Index && Index->IsOpen() && Index->File().Trim() < 0) return Fail(3, {Index->File().GetFileName()});
  return 0;
}

std::vector<TTdbClientStorage*> TTdbBaseTable::Storages() {
  std::vector<TTdbClientStorage*> Files;
  if (FMemo) Files.push_back(&FMemo->GetStorage());
  if (FBlob) Files.push_back(&FBlob->GetStorage());
  Files.push_back(&FDataFile->GetStorage());
  for (auto& Index : FIndexFiles)
    if (Index && Index->IsOpen() && !Index->File().GetReadOnly()) Files.push_back(&Index->File().GetStorage());
  return Files;
}

std::vector<TTdbClientStorage*> TTdbBaseTable::ChangedStorages() {
  std::vector<TTdbClientStorage*> Files = Storages();
  std::erase_if(Files, [](TTdbClientStorage* Storage) {
    return Storage->GetModifiedTiles().empty() && Storage->GetSize() == Storage->GetStoredSize();
  });
  return Files;
}

int16_t TTdbBaseTable::WriteFiles(const std::vector<TTdbClientStorage*>& Files) {
  auto Changed = [&](TTdbClientStorage& Storage) {
    return std::find(Files.begin(), Files.end(), &Storage) != Files.end();
  };
  try {
    FFileSystem.BeginUpdate();
  } catch (...) {
    return Fail(3, {FFileName});
  }
  // Taken back (a container's update that fails), every tile stays to be written
  // (the page manager hears of it), as after a failed write.
  int16_t Result = 0;
  if (FMemo && Changed(FMemo->GetStorage()) && FMemo->Flush() < 0) Result = FailFile(-3, *FMemo);
  if (Result >= 0 && FBlob && Changed(FBlob->GetStorage()) && FBlob->Flush() < 0) Result = FailFile(-3, *FBlob);
  if (Result >= 0 && Changed(FDataFile->GetStorage()) && FDataFile->Flush() < 0) Result = Fail(3, {FFileName});
  for (auto& Index : FIndexFiles)
    if (Result >= 0 && Index && Index->IsOpen() && Changed(Index->File().GetStorage()) && Index->Flush() < 0)
      Result = Fail(3, {Index->File().GetFileName()});
  try {
    FFileSystem.EndUpdate(Result >= 0);
  } catch (...) {
    if (Result >= 0) Result = Fail(3, {FFileName});
  }
  return Result;
}

// Freed in the memo and blob files' pages, which the flush writes with the records.
void TTdbBaseTable::FreeReplacedValues() {
  for (const auto& [File, Block] : FFreeAfterFlush) File->WriteString(Block, {});
  FFreeAfterFlush.clear();
}

void TTdbBaseTable::ReleasePageJournal(bool Remove) {
  if (!FPageJournal) {
    // A journal an earlier session left (holding no change, or the open would have
    // put it back) goes with the table too.
    if (Remove && !GetReadOnly() && RedoLogFileSystem().FileExists(PageJournalName()))
      TTdbPageJournal(RedoLogFileSystem(), PageJournalName(), GetIndexDirectory(tikUser)).Remove();
    return;
  }
  if (FPageJournal->IsHot()) return;
  if (Remove) FPageJournal->Remove();
  FPageJournal.reset();
}

// A journal a failed flush left (its files may be torn) is put back first, through
// the storages open on the files; then the files hold the state before that flush,
// which the cache is taken back to.
int16_t TTdbBaseTable::Undo() {
  FFreeAfterFlush.clear();  // the records that dropped them are taken back too
  if (!FDataFile) return 0;
  int16_t Result = 0;
  bool PutBack = false;
  if (FPageJournal && FPageJournal->IsHot()) {
    // The log this object holds is cut through its own handle.
    auto CutLog = [&](int64_t Length) {
      return !FRedoLog || FRedoLog->GetSize() <= Length || (FRedoLog->CutTo(Length) && (!Durable() || FRedoLog->Sync()));
    };
    PutBack = FPageJournal->TakeBack(FFileSystem, Storages(), CutLog);
    // Then the files may stay torn until the next open puts the journal back: no
    // flush may clear it meanwhile.
    FJournalStuck = !PutBack;
    if (!PutBack) Result = Fail(3, {FPageJournal->GetFileName()});
  }
  // What the files hold again may be older than pages cached as written: all go.
  // (A file system that fails here, a disk gone, fails the undo, not the caller.)
  try {
    if (PutBack) {
      FDataFile->Invalidate();
      if (FMemo) FMemo->Update();
      if (FBlob) FBlob->Update();
    } else {
      FDataFile->Undo();
      if (FMemo) FMemo->Undo();
      if (FBlob) FBlob->Undo();
    }
    for (auto& Index : FIndexFiles)
      if (Index && Index->IsOpen()) PutBack ? Index->File().Update() : Index->File().Undo();
  } catch (const Exception&) {
    if (Result >= 0) Result = Fail(3, {FFileName});
  }
  // What a failed write lost is taken back with the rest: nothing is left to report.
  if (Result >= 0) FWriteError = 0;
  return Result;
}

int16_t TTdbBaseTable::ClearDat() {
  ForgetRecordOrder();
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  Result = FDataFile->Clear();
  FFreeAfterFlush.clear();
  if (Result >= 0 && FMemo) Result = FMemo->Empty();
  if (Result >= 0 && FBlob) Result = FBlob->Empty();
  for (auto& Index : FIndexFiles)
    if (Result >= 0 && Index && Index->IsOpen()) Result = Index->File().Clear_Index();
  EndWrite();
  if (Result >= 0) NotifyRelationEmptied();
  return Result;
}

int16_t TTdbBaseTable::GetBaseField(int16_t FieldNo, std::u16string& TableName, std::u16string& ColumnName) {
  if (FieldNo < 1 || FieldNo > FColumnDefs.Count()) return Fail(14, {});
  TableName = GetName();
  ColumnName = FColumnDefs.GetColumnDef(FieldNo - 1)->GetName();
  return 0;
}

int16_t TTdbBaseTable::SearchFullText(const std::vector<int16_t>&, std::u16string_view, TTdbFulltextResult&, int32_t,
                                      const TTdbProgressFunction&) {
  return Fail(36, {u"fulltext"});
}

}  // namespace tdb
