// A small MySQL client component set over libmariadb: a connection, tables that
// fetch their rows whole and then filter, navigate and link them as master and
// detail on the client side, field access with type conversion, editing that writes
// the changed fields back by key, and read streams over binary (picture) columns.
//
// Ownership: TUniConnection owns its client handle. A TUniTable borrows its
// connection, and a detail table borrows its master's TUniDataSource; the
// connection, the data source and the master table must outlive the tables that
// use them (a master that dies first detaches its details). TUniField objects
// belong to their table and live as long as it; while the table is closed they
// read as null.
// Threads: a connection and its tables are used by one thread at a time.
//
// Failures of every kind (refused or timed-out connection, refused login, missing
// table, bad filter, server gone) raise EUniError; a connection that the client
// library reports as lost closes itself and its tables, so that setting
// Connected again reconnects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace unidac {

// Error raised by the components. GetErrorCode() is the server's or the client
// library's error number (1045 login refused, 1146 missing table, 2003 refused,
// 2013 lost, ...), or 0 for errors found by the components themselves.
class EUniError : public std::runtime_error {
 public:
  EUniError(int errorCode, const std::string& message)
      : std::runtime_error(message), FErrorCode(errorCode) {}
  int GetErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;

enum TFieldType : std::uint8_t {
  ftUnknown, ftString, ftMemo, ftInteger, ftLargeint, ftFloat, ftBoolean,
  ftDate, ftTime, ftDateTime, ftBlob
};

enum TDataSetState : std::uint8_t { dsInactive, dsBrowse, dsEdit };

enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };

enum TSeekOrigin : std::uint8_t { soBeginning, soCurrent, soEnd };

// One column as the server describes it.
struct TUniColumn {
  std::string Name;
  TFieldType DataType = ftUnknown;
  bool PrimaryKey = false;
};

// A value as text in the connection's character set (bytes for binary columns).
using TUniValue = std::optional<std::string>;
using TUniRow = std::vector<TUniValue>;

struct TUniResult {
  std::vector<TUniColumn> Columns;
  std::vector<TUniRow> Rows;
};

// Where the advertisement server is. Read by ReadAdServerSettings from the file
// named by QUILLORY_AD_ENV_FILE (KEY=VALUE lines, as the test server writes it)
// when that variable is set, otherwise from QUILLORY_AD_HOST, QUILLORY_AD_PORT,
// QUILLORY_AD_USER and QUILLORY_AD_PASSWORD. Missing values stay as defaulted.
struct TUniServerSettings {
  std::string Host = "127.0.0.1";
  int Port = 3306;
  std::string Username;
  std::string Password;
};
TUniServerSettings ReadAdServerSettings();

class TUniTable;

class TUniConnection {
 public:
  TUniConnection();
  ~TUniConnection();
  TUniConnection(const TUniConnection&) = delete;
  TUniConnection& operator=(const TUniConnection&) = delete;

