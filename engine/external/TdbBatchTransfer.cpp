// The export and import loops of every external format (see TdbBatchTransfer.h).
// Relies on the cursor layer for the rows and their conditions, on accessors of
// its own for reading and writing, and on the catalogue for transactions.
#include "TdbBatchTransfer.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "TdbCursor.h"
#include "TdbCursorCondition.h"
#include "TdbDataPrivate.h"
#include "TdbExchangeValues.h"
#include "TdbExtTdbTable.h"

namespace tdb {

namespace {

constexpr int16_t KErrUnknown = 52;
constexpr int16_t KErrReadOnly = 34;
constexpr int16_t KErrCanceled = 114;
constexpr int32_t KFlushEvery = 100;
constexpr int32_t KConditionFailed = -100;

// The message and code of whatever a row's transfer raised.
struct TFailure {
  std::u16string Message;
  int16_t Code = KErrUnknown;
};

template <class F>
bool Guarded(TFailure& failure, F f) {
  try {
    f();
    return true;
  } catch (const ETable& e) {
    failure = {e.GetMessage(), e.GetErrorCode()};
  } catch (const ETdbEngine& e) {
    failure = {e.GetMessage(), e.GetCode()};
  } catch (const Exception& e) {
    failure = {e.GetMessage(), KErrUnknown};
  } catch (const std::bad_alloc&) {
    failure = {u"out of memory", KErrUnknown};
  }
  return false;
}

// Raises the engine error a failed accessor step recorded.
void Check(TTdbServices& services, int16_t result) {
  if (result >= 0) return;
  if (std::unique_ptr<ETdbEngine> recorded = services.CreateLastErrorExc()) throw *recorded;
  throw ETdbEngine(KErrUnknown, {u"a row could not be written"});
}

std::u16string Count(int64_t n) { return TdbUtf8ToUtf16(std::to_string(n)); }

// The record id a text gives, for a kept id.
int32_t IdOf(std::u16string_view text, std::u16string_view column) {
  const std::string digits(text.begin(), text.end());
  int32_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size() || id <= 0)
    throw ETdbEngine(44, u"column \"" + std::u16string(column) + u"\" takes a record id, not \"" +
                             std::u16string(text) + u"\"");
  return id;
}

}  // namespace

TColumnList DeclareExportColumns(TTdbCursor& cursor, TExternalTable& target) {
  TTdbRelation& relation = cursor.GetRelation();
  TColumnList columns;
  for (int16_t fieldNo = 1; fieldNo <= relation.GetColumnCount(); ++fieldNo) {
    TTdbFieldSpec spec;
    relation.GetFieldSpec(fieldNo, spec);
    if (spec.FldType == ctGuid) target.AddColumn(spec.Name, ctString, 38);
    else target.AddColumn(spec.Name, spec.FldType, spec.Param);
    columns.push_back(fieldNo);
  }
  return columns;
}

TColumnList MapColumnsByName(TTdbRelation& relation, TExternalTable& source, std::vector<std::u16string>* unmatched) {
  TColumnList columns(size_t(relation.GetColumnCount()), 0);
  std::vector<bool> taken(size_t(source.GetColumnCount()), false);
  for (int16_t fieldNo = 1; fieldNo <= relation.GetColumnCount(); ++fieldNo) {
    TTdbFieldSpec spec;
    relation.GetFieldSpec(fieldNo, spec);
    for (int32_t c = 0; c < source.GetColumnCount(); ++c) {
      if (taken[size_t(c)] || !data::EqualsNoCase(source.GetColumnName(c), spec.Name)) continue;
      columns[size_t(fieldNo - 1)] = int16_t(c + 1);
      taken[size_t(c)] = true;
      break;
    }
  }
  if (unmatched)
    for (int32_t c = 0; c < source.GetColumnCount(); ++c)
      if (!taken[size_t(c)]) unmatched->push_back(source.GetColumnName(c));
  return columns;
}

TColumnList MapColumnsByNumber(TTdbRelation& relation, TExternalTable& source) {
  TColumnList columns(size_t(relation.GetColumnCount()), 0);
  for (size_t i = 0; i < columns.size() && int32_t(i) < source.GetColumnCount(); ++i) columns[i] = int16_t(i + 1);
  return columns;
}

// ---- Export.

