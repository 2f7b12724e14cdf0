// Content rules: code page 1250, orthography faults, Latin names, a whole herb, the
// dose paragraph, the family list and each herb's family, and the checks across
// herbs (unique names, the herb count, look-alikes found by the warning's name).
#include "HerbRules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace catalog;
using ::testing::HasSubstr;

namespace {

// Builds a herb that every check in this file accepts as it stands. The tests copy it and spoil
// one field at a time, so any fault they find comes from that one change. Each column carries the
// line number that fault messages quote as "file:line".
THerbSource GoodHerb() {
  THerbSource H;
  // The fault messages name File, while Slug must agree with NEV. That is why the NEV length case
  // changes Nev and Slug together, yet still expects "kerti-zsalya.toml:1".
  H.File = "herbs/kerti-zsalya.toml";
  H.Slug = "kerti-zsalya";
  // "Kerti zsálya" is 12 characters, inside the 20-character NEV column that the first spoiler
  // exceeds by one.
  H.Nev = {"Kerti zsálya", 1};
  H.LatinNev = {"Salvia officinalis", 2};
  H.EgyebNevek = {"orvosi zsálya, zsályalevél", 3};
  H.Leiras = {"Az árvacsalánfélék családjába tartozó félcserje, szára alul fás, fölül négyélű. Levelei szürkészöldek, molyhosak, "
              "a fonákjukon erősen hálózatosak. Kékeslila ajakos virágai nyáron nyílnak. "
              "A Földközi-tenger vidékéről származik, nálunk kertekben termesztik. "
              "Gyógyászati célra a leveleit gyűjtik virágzás előtt, és árnyékban szárítják, "
              "hogy illóolaja el ne illanjon. Hazánkban a napos, meszes talajt kedveli.",
              4};
  H.Hatoanyag = {"Illóolajat tartalmaz, benne tujonnal és cineollal; emellett cserzőanyagokat, "
                 "rozmaringsavat és keserűanyagokat.", 6};
  // The text after "\n" is the single dose paragraph that CheckDose needs. It gives a number with
  // a unit and a preparation ("leforráznak"), and it ends with a full stop, which the pop_back
  // spoiler removes.
  H.Felhasznalas = {"Forrázatát torokgyulladás és ínygyulladás esetén öblögetésre használják. "
                    "Hagyományosan az izzadás mérséklésére is isszák. Terhesség és szoptatás "
                    "idején nem ajánlott, mert a tujon nagy adagban káros.\nAdagolás: öblögetéshez "
                    "1 evőkanál (kb. 2,5 g) levelet 1 dl forrásban lévő vízzel leforráznak.", 8};
  // The Latin family key must be one of the family list's tables; Lamiaceae is the one whose name
  // the description uses.
  H.Family = {"Lamiaceae", 10};
  return H;
}

// A family list as data/catalog/families.toml writes it.
std::vector<THerbFamily> Families() {
  // The raw string starts with a newline, so each table header sits on an even line. Each family
  // has one accepted Hungarian name and one rejected name, and the family test expects those
  // rejected names to be reported wherever a column uses them.
  THerbFamilyList List = ParseFamilyList(R"(
[Lamiaceae]
name = "árvacsalánfélék"
rejected = ["ajakosvirágúak"]

[Apiaceae]
name = "zellerfélék"
rejected = ["ernyősvirágzatúak"]
)", "families.toml");
  // A parse issue here would make every family test fail for an unrelated reason, so the helper
  // checks the list is clean before handing it out.
  EXPECT_THAT(List.Issues, ::testing::IsEmpty());
  return List.Families;
}

// Formats each issue as "file:line: COLUMN: message" so the matchers can test the location and the
// text with one substring.
std::vector<std::string> Messages(std::vector<THerbIssue> const& Issues) {
  std::vector<std::string> Out;
  for (auto const& I : Issues) Out.push_back(I.Format());
  return Out;
}

}  // namespace

