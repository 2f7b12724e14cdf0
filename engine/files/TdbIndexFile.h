// Index files: one index of a table per file, its definition and item count in page
// 0, its items in a B-tree (fixed-size items) or a B+ tree (variable-size items of
// tables of level 6 and above).
//
// Page 0 (little-endian): from level 4 on the magic (15021999 for a B-tree,
// 0xA66678C9 for a B+ tree) and the 16-bit version at 0 and 4, then the tree
// header at H = 6; up to level 3 no magic and the tree header at 0. After the tree
// header comes the definition block:
//   levels 4 and above: item count 4, reserved 1, IsCalculated 1, IsUnique 1,
//     LevelCount 2, then per level a 16-bit column number (bit 15 descending), a
//     16-bit size and an 8-bit type code, or for an expression index its result
//     type 1, result size 2, length n 2 and n UTF-16 units of source; then the
//     16-bit size of an index item;
//   up to level 3: the 50-byte vector of the definition, IsUnique, the 32-bit item
//     count and the item size (written as 32 bits, read as 16).
// An index item is the 32-bit record number followed by the key; the owner's
// comparison orders equal keys by record number (TTdbIndexKeyOrder below builds it
// from the key columns' types and collations).
//
// Rules this implementation settles where the layout leaves them open:
// - The stored item count changes only when the tree really changed: an item the
//   B-tree already held, or one that was not there to delete, leaves it alone.
// - A definition that does not fit into page 0 is refused when the file is made.
// - Every operation catches what the tree raises and answers a negative result
//   after recording the error: the operation's own code, or 95 ("Index "%s" is
//   corrupt and must be deleted") with the index's name for a damaged file.
//
// Ownership and threads: the index file owns its client storage, tree and
// definition; the services (for the last-error record) are borrowed and may be
// null. One thread at a time, the storage's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TdbBPlusTree.h"
#include "TdbBTree.h"
#include "TdbData.h"
#include "TdbDefinitions.h"
#include "TdbPageMan.h"

namespace tdb {

class TTdbServices;

// One level of an index key: the type of its column (the key holds the column's
// stored image) and its direction.
struct TTdbIndexKeyLevel {
  const TTdbDataType* Type = nullptr;
  bool Descending = false;
};

// The order of index items built from the key levels' types: level by level with
// each type's comparison and collation (NULL before any value, descending levels
// inverted), then the record number. Items of a variable-size index hold each
// string level in its actual length (flag, length prefix, characters). Immutable;
// the types are interned and live for the process.
class TTdbIndexKeyOrder {
 public:
  TTdbIndexKeyOrder(std::vector<TTdbIndexKeyLevel> Levels, bool VarSize);

  // TVglFun over two items; Param is the TTdbIndexKeyOrder. A malformed item raises
  // ETdbEngine 95.
  static bool Less(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique, void* Param);
  // Negative, zero or positive over the keys alone (record numbers ignored).
  int CompareKeys(std::span<const uint8_t> X, std::span<const uint8_t> Y) const;

  // Appends the stored image of Value (of the level's type) to an item.
  void AppendLevel(std::vector<uint8_t>& Item, int32_t Level, const TTdbDataValue& Value) const;
  // The fixed size of an item (record number included); for variable-size keys the
  // largest.
  int32_t GetItemSize() const;
  int32_t GetLevelCount() const { return int32_t(FLevels.size()); }
  bool GetVarSize() const { return FVarSize; }

 private:
  // What a comparison needs of a level, read from its type once: the calls to the
  // type are the bulk of a comparison's cost otherwise.
  struct TShape {
    int32_t FixedSize = 0;  // bytes of the level; 0 for a string kept in its actual length
    int32_t Flag = 0;       // such a string: its null flag bytes (0 or 1),
    int32_t Prefix = 0;     //   length prefix bytes,
    int32_t CharSize = 1;   //   bytes per character
    int64_t MaxLength = 0;  //   and longest length
    bool SelfComparable = true;  // the type compares its own values directly
  };
  // Bytes of the level starting at P with Remaining bytes left in the item.
  int32_t LevelSize(const TShape& Shape, const uint8_t* P, int32_t Remaining) const;
  std::vector<TTdbIndexKeyLevel> FLevels;
  std::vector<TShape> FShapes;
  bool FVarSize;
};

enum TTdbIndexKind : uint8_t { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

class TTdbIndexFile {
 public:
  static constexpr uint32_t KBTreeMagic = 15021999;
  static constexpr uint32_t KBPlusTreeMagic = 0xA66678C9;

