// `tdb sql`: an SQL shell over one database, through the engine's call interface.
//
// Statements come from the SQL arguments, else from a file (-f), else from
// standard input, separated by ";" (outside quotes and comments). Each query's
// rows are printed in one of five modes; a failing statement prints one line
// "Error N: message" on standard error (with the row and column in the whole
// input for a syntax error) and the shell goes on, unless --bail. The exit status
// is 1 when any statement failed. On a terminal without SQL arguments the shell
// is interactive: a prompt, line editing and history (readline), statements over
// several lines and dot-commands.
//
// Ctrl-C while a statement runs asks the engine to stop it: the statement ends
// between two rows with error 114, gives back its locks like any failed
// statement (a write keeps the rows it wrote before the stop, CREATE INDEX and
// ALTER keep nothing), and the shell returns to its prompt (interactive) or ends with
// status 130 (a script); a statement that ran to its end before noticing the
// stop counts as stopped all the same. A second Ctrl-C before the statement stops ends the
// process at once, which also gives back every file lock it held. Ctrl-C at the
// interactive prompt drops the line and any unfinished statement.
#include <readline/history.h>
#include <readline/readline.h>
#include <setjmp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <vector>

#include "SqlSchema.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCommon.h"
#include "TdbRelation.h"
#include "TdbTool.h"

