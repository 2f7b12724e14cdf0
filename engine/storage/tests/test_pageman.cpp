// Page manager: page geometry against the bytes written to the file, sharing between
// clients, per-client flush and undo, invalidation after another process changed the
// file, enciphered storages read by a fresh process, the cache limit, and the
// failure messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "CompoundTestSupport.h"
#include "TdbPageMan.h"
#include "dwCompoundFile.h"
#include "dwCrypt.h"
#include "dwFaultFileSystem.h"
#include "dwLog.h"

namespace tdb {
namespace {

using compoundtest::ReadAll;
using proctest::RunInChild;
using compoundtest::ScratchDir;
using compoundtest::WriteAll;

// T is the tile size the tests assume: the geometry cases below put two 4096-byte pages in one
// tile and spread one 16384-byte page over two tiles, so every tile starts in the file at a
// multiple of T.
constexpr int32_t T = 8192;

// Fills a buffer deterministically, so a later call with the same size and seed rebuilds the
// expected content. The I / 4093 term shifts the sequence every 4093 bytes. Without it, I * 7 +
// Seed alone would repeat every 256 bytes and every page would hold the same bytes. For example,
// with seed 1, byte 0 is 1 and byte 4093 is (28651 + 1 + 1) mod 256 = 237. A page read from the
// wrong place therefore shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t I = 0; I < Size; ++I) Bytes[I] = uint8_t(I * 7 + Seed + I / 4093);
  return Bytes;
}

// The operating-system file system, recording every write and able to refuse them.
class TRecordingFileSystem : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  // One recorded write: its file offset and its byte count.
  struct TWrite {
    int64_t Pos;
    int32_t Count;
  };
  // Refused writes return -1 before they are recorded or reach the file. Accepted writes are
  // appended under FMutex and then passed on to the real file system after the lock is released.
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      if (FailWrites) return -1;
      Writes.push_back({Pos, Count});
    }
    return TdwOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  // Tests clear this list just before the step they measure, so it holds only that step's writes.
  std::vector<TWrite> Writes;
  // While set, every write fails with -1 and leaves the file and Writes untouched.
  bool FailWrites = false;

 private:
  std::mutex FMutex;
};

// Each test gets its own scratch directory, page manager and recording file system. Clients made
// by Client all share Manager and Fs.
class PageManTest : public ::testing::Test {
 protected:
  // UTF-16 path of a file inside the scratch directory.
  std::u16string Name(const std::string& File) { return Dir.File16(File); }
  // Builds a client storage bound to the fixture's manager and file system, with the given client
  // handle and optional cryptor. The page size is set only when it is nonzero; otherwise the
  // storage keeps its own default. The storage is returned unopened.
  std::unique_ptr<TTdbClientStorage> Client(int32_t ClientHdl, const std::string& File, int32_t PageSize = 0,
                                            TdwCryptor* Cryptor = nullptr) {
    auto C = std::make_unique<TTdbClientStorage>(Manager, Fs, ClientHdl, Cryptor);
    C->SetName(Name(File));
    if (PageSize) C->SetPageSize(PageSize);
    return C;
  }
  // Copies a whole page out through a site. The site is dropped on return.
  std::vector<uint8_t> PageBytes(TTdbClientStorage& C, int32_t PageNo) {
    auto Site = C.ReadPage(PageNo);
    std::vector<uint8_t> Bytes(size_t(C.GetPageSize()));
    Site->CopyTo(0, Bytes.data(), 0, C.GetPageSize());
    return Bytes;
  }

  ScratchDir Dir;
  TTdbPageManager Manager;
  TRecordingFileSystem Fs;
};

TEST_F(PageManTest, PagesMapOntoTilesAndFlushWritesWholeTilesOnce) {
  struct TCase {
    int32_t PageSize, PageNo;
    int64_t WritePos;
    int32_t WriteSize;
  };
  // Two pages per tile (page 7 shares tile 3 with page 6), one, and two tiles per page.
  for (TCase Case : {TCase{4096, 7, 3 * T, T}, TCase{8192, 2, 2 * T, T}, TCase{16384, 1, 2 * T, 2 * T}}) {
    SCOPED_TRACE(Case.PageSize);
    // The file is rewritten in every case, so each case starts from the same eight tiles.
    const std::vector<uint8_t> Original = Pattern(8 * T, 1);
    WriteAll(Dir.File("geo.dat"), Original);
    auto C = Client(1, "geo.dat", Case.PageSize);
    C->Open(false, false);
    // 65536 bytes divided by the page size: 16, 8 or 4 pages.
    EXPECT_EQ(C->GetPageCount(), 8 * T / Case.PageSize);
    const std::vector<uint8_t> Page = PageBytes(*C, Case.PageNo);
    EXPECT_TRUE(std::equal(Page.begin(), Page.end(), Original.begin() + int64_t(Case.PageNo) * Case.PageSize));

    auto Site = C->ReadPage(Case.PageNo);
    Site->WriteInt32(12, 0x11223344);
    Site->WriteInt16(100, -2);
    Site.reset();
    // Only the writes made by the flush below are counted.
    Fs.Writes.clear();
    C->Flush();
    // One write per flush, covering whole tiles. For example, page 7 of 4096 bytes starts at byte
    // 28672, which lies in tile 3, so the write is T bytes at 3 * T. Page 1 of 16384 bytes covers
    // tiles 2 and 3, which go out as one write of 2 * T at 2 * T.
    ASSERT_EQ(Fs.Writes.size(), 1u);
    EXPECT_EQ(Fs.Writes[0].Pos, Case.WritePos);
    EXPECT_EQ(Fs.Writes[0].Count, Case.WriteSize);
    C->Close();

    std::vector<uint8_t> Expected = Original;
    const size_t At = size_t(Case.PageNo) * size_t(Case.PageSize);
    // The file holds values little-endian: 0x11223344 becomes 44 33 22 11, and -2 as a 16-bit
    // value becomes FE FF.
    for (auto [Offset, Byte] : {std::pair{12, 0x44}, {13, 0x33}, {14, 0x22}, {15, 0x11}, {100, 0xFE}, {101, 0xFF}})
      Expected[At + size_t(Offset)] = uint8_t(Byte);
    EXPECT_EQ(ReadAll(Dir.File("geo.dat")), Expected);
  }
}

