#pragma once

// JPEG lossless and JPEG-LS frames decoded by GDCM's own codecs straight into the buffer the
// cache keeps. GetBuffer runs the same codecs through string streams and three or four copies
// of every frame, each into fresh memory; in the decode workers that costs more than decoding.

namespace gdcm {
class Image;
}

namespace data::dicom::codecs::jpeg_frames {

// Writes `length` bytes, what gdcm::Image::GetBuffer would, for a JPEG lossless greyscale
// image of 8 or 16 bits allocated or for a JPEG-LS image. False for any other image and
// whenever the codec does not deliver exactly that: the caller then lets GetBuffer decide
// (unless decidesAlone), and the bytes already written in `target` are of no use. Throws
// std::runtime_error for a JPEG lossless frame cut short.
bool decodeInto(const gdcm::Image& image, char* target, unsigned long long length);

// Whether decodeInto reads every stream of this JPEG lossless image to its end as it decodes it (and
// throws std::runtime_error for a frame cut short): the image's streams need no reading before.
bool readsLosslessStreams(const gdcm::Image& image);

// Whether decodeInto alone decides for this image (JPEG-LS): GetBuffer would run the same codec,
// and GDCM 3.0 aborts the process when that codec hands back a frame shorter than the image.
bool decidesAlone(const gdcm::Image& image);

} // namespace data::dicom::codecs::jpeg_frames
