// Standard controls: thin subclasses of Qt widgets that add the designer's
// properties and route clicks and timer events through the application's
// exception display.
#include "Controls.h"

#include "Forms.h"
#include "Graphics.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>
#include <QTimer>

namespace vcl {

// Without an application the handler is called directly, so any exception it throws goes on to the
// caller instead of to the error display.
void RunHandler(const std::function<void()>& handler) {
  if (!handler) return;
  if (Application != nullptr) {
    Application->Guarded(handler);
  } else {
    handler();
  }
}

namespace {

// Runs `onClick` for a left-button release inside `widget`; answers whether it did.
bool HandleClick(QWidget* widget, QMouseEvent* event, const std::function<void()>& onClick) {
  // A release counts as a click only for the left button and only when it lands inside the
  // widget's own rectangle, so pressing and then dragging off the control cancels the click. When
  // it returns false the caller passes the event on to the Qt base class.
  if (!onClick || event->button() != Qt::LeftButton || !widget->rect().contains(event->position().toPoint())) {
    return false;
  }
  RunHandler(onClick);
  return true;
}

// QByteArray takes its own copy of the bytes and the buffer reads that copy, so the caller's span
// only has to live for this call. The result is a null QImage when the bytes cannot be decoded.
QImage DecodeImage(std::span<const std::byte> bytes, const char* format) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  // With a format given, the reader decodes as that format only. With a null format, it works the
  // format out from the data itself.
  reader.setDecideFormatFromContent(format == nullptr);
  return reader.read();
}

}  // namespace

void SetBounds(QWidget* control, int left, int top, int width, int height) {
  control->setGeometry(left, top, width, height);
}

// Labels draw their text in WindowText and edit boxes draw theirs in Text, so both roles are set
// to give either kind of control the colour.
void SetFontColor(QWidget* control, const QColor& color) {
  QPalette palette = control->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  control->setPalette(palette);
}

void SetColor(QWidget* control, const QColor& color) {
  QPalette palette = control->palette();
  palette.setColor(QPalette::Window, color);
  control->setPalette(palette);
  // Without auto-fill a child widget does not paint its Window colour, so the colour just set
  // would not show.
  control->setAutoFillBackground(true);
}

// Any other cursor value unsets the widget's own cursor, so it takes the cursor of its parent
// again.
void SetControlCursor(QWidget* control, int cursor) {
  if (cursor == crHandPoint) control->setCursor(Qt::PointingHandCursor);
  else if (cursor == crHourGlass) control->setCursor(Qt::WaitCursor);
  else control->unsetCursor();
}

// Plain text format keeps a caption that looks like markup from being rendered as rich text.
TLabel::TLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

// Click runs the same handler as a mouse click, so code can fire the event without any mouse
// input.
void TLabel::Click() { RunHandler(OnClick); }

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (!HandleClick(this, event, OnClick)) QLabel::mouseReleaseEvent(event);
}

void TGroupBox::Click() { RunHandler(OnClick); }

void TGroupBox::mouseReleaseEvent(QMouseEvent* event) {
  if (!HandleClick(this, event, OnClick)) QGroupBox::mouseReleaseEvent(event);
}

TPanel::TPanel(QWidget* parent) : QFrame(parent) { SetBevel(bvNone, bvRaised, 1); }

void TPanel::SetBevel(TBevelCut inner, TBevelCut outer, int width) {
  // A non-none inner cut takes precedence over the outer one. For example, SetBevel(bvLowered,
  // bvRaised, 3) draws a lowered bevel and sets margins of 2. A width of 0 or 1 gives margins of
  // 0.
  FCut = inner != bvNone ? inner : outer;
  // The frame only reserves the bevel's width; paintEvent draws it.
  setFrameShape(FCut == bvNone ? QFrame::NoFrame : QFrame::Panel);
  setFrameShadow(FCut == bvLowered ? QFrame::Sunken : QFrame::Raised);
  setLineWidth(FCut == bvNone ? 0 : 1);
  const int margin = std::max(0, width - 1);
  setContentsMargins(margin, margin, margin, margin);
  update();
}

// QFrame::paintEvent is not called, so the style never draws its own frame. The frame settings
// only reserve space, and the bevel is always the one-pixel shade panel drawn here, sunken for
// bvLowered.
void TPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  if (FCut == bvNone) return;
  qDrawShadePanel(&painter, rect(), palette(), FCut == bvLowered, 1);
}

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent) {
  // With autoDefault and default both off, pressing Enter in a dialog does not press this button.
  setAutoDefault(false);
  setDefault(false);
  // Qt emits clicked for mouse and keyboard presses; the handler then runs through RunHandler like
  // every other control event.
  connect(this, &QPushButton::clicked, this, [this] { RunHandler(OnClick); });
}

void TBitBtn::Click() { RunHandler(OnClick); }

TImage::TImage(QWidget* parent) : QLabel(parent) {}

void TImage::SetStretch(bool value) {
  FStretch = value;
  Redraw();
}

