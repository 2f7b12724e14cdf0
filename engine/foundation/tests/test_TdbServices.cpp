// The services object: defaults, last-error record, session log, expression kinds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>

#include "TdbServices.h"
#include "TempDir.h"

namespace tdb {
// Stand-ins for the calculation and condition classes of the tables layer, so that
// the factory routes can be exercised here.
class TTdbCalculation {
 public:
  virtual ~TTdbCalculation() = default;
};
class TTdbCondition {
 public:
  virtual ~TTdbCondition() = default;
};
}  // namespace tdb

using namespace tdb;
using tdbtest::ReadFile;
using tdbtest::SplitLines;
using tdbtest::TTempDir;

namespace {

std::unique_ptr<TTdbServices> MakeServices(const TTempDir& dir, int32_t station = 7) {
  auto services = std::make_unique<TTdbServices>(1);
  services->SetPrivateDir(dir.Path().u16string());
  services->SetStation(station);
  return services;
}

std::vector<std::string> LogLines(const TTdbServices& services, int generation = 1) {
  return SplitLines(ReadFile(services.GetLogFileName(generation)));
}

}  // namespace

TEST(Services, Defaults) {
  TTdbServices s(3);
  EXPECT_EQ(s.GetSessionHdl(), 3);
  EXPECT_FALSE(s.GetCaseSensitive());
  EXPECT_EQ(s.GetDecimalChar(), u',');
  EXPECT_TRUE(s.GetAutoCreateIndexes());
  EXPECT_EQ(s.GetAutoCreateIndexesOption(), 4u);
  s.SetAutoCreateIndexes(false);
  EXPECT_EQ(s.GetAutoCreateIndexesOption(), 0u);
  EXPECT_EQ(s.GetStation(), 0);
  EXPECT_EQ(s.GetIsolationLevel(), tilNone);
  EXPECT_EQ(s.GetLogLevel(), 0);
  EXPECT_EQ(s.DefBlobBlockSize, 512u);
  EXPECT_EQ(s.DefIndPageSize, 4096u);
  EXPECT_EQ(s.GetDataFileSystem(), nullptr);
  EXPECT_EQ(s.GetLastErrorCode(), 0);
  EXPECT_TRUE(s.GetStack().IsEmpty());
  EXPECT_EQ(TTdbServices::MaximumStringW(3), u"\x7f\x7f\x7f");
  EXPECT_EQ(TTdbServices::MaximumStringL(2), "\x7f\x7f");
}

TEST(Services, PrivateDirGetsDelimiterAndDefaultsToTemp) {
  TTdbServices s(1);
  s.SetPrivateDir(u"/var/data");
  EXPECT_EQ(s.GetPrivateDir(), u"/var/data/");
  s.SetPrivateDir(u"/var/data/");
  EXPECT_EQ(s.GetPrivateDir(), u"/var/data/");
  s.SetPrivateDir(u"");
  EXPECT_EQ(s.GetPrivateDir(), TdbUtf8ToUtf16(TdbTempDirectory()) + u"/");
}

TEST(Services, DetermineFileSystemByDirectory) {
  TTdbServices s(1);
  // Distinct non-null pointers standing for the two file systems; never dereferenced.
  auto data = std::shared_ptr<TdwFileSystem>(reinterpret_cast<TdwFileSystem*>(0x1000), [](auto*) {});
  auto os = std::shared_ptr<TdwFileSystem>(reinterpret_cast<TdwFileSystem*>(0x2000), [](auto*) {});
  s.SetDataFileSystem(data);
  s.SetOSFileSystem(os);
  EXPECT_EQ(s.DetermineFileSystem(u""), data.get());
  EXPECT_EQ(s.DetermineFileSystem(u"/"), data.get());
  EXPECT_EQ(s.DetermineFileSystem(u"\\"), data.get());
  EXPECT_EQ(s.DetermineFileSystem(u"/home/x/"), os.get());
  EXPECT_EQ(s.DetermineFileSystem(u"sub"), os.get());
}

