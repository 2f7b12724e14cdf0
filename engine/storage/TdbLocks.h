// Coordination of sessions that use one table: the lock file (a 30-byte header and
// one 56-byte entry per session, holding table locks, the record each session edits
// and a change counter), the move file (records moved to another record number) and
// the redo log (before-images of a transaction's changes, read backwards to undo).
//
// Between processes only non-blocking byte-range locks are used: bytes 0 to 3 of the
// lock file serialise every read-modify-write of it, and each live session holds a
// lock on the last byte of its entry (its vital sign), which the system drops when the
// process dies; a vital sign that can be locked marks a dead session, whose entry is
// then cleared. Every wait is bounded by the locking time-out.
//
// Relies on: TdwFileSystem and its streams (dwFileSystem.h; the operating-system file
// system's open-file-description locks make two sessions of one process exclude each
// other), and the engine errors of the foundation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "dwFileSystem.h"

namespace tdb {

enum TTdbTableLockType : uint8_t { tltNone = 0, tltRead = 1, tltUpgrade = 2, tltWrite = 3 };

enum TTdbTableActionKind : uint8_t {
  takInsert = 0,
  takUpdate = 1,
  takDelete = 2,
  takBlob = 3,
  takWideMemo = 4,
  // Redo log only: the record pages of every entry before it are on disk.
  takFlushed = 5,
};

// The per-table files beside the table file. Level 6 and above: ".tdbl", ".tdbv",
// ".tdbr"; below, relation tables ".rnt", ".rmv", ".rtr" and others ".net", ".mov",
// ".tra". The page journal of the table layer is named like the redo log with its
// last letter "j" (".tdbj", ".rtj", ".trj").
enum TTdbTableFileKind : uint8_t { tfkLock, tfkMove, tfkRedo, tfkJournal };
std::u16string TdbTableFileName(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable,
                                TTdbTableFileKind Kind);

// The lock file's header as stored (30 bytes, little-endian).
struct TTdbTableLockData {
  static constexpr uint32_t TagValue = 0x834BCF55;
  static constexpr uint16_t VersionValue = 7;
  static constexpr int32_t Size = 30;

  uint32_t Tag = 0;
  uint16_t Version = 0;
  uint64_t ChangeCount = 0;
  uint16_t IndexCount = 0;
  uint16_t ReadLocks = 0;
  uint16_t UpgradeLocks = 0;
  uint16_t WriteLocks = 0;
  uint16_t LockWaiters = 0;
  uint16_t WriteWaiters = 0;
  uint16_t ItemCount = 0;
  uint16_t SessionCount = 0;

  void Encode(std::span<uint8_t, Size> Out) const;
  void Decode(std::span<const uint8_t, Size> In);
};

// One session entry as stored (56 bytes; entry i at 30 + 56 i).
struct TTdbSessionLockData {
  static constexpr int32_t Size = 56;
  static constexpr int32_t VitalSignOffset = 55;
  static constexpr int32_t MaxNameLength = 40;

  uint64_t Id = 0;  // 0: free entry
  std::string Name;  // 8-bit code page (1252), at most 40 characters
  uint8_t TableLock = tltNone;
  uint8_t DesiredLock = tltNone;
  uint32_t EditRecNo = 0;
  uint8_t VitalSign = 0;

  void Encode(std::span<uint8_t, Size> Out) const;
  void Decode(std::span<const uint8_t, Size> In);
};

struct TTdbUserInfo {
  std::u16string Name;
  uint64_t Id = 0;
  bool InUse = false;
  int8_t Lock = 0;  // 0 none, 1 read, 2 upgrade, -1 write
  uint32_t EditRecNo = 0;
};

struct TTdbTableUsage {
  int32_t ItemCount = 0;
  int32_t UserCount = 0;
  int32_t ReadCount = 0;
  int32_t UpgradeCount = 0;
  int32_t WriteCount = 0;
  int32_t WaitCount = 0;
  int32_t WaitWriteCount = 0;
  uint64_t UpdateCount = 0;
  std::vector<TTdbUserInfo> UserInfo;
};

// One session's login on one table's lock file. The file system is borrowed and must
// outlive the object. Used by one thread at a time; sessions on other threads or in
// other processes use objects of their own.
class TTdbLockFile {
 public:
  explicit TTdbLockFile(TdwFileSystem& FileSystem);
  ~TTdbLockFile();  // logs out
  TTdbLockFile(const TTdbLockFile&) = delete;
  TTdbLockFile& operator=(const TTdbLockFile&) = delete;

