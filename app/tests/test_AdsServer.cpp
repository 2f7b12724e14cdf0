// The advertisement rotation against a real MariaDB server that this test program
// starts on a free loopback port: due campaigns chosen by date, time, weekday,
// kind and remaining clicks under a fixed clock, display and click counters
// raised on the server, the no-repeat rule, the About flags, the popup window
// with a nested banner update under it, and a server that refuses, lacks a table
// or goes away mid-run.
#include "AppTestSupport.h"
#include "Uni.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QBuffer>
#include <QImage>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

using namespace vcl;

namespace {

// Tuesday, 5 March 2024, 14:07:30.
const QDateTime kNow(QDate(2024, 3, 5), QTime(14, 7, 30));

// A throw-away server of the project's test script, in a directory of its own.
class TAdServer {
 public:
  TAdServer() {
    // A failed start is reported, but the object is still built, so the tests that follow fail on
    // their own checks rather than crash.
    char pattern[] = "/tmp/quillory-app-ads.XXXXXX";
    FDir = mkdtemp(pattern);
    const char* script = std::getenv("QUILLORY_TEST_SERVER");
    if (script == nullptr) {
      ADD_FAILURE() << "QUILLORY_TEST_SERVER is not set (run through ctest)";
      return;
    }
    FScript = script;
    FStarted = std::system((FScript + " start " + FDir + " >/dev/null").c_str()) == 0;
    if (!FStarted) ADD_FAILURE() << "the test server did not start";
  }
  ~TAdServer() {
    Stop();
    std::system(("rm -rf '" + FDir + "'").c_str());
  }
  void Stop() {
    // Stops only a server that was started, and clears the flag so the destructor does not stop it
    // a second time.
    if (FStarted) std::system((FScript + " stop " + FDir + " >/dev/null").c_str());
    FStarted = false;
  }
  std::string EnvFile() const { return FDir + "/server.env"; }
  // A copy of the settings with another password.
  std::string EnvFileWithPassword(const std::string& password) const {
    const std::string path = FDir + "/wrong.env";
    std::ifstream in(EnvFile());
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 is a prefix test: only the password line is replaced, and every
      // other line is copied unchanged.
      out << (line.rfind("QUILLORY_AD_PASSWORD=", 0) == 0 ? "QUILLORY_AD_PASSWORD=" + password : line) << "\n";
    }
    return path;
  }

 private:
  std::string FDir;
  std::string FScript;
  bool FStarted = false;
};

// The defaults make a kind-1 campaign due at kNow: inside its March dates, within its 08:00 to
// 20:00 window, with Tuesday enabled and 10 clicks left. The strings are pasted into the SQL as
// they are, so "NULL" stores a null and SorB carries its own quotes.
struct TCampaign {
  explicit TCampaign(int azon) : Azon(azon) {}
  int Azon;
  int Kind = 1;
  const char* From = "2024-03-01";
  const char* To = "2024-03-31";
  const char* DayStart = "08:00:00";
  const char* DayEnd = "20:00:00";
  bool Tuesday = true;
  const char* Remaining = "10";
  const char* Shown = "0";
  const char* AFlag = "1";
  const char* BFlag = "1";
  const char* CFlag = "1";
  const char* SorB = "'b'";
  std::string Picture;  // bytes of KEP
};

// Direct access to the server for seeding campaigns and reading counters.
class TAdDatabase {
 public:
  explicit TAdDatabase(const std::string& envFile) {
    // Sets the settings file in the environment before reading it; windows created later read the
    // same server settings.
    setenv("QUILLORY_AD_ENV_FILE", envFile.c_str(), 1);
    const unidac::TUniServerSettings settings = unidac::ReadAdServerSettings();
    FConnection.SetServer(settings.Host);
    FConnection.SetPort(settings.Port);
    FConnection.SetUsername(settings.Username);
    FConnection.SetPassword(settings.Password);
    FConnection.SetDatabase("tarnic_RKLM");
    FConnection.SetConnected(true);
  }

