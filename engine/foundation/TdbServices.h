// The per-session services object: the session's settings and directories, the file
// systems its database lives in, the last-error record, the session log, the value
// stack and sorter, a scratch buffer kept between statements, and the routes by
// which engine layers reach the catalogue and the session's expression compilers.
//
// One per session, created by the session before its catalogue and freed after it.
// Every engine layer of the session holds a plain reference to it. Used by one
// thread at a time (the session's); nothing here is locked.
//
// File systems, the sorter, calculations and conditions belong to layers above this
// one; they are only forward-declared here. The file systems and the sorter are
// handed over as shared pointers, so whoever creates them (with the complete type)
// decides how they are freed; the services keep them alive until they are replaced
// or the services are destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "TdbCommon.h"
#include "TdbFileWriter.h"
#include "TdbStack.h"

namespace tdb {

class TdwFileSystem;
class TTdbSorter;
class TTdbCalculation;
class TTdbCondition;

enum TTdbIsolationLevel : uint8_t {
  tilNone = 0,  // no transaction
  tilDirtyRead,
  tilReadCommited,
  tilRepeatableRead,
};

enum TTdbDatabaseType : uint8_t { dbtDbDirectory = 0, dbtSingleFile = 1 };

// Syntax of a calculation or condition: the engine's procedural language or SQL.
enum TTdbExpressionSyntax : uint8_t { tesVevavOZ = 0, tesViruzIZA = 1 };

// The kind and source text a stored expression definition stands for.
struct TTdbExpressionDef {
  TTdbExpressionSyntax Kind;
  std::u16string Source;
  friend bool operator==(const TTdbExpressionDef&, const TTdbExpressionDef&) = default;
};

using TTdbFindRltnIdxEvent = std::function<int16_t(std::u16string_view tableName)>;
using TTdbCalcRltnHdlEvent = std::function<int32_t(int16_t rltnIdx)>;
using TTdbCreateCalculationEvent =
    std::function<std::unique_ptr<TTdbCalculation>(TTdbExpressionSyntax, std::u16string_view)>;
using TTdbCreateConditionEvent =
    std::function<std::unique_ptr<TTdbCondition>(TTdbExpressionSyntax, std::u16string_view)>;
// Asks the application for the key of `tableName`; false when it gives none.
using TTdbPasswordCallback =
    std::function<bool(uint16_t sessionHdl, std::u16string_view tableName, std::u16string& key)>;

class TTdbServices {
 public:
  explicit TTdbServices(uint16_t sessionHdl);
  // Closes the session log (writing its closing line) and frees what it owns.
  ~TTdbServices();
  TTdbServices(const TTdbServices&) = delete;
  TTdbServices& operator=(const TTdbServices&) = delete;