// Length is counted in code points: "Közönséges orbáncfű" has 19 letters though its accented
// letters take two bytes each. Invalid UTF-8 gives -1 rather than a partial count.
TEST(HerbRules, CountsCharactersNotBytes) {
  EXPECT_EQ(Utf8Length("Közönséges orbáncfű"), 19);
  EXPECT_EQ(Utf8Length(""), 0);
  EXPECT_EQ(Utf8Length("ab\xC3"), -1);       // cut sequence
  EXPECT_EQ(Utf8Length("\xC0\xAF"), -1);     // overlong form
}

TEST(HerbRules, CodePage1250HoldsHungarianButNotEverything) {
  // Hungarian letters with double acute, typographic quotes, an en dash, "Ľ", "§" and "×" are all
  // expected to be storable, so no offending character is returned.
  EXPECT_EQ(FirstNonCp1250Char("Őszi ŰŐűő „idézet” – kötőjel, Ľ, §, ×"), "");
  struct Case {
    char const* Text;
    char const* Bad;
  } const Cases[] = {{"béta ≥ 2", "≥"}, {"α-bizabolol", "α"}, {"levél 🌿", "🌿"}, {"Mõ", "õ"}};
  // For a bad text the function returns the first character that cannot be stored, as a string.
  // CheckHerb quotes it in the same way, as in „≈” cannot be stored.
  for (Case const& C : Cases) EXPECT_EQ(FirstNonCp1250Char(C.Text), C.Bad) << C.Text;
}

// Each case gives a text, whether it is prose, and a substring of the expected fault. Matching by
// substring lets the real message carry extra context, such as the quoted location checked at the
// end.
TEST(HerbRules, OrthographyFindsCommonFaults) {
  struct Case {
    char const* Text;
    // Prose must start with a capital and end every paragraph with a full stop. The last two cases
    // show that a name list, with Prose false, needs neither but still gets the doubled-space
    // check.
    bool Prose;
    char const* Fault;  // nullptr: no fault expected
  } const Cases[] = {
      {"Gyökere értékes, főzetét isszák.", true, nullptr},
      {"Gyökere „értékes” (Radix), pl. főzetként – ha kell –, 1,5 g.", true, nullptr},
      {"Első bekezdés.\nMásodik bekezdés.", true, nullptr},
      {"Gyökere értékes, fõzetét isszák.", true, "„õ” written instead of „ő”"},
      {"Hûvös helyen tartsuk.", true, "„û” written instead of „ű”"},
      {"Szép vôrös virága van.", true, "„ô” written instead of „ő”"},
      {"Gyökere  értékes.", true, "doubled space"},
      {"Gyökere értékes", true, "text does not end with a full stop"},
      {"Első bekezdés\nMásodik bekezdés.", true, "paragraph does not end with a full stop"},
      {"Gyökere értékes.. Főzetét isszák.", true, "empty sentence"},
      {"Gyökere értékes.Főzetét isszák.", true, "missing space after the end of a sentence"},
      {"Gyökere értékes , főzetét isszák.", true, "space before punctuation"},
      {"Gyökere,értékes.", true, "missing space after comma"},
      {"Gyökere \"értékes\".", true, "straight quotation mark"},
      {"Gyökere - mint mondják - értékes.", true, "hyphen used as a dash"},
      {"gyökere értékes.", true, "text begins with a lower-case letter"},
      {"fehér mályva, mályvagyökér", false, nullptr},
      {"fehér mályva,  mályvagyökér", false, "doubled space"},
  };
  for (Case const& C : Cases) {
    auto Faults = CheckOrthography(C.Text, C.Prose);
    // With no fault expected the whole result must be empty. The clean cases therefore also guard
    // against false hits on quotes, dashes, "pl.", decimals and paragraph breaks.
    if (!C.Fault) {
      EXPECT_THAT(Faults, ::testing::IsEmpty()) << C.Text;
    } else {
      EXPECT_THAT(Faults, ::testing::Contains(HasSubstr(C.Fault))) << C.Text;
    }
  }
  // The message quotes the text around the fault between „ and ” so a reader can find it in a long
  // column. Index 0 relies on the doubled space being that text's only fault.
  EXPECT_THAT(CheckOrthography("Gyökere  értékes.", true)[0], HasSubstr("at „Gyökere  értékes.”"));
}

