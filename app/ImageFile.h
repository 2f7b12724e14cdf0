// The extracted database image (Data.tdbd) as shared by running copies of the
// program.
//
// Several copies of the program may start in the same directory. Each copy holds a
// shared open-file-description lock on one byte far beyond any data of the file
// for as long as it runs. A copy writes the image only when no other copy holds
// the file (one in use is left as it is, since rewriting it would corrupt the
// database under the copy using it), and deletes it at exit only when no other
// copy holds it any more. A file that nobody holds is taken only when it is the
// program's own: the image itself, or a part of it that an interrupted copy
// wrote; anything else (a user's own database of that name) is left untouched
// and the claim refused. Locks are converted
// between shared and exclusive atomically, and the path is checked to still name
// the locked file after every lock, so a copy that starts while another deletes
// the file writes a fresh one.
//
// Owns one descriptor of the file while claimed. GUI thread only.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

// Raised when the image cannot be created or written.
class EImageWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the path holds a file that is not the program's image; the file is
// left as it was.
class EImageForeignFile : public EImageWriteError {
 public:
  using EImageWriteError::EImageWriteError;
};

class TImageFile {
 public:
  explicit TImageFile(std::string path) : FPath(std::move(path)) {}
  ~TImageFile();
  TImageFile(const TImageFile&) = delete;
  TImageFile& operator=(const TImageFile&) = delete;

  const std::string& GetPath() const { return FPath; }
  // Writes `image` to the path unless another running copy uses the file there,
  // and keeps the file claimed. Answers whether this call wrote it.
  // EImageForeignFile when the path holds another file, EImageWriteError when the
  // file cannot be created or written.
  bool Claim(std::span<const std::byte> image);
  // Gives the file up; deletes it when no other running copy holds it and the
  // path still names the claimed file. Answers whether it was deleted. Deletion
  // failures are ignored (answer false).
  bool ReleaseAndDelete();
  bool GetClaimed() const { return FFd >= 0; }

 private:
  void Close();
  std::string FPath;
  int FFd = -1;
};
