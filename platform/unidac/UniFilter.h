// The client-side filter of a table: parses a filter text into a tree once, binds
// its field names to the columns of an open table (converting literals to the
// column's kind of value), and evaluates the tree over fetched rows.
//
// Grammar (keywords in any case):
//   or      := and { OR and }
//   and     := unary { AND unary }
//   unary   := NOT unary | '(' or ')' | operand [ op operand | IS [NOT] NULL ]
//   op      := '=' | '<>' | '!=' | '<' | '<=' | '>' | '>='
//   operand := field | [field name] | 'text' | "text" | number | TRUE | FALSE
// A field standing alone means "field = TRUE". Comparisons take the kind of their
// field: numbers and flags compare as numbers, dates and times as points in time
// (so '2024.03.05' equals the server's 2024-03-05), other columns as text. A
// comparison with a NULL field value is false.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "Uni.h"

namespace unidac {

class TUniFilterNode;

class TUniFilterExpression {
 public:
  // Raises EUniError when text is not a filter; an empty text passes every row.
  static std::unique_ptr<TUniFilterExpression> Parse(std::string_view text);
  ~TUniFilterExpression();

  // Resolves the field names and converts the literals for these columns; raises
  // EUniError for an unknown field or a literal the field's kind cannot hold.
  void Bind(const std::vector<TUniColumn>& columns);
  // Needs a successful Bind with the columns of row.
  bool Evaluate(const TUniRow& row) const;

 private:
  explicit TUniFilterExpression(std::unique_ptr<TUniFilterNode> root);
  std::unique_ptr<TUniFilterNode> FRoot;  // null for an empty filter
};

}  // namespace unidac
