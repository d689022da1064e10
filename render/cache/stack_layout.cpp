#include "render/cache/stack_layout.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/frame_decoder.h"

#include "data/dicom/frame_geometry.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "data/dicom/tag_read.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace render::cache {

namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec3 minus(const Vec3& a, const Vec3& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 unit(const Vec3& v)
{
    const double length = std::sqrt(dot(v, v));
    return length > 0.0 ? Vec3{v[0] / length, v[1] / length, v[2] / length} : v;
}

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Two images closer than this along the normal are at one position (positions are written
// with a few decimals; distinct slices are never this close).
constexpr double kSamePositionMm = 0.01;
// Orientations whose axes agree to within about half a degree are one orientation.
constexpr double kSameAxisCosine = 0.99995;
// A grid may always hold this many slices per image, and beyond that this many voxels: an image
// farther from the rest than that is left out rather than the grid made coarser.
constexpr double kMostSlicesPerImage = 4.0;
constexpr double kMostGridVoxels = 512.0 * 1024.0 * 1024.0;
// An image shifted across the slices by more than this many image widths from the others lies
// elsewhere (a gantry tilt shifts a scan by a fraction of its length).
constexpr double kFarthestShiftInImages = 2.0;

struct Candidate {
    QString imageId;
    int order = 0; // in the caller's list
    Vec3 position{};
    Vec3 row{};
    Vec3 column{};
    double rows = 0.0;
    double columns = 0.0;
    double columnSpacing = 1.0; // between columns, along the row direction
    double rowSpacing = 1.0;
    double along = 0.0; // position along the stack's normal
    // Which phase of a multi-phase series the image belongs to, and its rank at its position.
    std::optional<double> temporalPosition;
    std::optional<double> echo;
    std::optional<double> bValue;
    std::optional<double> acquisition;
    std::optional<double> triggerTime;
    std::optional<double> instance;
    // What the image shows, as the file says it (absent: the file does not say).
    std::optional<QString> study;
    std::optional<QString> patient;
    std::optional<QString> frameOfReference;
    std::optional<QString> modality;
    // How the volume would hold its pixels: components and scalar type (absent: not decidable here).
    std::optional<int> pixelForm;
    int slot = 0; // which position along the normal, among the images of the stack's orientation
};

Vec3 point3(const data::dicom::OptionalNumberList& values)
{
    return {(*values)[0], (*values)[1], (*values)[2]};
}

std::optional<double> finiteNumber(const std::optional<double>& value)
{
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// A text value trimmed of its padding; absent when empty.
std::optional<QString> tagText(const gdcm::DataSet* dataSet, unsigned short group, unsigned short element)
{
    if (!dataSet)
        return std::nullopt;
    std::optional<QString> value = data::dicom::tagRead::readTagStringValue(*dataSet, group, element, 0);
    if (!value)
        return std::nullopt;
    QString text = value->trimmed();
    while (text.endsWith(QChar(0)))
        text.chop(1);
    text = text.trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

std::optional<double> tagNumber(const gdcm::DataSet* dataSet, unsigned short group, unsigned short element)
{
    if (!dataSet)
        return std::nullopt;
    return finiteNumber(data::dicom::tagRead::readTagNumberValue(*dataSet, group, element, 0));
}

// A value of one frame where the file puts it: the frame's own functional group, the shared
// functional group, then the top level (a single-frame image's).
std::optional<double> frameNumber(const gdcm::DataSet* dataSet, int frame, const char* macro, const char* tag,
                                  unsigned short group, unsigned short element)
{
    namespace tagRead = data::dicom::tagRead;
    if (!dataSet)
        return std::nullopt;
    const QString macroTag = QString::fromLatin1(macro);
    const QString valueTag = QString::fromLatin1(tag);
    const auto inGroup = [&](const gdcm::DataSet* groupItem) -> std::optional<double> {
        if (!groupItem)
            return std::nullopt;
        const gdcm::DataSet* item = tagRead::readFirstSequenceItemDataSet(*groupItem, macroTag);
        return item ? finiteNumber(tagRead::readTagNumberValue(*item, valueTag, 0)) : std::nullopt;
    };
    if (const auto value = inGroup(tagRead::readSequenceItemDataSet(*dataSet, QStringLiteral("52009230"), frame)))
        return value;
    if (const auto value = inGroup(tagRead::readFirstSequenceItemDataSet(*dataSet, QStringLiteral("52009229"))))
        return value;
    return tagNumber(dataSet, group, element);
}

// The sort already checked that every image has a plane with a position.
Candidate readCandidate(const QString& imageId, int order)
{
    Candidate c;
    c.imageId = imageId;
    c.order = order;
    const data::dicom::MetaData& registry = data::dicom::MetaData::instance();
    const auto plane = registry.get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    c.position = point3(plane->imagePositionPatient);
    c.row = plane->rowCosines && plane->rowCosines->size() >= 3 ? unit(point3(plane->rowCosines)) : Vec3{1, 0, 0};
    c.column = plane->columnCosines && plane->columnCosines->size() >= 3 ? unit(point3(plane->columnCosines))
                                                                         : Vec3{0, 1, 0};
    c.rows = plane->rows.value_or(0.0);
    c.columns = plane->columns.value_or(0.0);
    c.columnSpacing = plane->columnPixelSpacing && *plane->columnPixelSpacing > 0 ? *plane->columnPixelSpacing : 1.0;
    c.rowSpacing = plane->rowPixelSpacing && *plane->rowPixelSpacing > 0 ? *plane->rowPixelSpacing : 1.0;
    if (const auto image = registry.get<data::dicom::GeneralImageModuleMetadata>(imageId))
        c.instance = image->instanceNumber;
    const std::shared_ptr<const gdcm::DataSet> dataSet = data::dicom::MetaDataManager::instance().get(imageId);
    const int frame = std::max(data::dicom::wadouri::parseImageId(imageId).frame, 1);
    // Frame Content's Temporal Position Index, MR Echo's Effective Echo Time, MR Diffusion's b-value.
    c.temporalPosition = frameNumber(dataSet.get(), frame, "00209111", "00209128", 0x0020, 0x0100);
    c.echo = frameNumber(dataSet.get(), frame, "00189114", "00189082", 0x0018, 0x0086);
    c.bValue = frameNumber(dataSet.get(), frame, "00189117", "00189087", 0x0018, 0x9087);
    c.acquisition = tagNumber(dataSet.get(), 0x0020, 0x0012);
    c.triggerTime = tagNumber(dataSet.get(), 0x0018, 0x1060);
    c.study = tagText(dataSet.get(), 0x0020, 0x000D);
    c.patient = tagText(dataSet.get(), 0x0010, 0x0020);
    c.frameOfReference = tagText(dataSet.get(), 0x0020, 0x0052);
    c.modality = tagText(dataSet.get(), 0x0008, 0x0060);
    if (dataSet) {
        try {
            const frame_decoding::DisplayScalars scalars = frame_decoding::decideDisplayScalars(*dataSet, imageId);
            c.pixelForm = scalars.components * 1000 + scalars.displayType;
        } catch (...) {
            // The image's own load reports what is wrong with it.
        }
    }
    return c;
}

bool sameKind(const Candidate& a, const Candidate& b)
{
    const auto close = [](double x, double y) { return std::abs(x - y) <= 1e-3 * std::max(std::abs(x), 1.0); };
    return dot(a.row, b.row) >= kSameAxisCosine && dot(a.column, b.column) >= kSameAxisCosine && a.rows == b.rows
           && a.columns == b.columns && close(a.columnSpacing, b.columnSpacing) && close(a.rowSpacing, b.rowSpacing);
}

// Absent values order after present ones.
std::pair<int, double> key(const std::optional<double>& value)
{
    return value ? std::pair<int, double>{0, *value} : std::pair<int, double>{1, 0.0};
}

// The first image at a position: the earliest acquisition, trigger time, instance, list place.
bool rankedBefore(const Candidate& a, const Candidate& b)
{
    return std::make_tuple(key(a.acquisition), key(a.triggerTime), key(a.instance), a.order)
           < std::make_tuple(key(b.acquisition), key(b.triggerTime), key(b.instance), b.order);
}

// How many of what the volume shows an image leaves unsaid: at a shared position an image that
// says it is of the volume's echo or phase goes before one that does not say.
int unsaid(const Candidate& c)
{
    return int(!c.study) + int(!c.patient) + int(!c.frameOfReference) + int(!c.modality) + int(!c.echo)
           + int(!c.temporalPosition);
}

bool sameNumber(double a, double b)
{
    return std::abs(a - b) <= 1e-6 * std::max({1.0, std::abs(a), std::abs(b)});
}

// Of the values the members state, the one the most positions hold is the volume's; members that
// state another are taken out and their distinct ids counted in `count`. Members that state none
// are kept: nothing says they differ. Of equally common values the one `before` orders first.
template <typename Value, typename ValueOf, typename Same, typename Before>
void keepTheCommonest(std::vector<Candidate>& members, ValueOf valueOf, Same same, Before before, int& count)
{
    struct Group {
        Value value;
        QSet<int> held; // the positions its members hold
        const Candidate* earliest = nullptr;
    };
    std::vector<Group> groups;
    for (const Candidate& m : members) {
        const std::optional<Value> value = valueOf(m);
        if (!value)
            continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return same(g.value, *value); });
        if (group == groups.end()) {
            group = groups.emplace(groups.end());
            group->value = *value;
            group->earliest = &m;
        }
        group->held.insert(m.slot);
        if (rankedBefore(m, *group->earliest))
            group->earliest = &m;
    }
    if (groups.size() < 2)
        return;
    const Group* chosen = &groups.front();
    for (const Group& g : groups) {
        if (g.held.size() > chosen->held.size()
            || (g.held.size() == chosen->held.size() && before(g.value, *g.earliest, chosen->value, *chosen->earliest)))
            chosen = &g;
    }
    const Value kept = chosen->value;
    QSet<QString> out;
    std::vector<Candidate> rest;
    rest.reserve(members.size());
    for (Candidate& m : members) {
        const std::optional<Value> value = valueOf(m);
        if (value && !same(*value, kept))
            out.insert(m.imageId);
        else
            rest.push_back(std::move(m));
    }
    members = std::move(rest);
    count += int(out.size());
}

// Leaves out the members that are not of the patient, study, frame of reference, modality, echo,
// phase and b-value of the volume, or whose pixels it could not hold alongside the others', each
// decided among the members left by the ones before it.
void keepOneIdentity(std::vector<Candidate>& members, LeftOutByIdentity& leftOut)
{
    // Texts: of equally common ones, that of the earliest image.
    const auto earlierImage = [](const QString&, const Candidate& a, const QString&, const Candidate& b) {
        return rankedBefore(a, b);
    };
    const auto sameText = [](const QString& a, const QString& b) { return a == b; };
    const auto text = [&](std::optional<QString> Candidate::*field, int& count,
                          bool (*same)(const QString&, const QString&)) {
        keepTheCommonest<QString>(members, [field](const Candidate& c) { return c.*field; }, same, earlierImage, count);
    };
    text(&Candidate::study, leftOut.study, sameText);
    text(&Candidate::patient, leftOut.study, sameText);
    text(&Candidate::frameOfReference, leftOut.frame, sameText);
    text(&Candidate::modality, leftOut.modality,
         [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; });
    // Numbers: of equally common ones the lowest (the first echo, phase, the unweighted images).
    const auto lower = [](double a, const Candidate&, double b, const Candidate&) { return a < b && !sameNumber(a, b); };
    const auto number = [&](auto valueOf, int& count) {
        keepTheCommonest<double>(members, valueOf, sameNumber, lower, count);
    };
    number([](const Candidate& c) { return c.echo; }, leftOut.echo);
    number([](const Candidate& c) { return c.temporalPosition; }, leftOut.phase);
    // An image without a b-value is not diffusion weighted: b = 0, as the standard leaves it out there.
    number([](const Candidate& c) { return std::optional<double>(c.bValue.value_or(0.0)); }, leftOut.bValue);
    // One block holds one scalar type: colour among grey, or stored values among rescaled ones.
    keepTheCommonest<int>(
        members, [](const Candidate& c) { return c.pixelForm; }, [](int a, int b) { return a == b; },
        [](int, const Candidate& a, int, const Candidate& b) { return rankedBefore(a, b); }, leftOut.pixelForm);
}

// Runs [begin, end) of members (ordered along the normal) at one place along it.
std::vector<std::pair<size_t, size_t>> positionRuns(const std::vector<Candidate>& members)
{
    std::vector<std::pair<size_t, size_t>> positions;
    for (size_t i = 0; i < members.size(); ++i) {
        if (positions.empty() || members[i].along - members[positions.back().first].along > kSamePositionMm)
            positions.push_back({i, i + 1});
        else
            positions.back().second = i + 1;
    }
    return positions;
}

// The most common gap between neighbouring images (gaps within 2% or 0.01 mm count as one);
// the smaller of equally common ones.
double commonGap(std::vector<double> gaps)
{
    std::sort(gaps.begin(), gaps.end());
    std::vector<double> sums(gaps.size() + 1, 0.0);
    for (size_t i = 0; i < gaps.size(); ++i)
        sums[i + 1] = sums[i] + gaps[i];
    double best = gaps.front();
    size_t bestCount = 0;
    for (const double gap : gaps) {
        const double tolerance = std::max(kSamePositionMm, 0.02 * gap);
        const size_t begin = size_t(std::lower_bound(gaps.begin(), gaps.end(), gap - tolerance) - gaps.begin());
        const size_t end = size_t(std::upper_bound(gaps.begin(), gaps.end(), gap + tolerance) - gaps.begin());
        const size_t count = end - begin;
        const double mean = (sums[end] - sums[begin]) / double(count);
        if (count > bestCount || (count == bestCount && mean < best)) {
            best = mean;
            bestCount = count;
        }
    }
    return best;
}

// Whether the image says where it lies: a position, two axes that make a plane and a pixel spacing,
// each usable and the file's own (not the defaults the metadata fills in to show an image alone).
bool saysWhereItLies(const QString& imageId)
{
    const auto plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    const auto finite3 = [](const data::dicom::OptionalNumberList& values) {
        return values && values->size() >= 3
               && std::all_of(values->begin(), values->begin() + 3, [](double v) { return std::isfinite(v); });
    };
    if (!plane || plane->positionAssumed || plane->orientationAssumed || !plane->pixelSpacing
        || !plane->rowPixelSpacing || !plane->columnPixelSpacing
        || !data::dicom::frame_geometry::usableSpacing(*plane->rowPixelSpacing, *plane->columnPixelSpacing)
        || !finite3(plane->imagePositionPatient) || !finite3(plane->rowCosines) || !finite3(plane->columnCosines)
        || !data::dicom::frame_geometry::usablePosition(point3(plane->imagePositionPatient)))
        return false;
    const Vec3 normal = cross(unit(point3(plane->rowCosines)), unit(point3(plane->columnCosines)));
    return std::sqrt(dot(normal, normal)) > 1e-3;
}

// The spacing between the frames of one file whose frames all lie at one position, when the file
// gives it (Spacing Between Slices): those frames are slices that far apart.
std::optional<double> framesSpacing(const std::vector<Candidate>& members)
{
    const QString file = data::dicom::wadouri::parseImageId(members.front().imageId).filePath;
    if (file.isEmpty())
        return std::nullopt;
    for (const Candidate& m : members)
        if (data::dicom::wadouri::parseImageId(m.imageId).filePath != file)
            return std::nullopt;
    const std::shared_ptr<const gdcm::DataSet> dataSet =
        data::dicom::MetaDataManager::instance().get(members.front().imageId);
    const std::optional<double> spacing = tagNumber(dataSet.get(), 0x0018, 0x0088);
    if (!spacing || !data::dicom::frame_geometry::usableSpacing(*spacing, *spacing))
        return std::nullopt;
    return spacing;
}

// The run [begin, end) of heights (ascending) holding the most images whose grid, at `step`, has
// at most `mostSlices` slices; of equal ones the first.
std::pair<size_t, size_t> nearestRun(const std::vector<double>& heights, double step, double mostSlices)
{
    size_t bestBegin = 0;
    size_t bestEnd = heights.empty() ? 0 : 1;
    size_t begin = 0;
    for (size_t end = 0; end < heights.size(); ++end) {
        while ((heights[end] - heights[begin]) / step + 1.0 > mostSlices)
            ++begin;
        if (end + 1 - begin > bestEnd - bestBegin) {
            bestBegin = begin;
            bestEnd = end + 1;
        }
    }
    return {bestBegin, bestEnd};
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace

StackLayout layoutStack(const QList<QString>& imageIds)
{
    QSet<QString> distinct(imageIds.begin(), imageIds.end());
    // Images that do not say where they lie (a screen capture, a report page stored in the
    // series) are left out when others do; when none does, no volume can be placed.
    QList<QString> placed;
    QSet<QString> placedDistinct;
    for (const QString& imageId : imageIds) {
        if (saysWhereItLies(imageId)) {
            placed.append(imageId);
            placedDistinct.insert(imageId);
        }
    }
    if (placed.isEmpty())
        throw std::runtime_error(kSliceLayoutNoPlace);
    // Orders the whole list first: its failures (missing metadata) are the layout's.
    core::utilities::SortedImageIdsResult all = core::utilities::sortImageIdsAndGetSpacing(placed);

    StackLayout layout;
    layout.leftOutUnplaced = int(distinct.size() - placedDistinct.size());
    if (placedDistinct.size() == 1) {
        layout.imageIds = {placed.front()};
        layout.plain = core::utilities::sortImageIdsAndGetSpacing(layout.imageIds);
        layout.leftOut = int(distinct.size()) - 1;
        return layout;
    }

    std::vector<Candidate> candidates;
    candidates.reserve(size_t(placed.size()));
    for (int i = 0; i < placed.size(); ++i)
        candidates.push_back(readCandidate(placed.at(i), i));

    // The largest group of one orientation, size and pixel spacing; of equal ones the first met.
    std::vector<int> kindOf(candidates.size(), -1);
    std::vector<int> kindSize;
    std::vector<int> kindFirst;
    for (size_t i = 0; i < candidates.size(); ++i) {
        for (size_t k = 0; k < kindFirst.size(); ++k) {
            if (sameKind(candidates[size_t(kindFirst[k])], candidates[i])) {
                kindOf[i] = int(k);
                ++kindSize[k];
                break;
            }
        }
        if (kindOf[i] < 0) {
            kindOf[i] = int(kindFirst.size());
            kindFirst.push_back(int(i));
            kindSize.push_back(1);
        }
    }
    const int kind = int(std::max_element(kindSize.begin(), kindSize.end()) - kindSize.begin());
    // Without a clear majority no group is the series' stack (two series mixed, not localizers
    // among slices): refused, saying whether sizes or only orientations and spacings differ.
    if (kindSize.size() > 1 && 2 * kindSize[size_t(kind)] <= int(candidates.size())) {
        const Candidate& one = candidates.front();
        const bool sizesDiffer = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.rows != one.rows || c.columns != one.columns;
        });
        throw std::runtime_error(sizesDiffer ? kSliceLayoutMismatch : kSliceLayoutNoMajority);
    }
    const Candidate& reference = candidates[size_t(kindFirst[size_t(kind)])];
    const Vec3 row = reference.row;
    const Vec3 column = unit(cross(cross(row, reference.column), row)); // square to the row
    const Vec3 normal = unit(cross(row, column));

    std::vector<Candidate> members;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (kindOf[i] == kind) {
            members.push_back(candidates[i]);
            members.back().along = dot(members.back().position, normal);
        }
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const Candidate& a, const Candidate& b) { return a.along < b.along; });

    // One patient, study, frame of reference, modality, echo, phase and b-value, whichever place
    // the others take: an image of another is no slice of this volume, not even where a slice is
    // missing. The commonest is that of the most positions (not images: ten diffusion directions
    // at one position outnumber nothing).
    std::vector<std::pair<size_t, size_t>> positions = positionRuns(members);
    for (size_t p = 0; p < positions.size(); ++p)
        for (size_t i = positions[p].first; i < positions[p].second; ++i)
            members[i].slot = int(p);
    keepOneIdentity(members, layout.leftOutIdentity);
    QSet<QString> memberIds;
    for (const Candidate& m : members)
        memberIds.insert(m.imageId);
    if (memberIds.size() == 1) {
        layout.imageIds = {members.front().imageId};
        layout.plain = core::utilities::sortImageIdsAndGetSpacing(layout.imageIds);
        layout.leftOut = int(distinct.size()) - 1;
        return layout;
    }
    // Positions, each a run of members at one place along the normal.
    positions = positionRuns(members);
    // Every image at one place: nothing tells them apart along the normal (a cine, one slice
    // repeated), so they make no volume, unless they are the frames of one file that gives the
    // spacing between them; those stay the stack they always made, in the file's order.
    if (positions.size() == 1) {
        const std::optional<double> spacing = framesSpacing(members);
        if (!spacing)
            throw std::runtime_error(kSliceLayoutOnePosition);
        QList<QString> frames;
        QSet<QString> taken;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (memberIds.contains(candidates[i].imageId) && !taken.contains(candidates[i].imageId)) {
                taken.insert(candidates[i].imageId);
                frames.append(candidates[i].imageId);
            }
        }
        layout.plain = core::utilities::sortImageIdsAndGetSpacing(frames);
        layout.plain.spacing = *spacing;
        layout.imageIds = layout.plain.sortedImageIds;
        layout.leftOut = int(distinct.size()) - int(frames.size());
        return layout;
    }
    // One image per position: of those that say most of what the volume shows, the first.
    std::vector<Candidate> chosen;
    for (const auto& [begin, end] : positions) {
        const Candidate* pick = &members[begin];
        for (size_t i = begin + 1; i < end; ++i) {
            const int missing = unsaid(members[i]);
            if (missing < unsaid(*pick) || (missing == unsaid(*pick) && rankedBefore(members[i], *pick)))
                pick = &members[i];
        }
        chosen.push_back(*pick);
    }

    const double columnSpacing = reference.columnSpacing;
    const double rowSpacing = reference.rowSpacing;
    // Far images: one shifted across by more than a few image widths from the others, then those
    // along the normal beyond what a grid at the series' own slice gap can hold. The grid is never
    // made coarser to reach them: that would blur every slice and blend across the distance.
    double widthMm = 0.0; // across the images kept, their shifts included
    double heightMm = 0.0;
    if (chosen.size() > 1) {
        std::vector<double> across(chosen.size()), down(chosen.size());
        for (size_t k = 0; k < chosen.size(); ++k) {
            across[k] = dot(chosen[k].position, row);
            down[k] = dot(chosen[k].position, column);
        }
        const double middleAcross = median(across);
        const double middleDown = median(down);
        std::vector<Candidate> near;
        double acrossLow = middleAcross, acrossHigh = middleAcross, downLow = middleDown, downHigh = middleDown;
        for (size_t k = 0; k < chosen.size(); ++k) {
            if (std::abs(across[k] - middleAcross) <= kFarthestShiftInImages * reference.columns * columnSpacing
                && std::abs(down[k] - middleDown) <= kFarthestShiftInImages * reference.rows * rowSpacing) {
                near.push_back(chosen[k]);
                acrossLow = std::min(acrossLow, across[k]);
                acrossHigh = std::max(acrossHigh, across[k]);
                downLow = std::min(downLow, down[k]);
                downHigh = std::max(downHigh, down[k]);
            }
        }
        widthMm = acrossHigh - acrossLow;
        heightMm = downHigh - downLow;
        layout.leftOutFar += int(chosen.size() - near.size());
        chosen = std::move(near);
    }
    if (chosen.size() > 2) {
        std::vector<double> along(chosen.size()), gaps;
        for (size_t k = 0; k < chosen.size(); ++k)
            along[k] = chosen[k].along;
        for (size_t k = 1; k < chosen.size(); ++k)
            gaps.push_back(along[k] - along[k - 1]);
        const double voxelsPerSlice = std::max((reference.rows + heightMm / rowSpacing + 1.0)
                                                   * (reference.columns + widthMm / columnSpacing + 1.0),
                                               1.0);
        const double mostSlices =
            std::max(kMostSlicesPerImage * double(chosen.size()), std::floor(kMostGridVoxels / voxelsPerSlice));
        const auto [begin, end] = nearestRun(along, commonGap(gaps), mostSlices);
        layout.leftOutFar += int(chosen.size() - (end - begin));
        chosen = std::vector<Candidate>(chosen.begin() + std::ptrdiff_t(begin), chosen.begin() + std::ptrdiff_t(end));
    }

    layout.leftOut = int(distinct.size()) - int(chosen.size());
    for (const Candidate& c : chosen)
        layout.imageIds.append(c.imageId);

    // Where each image lies, from the first one: across (row, column) and along the normal.
    const Vec3 first = chosen.front().position;
    std::vector<double> across(chosen.size()), down(chosen.size()), height(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) {
        const Vec3 offset = minus(chosen[k].position, first);
        across[k] = dot(offset, row);
        down[k] = dot(offset, column);
        height[k] = dot(offset, normal);
    }
    const size_t count = chosen.size();
    const double mean = count > 1 ? height.back() / double(count - 1) : 0.0;
    double shift = 0.0;
    double drift = 0.0;
    for (size_t k = 0; k < count; ++k) {
        shift = std::max({shift, std::abs(across[k]) / columnSpacing, std::abs(down[k]) / rowSpacing});
        drift = std::max(drift, std::abs(height[k] - double(k) * mean));
    }
    // Within a tenth of a pixel across and a quarter of the smallest voxel size along the normal the
    // images make a plain stack, as they always have: every slice then lies within half a voxel of
    // its file's place, and the small step jitter of many MR series keeps its images' own voxels.
    const bool tilted = shift > 0.1;
    const bool uneven = count > 1 && drift > 0.25 * std::min({mean, columnSpacing, rowSpacing});
    if (!tilted && !uneven) {
        if (layout.leftOut == 0) {
            layout.plain = std::move(all);
        } else {
            // Each chosen image once, in the caller's order.
            QSet<QString> chosenIds(layout.imageIds.begin(), layout.imageIds.end());
            QList<QString> inOrder;
            for (const Candidate& c : candidates)
                if (chosenIds.remove(c.imageId))
                    inOrder.append(c.imageId);
            layout.plain = core::utilities::sortImageIdsAndGetSpacing(inOrder);
            layout.imageIds = layout.plain.sortedImageIds;
        }
        return layout;
    }

    layout.resampled = true;
    layout.tiltCorrected = tilted;
    std::vector<double> gaps;
    for (size_t k = 1; k < count; ++k)
        gaps.push_back(height[k] - height[k - 1]);
    // The series' own slice gap: never coarser, whatever the gaps (the far images are out).
    const double step = commonGap(gaps);
    const double span = height.back();
    const int slices = int(std::ceil(span / step - 1e-3)) + 1;
    for (size_t k = 1; k < count; ++k)
        if (gaps[k - 1] / step > kWidestBridgedGap)
            layout.missingStretches.push_back({chosen[k - 1].along, chosen[k].along});

    const auto [acrossMin, acrossMax] = std::minmax_element(across.begin(), across.end());
    const auto [downMin, downMax] = std::minmax_element(down.begin(), down.end());
    const int extraColumns = int(std::ceil((*acrossMax - *acrossMin) / columnSpacing - 1e-3));
    const int extraRows = int(std::ceil((*downMax - *downMin) / rowSpacing - 1e-3));
    layout.extraColumns = std::max(extraColumns, 0);
    layout.extraRows = std::max(extraRows, 0);
    layout.columns = int(reference.columns) + layout.extraColumns;
    layout.rows = int(reference.rows) + layout.extraRows;
    layout.slices = slices;
    for (int i = 0; i < 3; ++i)
        layout.origin[size_t(i)] = first[size_t(i)] + *acrossMin * row[size_t(i)] + *downMin * column[size_t(i)];
    layout.spacing = {columnSpacing, rowSpacing, step};
    for (int i = 0; i < 3; ++i) {
        layout.direction[size_t(i)] = row[size_t(i)];
        layout.direction[size_t(3 + i)] = column[size_t(i)];
        layout.direction[size_t(6 + i)] = normal[size_t(i)];
    }
    layout.sourceIndex.reserve(count);
    for (size_t k = 0; k < count; ++k)
        layout.sourceIndex.push_back(
            {(across[k] - *acrossMin) / columnSpacing, (down[k] - *downMin) / rowSpacing, height[k] / step});
    layout.plain.sortedImageIds = layout.imageIds;
    layout.plain.origin = layout.origin;
    layout.plain.spacing = step;
    return layout;
}

} // namespace render::cache
