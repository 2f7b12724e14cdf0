// Filter texts: tokenizer, recursive-descent parser, binding and evaluation.
// See UniFilter.h for the grammar and the comparison rules.
#include "UniFilter.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "UniValues.h"

namespace unidac {
namespace {

// Every tokenizer, parser and binding failure ends here, with error code 0, which EUniError keeps
// for errors found by the components themselves, and a "Filter: " prefix.
[[noreturn]] void RaiseFilterError(const std::string& message) {
  throw EUniError(0, "Filter: " + message);
}

// tkIdent holds any bare word; the parser later reads it as a keyword, TRUE/FALSE or a field name.
// tkField holds a bracketed name.
enum TTokenKind { tkIdent, tkField, tkText, tkNumber, tkOperator, tkOpen, tkClose, tkEnd };

struct TToken {
  TTokenKind Kind;
  std::string Value;
  // Zero-based offset into the filter text; messages add one, so the first character is reported
  // as position 1.
  std::size_t Position;
};

// Splits the text in one left-to-right pass and always ends the list with a tkEnd token, so the
// parser can peek at the next token without checking bounds.
std::vector<TToken> Tokenize(std::string_view text) {
  std::vector<TToken> tokens;
  std::size_t i = 0;
  auto isIdentChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t start = i;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? tkOpen : tkClose, std::string(1, c), start});
      ++i;
    } else if (c == '\'' || c == '"') {
      std::string value;
      // Either quote kind may open a text, and only the same kind closes it; a doubled quote
      // inside stands for one, so 'it''s' yields it's.
      for (++i;; ++i) {
        if (i >= text.size()) RaiseFilterError("unterminated text at " + std::to_string(start + 1));
        if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            value += c;
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          value += text[i];
        }
      }
      tokens.push_back({tkText, std::move(value), start});
    } else if (c == '[') {
      // A bracketed name may hold spaces or reserved words, e.g. [Order Date] or [Not]; the first
      // ']' ends it, so a name cannot contain one.
      const std::size_t close = text.find(']', i);
      if (close == std::string_view::npos) RaiseFilterError("unterminated field name");
      tokens.push_back({tkField, std::string(text.substr(i + 1, close - i - 1)), start});
      i = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+' || c == '.') && i + 1 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      // A sign or dot starts a number only when a digit follows, so "-5" and ".5" are numbers
      // while a lone '-' raises below. Signs are taken inside only right after e/E, so "1e-3" is
      // one token. The token is not checked here: "1.2.3" is kept whole and judged when the
      // literal is bound.
      ++i;
      while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '.' || text[i] == 'e' || text[i] == 'E' ||
                                 ((text[i] == '-' || text[i] == '+') &&
                                  (text[i - 1] == 'e' || text[i - 1] == 'E')))) {
        ++i;
      }
      tokens.push_back({tkNumber, std::string(text.substr(start, i - start)), start});
    } else if (isIdentChar(c)) {
      while (i < text.size() && isIdentChar(text[i])) ++i;
      tokens.push_back({tkIdent, std::string(text.substr(start, i - start)), start});
    } else if (c == '<' || c == '>' || c == '=' || c == '!') {
      // Takes at most two characters: <=, >=, <>, != and also ==, which only fails later in
      // ParseOperator; a lone '!' raises at once.
      std::string op(1, c);
      ++i;
      if (i < text.size() && (text[i] == '=' || (c == '<' && text[i] == '>'))) op += text[i++];
      if (op == "!") RaiseFilterError("unexpected '!' at " + std::to_string(start + 1));
      tokens.push_back({tkOperator, std::move(op), start});
    } else {
      RaiseFilterError(std::string("unexpected '") + c + "' at " + std::to_string(start + 1));
    }
  }
  tokens.push_back({tkEnd, "", text.size()});
  return tokens;
}

// How a comparison is made: text by byte order, numbers as doubles, dates and times as TDateTime
// values.
enum TDomain { dmText, dmNumber, dmTime };

struct TOperand {
  enum TKind { okField, okText, okNumber, okBoolean } Kind;
  std::string Text;  // field name, text, or the number as written
  std::size_t Column = 0;
  TFieldType Type = ftUnknown;
  // A TRUE or FALSE literal carries 1 or 0 here from the parser; other literals get this value
  // from BindLiteral.
  double Bound = 0;  // a literal's value in a number or time comparison
};

