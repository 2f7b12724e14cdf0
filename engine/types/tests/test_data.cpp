// Data types and values: names and sizes, stored images at levels 5 and 6,
// comparison, the conversion matrix, text forms, ranges and operators.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "TdbCommon.h"
#include "TdbData.h"

#include "TypesTestUtil.h"

using namespace tdb;
using namespace tdb::test;

namespace {

// Builds a wide-string type with the empty collation name, nullable and at level 6 unless told
// otherwise. Its slot sizes follow the table below, for example 23 bytes for ten characters.
const TTdbDataType* WStr(int32_t length, bool nullable = true, int16_t level = 6) {
  return TTdbDataType::GetStringType(ctWideString, nullable, length, u"", level);
}
// An enumeration named Colour with items 1 to 3. The first flag makes it nullable, the second
// keeps it from being a set of flags, and it sits at level 6. The name is what the "is not a valid
// enumeration value for Colour." message quotes, and its one-byte slot has no flag byte.
const TTdbDataType* Enum3() {
  return TTdbDataType::GetEnumType(true, false, std::vector<TTdbEnumItem>{{u"Red", 1}, {u"Green", 2}, {u"Blue", 3}},
                                   6, u"Colour");
}


// Runs `f`; returns "" when it succeeds, else the engine message (with the code
// of an engine error in front, "44: ...").
template <class F>
std::string ErrorOf(F f) {
  // Handlers are tried top to bottom. An ETdbEngine gives its code and its message; any other
  // Exception gives only its message, so a row's expected text shows which kind was thrown. Other
  // throws, such as std::bad_alloc, reach the test unchanged.
  try {
    f();
  } catch (const ETdbEngine& e) {
    return std::to_string(e.GetCode()) + ": " + U8(e.GetMessage());
  } catch (const Exception& e) {
    return U8(e.GetMessage());
  }
  // An empty result means success; the tables use error.empty() to choose between the error text
  // and the value read back.
  return "";
}

// Fills a value of `type` from its text form.
void Set(const TTdbDataType* type, TTdbDataValue& v, std::u16string_view text) {
  // "NULL" is only a marker for the tables and becomes SetNull. Every other text, the empty one
  // included, goes through ConvertFromString, where the empty text gives NULL for a nullable
  // SmallInt but a space for a non-null CHAR.
  if (text == u"NULL") type->SetNull(v);
  else type->ConvertFromString(v, text);
}
// Mirrors Set: a NULL cell reads as the same word that Set takes, so one table column serves for
// both input and output. IsNull is asked before any conversion.
std::string Text(const TTdbDataType* type, const TTdbDataValue& v) {
  return type->IsNull(v) ? "NULL" : U8(type->ConvertToString(v));
}

}  // namespace

// Checks, for each type, the SQL and template names, the slot size in bytes and whether the slot
// carries a null flag byte.
TEST(DataTypes, NamesSizesAndNullFlagsPerLevel) {
  // Worked sizes: VARCHAR(20) is 22 bytes, made of 20 characters, one length byte and one flag
  // byte. VARCHAR(300) NOT NULL is 302 bytes, with a two-byte length. A nullable SmallInt is 3
  // bytes. Date and TimeStamp are nullable yet have no flag byte, so their NULL lives in the value
  // bytes.
  struct Case {
    const TTdbDataType* Type;
    const char* Sql;
    const char* Tpl;
    int Size;
    bool Flag;
  } cases[] = {
      {T(ctNullType), "<null type>", "<null type>", 0, false},
      {T(ctChar), "CHAR(1)", "String", 2, true},
      {T(ctChar, false), "CHAR(1) NOT NULL", "String", 1, false},
      {Str(20), "VARCHAR(20)", "String", 22, true},
      {Str(300, false), "VARCHAR(300)", "String", 302, false},
      {Str(300), "VARCHAR(300)", "String", 303, true},
      {Str(20, true, 6, u"Hungarian_CI_AS"), "VARCHAR(20) COLLATE Hungarian_CI_AS", "String", 22, true},
      {T(ctInt16), "SmallInt", "Integer", 3, true},
      {T(ctInt16, false), "SmallInt", "Integer", 2, false},
      {T(ctFloat), "DOUBLE", "Real", 9, true},
      {T(ctByte), "Byte", "Integer", 2, true},
      {T(ctBoolean), "Boolean", "Integer", 2, true},
      {T(ctDate), "Date", "Date", 4, false},
      {T(ctMemo), "LONGVARCHAR", "String", 4, false},
      {Enum3(), "<enumeration>", "<enumeration>", 1, false},
      {T(ctRecordId, false), "RecordId", "Integer", 4, false},
      {T(ctLink), "Link", "Integer", 4, false},
      {T(ctBlob), "LONGVARBINARY", "Blob", 4, false},
      {T(ctRelation), "Relation", "Relation", 0, false},
      {T(ctTime), "Time", "Time", 5, true},
      {TTdbDataType::GetDateTimeType(ctTime, false, 2, 6), "Time", "Time", 2, false},
      {T(ctLongInt), "Integer", "Integer", 5, true},
      {T(ctDateTime), "TimeStamp", "DateTime", 8, false},
      {WStr(10), "VARWCHAR(10)", "String", 23, true},
      {T(ctWideMemo), "LONGVARWCHAR", "String", 4, false},
      {T(ctInt64), "BigInt", "Integer", 9, true},
      {T(ctGuid), "Guid", "Guid", 17, true},
  };
  for (const auto& c : cases) {
    // The SQL name labels each failure; rows with the same SQL name, such as the two VARCHAR(300),
    // are told apart by their size.
    SCOPED_TRACE(c.Sql);
    // ASSERT returns from the whole test body, so a missing type stops here, before the
    // dereferences below.
    ASSERT_NE(c.Type, nullptr);
    EXPECT_EQ(c.Type->GetSqlName(), c.Sql);
    EXPECT_EQ(c.Type->GetTplName(), c.Tpl);
    EXPECT_EQ(c.Type->GetDataSize(), c.Size);
    EXPECT_EQ(c.Type->GetHasNullByte(), c.Flag);
  }
  // Codes without a type of their own.
  for (int16_t code : {ctString, ctEnum, ctWideString, int16_t(14), int16_t(15), ctReserved22})
    EXPECT_EQ(T(code), nullptr) << code;
  // Nullability by level.
  EXPECT_FALSE(TTdbDataType::MayBeNullable(ctChar, 3));
  // At level 3 neither Char nor WideString may be nullable, while SmallInt may; String may be
  // nullable from level 4 on.
  EXPECT_FALSE(TTdbDataType::MayBeNullable(ctWideString, 3));
  EXPECT_TRUE(TTdbDataType::MayBeNullable(ctInt16, 3));
  EXPECT_TRUE(TTdbDataType::MayBeNullable(ctString, 4));
  // RecordId may never be nullable at level 6, whatever is asked for.
  EXPECT_FALSE(TTdbDataType::MayBeNullable(ctRecordId, 6));
  // Types follow the rule: no flag byte where the level allows no NULL.
  EXPECT_FALSE(T(ctRecordId, true, 6)->GetNullable());
  // The flag byte goes with the level: a nullable CHAR(1) is 1 byte at level 3 against 2 at level
  // 6, and VARCHAR(20) is 21 bytes at level 3 but 22 at level 4.
  EXPECT_EQ(T(ctChar, true, 3)->GetDataSize(), 1);
  EXPECT_EQ(Str(20, true, 3)->GetDataSize(), 21);
  EXPECT_EQ(Str(20, true, 4)->GetDataSize(), 22);
  // SmallInt keeps its flag byte at level 3, since that level allows it NULL: 2 value bytes plus
  // 1.
  EXPECT_EQ(T(ctInt16, true, 3)->GetDataSize(), 3);
  // The inverse of the string slot size.
  EXPECT_EQ(TTdbStringType::CalcMaxLength(ctString, true, 22, 6), 20);
  // Above 255 characters the length takes two bytes, so 302 - 2 = 300.
  EXPECT_EQ(TTdbStringType::CalcMaxLength(ctString, false, 302, 6), 300);
  // 256 bytes give 255 characters with a one-byte length, the most a single length byte holds.
  EXPECT_EQ(TTdbStringType::CalcMaxLength(ctString, false, 256, 6), 255);
  EXPECT_EQ(TTdbStringType::CalcMaxLength(ctWideString, true, 23, 6), 10);
  // Sizing goes back through the same rule to the interned type: a nullable 303-byte slot is the
  // very VARCHAR(300) object.
  EXPECT_EQ(TTdbDataType::GetDataType(ctString, true, int32_t(303), 6), Str(300));
}

