// The catalogue image: the single-file database the program carries as its
// resource "Resource_1", built from the herb sources and their pictures through
// the engine's own sessions, catalogue and accessors. It is a managed database
// (its system tables list the tables) whose system tables and one table, `Datas`
// (NEV, LATINNEV, four memos and two pictures, indexed on NEV), are enciphered
// with Rijndael under the program's password: opening the database with that
// password is what opens `Datas`, without asking for the table's key.
//
// The text columns use an accent- and case-insensitive Hungarian collation in
// code page 1250: the grid sorts by NEV in Hungarian order (accented vowels with
// their base vowel, ö after o, cs after c), and the program's LIKE search matches
// whatever accents and case the user types.
//
// Reproducible: the herbs are written in the order they are given, with fixed
// capacities, the container stamps its members with SOURCE_DATE_EPOCH when that
// is set (the build sets it), and the finished image counts one change in its
// header (see SetOneChange), so the same sources give the same image apart
// from the one thing the format randomises: the signature at the head of each
// table's enciphered structure block, which changes that whole block.
//
// Thread safety: BuildCatalogImage uses a session of its own; one call at a time
// per output file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HerbSource.h"

namespace catalog {

// The program's database password.
inline constexpr char16_t KCatalogPassword[] = u"Pelx4Vumbra7Q";
inline constexpr char16_t KCatalogTable[] = u"Datas";
inline constexpr char16_t KCatalogIndex[] = u"NEV";
inline constexpr char16_t KCatalogCollation[] = u"Hungarian_CI_AI";
// The columns in table order, with the fields of THerbSource they come from.
inline constexpr const char* KCatalogColumns[] = {"NEV",    "LATINNEV",     "EGYEBNEVEK", "LEIRAS",
                                                  "HATOANYAG", "FELHASZNALAS", "FOTOA",      "FOTOB"};

// The whole content of a file (a picture), or nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(std::filesystem::path const& File);

// The six texts of a herb in column order, as the columns hold them: a paragraph
// break is a CR LF, the line end of the memo texts (the memo file keeps a line end
// as a CR, and reads it back as CR LF).
std::vector<std::string> HerbTexts(THerbSource const& Herb);

// Writes the image of `Herbs` to `Out` (replaced when it exists), taking each
// herb's pictures "<slug>-a.jpg" and "<slug>-b.png" from `Pictures`. Returns the
// problems found (a text the code page cannot hold, a missing picture, an engine
// failure with its message); the image is only left at `Out` when there are none.
std::vector<std::string> BuildCatalogImage(std::vector<THerbSource> const& Herbs,
                                           std::filesystem::path const& Pictures,
                                           std::filesystem::path const& Out);

}  // namespace catalog
