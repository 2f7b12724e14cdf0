// The container's on-disk format: files are written by one process through the
// implementation and checked by another from the raw bytes, with a reader that shares
// no code with the implementation.
#include "CompoundTestSupport.h"
#include "TdbCommon.h"
#include "dwCompoundFile.h"

using namespace tdb;
using namespace compoundtest;

namespace {

// Tile size that every test uses unless it passes its own; the raw offsets below are counted from
// it: the allocation table starts at byte 1024 of tile 0, and the root directory starts at byte
// Tile.
constexpr int32_t Tile = 8192;

// Creates Member and writes all of Data in one call at offset 0. A handle below 32 counts as
// failure here, and the failed ASSERT returns from Put before any write.
void Put(TdwCompoundFileIntf& Cf, const std::u16string& Member, const std::vector<uint8_t>& Data) {
  const int32_t H = Cf.CreateFile(Member);
  ASSERT_GE(H, 32) << "last error " << Cf.GetLastError();
  // An empty Data skips the write, so the member exists with size zero and no tile; its raw start
  // stays -1, as the format test checks.
  if (!Data.empty()) {
    ASSERT_EQ(Cf.FileWrite(H, 0, Data.data(), int32_t(Data.size())), int32_t(Data.size()));
  }
  Cf.CloseFile(H);
}

// Reads a whole member back through the implementation, using one read sized from GetFileSize.
std::vector<uint8_t> Get(TdwCompoundFileIntf& Cf, const std::u16string& Member) {
  const int32_t H = Cf.OpenFile(Member, fmOpenRead);
  // A member that can't be opened gives an empty vector, so callers can't tell a missing member
  // from an empty one.
  if (H < 0) return {};
  std::vector<uint8_t> Data(size_t(Cf.GetFileSize(H)));
  if (!Data.empty()) {
    EXPECT_EQ(Cf.FileRead(H, 0, Data.data(), int32_t(Data.size())), int32_t(Data.size()));
  }
  Cf.CloseFile(H);
  return Data;
}

// Creates a container and runs Body on it in a child process, closed at the end
// (forked: no container is open here, so no other thread runs at the fork).
void WriteInChild(const std::u16string& Name, const std::function<void(TdwCompoundFileIntf&)>& Body,
                  bool Create = true, int32_t TileSize = Tile) {
  // The test requires RunForked to return 0; the container is opened, used and closed entirely
  // inside the child.
  ASSERT_EQ(RunForked([&] {
              TdwCompoundFileIntf Cf(Name);
              // The tile size is set before NewFile, so a new container is created with TileSize;
              // with Create false the existing file is opened instead.
              Cf.SetPageSize(TileSize);
              if (Create) Cf.NewFile();
              Cf.Open();
              Body(Cf);
              // Close runs before the child ends, so the parent's raw reader sees everything Body
              // wrote.
              Cf.Close();
            }),
            0);
}

// Returns the number of defects PerformCheck found; each message arrives as "path: text" when
// Messages is given (the check test requires one message per defect).
int32_t Check(const std::u16string& Name, std::vector<std::u16string>* Messages = nullptr) {
  TdwCompoundFileIntf Cf(Name);
  return Cf.PerformCheck([&](const std::u16string& Path, const std::u16string& Msg) {
    if (Messages) Messages->push_back(Path + u": " + Msg);
  });
}

}  // namespace

// A fresh container must have an exact length and exact bytes, pass the check and be recognised by
// content.
TEST(CompoundFormat, NewFileIsByteExact) {
  ScratchDir Dir;
  TdwCompoundFileIntf Cf(Dir.File16("new.tdbd"));
  Cf.NewFile();
  const std::vector<uint8_t> B = ReadAll(Dir.File("new.tdbd"));
  // 8301 = Tile + 105 + 4: the file ends right after the 4-byte start field of root entry 0 read
  // below, so the root directory's tile is not padded out to a full tile.
  ASSERT_EQ(B.size(), 8301u);
  const std::vector<uint8_t> Header = {0x81, 0x75, 0xE4, 0x39, 1, 0, 0, 0, 0x00, 0x20, 0, 0, 2, 0, 0, 0,
                                       0x6D, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(B.begin(), B.begin() + 28), Header);
  // After the 28-byte header, the rest of the first 1024 bytes is zero.
  EXPECT_TRUE(std::all_of(B.begin() + 28, B.begin() + 1024, [](uint8_t X) { return X == 0; }));
  // The table holds 4 bytes per tile from byte 1024; all-0xFF entries for tiles 0 and 1 read as
  // -1, ending the chains of the table's own tile and of the root directory tile.
  EXPECT_TRUE(std::all_of(B.begin() + 1024, B.begin() + 1032, [](uint8_t X) { return X == 0xFF; }));
  EXPECT_TRUE(std::all_of(B.begin() + 1032, B.begin() + Tile + 105, [](uint8_t X) { return X == 0; }));
  // The unused root entry's start field, at offset 105 of a 109-byte entry, holds -1.
  EXPECT_EQ(Le32(B, Tile + 105), -1);
  EXPECT_EQ(Check(Dir.File16("new.tdbd")), 0);
  EXPECT_TRUE(TdwCompoundFileIntf::IsCompoundFile(Dir.File16("new.tdbd")));
  WriteAll(Dir.File("text.txt"), {'t', 'e', 'x', 't', '\n'});
  // IsCompoundFile decides by content, not by name: a short text file is refused.
  EXPECT_FALSE(TdwCompoundFileIntf::IsCompoundFile(Dir.File16("text.txt")));
}

