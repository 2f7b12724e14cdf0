// The structure block of a table file (levels 5 and 6): its content written from
// and read into the table's definitions. A "string" here is a 16-bit count of UTF-16
// units followed by the units. Any inconsistency in what is read (a count out of
// range, a text running past the block, a column whose size disagrees with its
// type) is error 134; a block that does not show the signature or the password was
// deciphered with the wrong key (error 38).
#include <algorithm>
#include <functional>
#include <random>

#include "TdbDataFile.h"

namespace tdb {

namespace {

constexpr int32_t KSignatureLength = 40;
// The password field always takes 40 units. WriteStructure pads with zero units and ReadStructure
// skips the padding, so everything after it starts at the same offset whatever the password's
// length. For example, a 12-unit password is a 2-byte count, 24 bytes of text, then 28 zero units
// (56 bytes).
constexpr int32_t KPasswordUnits = 40;
// ReadStructure refuses a column count outside 1..1000 with 134, the same range CreateStorage
// demands of a new file.
constexpr int32_t KMaxColumns = 1000;
// The only fixed units of the otherwise random signature. ReadStructure accepts a block only when
// the signature has exactly KSignatureLength units and these three letters sit at their units,
// which a block deciphered with the wrong key is unlikely to show.
constexpr struct {
  int Unit;
  char16_t Letter;
} KSignatureLetters[] = {{7, u't'}, {24, u'd'}, {37, u'b'}};

// Builds the block by appending little-endian integers and count-prefixed strings to one growing
// byte vector. The result is returned by moving the vector out through Bytes().
class TStructureWriter {
 public:
  // Writes the low Bytes bytes of Value, least significant first, and drops the higher bits. For
  // example, Int(0x12345, 2) appends 45 23.
  void Int(int64_t Value, int Bytes) {
    for (int I = 0; I < Bytes; ++I) FBytes.push_back(uint8_t(uint64_t(Value) >> (8 * I)));
  }
  void String(std::u16string_view Text) {
    // A longer text would wrap its 16-bit count and garble everything after it, so it is refused
    // as damage.
    if (Text.size() > 65535) throw ETdbEngine(134, {});
    Int(int64_t(Text.size()), 2);
    for (char16_t C : Text) Int(C, 2);
  }
  std::vector<uint8_t>& Bytes() { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
};

// Reads the same layout back from a borrowed span. Every read goes through Need, so a truncated or
// garbled block ends in 134 instead of a read past its end.
class TStructureReader {
 public:
  explicit TStructureReader(std::span<const uint8_t> Bytes) : FBytes(Bytes) {}
  int64_t Int(int Bytes, bool Signed = false) {
    Need(size_t(Bytes));
    uint64_t V = 0;
    // Starts from the highest byte so that byte 0 lands lowest. For example, bytes 34 12 read with
    // Bytes 2 give 0x1234.
    for (int I = Bytes - 1; I >= 0; --I) V = (V << 8) | FBytes[FPos + size_t(I)];
    FPos += size_t(Bytes);
    // Sign extension for signed fields. Bytes FE FF read as Int(2, true) give 0xFFFE; its top bit
    // is set, so every higher bit is filled and the result is -2. A full 8-byte value needs no
    // extension.
    if (Signed && Bytes < 8 && (V >> (Bytes * 8 - 1)) & 1) V |= ~uint64_t(0) << (Bytes * 8);
    return int64_t(V);
  }
  std::u16string String() {
    const size_t Length = size_t(Int(2));
    // The whole text is checked to fit before the string is built, so a garbled count fails at
    // once instead of allocating for text that is not there.
    Need(Length * 2);
    std::u16string Text(Length, u'\0');
    for (auto& C : Text) C = char16_t(Int(2));
    return Text;
  }
  void Skip(size_t Bytes) {
    Need(Bytes);
    FPos += Bytes;
  }

