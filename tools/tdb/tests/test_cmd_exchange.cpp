// `tdb export` and `tdb import` run as the built binary: a table round-trips
// through CSV, XML and dBase files; Python's csv module reads our CSV; a file with
// a broken row is refused with its line and column and changes nothing; and a
// 100,000-line CSV imports (by `tdb import`, and by `.import` in `tdb sql` inside
// BEGIN and COMMIT) to the same rows sqlite3's `.import --csv` gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TOutput {
  int Status = -1;
  std::string Text;  // stdout and stderr together
};

// Runs a shell command line; its status and what it printed.
TOutput Shell(const std::string& command) {
  TOutput output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.Text.append(buffer, n);
  const int status = pclose(pipe);
  output.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return output;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ExchangeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tdbexchangeXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    Db = Dir + "/herbs.tdbd";
    const TOutput made = Tdb("sql --create " + Quoted(Db) + " " +
                             Quoted("CREATE TABLE T (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE, NAP DATE, M LONGVARWCHAR)") +
                             " " + Quoted("CREATE TABLE E (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE, NAP DATE, M LONGVARWCHAR)") +
                             " " + Quoted("INSERT INTO T VALUES (1, 'Kakukkf\xc5\xb1, \"kerti\"', 0.1, '2025-02-01', "
                                          "'els\xc5\x91 sor\r\nm\xc3\xa1sodik; sor')") +
                             " " + Quoted("INSERT INTO T VALUES (2, NULL, 1e300, NULL, NULL)") + " " +
                             Quoted("INSERT INTO T VALUES (3, 'Menta', -2.5, '1999-12-31', 'x')"));
    ASSERT_EQ(made.Status, 0) << made.Text;
  }
  void TearDown() override { fs::remove_all(Dir); }

  TOutput Tdb(const std::string& arguments) { return Shell(std::string(TDB_TOOL_PATH) + " " + arguments); }
  std::string Select(const std::string& sql) {
    const TOutput run = Tdb("sql --mode csv " + Quoted(Db) + " " + Quoted(sql));
    EXPECT_EQ(run.Status, 0) << run.Text;
    return run.Text;
  }

  std::string Dir, Db;
};

TEST_F(ExchangeCommands, TablesRoundTripThroughEveryFormat) {
  const std::string all = "SELECT ID, NEV, AR, NAP, M FROM ";
  for (const char* file : {"t.csv", "t.tsv", "t.xml", "t.dbf"}) {
    const std::string path = Dir + "/" + file;
    // dBase files hold 8-bit texts (here in a code page with the Hungarian
    // letters) and numbers of 15 characters.
    const bool dBase = fs::path(file).extension() == ".dbf";
    if (dBase) ASSERT_EQ(Tdb("sql " + Quoted(Db) + " 'UPDATE T SET AR = 1.25 WHERE ID = 2'").Status, 0);
    const std::string charset = dBase ? "--charset 1250 " : "";
    const TOutput exported = Tdb("export --header " + charset + Quoted(Db) + " T " + Quoted(path));
    ASSERT_EQ(exported.Status, 0) << exported.Text;
    EXPECT_EQ(exported.Text, "3 rows exported to " + path + "\n");
    ASSERT_EQ(Tdb("sql " + Quoted(Db) + " 'DELETE FROM E'").Status, 0);
    const TOutput imported = Tdb("import --header " + Quoted(Db) + " E " + Quoted(path));
    ASSERT_EQ(imported.Status, 0) << file << ": " << imported.Text;
    EXPECT_EQ(imported.Text, "3 rows imported into E\n");
    EXPECT_EQ(Select(all + "E ORDER BY ID"), Select(all + "T ORDER BY ID")) << file;
  }
  // A new table made from a file's columns.
  const TOutput created = Tdb("import --header --create " + Quoted(Db) + " N " + Quoted(Dir + "/t.xml"));
  ASSERT_EQ(created.Status, 0) << created.Text;
  EXPECT_EQ(Select("SELECT COUNT(*), MAX(NEV) FROM N"), "3,Menta\r\n");

  // Python's csv module reads the same rows.
  const TOutput python = Shell("/usr/bin/python3 -c " +
                               Quoted("import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                                      "newline='', encoding='utf-8'))), ensure_ascii=False))") +
                               " " + Quoted(Dir + "/t.csv"));
  EXPECT_EQ(python.Text,
            "[[\"ID\", \"NEV\", \"AR\", \"NAP\", \"M\"], [\"1\", \"Kakukkf\xc5\xb1, \\\"kerti\\\"\", \"0.1\", "
            "\"01.02.2025\", \"els\xc5\x91 sor\\r\\nm\xc3\xa1sodik; sor\"], [\"2\", \"\", \"1e+300\", \"\", \"\"], "
            "[\"3\", \"Menta\", \"-2.5\", \"31.12.1999\", \"x\"]]\n");
}