namespace tdbtool {

namespace {

using namespace tdb;

constexpr int32_t kCacheSizeKB = 16384;
constexpr int32_t kTextSize = 65536;
constexpr int kExitInterrupted = 130;  // a script stopped by Ctrl-C, as a shell reports SIGINT

enum class TMode { List, Csv, Tabs, Box, Line };

bool ParseMode(std::string_view name, TMode& mode) {
  static const std::pair<std::string_view, TMode> kModes[] = {
      {"list", TMode::List}, {"csv", TMode::Csv}, {"tabs", TMode::Tabs}, {"box", TMode::Box}, {"line", TMode::Line}};
  for (const auto& [text, value] : kModes) {
    if (name == text) {
      mode = value;
      return true;
    }
  }
  return false;
}

// ---- Ctrl-C.
// The services of the session whose statement runs (none between statements),
// and whether a stop was asked during it.
std::atomic<TTdbServices*> gRunning{nullptr};
volatile std::sig_atomic_t gInterrupted = 0;
// Set while the interactive shell waits in readline: Ctrl-C then jumps back to
// the prompt loop, dropping what was typed, instead of ending the shell.
volatile std::sig_atomic_t gAtPrompt = 0;
sigjmp_buf gPrompt;

void Say(const char* text, size_t length) {
  ssize_t ignored = write(STDERR_FILENO, text, length);
  (void)ignored;
}

void OnInterrupt(int) {
  if (TTdbServices* services = gRunning.load()) {
    if (!gInterrupted) {
      gInterrupted = 1;
      services->RequestBreak();
      return;
    }
    static const char kText[] = "Interrupted\n";
    Say(kText, sizeof kText - 1);
    _exit(130);
  }
  if (gAtPrompt) {
    gAtPrompt = 0;
    siglongjmp(gPrompt, 1);
  }
  // Reading a script or a file: stop as usual.
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

// A statement of `services` runs while this lives; a stop asked earlier, or one
// that came too late to stop it, is dropped.
class TStatementRunning {
 public:
  explicit TStatementRunning(TTdbServices* services) : FServices(services) {
    if (FServices) FServices->TakeBreak();
    gInterrupted = 0;
    gRunning.store(FServices);
  }
  ~TStatementRunning() {
    gRunning.store(nullptr);
    if (FServices) FServices->TakeBreak();
  }

 private:
  TTdbServices* FServices;
};

// ---- Splitting input into statements.

// One statement of the input and where it starts in it (1-based).
struct TPiece {
  std::string Text;
  int32_t Row = 1;
  int32_t Column = 1;
};

// Collects text and hands out every complete statement: ";" ends one outside
// quotes ('...', "..."), line comments (--) and block comments.
class TSplitter {
 public:
  void Feed(std::string_view text) {
    for (char c : text) Step(c);
  }
  // A line that is not SQL (a dot-command) between statements: only counted,
  // so that later syntax errors name their row in the whole input.
  void SkipLine() { Advance('\n'); }
  // The complete statements fed so far.
  std::vector<TPiece> Take() { return std::exchange(FDone, {}); }
  // What is left after the last ";" (a last statement without one).
  TPiece Rest() {
    TPiece rest = std::move(FCurrent);
    FCurrent = {};
    FStarted = false;
    return rest;
  }
  bool Pending() const { return FStarted; }

 private:
  void Step(char c) {
    char previous = FPrevious;
    FPrevious = c;
    if (!FStarted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      Advance(c);
      return;
    }
    if (!FStarted) {
      FStarted = true;
      FCurrent.Row = FRow;
      FCurrent.Column = FColumn;
    }
    Advance(c);
    switch (FState) {
      case TState::Plain:
        if (c == '\'') FState = TState::Single;
        else if (c == '"') FState = TState::Double;
        else if (c == '-' && previous == '-') FState = TState::LineComment;
        else if (c == '*' && previous == '/') FState = TState::BlockComment;
        else if (c == ';') {
          FDone.push_back(std::move(FCurrent));
          FCurrent = {};
          FStarted = false;
          return;
        }
        break;
      case TState::Single:
        if (c == '\'') FState = TState::Plain;  // '' reopens at once
        break;
      case TState::Double:
        if (c == '"') FState = TState::Plain;
        break;
      case TState::LineComment:
        if (c == '\n') FState = TState::Plain;
        break;
      case TState::BlockComment:
        if (c == '/' && previous == '*') FState = TState::Plain;
        break;
    }
    FCurrent.Text.push_back(c);
  }
  void Advance(char c) {
    if (c == '\n') {
      ++FRow;
      FColumn = 1;
    } else if ((uint8_t(c) & 0xC0) != 0x80) {
      ++FColumn;
    }
  }

  enum class TState { Plain, Single, Double, LineComment, BlockComment };
  TState FState = TState::Plain;
  char FPrevious = 0;
  bool FStarted = false;
  int32_t FRow = 1, FColumn = 1;
  TPiece FCurrent;
  std::vector<TPiece> FDone;
};

// Where a piece's first word starts after blanks and comments (npos: nowhere).
size_t StatementStart(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (isspace(uint8_t(text[i])) || text[i] == ';') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      i = text.find('\n', i);
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      if (i != std::string_view::npos) i += 2;
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether a piece holds nothing but blanks and comments.
bool IsEmptyStatement(std::string_view text) { return StatementStart(text) == std::string_view::npos; }

// What a statement stopped by Ctrl-C leaves behind, by its first word. There
// are no transactions in the shell, so a write's rows before the stop stay;
// CREATE and ALTER drop what they had made.
const char* StoppedText(std::string_view text) {
  const size_t start = StatementStart(text);
  std::string word;
  for (size_t i = start; i < text.size() && isalpha(uint8_t(text[i])); ++i) word += char(toupper(uint8_t(text[i])));
  if (word == "UPDATE" || word == "DELETE" || word == "INSERT")
    return "Interrupted: the statement was stopped between two rows; the rows it had already changed stay changed\n";
  if (word == "CREATE" || word == "ALTER")
    return "Interrupted: the statement was stopped and left the table as it was\n";
  return "Interrupted: the statement was stopped and changed nothing after the row it stood on\n";
}

// ---- Output of a result.

std::string CsvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

size_t DisplayWidth(const std::string& text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::string Padded(const std::string& text, size_t width) { return text + std::string(width - DisplayWidth(text), ' '); }

struct TResult {
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> Rows;
};

void PrintBoxRule(std::ostream& out, const std::vector<size_t>& widths, const char* left, const char* middle,
                  const char* right) {
  out << left;
  for (size_t i = 0; i < widths.size(); ++i) {
    for (size_t k = 0; k < widths[i] + 2; ++k) out << "─";
    out << (i + 1 < widths.size() ? middle : right);
  }
  out << '\n';
}

void PrintBox(std::ostream& out, const TResult& result) {
  std::vector<size_t> widths;
  for (const std::string& name : result.Names) widths.push_back(DisplayWidth(name));
  for (const auto& row : result.Rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  auto line = [&](const std::vector<std::string>& cells) {
    out << "│";
    for (size_t i = 0; i < cells.size(); ++i) out << ' ' << Padded(cells[i], widths[i]) << " │";
    out << '\n';
  };
  PrintBoxRule(out, widths, "┌", "┬", "┐");
  line(result.Names);
  PrintBoxRule(out, widths, "├", "┼", "┤");
  for (const auto& row : result.Rows) line(row);
  PrintBoxRule(out, widths, "└", "┴", "┘");
}

void PrintLines(std::ostream& out, const TResult& result) {
  size_t width = 0;
  for (const std::string& name : result.Names) width = std::max(width, DisplayWidth(name));
  for (size_t r = 0; r < result.Rows.size(); ++r) {
    if (r > 0) out << '\n';
    for (size_t i = 0; i < result.Names.size(); ++i)
      out << std::string(width - DisplayWidth(result.Names[i]), ' ') << result.Names[i] << " = " << result.Rows[r][i]
          << '\n';
  }
}

void PrintJoined(std::ostream& out, const TResult& result, TMode mode, bool header) {
  const char* separator = mode == TMode::Tabs ? "\t" : mode == TMode::Csv ? "," : "|";
  const char* end = mode == TMode::Csv ? "\r\n" : "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out << separator;
      out << (mode == TMode::Csv ? CsvField(cells[i]) : cells[i]);
    }
    out << end;
  };
  if (header) line(result.Names);
  for (const auto& row : result.Rows) line(row);
}

// ---- The shell.

class TShell {
 public:
  TShell(const TArgs& args, std::ostream& out, std::ostream& err) : FOut(out), FErr(err) {
    FHeader = args.Has("header");
    FNull = args.ValueOr("null", "");
    FBail = args.Has("bail");
    std::string mode = args.ValueOr("mode", "list");
    if (!ParseMode(mode, FMode)) throw TUsageError("unknown mode \"" + mode + "\" (list, csv, tabs, box, line)");
  }
  ~TShell() {
    if (FSess > 0) {
      TdbSessCloseDb(FSess);
      TdbSessDelete(FSess);
    }
  }

  bool Open(const std::string& database, const std::string& password, bool create) {
    // The engine takes a bare name or an absolute path and refuses a relative
    // one with a directory part ("data/herbs.tdbd"), which a user types as
    // readily: the path is made absolute here ("name@server" is left alone).
    const std::string location =
        database.find('@') == std::string::npos ? std::filesystem::absolute(database).string() : database;
    FSess = TdbSessCreate(location.c_str());
    if (FSess < 0) return ReportCode(FSess);
    if (create) {
      if (std::filesystem::exists(database)) {
        FErr << "Error: \"" << database << "\" already exists\n";
        return false;
      }
      // With a password the database is a managed one whose system tables are
      // enciphered with it, so that opening it asks for the password.
      bool enciphered = !password.empty();
      int16_t result = TdbSessCreateDatabase(FSess, location.c_str(), 1, enciphered ? 1 : 0, enciphered ? 6 : 0,
                                             password.c_str());
      if (result < 0) return Report(result);
    } else if (!std::filesystem::exists(database)) {
      FErr << "Error: \"" << database << "\" does not exist (--create makes a new database)\n";
      return false;
    }
    int16_t result = TdbSessOpenDb(FSess, location.c_str(), "", password.c_str(), kCacheSizeKB, 0);
    if (result < 0) return Report(result);
    // A table enciphered under a password of its own opens with --password too.
    FPassword = password;
    if (!FPassword.empty()) TdbSessSetPasswordCallback(FSess, GiveTablePassword, this);
    return true;
  }

  // Runs every statement of `text`; false when --bail or Ctrl-C stopped it.
  bool RunScript(std::string_view text) {
    TSplitter splitter;
    splitter.Feed(text);
    std::vector<TPiece> pieces = splitter.Take();
    pieces.push_back(splitter.Rest());
    for (const TPiece& piece : pieces) {
      if (IsEmptyStatement(piece.Text)) continue;
      if (!RunStatement(piece) && (FBail || FInterrupted)) return false;
    }
    return true;
  }

  void RunInteractive() {
    std::string historyFile;
    if (const char* home = getenv("HOME")) historyFile = std::string(home) + "/.tdb_sql_history";
    if (!historyFile.empty()) read_history(historyFile.c_str());
    FOut << "tdb sql: \".help\" lists the dot-commands; statements end with \";\"\n";
    TSplitter splitter;
    while (!FQuit) {
      FOut.flush();
      // Nothing with a destructor is made between here and readline's return,
      // so the jump from the signal handler skips none.
      if (sigsetjmp(gPrompt, 1) != 0) {
        // Ctrl-C at the prompt: the line and any unfinished statement are
        // dropped. Readline put the terminal back before passing the signal
        // on to OnInterrupt; the calls below make sure of it.
        rl_free_line_state();
        rl_cleanup_after_signal();
        splitter = TSplitter();
        FOut << "\n";
        FOut.flush();
      }
      gAtPrompt = 1;
      char* raw = readline(splitter.Pending() ? "   ...> " : "tdb> ");
      gAtPrompt = 0;
      if (raw == nullptr) break;
      std::string line = raw;
      free(raw);
      if (!line.empty()) add_history(line.c_str());
      if (!splitter.Pending() && !line.empty() && line[0] == '.') {
        splitter.SkipLine();
        RunDotCommand(line);
        continue;
      }
      splitter.Feed(line);
      splitter.Feed("\n");
      for (const TPiece& piece : splitter.Take())
        if (!IsEmptyStatement(piece.Text) && !RunStatement(piece) && FInterrupted) break;
      // Back at the prompt after a stop.
      FInterrupted = false;
    }
    if (!historyFile.empty()) write_history(historyFile.c_str());
  }

  // Reads standard input (not a terminal): statements and dot-command lines.
  bool RunStream(std::istream& in) {
    TSplitter splitter;
    std::string line;
    while (!FQuit && std::getline(in, line)) {
      if (!splitter.Pending() && !line.empty() && line[0] == '.') {
        splitter.SkipLine();
        if (!RunDotCommand(line) && (FBail || FInterrupted)) return false;
        continue;
      }
      splitter.Feed(line);
      splitter.Feed("\n");
      for (const TPiece& piece : splitter.Take()) {
        if (IsEmptyStatement(piece.Text)) continue;
        if (!RunStatement(piece) && (FBail || FInterrupted)) return false;
      }
    }
    TPiece rest = splitter.Rest();
    if (!IsEmptyStatement(rest.Text) && !RunStatement(rest) && (FBail || FInterrupted)) return false;
    return true;
  }

  bool AnyFailed() const { return FFailed; }
  bool Interrupted() const { return FInterrupted; }

 private:
  // ---- Statements.
  bool RunStatement(const TPiece& piece) {
    auto started = std::chrono::steady_clock::now();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    bool ok = Execute(piece);
    if (FTimer) PrintTimer(started, before);
    return ok;
  }

  bool Execute(const TPiece& piece) {
    FPasswordTriedOn.clear();
    int16_t stmt = TdbSessCreateStatement(FSess);
    if (stmt < 0) return Report(stmt);
    struct TDelete {
      int16_t Stmt;
      ~TDelete() { TdbStmtDelete(Stmt); }
    } deleteLater{stmt};
    int32_t result = TdbStmtSetSqlText(stmt, piece.Text.c_str());
    if (result < 0) return ReportSyntax(stmt, result, piece);
    {
      TStatementRunning running(Services());
      result = TdbStmtPrepare(stmt, 0);
      if (result >= 0) result = TdbStmtExecute(stmt);
    }
    if (result < 0 && gInterrupted) {
      FInterrupted = true;
      Report(int16_t(result));
      FErr << StoppedText(piece.Text);
      return false;
    }
    if (result < 0) return Report(int16_t(result));
    if (gInterrupted) {
      // The stop came while the statement was in a part that does not look
      // for it (only walks of rows do), and it ran to its end: its work stands,
      // but what the user stopped must not go on with the next statement.
      FInterrupted = true;
      FErr << "Interrupted: the statement had finished before it could be stopped; nothing after it ran\n";
      return false;
    }
    if (TdbStmtGetResultColumnCount(stmt) > 0) PrintResult(stmt);
    return true;
  }

  void PrintResult(int16_t stmt) {
    TResult result;
    std::string text(kTextSize, '\0');
    int16_t columns = TdbStmtGetResultColumnCount(stmt);
    for (int16_t c = 1; c <= columns; ++c) {
      TdbStmtGetResultColumnName(stmt, c, text.data(), kTextSize);
      result.Names.emplace_back(text.c_str());
    }
    int32_t rows = TdbStmtGetResultRowCount(stmt);
    for (int32_t r = 1; r <= rows; ++r) {
      auto& row = result.Rows.emplace_back();
      for (int16_t c = 1; c <= columns; ++c) row.push_back(ValueText(stmt, r, c, text));
    }
    switch (FMode) {
      case TMode::Box: PrintBox(FOut, result); break;
      case TMode::Line: PrintLines(FOut, result); break;
      default: PrintJoined(FOut, result, FMode, FHeader); break;
    }
  }

  // A value's text whole: a text that may have been cut to the buffer (which
  // cuts at a character boundary, so up to a character's bytes short of full) is
  // read again into a buffer twice as large.
  std::string ValueText(int16_t stmt, int32_t row, int16_t column, std::string& buffer) {
    constexpr size_t kLongestCharacter = 4;
    for (;;) {
      int16_t isNull = TdbStmtGetResultText(stmt, row, column, buffer.data(), int32_t(buffer.size()));
      if (isNull == 1) return FNull;
      size_t length = strlen(buffer.c_str());
      if (length + kLongestCharacter < buffer.size() || buffer.size() > size_t(INT32_MAX) / 2)
        return buffer.substr(0, length);
      buffer.resize(buffer.size() * 2);
    }
  }

  void PrintTimer(std::chrono::steady_clock::time_point started, const rusage& before) {
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char line[128];
    snprintf(line, sizeof line, "Run Time: real %.3f user %.6f sys %.6f\n", real,
             seconds(after.ru_utime) - seconds(before.ru_utime), seconds(after.ru_stime) - seconds(before.ru_stime));
    FOut << line;
  }

  // The engine asks again while the key it was given does not open the table:
  // the second ask for the same table in one statement means it was wrong.
  static int GiveTablePassword(int16_t, const char* table, char* key, int32_t keySize, void* self) {
    TShell& shell = *static_cast<TShell*>(self);
    if (shell.FPasswordTriedOn == table || shell.FPassword.size() >= size_t(keySize)) return 0;
    shell.FPasswordTriedOn = table;
    memcpy(key, shell.FPassword.c_str(), shell.FPassword.size() + 1);
    return 1;
  }

  // ---- Reporting failures: one line on standard error.
  // The engine's own code and message when it recorded one, else the call
  // interface's.
  bool Report(int16_t code, const std::string& where = "") {
    int16_t reason = 0;
    std::string message(1024, '\0');
    if (FSess > 0) TdbSessGetLastError(FSess, &reason, message.data(), int32_t(message.size()));
    message.resize(strlen(message.c_str()));
    if (reason == 0 || message.empty()) {
      reason = code;
      message = TdbErrorText(code);
    }
    FErr << "Error " << -reason << ": " << message << where << '\n';
    FFailed = true;
    return false;
  }

  bool ReportCode(int16_t code) {
    FErr << "Error " << -code << ": " << TdbErrorText(code) << '\n';
    FFailed = true;
    return false;
  }

  // A syntax error's place, counted in the whole input.
  bool ReportSyntax(int16_t stmt, int32_t code, const TPiece& piece) {
    int32_t row = 0, column = 0;
    TdbStmtGetErrorPos(stmt, &row, &column);
    if (row <= 0) return Report(int16_t(code));
    int32_t inputRow = piece.Row + row - 1;
    int32_t inputColumn = row == 1 ? piece.Column + column - 1 : column;
    return Report(int16_t(code),
                  " (row " + std::to_string(inputRow) + ", column " + std::to_string(inputColumn) + ")");
  }

  // ---- Dot-commands. False when the command failed.
  bool RunDotCommand(const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == ".quit" || command == ".exit") {
      FQuit = true;
    } else if (command == ".help") {
      FOut << kHelp;
    } else if (command == ".tables") {
      return ListTables();
    } else if (command == ".schema") {
      return ShowSchema(argument);
    } else if (command == ".indexes") {
      return ShowIndexes(argument);
    } else if (command == ".mode") {
      if (!ParseMode(argument, FMode)) return Usage("usage: .mode list|csv|tabs|box|line");
    } else if (command == ".headers" || command == ".timer") {
      if (argument != "on" && argument != "off") return Usage("usage: " + command + " on|off");
      (command == ".headers" ? FHeader : FTimer) = argument == "on";
    } else if (command == ".read") {
      // A file that reads itself, directly or through others, would recurse
      // until the stack ran out.
      if (FReadDepth >= kMaxReadDepth)
        return Usage("Error: .read nested more than " + std::to_string(kMaxReadDepth) + " deep");
      std::ifstream in(argument, std::ios::binary);
      if (!in) return Usage("Error: cannot read \"" + argument + "\"");
      ++FReadDepth;
      bool ok = RunStream(in);
      --FReadDepth;
      return ok;
    } else {
      return Usage("Error: unknown command \"" + command + "\"; .help lists them");
    }
    return true;
  }

  bool Usage(const std::string& text) {
    FErr << text << '\n';
    FFailed = true;
    return false;
  }

  std::vector<std::string> TableNames() {
    std::string names(1 << 20, '\0');
    if (TdbSessGetTableNames(FSess, names.data(), int32_t(names.size())) < 0) return {};
    std::vector<std::string> tables;
    std::istringstream lines(names.c_str());
    for (std::string name; std::getline(lines, name);)
      if (!name.empty()) tables.push_back(name);
    std::sort(tables.begin(), tables.end());
    return tables;
  }

  bool ListTables() {
    for (const std::string& name : TableNames()) FOut << name << '\n';
    return true;
  }

  // The relation of a table, opened when the session does not have it open.
  TTdbRelation* Relation(const std::string& table) {
    int16_t rltn = TdbSessFindRltnHdl(FSess, table.c_str());
    if (rltn == 0) rltn = TdbSessOpenTable(FSess, table.c_str(), "", 0);
    if (rltn == -12 && !FPassword.empty()) rltn = TdbSessOpenTable(FSess, table.c_str(), FPassword.c_str(), 0);
    if (rltn < 0) {
      Report(rltn);
      return nullptr;
    }
    return TRelationList::GetRelation(rltn);
  }

  bool ShowSchema(const std::string& table) {
    std::vector<TTdbRelation*> relations;
    for (const std::string& name : table.empty() ? TableNames() : std::vector<std::string>{table}) {
      TTdbRelation* relation = Relation(name);
      if (relation == nullptr) return false;
      relations.push_back(relation);
    }
    FOut << SchemaText(relations);
    return true;
  }

  bool ShowIndexes(const std::string& table) {
    if (table.empty()) return Usage("usage: .indexes TABLE");
    TTdbRelation* relation = Relation(table);
    if (relation == nullptr) return false;
    for (int16_t no = relation->GetFirstIndexNo(); no <= relation->GetLastIndexNo(); ++no) {
      IRelationIndexFile* index = relation->GetIndexFile(TTdbIndexNo(no));
      if (index == nullptr) continue;
      std::u16string spec;
      relation->GetIndexSpecification(TTdbIndexNo(no), true, false, 0, false, spec);
      FOut << TdbUtf16ToUtf8(index->GetName()) << " (" << TdbUtf16ToUtf8(spec) << ")\n";
    }
    return true;
  }

  static constexpr const char* kHelp =
      ".tables             the tables of the database\n"
      ".schema [TABLE]     the SQL that makes every table, or one\n"
      ".indexes TABLE      the indexes of a table\n"
      ".mode MODE          list, csv, tabs, box or line\n"
      ".headers on|off     column names before the rows\n"
      ".timer on|off       the time each statement took\n"
      ".read FILE          runs the statements of a file\n"
      ".help               this list\n"
      ".quit               leaves the shell\n";

  std::ostream& FOut;
  std::ostream& FErr;
  // The session's services, which a stop is asked of.
  TTdbServices* Services() {
    int16_t code = 0;
    TTdbLocalSession* session = call::FindLocalSession(FSess, code);
    return session ? &session->GetServices() : nullptr;
  }

  int16_t FSess = 0;
  bool FInterrupted = false;
  TMode FMode = TMode::List;
  bool FHeader = false;
  bool FTimer = false;
  bool FBail = false;
  bool FQuit = false;
  bool FFailed = false;
  std::string FNull;
  std::string FPassword;
  std::string FPasswordTriedOn;  // the table the password was last given for
  static constexpr int kMaxReadDepth = 16;
  int FReadDepth = 0;
};

std::string ReadAll(std::istream& in) {
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Run(const TArgs& args, std::ostream& out, std::ostream& err) {
  const std::vector<std::string>& positionals = args.Positionals();
  TShell shell(args, out, err);
  if (!shell.Open(positionals[0], args.ValueOr("password", ""), args.Has("create"))) return kExitFailure;
  signal(SIGINT, OnInterrupt);
  if (positionals.size() > 1) {
    std::string script;
    for (size_t i = 1; i < positionals.size(); ++i) script += positionals[i] + ";\n";
    shell.RunScript(script);
  } else if (auto file = args.Value("file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw TUsageError("cannot read \"" + *file + "\"");
    shell.RunScript(ReadAll(in));
  } else if (isatty(STDIN_FILENO)) {
    shell.RunInteractive();
  } else {
    shell.RunStream(std::cin);
  }
  out.flush();
  if (shell.Interrupted()) return kExitInterrupted;
  return shell.AnyFailed() ? kExitFailure : kExitOk;
}

const TOption kOptions[] = {
    {.Name = "mode", .ValueName = "MODE", .Help = "output: list (default), csv, tabs, box or line"},
    {.Name = "header", .Help = "print the column names before the rows"},
    {.Name = "null", .ValueName = "TEXT", .Help = "the text of a NULL value (default: empty)"},
    {.Name = "password", .ValueName = "PW", .Help = "the password of the database and of tables enciphered under their own"},
    {.Name = "create", .Help = "make a new, empty single-file database (never an existing file)"},
    {.Name = "file", .Short = 'f', .ValueName = "FILE", .Help = "read the statements from FILE"},
    {.Name = "bail", .Help = "stop at the first failing statement"},
};

}  // namespace

extern const TCommand CmdSql;
const TCommand CmdSql = {
    .Name = "sql",
    .Summary = "run SQL statements on a database, or an interactive SQL shell",
    .Synopsis = "DATABASE [options] [SQL...]",
    .Description =
        "DATABASE is a single-file database (.tdbd) or a directory. Statements come from\n"
        "the SQL arguments, else from -f FILE, else from standard input, separated by\n"
        "\";\". A failing statement prints \"Error N: message\" on standard error and\n"
        "the next one runs (unless --bail); the exit status is 1 when any failed.\n"
        "On a terminal without SQL arguments the shell is interactive; \".help\" lists\n"
        "its dot-commands. Ctrl-C stops a running statement: the shell returns to\n"
        "its prompt, or a script ends with status 130; a second Ctrl-C ends the shell.",
    .Options = kOptions,
    .MinPositionals = 1,
    .Run = Run,
};

}  // namespace tdbtool
