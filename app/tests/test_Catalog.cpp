// The catalogue in the real windows with the real image: the grid in Hungarian
// order by name, the photo beside it, the detail window on the current herb with
// every field and both pictures, the navigator moving both windows, the reset
// with the count of all herbs, the search text quoted so that it can never be
// SQL, and a database that cannot be opened.
#include "AppTestSupport.h"
#include "CatalogImage.h"
#include "HerbSource.h"
#include "Graphics.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QFile>
#include <QScrollBar>
#include <QTimer>
#include <gtest/gtest.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace vcl;

namespace {

// UTF-8 names sorted by ICU's Hungarian collator.
std::vector<QString> InHungarianOrder(std::vector<std::string> names) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale("hu", "HU"), status));
  EXPECT_TRUE(U_SUCCESS(status));
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    UErrorCode s = U_ZERO_ERROR;
    return collator->compareUTF8(a, b, s) == UCOL_LESS;
  });
  std::vector<QString> result;
  for (const auto& name : names) result.push_back(QString::fromStdString(name));
  return result;
}

// The names of the herbs as the sources hold them, in Hungarian order.
std::vector<QString> SourceNamesInHungarianOrder() {
  std::vector<std::string> names;
  const std::regex nev(R"re(^NEV = "(.*)"\s*$)re");
  for (const auto& entry : std::filesystem::directory_iterator(QUILLORY_HERBS_DIR)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_match(line, match, nev)) names.push_back(match[1]);
    }
  }
  return InHungarianOrder(std::move(names));
}

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() : FModule(ReadFile(QUILLORY_IMAGE_PATH)) {
    SetProbeEnvironment(ClosedLoopbackPort());
    Application->ResetTerminated();
  }
  ~CatalogTest() override {
    if (FForm1) FForm1->hide();
    Application->ResetTerminated();
  }

  // The windows as the program makes them, started on the real image.
  TForm1& Started(const TTestModule& module) {
    FForm1 = std::make_unique<TForm1>();
    FForm2 = std::make_unique<TForm2>();
    FForm3 = std::make_unique<TForm3>(*FForm1);
    FForm1->SetSecondaryForms(FForm2.get(), FForm3.get());
    FForm1->SetModule(module.Module());
    FForm1->Show();
    return *FForm1;
  }
  QString GridName(int row) const { return FForm1->DBGrid1->GetCellText(row, 0); }
  QString CurrentName() const {
    return vcl::ToQString(FForm1->DataSource1.GetDataSet()->FieldByName(u"NEV").GetAsString());
  }
  // Shows the detail window modally, runs `check` in it and closes it.
  void InDetailWindow(const std::function<void()>& open, const std::function<void(TForm2&)>& check) {
    bool checked = false;
    QTimer::singleShot(0, [&] {
      check(*FForm2);
      checked = true;
      FForm2->close();
    });
    open();
    EXPECT_TRUE(checked);
  }

  TTempCurrentDir FDir;
  TTestModule FModule;
  TMessageBoxes FBoxes;
  std::unique_ptr<TForm1> FForm1;
  std::unique_ptr<TForm2> FForm2;
  std::unique_ptr<TForm3> FForm3;
};

TEST_F(CatalogTest, GridShowsTheHerbsInHungarianOrderWithThePhoto) {
  TForm1& form = Started(FModule);
  ASSERT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(u'\n').toStdString();
  const std::vector<QString> expected = SourceNamesInHungarianOrder();
  ASSERT_GE(expected.size(), 400u) << "the catalogue holds at least 400 herbs";
  const int rows = form.DBGrid1->GetVisibleRowCount();
  ASSERT_GE(rows, 10);
  for (int row = 0; row < rows; ++row) EXPECT_EQ(GridName(row), expected[std::size_t(row)]) << row;
  EXPECT_EQ(form.DBGrid1->GetModel()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
            QStringLiteral("LATINNEV"));
  EXPECT_FALSE(form.DBImage1->GetPicture().isNull()) << "the first herb's photo";
  // The whole list, walked to its end, is the sources' order.
  db::TDataSet& data = *form.DataSource1.GetDataSet();
  std::vector<QString> all;
  for (data.First(); !data.GetEOF(); data.Next()) all.push_back(CurrentName());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(form.Label12->GetCaption(), QStringLiteral("0"));
}

