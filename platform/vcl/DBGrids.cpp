// The data grid: a table view over the records a data link buffers. The view
// never scrolls by itself: its rows are the link's window, the scroll bar beside
// it stands for the whole dataset, and every way of moving (clicks, keys, wheel,
// scroll bar) moves the dataset's cursor, after which the link's events redraw.
#include "DBGrids.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QWheelEvent>

namespace vcl {

// Every link event is routed into one full refresh of the grid.
class TDBGrid::TGridDataLink : public db::TDataLink {
 public:
  explicit TGridDataLink(TDBGrid& grid) : FGrid(grid) {}

 protected:
  void ActiveChanged() override { FGrid.DataChanged(); }
  void DataSetChanged() override { FGrid.DataChanged(); }
  void DataSetScrolled(int) override { FGrid.DataChanged(); }
  void LayoutChanged() override { FGrid.DataChanged(); }
  void RecordChanged(db::TField*) override { FGrid.DataChanged(); }
  void EditingChanged() override { FGrid.DataChanged(); }

 private:
  TDBGrid& FGrid;
};

// The table view with the moves of a data grid: keys and the wheel move the
// dataset, not the view.
class TDBGrid::TGridView : public QTableView {
 public:
  // The view keeps a reference to its grid and moves that grid's dataset directly.
  TGridView(TDBGrid& grid, QWidget* parent) : QTableView(parent), FGrid(grid) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // A page is the number of rows the link buffers, and it is at least 1 so PageUp and PageDown
    // always move.
    const int page = std::max(1, FGrid.GetVisibleRowCount());
    switch (event->key()) {
      case Qt::Key_Up: FGrid.MoveBy(-1); return;
      case Qt::Key_Down: FGrid.MoveBy(1); return;
      case Qt::Key_PageUp: FGrid.MoveBy(-page); return;
      case Qt::Key_PageDown: FGrid.MoveBy(page); return;
      case Qt::Key_Home:
      case Qt::Key_End:
        // Ctrl+Home and Ctrl+End jump to the first and last record through RunHandler. Plain Home
        // and End fall through to QTableView, which moves within the row.
        if (event->modifiers() & Qt::ControlModifier) {
          RunHandler([this, event] {
            db::TDataSet* dataSet = FGrid.FLink->GetDataSet();
            if (!dataSet || !FGrid.FLink->GetActive()) return;
            if (event->key() == Qt::Key_Home) dataSet->First();
            else dataSet->Last();
          });
          return;
        }
        break;
      default:
        break;
    }
    QTableView::keyPressEvent(event);
  }
  void wheelEvent(QWheelEvent* event) override {
    // One wheel notch is 120 units of angle delta. Example: a delta of +240 gives 2 steps and
    // MoveBy(-2), so scrolling up moves the cursor up two records. A delta below 120 truncates to
    // zero and moves nothing.
    const int steps = event->angleDelta().y() / 120;
    if (steps != 0) FGrid.MoveBy(-steps);
    event->accept();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QTableView::mouseDoubleClickEvent(event);
    FGrid.DoubleClicked();
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QTableView::currentChanged(current, previous);
    // Only a change of row moves the dataset; moving to another column of the same row does not.
    if (current.isValid() && current.row() != previous.row()) FGrid.RowClicked(current.row());
  }

 private:
  TDBGrid& FGrid;
};

// ---------------------------------------------------------------------------
// The model.

int TDBGridModel::rowCount(const QModelIndex& parent) const {
  // The rows are the records the link buffers, not all of the dataset's records.
  return parent.isValid() ? 0 : FGrid.FLink->GetRecordCount();
}

int TDBGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FGrid.ShownColumns().size());
}

QVariant TDBGridModel::data(const QModelIndex& index, int role) const {
  // The tooltip shows the same text as the cell.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const QString text = FGrid.GetCellText(index.row(), index.column());
  return text;
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    // Only the active record's row shows a marker. An edit state shows "I", an insert shows "*",
    // and any other state shows the third marker.
    if (role != Qt::DisplayRole || section != FGrid.FLink->GetActiveRecord()) return {};
    // The row indicator: the current record, or the one being edited or inserted.
    switch (FGrid.FLink->GetDataSource()->GetState()) {
      case db::dsEdit: return QStringLiteral("I");
      case db::dsInsert: return QStringLiteral("*");
      default: return QString(QChar(0x25B6));
    }
  }
  const auto& columns = FGrid.ShownColumns();
  if (section < 0 || section >= static_cast<int>(columns.size())) return {};
  if (role == Qt::DisplayRole) return columns[static_cast<std::size_t>(section)].Title;
  if (role == Qt::FontRole && columns[static_cast<std::size_t>(section)].TitleBold) {
    QFont font = FGrid.font();
    font.setBold(true);
    return font;
  }
  return {};
}