int32_t ExportRows(TTdbCursor& cursor, TExternalTable& target, const TColumnList& columns,
                   std::u16string_view condition, const TTdbProgressFunc& progress) {
  TTdbServices& services = cursor.GetSession().GetServices();
  services.ClearLastError();
  // The cursor's order, range and filter, walked without moving the cursor.
  std::unique_ptr<TTdbAccessor> reader = TTdbAccessor::CreateClone(cursor.GetAccessor());
  std::unique_ptr<TTdbCursorCondition> filter;
  TFailure failure;
  if (!condition.empty() &&
      !Guarded(failure, [&] { filter = TTdbCursorCondition::Create(tesViruzIZA, condition, *reader, 0); })) {
    services.SetLastError(ETdbEngine::CreateMsg(failure.Code, failure.Message));
    return KConditionFailed;
  }
  auto ask = [&](int32_t done, int32_t total) { return progress && progress(done, total) == 1; };
  const int32_t total = std::max(reader->GetRecordCount(), 0);
  const int32_t step = std::max(total / 100, 1);
  int32_t considered = 0, written = 0;
  bool canceled = false;
  const bool done = Guarded(failure, [&] {
    target.SetWriting(true);
    target.Open();
    canceled = ask(0, total);
    for (int16_t moved = canceled ? -1 : reader->First(); moved >= 0 && !canceled; moved = reader->Next()) {
      ++considered;
      if (!filter || filter->Evaluate()) {
        target.Append();
        if (!target.CopyRowFrom(*reader, columns))
          for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i] > 0) target.SetFieldString(columns[i] - 1, ExchangeText(*reader, int16_t(i + 1)));
        target.Post();
        if (++written % KFlushEvery == 0) target.Flush();
      }
      if (considered % step == 0) canceled = ask(considered, total);
    }
    target.Close();
  });
  if (!done) {
    TFailure ignored;  // the first failure is the one reported
    Guarded(ignored, [&] { target.Close(); });
    services.SetLastError(KErrUnknown, {failure.Message + u". Erfolgreich exportiert: " + Count(written)});
    return KExportFailed;
  }
  if (canceled) {
    services.SetLastError(KErrCanceled, {});
    return written;
  }
  ask(considered, total);
  return written;
}

// ---- Import.

namespace {

// One import: the table written, the source read, and how a row is stored.
class TImport {
 public:
  TImport(TTdbCursor& cursor, TExternalTable& source, TTdbBatchMode mode, const TColumnList& columns, bool keepIds)
      : FRelation(cursor.GetRelation()),
        FServices(cursor.GetSession().GetServices()),
        FSource(source),
        FMode(mode),
        FColumns(columns),
        FKeepIds(keepIds),
        FWriter(FRelation, u"Import_Target") {
    const TTdbAccessor& walked = cursor.GetAccessor();
    if (walked.GetAccessType() == tatIndex) FIndexNo = walked.GetIndexNo();
  }

  // Update and delete find rows by key; append-update too where there is one
  // (without, no row matches and every row is added).
  bool NeedsKey() const { return FMode == tbmUpdate || FMode == tbmDelete; }
  bool HasKey() const { return FIndexNo.has_value(); }
  int32_t GetImported() const { return FImported; }
  const std::u16string& GetLastText() const { return FLastText; }

  // Stores the source's current row as the mode says.
  void Row() {
    if (FMode == tbmAppend || FMode == tbmCopy || !HasKey()) return Append();
    const bool found = Locate();
    switch (FMode) {
      case tbmUpdate:
        if (found) Edit();
        break;
      case tbmAppendUpdate:
        if (found) Edit();
        else Append();
        break;
      default:
        if (found) {
          Check(FServices, FWriter.DeleteRecord());
          ++FImported;
        }
    }
  }

  // Deletes every row of the table.
  void DeleteAll() {
    for (int16_t at = FWriter.First(); at >= 0; at = FWriter.First()) Check(FServices, FWriter.DeleteRecord());
  }

  // Leaves a row that failed half stored.
  void Abandon() {
    if (FWriter.GetEditState() != esBrowse) FWriter.Cancel();
  }

 private:
  const std::u16string& Text(int16_t external) {
    FLastText = FSource.GetFieldString(external - 1);
    return FLastText;
  }

  void Fill() {
    TTdbAccessor* row = FSource.GetRowAccessor();
    for (size_t i = 0; i < FColumns.size(); ++i) {
      const int16_t external = FColumns[i], fieldNo = int16_t(i + 1);
      if (external <= 0) continue;
      if (FRelation.GetDataType(fieldNo) == ctRecordId) {
        if (FKeepIds) Check(FServices, FWriter.SetRecordId(IdOf(Text(external), FRelation.GetColumnDef(fieldNo)->GetName())));
        continue;
      }
      if (row) CopyExchangeValue(*row, external, FWriter, fieldNo);
      else StoreExchangeText(FWriter, fieldNo, Text(external));
    }
  }

  void Append() {
    Check(FServices, FWriter.Append());
    Fill();
    Check(FServices, FWriter.Post());
    ++FImported;
  }

  // Changes the located record: the mapped columns take the row's values, the
  // others keep theirs.
  void Edit() {
    Check(FServices, FWriter.Edit());
    Fill();
    Check(FServices, FWriter.Post());
    ++FImported;
  }

