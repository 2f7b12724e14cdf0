// Memo and blob files over the page manager: block I/O with a cipher per block, the
// header, allocation and freeing of chains, and the two value formats. See
// TdbBlobFile.h for the layout and the rules every walk follows.
#include "TdbBlobFile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TdbCommon.h"

namespace tdb {

namespace {

int32_t GetInt32(const uint8_t* P) {
  return int32_t(uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24);
}
void PutInt32(uint8_t* P, int32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(uint32_t(V) >> (8 * I));
}

// The place of the first byte A or B in Text, or Size when it has neither. Two
// memchr scans (the second bounded by the first) beat a byte loop on long texts.
size_t FirstOf(const uint8_t* Text, size_t Size, uint8_t A, uint8_t B) {
  const void* FoundA = std::memchr(Text, A, Size);
  const size_t End = FoundA ? size_t(static_cast<const uint8_t*>(FoundA) - Text) : Size;
  const void* FoundB = std::memchr(Text, B, End);
  return FoundB ? size_t(static_cast<const uint8_t*>(FoundB) - Text) : End;
}

bool AllZero(const uint8_t* Bytes, size_t Count) {
  return std::all_of(Bytes, Bytes + Count, [](uint8_t B) { return B == 0; });
}

// The first byte 0 or 26 in Text, or Text's size when it has none.
size_t TextEnd(const uint8_t* Text, size_t Size) { return FirstOf(Text, Size, 0, 26); }

bool IsTextMark(uint8_t C) { return C == 0 || C == 26 || C == 13 || C == 10; }

// The place of the first byte that ends a memo's text (0, 26) or stands for a line
// end (13, 10), or Size when it has none. A memo block is read in one pass instead
// of a memchr per byte value: the bytes are tested for being below 27 sixteen at a
// time, and only such a byte (a tab, say) is looked at alone.
size_t FirstTextMark(const uint8_t* Text, size_t Size) {
  size_t I = 0;
#if defined(__SSE2__)
  if (Size >= 16) {
    const __m128i Top = _mm_set1_epi8(26);
    auto Low = [&](size_t At) {  // bit k: byte At + k is at most 26
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + At));
      return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(Chunk, Top), Chunk)));
    };
    auto Mark = [&](size_t At, uint32_t Bits) {  // the first mark among the bits, or Size
      for (; Bits != 0; Bits &= Bits - 1)
        if (IsTextMark(Text[At + size_t(__builtin_ctz(Bits))])) return At + size_t(__builtin_ctz(Bits));
      return Size;
    };
    size_t Found = Size;
    for (; I + 32 <= Size; I += 32)
      if (const uint32_t Bits = Low(I) | Low(I + 16) << 16; Bits != 0 && (Found = Mark(I, Bits)) < Size) return Found;
    for (; I + 16 <= Size; I += 16)
      if (const uint32_t Bits = Low(I); Bits != 0 && (Found = Mark(I, Bits)) < Size) return Found;
    if (I == Size) return Size;
    // The rest in one chunk that ends at Size; its bytes before I were tested.
    const size_t At = Size - 16;
    return Mark(At, Low(At) & (~0u << (I - At)));
  }
#endif
  for (; I < Size; ++I)
    if (IsTextMark(Text[I])) return I;
  return Size;
}

}  // namespace

// ---------------------------------------------------------------------------
// TTdbBlockedBinaryFile

TTdbBlockedBinaryFile::TTdbBlockedBinaryFile(std::unique_ptr<TTdbClientStorage> Storage)
    : FStorage(std::move(Storage)) {}

TTdbBlockedBinaryFile::~TTdbBlockedBinaryFile() { Close(); }

int32_t TTdbBlockedBinaryFile::GetLink(const uint8_t* Block) { return GetInt32(Block); }
void TTdbBlockedBinaryFile::SetLink(uint8_t* Block, int32_t Link) { PutInt32(Block, Link); }

template <class TBody>
int32_t TTdbBlockedBinaryFile::Guarded(TBody&& Body) {
  try {
    return Body();
  } catch (const ETdbEngine& E) {
    return -E.GetCode();
  } catch (const ETdbPageManager&) {
    return -2;  // the storage failed outside a block read or write
  }
}

void TTdbBlockedBinaryFile::Fail(int16_t Code) const { throw ETdbEngine(Code, {FStorage->GetName()}); }

void TTdbBlockedBinaryFile::FailDamaged() {
  FDamaged = true;
  Fail(DamagedCode());
}