TEST(CompoundFormat, FilesWrittenByOneProcessParseFromRawBytes) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("c.tdbd");
  // Exact fills exactly one tile, Long needs ceil(20000/8192) = 3 tiles, and Nested fits in one.
  const auto Exact = Pattern(Tile, 1), Long = Pattern(20000, 2), Nested = Pattern(3000, 3);
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    Put(Cf, u"empty.dat", {});
    Put(Cf, u"Exact.bin", Exact);
    // A leading backslash names the root; the stored name has none, as the raw lookup for
    // "long.bin" shows.
    Put(Cf, u"\\long.bin", Long);
    ASSERT_TRUE(Cf.CreateDir(u"a"));
    // A trailing backslash is accepted when creating "b" inside the "a" created just before.
    ASSERT_TRUE(Cf.CreateDir(u"a\\b\\"));
    Put(Cf, u"a\\b\\c.dat", Nested);
  });

  // RawContainer parses the bytes without the implementation, so both sides must agree on the
  // layout.
  const RawContainer Raw(Dir.File("c.tdbd"));
  EXPECT_EQ(Raw.TileSize(), Tile);
  // The root directory's size is a whole number of 109-byte entries.
  EXPECT_EQ(Raw.RootDirSize() % 109, 0);
  const auto Root = Raw.Root();
  const auto Empty = Raw.Find(Root, "empty.dat");
  const auto ExactE = Raw.Find(Root, "Exact.bin");
  const auto LongE = Raw.Find(Root, "long.bin");
  const auto A = Raw.Find(Root, "a");
  ASSERT_TRUE(Empty && ExactE && LongE && A);
  EXPECT_EQ(Empty->Size, 0);
  // An empty member owns no chain: its start is -1.
  EXPECT_EQ(Empty->Start, -1);
  EXPECT_EQ(Raw.Chain(ExactE->Start).size(), 1u);
  EXPECT_EQ(Raw.Chain(LongE->Start).size(), 3u);
  EXPECT_EQ(Raw.FileBytes(ExactE->Start, ExactE->Size), Exact);
  EXPECT_EQ(Raw.FileBytes(LongE->Start, LongE->Size), Long);
  // Attr 1 marks a directory; its Start and Size describe a chain holding 109-byte entries, read
  // with Directory just like the root.
  EXPECT_EQ(A->Attr, 1);
  const auto SubA = Raw.Directory(A->Start, A->Size);
  const auto B = Raw.Find(SubA, "b");
  ASSERT_TRUE(B);
  const auto SubB = Raw.Directory(B->Start, B->Size);
  const auto C = Raw.Find(SubB, "c.dat");
  ASSERT_TRUE(C);
  EXPECT_EQ(Raw.FileBytes(C->Start, C->Size), Nested);
  // With nothing deleted, the free-list head is INT32_MIN.
  EXPECT_EQ(Raw.FreeListHead(), INT32_MIN);

  // A fresh open in this process reads the same, names ignoring case.
  TdwCompoundFileIntf Cf(Name);
  Cf.Open();
  // Lookups ignore case, and a path may start with a backslash and go through subdirectories.
  EXPECT_EQ(Get(Cf, u"EXACT.BIN"), Exact);
  EXPECT_EQ(Get(Cf, u"\\A\\B\\C.DAT"), Nested);
  // GetFirstPageNo reports the same start tile that the raw entry holds.
  EXPECT_EQ(Cf.GetFirstPageNo(u"long.bin"), LongE->Start);
  Cf.Close();
  EXPECT_EQ(Check(Name), 0);
}

TEST(CompoundFormat, AppendingAtTileBoundaryAllocatesOnlyAtCommit) {
  ScratchDir Dir;
  TdwCompoundFileIntf Cf(Dir.File16("c.tdbd"));
  Cf.NewFile();
  Cf.Open();
  // f fills exactly one tile, so offset Tile is the first byte of a second tile.
  Put(Cf, u"f", Pattern(Tile, 4));
  const int32_t Before = Cf.GetPageCount();
  const int32_t H = Cf.OpenFile(u"f", 0);
  // The write below, at exactly the member's end, is an append; files take no writes past their
  // end.
  ASSERT_TRUE(Cf.BeginWrite());
  const uint8_t One = 7;
  EXPECT_EQ(Cf.FileWrite(H, Tile, &One, 1), 1);
  EXPECT_EQ(Cf.GetFileSize(H), Tile + 1);
  EXPECT_EQ(Cf.GetPageCount(), Before);  // the new tile waits for the commit
  uint8_t Back = 0;
  // The appended byte reads back through the handle while the tile count has not yet grown.
  EXPECT_EQ(Cf.FileRead(H, Tile, &Back, 1), 1);
  EXPECT_EQ(Back, One);
  Cf.EndWrite();
  Cf.CloseFile(H);  // last handle: idle locks given back, tiles written
  // Only after the last handle closes does the container gain exactly one tile.
  EXPECT_EQ(Cf.GetPageCount(), Before + 1);
  Cf.Close();
  const RawContainer Raw(Dir.File("c.tdbd"));
  const auto F = Raw.Find(Raw.Root(), "f");
  ASSERT_TRUE(F);
  EXPECT_EQ(F->Size, Tile + 1);
  EXPECT_EQ(Raw.FileBytes(F->Start, F->Size).back(), One);
}

