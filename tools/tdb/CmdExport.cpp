// `tdb export`: a table's rows into a delimited text, XML or dBase file, and the
// parts of it `tdb import` shares (CmdExchange.h). Relies on the exchange layer's
// external tables and export loop.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "CmdExchange.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCursor.h"
#include "TdbDBaseTable.h"
#include "TdbTextTable.h"
#include "TdbXmlTable.h"

namespace tdbtool {

using namespace tdb;

// Export takes only the first kExportOptionCount entries (format, header, separator, charset,
// password), so the import-only options must stay after them; inserting an option earlier would
// change what export accepts.
const TOption kExchangeOptions[8] = {
    {.Name = "format", .ValueName = "FORMAT", .Help = "csv, tsv, xml or dbase (default: by the file's extension, else csv)"},
    {.Name = "header", .Help = "a delimited file's first line names the columns"},
    {.Name = "separator", .ValueName = "C", .Help = "the field separator of a delimited file (default: , for csv, tab for tsv)"},
    {.Name = "charset", .ValueName = "CS", .Help = "utf8 (default for text and XML), 1250, 1252, 850, 852, 437, ansi or oem"},
    {.Name = "password", .ValueName = "PW", .Help = "the password of the database and of tables enciphered under their own"},
    {.Name = "create", .Help = "import: make the table from the file's columns"},
    {.Name = "mode", .ValueName = "MODE", .Help = "import: append (default), update, append-update, copy or delete"},
    {.Name = "key", .ValueName = "INDEX", .Help = "import: the index whose key finds the rows to update or delete"},
};

namespace {

// The cast through uint8_t keeps std::tolower away from negative char values, which it does not
// accept; bytes above 127 are lowered only as the current C locale allows.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(uint8_t(c)));
  return text;
}

// --format wins over the extension, and both are compared in lower case: "Rows.XML" gives Xml,
// ".dbf" gives DBase, ".tsv" gives Tsv, and any other extension or none gives Csv. "dbf" is
// accepted as a format name too.
TFileFormat FormatOf(const TArgs& args, const std::string& file) {
  std::string name = args.ValueOr("format", "");
  if (name.empty()) {
    const std::string extension = Lower(std::filesystem::path(file).extension().string());
    name = extension == ".xml" ? "xml" : extension == ".dbf" ? "dbase" : extension == ".tsv" ? "tsv" : "csv";
  }
  name = Lower(name);
  if (name == "csv") return TFileFormat::Csv;
  if (name == "tsv") return TFileFormat::Tsv;
  if (name == "xml") return TFileFormat::Xml;
  if (name == "dbase" || name == "dbf") return TFileFormat::DBase;
  throw TUsageError("unknown format \"" + name + "\" (csv, tsv, xml, dbase)");
}

// The password callback that OpenDatabase installs with &FPassword as `self`. It gives no key
// (returns 0) when there is no password or when the password and its terminating NUL do not fit:
// with keySize 16, at most 15 characters are given.
int GivePassword(int16_t, const char*, char* key, int32_t keySize, void* self) {
  const std::string& password = *static_cast<const std::string*>(self);
  if (password.empty() || password.size() >= size_t(keySize)) return 0;
  memcpy(key, password.c_str(), password.size() + 1);
  return 1;
}

}  // namespace

TExchange::TExchange(const TArgs& args, std::ostream& err) : FArgs(args), FErr(err) {}

// The cursor and the external table go first, because the cursor was built over *FSession and must
// not outlive the session. FSess is positive only when TdbSessCreate succeeded, so a failed create
// closes nothing.
TExchange::~TExchange() {
  FCursor.reset();
  FFile.reset();
  if (FSess > 0) {
    TdbSessCloseDb(FSess);
    TdbSessDelete(FSess);
  }
}