  const std::string& GetProviderName() const { return FProviderName; }
  void SetProviderName(std::string name) { FProviderName = std::move(name); }
  const std::string& GetServer() const { return FServer; }
  void SetServer(std::string server) { FServer = std::move(server); }
  int GetPort() const { return FPort; }
  void SetPort(int port) { FPort = port; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(std::string name) { FUsername = std::move(name); }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(std::string password) { FPassword = std::move(password); }
  const std::string& GetDatabase() const { return FDatabase; }
  void SetDatabase(std::string database) { FDatabase = std::move(database); }
  // No dialog is ever shown; the setting is kept for the form's configuration.
  bool GetLoginPrompt() const { return FLoginPrompt; }
  void SetLoginPrompt(bool prompt) { FLoginPrompt = prompt; }
  // Seconds allowed for opening the connection, and for each read or write of a
  // running command afterwards.
  int GetConnectionTimeout() const { return FConnectionTimeout; }
  void SetConnectionTimeout(int seconds) { FConnectionTimeout = seconds; }
  int GetCommandTimeout() const { return FCommandTimeout; }
  void SetCommandTimeout(int seconds) { FCommandTimeout = seconds; }

  bool GetConnected() const { return FHandle != nullptr; }
  void SetConnected(bool connected);
  void Connect();
  // Closes the tables that use this connection, then the connection.
  void Disconnect();

  // Runs a statement that returns no rows; answers the number of affected rows.
  std::uint64_t ExecSQL(std::string_view sql);
  // Runs a query and fetches its whole result.
  TUniResult Query(std::string_view sql);
  // value as an SQL literal: quoted and escaped text, X'..' for binary columns,
  // NULL for no value.
  std::string SqlLiteral(const TUniValue& value, TFieldType type) const;

 private:
  friend class TUniTable;
  [[noreturn]] void RaiseClientError(std::string_view context);
  void Attach(TUniTable* table);
  void Detach(TUniTable* table);

  std::string FProviderName = "MySQL";
  std::string FServer;
  int FPort = 3306;
  std::string FUsername;
  std::string FPassword;
  std::string FDatabase;
  bool FLoginPrompt = false;
  int FConnectionTimeout = 15;
  int FCommandTimeout = 30;
  st_mysql* FHandle = nullptr;
  std::vector<TUniTable*> FTables;  // borrowed; tables register while open
};

// Links a master table to its detail tables; binds to no control by itself.
class TUniDataSource {
 public:
  TUniDataSource() = default;
  explicit TUniDataSource(TUniTable* dataSet) : FDataSet(dataSet) {}
  TUniTable* GetDataSet() const { return FDataSet; }
  void SetDataSet(TUniTable* dataSet) { FDataSet = dataSet; }

 private:
  TUniTable* FDataSet = nullptr;  // borrowed
};

// One column of a table's current row.
class TUniField {
 public:
  TUniField(TUniTable* table, std::size_t index) : FTable(table), FIndex(index) {}

  const std::string& GetFieldName() const;
  TFieldType GetDataType() const;
  bool GetIsNull() const;
  // Null reads as "", 0, false or 0.0; text that is not a number raises EUniError.
  std::string GetAsString() const;
  int GetAsInteger() const;
  std::int64_t GetAsLargeInt() const;
  double GetAsFloat() const;
  bool GetAsBoolean() const;
  TDateTime GetAsDateTime() const;
  std::span<const std::uint8_t> GetAsBytes() const;

  // Setters need the table in edit state.
  void SetAsString(std::string_view value);
  void SetAsInteger(int value);
  void SetAsLargeInt(std::int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(TDateTime value);
  void Clear();

 private:
  friend class TUniTable;
  const TUniColumn& Column() const;
  const TUniValue& Value() const;
  void Assign(TUniValue value);

  TUniTable* FTable;  // owner
  std::size_t FIndex;
};

// A read stream over a copy of a binary field's bytes.
class TUniBlobStream {
 public:
  explicit TUniBlobStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}
  std::size_t Read(void* buffer, std::size_t count);
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);
  std::int64_t GetSize() const { return static_cast<std::int64_t>(FBytes.size()); }
  std::int64_t GetPosition() const { return FPosition; }
  void SetPosition(std::int64_t position) { Seek(position, soBeginning); }
  std::span<const std::uint8_t> GetBytes() const { return FBytes; }

 private:
  std::vector<std::uint8_t> FBytes;
  std::int64_t FPosition = 0;
};

class TUniFilterExpression;

class TUniTable {
 public:
  explicit TUniTable(TUniConnection* connection = nullptr);
  ~TUniTable();
  TUniTable(const TUniTable&) = delete;
  TUniTable& operator=(const TUniTable&) = delete;

  TUniConnection* GetConnection() const { return FConnection; }
  void SetConnection(TUniConnection* connection);
  const std::string& GetTableName() const { return FTableName; }
  void SetTableName(std::string name);
  // Columns the rows are ordered by, separated by ';' (server-side ORDER BY).
  const std::string& GetIndexFieldNames() const { return FIndexFieldNames; }
  void SetIndexFieldNames(std::string names);
  // Columns that identify a row for Edit/Post and Refresh; the server's primary
  // key when empty.
  const std::string& GetKeyFields() const { return FKeyFields; }
  void SetKeyFields(std::string names) { FKeyFields = std::move(names); }

