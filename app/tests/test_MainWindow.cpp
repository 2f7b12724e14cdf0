// The main window under Qt's offscreen platform: its frame, start-up with every
// failure it reports, both exit paths, the clock, hints in the status bar, menu
// and link handlers, and the banner's house advertisements when no server can be
// reached.
#include "AppTestSupport.h"
#include "Graphics.h"
#include "TerminationSignals.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QAction>
#include <QBuffer>
#include <QApplication>
#include <QEnterEvent>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QTabBar>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vcl;

namespace {

// The question both exit paths put in a Yes/No box, the menu item through Kilps1 and the window's
// Close; the tests compare the whole text.
const QString kExitQuestion = QStringLiteral("Biztosan be kívánja fejezni a program használatát ?");
// Panel 0 of the status bar holds this while the exit question is up. The menu path clears it
// afterwards, while a No given to Close leaves it until a hint replaces it.
const QString kExitStatus = QStringLiteral("Program használatásan befejezése ?");

// Each test runs in its own temporary directory (FDir), with message boxes recorded in FBoxes and
// shell opens in FShell rather than performed. The fixture aims the start-up probe at a closed
// loopback port, so the banner falls back to house advertisements.
class MainWindowTest : public ::testing::Test {
 protected:
  // FModule carries the image bytes the start-up writes to Data.tdbd; tests compare the written
  // file with FModule.Bytes().
  MainWindowTest() : FModule("image bytes \x01\x02\x00\x03 of the catalogue") {
    // Set before any window exists, because Show runs the probe. The test of unreadable ad-server
    // settings aims it at a listener instead.
    SetProbeEnvironment(ClosedLoopbackPort());
    // Application is shared by the whole process, so a termination flag left by an earlier test
    // would break assertions such as EXPECT_FALSE(GetTerminated()).
    Application->ResetTerminated();
  }
  ~MainWindowTest() override {
    // Hides a window left shown, and resets the flag again, so the next test starts from the same
    // state.
    if (FForm1) FForm1->hide();
    Application->ResetTerminated();
  }

  // The three windows as the program entry makes them, with a logged catalogue.
  TForm1& MakeWindows() {
    // The forms are released in reverse order. FForm3 holds a reference to *FForm1 and FForm1
    // holds pointers to the other two, so resetting FForm1 first would leave FForm3 referring to a
    // destroyed form.
    FForm3.reset();
    FForm2.reset();
    FForm1.reset();
    FForm1 = std::make_unique<TForm1>();
    FForm2 = std::make_unique<TForm2>();
    // FForm3 takes FForm1 by reference, so FForm1 must outlive it; the reset order above keeps
    // that.
    FForm3 = std::make_unique<TForm3>(*FForm1);
    // Raw pointers only: the fixture keeps ownership of both secondary forms.
    FForm1->SetSecondaryForms(FForm2.get(), FForm3.get());
    // Module and catalogue must be in place before Show, since the start-up unpacks the image from
    // the module and then opens the catalogue.
    FForm1->SetModule(FModule.Module());
    // The catalogue shares FLog, so every database and query call lands in FLog->Calls in order.
    FForm1->SetCatalog(MakeLoggedCatalog(FLog));
    return *FForm1;
  }

  // Show runs the start-up. With the fixture's defaults it succeeds, which the tests built on this
  // rely on.
  TForm1& StartedWindow() {
    TForm1& form = MakeWindows();
    form.Show();
    return form;
  }