std::u16string TTdbBlockedBinaryFile::ErrorMessage(int32_t Result) const {
  if (Result >= 0) return u"";
  const int16_t Code = int16_t(-Result);
  const TdbFormatArg Arg(Code == 45 ? std::u16string(u"#0/#26") : FStorage->GetName());
  return TdbErrorMessage(Code, TdbFormatArgs(&Arg, 1));
}

void TTdbBlockedBinaryFile::SetBlockSize(int32_t Value) {
  if (FFixedBlockSize || Value < KMinBlockSize || Value > KMaxBlockSize) return;
  FBlockSize = Value;
}

void TTdbBlockedBinaryFile::ReadBlock(int32_t BlockNo, uint8_t* Buffer) {
  WritePending();
  if (BlockNo < 1 || BlockNo > FLastBlock) FailDamaged();
  try {
    FPage->LoadPage(BlockNo);
    FPage->CopyTo(0, Buffer, 0, FBlockSize);
  } catch (const ETdbPageManager&) {
    Fail(2);
  }
  if (FEncryption) FEncryption->DecryptBlock(Buffer, FBlockSize);
}

const uint8_t* TTdbBlockedBinaryFile::ViewBlock(int32_t BlockNo) {
  if (FEncryption) {
    ReadBlock(BlockNo, FWorkBlock.data());
    return FWorkBlock.data();
  }
  WritePending();
  if (BlockNo < 1 || BlockNo > FLastBlock) FailDamaged();
  try {
    FPage->LoadPage(BlockNo);
    return FPage->GetMemory();
  } catch (const ETdbPageManager&) {
    Fail(2);
  }
}

void TTdbBlockedBinaryFile::WriteBlock(int32_t BlockNo, uint8_t* Buffer) {
  const bool IsNew = BlockNo > FLastBlock;
  if (FEncryption && FBatching) {
    const size_t At = FPendingBlocks.size() * size_t(FBlockSize);
    FPending.resize(std::max(FPending.size(), At + size_t(FBlockSize)));
    std::memcpy(FPending.data() + At, Buffer, size_t(FBlockSize));
    FPendingBlocks.push_back({BlockNo, IsNew});
    if (FPendingBlocks.size() == KPendingBlocks) WritePending();
    return;
  }
  // Enciphered where it lies: the buffer is this file's own scratch block, and a
  // second copy of every block written would cost as much as the page copy below.
  if (FEncryption) FEncryption->EncryptBlock(Buffer, FBlockSize);
  PutBlock(BlockNo, Buffer, IsNew);
}

void TTdbBlockedBinaryFile::WritePending() {
  if (FPendingBlocks.empty()) return;
  std::array<void*, KPendingBlocks> Units{};
  const size_t Count = FPendingBlocks.size();
  for (size_t I = 0; I < Count; ++I) Units[I] = FPending.data() + I * size_t(FBlockSize);
  FEncryption->EncryptBlocks(std::span(Units.data(), Count), FBlockSize);
  const std::vector<TPendingBlock> Blocks = std::move(FPendingBlocks);
  FPendingBlocks.clear();  // nothing stays pending when a write below fails
  for (size_t I = 0; I < Count; ++I)
    PutBlock(Blocks[I].BlockNo, FPending.data() + I * size_t(FBlockSize), Blocks[I].IsNew);
}

void TTdbBlockedBinaryFile::PutBlock(int32_t BlockNo, const uint8_t* Buffer, bool IsNew) {
  try {
    if (IsNew)
      FPage->InitPage(BlockNo);
    else
      FPage->LoadPage(BlockNo);
    FPage->CopyFrom(Buffer, 0, 0, FBlockSize);
  } catch (const ETdbPageManager&) {
    Fail(3);
  }
}

void TTdbBlockedBinaryFile::WriteHeader() {
  try {
    FHeaderPage->LoadPage(0);
    FHeaderPage->WriteInt32(0, FNextBlock);
    FHeaderPage->WriteInt32(4, FLastBlock);
    FHeaderPage->WriteInt32(8, FBlockSize);
  } catch (const ETdbPageManager&) {
    Fail(3);
  }
}

