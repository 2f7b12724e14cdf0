// The connection: opens a libmariadb client handle over TCP with time-outs and
// UTF-8 text, runs statements and queries, writes values as SQL literals, and
// turns client errors into EUniError. When the client library reports the server
// gone, the connection closes itself and the tables on it.
#include "Uni.h"

#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include "UniValues.h"

namespace unidac {
namespace {

// MariaDB reports a connection killed by the server with this code as well.
constexpr unsigned ErConnectionKilled = 1927;

// Both client-side connection codes and the server kill code count as a lost connection, which
// makes RaiseClientError drop the handle and close every attached table.
bool IsConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
         code == ErConnectionKilled;
}

// Picks the field type from the wire type and flags: a one-wide TINY or BIT becomes ftBoolean, an
// unsigned LONG becomes ftLargeint because it can exceed the signed 32-bit range, and text or blob
// columns with character set number 63 become ftBlob. Any type not listed falls back to ftString.
TFieldType MapFieldType(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY: return field.length == 1 ? ftBoolean : ftInteger;
    case MYSQL_TYPE_BIT: return field.length == 1 ? ftBoolean : ftLargeint;
    case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_YEAR: return ftInteger;
    case MYSQL_TYPE_LONG: return (field.flags & UNSIGNED_FLAG) ? ftLargeint : ftInteger;
    case MYSQL_TYPE_LONGLONG: return ftLargeint;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE: case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return ftFloat;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: return ftDate;
    case MYSQL_TYPE_TIME: return ftTime;
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: return ftDateTime;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return field.charsetnr == 63 ? ftBlob : ftMemo;
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: case MYSQL_TYPE_VARCHAR:
      return field.charsetnr == 63 ? ftBlob : ftString;
    default: return ftString;
  }
}

// BIT values arrive as big-endian bytes; the fields read them as numbers.
std::string BitValueToText(std::string_view bytes) {
  // Each byte shifts the total left by eight, so bytes 0x01 0x02 give 258 and the text "258".
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return std::to_string(value);
}

// Upper-case hex with two digits per byte, so "A\n" gives "410A".
std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

bool IsNumericType(TFieldType type) {
  return type == ftInteger || type == ftLargeint || type == ftFloat || type == ftBoolean;
}

// Each line splits at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, a repeated key keeps its last value, and neither keys nor values are trimmed.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw EUniError(0, "Cannot read server settings from " + path);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace

// A non-empty QUILLORY_AD_ENV_FILE replaces the environment variables entirely rather than merging
// with them. Keys absent from the chosen source leave the TUniServerSettings defaults in place.
TUniServerSettings ReadAdServerSettings() {
  std::map<std::string, std::string> values;
  if (const char* file = std::getenv("QUILLORY_AD_ENV_FILE"); file && *file) {
    values = ReadEnvFile(file);
  } else {
    for (const char* key : {"QUILLORY_AD_HOST", "QUILLORY_AD_PORT", "QUILLORY_AD_USER",
                            "QUILLORY_AD_PASSWORD"}) {
      if (const char* value = std::getenv(key)) values[key] = value;
    }
  }
  TUniServerSettings settings;
  if (auto it = values.find("QUILLORY_AD_HOST"); it != values.end()) settings.Host = it->second;
  if (auto it = values.find("QUILLORY_AD_PORT"); it != values.end()) {
    // The port must parse as an integer from 1 to 65535, so "0", "70000" or "abc" all throw.
    const auto port = ParseInteger(it->second);
    if (!port || *port <= 0 || *port > 65535) {
      throw EUniError(0, "Invalid server port '" + it->second + "'");
    }
    settings.Port = static_cast<int>(*port);
  }
  if (auto it = values.find("QUILLORY_AD_USER"); it != values.end()) settings.Username = it->second;
  if (auto it = values.find("QUILLORY_AD_PASSWORD"); it != values.end()) {
    settings.Password = it->second;
  }
  return settings;
}

TUniConnection::TUniConnection() = default;

// Destruction closes the attached tables and the client handle through Disconnect.
TUniConnection::~TUniConnection() { Disconnect(); }

void TUniConnection::SetConnected(bool connected) {
  if (connected) {
    Connect();
  } else {
    Disconnect();
  }
}

void TUniConnection::Connect() {
  // Connect does nothing while a handle exists, so settings changed since then apply only after
  // Disconnect.
  if (FHandle) return;
  std::string provider = FProviderName;
  std::transform(provider.begin(), provider.end(), provider.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The provider check ignores case, and an empty provider name is taken as MySQL.
  if (!provider.empty() && provider != "MYSQL") {
    throw EUniError(0, "Provider '" + FProviderName + "' is not supported");
  }
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) throw EUniError(CR_OUT_OF_MEMORY, "Cannot create a MySQL client handle");
  // The connect time-out is clamped to at least one second, so 0 or a negative value becomes 1.
  // Read and write time-outs are set only when positive and otherwise keep the client defaults.
  const unsigned connectTimeout = static_cast<unsigned>(std::max(1, FConnectionTimeout));
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (FCommandTimeout > 0) {
    const auto commandTimeout = static_cast<unsigned>(FCommandTimeout);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &commandTimeout);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &commandTimeout);
  }
  // Always TCP, so that "localhost" never lands on some other server's socket.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const my_bool off = 0;
  // With automatic reconnect off, a lost server surfaces as an error that RaiseClientError
  // handles, not as a silent new session.
  mysql_options(handle, MYSQL_OPT_RECONNECT, &off);
  const unsigned noLocalInfile = 0;
  // Loading local files from the client side is switched off.
  mysql_options(handle, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  if (!mysql_real_connect(handle, FServer.empty() ? "127.0.0.1" : FServer.c_str(),
                          FUsername.c_str(), FPassword.c_str(),
                          FDatabase.empty() ? nullptr : FDatabase.c_str(),
                          static_cast<unsigned>(FPort), nullptr, 0)) {
    // The code and text are read before mysql_close, because the handle that holds them is freed
    // there.
    const unsigned code = mysql_errno(handle);
    const std::string message = mysql_error(handle);
    mysql_close(handle);
    throw EUniError(static_cast<int>(code), "Cannot connect to " + FServer + ":" +
                                                std::to_string(FPort) + ": " + message);
  }
  FHandle = handle;
}

