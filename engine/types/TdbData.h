// Data types and values of the engine.
//
// A data type is an immutable, interned object of the TTdbDataType family: it
// knows the stored image of its values in a record buffer (which depends on the
// table level), how values compare, convert, print and parse, and how operators
// combine them. Values travel in the fixed-size cell TTdbDataValue, which holds
// the value inline or refers to the bytes of a column in a record buffer.
//
// Ownership and threads: types are created on first request and live in one
// process-wide cache until the process ends; the cache is locked, and a type,
// once obtained, may be used from any thread. A value cell belongs to whoever
// declared it; its string and binary buffers belong to the cell and are freed by
// DoneValue (or by TTdbValue, the RAII holder below), except a borrowed string's,
// which belongs to a byte store (TTdbByteStore) the cell's owner keeps alive. A
// reference cell does not own the record buffer it points into: the caller keeps
// that buffer alive.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdb {

class TTdbCollation;

// Column type codes (signed 16-bit; 14, 15 unused, 22 reserved).
constexpr int16_t ctNullType = -1;
constexpr int16_t ctChar = 0;
constexpr int16_t ctString = 1;
constexpr int16_t ctInt16 = 2;
constexpr int16_t ctFloat = 3;
constexpr int16_t ctByte = 4;
constexpr int16_t ctBoolean = 5;
constexpr int16_t ctDate = 6;
constexpr int16_t ctMemo = 7;
constexpr int16_t ctEnum = 8;
constexpr int16_t ctRecordId = 9;
constexpr int16_t ctLink = 10;
constexpr int16_t ctBlob = 11;
constexpr int16_t ctRelation = 12;
constexpr int16_t ctTime = 13;
constexpr int16_t ctLongInt = 16;
constexpr int16_t ctDateTime = 17;
constexpr int16_t ctWideString = 18;
constexpr int16_t ctWideMemo = 19;
constexpr int16_t ctInt64 = 20;
constexpr int16_t ctGuid = 21;
constexpr int16_t ctReserved22 = 22;

// The engine's own name of a column type code ("Int16", "WideMemo"), empty for
// unused codes.
std::string ColumnTypeName(int16_t columnType);
bool IsIntegerKind(int16_t columnType);
bool IsStringKind(int16_t columnType);   // 1, 7, 18, 19
bool IsAnsiKind(int16_t columnType);     // 1, 7
bool IsMemoKind(int16_t columnType);     // 7, 19, 11 (stored in the blob file)

enum TTdbStrCmpOption : uint8_t {
  scoCaseSensitive = 1,
  scoLigatureSensitive = 2,
  scoAccentSensitive = 4,
};
using TTdbStrCmpOptions = uint8_t;

enum TTdbDataUnaryOperator : uint8_t { duoMinus, duoNot, duoInc, duoStringUpper, duoStringLower };
enum TTdbDataBinaryOperator : uint8_t {
  dboPlus, dboMinus, dboMultiply, dboDivide, dboDiv, dboMod, dboAnd, dboOr
};

// Comparison results.
constexpr int cmpNull = 0;
constexpr int cmpLess = 1;
constexpr int cmpEqual = 2;
constexpr int cmpGreater = 3;

// Packed date: year * 512 + month * 32 + day. Time of day as 100 ns ticks.
constexpr int64_t TicksPerMillisecond = 10000;
constexpr int64_t TicksPerDay = 864000000000LL;
constexpr int32_t MillisecondsPerDay = 86400000;
constexpr int32_t MinDate = 545;        // 1.1.0001
constexpr int32_t MaxDate = 5119903;    // 31.12.9999

struct TTdbTimeStamp {
  int32_t Date;  // packed date
  int32_t Time;  // milliseconds since midnight
};

// 16 bytes in the platform GUID layout: Data1 (32-bit LE), Data2, Data3
// (16-bit LE), Data4 (8 bytes).
struct TTdbGuid {
  uint8_t Bytes[16];
};

int32_t PackDate(int year, int month, int day);
void UnpackDate(int32_t packed, int& year, int& month, int& day);
bool IsValidDate(int year, int month, int day);
// Days since 30.12.1899 (the day-number epoch used for dates as numbers).
int64_t DateToDayNumber(int32_t packed);
int32_t DayNumberToDate(int64_t dayNumber);