  void SetSessionId(uint64_t Value) { FSessionId = Value; }
  uint64_t GetSessionId() const { return FSessionId; }
  void SetSessionName(const std::u16string& Value) { FSessionName = Value; }
  // For an entry logged in on behalf of another entry of the same table object (an
  // edit lock of one more of its accessors): the write level that entry holds does
  // not refuse this one's record locks, since an object's locks never conflict.
  void SetOwnerId(uint64_t Value) { FOwnerId = Value; }
  // Bound of every wait, in milliseconds (the services' locking time-out).
  void SetLockingTimeout(int32_t Ms) { FLockingTimeout = Ms; }
  // Called after entries of dead sessions were cleared.
  void SetOnHijack(std::function<void()> Value) { FOnHijack = std::move(Value); }

  // Raises ETdbEngine 115 (cannot create), 106 (other file errors), 185 (not a lock
  // file of this version) or 104 (the file stayed locked for the whole time-out).
  void LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable);
  // Never raises; the last session to leave deletes the lock and move files.
  void LogOut();
  bool IsLoggedIn() const { return FSessionDataPos >= 0; }

  bool LockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock, bool Immediate);
  void UnlockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock);
  bool UnlockTableIfRequired(TTdbTableLockType FromLock, TTdbTableLockType ToLock);
  TTdbTableLockType GetTableLock() const { return FTableLock; }

  bool LockRecord(uint32_t RecordNo);
  void UnlockRecord(uint32_t RecordNo);
  uint32_t GetLockedRecord() const { return FSessionLockData.EditRecNo; }
  void SwitchRecordLock(uint32_t FromRecNo, uint32_t ToRecNo);
  // True when another live session holds the record's edit lock; takes nothing.
  bool IsRecordLockedElsewhere(uint32_t RecordNo);

  // True when this is the only live session; the file then stays locked for every
  // other session until UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();

  // True when another session changed the table since this one last looked.
  bool CheckUpdate();
  // Counts one change of the table now, this session's own (it holds the write
  // level): a writer announces its change before it writes, so that a lock file that
  // cannot be written fails the write, and other sessions notice the change even when
  // giving the level up fails later. The new change count; raises ETdbEngine 3 (or
  // 104 when the file stays locked).
  uint64_t AnnounceChange();

  void AddRecordMove(uint32_t FromRecNo, uint32_t ToRecNo);
  // Several moves in one append: From and To of each, one after the other.
  void AddRecordMoves(std::span<const uint32_t> FromToPairs);
  bool ReadRecordMove(uint32_t& FromRecNo, uint32_t& ToRecNo);

  void WriteIndexCount(uint16_t IndexCount);
  uint16_t GetTableIndexCount();
  uint64_t GetTableChangeCount();
  uint16_t GetSessionCount();
  uint16_t ReadLockWaiters();
  int32_t GetTableRecordCount() const { return 0; }  // the file keeps no record count
  void GetLockInfo(TTdbTableUsage& TableUsage);

  const std::u16string& GetLockFileName() const { return FLockFileName; }
  const std::u16string& GetMoveFileName() const { return FMoveFileName; }

 private:
  class TEntered;

  // Entering and leaving the file (nested; only the outermost level locks bytes 0-3).
  bool TryEnter(int64_t DeadlineMs);
  void Enter();
  void Leave();
  void ReadHeader();
  void WriteHeader();
  TTdbTableLockData CurrentHeader();  // enters, reads and leaves
  TTdbSessionLockData ReadEntry(int32_t Index);
  void WriteEntry(int32_t Index, const TTdbSessionLockData& Entry, bool WithVitalSign);
  // This session's entry and the header as one change: the entry first (a recount of
  // the counters goes by the entries); a header that cannot follow takes the entry
  // back, so that the file shows the session as before and no header is left behind
  // its entry (it would refuse this very session until a recount). Raises as the
  // writes do.
  void WriteEntryAndHeader(const TTdbSessionLockData& Entry);
  int64_t EntryPos(int32_t Index) const;
  // True when the open lock file was removed by a session that left last.
  bool IsUnlinked();
  void OpenLockFile(int64_t DeadlineMs);
  void OpenMoveFile();
  void TakeEntry();
  // Clears the entries of dead sessions and recomputes the counters; true when any
  // was cleared.
  bool ClearDeadSessions();
  bool TryLockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock);
  void SetWaiting(TTdbTableLockType ToLock, bool Waiting);
  bool TryLockRecord(uint32_t RecordNo);
  bool WriterIsOwner();
  bool EditedElsewhere(uint32_t RecordNo);
  void CloseFiles();
  int64_t Deadline() const;

  TdwFileSystem& FFileSystem;
  uint64_t FSessionId = 0;
  std::u16string FSessionName;
  std::u16string FLockFileName, FMoveFileName;
  std::unique_ptr<TdwFileSystemStream> FNetFile;
  std::unique_ptr<TdwFileSystemTdbStream> FMovFile;
  uint64_t FChangeCount = 0;
  TTdbTableLockData FTableLockData;
  TTdbTableLockType FTableLock = tltNone;
  uint64_t FOwnerId = 0;  // 0: none (see SetOwnerId)
  int32_t FSessionDataPos = -1;
  TTdbSessionLockData FSessionLockData;
  int64_t FMovePos = 0;
  int32_t FEntered = 0;
  bool FExclusive = false;
  // A lock request whose waiting marks could not be taken back (the file stayed
  // locked by another for the whole time-out); they are taken back at the next entry.
  TTdbTableLockType FPendingWait = tltNone;
  int32_t FLockingTimeout = 20000;
  std::function<void()> FOnHijack;
};

