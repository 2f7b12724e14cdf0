// Reads herb source files with toml++ into THerbSource records. Each field is looked
// up by name and checked for its type and vocabulary; every problem is collected with
// the line of the offending key (or of the table when the key is missing), so that a
// writer sees all faults of a file at once.
#include "HerbSource.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace catalog {
namespace {

using Names = std::vector<std::string_view>;

// Collects every fault of one TOML file instead of stopping at the first. Each getter reports a
// problem through Report and then returns a neutral default, so reading goes on and later fields
// are still checked. FIssues refers to a vector owned by the caller, which must outlive the
// reader.
class TFileReader {
 public:
  TFileReader(std::filesystem::path File, std::vector<THerbIssue>& Issues)
      : FFile(std::move(File)), FIssues(Issues) {}

  // Every issue carries this reader's file, so messages from one reader always point into the same
  // file.
  void Report(int Line, std::string Message) {
    FIssues.push_back({FFile, Line, std::move(Message)});
  }

  // Uses the start of the node's source region as recorded by toml++. For a missing key, callers
  // pass the enclosing table, so the message points at the table instead.
  static int LineOf(toml::node const& Node) {
    return static_cast<int>(Node.source().begin.line);
  }

  // A required string; the empty string is reported as missing too.
  THerbText Text(toml::table const& Table, std::string_view Key) {
    // Out keeps its default line and text when the key is missing or not a string, so callers get
    // an empty text in those cases.
    THerbText Out;
    toml::node const* Node = Table.get(Key);
    if (!Node) {
      Report(LineOf(Table), "missing field " + std::string(Key));
      return Out;
    }
    Out.Line = LineOf(*Node);
    auto const* Value = Node->as_string();
    if (!Value) {
      Report(Out.Line, std::string(Key) + " must be a string");
      return Out;
    }
    // Wrapped TOML strings are normalised before the emptiness check. A value made only of spaces
    // and newlines therefore counts as empty.
    Out.Text = JoinWrappedText(Value->get());
    if (Out.Text.empty()) Report(Out.Line, std::string(Key) + " is empty");
    return Out;
  }

  // Accepts 1 to 100000 inclusive. Zero, negatives, larger numbers and non-integers are all
  // reported and give nullopt. ReadDrawing turns that nullopt into 0.
  std::optional<int> PositiveInt(toml::table const& Table, std::string_view Key) {
    toml::node const* Node = Require(Table, Key);
    if (!Node) return std::nullopt;
    auto const* Value = Node->as_integer();
    if (!Value || Value->get() <= 0 || Value->get() > 100000) {
      Report(LineOf(*Node), std::string(Key) + " must be a positive whole number");
      return std::nullopt;
    }
    return static_cast<int>(Value->get());
  }

  // A required colour goes through Require, which reports it when absent. An optional colour that
  // is absent yields nullopt silently. A present value that is not a string gets the same
  // "#rrggbb" message as a malformed one.
  std::optional<TRgb> Color(toml::table const& Table, std::string_view Key, bool Required) {
    toml::node const* Node = Required ? Require(Table, Key) : Table.get(Key);
    if (!Node) return std::nullopt;
    auto const* Value = Node->as_string();
    std::optional<TRgb> Rgb = Value ? ParseRgb(Value->get()) : std::nullopt;
    if (!Rgb) Report(LineOf(*Node), std::string(Key) + " must be a colour written \"#rrggbb\"");
    return Rgb;
  }

  // Required vocabulary word. When the key is absent, E{} is returned, which is the enum value 0,
  // the first name in the list.
  template <class E>
  E Word(toml::table const& Table, std::string_view Key, Names const& Allowed) {
    toml::node const* Node = Require(Table, Key);
    if (!Node) return E{};
    return WordOf<E>(*Node, Key, Allowed);
  }