// The scratch buffer is lent to one walk at a time: a nested walk gets memory of
// its own, the next walk gets the kept buffer back, and a buffer past the bound is
// freed rather than held for the rest of the session.
TEST(Services, ScratchIsLentOnceAndKeptWithinItsBound) {
  TTdbServices s(1);
  TTdbServices::TScratch outer = s.TakeScratch(4096);
  ASSERT_GE(outer.Size, 4096u);
  TTdbServices::TScratch nested = s.TakeScratch(1024);
  ASSERT_NE(nested.Bytes.get(), outer.Bytes.get());
  const uint8_t* const outerBytes = outer.Bytes.get();
  s.GiveBackScratch(std::move(nested));
  s.GiveBackScratch(std::move(outer));
  EXPECT_EQ(s.GetKeptScratchSize(), 4096u);  // the larger stays
  TTdbServices::TScratch again = s.TakeScratch(2048);
  EXPECT_EQ(again.Bytes.get(), outerBytes);
  EXPECT_EQ(s.GetKeptScratchSize(), 0u);  // lent out
  s.GiveBackScratch(std::move(again));

  TTdbServices::TScratch huge = s.TakeScratch(TTdbServices::KMaxKeptScratch + 1);
  EXPECT_NE(huge.Bytes.get(), outerBytes);
  s.GiveBackScratch(std::move(huge));
  EXPECT_EQ(s.GetKeptScratchSize(), 4096u);
}

TEST(LastError, RecordFormatsAndReturnsNegatedCode) {
  TTdbServices s(1);
  EXPECT_EQ(s.SetLastError(88, u"Datas"), -88);
  EXPECT_EQ(s.GetLastErrorCode(), 88);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Table \"Datas\" not found");
  EXPECT_EQ(s.SetLastError(81, {u"300", u"Byte", u"0", u"255"}), -81);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Value 300 of type Byte exceeds the allowed range from 0 to 255");
  // A template that the arguments do not fit.
  EXPECT_EQ(s.SetLastError(56, u"one"), -56);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Invalid error message: \"%s\" expected but \"%s\" found");
  EXPECT_EQ(s.SetLastError(189, {u"x"}), -189);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Invalid error message: " + std::u16string(TdbErrorTemplate(189)));
  // A code without a template keeps its code with an empty message.
  EXPECT_EQ(s.SetLastError(15, u"x"), -15);
  EXPECT_EQ(s.GetLastErrorMsg(), u"");
}

TEST(LastError, NonCriticalCodeChangesNothing) {
  TTdbServices s(1);
  EXPECT_EQ(s.SetLastError(9999, u""), 0);
  EXPECT_EQ(s.GetLastErrorCode(), 0);
  s.SetLastError(88, u"Datas");
  EXPECT_EQ(s.SetLastError(9999, u""), -88);
  EXPECT_EQ(s.SetLastError(ETdbEngine(9999, u"")), -88);
  EXPECT_EQ(s.SetLastErrorPos(9999, u"", 4, u"expr"), -88);
  EXPECT_EQ(s.GetLastErrorCode(), 88);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Table \"Datas\" not found");
  EXPECT_EQ(s.GetLastErrorLine(), u"");
  EXPECT_EQ(s.ClearLastError(), 0);
  EXPECT_EQ(s.GetLastErrorCode(), 0);
  EXPECT_EQ(s.GetLastErrorMsg(), u"");
}

TEST(LastError, PositionsCompilerErrorsAndExceptionsBack) {
  TTdbServices s(1);
  EXPECT_EQ(s.SetLastErrorPos(25, u"x", 3, u"a\tb\t"), -25);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Syntax error in expression \"x\"");
  EXPECT_EQ(s.GetLastErrorLine(), u"a b ");
  EXPECT_EQ(s.GetLastErrorPos(), 3);

  EXPECT_EQ(s.SetLastErrorMsgPos(7, u"ready text", 9, u"\tq"), -7);
  EXPECT_EQ(s.GetLastErrorMsg(), u"ready text");
  EXPECT_EQ(s.GetLastErrorLine(), u" q");

  // Compiler errors go through SetLastError(Exc) too; line numbers beyond 16 bits
  // saturate instead of wrapping to a negative number.
  ETdbCompilerError compiler(56, u"Unit1", u"if\tx", 40000, 5, {u"then", u"end"});
  const ETdbEngine& asEngine = compiler;
  EXPECT_EQ(s.SetLastError(asEngine), -56);
  EXPECT_EQ(s.GetLastErrorMsg(), u"\"then\" expected but \"end\" found");
  EXPECT_EQ(s.GetLastErrorUnitName(), u"Unit1");
  EXPECT_EQ(s.GetLastErrorLine(), u"if x");
  EXPECT_EQ(s.GetLastErrorLineNo(), 32767);
  EXPECT_EQ(s.GetLastErrorPos(), 5);

  auto exc = s.CreateLastErrorExc();
  ASSERT_NE(exc, nullptr);
  EXPECT_EQ(exc->GetCode(), 56);
  EXPECT_EQ(exc->GetMessage(), u"\"then\" expected but \"end\" found");
  s.ClearLastError();
  EXPECT_EQ(s.CreateLastErrorExc(), nullptr);
}

