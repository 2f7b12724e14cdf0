// `tdb error`: the text of error codes, for reading logs and results: an engine
// error code (what the shell's "Error N:" lines and the session log show) or a
// negative result of the call interface (what a program calling TdbCall.h gets).
#include <ostream>

#include "TdbCallErrors.h"
#include "TdbCommon.h"
#include "TdbTool.h"

namespace tdbtool {

namespace {

const TOption kOptions[] = {
    {"all", 'a', "", "list every engine code that has a template, then every result of the call interface"},
};

// The text of `code`, empty when it has none: the engine's template for a
// positive code, the call interface's text for a negative one.
std::string CodeText(int code) {
  if (code > 0) return tdb::TdbUtf16ToUtf8(tdb::TdbErrorTemplate(code));
  for (const tdb::TEngErrorPair& pair : tdb::EngErrorMessages())
    if (pair.Code == code) return pair.Message;
  return "";
}

void PrintCode(std::ostream& out, int code, bool withNumber) {
  if (withNumber) out << code << "\t";
  std::string text = CodeText(code);
  out << (text.empty() && code < 0 ? tdb::EngErrorMessage(int16_t(code)) : text) << "\n";
}

int Run(const TArgs& args, std::ostream& out, std::ostream&) {
  if (args.Has("all")) {
    if (!args.Positionals().empty()) throw TUsageError("--all takes no codes");
    for (int code = 1; code <= tdb::TdbMaxErrorCode; ++code)
      if (!tdb::TdbErrorTemplate(code).empty()) PrintCode(out, code, true);
    PrintCode(out, tdb::TdbErrNonCritical, true);
    for (const tdb::TEngErrorPair& pair : tdb::EngErrorMessages())
      if (pair.Code < 0) PrintCode(out, pair.Code, true);
    return kExitOk;
  }
  if (args.Positionals().empty()) throw TUsageError("missing argument: CODE...");
  bool several = args.Positionals().size() > 1;
  int status = kExitOk;
  for (const std::string& text : args.Positionals()) {
    int code = int(ParseInt(text, "CODE", -32768, 32767));
    if (code == 0 || (code > tdb::TdbMaxErrorCode && code != tdb::TdbErrNonCritical)) {
      out.flush();
      throw TUsageError("CODE: " + text +
                        " is neither an engine error code (1 to 191 or 9999) nor a result of the call interface "
                        "(negative)");
    }
    if (CodeText(code).empty()) status = kExitFailure;
    PrintCode(out, code, several);
  }
  return status;
}

}  // namespace

extern const TCommand CmdError;
const TCommand CmdError = {
    .Name = "error",
    .Summary = "print the text of engine error codes and of the call interface's results",
    .Synopsis = "CODE...",
    .Description =
        "A positive CODE is an engine error code (1 to 191, or 9999), as the shell's\n"
        "\"Error N:\" lines and the session log give it: its message template is printed.\n"
        "A negative CODE is a result of the call interface (TdbCall.h), as a program\n"
        "gets it: its text is printed, as TdbErrorText gives it (\"Unknown error\" for a\n"
        "code it does not know). A code without a text makes the exit status 1.",
    .Options = kOptions,
    .MaxPositionals = SIZE_MAX,
    .Run = Run,
};

}  // namespace tdbtool