TEST(CompoundFormat, AllocationTableContinuesPastTileZero) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("big.tdbd");
  // 1800 tiles is more than tile 0 can index: (8192 - 1024) / 4 = 1792 entries.
  constexpr int32_t Tiles = 1800;
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    const int32_t H = Cf.CreateFile(u"big.bin");
    for (int32_t T = 0; T < Tiles; ++T) {
      const auto Data = Pattern(Tile, uint32_t(T));
      // Each tile is filled with Pattern seeded by its own index, so any tile can be identified in
      // the raw bytes.
      ASSERT_EQ(Cf.FileWrite(H, int64_t(T) * Tile, Data.data(), Tile), Tile);
    }
    Cf.CloseFile(H);
  });
  const RawContainer Raw(Dir.File("big.tdbd"));
  EXPECT_GT(Raw.TileCount(), 1792);
  // Entry 0 is the successor of tile 0 in the table's own chain; any value other than -1 means the
  // table spans a second tile.
  EXPECT_NE(Raw.Entry(0), -1);  // the master file has a second tile
  const auto Big = Raw.Find(Raw.Root(), "big.bin");
  ASSERT_TRUE(Big);
  EXPECT_EQ(Big->Size, int64_t(Tiles) * Tile);
  const auto Chain = Raw.Chain(Big->Start);
  ASSERT_EQ(Chain.size(), size_t(Tiles));
  // Tiles 1791 and 1792 sit on either side of the point where table entries move from tile 0 into
  // its second tile.
  for (int32_t T : {0, 1791, 1792, Tiles - 1}) {
    const auto Expected = Pattern(Tile, uint32_t(T));
    // A tile's bytes start at its number times Tile.
    const auto At = Raw.Bytes().data() + int64_t(Chain[T]) * Tile;
    EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), At)) << "tile " << T;
  }
  // The container's length is exactly TileCount whole tiles.
  EXPECT_EQ(Raw.Bytes().size(), size_t(Raw.TileCount()) * Tile);

  TdwCompoundFileIntf Cf(Name);
  Cf.Open();
  // The implementation's view of the table's own chain matches the raw entry.
  EXPECT_EQ(Cf.GetSuccessorPage(0), Raw.Entry(0));
  std::vector<uint8_t> Last(Tile);
  const int32_t H = Cf.OpenFile(u"big.bin", 0);
  EXPECT_EQ(Cf.FileRead(H, int64_t(Tiles - 1) * Tile, Last.data(), Tile), Tile);
  EXPECT_EQ(Last, Pattern(Tile, Tiles - 1));
  Cf.CloseFile(H);
  Cf.Close();
  EXPECT_EQ(Check(Name), 0);

}

// The table's second tile is taken where the container ended when a large growth
// pushed the table past tile 0; cutting the member that grew back tile by tile brings
// the tile count below what tile 0 holds, and the table must give its second tile
// back too (a fresh check sees a consistent table and a file of the right length).
TEST(CompoundFormat, TableShrinksBackIntoTileZero) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("shrink.tdbd");
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    const int32_t A = Cf.CreateFile(u"a");
    // SetFileSize allocates 1700 tiles without writing them.
    Cf.SetFileSize(A, int64_t(1700) * Tile);
    Cf.CloseFile(A);
    const int32_t B = Cf.CreateFile(u"b");
    Cf.SetFileSize(B, int64_t(100) * Tile);  // the table grows past tile 0 first
    ASSERT_NE(Cf.GetSuccessorPage(0), dwEndOfChain);
    // b shrinks one tile per call down to zero. Somewhere on the way the tile count falls below
    // the 1792 entries tile 0 holds, and the table's second tile must be freed at that point.
    for (int32_t Tiles = 99; Tiles >= 0; --Tiles) Cf.SetFileSize(B, int64_t(Tiles) * Tile);
    Cf.CloseFile(B);
  });
  std::vector<std::u16string> Messages;
  EXPECT_EQ(Check(Name, &Messages), 0) << (Messages.empty() ? "" : TdbUtf16ToUtf8(Messages[0]));
  const RawContainer Raw(Dir.File("shrink.tdbd"));
  // 1702 = tile 0, the root directory tile and a's 1700 tiles; b is empty and the table's extra
  // tile is gone.
  EXPECT_EQ(Raw.TileCount(), 1702);
  // dwEndOfChain in entry 0 means the table lies in tile 0 alone again.
  EXPECT_EQ(Raw.Entry(0), dwEndOfChain);
  EXPECT_EQ(Raw.Bytes().size(), size_t(Raw.TileCount()) * Tile);

  // Growing past tile 0 again (the table's old tile now serves a member) keeps every
  // member's bytes.
  const auto Data = Pattern(size_t(120) * Tile, 7);
  // Create is false, so the existing container is reopened; 120 tiles push the table past tile 0
  // once more.
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) { Put(Cf, u"b", Data); }, false);
  TdwCompoundFileIntf Cf(Name);
  Cf.Open();
  EXPECT_TRUE(Get(Cf, u"b") == Data);
  Cf.Close();
  EXPECT_EQ(Check(Name), 0);
}

// With tiles larger than 8192 bytes the table grows by whole tiles of that size: a
// container grown past what tile 0 holds still checks clean.
TEST(CompoundFormat, LargerTilesExtendTheTableByTheirOwnSize) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("wide.tdbd");
  constexpr int32_t Wide = 2 * Tile, Tiles = 3900;  // tile 0 holds 3840 entries
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    const int32_t H = Cf.CreateFile(u"grown");
    // SetFileSize allocates every tile, but only the last 100 bytes are written, below.
    Cf.SetFileSize(H, int64_t(Tiles) * Wide);  // allocated, not written
    const auto Data = Pattern(100, 5);
    ASSERT_EQ(Cf.FileWrite(H, int64_t(Tiles - 1) * Wide, Data.data(), 100), 100);
    Cf.CloseFile(H);
  }, true, Wide);
  const RawContainer Raw(Dir.File("wide.tdbd"));
  EXPECT_EQ(Raw.TileSize(), Wide);
  ASSERT_GT(Raw.TileCount(), 3840);
  // The table's chain spans ceil((1024 + 4 * TileCount) / Wide) tiles; for example, with 3902
  // tiles, (1024 + 15608 + 16383) / 16384 = 2.
  EXPECT_EQ(Raw.Chain(0).size(), size_t((1024 + 4 * int64_t(Raw.TileCount()) + Wide - 1) / Wide));
  EXPECT_EQ(Raw.Bytes().size(), size_t(Raw.TileCount()) * Wide);
  const auto Grown = Raw.Find(Raw.Root(), "grown");
  ASSERT_TRUE(Grown);
  const auto Chain = Raw.Chain(Grown->Start);
  ASSERT_EQ(Chain.size(), size_t(Tiles));
  const auto Last = Raw.Bytes().begin() + int64_t(Chain.back()) * Wide;
  // The written bytes sit at the start of the chain's last tile.
  EXPECT_EQ(std::vector<uint8_t>(Last, Last + 100), Pattern(100, 5));
  EXPECT_EQ(Check(Name), 0);
}

