#pragma once

// JPEG lossless and JPEG-LS frames decoded by GDCM's own codecs straight into the buffer the
// cache keeps. GetBuffer runs the same codecs through string streams and three or four copies
// of every frame, each into fresh memory; in the decode workers that costs more than decoding.

namespace gdcm {
class Image;
}

namespace data::dicom::wadouri::jpeg_frames {

// Writes `length` bytes, what gdcm::Image::GetBuffer would, for a JPEG lossless greyscale
// image of 8 or 16 bits allocated or for a JPEG-LS image. False for any other image and
// whenever the codec does not deliver exactly that: the caller then lets GetBuffer decide
// (unless decidesAlone), and the bytes already written in `target` are of no use.
bool decodeInto(const gdcm::Image& image, char* target, unsigned long long length);

// Whether decodeInto alone decides for this image (JPEG-LS): GetBuffer would run the same codec,
// and GDCM 3.0 aborts the process when that codec hands back a frame shorter than the image.
bool decidesAlone(const gdcm::Image& image);

} // namespace data::dicom::wadouri::jpeg_frames
