// Memo and blob files through the real page manager: the bytes on disk (header,
// chains at the block boundaries, memo line ends, the free-list order), a cipher per
// block, a second process reading what was flushed, and damaged files giving their
// codes instead of hanging or reading out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbBlobFile.h"

namespace tdb {
namespace {

using compoundtest::Le32;
using compoundtest::PutLe32;
using compoundtest::ReadAll;
using compoundtest::RunForked;
using compoundtest::ScratchDir;
using compoundtest::WriteAll;

std::vector<uint8_t> Picture(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Data(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (auto& B : Data) {
    X = X * 1664525u + 1013904223u;
    B = uint8_t(X >> 24);
  }
  return Data;
}

class BlobFileTest : public ::testing::Test {
 protected:
  template <class TFile>
  std::unique_ptr<TFile> Make(const std::string& File, TTdbPageManager& Pm, TdwFileSystem& Fs) {
    auto Storage = std::make_unique<TTdbClientStorage>(Pm, Fs, 1, nullptr);
    Storage->SetName(Dir.File16(File));
    return std::make_unique<TFile>(std::move(Storage));
  }
  std::unique_ptr<TTdbBlobFile> NewBlob(const std::string& File = "t.tdbb") {
    auto F = Make<TTdbBlobFile>(File, Manager, Fs);
    EXPECT_EQ(F->NewFile(), 0);
    return F;
  }
  std::unique_ptr<TTdbMemoFile> NewMemo(const std::string& File = "t.tdbm") {
    auto F = Make<TTdbMemoFile>(File, Manager, Fs);
    EXPECT_EQ(F->NewFile(), 0);
    return F;
  }
  // The file's bytes after a flush, read past the page manager.
  std::vector<uint8_t> Disk(TTdbBlockedBinaryFile& F, const std::string& File) {
    EXPECT_EQ(F.Flush(), 0);
    return ReadAll(Dir.File(File));
  }
  static std::vector<uint8_t> Block(const std::vector<uint8_t>& D, int32_t B, int32_t N) {
    return std::vector<uint8_t>(D.begin() + ptrdiff_t(N) * B, D.begin() + ptrdiff_t(N + 1) * B);
  }

  ScratchDir Dir;
  TTdbPageManager Manager;
  TdwOSFileSystem Fs;
};

TEST_F(BlobFileTest, NewFileHeaderIsPlainAndOtherwiseZero) {
  struct TCase {
    bool Memo;
    int32_t BlockSize;
    std::vector<uint8_t> Head;
  } Cases[] = {
      {false, 512, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0}},
      {false, 4096, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0}},
      {true, 512, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0}},  // memo blocks are always 256
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.BlockSize);
    std::unique_ptr<TTdbBlockedBinaryFile> F;
    if (C.Memo)
      F = Make<TTdbMemoFile>("h", Manager, Fs);
    else
      F = Make<TTdbBlobFile>("h", Manager, Fs);
    F->SetBlockSize(C.BlockSize);
    ASSERT_EQ(F->NewFile(), 0);
    auto D = Disk(*F, "h");
    ASSERT_GE(D.size(), size_t(F->GetBlockSize()));
    EXPECT_EQ(std::vector<uint8_t>(D.begin(), D.begin() + 12), C.Head);
    EXPECT_TRUE(std::all_of(D.begin() + 12, D.begin() + F->GetBlockSize(), [](uint8_t B) { return B == 0; }));
    F->Close();
  }
}

