// Import batches and the pending-files journal that keeps the managed folder and the rows in
// step when a task is killed between writing files and storing rows.

#include "services/standalone/standalone_dicom_database.h"

#include "services/standalone/standalone_dicom_database_sql.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace services::standalone {

using sql::bindAll;

namespace sql {

namespace {

// Runs the statement, prepared once, for each of the non-empty paths in absolute form, bound as
// its one value: far cheaper than statements of many values each, whose preparation grows with
// their length. False at the first refusal, which is logged under the caller's text.
bool execForPaths(QSqlDatabase& database, const QString& statement, const QList<QString>& paths,
                  const char* failureText)
{
    // Preparation waits for the first path that isn't empty, so a list that is empty or holds only
    // empty strings returns true without any SQL being run.
    QSqlQuery query(database);
    bool prepared = false;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        if (!prepared && !query.prepare(statement)) {
            qWarning().noquote() << failureText << ("reason=" + query.lastError().text());
            return false;
        }
        prepared = true;
        // Writers and removers of journal entries both pass through this conversion, so a path
        // given in relative form at one call and absolute form at the other still names the same
        // entry, provided the working directory has not changed. Binding at position 0 overwrites
        // the previous path, which is what lets the prepared statement run again.
        query.bindValue(0, QFileInfo(path).absoluteFilePath());
        if (!query.exec()) {
            qWarning().noquote() << failureText << ("reason=" + query.lastError().text());
            return false;
        }
    }
    return true;
}

// A path that has no entry matches no row and still counts as success, so callers may pass paths
// that were never journaled or are already removed. It opens no transaction of its own: the
// caller's must already be running.
bool unjournalPaths(QSqlDatabase& database, const QList<QString>& paths)
{
    return execForPaths(database, QStringLiteral("DELETE FROM standalone_pending_files WHERE file_path = ?"), paths,
                        "单机 DICOM 待定文件清除失败");
}

} // namespace

// Splits the values so that no statement binds more than kValuesPerInList of them; were that 500,
// then 1200 values would go out as 500, 500 and 200. Rows are handed over as they arrive, so after
// a false result onRow may already have seen those of earlier chunks. A value repeated in
// different chunks delivers its row twice, which callbacks filling a hash or a set absorb. No
// values means no query and a true result.
bool forEachInListRow(const QSqlDatabase& database, const QString& select, const QString& column,
                      const QList<QString>& values, const std::function<void(const QSqlQuery&)>& onRow)
{
    for (qsizetype start = 0; start < values.size(); start += kValuesPerInList) {
        const qsizetype count = std::min(kValuesPerInList, values.size() - start);
        QSqlQuery query(database);
        query.setForwardOnly(true);
        // The WHERE is appended here, so the select passed in must not bring one. Column names
        // cannot be bound in SQL and are spliced into the text; they have to be fixed names, while
        // the values themselves are bound.
        query.prepare(select + QStringLiteral(" WHERE %1 IN (%2)").arg(column, placeholderList(count)));
        for (qsizetype i = 0; i < count; ++i)
            query.addBindValue(values.at(start + i));
        if (!query.exec()) {
            qWarning().noquote() << "单机 DICOM 批量查询失败" << ("reason=" + query.lastError().text());
            return false;
        }
        while (query.next())
            onRow(query);
    }
    return true;
}

// OR IGNORE skips a row that would break a uniqueness rule, so registering a path again does not
// fail the rest of the list. Like unjournalPaths, it relies on the caller's transaction.
bool journalPendingPaths(QSqlDatabase& database, const QList<QString>& paths)
{
    return execForPaths(database, QStringLiteral("INSERT OR IGNORE INTO standalone_pending_files (file_path) VALUES (?)"),
                        paths, "单机 DICOM 待定文件登记失败");
}

} // namespace sql

// Call this before the files are written: after a kill, loadPendingFiles can report only the paths
// whose entries were committed by then. A false result means the paths must not be taken as
// registered.
bool StandaloneDicomDatabase::addPendingFiles(const QList<QString>& paths)
{
    if (paths.isEmpty())
        return true;
    if (!ensureOpen() || !createTables())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database) || !sql::beginLoggedWriteTransaction(database, "单机 DICOM 待定文件事务开启失败"))
        return false;
    // The outcome of the inserts is passed on instead of returned at once, because the transaction
    // opened above has to be ended on failure too.
    const bool ok = sql::journalPendingPaths(database, paths);
    return sql::finishWriteTransaction(database, ok, "单机 DICOM 待定文件事务提交失败");
}