  // Members are destroyed in reverse declaration order, so the forms declared below go before
  // FDir, while the directory still exists.
  TTempCurrentDir FDir;
  TTestModule FModule;
  TMessageBoxes FBoxes;
  TShellOpens FShell;
  // Shared with each catalogue made by MakeWindows. Tests overwrite *FLog in place, so the
  // catalogue keeps seeing the same object.
  std::shared_ptr<TCatalogLog> FLog = std::make_shared<TCatalogLog>();
  std::unique_ptr<TForm1> FForm1;
  std::unique_ptr<TForm2> FForm2;
  std::unique_ptr<TForm3> FForm3;
};

TEST_F(MainWindowTest, FramesOfTheThreeWindows) {
  // No Show here: the frame is checked as constructed, before any start-up step has run.
  TForm1& form = MakeWindows();
  EXPECT_EQ(form.GetCaption(), "Quillory:");
  EXPECT_EQ(form.GetClientWidth(), 793);
  EXPECT_EQ(form.GetClientHeight(), 663);
  EXPECT_EQ(form.font().family(), "Tahoma");
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(form.GroupBox1->geometry(), QRect(8, 8, 777, 97));
  EXPECT_TRUE(form.GroupBox1->font().bold());
  EXPECT_EQ(form.Label14->font().family(), "MS Sans Serif");
  EXPECT_EQ(form.PageControl1->geometry(), QRect(8, 120, 777, 514));
  // The status bar fills the bottom 19 pixels of the 663-pixel client area: y = 663 - 19 = 644.
  EXPECT_EQ(form.StatusBar1->geometry(), QRect(0, 663 - 19, 793, 19));
  ASSERT_EQ(form.PageControl1->count(), 3);
  EXPECT_EQ(form.PageControl1->tabText(0), "Lexikon");
  EXPECT_EQ(form.PageControl1->tabText(1), "Keresés");
  EXPECT_EQ(form.PageControl1->tabText(2), "Bemutatkozás");
  EXPECT_EQ(form.Timer1->GetInterval(), 1000);
  EXPECT_EQ(form.Timer2->GetInterval(), 14000);
  EXPECT_TRUE(form.Timer1->GetEnabled() && form.Timer2->GetEnabled());
  EXPECT_EQ(form.TdbQuery1->GetSQL(), "select * from Datas order by NEV");
  // The ad-server connection flag is false before the start-up.
  EXPECT_FALSE(form.v_conn);

  EXPECT_EQ(FForm2->GetCaption(), " Növény részletes adatai:");
  EXPECT_EQ(QSize(FForm2->GetClientWidth(), FForm2->GetClientHeight()), QSize(628, 888));
  EXPECT_EQ(FForm3->GetCaption(), "Hirdetés:");
  EXPECT_EQ(QSize(FForm3->GetClientWidth(), FForm3->GetClientHeight()), QSize(338, 523));
  EXPECT_FALSE(FForm3->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(FForm3->BitBtn1->GetCaption(), "Következő hirdetés");
  EXPECT_EQ(FForm3->Image1->geometry(), QRect(8, 7, 321, 441));
}

TEST_F(MainWindowTest, StartUpUnpacksTheImageOpensTheCatalogueAndShowsTheFirstTab) {
  // What a copy stopped while writing the image left is replaced.
  { std::ofstream(FDir.File("Data.tdbd"), std::ios::binary) << FModule.Bytes().substr(0, 9); }
  // The file written just above holds only the first 9 bytes of the image; the start-up must
  // replace it with the whole image.
  TForm1& form = MakeWindows();
  // Text in Edit1 and tab 2 are set before Show, so the test can see the start-up clear the edit
  // and return to tab 0.
  form.Edit1->SetText(QStringLiteral("leftover"));
  form.PageControl1->SetTabIndex(2);
  form.Show();

  EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(" / ").toStdString();
  EXPECT_FALSE(Application->GetTerminated());
  // The whole image now replaces the 9-byte leftover.
  EXPECT_EQ(ReadFile(FDir.File("Data.tdbd")), FModule.Bytes());
  const std::string path = FDir.Path() + "/Data.tdbd";
  // The order is fixed: an absolute location in the current directory, no login prompt, the
  // password, the connect, then the query open. No other call may appear, since the vector is
  // compared whole.
  const std::vector<std::string> expected = {"db:location=" + path, "db:noprompt", "db:password=Pelx4Vumbra7Q",
                                             "db:connect", "query:open=select * from Datas order by NEV"};
  EXPECT_EQ(FLog->Calls, expected);
  EXPECT_EQ(form.v_prdir.toStdString(), FDir.Path());
  EXPECT_EQ(form.Edit1->GetText(), "");
  EXPECT_EQ(form.Label12->GetCaption(), "0");
  EXPECT_EQ(form.PageControl1->GetTabIndex(), 0);
  // The start-up stamps v_lastpopup with the current time as text, so the popup check counts its
  // minutes from there.
  EXPECT_EQ(form.v_lastpopup, TForm1::TimeToText(form.Now().time()));
  // No server: the banner shows a house advertisement.
  bool houseAd = false;
  // `|=` over all advertisements: true once the banner title equals any house advertisement's
  // title.
  for (const THouseAd& ad : HouseAdvertisements()) houseAd |= form.Label13->GetCaption() == ad.Title;
  EXPECT_TRUE(houseAd) << form.Label13->GetCaption().toStdString();
}

// Name selects how the loop below prepares the failure. CallsBeforeFailure lists only connect and
// query calls, because the loop drops the setup calls before comparing.
struct TStartFailure {
  const char* Name;
  const char* Message;
  std::vector<std::string> CallsBeforeFailure;
};

TEST_F(MainWindowTest, EachStartUpFailureIsReportedAndEndsTheProgram) {
  // Two different causes share the message "- 2", so the message alone cannot tell them apart.
  const TStartFailure cases[] = {
      {"no resource", "Hiba történt - 1 !", {}},
      {"image cannot be written", "Hiba történt - 2 !", {}},
      {"current directory deleted", "Hiba történt - 2 !", {}},
      {"database refuses", "Adatállomány nem nyitható meg !", {"db:connect"}},
      {"query fails", "Lekérdezés nem hajtható végre !", {"db:connect", "query:open=select * from Datas order by NEV"}},
  };
  for (const TStartFailure& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh directory per case, so no image left by an earlier case exists.
    TTempCurrentDir dir;
    // The fixture is built once for all five cases, so the termination flag, the recorded boxes
    // and the call log are reset by hand.
    Application->ResetTerminated();
    FBoxes.Shown.clear();
    *FLog = TCatalogLog{};
    // New forms each time: a failed start-up leaves the previous ones terminated and partly set
    // up.
    TForm1& form = MakeWindows();
    const std::string name = c.Name;
    // An empty module has no resource, so there is nothing to unpack.
    if (name == "no resource") form.SetModule(win::TModule());
    // A directory in the image's place cannot be written, whoever runs the test.
    if (name == "image cannot be written") mkdir(dir.File("Data.tdbd").c_str(), 0700);
    // Removing the current directory itself leaves no place where the image could be created.
    if (name == "current directory deleted") rmdir(dir.Path().c_str());
    // Each flag is true only for its own case, so the other cases connect and open normally.
    FLog->FailConnect = name == "database refuses";
    FLog->FailOpen = name == "query fails";
    // "kept" survives only if the later start-up steps, which would clear Edit1, did not run.
    form.Edit1->SetText(QStringLiteral("kept"));
    form.Show();

    ASSERT_EQ(FBoxes.Shown.size(), 1u);
    EXPECT_EQ(FBoxes.Shown[0].Text, QString::fromUtf8(c.Message));
    EXPECT_EQ(FBoxes.Shown[0].Buttons, mbbOK);
    EXPECT_TRUE(Application->GetTerminated());
    std::vector<std::string> actions;
    for (const std::string& call : FLog->Calls) {
      // `rfind(prefix, 0) == 0` is a starts-with test. For "query fails", the log holds
      // db:location=..., db:noprompt, db:password=..., db:connect and query:open=...; only the
      // last two are kept.
      if (call == "db:connect" || call.rfind("query:", 0) == 0) actions.push_back(call);
    }
    EXPECT_EQ(actions, c.CallsBeforeFailure);
    // Later steps did not run, and a failed start-up does not delete the image.
    EXPECT_EQ(form.Edit1->GetText(), "kept");
    // For the unwritable case, the directory made in the image's place is what FileExists finds.
    // With no resource nothing was written, and with the directory deleted there is nowhere to
    // look.
    EXPECT_EQ(FileExists(dir.File("Data.tdbd")), name != "no resource" && name != "current directory deleted");
    // Hidden before the next case, whose MakeWindows destroys this form.
    form.hide();
  }
}

// Standard error of this process, captured into a file while it lives.
class TCapturedStderr {
 public:
  TCapturedStderr() {
    // Flushes first, so text buffered earlier goes to the real stream and not into the file.
    std::fflush(stderr);
    // Keeps a duplicate of the real descriptor 2, which Restore puts back.
    FSaved = dup(2);
    char path[] = "/tmp/quillory-stderr-XXXXXX";
    // mkstemp replaces the XXXXXX in the array in place, so `path` holds the file's real name
    // afterwards.
    const int fd = mkstemp(path);
    FPath = path;
    // From here on, descriptor 2 writes to the temporary file. The descriptor mkstemp returned is
    // then closed because 2 now refers to the same file.
    dup2(fd, 2);
    close(fd);
  }
  ~TCapturedStderr() {
    // Restores stderr if Text was never called, then removes the file.
    Restore();
    unlink(FPath.c_str());
  }
  std::string Text() {
    // Restore runs before the read so everything written is flushed into the file. A second call
    // skips Restore and reads the same file again.
    Restore();
    return ReadFile(FPath);
  }

 private:
  void Restore() {
    // -1 marks stderr as already restored, so Restore does its work at most once.
    if (FSaved < 0) return;
    std::fflush(stderr);
    dup2(FSaved, 2);
    close(FSaved);
    FSaved = -1;
  }
  std::string FPath;
  int FSaved = -1;
};

// A Data.tdbd the program did not write (a user's own database) is neither
// overwritten nor deleted: the start-up says which file and why, and ends.
TEST_F(MainWindowTest, AUsersOwnDataFileIsLeftAsItIs) {
  const std::string path = FDir.File("Data.tdbd");
  const std::string own = "a user's own database, not the catalogue";
  { std::ofstream(path, std::ios::binary) << own; }
  // Capture starts before Show, because the start-up writes its report to stderr.
  TCapturedStderr err;
  TForm1& form = MakeWindows();
  form.Show();
  const std::string reported = err.Text();

  ASSERT_EQ(FBoxes.Shown.size(), 1u);
  const QString text = FBoxes.Shown[0].Text;
  EXPECT_TRUE(text.contains(QString::fromStdString(path))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("nem a program adatállománya"))) << text.toStdString();
  EXPECT_TRUE(Application->GetTerminated());
  EXPECT_NE(reported.find(path), std::string::npos) << reported;
  // Not even the location or password was set: the start-up stopped before touching the catalogue.
  EXPECT_TRUE(FLog->Calls.empty()) << "nothing was opened";
  form.ExitOnSignal();  // the exit path that deletes the program's image
  // The signal path deleted nothing, and the user's bytes are unchanged.
  EXPECT_EQ(ReadFile(path), own);
}

// "Hiba történt - 2 !" says nothing of the cause; standard error names the path
// and the system's reason.
TEST_F(MainWindowTest, AnImageThatCannotBeWrittenIsExplainedOnStandardError) {
  mkdir(FDir.File("Data.tdbd").c_str(), 0700);  // a directory in its place
  TCapturedStderr err;
  MakeWindows().Show();
  const std::string reported = err.Text();
  ASSERT_EQ(FBoxes.Shown.size(), 1u);
  EXPECT_EQ(FBoxes.Shown[0].Text, QStringLiteral("Hiba történt - 2 !"));
  EXPECT_NE(reported.find(FDir.File("Data.tdbd")), std::string::npos) << reported;
  // Opening a directory for writing fails with EISDIR on POSIX systems; the system's text for it
  // must appear in the report.
  EXPECT_NE(reported.find(std::strerror(EISDIR)), std::string::npos) << reported;
}

TEST_F(MainWindowTest, BannerTimerUnderAFailedStartUpsMessageShowsNoAdvertisement) {
  TForm1& form = MakeWindows();
  // Set after MakeWindows and before Show, so only the connect fails.
  FLog->FailConnect = true;
  // The message box's modal loop delivers the banner timer's events.
  Application->SetMessageBoxHook([&](const TMessageBoxRequest& request) {
    FBoxes.Shown.push_back(request);
    form.Timer2->OnTimer();
    return mrOk;
  });
  form.Show();
  ASSERT_EQ(FBoxes.Texts(), QStringList{"Adatállomány nem nyitható meg !"});
  // An empty banner, an unset popup time and a hidden FForm3 show that the timer did nothing under
  // the failed start-up.
  EXPECT_EQ(form.Label13->GetCaption(), "");
  EXPECT_EQ(form.v_lastpopup, "");
  EXPECT_FALSE(FForm3->isVisible());

  // Once started, the same timer event updates the banner.
  FLog->FailConnect = false;
  // The failed start-up set the flag; StartedWindow builds new forms, and this time they connect.
  Application->ResetTerminated();
  TForm1& started = StartedWindow();
  // Cleared first, so a non-empty caption after one timer event proves that event wrote it.
  started.Label13->SetCaption(QString());
  started.Timer2->OnTimer();
  EXPECT_NE(started.Label13->GetCaption(), "");
}

TEST_F(MainWindowTest, WithoutTheEngineTheProgramSaysTheDatabaseCannotBeOpened) {
  TForm1& form = MakeWindows();
  // Swapped in after MakeWindows and before Show, in place of the logged catalogue.
  form.SetCatalog(MakeUnavailableCatalog());
  form.Show();
  ASSERT_EQ(FBoxes.Shown.size(), 1u);
  EXPECT_EQ(FBoxes.Shown[0].Text, "Adatállomány nem nyitható meg !");
  EXPECT_TRUE(Application->GetTerminated());
}

TEST_F(MainWindowTest, MenuExitAnsweredNoKeepsRunningAndClearsTheStatus) {
  TForm1& form = StartedWindow();
  FBoxes.Answer(mrNo);
  std::string statusDuringQuestion;
  // The hook reads panel 0 while the box is up, the only moment the status text is visible on this
  // path, and answers No.
  Application->SetMessageBoxHook([&](const TMessageBoxRequest& request) {
    FBoxes.Shown.push_back(request);
    statusDuringQuestion = form.StatusBar1->GetPanelText(0).toStdString();
    return mrNo;
  });
  form.Kilps1->Click();
  ASSERT_EQ(FBoxes.Shown.size(), 1u);
  EXPECT_EQ(FBoxes.Shown[0].Text, kExitQuestion);
  EXPECT_EQ(FBoxes.Shown[0].Caption, "Figyelem:");
  EXPECT_EQ(FBoxes.Shown[0].Buttons, mbbYesNo);
  EXPECT_EQ(FBoxes.Shown[0].Icon, mbiNone);
  EXPECT_EQ(QString::fromStdString(statusDuringQuestion), kExitStatus);
  // After the No, the menu path clears panel 0.
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "");
  EXPECT_FALSE(Application->GetTerminated());
  // The database stays connected and the image stays on disk.
  EXPECT_TRUE(FLog->Connected);
  EXPECT_TRUE(FileExists(FDir.File("Data.tdbd")));
}