void TTdbBlockedBinaryFile::ReadHeader(bool Opening) {
  int32_t Next = 0, Last = 0, Size = 0;
  try {
    FPage->LoadPage(0);
    Next = FPage->ReadInt32(0);
    Last = FPage->ReadInt32(4);
    Size = FPage->ReadInt32(8);
  } catch (const ETdbPageManager&) {
    Fail(2);
  }
  if (!FFixedBlockSize) {
    if (Opening && Size == 0) Size = 4096;
    // A block must hold a link and a size field and some data; a smaller one from a
    // damaged header would give no room (or negative room) for the value.
    if (Size < KMinBlockSize || Size > KMaxBlockSize) Fail(DamagedCode());
    if (Size != FBlockSize || FStorage->GetPageSize() != Size) {
      FPage->UnloadPage();
      FHeaderPage->UnloadPage();
      try {
        FStorage->SetPageSize(Size);
      } catch (const ETdbPageManager&) {
        Fail(DamagedCode());  // a block size the page manager cannot map onto its tiles
      }
    }
    FBlockSize = Size;
  }
  FWorkBlock.assign(size_t(FBlockSize), 0);
  FTempBlock.assign(size_t(FBlockSize), 0);
  FNextBlock = Next;
  FLastBlock = Last;
  if (Last < 0 || Last > KMaxBlockNo || FStorage->GetPageCount() < int64_t(Last) + 1) {
    FDamaged = true;
    FLastBlock = std::clamp(Last, 0, std::max(0, FStorage->GetPageCount() - 1));
  }
}

int16_t TTdbBlockedBinaryFile::NewFile() {
  return int16_t(Guarded([&] {
    try {
      FStorage->SetPageSize(FBlockSize);
      FStorage->NewStorage();
      FPage = FStorage->CreatePageSite();
      FHeaderPage = FStorage->CreatePageSite();
      FPage->InitPage(0);
      std::vector<uint8_t> Zero(size_t(FBlockSize), 0);
      FPage->CopyFrom(Zero.data(), 0, 0, FBlockSize);
    } catch (const Exception&) {
      FPage.reset();
      FHeaderPage.reset();
      FStorage->Close();
      Fail(3);
    }
    FNextBlock = 1;
    FLastBlock = 0;
    FDamaged = false;
    FWorkBlock.assign(size_t(FBlockSize), 0);
    FTempBlock.assign(size_t(FBlockSize), 0);
      WriteHeader();
    return 0;
  }));
}

int16_t TTdbBlockedBinaryFile::Open(bool ReadOnly, bool Exclusive) {
  Close();
  const int32_t Result = Guarded([&] {
    try {
      FStorage->SetPageSize(FBlockSize);
      FStorage->Open(ReadOnly, Exclusive);
      FPage = FStorage->CreatePageSite();
      FHeaderPage = FStorage->CreatePageSite();
    } catch (const ETdbPageManager&) {
      Fail(2);
    }
    FDamaged = false;
    ReadHeader(true);
    return 0;
  });
  // A free list that runs in a cycle or out of the file would hand out blocks that
  // values still use: such a file takes no writes until it is repaired.
  int32_t FreeCount = 0;
  if (Result == 0 && CheckFreeList(FreeCount) != 0) FDamaged = true;
  if (Result < 0) Close();
  return int16_t(Result);
}

void TTdbBlockedBinaryFile::Close() {
  FPage.reset();
  FHeaderPage.reset();
  if (FStorage) FStorage->Close();
}

int16_t TTdbBlockedBinaryFile::Flush() {
  return int16_t(Guarded([&] {
    try {
      FStorage->Flush();
    } catch (const ETdbPageManager&) {
      Fail(3);
    }
    return 0;
  }));
}

int16_t TTdbBlockedBinaryFile::Undo() { return Reload(true); }
int16_t TTdbBlockedBinaryFile::Update() { return Reload(false); }

int16_t TTdbBlockedBinaryFile::Reload(bool UndoOnly) {
  return int16_t(Guarded([&] {
    FPage->UnloadPage();
    FHeaderPage->UnloadPage();
    if (UndoOnly)
      FStorage->Undo();
    else
      FStorage->Invalidate();
    ReadHeader(false);
    return 0;
  }));
}

int16_t TTdbBlockedBinaryFile::Empty() {
  return int16_t(Guarded([&] {
    FNextBlock = 1;
    FLastBlock = 0;
    try {
      FPage->UnloadPage();
      FHeaderPage->UnloadPage();
      FStorage->SetPageCount(1);
    } catch (const ETdbPageManager&) {
      Fail(3);
    }
    WriteHeader();
    return 0;
  }));
}

