// The input of the SQL shell cut into statements: ";" ends a statement outside
// quotes ('...', "...") and comments (-- to the end of the line, /* ... */), and
// every statement keeps where it starts in the whole input, so that an error's
// row and column can be named there. Also the shell's own commands among the
// statements (BEGIN, COMMIT, ROLLBACK). Owns only the text fed to it; one thread.
#ifndef TDBTOOL_SQLINPUT_H
#define TDBTOOL_SQLINPUT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdbtool {

// One statement of the input and where it starts in it (1-based).
struct TPiece {
  std::string Text;
  int32_t Row = 1;
  int32_t Column = 1;
};

// Collects text and hands out every complete statement.
class TSplitter {
 public:
  void Feed(std::string_view text);
  // A line that is not SQL (a dot-command) between statements: only counted,
  // so that later syntax errors name their row in the whole input. Comments
  // before it belong to no statement and are dropped.
  void SkipLine();
  // The complete statements fed so far.
  std::vector<TPiece> Take();
  // What is left after the last ";" (a last statement without one), without the
  // blanks at its end.
  TPiece Rest();
  // Whether a statement has begun: text other than blanks and comments, or an
  // open quote or block comment. Lines of comments alone begin none.
  bool Pending() const;

 private:
  enum class TState { Plain, Single, Double, LineComment, BlockComment };
  void Step(char c);
  void Advance(char c);

  TState FState = TState::Plain;
  char FPrevious = 0;
  bool FStarted = false;
  int32_t FRow = 1, FColumn = 1;
  TPiece FCurrent;
  std::vector<TPiece> FDone;
};

// Whether a piece holds nothing but blanks, ";" and comments.
bool IsEmptyStatement(std::string_view text);

// The first word of a statement after blanks and comments, in capitals ("" when
// it starts with something else).
std::string FirstWord(std::string_view text);

// The transaction commands the shell runs itself, the dialect having none.
enum class TShellCommand { None, Begin, Commit, Rollback };
// Which one a statement is: BEGIN, COMMIT, END or ROLLBACK, alone or followed by
// TRANSACTION or WORK, in any case, with blanks and comments around.
TShellCommand ShellCommandOf(std::string_view text);

}  // namespace tdbtool

#endif
