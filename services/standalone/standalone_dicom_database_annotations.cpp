// Series notes and segmentation rows: single-statement writes, no transactions.

#include "services/standalone/standalone_dicom_database.h"

#include "services/standalone/standalone_dicom_database_sql.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

namespace services::standalone {

using sql::bindAll;
using sql::queryString;

namespace {

// Shared by loadSegmentation and loadAllSegmentations, which append their own WHERE or ORDER BY.
// The text ends without a space, so each suffix has to start with one. Every column that
// segmentationRecordFromQuery reads must be listed here, since it looks them up by name.
const QString kSelectSegmentationColumns = QStringLiteral(
    "SELECT segmentation_id, study_instance_uid, series_instance_uid, label, segment_list_json, active_segment_index, "
    "visible, labelmap_path, created_at, updated_at FROM standalone_segmentations");

// The query must stand on a row, so callers run next() first and call this only when it returned
// true. Values are fetched by column name, so the order of the SELECT list is free to change but
// its names are not.
StandaloneSegmentationRecord segmentationRecordFromQuery(const QSqlQuery& query)
{
    StandaloneSegmentationRecord record;
    record.segmentationId = queryString(query, QStringLiteral("segmentation_id"));
    record.studyInstanceUid = queryString(query, QStringLiteral("study_instance_uid"));
    record.seriesInstanceUid = queryString(query, QStringLiteral("series_instance_uid"));
    record.label = queryString(query, QStringLiteral("label"));
    record.segmentListJson = queryString(query, QStringLiteral("segment_list_json"));
    // A NULL here converts to 0, so it cannot be told apart from a stored index of 0.
    record.activeSegmentIndex = query.value(QStringLiteral("active_segment_index")).toInt();
    // SQLite has no boolean type: upsertSegmentation writes 1 or 0, and any non-zero number reads
    // back as visible.
    record.visible = query.value(QStringLiteral("visible")).toLongLong() != 0;
    record.labelmapPath = queryString(query, QStringLiteral("labelmap_path"));
    record.createdAt = sql::queryDateTime(query, QStringLiteral("created_at"));
    record.updatedAt = sql::queryDateTime(query, QStringLiteral("updated_at"));
    return record;
}

// Selects both the tables openFamily makes ready and the wording of its log line when they are
// not.
enum class Family { SeriesNotes, Segmentations };

// The opening every note and segmentation operation shares: the thread's connection, then
// the family's tables. Logs "<operation>：当前线程数据库连接不可用" or "<operation>：<tables>表结构不可用".
bool openFamily(const StandaloneDicomDatabase& owner, Family family, const char* operation, QSqlDatabase& database)
{
    // A failed open returns without a message from this function; the two failures below log under
    // the operation's name.
    if (!owner.ensureOpen())
        return false;
    // The handle is taken on the calling thread, after ensureOpen, because connections are per
    // thread. It is assigned before the checks below, so a caller may use it only when this
    // function returns true.
    database = owner.currentDatabase();
    const QString name = QString::fromUtf8(operation);
    if (!sql::usable(database)) {
        qWarning().noquote() << name + QStringLiteral("：当前线程数据库连接不可用");
        return false;
    }
    // Whatever is not SeriesNotes takes the segmentation branch, here and in the log text below. A
    // third family would need its own case in both places.
    const bool ready = family == Family::SeriesNotes ? sql::ensureSeriesNoteTables(database)
                                                     : sql::ensureSegmentationTables(database);
    if (!ready) {
        qWarning().noquote() << name
                + (family == Family::SeriesNotes ? QStringLiteral("：笔记表结构不可用")
                                                 : QStringLiteral("：分割表结构不可用"));
        return false;
    }
    return true;
}

} // namespace

// Inserts the note or overwrites the one of the same series, so a series holds at most one. An
// empty text is refused without a log line, while a text of spaces passes isEmpty and is stored.
bool StandaloneDicomDatabase::upsertSeriesNote(const StandaloneSeriesNoteRecord& record)
{
    // Blank notes are stored: whether to save or delete is the caller's choice.
    if (record.seriesInstanceUid.isEmpty() || record.noteText.isEmpty())
        return false;
    QSqlDatabase database;
    if (!openFamily(*this, Family::SeriesNotes, "单机序列笔记入库失败", database))
        return false;
    QSqlQuery query(database);
    // An existing note keeps the time it was first written.
    query.prepare(QStringLiteral("INSERT INTO standalone_series_notes (series_instance_uid, "
                                 "study_instance_uid, note_text, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                                 "ON CONFLICT(series_instance_uid) DO UPDATE SET "
                                 "study_instance_uid = excluded.study_instance_uid, "
                                 "note_text = excluded.note_text, updated_at = excluded.updated_at"));
    // The values follow the order of the column list. createdAt counts only for a new row: a note
    // first saved at 10:00 and saved again at 11:00 keeps created_at 10:00 and gets updated_at
    // 11:00, whatever createdAt the second record carries.
    bindAll(query, record.seriesInstanceUid, record.studyInstanceUid, record.noteText,
            sql::dateTimeToSqlText(record.createdAt), sql::dateTimeToSqlText(record.updatedAt));
    if (!query.exec()) {
        qWarning().noquote() << "单机序列笔记入库失败" << ("reason=" + query.lastError().text())
                             << ("seriesInstanceUid=" + record.seriesInstanceUid);
        return false;
    }
    return true;
}

// True means the statement ran, not that a note existed: deleting a series without a note also
// succeeds. deleteSegmentation differs, reporting false when no row matched.
bool StandaloneDicomDatabase::deleteSeriesNote(const QString& seriesInstanceUid)
{
    if (seriesInstanceUid.isEmpty())
        return false;
    QSqlDatabase database;
    if (!openFamily(*this, Family::SeriesNotes, "单机序列笔记删除失败", database))
        return false;
    QSqlQuery query(database);
    query.prepare(QStringLiteral("DELETE FROM standalone_series_notes WHERE series_instance_uid = ?"));
    bindAll(query, seriesInstanceUid);
    if (!query.exec()) {
        qWarning().noquote() << "单机序列笔记删除失败" << ("reason=" + query.lastError().text())
                             << ("seriesInstanceUid=" + seriesInstanceUid);
        return false;
    }
    return true;
}

// Returns the most recently updated notes first, with equal times ordered by series UID. An empty
// list can mean no notes or a failed read; only the log tells them apart.
QList<StandaloneSeriesNoteRecord> StandaloneDicomDatabase::loadAllSeriesNotes() const
{
    QList<StandaloneSeriesNoteRecord> notes;
    QSqlDatabase database;
    if (!openFamily(*this, Family::SeriesNotes, "单机序列笔记全量查询失败", database))
        return notes;
    QSqlQuery query(database);
    // Must be set before exec. The rows are walked once with next(), so the driver need not keep
    // earlier ones in memory.
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT series_instance_uid, study_instance_uid, note_text, created_at, updated_at "
                                   "FROM standalone_series_notes ORDER BY updated_at DESC, series_instance_uid"))) {
        qWarning().noquote() << "单机序列笔记全量查询失败" << ("reason=" + query.lastError().text());
        return notes;
    }
    while (query.next()) {
        StandaloneSeriesNoteRecord note;
        note.seriesInstanceUid = queryString(query, QStringLiteral("series_instance_uid"));
        note.studyInstanceUid = queryString(query, QStringLiteral("study_instance_uid"));
        note.noteText = queryString(query, QStringLiteral("note_text"));
        note.createdAt = sql::queryDateTime(query, QStringLiteral("created_at"));
        note.updatedAt = sql::queryDateTime(query, QStringLiteral("updated_at"));
        // Applies the same rule as upsertSeriesNote to what is read: a row without a series UID or
        // text is skipped. The count logged below is therefore that of the returned notes, not of
        // the table's rows.
        if (!note.seriesInstanceUid.isEmpty() && !note.noteText.isEmpty())
            notes.append(std::move(note));
    }
    qInfo().noquote() << "单机序列笔记全量查询完成" << ("noteCount=" + QString::number(notes.size()))
                      << ("databasePath=" + databasePath());
    return notes;
}