TEST(CompoundFormat, DeletedChainIsReusedInChainOrder) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("c.tdbd");
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    // five takes 5 tiles; one and last take one tile each, and last is written last.
    Put(Cf, u"five", Pattern(5 * Tile, 5));
    Put(Cf, u"one", Pattern(100, 6));
    Put(Cf, u"last", Pattern(100, 7));
  });
  const RawContainer Before(Dir.File("c.tdbd"));
  const auto FiveChain = Before.Chain(Before.Find(Before.Root(), "five")->Start);
  const int32_t TilesBefore = Before.TileCount();

  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) {
    ASSERT_TRUE(Cf.DeleteFile(u"five"));
    // Deleting puts the whole chain on the free list, headed by the chain's first tile, with all 5
    // tiles counted.
    EXPECT_EQ(Cf.GetFreeListPage(), FiveChain[0]);
    EXPECT_EQ(Cf.GetFreePagesCount(), 5);
    // The last file owns the container's last tile: the container shrinks.
    ASSERT_TRUE(Cf.DeleteFile(u"last"));
  }, false);
  const RawContainer Freed(Dir.File("c.tdbd"));
  // last's tile is dropped from the end of the container instead of joining the free list, so
  // exactly one tile goes.
  EXPECT_EQ(Freed.TileCount(), TilesBefore - 1);
  EXPECT_EQ(Freed.Bytes().size(), size_t(Freed.TileCount()) * Tile);
  // The free list keeps the deleted chain's tiles in their original order.
  EXPECT_EQ(Freed.Chain(Freed.FreeListHead()), FiveChain);
  EXPECT_FALSE(Freed.Find(Freed.Root(), "five"));

  // A member of exactly 5 tiles takes the free tiles from the head onward, so its chain equals the
  // old one and the container doesn't grow.
  WriteInChild(Name, [&](TdwCompoundFileIntf& Cf) { Put(Cf, u"again", Pattern(5 * Tile, 8)); }, false);
  const RawContainer Reused(Dir.File("c.tdbd"));
  const auto Again = Reused.Find(Reused.Root(), "again");
  ASSERT_TRUE(Again);
  EXPECT_EQ(Reused.Chain(Again->Start), FiveChain);
  EXPECT_EQ(Reused.FileBytes(Again->Start, Again->Size), Pattern(5 * Tile, 8));
  // The free list is used up, so the head is negative again.
  EXPECT_LT(Reused.FreeListHead(), 0);
  EXPECT_EQ(Reused.TileCount(), TilesBefore - 1);
  EXPECT_EQ(Check(Name), 0);
}

TEST(CompoundFormat, RefusedOperationsReportTheirCodeAndChangeNothing) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("c.tdbd");
  {
    TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    Put(Cf, u"f", Pattern(300, 1));
    ASSERT_TRUE(Cf.CreateDir(u"d"));
    Put(Cf, u"d\\g", Pattern(10, 2));
    Cf.Close();
  }
  // Snapshot of the container after a clean close, compared byte for byte at the end.
  const auto Bytes = ReadAll(Dir.File("c.tdbd"));
  TdwCompoundFileIntf Cf(Name);
  Cf.Open();
  // The open handle on f is what makes deleting, recreating and renaming f refuse.
  const int32_t Open = Cf.OpenFile(u"f", 0);
  uint8_t Buf[16] = {};
  EXPECT_EQ(Cf.FileWrite(Open, 301, Buf, 4), 0);  // files have no holes
  // A read starting exactly at the end returns 0 bytes.
  EXPECT_EQ(Cf.FileRead(Open, 300, Buf, 4), 0);
  // Code 0 means the operation must succeed; any other code must come back from GetLastError after
  // the operation returns false.
  struct Case {
    const char* What;
    std::function<bool()> Op;
    uint32_t Code;
  };
  // Operations that return a handle count as succeeding when the handle is >= 0.
  const std::vector<Case> Cases = {
      {"mkdir existing", [&] { return Cf.CreateDir(u"D"); }, 183},
      {"delete missing", [&] { return Cf.DeleteFile(u"nothing"); }, 2},
      {"delete open", [&] { return Cf.DeleteFile(u"F"); }, 32},
      {"create over open", [&] { return Cf.CreateFile(u"f") >= 0; }, 32},
      {"open missing", [&] { return Cf.OpenFile(u"nothing", 0) >= 0; }, 2},
      {"open directory", [&] { return Cf.OpenFile(u"d", 0) >= 0; }, 2},
      {"create in missing dir", [&] { return Cf.CreateFile(u"x\\y") >= 0; }, 3},
      {"rmdir non-empty", [&] { return Cf.RemoveDir(u"d"); }, 2},
      {"rmdir root", [&] { return Cf.RemoveDir(u"\\"); }, 2},
      {"rename open", [&] { return Cf.RenameFile(u"f", u"h"); }, 32},
      {"rename onto existing", [&] { return Cf.RenameFile(u"d\\g", u"d\\G"); }, 0},
      {"bad handle", [&] { return Cf.FileRead(99, 0, Buf, 1) >= 0; }, 6},
  };
  for (const Case& C : Cases) {
    const bool Ok = C.Op();
    if (C.Code == 0) {
      EXPECT_TRUE(Ok) << C.What;  // same entry, other case: allowed
    } else {
      EXPECT_FALSE(Ok) << C.What;
      EXPECT_EQ(Cf.GetLastError(), C.Code) << C.What;
    }
  }
  // A rename only works within one directory.
  EXPECT_FALSE(Cf.RenameFile(u"d\\G", u"G")) << "rename across directories";
  EXPECT_TRUE(Cf.RenameFile(u"d\\G", u"d\\g"));  // back as it was
  Cf.CloseFile(Open);
  TdwCompoundFileIntf ReadOnly(Name);
  // SetReadOnly comes before Open; writes on this client then throw EInOutError rather than
  // returning false.
  ReadOnly.SetReadOnly(true);
  ReadOnly.Open();
  EXPECT_EQ(Get(ReadOnly, u"f"), Pattern(300, 1));
  try {
    ReadOnly.CreateFile(u"new");
    ADD_FAILURE() << "a read-only client wrote";
  } catch (const EInOutError& E) {
    EXPECT_EQ(E.GetMessage(), u"Compound file \"" + Name + u"\" not open for writing.");
  }
  ReadOnly.Close();
  Cf.Close();
  // Only the failed operations ran (plus a rename and its undo): the bytes are the same
  // apart from the change counter and the entry's modification time.
  auto After = ReadAll(Dir.File("c.tdbd"));
  // Offsets 12 and 20 hold the tile count and the free-list head (as the damage cases below use
  // them); both, and everything from the table onward, must match the snapshot.
  ASSERT_EQ(After.size(), Bytes.size());
  EXPECT_EQ(Le32(After, 12), Le32(Bytes, 12));
  EXPECT_EQ(Le32(After, 20), Le32(Bytes, 20));
  EXPECT_EQ(std::vector<uint8_t>(After.begin() + 1024, After.end()),
            std::vector<uint8_t>(Bytes.begin() + 1024, Bytes.end()));
}

