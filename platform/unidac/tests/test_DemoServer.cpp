// The demo advertisement server as start-demo-server brings it up: on the day the
// test runs, the campaigns meant to be due pass the program's filter and the others
// do not, every due campaign has its texts, and popups carry their JPEG pictures.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Uni.h"
#include "UniTestSupport.h"

namespace {

using namespace unidac;

// The filter the program builds for a kind at a time of day, today.
std::string DueFilter(const char* kind, const char* time) {
  // The array is indexed by tm_wday, which counts from Sunday as 0, so the name picked is the day
  // column for today, and the filter asks for that column to be true.
  static constexpr const char* weekdays[] = {"VASARNAP", "HETFO", "KEDD", "SZERDA",
                                             "CSUTORTOK", "PENTEK", "SZOMBAT"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the local calendar date, so the date and weekday follow the machine's time
  // zone on the day the test runs.
  localtime_r(&now, &local);
  char date[16];
  // The dotted form, such as 2024.03.05, is the date form the program's filter compares with
  // DATKEZD and DATVEG.
  std::strftime(date, sizeof date, "%Y.%m.%d", &local);
  // For kind "1" at "12:00" on a Tuesday this yields "... (TIP = 1) and (KEDD = true) and
  // (HATRALEVOKLIKK > 0)". The time is spliced in as given.
  return std::string("(DATKEZD <= '") + date + "') and (DATVEG >= '" + date +
         "') and (NAPIMEGJKEZDTIME <= '" + time + "') and (NAPIMEGJVEGETIME >='" + time +
         "') and (TIP = " + kind + ") and (" + weekdays[local.tm_wday] +
         " = true) and (HATRALEVOKLIKK > 0)";
}

// Runs start-demo-server from the fixture script's directory with a state directory for this
// process, keeps the NAME=value pairs it prints, and on destruction stops the server with the same
// directory and deletes the directory.
class DemoServer {
 public:
  DemoServer() {
    const std::string tests = unitest::TestServerScript();
    FScript = tests.substr(0, tests.rfind('/')) + "/start-demo-server";
    // The process id in the name keeps test processes running at the same time apart.
    FState = std::filesystem::temp_directory_path() / ("unidac-demo-" + std::to_string(getpid()));
    const std::string command = "QUILLORY_DEMO_DIR=" + FState.string() + " " + FScript + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run start-demo-server");
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
      std::string text(line);
      // Only lines that start with "export " carry settings; other output is skipped.
      if (text.rfind("export ", 0) != 0) continue;
      const auto equals = text.find('=');
      // For "export QUILLORY_AD_PORT=3306\n" the name is the text from index 7 up to '=', and the
      // value is the text after '=' up to the last character that is not a newline, here "3306".
      FValues[text.substr(7, equals - 7)] = text.substr(equals + 1, text.find_last_not_of('\n') - equals);
    }
    // The exit status is checked only after all output has been read, because pclose waits for the
    // script to finish.
    if (pclose(out) != 0) throw std::runtime_error("start-demo-server failed");
  }
  ~DemoServer() {
    const std::string command = "QUILLORY_DEMO_DIR=" + FState.string() + " " + FScript + " stop";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove_all(FState);
  }
  // at() throws std::out_of_range if the script did not print one of these names.
  void Configure(TUniConnection& connection) {
    connection.SetServer(FValues.at("QUILLORY_AD_HOST"));
    connection.SetPort(std::stoi(FValues.at("QUILLORY_AD_PORT")));
    connection.SetUsername(FValues.at("QUILLORY_AD_USER"));
    connection.SetPassword(FValues.at("QUILLORY_AD_PASSWORD"));
    connection.SetDatabase("tarnic_RKLM");
  }

 private:
  std::string FScript;
  std::filesystem::path FState;
  std::map<std::string, std::string> FValues;
};

// Reads the file as binary so the JPEG bytes compare exactly; a file that cannot be opened yields
// an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DemoServer, SomeCampaignsAreDueTodayAndSomeAreNot) {
  DemoServer server;
  TUniConnection connection;
  server.Configure(connection);
  TUniTable campaigns(&connection);
  campaigns.SetTableName("tbl_Hdetes_sum");
  campaigns.SetIndexFieldNames("AZON");
  TUniDataSource source(&campaigns);
  TUniTable texts(&connection);
  texts.SetTableName("tbl_Hdetes");
  // Through the data source, texts shows only the tbl_Hdetes rows whose AZON matches the current
  // campaign.
  texts.SetMasterSource(&source);
  texts.SetMasterFields("AZON");
  texts.SetDetailFields("AZON");
  campaigns.Open();
  texts.Open();
  campaigns.SetFiltered(true);

  struct Case {
    const char* Kind;
    const char* Time;
    std::set<int> Due;
  };
  // Each case gives a kind, a time of day and the AZON values expected to be due; only the kind
  // "3" cases also check the pictures.
  for (const Case& c : {Case{"1", "12:00", {1, 2, 3, 4}}, Case{"1", "18:30", {1, 2, 3, 4, 5}},
                        Case{"3", "09:15", {21, 22, 23}}}) {
    campaigns.SetFilter(DueFilter(c.Kind, c.Time));
    std::set<int> due;
    for (campaigns.First(); !campaigns.GetEof(); campaigns.Next()) {
      const int azon = campaigns.FieldByName("AZON").GetAsInteger();
      due.insert(azon);
      // Each due campaign must have exactly one text row, with a title and a link.
      ASSERT_EQ(texts.GetRecordCount(), 1) << azon;
      EXPECT_FALSE(texts.FieldByName("CIM").GetAsString().empty()) << azon;
      EXPECT_EQ(texts.FieldByName("LINK").GetAsString().rfind("https://www.example.org/", 0), 0u);
      // Kind is a C string, so it is wrapped in std::string to compare its text rather than its
      // pointer.
      if (c.Kind == std::string("3")) {
        auto picture = texts.CreateBlobStream(texts.FieldByName("KEP"), bmRead);
        const auto bytes = picture->GetBytes();
        const std::string file = FileBytes(QUILLORY_ADS_DIR "/kep-" + std::to_string(azon) + ".jpg");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), file) << azon;
      }
    }
    EXPECT_EQ(due, c.Due) << c.Kind << " at " << c.Time;
  }
}

}  // namespace
