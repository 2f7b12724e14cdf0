// Reading herb source files: a complete file, and each kind of malformed field
// reported with the line of the offending key.
#include "HerbSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

using namespace catalog;
using ::testing::HasSubstr;

namespace {

// Lines 1-10 hold the text columns, line 12 opens [drawing].
constexpr char const* KGood = R"(NEV = "Közönséges orbáncfű"
LATINNEV = "Hypericum perforatum"
EGYEBNEVEK = "lyukaslevelű orbáncfű, Szent János füve"
LEIRAS = """
Évelő növény,
kétélű szárral.

Júniusban virágzik."""
HATOANYAG = "Hipericint tartalmaz."
FELHASZNALAS = "Olajat készítenek belőle."

[drawing]
habit = "herb"
height_cm = 60
stem_color = "#5b7a33"
leaf_shape = "elliptic"
leaf_arrangement = "opposite"
leaf_color = "#4E7A2C"
flower_shape = "star"
flower_color = "#f4c20d"
center_color = "#d99a00"
flower_size_mm = 25
fruit = "capsule"
parts_used = ["herb", "flower"]
)";

// Replaces the first occurrence only and records a failure when From is absent. This flags a case
// that no longer fits KGood instead of quietly testing the unchanged text.
std::string Replace(std::string Text, std::string const& From, std::string const& To) {
  auto At = Text.find(From);
  EXPECT_NE(At, std::string::npos) << From;
  return Text.replace(At, From.size(), To);
}

}  // namespace

TEST(HerbSource, ReadsEveryFieldOfAGoodFile) {
  // The slug comes from the file name passed here, not from NEV.
  THerbLoadResult R = ParseHerbText(KGood, "herbs/kozonseges-orbancfu.toml");
  // front() is read only when the assertion fails, that is, when Issues is not empty.
  ASSERT_TRUE(R.Issues.empty()) << R.Issues.front().Format();
  ASSERT_TRUE(R.Herb);
  THerbSource const& H = *R.Herb;
  EXPECT_EQ(H.Slug, "kozonseges-orbancfu");
  EXPECT_EQ(H.Nev.Text, "Közönséges orbáncfű");
  EXPECT_EQ(H.Nev.Line, 1);
  // The triple-quoted value loses its leading newline. "növény,\nkétélű" becomes one space, and
  // the blank line becomes a single "\n".
  EXPECT_EQ(H.Leiras.Text, "Évelő növény, kétélű szárral.\nJúniusban virágzik.");
  // A multi-line value is located at the line of its key.
  EXPECT_EQ(H.Leiras.Line, 4);
  EXPECT_EQ(H.Felhasznalas.Text, "Olajat készítenek belőle.");
  THerbDrawing const& D = H.Drawing;
  EXPECT_EQ(D.Habit, hbHerb);
  EXPECT_EQ(D.HeightCm, 60);
  EXPECT_EQ(D.LeafShape, lsElliptic);
  EXPECT_EQ(D.LeafArrangement, laOpposite);
  // "#4E7A2C" is written in upper case and still parses to the same bytes as lower case.
  EXPECT_EQ(D.LeafColor, (TRgb{0x4e, 0x7a, 0x2c}));
  EXPECT_EQ(D.FlowerShape, fsStar);
  ASSERT_TRUE(D.CenterColor);
  EXPECT_EQ(*D.CenterColor, (TRgb{0xd9, 0x9a, 0x00}));
  // FruitColor is not in the file, so it stays empty, while CenterColor is present.
  EXPECT_FALSE(D.FruitColor);
  EXPECT_EQ(D.Fruit, frCapsule);
  EXPECT_EQ(D.PartsUsed, (std::vector<TPartUsed>{puHerb, puFlower}));
  // the optional traits are absent: the drawing follows from the required ones
  EXPECT_FALSE(D.Inflorescence);
  EXPECT_EQ(D.LeafMargin, lmEntire);
  EXPECT_EQ(D.Petals, 0);
  EXPECT_FALSE(D.FruitShape);
  EXPECT_FALSE(D.SeedColor);
  EXPECT_FALSE(D.Crown);
  EXPECT_FALSE(D.FlowersBeforeLeaves);
}

