// Tables of the engine as external tables (see TdbExtTdbTable.h). Relies on the
// catalogue to create and open tables and on accessors to walk and append rows.
#include "TdbExtTdbTable.h"

#include "TdbCursor.h"
#include "TdbExchangeValues.h"
#include "TdbStatement_Commands.h"

namespace tdb {

// Close can raise when the final flush fails; the destructor swallows that so the object is still
// destroyed.
TExtTdbTable::~TExtTdbTable() {
  try {
    Close();
  } catch (...) {
    // A failed export already reported its error.
  }
}

// Takes the last error of the services of the relation this object opened, or else of FRelation,
// and adds its message after `what`. The services' own error code is kept when it is positive.
void TExtTdbTable::RaiseRecorded(std::u16string_view what) {
  TTdbServices& services = FCatalog.GetRelation(FRltnIdx) ? FCatalog.GetRelation(FRltnIdx)->GetServices()
                                                           : FRelation->GetServices();
  std::u16string reason = services.GetLastErrorMsg();
  throw ETable(std::u16string(what) + (reason.empty() ? u"" : u" " + reason),
               services.GetLastErrorCode() > 0 ? services.GetLastErrorCode() : ETable::KExternalTableError);
}

// Columns are numbered from 1 here. A calculated column loses its flag and its source expression,
// so the new table stores the computed values as plain data.
void TExtTdbTable::CopyTdbStructure(TTdbRelation& relation) {
  for (int16_t fieldNo = 1; fieldNo <= relation.GetColumnCount(); ++fieldNo) {
    TTdbNewColumn column = CurrentColumn(*relation.GetColumnDef(fieldNo));
    if (column.Options & tcoCalculation) {
      column.Options &= ~uint32_t(tcoCalculation);
      column.Source.clear();
    }
    FColumnDefs.push_back(std::move(column));
  }
}

// Until Open has set FRelation, the counts, names, types and widths come from the column
// definitions for the table to be created.
int32_t TExtTdbTable::GetColumnCount() { return FRelation ? FRelation->GetColumnCount() : int32_t(FColumnDefs.size()); }

std::u16string TExtTdbTable::GetColumnName(int32_t index) {
  if (!FRelation) return FColumnDefs.at(size_t(index)).Name;
  TTdbFieldSpec spec;
  // The external table numbers columns from 0 and the relation numbers fields from 1, so index 0
  // is field 1.
  if (!FRelation->GetFieldSpec(int16_t(index + 1), spec)) Raise(TdbFormat(u"there is no column %d", {index + 1}));
  return spec.Name;
}

int16_t TExtTdbTable::GetColumnType(int32_t index) {
  if (!FRelation) return FColumnDefs.at(size_t(index)).Type;
  return FRelation->GetDataType(int16_t(index + 1));
}

int32_t TExtTdbTable::GetColumnWidth(int32_t index) {
  if (!FRelation) return FColumnDefs.at(size_t(index)).Size;
  TTdbFieldSpec spec;
  FRelation->GetFieldSpec(int16_t(index + 1), spec);
  return spec.Param;
}

int64_t TExtTdbTable::GetSize() {
  if (!FAccessor) return 0;
  const int32_t count = FAccessor->GetRecordCount();
  // A negative count from the accessor means it gives none, and the relation's own record count is
  // used instead.
  return count >= 0 ? count : FRelation->GetRecordCount();
}

std::u16string TExtTdbTable::GetRowPlace() { return TdbFormat(u"row %d", {FRowsPassed + (FEof ? 0 : 1)}); }

void TExtTdbTable::Open() {
  // Closing first lets the same object be opened again; the row count and end flag restart either
  // way.
  Close();
  FRowsPassed = 0;
  FEof = true;
  // A cursor's accessor is cloned so that walking it leaves the cursor's own position alone.
  // FRltnIdx stays 0, so Close will not close the cursor's relation.
  if (FCursor) {
    FRelation = &FCursor->GetRelation();
    FAccessor = TTdbAccessor::CreateClone(FCursor->GetAccessor());
    return;
  }
  // When writing, the table is always created first; a negative result is the error code with its
  // sign flipped.
  if (FWriting) {
    const int16_t created =
        FCatalog.CreateTable(FTableName, FColumnDefs, KCapacity, FTableLevel, FMethod, FCipherKey);
    if (created < 0) throw ETable(u"Could not create ZazuzEV table \"" + FTableName + u"\".", int16_t(-created));
  }
  const int16_t open = FCatalog.FindRltnIdx(FTableName);
  // A table the catalogue already has open is reused when reading, and FRltnIdx stays 0 so Close
  // leaves it open. Writing always opens the table with the cipher key and records the index so
  // that Close closes it.
  if (open > 0 && !FWriting) {
    FRelation = FCatalog.GetRelation(TTdbRltnIdx(open));
  } else {
    const int16_t opened = FCatalog.OpenTable(FTableName, FWriting ? FCipherKey : FKey, TTdbCatalog::RightsAllAccess,
                                              false, false, false);
    if (opened <= 0) {
      FRelation = nullptr;
      throw ETable(u"Could not open ZazuzEV table \"" + FTableName + u"\".", int16_t(opened < 0 ? -opened : 37));
    }
    FRltnIdx = TTdbRltnIdx(opened);
    FRelation = FCatalog.GetRelation(FRltnIdx);
  }
  FAccessor = std::make_unique<TTdbAccessor>(*FRelation, FWriting ? u"Export_Target" : u"Import_Source");
  // The write lock taken here is held until EndWrite in Close.
  if (FWriting && FRelation->WaitWrite() < 0) RaiseRecorded(u"Could not lock the table \"" + FTableName + u"\".");
}

void TExtTdbTable::Close() {
  if (!FRelation) return;
  // FRelation is cleared before anything can raise, so a repeated Close, such as the destructor's,
  // returns at once. The accessor is destroyed before the relation is released.
  TTdbRelation* relation = FRelation;
  FRelation = nullptr;
  FAccessor.reset();
  FEof = true;
  int16_t flushed = 0;
  // Only a table this object created is flushed and unlocked; a cursor's relation is never written
  // here.
  if (FWriting && !FCursor) {
    flushed = relation->Flush(0);
    relation->EndWrite();
  }
  if (FRltnIdx != 0) {
    FCatalog.TryCloseRelation(FRltnIdx, true, true);
    FRltnIdx = 0;
  }
  if (flushed < 0) throw ETable(u"Could not write the table \"" + FTableName + u"\".", int16_t(-flushed));
}

void TExtTdbTable::Step(int16_t moved) {
  // A non-negative result means a row was reached. Record-not-found marks the end of the rows, and
  // any other negative result raises.
  if (moved >= 0) {
    FEof = false;
    ++FRowsPassed;
    return;
  }
  FEof = true;
  if (moved != -TdbErrRecordNotFound) RaiseRecorded(u"Could not read the table \"" + FTableName + u"\".");
}

void TExtTdbTable::First() {
  FRowsPassed = 0;
  Step(FAccessor->First());
}

void TExtTdbTable::Next() { Step(FAccessor->Next()); }

const std::u16string& TExtTdbTable::GetFieldString(int32_t column) {
  FField.clear();
  // At the end, or for a column outside the table, the text is empty, the same as a NULL value's
  // exchange text.
  if (!FEof && column >= 0 && column < GetColumnCount()) FField = ExchangeText(*FAccessor, int16_t(column + 1));
  return FField;
}

void TExtTdbTable::Append() {
  if (FAccessor->Append() < 0) RaiseRecorded(u"Could not append to table \"" + FTableName + u"\".");
}

void TExtTdbTable::SetFieldString(int32_t column, std::u16string_view text) {
  StoreExchangeText(*FAccessor, int16_t(column + 1), text);
}

bool TExtTdbTable::CopyRowFrom(TTdbAccessor& source, const std::vector<int16_t>& map) {
  // Position i of `map` is source field i+1 and holds the target field number. Failures raise, so
  // the result is always true.
  for (size_t i = 0; i < map.size(); ++i) CopyExchangeValue(source, int16_t(i + 1), *FAccessor, map[i]);
  return true;
}

void TExtTdbTable::Post() {
  if (FAccessor->Post() < 0) RaiseRecorded(u"Could not post to table \"" + FTableName + u"\".");
}

void TExtTdbTable::Flush() {
  // Flushing writes only a table opened for writing; otherwise nothing happens.
  if (FRelation && FWriting && FRelation->Flush(0) < 0) RaiseRecorded(u"Could not write the table \"" + FTableName + u"\".");
}

}  // namespace tdb
