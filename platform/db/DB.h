// The dataset framework: datasets with a ring of record buffers, fields of every
// kind, data sources and data links that tell views about changes, connections
// with registered client datasets, query parameters with their ":name" parser, and
// the database error with its standard texts. UI-free; the data-aware controls
// and the engine's components stand on it.
//
// A dataset subclass supplies the cursor: the Internal* hooks, GetRecord (current,
// next, prior into a buffer, answering BOF/EOF), bookmarks kept in its buffers,
// and the field data of a buffer in the native formats below. The base keeps the
// buffers, the state machine (browse, edit, insert, calc fields, filter, ...),
// BOF/EOF, scrolling and the notification of data sources.
//
// Native field buffers (what GetFieldData fills and SetFieldData takes):
//   string, wide string, fixed char, GUID: UTF-16 code units, zero-terminated,
//     (Size + 1) units; text is UTF-16 throughout the framework;
//   small integer, word: 2 bytes; integer, auto-increment: 4; byte, short: 1;
//     large integer: 8; boolean: 2 bytes (0 or 1);
//   float, currency, BCD: a double;
//   date: int32 days, 1 = 1 January 0001; time: int32 milliseconds since midnight;
//   date-time: a double, milliseconds since 1 January 0001 (0 = no value);
//   memo, blob and graphic fields have no native buffer: GetFieldData with no
//     buffer answers only whether a value is present, the bytes travel through
//     CreateBlobStream.
//
// Ownership: a dataset owns its fields and field definitions; data sources,
// links and connections are borrowed by whoever points at them, and each side
// detaches itself from the other when destroyed. A class deriving from TDataSet
// must close the dataset in its own destructor (the base destructor can no longer
// reach the derived hooks). One thread (the user interface's) uses a dataset, its
// sources and its links.
#pragma once

#include "Classes.h"
#include "TdbCommon.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db {

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

// ---------------------------------------------------------------------------
// Errors and the standard texts.

class EDatabaseError : public tdb::Exception {
 public:
  using Exception::Exception;
};

// A silent exception: the operation it leaves stops, and the application's
// exception display shows nothing for it.
class EAbort : public tdb::Exception {
 public:
  EAbort() : Exception(u"Operation aborted") {}
};

[[noreturn]] void DatabaseError(std::u16string_view message);
[[noreturn]] void DatabaseErrorFmt(std::u16string_view format,
                                   std::initializer_list<tdb::TdbFormatArg> args);

inline constexpr std::u16string_view SFieldNotFound = u"Field '%s' not found";
inline constexpr std::u16string_view SDataSetClosed = u"Cannot perform this operation on a closed dataset";
inline constexpr std::u16string_view SDataSetOpen = u"Cannot perform this operation on an open dataset";
inline constexpr std::u16string_view SDataSetEmpty = u"Cannot perform this operation on an empty dataset";
inline constexpr std::u16string_view SDataSetReadOnly = u"Cannot modify a read-only dataset";
inline constexpr std::u16string_view SNotEditing = u"Dataset not in edit or insert mode";
inline constexpr std::u16string_view SFieldRequired = u"Field '%s' must have a value";
inline constexpr std::u16string_view SFieldReadOnly = u"Field '%s' cannot be modified";
inline constexpr std::u16string_view SFieldAccessError = u"Cannot access field '%s' as type %s";
inline constexpr std::u16string_view SFieldRangeError =
    u"%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr std::u16string_view SInvalidValue = u"'%s' is not a valid value for field '%s'";
inline constexpr std::u16string_view SDuplicateFieldName = u"Duplicate field name '%s'";
inline constexpr std::u16string_view SRecordNotFound = u"Record not found";
inline constexpr std::u16string_view SRecordNumberNotFound = u"Record %d not found";
inline constexpr std::u16string_view SRecordDeleted = u"This record has been deleted";
inline constexpr std::u16string_view SParameterNotFound = u"Parameter '%s' not found";
inline constexpr std::u16string_view SCircularDataLink = u"Circular datalinks are not allowed";
inline constexpr std::u16string_view SNotSupported = u"Operation not supported";
inline constexpr std::u16string_view SDisconnectedDatabase =
    u"Cannot perform this action on a disconnected database";

