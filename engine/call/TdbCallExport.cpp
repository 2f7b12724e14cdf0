// Batch transfer out of a cursor through the call interface: the cursor's rows,
// in its order and filtered by a condition, copied into a new table of the
// session's database with the cursor's columns. Relies on the catalogue to make
// and open the table and on the cursor layer to walk and write rows.
#include <algorithm>
#include <vector>

#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCursor.h"
#include "TdbCursorCondition.h"
#include "TdbStatement_Commands.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int32_t kExportFailed = -204;
constexpr int16_t kUnknownColumn = -10;
constexpr int16_t kCannotCreateFile = -54;
constexpr int16_t kErrParameter = 49;
constexpr int16_t kErrUnknown = 52;
constexpr int16_t kErrExists = 72;
constexpr int16_t kErrInvalidName = 58;
constexpr int16_t kErrCanceled = 114;
constexpr int32_t kFlushEvery = 100;
constexpr int32_t kCapacity = 1000000;  // a hint the table files grow past

// Raises the engine error a failed step recorded.
[[noreturn]] void RaiseRecorded(TTdbServices& services) {
  if (std::unique_ptr<ETdbEngine> recorded = services.CreateLastErrorExc()) throw *recorded;
  throw ETdbEngine(kErrUnknown, {u"a row could not be written"});
}

