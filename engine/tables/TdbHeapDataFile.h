// The heap data file: records in an array ordered by record number, numbered 1 to
// RecordCount without gaps. The table deletes a record by moving the last one into
// its place and dropping the last (CanDelete is false). The record area starts at
// a multiple of 8192 after the structure block (see TdbDataFile.h).
//
// Files of levels 1 to 4 are refused on open with error 134; new files are of level
// 5 or 6. A file organised as a B+ tree of records (TdbBPlusDataFile.h, chosen by
// the table from the magic in page 0) is refused here with 134 as well.
//
// Ownership and threads as TTdbDataFile.
#pragma once

#include "TdbDataFile.h"

namespace tdb {

class TTdbHeapDataFile : public TTdbDataFile {
 public:
  static constexpr int64_t KStructureOffset = 4529;

  using TTdbDataFile::TTdbDataFile;

  bool CanDelete() const override { return false; }
  int64_t GetStorageSize() const override { return FFileOffset + int64_t(FFileSize) * FRecordSize; }
  int32_t GetRecordCount() const override { return FFileSize; }
  int64_t IndexNamesOffset() const override { return 23; }
  int64_t RecordCountOffset() const override { return 7; }
  int64_t NextRecordIdOffset() const override { return 15; }
  // The offset of record 1.
  int64_t GetRecordAreaStart() const { return FFileOffset; }
  // Where the record area starts for a structure content of ContentSize bytes.
  static int64_t CalcRecordAreaStart(int64_t ContentSize);

  int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor& Cryptor, TTdbTableStructure& Structure) override;
  int16_t NewFile(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) override;
  void Close() override;
  int16_t Clear() override;
  int16_t Undo() override;
  int16_t Invalidate() override;
  bool CanAppend() const override { return FFileSize < INT32_MAX; }

  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override;
  int32_t ReadRecordRun(int32_t RecNo, int32_t Count, uint8_t* Buffer) override;
  int16_t WriteRecord(int32_t RecNo, const uint8_t* Buffer) override;
  int32_t InsertRecord(const uint8_t* RecBuffer) override;
  int16_t DeleteRecord(int32_t RecNo) override;

 private:
  void ReadHeader(TdwCryptor& Cryptor, TTdbTableStructure& Structure);
  // Record count and counter from the header, the count checked against the file.
  void ReadCounters();
  void WriteCount(int32_t Count);
  int64_t RecordOffset(int32_t RecNo) const { return FFileOffset + int64_t(RecNo - 1) * FRecordSize; }
  void CheckRecordNo(int32_t RecNo) const;

  int32_t FFileSize = 0;
  int64_t FFileOffset = 0;
};

}  // namespace tdb
