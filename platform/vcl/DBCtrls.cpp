// Data-aware controls: a field link per single-value control that refreshes it
// from the active record, and the navigator with its enabling rules.
#include "DBCtrls.h"

#include "Forms.h"

#include <QEvent>
#include <QPainter>
#include <QPolygonF>

namespace vcl {

// ---------------------------------------------------------------------------

TControlFieldLink::TControlFieldLink(std::function<void()> onChange) {
  // The callback is copied into the first handler before it is moved into the second, so both get
  // it. Because of this order the second one does not receive a moved-from empty function.
  FLink.OnDataChange = onChange;
  FLink.OnActiveChange = std::move(onChange);
}

// Field names are stored in the framework's UTF-16 form, so they are converted both ways.
void TControlFieldLink::SetDataField(const QString& name) { FLink.SetFieldName(ToU16(name)); }

QString TControlFieldLink::GetDataField() const { return ToQString(FLink.GetFieldName()); }

// A field is returned only when the link is active and its dataset has at least one record.
// Otherwise the control would read a value from a record that does not exist.
db::TField* TControlFieldLink::GetField() const {
  db::TField* field = FLink.GetField();
  if (!field || !FLink.GetActive()) return nullptr;
  const db::TDataSet* dataSet = FLink.GetDataSet();
  if (dataSet->IsEmpty()) return nullptr;
  return field;
}

// ---------------------------------------------------------------------------
// Navigator.

class TDBNavigator::TNavDataLink : public db::TDataLink {
 public:
  // All four link events lead to the same full recomputation of the buttons.
  explicit TNavDataLink(TDBNavigator& navigator) : FNavigator(navigator) {}

 protected:
  void ActiveChanged() override { FNavigator.UpdateButtons(); }
  void DataSetChanged() override { FNavigator.UpdateButtons(); }
  void EditingChanged() override { FNavigator.UpdateButtons(); }
  void RecordChanged(db::TField*) override { FNavigator.UpdateButtons(); }

 private:
  TDBNavigator& FNavigator;
};

namespace {

// The button glyphs: bars and triangles drawn in the button text's colour.
QIcon Glyph(TNavigateBtn button, const QColor& color) {
  // Each glyph is drawn on a transparent 16×16 pixmap in the colour it is given.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  const QPolygonF left({QPointF(11, 3), QPointF(11, 13), QPointF(5, 8)});
  const QPolygonF right({QPointF(5, 3), QPointF(5, 13), QPointF(11, 8)});
  switch (button) {
    // First is the left triangle shifted 1 pixel right with a bar to its left; Last mirrors this
    // with the bar on the right.
    case nbFirst: painter.drawRect(QRectF(3, 3, 2, 10)); painter.drawPolygon(left.translated(1, 0)); break;
    case nbPrior: painter.drawPolygon(left); break;
    case nbNext: painter.drawPolygon(right); break;
    case nbLast: painter.drawPolygon(right.translated(-1, 0)); painter.drawRect(QRectF(11, 3, 2, 10)); break;
    case nbInsert: painter.drawRect(QRectF(7, 3, 2, 10)); painter.drawRect(QRectF(3, 7, 10, 2)); break;
    case nbDelete: painter.drawRect(QRectF(3, 7, 10, 2)); break;
    case nbEdit: painter.drawPolygon(QPolygonF({QPointF(3, 13), QPointF(4, 10), QPointF(11, 3), QPointF(13, 5),
                                                 QPointF(6, 12)})); break;
    case nbPost: painter.drawPolygon(QPolygonF({QPointF(2, 8), QPointF(4, 6), QPointF(7, 9), QPointF(12, 3),
                                                 QPointF(14, 5), QPointF(7, 13)})); break;
    case nbCancel:
      painter.setPen(QPen(color, 2));
      painter.drawLine(QPointF(4, 4), QPointF(12, 12));
      painter.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    case nbRefresh:
      painter.setPen(QPen(color, 2));
      painter.setBrush(Qt::NoBrush);
      // Qt arc angles are given in sixteenths of a degree. The arc starts at 30° and spans 300°,
      // which leaves a 60° gap to show a circular arrow.
      painter.drawArc(QRectF(3, 3, 10, 10), 30 * 16, 300 * 16);
      break;
  }
  return QIcon(pixmap);
}

// This mask has one bit per button kind. With ten buttons it is 1023.
constexpr unsigned kAllButtons = (1u << kNavigateButtonCount) - 1;

}  // namespace

// Buttons are created in enum order, so FButtons[i] always holds the button of kind i. Glyph
// colours are taken from the palette only at this point, and each click goes through RunHandler so
// an error from a move gets shown.
TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent), FLink(std::make_unique<TNavDataLink>(*this)) {
  for (int i = 0; i < kNavigateButtonCount; ++i) {
    auto* button = new QToolButton(this);
    const auto kind = static_cast<TNavigateBtn>(i);
    button->setIcon(Glyph(kind, palette().color(QPalette::ButtonText)));
    button->setAutoRaise(false);
    connect(button, &QToolButton::clicked, this, [this, kind] { RunHandler([this, kind] { BtnClick(kind); }); });
    FButtons[static_cast<std::size_t>(i)] = button;
  }
  SetVisibleButtons(kAllButtons);
}