void TTdbBlockedBinaryFile::Assign(const TTdbBlockedBinaryFile& Source) {
  FEncryption = Source.FEncryption;
  FFixedBlockSize = Source.FFixedBlockSize;
  FBlockSize = Source.FBlockSize;
  FDamaged = Source.FDamaged;
}

int32_t TTdbBlockedBinaryFile::CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) {
  std::string Value;
  const int16_t Result = Source.ReadString(BlockIdx, Value);
  if (Result < 0) return Result;
  return WriteString(0, Value);
}

void TTdbBlockedBinaryFile::CheckWritable() const {
  if (FDamaged) Fail(DamagedCode());
}

int32_t TTdbBlockedBinaryFile::NextInChain(int32_t Link, bool Masked) {
  if (Link == -1) return 0;
  const int32_t Next = Masked ? (Link & KMaxBlockNo) : Link;
  if (Next < 1 || Next > FLastBlock) FailDamaged();
  return Next;
}

int32_t TTdbBlockedBinaryFile::TakeBlock(uint8_t* Buffer, bool IsLast) {
  if (FNextBlock > KMaxBlockNo) Fail(156);
  if (FAppendOnly || FNextBlock < 1 || FNextBlock > FLastBlock) {
    const int32_t BlockNo = FLastBlock + 1;
    SetLink(Buffer, IsLast ? -1 : BlockNo + 1);
    WriteBlock(BlockNo, Buffer);
    FLastBlock = BlockNo;
    FNextBlock = BlockNo + 1;  // appending only, the old free list is left to the reclaim
    return BlockNo;
  }
  const int32_t BlockNo = FNextBlock;
  ReadBlock(BlockNo, FTempBlock.data());
  const int32_t Successor = GetLink(FTempBlock.data());
  if (Successor < 1 || Successor > FLastBlock + 1) {
    FNextBlock = FLastBlock + 1;
    FailDamaged();
  }
  SetLink(Buffer, IsLast ? -1 : Successor);
  WriteBlock(BlockNo, Buffer);
  FNextBlock = Successor;
  return BlockNo;
}

void TTdbBlockedBinaryFile::PrependToFreeList(int32_t First, int32_t Last) {
  ReadBlock(Last, FTempBlock.data());
  SetLink(FTempBlock.data(), FNextBlock);
  WriteBlock(Last, FTempBlock.data());
  FNextBlock = First;
}

void TTdbBlockedBinaryFile::FreeLinkedChain(int32_t BlockIdx) {
  if (BlockIdx < 1 || BlockIdx > FLastBlock) FailDamaged();
  const bool Masked = DamagedCode() == 112;
  int32_t Last = BlockIdx;
  for (int32_t Steps = 0;; ++Steps) {
    if (Steps > MaxSteps()) FailDamaged();
    ReadBlock(Last, FTempBlock.data());
    const int32_t Next = NextInChain(GetLink(FTempBlock.data()), Masked);
    if (Next == 0) break;
    Last = Next;
  }
  PrependToFreeList(BlockIdx, Last);
}

void TTdbBlockedBinaryFile::FreeOld(int32_t BlockIdx) {
  if (BlockIdx <= 0 || FAppendOnly) return;
  if (FVersion >= 5) {
    FreeLinkedChain(BlockIdx);
  } else {
    const int16_t Result = FreeChain(BlockIdx);
    if (Result < 0) Fail(int16_t(-Result));
  }
}

template <class TWrite>
int32_t TTdbBlockedBinaryFile::ReplaceValue(int32_t BlockIdx, TWrite&& WriteChain) {
  return Guarded([&] {
    CheckWritable();
    int32_t First = 0;
    try {
      FBatching = true;
      First = WriteChain();
      FBatching = false;
      WritePending();
      FreeOld(BlockIdx);
      WriteHeader();
    } catch (...) {
      // The counters in memory already name the blocks written; the blocks and the
      // header follow them even when the value could not be completed.
      FBatching = false;
      try {
        WritePending();
      } catch (const ETdbEngine&) {
      }
      try {
        WriteHeader();
      } catch (const ETdbEngine&) {
      }
      throw;
    }
    return First;
  });
}

