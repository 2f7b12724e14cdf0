// Rotating log files. See dwLog.h.
//
// Relies on std::filesystem for listing, deleting and renaming the numbered files and
// on TTdbFileWriter for unbuffered appends. Lines are written in code page 1252.
#include "dwLog.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tdb {

namespace fs = std::filesystem;

namespace {

// The largest four-digit file number; once the next number would pass it, OpenNewFile renumbers
// the kept files from 0001.
constexpr int kMaxFileNumber = 9999;

// Only severities 1 and 2 get a label; every other value gets three spaces, so the fields after it
// keep the same column.
std::u16string_view SeverityLabel(int16_t severity) {
  switch (severity) {
    case 1: return u"ERR";
    case 2: return u"War";
    default: return u"   ";
  }
}

// Local time as yyyy-mm-dd hh:nn:ss.zzz.
std::u16string TimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  return TdbUtf8ToUtf16(text);
}

// When the message does not fit its arguments (EConvertError), the raw text is written instead, so
// a bad format still leaves a line; other exceptions propagate.
std::u16string FormatOrRaw(std::u16string_view msg, TdbFormatArgs args) {
  try {
    return TdbFormat(msg, args);
  } catch (const EConvertError&) {
    return std::u16string(msg);
  }
}

// Replaces %NAME% by the environment variable and backslashes by slashes.
std::string ExpandPath(std::u16string_view path) {
  std::string text = TdbUtf16ToUtf8(path);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A '%' with no closing '%', or one directly followed by another, is copied as a plain
    // character, so "%%" stays "%%". Outside variables backslashes become slashes, for example
    // "%TEMP%\log.txt" becomes "<temp dir>/log.txt".
    size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos || close == i + 1) {
      out.push_back(text[i] == '\\' ? '/' : text[i]);
      ++i;
      continue;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0')
      out += value;
    else if (name == "TEMP" || name == "TMP")
      out += TdbTempDirectory();
    else
      out += text.substr(i, close - i + 1);
    // Scanning resumes after the closing '%', so that '%' is not taken as the start of another
    // variable.
    i = close + 1;
  }
  return out;
}

struct TNumberedFile {
  fs::path Path;
  int Number;
};

// The existing files <stem>NNNN<ext> in `dir` with NNNN a positive number, by name.
std::vector<TNumberedFile> ListNumberedFiles(const fs::path& dir, const std::string& stem,
                                             const std::string& ext) {
  std::vector<TNumberedFile> files;
  std::error_code ec;
  // An empty directory, from a bare file name, means the current one. An error opening or stepping
  // the listing ends it quietly with the files found so far.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name length must be exactly stem + 4 + extension; with stem "app" and extension ".log",
    // "app0012.log" (11 characters) matches but "app12.log" does not.
    if (name.size() != stem.size() + 4 + ext.size() || !name.starts_with(stem) ||
        !name.ends_with(ext))
      continue;
    std::string digits = name.substr(stem.size(), 4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // The four characters are digits, so stoi cannot fail here; 0000 is skipped by the check
    // below.
    int number = std::stoi(digits);
    if (number > 0) files.push_back({it->path(), number});
  }
  // The numbers are zero-padded to four digits, so sorting by name puts the lowest number first;
  // OpenNewFile deletes from the front and numbers on from the back.
  std::sort(files.begin(), files.end(), [](const TNumberedFile& a, const TNumberedFile& b) {
    return a.Path.filename() < b.Path.filename();
  });
  return files;
}

fs::path NumberedName(const fs::path& dir, const std::string& stem, const std::string& ext,
                      int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", number);
  return dir / (stem + digits + ext);
}

}  // namespace

// A negative threshold closes the file through the same path as SetSeverityThreshold.
TdwLog::~TdwLog() { SetSeverityThreshold(-1); }

std::string TdwLog::ResolvedPath() const { return ExpandPath(FFilePath); }

