#pragma once

// The grey lookup tables an image may carry: the Modality LUT Sequence (stored values to modality
// values) and the VOI LUT Sequence (modality values to display values), read as dcmtk reads them.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <optional>
#include <vector>

class vtkLookupTable;

namespace gdcm {
class DataSet;
}

namespace render::cache {

struct LookupTable {
    std::int64_t firstMapped = 0; // input value of the first entry
    int bits = 16;                // bits per entry, as the descriptor says
    std::vector<quint16> entries;

    // The entry of an input value; values below the first or beyond the last entry take that entry.
    double valueOf(double input) const;
    // The largest value an entry can hold: 2^bits - 1.
    double largestValue() const;
};

namespace lookup_tables {

// The bytes of an element's value as the data set holds them; empty when absent or without a value.
QByteArray elementBytes(const gdcm::DataSet& dataSet, quint16 group, quint16 element);

// What a lookup table sequence of an image gave.
struct TableRead {
    std::optional<LookupTable> table; // a usable table
    QString problem;                  // why a table that is there cannot be used; empty when none is
};

// The first item of the Modality LUT Sequence (0028,3000) or the VOI LUT Sequence (0028,3010):
// descriptor (number of entries, 0 meaning 65536; first mapped value; bits per entry, 8 or 16,
// 8-bit entries packed two to a 16-bit word or one to a word) and data. `signedInput`: the values
// looked up can be negative, so a first mapped value of 32768 or more written as US stands for a
// negative one. Nothing, and no problem, when the sequence is absent.
TableRead readModalityLut(const gdcm::DataSet& dataSet, bool signedInput);
TableRead readVoiLut(const gdcm::DataSet& dataSet, bool signedInput);

// Fills a grey display table for the values lower .. upper: black to white (white to black when
// inverted) by the window's VOI LUT Function (1 LINEAR_EXACT and anything but 2 linear over the range;
// 2 SIGMOID, the range holding the window in the linear relations), or, given one, through the image's
// VOI LUT from the range's lower end, its entries' full scale white.
void fillGreyTable(vtkLookupTable* table, double lower, double upper, int voiLutFunction, bool inverted,
                   const LookupTable* voiLut);

} // namespace lookup_tables

} // namespace render::cache
