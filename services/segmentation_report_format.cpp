/*
 * Turns one JSON object from a stored report into a StoredSegmentation: ids and label first, then
 * the segment list, then the contours with their polylines and handles. Absent fields keep the
 * defaults of the record types, so the result can hold contours that cannot be drawn; the
 * restoring side filters those. Bad input has two outcomes: an unusable point or a segment without
 * a positive index is dropped alone, while a value of the wrong type in "segmentIndex" or "closed"
 * throws and gives up the whole record. Nothing is kept between calls.
 */
#include "services/segmentation_report_format.h"

#include "common/utils/json_read.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace services::segmentationReport {

namespace {

using namespace common::utils::jsonRead;

// Child ids are turned into text whatever their JSON type, so an odd element does not make the
// record fail.
QString childUidText(const nlohmann::json& element)
{
    if (element.is_string())
        return utf8Text(element);
    // The unsigned test comes first because is_number_integer is also true for unsigned values; a
    // value above the qint64 range would otherwise be read through the signed type.
    if (element.is_number_unsigned())
        return QString::number(element.get<quint64>());
    if (element.is_number_integer())
        return QString::number(element.get<qint64>());
    // Six significant digits: 0.5 gives "0.5", 1234567.0 gives "1.23457e+06".
    if (element.is_number_float())
        return QString::number(element.get<double>(), 'g', 6);
    if (element.is_boolean())
        return element.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Arrays, objects and null end here as compact JSON text. The replace handler keeps dump from
    // throwing on bytes that are not valid UTF-8.
    const std::string text = element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Accepts a boolean, a number or one of four texts, trimmed and in any case: " TRUE " is true, "0"
// is false. Other texts, such as "yes" or an empty one, throw, as do arrays and objects.
bool closedFlag(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return jsonValueToInt(value) != 0;
    if (value.is_string()) {
        const QString text = utf8Text(value).trimmed().toLower();
        if (text == u"1" || text == u"true")
            return true;
        if (text == u"0" || text == u"false")
            return false;
    }
    throw std::runtime_error("布尔字段类型不合法");
}

} // namespace

QList<std::array<double, 3>> parsePointList(const nlohmann::json& object, const char* key)
{
    QList<std::array<double, 3>> points;
    const nlohmann::json* list = findPresentField(object, key);
    if (!list || !list->is_array())
        return points;
    points.reserve(qsizetype(list->size()));
    for (const nlohmann::json& element : *list) {
        if (!element.is_array() || element.size() < 3)
            continue;
        // The conversion of a coordinate can throw; catching it per point loses that point only
        // and keeps the order of the rest.
        try {
            points.append({jsonValueToDouble(element[0]), jsonValueToDouble(element[1]), jsonValueToDouble(element[2])});
        } catch (const std::exception&) {
            continue;
        }
    }
    return points;
}

StoredSegmentation parseStoredSegmentation(const nlohmann::json& object)
{
    StoredSegmentation record;
    record.segmentationId = getQString(object, "segmentationId");
    record.label = getQString(object, "label");

    if (const nlohmann::json* list = findPresentField(object, "segmentList"); list && list->is_array()) {
        record.segments.reserve(qsizetype(list->size()));
        for (const nlohmann::json& element : *list) {
            models::SegmentEntity entity;
            entity.segmentationId = getQString(element, "segmentationId");
            // A segment that names no segmentation belongs to the record that lists it.
            if (entity.segmentationId.isEmpty())
                entity.segmentationId = record.segmentationId;
            entity.label = getQString(element, "label");
            const nlohmann::json* index = findPresentField(element, "segmentIndex");
            if (!index)
                continue;
            entity.segmentIndex = jsonValueToInt(*index);
            // Only indices from 1 up name a segment.
            if (entity.segmentIndex <= 0)
                continue;
            entity.visible = true;
            record.segments.append(entity);
        }
    }

    const nlohmann::json* contours = findPresentField(object, "contours");
    if (!contours || !contours->is_array())
        return record;
    record.contours.reserve(qsizetype(contours->size()));
    for (const nlohmann::json& element : *contours) {
        StoredContour contour;
        contour.annotationUID = getQString(element, "annotationUID");
        contour.parentAnnotationUID = getQString(element, "parentAnnotationUID");
        if (const nlohmann::json* children = findPresentField(element, "childAnnotationUIDs");
            children && children->is_array()) {
            for (const nlohmann::json& child : *children)
                contour.childAnnotationUIDs.append(childUidText(child));
        }
        // Without the field the index stays 0, which the restore rejects.
        if (const nlohmann::json* index = findPresentField(element, "segmentIndex"))
            contour.segmentIndex = jsonValueToInt(*index);
        contour.referencedImageId = getQString(element, "referencedImageId");
        contour.frameOfReferenceUID = getQString(element, "frameOfReferenceUID");
        contour.toolName = getQString(element, "toolName");
        contour.polyline = parsePointList(element, "polyline");
        if (const nlohmann::json* closed = findPresentField(element, "closed"))
            contour.closed = closedFlag(*closed);
        contour.handles = parsePointList(element, "handles");
        record.contours.append(contour);
    }
    return record;
}

} // namespace services::segmentationReport