// Names compare without regard to the case of ASCII letters.
bool SameText(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------------------
// Values.

using TBlobData = std::string;          // raw bytes
using TBookmark = std::vector<std::byte>;
using TRecordBuffer = std::byte*;
using TDateTime = double;               // days since 30 December 1899, time as the fraction

// A date-time held by a variant (a double would be a number).
struct TVarDate {
  TDateTime Value = 0;
  bool operator==(const TVarDate&) const = default;
};
// Null, Boolean, integer, float, date-time, text, bytes.
using TVariant =
    std::variant<std::monostate, bool, std::int64_t, double, TVarDate, std::u16string, TBlobData>;
inline bool VarIsNull(const TVariant& value) { return std::holds_alternative<std::monostate>(value); }

// Conversions between TDateTime and the native date, time and time-stamp values.
std::int32_t DateTimeToDays(TDateTime value);          // days since 1.1.0001, 1-based
std::int32_t DateTimeToTimeMs(TDateTime value);        // milliseconds since midnight
TDateTime DaysToDateTime(std::int32_t days);
TDateTime TimeMsToDateTime(std::int32_t ms);
double DateTimeToTimeStampMs(TDateTime value);
TDateTime TimeStampMsToDateTime(double ms);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int ms = 0);
// Days since 1 January 1970 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, int& year, int& month, int& day);
struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, Ms;
};
TDateTimeParts DecodeDateTime(TDateTime value);

// ---------------------------------------------------------------------------
// Enumerations.

enum TDataSetState : std::uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};

enum TDataEvent : std::uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
  deFocusControl, deConnectChange
};

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TResyncMode : unsigned { rmExact = 1, rmCenter = 2 };
enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };
enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum TFilterOption : unsigned { foCaseInsensitive = 1, foNoPartialCompare = 2 };
enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };

enum TFieldType : std::uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd, ftFixedWideChar, ftWideMemo,
  ftOraTimeStamp, ftOraInterval, ftLongWord, ftShortint, ftByte, ftExtended
};

// The name of a field type as error texts give it ("String", "Integer", ...).
std::u16string_view FieldTypeName(TFieldType type);
bool IsBlobType(TFieldType type);

// ---------------------------------------------------------------------------
// Field definitions: the columns a dataset's cursor delivers.

class TFieldDef {
 public:
  std::u16string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  int FieldNo = 0;          // 1-based column number in the cursor
  bool Required = false;
  bool ReadOnly = false;
  bool InternalCalcField = false;
};

class TFieldDefs {
 public:
  TFieldDef& Add(std::u16string_view name, TFieldType type, int size = 0, bool required = false);
  void Clear() { FItems.clear(); }
  int GetCount() const { return static_cast<int>(FItems.size()); }
  TFieldDef& Get(int index) const { return *FItems.at(static_cast<std::size_t>(index)); }
  TFieldDef* Find(std::u16string_view name) const;  // case-insensitive; nullptr when none
  int IndexOf(std::u16string_view name) const;

 private:
  std::vector<std::unique_ptr<TFieldDef>> FItems;
};

// ---------------------------------------------------------------------------
// Fields.

