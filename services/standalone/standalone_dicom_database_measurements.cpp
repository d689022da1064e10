/*
 * Stores, edits, deletes and loads measurements, each kept as one row plus its points in a second
 * table, tied together by the record id. Every database method first opens the database, checks
 * the calling thread's connection and ensures the tables; storing and deleting then change both
 * tables in one transaction, while a note edit is a single statement. Both loaders share one
 * column list and pass their rows to readMeasurements, which fetches the points record by record.
 * The plane normal has no column of its own: it is merged into the cached statistics JSON on the
 * way in and taken out again on the way back.
 */
#include "services/standalone/standalone_dicom_database.h"

#include "services/standalone/standalone_dicom_database_sql.h"

#include <QDebug>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

namespace services::standalone {

using sql::bindAll;
using sql::queryString;

namespace {

// The loaders append their own WHERE and ORDER BY, so the text has to end at the table name.
// Values are read by column name, which makes the order here free but the names binding.
const QString kSelectMeasurementColumns = QStringLiteral(
    "SELECT id, study_instance_uid, series_instance_uid, frame_of_reference_uid, referenced_image_id, tool_name, "
    "label, note, contour_closed, cached_stat_json, created_at, updated_at FROM standalone_measurements");

// Well below SQLite's limit on bound parameters (999 in older builds).
constexpr qsizetype kImageIdsPerQuery = sql::kValuesPerInList;

// Writing and reading share this key, and it is part of the stored text: with another name,
// normals in existing rows would no longer be found.
const char kPlaneNormalKey[] = "planeNormal";

// An indent of -1 keeps the text on one line, and non-ASCII characters stay as they are. The
// replace handler substitutes invalid UTF-8, where the default one would throw.
QString compactJsonText(const nlohmann::json& object)
{
    return QString::fromStdString(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The record of the current row with its points; false when its points cannot be read,
// and a record without points is left out (nullopt with ok set).
bool readMeasurement(const QSqlDatabase& database, const QSqlQuery& row, std::optional<StandaloneMeasurementRecord>& out,
                     QString& error)
{
    out.reset();
    StandaloneMeasurementRecord record;
    record.id = queryString(row, QStringLiteral("id"));
    record.studyInstanceUid = queryString(row, QStringLiteral("study_instance_uid"));
    record.seriesInstanceUid = queryString(row, QStringLiteral("series_instance_uid"));
    record.frameOfReferenceUid = queryString(row, QStringLiteral("frame_of_reference_uid"));
    record.referencedImageId = queryString(row, QStringLiteral("referenced_image_id"));
    record.toolName = queryString(row, QStringLiteral("tool_name"));
    record.label = queryString(row, QStringLiteral("label"));
    record.note = queryString(row, QStringLiteral("note"));
    record.contourClosed = row.value(QStringLiteral("contour_closed")).toLongLong() != 0;
    record.cachedStatJson = queryString(row, QStringLiteral("cached_stat_json"));
    record.createdAt = sql::queryDateTime(row, QStringLiteral("created_at"));
    record.updatedAt = sql::queryDateTime(row, QStringLiteral("updated_at"));
    // Must follow the reading of cachedStatJson, because it works on that text in place: a key it
    // finds is cut out, so the record carries the normal in its own field.
    record.planeNormal = sql::takePlaneNormal(record.cachedStatJson);

    // A second query on the same connection, run while the caller's row query is still open and
    // once per record. Sorting by point_index restores the contour's order, which row order would
    // not guarantee.
    QSqlQuery points(database);
    points.setForwardOnly(true);
    points.prepare(QStringLiteral(
        "SELECT point_index, x, y, z FROM standalone_measurement_points WHERE record_id = ? ORDER BY point_index ASC"));
    bindAll(points, record.id);
    if (!points.exec()) {
        error = points.lastError().text();
        return false;
    }
    while (points.next()) {
        StandaloneMeasurementPointRecord point;
        point.pointIndex = points.value(0).toInt();
        point.x = points.value(1).toDouble();
        point.y = points.value(2).toDouble();
        point.z = points.value(3).toDouble();
        record.points.append(point);
    }
    if (!record.points.isEmpty())
        out = std::move(record);
    return true;
}

// Reads every row of an executed measurement query; a record whose points cannot be read
// is skipped with pointFailure logged. updatedTexts, when given, receives each returned
// record's stored updated_at text.
void readMeasurements(const QSqlDatabase& database, QSqlQuery& rows, const char* pointFailure,
                      QList<StandaloneMeasurementRecord>& records, QList<QString>* updatedTexts = nullptr)
{
    while (rows.next()) {
        std::optional<StandaloneMeasurementRecord> record;
        QString error;
        if (!readMeasurement(database, rows, record, error)) {
            qWarning().noquote() << pointFailure << ("reason=" + error)
                                 << ("recordId=" + queryString(rows, QStringLiteral("id")));
            continue;
        }
        if (!record)
            continue;
        // Appended only for records that are kept, so entry i here belongs to record i as long as
        // both lists start out equally long. The merge in loadMeasurementsForImageIds depends on
        // that pairing.
        if (updatedTexts != nullptr)
            updatedTexts->append(queryString(rows, QStringLiteral("updated_at")));
        records.append(std::move(*record));
    }
}

} // namespace

// Writes the record under its id, replacing an earlier version entirely. Id, referenced image,
// tool name and at least one point are required; study, series and frame of reference may be
// empty. The points rule matches the reading side, which leaves out records without points.
bool StandaloneDicomDatabase::upsertMeasurement(const StandaloneMeasurementRecord& record)
{
    if (!ensureOpen())
        return false;
    if (record.id.isEmpty() || record.referencedImageId.isEmpty() || record.toolName.isEmpty()
        || record.points.isEmpty()) {
        qWarning().noquote() << "单机测量记录入库失败：关键字段为空" << ("recordId=" + record.id)
                             << ("toolName=" + record.toolName) << ("referencedImageId=" + record.referencedImageId)
                             << ("frameOfReferenceUid=" + record.frameOfReferenceUid)
                             << ("pointCount=" + QString::number(record.points.size()));
        return false;
    }
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机测量记录入库失败：当前线程数据库连接不可用";
        return false;
    }
    if (!sql::ensureMeasurementTables(database)) {
        qWarning().noquote() << "单机测量记录入库失败：测量表结构不可用";
        return false;
    }
    if (!sql::beginLoggedWriteTransaction(database, "单机测量记录事务开启失败"))
        return false;

    bool ok = true;
    {
        QSqlQuery query(database);
        // Runs whatever statement is prepared at that moment and logs a refusal under the given
        // text, so each call must come after its own prepare and bind.
        const auto run = [&query](const char* failure) {
            if (query.exec())
                return true;
            qWarning().noquote() << failure << ("reason=" + query.lastError().text());
            return false;
        };
        query.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO standalone_measurements (id, study_instance_uid, series_instance_uid, "
            "frame_of_reference_uid, referenced_image_id, tool_name, label, note, contour_closed, cached_stat_json, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // The normal is merged into a copy of the text and the caller's record stays unchanged.
        // Without a normal the text is stored exactly as given.
        const QString statText = record.planeNormal
                                     ? sql::statTextWithPlaneNormal(record.cachedStatJson, *record.planeNormal)
                                     : record.cachedStatJson;
        bindAll(query, record.id, record.studyInstanceUid, record.seriesInstanceUid, record.frameOfReferenceUid,
                record.referencedImageId, record.toolName, record.label, record.note, record.contourClosed ? 1 : 0,
                statText, sql::dateTimeToSqlText(record.createdAt), sql::dateTimeToSqlText(record.updatedAt));
        ok = run("单机测量记录入库失败");
        if (ok) {
            // Old points are removed before the new ones go in, because the new version may have
            // fewer. If a contour shrinks from five points to three, indexes 3 and 4 could
            // otherwise remain and be loaded with it.
            query.prepare(QStringLiteral("DELETE FROM standalone_measurement_points WHERE record_id = ?"));
            bindAll(query, record.id);
            ok = run("单机测量点位清理失败");
        }
        // The loop stops at the first refused point. What is stored is the point's own pointIndex,
        // not the loop counter, and loading sorts by it, so the caller's numbering decides the
        // order.
        for (qsizetype i = 0; ok && i < record.points.size(); ++i) {
            const StandaloneMeasurementPointRecord& point = record.points.at(i);
            query.prepare(QStringLiteral(
                "INSERT INTO standalone_measurement_points (record_id, point_index, x, y, z) VALUES (?, ?, ?, ?, ?)"));
            bindAll(query, record.id, point.pointIndex, point.x, point.y, point.z);
            ok = run("单机测量点位入库失败");
        }
        // Releases the statement before the transaction is ended, since an active one can get in
        // the way of that. The failure path passes here as well, because ok is only carried along.
        query.finish();
    }
    if (!sql::finishWriteTransaction(database, ok, "单机测量记录事务提交失败"))
        return false;
    qInfo().noquote() << "单机测量记录已写入 SQLite" << ("recordId=" + record.id) << ("toolName=" + record.toolName)
                      << ("referencedImageId=" + record.referencedImageId)
                      << ("frameOfReferenceUid=" + record.frameOfReferenceUid)
                      << ("pointCount=" + QString::number(record.points.size()))
                      << ("databasePath=" + databasePath());
    return true;
}

// True means the statement ran, not that a record was changed: an unknown id matches no row and
// still succeeds. The new updated_at also moves the record in the order used by
// loadMeasurementsForImageIds. One statement is atomic by itself, so no transaction is opened.
bool StandaloneDicomDatabase::updateMeasurementNote(const QString& id, const QString& note, const QDateTime& updatedAt)
{
    if (id.isEmpty() || !ensureOpen())
        return false;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机测量备注更新失败：当前线程数据库连接不可用";
        return false;
    }
    if (!sql::ensureMeasurementTables(database)) {
        qWarning().noquote() << "单机测量备注更新失败：测量表结构不可用";
        return false;
    }
    QSqlQuery query(database);
    query.prepare(QStringLiteral("UPDATE standalone_measurements SET note = ?, updated_at = ? WHERE id = ?"));
    bindAll(query, note, sql::dateTimeToSqlText(updatedAt), id);
    if (!query.exec()) {
        qWarning().noquote() << "单机测量备注更新失败" << ("reason=" + query.lastError().text()) << ("recordId=" + id);
        return false;
    }
    return true;
}

// Deleting an id that isn't stored succeeds too, as both statements then simply match nothing.
bool StandaloneDicomDatabase::deleteMeasurement(const QString& id)
{
    if (id.isEmpty() || !ensureOpen())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机测量记录删除失败：当前线程数据库连接不可用";
        return false;
    }
    if (!sql::ensureMeasurementTables(database)) {
        qWarning().noquote() << "单机测量记录删除失败：测量表结构不可用";
        return false;
    }
    if (!sql::beginLoggedWriteTransaction(database, "单机测量记录删除事务开启失败"))
        return false;
    bool ok = true;
    {
        QSqlQuery query(database);
        // Points go before their record, so at no step does a point row refer to a record already
        // deleted. If this fails, the record's row is left alone and the failure is passed to the
        // end of the transaction.
        query.prepare(QStringLiteral("DELETE FROM standalone_measurement_points WHERE record_id = ?"));
        bindAll(query, id);
        if (!query.exec()) {
            qWarning().noquote() << "单机测量点位删除失败" << ("reason=" + query.lastError().text());
            ok = false;
        }
        if (ok) {
            query.prepare(QStringLiteral("DELETE FROM standalone_measurements WHERE id = ?"));
            bindAll(query, id);
            if (!query.exec()) {
                qWarning().noquote() << "单机测量记录删除失败" << ("reason=" + query.lastError().text());
                ok = false;
            }
        }
        query.finish();
    }
    if (!sql::finishWriteTransaction(database, ok, "单机测量记录删除事务提交失败"))
        return false;
    return true;
}

QList<StandaloneMeasurementRecord> StandaloneDicomDatabase::loadAllMeasurements() const
{
    QList<StandaloneMeasurementRecord> records;
    if (!ensureOpen())
        return records;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机测量记录全量查询失败：当前线程数据库连接不可用";
        return records;
    }
    if (!sql::ensureMeasurementTables(database)) {
        qWarning().noquote() << "单机测量记录全量查询失败：测量表结构不可用";
        return records;
    }
    QSqlQuery rows(database);
    rows.setForwardOnly(true);
    // Newest first, with the id deciding between equal times so that the order is the same on each
    // load. The times are compared as stored text.
    if (!rows.exec(kSelectMeasurementColumns + QStringLiteral(" ORDER BY created_at DESC, id DESC"))) {
        qWarning().noquote() << "单机测量记录全量查询失败" << ("reason=" + rows.lastError().text());
        return records;
    }
    readMeasurements(database, rows, "单机测量点位全量查询失败", records);
    qInfo().noquote() << "单机测量记录全量查询完成" << ("recordCount=" + QString::number(records.size()))
                      << ("databasePath=" + databasePath());
    return records;
}

