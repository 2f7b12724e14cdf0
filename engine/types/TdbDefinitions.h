// Column, key and table definitions.
//
// The structure of a table: column definitions (name, interned data type,
// option bits, size and packed position), the ordered column list, index and
// sort definitions with their specification text and 50-byte vector form,
// candidate keys, check constraints, foreign keys and user type definitions.
// Calculations (computed columns, defaults, expression indexes) and conditions
// (checks) are held as abstract objects; the expression evaluator supplies the
// concrete classes.
//
// Ownership: a definition owns its calculation or condition and a list owns its
// definitions; data types are shared, interned and never owned. Definitions are
// plain single-thread objects: one session builds or reads them at a time.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TdbData.h"
#include "TdbServices.h"  // TTdbExpressionSyntax

namespace tdb {

// Column option bits.
enum TTdbColumnOption : uint32_t {
  tcoCalculation = 1,     // the expression is a calculation, not a default value
  tcoValueRange = 2,      // levels below 5: the column carries a stored value range
  tcoAppendOnly = 4,      // the calculation runs when a record is appended only
  tcoNullByte = 8,        // the stored image has a null flag byte
  tcoNullable = 32,       // the column accepts NULL
  tcoUniqueIdInfo = 64,   // RecordId columns: unique-id information
};

enum TTdbCalculationPurpose : uint8_t { clpInitialization = 1, clpAppending = 2, clpUpdating = 4 };
using TTdbCalculationPurposes = uint8_t;

enum TTdbPrepareOption : uint8_t {
  tpoLocalFormats = 1,
  tpoCaseInsensitive = 2,
  tpoUseJokers = 4,
  tpoNativeJokers = 8,
};
using TTdbPrepareOptions = uint8_t;

using TTdbRltnIdxSet = std::bitset<256>;

enum TTdbReferentialAction : uint8_t { traNone, traSetNull, traSetDefault, traCascade };

// An in-process byte stream for handing definitions between objects (not a
// file format: the type reference it carries is valid in this process only).
class TTdbMemoryStream {
 public:
  void WriteInt(int64_t value, int bytes);
  int64_t ReadInt(int bytes);  // raises an engine error past the end
  void WriteString(std::u16string_view text);
  std::u16string ReadString();
  const std::vector<uint8_t>& GetBytes() const { return FBytes; }
  void Rewind() { FPos = 0; }

 private:
  std::vector<uint8_t> FBytes;
  size_t FPos = 0;
};

// An expression evaluated for a record (computed column, default value,
// expression index). Concrete classes belong to the expression evaluator.
class TTdbCalculation {
 public:
  explicit TTdbCalculation(std::u16string source) : FSource(std::move(source)) {}
  virtual ~TTdbCalculation() = default;
  virtual TTdbExpressionSyntax GetKind() const = 0;
  virtual std::unique_ptr<TTdbCalculation> Clone() const = 0;
  virtual void Prepare(uint8_t rltnIdx, TTdbPrepareOptions options) = 0;
  virtual void Unprepare() = 0;
  virtual bool IsSame(const TTdbCalculation& other) const = 0;
  virtual void Calculate(TTdbDataValue& result) = 0;
  virtual void Calculate(uint8_t rltnIdx, const uint8_t* recBuffer, TTdbDataValue& result) = 0;

  const std::u16string& GetSource() const { return FSource; }
  const TTdbRltnIdxSet& GetUsedRelations() const { return FUsedRelations; }
  const TTdbDataType* GetResultType() const { return FResultType; }
  void ForceResultType(const TTdbDataType* dataType) { FResultType = dataType; }

 protected:
  std::u16string FSource;
  TTdbRltnIdxSet FUsedRelations;
  const TTdbDataType* FResultType = nullptr;
};

// A search condition (check constraints).
class TTdbCondition {
 public:
  explicit TTdbCondition(std::u16string source) : FSource(std::move(source)) {}
  virtual ~TTdbCondition() = default;
  virtual TTdbExpressionSyntax GetSyntax() const = 0;
  virtual std::unique_ptr<TTdbCondition> Clone() const = 0;
  virtual void Prepare(const TTdbRltnIdxSet& availableRltnIdxs, uint8_t primaryRltnIdx,
                       TTdbPrepareOptions options) = 0;
  virtual void Unprepare() = 0;
  virtual bool Evaluate() = 0;
  virtual bool Evaluate(const TTdbRltnIdxSet& rltnIdxs) = 0;
  // Returns an index number (255: none) and fills the two key bounds.
  virtual uint8_t FindBestIndexAndBounds(uint8_t rltnIdx, std::vector<uint8_t>& lowerBound,
                                         std::vector<uint8_t>& upperBound) = 0;
  virtual bool Evaluate(uint8_t rltnIdx, const uint8_t* recBuffer) = 0;
  const std::u16string& GetSource() const { return FSource; }