TEST_F(BlobFileTest, BlobChainsAtTheBlockBoundary) {
  struct TCase {
    size_t Size;
    int32_t Next, Last;          // header after the write
    std::vector<int32_t> Links;  // links of blocks 1..Last
  } Cases[] = {
      {0, 1, 0, {}},
      {1, 2, 1, {-1}},
      {504, 2, 1, {-1}},
      {505, 3, 2, {2, -1}},
      {504 + 508, 3, 2, {2, -1}},
      {504 + 508 + 1, 4, 3, {2, 3, -1}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Size);
    auto F = NewBlob();
    const auto Value = Picture(C.Size, uint32_t(C.Size));
    EXPECT_EQ(F->WriteData(0, Value), C.Size ? 1 : 0);
    EXPECT_EQ(F->GetNextBlock(), C.Next);
    EXPECT_EQ(F->GetLastBlock(), C.Last);
    auto D = Disk(*F, "t.tdbb");
    EXPECT_EQ(Le32(D, 0), C.Next);
    EXPECT_EQ(Le32(D, 4), C.Last);
    // Reassemble the value from the raw blocks, independently of the reader.
    std::vector<uint8_t> Raw;
    for (int32_t N = 1; N <= C.Last; ++N) {
      EXPECT_EQ(Le32(D, size_t(N) * 512), C.Links[size_t(N - 1)]);
      if (N == 1) {
        EXPECT_EQ(Le32(D, 512 + 4), int32_t(C.Size));
      }
      const size_t From = size_t(N) * 512 + (N == 1 ? 8 : 4);
      const size_t Take = std::min(C.Size - Raw.size(), size_t(N == 1 ? 504 : 508));
      Raw.insert(Raw.end(), D.begin() + ptrdiff_t(From), D.begin() + ptrdiff_t(From + Take));
    }
    EXPECT_EQ(Raw, Value);
    std::vector<uint8_t> Back;
    EXPECT_EQ(F->ReadData(C.Size ? 1 : 0, Back), 0);
    EXPECT_EQ(Back, Value);
    EXPECT_EQ(F->CalcBlobLength(C.Size ? 1 : 0), int32_t(C.Size));
    F->Close();
  }
}

TEST_F(BlobFileTest, MemoLineEndsAndLimits) {
  struct TCase {
    std::string Text;
    std::string Stored;  // text bytes of block 1 up to and including the 0
    std::string Read, Suppressed;
  } Cases[] = {
      {"a\r\nb\nc\rd", std::string("a\rb\rc\rd\0", 8), "a\r\nb\r\nc\r\nd", "a b c d"},
      {"\n\n", std::string("\r\r\0", 3), "\r\n\r\n", "  "},
      {"\r\n\r", std::string("\r\r\0", 3), "\r\n\r\n", "  "},
      {"x\xF5\xFB", std::string("x\xF5\xFB\0", 4), "x\xF5\xFB", "x\xF5\xFB"},  // o and u with double acute in 1250
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Read);
    auto F = NewMemo();
    ASSERT_EQ(F->WriteString(0, C.Text), 1);
    auto D = Disk(*F, "t.tdbm");
    EXPECT_EQ(Le32(D, 256), -1);
    EXPECT_EQ(std::string(D.begin() + 260, D.begin() + 260 + ptrdiff_t(C.Stored.size())), C.Stored);
    std::string S;
    EXPECT_EQ(F->ReadString(1, S), 0);
    EXPECT_EQ(S, C.Read);
    EXPECT_EQ(F->CalcMemoLength(1), int32_t(C.Read.size()));
    EXPECT_EQ(F->ReadMemo(1, S, -1, true), 0);
    EXPECT_EQ(S, C.Suppressed);
    F->Close();
  }
  // MaxLen: a line end that would overshoot the limit is dropped whole.
  auto F = NewMemo("limit.tdbm");
  ASSERT_EQ(F->WriteString(0, "ab\ncd"), 1);
  const std::pair<int32_t, std::string> Limits[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\r\n"}, {5, "ab\r\nc"}};
  for (const auto& [MaxLen, Expected] : Limits) {
    std::string S;
    EXPECT_EQ(F->ReadMemo(1, S, MaxLen, false), 0);
    EXPECT_EQ(S, Expected) << MaxLen;
  }
}

TEST_F(BlobFileTest, MemoFillingABlockExactlyGetsABlockForItsEnd) {
  for (size_t Length : {251u, 252u, 253u, 504u}) {
    SCOPED_TRACE(Length);
    auto F = NewMemo();
    const std::string Text(Length, 'x');
    ASSERT_EQ(F->WriteString(0, Text), 1);
    const int32_t Blocks = int32_t(Length / 252 + 1);
    EXPECT_EQ(F->GetLastBlock(), Blocks);
    auto D = Disk(*F, "t.tdbm");
    EXPECT_EQ(Le32(D, size_t(Blocks) * 256), -1);
    EXPECT_EQ(D[size_t(Blocks) * 256 + 4 + Length % 252], 0);
    std::string S;
    EXPECT_EQ(F->ReadString(1, S), 0);
    EXPECT_EQ(S, Text);
    F->Close();
  }
}

