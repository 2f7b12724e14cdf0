// Master and detail cursors across the C boundary: a detail walking the rows of
// its master's current row (through a link text, a table linked to itself, Link
// columns), sorted and unsorted, refused across sessions; appends filled from a
// master or from a key text; the lookups behind Link columns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallTestSupport.h"

namespace tdb {
namespace {

using namespace calltest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A cursor on a table of the session: its handle.
int16_t Cursor(int16_t sess, const char* table) {
  int16_t rltn = TdbSessGetRltnHdl(sess, table, "");
  EXPECT_GT(rltn, 0) << LastError(sess);
  int16_t cursor = TdbTableCreate(rltn, table);
  EXPECT_GT(cursor, 0) << LastError(sess);
  return cursor;
}

std::string Text(int16_t table, int16_t fieldNo) {
  char text[256];
  EXPECT_GE(TdbTableGetFieldText(table, fieldNo, text, sizeof text), 0);
  return text;
}

// Column `fieldNo` of every row the cursor walks, in its order.
std::vector<std::string> Column(int16_t table, int16_t fieldNo) {
  std::vector<std::string> values;
  for (int16_t moved = TdbTableFirst(table); moved >= 0; moved = TdbTableMoveBy(table, 1))
    values.push_back(Text(table, fieldNo));
  return values;
}

// The master's record number of the row `condition` finds.
int32_t MoveTo(int16_t table, const char* condition) {
  EXPECT_EQ(TdbTableLocateRec3(table, condition, 5), 1) << condition;
  return TdbTableGetRecordNo(table);
}

// Inserts each row of values into `table`, one statement each.
void Insert(calltest::Db& db, const std::string& table, const std::vector<std::string>& rows) {
  for (const std::string& row : rows)
    ASSERT_EQ(db.Exec(("INSERT INTO " + table + " VALUES (" + row + ")").c_str()), 1) << row << ": " << LastError(db.Sess);
}

// Orders and their items, joined by the columns a link text names.
class CallLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Exec("CREATE TABLE orders (id INTEGER, vevo VARCHAR(20))"), 0) << LastError(Db.Sess);
    ASSERT_EQ(Db.Exec("CREATE TABLE items (order_id INTEGER, nev VARCHAR(20), db INTEGER)"), 0) << LastError(Db.Sess);
    Insert(Db, "orders", {"1, 'Anna'", "2, 'Bela'", "3, 'Csaba'"});
    Insert(Db, "items", {"2, 'Zsalya', 1", "1, 'Menta', 4", "2, 'Kamilla', 2", "2, 'Arnika', 3", "1, 'Levendula', 5"});
    Orders = Cursor(Db.Sess, "orders");
    Items = Cursor(Db.Sess, "items");
  }

  calltest::Db Db;
  int16_t Orders = 0, Items = 0;
};

TEST_F(CallLinks, DetailWalksTheRowsOfTheMastersRowInTheOrderAsked) {
  const char* link = "items[order_id]=orders[id]";
  struct Case {
    const char* Master;
    const char* SortBy;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      {"id = 2", "", {"Zsalya", "Kamilla", "Arnika"}},  // as the table holds them
      {"id = 2", "nev", {"Arnika", "Kamilla", "Zsalya"}},
      {"id = 2", "-db", {"Arnika", "Kamilla", "Zsalya"}},
      {"id = 1", "nev", {"Levendula", "Menta"}},
      {"id = 3", "nev", {}},
  };
  for (const Case& c : cases) {
    const int32_t master = MoveTo(Orders, c.Master);
    ASSERT_EQ(TdbTableLink(Items, Orders, master, link, c.SortBy), 0) << LastError(Db.Sess);
    EXPECT_EQ(Column(Items, 2), c.Names) << c.Master << " by " << c.SortBy;
    EXPECT_EQ(TdbTableGetRowCount(Items), int32_t(c.Names.size())) << c.Master;
  }
  // A master row without details leaves the detail before its first row.
  EXPECT_EQ(TdbTableFirst(Items), -11);
  // The detail's links were for its own computation only.
  char links[256];
  EXPECT_EQ(TdbSessGetStaticLinks(Db.Sess, links, sizeof links), 0);

  // A row added elsewhere to the master's rows shows at the next look.
  const int32_t bela = MoveTo(Orders, "id = 2");
  ASSERT_EQ(TdbTableLink(Items, Orders, bela, link, "nev"), 0);
  Insert(Db, "items", {"2, 'Bazsalikom', 6", "3, 'Kakukkfu', 7"});
  EXPECT_THAT(Column(Items, 2), ElementsAre("Arnika", "Bazsalikom", "Kamilla", "Zsalya"));

  // Master 0 removes the link: every row, in the order asked.
  ASSERT_EQ(TdbTableLink(Items, 0, 0, nullptr, "nev"), 0) << LastError(Db.Sess);
  EXPECT_EQ(Column(Items, 2).size(), 7u);
  EXPECT_EQ(Column(Items, 2).front(), "Arnika");
}