// Returns the measurements on the given images, the least recently updated first. An empty list
// can mean no matches, no ids or a failure.
QList<StandaloneMeasurementRecord> StandaloneDicomDatabase::loadMeasurementsForImageIds(
    const QList<QString>& imageIds) const
{
    QList<StandaloneMeasurementRecord> records;
    if (imageIds.isEmpty() || !ensureOpen()) {
        qInfo().noquote() << "单机测量记录查询跳过" << ("imageCount=" + QString::number(imageIds.size()))
                          << ("databasePath=" + databasePath());
        return records;
    }
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机测量记录查询失败：当前线程数据库连接不可用";
        return records;
    }
    if (!sql::ensureMeasurementTables(database)) {
        qWarning().noquote() << "单机测量记录查询失败：测量表结构不可用";
        return records;
    }

    // A series can have more frames than one statement may bind, so the ids go in chunks;
    // duplicates are dropped first so that no record comes back twice.
    QList<QString> ids;
    {
        QSet<QString> seen;
        for (const QString& id : imageIds) {
            if (!seen.contains(id)) {
                seen.insert(id);
                ids.append(id);
            }
        }
    }
    QList<QString> updatedTexts;
    for (qsizetype start = 0; start < ids.size(); start += kImageIdsPerQuery) {
        const qsizetype count = std::min(kImageIdsPerQuery, ids.size() - start);
        QSqlQuery rows(database);
        rows.setForwardOnly(true);
        rows.prepare(kSelectMeasurementColumns
                     + QStringLiteral(" WHERE referenced_image_id IN (%1) ORDER BY updated_at ASC, id")
                           .arg(sql::placeholderList(count)));
        for (qsizetype i = 0; i < count; ++i)
            rows.addBindValue(ids.at(start + i));
        if (!rows.exec()) {
            qWarning().noquote() << "单机测量记录查询失败" << ("reason=" + rows.lastError().text());
            // A refused chunk discards what earlier chunks delivered, so the caller does not get
            // the measurements of only some images. This differs from a record whose points cannot
            // be read, which is skipped alone.
            return {};
        }
        readMeasurements(database, rows, "单机测量点位查询失败", records, &updatedTexts);
    }
    if (ids.size() > kImageIdsPerQuery) {
        // Each chunk came back in the statement's order; merge them into it. SQLite compares
        // text by its UTF-8 bytes.
        std::vector<qsizetype> order(records.size());
        // The sort works on indexes, so whole records are not shuffled about. If the first chunk
        // gave updates at 10:00 and 12:00 and the second one at 11:00, the order 0, 1, 2 becomes
        // 0, 2, 1.
        std::iota(order.begin(), order.end(), 0);
        std::vector<std::pair<QByteArray, QByteArray>> keys;
        keys.reserve(order.size());
        // The keys use the stored updated_at text, not the parsed time, so they compare what the
        // statement compared. Pairs compare by time first and by id on a tie, as in the ORDER BY.
        for (qsizetype i = 0; i < records.size(); ++i)
            keys.emplace_back(updatedTexts.at(i).toUtf8(), records.at(i).id.toUtf8());
        std::stable_sort(order.begin(), order.end(), [&keys](qsizetype a, qsizetype b) { return keys[a] < keys[b]; });
        QList<StandaloneMeasurementRecord> sorted;
        sorted.reserve(records.size());
        // Each index occurs once in the order, so no record is moved from twice. The keys are
        // separate copies and were needed only for the sort.
        for (qsizetype index : order)
            sorted.append(std::move(records[index]));
        records = std::move(sorted);
    }
    qInfo().noquote() << "单机测量记录查询完成" << ("imageCount=" + QString::number(imageIds.size()))
                      << ("recordCount=" + QString::number(records.size())) << ("databasePath=" + databasePath());
    return records;
}

