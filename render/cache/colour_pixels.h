#pragma once

// Colour forms a display image cannot show as they are: full-range YCbCr samples
// (JPEG colour files, uncompressed YBR_FULL) and palette indices. Both become 8-bit
// interleaved RGB here, after decoding.

#include <QByteArray>

#include <optional>
#include <vector>

namespace gdcm {
class DataSet;
}

namespace render::cache::colour_pixels {

// Interleaved 8-bit Y Cb Cr to R G B in place, with the full-range (JPEG) formula computed as
// libjpeg computes it, so a JPEG colour frame equals what dcmtk's and Pillow's decoders give.
void ybrFullToRgb(QByteArray& samples);

struct Palette {
    int firstMapped = 0;           // stored value of the first entry, as the descriptor word holds it
    int entryBits = 8;             // 8 or 16, as the descriptors say
    std::vector<quint16> red, green, blue;
};

// The Red, Green and Blue Palette Color Lookup Tables: descriptor first value 0
// meaning 65536 entries, 8-bit entries packed or one per 16-bit word, and segmented
// tables. Nothing when the data set lacks usable tables.
std::optional<Palette> readPalette(const gdcm::DataSet& dataSet);

// Stored values (1 or 2 bytes each, little endian) through the palette to 8-bit RGB;
// values below the first mapped value take the first entry, those beyond the tables the last.
QByteArray applyPalette(const Palette& palette, const QByteArray& stored, qint64 count, int bytesPerValue,
                        bool signedValues);

// A segmented table (discrete, linear and indirect segments) expanded to its entries.
std::vector<quint16> expandSegmentedTable(const std::vector<quint16>& words, qint64 entries);

} // namespace render::cache::colour_pixels
