// Stored tables: reading, appending, replacing and deleting records with their
// index entries, validation, memo and blob values, record ids and calculations.
//
// Every write runs in the order the table header describes: values first, then the
// data file, then the indexes, and old values freed last, so that a failure at any
// step leaves a table whose records, indexes and value chains still agree.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "TdbBaseTable.h"
#include "TdbCollation.h"
#include "TdbCommon.h"

namespace tdb {

namespace {

// The largest buffer a thread keeps for reading memo texts between reads.
constexpr size_t KKeptMemoBytes = 65536;

// Memo texts are kept in the code page of the column's collation.
const TTdbCodePage& CodePageOf(const TTdbColumnDef& Column) {
  // Every string kind is a TTdbStringType; the type code is cheaper to test than a
  // dynamic cast on each memo read of a scan.
  const TTdbDataType* Type = Column.GetDataType();
  return Type && IsStringKind(Type->GetColumnType())
             ? static_cast<const TTdbStringType*>(Type)->GetCollation().GetCodePage()
             : TTdbCodePage::Get(1252);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading.

int16_t TTdbBaseTable::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  int16_t Result = BeginRead(true);
  if (Result < 0) return Result;
  Result = FDataFile->ReadRecord(RecNo, RecBuffer);
  EndRead();
  return Result;
}

// The caller's count keeps the level and tells the unlock thread the table is in
// use, which is all the count of ReadRecord would do.
int16_t TTdbBaseTable::ReadRecordCounted(int32_t RecNo, uint8_t* RecBuffer) {
  return FDataFile->ReadRecord(RecNo, RecBuffer);
}

// The data file's storage counts every write of a page and every invalidation after
// another process's change, which is all that can change a stored record.
bool TTdbBaseTable::GetRecordsChangeCount(uint64_t& Count) {
  if (!FDataFile) return false;
  Count = FDataFile->GetStorage().GetChangeCount();
  return true;
}

int32_t TTdbBaseTable::GetFirstRecordNo() { return FDataFile->GetFirstRecordNo(); }
int32_t TTdbBaseTable::GetNextRecordNo(int32_t RecNo) { return FDataFile->GetNextRecordNo(RecNo); }
int32_t TTdbBaseTable::GetPrevRecordNo(int32_t RecNo) { return FDataFile->GetPrevRecordNo(RecNo); }
int32_t TTdbBaseTable::GetLastRecordNo() { return FDataFile->GetLastRecordNo(); }

int16_t TTdbBaseTable::InitRecord(uint8_t* RecBuffer, bool Preset) {
  std::memset(RecBuffer, 0, size_t(GetRecordSize()));
  for (int32_t I = 0; I < FColumnDefs.Count(); ++I) {
    const TTdbColumnDef* Column = FColumnDefs.GetColumnDef(I);
    int16_t Code = Column->GetColumnType();
    if ((Code == ctDate || Code == ctDateTime) && !Column->GetNullable())
      SetAsStringW(RecBuffer, int16_t(I + 1), u"0001-01-01");
  }
  return Preset && FRecordIdFieldNo > 0 ? SetAutoNum(RecBuffer) : int16_t(0);
}

// ---------------------------------------------------------------------------
// Validation.

int16_t TTdbBaseTable::ValidateRecord(const uint8_t* Record, int32_t RecNo) {
  for (int32_t No = 0; No <= FLastIndexNo; ++No) {
    TTdbTableIndex* Unique = Index(No);
    if (!Unique || !Unique->File().MustBeUnique()) continue;
    if (!Unique->IsOpen()) return Fail(95, {Unique->GetName()});
    TTdbLongIndexInfo Key, Found;
    CalcIndexInfo(Record, Unique->GetIndexDef(), 0, Key);
    if (Unique->Suche_Index(Key, Found) && Found.DateiVerweis != RecNo &&
        CompareKeys(Unique->GetIndexDef(), Key, Found, 0) == cmpEqual) {
      std::u16string Specification;
      GetIndexSpecification(TTdbIndexNo(No), true, false, 0, false, Specification);
      return Fail(30, {Specification});
    }
    // An equal key may sort after this record's own entry.
    if (Found.DateiVerweis == RecNo && RecNo > 0) {
      TTdbLongIndexInfo After = Found;
      if (Unique->Next(After) == 0 && CompareKeys(Unique->GetIndexDef(), Key, After, 0) == cmpEqual) {
        std::u16string Specification;
        GetIndexSpecification(TTdbIndexNo(No), true, false, 0, false, Specification);
        return Fail(30, {Specification});
      }
    }
  }
  for (int32_t I = 0; I < FChecks.Count(); ++I) {
    TTdbCheckDef* CheckDef = GetConstraint(I);
    TTdbCondition* Condition = CheckDef ? CheckDef->GetCondition() : nullptr;
    if (Condition && !Condition->Evaluate(GetRltnIdx(), Record)) return Fail(167, {Condition->GetSource()});
  }
  for (int32_t I = 0; I < FColumnDefs.Count(); ++I) {
    const TTdbColumnDef* Column = FColumnDefs.GetColumnDef(I);
    if (Column->GetNullable()) continue;
    int16_t Code = Column->GetColumnType();
    if (Code == ctMemo || Code == ctBlob || Code == ctWideMemo) continue;
    TTdbValue Ref;
    GetFieldRef(Record, int16_t(I + 1), *Ref);
    if (Column->GetDataType()->IsNull(*Ref)) return Fail(47, {Column->GetName()});
  }
  if (OnCheckReferentialIntegrity)
    for (int32_t I = 0; I < FForeignKeyDefs.Count(); ++I) {
      int16_t Result = OnCheckReferentialIntegrity(this, Record);
      if (Result < 0) return Result;
    }
  return 0;
}

// ---------------------------------------------------------------------------
// Index entries.

int16_t TTdbBaseTable::InsertKeys(const uint8_t* Record, int32_t RecNo) {
  for (int32_t No = 0; No <= FLastIndexNo; ++No) {
    TTdbTableIndex* Target = Index(No);
    if (!Target || !Target->IsOpen()) continue;
    int16_t Result = Target->Insert(Record, RecNo);
    if (Result < 0) {
      for (int32_t Undo = 0; Undo < No; ++Undo)
        if (Index(Undo) && Index(Undo)->IsOpen()) Index(Undo)->Remove(Record, RecNo);
      return Result;
    }
  }
  return 0;
}

// An entry an index does not hold is no failure (the deletion goes on over a
// damaged index); a failing index puts back what this call removed.
int16_t TTdbBaseTable::RemoveKeys(const uint8_t* Record, int32_t RecNo) {
  std::vector<int32_t> Removed;
  for (int32_t No = 0; No <= FLastIndexNo; ++No) {
    TTdbTableIndex* Target = Index(No);
    if (!Target || !Target->IsOpen()) continue;
    const int16_t Result = Target->Remove(Record, RecNo);
    if (Result < 0) {
      for (int32_t Undo : Removed) Index(Undo)->Insert(Record, RecNo);
      return Fail(5, {Target->GetName()});
    }
    if (Result == 0) Removed.push_back(No);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Memo and blob values.

TTdbBlockedBinaryFile* TTdbBaseTable::FileOfField(int16_t FieldNo) {
  if (FieldNo < 1 || FieldNo > FColumnDefs.Count()) return nullptr;
  int16_t Code = FColumnDefs.GetColumnDef(FieldNo - 1)->GetColumnType();
  if (Code == ctMemo) return FMemo.get();
  if (Code == ctBlob || Code == ctWideMemo) return FBlob.get();
  return nullptr;
}

// Writes a value and stores its first block; the replaced chain is remembered and
// freed once the whole write succeeded.
int32_t TTdbBaseTable::WriteValue(uint8_t* Record, int16_t FieldNo, std::string_view Bytes) {
  TTdbBlockedBinaryFile* File = FileOfField(FieldNo);
  if (!File) return Fail(FColumnDefs.GetColumnDef(FieldNo - 1)->GetColumnType() == ctMemo ? 31 : 111, {GetName()});
  int32_t Block = File->WriteString(0, Bytes);
  if (Block < 0) return FailFile(Block, *File);
  int32_t Old = GetBlockIdx(Record, FieldNo);
  if (Old > 0) {
    FFreedAfterWrite.push_back(FieldNo);
    FFreedAfterWrite.push_back(Old);
  }
  SetBlockIdx(Record, FieldNo, Block);
  return Block;
}

int16_t TTdbBaseTable::WriteValues(uint8_t* Record, const TTdbBlobDataList* Blobs) {
  if (!Blobs) return 0;
  for (const TTdbBlobData& Value : *Blobs) {
    if (Value.FieldNo < 1 || Value.FieldNo > FColumnDefs.Count()) return Fail(14, {});
    int16_t Code = FColumnDefs.GetColumnDef(Value.FieldNo - 1)->GetColumnType();
    int32_t Result = 0;
    if (Code == ctWideMemo) {
      std::string Bytes(Value.WideData.size() * 2, '\0');
      for (size_t I = 0; I < Value.WideData.size(); ++I) {
        Bytes[2 * I] = char(Value.WideData[I] & 0xFF);
        Bytes[2 * I + 1] = char(Value.WideData[I] >> 8);
      }
      Result = WriteValue(Record, Value.FieldNo, Bytes);
    } else {
      Result = WriteValue(Record, Value.FieldNo, Value.AnsiData);
    }
    if (Result < 0) return int16_t(Result);
  }
  return 0;
}

// Frees the values of Record that Keep (when given) does not refer to as well.
void TTdbBaseTable::FreeValues(const uint8_t* Record, const uint8_t* Keep) {
  for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo) {
    TTdbBlockedBinaryFile* File = FileOfField(FieldNo);
    int32_t Block = GetBlockIdx(Record, FieldNo);
    if (File && Block > 0 && (!Keep || GetBlockIdx(Keep, FieldNo) != Block)) FreeAfterFlush(*File, Block);
  }
}

// The records on disk may still point at the value: freed now, its blocks could
// reach the disk as free (and be taken again) before the record that no longer
// points at them, if the process died in between.
void TTdbBaseTable::FreeAfterFlush(TTdbBlockedBinaryFile& File, int32_t Block) {
  FFreeAfterFlush.push_back({&File, Block});
}

int16_t TTdbBaseTable::WriteMemoString(uint8_t* RecordPtr, int16_t FieldNo, std::u16string_view MemoStr) {
  const TTdbColumnDef* Column = FColumnDefs.GetColumnDef(FieldNo - 1);
  try {
    CheckTextFits(*Column->GetDataType(), MemoStr, Column->GetName());
  } catch (const ETdbEngine& E) {
    return GetServices().SetLastError(E);
  }
  std::string Bytes = CodePageOf(*Column).FromUnicode(MemoStr);
  int32_t Result = WriteValue(RecordPtr, FieldNo, Bytes);
  return Result < 0 ? int16_t(Result) : int16_t(0);
}

int16_t TTdbBaseTable::WriteBlobData(uint8_t* RecordPtr, int16_t FieldNo, std::string_view BlobData) {
  int32_t Result = WriteValue(RecordPtr, FieldNo, BlobData);
  return Result < 0 ? int16_t(Result) : int16_t(0);
}

int16_t TTdbBaseTable::WriteBlobDataWide(uint8_t* RecordPtr, int16_t FieldNo, std::u16string_view BlobData) {
  TTdbBlobDataList Values{{FieldNo, {}, std::u16string(BlobData)}};
  return WriteValues(RecordPtr, &Values);
}

int32_t TTdbBaseTable::GetMemoLength(int16_t, int32_t BlockIdx) {
  if (!FMemo) return Fail(31, {SiblingName(FLevel >= 6 ? u".tdbm" : u".mmo")});
  int16_t Lock = BeginRead(true);
  if (Lock < 0) return Lock;
  int32_t Result = FMemo->CalcMemoLength(BlockIdx);
  EndRead();
  return Result < 0 ? FailFile(Result, *FMemo) : Result;
}

int32_t TTdbBaseTable::GetBlobLength(int16_t, int32_t BlockIdx) {
  if (!FBlob) return Fail(111, {GetName()});
  int16_t Lock = BeginRead(true);
  if (Lock < 0) return Lock;
  int32_t Result = FBlob->CalcBlobLength(BlockIdx);
  EndRead();
  return Result < 0 ? FailFile(Result, *FBlob) : Result;
}

int16_t TTdbBaseTable::GetBlobType(int16_t, int32_t BlockIdx) {
  if (!FBlob) return Fail(111, {GetName()});
  int16_t Lock = BeginRead(true);
  if (Lock < 0) return Lock;
  int32_t Result = FBlob->ReadBlobType(BlockIdx);
  EndRead();
  return Result < 0 ? FailFile(Result, *FBlob) : int16_t(Result);
}

int16_t TTdbBaseTable::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                      std::u16string& MemoStr) {
  MemoStr.clear();
  // The stored bytes pass through a buffer kept for the thread: a scan reads a memo
  // per record, and a fresh buffer each time costs an allocation and its release.
  thread_local std::string Bytes;
  if (Bytes.capacity() > KKeptMemoBytes) std::string().swap(Bytes);
  int16_t Result = ReadMemoBytes(BlockIdx, MaxLen, SupressCrLf, Bytes);
  if (Result < 0) return Result;
  MemoStr = CodePageOf(*FColumnDefs.GetColumnDef(FieldNo - 1)).ToUnicode(Bytes);
  return 0;
}

int16_t TTdbBaseTable::ReadMemoBytes(int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf, std::string& Bytes) {
  Bytes.clear();
  if (!FMemo) return Fail(31, {SiblingName(FLevel >= 6 ? u".tdbm" : u".mmo")});
  // Under a read lock, as every access to the files: its request notices another
  // session's changes before cached pages are read, and no flush runs meanwhile.
  int16_t Result = BeginRead(true);
  if (Result < 0) return Result;
  Result = FMemo->ReadMemo(BlockIdx, Bytes, MaxLen, SupressCrLf);
  EndRead();
  if (Result < 0) return FailFile(Result, *FMemo);
  return 0;
}

int16_t TTdbBaseTable::ReadBlobData(int16_t, int32_t BlockIdx, std::string& BlobData) {
  BlobData.clear();
  if (!FBlob) return Fail(111, {GetName()});
  int16_t Result = BeginRead(true);
  if (Result < 0) return Result;
  Result = FBlob->ReadString(BlockIdx, BlobData);
  EndRead();
  return Result < 0 ? FailFile(Result, *FBlob) : int16_t(0);
}

// A failed read is an error, never a text in place of the value; an odd byte
// count keeps its last byte as a unit of its own.
int16_t TTdbBaseTable::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) {
  BlobData.clear();
  std::string Bytes;
  int16_t Result = ReadBlobData(FieldNo, BlockIdx, Bytes);
  if (Result < 0) return Result;
  BlobData.resize((Bytes.size() + 1) / 2);
  for (size_t I = 0; I < Bytes.size(); ++I)
    BlobData[I / 2] = char16_t(BlobData[I / 2] | uint8_t(Bytes[I]) << (I % 2 ? 8 : 0));
  return 0;
}

// ---------------------------------------------------------------------------
// Writes.

// A table opened for reading only takes no new records and loses none.
int32_t TTdbBaseTable::AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList* Blobs) {
  ForgetRecordOrder();  // the records no longer stand as they were written
  if (GetReadOnly() && !FRollingBack) return Fail(160, {GetName()});
  // Appends in a row (a statement executed again and again in a transaction)
  // find the write count held and skip the lock round trips.
  int16_t Result = BeginAppendLocks();
  if (Result < 0) return Result;
  const bool Nested = Result == 1;
  auto Done = [&](int32_t R) {
    if (Nested) EndNestedAppend();
    else EndUpgrade();
    return R;
  };
  if (!FDataFile->CanAppend()) return Done(Fail(171, {GetName()}));
  if (!FRollingBack) {
    Result = BerechneFormeln(RecBuffer, TTdbCalculationPurposes(clpAppending | clpUpdating));
    if (Result >= 0) Result = ValidateRecord(RecBuffer, 0);
    if (Result < 0) return Done(Result);
  }
  if (!Nested && (Result = BeginWrite(true)) < 0) return Done(Result);
  FFreedAfterWrite.clear();
  // Kept by the table, so that an append allocates nothing for it.
  std::vector<uint8_t>& Before = FAppended;
  Before.assign(RecBuffer, RecBuffer + GetRecordSize());
  Result = WriteValues(RecBuffer, Blobs);
  int32_t RecNo = Result < 0 ? Result : FDataFile->InsertRecord(RecBuffer);
  if (RecNo >= 0) {
    // The index entries take the number the data file gave.
    Result = InsertKeys(RecBuffer, RecNo);
    if (Result < 0) {
      FDataFile->DeleteRecord(RecNo);
      RecNo = Result;
    }
  }
  if (RecNo < 0) {
    FreeValues(RecBuffer, Before.data());  // the values this call wrote
    std::copy(Before.begin(), Before.end(), RecBuffer);
  }
  if (RecNo > 0 && Logging()) LogAction(takInsert, RecNo, nullptr, {});
  if (!Nested) EndWrite();
  if (RecNo > 0) NotifyRelationChanged();
  return Done(RecNo);
}

