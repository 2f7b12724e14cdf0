// The advertisement rotation: the reachability probe, bringing the ad server into
// use, the filter of due campaigns, the random pick without immediate repeats, the
// banner with its display counter, and the popup check that opens Form3.
#include "Unit1.h"

#include "Unit3.h"

#include <QtGlobal>

#include <cstdlib>
#include <stdexcept>

using namespace vcl;

namespace {

constexpr int kProbeTimeoutMs = 2000;
// The ad server is only tried after the probe succeeded; these bound how long a
// host that answers the probe but not the database can hold the window.
constexpr int kAdConnectTimeoutS = 2;
constexpr int kAdCommandTimeoutS = 5;

// Today's weekday column, Sunday to Saturday.
QString WeekdayColumn(const QDate& date) {
  static const char* const kColumns[] = {"HETFO", "KEDD", "SZERDA", "CSUTORTOK", "PENTEK", "SZOMBAT", "VASARNAP"};
  return QString::fromLatin1(kColumns[date.dayOfWeek() - 1]);
}

QString QuotedLiteral(QString text) {
  text.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// The locale's time separator: the first character of a formatted time that is
// not a digit.
QChar TimeSeparator() {
  const QString sample = TForm1::TimeToText(QTime(11, 22, 33));
  for (QChar c : sample) {
    if (!c.isDigit()) return c;
  }
  return QLatin1Char(':');
}

QString FieldText(unidac::TUniTable& table, const char* name) {
  return QString::fromStdString(table.FieldByName(name).GetAsString());
}

int IntFromEnv(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  return (*end == '\0' && parsed > 0 && parsed < 65536) ? static_cast<int>(parsed) : fallback;
}

}  // namespace

TAdSettings ReadAdSettings() {
  TAdSettings settings;
  try {
    settings.Server = unidac::ReadAdServerSettings();
  } catch (const std::exception& e) {
    settings.ServerProblem = e.what();
    qWarning("Advertisement server settings are unusable: %s", e.what());
  }
  if (const char* host = std::getenv("QUILLORY_PROBE_HOST"); host != nullptr && *host != '\0') {
    settings.ProbeHost = host;
  }
  settings.ProbePort = IntFromEnv("QUILLORY_PROBE_PORT", settings.ProbePort);
  return settings;
}

void TForm1::CreateAdComponents() {
  UniConnection1.SetProviderName("MySQL");
  UniConnection1.SetServer(FAdSettings.Server.Host);
  UniConnection1.SetPort(FAdSettings.Server.Port);
  UniConnection1.SetUsername(FAdSettings.Server.Username);
  UniConnection1.SetPassword(FAdSettings.Server.Password);
  UniConnection1.SetDatabase("tarnic_RKLM");
  UniConnection1.SetLoginPrompt(false);
  UniConnection1.SetConnectionTimeout(kAdConnectTimeoutS);
  UniConnection1.SetCommandTimeout(kAdCommandTimeoutS);

  tbl_Hdetes_sum.SetConnection(&UniConnection1);
  tbl_Hdetes_sum.SetTableName("tbl_Hdetes_sum");
  tbl_Hdetes_sum.SetIndexFieldNames("AZON");
  tbl_Hdetes_sum.SetKeyFields("AZON");
  dsr_Hdetes_sum.SetDataSet(&tbl_Hdetes_sum);

  tbl_Hdetes.SetConnection(&UniConnection1);
  tbl_Hdetes.SetTableName("tbl_Hdetes");
  tbl_Hdetes.SetIndexFieldNames("AZON");
  tbl_Hdetes.SetKeyFields("AZON");
  tbl_Hdetes.SetMasterSource(&dsr_Hdetes_sum);
  tbl_Hdetes.SetMasterFields("AZON");
  tbl_Hdetes.SetDetailFields("AZON");
  dsr_Hdetes.SetDataSet(&tbl_Hdetes);
}

bool TForm1::CheckInternet() {
  try {
    IdTCPClient1.SetReadTimeout(kProbeTimeoutMs);
    IdTCPClient1.SetConnectTimeout(kProbeTimeoutMs);
    IdTCPClient1.SetPort(FAdSettings.ProbePort);
    IdTCPClient1.SetHost(FAdSettings.ProbeHost);
    IdTCPClient1.Connect();
    IdTCPClient1.Disconnect();
    return true;
  } catch (const std::exception&) {
    IdTCPClient1.Disconnect();
    return false;
  }
}

void TForm1::ConnectAdServer() {
  v_conn = false;
  const auto ready = [this] {
    return UniConnection1.GetConnected() && tbl_Hdetes_sum.GetActive() && tbl_Hdetes.GetActive();
  };
  try {
    if (!(CheckInternet() && ready()) && CheckInternet()) {
      if (!UniConnection1.GetConnected()) {
        if (!FAdSettings.ServerProblem.empty()) throw std::runtime_error(FAdSettings.ServerProblem);
        UniConnection1.SetConnected(true);
      }
      if (UniConnection1.GetConnected()) {
        if (!tbl_Hdetes_sum.GetActive()) tbl_Hdetes_sum.SetActive(true);
        try {
          if (!tbl_Hdetes.GetActive()) tbl_Hdetes.SetActive(true);
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  try {
    v_conn = CheckInternet() && ready();
  } catch (const std::exception&) {
    v_conn = false;
  }
}

QString TForm1::BuildAdFilter(const QString& kind) const {
  const QDateTime now = Now();
  const QString d = QuotedLiteral(now.date().toString(QStringLiteral("yyyy.MM.dd")).left(10));
  const QString t = QuotedLiteral(now.time().toString(QStringLiteral("hh")) + TimeSeparator() +
                                  now.time().toString(QStringLiteral("mm")));
  return QStringLiteral("(DATKEZD <= ") + d + QStringLiteral(") and (DATVEG >= ") + d +
         QStringLiteral(") and (NAPIMEGJKEZDTIME <= ") + t + QStringLiteral(") and (NAPIMEGJVEGETIME >=") + t +
         QStringLiteral(") and (TIP = ") + kind + QStringLiteral(") and (") + WeekdayColumn(now.date()) +
         QStringLiteral(" = true) and (HATRALEVOKLIKK > 0)");
}

int TForm1::RandomBetween(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(FRandom);
}

void TForm1::PickAdvertisement() {
  const int n = tbl_Hdetes_sum.GetRecordCount();
  tbl_Hdetes_sum.First();
  // The generator is seeded once; reseeding from the clock inside the loop would
  // repeat the same pick until the clock ticks.
  do {
    v_pick = RandomBetween(1, n);
  } while (n >= 3 && v_pick == v_lastpick);
  v_lastpick = v_pick;
  if (v_pick > 1) tbl_Hdetes_sum.MoveBy(v_pick - 1);
}

int TForm1::FilterDueCampaigns(const QString& kind) {
  tbl_Hdetes_sum.SetFilter(BuildAdFilter(kind).toStdString());
  tbl_Hdetes_sum.SetFiltered(true);
  tbl_Hdetes_sum.Refresh();
  tbl_Hdetes.Refresh();
  return tbl_Hdetes_sum.GetRecordCount();
}

void TForm1::CountDisplay() {
  tbl_Hdetes_sum.Edit();
  unidac::TUniField& shown = tbl_Hdetes_sum.FieldByName("MEGJELENITVE");
  shown.SetAsInteger(shown.GetAsInteger() + 1);
  tbl_Hdetes_sum.Post();
}

void TForm1::UpdateBanner() {
  ConnectAdServer();
  PopupCheck();
  for (TLabel* label : {Label13, Label14, Label17}) label->SetCaption(QString());
  ConnectAdServer();
  if (!v_conn) {
    const THouseAd& ad = v_hird[static_cast<std::size_t>(RandomBetween(1, 8) - 1)];
    Label13->SetCaption(ad.Title);
    Label14->SetCaption(ad.Text);
    Label17->SetCaption(ad.Link);
    return;
  }
  GroupBox1->setVisible(true);
  if (FilterDueCampaigns(QStringLiteral("1")) == 0) return;
  PickAdvertisement();
  // A campaign without a detail row reads as one whose texts and flags are null.
  const bool hasDetail = !tbl_Hdetes.IsEmpty();
  const auto flag = [&](const char* name) { return hasDetail && tbl_Hdetes.FieldByName(name).GetAsBoolean(); };
  const auto text = [&](const char* name) { return hasDetail ? FieldText(tbl_Hdetes, name) : QString(); };
  Label3->setVisible(flag("AMEGJELEN"));
  Label4->setVisible(flag("BMEGJELEN"));
  Label5->setVisible(flag("CMEGJELEN"));
  Label13->SetCaption(text("CIM"));
  Label14->SetCaption(text("SORA") + QLatin1Char(' ') + text("SORB") + QLatin1Char(' ') + text("SORC"));
  Label17->SetCaption(text("LINK"));
  CountDisplay();
}

void TForm1::PopupCheck() {
  const QTime now = Now().time();
  const QTime last = TextToTime(v_lastpopup);
  // A time stamp that cannot be read back counts as long ago.
  const int minutes = last.isValid() ? std::abs(last.secsTo(now)) / 60 : 24 * 60;
  if (minutes <= 2) return;
  v_lastpopup = TimeToText(now);
  if (v_conn && FForm3 != nullptr && !FForm3->Showing()) ShowAdPopup();
}

void TForm1::ShowAdPopup() {
  ConnectAdServer();
  if (!v_conn) return;
  if (FilterDueCampaigns(QStringLiteral("3")) == 0) return;
  PickAdvertisement();
  CountDisplay();
  FForm3->ShowModal();
}

// Runs only once the start-up has opened the catalogue: a start-up that failed
// shows its message in a modal loop in which this timer keeps firing, and the
// program that is about to end must not probe, count displays or pop up ads.
// An error of the update goes to the application's error display; until that
// box is closed, further timer events do nothing.
void TForm1::Timer2Timer() {
  if (!FAdsStarted || FShowingBannerError) return;
  try {
    UpdateBanner();
  } catch (const std::exception& e) {
    FShowingBannerError = true;
    Application->HandleException(e);
    FShowingBannerError = false;
  }
}