  void Reset(const std::vector<TCampaign>& campaigns) {
    // Empties both tables first, so each test sees only its own campaigns.
    FConnection.ExecSQL("DELETE FROM tbl_Hdetes");
    FConnection.ExecSQL("DELETE FROM tbl_Hdetes_sum");
    for (const TCampaign& c : campaigns) {
      const std::string id = std::to_string(c.Azon);
      const std::string tuesday = c.Tuesday ? "1" : "0";
      // Every weekday column is 1 except KEDD, which follows Tuesday.
      FConnection.ExecSQL("INSERT INTO tbl_Hdetes_sum (AZON, DATKEZD, DATVEG, NAPIMEGJKEZDTIME, NAPIMEGJVEGETIME, "
                          "TIP, VASARNAP, HETFO, KEDD, SZERDA, CSUTORTOK, PENTEK, SZOMBAT, HATRALEVOKLIKK, "
                          "MEGJELENITVE, KLIKKELVE) VALUES (" + id + ", '" + c.From + "', '" + c.To + "', '" +
                          c.DayStart + "', '" + c.DayEnd + "', " + std::to_string(c.Kind) + ", 1, 1, " + tuesday +
                          ", 1, 1, 1, 1, " + c.Remaining + ", " + c.Shown + ", 0)");
      // An empty Picture is stored as NULL; otherwise the bytes are written as a blob literal.
      const std::string picture = c.Picture.empty() ? "NULL" : FConnection.SqlLiteral(c.Picture, unidac::ftBlob);
      FConnection.ExecSQL("INSERT INTO tbl_Hdetes (AZON, CIM, SORA, SORB, SORC, LINK, AMEGJELEN, BMEGJELEN, "
                          "CMEGJELEN, KEP) VALUES (" + id + ", 'Cím " + id + "', 'a', " + c.SorB + ", 'c', "
                          "'https://www.example.org/ad" + id + "', " + c.AFlag + ", " + c.BFlag + ", " + c.CFlag +
                          ", " + picture + ")");
    }
  }

  // AZON -> {MEGJELENITVE, KLIKKELVE, HATRALEVOKLIKK} (null as -1).
  std::map<int, std::array<int, 3>> Counters() {
    std::map<int, std::array<int, 3>> result;
    const unidac::TUniResult rows =
        FConnection.Query("SELECT AZON, MEGJELENITVE, KLIKKELVE, HATRALEVOKLIKK FROM tbl_Hdetes_sum");
    for (const unidac::TUniRow& row : rows.Rows) {
      // A null column is reported as -1, so it cannot be mistaken for a zero counter.
      const auto number = [](const unidac::TUniValue& v) { return v ? std::stoi(*v) : -1; };
      result[number(row[0])] = {number(row[1]), number(row[2]), number(row[3])};
    }
    return result;
  }

  void Exec(const std::string& sql) { FConnection.ExecSQL(sql); }

 private:
  unidac::TUniConnection FConnection;
};

std::string JpegBytes(Qt::GlobalColor color) {
  QImage image(32, 44, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes.toStdString();
}

class AdsTest : public ::testing::Test {
 protected:
  // One server is shared by the whole suite; each test reseeds the tables through FDb.
  static void SetUpTestSuite() { FServer = new TAdServer; }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }

  // The constructor body runs after all members are built, so FProbe already listens when its port
  // is handed to the probe.
  AdsTest() : FDb(FServer->EnvFile()) { SetProbeEnvironment(FProbe->Port()); }
  ~AdsTest() override {
    // The popup window borrows the main window, and the detail window borrows its data source, so
    // both go before FForm1.
    FForm3.reset();
    FForm2.reset();
    FForm1.reset();
  }

  // The three windows, started, with the clock at kNow.
  TForm1& Windows() {
    FForm1 = std::make_unique<TForm1>();
    FForm2 = std::make_unique<TForm2>();
    FForm3 = std::make_unique<TForm3>(*FForm1);
    FForm1->SetSecondaryForms(FForm2.get(), FForm3.get());
    FForm1->SetClock([] { return kNow; });
    FForm1->v_hird = HouseAdvertisements();
    // Stamps the last popup at kNow; the popup tests move this back by four or five minutes so
    // that an update opens the window.
    FForm1->v_lastpopup = TForm1::TimeToText(kNow.time());
    return *FForm1;
  }

  int CurrentCampaign() { return FForm1->tbl_Hdetes_sum.FieldByName("AZON").GetAsInteger(); }

  static TAdServer* FServer;
  TAdDatabase FDb;
  std::unique_ptr<TProbeListener> FProbe = std::make_unique<TProbeListener>();
  TMessageBoxes FBoxes;
  TShellOpens FShell;
  std::unique_ptr<TForm1> FForm1;
  std::unique_ptr<TForm2> FForm2;
  std::unique_ptr<TForm3> FForm3;
};

