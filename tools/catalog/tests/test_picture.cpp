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
  // Drawing with Qt needs a QGuiApplication, and only one may exist in the process, so one is made
  // on the first suite's setup and kept until exit. The "offscreen" platform lets the tests draw
  // without a display, and the last argument 0 keeps any platform already set in the environment.
  static void SetUpTestSuite() {
    if (!QGuiApplication::instance()) {
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      // Qt requires argc and argv to stay valid for the whole life of the application object, so
      // they are static like App itself.
      static int Argc = 1;
      static char Name[] = "catalog_test_picture";
      static char* Argv[] = {Name, nullptr};
      static QGuiApplication App(Argc, Argv);
    }
  }

  // The base herb every test starts from, with its drawing traits set; tests copy it and change
  // one or two traits, so any difference in the pictures comes from those changes alone.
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
    // Pixels are pushed row by row, so two images of the same size give vectors whose entries
    // match pixel for pixel.
    std::vector<bool> Out;
    for (int Y = 0; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X) {
        QColor C = Image.pixelColor(X, Y);
        // A pixel is ink if it is dark (lightness under 200 of 255) or strongly coloured
        // (saturation over 90), so pale paper counts as none; a light grey of lightness 230 and
        // saturation 10 is paper, pure red at lightness 127 is ink.
        Out.push_back(C.lightness() < 200 || C.saturation() > 90);
      }
    return Out;
  }

  // The share of pixels whose ink state differs, from 0 to 1; both images must be the same size,
  // since B's vector is read with A's length. For example, in a 300 x 300 image 900 flipped pixels
  // give 0.01, the threshold the trait tests use.
  static double InkDifference(QImage const& A, QImage const& B) {
    auto Ia = Ink(A), Ib = Ink(B);
    std::size_t Diff = 0;
    for (std::size_t I = 0; I < Ia.size(); ++I) Diff += Ia[I] != Ib[I];
    return static_cast<double>(Diff) / Ia.size();
  }

  // The share of changed ink over the habit picture or over one of the plate's four
  // figures, whichever is larger: a fruit or a leaf margin fills only its figure.
  static double FormDifference(THerbSource const& A, THerbSource const& B) {
    // Each plate quarter is measured on its own because a change that fills one figure would be
    // diluted to a quarter of its share over the whole plate.
    double Most = InkDifference(DrawHabit(A), DrawHabit(B));
    QImage PlateA = DrawPlate(A), PlateB = DrawPlate(B);
    // The plate is split into four equal squares of side KPictureSide / 2, corners at 0 and Half
    // on each axis.
    int Half = KPictureSide / 2;
    for (QPoint Corner : {QPoint(0, 0), QPoint(Half, 0), QPoint(0, Half), QPoint(Half, Half)})
      Most = std::max(Most, InkDifference(PlateA.copy(QRect(Corner, QSize(Half, Half))),
                                          PlateB.copy(QRect(Corner, QSize(Half, Half)))));
    return Most;
  }
};

}  // namespace

// Each picture kind is encoded and read back from memory, so the format is detected from the bytes
// themselves, with no file name to go by.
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
  // The habit picture ends in "-a.jpg" and the plate in "-b.png", the names the catalogue build
  // looks up in the pictures directory.
  EXPECT_EQ(PictureFileName("kamilla", pkHabit), "kamilla-a.jpg");
  EXPECT_EQ(PictureFileName("kamilla", pkPlate), "kamilla-b.png");
}

// Drawing the same herb twice must give identical pixels; a different headword with the same
// traits must give a different habit, so the habit picture depends on the name as well as the
// traits.
TEST_F(HerbPicture, SameHerbSamePictureOtherNameOtherPicture) {
  THerbSource H = Herb();
  EXPECT_EQ(DrawHabit(H), DrawHabit(H));
  EXPECT_EQ(DrawPlate(H), DrawPlate(H));
  THerbSource Other = H;
  Other.Nev.Text = "Muskotályzsálya";
  EXPECT_NE(DrawHabit(H), DrawHabit(Other));
}

