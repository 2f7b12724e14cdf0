// Table data files: the file that holds a table's header, the names of its index
// files, its structure and its records as fixed-size images.
//
// Layout at levels 5 and 6 (all integers little-endian):
//   0     magic 64 AA 57 FF          4   level (16-bit)       6  cipher method byte
//   7     record count               11  reserved             15 next record id
//   19    reserved                   23  index-name area (4502 bytes: the count in
//         one byte, a flag byte, then 50 slots of 90 bytes, each a 16-bit length and
//         up to 44 UTF-16 units)
//   4525  N, the length of the structure block
//   4529  the structure block, enciphered as one unit with the table cipher
//   then  the record area, at a multiple of 8192 chosen so that the block has at
//         least 8193 bytes of spare room; each record is enciphered on its own.
// The count of index names was once read as 16 bits; no table has more than 50, so
// its high byte is free and holds flags (both organisations): 1 = the indexes may be
// behind the records (set by a flush before the data file's pages go out, cleared
// once the index files followed). A file with flags set is refused by readers that
// still take the count as 16 bits, rather than read through stale indexes.
// The structure block starts with a 40-unit signature ("t", "d", "b" at units 7, 24
// and 37) and the scrambled password, so that a wrong key is recognised, then holds
// collation, capacity, record size, record-id specification, user types, columns,
// candidate keys, checks and foreign keys (TdbDataFile_Structure.cpp).
//
// TTdbDataFile is the abstract access class: header fields, index names, the record-id
// counter, the structure block and byte access. The heap organisation
// (TdbHeapDataFile.h) is the one every table gets.
//
// Results are engine codes negated, and the error is recorded in the services
// object's last-error record with the file's name. Bytes go through the page manager
// (4096-byte pages); record and structure images are enciphered on a copy, never in
// the caller's buffer.
//
// Ownership: the data file owns its client storage; the services and the cryptor
// are borrowed (the cryptor is the table's and must outlive the open file). One
// thread at a time, under the owning table's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TdbDefinitions.h"
#include "TdbPageMan.h"
#include "TdbServices.h"
#include "dwCrypt.h"

namespace tdb {

// The structure a table file keeps beside its records; the table owns it.
struct TTdbTableStructure {
  int32_t Capacity = 0;
  std::u16string CollationName;
  TTdbNamedDefs Types;  // TTdbTypeDef items
  TTdbColumnDefs ColumnDefs;
  TTdbNamedDefs CheckDefs;       // TTdbCheckDef items
  TTdbNamedDefs KeyDefs;         // TTdbCandidateKeyDef items
  TTdbNamedDefs ForeignKeyDefs;  // TTdbForeignKeyDef items
};

class TTdbDataFile {
 public:
  static constexpr uint32_t KMagic = 0xFF57AA64;
  static constexpr uint32_t KBPlusMagic = 20012002;
  static constexpr int32_t KPageSize = 4096;
  static constexpr int32_t KIndexNamesSize = 4502;
  static constexpr int32_t KMaxIndexNames = 50;
  static constexpr int32_t KIndexNameSlot = 90;
  static constexpr int32_t KMaxIndexNameLength = 44;
  static constexpr uint8_t KIndexesBehind = 1;  // in the flag byte after the name count

  TTdbDataFile(TTdbServices& Services, std::unique_ptr<TTdbClientStorage> Storage);
  virtual ~TTdbDataFile();
  TTdbDataFile(const TTdbDataFile&) = delete;
  TTdbDataFile& operator=(const TTdbDataFile&) = delete;

  virtual bool CanDelete() const = 0;
  bool IsOpen() const { return FStorage->IsOpen(); }
  virtual int64_t GetStorageSize() const = 0;
  virtual int32_t GetRecordCount() const = 0;
  virtual int64_t IndexNamesOffset() const = 0;
  virtual int32_t IndexNamesSize() const { return KIndexNamesSize; }
  virtual int64_t RecordCountOffset() const = 0;
  virtual int64_t NextRecordIdOffset() const = 0;

  // Reads header and structure into Structure with Cryptor set up from the file's
  // method byte (the caller has set its key). 0, or a negative code: 124 not a table
  // file, 134 unknown level or damaged structure, 38 wrong credentials, 2 read error.
  virtual int16_t Open(bool ReadOnly, bool Exclusive, TdwCryptor& Cryptor, TTdbTableStructure& Structure) = 0;
  // Creates the file with this structure and no records. 0, or a negative code: 72 it
  // exists, 117 a cipher the level cannot use, 186 a key the cipher refuses, 3 write
  // error; a file that could not be completed is deleted.
  virtual int16_t NewFile(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) = 0;
  virtual void Close();
  virtual int16_t Clear() = 0;
  virtual int16_t Truncate() { return 0; }
  // Writes this client's changed pages (3 on failure).
  virtual int16_t Flush();
  // Cuts the storage to what the records use, as Flush would after writing them
  // (see TTdbTreeBase::Trim): before a flush whose change is journaled.
  virtual int16_t Trim() { return 0; }
  // Discards the unflushed changes and reads the header counters again.
  virtual int16_t Undo() = 0;
  // Drops cached pages (another process changed the file) and reads the counters again.
  virtual int16_t Invalidate() = 0;
  virtual void UpdateDir();
  virtual bool CanAppend() const;