// Line ends where a block ends: a CR LF pair split by the block's end is still one
// stored 13, and texts made of line ends fill blocks as plain text does.
TEST_F(BlobFileTest, MemoLineEndsAcrossBlockEnds) {
  auto Repeat = [](const std::string& Part, size_t Times) {
    std::string Out;
    for (size_t I = 0; I < Times; ++I) Out += Part;
    return Out;
  };
  const struct TCase {
    std::string Text;
    int32_t Blocks;
  } Cases[] = {
      {std::string(251, 'x') + "\r\ny", 2},
      {std::string(251, 'x') + "\ry", 2},
      {std::string(250, 'x') + "\n\r\n", 2},
      {Repeat("\n", 600), 3},
      {Repeat("\r\n", 300) + "z", 2},
      {Repeat("ab\r", 200), 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text.size());
    auto F = NewMemo();
    ASSERT_EQ(F->WriteString(0, C.Text), 1);
    EXPECT_EQ(F->GetLastBlock(), C.Blocks);
    std::string Expected;  // every line end reads back as CR LF
    for (size_t I = 0; I < C.Text.size(); ++I) {
      if (C.Text[I] == '\r' && I + 1 < C.Text.size() && C.Text[I + 1] == '\n') ++I;
      Expected += C.Text[I] == '\r' || C.Text[I] == '\n' ? std::string("\r\n") : std::string(1, C.Text[I]);
    }
    std::string S;
    EXPECT_EQ(F->ReadString(1, S), 0);
    EXPECT_EQ(S, Expected);
    EXPECT_EQ(F->CalcMemoLength(1), int32_t(Expected.size()));
    F->Close();
  }
}

// A memo block is scanned sixteen bytes at a time for the bytes that end a text or
// a line: each such byte, and control bytes that only look like one, at every place
// of a block (the chunk edges and the last, overlapping chunk among them) read back
// as written. Texts of a foreign writer end at a stored 0 or 26 and read a stored 10
// (which this writer never stores) as a space, wherever it stands.
TEST_F(BlobFileTest, MemoMarksAndControlBytesAtEveryPlaceOfABlock) {
  auto F = NewMemo();
  for (size_t At = 0; At < 252; ++At) {
    for (char Byte : {'\t', '\x19', '\x1B', '\r'}) {
      std::string Text(300, 'x');
      Text[At] = Byte;
      const std::string Expected = Byte == '\r' ? Text.substr(0, At) + "\r\n" + Text.substr(At + 1) : Text;
      const int32_t Block = F->WriteString(0, Text);
      ASSERT_GT(Block, 0);
      std::string S;
      EXPECT_EQ(F->ReadString(Block, S), 0);
      EXPECT_EQ(S, Expected) << At << " " << int(Byte);
      EXPECT_EQ(F->CalcMemoLength(Block), int32_t(Expected.size())) << At;
      ASSERT_EQ(F->FreeChain(Block), 0);
    }
  }
  F->Close();
  const struct TForeign {
    uint8_t Byte;
    std::function<std::string(size_t)> Read;
  } Foreign[] = {
      {0, [](size_t At) { return std::string(At, 'x'); }},
      {26, [](size_t At) { return std::string(At, 'x'); }},
      {10, [](size_t At) { return std::string(At, 'x') + " " + std::string(299 - At, 'x'); }},
  };
  for (const TForeign& C : Foreign) {
    for (size_t At : {0u, 1u, 15u, 16u, 17u, 235u, 236u, 237u, 250u, 251u}) {
      const std::string File = "foreign.tdbm";
      auto W = NewMemo(File);
      ASSERT_EQ(W->WriteString(0, std::string(300, 'x')), 1);
      auto D = Disk(*W, File);
      W->Close();
      D[256 + 4 + At] = C.Byte;
      WriteAll(Dir.File(File), D);
      TTdbPageManager Fresh;
      auto R = Make<TTdbMemoFile>(File, Fresh, Fs);
      ASSERT_EQ(R->Open(false, false), 0);
      std::string S;
      EXPECT_EQ(R->ReadString(1, S), 0);
      EXPECT_EQ(S, C.Read(At)) << int(C.Byte) << " at " << At;
      EXPECT_EQ(R->CalcMemoLength(1), int32_t(C.Read(At).size())) << int(C.Byte) << " at " << At;
    }
  }
}

