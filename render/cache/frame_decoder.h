#pragma once

#include "data/dicom/frame_records.h"
#include "render/cache/iimage.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace gdcm {
class DataSet;
}

namespace render::cache {

// Turns one loaded frame into a display image: decodes the pixel bytes by their
// transfer syntax, builds the one-slice vtkImageData with the frame's geometry,
// prescales to float modality values (SUV for PET) when needed, picks the default
// window, stores the image in IImageCache and returns it. An image already cached
// under the frame's id is returned as it is. Throws std::runtime_error on failure.
// Safe to run on pool threads.
IImage decodeImageFrame(const data::dicom::cache::ImageFrame& frame);

namespace frame_decoding {

// Frame number (from 1) of a "wadouri:" id, or the number after "/frames/" of a
// DICOMweb id; nothing for other ids or a number below 1.
std::optional<int> imageIdFrameNumber(const QString& imageId);

// Exactly implicit and explicit VR little endian.
bool isUncompressedTransferSyntax(const QString& uid);

// Pixel bytes of one frame in native form. Non-encapsulated syntaxes pass the bytes
// through unchanged; JPEG-LS (.80, .81) is decoded; other encapsulated syntaxes fail.
QByteArray decodePixelBytesWithSyntax(const gdcm::DataSet& dataSet, const QString& imageId,
                                      const QByteArray& frameBytes, const QString& transferSyntaxUid);

} // namespace frame_decoding

} // namespace render::cache