// The value cell. ColumnType 0 = empty; otherwise the low 15 bits are the column
// type code and bit 15 marks a reference (DataPtr points at the column's slot in
// a record buffer). The null type's code -1 is kept as all 16 bits set and is
// never a reference. Because Char's code is 0, `Assigned` tells an empty cell
// from a Char cell. Inline values keep NULL in `Null`, except strings, whose
// owned buffer holds a present flag byte, a 32-bit length in characters and
// the characters. A cell is a plain record: copy values with CopyTo, never by
// assignment (the buffer would then have two owners).
//
// A string cell may instead be `Borrowed`: its buffer lies in a byte store that
// outlives it (a query result keeps the characters of all its cells in one, see
// TTdbByteStore and CopyInto). Such a buffer is never freed, grown or written
// through the cell: any write first gives the cell a buffer of its own, and a
// copy (CopyTo) always owns its characters, so the mark stays with the store's
// cells and never reaches a record.
//
// A blob cell also carries `BlobType`, the type word stored beside the bytes (what
// kind of data they are), so that copying a blob from one table to another keeps
// it; new bytes start with 0. It lies in what was padding: the cell keeps its size.
struct TTdbDataValue {
  int16_t ColumnType;
  bool Assigned;
  bool Null;
  bool Borrowed;
  int16_t BlobType;
  union {
    uint8_t Byte;        // Char, Enum
    int64_t Number;      // integer kinds, Time (ticks)
    double Double;       // Float
    TTdbGuid Guid;
    TTdbTimeStamp Stamp; // Date (Stamp.Date), DateTime
    struct { uint8_t* YStr; uint32_t YSize; } Y;          // ANSI image buffer
    struct { uint8_t* XStr; uint32_t XSize; } X;          // wide image buffer
    struct { uint8_t* Blob; uint32_t BlobLength; uint32_t BlobSize; } B;
    void* ObjectRef;
    uint8_t* DataPtr;    // reference form
  };
};

static_assert(sizeof(TTdbDataValue) == 24, "a value cell stays three words");

constexpr int16_t ReferenceBit = int16_t(0x8000);

// Bytes that outlive the cells pointing into them: the store of a query result,
// whose cells are freed together with it. Carve answers room for `bytes` bytes
// (no alignment asked) that stays valid until the store goes.
class TTdbByteStore {
 public:
  virtual uint8_t* Carve(size_t bytes) = 0;

 protected:
  ~TTdbByteStore() = default;
};

void InitValue(TTdbDataValue& value);
inline bool IsEmpty(const TTdbDataValue& value) { return !value.Assigned; }
inline bool IsReference(const TTdbDataValue& value) {
  return value.Assigned && value.ColumnType != -1 && (value.ColumnType & 0x8000);
}
// The column type code without the reference bit.
inline int16_t ValueKind(const TTdbDataValue& value) {
  return value.ColumnType == -1 ? int16_t(-1) : int16_t(value.ColumnType & 0x7FFF);
}

class TTdbDataType;
class TTdbStringType;

// RAII holder of one value cell (calls DoneValue on destruction).
class TTdbValue {
 public:
  TTdbValue();
  ~TTdbValue();
  TTdbValue(const TTdbValue&) = delete;
  TTdbValue& operator=(const TTdbValue&) = delete;
  TTdbDataValue& operator*() { return FValue; }
  TTdbDataValue* operator->() { return &FValue; }
  TTdbDataValue& Get() { return FValue; }

 private:
  TTdbDataValue FValue;
};

struct TTdbEnumItem {
  std::u16string Name;
  int32_t Value;
};

// Base of the type family. Immutable after construction; see the file comment.
class TTdbDataType {
 public:
  virtual ~TTdbDataType() = default;

  int16_t GetColumnType() const { return FColumnType; }
  bool GetNullable() const { return FNullable; }
  int16_t GetLevel() const { return FLevel; }
  virtual int16_t GetDataSize() const = 0;
  virtual bool GetHasNullByte() const { return false; }
  virtual std::string GetSqlName() const;
  virtual std::string GetTplName() const;