// Takes the code and message the session last recorded, when there is a session; with code 12 it
// prints "Error 12: <what>: <message>". It ends the progress line first so the error starts on a
// line of its own, and always returns false so callers can return it.
bool TExchange::Report(const std::string& what) {
  std::string message = FSession ? TdbUtf16ToUtf8(FSession->GetServices().GetLastErrorMsg()) : "";
  const int code = FSession ? FSession->GetServices().GetLastErrorCode() : 0;
  EndProgress();
  FErr << "Error" << (code > 0 ? " " + std::to_string(code) : "") << ": " << what
       << (message.empty() ? "" : ": " + message) << '\n';
  return false;
}

// The path is made absolute so the engine gets the same file the existence check saw. The table
// password callback is installed only after the database has opened.
bool TExchange::OpenDatabase(const std::string& database) {
  if (!std::filesystem::exists(database)) {
    FErr << "Error: \"" << database << "\" does not exist\n";
    return false;
  }
  const std::string location = std::filesystem::absolute(database).string();
  FPassword = FArgs.ValueOr("password", "");
  FSess = TdbSessCreate(location.c_str());
  if (FSess < 0) {
    FErr << "Error " << -FSess << ": " << TdbErrorText(FSess) << '\n';
    return false;
  }
  int16_t code = 0;
  // FSession may stay null if no local session matches the handle; Report copes with that.
  FSession = call::FindLocalSession(FSess, code);
  const int16_t opened = TdbSessOpenDb(FSess, location.c_str(), "", FPassword.c_str(), 4096, 0);
  if (opened < 0) return Report("cannot open \"" + database + "\"");
  if (!FPassword.empty()) TdbSessSetPasswordCallback(FSess, GivePassword, &FPassword);
  return true;
}

// An index of 0 or below means the catalog could not open the table. --key selects the index that
// import's update and delete modes find rows by; a negative SetIndex result means the table has no
// index of that name.
bool TExchange::OpenTable(const std::string& table) {
  TTdbCatalog& catalog = FSession->GetCatalog();
  const int16_t idx = catalog.OpenTable(TdbUtf8ToUtf16(table), TdbUtf8ToUtf16(FPassword), TTdbCatalog::RightsAllAccess,
                                        false, false, false);
  if (idx <= 0) return Report("cannot open the table \"" + table + "\"");
  FCursor = std::make_unique<TTdbCursor>(0, *FSession, TTdbRltnIdx(idx), u"Exchange");
  FCursor->Open();
  if (auto key = FArgs.Value("key"); key && FCursor->SetIndex(TdbUtf8ToUtf16(*key), false) < 0)
    return Report("the table has no index \"" + *key + "\"");
  return true;
}

// The character set defaults to ANSI for dBase and UTF-8 otherwise; --charset overrides it, except
// that XML accepts only UTF-8. A separator given as "\t" or "tab" in any case becomes a tab;
// otherwise it must be one character other than a double quote, so ";" passes and ";;" is a usage
// error.
TExternalTable& TExchange::MakeFile(const std::string& file) {
  FFormat = FormatOf(FArgs, file);
  TTdbCharSet charSet(FFormat == TFileFormat::DBase ? TTdbCharSet::KAnsi : TTdbCharSet::KUtf8);
  const bool charSetGiven = FArgs.Has("charset");
  if (charSetGiven && !TTdbCharSet::FromName(FArgs.ValueOr("charset", ""), charSet))
    throw TUsageError("unknown character set \"" + FArgs.ValueOr("charset", "") + "\"");
  const std::u16string path = TdbUtf8ToUtf16(std::filesystem::absolute(file).string());
  switch (FFormat) {
    case TFileFormat::Xml: {
      if (charSetGiven && !charSet.IsUtf8()) throw TUsageError("an XML file is always UTF-8");
      auto xml = std::make_unique<TXmlTable>(FFileSystem);
      xml->SetTableName(path);
      FFile = std::move(xml);
      break;
    }
    case TFileFormat::DBase: {
      auto dbf = std::make_unique<TDBaseTable>(FFileSystem);
      dbf->SetTableName(path);
      if (charSetGiven) dbf->SetCharSet(charSet);
      FFile = std::move(dbf);
      break;
    }
    default: {
      auto text = std::make_unique<TPlainTextTable>(FFileSystem);
      text->SetTableName(path);
      std::string separator = FArgs.ValueOr("separator", FFormat == TFileFormat::Tsv ? "\t" : ",");
      if (separator == "\\t" || Lower(separator) == "tab") separator = "\t";
      if (separator.size() != 1 || separator[0] == '"') throw TUsageError("the separator is one character other than \"");
      text->SetSeparator(separator[0]);
      text->SetColumnRow(FArgs.Has("header"));
      text->SetQuoteAll(false);
      text->SetCharSet(charSet);
      FFile = std::move(text);
    }
  }
  return *FFile;
}