TEST_F(BlobFileTest, MemoRefusesTheBytesThatWouldEndItsText) {
  auto F = NewMemo();
  for (std::string Text : {std::string("ab\0cd", 5), std::string("ab\x1A"
                                                                 "cd")}) {
    EXPECT_EQ(F->WriteString(0, Text), -45);
    EXPECT_EQ(F->GetLastBlock(), 0);
  }
  EXPECT_NE(F->ErrorMessage(-45).find(u"not allowed"), std::u16string::npos);
}

// A replaced value is written in full before its old chain is freed; the freed chain
// is prepended to the free list, and the next value takes the blocks in list order.
TEST_F(BlobFileTest, ReplacingWritesFirstThenFreesAndReusesInListOrder) {
  auto F = NewBlob();
  ASSERT_EQ(F->WriteData(0, Picture(1200, 1)), 1);  // 1 -> 2 -> 3
  const auto Two = Picture(700, 2);
  EXPECT_EQ(F->WriteData(1, Two), 4);  // 4 -> 5, then 1..3 freed
  EXPECT_EQ(F->GetNextBlock(), 1);
  EXPECT_EQ(F->GetLastBlock(), 5);
  auto D = Disk(*F, "t.tdbb");
  EXPECT_EQ(Le32(D, 4 * 512), 5);
  EXPECT_EQ(Le32(D, 5 * 512), -1);
  EXPECT_EQ(Le32(D, 1 * 512), 2);
  EXPECT_EQ(Le32(D, 3 * 512), 6);  // the old chain's end now names the old head
  int32_t FreeCount = 0;
  EXPECT_EQ(F->CheckFreeList(FreeCount), 0);
  EXPECT_EQ(FreeCount, 3);

  // Four blocks: 1, 2, 3 from the list, then 6 appended; each link names the next.
  const auto Four = Picture(1600, 3);
  EXPECT_EQ(F->WriteData(0, Four), 1);
  D = Disk(*F, "t.tdbb");
  EXPECT_EQ(Le32(D, 1 * 512), 2);
  EXPECT_EQ(Le32(D, 2 * 512), 3);
  EXPECT_EQ(Le32(D, 3 * 512), 6);
  EXPECT_EQ(Le32(D, 6 * 512), -1);
  EXPECT_EQ(Le32(D, 0), 7);
  EXPECT_EQ(Le32(D, 4), 6);
  std::vector<uint8_t> Back;
  EXPECT_EQ(F->ReadData(1, Back), 0);
  EXPECT_EQ(Back, Four);
  EXPECT_EQ(F->ReadData(4, Back), 0);
  EXPECT_EQ(Back, Two);

  // An empty value frees the chain and allocates nothing.
  EXPECT_EQ(F->WriteData(4, {}), 0);
  EXPECT_EQ(F->GetNextBlock(), 4);
  EXPECT_EQ(F->GetLastBlock(), 6);
}

TEST_F(BlobFileTest, BlocksAreEncipheredOneByOneAndTheHeaderStaysPlain) {
  TdwCryptor Key;
  Key.SetEncryptionMethod(emRijndael);
  Key.SetKey(u"kamilla-7");
  ASSERT_TRUE(Key.Initialize());
  const auto Value = Picture(1500, 9);
  const std::string Memo = "Kamillavir\xE1g\r\nTe\xE1nak";
  {
    auto B = NewBlob();
    auto M = NewMemo();
    B->SetEncryption(Key.GetEncryption());
    M->SetEncryption(Key.GetEncryption());
    ASSERT_EQ(B->WriteData(0, Value), 1);
    ASSERT_EQ(M->WriteString(0, Memo), 1);
    auto D = Disk(*B, "t.tdbb");
    EXPECT_EQ(Le32(D, 0), 4);
    EXPECT_EQ(Le32(D, 4), 3);
    EXPECT_EQ(Le32(D, 8), 512);
    // Block 2 holds the cipher text of its plain image, enciphered as one unit.
    std::vector<uint8_t> Plain(512, 0);
    PutLe32(Plain, 0, 3);
    std::memcpy(Plain.data() + 4, Value.data() + 504, 508);
    Key.GetEncryption()->EncryptBlock(Plain.data(), 512);
    EXPECT_EQ(Block(D, 512, 2), Plain);
    ASSERT_EQ(M->Flush(), 0);
  }
  TTdbPageManager Fresh;
  for (bool WithKey : {true, false}) {
    auto B = Make<TTdbBlobFile>("t.tdbb", Fresh, Fs);
    auto M = Make<TTdbMemoFile>("t.tdbm", Fresh, Fs);
    if (WithKey) {
      B->SetEncryption(Key.GetEncryption());
      M->SetEncryption(Key.GetEncryption());
    }
    ASSERT_EQ(B->Open(true, false), 0);
    ASSERT_EQ(M->Open(true, false), 0);
    std::vector<uint8_t> Back;
    std::string Text;
    const int16_t BlobResult = B->ReadData(1, Back);
    M->ReadString(1, Text);
    if (WithKey) {
      EXPECT_EQ(BlobResult, 0);
      EXPECT_EQ(Back, Value);
      EXPECT_EQ(Text, Memo);
    } else {
      EXPECT_NE(Back, Value);
      EXPECT_NE(Text, Memo);
    }
  }
}

