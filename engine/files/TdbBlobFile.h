// Memo and blob files: values kept outside the records of a table, as chains of
// fixed-size blocks.
//
// A blocked binary file is an array of blocks of B bytes. Block 0 is a plain header
// (free-list head, last block in use, B); every value is a chain of blocks linked by
// the 32-bit number at the start of each block (-1 ends the chain), and freed chains
// are prepended to a free list threaded through the same links. A record refers to a
// value by its first block; 0 is the empty value. Every block but the header is
// enciphered on its own with the table's cipher.
//
// Allocation follows the stored format exactly: each block written for a value
// already names, in its link, the block that the next allocation will take (the
// free-list successor, or the block that will be appended), so a value is written in
// one pass.
//
// A replaced value is written in full before its old chain is freed, so a failed
// write never leaves a record pointing into the free list. Every walk over stored
// links is bounded by the number of blocks, so a damaged file gives an engine code,
// never a hang; a damaged file refuses writes until it is reopened.
//
// Results are engine codes negated (3.1): -2 read failed, -3 write failed, -45 a memo
// text holding a byte 0 or 26 (the format could not read it back), -112 memo storage
// damaged, -113 blob storage damaged, -156 maximum size exceeded. ErrorMessage turns a
// result into the engine's message with the file's name.
//
// Relies on the page manager (TdbPageMan.h): the file is one client storage whose
// page size is B, so one block is one page; and on the ciphers (dwCrypt.h).
// Ownership: the file owns its client storage; the cipher is borrowed and must
// outlive the file. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TdbPageMan.h"
#include "dwCrypt.h"

namespace tdb {

// One block of a file as the check and repair of a table see it.
struct TBlobBlockListItem {
  int32_t BlobSize;     // memo: -1; blob: the block's size field
  int32_t NextBlockNo;  // the block's link
  int32_t RecordNo;     // filled in by the table: the record that owns the block
  int32_t FieldNo;
  int32_t IsLast;  // memo: the block holds the end of a text
};
static_assert(sizeof(TBlobBlockListItem) == 20);
using TBlobBlockList = std::vector<TBlobBlockListItem>;

class TTdbBlockedBinaryFile {
 public:
  static constexpr int32_t KHeaderSize = 12;
  static constexpr int32_t KMaxBlockNo = 0x0FFFFFFF;
  static constexpr int32_t KMinBlockSize = 16;
  static constexpr int32_t KMaxBlockSize = 65536;

  // Takes ownership of the storage, whose name the caller has set.
  explicit TTdbBlockedBinaryFile(std::unique_ptr<TTdbClientStorage> Storage);
  virtual ~TTdbBlockedBinaryFile();
  TTdbBlockedBinaryFile(const TTdbBlockedBinaryFile&) = delete;
  TTdbBlockedBinaryFile& operator=(const TTdbBlockedBinaryFile&) = delete;

  // Creates the file with an empty header block. 0, or -3.
  int16_t NewFile();
  // Opens the file, reads its header and walks the free list (a free list that
  // leaves the file or runs in a cycle marks the file damaged). 0, or -2 (the storage
  // is closed again), or -112/-113 for a block size that cannot be used.
  int16_t Open(bool ReadOnly, bool Exclusive);
  void Close();
  bool IsOpen() const { return FStorage->IsOpen(); }
  // Writes this client's changed blocks. 0, or -3.
  int16_t Flush();
  // Discards this client's unflushed changes and reads the header again.
  int16_t Undo();
  // Drops cached blocks (another process changed the file) and reads the header again.
  int16_t Update();
  void UpdateDir() { FStorage->UpdateDir(); }
  int64_t GetFileSize() { return FStorage->GetSize(); }
  // Discards every value: an empty header and a storage of one block.
  int16_t Empty();

  // Copies cipher, fixed-size flag, block size and damage flag.
  void Assign(const TTdbBlockedBinaryFile& Source);
  // Reads the value at BlockIdx of Source and writes it as a new value here; result
  // as WriteString.
  int32_t CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx);

  // The value starting at BlockIdx (0: empty). 0, or a negative code.
  virtual int16_t ReadString(int32_t BlockIdx, std::string& S) = 0;
  // Replaces the value starting at BlockIdx (0 for none) by S: the new first block
  // (0 for an empty value), or a negative code.
  virtual int32_t WriteString(int32_t BlockIdx, std::string_view S) = 0;
  // Consistency diagnostic: 0 consistent, negative for a read error.
  virtual int16_t Check() = 0;
  // Frees a chain whose end is found from the value's content (tables below level 5).
  virtual int16_t FreeChain(int32_t BlockIdx) = 0;

