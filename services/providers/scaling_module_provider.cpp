/*
 * Supplies the SUV scaling factors of PET images, looked up by image id as "scalingModule"
 * metadata. Two builders turn either a DICOM data set or an ImageDto into the same
 * InstanceMetadata, so one calculation serves both sources. rebuildStandaloneScaling reads data
 * sets and fills the factor table at once; rebuildSeriesIndex stores only descriptions, and the
 * first get() on a series calculates them. Both replace the same four tables, so whichever ran
 * last decides what get() can answer. Factors are worked out for a whole series, and one failing
 * PET image leaves its series without factors.
 */
#include "services/providers/scaling_module_provider.h"

#include "data/dicom/calculate_suv/calculate_suv.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "services/mapper/epoch_text.h"

#include <QReadLocker>
#include <QStringList>
#include <QWriteLocker>

#include <gdcmDataSet.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

namespace services::providers {

namespace {

using data::dicom::ScalingModuleMetadata;
using data::dicom::calculate_suv::InstanceMetadata;
using data::dicom::calculate_suv::PhilipsPetPrivateGroup;
using data::dicom::calculate_suv::ScalingFactorResult;
namespace tagRead = data::dicom::tagRead;
namespace epochText = services::mapper::epochText;

// Absent text and text of blanks alone both become nullopt, so callers have a single "no value"
// case to test.
std::optional<QString> optionalTrimmedString(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Tries the primary tag, then the fallback, and returns an empty string when neither holds text.
// An empty fallbackTag means there is no second tag to try.
QString firstStringValue(const gdcm::DataSet& ds, const QString& primaryTag, const QString& fallbackTag)
{
    if (const auto value = optionalTrimmedString(tagRead::readTagStringValue(ds, primaryTag, 0)))
        return *value;
    if (!fallbackTag.isEmpty()) {
        if (const auto value = optionalTrimmedString(tagRead::readTagStringValue(ds, fallbackTag, 0)))
            return *value;
    }
    return {};
}

QString normalizeDateNumber(long long value)
{
    return epochText::date(value);
}

QString normalizeTimeNumber(long long value)
{
    return epochText::time(value);
}

std::optional<QString> optionalNormalizedDateTime(const std::optional<double>& value)
{
    return epochText::optionalDateTime(value);
}

// The match is exact and case-sensitive: "O", "m" or an empty string all become nullopt, the same
// as a sex that was never recorded.
std::optional<QString> keepMaleOrFemale(const QString& sex)
{
    if (sex == QLatin1String("M") || sex == QLatin1String("F"))
        return sex;
    return std::nullopt;
}

// Builds the calculation input from a data set. It throws when the radiopharmaceutical sequence is
// missing, and rebuildStandaloneScaling catches that and drops the factors of the whole series,
// not just of this image.
InstanceMetadata toStandaloneInstanceMetadata(const gdcm::DataSet& ds)
{
    // Only the first item of the sequence is used. Half-life, dose and start times are read from
    // this nested data set below, the other values from the top level.
    const gdcm::DataSet* radiopharmaceutical = tagRead::readFirstSequenceItemDataSet(ds, QStringLiteral("00540016"));
    if (!radiopharmaceutical)
        throw std::runtime_error("petSequenceModule metadata is required");

    InstanceMetadata m;
    const std::optional<double> suvScale = tagRead::readTagNumberValue(ds, QStringLiteral("70531000"), 0);
    const std::optional<double> activityScale = tagRead::readTagNumberValue(ds, QStringLiteral("70531009"), 0);
    // One of the two private values is enough to create the group; the other then stays empty
    // inside it. With neither present the group itself stays unset.
    if (suvScale || activityScale)
        m.philipsPetPrivateGroup = PhilipsPetPrivateGroup{suvScale, activityScale};
    m.patientSex = keepMaleOrFemale(firstStringValue(ds, QStringLiteral("00100040"), QString()));
    // Multiple values are joined with DICOM's own separator: DECY and ATTN become DECY\ATTN.
    m.correctedImage = tagRead::readTagStringValues(ds, QStringLiteral("00280051")).join(QLatin1Char('\\'));
    m.units = firstStringValue(ds, QStringLiteral("00541001"), QString());
    // A missing half-life, dose or weight turns into 0.0 here and raises no error, whereas frame
    // times and patient size further down stay optional and keep "absent" apart from zero.
    m.radionuclideHalfLife =
        tagRead::readTagNumberValue(*radiopharmaceutical, QStringLiteral("00181075"), 0).value_or(0.0);
    m.radionuclideTotalDose =
        tagRead::readTagNumberValue(*radiopharmaceutical, QStringLiteral("00181074"), 0).value_or(0.0);
    m.decayCorrection = firstStringValue(ds, QStringLiteral("00541102"), QString());
    m.patientWeight = tagRead::readTagNumberValue(ds, QStringLiteral("00101030"), 0).value_or(0.0);
    // Series and acquisition values fall back to the study date and time. Each field falls back on
    // its own, so a date and its time can come from different levels.
    m.seriesDate = firstStringValue(ds, QStringLiteral("00080021"), QStringLiteral("00080020"));
    m.seriesTime = firstStringValue(ds, QStringLiteral("00080031"), QStringLiteral("00080030"));
    m.acquisitionDate = firstStringValue(ds, QStringLiteral("00080022"), QStringLiteral("00080020"));
    m.acquisitionTime = firstStringValue(ds, QStringLiteral("00080032"), QStringLiteral("00080030"));
    m.radiopharmaceuticalStartTime =
        optionalTrimmedString(tagRead::readTagStringValue(*radiopharmaceutical, QStringLiteral("00181072"), 0));
    m.radiopharmaceuticalStartDateTime =
        optionalTrimmedString(tagRead::readTagStringValue(*radiopharmaceutical, QStringLiteral("00181078"), 0));
    m.gePrivatePostInjectionDateTime =
        optionalTrimmedString(tagRead::readTagStringValue(ds, QStringLiteral("0009100D"), 0));
    m.frameReferenceTime = tagRead::readTagNumberValue(ds, QStringLiteral("00541300"), 0);
    m.actualFrameDuration = tagRead::readTagNumberValue(ds, QStringLiteral("00181242"), 0);
    m.patientSize = tagRead::readTagNumberValue(ds, QStringLiteral("00101020"), 0);
    return m;
}

// Text that is missing or not a number gives nullopt instead of 0.0: "1000" yields 1000.0, ""
// yields nothing.
std::optional<double> optionalDouble(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// Counterpart of toStandaloneInstanceMetadata for described images. It throws the same error when
// there is no radiopharmaceutical entry, and here get() catches it.
InstanceMetadata toDescribedInstanceMetadata(const services::models::ImageDto& image)
{
    if (image.radiopharmaceuticalInformation.isEmpty())
        throw std::runtime_error("petSequenceModule metadata is required");
    const services::models::RadiopharmaceuticalInformationDto& first = image.radiopharmaceuticalInformation.first();

    InstanceMetadata m;
    m.correctedImage = QStringList(image.correctedImage).join(QLatin1Char('\\'));
    m.units = image.units;
    m.radionuclideHalfLife = first.radionuclideHalfLife;
    m.radionuclideTotalDose = first.radionuclideTotalDose;
    m.decayCorrection = image.decayCorrection;
    m.patientWeight = image.patientWeight;
    // Descriptions carry dates and times as numbers, while InstanceMetadata holds text, so each
    // one goes through epochText.
    m.seriesDate = normalizeDateNumber(image.seriesDate);
    m.seriesTime = normalizeTimeNumber(image.seriesTime);
    m.acquisitionDate = normalizeDateNumber(image.acquisitionDate);
    m.acquisitionTime = normalizeTimeNumber(image.acquisitionTime);
    // The start time is set only if the number converts to milliseconds and those format to
    // non-empty text; otherwise the field stays unset and never holds an empty string.
    if (first.radiopharmaceuticalStartTime) {
        if (const auto msecs = epochText::truncatedMsecs(*first.radiopharmaceuticalStartTime)) {
            const QString text = normalizeTimeNumber(*msecs);
            if (!text.isEmpty())
                m.radiopharmaceuticalStartTime = text;
        }
    }
    m.radiopharmaceuticalStartDateTime = optionalNormalizedDateTime(first.radiopharmaceuticalStartDateTime);
    m.philipsPetPrivateGroup = image.philipsPetPrivateGroup;
    m.gePrivatePostInjectionDateTime = optionalNormalizedDateTime(image.gePrivatePostInjectionDateTime);
    m.frameReferenceTime = optionalDouble(image.frameReferenceTime);
    m.actualFrameDuration = optionalDouble(image.actualFrameDuration);
    m.patientSize = image.patientSize;
    m.patientSex = keepMaleOrFemale(image.patientSex.value_or(QString()).trimmed());
    return m;
}

ScalingModuleMetadata toScalingModule(const ScalingFactorResult& result)
{
    ScalingModuleMetadata module;
    module.suvBodyWeightFactor = result.suvBodyWeightFactor;
    module.suvLeanBodyMassJamesFactor = result.suvLeanBodyMassJamesFactor;
    module.suvLeanBodyMassJanmahasatianFactor = result.suvLeanBodyMassJanmahasatianFactor;
    module.suvBodySurfaceAreaFactor = result.suvBodySurfaceAreaFactor;
    return module;
}

// The data set of one library image: the metadata store's, else read from its file
// (and then registered in the store). Null when the image cannot be read.
std::shared_ptr<const gdcm::DataSet> libraryDataSet(const QString& imageId)
{
    if (auto dataSet = data::dicom::MetaDataManager::instance().get(imageId))
        return dataSet;
    // An id that parses to no url cannot be loaded, so it ends as a null data set, which makes the
    // caller give up on the series.
    const data::dicom::wadouri::ParsedImageId parsed = data::dicom::wadouri::parseImageId(imageId);
    if (parsed.url.isEmpty())
        return nullptr;
    auto& cache = data::dicom::wadouri::DataSetCacheManager::instance();
    const std::shared_ptr<const data::dicom::wadouri::LoadedDataSet> loaded = cache.load(parsed.url);
    if (!loaded)
        return nullptr;
    // The pin is released however this ends; the data set stays alive through its
    // shared pointer.
    struct Unpin {
        // Declared only after load() has succeeded, so unload() is never called for a failed load.
        // The url reference stays valid because parsed is declared earlier and so destroyed later.
        data::dicom::wadouri::DataSetCacheManager& cache;
        const QString& url;
        ~Unpin() { cache.unload(url); }
    } unpin{cache, parsed.url};
    if (!loaded->dataSet)
        return nullptr;
    // Registering the data set lets the next request for this id be answered by the store lookup
    // at the top, without another load.
    data::dicom::MetaDataManager::instance().add(imageId, loaded->dataSet);
    return loaded->dataSet;
}

} // namespace

ScalingModuleProvider& ScalingModuleProvider::instance()
{
    // A function-local static is created on first use, and C++ makes that safe when several
    // threads arrive together.
    static ScalingModuleProvider provider;
    return provider;
}

data::dicom::MetaDataProvider ScalingModuleProvider::createProvider()
{
    // The callback holds a bare this pointer, which is sound because the only instance is the
    // static one above.
    return [this](const QString& type, const QString& imageId) { return get(type, imageId); };
}

// Works in three steps: collect the new index without the lock, swap the tables under it, then
// read and calculate series by series, locking again only to store results. File reading therefore
// does not block get().
QSet<QString> ScalingModuleProvider::rebuildStandaloneScaling(
    const QList<services::models::StudyDisplaySetGroup>& groups, const std::optional<QSet<QString>>& changedSeries)
{
    QHash<QString, ImageEntry> freshImages;
    QHash<QString, QList<QString>> freshSeries;
    for (const services::models::StudyDisplaySetGroup& group : groups) {
        for (const services::models::DisplaySet& displaySet : group.displaySets) {
            // Series are keyed by the trimmed UID, so the UIDs in changedSeries have to be trimmed
            // as well to match.
            const QString key = displaySet.seriesInstanceUid.trimmed();
            if (displaySet.modality != QLatin1String("PT") || key.isEmpty() || displaySet.imageIds.isEmpty())
                continue;
            freshSeries.insert(key, displaySet.imageIds);
            for (const QString& imageId : displaySet.imageIds) {
                if (!imageId.isEmpty())
                    freshImages.insert(imageId, ImageEntry{key, std::nullopt});
            }
        }
    }

    QSet<QString> toRecompute;
    // No set at all means every PET series is recomputed; a set that is present but empty means
    // none is, and only the index is refreshed.
    if (changedSeries) {
        toRecompute = *changedSeries;
    } else {
        for (auto it = freshSeries.cbegin(); it != freshSeries.cend(); ++it)
            toRecompute.insert(it.key());
    }

    {
        QWriteLocker locker(&lock);
        imageEntries = freshImages;
        seriesImageIds = freshSeries;
        // Drops factors whose image has left the index or whose series will be recomputed. With
        // series A and B indexed and only B changed, A keeps its factors and B's are erased.
        for (auto it = scalingByImageId.begin(); it != scalingByImageId.end();) {
            const auto entry = imageEntries.constFind(it.key());
            if (entry == imageEntries.cend() || toRecompute.contains(entry->seriesKey))
                it = scalingByImageId.erase(it);
            else
                ++it;
        }
        for (const QString& key : toRecompute)
            calculatedSeries.remove(key);
    }

    QSet<QString> recomputed;
    for (const QString& seriesKey : toRecompute) {
        const auto series = freshSeries.constFind(seriesKey);
        // A changed series that is no longer listed had its old factors removed above. It is
        // skipped here and does not appear in the returned set.
        if (series == freshSeries.cend() || series->isEmpty())
            continue;
        // Recorded before the calculation, so a series that fails is reported too: its earlier
        // factors are gone and images decoded with them are stale.
        recomputed.insert(seriesKey);
        const QList<QString>& imageIds = *series;

        QHash<QString, ScalingModuleMetadata> computed;
        try {
            // The factors come from the PET images alone: a screen capture or a CT slice stored
            // under the series' UID has no PET attributes, and is never shown in SUV anyway.
            QList<InstanceMetadata> inputs;
            QList<QString> petImageIds;
            bool gaveUp = false;
            for (const QString& imageId : imageIds) {
                const std::shared_ptr<const gdcm::DataSet> dataSet =
                    imageId.isEmpty() ? nullptr : libraryDataSet(imageId);
                if (!dataSet) {
                    // One unreadable image abandons the series, because the factors are calculated
                    // from all its PET images together.
                    gaveUp = true;
                    break;
                }
                if (firstStringValue(*dataSet, QStringLiteral("00080060"), QString()) != QLatin1String("PT"))
                    continue;
                inputs.append(toStandaloneInstanceMetadata(*dataSet));
                petImageIds.append(imageId);
            }
            if (!gaveUp) {
                const QList<ScalingFactorResult> results =
                    data::dicom::calculate_suv::calculateSUVScalingFactors(inputs);
                // Results are matched to ids by position, so petImageIds must grow in step with
                // inputs. The smaller size keeps both lists in range if the counts differ.
                const qsizetype count = std::min(results.size(), petImageIds.size());
                for (qsizetype i = 0; i < count; ++i)
                    computed.insert(petImageIds.at(i), toScalingModule(results.at(i)));
            }
        } catch (const std::exception&) {
            // The series simply has no factors; its images are shown without SUV.
            computed.clear();
        }

        QWriteLocker locker(&lock);
        // Marked even when computed is empty, so get() does not try the lazy route. A query
        // arriving between the two locks finds entries without a description and returns nothing;
        // the factors become visible here.
        calculatedSeries.insert(seriesKey);
        for (auto it = computed.cbegin(); it != computed.cend(); ++it)
            scalingByImageId.insert(it.key(), it.value());
    }
    return recomputed;
}

// Swaps in the new index under one lock and calculates nothing, so each series waits for its first
// query.
void ScalingModuleProvider::rebuildSeriesIndex(const QList<services::SeriesImagesData>& series)
{
    QWriteLocker locker(&lock);
    imageEntries.clear();
    seriesImageIds.clear();
    scalingByImageId.clear();
    calculatedSeries.clear();

    for (const services::SeriesImagesData& record : series) {
        QString key = record.seriesInstanceUID.trimmed();
        // The key is the record's UID, else the first image's, else a made-up one. The record's
        // address makes the made-up key unique within this call, so two unnamed series of one
        // dataset are not merged; it is only a label and is never followed.
        if (key.isEmpty() && !record.images.isEmpty() && !record.images.first().seriesInstanceUID.trimmed().isEmpty())
            key = record.images.first().seriesInstanceUID;
        if (key.isEmpty())
            key = QStringLiteral("dataset:%1:index:%2")
                      .arg(record.datasetIndex)
                      .arg(quintptr(&record));

        for (const services::models::ImageDto& image : record.images) {
            if (image.modality != QLatin1String("PT"))
                continue;
            const QString imageId = data::dicom::buildWadorsImageIdFromStorageUrl(image.storageUrl);
            if (imageId.isEmpty())
                continue;
            imageEntries.insert(imageId, ImageEntry{key, image});
            // Records that share a key add to one list and are calculated as one series. The order
            // of this list later pairs ids with results.
            seriesImageIds[key].append(imageId);
        }
    }
}

// Works directly on the tables without locking. An exception from the builder or the calculation
// passes through to get().
void ScalingModuleProvider::ensureSeriesCalculated(const QString& seriesKey)
{
    if (calculatedSeries.contains(seriesKey))
        return;
    // Marked first, so a failure below is not retried on every query.
    calculatedSeries.insert(seriesKey);

    const QList<QString> imageIds = seriesImageIds.value(seriesKey);
    QList<InstanceMetadata> inputs;
    for (const QString& imageId : imageIds) {
        const auto entry = imageEntries.constFind(imageId);
        if (entry != imageEntries.cend() && entry->image)
            inputs.append(toDescribedInstanceMetadata(*entry->image));
    }
    // A shorter input list means some id has no description, as with display-set entries. Results
    // could then no longer be paired with ids by position, so the series stays without factors.
    if (inputs.size() != imageIds.size())
        return;

    const QList<ScalingFactorResult> results = data::dicom::calculate_suv::calculateSUVScalingFactors(inputs);
    const qsizetype count = std::min(results.size(), imageIds.size());
    for (qsizetype i = 0; i < count; ++i)
        scalingByImageId.insert(imageIds.at(i), toScalingModule(results.at(i)));
}

std::optional<data::dicom::ModuleMetadata> ScalingModuleProvider::get(const QString& type, const QString& imageId)
{
    if (type != QLatin1String(data::dicom::metadataModules::scalingModule))
        return std::nullopt;

    QWriteLocker locker(&lock);
    // This iterator stays valid through the calculation below, which changes only calculatedSeries
    // and scalingByImageId.
    const auto entry = imageEntries.constFind(imageId);
    if (entry == imageEntries.cend())
        return std::nullopt;
    try {
        ensureSeriesCalculated(entry->seriesKey);
    } catch (const std::exception&) {
        // The series is already marked as calculated, so later queries skip the calculation and
        // end at the missing factor below.
        return std::nullopt;
    }
    const auto found = scalingByImageId.constFind(imageId);
    if (found == scalingByImageId.cend())
        return std::nullopt;
    return data::dicom::ModuleMetadata(*found);
}

data::dicom::MetaDataProvider createScalingModuleProvider()
{
    return ScalingModuleProvider::instance().createProvider();
}

} // namespace services::providers
