#include "services/standalone/standalone_dicom_database.h"

#include "services/standalone/standalone_dicom_database_sql.h"
#include "services/standalone/standalone_library_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QThread>
#include <QThreadStorage>
#include <QUrl>
#include <QSqlDriver>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace services::standalone {

namespace {

const QString kConnectionPrefix = QStringLiteral("standalone-dicom-library");
const QString kDatabaseFileName = QStringLiteral("standalone_dicom_library.sqlite");

const QString kCreateStudies = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_studies (study_instance_uid TEXT PRIMARY KEY,patient_name TEXT,"
    "patient_id TEXT,study_description TEXT,study_date TEXT,study_time TEXT)");
const QString kCreateSeries = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_series (series_instance_uid TEXT PRIMARY KEY,"
    "study_instance_uid TEXT NOT NULL,frame_of_reference_uid TEXT,modality TEXT,series_number TEXT,"
    "series_description TEXT,series_date TEXT,series_time TEXT)");
const QString kCreateInstances = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_instances (sop_instance_uid TEXT PRIMARY KEY,"
    "series_instance_uid TEXT NOT NULL,sop_class_uid TEXT,instance_number TEXT,number_of_frames INTEGER NOT NULL,"
    "file_path TEXT NOT NULL,file_uri TEXT NOT NULL,transfer_syntax_uid TEXT)");
const QString kCreateFrames = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_frames (image_id TEXT PRIMARY KEY,sop_instance_uid TEXT NOT NULL,"
    "frame_number INTEGER NOT NULL,sort_index INTEGER NOT NULL)");
const QString kCreateMeasurements = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_measurements (id TEXT PRIMARY KEY,study_instance_uid TEXT,"
    "series_instance_uid TEXT,frame_of_reference_uid TEXT,referenced_image_id TEXT NOT NULL,tool_name TEXT NOT NULL,"
    "label TEXT,note TEXT,contour_closed INTEGER NOT NULL DEFAULT 0,cached_stat_json TEXT,created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL)");
const QString kCreateMeasurementPoints = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_measurement_points (record_id TEXT NOT NULL,point_index INTEGER NOT NULL,"
    "x REAL NOT NULL,y REAL NOT NULL,z REAL NOT NULL,PRIMARY KEY(record_id, point_index))");
const QString kCreateSeriesNotes = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_series_notes (series_instance_uid TEXT PRIMARY KEY,"
    "study_instance_uid TEXT,note_text TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL)");
const QString kCreateSegmentations = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_segmentations (segmentation_id TEXT PRIMARY KEY,study_instance_uid TEXT,"
    "series_instance_uid TEXT NOT NULL,label TEXT,segment_list_json TEXT NOT NULL,"
    "active_segment_index INTEGER NOT NULL DEFAULT 1,visible INTEGER NOT NULL DEFAULT 1,labelmap_path TEXT,"
    "created_at TEXT NOT NULL,updated_at TEXT NOT NULL)");

const QString kCreatePendingFiles =
    QStringLiteral("CREATE TABLE IF NOT EXISTS standalone_pending_files (file_path TEXT PRIMARY KEY)");
// At most one row: a clear whose rows are gone but whose files or freed pages are not yet.
const QString kCreatePendingClear = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS standalone_pending_clear (id INTEGER PRIMARY KEY CHECK (id = 1),"
    "stage INTEGER NOT NULL)");

// Every table this program makes, as its current statement makes it. Never another table or
// column without a new schema version: see kStandaloneLibrarySchemaVersion.
const QString kCreateTables[] = {kCreateStudies,      kCreateSeries,           kCreateInstances,
                                 kCreateFrames,       kCreateMeasurements,     kCreateMeasurementPoints,
                                 kCreateSeriesNotes,  kCreateSegmentations,    kCreatePendingFiles,
                                 kCreatePendingClear};

// Columns that files of earlier versions lack and that the schema check adds, in the order added.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
const AddedColumn kAddedColumns[] = {
    {"standalone_studies", "patient_name", "patient_name TEXT"},
    {"standalone_studies", "patient_id", "patient_id TEXT"},
    {"standalone_measurements", "cached_stat_json", "cached_stat_json TEXT"},
    {"standalone_segmentations", "active_segment_index", "active_segment_index INTEGER NOT NULL DEFAULT 1"},
    {"standalone_segmentations", "visible", "visible INTEGER NOT NULL DEFAULT 1"},
    {"standalone_segmentations", "labelmap_path", "labelmap_path TEXT"},
};

// Columns one build of this schema version added to the measurements table, which made every
// earlier build call the file damaged. The check accepts them, and the measurement tables' check
// moves their values into the statistics text and drops them.
const char* const kRetiredMeasurementColumns[] = {"plane_normal_x", "plane_normal_y", "plane_normal_z"};

const QString kIndexSeriesStudy = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_series_study ON standalone_series(study_instance_uid)");
const QString kIndexInstancesSeries = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_instances_series ON standalone_instances(series_instance_uid)");
const QString kIndexInstancesFilePath = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_instances_file_path ON standalone_instances(file_path)");
const QString kIndexFramesInstance = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_frames_instance ON standalone_frames(sop_instance_uid)");
const QString kIndexMeasurementsImage = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_measurements_image ON standalone_measurements(referenced_image_id)");
const QString kIndexMeasurementsSeries = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_measurements_series ON standalone_measurements(series_instance_uid)");
const QString kIndexMeasurementPointsRecord = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_measurement_points_record ON standalone_measurement_points(record_id)");
const QString kIndexSeriesNotesStudy = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_series_notes_study ON standalone_series_notes(study_instance_uid)");
const QString kIndexSegmentationsSeries = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_segmentations_series ON standalone_segmentations(series_instance_uid)");
const QString kIndexSegmentationsStudy = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_standalone_segmentations_study ON standalone_segmentations(study_instance_uid)");

void closeLibraryConnection(QSqlDatabase& database);

// Removes a pool thread's connection when the thread ends. Thread ids are reused by later
// threads, and Qt hands a named connection only to the thread that made it.
struct ConnectionReaper {
    QString name;
    ~ConnectionReaper()
    {
        {
            QSqlDatabase database = QSqlDatabase::database(name, false);
            closeLibraryConnection(database);
        }
        QSqlDatabase::removeDatabase(name);
    }
};

QThreadStorage<ConnectionReaper*>& connectionReapers()
{
    static QThreadStorage<ConnectionReaper*> reapers;
    return reapers;
}

void reapConnectionAtThreadEnd(const QString& name)
{
    // The GUI thread's connection lives as long as the process.
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || app->thread() == QThread::currentThread())
        return;
    QThreadStorage<ConnectionReaper*>& reapers = connectionReapers();
    if (!reapers.hasLocalData())
        reapers.setLocalData(new ConnectionReaper{name});
}

