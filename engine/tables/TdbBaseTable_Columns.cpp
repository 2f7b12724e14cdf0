// Stored tables: defining the columns of a table before it is created, with every
// limit the table level sets on names, types, sizes and expressions.
#include <algorithm>
#include <cwctype>

#include "TdbBaseTable.h"
#include "TdbCollation.h"

namespace tdb {

namespace {

// Letters (any script), digits and underscores, not starting with a digit; from level
// 4 on a name may also hold spaces and other signs except quotes and brackets.
bool IsColumnName(std::u16string_view Name, int16_t Level) {
  if (Name.empty() || Name.size() > 40 || (Name[0] >= u'0' && Name[0] <= u'9')) return false;
  for (char16_t C : Name) {
    const bool Plain = C == u'_' || (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'z') ||
                       (C >= u'A' && C <= u'Z') || C >= 0xC0;
    if (Plain) continue;
    if (Level <= 3 || C < 0x20 || C == u'"' || C == u'[' || C == u']' || C == u'(' || C == u')' || C == u',') return false;
  }
  return true;
}

// Time precision as stored: 0 means the default (3, or 2 below level 4), 1 and 2 are
// hundredths, 3 thousandths, anything above the finest (4).
int16_t TimePrecision(int32_t Requested, int16_t Level) {
  if (Requested == 0) return Level >= 4 ? 3 : 2;
  return Requested <= 2 ? 2 : Requested == 3 ? 3 : 4;
}

// The item names of an enumeration: the list given, else Count names "Enum1"...
std::u16string EnumItemNames(const std::u16string& Source, int32_t Count) {
  return Source.empty() ? TTdbEnumType::CalcDefaultEnumNames(std::max(Count, 0), u',', u'"') : Source;
}

}  // namespace

// Below level 6 an enumeration holds at most 15 items of at most 20 characters; at
// level 6 fewer than 256 items (one byte holds the value) of at most 40 characters.
int16_t TTdbBaseTable::CheckEnumItems(const std::u16string& Name, const std::u16string& Source, int32_t Count) {
  const std::vector<std::u16string> Items =
      TTdbEnumType::CalcEnumNames(EnumItemNames(Source, Count), u',', u'"');
  const bool Current = FLevel >= 6;
  if (Items.empty() || Items.size() > (Current ? 255u : 15u)) return Fail(117, {Name, u"Enum value count"});
  for (const std::u16string& Item : Items) {
    if (Item.size() <= (Current ? 40u : 20u)) continue;
    return Current ? Fail(173, {Item}) : Fail(117, {Name, u"Enum value length"});
  }
  return 0;
}

int16_t TTdbBaseTable::AddColumn(const std::u16string& Name, int16_t ColumnType, const std::u16string& Source,
                                 const std::u16string& CollationName, uint32_t Options, int32_t Size) {
  const bool Nullable = Options & tcoNullable;
  auto Unsupported = [&](const char16_t* Feature) { return Fail(117, {Name, std::u16string(Feature)}); };
  if (FColumnDefs.Count() >= 1000) return Fail(59, {});
  if (!IsColumnName(Name, FLevel)) return Fail(173, {Name});
  if (FindColumn(Name, false) > 0) return Fail(71, {Name});
  if (Nullable && !TTdbColumnDef::MayBeNullable(ColumnType, FLevel)) return Unsupported(u"Nullable");
  const bool Textual = ColumnType == ctString || ColumnType == ctWideString || ColumnType == ctMemo ||
                       ColumnType == ctWideMemo || ColumnType == ctChar;
  if (Textual && !CollationName.empty()) {
    if (FLevel < 6) return Unsupported(u"Collation");
    if (!TTdbCollation::Find(CollationName)) return Fail(138, {CollationName});
  }
  if (ColumnType >= ctLongInt && ColumnType <= ctGuid && FLevel < 3) return Unsupported(u"Data type");
  if (ColumnType == ctLink && !(Options & 64)) {
    int32_t Links = 0;
    for (int32_t I = 0; I < FColumnDefs.Count(); ++I) {
      const TTdbColumnDef* Column = FColumnDefs.GetColumnDef(I);
      Links += Column->GetColumnType() == ctLink && !(Column->GetOptions() & 64);
    }
    if (Links >= 9) return Fail(73, {});
  }
  const bool Linking = ColumnType == ctLink || ColumnType == ctRelation;
  // An enumeration's source is its list of item names, not an expression.
  const bool Enumeration = ColumnType == ctEnum;
  const bool DefaultValue = !Linking && !Enumeration && !Source.empty() && !(Options & tcoCalculation);
  if (DefaultValue && (FLevel < 4 || ColumnType == ctMemo || ColumnType == ctBlob || ColumnType == ctWideMemo))
    return Unsupported(u"Default value");
  if (Linking && Source.empty()) return Fail(65, {});

  const std::u16string& TypeCollation = CollationName.empty() ? FCollationName : CollationName;
  const TTdbDataType* Type = nullptr;
  switch (ColumnType) {
    case ctString:
    case ctWideString: {
      const int32_t Longest = ColumnType == ctWideString ? 16382 : FLevel >= 4 ? 32764 : 255;
      if (Size == 0) return Fail(143, {Name});
      if (Size < 0 || Size > Longest) return Unsupported(u"String length");
      // A text column without a collation of its own orders by the table's, as
      // the structure is read back.
      Type = TTdbDataType::GetStringType(ColumnType, Nullable, Size, TypeCollation, FLevel);
      break;
    }
    case ctMemo:
    case ctWideMemo:
      Type = TTdbDataType::GetStringType(ColumnType, Nullable, 0, TypeCollation, FLevel);
      break;
    case ctFloat:
      // The file keeps the scale in one byte: a larger one would read back as another.
      if (Size < 0 || Size > 255) return Unsupported(u"Scale");
      Type = TTdbDataType::GetFloatType(ColumnType, Nullable, int16_t(Size), FLevel);
      break;
    case ctTime:
    case ctDateTime:
      if (FLevel < 4 && Size != 0 && Size != 2) return Unsupported(u"Time precision");
      Type = TTdbDataType::GetDateTimeType(ColumnType, Nullable, TimePrecision(Size, FLevel), FLevel);
      break;
    case ctEnum: {
      const int16_t Result = CheckEnumItems(Name, Source, Size);
      if (Result < 0) return Result;
      Type = TTdbDataType::GetEnumType(Nullable, false, EnumItemNames(Source, Size), u',', u'"', FLevel);
      break;
    }
    case ctRecordId:
      if (Size < 1) return Unsupported(u"Start value");
      Type = TTdbDataType::GetDataType(ColumnType, Nullable, FLevel);
      break;
    default:
      Type = TTdbDataType::GetDataType(ColumnType, Nullable, FLevel);
  }
  if (!Type) return Unsupported(u"Data type");
  std::unique_ptr<TTdbColumnDef> Column = Textual ? TTdbColumnDef::CreateStringColumnDef(Name, Type, Options, CollationName)
                                                  : TTdbColumnDef::CreateColumnDef(Name, Type, Options);
  if (!Column) return Unsupported(u"Data type");
  if (auto* Id = dynamic_cast<TTdbRecordIdColumnDef*>(Column.get())) {
    Id->SetStartValue(Size);
    Id->SetIndexSpec(CollationName);  // a record id's index specification comes in this argument
  }
  if (auto* Link = dynamic_cast<TTdbAdlColumnDef*>(Column.get())) Link->SetLinkedTable(Source);
  if (!Linking && !Enumeration && !Source.empty()) {
    // An expression the session cannot compile would be dropped from the file.
    std::unique_ptr<TTdbCalculation> Calculation = GetServices().CreateCalculation(Source, FLevel);
    if (!Calculation) return Fail(187, {FLevel <= 4 ? u"expressions in the procedural language" : u"this expression"});
    Column->SetCalculation(std::move(Calculation));
  }
  FColumnDefs.Add(std::move(Column));
  if (FColumnDefs.RecordSize() >= 32768) {
    FColumnDefs.Delete(FColumnDefs.Count() - 1);
    return Fail(59, {});
  }
  return 0;
}

}  // namespace tdb
