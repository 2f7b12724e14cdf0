// The table of the tool's subcommands: one X(Cmd<Name>) line per command, in the
// order `tdb --help` lists them. Each Cmd<Name> is defined in Cmd<Name>.cpp.
#include "TdbTool.h"

#define TDB_COMMANDS(X) \
  X(CmdError) \
  X(CmdCipher) \
  X(CmdContainer) \
  X(CmdTable) \
  X(CmdSql) \
  X(CmdImport) \
  X(CmdExport)

namespace tdbtool {

#define TDB_DECLARE_COMMAND(cmd) extern const TCommand cmd;
TDB_COMMANDS(TDB_DECLARE_COMMAND)

namespace {
#define TDB_LIST_COMMAND(cmd) &cmd,
const TCommand* const kCommands[] = {TDB_COMMANDS(TDB_LIST_COMMAND)};
}  // namespace

std::span<const TCommand* const> Commands() { return kCommands; }

}  // namespace tdbtool
