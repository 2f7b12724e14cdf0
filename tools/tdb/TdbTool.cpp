// Dispatch, help texts and the argument parser of the `tdb` tool. See TdbTool.h.
#include "TdbTool.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ostream>

#include "TdbCommon.h"

namespace tdbtool {

namespace {

// Appended to every command's options by RunCommand and listed last by PrintCommandHelp, so each
// command accepts -h and --help without declaring them; it takes no value, so "--help=x" is a
// usage error.
const TOption kHelpOption{"help", 'h', "", "show this help"};

// Matches only exactly: "--NAME" against the full name, with no prefixes, so "--pass" finds
// nothing; or "-C" as a two-character word against the short letter, so "-pv" is not split into -p
// and -v. Null means unknown, which TArgs::Parse reports.
const TOption* FindOption(std::span<const TOption> options, std::string_view word) {
  for (const TOption& option : options) {
    if (word.starts_with("--") && word.substr(2) == option.Name) return &option;
    if (option.Short != 0 && word.size() == 2 && word[0] == '-' && word[1] == option.Short)
      return &option;
  }
  return nullptr;
}

const TCommand* FindCommand(std::string_view name) {
  for (const TCommand* command : Commands())
    if (command->Name == name) return command;
  return nullptr;
}

void PrintOverview(std::ostream& out) {
  out << "usage: tdb <command> [options] [arguments]\n"
         "       tdb help <command>\n\n"
         "Tools for the engine's databases and files.\n\ncommands:\n";
  // Summaries start three spaces past the longest name: with names of 9 and 3 characters, the
  // shorter one is followed by 9 spaces.
  size_t width = 0;
  for (const TCommand* command : Commands()) width = std::max(width, command->Name.size());
  for (const TCommand* command : Commands())
    out << "  " << command->Name << std::string(width - command->Name.size() + 3, ' ')
        << command->Summary << "\n";
  out << "\nRun 'tdb help <command>' for the options of a command.\n";
}

void PrintOptionLine(std::ostream& out, const TOption& option) {
  std::string left = option.Short ? std::string("-") + option.Short + ", " : "    ";
  left += "--" + std::string(option.Name);
  if (!option.ValueName.empty()) left += " " + std::string(option.ValueName);
  // Help text starts at column 30 (indent 2 plus 28). A left part under 26 characters, such as
  // "-p, --password PASS" (19), gets 28 - 19 = 9 spaces; a longer one pushes the help to the next
  // line, indented by 30.
  constexpr size_t kColumn = 28;
  out << "  " << left;
  if (left.size() + 2 < kColumn)
    out << std::string(kColumn - left.size(), ' ');
  else
    out << "\n" << std::string(kColumn + 2, ' ');
  out << option.Help << "\n";
}

void PrintCommandHelp(std::ostream& out, const TCommand& command) {
  out << "usage: tdb " << command.Name;
  if (!command.Options.empty()) out << " [options]";
  if (!command.Synopsis.empty()) out << " " << command.Synopsis;
  out << "\n\n" << command.Summary << "\n";
  if (!command.Description.empty()) out << "\n" << command.Description << "\n";
  out << "\noptions:\n";
  for (const TOption& option : command.Options) PrintOptionLine(out, option);
  PrintOptionLine(out, kHelpOption);
}

// Turns exceptions into one stderr line prefixed "tdb NAME: " and an exit code: TUsageError gives
// 2 with a pointer to the command's help, engine and filesystem errors give 1; other exceptions
// are not caught here.
int RunCommand(const TCommand& command, std::span<const std::string> argv, std::ostream& out,
               std::ostream& err) {
  const std::string prefix = "tdb " + std::string(command.Name) + ": ";
  try {
    // A copy, because the command's option span is fixed and --help has to be added to it.
    std::vector<TOption> options(command.Options.begin(), command.Options.end());
    options.push_back(kHelpOption);
    TArgs args = TArgs::Parse(options, argv);
    // Help is checked before the positional counts, so "tdb NAME --help" works even without the
    // command's required arguments.
    if (args.Has("help")) {
      PrintCommandHelp(out, command);
      return kExitOk;
    }
    size_t count = args.Positionals().size();
    if (count < command.MinPositionals)
      throw TUsageError("missing argument: " + std::string(command.Synopsis));
    // Names the first word over the limit: with MaxPositionals 1 and positionals "a b", the
    // message quotes 'b'.
    if (count > command.MaxPositionals)
      throw TUsageError("too many arguments: '" + args.Positionals()[command.MaxPositionals] +
                        "'");
    return command.Run(args, out, err);
  } catch (const TUsageError& e) {
    err << prefix << e.what() << " (see 'tdb help " << command.Name << "')\n";
    return kExitUsage;
  } catch (const tdb::Exception& e) {
    err << prefix << e.what() << "\n";
    return kExitFailure;
  } catch (const std::filesystem::filesystem_error& e) {
    err << prefix << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace

bool TArgs::Has(std::string_view name) const { return FValues.find(name) != FValues.end(); }

// A flag leaves an empty list in FValues, so it answers Has but yields no value; "--name=" stores
// an empty string, which does count as a value.
std::optional<std::string> TArgs::Value(std::string_view name) const {
  auto it = FValues.find(name);
  if (it == FValues.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::string TArgs::ValueOr(std::string_view name, std::string_view fallback) const {
  return Value(name).value_or(std::string(fallback));
}

// The name goes to ParseInt with its "--" so errors read like the command line; an empty value
// fails there as not a number.
std::optional<int64_t> TArgs::IntValue(std::string_view name, int64_t min, int64_t max) const {
  std::optional<std::string> text = Value(name);
  if (!text) return std::nullopt;
  return ParseInt(*text, "--" + std::string(name), min, max);
}

// One pass over the words; a valued option takes the following word whatever it looks like, so
// "--password -v" sets the password to "-v".
TArgs TArgs::Parse(std::span<const TOption> options, std::span<const std::string> argv) {
  TArgs args;
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    // Negative numbers ("-88", an engine result) are arguments, not options.
    bool negativeNumber = word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
    // A lone "-" stays positional, as does every word after "--".
    if (optionsEnded || word == "-" || !word.starts_with("-") || negativeNumber) {
      args.FPositionals.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view key = word;
    std::optional<std::string> inlineValue;
    // Only long options split, at the first '=': "--a=b=c" gives key "--a" and value "b=c", while
    // "-p=x" stays whole and is unknown.
    if (size_t eq = key.find('='); key.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = std::string(key.substr(eq + 1));
      key = key.substr(0, eq);
    }
    const TOption* option = FindOption(options, key);
    if (option == nullptr) throw TUsageError("unknown option '" + std::string(key) + "'");
    // The entry is created before the value check, which is how a flag gets recorded for Has.
    std::vector<std::string>& values = args.FValues[std::string(option->Name)];
    if (option->ValueName.empty()) {
      if (inlineValue) throw TUsageError("option '--" + std::string(option->Name) + "' takes no value");
      continue;
    }
    if (inlineValue) {
      values.push_back(*inlineValue);
    } else if (i + 1 < argv.size()) {
      values.push_back(argv[++i]);
    } else {
      throw TUsageError("option '--" + std::string(option->Name) + "' needs a value " +
                        std::string(option->ValueName));
    }
  }
  return args;
}

int64_t ParseInt(std::string_view text, std::string_view what, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars rejects a leading '+', so one is skipped; "+" alone then leaves nothing to
  // parse and fails.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Rejects empty text, int64_t overflow and trailing characters: "0x10" parses 0 but stops at
  // 'x', so end != last.
  if (text.empty() || ec != std::errc() || end != last)
    throw TUsageError(std::string(what) + ": '" + std::string(text) + "' is not a number");
  if (value < min || value > max)
    throw TUsageError(std::string(what) + ": " + std::string(text) + " is outside " +
                      std::to_string(min) + " to " + std::to_string(max));
  return value;
}

// No words prints the overview to stderr with exit 2; "help", "-h" or "--help" alone print it to
// stdout with exit 0.
int RunTool(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  if (argv.empty()) {
    PrintOverview(err);
    return kExitUsage;
  }
  const std::string& first = argv[0];
  if (first == "--help" || first == "-h" || (first == "help" && argv.size() == 1)) {
    PrintOverview(out);
    return kExitOk;
  }
  if (first == "help") {
    if (argv.size() > 2) {
      err << "tdb help: too many arguments (see 'tdb --help')\n";
      return kExitUsage;
    }
    const TCommand* command = FindCommand(argv[1]);
    if (command == nullptr) {
      err << "tdb help: '" << argv[1] << "' is not a tdb command (see 'tdb --help')\n";
      return kExitUsage;
    }
    PrintCommandHelp(out, *command);
    return kExitOk;
  }
  // Options are taken only after a command name, so any other leading dash word is an error here.
  if (first.starts_with("-")) {
    err << "tdb: unknown option '" << first << "' (see 'tdb --help')\n";
    return kExitUsage;
  }
  const TCommand* command = FindCommand(first);
  if (command == nullptr) {
    err << "tdb: '" << first << "' is not a tdb command (see 'tdb --help')\n";
    return kExitUsage;
  }
  return RunCommand(*command, argv.subspan(1), out, err);
}

}  // namespace tdbtool