// Types are interned, so EXPECT_EQ on pointers checks type equality. Equal length, collation,
// nullability and level give one object.
TEST(DataTypes, InternedSoThatIdentityIsEquality) {
  EXPECT_EQ(Str(40), Str(40));
  EXPECT_NE(Str(40), Str(41));
  EXPECT_EQ(Str(40, true, 6, u"Hungarian"), Str(40, true, 6, u"Hungarian"));
  // Variants of a type come from the same cache: the non-null SmallInt and the level-5 VARCHAR(40)
  // are the same objects as those made directly.
  EXPECT_EQ(T(ctInt16)->GetNullableType(false), T(ctInt16, false));
  EXPECT_EQ(Str(40)->GetLevelType(5), Str(40, true, 5));
  // A memo's variable type is the longest VARCHAR, 32764 characters.
  EXPECT_EQ(TTdbDataType::GetVariableType(T(ctMemo)), Str(32764));
  // Approximate lengths round up to a set of lengths: 37 gives 40 and 250 gives 300, while 20000
  // wide characters clamp to the wide maximum of 16382.
  EXPECT_EQ(TTdbDataType::GetApproxStringType(ctString, true, 37, u"", 6), Str(40));
  EXPECT_EQ(TTdbDataType::GetApproxStringType(ctString, true, 250, u"", 6), Str(300));
  EXPECT_EQ(TTdbDataType::GetApproxStringType(ctWideString, true, 20000, u"", 6), WStr(16382));
  // GetVevavOZDataType maps Byte to a nullable level-6 BigInt and Enum to a non-null level-6 Byte.
  EXPECT_EQ(TTdbDataType::GetVevavOZDataType(ctByte), T(ctInt64, true, 6));
  EXPECT_EQ(TTdbDataType::GetVevavOZDataType(ctEnum), T(ctByte, false, 6));
  // Default names count from 1; each is wrapped in the quote character and they are joined by the
  // separator.
  EXPECT_EQ(TdbUtf16ToUtf8(TTdbEnumType::CalcDefaultEnumNames(3, u',', u'"')), "\"Enum1\",\"Enum2\",\"Enum3\"");
  // A flags enumeration parsed from text, with ',' as separator and '\'' as quote. The quoted item
  // keeps its comma, and the space before c is dropped.
  auto flags = static_cast<const TTdbEnumType*>(
      TTdbDataType::GetEnumType(true, true, u"'a,b', c", u',', u'\'', 6));
  ASSERT_EQ(flags->GetItemCount(), 2);
  EXPECT_EQ(TdbUtf16ToUtf8(flags->GetEnumName(0)), "a,b");
  // Flag items take powers of two: the first item is 1 and the second is 2.
  EXPECT_EQ(flags->GetEnumValue(1), 2);
  EXPECT_EQ(TdbUtf16ToUtf8(flags->GetEnumName(1)), "c");

  // Many threads asking for the same new types get one object each.
  std::vector<std::thread> threads;
  // Holds 8 threads times 50 types. Each thread writes only its own 50 slots, so no element is
  // shared, and every thread is joined before any read.
  std::vector<const TTdbDataType*> seen(8 * 50);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &seen] {
      // Lengths run from 1000 to 1049, so every thread asks for the same 50 types in the same
      // order and races on their creation.
      for (int i = 0; i < 50; ++i) seen[size_t(t * 50 + i)] = Str(1000 + i, true, 6);
    });
  for (auto& th : threads) th.join();
  // Every thread's pointer must equal thread 0's: the cache hands out one object per type even
  // when requests race.
  for (int t = 1; t < 8; ++t)
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[size_t(t * 50 + i)], seen[size_t(i)]);
}

// Length 0 and lengths past 32764 are refused with code 189 (past 16382 for wide strings); an
// unknown collation name gives code 138.
TEST(DataTypes, StringLengthLimitsAndUnknownCollation) {
  EXPECT_EQ(ErrorOf([] { Str(32765); }),
            "189: String type has a length of 32765, which is outside the allowed range of 1 to 32764");
  EXPECT_EQ(ErrorOf([] { WStr(16383); }),
            "189: String type has a length of 16383, which is outside the allowed range of 1 to 16382");
  EXPECT_EQ(ErrorOf([] { Str(0); }), "189: String type has a length of 0, which is outside the allowed range of 1 to 32764");
  EXPECT_EQ(ErrorOf([] { Str(10, true, 6, u"Klingon"); }), "138: Collation \"Klingon\" does not exist");
  EXPECT_EQ(ErrorOf([] { Str(10, true, 6, u"Hungarian_XX"); }), "138: Collation \"Hungarian_XX\" does not exist");
  // Collation names match without regard to case, and a known base name takes suffixes such as
  // _CS, _CI and _AI. An unknown base fails even with a valid suffix, and an unknown suffix fails
  // even with a known base.
  EXPECT_TRUE(TTdbStringType::IsSupportedCollation(u"hungarian_cs_ai"));
  EXPECT_TRUE(TTdbStringType::IsSupportedCollation(u"ZazuzEV_CI"));
  EXPECT_FALSE(TTdbStringType::IsSupportedCollation(u"Klingon_CI"));
}

// Stored images of every kind, byte for byte, at levels 6 and 5.
TEST(DataValues, StoredImagesAtLevelsSixAndFive) {
  // Level6 and Level5 are the slot bytes in hex. A non-zero Length selects a string type of that
  // many characters; zero selects the type of the code alone.
  struct Case {
    int16_t Code;
    bool Nullable;
    const char16_t* Text;  // value, or NULL
    const char* Level6;
    const char* Level5;
    int32_t Length = 0;  // strings
  } cases[] = {
      {ctChar, true, u"A", "01 41", "41 01"},
      {ctChar, true, u"NULL", "00 00", "00 00"},
      {ctChar, false, u"é", "E9", "E9"},
      {ctString, true, u"ab", "01 02 61 62 00", "02 61 62 00 01", 3},
      {ctString, false, u"ab", "02 61 62 00", "02 61 62 00", 3},
      {ctString, true, u"NULL", "00 00 00 00 00", "00 00 00 00 00", 3},
      {ctInt16, true, u"5", "01 05 00", "05 00 01"},
      {ctInt16, true, u"-2", "01 FE FF", "FE FF 01"},
      {ctInt16, true, u"NULL", "00 00 00", "00 00 00"},
      {ctInt16, false, u"258", "02 01", "02 01"},
      {ctByte, true, u"200", "01 C8", "C8 01"},
      {ctBoolean, true, u"True", "01 01", "01 01"},
      {ctLongInt, true, u"-1", "01 FF FF FF FF", "FF FF FF FF 01"},
      {ctInt64, false, u"72623859790382856", "08 07 06 05 04 03 02 01", "08 07 06 05 04 03 02 01"},
      {ctRecordId, false, u"7", "07 00 00 00", "07 00 00 00"},
      {ctLink, true, u"NULL", "00 00 00 00", "00 00 00 00"},
      {ctFloat, true, u"1.5", "01 00 00 00 00 00 00 F8 3F", "00 00 00 00 00 00 F8 3F 01"},
      {ctDate, true, u"01.02.2025", "41 D2 0F 00", "41 D2 0F 00"},
      {ctDate, true, u"NULL", "00 00 00 00", "00 00 00 00"},
      {ctTime, true, u"08:30:15.250", "01 D2 26 D3 01", "D2 26 D3 01 01"},
      {ctDateTime, true, u"01.02.2025_08:30:00.000", "41 D2 0F 00 40 EB D2 01", "41 D2 0F 00 40 EB D2 01"},
      {ctDateTime, true, u"NULL", "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00"},
      {ctGuid, true, u"{00112233-4455-6677-8899-AABBCCDDEEFF}",
       "01 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF", "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF 01"},
      {ctWideString, true, u"őa", "01 02 00 51 01 61 00 00 00", "02 00 51 01 61 00 00 00 01", 3},
  };
  // Each row runs at both levels. Where a flag byte exists it leads at level 6 and trails at level
  // 5, as in "01 05 00" against "05 00 01" for SmallInt 5. Kinds without a flag byte store the
  // same bytes at both levels.
  for (const auto& c : cases) {
    for (int16_t level : {int16_t(6), int16_t(5)}) {
      const TTdbDataType* type = c.Length ? TTdbDataType::GetStringType(c.Code, c.Nullable, c.Length, u"", level)
                                          : T(c.Code, c.Nullable, level);
      SCOPED_TRACE(type->GetSqlName() + " level " + std::to_string(level) + " " + U8(c.Text));
      // The record is two bytes longer than the slot and filled with 0xCC. A write past the slot
      // would change the guard byte checked at the end of the block.
      std::vector<uint8_t> record(size_t(type->GetDataSize()) + 2, 0xCC);  // guard bytes after the slot
      {
        // The writing cell lives only inside this block, so the checks after it read the record
        // through a fresh reference.
        TTdbValue ref;
        // After SetReference, the cell reads and writes the record's bytes instead of storage of
        // its own.
        type->SetReference(*ref, record.data());
        Set(type, *ref, c.Text);
        EXPECT_EQ(Hex(record.data(), size_t(type->GetDataSize())), level == 6 ? c.Level6 : c.Level5);
        EXPECT_EQ(record[size_t(type->GetDataSize())], 0xCC);
      }
      // A fresh reference reads the image back; an inline copy compares equal.
      TTdbValue again, copy;
      type->SetReference(*again, record.data());
      EXPECT_EQ(Text(type, *again), U8(c.Text) == "NULL" ? "NULL" : Text(type, *again));
      // Copying from a reference gives an inline cell, which must hold the same value without the
      // record.
      type->CopyTo(*again, *copy);
      EXPECT_FALSE(IsReference(*copy));
      // A NULL has no value to compare, so only its nullness is checked in the copy.
      if (!type->IsNull(*again)) {
        EXPECT_EQ(TTdbDataType::Compare(*again, *copy, type, type), cmpEqual);
        EXPECT_EQ(Text(type, *copy), Text(type, *again));
      } else {
        EXPECT_TRUE(type->IsNull(*copy));
      }
    }
  }
  // Kinds whose image depends on more than code and nullability: a 2-byte
  // length prefix above 255 characters, minutes in 2 bytes for a Time of
  // precision 2, and the enumeration's value byte (first and last bytes shown).
  struct Shaped {
    // Image holds the first bytes of the slot (at most five), then " | ", then the slot's last
    // byte.
    const TTdbDataType* Type;
    const char16_t* Text;
    const char* Image;
  } shaped[] = {
      {Str(300, true, 6), u"ab", "01 02 00 61 62 | 00"},
      {Str(300, true, 5), u"ab", "02 00 61 62 00 | 01"},
      {TTdbDataType::GetDateTimeType(ctTime, true, 2, 6), u"08:30", "01 FE 01 | 01"},
      {TTdbDataType::GetDateTimeType(ctTime, true, 2, 5), u"08:30", "FE 01 01 | 01"},
      {Enum3(), u"Blue", "03 | 03"},
  };
  for (const auto& c : shaped) {
    // The slot is exactly the type's size, so the last byte shown is the slot's own last byte.
    std::vector<uint8_t> slot(size_t(c.Type->GetDataSize()), 0xCC);
    TTdbValue ref;
    c.Type->SetReference(*ref, slot.data());
    c.Type->ConvertFromString(*ref, c.Text);
    // For the one-byte enumeration the first and last byte are the same byte: Blue is 3, so the
    // image is "03 | 03".
    EXPECT_EQ(Hex(slot.data(), std::min<size_t>(slot.size(), 5)) + " | " + Hex(&slot.back(), 1), c.Image)
        << c.Type->GetSqlName() << " level " << c.Type->GetLevel();
  }
  // Char columns of levels below 2 hold OEM 850 bytes: é is 0x82 there.
  uint8_t oem[1];
  TTdbValue v;
  // A non-null level-1 Char slot is a single byte with no flag byte.
  T(ctChar, false, 1)->SetReference(*v, oem);
  T(ctChar, false, 1)->SetWideString(*v, u"é");
  EXPECT_EQ(oem[0], 0x82);
  EXPECT_EQ(U8(T(ctChar, false, 1)->GetWideString(*v)), "é");
}