// One column of a dataset as seen through its active record. Typed getters convert
// where the kind allows, and raise "Cannot access field '%s' as type %s" where it
// does not. Setters require the dataset to be in an editing state.
class TField {
 public:
  explicit TField(TFieldType dataType, int size = 0);
  virtual ~TField();
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* GetDataSet() const { return FDataSet; }
  const std::u16string& GetFieldName() const { return FFieldName; }
  void SetFieldName(std::u16string_view name) { FFieldName = name; }
  std::u16string GetDisplayLabel() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  void SetDisplayLabel(std::u16string_view label) { FDisplayLabel = label; }
  std::u16string GetDisplayName() const { return GetDisplayLabel(); }
  TFieldType GetDataType() const { return FDataType; }
  int GetSize() const { return FSize; }
  void SetSize(int size) { FSize = size; }
  int GetFieldNo() const { return FFieldNo; }
  void SetFieldNo(int fieldNo) { FFieldNo = fieldNo; }
  TFieldKind GetFieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind kind) { FFieldKind = kind; }
  bool GetCalculated() const { return FFieldKind == fkCalculated || FFieldKind == fkLookup; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool GetRequired() const { return FRequired; }
  void SetRequired(bool value) { FRequired = value; }
  bool GetVisible() const { return FVisible; }
  void SetVisible(bool value) { FVisible = value; }
  int GetDisplayWidth() const;
  void SetDisplayWidth(int value) { FDisplayWidth = value; }
  int GetIndex() const;
  // Where a calculated field lies in the calculated-fields area (set by BindFields).
  int GetOffset() const { return FOffset; }
  void SetOffset(int offset) { FOffset = offset; }
  bool GetModified() const { return FModified; }
  void SetModified(bool value) { FModified = value; }
  // Bytes of the native buffer (0 for blob kinds).
  virtual int GetDataSize() const;
  virtual bool IsBlob() const { return false; }
  bool GetCanModify() const;

  bool IsNull() const;
  void Clear();  // sets the value to null

  virtual std::u16string GetAsString() const;
  virtual void SetAsString(std::u16string_view value);
  virtual std::int32_t GetAsInteger() const;
  virtual void SetAsInteger(std::int32_t value);
  virtual std::int64_t GetAsLargeInt() const;
  virtual void SetAsLargeInt(std::int64_t value);
  virtual double GetAsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual TBlobData GetAsBytes() const;
  virtual void SetAsBytes(const TBlobData& value);
  virtual TVariant GetAsVariant() const;
  virtual void SetAsVariant(const TVariant& value);
  virtual std::u16string GetDisplayText() const { return GetAsString(); }

  // Called after the value changed (OnChange) and before a value is stored
  // (OnValidate, which may raise).
  // OnValidate runs before the dataset stores a value (the new value is not yet
  // visible); it refuses by raising. OnChange runs after the value changed.
  std::function<void(TField&)> OnChange;
  std::function<void(TField&)> OnValidate;

 protected:
  friend class TDataSet;
  // Reads the active record's native value; false for null.
  bool GetData(void* buffer) const;
  // Stores a native value (nullptr: null) after validation.
  void SetData(const void* buffer);
  [[noreturn]] void AccessError(std::u16string_view typeName) const;
  [[noreturn]] void RangeError(double value, double min, double max) const;
  void CheckCanWrite() const;
  virtual void Changed();

 private:
  TDataSet* FDataSet = nullptr;
  std::u16string FFieldName;
  std::u16string FDisplayLabel;
  TFieldType FDataType;
  int FSize;
  int FFieldNo = 0;
  int FOffset = 0;
  int FDisplayWidth = 0;
  TFieldKind FFieldKind = fkData;
  bool FReadOnly = false;
  bool FRequired = false;
  bool FVisible = true;
  bool FModified = false;
};

// Text of up to Size characters (ftString, ftFixedChar, ftGuid, ftWideString).
class TStringField : public TField {
 public:
  explicit TStringField(int size = 20, TFieldType type = ftString) : TField(type, size) {}
  int GetDataSize() const override { return (GetSize() + 1) * 2; }
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view value) override;
  std::int32_t GetAsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  std::int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double GetAsFloat() const override;
  void SetAsFloat(double value) override;
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TVariant GetAsVariant() const override;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(int size = 20) : TStringField(size, ftWideString) {}
};

class TGuidField : public TStringField {
 public:
  TGuidField() : TStringField(38, ftGuid) {}
};

// Integer kinds: small integer, word, integer, auto-increment, byte, short integer
// and large integer share one class; the data type decides width and range.
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TFieldType type = ftInteger) : TField(type) {}
  int GetDataSize() const override;
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view value) override;
  std::int32_t GetAsInteger() const override;
  void SetAsInteger(std::int32_t value) override { SetAsLargeInt(value); }
  std::int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
  void SetAsFloat(double value) override;
  TVariant GetAsVariant() const override;
  std::int64_t GetMinValue() const;
  std::int64_t GetMaxValue() const;
};

