// Statements: parsing a text into engine commands, parameters, the prepare and
// execute cycle with its locks, and the result of the last query. Relies on the
// commands of TdbStatement_Dml.cpp and TdbStatement_Ddl.cpp.
#include "TdbStatement.h"

#include <algorithm>

#include "TdbAccessor.h"
#include "TdbSqlParser.h"
#include "TdbStatement_Commands.h"

namespace tdb {

namespace {

// Untyped parameters: the code 0 and 157 (a request for "no type").
bool IsUntypedRequest(int16_t paramType) { return paramType == 0 || paramType == 157; }

// Maps a parameter request to a nullable type at level 6. A string with spec 0 gets size 255, and
// one with spec 40000 is over 32764, so it becomes a memo. The wide string limit is 16382. Codes
// with no case go to GetDataType.
const TTdbDataType* ParameterType(int16_t paramType, int32_t paramSpec) {
  constexpr int16_t level = 6;
  switch (paramType) {
    case ctString: {
      // A spec of zero or below means the default size of 255.
      int32_t size = paramSpec > 0 ? paramSpec : 255;
      if (size > 32764) return TTdbDataType::GetStringType(ctMemo, true, 0, u"", level);
      return TTdbDataType::GetStringType(ctString, true, size, u"", level);
    }
    case ctWideString: {
      int32_t size = paramSpec > 0 ? paramSpec : 255;
      if (size > 16382) return TTdbDataType::GetStringType(ctWideMemo, true, 0, u"", level);
      return TTdbDataType::GetStringType(ctWideString, true, size, u"", level);
    }
    case ctMemo:
    case ctWideMemo: return TTdbDataType::GetStringType(paramType, true, 0, u"", level);
    case ctBlob:
    case 22: return TTdbDataType::GetBinaryType(ctBlob, true, 0, level);
    default: return TTdbDataType::GetDataType(paramType, true, level);
  }
}

}  // namespace

TTdbStatement::TTdbStatement(TTdbCatalog& catalog, TTdbServices& services) : FCatalog(catalog), FServices(services) {}

// Unprepare releases the result table and the commands' prepared state before the statement goes.
TTdbStatement::~TTdbStatement() { Unprepare(); }

// Records the error in the services and hands back `result`, so callers can fail in one return.
int16_t TTdbStatement::Fail(int16_t result, const ETdbEngine& error) {
  GetServices().SetLastError(error);
  return result;
}

int16_t TTdbStatement::Fail(int16_t result, int16_t code, std::initializer_list<TdbFormatArg> args) {
  GetServices().SetLastError(code, args);
  return result;
}

// Any value other than 0, 1 or 2 leaves the cursor type as it was.
void TTdbStatement::SetRequestedCursor(int32_t requested) {
  if (requested == 0) FRequestedCursorType = tctStatic;
  else if (requested == 1) FRequestedCursorType = tctKeySet;
  else if (requested == 2) FRequestedCursorType = tctLiveResult;
}

// Parses the text into commands, one per statement. Each tree is optimized first, and a tree for
// which no command is made is skipped. Any parse error clears every command, so the statement
// never holds part of a text. Unprepare comes first because the old commands are about to be
// dropped.
int16_t TTdbStatement::SetText(std::u16string_view text) {
  Unprepare();
  FCommands.clear();
  // Reset here so that a text that parses reports position 0, 0.
  FLastErrorRow = FLastErrorCol = 0;
  TSqlParser parser;
  parser.SetIsOdbcCompatible(FCompat > 0);
  parser.SetAllowLocalFormats(false);
  parser.SetStatementText(std::u16string(text));
  try {
    for (auto tree = parser.ParseFirstStatement(); tree; tree = parser.ParseNextStatement()) {
      tree->Optimize();
      if (auto command = CreateEngineCommand(*this, std::move(tree))) FCommands.push_back(std::move(command));
    }
  } catch (const ESqlParser& e) {
    FCommands.clear();
    FLastErrorRow = e.GetErrorLineNo();
    FLastErrorCol = e.GetErrorCharNo();
    GetServices().SetLastCompilerError(e);
    return KStmtSyntaxError;
  } catch (const ETdbEngine& e) {
    // Refusals of the parser that carry no position (nesting too deep).
    FCommands.clear();
    return Fail(KStmtSyntaxError, e);
  }
  return 0;
}

// ---- Parameters.

int16_t TTdbStatement::AddParameter(std::u16string_view name, int16_t paramType, int32_t paramSpec) {
  // A duplicate name is refused, and the existing parameter keeps its type.
  if (FParameters.Find(name)) return Fail(KStmtDuplicateParam, 71, {std::u16string(name)});
  TTdbSqlVariable& variable = FParameters.Add(std::u16string(name));
  // An untyped parameter keeps a null type. The first text SetParamValue gets then decides its
  // type.
  if (!IsUntypedRequest(paramType)) variable.SetDataType(ParameterType(paramType, paramSpec));
  return 0;
}

// Unprepares first, because commands declare their parameters while they are prepared.
void TTdbStatement::ClearParams() {
  Unprepare();
  FParameters = TTdbSqlVariableList();
}

// A size of -1 stores null. For a blob, size caps the UTF-8 byte count, and a size of zero or
// below stores null. Any other typed parameter converts the text with ConvertFromString.
int16_t TTdbStatement::SetParamValue(std::u16string_view name, std::u16string_view text, int32_t size) {
  TTdbSqlVariable* variable = FParameters.Find(name);
  if (!variable) return Fail(KStmtBadParam, 50, {std::u16string(name)});
  const TTdbDataType* type = variable->GetDataType();
  if (size == -1) {
    // A null type is given first so that GetDataType is not null when GetNullableType is called on
    // it.
    if (!type) variable->SetDataType(TTdbDataType::GetNullType(6));
    TTdbValue null;
    const TTdbDataType* target = variable->GetDataType()->GetNullableType(true);
    target->SetNull(*null);
    variable->SetValue(*null, target);
    return 0;
  }
  try {
    if (!type) {
      // An untyped parameter takes the type its text reads as (a number, a date
      // in the SQL literal forms), else it is a wide string.
      TSqlParser parser;
      parser.SetStatementText(std::u16string(text));
      std::unique_ptr<TTdbFactor> factor;
      try {
        factor = parser.ParseParameter();
        parser.ParseEnd();
      } catch (const ETdbEngine&) {
        factor.reset();
      }
      if (factor && factor->IsLiteral()) {
        TTplContext context;
        factor->Prepare(context, 0, nullptr);
        TTdbRltnIdxSet unused;
        variable->SetValue(factor->Calculate(unused), factor->GetDataType());
        return 0;
      }
      // The width is at least 1, so an empty text still gets a string type. "abc" gets width 3.
      const TTdbDataType* wide = TTdbDataType::GetStringType(ctWideString, true, int32_t(std::max<size_t>(text.size(), 1)), u"", 6);
      TTdbValue cell;
      wide->SetWideString(*cell, text);
      variable->SetValue(*cell, wide);
      return 0;
    }
    TTdbValue cell;
    if (type->GetColumnType() == ctBlob) {
      if (size <= 0) {
        type->SetNull(*cell);
      } else {
        std::string bytes = TdbUtf16ToUtf8(text);
        // Cuts the bytes to `size`. With "abcdef" and size 4, "abcd" is stored, and a size above
        // the byte count keeps them all.
        bytes.resize(std::min<size_t>(bytes.size(), size_t(size)));
        type->SetBytes(*cell, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      }
    } else {
      type->ConvertFromString(*cell, text);
    }
    variable->SetValue(*cell, type);
    return 0;
  } catch (const ETdbEngine& e) {
    // These three codes are reported as a bad parameter, naming the text and the target SQL type.
    // Any other engine error is passed on as a conversion error.
    if (e.GetCode() == 44 || e.GetCode() == 46 || e.GetCode() == 9999)
      return Fail(KStmtBadParam, 44, {u"\"" + std::u16string(text) + u"\"->" + TdbUtf8ToUtf16(type->GetSqlName())});
    return Fail(KStmtParamConversion, e);
  }
}

// A null `type` stores null, and an untyped variable first gets the null type. Otherwise `value`
// is stored with the given type, and the variable's own type is not checked here.
int16_t TTdbStatement::SetParamValue(std::u16string_view name, const TTdbDataValue& value, const TTdbDataType* type) {
  TTdbSqlVariable* variable = FParameters.Find(name);
  if (!variable) return Fail(KStmtBadParam, 50, {std::u16string(name)});
  try {
    if (!type) {
      if (!variable->GetDataType()) variable->SetDataType(TTdbDataType::GetNullType(6));
      TTdbValue null;
      variable->GetDataType()->GetNullableType(true)->SetNull(*null);
      variable->SetValue(*null, variable->GetDataType()->GetNullableType(true));
    } else {
      variable->SetValue(value, type);
    }
    return 0;
  } catch (const ETdbEngine& e) {
    return Fail(KStmtParamConversion, e);
  }
}

// ---- Life cycle.

int16_t TTdbStatement::PrepareCommand(TTdbCommand& command) {
  int16_t result;
  try {
    // Parameters are declared before Prepare. Engine and standard exceptions both become a
    // negative result. SetPrepared records the outcome, so Execute prepares again only the
    // commands that are not prepared.
    command.DeclareParameters();
    result = command.Prepare();
  } catch (const ETdbEngine& e) {
    result = Fail(KStmtPrepareError, e);
  } catch (const std::exception& e) {
    result = Fail(-102, 52, {TdbUtf8ToUtf16(e.what())});
  }
  command.SetPrepared(result >= 0);
  return result;
}

// Stops after the first definition. For "CREATE TABLE t ...; SELECT * FROM t", only the CREATE is
// prepared here. Any failure unprepares all commands.
int16_t TTdbStatement::Prepare() {
  Unprepare();
  // Commands after a definition may name the table it makes: they are prepared
  // when their turn comes in the first execution.
  for (auto& command : FCommands) {
    int16_t result = PrepareCommand(*command);
    if (result < 0) {
      Unprepare();
      return result;
    }
    if (command->IsDefinition()) break;
  }
  // Set even when later commands are still unprepared, because Execute prepares those in turn.
  FPrepared = true;
  return 0;
}

void TTdbStatement::Unprepare() {
  for (auto& command : FCommands) command->Unprepare(), command->SetPrepared(false);
  FPrepared = false;
  FResultRltnIdx = 0;
  FResultIndexNo = KNoLiveIndex;
  FResult.reset();
  FLiveBaseRltnIdx = 0;
  FLiveRecords.clear();
  ReleaseResultTable();
  // After the result state is dropped, the catalog closes the tables no longer needed.
  FCatalog.CloseUnneededTables(true, false);
}

// Stores the rows, and an index above 0 names the table they come from. The weak alive token lets
// later code see whether that table has been closed. Live rows are cleared, so a result is either
// rows or a live record list.
void TTdbStatement::SetResult(std::shared_ptr<const TTdbQueryRows> rows, int16_t rltnIdx, uint8_t indexNo) {
  FResult = std::move(rows);
  FResultRltnIdx = rltnIdx;
  FResultIndexNo = indexNo;
  TTdbRelation* table = rltnIdx > 0 ? FCatalog.GetRelation(TTdbRltnIdx(rltnIdx)) : nullptr;
  FResultTableAlive = table ? table->GetAliveToken() : std::weak_ptr<const bool>();
  FLiveBaseRltnIdx = 0;
  FLiveRecords.clear();
  FLiveOrder.clear();
}

void TTdbStatement::SetLiveRows(int16_t baseRltnIdx, std::vector<int32_t> recordNos, std::u16string order) {
  // Clears any stored rows first, then points the alive token at the base table.
  SetResult(nullptr, 0, KNoLiveIndex);
  FLiveBaseRltnIdx = baseRltnIdx;
  TTdbRelation* base = baseRltnIdx > 0 ? FCatalog.GetRelation(TTdbRltnIdx(baseRltnIdx)) : nullptr;
  FResultTableAlive = base ? base->GetAliveToken() : std::weak_ptr<const bool>();
  FLiveRecords = std::move(recordNos);
  FLiveOrder = std::move(order);
}

bool TTdbStatement::HasQuery() const {
  return std::any_of(FCommands.begin(), FCommands.end(), [](const auto& c) { return c->IsQuery(); });
}

// Written (or managed) relations are write locked and not also read locked.
void TTdbStatement::CollectLocks() {
  // Writes are gathered first so that reads can leave them out. If command A writes 3 and command
  // B reads 3 and 5, the write list is {3} and the read list is {5}. The linear search keeps each
  // index once.
  auto has = [](const TTdbRltnIdxVector& v, int16_t r) { return std::find(v.begin(), v.end(), r) != v.end(); };
  FWriteLocks.Relations.clear();
  FReadLocks.Relations.clear();
  for (auto& command : FCommands)
    for (int16_t r : command->GetWriteRelations())
      if (!has(FWriteLocks.Relations, r)) FWriteLocks.Relations.push_back(r);
  for (auto& command : FCommands)
    for (int16_t r : command->GetReadRelations())
      if (!has(FWriteLocks.Relations, r) && !has(FReadLocks.Relations, r)) FReadLocks.Relations.push_back(r);
  // The table pointers are taken now, so ReleaseLocks can tell whether a slot still holds the same
  // table.
  for (TLockSet* locks : {&FWriteLocks, &FReadLocks}) {
    locks->Tables.clear();
    // An index of zero or below gets a null table, and ReleaseLocks then drops that index.
    for (int16_t r : locks->Relations) locks->Tables.push_back(r > 0 ? FCatalog.GetRelation(TTdbRltnIdx(r)) : nullptr);
  }
}

// A definition may close a locked table and open another in its slot: the locks
// go back only to the tables that took them.
int16_t TTdbStatement::ReleaseLocks(TLockSet& locks, bool write) {
  size_t kept = 0;
  // Compacts in place and keeps the order. With {3, 4}, where a definition replaced the table in
  // slot 4, only 3 is released.
  for (size_t i = 0; i < locks.Relations.size(); ++i) {
    int16_t r = locks.Relations[i];
    if (r > 0 && FCatalog.GetRelation(TTdbRltnIdx(r)) == locks.Tables[i]) locks.Relations[kept++] = r;
  }
  locks.Relations.resize(kept);
  // Only the write release can fail the call, and the read release result is not kept.
  if (write) return FCatalog.ReleaseWriteLocks(locks.Relations);
  FCatalog.ReleaseReadLocks(locks.Relations);
  return 0;
}

namespace {

// A command's error kept while the tables' writes end, which record their own.
struct TErrorRecord {
  int16_t Code = 0;
  std::u16string Message, Line;
  uint16_t Position = 0;

  // A snapshot of the current last error, taken before a later call overwrites it.
  static TErrorRecord Of(const TTdbServices& services) {
    return {services.GetLastErrorCode(), services.GetLastErrorMsg(), services.GetLastErrorLine(),
            services.GetLastErrorPos()};
  }
  // Records this error again, `detail` (a later failure's text) after its text.
  void RestoreWith(TTdbServices& services, const std::u16string& detail) const {
    // Message "X failed" with detail "disk full" becomes "X failed. disk full".
    const std::u16string text = detail.empty() ? Message : Message + u". " + detail;
    services.SetLastErrorMsgPos(Code, text, Position, Line);
  }
};

}  // namespace

// Needs Prepare first. It takes the write locks, then the read locks, and gives the write locks
// back if the read locks fail. Commands run in order and stop at the first failure. Their results
// are summed, and read locks are released before write locks.
int32_t TTdbStatement::Execute() {
  TTdbServices& services = GetServices();
  services.ClearLastError();
  if (!FPrepared) return KStmtNotPrepared;
  CollectLocks();
  if (FCatalog.AcquireWriteLocks(FWriteLocks.Relations) < 0) return KStmtLocksFailed;
  if (FCatalog.AcquireReadLocks(FReadLocks.Relations) < 0) {
    FCatalog.ReleaseWriteLocks(FWriteLocks.Relations);
    return KStmtLocksFailed;
  }
  // Summed in 64 bits, so two results of 2,000,000,000 give 4,000,000,000, which is clamped to
  // 2147483647 at the end.
  int64_t sum = 0;
  bool failed = false;
  for (auto& command : FCommands) {
    // Commands held back by Prepare after a definition are prepared here, after the earlier
    // commands have run.
    int32_t result = command->GetPrepared() ? 0 : PrepareCommand(*command);
    if (result < 0) {
      failed = true;
      break;
    }
    try {
      result = command->Execute();
    } catch (const ETdbEngine& e) {
      services.SetLastError(e);
      result = KStmtExecError;
    } catch (const std::exception& e) {
      services.SetLastError(52, {TdbUtf8ToUtf16(e.what())});
      result = KStmtExecError;
    }
    if (result < 0) {
      failed = true;
      break;
    }
    sum += result;
  }
  ReleaseLocks(FReadLocks, false);
  // A shared table's changes are written as its lock is given up: a statement whose
  // data did not reach the file fails with the write error. One that failed already
  // keeps its own error, the write error added to its text.
  const TErrorRecord own = failed ? TErrorRecord::Of(services) : TErrorRecord{};
  // The error was taken before this release, which may record its own. If nothing failed before,
  // the write error stays as recorded.
  if (ReleaseLocks(FWriteLocks, true) < 0) {
    if (own.Code != 0) own.RestoreWith(services, services.GetLastErrorMsg());
    failed = true;
  }
  if (failed) return KStmtExecError;
  return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

// Gives the result set of the last query command, or null when there is none.
TTdbResultSet* TTdbStatement::GetResultSet() const {
  for (auto it = FCommands.rbegin(); it != FCommands.rend(); ++it)
    if ((*it)->IsQuery()) return (*it)->GetResultSet();
  return nullptr;
}

}  // namespace tdb