 protected:
  std::u16string FSource;
};

// Makes the calculation of an expression index from its source and the table level.
using TTdbCreateIndexCalculation =
    std::function<std::unique_ptr<TTdbCalculation>(const std::u16string& source, int16_t level)>;

// Case-insensitive comparison of definition names.
bool SameDefName(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------------------
// Columns.

class TTdbColumnDef {
 public:
  TTdbColumnDef(std::u16string name, const TTdbDataType* dataType, uint32_t options);
  TTdbColumnDef(const TTdbColumnDef& source);
  TTdbColumnDef& operator=(const TTdbColumnDef&) = delete;
  virtual ~TTdbColumnDef();

  // The column definition of the class the type code asks for (nullptr for codes
  // without one), with bit 3 normalised to the type.
  static std::unique_ptr<TTdbColumnDef> CreateColumnDef(std::u16string name, const TTdbDataType* dataType,
                                                        uint32_t options);
  static std::unique_ptr<TTdbColumnDef> CreateStringColumnDef(std::u16string name, const TTdbDataType* dataType,
                                                              uint32_t options, std::u16string collationName);
  static bool MayBeNullable(int16_t columnType, int16_t tableLevel);
  // Reads a definition written by SaveToStream (type reference first).
  static std::unique_ptr<TTdbColumnDef> CreateFromStream(TTdbMemoryStream& s);

  virtual std::unique_ptr<TTdbColumnDef> Clone() const;
  virtual void SetTableLevel(int16_t level);
  virtual void SaveToStream(TTdbMemoryStream& s) const;
  virtual void LoadFromStream(TTdbMemoryStream& s);

  void SetNullable(bool value, int16_t tableLevel);

  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string name) { FName = std::move(name); }
  const TTdbDataType* GetDataType() const { return FDataType; }
  int16_t GetSize() const { return FSize; }
  uint32_t GetOptions() const { return FOptions; }
  void SetOptions(uint32_t options);
  int32_t GetPosition() const { return FPosition; }
  void SetPosition(int32_t position) { FPosition = position; }
  uint8_t GetBaseRltnIdx() const { return FBaseRltnIdx; }
  void SetBaseRltnIdx(uint8_t idx) { FBaseRltnIdx = idx; }
  int16_t GetBaseFieldNo() const { return FBaseFieldNo; }
  void SetBaseFieldNo(int16_t no) { FBaseFieldNo = no; }

  int16_t GetColumnType() const { return FDataType->GetColumnType(); }
  bool GetNullable() const { return FOptions & tcoNullable; }
  bool GetHasNullByte() const { return FOptions & tcoNullByte; }
  std::u16string GetCollation() const;
  uint32_t GetLocaleId() const;
  TTdbStrCmpOptions GetStrCmpOptions() const;
  std::u16string GetCalculationSource() const;
  TTdbCalculationPurposes GetCalculationPurposes() const;
  TTdbCalculation* GetCalculation() const { return FCalculation.get(); }
  void SetCalculation(std::unique_ptr<TTdbCalculation> calculation) { FCalculation = std::move(calculation); }

 protected:
  // Bytes of the value without the null flag byte.
  virtual int16_t ValueSize() const;
  void UpdateSize();
  void ReplaceType(const TTdbDataType* dataType);

  std::unique_ptr<TTdbCalculation> FCalculation;
  std::u16string FName;
  const TTdbDataType* FDataType;
  int16_t FSize = 0;
  uint32_t FOptions;
  int32_t FPosition = 0;
  uint8_t FBaseRltnIdx = 0;
  int16_t FBaseFieldNo = 0;
};

class TTdbTextColumnDef : public TTdbColumnDef {
 public:
  TTdbTextColumnDef(std::u16string name, const TTdbDataType* dataType, uint32_t options,
                    std::u16string collationName = u"");
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  const std::u16string& GetCollationName() const { return FCollationName; }
  int32_t GetMaxLen() const;

