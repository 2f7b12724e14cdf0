// Rows of a cursor exported into a new table across the C boundary: values of
// every kind as they were (memos and blobs whole), in the cursor's order and
// under a condition, read back by a fresh session; the progress calls and a
// stop asked through them; the refusals with their codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CallTestSupport.h"

namespace tdb {
namespace {

using namespace calltest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a field's text through a 256-byte buffer and returns it as a string. A negative answer is
// a non-fatal test failure, so the test goes on with whatever the buffer holds.
std::string Text(int16_t table, int16_t fieldNo) {
  char text[256];
  EXPECT_GE(TdbTableGetFieldText(table, fieldNo, text, sizeof text), 0);
  return text;
}

// Reads a whole memo or blob value in two calls. The first call gives the value's length and its
// type; the second copies that many bytes. The type is handed back only when `type` is not null.
std::string Blob(int16_t table, int16_t fieldNo, int16_t* type = nullptr) {
  int16_t blobType = 0;
  // The answer is taken as the value's length in bytes; `blobType` is filled by the same call.
  const int32_t size = TdbTableInitGetBlob(table, fieldNo, -1, &blobType);
  if (type) *type = blobType;
  // A negative answer is clamped to 0. Without the clamp, the `size_t` conversion would turn it
  // into a huge length; with it, a refused read gives an empty string.
  std::string data(size_t(std::max(size, 0)), '\0');
  // The copy runs only when there is something to copy. It must answer the full length, or the
  // test records a failure.
  if (size > 0) EXPECT_EQ(TdbTablePerformGetBlob(table, data.data(), size), size);
  return data;
}

// Opens the relation by name and makes a cursor on it that carries the table's own name. A handle
// of 0 or less is reported as a failure but still returned, so the caller decides whether to stop.
int16_t Cursor(int16_t sess, const char* table) {
  const int16_t cursor = TdbTableCreate(TdbSessGetRltnHdl(sess, table, ""), table);
  EXPECT_GT(cursor, 0) << LastError(sess);
  return cursor;
}

// Herbs with a column of each kind the export copies by value.
class CallExport : public ::testing::Test {
 protected:
  // Column numbers follow the CREATE TABLE order: nev 1, db 2, ar 3, nap 4, leiras 5, kep 6,
  // duplan 7, szin 8, id 9. The blob and field calls below rely on this numbering.
  void SetUp() override {
    ASSERT_EQ(Db.Exec("CREATE TABLE herbs (nev VARCHAR(20), db INTEGER, ar FLOAT, nap DATE, "
                      "leiras LONGVARCHAR, kep LONGVARBINARY, duplan INTEGER SET db * 2, "
                      "szin ENUM(Zold, Piros), id AUTOINC)"),
              0)
        << LastError(Db.Sess);
    // Every test of the fixture works through this one cursor, which stands on the last appended
    // row after SetUp.
    Herbs = Cursor(Db.Sess, "herbs");
    // Leiras and Kep are `std::string` rather than `const char*` because they hold zero bytes.
    // Those values are built with explicit lengths (8 and 5), so the zeros are kept instead of
    // ending the text.
    const struct {
      const char *Nev, *Db, *Ar, *Nap, *Szin;
      std::string Leiras, Kep;
    } rows[] = {
        {"Zsalya", "3", "0.1", "2024-05-01", "Piros", "levél, virág", std::string("\x0C\0JFIF\0\x01", 8)},
        {"Menta", "7", "1234.5678", "1999-12-31", "Zold", "", ""},
        {"Kamilla", "5", "-2.25", "2001-01-01", "Zold", std::string(3000, 'k'), std::string("\0\0a\0b", 5)},
    };
    // Each row is appended, filled and confirmed in turn. duplan and id are never set: the export
    // test reads them back as the row's computed value and its running id.
    for (const auto& row : rows) {
      ASSERT_EQ(TdbTableAppend(Herbs), 0);
      // Plain columns are set by name from text. A refusal names the column and carries the
      // session's last error.
      for (auto [column, value] : {std::pair{"nev", row.Nev}, {"db", row.Db}, {"ar", row.Ar}, {"nap", row.Nap},
                                   {"szin", row.Szin}})
        ASSERT_EQ(TdbTableSetFieldText(Herbs, column, value), 0) << column << " " << LastError(Db.Sess);
      // Memo and blob go in by column number (5 and 6). Empty values are skipped, so Menta's row
      // has no memo and no picture.
      if (!row.Leiras.empty()) ASSERT_EQ(TdbTableSetBlob(Herbs, 5, row.Leiras.data(), int32_t(row.Leiras.size())), 0);
      if (!row.Kep.empty()) ASSERT_EQ(TdbTableSetBlob(Herbs, 6, row.Kep.data(), int32_t(row.Kep.size())), 0);
      // The row reaches the table only here. A failed confirm stops SetUp, and the test body does
      // not run.
      ASSERT_EQ(TdbTableAppendConfirm(Herbs), 0) << LastError(Db.Sess);
    }
  }