TEST_F(CallLinks, AppendLinkedTakesTheMastersValues) {
  const int32_t anna = MoveTo(Orders, "id = 1");
  ASSERT_EQ(TdbTableLink(Items, Orders, anna, "items[order_id]=orders[id]", "nev"), 0) << LastError(Db.Sess);
  ASSERT_EQ(TdbTableAppendLinked(Items, Orders), 0) << LastError(Db.Sess);
  ASSERT_EQ(TdbTableSetFieldText(Items, "nev", "Csalan"), 0);
  ASSERT_EQ(TdbTableAppendConfirm(Items), 0) << LastError(Db.Sess);
  EXPECT_THAT(Column(Items, 2), ElementsAre("Csalan", "Levendula", "Menta"));
  char links[256];
  EXPECT_EQ(TdbSessGetStaticLinks(Db.Sess, links, sizeof links), 0) << "the link model is as it was";
  EXPECT_EQ(TdbTableAppendLinked(Items, 250), -101);
  // A table without record id has no key text to fill.
  char text[32];
  EXPECT_EQ(TdbTableAppendWithIDInfo(Orders, "4"), -22);
  EXPECT_EQ(TdbTableGetIdInfo(Orders, text, sizeof text), -22);
}

TEST(CallLinksTable, ATableLinkedToItselfWalksTheChildrenOfARow) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE nemzetseg (id INTEGER, szulo INTEGER, nev VARCHAR(20))"), 0) << LastError(db.Sess);
  Insert(db, "nemzetseg", {"1, NULL, 'Ajakosok'", "2, 1, 'Menta'", "3, 1, 'Zsalya'", "4, 2, 'Borsosmenta'",
                           "5, NULL, 'Feszkesek'"});
  const int16_t parents = Cursor(db.Sess, "nemzetseg");
  const int16_t children = TdbTableClone(parents);
  ASSERT_GT(children, 0);
  const char* link = "nemzetseg[szulo]=nemzetseg[id]";
  struct Case {
    const char* Parent;
    std::vector<std::string> Names;
  };
  for (const Case& c : std::vector<Case>{{"id = 1", {"Menta", "Zsalya"}}, {"id = 2", {"Borsosmenta"}},
                                          {"id = 5", {}}}) {
    ASSERT_EQ(TdbTableLink(children, parents, MoveTo(parents, c.Parent), link, "nev"), 0) << LastError(db.Sess);
    EXPECT_EQ(Column(children, 3), c.Names) << c.Parent;
  }
  EXPECT_EQ(TdbTableGetRowCount(parents), 5) << "the master is untouched";
}