TEST_F(MainWindowTest, MenuExitConfirmedClosesInOrderDeletesTheImageAndEnds) {
  TForm1& form = StartedWindow();
  // Start-up calls are dropped, so only the exit's calls are compared.
  FLog->Calls.clear();
  form.Kilps1->Click();
  // The query closes before the database disconnects.
  EXPECT_EQ(FLog->Calls, (std::vector<std::string>{"query:close", "db:disconnect"}));
  EXPECT_FALSE(FileExists(FDir.File("Data.tdbd")));
  EXPECT_TRUE(Application->GetTerminated());
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "");
  // The ad-server connection is closed as well.
  EXPECT_FALSE(form.UniConnection1.GetConnected());
}

TEST_F(MainWindowTest, ClosingTheWindowAskedNoKeepsItOpen) {
  TForm1& form = StartedWindow();
  ASSERT_TRUE(form.isVisible());
  FBoxes.Answer(mrNo);
  // This first Close gets the No set just above.
  form.Close();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(FBoxes.Texts(), QStringList{kExitQuestion});
  // Unlike the menu path, Close leaves the question's status text in panel 0.
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), kExitStatus);  // stays until a hint replaces it
  EXPECT_FALSE(Application->GetTerminated());
  EXPECT_TRUE(FileExists(FDir.File("Data.tdbd")));

  // This second question is answered Yes: the window hides, panel 0 clears, and the image is
  // deleted.
  form.Close();  // answered Yes
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "");
  EXPECT_FALSE(FileExists(FDir.File("Data.tdbd")));
  EXPECT_TRUE(Application->GetTerminated());
}