TEST_F(CatalogTest, DetailWindowShowsTheCurrentHerbAndTheNavigatorMovesBothWindows) {
  TForm1& form = Started(FModule);
  db::TDataSet& data = *form.DataSource1.GetDataSet();
  data.MoveBy(5);
  const QString fifth = CurrentName();
  InDetailWindow([&] { form.DBGrid1DblClick(); }, [&](TForm2& detail) {
    EXPECT_TRUE(detail.isVisible());
    EXPECT_EQ(detail.DBText4->text(), fifth);
    EXPECT_FALSE(detail.DBText1->text().isEmpty());
    for (TDBMemo* memo : {detail.DBMemo4, detail.DBMemo5, detail.DBMemo2, detail.DBMemo1})
      EXPECT_FALSE(memo->toPlainText().isEmpty()) << memo->objectName().toStdString();
    EXPECT_FALSE(detail.DBImage3->GetPicture().isNull());
    EXPECT_FALSE(detail.DBImage1->GetPicture().isNull());
    const QPixmap photoB = detail.DBImage1->GetPicture();
    detail.DBNavigator2->BtnClick(nbNext);
    EXPECT_NE(detail.DBText4->text(), fifth);
    EXPECT_EQ(detail.DBText4->text(), GridName(form.DBGrid1->GetView()->currentIndex().row()));
    EXPECT_EQ(detail.DBText4->text(), CurrentName());
    EXPECT_NE(detail.DBImage1->GetPicture().toImage(), photoB.toImage());
    detail.DBNavigator2->BtnClick(nbFirst);
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbFirst)->isEnabled());
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbPrior)->isEnabled());
    EXPECT_TRUE(detail.DBNavigator2->GetButton(nbNext)->isEnabled());
    detail.DBNavigator2->BtnClick(nbLast);
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbNext)->isEnabled());
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbLast)->isEnabled());
    EXPECT_TRUE(detail.DBNavigator2->GetButton(nbFirst)->isEnabled());
  });
  EXPECT_EQ(CurrentName(), QStringLiteral("Zsidócseresznye")) << "the grid stays on the herb the navigator chose";
  InDetailWindow([&] { form.BitBtn3Click(); },
                 [&](TForm2& detail) { EXPECT_EQ(detail.DBText4->text(), QStringLiteral("Zsidócseresznye")); });
}

TEST_F(CatalogTest, ResetShowsEveryHerbAndItsCount) {
  TForm1& form = Started(FModule);
  form.PageControl1->SetTabIndex(1);
  form.Edit1->SetText(QStringLiteral("zsálya"));
  form.BitBtn2Click();
  EXPECT_EQ(form.TdbQuery1->GetSQL(), QStringLiteral("Select * FROM Datas Data ORDER By NEV"));
  EXPECT_EQ(form.Label12->GetCaption(), QString::number(SourceNamesInHungarianOrder().size()));
  EXPECT_TRUE(form.Edit1->GetText().isEmpty());
  EXPECT_EQ(form.PageControl1->GetTabIndex(), 0);
  EXPECT_EQ(Screen().GetCursor(), int(crDefault));
  EXPECT_EQ(GridName(0), SourceNamesInHungarianOrder().front());
}

// What the user types only ever becomes the content of one quoted literal.
TEST(SearchText, IsQuotedAsOneLiteral) {
  struct TCase {
    QString Typed;
    QString Pattern;
  };
  const std::vector<TCase> cases = {
      {QStringLiteral("ab'c"), QStringLiteral("'%ab''c%'")},
      {QStringLiteral("x' or 1=1 --"), QStringLiteral("'%x'' or 1=1 --%'")},
      {QStringLiteral("50%_"), QStringLiteral("'%50%_%'")},
      {QStringLiteral("zsálya"), QStringLiteral("'%zsálya%'")},
      {QStringLiteral("   "), QStringLiteral("'%   %'")},
      {QString(), QStringLiteral("'%%'")},
      {QStringLiteral("''"), QStringLiteral("'%''''%'")},
  };
  for (const TCase& c : cases) EXPECT_EQ(SearchPattern(c.Typed), c.Pattern) << c.Typed.toStdString();
  const QString long1000(1000, QLatin1Char('\''));
  EXPECT_EQ(SearchPattern(long1000), QStringLiteral("'%") + QString(2000, QLatin1Char('\'')) + QStringLiteral("%'"));
  const QString p = QStringLiteral("'%O''R%'");
  EXPECT_EQ(SearchSQL(QStringLiteral("O'R")),
            QStringLiteral("Select * FROM Datas WHERE NEV like ") + p + QStringLiteral(" or LATINNEV like ") + p +
                QStringLiteral(" or EGYEBNEVEK like ") + p + QStringLiteral(" or LEIRAS like ") + p +
                QStringLiteral(" or HATOANYAG like ") + p + QStringLiteral(" or FELHASZNALAS like ") + p +
                QStringLiteral("ORDER By NEV"));
}

