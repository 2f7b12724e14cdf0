// The shared argument parser of the tdb subcommands, in-process.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "TdbTool.h"

using namespace tdbtool;

namespace {

// One valued option with a short form, one valued option with only a long form, and one flag.
const TOption kOptions[] = {
    {"password", 'p', "PASS", "key"},
    {"page-size", 0, "BYTES", "page size"},
    {"verbose", 'v', "", "more output"},
};

TArgs Parse(std::vector<std::string> words) { return TArgs::Parse(kOptions, words); }

}  // namespace

TEST(TdbArgs, OptionsValuesAndPositionals) {
  // Expected: "-5" stays positional as a negative number, "-" stays positional, and "--" turns the
  // later "--verbose" into a positional.
  TArgs a = Parse({"in.tdbd", "-p", "secret", "--page-size=8192", "-v", "-5", "-", "--", "--verbose"});
  EXPECT_EQ(a.Value("password"), "secret");
  EXPECT_EQ(a.IntValue("page-size", 512, 65536), 8192);
  EXPECT_TRUE(a.Has("verbose"));
  EXPECT_FALSE(a.Has("other"));
  EXPECT_EQ(a.Value("verbose"), std::nullopt);  // a flag has no value
  EXPECT_EQ(a.Positionals(), (std::vector<std::string>{"in.tdbd", "-5", "-", "--verbose"}));

  TArgs repeated = Parse({"--password", "a", "--password=b", "--password="});
  EXPECT_EQ(repeated.Value("password"), "");  // the last one counts, empty included
  EXPECT_EQ(Parse({}).ValueOr("password", "none"), "none");
  EXPECT_EQ(Parse({}).IntValue("page-size", 0, 1), std::nullopt);
}

// In order: unknown long and short options, a value on a flag, a valued option with no following
// word, bundled short flags, and a prefix of a long name.
TEST(TdbArgs, MalformedCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--unknown"}, {"-x"}, {"--verbose=1"}, {"--password"}, {"-pv"}, {"--pass", "x"},
  };
  for (const auto& words : cases) EXPECT_THROW(Parse(words), TUsageError) << words[0];
  EXPECT_THROW(Parse({"--page-size", "12x"}).IntValue("page-size", 0, 99999), TUsageError);
  EXPECT_THROW(Parse({"--page-size", "100"}).IntValue("page-size", 512, 4096), TUsageError);
  // Parsing accepts the empty value; it fails only when read as an integer.
  EXPECT_THROW(Parse({"--page-size", ""}).IntValue("page-size", 0, 10), TUsageError);
}

TEST(TdbArgs, ParseIntBounds) {
  EXPECT_EQ(ParseInt("+42", "N", 0, 100), 42);
  EXPECT_EQ(ParseInt("-32768", "N", -32768, 32767), -32768);
  // Empty text, a bare sign, an inner space, hex, int64_t overflow, and one below the range.
  for (const char* bad : {"", "+", "4 2", "0x10", "99999999999999999999", "-32769"})
    EXPECT_THROW(ParseInt(bad, "N", -32768, 32767), TUsageError) << bad;
}

// Runs "tdb NAME --help" in-process for each command; help is answered before any positional
// check.
TEST(TdbArgs, EveryCommandIsListedOnceWithHelp) {
  std::set<std::string_view> names;
  for (const TCommand* command : Commands()) {
    EXPECT_TRUE(names.insert(command->Name).second) << command->Name;
    EXPECT_FALSE(command->Summary.empty()) << command->Name;
    EXPECT_NE(command->Run, nullptr) << command->Name;
    std::ostringstream out, err;
    std::vector<std::string> argv{std::string(command->Name), "--help"};
    EXPECT_EQ(RunTool(argv, out, err), kExitOk) << command->Name;
    EXPECT_TRUE(out.str().starts_with("usage: tdb " + std::string(command->Name))) << out.str();
  }
}