namespace sql {

// Scales three values to length 1, or gives nullopt when they form no usable direction. For
// example 0, 3, 4 has length 5 and becomes 0, 0.6, 0.8, while 0, 0, 0 is refused.
std::optional<std::array<double, 3>> unitPlaneNormal(const std::array<QVariant, 3>& values)
{
    std::array<double, 3> normal{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        normal[i] = values[i].isNull() ? 0.0 : values[i].toDouble(&ok);
        if (!ok || !std::isfinite(normal[i]))
            return std::nullopt;
    }
    const double length = std::hypot(normal[0], normal[1], normal[2]);
    // Written as a negated comparison so that NaN fails it too. The second test is needed because
    // finite components near the top of the double range can still overflow to an infinite length,
    // which would turn the result into zeros.
    if (!(length > 1e-6) || !std::isfinite(length))
        return std::nullopt;
    return std::array<double, 3>{normal[0] / length, normal[1] / length, normal[2] / length};
}

// Adds the normal beside the existing statistics: {"area":5} with 0, 0, 1 becomes
// {"area":5,"planeNormal":[0.0,0.0,1.0]}. A normal already in the text is overwritten. Empty text,
// or text that isn't a JSON object, gives way to an object holding only the normal.
QString statTextWithPlaneNormal(const QString& statText, const std::array<double, 3>& normal)
{
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // for the next line to test.
    nlohmann::json object = nlohmann::json::parse(statText.toStdString(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        object = nlohmann::json::object();
    object[kPlaneNormalKey] = {normal[0], normal[1], normal[2]};
    return compactJsonText(object);
}

std::optional<std::array<double, 3>> takePlaneNormal(QString& statText)
{
    // A cheap search that spares most of the work for text without a normal. A hit proves little,
    // as the word may also occur inside a value or a nested object, so the key is looked up again
    // after parsing.
    if (!statText.contains(QLatin1String(kPlaneNormalKey)))
        return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(statText.toStdString(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    const auto found = object.find(kPlaneNormalKey);
    if (found == object.end())
        return std::nullopt;
    // Starts as three nulls, which unitPlaneNormal refuses, so an entry that isn't an array of
    // three gives no normal. An element that isn't a number becomes text that fails the
    // conversion, with the same result.
    std::array<QVariant, 3> values{};
    if (found->is_array() && found->size() == 3) {
        for (std::size_t i = 0; i < 3; ++i)
            values[i] = (*found)[i].is_number() ? QVariant((*found)[i].get<double>()) : QVariant(QStringLiteral("?"));
    }
    // The key is removed even when its value turns out unusable. The values were copied out
    // beforehand because erasing invalidates the iterator.
    object.erase(found);
    // An object left empty becomes an empty string, so a record stored with a normal but no
    // statistics gets its empty text back. Other text returns with the same content but in compact
    // form, not necessarily character for character.
    statText = object.empty() ? QString() : compactJsonText(object);
    return unitPlaneNormal(values);
}

} // namespace sql

} // namespace services::standalone
