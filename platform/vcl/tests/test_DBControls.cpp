// The data-aware controls under Qt's offscreen platform, bound to one in-memory
// dataset: the grid shows the records its link buffers and moves the cursor on
// clicks, keys and its scroll bar; the navigator enables its buttons by the
// position; text, memo and picture boxes follow the cursor and show nothing for
// empty values; every view follows the one cursor.
#include "DBCtrls.h"
#include "DBGrids.h"
#include "VclTestSupport.h"

#include "../../db/tests/MemDataSet.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace vcl;
using dbtest::TMemDataSet;

namespace {

// Registered at static initialisation, so the application object exists under the offscreen
// platform before the first test and is destroyed after the last one.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new vcltest::TApplicationEnvironment);

// The number is padded to two digits, so Name(4) is "Herb 04" and Name(40) is "Herb 40".
QString Name(int i) { return QStringLiteral("Herb %1").arg(i, 2, 10, QLatin1Char('0')); }

// Herbs 1..count: NEV "Herb nn", LATINNEV "Latin nn", a memo, and a photo whose
// width is 10 + the number (the odd ones have none, herb 2 has bytes that are no
// picture).
class Catalogue : public ::testing::Test {
 protected:
  void Fill(int count) {
    FData.Open();
    for (int i = 1; i <= count; ++i) {
      FData.Append();
      FData.FieldByName(u"NEV").SetAsString(ToU16(Name(i)));
      FData.FieldByName(u"LATINNEV").SetAsString(ToU16(QStringLiteral("Latin %1").arg(i)));
      // Every third herb (3, 6, …) gets no memo, which gives the memo box empty values to show.
      if (i % 3 != 0) FData.FieldByName(u"LEIRAS").SetAsString(ToU16(QStringLiteral("Leírás %1\nsor").arg(i)));
      if (i == 2) FData.FieldByName(u"FOTOA").SetAsBytes("not a picture");
      else if (i % 2 == 0) FData.FieldByName(u"FOTOA").SetAsBytes(vcltest::Encoded("PNG", 10 + i, 5).toStdString());
      FData.Post();
    }
    // Each Append leaves the cursor on the new last record; the tests start from herb 1 and expect
    // the dataset to already hold every record when the source is attached.
    FData.First();
    FSource.SetDataSet(&FData);
  }

  TDBGrid* MakeGrid(QWidget* parent, int height) {
    // NEV gets the title "Címszó" and the bold title flag. LATINNEV has no title, so its header
    // falls back to the field name. The grid's height decides how many rows it buffers.
    auto* grid = Create<TDBGrid>(parent, QStringLiteral("DBGrid1"));
    grid->AddColumn({QStringLiteral("NEV"), 200, QStringLiteral("Címszó"), true});
    grid->AddColumn({QStringLiteral("LATINNEV"), 200, {}, false});
    grid->SetReadOnly(true);
    SetBounds(grid, 3, 19, 438, height);
    grid->SetDataSource(&FSource);
    return grid;
  }

  // Reads the dataset's own cursor rather than the grid, so each check shows that the control
  // really moved the shared cursor.
  QString Current() { return ToQString(FData.FieldByName(u"NEV").GetAsString()); }