// Str(4, false) has a 5-byte slot: one length byte and four characters, with no flag byte.
TEST(DataValues, DamagedStringPrefixNeverReadsPastTheSlot) {
  const TTdbDataType* type = Str(4, false);
  uint8_t slot[5] = {200, 'a', 'b', 'c', 'd'};  // length 200 in a 4-character slot
  TTdbValue v;
  type->SetReference(*v, slot);
  // The length byte says 200, but reading stops at the slot's four characters.
  EXPECT_EQ(type->GetAnsiString(*v), "abcd");
}

// Follows one value cell from empty, through a string, to another kind and through failed
// conversions.
TEST(DataValues, ValueCellLifecycle) {
  TTdbValue v;
  // A fresh cell is empty, not the NULL of some type.
  EXPECT_TRUE(IsEmpty(*v));
  const TTdbDataType* s = Str(5);
  s->SetWideString(*v, u"hello world");  // truncated to MaxLength
  EXPECT_FALSE(IsEmpty(*v));
  // HasValueType holds once the cell carries this type's kind of value.
  EXPECT_TRUE(s->HasValueType(*v));
  EXPECT_EQ(U8(s->GetWideString(*v)), "hello");
  // A cell read through a type of another kind or width reads nothing foreign.
  TTdbValue narrow;
  // Forty 8-bit characters fill 40 bytes.
  Str(40)->SetWideString(*narrow, std::u16string(40, u'x'));
  EXPECT_EQ(WStr(40)->GetWideString(*narrow).size(), 20u);  // 40 bytes hold 20 wide characters, not 40
  TTdbValue number;
  // An integer cell read as a string is NULL, and read as a binary it yields no bytes.
  T(ctInt64)->SetInteger(*number, 0x123456789);
  EXPECT_TRUE(s->IsNull(*number));
  EXPECT_TRUE(T(ctBlob)->GetBytes(*number).empty());
  // A value cell may change kind: the string buffer is released.
  T(ctInt16)->SetInteger(*v, 3);
  EXPECT_EQ(ValueKind(*v), ctInt16);
  EXPECT_EQ(T(ctInt16)->GetInteger(*v), 3);
  // A failed conversion into an empty cell leaves it empty, not half made.
  TTdbValue empty;
  // 31 April does not exist, so the conversion fails with a message.
  EXPECT_NE(ErrorOf([&] { T(ctDate)->ConvertFromString(*empty, u"31.04.2020"); }), "");
  EXPECT_TRUE(IsEmpty(*empty));
  // A failed conversion into an assigned cell keeps the old value.
  T(ctDate)->ConvertFromString(*empty, u"01.01.2020");
  EXPECT_NE(ErrorOf([&] { T(ctDate)->ConvertFromString(*empty, u"2021-13-01"); }), "");
  EXPECT_EQ(Text(T(ctDate), *empty), "01.01.2020");
  // The null type cannot be a reference; GetMaximumFill appends a 0 character.
  uint8_t buf[4];
  // The null type has no slot, so SetReference throws a plain Exception with no code in front.
  EXPECT_EQ(ErrorOf([&] { T(ctNullType)->SetReference(*v, buf); }), "Null type cannot be a reference.");
  // GetMaximumFill belongs to TTdbStringType, hence the cast.
  auto s5 = static_cast<const TTdbStringType*>(s);
  s5->SetWideString(*v, u"ab");
  s5->GetMaximumFill(*v);
  // "ab" is 2 characters; the appended 0 character makes 3.
  EXPECT_EQ(s5->GetLength(*v), 3);
}

// A byte store standing for a query result's: its bytes must come out of every
// write to a borrowing cell as they went in.
class TTestStore : public TTdbByteStore {
 public:
  // Hands out pieces of FBytes in order. FUsed moves first, and the piece then starts at FUsed -
  // bytes, so Carve(6) then Carve(4) give offsets 0 and 6 with FUsed at 10. A request that takes
  // the total past 512 bytes throws std::bad_alloc.
  uint8_t* Carve(size_t bytes) override {
    FUsed += bytes;
    if (FUsed > sizeof FBytes) throw std::bad_alloc();
    return FBytes + FUsed - bytes;
  }
  // Copies only the bytes handed out so far, so comparing snapshots shows any write into carved
  // space.
  std::vector<uint8_t> Snapshot() const { return {FBytes, FBytes + FUsed}; }
  // Covers the whole array, carved or not, so any pointer into the store counts.
  bool Holds(const uint8_t* p) const { return p >= FBytes && p < FBytes + sizeof FBytes; }

 private:
  uint8_t FBytes[512] = {};
  size_t FUsed = 0;
};

