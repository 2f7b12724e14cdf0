// Stored tables: the consistency check. It finds what can be found without a
// checksum (the format has none): every record is read, and each of its values
// must be one a write leaves (its bytes are those the table writes back for the
// value they read as: flags 0 or 1, unused bytes zero); every memo and blob chain a
// record refers to is walked (a block outside the file, a chain whose length
// disagrees with its value's end or size field, bytes after a value's end that a
// writer leaves zero, a block reached from two values or lying on the free list);
// every open index must hold exactly one entry per record, each equal to the entry
// the record gives, in strictly rising order. Each defect is reported as one line.
//
// What it cannot find: a value changed in place to another value a write could
// have left (a bit of a text or a number flipped, also through the cipher when the
// flip lands in what a value is free to hold), and two whole values, or two whole
// records, exchanged for each other. Blocks that no value reaches and the free list
// does not hold are only space lost, and are not reported.
#include <algorithm>
#include <unordered_map>

#include "TdbBaseTable.h"
#include "TdbBPlusDataFile.h"
#include "TdbCommon.h"

namespace tdb {

namespace {

std::u16string Line(std::u16string_view Text, int64_t A = -1, int64_t B = -1) {
  std::u16string S(Text);
  if (A >= 0) S += u" " + TTdbRelation::Number(A);
  if (B >= 0) S += u" " + TTdbRelation::Number(B);
  return S;
}

// The chains of one memo or blob file, each block owned by the first value that
// reached it.
class TChainCheck {
 public:
  TChainCheck(TTdbBlockedBinaryFile& File, std::u16string_view Kind, std::vector<std::u16string>& Defects)
      : FFile(File), FKind(Kind), FDefects(Defects) {
    const std::u16string Name = FKind + u" file: ";
    int32_t Count = 0, FirstFree = 0;
    TBlobBlockList Blocks;
    const int16_t Listed = File.CreateBlockList(Blocks, Count, FirstFree);
    if (Listed < 0) FDefects.push_back(Name + u"unreadable");
    if (Listed == 1 || File.GetDamaged())
      FDefects.push_back(Name + u"its header counts blocks the file does not hold, or names a wrong block size");
    std::vector<int32_t> Free;
    if (File.CheckFreeList(Count, &Free) != 0) FDefects.push_back(Name + u"its free list leaves the file or runs in a cycle");
    FOwner.assign(size_t(File.GetLastBlock()) + 1, TOwner{});
    for (int32_t Block : Free) FOwner[size_t(Block)].Free = true;
  }

  // The value of record RecNo's column Column that starts at First: read as a
  // read would, then its chain walked.
  void Follow(int32_t First, int32_t RecNo, int16_t FieldNo, const TTdbColumnDef& Column) {
    std::string Bytes;
    if (FFile.ReadString(First, Bytes) < 0) {
      FDefects.push_back(Line(FKind + u" value unreadable in record", RecNo, FieldNo));
      return;
    }
    const std::u16string Value = FKind + u" of record " + TTdbRelation::Number(RecNo) + u", column " + Column.GetName();
    if (Column.GetColumnType() == ctWideMemo && Bytes.size() % 2 != 0)
      FDefects.push_back(Value + u": a wide text of an odd number of bytes");
    std::vector<int32_t> Blocks;
    if (const std::u16string Defect = FFile.CheckChain(First, Blocks); !Defect.empty())
      FDefects.push_back(Value + u": " + Defect);
    for (int32_t Block : Blocks) {
      TOwner& Owner = FOwner[size_t(Block)];
      if (Owner.RecNo != 0) {
        FDefects.push_back(Line(FKind + u" block shared by records", Owner.RecNo, RecNo));
        return;  // the rest of the chain is the other value's
      }
      if (Owner.Free) FDefects.push_back(Value + u": its block " + TTdbRelation::Number(Block) + u" is on the free list");
      Owner.RecNo = RecNo;
    }
  }

