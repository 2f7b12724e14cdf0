// The data grid over Qt Widgets: a table view whose rows are the records a data
// link buffers (the window of the dataset the grid can show), a model adapter
// that reads them by moving the link's active record, a row indicator, column
// titles, and a scroll bar of its own that moves the dataset's cursor. Clicking
// a row, the arrow and page keys and the wheel move the shared cursor; every
// other view of the same data source follows.
//
// Ownership: the parent widget owns the grid (Qt ownership); the grid owns its
// view, model, scroll bar and link; the data source is borrowed and may die
// first. GUI thread only.
#pragma once

#include "DBCtrls.h"

#include <QAbstractTableModel>
#include <QFrame>
#include <QScrollBar>
#include <QTableView>

#include <memory>
#include <vector>

namespace vcl {

enum TDBGridOption : unsigned {
  dgEditing = 1 << 0,
  dgTitles = 1 << 1,
  dgIndicator = 1 << 2,
  dgColumnResize = 1 << 3,
  dgColLines = 1 << 4,
  dgRowLines = 1 << 5,
  dgTabs = 1 << 6,
  dgRowSelect = 1 << 7,
  dgAlwaysShowSelection = 1 << 8,
  dgTitleHotTrack = 1 << 9,
};

struct TColumn {
  QString FieldName;
  int Width = 64;
  QString Title;       // empty: the field's display label
  bool TitleBold = false;
};

class TDBGrid;

// The model the grid's view shows: one row per record in the link's window.
class TDBGridModel : public QAbstractTableModel {
 public:
  explicit TDBGridModel(TDBGrid& grid) : FGrid(grid) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  void Reset();

 private:
  TDBGrid& FGrid;
};

class TDBGrid : public QFrame {
 public:
  explicit TDBGrid(QWidget* parent);
  ~TDBGrid() override;

  void SetDataSource(db::TDataSource* source);
  db::TDataSource* GetDataSource() const;
  // Columns shown; none: every visible field of the dataset.
  void AddColumn(const TColumn& column);
  void ClearColumns();
  int GetColumnCount() const;
  void SetOptions(unsigned options);
  unsigned GetOptions() const { return FOptions; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetGridFont(const QFont& font);
  void SetTextColor(const QColor& color);

  QTableView* GetView() const;
  QScrollBar* GetScrollBar() const { return FScrollBar; }
  TDBGridModel* GetModel() const { return FModel.get(); }
  // Records the grid has room for (the link's buffer count).
  int GetVisibleRowCount() const;
  // The text a cell shows (rows of the window, 0-based); empty outside it.
  QString GetCellText(int row, int column) const;

  // A double click anywhere in the grid, titles included.
  std::function<void()> OnDblClick;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class TDBGridModel;
  class TGridDataLink;
  class TGridView;
  struct TShownColumn {
    QString FieldName;
    QString Title;
    int Width;
    bool TitleBold;
    db::TField* Field;  // null while the dataset is closed or lacks the field
  };
  // The columns as shown now; recomputed whenever the data or the layout changes.
  const std::vector<TShownColumn>& ShownColumns() const { return FShown; }
  void UpdateShownColumns();
  db::TField* FieldOf(int column) const;
  void DataChanged();
  void UpdateRowCount();
  void UpdateScrollBar();
  void UpdateCurrentRow();
  void ApplyColumnWidths();
  void ScrollAction(int action);
  void RowClicked(int row);
  void MoveBy(int distance);
  void DoubleClicked();

  std::unique_ptr<TGridDataLink> FLink;
  std::unique_ptr<TDBGridModel> FModel;
  TGridView* FView;
  QScrollBar* FScrollBar;
  std::vector<TColumn> FColumns;
  std::vector<TShownColumn> FShown;
  unsigned FOptions;
  bool FReadOnly = false;
  bool FSyncing = false;  // the grid itself is moving the view to the cursor
};

}  // namespace vcl
