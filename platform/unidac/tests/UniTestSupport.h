// Shared by the tests that talk to the throw-away server of the "adserver" CTest
// fixture: connection settings from the fixture's file, and a scratch database per
// test holding the advertisement tables, dropped again at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Uni.h"

namespace unitest {

inline std::string TestServerScript() {
  const char* script = std::getenv("QUILLORY_TEST_SERVER");
  return script ? script : "";
}

inline void Configure(unidac::TUniConnection& connection, const std::string& database = "") {
  const unidac::TUniServerSettings settings = unidac::ReadAdServerSettings();
  connection.SetServer(settings.Host);
  connection.SetPort(settings.Port);
  connection.SetUsername(settings.Username);
  connection.SetPassword(settings.Password);
  connection.SetDatabase(database);
  connection.SetLoginPrompt(false);
  connection.SetConnectionTimeout(5);
  connection.SetCommandTimeout(10);
}

// The advertisement tables' definitions, as the servers get them.
inline std::string SchemaText() {
  const std::string script = TestServerScript();
  std::ifstream in(script.substr(0, script.rfind('/')) + "/schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A database of its own for one test, with the advertisement tables in it.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& tag)
      : FName("t_" + tag + "_" + std::to_string(getpid())) {
    Configure(FAdmin);
    FAdmin.Connect();
    FAdmin.ExecSQL("DROP DATABASE IF EXISTS `" + FName + "`");
    FAdmin.ExecSQL("CREATE DATABASE `" + FName + "` CHARACTER SET utf8mb4");
    FAdmin.ExecSQL("USE `" + FName + "`");
    const std::string schemaText = SchemaText();
    if (schemaText.empty()) throw std::runtime_error("schema.sql not found beside $QUILLORY_TEST_SERVER");
    RunScript(schemaText);
  }
  ~ScratchDatabase() {
    try {
      FAdmin.ExecSQL("DROP DATABASE IF EXISTS `" + FName + "`");
    } catch (const unidac::EUniError&) {
    }
  }
  const std::string& Name() const { return FName; }
  // Runs the statements of an SQL script whose statements end at line ends.
  void RunScript(const std::string& text) {
    std::string statement;
    std::istringstream script(text);
    std::string line;
    while (std::getline(script, line)) {
      if (line.rfind("--", 0) == 0) continue;
      statement += line + "\n";
      if (!line.empty() && line.back() == ';') {
        FAdmin.ExecSQL(statement);
        statement.clear();
      }
    }
  }
  void RunScriptFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    RunScript(text.str());
  }
  // A connection of its own, as another client would have.
  unidac::TUniConnection& Admin() { return FAdmin; }
  void Exec(const std::string& sql) { FAdmin.ExecSQL(sql); }
  std::string Scalar(const std::string& sql) {
    const unidac::TUniResult result = FAdmin.Query(sql);
    EXPECT_EQ(result.Rows.size(), 1u) << sql;
    return result.Rows.empty() || !result.Rows[0][0] ? "<null>" : *result.Rows[0][0];
  }

 private:
  std::string FName;
  unidac::TUniConnection FAdmin;
};

}  // namespace unitest