TEST(CompoundFormat, SearchWithLeadingAsteriskListsEveryEntry) {
  ScratchDir Dir;
  TdwCompoundFileIntf Cf(Dir.File16("c.tdbd"));
  Cf.NewFile();
  Cf.Open();
  // Three members with different extensions, none of them matching ".xyz".
  for (auto N : {u"a.tdbt", u"b.tdbi", u"c.txt"}) Put(Cf, N, Pattern(5, 1));
  ASSERT_TRUE(Cf.CreateDir(u"sub"));
  ASSERT_TRUE(Cf.DeleteFile(u"b.tdbi"));  // leaves a free entry in the middle
  std::vector<std::u16string> Found;
  TdwFindFileRec Rec;
  // A mask that starts with an asterisk matches every entry here, even though no name ends in
  // ".xyz".
  for (bool Ok = Cf.FindFirstFile(u"\\*.xyz", faAnyFile, Rec); Ok; Ok = Cf.FindNextFile(Rec))
    Found.push_back(Rec.Name + (Rec.Attr & faDirectory ? u"/" : u""));
  Cf.FindFileClose(Rec);
  // Entries come in directory order; the freed middle slot is skipped.
  EXPECT_EQ(Found, (std::vector<std::u16string>{u"a.tdbt", u"c.txt", u"sub/"}));
  EXPECT_TRUE(Cf.DirectoryExists(u"SUB"));
  EXPECT_TRUE(Cf.FileExists(u"A.TDBT"));
  // FileExists is false for a directory.
  EXPECT_FALSE(Cf.FileExists(u"sub"));
  // The root itself can be found and reports only the directory attribute.
  EXPECT_TRUE(Cf.FindFirstFile(u"\\", faDirectory, Rec));
  EXPECT_EQ(Rec.Attr, faDirectory);
  // A bare name expands to a path from the root.
  EXPECT_EQ(Cf.ExpandFileName(u"x.dat"), u"\\x.dat");
}

