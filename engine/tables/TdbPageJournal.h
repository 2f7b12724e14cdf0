// The page journal of a table in a transaction: the stored bytes of the data-file
// tiles a flush is about to overwrite or cut off, kept beside the redo log until
// every tile of the flush is written.
//
// The redo log undoes changes record by record and so needs whole records on the
// pages; a flush that fails or dies between two tiles leaves a record overwritten
// by a moved one while the header still counts the old records, or a tree half
// written. With the journal the next open first puts the tiles back as they were
// before that flush, which is the state the log's last flush mark describes.
//
// Layout: a header (tag, tile size, the file's stored size before the first flush
// it covers), then groups of entries (tile number, the tile's stored bytes), each
// group ended by a mark with the group's entry count and checksum. A flush that
// fails and is tried again adds a group for the tiles not held yet. A group without
// its mark was being written when the flush died, before that flush wrote any tile,
// and is dropped; a journal without a complete group is dropped whole.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "TdbPageMan.h"
#include "dwFileSystem.h"

namespace tdb {

// Owned by the table whose flush it covers; the file system must outlive it. Used
// by the table's thread. While open its file is held for exclusive use, so that an
// open of the table in another session leaves it to this one.
class TTdbPageJournal {
 public:
  TTdbPageJournal(TdwFileSystem& FileSystem, std::u16string FileName);
  ~TTdbPageJournal();  // closes the file and keeps it: the next open puts it back
  TTdbPageJournal(const TTdbPageJournal&) = delete;
  TTdbPageJournal& operator=(const TTdbPageJournal&) = delete;

  const std::u16string& GetFileName() const { return FFileName; }

  // Before Data is flushed: the stored bytes of every tile the flush will overwrite
  // or cut off, unless an earlier group holds it, as one more group. The header page
  // is always among them (a flush may mark it on its own). False when the journal
  // could not be written (then no tile may be written either).
  bool Cover(TTdbClientStorage& Data);
  // After the flush wrote every tile: the journal goes. False when it stays.
  bool Erase();

  enum TRestore : uint8_t { jrNone, jrRestored, jrHeld, jrFailed };
  // At an open, before the data file DataName is read: a journal FileName left by a
  // flush that failed or died is put back over the file and removed (jrRestored),
  // or dropped when it holds no complete group (jrNone, also when there is none).
  // jrHeld: a live session holds it. jrFailed: it is kept for the next open, also
  // when it could not be put back because nothing here may be written (a read-only
  // medium, no write rights): the tiles it covers may be torn, so nothing may read them.
  static TRestore Restore(TdwFileSystem& FileSystem, const std::u16string& FileName, TdwFileSystem& DataFileSystem,
                          const std::u16string& DataName);

 private:
  bool WriteGroup(TTdbClientStorage& Data, std::span<const int32_t> Tiles);

  TdwFileSystem& FFileSystem;
  std::u16string FFileName;
  std::unique_ptr<TdwFileSystemTdbStream> FFile;
  int64_t FPosition = 0;     // the end of the last complete group
  int64_t FStoredSize = -1;  // the data file's size before the first group
  int32_t FTileSize = 0;
  std::set<int32_t> FHeld;   // tiles of complete groups
};

}  // namespace tdb