int16_t TTdbBaseTable::ReplaceRecord(uint8_t* RecBuffer, const uint8_t*, const TTdbBlobDataList* Blobs,
                                     int32_t RecNo) {
  ForgetRecordOrder();  // the records no longer stand as they were written
  if (!(FRights & RightReplace) && !FRollingBack) return Fail(160, {GetName()});
  int16_t Result = BeginUpgrade(true);
  if (Result < 0) return Result;
  bool RulesRan = false;
  auto Done = [&](int16_t R) {
    if (RulesRan && OnIntegrityRulesEnded) R = OnIntegrityRulesEnded(this, R);
    EndUpgrade();
    return R;
  };
  FOld.resize(static_cast<size_t>(GetRecordSize()));
  Result = FDataFile->ReadRecord(RecNo, FOld.data());
  if (Result >= 0 && !FRollingBack) Result = BerechneFormeln(RecBuffer, clpUpdating);
  if (Result >= 0 && !FRollingBack) Result = ValidateRecord(RecBuffer, RecNo);
  if (Result < 0) return Done(Result);
  if (!FRollingBack && OnExecuteUpdateIntegrityRules) {
    RulesRan = true;
    if ((Result = OnExecuteUpdateIntegrityRules(this, RecBuffer, FOld.data())) < 0) return Done(Result);
  }
  Result = BeginWrite(true);
  if (Result < 0) return Done(Result);
  // The old values are read for the log only once the write lock is held: a
  // transaction's log is started by its first write, and values read before it
  // would not be logged, so an undo would leave the record without them.
  TTdbBlobDataList OldValues;
  if (Logging() && (Result = CollectValues(FOld.data(), OldValues)) < 0) {
    EndWrite();
    return Done(Result);
  }
  FFreedAfterWrite.clear();
  std::vector<uint8_t> Before(RecBuffer, RecBuffer + GetRecordSize());
  std::vector<uint8_t> Old = FOld;
  Result = WriteValues(RecBuffer, Blobs);
  if (Result >= 0) Result = FDataFile->WriteRecord(RecNo, RecBuffer);
  std::vector<int32_t> Changed;
  for (int32_t No = 0; Result >= 0 && No <= FLastIndexNo; ++No) {
    TTdbTableIndex* Target = Index(No);
    if (!Target || !Target->IsOpen()) continue;
    if (Target->ItemOfRecord(Old.data(), RecNo) == Target->ItemOfRecord(RecBuffer, RecNo)) continue;
    if (Target->Remove(Old.data(), RecNo) < 0) {
      Result = Fail(5, {Target->GetName()});
      break;
    }
    Result = Target->Insert(RecBuffer, RecNo);
    if (Result < 0) Target->Insert(Old.data(), RecNo);
    else Changed.push_back(No);
  }
  if (Result < 0) {
    // Give back what was changed: the old entries, the old image, this call's values.
    for (int32_t No : Changed) {
      Index(No)->Remove(RecBuffer, RecNo);
      Index(No)->Insert(Old.data(), RecNo);
    }
    FDataFile->WriteRecord(RecNo, Old.data());
    FreeValues(RecBuffer, Before.data());
    std::copy(Before.begin(), Before.end(), RecBuffer);
  } else if (!FKeepReplacedValues) {
    // Each value the stored record or this call's buffer held and the new record
    // no longer refers to is freed once.
    std::set<std::pair<int16_t, int32_t>> Unused;
    for (size_t I = 0; I + 1 < FFreedAfterWrite.size(); I += 2)
      Unused.emplace(int16_t(FFreedAfterWrite[I]), FFreedAfterWrite[I + 1]);
    for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo)
      if (FileOfField(FieldNo) && GetBlockIdx(Old.data(), FieldNo) > 0)
        Unused.emplace(FieldNo, GetBlockIdx(Old.data(), FieldNo));
    for (const auto& [FieldNo, Block] : Unused)
      if (GetBlockIdx(RecBuffer, FieldNo) != Block) FreeAfterFlush(*FileOfField(FieldNo), Block);
  }
  FFreedAfterWrite.clear();
  if (Result >= 0 && Logging()) LogAction(takUpdate, RecNo, Old.data(), std::move(OldValues));
  EndWrite();
  if (Result >= 0) NotifyRecordChanged(RecNo);
  return Done(Result);
}