  // Absence gives nullopt so the caller can choose its own default through value_or. A present but
  // invalid word is reported by WordOf and comes back as E{}, not nullopt.
  template <class E>
  std::optional<E> OptionalWord(toml::table const& Table, std::string_view Key, Names const& Allowed) {
    toml::node const* Node = Table.get(Key);
    if (!Node) return std::nullopt;
    return WordOf<E>(*Node, Key, Allowed);
  }

  // An optional whole number within [Lo, Hi]; 0 when absent or out of range.
  int CountInRange(toml::table const& Table, std::string_view Key, int Lo, int Hi) {
    // The 0 result is shared by "absent" and "invalid", so callers cannot tell the two apart.
    toml::node const* Node = Table.get(Key);
    if (!Node) return 0;
    auto const* Value = Node->as_integer();
    if (!Value || Value->get() < Lo || Value->get() > Hi) {
      Report(LineOf(*Node), std::string(Key) + " must be a whole number from " + std::to_string(Lo) +
                                " to " + std::to_string(Hi));
      return 0;
    }
    return static_cast<int>(Value->get());
  }

  // An optional list of strings, each non-empty.
  std::vector<std::string> Strings(toml::table const& Table, std::string_view Key, int& Line) {
    // Line is written only when the key exists; otherwise the caller's value is left unchanged.
    std::vector<std::string> Out;
    toml::node const* Node = Table.get(Key);
    if (!Node) return Out;
    Line = LineOf(*Node);
    auto const* Array = Node->as_array();
    bool Ok = Array != nullptr;
    // When the node is not an array, Ok is already false, so the condition stops before
    // Array->size() is reached. On the first bad item the loop stops. Earlier good items stay in
    // Out, and the fault is reported once, at the array's line.
    for (std::size_t I = 0; Ok && I < Array->size(); ++I) {
      auto const* Item = (*Array)[I].as_string();
      Ok = Item && !Item->get().empty();
      if (Ok) Out.push_back(Item->get());
    }
    if (!Ok) Report(Line, std::string(Key) + " must be a list of non-empty strings");
    return Out;
  }

  bool Flag(toml::table const& Table, std::string_view Key) {
    toml::node const* Node = Table.get(Key);
    if (!Node) return false;
    if (auto const* Value = Node->as_boolean()) return Value->get();
    Report(LineOf(*Node), std::string(Key) + " must be true or false");
    return false;
  }

  // The enum value is the word's position in Allowed, so each enum's order must match its name
  // list exactly. For example, "rose" is the ninth entry of FlowerShapeNames and becomes value 8.
  template <class E>
  E WordOf(toml::node const& Node, std::string_view Key, Names const& Allowed) {
    auto const* Value = Node.as_string();
    if (Value) {
      auto It = std::find(Allowed.begin(), Allowed.end(), std::string_view(Value->get()));
      if (It != Allowed.end()) return static_cast<E>(It - Allowed.begin());
    }
    // The message lists every accepted word, joined by " | ", so the writer can see the choices.
    std::string List;
    for (auto Name : Allowed) List += (List.empty() ? "" : " | ") + std::string(Name);
    std::string Got = Value ? "\"" + Value->get() + "\"" : "a non-string value";
    Report(LineOf(Node), std::string(Key) + ": " + Got + " is not one of " + List);
    return E{};
  }

  // A missing key is reported by Require, and an empty or non-array value is reported here. In
  // both cases an empty list is returned.
  std::vector<TPartUsed> Parts(toml::table const& Table) {
    std::vector<TPartUsed> Out;
    toml::node const* Node = Require(Table, "parts_used");
    if (!Node) return Out;
    auto const* Array = Node->as_array();
    if (!Array || Array->empty()) {
      Report(LineOf(*Node), "parts_used must be a non-empty list of words");
      return Out;
    }
    for (toml::node const& Item : *Array) {
      TPartUsed Part = WordOf<TPartUsed>(Item, "parts_used", PartUsedNames());
      // A repeated part is reported but still appended. An unknown word is also appended, as E{}.
      if (std::find(Out.begin(), Out.end(), Part) != Out.end())
        Report(LineOf(Item), "parts_used names a part twice");
      Out.push_back(Part);
    }
    return Out;
  }

