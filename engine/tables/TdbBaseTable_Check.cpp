// Stored tables: the consistency check. It reads every record, follows every memo
// and blob chain a record refers to (a block reached from two values is shared, one
// outside the file or on a chain that does not end is broken) and walks every open
// index, which must hold exactly one entry per record, each equal to the entry the
// record gives, in strictly rising order. Each defect is reported as one line.
#include <set>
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
  TChainCheck(TTdbBlockedBinaryFile& File, std::u16string_view Kind) : FFile(File), FKind(Kind) {
    int32_t Count = 0, FirstFree = 0;
    FUsable = File.CreateBlockList(FBlocks, Count, FirstFree) >= 0;
    FOwner.assign(FBlocks.size() + 1, 0);
  }
  void Follow(int32_t First, int32_t RecNo, int16_t FieldNo, std::vector<std::u16string>& Defects) {
    std::string Value;
    if (FFile.ReadString(First, Value) < 0) {
      Defects.push_back(Line(FKind + u" value unreadable in record", RecNo, FieldNo));
      return;
    }
    if (!FUsable) return;
    int32_t Block = First;
    for (size_t Steps = 0; Block > 0; ++Steps) {
      if (size_t(Block) > FBlocks.size() || Steps > FBlocks.size()) {
        Defects.push_back(Line(FKind + u" chain broken in record", RecNo, FieldNo));
        return;
      }
      if (FOwner[size_t(Block)] != 0) {
        Defects.push_back(Line(FKind + u" block shared by records", FOwner[size_t(Block)], RecNo));
        return;
      }
      FOwner[size_t(Block)] = RecNo;
      int32_t Next = FBlocks[size_t(Block - 1)].NextBlockNo;
      Block = Next == -1 ? 0 : (Next & TTdbBlockedBinaryFile::KMaxBlockNo);
    }
  }

 private:
  TTdbBlockedBinaryFile& FFile;
  std::u16string FKind;
  TBlobBlockList FBlocks;
  std::vector<int32_t> FOwner;
  bool FUsable = false;
};

}  // namespace

std::vector<std::u16string> TTdbBaseTable::CheckTable() {
  std::vector<std::u16string> Defects;
  if (!GetActive()) return {u"table not open"};
  if (FHasMemo && !FMemo) Defects.push_back(u"memo file missing");
  if (FHasBlob && !FBlob) Defects.push_back(u"blob file missing");
  std::unique_ptr<TChainCheck> Memos, Blobs;
  if (FMemo) Memos = std::make_unique<TChainCheck>(*FMemo, u"memo");
  if (FBlob) Blobs = std::make_unique<TChainCheck>(*FBlob, u"blob");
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
      // 0 is no value; a negative reference is as damaged as one past the file.
      int32_t Block = FileOfField(FieldNo) ? GetBlockIdx(Record.data(), FieldNo) : 0;
      if (Block == 0) continue;
      TChainCheck* Chains = FColumnDefs.GetColumnDef(FieldNo - 1)->GetColumnType() == ctMemo ? Memos.get() : Blobs.get();
      if (Chains) Chains->Follow(Block, RecNo, FieldNo, Defects);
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