TEST_F(MainWindowTest, AFailingCleanUpShowsTheErrorAndKeepsTheImage) {
  TForm1& form = StartedWindow();
  FLog->FailConnect = false;
  // A query that cannot be closed: the remaining steps must not run.
  class TStuckQuery final : public ICatalogQuery {
   public:
    void SetSQL(const QString&) override {}
    QString GetSQL() const override { return {}; }
    void SetActive(bool value) override {
      if (!value) throw std::runtime_error("cannot close the query");
    }
    bool GetActive() const override { return true; }
    int GetRecordCount() const override { return 0; }
  };
  // This query writes nothing to FLog, so an empty log means the logged database never got its
  // disconnect.
  form.TdbQuery1 = std::make_unique<TStuckQuery>();
  FLog->Calls.clear();
  form.Close();
  EXPECT_TRUE(form.isVisible());
  // Two boxes appear: the exit question, then the exception's text with an error icon.
  ASSERT_EQ(FBoxes.Shown.size(), 2u);
  EXPECT_EQ(FBoxes.Shown[1].Text, "cannot close the query");
  EXPECT_EQ(FBoxes.Shown[1].Icon, mbiError);
  EXPECT_TRUE(FLog->Calls.empty());  // the database was not disconnected
  EXPECT_TRUE(FileExists(FDir.File("Data.tdbd")));
}