TAdServer* AdsTest::FServer = nullptr;

TEST_F(AdsTest, OnlyDueBannerCampaignsAreShownAndTheDisplayIsCounted) {
  std::vector<TCampaign> campaigns;
  for (int i = 1; i <= 10; ++i) campaigns.emplace_back(i);
  // Each campaign from 2 to 9 fails exactly one rule, so only campaigns 1 and 10 remain.
  campaigns[1].To = "2024-03-04";                                            // ended yesterday
  campaigns[2].From = "2024-03-06";                                          // starts tomorrow
  campaigns[3].DayEnd = "14:06:59";                                          // today's window closed
  campaigns[4].DayStart = "14:08:00";                                        // not yet open today
  campaigns[5].Tuesday = false;                                              // not on Tuesdays
  campaigns[6].Kind = 3;                                                     // a popup
  campaigns[7].Remaining = "0";                                              // no clicks left
  campaigns[8].Remaining = "NULL";                                           // clicks unknown
  // Campaign 10 checks the bounds: a date range of today alone and a window of 14:07:00 to
  // 14:07:00 both still count at 14:07:30.
  campaigns[9].From = campaigns[9].To = "2024-03-05";                        // today only,
  campaigns[9].DayStart = campaigns[9].DayEnd = "14:07:00";                  // this very minute
  FDb.Reset(campaigns);

  TForm1& form = Windows();
  form.ConnectAdServer();
  ASSERT_TRUE(form.v_conn);
  EXPECT_EQ(form.FilterDueCampaigns(QStringLiteral("1")), 2);
  std::set<int> due;
  for (form.tbl_Hdetes_sum.First(); !form.tbl_Hdetes_sum.GetEof(); form.tbl_Hdetes_sum.Next()) {
    due.insert(CurrentCampaign());
  }
  EXPECT_EQ(due, (std::set<int>{1, 10}));

  // The box is hidden first, so the check below proves that the update showed it.
  form.GroupBox1->setVisible(false);
  form.UpdateBanner();
  ASSERT_TRUE(form.v_conn);
  EXPECT_FALSE(form.GroupBox1->isHidden());
  const int shown = CurrentCampaign();
  EXPECT_EQ(form.Label13->GetCaption(), QStringLiteral("Cím %1").arg(shown));
  EXPECT_EQ(form.Label14->GetCaption(), "a b c");
  EXPECT_EQ(form.Label17->GetCaption(), QStringLiteral("https://www.example.org/ad%1").arg(shown));
  for (const auto& [azon, counters] : FDb.Counters()) {
    EXPECT_EQ(counters[0], azon == shown ? 1 : 0) << "campaign " << azon;
  }
  form.UpdateBanner();  // the counter starts from the server's value each time
  int total = 0;
  for (const auto& [azon, counters] : FDb.Counters()) total += counters[0];
  // Two updates make two displays in total, whether they picked the same campaign (2) or two
  // different ones (1 + 1).
  EXPECT_EQ(total, 2);
  EXPECT_TRUE(FBoxes.Shown.empty());
}

TEST_F(AdsTest, NoDueCampaignLeavesAnEmptyVisibleBannerAndWritesNothing) {
  TCampaign ended{1};
  ended.To = "2024-03-04";
  FDb.Reset({ended});
  TForm1& form = Windows();
  form.GroupBox1->setVisible(false);
  form.UpdateBanner();
  EXPECT_TRUE(form.v_conn);
  EXPECT_FALSE(form.GroupBox1->isHidden());
  // With nothing due, all three captions are empty, yet the box stays visible and no counter
  // changes.
  EXPECT_EQ(form.Label13->GetCaption() + form.Label14->GetCaption() + form.Label17->GetCaption(), "");
  EXPECT_EQ(FDb.Counters()[1][0], 0);
}

