// The page journal of a table: the stored bytes of the tiles that a flush of the
// table's files is about to overwrite or cut off, kept beside the redo log until every
// file is written, so that the flush counts whole or not at all.
//
// It covers every file the flush writes (data, memo, blob and index files), each by
// its own tiles. Only tiles that were on disk when the change began need an image: the
// next open cuts each file back to its size then, which also takes back every tile the
// flush appended. The redo log is covered the same way, by its length: a transaction's
// entries for the flush are appended once the journal is on disk, and cut off with it.
//
// A flush runs: Cover (the images written and, when durable, synced), the log's
// entries, the files written (and synced), Commit (the header zeroed, and synced). The
// change counts once the zeroed header is on disk; until then the next open puts the
// journal back: every file as it was, the log as long as it was. A flush that fails
// and is tried again adds a group for the tiles not held yet; the first image of a
// tile and the first size of a file are those of the change's start.
//
// The file stays between changes: a new change writes a new header over it, and the
// groups of an earlier change fail their checksum, which carries the change's nonce.
// It is held open from a change's first group until the change counts or is put
// back, and closed between changes, so that another session's open can tell a
// journal that holds nothing from one in use.
//
// Layout (little-endian): a 32-byte header (tag "TPJ2", nonce, tile size, the log's
// length or -1, reserved, checksum of the bytes before it), then groups of entries:
//   a file:  kind 1, file number (4), stored size (8), name length (2), name (UTF-16)
//   a tile:  kind 2, file number (4), tile number (4), the tile's stored bytes
//   the end: kind 3, entry count (4), checksum of the group's bytes salted with the nonce (4)
// File names are relative to the directory of the table's data file. An older
// journal (tag "TPJ1": the data file's tiles only) is still put back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "TdbPageMan.h"
#include "dwFileSystem.h"

namespace tdb {

// Owned by the table whose flushes it covers; the file system must outlive it, and
// the storages given to Cover must stay open until Commit. Used under the table's
// locking mutex, by one thread at a time. While a change is covered its file is held
// for exclusive use, so that another session's open leaves it to this one.
class TTdbPageJournal {
 public:
  // Cuts the redo log back to a length (see Restore); false when it could not.
  using TCutLog = std::function<bool(int64_t Length)>;

  // BaseDirectory: the directory part of the data file's name (with its separator),
  // against which file names are kept.
  TTdbPageJournal(TdwFileSystem& FileSystem, std::u16string FileName, std::u16string BaseDirectory);
  ~TTdbPageJournal();  // closes the file and keeps it: a change still covered is put back by the next open
  TTdbPageJournal(const TTdbPageJournal&) = delete;
  TTdbPageJournal& operator=(const TTdbPageJournal&) = delete;

  const std::u16string& GetFileName() const { return FFileName; }
  // Whether what the journal writes is synced before Cover and Commit answer.
  void SetDurable(bool Value) { FDurable = Value; }
  // A change is covered and not committed: its files may be torn.
  bool IsHot() const { return FHot; }

  // Before the flush writes Files: the stored bytes of each tile it will overwrite or
  // cut off (unless a group of this change holds it already), and the size of each
  // file not named before, as one more group; LogSize: the redo log's length when
  // the change began (-1: no log). False when the journal could not be written (then
  // no file may be written either).
  bool Cover(std::span<TTdbClientStorage* const> Files, int64_t LogSize);
  // After every file was written (and synced): the change counts. False when the
  // header could not be cleared; the journal then stays hot.
  bool Commit();
  // By the holder, after a flush that failed among the files: puts the covered change
  // back over the files (through Storages, the storages open on them, or by name),
  // calls CutLog as Restore does, and clears the journal. The caller then drops what
  // it cached of the files. False when it could not: the journal stays hot.
  bool TakeBack(TdwFileSystem& DataFileSystem, std::span<TTdbClientStorage* const> Storages, const TCutLog& CutLog);
  // Closes the file; it stays on disk (a hot one for the next open).
  void Close();
  // Closes the file and removes it, unless a change is covered. False when it stays.
  bool Remove();

  enum TRestore : uint8_t { jrNone, jrRestored, jrHeld, jrFailed };
  // At an open, before the data file DataName is read (or by the holder, after a
  // flush that failed): a journal FileName that holds a change is put back over the
  // files in DataFileSystem, CutLog is called with the redo log's length when the
  // change began (when it had a log; false: it could not be cut), and the journal is
  // removed (jrRestored); one that holds none is removed (jrNone, also when there is
  // no journal). jrHeld: a live session holds it. jrFailed: it is kept for the next
  // open, also when it could not be put back because nothing here may be written (a
  // read-only medium, no write rights): the tiles it covers may be torn, so nothing
  // may read them. Durable: what is put back is synced before the journal goes.
  // OldLayout: set when the journal was of the older layout (the data file only, no
  // log length: the log's marks tell what reached the pages).
  static TRestore Restore(TdwFileSystem& FileSystem, const std::u16string& FileName, TdwFileSystem& DataFileSystem,
                          const std::u16string& DataName, const TCutLog& CutLog, bool Durable,
                          bool* OldLayout = nullptr);

  // Makes the creation or removal of FileName in FileSystem durable: the directory
  // holding it is synced (an operating-system file system; others have nothing to do).
  static bool SyncDirectoryOf(TdwFileSystem& FileSystem, const std::u16string& FileName);

 private:
  bool Open();
  bool CoverGroup(std::span<TTdbClientStorage* const> Files, int64_t LogSize);
  // The number of a storage's file in this change, with its entry added to Group
  // when it is new.
  int32_t FileNumber(TTdbClientStorage& Storage, std::vector<uint8_t>& Group, bool& Failed);
  bool Write(int64_t Pos, const std::vector<uint8_t>& Bytes);

  TdwFileSystem& FFileSystem;
  std::u16string FFileName;
  std::u16string FBaseDirectory;
  std::unique_ptr<TdwFileSystemTdbStream> FFile;
  bool FDurable = true;
  bool FHot = false;
  uint32_t FNonce = 0;
  std::vector<uint8_t> FHeader;  // the change's header, as written
  int32_t FTileSize = 0;
  int64_t FPosition = 0;  // the end of the last complete group
  struct TFile {
    int32_t Number;
    int64_t StoredSize;
  };
  std::map<std::u16string, TFile> FFiles;      // by storage name
  std::set<std::pair<int32_t, int32_t>> FHeld;  // (file, tile) images held
};

}  // namespace tdb
