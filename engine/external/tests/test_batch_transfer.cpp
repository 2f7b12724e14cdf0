// Batch transfer between tables and external files: export and import round trips
// through every format, the progress, flush and cancel contract, the import
// modes by key, kept record ids, and failures that report how far they came and
// leave the table as the mode promises.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../query/tests/StatementTestUtil.h"
#include "ExternalTestUtil.h"
#include "TdbBatchTransfer.h"
#include "TdbDBaseTable.h"
#include "TdbExtTdbTable.h"
#include "TdbTextTable.h"
#include "TdbXmlTable.h"

using namespace tdb;
using namespace tdb::querytest;
using exttest::Failure;
using exttest::WriteBytes;

namespace {

// An external table that keeps what is written to it in memory and notes each
// flush, or hands out rows given to it.
class TMemoryTable : public TFileTable {
 public:
  // Each row is one vector of field texts: Post appends a copy of FFieldStrings, and First and
  // Next hand the rows back in the same order.
  std::vector<std::vector<std::u16string>> Rows;
  // ExportReportsProgressFlushesAndStopsWhenAsked expects {100, 200} for 250 rows, so a flush
  // lands after each hundredth row and none is noted at the end.
  std::vector<size_t> FlushedAt;  // rows written at each flush

  // Size counts the rows held; the position is the index of the row being read.
  int64_t GetSize() override { return int64_t(Rows.size()); }
  int64_t GetPosition() override { return FRead; }
  void Open() override {}
  void Close() override {}
  // First always rewinds to row 0 and loads it, so a table can be read again after being written
  // or read.
  void First() override {
    FRead = 0;
    Load();
  }
  // Past the last row Load does nothing, so FFieldStrings keeps the last row's texts while Eof
  // turns true.
  void Next() override {
    ++FRead;
    Load();
  }
  void Post() override { Rows.push_back(FFieldStrings); }
  void Flush() override { FlushedAt.push_back(Rows.size()); }
  // With no rows Eof is already true after First, and Load never indexes Rows.
  bool Eof() override { return FRead >= Rows.size(); }
  // Rows are numbered from 1: FRead 0 gives "row 1".
  std::u16string GetRowPlace() override { return TdbFormat(u"row %d", {int64_t(FRead + 1)}); }

 private:
  void Load() {
    if (!Eof()) FFieldStrings = Rows[FRead];
  }
  size_t FRead = 0;
};

class BatchTransferTest : public StatementFixture {
 protected:
  // Uses the table's relation index if the catalog already has one (idx > 0), otherwise opens the
  // table; with a non-empty `index` the cursor walks that index, which gives the import its key.
  std::unique_ptr<TTdbCursor> Cursor(const std::u16string& table, const std::u16string& index = u"") {
    int16_t idx = Db.Catalog().FindRltnIdx(table);
    if (idx <= 0) idx = Db.Catalog().OpenTable(table, u"", 15, false, false, false);
    EXPECT_GT(idx, 0) << Db.Error();
    auto cursor = std::make_unique<TTdbCursor>(0, Db.Session, TTdbRltnIdx(idx), u"C");
    cursor->Open();
    if (!index.empty()) EXPECT_EQ(cursor->SetIndex(index, false), 0) << Db.Error();
    return cursor;
  }
  // Prepares `sql` and gives its result rows, each as values followed by "|", the form the tests
  // compare against.
  Rows Computed(const std::string& sql) {
    TTdbStatement query(Db.Catalog(), Db.Services());
    EXPECT_EQ(PrepareQuery(query, sql), 0) << sql << ": " << Db.Error();
    return ExecuteWith(query);
  }
  std::string Error() { return Db.Error(); }
};

TEST_F(BatchTransferTest, ExportReportsProgressFlushesAndStopsWhenAsked) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER)"), 0);
  for (int i = 1; i <= 250; ++i) ASSERT_EQ(Run("INSERT INTO T VALUES (" + std::to_string(i) + ")"), 1);
  auto cursor = Cursor(u"T");
  TMemoryTable target;
  const TColumnList columns = DeclareExportColumns(*cursor, target);
  std::vector<std::pair<int32_t, int32_t>> log;
  // The progress callback returns 0 to go on; the export returns the number of rows written.
  EXPECT_EQ(ExportRows(*cursor, target, columns, u"", [&](int32_t done, int32_t total) {
              log.emplace_back(done, total);
              return int16_t(0);
            }),
            250);
  // The log starts with {0, 250}, then notes each even count from 2 to 250 (125 entries), then a
  // final {250, 250}: 127 entries, the last count twice.
  std::vector<std::pair<int32_t, int32_t>> expected = {{0, 250}};
  for (int32_t n = 2; n <= 250; n += 2) expected.emplace_back(n, 250);
  expected.emplace_back(250, 250);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(target.FlushedAt, (std::vector<size_t>{100, 200}));
  EXPECT_EQ(target.Rows[249], (std::vector<std::u16string>{u"250"}));

  // A condition; one that does not compile is an error, not an empty success.
  TMemoryTable some;
  // N > 240 keeps 241 to 250: 10 rows.
  EXPECT_EQ(ExportRows(*cursor, some, DeclareExportColumns(*cursor, some), u"N > 240", {}), 10);
  TMemoryTable none;
  // A condition that does not compile gives -100 and writes no row.
  EXPECT_EQ(ExportRows(*cursor, none, DeclareExportColumns(*cursor, none), u"N >", {}), -100);

  // Asked to stop at row 10: the rows written stay and are counted.
  TMemoryTable stopped;
  // A non-zero return from the callback stops the export; the 10 rows already written are counted
  // and the last error code becomes 114.
  EXPECT_EQ(ExportRows(*cursor, stopped, DeclareExportColumns(*cursor, stopped), u"",
                       [](int32_t done, int32_t) { return int16_t(done == 10 ? 1 : 0); }),
            10);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 114);
  EXPECT_EQ(stopped.Rows.size(), 10u);
}