TEST_F(AdsTest, TheShownCampaignDecidesWhichAboutLinesAreVisible) {
  TCampaign c{1};
  c.AFlag = "0";
  c.BFlag = "1";
  c.CFlag = "NULL";
  c.SorB = "NULL";
  FDb.Reset({c});
  TForm1& form = Windows();
  form.UpdateBanner();
  // AMEGJELEN 0 and CMEGJELEN NULL both hide their line, while 1 shows it; a NULL SORB leaves an
  // empty middle part between two spaces.
  EXPECT_TRUE(form.Label3->isHidden());
  EXPECT_FALSE(form.Label4->isHidden());
  EXPECT_TRUE(form.Label5->isHidden());
  EXPECT_EQ(form.Label14->GetCaption(), "a  c");
}

TEST_F(AdsTest, SamePositionIsNeverPickedTwiceInARowFromThreeOrMore) {
  TForm1& form = Windows();
  form.ConnectAdServer();
  // With one campaign every pick repeats; with two, repeats may occur; from three on, the previous
  // position is never picked again.
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    std::vector<TCampaign> campaigns;
    for (int i = 1; i <= count; ++i) campaigns.push_back(TCampaign{i});
    FDb.Reset(campaigns);
    std::vector<int> picks;
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(form.FilterDueCampaigns(QStringLiteral("1")), count);
      form.PickAdvertisement();
      EXPECT_EQ(CurrentCampaign(), form.v_pick);  // campaigns 1..n sit at positions 1..n
      EXPECT_EQ(form.v_lastpick, form.v_pick);
      picks.push_back(form.v_pick);
    }
    int repeats = 0;
    for (std::size_t i = 1; i < picks.size(); ++i) repeats += picks[i] == picks[i - 1];
    EXPECT_EQ(std::set<int>(picks.begin(), picks.end()).size(), static_cast<std::size_t>(count));
    if (count == 3) {
      EXPECT_EQ(repeats, 0);
    } else {
      EXPECT_GT(repeats, 0);  // allowed, and with 60 picks bound to happen
    }
  }
}

TEST_F(AdsTest, PopupClickCountsOnTheCampaignShownAfterANestedBannerUpdate) {
  TCampaign banner{1};
  TCampaign popupA{2};
  popupA.Kind = 3;
  popupA.Picture = JpegBytes(Qt::red);
  TCampaign popupB{3};
  popupB.Kind = 3;
  popupB.Picture = JpegBytes(Qt::blue);
  FDb.Reset({banner, popupA, popupB});
  TForm1& form = Windows();
  // Five minutes since the last popup makes the outer UpdateBanner open the popup modally; the
  // zero-delay timer then runs inside that modal loop.
  form.v_lastpopup = TForm1::TimeToText(kNow.time().addSecs(-5 * 60));

  int shown = 0;
  QString link;
  bool pictureShown = false;
  int rowAfterNestedUpdate = 0;
  bool renewedInside = false;
  QTimer::singleShot(0, [&] {
    shown = FForm3->GetShownCampaign();
    link = FForm3->Label1->GetCaption();
    pictureShown = !FForm3->Image1->GetPicture().isNull();
    // As Timer2 would while the window is open, three minutes after the popup:
    // the clock advances, but no second window opens.
    form.v_lastpopup = TForm1::TimeToText(kNow.time().addSecs(-4 * 60));
    form.UpdateBanner();
    // The nested update renews the popup time without opening a second window.
    renewedInside = form.v_lastpopup == TForm1::TimeToText(kNow.time());
    rowAfterNestedUpdate = CurrentCampaign();
    // The click comes after the nested update has moved the summary table to campaign 1, so the
    // counters below show whether the remembered key was used.
    FForm3->Label1Click();
    FForm3->Close();
  });
  form.UpdateBanner();

  EXPECT_FALSE(FForm3->isVisible());
  ASSERT_TRUE(shown == 2 || shown == 3) << shown;
  EXPECT_EQ(link, QStringLiteral("https://www.example.org/ad%1").arg(shown));
  EXPECT_TRUE(pictureShown);
  EXPECT_TRUE(renewedInside);
  EXPECT_EQ(rowAfterNestedUpdate, 1);  // the nested update moved the summary to the banner campaign
  EXPECT_EQ(FShell.Targets, QStringList{link});
  EXPECT_EQ(form.v_lastpopup, TForm1::TimeToText(kNow.time()));
  auto counters = FDb.Counters();
  EXPECT_EQ(counters[shown], (std::array<int, 3>{1, 1, 9}));
  // 5 - shown is the other popup: 3 when 2 was shown, 2 when 3 was.
  EXPECT_EQ(counters[5 - shown], (std::array<int, 3>{0, 0, 10}));
  EXPECT_EQ(counters[1], (std::array<int, 3>{2, 0, 10}));  // nested and outer banner displays
  EXPECT_EQ(form.Label13->GetCaption(), "Cím 1");          // the outer update finished its banner
  EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(" / ").toStdString();
}

