// Helpers of the access tests: a scratch database opened through a session, and a
// herb table with a Hungarian name, memos and pictures.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbSession.h"

namespace tdb::accesstest {

using compoundtest::ScratchDir;

inline std::string U8(const std::u16string& s) { return TdbUtf16ToUtf8(s); }

// The other process of the process-crossing tests: this test program started again
// (fork, then exec, so that no lock another thread of this process held at the fork
// is inherited), running only the tests `filter` names, with `settings`
// ("NAME=value") added to its environment. The child's exit status.
inline int RunSelfInOtherProcess(const std::string& filter, const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string(), option = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), option.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Columns: 1 NEV (Hungarian string), 2 LEIRAS (memo), 3 KEP (blob), 4 MEGJ (wide memo).
inline std::vector<TTdbNewColumn> HerbColumns() {
  return {{u"NEV", ctString, 30},
          {u"LEIRAS", ctMemo, 0},
          {u"KEP", ctBlob, 0},
          {u"MEGJ", ctWideMemo, 0}};
}

// A session on a database in a scratch directory (single-file or directory).
class SessionFixture {
 public:
  explicit SessionFixture(bool singleFile = false, TTdbManagementLevel level = tmlUnmanaged) {
    Session.Initialize(1);
    Location = singleFile ? Dir.File16("Gyogy.tdbd") : Dir.File16("gyogy");
    EXPECT_EQ(Session.CreateDatabase(singleFile ? dbtSingleFile : dbtDbDirectory, Location, level, emNone, u""), 0)
        << Error();
    Catalog().SetLocation(Location);
    EXPECT_EQ(Session.OpenDb(), 0) << Error();
  }
  TTdbCatalog& Catalog() { return Session.GetCatalog(); }
  TTdbServices& Services() { return Session.GetServices(); }
  std::string Error() { return U8(Session.GetServices().GetLastErrorMsg()); }
  // Creates and opens a herb table with an index on NEV; the relation index.
  int16_t CreateHerbs(const std::u16string& name, TdwEncryptionMethod method = emNone, const std::u16string& key = u"") {
    int16_t result = Catalog().CreateTable(name, HerbColumns(), 10000, 6, method, key, u"Hungarian");
    EXPECT_EQ(result, 0) << Error();
    int16_t idx = Catalog().OpenTable(name, key, 15, true, false, false);
    EXPECT_GT(idx, 0) << Error();
    if (idx > 0) {
      EXPECT_GE(Catalog().GetRelation(TTdbRltnIdx(idx))->CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Error();
    }
    return idx;
  }

  ScratchDir Dir;
  TTdbLocalSession Session;
  std::u16string Location;
};

}  // namespace tdb::accesstest