TEST(CompoundFormat, DamagedFilesGiveClearErrors) {
  ScratchDir Dir;
  const std::string Good = Dir.File("good.tdbd");
  {
    TdwCompoundFileIntf Cf(Dir.File16("good.tdbd"));
    Cf.NewFile();
    Cf.Open();
    // f spans three tiles, so its chain has the links damaged below.
    Put(Cf, u"f", Pattern(3 * Tile, 9));
    Cf.Close();
  }
  const std::vector<uint8_t> Base = ReadAll(Good);
  // Every damaged copy starts from these bytes; Chain lists f's three tiles.
  const RawContainer Raw(Base);
  const auto F = Raw.Find(Raw.Root(), "f");
  ASSERT_TRUE(F);
  const auto Chain = Raw.Chain(F->Start);
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Message;  // part of the error expected at open, or "" when it comes later
  };
  // Header fields the cases touch: magic at 0, version at 4, tile size at 8, tile count at 12,
  // root directory size at 16, free-list head at 20; the table starts at 1024. Cyclic chain points
  // f's second tile back to its first, and 5000 is far past the container's tiles.
  const std::vector<Case> Cases = {
      {"bad magic", [](auto& B) { B[0] = 0; }, "is not a valid virizur Compound file"},
      {"version 2", [](auto& B) { PutLe32(B, 4, 2); }, "Do not support virizur Compound file version 2"},
      {"tile size 0", [](auto& B) { PutLe32(B, 8, 0); }, "is not a valid"},
      {"tile size 12288", [](auto& B) { PutLe32(B, 8, 12288); }, "is not a valid"},
      {"truncated", [](auto& B) { B.resize(200); }, "is not a valid"},
      {"empty file", [](auto& B) { B.clear(); }, "is not a valid"},
      {"huge tile count", [](auto& B) { PutLe32(B, 12, 0x7FFFFFFF); }, "is not a valid"},
      {"root size not whole entries", [](auto& B) { PutLe32(B, 16, 100); }, "is not a valid"},
      {"free list outside", [](auto& B) { PutLe32(B, 20, 99999); }, "is not a valid"},
      {"cyclic chain", [&](auto& B) { PutLe32(B, 1024 + 4 * Chain[1], Chain[0]); }, ""},
      {"chain leaves container", [&](auto& B) { PutLe32(B, 1024 + 4 * Chain[0], 5000); }, ""},
      {"size beyond chain", [&](auto& B) { B[Tile + 81 + 2] = 0x7F; }, ""},
      {"name without terminator", [&](auto& B) { std::fill(B.begin() + Tile, B.begin() + Tile + 80, 'x'); }, ""},
      {"master refers to itself", [&](auto& B) { PutLe32(B, 12, 3000); PutLe32(B, 1024, 2990); PutLe32(B, 1024 + 4 * 2990, 2990);
                                                 // The header claims 3000 tiles and the file is made
                                                 // that long, so only the table is wrong: tile 0
                                                 // leads to tile 2990, whose entry leads to itself.
                                                 B.resize(3000 * size_t(Tile)); }, ""},
  };
  // "size beyond chain" sets the third byte of root entry 0's size (offset 81), making f far
  // larger than its three tiles; "name without terminator" fills all 80 name bytes.
  for (const Case& C : Cases) {
    std::vector<uint8_t> Bytes = Base;
    C.Damage(Bytes);
    const std::string Path = Dir.File("bad.tdbd");
    WriteAll(Path, Bytes);
    std::string Error;
    try {
      TdwCompoundFileIntf Cf(Dir.File16("bad.tdbd"));
      // The error may come from any step below, not only Open.
      Cf.Open();
      // Walk everything a reader would.
      const int32_t H = Cf.OpenFile(u"f", 0);
      // The buffer is four tiles, one more than f has, so the read runs to f's end.
      std::vector<uint8_t> Data(4 * Tile);
      if (H >= 0) Cf.FileRead(H, 0, Data.data(), int32_t(Data.size()));
      TdwFindFileRec Rec;
      for (bool Ok = Cf.FindFirstFile(u"*", faAnyFile, Rec); Ok; Ok = Cf.FindNextFile(Rec)) {
      }
      Cf.FindFileClose(Rec);
      // Put needs fresh tiles, so the free list and the table are walked too.
      Put(Cf, u"new", Pattern(2 * Tile, 1));
      Cf.Close();
    } catch (const Exception& E) {
      Error = E.what();
    }
    // Header damage must fail with the given text; damage deeper in the file must be reported as
    // "is damaged".
    if (*C.Message) {
      EXPECT_NE(Error.find(C.Message), std::string::npos) << C.What << ": " << Error;
    } else {
      EXPECT_NE(Error.find("is damaged"), std::string::npos) << C.What << ": " << Error;
    }
    // The check always runs to its end on what it can open.
    if (!*C.Message) {
      // The damaged bytes are written again, so the check sees exactly the damaged copy and not
      // whatever the session above left behind.
      WriteAll(Path, Bytes);
      EXPECT_GT(Check(Dir.File16("bad.tdbd")), 0) << C.What;
    }
  }
}