Qt::ItemFlags TDBGridModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// A reset with nothing in between makes the view ask for every row, column and cell again.
void TDBGridModel::Reset() {
  beginResetModel();
  endResetModel();
}

// ---------------------------------------------------------------------------
// The grid.

TDBGrid::TDBGrid(QWidget* parent)
    : QFrame(parent),
      FLink(std::make_unique<TGridDataLink>(*this)),
      FModel(std::make_unique<TDBGridModel>(*this)),
      FView(new TGridView(*this, this)),
      FScrollBar(new QScrollBar(Qt::Vertical, this)),
      FOptions(dgTitles | dgIndicator | dgColumnResize | dgColLines | dgRowLines | dgTabs | dgAlwaysShowSelection) {
  // The view and the grid's own scroll bar sit side by side with no margin or gap between them.
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(FView);
  layout->addWidget(FScrollBar);
  setFrameShape(QFrame::StyledPanel);
  FView->setFrameShape(QFrame::NoFrame);
  FView->setModel(FModel.get());
  // The view's own vertical scroll bar is turned off, because its rows are only the link's window;
  // FScrollBar stands for the whole dataset instead.
  FView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FView->setSelectionMode(QAbstractItemView::SingleSelection);
  // No edit triggers are set, so cells cannot be edited in the grid.
  FView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  FView->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  FView->horizontalHeader()->setHighlightSections(false);
  connect(FView->horizontalHeader(), &QHeaderView::sectionDoubleClicked, this, [this](int) { DoubleClicked(); });
  connect(FView->verticalHeader(), &QHeaderView::sectionClicked, this, [this](int row) { RowClicked(row); });
  connect(FScrollBar, &QScrollBar::actionTriggered, this, [this](int action) { ScrollAction(action); });
  SetOptions(FOptions);
  SetGridFont(font());
}

TDBGrid::~TDBGrid() {
  // The link goes first, so that no event reaches a half-destroyed grid.
  FLink.reset();
}

// The buffer count is set on the link before the refresh, so the new source fills a window of the
// right size.
void TDBGrid::SetDataSource(db::TDataSource* source) {
  FLink->SetDataSource(source);
  UpdateRowCount();
  DataChanged();
}

db::TDataSource* TDBGrid::GetDataSource() const { return FLink->GetDataSource(); }

QTableView* TDBGrid::GetView() const { return FView; }

void TDBGrid::AddColumn(const TColumn& column) {
  FColumns.push_back(column);
  DataChanged();
}

void TDBGrid::ClearColumns() {
  FColumns.clear();
  DataChanged();
}

int TDBGrid::GetColumnCount() const { return static_cast<int>(ShownColumns().size()); }

// Each option bit sets one property of the view. Both dgColLines and dgRowLines turn on the same
// single grid-line setting, so either one shows all lines.
void TDBGrid::SetOptions(unsigned options) {
  FOptions = options;
  FView->horizontalHeader()->setVisible(options & dgTitles);
  FView->verticalHeader()->setVisible(options & dgIndicator);
  FView->horizontalHeader()->setSectionResizeMode(options & dgColumnResize ? QHeaderView::Interactive
                                                                            : QHeaderView::Fixed);
  FView->horizontalHeader()->setSectionsClickable(options & dgTitleHotTrack);
  FView->setShowGrid(options & (dgColLines | dgRowLines));
  FView->setTabKeyNavigation(options & dgTabs);
  FView->setSelectionBehavior(options & dgRowSelect ? QAbstractItemView::SelectRows
                                                    : QAbstractItemView::SelectItems);
}

void TDBGrid::SetGridFont(const QFont& font) {
  setFont(font);
  FView->setFont(font);
  // Rows are the font's height plus 5 pixels. The indicator column is 2 pixels narrower than one
  // row is tall.
  const int rowHeight = QFontMetrics(font).height() + 5;
  FView->verticalHeader()->setMinimumSectionSize(rowHeight);
  FView->verticalHeader()->setDefaultSectionSize(rowHeight);
  FView->verticalHeader()->setFixedWidth(rowHeight - 2);
  UpdateRowCount();
}