// CheckWording holds the texts to an impersonal voice by flagging first-person plural verbs, and
// fixes one spelling per compound. A family name like "ajakosvirágúak" is one word, while the
// adjective "ajakos virágú" is two. Percentages must be digits with "%" attached.
TEST(HerbRules, WordingKeepsAReferenceVoiceAndOneSpellingPerCompound) {
  struct Case {
    char const* Text;
    char const* Fault;  // nullptr: no fault expected
  } const Cases[] = {
      // Possessives and the usual "nálunk" look alike but are not verbs.
      {"Nálunk gyakori; levelük szélük felé fogas, fonákjuk szürke, részük szőrös.", nullptr},
      {"Kutyáknak hagymás ételt ne adjunk.", "first-person plural „adjunk”"},
      {"Orvosi javaslat nélkül ne szedjük.", "first-person plural „szedjük”"},
      {"Pirrolizidin-mentes készítményt válasszunk.", "first-person plural „válasszunk”"},
      {"Ne fogyasszuk nyersen.", "first-person plural „fogyasszuk”"},
      {"Teát is készíthetünk belőle.", "first-person plural „készíthetünk”"},
      {"Az ajakos virágú növény az ajakosvirágúak családjába tartozik.", nullptr},
      {"Ajakosvirágú növény.", "„Ajakosvirágú” is written „ajakos virágú”"},
      {"Fészkesvirágzatú növény.", "is written „fészkes virágzatú”"},
      {"Mérgező ernyősvirágzatúakkal téveszthető össze.", nullptr},
      {"Az ernyős virágzatúak közé tartozik.", "is written „ernyősvirágzatúak (the family)”"},
      {"Keresztesvirágú, évelő növény.", "is written „keresztes virágú”"},
      {"Magja 30% zsírosolajat tartalmaz.", "„zsírosolaj” is written „zsíros olaj”"},
      {"Magja 30% zsíros olajat és keserűanyagokat tartalmaz.", nullptr},
      {"Keserű anyagai fokozzák az étvágyat.", "„Keserű anyag” is written „keserűanyag”"},
      {"A gyökér 15–20 százalék inulint tartalmaz.", "percentage in words"},
      {"A gyökér akár 45 százalékot is elérhet.", "percentage in words"},
      {"A gyökér 15–20 % inulint tartalmaz.", "space before „%”"},
      {"A gyökér 15–20% inulint, a mag 5%-ot tartalmaz; a százalékos arány változó.", nullptr},
      {"A gyökér tizenöt százalék inulint tartalmaz.", "percentage in words"},
      {"Néhány százalékot meghaladó illóolaj-tartalma ritka.", nullptr},
      {"Terhesség idején kerülnünk kell.", "first-person plural „kerülnünk”"},
      {"Levelei két–háromszorosan szárnyasak.", "spelled-out range with „–”"},
      {"Levélkéi hét–tizenegy párban állnak.", "spelled-out range with „–”"},
      {"Naponta kétszer–háromszor isszák.", "spelled-out range with „–”"},
      {"Levelei két-háromszorosan szárnyasak, 2–3 cm-esek; június–júliusban nyílik, a "
       "Duna–Tisza közén gyakori, hatóanyag–tartalma változó.", nullptr},
      {"A leveleket árnyékban szárítjuk.", "first-person plural „szárítjuk”"},
      // Sentences of the catalogue's own voice, with words that end like the verbs.
      {"Nálunk gyakori. A virágzó hajtást nyáron gyűjtik, árnyékban szárítják; gyermekeknek nem "
       "adható, a terhes nőknek kerülniük kell. Hatása közöttük és köztük is változó, cserzőanyag-"
       "tartalma és illóolaja jelentős, keserűanyagai az étvágyat fokozzák.", nullptr},
      {"Ernyős virágzatú, pillangós virágú és keresztes virágú fajok a pillangósvirágúak, a "
       "keresztesvirágúak és az ernyősvirágzatúakra jellemző termést hozzák.", nullptr},
  };
  for (Case const& C : Cases) {
    // Each fault names the offending word, so one matching substring both identifies the rule and
    // shows that the right word was found.
    auto Faults = CheckWording(C.Text);
    if (!C.Fault) {
      EXPECT_THAT(Faults, ::testing::IsEmpty()) << C.Text;
    } else {
      EXPECT_THAT(Faults, ::testing::Contains(HasSubstr(C.Fault))) << C.Text;
    }
  }
}