  // One item per block 1 to CountBlocks (the blocks the file holds, at most
  // LastBlock). 0; 1 when the file holds fewer blocks than LastBlock; or a negative
  // code (and an empty list).
  int16_t CreateBlockList(TBlobBlockList& BlockList, int32_t& CountBlocks, int32_t& FirstFreeBlock);
  // Walks the free list: its length in FreeCount (and its blocks in Blocks, when
  // given) and 0, or 1 when it leaves the file or runs in a cycle; negative for a
  // read error.
  int16_t CheckFreeList(int32_t& FreeCount, std::vector<int32_t>* Blocks = nullptr);
  // For a check: the blocks of the value that starts at BlockIdx, in chain order
  // (stopping where the chain leaves the file or comes back on itself), and the
  // first way the chain differs from what a writer of this file leaves: a link
  // outside the file, a chain that goes on past the end of its value or stops
  // before it, bytes a writer leaves zero that are not. "" when it does not.
  // Tables below level 5 end their values by content alone and are held to less.
  // Reads only; the file is not marked damaged.
  virtual std::u16string CheckChain(int32_t BlockIdx, std::vector<int32_t>& Blocks) = 0;

  // For taking back changes over files that a killed process left at different
  // points: the free list, and the chains the records point at, may then disagree
  // (a block free here may be live there). While set, values are written past the
  // last block and replaced values are not freed, so nothing live is overwritten;
  // ReclaimUnreachable afterwards settles the free list.
  void SetAppendOnly(bool Value) { FAppendOnly = Value; }
  // Makes the free list hold exactly the blocks that no chain starting at one of
  // Firsts reaches (following links to the end mark, as freeing does), in rising
  // order, and writes the header. 0, or a negative code.
  int16_t ReclaimUnreachable(std::span<const int32_t> Firsts);

  void SetBlockSize(int32_t Value);
  int32_t GetBlockSize() const { return FBlockSize; }
  void SetEncryption(TTdbEncryption* Value) { FEncryption = Value; }
  TTdbEncryption* GetEncryption() const { return FEncryption; }
  void SetVersion(int16_t Value) { FVersion = Value; }
  int16_t GetVersion() const { return FVersion; }
  int32_t GetNextBlock() const { return FNextBlock; }
  int32_t GetLastBlock() const { return FLastBlock; }
  bool GetDamaged() const { return FDamaged; }
  TTdbClientStorage& GetStorage() { return *FStorage; }
  // The engine's message for a negative result, with this file's name.
  std::u16string ErrorMessage(int32_t Result) const;

 protected:
  // The code a broken chain of this kind reports (-112 memo, -113 blob).
  virtual int16_t DamagedCode() const = 0;
  // Fills BlobSize and IsLast of Item from the block in FWorkBlock.
  virtual void DescribeBlock(TBlobBlockListItem& Item) = 0;

  // Internal steps raise ETdbEngine; the public operations turn it into a result.
  template <class TBody>
  int32_t Guarded(TBody&& Body);
  [[noreturn]] void Fail(int16_t Code) const;
  [[noreturn]] void FailDamaged();

  // Block n into Buffer, deciphered (-2 on failure; a block outside the file is
  // damage).
  void ReadBlock(int32_t BlockNo, uint8_t* Buffer);
  // Block n, deciphered, for reading only: the page itself when the file is not
  // enciphered, else FWorkBlock. Valid until the next block is read or written.
  const uint8_t* ViewBlock(int32_t BlockNo);
  // Buffer into block n (-3 on failure). Buffer is one of this file's scratch blocks
  // and may be left enciphered: every caller builds the next block in full. A caller's
  // value is never enciphered, only the copy of it in the scratch block. While a
  // value is written, enciphered blocks wait (a copy each) to be enciphered together,
  // several times faster than one after the other; WritePending writes them, as does
  // every read of a block, and the value's end.
  void WriteBlock(int32_t BlockNo, uint8_t* Buffer);
  void WritePending();
  void PutBlock(int32_t BlockNo, const uint8_t* Buffer, bool IsNew);
  void WriteHeader();
  void ReadHeader(bool Opening);
  // Drops this client's changes (UndoOnly) or every cached block, then reads the header.
  int16_t Reload(bool UndoOnly);
  // Takes the block for the next part of a value (see the file comment), writes
  // Buffer there with its link set, and answers the block's number.
  int32_t TakeBlock(uint8_t* Buffer, bool IsLast);
  // Prepends the chain that starts at First and ends at Last to the free list.
  void PrependToFreeList(int32_t First, int32_t Last);
  // Frees the chain that starts at BlockIdx following its links to the -1 link.
  void FreeLinkedChain(int32_t BlockIdx);
  // Writes a value's chain (WriteChain answers its first block), then frees the old
  // value at BlockIdx and writes the header: the result of WriteString.
  template <class TWrite>
  int32_t ReplaceValue(int32_t BlockIdx, TWrite&& WriteChain);
  // Frees the old value once its replacement is written (level 5 and above by the
  // links, else by the content).
  void FreeOld(int32_t BlockIdx);
  // A link read from a chain: the next block, or 0 at the chain's end; damage when
  // it lies outside 1..LastBlock. Masked links keep only their low 28 bits.
  int32_t NextInChain(int32_t Link, bool Masked);
  void CheckWritable() const;
  int32_t MaxSteps() const { return FLastBlock + 1; }
  // CheckChain's walk: Block (deciphered) is the next of the chain, after Blocks
  // already taken; StepBlock answers "" and the next block (0: the chain's end
  // is reached as it should be) or the defect.
  template <class TStep>
  std::u16string WalkForCheck(int32_t BlockIdx, std::vector<int32_t>& Blocks, TStep&& Step);