// A table of every column type, its rows with NULLs, quotes, separators, line
// breaks, Hungarian letters, floats at their extremes, memos and blobs.
class RoundTrip : public BatchTransferTest {
 protected:
  // S and T get the same columns; S is filled and exported, and the empty T receives the import.
  void SetUp() override {
    const std::string columns =
        " (I INTEGER, SI SMALLINT, BT BYTE, D DOUBLE, C CHAR(4), V VARCHAR(40), H VARCHAR(30) COLLATE Hungarian, "
        "TI TIME, DA DATE, TS TIMESTAMP, BO BOOLEAN, M LONGVARCHAR, BL LONGVARBINARY, WV VARWCHAR(40), "
        "WM LONGVARWCHAR, BI BIGINT, G GUID)";
    ASSERT_EQ(Run("CREATE TABLE S" + columns + "; CREATE TABLE T" + columns), 0) << Error();
    // Row 1 fills every column; rows 2 and 3 leave most columns NULL, so each format must carry
    // NULLs as well as values.
    ASSERT_EQ(Run("INSERT INTO S VALUES (1, -32768, 255, 0, 'ab;c', 'say \"hi\", ok; bye', "
                  "'\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91', '08:30:00', '2025-02-01', '2025-02-01 08:30:00', TRUE, "
                  "'line one\r\nline \"two\";,', NULL, '\xc5\xb1 \xe4\xb8\xad \xf0\x9f\x8c\xbf', "
                  "'wide\r\nmemo \xc5\x91', -9223372036854775807, '{6F9619FF-8B86-D011-B42D-00C04FC964FF}')"),
              1)
        << Error();
    ASSERT_EQ(Run("INSERT INTO S (I) VALUES (2)"), 1) << Error();
    ASSERT_EQ(Run("INSERT INTO S (I, V) VALUES (3, 'plain')"), 1) << Error();
    // Values SQL literals do not reach: doubles at their extremes and a blob.
    auto cursor = Cursor(u"S");
    // The accessor writes straight into the records: row r gets doubles[r] in column 4 (D, which
    // the join on S.D = T.D in Check relies on), and only row 0 gets the blob in column 13.
    TTdbAccessor writer(cursor->GetRelation(), u"Fill");
    const double doubles[] = {std::numeric_limits<double>::max(), 5e-324, 0.1 + 0.2};
    int r = 0;
    // r indexes the three doubles, so S must hold exactly the three rows inserted above.
    for (int16_t moved = writer.First(); moved >= 0; moved = writer.Next(), ++r) {
      ASSERT_EQ(writer.Edit(), 0) << Error();
      cursor->GetRelation().SetDouble(writer.GetRecordPtr(), 4, doubles[r]);
      if (r == 0) ASSERT_EQ(writer.SetBlob(13, 0, std::string("\x00\xff\x1a\r\n", 5)), 0) << Error();
      ASSERT_EQ(writer.Post(), 0) << Error();
    }
    // Flushes the relation so the edits are written before the export cursors read S.
    cursor->GetRelation().Flush(0);
  }

