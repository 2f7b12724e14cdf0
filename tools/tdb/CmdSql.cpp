// `tdb sql`: an SQL shell over one database, through the engine's call interface.
//
// Statements come from the SQL arguments, else from a file (-f), else from
// standard input, separated by ";" (outside quotes and comments); a line that
// starts with "." between statements is a dot-command (an argument that starts
// with "." is one too). Each query's rows are printed in one of five modes; a
// failing statement prints one line "Error N: message" on standard error (with
// the row and column in the whole input for a syntax error, or in the statement
// when typed at the prompt) and the shell goes on, unless --bail. The exit status
// is 1 when any statement failed. On a terminal without SQL arguments the shell
// is interactive: a prompt, line editing and history (readline), statements over
// several lines and dot-commands.
//
// BEGIN, COMMIT (or END) and ROLLBACK are the shell's own commands, the dialect
// having no transaction statements: they begin and end a transaction of the
// session through the call interface, so that the statements between are
// written together, once, at COMMIT. A transaction still open when the shell
// ends is rolled back, with a note on standard error.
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

#include "SqlExchange.h"
#include "SqlInput.h"
#include "SqlOutput.h"
#include "SqlSchema.h"
#include "dwCompoundFile.h"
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
constexpr int16_t kErrFileNotFound = 37;  // engine errors the shell says more about
constexpr int16_t kErrCredentials = 38;
constexpr int16_t kErrNoPermission = 34;
constexpr int16_t kErrNoWriteRight = 160;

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

// What a statement stopped by Ctrl-C leaves behind, by its first word: a write's
// rows before the stop stay (inside a transaction until ROLLBACK); CREATE and
// ALTER drop what they had made.
const char* StoppedText(std::string_view text) {
  const std::string word = FirstWord(text);
  if (word == "UPDATE" || word == "DELETE" || word == "INSERT")
    return "Interrupted: the statement was stopped between two rows; the rows it had already changed stay changed\n";
  if (word == "CREATE" || word == "ALTER")
    return "Interrupted: the statement was stopped and left the table as it was\n";
  return "Interrupted: the statement was stopped and changed nothing after the row it stood on\n";
}

// ---- The shell.

// The open flags of a read-only open (bit 0). Where the database lies in a
// folder this process cannot write to (an installed copy), no lock file can be
// made beside it either: it is then read as a shared read-only database too
// (bit 3), which takes none.
int32_t ReadOnlyFlags(const std::string& database) {
  constexpr int32_t kReadOnly = 1, kSharedReadOnly = 8;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(database, error);
  if (!std::filesystem::is_directory(folder, error)) folder = folder.parent_path();
  return access(folder.c_str(), W_OK) == 0 ? kReadOnly : kReadOnly | kSharedReadOnly;
}

// How the database is opened.
struct TOpenOptions {
  std::string Password;
  bool Create = false;
  bool ReadOnly = false;
  int32_t LockingTimeout = 0;  // milliseconds; 0 leaves the engine's default
};

class TShell {
 public:
  TShell(const TArgs& args, std::ostream& out, std::ostream& err) : FOut(out), FErr(err) {
    FHeader = args.Has("header");
    FNull = args.ValueOr("null", "");
    FBail = args.Has("bail");
    std::string mode = args.ValueOr("mode", "list");
    if (!ParseMode(mode, FMode)) throw TUsageError("unknown mode \"" + mode + "\" (list, csv, tabs, box, line)");
    std::string blobs = args.ValueOr("blobs", "size");
    if (!ParseBlobShow(blobs, FBlobShow)) throw TUsageError("unknown way to show blobs \"" + blobs + "\" (size, hex)");
  }
  ~TShell() {
    if (FSess <= 0) return;
    if (TdbSessGetIsolationLevel(FSess) > 0) {
      TdbSessCancelTransaction(FSess);
      FErr << "tdb sql: the transaction still open at the end was rolled back (COMMIT ends one and keeps its changes)\n";
    }
    TdbSessCloseDb(FSess);
    TdbSessDelete(FSess);
  }

