#pragma once

#include "bench/support/phantom.h"
#include "data/dicom/image_id.h"
#include "tests/support/dicom_factory.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <random>
#include <vector>

namespace velmora::bench {

struct CtSeriesFiles {
    QStringList paths;
    QList<QString> imageIds;
};

// A 512x512 CT slice, 12 bits stored unsigned with intercept -1024: the benchmarks' CT.
inline velmora::test::DicomImageOptions benchCtOptions()
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 512;
    options.columns = 512;
    options.bitsStored = 12;
    options.pixelSigned = false;
    return options;
}

// A 512x512 CT series of the body phantom (300 slices; VELMORA_BENCH_SLICES overrides), 12 bits
// stored unsigned with intercept -1024, 1.25 mm apart, written once into a temporary folder.
inline const CtSeriesFiles& ctSeriesFiles()
{
    static QTemporaryDir folder;
    static const CtSeriesFiles written = [] {
        using namespace velmora::test;
        const DicomImageOptions first = benchCtOptions();
        std::mt19937 random(12345);
        const std::vector<DicomFile> files =
            writeDicomSeries(folder.path(), first, sliceCount(300), 1.25, QStringLiteral("ct"),
                             [&](int slice, DicomImageOptions& options) {
                                 options.pixelValues = phantomSlice(512, slice, random);
                             });
        CtSeriesFiles s;
        for (const DicomFile& file : files) {
            s.paths.append(file.path);
            s.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
        }
        return s;
    }();
    return written;
}

} // namespace velmora::bench