  // Master-detail: this table shows the rows whose DetailFields equal the
  // MasterFields of the master's current row (lists separated by ';').
  TUniDataSource* GetMasterSource() const { return FMasterSource; }
  void SetMasterSource(TUniDataSource* source);
  const std::string& GetMasterFields() const { return FMasterFields; }
  void SetMasterFields(std::string names);
  const std::string& GetDetailFields() const { return FDetailFields; }
  void SetDetailFields(std::string names);

  // Client-side filter over the fetched rows: comparisons (= <> != < <= > >=) of
  // fields with quoted texts, numbers, true/false or other fields, IS [NOT] NULL,
  // AND, OR, NOT and parentheses. Date and time columns compare as dates and times
  // ('2024.03.05', '2024-03-05', '14:07', '14:07:30'). A text that cannot be parsed
  // raises EUniError when set.
  const std::string& GetFilter() const { return FFilter; }
  void SetFilter(std::string filter);
  bool GetFiltered() const { return FFiltered; }
  void SetFiltered(bool filtered);

  bool GetActive() const { return FState != dsInactive; }
  void SetActive(bool active);
  void Open();
  // Cancels a pending edit and releases the rows.
  void Close();
  // Fetches the rows again and stays on the same key when it is still visible.
  void Refresh();
  TDataSetState GetState() const { return FState; }

  // Navigation over the rows that pass the master link and the filter.
  int GetRecordCount() const;
  int GetRecNo() const;  // 1-based, 0 when empty
  bool GetEof() const { return FEof; }
  bool GetBof() const { return FBof; }
  bool IsEmpty() const { return FVisible.empty(); }
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int distance);  // answers how far it moved

  // Moves to the first visible row whose field equals value (numbers compare as
  // numbers); answers false and stays put when there is none.
  bool Locate(std::string_view fieldName, std::string_view value);

  std::size_t GetFieldCount() const { return FColumns.size(); }
  TUniField& GetField(std::size_t index);
  TUniField& FieldByName(std::string_view name);  // EUniError when missing
  TUniField* FindField(std::string_view name);

  // Edit re-reads the current row from the server first; Post writes the changed
  // fields back by key and re-reads the row. Navigating posts a pending edit.
  void Edit();
  void Post();
  void Cancel();

  std::unique_ptr<TUniBlobStream> CreateBlobStream(TUniField& field, TBlobStreamMode mode);

 private:
  friend class TUniField;
  friend class TUniConnection;

  void RequireActive() const;
  void CheckBrowseMode();
  std::string SelectText() const;
  void BindFilter();
  void Rebuild(const TUniRow* keepRow);
  std::function<bool(const TUniRow&)> MasterLinkTest() const;
  void NotifyDetails();
  void AttachToMaster();
  void DetachFromMaster();
  void Relink();
  std::vector<std::size_t> ColumnIndexes(const std::string& names) const;
  std::vector<std::size_t> KeyColumns() const;
  std::string KeyCondition(const TUniRow& row) const;
  std::optional<TUniRow> ReadRowByKey(const TUniRow& row);
  const TUniValue& CurrentValue(std::size_t column) const;

  TUniConnection* FConnection;  // borrowed
  std::string FTableName;
  std::string FIndexFieldNames;
  std::string FKeyFields;
  TUniDataSource* FMasterSource = nullptr;  // borrowed
  TUniTable* FMasterTable = nullptr;        // the master this table is attached to
  std::string FMasterFields;
  std::string FDetailFields;
  std::vector<TUniTable*> FDetails;  // borrowed; attached detail tables
  std::string FFilter;
  std::unique_ptr<TUniFilterExpression> FFilterExpression;
  bool FFiltered = false;

  TDataSetState FState = dsInactive;
  std::vector<TUniColumn> FColumns;
  std::vector<TUniRow> FRows;
  std::vector<std::size_t> FVisible;  // indexes into FRows
  std::size_t FCursor = 0;            // index into FVisible
  bool FEof = true;
  bool FBof = true;
  TUniRow FEditRow;
  std::vector<bool> FModified;
  std::vector<std::unique_ptr<TUniField>> FFields;
};

}  // namespace unidac
