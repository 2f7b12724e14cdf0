// `tdb sql` run as a separate process: a script of definitions, joins, updates
// and deletes in every output mode, statements from arguments, a file and
// standard input, a failing statement in the middle of a script (with and
// without --bail), one-line failures for a wrong password, a file that is not a
// database, a database another process holds and a syntax error, a long query
// stopped in place by Ctrl-C (in a script and at the interactive prompt) that
// leaves the database usable, and the interactive shell on a terminal.
#include "SqlShellTestSupport.h"
#include "TdbCall.h"

namespace {

using namespace sqlshelltest;

TEST_F(SqlShell, EveryOutputModeShowsTheJoinedRows) {
  CreateHerbs();
  struct TCase {
    std::vector<std::string> Options;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {{}, "Menta|emésztés|2\nKamilla|gyulladás, \"láz\"|1\n"},
      {{"--header"}, "nev|bete|id\nMenta|emésztés|2\nKamilla|gyulladás, \"láz\"|1\n"},
      {{"--mode", "csv", "--header"},
       "nev,bete,id\r\nMenta,emésztés,2\r\nKamilla,\"gyulladás, \"\"láz\"\"\",1\r\n"},
      {{"--mode", "tabs"}, "Menta\temésztés\t2\nKamilla\tgyulladás, \"láz\"\t1\n"},
      {{"--mode", "box"},
       "┌─────────┬──────────────────┬────┐\n"
       "│ nev     │ bete             │ id │\n"
       "├─────────┼──────────────────┼────┤\n"
       "│ Menta   │ emésztés         │ 2  │\n"
       "│ Kamilla │ gyulladás, \"láz\" │ 1  │\n"
       "└─────────┴──────────────────┴────┘\n"},
      {{"--mode", "line"},
       " nev = Menta\nbete = emésztés\n  id = 2\n\n nev = Kamilla\nbete = gyulladás, \"láz\"\n  id = 1\n"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.Options;
    args.push_back(kJoin);
    TRun run = Sql(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, c.Expected) << c.Options.size();
  }
  // NULL as the --null text; the same statements from standard input.
  TRun nulls = Sql({"--null", "(semmi)"}, "INSERT INTO herbs VALUES (4, 'Árnika', NULL);\n"
                                          "SELECT id, nev, hely\n  FROM herbs WHERE id > 2 ORDER BY id;\n");
  EXPECT_EQ(nulls.Status, 0) << nulls.Err;
  EXPECT_EQ(nulls.Out, "3|Zsálya|kert\n4|Árnika|(semmi)\n");
}

// A value far longer than any fixed buffer, of two-byte characters, is printed
// whole, with nothing cut at its end.
TEST_F(SqlShell, ALongValueIsPrintedWhole) {
  CreateHerbs();
  std::string value;
  for (int i = 0; i < 100000; ++i) value += "á";
  TRun run = Sql({}, "SELECT '" + value + "', id FROM herbs WHERE id = 1;\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.size(), value.size() + 3);
  EXPECT_TRUE(run.Out == value + "|1\n");
}

// A script that reads itself ends with one error line instead of recursing
// until the stack runs out; the statements before the loop ran.
TEST_F(SqlShell, AReadOfItselfStopsWithAnError) {
  CreateHerbs();
  std::string self = Dir + "/self.sql";
  WriteFile(self, "SELECT nev FROM herbs WHERE id = 2;\n.read " + self + "\n");
  TRun run = Sql({}, ".read " + self + "\n");
  EXPECT_EQ(run.Status, 1) << run.Err;
  std::string sixteenReads;
  for (int i = 0; i < 16; ++i) sixteenReads += "Menta\n";
  EXPECT_EQ(run.Out, sixteenReads);
  EXPECT_EQ(run.Err, "Error: .read nested more than 16 deep\n");
}

TEST_F(SqlShell, AFailingStatementIsReportedAndTheScriptGoesOnUnlessBail) {
  CreateHerbs();
  const std::string script =
      "SELECT nev FROM herbs WHERE id = 1;\n"
      "SELECT nev\n  FROM herbs WHERE id = = 2;\n"
      "SELECT nev FROM nincs;\n"
      "SELECT nev FROM herbs WHERE id = 3;\n";
  TRun run = Sql({"-f", Script(script)});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "Kamilla\nZsálya\n");
  std::istringstream lines(run.Err);
  std::string syntax, missing, extra;
  std::getline(lines, syntax);
  std::getline(lines, missing);
  EXPECT_FALSE(std::getline(lines, extra)) << run.Err;
  EXPECT_TRUE(syntax.starts_with("Error ")) << syntax;
  EXPECT_TRUE(syntax.ends_with("(row 3, column 25)")) << syntax;  // the second "=" in the whole script
  EXPECT_TRUE(missing.starts_with("Error ")) << missing;
  EXPECT_NE(missing.find("nincs"), std::string::npos) << missing;

  TRun bail = Sql({"--bail", "-f", Script(script)});
  EXPECT_EQ(bail.Status, 1);
  EXPECT_EQ(bail.Out, "Kamilla\n");
  EXPECT_EQ(std::count(bail.Err.begin(), bail.Err.end(), '\n'), 1) << bail.Err;
}

// Dot-command and comment lines between statements count as rows of the input,
// so a syntax error after them names the row it is on.
TEST_F(SqlShell, SyntaxErrorRowCountsTheDotCommandsBeforeIt) {
  CreateHerbs();
  const std::string script = ".headers on\n-- csv from here\n.mode csv\nSELECT nev FROM herbs WHERE id = = 1;\n";
  WriteFile(Dir + "/dots.sql", script);
  for (const std::string& input : {script, ".read " + Dir + "/dots.sql\n"}) {
    TRun run = Sql({}, input);
    EXPECT_EQ(run.Status, 1);
    EXPECT_TRUE(run.Err.ends_with("(row 4, column 34)\n")) << input << run.Err;
  }
}

TEST_F(SqlShell, BadDatabasesGiveOneLineAndAFailureStatus) {
  // An enciphered database asked with the wrong password.
  TRun created = Sql({"--create", "--password", "titok", "CREATE TABLE t (a INTEGER)"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  TRun refused = Sql({"--create", "SELECT 1"});
  EXPECT_EQ(refused.Status, 1);
  TRun wrong = Sql({"--password", "rossz", "SELECT a FROM t"});
  WriteFile(Dir + "/nodb.tdbd", "this is no database");
  TRun notDb = Wait(Start({Dir + "/nodb.tdbd", "SELECT a FROM t"}, ""));
  TRun syntax = Sql({"--password", "titok", "SELECT FROM"});
  for (const TRun* run : {&refused, &wrong, &notDb, &syntax}) {
    EXPECT_EQ(run->Status, 1) << run->Err;
    EXPECT_EQ(std::count(run->Err.begin(), run->Err.end(), '\n'), 1) << run->Err;
    EXPECT_EQ(run->Out, "");
  }

  // A database this process holds alone.
  std::filesystem::remove(Db);
  CreateHerbs();
  int16_t sess = TdbSessCreate(Db.c_str());
  ASSERT_GT(sess, 0);
  ASSERT_EQ(TdbSessOpenDb(sess, Db.c_str(), "", "", 1024, 2), 0);
  TRun locked = Sql({"--timeout", "300", "SELECT nev FROM herbs"});
  EXPECT_EQ(locked.Status, 1);
  EXPECT_EQ(std::count(locked.Err.begin(), locked.Err.end(), '\n'), 1) << locked.Err;
  EXPECT_EQ(TdbSessDelete(sess), 0);
  EXPECT_EQ(Sql({"SELECT nev FROM herbs WHERE id = 1"}).Out, "Kamilla\n");
}

// A database named by a path relative to the working directory, with
// directories in it, is made and opened like one named by its full path.
TEST_F(SqlShell, ARelativePathWithDirectoriesNamesTheDatabase) {
  const std::string relative = std::filesystem::relative(Dir + "/sub/rel.tdbd").string();
  ASSERT_NE(relative.find('/'), std::string::npos);
  TRun created = Wait(Start({relative, "--create", "CREATE TABLE q (a INTEGER)", "INSERT INTO q VALUES (7)"}, ""));
  EXPECT_EQ(created.Status, 0) << created.Err;
  TRun read = Wait(Start({relative, "SELECT a FROM q"}, ""));
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out, "7\n");
}

// A table enciphered under its own password, made and altered by one shell, is
// read by later ones given --password and refused, on one line, without it or
// with a wrong one; the ALTER kept the cipher.
TEST_F(SqlShell, EncipheredTableOpensWithThePasswordInEachNewShell) {
  TRun created = Sql({"--create", "CREATE TABLE e ENCRYPTION Blowfish PASSWORD 'titok' (a VARCHAR(10))",
                      "INSERT INTO e VALUES ('rejtett')"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  TRun altered = Sql({"--password", "titok", "ALTER TABLE e ADD b INTEGER", "UPDATE e SET b = 3"});
  EXPECT_EQ(altered.Status, 0) << altered.Err;
  TRun read = Sql({"--password", "titok", "SELECT a, b FROM e"}, "");
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out, "rejtett|3\n");
  EXPECT_EQ(Sql({"--password", "titok"}, ".schema e\n").Out,
            "-- e is enciphered: add ENCRYPTION and PASSWORD to make it so (its password is not shown)\n"
            "CREATE TABLE e (a VARCHAR(10), b INTEGER);\n");
  // Without a password the line says how to give one.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"SELECT a FROM e"},
       "Error 38: The supplied user credentials are invalid (it is enciphered: give its password with --password)\n"},
      {{"--password", "rossz", "SELECT a FROM e"}, "Error 38: The supplied user credentials are invalid\n"}};
  for (const auto& [args, message] : refusals) {
    TRun refused = Sql(args);
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(refused.Err, message);
  }
}

// .schema writes the SQL that makes each table: every column kind, defaults,
// computed columns, checks, keys, foreign keys and indexes. Run into a new
// database it makes the same definitions, so its .schema there is the same text;
// a table comes after the tables it names.
TEST_F(SqlShell, SchemaRunsIntoANewDatabaseAndGivesTheSameText) {
  TRun created = Sql(
      {"--create", "CREATE TABLE szulo (kod VARCHAR(10) NOT NULL, PRIMARY KEY (kod))",
       "CREATE TABLE gyermek (id AUTOINC UNIQUE, nev VARCHAR(30) COLLATE Hungarian NOT NULL, "
       "szoveg VARWCHAR(20), db INTEGER DEFAULT 3, dupla BIGINT SET db * 2, ar DOUBLE(2), "
       "kicsi SMALLINT, bajt BYTE, igaz BOOLEAN, nap DATE, ido TIME(3), pont TIMESTAMP, azon GUID, "
       "memo LONGVARCHAR, wmemo LONGVARWCHAR, kep LONGVARBINARY, fajta ENUM(virag, gyoker), "
       "kapcsolat LINK(szulo), rokon RELATION(szulo), szulo VARCHAR(10), "
       "CONSTRAINT pozitiv CHECK (db >= 0), UNIQUE (szoveg), "
       "CONSTRAINT szulo_fk FOREIGN KEY (szulo) REFERENCES szulo (kod) ON DELETE CASCADE)",
       "CREATE INDEX nevek ON gyermek (nev DESC, db)"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  TRun schema = Sql({}, ".schema\n");
  ASSERT_EQ(schema.Status, 0) << schema.Err;
  Db = Dir + "/masolat.tdbd";
  TRun copied = Sql({"--create", "-f", Script(schema.Out)});
  ASSERT_EQ(copied.Status, 0) << copied.Err << schema.Out;
  EXPECT_EQ(Sql({}, ".schema\n").Out, schema.Out);
  // The text names what makes the definitions, the parent before its child.
  for (const char* piece : {"CREATE TABLE szulo (kod VARCHAR(10) NOT NULL, PRIMARY KEY (kod));\n",
                            "id AUTOINC(1) UNIQUE, nev VARCHAR(30) COLLATE Hungarian NOT NULL",
                            "db INTEGER DEFAULT 3, dupla BIGINT SET db * 2, ar DECIMAL(2)",
                            "fajta ENUM(virag, gyoker)", "kapcsolat LINK(szulo), rokon RELATION(szulo)",
                            "CONSTRAINT pozitiv CHECK (db >= 0)",
                            "CONSTRAINT szulo_fk FOREIGN KEY (szulo) REFERENCES szulo (kod) ON DELETE CASCADE);\n",
                            "CREATE INDEX nevek ON gyermek (nev DESC, db);\n", "UNIQUE (szoveg)"})
    EXPECT_NE(schema.Out.find(piece), std::string::npos) << piece << "\n" << schema.Out;
  EXPECT_LT(schema.Out.find("CREATE TABLE szulo"), schema.Out.find("CREATE TABLE gyermek"));
}

// Each column kind and option, written in CREATE TABLE and read back by .schema
// in a fresh process: the text read back (the SQL type that stores it, the
// precision a time keeps) makes the same definition again. A time can keep
// hours only through the engine's own calls: SQL's TIME(1) keeps minutes.
TEST_F(SqlShell, EveryColumnOptionReadsBackFromTheFile) {
  struct TCase {
    const char* written;
    const char* read;
  };
  const TCase cases[] = {
      {"id AUTOINC(5)", "id AUTOINC(5)"},
      {"t1 TIME(1)", "t1 TIME(2)"},
      {"t2 TIME(2)", "t2 TIME(2)"},
      {"t3 TIME(3)", "t3 TIME(3)"},
      {"t4 TIME(4) NOT NULL", "t4 TIME(4) NOT NULL"},
      {"t TIME", "t TIME(4)"},
      {"ts TIMESTAMP", "ts TIMESTAMP"},
      {"d0 DOUBLE(1)", "d0 DECIMAL(1)"},
      {"dz DOUBLE(0)", "dz DECIMAL(0)"},
      {"dn NUMERIC(2) NOT NULL", "dn DECIMAL(2) NOT NULL"},
      {"d3 DOUBLE PRECISION(3)", "d3 DECIMAL(3)"},
      {"d DOUBLE", "d DECIMAL(4)"},
      {"c CHAR(7) COLLATE Hungarian_CS DEFAULT 'x'", "c VARCHAR(7) COLLATE Hungarian_CS DEFAULT 'x'"},
      {"v VARCHAR(9) NOT NULL", "v VARCHAR(9) NOT NULL"},
      {"wc WCHAR(3)", "wc VARWCHAR(3)"},
      {"n INTEGER NOT NULL DEFAULT 4", "n INTEGER NOT NULL DEFAULT 4"},
      {"o BIGINT SET n + 1", "o BIGINT SET n + 1"},
      {"e ENUM(egy, ketto) NOT NULL", "e ENUM(egy, ketto) NOT NULL"},
      {"l LINK(m)", "l LINK(m)"},
      {"r RELATION(m)", "r RELATION(m)"},
      {"g GUID", "g GUID"},
      {"s SMALLINT", "s SMALLINT"},
      {"y BYTE", "y BYTE"},
      {"b BOOLEAN", "b BOOLEAN"},
      {"nap DATE", "nap DATE"},
      {"mv LONGVARCHAR", "mv LONGVARCHAR"},
      {"mw LONGVARWCHAR", "mw LONGVARWCHAR"},
      {"kep LONGVARBINARY", "kep LONGVARBINARY"},
  };
  std::string columns;
  for (const TCase& c : cases) columns += (columns.empty() ? "" : ", ") + std::string(c.written);
  TRun created = Sql({"--create", "CREATE TABLE m COLLATE Hungarian (" + columns + ")",
                      "CREATE TABLE regi LEVEL 5 (id AUTOINC(3), t TIME(3), d DOUBLE(1), z DOUBLE(0))"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  TRun schema = Sql({}, ".schema\n");
  ASSERT_EQ(schema.Status, 0) << schema.Err;
  for (const TCase& c : cases) EXPECT_NE(schema.Out.find(c.read), std::string::npos) << c.written << "\n" << schema.Out;
  for (const char* table : {"CREATE TABLE m COLLATE Hungarian (",
                            "CREATE TABLE regi LEVEL 5 (id AUTOINC(3), t TIME(3), d DECIMAL(1), z DECIMAL(0));"})
    EXPECT_NE(schema.Out.find(table), std::string::npos) << table << "\n" << schema.Out;
  // The first row takes the start given, and the table's own collation still
  // tells an accented letter from a plain one.
  TRun rows = Sql({"INSERT INTO m (t4, v, e) VALUES ('10:00:00', 'á', 'egy')", "INSERT INTO regi (t) VALUES ('10:00:00')",
                   "SELECT id FROM m", "SELECT id FROM regi", "SELECT COUNT(*) FROM m WHERE v = 'a'"});
  EXPECT_EQ(rows.Status, 0) << rows.Err;
  EXPECT_EQ(rows.Out, "5\n3\n0\n");
  // ALTER makes the table anew from its definitions: they and the id counter stay.
  TRun altered = Sql({"ALTER TABLE regi ADD k INTEGER", "INSERT INTO regi (t) VALUES ('11:00:00')", "SELECT MAX(id) FROM regi"},
                     "");
  EXPECT_EQ(altered.Out, "4\n") << altered.Err;
  EXPECT_NE(Sql({}, ".schema regi\n").Out.find("(id AUTOINC(5), t TIME(3), d DECIMAL(1), z DECIMAL(0), k INTEGER);"),
            std::string::npos);
  // The text made into a new database reads back the same.
  Db = Dir + "/masolat.tdbd";
  TRun copied = Sql({"--create", "-f", Script(schema.Out)});
  ASSERT_EQ(copied.Status, 0) << copied.Err << schema.Out;
  EXPECT_EQ(Sql({}, ".schema\n").Out, schema.Out);
}

// Ctrl-C stops a long query in place: a script ends there with status 130 (the
// statements after it do not run), the interactive shell returns to its prompt
// and goes on; either way the database is usable at once, by the same shell and
// by the next process.
TEST_F(SqlShell, CtrlCStopsALongQueryInPlace) {
  std::string script = "CREATE TABLE n (i INTEGER);\n";
  for (int i = 0; i < 300; ++i) script += "INSERT INTO n VALUES (" + std::to_string(i) + ");\n";
  TRun created = Sql({"--create", "-f", Script(script)});
  ASSERT_EQ(created.Status, 0) << created.Err;
  // Far more rows than any run of the suite would wait for: only Ctrl-C ends it.
  const std::string endless = "SELECT COUNT(*) FROM n a, n b, n c, n d WHERE a.i < b.i + c.i + d.i;\n";
  const std::string stopped =
      "Error 114: Operation canceled\nInterrupted: the statement was stopped and changed nothing after the row it "
      "stood on\n";
  // Ctrl-C once the query has been working for a while (its processor time, not
  // the clock: starting on a busy machine takes what it takes).
  auto busy = [](pid_t pid) {
    while (ProcessorTicks(pid) < 30 && ProcessorTicks(pid) >= 0) usleep(20000);
  };

  pid_t pid = Start({Db}, endless + "INSERT INTO n VALUES (2000);\n");
  busy(pid);
  kill(pid, SIGINT);
  TRun interrupted = Wait(pid);
  EXPECT_EQ(interrupted.Status, 130) << interrupted.Err;
  EXPECT_EQ(interrupted.Err, stopped);

  int terminal = -1;
  pid = StartOnTerminal(terminal);
  ASSERT_GE(pid, 0);
  ASSERT_EQ(write(terminal, endless.data(), endless.size()), ssize_t(endless.size()));
  busy(pid);
  const char ctrlC = 3;  // the terminal turns it into SIGINT
  ASSERT_EQ(write(terminal, &ctrlC, 1), 1);
  std::string screen;
  char buffer[4096];
  while (screen.find("Interrupted:") == std::string::npos || screen.rfind("tdb> ") < screen.find("Interrupted:")) {
    ssize_t n = ReadTerminal(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, size_t(n));
  }
  const std::string next = "INSERT INTO n VALUES (1000);\nSELECT COUNT(*) FROM n;\n.quit\n";
  ASSERT_EQ(write(terminal, next.data(), next.size()), ssize_t(next.size()));
  for (ssize_t n; (n = ReadTerminal(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  std::erase(screen, '\r');
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;  // the stopped statement failed
  EXPECT_NE(screen.find(stopped), std::string::npos) << screen;
  EXPECT_NE(screen.find("301\n", screen.find("Interrupted:")), std::string::npos) << screen;

  TRun after = Sql({"INSERT INTO n VALUES (1001)", "SELECT COUNT(*) FROM n"});
  EXPECT_EQ(after.Status, 0) << after.Err;
  EXPECT_EQ(after.Out, "302\n");
}

// Ctrl-C at the prompt drops the line being typed and the unfinished statement
// and gives a fresh prompt; the shell goes on and ends normally.
TEST_F(SqlShell, CtrlCAtThePromptDropsTheUnfinishedStatement) {
  CreateHerbs();
  int terminal = -1;
  pid_t pid = StartOnTerminal(terminal);
  ASSERT_GE(pid, 0);
  std::string screen;
  char buffer[4096];
  // Reads the terminal until `text` appears `count` times.
  auto readUntil = [&](const std::string& text, size_t count) {
    auto seen = [&] {
      size_t n = 0;
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
      return n;
    };
    while (seen() < count) {
      ssize_t n = ReadTerminal(terminal, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen.append(buffer, size_t(n));
    }
    return true;
  };
  auto type = [&](const std::string& text) {
    ASSERT_EQ(write(terminal, text.data(), text.size()), ssize_t(text.size()));
  };
  const char ctrlC = 3;
  ASSERT_TRUE(readUntil("tdb> ", 1)) << screen;
  type("SELECT nev\n  FROM herbs WHERE");
  ASSERT_TRUE(readUntil("   ...> ", 1)) << screen;
  type(std::string(1, ctrlC));
  ASSERT_TRUE(readUntil("tdb> ", 2)) << screen;
  type("x");
  type(std::string(1, ctrlC));
  ASSERT_TRUE(readUntil("tdb> ", 3)) << screen;
  type("SELECT nev FROM herbs WHERE id = 2;\n.quit\n");
  for (ssize_t n; (n = ReadTerminal(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  std::erase(screen, '\r');
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;
  EXPECT_NE(screen.find("Menta\n", screen.find("WHERE id = 2;")), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Error"), std::string::npos) << screen;
}

// Ctrl-C during a long write ends the script there whether the write noticed
// the stop or ran to its end: the statement after it never runs. A stopped
// UPDATE or DELETE keeps the rows it wrote and says so; a stopped ALTER leaves
// the table as it was. Either way the next shell writes at once. (CREATE INDEX
// over these rows ends before a signal can reliably meet it: the statement tests
// stop it.)
TEST_F(SqlShell, CtrlCDuringALongWriteEndsTheScript) {
  // What the next shell's probe prints, lower-cased, holds after a stop in the
  // middle (`Stopped`, and never `Absent`) or after the statement ran to its end.
  struct TCase {
    const char* Sql;
    const char* StoppedText;
    const char* Probe;
    const char* Stopped;
    const char* Absent;
    const char* Finished;
  } cases[] = {
      {"UPDATE m SET i = i + 1", "the rows it had already changed stay changed", "SELECT COUNT(*) FROM m;", "360000\n",
       nullptr, "360000\n"},
      {"DELETE FROM m WHERE i >= 0", "the rows it had already changed stay changed", "SELECT COUNT(*) FROM m;", nullptr,
       nullptr, "0\n"},
      {"ALTER TABLE m ADD k INTEGER", "left the table as it was", ".schema m", "(i integer);", "k integer",
       "k integer"},
  };
  // Made once and copied for each case: the writes must last long enough for
  // the signal to land in the middle even in an optimised build.
  std::string script = "CREATE TABLE n (i INTEGER);\nCREATE TABLE m (i INTEGER);\n";
  for (int i = 0; i < 300; ++i) script += "INSERT INTO n VALUES (" + std::to_string(i) + ");\n";
  script += "INSERT INTO m SELECT a.i FROM n a, n b;\nINSERT INTO m SELECT i FROM m;\nINSERT INTO m SELECT i FROM m;\n";
  TRun created = Sql({"--create", "-f", Script(script)});
  ASSERT_EQ(created.Status, 0) << created.Err;
  const std::string base = Db;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Db = base + "." + std::to_string(&c - cases) + ".tdbd";
    std::filesystem::copy_file(base, Db);
    pid_t pid = Start({Db, "-f", Script(std::string(c.Sql) + ";\nINSERT INTO n VALUES (-1);\n")}, "");
    // Once the write has begun (processor time: the machine may be busy).
    while (ProcessorTicks(pid) < 3 && ProcessorTicks(pid) >= 0) usleep(5000);
    kill(pid, SIGINT);
    TRun stopped = Wait(pid);
    EXPECT_EQ(stopped.Status, 130) << stopped.Err;
    const bool inTheMiddle = stopped.Err.find("Error 114") != std::string::npos;
    if (inTheMiddle) EXPECT_NE(stopped.Err.find(c.StoppedText), std::string::npos) << stopped.Err;
    else EXPECT_NE(stopped.Err.find("had finished before"), std::string::npos) << stopped.Err;
    // Nothing stays locked: the next shell writes, and never saw the INSERT.
    TRun after = Sql({"--bail"}, "SELECT COUNT(*) FROM n WHERE i < 0;\nUPDATE n SET i = i;\n" + std::string(c.Probe) + "\n");
    EXPECT_EQ(after.Status, 0) << after.Err;
    ASSERT_EQ(after.Out.substr(0, 2), "0\n") << after.Out;
    std::string probed = after.Out.substr(2);
    std::transform(probed.begin(), probed.end(), probed.begin(), [](unsigned char ch) { return char(tolower(ch)); });
    if (!inTheMiddle) EXPECT_NE(probed.find(c.Finished), std::string::npos) << probed;
    if (inTheMiddle && c.Stopped) EXPECT_NE(probed.find(c.Stopped), std::string::npos) << probed;
    if (inTheMiddle && c.Absent) EXPECT_EQ(probed.find(c.Absent), std::string::npos) << probed;
  }
}

// On a terminal: prompts, a statement over two lines, dot-commands and history.
TEST_F(SqlShell, InteractiveOnATerminal) {
  CreateHerbs();
  auto [screen, status] = Interactive(
      ".mode box\nSELECT nev\n  FROM herbs WHERE id = 1;\n.headers on\n.mode csv\n"
      "SELECT id FROM herbs WHERE id = 3;\n.tables\n.bogus\n.quit\n");
  EXPECT_EQ(status, 1);  // the unknown command failed
  EXPECT_NE(screen.find("tdb> "), std::string::npos) << screen;
  EXPECT_NE(screen.find("   ...> "), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ nev     │\n├─────────┤\n│ Kamilla │\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("id\n3\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("herbs\nuses\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("unknown command \".bogus\""), std::string::npos) << screen;
  EXPECT_NE(ReadFile(Dir + "/.tdb_sql_history").find("SELECT id FROM herbs WHERE id = 3;"), std::string::npos);
}

}  // namespace
