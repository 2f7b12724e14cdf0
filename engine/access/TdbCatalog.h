// The catalogue: the open database as one session sees it.
//
// TTdbCatalog numbers the relations a session has open by relation index (1 to
// 253, the lowest free one first; 254 is the session's temporary relation), keeps
// a default accessor for each, tells managed databases (those with the system
// tables "sys_UserTables" and "sys_UserColumns") from unmanaged ones, opens tables
// with the rights the session's open mode allows, asks the application for a
// table's key when the one it has is wrong, takes lock sets all or nothing, runs
// transactions over every table of the session, and keeps a background thread that
// lets the tables give their file locks back to other processes soon after their
// last use.
//
// It also keeps the link model of the session (static links and the tree of
// parent relations, TdbAdlModel.h) and connects the Link and Relation columns of
// its tables to the relations they point to while both are open.
//
// Ownership: the catalogue owns its relations, their default accessors, the link
// model and the unlock thread. The services object and the page manager are borrowed and must
// outlive it; the data file system it opens tables in is the services'. Threads:
// one session thread calls everything; the unlock thread only reads the relation
// slots, under FRelationListSync, which every change of a slot takes too.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TdbAccessor.h"
#include "TdbAdlModel.h"
#include "TdbBaseTable.h"
#include "TdbRelation.h"

namespace tdb {

enum TTdbManagementLevel : uint8_t { tmlUnmanaged, tmlManaged };

// A vector of relation indexes read from the start: a negative entry ends it, 0
// is skipped.
using TTdbRltnIdxVector = std::vector<int16_t>;

// One accessor per relation index, in the order they were added. The catalogue's
// default set holds the accessors named "Session_Default".
class TTdbAccessorSet {
 public:
  explicit TTdbAccessorSet(bool isDefault) : FDefault(isDefault) {}
  TTdbAccessor* Add(TTdbRltnIdx rltnIdx, TTdbRelation& relation, const std::u16string& tag);
  void Remove(TTdbRltnIdx rltnIdx);
  void Clear();
  TTdbAccessor* Get(TTdbRltnIdx rltnIdx) const { return FAccessors[rltnIdx].get(); }
  int32_t GetCount() const { return int32_t(FRltnIdxVector.size()); }
  TTdbRltnIdx GetPrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  bool IsDefault() const { return FDefault; }

 private:
  bool FDefault;
  std::array<std::unique_ptr<TTdbAccessor>, 256> FAccessors;
  std::vector<TTdbRltnIdx> FRltnIdxVector;
  TTdbRltnIdx FPrimaryRltnIdx = 0;
};

// A column of a table the catalogue creates.
struct TTdbNewColumn {
  std::u16string Name;
  int16_t Type = 0;
  // Characters of a string type; a float's decimal places (2 is the plain
  // default, 0 none); a time's precision and a record id's start value (0 and
  // 1: the plain defaults).
  int32_t Size = 0;
  uint32_t Options = tcoNullable;
  // The default value (or, with option tcoCalculation, the computed value) in SQL
  // syntax; an enumeration's item names; a link's or relation's table.
  std::u16string Source = {};
  // A text column's own collation (empty: the table's); a record id's index
  // specification.
  std::u16string Collation = {};
};

// The rules a table is created with besides its columns.
struct TTdbNewCheck {
  std::u16string Name;
  std::u16string Condition;  // SQL search condition
};
struct TTdbNewTableRules {
  std::vector<TTdbNewCheck> Checks;
  std::vector<TTdbForeignKeyDef> ForeignKeys;
  // PRIMARY KEY and UNIQUE: kept in the table's structure; each open gives every
  // key its unique index (made again when it is missing).
  std::vector<TTdbCandidateKeyDef> Keys;
};

// A file of a directory database as the operating system describes it: while it
// stays the same, what the catalogue read from it still holds (the table list from
// the directory, a definition stamp from a table's data file).
struct TTdbFileMark {
  uint64_t Device = 0, Inode = 0;
  int64_t Size = -1, Modified = 0, Changed = 0;  // no file: Size -1; times in nanoseconds
  bool Settled = false;  // its times lay well before the look
};

class TTdbCatalog {
 public:
  static constexpr int32_t DefaultCacheSize = 40960;  // kilobytes
  static constexpr uint16_t RightsAllAccess = 15;
  static constexpr uint16_t RightDeepFlush = 512;
  static constexpr uint16_t RightSharedReadOnly = 1024;
  // Keys asked of the password callback for one table before giving up.
  static constexpr int32_t KMaxPasswordAsks = 16;
  static constexpr int32_t KUnlockIntervalMs = 5;
  static constexpr uint16_t RightsOfTemporary = 265;
  static constexpr int32_t KMaxTempNameAttempts = 100;
  // The decimal places of a float column made without a scale of its own.
  static constexpr int32_t KPlainFloatScale = 2;

