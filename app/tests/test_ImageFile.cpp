// The extracted image shared by running copies of the program: a second process
// (forked) claims the same file; the file is rewritten only when nobody uses it and
// deleted only by the last copy to leave.
#include "AppTestSupport.h"
#include "ImageFile.h"

#include <gtest/gtest.h>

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

TEST(ImageFile, AStaleFileIsOverwrittenAndTheLastUserDeletesIt) {
  TTempCurrentDir dir;
  const std::string path = dir.File("Data.tdbd");
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("a much longer stale image of an earlier run", f); std::fclose(f); }
  TImageFile file(path);
  EXPECT_TRUE(file.Claim(Bytes("fresh")));
  EXPECT_EQ(ReadFile(path), "fresh");
  EXPECT_TRUE(file.ReleaseAndDelete());
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(file.ReleaseAndDelete());  // nothing claimed any more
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
