/*
 * Deletes one series or the whole local library from the SQLite tables, and keeps the bookkeeping
 * that lets the file removal and space recovery that follow be resumed. Both deletions record the
 * affected file paths in a journal inside the same transaction that drops the rows, and neither
 * touches a file itself. A full clear also leaves a stage marker, which pendingClear reads and
 * setPendingClear advances or removes. Compaction rebuilds the database and then empties the
 * write-ahead log; a log that could not be emptied is remembered in truncationOwed, so
 * truncateLogIfOwed can try again later. The summary counts rows for display.
 */
#include "services/standalone/standalone_dicom_database.h"

#include "services/standalone/standalone_dicom_database_sql.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

namespace services::standalone {

using sql::bindAll;

// Both output lists are optional and are filled only after the commit, so on a false return they
// are empty. A UID without rows is no error in itself: the lookups find nothing and the deletes
// match nothing.
bool StandaloneDicomDatabase::deleteSeries(const QString& seriesInstanceUid, QList<QString>* filePaths,
                                           QList<QString>* labelmapPaths)
{
    if (filePaths != nullptr)
        filePaths->clear();
    if (labelmapPaths != nullptr)
        labelmapPaths->clear();
    // An empty UID is refused up front, since the equality tests below would match rows stored
    // with an empty series UID.
    if (seriesInstanceUid.isEmpty() || !ensureOpen() || !createTables())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM Series 删除失败：当前线程数据库连接不可用";
        return false;
    }

    // The study and the file list are read inside the write transaction: an import adding an
    // instance to this series in between would otherwise lose its rows while its file stays
    // on disk, unreferenced and unreported.
    if (!sql::beginLoggedWriteTransaction(database, "单机 DICOM Series 删除事务开启失败"))
        return false;

    // These live outside the query's block because they are needed after it: the paths go to the
    // journal and then to the caller.
    QString studyInstanceUid;
    QList<QString> paths;
    QList<QString> labelmaps;
    // Once the transaction is open, a failure is recorded here instead of returning at once, so
    // that every path still reaches finishWriteTransaction and the transaction is not left open.
    bool ok = true;
    {
        // One query object serves all statements, each prepare replacing the last. Its block ends
        // before the transaction does, so no statement is still active at the commit.
        QSqlQuery query(database);
        query.prepare(QStringLiteral("SELECT study_instance_uid FROM standalone_series WHERE series_instance_uid = ?"));
        bindAll(query, seriesInstanceUid);
        if (!query.exec()) {
            qWarning().noquote() << "单机 DICOM Series 删除前查询 Study 失败" << ("reason=" + query.lastError().text());
            ok = false;
        } else if (query.next()) {
            // Has to be read before the series row is deleted, as that row is what links to the
            // study. It stays empty when there is no such row, and the study cleanup is then
            // skipped.
            studyInstanceUid = query.value(0).toString();
        }

        if (ok) {
            query.prepare(QStringLiteral("SELECT file_path FROM standalone_instances WHERE series_instance_uid = ?"));
            bindAll(query, seriesInstanceUid);
            if (!query.exec()) {
                qWarning().noquote() << "单机 DICOM Series 删除前查询文件失败" << ("reason=" + query.lastError().text());
                ok = false;
            } else {
                paths = sql::distinctAbsolutePaths(query);
            }
        }

        // The label maps of the segmentation rows that go with the series: the caller
        // removes the files, or nothing would ever remove them.
        if (ok) {
            query.prepare(
                QStringLiteral("SELECT labelmap_path FROM standalone_segmentations WHERE series_instance_uid = ?"));
            bindAll(query, seriesInstanceUid);
            if (!query.exec()) {
                qWarning().noquote() << "单机 DICOM Series 删除前查询分割文件失败" << ("reason=" + query.lastError().text());
                ok = false;
            } else {
                labelmaps = sql::distinctAbsolutePaths(query);
            }
        }

        struct Step {
            const char* statement;
            const char* failure;
            // Number of ? marks in the statement, each bound to the same series UID. It must be
            // changed together with the SQL text.
            int uidBindings;
        };
        // Measurements go by their series column and also by the image ids of the series'
        // frames, so one stored without its series UID does not outlive its image.
        static const Step steps[] = {
            {"DELETE FROM standalone_measurement_points WHERE record_id IN (SELECT id FROM standalone_measurements "
             "WHERE series_instance_uid = ? OR referenced_image_id IN (SELECT f.image_id FROM standalone_frames f "
             "JOIN standalone_instances i ON i.sop_instance_uid = f.sop_instance_uid WHERE i.series_instance_uid = ?))",
             "单机 DICOM Series 测量点位删除失败", 2},
            {"DELETE FROM standalone_measurements WHERE series_instance_uid = ? OR referenced_image_id IN (SELECT "
             "f.image_id FROM standalone_frames f JOIN standalone_instances i ON i.sop_instance_uid = f.sop_instance_uid "
             "WHERE i.series_instance_uid = ?)",
             "单机 DICOM Series 测量记录删除失败", 2},
            {"DELETE FROM standalone_series_notes WHERE series_instance_uid = ?", "单机 DICOM Series 笔记删除失败", 1},
            {"DELETE FROM standalone_segmentations WHERE series_instance_uid = ?", "单机 DICOM Series 分割记录删除失败",
             1},
            {"DELETE FROM standalone_frames WHERE sop_instance_uid IN (SELECT sop_instance_uid FROM "
             "standalone_instances WHERE series_instance_uid = ?)",
             "单机 DICOM Series Frame 删除失败", 1},
            {"DELETE FROM standalone_instances WHERE series_instance_uid = ?", "单机 DICOM Series Instance 删除失败", 1},
            {"DELETE FROM standalone_series WHERE series_instance_uid = ?", "单机 DICOM Series 删除失败", 1},
        };
        // The order matters because the subqueries read tables that later steps empty: points are
        // found through measurements, measurements through frames and instances, and frames
        // through instances. Deleting a parent first would leave its dependents unmatched and
        // orphaned.
        for (const Step& step : steps) {
            if (!ok)
                break;
            query.prepare(QString::fromUtf8(step.statement));
            // With uidBindings 2, as for the measurement statements, the UID is bound once for the
            // series column and once for the join through the instances.
            for (int i = 0; i < step.uidBindings; ++i)
                query.addBindValue(seriesInstanceUid);
            if (!query.exec()) {
                qWarning().noquote() << step.failure << ("reason=" + query.lastError().text());
                ok = false;
            }
        }
        // Runs after the series row is gone, so NOT EXISTS sees only the remaining series. For a
        // study with two series, the first deletion keeps the study row and the second removes it.
        if (ok && !studyInstanceUid.isEmpty()) {
            query.prepare(QStringLiteral("DELETE FROM standalone_studies WHERE study_instance_uid = ? AND NOT EXISTS "
                                         "(SELECT 1 FROM standalone_series WHERE study_instance_uid = ?)"));
            bindAll(query, studyInstanceUid, studyInstanceUid);
            if (!query.exec()) {
                qWarning().noquote() << "单机 DICOM 空 Study 清理失败" << ("reason=" + query.lastError().text());
                ok = false;
            }
        }
        query.finish();
    }
    // The files (instance copies and label maps) go after the commit: a process killed before
    // they are gone leaves them in the journal, and the next library open removes them.
    if (ok)
        ok = sql::journalPendingPaths(database, paths + labelmaps);
    if (!sql::finishWriteTransaction(database, ok, "单机 DICOM Series 删除事务提交失败"))
        return false;
    // Handed over only now that the rows are gone for good; after a failed commit the caller must
    // not remove files that rows still name.
    if (filePaths != nullptr)
        *filePaths = paths;
    if (labelmapPaths != nullptr)
        *labelmapPaths = labelmaps;
    return true;
}

