// `tdb container`: inspect and change a single-file container from the shell: create
// one, list, put, get, make directories, remove, rename, check, compress, export.
// Member paths use the container's backslash; a slash is accepted as well.
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <vector>

#include "TdbCommon.h"
#include "TdbTool.h"
#include "dwCompoundFile.h"

namespace tdbtool {

namespace {

using tdb::TdwCompoundFileIntf;

// Host file names are only converted to UTF-16; their slashes are left alone, unlike member paths.
std::u16string OSName(const std::string& Text) { return tdb::TdbUtf8ToUtf16(Text); }

// Turns every slash into the container's backslash before converting, so "a/b" and "a\b" name the
// same member.
std::u16string MemberPath(std::string Text) {
  for (char& C : Text)
    if (C == '/') C = '\\';
  return tdb::TdbUtf8ToUtf16(Text);
}

// Throws an EInOutError of the form What "Name": system message, carrying Code. Callers take
// GetLastError before any other container call, as Put and Get do before CloseFile.
[[noreturn]] void Fail(const std::string& What, const std::string& Name, uint32_t Code) {
  throw tdb::EInOutError(tdb::TdbUtf8ToUtf16(What + " \"" + Name + "\": ") + tdb::SysErrorMessage(Code),
                         int(Code));
}

// An open container. Close reports what the last commit could not do; the
// destructor closes after a failure that is being reported already.
class TOpenContainer {
 public:
  // The container object is built from the name first, but Open is called only after the file is
  // known to be a container.
  explicit TOpenContainer(const std::string& FileName) : FCf(OSName(FileName)) {
    if (!TdwCompoundFileIntf::IsCompoundFile(OSName(FileName)))
      throw tdb::EInOutError(tdb::TdbUtf8ToUtf16(FileName + " is not a container"), 0);
    FCf.Open();
  }
  // Exceptions are swallowed here because the destructor may run while another error is already
  // propagating. The normal path calls Close explicitly first, so its errors are still reported.
  ~TOpenContainer() {
    try {
      FCf.Close();
    } catch (...) {
    }
  }
  void Close() { FCf.Close(); }
  TdwCompoundFileIntf* operator->() { return &FCf; }
  TdwCompoundFileIntf& operator*() { return FCf; }