// The deleted record's index entries go first, then the last record's entries are
// renumbered and the record moved, the slot dropped, and the deleted record's
// values freed only when all that succeeded. A step that fails gives back every
// step before it, newest first, so that records and indexes agree as before.
int16_t TTdbBaseTable::DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) {
  ForgetRecordOrder();  // the records no longer stand as they were written
  if (GetReadOnly() && !FRollingBack) return Fail(160, {GetName()});
  int16_t Result = BeginUpgrade(true);
  if (Result < 0) return Result;
  bool RulesRan = false;
  auto Done = [&](int16_t R) {
    if (RulesRan && OnIntegrityRulesEnded) R = OnIntegrityRulesEnded(this, R);
    EndUpgrade();
    return R;
  };
  // In a B+ organised table record numbers are ids: the data file knows which exist.
  int32_t Count = GetRecordCount();
  if (!FDataFile->CanDelete() && (RecNo < 1 || RecNo > Count)) return Done(Fail(TdbErrRecordNotFound, {}));
  if (!FRollingBack && (Result = CheckNotEditedElsewhere(RecNo)) < 0) return Done(Result);
  std::vector<uint8_t> Deleted(static_cast<size_t>(GetRecordSize()));
  Result = FDataFile->ReadRecord(RecNo, Deleted.data());
  if (Result >= 0 && !FRollingBack && OnExecuteDeleteIntegrityRules) {
    RulesRan = true;
    Result = OnExecuteDeleteIntegrityRules(this, Deleted.data());
    // A cascade into this same table deletes rows of it, each moving the last
    // record into the freed slot: this one may have moved too.
    if (Result >= 0 && !FDataFile->CanDelete() && GetRecordCount() != Count) {
      Count = GetRecordCount();
      std::vector<uint8_t> Current(Deleted.size());
      int32_t Found = 0;
      for (int32_t R = 1; R <= Count && !Found && Result >= 0; ++R)
        if ((Result = FDataFile->ReadRecord(R, Current.data())) >= 0 && Current == Deleted) Found = R;
      if (Result >= 0 && !Found) Result = Fail(TdbErrRecordNotFound, {});
      RecNo = Found;
    }
  }
  if (Result < 0) return Done(Result);
  Result = BeginWrite(true);
  if (Result < 0) return Done(Result);
  // Read for the log under the write lock, which starts the transaction's log (see
  // ReplaceRecord).
  TTdbBlobDataList OldValues;
  if (Logging()) Result = CollectValues(Deleted.data(), OldValues);
  bool Moves = !FDataFile->CanDelete() && RecNo < Count;
  FMoved.resize(static_cast<size_t>(GetRecordSize()));
  if (Result >= 0 && Moves) Result = FDataFile->ReadRecord(Count, FMoved.data());
  const uint8_t* Moved = FMoved.data();
  std::vector<std::function<void()>> GiveBack;
  auto Step = [&](int16_t StepResult, std::function<void()> Back) {
    Result = StepResult;
    if (Result < 0) return false;
    GiveBack.push_back(std::move(Back));
    return true;
  };
  const bool Written =
      Result >= 0 && Step(RemoveKeys(Deleted.data(), RecNo), [&] { InsertKeys(Deleted.data(), RecNo); }) &&
      (!Moves || (Step(RemoveKeys(Moved, Count), [&] { InsertKeys(Moved, Count); }) &&
                  Step(InsertKeys(Moved, RecNo), [&] { RemoveKeys(Moved, RecNo); }) &&
                  Step(FDataFile->WriteRecord(RecNo, Moved), [&] { FDataFile->WriteRecord(RecNo, Deleted.data()); }))) &&
      Step(FDataFile->DeleteRecord(FDataFile->CanDelete() ? RecNo : Count), [] {});
  if (!Written)
    for (auto Back = GiveBack.rbegin(); Back != GiveBack.rend(); ++Back) (*Back)();
  if (Result >= 0) FreeValues(Deleted.data(), nullptr);
  if (Result >= 0 && Logging()) LogAction(takDelete, RecNo, Deleted.data(), std::move(OldValues));
  EndWrite();
  if (Result < 0) return Done(Result);
  if (RecBuffer) std::copy(Deleted.begin(), Deleted.end(), RecBuffer);
  NotifyRecordDeleted(RecNo, Moves ? Count : 0);
  if (Moves) SwitchEdit(Count, RecNo);
  // Other sessions learn of the move; deleting the last record is written as a move
  // onto itself, so that they learn of that deletion too.
  if (FLockFile) Result = NoteRecordMove(uint32_t(Moves ? Count : RecNo), uint32_t(RecNo));
  return Done(Result < 0 ? Result : int16_t(0));
}