TEST_F(PageManTest, SitesReadAndWriteValuesAndStrings) {
  auto C = Client(1, "values.dat", 4096);
  C->NewStorage();
  auto Site = C->NewPage(0);
  // The returned value is the offset just past the string. It is two bytes more than the text: 10
  // + 2 + 6 = 18 for six one-byte characters, and 18 + 2 + 20 = 40 for ten UTF-16 units.
  EXPECT_EQ(Site->WriteWPAnsiString(10, "szilva"), 18);
  EXPECT_EQ(Site->WriteWPWideString(18, u"őszibarack"), 40);
  Site->WriteInt8(40, -5);
  // Copies 30 bytes within the same page, from offset 10 to offset 200. The wide string that
  // started at 18 now also starts at 208.
  Site->CopyFrom(*Site, 10, 200, 30);
  // Renumbers the page to 3, which grows the storage to pages 0 to 3.
  Site->MovePage(3);
  EXPECT_EQ(C->GetPageCount(), 4);
  C->Flush();
  C->Close();

  // The first argument opens read-only, as the read-only test further down shows through
  // GetReadOnly.
  C->Open(true, false);
  EXPECT_EQ(C->GetPageCount(), 4);  // four 4096-byte pages in one tile
  auto Back = C->ReadPage(3);
  EXPECT_EQ(Back->ReadWPAnsiString(10), "szilva");
  EXPECT_EQ(Back->ReadWPWideString(18), u"őszibarack");
  EXPECT_EQ(Back->ReadInt8(40), -5);
  EXPECT_EQ(Back->ReadWPWideString(208), u"őszibarack");
  // Offsets outside the page are refused, not read.
  EXPECT_THROW(Back->ReadInt32(4094), ETdbPageManager);
  // A negative offset is refused just like one running past the end (4094 + 4 > 4096).
  EXPECT_THROW(Back->ReadWPAnsiString(-1), ETdbPageManager);
}

TEST_F(PageManTest, ClientsShareCachedTilesButFlushAndUndoOnlyTheirOwn) {
  WriteAll(Dir.File("shared.dat"), Pattern(4 * T, 3));
  auto A = Client(1, "shared.dat");
  auto B = Client(2, "shared.dat");
  A->Open(false, false);
  B->Open(false, false);
  // Both clients opened the same file, so they get one shared storage.
  EXPECT_EQ(A->GetStorageHdl(), B->GetStorageHdl());

  A->ReadPage(0)->WriteInt32(0, 111);
  // With the default page size each page is its own tile, so A has dirtied tile 0 and B has
  // dirtied tile 2.
  B->ReadPage(2)->WriteInt32(0, 222);
  EXPECT_EQ(B->ReadPage(0)->ReadInt32(0), 111);  // one cached tile, seen by both

  // B's undo leaves A's change alone; B's flush writes only B's tile.
  B->Undo();
  EXPECT_EQ(A->ReadPage(0)->ReadInt32(0), 111);
  // B's undo put page 2 back to its file bytes.
  EXPECT_NE(A->ReadPage(2)->ReadInt32(0), 222);
  B->ReadPage(2)->WriteInt32(0, 333);
  Fs.Writes.clear();
  B->Flush();
  ASSERT_EQ(Fs.Writes.size(), 1u);
  // A's dirty tile 0 is not part of B's flush.
  EXPECT_EQ(Fs.Writes[0].Pos, 2 * T);

  // A's undo now restores page 0 from the file; B's flushed page stays.
  A->Undo();
  const std::vector<uint8_t> Original = Pattern(4 * T, 3);
  int32_t Expected;
  // The expected value is the file's first four bytes, read the way the host reads them.
  std::memcpy(&Expected, Original.data(), 4);
  EXPECT_EQ(A->ReadPage(0)->ReadInt32(0), Expected);
  EXPECT_EQ(A->ReadPage(2)->ReadInt32(0), 333);

  // A pinned site of an undone page sees the old bytes on its next access.
  auto Pinned = A->ReadPage(1);
  Pinned->WriteInt32(8, -1);
  A->Undo();
  // Page 1, offset 8 lies at byte T + 8 of the file.
  std::memcpy(&Expected, Original.data() + T + 8, 4);
  EXPECT_EQ(Pinned->ReadInt32(8), Expected);
}