  TMemDataSet FData{{{u"NEV", db::ftString, 20},
                     {u"LATINNEV", db::ftString, 20},
                     {u"LEIRAS", db::ftMemo},
                     {u"FOTOA", db::ftBlob}}};
  db::TDataSource FSource;
};

TEST_F(Catalogue, GridShowsTheBufferedRecordsAndScrollsWithTheCursor) {
  Fill(40);
  QWidget window;
  window.resize(800, 600);
  TDBGrid* grid = MakeGrid(&window, 200);
  window.show();
  // The row count depends on the style's row height, so only bounds are checked: at least five
  // rows, and fewer than the 40 records, so the grid must scroll.
  const int rows = grid->GetVisibleRowCount();
  ASSERT_GE(rows, 5);
  ASSERT_LT(rows, 40);
  QAbstractItemModel* model = grid->GetView()->model();
  // Qt's own checks of the model's contract run through every change below
  // (a broken rule aborts the test).
  QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The model holds only the records the grid buffers, one per visible row, not all 40.
  EXPECT_EQ(model->rowCount(), rows);
  EXPECT_EQ(model->columnCount(), 2);
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Címszó");
  EXPECT_TRUE(model->headerData(0, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "LATINNEV") << "the field's own name";
  // The indicator is on header row 0 because herb 1 is current.
  EXPECT_EQ(model->headerData(0, Qt::Vertical).toString(), QString(QChar(0x25B6))) << "row indicator";
  for (int row = 0; row < rows; ++row) {
    EXPECT_EQ(model->data(model->index(row, 0)).toString(), Name(row + 1));
    EXPECT_EQ(model->data(model->index(row, 1)).toString(), QStringLiteral("Latin %1").arg(row + 1));
  }
  EXPECT_EQ(Current(), Name(1)) << "painting left the cursor where it was";

  // A click on the fourth row moves the cursor; Down past the last row scrolls.
  grid->GetView()->setCurrentIndex(model->index(3, 0));
  EXPECT_EQ(Current(), Name(4));
  // From visual row 3, the first rows−4 presses reach the last visible row and each further press
  // scrolls. With rows = 8 the cursor ends on herb 12 in row 7, and the scroll bar shows record 11
  // (zero-based) of a maximum of 39.
  for (int i = 0; i < rows; ++i) QTest::keyClick(grid->GetView(), Qt::Key_Down);
  EXPECT_EQ(Current(), Name(4 + rows));
  EXPECT_EQ(grid->GetView()->currentIndex().row(), rows - 1);
  EXPECT_EQ(model->data(model->index(rows - 1, 0)).toString(), Name(4 + rows));
  EXPECT_EQ(grid->GetScrollBar()->maximum(), 39);
  EXPECT_EQ(grid->GetScrollBar()->value(), 3 + rows);

  // The scroll bar and the wheel move the cursor too.
  grid->GetScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(Current(), Name(40));
  EXPECT_EQ(model->data(model->index(rows - 1, 0)).toString(), Name(40));
  QTest::keyClick(grid->GetView(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(Current(), Name(1));
  // An angle delta of −240 is two downward notches of 120. The cursor moves two records, from herb
  // 1 to herb 3.
  QWheelEvent wheel(QPointF(10, 40), grid->GetView()->viewport()->mapToGlobal(QPointF(10, 40)), {}, {0, -240},
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(grid->GetView()->viewport(), &wheel);
  EXPECT_EQ(Current(), Name(3));

  // A taller grid shows more records; closing empties it.
  SetBounds(grid, 3, 19, 438, 400);
  EXPECT_GT(grid->GetVisibleRowCount(), rows);
  EXPECT_EQ(model->rowCount(), grid->GetVisibleRowCount());
  EXPECT_EQ(Current(), Name(3));
  FData.Close();
  // Closing the dataset leaves no records to buffer, and the scroll bar is disabled.
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_FALSE(grid->GetScrollBar()->isEnabled());
}

TEST_F(Catalogue, DoubleClickAnywhereInTheGridIncludingTitlesRunsTheHandler) {
  Fill(5);
  QWidget window;
  TDBGrid* grid = MakeGrid(&window, 200);
  int clicks = 0;
  grid->OnDblClick = [&] { ++clicks; };
  window.show();
  // Row 2 of a grid scrolled to the top holds herb 3.
  const QRect cell = grid->GetView()->visualRect(grid->GetView()->model()->index(2, 1));
  QTest::mouseDClick(grid->GetView()->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(Current(), Name(3)) << "the double-clicked row is current";
  QHeaderView* titles = grid->GetView()->horizontalHeader();
  // The double click lands five pixels into the first column's title, outside the data cells.
  QTest::mouseDClick(titles->viewport(), Qt::LeftButton, {}, QPoint(titles->sectionPosition(0) + 5, 5));
  EXPECT_EQ(clicks, 2);
}

TEST_F(Catalogue, NavigatorEnablesItsButtonsByThePosition) {
  Fill(4);
  QWidget window;
  auto* navigator = Create<TDBNavigator>(&window, QStringLiteral("DBNavigator2"));
  // Only these four buttons are shown; the insert button is checked below to be hidden.
  navigator->SetVisibleButtons(1u << nbFirst | 1u << nbPrior | 1u << nbNext | 1u << nbLast);
  // Each hint is "short|long": the tool tip takes the part before the bar, while the control keeps
  // the whole string.
  navigator->SetHints({QStringLiteral("Első rekord|Első rekord !"), QStringLiteral("Előző rekord|Előző rekord !"),
                       QStringLiteral("Következő rekord|Következő rekord !"),
                       QStringLiteral("Utolasó rekord|Utolsó rekord !")});
  SetBounds(navigator, 9, 8, 604, 30);
  navigator->SetDataSource(&FSource);
  window.show();
  // One digit per button, in the order First, Prior, Next, Last; for example "0011" means only
  // Next and Last are enabled.
  auto enabled = [&] {
    QString state;
    for (TNavigateBtn b : {nbFirst, nbPrior, nbNext, nbLast}) state += navigator->GetButton(b)->isEnabled() ? '1' : '0';
    return state;
  };
  EXPECT_EQ(navigator->GetButton(nbNext)->toolTip(), "Következő rekord");
  EXPECT_EQ(GetControlHint(navigator->GetButton(nbLast)), "Utolasó rekord|Utolsó rekord !");
  EXPECT_FALSE(navigator->GetButton(nbInsert)->isVisible());
  // The last button's right edge is 603, the navigator's width minus one.
  EXPECT_EQ(navigator->GetButton(nbLast)->geometry().right(), 603) << "the buttons share the width";

  EXPECT_EQ(enabled(), "0011");
  navigator->GetButton(nbNext)->click();
  EXPECT_EQ(Current(), Name(2));
  EXPECT_EQ(enabled(), "1111");
  navigator->GetButton(nbPrior)->click();
  EXPECT_EQ(Current(), Name(1));
  EXPECT_EQ(enabled(), "0011") << "the first record, reached without meeting BOF";
  navigator->GetButton(nbLast)->click();
  EXPECT_EQ(Current(), Name(4));
  EXPECT_EQ(enabled(), "1100");
  navigator->GetButton(nbPrior)->click();
  navigator->GetButton(nbNext)->click();
  EXPECT_EQ(enabled(), "1100") << "the last record, reached without meeting EOF";
  navigator->GetButton(nbFirst)->click();
  EXPECT_EQ(Current(), Name(1));

  // A filter that rejects every record empties the dataset while it stays open.
  FData.SetOnFilterRecord([](db::TDataSet&, bool& accept) { accept = false; });
  FData.SetFiltered(true);
  EXPECT_EQ(enabled(), "0000") << "no records";
  FData.SetFiltered(false);
  EXPECT_EQ(enabled(), "0011");
  FData.Close();
  EXPECT_EQ(enabled(), "0000") << "closed";
}

TEST_F(Catalogue, TextMemoAndPictureFollowTheOneCursorAndShowEmptyValuesEmpty) {
  Fill(6);
  QWidget window;
  TDBGrid* grid = MakeGrid(&window, 300);
  auto* name = Create<TDBText>(&window, QStringLiteral("DBText4"));
  name->SetDataSource(&FSource);
  name->SetDataField(QStringLiteral("NEV"));
  auto* memo = Create<TDBMemo>(&window, QStringLiteral("DBMemo5"));
  memo->SetDataSource(&FSource);
  memo->SetDataField(QStringLiteral("LEIRAS"));
  memo->SetReadOnly(true);
  memo->SetScrollBars(ssVertical);
  auto* photo = Create<TDBImage>(&window, QStringLiteral("DBImage1"));
  photo->SetCenter(true);
  photo->SetDataSource(&FSource);
  photo->SetDataField(QStringLiteral("FOTOA"));
  auto* navigator = Create<TDBNavigator>(&window, QStringLiteral("DBNavigator2"));
  navigator->SetDataSource(&FSource);
  window.show();

  struct Expect {
    int Herb;
    QString Memo;
    int PhotoWidth;  // 0: no picture
  };
  // The expected rows follow Fill. Herb 2's bytes are no picture, so its width is 0. Herbs 4 and 6
  // are 10 + 4 = 14 and 10 + 6 = 16 wide. Herbs 3 and 6 have no memo.
  const Expect rows[] = {{1, "Leírás 1\nsor", 0}, {2, "Leírás 2\nsor", 0}, {3, "", 0},
                         {4, "Leírás 4\nsor", 14}, {5, "Leírás 5\nsor", 0}, {6, "", 16}};
  for (const Expect& row : rows) {
    EXPECT_EQ(name->text(), Name(row.Herb));
    EXPECT_EQ(name->width(), name->sizeHint().width()) << "sized to its text";
    EXPECT_EQ(memo->toPlainText(), row.Memo) << row.Herb;
    EXPECT_EQ(photo->GetPicture().width(), row.PhotoWidth) << row.Herb;
    EXPECT_EQ(grid->GetView()->currentIndex().row(), row.Herb - 1);
    // Each Next click moves the shared cursor one herb on, which the next pass checks in every
    // bound control and in the grid's current row.
    navigator->GetButton(nbNext)->click();
  }

  // Editing a value shows at once in the bound controls.
  FData.First();
  FData.Edit();
  // The new value shows in the text and the grid before any Post, and the row indicator reads "I"
  // while the record is being edited.
  FData.FieldByName(u"NEV").SetAsString(u"Zsálya");
  EXPECT_EQ(name->text(), "Zsálya");
  EXPECT_EQ(grid->GetCellText(0, 0), "Zsálya");
  EXPECT_EQ(grid->GetView()->model()->headerData(0, Qt::Vertical).toString(), "I");
  // Cancel discards the edit, and the controls go back to the stored name.
  FData.Cancel();
  EXPECT_EQ(name->text(), Name(1));

  FData.SetOnFilterRecord([](db::TDataSet&, bool& accept) { accept = false; });
  FData.SetFiltered(true);
  // With every record filtered out, each bound control shows an empty value and the grid has no
  // rows.
  EXPECT_EQ(name->text(), "");
  EXPECT_EQ(memo->toPlainText(), "");
  EXPECT_TRUE(photo->GetPicture().isNull());
  EXPECT_EQ(grid->GetView()->model()->rowCount(), 0);
}

}  // namespace