// Settles paths outside a batch. Where instance rows are stored for the files, storeInstanceBatch
// removes the entries within the same transaction as the rows, which leaves no gap between the two
// steps.
bool StandaloneDicomDatabase::removePendingFiles(const QList<QString>& paths)
{
    if (paths.isEmpty())
        return true;
    if (!ensureOpen() || !createTables())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database) || !sql::beginLoggedWriteTransaction(database, "单机 DICOM 待定文件事务开启失败"))
        return false;
    const bool ok = sql::unjournalPaths(database, paths);
    return sql::finishWriteTransaction(database, ok, "单机 DICOM 待定文件事务提交失败");
}

// Returns each journal entry with a flag telling whether a stored row refers to the file. An empty
// list stands for an empty journal as well as for a database that could not be opened or read, the
// latter being logged here only when the query itself fails.
QList<StandaloneDicomDatabase::PendingFile> StandaloneDicomDatabase::loadPendingFiles() const
{
    QList<PendingFile> pending;
    if (!ensureOpen() || !createTables())
        return pending;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database))
        return pending;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    // A file counts as referenced when an instance row or a segmentation's label map names it. If
    // /d/1.dcm and /d/2.dcm are pending and only the first has an instance row, they come back
    // with true and false. The paths are compared as text, so rows must hold the same absolute
    // form that the journal stores.
    if (!query.exec(QStringLiteral("SELECT p.file_path, EXISTS (SELECT 1 FROM standalone_instances i WHERE "
                                   "i.file_path = p.file_path) OR EXISTS (SELECT 1 FROM standalone_segmentations s "
                                   "WHERE s.labelmap_path = p.file_path) FROM standalone_pending_files p"))) {
        qWarning().noquote() << "单机 DICOM 待定文件查询失败" << ("reason=" + query.lastError().text());
        return pending;
    }
    while (query.next())
        pending.append(PendingFile{query.value(0).toString(), query.value(1).toInt() != 0});
    return pending;
}

namespace {

// One column of the instance rows of the keys, by key (absent ones left out).
QHash<QString, QString> instanceColumn(const StandaloneDicomDatabase& library, const QList<QString>& keys,
                                       const QString& column)
{
    QHash<QString, QString> values;
    if (keys.isEmpty() || !library.ensureOpen() || !library.createTables())
        return values;
    const QSqlDatabase database = library.currentDatabase();
    if (!sql::usable(database))
        return values;
    // The column name is spliced into the select, so callers pass fixed names. The key is selected
    // along with it because rows arrive in no set order and have to be matched to their keys.
    sql::forEachInListRow(database, QStringLiteral("SELECT sop_instance_uid, %1 FROM standalone_instances").arg(column),
                          QStringLiteral("sop_instance_uid"), keys, [&values](const QSqlQuery& row) {
                              values.insert(row.value(0).toString(), row.value(1).toString());
                          });
    return values;
}

} // namespace

// A key missing from the result either has no row or could not be read; the caller cannot tell
// these apart from the hash alone.
QHash<QString, QString> StandaloneDicomDatabase::loadInstanceFilePaths(const QList<QString>& sopInstanceUids) const
{
    return instanceColumn(*this, sopInstanceUids, QStringLiteral("file_path"));
}

QHash<QString, QString> StandaloneDicomDatabase::loadInstanceSeries(const QList<QString>& instanceKeys) const
{
    return instanceColumn(*this, instanceKeys, QStringLiteral("series_instance_uid"));
}

namespace {

// The columns of the one row the statement selects for the key, on the calling thread's connection;
// nothing when there is none or the read failed (logged).
std::optional<QList<QString>> rowForKey(const StandaloneDicomDatabase& library, const QString& statement,
                                        const QString& key, int columns)
{
    if (key.isEmpty() || !library.ensureOpen() || !library.createTables())
        return std::nullopt;
    const QSqlDatabase database = library.currentDatabase();
    if (!sql::usable(database))
        return std::nullopt;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(statement);
    bindAll(query, key);
    if (!query.exec()) {
        qWarning().noquote() << "单机 DICOM 库键查询失败" << ("reason=" + query.lastError().text());
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    QList<QString> values;
    // The caller's count must not exceed the number of columns in its select, and the values keep
    // the select's order, which the callers rely on when they pick them by index.
    for (int column = 0; column < columns; ++column)
        values.append(query.value(column).toString());
    return values;
}

} // namespace

// The pair holds the patient id first and the name second. An empty key, an unknown study and a
// failed read all give nullopt, whereas a study with blank patient fields gives a pair of empty
// strings.
std::optional<std::pair<QString, QString>> StandaloneDicomDatabase::loadStudyPatient(const QString& studyKey) const
{
    const std::optional<QList<QString>> row = rowForKey(
        *this, QStringLiteral("SELECT patient_id, patient_name FROM standalone_studies WHERE study_instance_uid = ?"),
        studyKey, 2);
    if (!row)
        return std::nullopt;
    return std::pair{row->at(0), row->at(1)};
}

std::optional<QString> StandaloneDicomDatabase::loadSeriesStudy(const QString& seriesKey) const
{
    const std::optional<QList<QString>> row = rowForKey(
        *this, QStringLiteral("SELECT study_instance_uid FROM standalone_series WHERE series_instance_uid = ?"),
        seriesKey, 1);
    if (!row)
        return std::nullopt;
    return row->at(0);
}

// Instance rows, the clean-up of series they leave empty and the removal of settled journal
// entries share one transaction, so an entry disappears only together with the changes it was
// waiting for. With no records it still settles the given paths.
bool StandaloneDicomDatabase::storeInstanceBatch(const QList<StandaloneDicomInstanceRecord>& records,
                                                 const QList<QString>& settledPaths)
{
    if (!ensureOpen() || !createTables())
        return false;
    // Checked before the transaction opens: one invalid record refuses the whole batch with
    // nothing written.
    for (const StandaloneDicomInstanceRecord& record : records) {
        if (!sql::validInstanceRecord(record))
            return false;
    }
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM 批量入库失败：当前线程数据库连接不可用";
        return false;
    }
    if (!sql::beginLoggedWriteTransaction(database, "单机 DICOM 批量入库事务开启失败"))
        return false;