  bool HasValueType(const TTdbDataValue& value) const;
  const TTdbDataType* GetNullableType(bool nullable) const;
  const TTdbDataType* GetLevelType(int16_t level) const;

  virtual void GetDefault(TTdbDataValue& value) const = 0;
  virtual void GetMaximum(TTdbDataValue& value) const = 0;
  virtual void GetMinimum(TTdbDataValue& value) const = 0;
  virtual int32_t GetSize(const TTdbDataValue& value) const;
  virtual void CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const;
  // As CopyTo, but a string's characters are put into `store` and `other` only
  // borrows them (no buffer of its own); other kinds are copied as CopyTo does.
  // `store` must outlive `other`'s value.
  virtual void CopyInto(const TTdbDataValue& value, TTdbDataValue& other, TTdbByteStore& store) const;
  void SetReference(TTdbDataValue& value, uint8_t* ref) const;
  void SetReference(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const;
  static void DoneValue(TTdbDataValue& value);
  virtual void Assign(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const;
  virtual bool IsNull(const TTdbDataValue& value) const = 0;
  virtual void SetNull(TTdbDataValue& value) const;

  virtual void SetInteger(TTdbDataValue& value, int64_t v) const;
  virtual int64_t GetInteger(const TTdbDataValue& value) const;
  virtual void SetDouble(TTdbDataValue& value, double v) const;
  virtual double GetDouble(const TTdbDataValue& value) const;
  virtual void SetGuid(TTdbDataValue& value, const TTdbGuid& v) const;
  virtual TTdbGuid GetGuid(const TTdbDataValue& value) const;
  virtual void SetTime(TTdbDataValue& value, int64_t ticks) const;
  virtual int64_t GetTime(const TTdbDataValue& value) const;
  virtual void SetDate(TTdbDataValue& value, int32_t date) const;
  virtual int32_t GetDate(const TTdbDataValue& value) const;
  virtual void SetTimeStamp(TTdbDataValue& value, TTdbTimeStamp v) const;
  virtual TTdbTimeStamp GetTimeStamp(const TTdbDataValue& value) const;
  // 8-bit text in this type's code page.
  virtual void SetAnsiString(TTdbDataValue& value, std::string_view str) const;
  // The 8-bit characters of another ANSI value, taken as they are (no code-page
  // conversion): only 8-bit string kinds accept them.
  virtual void SetAnsiStringRef(TTdbDataValue& value, std::string_view stored) const;
  virtual std::string GetAnsiString(const TTdbDataValue& value) const;
  virtual void SetWideString(TTdbDataValue& value, std::u16string_view str) const;
  virtual std::u16string GetWideString(const TTdbDataValue& value) const;
  // Object-valued variables of the procedural language; no stored kind holds one.
  virtual void SetObject(TTdbDataValue& value, void* object) const;
  virtual void* GetObject(const TTdbDataValue& value) const;
  virtual void SetBytes(TTdbDataValue& value, std::span<const uint8_t> part1,
                        std::span<const uint8_t> part2 = {}) const;
  virtual std::vector<uint8_t> GetBytes(const TTdbDataValue& value) const;

  virtual bool CanCompareTo(const TTdbDataType* other) const;
  virtual int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                        TTdbStrCmpOptions options) const;
  virtual bool CanConvertTo(const TTdbDataType* other, bool explicitly) const;
  virtual bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const;
  virtual void ConvertTo(const TTdbDataValue& value, TTdbDataValue& other, const TTdbDataType* otherType) const;
  virtual void ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const;
  virtual std::u16string ConvertToString(const TTdbDataValue& value) const;
  virtual void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const;
  virtual const TTdbDataType* GetSuperType(const TTdbDataType* other) const;
  virtual const TTdbDataType* GetResultDataType(TTdbDataUnaryOperator op) const;
  virtual const TTdbDataType* GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                    const TTdbDataType* type2) const;
  virtual void CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                             TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                             const TTdbDataType* resultType) const;
  virtual void CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                             const TTdbDataType* argumentType) const;

  // Factories (interned; never return a new object for known attributes). A
  // request for NULL is dropped where the level allows none (MayBeNullable).
  static const TTdbDataType* GetDataType(int16_t columnType, bool nullable, int16_t level);
  static const TTdbDataType* GetDataType(int16_t columnType, bool nullable, int32_t size, int16_t level);
  static const TTdbStringType* GetStringType(int16_t columnType, bool nullable, int32_t maxLength,
                                             const std::u16string& collationName, int16_t level);
  static const TTdbStringType* GetApproxStringType(int16_t columnType, bool nullable, int32_t maxLength,
                                                   const std::u16string& collationName, int16_t level);
  static const TTdbDataType* GetBinaryType(int16_t columnType, bool nullable, int32_t maxSize, int16_t level);
  static const TTdbDataType* GetFloatType(int16_t columnType, bool nullable, int16_t scale, int16_t level);
  static const TTdbDataType* GetDateTimeType(int16_t columnType, bool nullable, int16_t precision,
                                             bool hasNullByte, int16_t level);
  static const TTdbDataType* GetDateTimeType(int16_t columnType, bool nullable, int16_t precision, int16_t level);
  static const TTdbDataType* GetEnumType(bool nullable, bool flags, const std::vector<TTdbEnumItem>& items,
                                         int16_t level, const std::u16string& name = u"");
  static const TTdbDataType* GetEnumType(bool nullable, bool flags, std::u16string_view enumNames,
                                         char16_t separator, char16_t quote, int16_t level);
  static const TTdbDataType* GetNullType(int16_t level);
  static const TTdbDataType* GetVariableType(const TTdbDataType* dataType);
  static const TTdbDataType* GetVevavOZDataType(int16_t columnType);

  // Symmetric dispatchers.
  static bool CanCompare(const TTdbDataType* type1, const TTdbDataType* type2);
  static int Compare(const TTdbDataValue& v1, const TTdbDataValue& v2, const TTdbDataType* type1,
                     const TTdbDataType* type2, TTdbStrCmpOptions options = 0);
  static bool CanConvert(const TTdbDataType* from, const TTdbDataType* to, bool explicitly);
  static void Convert(const TTdbDataValue& from, TTdbDataValue& to, const TTdbDataType* fromType,
                      const TTdbDataType* toType, bool explicitly);
  static void Convert(TTdbDataValue& value, const TTdbDataType* fromType, const TTdbDataType* toType,
                      bool explicitly);
  static const TTdbDataType* GetSuperType(const TTdbDataType* type1, const TTdbDataType* type2);
  static const TTdbDataType* GetResultDataType(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                               const TTdbDataType* type2);
  static void Calculate(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                        TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                        const TTdbDataType* resultType);

  // Whether the level lets a column of this code accept NULL.
  static bool MayBeNullable(int16_t columnType, int16_t level);

 protected:
  TTdbDataType(int16_t columnType, bool nullable, int16_t level);

  // Byte offsets of the value and of the null flag within the stored image.
  int ValueOffset() const { return GetHasNullByte() && FLevel >= 6 ? 1 : 0; }
  int FlagOffset() const { return FLevel >= 6 ? 0 : GetDataSize() - 1; }
  // For a reference cell: the null flag byte says NULL.
  bool RefFlagNull(const TTdbDataValue& value) const;
  void RefSetFlag(TTdbDataValue& value, bool present) const;
  // Prepare a cell to receive a value of this type (frees foreign buffers).
  void Stamp(TTdbDataValue& value) const;
  // The cached type equal to this one but for nullability and level.
  const TTdbDataType* GetLevelOrNullableTwin(bool nullable, int16_t level) const;
  [[noreturn]] void FailMismatch(const TTdbDataType* from, const TTdbDataType* to) const;
  void CheckNullable() const;
  // Used by the base conversion: NULL source gives NULL or default.
  bool ConvertNull(TTdbDataValue& target, const TTdbDataType* targetType, const TTdbDataValue& source,
                   const TTdbDataType* sourceType) const;

  int16_t FLevel;
  int16_t FColumnType;
  bool FNullable;

  friend class TTdbTypeCache;
};

