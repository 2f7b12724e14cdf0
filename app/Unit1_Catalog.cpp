// The catalogue tab and the search tab: opening the detail window on the current
// herb, and the search and reset that replace the catalogue query's text and
// reopen it. The query text is built here; what the user typed only ever enters
// it as the content of one quoted literal.
#include "Unit1.h"

#include "Graphics.h"
#include "Unit2.h"

using namespace vcl;

QString SearchPattern(const QString& text) {
  QString quoted = QStringLiteral("%") + text + QStringLiteral("%");
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString SearchSQL(const QString& text) {
  const QString p = SearchPattern(text);
  return QStringLiteral("Select * FROM Datas WHERE NEV like ") + p + QStringLiteral(" or LATINNEV like ") + p +
         QStringLiteral(" or EGYEBNEVEK like ") + p + QStringLiteral(" or LEIRAS like ") + p +
         QStringLiteral(" or HATOANYAG like ") + p + QStringLiteral(" or FELHASZNALAS like ") + p +
         QStringLiteral("ORDER By NEV");
}

void TForm1::DBGrid1DblClick() {
  if (FForm2) FForm2->ShowModal();
}

void TForm1::BitBtn3Click() {
  if (FForm2) FForm2->ShowModal();
}

// A failure leaves the query closed, Label12 and the tab as they were, and the
// wait cursor on until a later search or reset succeeds; the error goes to the
// application's error display.
void TForm1::RunCatalogQuery(const QString& sql) {
  TdbQuery1->SetActive(false);
  TdbQuery1->SetSQL(sql);
  TdbQuery1->SetActive(true);
}

void TForm1::BitBtn1Click() {
  Screen().SetCursor(crSQLWait);
  RunCatalogQuery(SearchSQL(Edit1->GetText()));
  Label12->SetCaption(QString::number(TdbQuery1->GetRecordCount()));
  PageControl1->SetTabIndex(0);
  Screen().SetCursor(crDefault);
}

void TForm1::BitBtn2Click() {
  Screen().SetCursor(crSQLWait);
  RunCatalogQuery(QString::fromLatin1(kResetSQL));
  Edit1->SetText(QString());
  Label12->SetCaption(QString::number(TdbQuery1->GetRecordCount()));
  PageControl1->SetTabIndex(0);
  Screen().SetCursor(crDefault);
}