TEST_F(PageManTest, SecondOpenConflictsAreRefusedWithTheirMessages) {
  WriteAll(Dir.File("x.dat"), Pattern(T, 0));
  TdwCryptor Right, Wrong;
  Right.SetEncryptionMethod(emRijndael);
  Right.SetKey(u"titok");
  Wrong.SetEncryptionMethod(emRijndael);
  Wrong.SetKey(u"masik");
  // Every refusal message starts with this prefix, followed by the reason.
  const std::u16string Prefix = u"Cannot open storage \"" + Name("x.dat") + u"\": ";
  struct TCase {
    bool FirstExclusive, SecondExclusive;
    TdwCryptor *First, *Second;
    std::u16string Reason;
  };
  // Cases: either open is exclusive, or the two opens differ in cipher key, or exactly one of them
  // has a cipher.
  for (const TCase& Case : {TCase{false, true, nullptr, nullptr, u"May not be opened twice if one is exclusive"},
                            TCase{true, false, nullptr, nullptr, u"May not be opened twice if one is exclusive"},
                            TCase{false, false, &Right, &Wrong, u"Wrong encryption"},
                            TCase{false, false, &Right, nullptr, u"Wrong encryption"},
                            TCase{false, false, nullptr, &Right, u"Wrong encryption"}}) {
    // Both clients are destroyed at the end of each round. The next case's first open, which may
    // be exclusive, relies on that to release x.dat.
    auto First = Client(1, "x.dat", 0, Case.First);
    First->Open(false, Case.FirstExclusive);
    auto Second = Client(2, "x.dat", 0, Case.Second);
    try {
      Second->Open(false, Case.SecondExclusive);
      // Reached only when the conflicting open did not throw.
      ADD_FAILURE() << "second open succeeded";
    } catch (const ETdbPMStorageAccessDenied& E) {
      EXPECT_EQ(E.GetMessage(), Prefix + Case.Reason);
    }
    // A refused open leaves the client closed.
    EXPECT_FALSE(Second->IsOpen());
  }
  // Same password: shared.
  auto First = Client(1, "x.dat", 0, &Right);
  First->Open(false, false);
  // Same is a separate cryptor object with the same method and key. Sharing still happens, so the
  // match goes by method and key, not by the object.
  TdwCryptor Same;
  Same.SetEncryptionMethod(emRijndael);
  Same.SetKey(u"titok");
  auto Second = Client(2, "x.dat", 0, &Same);
  Second->Open(false, false);
  EXPECT_EQ(First->GetStorageHdl(), Second->GetStorageHdl());
}

TEST_F(PageManTest, FailuresCarryTheirMessages) {
  auto Missing = Client(1, "missing.dat");
  try {
    Missing->Open(false, false);
    ADD_FAILURE();
  } catch (const ETdbPMStorageNotFound& E) {
    // A missing file is reported as not found, not as access denied.
    EXPECT_EQ(E.GetMessage(), u"Storage \"" + Name("missing.dat") + u"\" not found");
  }
  auto NoDir = std::make_unique<TTdbClientStorage>(Manager, Fs, 1, nullptr);
  NoDir->SetName(Name("nodir/new.dat"));
  try {
    NoDir->NewStorage();
    ADD_FAILURE();
  } catch (const ETdbPageManager& E) {
    // The create failure message carries the file system's error text after the quoted path.
    EXPECT_EQ(E.GetMessage(), u"Cannot create storage " + Name("nodir/new.dat") + u": Error 3");
  }

  WriteAll(Dir.File("two.dat"), Pattern(2 * T, 0));
  // A file held exclusively elsewhere: the file system's message for its error.
  TdwOSFileSystem Other;
  const int32_t Held = Other.OpenFile(Name("two.dat"), fmOpenReadWrite | fmShareExclusive);
  ASSERT_GE(Held, 0);
  auto Refused = Client(2, "two.dat");
  try {
    // Even a read-only open is refused while the exclusive handle is held.
    Refused->Open(true, false);
    ADD_FAILURE();
  } catch (const ETdbPMStorageAccessDenied& E) {
    EXPECT_EQ(E.GetMessage(), u"Cannot open storage \"" + Name("two.dat") + u"\": " +
                                  TdwFileSystem::GetErrorMessage(ERROR_SHARING_VIOLATION));
  }
  // Releasing the handle lets the next open succeed.
  Other.CloseFile(Held);
  auto C = Client(1, "two.dat");
  C->Open(false, false);
  try {
    // two.dat is 2 * T bytes with one page per tile, so only pages 0 and 1 exist.
    C->ReadPage(2);
    ADD_FAILURE();
  } catch (const ETdbPageManager& E) {
    EXPECT_EQ(E.GetMessage(), u"Loading page 2 of storage \"" + Name("two.dat") + u"\": Page no is invalid");
  }
  {
    // A site refused a page beyond the end still holds the page it had.
    auto Site = C->ReadPage(1);
    const int32_t Before = Site->ReadInt32(0);
    EXPECT_THROW(Site->LoadPage(2), ETdbPageManager);
    EXPECT_EQ(Site->GetPageNo(), 1);
    EXPECT_EQ(Site->ReadInt32(0), Before);
  }
  // InitPage beyond the end grows the storage.
  C->NewPage(2)->WriteInt32(0, 5);
  EXPECT_EQ(C->GetPageCount(), 3);

  // From here on, every write of the flush is refused.
  Fs.FailWrites = true;
  try {
    C->Flush();
    ADD_FAILURE();
  } catch (const ETdbPageManager& E) {
    EXPECT_EQ(E.GetMessage(), u"Saving tile: Cannot write tile to storage");
  }
  // The unwritten tile is still this client's modification: a later flush writes it.
  Fs.FailWrites = false;
  C->Flush();
  C->Close();
  // The grown page 2 reached the file, which is now three tiles long.
  EXPECT_EQ(ReadAll(Dir.File("two.dat")).size(), size_t(3 * T));
  // Page 2, offset 0 sits at file byte 2 * T.
  EXPECT_EQ(compoundtest::Le32(ReadAll(Dir.File("two.dat")), 2 * T), 5);

  TdwOSFileSystem Unregistered;
  try {
    // Releasing a file system that was never added is an error, with the manager's own message.
    Manager.ReleaseFileSystem(&Unregistered);
    ADD_FAILURE();
  } catch (const ETdbPageManager& E) {
    EXPECT_EQ(E.GetMessage(), u"Releasing file system: File system \"./\" not fond");
  }
}