  // Stands the writer on the record whose key the row gives: whether there is one.
  bool Locate() {
    FKey.assign(size_t(FRelation.GetRecordSize()), 0);
    Check(FServices, FRelation.InitRecord(FKey.data(), false));
    for (size_t i = 0; i < FColumns.size(); ++i) {
      const int16_t external = FColumns[i], fieldNo = int16_t(i + 1);
      if (external <= 0) continue;
      const int16_t type = FRelation.GetDataType(fieldNo);
      if (type == ctMemo || type == ctWideMemo || type == ctBlob || type == ctRecordId || type == ctRelation) continue;
      const std::u16string& text = Text(external);
      if (!text.empty()) Check(FServices, FRelation.SetAsStringW(FKey.data(), fieldNo, text));
    }
    return FWriter.LocateRecord(FKey.data(), *FIndexNo) == 0;
  }

  TTdbRelation& FRelation;
  TTdbServices& FServices;
  TExternalTable& FSource;
  TTdbBatchMode FMode;
  const TColumnList& FColumns;
  bool FKeepIds;
  TTdbAccessor FWriter;
  std::optional<TTdbIndexNo> FIndexNo;
  std::vector<uint8_t> FKey;
  std::u16string FLastText;
  int32_t FImported = 0;
};

}  // namespace

int32_t ImportRows(TTdbCursor& cursor, TExternalTable& source, TTdbBatchMode mode, const TColumnList& columns,
                   std::u16string_view condition, bool keepIds, const TTdbProgressFunc& progress,
                   int32_t& problemCount) {
  problemCount = 0;
  TTdbServices& services = cursor.GetSession().GetServices();
  TTdbCatalog& catalog = cursor.GetCatalog();
  TTdbRelation& relation = cursor.GetRelation();
  services.ClearLastError();
  auto close = [&] {
    TFailure ignored;
    Guarded(ignored, [&] { source.Close(); });
  };
  auto refuse = [&](int16_t code, std::u16string text, int32_t result) {
    close();
    services.SetLastError(ETdbEngine::CreateMsg(code, std::move(text)));
    return result;
  };
  if (relation.GetReadOnly()) {
    close();
    services.SetLastError(KErrReadOnly, {});
    return KTableReadOnly;
  }
  if (auto* table = dynamic_cast<TExtTdbTable*>(&source); table && table->GetRelation() == &relation)
    return refuse(KErrUnknown, u"A table cannot be imported into itself", KImportFailed);
  if (!condition.empty())
    return refuse(KErrUnknown, u"An import takes no condition; filter the rows of its source instead", KImportFailed);
  TImport import(cursor, source, mode, columns, keepIds);
  if (import.NeedsKey() && !import.HasKey())
    return refuse(KErrUnknown,
                  u"Updating or deleting by key needs the table to be walked along an index (the key of the rows)",
                  KImportFailed);

  // A copy replaces the table's rows: in a transaction of its own, so that a
  // failure puts them back.
  const bool ownTransaction = mode == tbmCopy && services.GetIsolationLevel() == tilNone;
  if (ownTransaction && catalog.BeginTransaction() < 0) return refuse(services.GetLastErrorCode(), services.GetLastErrorMsg(), KImportFailed);
  auto ask = [&](int64_t done, int64_t total) {
    return progress && progress(int32_t(std::min<int64_t>(done, INT32_MAX)), int32_t(std::min<int64_t>(total, INT32_MAX))) > 0;
  };
  bool canceled = false;
  TFailure failure;
  bool locked = false;
  const bool done = Guarded(failure, [&] {
    Check(services, relation.WaitWrite());
    locked = true;
    // Row by row, so that the transaction can put them back.
    if (mode == tbmCopy) import.DeleteAll();
    const int64_t total = source.GetSize();
    canceled = ask(0, total);
    for (source.First(); !source.Eof() && !canceled; source.Next()) {
      try {
        import.Row();
      } catch (const ETdbEngine& e) {
        // Where in the source the row stands; the reader's own failures say it already.
        throw ETdbEngine::CreateMsg(e.GetCode(),
                                    source.GetDisplayName() + u": " + source.GetRowPlace() + u", " + e.GetMessage());
      }
      canceled = ask(source.GetPosition(), total);
    }
  });
  if (!done) import.Abandon();
  if (locked) {
    // The rows stored so far are written, those before a failure too; inside a
    // transaction its commit writes them (or its rollback drops them).
    if (services.GetIsolationLevel() == tilNone && relation.Flush(0) < 0 && done)
      failure = {services.GetLastErrorMsg(), services.GetLastErrorCode()};
    relation.EndWrite();
  }
  close();
  const bool failed = !done || !failure.Message.empty();
  if (ownTransaction && catalog.EndTransaction(!failed && !canceled) < 0 && !failed)
    return refuse(services.GetLastErrorCode(), services.GetLastErrorMsg(), KImportFailed);
  if (failed) {
    ++problemCount;
    services.SetLastError(ETdbEngine::CreateMsg(
        failure.Code, failure.Message + u". Erfolgreich importiert: " + Count(import.GetImported()) + u", Feld: " +
                          import.GetLastText()));
    return KImportFailed;
  }
  if (canceled) {
    services.SetLastError(KErrCanceled, {});
    return KImportFailed;
  }
  if (progress) progress(100, 100);
  return import.GetImported();
}

}  // namespace tdb