void TImage::SetCenter(bool value) {
  FCenter = value;
  // Alignment only affects an unstretched picture. A stretched picture fills the box whatever the
  // alignment is.
  setAlignment(value ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
  Redraw();
}

void TImage::LoadJpeg(std::span<const std::byte> bytes) {
  // The data is always decoded as JPEG, never sniffed, so a PNG file given here fails with the
  // second error.
  if (bytes.empty()) throw EInvalidGraphic("JPEG error: the picture is empty");
  const QImage image = DecodeImage(bytes, "JPEG");
  if (image.isNull()) throw EInvalidGraphic("JPEG error: the data is not a JPEG picture");
  SetPictureFrom(image);
}

void TImage::LoadPicture(std::span<const std::byte> bytes) {
  if (bytes.empty()) throw EInvalidGraphic("Picture error: the picture is empty");
  // Each format is tried in this order on a fresh buffer, and the first one that decodes wins. If
  // none of them decodes, the picture held so far is kept.
  for (const char* format : {"BMP", "JPEG", "PNG"}) {
    const QImage image = DecodeImage(bytes, format);
    if (!image.isNull()) {
      SetPictureFrom(image);
      return;
    }
  }
  throw EInvalidGraphic("Picture error: unknown picture format");
}

void TImage::ClearPicture() {
  // Emptying FPicture makes later calls to Redraw do nothing, so a resize does not bring the old
  // picture back; clear() removes the pixmap the label is showing now.
  FPicture = QPixmap();
  clear();
}

void TImage::SetPictureFrom(const QImage& image) {
  FPicture = QPixmap::fromImage(image);
  Redraw();
}

void TImage::Redraw() {
  if (FPicture.isNull()) return;
  if (!FStretch) {
    setPixmap(FPicture);
    return;
  }
  // Stretched to the box's device pixels: on a high-density screen the picture
  // keeps its own detail instead of being shrunk to the box and blown up again.
  const qreal ratio = devicePixelRatioF();
  // Example: a 100×50 box at a device pixel ratio of 2 scales the picture to 200×100 pixels. The
  // ratio is then set on the pixmap so the label lays it out as 100×50.
  QPixmap stretched = FPicture.scaled(size() * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  stretched.setDevicePixelRatio(ratio);
  setPixmap(stretched);
}

void TImage::Click() { RunHandler(OnClick); }

void TImage::mouseReleaseEvent(QMouseEvent* event) {
  if (!HandleClick(this, event, OnClick)) QLabel::mouseReleaseEvent(event);
}

// A stretched picture is scaled again to the new size on each resize; an unstretched one is only
// shown again.
void TImage::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Redraw();
}

// Create gives the sheet its object name, and addTab places it inside the tab widget under the
// given caption.
TTabSheet* TPageControl::AddSheet(const QString& name, const QString& caption) {
  auto* sheet = Create<TTabSheet>(this, name);
  addTab(sheet, caption);
  return sheet;
}

TStatusBar::TStatusBar(QWidget* parent) : QFrame(parent) {}

// The hint hook installed by SetAutoHint captures this bar, so it has to be removed before the bar
// is destroyed.
TStatusBar::~TStatusBar() { SetAutoHint(false); }

void TStatusBar::AlignBottom(int height) {
  QWidget* parent = parentWidget();
  // The position is computed once from the parent's current size; it is not updated when the
  // parent is resized later.
  setGeometry(0, parent->height() - height, parent->width(), height);
}

void TStatusBar::AddPanel(int width, Qt::Alignment alignment) {
  // Each new panel goes to the right of the earlier ones with a 2-pixel gap after each one. For
  // example, after panels of 100 and 50 the new panel starts at x = 154. Its height comes from the
  // bar's height at the time it is added.
  int left = 0;
  for (QLabel* panel : FPanels) left += panel->width() + 2;
  auto* panel = new QLabel(this);
  panel->setObjectName(objectName() + QStringLiteral("_Panel%1").arg(FPanels.size()));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setAlignment(alignment | Qt::AlignVCenter);
  panel->setTextFormat(Qt::PlainText);
  panel->setGeometry(left, 2, width, height() - 2);
  FPanels.push_back(panel);
}

void TStatusBar::SetPanelText(int index, const QString& text) {
  // vector::at throws std::out_of_range for an index past the end. A negative index turns into a
  // huge size_t and throws as well.
  FPanels.at(static_cast<std::size_t>(index))->setText(text);
}

QString TStatusBar::GetPanelText(int index) const {
  return FPanels.at(static_cast<std::size_t>(index))->text();
}

void TStatusBar::SetAutoHint(bool value) {
  // Turning the hint off when it was never on returns early, so the hook set by another bar is not
  // cleared. Turning it on replaces any OnHint already installed.
  if (Application == nullptr) return;
  if (!value && !FAutoHint) return;
  FAutoHint = value;
  if (value) {
    Application->OnHint = [this](const QString& hint) {
      // Hints that arrive before any panel has been added are dropped.
      if (!FPanels.empty()) SetPanelText(0, hint);
    };
  } else {
    Application->OnHint = nullptr;
  }
}

// The QTimer is a child of this object, so it is deleted along with it. It waits with a 1000 ms
// interval and does not start until SetEnabled(true) is called.
TTimer::TTimer(QObject* parent) : QObject(parent), FTimer(new QTimer(this)) {
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] { RunHandler(OnTimer); });
}

void TTimer::SetInterval(int ms) { FTimer->setInterval(ms); }
int TTimer::GetInterval() const { return FTimer->interval(); }

void TTimer::SetEnabled(bool value) {
  // QTimer::start on a running timer starts the countdown over again.
  if (value) FTimer->start();
  else FTimer->stop();
}

bool TTimer::GetEnabled() const { return FTimer->isActive(); }

}  // namespace vcl