  // Where is appended verbatim to each message, for example " in [drawing]". Keys are compared
  // exactly, so a key in a different case counts as unknown.
  void RejectUnknownKeys(toml::table const& Table, std::initializer_list<std::string_view> Known,
                         std::string_view Where) {
    for (auto const& [Key, Node] : Table) {
      if (std::find(Known.begin(), Known.end(), Key.str()) == Known.end())
        Report(LineOf(Node), "unknown field " + std::string(Key.str()) + std::string(Where));
    }
  }

 private:
  toml::node const* Require(toml::table const& Table, std::string_view Key) {
    toml::node const* Node = Table.get(Key);
    // The message always names the key as "[drawing].key". Require is called only by the getters
    // that ReadDrawing uses.
    if (!Node) Report(LineOf(Table), "missing field [drawing]." + std::string(Key));
    return Node;
  }

  std::filesystem::path FFile;
  std::vector<THerbIssue>& FIssues;
};

// Each field reports on its own, so one bad key never hides faults in the others. Optional
// vocabulary fields fall back to fixed defaults such as lmEntire or mkNone. The key list passed to
// RejectUnknownKeys must name every key read above; a key read but left out of that list would be
// reported as unknown.
THerbDrawing ReadDrawing(TFileReader& Reader, toml::table const& Table) {
  THerbDrawing D;
  D.Habit = Reader.Word<THabit>(Table, "habit", HabitNames());
  D.HeightCm = Reader.PositiveInt(Table, "height_cm").value_or(0);
  D.StemColor = Reader.Color(Table, "stem_color", true).value_or(TRgb{});
  D.LeafShape = Reader.Word<TLeafShape>(Table, "leaf_shape", LeafShapeNames());
  D.LeafArrangement = Reader.Word<TLeafArrangement>(Table, "leaf_arrangement", LeafArrangementNames());
  D.LeafColor = Reader.Color(Table, "leaf_color", true).value_or(TRgb{});
  D.FlowerShape = Reader.Word<TFlowerShape>(Table, "flower_shape", FlowerShapeNames());
  D.FlowerColor = Reader.Color(Table, "flower_color", true).value_or(TRgb{});
  D.CenterColor = Reader.Color(Table, "center_color", false);
  D.FlowerSizeMm = Reader.PositiveInt(Table, "flower_size_mm").value_or(0);
  D.Fruit = Reader.Word<TFruit>(Table, "fruit", FruitNames());
  D.FruitColor = Reader.Color(Table, "fruit_color", false);
  D.PartsUsed = Reader.Parts(Table);
  D.Inflorescence = Reader.OptionalWord<TInflorescence>(Table, "inflorescence", InflorescenceNames());
  D.LeafMargin = Reader.OptionalWord<TLeafMargin>(Table, "leaf_margin", LeafMarginNames()).value_or(lmEntire);
  D.Petals = Reader.CountInRange(Table, "petals", KMinPetals, KMaxPetals);
  D.FruitShape = Reader.OptionalWord<TFruitShape>(Table, "fruit_shape", FruitShapeNames());
  D.SeedColor = Reader.Color(Table, "seed_color", false);
  D.Crown = Reader.OptionalWord<TCrown>(Table, "crown", CrownNames());
  D.FlowersBeforeLeaves = Reader.Flag(Table, "flowers_before_leaves");
  D.StemMarks = Reader.OptionalWord<TMarks>(Table, "stem_marks", StemMarkNames()).value_or(mkNone);
  D.LeafMarks = Reader.OptionalWord<TMarks>(Table, "leaf_marks", LeafMarkNames()).value_or(mkNone);
  D.MarkColor = Reader.Color(Table, "mark_color", false);
  D.Bracts = Reader.OptionalWord<TBracts>(Table, "bracts", BractNames()).value_or(brNone);
  D.Bracteoles = Reader.OptionalWord<TBracts>(Table, "bracteoles", BractNames()).value_or(brNone);
  D.Leaflets = Reader.OptionalWord<TLeaflets>(Table, "leaflets", LeafletNames()).value_or(ltToothed);
  D.Venation = Reader.OptionalWord<TVenation>(Table, "venation", VenationNames()).value_or(vnPinnate);
  D.Calyx = Reader.OptionalWord<TCalyx>(Table, "calyx", CalyxNames()).value_or(cxNone);
  D.Seeds = Reader.OptionalWord<TSeeds>(Table, "seeds", SeedsNames()).value_or(sdUsual);
  D.SeedPattern = Reader.OptionalWord<TSeedPattern>(Table, "seed_pattern", SeedPatternNames()).value_or(spPlain);
  D.RootColor = Reader.Color(Table, "root_color", false);
  D.RootShape = Reader.OptionalWord<TRootShape>(Table, "root_shape", RootShapeNames()).value_or(rsUsual);
  D.LeafCount = Reader.CountInRange(Table, "leaf_count", KMinLeafCount, KMaxLeafCount);
  Reader.RejectUnknownKeys(Table,
                           {"habit", "height_cm", "stem_color", "leaf_shape", "leaf_arrangement",
                            "leaf_color", "flower_shape", "flower_color", "center_color",
                            "flower_size_mm", "fruit", "fruit_color", "parts_used",
                            "inflorescence", "leaf_margin", "petals", "fruit_shape",
                            "seed_color", "crown", "flowers_before_leaves", "stem_marks",
                            "leaf_marks", "mark_color", "bracts", "bracteoles", "leaflets",
                            "venation", "calyx", "seeds", "seed_pattern", "root_color",
                            "root_shape", "leaf_count"},
                           " in [drawing]");
  return D;
}

// Binary mode keeps "\r" characters, which JoinWrappedText later strips from line ends. An open
// failure gives nullopt; read errors after opening are not checked.
std::optional<std::string> ReadWholeFile(std::filesystem::path const& File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) return std::nullopt;
  std::ostringstream Buffer;
  Buffer << In.rdbuf();
  return Buffer.str();
}