// A shortened Latin name passes only if the description contains it in full, as one run of genus
// and species. Repeating the shortened form, or giving the species apart from the genus, does not
// count, and a missing full name fails.
TEST(HerbRules, AShortenedLatinNameIsGivenInFullInTheDescription) {
  struct Case {
    char const* Latin;
    char const* Leiras;
    bool Fault;
  } const Cases[] = {
      {"Salvia officinalis", "Félcserje.", false},  // not shortened: nothing to give
      {"Valeriana officin.", "Évelő. Teljes tudományos neve Valeriana officinalis.", false},
      {"Arctostaphylos uva-u.", "Törpecserje (Arctostaphylos uva-ursi).", false},
      {"A. uva-ursi", "Törpecserje (Arctostaphylos uva-ursi).", false},
      {"Valeriana officin.", "Évelő, a Valeriana officin. néven ismert.", true},
      {"Valeriana officin.", "Évelő, a Valeriana nemzetség tagja, officinalis.", true},
      {"Vaccinium vitis-id.", "Örökzöld törpecserje.", true},
  };
  // Only emptiness of the result is checked: empty means the description is accepted.
  for (Case const& C : Cases)
    EXPECT_EQ(CheckFullLatinName(C.Latin, C.Leiras).empty(), !C.Fault) << C.Latin << " / " << C.Leiras;
}

// A shortened word, including an abbreviated genus such as "A.", must end in ".". A hybrid is
// written with "x", not "×". Only the genus is capitalised, and words are letters and hyphens
// only.
TEST(HerbRules, LatinNamesAreWrittenAndShortenedProperly) {
  struct Case {
    char const* Name;
    char const* Fault;
  } const Cases[] = {
      {"Hypericum perforatum", nullptr},
      {"Mentha x piperita", nullptr},
      {"Valeriana officin.", nullptr},
      {"Arctostaphylos uva-u.", nullptr},
      {"A. uva-ursi", nullptr},
      {"Capsella bursa-past.", nullptr},
      {"Valeriana officin", "is shortened from „officinalis” without a trailing „.”"},
      {"Arctostaphylos uva-u", "is shortened from „uva-ursi” without a trailing „.”"},
      {"A uva-ursi", "„A” is shortened without a trailing „.”"},
      {"Mentha × piperita", "hybrid sign „×”"},
      {"hypericum perforatum", "must begin with a capital letter"},
      {"Hypericum Perforatum", "must be written in lower case"},
      {"Hypericum  perforatum", "empty word"},
      {"Hypericum perforat-1", "is not a Latin word"},
      {"Eleutherococcus sent", "looks cut without a trailing „.”"},
  };
  for (Case const& C : Cases) {
    auto Faults = CheckLatinName(C.Name);
    if (!C.Fault) {
      EXPECT_THAT(Faults, ::testing::IsEmpty()) << C.Name;
    } else {
      // ASSERT ends the test before Faults[0] would be read from an empty vector. Only the first
      // fault is compared, so it must be the expected one.
      ASSERT_FALSE(Faults.empty()) << C.Name;
      EXPECT_THAT(Faults[0], HasSubstr(C.Fault)) << C.Name;
    }
  }
}

