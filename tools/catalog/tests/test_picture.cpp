// The herb pictures: format and size, determinism, that a change of one trait
// changes the drawn form (not only its colours), the picture file checks and the
// contact sheet.
#include "HerbPicture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>

#include <cstdlib>

using namespace catalog;
using ::testing::HasSubstr;

namespace {

class HerbPicture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QGuiApplication::instance()) {
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      static int Argc = 1;
      static char Name[] = "catalog_test_picture";
      static char* Argv[] = {Name, nullptr};
      static QGuiApplication App(Argc, Argv);
    }
  }

  static THerbSource Herb() {
    THerbSource H;
    H.Slug = "kerti-zsalya";
    H.Nev.Text = "Kerti zsálya";
    H.LatinNev.Text = "Salvia officinalis";
    THerbDrawing& D = H.Drawing;
    D.Habit = hbHerb;
    D.HeightCm = 60;
    D.StemColor = {0x6a, 0x7a, 0x48};
    D.LeafShape = lsElliptic;
    D.LeafArrangement = laOpposite;
    D.LeafColor = {0x8a, 0x9a, 0x80};
    D.FlowerShape = fsLipped;
    D.FlowerColor = {0x8a, 0x6a, 0xc8};
    D.FlowerSizeMm = 20;
    D.Fruit = frAchene;
    D.PartsUsed = {puLeaf};
    return H;
  }

  // Pixels that carry ink: clearly darker or more saturated than the paper.
  static std::vector<bool> Ink(QImage const& Image) {
    std::vector<bool> Out;
    for (int Y = 0; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X) {
        QColor C = Image.pixelColor(X, Y);
        Out.push_back(C.lightness() < 200 || C.saturation() > 90);
      }
    return Out;
  }

  static double InkDifference(QImage const& A, QImage const& B) {
    auto Ia = Ink(A), Ib = Ink(B);
    std::size_t Diff = 0;
    for (std::size_t I = 0; I < Ia.size(); ++I) Diff += Ia[I] != Ib[I];
    return static_cast<double>(Diff) / Ia.size();
  }

  // The share of changed ink over the habit picture or over one of the plate's four
  // figures, whichever is larger: a fruit or a leaf margin fills only its figure.
  static double FormDifference(THerbSource const& A, THerbSource const& B) {
    double Most = InkDifference(DrawHabit(A), DrawHabit(B));
    QImage PlateA = DrawPlate(A), PlateB = DrawPlate(B);
    int Half = KPictureSide / 2;
    for (QPoint Corner : {QPoint(0, 0), QPoint(Half, 0), QPoint(0, Half), QPoint(Half, Half)})
      Most = std::max(Most, InkDifference(PlateA.copy(QRect(Corner, QSize(Half, Half))),
                                          PlateB.copy(QRect(Corner, QSize(Half, Half)))));
    return Most;
  }
};

}  // namespace

TEST_F(HerbPicture, EncodesJpegForHabitAndPngForPlateWithinTheBox) {
  THerbSource H = Herb();
  for (TPictureKind Kind : {pkHabit, pkPlate}) {
    QByteArray Bytes = EncodePicture(DrawPicture(H, Kind), Kind);
    ASSERT_FALSE(Bytes.isEmpty());
    QBuffer Buffer(&Bytes);
    QImageReader Reader(&Buffer);
    EXPECT_EQ(Reader.format(), Kind == pkHabit ? QByteArray("jpeg") : QByteArray("png"));
    QImage Back = Reader.read();
    EXPECT_EQ(Back.width(), KPictureSide);
    EXPECT_EQ(Back.height(), KPictureSide);
  }
  EXPECT_EQ(PictureFileName("kamilla", pkHabit), "kamilla-a.jpg");
  EXPECT_EQ(PictureFileName("kamilla", pkPlate), "kamilla-b.png");
}

TEST_F(HerbPicture, SameHerbSamePictureOtherNameOtherPicture) {
  THerbSource H = Herb();
  EXPECT_EQ(DrawHabit(H), DrawHabit(H));
  EXPECT_EQ(DrawPlate(H), DrawPlate(H));
  THerbSource Other = H;
  Other.Nev.Text = "Muskotályzsálya";
  EXPECT_NE(DrawHabit(H), DrawHabit(Other));
}

