// `tdb error`: the message template of engine error codes, for reading logs and the
// negative results that the engine's procedures return.
#include <ostream>

#include "TdbCommon.h"
#include "TdbTool.h"

namespace tdbtool {

namespace {

const TOption kOptions[] = {
    {"all", 'a', "", "list every code that has a template"},
};

void PrintCode(std::ostream& out, int code, bool withNumber) {
  if (withNumber) out << code << "\t";
  out << tdb::TdbUtf16ToUtf8(tdb::TdbErrorTemplate(code)) << "\n";
}

int Run(const TArgs& args, std::ostream& out, std::ostream&) {
  if (args.Has("all")) {
    if (!args.Positionals().empty()) throw TUsageError("--all takes no codes");
    for (int code = 1; code <= tdb::TdbMaxErrorCode; ++code)
      if (!tdb::TdbErrorTemplate(code).empty()) PrintCode(out, code, true);
    PrintCode(out, tdb::TdbErrNonCritical, true);
    return kExitOk;
  }
  if (args.Positionals().empty()) throw TUsageError("missing argument: CODE...");
  bool several = args.Positionals().size() > 1;
  int status = kExitOk;
  for (const std::string& text : args.Positionals()) {
    // A negative result is accepted as well as the code itself.
    int64_t value = ParseInt(text, "CODE", -32768, 32767);
    int code = static_cast<int>(value < 0 ? -value : value);
    if (code != tdb::TdbErrNonCritical && (code < 1 || code > tdb::TdbMaxErrorCode)) {
      out.flush();
      throw TUsageError("CODE: " + text + " is not an engine error code (1 to 191 or 9999)");
    }
    if (tdb::TdbErrorTemplate(code).empty()) status = kExitFailure;
    PrintCode(out, code, several);
  }
  return status;
}

}  // namespace

extern const TCommand CmdError;
const TCommand CmdError = {
    .Name = "error",
    .Summary = "print the message template of engine error codes",
    .Synopsis = "CODE...",
    .Description =
        "CODE is an engine error code (1 to 191, or 9999) or the negative result of an\n"
        "engine operation. Codes without a template print an empty line and make the\n"
        "exit status 1.",
    .Options = kOptions,
    .MaxPositionals = SIZE_MAX,
    .Run = Run,
};

}  // namespace tdbtool