 protected:
  int16_t ValueSize() const override;

 private:
  std::u16string FCollationName;
};

class TTdbNumberColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  int16_t GetPrecision() const;
  int16_t GetScale() const;
  void SetScale(int16_t scale);
  void SaveToStream(TTdbMemoryStream& s) const override;
  void LoadFromStream(TTdbMemoryStream& s) override;
};

class TTdbTimeColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  int16_t GetPrecision() const;
  void SaveToStream(TTdbMemoryStream& s) const override;
  void LoadFromStream(TTdbMemoryStream& s) override;

 protected:
  int16_t ValueSize() const override;
};

class TTdbEnumColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  std::u16string CalcEnumValueList(std::u16string_view separator) const;
  // A single character with code 1 to 15 is the value itself; otherwise a name.
  int32_t GetEnumValue(std::u16string_view enumText) const;
  void SaveToStream(TTdbMemoryStream& s) const override;
  void LoadFromStream(TTdbMemoryStream& s) override;
};

class TTdbRecordIdColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  const std::u16string& GetIndexSpec() const { return FIndexSpec; }
  void SetIndexSpec(std::u16string spec) { FIndexSpec = std::move(spec); }
  int32_t GetStartValue() const { return FStartValue; }
  void SetStartValue(int32_t value) { FStartValue = value; }
  bool GetUniqueIdInfo() const { return FOptions & tcoUniqueIdInfo; }
  void SaveToStream(TTdbMemoryStream& s) const override;
  void LoadFromStream(TTdbMemoryStream& s) override;

 private:
  std::u16string FIndexSpec;
  int32_t FStartValue = 1;
};

// Link (10) and Relation (12) columns.
class TTdbAdlColumnDef : public TTdbColumnDef {
 public:
  using TTdbColumnDef::TTdbColumnDef;
  std::unique_ptr<TTdbColumnDef> Clone() const override;
  const std::u16string& GetLinkedTable() const { return FLinkedTable; }  // "@": the table itself
  void SetLinkedTable(std::u16string table) { FLinkedTable = std::move(table); }
  int32_t GetStartValue() const { return 1; }
  uint8_t LinkedRltnIdx = 0;
  uint8_t RelatedRltnIdx = 0;
  uint8_t LinkIndexNo = 255;
  int16_t LinkColumnNo = 0;
  void SaveToStream(TTdbMemoryStream& s) const override;
  void LoadFromStream(TTdbMemoryStream& s) override;

 private:
  std::u16string FLinkedTable;
};

class TTdbColumnDefs {
 public:
  int32_t Count() const { return int32_t(FColumns.size()); }
  int32_t RecordSize() const;
  int32_t Add(std::unique_ptr<TTdbColumnDef> columnDef);
  int32_t Add(std::u16string name, const TTdbDataType* dataType, uint32_t options);
  void Delete(int32_t index);
  void Replace(int32_t index, std::unique_ptr<TTdbColumnDef> columnDef);
  void Clear() { FColumns.clear(); }
  int32_t Find(std::u16string_view name) const;   // -1 when missing
  TTdbColumnDef* FindFirst(int16_t columnType) const;
  TTdbColumnDef* GetColumnDef(int32_t index) const;
  // Recomputes the positions from `index` on, after a column's size changed.
  void ColumnDefChanged(int32_t index);

 private:
  std::vector<std::unique_ptr<TTdbColumnDef>> FColumns;
};

// ---------------------------------------------------------------------------
// Named definitions.

class TTdbNamedDef {
 public:
  explicit TTdbNamedDef(std::u16string name) : FName(std::move(name)) {}
  virtual ~TTdbNamedDef() = default;
  virtual std::unique_ptr<TTdbNamedDef> Clone() const = 0;
  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string name) { FName = std::move(name); }

 protected:
  std::u16string FName;
};