TEST(CompoundCheck, ReportsCraftedDefects) {
  ScratchDir Dir;
  {
    TdwCompoundFileIntf Cf(Dir.File16("good.tdbd"));
    Cf.NewFile();
    Cf.Open();
    // a, c and b each take two tiles; deleting c leaves root entry 1 free and puts c's two tiles
    // on the free list.
    Put(Cf, u"a", Pattern(2 * Tile, 1));
    Put(Cf, u"c", Pattern(2 * Tile, 3));
    Put(Cf, u"b", Pattern(2 * Tile, 2));
    ASSERT_TRUE(Cf.DeleteFile(u"c"));  // its two tiles make the free list
    Cf.Close();
  }
  const std::vector<uint8_t> Base = ReadAll(Dir.File("good.tdbd"));
  const RawContainer Raw(Base);
  const int32_t A = Raw.Find(Raw.Root(), "a")->Start, B = Raw.Find(Raw.Root(), "b")->Start;
  // FreeHead comes straight from header offset 20; its successor is the list's last tile, because
  // the list has exactly two tiles.
  const int32_t FreeHead = Le32(Base, 20), FreeLast = Raw.Entry(FreeHead);
  ASSERT_GE(FreeHead, 2);
  ASSERT_EQ(Raw.Entry(FreeLast), -1);
  auto Num = [](int32_t N) { return TdbUtf8ToUtf16(std::to_string(N)); };
  // Offset 105 in a 109-byte entry is the start field, the same one the format test reads in a
  // fresh container.
  const size_t EntryA = Tile + 105, EntryB = Tile + 2 * 109 + 105;  // root entries 0 and 2 (1 is free)
  ASSERT_EQ(Le32(Base, EntryA), A);
  ASSERT_EQ(Le32(Base, EntryB), B);
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    std::u16string Expected;
  };
  // Size mismatch: b's size 16384 = 0x4000 sits at offset 81; setting the third byte to 0x10 gives
  // 0x104000 = 1064960, while the table gives two tiles. Negative size sets the top byte, offset
  // 88, of a's 8-byte size.
  const std::vector<Case> Cases = {
      {"same start", [&](auto& X) { PutLe32(X, EntryB, A); }, u"Two directory entries use the same start page."},
      {"orphan chain", [&](auto& X) { PutLe32(X, EntryB, -1); X[Tile + 2 * 109 + 81] = 0; },
       u"Tile chain starting at tile no " + TdbUtf8ToUtf16(std::to_string(B)) + u" has no corresponding directory entry."},
      {"size mismatch", [&](auto& X) { X[Tile + 81 + 2] = 0x10; },
       u"File size is different for directory (1064960) and FAT (16384)."},
      {"shared tile", [&](auto& X) { PutLe32(X, 1024 + 4 * A, Raw.Entry(B)); },
       u"File shares tile " + TdbUtf8ToUtf16(std::to_string(Raw.Entry(B))) + u" with file \\a."},
      {"starts within", [&](auto& X) { PutLe32(X, EntryB, Raw.Entry(A)); }, u"File starts within file \\a."},
      {"negative size", [&](auto& X) { X[Tile + 88] = 0x80; }, u"\\a: File has a negative size"},
      {"starts on the free list", [&](auto& X) { PutLe32(X, EntryB, FreeHead); },
       u"\\b: File starts at tile " + Num(FreeHead) + u", which belongs to <Free list>."},
      {"free list into a file", [&](auto& X) { PutLe32(X, 1024 + 4 * FreeLast, A); },
       u"\\a: File starts within file <Free list>."},
      {"free list cycle", [&](auto& X) { PutLe32(X, 1024 + 4 * FreeLast, FreeHead); },
       u"tile chain is circular (tile " + Num(FreeHead) + u" leads back to tile " + Num(FreeLast) + u")."},
      {"start outside", [&](auto& X) { PutLe32(X, EntryB, 5000); },
       u"\\b: File starts at tile 5000, outside the container"},
  };
  for (const Case& C : Cases) {
    std::vector<uint8_t> Bytes = Base;
    C.Damage(Bytes);
    WriteAll(Dir.File("bad.tdbd"), Bytes);
    std::vector<std::u16string> Messages;
    const int32_t Defects = Check(Dir.File16("bad.tdbd"), &Messages);
    EXPECT_GT(Defects, 0) << C.What;
    // Each defect must come with exactly one message.
    EXPECT_EQ(size_t(Defects), Messages.size());
    const bool Found = std::any_of(Messages.begin(), Messages.end(), [&](const std::u16string& M) {
      return M.find(C.Expected) != std::u16string::npos;
    });
    std::string All;
    for (const auto& M : Messages) All += TdbUtf16ToUtf8(M) + "\n";
    EXPECT_TRUE(Found) << C.What << ":\n" << All;
  }

  // A free list that runs into a file's chain: writes that need a tile are refused
  // with a clear error, and the file it ran into stays intact.
  std::vector<uint8_t> Bytes = Base;
  // The free list's last tile now leads into a's first tile, so any allocation that follows the
  // list reaches a.
  PutLe32(Bytes, 1024 + 4 * FreeLast, A);
  WriteAll(Dir.File("bad.tdbd"), Bytes);
  TdwCompoundFileIntf Cf(Dir.File16("bad.tdbd"));
  Cf.Open();
  std::u16string Error;
  bool Ended = false;
  // BeginUpdate groups the writes, so EndUpdate(false) below can discard them.
  Cf.BeginUpdate();
  const int32_t H = Cf.CreateFile(u"new");
  try {
    const std::vector<uint8_t> New = Pattern(3 * Tile, 9);
    Cf.FileWrite(H, 0, New.data(), int32_t(New.size()));  // raises here or at the commit
    Cf.CloseFile(H);
    // Ended is set before the commit, so a throw from EndUpdate(true) doesn't close the handle a
    // second time or end the update again.
    Ended = true;
    Cf.EndUpdate(true);
  } catch (const EdwCompoundFileError& E) {
    Error = E.GetMessage();
  }
  // When the write itself threw, the handle is closed and the update is rolled back.
  if (!Ended) {
    Cf.CloseFile(H);
    Cf.EndUpdate(false);
  }
  EXPECT_NE(Error.find(u"the free list runs through tile " + Num(A) + u" of file a"), std::u16string::npos)
      << TdbUtf16ToUtf8(Error);
  Cf.Close();
  // The refused write left the container byte-identical, including a's tiles.
  EXPECT_TRUE(ReadAll(Dir.File("bad.tdbd")) == Bytes);
}

