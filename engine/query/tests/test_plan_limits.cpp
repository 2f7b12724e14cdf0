// What plans refuse. Queries that cannot be planned give their errors, never a
// crash: an index that is gone when the plan is walked (deleted after the plan
// chose it, or a number no index has), a query over more tables than a relation
// set can tell apart. A result over two tables refuses edits.
#include <gtest/gtest.h>

#include <string>

#include "../../access/tests/AccessTestUtil.h"
#include "../../sql/tests/SqlTestUtil.h"
#include "TdbSqlPlan.h"
#include "TdbResultSet.h"
#include "TdbSqlSetOps.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;

class PlanLimitsTest : public ::testing::Test {
 protected:
  // `name`(NEV, N) with `rows` rows, N from 0, and an index on NEV.
  TTdbRelation& MakeTable(int rows, const std::u16string& name = u"Datas") {
    std::vector<TTdbNewColumn> defs = {{u"NEV", ctString, 30}, {u"N", ctLongInt, 0}};
    EXPECT_EQ(Db.Catalog().CreateTable(name, defs, 1000, 6, emNone, u"", u"Hungarian"), 0) << Db.Error();
    int16_t idx = Db.Catalog().OpenTable(name, u"", 15, true, false, false);
    EXPECT_GT(idx, 0) << Db.Error();
    TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
    TTdbAccessor writer(relation, u"Fill");
    for (int i = 0; i < rows; ++i) {
      EXPECT_EQ(writer.Append(), 0);
      EXPECT_EQ(writer.SetAsStringW(1, U16("nev" + std::to_string(i % 10))), 0);
      EXPECT_EQ(writer.SetAsStringW(2, U16(std::to_string(i))), 0);
      EXPECT_EQ(writer.Post(), 0) << Db.Error();
    }
    EXPECT_GE(relation.CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Db.Error();
    return relation;
  }

  static std::string ResetMessage(TTdbQueryExecutionPlan& plan) {
    try {
      plan.Reset();
    } catch (const ETdbEngine& e) {
      return "engine error " + std::to_string(e.GetCode());
    } catch (const Exception& e) {
      return U8(e.GetMessage());
    }
    return "no error";
  }

  SessionFixture Db;
};

TEST_F(PlanLimitsTest, AnIndexGoneBeforeTheWalkCannotBeOpened) {
  TTdbRelation& relation = MakeTable(50);
  TTdbAccessor reader(relation, u"Reader");
  TTdbQueryTables tables;
  tables.Add(u"Datas", u"Datas", reader);
  TTplContext context;
  context.FAccessors = &tables;
  auto byName = sqltest::PreparedCondition("NEV = 'nev3'", context);
  auto byNumber = sqltest::PreparedCondition("N > 10", context);

  // The plan walks NEVIDX: 5 rows.
  auto plan = BuildConditionPlan(*byName, tables);
  ASSERT_GE(plan->FindRelation(0)->GetIndexNo(), 0);
  plan->Reset();
  int rows = 0;
  while (plan->FindNext()) ++rows;
  EXPECT_EQ(rows, 5);

  // A plan told to walk an index number that no index has.
  auto scan = BuildConditionPlan(*byNumber, tables, {false});  // no temporary index: a scan
  ASSERT_TRUE(scan->FindRelation(0)->UseIndexOrder(TTdbIndexNo(77), false));
  EXPECT_EQ(ResetMessage(*scan), "Could not open indexes.");

  // The index is deleted after the plan chose it.
  ASSERT_GE(relation.RemoveInd(TTdbIndexNo(plan->FindRelation(0)->GetIndexNo())), 0) << Db.Error();
  EXPECT_EQ(ResetMessage(*plan), "Could not open indexes.");
  // Planned afresh, the same condition scans.
  auto again = BuildConditionPlan(*byName, tables, {false});
  EXPECT_LT(again->FindRelation(0)->GetIndexNo(), 0);
  EXPECT_EQ(ResetMessage(*again), "no error");
}

TEST_F(PlanLimitsTest, AQueryOverMoreThan255TablesIsRefusedWithError94) {
  MakeTable(1);
  auto run = [&](int tables) -> std::string {
    std::string sql = "SELECT COUNT(*) FROM Datas t0";
    for (int t = 1; t < tables; ++t) sql += (t % 2 ? " CROSS JOIN Datas t" : ", Datas t") + std::to_string(t);
    auto command = sqltest::Parse(sql);
    TTdbQueryRunner runner(Db.Catalog());
    try {
      TTdbQueryRows rows = runner.Run(*static_cast<TTdbSqlQuery*>(command.get()));
      return U8(rows.Types[0]->ConvertToString(*rows.Rows.at(0)[0]));
    } catch (const ETdbEngine& e) {
      return "error " + std::to_string(e.GetCode());
    }
  };
  EXPECT_EQ(run(KMaxQueryTables), "1");
  EXPECT_EQ(run(KMaxQueryTables + 1), "error 94");
  EXPECT_EQ(run(400), "error 94");

  // Written as one chain of joins the same limits hold: the chain nests one level
  // per join in the tree, which the plan walks to its last table.
  auto chain = [&](int tables, const std::string& join) -> std::string {
    std::string sql = "SELECT COUNT(*) FROM Datas t0";
    for (int t = 1; t < tables; ++t) {
      sql += join + std::to_string(t);
      if (join != " CROSS JOIN Datas t") sql += " ON t" + std::to_string(t) + ".N = t" + std::to_string(t - 1) + ".N";
    }
    try {
      auto command = sqltest::Parse(sql);
      TTdbQueryRunner runner(Db.Catalog());
      TTdbQueryRows rows = runner.Run(*static_cast<TTdbSqlQuery*>(command.get()));
      return U8(rows.Types[0]->ConvertToString(*rows.Rows.at(0)[0]));
    } catch (const ETdbEngine& e) {
      return "error " + std::to_string(e.GetCode());
    }
  };
  for (const std::string join : {" INNER JOIN Datas t", " LEFT JOIN Datas t", " CROSS JOIN Datas t"}) {
    SCOPED_TRACE(join);
    EXPECT_EQ(chain(KMaxQueryTables, join), "1");
    EXPECT_EQ(chain(KMaxQueryTables + 1, join), "error 94");
    EXPECT_EQ(chain(400, join), "error 94");
  }
}

TEST_F(PlanLimitsTest, AJoinResultRefusesEditsAndASingleTableResultTakesThem) {
  MakeTable(20);
  MakeTable(20, u"Other");
  for (const char* sql : {"SELECT a.NEV, b.N FROM Datas a INNER JOIN Other b ON a.N = b.N WHERE a.N < 3",
                          "SELECT NEV, N FROM Datas WHERE N < 3 ORDER BY NEV"}) {
    const bool join = std::string(sql).find("JOIN") != std::string::npos;
    auto command = sqltest::Parse(sql);
    TTdbQueryRunner runner(Db.Catalog());
    TTdbQueryRows rows = runner.Run(*static_cast<TTdbSqlQuery*>(command.get()));
    ASSERT_EQ(rows.Rows.size(), 3u) << sql;
    TTdbResultSet* result = runner.GetLastResultSet();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsLive(), !join) << sql;
    EXPECT_EQ(result->PositionForEdit(1) != nullptr, !join) << sql;
    EXPECT_EQ(result->DeleteRow(1), join ? -11 : 0) << sql;
  }
  EXPECT_EQ(Db.Catalog().GetRelation(TTdbRltnIdx(Db.Catalog().FindRltnIdx(u"Datas")))->GetRecordCount(), 19);
}

}  // namespace
}  // namespace tdb
