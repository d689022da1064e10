#include "services/standalone/standalone_dicom_database.h"

#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "services/standalone/standalone_dicom_database_sql.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace services::standalone {

using sql::bindAll;
using sql::queryString;

namespace sql {

// The connection's SQLite handle, when the driver runs on the SQLite this program calls (Debian's
// Qt driver uses the system library): a copy of its own would not share the connection's state.
sqlite3* sharedSqliteHandle(const QSqlDatabase& database)
{
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    static std::once_flag once;
    static bool sameLibrary = false;
    std::call_once(once, [&database] {
        QSqlQuery query(database);
        sameLibrary = query.exec(QStringLiteral("SELECT sqlite_source_id()")) && query.next()
                      && query.value(0).toString() == QString::fromLatin1(sqlite3_sourceid());
    });
    return sameLibrary ? *static_cast<sqlite3* const*>(handle.constData()) : nullptr;
}

bool validInstanceRecord(const StandaloneDicomInstanceRecord& record)
{
    if (record.studyInstanceUid.isEmpty() || record.seriesInstanceUid.isEmpty() || record.sopInstanceUid.isEmpty()
        || record.filePath.isEmpty() || record.fileUri.isEmpty()) {
        qWarning().noquote() << "单机 DICOM 入库失败：关键 UID 或文件路径为空" << ("filePath=" + record.filePath);
        return false;
    }
    return true;
}

QString placeholderList(qsizetype count)
{
    QString marks;
    marks.reserve(2 * count);
    for (qsizetype i = 0; i < count; ++i)
        marks.append(i == 0 ? QStringLiteral("?") : QStringLiteral(",?"));
    return marks;
}

namespace {

// Logs the statement's failure under the given text.
bool execLogged(QSqlQuery& query, const char* failure)
{
    if (query.exec())
        return true;
    qWarning().noquote() << failure << ("reason=" + query.lastError().text());
    return false;
}

} // namespace

InstanceRowWriter::InstanceRowWriter(QSqlDatabase& database)
    : study(database)
    , series(database)
    , instance(database)
    , clearFrames(database)
    , frame(database)
{
    prepared =
        study.prepare(QStringLiteral("INSERT OR REPLACE INTO standalone_studies (study_instance_uid, patient_name, "
                                     "patient_id, study_description, study_date, study_time) VALUES (?, ?, ?, ?, ?, ?)"))
        && series.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO standalone_series (series_instance_uid, study_instance_uid, "
            "frame_of_reference_uid, modality, series_number, series_description, series_date, series_time) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"))
        && instance.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO standalone_instances (sop_instance_uid, series_instance_uid, sop_class_uid, "
            "instance_number, number_of_frames, file_path, file_uri, transfer_syntax_uid) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"))
        && clearFrames.prepare(QStringLiteral("DELETE FROM standalone_frames WHERE sop_instance_uid = ?"))
        && frame.prepare(QStringLiteral("INSERT OR REPLACE INTO standalone_frames (image_id, sop_instance_uid, "
                                        "frame_number, sort_index) VALUES (?, ?, ?, ?)"));
    if (!prepared)
        qWarning().noquote() << "单机 DICOM 入库语句准备失败" << ("reason=" + database.lastError().text());
}

bool InstanceRowWriter::writeStudy(const StandaloneDicomInstanceRecord& record)
{
    bindAll(study, record.studyInstanceUid, record.patientName, record.patientId, record.studyDescription,
            record.studyDate, record.studyTime);
    return execLogged(study, "单机 DICOM Study 入库失败");
}

bool InstanceRowWriter::writeSeries(const StandaloneDicomInstanceRecord& record)
{
    bindAll(series, record.seriesInstanceUid, record.studyInstanceUid, record.frameOfReferenceUid, record.modality,
            record.seriesNumber, record.seriesDescription, record.seriesDate, record.seriesTime);
    return execLogged(series, "单机 DICOM Series 入库失败");
}

bool InstanceRowWriter::writeInstance(const StandaloneDicomInstanceRecord& record)
{
    const int frameCount = std::max(record.numberOfFrames, 1);
    bindAll(instance, record.sopInstanceUid, record.seriesInstanceUid, record.sopClassUid, record.instanceNumber,
            frameCount, QFileInfo(record.filePath).absoluteFilePath(), record.fileUri, record.transferSyntaxUid);
    if (!execLogged(instance, "单机 DICOM Instance 入库失败"))
        return false;
    bindAll(clearFrames, record.sopInstanceUid);
    if (!execLogged(clearFrames, "单机 DICOM Frame 清理失败"))
        return false;
    for (int number = 1; number <= frameCount; ++number) {
        bindAll(frame, data::dicom::wadouri::buildFileImageId(record.filePath, number), record.sopInstanceUid, number,
                number);
        if (!execLogged(frame, "单机 DICOM Frame 入库失败"))
            return false;
    }
    return true;
}