  // --- Settings.
  uint16_t GetSessionHdl() const { return FSessionHdl; }
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }
  char16_t GetDecimalChar() const { return FDecimalChar; }
  void SetDecimalChar(char16_t value) { FDecimalChar = value; }
  bool GetAutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool value) { FAutoCreateIndexes = value; }
  // The planner's option bit for temporary indexes: 4 when enabled, else 0.
  uint32_t GetAutoCreateIndexesOption() const { return FAutoCreateIndexes ? 4u : 0u; }
  int32_t GetLockingTimeout() const { return FLockingTimeout; }
  void SetLockingTimeout(int32_t ms) { FLockingTimeout = ms; }
  // How long a lock held by another session or process is waited for: the
  // setting, or 20 seconds while it is not set (0 or less).
  int32_t GetEffectiveLockingTimeout() const { return FLockingTimeout > 0 ? FLockingTimeout : 20000; }
  TTdbIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
  void SetIsolationLevel(TTdbIsolationLevel value) { FIsolationLevel = value; }
  TTdbDatabaseType GetDatabaseType() const { return FDataBaseType; }
  void SetDatabaseType(TTdbDatabaseType value) { FDataBaseType = value; }

  uint32_t DefBlobBlockSize = 512;  // block size of new blob and memo files
  uint32_t DefIndPageSize = 4096;   // page size of new index files

  // --- Directories and identity.
  const std::u16string& GetPrivateDir() const { return FPrivateDir; }
  // Empty means the system's temporary directory; a trailing delimiter is added.
  void SetPrivateDir(std::u16string_view value);
  int32_t GetStation() const { return FStation; }
  void SetStation(int32_t value) { FStation = value; }
  const std::u16string& GetIDName() const { return FIDName; }
  void SetIDName(std::u16string_view value) { FIDName = value; }
  const std::u16string& GetGetCD() const { return FGetCD; }  // read-only directories
  void SetGetCD(std::u16string_view value) { FGetCD = value; }
  const std::u16string& GetNetDrv() const { return FNetDrv; }
  void SetNetDrv(std::u16string_view value) { FNetDrv = value; }

  // --- File systems (see the top of this file for ownership).
  TdwFileSystem* GetDataFileSystem() const { return FDataFileSystem.get(); }
  void SetDataFileSystem(std::shared_ptr<TdwFileSystem> value) { FDataFileSystem = std::move(value); }
  TdwFileSystem* GetLockFileSystem() const { return FLockFileSystem.get(); }
  void SetLockFileSystem(std::shared_ptr<TdwFileSystem> value) { FLockFileSystem = std::move(value); }
  TdwFileSystem* GetOSFileSystem() const { return FOSFileSystem.get(); }
  void SetOSFileSystem(std::shared_ptr<TdwFileSystem> value) { FOSFileSystem = std::move(value); }
  // The operating system's file system for a file named with a directory of its own
  // (`directory` not empty once a trailing delimiter is dropped), else the data one.
  TdwFileSystem* DetermineFileSystem(std::u16string_view directory) const;

  // --- Stack and sorter.
  TTdbStack& GetStack() { return FStack; }
  // The sorter works on GetStack(); the session creates it and hands it over.
  TTdbSorter* GetSorter() const { return FSorter.get(); }
  void SetSorter(std::shared_ptr<TTdbSorter> value) { FSorter = std::move(value); }

  // --- Scratch memory for a walk that reads many records ahead (an ordered range
  // read in bulk). Memory fresh from the system costs a page fault per page on its
  // first write, more than the reading itself, so one buffer is kept between walks:
  // TakeScratch lends it when it holds `bytes` (its contents are left over from its
  // last use), or answers a new one when it is smaller or already lent (a nested
  // walk); GiveBackScratch keeps the larger of the two up to KMaxKeptScratch bytes
  // and frees the other. The kept buffer goes with the services.
  struct TScratch {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size = 0;
  };
  static constexpr size_t KMaxKeptScratch = size_t(16) << 20;
  TScratch TakeScratch(size_t bytes) {
    if (FScratch.Size >= bytes) return std::exchange(FScratch, {});
    return {std::make_unique_for_overwrite<uint8_t[]>(bytes), bytes};
  }
  void GiveBackScratch(TScratch scratch) {
    if (scratch.Size <= KMaxKeptScratch && scratch.Size > FScratch.Size) FScratch = std::move(scratch);
  }
  size_t GetKeptScratchSize() const { return FScratch.Size; }

  // --- Catalogue and session routes. Unset routes answer -1 / nullptr.
  void SetOnFindRltnIdx(TTdbFindRltnIdxEvent e) { FOnFindRltnIdx = std::move(e); }
  void SetOnCalcRltnHdl(TTdbCalcRltnHdlEvent e) { FOnCalcRltnHdl = std::move(e); }
  void SetOnCreateCalculation(TTdbCreateCalculationEvent e) { FOnCreateCalculation = std::move(e); }
  void SetOnCreateCondition(TTdbCreateConditionEvent e) { FOnCreateCondition = std::move(e); }
  const TTdbPasswordCallback& GetPasswordCallback() const { return FPasswordCallback; }
  void SetPasswordCallback(TTdbPasswordCallback value) { FPasswordCallback = std::move(value); }

  int16_t FindRltnIdx(std::u16string_view tableName) const {
    return FOnFindRltnIdx ? FOnFindRltnIdx(tableName) : int16_t{-1};
  }
  int32_t CalcRltnHdl(int16_t rltnIdx) const { return FOnCalcRltnHdl ? FOnCalcRltnHdl(rltnIdx) : -1; }

  // The session's calculation / condition of `kind` for `source` (nullptr when the
  // session gives none). These four are templates only so that they are compiled
  // where the result type is complete.
  template <class TResult = TTdbCalculation>
  std::unique_ptr<TResult> CreateCalculation(TTdbExpressionSyntax kind,
                                             std::u16string_view source) const {
    if (!FOnCreateCalculation) return nullptr;
    return FOnCreateCalculation(kind, source);
  }
  template <class TResult = TTdbCondition>
  std::unique_ptr<TResult> CreateCondition(TTdbExpressionSyntax kind,
                                           std::u16string_view source) const {
    if (!FOnCreateCondition) return nullptr;
    return FOnCreateCondition(kind, source);
  }
  // From a definition stored in a table file of `tableLevel` (see ReadExpressionDef).
  template <class TResult = TTdbCalculation>
  std::unique_ptr<TResult> CreateCalculation(std::u16string_view storedDef,
                                             int16_t tableLevel) const {
    TTdbExpressionDef def = ReadExpressionDef(storedDef, tableLevel);
    return CreateCalculation(def.Kind, def.Source);
  }
  template <class TResult = TTdbCondition>
  std::unique_ptr<TResult> CreateCondition(std::u16string_view storedDef,
                                           int16_t tableLevel) const {
    TTdbExpressionDef def = ReadExpressionDef(storedDef, tableLevel);
    return CreateCondition(def.Kind, def.Source);
  }
  // The text a calculation / condition is stored under at `tableLevel`. `T` has
  // GetKind() and GetSource().
  template <class TCalculation>
  static std::u16string GetCalculationDef(const TCalculation& calculation, int16_t tableLevel) {
    return WriteExpressionDef(calculation.GetKind(), calculation.GetSource(), tableLevel);
  }
  template <class TCondition>
  static std::u16string GetConditionDef(const TCondition& condition, int16_t tableLevel) {
    return WriteExpressionDef(condition.GetKind(), condition.GetSource(), tableLevel);
  }

  // The stored-text rule for expressions. Up to level 4 every stored text is
  // procedural source. From level 5 on, "@" marks procedural source and anything else
  // (an empty text included) is SQL.
  static TTdbExpressionDef ReadExpressionDef(std::u16string_view storedDef, int16_t tableLevel);
  // The inverse of ReadExpressionDef. SQL source that begins with "@" is stored with
  // a leading space so that it is read back as SQL; SQL cannot be stored at level 4
  // or below (ETdbEngine 117), since it would be read back as procedural source.
  static std::u16string WriteExpressionDef(TTdbExpressionSyntax kind, std::u16string_view source,
                                           int16_t tableLevel);

  // `len` characters of code 127: the upper end of a key range.
  static std::string MaximumStringL(uint32_t len) { return std::string(len, '\x7f'); }
  static std::u16string MaximumStringW(uint32_t len) { return std::u16string(len, u'\x7f'); }

  // --- Last-error record. Every form returns the negated recorded code as the
  // 16-bit result, so a boundary operation can `return services.SetLastError(...)`.
  int16_t ClearLastError();
  int16_t SetLastError(int16_t code, std::u16string_view description);
  int16_t SetLastError(int16_t code, TdbFormatArgs args);
  int16_t SetLastError(int16_t code, std::initializer_list<TdbFormatArg> args) {
    return SetLastError(code, TdbFormatArgs(args.begin(), args.size()));
  }
  int16_t SetLastError(const ETdbEngine& exc);
  int16_t SetLastCompilerError(const ETdbCompilerError& exc);
  int16_t SetLastErrorPos(int16_t code, std::u16string_view description, uint16_t position,
                          std::u16string_view expression);
  int16_t SetLastErrorMsgPos(int16_t code, std::u16string_view msg, uint16_t position,
                             std::u16string_view expression);
  // A new exception with the recorded code and message, or nullptr when clear.
  std::unique_ptr<ETdbEngine> CreateLastErrorExc() const;

  int16_t GetLastErrorCode() const { return FLastErrorCode; }
  const std::u16string& GetLastErrorMsg() const { return FLastErrorMsg; }
  const std::u16string& GetLastErrorUnitName() const { return FLastErrorUnitName; }
  const std::u16string& GetLastErrorLine() const { return FLastErrorLine; }
  // Line number and position of a compiler error; values beyond 16 bits saturate.
  int16_t GetLastErrorLineNo() const { return FLastErrorLineNo; }
  uint16_t GetLastErrorPos() const { return FLastErrorPos; }

  // --- Stopping a running statement. Set from another thread or a signal handler
  // (the store is lock-free); a statement checks it as it steps from row to row
  // and stops with error 114, taking the request.
  void RequestBreak() { FBreakRequested.store(true, std::memory_order_relaxed); }
  bool BreakRequested() const { return FBreakRequested.load(std::memory_order_relaxed); }
  // Clears a request; true when there was one.
  bool TakeBreak() { return FBreakRequested.exchange(false); }

  // --- Session log: "TdbLog<station>_<nn>.txt" in the private directory, five
  // generations, 01 the newest.
  int16_t GetLogLevel() const { return FLogLevel; }
  // Opens (Value > 0 on a closed log), closes (Value <= 0 on an open one) or changes
  // the level (bounded to 0..4). 0, or the negated error code when the log cannot be
  // created (error 3 is recorded and logging stays off).
  int16_t SetLogLevel(int16_t value);
  // Writes one line when the log is open and `level` <= the log level. Raises
  // EInOutError when the write fails.
  void LogMessage(int16_t level, std::u16string_view subSystem, std::u16string_view msgText);
  // The file name of generation `n` of this station's session log (UTF-8).
  std::string GetLogFileName(int n) const;

 private:
  int16_t RecordError(int16_t code, std::u16string message);
  int16_t RecordFormatted(int16_t code, TdbFormatArgs args);
  void SetErrorLine(std::u16string_view line);

  uint16_t FSessionHdl;
  bool FCaseSensitive = false;
  char16_t FDecimalChar = u',';
  bool FAutoCreateIndexes = true;
  std::u16string FPrivateDir;
  int32_t FStation = 0;
  std::u16string FIDName;
  std::u16string FGetCD;
  std::u16string FNetDrv;
  TTdbIsolationLevel FIsolationLevel = tilNone;
  TTdbStack FStack;
  std::shared_ptr<TTdbSorter> FSorter;
  TScratch FScratch;  // the buffer kept between walks (see TakeScratch)
  TTdbDatabaseType FDataBaseType = dbtDbDirectory;
  std::shared_ptr<TdwFileSystem> FDataFileSystem;
  std::shared_ptr<TdwFileSystem> FLockFileSystem;
  std::shared_ptr<TdwFileSystem> FOSFileSystem;
  std::atomic<bool> FBreakRequested{false};
  int16_t FLastErrorCode = 0;
  std::u16string FLastErrorMsg;
  std::u16string FLastErrorUnitName;
  std::u16string FLastErrorLine;
  int16_t FLastErrorLineNo = 0;
  uint16_t FLastErrorPos = 0;
  int32_t FLockingTimeout = 0;
  TTdbFileWriter FLogFile;
  int16_t FLogLevel = 0;
  TTdbFindRltnIdxEvent FOnFindRltnIdx;
  TTdbCalcRltnHdlEvent FOnCalcRltnHdl;
  TTdbCreateCalculationEvent FOnCreateCalculation;
  TTdbCreateConditionEvent FOnCreateCondition;
  TTdbPasswordCallback FPasswordCallback;
};

// Runs the body of an operation at the procedural boundary: its result, or for an
// engine exception raised inside, the error recorded in `services` and its negated
// code returned. Other exceptions propagate.
template <class TBody>
TdbResult TdbGuardResult(TTdbServices& services, TBody&& body) {
  try {
    return static_cast<TdbResult>(body());
  } catch (const ETdbEngine& e) {
    services.SetLastError(e);
    return TdbErrorResult(e.GetCode());
  }
}

}  // namespace tdb