TEST_F(MainWindowTest, ASignalClosesInOrderDeletesTheImageAndEndsWithoutAsking) {
  TForm1& form = StartedWindow();
  FLog->Calls.clear();
  // The box count before the exit, compared afterwards, because this path must show none.
  const size_t boxesBefore = FBoxes.Shown.size();
  // ExitOnSignal answers true when every clean-up step succeeded.
  EXPECT_TRUE(form.ExitOnSignal());
  EXPECT_EQ(FLog->Calls, (std::vector<std::string>{"query:close", "db:disconnect"}));
  EXPECT_FALSE(FileExists(FDir.File("Data.tdbd")));
  EXPECT_TRUE(Application->GetTerminated());
  EXPECT_EQ(FBoxes.Shown.size(), boxesBefore) << "no question, no message";
}

// SIGTERM while the exit question is on screen: the message loop inside the box
// runs the clean-up; when the box then returns, the menu exit closes nothing twice.
TEST_F(MainWindowTest, ASignalDuringTheExitQuestionEndsTheProgram) {
  TForm1& form = StartedWindow();
  // The handlers stay installed for the object's lifetime; a signal delivered through the message
  // loop calls ExitOnSignal.
  const TTerminationSignals terminationSignals([&](int) { form.ExitOnSignal(); });
  FLog->Calls.clear();
  Application->SetMessageBoxHook([](const TMessageBoxRequest&) {
    // The signal is raised while the question is on screen. The loop then runs up to 10 times,
    // stopping as soon as the handler has ended the program.
    raise(SIGTERM);
    for (int i = 0; i < 10 && !Application->GetTerminated(); ++i) Application->ProcessMessages();
    return mrNo;  // what a box closed by the ending loop answers
  });
  form.Kilps1->Click();
  EXPECT_TRUE(Application->GetTerminated());
  // The log holds exactly one close and one disconnect, although both the signal path and the menu
  // handler ran.
  EXPECT_EQ(FLog->Calls, (std::vector<std::string>{"query:close", "db:disconnect"}));
  EXPECT_FALSE(FileExists(FDir.File("Data.tdbd")));
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "");
}