// Each round's client is destroyed without a flush. Its changes, including page 5 beyond the end,
// must not reach the file.
TEST_F(PageManTest, ClosingWithoutFlushLosesChangesAndSlotsAreReused) {
  const std::vector<uint8_t> Original = Pattern(2 * T, 9);
  WriteAll(Dir.File("lost.dat"), Original);
  int32_t Handle = 0;
  for (int Round = 0; Round < 3; ++Round) {
    auto C = Client(1, "lost.dat");
    C->Open(false, false);
    if (Round == 0) Handle = C->GetStorageHdl();
    // The same storage handle comes back each round, so a closed storage's slot is reused.
    EXPECT_EQ(C->GetStorageHdl(), Handle);
    C->ReadPage(1)->WriteInt32(0, 77);
    C->NewPage(5)->WriteInt32(0, 78);
  }
  // Comparing whole files also checks the size, so the unflushed growth to page 5 left no trace.
  EXPECT_EQ(ReadAll(Dir.File("lost.dat")), Original);
}

TEST_F(PageManTest, AClientClosedWithoutFlushLeavesNothingBehind) {
  const std::vector<uint8_t> Original = Pattern(2 * T, 9);
  WriteAll(Dir.File("shared.dat"), Original);
  auto Keeper = Client(2, "shared.dat");
  Keeper->Open(false, false);
  {
    // The leaving client lives only in this block and is destroyed there without a flush.
    auto Leaver = Client(1, "shared.dat");
    Leaver->Open(false, false);
    Leaver->ReadPage(1)->WriteInt32(0, 77);
    EXPECT_EQ(Keeper->ReadPage(1)->ReadInt32(0), 77);  // shared while it is open
  }
  // Gone with its client: neither seen by the other client nor written by its flush.
  EXPECT_EQ(PageBytes(*Keeper, 1), std::vector<uint8_t>(Original.begin() + T, Original.end()));
  Keeper->ReadPage(0)->WriteInt32(8, 5);
  Keeper->Flush();
  std::vector<uint8_t> Expected = Original;
  const int32_t Five = 5;
  std::memcpy(Expected.data() + 8, &Five, 4);
  // Only the keeper's change to tile 0 was written. The leaver's page 1 change is gone from both
  // the cache and the file.
  EXPECT_EQ(ReadAll(Dir.File("shared.dat")), Expected);
}

TEST_F(PageManTest, FaultsAreErrorsAndAFailedFlushKeepsItsTiles) {
  const std::vector<uint8_t> Original = Pattern(3 * T, 3);
  WriteAll(Dir.File("fault.dat"), Original);
  TdwFaultFileSystem Faulty;
  // The first, second or third tile write fails: the flush reports it, and a flush
  // after the fault writes every tile.
  for (int64_t Failing : {1, 2, 3}) {
    SCOPED_TRACE(Failing);
    // The file is restored each round, so a round's expectations never depend on the one before.
    WriteAll(Dir.File("fault.dat"), Original);
    TTdbClientStorage C(Manager, Faulty, 1, nullptr);
    C.SetName(Name("fault.dat"));
    C.Open(false, false);
    // With one page per tile, this dirties three tiles, so the flush makes three writes.
    for (int32_t Page = 0; Page < 3; ++Page) C.ReadPage(Page)->WriteInt32(16, 1000 + Page);
    Faulty.FailWrite(Failing, fkIOError);
    try {
      C.Flush();
      ADD_FAILURE() << "the flush did not fail";
    } catch (const ETdbPageManager& E) {
      // Only the start of the message is fixed. The message is converted to UTF-8 so a failure
      // prints readably.
      EXPECT_TRUE(E.GetMessage().starts_with(u"Saving tile: Cannot write tile to storage")) << TdbUtf16ToUtf8(E.GetMessage());
    }
    // Heal clears the armed fault, so the next flush succeeds.
    Faulty.Heal();
    C.Flush();
    std::vector<uint8_t> Expected = Original;
    for (int32_t Page = 0; Page < 3; ++Page) {
      const int32_t Value = 1000 + Page;
      std::memcpy(Expected.data() + size_t(Page) * T + 16, &Value, 4);
    }
    // After the failed flush, the next flush left all three changes in the file, whichever write
    // had failed.
    EXPECT_EQ(ReadAll(Dir.File("fault.dat")), Expected);
    C.Close();
  }

  // A failed read and a read cut short inside the file are errors, never zeros.
  for (bool Short : {false, true}) {
    // A fresh manager per round keeps tile 1 out of any cache, so the read really reaches the
    // file.
    TTdbPageManager Fresh;
    TTdbClientStorage C(Fresh, Faulty, 1, nullptr);
    C.SetName(Name("fault.dat"));
    C.Open(false, false);
    // One round makes reads come back short; the other fails the first read outright.
    if (Short) Faulty.SetShortReads(true); else Faulty.FailRead(1);
    try {
      C.ReadPage(1);
      ADD_FAILURE() << "a faulty read gave a page";
    } catch (const ETdbPageManager& E) {
      EXPECT_EQ(E.GetMessage(), u"Loading tile: Cannot read tile from storage");
    }
    Faulty.Heal();
    // 1001 is what the last flush of the loop above wrote at page 1, offset 16.
    EXPECT_EQ(C.ReadPage(1)->ReadInt32(16), 1001);
  }
}

