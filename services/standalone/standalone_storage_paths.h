#pragma once

// Folders of the local library's own files. The library's clean-up and the segmentation
// service both find the label-map files through these, so one place decides where they live.

#include <QString>

namespace services::standalone {

// The writable application-data folder, or "<working dir>/data" when the platform gives a
// blank location. Absolute; not created.
QString applicationDataBasePath();

// "<application data>/segmentations": one NIfTI label-map file per stored segmentation.
// Absolute and clean; not created.
QString segmentationLabelmapDirPath();

} // namespace services::standalone