bool InstanceRowWriter::write(const StandaloneDicomInstanceRecord& record)
{
    return prepared && writeStudy(record) && writeSeries(record) && writeInstance(record);
}

bool InstanceRowWriter::writeAll(const QList<StandaloneDicomInstanceRecord>& records)
{
    if (!prepared)
        return false;
    QHash<QString, qsizetype> lastOfStudy;
    QHash<QString, qsizetype> lastOfSeries;
    for (qsizetype i = 0; i < records.size(); ++i) {
        lastOfStudy.insert(records.at(i).studyInstanceUid, i);
        lastOfSeries.insert(records.at(i).seriesInstanceUid, i);
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        const StandaloneDicomInstanceRecord& record = records.at(i);
        if (lastOfStudy.value(record.studyInstanceUid) == i && !writeStudy(record))
            return false;
        if (lastOfSeries.value(record.seriesInstanceUid) == i && !writeSeries(record))
            return false;
        if (!writeInstance(record))
            return false;
    }
    return true;
}

} // namespace sql

bool StandaloneDicomDatabase::upsertInstance(const StandaloneDicomInstanceRecord& record)
{
    if (!ensureOpen() || !createTables())
        return false;
    if (!sql::validInstanceRecord(record))
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM 入库失败：当前线程数据库连接不可用";
        return false;
    }
    if (!sql::beginLoggedWriteTransaction(database, "单机 DICOM 数据库事务开启失败"))
        return false;
    const bool ok = sql::InstanceRowWriter(database).write(record);
    return sql::finishWriteTransaction(database, ok, "单机 DICOM 数据库事务提交失败");
}

namespace {

// One frame row as the list orders a series' images: by instance number read as an integer
// (NULL first), then frame, then id.
struct FrameOrderRow {
    bool numberIsNull = false;
    qint64 instanceNumber = 0;
    qint64 sortIndex = 0;
    QString imageId;
};

bool frameRowBefore(const FrameOrderRow& a, const FrameOrderRow& b)
{
    if (a.numberIsNull != b.numberIsNull)
        return a.numberIsNull;
    if (a.instanceNumber != b.instanceNumber)
        return a.instanceNumber < b.instanceNumber;
    if (a.sortIndex != b.sortIndex)
        return a.sortIndex < b.sortIndex;
    // Image ids are percent-encoded URLs, plain ASCII: UTF-16 order is SQLite's byte order.
    return a.imageId < b.imageId;
}

const char* const kFrameRowsSql =
    "SELECT i.series_instance_uid, CAST(i.instance_number AS INTEGER), f.sort_index, f.image_id "
    "FROM standalone_frames f JOIN standalone_instances i ON i.sop_instance_uid = f.sop_instance_uid";

// Appends each frame row to its series' rows. Rows of one series mostly come together: one hash
// lookup per run of them.
class FrameRowCollector {
public:
    explicit FrameRowCollector(QHash<QString, std::vector<FrameOrderRow>>& framesOfSeries)
        : framesOfSeries(framesOfSeries)
    {
    }
    void add(QByteArrayView seriesUtf8, bool numberIsNull, qint64 number, qint64 sortIndex, QString imageId)
    {
        if (!rows || seriesUtf8 != QByteArrayView(lastSeries)) {
            lastSeries = seriesUtf8.toByteArray();
            rows = &framesOfSeries[QString::fromUtf8(lastSeries)];
        }
        rows->push_back(FrameOrderRow{numberIsNull, number, sortIndex, std::move(imageId)});
    }

private:
    QHash<QString, std::vector<FrameOrderRow>>& framesOfSeries;
    QByteArray lastSeries;
    std::vector<FrameOrderRow>* rows = nullptr;
};

// Steps a prepared frame-row statement to its end, handing each row to the collector; SQLite's
// result code (SQLITE_DONE when every row was read).
int collectFrameRows(sqlite3_stmt* statement, FrameRowCollector& collector)
{
    int code = sqlite3_step(statement);
    for (; code == SQLITE_ROW; code = sqlite3_step(statement)) {
        const auto* series = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const QByteArrayView seriesUtf8(series, series ? sqlite3_column_bytes(statement, 0) : 0);
        const auto* imageId = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        const int imageIdBytes = sqlite3_column_bytes(statement, 3);
        collector.add(seriesUtf8, sqlite3_column_type(statement, 1) == SQLITE_NULL, sqlite3_column_int64(statement, 1),
                      sqlite3_column_int64(statement, 2), QString::fromUtf8(imageId, imageIdBytes));
    }
    return code;
}

// The frame rows read in parts, each on a read-only connection of its own, by this thread and a
// helper of the work pool: the rows' text conversions and allocations are most of a large
// library's start-up read, and the window being built meanwhile leaves a core idle once it is
// shown. A part is read by whichever thread claims it first, so a helper still queued behind a
// busy pool holds nothing up. Only where nothing writes the file during the read (the start's
// read ahead): parts read by separate connections see the file at different moments.
class FrameRowParts {
public:
    FrameRowParts(QByteArray path, qint64 firstRow, qint64 lastRow, int count)
        : path(std::move(path))
        , firstRow(firstRow)
        , lastRow(lastRow)
        , results(std::size_t(count))
    {
    }