TEST_F(PageManTest, InvalidateReadsWhatAnotherProcessWrote) {
  WriteAll(Dir.File("inv.dat"), Pattern(2 * T, 1));
  auto A = Client(1, "inv.dat");
  auto B = Client(2, "inv.dat");
  A->Open(false, false);
  B->Open(false, false);
  // The pinned site shares A's cached tile 1, which B is about to modify.
  auto Pinned = A->ReadPage(1);
  const int32_t Before0 = A->ReadPage(0)->ReadInt32(0);
  B->ReadPage(1)->WriteInt32(64, 4242);  // B's unflushed change survives A's invalidate

  // A child process replaces the file with three tiles of another pattern. A child exit status of
  // 0 is required.
  ASSERT_EQ(RunInChild([] { WriteAll(proctest::Arg("file"), Pattern(3 * T, 50)); }, {{"file", Dir.File("inv.dat")}}),
            0);
  EXPECT_EQ(A->ReadPage(0)->ReadInt32(0), Before0);  // still cached
  // Drops A's clean cached tiles and picks up the new file size.
  A->Invalidate();
  const std::vector<uint8_t> Changed = Pattern(3 * T, 50);
  // The file is now 3 * T bytes, so there are three one-tile pages.
  EXPECT_EQ(A->GetPageCount(), 3);
  EXPECT_EQ(A->ReadPage(0)->ReadInt32(0), compoundtest::Le32(Changed, 0));
  EXPECT_EQ(A->ReadPage(2)->ReadInt32(4), compoundtest::Le32(Changed, 2 * T + 4));
  EXPECT_EQ(B->ReadPage(1)->ReadInt32(64), 4242);
  EXPECT_EQ(Pinned->ReadInt32(64), 4242);  // B's modified tile was kept, not reread
  B->Flush();
  B->Close();
  A->Close();
  // B's flush wrote its kept tile over the child's bytes at T + 64.
  EXPECT_EQ(compoundtest::Le32(ReadAll(Dir.File("inv.dat")), T + 64), 4242);
}

TEST_F(PageManTest, IndexCipherUnitStays8192InAContainerWithLargerTiles) {
  TdwCryptor Cryptor;
  Cryptor.SetEncryptionMethod(emRijndael);
  Cryptor.SetKey(u"kamilla");
  const std::vector<uint8_t> Plain = Pattern(2 * T, 5);
  TdwCompoundFileIntf Cf(Name("big-tiles.tdbd"));
  // The container's tile size is set before the file is created, and the open must report it back.
  Cf.SetPageSize(2 * T);
  Cf.NewFile();
  Cf.Open();
  ASSERT_EQ(Cf.GetPageSize(), 2 * T);
  {
    // The storage lives inside the container under the name enc.idx, with one 16384-byte page per
    // tile.
    TTdbClientStorage C(Manager, Cf, 1, &Cryptor);
    C.SetName(u"enc.idx");
    C.SetPageSize(2 * T);
    C.NewStorage();
    C.NewPage(0)->CopyFrom(Plain.data(), 0, 0, 2 * T);
    // Flushed inside the block, so the container holds the enciphered bytes before the client goes
    // away.
    C.Flush();
  }
  // The raw stored bytes are read straight from the container, past the page manager and its
  // cipher.
  const int32_t H = Cf.OpenFile(u"enc.idx", fmOpenRead);
  std::vector<uint8_t> Raw(2 * T);
  ASSERT_EQ(Cf.FileRead(H, 0, Raw.data(), 2 * T), 2 * T);
  Cf.CloseFile(H);
  Cf.Close();
  TTdbRijndaelEncryption Cipher(KeyDigest(u"kamilla"));
  // Deciphering each 8192-byte half on its own gives back the plaintext, so the cipher unit does
  // not follow the larger tile.
  Cipher.DecryptBlock(Raw.data(), T);
  Cipher.DecryptBlock(Raw.data() + T, T);
  EXPECT_EQ(Raw, Plain);
}

