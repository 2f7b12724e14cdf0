// The catalogue's content rules: what a herb record must satisfy before it goes into
// the catalogue table. Column widths (NEV and LATINNEV hold at most 20 characters),
// the slug, valid UTF-8 that code page 1250 can hold (the table's collation), and
// Hungarian orthography faults that writers commonly make. Relies on THerbSource
// (HerbSource.h) and ICU's converters.
//
// Thread safety: pure functions; each call opens its own converter.
#pragma once

#include "HerbSource.h"

#include <string_view>
#include <vector>

namespace catalog {

inline constexpr int KNameColumnWidth = 20;
inline constexpr int KMinimumHerbCount = 400;

// Number of characters (code points) of valid UTF-8; -1 when the bytes are not UTF-8.
int Utf8Length(std::string_view Text);

// The first character that code page 1250 cannot hold, as UTF-8; empty when all can.
// Text must be valid UTF-8.
std::string FirstNonCp1250Char(std::string_view Text);

// Orthography and punctuation faults in a prose text (one message each, without
// location); Prose = a text of full sentences that must end with a full stop.
std::vector<std::string> CheckOrthography(std::string_view Text, bool Prose);

// Wording that a reference work avoids or that the catalogue writes one way only:
// first-person plural verbs ("ne adjunk", "válasszunk", "ne szedjük"), compounds
// spelt against the orthography rules (the adjective "ajakos virágú" apart, the
// family "ajakosvirágúak" together; "zsíros olaj", "keserűanyag"), and percentages
// written as "10%". One message each, without location.
std::vector<std::string> CheckWording(std::string_view Text);

// Where LATINNEV is shortened ("Valeriana officin."), the description must give the
// full name: each shortened word completed, in order. Empty when it does.
std::string CheckFullLatinName(std::string_view LatinNev, std::string_view Leiras);

// Faults of a botanical name: capitalisation, "x" for hybrids, abbreviations
// without the trailing ".", and a name that looks cut at the column width.
std::vector<std::string> CheckLatinName(std::string_view Name);

// The dose paragraph of FELHASZNALAS: one paragraph beginning „Adagolás: ” that
// says how the herb is prepared and how much of it is taken (a number with its
// unit), or that a poisonous plant has no home dose („nincs házi adagja”). One
// message each, without location.
std::vector<std::string> CheckDose(std::string_view Felhasznalas);

// Every rule that concerns one herb on its own.
std::vector<THerbIssue> CheckHerb(THerbSource const& Herb);

// The herb's family: named, in the list, called in LEIRAS by the list's one
// Hungarian name, and no text using a name the list rejects for any family.
std::vector<THerbIssue> CheckFamily(THerbSource const& Herb, std::vector<THerbFamily> const& Families);

// The family list itself: each Latin and Hungarian name once, and no name both
// accepted for one family and rejected for another.
std::vector<THerbIssue> CheckFamilyList(THerbFamilyList const& List, std::filesystem::path const& File);

// Rules across herbs: unique headwords and Latin names, the herb count, and the
// look-alikes: each is another herb of the catalogue, the warning's texts use the
// name given for it, and that name is the look-alike's headword or one of its
// other names, so that a search for the name the warning uses finds it.
std::vector<THerbIssue> CheckCatalogue(std::vector<THerbSource> const& Herbs,
                                       std::filesystem::path const& Directory);

}  // namespace catalog