    // Reads parts until none is left unclaimed.
    void readUnclaimed()
    {
        for (;;) {
            int part = 0;
            {
                // Claimed and counted at once: collect() must not miss a part being read.
                const std::lock_guard lock(mutex);
                if (nextPart >= int(results.size()))
                    return;
                part = nextPart++;
                ++reading;
            }
            readPart(part);
            {
                const std::lock_guard lock(mutex);
                --reading;
            }
            partRead.notify_all();
        }
    }

    // After this thread's readUnclaimed: waits for the parts the helper is still reading, then
    // moves every part's rows into framesOfSeries; false when a part failed.
    bool collect(QHash<QString, std::vector<FrameOrderRow>>& framesOfSeries, QString& error)
    {
        std::unique_lock lock(mutex);
        partRead.wait(lock, [this] { return reading == 0; });
        for (PartResult& result : results) {
            if (!result.done) {
                error = result.error;
                return false;
            }
        }
        for (PartResult& result : results) {
            for (auto it = result.rows.begin(); it != result.rows.end(); ++it) {
                std::vector<FrameOrderRow>& rows = framesOfSeries[it.key()];
                if (rows.empty()) {
                    rows = std::move(it.value());
                } else {
                    rows.insert(rows.end(), std::make_move_iterator(it.value().begin()),
                                std::make_move_iterator(it.value().end()));
                }
            }
            result.rows.clear();
        }
        return true;
    }

private:
    struct PartResult {
        QHash<QString, std::vector<FrameOrderRow>> rows;
        bool done = false;
        QString error;
    };

    void readPart(int part)
    {
        PartResult& result = results[std::size_t(part)];
        const qint64 span = (lastRow - firstRow) / qint64(results.size()) + 1;
        const qint64 from = firstRow + span * part;
        const qint64 to = part + 1 == int(results.size()) ? lastRow : from + span - 1;
        sqlite3* handle = nullptr;
        sqlite3_stmt* statement = nullptr;
        // The name may be a URI: a library in a read-only folder is opened as one.
        int code = sqlite3_open_v2(path.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_prepare_v2(
                handle, (QByteArray(kFrameRowsSql) + " WHERE f.rowid BETWEEN ?1 AND ?2").constData(), -1, &statement, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_bind_int64(statement, 1, from);
        if (code == SQLITE_OK)
            code = sqlite3_bind_int64(statement, 2, to);
        if (code == SQLITE_OK) {
            FrameRowCollector collector(result.rows);
            code = collectFrameRows(statement, collector);
        }
        result.done = code == SQLITE_DONE;
        if (!result.done)
            result.error = QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code));
        sqlite3_finalize(statement);
        sqlite3_close(handle);
    }

