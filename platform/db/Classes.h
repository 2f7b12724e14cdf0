// Streams and string lists that the dataset framework and its components share.
//
// TStream is the byte stream every blob access goes through: Read/Write copy bytes
// at the position, Seek moves it (64-bit, from the beginning, the current position or
// the end) and answers the new position. TMemoryStream owns a growable byte string.
//
// TStrings is a list of text lines with change notification: OnChanging before and
// OnChange after each modification, or once around a BeginUpdate/EndUpdate bracket.
// GetText joins the lines with "\n" (each line followed by one); SetText splits at
// CR, LF or CRLF.
//
// Value types owned by whoever holds them; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCommon.h"

namespace db {

// A stream could not read or write all the bytes asked for.
class EStreamError : public tdb::Exception {
 public:
  using Exception::Exception;
};

enum TSeekOrigin : std::uint8_t { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Copies up to `count` bytes from the position into `buffer`; answers how many.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Stores `count` bytes at the position; answers how many were taken.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, soBeginning); }
  // The size as seen from here: the position after seeking to the end (the
  // position is restored).
  virtual std::int64_t GetSize();
  // Read or write exactly `count` bytes, or raise EStreamError.
  void ReadBuffer(void* buffer, std::int64_t count);
  void WriteBuffer(const void* buffer, std::int64_t count);
  // Everything from the position to the end.
  std::string ReadAll();
  // Copies `count` bytes (all from the source's beginning when 0) from `source`.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : FData(std::move(data)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  const std::string& GetData() const { return FData; }

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

class TStrings {
 public:
  int GetCount() const { return static_cast<int>(FLines.size()); }
  const std::u16string& Get(int index) const { return FLines.at(static_cast<std::size_t>(index)); }
  void Put(int index, std::u16string_view line);
  int Add(std::u16string_view line);
  void Insert(int index, std::u16string_view line);
  void Delete(int index);
  void Clear();
  void Assign(const TStrings& source);
  const std::vector<std::u16string>& GetLines() const { return FLines; }
  std::u16string GetText() const;
  void SetText(std::u16string_view text);
  // Notifications are held back until the outermost EndUpdate, which sends one.
  void BeginUpdate();
  void EndUpdate();
  int GetUpdateCount() const { return FUpdateCount; }
  bool operator==(const TStrings& other) const { return FLines == other.FLines; }

  std::function<void()> OnChanging;
  std::function<void()> OnChange;

 private:
  void Changing();
  void Changed();
  std::vector<std::u16string> FLines;
  int FUpdateCount = 0;
  bool FChangedInUpdate = false;
};

}  // namespace db