    bool ok = true;
    // Series an instance leaves (its SOP Instance UID now belongs to another series).
    QSet<QString> leftSeries;
    {
        // The stored series must be read before writeAll, which puts the new series in its place.
        // If instance 1.2.3 is stored under series A and arrives under B, the row read here says
        // A, the hash says B, and A goes into leftSeries. Should the batch name an instance twice,
        // the later record's series is the one compared.
        QHash<QString, QString> seriesOfSop;
        QList<QString> sops;
        sops.reserve(records.size());
        for (const StandaloneDicomInstanceRecord& record : records) {
            seriesOfSop.insert(record.sopInstanceUid, record.seriesInstanceUid);
            sops.append(record.sopInstanceUid);
        }
        ok = sql::forEachInListRow(
            database, QStringLiteral("SELECT sop_instance_uid, series_instance_uid FROM standalone_instances"),
            QStringLiteral("sop_instance_uid"), sops, [&](const QSqlQuery& row) {
                const QString previous = row.value(1).toString();
                if (previous != seriesOfSop.value(row.value(0).toString()))
                    leftSeries.insert(previous);
            });
    }
    if (ok)
        ok = sql::InstanceRowWriter(database).writeAll(records);
    if (ok && !leftSeries.isEmpty()) {
        QSqlQuery query(database);
        for (const QString& series : std::as_const(leftSeries)) {
            // Yields a row only if the series still exists and has no instances after the write. A
            // series that lost one instance but keeps others gives no row and is passed over.
            query.prepare(QStringLiteral("SELECT study_instance_uid FROM standalone_series WHERE series_instance_uid = ? "
                                         "AND NOT EXISTS (SELECT 1 FROM standalone_instances WHERE "
                                         "series_instance_uid = ?)"));
            bindAll(query, series, series);
            if (!query.exec()) {
                ok = false;
                break;
            }
            if (!query.next())
                continue;
            // Copied out now, since the row's values can no longer be read once the query is
            // finished and reused for the deletes.
            const QString study = query.value(0).toString();
            query.finish();
            query.prepare(QStringLiteral("DELETE FROM standalone_series WHERE series_instance_uid = ?"));
            bindAll(query, series);
            ok = query.exec();
            if (ok) {
                // Has to follow the series delete, or the emptied series would still count as a
                // child of its study. If study S held only series A, and A's last instance moved
                // to another study, A goes first and then S; if S has a second series, it stays.
                query.prepare(QStringLiteral("DELETE FROM standalone_studies WHERE study_instance_uid = ? AND NOT "
                                             "EXISTS (SELECT 1 FROM standalone_series WHERE study_instance_uid = ?)"));
                bindAll(query, study, study);
                ok = query.exec();
            }
            if (!ok) {
                qWarning().noquote() << "单机 DICOM 空 Series 清理失败" << ("reason=" + query.lastError().text());
                break;
            }
        }
    }
    if (ok)
        ok = sql::unjournalPaths(database, settledPaths);
    return sql::finishWriteTransaction(database, ok, "单机 DICOM 批量入库事务提交失败");
}

void StandaloneDicomDatabase::setLogCheckpointPages(int pages)
{
    if (!ensureOpen())
        return;
    QSqlQuery query(currentDatabase());
    if (!query.exec(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(pages)))
        qWarning().noquote() << "单机 DICOM 数据库日志回写设置失败" << ("reason=" + query.lastError().text());
}

} // namespace services::standalone