    const QByteArray path;
    const qint64 firstRow;
    const qint64 lastRow;
    std::vector<PartResult> results;
    std::mutex mutex;
    int nextPart = 0;
    std::condition_variable partRead;
    int reading = 0;
};

// Libraries with fewer frame rows are read in one piece: a second connection would cost more
// than it saves.
constexpr qint64 kFrameRowsPerPart = 20000;

// The frame rows in parts (FrameRowParts) when the library is large and more than one thread may
// run: whether every part was read; empty when the parts were not set up, and the caller reads in
// one piece.
std::optional<bool> readFrameRowsInParts(sqlite3* handle, const QString& path,
                                         QHash<QString, std::vector<FrameOrderRow>>& framesOfSeries, bool logFailures)
{
    // A connection without locks keeps the log's index in its own memory: another one would not see it.
    if (common::utils::workPool()->maxThreadCount() < 2 || path.isEmpty() || path == QLatin1String(":memory:")
        || path.contains(QLatin1String("vfs=unix-none")))
        return std::nullopt;
    // The span of row ids stands for the row count (each bound is one look at the table's tree; a
    // count would read all of it); gaps left by deletions only make a part smaller.
    sqlite3_stmt* bounds = nullptr;
    qint64 firstRow = 0;
    qint64 lastRow = -1;
    if (sqlite3_prepare_v2(handle,
                           "SELECT (SELECT min(rowid) FROM standalone_frames), (SELECT max(rowid) FROM standalone_frames)",
                           -1, &bounds, nullptr)
            == SQLITE_OK
        && sqlite3_step(bounds) == SQLITE_ROW && sqlite3_column_type(bounds, 0) != SQLITE_NULL) {
        firstRow = sqlite3_column_int64(bounds, 0);
        lastRow = sqlite3_column_int64(bounds, 1);
    }
    sqlite3_finalize(bounds);
    if (lastRow - firstRow + 1 < 2 * kFrameRowsPerPart)
        return std::nullopt;

    auto parts = std::make_shared<FrameRowParts>(QFile::encodeName(path), firstRow, lastRow, 2);
    // The helper holds the parts: it may start after this read has collected them, and find none.
    common::utils::workPool()->start([parts] { parts->readUnclaimed(); });
    parts->readUnclaimed();
    QString error;
    const bool ok = parts->collect(framesOfSeries, error);
    if (!ok && logFailures)
        qWarning().noquote() << "单机 DICOM Frame 查询失败" << ("reason=" + error);
    return ok;
}

// Every frame row with its series and instance number. Through SQLite itself where it can: the
// driver's row of variants costs two text conversions and several allocations per row, most of the
// start-up read of a large library. In parts (readFrameRowsInParts) when the caller says nothing
// writes the file meanwhile.
bool readFrameRows(const QSqlDatabase& database, QHash<QString, std::vector<FrameOrderRow>>& framesOfSeries,
                   bool logFailures, bool inParts)
{
    if (sqlite3* handle = sql::sharedSqliteHandle(database)) {
        if (inParts) {
            if (const std::optional<bool> read = readFrameRowsInParts(handle, database.databaseName(), framesOfSeries, logFailures))
                return *read;
        }
        FrameRowCollector collector(framesOfSeries);
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(handle, kFrameRowsSql, -1, &statement, nullptr);
        if (code == SQLITE_OK)
            code = collectFrameRows(statement, collector);
        const QString error = code == SQLITE_DONE ? QString() : QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_finalize(statement);
        if (code != SQLITE_DONE) {
            if (logFailures)
                qWarning().noquote() << "单机 DICOM Frame 查询失败" << ("reason=" + error);
            return false;
        }
        return true;
    }
    FrameRowCollector collector(framesOfSeries);
    QSqlQuery frames(database);
    frames.setForwardOnly(true);
    if (!frames.exec(QString::fromLatin1(kFrameRowsSql))) {
        if (logFailures)
            qWarning().noquote() << "单机 DICOM Frame 查询失败" << ("reason=" + frames.lastError().text());
        return false;
    }
    while (frames.next()) {
        const QVariant number = frames.value(1);
        collector.add(frames.value(0).toString().toUtf8(), number.isNull(), number.toLongLong(),
                      frames.value(2).toLongLong(), frames.value(3).toString());
    }
    return true;
}

} // namespace

QList<services::models::StudyDisplaySetGroup> StandaloneDicomDatabase::loadStudyDisplaySetGroups() const
{
    QList<services::models::StudyDisplaySetGroup> groups;
    if (!ensureOpen() || !createTables())
        return groups;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM Study 查询失败：当前线程数据库连接不可用";
        return groups;
    }
    sql::readStudyDisplaySetGroups(database, groups, true, false);
    return groups;
}

