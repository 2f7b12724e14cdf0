// The file-system layer on real files: path rules, read/write/size semantics, Windows
// error codes, name lookup and wildcards, copies, byte-range locks and sharing modes
// within one process and against a second process, and the engine stream's result
// codes, lazy reopening, cipher hook and whole-file lock (also with injected faults).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "TdbCommon.h"
#include "dwCrypt.h"
#include "dwFaultFileSystem.h"
#include "dwFileSystem.h"

namespace tdb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes Pattern(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

std::u16string U(const std::string& s) { return TdbUtf8ToUtf16(s); }

// Runs `checks` without the privileges that let root read any directory: as root in a
// child process that has become the unprivileged user "nobody", otherwise in place.
// `checks` answers the number of the first check that failed, or 0.
int RunUnprivileged(const std::function<int()>& checks) {
  if (::geteuid() != 0) return checks();
  const pid_t pid = ::fork();
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(checks());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

// A second process running filesystem_helper on one file.
class THelperProcess {
 public:
  explicit THelperProcess(const std::string& file) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execl(TDB_FILESYSTEM_HELPER, TDB_FILESYSTEM_HELPER, file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FIn = toChild[1];
    FOut = fromChild[0];
  }
  ~THelperProcess() { Exit(); }

  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(FIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write failed>";
    std::string answer;
    char c;
    while (::read(FOut, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  // Ends the process (closing its stdin) and waits for it.
  void Exit() {
    if (FPid <= 0) return;
    ::close(FIn);
    ::close(FOut);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
};

class FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tdb_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code error;
    fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(FDir, error);
  }

  std::string OSPath(const std::string& name) const { return FDir + "/" + name; }
  std::u16string Path(const std::string& name) const { return U(OSPath(name)); }

  void Write(const std::string& name, const Bytes& data) const {
    fs::create_directories(fs::path(OSPath(name)).parent_path());
    std::ofstream(OSPath(name), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  Bytes Read(const std::string& name) const {
    std::ifstream file(OSPath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }

  std::string FDir;
  TdwOSFileSystem FFS;
};

// ---------------------------------------------------------------------------
// Paths, reading, writing, sizes, error codes.

TEST(FileSystemPaths, RelativeNamesResolveAgainstTheBaseDirectory) {
  struct Case {
    std::u16string Base, Path, Expected;
  };
  const Case cases[] = {
      {u"/a/b", u"x", u"/a/b/x"},     {u"/a/b/", u"x", u"/a/b/x"}, {u"/a/b", u"./x", u"/a/b/x"},
      {u"/a/b", u"../x", u"/a/x"},    {u"/a/b", u"../../x", u"/x"}, {u"/a/b", u"/y", u"/y"},
      {u"/a/b", u"", u"/a/b/"},       {u"/a/b", u"c/d", u"/a/b/c/d"}, {u"", u"x/y", u"x/y"},
      {u"", u"../x", u"../x"},
  };
  for (const Case& c : cases) {
    TdwOSFileSystem fileSystem(c.Base);
    EXPECT_EQ(fileSystem.ResolvePath(c.Path), c.Expected)
        << TdbUtf16ToUtf8(c.Base) << " + " << TdbUtf16ToUtf8(c.Path);
  }
  EXPECT_EQ(TdwOSFileSystem(u"/a/b").GetBaseDirectory(), u"/a/b/");
  EXPECT_EQ(TdwOSFileSystem().GetBaseDirectory(), u"./");
}

TEST_F(FileSystemTest, ReadWriteAndSizeSemantics) {
  FFS.SetBaseDirectory(U(FDir));
  const int32_t h = FFS.CreateFile(u"data.bin");
  ASSERT_GE(h, 0);
  const Bytes data = Pattern(100);
  EXPECT_EQ(FFS.FileWrite(h, 0, data.data(), 100), 100);
  Bytes buffer(10);
  EXPECT_EQ(FFS.FileRead(h, 200, buffer.data(), 10), 0);  // beyond the end
  EXPECT_EQ(FFS.FileRead(h, 96, buffer.data(), 10), 4);   // across the end
  EXPECT_EQ(FFS.FileRead(h, -1, buffer.data(), 10), 0);
  EXPECT_EQ(FFS.GetLastError(), ERROR_NEGATIVE_SEEK);
  FFS.SetFileSize(h, 200);  // only shortens
  EXPECT_EQ(FFS.GetFileSize(h), 100);
  FFS.SetFileSize(h, 50);
  EXPECT_EQ(FFS.GetFileSize(h), 50);
  EXPECT_TRUE(FFS.EndOfFile(h, 50));
  EXPECT_FALSE(FFS.EndOfFile(h, 49));
  FFS.CloseFile(h);
  EXPECT_EQ(Read("data.bin"), Bytes(data.begin(), data.begin() + 50));

  // Creating an existing file empties it; writing far out extends it.
  const int32_t again = FFS.CreateFile(u"./data.bin");
  ASSERT_GE(again, 0);
  EXPECT_EQ(FFS.GetFileSize(again), 0);
  EXPECT_EQ(FFS.FileWrite(again, 8192, data.data(), 1), 1);
  EXPECT_EQ(FFS.GetFileSize(again), 8193);
  FFS.CloseFile(again);

  // A handle opened for reading refuses writes and size changes.
  const int32_t reader = FFS.OpenFile(u"data.bin", fmOpenRead | fmShareDenyNone);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(FFS.FileWrite(reader, 0, data.data(), 1), 0);
  EXPECT_EQ(FFS.GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_THROW(FFS.SetFileSize(reader, 1), EInOutError);
  FFS.CloseFile(reader);
}

TEST_F(FileSystemTest, FailuresLeaveWindowsErrorCodes) {
  Write("file", Pattern(10));
  fs::create_directory(OSPath("dir"));
  struct Case {
    std::string Name;
    uint32_t Mode;
    uint32_t Error;
  };
  const Case cases[] = {
      {"missing", fmOpenRead, ERROR_FILE_NOT_FOUND},
      {"nodir/missing", fmOpenRead, ERROR_PATH_NOT_FOUND},
      {"file/below", fmOpenRead, ERROR_PATH_NOT_FOUND},
      {"dir", fmOpenReadWrite, ERROR_ACCESS_DENIED},
      {std::string(300, 'n'), fmOpenRead, ERROR_FILENAME_EXCED_RANGE},
      {"file", 3, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    FFS.SetLastError(0);
    EXPECT_EQ(FFS.OpenFile(Path(c.Name), c.Mode), -1) << c.Name;
    EXPECT_EQ(FFS.GetLastError(), c.Error) << c.Name;
  }
  EXPECT_EQ(FFS.CreateFile(Path("nodir/new")), -1);
  EXPECT_EQ(FFS.GetLastError(), ERROR_PATH_NOT_FOUND);

  // Invalid handles: a read is an error (-1, never a count a caller could take for
  // the end of the file), a write writes nothing, locks give an error (not "held"),
  // the size raises the engine's base exception.
  char byte = 0;
  for (int32_t bad : {-1, 99999}) {
    EXPECT_EQ(FFS.FileRead(bad, 0, &byte, 1), -1);
    EXPECT_EQ(FFS.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FFS.FileWrite(bad, 0, &byte, 1), 0);
    EXPECT_EQ(FFS.LockFile(bad, 0, 1, true), -1);
    EXPECT_EQ(FFS.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FFS.UnlockFile(bad, 0, 1, true));
  }
  try {
    FFS.GetFileSize(99999);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), u"Windows cannot determine file size (6).");
  }
  const int32_t h = FFS.OpenFile(Path("file"), fmOpenReadWrite);
  EXPECT_EQ(FFS.LockFile(h, 5, 5, true), -1);  // an empty range is refused, not "locked to the end"
  EXPECT_EQ(FFS.GetLastError(), ERROR_INVALID_PARAMETER);
  FFS.CloseFile(h);

  // Unreadable directories give access denied, never a crash.
  fs::create_directory(OSPath("locked"));
  Write("locked/inner", Pattern(1));
  fs::permissions(FDir, fs::perms::all);
  fs::permissions(OSPath("locked"), fs::perms::none);
  const int failed = RunUnprivileged([&] {
    TdwFindFileRec rec;
    if (FFS.OpenFile(Path("locked/inner"), fmOpenRead) != -1) return 1;
    if (FFS.GetLastError() != ERROR_ACCESS_DENIED) return 2;
    if (FFS.FindFirstFile(Path("locked/*.*"), faAnyFile, rec)) return 3;
    if (FFS.GetLastError() != ERROR_ACCESS_DENIED) return 4;
    if (FFS.FileExists(Path("locked/inner")) || FFS.DirectoryExists(Path("locked/sub"))) return 5;
    if (FFS.CreateFile(Path("locked/new")) != -1 || FFS.GetLastError() != ERROR_ACCESS_DENIED) return 6;
    TdwFileSystemTdbStream stream(FFS);
    if (stream.Reset(Path("locked/inner"), fmOpenRead) != -1) return 7;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " in the unreadable directory";
  fs::permissions(OSPath("locked"), fs::perms::owner_all);

  EXPECT_EQ(TdwFileSystem::GetErrorMessage(2), u"The system cannot find the file specified.");
  EXPECT_EQ(TdwFileSystem::GetErrorMessage(1000), u"No locking support");
  EXPECT_EQ(TdwFileSystem::GetErrorMessage(1001), u"Unknown reason");
}

TEST_F(FileSystemTest, ByteStreamRaisesWithTheFileName) {
  const std::u16string missing = Path("missing.dat");
  try {
    TdwFileSystemStream stream(missing, fmOpenRead, FFS);
    ADD_FAILURE() << "no exception";
  } catch (const EdwFileNotFoundError& e) {
    EXPECT_EQ(e.GetMessage(), u"Cannot open file \"" + missing + u"\". The system cannot find the file specified.");
  }
  try {
    TdwFileSystemStream stream(Path("nodir/x"), fmOpenRead, FFS);
    ADD_FAILURE() << "no exception";
  } catch (const EdwFileNotFoundError&) {
    ADD_FAILURE() << "a missing directory is not a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.GetMessage().find(u"The system cannot find the path specified."), std::u16string::npos);
  }
  EXPECT_THROW(TdwFileSystemStream(Path("nodir/x"), fmCreate, FFS), EFCreateError);

  {
    TdwFileSystemStream stream(Path("s.bin"), fmCreate, FFS);
    const Bytes data = Pattern(300);
    EXPECT_EQ(stream.Write(data.data(), 300), 300);
    EXPECT_EQ(stream.Seek(-100, 2), 200);
    Bytes tail(200);
    EXPECT_EQ(stream.Read(tail.data(), 200), 100);
    EXPECT_EQ(stream.GetPosition(), 300);
    EXPECT_TRUE(stream.LockRange(0, 10, true));
    EXPECT_FALSE(stream.IsRangeLocked(0, 10));  // our own lock does not block us
  }
  {
    // Asking leaves the asker's own lock in place: another open is still kept out.
    TdwFileSystemStream mine(Path("s.bin"), fmOpenReadWrite | fmShareDenyNone, FFS);
    TdwFileSystemStream other(Path("s.bin"), fmOpenReadWrite | fmShareDenyNone, FFS);
    EXPECT_TRUE(mine.LockRange(0, 10, true));
    EXPECT_FALSE(mine.IsRangeLocked(0, 10));
    EXPECT_TRUE(other.IsRangeLocked(5, 1));
    EXPECT_FALSE(other.LockRange(9, 1, true));
    EXPECT_FALSE(other.IsRangeLocked(10, 1));
  }
  auto orphan = TdwFileSystemStream::CreateFromHandle(99999, FFS);
  EXPECT_THROW(orphan->LockRange(0, 1, true), EStreamError);
}

// ---------------------------------------------------------------------------
// Names, wildcards, copies.

TEST_F(FileSystemTest, NamesAreFoundIgnoringCaseWithWindowsWildcards) {
  for (const char* name : {"Data.TDBT", "noext", "x.txt", "Sub/inner.tdbi", "\xC5\x90sz.txt"}) Write(name, Pattern(7));
  FFS.SetBaseDirectory(U(FDir));

  auto search = [&](const std::u16string& pattern, uint32_t attr) {
    std::set<std::u16string> names;
    TdwFindFileRec rec;
    for (bool found = FFS.FindFirstFile(pattern, attr, rec); found; found = FFS.FindNextFile(rec)) names.insert(rec.Name);
    FFS.FindFileClose(rec);
    return names;
  };
  using Names = std::set<std::u16string>;
  EXPECT_EQ(search(u"*.*", 0), (Names{u"Data.TDBT", u"noext", u"x.txt", u"\u0150sz.txt"}));
  EXPECT_EQ(search(u"*.*", faDirectory).count(u"Sub"), 1u);
  EXPECT_EQ(search(u"*.tdbt", 0), (Names{u"Data.TDBT"}));
  EXPECT_EQ(search(u"data.*", 0), (Names{u"Data.TDBT"}));
  EXPECT_EQ(search(u"noext.*", 0), (Names{u"noext"}));
  EXPECT_EQ(search(u"*.", faDirectory), (Names{u"noext", u"Sub"}));
  EXPECT_EQ(search(u"?.TXT", 0), (Names{u"x.txt"}));
  EXPECT_EQ(search(u"\u0151SZ.*", 0), (Names{u"\u0150sz.txt"}));
  EXPECT_EQ(search(u"sub/*.TDBI", 0), (Names{u"inner.tdbi"}));

  TdwFindFileRec rec;
  EXPECT_FALSE(FFS.FindFirstFile(u"nodir/*.*", faAnyFile, rec));
  EXPECT_EQ(FFS.GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(FFS.FindFirstFile(u"DATA.tdbt", 0, rec));
  EXPECT_EQ(rec.Name, u"Data.TDBT");
  EXPECT_EQ(rec.Size, 7);
  EXPECT_GE(static_cast<uint32_t>(rec.Time) >> 25, 2020u - 1980u);  // packed year
  FFS.FindFileClose(rec);

  EXPECT_TRUE(FFS.FileExists(u"DATA.tdbt"));
  EXPECT_FALSE(FFS.FileExists(u"sub"));
  EXPECT_TRUE(FFS.DirectoryExists(u"SUB/"));
  EXPECT_FALSE(FFS.DirectoryExists(u"noext"));
  EXPECT_FALSE(FFS.FileExists(u"absent"));

  const int32_t h = FFS.OpenFile(u"sub/INNER.TDBI", fmOpenRead);
  EXPECT_GE(h, 0);
  FFS.CloseFile(h);
  EXPECT_FALSE(FFS.RenameFile(u"X.TXT", u"noext"));  // never replaces
  EXPECT_EQ(FFS.GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(FFS.RenameFile(u"X.TXT", u"y.txt"));
  EXPECT_TRUE(FFS.DeleteFile(u"Y.TXT"));
  EXPECT_FALSE(FFS.FileExists(u"y.txt"));
  EXPECT_FALSE(FFS.DeleteFile(u"y.txt"));
  EXPECT_EQ(FFS.GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(FFS.ForcePath(u"p/q/r"));
  EXPECT_TRUE(FFS.DirectoryExists(u"p/q/r"));
  EXPECT_TRUE(FFS.CreateDir(u"P/new"));
  EXPECT_TRUE(fs::is_directory(OSPath("p/new")));
  EXPECT_TRUE(FFS.RemoveDir(u"p/NEW"));
  EXPECT_FALSE(FFS.RemoveDir(u"p"));
  EXPECT_EQ(FFS.GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(FFS.ExpandFileName(u"p/q/../x"), U(FDir + "/p/x"));
}

// A file system whose reads fail from a given byte position on, with a given code.
class TFaultyFileSystem : public TdwOSFileSystem {
 public:
  int64_t FFailReadsFrom = INT64_MAX;
  int32_t FFailReadsLeft = 0;
  uint32_t FReadError = ERROR_GEN_FAILURE;
  int32_t FFailWritesLeft = 0;
  bool FFailLocks = false;

  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override {
    if (Pos + Count > FFailReadsFrom && FFailReadsLeft != 0) {
      --FFailReadsLeft;
      SetLastError(FReadError);
      return 0;
    }
    return TdwOSFileSystem::FileRead(Handle, Pos, Data, Count);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (FFailWritesLeft > 0) {
      --FFailWritesLeft;
      SetLastError(ERROR_DISK_FULL);
      return Count / 2;
    }
    return TdwOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override {
    if (FFailLocks) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return -1;
    }
    return TdwOSFileSystem::LockFile(Handle, StartPos, EndPos, WriteLock);
  }
};

TEST_F(FileSystemTest, CopyFileCopiesWholeFilesOnly) {
  for (size_t size : {0, 1, 4095, 4096, 8192, 10000}) {
    const Bytes data = Pattern(size, static_cast<unsigned>(size));
    Write("src", data);
    EXPECT_TRUE(FFS.CopyFile(Path("src"), Path("dst"))) << size;
    EXPECT_EQ(Read("dst"), data) << size;
  }
  fs::create_directory(OSPath("into"));
  EXPECT_TRUE(FFS.CopyFile(Path("src"), Path("into")));
  EXPECT_EQ(Read("into/src"), Read("src"));
  EXPECT_FALSE(FFS.CopyFile(Path("absent"), Path("dst")));
  EXPECT_EQ(FFS.GetLastError(), ERROR_FILE_NOT_FOUND);

  // A read that fails in the middle is not taken for the end of the file.
  TFaultyFileSystem faulty;
  faulty.FFailReadsFrom = 5000;
  faulty.FFailReadsLeft = 1;
  EXPECT_FALSE(faulty.CopyFile(Path("src"), Path("cut")));
  faulty.FFailWritesLeft = 1;
  EXPECT_FALSE(faulty.CopyFile(Path("src"), Path("cut")));
  EXPECT_EQ(faulty.GetLastError(), ERROR_DISK_FULL);  // not overwritten by the closes
}

TEST_F(FileSystemTest, CopyFromCopiesADirectoryTree) {
  const std::map<std::string, Bytes> files = {
      {"src/top.tdbt", Pattern(40000, 1)},
      {"src/a/mid.tdbm", Pattern(32768, 2)},
      {"src/a/b/deep.tdbi", Pattern(1, 3)},
      {"src/a/b/empty", Bytes()},
  };
  for (const auto& [name, data] : files) Write(name, data);
  fs::create_directory(OSPath("src/a/b/c"));
  fs::create_directory(OSPath("dst"));
  TdwOSFileSystem source(U(FDir));
  FFS.CopyFrom(source, u"src/", Path("dst/"));
  for (const auto& [name, data] : files) EXPECT_EQ(Read("dst" + name.substr(3)), data) << name;
  EXPECT_TRUE(fs::is_directory(OSPath("dst/a/b/c")));

  // A second copy meets the existing directories.
  try {
    FFS.CopyFrom(source, u"src/", Path("dst/"));
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.GetMessage(), u"Cannot create directory \"" + Path("dst/a") + u"\".");
  }
  fs::create_directory(OSPath("dst2"));
  fs::create_directory(OSPath("dst2/top.tdbt"));  // a directory where a file goes
  EXPECT_THROW(FFS.CopyFrom(source, u"src/", Path("dst2/")), EInOutError);
}

// ---------------------------------------------------------------------------
// Locks and sharing.

TEST_F(FileSystemTest, LocksExcludeOtherOpensOfTheSameProcess) {
  Write("lock.dat", Pattern(10));
  const int32_t a = FFS.OpenFile(Path("lock.dat"), fmOpenReadWrite | fmShareDenyNone);
  const int32_t b = FFS.OpenFile(Path("lock.dat"), fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(FFS.LockFile(a, 0, 10, false), 1);  // always exclusive, even for readers
  EXPECT_EQ(FFS.LockFile(b, 5, 6, false), 0);
  EXPECT_EQ(FFS.GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(FFS.LockFile(b, 10, 11, true), 1);  // the end is not included

  // Opening and closing another descriptor of the file keeps the lock.
  const int32_t c = FFS.OpenFile(Path("lock.dat"), fmOpenRead | fmShareDenyNone);
  FFS.CloseFile(c);
  const int raw = ::open(OSPath("lock.dat").c_str(), O_RDONLY);
  ::close(raw);
  EXPECT_EQ(FFS.LockFile(b, 0, 1, true), 0);

  // A reader's handle is excluded as well, and can hold a lock of its own.
  const int32_t reader = FFS.OpenFile(Path("lock.dat"), fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(FFS.LockFile(reader, 3, 4, false), 0);
  EXPECT_EQ(FFS.LockFile(reader, 20, 21, false), 1);
  EXPECT_EQ(FFS.LockFile(a, 20, 21, true), 0);

  // Positions above 4 GiB do not alias the low ones.
  EXPECT_EQ(FFS.LockFile(b, (int64_t{1} << 32) + 2, (int64_t{1} << 32) + 3, true), 1);
  EXPECT_TRUE(FFS.UnlockFile(a, 0, 10, true));
  EXPECT_EQ(FFS.LockFile(b, 5, 6, true), 1);
  for (int32_t h : {a, b, reader}) FFS.CloseFile(h);
}

TEST_F(FileSystemTest, LocksAreSeenByAnotherProcess) {
  Write("shared.dat", Pattern(10));
  TdwFileSystemTdbStream stream(FFS);
  ASSERT_EQ(stream.Reset(Path("shared.dat"), fmOpenReadWrite | fmShareDenyNone), 0);
  std::vector<int32_t> pauses;
  stream.SetLockRetries(3);
  stream.SetLockPause([&](int32_t ms) { pauses.push_back(ms); });
  {
    THelperProcess other(OSPath("shared.dat"));
    ASSERT_EQ(other.Ask("open 42"), "1 0");
    ASSERT_EQ(other.Ask("lock 0 1"), "1");
    EXPECT_EQ(FFS.LockFile(stream.GetHandle(), 0, 1, true), 0);  // at once, no waiting
    EXPECT_EQ(stream.Lock(), -9);
    EXPECT_EQ(stream.GetError(), 9);
    ASSERT_EQ(pauses.size(), 3u);
    for (int32_t ms : pauses) EXPECT_TRUE(ms >= 100 && ms <= 199) << ms;
    EXPECT_EQ(stream.GetLockCount(), 0);  // a failed lock is not counted
    EXPECT_TRUE(stream.IsRangeLocked(0, 1));
    EXPECT_FALSE(stream.IsRangeLocked(1, 5));

    // With many retries the locking time-out bounds the wait (its pauses sum to no
    // more than it).
    pauses.clear();
    stream.SetLockRetries(1000);
    stream.SetLockTimeout(1000);
    EXPECT_EQ(stream.Lock(), -9);
    int32_t waited = 0;
    for (int32_t ms : pauses) waited += ms;
    EXPECT_LE(waited, 1000);
    EXPECT_GE(pauses.size(), 5u);
  }  // the other process ends and its lock goes with it
  EXPECT_EQ(stream.Lock(), 1);
  EXPECT_EQ(stream.Lock(), 1);
  EXPECT_EQ(stream.GetLockCount(), 2);
  THelperProcess other(OSPath("shared.dat"));
  ASSERT_EQ(other.Ask("open 42"), "1 0");
  stream.Unlock();
  EXPECT_EQ(other.Ask("lock 0 1"), "0");  // still held after one of two unlocks
  stream.Unlock();
  EXPECT_EQ(other.Ask("lock 0 1"), "1");
  EXPECT_EQ(other.Ask("unlock 0 1"), "ok");
  EXPECT_EQ(other.Ask("streamlock"), "1");
  EXPECT_EQ(stream.Lock(), -9);  // the other process's stream holds it now
  EXPECT_EQ(other.Ask("streamunlock"), "0");
  EXPECT_EQ(stream.Lock(), 1);
}

TEST_F(FileSystemTest, SharingModesAcrossProcesses) {
  Write("share.dat", Pattern(10));
  const std::u16string file = Path("share.dat");
  {
    THelperProcess other(OSPath("share.dat"));
    ASSERT_EQ(other.Ask("open 42"), "1 0");  // read-write, deny none
    const int32_t h = FFS.OpenFile(file, fmOpenReadWrite | fmShareDenyNone);
    EXPECT_GE(h, 0);
    FFS.CloseFile(h);
    EXPECT_EQ(FFS.OpenFile(file, fmOpenReadWrite | fmShareExclusive), -1);
    EXPECT_EQ(FFS.GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(FFS.CreateFile(file), -1);  // a file in use is not emptied
    EXPECT_EQ(FFS.GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Read("share.dat").size(), 10u);
  }
  {
    THelperProcess other(OSPath("share.dat"));
    ASSERT_EQ(other.Ask("open 10"), "1 0");  // read, exclusive
    EXPECT_EQ(FFS.OpenFile(file, fmOpenRead | fmShareDenyNone), -1);
    EXPECT_EQ(FFS.GetLastError(), ERROR_SHARING_VIOLATION);
  }
  {
    // Deny-write: no writer may join it, and it cannot join a writer.
    THelperProcess other(OSPath("share.dat"));
    ASSERT_EQ(other.Ask("open 20"), "1 0");  // read, deny write
    EXPECT_EQ(FFS.OpenFile(file, fmOpenReadWrite | fmShareDenyNone), -1);
    EXPECT_EQ(FFS.GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(other.Ask("close"), "ok");
    const int32_t writer = FFS.OpenFile(file, fmOpenWrite | fmShareDenyNone);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(other.Ask("open 20"), "0 32");
    FFS.CloseFile(writer);
  }
  // Physically exclusive: a deny-none open becomes exclusive.
  FFS.SetPhysicallyExclusive(true);
  const int32_t mine = FFS.OpenFile(file, fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(mine, 0);
  THelperProcess other(OSPath("share.dat"));
  EXPECT_EQ(other.Ask("open 40"), "0 32");
  FFS.CloseFile(mine);
  EXPECT_EQ(other.Ask("open 40"), "1 0");
  EXPECT_EQ(other.Ask("close"), "ok");
  EXPECT_EQ(other.Ask("exclusive 1"), "ok");
  EXPECT_EQ(other.Ask("open 40"), "1 0");
  FFS.SetPhysicallyExclusive(false);
  EXPECT_EQ(FFS.OpenFile(file, fmOpenRead | fmShareDenyNone), -1);
  EXPECT_EQ(FFS.GetLastError(), ERROR_SHARING_VIOLATION);
}

// ---------------------------------------------------------------------------
// The engine stream.

TEST_F(FileSystemTest, EngineStreamEnciphersReopensAndReportsCodes) {
  TdwCryptor cryptor;
  cryptor.SetEncryptionMethod(emRijndael);
  cryptor.SetKey(u"Pelx4Vumbra7Q");
  ASSERT_TRUE(cryptor.Initialize());
  TdwFileSystemTdbStream stream(FFS);
  stream.SetEncryption(cryptor.GetEncryption());
  ASSERT_EQ(stream.Rewrite(Path("t.tdbt"), fmOpenReadWrite | fmShareDenyNone, 0), 0);

  const Bytes plain = Pattern(8192);
  Bytes buffer = plain;
  EXPECT_EQ(stream.WriteNBytes(0, 8192, buffer.data(), true), 0);
  EXPECT_EQ(buffer, plain);  // the caller's buffer stays plain
  Bytes onDisk = Read("t.tdbt");
  EXPECT_NE(onDisk, plain);
  cryptor.GetEncryption()->DecryptBlock(onDisk.data(), 8192);
  EXPECT_EQ(onDisk, plain);
  // A unit larger than any before it.
  const Bytes big = Pattern(70000, 5);
  EXPECT_EQ(stream.WriteNBytes(8192, 70000, big.data(), true), 0);
  Bytes back(70000);
  EXPECT_EQ(stream.ReadNBytes(8192, 70000, back.data(), true), 0);
  EXPECT_EQ(back, big);
  EXPECT_EQ(stream.ReadNBytes(0, 8192, back.data(), false), 0);
  EXPECT_NE(Bytes(back.begin(), back.begin() + 8192), plain);
  EXPECT_EQ(stream.TestNBytes(0, 4, plain.data()), 0);
  onDisk = Read("t.tdbt");
  EXPECT_EQ(Bytes(onDisk.begin(), onDisk.begin() + 4), Bytes(plain.begin(), plain.begin() + 4));
  EXPECT_EQ(stream.Size(), 78192);

  // A short read fails with 2 and closes the file (even when a lock conflict was the
  // last error before it); the next call reopens it.
  FFS.SetLastError(ERROR_LOCK_VIOLATION);
  EXPECT_EQ(stream.ReadNBytes(78192 - 4, 10, back.data(), false), -2);
  EXPECT_EQ(stream.GetError(), 2);
  EXPECT_EQ(stream.GetHandle(), -1);
  EXPECT_EQ(stream.ReadNBytes(0, 4, back.data(), false), 0);
  EXPECT_GE(stream.GetHandle(), 0);
  EXPECT_EQ(stream.Cut(100), 0);
  EXPECT_EQ(stream.Size(), 100);

  EXPECT_EQ(stream.Erase(), 0);
  EXPECT_FALSE(fs::exists(OSPath("t.tdbt")));
  EXPECT_EQ(stream.Erase(), -3);
  EXPECT_EQ(stream.Size(), -1);  // cannot be reopened
  EXPECT_EQ(stream.ReadNBytes(0, 1, back.data(), false), -1);
  EXPECT_EQ(stream.Lock(), -1);
  EXPECT_EQ(stream.Reset(Path("absent"), fmOpenRead), -1);
  EXPECT_EQ(stream.Rewrite(Path("nodir/x"), fmOpenReadWrite, 0), -3);
}

TEST_F(FileSystemTest, EngineStreamUnderInjectedFaults) {
  Write("f.dat", Pattern(4096));
  TFaultyFileSystem faulty;
  TdwFileSystemTdbStream stream(faulty);
  ASSERT_EQ(stream.Reset(Path("f.dat"), fmOpenReadWrite | fmShareDenyNone), 0);
  Bytes buffer(100);

  faulty.FFailReadsFrom = 0;
  faulty.FFailReadsLeft = 1;
  faulty.FReadError = ERROR_LOCK_VIOLATION;  // a region locked by another process
  const int32_t handle = stream.GetHandle();
  EXPECT_EQ(stream.ReadNBytes(0, 100, buffer.data(), false), -9);
  EXPECT_EQ(stream.GetHandle(), handle);  // kept open

  faulty.FFailReadsLeft = 1;
  faulty.FReadError = ERROR_GEN_FAILURE;
  EXPECT_EQ(stream.ReadNBytes(0, 100, buffer.data(), false), -2);
  EXPECT_EQ(stream.GetHandle(), -1);
  EXPECT_EQ(stream.ReadNBytes(0, 100, buffer.data(), false), 0);  // reopened

  faulty.FFailWritesLeft = 1;
  EXPECT_EQ(stream.WriteNBytes(0, 100, buffer.data(), false), -3);
  EXPECT_EQ(stream.GetHandle(), -1);
  EXPECT_EQ(stream.WriteNBytes(0, 100, buffer.data(), false), 0);

  faulty.FFailLocks = true;
  EXPECT_EQ(stream.Lock(), -6);
  EXPECT_EQ(stream.GetLockCount(), 0);
  EXPECT_FALSE(stream.LockRange(0, 1, true));
  faulty.FFailLocks = false;
  EXPECT_EQ(stream.Lock(), 1);
}

// Replacing a file while keeping a backup, with a fault (or a crash) at each of its
// steps: with links the name always holds the old or the new file, whatever happens;
// without them a failure puts the old file back, and only a crash between the two
// renames can leave the name empty (the old file is then the backup).
TEST_F(FileSystemTest, ReplaceFileKeepsTheNameAtEveryStep) {
  const Bytes oldBytes = Pattern(3000, 1), newBytes = Pattern(1000, 2);
  struct Case {
    bool links;
    int64_t faultAt;  // name step that fails (0: none)
    TdwFaultKind kind;
    TdwFileSystem::TReplaceResult result;
    bool nameHoldsNew;
    bool backupHoldsOld;
  };
  const Case cases[] = {
      {true, 0, fkIOError, TdwFileSystem::rrDone, true, true},
      {true, 1, fkIOError, TdwFileSystem::rrBackupFailed, false, false},
      {true, 2, fkIOError, TdwFileSystem::rrReplaceFailed, false, false},
      {true, 1, fkPowerCut, TdwFileSystem::rrBackupFailed, false, false},
      {true, 2, fkPowerCut, TdwFileSystem::rrReplaceFailed, false, true},  // the link stays after a crash
      {false, 0, fkIOError, TdwFileSystem::rrDone, true, true},
      {false, 1, fkIOError, TdwFileSystem::rrBackupFailed, false, false},
      {false, 2, fkIOError, TdwFileSystem::rrReplaceFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "links " << c.links << ", fault " << c.kind << " at step " << c.faultAt);
    Write("f.dat", oldBytes);
    Write("f.new", newBytes);
    Write("f.bak", Pattern(10, 3));  // an earlier backup
    TdwFaultFileSystem faulty;
    faulty.SetNoLinks(!c.links);
    faulty.FailWrite(c.faultAt, c.kind);
    EXPECT_EQ(faulty.ReplaceFile(Path("f.dat"), Path("f.new"), Path("f.bak")), c.result);
    if (c.result != TdwFileSystem::rrDone) {
      EXPECT_NE(faulty.GetLastError(), ERROR_SUCCESS);
    }
    EXPECT_EQ(Read("f.dat"), c.nameHoldsNew ? newBytes : oldBytes);
    EXPECT_EQ(fs::exists(OSPath("f.new")), !c.nameHoldsNew);
    EXPECT_EQ(fs::exists(OSPath("f.bak")), c.backupHoldsOld);
    if (c.backupHoldsOld) {
      EXPECT_EQ(Read("f.bak"), oldBytes);
    }
    fs::remove(OSPath("f.new"));
    fs::remove(OSPath("f.bak"));
  }
}

}  // namespace
}  // namespace tdb