class TTdbNullType : public TTdbDataType {
 public:
  explicit TTdbNullType(int16_t level) : TTdbDataType(ctNullType, true, level) {}
  int16_t GetDataSize() const override { return 0; }
  std::string GetSqlName() const override { return "<null type>"; }
  std::string GetTplName() const override { return "<null type>"; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue&) const override { return true; }
  void SetNull(TTdbDataValue& value) const override;
  bool CanCompareTo(const TTdbDataType* other) const override;
  int CompareTo(const TTdbDataValue&, const TTdbDataValue&, const TTdbDataType*, TTdbStrCmpOptions) const override {
    return cmpNull;
  }
  bool CanConvertTo(const TTdbDataType* other, bool explicitly) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  void ConvertTo(const TTdbDataValue& value, TTdbDataValue& other, const TTdbDataType* otherType) const override;
  std::u16string ConvertToString(const TTdbDataValue&) const override { return u""; }
};

class TTdbNumericType : public TTdbDataType {
 protected:
  using TTdbDataType::TTdbDataType;
};

class TTdbIntegerType : public TTdbNumericType {
 public:
  TTdbIntegerType(int16_t columnType, bool nullable, int16_t level);
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetInteger(TTdbDataValue& value, int64_t v) const override;
  int64_t GetInteger(const TTdbDataValue& value) const override;
  double GetDouble(const TTdbDataValue& value) const override;
  bool CanCompareTo(const TTdbDataType* other) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;
  const TTdbDataType* GetSuperType(const TTdbDataType* other) const override;
  const TTdbDataType* GetResultDataType(TTdbDataUnaryOperator op) const override;
  const TTdbDataType* GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                            const TTdbDataType* type2) const override;
  void CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                     TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                     const TTdbDataType* resultType) const override;
  void CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                     const TTdbDataType* argumentType) const override;
  bool IsBigger(const TTdbIntegerType* other) const;
  int64_t MinValue() const;
  int64_t MaxValue() const;
  // RecordId, Link: NULL is the value 0.
  bool NullIsZero() const { return FColumnType == ctRecordId || FColumnType == ctLink; }
  // The number a record image holds at `stored` (the column's place in it): false,
  // with 0, for NULL. What IsNull and GetInteger answer for a reference there,
  // without making the reference.
  bool ReadStored(const uint8_t* stored, int64_t& number) const;

 private:
  // The stored image's layout, fixed at construction (read once per row in walks).
  int8_t FStoredFlagAt = -1;  // the null flag's byte, -1 without one
  int8_t FStoredValueAt = 0;
  int8_t FStoredWidth = 4;
};

