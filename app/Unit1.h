// The main window: the banner box, the three tabs (catalogue, search, About), the
// main menu, the status bar with the hint panel and the clock, the start-up that
// unpacks and opens the embedded database image, both exit paths, and the
// advertisement rotation (probe, ad-server connection, filter, pick, banner,
// counters, and the popup check that shows Form3).
//
// TForm1 owns, for the whole run, the catalogue components (through the seams of
// CatalogComponents.h), the ad-server connection with its two tables and their
// data sources, the probe client, the timers and all its controls. It borrows
// Form2 and Form3 (SetSecondaryForms), which the program entry creates after it
// and destroys before it. Clock, random picks and the embedded module can be
// replaced for tests. GUI thread only: the timers' events and nested modal loops
// all run there.
//
// The methods are split by topic: Unit1.cpp (the window and its frame),
// Unit1_Startup.cpp (start-up and exit), Unit1_Ads.cpp (advertisements) and
// Unit1_HouseAds.cpp (the fixed texts).
#pragma once

#include "CatalogComponents.h"
#include "Controls.h"
#include "Forms.h"
#include "IdTCPClient.h"
#include "ImageFile.h"
#include "Menus.h"
#include "Resources.h"
#include "DB.h"
#include "DBCtrls.h"
#include "DBGrids.h"
#include "Uni.h"

#include <QDateTime>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>

class TForm2;
class TForm3;

// One house advertisement: banner title, text and link.
struct THouseAd {
  QString Title;
  QString Text;
  QString Link;
};

// The eight house advertisements, in their fixed order.
const std::array<THouseAd, 8>& HouseAdvertisements();

// The texts of the About page.
struct TAboutTexts {
  QString Title, Author, Address, Telephone, EMail, MailTo;
  QString HomePage, SecondSite, ThirdSite, StoreCaption, StorePage, DataSources;
};
const TAboutTexts& AboutTexts();

// Where the advertisement server and the reachability probe are: deployment
// settings from the environment (QUILLORY_AD_HOST, QUILLORY_AD_PORT,
// QUILLORY_AD_USER, QUILLORY_AD_PASSWORD or the file named by
// QUILLORY_AD_ENV_FILE; QUILLORY_PROBE_HOST, QUILLORY_PROBE_PORT). Server
// settings that cannot be read (an unreadable file, a port that is no number)
// leave ServerProblem set: the program then never connects and shows its house
// advertisements, as for a server it cannot reach.
struct TAdSettings {
  unidac::TUniServerSettings Server;
  std::string ServerProblem;  // empty when Server is usable
  std::string ProbeHost = "www.example.org";
  int ProbePort = 80;
};
TAdSettings ReadAdSettings();

class TForm1 : public vcl::TForm {
 public:
  TForm1();
  ~TForm1() override;

  void SetSecondaryForms(TForm2* form2, TForm3* form3);
  TForm3* GetForm3() const { return FForm3; }

  // Seams: replace before the window is shown.
  void SetCatalog(TCatalogComponents catalog);
  void SetModule(win::TModule module) { FModule = module; }
  void SetClock(std::function<QDateTime()> clock) { FClock = std::move(clock); }
  QDateTime Now() const { return FClock(); }

  // Controls of the frame.
  vcl::TGroupBox* GroupBox1;
  vcl::TLabel* Label13;
  vcl::TLabel* Label14;
  vcl::TLabel* Label17;
  vcl::TPageControl* PageControl1;
  vcl::TTabSheet* TabSheet1;
  vcl::TTabSheet* TabSheet2;
  vcl::TTabSheet* TabSheet3;
  // The catalogue tab: the grid, the photo of the current herb, the detail button.
  vcl::TDBGrid* DBGrid1;
  vcl::TDBImage* DBImage1;
  vcl::TBitBtn* BitBtn3;
  vcl::TStatusBar* StatusBar1;
  // The search tab.
  vcl::TLabel* Label10;
  vcl::TEdit* Edit1;
  vcl::TBitBtn* BitBtn1;
  vcl::TPanel* Panel1;
  vcl::TLabel* Label11;
  vcl::TLabel* Label12;
  vcl::TPanel* Panel2;
  vcl::TBitBtn* BitBtn2;
  // The About tab.
  vcl::TLabel* Label1;
  vcl::TLabel* Label2;
  vcl::TLabel* Label3;
  vcl::TLabel* Label4;
  vcl::TLabel* Label5;
  vcl::TLabel* Label6;
  vcl::TLabel* Label7;
  vcl::TLabel* Label8;
  vcl::TLabel* Label9;
  vcl::TLabel* Label15;
  // The menu.
  std::unique_ptr<vcl::TMainMenu> MainMenu1;
  vcl::TMenuItem* Lehetosegek1;
  vcl::TMenuItem* Lexikon1;
  vcl::TMenuItem* Keress1;
  vcl::TMenuItem* Bemutatkozs1;
  vcl::TMenuItem* N1;
  vcl::TMenuItem* Kilps1;
  // Timers.
  vcl::TTimer* Timer1;
  vcl::TTimer* Timer2;