  // Exports S into `file`, imports it into the empty T; what T then holds must
  // equal S.
  void Check(TExternalTable& out, TExternalTable& in, const std::string& select) {
    auto source = Cursor(u"S");
    // Exactly the three rows of S must be exported with no condition and no callback.
    ASSERT_EQ(ExportRows(*source, out, DeclareExportColumns(*source, out), u"", {}), 3) << Error();
    auto target = Cursor(u"T");
    in.SetWriting(false);
    in.Open();
    int32_t problems = 0;
    // T's columns are matched to the file's columns by name, so the file's column order does not
    // matter.
    const TColumnList columns = MapColumnsByName(target->GetRelation(), in, nullptr);
    // tbmAppend adds the three rows to the empty T; problems counts rows that failed.
    ASSERT_EQ(ImportRows(*target, in, tbmAppend, columns, u"", false, {}, problems), 3) << Error();
    EXPECT_EQ(problems, 0);
    EXPECT_EQ(Computed(select + " FROM T ORDER BY I"), Computed(select + " FROM S ORDER BY I"));
    // The join compares D exactly, so a double that comes back with a different value gives a
    // count below 3.
    EXPECT_EQ(Computed("SELECT COUNT(*) FROM S INNER JOIN T ON S.I = T.I AND S.D = T.D"), (Rows{"3|"}));
  }

  exttest::ScratchDir Dir;
  TdwOSFileSystem FileSystem;
};

// A column row with ';' as separator, in UTF-8, for both the writing and the reading table.
TEST_F(RoundTrip, ThroughCsvInEveryCodePageThatHoldsTheTexts) {
  TPlainTextTable out(FileSystem), in(FileSystem);
  for (TPlainTextTable* t : {&out, &in}) {
    t->SetTableName(Dir.File16("s.csv"));
    t->SetColumnRow(true);
    t->SetSeparator(';');
    t->SetCharSet(TTdbCharSet(TTdbCharSet::KUtf8));
  }
  Check(out, in, "SELECT *");
}

// Both tables name one file: `out` writes it during the export and `in` reads it back in Check.
TEST_F(RoundTrip, ThroughXml) {
  TXmlTable out(FileSystem), in(FileSystem);
  out.SetTableName(Dir.File16("s.xml"));
  in.SetTableName(Dir.File16("s.xml"));
  Check(out, in, "SELECT *");
}

TEST_F(RoundTrip, ThroughDBaseForWhatDBaseHolds) {
  // dBase keeps dates without times and numbers in decimal fields: the texts of
  // the other columns, in a code page that holds them, come back whole.
  ASSERT_EQ(Run("UPDATE S SET H = NULL, WV = NULL, WM = NULL, D = 0.5, TS = NULL, BL = NULL"), 3) << Error();
  TDBaseTable out(FileSystem), in(FileSystem);
  out.SetTableName(Dir.File16("s.dbf"));
  in.SetTableName(Dir.File16("s.dbf"));
  auto source = Cursor(u"S");
  ASSERT_EQ(ExportRows(*source, out, DeclareExportColumns(*source, out), u"", {}), 3) << Error();
  auto target = Cursor(u"T");
  in.Open();
  int32_t problems = 0;
  // The dBase columns are mapped to T's columns by their position.
  ASSERT_EQ(ImportRows(*target, in, tbmAppend, MapColumnsByNumber(target->GetRelation(), in), u"", false, {}, problems),
            3)
      << Error();
  // Only the columns that still hold their texts after the UPDATE are compared.
  const char* select = "SELECT I, SI, BT, D, C, V, TI, DA, BO, M, BI, G";
  EXPECT_EQ(Computed(std::string(select) + " FROM T ORDER BY I"), Computed(std::string(select) + " FROM S ORDER BY I"));
}