// The target's columns: the cursor's, computed ones as plain values.
std::vector<TTdbNewColumn> TargetColumns(const TTdbRelation& relation) {
  std::vector<TTdbNewColumn> columns;
  for (int16_t fieldNo = 1; fieldNo <= relation.GetColumnCount(); ++fieldNo) {
    TTdbNewColumn column = CurrentColumn(*relation.GetColumnDef(fieldNo));
    if (column.Options & tcoCalculation) {
      column.Options &= ~uint32_t(tcoCalculation);
      column.Source.clear();
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// The new table, open for the export and closed after it.
class TTargetTable {
 public:
  TTargetTable(TTdbLocalSession& session, TTdbRltnIdx rltnIdx)
      : FCatalog(session.GetCatalog()), FRltnIdx(rltnIdx), FCursor(0, session, rltnIdx, u"Export_Target") {
    FCursor.Open();
  }
  ~TTargetTable() {
    FCursor.Close();
    FCatalog.CloseRelation(FRltnIdx, true, true);
  }
  TTargetTable(const TTargetTable&) = delete;
  TTargetTable& operator=(const TTargetTable&) = delete;
  TTdbCursor& Cursor() { return FCursor; }

 private:
  TTdbCatalog& FCatalog;
  TTdbRltnIdx FRltnIdx;
  TTdbCursor FCursor;
};

// Copies the source cursor's current row into the target's new row: column
// f into column map[f - 1]. Values go as they are (no text in between), memos,
// wide memos and blobs whole; a record id column numbers its rows itself.
void CopyRow(TTdbCursor& source, TTdbCursor& target, const std::vector<int16_t>& map) {
  TTdbRelation& from = source.GetRelation();
  TTdbRelation& to = target.GetRelation();
  TTdbAccessor& reader = source.GetAccessor();
  TTdbAccessor& writer = target.GetAccessor();
  const uint8_t* record = reader.GetRecordPtrExc();
  auto check = [&](int16_t result) {
    if (result < 0) RaiseRecorded(source.GetSession().GetServices());
  };
  for (int16_t fieldNo = 1; fieldNo <= from.GetColumnCount(); ++fieldNo) {
    const int16_t targetNo = map[size_t(fieldNo - 1)];
    switch (to.GetDataType(targetNo)) {
      case ctRecordId: break;
      case ctMemo: {
        std::u16string text;
        check(reader.GetMemo(fieldNo, text));
        if (!text.empty()) check(writer.SetMemo(targetNo, text));
        break;
      }
      case ctWideMemo: {
        std::u16string text;
        check(reader.GetWideMemo(fieldNo, text));
        if (!text.empty()) check(writer.SetWideMemo(targetNo, text));
        break;
      }
      case ctBlob: {
        std::string data;
        int16_t blobType = 0;
        check(reader.GetBlob(fieldNo, data, blobType));
        if (!data.empty()) check(writer.SetBlob(targetNo, blobType, data));
        break;
      }
      default:
        check(to.CopyField(record, *from.GetColumnDef(fieldNo), from.GetLevel(), writer.GetRecordPtr(), targetNo));
    }
  }
}

// The cipher of the exported table: the database's, so that a database made with
// a password keeps the copy enciphered; in a database without one, that of the
// table the rows come from (an enciphered table's rows are never copied out in
// plaintext), which opens with that table's key.
TTdbCatalog::TCipherChoice ExportCipher(TTdbCatalog& catalog, TTdbRelation& relation) {
  TTdbCatalog::TCipherChoice cipher = catalog.GetDefaultCipher();
  if (cipher.Method != emNone) return cipher;
  const TTdbRltnIdxSet& bases = relation.GetBaseRelations();
  for (size_t i = 1; i < bases.size(); ++i) {
    auto* source = bases.test(i) ? dynamic_cast<TTdbBaseTable*>(catalog.GetRelation(TTdbRltnIdx(i))) : nullptr;
    if (source && source->GetCryptor().GetEncryptionMethod() != emNone)
      return {source->GetCryptor().GetEncryptionMethod(), source->GetCryptor().GetKey()};
  }
  return cipher;
}

// The progress function's answer 1 asks to stop.
bool Canceled(TdbProgressCallback progress, void* userData, int32_t done, int32_t total) {
  return progress != nullptr && progress(done, total, userData) == 1;
}

}  // namespace

extern "C" {

int32_t TdbTableExportToTdb(int16_t table, const char* targetTable, const int16_t* targetColumns, int16_t columnCount,
                            const char* condition, TdbProgressCallback progress, void* userData) {
  if (table >= kRemoteHandleBase && ClassifyRemoteHandle(table) == THandleClass::Remote) return kNotSupportedRemotely;
  TTdbCursor* cursor = table > 0 && table < kRemoteHandleBase ? TTdbCursorSlots::Get(table) : nullptr;
  if (cursor == nullptr) return kTableInvalid;
  TTdbLocalSession& session = cursor->GetSession();
  TTdbServices& services = session.GetServices();
  services.ClearLastError();
  TTdbRelation& relation = cursor->GetRelation();
  const int16_t columns = relation.GetColumnCount();

  // Where each column goes: the list, or the column of the same number.
  std::vector<int16_t> map(static_cast<size_t>(columns));
  for (int16_t i = 0; i < columns; ++i) {
    map[size_t(i)] = targetColumns != nullptr && i < columnCount ? targetColumns[i] : int16_t(i + 1);
    if (map[size_t(i)] < 1 || map[size_t(i)] > columns) {
      services.SetLastError(kErrParameter, {u"TargetColumns[" + TTdbRelation::Number(i + 1) + u"]"});
      return kUnknownColumn;
    }
  }
  // A bad condition exports nothing and says why.
  std::unique_ptr<TTdbCursorCondition> filter;
  const std::u16string conditionText = FromC(condition);
  const int32_t prepared = Shield(services, kEngineError, [&]() -> int32_t {
    if (!conditionText.empty())
      filter = TTdbCursorCondition::Create(tesViruzIZA, conditionText, cursor->GetAccessor(), 0);
    return 0;
  });
  if (prepared < 0) return prepared;

  TTdbCatalog& catalog = session.GetCatalog();
  const std::u16string name = FromC(targetTable);
  // The new table belongs to the database: never a path out of it.
  if (!TTdbCatalog::IsPlainTableName(name) || TTdbCatalog::IsSystemTableName(name)) {
    services.SetLastError(kErrInvalidName, {name});
    return kCannotCreateFile;
  }
  const TTdbCatalog::TCipherChoice cipher = ExportCipher(catalog, relation);
  int16_t created = Shield(services, kEngineError, [&]() -> int16_t {
    return catalog.CreateTable(name, TargetColumns(relation), kCapacity, relation.GetLevel(), cipher.Method, cipher.Key);
  });
  if (created == -kErrExists || created == -kErrInvalidName) return kCannotCreateFile;
  if (created < 0) return kExportFailed;

  const int32_t total = cursor->GetRowCount();
  const int32_t step = std::max(total / 100, 1);
  const int32_t home = cursor->GetRecordNo();
  int32_t considered = 0, written = 0;
  bool canceled = Canceled(progress, userData, 0, total);
  const int32_t result = Shield(services, kExportFailed, [&]() -> int32_t {
    const int16_t targetIdx = catalog.OpenTable(name, cipher.Key, TTdbCatalog::RightsAllAccess, false, false, false);
    if (targetIdx <= 0) RaiseRecorded(services);
    TTargetTable target(session, TTdbRltnIdx(targetIdx));
    for (int32_t moved = canceled ? -1 : cursor->First(); moved >= 0 && !canceled; moved = cursor->MoveBy(1)) {
      ++considered;
      if (!filter || filter->Evaluate()) {
        if (target.Cursor().Append() < 0) RaiseRecorded(services);
        CopyRow(*cursor, target.Cursor(), map);
        if (target.Cursor().AppendConfirm() < 0) RaiseRecorded(services);
        if (++written % kFlushEvery == 0) target.Cursor().GetRelation().Flush(0);
      }
      if (considered % step == 0) canceled = Canceled(progress, userData, considered, total);
    }
    target.Cursor().GetRelation().Flush(0);
    return written;
  });
  if (home > 0) cursor->SetRecordNo(home);
  if (result < 0) {
    // What failed, and how far the export came.
    const std::u16string reason = services.GetLastErrorMsg();
    services.SetLastError(kErrUnknown, {reason + u". Erfolgreich exportiert: " + TTdbRelation::Number(written)});
    return kExportFailed;
  }
  if (canceled) {
    services.SetLastError(kErrCanceled, {});
    return written;
  }
  Canceled(progress, userData, considered, total);
  return written;
}

}  // extern "C"