// Each case names a trait and a function that changes it; the lambdas capture nothing, so they
// convert to plain function pointers.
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
      {"stem spotted", [](THerbDrawing& D) { D.StemMarks = mkSpotted; }},
      {"stem hairy", [](THerbDrawing& D) { D.StemMarks = mkHairy; }},
      {"leaves spotted", [](THerbDrawing& D) { D.LeafMarks = mkSpotted; }},
      {"leaf sagittate", [](THerbDrawing& D) { D.LeafShape = lsSagittate; }},
      {"two leaf pairs", [](THerbDrawing& D) { D.LeafCount = 2; }},
      {"fruit follicle", [](THerbDrawing& D) { D.Fruit = frFollicle; }},
      {"fruit pome", [](THerbDrawing& D) { D.Fruit = frPome; }},
      {"fruit sclerotium", [](THerbDrawing& D) { D.Fruit = frSclerotium; }},
      {"habit clubmoss", [](THerbDrawing& D) { D.Habit = hbClubmoss; }},
  };
  // BaseA serves only the colour check below; FormDifference draws both pictures again for every
  // case.
  THerbSource Base = Herb();
  QImage BaseA = DrawHabit(Base);
  for (Case const& C : Cases) {
    THerbSource Changed = Base;
    C.Change(Changed.Drawing);
    // One trait changed from the base must flip more than 1% of the pixels in the habit picture or
    // in one plate figure.
    EXPECT_GT(FormDifference(Base, Changed), 0.01) << C.Trait;
  }
  // A new colour alone leaves the form in place: the measure sees shape, not hue.
  THerbSource Recoloured = Base;
  // Only the flower colour changes; the habit's ink must move on fewer than 0.5% of its pixels, so
  // a colour change alone never passes the 0.01 form test.
  Recoloured.Drawing.FlowerColor = {0xd0, 0x50, 0x50};
  EXPECT_LT(InkDifference(BaseA, DrawHabit(Recoloured)), 0.005);
}

