#pragma once

#include <QString>

namespace data::dicom::wadouri {

// A "wadouri:" file id taken apart. An empty url means the id is not a file id.
struct ParsedImageId {
    // File URL without the "frame" query item, fully percent-encoded; the data-set cache key.
    QString url;
    // Local path of that URL, forward slashes.
    QString filePath;
    // Frame number counted from 1.
    int frame = 1;
};

// "wadouri:" + the file URL of filePath with the single query item frame=N
// (N below 1 is written as 1). A blank path gives a null string.
QString buildFileImageId(const QString& filePath, int frame);

ParsedImageId parseImageId(const QString& imageId);

} // namespace data::dicom::wadouri

namespace data::dicom {

// "wadors:" + storageUrl, unless it already carries that prefix. Empty in, empty out.
QString buildWadorsImageIdFromStorageUrl(const QString& storageUrl);

} // namespace data::dicom