// Called with FMutex already held, by Log and SetSeverityThreshold, so it does not lock.
bool TdwLog::OpenNewFile() {
  FFileHdl.Close();
  fs::path path = ResolvedPath();
  fs::path dir = path.parent_path();
  std::string stem = path.stem().string();
  std::string ext = path.extension().string();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);

  std::vector<TNumberedFile> files = ListNumberedFiles(dir, stem, ext);
  // Keep LogFileCount - 1 old files beside the new one.
  size_t keep = FLogFileCount > 0 ? FLogFileCount - 1u : 0u;
  // With LogFileCount 5 and seven files present, keep is 4 and excess is 3, so the three lowest
  // are deleted; the four left plus the new file make five. A count of 0 deletes them all.
  size_t excess = files.size() > keep ? files.size() - keep : 0;
  // Errors are ignored; a file that cannot be removed is still dropped from the list.
  for (size_t k = 0; k < excess; ++k) fs::remove(files[k].Path, ec);
  files.erase(files.begin(), files.begin() + static_cast<ptrdiff_t>(excess));

  // The next number follows the highest kept one, for example 0003..0006 gives 0007.
  int number = files.empty() ? 1 : files.back().Number + 1;
  if (number > kMaxFileNumber) {
    for (size_t k = 0; k < files.size(); ++k)
      fs::rename(files[k].Path, NumberedName(dir, stem, ext, static_cast<int>(k) + 1), ec);
    number = static_cast<int>(files.size()) + 1;
  }

  FFileName = NumberedName(dir, stem, ext, number).string();
  // The size restarts here, so a CSV header counts toward the FLogFileSize limit.
  FCurrentLogFileSize = 0;
  // On failure FFileName keeps the attempted name, which SetSeverityThreshold puts in its error
  // message.
  if (!FFileHdl.Create(FFileName, /*denyWrite=*/true)) return false;
  if (FFormat == lfCSV) {
    std::string header =
        TdbUtf16ToCp1252(u"\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";" + FHeader + u"\r\n");
    if (FFileHdl.Write(header)) FCurrentLogFileSize += static_cast<uint32_t>(header.size());
  }
  return true;
}

bool TdwLog::Log(int16_t severity, std::u16string_view subSystem, std::u16string_view msg,
                 TdbFormatArgs args) {
  std::lock_guard lock(FMutex);
  // A line is skipped, and counted as success, when its severity is above the threshold.
  if (severity > FSeverityThreshold) return true;
  // The size is checked before writing, so a file can exceed FLogFileSize by the last line written
  // to it; the next call starts a new file.
  if (FFileHdl.IsOpen() && FCurrentLogFileSize >= FLogFileSize) FFileHdl.Close();
  if (!FFileHdl.IsOpen() && !OpenNewFile()) return false;

  std::u16string line(SeverityLabel(severity));
  line += FSeparator;
  line += TimeStamp();
  line += FSeparator;
  if (FFormat == lfCSV) {
    line += subSystem;
    line += FSeparator;
  }
  line += FormatOrRaw(msg, args);
  line += u"\r\n";
  // The byte count added below is that of the code page 1252 text actually written.
  std::string bytes = TdbUtf16ToCp1252(line);
  if (!FFileHdl.Write(bytes)) return false;
  FCurrentLogFileSize += static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
  return true;
}

void TdwLog::SetLogHeader(std::u16string_view header, TdbFormatArgs args) {
  std::lock_guard lock(FMutex);
  FHeader = FormatOrRaw(header, args);
}

std::u16string TdwLog::GetFilePath() const {
  std::lock_guard lock(FMutex);
  return FFilePath;
}

void TdwLog::SetFilePath(std::u16string_view path) {
  std::lock_guard lock(FMutex);
  FFilePath = path;
}

int16_t TdwLog::GetSeverityThreshold() const {
  std::lock_guard lock(FMutex);
  return FSeverityThreshold;
}

void TdwLog::SetSeverityThreshold(int16_t value) {
  std::lock_guard lock(FMutex);
  FSeverityThreshold = value;
  // A negative threshold turns logging off: the file is closed and its name cleared, so
  // GetCurrentFileName answers empty.
  if (value < 0) {
    FFileHdl.Close();
    FFileName.clear();
    return;
  }
  // Turning logging on opens the file at once, so a failure surfaces here as EFCreateError naming
  // the attempted file. The threshold stays set, so a later Log tries again.
  if (!FFileHdl.IsOpen() && !OpenNewFile()) {
    std::u16string name = TdbUtf8ToUtf16(FFileName);
    FFileName.clear();
    throw EFCreateError(TdbFormat(u"Cannot create log file \"%s\"", {name}));
  }
}

uint32_t TdwLog::GetLogFileSize() const {
  std::lock_guard lock(FMutex);
  return FLogFileSize;
}

void TdwLog::SetLogFileSize(uint32_t value) {
  std::lock_guard lock(FMutex);
  FLogFileSize = value;
}

uint16_t TdwLog::GetLogFileCount() const {
  std::lock_guard lock(FMutex);
  return FLogFileCount;
}

void TdwLog::SetLogFileCount(uint16_t value) {
  std::lock_guard lock(FMutex);
  FLogFileCount = value;
}

TdwLogFormat TdwLog::GetLogFormat() const {
  std::lock_guard lock(FMutex);
  return FFormat;
}

void TdwLog::SetLogFormat(TdwLogFormat value) {
  std::lock_guard lock(FMutex);
  FFormat = value;
  // CSV fields are split by ';' and text fields by a space; Log adds the subsystem column only for
  // CSV.
  FSeparator = value == lfCSV ? u";" : u" ";
}

std::string TdwLog::GetCurrentFileName() const {
  std::lock_guard lock(FMutex);
  // Empty whenever no file is open, for example after a failed open inside Log.
  return FFileHdl.IsOpen() ? FFileName : std::string();
}

}  // namespace tdb
