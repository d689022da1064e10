#pragma once

// GDCM 3.0.21 aborts while it builds its lookup table from some valid palettes
// (segmented tables, 8-bit entries stored in 16-bit words). The viewer never uses
// GDCM's table: it reads the palette from the data set. This reader gives GDCM a
// well-formed placeholder table while it builds its image and puts the file's own
// elements back into the data set before Read() returns. Curves and overlays, which the
// viewer does not show either, are kept out of GDCM's sight the same way, and so are Bits
// Stored and High Bit where GDCM would not take the samples' unused bits apart right: GDCM
// then gives whole words, which the frame decoder takes apart.
//
// GDCM's image reader also asserts on an enhanced multi-frame image whose orientation it finds
// nowhere: while it builds the image it finds a stand-in orientation in the shared functional group,
// and the file's own element comes back after (the viewer then places the frames nowhere).
//
// GDCM's pixmap reader asserts when it is asked to build an image for a storage class it does
// not count as an image (structured reports, RT plans, waveforms...). Read() asks it only for
// the classes GDCM's own Read() would take as images, and never for another.
//
// Encapsulated pixel data whose frames span several fragments reaches GDCM with each frame in one
// fragment (data/dicom/encapsulated_frames.h); where the frames cannot be found, Read() fails.
//
// Nor does Read() build the image of a JPEG file whose first frame header GDCM's JPEG codec cannot
// read: GDCM would then hand the pixel data to an outside program (data/dicom/gdcm_own_codecs.h).

#include <gdcmFile.h>
#include <gdcmImageReader.h>
#include <gdcmMediaStorage.h>

#include <QList>

namespace data::dicom {

// How GDCM's Read() would take a parsed file: as an image of a storage class, as an old
// ACR-NEMA image, or not as an image at all.
struct ImageStorageChoice {
    enum Kind { Image, AcrNema, NotImage };
    Kind kind = NotImage;
    gdcm::MediaStorage storage; // the class it would read the image as, or the class that is no image
};

// The choice gdcm::PixmapReader::Read() makes from the file meta information, the data set's
// SOP Class UID and, failing both, the modality. Stricter in one place: where GDCM would make a
// desperate attempt with a class that is no image, this says NotImage.
ImageStorageChoice imageStorageChoice(const gdcm::File& file);

class PaletteHidingImageReader : public gdcm::ImageReader {
public:
    enum class HeaderRead { Image, NotImage, Failed };

    // Reads the data set up to the Pixel Data element, leaving that element's value and what
    // follows unread (GDCM 3.0 has read the element's header: the stream stands at its value), and
    // describes the image from the attributes as Read() does, without its pixels. NotImage where
    // GDCM would not read the file as an image; Failed where the data set cannot be read or the
    // image not be described (Read() may still take an ACR-NEMA file).
    HeaderRead ReadUpToPixelData();

    // Frames (counted from 1) whose code streams the file check found damaged
    // (DicomFileCheckResult::brokenFrames): Read() puts another frame's stream in their place
    // before GDCM reads any, and fails when it cannot.
    void setBrokenFrames(QList<int> frames) { brokenFrames = std::move(frames); }

protected:
    bool ReadImage(gdcm::MediaStorage const& mediaStorage) override;
    bool ReadACRNEMAImage() override;

private:
    QList<int> brokenFrames;
};

} // namespace data::dicom