 private:
  void Need(size_t Bytes) const {
    if (FPos + Bytes > FBytes.size()) throw ETdbEngine(134, {});
  }
  std::span<const uint8_t> FBytes;
  size_t FPos = 0;
};

// Joins with commas and no spaces: names A, B and C give "A,B,C", and a count of 0 gives an empty
// string.
std::u16string JoinNames(int32_t Count, const std::function<const std::u16string&(int32_t)>& Name) {
  std::u16string Text;
  for (int32_t I = 0; I < Count; ++I) Text += (I ? u"," : u"") + Name(I);
  return Text;
}

// The password as the level stores it: UTF-16 at level 6, 8-bit units below.
std::u16string StoredPassword(int16_t Level, const std::u16string& Password) {
  if (Level >= 6) return ScramblePassword(std::u16string_view(Password));
  // Below level 6 the password is converted to CP1252 and scrambled as bytes. Each byte is then
  // widened to one unit, so the caller compares u16strings at either level.
  const std::string Scrambled = ScramblePassword(std::string_view(TdbUtf16ToCp1252(Password)));
  std::u16string Units;
  for (char C : Scrambled) Units += char16_t(uint8_t(C));
  return Units;
}

// A cryptor that cannot give its password is treated as wrong credentials (38).
std::u16string PasswordOf(TdwCryptor& Cryptor) {
  try {
    return Cryptor.GetPassword();
  } catch (const Exception&) {
    throw ETdbEngine(38, {});
  }
}

// Writes the fields every column shares, then the extra field its type needs. ReadColumnType reads
// the extras back per type in this same order, so the two switches must stay in step.
void WriteColumn(TStructureWriter& W, const TTdbColumnDef& Column, int16_t Level) {
  W.Int(Column.GetColumnType(), 1);
  W.String(Column.GetName());
  W.Int(Column.GetOptions(), 4);
  W.Int(Column.GetSize(), 2);
  const TTdbCalculation* Calculation = Column.GetCalculation();
  W.String(Calculation ? TTdbServices::GetCalculationDef(*Calculation, Level) : u"");
  switch (Column.GetColumnType()) {
    case ctString:
    case ctWideString: {
      const auto& Text = static_cast<const TTdbTextColumnDef&>(Column);
      W.String(Text.GetCollationName());
      // The reader skips this value and computes the maximum length from the column size again.
      W.Int(Text.GetMaxLen(), 2);
      break;
    }
    case ctMemo:
    case ctWideMemo:
      W.String(static_cast<const TTdbTextColumnDef&>(Column).GetCollationName());
      break;
    case ctFloat:
      W.Int(static_cast<const TTdbNumberColumnDef&>(Column).GetScale(), 1);
      break;
    case ctEnum:
      // Values are joined by line feeds; the reader splits them again and numbers them from 1 in
      // list order.
      W.String(static_cast<const TTdbEnumColumnDef&>(Column).CalcEnumValueList(u"\n"));
      break;
    case ctLink:
    case ctRelation:
      W.String(static_cast<const TTdbAdlColumnDef&>(Column).GetLinkedTable());
      break;
    case ctTime:
      W.Int(static_cast<const TTdbTimeColumnDef&>(Column).GetPrecision(), 1);
      break;
    default:
      break;
  }
}

}  // namespace

// Writes the fields in the exact order ReadStructure reads them; a field added here without the
// reader would shift every later one.
std::vector<uint8_t> TTdbDataFile::WriteStructure(int16_t Level, TdwCryptor& Cryptor,
                                                  const TTdbTableStructure& Structure) const {
  TStructureWriter W;
  std::u16string Signature(size_t(KSignatureLength), u'a');
  std::random_device Seed;
  std::mt19937 Random(Seed());
  // Each unit is a random code from 'A' up to 57 units past it, so the block differs with each
  // write; only the three fixed letters are checked.
  for (auto& C : Signature) C = char16_t(u'A' + Random() % 58);
  for (const auto& [Unit, Letter] : KSignatureLetters) Signature[size_t(Unit)] = Letter;
  W.String(Signature);
  const std::u16string Password = StoredPassword(Level, PasswordOf(Cryptor));
  // A longer scrambled password would not fit the 40-unit field, so the key is refused with 186.
  if (Password.size() > size_t(KPasswordUnits)) throw ETdbEngine(186, {});
  W.String(Password);
  for (size_t I = Password.size(); I < size_t(KPasswordUnits); ++I) W.Int(0, 2);
  W.String(Structure.CollationName);
  W.Int(Structure.Capacity, 4);
  // The zeros fill reserved places that the reader skips (4 bytes here, 2 after the record size).
  W.Int(0, 4);
  W.Int(Structure.ColumnDefs.RecordSize(), 2);
  W.Int(0, 2);
  const auto* RecordId = static_cast<const TTdbRecordIdColumnDef*>(Structure.ColumnDefs.FindFirst(ctRecordId));
  const std::u16string IdSpec = RecordId ? RecordId->GetIndexSpec() : u"";
  W.String(IdSpec);
  // The unique-id byte exists only after a non-empty spec; the reader reads it under the same
  // condition.
  if (!IdSpec.empty()) W.Int(RecordId->GetUniqueIdInfo() ? 1 : 0, 1);
  // Type definitions exist only from level 6; ReadStructure uses the same test on FLevel.
  if (Level >= 6) {
    W.Int(Structure.Types.Count(), 2);
    for (int32_t I = 0; I < Structure.Types.Count(); ++I) {
      const auto* Type = static_cast<const TTdbTypeDef*>(Structure.Types.GetNamedDef(I));
      W.String(Type->GetName());
      W.Int(Type->TypeCode, 2);
      W.Int(Type->SuperTypeCode, 2);
    }
  }
  W.Int(Structure.ColumnDefs.Count(), 2);
  for (int32_t I = 0; I < Structure.ColumnDefs.Count(); ++I)
    WriteColumn(W, *Structure.ColumnDefs.GetColumnDef(I), Level);
  W.Int(Structure.KeyDefs.Count(), 2);
  for (int32_t I = 0; I < Structure.KeyDefs.Count(); ++I) {
    const auto* Key = static_cast<const TTdbCandidateKeyDef*>(Structure.KeyDefs.GetNamedDef(I));
    W.Int(Key->IsPrimaryKey() ? 1 : 0, 1);
    W.String(Key->GetName());
    W.String(Key->ColumnNamesStr());
  }
  W.Int(Structure.CheckDefs.Count(), 2);
  for (int32_t I = 0; I < Structure.CheckDefs.Count(); ++I) {
    const auto* Check = static_cast<const TTdbCheckDef*>(Structure.CheckDefs.GetNamedDef(I));
    const TTdbCondition* Condition = Check->GetCondition();
    W.String(Check->GetName());
    W.String(Condition ? TTdbServices::WriteExpressionDef(Condition->GetSyntax(), Condition->GetSource(), Level) : u"");
    // An always-empty string that the reader reads and discards.
    W.String(u"");
  }
  W.Int(Structure.ForeignKeyDefs.Count(), 2);
  for (int32_t I = 0; I < Structure.ForeignKeyDefs.Count(); ++I) {
    const auto* Fk = static_cast<const TTdbForeignKeyDef*>(Structure.ForeignKeyDefs.GetNamedDef(I));
    W.String(Fk->GetName());
    W.String(JoinNames(Fk->ColumnCount(), [&](int32_t C) -> const std::u16string& { return Fk->GetColumnName(C); }));
    W.String(Fk->GetParentTableName());
    W.String(
        JoinNames(Fk->ColumnCount(), [&](int32_t C) -> const std::u16string& { return Fk->GetParentColumnName(C); }));
    W.Int(Fk->GetUpdateAction(), 1);
    W.Int(Fk->GetDeleteAction(), 1);
  }
  return std::move(W.Bytes());
}

namespace {

// Reads the type-specific extra field and returns the column's data type, or null for an unknown
// code, which ReadStructure turns into 134. An empty collation stands for the table's collation in
// the type, while Collation keeps the empty string as stored.
const TTdbDataType* ReadColumnType(TStructureReader& R, int16_t Code, uint32_t Options, int16_t Size, int16_t Level,
                                   const std::u16string& TableCollation, std::u16string& Collation,
                                   std::u16string& Extra) {
  const bool Nullable = Options & tcoNullable;
  const auto CollationFor = [&](const std::u16string& Own) { return Own.empty() ? TableCollation : Own; };
  switch (Code) {
    case ctString:
    case ctWideString:
      Collation = R.String();
      R.Int(2);  // the maximum length follows from the size
      return TTdbDataType::GetStringType(Code, Nullable, TTdbStringType::CalcMaxLength(Code, Nullable, Size, Level),
                                         CollationFor(Collation), Level);
    case ctMemo:
    case ctWideMemo:
      Collation = R.String();
      return TTdbDataType::GetStringType(Code, Nullable, 0, CollationFor(Collation), Level);
    case ctFloat:
      return TTdbDataType::GetFloatType(ctFloat, Nullable, int16_t(R.Int(1)), Level);
    case ctEnum: {
      std::vector<TTdbEnumItem> Items;
      const std::u16string Names = R.String();
      // An empty list gives no items. For "a\nb", From 0 finds To 1 ("a", id 1), then From 2 takes
      // To as the size 3 ("b", id 2), and From 4 ends the loop. A trailing line feed adds an empty
      // last item.
      for (size_t From = 0; !Names.empty() && From <= Names.size();) {
        const size_t To = std::min(Names.find(u'\n', From), Names.size());
        Items.push_back({Names.substr(From, To - From), int32_t(Items.size() + 1)});
        From = To + 1;
      }
      return TTdbDataType::GetEnumType(Nullable, false, Items, Level);
    }
    case ctLink:
    case ctRelation:
      Extra = R.String();
      return TTdbDataType::GetDataType(Code, Nullable, Level);
    case ctTime:
      return TTdbDataType::GetDateTimeType(ctTime, Nullable, int16_t(R.Int(1)), (Options & tcoNullByte) != 0, Level);
    case ctDate:
    case ctDateTime:
      // These types carry no extra byte in the block and get a fixed 4.
      return TTdbDataType::GetDateTimeType(Code, Nullable, 4, (Options & tcoNullByte) != 0, Level);
    case ctChar:
    case ctInt16:
    case ctByte:
    case ctBoolean:
    case ctRecordId:
    case ctBlob:
    case ctLongInt:
    case ctInt64:
    case ctGuid:
      return TTdbDataType::GetDataType(Code, Nullable, Level);
    default:
      return nullptr;
  }
}

}  // namespace

void TTdbDataFile::ReadStructure(std::span<const uint8_t> Block, TdwCryptor& Cryptor, TTdbTableStructure& Structure) {
  TStructureReader R(Block);
  // A block deciphered with the wrong key shows neither signature nor password.
  try {
    const std::u16string Signature = R.String();
    bool Signed = Signature.size() == size_t(KSignatureLength);
    for (const auto& [Unit, Letter] : KSignatureLetters) Signed = Signed && Signature[size_t(Unit)] == Letter;
    if (!Signed) throw ETdbEngine(38, {});
    const std::u16string Password = R.String();
    if (Password.size() > size_t(KPasswordUnits)) throw ETdbEngine(38, {});
    R.Skip(size_t(KPasswordUnits - Password.size()) * 2);
    // Compares the scrambled forms at FLevel, so FLevel must hold the file's level before this
    // runs. At the default -1 the password takes its 8-bit form and the type list is skipped.
    if (Password != StoredPassword(FLevel, PasswordOf(Cryptor))) throw ETdbEngine(38, {});
  } catch (const ETdbEngine&) {
    throw ETdbEngine(38, {});
  }
  Structure.CollationName = R.String();
  Structure.Capacity = int32_t(R.Int(4, true));
  R.Skip(4);
  const int64_t RecordSize = R.Int(2);
  R.Skip(2);
  // The same limits CreateStorage demands of a new file.
  if (Structure.Capacity <= 0 || RecordSize < 1 || RecordSize > 32767) Fail(134);
  const std::u16string IdSpec = R.String();
  const bool UniqueId = !IdSpec.empty() && R.Int(1) != 0;
  // Each list is replaced by a fresh one, so reading into a structure that was used before keeps
  // none of its old definitions.
  Structure.Types = TTdbNamedDefs();
  if (FLevel >= 6) {
    for (int64_t I = 0, N = R.Int(2); I < N; ++I) {
      std::u16string Name = R.String();
      const int16_t TypeCode = int16_t(R.Int(2, true));
      const int16_t SuperTypeCode = int16_t(R.Int(2, true));
      Structure.Types.Add(std::make_unique<TTdbTypeDef>(std::move(Name), TypeCode, SuperTypeCode));
    }
  }
  Structure.ColumnDefs.Clear();
  const int64_t ColumnCount = R.Int(2);
  if (ColumnCount < 1 || ColumnCount > KMaxColumns) Fail(134);
  for (int64_t I = 0; I < ColumnCount; ++I) {
    const int16_t Code = int16_t(R.Int(1));
    std::u16string Name = R.String();
    const uint32_t Options = uint32_t(R.Int(4));
    const int16_t Size = int16_t(R.Int(2, true));
    const std::u16string Source = R.String();
    std::u16string Collation, Extra;
    const TTdbDataType* Type =
        ReadColumnType(R, Code, Options, Size, FLevel, Structure.CollationName, Collation, Extra);
    if (!Type) Fail(134);
    std::unique_ptr<TTdbColumnDef> Column =
        TTdbColumnDef::CreateStringColumnDef(std::move(Name), Type, Options, Collation);
    // The size the data type implies must equal the stored size. This catches a column whose type
    // disagrees with its bytes.
    if (!Column || Column->GetSize() != Size) Fail(134);
    if (Code == ctLink || Code == ctRelation)
      static_cast<TTdbAdlColumnDef&>(*Column).SetLinkedTable(Extra == u"@" ? TableName() : Extra);
    if (!Source.empty()) Column->SetCalculation(FServices.CreateCalculation(Source, FLevel));
    Structure.ColumnDefs.Add(std::move(Column));
  }
  // The sum of the column sizes must equal the record size read above.
  if (Structure.ColumnDefs.RecordSize() != RecordSize) Fail(134);
  FRecordSize = uint16_t(RecordSize);
  auto* RecordId = static_cast<TTdbRecordIdColumnDef*>(Structure.ColumnDefs.FindFirst(ctRecordId));
  FRecordIdPosition = RecordId ? RecordId->GetPosition() : -1;
  if (!IdSpec.empty()) {
    // A record-id spec with no record-id column to carry it is damage.
    if (!RecordId) Fail(134);
    RecordId->SetIndexSpec(IdSpec);
    RecordId->SetOptions(UniqueId ? RecordId->GetOptions() | tcoUniqueIdInfo
                                  : RecordId->GetOptions() & ~tcoUniqueIdInfo);
  }
  Structure.KeyDefs = TTdbNamedDefs();
  for (int64_t I = 0, N = R.Int(2); I < N; ++I) {
    const bool Primary = R.Int(1) != 0;
    std::u16string Name = R.String();
    const std::u16string Columns = R.String();
    Structure.KeyDefs.Add(std::make_unique<TTdbCandidateKeyDef>(std::move(Name), Columns, Primary));
  }
  Structure.CheckDefs = TTdbNamedDefs();
  for (int64_t I = 0, N = R.Int(2); I < N; ++I) {
    std::u16string Name = R.String();
    const std::u16string Source = R.String();
    R.String();
    Structure.CheckDefs.Add(std::make_unique<TTdbCheckDef>(std::move(Name), FServices.CreateCondition(Source, FLevel)));
  }
  Structure.ForeignKeyDefs = TTdbNamedDefs();
  for (int64_t I = 0, N = R.Int(2); I < N; ++I) {
    std::u16string Name = R.String();
    const std::u16string Columns = R.String();
    std::u16string Parent = R.String();
    const std::u16string ParentColumns = R.String();
    const int64_t OnUpdate = R.Int(1), OnDelete = R.Int(1);
    // A byte above traCascade is no known referential action.
    if (OnUpdate > traCascade || OnDelete > traCascade) Fail(134);
    Structure.ForeignKeyDefs.Add(TTdbForeignKeyDef::CreateStr(std::move(Name), Columns, std::move(Parent),
                                                              ParentColumns, TTdbReferentialAction(OnUpdate),
                                                              TTdbReferentialAction(OnDelete)));
  }
}

}  // namespace tdb
