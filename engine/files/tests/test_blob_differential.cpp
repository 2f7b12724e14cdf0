// Memo and blob files against an in-memory model: 50,000 random writes, replacements
// and removals of Hungarian memo texts (code page 1250, up to 200 KB) and picture-like
// blobs (up to 2 MB). Half way the files are flushed and closed and a fresh process
// opens them, checks every value and does the second half; this process then replays
// the second half on its model alone and checks the files the child left. At the end
// every block belongs to exactly one value or to the free list.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbBlobFile.h"
#include "TdbCodePage.h"

namespace tdb {
namespace {

using compoundtest::RunForked;
using compoundtest::ScratchDir;

constexpr int KOperations = 50000;
constexpr int KSlots = 200;

const std::u16string KWords[] = {u"kamilla",  u"borsmenta", u"őszi",  u"kikerics", u"útifű",  u"zsálya",
                                 u"gyökér",   u"levél",     u"főzet", u"tea",      u"ürömfű", u"csalán",
                                 u"citromfű", u"virágzat",  u"HŰSÍT", u"Ő",        u"és",     u"nyugtató"};

struct TSlot {
  int32_t Block = 0;
  uint32_t Seed = 0;
  uint32_t Size = 0;  // 0: empty value
};

uint32_t PickSize(std::mt19937& Random, uint32_t Max) {
  const uint32_t Band = Random() % 100;
  if (Band < 10) return 0;
  if (Band < 75) return Random() % 2048;
  if (Band < 99) return 2048 + Random() % 30000;
  return Random() % (Max + 1);
}

// A memo text as written (line ends of all three forms) and as it reads back.
std::pair<std::string, std::string> MemoText(uint32_t Seed, uint32_t Size) {
  static const TTdbCodePage& Page = TTdbCodePage::Get(1250);
  std::mt19937 Random(Seed);
  std::string Written, Read;
  while (Written.size() < Size) {
    const uint32_t Pick = Random() % 24;
    if (Pick < 18) {
      const std::string Word = Page.FromUnicode(KWords[Pick]);
      Written += Word + ' ';
      Read += Word + ' ';
    } else {
      const std::string End = std::vector<std::string>{"\r\n", "\n", "\r"}[Pick % 3];
      // A CR followed by an LF is one line end, whichever way they were joined.
      if (!(End[0] == '\n' && !Written.empty() && Written.back() == '\r')) Read += "\r\n";
      Written += End;
    }
  }
  return {Written, Read};
}

std::vector<uint8_t> BlobBytes(uint32_t Seed, uint32_t Size) {
  std::vector<uint8_t> Data(Size);
  uint32_t X = Seed | 1;
  for (uint32_t I = 0; I < Size; ++I) {
    if (I % 64 == 0) X = X * 1664525u + 1013904223u;
    Data[I] = uint8_t((X >> 16) + I / 64);  // runs of similar bytes, as in pictures
  }
  if (Size >= 2) Data[0] = 0xFF, Data[1] = 0xD8;
  return Data;
}

class TDifferential {
 public:
  TDifferential(TTdbMemoFile* Memo, TTdbBlobFile* Blob) : FMemo(Memo), FBlob(Blob) {}
  void Attach(TTdbMemoFile* Memo, TTdbBlobFile* Blob) { FMemo = Memo, FBlob = Blob; }

  // One random operation; with no files attached only the model changes.
  void Step(int Op) {
    const bool IsMemo = FRandom() % 2 == 0;
    auto& Slot = (IsMemo ? FMemoSlots : FBlobSlots)[FRandom() % KSlots];
    const uint32_t Seed = FRandom();
    const uint32_t Size = PickSize(FRandom, IsMemo ? 200 * 1024 : 2 * 1024 * 1024);
    if (FMemo) {
      const int32_t Block = IsMemo ? FMemo->WriteString(Slot.Block, MemoText(Seed, Size).first)
                                   : FBlob->WriteData(Slot.Block, BlobBytes(Seed, Size));
      ASSERT_GE(Block, 0) << "operation " << Op;
      ASSERT_EQ(Block == 0, Size == 0);
      Slot.Block = Block;
    }
    Slot.Seed = Seed;
    Slot.Size = Size;
  }

  void CheckAll() {
    for (const auto& Slot : FMemoSlots) {
      std::string S;
      ASSERT_EQ(FMemo->ReadString(Slot.Block, S), 0);
      const std::string Expected = Slot.Size ? MemoText(Slot.Seed, Slot.Size).second : "";
      ASSERT_EQ(S, Expected);
      ASSERT_EQ(FMemo->CalcMemoLength(Slot.Block), int32_t(Expected.size()));
    }
    for (const auto& Slot : FBlobSlots) {
      std::vector<uint8_t> Data;
      ASSERT_EQ(FBlob->ReadData(Slot.Block, Data), 0);
      ASSERT_EQ(Data, BlobBytes(Slot.Seed, Slot.Size));
    }
  }