// Blocks of a long value are enciphered several at a time: every block on disk is
// still its own unit (checked past the first group), a replacement that reuses
// freed blocks reads back, and so does everything through a fresh page manager.
TEST_F(BlobFileTest, BlocksOfALongValueAreEachTheirOwnUnit) {
  TdwCryptor Key;
  Key.SetEncryptionMethod(emRijndael);
  Key.SetKey(u"zsalya-3");
  ASSERT_TRUE(Key.Initialize());
  const auto Long = Picture(20 * 508, 4), Short = Picture(9 * 508, 5), Other = Picture(3000, 6);
  {
    auto B = NewBlob();
    B->SetEncryption(Key.GetEncryption());
    ASSERT_EQ(B->WriteData(0, Long), 1);  // blocks 1 to 21
    auto D = Disk(*B, "t.tdbb");
    for (int32_t N : {9, 17}) {
      std::vector<uint8_t> Plain(512, 0);
      PutLe32(Plain, 0, N + 1);
      std::memcpy(Plain.data() + 4, Long.data() + 504 + size_t(N - 2) * 508, 508);
      Key.GetEncryption()->EncryptBlock(Plain.data(), 512);
      EXPECT_EQ(Block(D, 512, N), Plain) << "block " << N;
    }
    ASSERT_EQ(B->WriteData(1, Other), 22);  // frees 1 to 21
    ASSERT_EQ(B->WriteData(0, Short), 1);   // from the free list
    ASSERT_EQ(B->Flush(), 0);
  }
  TTdbPageManager Fresh;
  auto B = Make<TTdbBlobFile>("t.tdbb", Fresh, Fs);
  B->SetEncryption(Key.GetEncryption());
  ASSERT_EQ(B->Open(true, false), 0);
  std::vector<uint8_t> Back;
  ASSERT_EQ(B->ReadData(1, Back), 0);
  EXPECT_EQ(Back, Short);
  ASSERT_EQ(B->ReadData(22, Back), 0);
  EXPECT_EQ(Back, Other);
}

// What one process flushed another reads, and a value it then writes is seen by the
// first after an update.
TEST_F(BlobFileTest, ASecondProcessSeesFlushedValues) {
  auto B = NewBlob();
  const auto Value = Picture(3000, 5);
  ASSERT_EQ(B->WriteData(0, Value), 1);
  ASSERT_EQ(B->Flush(), 0);
  const auto Other = Picture(777, 6);
  // No other thread runs here, so a bare fork is safe; the child makes its own cache.
  EXPECT_EQ(RunForked([&] {
              TTdbPageManager Own;
              TdwOSFileSystem OwnFs;
              auto C = Make<TTdbBlobFile>("t.tdbb", Own, OwnFs);
              if (C->Open(false, false) != 0) throw std::runtime_error("open");
              std::vector<uint8_t> Back;
              if (C->ReadData(1, Back) != 0 || Back != Value) throw std::runtime_error("value");
              if (C->WriteData(0, Other) != 7) throw std::runtime_error("append");
              if (C->Flush() != 0) throw std::runtime_error("flush");
            }),
            0);
  ASSERT_EQ(B->Update(), 0);
  EXPECT_EQ(B->GetLastBlock(), 8);
  std::vector<uint8_t> Back;
  EXPECT_EQ(B->ReadData(7, Back), 0);
  EXPECT_EQ(Back, Other);
}

