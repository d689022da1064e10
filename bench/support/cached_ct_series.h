#pragma once

#include "bench/support/phantom.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "tests/support/dicom_factory.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

// Decodes the images through the decode queue into the image cache and checks that it keeps them all.
inline void decodeIntoImageCache(const QList<QString>& imageIds)
{
    const QList<QFuture<render::cache::IImage>> futures =
        render::cache::loadAndCacheIImages(imageIds, data::dicom::loaders::ImageRequestIntent::Prefetch);
    for (const auto& future : futures) {
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (data::dicom::futures::failureOf(future))
            throw std::runtime_error("a slice of the benchmark series failed to decode");
    }
    for (const QString& id : imageIds) {
        if (!render::cache::IImageCache::instance().getImage(id))
            throw std::runtime_error("the image cache did not keep the whole series");
    }
}

// A size x size CT phantom series of 300 slices (VELMORA_BENCH_SLICES overrides), written once
// into a temporary folder; its image ids in slice order.
inline const QList<QString>& ctSeriesFiles(int size)
{
    static QTemporaryDir folder;
    static QList<QString> imageIds;
    if (!imageIds.isEmpty())
        return imageIds;
    velmora::test::DicomImageOptions first = velmora::test::ctOptions();
    first.rows = size;
    first.columns = size;
    first.bitsStored = 12;
    first.pixelSigned = false;
    std::mt19937 random(12345);
    const std::vector<velmora::test::DicomFile> files = velmora::test::writeDicomSeries(
        folder.path(), first, sliceCount(300), 1.25, QStringLiteral("ct"),
        [&](int slice, velmora::test::DicomImageOptions& options) { options.pixelValues = phantomSlice(size, slice, random); });
    for (const velmora::test::DicomFile& file : files)
        imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return imageIds;
}

// The series of ctSeriesFiles, decoded into the image cache (again, when the cache lost images).
inline const QList<QString>& cachedCtSeries(int size)
{
    const QList<QString>& imageIds = ctSeriesFiles(size);
    for (const QString& id : imageIds) {
        if (!render::cache::IImageCache::instance().getImage(id)) {
            decodeIntoImageCache(imageIds);
            break;
        }
    }
    return imageIds;
}

} // namespace velmora::bench