// `lookalikes = { slug = "the name the warning uses", ... }`, in file order.
std::vector<THerbSource::TLookalike> ReadLookalikes(TFileReader& Reader, toml::table const& Root, int& Line) {
  std::vector<THerbSource::TLookalike> Out;
  toml::node const* Node = Root.get("lookalikes");
  if (!Node) return Out;
  Line = TFileReader::LineOf(*Node);
  toml::table const* Table = Node->as_table();
  if (!Table) {
    Reader.Report(Line, "lookalikes must be a table of herb slugs, each with the name the warning uses");
    return Out;
  }
  for (auto const& [Key, Value] : *Table) {
    auto const* Name = Value.as_string();
    if (!Name || Name->get().empty())
      Reader.Report(Line, "lookalikes." + std::string(Key.str()) + " must be the name the warning uses");
    else
      Out.push_back({std::string(Key.str()), Name->get()});
  }
  return Out;
}

// Accepts both letter cases; -1 marks a non-hex character for ParseRgb.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

// The position of each name in these lists is the numeric value WordOf gives its enum, so
// reordering a list changes the meaning of existing enum values. The function-local statics are
// built on first use.
Names const& HabitNames() {
  static Names const N{"herb", "shrub", "tree", "climber", "grass", "rosette", "fern", "lichen", "bulb",
                       "spike", "epiphyte", "horsetail", "clubmoss"};
  return N;
}
Names const& LeafShapeNames() {
  static Names const N{"linear", "lanceolate", "ovate", "elliptic", "cordate", "round", "palmate",
                       "lobed", "pinnate", "bipinnate", "needle", "scale", "none", "filiform",
                       "trifoliate", "sagittate"};
  return N;
}
Names const& LeafArrangementNames() {
  static Names const N{"alternate", "opposite", "whorled", "basal"};
  return N;
}
Names const& FlowerShapeNames() {
  static Names const N{"composite", "umbel", "spike", "raceme", "bell", "cross", "lipped",
                       "star", "rose", "pea", "catkin", "tubular", "cup", "none", "spathe"};
  return N;
}
Names const& FruitNames() {
  static Names const N{"berry", "drupe", "capsule", "nut", "pod", "cone", "achene", "samara", "hip", "none",
                       "schizocarp", "pappus", "cob", "aril", "follicle", "pome", "sclerotium"};
  return N;
}
Names const& PartUsedNames() {
  static Names const N{"flower", "leaf", "herb", "root", "rhizome", "bulb", "fruit", "seed",
                       "bark", "bud", "resin", "whole"};
  return N;
}

