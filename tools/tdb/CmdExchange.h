// What `tdb import` and `tdb export` share: their options, the database session
// they open, the external table a file and its options make, the cursor on the
// table, and the progress bar on a terminal.
//
// TExchange owns the session (closed with it), the open table's cursor and the
// external table. Single-threaded.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "TdbBatchTransfer.h"
#include "TdbTool.h"
#include "dwFileSystem.h"

namespace tdbtool {

// The options of import; export takes the first kExportOptionCount of them.
extern const TOption kExchangeOptions[8];
constexpr size_t kExportOptionCount = 5;

// A file format by the --format option, or by the file's extension.
enum class TFileFormat { Csv, Tsv, Xml, DBase };

class TExchange {
 public:
  TExchange(const TArgs& args, std::ostream& err);
  ~TExchange();
  TExchange(const TExchange&) = delete;
  TExchange& operator=(const TExchange&) = delete;

  // Opens the database; false (the error said) when it cannot.
  bool OpenDatabase(const std::string& database);
  // Opens the table; false when it cannot (the error said).
  bool OpenTable(const std::string& table);
  // Makes the external table over `file` with the format options.
  tdb::TExternalTable& MakeFile(const std::string& file);
  tdb::TTdbLocalSession& Session() { return *FSession; }
  tdb::TTdbCursor& Cursor() { return *FCursor; }
  TFileFormat Format() const { return FFormat; }
  // The progress bar's function (nothing unless stderr is a terminal).
  tdb::TTdbProgressFunc Progress(const char* what);
  // Ends the progress bar's line.
  void EndProgress();
  // Writes the session's last error; false.
  bool Report(const std::string& what);

 private:
  const TArgs& FArgs;
  std::ostream& FErr;
  TFileFormat FFormat = TFileFormat::Csv;
  int16_t FSess = 0;
  tdb::TTdbLocalSession* FSession = nullptr;
  tdb::TdwOSFileSystem FFileSystem;
  std::unique_ptr<tdb::TExternalTable> FFile;
  std::unique_ptr<tdb::TTdbCursor> FCursor;
  std::string FPassword;
  bool FProgressShown = false;
  int FLastPercent = -1;
};

}  // namespace tdbtool
