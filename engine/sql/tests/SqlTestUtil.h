// Helpers of the SQL tests: parsing with the error caught, UTF-8 views of UTF-16
// texts, and a sub-query runner over the tables in memory of SqlMemoryTables.h.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbExpression.h"
#include "TdbSqlCommand.h"
#include "TdbSqlParser.h"
#include "SqlMemoryTables.h"

namespace tdb::sqltest {

// UTF-8 copy of a UTF-16 text, used for gtest messages and comparisons.
inline std::string U8(std::u16string_view s) { return TdbUtf16ToUtf8(s); }
inline std::u16string U16(std::string_view s) { return TdbUtf8ToUtf16(s); }

// Parses only the first statement and never calls ParseEnd, so text after it is not checked.
// Parser errors reach the caller as exceptions.
inline std::unique_ptr<TTdbSqlCommand> Parse(std::string_view text) {
  TSqlParser parser;
  parser.SetStatementText(U16(text));
  return parser.ParseFirstStatement();
}

// The tree text of the first statement in the input.
inline std::string Tree(std::string_view text) { return U8(Parse(text)->GetTreeText()); }

// A search condition parsed whole, optimised and bound in `context`.
inline std::unique_ptr<TTdbSearchCondition> PreparedCondition(std::string_view text, TTplContext& context) {
  // ParseEnd makes any text after the condition an error. The condition is optimised before it is
  // bound, and it is prepared with no options.
  TSqlParser parser;
  parser.SetStatementText(U16(text));
  auto condition = parser.ParseCondition();
  parser.ParseEnd();
  condition->Optimize();
  condition->Prepare(context, 0, nullptr);
  return condition;
}

// Runs single-table sub-queries (WHERE and the first select element) over tables
// named in `FTables`, counting the runs.
class TTestSubQueries : public TTdbSqlSubQueryRunner {
 public:
  // Tables keyed by the name written in the sub-query's FROM; at() throws for a table not listed
  // here.
  std::map<std::u16string, TTestTable*> FTables;
  int FRuns = 0;

  // Makes one state per query object, with its own resolver over the named table. The state's
  // context sends nested sub-queries back to this runner. Both preparation phases run in order.
  void Prepare(TTdbSqlQuery& query, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override {
    TTdbSqlSelectExpression* select = query.GetSelect();
    // On failure, ASSERT_NE returns from this void method before the table lookup.
    ASSERT_NE(select, nullptr);
    TTestTable* table = FTables.at(select->GetTableReference(0).GetTableName());
    auto& state = FStates[&query];
    state.Table = table;
    state.Resolver = std::make_unique<TTestResolver>(std::vector<TTestTable*>{table});
    state.Context.FAccessors = state.Resolver.get();
    state.Context.FSubQueries = this;
    state.Context.FVariables = &FVariables;
    query.PreparePhase1(state.Context, options, outer);
    query.PreparePhase2(state.Context, options, outer);
  }

  // Adds one row per table row that passes the WHERE, holding a copy of the first select element's
  // value. Current is saved and restored, so a correlated sub-query over the same table as the
  // outer query leaves the outer row where it was.
  void Run(TTdbSqlQuery& query, const TTdbDataType*& firstColumnType,
           std::vector<std::unique_ptr<TTdbValue>>& rows) override {
    ++FRuns;
    auto& state = FStates.at(&query);
    TTdbSqlSelectExpression* select = query.GetSelect();
    TTdbExpression& first = *select->GetSelectElement(0).GetScalarExpression();
    firstColumnType = first.GetDataType();
    size_t saved = state.Table->Current;
    for (state.Table->Current = 0; state.Table->Current < state.Table->Rows.size(); ++state.Table->Current) {
      if (select->GetSearchCondition() && !select->GetSearchCondition()->Evaluate()) continue;
      auto cell = std::make_unique<TTdbValue>();
      firstColumnType->CopyTo(first.Calculate(), **cell);
      rows.push_back(std::move(cell));
    }
    state.Table->Current = saved;
  }

 private:
  struct TState {
    TTestTable* Table = nullptr;
    std::unique_ptr<TTestResolver> Resolver;
    TTplContext Context;
  };
  // Keyed by the query's address: Prepare must come before Run, or at() throws.
  std::map<TTdbSqlQuery*, TState> FStates;
  TTdbSqlVariableList FVariables;
};

}  // namespace tdb::sqltest