class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(ftSmallint) {}
};
class TWordField : public TIntegerField {
 public:
  TWordField() : TIntegerField(ftWord) {}
};
class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(ftAutoInc) { SetReadOnly(true); }
};
class TByteField : public TIntegerField {
 public:
  TByteField() : TIntegerField(ftByte) {}
};
class TLargeintField : public TIntegerField {
 public:
  TLargeintField() : TIntegerField(ftLargeint) {}
};

// Float, currency and BCD values (held as a double).
class TFloatField : public TField {
 public:
  explicit TFloatField(TFieldType type = ftFloat) : TField(type) {}
  int GetDataSize() const override { return sizeof(double); }
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view value) override;
  std::int32_t GetAsInteger() const override;
  std::int64_t GetAsLargeInt() const override;
  void SetAsInteger(std::int32_t value) override { SetAsFloat(value); }
  void SetAsLargeInt(std::int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  double GetAsFloat() const override;
  void SetAsFloat(double value) override;
  TVariant GetAsVariant() const override;
  int GetPrecision() const { return FPrecision; }
  void SetPrecision(int value) { FPrecision = value; }

 private:
  int FPrecision = 15;
};

class TCurrencyField : public TFloatField {
 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};

class TBooleanField : public TField {
 public:
  TBooleanField() : TField(ftBoolean) {}
  int GetDataSize() const override { return 2; }
  std::u16string GetAsString() const override;  // "True", "False", "" for null
  void SetAsString(std::u16string_view value) override;
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool value) override;
  std::int32_t GetAsInteger() const override { return GetAsBoolean() ? 1 : 0; }
  TVariant GetAsVariant() const override;
};

// Date, time and date-time values.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TFieldType type = ftDateTime) : TField(type) {}
  int GetDataSize() const override;
  std::u16string GetAsString() const override;  // "yyyy-mm-dd hh:nn:ss[.zzz]", parts by kind
  void SetAsString(std::u16string_view value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  double GetAsFloat() const override { return GetAsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  TVariant GetAsVariant() const override;
};

class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(ftTime) {}
};

// Memo, wide memo, blob and graphic values: whole byte strings read and written
// through the dataset's blob streams. A memo's bytes are text in code page 1252
// here (a dataset with another code page overrides the text getters); a wide
// memo's bytes are UTF-16LE.
class TBlobField : public TField {
 public:
  explicit TBlobField(TFieldType type = ftBlob) : TField(type) {}
  int GetDataSize() const override { return 0; }
  bool IsBlob() const override { return true; }
  std::int64_t GetBlobSize() const;
  TBlobData GetAsBytes() const override;
  void SetAsBytes(const TBlobData& value) override;
  std::u16string GetAsString() const override;
  void SetAsString(std::u16string_view value) override;
  TVariant GetAsVariant() const override;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
};

class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(ftMemo) {}
};
class TWideMemoField : public TBlobField {
 public:
  TWideMemoField() : TBlobField(ftWideMemo) {}
};
class TGraphicField : public TBlobField {
 public:
  TGraphicField() : TBlobField(ftGraphic) {}
};

// A new field object for a field type: the dataset's GetFieldClass answers one.
using TFieldClass = std::function<std::unique_ptr<TField>()>;
TFieldClass DefaultFieldClass(TFieldType type);

// ---------------------------------------------------------------------------
// The dataset.

