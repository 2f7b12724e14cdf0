// The SQL shell's `.import` (see SqlExchange.h). Relies on the call interface's
// session handles and on the exchange layer's text table and import loop.
#include "SqlExchange.h"

#include <filesystem>
#include <sstream>
#include <string>

#include "TdbBatchTransfer.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCursor.h"
#include "TdbTextTable.h"
#include "dwFileSystem.h"

namespace tdbtool {

using namespace tdb;

// The input is handled in a fixed order: options and names are parsed, the session is looked up,
// the table is found or opened, the file is opened, and only then does a transaction begin, so a
// bad argument, missing table or unreadable file returns before the database is touched.
bool RunImportCommand(int16_t sess, std::string_view arguments, std::ostream& out, std::ostream& err) {
  std::istringstream words{std::string(arguments)};
  char separator = ',';
  int32_t skip = 0;
  std::string file, table;
  // A later --csv or --tsv overrides an earlier one. When --skip has no number after it, or the
  // number is negative, the word falls through to the "--" branch and gives the usage error. The
  // first other word is the file and the second the table; a third word is an error.
  for (std::string word; words >> word;) {
    if (word == "--csv") separator = ',';
    else if (word == "--tsv") separator = '\t';
    else if (word == "--skip" && words >> skip && skip >= 0) continue;
    else if (word.starts_with("--")) return err << "usage: .import [--csv|--tsv] [--skip N] FILE TABLE\n", false;
    else if (file.empty()) file = word;
    else if (table.empty()) table = word;
    else return err << "usage: .import [--csv|--tsv] [--skip N] FILE TABLE\n", false;
  }
  // An empty table name means fewer than two names were given.
  if (table.empty()) return err << "usage: .import [--csv|--tsv] [--skip N] FILE TABLE\n", false;
  int16_t code = 0;
  TTdbLocalSession* session = call::FindLocalSession(sess, code);
  if (!session) return err << "Error: no database is open\n", false;
  TTdbCatalog& catalog = session->GetCatalog();
  TTdbServices& services = session->GetServices();
  auto fail = [&](const std::string& what) {
    err << "Error: " << what << ": " << TdbUtf16ToUtf8(services.GetLastErrorMsg()) << '\n';
    return false;
  };
  const std::u16string name = TdbUtf8ToUtf16(table);
  int16_t idx = catalog.FindRltnIdx(name);
  // An index of zero or below means the name is not among the catalog's relations, so the table is
  // opened by name with all access rights.
  if (idx <= 0) idx = catalog.OpenTable(name, u"", TTdbCatalog::RightsAllAccess, false, false, false);
  if (idx <= 0) return fail("cannot open the table \"" + table + "\"");

  TdwOSFileSystem fileSystem;
  TPlainTextTable source(fileSystem);
  source.SetTableName(TdbUtf8ToUtf16(std::filesystem::absolute(file).string()));
  source.SetSeparator(separator);
  source.SetCharSet(TTdbCharSet(TTdbCharSet::KUtf8));
  source.SetSkipLines(skip);
  // Open reports a bad file by throwing ETable; its message is printed, and nothing in the
  // database has changed yet.
  try {
    source.Open();
  } catch (const ETable& e) {
    return err << "Error: " << TdbUtf16ToUtf8(e.GetMessage()) << '\n', false;
  }
  TTdbCursor cursor(0, *session, TTdbRltnIdx(idx), u"Import");
  cursor.Open();
  // An isolation level of zero or below is taken to mean no transaction is open, so the command
  // begins and ends its own.
  const bool own = TdbSessGetIsolationLevel(sess) <= 0;
  if (own && catalog.BeginTransaction() < 0) return fail("cannot begin a transaction");
  int32_t problems = 0;
  const int32_t imported =
      ImportRows(cursor, source, tbmAppend, MapColumnsByNumber(cursor.GetRelation(), source), u"", false, {}, problems);
  // The cursor is closed before the transaction ends, on failure as well as on success.
  cursor.Close();
  if (imported < 0) {
    if (own) catalog.EndTransaction(false);
    // Only a transaction this command owns is rolled back, so the message promises nothing was
    // imported only in that case.
    return fail(own ? "the import failed, nothing was imported" : "the import failed");
  }
  if (own && catalog.EndTransaction(true) < 0) return fail("the import could not be committed");
  out << imported << (imported == 1 ? " row" : " rows") << " imported into " << table << '\n';
  return true;
}

}  // namespace tdbtool
