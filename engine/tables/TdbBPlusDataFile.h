// The B+ organised data file: records kept as items of a B+ tree ordered by record
// id, so that a record's number is its id and a deletion leaves no gap to fill.
//
// Layout (little-endian): page 0 starts with magic 20012002 (0x01315BE2), level
// (16-bit), next record id (32-bit) and the cipher method byte (offsets 0, 4, 6,
// 10); the tree's 22-byte header follows at offset 11, then the index-name area at
// 33 (4502 bytes, as in the heap form), N at 4535 and the structure block at 4539,
// enciphered as one unit. The leading pages that header and block fill (the block
// keeps the heap form's spare room and ends on an 8192-byte boundary) belong to the
// data file: the tree's page count starts past them, so its pages never overlap
// them. Each tree item is the record id (4 bytes, plain, the order) followed by the
// whole record image enciphered on its own; an item must fit the tree's largest
// item, so records are at most GetMaxRecordSize() bytes.
//
// A table gets this organisation when it is of level 6, its first column is a
// record id named "_XXX" and its records fit (TTdbBPlusDataFile::Suits); every
// other table is a heap. Which class opens a file is chosen by the magic in page 0
// (IsBPlusFile).
//
// Ownership and threads as TTdbDataFile.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "TdbBPlusTree.h"
#include "TdbDataFile.h"

namespace tdb {

class TTdbBPlusDataFile : public TTdbDataFile {
 public:
  static constexpr int64_t KTreeHeaderOffset = 11;
  static constexpr int64_t KNamesOffset = KTreeHeaderOffset + TTdbBPlusTree::KHeaderSize;
  static constexpr int64_t KStructureLengthOffset = KNamesOffset + KIndexNamesSize;
  static constexpr int64_t KStructureOffset = KStructureLengthOffset + 4;

  using TTdbDataFile::TTdbDataFile;
  ~TTdbBPlusDataFile() override;

  // Whether a table of this level and these columns is kept in a B+ tree.
  static bool Suits(int16_t Level, const TTdbColumnDefs& Columns);
  static int32_t GetMaxRecordSize();
  // Whether the file's page 0 starts with the B+ magic (false when it cannot be read).
  static bool IsBPlusFile(TdwFileSystem& Files, const std::u16string& FileName);

  bool CanDelete() const override { return true; }
  int64_t GetStorageSize() const override;
  int32_t GetRecordCount() const override;
  int64_t IndexNamesOffset() const override { return KNamesOffset; }
  int64_t RecordCountOffset() const override { return KTreeHeaderOffset + 18; }
  int64_t NextRecordIdOffset() const override { return 6; }

  int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor& Cryptor, TTdbTableStructure& Structure) override;
  // 117 "First column must be a record id", or "Record size" for records too large.
  int16_t NewFile(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) override;
  void Close() override;
  int16_t Clear() override;
  int16_t Flush() override;
  int16_t Trim() override;
  int16_t Undo() override;
  int16_t Invalidate() override;
  void UpdateDir() override;
  bool CanAppend() const override { return GetRecordCount() < INT32_MAX; }

  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override;
  int16_t WriteRecord(int32_t RecNo, const uint8_t* Buffer) override;
  // The record's id is its number: 30 when a record holds that id already, 19 for a
  // record without an id (0).
  int32_t InsertRecord(const uint8_t* RecBuffer) override;
  int16_t DeleteRecord(int32_t RecNo) override;

  // The tree's own consistency check (raises 95 for a damaged tree).
  TTdbTreeCheck CheckTree();

 private:
  void MakeTree();
  // The tree item of record RecNo, or false when there is none.
  bool FindItem(int32_t RecNo);
  // Whether FTempItem is record RecNo's item as the storage holds it now.
  bool HoldsCurrent(int32_t RecNo) const;
  // The record after (before) RecNo by a step from the tree's path, when FTempItem
  // is RecNo's and the path still stands on it; false when a search is needed.
  bool StepFrom(int32_t RecNo, bool Forward, int32_t& Neighbour);
  // Notes whether FTempItem holds a found item, and the storage's change count then.
  int Kept(int Result);
  // The record number of a tree item, or -19 when Result says there is none.
  static int32_t NumberOf(int Result, const std::vector<uint8_t>& Item);
  // The tree item of a record, built in FNewItem (valid until the next call).
  std::span<const uint8_t> ItemOf(int32_t RecNo, const uint8_t* Record);
  int32_t IdOf(const uint8_t* Record) const;

  std::unique_ptr<TTdbBPlusTree> FTree;
  std::vector<uint8_t> FTempItem;  // one item, as the last find answered it
  std::vector<uint8_t> FNewItem;   // the item being written
  bool FTempValid = false;
  uint64_t FTempChange = 0;
  int32_t FIdSize = 4;             // bytes of the RecordId column (the id is its last 4)
};

}  // namespace tdb