class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string_view name) { FName = name; }

  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool GetActive() const { return FState != dsInactive && FState != dsOpening; }
  void SetActive(bool value);
  TDataSetState GetState() const { return FState; }

  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  bool GetBOF() const { return FBOF; }
  bool GetEOF() const { return FEOF; }
  bool IsEmpty() const { return GetActive() && FRecordCount == 0 && FState != dsInsert; }
  virtual int GetRecordCount();
  virtual int GetRecNo();
  virtual void SetRecNo(int value);
  // Whether RecNo and RecordCount say where the cursor is (a scroll bar can then
  // show it); a subclass without sequence numbers answers false.
  virtual bool IsSequenced();
  // Copies the active record into `buffer` when there is one.
  virtual bool GetCurrentRecord(TRecordBuffer buffer);
  void Refresh();
  void Resync(unsigned mode);

  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();
  bool GetModified() const { return FModified; }
  void SetModified(bool value) { FModified = value; }
  virtual bool GetCanModify();

  bool BookmarkAvailable() const;
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // Negative, 0 or positive as `a` comes before, with or after `b`; an empty
  // bookmark comes first.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  int GetFieldCount() const { return static_cast<int>(FFields.size()); }
  TField& GetField(int index) const { return *FFields.at(static_cast<std::size_t>(index)); }
  TField* FindField(std::u16string_view name) const;  // case-insensitive
  TField& FieldByName(std::u16string_view name) const;
  // Adds a persistent field (owned from now on); open datasets refuse.
  TField& AddField(std::unique_ptr<TField> field);
  TFieldDefs& GetFieldDefs() { return FFieldDefs; }
  void ClearFields();

  bool GetFiltered() const { return FFiltered; }
  virtual void SetFiltered(bool value);
  const std::u16string& GetFilter() const { return FFilterText; }
  virtual void SetFilterText(std::u16string_view text);
  unsigned GetFilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(unsigned options);
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
  const TFilterRecordEvent& GetOnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // Moves to the first record from the current one on whose fields the values
  // match (text compared as the options say); stays put and answers false when none.
  virtual bool Locate(std::u16string_view fieldNames, const std::vector<TVariant>& values, unsigned options);
  // The values of `resultFields` (";"-separated) in the first record whose key
  // fields equal `keyValues`, or nothing; the cursor does not move.
  virtual std::optional<std::vector<TVariant>> Lookup(std::u16string_view keyFields,
                                                      const std::vector<TVariant>& keyValues,
                                                      std::u16string_view resultFields);

  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }

  // A stream over a blob field's value in the active record, owned by the caller.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

  // Reads or writes a field's native value in the record the state selects. A null
  // `buffer` asks only whether a value is present (read) or stores null (write);
  // native formats at the top of this file. An implementation of SetFieldData
  // calls CheckFieldWrite first and, after storing, sends deFieldChange with the
  // field (not in the calculated-fields and filter states).
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;

  // The record buffer the state selects: active row, calculated-fields row, the
  // row a filter is judging, or none (an empty dataset in browse state).
  virtual TRecordBuffer GetActiveRecordBuffer();
  TRecordBuffer ActiveBuffer() const;
  // Notifies the data sources (and through them their links).
  void DataEvent(TDataEvent event, std::intptr_t info);
  bool GetDefaultFields() const { return FDefaultFields; }

  std::function<void(TDataSet&)> BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert,
      AfterInsert, BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel,
      BeforeDelete, AfterDelete, BeforeScroll, AfterScroll, OnNewRecord, OnCalcFields;

 protected:
  // Cursor hooks the subclass implements.
  virtual void InternalOpen() = 0;  // opens the cursor, fills field defs, creates/binds fields
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  // Record buffers: the size, and hooks after allocation (zero-filled) and before
  // release.
  virtual int GetRecordBufferSize() = 0;
  virtual void AllocRecordBuffer(TRecordBuffer) {}
  virtual void FreeRecordBuffer(TRecordBuffer) {}
  virtual void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost();  // checks required fields
  virtual void InternalCancel() {}
  virtual void InternalDelete();
  virtual void InternalRefresh() {}
  virtual void ClearCalcFields(TRecordBuffer) {}
  virtual void InitRecord(TRecordBuffer buffer);
  virtual TFieldClass GetFieldClass(TFieldType type) const { return DefaultFieldClass(type); }

  // Helpers for subclasses.
  void CreateFields();  // one field per definition
  void BindFields(bool binding);
  void DestroyDefaultFields();
  void CheckRequiredFields();
  // The checks every SetFieldData makes before storing: an editing state, a value
  // for a required field, a writable field, and the field's OnValidate.
  void CheckFieldWrite(TField& field, const void* buffer);
  void CheckActive() const;
  void CheckInactive() const;
  void SetState(TDataSetState state);
  void CursorPosChanged() { FCurrentRecord = -1; }
  void UpdateCursorPos();
  void SetBookmarkSize(int size) { FBookmarkSize = size; }
  int GetBookmarkSize() const { return FBookmarkSize; }
  int GetCalcFieldsSize() const { return FCalcFieldsSize; }
  // Runs OnCalcFields with `buffer` as the calculated-fields record.
  void GetCalcFields(TRecordBuffer buffer);
  TRecordBuffer GetCalcBuffer() const { return FCalcBuffer; }
  // Offers `buffer` to OnFilterRecord in the filter state; true when accepted (or
  // when no client filter is active).
  bool FilterRecord(TRecordBuffer buffer);
  TRecordBuffer GetFilterBuffer() const { return FFilterBuffer; }
  // Calculated fields in a calculated-fields area: a presence byte, then the value.
  bool ReadCalcField(const std::byte* calcArea, const TField& field, void* buffer) const;
  void WriteCalcField(std::byte* calcArea, const TField& field, const void* buffer) const;
  // The buffers in view order (the records the links show) and their number.
  int GetBufferCount() const { return FBufferCount; }
  int GetBufferedRecordCount() const { return FRecordCount; }
  int GetActiveRecord() const { return FActiveRecord; }
  TRecordBuffer GetBuffer(int index) const { return FBuffers.at(static_cast<std::size_t>(index)); }

 private:
  friend class TDataLink;
  friend class TDataSource;
  bool GetNextRecord();
  bool GetPriorRecord();
  int GetNextRecords();
  int GetPriorRecords();
  void SetCurrentRecord(int index);
  void MoveBuffer(int from, int to);
  void ActivateBuffers();
  void ClearBuffers();
  void SetBufferCount(int count);
  void UpdateBufferCount();
  void FreeBuffers();
  void OpenCursor();
  void CloseCursor();
  void BeginInsertAppend();
  void EndInsertAppend();
  void CheckCanModify();
  void ShiftLinks(int delta);
  std::vector<TField*> FieldList(std::u16string_view fieldNames) const;
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  static void Fire(const std::function<void(TDataSet&)>& event, TDataSet& self) {
    if (event) event(self);
  }

  std::u16string FName;
  TDataSetState FState = dsInactive;
  TFieldDefs FFieldDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<TDataSource*> FDataSources;
  std::vector<std::unique_ptr<std::byte[]>> FBufferStore;
  std::vector<TRecordBuffer> FBuffers;  // FBufferCount + 1; the last is scratch
  int FBufferCount = 0;
  int FRecordCount = 0;
  int FActiveRecord = 0;
  int FCurrentRecord = -1;
  int FBookmarkSize = 0;
  int FCalcFieldsSize = 0;
  int FDisableCount = 0;
  TDataSetState FDisableState = dsInactive;
  bool FBOF = true;
  bool FEOF = true;
  bool FModified = false;
  bool FDefaultFields = false;
  bool FFiltered = false;
  std::u16string FFilterText;
  unsigned FFilterOptions = 0;
  TFilterRecordEvent FOnFilterRecord;
  TRecordBuffer FCalcBuffer = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;
  TDataSetState FSavedState = dsInactive;
};

