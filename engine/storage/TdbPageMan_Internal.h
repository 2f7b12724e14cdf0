// Records the page manager keeps per registered file system and per open storage;
// shared by the page manager's source files only. Every field is guarded by the
// manager's mutex; the file handle, file system and cipher of a storage are only
// changed while no other client can be using them (open, close) or, for a reopened
// handle, by retiring the old one until the storage closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TdbPageMan.h"

namespace tdb {

struct TTdbPageManager::TTdbFileSystemEntry {
  std::u16string FName;
  std::unique_ptr<TdwFileSystem> FFileSystem;
  int32_t FReferenceCounter = 0;
};

// One open file and process, shared by all its clients.
class TTdbStorage {
 public:
  std::u16string FName;
  TdwFileSystem* FFileSystem = nullptr;  // borrowed
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FFileHdl = -1;
  std::vector<int32_t> FRetiredHandles;  // replaced by a reopen; closed once no read uses them
  std::map<int32_t, int32_t> FReadsInFlight;  // handle -> reads running outside the mutex
  std::unique_ptr<TTdbEncryption> FEncryption;  // nullptr: no cipher
  int32_t FTileSize = 8192;  // T
  int32_t FTileCount = 0;
  int32_t FPageSize = 0;  // P; 0 until a client sets it
  int32_t FRefCounter = 0;
  std::vector<int32_t> FOpenClients;  // the client of each reference
  std::vector<std::unique_ptr<TTdbStoragePage>> FCachedPages;  // hash buckets
  size_t FCachedTileCount = 0;  // tiles in the buckets; the table doubles past 2 per bucket
  TTdbStoragePage* FFirstModifiedPage = nullptr;
  // Rises with every change any client may see in the cached contents: a write,
  // tiles dropped by an invalidate or undo, the file resized.
  std::atomic<uint64_t> FChangeCount{0};
};

// Index tiles are enciphered in units of 8192 bytes whatever the file system's page
// size, so that a file keeps its cipher units when it moves between a container with
// larger tiles and a directory (a page size that 8192 does not divide keeps its own).
constexpr int32_t IndexCipherUnit = 8192;
inline int32_t CipherUnitOf(int32_t TileSize) {
  return TileSize % IndexCipherUnit == 0 ? IndexCipherUnit : TileSize;
}

// Names of storages and file systems are compared ignoring case.
bool SameNameIgnoringCase(std::u16string_view A, std::u16string_view B);

}  // namespace tdb