TEST_F(HerbPicture, EachTraitChangesTheDrawnForm) {
  struct Case {
    char const* Trait;
    void (*Change)(THerbDrawing&);
  } const Cases[] = {
      {"habit shrub", [](THerbDrawing& D) { D.Habit = hbShrub; }},
      {"habit tree", [](THerbDrawing& D) { D.Habit = hbTree; }},
      {"habit climber", [](THerbDrawing& D) { D.Habit = hbClimber; }},
      {"habit bulb", [](THerbDrawing& D) { D.Habit = hbBulb; }},
      {"leaf pinnate", [](THerbDrawing& D) { D.LeafShape = lsPinnate; }},
      {"leaf linear", [](THerbDrawing& D) { D.LeafShape = lsLinear; }},
      {"leaves alternate", [](THerbDrawing& D) { D.LeafArrangement = laAlternate; }},
      {"flower umbel", [](THerbDrawing& D) { D.FlowerShape = fsUmbel; }},
      {"flower composite", [](THerbDrawing& D) { D.FlowerShape = fsComposite; }},
      {"flower bell", [](THerbDrawing& D) { D.FlowerShape = fsBell; }},
      {"flower spathe", [](THerbDrawing& D) { D.FlowerShape = fsSpathe; }},
      {"fruit pod", [](THerbDrawing& D) { D.Fruit = frPod; }},
      {"taller", [](THerbDrawing& D) { D.HeightCm = 150; }},
      {"creeping", [](THerbDrawing& D) { D.HeightCm = 10; }},
      {"habit spike", [](THerbDrawing& D) { D.Habit = hbSpike; }},
      {"habit epiphyte", [](THerbDrawing& D) { D.Habit = hbEpiphyte; }},
      {"habit horsetail", [](THerbDrawing& D) { D.Habit = hbHorsetail; }},
      {"leaf filiform", [](THerbDrawing& D) { D.LeafShape = lsFiliform; }},
      {"leaf trifoliate", [](THerbDrawing& D) { D.LeafShape = lsTrifoliate; }},
      {"leaf margin serrate", [](THerbDrawing& D) { D.LeafMargin = lmSerrate; }},
      {"leaf margin crenate", [](THerbDrawing& D) { D.LeafMargin = lmCrenate; }},
      {"fruit schizocarp", [](THerbDrawing& D) { D.Fruit = frSchizocarp; }},
      {"fruit pappus", [](THerbDrawing& D) { D.Fruit = frPappus; }},
      {"fruit cob", [](THerbDrawing& D) { D.Fruit = frCob; }},
      {"fruit aril", [](THerbDrawing& D) { D.Fruit = frAril; }},
      {"fruit shape crescent", [](THerbDrawing& D) { D.FruitShape = fhCrescent; D.Fruit = frSchizocarp; }},
      {"inflorescence whorls", [](THerbDrawing& D) { D.Inflorescence = ifWhorls; }},
      {"inflorescence axillary", [](THerbDrawing& D) { D.Inflorescence = ifAxillary; }},
      {"inflorescence corymb", [](THerbDrawing& D) { D.Inflorescence = ifCorymb; }},
      {"inflorescence one-sided spike", [](THerbDrawing& D) { D.Inflorescence = ifOneSidedSpike; }},
      {"flowers before leaves", [](THerbDrawing& D) { D.FlowersBeforeLeaves = true; }},
  };
  THerbSource Base = Herb();
  QImage BaseA = DrawHabit(Base);
  for (Case const& C : Cases) {
    THerbSource Changed = Base;
    C.Change(Changed.Drawing);
    EXPECT_GT(FormDifference(Base, Changed), 0.01) << C.Trait;
  }
  // A new colour alone leaves the form in place: the measure sees shape, not hue.
  THerbSource Recoloured = Base;
  Recoloured.Drawing.FlowerColor = {0xd0, 0x50, 0x50};
  EXPECT_LT(InkDifference(BaseA, DrawHabit(Recoloured)), 0.005);
}

