// Helpers of the SQL tests: parsing with the error caught, UTF-8 views of UTF-16
// texts, and tables held in memory behind the name resolver of the expressions,
// with a sub-query runner over them.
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

namespace tdb::sqltest {

inline std::string U8(std::u16string_view s) { return TdbUtf16ToUtf8(s); }
inline std::u16string U16(std::string_view s) { return TdbUtf8ToUtf16(s); }

inline std::unique_ptr<TTdbSqlCommand> Parse(std::string_view text) {
  TSqlParser parser;
  parser.SetStatementText(U16(text));
  return parser.ParseFirstStatement();
}

inline std::string Tree(std::string_view text) { return U8(Parse(text)->GetTreeText()); }

struct TTestColumn {
  std::u16string Name;
  const TTdbDataType* Type;
};

// A table in memory: values are kept as texts (nullopt for NULL) and converted by
// the column's type when read, as a stored table converts its record images.
struct TTestTable {
  std::u16string Name;
  std::u16string Alias;
  std::vector<TTestColumn> Columns;
  std::vector<std::vector<std::optional<std::u16string>>> Rows;
  size_t Current = 0;
};

class TTestResolver : public TTdbSqlNameResolver {
 public:
  explicit TTestResolver(std::vector<TTestTable*> tables) : FTables(std::move(tables)) {}
  bool FindColumn(std::u16string_view qualifier, std::u16string_view column, TTdbSqlColumnBinding& binding) const override {
    for (size_t t = 0; t < FTables.size(); ++t) {
      const TTestTable& table = *FTables[t];
      if (!qualifier.empty() && !EqualText(qualifier, table.Name) && !EqualText(qualifier, table.Alias)) continue;
      for (size_t c = 0; c < table.Columns.size(); ++c) {
        bool match = column.empty() ? table.Columns[c].Type->GetColumnType() == ctRecordId
                                    : EqualText(column, table.Columns[c].Name);
        if (match) return binding = {int16_t(t), int16_t(c), table.Columns[c].Type}, true;
      }
    }
    return false;
  }
  void ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value) const override {
    const TTestTable& table = *FTables[rltnPos];
    const TTdbDataType* type = table.Columns[fieldNo].Type;
    const auto& cell = table.Rows[table.Current][fieldNo];
    if (!cell) return type->SetNull(value);
    type->ConvertFromString(value, *cell);
  }

 private:
  std::vector<TTestTable*> FTables;
};

// Runs single-table sub-queries (WHERE and the first select element) over tables
// named in `FTables`, counting the runs.
class TTestSubQueries : public TTdbSqlSubQueryRunner {
 public:
  std::map<std::u16string, TTestTable*> FTables;
  int FRuns = 0;

  void Prepare(TTdbSqlQuery& query, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override {
    TTdbSqlSelectExpression* select = query.GetSelect();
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
  std::map<TTdbSqlQuery*, TState> FStates;
  TTdbSqlVariableList FVariables;
};

}  // namespace tdb::sqltest