  static int32_t GetLink(const uint8_t* Block);
  static void SetLink(uint8_t* Block, int32_t Link);

  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPage;
  // Holds page 0 for the header writes that follow every value, so that they do not
  // move FPage off the tile of the value's blocks.
  std::unique_ptr<TTdbStoragePageSite> FHeaderPage;
  TTdbEncryption* FEncryption = nullptr;
  bool FFixedBlockSize = false;
  int32_t FBlockSize = 512;
  int16_t FVersion = 6;
  int32_t FNextBlock = 1;
  int32_t FLastBlock = 0;
  bool FDamaged = false;
  bool FAppendOnly = false;
  std::vector<uint8_t> FWorkBlock;
  std::vector<uint8_t> FTempBlock;
  static constexpr size_t KPendingBlocks = 8;
  bool FBatching = false;                // a value's blocks are being written
  std::vector<uint8_t> FPending;         // blocks waiting to be enciphered, in order
  struct TPendingBlock {
    int32_t BlockNo;
    bool IsNew;  // past the file's end when it was written
  };
  std::vector<TPendingBlock> FPendingBlocks;
};

// 8-bit text in the code page of the column's collation. Line ends are stored as the
// single byte 13; the text ends at the first byte 0 or 26. B is always 256.
class TTdbMemoFile : public TTdbBlockedBinaryFile {
 public:
  static constexpr int32_t KMemoBlockSize = 256;
  explicit TTdbMemoFile(std::unique_ptr<TTdbClientStorage> Storage);

  // At most MaxLen characters (all when negative) of the memo at BlockIdx; a stored
  // line end becomes CR LF, or one space with SupressCrLf.
  int16_t ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen, bool SupressCrLf);
  int16_t ReadString(int32_t BlockIdx, std::string& S) override;
  // CR LF, a lone LF and a lone CR are each stored as 13. A text holding a byte 0
  // or 26 is refused with -45: it would read back cut short.
  int32_t WriteString(int32_t BlockIdx, std::string_view S) override;
  // The length ReadString would give: text bytes plus one per line end; 0 for
  // BlockIdx 0, or a negative code.
  int32_t CalcMemoLength(int32_t BlockIdx);
  // 0, or 1 when the free list leaves the file or runs in a cycle.
  int16_t Check() override;
  int16_t FreeChain(int32_t BlockIdx) override;
  // A text's end (a byte 0) lies in the chain's last block, after it only zeros; no
  // byte 10 or 26 anywhere (the writer stores neither).
  std::u16string CheckChain(int32_t BlockIdx, std::vector<int32_t>& Blocks) override;

 protected:
  int16_t DamagedCode() const override { return 112; }
  void DescribeBlock(TBlobBlockListItem& Item) override;

 private:
  // Calls Visit(text bytes of one block, their count, the count of leading bytes
  // before the first line end) along the chain until the end of the text (or until
  // Visit answers false); answers the last block visited.
  template <class TVisit>
  int32_t WalkText(int32_t BlockIdx, TVisit&& Visit);
};

// Exact bytes with their length: the first block holds the link, the size and B - 8
// bytes, further blocks the link and B - 4 bytes. B comes from the header (512 for
// new files unless set otherwise; 0 in the header means 4096); a B below 16, above
// 65536 or one the page manager cannot lay onto its tiles (it must divide the tile
// size or be a multiple of it) makes the file unreadable: Open gives -113.
class TTdbBlobFile : public TTdbBlockedBinaryFile {
 public:
  explicit TTdbBlobFile(std::unique_ptr<TTdbClientStorage> Storage);

  int16_t ReadString(int32_t BlockIdx, std::string& S) override;
  int16_t ReadData(int32_t BlockIdx, std::vector<uint8_t>& Data);
  int32_t WriteData(int32_t BlockIdx, std::span<const uint8_t> Data);
  int32_t WriteString(int32_t BlockIdx, std::string_view S) override;
  // The value's size field, or a negative code.
  int32_t CalcBlobLength(int32_t BlockIdx);
  // The value's first 16-bit word; 0 for values shorter than two bytes.
  int32_t ReadBlobType(int32_t BlockIdx);
  int16_t Check() override { return 0; }
  int16_t FreeChain(int32_t BlockIdx) override;
  // The chain has as many blocks as the size field asks for, the last ending with
  // zeros; a value of no bytes has no block at all.
  std::u16string CheckChain(int32_t BlockIdx, std::vector<int32_t>& Blocks) override;

 protected:
  int16_t DamagedCode() const override { return 113; }
  void DescribeBlock(TBlobBlockListItem& Item) override;

 private:
  // The size field of the first block, checked against what the file can hold.
  int32_t ReadFirstBlock(int32_t BlockIdx);
  template <class TSink>
  void ReadValue(int32_t BlockIdx, TSink&& Sink);
};

}  // namespace tdb