// ---------------------------------------------------------------------------
// Data sources and links.

// Connects a dataset to the data links of views. Borrows the dataset.
class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* GetDataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* dataSet);
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool value);
  bool GetAutoEdit() const { return FAutoEdit; }
  void SetAutoEdit(bool value) { FAutoEdit = value; }
  TDataSetState GetState() const { return FState; }
  void Edit();  // starts editing when AutoEdit allows
  bool IsLinkedTo(const TDataSet* dataSet) const;

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void NotifyLinks(TDataEvent event, std::intptr_t info);
  void NotifyDataLinks(TDataEvent event, std::intptr_t info);
  void SetState(TDataSetState state);
  void UpdateState();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* FDataSet = nullptr;
  std::vector<TDataLink*> FDataLinks;
  TDataSetState FState = dsInactive;
  bool FEnabled = true;
  bool FAutoEdit = true;
};

// A view's connection to a data source: the window of BufferCount records it
// shows (ActiveRecord within it), and hooks called when the data, the position,
// the state or the layout change. Borrows the data source.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* GetDataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* source);
  TDataSet* GetDataSet() const;
  bool GetActive() const { return FActive; }
  bool GetEditing() const { return FEditing; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value);
  int GetBufferCount() const { return FBufferCount; }
  void SetBufferCount(int value);
  // The active record's place in this link's window, 0-based.
  int GetActiveRecord() const;
  void SetActiveRecord(int value);
  // Records in this link's window (at most BufferCount).
  int GetRecordCount() const;
  bool GetBOF() const;
  bool GetEOF() const;
  bool Edit();  // true when the dataset is (now) editing
  void UpdateRecord();
  int MoveBy(int distance);

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}
  // Another dataset this link leads to (a detail link answers its detail), so
  // that circular links are refused.
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }

 private:
  friend class TDataSource;
  friend class TDataSet;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);
  void UpdateRange();

  TDataSource* FDataSource = nullptr;
  int FFirstRecord = 0;
  int FBufferCount = 1;
  bool FActive = false;
  bool FEditing = false;
  bool FReadOnly = false;
  bool FUpdating = false;
};

