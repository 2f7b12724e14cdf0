// The framework of the `tdb` command-line tool: subcommands, their option
// declarations, and the shared argument parser.
//
// A subcommand is one file Cmd<Name>.cpp that defines a `const TCommand Cmd<Name>`
// and one line `X(Cmd<Name>)` in the table in TdbCommands.cpp. The framework parses
// the command line against the command's declared options before Run is called, so a
// command sees only well-formed input; --help is handled for every command.
//
// Exit codes: 0 success, 1 the operation failed (an engine or file error), 2 usage
// error (unknown command or option, missing or malformed argument). Errors are one
// line on stderr. Single-threaded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tdbtool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A malformed command line; the framework prints it and exits with kExitUsage.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option of a subcommand: "--name" (and "-c" when `Short` is set); with a value
// when `ValueName` is not empty ("--name VALUE" or "--name=VALUE").
struct TOption {
  std::string_view Name;
  char Short = 0;
  std::string_view ValueName;
  std::string_view Help;
};

// The parsed command line of one subcommand.
class TArgs {
 public:
  // True when the flag or valued option was given.
  bool Has(std::string_view name) const;
  // The value of a valued option (the last one when given several times).
  std::optional<std::string> Value(std::string_view name) const;
  std::string ValueOr(std::string_view name, std::string_view fallback) const;
  // An integer option in [min, max]; raises TUsageError when malformed or out of range.
  std::optional<int64_t> IntValue(std::string_view name, int64_t min, int64_t max) const;

  const std::vector<std::string>& Positionals() const { return FPositionals; }

  // Parses `argv` (the words after the subcommand's name) against `options`.
  // Raises TUsageError for unknown options and missing values; "--" ends options.
  static TArgs Parse(std::span<const TOption> options, std::span<const std::string> argv);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> FValues;
  std::vector<std::string> FPositionals;
};

// An integer argument in [min, max]; raises TUsageError naming `what` otherwise.
int64_t ParseInt(std::string_view text, std::string_view what, int64_t min, int64_t max);

struct TCommand {
  std::string_view Name;
  std::string_view Summary;      // one line for `tdb --help`
  std::string_view Synopsis;     // arguments after the name, e.g. "[--all] CODE..."
  std::string_view Description;  // further paragraphs for `tdb help <name>`, may be empty
  std::span<const TOption> Options;
  size_t MinPositionals = 0;
  size_t MaxPositionals = SIZE_MAX;
  // Runs the command; writes results to `out` and diagnostics to `err`. Engine
  // exceptions and TUsageError may escape: the framework reports them.
  int (*Run)(const TArgs& args, std::ostream& out, std::ostream& err) = nullptr;
};

// All subcommands, in the order `tdb --help` lists them.
std::span<const TCommand* const> Commands();

// Runs the tool on `argv` (without the program name); returns the exit code.
int RunTool(std::span<const std::string> argv, std::ostream& out, std::ostream& err);

}  // namespace tdbtool
