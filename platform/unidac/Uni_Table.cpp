// The table: fetches all rows of one server table (ordered by IndexFieldNames),
// keeps the list of rows that pass the master link and the filter, navigates over
// it, re-reads a row by key before an edit and after a post, and tells its detail
// tables whenever its current row may have changed.
#include <algorithm>
#include <cctype>
#include <functional>

#include "Uni.h"
#include "UniFilter.h"
#include "UniValues.h"

namespace unidac {
namespace {

// Quotes with backticks and doubles any backtick inside, so a`b becomes `a``b`.
std::string QuoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Splits "A;B" or "A,B" into trimmed names.
std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> out;
  std::string current;
  // Trims spaces only. Empty pieces are dropped, so "A;;B " gives A and B.
  auto flush = [&] {
    const auto first = current.find_first_not_of(' ');
    if (first != std::string::npos) {
      out.push_back(current.substr(first, current.find_last_not_of(' ') - first + 1));
    }
    current.clear();
  };
  for (char c : names) {
    if (c == ';' || c == ',') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

// Values of two fields are the same when their texts are, or their numbers.
bool SameValue(const TUniValue& a, const TUniValue& b) {
  // NULL never matches anything, not even another NULL. Texts that differ can still match as
  // numbers, as "1" and "1.0" do.
  if (!a || !b) return false;
  if (*a == *b) return true;
  const auto x = ParseFloat(*a);
  const auto y = ParseFloat(*b);
  return x && y && *x == *y;
}

// Returned by reference wherever no current value exists.
const TUniValue NullValue;

}  // namespace

TUniTable::TUniTable(TUniConnection* connection) : FConnection(connection) {}

TUniTable::~TUniTable() {
  Close();
  // Clears each detail's back pointer so that none keeps pointing at this table after it is
  // destroyed.
  for (TUniTable* detail : FDetails) detail->FMasterTable = nullptr;
}

void TUniTable::SetConnection(TUniConnection* connection) {
  Close();
  FConnection = connection;
}

void TUniTable::SetTableName(std::string name) {
  Close();
  FTableName = std::move(name);
}

void TUniTable::SetIndexFieldNames(std::string names) {
  FIndexFieldNames = std::move(names);
  // An open table queries again so that the new ORDER BY takes effect.
  if (GetActive()) Refresh();
}

void TUniTable::SetMasterSource(TUniDataSource* source) {
  FMasterSource = source;
  Relink();
}

void TUniTable::SetMasterFields(std::string names) {
  FMasterFields = std::move(names);
  Relink();
}

void TUniTable::SetDetailFields(std::string names) {
  FDetailFields = std::move(names);
  Relink();
}

void TUniTable::Relink() {
  // A closed table needs nothing here, because Open attaches to the master. An open one posts any
  // pending edit before it re-links and filters again.
  if (!GetActive()) return;
  CheckBrowseMode();
  DetachFromMaster();
  AttachToMaster();
  Rebuild(nullptr);
  NotifyDetails();
}

void TUniTable::SetFilter(std::string filter) {
  // Parsing and binding come before any assignment, so a bad text or an unknown field raises and
  // leaves the old filter in place.
  auto expression = TUniFilterExpression::Parse(filter);
  if (GetActive() && FFiltered) {
    CheckBrowseMode();
    expression->Bind(FColumns);
  }
  FFilter = std::move(filter);
  FFilterExpression = std::move(expression);
  if (GetActive() && FFiltered) {
    Rebuild(nullptr);
    NotifyDetails();
  }
}

void TUniTable::SetFiltered(bool filtered) {
  if (filtered == FFiltered) return;
  if (GetActive()) CheckBrowseMode();
  if (filtered) {
    // The expression is parsed on first need. If Bind raises, FFiltered stays unchanged.
    if (!FFilterExpression) FFilterExpression = TUniFilterExpression::Parse(FFilter);
    if (GetActive()) FFilterExpression->Bind(FColumns);
  }
  FFiltered = filtered;
  if (GetActive()) {
    Rebuild(nullptr);
    NotifyDetails();
  }
}

void TUniTable::SetActive(bool active) {
  if (active) {
    Open();
  } else {
    Close();
  }
}

std::string TUniTable::SelectText() const {
  // With table t and IndexFieldNames "A;B" this gives SELECT * FROM `t` ORDER BY `A`, `B`.
  std::string sql = "SELECT * FROM " + QuoteName(FTableName);
  const auto order = SplitNames(FIndexFieldNames);
  for (std::size_t i = 0; i < order.size(); ++i) {
    sql += (i == 0 ? " ORDER BY " : ", ") + QuoteName(order[i]);
  }
  return sql;
}

void TUniTable::BindFilter() {
  if (FFiltered && FFilterExpression) FFilterExpression->Bind(FColumns);
}

void TUniTable::Open() {
  if (GetActive()) return;
  if (!FConnection) throw EUniError(0, "Table '" + FTableName + "' has no connection");
  if (FTableName.empty()) throw EUniError(0, "No table name");
  FConnection->Connect();
  TUniResult result = FConnection->Query(SelectText());
  FColumns = std::move(result.Columns);
  FRows = std::move(result.Rows);
  // Binding the filter, checking the key fields and attaching to the master may each raise. The
  // catch then leaves the table closed, with no rows.
  try {
    BindFilter();
    KeyColumns();  // raises for an unknown key field
    // Field objects are kept for the table's lifetime, so references stay valid.
    for (std::size_t i = FFields.size(); i < FColumns.size(); ++i) {
      // The field list only grows, so a field reference taken earlier stays valid across a close
      // and an open with more columns.
      FFields.push_back(std::make_unique<TUniField>(this, i));
    }
    FState = dsBrowse;
    AttachToMaster();
  } catch (...) {
    FState = dsInactive;
    FColumns.clear();
    FRows.clear();
    throw;
  }
  // The connection registers the table only after everything has succeeded, so a failed Open
  // leaves nothing behind on the connection.
  FConnection->Attach(this);
  Rebuild(nullptr);
  NotifyDetails();
}

void TUniTable::Close() {
  if (!GetActive()) return;
  // Setting the state first makes the details see an inactive master in NotifyDetails below, so
  // their MasterLinkTest hides every row.
  FState = dsInactive;
  DetachFromMaster();
  if (FConnection) FConnection->Detach(this);
  FColumns.clear();
  FRows.clear();
  FVisible.clear();
  FEditRow.clear();
  FModified.clear();
  FCursor = 0;
  FBof = FEof = true;
  NotifyDetails();
}

void TUniTable::Refresh() {
  RequireActive();
  CheckBrowseMode();
  std::optional<TUniRow> current;
  // Copied, because FRows is replaced below. Rebuild uses this row's key to put the cursor back on
  // it.
  if (!FVisible.empty()) current = FRows[FVisible[FCursor]];
  TUniResult result = FConnection->Query(SelectText());
  const bool sameColumns =
      result.Columns.size() == FColumns.size() &&
      std::equal(FColumns.begin(), FColumns.end(), result.Columns.begin(),
                 [](const TUniColumn& a, const TUniColumn& b) {
                   return a.Name == b.Name && a.DataType == b.DataType;
                 });
  // When the columns differ in name, type or count, the table closes and opens again, and the
  // cursor returns to the first row.
  if (!sameColumns) {
    // The table was altered underneath: start over as if opened anew.
    Close();
    Open();
    return;
  }
  FRows = std::move(result.Rows);
  Rebuild(current ? &*current : nullptr);
  NotifyDetails();
}

void TUniTable::RequireActive() const {
  if (!GetActive()) throw EUniError(0, "Table '" + FTableName + "' is not open");
}

void TUniTable::CheckBrowseMode() {
  // Any navigation or relink first posts a pending edit, so it writes to the server.
  if (FState == dsEdit) Post();
}

void TUniTable::AttachToMaster() {
  TUniTable* master = FMasterSource ? FMasterSource->GetDataSet() : nullptr;
  if (!master) return;
  if (master == this) throw EUniError(0, "A table cannot be its own master");
  const auto masterFields = SplitNames(FMasterFields);
  const auto detailFields = SplitNames(FDetailFields);
  // Both lists need the same number of names, and at least one; for example, "ID" paired with
  // "MASTER_ID".
  if (masterFields.empty() || masterFields.size() != detailFields.size()) {
    throw EUniError(0, "MasterFields and DetailFields of '" + FTableName + "' do not match");
  }
  ColumnIndexes(FDetailFields);  // raises for an unknown field
  // Names on a closed master are checked only later, by MasterLinkTest.
  if (master->GetActive()) master->ColumnIndexes(FMasterFields);
  FMasterTable = master;
  master->FDetails.push_back(this);
}

void TUniTable::DetachFromMaster() {
  if (!FMasterTable) return;
  auto& details = FMasterTable->FDetails;
  details.erase(std::remove(details.begin(), details.end(), this), details.end());
  FMasterTable = nullptr;
}

std::function<bool(const TUniRow&)> TUniTable::MasterLinkTest() const {
  // A table without a master shows every row; a master that is closed or empty hides every row.
  if (!FMasterTable) return [](const TUniRow&) { return true; };
  if (!FMasterTable->GetActive() || FMasterTable->IsEmpty()) {
    return [](const TUniRow&) { return false; };
  }
  std::vector<std::pair<TUniValue, std::size_t>> pairs;  // master value, detail column
  const auto masterColumns = FMasterTable->ColumnIndexes(FMasterFields);
  const auto detailColumns = ColumnIndexes(FDetailFields);
  for (std::size_t i = 0; i < masterColumns.size(); ++i) {
    pairs.emplace_back(FMasterTable->CurrentValue(masterColumns[i]), detailColumns[i]);
  }
  // Holds the master's current values as they are now. A move of the master needs a new Rebuild,
  // which NotifyDetails triggers.
  return [pairs = std::move(pairs)](const TUniRow& row) {
    return std::all_of(pairs.begin(), pairs.end(),
                       [&](const auto& pair) { return SameValue(pair.first, row[pair.second]); });
  };
}

// The cursor goes to the first visible row. With keepRow it moves instead to the visible row whose
// key fields match, if there is one.
void TUniTable::Rebuild(const TUniRow* keepRow) {
  FVisible.clear();
  const bool filtering = FFiltered && FFilterExpression;
  const auto passesMasterLink = MasterLinkTest();
  for (std::size_t i = 0; i < FRows.size(); ++i) {
    if (passesMasterLink(FRows[i]) && (!filtering || FFilterExpression->Evaluate(FRows[i]))) {
      FVisible.push_back(i);
    }
  }
  FCursor = 0;
  FBof = true;
  FEof = FVisible.empty();
  if (!keepRow || FVisible.empty()) return;
  const auto keys = KeyColumns();
  // A table with no key fields cannot find keepRow again, so the cursor stays on the first row.
  if (keys.empty()) return;
  for (std::size_t position = 0; position < FVisible.size(); ++position) {
    const TUniRow& row = FRows[FVisible[position]];
    if (std::all_of(keys.begin(), keys.end(),
                    [&](std::size_t k) { return SameValue(row[k], (*keepRow)[k]); })) {
      FCursor = position;
      FBof = position == 0;
      return;
    }
  }
}

// Walks a copy of the list, so the list may change while details are told.
void TUniTable::NotifyDetails() {
  const std::vector<TUniTable*> details = FDetails;
  for (TUniTable* detail : details) {
    if (!detail->GetActive()) continue;
    // A pending edit in a detail is dropped, not posted, because its row may no longer be visible.
    if (detail->FState == dsEdit) detail->Cancel();
    detail->Rebuild(nullptr);
    detail->NotifyDetails();
  }
}

int TUniTable::GetRecordCount() const {
  return GetActive() ? static_cast<int>(FVisible.size()) : 0;
}

int TUniTable::GetRecNo() const {
  // Record numbers start at 1; 0 means the table is closed or has no rows.
  return GetActive() && !FVisible.empty() ? static_cast<int>(FCursor) + 1 : 0;
}

void TUniTable::First() {
  RequireActive();
  CheckBrowseMode();
  FCursor = 0;
  FBof = true;
  FEof = FVisible.empty();
  NotifyDetails();
}

void TUniTable::Last() {
  RequireActive();
  CheckBrowseMode();
  FCursor = FVisible.empty() ? 0 : FVisible.size() - 1;
  // Last sets Eof, as First sets Bof; both are true when there are no rows.
  FEof = true;
  FBof = FVisible.empty();
  NotifyDetails();
}

void TUniTable::Next() { MoveBy(1); }

void TUniTable::Prior() { MoveBy(-1); }

// Moves by at most the distance, clamped to the visible rows, and answers the steps actually
// taken. With 3 rows, cursor 1 and MoveBy(5), wanted is 6 and target is 2: it moves 1 and sets
// Eof.
int TUniTable::MoveBy(int distance) {
  RequireActive();
  CheckBrowseMode();
  if (distance == 0) return 0;
  if (FVisible.empty()) {
    FBof = FEof = true;
    return 0;
  }
  const auto last = static_cast<long long>(FVisible.size()) - 1;
  const long long wanted = static_cast<long long>(FCursor) + distance;
  const long long target = std::clamp(wanted, 0LL, last);
  const int moved = static_cast<int>(target - static_cast<long long>(FCursor));
  FCursor = static_cast<std::size_t>(target);
  FEof = distance > 0 && wanted > last;
  FBof = distance < 0 && wanted < 0;
  // Details are told only when the cursor really moved.
  if (moved != 0) NotifyDetails();
  return moved;
}

// Compares with SameValue, so "5" finds a stored "5.0" and NULL values never match. When nothing
// matches, the cursor stays put.
bool TUniTable::Locate(std::string_view fieldName, std::string_view value) {
  RequireActive();
  CheckBrowseMode();
  const std::size_t column = FieldByName(fieldName).FIndex;
  const TUniValue wanted{std::string(value)};
  for (std::size_t position = 0; position < FVisible.size(); ++position) {
    if (SameValue(FRows[FVisible[position]][column], wanted)) {
      FCursor = position;
      FBof = FEof = false;
      NotifyDetails();
      return true;
    }
  }
  return false;
}

TUniField& TUniTable::GetField(std::size_t index) {
  if (index >= FColumns.size()) throw EUniError(0, "Field index out of range");
  return *FFields[index];
}

TUniField* TUniTable::FindField(std::string_view name) {
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    if (SameFieldName(FColumns[i].Name, name)) return FFields[i].get();
  }
  return nullptr;
}

TUniField& TUniTable::FieldByName(std::string_view name) {
  if (TUniField* field = FindField(name)) return *field;
  throw EUniError(0, "Field '" + std::string(name) + "' not found in '" + FTableName + "'");
}

// Keeps the order of the names, which MasterLinkTest uses to pair master and detail columns. Any
// unknown name raises.
std::vector<std::size_t> TUniTable::ColumnIndexes(const std::string& names) const {
  std::vector<std::size_t> out;
  for (const std::string& name : SplitNames(names)) {
    const auto it = std::find_if(FColumns.begin(), FColumns.end(),
                                 [&](const TUniColumn& c) { return SameFieldName(c.Name, name); });
    if (it == FColumns.end()) {
      throw EUniError(0, "Field '" + name + "' not found in '" + FTableName + "'");
    }
    out.push_back(static_cast<std::size_t>(it - FColumns.begin()));
  }
  return out;
}

std::vector<std::size_t> TUniTable::KeyColumns() const {
  // KeyFields, when set, take precedence over the server's primary-key flags; the result may be
  // empty.
  if (!FKeyFields.empty()) return ColumnIndexes(FKeyFields);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    if (FColumns[i].PrimaryKey) out.push_back(i);
  }
  return out;
}

