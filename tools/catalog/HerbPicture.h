// The herb's two illustrations, drawn with QPainter from the drawing traits of a
// THerbSource: picture A shows the habit of the whole plant with its flowers and
// fruit (stored as JPEG), picture B is a plate with the flower, a leaf, the fruit and
// the part used, captioned with the Latin name (stored as PNG). Both are at most
// 300 x 300 pixels, the size of the program's picture boxes. Drawing is
// deterministic: every random choice comes from a generator seeded with the names.
//
// Relies on QtGui; text needs a QGuiApplication (any platform, offscreen is enough).
// Thread safety: the functions share no state; QPainter use is per image.
#pragma once

#include "HerbSource.h"

#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

enum TPictureKind : std::uint8_t { pkHabit, pkPlate };

inline constexpr int KPictureSide = 300;

// "<slug>-a.jpg" for the habit picture, "<slug>-b.png" for the plate.
std::string PictureFileName(std::string_view Slug, TPictureKind Kind);

QImage DrawHabit(THerbSource const& Herb);
QImage DrawPlate(THerbSource const& Herb);
QImage DrawPicture(THerbSource const& Herb, TPictureKind Kind);

// The file bytes: JPEG for the habit picture, PNG for the plate.
QByteArray EncodePicture(QImage const& Image, TPictureKind Kind);

// Decodes a picture file and checks its format and size; empty when it is right.
std::string CheckPictureFile(std::filesystem::path const& File, TPictureKind Kind);

// Both pictures of each herb side by side with the headword beneath, in rows.
QImage DrawContactSheet(std::vector<THerbSource> const& Herbs, int Columns);

}  // namespace catalog