TEST(HerbRules, AGoodHerbPassesAndEachColumnFaultIsLocated) {
  // The untouched herb must give no issue at all before any spoiler is tried, otherwise the
  // Contains checks below could match a fault that was there already.
  EXPECT_THAT(Messages(CheckHerb(GoodHerb())), ::testing::IsEmpty());
  struct Case {
    void (*Spoil)(THerbSource&);
    char const* Fault;
  } const Cases[] = {
      {[](THerbSource& H) { H.Nev.Text = "Kerti orvosi zsályafű"; H.Slug = "kerti-orvosi-zsalyafu"; },
       "kerti-zsalya.toml:1: NEV: 21 characters, the column holds 20"},
      {[](THerbSource& H) { H.Nev.Text = "Orvosi zsálya"; }, ":1: NEV: file name must be orvosi-zsalya.toml"},
      {[](THerbSource& H) { H.Nev.Text = "kerti zsálya"; }, ":1: NEV: must begin with a capital letter"},
      {[](THerbSource& H) { H.LatinNev.Text = "Salvia officinalis ab"; }, ":2: LATINNEV: 21 characters"},
      {[](THerbSource& H) { H.EgyebNevek.Text = "orvosi zsálya, zsályalevél."; },
       ":3: EGYEBNEVEK: list must not end with a punctuation mark"},
      {[](THerbSource& H) { H.EgyebNevek.Text = "orvosi zsálya, , zsályalevél"; },
       ":3: EGYEBNEVEK: empty name in the list"},
      {[](THerbSource& H) { H.Leiras.Text += " Illata ≈ kámfor."; }, ":4: LEIRAS: „≈” cannot be stored"},
      {[](THerbSource& H) { H.Leiras.Text = "Félcserje."; }, ":4: LEIRAS: too short (1 words, at least 40)"},
      {[](THerbSource& H) { H.Hatoanyag.Text += "\xFF"; }, ":6: HATOANYAG: not valid UTF-8"},
      {[](THerbSource& H) { H.Felhasznalas.Text.pop_back(); }, ":8: FELHASZNALAS: text does not end"},
      {[](THerbSource& H) { H.Felhasznalas.Text += " Gyermeknek ne adjunk belőle."; },
       ":8: FELHASZNALAS: first-person plural „adjunk”"},
      {[](THerbSource& H) { H.LatinNev.Text = "Salvia officin."; },
       ":4: LEIRAS: „Salvia officin.” is shortened: the description must give the full name"},
  };
  for (Case const& C : Cases) {
    // A fresh copy for each case keeps the spoilers from piling up.
    THerbSource H = GoodHerb();
    C.Spoil(H);
    auto Found = Messages(CheckHerb(H));
    EXPECT_THAT(Found, ::testing::Contains(HasSubstr(C.Fault)));
  }
}

TEST(HerbRules, CatalogueWantsUniqueNamesAndEnoughHerbs) {
  // Distinct headwords and Latin names make KMinimumHerbCount copies a clean catalogue. The
  // indices 7 and 9 used below assume KMinimumHerbCount is at least 10.
  std::vector<THerbSource> Herbs(KMinimumHerbCount, GoodHerb());
  for (int I = 0; I < KMinimumHerbCount; ++I) {
    Herbs[I].Nev.Text = "Zsálya " + std::to_string(I);
    Herbs[I].LatinNev.Text = "Salvia sp" + std::to_string(I);
  }
  EXPECT_THAT(Messages(CheckCatalogue(Herbs, "herbs")), ::testing::IsEmpty());
  // Every copy keeps File "kerti-zsalya.toml", so the duplicate headword message names that file.
  Herbs[7].Nev.Text = Herbs[3].Nev.Text;
  Herbs[9].LatinNev.Text = Herbs[2].LatinNev.Text;
  Herbs.pop_back();
  // Exactly three issues, in this order: duplicate headword, duplicate Latin name, then the count.
  // The duplicates still count as valid, so removing one herb from, say, 10 gives "holds 9 valid
  // herbs, at least 10".
  EXPECT_THAT(Messages(CheckCatalogue(Herbs, "herbs")),
              ::testing::ElementsAre(HasSubstr("NEV: „Zsálya 3” is also the headword of kerti-zsalya.toml"),
                                     HasSubstr("LATINNEV: „Salvia sp2” is also the Latin name"),
                                     HasSubstr("herbs: the catalogue holds " + std::to_string(KMinimumHerbCount - 1) +
                                               " valid herbs, at least " + std::to_string(KMinimumHerbCount))));
}

