// The parts of the dataset framework around the dataset itself: the database
// error, date-time conversions, field type names, field definitions, data sources,
// data links and connections.
#include "DB.h"

#include <algorithm>
#include <cmath>

namespace db {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int32_t kDateDelta = 693594;  // days from 1.1.0001 to 30.12.1899, 1-based

constexpr std::int64_t kUnixToDelphiDays = 25569;  // 1970-01-01 as a TDateTime

}  // namespace

// Howard Hinnant's civil-day algorithms.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01, which gives 0. March starts the year, so January and February
  // belong to the previous year and the leap day comes last. An era is a 400-year cycle of 146097
  // days, and subtracting 399 makes the division round down for negative years. For 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, so 584388+135080-719468=0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: 0 gives 1970-01-01. The final (month <= 2) term adds back the year
// that March-based counting took away from January and February.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Case folding covers only ASCII a–z, so "abc" matches "ABC" but other letters must match exactly.
// Strings of different lengths never match.
bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

void DatabaseError(std::u16string_view message) { throw EDatabaseError(std::u16string(message)); }

void DatabaseErrorFmt(std::u16string_view format, std::initializer_list<tdb::TdbFormatArg> args) {
  throw EDatabaseError(tdb::TdbFormat(format, args));
}

// The millisecond total of a date-time, as the time-stamp conversions round it.
static std::int64_t TotalMs(TDateTime value) { return std::llround(value * static_cast<double>(kMsPerDay)); }

// Rounds to whole milliseconds, truncates to days, then adds kDateDelta. For example, 1.75 is
// 151200000 ms, which is 1 day, giving 693595.
std::int32_t DateTimeToDays(TDateTime value) {
  return static_cast<std::int32_t>(kDateDelta + TotalMs(value) / kMsPerDay);
}

std::int32_t DateTimeToTimeMs(TDateTime value) {
  // Takes the remainder of the absolute total, so the time of a negative value counts forward like
  // a positive one. For -1.25, the total is -108000000, the remainder is 21600000, and that is
  // 6:00.
  return static_cast<std::int32_t>(std::llabs(TotalMs(value)) % kMsPerDay);
}

// Inverse of the day count from DateTimeToDays: 693594 gives 0.0.
TDateTime DaysToDateTime(std::int32_t days) { return static_cast<double>(days - kDateDelta); }

TDateTime TimeMsToDateTime(std::int32_t ms) { return static_cast<double>(ms) / kMsPerDay; }

// One millisecond count whose day part is the kDateDelta-based day. For 1.75 it is 693595*86400000
// + 64800000.
double DateTimeToTimeStampMs(TDateTime value) {
  return static_cast<double>(DateTimeToDays(value)) * kMsPerDay + DateTimeToTimeMs(value);
}

// Splits the count back into day and time. Below day zero the fraction is subtracted, so the day's
// value and time of day round-trip with DateTimeToTimeMs. Day 693593 plus 21600000 ms gives -1.25.
TDateTime TimeStampMsToDateTime(double ms) {
  const auto total = static_cast<std::int64_t>(std::llround(ms));
  const double days = static_cast<double>(total / kMsPerDay - kDateDelta);
  const double fraction = static_cast<double>(total % kMsPerDay) / kMsPerDay;
  return days < 0 ? days - fraction : days + fraction;
}

// Adds kUnixToDelphiDays to the day number from 1970, so 1970-01-01 12:00 gives 25569.5. Before
// 30.12.1899 the day number is negative, and the time is subtracted in the same way as in
// TimeStampMsToDateTime.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  const double days =
      static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                          kUnixToDelphiDays);
  const double fraction = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / kMsPerDay;
  return days < 0 ? days - fraction : days + fraction;
}

// The day comes from the truncated millisecond total and the time from its absolute remainder.
// 25569.5 decodes to 1970-01-01 12:00:00.000.
TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts parts{};
  const std::int64_t total = TotalMs(value);
  CivilFromDays(total / kMsPerDay - kUnixToDelphiDays, parts.Year, parts.Month, parts.Day);
  std::int64_t ms = std::llabs(total) % kMsPerDay;
  parts.Ms = static_cast<int>(ms % 1000);
  ms /= 1000;
  parts.Second = static_cast<int>(ms % 60);
  ms /= 60;
  parts.Minute = static_cast<int>(ms % 60);
  parts.Hour = static_cast<int>(ms / 60);
  return parts;
}

