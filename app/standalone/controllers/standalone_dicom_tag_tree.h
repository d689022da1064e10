#pragma once

#include "ui/standalone_dicom_tag_dialog.h"

#include <QList>
#include <QString>

namespace gdcm {
class ByteValue;
class DataSet;
class File;
} // namespace gdcm

namespace app::standalone::controllers {

// The display rows of every element of a data set, in the data set's order; sequences nest
// their items up to 16 levels, deeper ones end in a marker row. Takes the process-wide GDCM
// read mutex itself.
QList<ui::StandaloneDicomTagItem> buildDicomTagsForDataSet(const gdcm::DataSet& dataSet, int depth);

// The rows of a whole file: its file meta information (group 0002), then its data set.
QList<ui::StandaloneDicomTagItem> buildDicomTagsForFile(const gdcm::File& file);

// "Binary (N bytes)".
QString summarizeBinaryValue(const gdcm::ByteValue& value);

} // namespace app::standalone::controllers
