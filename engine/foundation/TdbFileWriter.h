// An append-only output file for the engine's logs: created (truncated) or opened,
// written with whole-buffer writes that go straight to the operating system (nothing
// is buffered in the process, so every line is on disk before Write returns).
//
// Owns its file descriptor; not copyable. One thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace tdb {

class TTdbFileWriter {
 public:
  TTdbFileWriter() = default;
  ~TTdbFileWriter() { Close(); }
  TTdbFileWriter(TTdbFileWriter&& other) noexcept;
  TTdbFileWriter& operator=(TTdbFileWriter&& other) noexcept;
  TTdbFileWriter(const TTdbFileWriter&) = delete;
  TTdbFileWriter& operator=(const TTdbFileWriter&) = delete;

  // Creates `path` empty (an existing file is overwritten). With `denyWrite` other
  // openers that ask for exclusive use are refused while this file is open. False
  // when the file cannot be created; errno tells why.
  bool Create(const std::string& path, bool denyWrite = false);
  bool IsOpen() const { return FFd >= 0; }
  // Writes all of `bytes`; false on a failure (errno tells why).
  bool Write(std::string_view bytes);
  void Close();

 private:
  int FFd = -1;
};

}  // namespace tdb