// Returns an empty function when stderr is not a terminal. The lambda captures `this`, so it is
// valid only while the TExchange lives. It redraws only when the percentage changes; each of the
// 20 cells is 5%, so 37 of 50 gives 74%, 14 '#' and 6 spaces. The int64_t product keeps done*100
// from overflowing, and a total of 0 shows 0%.
TTdbProgressFunc TExchange::Progress(const char* what) {
  if (!isatty(STDERR_FILENO)) return {};
  return [this, what](int32_t done, int32_t total) -> int16_t {
    const int percent = total > 0 ? int(int64_t(done) * 100 / total) : 0;
    if (percent == FLastPercent) return 0;
    FLastPercent = percent;
    FProgressShown = true;
    const int filled = percent / 5;
    FErr << '\r' << what << " [" << std::string(size_t(filled), '#') << std::string(size_t(20 - filled), ' ') << "] "
         << percent << "%";
    FErr.flush();
    return 0;
  };
}

// Writes the newline only if a bar was drawn, and clears the flag so a later Report does not add a
// second one.
void TExchange::EndProgress() {
  if (FProgressShown) FErr << '\n';
  FProgressShown = false;
}

namespace {

// MakeFile runs before the database opens, so a bad format, charset or separator is a usage error
// before any session exists; positionals are DATABASE, TABLE and FILE, exactly three.
int Run(const TArgs& args, std::ostream& out, std::ostream& err) {
  const std::vector<std::string>& positionals = args.Positionals();
  TExchange exchange(args, err);
  TExternalTable& file = exchange.MakeFile(positionals[2]);
  if (!exchange.OpenDatabase(positionals[0]) || !exchange.OpenTable(positionals[1])) return kExitFailure;
  TTdbCursor& cursor = exchange.Cursor();
  const TColumnList columns = DeclareExportColumns(cursor, file);
  const int32_t written = ExportRows(cursor, file, columns, u"", exchange.Progress("exporting"));
  exchange.EndProgress();
  // A negative count means ExportRows failed; the comma operator reports it and then yields
  // kExitFailure.
  if (written < 0) return exchange.Report("the export failed"), kExitFailure;
  out << written << (written == 1 ? " row" : " rows") << " exported to " << positionals[2] << '\n';
  return kExitOk;
}

}  // namespace

// The extern declaration gives the namespace-scope const object external linkage, which a const
// definition alone would not have.
extern const TCommand CmdExport;
const TCommand CmdExport = {
    .Name = "export",
    .Summary = "write a table's rows into a CSV, TSV, XML or dBase file",
    .Synopsis = "[options] DATABASE TABLE FILE",
    .Description =
        "Writes every row of TABLE into FILE (replacing it), in the order of the table.\n"
        "Text files are UTF-8 unless --charset names a code page; a text the code page\n"
        "cannot hold stops the export with its row and column. Floats are written in the\n"
        "shortest form that reads back to the same number, blobs as hexadecimal digits.",
    .Options = std::span(kExchangeOptions).first(kExportOptionCount),
    .MinPositionals = 3,
    .MaxPositionals = 3,
    .Run = Run,
};

}  // namespace tdbtool