// Pairs that differ only in the trait that tells them apart in the field.
TEST_F(HerbPicture, LookAlikeTraitsChangeTheForm) {
  struct Case {
    char const* Pair;
    void (*First)(THerbDrawing&);
    void (*Second)(THerbDrawing&);
  } const Cases[] = {
      {"dill and fennel fruit", [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhFlat; },
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhOblong; }},
      {"anise and caraway fruit", [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhPear; },
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhCrescent; }},
      {"white and black mustard pods", [](THerbDrawing& D) { D.Fruit = frPod; D.FruitShape = fhBeaked; },
       [](THerbDrawing& D) { D.Fruit = frPod; D.FruitShape = fhOblong; }},
      {"chamomile and yarrow heads", [](THerbDrawing& D) { D.FlowerShape = fsComposite; D.CenterColor = TRgb{0xf2, 0xc2, 0x1a}; D.Inflorescence = ifSolitary; },
       [](THerbDrawing& D) { D.FlowerShape = fsComposite; D.CenterColor = TRgb{0xf2, 0xc2, 0x1a}; D.Inflorescence = ifCorymb; D.Petals = 5; }},
      {"poppy with four petals", [](THerbDrawing& D) { D.FlowerShape = fsCup; },
       [](THerbDrawing& D) { D.FlowerShape = fsCup; D.Petals = 4; }},
      {"crown round and weeping", [](THerbDrawing& D) { D.Habit = hbTree; D.Crown = crRound; },
       [](THerbDrawing& D) { D.Habit = hbTree; D.Crown = crWeeping; }},
      {"yew's aril and a berry", [](THerbDrawing& D) { D.Fruit = frBerry; },
       [](THerbDrawing& D) { D.Fruit = frAril; }},
      {"snowdrop's single nodding bell and summer snowflake's cluster",
       [](THerbDrawing& D) { D.Habit = hbBulb; D.HeightCm = 15; D.FlowerShape = fsBell; D.FlowerSizeMm = 40; },
       [](THerbDrawing& D) { D.Habit = hbBulb; D.HeightCm = 15; D.FlowerShape = fsBell; D.FlowerSizeMm = 40; D.Inflorescence = ifSolitary; }},
      {"herb Paris' single berry and bilberry's cluster", [](THerbDrawing& D) { D.Fruit = frBerry; },
       [](THerbDrawing& D) { D.Fruit = frBerry; D.Inflorescence = ifSolitary; }},
  };
  for (Case const& C : Cases) {
    THerbSource A = Herb(), B = Herb();
    C.First(A.Drawing);
    C.Second(B.Drawing);
    EXPECT_GT(FormDifference(A, B), 0.01) << C.Pair;
  }
}

// Whorled leaves under a solitary flower or an umbel form one whorl near the top of
// an unbranched stem (herb Paris, ginseng): no leaf in the lower third of the habit,
// where whorls along the stem (woodruff) have them.
TEST_F(HerbPicture, ASolitaryFlowerOverWhorledLeavesHasOneWhorlAtTheTop) {
  auto LowerLeafPixels = [](QImage const& Image) {
    int N = 0;
    for (int Y = Image.height() * 2 / 3; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X) {
        QColor C = Image.pixelColor(X, Y);
        N += C.blue() > 150 && C.red() < 90 && C.green() < 90;
      }
    return N;
  };
  THerbSource H = Herb();
  H.Drawing.LeafArrangement = laWhorled;
  H.Drawing.LeafColor = {0x10, 0x20, 0xf0};
  H.Drawing.HeightCm = 30;
  EXPECT_GT(LowerLeafPixels(DrawHabit(H)), 100);
  for (TInflorescence Kind : {ifSolitary, ifUmbel}) {
    H.Drawing.Inflorescence = Kind;
    EXPECT_LT(LowerLeafPixels(DrawHabit(H)), 5) << InflorescenceNames()[Kind];
  }
}

// A plant that flowers before its leaves shows no leaf in the habit picture, while
// the plate still has its leaf; with the flag off the habit shows leaves.
TEST_F(HerbPicture, FlowersBeforeLeavesLeaveTheHabitLeafless) {
  auto LeafPixels = [](QImage const& Image) {
    int N = 0;
    for (int Y = 0; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X) {
        QColor C = Image.pixelColor(X, Y);
        N += C.blue() > 150 && C.red() < 90 && C.green() < 90;
      }
    return N;
  };
  for (THabit Habit : {hbHerb, hbRosette, hbBulb, hbTree, hbShrub}) {
    THerbSource H = Herb();
    H.Drawing.Habit = Habit;
    H.Drawing.LeafColor = {0x10, 0x20, 0xf0};
    H.Drawing.LeafArrangement = Habit == hbRosette || Habit == hbBulb ? laBasal : laOpposite;
    EXPECT_GT(LeafPixels(DrawHabit(H)), 200) << HabitNames()[Habit];
    H.Drawing.FlowersBeforeLeaves = true;
    EXPECT_LT(LeafPixels(DrawHabit(H)), 20) << HabitNames()[Habit];
    EXPECT_GT(LeafPixels(DrawPlate(H)), 200) << HabitNames()[Habit];
  }
}

