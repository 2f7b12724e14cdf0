// The main window and its frame: banner box, tabs, About labels, main menu, status
// bar, clock and the handlers that only switch tabs or open links.
#include "Unit1.h"

#include "Unit2.h"

#include "Graphics.h"
#include "ShellAPI.h"
#include "Unit3.h"

#include <QGuiApplication>
#include <QLocale>
#include <QScreen>

using namespace vcl;

namespace {

// Font family names used by several builders; MS Sans Serif is taken only by the banner, and only
// at a device scale of exactly 1 (see BannerFamily).
const QString kTahoma = QStringLiteral("Tahoma");
const QString kMsSansSerif = QStringLiteral("MS Sans Serif");

// Creates a label under `parent` with its bounds, font and text colour set. Callers add caption,
// alignment and word wrap afterwards, so this holds only what every label here shares.
TLabel* MakeLabel(QWidget* parent, const QString& name, int left, int top, int width, int height,
                  const QFont& font, const QColor& color) {
  auto* label = Create<TLabel>(parent, name);
  SetBounds(label, left, top, width, height);
  label->setFont(font);
  SetFontColor(label, color);
  return label;
}

// An About line: centred, 744 wide at left 12.
TLabel* MakeAboutLabel(QWidget* parent, const QString& name, int top, int height, const QFont& font,
                       const QColor& color, const QString& caption) {
  // Left 12 plus width 744 puts the label's right edge at 756, inside the 777-wide page control,
  // so centred text sits on the tab's middle.
  TLabel* label = MakeLabel(parent, name, 12, top, 744, height, font, color);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->SetCaption(caption);
  return label;
}

// MS Sans Serif is a bitmap face with strikes for a few pixel sizes only. At a
// device scale other than 1 its glyphs keep a strike's size while the text is laid
// out at the scaled one, tiny and spread apart; there the banner takes Tahoma, the
// scalable face drawn after it.
QString BannerFamily() {
  // No primary screen (for example, a headless platform) counts as scale 1. The ratio is compared
  // exactly, so 1.25 or 2.0 both pick Tahoma.
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen == nullptr || screen->devicePixelRatio() == 1.0 ? kMsSansSerif : kTahoma;
}

// Gives the label a hand cursor and a hint, and moves the handler into OnClick, replacing any
// handler set before.
void MakeLink(TLabel* label, const QString& hint, std::function<void()> onClick) {
  SetControlCursor(label, crHandPoint);
  SetControlHint(label, hint);
  label->OnClick = std::move(onClick);
}

}  // namespace

// The frame, menu and ad components are built before SetCatalog. The grid and image are bound to
// DataSource1 while building the frame, and they show rows only once SetCatalog gives that source
// the query's dataset. FormCreate runs last, after every component exists.
TForm1::TForm1()
    : TForm(QStringLiteral("Form1")),
      FModule(win::HInstance()),
      FClock([] { return QDateTime::currentDateTime(); }),
      FAdSettings(ReadAdSettings()),
      FRandom(std::random_device{}()) {
  SetCaption(QStringLiteral("Quillory:"));
  SetClientSize(793, 663);
  SetBorderIcons(biSystemMenu | biMinimize);
  SetFormFont(MakeFont(kTahoma, -11));
  CreateFrame();
  CreateMenu();
  CreateAdComponents();
  SetCatalog(MakeEngineCatalog());
  OnShow = [this] { FormShow(); };
  OnClose = [this](TCloseAction& action) { FormClose(action); };
  FormCreate();
}

TForm1::~TForm1() = default;

// Keeps both pointers without owning them; either may be null. Only a non-null detail window is
// given DataSource1, so it shows the same current record as the grid.
void TForm1::SetSecondaryForms(TForm2* form2, TForm3* form3) {
  FForm2 = form2;
  if (FForm2) FForm2->SetDataSource(&DataSource1);
  FForm3 = form3;
}

void TForm1::SetCatalog(TCatalogComponents catalog) {
  // The old query goes before its database, which it is registered with.
  DataSource1.SetDataSet(nullptr);
  TdbQuery1.reset();
  TdbDatabase1 = std::move(catalog.Database);
  TdbQuery1 = std::move(catalog.Query);
  TdbQuery1->SetSQL(QString::fromLatin1(kCatalogSQL));
  DataSource1.SetDataSet(TdbQuery1->GetDataSet());
}