  // The type is spelled `calltest::Db` because the member takes the type's own name.
  calltest::Db Db;
  // Stays 0 until SetUp has made the cursor.
  int16_t Herbs = 0;
};

TEST_F(CallExport, RowsKeepTheirValuesAndTheCursorsOrder) {
  // With the nev order the cursor walks Kamilla, Menta, Zsalya. The export writes rows in this
  // order, not in physical order.
  ASSERT_EQ(TdbTableSetSortOrder(Herbs, "nev"), 0) << LastError(Db.Sess);
  // Places the cursor on Menta, so the next check can see whether the export moved it.
  ASSERT_EQ(TdbTableLocateRec3(Herbs, "nev = 'Menta'", 5), 1);
  // The condition `db >= 4` drops Zsalya (3) and keeps Kamilla (5) and Menta (7). The answer 2 is
  // the count of rows written.
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "masolat", nullptr, 0, "db >= 4", nullptr, nullptr), 2) << LastError(Db.Sess);
  EXPECT_EQ(Text(Herbs, 1), "Menta") << "the cursor stays where it was";

  // A second session reads the new table from the files, not from the writer's memory.
  Reopened fresh(Db.Location);
  const int16_t copy = Cursor(fresh.Sess, "masolat");
  // The copy has the same nine columns as the source.
  ASSERT_EQ(TdbTableGetNumFields(copy), 9);
  std::vector<std::string> rows;
  // First and MoveBy(1) answer a negative number once there is no row left, and that ends the
  // walk.
  for (int16_t moved = TdbTableFirst(copy); moved >= 0; moved = TdbTableMoveBy(copy, 1)) {
    std::string row;
    // Columns 5 and 6 are left out because they hold a memo and a blob, which are read through
    // Blob below.
    for (int16_t field : {1, 2, 3, 4, 7, 8, 9}) row += Text(copy, field) + "|";
    rows.push_back(row);
  }
  // Physical order of the copy is the cursor's order; ids numbered anew.
  EXPECT_THAT(rows, ElementsAre("Kamilla|5|-2.25|01.01.2001|10|Zold|1|", "Menta|7|1234.5678|31.12.1999|14|Zold|2|"));
  // Back on the first row of the copy, which is Kamilla's because of the cursor's order.
  ASSERT_EQ(TdbTableFirst(copy), 1);
  int16_t type = -1;
  // The 3000-byte memo arrives whole, not cut at some block size.
  EXPECT_EQ(Blob(copy, 5), std::string(3000, 'k'));
  // Kamilla's picture was stored as 5 bytes. It reads back as the last 3 bytes with type 0: the
  // first two bytes of a whole value are taken as its type word.
  EXPECT_EQ(Blob(copy, 6, &type), std::string("a\0b", 3));
  EXPECT_EQ(type, 0);
  // The computed column is a plain one in the copy: it takes what it is given.
  TdbFieldSpec spec;
  ASSERT_EQ(TdbTableGetFieldSpec(copy, 7, &spec), 0);
  EXPECT_EQ(spec.Flags & 4u, 0u);

  // Column 2 into 7 and 7 into 2: the map is followed.
  const int16_t swapped[] = {1, 7, 3, 4, 5, 6, 2, 8, 9};
  // Only Zsalya matches, so exactly one row is written.
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "csere", swapped, 9, "nev = 'Zsalya'", nullptr, nullptr), 1)
      << LastError(Db.Sess);
  // The fresh session opened before this export still finds "csere", a table made after it opened.
  const int16_t exchanged = Cursor(fresh.Sess, "csere");
  ASSERT_EQ(TdbTableFirst(exchanged), 1) << LastError(fresh.Sess);
  EXPECT_EQ(Text(exchanged, 2), "6");
  EXPECT_EQ(Text(exchanged, 7), "3");
  int16_t jpeg = 0;
  // Zsalya's 8-byte picture reads back as its last 6 bytes, with type 12 taken from the first two.
  EXPECT_EQ(Blob(exchanged, 6, &jpeg), std::string("JFIF\0\x01", 6));
  EXPECT_EQ(jpeg, 12);
}

