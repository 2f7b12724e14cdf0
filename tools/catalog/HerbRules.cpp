// Content rules for herb records. Texts stay UTF-8 here; code points are walked with
// ICU's UTF-8 macros, and code page 1250 is tested with ICU's "windows-1250"
// converter set to stop at the first character it cannot map.
#include "HerbRules.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>

namespace catalog {
namespace {

std::u32string Decode(std::string_view Text) {
  std::u32string Out;
  int32_t I = 0, N = static_cast<int32_t>(Text.size());
  while (I < N) {
    UChar32 C;
    U8_NEXT(Text.data(), I, N, C);
    Out.push_back(C < 0 ? U'\uFFFD' : static_cast<char32_t>(C));
  }
  return Out;
}

// U8_APPEND writes at most four bytes. When C cannot be encoded it sets Error, and the result is
// then empty, so that character simply drops out of any message built with Encode or Utf8.
std::string Encode(char32_t C) {
  char Buf[4];
  int32_t Len = 0;
  UBool Error = false;
  U8_APPEND(Buf, Len, 4, static_cast<UChar32>(C), Error);
  return Error ? std::string() : std::string(Buf, Len);
}

// Only ASCII capitals and the nine Hungarian accented capitals count. Other accented letters such
// as "Ä" are neither upper nor lower here, so IsLetter and every check built on it treat them as
// non-letters.
bool IsUpper(char32_t C) {
  return (C >= U'A' && C <= U'Z') || std::u32string_view(U"ÁÉÍÓÖŐÚÜŰ").find(C) != std::u32string_view::npos;
}
bool IsLower(char32_t C) {
  return (C >= U'a' && C <= U'z') || std::u32string_view(U"áéíóöőúüű").find(C) != std::u32string_view::npos;
}
bool IsLetter(char32_t C) { return IsUpper(C) || IsLower(C); }
// The sentence-ending marks shared by the orthography and prose checks; the ellipsis character and
// the colon are not among them.
bool IsStop(char32_t C) { return C == U'.' || C == U'!' || C == U'?'; }

// A few words around position At, for messages.
std::string Excerpt(std::u32string const& Text, std::size_t At) {
  // Keeps up to 18 code points on each side of At, clamped to the text. For example, At = 5 in a
  // 100-character text gives From = 0 and To = 23.
  std::size_t From = At > 18 ? At - 18 : 0;
  std::size_t To = std::min(Text.size(), At + 18);
  std::string Out = "„";
  // Newlines become spaces so that each message stays on one line.
  for (std::size_t I = From; I < To; ++I) Out += Encode(Text[I] == U'\n' ? U' ' : Text[I]);
  return Out + "”";
}

// Chars holds both cases of one wrongly accented letter. Each occurrence of either case gets its
// own report carrying Message.
struct TCharRule {
  std::u32string_view Chars;
  char const* Message;
};

constexpr TCharRule KWrongAccents[] = {
    {U"õÕ", "„õ” written instead of „ő”"},
    {U"ûÛ", "„û” written instead of „ű”"},
    {U"ôÔ", "„ô” written instead of „ő”"},
    {U"ũŨ", "„ũ” written instead of „ű”"},
};

// Epithets that long names are often shortened from; a word that is a proper
// prefix of one of them and lacks the trailing "." was cut silently.
constexpr std::string_view KLongEpithets[] = {
    "officinalis", "officinale", "officinarum", "vulgaris", "vulgare", "sylvestris",
    "silvestris", "angustifolia", "pratensis", "arvensis", "millefolium", "chamomilla",
    "graveolens", "perforatum", "virgaurea", "tomentosa", "archangelica", "uva-ursi",
    "bursa-pastoris", "hippocastanum", "absinthium", "lanceolata", "serpyllum",
    "pseudoacacia", "rhamnoides", "stramonium", "eupatoria", "erythraea", "monogyna",
    "platyphyllos", "aucuparia", "usitatissimum", "foenum-graecum", "cardiaca",
    "autumnale", "belladonna", "hortensis", "parthenium", "chamaedrys", "hederacea",
    "aviculare", "purpurea", "angustifolium", "densiflorum", "paraguariensis",
    "hippocastani", "germanica", "millefolii", "aromaticum", "cinnamomum"};

// Hungarian lower case of one letter; other characters unchanged.
char32_t ToLower(char32_t C) {
  // KUpper and KLower list the same letters in the same order, so the index found in one picks the
  // matching letter in the other.
  static constexpr std::u32string_view KUpper = U"ÁÉÍÓÖŐÚÜŰ", KLower = U"áéíóöőúüű";
  if (C >= U'A' && C <= U'Z') return C - U'A' + U'a';
  std::size_t At = KUpper.find(C);
  return At == std::u32string_view::npos ? C : KLower[At];
}

// The hyphen counts as part of a word, so "uva-ursi" and "két-három" are each taken as one word.
bool IsWordChar(char32_t C) { return IsLetter(C) || C == U'-'; }

// The words of a text in order, letters and hyphens only, each with its start.
struct TWord {
  std::u32string Text;
  std::size_t At;
};
// Each word is a maximal run of word characters, and At is its code-point index in T. CheckWording
// lowers T one character at a time, so the positions found in the lower-case copy also index the
// original text.
std::vector<TWord> Words(std::u32string const& T) {
  std::vector<TWord> Out;
  for (std::size_t I = 0; I < T.size();) {
    if (!IsWordChar(T[I])) {
      ++I;
      continue;
    }
    std::size_t From = I;
    while (I < T.size() && IsWordChar(T[I])) ++I;
    Out.push_back({T.substr(From, I - From), From});
  }
  return Out;
}

// The word must be strictly longer than Tail. EndsWith("öt", "öt") is false, which is why
// IsNumberWord also tests for equality separately.
bool EndsWith(std::u32string_view Word, std::u32string_view Tail) {
  return Word.size() > Tail.size() && Word.substr(Word.size() - Tail.size()) == Tail;
}

// Endings that only first-person plural verbs take: the imperative ("adjunk",
// "válasszunk", "tegyünk", "főzzük"), the potential ("használhatunk"), the
// personal infinitive ("kerülnünk kell") and the definite forms of the verbs in -ít
// ("szárítjuk"). Possessives such as "fonákjuk", "részük" or "szélük" end otherwise
// and are not caught; nor is every indicative ("használunk", "gyűjtjük"), whose
// endings a possessive shares.
constexpr std::u32string_view KFirstPersonEndings[] = {
    U"junk", U"jünk", U"szunk", U"szünk", U"sszuk", U"sszük", U"tsunk", U"tsünk", U"ssunk", U"ssünk", U"zzunk", U"zzünk", U"gyunk",
    U"gyünk", U"tsuk", U"tsük", U"ssuk", U"ssük", U"zzuk", U"zzük", U"hatunk", U"hetünk",
    U"hatjuk", U"hetjük", U"nunk", U"nünk", U"ítjuk", U"ítjük"};
// Numbers written in words end in one of these ("öt", "tizenöt", "huszonöt"); a
// range's second number may begin with "tizen" or "huszon", its first be "fél".
constexpr std::u32string_view KNumberWords[] = {
    U"egy", U"két", U"kettő", U"három", U"négy", U"öt", U"hat", U"hét", U"nyolc", U"kilenc", U"tíz", U"húsz",
    U"harminc", U"negyven", U"ötven", U"hatvan", U"hetven", U"nyolcvan", U"kilencven", U"száz",
    U"tizen", U"huszon", U"fél"};
// Suffixes that make a multiplier of a number word ("kétszer", "háromszoros").
constexpr std::u32string_view KMultiplierSuffixes[] = {U"szoros", U"szeres", U"szörös", U"szor", U"szer", U"ször"};
// After "ne" these endings make a first-person prohibition ("ne szedjük").
constexpr std::u32string_view KProhibitionEndings[] = {U"juk", U"jük", U"unk", U"ünk"};

// One spelling per compound. Wrong is matched at the start of a word, in lower case;
// a match followed by Unless is not a fault (the family name "ajakosvirágúak" is
// written together, the adjective "ajakos virágú" apart).
struct TCompoundRule {
  // Unless is tested immediately after the end of the Wrong match, and an empty Unless never
  // suppresses a report.
  std::u32string_view Wrong, Unless;
  char const* Right;
};
// The first five rules catch the adjective written together, except when "ak" follows (the family
// name). The next five catch the family name written apart. The last four have no exception at
// all.
constexpr TCompoundRule KCompounds[] = {
    {U"fészkesvirágzatú", U"ak", "fészkes virágzatú"},
    {U"ajakosvirágú", U"ak", "ajakos virágú"},
    {U"ernyősvirágzatú", U"ak", "ernyős virágzatú"},
    {U"keresztesvirágú", U"ak", "keresztes virágú"},
    {U"pillangósvirágú", U"ak", "pillangós virágú"},
    {U"fészkes virágzatúak", U"", "fészkesvirágzatúak (the family)"},
    {U"ajakos virágúak", U"", "ajakosvirágúak (the family)"},
    {U"ernyős virágzatúak", U"", "ernyősvirágzatúak (the family)"},
    {U"keresztes virágúak", U"", "keresztesvirágúak (the family)"},
    {U"pillangós virágúak", U"", "pillangósvirágúak (the family)"},
    {U"zsírosolaj", U"", "zsíros olaj"},
    {U"illó olaj", U"", "illóolaj"},
    {U"keserű anyag", U"", "keserűanyag"},
    {U"cserző anyag", U"", "cserzőanyag"},
};

// Re-encodes a span of code points for a message; any character that Encode rejects is left out.
std::string Utf8(std::u32string_view W) {
  std::string S;
  for (char32_t C : W) S += Encode(C);
  return S;
}

// Either an exact match or a longer word ending in a number word counts. For example, "tizenöt"
// and "huszonöt" both end in "öt".
bool IsNumberWord(std::u32string_view W) {
  return std::any_of(std::begin(KNumberWords), std::end(KNumberWords),
                     [&](std::u32string_view N) { return W == N || EndsWith(W, N); });
}

// A plain prefix test that also accepts equality, so "három" and "háromszor" both pass as the
// second half of a range.
bool StartsWithNumberWord(std::u32string_view W) {
  return std::any_of(std::begin(KNumberWords), std::end(KNumberWords),
                     [&](std::u32string_view N) { return W.starts_with(N); });
}

// A number word, bare or as a multiplier ("két", "tizenöt", "kétszer").
bool IsSpelledNumber(std::u32string_view W) {
  // Strips a multiplier suffix and tests what remains. For example, "kétszer" has the suffix
  // "szer", and the rest, "két", is a number word. When no suffix leads to a match, the bare word
  // is tested instead.
  for (std::u32string_view Suffix : KMultiplierSuffixes)
    if (EndsWith(W, Suffix) && IsNumberWord(W.substr(0, W.size() - Suffix.size()))) return true;
  return IsNumberWord(W);
}

// Lower case without accents: how the catalogue's search compares text.
std::u32string Fold(std::u32string_view Text) {
  // KAccented and KPlain are aligned by position, so "Ő" is first lowered to "ő" and then mapped
  // to "o". The search comparisons in CheckCatalogue depend on both sides being folded the same
  // way.
  static constexpr std::u32string_view KAccented = U"áéíóöőúüű", KPlain = U"aeiooouuu";
  std::u32string Out;
  for (char32_t C : Text) {
    C = ToLower(C);
    std::size_t At = KAccented.find(C);
    Out.push_back(At == std::u32string_view::npos ? C : KPlain[At]);
  }
  return Out;
}

// Where Word starts a word of Text (both in lower case), or npos.
std::size_t FindWordStart(std::u32string const& Text, std::u32string_view Word, std::size_t From = 0) {
  // Only the character before a match is checked, so a match may be the start of a longer word.
  // After a hit in the middle of a word, the search resumes one position later so that later
  // occurrences are still tried.
  for (std::size_t At = Text.find(Word, From); At != std::u32string::npos; At = Text.find(Word, At + 1))
    if (At == 0 || !IsLetter(Text[At - 1])) return At;
  return std::u32string::npos;
}

// Decodes the text and applies the Hungarian ToLower; characters outside ToLower's set stay
// unchanged.
std::u32string LowerCase(std::string_view Utf8Text) {
  std::u32string Out;
  for (char32_t C : Decode(Utf8Text)) Out.push_back(ToLower(C));
  return Out;
}

// The pieces of Text between separators, empty ones included (the paragraphs of a
// column, the words of a name, the names of a list).
std::vector<std::u32string> Split(std::u32string const& Text, char32_t Separator) {
  // The loop runs while From <= size, so a trailing separator or an empty text still yields a
  // final empty piece. For example, "a,,b" gives {"a", "", "b"} and "" gives {""}.
  std::vector<std::u32string> Out;
  std::size_t From = 0;
  while (From <= Text.size()) {
    std::size_t To = Text.find(Separator, From);
    if (To == std::u32string::npos) To = Text.size();
    Out.push_back(Text.substr(From, To - From));
    From = To + 1;
  }
  return Out;
}

// The units a dose is measured in, as the word after its number begins: stems, since
// a suffix lengthens a final vowel or drops one ("tablettát", "csészével", "poharat").
constexpr std::u32string_view KDoseUnits[] = {
    U"g ", U"g,", U"g.", U"g)", U"g-", U"g;", U"mg", U"kg", U"ml", U"dl", U"l ", U"l,", U"l.", U"liter", U"gramm",
    U"csész", U"bögr", U"pohár", U"pohar", U"teáskanál", U"kávéskanál", U"mokkáskanál", U"evőkanál",
    U"csepp", U"kapszul", U"tablett", U"drazsé", U"szem", U"gerezd", U"darab", U"db", U"%", U"cm",
    U"marék", U"szál", U"fej", U"levél", U"level", U"szelet"};
// Words that name how a herb is prepared or taken, as the start of a word or inside it.
constexpr std::u32string_view KPreparations[] = {
    U"forráz", U"főzet", U"főz", U"áztat", U"tea", U"teá", U"tinktúr", U"kivonat", U"olaj", U"kenőcs", U"krém",
    U"gél", U"borogat", U"pakolás", U"pép", U"tapasz", U"öblöget", U"gargaliz", U"por", U"lé", U"lev",
    U"szirup", U"kapszul", U"tablett", U"drazsé", U"nyers", U"fűszer", U"inhal", U"gőz", U"fürdő", U"ecset",
    U"bedörzsöl", U"csepp", U"friss", U"szárított", U"aszal", U"reszel", U"párol", U"süt", U"étel", U"ital",
    U"méz", U"rág", U"készítmény", U"gyógyszer", U"zselé", U"püré", U"befőtt", U"saláta", U"kúra", U"alkalmaz"};

// At each digit, the scan skips the run of digits, commas and dashes, then at most one space. It
// then tests the next twelve characters, plus an appended space, against the unit stems. For
// "1,5–2 dl" the run is "1,5–2" and Rest begins "dl", which matches. The appended space lets "2 g"
// at the very end match the stem "g ".
bool GivesAmount(std::u32string const& Paragraph) {
  for (std::size_t I = 0; I < Paragraph.size(); ++I) {
    if (Paragraph[I] < U'0' || Paragraph[I] > U'9') continue;
    std::size_t J = I;
    while (J < Paragraph.size() && ((Paragraph[J] >= U'0' && Paragraph[J] <= U'9') || Paragraph[J] == U',' ||
                                    Paragraph[J] == U'–' || Paragraph[J] == U'-'))
      ++J;
    if (J < Paragraph.size() && Paragraph[J] == U' ') ++J;
    std::u32string Rest = Paragraph.substr(J, 12) + U" ";
    for (std::u32string_view Unit : KDoseUnits)
      if (Rest.starts_with(Unit)) return true;
    // When no unit follows, the scan continues past the run, so a number is not examined again
    // from its second digit.
    I = J;
  }
  return false;
}

}  // namespace

// Counts code points and returns -1 at the first ill-formed sequence. CheckHerb uses -1 to skip
// the rest of a column's checks.
int Utf8Length(std::string_view Text) {
  int32_t I = 0, N = static_cast<int32_t>(Text.size());
  int Count = 0;
  while (I < N) {
    UChar32 C;
    U8_NEXT(Text.data(), I, N, C);
    if (C < 0) return -1;
    ++Count;
  }
  return Count;
}

// Converts one code point at a time with the stop callback and returns the first one that
// windows-1250 cannot hold, as UTF-8. The result is empty when every character maps.
std::string FirstNonCp1250Char(std::string_view Text) {
  UErrorCode Status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> Cnv(ucnv_open("windows-1250", &Status), ucnv_close);
  // This message is not empty, so CheckHerb reports it for every column as though it were an
  // unmappable character.
  if (U_FAILURE(Status)) return "(no windows-1250 converter)";
  ucnv_setFromUCallBack(Cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &Status);
  for (char32_t C : Decode(Text)) {
    char16_t Units[2];
    int32_t Len = 0;
    UBool Error = false;
    U16_APPEND(Units, Len, 2, static_cast<UChar32>(C), Error);
    char Out[8];
    Status = U_ZERO_ERROR;
    // Resetting before each character keeps the state of a failed conversion from affecting the
    // next character. Eight output bytes are more than one character can need.
    ucnv_reset(Cnv.get());
    ucnv_fromUChars(Cnv.get(), Out, sizeof Out, Units, Len, &Status);
    if (U_FAILURE(Status) || Error) return Encode(C);
  }
  return {};
}

// Every position is tested against every rule independently, so one character can produce several
// reports. Prose adds checks that apply to the text as a whole and to its paragraphs.
std::vector<std::string> CheckOrthography(std::string_view Utf8, bool Prose) {
  std::vector<std::string> Out;
  std::u32string const T = Decode(Utf8);
  auto Report = [&](std::size_t At, std::string What) {
    Out.push_back(What + " at " + Excerpt(T, At));
  };
  for (std::size_t I = 0; I < T.size(); ++I) {
    char32_t C = T[I];
    // At the last character Next is 0, which fails every look-ahead test below.
    char32_t Next = I + 1 < T.size() ? T[I + 1] : 0;
    for (auto const& Rule : KWrongAccents)
      if (Rule.Chars.find(C) != std::u32string_view::npos) Report(I, Rule.Message);
    if (C == U' ' && Next == U' ') Report(I, "doubled space");
    if (C == U'"') Report(I, "straight quotation mark (write „ and ”)");
    if (C == U' ' && std::u32string_view(U".,;:!?)").find(Next) != std::u32string_view::npos)
      Report(I, "space before punctuation");
    if (C == U'(' && Next == U' ') Report(I, "space after opening parenthesis");
    if (C == U' ' && Next == U'-' && I + 2 < T.size() && T[I + 2] == U' ')
      Report(I, "hyphen used as a dash (write –)");
    if (C == U',' && IsLetter(Next)) Report(I, "missing space after comma");
    // Needs two lower-case letters before the stop and a capital right after it. For example,
    // "virág.A" is reported, but "L.Rich" is not.
    if (IsStop(C) && I >= 2 && IsLower(T[I - 1]) && IsLower(T[I - 2]) && IsUpper(Next))
      Report(I, "missing space after the end of a sentence");
    // Skips spaces and newlines after a stop; if another stop comes next, the sentence between
    // them is empty. By this rule, "..." is reported at its first two dots.
    if (IsStop(C)) {
      std::size_t J = I + 1;
      while (J < T.size() && (T[J] == U' ' || T[J] == U'\n')) ++J;
      if (J < T.size() && IsStop(T[J])) Report(I, "empty sentence");
    }
  }
  // In prose only a full stop may end the whole text, while any stop may end a paragraph. Each
  // newline must follow a stop, so a blank line is reported at its first newline.
  if (Prose && !T.empty()) {
    if (T.back() != U'.') Report(T.size() - 1, "text does not end with a full stop");
    if (IsLower(T.front())) Report(0, "text begins with a lower-case letter");
    std::size_t Para = T.find(U"\n");
    while (Para != std::u32string::npos) {
      if (Para > 0 && !IsStop(T[Para - 1])) Report(Para - 1, "paragraph does not end with a full stop");
      Para = T.find(U"\n", Para + 1);
    }
  }
  return Out;
}

// Word matching runs on a lower-case copy of the same length, while quotations and excerpts are
// taken from T so that they keep the original case.
std::vector<std::string> CheckWording(std::string_view Utf8Text) {
  std::vector<std::string> Out;
  std::u32string const T = Decode(Utf8Text);
  std::u32string Lower;
  for (char32_t C : T) Lower.push_back(ToLower(C));
  auto Report = [&](std::size_t At, std::string What) { Out.push_back(What + " at " + Excerpt(T, At)); };

  std::vector<TWord> const All = Words(Lower);
  for (std::size_t I = 0; I < All.size(); ++I) {
    std::u32string const& W = All[I].Text;
    bool FirstPerson = std::any_of(std::begin(KFirstPersonEndings), std::end(KFirstPersonEndings),
                                   [&](std::u32string_view E) { return EndsWith(W, E); });
    // The prohibition endings are tested only when the previous word is exactly "ne". For example,
    // "szedjük" is reported in "ne szedjük" but not on its own.
    bool Prohibition = I > 0 && All[I - 1].Text == U"ne" &&
                       std::any_of(std::begin(KProhibitionEndings), std::end(KProhibitionEndings),
                                   [&](std::u32string_view E) { return EndsWith(W, E); });
    if (FirstPerson || Prohibition)
      Report(All[I].At, "first-person plural „" + Utf8(T.substr(All[I].At, W.size())) +
                            "” (a reference work states facts impersonally)");
  }

  // Every occurrence in Lower is tried. An occurrence preceded by a letter is not at the start of
  // a word, and an occurrence followed by Unless is allowed.
  for (TCompoundRule const& Rule : KCompounds) {
    for (std::size_t At = Lower.find(Rule.Wrong); At != std::u32string::npos;
         At = Lower.find(Rule.Wrong, At + 1)) {
      if (At > 0 && IsLetter(Lower[At - 1])) continue;
      std::size_t End = At + Rule.Wrong.size();
      // For example, "ajakosvirágúak" matches Wrong, but "ak" follows, so it is skipped;
      // "ajakosvirágú növény" is reported.
      if (!Rule.Unless.empty() && Lower.compare(End, Rule.Unless.size(), Rule.Unless) == 0) continue;
      Report(At, "„" + Utf8(T.substr(At, Rule.Wrong.size())) + "” is written „" + Rule.Right + "”");
    }
  }

  // A range of spelled-out numbers takes a hyphen ("két-három", "kétszer-háromszor");
  // the en dash belongs between digits ("2–3").
  for (std::size_t I = 0; I + 1 < All.size(); ++I) {
    TWord const& W = All[I];
    std::size_t End = W.At + W.Text.size();
    // Needs the en dash directly after the word and the next word starting immediately after the
    // dash. For "két–három", End is 3, T[3] is "–" and "három" starts at 4, so the dash is
    // reported. "2–3" contains no words and is never reached here.
    if (End < T.size() && T[End] == U'–' && All[I + 1].At == End + 1 && IsSpelledNumber(W.Text) &&
        StartsWithNumberWord(All[I + 1].Text))
      Report(End, "spelled-out range with „–” (write a hyphen: „két-három”)");
  }

  for (std::size_t I = 0; I < All.size(); ++I) {
    TWord const& W = All[I];
    // A word beginning "százalék" is examined only when a space precedes it; At >= 2 guarantees
    // that the character before that space can be read.
    if (!W.Text.starts_with(U"százalék") || W.At < 2 || T[W.At - 1] != U' ') continue;
    bool Digits = T[W.At - 2] >= U'0' && T[W.At - 2] <= U'9';
    // The previous word must end exactly one character before this one, that is, only the space
    // lies between them, as in "tíz százalék".
    bool Spelt = I > 0 && All[I - 1].At + All[I - 1].Text.size() + 1 == W.At && IsNumberWord(All[I - 1].Text);
    if (Digits || Spelt) Report(W.At, "percentage in words (write „10%”, „10%-ot”)");
  }
  for (std::size_t I = 1; I < T.size(); ++I)
    if (T[I] == U'%' && T[I - 1] == U' ') Report(I, "space before „%” (write „10%”)");
  return Out;
}

// Lower-cases the usage text, splits it into paragraphs and keeps those beginning "adagolás: ".
// Because the head is matched after lowering, "Adagolás: " is found. Exactly one such paragraph is
// required.
std::vector<std::string> CheckDose(std::string_view Felhasznalas) {
  static constexpr std::u32string_view KHead = U"adagolás: ", KNoHomeDose = U"nincs házi adagja";
  std::vector<std::u32string> Doses;
  for (std::u32string& Paragraph : Split(LowerCase(Felhasznalas), U'\n'))
    if (Paragraph.starts_with(KHead)) Doses.push_back(std::move(Paragraph));
  if (Doses.empty())
    return {"no dose paragraph: one beginning „Adagolás: ” says how the herb is prepared and how much is "
            "taken, or that it has no home dose („nincs házi adagja”)"};
  if (Doses.size() > 1) return {"more than one paragraph begins „Adagolás: ”"};
  std::u32string const& Dose = Doses.front();
  // The phrase may appear anywhere in the dose paragraph, and it ends all further dose checks with
  // no issue.
  if (Dose.find(KNoHomeDose) != std::u32string::npos) return {};
  std::vector<std::string> Out;
  if (!GivesAmount(Dose))
    Out.push_back("the dose paragraph gives no amount (a number with its unit: „1,5 g”, „2 dl”, „3 csésze”) "
                  "and does not say „nincs házi adagja”");
  // Preparation words are matched as plain substrings anywhere in the paragraph, so they also
  // match inside longer words.
  if (!std::any_of(std::begin(KPreparations), std::end(KPreparations),
                   [&](std::u32string_view Word) { return Dose.find(Word) != std::u32string::npos; }))
    Out.push_back("the dose paragraph does not say how the herb is prepared (forrázat, főzet, tinktúra, ...)");
  return Out;
}

// A word followed directly by "." counts as shortened, and a name with no shortened word needs no
// check. Otherwise the description must contain the same number of consecutive words, with the
// full words equal and each shortened one a strictly longer extension. For example, "Achillea
// millef." is satisfied by "Achillea millefolium". The comparison is case-sensitive.
std::string CheckFullLatinName(std::string_view LatinNev, std::string_view Leiras) {
  std::u32string const Latin = Decode(LatinNev);
  std::vector<TWord> const Name = Words(Latin);
  std::vector<std::pair<std::u32string, bool>> Parts;  // word, shortened
  bool Any = false;
  for (TWord const& W : Name) {
    bool Cut = W.At + W.Text.size() < Latin.size() && Latin[W.At + W.Text.size()] == U'.';
    Parts.emplace_back(W.Text, Cut);
    Any |= Cut;
  }
  if (!Any) return {};
  std::vector<TWord> const Text = Words(Decode(Leiras));
  for (std::size_t I = 0; I + Parts.size() <= Text.size(); ++I) {
    bool Match = true;
    for (std::size_t J = 0; J < Parts.size() && Match; ++J) {
      std::u32string const& Have = Text[I + J].Text;
      auto const& [Want, Cut] = Parts[J];
      Match = Cut ? Have.size() > Want.size() && Have.starts_with(Want) : Have == Want;
    }
    if (Match) return {};
  }
  return "„" + std::string(LatinNev) + "” is shortened: the description must give the full name";
}

// Splits on single spaces, so a doubled space yields an empty word. Each word loses at most one
// trailing dot and must then consist of ASCII letters and hyphens.
std::vector<std::string> CheckLatinName(std::string_view Name) {
  std::vector<std::string> Out;
  std::u32string const T = Decode(Name);
  std::vector<std::u32string> const Words = Split(T, U' ');
  auto Show = [](std::u32string const& W) {
    std::string S;
    for (char32_t C : W) S += Encode(C);
    return "„" + S + "”";
  };
  for (std::size_t I = 0; I < Words.size(); ++I) {
    std::u32string const& W = Words[I];
    if (W.empty()) {
      Out.push_back("empty word (doubled or stray space)");
      continue;
    }
    if (W == U"×") {
      Out.push_back("hybrid sign „×” (write a lower-case „x”)");
      continue;
    }
    bool Abbreviated = W.back() == U'.';
    std::u32string Body = Abbreviated ? W.substr(0, W.size() - 1) : W;
    bool Letters = !Body.empty() && std::all_of(Body.begin(), Body.end(), [](char32_t C) {
      return (C >= U'a' && C <= U'z') || (C >= U'A' && C <= U'Z') || C == U'-';
    });
    if (!Letters) {
      Out.push_back(Show(W) + " is not a Latin word");
      continue;
    }
    bool Capital = Body[0] >= U'A' && Body[0] <= U'Z';
    if (I == 0 && !Capital) Out.push_back("genus " + Show(W) + " must begin with a capital letter");
    if (I > 0 && Capital) Out.push_back(Show(W) + " must be written in lower case");
    // The hybrid marker "x" gets only the case check and skips the shortening checks below.
    if (I > 0 && W == U"x") continue;  // hybrid marker
    if (Body.size() == 1 && !Abbreviated) Out.push_back(Show(W) + " is shortened without a trailing „.”");
    if (!Abbreviated && Body.size() >= 3) {
      std::string Word;
      // Body was checked to hold only ASCII letters and hyphens, so narrowing each code point to
      // char keeps it intact.
      for (char32_t C : Body) Word += static_cast<char>(C);
      // Only words of three or more letters are compared, and each is compared against the
      // epithets in list order; the first epithet it is a proper prefix of is named. For example,
      // "officin" names "officinalis".
      for (std::string_view Full : KLongEpithets)
        if (Full.size() > Word.size() && Full.substr(0, Word.size()) == Word) {
          Out.push_back(Show(W) + " is shortened from „" + std::string(Full) + "” without a trailing „.”");
          break;
        }
    }
  }
  // A name whose length in code points equals the column width exactly, with no final "." and an
  // unusual last letter, is reported as probably cut off.
  if (static_cast<int>(T.size()) == KNameColumnWidth && !T.empty() && T.back() != U'.') {
    char32_t Last = T.back();
    if (std::u32string_view(U"aeiouysxrmn").find(Last) == std::u32string_view::npos)
      Out.push_back("name fills the column and ends oddly: looks cut without a trailing „.”");
  }
  return Out;
}

// Runs the generic checks from the Columns table first, then the checks specific to each field.
// Every issue carries the herb's file, the line of the field and the column name as a prefix.
std::vector<THerbIssue> CheckHerb(THerbSource const& Herb) {
  std::vector<THerbIssue> Out;
  auto Report = [&](THerbText const& Field, std::string_view Column, std::string Message) {
    Out.push_back({Herb.File, Field.Line, std::string(Column) + ": " + Message});
  };
  struct TColumn {
    THerbText const& Field;
    std::string_view Name;
    int MaxChars;      // 0: memo, no limit
    bool Prose;
    int MinWords;
  };
  // A positive MaxChars also means that the column must be a single line.
  TColumn const Columns[] = {
      {Herb.Nev, "NEV", KNameColumnWidth, false, 1},
      {Herb.LatinNev, "LATINNEV", KNameColumnWidth, false, 2},
      {Herb.EgyebNevek, "EGYEBNEVEK", 0, false, 1},
      {Herb.Leiras, "LEIRAS", 0, true, 40},
      {Herb.Hatoanyag, "HATOANYAG", 0, true, 5},
      {Herb.Felhasznalas, "FELHASZNALAS", 0, true, 25},
  };
  for (TColumn const& Col : Columns) {
    std::string const& Text = Col.Field.Text;
    int Length = Utf8Length(Text);
    // Invalid UTF-8 stops the other checks for that column, because they work on a decoded text in
    // which bad bytes have become U+FFFD.
    if (Length < 0) {
      Report(Col.Field, Col.Name, "not valid UTF-8");
      continue;
    }
    if (Col.MaxChars > 0 && Length > Col.MaxChars)
      Report(Col.Field, Col.Name, std::to_string(Length) + " characters, the column holds " +
                                      std::to_string(Col.MaxChars));
    if (std::string Bad = FirstNonCp1250Char(Text); !Bad.empty())
      Report(Col.Field, Col.Name, "„" + Bad + "” cannot be stored in code page 1250");
    if (Text.find('\n') != std::string::npos && Col.MaxChars > 0)
      Report(Col.Field, Col.Name, "must be a single line");
    // The word count is the number of spaces plus one, so a doubled space raises it and a newline
    // does not separate words. For example, "Kamilla virág" counts 2.
    int Words = static_cast<int>(std::count(Text.begin(), Text.end(), ' ')) + (Text.empty() ? 0 : 1);
    if (Words < Col.MinWords)
      Report(Col.Field, Col.Name, "too short (" + std::to_string(Words) + " words, at least " +
                                      std::to_string(Col.MinWords) + ")");
    for (std::string& M : CheckOrthography(Text, Col.Prose)) Report(Col.Field, Col.Name, std::move(M));
    if (Col.Prose)
      for (std::string& M : CheckWording(Text)) Report(Col.Field, Col.Name, std::move(M));
  }
  // Uses the same IsUpper, so only ASCII capitals and the nine Hungarian accented capitals pass.
  if (!Herb.Nev.Text.empty() && !IsUpper(Decode(Herb.Nev.Text).front()))
    Report(Herb.Nev, "NEV", "must begin with a capital letter");
  if (Herb.Slug != SlugOf(Herb.Nev.Text))
    Report(Herb.Nev, "NEV", "file name must be " + SlugOf(Herb.Nev.Text) + ".toml");
  for (std::string& M : CheckLatinName(Herb.LatinNev.Text)) Report(Herb.LatinNev, "LATINNEV", std::move(M));
  if (std::string M = CheckFullLatinName(Herb.LatinNev.Text, Herb.Leiras.Text); !M.empty())
    Report(Herb.Leiras, "LEIRAS", std::move(M));
  for (std::string& M : CheckDose(Herb.Felhasznalas.Text)) Report(Herb.Felhasznalas, "FELHASZNALAS", std::move(M));
  std::string const& Names = Herb.EgyebNevek.Text;
  if (!Names.empty() && (Names.back() == '.' || Names.back() == ','))
    Report(Herb.EgyebNevek, "EGYEBNEVEK", "list must not end with a punctuation mark");
  // Reports an empty entry for ",,", ", ," or a leading comma.
  if (Names.find(",,") != std::string::npos || Names.find(", ,") != std::string::npos ||
      (!Names.empty() && Names.front() == ','))
    Report(Herb.EgyebNevek, "EGYEBNEVEK", "empty name in the list");
  return Out;
}

// Finds the family by exact Latin name; the description must then name its Hungarian name at the
// start of a word, compared in lower case. Every rejected name of every family is then searched
// for in each of the three prose columns.
std::vector<THerbIssue> CheckFamily(THerbSource const& Herb, std::vector<THerbFamily> const& Families) {
  std::vector<THerbIssue> Out;
  auto Report = [&](THerbText const& Field, std::string Message) { Out.push_back({Herb.File, Field.Line, Message}); };
  if (Herb.Family.Text.empty()) {
    Report(Herb.Nev, "family: missing (the Latin name of the family, as the family list has it)");
  } else {
    auto It = std::find_if(Families.begin(), Families.end(),
                           [&](THerbFamily const& F) { return F.Latin == Herb.Family.Text; });
    if (It == Families.end())
      Report(Herb.Family, "family: „" + Herb.Family.Text + "” is not in the family list");
    else if (FindWordStart(LowerCase(Herb.Leiras.Text), LowerCase(It->Name)) == std::u32string::npos)
      Report(Herb.Leiras, "LEIRAS: does not name the family „" + It->Name + "”");
  }
  struct TProse {
    THerbText const& Field;
    char const* Name;
  } const Prose[] = {{Herb.Leiras, "LEIRAS"}, {Herb.Hatoanyag, "HATOANYAG"}, {Herb.Felhasznalas, "FELHASZNALAS"}};
  for (TProse const& Column : Prose) {
    std::u32string const Text = LowerCase(Column.Field.Text);
    for (THerbFamily const& F : Families)
      for (std::string const& Rejected : F.Rejected)
        if (FindWordStart(Text, LowerCase(Rejected)) != std::u32string::npos)
          Report(Column.Field, std::string(Column.Name) + ": the family „" + Rejected + "” is called „" + F.Name +
                                   "” throughout the catalogue");
  }
  return Out;
}

// Starts from the issues found when the list was read. The first loop must finish before the
// second, because rejected names are looked up among every accepted name.
std::vector<THerbIssue> CheckFamilyList(THerbFamilyList const& List, std::filesystem::path const& File) {
  std::vector<THerbIssue> Out = List.Issues;
  std::map<std::string, std::string> Accepted;  // Hungarian name -> Latin
  for (THerbFamily const& F : List.Families) {
    // When a Hungarian name repeats, the first Latin name is kept, and the later entry is
    // reported.
    if (auto [It, New] = Accepted.emplace(F.Name, F.Latin); !New)
      Out.push_back({File, F.Line, "„" + F.Name + "” names both " + It->second + " and " + F.Latin});
  }
  std::map<std::string, int> Latins;
  for (THerbFamily const& F : List.Families) {
    // The report is made only when the count reaches exactly 2, so a Latin name listed three times
    // is reported once.
    if (++Latins[F.Latin] == 2) Out.push_back({File, F.Line, F.Latin + " is listed twice"});
    for (std::string const& Rejected : F.Rejected)
      if (auto It = Accepted.find(Rejected); It != Accepted.end())
        Out.push_back({File, F.Line, "„" + Rejected + "” is rejected for " + F.Latin + " but names " + It->second});
  }
  return Out;
}

namespace {

// The names of a herb, folded: its headword and each of its other names.
std::vector<std::u32string> FoldedNames(THerbSource const& Herb) {
  // The headword comes first; each comma-separated other name loses its leading spaces, and
  // entries that end up empty are dropped.
  std::vector<std::u32string> Names{Fold(Decode(Herb.Nev.Text))};
  for (std::u32string Name : Split(Decode(Herb.EgyebNevek.Text), U',')) {
    while (!Name.empty() && Name.front() == U' ') Name.erase(0, 1);
    if (!Name.empty()) Names.push_back(Fold(Name));
  }
  return Names;
}

// Whether Text (folded) uses Name. A name of five letters or more also matches
// without its last letter, since a suffix may double or change it ("köménnyel",
// "ánizzsal").
bool UsesName(std::u32string const& Text, std::u32string const& Name) {
  // Counts code points of the folded name. For example, "kömény" folds to "komeny", whose stem
  // "komen" matches "komennyel". A name of four letters must appear in full at the start of a
  // word.
  std::u32string_view Stem = Name;
  if (Stem.size() >= 5) Stem.remove_suffix(1);
  return FindWordStart(Text, Stem) != std::u32string::npos;
}

}  // namespace

std::vector<THerbIssue> CheckCatalogue(std::vector<THerbSource> const& Herbs,
                                       std::filesystem::path const& Directory) {
  std::vector<THerbIssue> Out;
  std::map<std::string, THerbSource const*> BySlug;
  // emplace keeps the first herb when two have the same slug.
  for (THerbSource const& Herb : Herbs) BySlug.emplace(Herb.Slug, &Herb);
  for (THerbSource const& Herb : Herbs) {
    // The newline keeps a word from running across the end of the description and the start of the
    // usage text.
    std::u32string const Texts = Fold(Decode(Herb.Leiras.Text + "\n" + Herb.Felhasznalas.Text));
    for (THerbSource::TLookalike const& Like : Herb.Lookalikes) {
      auto Report = [&](std::string Message) {
        Out.push_back({Herb.File, Herb.LookalikesLine, "lookalikes." + Like.Slug + ": " + Message});
      };
      auto It = BySlug.find(Like.Slug);
      std::u32string const Name = Fold(Decode(Like.Name));
      // An unknown slug or a herb pointing to itself gets only this report, and its other checks
      // are skipped.
      if (It == BySlug.end() || Like.Slug == Herb.Slug) {
        Report("not another herb of the catalogue");
        continue;
      }
      if (!UsesName(Texts, Name)) Report("the texts do not use the name „" + Like.Name + "”");
      std::vector<std::u32string> const Names = FoldedNames(*It->second);
      // Exact equality after folding, so "Kamilla" and "kamilla" count as the same name. A stem
      // match is not enough here, unlike in UsesName.
      if (std::find(Names.begin(), Names.end(), Name) == Names.end())
        Report("„" + Like.Name + "” is neither the headword nor one of the other names of " + It->second->Slug +
               ".toml, so a search for it misses the look-alike");
    }
  }
  std::map<std::string, std::filesystem::path> Nevs, Latins;
  for (THerbSource const& Herb : Herbs) {
    auto [NevIt, NewNev] = Nevs.emplace(Herb.Nev.Text, Herb.File);
    if (!NewNev)
      Out.push_back({Herb.File, Herb.Nev.Line, "NEV: „" + Herb.Nev.Text + "” is also the headword of " +
                                                   NevIt->second.filename().string()});
    auto [LatinIt, NewLatin] = Latins.emplace(Herb.LatinNev.Text, Herb.File);
    if (!NewLatin)
      Out.push_back({Herb.File, Herb.LatinNev.Line, "LATINNEV: „" + Herb.LatinNev.Text +
                                                         "” is also the Latin name in " +
                                                         LatinIt->second.filename().string()});
  }
  // This count also includes any herb that has issues; KMinimumHerbCount is compared against the
  // size of the vector that was passed in.
  if (static_cast<int>(Herbs.size()) < KMinimumHerbCount)
    Out.push_back({Directory, 0, "the catalogue holds " + std::to_string(Herbs.size()) +
                                     " valid herbs, at least " + std::to_string(KMinimumHerbCount) +
                                     " are required"});
  return Out;
}

}  // namespace catalog