void TForm1::CreateFrame() {
  QWidget* client = Client();
  CreateBanner();

  PageControl1 = Create<TPageControl>(client, QStringLiteral("PageControl1"));
  SetBounds(PageControl1, 8, 120, 777, 514);
  TabSheet1 = PageControl1->AddSheet(QStringLiteral("TabSheet1"), QStringLiteral("Lexikon"));
  TabSheet2 = PageControl1->AddSheet(QStringLiteral("TabSheet2"), QStringLiteral("Keresés"));
  TabSheet3 = PageControl1->AddSheet(QStringLiteral("TabSheet3"), QStringLiteral("Bemutatkozás"));
  // Index 0 opens the catalogue tab first; indexes 0, 1 and 2 are the ones the menu handlers below
  // switch to.
  PageControl1->SetTabIndex(0);
  CreateCatalogTab();
  CreateSearchTab();
  CreateAboutTab();

  StatusBar1 = Create<TStatusBar>(client, QStringLiteral("StatusBar1"));
  // The bar is 19 pixels high at the bottom. Panel 1, the centred 200-wide one, is the panel
  // Timer1Timer writes the clock into.
  StatusBar1->AlignBottom(19);
  StatusBar1->AddPanel(500);
  StatusBar1->AddPanel(200, Qt::AlignHCenter);
  StatusBar1->SetAutoHint(true);

  // Both timers are parented to the form and run from construction on. Timer1 refreshes the clock
  // once a second; Timer2 fires every 14 seconds.
  Timer1 = new TTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->SetInterval(1000);
  Timer1->OnTimer = [this] { Timer1Timer(); };
  Timer1->SetEnabled(true);
  Timer2 = new TTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->SetInterval(14000);
  Timer2->OnTimer = [this] { Timer2Timer(); };
  Timer2->SetEnabled(true);
}

void TForm1::CreateBanner() {
  // The family is chosen once, at construction; a later change of screen or scale does not switch
  // it.
  const QString family = BannerFamily();
  GroupBox1 = Create<TGroupBox>(Client(), QStringLiteral("GroupBox1"));
  SetBounds(GroupBox1, 8, 8, 777, 97);
  GroupBox1->setTitle(QStringLiteral(" Hirdetés "));
  GroupBox1->setFont(MakeFont(family, -11, fsBold));
  SetFontColor(GroupBox1, clNavy);
  SetColor(GroupBox1, clCream);
  SetControlCursor(GroupBox1, crHandPoint);
  // Clicking the box itself opens the same page as the About tab's Label6.
  GroupBox1->OnClick = [this] { Label6Click(); };

  Label13 = MakeLabel(GroupBox1, QStringLiteral("Label13"), 16, 21, 744, 13,
                      MakeFont(family, -11, fsBold), clPurple);
  Label14 = MakeLabel(GroupBox1, QStringLiteral("Label14"), 16, 40, 744, 25,
                      MakeFont(family, -11), clBlue);
  Label14->setWordWrap(true);
  Label14->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label17 = MakeLabel(GroupBox1, QStringLiteral("Label17"), 16, 71, 744, 13,
                      MakeFont(family, -11, fsUnderline), clGreen);
  // All three banner labels open whatever text Label17 shows at the moment of the click, not a
  // fixed address.
  for (TLabel* label : {Label13, Label14, Label17}) {
    SetControlCursor(label, crHandPoint);
    label->OnClick = [this] { Label17Click(); };
  }
}

void TForm1::CreateCatalogTab() {
  DBGrid1 = Create<TDBGrid>(TabSheet1, QStringLiteral("DBGrid1"));
  SetBounds(DBGrid1, 3, 19, 438, 454);
  DBGrid1->SetReadOnly(true);
  DBGrid1->SetGridFont(MakeFont(kTahoma, -11));
  DBGrid1->SetTextColor(clBlue);
  // The grid is read-only; double-clicking a row runs DBGrid1DblClick, as the hint says.
  DBGrid1->SetOptions(dgTitles | dgIndicator | dgColumnResize | dgColLines | dgRowLines | dgTabs |
                      dgTitleHotTrack);
  DBGrid1->AddColumn({QStringLiteral("NEV"), 200, QStringLiteral("Címszó"), true});
  DBGrid1->AddColumn({QStringLiteral("LATINNEV"), 200, QString(), false});
  SetControlHint(DBGrid1, QStringLiteral("Dupla klikk: megtekintés.|Dupla klikk: aktuális tétel megtekintése."));
  DBGrid1->SetDataSource(&DataSource1);
  DBGrid1->OnDblClick = [this] { DBGrid1DblClick(); };

  DBImage1 = Create<TDBImage>(TabSheet1, QStringLiteral("DBImage1"));
  SetBounds(DBImage1, 456, 19, 300, 300);
  DBImage1->SetCenter(true);
  DBImage1->SetStretch(false);
  // Shows the current record's FOTOA field, centred and at its own size in a 300 by 300 box.
  DBImage1->SetDataField(QStringLiteral("FOTOA"));
  DBImage1->SetDataSource(&DataSource1);

  BitBtn3 = Create<TBitBtn>(TabSheet1, QStringLiteral("BitBtn3"));
  SetBounds(BitBtn3, 456, 384, 300, 25);
  BitBtn3->SetCaption(QStringLiteral("Részletes adatok"));
  SetControlHint(BitBtn3, QStringLiteral("Növény részletes adatainak megjelenítése !"));
  BitBtn3->OnClick = [this] { BitBtn3Click(); };
}