// The destructor is defined here, where TNavDataLink is a complete type, because unique_ptr needs
// that to delete it.
TDBNavigator::~TDBNavigator() = default;

// The buttons are refreshed right away so they match the new source before any link event arrives.
void TDBNavigator::SetDataSource(db::TDataSource* source) {
  FLink->SetDataSource(source);
  UpdateButtons();
}

db::TDataSource* TDBNavigator::GetDataSource() const { return FLink->GetDataSource(); }

void TDBNavigator::SetVisibleButtons(unsigned mask) {
  // Bits above the ten button kinds are dropped. For example, 0x0F shows only the four move
  // buttons.
  FVisible = mask & kAllButtons;
  for (int i = 0; i < kNavigateButtonCount; ++i) FButtons[static_cast<std::size_t>(i)]->setVisible(FVisible & (1u << i));
  LayoutButtons();
  UpdateButtons();
}

void TDBNavigator::SetHints(const QStringList& hints) {
  int next = 0;
  // Hints are matched to visible buttons in order and hidden buttons are skipped. For example,
  // with mask 0b101 and hints {"a","b"}, button 0 gets "a" and button 2 gets "b". Extra hints are
  // ignored, and buttons that run past the end of the list keep the hints they had.
  for (int i = 0; i < kNavigateButtonCount && next < hints.size(); ++i)
    if (FVisible & (1u << i)) SetControlHint(FButtons[static_cast<std::size_t>(i)], hints[next++]);
}

void TDBNavigator::LayoutButtons() {
  int count = 0;
  for (int i = 0; i < kNavigateButtonCount; ++i) count += (FVisible >> i) & 1;
  // With no visible buttons the geometry is left unchanged, which also avoids dividing by zero.
  if (count == 0) return;
  // The width is shared out evenly; the pixels left over go to the first buttons.
  const int width = this->width() / count;
  int extra = this->width() - width * count;
  int left = 0;
  for (int i = 0; i < kNavigateButtonCount; ++i) {
    if (!(FVisible & (1u << i))) continue;
    // Example: 103 pixels over 5 buttons gives a base width of 20 with 3 left over. The first
    // three buttons get 21 pixels and the last two get 20.
    const int w = width + (extra-- > 0 ? 1 : 0);
    FButtons[static_cast<std::size_t>(i)]->setGeometry(left, 0, w, height());
    left += w;
  }
}

void TDBNavigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutButtons();
}

void TDBNavigator::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The enabled state of each button includes the navigator's own, so it has to be recomputed when
  // the navigator is enabled or disabled.
  if (event->type() == QEvent::EnabledChange) UpdateButtons();
}