bool StandaloneDicomDatabase::upsertSegmentation(const StandaloneSegmentationRecord& record)
{
    // The segment list is tested only for being blank, not parsed: "  " is refused, "[]" is
    // accepted. The study UID is not required, because it can be looked up from the series below.
    if (record.segmentationId.isEmpty() || record.seriesInstanceUid.isEmpty()
        || record.segmentListJson.trimmed().isEmpty()) {
        qWarning().noquote() << "单机分割元数据保存失败：关键字段为空" << ("segmentationId=" + record.segmentationId)
                             << ("seriesInstanceUid=" + record.seriesInstanceUid);
        return false;
    }
    QSqlDatabase database;
    if (!openFamily(*this, Family::Segmentations, "单机分割元数据保存失败", database))
        return false;

    // A missing study UID is filled from the series row. The lookup is best effort: if it fails or
    // finds no series, the segmentation is still saved, with the study UID left empty.
    QString studyInstanceUid = record.studyInstanceUid;
    if (studyInstanceUid.isEmpty()) {
        QSqlQuery lookup(database);
        lookup.prepare(QStringLiteral("SELECT study_instance_uid FROM standalone_series WHERE series_instance_uid = ?"));
        bindAll(lookup, record.seriesInstanceUid);
        if (lookup.exec() && lookup.next())
            studyInstanceUid = lookup.value(0).toString();
    }

    // An empty or NULL label-map path keeps the stored one, so saving only a new label does not
    // detach the row from its file. With "a" stored, saving "" leaves "a" and saving "b" gives
    // "b"; this method can replace a path but not clear it. created_at is absent from the update
    // list and so keeps its first value.
    QSqlQuery query(database);
    query.prepare(QStringLiteral(
        "INSERT INTO standalone_segmentations (segmentation_id, study_instance_uid, series_instance_uid, label, "
        "segment_list_json, active_segment_index, visible, labelmap_path, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(segmentation_id) DO UPDATE SET "
        "study_instance_uid = excluded.study_instance_uid,series_instance_uid = excluded.series_instance_uid,"
        "label = excluded.label,segment_list_json = excluded.segment_list_json,"
        "active_segment_index = excluded.active_segment_index,visible = excluded.visible,"
        "labelmap_path = CASE WHEN excluded.labelmap_path IS NULL OR excluded.labelmap_path = '' "
        "THEN standalone_segmentations.labelmap_path ELSE excluded.labelmap_path END,"
        "updated_at = excluded.updated_at"));
    bindAll(query, record.segmentationId, studyInstanceUid, record.seriesInstanceUid, record.label,
            record.segmentListJson, record.activeSegmentIndex, record.visible ? 1 : 0, record.labelmapPath,
            sql::dateTimeToSqlText(record.createdAt), sql::dateTimeToSqlText(record.updatedAt));
    if (!query.exec()) {
        qWarning().noquote() << "单机分割元数据保存失败" << ("reason=" + query.lastError().text())
                             << ("segmentationId=" + record.segmentationId);
        return false;
    }
    return true;
}