TEST_F(HerbPicture, EveryVocabularyWordDraws) {
  // Every habit, with a spread of leaf, flower, fruit and part words, yields
  // pictures with a fair share of ink on the paper.
  THerbSource H = Herb();
  for (std::size_t Habit = 0; Habit < HabitNames().size(); ++Habit)
    for (std::size_t Shape = 0; Shape < FlowerShapeNames().size(); Shape += 3) {
      H.Drawing.Habit = static_cast<THabit>(Habit);
      H.Drawing.FlowerShape = static_cast<TFlowerShape>(Shape);
      H.Drawing.LeafShape = static_cast<TLeafShape>((Habit + Shape) % LeafShapeNames().size());
      H.Drawing.Fruit = static_cast<TFruit>((Habit * 3 + Shape) % FruitNames().size());
      H.Drawing.PartsUsed = {static_cast<TPartUsed>((Habit + Shape) % PartUsedNames().size())};
      for (TPictureKind Kind : {pkHabit, pkPlate}) {
        auto Ink = HerbPicture::Ink(DrawPicture(H, Kind));
        double Share = std::count(Ink.begin(), Ink.end(), true) / static_cast<double>(Ink.size());
        EXPECT_GT(Share, 0.02) << HabitNames()[Habit] << " " << FlowerShapeNames()[Shape] << " kind " << int(Kind);
      }
    }
}

TEST_F(HerbPicture, CheckPictureFileFindsWrongFormatSizeAndBytes) {
  auto Dir = std::filesystem::temp_directory_path() / ("herbpicture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  auto Write = [&](char const* Name, QByteArray const& Bytes) {
    QFile F(QString::fromStdString((Dir / Name).string()));
    EXPECT_TRUE(F.open(QIODevice::WriteOnly));
    F.write(Bytes);
    return Dir / Name;
  };
  THerbSource H = Herb();
  QImage Habit = DrawHabit(H);
  EXPECT_EQ(CheckPictureFile(Write("good-a.jpg", EncodePicture(Habit, pkHabit)), pkHabit), "");
  EXPECT_EQ(CheckPictureFile(Write("good-b.png", EncodePicture(DrawPlate(H), pkPlate)), pkPlate), "");
  EXPECT_THAT(CheckPictureFile(Write("png-a.jpg", EncodePicture(Habit, pkPlate)), pkHabit),
              HasSubstr("picture is not jpeg (found \"png\")"));
  EXPECT_THAT(CheckPictureFile(Write("big-b.png", EncodePicture(Habit.scaled(400, 300), pkPlate)), pkPlate),
              HasSubstr("picture is 400 x 300, at most 300 x 300"));
  QByteArray Cut = EncodePicture(Habit, pkPlate).left(200);
  EXPECT_THAT(CheckPictureFile(Write("cut-b.png", Cut), pkPlate), HasSubstr("does not decode"));
  EXPECT_EQ(CheckPictureFile(Dir / "gone-a.jpg", pkHabit), "picture is missing");
  std::filesystem::remove_all(Dir);
}

TEST_F(HerbPicture, ContactSheetHoldsBothPicturesOfEveryHerbInRows) {
  std::vector<THerbSource> Herbs(5, Herb());
  QImage Sheet = DrawContactSheet(Herbs, 2);
  EXPECT_EQ(Sheet.width(), 2 * (2 * KPictureSide + 12));
  EXPECT_EQ(Sheet.height(), 3 * (KPictureSide + 26));
  // the first herb's habit picture sits at the top left corner, unscaled
  QImage Habit = DrawHabit(Herbs[0]);
  EXPECT_EQ(Sheet.copy(0, 0, KPictureSide, KPictureSide), Habit.convertToFormat(Sheet.format()));
}
