// Command trees: text forms that parse back to equal trees, Optimize and the
// trivial TABLE rewrite, alias replacement, ORDER BY of TABLE queries, the GROUP BY
// rule and the sort engine text.
#include "SqlTestUtil.h"

namespace tdb {
namespace {

using namespace sqltest;

// Each statement is parsed, printed, parsed again and printed again. The two trees must be
// syntactically equal, and the second print must match the first, so one round trip reaches a
// stable text.
TEST(SqlCommand, TextFormsParseBackToEqualTrees) {
  const char* statements[] = {
      "select * from Datas order by NEV",
      "Select * FROM Datas WHERE NEV like '%O''B%' or LATINNEV like '%O''B%'ORDER By NEV",
      "Select * FROM Datas Data ORDER By NEV",
      "select a - b + c, a - (b + c), 8 / 2 * 2, -a * +b, 100 div 7 mod 3 % 2 from t",
      "select x.a as \"weird name\", t.*, b c, d AS e.f from t x, u",
      "select top 3 distinct a, count(*), sum(b), avg(c), min(d), max(e) from t group by a having count(*) > 1",
      "select a from t where ((a)) = 1 and ((a + 1) * 2) = 4 and not (b = 2 or c = 3)",
      "select a from t where a between 1 and 5 and b not in (1, null, 3) and c not like 'x!%' escape '!'",
      "select a from t where a is null or b is not null or c has 'x' or d <> e or d != f or d <= g or d >= h",
      "select case a when 1 then 'x' when 2 then 'y' end, case when b > 0 then 1 else -1 end from t",
      "select extract(weekdayname from d), extract(millisecond from d), substring(s from 2), substring(s from 2 for 3) from t",
      "select trim(s), trim(leading 'x' from s), trim(trailing from s), trim(both s2 from s), ltrim(s, 'x'), rtrim(s) from t",
      "select cast(a as varchar(10) collate Hungarian), cast(b as double precision), cast(c as date) from t",
      "select now, today, current_timestamp, current_date, current_time, random(10), chr(65) from t",
      "select abs(a), ceiling(a), floor(a), exp(a), log(a), sqrt(a), frac(a), int(a), round(a, 2), realval(s) from t",
      "select FillStr('x', 3, '-') from t",
      "select upper(s), lower(s), len(s), length(s), char_length(s), exchange(s, 'a', 'b'), ntimes(s, 3) from t",
      "select fillstr(s, 10, '*'), digitstr(12), str(a), str(a, 8, 2, ' ,.'), first(a), last(a), pick(a) from t",
      "select Sin(a), Cos(a), ArcTan(a), Ascii(s), Pos('a', s), Scan(s, 'ab'), LeftStr(s, 2), RightStr(s, 2) from t",
      "select HexStr(255, 4), Year(d), Month(d), Week(d), NewGuid, Day(d), DayOfWeek(d) from t",
      "select WeekDayNo(d), Hour(d), Minute(d), Second(d), Millisecond(d), CombineDateTime(d, t2) from t",
      "select MakeTime(1, 2), MakeTime(1, 2, 3, 4), MakeDate(2020, 1, 2), MakeDateTime(2020, 1, 2, 3, 4, 5, 6) from t",
      "select TimeStr(t2), TimeStr(t2, 4), DateStr(d), DateTimeStr(d, 2) from t",
      "select 1.2.2020, 12:30, 1.2.2020_12:30:05.250, 2.5, 1e300, 'ő', TRUE, FALSE, NULL, :p from t",
      "select DATE '3.4.2021', TIME '1:2', TIMESTAMP '3.4.2021_5:06' from t",
      "select a from t1 inner join t2 on t1.k = t2.k left outer join t3 on t3.k = t1.k cross join t4",
      "select a from t1 right join (t2 full join t3 on t2.k = t3.k) on t1.k = t2.k",
      "select a from t union select a from u",
      "select a from t union all corresponding by (a, b) select a from u except select a from v",
      "select a from t intersect all select a from u intersect corresponding select a from v order by 1 desc, a",
      "(select a from t) union (select b from u) order by a",
      "table Datas",
      "select a from t where a > all (select b from u) and a = any (select b from u) and a < some (select b from u)",
      "select a from t where exists (select * from u where u.k = t.k) and not exists (select * from v)",
      "select a from t where a in (select b from u) and a not in (select b from u where b > 0)",
      "select a from t where contains('x' in *, a, t.b, t.*)",
      "select \"select\", \"NOW\", \"Date\", [a b], \"x\"\"y\", $col from \"my table\"",
      "select a from 'C:\\data\\t.dat' where t.a = 1",
      "select a from t where a like :pattern and b = :p2 order by t.a desc",
      "insert into t (a, b) values (1, 'x')",
      "insert into t values (1, 2.5, null)",
      "insert into t (\"NOW\", [Date], x.\"select\") values (1, 2, 3)",
      "update t set \"Count\" = 1, [Time] = 2",
      "insert into t (a) select b from u",
      "insert into t select * from u",
      "update t set a = a + 1, b = (select max(c) from u), c = (c) * 2 where d has 'x'",
      "select a * (select max(b) from u), -(select min(b) from u where u.k = t.k) from t where "
      "(select count(*) from v) + 1 > (select max(c) from w) and a in ((select min(b) from u), 5) and "
      "((select min(b) from u) + 1) * 2 < a",
      "update t set a = a + (select max(c) from u) where (select count(*) from v) = 1",
      "insert into t values ((select max(a) from t) + 1, 2)",
      "delete from t",
      "delete from t where a = :p or b is null",
      "create table Datas level 5 encryption AES password 'pw' collate Hungarian (ID autoinc('id', 10) unique, "
      "NEV varchar(20) collate Hungarian not null, P double precision (2), E enum(a b, c), L link(Other), "
      "T time(3) default 12:00, S wchar(5) set upper(NEV), constraint pk primary key (ID), check (P > 0), "
      "unique (NEV), foreign key (L) references Other (ID) on delete cascade on update no action)",
      "create table t (a integer, b smallint, c byte, d float, e char(1), f date, g timestamp, h boolean, "
      "i longvarchar, j longvarbinary, k varwchar(3), l longvarwchar, m bigint, n relation(u), o guid, p real)",
      "alter table t encryption None add column c integer, add constraint k unique (c), drop constraint k, "
      "drop d, modify e e2 bigint not null rename column f to g",
      "create index ix on t (a desc, b)",
      "create unique index ix on t (a)",
      "create unique index i on t (a desc, select 1.2.2020, 1.2.20 inde)",  // any token names a sort item
      "create fulltextindex f on t (a, b) dictionary d create update separators ' ,'",
      "drop table t",
      "drop index t.ix",
      "drop fulltextindex t.f",
      "update index t.*",
      "update fulltextindex t.f",
  };
  // The list also holds statements that Execute refuses (ALTER TABLE, CHECK, full-text indexes):
  // the parser and the printer must still handle them.
  for (const char* text : statements) {
    SCOPED_TRACE(text);
    std::unique_ptr<TTdbSqlCommand> first;
    try {
      first = Parse(text);
    } catch (const ESqlParser& e) {
      FAIL() << U8(e.GetMessage()) << " at " << e.GetErrorCharNo();
    }
    std::u16string sql = first->GetSqlText();
    std::unique_ptr<TTdbSqlCommand> second;
    try {
      second = Parse(U8(sql));
    } catch (const ESqlParser& e) {
      FAIL() << U8(sql) << ": " << U8(e.GetMessage()) << " at " << e.GetErrorCharNo();
    }
    EXPECT_TRUE(first->IsSyntacticallyEqual(*second)) << U8(sql) << "\n" << U8(first->GetTreeText()) << "\n"
                                                      << U8(second->GetTreeText());
    // Printing the parsed-back tree must give exactly the text it was parsed from.
    EXPECT_EQ(U8(second->GetSqlText()), U8(sql));
  }
}

// The clone starts equal to the query. Removing the clone's WHERE must leave the original's
// condition in place, which shows the clone is deep.
TEST(SqlCommand, ClonesAreEqualAndIndependent) {
  auto command = Parse("select a + 1, case when b = 1 then 'x' end from t where a in (1, 2) and exists (select * from u)");
  auto& query = static_cast<TTdbSqlQuery&>(*command);
  auto copy = query.Clone();
  EXPECT_TRUE(copy->IsSyntacticallyEqual(query));
  copy->GetSelect()->SetSearchCondition(nullptr);
  EXPECT_FALSE(copy->IsSyntacticallyEqual(query));
  EXPECT_NE(query.GetSelect()->GetSearchCondition(), nullptr);
}

// Casts to a query without checking, so it is used only with query texts.
std::unique_ptr<TTdbSqlQuery> Optimized(std::string_view text) {
  auto command = Parse(text);
  command->Optimize();
  return std::unique_ptr<TTdbSqlQuery>(static_cast<TTdbSqlQuery*>(command.release()));
}

// SELECT * of a single table, with or without ORDER BY or parentheses, becomes a trivial table
// reference. In the engine sort text, a column is "${NEV}", descending adds "-", and an ordinal
// stays a number: "-${NEV}, ${2}".
TEST(SqlCommand, OptimizeMakesTrivialQueriesTables) {
  auto catalogue = Optimized("select * from Datas order by NEV");
  ASSERT_NE(catalogue->GetTrivialTable(), nullptr);
  EXPECT_EQ(U8(catalogue->GetTreeText()), "(query (tablename Datas Datas) (order (NEV asc)))");
  EXPECT_EQ(U8(catalogue->GetSortSpecificationList().GetEngineText()), "${NEV}");
  auto reset = Optimized("Select * FROM Datas Data ORDER By NEV desc, 2");
  ASSERT_NE(reset->GetTrivialTable(), nullptr);
  // The alias is kept on the trivial table, and its alias list is quoted.
  EXPECT_EQ(U8(reset->GetTrivialTable()->GetAliasName()), "Data");
  EXPECT_EQ(U8(reset->GetTrivialTable()->GetAliasListText()), "\"Data\"");
  EXPECT_EQ(U8(reset->GetSortSpecificationList().GetEngineText()), "-${NEV}, ${2}");
  auto parenthesised = Optimized("((select * from Datas)) order by NEV");
  EXPECT_NE(parenthesised->GetTrivialTable(), nullptr);
  // Anything beyond SELECT * of one table stays a SELECT.
  for (const char* text : {"select * from Datas where 1 = 1", "select top 3 * from Datas", "select top 0 * from Datas",
                           "select distinct * from Datas", "select NEV from Datas", "select * from Datas, Other",
                           "select * from Datas join Other on Datas.a = Other.a", "select Datas.* from Datas",
                           "select * from Datas group by NEV"}) {
    SCOPED_TRACE(text);
    auto query = Optimized(text);
    EXPECT_EQ(query->GetTrivialTable(), nullptr);
    EXPECT_NE(query->GetSelect(), nullptr);
  }
  // Tables from joins, nested joins and the comma list are flattened in order a, b, c, d; sequence
  // number 2 finds c, and 4 finds none. The test expects full-text condition 1 to be the
  // parameterised CONTAINS and expects no condition 2.
  auto joined = Optimized("select * from a x join (b cross join c) on x.k = b.k, d where contains('s' in *) or "
                          "(n = 1 and contains(:p in x.t))");
  TTdbSqlSelectExpression& select = *joined->GetSelect();
  EXPECT_EQ(U8(select.GetTableListText()), "\"a\",\"b\",\"c\",\"d\"");
  EXPECT_EQ(U8(select.GetAliasListText()), "\"x\",\"b\",\"c\",\"d\"");
  EXPECT_EQ(U8(select.FindTableReferenceBySequenceNo(2)->GetTableName()), "c");
  EXPECT_EQ(select.FindTableReferenceBySequenceNo(4), nullptr);
  ASSERT_NE(select.GetSearchCondition()->GetFullTextSearchCondition(1), nullptr);
  EXPECT_EQ(U8(select.GetSearchCondition()->GetFullTextSearchCondition(1)->GetSqlText()), "CONTAINS(:p IN x.t)");
  EXPECT_EQ(select.GetSearchCondition()->GetFullTextSearchCondition(2), nullptr);
  auto search = Optimized("Select * FROM Datas WHERE NEV like '%x%' or LATINNEV like '%x%'ORDER By NEV");
  EXPECT_EQ(U8(search->GetSelect()->GetTableListText()), "\"Datas\"");
  // Table names are matched without regard to case: "datas" finds Datas.
  EXPECT_TRUE(search->RefersToTable(u"datas"));
}

// Double NOT and extra parentheses disappear, and "not A <> B" counts as A = B. The NULL-matching
// shape becomes one =null comparison only when the IS NULL pair names the same two columns; with A
// and C it stays an OR.
TEST(SqlCommand, OptimizeSimplifiesConditions) {
  struct TCase {
    const char* Where;
    const char* Tree;
  } cases[] = {
      {"(a = 1)", "(= (col a) (lit 20 1))"},
      {"not (not (a = 1))", "(= (col a) (lit 20 1))"},
      {"((a = 1 or b = 2))", "(or (= (col a) (lit 20 1)) (= (col b) (lit 20 2)))"},
      {"A = B OR (A IS NULL AND B IS NULL)", "(=null (col A) (col B))"},
      {"not A <> B or (B is null and A is null)", "(=null (col A) (col B))"},
      {"c = 1 and (A = B or A is null and B is null)", "(and (= (col c) (lit 20 1)) (=null (col A) (col B)))"},
      {"A = B OR (A IS NULL AND C IS NULL)",
       "(or (= (col A) (col B)) (cond (and (isnull (col A)) (isnull (col C)))))"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Where);
    auto query = Optimized(std::string("select * from t where ") + c.Where);
    EXPECT_EQ(U8(query->GetSelect()->GetSearchCondition()->GetTreeText()), c.Tree);
  }
}

// An IN sub-query's ORDER BY is replaced by its first column ascending ("${1}"), and = SOME
// becomes IN. TOP inside such a sub-query is refused with error 187 while optimising.
TEST(SqlCommand, InSubQueriesAreOrderedByTheirFirstColumn) {
  auto query = Optimized("select a from t where a in (select b from u order by c desc)");
  auto& factor = static_cast<TTdbSqlSubQueryComparison&>(query->GetSelect()->GetSearchCondition()->GetTerm(0).GetFactor(0));
  EXPECT_EQ(U8(factor.GetSubQuery().GetSortSpecificationList().GetEngineText()), "${1}");
  auto any = Optimized("select a from t where a = some (select b from u)");
  EXPECT_EQ(any->GetSelect()->GetSearchCondition()->GetTerm(0).GetFactor(0).GetComparisonOperator(), tcoIn);
  try {
    Optimized("select a from t where a in (select top 2 b from u order by b)");
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 187);
    EXPECT_EQ(U8(e.GetMessage()), "This feature is not supported: TOP in sub-query");
  }
}

// ResolveTableOrder turns each ORDER BY item into a position in `columns`. Names match without
// case, ordinals count from 1 (so "2" gives position 1), and the qualifier may be the alias or the
// table name. Ordinal 0, ordinals past the column count, unknown qualifiers and unknown names all
// raise error 50.
TEST(SqlCommand, OrderByOfATableQuery) {
  std::vector<std::u16string> columns = {u"NEV", u"LATINNEV", u"LEIRAS"};
  struct TCase {
    const char* Order;
    std::vector<int> Columns;  // empty: error 50
  } cases[] = {
      {"NEV", {0}}, {"nev, leiras", {0, 2}}, {"2", {1}}, {"Data.LatinNev", {1}}, {"Datas.NEV", {0}},
      {"0", {}}, {"4", {}}, {"99", {}}, {"X.NEV", {}}, {"NOPE", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Order);
    auto query = Optimized(std::string("select * from Datas Data order by ") + c.Order);
    // Aliases are replaced before resolving, so "Data.LatinNev" resolves against Datas.
    query->ReplaceAliases();
    if (c.Columns.empty()) {
      try {
        query->ResolveTableOrder(u"Datas", columns);
        ADD_FAILURE();
      } catch (const ETdbEngine& e) {
        EXPECT_EQ(e.GetCode(), 50);
      }
    } else {
      EXPECT_EQ(query->ResolveTableOrder(u"Datas", columns), c.Columns);
    }
  }
}

// Binding a query to a table in memory.
struct TBound {
  TTestTable Table;
  std::unique_ptr<TTestResolver> Resolver;
  TTplContext Context;
  std::unique_ptr<TTdbSqlQuery> Query;
};

// Binds to table Datas, alias Data, with a 20-character string NEV and an integer N and no rows.
// The context has no variable list, so any parameter fails to bind. Both preparation phases run,
// so binding errors surface here.
std::unique_ptr<TBound> Bind(std::string_view text) {
  auto bound = std::make_unique<TBound>();
  const TTdbDataType* name = TTdbDataType::GetStringType(ctString, true, 20, u"", 6);
  bound->Table = {u"Datas", u"Data", {{u"NEV", name}, {u"N", TTdbDataType::GetDataType(ctLongInt, true, 6)}}, {}};
  bound->Resolver = std::make_unique<TTestResolver>(std::vector<TTestTable*>{&bound->Table});
  bound->Context.FAccessors = bound->Resolver.get();
  bound->Query = Optimized(text);
  bound->Query->PreparePhase1(bound->Context, 0, nullptr);
  bound->Query->PreparePhase2(bound->Context, 0, nullptr);
  return bound;
}

// Each select element must match a GROUP BY expression once bound, unless it is an aggregate or a
// constant. Qualifiers do not matter (Datas.NEV, Data.NEV and nev all match NEV), but the case of
// a string literal does ('a' against 'A'). The offender is quoted in error 172.
TEST(SqlCommand, GroupByRuleComparesBoundExpressions) {
  struct TCase {
    const char* Text;
    const char* Offender;  // nullptr: accepted
  } cases[] = {
      {"select NEV, count(*) from Datas", "NEV"},
      {"select count(*), sum(N) from Datas", nullptr},
      {"select Datas.NEV, count(*) from Datas group by NEV", nullptr},
      {"select Data.NEV, count(*) from Datas Data group by nev", nullptr},
      {"select NEV + 'a', count(*) from Datas group by NEV + 'A'", "NEV + 'a'"},
      {"select NEV + 'a', 1, count(*) from Datas group by NEV + 'a'", nullptr},
      {"select N from Datas group by NEV", "N"},
      {"select Datas.*, count(*) from Datas", "Datas.*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    auto bound = Bind(c.Text);
    if (!c.Offender) {
      EXPECT_NO_THROW(bound->Query->GetSelect()->CheckGroupBy());
      continue;
    }
    try {
      bound->Query->GetSelect()->CheckGroupBy();
      ADD_FAILURE();
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.GetCode(), 172);
      EXPECT_NE(U8(e.GetMessage()).find(std::string("\"") + c.Offender + "\" does not satisfy"), std::string::npos)
          << U8(e.GetMessage());
    }
  }
}

// Names that cannot be resolved (an unknown qualifier, column or parameter) raise error 50;
// operand types that do not fit the operator or function raise error 44.
TEST(SqlCommand, PreparationErrors) {
  struct TCase {
    const char* Text;
    int Code;
  } cases[] = {
      {"select X.NEV from Datas", 50},
      {"select NOPE from Datas", 50},
      {"select :p from Datas", 50},  // no variable list
      {"select NEV from Datas where NEV like 5", 44},
      {"select NEV from Datas where N like 'x'", 44},
      {"select NEV - 1 from Datas", 44},
      {"select sum(NEV) from Datas", 44},
      {"select NEV from Datas where N = 'abc'", 44},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      Bind(c.Text);
      ADD_FAILURE();
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.GetCode(), c.Code) << U8(e.GetMessage());
    }
  }
}

}  // namespace
}  // namespace tdb
