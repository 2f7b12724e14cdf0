// The advertisement window: a popup with the picture and link of a campaign of
// kind 3, a button for the next advertisement, and click counting on the
// campaign the window shows.
//
// Borrows the main window (its ad-server components, filter, pick and counters);
// the main window must outlive it. The campaign shown is remembered by its key
// (AZON), because banner updates that run while the window is open move the
// summary table underneath it. GUI thread only.
#pragma once

#include "Controls.h"
#include "Forms.h"

class TForm1;

class TForm3 : public vcl::TForm {
 public:
  explicit TForm3(TForm1& form1);

  vcl::TPanel* Panel1;
  vcl::TBitBtn* BitBtn1;
  vcl::TPanel* Panel2;
  vcl::TImage* Image1;
  vcl::TLabel* Label1;

  void FormShow();
  void BitBtn1Click();
  void Label1Click();

  // The main window's ConnectAdServer, which here also shows the banner box
  // exactly when the server is usable.
  void ConnectAdServer();
  void LoadPopupAd();
  void NextPopupAd();

  // The key of the campaign shown, 0 before the first one.
  int GetShownCampaign() const { return FShownCampaign; }

 private:
  TForm1& FForm1;
  int FShownCampaign = 0;
};