  // Every block is in exactly one chain: a value's or the free list.
  static void CheckOwnership(TTdbBlockedBinaryFile& File, const std::vector<TSlot>& Slots) {
    TBlobBlockList List;
    int32_t Count = 0, FirstFree = 0;
    ASSERT_EQ(File.CreateBlockList(List, Count, FirstFree), 0);
    ASSERT_EQ(Count, File.GetLastBlock());
    std::vector<int> Owners(size_t(Count) + 1, 0);
    auto Walk = [&](int32_t Block, bool Free) {
      for (int32_t Steps = 0; Block >= 1 && Block <= Count; ++Steps) {
        ASSERT_LE(Steps, Count);
        ++Owners[size_t(Block)];
        const int32_t Next = List[size_t(Block - 1)].NextBlockNo;
        if (!Free && Next == -1) return;
        Block = Next;
      }
      ASSERT_TRUE(Free) << "a value's chain left the file";
      ASSERT_EQ(Block, Count + 1);
    };
    for (const auto& Slot : Slots)
      if (Slot.Block) Walk(Slot.Block, false);
    Walk(FirstFree, true);
    int32_t FreeCount = 0;
    EXPECT_EQ(File.CheckFreeList(FreeCount), 0);
    for (int32_t B = 1; B <= Count; ++B) ASSERT_EQ(Owners[size_t(B)], 1) << "block " << B;
  }

  std::vector<TSlot>& MemoSlots() { return FMemoSlots; }
  std::vector<TSlot>& BlobSlots() { return FBlobSlots; }

 private:
  TTdbMemoFile* FMemo;
  TTdbBlobFile* FBlob;
  std::mt19937 FRandom{20240613};
  std::vector<TSlot> FMemoSlots = std::vector<TSlot>(KSlots);
  std::vector<TSlot> FBlobSlots = std::vector<TSlot>(KSlots);
};

struct TFiles {
  TFiles(TTdbPageManager& Pm, TdwFileSystem& Fs, const ScratchDir& Dir) {
    auto M = std::make_unique<TTdbClientStorage>(Pm, Fs, 1, nullptr);
    M->SetName(Dir.File16("d.tdbm"));
    Memo = std::make_unique<TTdbMemoFile>(std::move(M));
    auto B = std::make_unique<TTdbClientStorage>(Pm, Fs, 1, nullptr);
    B->SetName(Dir.File16("d.tdbb"));
    Blob = std::make_unique<TTdbBlobFile>(std::move(B));
  }
  std::unique_ptr<TTdbMemoFile> Memo;
  std::unique_ptr<TTdbBlobFile> Blob;
};

TEST(BlobDifferential, RandomValuesAcrossAFreshProcess) {
  ScratchDir Dir;
  TdwOSFileSystem Fs;
  TTdbPageManager Manager;
  TDifferential Model(nullptr, nullptr);
  {
    TFiles Files(Manager, Fs, Dir);
    ASSERT_EQ(Files.Memo->NewFile(), 0);
    ASSERT_EQ(Files.Blob->NewFile(), 0);
    Model.Attach(Files.Memo.get(), Files.Blob.get());
    for (int Op = 0; Op < KOperations / 2; ++Op) {
      ASSERT_NO_FATAL_FAILURE(Model.Step(Op));
      if (Op % 5000 == 4999) {
        ASSERT_EQ(Files.Memo->Flush(), 0);
        ASSERT_EQ(Files.Blob->Flush(), 0);
      }
    }
    ASSERT_NO_FATAL_FAILURE(Model.CheckAll());
    ASSERT_EQ(Files.Memo->Flush(), 0);
    ASSERT_EQ(Files.Blob->Flush(), 0);
  }
  Model.Attach(nullptr, nullptr);

  const std::string BlocksFile = Dir.File("blocks");
  const int Child = RunForked([&] {  // no other thread runs here: a bare fork is safe
    TTdbPageManager Own;
    TdwOSFileSystem OwnFs;
    TFiles Files(Own, OwnFs, Dir);
    if (Files.Memo->Open(false, false) != 0 || Files.Blob->Open(false, false) != 0) throw std::runtime_error("open");
    Model.Attach(Files.Memo.get(), Files.Blob.get());
    Model.CheckAll();
    for (int Op = KOperations / 2; Op < KOperations && !::testing::Test::HasFailure(); ++Op) Model.Step(Op);
    if (Files.Memo->Flush() != 0 || Files.Blob->Flush() != 0) throw std::runtime_error("flush");
    if (::testing::Test::HasFailure()) throw std::runtime_error("a check failed in the child");
    std::ofstream Out(BlocksFile);
    for (auto* Slots : {&Model.MemoSlots(), &Model.BlobSlots()})
      for (const auto& Slot : *Slots) Out << Slot.Block << '\n';
  });
  ASSERT_EQ(Child, 0);

  for (int Op = KOperations / 2; Op < KOperations; ++Op) Model.Step(Op);
  std::ifstream In(BlocksFile);
  for (auto* Slots : {&Model.MemoSlots(), &Model.BlobSlots()})
    for (auto& Slot : *Slots) ASSERT_TRUE(In >> Slot.Block);
  TTdbPageManager Fresh;
  TFiles Files(Fresh, Fs, Dir);
  ASSERT_EQ(Files.Memo->Open(true, false), 0);
  ASSERT_EQ(Files.Blob->Open(true, false), 0);
  Model.Attach(Files.Memo.get(), Files.Blob.get());
  ASSERT_NO_FATAL_FAILURE(Model.CheckAll());
  ASSERT_NO_FATAL_FAILURE(TDifferential::CheckOwnership(*Files.Memo, Model.MemoSlots()));
  ASSERT_NO_FATAL_FAILURE(TDifferential::CheckOwnership(*Files.Blob, Model.BlobSlots()));
}

}  // namespace
}  // namespace tdb