 private:
  TdwCompoundFileIntf FCf;
};

// "-" reads all of stdin. Either way, the whole source is in memory before the container is
// touched. A file that cannot be opened throws with code 2.
std::vector<char> ReadSource(const std::string& Src) {
  if (Src == "-") return std::vector<char>(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream In(Src, std::ios::binary);
  if (!In) throw tdb::EInOutError(tdb::TdbUtf8ToUtf16("Cannot open file \"" + Src + "\"."), 2);
  return std::vector<char>(std::istreambuf_iterator<char>(In), {});
}

// Lists only the entries directly under Dir. "docs" becomes the pattern "docs\*", and an empty Dir
// gives "*" at the root. Finding nothing is an empty listing with exit 0; any other error throws.
int List(TdwCompoundFileIntf& Cf, const std::string& Dir, std::ostream& Out) {
  std::u16string Pattern = MemberPath(Dir);
  if (!Pattern.empty() && Pattern.back() != u'\\') Pattern += u'\\';
  tdb::TdwFindFileRec Rec;
  bool Found = Cf.FindFirstFile(Pattern + u"*", tdb::faAnyFile, Rec);
  // The error is read at once, before any further container call can replace it.
  const uint32_t Error = Found ? 0 : Cf.GetLastError();
  if (!Found && Error != tdb::ERROR_FILE_NOT_FOUND) Fail("Cannot list", Dir, Error);
  for (; Found; Found = Cf.FindNextFile(Rec)) {
    Out << tdb::TdbUtf16ToUtf8(Rec.Name) << "\t" << Rec.Size;
    if (Rec.Attr & tdb::faDirectory) Out << "\td";
    Out << "\n";
  }
  // FindFileClose runs whether or not anything was found.
  Cf.FindFileClose(Rec);
  return kExitOk;
}

// One change: the member is there with all its bytes, or the container is as it was.
int Put(TdwCompoundFileIntf& Cf, const std::string& Member, const std::string& Src) {
  // The source is read before BeginUpdate, so a missing source file never opens an update.
  const std::vector<char> Data = ReadSource(Src);
  Cf.BeginUpdate();
  // Any exception thrown here, including those from Fail, rolls the update back with
  // EndUpdate(false) and is rethrown. An empty source creates an empty member.
  try {
    const int32_t H = Cf.CreateFile(MemberPath(Member));
    if (H < 0) Fail("Cannot create member", Member, Cf.GetLastError());
    // FileWrite takes an int32_t length, so data goes in 1 MiB pieces. A 2.5 MiB source is written
    // as 1 MiB at 0, 1 MiB at 1048576, and 0.5 MiB at 2097152.
    constexpr size_t Chunk = 1 << 20;
    for (size_t Pos = 0; Pos < Data.size(); Pos += Chunk) {
      const auto N = int32_t(std::min(Chunk, Data.size() - Pos));
      // A short write counts as a failure. The error code is taken before CloseFile.
      if (Cf.FileWrite(H, int64_t(Pos), Data.data() + Pos, N) != N) {
        const uint32_t Error = Cf.GetLastError();
        Cf.CloseFile(H);
        Fail("Cannot write member", Member, Error);
      }
    }
    Cf.CloseFile(H);
  } catch (...) {
    Cf.EndUpdate(false);
    throw;
  }
  Cf.EndUpdate(true);
  return kExitOk;
}

int Get(TdwCompoundFileIntf& Cf, const std::string& Member, const std::string& Dst, std::ostream& Out) {
  // The member is opened before Dst, so a missing member neither creates nor truncates the
  // destination file.
  const int32_t H = Cf.OpenFile(MemberPath(Member), tdb::fmOpenRead);
  if (H < 0) Fail("Cannot open member", Member, Cf.GetLastError());
  std::ofstream File;
  if (Dst != "-") {
    File.open(Dst, std::ios::binary | std::ios::trunc);
    if (!File) {
      Cf.CloseFile(H);
      throw tdb::EInOutError(tdb::TdbUtf8ToUtf16("Cannot create file \"" + Dst + "\"."), 0);
    }
  }
  std::ostream& Target = Dst == "-" ? Out : File;
  std::vector<char> Buffer(1 << 20);
  const int64_t Size = Cf.GetFileSize(H);
  // Reads until the member's recorded size. A read of 0 or fewer bytes before that point is
  // reported as a failure.
  for (int64_t Pos = 0; Pos < Size;) {
    const int32_t N = Cf.FileRead(H, Pos, Buffer.data(), int32_t(Buffer.size()));
    if (N <= 0) {
      const uint32_t Error = Cf.GetLastError();
      Cf.CloseFile(H);
      Fail("Cannot read member", Member, Error);
    }
    Target.write(Buffer.data(), N);
    Pos += N;
  }
  Cf.CloseFile(H);
  // Write errors on the target are not checked per chunk. They show up only here, as a failure
  // exit without a message.
  return Target ? kExitOk : kExitFailure;
}

int Check(const std::string& FileName, std::ostream& Out) {
  // Check neither tests IsCompoundFile nor calls Open, unlike the other subcommands. It hands
  // PerformCheck a callback that prints one line per defect. The count line reads "1 defect" but
  // "0 defects" or "3 defects".
  TdwCompoundFileIntf Cf(OSName(FileName));
  const int32_t Defects = Cf.PerformCheck([&](const std::u16string& Path, const std::u16string& Msg) {
    Out << tdb::TdbUtf16ToUtf8(Path) << ": " << tdb::TdbUtf16ToUtf8(Msg) << "\n";
  });
  Out << Defects << (Defects == 1 ? " defect" : " defects") << "\n";
  return Defects == 0 ? kExitOk : kExitFailure;
}

// Args and MaxArgs are the least and most positionals after FILE; only "ls" differs, taking an
// optional DIR.
struct TSub {
  std::string_view Name;
  size_t Args;      // after FILE
  size_t MaxArgs;
};

constexpr TSub kSubs[] = {
    {"new", 0, 0},   {"ls", 0, 1},    {"put", 2, 2},      {"get", 2, 2},     {"mkdir", 1, 1},
    {"rm", 1, 1},    {"mv", 2, 2},    {"check", 0, 0},    {"compress", 0, 0}, {"export", 2, 2},
};

int Run(const TArgs& Args, std::ostream& Out, std::ostream&) {
  const auto& P = Args.Positionals();
  const TSub* Sub = nullptr;
  for (const TSub& S : kSubs)
    if (S.Name == P[0]) Sub = &S;
  if (!Sub) throw TUsageError("unknown container command: " + P[0]);
  // FILE is checked first so that P.size() - 2 below cannot wrap around as a size_t. P[0] always
  // exists, since MinPositionals is 1.
  if (P.size() < 2) throw TUsageError("missing argument: FILE");
  if (P.size() - 2 < Sub->Args || P.size() - 2 > Sub->MaxArgs)
    throw TUsageError("wrong number of arguments for container " + P[0]);
  const std::string& FileName = P[1];
  const std::string_view Name = Sub->Name;

  // "new" and "check" return before TOpenContainer, so neither requires an existing valid
  // container.
  if (Name == "new") {
    TdwCompoundFileIntf Cf(OSName(FileName));
    Cf.NewFile();
    return kExitOk;
  }
  if (Name == "check") return Check(FileName, Out);
  // If a subcommand throws, the destructor closes the container while the error propagates.
  TOpenContainer Cf(FileName);
  int Result = kExitOk;
  if (Name == "ls") {
    Result = List(*Cf, P.size() > 2 ? P[2] : "", Out);
  } else if (Name == "put") {
    Result = Put(*Cf, P[2], P[3]);
  } else if (Name == "get") {
    Result = Get(*Cf, P[2], P[3], Out);
  } else if (Name == "mkdir") {
    if (!Cf->CreateDir(MemberPath(P[2]))) Fail("Cannot create directory", P[2], Cf->GetLastError());
  } else if (Name == "rm") {
    const std::u16string Member = MemberPath(P[2]);
    // A path naming a directory goes to RemoveDir, anything else to DeleteFile.
    const bool Ok = Cf->DirectoryExists(Member) ? Cf->RemoveDir(Member) : Cf->DeleteFile(Member);
    if (!Ok) Fail("Cannot remove", P[2], Cf->GetLastError());
  } else if (Name == "mv") {
    if (!Cf->RenameFile(MemberPath(P[2]), MemberPath(P[3]))) Fail("Cannot rename", P[2], Cf->GetLastError());
  } else if (Name == "compress") {
    Cf->Compress();
  } else if (Name == "export") {
    Cf->ExportFiles(MemberPath(P[2]), OSName(P[3]), false);
  }
  Cf.Close();  // commits what is still pending, and says so when it cannot
  return Result;
}

}  // namespace

// External linkage for the command constant, as with CmdCipher.
extern const TCommand CmdContainer;
const TCommand CmdContainer = {
    .Name = "container",
    .Summary = "create, list, change, check and compress a single-file container",
    .Synopsis = "SUBCOMMAND FILE [ARG...]",
    .Description =
        "Subcommands:\n"
        "  new FILE                 write a new, empty container\n"
        "  ls FILE [DIR]            one line per entry: name, size, and d for directories\n"
        "  put FILE MEMBER SRC      copy the file SRC (- for stdin) into the container\n"
        "  get FILE MEMBER DST      copy a member file out (- for stdout)\n"
        "  mkdir FILE DIR           make a directory\n"
        "  rm FILE MEMBER           remove a member file or an empty directory\n"
        "  mv FILE OLD NEW          rename within one directory\n"
        "  check FILE               report every defect of the container's own structure\n"
        "                           (tile chains that leave the file, cross or loop, sizes\n"
        "                           that disagree, tiles no entry owns, members past the\n"
        "                           file's end, damaged header and directory entries);\n"
        "                           exit 0 only when there is none. The format keeps no\n"
        "                           checksum: bytes of a member changed in place, or two\n"
        "                           tiles of members exchanged, are not found here (tdb\n"
        "                           table check finds some of it in the tables)\n"
        "  compress FILE            rewrite without free tiles (the old file stays as .bak)\n"
        "  export FILE MASK DIR     copy the member files matching MASK into DIR\n"
        "Member paths use a backslash or a slash between directories.",
    .Options = {},
    .MinPositionals = 1,
    .MaxPositionals = 5,
    .Run = Run,
};

}  // namespace tdbtool