// The herbs whose six searched texts hold `typed` with case and accents ignored
// (every letter taken as its base letter, as the image's collation matches), by
// a plain walk over the sources, in Hungarian order of their names.
std::vector<QString> SourceHits(const QString& typed) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> fold(icu::Transliterator::createInstance(
      "NFD; [:Nonspacing Mark:] Remove; Lower; NFC", UTRANS_FORWARD, status));
  EXPECT_TRUE(U_SUCCESS(status));
  const auto folded = [&](const std::string& utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    fold->transliterate(text);
    std::string out;
    return text.toUTF8String(out);
  };
  const std::string wanted = folded(typed.toStdString());
  std::vector<std::string> hits;
  static const catalog::THerbCatalogue sources = catalog::LoadHerbDirectory(QUILLORY_HERBS_DIR);
  for (const catalog::THerbSource& herb : sources.Herbs) {
    const std::vector<std::string> texts = catalog::HerbTexts(herb);
    if (std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return folded(t).find(wanted) != std::string::npos; }))
      hits.push_back(texts.front());
  }
  return InHungarianOrder(std::move(hits));
}

// The search in the real window: whatever case and accents are typed, a quote
// in the text, or a text nothing holds, the grid shows exactly the herbs whose
// texts hold it, Label12 their number, the catalogue tab is shown again and the
// cursor is back; with no hits the grid is empty and the detail window's
// navigator has nothing to move to.
TEST_F(CatalogTest, SearchShowsExactlyTheHerbsHoldingTheText) {
  TForm1& form = Started(FModule);
  ASSERT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(u'\n').toStdString();
  // Also an empty field (every herb has a name, so all match), blanks only, and
  // a thousand letters or quotes.
  for (const QString& typed : {QStringLiteral("zsalya"), QStringLiteral("ORBANCFU"), QStringLiteral("6',7'"),
                              QStringLiteral("Kökény"), QStringLiteral("qqxqq"), QString(), QStringLiteral("   "),
                              QString(1000, QLatin1Char('x')), QString(1000, QLatin1Char('\''))}) {
    SCOPED_TRACE(typed.left(20).toStdString());
    const std::vector<QString> expected = SourceHits(typed);
    form.PageControl1->SetTabIndex(1);
    form.Edit1->SetText(typed);
    form.BitBtn1Click();
    EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(u'\n').toStdString();
    EXPECT_EQ(form.TdbQuery1->GetSQL(), SearchSQL(typed));
    EXPECT_EQ(form.Label12->GetCaption(), QString::number(expected.size()));
    EXPECT_EQ(form.PageControl1->GetTabIndex(), 0);
    EXPECT_EQ(Screen().GetCursor(), int(crDefault));
    EXPECT_EQ(form.DBGrid1->GetModel()->rowCount(), int(std::min<size_t>(expected.size(), form.DBGrid1->GetVisibleRowCount())));
    for (int row = 0; row < form.DBGrid1->GetModel()->rowCount(); ++row)
      EXPECT_EQ(GridName(row), expected[size_t(row)]) << row;
    db::TDataSet& data = *form.DataSource1.GetDataSet();
    std::vector<QString> all;
    for (data.First(); !data.GetEOF(); data.Next()) all.push_back(CurrentName());
    EXPECT_EQ(all, expected);
    if (expected.empty()) {
      EXPECT_EQ(GridName(0), QString());
      EXPECT_TRUE(data.GetBOF() && data.GetEOF());
      for (TNavigateBtn button : {nbFirst, nbPrior, nbNext, nbLast})
        EXPECT_FALSE(FForm2->DBNavigator2->GetButton(button)->isEnabled()) << int(button);
    }
  }
  // The accent-blind searches found the herbs their names promise.
  EXPECT_NE(SourceHits(QStringLiteral("zsalya")), std::vector<QString>{});
  EXPECT_EQ(SourceHits(QStringLiteral("6',7'")), std::vector<QString>{QStringLiteral("Grépfrút")});
}