Names const& InflorescenceNames() {
  static Names const N{"solitary", "umbel", "compound-umbel", "head", "corymb", "raceme", "spike",
                       "one-sided-spike", "whorls", "axillary", "panicle", "paired"};
  return N;
}
Names const& LeafMarginNames() {
  static Names const N{"entire", "serrate", "dentate", "crenate", "spiny"};
  return N;
}
Names const& FruitShapeNames() {
  static Names const N{"round", "oval", "oblong", "pear", "crescent", "flat", "beaked", "spiny", "crowned",
                       "wavy", "ribbed"};
  return N;
}
Names const& CrownNames() {
  static Names const N{"round", "conical", "columnar", "spreading", "weeping"};
  return N;
}
Names const& StemMarkNames() {
  static Names const N{"none", "spotted", "hairy", "flushed"};
  return N;
}
Names const& LeafMarkNames() {
  static Names const N{"none", "spotted"};
  return N;
}
Names const& BractNames() {
  static Names const N{"none", "short", "hanging", "pinnatifid"};
  return N;
}
Names const& LeafletNames() {
  static Names const N{"toothed", "wedge", "lanceolate", "fine", "linear"};
  return N;
}
Names const& VenationNames() {
  static Names const N{"pinnate", "parallel", "pleated", "net"};
  return N;
}
Names const& CalyxNames() {
  static Names const N{"none", "star", "crown"};
  return N;
}
Names const& SeedsNames() {
  static Names const N{"usual", "few", "many"};
  return N;
}
Names const& SeedPatternNames() {
  static Names const N{"plain", "mottled"};
  return N;
}
Names const& RootShapeNames() {
  static Names const N{"usual", "taproot", "forked", "rhizome", "chambered", "tuberous", "fibrous", "corm"};
  return N;
}

// Exactly seven characters, "#" followed by three hex pairs in either case. For example, "#1a2B3c"
// gives 0x1a=26, 0x2B=43, 0x3c=60. Anything else, including three-digit shorthand, gives nullopt.
std::optional<TRgb> ParseRgb(std::string_view Text) {
  if (Text.size() != 7 || Text[0] != '#') return std::nullopt;
  std::array<int, 3> C{};
  for (int I = 0; I < 3; ++I) {
    int Hi = HexDigit(Text[1 + 2 * I]), Lo = HexDigit(Text[2 + 2 * I]);
    if (Hi < 0 || Lo < 0) return std::nullopt;
    C[I] = Hi * 16 + Lo;
  }
  return TRgb{static_cast<std::uint8_t>(C[0]), static_cast<std::uint8_t>(C[1]),
              static_cast<std::uint8_t>(C[2])};
}

std::string THerbIssue::Format() const {
  std::string Out = File.string();
  if (Line > 0) Out += ":" + std::to_string(Line);
  return Out + ": " + Message;
}

