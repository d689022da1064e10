#pragma once

// Whether a JPEG 2000 frame's decoder gives RGB. A code stream whose main header asks for the
// multiple component transform (RCT or ICT) comes out of the decoder as RGB, whatever the data
// set's Photometric Interpretation says (the standard names it YBR_RCT or YBR_ICT; some writers
// say YBR_FULL or YBR_FULL_422).

#include <QByteArrayView>

#include <optional>

namespace data::dicom::codecs::jpeg2000_colour {

// The transform flag of the code stream's COD marker segment: bare code streams and JP2 files
// alike (the code stream is found by its SOC and SIZ markers). Nothing when no main header with
// a COD segment is found.
std::optional<bool> usesComponentTransform(QByteArrayView stream);

} // namespace data::dicom::codecs::jpeg2000_colour