// A link that leads to a detail dataset (a query following its master).
class TDetailDataLink : public TDataLink {
 public:
  TDataSet* GetDetailDataSet() const override { return nullptr; }
};

// A link to one field of the active record, for single-value controls.
class TFieldDataLink : public TDataLink {
 public:
  const std::u16string& GetFieldName() const { return FFieldName; }
  void SetFieldName(std::u16string_view name);
  TField* GetField() const { return FField; }
  bool GetCanModify() const;
  // The control's value was changed by the user; it is written by UpdateData.
  void Modified() { FModified = true; }
  void Reset();  // drops the user's change and shows the record's value again

  std::function<void()> OnDataChange;
  std::function<void()> OnEditingChange;
  std::function<void()> OnUpdateData;
  std::function<void()> OnActiveChange;

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;
  void UpdateData() override;

 private:
  void UpdateField();
  std::u16string FFieldName;
  TField* FField = nullptr;
  bool FModified = false;
};

// ---------------------------------------------------------------------------
// Connections.

// The base of connection components: Connected with its four events, and the
// datasets registered as clients, told when the connection opens or closes.
class TCustomConnection {
 public:
  TCustomConnection() = default;
  virtual ~TCustomConnection();
  TCustomConnection(const TCustomConnection&) = delete;
  TCustomConnection& operator=(const TCustomConnection&) = delete;

  const std::u16string& GetName() const { return FName; }
  virtual void SetName(std::u16string_view name) { FName = name; }
  virtual bool GetConnected() = 0;
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool GetLoginPrompt() const { return FLoginPrompt; }
  void SetLoginPrompt(bool value) { FLoginPrompt = value; }

  // Clients: a dataset and what to call when the connection opens (true) or
  // closes (false). Registering a dataset twice replaces its event.
  using TConnectChangeEvent = std::function<void(bool connecting)>;
  virtual void RegisterClient(TDataSet* client, TConnectChangeEvent event = {});
  virtual void UnRegisterClient(TDataSet* client);
  int GetDataSetCount() const { return static_cast<int>(FClients.size()); }
  TDataSet* GetDataSet(int index) const { return FClients.at(static_cast<std::size_t>(index)).DataSet; }

  std::function<void(TCustomConnection&)> BeforeConnect, AfterConnect, BeforeDisconnect,
      AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void SendConnectEvent(bool connecting);

 private:
  struct TClient {
    TDataSet* DataSet;
    TConnectChangeEvent Event;
  };
  std::u16string FName;
  std::vector<TClient> FClients;
  bool FLoginPrompt = false;
};