// Pairs that differ only in the trait that tells them apart in the field.
TEST_F(HerbPicture, LookAlikeTraitsChangeTheForm) {
  // Each pair applies its two functions to separate fresh copies of the base herb, so the two
  // drawings differ only in what the functions set differently.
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
      // the carrot family: bracteoles, leaflets, stem marks and fruits
      {"hemlock's short and fool's parsley's hanging bracteoles",
       [](THerbDrawing& D) { D.FlowerShape = fsUmbel; D.Inflorescence = ifCompoundUmbel; D.Bracteoles = brShort; },
       [](THerbDrawing& D) { D.FlowerShape = fsUmbel; D.Inflorescence = ifCompoundUmbel; D.Bracteoles = brHanging; }},
      {"wild carrot's pinnatifid bracts", [](THerbDrawing& D) { D.FlowerShape = fsUmbel; D.Inflorescence = ifCompoundUmbel; },
       [](THerbDrawing& D) { D.FlowerShape = fsUmbel; D.Inflorescence = ifCompoundUmbel; D.Bracts = brPinnatifid; }},
      {"parsley's wedge and cowbane's lanceolate leaflets",
       [](THerbDrawing& D) { D.LeafShape = lsBipinnate; D.Leaflets = ltWedge; },
       [](THerbDrawing& D) { D.LeafShape = lsBipinnate; D.Leaflets = ltLanceolate; }},
      {"hemlock's fine and fool's parsley's linear leaflets",
       [](THerbDrawing& D) { D.LeafShape = lsBipinnate; D.Leaflets = ltFine; },
       [](THerbDrawing& D) { D.LeafShape = lsBipinnate; D.Leaflets = ltLinear; }},
      {"hemlock's wavy and fool's parsley's ribbed fruit",
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhWavy; },
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhRibbed; }},
      {"chervil's beaked fruit and coriander's globe",
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhRound; },
       [](THerbDrawing& D) { D.Fruit = frSchizocarp; D.FruitShape = fhBeaked; }},
      // roots and what grows underground
      {"a tap root and cowbane's chambered stock",
       [](THerbDrawing& D) { D.PartsUsed = {puRoot}; D.RootShape = rsTaproot; },
       [](THerbDrawing& D) { D.PartsUsed = {puRoot}; D.RootShape = rsChambered; }},
      {"a rhizome and white hellebore's tuft of cords",
       [](THerbDrawing& D) { D.PartsUsed = {puRhizome}; },
       [](THerbDrawing& D) { D.PartsUsed = {puRhizome}; D.RootShape = rsFibrous; }},
      {"monkshood's tubers and a forked root",
       [](THerbDrawing& D) { D.PartsUsed = {puRoot}; D.RootShape = rsForked; },
       [](THerbDrawing& D) { D.PartsUsed = {puRoot}; D.RootShape = rsTuberous; }},
      {"a bulb and meadow saffron's corm", [](THerbDrawing& D) { D.PartsUsed = {puBulb}; },
       [](THerbDrawing& D) { D.PartsUsed = {puBulb}; D.RootShape = rsCorm; }},
      // berries: deadly nightshade's star and bilberry's crown, lily of the valley's raceme
      {"a single berry with and without its star-shaped calyx",
       [](THerbDrawing& D) { D.Fruit = frBerry; D.Inflorescence = ifSolitary; },
       [](THerbDrawing& D) { D.Fruit = frBerry; D.Inflorescence = ifSolitary; D.Calyx = cxStar; }},
      {"a single berry and berries along a raceme",
       [](THerbDrawing& D) { D.Fruit = frBerry; D.Inflorescence = ifSolitary; },
       [](THerbDrawing& D) { D.Fruit = frBerry; D.Inflorescence = ifRaceme; }},
      // bells: snowdrop and spring snowflake
      {"snowdrop's three tepals and spring snowflake's six",
       [](THerbDrawing& D) { D.FlowerShape = fsBell; D.Petals = 3; D.CenterColor = TRgb{0x5a, 0xa0, 0x4a}; },
       [](THerbDrawing& D) { D.FlowerShape = fsBell; D.Petals = 6; D.CenterColor = TRgb{0x5a, 0xa0, 0x4a}; }},
      // capsules and seeds: thornapple, horse-chestnut, castor
      {"horse-chestnut's husk and thornapple's four valves",
       [](THerbDrawing& D) { D.Fruit = frCapsule; D.FruitShape = fhSpiny; },
       [](THerbDrawing& D) { D.Fruit = frCapsule; D.FruitShape = fhSpiny; D.Seeds = sdMany; }},
      {"plain and mottled seeds",
       [](THerbDrawing& D) { D.Fruit = frCapsule; D.FruitShape = fhSpiny; D.PartsUsed = {puSeed}; },
       [](THerbDrawing& D) { D.Fruit = frCapsule; D.FruitShape = fhSpiny; D.PartsUsed = {puSeed}; D.SeedPattern = spMottled; }},
      // dry fruits that split, and a pear that is no rose hip
      {"a legume and follicles", [](THerbDrawing& D) { D.Fruit = frPod; }, [](THerbDrawing& D) { D.Fruit = frFollicle; }},
      {"oleander's pair and marsh marigold's star of follicles",
       [](THerbDrawing& D) { D.Fruit = frFollicle; D.FruitShape = fhOblong; },
       [](THerbDrawing& D) { D.Fruit = frFollicle; D.FruitShape = fhFlat; }},
      {"a rose hip and a pear", [](THerbDrawing& D) { D.Fruit = frHip; },
       [](THerbDrawing& D) { D.Fruit = frPome; D.FruitShape = fhPear; }},
      {"catkins and beech's stalked heads", [](THerbDrawing& D) { D.FlowerShape = fsCatkin; D.Habit = hbTree; },
       [](THerbDrawing& D) { D.FlowerShape = fsCatkin; D.Habit = hbTree; D.Inflorescence = ifHead; }},
      {"a rosette and lily of the valley's two sheathing leaves",
       [](THerbDrawing& D) { D.LeafArrangement = laBasal; D.FlowerShape = fsBell; D.Inflorescence = ifOneSidedSpike; },
       [](THerbDrawing& D) { D.LeafArrangement = laBasal; D.FlowerShape = fsBell; D.Inflorescence = ifOneSidedSpike; D.LeafCount = 2; }},
  };
  for (Case const& C : Cases) {
    THerbSource A = Herb(), B = Herb();
    C.First(A.Drawing);
    C.Second(B.Drawing);
    // Both members of a look-alike pair must differ by more than 1% of the ink in the habit or in
    // one plate figure.
    EXPECT_GT(FormDifference(A, B), 0.01) << C.Pair;
  }
}

