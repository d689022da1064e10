#pragma once

#include "data/dicom/metadata/metadata_registry.h"

namespace data::dicom::providers {

// Answers every module key except "scalingModule" for "wadors:" ids whose data set the
// metadata manager holds.
MetaDataProvider createWadorsMetaDataProvider();

// Answers every module key except "scalingModule" for "wadouri:" ids: from the metadata
// manager, or else by loading the file through the data-set cache on the calling thread.
// A file that cannot be read makes the query throw std::runtime_error.
MetaDataProvider createWadouriMetaDataProvider();

} // namespace data::dicom::providers