// The dose paragraph is the one starting "Adagolás:". It needs a number with a unit and a
// preparation verb, while a poisonous herb may say it has no household dose instead. Spelled-out
// amounts such as "kétszer egy csészével" give no amount.
TEST(HerbRules, TheDoseParagraphSaysHowItIsPreparedAndHowMuch) {
  struct Case {
    char const* Felhasznalas;
    char const* Fault;  // nullptr: no fault
  } const Cases[] = {
      {"Teáját isszák.\nAdagolás: 1 teáskanál (1,5 g) herbát 1,5 dl vízzel leforráznak.", nullptr},
      {"Mérgező.\nAdagolás: mérgező növény, nincs házi adagja.", nullptr},
      // suffixes lengthen the unit's last vowel
      {"Kivonatát szedik.\nAdagolás: naponta 3-szor 2 tablettát szednek.", nullptr},
      {"Teáját isszák.\nAdagolás: a forrázatból naponta 3 csészével isszák.", nullptr},
      {"Teáját isszák.", "no dose paragraph"},
      {"Teáját isszák.\nAdagolás: a javasolt adagot nem szabad túllépni, teának is.", "gives no amount"},
      {"Teáját isszák.\nAdagolás: naponta kétszer egy csészével.", "gives no amount"},
      {"Porát veszik be.\nAdagolás: naponta 2 g-ot vesznek be.", "does not say how the herb is prepared"},
      {"Teáját isszák.\nAdagolás: 1 g forrázat.\nAdagolás: 2 g forrázat.", "more than one paragraph"},
  };
  for (Case const& C : Cases) {
    auto Faults = CheckDose(C.Felhasznalas);
    if (!C.Fault) {
      EXPECT_THAT(Faults, ::testing::IsEmpty()) << C.Felhasznalas;
    } else {
      EXPECT_THAT(Faults, ::testing::Contains(HasSubstr(C.Fault))) << C.Felhasznalas;
    }
  }
  THerbSource H = GoodHerb();
  H.Felhasznalas.Text = "Forrázatát torokgyulladás esetén öblögetésre használják, hagyományosan az izzadás "
                        "mérséklésére is isszák, terhesség és szoptatás idején nem ajánlott, mert a tujon "
                        "nagy adagban káros.";
  EXPECT_THAT(Messages(CheckHerb(H)), ::testing::Contains(HasSubstr(":8: FELHASZNALAS: no dose paragraph")));
}

TEST(HerbRules, EachHerbNamesItsFamilyByTheListsOneName) {
  std::vector<THerbFamily> const List = Families();
  // The good herb uses Lamiaceae, and its description names "árvacsalánfélék", so no family issue
  // is expected.
  EXPECT_THAT(Messages(CheckFamily(GoodHerb(), List)), ::testing::IsEmpty());
  struct Case {
    void (*Spoil)(THerbSource&);
    char const* Fault;
  } const Cases[] = {
      {[](THerbSource& H) { H.Family = {}; }, ":1: family: missing"},
      {[](THerbSource& H) { H.Family.Text = "Labiatae"; }, ":10: family: „Labiatae” is not in the family list"},
      {[](THerbSource& H) { H.Family.Text = "Apiaceae"; }, ":4: LEIRAS: does not name the family „zellerfélék”"},
      {[](THerbSource& H) { H.Felhasznalas.Text += " Az Ajakosvirágúakra érzékenyeknél allergiát okozhat."; },
       ":8: FELHASZNALAS: the family „ajakosvirágúak” is called „árvacsalánfélék”"},
      {[](THerbSource& H) { H.Hatoanyag.Text += " Az ernyősvirágzatúakéhoz hasonló."; },
       ":6: HATOANYAG: the family „ernyősvirágzatúak” is called „zellerfélék”"},
  };
  for (Case const& C : Cases) {
    THerbSource H = GoodHerb();
    C.Spoil(H);
    EXPECT_THAT(Messages(CheckFamily(H, List)), ::testing::Contains(HasSubstr(C.Fault))) << C.Fault;
  }
  // the adjective "ajakos virágú" is not the family's name
  THerbSource H = GoodHerb();
  // The two-word adjective does not match the one-word rejected family name, so it draws no issue.
  H.Leiras.Text += " Ajakos virágú növény.";
  EXPECT_THAT(Messages(CheckFamily(H, List)), ::testing::IsEmpty());
}

