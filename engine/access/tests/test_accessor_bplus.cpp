// Accessors over a B+ organised table, whose record numbers are the ids the tree
// holds: after deletions they have gaps and run beyond the record count. Walks in
// physical and index order, positioning by number and by place, editing, appending
// and deleting must follow the tree, also after the table is closed and opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "AccessTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;

class AccessorBPlusTest : public ::testing::Test {
 protected:
  AccessorBPlusTest() {
    Db.Services().SetLockingTimeout(300);
    EXPECT_EQ(Db.Catalog().CreateTable(u"Fuvek", {{u"_XXX", ctRecordId, 0}, {u"NEV", ctString, 20}}, 100, 6, emNone,
                                       u"", u"Hungarian"),
              0)
        << Db.Error();
    Open();
    EXPECT_GE(Table->CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Db.Error();
  }
  void Open() {
    Idx = Db.Catalog().OpenTable(u"Fuvek", u"", 15, true, false, false);
    ASSERT_GT(Idx, 0) << Db.Error();
    Table = Db.Catalog().GetRelation(TTdbRltnIdx(Idx));
    ASSERT_TRUE(Table->CanRealDelete());
  }
  void Reopen() {
    ASSERT_EQ(Db.Catalog().CloseRelation(TTdbRltnIdx(Idx), false, true), 0) << Db.Error();
    Open();
  }
  int16_t ByName() { return Table->GetIndexNo(u"NEVIDX"); }
  int32_t Add(TTdbAccessor& a, const std::u16string& name) {
    EXPECT_EQ(a.Append(), 0) << Db.Error();
    EXPECT_EQ(a.SetAsStringW(2, name), 0);
    EXPECT_EQ(a.Post(), 0) << Db.Error();
    return a.GetRecordNo();
  }
  // Fills the table and deletes every third record, the first among them, so that
  // numbers have gaps at the start and in the middle and the last runs past the count.
  void Fill() {
    TTdbAccessor a(*Table, u"fill");
    const char16_t* herbs[] = {u"Zsálya", u"Ánizs", u"Kamilla", u"Citromfű", u"Bazsalikom", u"Édeskömény"};
    for (int i = 0; i < 30; ++i) {
      std::u16string name = herbs[i % 6] + TTdbRelation::Number(i);
      int32_t no = Add(a, name);
      ASSERT_GT(no, 0);
      Model[no] = name;
    }
    const std::vector<int32_t> numbers = ModelNumbers();
    for (size_t i = 0; i < numbers.size(); i += 3) {
      ASSERT_EQ(a.GotoRecord(numbers[i]), 0);
      ASSERT_EQ(a.DeleteRecord(), 0) << Db.Error();
      Model.erase(numbers[i]);
    }
    ASSERT_GT(Model.rbegin()->first, Table->GetRecordCount());
    ASSERT_GT(Model.begin()->first, 1);
  }
  // Record numbers along the path, and the sequence number reported at each step.
  std::vector<int32_t> Walk(TTdbAccessor& a, bool forward, std::vector<int32_t>* sequence = nullptr) {
    std::vector<int32_t> out;
    for (int16_t r = forward ? a.First() : a.Last(); r == 0; r = forward ? a.Next() : a.Prior()) {
      out.push_back(a.GetRecordNo());
      if (sequence) sequence->push_back(a.GetSequenceNo());
    }
    return out;
  }
  std::vector<int32_t> ModelNumbers() const {
    std::vector<int32_t> out;
    for (auto& [no, name] : Model) out.push_back(no);
    return out;
  }
  std::vector<int32_t> ModelByName() const {
    std::vector<std::pair<std::u16string, int32_t>> pairs;
    for (auto& [no, name] : Model) pairs.push_back({name, no});
    std::vector<int32_t> out;
    // The names differ in their first letter group; a plain sort agrees with Hungarian
    // here except for the accented initials, placed by hand below.
    auto rank = [](const std::u16string& n) {
      static const std::u16string order[] = {u"Ánizs", u"Bazsalikom", u"Citromfű", u"Édeskömény", u"Kamilla",
                                             u"Zsálya"};
      for (size_t i = 0; i < std::size(order); ++i)
        if (n.rfind(order[i], 0) == 0) return int(i);
      return 99;
    };
    std::stable_sort(pairs.begin(), pairs.end(), [&](auto& x, auto& y) {
      return rank(x.first) != rank(y.first) ? rank(x.first) < rank(y.first) : x.first < y.first;
    });
    for (auto& p : pairs) out.push_back(p.second);
    return out;
  }
  void CheckNames(TTdbAccessor& a) {
    for (auto& [no, name] : Model) {
      ASSERT_EQ(a.GotoRecord(no), 0) << no;
      EXPECT_EQ(a.GetAsString(2), name) << no;
    }
  }

  SessionFixture Db;
  int16_t Idx = 0;
  TTdbRelation* Table = nullptr;
  std::map<int32_t, std::u16string> Model;
};

// Physical and index walks both ways, sequence numbers along them, and jumps by
// number and by place, in this open and in a fresh one.
TEST_F(AccessorBPlusTest, WalksAndPositionsFollowTheIdsInAFreshOpen) {
  Fill();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "fresh open" : "same open");
    TTdbAccessor a(*Table, u"a");
    const std::vector<int32_t> physical = ModelNumbers(), byName = ModelByName();
    struct Case {
      int16_t Access;
      bool Reverse;
      std::vector<int32_t> Expected;
    };
    std::vector<int32_t> physicalBack(physical.rbegin(), physical.rend());
    std::vector<int32_t> byNameBack(byName.rbegin(), byName.rend());
    for (const Case& c : {Case{AccessIdRecordNo, false, physical}, Case{AccessIdRecordNo, true, physicalBack},
                          Case{ByName(), false, byName}, Case{ByName(), true, byNameBack}}) {
      SCOPED_TRACE(std::to_string(c.Access) + (c.Reverse ? " reverse" : " forward"));
      ASSERT_EQ(a.SetAccess(c.Access, c.Reverse), 0) << Db.Error();
      std::vector<int32_t> sequence;
      EXPECT_EQ(Walk(a, true, &sequence), c.Expected);
      for (size_t i = 0; i < sequence.size(); ++i) ASSERT_EQ(sequence[i], int32_t(i + 1)) << i;
      std::vector<int32_t> back = Walk(a, false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, c.Expected);
      EXPECT_EQ(a.GetRecordCount(), int32_t(Model.size()));
      // A jump to a number beyond the count, then its place and its neighbours.
      const int32_t high = Model.rbegin()->first;
      const int32_t place = int32_t(std::find(c.Expected.begin(), c.Expected.end(), high) - c.Expected.begin()) + 1;
      ASSERT_EQ(a.GotoRecord(high), 0) << Db.Error();
      EXPECT_EQ(a.GetSequenceNo(), place);
      if (place > 1) {
        ASSERT_EQ(a.Prior(), 0);
        EXPECT_EQ(a.GetRecordNo(), c.Expected[size_t(place - 2)]);
      }
      for (int32_t k : {1, 5, int32_t(Model.size())}) {
        ASSERT_EQ(a.GotoSequenceNo(k), c.Expected[size_t(k - 1)]) << k;
        EXPECT_EQ(a.GetSequenceNo(), k);
      }
    }
    // Numbers with no record: the deleted ones, one past the last, and none at all.
    for (int32_t no : {1, 4, Model.rbegin()->first + 1}) {
      if (Model.count(no)) continue;
      EXPECT_EQ(a.GotoRecord(no), -TdbErrRecordNotFound) << no;
      EXPECT_FALSE(a.IsRecordNo(no)) << no;
    }
    CheckNames(a);
    if (pass == 0) Reopen();
  }
}