void TDBGrid::SetTextColor(const QColor& color) {
  QPalette palette = FView->palette();
  palette.setColor(QPalette::Text, color);
  FView->setPalette(palette);
}

// Columns with an empty title take the field's display label, or the field name when the field is
// not found.
void TDBGrid::UpdateShownColumns() {
  FShown.clear();
  db::TDataSet* dataSet = FLink->GetActive() ? FLink->GetDataSet() : nullptr;
  for (const TColumn& column : FColumns) {
    db::TField* field = dataSet ? dataSet->FindField(ToU16(column.FieldName)) : nullptr;
    const QString title = !column.Title.isEmpty() ? column.Title
                          : field                 ? ToQString(field->GetDisplayLabel())
                                                  : column.FieldName;
    FShown.push_back({column.FieldName, title, column.Width, column.TitleBold, field});
  }
  // Automatic columns are made only when no columns are defined and a dataset is active, and
  // hidden fields are skipped.
  if (!FColumns.empty() || !dataSet) return;
  const int charWidth = QFontMetrics(font()).averageCharWidth();
  for (int i = 0; i < dataSet->GetFieldCount(); ++i) {
    db::TField& field = dataSet->GetField(i);
    if (!field.GetVisible()) continue;
    // Example: a display width of 10 with an average character width of 7 gives 10 × 7 + 6 = 76
    // pixels. The width is capped at 40 characters.
    FShown.push_back({ToQString(field.GetFieldName()), ToQString(field.GetDisplayLabel()),
                      std::min(field.GetDisplayWidth(), 40) * charWidth + 6, false, &field});
  }
}

// Column indexes outside the shown list, or a call while the link is inactive, give null, and such
// cells show empty.
db::TField* TDBGrid::FieldOf(int column) const {
  if (column < 0 || column >= static_cast<int>(FShown.size()) || !FLink->GetActive()) return nullptr;
  return FShown[static_cast<std::size_t>(column)].Field;
}

// The visible row count is the link's buffer count, which UpdateRowCount derives from the height.
int TDBGrid::GetVisibleRowCount() const { return FLink->GetBufferCount(); }

QString TDBGrid::GetCellText(int row, int column) const {
  db::TField* field = FieldOf(column);
  if (!field || row < 0 || row >= FLink->GetRecordCount()) return {};
  // A grid paints a row by making it the active record for a moment.
  const int active = FLink->GetActiveRecord();
  FLink->SetActiveRecord(row);
  QString text;
  try {
    // Blob fields show their type name in parentheses instead of their content. A field that
    // throws while being read shows "#ERROR".
    text = field->IsBlob() ? QStringLiteral("(%1)").arg(ToQString(db::FieldTypeName(field->GetDataType())))
                           : ToQString(field->GetDisplayText());
  } catch (const std::exception&) {
    text = QStringLiteral("#ERROR");
  }
  // The active record is restored after the try, so a field that throws still leaves the link on
  // the record it was on before.
  FLink->SetActiveRecord(active);
  return text;
}

void TDBGrid::ApplyColumnWidths() {
  const auto& columns = ShownColumns();
  for (std::size_t i = 0; i < columns.size(); ++i) FView->setColumnWidth(static_cast<int>(i), columns[i].Width);
}

void TDBGrid::DataChanged() {
  // Returns early while the view pointer is still null, so link events that arrive before the view
  // exists do nothing.
  if (!FView) return;
  UpdateShownColumns();
  // The column counts are compared before the reset, because after the reset the header matches
  // the model again.
  const bool layoutChanged = FModel->columnCount() != FView->horizontalHeader()->count();
  FModel->Reset();
  if (layoutChanged || FModel->columnCount() > 0) ApplyColumnWidths();
  UpdateCurrentRow();
  UpdateScrollBar();
}

void TDBGrid::UpdateCurrentRow() {
  if (!FLink->GetActive() || FLink->GetRecordCount() == 0) return;
  // FSyncing makes RowClicked ignore the currentChanged call that this setCurrentIndex causes, so
  // syncing the view does not move the dataset.
  FSyncing = true;
  const int column = std::max(FView->currentIndex().column(), 0);
  FView->setCurrentIndex(FModel->index(FLink->GetActiveRecord(), column));
  FSyncing = false;
}

