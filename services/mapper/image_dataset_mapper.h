#pragma once

#include "services/models/image_dto.h"

#include <gdcmDataSet.h>

namespace services::mapper {

// A data set holding the attributes of the description, readable through the tag
// readers like a parsed file's. Empty and missing values are left out. Text
// attributes carry no VR (readers take the dictionary's); attributes whose
// dictionary VR is a fixed-width number (US, UL, SS, SL, FL, FD) are written in
// binary with that VR, and left out when their text is not such a number.
// Pure; any thread.
gdcm::DataSet buildDataSetFromImage(const services::models::ImageDto& image);

} // namespace services::mapper