TEST_F(AdsTest, NextAdvertisementCountsItAndWithoutTheServerKeepsTheWindow) {
  TCampaign popup{1};
  popup.Kind = 3;
  popup.Picture = JpegBytes(Qt::green);
  FDb.Reset({popup});
  TForm1& form = Windows();
  // v_conn is set by hand, because ShowAdPopup is called directly, without an update connecting
  // first.
  form.v_conn = true;

  QString linkBefore, linkAfter;
  bool boxHidden = false;
  QTimer::singleShot(0, [&] {
    FForm3->BitBtn1->Click();  // the next (here: the same) campaign, counted again
    linkBefore = FForm3->Label1->GetCaption();
    FProbe.reset();            // the Internet goes away
    FForm3->BitBtn1->Click();
    linkAfter = FForm3->Label1->GetCaption();
    boxHidden = form.GroupBox1->isHidden();
    FForm3->Close();
  });
  form.ShowAdPopup();

  EXPECT_EQ(linkBefore, "https://www.example.org/ad1");
  EXPECT_EQ(linkAfter, linkBefore);
  EXPECT_TRUE(boxHidden);
  // One display from opening the window plus one from the first click; the second click stopped at
  // the failed connection.
  EXPECT_EQ(FDb.Counters()[1][0], 2);
  EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(" / ").toStdString();
}

TEST_F(AdsTest, APictureThatIsNotAJpegReachesTheErrorDisplayAndNoWindowOpens) {
  TCampaign popup{1};
  popup.Kind = 3;
  popup.Picture = "GIF89a: not a JPEG picture";
  FDb.Reset({popup});
  TForm1& form = Windows();
  form.v_lastpopup = TForm1::TimeToText(kNow.time().addSecs(-4 * 60));
  // As a banner timer event runs it: through the application's error display.
  Application->Guarded([&] { form.UpdateBanner(); });
  ASSERT_FALSE(FBoxes.Shown.empty());
  EXPECT_EQ(FBoxes.Shown[0].Icon, mbiError);
  EXPECT_TRUE(FBoxes.Shown[0].Text.contains(QStringLiteral("JPEG")));
  EXPECT_FALSE(FForm3->isVisible());
}

TEST_F(AdsTest, ALastingServerErrorIsShownOnceWhileItsBoxIsOpen) {
  // A server of its own, so the trigger created below never reaches the suite's shared server.
  TAdServer server;
  TAdDatabase db(server.EnvFile());
  db.Reset({TCampaign{1}});
  setenv("QUILLORY_AD_ENV_FILE", server.EnvFile().c_str(), 1);
  TTempCurrentDir dir;
  TTestModule module("image");
  TForm1& form = Windows();
  form.SetModule(module.Module());
  form.SetCatalog(MakeLoggedCatalog(std::make_shared<TCatalogLog>()));
  form.Show();
  ASSERT_TRUE(form.v_conn);
  ASSERT_EQ(form.Label13->GetCaption(), "Cím 1");
  ASSERT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(" / ").toStdString();

  // The server refuses every update of the display counter from now on.
  db.Exec("CREATE TRIGGER refuse_counting BEFORE UPDATE ON tbl_Hdetes_sum FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'counters are read-only'");
  int depth = 0;
  Application->SetMessageBoxHook([&](const TMessageBoxRequest& request) {
    FBoxes.Shown.push_back(request);
    // Re-enters the timer twice while a box is open; only one box recorded proves that the
    // repeated error is not reported again while its box is still up.
    if (++depth < 3) form.Timer2->OnTimer();  // the timer keeps firing inside the box
    --depth;
    return mrOk;
  });
  form.Timer2->OnTimer();
  ASSERT_EQ(FBoxes.Shown.size(), 1u) << FBoxes.Texts().join(" / ").toStdString();
  EXPECT_EQ(FBoxes.Shown[0].Icon, mbiError);
  EXPECT_TRUE(FBoxes.Shown[0].Text.contains(QStringLiteral("counters are read-only")));
  form.Timer2->OnTimer();  // once the box is closed, the next event reports again
  EXPECT_EQ(FBoxes.Shown.size(), 2u);
  form.hide();
}

