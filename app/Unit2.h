// The detail window: every field of the current herb (name, Latin name, other
// names, both photos, description, active ingredients, use) and a navigator, all
// bound to the main window's data source, shown modally from the catalogue tab.
// Owns its controls (Qt ownership); borrows the data source, which the main
// window owns and which outlives it. GUI thread only.
#pragma once

#include "Controls.h"
#include "DBCtrls.h"
#include "Forms.h"

#include <QScrollArea>

namespace db {
class TDataSource;
}

class TForm2 : public vcl::TForm {
 public:
  TForm2();
  // Binds every data-aware control to `source`.
  void SetDataSource(db::TDataSource* source);

  QScrollArea* ScrollBox1;
  vcl::TDBNavigator* DBNavigator2;
  vcl::TPanel* Panel1;
  vcl::TLabel* Label9;
  vcl::TDBText* DBText4;
  vcl::TLabel* Label1;
  vcl::TDBText* DBText1;
  vcl::TLabel* Label2;
  vcl::TDBMemo* DBMemo4;
  vcl::TLabel* Label5;
  vcl::TDBImage* DBImage3;
  vcl::TLabel* Label7;
  vcl::TDBImage* DBImage1;
  vcl::TLabel* Label8;
  vcl::TDBMemo* DBMemo5;
  vcl::TLabel* Label6;
  vcl::TDBMemo* DBMemo2;
  vcl::TLabel* Label3;
  vcl::TDBMemo* DBMemo1;
};