void TDBGrid::UpdateRowCount() {
  const int rowHeight = FView->verticalHeader()->defaultSectionSize();
  const int titleHeight = FView->horizontalHeader()->isVisible() ? FView->horizontalHeader()->sizeHint().height() : 0;
  const int available = contentsRect().height() - titleHeight;
  // Example: a contents height of 200, a title of 22 and rows of 18 give 178 / 18 = 9 buffered
  // rows. At least one row is always buffered.
  FLink->SetBufferCount(std::max(1, available / std::max(rowHeight, 1)));
}

void TDBGrid::UpdateScrollBar() {
  db::TDataSet* dataSet = FLink->GetActive() ? FLink->GetDataSet() : nullptr;
  // The blocker keeps the programmatic changes below from emitting the bar's signals.
  const QSignalBlocker blocker(FScrollBar);
  if (!dataSet || dataSet->IsEmpty()) {
    FScrollBar->setRange(0, 0);
    FScrollBar->setEnabled(false);
    return;
  }
  FScrollBar->setEnabled(true);
  const int recNo = dataSet->IsSequenced() ? dataSet->GetRecNo() : -1;
  const int count = recNo > 0 ? dataSet->GetRecordCount() : -1;
  if (recNo > 0 && count > 0) {
    // Example: record 3 of 10 gives a range of 0 to 9 and a value of 2, with a page step of one
    // screen of rows.
    FScrollBar->setRange(0, count - 1);
    FScrollBar->setPageStep(std::max(1, GetVisibleRowCount()));
    FScrollBar->setValue(recNo - 1);
    return;
  }
  // Without record numbers the bar says only: at the start, in between, at the end.
  FScrollBar->setRange(0, 2);
  FScrollBar->setPageStep(1);
  // The bar is at the start on BOF, at the end on EOF, and in the middle otherwise.
  FScrollBar->setValue(dataSet->GetBOF() ? 0 : dataSet->GetEOF() ? 2 : 1);
}

// Each scroll bar action becomes a move of the cursor. The update is queued so that it runs after
// Qt has applied the action's own slider position, and that position is then replaced by the
// cursor's real place.
void TDBGrid::ScrollAction(int action) {
  const int page = std::max(1, GetVisibleRowCount());
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: MoveBy(1); break;
    case QAbstractSlider::SliderSingleStepSub: MoveBy(-1); break;
    case QAbstractSlider::SliderPageStepAdd: MoveBy(page); break;
    case QAbstractSlider::SliderPageStepSub: MoveBy(-page); break;
    case QAbstractSlider::SliderToMinimum: MoveBy(-0x3FFFFFFF); break;
    case QAbstractSlider::SliderToMaximum: MoveBy(0x3FFFFFFF); break;
    case QAbstractSlider::SliderMove: {
      db::TDataSet* dataSet = FLink->GetActive() ? FLink->GetDataSet() : nullptr;
      const int recNo = dataSet && dataSet->IsSequenced() ? dataSet->GetRecNo() : -1;
      // Example: dragging to position 7 while on record 3 moves by 7 - 2 = 5, onto record 8.
      // Without record numbers a drag moves nothing.
      if (recNo > 0) MoveBy(FScrollBar->sliderPosition() - (recNo - 1));
      break;
    }
    default: break;
  }
  // The bar shows the cursor, not where the user dragged it.
  QMetaObject::invokeMethod(this, [this] { UpdateScrollBar(); }, Qt::QueuedConnection);
}

void TDBGrid::RowClicked(int row) {
  if (FSyncing || !FLink->GetActive()) return;
  const int distance = row - FLink->GetActiveRecord();
  // The distance is measured from the active record inside the buffered window, so clicking two
  // rows down moves by 2.
  if (distance != 0) MoveBy(distance);
}

void TDBGrid::MoveBy(int distance) {
  RunHandler([this, distance] {
    if (FLink->GetActive()) FLink->MoveBy(distance);
  });
  // The view is synced again even when the move threw, so its current row always follows the
  // cursor.
  UpdateCurrentRow();
}

// The double-click event fires for a cell and for a column title alike.
void TDBGrid::DoubleClicked() {
  if (OnDblClick) RunHandler(OnDblClick);
}

void TDBGrid::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // A new height changes how many rows the link buffers.
  UpdateRowCount();
}

}  // namespace vcl
