// Query parameters: typed values by name, the collection with value transfer
// between generations of a query's parameter list, and the parser that finds the
// ":name" parameters of an SQL text.
#include "DB.h"

#include <cmath>
#include <limits>

namespace db {

namespace {

// Indices follow the variant's alternative order: 0 is empty and gives ftUnknown, then bool,
// int64, double, date, text and bytes.
TFieldType TypeOfValue(const TVariant& value) {
  switch (value.index()) {
    case 1: return ftBoolean;
    case 2: return ftLargeint;
    case 3: return ftFloat;
    case 4: return ftDateTime;
    case 5: return ftWideString;
    case 6: return ftBlob;
    default: return ftUnknown;
  }
}

bool IsNameChar(char16_t c) {
  // Any code unit from 0x80 up counts as a name character, so non-ASCII names are taken whole.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c >= 0x80;
}

// The end of a quoted run starting at `start` (the opening quote), where the quote
// character doubled stands for itself; the text's end when unterminated.
std::size_t QuotedEnd(std::u16string_view sql, std::size_t start) {
  // For 'it''s' starting at the first quote, the doubled quote is stepped over and the result is
  // just past the final quote.
  const char16_t quote = sql[start];
  std::size_t i = start + 1;
  while (i < sql.size()) {
    if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// TParam

void TParam::SetValue(const TVariant& value) {
  FValue = value;
  // The type is inferred only while unknown: an int64 value on an untyped param makes it
  // ftLargeint, while an explicit type is kept.
  if (FDataType == ftUnknown) FDataType = TypeOfValue(value);
  FBound = true;
}

void TParam::SetTyped(TFieldType type, TVariant value) {
  FDataType = type;
  FValue = std::move(value);
  FBound = true;
}

// Size is copied only for string kinds, and the bound flag is left as it was.
void TParam::AssignField(const TField& field) {
  FDataType = field.GetDataType();
  if (field.GetDataType() == ftString || field.GetDataType() == ftWideString) FSize = field.GetSize();
  FValue = field.GetAsVariant();
}

// Copies everything except the name, which the caller matches on.
void TParam::AssignValues(const TParam& source) {
  FDataType = source.FDataType;
  FSize = source.FSize;
  FValue = source.FValue;
  FBound = source.FBound;
}

std::u16string TParam::GetAsString() const {
  return std::visit(
      [](const auto& v) -> std::u16string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return {};
        else if constexpr (std::is_same_v<T, bool>) return v ? u"True" : u"False";
        else if constexpr (std::is_same_v<T, std::int64_t>) return tdb::TdbUtf8ToUtf16(std::to_string(v));
        else if constexpr (std::is_same_v<T, double>) return tdb::TdbFormat(u"%g", {v});
        else if constexpr (std::is_same_v<T, TVarDate>) return tdb::TdbFormat(u"%g", {v.Value});
        else if constexpr (std::is_same_v<T, std::u16string>) return v;
        else return tdb::TdbCp1252ToUtf16(v);
      },
      FValue);
}

// Booleans give 1 or 0 and doubles round half away from zero; magnitudes of 9.2e18 or more and NaN
// raise, as do other alternatives unless IsNull reports the param null.
std::int64_t TParam::GetAsLargeInt() const {
  if (const auto* v = std::get_if<std::int64_t>(&FValue)) return *v;
  if (const auto* v = std::get_if<bool>(&FValue)) return *v ? 1 : 0;
  if (const auto* v = std::get_if<double>(&FValue)) {
    if (!(std::abs(*v) < 9.2e18)) DatabaseErrorFmt(SInvalidValue, {GetAsString(), FName});
    return std::llround(*v);
  }
  if (IsNull()) return 0;
  DatabaseErrorFmt(SInvalidValue, {GetAsString(), FName});
}

double TParam::GetAsFloat() const {
  if (const auto* v = std::get_if<double>(&FValue)) return *v;
  // A date returns its serial value, which GetAsDateTime reuses.
  if (const auto* v = std::get_if<TVarDate>(&FValue)) return v->Value;
  if (const auto* v = std::get_if<std::int64_t>(&FValue)) return static_cast<double>(*v);
  if (IsNull()) return 0;
  DatabaseErrorFmt(SInvalidValue, {GetAsString(), FName});
}

bool TParam::GetAsBoolean() const {
  if (const auto* v = std::get_if<bool>(&FValue)) return *v;
  // Non-bool values go through the integer path, so 0.4 rounds to 0 and reads false.
  return GetAsLargeInt() != 0;
}

TDateTime TParam::GetAsDateTime() const { return GetAsFloat(); }

TBlobData TParam::GetAsBytes() const {
  if (const auto* v = std::get_if<TBlobData>(&FValue)) return *v;
  // Text is encoded as code page 1252.
  if (const auto* v = std::get_if<std::u16string>(&FValue)) return tdb::TdbUtf16ToCp1252(*v);
  if (IsNull()) return {};
  DatabaseErrorFmt(SInvalidValue, {GetAsString(), FName});
}

// ---------------------------------------------------------------------------
// TParams

TParam& TParams::CreateParam(TFieldType type, std::u16string_view name, TParamType paramType) {
  // Duplicate names are not checked; FindParam would return the earlier one.
  auto& param = *FItems.emplace_back(std::make_unique<TParam>(name, paramType));
  param.SetDataType(type);
  return param;
}

TParam* TParams::FindParam(std::u16string_view name) const {
  // Returns the first param whose name matches under SameText.
  for (const auto& param : FItems)
    if (SameText(param->GetName(), name)) return param.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::u16string_view name) const {
  TParam* param = FindParam(name);
  if (!param) DatabaseErrorFmt(SParameterNotFound, {name});
  return *param;
}

// Replaces the whole list with independent copies of the source's params.
void TParams::Assign(const TParams& source) {
  FItems.clear();
  for (const auto& param : source.FItems) FItems.push_back(std::make_unique<TParam>(*param));
}

void TParams::AssignValues(const TParams& source) {
  // Matches by name: source params missing here are skipped, and params here with no source
  // counterpart keep their values.
  for (const auto& param : source.FItems)
    if (TParam* target = FindParam(param->GetName())) target->AssignValues(*param);
}

bool TParams::IsEqual(const TParams& other) const {
  if (GetCount() != other.GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i) {
    const TParam& a = Get(i);
    const TParam& b = other.Get(i);
    // Order-sensitive, with names compared by exact equality rather than SameText; size and the
    // bound flag are not compared.
    if (a.GetName() != b.GetName() || a.GetDataType() != b.GetDataType() || a.GetValue() != b.GetValue())
      return false;
  }
  return true;
}

std::size_t SqlLiteralOrCommentEnd(std::u16string_view sql, std::size_t i) {
  const char16_t c = sql[i];
  if (c == u'\'' || c == u'"') return QuotedEnd(sql, i);
  // A "--" comment ends at its newline, which is left for the caller to copy as ordinary text.
  if (c == u'-' && i + 1 < sql.size() && sql[i + 1] == u'-') return std::min(sql.find(u'\n', i), sql.size());
  if (c == u'/' && i + 1 < sql.size() && sql[i + 1] == u'*')
    return sql.find(u"*/", i + 2) == std::u16string_view::npos ? sql.size() : sql.find(u"*/", i + 2) + 2;
  // Returning i itself tells the caller no literal or comment starts here.
  return i;
}

// Copies the text with each parameter reference replaced by '?', skipping quotes and comments, and
// with doCreate rebuilds the list once per distinct name in order of first use.
std::u16string TParams::ParseSQL(std::u16string_view sql, bool doCreate) {
  if (doCreate) Clear();
  std::u16string text;
  text.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char16_t c = sql[i];
    const std::size_t skipTo = SqlLiteralOrCommentEnd(sql, i);
    if (skipTo != i) {
      text.append(sql.substr(i, skipTo - i));
      i = skipTo;
      continue;
    }
    if (c != u':') {
      text.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < sql.size() && sql[i + 1] == u':') {  // "::" is one literal colon
      text.push_back(u':');
      i += 2;
      continue;
    }
    std::u16string name;
    std::size_t end = i + 1;
    if (end < sql.size() && sql[end] == u'"') {
      end = QuotedEnd(sql, end);
      // The quoted name starts after the colon and opening quote; a closing quote, if present, is
      // excluded below.
      const std::u16string_view quoted = sql.substr(i + 2, end - (i + 2));
      const bool closed = !quoted.empty() && quoted.back() == u'"';
      for (std::size_t k = 0; k < quoted.size() - (closed ? 1 : 0); ++k) {
        name.push_back(quoted[k]);
        if (quoted[k] == u'"') ++k;  // a doubled quote stands for one
      }
    } else {
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      name = sql.substr(i + 1, end - (i + 1));
    }
    // A colon not followed by a name, as in ":=" or ": ", is copied as a literal colon.
    if (name.empty()) {
      text.push_back(c);
      ++i;
      continue;
    }
    // Without doCreate, references are rewritten but the list is neither consulted nor changed.
    if (doCreate && !FindParam(name)) CreateParam(ftUnknown, name, ptInput);
    text.push_back(u'?');
    i = end;
  }
  return text;
}

}  // namespace db