enum TCompareOp { coEqual, coNotEqual, coLess, coLessEqual, coGreater, coGreaterEqual };

}  // namespace

class TUniFilterNode {
 public:
  virtual ~TUniFilterNode() = default;
  virtual void Bind(const std::vector<TUniColumn>& columns) = 0;
  virtual bool Evaluate(const TUniRow& row) const = 0;
};

namespace {

using TNodePtr = std::unique_ptr<TUniFilterNode>;

// Resolves the name to the first column that SameFieldName matches and records that column's type,
// which later picks the comparison domain.
void BindField(TOperand& operand, const std::vector<TUniColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (SameFieldName(columns[i].Name, operand.Text)) {
      operand.Column = i;
      operand.Type = columns[i].DataType;
      return;
    }
  }
  RaiseFilterError("field '" + operand.Text + "' not found");
}

// Booleans count as numbers, so a boolean column compared with TRUE reads its value through
// ParseFloat and compares it with 1.
TDomain DomainOf(TFieldType type) {
  switch (type) {
    case ftInteger: case ftLargeint: case ftFloat: case ftBoolean: return dmNumber;
    case ftDate: case ftTime: case ftDateTime: return dmTime;
    default: return dmText;
  }
}

class TLogicNode : public TUniFilterNode {
 public:
  TLogicNode(bool isAnd, std::vector<TNodePtr> children)
      : FIsAnd(isAnd), FChildren(std::move(children)) {}
  void Bind(const std::vector<TUniColumn>& columns) override {
    for (auto& child : FChildren) child->Bind(columns);
  }
  // Stops at the first deciding child: AND answers false at the first false child, OR answers true
  // at the first true one. When no child decides, AND answers true and OR false; for example, OR
  // over false, true, false stops at the second child.
  bool Evaluate(const TUniRow& row) const override {
    for (const auto& child : FChildren) {
      if (child->Evaluate(row) != FIsAnd) return !FIsAnd;
    }
    return FIsAnd;
  }

 private:
  bool FIsAnd;
  std::vector<TNodePtr> FChildren;
};

class TNotNode : public TUniFilterNode {
 public:
  explicit TNotNode(TNodePtr child) : FChild(std::move(child)) {}
  void Bind(const std::vector<TUniColumn>& columns) override { FChild->Bind(columns); }
  bool Evaluate(const TUniRow& row) const override { return !FChild->Evaluate(row); }

 private:
  TNodePtr FChild;
};

class TIsNullNode : public TUniFilterNode {
 public:
  TIsNullNode(TOperand field, bool negated) : FField(std::move(field)), FNegated(negated) {}
  void Bind(const std::vector<TUniColumn>& columns) override { BindField(FField, columns); }
  bool Evaluate(const TUniRow& row) const override {
    // IS NULL (FNegated false) passes rows without a value; IS NOT NULL passes rows that have one.
    return row[FField.Column].has_value() == FNegated;
  }

 private:
  TOperand FField;
  bool FNegated;
};

class TCompareNode : public TUniFilterNode {
 public:
  TCompareNode(TOperand left, TCompareOp op, TOperand right)
      : FLeft(std::move(left)), FOp(op), FRight(std::move(right)) {}

  // The domain comes from the first field operand, left before right, so with two fields the left
  // field's type also decides how the right field's value is read. With no field at all, any text
  // literal makes it a text comparison, otherwise a numeric one, so 1 < 2 compares as numbers.
  // Literals are bound only after the domain is known.
  void Bind(const std::vector<TUniColumn>& columns) override {
    const TOperand* field = nullptr;
    for (TOperand* operand : {&FLeft, &FRight}) {
      if (operand->Kind == TOperand::okField) {
        BindField(*operand, columns);
        if (!field) field = operand;
      }
    }
    if (field) {
      FDomain = DomainOf(field->Type);
    } else {
      FDomain = FLeft.Kind == TOperand::okText || FRight.Kind == TOperand::okText ? dmText : dmNumber;
    }
    // A date or time literal is parsed with the field's own type; without a field, with
    // ftDateTime.
    const TFieldType timeType = field ? field->Type : ftDateTime;
    for (TOperand* operand : {&FLeft, &FRight}) {
      if (operand->Kind != TOperand::okField) BindLiteral(*operand, timeType);
    }
  }