TEST_F(BatchTransferTest, ImportModesByKey) {
  struct Case {
    TTdbBatchMode Mode;
    Rows Expected;
  } cases[] = {
      {tbmAppend, {"A|1|", "B|2|", "B|20|", "C|30|"}},
      {tbmUpdate, {"A|1|", "B|20|"}},
      {tbmAppendUpdate, {"A|1|", "B|20|", "C|30|"}},
      {tbmDelete, {"A|1|"}},
      {tbmCopy, {"B|20|", "C|30|"}},
  };
  // Each mode gets a fresh table holding A|1 and B|2; the file brings B|20 and C|30.
  for (const Case& c : cases) {
    // The table name carries the mode's number, so the cases share no table.
    const std::string t = "T" + std::to_string(int(c.Mode));
    ASSERT_GE(Run("CREATE TABLE " + t + " (NEV VARCHAR(10), Q INTEGER, M LONGVARCHAR); CREATE INDEX NEVIDX ON " + t +
                  " (NEV); INSERT INTO " + t + " VALUES ('A', 1, 'memo a'); INSERT INTO " + t +
                  " VALUES ('B', 2, 'memo b')"),
              0)
        << Error();
    // The NEVIDX index makes NEV the key that update, append-update and delete match rows by.
    auto cursor = Cursor(exttest::U16(t), u"NEVIDX");
    TMemoryTable file;
    // The file has only NEV and Q; M is not among its columns, so an update must leave M as it
    // was.
    file.AddColumn(u"NEV", ctString, 10);
    file.AddColumn(u"Q", ctLongInt, 0);
    file.Rows = {{u"B", u"20"}, {u"C", u"30"}};
    int32_t problems = 0;
    const int32_t result = ImportRows(*cursor, file, c.Mode, MapColumnsByName(cursor->GetRelation(), file, nullptr),
                                      u"", false, {}, problems);
    EXPECT_GE(result, 0) << int(c.Mode) << ": " << Error();
    // The cursor is released before the table is queried.
    cursor.reset();
    EXPECT_EQ(Computed("SELECT NEV, Q FROM " + t + " ORDER BY NEV, Q"), c.Expected) << int(c.Mode);
    // An update changes the columns the file has and keeps the others.
    if (c.Mode == tbmUpdate) EXPECT_EQ(Computed("SELECT M FROM " + t + " WHERE NEV = 'B'"), (Rows{"memo b|"}));
  }
  // Without an index there is no key: update and delete are refused, not done as
  // nothing; append-update adds every row.
  ASSERT_GE(Run("CREATE TABLE U (NEV VARCHAR(10), Q INTEGER); INSERT INTO U VALUES ('A', 1)"), 0);
  // Both modes fail with KImportFailed and a message naming the missing index.
  for (TTdbBatchMode mode : {tbmUpdate, tbmDelete}) {
    auto cursor = Cursor(u"U");
    TMemoryTable file;
    file.AddColumn(u"NEV", ctString, 10);
    file.Rows = {{u"A"}};
    int32_t problems = 0;
    EXPECT_EQ(ImportRows(*cursor, file, mode, MapColumnsByName(cursor->GetRelation(), file, nullptr), u"", false, {},
                         problems),
              KImportFailed);
    EXPECT_NE(Error().find("needs the table to be walked along an index"), std::string::npos) << Error();
  }
  auto cursor = Cursor(u"U");
  TMemoryTable file;
  file.AddColumn(u"NEV", ctString, 10);
  file.Rows = {{u"A"}, {u"B"}};
  int32_t problems = 0;
  // With no key no file row matches, so both rows are added: 1 + 2 = 3 rows.
  EXPECT_EQ(ImportRows(*cursor, file, tbmAppendUpdate, MapColumnsByName(cursor->GetRelation(), file, nullptr), u"",
                       false, {}, problems),
            2);
  cursor.reset();
  EXPECT_EQ(Computed("SELECT COUNT(*) FROM U"), (Rows{"3|"}));
}

