#pragma once

// GDCM 3.0 falls back from its JPEG codec to PVRGCodec, which writes the fragments to a temporary
// file and runs an outside program (/usr/bin/pvrg-jpeg) on them, wherever that program is
// installed: when an image is decoded (Bitmap::GetBuffer) and when the image reader works out
// the lossy flag from the first frame's header. Hostile files must never reach another program,
// so everything here keeps GDCM on its own codecs.

namespace gdcm {
class File;
class Image;
class TransferSyntax;
} // namespace gdcm

namespace data::dicom {

// Whether GDCM would hand pixel data of this transfer syntax to the outside program once its
// own JPEG codec failed.
bool hasOutsideDecoderFallback(const gdcm::TransferSyntax& syntax);

// gdcm::Image::GetBuffer, where a JPEG image is decoded by GDCM's JPEG codec alone: false when
// that codec fails.
bool getBufferWithOwnCodecs(const gdcm::Image& image, char* buffer);

// Whether the image reader, about to build its image from the parsed file, would stay on its own
// codecs: GDCM's JPEG codec reads the header of the first fragment, as the reader does for the
// lossy flag. True for files of other transfer syntaxes.
bool imageReadStaysOnOwnCodecs(const gdcm::File& file);

} // namespace data::dicom
