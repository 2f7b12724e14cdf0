// `tdb sql` as users of other SQL shells use it, each case run as a separate
// process: comments and dot-commands wherever statements come from (standard
// input, -f, .read, arguments, the terminal), BEGIN/COMMIT/ROLLBACK, a read-only
// open that leaves the file as it was, blobs shown by kind and size or in hex,
// and the messages of a file that is no database, a table that exists and a
// computed column's header.
#include <sys/stat.h>

#include <tuple>

#include "SqlShellTestSupport.h"
#include "TdbCall.h"

namespace {

using namespace sqlshelltest;

// One script with comments after a statement, on lines of their own and over
// several lines, between dot-commands: every source reads it alike.
TEST_F(SqlShell, CommentsAndDotCommandsWhereverStatementsComeFrom) {
  CreateHerbs();
  const std::string script =
      "SELECT COUNT(*) FROM herbs; -- after a statement\n"
      ".headers on\n"
      "-- a line of its own\n"
      "/* a block\n"
      "   over two lines */\n"
      ".mode csv\n"
      "SELECT nev FROM herbs WHERE id = 2; /* and after */\n";
  const std::string expected = "3\nnev\r\nMenta\r\n";
  const std::string file = Script(script);
  struct TCase {
    const char* Source;
    std::vector<std::string> Args;
    std::string Input;
  } cases[] = {
      {"standard input", {}, script},
      {"-f", {"-f", file}, ""},
      {".read", {}, ".read " + file + "\n"},
      {"arguments",
       {"SELECT COUNT(*) FROM herbs -- no ; needed", ".headers on", "/* only a comment */", ".mode csv",
        "SELECT nev FROM herbs WHERE id = 2"},
       ""},
  };
  for (const TCase& c : cases) {
    TRun run = Sql(c.Args, c.Input);
    EXPECT_EQ(run.Status, 0) << c.Source << "\n" << run.Err;
    EXPECT_EQ(run.Err, "") << c.Source;
    EXPECT_EQ(run.Out, expected) << c.Source;
  }
  // A dot-command alone as the only argument.
  EXPECT_EQ(Sql({".tables"}).Out, "herbs\nuses\n");
}

// At the prompt a comment begins no statement: the next line is a dot-command
// or a statement at "tdb> ", never a continuation. An error's row and column are
// counted in the statement it is in, not in all that was typed before.
TEST_F(SqlShell, CommentsAtThePromptAndErrorPlacesInTheStatement) {
  CreateHerbs();
  auto [screen, status] = Interactive(
      "-- what follows lists the tables\n"
      ".tables\n"
      "SELECT nev FROM herbs WHERE id = 1; -- trailing\n"
      "SELECT nev FROM herbs WHERE id = 3;\n"
      "SELECT nev\n"
      "  FROM herbs WHERE id = = 1;\n"
      ".quit\n");
  EXPECT_EQ(status, 1) << screen;  // the syntax error
  // The only continuation prompt is the one inside the statement over two lines.
  ASSERT_NE(screen.find("SELECT nev\n"), std::string::npos) << screen;
  EXPECT_GT(screen.find("...>"), screen.find("SELECT nev\n")) << screen;
  EXPECT_EQ(screen.find("...>"), screen.rfind("...>")) << screen;
  EXPECT_NE(screen.find("herbs\nuses\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Kamilla\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Zsálya\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("(row 2, column 25)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Error", screen.find(".tables")), screen.find("Error 56")) << screen;
}

// BEGIN, COMMIT (or END) and ROLLBACK, in any case and with TRANSACTION or WORK:
// what is rolled back is gone, what is committed is there for the next process,
// and a transaction left open at the end is rolled back with a note.
TEST_F(SqlShell, TransactionsAreShellCommands) {
  CreateHerbs();
  TRun run = Sql({}, "begin transaction;\nINSERT INTO herbs VALUES (10, 'Levendula', NULL);\n"
                     "SELECT COUNT(*) FROM herbs;\nROLLBACK;\nSELECT COUNT(*) FROM herbs;\n"
                     "BEGIN;\nINSERT INTO herbs VALUES (11, 'Bazsalikom', NULL);\n"
                     "UPDATE herbs SET hely = 'ablak' WHERE id = 11;\nCOMMIT WORK;\n"
                     "BEGIN; DELETE FROM herbs WHERE id = 1; END;\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out, "4\n3\n");
  EXPECT_EQ(Sql({"SELECT id, nev, hely FROM herbs ORDER BY id"}).Out, "2|Menta|patak\n3|Zsálya|kert\n11|Bazsalikom|ablak\n");

  TRun left = Sql({"BEGIN", "DELETE FROM herbs"});
  EXPECT_EQ(left.Status, 0) << left.Err;
  EXPECT_EQ(left.Err, "tdb sql: the transaction still open at the end was rolled back (COMMIT ends one and keeps its changes)\n");
  EXPECT_EQ(Sql({"SELECT COUNT(*) FROM herbs"}).Out, "3\n");

  struct TCase {
    std::vector<std::string> Args;
    const char* Err;
  } misuses[] = {
      {{"COMMIT"}, "Error: no transaction is open to commit (BEGIN starts one)\n"},
      {{"ROLLBACK TRANSACTION"}, "Error: no transaction is open to roll back (BEGIN starts one)\n"},
      {{"BEGIN", "BEGIN", "ROLLBACK"}, "Error: a transaction is open already (COMMIT or ROLLBACK ends it)\n"},
  };
  for (const TCase& c : misuses) {
    TRun misuse = Sql(c.Args);
    EXPECT_EQ(misuse.Status, 1) << c.Args[0];
    EXPECT_EQ(misuse.Err, c.Err) << c.Args[0];
  }
  // "BEGIN" as a word of a statement is the statement's.
  EXPECT_NE(Sql({"SELECT begin FROM herbs"}).Err.find("Error 50"), std::string::npos);
}

// --readonly opens through the read-only flag: queries run (those whose condition
// no index serves too, which would otherwise get a temporary index), writes are
// refused, and the file keeps every byte and its time. Without it, an UPDATE that
// changes no row does not rewrite the file either.
TEST_F(SqlShell, AReadOnlyOpenLeavesTheFileAsItWas) {
  CreateHerbs();
  // The file's bytes and time, and the names in its folder but the shells' own.
  auto snapshot = [&] {
    struct stat st {};
    stat(Db.c_str(), &st);
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
      if (entry.path().extension() == ".tdbd" || entry.path().string().find('!') != std::string::npos)
        names += entry.path().filename().string() + " ";
    return std::make_tuple(ReadFile(Db), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, names);
  };
  const auto before = snapshot();
  TRun read = Sql({"--readonly", "SELECT nev FROM herbs WHERE hely = 'kert'", "SELECT COUNT(*) FROM herbs h, uses u WHERE h.id = u.herb"});
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out, "Zsálya\n2\n");
  for (const char* write : {"UPDATE herbs SET hely = 'x'", "INSERT INTO herbs VALUES (9, 'x', 'y')", "DELETE FROM uses",
                            "CREATE TABLE z (a INTEGER)", "DROP TABLE uses"}) {
    TRun refused = Sql({"--readonly", write});
    EXPECT_EQ(refused.Status, 1) << write;
    EXPECT_TRUE(refused.Err.starts_with("Error ")) << write << refused.Err;
  }
  TRun transaction = Sql({"--readonly"}, "BEGIN;\nUPDATE herbs SET hely = 'x' WHERE id = 1;\nCOMMIT;\n");
  EXPECT_EQ(transaction.Status, 1);
  EXPECT_TRUE(transaction.Err.starts_with(
      "Error 34: Permission to perform this operation not granted (the database is open for reading only)\n"))
      << transaction.Err;
  EXPECT_TRUE(snapshot() == before) << "the file or its folder changed";
  TRun both = Sql({"--readonly", "--create", "SELECT 1"});
  EXPECT_EQ(both.Status, 2) << both.Err;

  TRun nothing = Sql({"UPDATE herbs SET hely = 'x' WHERE id + 0 = 99", "DELETE FROM uses WHERE herb + 0 = 99"});
  EXPECT_EQ(nothing.Status, 0) << nothing.Err;
  EXPECT_TRUE(snapshot() == before) << "a change of no row rewrote the file";
}

// A database in a folder the user cannot write to (an installed copy) is read
// with --readonly, which then needs no lock file beside it; without it, the
// open is refused. Needs root, to run the shell as another user.
TEST_F(SqlShell, AReadOnlyOpenReadsADatabaseInAFolderItCannotWrite) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  CreateHerbs();
  chmod(Dir.c_str(), 0555);
  chmod(Db.c_str(), 0444);
  Wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  TRun read = Sql({"--readonly", "SELECT nev FROM herbs WHERE id = 3"});
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out, "Zsálya\n");
  TRun refused = Sql({"SELECT nev FROM herbs WHERE id = 3"});
  EXPECT_EQ(refused.Status, 1);
  chmod(Dir.c_str(), 0700);
}

// A blob is shown by its kind and size, or in hex when asked; a link to a file
// by the file's name. The rows are written through the call interface here and
// read by the shell in its own process.
TEST_F(SqlShell, BlobsShowTheirKindAndSizeOrTheirBytes) {
  TRun created = Sql({"--create", "CREATE TABLE k (id INTEGER, kep LONGVARBINARY)"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  const std::string jpg("\x0c\x00\xff\xd8\xff\xe0" "abc", 9), link("\x01\x00\x05\x00" "a.png", 9),
      plain("\x00\x00xyz", 5);
  {
    int16_t sess = TdbSessCreate(Db.c_str());
    ASSERT_EQ(TdbSessOpenDb(sess, Db.c_str(), "", "", 1024, 0), 0);
    int16_t table = TdbTableCreate(TdbSessOpenTable(sess, "k", "", 0), "k");
    ASSERT_GT(table, 0);
    int32_t id = 0;
    for (const std::string* blob : {&jpg, &link, &plain, static_cast<const std::string*>(nullptr)}) {
      ASSERT_EQ(TdbTableAppend(table), 0);
      ASSERT_EQ(TdbTableSetFieldText(table, "id", std::to_string(++id).c_str()), 0);
      if (blob) ASSERT_EQ(TdbTableSetBlob(table, 2, blob->data(), int32_t(blob->size())), 0);
      ASSERT_EQ(TdbTableAppendConfirm(table), 0);
    }
    TdbTableDelete(table);
    TdbSessDelete(sess);
  }
  TRun sized = Sql({"--null", "-", "SELECT id, kep FROM k ORDER BY id"});
  EXPECT_EQ(sized.Status, 0) << sized.Err;
  EXPECT_EQ(sized.Out, "1|(JPG picture, 7 bytes)\n2|(link to file \"a.png\")\n3|(blob, 3 bytes)\n4|-\n");
  EXPECT_EQ(Sql({"--blobs", "hex", "SELECT kep FROM k WHERE id = 1"}).Out, "ffd8ffe0616263\n");
  EXPECT_EQ(Sql({".blobs hex", "SELECT kep FROM k WHERE id = 3", ".blobs size", "SELECT kep FROM k WHERE id = 3"}).Out,
            "78797a\n(blob, 3 bytes)\n");
}

// Messages that say what is wrong in the user's words.
TEST_F(SqlShell, MessagesNameWhatTheUserNamed) {
  CreateHerbs();
  TRun existing = Sql({"CREATE TABLE herbs (a INTEGER)"});
  EXPECT_EQ(existing.Err, "Error 72: Table \"herbs\" already exists\n");
  TRun counted = Sql({"--header", "SELECT COUNT(*), MAX(id), id + 1 AS next FROM herbs GROUP BY id + 1 ORDER BY 3 DESC"});
  EXPECT_EQ(counted.Err, "");
  EXPECT_TRUE(counted.Out.starts_with("COUNT(*)|MAX(id)|next\n1|3|4\n")) << counted.Out;
  WriteFile(Dir + "/notes.tdbd", "this is no database");
  TRun notDb = Wait(Start({Dir + "/notes.tdbd", "SELECT 1"}, ""));
  EXPECT_EQ(notDb.Status, 1);
  EXPECT_EQ(notDb.Err, "Error: \"" + Dir +
                           "/notes.tdbd\" is not a database: neither a single-file database nor a file of a directory "
                           "database\n");
}

}  // namespace