// Whorled leaves under a solitary flower or an umbel form one whorl near the top of
// an unbranched stem (herb Paris, ginseng): no leaf in the lower third of the habit,
// where whorls along the stem (woodruff) have them.
TEST_F(HerbPicture, ASolitaryFlowerOverWhorledLeavesHasOneWhorlAtTheTop) {
  // Counts strongly blue pixels (blue over 150, red and green under 90) in the bottom third of the
  // image; the tests paint the leaves 0x10, 0x20, 0xf0, which passes, so these pixels are leaves
  // and not stem or flowers.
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
  // With whorled leaves and the base inflorescence, whorls run down the stem and over 100 leaf
  // pixels fall in the lower third.
  EXPECT_GT(LowerLeafPixels(DrawHabit(H)), 100);
  for (TInflorescence Kind : {ifSolitary, ifUmbel}) {
    H.Drawing.Inflorescence = Kind;
    // A solitary flower or an umbel moves the whorl to the top, leaving fewer than 5 leaf pixels
    // in the lower third.
    EXPECT_LT(LowerLeafPixels(DrawHabit(H)), 5) << InflorescenceNames()[Kind];
  }
}

// A plant that flowers before its leaves shows no leaf in the habit picture, while
// the plate still has its leaf; with the flag off the habit shows leaves.
TEST_F(HerbPicture, FlowersBeforeLeavesLeaveTheHabitLeafless) {
  // The same blue leaf test as above, over the whole image.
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
    // Rosettes and bulbs get basal leaves, the other habits opposite ones, so each habit has
    // leaves where it can draw them.
    H.Drawing.LeafArrangement = Habit == hbRosette || Habit == hbBulb ? laBasal : laOpposite;
    EXPECT_GT(LeafPixels(DrawHabit(H)), 200) << HabitNames()[Habit];
    H.Drawing.FlowersBeforeLeaves = true;
    // With the flag on, the habit must drop to under 20 leaf pixels while the plate keeps over
    // 200.
    EXPECT_LT(LeafPixels(DrawHabit(H)), 20) << HabitNames()[Habit];
    EXPECT_GT(LeafPixels(DrawPlate(H)), 200) << HabitNames()[Habit];
  }
}

namespace {

// Pixels of a hue within 12 degrees of Hue, saturated and not dark, in a quarter
// of the plate (0: flower, 1: leaf, 2: fruit, 3: the part used).
int HuePixels(QImage const& Plate, int Quarter, int Hue) {
  int Half = KPictureSide / 2, N = 0;
  // Quarter 0 is top left, 1 top right, 2 bottom left, 3 bottom right; the bottom quarters leave
  // out their last 26 rows. If KPictureSide were 300, quarter 3 would be the box at (150, 150) of
  // 150 x 124 pixels.
  QRect Box(QPoint((Quarter % 2) * Half, (Quarter / 2) * Half), QSize(Half, Half - (Quarter / 2) * 26));
  for (int Y = Box.top(); Y <= Box.bottom(); ++Y)
    for (int X = Box.left(); X <= Box.right(); ++X) {
      QColor C = Plate.pixelColor(X, Y);
      // The hue distance wraps around 360 degrees: a hue of 355 against 5 gives D = 350 and a
      // distance of 10, so it counts.
      int D = std::abs(C.hsvHue() - Hue);
      // Qt gives hsvHue -1 for grey pixels, which the first test drops; saturation over 120 and
      // value over 90 (of 255) keep out pale and dark pixels.
      N += C.hsvHue() >= 0 && std::min(D, 360 - D) <= 12 && C.hsvSaturation() > 120 && C.value() > 90;
    }
  return N;
}

}  // namespace

