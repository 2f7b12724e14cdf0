// Queries over the accessor tests' table while other accessors write it: a query
// keeps its tables whole for a whole scan while the unlock thread gives up the
// write level between lookups.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "../../access/tests/AccessorTestFixture.h"
#include "StatementTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;

// Reads beside the walks while the unlock thread gives up the write level: a query
// scanning the index, lookups by key through the relation (as the inner side of a
// join does), and a walk left idle between its steps with its read count kept. The
// relation's own index searches ran without a count, so a flush in the middle of
// one could free the pages it stood on; a kept count must neither be lost to the
// unlock thread in the middle of a step nor keep a write out once the walk is idle.
TEST_F(AccessorTest, ScansAndLookupsStayWholeWhileTheUnlockThreadGivesUpTheWriteLevel) {
  TTdbAccessor writer(*Table, u"w"), idle(*Table, u"i");
  TTdbStatement query(Db.Catalog(), Db.Services());
  ASSERT_EQ(querytest::PrepareSql(query, "SELECT NEV FROM Herbs WHERE NEV >= 'a' ORDER BY NEV"), 0) << Db.Error();
  std::mt19937 random(47);
  std::vector<std::u16string> names;
  std::vector<uint8_t> search(size_t(Table->GetRecordSize()));
  ASSERT_EQ(idle.SetAccess(0, false), 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 50; ++i) names.push_back(RandomHungarianName(random)), Add(writer, names.back());
    const auto written = std::chrono::steady_clock::now();
    size_t turn = 0;
    do {
      for (int i = 0; i < 20; ++i, ++turn) {
        const std::u16string& name = names[random() % names.size()];
        ASSERT_EQ(Table->SetAsStringW(search.data(), 1, name), 0);
        const int32_t found = Table->LocateRecord(search.data(), 0);
        ASSERT_GT(found, 0);
        TTdbAccessor reader(*Table, u"r");
        ASSERT_EQ(reader.GotoRecord(found), 0);
        EXPECT_TRUE(SameKey(reader.GetAsString(1), name)) << U8(name);
        // The idle walk takes a step now and then, from wherever the lookups left the index.
        if (turn % 7 == 0 && idle.Next() != 0) { ASSERT_EQ(idle.First(), 0); }
      }
    } while (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(40));
    // The query holds its tables for the whole scan: once the flush is over.
    ASSERT_GE(query.Execute(), 0) << Db.Error();
    ASSERT_EQ(query.GetResult()->GetRowCount(), names.size());
  }
  // The walk still stands mid-way with its count kept: a write in this session takes it back.
  ASSERT_EQ(idle.Next(), 0);
  Add(writer, u"zsálya");
}

}  // namespace
}  // namespace tdb