int16_t TTdbBlockedBinaryFile::CheckFreeList(int32_t& FreeCount, std::vector<int32_t>* Blocks) {
  FreeCount = 0;
  if (Blocks) Blocks->clear();
  return int16_t(Guarded([&] {
    for (int32_t Block = FNextBlock; Block >= 1 && Block <= FLastBlock;) {
      if (++FreeCount > FLastBlock) return 1;
      if (Blocks) Blocks->push_back(Block);
      ReadBlock(Block, FTempBlock.data());
      const int32_t Successor = GetLink(FTempBlock.data());
      if (Successor < 1 || Successor > FLastBlock + 1) return 1;
      Block = Successor;
    }
    return 0;
  }));
}

int16_t TTdbBlockedBinaryFile::ReclaimUnreachable(std::span<const int32_t> Firsts) {
  return int16_t(Guarded([&] {
    CheckWritable();
    const bool Masked = DamagedCode() == 112;
    std::vector<bool> Live(size_t(FLastBlock) + 1, false);
    for (int32_t Block : Firsts) {
      // A chain that leaves the file stops there; one that meets a block already
      // marked joins a chain walked before (a shared block is damage the check
      // reports, not a reason to lose either value).
      while (Block >= 1 && Block <= FLastBlock && !Live[size_t(Block)]) {
        Live[size_t(Block)] = true;
        ReadBlock(Block, FTempBlock.data());
        const int32_t Link = GetLink(FTempBlock.data());
        Block = Link == -1 ? 0 : Masked ? (Link & KMaxBlockNo) : Link;
      }
    }
    // Threaded from the end down, so that the list runs in rising order and its last
    // block names the one past the file, as TakeBlock expects.
    int32_t Next = FLastBlock + 1;
    for (int32_t Block = FLastBlock; Block >= 1; --Block) {
      if (Live[size_t(Block)]) continue;
      ReadBlock(Block, FTempBlock.data());
      if (GetLink(FTempBlock.data()) != Next) {
        SetLink(FTempBlock.data(), Next);
        WriteBlock(Block, FTempBlock.data());
      }
      Next = Block;
    }
    FNextBlock = Next;
    WriteHeader();
    return 0;
  }));
}

int16_t TTdbBlockedBinaryFile::CreateBlockList(TBlobBlockList& BlockList, int32_t& CountBlocks,
                                               int32_t& FirstFreeBlock) {
  BlockList.clear();
  const int32_t Held = std::max(0, FStorage->GetPageCount() - 1);
  CountBlocks = std::min(Held, FLastBlock);
  FirstFreeBlock = FNextBlock;
  const int32_t Result = Guarded([&] {
    BlockList.reserve(size_t(CountBlocks));
    for (int32_t Block = 1; Block <= CountBlocks; ++Block) {
      ReadBlock(Block, FWorkBlock.data());
      TBlobBlockListItem Item{0, GetLink(FWorkBlock.data()), 0, 0, 0};
      DescribeBlock(Item);
      BlockList.push_back(Item);
    }
    return Held < FLastBlock ? 1 : 0;
  });
  if (Result < 0) BlockList.clear();
  return int16_t(Result);
}

template <class TStep>
std::u16string TTdbBlockedBinaryFile::WalkForCheck(int32_t BlockIdx, std::vector<int32_t>& Blocks, TStep&& Step) {
  Blocks.clear();
  try {
    for (int32_t Block = BlockIdx; Block != 0;) {
      if (Block < 1 || Block > FLastBlock)
        return TdbFormat(u"links to block %d, outside the file (%d blocks)", {Block, FLastBlock});
      if (std::find(Blocks.begin(), Blocks.end(), Block) != Blocks.end())
        return TdbFormat(u"chain comes back to its block %d", {Block});
      Blocks.push_back(Block);
      std::u16string Defect;
      Block = Step(Block, ViewBlock(Block), Defect);
      if (!Defect.empty()) return Defect;
    }
  } catch (const ETdbEngine& E) {
    return u"unreadable: " + E.GetMessage();
  }
  return u"";
}

// ---------------------------------------------------------------------------
// TTdbMemoFile

TTdbMemoFile::TTdbMemoFile(std::unique_ptr<TTdbClientStorage> Storage) : TTdbBlockedBinaryFile(std::move(Storage)) {
  FFixedBlockSize = true;
  FBlockSize = KMemoBlockSize;
}