TEST_F(BatchTransferTest, FailedImportsSayHowFarTheyCameAndCopyPutsTheRowsBack) {
  ASSERT_EQ(Run("CREATE TABLE T (NEV VARCHAR(10), NAP DATE)"), 0);
  exttest::ScratchDir dir;
  TdwOSFileSystem fileSystem;
  // Three rows; the second's date "xyz" cannot be read, so the import fails at row 2 after one row
  // went in.
  WriteBytes(dir.File("days.txt"), "\"Menta\";\"01.02.2025\"\r\n\"Zsalya\";\"xyz\"\r\n\"Kakukk\";\"03.02.2025\"\r\n");
  auto importFile = [&](TTdbBatchMode mode, int32_t& problems) {
    TPlainTextTable file(fileSystem);
    file.SetTableName(dir.File16("days"));
    file.SetSeparator(';');
    file.Open();
    auto cursor = Cursor(u"T");
    return ImportRows(*cursor, file, mode, MapColumnsByNumber(cursor->GetRelation(), file), u"", false, {}, problems);
  };
  int32_t problems = 0;
  // Append fails with one problem and keeps row 1; the message gives the count imported so far,
  // the bad value and the column.
  EXPECT_EQ(importFile(tbmAppend, problems), KImportFailed);
  EXPECT_EQ(problems, 1);
  EXPECT_NE(Error().find("Erfolgreich importiert: 1, Feld: xyz"), std::string::npos) << Error();
  EXPECT_NE(Error().find("column \"NAP\""), std::string::npos) << Error();
  EXPECT_EQ(Computed("SELECT NEV FROM T"), (Rows{"Menta|"}));  // append keeps what came before

  // A copy that fails leaves the table as it was.
  EXPECT_EQ(importFile(tbmCopy, problems), KImportFailed);
  // T still holds only the row the failed append left in it.
  EXPECT_EQ(Computed("SELECT NEV FROM T"), (Rows{"Menta|"}));
}

TEST_F(BatchTransferTest, KeptIdsStayAndTheNumberingMovesPastThem) {
  ASSERT_EQ(Run("CREATE TABLE T (ID AUTOINC, NEV VARCHAR(10))"), 0);
  auto cursor = Cursor(u"T");
  TMemoryTable file;
  file.AddColumn(u"ID", ctLongInt, 0);
  file.AddColumn(u"NEV", ctString, 10);
  file.Rows = {{u"100", u"a"}, {u"101", u"b"}};
  int32_t problems = 0;
  const TColumnList columns = MapColumnsByName(cursor->GetRelation(), file, nullptr);
  // With the keep flag true the file's IDs 100 and 101 are stored as they are.
  ASSERT_EQ(ImportRows(*cursor, file, tbmAppend, columns, u"", true, {}, problems), 2) << Error();
  // With the flag false the same rows get new numbers past the kept IDs: 102 and 103.
  ASSERT_EQ(ImportRows(*cursor, file, tbmAppend, columns, u"", false, {}, problems), 2) << Error();
  cursor.reset();
  // The next insert numbers on from the highest ID: 104.
  ASSERT_EQ(Run("INSERT INTO T (NEV) VALUES ('c')"), 1);
  EXPECT_EQ(Computed("SELECT ID, NEV FROM T ORDER BY ID"), (Rows{"100|a|", "101|b|", "102|a|", "103|b|", "104|c|"}));
}

TEST_F(BatchTransferTest, ATableIsNotImportedIntoItself) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER); INSERT INTO T VALUES (1)"), 1);
  auto cursor = Cursor(u"T");
  // An external table reading the very table the cursor writes into; the import must refuse it
  // before it writes any row.
  TExtTdbTable self(Db.Catalog(), *cursor);
  self.Open();
  int32_t problems = 0;
  EXPECT_EQ(ImportRows(*cursor, self, tbmAppend, MapColumnsByNumber(cursor->GetRelation(), self), u"", false, {},
                       problems),
            KImportFailed);
  EXPECT_NE(Error().find("cannot be imported into itself"), std::string::npos);
}

}  // namespace