class TTdbNamedDefs {
 public:
  int32_t Count() const { return int32_t(FDefs.size()); }
  void Add(std::unique_ptr<TTdbNamedDef> def) { FDefs.push_back(std::move(def)); }
  TTdbNamedDef* FindByName(std::u16string_view name) const;
  bool DeleteByName(std::u16string_view name);
  TTdbNamedDef* GetNamedDef(int32_t index) const;

 private:
  std::vector<std::unique_ptr<TTdbNamedDef>> FDefs;
};

struct TTdbSortLevel {
  int8_t ColumnType = 0;
  int16_t ColumnNo = 0;  // 1-based; 0 for an expression or an unknown column
  int16_t Size = 0;      // key bytes of the level
  bool Descending = false;
};

// Index or sort definition.
class TTdbSortDef : public TTdbNamedDef {
 public:
  static constexpr int KMaxLevels = 256;
  static constexpr int KVectorSize = 50;

  explicit TTdbSortDef(std::u16string name);
  TTdbSortDef(const TTdbSortDef& source);
  // An expression index with one level taking the result type of the calculation.
  TTdbSortDef(std::u16string name, std::unique_ptr<TTdbCalculation> calculation, bool unique);
  TTdbSortDef(std::u16string name, std::u16string source, bool unique, bool calculated);

  std::unique_ptr<TTdbNamedDef> Clone() const override;
  void Clear();

  bool IsUnique = false;
  bool IsVarSize = false;
  bool IsCalculated = false;
  int16_t LevelCount = 0;
  TTdbSortLevel Items[KMaxLevels];

  int32_t GetSize() const { return FSize; }
  void SetSize(int32_t size) { FSize = size; }
  TTdbCalculation* GetCalculation() const { return FCalculation.get(); }
  void SetCalculation(std::unique_ptr<TTdbCalculation> calculation) { FCalculation = std::move(calculation); }
  std::u16string GetSource() const;

  // Reads an index specification ("-NEV, ${LATINNEV}:10, 3" or "(expression)").
  // Unknown columns give column number 0 (the opening table rejects them).
  void ParseSpecification(const TTdbColumnDefs& columns, std::u16string_view spec, int16_t level,
                          const TTdbCreateIndexCalculation& createCalculation = {});
  std::u16string CalcSpecification(const TTdbColumnDefs& columns, bool readable, bool fieldNumbers, int withSize,
                                   bool reverse, int16_t level = 6) const;

  bool Covers(const TTdbSortDef& other, bool allowReverse, bool& reverse) const;
  bool Equals(const TTdbSortDef& other, bool allowReverse, bool& reverse) const;

  // Key bytes of an index entry without the record number (fixed-size keys).
  int32_t GetKeySize(int16_t level) const;
  int32_t GetEntrySize(int16_t level) const { return GetKeySize(level) + 4; }
  // Key bytes of the record's key in a variable-size index.
  int32_t CalcVarKeySize(const TTdbColumnDefs& columns, const uint8_t* record) const;

  // The 50-byte vector of index files and old table files.
  void GetVectorData(uint8_t (&vector)[KVectorSize]) const;
  void SetVectorData(const uint8_t (&vector)[KVectorSize], const TTdbCreateIndexCalculation& createIndexCalculation,
                     int16_t level);

 private:
  std::u16string FSource;
  std::unique_ptr<TTdbCalculation> FCalculation;
  int32_t FSize = 4;
};

// Splits a list at `separator` outside brackets and quotes; items are trimmed.
std::vector<std::u16string> SplitDefList(std::u16string_view text, char16_t separator = u',');
// Drops a leading "$" and a wrapping pair of curly brackets.
std::u16string BareColumnName(std::u16string_view item);

struct TTdbKeySpec {
  bool IsPrimaryKey = false;
  std::u16string Name;    // up to 40 characters
  std::u16string Fields;  // up to 255 characters
};