// Joins the physical lines of a TOML string into prose. Each line is trimmed of spaces and tabs,
// and a trailing "\r" is also removed. Consecutive text lines are joined with one space, and any
// run of blank lines becomes a single "\n" between paragraphs. For example, " Első sor\n
// második\n\n\n Új\n" gives "Első sor második\nÚj".
std::string JoinWrappedText(std::string_view Raw) {
  std::string Out;
  bool PendingBreak = false, PendingSpace = false;
  std::size_t Pos = 0;
  // The "<=" also processes the text after the final newline. Because Pos becomes End + 1, the
  // loop ends after the segment whose End equals Raw.size().
  while (Pos <= Raw.size()) {
    std::size_t End = Raw.find('\n', Pos);
    if (End == std::string_view::npos) End = Raw.size();
    std::string_view Line = Raw.substr(Pos, End - Pos);
    while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t')) Line.remove_prefix(1);
    while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t' || Line.back() == '\r'))
      Line.remove_suffix(1);
    if (Line.empty()) {
      // Blank lines before any text set no break, so leading blank lines vanish. Trailing blank
      // lines leave a pending break that is never written.
      PendingBreak = !Out.empty();
    } else {
      if (PendingBreak) Out += '\n';
      else if (PendingSpace) Out += ' ';
      Out += Line;
      PendingBreak = false;
      PendingSpace = true;
    }
    Pos = End + 1;
  }
  return Out;
}

// Maps the Hungarian accented vowels to plain lower-case letters, spaces to "-", and ASCII
// capitals to lower case. Every other byte is copied unchanged. For example, "Orvosi Zsálya" gives
// "orvosi-zsalya".
std::string SlugOf(std::string_view Nev) {
  static constexpr std::pair<std::string_view, char> Accents[] = {
      {"á", 'a'}, {"é", 'e'}, {"í", 'i'}, {"ó", 'o'}, {"ö", 'o'}, {"ő", 'o'}, {"ú", 'u'},
      {"ü", 'u'}, {"ű", 'u'}, {"Á", 'a'}, {"É", 'e'}, {"Í", 'i'}, {"Ó", 'o'}, {"Ö", 'o'},
      {"Ő", 'o'}, {"Ú", 'u'}, {"Ü", 'u'}, {"Ű", 'u'}};
  std::string Out;
  for (std::size_t I = 0; I < Nev.size();) {
    bool Mapped = false;
    // The accented letters are two-byte UTF-8 sequences, so they are matched before the byte-wise
    // case folding. substr clamps at the end of the text, so a partial match near the end simply
    // fails.
    for (auto const& [From, To] : Accents) {
      if (Nev.substr(I, From.size()) == From) {
        Out += To;
        I += From.size();
        Mapped = true;
        break;
      }
    }
    if (Mapped) continue;
    char C = Nev[I++];
    if (C == ' ') C = '-';
    else if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    Out += C;
  }
  return Out;
}

THerbLoadResult ParseHerbText(std::string_view Toml, std::filesystem::path const& File) {
  THerbLoadResult Result;
  toml::table Root;
  try {
    // A syntax error ends reading at once, with a single issue at the error's line, because no
    // fields can be read from an unparsed file.
    Root = toml::parse(Toml, File.string());
  } catch (toml::parse_error const& E) {
    Result.Issues.push_back({File, static_cast<int>(E.source().begin.line),
                             "TOML syntax: " + std::string(E.description())});
    return Result;
  }
  TFileReader Reader(File, Result.Issues);
  THerbSource Herb;
  Herb.File = File;
  // The slug comes from the file name without its extension, not from NEV.
  Herb.Slug = File.stem().string();
  Herb.Nev = Reader.Text(Root, "NEV");
  Herb.LatinNev = Reader.Text(Root, "LATINNEV");
  Herb.EgyebNevek = Reader.Text(Root, "EGYEBNEVEK");
  Herb.Leiras = Reader.Text(Root, "LEIRAS");
  Herb.Hatoanyag = Reader.Text(Root, "HATOANYAG");
  Herb.Felhasznalas = Reader.Text(Root, "FELHASZNALAS");
  // family is optional; it is passed through Text only when the key exists, so an absent family is
  // not reported.
  if (Root.contains("family")) Herb.Family = Reader.Text(Root, "family");
  Herb.Lookalikes = ReadLookalikes(Reader, Root, Herb.LookalikesLine);
  if (toml::table const* Drawing = Root["drawing"].as_table())
    Herb.Drawing = ReadDrawing(Reader, *Drawing);
  else
    Reader.Report(0, "missing table [drawing]");
  Reader.RejectUnknownKeys(Root, {"NEV", "LATINNEV", "EGYEBNEVEK", "LEIRAS", "HATOANYAG",
                                  "FELHASZNALAS", "family", "lookalikes", "drawing"}, "");
  // Any issue at all, including an unknown key or a missing [drawing], leaves Result.Herb empty.
  // Only a file without faults yields a record.
  if (Result.Issues.empty()) Result.Herb = std::move(Herb);
  return Result;
}