// Any type not listed answers "Unknown".
std::u16string_view FieldTypeName(TFieldType type) {
  switch (type) {
    case ftString: return u"String";
    case ftSmallint: return u"SmallInt";
    case ftInteger: return u"Integer";
    case ftWord: return u"Word";
    case ftBoolean: return u"Boolean";
    case ftFloat: return u"Float";
    case ftCurrency: return u"Currency";
    case ftBCD: return u"BCD";
    case ftDate: return u"Date";
    case ftTime: return u"Time";
    case ftDateTime: return u"DateTime";
    case ftAutoInc: return u"AutoInc";
    case ftBlob: return u"Blob";
    case ftMemo: return u"Memo";
    case ftGraphic: return u"Graphic";
    case ftFixedChar: return u"FixedChar";
    case ftWideString: return u"WideString";
    case ftLargeint: return u"LargeInt";
    case ftGuid: return u"Guid";
    case ftWideMemo: return u"WideMemo";
    case ftByte: return u"Byte";
    case ftShortint: return u"ShortInt";
    default: return u"Unknown";
  }
}

bool IsBlobType(TFieldType type) {
  switch (type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------

TFieldDef& TFieldDefs::Add(std::u16string_view name, TFieldType type, int size, bool required) {
  // Names are compared with SameText, so adding "id" after "ID" raises the duplicate-name error.
  // FieldNo is the count after appending, which makes it 1-based: the first definition gets 1.
  if (Find(name)) DatabaseErrorFmt(SDuplicateFieldName, {name});
  auto& def = *FItems.emplace_back(std::make_unique<TFieldDef>());
  def.Name = name;
  def.DataType = type;
  def.Size = size;
  def.Required = required;
  def.FieldNo = GetCount();
  return def;
}

TFieldDef* TFieldDefs::Find(std::u16string_view name) const {
  // Answers nullptr when no name matches, with the same case-insensitive rule as IndexOf.
  const int index = IndexOf(name);
  return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)].get();
}