// ---------------------------------------------------------------------------
// Calculations and record ids.

int16_t TTdbBaseTable::BerechneFormeln(uint8_t* RecordPtr, TTdbCalculationPurposes Purposes) {
  if (!(FCalculationPurposes & Purposes)) return 0;
  std::vector<int16_t> Computed;
  for (int32_t I = 0; I < FColumnDefs.Count(); ++I) {
    TTdbColumnDef* Column = FColumnDefs.GetColumnDef(I);
    if ((Column->GetCalculationPurposes() & Purposes) && Column->GetCalculation()) Computed.push_back(int16_t(I + 1));
  }
  // A column computed from another computed column settles within one pass per column.
  for (size_t Pass = 0; Pass < std::max<size_t>(1, Computed.size()); ++Pass) {
    bool Changed = false;
    for (int16_t FieldNo : Computed) {
      TTdbColumnDef* Column = FColumnDefs.GetColumnDef(FieldNo - 1);
      TTdbValue Value;
      try {
        Column->GetCalculation()->Prepare(GetRltnIdx(), 0);
        Column->GetCalculation()->Calculate(GetRltnIdx(), RecordPtr, *Value);
      } catch (const ETdbEngine& Error) {
        return GetServices().SetLastError(Error);
      }
      std::u16string Before = GetAsStringW(RecordPtr, FieldNo);
      int16_t Result = PutValue(RecordPtr, FieldNo, *Value, Column->GetCalculation()->GetResultType());
      if (Result < 0) return Result;
      Changed |= GetAsStringW(RecordPtr, FieldNo) != Before;
    }
    if (!Changed) break;
  }
  return 0;
}