TEST_F(PageManTest, EncipheredStorageIsReadBackByAFreshProcess) {
  TdwCryptor Cryptor;
  Cryptor.SetEncryptionMethod(emRijndael);
  Cryptor.SetKey(u"kamilla");
  const std::vector<uint8_t> Plain = Pattern(2 * T, 4);
  std::vector<uint8_t> Direct(2 * T);
  {
    // Page size 2 * T makes the single page one 16384-byte tile.
    auto C = Client(1, "enc.idx", 2 * T, &Cryptor);
    C->NewStorage();
    C->NewPage(0)->CopyFrom(Plain.data(), 0, 0, 2 * T);
    C->Flush();
    EXPECT_EQ(C->ReadDirect(0, Direct.data(), 2 * T), 2 * T);  // past the cache and the cipher
  }
  const std::vector<uint8_t> Raw = ReadAll(Dir.File("enc.idx"));
  // The direct read returns exactly the file's bytes, which are ciphertext.
  EXPECT_EQ(Direct, Raw);
  ASSERT_EQ(Raw.size(), Plain.size());
  // Same size, different bytes: the file does not hold the plaintext.
  EXPECT_NE(Raw, Plain);
  // Each 8192-byte part of the 16384-byte tile is one cipher unit.
  TTdbRijndaelEncryption Cipher(KeyDigest(u"kamilla"));
  std::vector<uint8_t> Deciphered = Raw;
  Cipher.DecryptBlock(Deciphered.data(), T);
  Cipher.DecryptBlock(Deciphered.data() + T, T);
  EXPECT_EQ(Deciphered, Plain);

  // The child has its own manager and file system, so nothing cached in this process can answer
  // its reads.
  EXPECT_EQ(RunInChild(
                [] {
              const std::string Path = proctest::Arg("file");
              const std::u16string File(Path.begin(), Path.end());  // a scratch path, ASCII
              const std::vector<uint8_t> Plain = Pattern(2 * T, 4);
              TTdbPageManager Fresh;
              TdwOSFileSystem FreshFs;
              TdwCryptor Key;
              Key.SetEncryptionMethod(emRijndael);
              Key.SetKey(u"kamilla");
              TTdbClientStorage C(Fresh, FreshFs, 1, &Key);
              C.SetName(File);
              C.SetPageSize(2 * T);
              // Read-only open with the right key.
              C.Open(true, false);
              std::vector<uint8_t> Back(2 * T);
              C.ReadPage(0)->CopyTo(0, Back.data(), 0, 2 * T);
              // Any throw, here or below, means the lambda does not end by the early return.
              if (Back != Plain) throw std::runtime_error("plaintext differs");
              TdwCryptor Other;
              Other.SetEncryptionMethod(emRijndael);
              Other.SetKey(u"menta");
              // A second client with another key, on the same fresh manager, while C still holds
              // the storage open.
              TTdbClientStorage D(Fresh, FreshFs, 2, &Other);
              D.SetName(File);
              try {
                D.Open(true, false);
              } catch (const ETdbPMStorageAccessDenied& E) {
                // The only normal return: the other key was refused as wrong encryption.
                if (E.GetMessage().ends_with(u": Wrong encryption")) return;
              }
              throw std::runtime_error("another password was accepted");
                },
                {{"file", Dir.File("enc.idx")}}),
            0);
}

TEST_F(PageManTest, CacheLimitEvictsCleanTilesAndWarnsWhenItCannot) {
  const int32_t Tiles = 200;
  WriteAll(Dir.File("big.dat"), Pattern(size_t(Tiles) * T, 2));
  const std::vector<uint8_t> Original = Pattern(size_t(Tiles) * T, 2);
  // 256 KB divided by 8192-byte tiles is 32 tiles for client 1.
  Manager.RegisterClient(1, 256);  // 32 tiles
  auto C = Client(1, "big.dat");
  C->Open(true, false);
  // Tile 0 stays pinned for the whole scan and cannot be evicted.
  auto Pinned = C->ReadPage(0);
  for (int32_t Round = 0; Round < 2; ++Round)
    for (int32_t Page = 0; Page < Tiles; ++Page) {
      ASSERT_EQ(C->ReadPage(Page)->ReadInt32(100), compoundtest::Le32(Original, size_t(Page) * T + 100));
      // 262144 bytes of limit plus 16384: the pinned tile and the tile just read.
      ASSERT_LE(Manager.GetCacheSize(), 256 * 1024 + 2 * T);  // the limit plus what is pinned
    }
  EXPECT_EQ(Pinned->ReadInt32(0), compoundtest::Le32(Original, 0));
  // At least 400 - 64 = 336 of the 400 page reads went to the file, so tiles evicted in the first
  // round were read again in the second.
  EXPECT_GE(C->GetReadCount(), 2 * Tiles - 64);  // evicted tiles were read again

  // Limit 0: only pinned and modified tiles stay; every new tile logs the warning.
  Manager.UnregisterClient(1, 256);
  TdwLog Log;
  Log.SetFilePath(Dir.File16("pm.log"));
  // The log, given a threshold, is handed to the manager, which writes the cache warnings and open
  // messages to it.
  Log.SetSeverityThreshold(2);
  Manager.SetLog(&Log);
  C->Close();
  Pinned.reset();
  // Client 2 was never registered, so it runs under the zero limit.
  auto W = Client(2, "big.dat");
  W->Open(false, false);
  // Five modified tiles, then five tiles that are only read.
  for (int32_t Page = 0; Page < 5; ++Page) W->ReadPage(Page)->WriteInt32(0, Page);
  for (int32_t Page = 5; Page < 10; ++Page) W->ReadPage(Page)->ReadInt32(0);
  // The modified tiles and the last one read (evicted when the next tile is needed).
  EXPECT_EQ(Manager.GetCachedTileCount(W->GetStorageHdl()), 6);
  // The modified tiles survived the zero limit with their values.
  for (int32_t Page = 0; Page < 5; ++Page) EXPECT_EQ(W->ReadPage(Page)->ReadInt32(0), Page);
  Manager.SetLog(nullptr);
  Log.SetSeverityThreshold(-1);
  std::string Text;
  // Every file whose name starts with "pm" is read; the text of the last one found is kept.
  for (auto& Entry : std::filesystem::directory_iterator(Dir.File("")))
    if (Entry.path().filename().string().starts_with("pm")) {
      std::ifstream In(Entry.path());
      Text.assign(std::istreambuf_iterator<char>(In), {});
    }
  size_t Warnings = 0;
  // Counts every occurrence by restarting the search one character past each hit.
  for (size_t At = 0; (At = Text.find("Cache size is over limit (0) but cannot be reduced", At)) != std::string::npos; ++At)
    ++Warnings;
  // Ten tiles were loaded under the zero limit, and each logged one warning.
  EXPECT_EQ(Warnings, 10u);
  EXPECT_NE(Text.find("Storage \"" + Dir.File("big.dat") + "\" opened."), std::string::npos);
}

