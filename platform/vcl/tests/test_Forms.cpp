// The toolkit layer under Qt's offscreen platform: modal windows run their own
// message loop (timers keep firing) and a failing OnShow keeps them hidden,
// hints split into tool tip and status text, and picture boxes decode what they
// are given or refuse it.
#include "Controls.h"
#include "Forms.h"
#include "VclTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

using namespace vcl;

namespace {

using vcltest::Bytes;
using vcltest::Encoded;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new vcltest::TApplicationEnvironment);

TEST(Forms, ModalWindowRunsTimersUntilClosedAndAFailingOnShowKeepsItHidden) {
  TForm form(QStringLiteral("Modal"));
  TTimer timer(&form);
  timer.SetInterval(1);
  int ticks = 0;
  timer.OnTimer = [&] {
    if (++ticks == 3) form.Close();
  };
  timer.SetEnabled(true);
  int shows = 0;
  form.OnShow = [&] { ++shows; };
  form.ShowModal();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(form.isVisible());

  form.OnShow = [] { throw std::runtime_error("cannot load"); };
  EXPECT_THROW(form.ShowModal(), std::runtime_error);
  EXPECT_FALSE(form.isVisible());
}

TEST(Forms, CloseHandlerDecidesAndItsFailureIsDisplayedAndKeepsTheWindow) {
  std::vector<TMessageBoxRequest> shown;
  Application->SetMessageBoxHook([&](const TMessageBoxRequest& request) {
    shown.push_back(request);
    return mrOk;
  });
  TForm form(QStringLiteral("Closing"));
  form.show();
  form.OnClose = [](TCloseAction& action) { action = caNone; };
  form.Close();
  EXPECT_TRUE(form.isVisible());
  form.OnClose = [](TCloseAction&) { throw std::runtime_error("close failed"); };
  form.Close();
  EXPECT_TRUE(form.isVisible());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Text, "close failed");
  EXPECT_EQ(shown[0].Icon, mbiError);
  form.OnClose = nullptr;
  form.Close();
  EXPECT_FALSE(form.isVisible());
  Application->SetMessageBoxHook(nullptr);
}

TEST(Controls, HintsSplitIntoToolTipAndStatusText) {
  const QString grid = QStringLiteral("Dupla klikk: megtekintés.|Dupla klikk: aktuális tétel megtekintése.");
  EXPECT_EQ(GetShortHint(grid), "Dupla klikk: megtekintés.");
  EXPECT_EQ(GetLongHint(grid), "Dupla klikk: aktuális tétel megtekintése.");
  EXPECT_EQ(GetShortHint(QStringLiteral("Névjegy !")), "Névjegy !");
  EXPECT_EQ(GetLongHint(QStringLiteral("Névjegy !")), "Névjegy !");

  QWidget parent;
  SetControlHint(&parent, grid);
  auto* child = Create<TLabel>(&parent, QStringLiteral("Child"));
  EXPECT_EQ(parent.toolTip(), "Dupla klikk: megtekintés.");
  EXPECT_EQ(GetControlHint(child), grid);  // a control without a hint shows its parent's
}

// A panel three pixels high is the search tab's rule: its bevel must show, a
// light top line and a dark bottom line, whatever the style draws for frames.
TEST(Controls, ThinRaisedPanelDrawsItsBevelAsARule) {
  QWidget parent;
  auto* panel = Create<TPanel>(&parent, QStringLiteral("Rule"));
  panel->setGeometry(0, 0, 100, 3);
  const QImage image = panel->grab().toImage();
  ASSERT_EQ(image.height(), 3);
  const QPalette& palette = panel->palette();
  EXPECT_EQ(image.pixel(50, 0), palette.light().color().rgb());
  EXPECT_EQ(image.pixel(50, 2), palette.dark().color().rgb());
  EXPECT_NE(image.pixel(50, 2), palette.window().color().rgb());
}

TEST(Controls, ALeftButtonReleaseInsideALabelIsAClick) {
  TLabel label(nullptr);
  label.resize(50, 10);
  int clicks = 0;
  label.OnClick = [&] { ++clicks; };
  const auto release = [&](QPointF at, Qt::MouseButton button) {
    QMouseEvent event(QEvent::MouseButtonRelease, at, at, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &event);
  };
  release(QPointF(5, 5), Qt::LeftButton);
  release(QPointF(5, 5), Qt::RightButton);
  release(QPointF(80, 5), Qt::LeftButton);  // dragged off the label
  EXPECT_EQ(clicks, 1);
}

TEST(Controls, PictureBoxDecodesBitmapJpegAndPngAndRefusesOtherBytes) {
  TImage image(nullptr);
  image.resize(12, 8);
  for (const char* format : {"BMP", "JPEG", "PNG"}) {
    image.ClearPicture();
    image.LoadPicture(Bytes(Encoded(format)));
    EXPECT_EQ(image.GetPicture().size(), QSize(6, 4)) << format;
  }
  image.LoadJpeg(Bytes(Encoded("JPEG")));
  EXPECT_FALSE(image.GetPicture().isNull());
  EXPECT_THROW(image.LoadJpeg(Bytes(Encoded("PNG"))), EInvalidGraphic);
  EXPECT_THROW(image.LoadJpeg({}), EInvalidGraphic);
  EXPECT_THROW(image.LoadPicture(Bytes(QByteArray("GIF89a not supported"))), EInvalidGraphic);
  EXPECT_EQ(image.GetPicture().size(), QSize(6, 4));  // the previous picture stays
}

}  // namespace