class TTdbFloatType : public TTdbNumericType {
 public:
  TTdbFloatType(bool nullable, int16_t scale, int16_t level)
      : TTdbNumericType(ctFloat, nullable, level), FPrecision(15), FScale(scale),
        FTolerance(std::pow(10.0, -FPrecision)) {}
  int16_t GetPrecision() const { return FPrecision; }
  // The relative difference below which two values are equal: 10^-precision.
  double GetTolerance() const { return FTolerance; }
  // The order of two doubles (cmpLess, cmpEqual, cmpGreater) under `tolerance`:
  // equal when |a - b| <= (|a| + |b|) x tolerance. Not finite values (only damaged
  // stored bytes hold them) compare exactly, NaN above everything and equal to
  // itself, so that a sort stays a total order.
  static int CompareDoubles(double a, double b, double tolerance) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
      const bool nanA = std::isnan(a), nanB = std::isnan(b);
      if (nanA || nanB) return nanA == nanB ? cmpEqual : nanA ? cmpGreater : cmpLess;
      return a < b ? cmpLess : a > b ? cmpGreater : cmpEqual;
    }
    // Written so that huge values cannot overflow the sum into infinity and
    // compare equal to everything.
    const double fa = std::fabs(a), fb = std::fabs(b);
    if ((fa <= tolerance && fb <= tolerance && fa + fb <= tolerance) ||
        std::fabs(a - b) <= fa * tolerance + fb * tolerance)
      return cmpEqual;
    return a < b ? cmpLess : cmpGreater;
  }
  int16_t GetScale() const { return FScale; }
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetInteger(TTdbDataValue& value, int64_t v) const override;
  void SetDouble(TTdbDataValue& value, double v) const override;
  double GetDouble(const TTdbDataValue& value) const override;
  bool CanCompareTo(const TTdbDataType* other) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  void ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;
  const TTdbDataType* GetSuperType(const TTdbDataType* other) const override;
  const TTdbDataType* GetResultDataType(TTdbDataUnaryOperator op) const override;
  const TTdbDataType* GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                            const TTdbDataType* type2) const override;
  void CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                     TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                     const TTdbDataType* resultType) const override;
  void CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                     const TTdbDataType* argumentType) const override;

 private:
  int16_t FPrecision;
  int16_t FScale;
  double FTolerance;  // 10^-FPrecision, worked out once: a comparison asks for it every time
};