  TTdbCatalog(TTdbServices& services, TTdbPageManager& pageManager);
  ~TTdbCatalog();
  TTdbCatalog(const TTdbCatalog&) = delete;
  TTdbCatalog& operator=(const TTdbCatalog&) = delete;

  // ---- Open mode, set by the session before Open.
  const std::u16string& GetLocation() const { return FLocation; }
  // A relative name is made absolute against the working directory of the call;
  // error 191 when the working directory cannot be found.
  void SetLocation(const std::u16string& value);
  void SetKey(const std::u16string& value) { FKey = value; }
  bool GetExclusive() const { return FExclusive; }
  void SetExclusive(bool value) { FExclusive = value; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  void SetSharedReadOnly(bool value) { FSharedReadOnly = value; }
  void SetDeepFlush(bool value) { FDeepFlush = value; }
  int32_t GetCacheSize() const { return FCacheSize; }
  void SetCacheSize(int32_t value) { FCacheSize = value; }

  // ---- Opening and closing.
  // Opens the system tables of a managed database and every table it lists; raises
  // error 9999 when a system table cannot be opened.
  void Open();
  void Close();
  bool IsOpen() const { return FOpen; }
  bool GetIsSingleFile() const { return Services().GetDatabaseType() == dbtSingleFile; }
  TTdbManagementLevel GetManagementLevel() const { return FManagementLevel; }
  // Closed: the session's key; open and managed: the key of "sys_UserTables"; else empty.
  std::u16string GetKey();
  // emNone for an unmanaged database, else the method of "sys_UserTables".
  TdwEncryptionMethod GetDbEncryptionMethod();
  // The cipher and key of a table made in this database without one of its own:
  // the database's (a database made with a password enciphers its tables under
  // it); none for a database without one.
  struct TCipherChoice {
    TdwEncryptionMethod Method = emNone;
    std::u16string Key;
  };
  TCipherChoice GetDefaultCipher();
  // Whether a table open in the session is enciphered (a protected one is not).
  bool HasEncipheredTables();
  // A single-file database: closes the tables no longer in use (system tables too)
  // and compresses the container. 0; -3 (recorded with the container's name) when
  // the container cannot be compressed, or an engine error. A directory database
  // has nothing to compress.
  int16_t CompressDatabase();

  // ---- Relations. Results are relation indexes or negative codes.
  int16_t OpenTable(const std::u16string& storagePath, const std::u16string& key, uint16_t rights,
                    bool withRelTables, bool force, bool internal);
  int16_t TryOpenTable(const std::u16string& tableName, const std::u16string& key, uint16_t rights,
                       bool withRelTables, bool mustBeWritable);
  // OpenTable, and for a managed database the table's rows in the system tables.
  int16_t AddTable(const std::u16string& tableFileName, const std::u16string& key, uint16_t rights, bool force);
  // Registers a relation made elsewhere (the catalogue owns it from now on).
  int16_t AddRelation(std::unique_ptr<TTdbRelation> relation);
  int16_t CloseRelation(TTdbRltnIdx rltnIdx, bool withRelFields, bool remove);
  // -175 while the relation is in use (a second accessor).
  int16_t TryCloseRelation(TTdbRltnIdx rltnIdx, bool withRelFields, bool remove);
  void FreeRelation(TTdbRltnIdx rltnIdx);
  void CloseRelations(TTdbRltnIdxSet relations);
  void CloseUnneededTables(bool temporaryOnly, bool includeSystem);
  void OpenAllTables();
  // Two or more accessors, or a Link or Relation column of another open relation
  // pointing to it.
  bool IsInUse(TTdbRltnIdx rltnIdx);
  // Whether dropping or remaking the table would leave something of this session
  // on a freed table: its listeners, not counting those that bind again when
  // their table is gone (IRelationListener::Rebinds).
  bool IsHeld(TTdbRltnIdx rltnIdx);
  // A Link or Relation column of another open relation points to it.
  bool IsLinkedFrom(TTdbRltnIdx rltnIdx);

  int16_t FindRltnIdx(std::u16string_view relationName);
  TTdbRelation* GetRelation(TTdbRltnIdx rltnIdx) const { return FRelations[rltnIdx].get(); }
  TTdbAccessor* GetAccessor(TTdbRltnIdx rltnIdx) const { return FAccessorSet.Get(rltnIdx); }
  int32_t CalcRltnHdl(TTdbRltnIdx rltnIdx) const;
  bool IsValidRltnIdx(int32_t rltnIdx) const;
  int32_t GetRelationCount() const { return int32_t(FLegalFiles.count()); }
  TTdbRltnIdx GetMaxRltnIdx() const;
  const TTdbRltnIdxSet& GetCurrentRltnSet() const { return FLegalFiles; }
  // Standard names of the database's tables: the files of the data file system
  // (unmanaged) or the rows of "sys_UserTables" (managed).
  std::vector<std::u16string> GetTableNames();
  bool ExistsTable(const std::u16string& tablePath);

  // ---- Links between tables.
  TTdbAdlModel& GetAdlModel() { return FAdlModel; }
  int16_t SplitLink(std::u16string_view text, TTdbLinkText& parts) { return FAdlModel.SplitLink(text, parts); }
  static std::u16string ComposeLink(std::u16string_view leftTable, std::u16string_view leftSpec,
                                    std::u16string_view rightTable, std::u16string_view rightSpec) {
    return TTdbAdlModel::ComposeLink(leftTable, leftSpec, rightTable, rightSpec);
  }
  int16_t ParseLink(std::u16string_view text, TTdbStaticLink& link) { return FAdlModel.ParseLink(text, link); }
  TTdbRltnIdxSet LinkedRltnSet(TTdbRltnIdx rltnIdx) { return FAdlModel.LinkedRltnSet(rltnIdx); }
  TTdbRltnIdxSet AllFiles(const TTdbRltnIdxSet& used) { return FAdlModel.AllFiles(used); }
  // Connects every Link and Relation column of the relations from `from` on to
  // the open relations they name (0 where none is open): a Link column learns
  // its linked relation, a Relation column its link table, the related relation
  // and the link table's index over its first column.
  void CheckFiles(TTdbRltnIdx from = FirstRltnIdx);
  // Every foreign key of a table that names `parent`, with its table; the
  // database's tables not yet open are opened to be looked at once per parent,
  // and those with such a key are kept open.
  std::vector<std::pair<TTdbRelation*, TTdbForeignKeyDef*>> ChildKeysOf(TTdbRelation& parent);

  // ---- Creating and deleting tables.
  // The table's collation (empty: the default) orders and encodes its 8-bit texts.
  // Columns with a source, a collation of their own or of the enumeration, link and
  // relation kinds are checked as the table level demands (codes of AddColumn).
  int16_t CreateTable(const std::u16string& tableName, const std::vector<TTdbNewColumn>& columns, int32_t capacity,
                      int16_t level, TdwEncryptionMethod method, const std::u16string& key,
                      const std::u16string& collationName = u"", const TTdbNewTableRules& rules = {});
  // Closes the relation and deletes every file of it: 103 while it is held
  // (IsHeld) or another session or process has it open.
  int16_t DeleteTable(TTdbRltnIdx rltnIdx);
  // A holder of a relation kept only for later use (a prepared statement's
  // result table), which it can give up: when an open of any kind finds no free
  // slot, the keepers are asked to, and `release` answers whether it did. The
  // owner removes itself before it goes; its release may remove it too.
  using TSlotRelease = std::function<bool()>;
  void AddSlotKeeper(const void* owner, TSlotRelease release);
  void RemoveSlotKeeper(const void* owner);
  // A new table named after tableName, "_" and 8 random letters in the session's
  // private directory, opened and marked temporary: it is deleted when closed.
  // While an enciphered table is open in the session it is enciphered too, under a
  // key of the session's own that is never stored: the rows it copies never reach
  // the disk in plaintext, and a copy left by a crash cannot be read.
  // The relation index, or -60 when it cannot be opened.
  int16_t CreateAndOpenTempTable(const std::u16string& tableName, const std::vector<TTdbNewColumn>& columns);

  // ---- Maintenance of stored tables (TdbCatalog_Tables.cpp). A table is taken
  // from this session's open ones or opened with `key`; one that another cursor,
  // statement, session or process uses is refused with error 103.
  // Renames the table and every file of it (indexes, memo, blob, link tables) in
  // its database; a managed database lists it under the new name. Refused: a
  // name with a directory or other characters a file name cannot have, or a
  // system table's (58), a name in use (72), a table that a foreign key names
  // (180). All files or none are renamed. A table that was open is open under
  // the new name afterwards.
  int16_t RenameTable(const std::u16string& oldName, const std::u16string& newName, const std::u16string& key);
  // Takes the table out of a managed database's lists (its files stay, AddTable
  // brings it back); in an unmanaged one it is only closed. 37 when there is no
  // such table.
  int16_t RemoveTable(const std::u16string& tableName);
  // A new, empty table `targetName` with the structure of `sourceName`: columns,
  // checks, foreign keys, indexes, level, collation, cipher and key, and empty
  // link tables for its Relation columns; listed in a managed database.
  int16_t CopyStructure(const std::u16string& sourceName, const std::u16string& targetName, const std::u16string& key);
  // Copies the files of every table of the database (each under its read lock,
  // flushed first) into `target`, under the same names.
  int16_t CopyTablesTo(TdwFileSystem& target);
  static bool IsSystemTableName(std::u16string_view name);
  // A name a table of the database's own directory can have: no directory part,
  // none of the characters file names cannot hold, not only blanks and dots.
  static bool IsPlainTableName(std::u16string_view name);

  // ---- Locks and transactions.
  int16_t AcquireReadLocks(const TTdbRltnIdxVector& relations);
  int16_t AcquireWriteLocks(const TTdbRltnIdxVector& relations);
  void ReleaseReadLocks(const TTdbRltnIdxVector& relations);
  // The first failure of a table's release (a flush of its changes), after all are released.
  int16_t ReleaseWriteLocks(const TTdbRltnIdxVector& relations);
  int16_t WaitReadFiles(const TTdbRltnIdxSet& relations);
  int16_t WaitWriteFiles(const TTdbRltnIdxSet& relations);
  int16_t EndReadFiles(const TTdbRltnIdxSet& relations);
  int16_t EndWriteFiles(const TTdbRltnIdxSet& relations);
  int16_t BeginTransaction();
  int16_t EndTransaction(bool commit);
  // Asks every open relation whether another session or process changed it
  // since it last looked (CheckUpdate: its cursors are then told, and refresh
  // at their next Refresh): the count of relations changed.
  int32_t CheckModifications();

 private:
  TTdbServices& Services() const { return FServices; }
  int16_t Fail(int16_t code, std::initializer_list<TdbFormatArg> args) { return FServices.SetLastError(code, args); }
  int16_t GetFreeRltnIdx() const;
  int16_t FreeSlotOrClose(bool temporaryFirst);
  // Asks the slot keepers, oldest first, to give their relations up until a slot
  // is free: whether one is.
  bool ReleaseKeptSlots();
  void StoreSlot(TTdbRltnIdx rltnIdx, std::unique_ptr<TTdbRelation> relation);
  std::u16string ResolveTableFile(const std::u16string& storagePath);
  // How the files a table shares through the lock file system are named: the
  // prefix (the container's name and '!' in a single-file database), then the table's.
  std::u16string AccessPrefix() const;
  std::u16string AccessNameOf(const std::u16string& fileName) const;
  int16_t OpenBaseTable(TTdbRltnIdx rltnIdx, TdwFileSystem& fs, const std::u16string& fileName,
                        const std::u16string& key, uint16_t rights, bool force, bool withRelTables = false);
  int16_t CreateTableIn(TdwFileSystem& fs, const std::u16string& fileName, const std::vector<TTdbNewColumn>& columns,
                        int32_t capacity, int16_t level, TdwEncryptionMethod method, const std::u16string& key,
                        const std::u16string& collationName, const TTdbNewTableRules& rules = {});
  bool IsManagedLayout();
  // A stored table of the data file system for maintenance (see RenameTable):
  // its relation index; `wasOpen` tells whether the session had it open.
  int16_t TakeTableAlone(const std::u16string& tableName, const std::u16string& key, bool& wasOpen);
  // The rows of a managed database's lists that name a table: renamed, deleted.
  int16_t RenameListed(const std::u16string& oldName, const std::u16string& newName);
  int16_t Unlist(const std::u16string& tableName);
  // Foreign keys (TdbCatalog_Integrity.cpp): a table's parents and children are
  // found here, opened when they are not open; its rows need a parent row, and a
  // parent row that other rows refer to is deleted only with them (ON DELETE
  // CASCADE) and changes its key only when they follow (ON UPDATE CASCADE) or
  // lose it (SET NULL, SET DEFAULT).
  int16_t FindOrOpenTable(std::u16string_view tableName);
  // OpenTable (not forced, not internal), tried again while another process holds
  // the container, up to the locking time-out.
  int16_t OpenTableWaiting(const std::u16string& tableName, const std::u16string& key, uint16_t rights,
                           bool withRelTables);
  bool TableFileMayBeThere(const std::u16string& storagePath);
  void ConnectIntegrityRules(TTdbRelation& table);
  int16_t CheckParentRows(TTdbRelation& child, const uint8_t* record);
  int16_t ApplyDeleteRules(TTdbRelation& parent, const uint8_t* record);
  int16_t ApplyUpdateRules(TTdbRelation& parent, uint8_t* record, const uint8_t* oldRecord);
  TTdbRelation& ParentOf(TTdbRelation& child, TTdbForeignKeyDef& key);
  // A child row changed with its parent's key: following the new key (ON UPDATE
  // CASCADE), or given NULL or the columns' defaults (SET NULL, SET DEFAULT).
  struct TFollower {
    TTdbRelation* Child;
    int32_t RecNo;
    std::vector<uint8_t> Old, New;
  };
  // `record` nullptr: the parent row is deleted (ON DELETE CASCADE is left to the
  // caller). `keys`: ChildKeysOf(parent).
  using TChildKeys = std::vector<std::pair<TTdbRelation*, TTdbForeignKeyDef*>>;
  std::vector<TFollower> FollowersOf(TTdbRelation& parent, const uint8_t* record, const uint8_t* oldRecord, int depth,
                                     const TChildKeys& keys);
  // Throws the first refusal met further down the delete cascade of `parent`'s
  // row `record` (`keys`: ChildKeysOf(parent)); changes nothing.
  void CheckDeleteCascade(TTdbRelation& parent, const uint8_t* record, const TChildKeys& keys);
  // Writes the followers' new rows: 0, or the failure with every row put back.
  int16_t WriteFollowers(std::vector<TFollower>& followers);
  void PutBackFollowers(std::vector<TFollower>& followers, size_t written);
  // A cascade outside a transaction runs in one of its own, begun before its
  // first row changes and ended when the row that started it is written: kept
  // whole, or taken back whole when any write fails (a full disk, an I/O error).
  // JoinCascade begins it or brings `parent` and the tables of `keys` into it;
  // EndRulesOfRow ends it after the outermost row.
  int16_t JoinCascade(TTdbRelation& parent, const TChildKeys& keys);
  int16_t EndRulesOfRow(int16_t result);
  int16_t EndCascade(int16_t result);
  // The link tables of a table's Relation columns and the tables its Link and
  // Relation columns point to, opened with the table; 0 or the first failure.
  int16_t OpenRelTables(TTdbRltnIdx rltnIdx, uint16_t rights, bool force);
  void CloseRelationsOpenedSince(const TTdbRltnIdxSet& before);
  // The link tables of the Relation columns of a relation.
  TTdbRltnIdxSet LinkTablesOf(TTdbRltnIdx rltnIdx) const;
  void LinksChanged();
  int16_t AcquireLocks(const TTdbRltnIdxVector& relations, bool write);
  void UnlockThreadLoop();
  void StartUnlockThread();
  void StopUnlockThread();

  TTdbServices& FServices;
  TTdbPageManager& FPageManager;
  std::u16string FLocation;
  bool FExclusive = false, FReadOnly = false, FSharedReadOnly = false, FDeepFlush = false;
  std::u16string FKey;
  int32_t FCacheSize = DefaultCacheSize;
  TTdbManagementLevel FManagementLevel = tmlUnmanaged;
  bool FOpen = false;
  bool FCacheRegistered = false;
  std::recursive_mutex FRelationListSync;  // guards the slots against the unlock thread
  std::array<std::unique_ptr<TTdbRelation>, 256> FRelations;
  TTdbAccessorSet FAccessorSet{true};
  TTdbAdlModel FAdlModel{*this, FServices};
  TTdbRltnIdxSet FLegalFiles;
  std::vector<std::pair<const void*, TSlotRelease>> FSlotKeepers;
  std::unique_ptr<TdwOSFileSystem> FPrivateFileSystem;  // temporary tables
  std::u16string FTemporaryKey;                         // their key, made at the first use
  std::thread FUnlockThread;
  std::mutex FUnlockWait;
  std::condition_variable FUnlockWake;
  bool FUnlockStop = false;
  // Parent rows whose key changes while their children follow, newest last.
  struct TPendingParent {
    TTdbRelation* Parent;
    const uint8_t* Record;
  };
  std::vector<TPendingParent> FPendingParents;
  // Set while a checked delete cascade deletes its rows: the deletions it makes
  // need no look down the cascade of their own.
  bool FDeleteCascadeChecked = false;
  // Rows whose deletion rules run, outermost first: a cycle of cascades
  // reaching one of them again does not delete it a second time.
  std::vector<TPendingParent> FDeletingRows;
  // Rows whose update or delete rules ran and whose own write has not ended, and
  // whether the cascade of the outermost one runs in a transaction of its own.
  int32_t FRowsUnderRules = 0;
  bool FCascadeTransaction = false;
  // Per database location and parent table: the tables found to refer to it.
  std::vector<std::pair<std::u16string, std::vector<std::u16string>>> FChildTables;
  // The location, sorted table names and the definition stamps of those not
  // open here (TTdbBaseTable::DefinitionStamp; an open table has 0 and Open set)
  // FChildTables was found with: another session or process that makes, renames
  // or alters a table changes them. A table open here cannot be altered by
  // another, and its keys are read from it directly.
  struct TTablesSeen {
    std::u16string Location;
    std::vector<std::u16string> Names;
    std::vector<uint64_t> Stamps;
    std::vector<bool> Open;
  };
  TTablesSeen FChildTablesSeen;
  TTablesSeen TablesNow();
  // TablesNow's last look at a directory database: the directory's mark and, per
  // table name (sorted), the data file's mark and stamp (0 for a table open then).
  struct TDefinitionMarks {
    std::u16string Location;
    TTdbFileMark Directory;
    std::vector<std::u16string> Names;
    std::vector<TTdbFileMark> Files;
    std::vector<uint64_t> Stamps;
  };
  TDefinitionMarks FDefinitionMarks;
  // The tables statements hold write locked now (AcquireWriteLocks), and whether
  // the table list and stamps were looked at since the newest of those locks was
  // taken.
  std::vector<TTdbRelation*> FStatementWriteLocked;
  bool FChildTablesCheckedWhileLocked = false;
  // Whether they were looked at within the rules of the row now changing.
  bool FChildTablesCheckedInRow = false;
};

}  // namespace tdb