void TForm1::CreateSearchTab() {
  const QFont bold = MakeFont(kTahoma, -11, fsBold);
  Label10 = MakeLabel(TabSheet2, QStringLiteral("Label10"), 48, 80, 300, 13, bold, clBlack);
  Label10->SetCaption(QStringLiteral("Keresendő kifejezés:"));
  Edit1 = Create<TEdit>(TabSheet2, QStringLiteral("Edit1"));
  SetBounds(Edit1, 48, 99, 697, 21);
  Edit1->setFont(bold);
  BitBtn1 = Create<TBitBtn>(TabSheet2, QStringLiteral("BitBtn1"));
  SetBounds(BitBtn1, 48, 144, 697, 25);
  BitBtn1->SetCaption(QStringLiteral("Keresés indítása"));
  SetControlHint(BitBtn1, QStringLiteral("Keresés indítása !"));
  BitBtn1->OnClick = [this] { BitBtn1Click(); };
  Panel1 = Create<TPanel>(TabSheet2, QStringLiteral("Panel1"));
  SetBounds(Panel1, 48, 192, 697, 3);
  Label11 = MakeLabel(TabSheet2, QStringLiteral("Label11"), 48, 256, 190, 13, bold, clBlack);
  Label11->SetCaption(QStringLiteral("Keresés eredménye /találat/:"));
  Label12 = MakeLabel(TabSheet2, QStringLiteral("Label12"), 240, 256, 100, 13, Edit1->font(), clBlack);
  Label12->setFont(MakeFont(kTahoma, -11));
  Panel2 = Create<TPanel>(TabSheet2, QStringLiteral("Panel2"));
  SetBounds(Panel2, 48, 336, 697, 1);
  BitBtn2 = Create<TBitBtn>(TabSheet2, QStringLiteral("BitBtn2"));
  SetBounds(BitBtn2, 48, 400, 697, 25);
  BitBtn2->SetCaption(QStringLiteral("Korábbi keresés törlése /alaphelyzet/"));
  SetControlHint(BitBtn2, QStringLiteral("Keresés indítása !"));
  BitBtn2->OnClick = [this] { BitBtn2Click(); };
}

void TForm1::CreateAboutTab() {
  // Captions come from the shared About texts. The labels are stacked at fixed tops from 32 down
  // to 426, so a longer text in a 25-high label is clipped rather than pushing the rest down.
  const TAboutTexts& about = AboutTexts();
  QWidget* tab = TabSheet3;
  Label1 = MakeAboutLabel(tab, QStringLiteral("Label1"), 32, 83, MakeFont(kTahoma, -32, fsBold), clGreen,
                          about.Title);
  Label1->setWordWrap(true);
  Label2 = MakeAboutLabel(tab, QStringLiteral("Label2"), 118, 29, MakeFont(kTahoma, -24, fsBold | fsItalic),
                          clMenuHighlight, about.Author);
  Label3 = MakeAboutLabel(tab, QStringLiteral("Label3"), 160, 25, MakeFont(kTahoma, -21), clTeal, about.Address);
  Label4 = MakeAboutLabel(tab, QStringLiteral("Label4"), 192, 25, MakeFont(kTahoma, -21), clTeal,
                          about.Telephone);
  const QFont link = MakeFont(kTahoma, -21, fsUnderline);
  // Label5 shows `EMail` but its click opens `MailTo`. Likewise Label9 shows `StoreCaption` and
  // opens `StorePage`.
  Label5 = MakeAboutLabel(tab, QStringLiteral("Label5"), 218, 25, link, clTeal, about.EMail);
  Label6 = MakeAboutLabel(tab, QStringLiteral("Label6"), 250, 25, link, clTeal, about.HomePage);
  Label7 = MakeAboutLabel(tab, QStringLiteral("Label7"), 284, 25, link, clTeal, about.SecondSite);
  Label8 = MakeAboutLabel(tab, QStringLiteral("Label8"), 318, 25, link, clTeal, about.ThirdSite);
  Label9 = MakeAboutLabel(tab, QStringLiteral("Label9"), 352, 25, link, clTeal, about.StoreCaption);
  MakeLink(Label5, QStringLiteral("E-mail küldése a készítőnek !"), [this] { Label5Click(); });
  const QString webHint = QStringLiteral("Cím behívása Internet programba !");
  MakeLink(Label6, webHint, [this] { Label6Click(); });
  MakeLink(Label7, webHint, [this] { Label7Click(); });
  MakeLink(Label8, webHint, [this] { Label8Click(); });
  MakeLink(Label9, webHint, [this] { Label9Click(); });
  Label15 = MakeAboutLabel(tab, QStringLiteral("Label15"), 426, 47, MakeFont(kTahoma, -17), clGray,
                           about.DataSources);
  Label15->setWordWrap(true);
}