 private:
  struct TOwner {
    int32_t RecNo = 0;  // the record whose value reached the block first
    bool Free = false;
  };
  TTdbBlockedBinaryFile& FFile;
  std::u16string FKind;
  std::vector<std::u16string>& FDefects;
  std::vector<TOwner> FOwner;  // by block number
};

bool IsValueReference(int16_t ColumnType) {
  return ColumnType == ctMemo || ColumnType == ctBlob || ColumnType == ctWideMemo;
}

// Whether column FieldNo of Record holds the bytes the table writes for the value
// they read as (Scratch is a buffer of the record's size to write them into).
bool IsWrittenImage(TTdbRelation& Table, const uint8_t* Record, int16_t FieldNo, std::vector<uint8_t>& Scratch) {
  const TTdbColumnDef* Column = Table.GetColumnDef(FieldNo);
  const size_t Pos = size_t(Column->GetPosition()), Size = size_t(Column->GetDataType()->GetDataSize());
  Scratch.assign(size_t(Table.GetRecordSize()), 0);
  try {
    TTdbValue Value;
    if (Table.GetValue(Record, FieldNo, *Value, nullptr)) {
      if (Table.SetValue(Scratch.data(), FieldNo, *Value, nullptr) < 0) return false;
    } else if (Column->GetNullable()) {
      Table.SetNull(Scratch.data(), FieldNo);
    }
  } catch (const ETdbEngine&) {
    return false;
  }
  return std::equal(Record + Pos, Record + Pos + Size, Scratch.data() + Pos);
}

}  // namespace

std::vector<std::u16string> TTdbBaseTable::CheckTable() {
  std::vector<std::u16string> Defects;
  if (!GetActive()) return {u"table not open"};
  if (FHasMemo && !FMemo) Defects.push_back(u"memo file missing");
  if (FHasBlob && !FBlob) Defects.push_back(u"blob file missing");
  std::unique_ptr<TChainCheck> Memos, Blobs;
  if (FMemo) Memos = std::make_unique<TChainCheck>(*FMemo, u"memo", Defects);
  if (FBlob) Blobs = std::make_unique<TChainCheck>(*FBlob, u"blob", Defects);
  // A B+ organised data file checks its tree first: a damaged one is not walked.
  if (auto* Tree = dynamic_cast<TTdbBPlusDataFile*>(FDataFile.get())) {
    try {
      const TTdbTreeCheck Found = Tree->CheckTree();
      if (Found.WrongSortCount > 0) Defects.push_back(Line(u"records out of id order:", int32_t(Found.WrongSortCount)));
    } catch (const ETdbEngine& Error) {
      Defects.push_back(u"record tree damaged: " + Error.GetMessage());
      return Defects;
    }
  }
  // The records in physical order: 1 to the count in a heap, the ids in a B+ tree.
  const int32_t Count = GetRecordCount();
  std::vector<int32_t> Numbers;
  for (int32_t RecNo = FDataFile->GetFirstRecordNo(); RecNo > 0 && int64_t(Numbers.size()) <= Count;
       RecNo = FDataFile->GetNextRecordNo(RecNo))
    Numbers.push_back(RecNo);
  if (int32_t(Numbers.size()) != Count) Defects.push_back(Line(u"records walked differ from the count", Count));
  std::unordered_map<int32_t, size_t> SlotOf;
  for (size_t I = 0; I < Numbers.size(); ++I) SlotOf.emplace(Numbers[I], I);
  std::vector<std::vector<uint8_t>> Records(Numbers.size());
  std::vector<uint8_t> Scratch;
  for (size_t Slot = 0; Slot < Numbers.size(); ++Slot) {
    const int32_t RecNo = Numbers[Slot];
    std::vector<uint8_t>& Record = Records[Slot];
    Record.resize(static_cast<size_t>(GetRecordSize()));
    if (FDataFile->ReadRecord(RecNo, Record.data()) < 0) {
      Defects.push_back(Line(u"record unreadable", RecNo));
      Record.clear();
      continue;
    }
    for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo) {
      const TTdbColumnDef& Column = *FColumnDefs.GetColumnDef(FieldNo - 1);
      if (!IsValueReference(Column.GetColumnType())) {
        if (!IsWrittenImage(*this, Record.data(), FieldNo, Scratch))
          Defects.push_back(u"record " + Number(RecNo) + u", column " + Column.GetName() +
                            u": its bytes are none a write leaves (damaged)");
        continue;
      }
      // 0 is no value; a negative reference is as damaged as one past the file.
      const int32_t Block = FileOfField(FieldNo) ? GetBlockIdx(Record.data(), FieldNo) : 0;
      if (Block == 0) continue;
      TChainCheck* Chains = Column.GetColumnType() == ctMemo ? Memos.get() : Blobs.get();
      if (Chains) Chains->Follow(Block, RecNo, FieldNo, Column);
    }
  }
  for (int32_t No = 0; No <= FLastIndexNo; ++No) {
    TTdbTableIndex* Checked = Index(No);
    if (!Checked) continue;
    std::u16string Name = u"index " + Checked->GetName() + u":";
    if (!Checked->IsOpen()) {
      Defects.push_back(Name + u" not open");
      continue;
    }
    std::vector<int32_t> Seen(Numbers.size(), 0);
    TTdbLongIndexInfo Entry, Previous;
    int64_t Entries = 0;
    int16_t Step = Checked->First(Entry);
    for (; Step == 0; Step = Checked->Next(Entry)) {
      ++Entries;
      int32_t RecNo = Entry.DateiVerweis;
      bool Unique = false;
      if (Entries > 1 && !IndexLess(Previous, Entry, Checked->GetIndexDef(), 0, Unique))
        Defects.push_back(Line(Name + u" entry out of order at record", RecNo));
      Previous = Entry;
      const auto Slot = SlotOf.find(RecNo);
      if (Slot == SlotOf.end()) {
        Defects.push_back(Line(Name + u" entry for missing record", RecNo));
        continue;
      }
      if (++Seen[Slot->second] > 1) Defects.push_back(Line(Name + u" record listed twice", RecNo));
      const std::vector<uint8_t>& Record = Records[Slot->second];
      if (!Record.empty() && Checked->ItemOfRecord(Record.data(), RecNo) != TTdbTableIndex::ItemOf(Entry))
        Defects.push_back(Line(Name + u" entry does not match record", RecNo));
      if (Entries > int64_t(Count) + 1) break;
    }
    if (Step < 0) Defects.push_back(Name + u" unreadable");
    for (size_t Slot = 0; Slot < Numbers.size(); ++Slot)
      if (Seen[Slot] == 0) Defects.push_back(Line(Name + u" record not listed", Numbers[Slot]));
  }
  return Defects;
}

int16_t TTdbBaseTable::Check(TTdbRelation*, const TTdbProgressFunction&) {
  std::vector<std::u16string> Defects = CheckTable();
  return Defects.empty() ? int16_t(0) : Fail(95, {GetName()});
}

}  // namespace tdb
