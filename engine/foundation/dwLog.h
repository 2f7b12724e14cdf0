// A rotating log file: numbered files <base>0001<ext>, <base>0002<ext>, ... beside
// the configured path, a new one started whenever the current one reaches the size
// limit, at most LogFileCount of them kept. Lines are formatted or CSV.
//
// Owns its open file. Thread-safe: the page manager may log from several threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "TdbCommon.h"
#include "TdbFileWriter.h"

namespace tdb {

enum TdwLogFormat : uint8_t { lfFormatted = 0, lfCSV = 1 };

class TdwLog {
 public:
  TdwLog() = default;
  ~TdwLog();
  TdwLog(const TdwLog&) = delete;
  TdwLog& operator=(const TdwLog&) = delete;

  // Writes one line when `severity` is not above the threshold. `msg` is a format
  // for `args` (written unformatted when they do not fit it). Never raises for
  // input/output: logging must not replace the failure being logged. Returns false
  // when the line could not be written (no file could be opened, or the write failed).
  bool Log(int16_t severity, std::u16string_view subSystem, std::u16string_view msg,
           TdbFormatArgs args = {});
  bool Log(int16_t severity, std::u16string_view subSystem, std::u16string_view msg,
           std::initializer_list<TdbFormatArg> args) {
    return Log(severity, subSystem, msg, TdbFormatArgs(args.begin(), args.size()));
  }

  // Text written after the column titles of a CSV file's header line.
  void SetLogHeader(std::u16string_view header, TdbFormatArgs args = {});

  // The path the numbered files are derived from. %NAME% parts are replaced by the
  // environment variable (TEMP and TMP fall back to the system's temporary
  // directory) and a backslash counts as a path delimiter.
  std::u16string GetFilePath() const;
  void SetFilePath(std::u16string_view path);
  // Negative: closes the file and logs nothing. 0 or more: opens a new file when none
  // is open; raises EFCreateError "Cannot create log file "..."" when it cannot.
  int16_t GetSeverityThreshold() const;
  void SetSeverityThreshold(int16_t value);
  uint32_t GetLogFileSize() const;
  void SetLogFileSize(uint32_t value);
  uint16_t GetLogFileCount() const;
  void SetLogFileCount(uint16_t value);
  TdwLogFormat GetLogFormat() const;
  void SetLogFormat(TdwLogFormat value);

  // The file lines are written to now ("" when none is open).
  std::string GetCurrentFileName() const;

 private:
  bool OpenNewFile();  // closes the current file, rotates, creates the next one
  std::string ResolvedPath() const;

  mutable std::mutex FMutex;
  std::u16string FFilePath = u"%TEMP%\\Log.txt";
  TTdbFileWriter FFileHdl;
  std::string FFileName;
  TdwLogFormat FFormat = lfFormatted;
  int16_t FSeverityThreshold = -1;
  uint32_t FLogFileSize = 20480000;
  uint32_t FCurrentLogFileSize = 0;
  uint16_t FLogFileCount = 5;
  std::u16string FHeader;
  std::u16string FSeparator = u" ";
};

}  // namespace tdb