class TTdbCandidateKeyDef : public TTdbNamedDef {
 public:
  TTdbCandidateKeyDef(std::u16string name, std::u16string_view columns, bool isPrimary);
  TTdbCandidateKeyDef(const TTdbCandidateKeyDef& source);
  TTdbCandidateKeyDef& operator=(const TTdbCandidateKeyDef& source);
  std::unique_ptr<TTdbNamedDef> Clone() const override;
  bool IsPrimaryKey() const { return FIsPrimary; }
  void AddColumnName(std::u16string_view name) { FColumnNames.push_back(BareColumnName(name)); }
  const std::u16string& GetColumnName(int32_t index) const { return FColumnNames.at(size_t(index)); }
  int32_t ColumnCount() const { return int32_t(FColumnNames.size()); }
  std::u16string ColumnNamesStr() const;
  std::u16string ColumnNamesTdb() const;
  // Fills the exchange record; false when the name or the field list had to be cut.
  bool GetKeySpec(TTdbKeySpec& keySpec) const;
  TTdbSortDef* IndexDef() const { return FIndexDef.get(); }
  void SetIndexDef(std::unique_ptr<TTdbSortDef> def) { FIndexDef = std::move(def); }

 private:
  bool FIsPrimary;
  std::vector<std::u16string> FColumnNames;
  std::unique_ptr<TTdbSortDef> FIndexDef;
};

class TTdbCheckDef : public TTdbNamedDef {
 public:
  TTdbCheckDef(std::u16string name, std::unique_ptr<TTdbCondition> condition)
      : TTdbNamedDef(std::move(name)), FCondition(std::move(condition)) {}
  std::unique_ptr<TTdbNamedDef> Clone() const override;
  TTdbCondition* GetCondition() const { return FCondition.get(); }

 private:
  std::unique_ptr<TTdbCondition> FCondition;
};

class TTdbTypeDef : public TTdbNamedDef {
 public:
  TTdbTypeDef(std::u16string name, int16_t typeCode, int16_t superTypeCode)
      : TTdbNamedDef(std::move(name)), TypeCode(typeCode), SuperTypeCode(superTypeCode) {}
  std::unique_ptr<TTdbNamedDef> Clone() const override { return std::make_unique<TTdbTypeDef>(*this); }
  int16_t TypeCode;
  int16_t SuperTypeCode;
};

class TTdbForeignKeyDef : public TTdbNamedDef {
 public:
  TTdbForeignKeyDef(std::u16string name, std::vector<std::u16string> columnNames, std::u16string parentTableName,
                    std::vector<std::u16string> parentColumnNames, TTdbReferentialAction updateAction,
                    TTdbReferentialAction deleteAction);
  // The same with comma-separated column lists.
  static std::unique_ptr<TTdbForeignKeyDef> CreateStr(std::u16string name, std::u16string_view columnNames,
                                                      std::u16string parentTableName,
                                                      std::u16string_view parentColumnNames,
                                                      TTdbReferentialAction updateAction,
                                                      TTdbReferentialAction deleteAction);
  std::unique_ptr<TTdbNamedDef> Clone() const override { return std::make_unique<TTdbForeignKeyDef>(*this); }

  void AddColumnName(std::u16string_view name) { FColumnNames.push_back(BareColumnName(name)); }
  void SetColumnNamesTdb(std::u16string_view text);
  void SetParentTableName(std::u16string name) { FParentTableName = std::move(name); }
  void AddParentColumnName(std::u16string_view name) { FParentColumnNames.push_back(BareColumnName(name)); }
  void SetParentColumnNamesTdb(std::u16string_view text);
  void SetUpdateAction(TTdbReferentialAction action) { FUpdateAction = action; }
  void SetDeleteAction(TTdbReferentialAction action) { FDeleteAction = action; }
  const std::u16string& GetColumnName(int32_t index) const { return FColumnNames.at(size_t(index)); }
  const std::u16string& GetParentColumnName(int32_t index) const { return FParentColumnNames.at(size_t(index)); }
  int32_t ColumnCount() const { return int32_t(FColumnNames.size()); }
  const std::u16string& GetParentTableName() const { return FParentTableName; }
  TTdbReferentialAction GetUpdateAction() const { return FUpdateAction; }
  TTdbReferentialAction GetDeleteAction() const { return FDeleteAction; }

  uint8_t ChildIndexNo = 255;    // resolved when the table opens
  uint8_t ParentRltnIdx = 0;
  uint8_t ParentIndexNo = 255;

 private:
  std::vector<std::u16string> FColumnNames;
  std::u16string FParentTableName;
  std::vector<std::u16string> FParentColumnNames;
  TTdbReferentialAction FUpdateAction;
  TTdbReferentialAction FDeleteAction;
};

}  // namespace tdb
