// Parsing and optimising SQL text: the program's six-column search and a 30-line
// query with joins, sub-queries and CASE, beside SQLite preparing the same texts
// (sqlite3_prepare_v2 on an in-memory database holding the tables they name) in
// the same run. SQLite's prepare also resolves names and plans, which our parse
// leaves to the statement; the figure is the ratio of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "TdbCommon.h"
#include "TdbSqlParser.h"

using namespace tdb;

namespace {

std::string SearchText() {
  // The doubled quote is SQL's escape for one quote mark inside the literal, so the lexer's
  // quoted-string path is exercised.
  std::string p = "'%kam''i%'";
  std::string text = "Select * FROM Datas WHERE NEV like " + p;
  // Appends one OR-ed term per listed column, e.g. first " or LATINNEV like '%kam''i%'", giving
  // six LIKE terms together with NEV's.
  for (const char* column : {"LATINNEV", "EGYEBNEVEK", "LEIRAS", "HATOANYAG", "FELHASZNALAS"})
    text += std::string(" or ") + column + " like " + p;
  return text + "ORDER By NEV";
}

// Since AND binds tighter than OR, the WHERE splits at its one unparenthesised "or" into two
// disjuncts, so the parser's precedence handling is part of what is timed.
const char* KLongQuery =
    "select d.NEV, d.LATINNEV,\n"
    "  case when d.N > 100 then 'sok'\n"
    "       when d.N > 10 then 'kozepes'\n"
    "       else 'keves' end as mennyiseg,\n"
    "  (d.N + e.M) * 2 - e.M / 3 as pont,\n"
    "  upper(e.LEIRAS) as leiras\n"
    "from Datas d\n"
    "  inner join Extra e on e.NEV = d.NEV\n"
    "  left outer join Kat k on k.ID = e.KAT\n"
    "where d.NEV like '%a%'\n"
    "  and (d.N between 1 and 1000 or d.N is null)\n"
    "  and e.M in (1, 2, 3, 5, 8, 13, 21)\n"
    "  and exists (select * from Kat k2\n"
    "              where k2.ID = e.KAT\n"
    "                and k2.NEV <> 'torolt')\n"
    "  and not exists (select * from Datas x\n"
    "                 where x.LATINNEV = d.LATINNEV\n"
    "                   and x.NEV <> d.NEV and x.N >= d.N)\n"
    "  and not (e.LEIRAS like '%x%' and e.M = 0)\n"
    "  and k.NEV in (select NEV from Kat\n"
    "                where ID < 50)\n"
    "  and d.NEV = d.LATINNEV\n"
    "   or (d.NEV is null and d.LATINNEV is null)\n"
    "  and d.N * 3 + 1 >= e.M - 2\n"
    "  and e.LEIRAS <> ''\n"
    "  and k.ID is not null\n"
    "  and d.FELHASZNALAS like 'tea%'\n"
    "  and d.HATOANYAG like '%olaj%'\n"
    "  and (e.M < 100 or e.M > 200)\n"
    "order by d.NEV, 2 desc";

void ParseAndOptimize(benchmark::State& state, const std::string& text) {
  // Converted once, outside the timed loop, so only parsing and optimising are measured.
  std::u16string wide = TdbUtf8ToUtf16(text);
  for (auto _ : state) {
    // A fresh parser on each pass, so its construction is part of the measured cost.
    TSqlParser parser;
    parser.SetStatementText(wide);
    auto command = parser.ParseFirstStatement();
    command->Optimize();
    // Keeps the compiler from discarding the parsed command as unused work.
    benchmark::DoNotOptimize(command.get());
  }
}

void SqlitePrepare(benchmark::State& state, const std::string& text) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* schema =
      "create table Datas (NEV text, LATINNEV text, EGYEBNEVEK text, LEIRAS text, HATOANYAG text, "
      "FELHASZNALAS text, N integer);"
      "create table Extra (NEV text, LEIRAS text, M integer, KAT integer);"
      "create table Kat (ID integer, NEV text);";
  // The tables must exist before timing, because prepare resolves names and fails on an unknown
  // table.
  sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the byte length tells SQLite where the text ends, so it need not search for the
    // terminator.
    if (sqlite3_prepare_v2(db, text.c_str(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      // Stops the loop once the error is recorded, so a failing text is reported rather than
      // timed.
      break;
    }
    // Each pass creates and frees a statement, in step with the parser being built anew on every
    // pass.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// The text is built once per benchmark run, before the timed loop starts.
void BM_TdbParseSearch(benchmark::State& state) { ParseAndOptimize(state, SearchText()); }
void BM_SqlitePrepareSearch(benchmark::State& state) { SqlitePrepare(state, SearchText()); }
void BM_TdbParseLongQuery(benchmark::State& state) { ParseAndOptimize(state, KLongQuery); }
void BM_SqlitePrepareLongQuery(benchmark::State& state) { SqlitePrepare(state, KLongQuery); }

}  // namespace

BENCHMARK(BM_TdbParseSearch);
BENCHMARK(BM_SqlitePrepareSearch);
BENCHMARK(BM_TdbParseLongQuery);
BENCHMARK(BM_SqlitePrepareLongQuery);
BENCHMARK_MAIN();
