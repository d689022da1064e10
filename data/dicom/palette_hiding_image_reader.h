#pragma once

// GDCM 3.0.21 aborts while it builds its lookup table from some valid palettes
// (segmented tables, 8-bit entries stored in 16-bit words). The viewer never uses
// GDCM's table: it reads the palette from the data set. This reader gives GDCM a
// well-formed placeholder table while it builds its image and puts the file's own
// elements back into the data set before Read() returns.

#include <gdcmImageReader.h>

namespace data::dicom {

class PaletteHidingImageReader : public gdcm::ImageReader {
public:
    // Reads the data set up to the Pixel Data element, leaving that element and what follows
    // unread (the stream then stands at its tag), and describes the image from the attributes as
    // Read() does, without its pixels. False where GDCM cannot read such an image.
    bool ReadUpToPixelData();

protected:
    bool ReadImage(gdcm::MediaStorage const& mediaStorage) override;
    bool ReadACRNEMAImage() override;
};

} // namespace data::dicom