// The connection whose tables this thread has set up (name and file); every open clears it, so
// a reopen checks the tables again.
QThreadStorage<QString>& tablesReadyForConnection()
{
    static QThreadStorage<QString> ready;
    return ready;
}

QString connectionKey(const QSqlDatabase& database)
{
    return database.connectionName() + QLatin1Char('\n') + database.databaseName();
}

// The file this thread's connection was opened on, whether it was opened read-only, and whether
// it maps the log's index file (every connection but an unmapped read-only one does).
thread_local QString openedConnectionPath;
thread_local bool connectionReadOnly = false;
thread_local bool connectionMapsIndex = false;

} // namespace

namespace sql {

bool usable(const QSqlDatabase& database)
{
    return database.isValid() && database.isOpen();
}

bool execSql(QSqlQuery& query, const QString& statement)
{
    if (query.exec(statement))
        return true;
    qWarning().noquote() << "单机 DICOM 数据库 SQL 执行失败" << ("reason=" + query.lastError().text())
                         << ("sql=" + statement);
    return false;
}

QString queryString(const QSqlQuery& query, const QString& column)
{
    const QVariant value = query.value(column);
    if (value.isNull())
        return QString();
    return value.toString();
}

QDateTime dateTimeFromSqlText(const QString& text)
{
    if (text.isEmpty())
        return QDateTime();
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QDateTime queryDateTime(const QSqlQuery& query, const QString& column)
{
    return dateTimeFromSqlText(queryString(query, column));
}

QList<QString> distinctAbsolutePaths(QSqlQuery& query)
{
    QList<QString> paths;
    QSet<QString> seen;
    while (query.next()) {
        const QString stored = query.value(0).toString();
        if (stored.isEmpty())
            continue;
        const QString path = QFileInfo(stored).absoluteFilePath();
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    return paths;
}

QString dateTimeToSqlText(const QDateTime& dateTime)
{
    const QDateTime value = dateTime.isValid() ? dateTime : QDateTime::currentDateTime();
    return value.toString(Qt::ISODateWithMs);
}

bool ensureColumn(const QSqlDatabase& database, const QString& table, const QString& column,
                  const QString& definition)
{
    bool found = false;
    {
        QSqlQuery query(database);
        if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
            qWarning().noquote() << "单机 DICOM 数据库列检查失败" << ("reason=" + query.lastError().text())
                                 << ("table=" + table);
            return false;
        }
        while (query.next()) {
            if (query.value(QStringLiteral("name")).toString() == column) {
                found = true;
                break;
            }
        }
        // The PRAGMA statement must be released before the table is altered.
        query.finish();
    }
    if (found)
        return true;
    QSqlQuery alter(database);
    return execSql(alter, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, definition));
}

bool ensureAddedColumns(const QSqlDatabase& database, const QString& table)
{
    for (const AddedColumn& added : kAddedColumns) {
        if (table == QLatin1String(added.table)
            && !ensureColumn(database, table, QString::fromLatin1(added.column), QString::fromLatin1(added.definition)))
            return false;
    }
    return true;
}

bool ensureSeriesNoteTables(const QSqlDatabase& database)
{
    QSqlQuery query(database);
    return execSql(query, kCreateSeriesNotes) && execSql(query, kIndexSeriesNotesStudy);
}

bool ensureSegmentationTables(const QSqlDatabase& database)
{
    {
        QSqlQuery query(database);
        if (!execSql(query, kCreateSegmentations) || !execSql(query, kIndexSegmentationsSeries)
            || !execSql(query, kIndexSegmentationsStudy))
            return false;
    }
    return ensureAddedColumns(database, QStringLiteral("standalone_segmentations"));
}

namespace {

// Rebuilds standalone_measurements without the NOT NULL that older files had on
// frame_of_reference_uid, keeping every row.
bool rebuildMeasurementTable(QSqlDatabase database)
{
    qInfo().noquote() << "单机测量表结构迁移开始：允许 FrameOfReferenceUID 为空";
    if (!beginLoggedWriteTransaction(database, "单机测量表结构迁移失败：事务开启失败"))
        return false;

    QString statColumn = QStringLiteral("'' AS cached_stat_json");
    {
        QSqlQuery pragma(database);
        if (pragma.exec(QStringLiteral("PRAGMA table_info(%1)").arg(QStringLiteral("standalone_measurements")))) {
            while (pragma.next()) {
                if (pragma.value(QStringLiteral("name")).toString() == QLatin1String("cached_stat_json")) {
                    statColumn = QStringLiteral("cached_stat_json");
                    break;
                }
            }
        } else {
            qWarning().noquote() << "单机 DICOM 数据库列检查失败" << ("reason=" + pragma.lastError().text())
                                 << "table=standalone_measurements";
        }
        pragma.finish();
    }

    bool ok = true;
    {
        QSqlQuery query(database);
        ok = execSql(query, QStringLiteral("DROP TABLE IF EXISTS standalone_measurements_migration"))
            && execSql(query, QStringLiteral(
                                  "CREATE TABLE standalone_measurements_migration (id TEXT PRIMARY KEY,"
                                  "study_instance_uid TEXT,series_instance_uid TEXT,frame_of_reference_uid TEXT,"
                                  "referenced_image_id TEXT NOT NULL,tool_name TEXT NOT NULL,label TEXT,note TEXT,"
                                  "contour_closed INTEGER NOT NULL DEFAULT 0,cached_stat_json TEXT,"
                                  "created_at TEXT NOT NULL,updated_at TEXT NOT NULL)"))
            && execSql(query, QStringLiteral(
                                  "INSERT INTO standalone_measurements_migration (id, study_instance_uid, "
                                  "series_instance_uid, frame_of_reference_uid, referenced_image_id, tool_name, "
                                  "label, note, contour_closed, cached_stat_json, created_at, updated_at) "
                                  "SELECT id, study_instance_uid, series_instance_uid, frame_of_reference_uid, "
                                  "referenced_image_id, tool_name, label, note, contour_closed, %1, created_at, "
                                  "updated_at FROM standalone_measurements")
                                  .arg(statColumn))
            && execSql(query, QStringLiteral("DROP TABLE standalone_measurements"))
            && execSql(query,
                       QStringLiteral("ALTER TABLE standalone_measurements_migration RENAME TO standalone_measurements"));
        query.finish();
    }
    if (!ok) {
        rollbackTransaction(database);
        qWarning().noquote() << "单机测量表结构迁移失败：已回滚";
        return false;
    }
    if (!commitTransaction(database)) {
        qWarning().noquote() << "单机测量表结构迁移失败：事务提交失败"
                             << ("reason=" + database.lastError().text());
        rollbackTransaction(database);
        return false;
    }

    QSqlQuery query(database);
    const bool indexed = execSql(query, kIndexMeasurementsImage) && execSql(query, kIndexMeasurementsSeries);
    qInfo().noquote() << "单机测量表结构迁移完成：FrameOfReferenceUID 已允许为空";
    // The rebuilt table has the old columns only; the later ones come back empty.
    return indexed && ensureAddedColumns(database, QStringLiteral("standalone_measurements"));
}

// The names of the table's columns; nothing when they cannot be read.
std::optional<QSet<QString>> columnNames(const QSqlDatabase& database, const QString& table)
{
    QSqlQuery pragma(database);
    if (!pragma.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        qWarning().noquote() << "单机 DICOM 数据库列检查失败" << ("reason=" + pragma.lastError().text())
                             << ("table=" + table);
        return std::nullopt;
    }
    QSet<QString> names;
    while (pragma.next())
        names.insert(pragma.value(QStringLiteral("name")).toString());
    pragma.finish();
    return names;
}

// Moves the plane normals of the retired columns into each row's statistics text and drops the
// columns, in one transaction: the file is then one every build of this schema version reads.
bool foldRetiredMeasurementColumns(QSqlDatabase database)
{
    if (!beginLoggedWriteTransaction(database, "单机测量表平面法向迁移失败：事务开启失败"))
        return false;
    // Read again inside the transaction: another connection may have folded them meanwhile.
    const std::optional<QSet<QString>> names = columnNames(database, QStringLiteral("standalone_measurements"));
    QStringList present;
    for (const char* retired : kRetiredMeasurementColumns) {
        if (names && names->contains(QString::fromLatin1(retired)))
            present.append(QString::fromLatin1(retired));
    }
    bool ok = names.has_value();
    if (ok && !present.isEmpty()) {
        QList<std::pair<QString, QString>> updates;
        QSqlQuery query(database);
        query.setForwardOnly(true);
        // A column the interrupted adding left out reads as empty, so the normal counts as absent.
        QStringList values;
        for (const char* retired : kRetiredMeasurementColumns)
            values.append(present.contains(QString::fromLatin1(retired)) ? QString::fromLatin1(retired)
                                                                         : QStringLiteral("NULL"));
        ok = execSql(query, QStringLiteral("SELECT id, cached_stat_json, %1 FROM standalone_measurements")
                                .arg(values.join(QStringLiteral(", "))));
        while (ok && query.next()) {
            std::array<QVariant, 3> normal{query.value(2), query.value(3), query.value(4)};
            if (const auto unit = unitPlaneNormal(normal))
                updates.append({query.value(0).toString(),
                                statTextWithPlaneNormal(queryString(query, QStringLiteral("cached_stat_json")), *unit)});
        }
        query.finish();
        for (qsizetype i = 0; ok && i < updates.size(); ++i) {
            query.prepare(QStringLiteral("UPDATE standalone_measurements SET cached_stat_json = ? WHERE id = ?"));
            query.addBindValue(updates[i].second);
            query.addBindValue(updates[i].first);
            ok = query.exec();
            if (!ok)
                qWarning().noquote() << "单机测量表平面法向迁移失败" << ("reason=" + query.lastError().text());
        }
        for (qsizetype i = 0; ok && i < present.size(); ++i)
            ok = execSql(query, QStringLiteral("ALTER TABLE standalone_measurements DROP COLUMN %1").arg(present[i]));
        query.finish();
    }
    if (!finishWriteTransaction(database, ok, "单机测量表平面法向迁移失败：事务提交失败"))
        return false;
    if (!present.isEmpty())
        qInfo().noquote() << "单机测量表平面法向已移入统计文本，旧列已删除";
    return true;
}

} // namespace

bool ensureMeasurementTables(const QSqlDatabase& database)
{
    {
        QSqlQuery query(database);
        if (!execSql(query, kCreateMeasurements) || !execSql(query, kCreateMeasurementPoints)
            || !execSql(query, kIndexMeasurementsImage) || !execSql(query, kIndexMeasurementsSeries)
            || !execSql(query, kIndexMeasurementPointsRecord))
            return false;
    }
    if (!ensureAddedColumns(database, QStringLiteral("standalone_measurements")))
        return false;

    bool needsRebuild = false;
    bool retiredColumns = false;
    {
        QSqlQuery pragma(database);
        if (!pragma.exec(QStringLiteral("PRAGMA table_info(standalone_measurements)"))) {
            qWarning().noquote() << "单机测量表结构检查失败" << ("reason=" + pragma.lastError().text());
            return false;
        }
        while (pragma.next()) {
            const QString name = pragma.value(QStringLiteral("name")).toString();
            if (name == QLatin1String("frame_of_reference_uid"))
                needsRebuild = pragma.value(QStringLiteral("notnull")).toInt() != 0;
            for (const char* retired : kRetiredMeasurementColumns)
                retiredColumns = retiredColumns || name == QLatin1String(retired);
        }
        pragma.finish();
    }
    // Folded before a rebuild, which copies the known columns only. Where the file cannot be
    // written the table is used as it is: its rows are read and written without those columns.
    if (retiredColumns && !foldRetiredMeasurementColumns(database))
        qWarning().noquote() << "单机测量表平面法向迁移未完成，旧列保留";
    if (!needsRebuild)
        return true;
    return rebuildMeasurementTable(database);
}

bool beginWriteTransaction(QSqlDatabase& database, QString* error)
{
    QSqlQuery query(database);
    if (query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    if (error != nullptr)
        *error = query.lastError().text();
    return false;
}

bool commitTransaction(QSqlDatabase& database)
{
    return database.commit();
}

void rollbackTransaction(QSqlDatabase& database)
{
    database.rollback();
}

bool beginLoggedWriteTransaction(QSqlDatabase& database, const char* failureMessage)
{
    QString error;
    if (beginWriteTransaction(database, &error))
        return true;
    qWarning().noquote() << failureMessage << ("reason=" + error);
    return false;
}

bool finishWriteTransaction(QSqlDatabase& database, bool ok, const char* commitFailureMessage)
{
    if (!ok) {
        rollbackTransaction(database);
        return false;
    }
    if (commitTransaction(database))
        return true;
    qWarning().noquote() << commitFailureMessage << ("reason=" + database.lastError().text());
    rollbackTransaction(database);
    return false;
}

} // namespace sql

StandaloneDicomDatabase& StandaloneDicomDatabase::instance()
{
    static StandaloneDicomDatabase database;
    return database;
}

QString StandaloneDicomDatabase::connectionName() const
{
    const auto threadId = reinterpret_cast<quintptr>(QThread::currentThreadId());
    return QStringLiteral("%1-%2").arg(kConnectionPrefix, QString::number(threadId, 16));
}

namespace {

QString libraryFolderFor(const QString& appDataLocation)
{
    if (appDataLocation.trimmed().isEmpty())
        return QDir::currentPath() + QStringLiteral("/data");
    return appDataLocation;
}

} // namespace

QString StandaloneDicomDatabase::databasePathFor(const QString& appDataLocation)
{
    QDir dir(libraryFolderFor(appDataLocation));
    if (!dir.exists())
        detail::makeLibraryFolders(dir.absolutePath());
    return QFileInfo(dir.absoluteFilePath(kDatabaseFileName)).absoluteFilePath();
}

QString StandaloneDicomDatabase::databasePath() const
{
    QMutexLocker locker(&pathMutex);
    if (cachedDatabasePath.isEmpty())
        cachedDatabasePath = databasePathFor(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    return cachedDatabasePath;
}

void StandaloneDicomDatabase::setDatabasePath(const QString& filePath)
{
    {
        QMutexLocker locker(&pathMutex);
        cachedDatabasePath = filePath.isEmpty() ? QString() : QFileInfo(filePath).absoluteFilePath();
    }
    // The file named again is checked again at its next use.
    QMutexLocker locker(&checkMutex);
    checkedPath.clear();
}

namespace {

// The primary SQLite result code of a driver error ("26" for SQLITE_NOTADB; extended codes
// carry the primary one in their low byte).
int sqliteCode(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code & 0xff : -1;
}

// A 64-bit digest of a file's bytes, four lanes of multiply-rotate rounds (xxHash's), a few
// milliseconds for the file of a library of 10^5 instances. It tells whether a file still holds
// the bytes it held; it is no guard against a file made to deceive it.
class ByteDigest {
public:
    void add(const char* data, std::size_t size)
    {
        total += size;
        if (pendingSize > 0) {
            const std::size_t take = std::min(size, sizeof pending - pendingSize);
            std::memcpy(pending + pendingSize, data, take);
            pendingSize += take;
            data += take;
            size -= take;
            if (pendingSize < sizeof pending)
                return;
            stripe(pending);
            pendingSize = 0;
        }
        for (; size >= sizeof pending; data += sizeof pending, size -= sizeof pending)
            stripe(data);
        std::memcpy(pending, data, size);
        pendingSize = size;
    }

    quint64 size() const { return total; }

    quint64 value() const
    {
        quint64 h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
        for (const quint64 lane : lanes)
            h = (h ^ round(0, lane)) * kPrime1 + kPrime4;
        h += total;
        for (std::size_t i = 0; i < pendingSize; ++i)
            h = rotl(h ^ (quint8(pending[i]) * kPrime5), 11) * kPrime1;
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        return h ^ (h >> 32);
    }

private:
    static constexpr quint64 kPrime1 = 0x9E3779B185EBCA87ULL;
    static constexpr quint64 kPrime2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr quint64 kPrime3 = 0x165667B19E3779F9ULL;
    static constexpr quint64 kPrime4 = 0x85EBCA77C2B2AE63ULL;
    static constexpr quint64 kPrime5 = 0x27D4EB2F165667C5ULL;

    static quint64 rotl(quint64 x, int r) { return (x << r) | (x >> (64 - r)); }
    static quint64 round(quint64 acc, quint64 input) { return rotl(acc + input * kPrime2, 31) * kPrime1; }

    void stripe(const char* data)
    {
        for (int i = 0; i < 4; ++i) {
            quint64 word = 0;
            std::memcpy(&word, data + 8 * i, 8);
            lanes[i] = round(lanes[i], word);
        }
    }

    quint64 lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
    char pending[32] = {};
    std::size_t pendingSize = 0;
    quint64 total = 0;
};

// Which file, and that it was not written: the same before and after a read means the bytes read
// are the file's.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified {};
    timespec changed {};

    static FileIdentity of(const struct stat& info)
    {
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
               && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// A read of a whole file that nothing wrote meanwhile, with its digest.
struct WholeFileRead {
    FileIdentity identity;
    quint64 size = 0;
    quint64 digest = 0;
};

// The check below visits every page in the order of the file's trees: on a disk that does not
// hold the file in its cache that is a seek for nearly every page, seconds for a large library.
// Read front to back first, the file is in the page cache when the check and the list need it.
// Regular files only, opened without waiting: a pipe of that name would hold the reader forever.
// Empty when the file could not be read whole or changed while it was read.
std::optional<WholeFileRead> readFrontToBack(const QByteArray& nativePath)
{
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<WholeFileRead> read;
    struct stat before {};
    if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        ByteDigest digest;
        std::vector<char> chunk(std::size_t(4) << 20);
        ssize_t n = 0;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0)
            digest.add(chunk.data(), std::size_t(n));
        struct stat after {};
        if (n == 0 && ::fstat(fd, &after) == 0 && FileIdentity::of(before) == FileIdentity::of(after))
            read = WholeFileRead{FileIdentity::of(after), digest.size(), digest.value()};
    }
    ::close(fd);
    return read;
}

std::optional<WholeFileRead> readFrontToBack(const QString& path)
{
    return readFrontToBack(QFile::encodeName(path));
}

// The start's warm-up read of the library file, kept for the file's check so that the file is
// read once. Never destroyed: the detached warm-up thread may outlive the process's statics.
struct WarmUpRead {
    std::mutex mutex;
    std::condition_variable finished;
    QByteArray path;
    bool done = false;
    bool taken = false;
    std::optional<WholeFileRead> read;
};

WarmUpRead& warmUpRead()
{
    static WarmUpRead* const read = new WarmUpRead;
    return *read;
}

// The warm-up's read of the file at nativePath, once, if the file is still the one it read.
std::optional<WholeFileRead> takeWarmUpRead(const QByteArray& nativePath)
{
    WarmUpRead& warmUp = warmUpRead();
    std::unique_lock lock(warmUp.mutex);
    if (warmUp.taken || warmUp.path.isEmpty() || warmUp.path != nativePath)
        return std::nullopt;
    warmUp.taken = true;
    // It has been reading the same file since before the application object: waiting costs less
    // than reading it again beside it.
    warmUp.finished.wait(lock, [&warmUp] { return warmUp.done; });
    struct stat now {};
    if (!warmUp.read || ::stat(nativePath.constData(), &now) != 0 || !(FileIdentity::of(now) == warmUp.read->identity))
        return std::nullopt;
    return warmUp.read;
}

// What the last clean quit left: "<bytes> <digest in hex>" of the library file, its log emptied.
QString closedStampPath(const QString& databasePath)
{
    return databasePath + QStringLiteral(".closed");
}

QByteArray closedStampText(quint64 size, quint64 digest)
{
    return QByteArray::number(size) + ' ' + QByteArray::number(digest, 16) + '\n';
}

// No log whose pages SQLite would still fold into the file.
bool noPendingLog(const QString& databasePath)
{
    for (const char* suffix : {"-wal", "-journal"}) {
        const QFileInfo log(databasePath + QLatin1String(suffix));
        if (log.exists() && (!log.isFile() || log.size() > 0))
            return false;
    }
    return true;
}

// Whether the file holds the bytes this program left at its last clean quit: the file had passed
// its check when it was opened, and SQLite alone wrote it afterwards.
bool leftAsAtCleanQuit(const QString& databasePath, const WholeFileRead& read)
{
    QFile stamp(closedStampPath(databasePath));
    if (!stamp.open(QIODevice::ReadOnly))
        return false;
    return stamp.read(64) == closedStampText(read.size, read.digest) && noPendingLog(databasePath);
}

// Whether SQLite may write the library file and make and write the files beside it (its log and
// the log's index, which every connection maps into memory): a read-only mount, or a file or
// folder of another user, lets it only read. A missing file counts as writable.
bool libraryFilesWritable(const QString& databasePath)
{
    // Only a refusal to write counts: a folder that is missing or no folder fails the open itself.
    const auto writable = [](const QString& path, int mode) {
        return ::access(QFile::encodeName(path).constData(), mode) == 0
               || (errno != EROFS && errno != EACCES && errno != EPERM);
    };
    return writable(QFileInfo(databasePath).absolutePath(), W_OK | X_OK) && writable(databasePath, W_OK)
           && writable(databasePath + QStringLiteral("-shm"), W_OK)
           && writable(databasePath + QStringLiteral("-wal"), W_OK);
}

// Whether the log's index file is there and marked immutable (EPERM): nobody may write it. Every
// connection of a process shares one mapping of that file, writable when the first one could open
// it for writing; a read then writes its mark into the mapping, and the kernel refuses a write to
// an immutable file's page once it has been written back: SIGBUS. (A read-only mount or a file of
// another user leaves a mapping made before it writable.)
bool logIndexFrozen(const QString& databasePath)
{
    const QByteArray index = QFile::encodeName(databasePath + QStringLiteral("-shm"));
    return ::access(index.constData(), W_OK) != 0 && errno == EPERM;
}

// The read-only form that never maps the log's index: SQLite's VFS without locks, in exclusive
// mode, keeps the index it builds from the log in its own memory. No lock is needed where nobody
// can write the index, so nobody can commit either.
const QLatin1String kUnmappedReadMode("mode=ro&vfs=unix-none");

// Closes a connection of the library. The last connection to close folds the log into the file
// and writes the log's index: where the library cannot be written, a writer closes without that.
void closeLibraryConnection(QSqlDatabase& database)
{
    if (database.isOpen() && database.connectOptions().isEmpty() && !libraryFilesWritable(database.databaseName())) {
        if (sqlite3* handle = sql::sharedSqliteHandle(database))
            sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    database.close();
}

// Opens the connection on the file so that nothing is written, not even beside it.
bool openLibraryReadOnly(QSqlDatabase& database, const QString& filePath)
{
    const QString uri = QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded);
    // A file in write-ahead-log mode is read through an index file beside it, which a read-only
    // connection still opens or makes: where it can neither (a read-only folder without one),
    // the file is read as one that nothing changes, its log left unread. An index nobody may
    // write is not mapped at all.
    const QLatin1String firstMode = logIndexFrozen(filePath) ? kUnmappedReadMode : QLatin1String("mode=ro");
    for (const QLatin1String mode : {firstMode, QLatin1String("immutable=1")}) {
        closeLibraryConnection(database);
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY"));
        database.setDatabaseName(uri + QLatin1Char('?') + mode);
        if (!database.open())
            return false;
        QSqlQuery probe(database);
        // Set before the first read of the log: the index then lives in this connection's memory.
        // Without it the connection would map the index: read as an unchanging file instead.
        if (mode == kUnmappedReadMode && !probe.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"))) {
            qInfo().noquote() << "单机 DICOM 数据库独占读取未开启，改为不变文件方式"
                              << ("reason=" + probe.lastError().text()) << ("databasePath=" + filePath);
            continue;
        }
        if (probe.exec(QStringLiteral("PRAGMA schema_version")))
            return true;
        // SQLITE_CANTOPEN: the index; any other failure is the file's own, for the caller to judge.
        if (sqliteCode(probe.lastError()) != 14)
            return true;
        qInfo().noquote() << "单机 DICOM 数据库只读打开失败，改为不变文件方式" << ("reason=" + probe.lastError().text())
                          << ("databasePath=" + filePath);
    }
    return true;
}

StandaloneLibraryFileState stateOfSqliteError(const QSqlError& error)
{
    switch (sqliteCode(error)) {
    case 26: // SQLITE_NOTADB
        return StandaloneLibraryFileState::NotDatabase;
    case 3:  // SQLITE_PERM
    case 14: // SQLITE_CANTOPEN
    case 23: // SQLITE_AUTH
        return StandaloneLibraryFileState::Unopenable;
    case 5: // SQLITE_BUSY, SQLITE_LOCKED: in use for a moment, not damaged
    case 6:
        return StandaloneLibraryFileState::Usable;
    default:
        return StandaloneLibraryFileState::Damaged;
    }
}

// Whether the library's folders hold any file (hidden ones too): the library writes files there
// only with the rows that name them, so files there mean its rows existed.
bool libraryFilesExist()
{
    for (const QString& folder : detail::libraryFileFolders()) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        if (it.hasNext())
            return true;
    }
    return false;
}

// Each table of the database (SQLite's own left out) with the names of its columns; nothing when
// they cannot be read.
std::optional<QHash<QString, QSet<QString>>> readTableColumns(const QSqlDatabase& database)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")))
        return std::nullopt;
    QList<QString> tables;
    while (query.next())
        tables.append(query.value(0).toString());
    query.finish();
    QHash<QString, QSet<QString>> columns;
    for (const QString& table : std::as_const(tables)) {
        // Bound, not spliced: a foreign file's table may have any name.
        query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
        query.addBindValue(table);
        if (!query.exec())
            return std::nullopt;
        QSet<QString>& names = columns[table];
        while (query.next())
            names.insert(query.value(0).toString());
        query.finish();
    }
    return columns;
}

