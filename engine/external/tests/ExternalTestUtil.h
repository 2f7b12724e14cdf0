// Helpers of the external table tests: a scratch directory with files written and
// read as bytes, every row of an external table read as UTF-8 texts, and running
// the system's Python on a script with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbExternalTable.h"
#include "dwFileSystem.h"

namespace tdb::exttest {

using compoundtest::ScratchDir;
using Row = std::vector<std::string>;
using Table = std::vector<Row>;

inline std::string U8(std::u16string_view s) { return TdbUtf16ToUtf8(s); }
inline std::u16string U16(std::string_view s) { return TdbUtf8ToUtf16(s); }

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens `table` for reading and gives its rows (the table is closed again).
inline Table ReadAll(TExternalTable& table) {
  table.SetWriting(false);
  table.Open();
  Table rows;
  for (table.First(); !table.Eof(); table.Next()) {
    Row row;
    for (int32_t c = 0; c < table.GetColumnCount(); ++c) row.push_back(U8(table.GetFieldString(c)));
    rows.push_back(row);
  }
  table.Close();
  return rows;
}

// The column names of a table opened for reading.
inline Row ColumnNames(TExternalTable& table) {
  Row names;
  for (int32_t c = 0; c < table.GetColumnCount(); ++c) names.push_back(U8(table.GetColumnName(c)));
  return names;
}

// Runs `f`; gives the ETable message, or "" when nothing was raised.
template <class F>
std::string Failure(F f, int16_t* code = nullptr) {
  try {
    f();
  } catch (const ETable& e) {
    if (code) *code = e.GetErrorCode();
    return U8(e.GetMessage());
  }
  return "";
}

// Runs the system's Python 3 (the Debian one, with the packages the tests need)
// on `script` with `argument`: what it printed; fails the test when it fails.
inline std::string RunPython(const std::string& script, const std::string& argument) {
  const ScratchDir dir;
  const std::string file = dir.File("check.py");
  WriteBytes(file, script);
  const std::string command = "/usr/bin/python3 " + file + " '" + argument + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run python3";
    return "";
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  return output;
}

}  // namespace tdb::exttest