THerbLoadResult LoadHerbFile(std::filesystem::path const& File) {
  std::optional<std::string> Text = ReadWholeFile(File);
  // An unreadable file gives no herb and one issue without a line.
  if (!Text) return {std::nullopt, {{File, 0, "cannot be read"}}};
  return ParseHerbText(*Text, File);
}

THerbCatalogue LoadHerbDirectory(std::filesystem::path const& Directory) {
  THerbCatalogue Out;
  std::error_code Ec;
  std::vector<std::filesystem::path> Files;
  // Lists only the directory's own entries, not its subdirectories, and takes only ".toml" files.
  // If listing fails, the error-code overload stops the loop and Ec records the reason.
  for (auto const& Entry : std::filesystem::directory_iterator(Directory, Ec))
    if (Entry.path().extension() == ".toml") Files.push_back(Entry.path());
  if (Ec) Out.Issues.push_back({Directory, 0, "cannot be listed: " + Ec.message()});
  // Sorting by path makes herb order and issue order the same on every run, whatever order the
  // file system returns.
  std::sort(Files.begin(), Files.end());
  for (auto const& File : Files) {
    THerbLoadResult One = LoadHerbFile(File);
    // Files with faults add only their issues. Every file's issues are kept, whether or not it
    // produced a herb.
    if (One.Herb) Out.Herbs.push_back(std::move(*One.Herb));
    Out.Issues.insert(Out.Issues.end(), One.Issues.begin(), One.Issues.end());
  }
  return Out;
}

THerbFamilyList ParseFamilyList(std::string_view Toml, std::filesystem::path const& File) {
  THerbFamilyList Out;
  toml::table Root;
  try {
    Root = toml::parse(Toml, File.string());
  } catch (toml::parse_error const& E) {
    Out.Issues.push_back({File, static_cast<int>(E.source().begin.line), "TOML syntax: " + std::string(E.description())});
    return Out;
  }
  TFileReader Reader(File, Out.Issues);
  // Each top-level key is a family's Latin name. Entries that are not tables are still added, with
  // an empty Name, after the fault is reported.
  for (auto const& [Key, Node] : Root) {
    THerbFamily Family;
    Family.Latin = std::string(Key.str());
    Family.Line = TFileReader::LineOf(Node);
    if (toml::table const* Table = Node.as_table()) {
      Family.Name = Reader.Text(*Table, "name").Text;
      int Line = 0;
      // The line written by Strings is not used; issues about rejected names carry the line
      // themselves.
      Family.Rejected = Reader.Strings(*Table, "rejected", Line);
      Reader.RejectUnknownKeys(*Table, {"name", "rejected"}, " in [" + Family.Latin + "]");
    } else {
      Reader.Report(Family.Line, Family.Latin + " must be a table with a name");
    }
    Out.Families.push_back(std::move(Family));
  }
  // toml++ keeps a table's keys sorted, not in file order: the list is read in line order.
  std::sort(Out.Families.begin(), Out.Families.end(),
            [](THerbFamily const& A, THerbFamily const& B) { return A.Line < B.Line; });
  return Out;
}

THerbFamilyList LoadFamilyList(std::filesystem::path const& File) {
  std::optional<std::string> Text = ReadWholeFile(File);
  // An unreadable list gives no families and one issue without a line.
  if (!Text) return {{}, {{File, 0, "cannot be read"}}};
  return ParseFamilyList(*Text, File);
}

}  // namespace catalog