  // Physical order; -19 when there is no such record.
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // Buffer holds RecordSize bytes.
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) = 0;
  // Records RecNo, RecNo + 1, ... (at most Count, fewer at the last record) back to
  // back into Buffer, in one read where they lie side by side: how many were read, 0
  // when the numbers do not run so in the file (read them one by one), or a code.
  virtual int32_t ReadRecordRun(int32_t RecNo, int32_t Count, uint8_t* Buffer) {
    return (void)RecNo, (void)Count, (void)Buffer, 0;
  }
  virtual int16_t WriteRecord(int32_t RecNo, const uint8_t* Buffer) = 0;
  // The new record's number, or a negative code.
  virtual int32_t InsertRecord(const uint8_t* RecBuffer) = 0;
  virtual int16_t DeleteRecord(int32_t RecNo) = 0;

  // The names of the table's index files, index number k as entry k - 1.
  virtual int16_t ReadIndexNames();
  // 0, or 58 for a name longer than a slot, 67 for more names than slots.
  virtual int16_t WriteIndexNames();
  // The mark that the index files may be behind the records (see the file comment).
  // Set, it is written to the file at once; cleared, with the next flush. These
  // raise ETdbEngine on failure.
  bool GetIndexesBehind();
  void SetIndexesBehind(bool Behind);
  // Removes entry IndexNo (from 1); the caller writes the list afterwards.
  virtual int16_t DeleteIndexName(int32_t IndexNo);
  std::vector<std::u16string>& GetIndexNames() { return FIndexNames; }

  // The auto-increment counter in the header. These raise ETdbEngine on failure.
  int32_t ObtainNewRecordId();
  void RevokeRecordId(int32_t RecordId);
  // After a record was posted with its own id: the counter moves past it.
  void RaiseNextRecordId(int32_t PostedId);
  void SetNextRecordId(int32_t RecordId) { FNextRecordId = RecordId; }
  int32_t GetNextRecordId() const { return FNextRecordId; }
  int32_t ReadNextRecordId();
  void WriteNextRecordId(int32_t RecordId);

  int16_t GetVersion() const { return FLevel; }
  uint16_t GetRecordSize() const { return FRecordSize; }
  int64_t GetRecordIdPosition() const { return FRecordIdPosition; }
  TdwFileSystem& GetFileSystem() const { return FStorage->GetFileSystem(); }
  TTdbClientStorage& GetStorage() { return *FStorage; }
  const std::u16string& GetName() const { return FStorage->GetName(); }
  // The table's name: the file name without directory and ".tdbt" / ".dat".
  std::u16string TableName() const;

 protected:
  // Runs an operation: an engine error raised inside is recorded and returned.
  // A page-manager failure outside the byte access is a read error of this file.
  // The result is 32 bits wide: record numbers pass through here.
  template <class TBody>
  int32_t Guarded(TBody&& Body) {
    try {
      try {
        return int32_t(Body());
      } catch (const ETdbPageManager&) {
        Fail(2);
      }
    } catch (const ETdbEngine& E) {
      FServices.SetLastError(E);
      return TdbErrorResult(E.GetCode());
    }
  }
  [[noreturn]] void Fail(int16_t Code) const;
  // Called from the handler of a creation that failed: undoes what was written,
  // closes, and deletes the file Name, so that nothing of it is left behind.
  void AbandonNewFile(const std::u16string& Name);
  // The index-name area to and from FIndexNames; these raise.
  void LoadIndexNames();
  void SaveIndexNames();

  // Bytes at a file offset, split over pages; Cipher deciphers the whole run after
  // reading, or enciphers a copy before writing (one unit).
  void ReadBytes(int64_t Offset, uint8_t* Buffer, int32_t Count, TTdbEncryption* Cipher = nullptr);
  void WriteBytes(int64_t Offset, const uint8_t* Buffer, int32_t Count, TTdbEncryption* Cipher = nullptr);
  int32_t ReadInt32At(int64_t Offset);
  void WriteInt32At(int64_t Offset, int32_t Value);
  // The enciphered structure block whose length stands at LengthOffset and whose
  // bytes follow at Offset; raises 134 when the length cannot be right for a
  // file of FileSize bytes.
  std::vector<uint8_t> ReadStructureBlock(int64_t LengthOffset, int64_t Offset, int64_t FileSize,
                                          TTdbEncryption* Cipher);
  // Opens the storage and the page window; raises 103 held by another open, 115 no
  // write access, 37 not found, 2 other failures.
  void OpenStorage(bool ReadOnly, bool Exclusive);
  // The checks every new file passes (117 classic cipher, 134 columns or capacity, 186
  // unusable key, 72 exists), then the empty storage and its page window.
  void CreateStorage(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure);
  // After OpenStorage was refused access: whether the file is held by another open
  // (sharing violation) rather than closed to writing.
  bool HeldElsewhere(bool ReadOnly, bool Exclusive);
  // The storage cut or grown to cover Size bytes.
  void ResizeStorage(int64_t Size);

  // The structure block content (TdbDataFile_Structure.cpp).
  std::vector<uint8_t> WriteStructure(int16_t Level, TdwCryptor& Cryptor, const TTdbTableStructure& Structure) const;
  void ReadStructure(std::span<const uint8_t> Block, TdwCryptor& Cryptor, TTdbTableStructure& Structure);

  TTdbServices& FServices;
  int16_t FLevel = -1;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPage;
  TdwCryptor* FCryptor = nullptr;
  std::vector<std::u16string> FIndexNames;
  int32_t FNextRecordId = 1;
  uint16_t FRecordSize = 0;
  int64_t FRecordIdPosition = -1;
  std::vector<uint8_t> FCipherCopy;  // the enciphered copy on its way to a page
};

}  // namespace tdb