// Eviction takes the tiles used longest ago: a tile read again every few tiles of a
// scan far larger than the cache is read from the file once, and a modified tile,
// which cannot go, does not slow or stop the eviction of the clean ones around it.
TEST_F(PageManTest, CacheLimitEvictsTheTilesUsedLongestAgo) {
  const int32_t Tiles = 300;
  WriteAll(Dir.File("scan.dat"), Pattern(size_t(Tiles) * T, 3));
  const std::vector<uint8_t> Original = Pattern(size_t(Tiles) * T, 3);
  // Again 32 tiles of limit for client 1.
  Manager.RegisterClient(1, 256);  // 32 tiles
  auto C = Client(1, "scan.dat");
  C->Open(false, false);
  // Page 1 is modified, so it has to stay cached while the scan passes by.
  C->ReadPage(1)->WriteInt32(8, -5);
  for (int32_t Page = 2; Page < Tiles; ++Page) {
    ASSERT_EQ(C->ReadPage(Page)->ReadInt32(100), compoundtest::Le32(Original, size_t(Page) * T + 100));
    // Page 0 is used again every five pages, first at page 5, far more often than 32 tiles go by.
    if (Page % 5 == 0) ASSERT_EQ(C->ReadPage(0)->ReadInt32(100), compoundtest::Le32(Original, 100));
    // The limit plus the one tile just read.
    ASSERT_LE(Manager.GetCacheSize(), 256 * 1024 + T);
  }
  // 300 reads: page 0 once, page 1 once and pages 2 to 299 once each. Any eviction of page 0 would
  // add reads.
  EXPECT_EQ(C->GetReadCount(), Tiles) << "the tile in use was evicted";
  // The modified page was kept with its change.
  EXPECT_EQ(C->ReadPage(1)->ReadInt32(8), -5);
  C->Close();
  Manager.UnregisterClient(1, 256);
}

// The tile hash starts small and doubles as tiles are cached: pinned, modified and
// clean tiles stay findable across every rehash, dropping tiles keeps the count, and a
// fresh open reads back what was flushed.
TEST_F(PageManTest, TileHashGrowsWithTheCachedTiles) {
  const int32_t Tiles = 1500;  // several doublings past 64 buckets
  // 32768 KB holds 4096 tiles of 8192 bytes, so all 1500 tiles stay cached without eviction.
  Manager.RegisterClient(1, 32768);
  // One page per tile, so the page number is also the tile number.
  auto C = Client(1, "grow.dat", T);
  C->NewStorage();
  auto Pinned = C->NewPage(0);
  Pinned->WriteInt32(0, -1);
  // Each site is dropped right away, leaving 1499 unpinned modified tiles and one pinned tile.
  for (int32_t Page = 1; Page < Tiles; ++Page) C->NewPage(Page)->WriteInt32(4, Page * 3);
  EXPECT_EQ(Manager.GetCachedTileCount(C->GetStorageHdl()), Tiles);
  EXPECT_EQ(Pinned->ReadInt32(0), -1);
  for (int32_t Page = 1; Page < Tiles; ++Page) ASSERT_EQ(C->ReadPage(Page)->ReadInt32(4), Page * 3);
  // Cutting to 750 pages drops the cached tiles beyond them.
  C->SetPageCount(Tiles / 2);
  EXPECT_EQ(Manager.GetCachedTileCount(C->GetStorageHdl()), Tiles / 2);
  // The pinned site is released before the flush and close.
  Pinned.reset();
  C->Flush();
  C->Close();

  // Reopened under the same registered client handle, so the large limit still applies.
  auto D = Client(1, "grow.dat", T);
  D->Open(true, false);
  EXPECT_EQ(D->GetPageCount(), Tiles / 2);
  EXPECT_EQ(D->ReadPage(0)->ReadInt32(0), -1);
  for (int32_t Page = 1; Page < Tiles / 2; ++Page) ASSERT_EQ(D->ReadPage(Page)->ReadInt32(4), Page * 3);
  // Reading back 750 pages caches 750 tiles again.
  EXPECT_EQ(Manager.GetCachedTileCount(D->GetStorageHdl()), Tiles / 2);
  D->Close();
  Manager.UnregisterClient(1, 32768);
}

