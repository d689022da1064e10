#pragma once

#include "data/dicom/frame_records.h"
#include "render/cache/iimage.h"
#include "render/cache/voxel_buffer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace gdcm {
class DataSet;
}

namespace render::cache {

// Where a decode may write its slice: a slot of a volume's voxel block, taken only by a
// slice of exactly this size, display scalar type and component count.
struct SliceTarget {
    std::shared_ptr<VoxelBuffer> buffer;
    std::int64_t byteOffset = 0;
    int columns = 0;
    int rows = 0;
    int scalarType = 0;
    int components = 0;
};

// Turns one loaded frame into a display image: decodes the pixel bytes by their
// transfer syntax, builds the one-slice vtkImageData with the frame's geometry,
// prescales to float modality values (SUV for PET) when needed, picks the default
// window, stores the image in IImageCache and returns it. An image already cached
// under the frame's id is returned as it is. Throws std::runtime_error on failure.
// Safe to run on pool threads. With a target that fits, the image's scalars are a view
// of the target's slot, written in place, and keep its buffer alive.
IImage decodeImageFrame(const data::dicom::cache::ImageFrame& frame, const SliceTarget* target = nullptr);

namespace frame_decoding {

// Frame number (from 1) of a "wadouri:" id, or the number after "/frames/" of a
// DICOMweb id; nothing for other ids or a number below 1.
std::optional<int> imageIdFrameNumber(const QString& imageId);

// What a frame's display image holds, read from its data set and metadata: the stored
// type, and float when the values are rescaled or turned into SUV. Throws what the
// decode would throw for a missing or unsupported pixel description.
struct DisplayScalars {
    int rows = 0;
    int columns = 0;
    int bitsAllocated = 0;
    int samples = 1;             // in the file
    int components = 1;          // shown: 3 for palette and YCbCr images turned into RGB
    int pixelRepresentation = 0;
    QString photometric;         // trimmed, upper case; RGB for JPEG 2000 colour transforms, undone when decoded
    bool toRgb = false;          // palette or YCbCr samples converted to 8-bit RGB
    int storedType = 0;
    int displayType = 0;
    double slope = 1.0;
    double intercept = 0.0;
    QString modality;
    std::optional<double> suvFactor;
    bool suvApplies = false;
    bool prescale = false;
    // The Modality LUT Sequence's table, which gives the modality values in place of the rescale.
    std::shared_ptr<const LookupTable> modalityLut;
    bool unusableModalityLut = false; // a table is there but damaged: the rescale applies
};
// `decodedPhotometric`, when not empty, is what the decoded samples are in place of the data set's
// Photometric Interpretation (the frame's own, from a decoder that converted its colours).
DisplayScalars decideDisplayScalars(const gdcm::DataSet& dataSet, const QString& imageId,
                                    const QString& decodedPhotometric = {});

// Exactly implicit and explicit VR little endian.
bool isUncompressedTransferSyntax(const QString& uid);

// Pixel bytes of one frame in native form. Non-encapsulated syntaxes pass the bytes
// through unchanged; JPEG-LS (.80, .81) is decoded; other encapsulated syntaxes fail.
QByteArray decodePixelBytesWithSyntax(const gdcm::DataSet& dataSet, const QString& imageId,
                                      const QByteArray& frameBytes, const QString& transferSyntaxUid);

} // namespace frame_decoding

} // namespace render::cache