  bool Open(const std::string& database, const TOpenOptions& options) {
    // The engine takes a path relative to the working directory as it is;
    // "name@server" names a server.
    FSess = TdbSessCreate(database.c_str());
    if (FSess < 0) return ReportCode(FSess);
    if (options.LockingTimeout > 0) TdbSessSetSettings(FSess, 0, 0, 1, options.LockingTimeout);
    if (options.Create) {
      if (std::filesystem::exists(database)) {
        FErr << "Error: \"" << database << "\" already exists\n";
        return false;
      }
      // With a password the database is a managed one whose system tables are
      // enciphered with it, so that opening it asks for the password.
      bool enciphered = !options.Password.empty();
      int16_t result = TdbSessCreateDatabase(FSess, database.c_str(), 1, enciphered ? 1 : 0, enciphered ? 6 : 0,
                                             options.Password.c_str());
      if (result < 0) return Report(result);
    } else if (!std::filesystem::exists(database)) {
      FErr << "Error: \"" << database << "\" does not exist (--create makes a new database)\n";
      return false;
    }
    // A table enciphered under a password of its own opens with --password too.
    FPassword = options.Password;
    FReadOnly = options.ReadOnly;
    const int32_t flags = options.ReadOnly ? ReadOnlyFlags(database) : 0;
    int16_t result = TdbSessOpenDb(FSess, database.c_str(), "", FPassword.c_str(), kCacheSizeKB, flags);
    if (result < 0) return ReportOpenFailure(database, result);
    if (!FPassword.empty()) TdbSessSetPasswordCallback(FSess, GiveTablePassword, this);
    return true;
  }