TEST_F(PageManTest, PageCountAndPageSizeChangesDropTilesBeyond) {
  WriteAll(Dir.File("size.dat"), Pattern(4 * T, 6));
  auto C = Client(1, "size.dat", 4096);
  C->Open(false, false);
  // 4 * T bytes in 4096-byte pages.
  EXPECT_EQ(C->GetPageCount(), 8);
  C->SetPageCount(3);  // (3 x 4096 - 1) div 8192 + 1 = 2 tiles
  EXPECT_EQ(C->GetSize(), 2 * T);
  // Two tiles hold four 4096-byte pages, so the page count rounds up to 4.
  EXPECT_EQ(C->GetPageCount(), 4);
  // Page 4 would need a third tile, which was dropped.
  EXPECT_THROW(C->ReadPage(4), ETdbPageManager);
  C->Flush();
  C->Close();
  // The flush left the file cut to two tiles.
  EXPECT_EQ(ReadAll(Dir.File("size.dat")).size(), size_t(2 * T));

  // A loaded page cut off by a smaller page count is refused on its next access, not
  // brought back as zeros that would grow the storage again; a page placed by InitPage
  // is made anew.
  C->Open(false, false);
  {
    auto Loaded = C->ReadPage(3);
    auto Placed = C->NewPage(3);
    C->SetPageCount(2);
    EXPECT_THROW(Loaded->ReadInt32(0), ETdbPageManager);
    EXPECT_EQ(C->GetPageCount(), 2);
    Placed->WriteInt32(0, 77);
    // Writing through the NewPage site made page 3 anew, which brought back tile 1 and with it
    // four pages.
    EXPECT_EQ(C->GetPageCount(), 4);
    EXPECT_EQ(Placed->ReadInt32(0), 77);
  }
  // Three pages still need two tiles, so the flushed file stays 2 * T long.
  C->SetPageCount(3);
  C->Flush();
  C->Close();
  EXPECT_EQ(ReadAll(Dir.File("size.dat")).size(), size_t(2 * T));

  auto D = Client(1, "size.dat", 3000);
  // 3000 does not divide 8192, so the open throws and the client stays closed.
  EXPECT_THROW(D->Open(false, false), ETdbPageManager);  // pages must tile the tiles
  EXPECT_FALSE(D->IsOpen());
}

TEST_F(PageManTest, ReadOnlyStorageServesALaterWriter) {
  WriteAll(Dir.File("ro.dat"), Pattern(T, 8));
  auto Reader = Client(1, "ro.dat");
  // The first client opens read-only, and the storage reports itself as read-only.
  Reader->Open(true, false);
  EXPECT_TRUE(Reader->GetReadOnly());
  auto Writer = Client(2, "ro.dat");
  // A second client opens the same storage for writing and gets a writable storage.
  Writer->Open(false, false);
  EXPECT_FALSE(Writer->GetReadOnly());
  Writer->ReadPage(0)->WriteInt32(0, 99);
  Writer->Flush();  // would fail through the read-only handle
  Writer->UpdateDir();
  // The reader sees the writer's flushed value through the shared storage.
  EXPECT_EQ(Reader->ReadPage(0)->ReadInt32(0), 99);
  EXPECT_EQ(compoundtest::Le32(ReadAll(Dir.File("ro.dat")), 0), 99);
}

TEST_F(PageManTest, UpdateDirClosesTheHandlesItRetires) {
  WriteAll(Dir.File("re.dat"), Pattern(2 * T, 8));
  auto C = Client(1, "re.dat");
  C->Open(false, false);
  // Counts this process's open descriptors through /proc/self/fd.
  auto OpenDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto Before = OpenDescriptors();
  for (int I = 0; I < 20; ++I) {
    // Each UpdateDir is followed by a read, which shows the storage still works on its new handle.
    C->UpdateDir();
    EXPECT_EQ(C->ReadPage(I % 2)->ReadInt32(0), compoundtest::Le32(Pattern(2 * T, 8), size_t(I % 2) * T));
  }
  // Twenty rounds add at most one descriptor, so each retired handle was closed.
  EXPECT_LE(OpenDescriptors(), Before + 1);
}

TEST_F(PageManTest, ExclusiveStorageKeepsItsHandleOnUpdateDir) {
  WriteAll(Dir.File("ex.dat"), Pattern(T, 8));
  auto C = Client(1, "ex.dat");
  // Opened read-write and exclusive.
  C->Open(false, true);
  C->UpdateDir();  // a reopen would be refused by the storage's own exclusive handle
  C->ReadPage(0)->WriteInt32(0, 5);
  C->Flush();
  // The flush after UpdateDir still reached the file through the kept handle.
  EXPECT_EQ(compoundtest::Le32(ReadAll(Dir.File("ex.dat")), 0), 5);
}

TEST_F(PageManTest, FileSystemRegistryCountsReferences) {
  // A file system that only counts its Close calls.
  class TCountingFs : public TdwOSFileSystem {
   public:
    explicit TCountingFs(int* Closed) : FClosed(Closed) {}
    void Close() override { ++*FClosed; }
    int* FClosed;
  };
  int Closed = 0;
  // Adding succeeds once. The same name in other letter case is refused, and the second file
  // system is not added.
  EXPECT_TRUE(Manager.AddFileSystem(u"Adatok", std::make_unique<TCountingFs>(&Closed)));
  EXPECT_FALSE(Manager.AddFileSystem(u"ADATOK", std::make_unique<TdwOSFileSystem>()));
  TdwFileSystem* Fs1 = Manager.GetFileSystem(u"adatok");
  // Lookup ignores letter case, and both lookups return the same object.
  TdwFileSystem* Fs2 = Manager.GetFileSystem(u"Adatok");
  ASSERT_NE(Fs1, nullptr);
  EXPECT_EQ(Fs1, Fs2);
  // An unknown name gives null.
  EXPECT_EQ(Manager.GetFileSystem(u"other"), nullptr);
  Manager.ReleaseFileSystem(Fs1);
  // One release is not enough: the file system is still open after the first of the two lookups is
  // released.
  EXPECT_EQ(Closed, 0);
  Manager.ReleaseFileSystem(Fs2);
  // Releasing the second lookup closes it exactly once.
  EXPECT_EQ(Closed, 1);
  // Once closed, the file system is also gone from the registry.
  EXPECT_EQ(Manager.GetFileSystem(u"Adatok"), nullptr);
}

}  // namespace
}  // namespace tdb