TEST(CompoundMaintenance, CompressAndExport) {
  ScratchDir Dir;
  const std::u16string Name = Dir.File16("Data.tdbd");
  TdwCompoundFileIntf Cf(Name);
  Cf.NewFile();
  Cf.Open();
  // gone1 takes 3 tiles, keep 3 (2*Tile+5 bytes), gone2 1 and inner 2; the two deletions leave 4
  // free tiles.
  Put(Cf, u"gone1", Pattern(3 * Tile, 1));
  Put(Cf, u"keep", Pattern(2 * Tile + 5, 2));
  Put(Cf, u"gone2", Pattern(Tile, 3));
  ASSERT_TRUE(Cf.CreateDir(u"sub"));
  Put(Cf, u"sub\\inner", Pattern(Tile + 1, 4));
  ASSERT_TRUE(Cf.DeleteFile(u"gone1"));
  ASSERT_TRUE(Cf.DeleteFile(u"gone2"));
  const int32_t H = Cf.OpenFile(u"keep", 0);
  EXPECT_THROW(Cf.Compress(), EdwCompoundFileError);  // a member file is open
  Cf.CloseFile(H);
  // Snapshot of the state before compressing; the backup must match it exactly.
  Cf.Close();
  const auto Old = ReadAll(Dir.File("Data.tdbd"));
  Cf.Open();
  Cf.Compress();
  // Compress leaves no free tiles.
  EXPECT_EQ(Cf.GetFreePagesCount(), 0);
  EXPECT_EQ(Get(Cf, u"keep"), Pattern(2 * Tile + 5, 2));
  EXPECT_EQ(Get(Cf, u"sub\\inner"), Pattern(Tile + 1, 4));

  // Export: one file, and a mask over a directory.
  Cf.ExportFile(u"keep", Dir.File16("keep.out"));
  EXPECT_EQ(ReadAll(Dir.File("keep.out")), Pattern(2 * Tile + 5, 2));
  std::filesystem::create_directory(Dir.File("out"));
  // The members of sub matching the mask land in "out" under their own names.
  Cf.ExportFiles(u"sub\\*", Dir.File16("out"), false);
  EXPECT_EQ(ReadAll(Dir.File("out/inner")), Pattern(Tile + 1, 4));
  // A missing source member or directory throws EInOutError.
  EXPECT_THROW(Cf.ExportFile(u"nothing", Dir.File16("x")), EInOutError);
  EXPECT_THROW(Cf.ExportFiles(u"nodir\\*", Dir.File16("out"), false), EInOutError);
  Cf.Close();

  // The old container is kept under its name with ".bak" before the extension, and the temporary
  // ".tmp" copy is gone.
  EXPECT_EQ(ReadAll(Dir.File("Data.bak.tdbd")), Old);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("Data.tmp.tdbd")));
  const RawContainer Raw(Dir.File("Data.tdbd"));
  EXPECT_LT(Raw.Bytes().size(), Old.size());
  EXPECT_LT(Raw.FreeListHead(), 0);
  // After compressing, each root member's chain runs through consecutive tiles; entries with a
  // negative start own no chain and are skipped.
  for (const auto& E : Raw.Root()) {
    if (E.Start < 0) continue;
    const auto Chain = Raw.Chain(E.Start);
    for (size_t I = 1; I < Chain.size(); ++I) EXPECT_EQ(Chain[I], Chain[I - 1] + 1) << E.Name;
  }
  EXPECT_EQ(Check(Name), 0);
}

// The operating system's files, with the Nth step of renaming or linking refused, and
// links refused altogether when asked.
class TFailingRename : public TdwOSFileSystem {
 public:
  // FailAt is 1-based: the FailAt-th counted rename or link is refused.
  TFailingRename(int FailAt, bool Links) : FFailAt(FailAt), FLinks(Links) {}
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override {
    return Step() && TdwOSFileSystem::RenameFile(OldName, NewName);
  }
  bool RenameOver(const std::u16string& OldName, const std::u16string& NewName) override {
    return Step() && TdwOSFileSystem::RenameOver(OldName, NewName);
  }
  bool LinkFile(const std::u16string& Existing, const std::u16string& NewName) override {
    // With links off, every LinkFile call fails with ERROR_NOT_SUPPORTED without counting as a
    // step, so FailAt then counts renames only.
    if (!FLinks) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    return Step() && TdwOSFileSystem::LinkFile(Existing, NewName);
  }

 private:
  // FCalls counts renames and permitted links together; only the call whose count equals FFailAt
  // fails, with ERROR_ACCESS_DENIED, and every later call passes through.
  bool Step() {
    if (++FCalls != FFailAt) return true;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int FFailAt;
  bool FLinks;
  int FCalls = 0;
};

// A refused rename or link during compression leaves the container under its name
// with its contents, open and usable, no copy behind, and says which name failed.
TEST(CompoundMaintenance, CompressRenameFailuresKeepTheContainer) {
  struct Case {
    bool Links;
    int FailAt;  // with links 1: the ".bak" link, 2: the copy over the container; without
                 // them 1: container to ".bak", 2: copy to the container's name
    const char* FailedName;
  };
  // Each case refuses one of the two steps, once with links and once without.
  for (const Case C : {Case{true, 1, "Data.bak.tdbd"}, Case{true, 2, "Data.tdbd"},
                       Case{false, 1, "Data.bak.tdbd"}, Case{false, 2, "Data.tdbd"}}) {
    SCOPED_TRACE(C.Links ? "with links" : "without links");
    ScratchDir Dir;
    const std::u16string Name = Dir.File16("Data.tdbd");
    TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    // gone is deleted, so Compress has free tiles to drop and goes through its renames.
    Put(Cf, u"gone", Pattern(2 * Tile, 1));
    Put(Cf, u"keep", Pattern(Tile + 3, 2));
    ASSERT_TRUE(Cf.DeleteFile(u"gone"));
    Cf.Close();
    const auto Before = ReadAll(Dir.File("Data.tdbd"));
    Cf.Open();
    // The test expects Compress's renames and links to go through Files, which stays alive for the
    // whole attempt.
    TFailingRename Files(C.FailAt, C.Links);
    Cf.SetMaintenanceFileSystem(&Files);
    try {
      Cf.Compress();
      ADD_FAILURE() << "rename " << C.FailAt << " refused, yet compressed";
    } catch (const EdwCompoundFileError& E) {
      // The message names the file whose rename or link was refused.
      EXPECT_EQ(TdbUtf16ToUtf8(E.GetMessage()),
                "Cannot rename compound file \"" + Dir.File(C.FailedName) + "\".");
    }
    // The container is still open and readable after the failed compress.
    EXPECT_EQ(Get(Cf, u"keep"), Pattern(Tile + 3, 2)) << C.FailAt;
    Cf.Close();
    // Nothing changed: the same bytes under the same name, and neither the temporary nor the
    // backup file is left behind.
    EXPECT_EQ(ReadAll(Dir.File("Data.tdbd")), Before) << C.FailAt;
    EXPECT_FALSE(std::filesystem::exists(Dir.File("Data.tmp.tdbd"))) << C.FailAt;
    EXPECT_FALSE(std::filesystem::exists(Dir.File("Data.bak.tdbd"))) << C.FailAt;
    EXPECT_EQ(Check(Name), 0);
  }
}