// Empties the tables in one transaction, all or nothing. True means the rows are gone and the
// clear marker is set; the files are still on disk at that point.
bool StandaloneDicomDatabase::clearAllLocalData()
{
    if (!ensureOpen() || !createTables())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机本地数据库清理失败：当前线程连接不可用";
        return false;
    }
    if (!sql::beginLoggedWriteTransaction(database, "单机本地数据库清理事务开启失败"))
        return false;
    bool ok = true;
    {
        QSqlQuery query(database);
        // The two journal inserts must come first, because they select paths from rows the later
        // statements delete. Adjacent literals without a comma between them form a single
        // statement.
        for (const char* statement :
             {// The files the rows name join the journal as they leave the rows: the clear removes
              // those and no other file of the library's folders.
              "INSERT OR IGNORE INTO standalone_pending_files (file_path) SELECT file_path FROM standalone_instances "
              "WHERE file_path <> ''",
              "INSERT OR IGNORE INTO standalone_pending_files (file_path) SELECT labelmap_path FROM "
              "standalone_segmentations WHERE labelmap_path <> ''",
              "DELETE FROM standalone_segmentations", "DELETE FROM standalone_measurement_points",
              "DELETE FROM standalone_measurements", "DELETE FROM standalone_series_notes",
              "DELETE FROM standalone_frames", "DELETE FROM standalone_instances", "DELETE FROM standalone_series",
              "DELETE FROM standalone_studies",
              // Committed with the emptied rows: a clear cut short before its folders are empty
              // is finished by the next library open.
              "INSERT OR REPLACE INTO standalone_pending_clear (id, stage) VALUES (1, 1)"}) {
            if (!sql::execSql(query, QString::fromLatin1(statement))) {
                ok = false;
                break;
            }
        }
        query.finish();
    }
    if (!ok) {
        sql::rollbackTransaction(database);
        qWarning().noquote() << "单机本地数据库清理失败：已回滚";
        return false;
    }
    if (!sql::commitTransaction(database)) {
        // The error is read before the rollback, which runs on the same connection and could
        // replace it.
        qWarning().noquote() << "单机本地数据库清理事务提交失败" << ("reason=" + database.lastError().text());
        // SQLite can keep the transaction open after a failed commit, for instance when the
        // database is busy; without this the connection would stay inside it.
        sql::rollbackTransaction(database);
        return false;
    }
    return true;
}