TEST_F(BlobFileTest, BlockListDescribesEveryBlock) {
  auto M = NewMemo();
  ASSERT_EQ(M->WriteString(0, std::string(300, 'm')), 1);  // 1 -> 2
  ASSERT_EQ(M->WriteString(0, "rövid"), 3);
  ASSERT_EQ(M->WriteString(3, ""), 0);  // 3 is free now
  TBlobBlockList List;
  int32_t Count = 0, FirstFree = 0;
  EXPECT_EQ(M->CreateBlockList(List, Count, FirstFree), 0);
  ASSERT_EQ(Count, 3);
  EXPECT_EQ(FirstFree, 3);
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0].NextBlockNo, 2);
  EXPECT_EQ(List[0].IsLast, 0);
  EXPECT_EQ(List[1].NextBlockNo, -1);
  EXPECT_EQ(List[1].IsLast, 1);
  EXPECT_EQ(List[2].NextBlockNo, 4);
  EXPECT_EQ(List[0].BlobSize, -1);

  auto B = NewBlob();
  ASSERT_EQ(B->WriteData(0, Picture(600, 1)), 1);
  EXPECT_EQ(B->CreateBlockList(List, Count, FirstFree), 0);
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(List[0].BlobSize, 600);
  EXPECT_EQ(List[0].NextBlockNo, 2);
}

// Tables below level 5 free a chain by its content: a memo up to its terminating
// byte, a blob as far as its size reaches, whatever the last link says.
TEST_F(BlobFileTest, OldLevelsFreeChainsByTheirContent) {
  for (bool Memo : {true, false}) {
    SCOPED_TRACE(Memo);
    std::unique_ptr<TTdbBlockedBinaryFile> F;
    if (Memo)
      F = NewMemo();
    else
      F = NewBlob();
    F->SetVersion(4);
    const std::string Value(Memo ? 600 : 1200, 'q');  // three blocks either way
    ASSERT_EQ(F->WriteString(0, Value), 1);
    ASSERT_EQ(F->WriteString(1, "rövid"), 4);
    EXPECT_EQ(F->GetNextBlock(), 1);
    int32_t FreeCount = 0;
    EXPECT_EQ(F->CheckFreeList(FreeCount), 0);
    EXPECT_EQ(FreeCount, 3);
    EXPECT_EQ(F->WriteString(0, Value), 1);  // the freed blocks come back in order
    EXPECT_EQ(F->GetNextBlock(), 5);
    std::string Back;
    EXPECT_EQ(F->ReadString(1, Back), 0);
    EXPECT_EQ(Back, Value);
  }
}

TEST_F(BlobFileTest, EmptyCopyAndBlobType) {
  auto B = NewBlob();
  const std::pair<std::vector<uint8_t>, int32_t> Types[] = {
      {{}, 0}, {{0x42}, 0}, {{0x34, 0x12, 9}, 0x1234}, {{0xFE, 0xFF}, -2}};
  for (const auto& [Value, Type] : Types) {
    const int32_t Block = B->WriteData(0, Value);
    EXPECT_EQ(B->ReadBlobType(Block), Type);
  }
  auto Other = NewBlob("other.tdbb");
  const auto Value = Picture(2000, 4);
  const int32_t At = B->WriteData(0, Value);
  const int32_t Copy = Other->CopyFrom(*B, At);
  ASSERT_GT(Copy, 0);
  std::vector<uint8_t> Back;
  EXPECT_EQ(Other->ReadData(Copy, Back), 0);
  EXPECT_EQ(Back, Value);
  ASSERT_EQ(B->Empty(), 0);
  EXPECT_EQ(B->GetNextBlock(), 1);
  EXPECT_EQ(B->GetLastBlock(), 0);
  EXPECT_EQ(B->GetFileSize(), 8192);  // one block, in one tile of the page manager
  EXPECT_EQ(B->WriteData(0, Value), 1);
  EXPECT_EQ(B->ReadData(1, Back), 0);
  EXPECT_EQ(Back, Value);
}