// Edits, appends and deletes through one accessor while another walks: records with
// numbers beyond the count can be edited and deleted, a delete leaves the walker on
// the record that followed, and the whole survives a fresh open.
TEST_F(AccessorBPlusTest, EditAppendAndDeleteAboveTheCount) {
  Fill();
  TTdbAccessor a(*Table, u"a"), walker(*Table, u"w");
  const int32_t high = Model.rbegin()->first;
  ASSERT_EQ(a.GotoRecord(high), 0);
  ASSERT_EQ(a.Edit(), 0) << Db.Error();
  ASSERT_EQ(a.SetAsStringW(2, u"Levendula"), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  Model[high] = u"Levendula";
  // A cancelled append returns to the high record.
  ASSERT_EQ(a.Append(), 0);
  ASSERT_EQ(a.Cancel(), 0);
  EXPECT_EQ(a.GetRecordNo(), high);
  const int32_t added = Add(a, u"Menta");
  EXPECT_GT(added, high);
  Model[added] = u"Menta";

  // The walker stands on the first record of each direction while it goes.
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    ASSERT_EQ(walker.SetAccess(AccessIdRecordNo, reverse), 0);
    ASSERT_EQ(walker.First(), 0);
    const int32_t first = walker.GetRecordNo();
    EXPECT_EQ(first, reverse ? Model.rbegin()->first : Model.begin()->first);
    ASSERT_EQ(a.GotoRecord(first), 0);
    ASSERT_EQ(a.DeleteRecord(), 0) << Db.Error();
    Model.erase(first);
    ASSERT_EQ(walker.Next(), 0) << "the walk goes on after the deleted record";
    EXPECT_EQ(walker.GetRecordNo(), reverse ? Model.rbegin()->first : Model.begin()->first);
    EXPECT_EQ(walker.GetSequenceNo(), 1);
    EXPECT_EQ(walker.MoveBy(0), 0);
    EXPECT_EQ(walker.GetRecordNo(), reverse ? Model.rbegin()->first : Model.begin()->first);
  }
  // The walker on a middle record that another accessor deletes moves on to its successor.
  ASSERT_EQ(walker.SetAccess(AccessIdRecordNo, false), 0);
  auto middle = std::next(Model.begin(), 4);
  const int32_t after = std::next(middle)->first;
  ASSERT_EQ(walker.GotoRecord(middle->first), 0);
  ASSERT_EQ(a.GotoRecord(middle->first), 0);
  ASSERT_EQ(a.DeleteRecord(), 0) << Db.Error();
  Model.erase(middle);
  ASSERT_EQ(walker.Next(), 0);
  EXPECT_EQ(walker.GetRecordNo(), after);
  EXPECT_EQ(a.GotoRecord(high), 0);
  EXPECT_EQ(a.GetAsString(2), u"Levendula");

  Reopen();
  TTdbAccessor fresh(*Table, u"f");
  EXPECT_EQ(Walk(fresh, true), ModelNumbers());
  ASSERT_EQ(fresh.SetAccess(ByName(), false), 0);
  EXPECT_EQ(Walk(fresh, true), ModelByName());
  CheckNames(fresh);
}

}  // namespace
}  // namespace tdb