template <class TVisit>
int32_t TTdbMemoFile::WalkText(int32_t BlockIdx, TVisit&& Visit) {
  if (BlockIdx < 1 || BlockIdx > FLastBlock) FailDamaged();
  const size_t TextSize = size_t(FBlockSize - 4);
  int32_t Block = BlockIdx;
  for (int32_t Steps = 0;; ++Steps) {
    if (Steps > MaxSteps()) FailDamaged();
    const uint8_t* Data = ViewBlock(Block);
    const uint8_t* Text = Data + 4;
    // Mostly one pass: the first mark is the end, unless it is a line end.
    const size_t Plain = FirstTextMark(Text, TextSize);
    const size_t End = Plain == TextSize || Text[Plain] == 0 || Text[Plain] == 26
                           ? Plain
                           : Plain + TextEnd(Text + Plain, TextSize - Plain);
    if (!Visit(Text, End, Plain) || End < TextSize) return Block;
    const int32_t Next = NextInChain(GetLink(Data), true);
    if (Next == 0) return Block;
    Block = Next;
  }
}

int16_t TTdbMemoFile::ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen, bool SupressCrLf) {
  Memo.clear();
  if (BlockIdx == 0) return 0;
  return int16_t(Guarded([&] {
    const size_t Limit = MaxLen < 0 ? std::numeric_limits<size_t>::max() : size_t(MaxLen);
    WalkText(BlockIdx, [&](const uint8_t* Text, size_t Size, size_t Plain) {
      for (size_t I = 0; I < Size;) {
        if (Memo.size() >= Limit) return false;
        // Plain characters go over in runs; only line-end bytes are expanded.
        size_t Run = I == 0 ? Plain : I + FirstOf(Text + I, Size - I, 13, 10);
        if (Run - I > Limit - Memo.size()) Run = I + (Limit - Memo.size());
        Memo.append(reinterpret_cast<const char*>(Text + I), Run - I);
        I = Run;
        if (I == Size || Memo.size() >= Limit) continue;
        if (Text[I++] == 13 && !SupressCrLf) {
          Memo += "\r\n";
          if (Memo.size() > Limit) {
            Memo.resize(Memo.size() - 2);
            return false;
          }
        } else {
          Memo += ' ';
        }
      }
      return Memo.size() < Limit;
    });
    return 0;
  }));
}

int16_t TTdbMemoFile::ReadString(int32_t BlockIdx, std::string& S) { return ReadMemo(BlockIdx, S, -1, false); }

int32_t TTdbMemoFile::CalcMemoLength(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  return Guarded([&] {
    int64_t Length = 0;
    WalkText(BlockIdx, [&](const uint8_t* Text, size_t Size, size_t Plain) {
      Length += int64_t(Size) + std::count(Text + Plain, Text + Size, uint8_t(13));
      return true;
    });
    return int32_t(std::min<int64_t>(Length, std::numeric_limits<int32_t>::max()));
  });
}

int32_t TTdbMemoFile::WriteString(int32_t BlockIdx, std::string_view S) {
  return ReplaceValue(BlockIdx, [&] {
    // The reader ends a text at its first byte 0 or 26, so such a text would come
    // back cut short: it is refused rather than stored.
    int32_t First = 0;
    if (S.empty()) return First;
    const auto* Source = reinterpret_cast<const uint8_t*>(S.data());
    const size_t Size = S.size();
    if (TextEnd(Source, Size) < Size) throw ETdbEngine(45, {std::u16string(u"#0/#26")});
    const size_t TextSize = size_t(FBlockSize - 4);
    uint8_t* Text = FWorkBlock.data() + 4;
    size_t Pos = 0;
    // Plain characters go over in runs up to the next line end or the block's end
    // (a search never looks past the block, so many line ends cost no rescans).
    for (size_t I = 0; I < Size;) {
      const size_t Span = std::min(Size - I, TextSize - Pos);
      const size_t Run = FirstOf(Source + I, Span, '\r', '\n');
      std::memcpy(Text + Pos, Source + I, Run);
      Pos += Run;
      I += Run;
      if (Run < Span) {
        if (Source[I] == '\r' && I + 1 < Size && Source[I + 1] == '\n') ++I;
        ++I;
        Text[Pos++] = 13;
      }
      if (Pos == TextSize) {
        const int32_t Block = TakeBlock(FWorkBlock.data(), false);
        if (!First) First = Block;
        Pos = 0;
      }
    }
    std::fill(Text + Pos, Text + TextSize, uint8_t(0));
    const int32_t Block = TakeBlock(FWorkBlock.data(), true);
    return First ? First : Block;
  });
}