void TUniConnection::Disconnect() {
  // Closing a table detaches it, so walk a copy.
  const std::vector<TUniTable*> tables = FTables;
  for (TUniTable* table : tables) table->Close();
  FTables.clear();
  if (FHandle) {
    mysql_close(FHandle);
    FHandle = nullptr;
  }
}

// The context and error text are captured before Disconnect, because closing the handle discards
// them.
void TUniConnection::RaiseClientError(std::string_view context) {
  const unsigned code = mysql_errno(FHandle);
  const std::string message = std::string(context) + ": " + mysql_error(FHandle);
  if (IsConnectionLost(code)) Disconnect();
  throw EUniError(static_cast<int>(code), message);
}

std::uint64_t TUniConnection::ExecSQL(std::string_view sql) {
  if (!FHandle) throw EUniError(0, "Not connected");
  // The explicit length is passed, so the statement text may contain zero bytes.
  if (mysql_real_query(FHandle, sql.data(), sql.size()) != 0) RaiseClientError("Executing SQL");
  // A statement that happens to return rows: drain them.
  if (MYSQL_RES* result = mysql_store_result(FHandle)) mysql_free_result(result);
  else if (mysql_field_count(FHandle) != 0) RaiseClientError("Executing SQL");
  // Returns the row count that the client library reports for the last statement.
  return mysql_affected_rows(FHandle);
}

TUniResult TUniConnection::Query(std::string_view sql) {
  if (!FHandle) throw EUniError(0, "Not connected");
  if (mysql_real_query(FHandle, sql.data(), sql.size()) != 0) RaiseClientError("Opening query");
  MYSQL_RES* result = mysql_store_result(FHandle);
  // No result set with a zero field count means the statement returns no rows, such as an UPDATE,
  // and an empty TUniResult comes back. A non-zero field count means the rows failed to arrive.
  if (!result) {
    if (mysql_field_count(FHandle) != 0) RaiseClientError("Fetching rows");
    return {};
  }
  TUniResult out;
  const unsigned count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  for (unsigned i = 0; i < count; ++i) {
    // Columns keep the result-set order, and PRI_KEY_FLAG marks the key columns.
    out.Columns.push_back({fields[i].name, MapFieldType(fields[i]),
                           (fields[i].flags & PRI_KEY_FLAG) != 0});
  }
  out.Rows.reserve(mysql_num_rows(result));
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    // Every value in a new row starts unset, so skipping null columns below leaves SQL NULLs
    // unset.
    TUniRow values(count);
    for (unsigned i = 0; i < count; ++i) {
      if (!row[i]) continue;
      // Taking the length from mysql_fetch_lengths keeps binary values that contain zero bytes
      // whole.
      std::string value(row[i], lengths[i]);
      // BIT values become decimal text here, so they read like the other numeric columns.
      values[i] = fields[i].type == MYSQL_TYPE_BIT ? BitValueToText(value) : std::move(value);
    }
    out.Rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return out;
}

std::string TUniConnection::SqlLiteral(const TUniValue& value, TFieldType type) const {
  // An unset value becomes NULL whatever the field type.
  if (!value) return "NULL";
  // Numeric values are checked with ParseFloat and sent as their own text with outer spaces
  // trimmed, so " 42 " becomes 42. Text that is not a number throws.
  if (IsNumericType(type)) {
    if (!ParseFloat(*value)) throw EUniError(0, "'" + *value + "' is not a valid number");
    std::string_view text = *value;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
  }
  // Hex literals need no escaping and are immune to the server's SQL mode.
  if (type == ftBlob) return "X'" + Hex(*value) + "'";
  // Text is sent as hex bytes with the utf8mb4 introducer, so the server reads them as characters.
  // For example, "ab" becomes _utf8mb4 X'6162'.
  return "_utf8mb4 X'" + Hex(*value) + "'";
}

void TUniConnection::Attach(TUniTable* table) {
  // Attaching the same table twice keeps a single entry, so Disconnect closes it once.
  if (std::find(FTables.begin(), FTables.end(), table) == FTables.end()) FTables.push_back(table);
}

void TUniConnection::Detach(TUniTable* table) {
  // Removes every entry for the table, and a table that is not attached is ignored.
  FTables.erase(std::remove(FTables.begin(), FTables.end(), table), FTables.end());
}

}  // namespace unidac