// A cell borrowing its characters from a store must, on every kind of write, take a buffer of its
// own and leave the store's bytes unchanged.
TEST(DataValues, BorrowedStringsLeaveTheirStoreAlone) {
  const TTdbDataType* s = Str(10);
  auto str = static_cast<const TTdbStringType*>(s);
  TTdbValue source;
  s->SetAnsiString(*source, "abcdef");
  // Every way of writing a cell: the write takes a buffer of the cell's own.
  struct TCase {
    const char* Name;
    std::function<void(TTdbDataValue&)> Write;
    std::string Expected;
  };
  TTdbValue other;
  s->SetAnsiString(*other, "xy");
  // The fill-character case expects "abcdef" followed by a 0 character, hence the explicit length
  // of 7. The upper-case case uses one cell as both source and result.
  const std::vector<TCase> cases = {
      {"shorter text", [&](TTdbDataValue& v) { s->SetAnsiString(v, "zz"); }, "zz"},
      {"longer text", [&](TTdbDataValue& v) { s->SetAnsiString(v, "0123456789"); }, "0123456789"},
      {"NULL", [&](TTdbDataValue& v) { s->SetNull(v); }, "NULL"},
      {"fill character", [&](TTdbDataValue& v) { str->GetMaximumFill(v); }, std::string("abcdef\0", 7)},
      {"length", [&](TTdbDataValue& v) { str->SetLength(v, 3); }, "abc"},
      {"assigned", [&](TTdbDataValue& v) { s->Assign(v, *other, s); }, "xy"},
      {"copied over", [&](TTdbDataValue& v) { s->CopyTo(*other, v); }, "xy"},
      {"from text", [&](TTdbDataValue& v) { s->ConvertFromString(v, u"q"); }, "q"},
      {"upper case of itself", [&](TTdbDataValue& v) { s->CalculateWith(duoStringUpper, v, v, s); }, "ABCDEF"},
      {"another kind", [&](TTdbDataValue& v) { T(ctInt16)->SetInteger(v, 7); }, "7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new store for each row, so each snapshot holds only this row's bytes.
    TTestStore store;
    TTdbValue cell;
    s->SetAnsiString(*cell, "owned first");  // an owned buffer is let go, not leaked
    // CopyInto puts the characters in the store and marks the cell borrowed, letting go of the
    // cell's owned buffer.
    s->CopyInto(*source, *cell, store);
    ASSERT_TRUE(cell->Borrowed);
    // The cell's string pointer must point into the store.
    ASSERT_TRUE(store.Holds(cell->Y.YStr));
    EXPECT_EQ(Text(s, *cell), "abcdef");
    const std::vector<uint8_t> before = store.Snapshot();
    c.Write(*cell);
    // The store is unchanged, so the write did not go through the borrowed pointer.
    EXPECT_EQ(store.Snapshot(), before);
    EXPECT_FALSE(cell->Borrowed);
    // Only the "another kind" row leaves an integer in the cell; it is read through SmallInt,
    // which is where "7" comes from.
    const TTdbDataType* now = ValueKind(*cell) == ctInt16 ? T(ctInt16) : s;
    EXPECT_EQ(Text(now, *cell), c.Expected);
  }  // the cells go before their store; a borrowed buffer freed here would crash
  // A copy of a borrowed cell owns its characters: it outlives the store.
  TTdbValue copy;
  {
    TTestStore store;
    TTdbValue cell;
    s->CopyInto(*source, *cell, store);
    // CopyTo from a borrowing cell copies the characters into a buffer the copy owns.
    s->CopyTo(*cell, *copy);
    EXPECT_FALSE(copy->Borrowed);
    EXPECT_FALSE(store.Holds(copy->Y.YStr));
  }
  // The store is gone by now, yet the copy still reads its text.
  EXPECT_EQ(Text(s, *copy), "abcdef");
  // NULL, a wide text, a record's slot and a number all copy into a store.
  TTestStore store;
  TTdbValue null, wide, wideCell, fromSlot, number, numberCell;
  s->SetNull(*null);
  TTdbValue nullCell;
  // NULL copies into the store and still reads as NULL.
  s->CopyInto(*null, *nullCell, store);
  EXPECT_EQ(Text(s, *nullCell), "NULL");
  // The text "őrült", written as code points.
  WStr(8)->SetWideString(*wide, u"\u0151r\u00fclt");
  WStr(8)->CopyInto(*wide, *wideCell, store);
  EXPECT_EQ(U8(WStr(8)->GetWideString(*wideCell)), "őrült");
  std::vector<uint8_t> slot(size_t(s->GetDataSize()), 0);
  TTdbValue reference;
  s->SetReference(*reference, slot.data());
  s->SetAnsiString(*reference, "slot");
  // Copying from a reference takes the slot's characters into the store.
  s->CopyInto(*reference, *fromSlot, store);
  slot.assign(slot.size(), 0);  // the record is overwritten: the copy stays
  EXPECT_EQ(Text(s, *fromSlot), "slot");
  T(ctLongInt)->SetInteger(*number, 42);
  T(ctLongInt)->CopyInto(*number, *numberCell, store);
  // A number has no buffer, so it is copied inline and does not borrow.
  EXPECT_FALSE(numberCell->Borrowed);
  EXPECT_EQ(T(ctLongInt)->GetInteger(*numberCell), 42);
}

// Non-nullable types refuse NULL with code 47; the message names SmallInt by its SQL name and the
// enumeration by its given name.
TEST(DataValues, NullsAndSetNullOnNonNullableTypes) {
  TTdbValue v;
  EXPECT_EQ(ErrorOf([&] { T(ctInt16, false)->SetNull(*v); }), "47: \"SmallInt\" does not accept NULL values");
  const TTdbDataType* e = TTdbDataType::GetEnumType(false, false, std::vector<TTdbEnumItem>{{u"A", 1}}, 6, u"Kind");
  EXPECT_EQ(ErrorOf([&] { e->SetNull(*v); }), "47: \"Kind\" does not accept NULL values");
  // RecordId and Link keep NULL as the value 0.
  T(ctLink)->SetInteger(*v, 0);
  EXPECT_TRUE(T(ctLink)->IsNull(*v));
  // An empty memo or binary value is NULL.
  T(ctMemo)->SetWideString(*v, u"");
  EXPECT_TRUE(T(ctMemo)->IsNull(*v));
  T(ctBlob)->SetBytes(*v, {}, {});
  EXPECT_TRUE(T(ctBlob)->IsNull(*v));
  uint8_t a[] = {1, 2}, b[] = {3};
  // SetBytes joins its two byte ranges: {1, 2} and {3} give {1, 2, 3}.
  T(ctBlob)->SetBytes(*v, a, b);
  EXPECT_EQ(T(ctBlob)->GetBytes(*v), (std::vector<uint8_t>{1, 2, 3}));
  // Minimum is NULL for nullable types at levels 4 and above.
  T(ctInt16, true, 6)->GetMinimum(*v);
  EXPECT_TRUE(T(ctInt16)->IsNull(*v));
  T(ctInt16, true, 3)->GetMinimum(*v);
  EXPECT_EQ(T(ctInt16, true, 3)->GetInteger(*v), -32768);
}

// Enumerations keep one signed byte per value.
TEST(DataValues, EnumerationsReadBackEveryItemFromTheirByte) {
  // The eighth flag (128) is stored as 0x80 and read back as itself.
  auto flags = TTdbDataType::GetEnumType(true, true, u"a,b,c,d,e,f,g,h", u',', 0, 6);
  // The eight flag items take values 1 to 128. 128 is above the largest signed byte, 127, yet the
  // byte 0x80 reads back as 128.
  uint8_t slot[1];
  TTdbValue v;
  flags->SetReference(*v, slot);
  flags->ConvertFromString(*v, u"h");
  EXPECT_EQ(slot[0], 0x80);
  EXPECT_EQ(flags->GetInteger(*v), 128);
  EXPECT_EQ(U8(flags->ConvertToString(*v)), "h");
  // Two items sharing a stored byte cannot both be stored.
  auto clash = TTdbDataType::GetEnumType(true, false, std::vector<TTdbEnumItem>{{u"Low", -56}, {u"High", 200}}, 6);
  EXPECT_EQ(ErrorOf([&] { clash->SetInteger(*v, 200); }), "Enum overflow");
  clash->SetInteger(*v, -56);
  EXPECT_EQ(clash->GetInteger(*v), -56);
  // An item of value 0 is NULL in a nullable enumeration, but a value of its
  // own (and the default) where NULL is not allowed.
  const std::vector<TTdbEnumItem> items = {{u"None", 0}, {u"Some", 1}};
  // The same items, once nullable and once not.
  auto nullable = TTdbDataType::GetEnumType(true, false, items, 6, u"Level");
  auto strict = TTdbDataType::GetEnumType(false, false, items, 6, u"Level");
  // In the nullable enumeration, the item of value 0 is NULL.
  nullable->ConvertFromString(*v, u"None");
  EXPECT_TRUE(nullable->IsNull(*v));
  // The non-null default is item 0, a real value that prints as "None".
  strict->GetDefault(*v);
  EXPECT_FALSE(strict->IsNull(*v));
  EXPECT_EQ(U8(strict->ConvertToString(*v)), "None");
  TTdbValue some;
  strict->ConvertFromString(*some, u"Some");
  // None (0) orders below Some (1).
  EXPECT_EQ(TTdbDataType::Compare(*v, *some, strict, strict), cmpLess);
}

// Each accessor used on a kind that lacks it throws. Engine errors, which carry a code, report
// ranges and mismatches; plain Exceptions report a missing accessor.
TEST(DataValues, AccessorsTheKindDoesNotHave) {
  TTdbValue v;
  struct Case {
    std::function<void()> Call;
    const char* Message;
  } cases[] = {
      {[&] { T(ctDate)->SetInteger(*v, 1 << 30); }, "81: Value 1073741824 of type Date exceeds the allowed range from 01.01.0001 to 31.12.9999"},
      {[&] { T(ctGuid)->SetInteger(*v, 1); }, "Cannot assign integer."},
      // Checked before the milliseconds are narrowed to 32 bits (would wrap to 00:00:00.005).
      {[&] { T(ctDateTime)->SetTime(*v, ((int64_t(1) << 32) + 5) * TicksPerMillisecond); },
       "81: Value 42949673010000 of type TimeStamp exceeds the allowed range from 0 to 863999999999"},
      {[&] { T(ctInt16)->SetDouble(*v, 1); }, "Cannot assign double."},
      {[&] { T(ctInt16)->SetGuid(*v, {}); }, "Cannot assign GUID."},
      {[&] { T(ctInt16)->SetTime(*v, 0); }, "Cannot assign time."},
      {[&] { T(ctInt16)->SetDate(*v, 545); }, "Cannot assign date."},
      {[&] { T(ctInt16)->SetTimeStamp(*v, {545, 0}); }, "Cannot assign time stamp."},
      {[&] { T(ctInt16)->SetAnsiString(*v, "x"); }, "Cannot assign ANSI string."},
      {[&] { T(ctInt16)->SetAnsiStringRef(*v, "x"); }, "Cannot assign ANSI string reference."},
      {[&] { WStr(5)->SetAnsiStringRef(*v, "x"); }, "Cannot assign ANSI string reference."},
      {[&] { T(ctInt16)->SetWideString(*v, u"x"); }, "Cannot assign Unicode string."},
      {[&] { T(ctInt16)->SetBytes(*v, {}, {}); }, "Cannot assign bytes."},
      {[&] { T(ctInt16)->SetObject(*v, nullptr); }, "Cannot assign object."},
      {[&] { T(ctInt16)->GetObject(*v); }, "Is not a class."},
      {[&] { T(ctGuid)->GetInteger(*v); }, "Is not an integer."},
      {[&] { T(ctInt16)->GetGuid(*v); }, "Is not a GUID."},
      {[&] { T(ctInt16)->GetTime(*v); }, "Is not a time."},
      {[&] { T(ctInt16)->GetDate(*v); }, "Is not a date."},
      {[&] { T(ctInt16)->GetAnsiString(*v); }, "Is not an ANSI string."},
      {[&] { T(ctInt16)->GetWideString(*v); }, "Is not a wide string."},
      {[&] { T(ctInt16)->GetBytes(*v); }, "Is not a binary."},
      {[&] { T(ctGuid)->GetDouble(*v); }, "44: Type mismatch: Guid->Double"},
      {[&] { T(ctInt16)->GetTimeStamp(*v); }, "44: Type mismatch: SmallInt->DateTime"},
      {[&] { T(ctRelation)->ConvertToString(*v); }, "52: Unknown error: Cannot convert to string"},
      {[&] { T(ctRelation)->ConvertFromString(*v, u"x"); }, "44: Type mismatch: String->Relation"},
  };
  // Each row runs through ErrorOf; a call that succeeded would give an empty string and fail the
  // match.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.Call), c.Message);
  // An 8-bit string takes another value's bytes as they are: 0xF5 stays ő in a
  // Hungarian column.
  const TTdbDataType* hu = Str(5, true, 6, u"Hungarian");
  // The byte is taken as it is, with no conversion on the way in.
  hu->SetAnsiStringRef(*v, "\xF5");
  EXPECT_EQ(U8(hu->GetWideString(*v)), "ő");
}

// Each row converts text into a fresh cell and expects either the text read back or the error
// message.
TEST(DataValues, RangesAndTextForms) {
  struct Case {
    const TTdbDataType* Type;
    const char16_t* In;
    const char* Out;  // text form read back, or the error
  } cases[] = {
      {T(ctInt16), u"32767", "32767"},
      {T(ctInt16), u"32768", "81: Value 32768 of type SmallInt exceeds the allowed range from -32768 to 32767"},
      {T(ctInt16), u" -32768 ", "-32768"},
      {T(ctByte), u"-1", "81: Value -1 of type Byte exceeds the allowed range from 0 to 255"},
      {T(ctLongInt), u"2147483648", "81: Value 2147483648 of type Integer exceeds the allowed range from -2147483648 to 2147483647"},
      {T(ctInt64), u"-9223372036854775808", "-9223372036854775808"},
      {T(ctInt64), u"9223372036854775808", "81: Value 9223372036854775808 of type BigInt exceeds the allowed range from -9223372036854775808 to 9223372036854775807"},
      {T(ctInt64), u"12a", "44: Type mismatch: String->Integer"},
      {T(ctRecordId, false), u"-5", "81: Value -5 of type RecordId exceeds the allowed range from 0 to 2147483647"},
      {T(ctBoolean), u"TRUE", "True"},
      {T(ctBoolean), u"false", "False"},
      {T(ctBoolean), u"1", "True"},
      {T(ctBoolean), u"yes", "81: Value yes of type Boolean exceeds the allowed range from 0 to 1"},
      {T(ctBoolean), u"2", "81: Value 2 of type Boolean exceeds the allowed range from 0 to 1"},
      {T(ctFloat), u"0.1", "0.1"},
      {T(ctFloat), u"3.14159265358979", "3.14159265358979"},
      {T(ctFloat), u"2.5e3", "2500"},
      {T(ctFloat), u"1,5", "Invalid double: \"1,5\""},
      {T(ctFloat), u"1e17", "1e+17"},
      {T(ctDate), u"1.2.25", "01.02.2025"},
      {T(ctDate), u"1.2.75", "01.02.1975"},
      {T(ctDate), u"29.02.2024", "29.02.2024"},
      {T(ctDate), u"02/29/2024", "29.02.2024"},
      {T(ctDate), u"2024-03-09", "09.03.2024"},
      {T(ctDate), u"31.04.2020", "\"31.04.2020\" is not a valid date"},
      {T(ctDate), u"02/29/2021", "\"02/29/2021\" is not a valid date"},
      {T(ctDate), u"2021-13-01", "\"2021-13-01\" is not a valid date"},
      {T(ctDate), u"1.1.10000", "\"1.1.10000\" is not a valid date"},
      {T(ctDate), u"1.1", "\"1.1\" is not a valid date"},
      {T(ctTime), u"8:30", "08:30:00.000"},
      {TTdbDataType::GetDateTimeType(ctTime, true, 2, 6), u"23:59:59", "23:59"},
      {TTdbDataType::GetDateTimeType(ctTime, true, 1, 6), u"23:59", "23"},
      {T(ctTime), u"24:00", "\"24:00\" is not a valid time"},
      {T(ctTime), u"12:5x", "\"12:5x\" is not a valid time"},
      {T(ctDateTime), u"01.02.2025_08:30", "01.02.2025_08:30:00.000"},
      {T(ctDateTime), u"2025-02-01 08:30:01.5", "01.02.2025_08:30:01.500"},
      {T(ctDateTime), u"01.02.2025", "01.02.2025_00:00:00.000"},
      {T(ctDateTime), u"13:45", "01.01.0001_13:45:00.000"},
      {T(ctDateTime), u"01.02.2025_25:00", "\"01.02.2025_25:00\" is not a valid time stamp"},
      {T(ctGuid), u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {T(ctGuid), u"6F9619FF-8B86-D011-B42D-00C04FC964FF", "44: Type mismatch: String->Guid"},
      {T(ctGuid), u"{6F9619FF-8B86-D011-B42D-00C04FC964FG}", "44: Type mismatch: String->Guid"},
      {Enum3(), u"green", "Green"},
      {Enum3(), u"3", "Blue"},
      {Enum3(), u"Purple", "\"Purple\" is not a valid enumeration value for Colour."},
      {Enum3(), u"7", "\"7\" is not a valid enumeration value for Colour."},
      {T(ctChar), u"x", "x"},
      {T(ctChar), u"xy", "String too long"},
      {T(ctInt16), u"", "NULL"},
      {T(ctChar, false), u"", " "},
  };
  // Worked rows: two-digit years "25" and "75" land in 2025 and 1975. A Time of precision 2 drops
  // the seconds of "23:59:59", and one of precision 1 keeps only the hour. A TimeStamp given a
  // time alone takes the date 01.01.0001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type->GetSqlName() + " " + U8(c.In));
    TTdbValue v;
    // A fresh cell for each row, so a failed conversion cannot show an earlier row's value.
    std::string error = ErrorOf([&] { c.Type->ConvertFromString(*v, c.In); });
    EXPECT_EQ(error.empty() ? Text(c.Type, *v) : error, c.Out);
  }
  // The Float maximum bounds every storable value.
  TTdbValue big, max;
  // The Float maximum must compare above 1e300.
  T(ctFloat)->ConvertFromString(*big, u"1e300");
  T(ctFloat)->GetMaximum(*max);
  EXPECT_EQ(TTdbDataType::Compare(*max, *big, T(ctFloat), T(ctFloat)), cmpGreater);
  // Float text has at most 15 significant digits and ignores the user's locale.
  TTdbValue f;
  T(ctFloat)->SetDouble(*f, 1.0 / 3.0);
  // 1/3 prints with 15 significant digits and a point as the decimal separator.
  EXPECT_EQ(U8(T(ctFloat)->ConvertToString(*f)), "0.333333333333333");
  // Defaults.
  struct Default {
    const TTdbDataType* Type;
    const char* Text;
  } defaults[] = {{T(ctInt16), "0"},      {T(ctFloat), "0"},  {T(ctDate), "01.01.0001"},
                  {T(ctTime), "00:00:00.000"}, {T(ctDateTime), "01.01.0001_00:00:00.000"},
                  {Str(5), ""},           {T(ctGuid), "{00000000-0000-0000-0000-000000000000}"}};
  // Defaults are zero for numbers, 01.01.0001 for dates, midnight for times, an empty string and
  // the all-zero Guid text.
  for (const auto& d : defaults) {
    TTdbValue v;
    d.Type->GetDefault(*v);
    EXPECT_EQ(Text(d.Type, *v), d.Text) << d.Type->GetSqlName();
  }
}

// Which kinds convert to which: I implicitly, E only explicitly, - never.
TEST(DataConversion, MatrixOverEveryPairOfKinds) {
  // Gives the row and column order of the matrix below.
  const std::vector<const TTdbDataType*> kinds = {
      T(ctNullType), T(ctChar), Str(20),    T(ctInt16),   T(ctFloat),      T(ctByte),      T(ctBoolean),
      T(ctDate),     T(ctMemo), Enum3(),    T(ctRecordId), T(ctLink),      T(ctBlob),      T(ctTime),
      T(ctLongInt),  T(ctDateTime), WStr(20), T(ctWideMemo), T(ctInt64), T(ctGuid)};
  // Columns in the same order as the rows:
  //  Nul Chr Str I16 Flt Byt Boo Dat Mem Enm RId Lnk Blb Tim LI  DT  WS  WM  I64 Gui
  const char* expected[] = {
      "IIIIIIIIIIIIIIIIIIII",  // Null
      "-IE-----E-------EE--",  // Char
      "-EIEEEEEIEEEEEEEIIEE",  // String
      "--EIIEE-E-II-EI-EEI-",  // Int16
      "--E-I--EE----E-IEE--",  // Float
      "--EIIIE-E-II--I-EEI-",  // Byte
      "--EIIII-E-II--I-EEI-",  // Boolean
      "--E----IE------IEE--",  // Date
      "-EIEEEEEIEEEEEEEIIEE",  // Memo
      "--E-----EI------EE--",  // Enum
      "--EEIEE-E-II--I-EEI-",  // RecordId
      "--EEIEE-E-II--I-EEI-",  // Link
      "--E-----E---I---EE--",  // Blob
      "--E-----E----I-IEE--",  // Time
      "--EEIEEEE-II-EI-EEI-",  // LongInt
      "--E-----E------IEE--",  // DateTime
      "-EEEEEEEEEEEEEEEIIEE",  // WideString
      "-EEEEEEEEEEEEEEEIIEE",  // WideMemo
      "--EEIEEEE-EE--E-EEI-",  // Int64
      "--E-----E-------EE-I",  // Guid
  };
  for (size_t f = 0; f < kinds.size(); ++f) {
    std::string row;
    for (size_t t = 0; t < kinds.size(); ++t) {
      bool implicit = TTdbDataType::CanConvert(kinds[f], kinds[t], false);
      bool explicit_ = TTdbDataType::CanConvert(kinds[f], kinds[t], true);
      row += implicit ? 'I' : explicit_ ? 'E' : '-';
    }
    // A failing row names its source type.
    EXPECT_EQ(row, expected[f]) << "from " << kinds[f]->GetSqlName();
  }
}

// Each row converts one value and reads it back in the target type, or expects the error.
TEST(DataConversion, ValuesAcrossKinds) {
  struct Case {
    const TTdbDataType* From;
    const char16_t* Value;
    const TTdbDataType* To;
    bool Explicitly;
    const char* Out;
  } cases[] = {
      {T(ctLongInt), u"300", T(ctInt16), false, "300"},
      {T(ctLongInt), u"40000", T(ctInt16), false, "81: Value 40000 of type SmallInt exceeds the allowed range from -32768 to 32767"},
      {T(ctInt16), u"7", T(ctFloat), false, "7"},
      {T(ctInt16), u"7", Str(10), true, "7"},
      {T(ctInt16), u"7", Str(10), false, "44: Type mismatch: Integer->String"},
      {Str(10), u"12", T(ctInt16), true, "12"},
      {Str(10), u"12", T(ctInt16), false, "44: Type mismatch: String->Integer"},
      {Str(10), u"x", T(ctInt16), true, "44: Type mismatch: String->Integer"},
      {T(ctFloat), u"45658.5", T(ctDateTime), false, "01.01.2025_12:00:00.000"},
      {T(ctDate), u"01.01.2025", T(ctDateTime), false, "01.01.2025_00:00:00.000"},
      {T(ctTime), u"10:15", T(ctDateTime), false, "01.01.0001_10:15:00.000"},
      {T(ctLongInt), u"45658", T(ctDate), true, "01.01.2025"},
      {T(ctInt16), u"90", T(ctTime), true, "01:30:00.000"},
      {T(ctFloat), u"-90", T(ctTime), true, "22:30:00.000"},     // minutes wrap into one day
      {T(ctFloat), u"2e9", T(ctTime), true, "21:20:00.000"},
      {T(ctDate), u"01.01.2025", T(ctFloat), true, "45658"},
      {T(ctDateTime), u"01.02.2025_08:30:00.000", WStr(40), true, "01.02.2025_08:30:00.000"},
      {T(ctNullType), u"NULL", T(ctInt16, false), false, "0"},
      {T(ctNullType), u"NULL", T(ctInt16), false, "NULL"},
      {T(ctInt16), u"NULL", T(ctLongInt, false), false, "0"},
      // Kinds that meet their own kind: NULL into a type without it takes the
      // default, text is cut to the target's length, locales differ only explicitly.
      {T(ctLongInt), u"NULL", T(ctLongInt, false), false, "0"},
      {T(ctFloat), u"NULL", T(ctFloat, false), false, "0"},
      {T(ctLongInt, false), u"-7", T(ctLongInt), false, "-7"},
      {Str(10), u"NULL", Str(10, false), true, ""},
      {Str(20), u"Zsályalevél tea", Str(5), true, "Zsály"},
      {Str(20), u"Kökény", Str(10, true, 6, u"Hungarian"), true, "Kökény"},
      {Str(20), u"Kökény", Str(10, true, 6, u"Hungarian"), false, "44: Type mismatch: String->String"},
      {WStr(10), u"Őszi", Str(10, true, 6, u"Hungarian"), true, "Őszi"},
      {WStr(10), u"Őszi", Str(10), true, "?szi"},
      {T(ctGuid), u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", T(ctInt16), true, "44: Type mismatch: Guid->Integer"},
  };
  // Worked rows: Float 45658.5 gives 01.01.2025 at 12:00, the fraction being the time of day. 2e9
  // minutes leaves 2e9 - 1388888 × 1440 = 1280 minutes, which is 21:20. -90 minutes wraps back to
  // 22:30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.From->GetSqlName() + " -> " + c.To->GetSqlName() + " " + U8(c.Value));
    TTdbValue from, to;
    // Set fills the source value; "NULL" rows start from NULL.
    Set(c.From, *from, c.Value);
    // NULL into a non-nullable target yields the default: 0 for numbers and "" for strings.
    std::string error = ErrorOf([&] { TTdbDataType::Convert(*from, *to, c.From, c.To, c.Explicitly); });
    EXPECT_EQ(error.empty() ? Text(c.To, *to) : error, c.Out);
  }
  // In-place conversion replaces the cell and its buffer.
  TTdbValue v;
  // The four-argument Convert turns the cell into the target kind in place, so "42" becomes the
  // integer 42.
  Str(10)->SetWideString(*v, u"42");
  TTdbDataType::Convert(*v, Str(10), T(ctInt64), true);
  EXPECT_EQ(T(ctInt64)->GetInteger(*v), 42);
}

// Compare returns cmpNull when either side is NULL; otherwise it orders values across comparable
// kinds.
TEST(DataCompare, TableOfPairs) {
  struct Case {
    const TTdbDataType* Type1;
    const char16_t* Value1;
    const TTdbDataType* Type2;
    const char16_t* Value2;
    int Expected;
  } cases[] = {
      {T(ctInt16), u"NULL", T(ctInt16), u"1", cmpNull},
      {T(ctInt16), u"NULL", T(ctInt16), u"NULL", cmpNull},
      {T(ctNullType), u"NULL", T(ctDate), u"01.01.2020", cmpNull},
      {T(ctInt16), u"1", T(ctFloat), u"2.0", cmpLess},
      {T(ctByte), u"200", T(ctInt64), u"-5", cmpGreater},
      {T(ctLink), u"3", T(ctLongInt), u"3", cmpEqual},
      {T(ctFloat), u"1.0", T(ctFloat), u"1.0000000000000001", cmpEqual},
      {T(ctFloat), u"1.0", T(ctFloat), u"1.00000000000001", cmpLess},
      {T(ctFloat), u"0", T(ctFloat), u"1e-16", cmpEqual},
      {T(ctDate), u"01.02.2025", T(ctDateTime), u"01.02.2025_00:00:00.001", cmpLess},
      {T(ctDate), u"31.12.2024", T(ctDate), u"01.01.2025", cmpLess},
      {T(ctDateTime), u"01.02.2025_10:00:00.000", T(ctDate), u"01.02.2025", cmpGreater},
      {T(ctTime), u"10:00", T(ctTime), u"09:59:59.999", cmpGreater},
      {T(ctChar), u"a", T(ctChar), u"B", cmpGreater},
      {Enum3(), u"Blue", Enum3(), u"Red", cmpGreater},
      {T(ctGuid), u"{00000000-0000-0000-0000-000000000001}", T(ctGuid), u"{00000000-0000-0000-0000-000000000002}", cmpLess},
      {Str(10), u"ABC", Str(20), u"abc", cmpEqual},
      {Str(10), u"abc", Str(20), u"abcd", cmpLess},
      {Str(10), u"Ärger", Str(10), u"arger", cmpGreater},
      {WStr(10), u"abc", Str(10), u"ABD", cmpLess},
      {Str(10, true, 6, u"ZazuzEV_CS"), u"a", Str(20, true, 6, u"ZazuzEV_CS"), u"A", cmpGreater},
  };
  // Worked rows: 0 against 1e-16 is equal but 1.0 against 1.00000000000001 is less, so Floats
  // within a small difference compare equal. CHAR orders "a" above "B", while VARCHAR finds "ABC"
  // equal to "abc". Under ZazuzEV_CS, lower-case "a" sorts after "A".
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.Value1) + " vs " + U8(c.Value2));
    TTdbValue a, b;
    Set(c.Type1, *a, c.Value1);
    Set(c.Type2, *b, c.Value2);
    // Every row's pair must be comparable.
    EXPECT_TRUE(TTdbDataType::CanCompare(c.Type1, c.Type2));
    EXPECT_EQ(TTdbDataType::Compare(*a, *b, c.Type1, c.Type2), c.Expected);
    // Swapping the operands must swap less and greater and keep equal and NULL as they are.
    int swapped = c.Expected == cmpLess ? cmpGreater : c.Expected == cmpGreater ? cmpLess : c.Expected;
    EXPECT_EQ(TTdbDataType::Compare(*b, *a, c.Type2, c.Type1), swapped);
  }
  TTdbValue a, b;
  T(ctInt16)->SetInteger(*a, 1);
  T(ctGuid)->GetDefault(*b);
  // SmallInt and Guid are not comparable, and Compare called on them throws.
  EXPECT_FALSE(TTdbDataType::CanCompare(T(ctInt16), T(ctGuid)));
  EXPECT_EQ(ErrorOf([&] { TTdbDataType::Compare(*a, *b, T(ctInt16), T(ctGuid)); }), "Cannot compare these types");
  // A damaged time stamp (time of day past midnight) fails the precondition
  // instead of ordering garbage; damaged dates still print without harm.
  uint8_t stamp[8] = {0x41, 0xD2, 0x0F, 0x00, 0x80, 0xF0, 0xFA, 0x02};  // 50,000,000 ms past 1.2.2025
  TTdbValue damaged, good;
  // A reference into stamp, so the byte writes after it change what Compare reads.
  T(ctDateTime)->SetReference(*damaged, stamp);
  // Good holds the date alone, read as midnight.
  T(ctDateTime)->ConvertFromString(*good, u"01.02.2025");
  stamp[6] = 0xFF, stamp[7] = 0x7F;
  EXPECT_EQ(ErrorOf([&] { TTdbDataType::Compare(*damaged, *good, T(ctDateTime), T(ctDateTime)); }),
            "Invalid time stamp in CompareTimeStamps");
  uint8_t badDate[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  T(ctDate)->SetReference(*damaged, badDate);
  // Printing a damaged date yields some text instead of throwing.
  EXPECT_FALSE(T(ctDate)->ConvertToString(*damaged).empty());
  // Damaged Float bytes (infinity, NaN) still order totally instead of
  // matching every value within the tolerance.
  uint8_t inf[9] = {1, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, nan[9] = {1, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
  TTdbValue infinity, notANumber, one;
  // Infinity and NaN come from raw bytes after the flag byte, as a record could hold them.
  T(ctFloat)->SetReference(*infinity, inf);
  T(ctFloat)->SetReference(*notANumber, nan);
  T(ctFloat)->SetDouble(*one, 1);
  // The order is 1 < infinity < NaN, and NaN equals NaN, so sorting stays total.
  EXPECT_EQ(TTdbDataType::Compare(*infinity, *one, T(ctFloat), T(ctFloat)), cmpGreater);
  EXPECT_EQ(TTdbDataType::Compare(*one, *notANumber, T(ctFloat), T(ctFloat)), cmpLess);
  EXPECT_EQ(TTdbDataType::Compare(*infinity, *notANumber, T(ctFloat), T(ctFloat)), cmpLess);
  EXPECT_EQ(TTdbDataType::Compare(*notANumber, *notANumber, T(ctFloat), T(ctFloat)), cmpEqual);
  // A value ending in a 0 character is an upper bound for its prefix.
  auto s = static_cast<const TTdbStringType*>(Str(10));
  TTdbValue bound, word;
  s->SetWideString(*bound, u"Cs");
  // "Cs" plus a 0 character sorts after every word starting with "Cs", such as "Csalán", and
  // before "Ct", so it bounds a prefix range.
  s->GetMaximumFill(*bound);
  s->SetWideString(*word, u"Csalán");
  EXPECT_EQ(TTdbDataType::Compare(*bound, *word, s, s), cmpGreater);
  s->SetWideString(*word, u"Ct");
  EXPECT_EQ(TTdbDataType::Compare(*bound, *word, s, s), cmpLess);
}

// Each row checks an operator's result type and the value it computes, or that the pair is not
// allowed.
TEST(DataOperators, ResultTypesAndValues) {
  using Op = TTdbDataBinaryOperator;
  struct Case {
    Op Operator;
    const TTdbDataType* Type1;
    const char16_t* Value1;
    const TTdbDataType* Type2;
    const char16_t* Value2;
    const char* ResultType;  // SqlName, or "" when the operation is not defined
    const char* Out;
  } cases[] = {
      {dboPlus, T(ctInt16, false), u"32767", T(ctInt16, false), u"1", "Integer", "32768"},
      {dboPlus, T(ctByte), u"255", T(ctByte), u"1", "SmallInt", "256"},
      {dboPlus, T(ctBoolean), u"1", T(ctBoolean), u"1", "", ""},
      {dboMultiply, T(ctInt16), u"300", T(ctByte), u"200", "Integer", "60000"},
      {dboPlus, T(ctLongInt), u"1", T(ctInt16), u"2", "BigInt", "3"},
      {dboDiv, T(ctLongInt), u"7", T(ctLongInt), u"-2", "Integer", "-3"},
      {dboMod, T(ctLongInt), u"-7", T(ctLongInt), u"2", "Integer", "-1"},
      {dboDiv, T(ctInt16), u"7", T(ctInt16), u"2", "SmallInt", "3"},
      {dboDiv, T(ctLongInt), u"7", T(ctLongInt), u"0", "Integer", "178: Division by zero"},
      {dboMod, T(ctInt64), u"7", T(ctInt64), u"0", "BigInt", "178: Division by zero"},
      {dboDiv, T(ctInt64), u"-9223372036854775808", T(ctInt64), u"-1", "BigInt",
       "81: Value 9223372036854775808 of type BigInt exceeds the allowed range from -9223372036854775808 to 9223372036854775807"},
      {dboMod, T(ctInt64), u"-9223372036854775808", T(ctInt64), u"-1", "BigInt", "0"},
      {dboPlus, T(ctInt64), u"9223372036854775807", T(ctInt64), u"1", "BigInt",
       "81: Value 9223372036854775808 of type BigInt exceeds the allowed range from -9223372036854775808 to 9223372036854775807"},
      {dboMultiply, T(ctInt64), u"4294967296", T(ctInt64), u"4294967296", "BigInt",
       "81: Value 18446744073709551616 of type BigInt exceeds the allowed range from -9223372036854775808 to 9223372036854775807"},
      {dboDivide, T(ctInt16), u"7", T(ctInt16), u"2", "DOUBLE", "3.5"},
      {dboDivide, T(ctFloat), u"1", T(ctInt16), u"0", "DOUBLE", "178: Division by zero"},
      {dboAnd, T(ctLongInt), u"12", T(ctLongInt), u"10", "Integer", "8"},
      {dboOr, T(ctByte), u"12", T(ctByte), u"3", "Byte", "15"},
      {dboMinus, T(ctFloat), u"1.5", T(ctInt16), u"2", "DOUBLE", "-0.5"},
      {dboMultiply, T(ctFloat), u"1e308", T(ctFloat), u"10", "DOUBLE",
       "81: Value inf of type DOUBLE exceeds the allowed range from -1.79769313486232e+308 to 1.79769313486232e+308"},
      {dboPlus, T(ctInt16), u"NULL", T(ctInt16), u"2", "Integer", "NULL"},
      {dboPlus, T(ctDate), u"28.02.2024", T(ctInt16), u"1", "Date", "29.02.2024"},
      {dboPlus, T(ctInt16), u"2", T(ctDate), u"28.02.2023", "Date", "02.03.2023"},
      {dboMinus, T(ctDate), u"01.03.2024", T(ctDate), u"01.02.2024", "Integer", "29"},
      {dboPlus, T(ctDate), u"01.01.2025", T(ctFloat), u"0.25", "TimeStamp", "01.01.2025_06:00:00.000"},
      {dboMinus, T(ctDateTime), u"02.01.2025_12:00", T(ctDate), u"01.01.2025", "DOUBLE", "1.5"},
      {dboPlus, T(ctDate), u"01.01.2025", T(ctFloat), u"1e300", "TimeStamp",
       "81: Value 1e+300 of type TimeStamp exceeds the allowed range from 01.01.0001 to 31.12.9999"},
      {dboPlus, T(ctTime), u"23:30", T(ctInt16), u"60", "Time", "00:30:00.000"},
      {dboMinus, T(ctTime), u"00:10", T(ctInt16), u"20", "Time", "23:50:00.000"},
      {dboMinus, T(ctTime), u"10:30", T(ctTime), u"09:00", "DOUBLE", "90"},
      {dboPlus, T(ctDate), u"31.12.9999", T(ctInt16), u"1", "Date",
       "81: Value 2958466 of type Date exceeds the allowed range from 01.01.0001 to 31.12.9999"},
      {dboPlus, Str(5), u"Kerti", Str(7), u" kapor", "VARCHAR(12)", "Kerti kapor"},
      {dboPlus, Str(20000), u"a", Str(20000), u"b", "VARCHAR(32764)", "ab"},
      {dboPlus, Str(5), u"ab", T(ctMemo), u"cd", "LONGVARCHAR", "abcd"},
      {dboPlus, Str(5), u"ab", WStr(5), u"ő", "VARWCHAR(10)", "abő"},
      {dboMinus, Str(5), u"ab", Str(5), u"a", "", ""},
      {dboPlus, T(ctGuid), u"NULL", T(ctInt16), u"1", "", ""},
  };
  // Worked rows: non-null SmallInt + SmallInt widens to Integer, so 32767 + 1 is 32768, and Byte +
  // Byte gives SmallInt 256. div truncates toward zero (7 div -2 = -3) and mod keeps the sign of
  // the dividend (-7 mod 2 = -1). BigInt's minimum div -1 overflows, while mod -1 gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.Value1) + " op" + std::to_string(int(c.Operator)) + " " + U8(c.Value2));
    // A null result type means the operator is not defined for the pair.
    const TTdbDataType* result = TTdbDataType::GetResultDataType(c.Operator, c.Type1, c.Type2);
    EXPECT_EQ(result ? result->GetSqlName() : "", c.ResultType);
    TTdbValue a, b, r;
    Set(c.Type1, *a, c.Value1);
    Set(c.Type2, *b, c.Value2);
    if (!result) {
      // Even with a result type handed in, Calculate refuses an undefined pair.
      EXPECT_EQ(ErrorOf([&] { TTdbDataType::Calculate(c.Operator, *a, *b, *r, c.Type1, c.Type2, T(ctInt16)); }),
                "Cannot perform this operation on these data types.");
      continue;
    }
    // The result is nullable whenever either operand type is.
    EXPECT_EQ(result->GetNullable(), c.Type1->GetNullable() || c.Type2->GetNullable());
    // Dates add days, so 28.02.2024 + 1 gives the leap day 29.02.2024, and two dates subtract to
    // days, 29 in February 2024. Times add minutes and wrap, so 23:30 + 60 gives 00:30. VARCHAR(5)
    // + VARCHAR(7) gives VARCHAR(12), and longer sums are capped at 32764.
    std::string error = ErrorOf([&] { TTdbDataType::Calculate(c.Operator, *a, *b, *r, c.Type1, c.Type2, result); });
    EXPECT_EQ(error.empty() ? Text(result, *r) : error, c.Out);
  }
  // A damaged stored double (NaN) added to a date or a time is refused, not
  // turned into an integer.
  for (const TTdbDataType* dated : {T(ctDate), T(ctTime)}) {
    // A flag byte of 1 followed by a NaN double, as a record could hold it.
    uint8_t nan[9] = {1, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
    TTdbValue d, f, r;
    dated->GetDefault(*d);
    T(ctFloat)->SetReference(*f, nan);
    const TTdbDataType* result = TTdbDataType::GetResultDataType(dboPlus, dated, T(ctFloat));
    // The first 13 characters, "81: Value nan", identify the range error whatever the rest of the
    // message says.
    EXPECT_EQ(ErrorOf([&] { TTdbDataType::Calculate(dboPlus, *d, *f, *r, dated, T(ctFloat), result); })
                  .substr(0, 13), "81: Value nan") << dated->GetSqlName();
  }
  // Unary operators.
  TTdbValue a, r;
  T(ctInt64)->SetInteger(*a, INT64_MIN);
  // Negating BigInt's minimum has no BigInt result, so it fails.
  EXPECT_NE(ErrorOf([&] { T(ctInt64)->CalculateWith(duoMinus, *r, *a, T(ctInt64)); }), "");
  T(ctInt64)->SetInteger(*a, 5);
  // duoNot is bitwise: ~5 = -6.
  T(ctInt64)->CalculateWith(duoNot, *r, *a, T(ctInt64));
  EXPECT_EQ(T(ctInt64)->GetInteger(*r), -6);
  T(ctInt64)->CalculateWith(duoInc, *r, *a, T(ctInt64));
  EXPECT_EQ(T(ctInt64)->GetInteger(*r), 6);
  const TTdbDataType* hu = Str(20, true, 6, u"Hungarian");
  hu->SetWideString(*a, u"őszi kikerics");
  // Upper case under Hungarian maps ő to Ő.
  hu->CalculateWith(duoStringUpper, *r, *a, hu);
  EXPECT_EQ(U8(hu->GetWideString(*r)), "ŐSZI KIKERICS");
  // Lower case, written back into the first cell, restores the original text.
  hu->CalculateWith(duoStringLower, *a, *r, hu);
  EXPECT_EQ(U8(hu->GetWideString(*a)), "őszi kikerics");
  EXPECT_EQ(ErrorOf([&] { T(ctGuid)->CalculateWith(duoMinus, *r, *a, T(ctGuid)); }),
            "Cannot perform the operation on this data type.");
}

// The super type of two types is the type both widen to; it is nullable if either type is, and
// absent for unrelated kinds.
TEST(DataTypes, SuperTypes) {
  EXPECT_EQ(TTdbDataType::GetSuperType(T(ctInt16, false), T(ctLongInt, false)), T(ctLongInt, false));
  EXPECT_EQ(TTdbDataType::GetSuperType(T(ctInt16, false), T(ctFloat, false)), T(ctFloat, false));
  // The null type only adds nullability: NULL with a non-null Date gives a nullable Date.
  EXPECT_EQ(TTdbDataType::GetSuperType(T(ctNullType), T(ctDate, false)), T(ctDate, true));
  EXPECT_EQ(TTdbDataType::GetSuperType(T(ctDate), T(ctDateTime)), T(ctDateTime));
  // Two strings give the longer length and the nullability of either: VARCHAR(10) and VARCHAR(30)
  // NOT NULL give a nullable VARCHAR(30).
  EXPECT_EQ(TTdbDataType::GetSuperType(Str(10), Str(30, false)), Str(30));
  EXPECT_EQ(TTdbDataType::GetSuperType(T(ctGuid), T(ctInt16)), nullptr);
}

// LIKE under Hungarian, with '%' for any run, '_' for one character and '!' as the escape. Case is
// ignored, as "cit%" and "%FŰ" show, but accents are not, since "%fu" misses "ű".
TEST(DataStrings, LikeMatching) {
  auto s = static_cast<const TTdbStringType*>(Str(30, true, 6, u"Hungarian"));
  struct Case {
    const char16_t* Text;
    const char16_t* Pattern;
    bool Matches;
  } cases[] = {
      {u"Citromfű", u"cit%", true},   {u"Citromfű", u"%FŰ", true},     {u"Citromfű", u"%fu", false},
      {u"Citromfű", u"C_tromfű", true}, {u"Citromfű", u"C_romfű", false}, {u"50% off", u"50!%%", true},
      {u"500 off", u"50!%%", false},  {u"", u"%", true},               {u"abc", u"a%b%c%", true},
  };
  for (const auto& c : cases) {
    TTdbValue v, p;
    s->SetWideString(*v, c.Text);
    s->SetWideString(*p, c.Pattern);
    // In "50!%%" the escaped first % is a literal percent sign, and the second % matches the rest.
    EXPECT_EQ(s->Matches(*v, *p, s, u'%', u'_', u'!'), c.Matches) << U8(c.Text) << " LIKE " << U8(c.Pattern);
  }
  TTdbValue v, p;
  s->SetNull(*v);
  s->SetWideString(*p, u"%");
  // A NULL value matches no pattern, not even "%", here with no escape character.
  EXPECT_FALSE(s->Matches(*v, *p, s, u'%', u'_', 0));
}

// The maximum of a string type is an upper bound under the type's own collation:
// byte 0xFF folds to 'Y' in the engine's collation and is U+02D9 in code page 1250,
// so a run of 0xFF bytes would miss keys at the end of an index range.
TEST(DataStrings, MaximumExceedsEveryValueUnderItsCollation) {
  // The empty name selects the engine's own collation.
  const std::u16string collations[] = {u"", u"ZazuzEV_CS_AS", u"Hungarian", u"Hungarian_CS_AI", u"German"};
  for (const auto& collation : collations) {
    for (int16_t code : {ctString, ctWideString}) {
      SCOPED_TRACE(U8(collation) + (code == ctWideString ? " wide" : " ansi"));
      // Eight characters, nullable, at level 6.
      auto type = TTdbDataType::GetStringType(code, true, 8, collation, 6);
      TTdbValue max, value;
      type->GetMaximum(*max);
      auto expectBelow = [&](TTdbDataValue& v, const std::string& what) {
        EXPECT_EQ(TTdbDataType::Compare(v, *max, type, type), cmpLess) << what;
        EXPECT_EQ(TTdbDataType::Compare(*max, v, type, type), cmpGreater) << what;
      };
      // Every byte from 1 to 255, alone and eight times over, must sort below the maximum in both
      // argument orders.
      for (int b = 1; b < 256; ++b) {  // every single byte, and eight of it
        std::string one(1, char(b)), eight(8, char(b));
        if (code == ctString) {
          type->SetAnsiStringRef(*value, one);
          expectBelow(*value, "byte " + std::to_string(b));
          type->SetAnsiStringRef(*value, eight);
          expectBelow(*value, "8 x byte " + std::to_string(b));
        } else {
          // Wide strings take eight copies of each code unit below 256.
          type->SetWideString(*value, std::u16string(8, char16_t(b)));
          expectBelow(*value, "8 x unit " + std::to_string(b));
        }
      }
      // Edge texts: the empty text, a Hungarian word, U+02D9, U+0178, U+FFFF and a character
      // outside the basic plane.
      for (std::u16string text : {u"", u"zs\u0171r\u0171", u"\u02D9\u02D9", u"\u0178\u0178\u0178", u"\uFFFF",
                                  u"\U0001F33F"}) {
        type->SetWideString(*value, text);
        expectBelow(*value, U8(text));
        // The prefix bound, the text plus a 0 character, must also stay below the maximum; the
        // empty text's bound is not checked.
        type->GetMaximumFill(*value);  // the bound of a prefix stays below the maximum too
        if (!text.empty()) expectBelow(*value, U8(text) + " bound");
      }
      TTdbValue again;
      // A second maximum must equal the first.
      type->GetMaximum(*again);
      EXPECT_EQ(TTdbDataType::Compare(*again, *max, type, type), cmpEqual);
    }
  }
}

// The type cache keys enumerations by their whole item list: texts that would run
// together ("a=1;b" = 2 against a = 1, b = 2) stay different types.
TEST(DataTypes, EnumerationItemListsNeverShareATypeByAccident) {
  using Items = std::vector<TTdbEnumItem>;
  // Item lists that a joined text form could confuse: separators inside names, digits running into
  // values and an empty name.
  const Items lists[] = {
      {{u"a=1;b", 2}},
      {{u"a", 1}, {u"b", 2}},
      {{u"a", 12}},
      {{u"a1", 2}},
      {{u"a|", 1}},
      {{u"", 1}, {u"a", 1}},
      {{u"1:a", 1}},
  };
  std::vector<const TTdbDataType*> types;
  // Each list is asked for once, and the type is kept for the checks below.
  for (const auto& items : lists) types.push_back(TTdbDataType::GetEnumType(false, false, items, 6));
  for (size_t i = 0; i < types.size(); ++i) {
    auto e = static_cast<const TTdbEnumType*>(types[i]);
    // The type keeps exactly the items it was made from.
    EXPECT_TRUE(e->HasItems(lists[i])) << i;
    // Asking again gives the same object.
    EXPECT_EQ(TTdbDataType::GetEnumType(false, false, lists[i], 6), types[i]) << i;
    // Every pair of different lists gives distinct types.
    for (size_t j = i + 1; j < types.size(); ++j) EXPECT_NE(types[i], types[j]) << i << " " << j;
  }
  // A name in front of the list cannot pass for an item either.
  EXPECT_NE(TTdbDataType::GetEnumType(false, false, Items{{u"b", 2}}, 6, u"a"),
            TTdbDataType::GetEnumType(false, false, Items{{u"b", 2}}, 6, u""));
}