TEST(HerbSource, ReadsTheOptionalTraits) {
  // Swaps parts_used for a block holding every optional trait. Hyphenated values map to
  // enumerators, so "one-sided-spike" becomes ifOneSidedSpike.
  std::string Text = Replace(KGood, "parts_used = [\"herb\", \"flower\"]\n",
                             "parts_used = [\"seed\"]\ninflorescence = \"one-sided-spike\"\n"
                             "leaf_margin = \"crenate\"\npetals = 4\nfruit_shape = \"beaked\"\n"
                             "seed_color = \"#3a2a1a\"\ncrown = \"weeping\"\nflowers_before_leaves = true\n");
  Text = Replace(Replace(Text, "habit = \"herb\"", "habit = \"horsetail\""), "fruit = \"capsule\"", "fruit = \"pappus\"");
  // The filiform change goes into a temporary, so Text still says "elliptic" and the second swap
  // below can find it.
  THerbLoadResult R = ParseHerbText(Replace(Text, "\"elliptic\"", "\"filiform\""), "x.toml");
  ASSERT_TRUE(R.Herb) << R.Issues.front().Format();
  THerbDrawing const D = R.Herb->Drawing;
  EXPECT_EQ(D.Habit, hbHorsetail);
  EXPECT_EQ(D.LeafShape, lsFiliform);
  EXPECT_EQ(D.Fruit, frPappus);
  EXPECT_EQ(D.Inflorescence, ifOneSidedSpike);
  EXPECT_EQ(D.LeafMargin, lmCrenate);
  EXPECT_EQ(D.Petals, 4);
  EXPECT_EQ(D.FruitShape, fhBeaked);
  EXPECT_EQ(D.SeedColor, (TRgb{0x3a, 0x2a, 0x1a}));
  EXPECT_EQ(D.Crown, crWeeping);
  EXPECT_TRUE(D.FlowersBeforeLeaves);
  // the look-alike traits and the source's own keys, beyond the columns
  Text = Replace(Text, "[drawing]\n", "family = \"Hypericaceae\"\nlookalikes = { kis-csalan = \"csalán\", "
                                       "vad-zsalya = \"vadzsálya\" }\n\n[drawing]\n");
  Text = Replace(Text, "flowers_before_leaves = true\n",
                 "flowers_before_leaves = true\nstem_marks = \"spotted\"\nleaf_marks = \"spotted\"\n"
                 "mark_color = \"#6a1f3a\"\nbracts = \"pinnatifid\"\nbracteoles = \"hanging\"\nleaflets = \"wedge\"\n"
                 "venation = \"parallel\"\ncalyx = \"star\"\nseeds = \"many\"\nseed_pattern = \"mottled\"\n"
                 "root_color = \"#e8741c\"\nroot_shape = \"chambered\"\nleaf_count = 2\n");
  R = ParseHerbText(Replace(Text, "\"elliptic\"", "\"sagittate\""), "x.toml");
  ASSERT_TRUE(R.Herb) << R.Issues.front().Format();
  THerbSource const& H = *R.Herb;
  EXPECT_EQ(H.Family.Text, "Hypericaceae");
  // Look-alikes keep the order written in the table.
  ASSERT_EQ(H.Lookalikes.size(), 2u);
  EXPECT_EQ(H.Lookalikes[0].Slug, "kis-csalan");
  EXPECT_EQ(H.Lookalikes[0].Name, "csalán");
  EXPECT_EQ(H.Lookalikes[1].Name, "vadzsálya");
  THerbDrawing const& L = H.Drawing;
  EXPECT_EQ(L.LeafShape, lsSagittate);
  EXPECT_EQ(L.StemMarks, mkSpotted);
  EXPECT_EQ(L.LeafMarks, mkSpotted);
  EXPECT_EQ(L.MarkColor, (TRgb{0x6a, 0x1f, 0x3a}));
  EXPECT_EQ(L.Bracts, brPinnatifid);
  EXPECT_EQ(L.Bracteoles, brHanging);
  EXPECT_EQ(L.Leaflets, ltWedge);
  EXPECT_EQ(L.Venation, vnParallel);
  EXPECT_EQ(L.Calyx, cxStar);
  EXPECT_EQ(L.Seeds, sdMany);
  EXPECT_EQ(L.SeedPattern, spMottled);
  EXPECT_EQ(L.RootColor, (TRgb{0xe8, 0x74, 0x1c}));
  EXPECT_EQ(L.RootShape, rsChambered);
  EXPECT_EQ(L.LeafCount, 2);
  // the older words keep their values, so files and callers that stored them still agree
  EXPECT_EQ(HabitNames()[hbBulb], "bulb");
  EXPECT_EQ(FruitNames()[frNone], "none");
  EXPECT_EQ(LeafShapeNames()[lsNone], "none");
}