void TForm1::CreateMenu() {
  // The menu is held by a unique_ptr, so it is destroyed with the form; each item's OnClick is set
  // after all items exist.
  MainMenu1 = std::make_unique<TMainMenu>(*this, QStringLiteral("MainMenu1"));
  Lehetosegek1 = MainMenu1->AddTopItem(QStringLiteral("Lehetosegek1"), QStringLiteral("Lehetőségek"),
                                       QStringLiteral("Kérem válasszon !"));
  Lexikon1 = MainMenu1->AddItem(Lehetosegek1, QStringLiteral("Lexikon1"), QStringLiteral("Katalógus"),
                                QStringLiteral("Adatok megtekintése !"));
  Keress1 = MainMenu1->AddItem(Lehetosegek1, QStringLiteral("Keress1"), QStringLiteral("Keresés"),
                               QStringLiteral("Adatok keresése !"));
  Bemutatkozs1 = MainMenu1->AddItem(Lehetosegek1, QStringLiteral("Bemutatkozs1"),
                                    QStringLiteral("Bemutatkozás"), QStringLiteral("Névjegy !"));
  N1 = MainMenu1->AddSeparator(Lehetosegek1, QStringLiteral("N1"));
  Kilps1 = MainMenu1->AddItem(Lehetosegek1, QStringLiteral("Kilps1"), QStringLiteral("Kilépés"),
                              QStringLiteral("Program hasznáéatának befejezése !"));
  Lexikon1->OnClick = [this] { Lexikon1Click(); };
  Keress1->OnClick = [this] { Keress1Click(); };
  Bemutatkozs1->OnClick = [this] { Bemutatkozs1Click(); };
  Kilps1->OnClick = [this] { Kilps1Click(); };
}

// Runs last in the constructor and resets the flag to false.
void TForm1::FormCreate() { v_conn = false; }

void TForm1::Lexikon1Click() { PageControl1->SetTabIndex(0); }
void TForm1::Keress1Click() { PageControl1->SetTabIndex(1); }
void TForm1::Bemutatkozs1Click() { PageControl1->SetTabIndex(2); }

// Rewrites the whole clock text each second in the locale's short date plus long time without a
// zone.
void TForm1::Timer1Timer() { StatusBar1->SetPanelText(1, DateTimeToText(Now())); }

void TForm1::Label5Click() { win::ShellExecuteOpen(AboutTexts().MailTo); }
void TForm1::Label6Click() { win::ShellExecuteOpen(AboutTexts().HomePage); }
void TForm1::Label7Click() { win::ShellExecuteOpen(AboutTexts().SecondSite); }
void TForm1::Label8Click() { win::ShellExecuteOpen(AboutTexts().ThirdSite); }
void TForm1::Label9Click() { win::ShellExecuteOpen(AboutTexts().StorePage); }
// Opens the current caption text, so it follows whatever the banner currently shows.
void TForm1::Label17Click() { win::ShellExecuteOpen(Label17->GetCaption()); }

namespace {

// The locale's long time format without a time-zone part.
QString LocaleTimeFormat() {
  // Drops every 't', which is Qt's time-zone letter. A long format such as "HH:mm:ss t" becomes
  // "HH:mm:ss " and then, trimmed, "HH:mm:ss".
  QString format = QLocale::system().timeFormat(QLocale::LongFormat);
  format.remove(QLatin1Char('t'));
  return format.trimmed();
}

}  // namespace

QString TForm1::TimeToText(const QTime& time) { return QLocale::system().toString(time, LocaleTimeFormat()); }

// Uses the same format as TimeToText, so that function's output parses back. Text in any other
// shape gives an invalid QTime.
QTime TForm1::TextToTime(const QString& text) { return QLocale::system().toTime(text, LocaleTimeFormat()); }

// The date and time parts are formatted separately and joined by one space, because the zone-free
// time format applies only to the time part.
QString TForm1::DateTimeToText(const QDateTime& moment) {
  return QLocale::system().toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         TimeToText(moment.time());
}