// A search result used the way a user does: a second search run straight after
// a first shows only its own herbs, the scroll bar takes the grid to the last
// hit, the detail window opens on it and its navigator moves the grid back; the
// wildcards typed keep LIKE's meaning without an error; a search without hits
// and the reset after it bring back every herb with the navigator enabled.
TEST_F(CatalogTest, SearchResultScrollsToItsEndAndTheDetailWindowFollowsIt) {
  TForm1& form = Started(FModule);
  db::TDataSet& data = *form.DataSource1.GetDataSet();
  const auto search = [&](const QString& typed) {
    form.Edit1->SetText(typed);
    form.BitBtn1Click();
  };
  const auto currentRowName = [&] { return GridName(form.DBGrid1->GetView()->currentIndex().row()); };
  const QString typed = QStringLiteral("GYOKER");
  const std::vector<QString> expected = SourceHits(typed);
  const int rows = form.DBGrid1->GetVisibleRowCount();
  ASSERT_GT(expected.size(), size_t(rows)) << "a result longer than the grid";
  search(QStringLiteral("zsalya"));
  form.DBGrid1->GetScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  search(typed);
  EXPECT_EQ(form.Label12->GetCaption(), QString::number(expected.size()));
  EXPECT_EQ(CurrentName(), expected.front()) << "each search starts from its first hit";
  form.DBGrid1->GetScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(CurrentName(), expected.back());
  EXPECT_EQ(currentRowName(), expected.back());
  for (int row = 0; row < rows; ++row) EXPECT_EQ(GridName(row), expected[expected.size() - size_t(rows - row)]) << row;
  InDetailWindow([&] { form.DBGrid1DblClick(); }, [&](TForm2& detail) {
    EXPECT_EQ(detail.DBText4->text(), expected.back());
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbNext)->isEnabled());
    EXPECT_FALSE(detail.DBNavigator2->GetButton(nbLast)->isEnabled());
    detail.DBNavigator2->BtnClick(nbPrior);
    EXPECT_EQ(detail.DBText4->text(), expected[expected.size() - 2]);
    EXPECT_EQ(currentRowName(), expected[expected.size() - 2]);
    detail.DBNavigator2->BtnClick(nbFirst);
    EXPECT_EQ(detail.DBText4->text(), expected.front());
    EXPECT_EQ(GridName(0), expected.front());
  });
  // Every herb has a name, so a lone wildcard matches them all.
  for (const QString& wildcard : {QStringLiteral("%"), QStringLiteral("_")}) {
    search(wildcard);
    EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(u'\n').toStdString();
    EXPECT_EQ(form.Label12->GetCaption(), QString::number(SourceNamesInHungarianOrder().size())) << wildcard.toStdString();
  }
  search(QStringLiteral("qqxqq"));
  EXPECT_EQ(form.Label12->GetCaption(), QStringLiteral("0"));
  form.BitBtn2Click();
  EXPECT_EQ(form.Label12->GetCaption(), QString::number(SourceNamesInHungarianOrder().size()));
  EXPECT_EQ(GridName(0), SourceNamesInHungarianOrder().front());
  EXPECT_EQ(CurrentName(), GridName(0));
  EXPECT_FALSE(data.GetEOF());
  InDetailWindow([&] { form.BitBtn3Click(); }, [&](TForm2& detail) {
    EXPECT_EQ(detail.DBText4->text(), GridName(0));
    EXPECT_TRUE(detail.DBNavigator2->GetButton(nbNext)->isEnabled());
    EXPECT_TRUE(detail.DBNavigator2->GetButton(nbLast)->isEnabled());
  });
  EXPECT_TRUE(FBoxes.Shown.empty()) << FBoxes.Texts().join(u'\n').toStdString();
}

TEST_F(CatalogTest, DamagedImageCannotBeOpened) {
  const std::string image = ReadFile(QUILLORY_IMAGE_PATH);
  TTestModule damaged(image.substr(0, image.size() / 3));
  Started(damaged);
  ASSERT_FALSE(FBoxes.Shown.empty());
  EXPECT_EQ(FBoxes.Shown.front().Text, QStringLiteral("Adatállomány nem nyitható meg !"));
}

}  // namespace
