// libFuzzer target: a table's data, memo and blob files, damaged. A valid table (a
// record id, a text, a number, a memo and a blob column, a few records with values
// of several blocks) is built once, plain and enciphered; each input picks one and
// either applies byte edits and truncations to its three files or replaces the data
// file by the input. The data file is then opened, every record read, every memo and
// blob it names read, measured and replaced, the block lists built, a record
// appended and deleted. Engine errors are the expected outcome; a crash, a hang, a
// leak or a sanitizer report is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TdbBlobFile.h"
#include "TdbHeapDataFile.h"

namespace {

using namespace tdb;

constexpr const char16_t* KKey = u"fuzz-kulcs-1";

std::string Scratch(const char* Ext) {
  return "/tmp/quillory-fuzz-" + std::to_string(getpid()) + Ext;
}
const char* const KExt[] = {".tdbt", ".tdbm", ".tdbb"};

std::vector<uint8_t> Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}
void Spill(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

struct TTable {
  std::unique_ptr<TTdbHeapDataFile> Data;
  std::unique_ptr<TTdbMemoFile> Memo;
  std::unique_ptr<TTdbBlobFile> Blob;
};

TTable Make(TTdbPageManager& Pm, TdwFileSystem& Fs, TTdbServices& Services) {
  auto Storage = [&](int I) {
    auto S = std::make_unique<TTdbClientStorage>(Pm, Fs, 1, nullptr);
    S->SetName(TdbUtf8ToUtf16(Scratch(KExt[I])));
    return S;
  };
  return {std::make_unique<TTdbHeapDataFile>(Services, Storage(0)), std::make_unique<TTdbMemoFile>(Storage(1)),
          std::make_unique<TTdbBlobFile>(Storage(2))};
}

TTdbTableStructure Structure() {
  TTdbTableStructure S;
  S.Capacity = 1000;
  auto Id = TTdbColumnDef::CreateColumnDef(u"ID", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
  static_cast<TTdbRecordIdColumnDef&>(*Id).SetIndexSpec(u"ID");
  S.ColumnDefs.Add(std::move(Id));
  S.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(
      u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"", 6), tcoNullable, u""));
  S.ColumnDefs.Add(u"DB", TTdbDataType::GetDataType(ctInt16, true, 6), tcoNullable);
  S.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(
      u"LEIRAS", TTdbDataType::GetStringType(ctMemo, true, 0, u"", 6), tcoNullable, u""));
  S.ColumnDefs.Add(u"KEP", TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
  S.KeyDefs.Add(std::make_unique<TTdbCandidateKeyDef>(u"PK", u"ID", true));
  return S;
}

// The three files of the valid table, plain (0) and enciphered (1).
const std::vector<uint8_t>& Template(int Cipher, int File) {
  static std::vector<uint8_t> Files[2][3];
  static bool Built = false;
  if (!Built) {
    Built = true;
    for (int C = 0; C < 2; ++C) {
      TTdbPageManager Pm;
      TdwOSFileSystem Fs;
      TTdbServices Services(1);
      for (const char* Ext : KExt) unlink(Scratch(Ext).c_str());
      TdwCryptor Key;
      Key.SetEncryptionMethod(C ? emRijndael : emNone);
      Key.SetKey(KKey);
      TTable T = Make(Pm, Fs, Services);
      const TTdbTableStructure S = Structure();
      T.Data->NewFile(6, Key, S);
      T.Memo->NewFile();
      T.Blob->NewFile();
      T.Memo->SetEncryption(Key.GetEncryption());
      T.Blob->SetEncryption(Key.GetEncryption());
      std::vector<uint8_t> Record(T.Data->GetRecordSize());
      for (int R = 1; R <= 4; ++R) {
        std::memset(Record.data(), 0, Record.size());
        const int32_t Id = T.Data->ObtainNewRecordId();
        std::memcpy(Record.data(), &Id, 4);
        const int32_t Memo = T.Memo->WriteString(0, std::string(size_t(R) * 200, char('a' + R)) + "\r\nvége");
        std::vector<uint8_t> Picture(size_t(R) * 700, uint8_t(R));
        const int32_t Blob = T.Blob->WriteData(0, Picture);
        std::memcpy(Record.data() + S.ColumnDefs.GetColumnDef(3)->GetPosition(), &Memo, 4);
        std::memcpy(Record.data() + S.ColumnDefs.GetColumnDef(4)->GetPosition(), &Blob, 4);
        T.Data->InsertRecord(Record.data());
      }
      T.Memo->WriteString(1, "");  // a free list
      T.Data->Flush();
      T.Memo->Flush();
      T.Blob->Flush();
      T = TTable();
      for (int F = 0; F < 3; ++F) Files[C][F] = Slurp(Scratch(KExt[F]));
    }
  }
  return Files[Cipher][File];
}