// None is also the answer when the database cannot be opened or queried, so it does not prove that
// no marker exists.
StandaloneDicomDatabase::PendingClear StandaloneDicomDatabase::pendingClear() const
{
    if (!ensureOpen() || !createTables())
        return PendingClear::None;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database))
        return PendingClear::None;
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT stage FROM standalone_pending_clear WHERE id = 1"))) {
        qWarning().noquote() << "单机本地数据清理标记查询失败" << ("reason=" + query.lastError().text());
        return PendingClear::None;
    }
    if (!query.next())
        return PendingClear::None;
    // Mirrors the encoding in setPendingClear: 1 is Files and 2 is Compaction. Any value other
    // than 1 reads as Compaction, so a new stage needs a change in both places.
    return query.value(0).toInt() == 1 ? PendingClear::Files : PendingClear::Compaction;
}

// Each branch is a single statement that SQLite commits by itself, so no explicit transaction is
// opened. The row uses id 1, the one pendingClear looks up.
bool StandaloneDicomDatabase::setPendingClear(PendingClear stage)
{
    if (!ensureOpen() || !createTables())
        return false;
    QSqlDatabase database = currentDatabase();
    if (!sql::usable(database))
        return false;
    QSqlQuery query(database);
    if (stage == PendingClear::None)
        return sql::execSql(query, QStringLiteral("DELETE FROM standalone_pending_clear"));
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO standalone_pending_clear (id, stage) VALUES (1, ?)"));
    bindAll(query, stage == PendingClear::Files ? 1 : 2);
    if (query.exec())
        return true;
    qWarning().noquote() << "单机本地数据清理标记写入失败" << ("reason=" + query.lastError().text());
    return false;
}

// Must not be called inside a transaction, as SQLite refuses VACUUM there. True requires both the
// rebuild and the log truncation to succeed.
bool StandaloneDicomDatabase::compact()
{
    if (!ensureOpen())
        return false;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database))
        return false;
    bool vacuumed = true;
    {
        // The block destroys this query before truncateLog runs its checkpoint on the same
        // connection.
        QSqlQuery query(database);
        // Free pages may still hold text deleted before secure_delete was on.
        if (!query.exec(QStringLiteral("VACUUM"))) {
            qWarning().noquote() << "单机 DICOM 数据库整理失败" << ("reason=" + query.lastError().text());
            vacuumed = false;
        }
        query.finish();
    }
    // The log is emptied even when the rebuild failed: the deleted rows' pages go from it.
    const bool truncated = truncateLog();
    // Both steps have already run here, so a failed rebuild does not short-circuit the truncation.
    return vacuumed && truncated;
}

// Copies the write-ahead log into the database file and cuts the log to zero length. The early
// returns leave truncationOwed as it was; only an attempted checkpoint changes it.
bool StandaloneDicomDatabase::truncateLog()
{
    if (!ensureOpen())
        return false;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database))
        return false;
    QSqlQuery query(database);
    // The first column is 1 when a reader or writer kept the checkpoint from finishing.
    if (query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && query.next() && query.value(0).toInt() == 0) {
        truncationOwed = false;
        return true;
    }
    qWarning().noquote() << "单机 DICOM 数据库日志回写未完成" << ("reason=" + query.lastError().text());
    truncationOwed = true;
    return false;
}

// Cheap to call repeatedly: with nothing owed it returns true without touching the database.
bool StandaloneDicomDatabase::truncateLogIfOwed()
{
    return !truncationOwed.load() || truncateLog();
}

// The counts are separate queries without a shared transaction, so a write from another connection
// in between can make them disagree.
StandaloneLocalDataSummary StandaloneDicomDatabase::localDataSummary() const
{
    StandaloneLocalDataSummary summary;
    if (!ensureOpen() || !createTables())
        return summary;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机本地数据统计失败：当前线程数据库连接不可用";
        return summary;
    }
    struct Count {
        const char* statement;
        const char* failure;
        int* target;
    };
    // Not static, unlike the step table in deleteSeries, because the targets point into this
    // call's local summary.
    const Count counts[] = {
        {"SELECT COUNT(*) AS count FROM standalone_studies", "单机检查数量统计失败", &summary.studyCount},
        {"SELECT COUNT(*) AS count FROM standalone_series", "单机序列数量统计失败", &summary.seriesCount},
        {"SELECT COUNT(*) AS count FROM standalone_instances", "单机实例数量统计失败", &summary.instanceCount},
        {"SELECT COUNT(*) AS count FROM standalone_measurements", "单机标记数量统计失败", &summary.measurementCount},
    };
    QSqlQuery query(database);
    for (const Count& count : counts) {
        // Reads the value by the alias count, which every statement in the table must therefore
        // keep. A failed count is logged, leaves its field at the initial value and does not stop
        // the others.
        if (query.exec(QString::fromLatin1(count.statement)) && query.next()) {
            *count.target = query.value(QStringLiteral("count")).toInt();
        } else {
            qWarning().noquote() << count.failure << ("reason=" + query.lastError().text());
        }
    }
    return summary;
}

} // namespace services::standalone