// The columns of every table this program makes, read from its own statements run in memory, so
// the check of a file never drifts from what the program writes.
const QHash<QString, QSet<QString>>& programTableColumns()
{
    static const QHash<QString, QSet<QString>> columns = [] {
        static std::atomic<int> counter{0};
        const QString name = QStringLiteral("standalone-dicom-library-schema-%1").arg(++counter);
        std::optional<QHash<QString, QSet<QString>>> read;
        {
            QSqlDatabase memory = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            memory.setDatabaseName(QStringLiteral(":memory:"));
            if (memory.open()) {
                QSqlQuery query(memory);
                bool created = true;
                for (const QString& statement : kCreateTables)
                    created = query.exec(statement) && created;
                query.finish();
                if (created)
                    read = readTableColumns(memory);
            }
            memory.close();
        }
        QSqlDatabase::removeDatabase(name);
        if (!read)
            qWarning().noquote() << "单机 DICOM 数据库表结构无法在内存中建立，文件的表结构未检查";
        return read.value_or(QHash<QString, QSet<QString>>());
    }();
    return columns;
}

// Whether a file's tables are this program's: a foreign database, or a library whose tables have
// other columns than the schema (beyond the ones earlier versions lacked), would be read wrongly
// and written into. Sets the refusal in result; a file with no table is left to the caller.
void judgeTables(const QHash<QString, QSet<QString>>& tables, StandaloneLibraryFileCheck& result)
{
    const QHash<QString, QSet<QString>>& program = programTableColumns();
    if (program.isEmpty() || tables.isEmpty())
        return;
    QStringList foreign;
    for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
        if (!program.contains(it.key()))
            foreign.append(it.key());
    }
    foreign.sort();
    if (foreign.size() == tables.size()) {
        result.state = StandaloneLibraryFileState::NotDatabase;
        result.detail = QStringLiteral("no table of this program, tables: ") + foreign.join(QLatin1Char(','));
        return;
    }
    if (!foreign.isEmpty()) {
        result.state = StandaloneLibraryFileState::Damaged;
        result.detail = QStringLiteral("tables of another program: ") + foreign.join(QLatin1Char(','));
        return;
    }
    QStringList differing;
    for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
        QSet<QString> missing = program.value(it.key()) - it.value();
        for (const AddedColumn& added : kAddedColumns) {
            if (it.key() == QLatin1String(added.table))
                missing.remove(QString::fromLatin1(added.column));
        }
        QSet<QString> extra = it.value() - program.value(it.key());
        if (it.key() == QLatin1String("standalone_measurements")) {
            for (const char* retired : kRetiredMeasurementColumns)
                extra.remove(QString::fromLatin1(retired));
        }
        if (!missing.isEmpty() || !extra.isEmpty())
            differing.append(it.key());
    }
    if (!differing.isEmpty()) {
        differing.sort();
        result.state = StandaloneLibraryFileState::Damaged;
        result.detail = QStringLiteral("other columns than this program's in: ") + differing.join(QLatin1Char(','));
    }
}

} // namespace

