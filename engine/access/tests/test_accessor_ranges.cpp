// Ranged index walks of every length, short ones (a join's single key) and ones
// long enough to look up where they leave the range: each ends exactly at its
// bounds in both directions, also when rows are added ahead of the walk and just
// beyond a bound after it has gone some steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "AccessTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;

std::u16string KeyName(int i) {
  std::u16string name = u"k";
  for (int div = 100; div > 0; div /= 10) name += char16_t(u'0' + i / div % 10);
  return name;
}

class AccessorRangeTest : public ::testing::Test {
 protected:
  AccessorRangeTest() {
    Idx = Db.CreateHerbs(u"Herbs");
    Table = Db.Catalog().GetRelation(TTdbRltnIdx(Idx));
  }
  void Add(TTdbAccessor& a, const std::u16string& name) {
    ASSERT_EQ(a.Append(), 0) << Db.Error();
    ASSERT_EQ(a.SetAsStringW(1, name), 0);
    ASSERT_EQ(a.Post(), 0) << Db.Error();
  }
  // The walk's names, `addAfter` steps in, calls `midway` once.
  std::vector<std::u16string> Walk(TTdbAccessor& a, int addAfter = -1, const std::function<void()>& midway = {}) {
    std::vector<std::u16string> out;
    int16_t r = a.First();
    for (; r == 0; r = a.Next()) {
      out.push_back(a.GetAsString(1));
      if (int(out.size()) == addAfter) midway();
    }
    EXPECT_EQ(r, -19);
    return out;
  }

  SessionFixture Db;
  int16_t Idx = 0;
  TTdbRelation* Table = nullptr;
};

// Keys k000..k059, each on three rows; ranges of one key up to many, around the
// number of steps after which a walk looks up where it leaves the range.
TEST_F(AccessorRangeTest, WalksOfEveryLengthEndAtTheirBounds) {
  struct Case {
    int low, high;
  };
  const Case cases[] = {{10, 10}, {0, 0}, {59, 59}, {10, 11}, {20, 21}, {20, 22},
                        {20, 23}, {5, 7}, {0, 40}, {50, 59}, {58, 70}};
  TTdbAccessor writer(*Table, u"w");
  for (int copy = 0; copy < 3; ++copy)
    for (int i = 0; i < 60; ++i) Add(writer, KeyName(i));
  for (const Case& c : cases) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << (reverse ? " reverse" : ""));
      TTdbAccessor walker(*Table, u"r");
      ASSERT_EQ(walker.SetAccess(0, reverse), 0);
      ASSERT_EQ(walker.SetRange(0, KeyName(c.low), KeyName(c.high), u';'), 0);
      std::vector<std::u16string> expected;
      for (int k = 0; k < 60; ++k)
        if (k >= c.low && k <= c.high) expected.insert(expected.end(), 3, KeyName(k));
      if (reverse) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(Walk(walker), expected);
      // Walked again from its end, and back again: the same rows.
      std::vector<std::u16string> back;
      for (int16_t r = walker.Last(); r == 0; r = walker.Prior()) back.push_back(walker.GetAsString(1));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, expected);
    }
  }
}

// Rows added just beyond the bound after the walk has gone `steps` steps (before
// and after it looks up where it leaves the range) are not visited; rows added
// ahead within the range are.
TEST_F(AccessorRangeTest, RowsAddedMidwayBeyondTheBoundAreNotVisited) {
  for (int steps : {1, 3, 8, 9, 20}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(testing::Message() << steps << " steps" << (reverse ? " reverse" : ""));
      TTdbAccessor writer(*Table, u"w");
      while (writer.First() == 0) ASSERT_EQ(writer.DeleteRecord(), 0);
      for (int i = 0; i < 60; ++i) Add(writer, KeyName(i));
      TTdbAccessor walker(*Table, u"r");
      ASSERT_EQ(walker.SetAccess(0, reverse), 0);
      ASSERT_EQ(walker.SetRange(0, KeyName(10), KeyName(40), u';'), 0);
      const std::u16string ahead = reverse ? KeyName(10) : KeyName(40);
      const std::u16string beyond = reverse ? KeyName(9) + u"z" : KeyName(40) + u"a";
      const std::vector<std::u16string> seen = Walk(walker, steps, [&] {
        Add(writer, ahead);
        Add(writer, beyond);
      });
      EXPECT_EQ(seen.size(), 32u);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), ahead), 2);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), beyond), 0);
      EXPECT_EQ(seen.back(), ahead);
    }
  }
}

}  // namespace
}  // namespace tdb
