// dBase files: the header, records and memo file written byte for byte, read back
// to the same texts; files of dBase III, dBase IV and FoxPro as other programs
// write them (hand-built here, and written by python3-dbf) read correctly; files
// whose header disagrees with their contents refused. python3-dbfread reads ours.
#include <gtest/gtest.h>

#include <cstring>

#include "ExternalTestUtil.h"
#include "TdbDBaseTable.h"
#include "TdbDefinitions.h"

using namespace tdb;
using namespace tdb::exttest;

namespace {

std::string LE(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Padded(std::string text, size_t size, char fill = '\0') {
  text.resize(size, fill);
  return text;
}

// A column descriptor as dBase III lays it out.
std::string Descriptor(const std::string& name, char letter, uint32_t offset, int length, int decimals = 0) {
  return Padded(name, 11) + letter + LE(offset, 4) + char(length) + char(decimals) + std::string(14, '\0');
}

// A file header: version, date 90-06-26, count, lengths, language driver.
std::string Header(uint8_t version, uint32_t count, int headerLength, int recordSize, uint8_t driver = 3) {
  return std::string(1, char(version)) + "\x5A\x06\x1A" + LE(count, 4) + LE(uint32_t(headerLength), 2) +
         LE(uint32_t(recordSize), 2) + std::string(17, '\0') + char(driver) + std::string(2, '\0');
}

// A record of a 4-character name and a memo reference (blank for none).
std::string NameAndMemo(char flag, const std::string& name, const std::string& block) {
  return flag + Padded(name, 4, ' ') + std::string(10 - block.size(), ' ') + block;
}

class DBaseTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<TDBaseTable> DBase(const std::string& name = "herbs.dbf") {
    auto table = std::make_unique<TDBaseTable>(FileSystem);
    table->SetTableName(Dir.File16(name));
    return table;
  }

  ScratchDir Dir;
  TdwOSFileSystem FileSystem;
};

// Memos of exactly one block and of more than one, with a letter beyond ASCII.
const std::string KMemo512 = std::string(500, 'a') + "Gr\xc3\xb6\xc3\x9f" "e" + std::string(7, 'b');
const std::string KMemo700 = std::string(699, 'c') + "\xc3\xa9";

TEST_F(DBaseTableTest, WritesHeaderRecordsAndMemosByteForByte) {
  auto table = DBase();
  table->SetWriting(true);
  table->AddEngineColumn(u"Größe", ctString, 30);
  table->AddEngineColumn(u"Preis", ctFloat, 2);
  table->AddEngineColumn(u"Datum", ctDate, 0);
  table->AddEngineColumn(u"Ok", ctBoolean, 0);
  table->AddEngineColumn(u"Notiz", ctMemo, 0);
  table->Open();
  const Table rows = {{"Kamille", "12.5", "01.02.2025", "True", KMemo512},
                      {"Gr\xc3\xb6\xc3\x9f" "e \xc3\xa4", "3", "", "False", KMemo700}};
  for (const Row& row : rows) {
    table->Append();
    for (size_t c = 0; c < row.size(); ++c) table->SetFieldString(int32_t(c), U16(row[c]));
    table->Post();
  }
  table->Close();

  const std::string expected =
      Header(0x83, 2, 193, 65) + Descriptor("GROESSE", 'C', 1, 30) + Descriptor("PREIS", 'N', 31, 15, 2) +
      Descriptor("DATUM", 'D', 46, 8) + Descriptor("OK", 'L', 54, 1) + Descriptor("NOTIZ", 'M', 55, 10) + "\x0D" +
      " " + Padded("Kamille", 30, ' ') + "          12.50" + "20250201" + "T" + "         1" +
      " " + Padded("Gr\xf6\xdf" "e \xe4", 30, ' ') + "           3.00" + "        " + "F" + "         3" + "\x1A";
  const std::string file = ReadBytes(Dir.File("herbs.dbf"));
  ASSERT_EQ(file.size(), 324u);
  EXPECT_EQ(file, expected);

  // The memo file: block 0 names the next free block; each memo ends in 0x1A even
  // when its text fills its block exactly.
  const std::string memo = ReadBytes(Dir.File("herbs.dbt"));
  ASSERT_EQ(memo.size(), 5u * 512);
  EXPECT_EQ(memo.substr(0, 4), LE(5, 4));
  EXPECT_EQ(memo.substr(512, 512), std::string(500, 'a') + "Gr\xf6\xdf" "e" + std::string(7, 'b'));
  EXPECT_EQ(memo.substr(1024, 2), "\x1A\x1A");
  EXPECT_EQ(memo.substr(1536, 700), std::string(699, 'c') + "\xe9");
  EXPECT_EQ(memo[1536 + 700], '\x1A');

  // Read back: the same texts in the engine's forms.
  auto back = DBase();
  back->Open();
  EXPECT_EQ(ColumnNames(*back), (Row{"GROESSE", "PREIS", "DATUM", "OK", "NOTIZ"}));
  EXPECT_EQ(ReadAll(*back), (Table{{"Kamille", "12.50", "01.02.2025", "True", KMemo512},
                                   {"Gr\xc3\xb6\xc3\x9f" "e \xc3\xa4", "3.00", "", "False", KMemo700}}));

  // Another program reads the same rows, its code page taken from the language-driver byte.
  const std::string script =
      "import dbfread, json, sys\n"
      "for r in dbfread.DBF(sys.argv[1]):\n"
      "    print(json.dumps([r['GROESSE'], r['PREIS'], str(r['DATUM']), r['OK'], len(r['NOTIZ']), r['NOTIZ'][-13:]],"
      " ensure_ascii=False))\n";
  EXPECT_EQ(RunPython(script, Dir.File("herbs.dbf")),
            "[\"Kamille\", 12.5, \"2025-02-01\", true, 512, \"aGr\xc3\xb6\xc3\x9f" "ebbbbbbb\"]\n"
            "[\"Gr\xc3\xb6\xc3\x9f" "e \xc3\xa4\", 3.0, \"None\", false, 700, \"cccccccccccc\xc3\xa9\"]\n");
}

TEST_F(DBaseTableTest, ValuesThatDoNotFitAreRefusedNotCut) {
  auto table = DBase();
  table->SetWriting(true);
  table->AddEngineColumn(u"Nev", ctString, 5);
  table->AddEngineColumn(u"Ar", ctFloat, 2);
  table->AddEngineColumn(u"Nap", ctDate, 0);
  table->Open();
  struct Case {
    int32_t Column;
    std::u16string Text;
    std::string Message;
  } cases[] = {
      {0, u"toolong", "record 1, column \"Nev\": the text needs 7 bytes, the field holds 5"},
      {0, u"tű", "column \"Nev\": the character \"\xc5\xb1\" (U+0171) has no place in code page 1252"},
      {1, u"1e16", "column \"Ar\": the number 1e16 needs more than the field's 15 characters"},
      {1, u"abc", "column \"Ar\": Invalid double: \"abc\""},
      {2, u"2025-02-01", "column \"Nap\": \"2025-02-01\" is not a valid date"},
  };
  for (const Case& c : cases) {
    table->Append();
    const std::string message = Failure([&] { table->SetFieldString(c.Column, c.Text); });
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
  }
  table->Close();
}

TEST_F(DBaseTableTest, ReadsDBaseFourAndFoxProMemosAndSkipsDeletedRecords) {
  // dBase IV: a memo block starts FF FF 08 00 and its length counts the 8 header bytes.
  {
    const std::string dbf = Header(0x8B, 3, 97, 15) + Descriptor("NAME", 'C', 1, 4) + Descriptor("NOTE", 'M', 5, 10) +
                            "\x0D" + NameAndMemo(' ', "one", "1") + NameAndMemo('*', "dead", "2") +
                            NameAndMemo(' ', "two", "") + "\x1A";
    std::string dbt = Padded(LE(3, 4) + std::string(16, '\0') + LE(512, 2), 512);
    dbt += Padded(std::string("\xFF\xFF\x08\x00", 4) + LE(8 + 11, 4) + "fourth memo", 512);
    dbt += Padded(std::string("\xFF\xFF\x08\x00", 4) + LE(8 + 4, 4) + "gone", 512);
    WriteBytes(Dir.File("four.dbf"), dbf);
    WriteBytes(Dir.File("FOUR.DBT"), dbt);  // found whatever the case of its name
    auto table = DBase("four.dbf");
    EXPECT_EQ(ReadAll(*table), (Table{{"one", "fourth memo"}, {"two", ""}}));
  }
  // FoxPro: a .fpt with big-endian numbers and a block size of 64.
  {
    const std::string dbf = Header(0xF5, 2, 97, 15) + Descriptor("NAME", 'C', 1, 4) + Descriptor("NOTE", 'M', 5, 10) +
                            "\x0D" + NameAndMemo(' ', "fox", "8") + NameAndMemo(' ', "hen", "") + "\x1A";
    std::string fpt = Padded(std::string("\0\0\0\x0A\0\0\0\x40", 8), 512);
    fpt += Padded(std::string("\0\0\0\x01\0\0\0\x46", 8) + std::string(70, 'q'), 64 * 2);
    WriteBytes(Dir.File("fox.dbf"), dbf);
    WriteBytes(Dir.File("fox.fpt"), fpt);
    auto table = DBase("fox.dbf");
    const Table rows = ReadAll(*table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], std::string(70, 'q'));
    EXPECT_EQ(rows[1], (Row{"hen", ""}));
  }
}