void Exercise(TTable& T, TdwCryptor& Key) {
  TTdbTableStructure S;
  if (T.Data->Open(false, false, Key, S) < 0) return;
  T.Memo->SetEncryption(Key.GetEncryption());
  T.Blob->SetEncryption(Key.GetEncryption());
  if (T.Memo->Open(false, false) < 0 || T.Blob->Open(false, false) < 0) return;
  std::vector<int32_t> MemoAt, BlobAt;
  for (int32_t C = 0; C < S.ColumnDefs.Count(); ++C) {
    const int16_t Type = S.ColumnDefs.GetColumnDef(C)->GetColumnType();
    if (Type == ctMemo || Type == ctWideMemo) MemoAt.push_back(S.ColumnDefs.GetColumnDef(C)->GetPosition());
    if (Type == ctBlob) BlobAt.push_back(S.ColumnDefs.GetColumnDef(C)->GetPosition());
  }
  std::vector<uint8_t> Record(T.Data->GetRecordSize());
  const int32_t Count = std::min(T.Data->GetRecordCount(), 64);
  for (int32_t R = 1; R <= Count; ++R) {
    if (T.Data->ReadRecord(R, Record.data()) < 0) continue;
    for (int32_t At : MemoAt) {
      int32_t Block;
      std::memcpy(&Block, Record.data() + At, 4);
      std::string Text;
      T.Memo->ReadString(Block, Text);
      T.Memo->ReadMemo(Block, Text, 7, true);
      T.Memo->CalcMemoLength(Block);
      T.Memo->WriteString(Block, "új\r\nszöveg");
    }
    for (int32_t At : BlobAt) {
      int32_t Block;
      std::memcpy(&Block, Record.data() + At, 4);
      std::vector<uint8_t> Data;
      T.Blob->ReadData(Block, Data);
      T.Blob->CalcBlobLength(Block);
      T.Blob->ReadBlobType(Block);
      T.Blob->WriteData(Block, std::vector<uint8_t>(600, 0x5A));
    }
  }
  for (TTdbBlockedBinaryFile* F : {static_cast<TTdbBlockedBinaryFile*>(T.Memo.get()),
                                   static_cast<TTdbBlockedBinaryFile*>(T.Blob.get())}) {
    TBlobBlockList List;
    int32_t Blocks = 0, FirstFree = 0, FreeCount = 0;
    if (F->GetLastBlock() < 100000) F->CreateBlockList(List, Blocks, FirstFree);
    F->CheckFreeList(FreeCount);
    F->Check();
  }
  T.Data->ReadIndexNames();
  if (T.Data->InsertRecord(Record.data()) > 0) T.Data->DeleteRecord(T.Data->GetRecordCount());
  T.Data->Invalidate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Input, size_t Size) {
  if (Size < 1) return 0;
  const int Cipher = Input[0] & 1;
  const bool Raw = Input[0] & 2;
  std::vector<uint8_t> Files[3];
  for (int F = 0; F < 3; ++F) Files[F] = Template(Cipher, F);
  if (Raw) {
    Files[0].assign(Input + 1, Input + Size);
  } else {
    // Edits of four bytes: file and high offset bits, offset, value. Value 0xFF with
    // the top selector bit set truncates the file at the offset instead.
    for (size_t I = 1; I + 4 <= Size; I += 4) {
      auto& File = Files[Input[I] % 3];
      if (File.empty()) continue;
      const size_t Offset = (size_t(Input[I + 1]) | size_t(Input[I + 2]) << 8 | size_t(Input[I] >> 2) << 16) % File.size();
      if (Input[I + 3] == 0xFF && (Input[I] & 0x80))
        File.resize(Offset);
      else
        File[Offset] = Input[I + 3];
    }
  }
  for (int F = 0; F < 3; ++F) Spill(Scratch(KExt[F]), Files[F]);
  {
    TTdbPageManager Pm;
    TdwOSFileSystem Fs;
    TTdbServices Services(1);
    TdwCryptor Key;
    Key.SetKey(KKey);
    TTable T = Make(Pm, Fs, Services);
    Exercise(T, Key);
  }
  return 0;
}
