// Cutting the SQL shell's input into statements, and telling its own transaction
// commands among them. Byte-wise over UTF-8: columns count characters.
#include "SqlInput.h"

#include <cctype>
#include <utility>

namespace tdbtool {

namespace {

bool IsBlank(char c) { return isspace(uint8_t(c)) != 0; }

// Where the next word of `text` from `i` starts after blanks, ";" and comments
// (npos: nowhere).
size_t SkipBlanksAndComments(std::string_view text, size_t i) {
  while (i < text.size()) {
    if (IsBlank(text[i]) || text[i] == ';') {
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

// The words of a statement in capitals; false when anything but words, blanks,
// ";" and comments is in it.
bool OnlyWords(std::string_view text, std::vector<std::string>& words) {
  for (size_t i = SkipBlanksAndComments(text, 0); i != std::string_view::npos; i = SkipBlanksAndComments(text, i)) {
    if (!isalpha(uint8_t(text[i]))) return false;
    std::string word;
    for (; i < text.size() && isalpha(uint8_t(text[i])); ++i) word += char(toupper(uint8_t(text[i])));
    words.push_back(std::move(word));
  }
  return true;
}

}  // namespace

void TSplitter::Feed(std::string_view text) {
  for (char c : text) Step(c);
}

void TSplitter::SkipLine() {
  if (!Pending()) Rest();
  Advance('\n');
}

std::vector<TPiece> TSplitter::Take() { return std::exchange(FDone, {}); }

TPiece TSplitter::Rest() {
  TPiece rest = std::move(FCurrent);
  // The end of a statement without ";" is where its text ends, not after the
  // line break that followed it.
  while (!rest.Text.empty() && IsBlank(rest.Text.back())) rest.Text.pop_back();
  FCurrent = {};
  FStarted = false;
  FState = TState::Plain;
  return rest;
}

bool TSplitter::Pending() const {
  if (!FStarted) return false;
  return FState == TState::Single || FState == TState::Double || FState == TState::BlockComment ||
         !IsEmptyStatement(FCurrent.Text);
}

void TSplitter::Step(char c) {
  char previous = FPrevious;
  FPrevious = c;
  if (!FStarted && IsBlank(c)) {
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
      else if (c == '*' && previous == '/') {
        FState = TState::BlockComment;
        FPrevious = 0;  // "/*/" does not close it
      } else if (c == ';') {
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
      if (c == '/' && previous == '*') {
        FState = TState::Plain;
        FPrevious = 0;  // "*/*" does not open another comment
      }
      break;
  }
  FCurrent.Text.push_back(c);
}

void TSplitter::Advance(char c) {
  if (c == '\n') {
    ++FRow;
    FColumn = 1;
  } else if ((uint8_t(c) & 0xC0) != 0x80) {
    ++FColumn;
  }
}

bool IsEmptyStatement(std::string_view text) { return SkipBlanksAndComments(text, 0) == std::string_view::npos; }

std::string FirstWord(std::string_view text) {
  std::string word;
  for (size_t i = SkipBlanksAndComments(text, 0); i < text.size() && isalpha(uint8_t(text[i])); ++i)
    word += char(toupper(uint8_t(text[i])));
  return word;
}

TShellCommand ShellCommandOf(std::string_view text) {
  std::vector<std::string> words;
  if (!OnlyWords(text, words) || words.empty() || words.size() > 2) return TShellCommand::None;
  if (words.size() == 2 && words[1] != "TRANSACTION" && words[1] != "WORK") return TShellCommand::None;
  if (words[0] == "BEGIN") return TShellCommand::Begin;
  if (words[0] == "COMMIT" || words[0] == "END") return TShellCommand::Commit;
  if (words[0] == "ROLLBACK") return TShellCommand::Rollback;
  return TShellCommand::None;
}

}  // namespace tdbtool
