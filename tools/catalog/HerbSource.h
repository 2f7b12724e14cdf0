// The catalogue's source format: one TOML file per herb (data/catalog/herbs/<slug>.toml)
// with the six text columns of the catalogue table and the traits from which the
// herb's two illustrations are drawn. This layer only reads and checks the shape of
// a file (fields present, types, vocabularies, colours); the language and column
// checks live in HerbRules.h. It relies on toml++ for the TOML syntax.
//
// Thread safety: the functions are pure; results are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

// New words are appended so that the values of the older ones stay put.
enum THabit : std::uint8_t {
  hbHerb, hbShrub, hbTree, hbClimber, hbGrass, hbRosette, hbFern, hbLichen, hbBulb,
  hbSpike, hbEpiphyte, hbHorsetail, hbClubmoss
};
enum TLeafShape : std::uint8_t {
  lsLinear, lsLanceolate, lsOvate, lsElliptic, lsCordate, lsRound, lsPalmate, lsLobed,
  lsPinnate, lsBipinnate, lsNeedle, lsScale, lsNone, lsFiliform, lsTrifoliate, lsSagittate
};
enum TLeafArrangement : std::uint8_t { laAlternate, laOpposite, laWhorled, laBasal };
enum TFlowerShape : std::uint8_t {
  fsComposite, fsUmbel, fsSpike, fsRaceme, fsBell, fsCross, fsLipped, fsStar, fsRose,
  fsPea, fsCatkin, fsTubular, fsCup, fsNone, fsSpathe
};
enum TFruit : std::uint8_t {
  frBerry, frDrupe, frCapsule, frNut, frPod, frCone, frAchene, frSamara, frHip, frNone,
  frSchizocarp, frPappus, frCob, frAril, frFollicle, frPome, frSclerotium
};
// The optional traits: how the flowers stand together, the edge of the leaf, the
// outline of the fruit and the silhouette of a woody plant's crown.
enum TInflorescence : std::uint8_t {
  ifSolitary, ifUmbel, ifCompoundUmbel, ifHead, ifCorymb, ifRaceme, ifSpike, ifOneSidedSpike,
  ifWhorls, ifAxillary, ifPanicle, ifPaired
};
enum TLeafMargin : std::uint8_t { lmEntire, lmSerrate, lmDentate, lmCrenate, lmSpiny };
enum TFruitShape : std::uint8_t {
  fhRound, fhOval, fhOblong, fhPear, fhCrescent, fhFlat, fhBeaked, fhSpiny, fhCrowned, fhWavy,
  fhRibbed
};
enum TCrown : std::uint8_t { crRound, crConical, crColumnar, crSpreading, crWeeping };
// The traits that tell look-alikes apart: marks on the stem or the leaves, the bracts
// under an umbel and its umbellets, the outline of a compound leaf's leaflets, the
// veins of a blade, the calyx that stays with the fruit, the seeds in the fruit and
// the form of what grows underground.
enum TMarks : std::uint8_t { mkNone, mkSpotted, mkHairy, mkFlushed };
enum TBracts : std::uint8_t { brNone, brShort, brHanging, brPinnatifid };
enum TLeaflets : std::uint8_t { ltToothed, ltWedge, ltLanceolate, ltFine, ltLinear };
enum TVenation : std::uint8_t { vnPinnate, vnParallel, vnPleated, vnNet };
enum TCalyx : std::uint8_t { cxNone, cxStar, cxCrown };
enum TSeeds : std::uint8_t { sdUsual, sdFew, sdMany };
enum TSeedPattern : std::uint8_t { spPlain, spMottled };
enum TRootShape : std::uint8_t {
  rsUsual, rsTaproot, rsForked, rsRhizome, rsChambered, rsTuberous, rsFibrous, rsCorm
};
enum TPartUsed : std::uint8_t {
  puFlower, puLeaf, puHerb, puRoot, puRhizome, puBulb, puFruit, puSeed, puBark, puBud,
  puResin, puWhole
};

// The words a source file uses for each vocabulary, indexed by the enum value.
std::vector<std::string_view> const& HabitNames();
std::vector<std::string_view> const& LeafShapeNames();
std::vector<std::string_view> const& LeafArrangementNames();
std::vector<std::string_view> const& FlowerShapeNames();
std::vector<std::string_view> const& FruitNames();
std::vector<std::string_view> const& PartUsedNames();
std::vector<std::string_view> const& InflorescenceNames();
std::vector<std::string_view> const& LeafMarginNames();
std::vector<std::string_view> const& FruitShapeNames();
std::vector<std::string_view> const& CrownNames();
std::vector<std::string_view> const& StemMarkNames();  // none, spotted, hairy, flushed
std::vector<std::string_view> const& LeafMarkNames();  // none, spotted (the same values)
std::vector<std::string_view> const& BractNames();     // none, short, hanging, pinnatifid
std::vector<std::string_view> const& LeafletNames();
std::vector<std::string_view> const& VenationNames();
std::vector<std::string_view> const& CalyxNames();
std::vector<std::string_view> const& SeedsNames();
std::vector<std::string_view> const& SeedPatternNames();
std::vector<std::string_view> const& RootShapeNames();