TEST(HerbRules, TheFamilyListNamesEachFamilyOnce) {
  THerbFamilyList List = ParseFamilyList(R"(
[Lamiaceae]
name = "árvacsalánfélék"
rejected = ["ajakosvirágúak"]

[Labiatae]
name = "ajakosvirágúak"

[Apiaceae]
name = "árvacsalánfélék"

[Rosaceae]
)", "families.toml");
  EXPECT_THAT(Messages(CheckFamilyList(List, "families.toml")),
              ::testing::ElementsAre(HasSubstr("families.toml:12: missing field name"),
                                     HasSubstr("families.toml:9: „árvacsalánfélék” names both Lamiaceae and Apiaceae"),
                                     HasSubstr("families.toml:2: „ajakosvirágúak” is rejected for Lamiaceae but names Labiatae")));
}

TEST(HerbRules, ALookalikeIsFoundByTheNameTheWarningUses) {
  std::vector<THerbSource> Herbs(KMinimumHerbCount, GoodHerb());
  for (int I = 0; I < KMinimumHerbCount; ++I) {
    Herbs[I].Nev.Text = "Zsálya " + std::to_string(I);
    Herbs[I].LatinNev.Text = "Salvia sp" + std::to_string(I);
    // Look-alikes are resolved by slug, and every copy of GoodHerb shares one slug, so each copy
    // gets its own.
    Herbs[I].Slug = "zsalya-" + std::to_string(I);
  }
  // The references stay valid because the vector is never resized after this point.
  THerbSource& Parsley = Herbs[0];
  THerbSource& FoolsParsley = Herbs[1];
  Parsley.Felhasznalas.Text += " A mérgező ádázzal (kutyapetrezselyemmel) nem szabad összetéveszteni.";
  // Every look-alike issue of this herb is reported at this line.
  Parsley.LookalikesLine = 12;
  FoolsParsley.EgyebNevek.Text = "ádáz, kutyapetrezselyem";
  Parsley.Lookalikes = {{"zsalya-1", "ádáz"}, {"zsalya-1", "kutyapetrezselyem"}};
  // Both warning names appear in Parsley's FELHASZNALAS and among FoolsParsley's other names, so
  // every entry resolves.
  EXPECT_THAT(Messages(CheckCatalogue(Herbs, "herbs")), ::testing::IsEmpty());
  // the name the warning uses, no longer among the look-alike's names: a search misses it
  FoolsParsley.EgyebNevek.Text = "kutyapetrezselyem";
  // The three added entries cover three faults. "Zsálya 7" is a real headword but is absent from
  // Parsley's texts, zsalya-0 is Parsley itself, and "nincs-ilyen" is no slug of the catalogue.
  Parsley.Lookalikes.push_back({"zsalya-7", "Zsálya 7"});
  Parsley.Lookalikes.push_back({"zsalya-0", "Zsálya 0"});
  Parsley.Lookalikes.push_back({"nincs-ilyen", "nincs"});
  EXPECT_THAT(Messages(CheckCatalogue(Herbs, "herbs")),
              ::testing::ElementsAre(
                  HasSubstr(":12: lookalikes.zsalya-1: „ádáz” is neither the headword nor one of the other names of zsalya-1.toml"),
                  HasSubstr(":12: lookalikes.zsalya-7: the texts do not use the name „Zsálya 7”"),
                  HasSubstr(":12: lookalikes.zsalya-0: not another herb of the catalogue"),
                  HasSubstr(":12: lookalikes.nincs-ilyen: not another herb of the catalogue")));
}
