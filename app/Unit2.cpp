// The detail window: its frame, its labels and the data-aware controls that
// show the current herb.
#include "Unit2.h"

#include "Graphics.h"

using namespace vcl;

namespace {

// One face serves every caption, value and memo and the window's own font; only the size and style
// vary.
const QString kTahoma = QStringLiteral("Tahoma");

// Builds a bold italic navy caption. adjustSize runs before the label is placed, so the caption
// string, not a fixed width, decides where the label ends.
TLabel* MakeCaption(QWidget* parent, const QString& name, int left, int top, const QString& caption, int height) {
  auto* label = Create<TLabel>(parent, name);
  label->setFont(MakeFont(kTahoma, height, fsBold | fsItalic));
  SetFontColor(label, clNavy);
  label->SetCaption(caption);
  label->adjustSize();
  label->move(left, top);
  return label;
}

// Builds a blue data-aware text that grows with the field's value. It names its field here but
// gets no data source, so it stays empty until SetDataSource binds it.
TDBText* MakeText(QWidget* parent, const QString& name, int left, int top, const QString& field, int height,
                  unsigned style) {
  auto* text = Create<TDBText>(parent, name);
  text->setFont(MakeFont(kTahoma, height, style));
  SetFontColor(text, clBlue);
  text->move(left, top);
  text->SetAutoSize(true);
  text->SetDataField(field);
  return text;
}

// Builds a read-only blue memo with a vertical scroll bar for a long text column. A caller can
// change its border, scroll bars or font afterwards where a field needs another look, as DBMemo4
// does.
TDBMemo* MakeMemo(QWidget* parent, const QString& name, int left, int top, int width, int height,
                  const QString& field) {
  auto* memo = Create<TDBMemo>(parent, name);
  SetBounds(memo, left, top, width, height);
  memo->SetReadOnly(true);
  memo->setFont(MakeFont(kTahoma, -11));
  SetFontColor(memo, clBlue);
  memo->SetScrollBars(ssVertical);
  memo->SetDataField(field);
  return memo;
}

// Every photo box is 300 by 300 and shows its picture at its own size, centred, not stretched to
// fit.
TDBImage* MakeImage(QWidget* parent, const QString& name, int left, int top, const QString& field) {
  auto* image = Create<TDBImage>(parent, name);
  SetBounds(image, left, top, 300, 300);
  image->SetCenter(true);
  image->SetStretch(false);
  image->SetDataField(field);
  return image;
}

}  // namespace