// The range of `petals`: a count outside it is a typo, not a flower.
inline constexpr int KMinPetals = 3, KMaxPetals = 12;
// The range of `leaf_count`: the leaves of a few-leaved herb or its leaf pairs.
inline constexpr int KMinLeafCount = 1, KMaxLeafCount = 12;

struct TRgb {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(TRgb const&) const = default;
};

// Parses "#rrggbb" (either case); nothing for any other text.
std::optional<TRgb> ParseRgb(std::string_view Text);

struct THerbDrawing {
  THabit Habit = hbHerb;
  int HeightCm = 0;
  TRgb StemColor;
  TLeafShape LeafShape = lsNone;
  TLeafArrangement LeafArrangement = laAlternate;
  TRgb LeafColor;
  TFlowerShape FlowerShape = fsNone;
  TRgb FlowerColor;
  std::optional<TRgb> CenterColor;
  int FlowerSizeMm = 0;
  TFruit Fruit = frNone;
  std::optional<TRgb> FruitColor;
  std::vector<TPartUsed> PartsUsed;
  // Optional traits; when absent the drawing follows from the required ones.
  std::optional<TInflorescence> Inflorescence;
  TLeafMargin LeafMargin = lmEntire;
  int Petals = 0;  // 0: as many as the flower shape usually has
  std::optional<TFruitShape> FruitShape;
  std::optional<TRgb> SeedColor;
  std::optional<TCrown> Crown;
  bool FlowersBeforeLeaves = false;  // the plant flowers while still leafless
  TMarks StemMarks = mkNone;
  TMarks LeafMarks = mkNone;
  std::optional<TRgb> MarkColor;   // the colour of spots or of a flushed stem
  TBracts Bracts = brNone;         // under the whole umbel
  TBracts Bracteoles = brNone;     // under each umbellet
  TLeaflets Leaflets = ltToothed;  // of pinnate and bipinnate leaves
  TVenation Venation = vnPinnate;
  TCalyx Calyx = cxNone;
  TSeeds Seeds = sdUsual;
  TSeedPattern SeedPattern = spPlain;
  std::optional<TRgb> RootColor;   // also the skin of a bulb or corm
  TRootShape RootShape = rsUsual;
  int LeafCount = 0;  // 0: as many as the habit usually has
};

// One text column as read from the file: the text with wrapped lines joined
// (a single line break becomes a space, an empty line separates paragraphs with
// one "\n") and the line of its key, for messages.
struct THerbText {
  std::string Text;
  int Line = 0;
};

struct THerbSource {
  std::filesystem::path File;
  std::string Slug;  // file name without ".toml"
  THerbText Nev, LatinNev, EgyebNevek, Leiras, Hatoanyag, Felhasznalas;
  // Not columns of the table: the botanical family (its Latin name, looked up in
  // the family list) and the herbs the texts warn it looks like, each with the
  // name the warning calls it by.
  THerbText Family;
  struct TLookalike {
    std::string Slug, Name;
  };
  std::vector<TLookalike> Lookalikes;
  int LookalikesLine = 0;
  THerbDrawing Drawing;
};

// A problem in a source file, located as "file:line" (line 0: the whole file).
struct THerbIssue {
  std::filesystem::path File;
  int Line = 0;
  std::string Message;
  std::string Format() const;
};

struct THerbLoadResult {
  std::optional<THerbSource> Herb;  // set only when Issues is empty
  std::vector<THerbIssue> Issues;
};

// Reads one source file; every missing or malformed field is reported.
THerbLoadResult LoadHerbFile(std::filesystem::path const& File);
// Same, over text already in memory (File is used for messages and the slug).
THerbLoadResult ParseHerbText(std::string_view Toml, std::filesystem::path const& File);

struct THerbCatalogue {
  std::vector<THerbSource> Herbs;  // ordered by file name
  std::vector<THerbIssue> Issues;
};

// Reads every *.toml file of a directory.
THerbCatalogue LoadHerbDirectory(std::filesystem::path const& Directory);

// One entry of the family list (data/catalog/families.toml): the family's Latin
// name, the one Hungarian name the catalogue uses for it, and the other names
// handbooks give it, which the texts must not use.
struct THerbFamily {
  std::string Latin, Name;
  std::vector<std::string> Rejected;
  int Line = 0;
};

struct THerbFamilyList {
  std::vector<THerbFamily> Families;
  std::vector<THerbIssue> Issues;
};

THerbFamilyList LoadFamilyList(std::filesystem::path const& File);
THerbFamilyList ParseFamilyList(std::string_view Toml, std::filesystem::path const& File);

// The file name stem that belongs to a headword: lower case, Hungarian accents
// removed, spaces replaced by '-'. Input and output are UTF-8.
std::string SlugOf(std::string_view Nev);

// Joins wrapped lines the way text columns are stored (see THerbText).
std::string JoinWrappedText(std::string_view Raw);

}  // namespace catalog