// Changes the path and the update time of an existing row and never creates one, so the
// segmentation must have been saved with upsertSegmentation first. An empty path is refused, as it
// would erase the reference to the file.
bool StandaloneDicomDatabase::updateSegmentationLabelmapPath(const QString& segmentationId, const QString& labelmapPath,
                                                             const QDateTime& updatedAt)
{
    if (segmentationId.isEmpty() || labelmapPath.isEmpty())
        return false;
    QSqlDatabase database;
    if (!openFamily(*this, Family::Segmentations, "单机分割 labelmap 路径更新失败", database))
        return false;
    QSqlQuery query(database);
    query.prepare(
        QStringLiteral("UPDATE standalone_segmentations SET labelmap_path = ?, updated_at = ? WHERE segmentation_id = ?"));
    // The id is bound last because its placeholder stands in the WHERE clause, after the two SET
    // values.
    bindAll(query, labelmapPath, sql::dateTimeToSqlText(updatedAt), segmentationId);
    if (!query.exec()) {
        qWarning().noquote() << "单机分割 labelmap 路径更新失败" << ("reason=" + query.lastError().text())
                             << ("segmentationId=" + segmentationId);
        return false;
    }
    // SQLite counts matched rows even when the new values equal the old, so false here means that
    // no row has this id. That case is not logged.
    return query.numRowsAffected() > 0;
}