int16_t TTdbMemoFile::FreeChain(int32_t BlockIdx) {
  return int16_t(Guarded([&] {
    const int32_t Last = WalkText(BlockIdx, [](const uint8_t*, size_t, size_t) { return true; });
    PrependToFreeList(BlockIdx, Last);
    WriteHeader();
    return 0;
  }));
}

int16_t TTdbMemoFile::Check() {
  int32_t FreeCount = 0;
  return CheckFreeList(FreeCount);
}

std::u16string TTdbMemoFile::CheckChain(int32_t BlockIdx, std::vector<int32_t>& Blocks) {
  const size_t TextSize = size_t(FBlockSize - 4);
  const bool Linked = FVersion >= 5;
  return WalkForCheck(BlockIdx, Blocks, [&](int32_t Block, const uint8_t* Data, std::u16string& Defect) {
    const uint8_t* Text = Data + 4;
    const size_t End = TextEnd(Text, TextSize);
    const int32_t Link = GetLink(Data);
    if (std::memchr(Text, 10, End))
      Defect = TdbFormat(u"block %d holds a byte 10, which no stored text has", {Block});
    else if (End == TextSize && Linked && Link == -1)
      Defect = TdbFormat(u"chain ends in block %d before its text does", {Block});
    else if (End == TextSize)
      return Link == -1 ? 0 : Linked ? Link : (Link & KMaxBlockNo);
    else if (!Linked)
      return 0;
    else if (Text[End] == 26)
      Defect = TdbFormat(u"block %d holds a byte 26, which no stored text has", {Block});
    else if (Link != -1)
      Defect = TdbFormat(u"text ends in block %d, but its chain goes on to block %d", {Block, Link});
    else if (!AllZero(Text + End + 1, TextSize - End - 1))
      Defect = TdbFormat(u"block %d holds bytes after the end of its text", {Block});
    return 0;
  });
}