TEST(LastError, BoundaryGuardRecordsEngineErrorsOnly) {
  TTdbServices s(1);
  EXPECT_EQ(TdbGuardResult(s, [] { return 12; }), 12);
  EXPECT_EQ(TdbGuardResult(s, []() -> int { throw ETdbEngine(88, u"Datas"); }), -88);
  EXPECT_EQ(s.GetLastErrorMsg(), u"Table \"Datas\" not found");
  // An unwinding 9999 keeps the recorded error, and the result still says failure.
  EXPECT_EQ(TdbGuardResult(s, []() -> int { TdbCheckInternal(-1); return 0; }), -9999);
  EXPECT_EQ(s.GetLastErrorCode(), 88);
  EXPECT_THROW(TdbGuardResult(s, []() -> int { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(SessionLog, OpenWritesNamedFileWithExactLineLayout) {
  TTempDir dir;
  auto s = MakeServices(dir, 17);
  EXPECT_EQ(s->SetLogLevel(9), 0);
  EXPECT_EQ(s->GetLogLevel(), 4);
  EXPECT_EQ(s->GetLogFileName(1), dir / "TdbLog17_01.txt");
  s->LogMessage(3, u"Storage", u"\u00e1rv\u00edzt\u0171r\u0151");  // 8-bit code page text
  s->LogMessage(5, u"Storage", u"above the level");
  EXPECT_EQ(s->SetLogLevel(2), 0);  // open: only the level changes
  EXPECT_EQ(s->GetLogLevel(), 2);
  s->LogMessage(3, u"Storage", u"now above the level");
  EXPECT_EQ(s->SetLogLevel(-3), 0);
  EXPECT_EQ(s->GetLogLevel(), 0);
  s->LogMessage(1, u"Storage", u"closed");

  std::vector<std::string> lines = LogLines(*s);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex layout(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)( \d)( {12}Services|( {13}Storage))(.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(m[2], " 1");
  EXPECT_EQ(m[3], "            Services");
  EXPECT_EQ(m[5], "ZazuzEV log file opened");
  ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
  EXPECT_EQ(m[2], " 3");
  EXPECT_EQ(m[5], "\xe1rv\xedzt?r?");  // cp1252 has neither ű nor ő
  ASSERT_TRUE(std::regex_match(lines[2], m, layout)) << lines[2];
  EXPECT_EQ(m[5], "ZazuzEV log file closed");
}

TEST(SessionLog, FiveGenerationsNewestFirst) {
  TTempDir dir;
  auto s = MakeServices(dir);
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(s->SetLogLevel(1), 0);
    s->LogMessage(1, u"Test", TdbFormat(u"opening %d", {i}));
    s->SetLogLevel(0);
    std::vector<std::string> expected;
    for (int n = 1; n <= std::min(i, 5); ++n) expected.push_back(TdbUtf16ToUtf8(TdbFormat(u"TdbLog7_%.2d.txt", {n})));
    EXPECT_EQ(dir.Names(), expected) << "after opening " << i;
  }
  // Generation n holds opening 7 - n; the first opening is gone.
  for (int n = 1; n <= 5; ++n) {
    std::vector<std::string> lines = LogLines(*s, n);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with("opening " + std::to_string(7 - n))) << lines[1];
  }
}

TEST(SessionLog, ErrorsAreLoggedAtLevelTwoExceptRecordNotFound) {
  TTempDir dir;
  auto s = MakeServices(dir);
  s->SetLogLevel(1);
  s->SetLastError(88, u"Hidden");
  s->SetLogLevel(2);
  s->SetLastError(19, u"");
  EXPECT_EQ(s->GetLastErrorCode(), 19);
  s->SetLastError(88, u"Datas");
  s->SetLastError(9999, u"");
  s->SetLogLevel(0);
  std::vector<std::string> lines = LogLines(*s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(19), " 2            Error 88Table \"Datas\" not found");
}

TEST(SessionLog, UncreatableLogRecordsErrorThreeAndStaysOff) {
  TTempDir dir;
  std::ofstream(dir / "notadir") << "x";
  TTdbServices s(1);
  s.SetPrivateDir(TdbUtf8ToUtf16(dir / "notadir"));
  s.SetStation(4);
  EXPECT_EQ(s.SetLogLevel(1), -3);
  EXPECT_EQ(s.GetLogLevel(), 0);
  EXPECT_EQ(s.GetLastErrorCode(), 3);
  EXPECT_EQ(s.GetLastErrorMsg(),
            u"Error while writing to file \"" + TdbUtf8ToUtf16(dir / "notadir") + u"/TdbLog4_01.txt\"");
  EXPECT_EQ(s.SetLastError(88, u"Datas"), -88);  // the engine goes on without a log
}

// A log that fails while an error is recorded (here: the file size limit is reached)
// must leave the error record intact; a direct log call reports the write failure.
// Runs in a child process: limits the file size so that log writes fail.
[[noreturn]] void RecordErrorsWithFailingLog(const TTempDir& dir) {
  auto s = MakeServices(dir);
  if (s->SetLogLevel(4) != 0) _exit(10);
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{200, 200};
  setrlimit(RLIMIT_FSIZE, &limit);
  for (int i = 0; i < 20; ++i)
    if (s->SetLastError(88, u"Datas") != -88) _exit(11);
  if (s->GetLastErrorMsg() != u"Table \"Datas\" not found") _exit(12);
  try {
    s->LogMessage(1, u"Test", u"direct");
    _exit(13);
  } catch (const EInOutError&) {
  }
  s.reset();  // closing writes its line, fails, and still closes
  _exit(0);
}

// A log that fails while an error is recorded (here: the file size limit is reached)
// must leave the error record intact; a direct log call reports the write failure.
TEST(SessionLog, FailedLogWriteNeverReplacesTheRecordedError) {
  TTempDir dir;
  EXPECT_EXIT(RecordErrorsWithFailingLog(dir), ::testing::ExitedWithCode(0), "");
  EXPECT_LE(ReadFile(dir / "TdbLog7_01.txt").size(), 200u);
}

TEST(ExpressionKind, StoredTextRule) {
  const struct {
    std::u16string_view stored;
    int16_t level;
    TTdbExpressionDef expected;
  } cases[] = {
      {u"@x > 1", 6, {tesVevavOZ, u"x > 1"}},
      {u"@x > 1", 4, {tesVevavOZ, u"@x > 1"}},
      {u"A = 1", 6, {tesViruzIZA, u"A = 1"}},
      {u"A = 1", 1, {tesVevavOZ, u"A = 1"}},
      {u"", 6, {tesViruzIZA, u""}},
      {u"@", 5, {tesVevavOZ, u""}},
  };
  for (const auto& c : cases) {
    TTdbExpressionDef def = TTdbServices::ReadExpressionDef(c.stored, c.level);
    EXPECT_EQ(def, c.expected) << TdbUtf16ToUtf8(c.stored) << " at " << c.level;
    if (def.Kind == tesVevavOZ || c.level > 4) {  // what can be stored reads back the same
      EXPECT_EQ(TTdbServices::WriteExpressionDef(def.Kind, def.Source, c.level), c.stored);
    }
  }
  // SQL text beginning with the procedural mark still reads back as SQL, and SQL
  // cannot be stored where it would be read back as procedural source.
  std::u16string stored = TTdbServices::WriteExpressionDef(tesViruzIZA, u"@p = 1", 6);
  EXPECT_EQ(TTdbServices::ReadExpressionDef(stored, 6).Kind, tesViruzIZA);
  EXPECT_THROW(TTdbServices::WriteExpressionDef(tesViruzIZA, u"A = 1", 4), ETdbEngine);
}

TEST(ExpressionKind, FactoriesReceiveKindAndSource) {
  TTdbServices s(1);
  EXPECT_EQ(s.CreateCondition(u"@x", 6), nullptr);  // no session route set
  std::vector<std::pair<TTdbExpressionSyntax, std::u16string>> calls;
  s.SetOnCreateCondition([&](TTdbExpressionSyntax kind, std::u16string_view source) {
    calls.emplace_back(kind, source);
    return std::make_unique<TTdbCondition>();
  });
  s.SetOnCreateCalculation([&](TTdbExpressionSyntax kind, std::u16string_view source) {
    calls.emplace_back(kind, source);
    return std::make_unique<TTdbCalculation>();
  });
  EXPECT_NE(s.CreateCondition(u"@x", 6), nullptr);
  EXPECT_NE(s.CreateCondition(u"@x", 4), nullptr);
  EXPECT_NE(s.CreateCalculation(u"A + 1", 6), nullptr);
  EXPECT_NE(s.CreateCalculation(tesVevavOZ, u"y"), nullptr);
  using C = std::pair<TTdbExpressionSyntax, std::u16string>;
  EXPECT_EQ(calls, (std::vector<C>{{tesVevavOZ, u"x"}, {tesVevavOZ, u"@x"}, {tesViruzIZA, u"A + 1"},
                                   {tesVevavOZ, u"y"}}));
  EXPECT_EQ(s.FindRltnIdx(u"Datas"), -1);
  s.SetOnFindRltnIdx([](std::u16string_view name) -> int16_t { return name == u"Datas" ? 3 : -88; });
  s.SetOnCalcRltnHdl([](int16_t idx) { return 256 + idx; });
  EXPECT_EQ(s.FindRltnIdx(u"Datas"), 3);
  EXPECT_EQ(s.CalcRltnHdl(3), 259);
}
