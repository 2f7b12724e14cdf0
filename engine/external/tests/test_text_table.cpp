// Delimited text files: fields split, quoted and trimmed as read, quoted and
// separated as written, code pages converted byte for byte, and broken input
// refused with the file, the line and the column. Python's csv module reads what
// we write to the same rows.
#include <gtest/gtest.h>

#include "ExternalTestUtil.h"
#include "TdbTextTable.h"

using namespace tdb;
using namespace tdb::exttest;

namespace {

class TextTableTest : public ::testing::Test {
 protected:
  // A table over the scratch file `name` holding `bytes` (unless empty).
  std::unique_ptr<TPlainTextTable> Over(const std::string& bytes, char separator = ';', bool columnRow = false,
                                        uint16_t codePage = 1252, const std::string& name = "data.csv") {
    if (!bytes.empty()) WriteBytes(Dir.File(name), bytes);
    auto table = std::make_unique<TPlainTextTable>(FileSystem);
    table->SetTableName(Dir.File16(name));
    table->SetSeparator(separator);
    table->SetColumnRow(columnRow);
    table->SetCharSet(TTdbCharSet(codePage));
    return table;
  }
  // Writes `rows` under `columns` to data.csv; gives the file's bytes.
  std::string Write(TPlainTextTable& table, const Row& columns, const Table& rows) {
    table.SetWriting(true);
    for (const std::string& c : columns) table.AddColumn(U16(c), 1, 0);
    table.Open();
    for (const Row& row : rows) {
      table.Append();
      for (size_t c = 0; c < row.size(); ++c) table.SetFieldString(int32_t(c), U16(row[c]));
      table.Post();
    }
    table.Close();
    return ReadBytes(Dir.File("data.csv"));
  }