// The saved value of one memo or blob column, as the redo log keeps it (the table
// layer's own value list is converted to and from it).
struct TTdbRedoBlob {
  int32_t FieldNo = 0;  // column number, above 0
  bool Wide = false;    // wide text (WideData) rather than 8-bit data (AnsiData)
  std::string AnsiData;
  std::u16string WideData;
};
using TTdbRedoBlobList = std::vector<TTdbRedoBlob>;

// A table's redo log: entries of kind, number, before-image or value and a trailing
// length, written forwards and read backwards. Owns its stream; the file system and
// the cipher are borrowed. One thread at a time.
//
// Before-images and saved values are kept as the table's files keep them: enciphered
// with the table's cipher (a record image as one unit, as the data file stores it; a
// memo or blob value as one unit), so that a log left on disk shows nothing a table
// file would not. A log says so with the number of its first mark
// (StoredImagesMarkNo); a log without it (older ones) holds them in the clear, and is
// read so.
class TTdbRedoLog {
 public:
  static constexpr uint32_t TagValue = 0xE0D0C0B0;
  static constexpr int32_t HeaderSize = 8;
  // The length of a new log with its first mark.
  static constexpr int32_t FreshSize = HeaderSize + 9;

  TTdbRedoLog(TdwFileSystem& FileSystem, const std::u16string& TableName, int16_t TableLevel, bool IsRel,
              int32_t RecordSize);
  ~TTdbRedoLog();

  // The table's cipher (none: a table without one); set before the log is written or read.
  void SetEncryption(TTdbEncryption* Value) { FEncryption = Value; }

  // Creates the file (read-write, exclusive) with its header and its first mark,
  // which says that the marks count and that images are stored enciphered; the
  // stream's result.
  int16_t NewFile();
  // Opens the file (read-write, exclusive): 0 with the position at the end, -1 when
  // it cannot be opened or is not a redo log.
  int16_t Open();
  void Close();
  // Removes the file; the stream's result. A log that cannot be removed stays open
  // and held: left unheld, it would pass for the log of a session that died, and
  // another open would take its changes back.
  int16_t Erase();
  // The file's length.
  int64_t GetSize();
  // Cuts the file back to Size (entries a flush wrote that its files never got), the
  // position with it. False on failure.
  bool CutTo(int64_t Size);
  // Makes what was written durable; false on failure.
  bool Sync();
  // Removes the file when it holds nothing to take back (see HoldsNothing) and no
  // live session holds it; true when removed.
  bool EraseIfEmpty();
  // A log file that holds nothing to take back: shorter than its header (a process
  // died between making the file and writing it), without its header and no longer
  // than a new log with its first mark (a power cut took back the header a session
  // had not synced yet), or with marks only. Such a file may simply be removed; the
  // next open that may write does. False when it cannot be read.
  static bool HoldsNothing(TdwFileSystem& FileSystem, const std::u16string& FileName);

