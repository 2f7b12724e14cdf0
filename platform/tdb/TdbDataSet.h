// The dataset over one engine cursor (a table handle of the call interface), and
// the memo and blob field and stream that read its memos and pictures.
//
// TTdbDataSet implements the framework's buffer, navigation and field hooks over
// the cursor procedures. A record buffer is laid out as
//   0                 row image: per data field a presence byte and the field's
//                     native value (the framework's formats), FRecordSize bytes
//   FRecordSize       calculated-fields area
//   FBlobCacheOfs     int32 index of the buffer's blob-cache slot, -1 none
//   FRelationsOfs     int32 index of the buffer's relation-cache slot, -1 none
//   FRecInfoOfs       int32 sequence number (0 unknown, -1 empty buffer),
//                     uint8 bookmark flag, int32 record number (the bookmark),
//                     uint8 deleted flag, 6 reserved bytes
// Memo and blob values do not live in the row image: they are read from the
// engine when first wanted and kept in the buffer's blob-cache slot (a value, a
// loaded and a modified flag per blob field) until the buffer is refilled.
// A blob value is kept as the engine stores it: a 2-byte little-endian header
// H = 2 * format - 1 + embedded, then the content (or, for a link, a 16-bit
// length, the file name and, once read, the file's content).
//
// The subclass obtains the cursor (OpenTableHandle). Editing goes through the
// cursor when it allows it: Edit and Insert/Append change only the buffer
// (values in the row image, memos and blobs through write streams into the
// buffer's blob-cache slot, marked modified); Post writes the changed fields to
// the cursor as text (memos and blobs as their stored bytes, a blob with its
// 2-byte header) and confirms; Cancel drops the buffer's changes; Delete deletes
// the cursor's row. Date and time fields are written in the cursor's text forms.
//
// When a row of the cursor's table is deleted (through another cursor, a
// statement or this dataset), the table's last record moves into the freed
// number: the cursor says so, and the buffers follow (the deleted row's buffer is
// marked deleted and refuses Edit and Delete; the moved row's buffer takes its
// new number). AppendCopy starts a row copied from the active one, which the
// cursor duplicates at Post; LinkBlob makes a blob a link to a file.
//
// Ownership: the dataset owns its cursor and closes it; it borrows its database
// component, which must outlive it while open. GUI thread only, except that the
// cursor's word of a deletion may arrive on the thread that deleted.
#pragma once

#include "DB.h"
#include "TdbDatabase.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tdbc {

// The engine's column kinds as the dataset names them.
enum TTdbDataType : std::uint8_t {
  dtUnknown, dtString, dtInteger, dtSmallInt, dtFloat, dtByte, dtBoolean, dtDate, dtMemo, dtEnum,
  dtAutoInc, dtLink, dtBlob, dtTime, dtRelation, dtDateTime, dtWideString, dtWideMemo, dtLargeInt, dtGuid
};
// The dataset kind of an engine column type code. A Char column (code 0) is a
// one-character text, so it maps to dtString like other unlisted codes of text.
TTdbDataType DataTypeOfEngineType(std::int16_t engineType);
db::TFieldType FieldTypeOf(TTdbDataType type);
// A float as the engine reads it: up to 15 significant digits, a point before
// any fraction, whatever the locale.
std::string EngineFloatText(double value);

enum TTdbBlobFormat : std::uint8_t { tbfUnknown, tbfBMP, tbfPCX, tbfWAV, tbfWMF, tbfGIF, tbfJPG, tbfPNG };

// The engine-level description of one column, beside the framework's definition.
struct TTdbFieldDef {
  std::u16string Name;
  TTdbDataType DataTypeTdb = dtUnknown;
  std::int16_t EngineType = 0;
  std::int32_t Size = 0;
  std::int32_t Precision = 0;
  std::uint32_t Options = 0;
  std::uint16_t CodePage = 0;  // text and memo columns
  int FieldNo = 0;
};

inline constexpr std::u16string_view SLinkedBlobMissing = u"Linked blob file \"%s\" does not exist.";
inline constexpr std::u16string_view SLinkNameEmpty = u"Blob file name to link must not be empty";
inline constexpr std::u16string_view SLinkNameTooLong = u"Blob file name to link is too long: %s";
inline constexpr std::u16string_view SWideMemoOdd = u"Wide memo \"%s\" is invalid, must have even number of bytes.";

class TTdbBlobStream;
class TTdbDataSet;

// What Post does with a field value the cursor refuses: raise the cursor's error
// (the post fails), stop silently (db::EAbort), or store the row without it.
enum TTdbWriteFieldErrorAction : std::uint8_t { wfaFail, wfaAbort, wfaContinue };
using TTdbWriteFieldErrorEvent =
    std::function<void(TTdbDataSet&, db::TField&, const std::exception&, TTdbWriteFieldErrorAction&)>;

class TTdbDataSet : public db::TDataSet {
 public:
  TTdbDataSet();
  ~TTdbDataSet() override;

