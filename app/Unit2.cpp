// The detail window's frame.
#include "Unit2.h"

#include "Controls.h"
#include "Graphics.h"

TForm2::TForm2() : TForm(QStringLiteral("Form2")) {
  SetCaption(QStringLiteral(" Növény részletes adatai:"));
  SetClientSize(628, 888);
  SetBorderIcons(vcl::biSystemMenu | vcl::biMinimize);
  SetFormFont(vcl::MakeFont(QStringLiteral("Tahoma"), -11));
  ScrollBox1 = vcl::Create<QScrollArea>(Client(), QStringLiteral("ScrollBox1"));
  vcl::SetBounds(ScrollBox1, 0, 0, 681, 897);
  ScrollBox1->setFrameShape(QFrame::Panel);
  ScrollBox1->setFrameShadow(QFrame::Sunken);
  ScrollBox1->setLineWidth(4);
}