  ScratchDir Dir;
  TdwOSFileSystem FileSystem;
};

TEST_F(TextTableTest, FieldsAreSplitQuotedAndTrimmedAsRead) {
  // Quoted separators and doubled quotes, blanks around unquoted fields, a quoted
  // CR LF inside one field, empty lines, a 0 byte, a short line padded.
  const std::string file = std::string("a;\"b;\"\"c\"\"\";  d\r\n\r\n\r\n") + "\"x\r\ny\";2;3\n" +
                           std::string("n\0l", 3) + ";;\"q\"  junk \r\n" + "only\r\n";
  auto table = Over(file);
  table->Open();
  EXPECT_EQ(ColumnNames(*table), (Row{"Column1", "Column2", "Column3"}));
  EXPECT_EQ(ReadAll(*table), (Table{{"a", "b;\"c\"", "d"}, {"x\r\ny", "2", "3"}, {"n l", "", "q"}, {"only", "", ""}}));

  // With a column row its names are the columns'; the rows follow it.
  auto named = Over("Name,\"Price \"\r\nMenta,1.5\r\n", ',', true);
  named->Open();
  EXPECT_EQ(ColumnNames(*named), (Row{"Name", "Price "}));
  EXPECT_EQ(ReadAll(*named), (Table{{"Menta", "1.5"}}));
}

TEST_F(TextTableTest, BrokenLinesAreRefusedWithTheFileAndLine) {
  struct Case {
    std::string Bytes;
    std::string Message;  // what the refusal must contain
  } cases[] = {
      {"a;b\r\nc;\"open\r\nd;e\r\n", "data.csv: line 2: the quote that opens field 2 is never closed"},
      {"a;b\r\nc;d;e\r\n", "line 2 has 3 fields, but the file has 2 columns"},
  };
  for (const Case& c : cases) {
    auto table = Over(c.Bytes);
    int16_t code = 0;
    EXPECT_NE(Failure([&] { ReadAll(*table); }, &code).find(c.Message), std::string::npos)
        << Failure([&] { ReadAll(*table); });
    EXPECT_EQ(code, 8);
  }
  // Bytes that are not UTF-8 in a UTF-8 file: the line and the column are named.
  auto utf8 = Over("\xEF\xBB\xBFk;v\r\n1;ok\r\n2;bad\xC3(\r\n", ';', true, TTdbCharSet::KUtf8);
  const std::string message = Failure([&] { ReadAll(*utf8); });
  EXPECT_NE(message.find("line 3, column \"v\": the text is not valid UTF-8"), std::string::npos) << message;
}

TEST_F(TextTableTest, FieldsAreQuotedAndSeparatedAsWritten) {
  auto table = Over("");
  EXPECT_EQ(Write(*table, {"A", "B", "C"}, {{"12", "", "x\"y"}}), "\"12\";;\"x\"\"y\"\r\n");

  // Quoting only where needed; a column row first.
  auto some = Over("", ',', true);
  some->SetQuoteAll(false);
  EXPECT_EQ(Write(*some, {"K", "V"}, {{"1", "a,b"}, {"2", " pad"}, {"3", "line\r\nbreak"}, {"4", "plain"}}),
            "K,V\r\n1,\"a,b\"\r\n2,\" pad\"\r\n3,\"line\r\nbreak\"\r\n4,plain\r\n");

  // Without a quote character a field that needs one cannot be written.
  auto bare = Over("", ';');
  bare->SetQuote(0);
  int16_t code = 0;
  const std::string message = Failure([&] { Write(*bare, {"A"}, {{"fine"}, {"a;b"}}); }, &code);
  EXPECT_NE(message.find("field 1 cannot be written without a quote character"), std::string::npos) << message;
  EXPECT_EQ(code, 9);
}

TEST_F(TextTableTest, CodePagesConvertByteForByte) {
  // OEM bytes read as their letters and are written back identically.
  auto oem = Over("\x94\x81\x84;\x8e\r\n", ';', false, 850);
  EXPECT_EQ(ReadAll(*oem), (Table{{"\xc3\xb6\xc3\xbc\xc3\xa4", "\xc3\x84"}}));
  auto oemOut = Over("", ';', false, 850);
  EXPECT_EQ(Write(*oemOut, {"A", "B"}, {{"\xc3\xb6\xc3\xbc\xc3\xa4", "\xc3\x84"}}), "\"\x94\x81\x84\";\"\x8e\"\r\n");

  // Hungarian letters in 1250 and UTF-8 round trip; 1252 refuses them by name.
  const Row hungarian = {"\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91"};
  for (uint16_t page : {uint16_t(1250), TTdbCharSet::KUtf8}) {
    auto table = Over("", ';', false, page);
    Write(*table, {"N"}, {hungarian});
    EXPECT_EQ(ReadAll(*table), (Table{hungarian})) << page;
  }
  auto western = Over("", ';', false, 1252);
  int16_t code = 0;
  const std::string message = Failure([&] { Write(*western, {"N"}, {{"ok"}, hungarian}); }, &code);
  EXPECT_NE(message.find("line 2, column \"N\": the character \"\xc5\xb1\" (U+0171) has no place in code page 1252"),
            std::string::npos)
      << message;
  EXPECT_EQ(code, 44);
}

TEST_F(TextTableTest, PythonCsvReadsWhatWeWrite) {
  auto table = Over("", ',', true, TTdbCharSet::KUtf8);
  const Table rows = {{"1", "plain", "with \"quotes\""},
                      {"2", "comma, and\r\nCR LF", "\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91 \xf0\x9f\x8c\xbf"},
                      {"3", "", " leading blank"}};
  Write(*table, {"K", "A", "B"}, rows);
  const std::string script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    print(json.dumps(list(csv.reader(f)), ensure_ascii=False))\n";
  EXPECT_EQ(RunPython(script, Dir.File("data.csv")),
            "[[\"K\", \"A\", \"B\"], [\"1\", \"plain\", \"with \\\"quotes\\\"\"], [\"2\", \"comma, and\\r\\nCR LF\", "
            "\"\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91 \xf0\x9f\x8c\xbf\"], [\"3\", \"\", \" leading blank\"]]\n");
}

}  // namespace