// Removes the row only; the label-map file it names is not touched. A caller that wants to remove
// the file needs the path before this call, since the row holding it is gone afterwards.
bool StandaloneDicomDatabase::deleteSegmentation(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return false;
    QSqlDatabase database;
    if (!openFamily(*this, Family::Segmentations, "单机分割元数据删除失败", database))
        return false;
    QSqlQuery query(database);
    query.prepare(QStringLiteral("DELETE FROM standalone_segmentations WHERE segmentation_id = ?"));
    bindAll(query, segmentationId);
    if (!query.exec()) {
        qWarning().noquote() << "单机分割元数据删除失败" << ("reason=" + query.lastError().text())
                             << ("segmentationId=" + segmentationId);
        return false;
    }
    // Deleting the same id twice gives true, then false: the second statement runs without error
    // but affects no row.
    return query.numRowsAffected() > 0;
}

// An empty result covers an empty id, a failed read and an unknown id. Of these, an unknown id and
// an empty id leave no log line here.
std::optional<StandaloneSegmentationRecord> StandaloneDicomDatabase::loadSegmentation(
    const QString& segmentationId) const
{
    if (segmentationId.isEmpty())
        return std::nullopt;
    QSqlDatabase database;
    if (!openFamily(*this, Family::Segmentations, "单机分割加载失败", database))
        return std::nullopt;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(kSelectSegmentationColumns + QStringLiteral(" WHERE segmentation_id = ?"));
    bindAll(query, segmentationId);
    if (!query.exec()) {
        qWarning().noquote() << "单机分割加载失败" << ("reason=" + query.lastError().text())
                             << ("segmentationId=" + segmentationId);
        return std::nullopt;
    }
    // One step is enough: segmentation_id is the conflict key of the upsert, which SQLite accepts
    // only on a unique column, so at most one row matches.
    if (!query.next())
        return std::nullopt;
    return segmentationRecordFromQuery(query);
}

// Lists the oldest first, with the id settling equal times so that the order is the same on each
// load. Editing a segmentation does not move it, because the upsert leaves created_at alone.
QList<StandaloneSegmentationRecord> StandaloneDicomDatabase::loadAllSegmentations() const
{
    QList<StandaloneSegmentationRecord> records;
    QSqlDatabase database;
    if (!openFamily(*this, Family::Segmentations, "单机分割列表加载失败", database))
        return records;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(kSelectSegmentationColumns
                    + QStringLiteral(" ORDER BY created_at ASC, segmentation_id ASC"))) {
        qWarning().noquote() << "单机分割列表加载失败" << ("reason=" + query.lastError().text());
        return records;
    }
    while (query.next())
        records.append(segmentationRecordFromQuery(query));
    // Reached only after a successful query, so a logged count of 0 means an empty table, whereas
    // a failed load returns an empty list without this line.
    qInfo().noquote() << "单机分割列表加载完成" << ("segmentationCount=" + QString::number(records.size()))
                      << ("databasePath=" + databasePath());
    return records;
}

} // namespace services::standalone
