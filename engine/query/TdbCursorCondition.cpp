// Filter conditions of cursors: parses an SQL search condition and binds it to
// the columns of one accessor's relation; evaluation reads that accessor's
// current record through the query layer's name resolver.
#include "TdbCursorCondition.h"

#include "TdbSqlParser.h"

namespace tdb {

TTdbCursorCondition::TTdbCursorCondition(std::u16string source, TTdbAccessor& reader, TTdbPrepareOptions options)
    : TTdbCondition(std::move(source)), FReader(&reader), FOptions(options) {}

TTdbCursorCondition::~TTdbCursorCondition() = default;

std::unique_ptr<TTdbCursorCondition> TTdbCursorCondition::Create(TTdbExpressionSyntax syntax,
                                                                 std::u16string_view text, TTdbAccessor& reader,
                                                                 TTdbPrepareOptions options) {
  if (syntax != tesViruzIZA) throw ETdbEngine(187, {u"conditions in the procedural language"});
  std::unique_ptr<TTdbCursorCondition> condition(new TTdbCursorCondition(std::u16string(text), reader, options));
  condition->Bind();
  return condition;
}

void TTdbCursorCondition::Bind() {
  TTdbRelation& relation = FReader->GetRelation();
  FTables.Add(relation.GetName(), relation.GetName(), *FReader);
  FContext.FAccessors = &FTables;
  FContext.FVariables = &FVariables;
  TSqlParser parser;
  parser.SetStatementText(FSource);
  parser.SetAllowLocalFormats((FOptions & tpoLocalFormats) != 0);
  FCondition = parser.ParseCondition();
  parser.ParseEnd();
  FCondition->Prepare(FContext, FOptions, nullptr);
}

bool TTdbCursorCondition::Evaluate() { return FCondition->Evaluate(); }

std::unique_ptr<TTdbCondition> TTdbCursorCondition::Clone() const {
  return Create(tesViruzIZA, FSource, *FReader, FOptions);
}

}  // namespace tdb