std::string TUniTable::KeyCondition(const TUniRow& row) const {
  const auto keys = KeyColumns();
  if (keys.empty()) {
    throw EUniError(0, "Table '" + FTableName + "' has no key fields to identify a row by");
  }
  std::string condition;
  for (std::size_t k : keys) {
    if (!condition.empty()) condition += " AND ";
    condition += QuoteName(FColumns[k].Name);
    // A NULL key part uses IS NULL, because = NULL matches no row in SQL.
    condition += row[k] ? " = " + FConnection->SqlLiteral(row[k], FColumns[k].DataType)
                        : std::string(" IS NULL");
  }
  return condition;
}

std::optional<TUniRow> TUniTable::ReadRowByKey(const TUniRow& row) {
  TUniResult result = FConnection->Query("SELECT * FROM " + QuoteName(FTableName) + " WHERE " +
                                         KeyCondition(row) + " LIMIT 1");
  // A row that is gone, or a change in column count, counts as not found.
  if (result.Rows.empty() || result.Columns.size() != FColumns.size()) return std::nullopt;
  return std::move(result.Rows.front());
}

const TUniValue& TUniTable::CurrentValue(std::size_t column) const {
  if (!GetActive() || FVisible.empty() || column >= FColumns.size()) return NullValue;
  // While editing, values come from the edit buffer, not from the fetched row.
  if (FState == dsEdit) return FEditRow[column];
  return FRows[FVisible[FCursor]][column];
}

