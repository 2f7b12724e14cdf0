// Buffered reading and writing of external files through the file-system
// interface (see TdbExternalFile.h).
#include "TdbExternalFile.h"

#include <algorithm>
#include <cstring>

#include "TdbExternalTable.h"
#include "dwFileSystem.h"

namespace tdb {

namespace {

// A zero code means the file system recorded no error, so a fixed text stands in for the reason.
std::u16string SystemReason(TdwFileSystem& fileSystem) {
  const uint32_t code = fileSystem.GetLastError();
  return code == 0 ? std::u16string(u"unknown reason") : SysErrorMessage(code);
}

}  // namespace

// ---- Reader.

TExtFileReader::TExtFileReader(TdwFileSystem& fileSystem, std::u16string fileName)
    : FFileSystem(fileSystem), FFileName(std::move(fileName)) {}

TExtFileReader::~TExtFileReader() { Close(); }

void TExtFileReader::RaiseSystem(std::u16string_view what) {
  throw ETable(FFileName + u": " + std::u16string(what) + u" (" + SystemReason(FFileSystem) + u")");
}

// Closing first lets the reader be opened again. Other writers are kept out while the file is
// read, so the size taken here stays valid.
void TExtFileReader::Open() {
  Close();
  FHandle = FFileSystem.OpenFile(FFileName, fmOpenRead | fmShareDenyWrite);
  if (FHandle < 0) RaiseSystem(u"cannot be opened");
  FSize = FFileSystem.GetFileSize(FHandle);
  if (FSize < 0) RaiseSystem(u"cannot be read");
  // The buffer starts empty at position 0, so the first ReadByte or Read calls Refill.
  FBuffer.resize(KBufferSize);
  FBufferPos = 0;
  FNext = FCount = 0;
}

void TExtFileReader::Close() {
  if (FHandle >= 0) FFileSystem.CloseFile(FHandle);
  FHandle = -1;
}

void TExtFileReader::Seek(int64_t position) {
  // A target inside the buffered bytes, or just past them, only moves FNext. For example, with
  // FBufferPos 65536 and FCount 65536, Seek(100000) sets FNext to 34464. Any other target empties
  // the buffer so that the next Refill reads from there.
  if (position >= FBufferPos && position <= FBufferPos + FCount) {
    FNext = int32_t(position - FBufferPos);
    return;
  }
  FBufferPos = position;
  FNext = FCount = 0;
}

bool TExtFileReader::Refill() {
  // The base moves past the bytes already buffered. For example, with FSize 70000 after a first
  // fill of 65536 bytes, the next fill asks for 4464.
  FBufferPos += FCount;
  FNext = FCount = 0;
  if (FBufferPos >= FSize) return false;
  const int32_t wanted = int32_t(std::min<int64_t>(KBufferSize, FSize - FBufferPos));
  const int32_t got = FFileSystem.FileRead(FHandle, FBufferPos, FBuffer.data(), wanted);
  // A short read inside the file's size is an error and raises. Refill returns false only at the
  // end of the file.
  if (got != wanted) RaiseSystem(u"cannot be read");
  FCount = got;
  return true;
}

bool TExtFileReader::Read(void* data, int32_t count) {
  // The size check comes first, so a read that would run past the end takes nothing and leaves the
  // position unchanged.
  if (count < 0 || GetPosition() + count > FSize) return false;
  auto* to = static_cast<uint8_t*>(data);
  while (count > 0) {
    if (FNext >= FCount && !Refill()) return false;
    const int32_t part = std::min(count, FCount - FNext);
    std::memcpy(to, FBuffer.data() + FNext, size_t(part));
    FNext += part;
    to += part;
    count -= part;
  }
  return true;
}

bool TExtFileReader::ReadAt(int64_t position, void* data, int32_t count) {
  // Comparing `count` with FSize - position avoids overflowing position + count. The sequential
  // position and the buffer are left untouched.
  if (position < 0 || count < 0 || position > FSize || count > FSize - position) return false;
  if (count == 0) return true;
  const int32_t got = FFileSystem.FileRead(FHandle, position, data, count);
  if (got != count) RaiseSystem(u"cannot be read");
  return true;
}

// ---- Writer.

TExtFileWriter::TExtFileWriter(TdwFileSystem& fileSystem, std::u16string fileName)
    : FFileSystem(fileSystem), FFileName(std::move(fileName)) {}

// Closes without flushing, so bytes still buffered are not written and nothing raises.
TExtFileWriter::~TExtFileWriter() {
  if (FHandle >= 0) FFileSystem.CloseFile(FHandle);
}

void TExtFileWriter::RaiseSystem(std::u16string_view what) {
  throw ETable(FFileName + u": " + std::u16string(what) + u" (" + SystemReason(FFileSystem) + u")", 3);
}

void TExtFileWriter::Create() {
  if (FHandle >= 0) FFileSystem.CloseFile(FHandle);
  FHandle = FFileSystem.CreateFile(FFileName);
  // Any negative handle is set to -1, so IsOpen reports false after a failed create.
  if (FHandle < 0) {
    FHandle = -1;
    RaiseSystem(u"cannot be created");
  }
  FFlushed = 0;
  FBuffer.clear();
  FBuffer.reserve(KBufferSize);
}

void TExtFileWriter::Close() {
  if (FHandle < 0) return;
  // If this flush raises, the handle stays open and the destructor closes it later.
  Flush();
  FFileSystem.CloseFile(FHandle);
  FHandle = -1;
}

void TExtFileWriter::Flush() {
  if (FBuffer.empty()) return;
  // The buffer always starts at file offset FFlushed. A short write raises and leaves the buffer
  // as it was.
  const int32_t written = FFileSystem.FileWrite(FHandle, FFlushed, FBuffer.data(), int32_t(FBuffer.size()));
  if (written != int32_t(FBuffer.size())) RaiseSystem(u"cannot be written");
  FFlushed += written;
  FBuffer.clear();
}

void TExtFileWriter::WriteThrough(std::string_view bytes) {
  // The buffer is flushed first so the bytes reach the file in order. Chunks of at most 16 MiB
  // keep each size within int32; 40 MiB goes as 16, 16 and 8.
  Flush();
  while (!bytes.empty()) {
    const int32_t chunk = int32_t(std::min<size_t>(bytes.size(), 1 << 24));
    const int32_t written = FFileSystem.FileWrite(FHandle, FFlushed, bytes.data(), chunk);
    if (written != chunk) RaiseSystem(u"cannot be written");
    FFlushed += written;
    bytes.remove_prefix(size_t(chunk));
  }
}

void TExtFileWriter::WriteAt(int64_t position, std::string_view bytes) {
  if (position >= FFlushed) {
    // Within the buffer (or right after it).
    const size_t at = size_t(position - FFlushed);
    // The buffer grows when the range ends past it, with zero bytes in any gap. For example,
    // FFlushed 1000, a 200-byte buffer, and 100 bytes at position 1150 give at = 150 and a buffer
    // of 250.
    if (at + bytes.size() > FBuffer.size()) FBuffer.resize(at + bytes.size());
    std::memcpy(FBuffer.data() + at, bytes.data(), bytes.size());
    return;
  }
  const int64_t end = position + int64_t(bytes.size());
  // When the range reaches into the buffer, the buffer is written first; otherwise a later Flush
  // would overwrite these bytes with the older buffered ones.
  if (end > FFlushed) Flush();
  const int32_t written = FFileSystem.FileWrite(FHandle, position, bytes.data(), int32_t(bytes.size()));
  if (written != int32_t(bytes.size())) RaiseSystem(u"cannot be written");
}

}  // namespace tdb