// Each case edits KGood once. Any fault must leave no Herb and exactly one issue, carrying the
// expected line and a message prefixed by "x.toml:line: ".
TEST(HerbSource, ReportsEachMalformedFieldAtItsLine) {
  struct Case {
    std::string From, To;
    int Line;
    std::string Message;
  } const Cases[] = {
      {"NEV = \"Közönséges orbáncfű\"\n", "", 1, "missing field NEV"},
      {"HATOANYAG = \"Hipericint tartalmaz.\"", "HATOANYAG = 12", 9, "HATOANYAG must be a string"},
      {"HATOANYAG = \"Hipericint tartalmaz.\"", "HATOANYAG = \"  \"", 9, "HATOANYAG is empty"},
      {"habit = \"herb\"", "habit = \"bush\"", 13, "habit: \"bush\" is not one of herb | shrub"},
      {"height_cm = 60", "height_cm = -5", 14, "height_cm must be a positive whole number"},
      {"height_cm = 60", "height_cm = \"60\"", 14, "height_cm must be a positive whole number"},
      {"stem_color = \"#5b7a33\"", "stem_color = \"green\"", 15, "stem_color must be a colour"},
      {"center_color = \"#d99a00\"", "center_color = \"#d99a0\"", 21, "center_color must be a colour"},
      {"fruit = \"capsule\"\n", "", 12, "missing field [drawing].fruit"},
      {"[\"herb\", \"flower\"]", "[]", 24, "parts_used must be a non-empty list"},
      {"[\"herb\", \"flower\"]", "[\"herb\", \"petal\"]", 24, "parts_used: \"petal\" is not one of"},
      {"[\"herb\", \"flower\"]", "[\"herb\", \"herb\"]", 24, "parts_used names a part twice"},
      {"fruit = \"capsule\"", "fruit = \"capsule\"\nfruit_colour = \"#000000\"", 24,
       "unknown field fruit_colour in [drawing]"},
      {"NEV = ", "NEV_ = \"x\"\nNEV = ", 1, "unknown field NEV_"},
      {"leaf_shape = \"elliptic\"", "leaf_shape = elliptic", 16, "TOML syntax"},
      {"[drawing]", "lookalikes = [\"kis-csalan\"]\n[drawing]", 12, "lookalikes must be a table of herb slugs"},
      {"[drawing]", "lookalikes = { kis-csalan = \"\" }\n[drawing]", 12,
       "lookalikes.kis-csalan must be the name the warning uses"},
      {"[drawing]", "family = 3\n[drawing]", 12, "family must be a string"},
  };
  // the optional traits, each added on line 24 below the fruit
  std::vector<Case> All(std::begin(Cases), std::end(Cases));
  for (auto [Line, Message] : std::initializer_list<std::pair<char const*, char const*>>{
           {"petals = 2", "petals must be a whole number from 3 to 12"},
           {"petals = 13", "petals must be a whole number"},
           {"inflorescence = \"umbrella\"", "inflorescence: \"umbrella\" is not one of solitary | umbel | compound-umbel"},
           {"leaf_margin = \"toothed\"", "leaf_margin: \"toothed\""},
           {"fruit_shape = 3", "fruit_shape: a non-string value"},
           {"crown = \"bushy\"", "crown: \"bushy\""},
           {"seed_color = \"brown\"", "seed_color must be a colour"},
           {"flowers_before_leaves = \"yes\"", "flowers_before_leaves must be true or false"},
           {"stem_marks = \"striped\"", "stem_marks: \"striped\" is not one of none | spotted | hairy | flushed"},
           {"leaf_marks = \"hairy\"", "leaf_marks: \"hairy\" is not one of none | spotted"},
           {"bracteoles = \"long\"", "bracteoles: \"long\""},
           {"venation = \"feather\"", "venation: \"feather\""},
           {"root_shape = \"bulb\"", "root_shape: \"bulb\""},
           {"root_color = \"orange\"", "root_color must be a colour"},
           {"leaf_count = 0", "leaf_count must be a whole number from 1 to 12"}})
    All.push_back({"fruit = \"capsule\"", std::string("fruit = \"capsule\"\n") + Line, 24, Message});
  for (Case const& C : All) {
    THerbLoadResult R = ParseHerbText(Replace(KGood, C.From, C.To), "x.toml");
    EXPECT_FALSE(R.Herb) << C.Message;
    // On a wrong count the message shows the first issue, so the real fault is visible.
    ASSERT_EQ(R.Issues.size(), 1u) << C.Message << "\nfirst: " << (R.Issues.empty() ? "" : R.Issues[0].Format());
    EXPECT_EQ(R.Issues[0].Line, C.Line) << C.Message;
    EXPECT_THAT(R.Issues[0].Format(), HasSubstr("x.toml:" + std::to_string(C.Line) + ": " + C.Message));
  }
}