class TTdbEnumType : public TTdbDataType {
 public:
  TTdbEnumType(bool nullable, bool flags, std::vector<TTdbEnumItem> items, std::u16string name, int16_t level);
  const std::u16string& GetName() const { return FName; }
  bool GetFlags() const { return FFlags; }
  int32_t GetItemCount() const { return int32_t(FEnumItems.size()); }
  const std::vector<TTdbEnumItem>& GetItems() const { return FEnumItems; }
  int16_t GetDataSize() const override { return 1; }
  std::string GetSqlName() const override { return "<enumeration>"; }
  std::string GetTplName() const override { return "<enumeration>"; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetInteger(TTdbDataValue& value, int64_t v) const override;
  int64_t GetInteger(const TTdbDataValue& value) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;

  static std::u16string CalcDefaultEnumNames(int32_t enumCount, char16_t separator, char16_t quote);
  static std::vector<std::u16string> CalcEnumNames(std::u16string_view enumNames, char16_t separator,
                                                   char16_t quote);
  std::u16string FindEnumName(int32_t value) const;   // empty when missing
  int32_t FindEnumValue(std::u16string_view name) const;  // fails when missing
  bool TryFindEnumValue(std::u16string_view name, int32_t& value) const;
  bool HasEnumName(std::u16string_view name) const;
  bool HasItems(const std::vector<TTdbEnumItem>& items) const;
  std::u16string GetEnumName(int32_t index) const;
  int32_t GetEnumValue(int32_t index) const;

 private:
  std::string DisplayName() const;
  std::u16string FName;
  bool FFlags;
  std::vector<TTdbEnumItem> FEnumItems;
  // A non-nullable enumeration with an item of value 0: the stored 0 is that
  // item, not NULL.
  bool FZeroIsItem = false;
};

class TTdbGuidType : public TTdbDataType {
 public:
  TTdbGuidType(bool nullable, int16_t level) : TTdbDataType(ctGuid, nullable, level) {}
  int16_t GetDataSize() const override { return int16_t(16 + (GetHasNullByte() ? 1 : 0)); }
  bool GetHasNullByte() const override { return FNullable; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetGuid(TTdbDataValue& value, const TTdbGuid& v) const override;
  TTdbGuid GetGuid(const TTdbDataValue& value) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;
};

class TTdbDateTimeType : public TTdbDataType {
 public:
  TTdbDateTimeType(int16_t columnType, bool nullable, int16_t precision, bool hasNullByte, int16_t level)
      : TTdbDataType(columnType, nullable, level), FPrecision(precision), FHasNullByte(hasNullByte) {}
  int16_t GetPrecision() const { return FPrecision; }
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override { return FHasNullByte; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetTime(TTdbDataValue& value, int64_t ticks) const override;
  int64_t GetTime(const TTdbDataValue& value) const override;
  void SetDate(TTdbDataValue& value, int32_t date) const override;
  int32_t GetDate(const TTdbDataValue& value) const override;
  void SetTimeStamp(TTdbDataValue& value, TTdbTimeStamp v) const override;
  TTdbTimeStamp GetTimeStamp(const TTdbDataValue& value) const override;
  void SetDouble(TTdbDataValue& value, double v) const override;
  double GetDouble(const TTdbDataValue& value) const override;
  void SetInteger(TTdbDataValue& value, int64_t v) const override;
  bool CanCompareTo(const TTdbDataType* other) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  void ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;
  const TTdbDataType* GetSuperType(const TTdbDataType* other) const override;
  const TTdbDataType* GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                            const TTdbDataType* type2) const override;
  void CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                     TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                     const TTdbDataType* resultType) const override;

