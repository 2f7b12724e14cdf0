// Cursors over a B+ organised table: record numbers are the tree's ids, with gaps
// after deletions and beyond the record count. Positioning by number, marks, a
// refresh, an edit and a delete reach such records, and a fresh open walks the rest.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../access/tests/AccessTestUtil.h"
#include "../../sql/tests/SqlTestUtil.h"
#include "TdbCursor.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;

class CursorBPlusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Catalog().CreateTable(u"Fuvek", {{u"_XXX", ctRecordId, 0}, {u"NEV", ctString, 20}}, 100, 6, emNone,
                                       u"", u"Hungarian"),
              0)
        << Db.Error();
    OpenTable();
    ASSERT_TRUE(Relation().CanRealDelete());
    TTdbAccessor writer(Relation(), u"Fill");
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(writer.Append(), 0);
      // Names fall in the reverse of the append order.
      const std::u16string name = U16("Menta " + std::string(1, char('z' - i)));
      ASSERT_EQ(writer.SetAsStringW(2, name), 0);
      ASSERT_EQ(writer.Post(), 0) << Db.Error();
      Model[writer.GetRecordNo()] = name;
    }
    // Every third record goes, the first among them: gaps at the start and inside.
    for (int32_t no : {Model.begin()->first, std::next(Model.begin(), 3)->first, std::next(Model.begin(), 6)->first}) {
      ASSERT_EQ(writer.GotoRecord(no), 0);
      ASSERT_EQ(writer.DeleteRecord(), 0) << Db.Error();
      Model.erase(no);
      Gone.push_back(no);
    }
    ASSERT_GE(Relation().CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Db.Error();
    ASSERT_GT(Model.rbegin()->first, Relation().GetRecordCount());
  }
  void OpenTable() {
    Idx = TTdbRltnIdx(Db.Catalog().OpenTable(u"Fuvek", u"", 15, true, false, false));
    ASSERT_GT(Idx, 0) << Db.Error();
  }
  TTdbRelation& Relation() { return *Db.Catalog().GetRelation(Idx); }
  std::unique_ptr<TTdbCursor> Open() {
    auto cursor = std::make_unique<TTdbCursor>(0, Db.Session, Idx, u"C");
    cursor->Open();
    return cursor;
  }
  std::string Name(TTdbCursor& cursor) { return U8(Relation().GetAsStringW(cursor.GetRecordPtr(), 2)); }
  std::vector<int32_t> Walk(TTdbCursor& cursor) {
    std::vector<int32_t> out;
    for (int16_t r = cursor.First(); r >= 0; r = cursor.Next()) out.push_back(cursor.GetRecordNo());
    return out;
  }
  std::vector<int32_t> Numbers(bool byName) const {
    std::vector<int32_t> out;
    for (auto& [no, name] : Model) out.push_back(no);
    if (byName) std::reverse(out.begin(), out.end());
    return out;
  }

  SessionFixture Db;
  TTdbRltnIdx Idx = 0;
  std::map<int32_t, std::u16string> Model;
  std::vector<int32_t> Gone;
};

TEST_F(CursorBPlusTest, PositionsEditsAndDeletesByTheTreesNumbers) {
  auto cursor = Open();
  EXPECT_EQ(Walk(*cursor), Numbers(false));
  ASSERT_EQ(cursor->SetIndex(u"NEVIDX", false), 0);
  EXPECT_EQ(Walk(*cursor), Numbers(true));

  // Numbers beyond the count are records; deleted numbers are not.
  const int32_t high = Model.rbegin()->first;
  EXPECT_EQ(cursor->SetRecordNo(high), high);
  EXPECT_EQ(Name(*cursor), U8(Model[high]));
  EXPECT_EQ(cursor->GetSequenceNo(), 1) << "the last appended name is first by name";
  for (int32_t no : Gone) EXPECT_EQ(cursor->SetRecordNo(no), KCursorNoRecord) << no;
  EXPECT_EQ(cursor->GetRecordNo(), high) << "a refused number leaves the cursor where it stood";
  EXPECT_EQ(cursor->AddMark(high), 0);
  EXPECT_THROW(cursor->AddMark(Gone.front()), ETdbEngine);

  // A refresh keeps the cursor on its record above the count.
  ASSERT_EQ(cursor->Refresh(false), 0) << Db.Error();
  EXPECT_EQ(cursor->GetRecordNo(), high);

  // Edit it, then delete the next one by name.
  ASSERT_EQ(cursor->Edit(), 0) << Db.Error();
  ASSERT_EQ(cursor->SetFieldAsStringW(nullptr, u"NEV", u"Levendula"), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0) << Db.Error();
  Model[high] = u"Levendula";
  ASSERT_EQ(cursor->SetRecordNo(high), high);
  EXPECT_EQ(Name(*cursor), "Levendula");
  const int32_t victim = std::prev(Model.end(), 2)->first;
  ASSERT_EQ(cursor->SetRecordNo(victim), victim);
  ASSERT_EQ(cursor->DeleteRecord(), 0) << Db.Error();
  Model.erase(victim);
  EXPECT_EQ(cursor->SetRecordNo(victim), KCursorNoRecord);
  cursor.reset();

  ASSERT_EQ(Db.Catalog().CloseRelation(Idx, false, true), 0) << Db.Error();
  OpenTable();
  auto fresh = Open();
  EXPECT_EQ(Walk(*fresh), Numbers(false));
  ASSERT_EQ(fresh->SetRecordNo(high), high);
  EXPECT_EQ(Name(*fresh), "Levendula");
  ASSERT_EQ(fresh->SetIndex(u"NEVIDX", false), 0);
  std::vector<std::string> names;
  for (int16_t r = fresh->First(); r >= 0; r = fresh->Next()) names.push_back(Name(*fresh));
  std::vector<std::string> expected;
  for (auto& [no, name] : Model) expected.push_back(U8(name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tdb
