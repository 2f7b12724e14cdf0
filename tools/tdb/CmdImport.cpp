// `tdb import`: rows of a delimited text, XML or dBase file into a table (made
// from the file's columns with --create), in one transaction of its own, so that
// a failure leaves the table as it was. Relies on the exchange layer's external
// tables and import loop (CmdExchange.h for what it shares with `tdb export`).
#include <iostream>

#include "CmdExchange.h"
#include "TdbCursor.h"

namespace tdbtool {

using namespace tdb;

namespace {

TTdbBatchMode ModeOf(const std::string& name) {
  if (name == "append") return tbmAppend;
  if (name == "update") return tbmUpdate;
  if (name == "append-update") return tbmAppendUpdate;
  if (name == "copy") return tbmCopy;
  if (name == "delete") return tbmDelete;
  throw TUsageError("unknown mode \"" + name + "\" (append, update, append-update, copy, delete)");
}

// The table's columns for the file's: texts as wide strings (of 255 characters
// where the file gives no width), memos as wide memos, the rest as they are.
std::vector<TTdbNewColumn> ColumnsOf(TExternalTable& file) {
  std::vector<TTdbNewColumn> columns;
  for (int32_t c = 0; c < file.GetColumnCount(); ++c) {
    TTdbNewColumn column{file.GetColumnName(c), file.GetColumnType(c), file.GetColumnWidth(c)};
    switch (column.Type) {
      case ctChar:
      case ctString:
      case ctWideString:
      case ctEnum:
        column.Type = ctWideString;
        if (column.Size <= 0) column.Size = 255;
        break;
      case ctMemo: column.Type = ctWideMemo; break;
      case ctFloat: column.Size = 0; break;
      default: break;
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

int Run(const TArgs& args, std::ostream& out, std::ostream& err) {
  const std::vector<std::string>& positionals = args.Positionals();
  const std::string& table = positionals[1];
  const TTdbBatchMode mode = ModeOf(args.ValueOr("mode", "append"));
  TExchange exchange(args, err);
  TExternalTable& file = exchange.MakeFile(positionals[2]);
  if (!exchange.OpenDatabase(positionals[0])) return kExitFailure;
  try {
    file.SetWriting(false);
    file.Open();
  } catch (const ETable& e) {
    err << "Error: " << TdbUtf16ToUtf8(e.GetMessage()) << '\n';
    return kExitFailure;
  }
  TTdbCatalog& catalog = exchange.Session().GetCatalog();
  if (args.Has("create")) {
    const TTdbCatalog::TCipherChoice cipher = catalog.GetDefaultCipher();
    if (catalog.CreateTable(TdbUtf8ToUtf16(table), ColumnsOf(file), 1000, 6, cipher.Method, cipher.Key) < 0)
      return exchange.Report("cannot create the table \"" + table + "\""), kExitFailure;
  }
  if (!exchange.OpenTable(table)) return kExitFailure;
  TTdbCursor& cursor = exchange.Cursor();

  // Columns by name where the file names its columns, else by their order.
  std::vector<std::u16string> unmatched;
  const bool named = exchange.Format() == TFileFormat::Xml || exchange.Format() == TFileFormat::DBase || args.Has("header");
  TColumnList columns = named ? MapColumnsByName(cursor.GetRelation(), file, &unmatched)
                              : MapColumnsByNumber(cursor.GetRelation(), file);
  for (const std::u16string& name : unmatched)
    err << "Warning: the file's column \"" << TdbUtf16ToUtf8(name) << "\" has no column of that name in the table\n";

  if (catalog.BeginTransaction() < 0) return exchange.Report("cannot begin a transaction"), kExitFailure;
  int32_t problems = 0;
  const int32_t imported = ImportRows(cursor, file, mode, columns, u"", false, exchange.Progress("importing"), problems);
  exchange.EndProgress();
  if (imported < 0) {
    exchange.Report("the import failed, nothing was imported");
    catalog.EndTransaction(false);
    return kExitFailure;
  }
  if (catalog.EndTransaction(true) < 0) return exchange.Report("the import could not be committed"), kExitFailure;
  out << imported << (imported == 1 ? " row" : " rows") << " imported into " << table << '\n';
  return kExitOk;
}

}  // namespace

extern const TCommand CmdImport;
const TCommand CmdImport = {
    .Name = "import",
    .Summary = "read rows of a CSV, TSV, XML or dBase file into a table",
    .Synopsis = "[options] DATABASE TABLE FILE",
    .Description =
        "Stores the rows of FILE into TABLE in one transaction: a row that cannot be\n"
        "stored (a value that does not convert, a broken line) is reported with its line\n"
        "and column, and the table is left as it was. Columns are matched by name where\n"
        "the file names them (--header for delimited files), else by their order; an\n"
        "empty field stores NULL. update, append-update and delete find rows by the key\n"
        "of the index --key names.",
    .Options = kExchangeOptions,
    .MinPositionals = 3,
    .MaxPositionals = 3,
    .Run = Run,
};

}  // namespace tdbtool