 private:
  int16_t FPrecision;
  bool FHasNullByte;
};

class TTdbCharType : public TTdbDataType {
 public:
  TTdbCharType(bool nullable, int16_t level) : TTdbDataType(ctChar, nullable, level) {}
  int16_t GetDataSize() const override { return int16_t(1 + (GetHasNullByte() ? 1 : 0)); }
  bool GetHasNullByte() const override { return FNullable; }
  std::string GetSqlName() const override;
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetAnsiString(TTdbDataValue& value, std::string_view str) const override;
  std::string GetAnsiString(const TTdbDataValue& value) const override;
  void SetWideString(TTdbDataValue& value, std::u16string_view str) const override;
  std::u16string GetWideString(const TTdbDataValue& value) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;

 private:
  uint8_t ReadByte(const TTdbDataValue& value) const;
  void WriteByte(TTdbDataValue& value, uint8_t b) const;
};

// Strings. A reference cell points at the stored image: the null flag where
// the type has one (first byte at levels 6+, last byte below), the length
// prefix (SizeByteCount bytes), then MaxLength characters. An inline cell owns
// a buffer: present flag, 32-bit length, characters. Memo kinds hold their text
// inline only; in a record they are a 4-byte reference into the blob file,
// which this layer cannot read (the table does).
class TTdbStringType : public TTdbDataType {
 public:
  int32_t GetMaxLength() const { return FMaxLength; }
  const std::u16string& GetCollationName() const { return FCollationName; }
  uint32_t GetLocaleId() const { return FLocaleId; }
  TTdbStrCmpOptions GetStrCmpOptions() const { return FStrCmpOptions; }
  const TTdbCollation& GetCollation() const { return *FCollation; }
  bool IsWide() const { return FColumnType == ctWideString || FColumnType == ctWideMemo; }
  bool IsMemo() const { return FColumnType == ctMemo || FColumnType == ctWideMemo; }
  int GetSizeByteCount() const;
  int CharSize() const { return IsWide() ? 2 : 1; }

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override { return FNullable && !IsMemo(); }
  std::string GetSqlName() const override;
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  int32_t GetSize(const TTdbDataValue& value) const override;
  void CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const override;
  void CopyInto(const TTdbDataValue& value, TTdbDataValue& other, TTdbByteStore& store) const override;
  // Characters already in this type's width (cut to MaxLength), kept in `store`:
  // the cell borrows them (see CopyInto).
  void SetCharsIn(TTdbDataValue& value, std::span<const uint8_t> chars, TTdbByteStore& store) const;
  void Assign(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetAnsiString(TTdbDataValue& value, std::string_view str) const override;
  void SetAnsiStringRef(TTdbDataValue& value, std::string_view stored) const override;
  std::string GetAnsiString(const TTdbDataValue& value) const override;
  void SetWideString(TTdbDataValue& value, std::u16string_view str) const override;
  std::u16string GetWideString(const TTdbDataValue& value) const override;
  bool CanCompareTo(const TTdbDataType* other) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertTo(const TTdbDataType* other, bool explicitly) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  void ConvertTo(const TTdbDataValue& value, TTdbDataValue& other, const TTdbDataType* otherType) const override;
  void ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;
  const TTdbDataType* GetSuperType(const TTdbDataType* other) const override;
  const TTdbDataType* GetResultDataType(TTdbDataUnaryOperator op) const override;
  const TTdbDataType* GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                            const TTdbDataType* type2) const override;
  void CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                     TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                     const TTdbDataType* resultType) const override;
  void CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                     const TTdbDataType* argumentType) const override;

  void SetLength(TTdbDataValue& value, int32_t length) const;
  int32_t GetLength(const TTdbDataValue& value) const;
  int32_t GetLength(const uint8_t* image) const;
  // Append one 0 character (an upper search bound for the prefix) when there is room.
  void GetMaximumFill(TTdbDataValue& value) const;
  // LIKE with this type's collation; NULL on either side does not match.
  bool Matches(const TTdbDataValue& value, const TTdbDataValue& pattern, const TTdbDataType* patternType,
               char16_t multiJoker, char16_t singleJoker, char16_t escape) const;

  // The characters of the value (8-bit units or UTF-16 units as bytes), where
  // they lie: valid until the value changes.
  std::span<const uint8_t> Chars(const TTdbDataValue& value) const;

  static bool IsSupportedCollation(const std::u16string& collationName);
  static int32_t CalcMaxLength(int16_t columnType, bool nullable, int32_t size, int16_t level);

 protected:
  TTdbStringType(int16_t columnType, bool nullable, int32_t maxLength, std::u16string collationName,
                 int16_t level);
  // Store characters (already in this type's width), truncating to MaxLength.
  void StoreChars(TTdbDataValue& value, std::span<const uint8_t> part1, std::span<const uint8_t> part2 = {}) const;
  uint8_t* Image(const TTdbDataValue& value) const;
  // Makes `value` a borrowed cell of this type over an inline image in a store.
  void BorrowImage(TTdbDataValue& value, uint8_t* image, uint32_t size) const;
  int PrefixOffset() const { return FPrefixPos; }
  int CharsOffset() const { return FPrefixPos + FPrefixWidth; }
  bool ImageIsNull(const TTdbDataValue& value) const;

 private:
  // Layout of the stored image, fixed at construction (hot in comparisons).
  bool FHasFlag = false;
  int FFlagPos = 0;
  int FPrefixPos = 0;
  int FPrefixWidth = 1;
  int32_t FMaxLength;
  std::u16string FCollationName;
  uint32_t FLocaleId;
  TTdbStrCmpOptions FStrCmpOptions;
  const TTdbCollation* FCollation;  // interned, process-wide
};

