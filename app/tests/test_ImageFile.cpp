// The extracted image shared by running copies of the program: a second process
// (forked) claims the same file; the file is rewritten only when nobody uses it and
// deleted only by the last copy to leave.
#include "AppTestSupport.h"
#include "ImageFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// A forked copy that claims the image, reports, waits for a word, then releases.
class TOtherCopy {
 public:
  TOtherCopy(const std::string& path, const std::string& image) {
    if (pipe(FToChild) != 0 || pipe(FFromChild) != 0) ADD_FAILURE() << "pipe";
    FPid = fork();
    if (FPid == 0) {
      TImageFile file(path);
      char answer = 'x';
      try {
        answer = file.Claim(Bytes(image)) ? 'w' : 's';  // wrote or shared
      } catch (...) {
      }
      (void)!write(FFromChild[1], &answer, 1);
      char go = 0;
      (void)!read(FToChild[0], &go, 1);
      const char deleted = file.ReleaseAndDelete() ? 'd' : 'k';
      (void)!write(FFromChild[1], &deleted, 1);
      _exit(0);
    }
    (void)!read(FFromChild[0], &FClaim, 1);
  }
  ~TOtherCopy() {
    if (FPid > 0 && !FReleased) Release();
    for (int fd : {FToChild[0], FToChild[1], FFromChild[0], FFromChild[1]}) close(fd);
  }
  char Claim() const { return FClaim; }
  char Release() {
    FReleased = true;
    (void)!write(FToChild[1], "g", 1);
    char deleted = 0;
    (void)!read(FFromChild[0], &deleted, 1);
    int status = 0;
    waitpid(FPid, &status, 0);
    return deleted;
  }

 private:
  int FToChild[2] = {-1, -1};
  int FFromChild[2] = {-1, -1};
  pid_t FPid = -1;
  char FClaim = 0;
  bool FReleased = false;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// What an earlier copy left (a crash, a copy stopped while writing) is the
// program's own and is taken; the last user deletes it.
TEST(ImageFile, ALeftoverOfTheProgramIsTakenAndTheLastUserDeletesIt) {
  const std::string image = "the catalogue's image";
  for (const std::string leftover : {image, image.substr(0, 7), std::string()}) {
    SCOPED_TRACE(leftover);
    TTempCurrentDir dir;
    const std::string path = dir.File("Data.tdbd");
    WriteFile(path, leftover);
    TImageFile file(path);
    EXPECT_TRUE(file.Claim(Bytes(image)));
    EXPECT_EQ(ReadFile(path), image);
    EXPECT_TRUE(file.ReleaseAndDelete());
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(file.ReleaseAndDelete());  // nothing claimed any more
  }
}

// A file of that name that the program did not write (a user's own database, an
// image of another build) is neither rewritten nor deleted.
TEST(ImageFile, AnotherFileOfThatNameIsLeftAsItIs) {
  const std::string image = "the catalogue's image";
  for (const std::string other : {std::string("a user's own database"), image + " and more", std::string("x")}) {
    SCOPED_TRACE(other);
    TTempCurrentDir dir;
    const std::string path = dir.File("Data.tdbd");
    WriteFile(path, other);
    TImageFile file(path);
    try {
      file.Claim(Bytes(image));
      ADD_FAILURE() << "claimed";
    } catch (const EImageForeignFile& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_FALSE(file.GetClaimed());
    EXPECT_FALSE(file.ReleaseAndDelete());
    EXPECT_EQ(ReadFile(path), other);
  }
}

TEST(ImageFile, AFileInUseByAnotherCopyIsNeitherRewrittenNorDeleted) {
  TTempCurrentDir dir;
  const std::string path = dir.File("Data.tdbd");
  TOtherCopy other(path, "first copy's image");
  ASSERT_EQ(other.Claim(), 'w');

  TImageFile mine(path);
  EXPECT_FALSE(mine.Claim(Bytes("second")));  // shared, not rewritten
  EXPECT_EQ(ReadFile(path), "first copy's image");
  EXPECT_FALSE(mine.ReleaseAndDelete());      // the other copy still uses it
  EXPECT_TRUE(FileExists(path));

  TImageFile again(path);
  EXPECT_FALSE(again.Claim(Bytes("third")));
  EXPECT_EQ(other.Release(), 'k');            // we still use it
  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(again.ReleaseAndDelete());      // the last one leaves
  EXPECT_FALSE(FileExists(path));
}

TEST(ImageFile, ACopyStartingAfterTheLastLeftWritesAFreshFile) {
  TTempCurrentDir dir;
  const std::string path = dir.File("Data.tdbd");
  {
    TOtherCopy other(path, "old");
    ASSERT_EQ(other.Claim(), 'w');
    EXPECT_EQ(other.Release(), 'd');
  }
  TOtherCopy next(path, "new");
  EXPECT_EQ(next.Claim(), 'w');
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(ImageFile, ADirectoryInThePlaceOfTheImageCannotBeWritten) {
  TTempCurrentDir dir;
  const std::string path = dir.File("Data.tdbd");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  TImageFile file(path);
  EXPECT_THROW(file.Claim(Bytes("x")), EImageWriteError);
  EXPECT_FALSE(file.GetClaimed());
}

}  // namespace