TEST_F(CallLinks, LinksThatCannotBeMadeGiveTheirCodes) {
  calltest::Db other("other.tdbd");
  ASSERT_EQ(other.Exec("CREATE TABLE orders (id INTEGER)"), 0);
  Insert(other, "orders", {"1"});
  const int16_t foreign = Cursor(other.Sess, "orders");
  int16_t code = 0;
  EXPECT_EQ(TdbTableLink(Items, foreign, 1, "items[order_id]=orders[id]", ""), -50);
  EXPECT_EQ(LastError(Db.Sess, &code), "Cannot link tables in different databases");
  EXPECT_EQ(code, -16);

  struct Case {
    const char* Link;
    int16_t Reason;
  };
  for (const Case& c : std::vector<Case>{{"items[order_id]=nincs[id]", -88},
                                          {"items[order_id]", -151},
                                          {"items[nincs]=orders[id]", -98}}) {
    EXPECT_EQ(TdbTableLink(Items, Orders, 1, c.Link, ""), -50) << c.Link;
    LastError(Db.Sess, &code);
    EXPECT_EQ(code, c.Reason) << c.Link;
  }
  EXPECT_EQ(TdbTableLink(Items, 200, 1, "items[order_id]=orders[id]", ""), -101);
  for (int16_t invalid : {int16_t(0), int16_t(-3), int16_t(255), int16_t(300)}) {
    char text[16];
    int32_t found = 0;
    EXPECT_EQ(TdbTableLink(invalid, Orders, 1, "", ""), -101);
    EXPECT_EQ(TdbTableAppendLinked(invalid, Orders), -101);
    EXPECT_EQ(TdbTableAppendWithIDInfo(invalid, "x"), -101);
    EXPECT_EQ(found = TdbTableFindLinkedRecordId(invalid, 1, "x", 0), -101);
    EXPECT_EQ(TdbTableGetIdInfo(invalid, text, sizeof text), -101);
    EXPECT_EQ(TdbTableGetLinkInfo1(invalid, 1, text, sizeof text), -101);
  }
  // A master that is deleted afterwards: the detail's next look fails with a
  // message, never reads another cursor that took the handle.
  const int16_t master = TdbTableClone(Orders);
  ASSERT_EQ(TdbTableLink(Items, master, MoveTo(master, "id = 2"), "items[order_id]=orders[id]", ""), 0);
  ASSERT_EQ(TdbTableDelete(master), 0);
  ASSERT_EQ(TdbTableClone(Orders), master) << "the handle is taken again";
  Insert(Db, "items", {"2, 'Uj', 1"});
  EXPECT_EQ(TdbTableFirst(Items), -201);
  EXPECT_THAT(LastError(Db.Sess), HasSubstr("master"));
}

// Herbs with a Link column to their kinds; a kind is found by its name, which
// its record id column takes as its key.
class CallLinkColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Exec("CREATE TABLE fajta (nev VARCHAR(20), id AUTOINC('[NEV]'))"), 0) << LastError(Db.Sess);
    ASSERT_EQ(Db.Exec("CREATE TABLE noveny (nev VARCHAR(20), fajta LINK(fajta), hid AUTOINC)"), 0)
        << LastError(Db.Sess);
    for (const char* kind : {"Level", "Virag"})
      ASSERT_EQ(Db.Exec(("INSERT INTO fajta (nev) VALUES ('" + std::string(kind) + "')").c_str()), 1)
          << LastError(Db.Sess);
    for (const char* herb : {"'Menta', 1", "'Kamilla', 2", "'Zsalya', 1", "'Pipacs', 2", "'Csalan', NULL"})
      ASSERT_EQ(Db.Exec(("INSERT INTO noveny (nev, fajta) VALUES (" + std::string(herb) + ")").c_str()), 1)
          << LastError(Db.Sess);
    Kinds = Cursor(Db.Sess, "fajta");
    Herbs = Cursor(Db.Sess, "noveny");
  }

  calltest::Db Db;
  int16_t Kinds = 0, Herbs = 0;
};

