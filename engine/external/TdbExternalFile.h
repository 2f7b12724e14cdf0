// Buffered files of the external tables, over the engine's file-system interface
// (so that tests can hand in a file system that fails on request).
//
// TExtFileReader reads a file front to back through a buffer, and any range of it
// directly; TExtFileWriter creates a file and appends to it through a buffer, and
// can write any range (a header updated after the rows). Failures raise ETable
// naming the file and the system's reason.
//
// Ownership: each object owns its file handle; the file system is borrowed and must
// outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdb {

class TdwFileSystem;

class TExtFileReader {
 public:
  static constexpr int32_t KBufferSize = 65536;

  TExtFileReader(TdwFileSystem& fileSystem, std::u16string fileName);
  ~TExtFileReader();
  TExtFileReader(const TExtFileReader&) = delete;
  TExtFileReader& operator=(const TExtFileReader&) = delete;

  // Opens for reading; other writers are refused meanwhile. Raises when the file
  // cannot be opened.
  void Open();
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  const std::u16string& GetFileName() const { return FFileName; }
  int64_t GetSize() const { return FSize; }
  // The position of the next byte the sequential read gives.
  int64_t GetPosition() const { return FBufferPos + FNext; }
  // Moves the sequential read.
  void Seek(int64_t position);
  // The next byte, or -1 at the end of the file.
  int ReadByte() {
    if (FNext < FCount) return FBuffer[size_t(FNext++)];
    return Refill() ? FBuffer[size_t(FNext++)] : -1;
  }
  // The next byte without taking it, or -1.
  int PeekByte() {
    if (FNext < FCount) return FBuffer[size_t(FNext)];
    return Refill() ? FBuffer[size_t(FNext)] : -1;
  }
  // The bytes buffered after the next one (at least one unless at the end): a
  // scanner may take a run of them at once and Skip it.
  std::string_view Buffered() const {
    return {reinterpret_cast<const char*>(FBuffer.data()) + FNext, size_t(FCount - FNext)};
  }
  void Skip(int32_t count) { FNext += count; }
  // Reads the next `count` bytes of the sequential read into `data`: false (and
  // nothing taken) when the file ends before them.
  bool Read(void* data, int32_t count);
  // Reads exactly `count` bytes at `position` (outside the sequential read):
  // false when the file ends before them. Raises on a read error.
  bool ReadAt(int64_t position, void* data, int32_t count);

 private:
  bool Refill();
  [[noreturn]] void RaiseSystem(std::u16string_view what);

  TdwFileSystem& FFileSystem;
  std::u16string FFileName;
  int32_t FHandle = -1;
  int64_t FSize = 0;
  std::vector<uint8_t> FBuffer;
  int64_t FBufferPos = 0;  // file position of FBuffer[0]
  int32_t FNext = 0;
  int32_t FCount = 0;
};

class TExtFileWriter {
 public:
  static constexpr size_t KBufferSize = 65536;

  TExtFileWriter(TdwFileSystem& fileSystem, std::u16string fileName);
  ~TExtFileWriter();
  TExtFileWriter(const TExtFileWriter&) = delete;
  TExtFileWriter& operator=(const TExtFileWriter&) = delete;

  // Creates the file (an existing one is overwritten); raises when it cannot.
  void Create();
  // Writes what is buffered and closes; raises when a write fails. The destructor
  // closes without raising (a failed export already reported its error).
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  const std::u16string& GetFileName() const { return FFileName; }
  // Appends at the end of what was written.
  void Write(std::string_view bytes) {
    if (FBuffer.size() + bytes.size() > KBufferSize) return WriteThrough(bytes);
    FBuffer.append(bytes);
  }
  void WriteByte(char b) {
    if (FBuffer.size() >= KBufferSize) Flush();
    FBuffer.push_back(b);
  }
  // Writes `bytes` at `position` (within what was written or just after it).
  void WriteAt(int64_t position, std::string_view bytes);
  // Hands the buffer to the file system.
  void Flush();
  // The size of the file with what is buffered.
  int64_t GetSize() const { return FFlushed + int64_t(FBuffer.size()); }

 private:
  void WriteThrough(std::string_view bytes);
  [[noreturn]] void RaiseSystem(std::u16string_view what);

  TdwFileSystem& FFileSystem;
  std::u16string FFileName;
  int32_t FHandle = -1;
  int64_t FFlushed = 0;  // bytes in the file before FBuffer
  std::string FBuffer;
};

}  // namespace tdb