  std::int16_t GetHandle() const { return FTableHdl; }
  const std::u16string& GetDatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(std::u16string_view value);
  TTdbDatabase* GetDatabase() const { return FDatabase; }
  const std::vector<TTdbFieldDef>& GetFieldDefsTdb() const { return FFieldDefsTdb; }
  // "6.1.13/8.1.2": the component's version and the engine's.
  static std::u16string GetVersion();

  int GetRecordCount() override;
  int GetRecNo() override;
  void SetRecNo(int value) override;
  bool IsSequenced() override;
  // Whether the cursor lets rows be edited, appended and deleted.
  bool GetCanModify() override;
  // The physical record number of the active row.
  std::int32_t GetRecordNo();
  void SetRecordNo(std::int32_t value);
  bool BookmarkValid(const db::TBookmark& bookmark) override;
  int CompareBookmarks(const db::TBookmark& a, const db::TBookmark& b) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;
  void SetFiltered(bool value) override;
  // The SQL condition (Filter) is set on the cursor as a static filter; it
  // applies while the dataset is Filtered, beside OnFilterRecord.
  void SetFilterText(std::u16string_view text) override;
  void SetFilterOptions(unsigned options) override;
  // The cursor's filter mode for the filter options: static (65), case-blind
  // (+16), and jokers in the condition's texts (+32) unless foNoPartialCompare.
  static std::int16_t FilterMode(unsigned options);

  bool GetFieldData(const db::TField& field, void* buffer) override;
  void SetFieldData(db::TField& field, const void* buffer) override;
  std::unique_ptr<db::TStream> CreateBlobStream(db::TField& field, db::TBlobStreamMode mode) override;
  // The name of the file the active row's blob links to, or empty.
  std::u16string GetLinkedBlobFileName(db::TField& field);
  // Makes the blob of the row being edited a link to `fileName`, kept relative
  // to the database's directory (UTF-8 bytes in the value); stored by Post.
  void LinkBlob(db::TField& field, std::u16string_view fileName);
  // Appends a row that starts as a copy of the active one: the copied values
  // show at once, and Post has the cursor duplicate the row (memos and pictures
  // too) before writing the fields changed since.
  void AppendCopy();
  // Asked when the cursor refuses a changed value at Post; without a handler
  // the post fails with the cursor's error.
  void SetOnWriteFieldError(TTdbWriteFieldErrorEvent handler) { FOnWriteFieldError = std::move(handler); }

  // The record-buffer layout (see the top of this file).
  int GetRecordSize() const { return FRecordSize; }
  int GetBlobCacheOfs() const { return FBlobCacheOfs; }
  int GetRecInfoOfs() const { return FRecInfoOfs; }
  int GetRecBufSize() const { return FRecBufSize; }