void TDBNavigator::UpdateButtons() {
  // With no active dataset every flag keeps its default value, so all buttons end up disabled.
  db::TDataSet* dataSet = FLink->GetActive() ? FLink->GetDataSet() : nullptr;
  bool canGoBack = false, canGoOn = false, editing = false, canModify = false, empty = true;
  if (dataSet) {
    empty = dataSet->IsEmpty();
    editing = FLink->GetEditing();
    canModify = dataSet->GetCanModify() && !FLink->GetReadOnly();
    if (!empty) {
      // BOF and EOF say only that a move has met an end; where the dataset knows
      // the record's number, the first and last records count as ends too.
      const int recNo = dataSet->IsSequenced() ? dataSet->GetRecNo() : -1;
      // Example: a sequenced dataset on record 5 of 5 disables Next and Last even before EOF is
      // set. An unsequenced dataset gets -1 for both values, so only BOF and EOF decide.
      const int count = recNo > 0 ? dataSet->GetRecordCount() : -1;
      canGoBack = !dataSet->GetBOF() && recNo != 1;
      canGoOn = !dataSet->GetEOF() && !(recNo > 0 && count > 0 && recNo >= count);
    }
  }
  // isEnabled() is also false when an ancestor widget is disabled.
  const bool enabled = isEnabled();
  auto set = [&](TNavigateBtn button, bool value) { FButtons[button]->setEnabled(enabled && value); };
  set(nbFirst, canGoBack);
  set(nbPrior, canGoBack);
  set(nbNext, canGoOn);
  set(nbLast, canGoOn);
  set(nbInsert, dataSet && canModify);
  set(nbDelete, dataSet && canModify && !empty);
  set(nbEdit, dataSet && canModify && !editing && !empty);
  set(nbPost, editing);
  set(nbCancel, editing);
  set(nbRefresh, dataSet != nullptr);
}

// Nothing happens without an active dataset. The buttons are refreshed directly after the action,
// on top of whatever link events the action fires.
void TDBNavigator::BtnClick(TNavigateBtn button) {
  db::TDataSet* dataSet = FLink->GetActive() ? FLink->GetDataSet() : nullptr;
  if (!dataSet) return;
  switch (button) {
    case nbFirst: dataSet->First(); break;
    case nbPrior: dataSet->Prior(); break;
    case nbNext: dataSet->Next(); break;
    case nbLast: dataSet->Last(); break;
    case nbInsert: dataSet->Insert(); break;
    case nbDelete: dataSet->Delete(); break;
    case nbEdit: dataSet->Edit(); break;
    case nbPost: dataSet->Post(); break;
    case nbCancel: dataSet->Cancel(); break;
    case nbRefresh: dataSet->Refresh(); break;
  }
  UpdateButtons();
}

// ---------------------------------------------------------------------------
// Text, memo, picture.

TDBText::TDBText(QWidget* parent) : QLabel(parent), FLink([this] { DataChange(); }) {}

// Turning AutoSize off keeps the current size; turning it on fits the label to its text at once.
void TDBText::SetAutoSize(bool value) {
  FAutoSize = value;
  if (value) adjustSize();
}

void TDBText::DataChange() {
  db::TField* field = FLink.GetField();
  // Display text is the field's formatted form. An empty dataset or a missing field shows an empty
  // label.
  setText(field ? ToQString(field->GetDisplayText()) : QString());
  if (FAutoSize) adjustSize();
}

TDBMemo::TDBMemo(QWidget* parent) : QPlainTextEdit(parent), FLink([this] { DataChange(); }) {}

void TDBMemo::SetScrollBars(TScrollStyle style) {
  // Scroll bars are either always on or always off, never shown only when needed. Horizontal
  // scrolling also turns off line wrapping, since wrapped lines would never need it.
  setVerticalScrollBarPolicy(style == ssVertical || style == ssBoth ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(style == ssHorizontal || style == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                         : Qt::ScrollBarAlwaysOff);
  setLineWrapMode(style == ssHorizontal || style == ssBoth ? NoWrap : WidgetWidth);
}

void TDBMemo::SetBorder(bool value) { setFrameShape(value ? QFrame::StyledPanel : QFrame::NoFrame); }

void TDBMemo::DataChange() {
  db::TField* field = FLink.GetField();
  // A memo shows the field's full value from GetAsString rather than its display text.
  setPlainText(field ? ToQString(field->GetAsString()) : QString());
}

TDBImage::TDBImage(QWidget* parent) : TImage(parent), FLink([this] { DataChange(); }) {}

void TDBImage::DataChange() {
  db::TField* field = FLink.GetField();
  // A null field value and a field that is missing both give empty bytes, which clear the box.
  const db::TBlobData bytes = field && !field->IsNull() ? field->GetAsBytes() : db::TBlobData();
  try {
    if (bytes.empty()) ClearPicture();
    else LoadPicture(std::as_bytes(std::span(bytes.data(), bytes.size())));
  } catch (const EInvalidGraphic&) {
    ClearPicture();
  }
}

}  // namespace vcl