  // Catalogue components.
  std::unique_ptr<ICatalogDatabase> TdbDatabase1;
  std::unique_ptr<ICatalogQuery> TdbQuery1;
  // What every view of the catalogue (both windows) shows: the query's cursor.
  db::TDataSource DataSource1;

  // Advertisement components (declared in the order they must be built; they are
  // destroyed details first).
  unidac::TUniConnection UniConnection1;
  unidac::TUniTable tbl_Hdetes_sum;
  unidac::TUniDataSource dsr_Hdetes_sum;
  unidac::TUniTable tbl_Hdetes;
  unidac::TUniDataSource dsr_Hdetes;
  indy::TIdTCPClient IdTCPClient1;

  // State.
  QString v_prdir;
  bool v_conn = false;
  std::array<THouseAd, 8> v_hird;  // entries 1 to 8 at [0] to [7]
  QString v_lastpopup;
  int v_pick = 0;
  int v_lastpick = 0;

  // Event handlers.
  void FormCreate();
  void FormShow();
  void FormClose(vcl::TCloseAction& action);
  void Kilps1Click();
  void Lexikon1Click();
  void Keress1Click();
  void Bemutatkozs1Click();
  void Timer1Timer();
  void Timer2Timer();
  void Label5Click();
  void Label6Click();
  void Label7Click();
  void Label8Click();
  void Label9Click();
  void Label17Click();
  void DBGrid1DblClick();
  void BitBtn3Click();
  void BitBtn1Click();
  void BitBtn2Click();
  // A termination signal: the clean-up of a confirmed exit without the question,
  // then the end of the application. A failing step is reported on standard error
  // and ends the clean-up, as on the other exit paths; answers whether it ran
  // through.
  bool ExitOnSignal();

  // Advertisements.
  bool CheckInternet();
  void ConnectAdServer();
  QString BuildAdFilter(const QString& kind) const;
  void PickAdvertisement();
  void UpdateBanner();
  void PopupCheck();
  void ShowAdPopup();
  // Filters the summary table to due campaigns of `kind` and refreshes both
  // tables; answers the number of due campaigns.
  int FilterDueCampaigns(const QString& kind);
  // Raises the display counter of the current campaign on the server.
  void CountDisplay();

  // The time of day as the program writes and reads it back.
  static QString TimeToText(const QTime& time);
  static QTime TextToTime(const QString& text);
  // The current date and time as the clock shows them.
  static QString DateTimeToText(const QDateTime& moment);

 private:
  void CreateFrame();
  void CreateBanner();
  void CreateSearchTab();
  void CreateCatalogTab();
  // Replaces the catalogue query's text and reopens it; Label12 then shows its count.
  void RunCatalogQuery(const QString& sql);
  void CreateAboutTab();
  void CreateMenu();
  void CreateAdComponents();
  bool StartUp();
  bool AskExit();
  void CloseComponents();
  void DeleteImage();
  int RandomBetween(int low, int high);

  // Set by the start-up once the advertisements may run (step 9 on); until then
  // banner timer events, which also arrive inside a start-up failure's message
  // box, do nothing.
  bool FAdsStarted = false;
  // True while the error of a banner update is on screen: the timer keeps firing
  // inside its message box, and a lasting server error must not stack up a new
  // box every 14 seconds.
  bool FShowingBannerError = false;
  TForm2* FForm2 = nullptr;  // borrowed
  TForm3* FForm3 = nullptr;  // borrowed
  win::TModule FModule;
  std::function<QDateTime()> FClock;
  std::unique_ptr<TImageFile> FImage;
  TAdSettings FAdSettings;
  std::mt19937 FRandom;
};

// The database image's file name and password.
inline constexpr const char* kImageFileName = "Data.tdbd";
inline constexpr const char* kDatabasePassword = "Pelx4Vumbra7Q";
inline constexpr const char* kCatalogSQL = "select * from Datas order by NEV";
inline constexpr const char* kResetSQL = "Select * FROM Datas Data ORDER By NEV";
// The search text as an SQL string literal: "%" + text + "%" in single quotes,
// every quote inside doubled. The text stays as typed otherwise: "%" and "_"
// are LIKE's wildcards, as the user may mean them.
QString SearchPattern(const QString& text);
// The search over the six text columns for a typed text.
QString SearchSQL(const QString& text);
