// Filter conditions of cursors: an SQL search condition on one relation, read
// through one accessor.
//
// The condition is parsed from its text, bound to the columns of the accessor's
// relation and evaluated for the accessor's current record. It is a TTdbCondition,
// so an accessor can hold it as its filter (an incremental filter reads the very
// accessor that tests it); a static filter or a search reads the catalogue's
// default accessor of the relation instead.
//
// Conditions in the procedural language's syntax are not part of this build:
// creating one raises engine error 187.
//
// Ownership: the condition owns its parsed tree and the name resolver over the
// accessor; the accessor is borrowed and must outlive the condition (when the
// accessor owns the condition as its filter, it frees it first). One thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "TdbAccessor.h"
#include "TdbExpression.h"
#include "TdbSqlPlan.h"

namespace tdb {

class TTdbCursorCondition : public TTdbCondition {
 public:
  // Parses and prepares `text` for the relation of `reader`. Raises ETdbEngine:
  // a syntax error, an unknown column, error 187 for the procedural syntax.
  static std::unique_ptr<TTdbCursorCondition> Create(TTdbExpressionSyntax syntax, std::u16string_view text,
                                                     TTdbAccessor& reader, TTdbPrepareOptions options);
  ~TTdbCursorCondition() override;

  TTdbAccessor& GetReader() const { return *FReader; }
  TTdbPrepareOptions GetOptions() const { return FOptions; }
  // The same condition bound to another accessor of the relation.
  std::unique_ptr<TTdbCursorCondition> ReadingThrough(TTdbAccessor& reader) const {
    return Create(tesViruzIZA, FSource, reader, FOptions);
  }
  // Whether the reader's current record satisfies the condition (TRUE only).
  bool Evaluate() override;
  // A walk of the reader's relation that yields the records satisfying the
  // condition, along an existing index that serves it where one does (no
  // temporary index: a list is computed once, a scan costs less than building
  // one). A condition prepared case-blind or with jokers may accept keys outside
  // the ranges the index's order gives: it walks in record order. Borrows the
  // condition, which must outlive the plan.
  std::unique_ptr<TTdbQueryExecutionPlan> MakePlan() {
    return BuildConditionPlan(*FCondition, FTables, {false, (FOptions & (tpoCaseInsensitive | tpoUseJokers)) == 0});
  }

  TTdbExpressionSyntax GetSyntax() const override { return tesViruzIZA; }
  std::unique_ptr<TTdbCondition> Clone() const override;
  void Prepare(const TTdbRltnIdxSet&, uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate(const TTdbRltnIdxSet&) override { return Evaluate(); }
  // The accessor's filter test: the record is the reader's current one.
  bool Evaluate(uint8_t, const uint8_t*) override { return Evaluate(); }
  // An accessor holding the condition as its filter walks its own order: no index
  // is chosen for it (searches use MakePlan).
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override {
    return NoIndexNo;
  }

 private:
  TTdbCursorCondition(std::u16string source, TTdbAccessor& reader, TTdbPrepareOptions options);
  void Bind();

  TTdbAccessor* FReader;
  TTdbPrepareOptions FOptions;
  TTdbQueryTables FTables;
  TTdbSqlVariableList FVariables;
  TTplContext FContext;
  std::unique_ptr<TTdbSearchCondition> FCondition;
};

}  // namespace tdb