  // Storage: named, not open; owned from here on.
  TTdbIndexFile(TTdbServices* Services, int16_t Version, std::unique_ptr<TTdbClientStorage> Storage);
  ~TTdbIndexFile();
  // A second index file over Storage (named, open or not; typically another
  // client's handle on Source's file): Source's definition, comparison, names and
  // flags, and a clone of its tree. When Source is open the copy is opened too,
  // with Source's access (its storage opened if need be): a missing file gives it
  // IsLost and error 37, an unreadable one 28, as Open does. Source is only read.
  static std::unique_ptr<TTdbIndexFile> CreateCopy(const TTdbIndexFile& Source,
                                                   std::unique_ptr<TTdbClientStorage> Storage);
  TTdbIndexFile(const TTdbIndexFile&) = delete;
  TTdbIndexFile& operator=(const TTdbIndexFile&) = delete;

  // The owner's order of items; Param is borrowed. Without one, keys compare as
  // bytes and then by record number.
  void SetCompareFunction(TVglFun Less, void* Param);
  // -61 when the definition has more levels than the version allows.
  int16_t SetIndexDefinition(const TTdbSortDef& IndexDef);
  const TTdbSortDef* GetIndexDef() const { return FIndexDef.get(); }

  // Creates the file with page 0 and an empty tree. 0, or -4.
  int16_t NewStorage(int32_t PageSize = 0);
  // 0; -37 (and IsLost) for a missing file; -28 (and IsLost) when page 0 cannot be
  // read as an index of this kind.
  int16_t Open(bool ReadOnly = false, bool Exclusive = false);
  // 0 or -10.
  int16_t Close(bool Update = true);
  int16_t Flush();  // 0 or -90
  // Cuts the file to the pages the tree uses (see TTdbTreeBase::Trim). 0 or -90.
  int16_t Trim();

  // 0 inserted, 1 already present (a B-tree keeps one copy); -90, -95, -11.
  int16_t Add_Index(std::span<const uint8_t> Item);
  // 0 deleted, 1 not present; -5 or -95.
  int16_t Loesche_Index(std::span<const uint8_t> Item);
  // Finding, the item returned in place: 0 found, 1 none further; negative errors
  // (-91, -95). Suche_Index finds the smallest item not less than Key.
  int16_t Suche_Index(std::vector<uint8_t>& Key);
  int16_t Erster_Index(std::vector<uint8_t>& Key);
  int16_t Letzter_Index(std::vector<uint8_t>& Key);
  // The neighbour of Key, which must be in the index: 0 found, 1 none further, -1
  // Key is not in the index.
  int16_t Naechster_Index(std::vector<uint8_t>& Key);
  int16_t Vorheriger_Index(std::vector<uint8_t>& Key);
  // The neighbour of the item Head + Tail where the last find left the path, without
  // comparing (for an order with no two equal items): 0 found (Out views it in the
  // tree's cached page until the next operation on this file), 1 none further, -1
  // the path no longer stands on the item or the tree cannot step so (find instead).
  int16_t StepFromLastFind(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                           std::span<const uint8_t>& Out);
  // Every item beyond Head + Tail (the item the last find answered) handed to Visit
  // in order, in place, until it answers false or the items end (see
  // TTdbTreeBase::VisitOnward): 0 done, -1 the path no longer stands on the item
  // (the caller drops what it was handed and walks step by step), or a negative
  // error (-91, -95).
  int16_t VisitFromLastFind(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                            const TTdbTreeBase::TItemVisit& Visit);
  int16_t Clear_Index();
  // Inserts every item GetItem hands out until it answers false; Progress(position,
  // count) at the start, every 1000 items and at the end. Count is a hint.
  int16_t BulkInsert(int64_t Count, const std::function<bool(std::vector<uint8_t>& Item)>& GetItem,
                     const std::function<void(int64_t Position, int64_t Count)>& Progress = {});
  // The tree's check, and the stored item count against the items found. 0 or -95.
  int16_t Check(TTdbTreeCheck& Result);
  // The approximate rank of Item (1-based), 0 for an empty index or on failure.
  int64_t CalcItemSequenceNo(std::span<const uint8_t> Item);

