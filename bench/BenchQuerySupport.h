// Running one query to its end on either side of a query benchmark: the engine
// parses, plans and runs it and keeps every result value; SQLite prepares and
// steps it and reads every column. Both answer the number of rows.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "TdbSqlParser.h"
#include "TdbSqlSetOps.h"

inline size_t RunEngineQuery(tdb::TTdbCatalog& catalog, const std::string& sql) {
  tdb::TSqlParser parser;
  parser.SetStatementText(tdb::TdbUtf8ToUtf16(sql));
  auto command = parser.ParseFirstStatement();
  tdb::TTdbQueryRunner runner(catalog);
  return runner.Run(*static_cast<tdb::TTdbSqlQuery*>(command.get())).GetRowCount();
}

inline size_t RunSqliteQuery(sqlite3* lite, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(lite, sql.c_str(), -1, &stmt, nullptr);
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}