TEST_F(MainWindowTest, ASignalWhoseCleanUpFailsEndsAndKeepsTheImage) {
  TForm1& form = StartedWindow();
  // Only disconnecting throws, and GetConnected answers true, so the clean-up cannot finish.
  class TStuckDatabase final : public ICatalogDatabase {
   public:
    void SetLocation(const QString&) override {}
    void SetLoginPrompt(bool) override {}
    void SetPassword(const QString&) override {}
    void SetConnected(bool value) override {
      if (!value) throw std::runtime_error("cannot disconnect");
    }
    bool GetConnected() const override { return true; }
  };
  form.TdbDatabase1 = std::make_unique<TStuckDatabase>();
  const size_t boxesBefore = FBoxes.Shown.size();
  // A failed clean-up makes ExitOnSignal answer false, yet the program still ends.
  EXPECT_FALSE(form.ExitOnSignal());
  EXPECT_TRUE(FileExists(FDir.File("Data.tdbd"))) << "never deleted under an open database";
  EXPECT_TRUE(Application->GetTerminated());
  EXPECT_EQ(FBoxes.Shown.size(), boxesBefore) << "nobody may be there to answer a box";
}

// The height in pixels of what `text` inks in `font` at a device pixel ratio.
int InkHeight(const QFont& font, const QString& text, qreal ratio) {
  // Allocated in device pixels; with the ratio set, the painter below works in the 400x200 logical
  // size.
  QImage image(QSize(400, 200) * ratio, QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(10, 100), text);
  }
  // Scans rows top to bottom. The first dark pixel (gray below 128) marks its row, and the break
  // moves on to the next row.
  int first = -1, last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) >= 128) continue;
      if (first < 0) first = y;
      last = y;
      break;
    }
  }
  // For example, ink from row 80 to row 95 gives 16. When nothing is inked, the answer is 0.
  return first < 0 ? 0 : last - first + 1;
}

// Run at device scales 1, 1.5 and 2 (QT_SCALE_FACTOR): the text of every label
// grows with the scale instead of keeping a fixed size in device pixels.
TEST_F(MainWindowTest, LabelTextFollowsTheDeviceScale) {
  TForm1& form = StartedWindow();
  const qreal ratio = form.devicePixelRatioF();
  // The window's ratio is the primary screen's, which QT_SCALE_FACTOR sets.
  EXPECT_DOUBLE_EQ(ratio, QGuiApplication::primaryScreen()->devicePixelRatio());
  const QString sample = QStringLiteral("Hgőű");
  for (const TLabel* label : form.findChildren<TLabel*>()) {
    SCOPED_TRACE(label->objectName().toStdString());
    const int atOne = InkHeight(label->font(), sample, 1.0);
    const int scaled = InkHeight(label->font(), sample, ratio);
    ASSERT_GT(atOne, 0);
    // The tolerance is 1.5 pixels plus 10%. For example, at ratio 1.5 with atOne = 12, the
    // expected height is 18 with tolerance 3.3, so 15 to 21 pass.
    EXPECT_NEAR(scaled, ratio * atOne, 1.5 + 0.1 * ratio * atOne);
  }
}

// A stretched picture is drawn from the box's device pixels: a checkerboard of
// exactly that many pixels comes out unblurred at every scale.
TEST_F(MainWindowTest, StretchedPictureFollowsTheDeviceScale) {
  // Only constructed: the picture is loaded into FForm3's box without showing any window.
  MakeWindows();
  TImage* image = FForm3->Image1;
  const qreal ratio = image->devicePixelRatioF();
  // The box's size in device pixels; for example, at ratio 2 the 321x441 box gives 642x882.
  const QSize device = image->size() * ratio;
  QImage board(device, QImage::Format_RGB32);
  for (int y = 0; y < device.height(); ++y) {
    // The colour alternates white and black with the parity of x + y, so every pixel differs from
    // its right neighbour.
    for (int x = 0; x < device.width(); ++x) board.setPixel(x, y, (x + y) % 2 == 0 ? 0xffffffff : 0xff000000);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(board.save(&buffer, "PNG"));
  // Encoded to PNG in memory, then loaded as bytes, as a picture from the catalogue would be.
  image->LoadPicture(std::as_bytes(std::span(png.constData(), static_cast<size_t>(png.size()))));

  const QPixmap shown = image->pixmap();
  // Device size and the window's ratio mean that no resampling took place.
  EXPECT_EQ(shown.size(), device);
  EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), ratio);
  const QImage drawn = shown.toImage();
  for (const QPoint at : {QPoint(0, 0), QPoint(device.width() / 2, device.height() / 2)}) {
    // Any scaling would average neighbours toward mid-grey; unscaled, they differ by 255.
    EXPECT_GT(std::abs(qGray(drawn.pixel(at)) - qGray(drawn.pixel(at + QPoint(1, 0)))), 200) << "blurred";
  }
}