  // A null field, or a value that cannot be read in the domain, makes every operator false, <>
  // included, so "x <> 5" also drops rows where x is null.
  bool Evaluate(const TUniRow& row) const override {
    int order;
    if (FDomain == dmText) {
      const std::string* left = TextOf(FLeft, row);
      const std::string* right = TextOf(FRight, row);
      if (!left || !right) return false;
      // std::string::compare orders byte by byte, so case matters: 'B' sorts before 'a'.
      const int c = left->compare(*right);
      order = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else {
      const auto left = ValueOf(FLeft, row);
      const auto right = ValueOf(FRight, row);
      if (!left || !right) return false;
      order = *left < *right ? -1 : *left > *right ? 1 : 0;
    }
    switch (FOp) {
      case coEqual: return order == 0;
      case coNotEqual: return order != 0;
      case coLess: return order < 0;
      case coLessEqual: return order <= 0;
      case coGreater: return order > 0;
      case coGreaterEqual: return order >= 0;
    }
    // Reached only for an operator value outside the enum.
    return false;
  }

 private:
  // In the text domain literals keep their text, and booleans become "1" or "0". In the number
  // domain numbers and quoted texts both go through ParseFloat, so '5' works, and booleans keep
  // their Bound. In the time domain only quoted texts are parsed: TRUE/FALSE raise, and a bare
  // number leaves the value unset and raises "not a valid date or time".
  void BindLiteral(TOperand& operand, TFieldType timeType) {
    if (FDomain == dmText) {
      if (operand.Kind == TOperand::okBoolean) operand.Text = operand.Bound != 0 ? "1" : "0";
      return;
    }
    if (operand.Kind == TOperand::okBoolean) {
      if (FDomain == dmTime) RaiseFilterError("a date or time cannot be TRUE or FALSE");
      return;
    }
    std::optional<double> value;
    if (FDomain == dmNumber) {
      value = ParseFloat(operand.Text);
    } else if (operand.Kind == TOperand::okText) {
      value = TextToDateTime(operand.Text, timeType);
    }
    if (!value) {
      RaiseFilterError("'" + operand.Text + "' is not a valid " +
                       (FDomain == dmNumber ? "number" : "date or time"));
    }
    operand.Bound = *value;
  }

  static const std::string* TextOf(const TOperand& operand, const TUniRow& row) {
    if (operand.Kind != TOperand::okField) return &operand.Text;
    const TUniValue& value = row[operand.Column];
    return value ? &*value : nullptr;
  }

  // A literal answers the value bound once in Bind; a field's text is parsed again for each row,
  // with the field's own type in the time domain.
  std::optional<double> ValueOf(const TOperand& operand, const TUniRow& row) const {
    if (operand.Kind != TOperand::okField) return operand.Bound;
    const TUniValue& value = row[operand.Column];
    if (!value) return std::nullopt;
    if (FDomain == dmTime) return TextToDateTime(*value, operand.Type);
    return ParseFloat(*value);
  }

  TOperand FLeft;
  TCompareOp FOp;
  TOperand FRight;
  TDomain FDomain = dmText;
};

// Recursive descent with precedence OR, then AND, then NOT and comparisons, so NOT a = 1 OR b
// parses as (NOT (a = 1)) OR (b = TRUE).
class TParser {
 public:
  explicit TParser(std::string_view text) : FTokens(Tokenize(text)) {}

  // An empty or all-blank text gives a null root, which TUniFilterExpression::Evaluate treats as
  // passing every row. Tokens left after a complete expression, as in "a = 1 b", raise.
  TNodePtr ParseAll() {
    if (Peek().Kind == tkEnd) return nullptr;
    TNodePtr root = ParseOr();
    if (Peek().Kind != tkEnd) Unexpected();
    return root;
  }

 private:
  const TToken& Peek() const { return FTokens[FPos]; }
  const TToken& Take() { return FTokens[FPos++]; }
  bool IsKeyword(std::string_view word) const {
    return Peek().Kind == tkIdent && SameFieldName(Peek().Value, word);
  }
  [[noreturn]] void Unexpected() const {
    const TToken& token = Peek();
    RaiseFilterError(token.Kind == tkEnd ? std::string("unexpected end")
                                         : "unexpected '" + token.Value + "' at " +
                                               std::to_string(token.Position + 1));
  }

  TNodePtr ParseOr() { return ParseList("OR", false); }
  TNodePtr ParseAnd() { return ParseList("AND", true); }