StandaloneLibraryFileCheck StandaloneDicomDatabase::checkFile(const QString& filePath)
{
    StandaloneLibraryFileCheck result;
    result.filePath = filePath;
    const QFileInfo info(filePath);
    if (!info.exists() && !info.isSymLink()) {
        // A new library, unless the library's folders hold files: then its rows were lost.
        if (libraryFilesExist()) {
            result.state = StandaloneLibraryFileState::Damaged;
            result.detail = QStringLiteral("missing beside the library's files");
        }
        return result;
    }
    {
        QFile file(filePath);
        if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
            result.state = StandaloneLibraryFileState::Unopenable;
            result.detail = info.isFile() ? file.errorString() : QStringLiteral("not a regular file");
            return result;
        }
        // An empty file is what SQLite itself makes of a new database; beside files that only
        // a library's rows can have named, it is a library that lost them.
        if (file.size() == 0) {
            if (libraryFilesExist()) {
                result.state = StandaloneLibraryFileState::Damaged;
                result.detail = QStringLiteral("empty file beside the library's files");
            }
            return result;
        }
        static const QByteArray magic("SQLite format 3\0", 16);
        const QByteArray header = file.read(100);
        if (header.size() < 100 || !header.startsWith(magic)) {
            result.state = StandaloneLibraryFileState::NotDatabase;
            result.detail = QStringLiteral("no SQLite header");
            return result;
        }
    }

    std::optional<WholeFileRead> read = takeWarmUpRead(QFile::encodeName(filePath));
    if (!read) {
        read = readFrontToBack(filePath);
        readFrontToBack(filePath + QStringLiteral("-wal"));
    }
    // The page-by-page check reads the whole file's trees, the longest step of a large library's
    // start; a file as this program left it has no page it did not check or write itself.
    const bool asLeft = read && leftAsAtCleanQuit(filePath, *read);
    result.asLeftAtQuit = asLeft;
    if (asLeft)
        qInfo().noquote() << "单机 DICOM 数据库与上次正常退出时相同，未逐页检查" << ("databasePath=" + filePath);

    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("standalone-dicom-library-check-%1").arg(++counter);
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        // Read-only: the check never changes the file it judges.
        if (!openLibraryReadOnly(database, filePath)) {
            result.state = StandaloneLibraryFileState::Unopenable;
            result.detail = database.lastError().text();
        } else {
            QSqlQuery query(database);
            query.setForwardOnly(true);
            if (!asLeft) {
                if (!query.exec(QStringLiteral("PRAGMA quick_check(1)"))) {
                    result.state = stateOfSqliteError(query.lastError());
                    result.detail = query.lastError().text();
                } else if (!query.next() || query.value(0).toString() != QLatin1String("ok")) {
                    result.state = StandaloneLibraryFileState::Damaged;
                    result.detail = query.value(0).toString();
                }
                query.finish();
            }
            if (result.usable()) {
                const std::optional<QHash<QString, QSet<QString>>> tables = readTableColumns(database);
                // Tables that cannot be listed in a file that passed its check are not judged.
                if (!tables) {
                    qWarning().noquote() << "单机 DICOM 数据库表结构无法读取" << ("databasePath=" + filePath);
                } else if (tables->isEmpty() && libraryFilesExist()) {
                    result.state = StandaloneLibraryFileState::Damaged;
                    result.detail = QStringLiteral("no table beside the library's files");
                } else {
                    judgeTables(*tables, result);
                }
                // A newer version may have tables and columns of its own: its file says so first.
                if (result.state != StandaloneLibraryFileState::NotDatabase && query.exec(QStringLiteral("PRAGMA user_version"))
                    && query.next() && query.value(0).toInt() > kStandaloneLibrarySchemaVersion) {
                    result.state = StandaloneLibraryFileState::Newer;
                    result.detail = QStringLiteral("schema version %1, this program knows %2")
                                        .arg(query.value(0).toInt())
                                        .arg(kStandaloneLibrarySchemaVersion);
                }
            }
            query.finish();
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

std::optional<StandaloneLibraryUnwritablePlace> StandaloneDicomDatabase::unwritablePlace() const
{
    const detail::UnwritablePlace place = detail::firstUnwritableLibraryPlace(databasePath());
    if (place.path.isEmpty())
        return std::nullopt;
    const QString reason = QString::fromLocal8Bit(std::strerror(place.error));
    qWarning().noquote() << "单机 DICOM 资料库位置不可写" << ("path=" + place.path) << ("reason=" + reason);
    return StandaloneLibraryUnwritablePlace{place.path, reason};
}

void StandaloneDicomDatabase::recordCleanClose()
{
    const QString path = databasePath();
    const QString stamp = closedStampPath(path);
    QFile::remove(stamp);
    {
        QMutexLocker locker(&checkMutex);
        if (checkedPath != path || !checkResult.usable())
            return;
    }
    if (!QFileInfo(path).isFile() || !truncateLog() || !noPendingLog(path))
        return;
    const std::optional<WholeFileRead> read = readFrontToBack(path);
    if (!read)
        return;
    const QByteArray text = closedStampText(read->size, read->digest);
    const int fd = detail::createLibraryFile(QFile::encodeName(stamp), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.constData(), std::size_t(text.size())) == text.size();
    ::close(fd);
    if (!written)
        QFile::remove(stamp);
}

std::thread StandaloneDicomDatabase::startFileCacheWarmUp(const QString& appDataLocation)
{
    // Encoded here: a detached thread may outlive the process's own objects.
    const QByteArray path = QFile::encodeName(QDir(libraryFolderFor(appDataLocation)).absoluteFilePath(kDatabaseFileName));
    bool kept = false; // the first warm-up's read is kept for the check
    {
        WarmUpRead& warmUp = warmUpRead();
        const std::lock_guard lock(warmUp.mutex);
        kept = warmUp.path.isEmpty();
        if (kept)
            warmUp.path = path;
    }
    return std::thread([path, kept] {
        std::optional<WholeFileRead> read = readFrontToBack(path);
        readFrontToBack(path + "-wal");
        if (!kept)
            return;
        WarmUpRead& warmUp = warmUpRead();
        {
            const std::lock_guard lock(warmUp.mutex);
            warmUp.read = read;
            warmUp.done = true;
        }
        warmUp.finished.notify_all();
    });
}

std::optional<QList<services::models::StudyDisplaySetGroup>> StandaloneDicomDatabase::readStudyDisplaySetGroupsUnchecked() const
{
    const QString path = databasePath();
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return std::nullopt;
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("standalone-dicom-library-unchecked-read-%1").arg(++counter);
    std::optional<QList<services::models::StudyDisplaySetGroup>> result;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        QList<services::models::StudyDisplaySetGroup> groups;
        // Nothing writes the library before the start's read has ended.
        if (openLibraryReadOnly(database, path) && sql::readStudyDisplaySetGroups(database, groups, false, true))
            result = std::move(groups);
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

StandaloneLibraryFileCheck StandaloneDicomDatabase::fileCheck() const
{
    const QString path = databasePath();
    QMutexLocker locker(&checkMutex);
    if (checkedPath == path)
        return checkResult;
    checkResult = checkFile(path);
    checkedPath = path;
    if (!checkResult.usable())
        qWarning().noquote() << "单机 DICOM 数据库文件检查未通过，已拒绝打开"
                             << ("state=" + QString::number(int(checkResult.state))) << ("reason=" + checkResult.detail)
                             << ("databasePath=" + path);
    return checkResult;
}

QString StandaloneDicomDatabase::setRefusedFileAside()
{
    const QString path = databasePath();
    QMutexLocker locker(&checkMutex);
    if (checkedPath != path || checkResult.usable())
        return QString();
    const QString kind =
        checkResult.state == StandaloneLibraryFileState::Newer ? QStringLiteral("newer") : QStringLiteral("damaged");
    const QString stem =
        path + QLatin1Char('.') + kind + QLatin1Char('-') + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    static const QString sideSuffixes[] = {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};
    const auto taken = [](const QString& candidate) {
        if (QFileInfo::exists(candidate))
            return true;
        for (const QString& suffix : sideSuffixes) {
            if (QFileInfo::exists(candidate + suffix))
                return true;
        }
        for (const QString& folder : detail::libraryFileFolders()) {
            if (QFileInfo::exists(candidate + QLatin1Char('.') + QFileInfo(folder).fileName()))
                return true;
        }
        return false;
    };
    QString target = stem;
    for (int n = 2; taken(target); ++n)
        target = stem + QLatin1Char('-') + QString::number(n);

    // The side files go first: a log left beside a new file of the old name would be replayed into it.
    // The folders of the library's files follow, so the new library's clear cannot empty them and
    // its imports cannot write over them; the file itself goes last.
    QList<std::pair<QString, QString>> moves;
    for (const QString& suffix : sideSuffixes)
        moves.append({path + suffix, target + suffix});
    for (const QString& folder : detail::libraryFileFolders())
        moves.append({folder, target + QLatin1Char('.') + QFileInfo(folder).fileName()});
    moves.append({path, target});
    QList<std::pair<QString, QString>> moved;
    for (const auto& [from, to] : std::as_const(moves)) {
        const QFileInfo info(from);
        if (!info.exists() && !info.isSymLink())
            continue;
        if (!QDir().rename(from, to)) {
            qWarning().noquote() << "单机 DICOM 数据库旧文件无法改名" << ("filePath=" + from);
            for (auto it = moved.crbegin(); it != moved.crend(); ++it)
                QDir().rename(it->second, it->first);
            return QString();
        }
        moved.append({from, to});
    }
    QFile::remove(closedStampPath(path));
    qInfo().noquote() << "单机 DICOM 数据库旧文件已保留" << ("keptAs=" + target);
    checkResult = StandaloneLibraryFileCheck{StandaloneLibraryFileState::Usable, path, QString()};
    locker.unlock();
    // A connection still open on the renamed file would read and write it under the old name:
    // every thread's connection reopens at its next operation, on the new file.
    QMutexLocker pathLocker(&pathMutex);
    ++connectionStatementsGeneration;
    return target;
}

void StandaloneDicomDatabase::setConnectionStatementsForTests(const QList<QString>& statements)
{
    QMutexLocker locker(&pathMutex);
    connectionStatements = statements;
    ++connectionStatementsGeneration;
}

bool StandaloneDicomDatabase::ensureOpen() const
{
    // A file that failed its check is never opened, so never written.
    if (!fileCheck().usable())
        return false;
    const QString name = connectionName();
    const QString path = databasePath();
    QList<QString> statements;
    int generation = 0;
    {
        QMutexLocker locker(&pathMutex);
        statements = connectionStatements;
        generation = connectionStatementsGeneration;
    }
    // The generation of the statements this thread's connection ran when it opened.
    thread_local int openedGeneration = 0;
    // A library that cannot be written (a read-only mount, files of another user) is read without
    // writing anything, not even the log's files beside it: a connection opened as a writer is
    // reopened read-only at its next operation, so it never writes into an index file that the
    // system no longer lets it write. Once the library can be written again the connection reopens
    // as a writer, so changes refused meanwhile can be stored.
    const bool readOnly = !libraryFilesWritable(path);

    QSqlDatabase database;
    if (QSqlDatabase::contains(name)) {
        database = QSqlDatabase::database(name, false);
        // A registration left by an ended thread that had the same id: Qt refuses it here.
        if (!database.isValid())
            QSqlDatabase::removeDatabase(name);
    }
    if (!database.isValid()) {
        database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        reapConnectionAtThreadEnd(name);
    }

    // The library was moved to another file: reopen on it.
    // A connection that maps the log's index reopens without the mapping once nobody may write it.
    if (database.isOpen()
        && (openedConnectionPath != path || openedGeneration != generation || connectionReadOnly != readOnly
            || (readOnly && connectionMapsIndex && logIndexFrozen(path))))
        closeLibraryConnection(database);
    if (database.isOpen())
        return true;
    tablesReadyForConnection().setLocalData(QString());
    openedConnectionPath = path;
    connectionReadOnly = readOnly;
    connectionMapsIndex = true;
    if (readOnly) {
        if (!openLibraryReadOnly(database, path)) {
            qWarning().noquote() << "单机 DICOM 数据库打开失败" << ("reason=" + database.lastError().text())
                                 << ("databasePath=" + path);
            return false;
        }
        const QString name = database.databaseName();
        connectionMapsIndex = !name.endsWith(kUnmappedReadMode) && !name.endsWith(QLatin1String("immutable=1"));
        qInfo().noquote() << "单机 DICOM 数据库不可写，已只读打开" << ("databasePath=" + name);
        openedGeneration = generation;
        return true;
    }
    database.setConnectOptions(QString());
    database.setDatabaseName(path);
    if (!database.open()) {
        qWarning().noquote() << "单机 DICOM 数据库打开失败" << ("reason=" + database.lastError().text())
                             << ("databasePath=" + path);
        return false;
    }
    // SQLite creates the file as the umask allows, and its log files with the file's mode.
    detail::tightenDatabaseFiles(path);
    // Write-ahead log: a commit appends to the log without waiting for the disk, readers never
    // wait for a writer, and a killed process loses no committed transaction. The import syncs
    // each batch's files before their rows commit, so a row never reaches the disk before its file.
    // A connection that cannot switch (another one holds the file busy) keeps the file's mode.
    QSqlQuery pragma(database);
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
        qInfo().noquote() << "单机 DICOM 数据库日志模式未切换" << ("reason=" + pragma.lastError().text());
    // Deleted rows are written over with zeros, so a cleared patient's text does not stay
    // readable in free pages of the file.
    if (!pragma.exec(QStringLiteral("PRAGMA secure_delete=ON")))
        qWarning().noquote() << "单机 DICOM 数据库安全删除未开启" << ("reason=" + pragma.lastError().text());
    for (const QString& statement : std::as_const(statements)) {
        if (!pragma.exec(statement))
            qWarning().noquote() << "单机 DICOM 数据库连接语句失败" << ("reason=" + pragma.lastError().text());
    }
    openedGeneration = generation;
    return true;
}

QSqlDatabase StandaloneDicomDatabase::currentDatabase() const
{
    const QString name = connectionName();
    if (!QSqlDatabase::contains(name))
        return QSqlDatabase();
    return QSqlDatabase::database(name, false);
}

bool StandaloneDicomDatabase::createTables() const
{
    if (!ensureOpen())
        return false;
    const QSqlDatabase database = currentDatabase();
    if (!sql::usable(database)) {
        qWarning().noquote() << "单机 DICOM 数据库表结构初始化失败：当前线程连接不可用";
        return false;
    }
    // Once per opened connection: the check costs more than a small write.
    if (tablesReadyForConnection().localData() == connectionKey(database))
        return true;
    // A read-only connection changes no table: what the file lacks, its reads go without.
    if (connectionReadOnly) {
        tablesReadyForConnection().setLocalData(connectionKey(database));
        return true;
    }

    {
        QSqlQuery query(database);
        for (const QString& statement :
             {kCreateStudies, kCreateSeries, kCreateInstances, kCreateFrames, kCreatePendingFiles, kCreatePendingClear,
              kIndexSeriesStudy,
              kIndexInstancesSeries, kIndexFramesInstance, kIndexInstancesFilePath}) {
            if (!sql::execSql(query, statement))
                return false;
        }
    }
    if (!sql::ensureAddedColumns(database, QStringLiteral("standalone_studies")))
        return false;
    {
        // Files of older programs carry no version: they get this build's.
        QSqlQuery version(database);
        if (version.exec(QStringLiteral("PRAGMA user_version")) && version.next()
            && version.value(0).toInt() < kStandaloneLibrarySchemaVersion) {
            version.finish();
            if (!sql::execSql(version, QStringLiteral("PRAGMA user_version = %1").arg(kStandaloneLibrarySchemaVersion)))
                return false;
        }
    }

    // A family whose tables cannot be set up fails its own operations later; imports and the
    // series list go on without it.
    if (!sql::ensureMeasurementTables(database))
        qWarning().noquote() << "单机测量表结构初始化失败：已跳过测量持久化初始化，不影响 DICOM 导入和序列列表";
    if (!sql::ensureSeriesNoteTables(database))
        qWarning().noquote() << "单机序列笔记表结构初始化失败：已跳过笔记持久化初始化，不影响 DICOM 导入和序列列表";
    if (!sql::ensureSegmentationTables(database))
        qWarning().noquote() << "单机分割表结构初始化失败：已跳过分割持久化初始化，不影响 DICOM 导入和序列列表";
    tablesReadyForConnection().setLocalData(connectionKey(database));
    return true;
}

bool StandaloneDicomDatabase::init()
{
    return ensureOpen() && createTables();
}

} // namespace services::standalone