TEST_F(DBaseTableTest, HeadersThatDisagreeWithTheFileAreRefused) {
  const std::string columns = Descriptor("NAME", 'C', 1, 4) + "\x0D";
  const std::string record = " abcd";
  struct Case {
    const char* What;
    std::string Bytes;
    int16_t Code;
    std::string Message;
  } cases[] = {
      {"version", Header(0x30, 1, 65, 5) + columns + record, 129, "The version byte 0x30"},
      {"short", std::string("\x03\x5A\x06", 3), 8, "shorter than a dBase header"},
      {"record size", Header(3, 1, 65, 9) + columns + record, 8, "the record length 9 in the header differs"},
      {"count", Header(3, 7, 65, 5) + columns + record, 8, "the header counts 7 records, but the file ends after 1"},
      {"header length", Header(3, 1, 4000, 5) + columns + record, 8, "the header length 4000 is more than the file's"},
      {"no end mark", Header(3, 0, 64 + 16, 5) + Descriptor("NAME", 'C', 1, 4) + std::string(16, 'x'), 8,
       "without its end mark"},
      {"type", Header(3, 1, 65, 5) + Descriptor("NAME", 'X', 1, 4) + "\x0D" + record, 152, "of the type 'X'"},
      {"memo file", Header(0x83, 1, 65, 11) + Descriptor("NOTE", 'M', 1, 10) + "\x0D" + "          7", 153,
       "the memo file"},
  };
  for (const Case& c : cases) {
    WriteBytes(Dir.File("bad.dbf"), c.Bytes);
    auto table = DBase("bad.dbf");
    int16_t code = 0;
    const std::string message = Failure([&] { ReadAll(*table); }, &code);
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.What << ": " << message;
    EXPECT_EQ(code, c.Code) << c.What;
  }
  // A memo reference past the memo file's end.
  WriteBytes(Dir.File("ref.dbf"), Header(0x83, 1, 65, 11) + Descriptor("NOTE", 'M', 1, 10) + "\x0D" + "         99");
  WriteBytes(Dir.File("ref.dbt"), Padded(LE(1, 4), 512));
  auto table = DBase("ref.dbf");
  EXPECT_NE(Failure([&] { ReadAll(*table); }).find("record 1 refers to memo block 99, past the end"), std::string::npos);
}