TEST_F(ExchangeCommands, ABrokenRowIsReportedAndNothingIsImported) {
  std::ofstream(Dir + "/bad.csv", std::ios::binary) << "ID,NAP\r\n7,01.01.2020\r\n8,2020-13-45\r\n9,02.01.2020\r\n";
  const TOutput run = Tdb("import --header " + Quoted(Db) + " E " + Quoted(Dir + "/bad.csv"));
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Text.find("line 3"), std::string::npos) << run.Text;
  EXPECT_NE(run.Text.find("column \"NAP\""), std::string::npos) << run.Text;
  EXPECT_NE(run.Text.find("Feld: 2020-13-45"), std::string::npos) << run.Text;
  EXPECT_NE(run.Text.find("nothing was imported"), std::string::npos) << run.Text;
  EXPECT_EQ(Select("SELECT COUNT(*) FROM E"), "0\r\n");

  // A text the chosen code page cannot hold stops an export with its row and column.
  const TOutput lossy = Tdb("export --charset 1252 " + Quoted(Db) + " T " + Quoted(Dir + "/t.csv"));
  EXPECT_EQ(lossy.Status, 1);
  EXPECT_NE(lossy.Text.find("line 1, column \"NEV\": the character \"\xc5\xb1\" (U+0171) has no place in code page 1252"),
            std::string::npos)
      << lossy.Text;
}

TEST_F(ExchangeCommands, AHundredThousandLinesImportAsSqliteImportsThem) {
  const std::string csv = Dir + "/many.csv";
  {
    std::ofstream out(csv, std::ios::binary);
    out << "ID,NEV,AR\r\n";
    for (int i = 1; i <= 100000; ++i)
      out << i << ",\"n\xc3\xa9v " << i % 977 << (i % 13 == 0 ? ", \"\"q\"\"" : "") << "\"," << (i % 1000) / 8.0
          << "\r\n";
  }
  ASSERT_EQ(Tdb("sql " + Quoted(Db) + " 'CREATE TABLE M (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE)'").Status, 0);
  const TOutput imported = Tdb("import --header " + Quoted(Db) + " M " + Quoted(csv));
  ASSERT_EQ(imported.Status, 0) << imported.Text;
  EXPECT_EQ(imported.Text, "100000 rows imported into M\n");
  const std::string lite = Dir + "/many.sqlite";
  const TOutput sqlite = Shell("sqlite3 " + Quoted(lite) + " " +
                               Quoted("CREATE TABLE M (ID INTEGER, NEV TEXT, AR REAL)") + " " +
                               Quoted(".import --csv --skip 1 " + csv + " M"));
  ASSERT_EQ(sqlite.Status, 0) << sqlite.Text;
  // The shell's .import of the same file inside BEGIN and COMMIT.
  ASSERT_EQ(Tdb("sql " + Quoted(Db) + " 'CREATE TABLE S (ID INTEGER, NEV VARWCHAR(40), AR DOUBLE)'").Status, 0);
  const TOutput shell = Shell("printf '%s\\n' 'BEGIN;' " + Quoted(".import --csv --skip 1 " + csv + " S") +
                              " 'COMMIT;' | " + TDB_TOOL_PATH + " sql " + Quoted(Db));
  ASSERT_EQ(shell.Status, 0) << shell.Text;
  EXPECT_NE(shell.Text.find("100000 rows imported into S"), std::string::npos) << shell.Text;
  std::ofstream(Dir + "/shell.csv", std::ios::binary) << Select("SELECT ID, NEV, AR FROM S ORDER BY ID");

  // Both tables' rows as CSV, compared as values (the shells quote and print
  // floats each in their own way).
  const std::string query = "SELECT ID, NEV, AR FROM M ORDER BY ID";
  ASSERT_EQ(Shell("sqlite3 -csv " + Quoted(lite) + " " + Quoted(query) + " > " + Quoted(Dir + "/theirs.csv")).Status, 0);
  std::ofstream(Dir + "/ours.csv", std::ios::binary) << Select(query);
  const TOutput compared = Shell(
      "/usr/bin/python3 -c " +
      Quoted("import csv, sys\n"
             "rows = [[(int(r[0]), r[1], float(r[2])) for r in csv.reader(open(f, newline='', encoding='utf-8'))]"
             " for f in sys.argv[1:]]\n"
             "print(len(rows[0]), rows[0] == rows[1], rows[2] == rows[1])") +
      " " + Quoted(Dir + "/ours.csv") + " " + Quoted(Dir + "/theirs.csv") + " " + Quoted(Dir + "/shell.csv"));
  EXPECT_EQ(compared.Text, "100000 True True\n");
}

}  // namespace
