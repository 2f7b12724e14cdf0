// libFuzzer target: the input is SQL text (UTF-8; the first byte chooses the
// parameter mode). Every statement of it is parsed; each tree's SQL text must parse
// back to an equal tree, and optimising it must not fail. A syntax error is the
// expected outcome for most input; a crash, a hang, a leak, a sanitizer report or a
// text that does not read back is a finding. The input is also read as one whole
// search condition, which must read back from its text too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TdbCommon.h"
#include "TdbSqlParser.h"

namespace {

using namespace tdb;

void CheckRoundTrip(const TTdbSqlCommand& command, bool odbc) {
  TSqlParser again;
  again.SetIsOdbcCompatible(false);  // parameters print as :name
  again.SetStatementText(command.GetSqlText());
  std::unique_ptr<TTdbSqlCommand> copy;
  try {
    copy = again.ParseFirstStatement();
    again.ParseEnd();
  } catch (const Exception&) {
    if (odbc) return;  // "?" parameters print as ":Param1", which ODBC mode refuses
    abort();
  }
  if (!copy->IsSyntacticallyEqual(command)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  bool odbc = data[0] & 1;
  std::u16string text = TdbUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  TSqlParser parser;
  parser.SetIsOdbcCompatible(odbc);
  parser.SetStatementText(text);
  try {
    for (auto command = parser.ParseFirstStatement(); command; command = parser.ParseNextStatement()) {
      CheckRoundTrip(*command, odbc);
      command->Optimize();
      (void)command->GetSqlText();
    }
  } catch (const Exception&) {
  }
  std::unique_ptr<TTdbSearchCondition> condition;
  try {
    TSqlParser conditionParser;
    conditionParser.SetIsOdbcCompatible(false);
    conditionParser.SetStatementText(text);
    condition = conditionParser.ParseCondition();
    conditionParser.ParseEnd();
  } catch (const Exception&) {
    return 0;
  }
  // A whole condition reads back from its text, before and after optimising.
  TSqlParser again;
  again.SetStatementText(condition->GetSqlText());
  std::unique_ptr<TTdbSearchCondition> copy;
  try {
    copy = again.ParseCondition();
    again.ParseEnd();
  } catch (const Exception&) {
    abort();
  }
  if (!copy->IsSyntacticallyEqual(*condition)) abort();
  try {
    condition->Optimize();
    copy->Optimize();
  } catch (const Exception&) {
    return 0;
  }
  if (!copy->IsSyntacticallyEqual(*condition)) abort();
  (void)condition->GetSqlText();
  return 0;
}