TEST_F(CallLinkColumns, ALinkColumnJoinsTheDetailWithoutALinkText) {
  ASSERT_EQ(TdbTableLink(Herbs, Kinds, MoveTo(Kinds, "nev = 'Virag'"), nullptr, "nev"), 0) << LastError(Db.Sess);
  EXPECT_THAT(Column(Herbs, 1), ElementsAre("Kamilla", "Pipacs"));
  ASSERT_EQ(TdbTableLink(Herbs, Kinds, MoveTo(Kinds, "nev = 'Level'"), nullptr, ""), 0) << LastError(Db.Sess);
  EXPECT_THAT(Column(Herbs, 1), ElementsAre("Menta", "Zsalya"));

  char link[256];
  const int16_t herbs = TdbSessFindRltnHdl(Db.Sess, "noveny"), kinds = TdbSessFindRltnHdl(Db.Sess, "fajta");
  EXPECT_EQ(TdbRltnGetMasterLink(herbs, kinds, link, sizeof link), 1) << LastError(Db.Sess);
  EXPECT_STREQ(link, "$noveny[$fajta]=$fajta[$id]");
  // Links join both ways: with the herbs as the root, the kinds hang below them.
  EXPECT_EQ(TdbRltnGetMasterLink(kinds, herbs, link, sizeof link), 1) << LastError(Db.Sess);
  EXPECT_STREQ(link, "$fajta[$id]=$noveny[$fajta]");
  ASSERT_EQ(Db.Exec("CREATE TABLE magany (nev VARCHAR(20))"), 0) << LastError(Db.Sess);
  const int16_t alone = TdbSessGetRltnHdl(Db.Sess, "magany", "");
  EXPECT_EQ(TdbRltnGetMasterLink(alone, kinds, link, sizeof link), 0) << "a table no link reaches";
  EXPECT_STREQ(link, "");
  EXPECT_EQ(TdbRltnGetMasterLink(herbs, -3, link, sizeof link), -17);
  EXPECT_EQ(TdbRltnGetMasterLink(-3, kinds, link, sizeof link), -17);

  // A new herb of the master's kind.
  ASSERT_EQ(TdbTableAppendLinked(Herbs, Kinds), 0) << LastError(Db.Sess);
  ASSERT_EQ(TdbTableSetFieldText(Herbs, "nev", "Kakukkfu"), 0);
  ASSERT_EQ(TdbTableAppendConfirm(Herbs), 0) << LastError(Db.Sess);
  ASSERT_EQ(TdbTableLink(Herbs, Kinds, TdbTableGetRecordNo(Kinds), nullptr, "nev"), 0);
  EXPECT_THAT(Column(Herbs, 1), ElementsAre("Kakukkfu", "Menta", "Zsalya"));
}

