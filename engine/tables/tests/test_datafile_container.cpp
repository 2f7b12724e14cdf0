// A catalogue-shaped table (two names, four memos and two pictures) inside a
// single-file database: one process creates the container and writes the table's
// data, memo and blob members enciphered with Rijndael; a fresh process opens the
// container and reads every record, text and picture back, and a wrong password is
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbBlobFile.h"
#include "TdbCodePage.h"
#include "TdbHeapDataFile.h"
#include "dwCompoundFile.h"

namespace tdb {
namespace {

using compoundtest::RunInChild;
using compoundtest::ScratchDir;

// Writes a catalogue table into a single-file container in a child process and reads it back here.
// WriteTable creates the container and builds the data, memo and blob members over it. For each
// record it stores four memo texts and two pictures, copies each returned block number into the
// record at its column's position, then inserts the record. The test then reopens the container:
// it expects a wrong password to be refused, opens with the right one, and compares every text and
// picture with values that MemoText and PictureBytes compute again from the record and column
// numbers.
constexpr const char16_t* KPassword = u"Gyógynövény-2024";
const char16_t* const KMemoColumns[] = {u"LEIRAS", u"HATAS", u"FELHASZNALAS", u"MEGJEGYZES"};
const char16_t* const KPictureColumns[] = {u"KEP1", u"KEP2"};
// Records are numbered 1 to this count. The writer requires InsertRecord to return each number in
// turn, and the reader rebuilds each record's expected texts and pictures from the number it walks
// to.
constexpr int32_t KRecords = 40;

// The column order is fixed: NEV and LATINNEV at indices 0 and 1, the four memos at 2 to 5 and the
// two pictures at 6 and 7. This is why both sides address memos as 2 + C and pictures as 6 + C.
// Every column is nullable and built at level 6.
TTdbTableStructure Catalogue() {
  TTdbTableStructure S;
  S.Capacity = 10000;
  S.CollationName = u"Hungarian";
  // Every text column shares the Hungarian collation and level 6; memo columns pass length 0.
  const auto Text = [](int16_t Code, int32_t Length) {
    return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
  };
  S.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 30), tcoNullable, u""));
  S.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(u"LATINNEV", Text(ctString, 20), tcoNullable, u""));
  for (auto Name : KMemoColumns)
    S.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(Name, Text(ctMemo, 0), tcoNullable, u""));
  for (auto Name : KPictureColumns) S.ColumnDefs.Add(Name, TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
  return S;
}

// Gives the same bytes in every process for a given record and column: a prefix ending in Record %
// 7 + 1 letters 'ű', then Record * (Column + 1) extra lines.
std::string MemoText(int32_t Record, int32_t Column) {
  std::u16string Text = u"Őszi kikerics, útifű és zsálya: " + std::u16string(size_t(Record % 7 + 1), u'ű');
  // The line letters cycle through 'a' to 'z' by I % 26. For record 2, column 1 this gives three
  // 'ű' and four lines ending in 'a' to 'd'; record 40, column 3 adds 160 lines.
  for (int32_t I = 0; I < Record * (Column + 1); ++I) Text += u"\r\nHatóanyag " + std::u16string(1, u'a' + I % 26);
  // The memo stores the 8-bit code page 1250 form, which the end of the test turns back into
  // UTF-16.
  return TTdbCodePage::Get(1250).FromUnicode(Text);
}

// Size is 200 + Record * 997 + Column * 31 bytes, e.g. 1228 for record 1, column 1 and 40080 for
// record 40, column 0. Each byte is I * (Record + 3) + Column cut to 8 bits.
std::vector<uint8_t> PictureBytes(int32_t Record, int32_t Column) {
  std::vector<uint8_t> Data(size_t(200 + Record * 997 + Column * 31));
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * (Record + 3) + Column);
  return Data;
}

// The table's three members in an open container.
struct TTable {
  // Builds the three members over separate client storages that share the one page manager and
  // container; only the data file takes the services.
  TTable(TTdbPageManager& Pm, TdwFileSystem& Cf, TTdbServices& Services) {
    auto Storage = [&](const char16_t* Name) {
      auto S = std::make_unique<TTdbClientStorage>(Pm, Cf, 1, nullptr);
      S->SetName(Name);
      return S;
    };
    // Both processes build the members through this constructor, so these names are what lets the
    // reader find the members the writer made.
    Data = std::make_unique<TTdbHeapDataFile>(Services, Storage(u"Datas.tdbt"));
    Memo = std::make_unique<TTdbMemoFile>(Storage(u"Datas.tdbm"));
    Blob = std::make_unique<TTdbBlobFile>(Storage(u"Datas.tdbb"));
  }
  std::unique_ptr<TTdbHeapDataFile> Data;
  std::unique_ptr<TTdbMemoFile> Memo;
  std::unique_ptr<TTdbBlobFile> Blob;
};