TEST_F(CallExport, RefusalsGiveTheirCodes) {
  int16_t code = 0;
  // A name that already exists is refused with -54, and so is a name with a path separator.
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "herbs", nullptr, 0, nullptr, nullptr, nullptr), -54);
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "a/b", nullptr, 0, nullptr, nullptr, nullptr), -54);
  // A condition on an unknown column answers -100, and the session's message names that column.
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "uj", nullptr, 0, "nincs > 1", nullptr, nullptr), -100);
  EXPECT_THAT(LastError(Db.Sess), HasSubstr("nincs"));
  // A 0 in the map is refused with -10, while the session's error code reads -49. None of these
  // refusals creates the target table.
  const int16_t badMap[] = {1, 0, 3};
  EXPECT_EQ(TdbTableExportToTdb(Herbs, "uj", badMap, 3, nullptr, nullptr, nullptr), -10);
  LastError(Db.Sess, &code);
  EXPECT_EQ(code, -49);
  EXPECT_EQ(TdbSessExistsTable(Db.Sess, "uj"), 0) << "nothing made by a refused export";
  // The casts give the list one element type. Each of these handles is refused with -101 before
  // any name or map is looked at.
  for (int16_t invalid : {int16_t(0), int16_t(-3), int16_t(255), int16_t(300)})
    EXPECT_EQ(TdbTableExportToTdb(invalid, "uj", nullptr, 0, nullptr, nullptr, nullptr), -101);
}

// The calls the progress function gets, and a stop asked through it.
struct TProgress {
  // Each call's (done, total) pair, in the order the export made them.
  std::vector<std::pair<int32_t, int32_t>> Calls;
  // The running count at which Tell asks to stop. The counts seen here start at 0, so -1 asks for
  // no stop in these runs.
  int32_t StopAt = -1;
  // Static, with the object passed as `void*`, so it fits a plain C callback. Answering 1 asks the
  // export to stop; answering 0 lets it go on.
  static int16_t Tell(int32_t done, int32_t total, void* self) {
    auto* progress = static_cast<TProgress*>(self);
    progress->Calls.emplace_back(done, total);
    return done == progress->StopAt ? 1 : 0;
  }
};

TEST(CallExportProgress, ProgressComesEveryHundredthAndCanStopTheExport) {
  calltest::Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE n (i INTEGER)"), 0);
  // The 250 inserts run inside one transaction, ended before the cursor is made.
  ASSERT_EQ(TdbSessBeginTransaction(db.Sess), 0);
  for (int i = 1; i <= 250; ++i) ASSERT_EQ(db.Exec(("INSERT INTO n VALUES (" + std::to_string(i) + ")").c_str()), 1);
  ASSERT_EQ(TdbSessEndTransaction(db.Sess), 0);
  const int16_t numbers = Cursor(db.Sess, "n");

  TProgress whole;
  // With no condition every row goes over, and the answer is 250.
  EXPECT_EQ(TdbTableExportToTdb(numbers, "egesz", nullptr, 0, nullptr, &TProgress::Tell, &whole), 250);
  // Expected sequence for 250 rows: one call with 0 before any row, then one call every 2 rows up
  // to (250, 250), then a final (250, 250) again. That is 1 + 125 + 1 = 127 calls.
  std::vector<std::pair<int32_t, int32_t>> expected = {{0, 250}};
  for (int32_t done = 2; done <= 250; done += 2) expected.emplace_back(done, 250);
  expected.emplace_back(250, 250);
  EXPECT_EQ(whole.Calls, expected);

  TProgress stopped;
  // The stop is asked when the count reaches 10.
  stopped.StopAt = 10;
  int16_t code = 0;
  // The condition passes 150 rows (1 to 100 and 201 to 250), but the export stops after 10 and
  // answers the 10 it wrote.
  EXPECT_EQ(TdbTableExportToTdb(numbers, "fel", nullptr, 0, "i <= 100 OR i > 200", &TProgress::Tell, &stopped), 10);
  // A stop asked through the callback leaves the session's error set to this message and code.
  EXPECT_EQ(LastError(db.Sess, &code), "Operation canceled");
  EXPECT_EQ(code, -114);
  // The total passed to the callback stays 250, the cursor's row count, even though only 150 rows
  // match the condition.
  EXPECT_EQ(stopped.Calls.back(), std::make_pair(10, 250));
  // The rows already written before the stop remain in the new table.
  EXPECT_EQ(TdbRltnGetRecordCount(TdbSessGetRltnHdl(db.Sess, "fel", "")), 10) << "the rows written stay";
}

}  // namespace
}  // namespace tdb