// The bulb takes the root colour (a red onion's skin), never the flower's centre colour
// (snowdrops had green bulbs, meadow saffron a yellow corm); a root its own colour (a
// carrot's is orange).
TEST_F(HerbPicture, UndergroundPartsTakeTheRootColourNotTheFlowers) {
  THerbSource H = Herb();
  H.Drawing.Habit = hbBulb;
  H.Drawing.FlowerShape = fsBell;
  H.Drawing.CenterColor = TRgb{0x10, 0xe0, 0x10};  // green
  H.Drawing.PartsUsed = {puBulb};
  H.Drawing.Fruit = frCapsule;
  // The green centre colour (hue 120) must not tint the bulb in the part-used figure: under 20
  // green pixels there.
  EXPECT_LT(HuePixels(DrawPlate(H), 3, 120), 20);
  H.Drawing.RootColor = TRgb{0xe0, 0x10, 0xe0};  // magenta
  // Magenta 0xe0, 0x10, 0xe0 has hue 300, so over 500 pixels of it show that the root colour was
  // used, for a bulb here and for a corm next.
  EXPECT_GT(HuePixels(DrawPlate(H), 3, 300), 500);
  H.Drawing.RootShape = rsCorm;
  EXPECT_GT(HuePixels(DrawPlate(H), 3, 300), 500);
  H.Drawing.PartsUsed = {puRoot};
  H.Drawing.RootShape = rsTaproot;
  H.Drawing.RootColor = TRgb{0xe8, 0x74, 0x1c};  // orange
  // Orange 0xe8, 0x74, 0x1c has hue 60 * (0x74 - 0x1c) / (0xe8 - 0x1c) = 60 * 88 / 204, about 26,
  // within 12 degrees of 24.
  EXPECT_GT(HuePixels(DrawPlate(H), 3, 24), 300);
}

// A bell draws its centre colour: on the tips of separate tepals (spring snowflake),
// as the mark on a snowdrop's inner cup, or in the throat of a bell of one piece.
TEST_F(HerbPicture, ABellShowsItsCentreColour) {
  THerbSource H = Herb();
  H.Drawing.FlowerShape = fsBell;
  H.Drawing.FlowerColor = {0xfa, 0xfa, 0xf6};
  // A near white bell with no centre colour set shows almost no green in the flower quarter, so
  // green found later comes from the centre colour.
  EXPECT_LT(HuePixels(DrawPlate(H), 0, 120), 5);
  H.Drawing.CenterColor = TRgb{0x10, 0xc0, 0x10};
  for (int Petals : {0, 3, 6}) {
    H.Drawing.Petals = Petals;
    // Each petal count, 0, 3 and 6, must show over 40 pixels of the green centre colour in the
    // flower quarter.
    EXPECT_GT(HuePixels(DrawPlate(H), 0, 120), 40) << Petals;
  }
}

// Veins lie inside the blade, where the ink measure sees no change: the leaf figure's
// pixels must change instead, for each venation against the midrib with side veins.
TEST_F(HerbPicture, EachVenationDrawsItsOwnVeins) {
  // Counts pixels of the top right quarter, the leaf figure, whose summed red, green and blue
  // difference exceeds 40, a change of colour inside the blade that the ink measure cannot see.
  auto Changed = [](QImage const& A, QImage const& B) {
    int Half = KPictureSide / 2, N = 0;
    for (int Y = 0; Y < Half; ++Y)
      for (int X = Half; X < KPictureSide; ++X) {
        QColor Ca = A.pixelColor(X, Y), Cb = B.pixelColor(X, Y);
        N += std::abs(Ca.red() - Cb.red()) + std::abs(Ca.green() - Cb.green()) + std::abs(Ca.blue() - Cb.blue()) > 40;
      }
    return N;
  };
  THerbSource Base = Herb();
  QImage Pinnate = DrawPlate(Base);
  for (TVenation Venation : {vnParallel, vnPleated, vnNet}) {
    THerbSource H = Base;
    H.Drawing.Venation = Venation;
    // Each other venation must change over 150 pixels of the leaf figure against the base herb's
    // plate.
    EXPECT_GT(Changed(Pinnate, DrawPlate(H)), 150) << VenationNames()[Venation];
  }
}