// Runs in the child: NewFile creates the container and Open opens it. The inner block destroys the
// members, page manager and key before Close runs.
void WriteTable(const std::string& Container) {
  TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Container));
  Cf.NewFile();
  Cf.Open();
  {
    TTdbPageManager Pm;
    TTdbServices Services(1);
    TdwCryptor Key;
    // Only the data file's NewFile receives this key. The reader later gets emRijndael back from
    // the file, having set only the password.
    Key.SetEncryptionMethod(emRijndael);
    Key.SetKey(KPassword);
    TTable T(Pm, Cf, Services);
    const TTdbTableStructure S = Catalogue();
    // Any non-zero result from creating a member throws, which stops the child before any record
    // is written.
    if (T.Data->NewFile(6, Key, S) || T.Memo->NewFile() || T.Blob->NewFile()) throw std::runtime_error("new");
    // Memo and blob take the key's encryption before their first write, so all three members are
    // enciphered alike.
    T.Memo->SetEncryption(Key.GetEncryption());
    T.Blob->SetEncryption(Key.GetEncryption());
    std::vector<uint8_t> Record(T.Data->GetRecordSize());
    for (int32_t R = 1; R <= KRecords; ++R) {
      // The buffer is reused, so it is zeroed for each record; NEV and LATINNEV stay zero bytes.
      std::memset(Record.data(), 0, Record.size());
      for (int32_t C = 0; C < 4; ++C) {
        // A positive result is the memo's block number, which the record keeps; 0 or less counts
        // as failure.
        const int32_t Block = T.Memo->WriteString(0, MemoText(R, C));
        if (Block <= 0) throw std::runtime_error("memo");
        // The block number goes in as 4 raw bytes at the memo column's position, and the reader
        // copies the same 4 bytes back.
        std::memcpy(Record.data() + S.ColumnDefs.GetColumnDef(2 + C)->GetPosition(), &Block, 4);
      }
      for (int32_t C = 0; C < 2; ++C) {
        const int32_t Block = T.Blob->WriteData(0, PictureBytes(R, C));
        if (Block <= 0) throw std::runtime_error("picture");
        std::memcpy(Record.data() + S.ColumnDefs.GetColumnDef(6 + C)->GetPosition(), &Block, 4);
      }
      // A new data file must hand out the numbers 1, 2, 3 and so on in insert order, matching R.
      if (T.Data->InsertRecord(Record.data()) != R) throw std::runtime_error("insert");
    }
    // All three members are flushed before the block ends and the container is closed.
    if (T.Data->Flush() || T.Memo->Flush() || T.Blob->Flush()) throw std::runtime_error("flush");
  }
  Cf.Close();
}

TEST(DataFileContainer, CatalogueTableCrossesProcessesInsideTheContainer) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  ScratchDir Dir;
  const std::string Container = Dir.File("Data.tdbd");
  // The child receives the path as argument "file"; it must return 0 before anything is read here.
  ASSERT_EQ(RunInChild([] { WriteTable(proctest::Arg("file")); }, {{"file", Container}}), 0);

  TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Container));
  // Only Open, without NewFile: the child's container is read as it was left.
  Cf.Open();
  TTdbPageManager Pm;
  TTdbServices Services(1);
  {
    // The members opened with the wrong password live only in this block, so the attempt below
    // starts from new members over the same page manager and container.
    TTable T(Pm, Cf, Services);
    TdwCryptor Wrong;
    // No encryption method is set; the data file must refuse this password with -38.
    Wrong.SetKey(u"Gyógynövény-2025");
    TTdbTableStructure Ignored;
    EXPECT_EQ(T.Data->Open(true, false, Wrong, Ignored), -38);
  }
  TTable T(Pm, Cf, Services);
  TdwCryptor Key;
  // Only the password is given. Open reads the method from the file and fills in the structure, as
  // the next checks show.
  Key.SetKey(KPassword);
  TTdbTableStructure S;
  ASSERT_EQ(T.Data->Open(true, false, Key, S), 0) << TdbUtf16ToUtf8(Services.GetLastErrorMsg());
  EXPECT_EQ(Key.GetEncryptionMethod(), emRijndael);
  ASSERT_EQ(S.ColumnDefs.Count(), 8);
  EXPECT_EQ(T.Data->GetRecordCount(), KRecords);
  // As on the writing side, memo and blob need the encryption before they are opened.
  T.Memo->SetEncryption(Key.GetEncryption());
  T.Blob->SetEncryption(Key.GetEncryption());
  ASSERT_EQ(T.Memo->Open(true, false), 0);
  ASSERT_EQ(T.Blob->Open(true, false), 0);
  std::vector<uint8_t> Record(T.Data->GetRecordSize());
  // The walk ends at a record number of 0 or less. Each number it reaches is the R that produced
  // that record's texts and pictures.
  for (int32_t R = T.Data->GetFirstRecordNo(); R > 0; R = T.Data->GetNextRecordNo(R)) {
    ASSERT_EQ(T.Data->ReadRecord(R, Record.data()), 0);
    for (int32_t C = 0; C < 4; ++C) {
      int32_t Block;
      std::memcpy(&Block, Record.data() + S.ColumnDefs.GetColumnDef(2 + C)->GetPosition(), 4);
      std::string Text;
      ASSERT_EQ(T.Memo->ReadString(Block, Text), 0);
      ASSERT_EQ(Text, MemoText(R, C)) << R;
    }
    for (int32_t C = 0; C < 2; ++C) {
      int32_t Block;
      std::memcpy(&Block, Record.data() + S.ColumnDefs.GetColumnDef(6 + C)->GetPosition(), 4);
      std::vector<uint8_t> Data;
      ASSERT_EQ(T.Blob->ReadData(Block, Data), 0);
      ASSERT_EQ(Data, PictureBytes(R, C)) << R;
    }
  }
  // The Hungarian letters survive in code page 1250.
  int32_t Block;
  // After the walk, the buffer still holds the last record read; column 2 is its first memo.
  std::memcpy(&Block, Record.data() + S.ColumnDefs.GetColumnDef(2)->GetPosition(), 4);
  std::string Text;
  ASSERT_EQ(T.Memo->ReadString(Block, Text), 0);
  // Converting back from code page 1250 must give the first four characters, 'Ő' included.
  EXPECT_EQ(TTdbCodePage::Get(1250).ToUnicode(Text).substr(0, 4), u"Őszi");
}

}  // namespace
}  // namespace tdb