TEST(HerbSource, ReportsAllFaultsOfAFileAtOnce) {
  // The three edits break different levels of the file, and all of them are reported from one
  // parse.
  std::string Text = Replace(Replace(KGood, "habit = \"herb\"", "habit = \"Herb\""),
                             "LATINNEV = \"Hypericum perforatum\"\n", "");
  Text = Replace(Text, "[drawing]", "[drawings]");
  THerbLoadResult R = ParseHerbText(Text, "x.toml");
  std::vector<std::string> Messages;
  for (auto const& I : R.Issues) Messages.push_back(I.Message);
  // The capitalised "Herb" draws no issue, because the renamed table is not read as [drawing]. The
  // exact set is checked in any order.
  EXPECT_THAT(Messages, ::testing::UnorderedElementsAre("missing field LATINNEV", "missing table [drawing]",
                                                        "unknown field drawings"));
}

TEST(HerbSource, JoinsWrappedLinesAndKeepsParagraphs) {
  // Each line is trimmed, a single line break becomes a space, and runs of blank lines become one
  // "\n". CRLF counts as a line break, and an all-blank value becomes empty.
  struct Case {
    char const* Raw;
    char const* Joined;
  } const Cases[] = {
      {"\n  Egy\nkettő.  \n", "Egy kettő."},
      {"Egy.\n\n\n  Kettő.\n", "Egy.\nKettő."},
      {"Egy.\r\nKettő.\r\n", "Egy. Kettő."},
      {"\n\n", ""},
      {"Egy  kettő.", "Egy  kettő."},  // inner spacing is the checker's business
  };
  for (Case const& C : Cases) EXPECT_EQ(JoinWrappedText(C.Raw), C.Joined) << C.Raw;
}

TEST(HerbSource, SlugRemovesHungarianAccents) {
  // Letters are lower-cased, accents are dropped (including ő and ű), and spaces become hyphens.
  EXPECT_EQ(SlugOf("Közönséges orbáncfű"), "kozonseges-orbancfu");
  EXPECT_EQ(SlugOf("Ánizs"), "anizs");
  EXPECT_EQ(SlugOf("Őszi ÚJ ÍZÜLŰ Édes"), "oszi-uj-izulu-edes");
}

TEST(HerbSource, ParsesColoursStrictly) {
  EXPECT_EQ(ParseRgb("#FFa001"), (TRgb{255, 160, 1}));
  // Only "#" plus exactly six hex digits of either case is accepted. The short form, a missing
  // "#", a non-hex digit and a seventh digit are all rejected.
  for (char const* Bad : {"", "#fff", "ffa0011", "#ffa00g", "#ffa0011"}) EXPECT_FALSE(ParseRgb(Bad)) << Bad;
}

TEST(HerbSource, LoadsADirectoryInFileOrderAndReportsBadFiles) {
  // The process id keeps concurrent runs out of each other's directory.
  auto Dir = std::filesystem::temp_directory_path() / ("herbsource-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  std::ofstream(Dir / "b-herb.toml") << KGood;
  std::ofstream(Dir / "a-herb.toml") << KGood;
  // The unterminated string is a TOML syntax error, so this file yields one issue and no herb.
  std::ofstream(Dir / "broken.toml") << "NEV = \"unterminated\n";
  // A file without the .toml extension is neither loaded nor reported.
  std::ofstream(Dir / "notes.txt") << "not a herb";
  THerbCatalogue C = LoadHerbDirectory(Dir);
  // The directory is removed before any ASSERT can end the test, so a failure leaves nothing
  // behind.
  std::filesystem::remove_all(Dir);
  ASSERT_EQ(C.Herbs.size(), 2u);
  // Herbs come in file-name order, not creation order: a-herb precedes b-herb, though it was
  // written second.
  EXPECT_EQ(C.Herbs[0].Slug, "a-herb");
  EXPECT_EQ(C.Herbs[1].Slug, "b-herb");
  ASSERT_EQ(C.Issues.size(), 1u);
  EXPECT_THAT(C.Issues[0].Format(), HasSubstr("broken.toml:1: TOML syntax"));
  // The directory is already gone, so this file cannot exist and the load reports that it cannot
  // be read.
  EXPECT_THAT(LoadHerbFile(Dir / "gone.toml").Issues.at(0).Format(), HasSubstr("gone.toml: cannot be read"));
}