  // Append at the current position. Raise ETdbEngine 3 when the file cannot be written.
  void LogInsert(uint32_t RecordNo);
  void LogUpdate(uint32_t RecordNo, std::span<const uint8_t> RecBuffer, const TTdbRedoBlobList& BlobDataList);
  void LogDelete(uint32_t RecordNo, std::span<const uint8_t> RecBuffer, const TTdbRedoBlobList& BlobDataList);
  // Marks that the table's record pages hold every entry logged before (written
  // once their flush succeeded). Entries after the last mark belong to a flush that
  // may not have finished. Raises ETdbEngine 3.
  void LogFlushed();
  // The first mark of a new log (written by its owner right after NewFile): says that
  // the marks count (MarksFlushes) and that images and values are stored enciphered.
  // Raises ETdbEngine 3.
  void LogFirstMark();
  // Marks that the table's files hold the undo of every entry: an open that finds
  // it has nothing to take back, only the log to remove (undone twice, a heap
  // table's undone insertion would delete the record moved into its slot). Written
  // at the end of the log, after the undo's record pages and before their page
  // journal goes: a journal put back (the pages before the undo) overrides it. It is
  // a flush mark with UndoneMarkNo for its number, so a reader that knows only flush
  // marks takes it for one. Raises ETdbEngine 3.
  void LogUndone();
  static constexpr uint32_t UndoneMarkNo = 1;
  // The number of a log's first mark when its images are stored enciphered (a
  // reader that knows only flush marks takes it for one).
  static constexpr uint32_t StoredImagesMarkNo = 2;
  // Whether the newest entry is the mark LogUndone writes.
  bool EndsUndone();
  // Marks that this log belongs to the transaction over several tables numbered
  // GroupId (at least FirstGroupMarkNo), written once every page of the table is
  // flushed: the group's commit record (TdbCommitRecord.h) decides whether the log is
  // undone or was committed. A reader that knows only flush marks takes it for one,
  // which it also is. Raises ETdbEngine 3.
  void LogGroupMark(uint32_t GroupId);
  static constexpr uint32_t FirstGroupMarkNo = 0x100;
  // The group id of the newest entry when it is such a mark, else 0.
  uint32_t EndingGroupMark();
  // Whether the log was begun with a mark, so that its marks say which entries
  // reached the record pages; a log without one (older ones) holds only entries
  // whose pages are taken to be on disk.
  bool MarksFlushes();

  // Gathers the entries logged while it is open and writes them in large pieces (the
  // rest at Write()): a flush logs thousands of entries, and a system call for each
  // dominated it. The batch counts whole or not at all: unless Write() succeeds, the
  // position goes back to where the batch began, so logging the same entries again
  // leaves one copy of each, not a repeat of those written before a failure (an undo
  // would take a repeated insertion back twice). Write() raises ETdbEngine 3.
  class TBatch {
   public:
    explicit TBatch(TTdbRedoLog& Log);
    ~TBatch();
    void Write();

   private:
    TTdbRedoLog& FLog;
    int64_t FStart;
    bool FWritten = false;
  };

  // Steps back over the newest entry group (an insert, update or delete with its blob
  // entries, or a mark of kind takFlushed, whose number is GetLastActionRecordNo);
  // false at the start of the log. Raises
  // ETdbEngine 2 for a damaged log.
  bool ReadPriorAction();
  TTdbTableActionKind GetLastActionKind() const { return FLastActionKind; }
  uint32_t GetLastActionRecordNo() const { return FLastActionRecordNo; }
  std::span<const uint8_t> GetLastActionRecBuffer() const { return FLastActionRecBuffer; }
  const TTdbRedoBlobList& GetLastActionBlobs() const { return FLastActionBlobs; }
  int64_t GetPosition() const { return FPosition; }
  const std::u16string& GetFileName() const { return FFileName; }

 private:
  void LogRecord(TTdbTableActionKind Kind, uint32_t RecordNo, std::span<const uint8_t> RecBuffer,
                 const TTdbRedoBlobList& BlobDataList);
  void WriteGathered();
  void ReadAt(int64_t Pos, void* Data, int32_t Count);
  // Enciphers (or deciphers) Size bytes at Data in place as one unit, when the log
  // stores images enciphered and the table has a cipher.
  void Encipher(uint8_t* Data, size_t Size);
  void Decipher(uint8_t* Data, size_t Size);
  [[noreturn]] void Damaged();

  TdwFileSystem& FFileSystem;
  std::unique_ptr<TdwFileSystemTdbStream> FLogFile;
  std::u16string FFileName;
  TTdbEncryption* FEncryption = nullptr;
  bool FStoredImages = false;  // images and values are enciphered (a new log, or its first mark says so)
  int32_t FRecordSize;
  int64_t FPosition = 0;
  TTdbTableActionKind FLastActionKind = takInsert;
  uint32_t FLastActionRecordNo = 0;
  std::vector<uint8_t> FLastActionRecBuffer;
  TTdbRedoBlobList FLastActionBlobs;
  // Entries encoded but not yet written (kept between writes for its capacity).
  std::vector<uint8_t> FGathered;
  bool FBatching = false;
};

}  // namespace tdb
