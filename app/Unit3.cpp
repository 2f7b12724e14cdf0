// The advertisement window: loading the popup advertisement, the next one on
// request, and counting a click on the campaign shown.
#include "Unit3.h"

#include "Graphics.h"
#include "ShellAPI.h"
#include "Unit1.h"

#include <cstddef>
#include <string>

using namespace vcl;

// The picture and the link label both route their clicks to Label1Click, so clicking either one
// counts a click and opens the link.
TForm3::TForm3(TForm1& form1) : TForm(QStringLiteral("Form3")), FForm1(form1) {
  SetCaption(QStringLiteral("Hirdetés:"));
  SetClientSize(338, 523);
  SetBorderIcons(biSystemMenu);
  SetFormFont(MakeFont(QStringLiteral("Tahoma"), -11));

  Panel1 = Create<TPanel>(Client(), QStringLiteral("Panel1"));
  SetBounds(Panel1, 0, 0, 337, 41);
  BitBtn1 = Create<TBitBtn>(Panel1, QStringLiteral("BitBtn1"));
  SetBounds(BitBtn1, 8, 8, 320, 25);
  BitBtn1->SetCaption(QStringLiteral("Következő hirdetés"));
  BitBtn1->OnClick = [this] { BitBtn1Click(); };

  Panel2 = Create<TPanel>(Client(), QStringLiteral("Panel2"));
  SetBounds(Panel2, 0, 41, 337, 483);
  Panel2->SetBevel(bvLowered, bvRaised, 4);
  Image1 = Create<TImage>(Panel2, QStringLiteral("Image1"));
  SetBounds(Image1, 8, 7, 321, 441);
  Image1->SetStretch(true);
  Image1->SetCenter(true);
  SetControlCursor(Image1, crHandPoint);
  Image1->OnClick = [this] { Label1Click(); };
  Label1 = Create<TLabel>(Panel2, QStringLiteral("Label1"));
  SetBounds(Label1, 13, 457, 308, 13);
  Label1->setFont(MakeFont(QStringLiteral("Tahoma"), -11, fsUnderline));
  SetFontColor(Label1, clGreen);
  SetControlCursor(Label1, crHandPoint);
  Label1->OnClick = [this] { Label1Click(); };

  OnShow = [this] { FormShow(); };
}

// Showing the window only loads what the main window's tables point at now, without filtering or
// picking, so the caller must already have placed both tables on the campaign to show.
void TForm3::FormShow() { LoadPopupAd(); }

void TForm3::BitBtn1Click() { NextPopupAd(); }

void TForm3::ConnectAdServer() {
  FForm1.ConnectAdServer();
  // The banner box follows v_conn after every reconnect attempt, so it is hidden as soon as the
  // server stops being reachable.
  FForm1.GroupBox1->setVisible(FForm1.v_conn);
}

void TForm3::LoadPopupAd() {
  unidac::TUniTable& detail = FForm1.tbl_Hdetes;
  // The key comes from the summary table, while the link and picture come from the detail table;
  // Label1Click finds the campaign later by this key alone.
  FShownCampaign = FForm1.tbl_Hdetes_sum.FieldByName("AZON").GetAsInteger();
  Label1->SetCaption(QString::fromStdString(detail.FieldByName("LINK").GetAsString()));
  const std::unique_ptr<unidac::TUniBlobStream> picture =
      detail.CreateBlobStream(detail.FieldByName("KEP"), unidac::bmRead);
  const std::span<const std::uint8_t> bytes = picture->GetBytes();
  Image1->LoadJpeg(std::as_bytes(bytes));
}

void TForm3::NextPopupAd() {
  ConnectAdServer();
  // When the server is unusable, or no kind-3 campaign is due, the window keeps the picture, link
  // and key it already had.
  if (!FForm1.v_conn) return;
  if (FForm1.FilterDueCampaigns(QStringLiteral("3")) == 0) return;
  // The order matters: filter the due campaigns, pick one, count its display, then load what the
  // pick positioned.
  FForm1.PickAdvertisement();
  FForm1.CountDisplay();
  LoadPopupAd();
}

void TForm3::Label1Click() {
  // Find the campaign shown again: nested banner updates may have refiltered the
  // summary table and moved its current row since the window loaded it.
  unidac::TUniTable& summary = FForm1.tbl_Hdetes_sum;
  // If no row has the remembered key, the counters are left alone, but the link is still opened
  // below.
  summary.SetFilter("(AZON = " + std::to_string(FShownCampaign) + ")");
  summary.SetFiltered(true);
  summary.First();
  if (!summary.IsEmpty()) {
    summary.Edit();
    unidac::TUniField& clicks = summary.FieldByName("KLIKKELVE");
    // For example, a campaign with KLIKKELVE 0 and HATRALEVOKLIKK 10 is posted as 1 and 9.
    clicks.SetAsInteger(clicks.GetAsInteger() + 1);
    unidac::TUniField& remaining = summary.FieldByName("HATRALEVOKLIKK");
    remaining.SetAsInteger(remaining.GetAsInteger() - 1);
    summary.Post();
  }
  win::ShellExecuteOpen(Label1->GetCaption());
}