TForm2::TForm2() : TForm(QStringLiteral("Form2")) {
  SetCaption(QStringLiteral(" Növény részletes adatai:"));
  SetClientSize(628, 888);
  SetBorderIcons(vcl::biSystemMenu | vcl::biMinimize);
  SetFormFont(vcl::MakeFont(kTahoma, -11));
  ScrollBox1 = vcl::Create<QScrollArea>(Client(), QStringLiteral("ScrollBox1"));
  vcl::SetBounds(ScrollBox1, 0, 0, 681, 897);
  ScrollBox1->setFrameShape(QFrame::Panel);
  ScrollBox1->setFrameShadow(QFrame::Sunken);
  ScrollBox1->setLineWidth(4);
  // The content widget has no parent until setWidget hands it to the scroll area. Its fixed 620 by
  // 880 size is the area the scroll area scrolls over when the window is smaller.
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("ScrollBox1Content"));
  box->resize(620, 880);
  ScrollBox1->setWidget(box);

  DBNavigator2 = Create<TDBNavigator>(box, QStringLiteral("DBNavigator2"));
  SetBounds(DBNavigator2, 9, 8, 604, 30);
  // Only the four moving buttons are shown; the window changes no data, which matches its
  // read-only memos.
  DBNavigator2->SetVisibleButtons((1u << nbFirst) | (1u << nbPrior) | (1u << nbNext) | (1u << nbLast));
  DBNavigator2->SetHints({QStringLiteral("Első rekord|Első rekord !"), QStringLiteral("Előző rekord|Előző rekord !"),
                          QStringLiteral("Következő rekord|Következő rekord !"),
                          QStringLiteral("Utolasó rekord|Utolsó rekord !")});
  Panel1 = Create<TPanel>(box, QStringLiteral("Panel1"));
  SetBounds(Panel1, 9, 44, 604, 3);

  Label9 = MakeCaption(box, QStringLiteral("Label9"), 9, 63, QStringLiteral("Név:"), -19);
  DBText4 = MakeText(box, QStringLiteral("DBText4"), 106, 63, QStringLiteral("NEV"), -19, fsBold | fsUnderline);
  Label1 = MakeCaption(box, QStringLiteral("Label1"), 9, 99, QStringLiteral("Latin név:"), -16);
  DBText1 = MakeText(box, QStringLiteral("DBText1"), 106, 99, QStringLiteral("LATINNEV"), -16, fsBold);
  Label2 = MakeCaption(box, QStringLiteral("Label2"), 9, 137, QStringLiteral("Egyéb nevek:"), -12);
  // Made as a memo, then stripped of its border and scroll bars and made bold, so the other names
  // look like the value texts beside their captions rather than like an edit box.
  DBMemo4 = MakeMemo(box, QStringLiteral("DBMemo4"), 106, 137, 507, 98, QStringLiteral("EGYEBNEVEK"));
  DBMemo4->SetBorder(false);
  DBMemo4->SetScrollBars(ssNone);
  DBMemo4->setFont(MakeFont(kTahoma, -11, fsBold));
  // The window's face colour behind the text: a memo paints its text area with
  // the Base role.
  QPalette face = DBMemo4->palette();
  face.setColor(QPalette::Base, box->palette().color(QPalette::Window));
  DBMemo4->setPalette(face);
  Label5 = MakeCaption(box, QStringLiteral("Label5"), 9, 257, QStringLiteral("Fotó - A:"), -12);
  DBImage3 = MakeImage(box, QStringLiteral("DBImage3"), 9, 277, QStringLiteral("FOTOA"));
  Label7 = MakeCaption(box, QStringLiteral("Label7"), 315, 257, QStringLiteral("Fotó - B:"), -12);
  DBImage1 = MakeImage(box, QStringLiteral("DBImage1"), 315, 277, QStringLiteral("FOTOB"));
  Label8 = MakeCaption(box, QStringLiteral("Label8"), 9, 599, QStringLiteral("Leírás:"), -12);
  DBMemo5 = MakeMemo(box, QStringLiteral("DBMemo5"), 9, 619, 300, 110, QStringLiteral("LEIRAS"));
  Label6 = MakeCaption(box, QStringLiteral("Label6"), 315, 599, QStringLiteral("Hatóanyag:"), -12);
  DBMemo2 = MakeMemo(box, QStringLiteral("DBMemo2"), 315, 619, 300, 110, QStringLiteral("HATOANYAG"));
  Label3 = MakeCaption(box, QStringLiteral("Label3"), 9, 747, QStringLiteral("Felhasználás:"), -12);
  DBMemo1 = MakeMemo(box, QStringLiteral("DBMemo1"), 9, 767, 606, 110, QStringLiteral("FELHASZNALAS"));
}

// Binds the navigator and all eight data-aware controls to one source. The navigator moves that
// source's data set, so every other control bound to the same source, in this window or another,
// follows the current herb. A control added in the constructor must also be bound here, or it
// stays empty.
void TForm2::SetDataSource(db::TDataSource* source) {
  DBNavigator2->SetDataSource(source);
  for (TDBText* text : {DBText4, DBText1}) text->SetDataSource(source);
  for (TDBMemo* memo : {DBMemo4, DBMemo5, DBMemo2, DBMemo1}) memo->SetDataSource(source);
  for (TDBImage* image : {DBImage3, DBImage1}) image->SetDataSource(source);
}
