#pragma once

#include "data/dicom/frame_records.h"

namespace data::dicom::wadouri {

// The loader of "wadouri:" ids: each call answers at once with a running load whose
// frame is cut on the work pool out of the file's decoded pixels, after the
// file's data set was registered for the image id in the metadata manager. Frames
// leave already decoded (explicit VR little endian). The intent is not used.
data::dicom::loaders::ImageLoader createFileImageLoader();

} // namespace data::dicom::wadouri