TEST_F(MainWindowTest, ClockMenuHintsAndLinks) {
  TForm1& form = StartedWindow();
  const QDateTime moment(QDate(2024, 3, 5), QTime(14, 7, 9));
  // The clock is fixed, so Timer1Timer and the expected text see the same moment.
  form.SetClock([moment] { return moment; });
  form.Timer1Timer();
  EXPECT_EQ(form.StatusBar1->GetPanelText(1), TForm1::DateTimeToText(moment));
  // The locale's short date, a blank, and a time that reads back to the second.
  const QString clock = form.StatusBar1->GetPanelText(1);
  const QString date = QLocale::system().toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ');
  ASSERT_TRUE(clock.startsWith(date)) << clock.toStdString();
  // The text after the date must read back as exactly 14:07:09.
  EXPECT_EQ(TForm1::TextToTime(clock.mid(date.size())), moment.time()) << clock.toStdString();

  // The menu switches tabs.
  const std::pair<TMenuItem*, int> tabs[] = {{form.Keress1, 1}, {form.Bemutatkozs1, 2}, {form.Lexikon1, 0}};
  for (auto [item, index] : tabs) {
    item->Click();
    EXPECT_EQ(form.PageControl1->GetTabIndex(), index) << item->GetName().toStdString();
  }
  QStringList captions;
  // The submenu's actions in order; the separator's action has an empty text.
  for (QAction* action : form.Lehetosegek1->GetAction()->menu()->actions()) captions << action->text();
  EXPECT_EQ(captions, (QStringList{"Katalógus", "Keresés", "Bemutatkozás", "", "Kilépés"}));

  // Hints of the control or menu entry under the mouse go to panel 0.
  form.Bemutatkozs1Click();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(form.Label5, &enter);
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "E-mail küldése a készítőnek !");
  QApplication::sendEvent(form.Label1, &enter);
  // Label1 has no hint, so entering it clears panel 0.
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "");
  form.Kilps1->GetAction()->hover();
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "Program hasznáéatának befejezése !");
  form.Lehetosegek1->GetAction()->hover();
  EXPECT_EQ(form.StatusBar1->GetPanelText(0), "Kérem válasszon !");

  // The About links and the banner open what they show.
  for (TLabel* label : {form.Label5, form.Label6, form.Label7, form.Label8, form.Label9}) label->Click();
  form.GroupBox1->Click();
  // Label13, the banner's title, opens whatever Label17 holds.
  form.Label17->SetCaption(QStringLiteral("https://www.example.org/madarhang"));
  form.Label13->Click();
  const TAboutTexts& about = AboutTexts();
  EXPECT_EQ(FShell.Targets, (QStringList{about.MailTo, about.HomePage, about.SecondSite, about.ThirdSite,
                                         about.StorePage, about.HomePage, "https://www.example.org/madarhang"}));
  EXPECT_EQ(form.Label5->GetCaption(), "E-mail: info@example.org");
  EXPECT_EQ(form.Label9->GetCaption(), "Android alkalmazások - Google Play ");
  EXPECT_TRUE(form.Label15->GetCaption().contains(QStringLiteral("illusztrációk")));
}

TEST(HouseAdvertisements, TextsHaveTheirLengthsAndPointToExampleOrg) {
  QSet<QString> titles;
  for (const THouseAd& ad : HouseAdvertisements()) {
    SCOPED_TRACE(ad.Title.toStdString());
    // Bounds on the lengths of title, text and link, with a fixed prefix for the link.
    EXPECT_GE(ad.Title.size(), 21);
    EXPECT_LE(ad.Title.size(), 35);
    EXPECT_GE(ad.Text.size(), 102);
    EXPECT_LE(ad.Text.size(), 151);
    EXPECT_GE(ad.Link.size(), 33);
    EXPECT_LE(ad.Link.size(), 37);
    EXPECT_TRUE(ad.Link.startsWith(QStringLiteral("https://www.example.org/")));
    titles.insert(ad.Title);
  }
  // A duplicate title would lower the count below 8.
  EXPECT_EQ(titles.size(), 8);
}

TEST_F(MainWindowTest, WithoutAServerEveryHouseAdvertisementComesUp) {
  TForm1& form = StartedWindow();
  QSet<QString> seen;
  // Up to 300 updates, stopping as soon as all 8 titles have come up.
  for (int i = 0; i < 300 && seen.size() < 8; ++i) {
    form.UpdateBanner();
    EXPECT_FALSE(form.v_conn);
    // The banner's title must match an entry in v_hird, whose text and link must then match
    // Label14 and Label17.
    const auto match = std::find_if(form.v_hird.begin(), form.v_hird.end(),
                                    [&](const THouseAd& ad) { return ad.Title == form.Label13->GetCaption(); });
    ASSERT_NE(match, form.v_hird.end());
    EXPECT_EQ(form.Label14->GetCaption(), match->Text);
    EXPECT_EQ(form.Label17->GetCaption(), match->Link);
    seen.insert(match->Title);
  }
  EXPECT_EQ(seen.size(), 8);
  EXPECT_TRUE(FBoxes.Shown.empty());
}