int TFieldDefs::IndexOf(std::u16string_view name) const {
  // A linear scan that answers the first match, or -1.
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Data sources.

TDataSource::~TDataSource() {
  // Leaves the dataset first, then detaches each link. The link's SetDataSource(nullptr) reaches
  // RemoveDataLink, which erases it from FDataLinks, so the loop runs down.
  SetDataSet(nullptr);
  while (!FDataLinks.empty()) FDataLinks.back()->SetDataSource(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  // Refuses a dataset that is already downstream of this source, which would form a cycle.
  // Otherwise it moves registration from the old dataset to the new one, then recomputes the
  // state, which tells the links.
  if (dataSet == FDataSet) return;
  if (dataSet && IsLinkedTo(dataSet)) DatabaseError(SCircularDataLink);
  if (FDataSet) FDataSet->RemoveDataSource(this);
  FDataSet = dataSet;
  if (FDataSet) FDataSet->AddDataSource(this);
  UpdateState();
}

// Depth-first search: each link's detail dataset is checked, then every source attached to that
// detail is asked in turn.
bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  for (const TDataLink* link : FDataLinks) {
    TDataSet* detail = link->GetDetailDataSet();
    if (!detail) continue;
    if (detail == dataSet) return true;
    for (TDataSource* source : detail->FDataSources)
      if (source->IsLinkedTo(dataSet)) return true;
  }
  return false;
}

void TDataSource::SetEnabled(bool value) {
  // While disabled, UpdateState reports dsInactive whatever the dataset's state.
  FEnabled = value;
  UpdateState();
}

void TDataSource::Edit() {
  // Only starts editing with AutoEdit set and the dataset in dsBrowse; in any other state nothing
  // happens.
  if (FAutoEdit && FDataSet && FDataSet->GetState() == dsBrowse) FDataSet->Edit();
}

void TDataSource::SetState(TDataSetState state) {
  // Links hear the new state before OnStateChange runs. Going from dsInactive to an active dataset
  // also sends deDataSetChange, so links pick up the records.
  if (FState == state) return;
  const TDataSetState prior = FState;
  FState = state;
  NotifyDataLinks(deUpdateState, 0);
  if (OnStateChange) OnStateChange(*this);
  if (prior == dsInactive && FDataSet && FDataSet->GetActive()) NotifyDataLinks(deDataSetChange, 0);
}

void TDataSource::UpdateState() {
  SetState(FEnabled && FDataSet ? FDataSet->GetState() : dsInactive);
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info) {
  // deUpdateState is handled even while inactive, because it can make the source active. Every
  // other event is dropped until then.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (FState == dsInactive) return;
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange: case deRecordChange: case deDataSetChange: case deDataSetScroll:
    case deLayoutChange:
      // Only field and record changes carry a TField pointer in `info`. The other events hand
      // OnDataChange a null field.
      if (OnDataChange && (event == deFieldChange || event == deRecordChange))
        OnDataChange(*this, reinterpret_cast<TField*>(info));
      else if (OnDataChange)
        OnDataChange(*this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, std::intptr_t info) { NotifyDataLinks(event, info); }

void TDataSource::NotifyDataLinks(TDataEvent event, std::intptr_t info) {
  // A link's handler may detach links; walk a copy and skip the ones gone.
  const std::vector<TDataLink*> links = FDataLinks;
  for (TDataLink* link : links)
    if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end())
      link->DataEvent(event, info);
}

void TDataSource::AddDataLink(TDataLink* link) {
  // Sets the back-pointer and lets the dataset recount buffers with the new link included before
  // the link syncs its state.
  FDataLinks.push_back(link);
  link->FDataSource = this;
  if (FDataSet) FDataSet->UpdateBufferCount();
  link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  // The reverse of AddDataLink: the link goes inactive before the dataset recounts buffers without
  // it.
  link->FDataSource = nullptr;
  std::erase(FDataLinks, link);
  link->UpdateState();
  if (FDataSet) FDataSet->UpdateBufferCount();
}

// ---------------------------------------------------------------------------
// Data links.

TDataLink::~TDataLink() {
  // A link still attached takes itself out of the source's list, so the source never holds a
  // pointer to a destroyed link.
  if (FDataSource) FDataSource->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  // Refuses a source that is reachable from this link's own detail dataset. AddDataLink sets
  // FDataSource, so the assignment here isn't repeated.
  if (source == FDataSource) return;
  if (TDataSet* detail = GetDetailDataSet(); detail && source && source->IsLinkedTo(detail))
    DatabaseError(SCircularDataLink);
  if (FDataSource) FDataSource->RemoveDataLink(this);
  if (source) source->AddDataLink(this);
}

TDataSet* TDataLink::GetDataSet() const { return FDataSource ? FDataSource->GetDataSet() : nullptr; }

void TDataLink::SetReadOnly(bool value) {
  if (FReadOnly == value) return;
  FReadOnly = value;
  UpdateState();
}

void TDataLink::SetBufferCount(int value) {
  // At least one buffer. UpdateRange runs before the dataset resizes its buffers to fit the window
  // to the new count, and again afterwards to fit the window to the new buffers.
  value = std::max(value, 1);
  if (FBufferCount == value) return;
  FBufferCount = value;
  if (FActive) {
    UpdateRange();
    GetDataSet()->UpdateBufferCount();
    UpdateRange();
  }
}

int TDataLink::GetActiveRecord() const {
  // The dataset's active record measured from the first record of this link's window.
  return FActive ? GetDataSet()->FActiveRecord - FFirstRecord : 0;
}

void TDataLink::SetActiveRecord(int value) {
  if (FActive) GetDataSet()->FActiveRecord = value + FFirstRecord;
}

int TDataLink::GetRecordCount() const {
  if (!FActive) return 0;
  // For example, 10 records, a window starting at 8 and 5 buffers answer 2.
  return std::clamp(GetDataSet()->FRecordCount - FFirstRecord, 0, FBufferCount);
}

bool TDataLink::GetBOF() const { return FActive && GetDataSet()->GetBOF(); }
bool TDataLink::GetEOF() const { return FActive && GetDataSet()->GetEOF(); }

bool TDataLink::Edit() {
  // Only asks for editing; whether it began shows in FEditing, which the state notifications
  // update.
  if (!FReadOnly && FDataSource) FDataSource->Edit();
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // FUpdating keeps RecordChanged from firing while this link's own UpdateData writes the record.
  // It is cleared on both the normal and the exception path.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

int TDataLink::MoveBy(int distance) { return FActive ? GetDataSet()->MoveBy(distance) : 0; }

void TDataLink::UpdateState() {
  // Editing needs the source in dsEdit, dsInsert or dsSetKey and the link not read-only.
  SetActive(FDataSource && FDataSource->GetState() != dsInactive);
  SetEditing(FDataSource && (FDataSource->GetState() == dsEdit || FDataSource->GetState() == dsInsert ||
                             FDataSource->GetState() == dsSetKey) &&
             !FReadOnly);
}

void TDataLink::SetActive(bool value) {
  if (FActive == value) return;
  FActive = value;
  // Each activation starts the window at the first buffer.
  if (value) {
    FFirstRecord = 0;
    UpdateRange();
  }
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (FEditing == value) return;
  FEditing = value;
  EditingChanged();
}

// Keeps the window inside the dataset's buffers and the active record inside the
// window.
void TDataLink::UpdateRange() {
  // With 5 buffers, active record 7, window start 0 and 10 records, the steps give min(0,7)=0,
  // max(0,3)=3 and min(3,5)=3. The window is 3..7.
  const TDataSet* dataSet = GetDataSet();
  if (!dataSet) return;
  const int active = dataSet->FActiveRecord;
  int first = std::min(FFirstRecord, active);
  first = std::max(first, active - FBufferCount + 1);
  first = std::min(first, std::max(0, dataSet->FRecordCount - FBufferCount));
  FFirstRecord = std::max(first, 0);
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (event) {
    case deFieldChange: case deRecordChange:
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange: case deDataSetScroll: case deLayoutChange: {
      // `info` is how far the dataset's buffers moved; the window follows them,
      // then scrolls as far as needed to keep the active record in view.
      int distance = 0;
      // In dsSetKey the window doesn't move, and DataSetScrolled gets 0.
      if (FDataSource->GetState() != dsSetKey) {
        // With 5 buffers, active record 7, start 3, 10 records and `info` -1, `followed` is 2,
        // UpdateRange lifts the start to 3, and the distance is 1.
        const int followed = FFirstRecord + static_cast<int>(info);
        FFirstRecord = followed;
        UpdateRange();
        distance = FFirstRecord - followed;
      }
      if (event == deDataSetChange) DataSetChanged();
      else if (event == deDataSetScroll) DataSetScrolled(distance);
      else LayoutChanged();
      break;
    }
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField*>(info)); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Field data links.

void TFieldDataLink::SetFieldName(std::u16string_view name) {
  // A new name re-resolves the field at once, which also raises OnDataChange through Reset.
  if (FFieldName == name) return;
  FFieldName = name;
  UpdateField();
}

bool TFieldDataLink::GetCanModify() const {
  return !GetReadOnly() && FField && FField->GetCanModify();
}

void TFieldDataLink::Reset() {
  // Drops any pending edit and asks the control to show the field's current value.
  FModified = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::UpdateField() {
  // The field is resolved only while active and with a non-empty name; otherwise it stays null.
  FField = nullptr;
  if (GetActive() && !FFieldName.empty()) FField = &GetDataSet()->FieldByName(FFieldName);
  Reset();
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange();
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::LayoutChanged() { UpdateField(); }

void TFieldDataLink::RecordChanged(TField* field) {
  // A null field means the whole record changed.
  if (field == nullptr || field == FField) Reset();
}

void TFieldDataLink::UpdateData() {
  // Runs only with a pending modification, and the flag is cleared even when there is no field to
  // write to.
  if (!FModified) return;
  if (FField && OnUpdateData) OnUpdateData();
  FModified = false;
}

// ---------------------------------------------------------------------------
// Connections.

TCustomConnection::~TCustomConnection() = default;

void TCustomConnection::SetConnected(bool value) {
  // Clients hear of a connect after DoConnect, but of a disconnect before DoDisconnect runs.
  if (GetConnected() == value) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::RegisterClient(TDataSet* client, TConnectChangeEvent event) {
  // A dataset is registered once; registering it again only replaces its event.
  for (auto& registered : FClients)
    if (registered.DataSet == client) {
      registered.Event = std::move(event);
      return;
    }
  FClients.push_back({client, std::move(event)});
}

void TCustomConnection::UnRegisterClient(TDataSet* client) {
  std::erase_if(FClients, [client](const TClient& c) { return c.DataSet == client; });
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  // A client's handler may unregister clients; walk a copy.
  const std::vector<TClient> clients = FClients;
  for (const auto& client : clients)
    if (client.Event) client.Event(connecting);
}

}  // namespace db