namespace sql {

bool readStudyDisplaySetGroups(const QSqlDatabase& database, QList<services::models::StudyDisplaySetGroup>& groups,
                               bool logFailures, bool framesInParts)
{
    const auto failed = [logFailures](const char* what, const QSqlQuery& query) {
        if (logFailures)
            qWarning().noquote() << what << ("reason=" + query.lastError().text());
        return false;
    };
    // Three statements for the whole library, not one per study and series: the frames in one pass
    // in the file's own order (a large library is read nearly front to back), each series' images
    // put in order here.
    QHash<QString, std::vector<FrameOrderRow>> framesOfSeries;
    if (!readFrameRows(database, framesOfSeries, logFailures, framesInParts))
        return false;
    for (std::vector<FrameOrderRow>& rows : framesOfSeries)
        std::stable_sort(rows.begin(), rows.end(), frameRowBefore);

    // The series of each study in display order.
    QHash<QString, QList<services::models::DisplaySet>> seriesOfStudy;
    {
        QSqlQuery series(database);
        series.setForwardOnly(true);
        if (!series.exec(QStringLiteral(
                "SELECT series_instance_uid, study_instance_uid, frame_of_reference_uid, modality, series_number, "
                "series_description FROM standalone_series "
                "ORDER BY CAST(series_number AS INTEGER), series_instance_uid"))) {
            return failed("单机 DICOM Series 查询失败", series);
        }
        while (series.next()) {
            services::models::DisplaySet displaySet;
            displaySet.seriesInstanceUid = queryString(series, QStringLiteral("series_instance_uid"));
            displaySet.studyInstanceUid = queryString(series, QStringLiteral("study_instance_uid"));
            displaySet.frameOfReferenceUid = queryString(series, QStringLiteral("frame_of_reference_uid"));
            displaySet.modality = queryString(series, QStringLiteral("modality"));
            displaySet.seriesNumber = queryString(series, QStringLiteral("series_number"));
            displaySet.seriesDescription = queryString(series, QStringLiteral("series_description"));
            if (displaySet.seriesInstanceUid.isNull())
                continue;
            const auto rows = framesOfSeries.constFind(displaySet.seriesInstanceUid);
            if (rows == framesOfSeries.constEnd() || rows->empty())
                continue;
            displaySet.imageIds.reserve(qsizetype(rows->size()));
            for (const FrameOrderRow& row : *rows)
                displaySet.imageIds.append(row.imageId);
            seriesOfStudy[displaySet.studyInstanceUid].append(std::move(displaySet));
        }
    }

    QSqlQuery studies(database);
    studies.setForwardOnly(true);
    if (!studies.exec(QStringLiteral("SELECT study_instance_uid, patient_name, patient_id, study_description, "
                                     "study_date, study_time FROM standalone_studies "
                                     "ORDER BY study_date DESC, study_time DESC, study_instance_uid"))) {
        return failed("单机 DICOM Study 查询失败", studies);
    }
    while (studies.next()) {
        services::models::StudyDisplaySetGroup group;
        group.studyInstanceUid = queryString(studies, QStringLiteral("study_instance_uid"));
        // A NULL key matches no row in SQL (a hash would take it for an empty one).
        if (group.studyInstanceUid.isNull())
            continue;
        group.displaySets = seriesOfStudy.take(group.studyInstanceUid);
        if (group.displaySets.isEmpty())
            continue;
        group.patientName = queryString(studies, QStringLiteral("patient_name"));
        group.patientId = queryString(studies, QStringLiteral("patient_id"));
        group.studyDescription = queryString(studies, QStringLiteral("study_description"));
        group.studyDate = queryString(studies, QStringLiteral("study_date"));
        group.studyTime = queryString(studies, QStringLiteral("study_time"));
        groups.append(std::move(group));
    }
    return true;
}

} // namespace sql

QList<QString> StandaloneDicomDatabase::loadSeriesFilePaths(const QString& seriesInstanceUid) const
{
    if (seriesInstanceUid.isEmpty() || !ensureOpen() || !createTables())
        return {};
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM Series 文件查询失败：当前线程数据库连接不可用";
        return {};
    }
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT file_path FROM standalone_instances WHERE series_instance_uid = ? "
                                 "ORDER BY CAST(instance_number AS INTEGER), sop_instance_uid"));
    bindAll(query, seriesInstanceUid);
    if (!query.exec()) {
        qWarning().noquote() << "单机 DICOM Series 文件查询失败" << ("reason=" + query.lastError().text())
                             << ("seriesInstanceUid=" + seriesInstanceUid);
        return {};
    }
    return sql::distinctAbsolutePaths(query);
}

} // namespace services::standalone