TEST_F(HerbPicture, EveryVocabularyWordDraws) {
  // Every habit, with a spread of leaf, flower, fruit and part words, yields
  // pictures with a fair share of ink on the paper.
  THerbSource H = Herb();
  // Every habit is drawn, with every third flower shape; leaf shape, fruit and part used are
  // picked by sums taken modulo the size of each name list, so the combinations vary. The casts
  // assume each enum runs from 0 in the order of its name list. For example, habit 2 with shape 3
  // takes leaf shape 5, fruit 9 and part 5, each modulo its list's size.
  for (std::size_t Habit = 0; Habit < HabitNames().size(); ++Habit)
    for (std::size_t Shape = 0; Shape < FlowerShapeNames().size(); Shape += 3) {
      H.Drawing.Habit = static_cast<THabit>(Habit);
      H.Drawing.FlowerShape = static_cast<TFlowerShape>(Shape);
      H.Drawing.LeafShape = static_cast<TLeafShape>((Habit + Shape) % LeafShapeNames().size());
      H.Drawing.Fruit = static_cast<TFruit>((Habit * 3 + Shape) % FruitNames().size());
      H.Drawing.PartsUsed = {static_cast<TPartUsed>((Habit + Shape) % PartUsedNames().size())};
      for (TPictureKind Kind : {pkHabit, pkPlate}) {
        // The fixture's Ink must be named in full: an unqualified Ink here would refer to the
        // local variable being declared.
        auto Ink = HerbPicture::Ink(DrawPicture(H, Kind));
        double Share = std::count(Ink.begin(), Ink.end(), true) / static_cast<double>(Ink.size());
        // At least 2% of the pixels must be ink, so no combination draws an almost empty picture.
        EXPECT_GT(Share, 0.02) << HabitNames()[Habit] << " " << FlowerShapeNames()[Shape] << " kind " << int(Kind);
      }
    }
}

TEST_F(HerbPicture, CheckPictureFileFindsWrongFormatSizeAndBytes) {
  // A directory per process id keeps parallel runs from writing each other's files.
  auto Dir = std::filesystem::temp_directory_path() / ("herbpicture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  // The QFile closes when the lambda returns, so the bytes are on disk before CheckPictureFile
  // reads them.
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
  // PNG bytes under a ".jpg" name are refused, so the check reads the format from the content.
  EXPECT_THAT(CheckPictureFile(Write("png-a.jpg", EncodePicture(Habit, pkPlate)), pkHabit),
              HasSubstr("picture is not jpeg (found \"png\")"));
  EXPECT_THAT(CheckPictureFile(Write("big-b.png", EncodePicture(Habit.scaled(400, 300), pkPlate)), pkPlate),
              HasSubstr("picture is 400 x 300, at most 300 x 300"));
  // The first 200 bytes of a valid PNG keep its header but cannot decode to a whole picture.
  QByteArray Cut = EncodePicture(Habit, pkPlate).left(200);
  EXPECT_THAT(CheckPictureFile(Write("cut-b.png", Cut), pkPlate), HasSubstr("does not decode"));
  // A missing file gives exactly this message and nothing more.
  EXPECT_EQ(CheckPictureFile(Dir / "gone-a.jpg", pkHabit), "picture is missing");
  std::filesystem::remove_all(Dir);
}

TEST_F(HerbPicture, ContactSheetHoldsBothPicturesOfEveryHerbInRows) {
  // Five herbs in two columns need three rows, the last holding one herb.
  std::vector<THerbSource> Herbs(5, Herb());
  QImage Sheet = DrawContactSheet(Herbs, 2);
  // Each column holds two pictures side by side plus 12 pixels, and each row one picture height
  // plus 26 pixels; if KPictureSide were 300, the sheet would be 1224 x 978.
  EXPECT_EQ(Sheet.width(), 2 * (2 * KPictureSide + 12));
  EXPECT_EQ(Sheet.height(), 3 * (KPictureSide + 26));
  // the first herb's habit picture sits at the top left corner, unscaled
  QImage Habit = DrawHabit(Herbs[0]);
  // The habit is converted to the sheet's pixel format so the comparison is of pixel values alone.
  EXPECT_EQ(Sheet.copy(0, 0, KPictureSide, KPictureSide), Habit.convertToFormat(Sheet.format()));
}
