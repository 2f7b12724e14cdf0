// Tables held in memory behind the expressions' name resolver, for the tests and
// the evaluation fuzz target: values are texts converted by the column's type when
// read. The caller keeps the tables alive as long as the resolver; one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbExpression.h"

namespace tdb::sqltest {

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

}  // namespace tdb::sqltest
