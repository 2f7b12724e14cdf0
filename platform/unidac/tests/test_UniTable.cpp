// Tables against a real MariaDB server: the client-side filter over rows whose
// column kinds the server reports, refresh after another client's changes,
// edit/post by key, master-detail, and blob streams.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Uni.h"
#include "UniTestSupport.h"

namespace {

using namespace unidac;
using unitest::ScratchDatabase;

// The column order matches the value order in every row of kCampaignRows.
constexpr const char* kCampaignColumns =
    "(AZON, DATKEZD, DATVEG, NAPIMEGJKEZDTIME, NAPIMEGJVEGETIME, TIP, VASARNAP, HETFO, KEDD, "
    "SZERDA, CSUTORTOK, PENTEK, SZOMBAT, HATRALEVOKLIKK, MEGJELENITVE, KLIKKELVE)";

// Campaigns around Tuesday 2024-03-05 14:07; the comment says why each is or is not due then.
constexpr const char* kCampaignRows =
    "(1, '2024-03-01', '2024-03-31', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // due
    "(2, '2024-03-05', '2024-03-10', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // starts today
    "(3, '2024-02-01', '2024-03-05', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // ends today
    "(4, '2024-02-01', '2024-03-04', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // ended
    "(5, '2024-03-06', '2024-03-31', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // not begun
    "(6, '2024-03-01', '2024-03-31', '14:07:00', '18:00:00', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // window opens now
    "(7, '2024-03-01', '2024-03-31', '08:00:00', '14:07:00', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // window closes now
    "(8, '2024-03-01', '2024-03-31', '08:00:00', '14:06:59', 1, 1,1,1,1,1,1,1, 10, 0, 0),"   // window closed
    "(9, '2024-03-01', '2024-03-31', '00:00:00', '23:59:59', 1, 1,1,0,1,1,1,1, 10, 0, 0),"   // not on Tuesdays
    "(10, '2024-03-01', '2024-03-31', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, 0, 0, 0),"   // no clicks left
    "(11, '2024-03-01', '2024-03-31', '00:00:00', '23:59:59', 3, 1,1,1,1,1,1,1, 10, 0, 0),"  // a popup
    "(12, '2024-03-01', '2024-03-31', '00:00:00', '23:59:59', 1, 1,1,1,1,1,1,1, NULL, 5, 2)";  // clicks unknown

// Walks from First to Eof, so it moves the cursor and leaves the table at Eof; it returns the AZON
// values the current filter lets through.
std::set<int> VisibleIds(TUniTable& table) {
  std::set<int> ids;
  for (table.First(); !table.GetEof(); table.Next()) {
    ids.insert(table.FieldByName("AZON").GetAsInteger());
  }
  return ids;
}

// Each test gets its own scratch database named after the test, holding the twelve campaigns, plus
// a connection to it and FCampaigns, which is configured but not yet opened.
class UniTableTest : public ::testing::Test {
 protected:
  // FDb is built here, before SetUp runs, so its database and schema exist by the time SetUp
  // inserts the rows and connects.
  UniTableTest() : FDb(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  void SetUp() override {
    FDb.Exec(std::string("INSERT INTO tbl_Hdetes_sum ") + kCampaignColumns + " VALUES " +
             kCampaignRows);
    unitest::Configure(FConnection, FDb.Name());
    FConnection.SetConnected(true);
    FCampaigns.SetTableName("tbl_Hdetes_sum");
    FCampaigns.SetIndexFieldNames("AZON");
    // AZON is the key that Edit and Post use to find the server row being written back.
    FCampaigns.SetKeyFields("AZON");
  }

  // Declaration order matters: FCampaigns takes FConnection's address, and destruction in reverse
  // order removes the table before the connection and drops the database last.
  ScratchDatabase FDb;
  TUniConnection FConnection;
  TUniTable FCampaigns{&FConnection};
};

// The due text is the one DueFilter would build for kind 1 at 14:07 on Tuesday 2024-03-05. Rows 6
// and 7 pass because both bounds are inclusive; row 8 fails because 14:06:59 < 14:07.
TEST_F(UniTableTest, FilterSelectsTheRowsItDescribes) {
  const std::string due =
      "(DATKEZD <= '2024.03.05') and (DATVEG >= '2024.03.05') and "
      "(NAPIMEGJKEZDTIME <= '14:07') and (NAPIMEGJVEGETIME >='14:07') and (TIP = 1) and "
      "(KEDD = true) and (HATRALEVOKLIKK > 0)";
  struct Case {
    std::string Filter;
    std::set<int> Expected;
  };
  // The cases mix date forms (2024-03-05, 2024.03.05, 2024.03.06.), time forms (14:07:00, 08.00),
  // quoted numbers, lower-case names, brackets and !=. In "AZON >= 2.5 and AZON <= 4 OR AZON =
  // -1", and binds tighter than or, which gives {3, 4}. "> '08.00'" gives only 6, because rows 7
  // and 8 start exactly at 08:00.
  const std::vector<Case> cases = {
      {due, {1, 2, 3, 6, 7}},
      {"DATVEG < '2024-03-05'", {4}},
      {"DATKEZD = '2024.03.06.'", {5}},
      {"NAPIMEGJVEGETIME < '14:07:00'", {8}},
      {"NAPIMEGJKEZDTIME > '08.00'", {6}},
      {"(TIP = '3') or (KEDD = false)", {9, 11}},
      {"not (HATRALEVOKLIKK > 0) and tip <> 3", {10, 12}},  // NULL > 0 is false
      {"HATRALEVOKLIKK IS NULL", {12}},
      {"[MEGJELENITVE] >= 5 AND KLIKKELVE != 0", {12}},
      {"AZON >= 2.5 and AZON <= 4 OR AZON = -1", {3, 4}},
      {"NOT KEDD", {9}},
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  FCampaigns.Open();
  FCampaigns.SetFiltered(true);
  for (const Case& c : cases) {
    FCampaigns.SetFilter(c.Filter);
    EXPECT_EQ(VisibleIds(FCampaigns), c.Expected) << c.Filter;
    // The record count follows the filter, not the fetched row total.
    EXPECT_EQ(FCampaigns.GetRecordCount(), static_cast<int>(c.Expected.size())) << c.Filter;
  }
  // Switching the filter off shows every row again; switching it on applies the text.
  FCampaigns.SetFilter(due);
  // The due text is still set, so the count is 12 while the filter is off and 5 once it is on
  // again.
  FCampaigns.SetFiltered(false);
  EXPECT_EQ(FCampaigns.GetRecordCount(), 12);
  FCampaigns.SetFiltered(true);
  EXPECT_EQ(FCampaigns.GetRecordCount(), 5);
}

TEST_F(UniTableTest, BadFiltersRaiseAndKeepTheTableUsable) {
  FCampaigns.Open();
  FCampaigns.SetFiltered(true);
  FCampaigns.SetFilter("TIP = 3");
  for (const char* bad : {"(TIP = 1", "TIP = 'x", "TIP === 1", "TIP = 1 and", "and TIP = 1",
                          "NOSUCH = 1", "DATKEZD <= '2024.13.05'", "NAPIMEGJKEZDTIME < 'noon'",
                          "TIP = 'one'", "KEDD = 'maybe' or", "DATKEZD = true"}) {
    // While the filter is on, each bad text is refused at SetFilter and the previous text stays in
    // force, as the next two checks show.
    EXPECT_THROW(FCampaigns.SetFilter(bad), EUniError) << bad;
  }
  EXPECT_EQ(FCampaigns.GetFilter(), "TIP = 3");
  EXPECT_EQ(VisibleIds(FCampaigns), std::set<int>{11});

  // An unknown field is found when the filter meets the columns.
  FCampaigns.SetFiltered(false);
  // While the filter is off, the text is accepted; the unknown field is reported only when the
  // filter is switched on, and Filtered then stays false.
  FCampaigns.SetFilter("NOSUCH = 1");
  EXPECT_THROW(FCampaigns.SetFiltered(true), EUniError);
  EXPECT_FALSE(FCampaigns.GetFiltered());
  // On a closed table no text is checked, even with Filtered on, and only the last text set before
  // Open applies: KEDD = false gives {9}.
  FCampaigns.Close();
  FCampaigns.SetFilter("TIP = 1");
  FCampaigns.SetFiltered(true);
  FCampaigns.SetFilter("NOSUCH = 1");
  FCampaigns.SetFilter("KEDD = false");
  FCampaigns.Open();
  EXPECT_EQ(VisibleIds(FCampaigns), std::set<int>{9});
}

TEST_F(UniTableTest, NavigationAndFieldConversions) {
  FCampaigns.SetFilter("TIP = 1 and HATRALEVOKLIKK > 0");
  FCampaigns.SetFiltered(true);
  FCampaigns.Open();
  // Kind 1 with clicks left matches AZON 1 to 9; 10 has none, 11 is a popup, and 12's NULL fails
  // the comparison.
  ASSERT_EQ(FCampaigns.GetRecordCount(), 9);
  EXPECT_TRUE(FCampaigns.GetBof());
  // MoveBy returns the number of steps actually taken: from row 1, three steps land on AZON 4,
  // which is RecNo 4.
  EXPECT_EQ(FCampaigns.MoveBy(3), 3);
  EXPECT_EQ(FCampaigns.FieldByName("AZON").GetAsInteger(), 4);
  EXPECT_EQ(FCampaigns.GetRecNo(), 4);
  // Only 5 steps remain from row 4, so the cursor stops on the last row, 9, and sets Eof; the
  // field name is matched regardless of case.
  EXPECT_EQ(FCampaigns.MoveBy(100), 5);
  EXPECT_TRUE(FCampaigns.GetEof());
  EXPECT_EQ(FCampaigns.FieldByName("azon").GetAsInteger(), 9);
  // Moving back from row 9 takes at most 8 steps, to row 1.
  EXPECT_EQ(FCampaigns.MoveBy(-100), -8);
  EXPECT_TRUE(FCampaigns.GetBof());
  FCampaigns.Last();
  EXPECT_TRUE(FCampaigns.GetEof());
  EXPECT_TRUE(FCampaigns.Locate("AZON", "6"));
  // Locate searches only the rows the filter lets through. A failed Locate leaves the cursor on 6.
  EXPECT_FALSE(FCampaigns.Locate("AZON", "11"));  // filtered out
  EXPECT_EQ(FCampaigns.FieldByName("AZON").GetAsString(), "6");

  TUniField& start = FCampaigns.FieldByName("NAPIMEGJKEZDTIME");
  EXPECT_EQ(start.GetDataType(), ftTime);
  // A time reads as a fraction of a day: 14:07 is 847 / 1440.
  EXPECT_DOUBLE_EQ(start.GetAsDateTime(), (14 * 60 + 7) / 1440.0);
  TUniField& first = FCampaigns.FieldByName("DATKEZD");
  EXPECT_EQ(first.GetDataType(), ftDate);
  EXPECT_EQ(first.GetAsString(), "2024-03-01");
  EXPECT_DOUBLE_EQ(first.GetAsDateTime(), 45352.0);  // days since 1899-12-30
  TUniField& tuesday = FCampaigns.FieldByName("KEDD");
  EXPECT_EQ(tuesday.GetDataType(), ftBoolean);
  EXPECT_TRUE(tuesday.GetAsBoolean());
  EXPECT_EQ(tuesday.GetAsString(), "True");
  EXPECT_THROW(FCampaigns.FieldByName("NOSUCH"), EUniError);
  EXPECT_EQ(FCampaigns.FindField("NOSUCH"), nullptr);
  // A date does not convert to an integer, and no field can be written outside edit mode.
  EXPECT_THROW(first.GetAsInteger(), EUniError);
  EXPECT_THROW(first.SetAsString("2024-01-01"), EUniError);  // not in edit mode

  // Changing the text while the filter is on reapplies it at once; the current row becomes 12,
  // whose NULL reads as integer 0.
  FCampaigns.SetFilter("AZON = 12");
  EXPECT_TRUE(FCampaigns.FieldByName("HATRALEVOKLIKK").GetIsNull());
  EXPECT_EQ(FCampaigns.FieldByName("HATRALEVOKLIKK").GetAsInteger(), 0);
  FCampaigns.SetFilter("AZON = 99");
  // With no rows visible, the table is empty and at Eof, its fields read as null, and Edit is
  // refused.
  EXPECT_TRUE(FCampaigns.IsEmpty());
  EXPECT_TRUE(FCampaigns.GetEof());
  EXPECT_TRUE(FCampaigns.FieldByName("AZON").GetIsNull());
  EXPECT_THROW(FCampaigns.Edit(), EUniError);
  // Fields outlive a close: they read as null meanwhile and follow the table again.
  TUniField& azon = FCampaigns.FieldByName("AZON");
  FCampaigns.Close();
  // A closed table counts no rows and refuses navigation.
  EXPECT_EQ(FCampaigns.GetRecordCount(), 0);
  EXPECT_THROW(FCampaigns.First(), EUniError);
  EXPECT_TRUE(azon.GetIsNull());
  EXPECT_THROW(azon.SetAsInteger(1), EUniError);
  // A filter set while the table is closed applies on Open, and the kept field reference reads the
  // new current row.
  FCampaigns.SetFilter("AZON = 5");
  FCampaigns.Open();
  EXPECT_EQ(azon.GetAsInteger(), 5);
}

TEST_F(UniTableTest, RefreshShowsWhatAnotherClientChanged) {
  FCampaigns.SetFilter("TIP = 1 and HATRALEVOKLIKK > 0");
  FCampaigns.SetFiltered(true);
  FCampaigns.Open();
  ASSERT_TRUE(FCampaigns.Locate("AZON", "7"));
  // These updates go through FDb's own connection, which stands for another client.
  FDb.Exec("UPDATE tbl_Hdetes_sum SET HATRALEVOKLIKK = 0 WHERE AZON = 1");
  FDb.Exec("UPDATE tbl_Hdetes_sum SET TIP = 1 WHERE AZON = 11");
  FDb.Exec("UPDATE tbl_Hdetes_sum SET MEGJELENITVE = 41 WHERE AZON = 7");
  EXPECT_EQ(FCampaigns.GetRecordCount(), 9);  // rows are fetched, not live
  FCampaigns.Refresh();
  // After the refresh, 1 drops out (no clicks left), 11 enters (now kind 1), and 7 stays.
  EXPECT_EQ(VisibleIds(FCampaigns), (std::set<int>{2, 3, 4, 5, 6, 7, 8, 9, 11}));
  ASSERT_TRUE(FCampaigns.Locate("AZON", "7"));
  FDb.Exec("DELETE FROM tbl_Hdetes_sum WHERE AZON = 2");
  // Even after row 2 is deleted, the refresh returns to AZON 7, which shows the other client's
  // value 41; 8 rows remain.
  FCampaigns.Refresh();  // stays on the same campaign
  EXPECT_EQ(FCampaigns.FieldByName("AZON").GetAsInteger(), 7);
  EXPECT_EQ(FCampaigns.FieldByName("MEGJELENITVE").GetAsInteger(), 41);
  EXPECT_EQ(FCampaigns.GetRecordCount(), 8);
}

TEST_F(UniTableTest, EditPostRaisesCountersFromTheServersValue) {
  FCampaigns.Open();
  ASSERT_TRUE(FCampaigns.Locate("AZON", "12"));
  // Another client counts displays meanwhile; the edit starts from its value.
  FDb.Exec("UPDATE tbl_Hdetes_sum SET MEGJELENITVE = MEGJELENITVE + 3 WHERE AZON = 12");
  FCampaigns.Edit();
  EXPECT_EQ(FCampaigns.GetState(), dsEdit);
  TUniField& shown = FCampaigns.FieldByName("MEGJELENITVE");
  shown.SetAsInteger(shown.GetAsInteger() + 1);
  TUniField& left = FCampaigns.FieldByName("HATRALEVOKLIKK");
  left.SetAsInteger(left.GetAsInteger() - 1);  // null counts as 0
  FCampaigns.Post();
  EXPECT_EQ(FCampaigns.GetState(), dsBrowse);
  EXPECT_EQ(FDb.Scalar("SELECT MEGJELENITVE FROM tbl_Hdetes_sum WHERE AZON = 12"), "9");
  EXPECT_EQ(FDb.Scalar("SELECT HATRALEVOKLIKK FROM tbl_Hdetes_sum WHERE AZON = 12"), "-1");
  // Row 11 keeps 0, so Post wrote only the row with key 12.
  EXPECT_EQ(FDb.Scalar("SELECT MEGJELENITVE FROM tbl_Hdetes_sum WHERE AZON = 11"), "0");
  EXPECT_EQ(shown.GetAsInteger(), 9);

  // Cancel writes nothing; moving away from an edit posts it.
  FCampaigns.Edit();
  shown.SetAsInteger(1000);
  // Cancel drops the pending 1000 and restores the posted 9.
  FCampaigns.Cancel();
  EXPECT_EQ(shown.GetAsInteger(), 9);
  FCampaigns.First();
  FCampaigns.Edit();
  FCampaigns.FieldByName("KLIKKELVE").SetAsInteger(5);
  FCampaigns.FieldByName("VASARNAP").SetAsBoolean(false);
  FCampaigns.FieldByName("DATVEG").SetAsString("2024-04-30");
  // Moving away while in edit mode posts row 1 first (the boolean is stored as 0), and the cursor
  // then sits on AZON 2.
  FCampaigns.Next();
  EXPECT_EQ(FDb.Scalar("SELECT CONCAT_WS('/', KLIKKELVE, VASARNAP, DATVEG) FROM tbl_Hdetes_sum "
                       "WHERE AZON = 1"),
            "5/0/2024-04-30");
  EXPECT_EQ(FCampaigns.FieldByName("AZON").GetAsInteger(), 2);

  // A row deleted by another client cannot be edited.
  FDb.Exec("DELETE FROM tbl_Hdetes_sum WHERE AZON = 2");
  // Edit rereads the row by its key, so a row deleted on the server raises and leaves the table in
  // browse mode.
  EXPECT_THROW(FCampaigns.Edit(), EUniError);
  EXPECT_EQ(FCampaigns.GetState(), dsBrowse);
  // A value the column cannot take is refused before it reaches the server.
  FCampaigns.Next();
  FCampaigns.Edit();
  // The text is no value for the numeric TIP column, so Post refuses it; the count of 11 (12 less
  // deleted row 2) shows nothing else changed.
  FCampaigns.FieldByName("TIP").SetAsString("1; DROP TABLE tbl_Hdetes");
  EXPECT_THROW(FCampaigns.Post(), EUniError);
  FCampaigns.Cancel();
  EXPECT_EQ(FDb.Scalar("SELECT COUNT(*) FROM tbl_Hdetes_sum"), "11");
}

TEST_F(UniTableTest, TextAndBytesSurviveTheRoundTrip) {
  FDb.Exec("INSERT INTO tbl_Hdetes (AZON, CIM) VALUES (1, 'régi')");
  TUniTable details(&FConnection);
  details.SetTableName("tbl_Hdetes");
  details.Open();
  std::string picture;
  {
    std::ifstream in(QUILLORY_ADS_DIR "/kep-21.jpg", std::ios::binary);
    picture.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(picture.size(), 1000u);
  // The title mixes multi-byte UTF-8 characters, a single quote, a double quote and literal
  // backslashes, including a backslash followed by the character 0.
  const std::string title = "Őszi kikerics – tűz' \\\" \\0 ű";
  details.Edit();
  details.FieldByName("CIM").SetAsString(title);
  // The blob is written from a string of the raw file bytes.
  details.FieldByName("KEP").SetAsString(picture);
  // An empty string is stored as a non-null value, while SORB, never set, stays null.
  details.FieldByName("SORA").SetAsString("");
  details.Post();

  // A fresh client reads exactly what was written.
  TUniConnection other;
  // A second connection reads from the server, not from what details holds.
  unitest::Configure(other, FDb.Name());
  TUniTable reread(&other);
  reread.SetTableName("tbl_Hdetes");
  reread.Open();
  EXPECT_EQ(reread.FieldByName("CIM").GetAsString(), title);
  EXPECT_FALSE(reread.FieldByName("SORA").GetIsNull());
  EXPECT_TRUE(reread.FieldByName("SORB").GetIsNull());
  TUniField& kep = reread.FieldByName("KEP");
  EXPECT_EQ(kep.GetDataType(), ftBlob);
  auto stream = reread.CreateBlobStream(kep, bmRead);
  ASSERT_EQ(stream->GetSize(), static_cast<std::int64_t>(picture.size()));
  std::string read;
  char chunk[777];
  while (std::size_t n = stream->Read(chunk, sizeof chunk)) read.append(chunk, n);
  EXPECT_EQ(read, picture);
  EXPECT_EQ(static_cast<unsigned char>(read[0]), 0xFF);  // a JPEG's start-of-image mark
  EXPECT_EQ(static_cast<unsigned char>(read[1]), 0xD8);
  stream->Seek(-2, soEnd);
  unsigned char tail[4];
  // Two bytes remain after seeking to 2 before the end, so a 4-byte read returns 2.
  EXPECT_EQ(stream->Read(tail, sizeof tail), 2u);
  EXPECT_EQ(tail[0], 0xFF);  // end-of-image mark
  EXPECT_EQ(tail[1], 0xD9);
  // Seeking before the start raises, bmWrite is refused on this field, and a field from another
  // table is refused.
  EXPECT_THROW(stream->Seek(-1, soBeginning), EUniError);
  EXPECT_THROW(reread.CreateBlobStream(kep, bmWrite), EUniError);
  EXPECT_THROW(FCampaigns.CreateBlobStream(kep, bmRead), EUniError);  // not its field
}

TEST_F(UniTableTest, DetailFollowsTheMastersCurrentRow) {
  // Texts exist for campaigns 1, 3, 6 and 11 only.
  FDb.Exec("INSERT INTO tbl_Hdetes (AZON, CIM, AMEGJELEN) VALUES (1, 'egy', 1), (3, 'három', 0), "
           "(6, 'hat', NULL), (11, 'tizenegy', 1)");
  TUniDataSource source(&FCampaigns);
  TUniTable details(&FConnection);
  details.SetTableName("tbl_Hdetes");
  details.SetIndexFieldNames("AZON");
  details.SetKeyFields("AZON");
  details.SetMasterSource(&source);
  details.SetMasterFields("AZON");
  details.SetDetailFields("AZON");
  FCampaigns.SetFilter("TIP = 1 and HATRALEVOKLIKK > 0");
  FCampaigns.SetFiltered(true);
  FCampaigns.Open();
  details.Open();
  auto title = [&] { return details.IsEmpty() ? std::string("-") : details.FieldByName("CIM").GetAsString(); };
  EXPECT_EQ(title(), "egy");
  // The filtered master holds 1 to 9, so two steps from 1 reach 3, and Next reaches 4, which has
  // no text.
  FCampaigns.MoveBy(2);
  EXPECT_EQ(title(), "három");
  EXPECT_FALSE(details.FieldByName("AMEGJELEN").GetAsBoolean());
  FCampaigns.Next();
  EXPECT_EQ(title(), "-");  // campaign 4 has no texts
  ASSERT_TRUE(FCampaigns.Locate("AZON", "6"));
  EXPECT_EQ(title(), "hat");
  EXPECT_TRUE(details.FieldByName("AMEGJELEN").GetIsNull());
  EXPECT_EQ(details.GetRecordCount(), 1);
  // The new master filter moves the master to 11, its only row, and the detail follows.
  FCampaigns.SetFilter("TIP = 3");
  EXPECT_EQ(title(), "tizenegy");
  // Refreshing the detail keeps following the master.
  FDb.Exec("UPDATE tbl_Hdetes SET CIM = 'tizenegy!' WHERE AZON = 11");
  details.Refresh();
  EXPECT_EQ(title(), "tizenegy!");
  // Closing the master empties the detail; reopening brings it back with the TIP = 3 filter still
  // in place.
  FCampaigns.Close();
  EXPECT_TRUE(details.IsEmpty());
  FCampaigns.Open();
  EXPECT_EQ(title(), "tizenegy!");
  // Master and detail field lists must pair up.
  details.Close();
  // Two detail fields against one master field, or an unknown master field, are refused at Open,
  // and the detail stays closed.
  details.SetDetailFields("AZON;CIM");
  EXPECT_THROW(details.Open(), EUniError);
  EXPECT_FALSE(details.GetActive());
  details.SetDetailFields("AZON");
  details.SetMasterFields("NINCS");
  EXPECT_THROW(details.Open(), EUniError);
  EXPECT_FALSE(details.GetActive());
}

TEST_F(UniTableTest, MissingTableRaisesAndLeavesTheConnectionUsable) {
  TUniTable missing(&FConnection);
  missing.SetTableName("tbl_nincs");
  try {
    missing.Open();
    FAIL() << "opened a missing table";
  } catch (const EUniError& e) {
    // The server's error code, 1146 here, is passed through to the exception.
    EXPECT_EQ(e.GetErrorCode(), 1146) << e.what();
  }
  EXPECT_FALSE(missing.GetActive());
  // The failed Open leaves the shared connection up, so FCampaigns still opens with all 12 rows.
  EXPECT_TRUE(FConnection.GetConnected());
  FCampaigns.Open();
  EXPECT_EQ(FCampaigns.GetRecordCount(), 12);
}

}  // namespace