class TTdbAnsiStringType : public TTdbStringType {
 public:
  TTdbAnsiStringType(int16_t columnType, bool nullable, int32_t maxLength, std::u16string collationName,
                     int16_t level)
      : TTdbStringType(columnType, nullable, maxLength, std::move(collationName), level) {}
};

class TTdbWideStringType : public TTdbStringType {
 public:
  TTdbWideStringType(int16_t columnType, bool nullable, int32_t maxLength, std::u16string collationName,
                     int16_t level)
      : TTdbStringType(columnType, nullable, maxLength, std::move(collationName), level) {}
  const char16_t* GetCharPtr(const TTdbDataValue& value) const;
};

class TTdbBinaryType : public TTdbDataType {
 public:
  TTdbBinaryType(int16_t columnType, bool nullable, int32_t maxSize, int16_t level)
      : TTdbDataType(columnType, nullable, level), FMaxLength(maxSize) {}
  int32_t GetMaxSize() const { return FMaxLength; }
  int16_t GetDataSize() const override { return 4; }
  std::string GetSqlName() const override { return "LONGVARBINARY"; }
  std::string GetTplName() const override { return "Blob"; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  int32_t GetSize(const TTdbDataValue& value) const override;
  void CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
  void SetBytes(TTdbDataValue& value, std::span<const uint8_t> part1, std::span<const uint8_t> part2) const override;
  std::vector<uint8_t> GetBytes(const TTdbDataValue& value) const override;
  int CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                TTdbStrCmpOptions options) const override;
  bool CanConvertFrom(const TTdbDataType* other, bool explicitly) const override;
  std::u16string ConvertToString(const TTdbDataValue& value) const override;
  void ConvertFromString(TTdbDataValue& value, std::u16string_view str) const override;

 private:
  int32_t FMaxLength;
};

class TTdbRelationType : public TTdbDataType {
 public:
  explicit TTdbRelationType(bool nullable, int16_t level) : TTdbDataType(ctRelation, nullable, level) {}
  int16_t GetDataSize() const override { return 0; }
  void GetDefault(TTdbDataValue& value) const override;
  void GetMaximum(TTdbDataValue& value) const override;
  void GetMinimum(TTdbDataValue& value) const override;
  bool IsNull(const TTdbDataValue& value) const override;
  void SetNull(TTdbDataValue& value) const override;
};

// Storing a text into an 8-bit value (a Char, an 8-bit string or memo) turns each
// character its code page lacks into "?": a loss nothing would report. Raises
// error 44 naming the column and the first such character; types that hold any
// text let every text pass.
void CheckTextFits(const TTdbDataType& type, std::u16string_view text, std::u16string_view columnName);

}  // namespace tdb
