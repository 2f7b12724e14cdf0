// Helpers of the tests that run SQL through statements: the steps of one run in
// one call, a prepared query executed again with new parameter values, a computed
// result's rows as text, and a fixture of a scratch database with a statement.
//
// A statement's steps answer the result of the first one that failed, so a test
// asserts on one value and still sees which step refused (the session's error).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../access/tests/AccessTestUtil.h"
#include "../../sql/tests/SqlTestUtil.h"
#include "TdbStatement.h"

namespace tdb::querytest {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;
// A result's rows, each "cell|cell|".
using Rows = std::vector<std::string>;

// The last error of the session `stmt` works in.
inline std::string ErrorOf(const TTdbStatement& stmt) { return U8(stmt.GetServices().GetLastErrorMsg()); }

// Sets and prepares `sql`: 0, or the result of the step that failed.
inline int32_t PrepareSql(TTdbStatement& stmt, std::string_view sql) {
  const int32_t result = stmt.SetText(U16(sql));
  return result < 0 ? result : stmt.Prepare();
}

// The same for a query whose result is computed (copied), not a live view.
inline int32_t PrepareQuery(TTdbStatement& stmt, std::string_view sql) {
  stmt.SetRequestedCursor(0);
  return PrepareSql(stmt, sql);
}

// Sets, prepares and executes `sql`: the result of the step that failed, or of Execute.
inline int32_t RunSql(TTdbStatement& stmt, std::string_view sql) {
  const int32_t result = PrepareSql(stmt, sql);
  return result < 0 ? result : stmt.Execute();
}

// Runs `sql` in a statement of its own, gone when this returns (nothing of it
// holds a table then): the result of RunSql.
inline int32_t RunOnce(TTdbCatalog& catalog, TTdbServices& services, std::string_view sql) {
  TTdbStatement stmt(catalog, services);
  return RunSql(stmt, sql);
}

// A cell as text: "NULL", and whole floats as integers (as SQLite prints integer results).
inline std::string CellText(const TTdbQueryRows& rows, const TTdbRow& constRow, size_t c) {
  const TTdbDataType* type = rows.Types[c];
  auto& row = const_cast<TTdbRow&>(constRow);  // cells are read through non-const handles
  if (type->IsNull(*row[c])) return "NULL";
  std::string text = U8(type->ConvertToString(*row[c]));
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

inline Rows RowsOf(const TTdbQueryRows& result) {
  Rows rows;
  for (auto& values : result.Rows) {
    std::string row;
    for (size_t c = 0; c < result.GetColumnCount(); ++c) row += CellText(result, values, c) + "|";
    rows.push_back(row);
  }
  return rows;
}

// A prepared query's integer parameters, by name.
using IntParams = std::initializer_list<std::pair<std::u16string_view, int64_t>>;

// Executes the prepared query `stmt` with `params` (each must bind, the execution
// must succeed): its computed rows, or {"failed"} without a result.
inline Rows ExecuteWith(TTdbStatement& stmt, IntParams params = {}) {
  for (const auto& [name, value] : params)
    EXPECT_EQ(stmt.SetParamValue(name, U16(std::to_string(value)), 1), 0) << U8(name);
  EXPECT_EQ(stmt.Execute(), 0) << ErrorOf(stmt);
  return stmt.GetResult() ? RowsOf(*stmt.GetResult()) : Rows{"failed"};
}

// A scratch database (SessionFixture) whose SQL runs one statement at a time.
struct SqlSession : SessionFixture {
  using SessionFixture::SessionFixture;
  int32_t Run(std::string_view sql) { return RunOnce(Catalog(), Services(), sql); }
};

// A session on a scratch database (a directory one) and a statement of it.
class StatementFixture : public ::testing::Test {
 protected:
  StatementFixture() : Stmt(Db.Catalog(), Db.Services()) {}

  int32_t Run(std::string_view sql) { return RunSql(Stmt, sql); }
  // The rows `sql` gives (it must run).
  Rows Query(std::string_view sql) {
    const int32_t result = Run(sql);
    EXPECT_GE(result, 0) << sql << ": " << Db.Error();
    auto rows = Stmt.GetResult();
    return rows ? RowsOf(*rows) : Rows{};
  }

  SessionFixture Db;
  TTdbStatement Stmt;
};

}  // namespace tdb::querytest