  // Collects operands joined by the keyword; a single item is returned as it is, so no one-child
  // logic node is built.
  TNodePtr ParseList(std::string_view keyword, bool isAnd) {
    std::vector<TNodePtr> items;
    items.push_back(isAnd ? ParseUnary() : ParseAnd());
    while (IsKeyword(keyword)) {
      Take();
      items.push_back(isAnd ? ParseUnary() : ParseAnd());
    }
    if (items.size() == 1) return std::move(items.front());
    return std::make_unique<TLogicNode>(isAnd, std::move(items));
  }

  TNodePtr ParseUnary() {
    if (IsKeyword("NOT")) {
      Take();
      return std::make_unique<TNotNode>(ParseUnary());
    }
    if (Peek().Kind == tkOpen) {
      Take();
      TNodePtr inner = ParseOr();
      if (Peek().Kind != tkClose) Unexpected();
      Take();
      return inner;
    }
    TOperand left = ParseOperand();
    if (IsKeyword("IS")) {
      Take();
      const bool negated = IsKeyword("NOT");
      if (negated) Take();
      if (!IsKeyword("NULL")) Unexpected();
      Take();
      if (left.Kind != TOperand::okField) RaiseFilterError("IS NULL needs a field");
      return std::make_unique<TIsNullNode>(std::move(left), negated);
    }
    // A field with no operator means "field = TRUE": it is compared with 1 in the number domain
    // and with "1" in the text domain, and it raises at Bind for a date or time field.
    if (Peek().Kind != tkOperator) {
      if (left.Kind != TOperand::okField) Unexpected();
      return std::make_unique<TCompareNode>(std::move(left), coEqual,
                                            TOperand{TOperand::okBoolean, "TRUE", 0, ftUnknown, 1});
    }
    const TCompareOp op = ParseOperator(Take().Value);
    return std::make_unique<TCompareNode>(std::move(left), op, ParseOperand());
  }

  static TCompareOp ParseOperator(const std::string& op) {
    if (op == "=") return coEqual;
    if (op == "<>" || op == "!=") return coNotEqual;
    if (op == "<") return coLess;
    if (op == "<=") return coLessEqual;
    if (op == ">") return coGreater;
    if (op == ">=") return coGreaterEqual;
    RaiseFilterError("unknown operator '" + op + "'");
  }

  // TRUE and FALSE are the only literal words; any other bare word that is not reserved becomes a
  // field name, so a misspelt keyword only fails at Bind with "field not found".
  TOperand ParseOperand() {
    const TToken& token = Peek();
    switch (token.Kind) {
      case tkText: Take(); return {TOperand::okText, token.Value};
      case tkNumber: Take(); return {TOperand::okNumber, token.Value};
      case tkField: Take(); return {TOperand::okField, token.Value};
      case tkIdent:
        if (SameFieldName(token.Value, "TRUE") || SameFieldName(token.Value, "FALSE")) {
          Take();
          return {TOperand::okBoolean, token.Value, 0, ftUnknown,
                  SameFieldName(token.Value, "TRUE") ? 1.0 : 0.0};
        }
        // Reserved words cannot stand as bare field names; they must be bracketed.
        for (std::string_view reserved : {"AND", "OR", "NOT", "IS", "NULL"}) {
          if (SameFieldName(token.Value, reserved)) Unexpected();
        }
        Take();
        return {TOperand::okField, token.Value};
      default: Unexpected();
    }
  }

  std::vector<TToken> FTokens;
  std::size_t FPos = 0;
};

}  // namespace

TUniFilterExpression::TUniFilterExpression(std::unique_ptr<TUniFilterNode> root)
    : FRoot(std::move(root)) {}

TUniFilterExpression::~TUniFilterExpression() = default;

// Parsing checks only the syntax; field names are resolved later by Bind, so an unknown field does
// not raise here.
std::unique_ptr<TUniFilterExpression> TUniFilterExpression::Parse(std::string_view text) {
  return std::unique_ptr<TUniFilterExpression>(new TUniFilterExpression(TParser(text).ParseAll()));
}

// Must run before Evaluate, because evaluation indexes the row by the bound column and reads it in
// the chosen domain; binding again to new columns re-resolves both.
void TUniFilterExpression::Bind(const std::vector<TUniColumn>& columns) {
  if (FRoot) FRoot->Bind(columns);
}

bool TUniFilterExpression::Evaluate(const TUniRow& row) const {
  return !FRoot || FRoot->Evaluate(row);
}

}  // namespace unidac