 protected:
  // Obtains the cursor and sets FTableHdl; the subclasses know how.
  virtual void OpenTableHandle() = 0;
  // Finds the database component by name and connects it.
  TTdbDatabase& ConnectDatabase();
  std::int16_t SessionHandle() const { return FDatabase ? FDatabase->GetHandle() : std::int16_t(0); }
  [[noreturn]] void RaiseEngine(std::u16string_view context, std::int32_t code) const;

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FTableHdl > 0; }
  void InternalInitFieldDefs() override;
  db::TGetResult GetRecord(db::TRecordBuffer buffer, db::TGetMode mode, bool doCheck) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(db::TRecordBuffer buffer) override;
  void InternalGotoBookmark(const db::TBookmark& bookmark) override;
  void InternalInitRecord(db::TRecordBuffer buffer) override;
  int GetRecordBufferSize() override { return FRecBufSize; }
  void AllocRecordBuffer(db::TRecordBuffer buffer) override;
  void FreeRecordBuffer(db::TRecordBuffer buffer) override;
  void GetBookmarkData(db::TRecordBuffer buffer, db::TBookmark& bookmark) override;
  void SetBookmarkData(db::TRecordBuffer buffer, const db::TBookmark& bookmark) override;
  db::TBookmarkFlag GetBookmarkFlag(db::TRecordBuffer buffer) override;
  void SetBookmarkFlag(db::TRecordBuffer buffer, db::TBookmarkFlag flag) override;
  void ClearCalcFields(db::TRecordBuffer buffer) override;
  void InternalRefresh() override;
  void InternalEdit() override;
  void InternalInsert() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  db::TFieldClass GetFieldClass(db::TFieldType type) const override;

  std::int16_t FTableHdl = 0;
  enum TOutOfTable : std::uint8_t { ootNone, ootBOT, ootEOT };
  TOutOfTable FOutOfTableState = ootNone;

 private:
  friend class TTdbBlobStream;
  friend class TTdbBlobField;
  struct TBlobItem {
    std::string Value;
    bool Loaded = false;
    bool Modified = false;
  };
  using TBlobSlot = std::vector<TBlobItem>;

  // Record-buffer fields.
  std::int32_t& SlotIndex(db::TRecordBuffer buffer) const;
  std::int32_t ReadInt(const db::TRecordBuffer buffer, int offset) const;
  void WriteInt(db::TRecordBuffer buffer, int offset, std::int32_t value) const;
  std::int32_t BufferRecordNo(db::TRecordBuffer buffer) const { return ReadInt(buffer, FRecInfoOfs + 5); }

  db::TGetResult MoveCursor(db::TGetMode mode);
  void FetchRow(db::TRecordBuffer buffer);
  void ReadFieldValue(const TTdbFieldDef& def, const db::TField& field, std::byte* slot);
  void ComputeLayout();
  void DropBlobCache(db::TRecordBuffer buffer);
  int BlobIndexOf(const db::TField& field) const;
  const TTdbFieldDef& DefOf(const db::TField& field) const;
  // The value of a blob field in a buffer: cached, or read from the engine.
  const std::string& BlobValue(db::TRecordBuffer buffer, const db::TField& field);
  std::string FetchBlob(db::TRecordBuffer buffer, const db::TField& field);
  TBlobItem& BlobItem(db::TRecordBuffer buffer, const db::TField& field);
  // The cursor's word that a row of its table was deleted and the table's last
  // record moved into its number. It may come from the thread that deleted, so
  // it is queued, and applied by the owner thread: at once when that is the
  // caller, else at its next use of the buffers.
  static void RecordsChanged(std::int32_t sess, std::int16_t table, std::int32_t deleted, std::int32_t moved,
                             void* self);
  void ApplyRecordChanges();
  std::filesystem::path LinkBase() const;
  std::string ResolveLinkedFile(std::string_view name) const;
  void FillSequenceNumbers();
  void WriteChangedFields(db::TRecordBuffer buffer);
  void WriteFieldFailed(db::TField& field, std::int32_t result);
  bool IsDeleted(db::TRecordBuffer buffer) const;
  void ForgetCopy();
  // Sets the cursor's filter from Filter and Filtered.
  void ApplyFilter();
  std::string FieldText(const db::TField& field, const std::byte* slot) const;
  int CountFiltered();

  std::u16string FDatabaseName;
  TTdbDatabase* FDatabase = nullptr;
  std::vector<TTdbFieldDef> FFieldDefsTdb;
  std::vector<std::optional<int>> FFieldOffsets;  // by field number: offset of the presence byte
  std::vector<int> FBlobFieldIndex;               // by field number: index among blob fields, -1
  std::vector<std::unique_ptr<TBlobSlot>> FBlobInfoList;
  int FBlobFieldCount = 0;
  int FRecordSize = 0;
  int FBlobCacheOfs = 0;
  int FRelationsOfs = 0;
  int FRecInfoOfs = 0;
  int FRecBufSize = 0;
  int FFilteredRecordCount = -1;
  std::vector<bool> FChangedFields;  // by field number, while editing or inserting
  std::int32_t FCopyBaseRecordNo = 0;  // the row AppendCopy copies, while inserting it
  std::vector<std::byte> FCopyImage;   // its row image, for the new buffer
  TTdbWriteFieldErrorEvent FOnWriteFieldError;
  struct TRecordChange {
    std::int32_t Deleted;
    std::int32_t Moved;
  };
  std::mutex FChangesLock;  // guards FPendingChanges
  std::vector<TRecordChange> FPendingChanges;
  std::thread::id FOwnerThread;  // the thread that opened the cursor
  bool FSequencedCursor = false;  // whether the cursor numbers its rows in its order
  std::u16string FAppliedFilter;      // the condition the cursor filters with now
  std::int16_t FAppliedFilterMode = 0;
};

// The field of memo, wide-memo and blob columns: text decoded with the column's
// code page (a memo) or as UTF-16 (a wide memo).
class TTdbBlobField : public db::TBlobField {
 public:
  explicit TTdbBlobField(db::TFieldType type) : TBlobField(type) {}
  std::u16string GetAsString() const override;
  // A memo's text is stored in its column's code page.
  void SetAsString(std::u16string_view value) override;
  db::TVariant GetAsVariant() const override;
  std::u16string GetAsWideString() const;

 private:
  std::string ReadAll() const;
};

// A stream over one buffer's blob value: reads start after the header (and the
// link name). A write stream (only in edit or insert state, on a field that may
// be changed, checked before anything is touched) starts an empty value: an
// embedded blob of unknown format (header 00 00) or an empty memo; what is
// written follows the header. A read stream never writes.
class TTdbBlobStream : public db::TStream {
 public:
  TTdbBlobStream(TTdbDataSet& dataSet, db::TField& field, db::TBlobStreamMode mode);
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, db::TSeekOrigin origin) override;
  void SetSize(std::int64_t) override {}
  // Count bytes from the start of the value as UTF-16 text; an odd last byte
  // makes a unit whose high byte is 0.
  std::u16string ReadWideString(std::int64_t count);

  TTdbBlobFormat GetFormat() const { return FFormat; }
  bool GetEmbedded() const { return FEmbedded; }

 private:
  const std::string& Value() const;
  TTdbDataSet::TBlobItem& Item() const;
  TTdbDataSet& FDataSet;
  db::TField& FField;
  db::TRecordBuffer FBuffer = nullptr;
  bool FOpened = false;
  bool FWritable = false;
  std::int64_t FStartPos = 0;
  std::int64_t FPosition = 0;
  TTdbBlobFormat FFormat = tbfUnknown;
  bool FEmbedded = true;
};

}  // namespace tdbc