void TTdbMemoFile::DescribeBlock(TBlobBlockListItem& Item) {
  const size_t TextSize = size_t(FBlockSize - 4);
  Item.BlobSize = -1;
  Item.IsLast = TextEnd(FWorkBlock.data() + 4, TextSize) < TextSize ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TTdbBlobFile

TTdbBlobFile::TTdbBlobFile(std::unique_ptr<TTdbClientStorage> Storage) : TTdbBlockedBinaryFile(std::move(Storage)) {}

int32_t TTdbBlobFile::ReadFirstBlock(int32_t BlockIdx) {
  if (BlockIdx < 1 || BlockIdx > FLastBlock) FailDamaged();
  ReadBlock(BlockIdx, FWorkBlock.data());
  const int32_t Size = GetInt32(FWorkBlock.data() + 4);
  // No value can be longer than every block of the file holds: a larger size field
  // is damage, and is never used to size a buffer.
  const int64_t Capacity = int64_t(FBlockSize - 8) + int64_t(FLastBlock - 1) * (FBlockSize - 4);
  if (Size < 0 || Size > Capacity) FailDamaged();
  return Size;
}

template <class TSink>
void TTdbBlobFile::ReadValue(int32_t BlockIdx, TSink&& Sink) {
  const int32_t Size = ReadFirstBlock(BlockIdx);
  int32_t Done = std::min(Size, FBlockSize - 8);
  Sink(FWorkBlock.data() + 8, Done, Size);
  for (int32_t Steps = 0; Done < Size; ++Steps) {
    if (Steps > MaxSteps()) FailDamaged();
    const int32_t Next = NextInChain(GetLink(FWorkBlock.data()), false);
    if (Next == 0) FailDamaged();
    ReadBlock(Next, FWorkBlock.data());
    const int32_t Part = std::min(Size - Done, FBlockSize - 4);
    Sink(FWorkBlock.data() + 4, Part, Size);
    Done += Part;
  }
}

int16_t TTdbBlobFile::ReadString(int32_t BlockIdx, std::string& S) {
  S.clear();
  if (BlockIdx == 0) return 0;
  return int16_t(Guarded([&] {
    ReadValue(BlockIdx, [&](const uint8_t* Bytes, int32_t Count, int32_t Size) {
      if (S.empty()) S.reserve(size_t(Size));
      S.append(reinterpret_cast<const char*>(Bytes), size_t(Count));
    });
    return 0;
  }));
}

int16_t TTdbBlobFile::ReadData(int32_t BlockIdx, std::vector<uint8_t>& Data) {
  Data.clear();
  if (BlockIdx == 0) return 0;
  return int16_t(Guarded([&] {
    ReadValue(BlockIdx, [&](const uint8_t* Bytes, int32_t Count, int32_t Size) {
      if (Data.empty()) Data.reserve(size_t(Size));
      Data.insert(Data.end(), Bytes, Bytes + Count);
    });
    return 0;
  }));
}

int32_t TTdbBlobFile::WriteData(int32_t BlockIdx, std::span<const uint8_t> Data) {
  return ReplaceValue(BlockIdx, [&] {
    if (Data.size() > size_t(std::numeric_limits<int32_t>::max())) Fail(156);
    const int32_t Size = int32_t(Data.size());
    int32_t First = 0;
    uint8_t* Block = FWorkBlock.data();
    int32_t Done = 0;
    int32_t Offset = 8;  // the first block carries the size field
    PutInt32(Block + 4, Size);
    while (Done < Size) {
      const int32_t Part = std::min(Size - Done, FBlockSize - Offset);
      std::memcpy(Block + Offset, Data.data() + Done, size_t(Part));
      std::fill(Block + Offset + Part, Block + FBlockSize, uint8_t(0));
      Done += Part;
      const int32_t Taken = TakeBlock(Block, Done == Size);
      if (!First) First = Taken;
      Offset = 4;
    }
    return First;
  });
}

int32_t TTdbBlobFile::WriteString(int32_t BlockIdx, std::string_view S) {
  return WriteData(BlockIdx, std::span(reinterpret_cast<const uint8_t*>(S.data()), S.size()));
}

int32_t TTdbBlobFile::CalcBlobLength(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  return Guarded([&] { return ReadFirstBlock(BlockIdx); });
}

int32_t TTdbBlobFile::ReadBlobType(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  return Guarded([&] {
    if (ReadFirstBlock(BlockIdx) < 2) return 0;
    return int32_t(int16_t(uint16_t(FWorkBlock[8] | FWorkBlock[9] << 8)));
  });
}

int16_t TTdbBlobFile::FreeChain(int32_t BlockIdx) {
  return int16_t(Guarded([&] {
    const int32_t Size = ReadFirstBlock(BlockIdx);
    int32_t Last = BlockIdx;
    for (int32_t Done = std::min(Size, FBlockSize - 8); Done < Size; Done += FBlockSize - 4) {
      const int32_t Next = NextInChain(GetLink(FWorkBlock.data()), false);
      if (Next == 0) FailDamaged();
      ReadBlock(Next, FWorkBlock.data());
      Last = Next;
    }
    PrependToFreeList(BlockIdx, Last);
    WriteHeader();
    return 0;
  }));
}

std::u16string TTdbBlobFile::CheckChain(int32_t BlockIdx, std::vector<int32_t>& Blocks) {
  const bool Linked = FVersion >= 5;
  int64_t Left = 0;  // bytes of the value after the blocks walked
  return WalkForCheck(BlockIdx, Blocks, [&](int32_t Block, const uint8_t* Data, std::u16string& Defect) {
    int32_t Offset = 4;
    if (Blocks.size() == 1) {
      Left = GetInt32(Data + 4);
      Offset = 8;
      const int64_t Capacity = int64_t(FBlockSize - 8) + int64_t(FLastBlock - 1) * (FBlockSize - 4);
      if (Left <= 0 || Left > Capacity) {
        Defect = TdbFormat(u"size field %d in block %d: no value of that size is stored in a chain", {Left, Block});
        return 0;
      }
    }
    const int64_t Here = std::min<int64_t>(Left, FBlockSize - Offset);
    Left -= Here;
    const int32_t Link = GetLink(Data);
    if (Left > 0) {
      if (Link == -1) Defect = TdbFormat(u"chain ends in block %d, %d bytes short of its size field", {Block, Left});
      return Link == -1 ? 0 : Link;
    }
    if (Linked && Link != -1)
      Defect = TdbFormat(u"value ends in block %d, but its chain goes on to block %d", {Block, Link});
    else if (Linked && !AllZero(Data + Offset + Here, size_t(FBlockSize - Offset - Here)))
      Defect = TdbFormat(u"block %d holds bytes after the end of its value", {Block});
    return 0;
  });
}

void TTdbBlobFile::DescribeBlock(TBlobBlockListItem& Item) {
  Item.BlobSize = GetInt32(FWorkBlock.data() + 4);
  Item.IsLast = 0;
}

}  // namespace tdb