TEST_F(MainWindowTest, UnreadableAdServerSettingsFallBackToHouseAdvertisements) {
  TProbeListener probe;  // the Internet is reachable, so the server would be tried
  SetProbeEnvironment(probe.Port());
  const std::pair<const char*, const char*> settings[] = {{"QUILLORY_AD_ENV_FILE", "/nonexistent/server.env"},
                                                          {"QUILLORY_AD_PORT", "not-a-port"}};
  // Each setting is tried alone: it is set before the start-up and removed right after, so the
  // next case does not see it.
  for (auto [name, value] : settings) {
    SCOPED_TRACE(name);
    setenv(name, value, 1);
    TForm1& form = StartedWindow();
    unsetenv(name);
    // No connection is made, and no box reports it; the banner simply falls back.
    EXPECT_FALSE(form.v_conn);
    EXPECT_FALSE(form.UniConnection1.GetConnected());
    const auto& ads = HouseAdvertisements();
    EXPECT_TRUE(std::any_of(ads.begin(), ads.end(), [&](const THouseAd& ad) {
      return ad.Title == form.Label13->GetCaption();
    })) << form.Label13->GetCaption().toStdString();
    EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(" / ").toStdString();
  }
}

TEST_F(MainWindowTest, FilterTextForTheBannerAndThePopup) {
  TForm1& form = MakeWindows();
  // Tuesday 2024-03-05 at 14:07:42; the filter keeps minutes only, so the seconds must vanish.
  form.SetClock([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 42)); });
  // The time is written with the locale's time separator (':' in most locales).
  QChar separator = QLatin1Char(':');
  // The separator is the first non-digit TimeToText writes.
  for (QChar c : TForm1::TimeToText(QTime(11, 22, 33))) {
    if (!c.isDigit()) {
      separator = c;
      break;
    }
  }
  QString expected = QStringLiteral(
      "(DATKEZD <= '2024.03.05') and (DATVEG >= '2024.03.05') and (NAPIMEGJKEZDTIME <= '14:07') and "
      "(NAPIMEGJVEGETIME >='14:07') and (TIP = 1) and (KEDD = true) and (HATRALEVOKLIKK > 0)");
  // Both times in the filter use the locale's separator.
  expected.replace(QStringLiteral("14:07"), QStringLiteral("14") + separator + QStringLiteral("07"));
  // The argument becomes the TIP value, and the Tuesday column KEDD is chosen from the date.
  EXPECT_EQ(form.BuildAdFilter(QStringLiteral("1")), expected);
  const std::pair<QDate, const char*> weekdays[] = {
      {QDate(2024, 3, 3), "VASARNAP"}, {QDate(2024, 3, 4), "HETFO"},  {QDate(2024, 3, 6), "SZERDA"},
      {QDate(2024, 3, 7), "CSUTORTOK"}, {QDate(2024, 3, 8), "PENTEK"}, {QDate(2024, 3, 9), "SZOMBAT"}};
  // Each of the other six weekdays must select its own column.
  for (auto [date, column] : weekdays) {
    form.SetClock([date] { return QDateTime(date, QTime(0, 5)); });
    const QString filter = form.BuildAdFilter(QStringLiteral("3"));
    EXPECT_TRUE(filter.contains(QStringLiteral(") and (%1 = true) and").arg(QLatin1String(column))))
        << filter.toStdString();
    EXPECT_TRUE(filter.contains(QStringLiteral("(TIP = 3)")));
    EXPECT_TRUE(filter.contains(QStringLiteral("<= '00") + separator + QStringLiteral("05')")));
  }
}

TEST_F(MainWindowTest, PopupCheckWaitsThreeWholeMinutesAndComparesTimesOfDay) {
  TForm1& form = MakeWindows();
  struct TCase {
    QTime Last, Now;
    bool Renewed;
  };
  // 2:59 is too early and 3:00 renews. 10:03:00 against 10:00:01 is 2:59 either way and truncates
  // to 2 minutes. 23:59 against 00:01 differs by 23:58 as times of day.
  const TCase cases[] = {
      {QTime(10, 0, 0), QTime(10, 2, 59), false},
      {QTime(10, 0, 0), QTime(10, 3, 0), true},
      {QTime(10, 3, 0), QTime(10, 0, 1), false},  // absolute difference, truncated
      {QTime(23, 59, 0), QTime(0, 1, 0), true},   // far apart as times of day
  };
  for (const TCase& c : cases) {
    form.v_lastpopup = TForm1::TimeToText(c.Last);
    form.SetClock([&c] { return QDateTime(QDate(2024, 3, 5), c.Now); });
    form.PopupCheck();
    // Renewed means v_lastpopup is stamped with the new time; otherwise it is left as it was.
    EXPECT_EQ(form.v_lastpopup, TForm1::TimeToText(c.Renewed ? c.Now : c.Last)) << c.Now.toString().toStdString();
    EXPECT_FALSE(FForm3->isVisible());  // no server: no popup
  }
}

}  // namespace