TEST_F(AdsTest, ConfirmedExitClosesTheAdComponentsBeforeTheCatalogue) {
  FDb.Reset({TCampaign{1}});
  TForm1& form = Windows();
  form.UpdateBanner();
  ASSERT_TRUE(form.v_conn && form.tbl_Hdetes.GetActive());
  // The catalogue query notes what is still open when it is closed.
  class TWatchingQuery final : public ICatalogQuery {
   public:
    explicit TWatchingQuery(TForm1& form) : FForm(form) {}
    void SetSQL(const QString&) override {}
    QString GetSQL() const override { return {}; }
    void SetActive(bool value) override {
      // Records, at the moment the catalogue query closes, which ad components and which catalogue
      // database are still open.
      if (!value) OpenAtClose = {FForm.tbl_Hdetes.GetActive(), FForm.tbl_Hdetes_sum.GetActive(),
                                 FForm.UniConnection1.GetConnected(), FForm.TdbDatabase1->GetConnected()};
    }
    bool GetActive() const override { return true; }
    int GetRecordCount() const override { return 0; }
    std::vector<bool> OpenAtClose;

   private:
    TForm1& FForm;
  };
  auto log = std::make_shared<TCatalogLog>();
  form.SetCatalog(MakeLoggedCatalog(log));
  form.TdbDatabase1->SetConnected(true);
  auto query = std::make_unique<TWatchingQuery>(form);
  TWatchingQuery& watching = *query;
  form.TdbQuery1 = std::move(query);
  form.Kilps1Click();
  // Both ad tables and the ad connection are already closed, while the catalogue database is still
  // connected; it is disconnected afterwards.
  EXPECT_EQ(watching.OpenAtClose, (std::vector<bool>{false, false, false, true}));
  EXPECT_FALSE(log->Connected);
  EXPECT_TRUE(Application->GetTerminated());
  // Clears the terminate flag so the tests that follow can run.
  Application->ResetTerminated();
}

TEST_F(AdsTest, RefusedLoginMissingTableAndAServerStoppedMidRunFallBackToHouseAds) {
  TAdServer server;
  TAdDatabase db(server.EnvFile());
  db.Reset({TCampaign{1}});
  const auto isHouseAd = [](const QString& title) {
    for (const THouseAd& ad : HouseAdvertisements()) {
      if (ad.Title == title) return true;
    }
    return false;
  };

  setenv("QUILLORY_AD_ENV_FILE", server.EnvFileWithPassword("wrong").c_str(), 1);
  TForm1& refused = Windows();
  refused.UpdateBanner();
  EXPECT_FALSE(refused.v_conn);
  EXPECT_TRUE(isHouseAd(refused.Label13->GetCaption()));

  setenv("QUILLORY_AD_ENV_FILE", server.EnvFile().c_str(), 1);
  // Built outside Windows(), so it survives the later Windows() calls, which replace FForm1 and
  // with it the window from the refused login.
  auto running = std::make_unique<TForm1>();
  running->SetClock([] { return kNow; });
  running->v_hird = HouseAdvertisements();
  running->UpdateBanner();
  ASSERT_TRUE(running->v_conn);
  EXPECT_EQ(running->Label13->GetCaption(), "Cím 1");

  // Dropped only after running has connected; the new window then finds the table missing and
  // falls back without showing any box.
  db.Exec("DROP TABLE tbl_Hdetes");
  TForm1& missing = Windows();
  missing.UpdateBanner();
  EXPECT_FALSE(missing.v_conn);
  EXPECT_TRUE(isHouseAd(missing.Label13->GetCaption()));
  EXPECT_TRUE(FBoxes.Shown.empty());

  server.Stop();
  // The window already using the server: an update may report the server's error
  // once (it is past ConnectAdServer); then it falls back to house advertisements.
  for (int i = 0; i < 3 && !isHouseAd(running->Label13->GetCaption()); ++i) {
    Application->Guarded([&] { running->UpdateBanner(); });
  }
  EXPECT_FALSE(running->v_conn);
  EXPECT_TRUE(isHouseAd(running->Label13->GetCaption()));
  for (const TMessageBoxRequest& box : FBoxes.Shown) EXPECT_EQ(box.Icon, mbiError);
}

}  // namespace