TEST_F(DBaseTableTest, ReadsFilesAnotherProgramWrote) {
  // dBase III with a memo, and FoxPro with its .fpt; one record deleted in each.
  const std::string script =
      "import dbf, sys\n"
      "d = sys.argv[1]\n"
      "for name, kind in (('three', 'db3'), ('fox', 'fp')):\n"
      "    t = dbf.Table(d + '/' + name, 'NAME C(12); QTY N(6,2); DAY D; OK L; NOTE M', dbf_type=kind, codepage='cp1252')\n"
      "    t.open(dbf.READ_WRITE)\n"
      "    t.append(('Kamille', 1.25, dbf.Date(2025, 2, 1), True, 'long ' * 200))\n"
      "    t.append(('Gone', 2, None, False, 'x'))\n"
      "    t.append(('S\\u00e1lvia', -3.5, None, None, ''))\n"
      "    dbf.delete(t[1])\n"
      "    t.close()\n";
  RunPython(script, Dir.File(""));
  std::string longNote;
  for (int i = 0; i < 200; ++i) longNote += "long ";
  for (const char* name : {"three.dbf", "fox.dbf"}) {
    auto table = DBase(name);
    const Table rows = ReadAll(*table);
    ASSERT_EQ(rows.size(), 2u) << name;
    EXPECT_EQ(rows[0], (Row{"Kamille", "1.25", "01.02.2025", "True", longNote})) << name;
    EXPECT_EQ(rows[1][0], "S\xc3\xa1lvia") << name;
    EXPECT_EQ(rows[1][1], "-3.50") << name;
  }
}

}  // namespace