// Damaged files: each fault is written into the raw bytes and the file reopened.
TEST_F(BlobFileTest, DamagedFilesGiveTheirCodes) {
  struct TCase {
    const char* Name;
    bool Memo;
    std::function<void(std::vector<uint8_t>&, int32_t B)> Damage;
    std::function<void(TTdbBlockedBinaryFile&)> Check;
  };
  auto Read = [](TTdbBlockedBinaryFile& F, int32_t Idx) {
    std::string S;
    return F.ReadString(Idx, S);
  };
  const TCase Cases[] = {
      {"free link past the end refuses every write", false,
       [](auto& D, int32_t B) { PutLe32(D, 0, 2), PutLe32(D, size_t(B) * 2, 8); },
       [](TTdbBlockedBinaryFile& F) {
         EXPECT_TRUE(F.GetDamaged());
         EXPECT_EQ(F.WriteString(0, "x"), -113);
         EXPECT_EQ(F.WriteString(0, "y"), -113);
         EXPECT_EQ(F.WriteString(0, ""), -113);
       }},
      {"cyclic free list", true,
       [](auto& D, int32_t B) { PutLe32(D, 0, 2), PutLe32(D, size_t(B) * 2, 3), PutLe32(D, size_t(B) * 3, 2); },
       [&](TTdbBlockedBinaryFile& F) {
         EXPECT_TRUE(F.GetDamaged());
         EXPECT_EQ(F.WriteString(0, "x"), -112);
         EXPECT_EQ(F.Check(), 1);
       }},
      {"cyclic memo chain", true, [](auto& D, int32_t B) { PutLe32(D, size_t(B) * 2, 1); },
       [&](TTdbBlockedBinaryFile& F) {
         auto& M = static_cast<TTdbMemoFile&>(F);
         EXPECT_EQ(Read(F, 1), -112);
         EXPECT_EQ(M.CalcMemoLength(1), -112);
         EXPECT_EQ(M.FreeChain(1), -112);
         EXPECT_EQ(F.WriteString(1, "x"), -112);
       }},
      {"memo link past the last block", true, [](auto& D, int32_t B) { PutLe32(D, size_t(B), 77); },
       [&](TTdbBlockedBinaryFile& F) { EXPECT_EQ(Read(F, 1), -112); }},
      {"cyclic blob chain", false,
       [](auto& D, int32_t B) { PutLe32(D, size_t(B) * 3, 1), PutLe32(D, size_t(B) + 4, 1500); },
       [&](TTdbBlockedBinaryFile& F) { EXPECT_EQ(F.WriteString(1, "x"), -113); }},
      {"blob link past the last block", false, [](auto& D, int32_t B) { PutLe32(D, size_t(B), 9); },
       [&](TTdbBlockedBinaryFile& F) {
         EXPECT_EQ(Read(F, 1), -113);
         EXPECT_NE(F.ErrorMessage(-113).find(u"Blob storage"), std::u16string::npos);
       }},
      {"huge blob size", false, [](auto& D, int32_t B) { PutLe32(D, size_t(B) + 4, 0x7FFFFFF0); },
       [&](TTdbBlockedBinaryFile& F) {
         EXPECT_EQ(Read(F, 1), -113);
         EXPECT_EQ(static_cast<TTdbBlobFile&>(F).CalcBlobLength(1), -113);
       }},
      {"negative blob size", false, [](auto& D, int32_t B) { PutLe32(D, size_t(B) + 4, -5); },
       [&](TTdbBlockedBinaryFile& F) { EXPECT_EQ(Read(F, 1), -113); }},
      {"value outside the file", false, [](auto&, int32_t) {},
       [&](TTdbBlockedBinaryFile& F) {
         EXPECT_EQ(Read(F, 4), -113);
         EXPECT_EQ(Read(F, -1), -113);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string File = C.Memo ? "d.tdbm" : "d.tdbb";
    {
      std::unique_ptr<TTdbBlockedBinaryFile> F;
      if (C.Memo)
        F = Make<TTdbMemoFile>(File, Manager, Fs);
      else
        F = Make<TTdbBlobFile>(File, Manager, Fs);
      ASSERT_EQ(F->NewFile(), 0);
      ASSERT_EQ(F->WriteString(0, std::string(C.Memo ? 600 : 1200, 'z')), 1);  // blocks 1 -> 2 -> 3
      ASSERT_EQ(F->Flush(), 0);
    }
    auto D = ReadAll(Dir.File(File));
    C.Damage(D, C.Memo ? 256 : 512);
    WriteAll(Dir.File(File), D);
    TTdbPageManager Fresh;
    std::unique_ptr<TTdbBlockedBinaryFile> F;
    if (C.Memo)
      F = Make<TTdbMemoFile>(File, Fresh, Fs);
    else
      F = Make<TTdbBlobFile>(File, Fresh, Fs);
    ASSERT_EQ(F->Open(false, false), 0);
    C.Check(*F);
  }
}

// Damage that appears while the file is open (another process wrote it) is found
// when a write takes the broken free block.
TEST_F(BlobFileTest, AFreeListDamagedWhileOpenStopsWrites) {
  auto F = NewBlob();
  ASSERT_EQ(F->WriteData(0, Picture(1200, 1)), 1);
  ASSERT_EQ(F->WriteData(1, {}), 0);  // 1 -> 2 -> 3 free
  ASSERT_EQ(F->Flush(), 0);
  auto D = ReadAll(Dir.File("t.tdbb"));
  PutLe32(D, 512, 8);  // block 1 names a successor past LastBlock + 1
  WriteAll(Dir.File("t.tdbb"), D);
  ASSERT_EQ(F->Update(), 0);
  EXPECT_EQ(F->WriteData(0, Picture(10, 2)), -113);
  EXPECT_EQ(F->GetNextBlock(), F->GetLastBlock() + 1);
  EXPECT_TRUE(F->GetDamaged());
  EXPECT_EQ(F->WriteData(0, Picture(10, 2)), -113);
}

// A replacement that fails part way (here at a broken free block) leaves the record's
// old value whole: its chain is freed only after the new one is written.
TEST_F(BlobFileTest, AFailedReplacementKeepsTheOldValue) {
  auto F = NewBlob();
  const auto Old = Picture(1200, 1);
  ASSERT_EQ(F->WriteData(0, Old), 1);                 // 1 -> 2 -> 3
  ASSERT_EQ(F->WriteData(0, Picture(1200, 2)), 4);  // 4 -> 5 -> 6
  ASSERT_EQ(F->WriteData(4, {}), 0);                  // free: 4 -> 5 -> 6 -> 7
  ASSERT_EQ(F->Flush(), 0);
  auto D = ReadAll(Dir.File("t.tdbb"));
  PutLe32(D, 5 * 512, 99);  // block 5 names a successor past LastBlock + 1
  WriteAll(Dir.File("t.tdbb"), D);
  ASSERT_EQ(F->Update(), 0);
  // Six blocks: had the old chain been freed first, blocks 1 to 3 would be reused
  // and overwritten before the write failed at block 5.
  EXPECT_EQ(F->WriteData(1, Picture(2600, 3)), -113);
  std::vector<uint8_t> Back;
  EXPECT_EQ(F->ReadData(1, Back), 0);
  EXPECT_EQ(Back, Old);
}

TEST_F(BlobFileTest, HeadersThatCannotBeUsedAreRefusedOnOpen) {
  const std::pair<int32_t, int16_t> Sizes[] = {{4, -113}, {15, -113}, {-512, -113}, {70000, -113}, {613, -113}, {16, 0}, {0, 0}, {16384, 0}};
  for (const auto& [Size, Expected] : Sizes) {
    SCOPED_TRACE(Size);
    {
      auto F = NewBlob();
      ASSERT_EQ(F->Flush(), 0);
    }
    auto D = ReadAll(Dir.File("t.tdbb"));
    PutLe32(D, 8, Size);
    WriteAll(Dir.File("t.tdbb"), D);
    TTdbPageManager Fresh;
    auto F = Make<TTdbBlobFile>("t.tdbb", Fresh, Fs);
    EXPECT_EQ(F->Open(true, false), Expected);
    if (Expected == 0) {
      EXPECT_EQ(F->GetBlockSize(), Size ? Size : 4096);
    }
    EXPECT_EQ(F->IsOpen(), Expected == 0);
  }
  // A file too short for its header's last block is damaged: reads fail, writes are refused.
  {
    auto F = NewBlob();
    ASSERT_EQ(F->Flush(), 0);
  }
  auto D = ReadAll(Dir.File("t.tdbb"));
  PutLe32(D, 4, 100);
  PutLe32(D, 0, 101);
  WriteAll(Dir.File("t.tdbb"), D);
  TTdbPageManager Fresh;
  auto F = Make<TTdbBlobFile>("t.tdbb", Fresh, Fs);
  ASSERT_EQ(F->Open(false, false), 0);
  EXPECT_TRUE(F->GetDamaged());
  EXPECT_EQ(F->WriteString(0, "x"), -113);
  auto Missing = Make<TTdbMemoFile>("none.tdbm", Fresh, Fs);
  EXPECT_EQ(Missing->Open(true, false), -2);
}

}  // namespace
}  // namespace tdb
