// A small dataset over rows kept in memory, for the framework's tests: a cursor
// with a position, buffers holding a row id as the bookmark, native field values
// with a null byte each, a calculated-fields area, blob values per buffer, client
// filtering, editing and deletion. It counts what the framework asks of it, so
// tests can see buffers allocated and freed and rows fetched.
#pragma once

#include "DB.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dbtest {

using namespace db;

// One column of the in-memory table; its place in the column list is its field number minus one,
// the index used for every row value and every blob slot.
struct TColumn {
  std::u16string Name;
  TFieldType Type;
  int Size = 0;
  bool Required = false;
};

// Record buffer layout: bytes 0 to 3 hold the row id that serves as bookmark, byte 4 the bookmark
// flag, then the calculated-fields area, then for each stored non-blob field a null byte followed
// by its data. Blob values live outside the buffer, in maps keyed by the buffer's address. FCursor
// indexes FRows, with -1 meaning before the first row and the row count meaning past the last.
class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(std::vector<TColumn> columns) : FColumns(std::move(columns)) {}
  ~TMemDataSet() override { Close(); }

  int GetRecordCount() override {
    CheckActive();
    // Without a filter handler the count is just the stored rows; with one, each row is filled
    // into a scratch buffer and offered to the filter, and only accepted rows count.
    if (!GetFiltered() || !GetOnFilterRecord()) return static_cast<int>(FRows.size());
    int count = 0;
    std::vector<std::byte> scratch(static_cast<std::size_t>(GetRecordBufferSize()));
    // Registers the scratch address so Blobs, called from Fill, finds a blob vector for a buffer
    // the framework never allocated.
    FScratchBlobs[scratch.data()];
    for (std::size_t i = 0; i < FRows.size(); ++i) {
      Fill(scratch.data(), i);
      if (FilterRecord(scratch.data())) ++count;
    }
    FScratchBlobs.erase(scratch.data());
    return count;
  }

  int GetRecNo() override {
    CheckActive();
    TRecordBuffer buffer = GetActiveRecordBuffer();
    // A buffer whose flag is not bfCurrent, such as an unposted insert, has no position.
    if (!buffer || Flag(buffer) != bfCurrent) return -1;
    // The number is the 1-based index among all stored rows, filtered or not: with only even IDs
    // accepted, ID 4 still reports 4.
    return IndexOf(Id(buffer)) + 1;
  }

  bool BookmarkValid(const TBookmark& bookmark) override {
    return bookmark.size() == 4 && IndexOf(IdOf(bookmark)) >= 0;
  }

  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override {
    if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
    // Order follows the rows' current indexes, so a bookmark to index 0 against one to index 25
    // gives -25; empty bookmarks go to the base class.
    return IndexOf(IdOf(a)) - IndexOf(IdOf(b));
  }

  bool GetFieldData(const TField& field, void* buffer) override {
    TRecordBuffer record = GetActiveRecordBuffer();
    if (!record) return false;
    // Field numbers of zero or below belong to calculated fields, kept in the area just after the
    // header.
    if (field.GetFieldNo() <= 0) return ReadCalcField(record + kHeader, field, buffer);
    if (field.IsBlob()) {
      const auto& value = Blobs(record).at(static_cast<std::size_t>(field.GetFieldNo() - 1));
      // Blob content is never copied here; the result only says whether a non-empty value exists,
      // so an empty blob reads as null.
      return value.has_value() && !value->empty();
    }
    const std::byte* slot = record + FOffsets.at(field.GetFieldNo());
    // A zero null byte means null; a null buffer argument only asks whether a value exists.
    if (slot[0] == std::byte{0}) return false;
    if (buffer) std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field.GetDataSize()));
    return true;
  }

  void SetFieldData(TField& field, const void* buffer) override {
    CheckFieldWrite(field, buffer);
    TRecordBuffer record = GetActiveRecordBuffer();
    if (field.GetFieldNo() <= 0) {
      WriteCalcField(record + kHeader, field, buffer);
      return;
    }
    if (field.IsBlob()) {  // only clearing comes this way; values come through streams
      Blobs(record).at(static_cast<std::size_t>(field.GetFieldNo() - 1)).reset();
      DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&field));
      return;
    }
    std::byte* slot = record + FOffsets.at(field.GetFieldNo());
    // A null buffer stores null: the null byte goes to zero and the data bytes are zeroed too.
    slot[0] = buffer ? std::byte{1} : std::byte{0};
    // Zeroing first leaves no bytes of an earlier value behind a new one.
    std::memset(slot + 1, 0, static_cast<std::size_t>(field.GetDataSize()));
    if (buffer) std::memcpy(slot + 1, buffer, static_cast<std::size_t>(field.GetDataSize()));
    // No change event is raised while calculated fields are computed or the filter runs.
    if (GetState() != dsCalcFields && GetState() != dsFilter) DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&field));
  }

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;

  // What the framework asked for.
  int FetchCount = 0;
  // AllocRecordBuffer and FreeRecordBuffer count here; after Close the two should match.
  int AllocCount = 0;
  int FreeCount = 0;
  bool ReadOnly = false;
  int RowCount() const { return static_cast<int>(FRows.size()); }
  // Deletes a row behind the dataset's back, as another user would.
  void DeleteRowBehindTheBack(int index) { FRows.erase(FRows.begin() + index); }

 protected:
  // Four bytes of row id, one byte of bookmark flag.
  static constexpr int kHeader = 5;  // row id (the bookmark), bookmark flag

  bool GetCanModify() override { return !ReadOnly; }
  bool IsCursorOpen() const override { return FOpen; }

  void InternalInitFieldDefs() override {
    GetFieldDefs().Clear();
    // Definitions are rebuilt from the columns on each call, so repeated opens never duplicate
    // them.
    for (const auto& column : FColumns) GetFieldDefs().Add(column.Name, column.Type, column.Size, column.Required);
  }

  void InternalOpen() override {
    InternalInitFieldDefs();
    if (GetDefaultFields()) CreateFields();
    BindFields(true);
    FOffsets.clear();
    // Offsets start past the header and the calculated area; each stored field takes one null byte
    // plus its data size, while blob and calculated fields take none. With no calculated fields
    // and ID's data size s, ID's null byte sits at 5 and the next field's at 6 + s.
    int offset = kHeader + GetCalcFieldsSize();
    for (int i = 0; i < GetFieldCount(); ++i) {
      const TField& field = GetField(i);
      if (field.GetFieldNo() <= 0 || field.IsBlob()) continue;
      FOffsets[field.GetFieldNo()] = offset;
      offset += 1 + field.GetDataSize();
    }
    // The end of the last field is the buffer size GetRecordBufferSize reports.
    FBufferSize = offset;
    SetBookmarkSize(4);
    FCursor = -1;
    FOpen = true;
  }

  void InternalClose() override {
    // Rows are kept, so a later Open shows the same data.
    BindFields(false);
    DestroyDefaultFields();
    FOpen = false;
  }

  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override {
    const int count = static_cast<int>(FRows.size());
    for (;;) {
      // Moves clamp to -1 and the row count, so repeated Next past the end keeps returning grEOF
      // without drifting.
      if (mode == gmNext) FCursor = std::min(FCursor + 1, count);
      if (mode == gmPrior) FCursor = std::max(FCursor - 1, -1);
      if (FCursor < 0) return grBOF;
      if (FCursor >= count) return grEOF;
      // Counts every row copied into a buffer, including rows the filter then rejects.
      ++FetchCount;
      Fill(buffer, static_cast<std::size_t>(FCursor));
      // A rejected row makes gmNext and gmPrior loop on to the following row; gmCurrent does not
      // move, so it ends with grError, raising a not-found error when doCheck is set.
      if (FilterRecord(buffer)) return grOK;
      if (mode == gmCurrent) {
        if (doCheck) DatabaseError(SRecordNotFound);
        return grError;
      }
    }
  }

  // Before the first or past the last row, so the next gmNext or gmPrior fetch lands on the first
  // or last row.
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<int>(FRows.size()); }

  void InternalSetToRecord(TRecordBuffer buffer) override {
    const int index = IndexOf(Id(buffer));
    if (index >= 0) FCursor = index;
  }

  void InternalGotoBookmark(const TBookmark& bookmark) override {
    const int index = IndexOf(IdOf(bookmark));
    // A bookmark to a removed row raises "Record not found" and leaves the cursor alone.
    if (index < 0) DatabaseError(SRecordNotFound);
    FCursor = index;
  }

  void InternalInitRecord(TRecordBuffer buffer) override {
    // Zeroing makes every null byte zero, so a fresh record has all fields null, and sets id 0,
    // which no row has because ids start at 1.
    std::memset(buffer, 0, static_cast<std::size_t>(FBufferSize));
    for (auto& value : Blobs(buffer)) value.reset();
  }

  int GetRecordBufferSize() override { return FBufferSize; }
  void AllocRecordBuffer(TRecordBuffer buffer) override {
    ++AllocCount;
    // One blob slot per column, keyed by the buffer's address until FreeRecordBuffer removes it.
    FBlobs[buffer].resize(FColumns.size());
  }
  void FreeRecordBuffer(TRecordBuffer buffer) override {
    ++FreeCount;
    FBlobs.erase(buffer);
  }

  void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) override {
    bookmark.resize(4);
    std::memcpy(bookmark.data(), buffer, 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) override {
    std::memcpy(buffer, bookmark.data(), 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override { return Flag(buffer); }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[4] = static_cast<std::byte>(flag);
  }

  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + kHeader, 0, static_cast<std::size_t>(GetCalcFieldsSize()));
  }

  void InternalPost() override {
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    TRow row = Snapshot(buffer);
    if (GetState() == dsEdit) {
      row.Id = Id(buffer);
      // An edit replaces the row in place under its old id, so bookmarks to it stay valid.
      FRows.at(static_cast<std::size_t>(IndexOf(row.Id))) = std::move(row);
      return;
    }
    // Ids come only from FLastId and are never reused, so an old bookmark cannot find a new row.
    row.Id = ++FLastId;
    // Inserted before the row that was current, appended otherwise.
    int at = Flag(buffer) == bfInserted ? IndexOf(Id(buffer)) : -1;
    // An id that names no row, as when inserting into an empty dataset, also appends.
    if (at < 0) at = static_cast<int>(FRows.size());
    FRows.insert(FRows.begin() + at, std::move(row));
    FCursor = at;
  }

  void InternalCancel() override {
    if (GetState() == dsInsert) {
      // A cancelled insert puts the cursor back on the row whose id the inserted buffer carries.
      const int index = IndexOf(Id(ActiveBuffer()));
      if (index >= 0) FCursor = index;
    }
  }

  void InternalDelete() override {
    // The cursor must name a stored row; the following row slides into its index.
    FRows.erase(FRows.begin() + FCursor);
  }

 private:
  friend class TMemBlobStream;
  // Values holds one entry per column, indexed by field number minus one; nullopt is null, and a
  // stored non-blob value is exactly the field's data size in bytes.
  struct TRow {
    std::int32_t Id = 0;
    std::vector<std::optional<std::string>> Values;  // native bytes, or blob content
  };

  static TBookmarkFlag Flag(TRecordBuffer buffer) { return static_cast<TBookmarkFlag>(buffer[4]); }
  static std::int32_t Id(TRecordBuffer buffer) {
    std::int32_t id;
    std::memcpy(&id, buffer, 4);
    return id;
  }
  static std::int32_t IdOf(const TBookmark& bookmark) {
    std::int32_t id = 0;
    // At most four bytes are copied into a zeroed id, so an empty bookmark yields id 0, which
    // matches no row.
    std::memcpy(&id, bookmark.data(), std::min<std::size_t>(4, bookmark.size()));
    return id;
  }
  int IndexOf(std::int32_t id) const {
    // Linear search by id; a row's index shifts whenever rows before it are removed, while its id
    // stays.
    for (std::size_t i = 0; i < FRows.size(); ++i)
      if (FRows[i].Id == id) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::optional<std::string>>& Blobs(TRecordBuffer buffer) {
    // Framework buffers are searched first, then scratch buffers; the buffer must be registered in
    // one of the two maps.
    auto it = FBlobs.find(buffer);
    if (it == FBlobs.end()) it = FScratchBlobs.find(buffer);
    it->second.resize(FColumns.size());
    return it->second;
  }

  void Fill(TRecordBuffer buffer, std::size_t index) {
    const TRow& row = FRows[index];
    std::memcpy(buffer, &row.Id, 4);
    buffer[4] = static_cast<std::byte>(bfCurrent);
    for (const auto& [fieldNo, offset] : FOffsets) {
      const auto& value = row.Values[static_cast<std::size_t>(fieldNo - 1)];
      // For a null value only the null byte is written; readers check it before the data.
      buffer[offset] = value ? std::byte{1} : std::byte{0};
      if (value) std::memcpy(buffer + offset + 1, value->data(), value->size());
    }
    auto& blobs = Blobs(buffer);
    for (std::size_t i = 0; i < FColumns.size(); ++i)
      blobs[i] = IsBlobType(FColumns[i].Type) ? row.Values[i] : std::nullopt;
    // Calculated fields are computed on every fill, so the filter and the record count see them
    // too.
    GetCalcFields(buffer);
  }

  TRow Snapshot(TRecordBuffer buffer) {
    TRow row;
    row.Values.resize(FColumns.size());
    // Walks the dataset's fields, not the columns, so a column without a field is stored as null;
    // calculated fields are skipped.
    for (int i = 0; i < GetFieldCount(); ++i) {
      const TField& field = GetField(i);
      if (field.GetFieldNo() <= 0) continue;
      auto& value = row.Values[static_cast<std::size_t>(field.GetFieldNo() - 1)];
      if (field.IsBlob()) {
        value = Blobs(buffer)[static_cast<std::size_t>(field.GetFieldNo() - 1)];
        continue;
      }
      const std::byte* slot = buffer + FOffsets.at(field.GetFieldNo());
      if (slot[0] != std::byte{0})
        value = std::string(reinterpret_cast<const char*>(slot + 1), static_cast<std::size_t>(field.GetDataSize()));
    }
    return row;
  }

  std::vector<TColumn> FColumns;
  std::vector<TRow> FRows;
  std::map<int, int> FOffsets;  // field number -> offset of its null byte
  std::map<TRecordBuffer, std::vector<std::optional<std::string>>> FBlobs;
  // Holds GetRecordCount's scratch buffer only during that call.
  std::map<TRecordBuffer, std::vector<std::optional<std::string>>> FScratchBlobs;
  int FBufferSize = kHeader;
  int FCursor = -1;
  std::int32_t FLastId = 0;
  bool FOpen = false;
};

