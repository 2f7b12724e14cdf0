// libFuzzer target: the input is read as one search condition and as one
// expression (UTF-8; the first byte chooses the prepare options), bound to a table
// in memory with a column of each kind of value and four rows (ordinary values,
// NULLs, extremes, NULLs beside values), then evaluated row by row and accumulated as aggregates; the
// condition is evaluated as written and as optimised. An engine error is an
// expected outcome; a crash, a hang, a sanitizer report, unbounded memory (a LIKE
// that backtracks, a function that builds a huge string) or an optimised condition
// that answers otherwise than the written one is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SqlMemoryTables.h"
#include "TdbCommon.h"
#include "TdbSqlParser.h"

namespace {

using namespace tdb;
using namespace tdb::sqltest;

struct TFixture {
  TTestTable Table;
  TTestResolver Resolver{{&Table}};
  TTdbSqlVariableList Variables;
  TTplContext Context;

  TFixture() {
    auto type = [](int16_t columnType) { return TTdbDataType::GetDataType(columnType, true, 6); };
    Table = {u"t", u"x",
             {{u"N", type(ctLongInt)}, {u"B", type(ctInt64)}, {u"F", type(ctFloat)},
              {u"S", TTdbDataType::GetStringType(ctString, true, 20, u"", 6)},
              {u"H", TTdbDataType::GetStringType(ctWideString, true, 30, u"Hungarian", 6)},
              {u"M", TTdbDataType::GetStringType(ctWideMemo, true, 0, u"", 6)}, {u"D", type(ctDate)},
              {u"T", type(ctTime)}, {u"TS", type(ctDateTime)}, {u"L", type(ctBoolean)}},
             {{u"2", u"-5", u"2.5", u"Kamilla", u"kakukkfű", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaax", u"1.2.2020",
               u"12:30", u"1.2.2020_12:30", u"TRUE"},
              {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, std::nullopt},
              {u"-2147483648", u"9223372036854775807", u"1e308", u"", u"ŐŰ%_!", u"", u"31.12.9999", u"23:59:59.999",
               u"1.1.1_0:00", u"FALSE"},
              {std::nullopt, u"0", std::nullopt, u"kamilla", std::nullopt, u"x", std::nullopt, u"0:00", std::nullopt,
               std::nullopt}}};
    Context.FAccessors = &Resolver;
    Context.FVariables = &Variables;
  }

  template <class TNode, class TEach>
  void ForEachRow(TNode& node, TEach each) {
    ResetAggregates(node);
    for (Table.Current = 0; Table.Current < Table.Rows.size(); ++Table.Current) {
      CalcAggregates(node);
      try {
        each();
      } catch (const Exception&) {
      }
    }
    Table.Current = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  TTdbPrepareOptions options = data[0] & (tpoLocalFormats | tpoCaseInsensitive | tpoUseJokers | tpoNativeJokers);
  std::u16string text = TdbUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  TFixture fixture;
  // The condition as written and as optimised must agree on every row where both
  // give an answer.
  std::unique_ptr<TTdbSearchCondition> plain, optimized;
  try {
    for (auto* condition : {&plain, &optimized}) {
      TSqlParser parser;
      parser.SetStatementText(text);
      *condition = parser.ParseCondition();
      parser.ParseEnd();
    }
    optimized->Optimize();
    plain->Prepare(fixture.Context, options, nullptr);
    optimized->Prepare(fixture.Context, options, nullptr);
  } catch (const Exception&) {
    plain.reset();
  }
  if (plain) {
    ResetAggregates(*plain);
    ResetAggregates(*optimized);
    auto truth = [](TTdbSearchCondition& condition) {
      TTdbRltnIdxSet tables;
      try {
        return int(condition.EvaluateTruth(tables));
      } catch (const Exception&) {
        return -1;
      }
    };
    for (auto& table = fixture.Table; table.Current < table.Rows.size(); ++table.Current) {
      try {
        CalcAggregates(*plain);
        CalcAggregates(*optimized);
      } catch (const Exception&) {
        continue;
      }
      int a = truth(*plain), b = truth(*optimized);
      if (a >= 0 && b >= 0 && a != b) abort();
    }
    fixture.Table.Current = 0;
  }
  try {
    TSqlParser parser;
    parser.SetStatementText(text);
    parser.InitParsing();
    auto expression = parser.ParseExpression();
    parser.ParseEnd();
    expression->Prepare(fixture.Context, options, nullptr);
    fixture.ForEachRow(*expression, [&] {
      TTdbDataValue& value = expression->Calculate();
      if (!expression->GetDataType()->IsNull(value)) (void)expression->GetDataType()->ConvertToString(value);
    });
  } catch (const Exception&) {
  }
  return 0;
}