  // Reads statements and dot-command lines until the end of `in`; false when
  // --bail, Ctrl-C or .quit stopped it.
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
    return !FQuit;
  }

  // Runs each argument: a dot-command when it starts with ".", else statements
  // (the last needs no ";"), whose errors are placed in the argument.
  void RunArguments(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
      bool ok = true;
      if (argument.starts_with('.')) {
        ok = RunDotCommand(argument);
      } else {
        std::istringstream statements(argument);
        ok = RunStream(statements);
      }
      if (FQuit || (!ok && (FBail || FInterrupted))) return;
    }
  }

  void RunInteractive() {
    std::string historyFile;
    if (const char* home = getenv("HOME")) historyFile = std::string(home) + "/.tdb_sql_history";
    if (!historyFile.empty()) read_history(historyFile.c_str());
    FOut << "tdb sql: \".help\" lists the dot-commands; statements end with \";\"\n";
    // Error places are named in the statement, not in all that was typed so far.
    FInteractive = true;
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
      char* raw = readline(splitter.Pending() ? "   ...> " : PromptText());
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

  bool AnyFailed() const { return FFailed; }
  bool Interrupted() const { return FInterrupted; }

 private:
  // The prompt says when a transaction is open, so that an unfinished one is seen.
  const char* PromptText() { return TdbSessGetIsolationLevel(FSess) > 0 ? "tdb*> " : "tdb> "; }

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
    if (TShellCommand command = ShellCommandOf(piece.Text); command != TShellCommand::None)
      return RunTransactionCommand(command);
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
    if (TdbStmtGetResultColumnCount(stmt) > 0) PrintRows(stmt);
    return true;
  }

  bool RunTransactionCommand(TShellCommand command) {
    const bool open = TdbSessGetIsolationLevel(FSess) > 0;
    if (command == TShellCommand::Begin) {
      if (open) return Usage("Error: a transaction is open already (COMMIT or ROLLBACK ends it)");
      int16_t result = TdbSessBeginTransaction(FSess);
      return result < 0 ? Report(result) : true;
    }
    if (!open)
      return Usage(std::string("Error: no transaction is open to ") +
                   (command == TShellCommand::Commit ? "commit" : "roll back") + " (BEGIN starts one)");
    int16_t result = command == TShellCommand::Commit ? TdbSessEndTransaction(FSess) : TdbSessCancelTransaction(FSess);
    return result < 0 ? Report(result) : true;
  }

  void PrintRows(int16_t stmt) {
    TResult result;
    std::string text(kTextSize, '\0');
    int16_t columns = TdbStmtGetResultColumnCount(stmt);
    std::vector<bool> blob;
    for (int16_t c = 1; c <= columns; ++c) {
      TdbStmtGetResultColumnName(stmt, c, text.data(), kTextSize);
      result.Names.emplace_back(text.c_str());
      blob.push_back(TdbStmtGetResultDataType(stmt, c) == ctBlob);
    }
    int32_t rows = TdbStmtGetResultRowCount(stmt);
    for (int32_t r = 1; r <= rows; ++r) {
      auto& row = result.Rows.emplace_back();
      for (int16_t c = 1; c <= columns; ++c)
        row.push_back(blob[size_t(c - 1)] ? BlobValueText(stmt, r, c) : ValueText(stmt, r, c, text));
    }
    PrintResult(FOut, result, FMode, FHeader);
    // Rows are seen as they come, also through a pipe or a file being read.
    FOut.flush();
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

  // A blob's bytes are no text: its kind and size are shown, or its bytes in hex.
  std::string BlobValueText(int16_t stmt, int32_t row, int16_t column) {
    int16_t typeWord = 0;
    int32_t length = TdbStmtGetResultBlob(stmt, row, column, nullptr, 0, &typeWord);
    if (length <= 0) return FNull;
    std::vector<uint8_t> content(static_cast<size_t>(length));
    TdbStmtGetResultBlob(stmt, row, column, content.data(), length, &typeWord);
    return BlobText(typeWord, content, FBlobShow);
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
    auto [reason, message] = LastError(code);
    FErr << "Error " << -reason << ": " << message << where << Hint(reason) << '\n';
    FFailed = true;
    return false;
  }

  std::pair<int16_t, std::string> LastError(int16_t code) {
    int16_t reason = 0;
    std::string message(1024, '\0');
    if (FSess > 0) TdbSessGetLastError(FSess, &reason, message.data(), int32_t(message.size()));
    message.resize(strlen(message.c_str()));
    if (reason == 0 || message.empty()) return {code, TdbErrorText(code)};
    return {reason, message};
  }

  // What the user can do about an error the engine cannot know the remedy of.
  std::string Hint(int16_t reason) const {
    if (-reason == kErrCredentials && FPassword.empty())
      return " (it is enciphered: give its password with --password)";
    if ((-reason == kErrNoPermission || -reason == kErrNoWriteRight) && FReadOnly)
      return " (the database is open for reading only)";
    return "";
  }

  // A file the engine would not open as a database is, when it can be read, not
  // one: neither a single-file database nor a file of a directory database.
  bool ReportOpenFailure(const std::string& database, int16_t code) {
    auto [reason, message] = LastError(code);
    std::error_code error;
    const bool readable = std::filesystem::is_regular_file(database, error) && access(database.c_str(), R_OK) == 0;
    if (-reason == kErrFileNotFound && readable &&
        !TdwCompoundFileIntf::IsCompoundFile(TdbUtf8ToUtf16(std::filesystem::absolute(database).string()))) {
      FErr << "Error: \"" << database
           << "\" is not a database: neither a single-file database nor a file of a directory database\n";
      FFailed = true;
      return false;
    }
    return Report(code);
  }

  bool ReportCode(int16_t code) {
    FErr << "Error " << -code << ": " << TdbErrorText(code) << '\n';
    FFailed = true;
    return false;
  }

  // A syntax error's place: in the whole input of a script, in the statement at
  // the prompt (which shows the statement's own lines).
  bool ReportSyntax(int16_t stmt, int32_t code, const TPiece& piece) {
    int32_t row = 0, column = 0;
    TdbStmtGetErrorPos(stmt, &row, &column);
    if (row <= 0) return Report(int16_t(code));
    int32_t inputRow = FInteractive ? row : piece.Row + row - 1;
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
    } else if (command == ".blobs") {
      if (!ParseBlobShow(argument, FBlobShow)) return Usage("usage: .blobs size|hex");
    } else if (command == ".headers" || command == ".timer") {
      if (argument != "on" && argument != "off") return Usage("usage: " + command + " on|off");
      (command == ".headers" ? FHeader : FTimer) = argument == "on";
    } else if (command == ".read") {
      return ReadFile(argument);
    } else if (command == ".import") {
      if (RunImportCommand(FSess, std::string_view(line).substr(command.size()), FOut, FErr)) return true;
      FFailed = true;
      return false;
    } else {
      return Usage("Error: unknown command \"" + command + "\"; .help lists them");
    }
    return true;
  }

  bool ReadFile(const std::string& path) {
    // A file that reads itself, directly or through others, would recurse
    // until the stack ran out.
    if (FReadDepth >= kMaxReadDepth)
      return Usage("Error: .read nested more than " + std::to_string(kMaxReadDepth) + " deep");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Usage("Error: cannot read \"" + path + "\"");
    ++FReadDepth;
    bool ok = RunStream(in);
    --FReadDepth;
    return ok;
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
      ".blobs size|hex     a blob as its kind and size, or its bytes in hex\n"
      ".timer on|off       the time each statement took\n"
      ".read FILE          runs the statements of a file\n"
      ".import [--csv|--tsv] [--skip N] FILE TABLE\n"
      "                    appends the lines of a delimited file to a table\n"
      ".help               this list\n"
      ".quit               leaves the shell\n"
      "BEGIN;              starts a transaction: what follows is written at COMMIT\n"
      "COMMIT;             ends it and keeps its changes (END; too)\n"
      "ROLLBACK;           ends it and takes its changes back\n";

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
  bool FInteractive = false;
  bool FReadOnly = false;
  TMode FMode = TMode::List;
  TBlobShow FBlobShow = TBlobShow::Size;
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

int Run(const TArgs& args, std::ostream& out, std::ostream& err) {
  const std::vector<std::string>& positionals = args.Positionals();
  TOpenOptions options;
  options.Password = args.ValueOr("password", "");
  options.Create = args.Has("create");
  options.ReadOnly = args.Has("readonly");
  options.LockingTimeout = int32_t(args.IntValue("timeout", 1, INT32_MAX).value_or(0));
  if (options.Create && options.ReadOnly) throw TUsageError("--create and --readonly exclude each other");
  TShell shell(args, out, err);
  if (!shell.Open(positionals[0], options)) return kExitFailure;
  signal(SIGINT, OnInterrupt);
  if (positionals.size() > 1) {
    shell.RunArguments(std::span(positionals).subspan(1));
  } else if (auto file = args.Value("file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw TUsageError("cannot read \"" + *file + "\"");
    shell.RunStream(in);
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
    {.Name = "blobs", .ValueName = "HOW", .Help = "a blob as its kind and size (size, the default) or its bytes (hex)"},
    {.Name = "password", .ValueName = "PW", .Help = "the password of the database and of tables enciphered under their own"},
    {.Name = "create", .Help = "make a new, empty single-file database (never an existing file)"},
    {.Name = "readonly", .Help = "open the database for reading only: nothing is ever written to it"},
    {.Name = "timeout", .ValueName = "MS", .Help = "wait up to MS milliseconds for a database another process holds (default 20000)"},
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
        "\";\"; a line (or an argument) that starts with \".\" is a dot-command, such as\n"
        "\".tables\" (\".help\" lists them). A failing statement prints \"Error N: message\"\n"
        "on standard error and the next one runs (unless --bail); the exit status is 1\n"
        "when any failed. On a terminal without SQL arguments the shell is interactive.\n"
        "\n"
        "BEGIN, COMMIT (or END) and ROLLBACK are commands of the shell: statements\n"
        "between BEGIN and COMMIT are one transaction, written once at COMMIT, which\n"
        "is how to load many rows quickly. One still open at the end is rolled back.\n"
        "\n"
        "A database another process is writing is waited for, up to --timeout.\n"
        "Ctrl-C stops a running statement: the shell returns to its prompt, or a\n"
        "script ends with status 130; a second Ctrl-C ends the shell.",
    .Options = kOptions,
    .MinPositionals = 1,
    .Run = Run,
};

}  // namespace tdbtool