int16_t TTdbBaseTable::SetAutoNum(uint8_t* RecBuffer) {
  if (FRecordIdFieldNo <= 0) return Fail(64, {GetName()});
  if (!(FRights & RightRecordIds)) return Fail(160, {GetName()});
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  Result = Raising([&] { SetRecordId(RecBuffer, FDataFile->ObtainNewRecordId()); });
  EndWrite();
  return Result;
}

// The counter lives in the file, where every session's next SetAutoNum reads it:
// raising only the value kept in memory would hand out the stored id again.
int16_t TTdbBaseTable::AdjustRecordId(uint8_t* RecBuffer) {
  int32_t Id = 0;
  if (!GetRecordId(RecBuffer, Id)) return 0;
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  Result = Raising([&] {
    FDataFile->RaiseNextRecordId(Id);
  });
  EndWrite();
  return Result;
}

int16_t TTdbBaseTable::CancelAutoNum(int32_t RecordId) {
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  Result = Raising([&] { FDataFile->RevokeRecordId(RecordId); });
  EndWrite();
  return Result;
}

// The counter is a full 32-bit number: a failure comes back as its negated code
// through Raising, a counter as itself (not cut to an error code's width).
int32_t TTdbBaseTable::ReadNextRecordId() {
  int32_t Next = 0;
  const int16_t Result = Raising([&] { Next = FDataFile->ReadNextRecordId(); });
  return Result < 0 ? Result : Next;
}

int16_t TTdbBaseTable::DoGetLinkString(int32_t RecordId, std::u16string& Str) {
  Str.clear();
  int32_t RecNo = FindRecordId(RecordId);
  if (RecNo <= 0) return Fail(TdbErrRecordNotFound, {});
  std::vector<uint8_t> Record(static_cast<size_t>(GetRecordSize()));
  int16_t Result = ReadRecord(RecNo, Record.data());
  if (Result < 0) return Result;
  Str = GetAsStringW(Record.data(), 1);
  return 0;
}

}  // namespace tdb