TEST_F(CallLinkColumns, KeyTextsNameRowsAndLinksShowTheirText) {
  char text[64];
  MoveTo(Kinds, "nev = 'Virag'");
  EXPECT_EQ(TdbTableGetIdInfo(Kinds, text, sizeof text), 0) << LastError(Db.Sess);
  EXPECT_STREQ(text, "Virag");
  struct Case {
    const char* IdInfo;
    int32_t Nearest;
    int32_t RecordNo;
  };
  for (const Case& c : std::vector<Case>{{"Virag", 0, 2}, {"Level", 0, 1}, {"Vi", 1, 2}, {"Vi", 0, -11},
                                          {"Zzz", 1, -11}}) {
    EXPECT_EQ(TdbTableFindLinkedRecordId(Herbs, 2, c.IdInfo, c.Nearest), c.RecordNo) << c.IdInfo;
  }
  int16_t code = 0;
  EXPECT_EQ(TdbTableFindLinkedRecordId(Herbs, 1, "Virag", 0), -10);
  EXPECT_EQ(LastError(Db.Sess, &code), "Parameter \"#1\" has an invalid value");

  MoveTo(Herbs, "nev = 'Kamilla'");
  EXPECT_EQ(TdbTableGetLinkInfo1(Herbs, 2, text, sizeof text), 0) << LastError(Db.Sess);
  EXPECT_STREQ(text, "Virag");
  MoveTo(Herbs, "nev = 'Csalan'");
  EXPECT_EQ(TdbTableGetLinkInfo1(Herbs, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "") << "NULL links to nothing";
  EXPECT_EQ(TdbTableGetLinkInfo1(Herbs, 1, text, sizeof text), -10);
  EXPECT_EQ(TdbTableGetIdInfo(Herbs, text, sizeof text), 0) << LastError(Db.Sess);
  EXPECT_EQ(text, Text(Herbs, 3)) << "an id without key columns: the id itself";

  // A new kind from its key text.
  ASSERT_EQ(TdbTableAppendWithIDInfo(Kinds, "Gyoker"), 0) << LastError(Db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(Kinds), 0) << LastError(Db.Sess);
  EXPECT_THAT(Column(Kinds, 1), ElementsAre("Level", "Virag", "Gyoker"));
  EXPECT_EQ(TdbTableFindLinkedRecordId(Herbs, 2, "Gyoker", 0), 3);
}

// Plants related to tags through a Relation column: pairs added and removed
// through the cursor, followed by a detail cursor of tags and seen by a fresh
// session.
TEST(CallRelationColumn, PairsChangedThroughTheCursorRelateRows) {
  calltest::Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE cimke (nev VARCHAR(20), tid AUTOINC)"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE noveny (nev VARCHAR(20), cimkek RELATION(cimke), pid AUTOINC)"), 0)
      << LastError(db.Sess);
  for (const char* tag : {"'aromas'", "'gyogy'", "'mergezo'"}) Insert(db, "cimke (nev)", {tag});
  for (const char* plant : {"'Menta'", "'Zsalya'"}) Insert(db, "noveny (nev)", {plant});
  const int16_t plants = Cursor(db.Sess, "noveny");
  const int16_t tags = Cursor(db.Sess, "cimke");
  auto tagId = [&](const char* name) {
    MoveTo(tags, (std::string("nev = '") + name + "'").c_str());
    return std::stoi(Text(tags, 2));
  };
  const int32_t aromas = tagId("aromas"), gyogy = tagId("gyogy"), mergezo = tagId("mergezo");
  MoveTo(plants, "nev = 'Menta'");
  EXPECT_EQ(TdbTableChangeRelEntry(plants, 2, gyogy, 1), -1) << "no link table yet";
  EXPECT_EQ(TdbTableCreateRelTable(plants, 1), -10);
  ASSERT_EQ(TdbTableCreateRelTable(plants, 2), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableCreateRelTable(plants, 2), 0) << "made once, open already";
  for (int32_t id : {gyogy, aromas, gyogy, mergezo}) EXPECT_EQ(TdbTableChangeRelEntry(plants, 2, id, 1), 0) << id;
  EXPECT_EQ(TdbTableChangeRelEntry(plants, 2, mergezo, 0), 0);
  EXPECT_EQ(TdbTableChangeRelEntry(plants, 2, 999, 1), -11) << "no tag has that id";
  EXPECT_EQ(TdbTableChangeRelEntry(plants, 1, gyogy, 1), -10);
  MoveTo(plants, "nev = 'Zsalya'");
  EXPECT_EQ(TdbTableChangeRelEntry(plants, 2, gyogy, 1), 0);

  // The tags of a plant: the column's link table between the two.
  const char* link = "cimke[]=noveny[cimkek]";
  ASSERT_EQ(TdbTableLink(tags, plants, MoveTo(plants, "nev = 'Menta'"), link, "nev"), 0) << LastError(db.Sess);
  EXPECT_THAT(Column(tags, 1), ElementsAre("aromas", "gyogy")) << "each pair once";
  ASSERT_EQ(TdbTableLink(tags, plants, MoveTo(plants, "nev = 'Zsalya'"), link, "nev"), 0) << LastError(db.Sess);
  EXPECT_THAT(Column(tags, 1), ElementsAre("gyogy"));

  Reopened fresh(db.Location);
  const int16_t freshPlants = Cursor(fresh.Sess, "noveny");
  const int16_t freshTags = Cursor(fresh.Sess, "cimke");
  ASSERT_EQ(TdbTableLink(freshTags, freshPlants, MoveTo(freshPlants, "nev = 'Menta'"), link, "nev"), 0)
      << LastError(fresh.Sess);
  EXPECT_THAT(Column(freshTags, 1), ElementsAre("aromas", "gyogy"));
}

}  // namespace
}  // namespace tdb