// A blob stream over one buffer's value: reads a copy; writes replace the value
// (write modes start empty) and announce the change when the stream goes away.
class TMemBlobStream : public TMemoryStream {
 public:
  // Read streams start with a copy of the active buffer's blob value; write modes start empty,
  // check that the field is writable and the dataset editing, and remember the active buffer the
  // value goes back to.
  TMemBlobStream(TMemDataSet& dataSet, TField& field, TBlobStreamMode mode)
      : TMemoryStream(Current(dataSet, field, mode)), FDataSet(dataSet), FField(field), FMode(mode) {
    if (mode != bmRead) {
      if (field.GetReadOnly()) DatabaseErrorFmt(SFieldReadOnly, {field.GetDisplayName()});
      if (dataSet.GetState() != dsEdit && dataSet.GetState() != dsInsert) DatabaseError(SNotEditing);
      FBuffer = dataSet.GetActiveRecordBuffer();
      FWritten = true;  // a write stream replaces the value, even with nothing
    }
  }
  ~TMemBlobStream() override {
    if (!FWritten) return;
    // The stream's whole content replaces the slot, so an empty write leaves an empty value, which
    // GetFieldData reports as null.
    FDataSet.Blobs(FBuffer)[static_cast<std::size_t>(FField.GetFieldNo() - 1)] = GetData();
    FField.SetModified(true);
    FDataSet.DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&FField));
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    // A read stream ignores writes and reports zero bytes written.
    if (FMode == bmRead) return 0;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  static std::string Current(TMemDataSet& dataSet, TField& field, TBlobStreamMode mode) {
    TRecordBuffer buffer = dataSet.GetActiveRecordBuffer();
    // A null value reads as empty too.
    if (mode != bmRead || !buffer) return {};
    return dataSet.Blobs(buffer)[static_cast<std::size_t>(field.GetFieldNo() - 1)].value_or("");
  }
  TMemDataSet& FDataSet;
  TField& FField;
  TBlobStreamMode FMode;
  TRecordBuffer FBuffer = nullptr;
  bool FWritten = false;
};

inline std::unique_ptr<TStream> TMemDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // Each call makes a new stream owned by the caller; a written value reaches the record only when
  // the stream is destroyed.
  return std::make_unique<TMemBlobStream>(*this, field, mode);
}

// The text of the database error `action` raises, or "(no error)".
inline std::string ErrorText(const std::function<void()>& action) {
  // Only EDatabaseError is caught; any other exception passes through to the test.
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace dbtest