void TUniTable::Edit() {
  RequireActive();
  if (FState == dsEdit) return;
  if (FVisible.empty()) throw EUniError(0, "Cannot edit: table '" + FTableName + "' is empty");
  const std::size_t index = FVisible[FCursor];
  // Re-reads the row from the server, so the edit starts from its current values; a row that was
  // deleted raises.
  auto fresh = ReadRowByKey(FRows[index]);
  if (!fresh) {
    throw EUniError(0, "Record not found or changed by another user in '" + FTableName + "'");
  }
  FRows[index] = std::move(*fresh);
  FEditRow = FRows[index];
  FModified.assign(FColumns.size(), false);
  FState = dsEdit;
}

void TUniTable::Post() {
  if (FState != dsEdit) return;
  const std::size_t index = FVisible[FCursor];
  std::string assignments;
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    // Only columns assigned since Edit appear in the SET list; with none, no UPDATE is sent.
    if (!FModified[i]) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += QuoteName(FColumns[i].Name) + " = " +
                   FConnection->SqlLiteral(FEditRow[i], FColumns[i].DataType);
  }
  if (!assignments.empty()) {
    // WHERE uses the key of the row as fetched, so changing a key field still updates the original
    // row.
    FConnection->ExecSQL("UPDATE " + QuoteName(FTableName) + " SET " + assignments + " WHERE " +
                         KeyCondition(FRows[index]));
    // The re-read looks up the new key values. If it finds nothing, the edit buffer stands in as
    // the row.
    auto fresh = ReadRowByKey(FEditRow);
    FRows[index] = fresh ? std::move(*fresh) : FEditRow;
  }
  FState = dsBrowse;
  FEditRow.clear();
  FModified.clear();
  const TUniRow posted = FRows[index];
  // The posted row may now fail the filter or the master link. Rebuild then keeps the cursor on it
  // by key, or falls back to the first row.
  Rebuild(&posted);
  NotifyDetails();
}

void TUniTable::Cancel() {
  if (FState != dsEdit) return;
  // FRows keeps the values Edit re-read from the server; only the buffer is dropped.
  FState = dsBrowse;
  FEditRow.clear();
  FModified.clear();
}

std::unique_ptr<TUniBlobStream> TUniTable::CreateBlobStream(TUniField& field,
                                                            TBlobStreamMode mode) {
  RequireActive();
  if (field.FTable != this) throw EUniError(0, "The field belongs to another table");
  if (mode != bmRead) throw EUniError(0, "Only read blob streams are supported");
  const auto bytes = field.GetAsBytes();
  // The stream owns a copy of the bytes, so later moves or edits of the table do not change what
  // it reads.
  return std::make_unique<TUniBlobStream>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace unidac