// ---------------------------------------------------------------------------
// Parameters.

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  explicit TParam(std::u16string_view name = {}, TParamType paramType = ptInput)
      : FName(name), FParamType(paramType) {}
  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string_view name) { FName = name; }
  TFieldType GetDataType() const { return FDataType; }
  void SetDataType(TFieldType type) { FDataType = type; }
  TParamType GetParamType() const { return FParamType; }
  void SetParamType(TParamType type) { FParamType = type; }
  int GetSize() const { return FSize; }
  void SetSize(int size) { FSize = size; }
  bool GetBound() const { return FBound; }
  void SetBound(bool value) { FBound = value; }
  bool IsNull() const { return VarIsNull(FValue); }
  void Clear() { FValue = std::monostate{}; }
  const TVariant& GetValue() const { return FValue; }
  // Stores the value; an untyped parameter takes the value's type.
  void SetValue(const TVariant& value);
  // Value and type from a field of the active record.
  void AssignField(const TField& field);
  void AssignValues(const TParam& source);  // type, size and value

  std::u16string GetAsString() const;
  void SetAsString(std::u16string_view value) { SetTyped(ftString, std::u16string(value)); }
  void SetAsWideString(std::u16string_view value) { SetTyped(ftWideString, std::u16string(value)); }
  std::int32_t GetAsInteger() const { return static_cast<std::int32_t>(GetAsLargeInt()); }
  void SetAsInteger(std::int32_t value) { SetTyped(ftInteger, std::int64_t{value}); }
  std::int64_t GetAsLargeInt() const;
  void SetAsLargeInt(std::int64_t value) { SetTyped(ftLargeint, value); }
  double GetAsFloat() const;
  void SetAsFloat(double value) { SetTyped(ftFloat, value); }
  bool GetAsBoolean() const;
  void SetAsBoolean(bool value) { SetTyped(ftBoolean, value); }
  TDateTime GetAsDateTime() const;
  void SetAsDateTime(TDateTime value) { SetTyped(ftDateTime, TVarDate{value}); }
  void SetAsDate(TDateTime value) { SetTyped(ftDate, TVarDate{value}); }
  void SetAsTime(TDateTime value) { SetTyped(ftTime, TVarDate{value}); }
  TBlobData GetAsBytes() const;
  void SetAsBlob(const TBlobData& value) { SetTyped(ftBlob, value); }
  void SetAsMemo(std::u16string_view value) { SetTyped(ftMemo, std::u16string(value)); }

 private:
  void SetTyped(TFieldType type, TVariant value);
  std::u16string FName;
  TFieldType FDataType = ftUnknown;
  TParamType FParamType;
  int FSize = 0;
  bool FBound = false;
  TVariant FValue;
};

// Where the '...' literal, "..." identifier, "--" line comment or "/* */" block
// comment starting at `i` of an SQL text ends; `i` itself when none starts there.
std::size_t SqlLiteralOrCommentEnd(std::u16string_view sql, std::size_t i);

class TParams {
 public:
  TParams() = default;
  TParams(const TParams& other) { Assign(other); }
  TParams& operator=(const TParams& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  int GetCount() const { return static_cast<int>(FItems.size()); }
  TParam& Get(int index) const { return *FItems.at(static_cast<std::size_t>(index)); }
  TParam& CreateParam(TFieldType type, std::u16string_view name, TParamType paramType = ptInput);
  TParam* FindParam(std::u16string_view name) const;  // case-insensitive
  TParam& ParamByName(std::u16string_view name) const;
  void Clear() { FItems.clear(); }
  void Assign(const TParams& source);        // a copy of every parameter
  void AssignValues(const TParams& source);  // values of equally named parameters
  bool IsEqual(const TParams& other) const;

  // Reads the ":name" parameters of an SQL text and answers the text with each one
  // replaced by "?". With doCreate the parameters are (re)created, one per distinct
  // name in order of first appearance. Rules:
  //   - a name is the run of letters, digits, '_' and characters beyond ASCII after
  //     the colon, or a double-quoted text after it (":"my name"", quotes doubled
  //     inside), which allows any characters;
  //   - "::" is an escaped colon: it stays in the text as one ':' and starts nothing;
  //   - nothing inside '...' literals (with '' doubled), "..." identifiers, "--"
  //     line comments or "/* */" block comments is a parameter;
  //   - a colon followed by anything else stays as it is.
  std::u16string ParseSQL(std::u16string_view sql, bool doCreate);

 private:
  std::vector<std::unique_ptr<TParam>> FItems;
};

}  // namespace db