  int16_t Undo();
  // Forgets cached pages (another session committed changes to the file).
  int16_t Update();
  int16_t UpdateDir();

  int64_t GetItemCount();
  int16_t GetVersion() const { return FVersion; }
  int32_t GetKeySize() const;  // the item size of a fixed-size index
  int32_t CalcPageSizeForCapacity(int64_t Capacity) const;
  TTdbTreeBase* GetTree() const { return FTree.get(); }
  TTdbClientStorage& GetStorage() const { return *FStorage; }
  bool IsBPlusTree() const { return FBPlus; }

  const std::u16string& GetName() const { return FName; }
  void SetName(std::u16string Name);
  bool IsSameName(std::u16string_view Name) const;
  const std::u16string& GetFileName() const { return FStorage->GetName(); }
  TTdbIndexKind GetKind() const { return FKind; }
  void SetKind(TTdbIndexKind Kind) { FKind = Kind; }
  bool IsAutomatic() const { return FKind == tikAdl || FKind == tikConstraint; }
  void SetPrimary(bool Value);
  bool GetPrimary() const { return FIsPrimary; }
  void SetUnique(bool Value);
  bool MustBeUnique() const { return FIsPrimary || (FIndexDef && FIndexDef->IsUnique); }
  bool GetReadOnly() const { return FReadOnly; }
  bool GetExclusive() const { return FExclusive; }
  bool IsOpen() const { return FIsOpen; }
  bool IsLost() const { return FIsLost; }

  // The last error this file recorded (also given to the services when there are).
  int16_t GetLastErrorCode() const { return FLastErrorCode; }
  const std::u16string& GetLastErrorMsg() const { return FLastErrorMsg; }

  // The order used without a comparison function.
  static bool BytewiseLess(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique,
                           void* Param);

 private:
  template <class Fn>
  int16_t Guarded(int16_t Code, Fn&& Body);
  int16_t Report(int16_t Code, std::u16string Message);
  // Opens the storage for reading page 0: 0, or -37 / -28 with IsLost set.
  int16_t OpenStorage(bool ReadOnly, bool Exclusive);
  int16_t AroundPageZero(int16_t Code, void (TTdbTreeBase::*Operation)());
  int32_t DefinitionOffset() const;
  int32_t DefinitionSize() const;
  std::u16string StoredSource() const;
  void WriteDefinition(TTdbStoragePageSite& Page);
  void ReadDefinition(TTdbStoragePageSite& Page);
  void SetStoredCount(int64_t Count);
  std::unique_ptr<TTdbTreeBase> MakeTree(bool BPlus, int16_t Version);
  void RequireOpen() const;

  TTdbServices* FServices;
  TTdbIndexKind FKind = tikUser;
  int16_t FVersion;
  std::unique_ptr<TTdbSortDef> FIndexDef;
  std::u16string FName;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPageSite;  // on page 0
  std::unique_ptr<TTdbTreeBase> FTree;
  TVglFun FCompareFunction = &BytewiseLess;
  void* FCompareParam = nullptr;
  std::vector<uint8_t> FFoundItem;  // Suche_Index's answer, kept for its capacity
  bool FBPlus = false;
  bool FReadOnly = false;
  bool FExclusive = false;
  bool FIsPrimary = false;
  bool FIsOpen = false;
  bool FIsLost = false;
  int32_t FItemSize = 0;  // fixed item size (record number and key)
  int16_t FLastErrorCode = 0;
  std::u16string FLastErrorMsg;
};

}  // namespace tdb
