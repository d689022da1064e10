#pragma once

// Helpers shared by the library database's source files; not for use outside them.
// Table and column names handed to these functions are the schema's own constants, never
// outside input: every value from outside reaches SQL as a bound parameter.

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <array>
#include <functional>
#include <optional>

#include "services/models/display_set.h"
#include "services/standalone/standalone_dicom_database_records.h"

struct sqlite3;

namespace services::standalone::sql {

// The connection's SQLite handle, when the driver runs on the SQLite this program links; null
// otherwise.
sqlite3* sharedSqliteHandle(const QSqlDatabase& database);

// Executes one statement; logs the driver's error and the statement on failure.
bool execSql(QSqlQuery& query, const QString& sql);
// Binds the values in order to an already prepared statement.
template <typename... Values>
void bindAll(QSqlQuery& query, const Values&... values)
{
    (query.addBindValue(values), ...);
}

// The named column of the current row; NULL gives a null text / an invalid date-time.
QString queryString(const QSqlQuery& query, const QString& column);
QDateTime queryDateTime(const QSqlQuery& query, const QString& column);
// Absolute forms of the non-empty paths the executed query yields in its first column,
// first occurrences kept.
QList<QString> distinctAbsolutePaths(QSqlQuery& query);
// ISO 8601 with milliseconds; an invalid value becomes the current local time.
QString dateTimeToSqlText(const QDateTime& dateTime);
QDateTime dateTimeFromSqlText(const QString& text);

// Adds the column when the table lacks it.
bool ensureColumn(const QSqlDatabase& database, const QString& table, const QString& column,
                  const QString& definition);
// The columns of the table that files of earlier versions lack, each added when missing.
bool ensureAddedColumns(const QSqlDatabase& database, const QString& table);
bool ensureSeriesNoteTables(const QSqlDatabase& database);
bool ensureSegmentationTables(const QSqlDatabase& database);
bool ensureMeasurementTables(const QSqlDatabase& database);

// The plane normal as a unit vector: three finite numbers of some length, or none.
std::optional<std::array<double, 3>> unitPlaneNormal(const std::array<QVariant, 3>& values);
// The statistics text with the normal as its key "planeNormal" (a text that is no JSON object
// holds no statistics, and becomes an object with the normal alone).
QString statTextWithPlaneNormal(const QString& statText, const std::array<double, 3>& normal);
// Takes the normal out of the statistics text, which is left as it was written without it.
std::optional<std::array<double, 3>> takePlaneNormal(QString& statText);

// BEGIN IMMEDIATE: the write lock is taken (waiting out other writers) before the first
// statement, so a transaction that reads before it writes cannot fail on a lock upgrade.
bool beginWriteTransaction(QSqlDatabase& database, QString* error = nullptr);
bool commitTransaction(QSqlDatabase& database);
void rollbackTransaction(QSqlDatabase& database);
// beginWriteTransaction that logs the failure message with the driver's reason.
bool beginLoggedWriteTransaction(QSqlDatabase& database, const char* failureMessage);
// Rolls back when !ok; otherwise commits, and a commit that fails is logged with the message and
// rolled back. True when committed.
bool finishWriteTransaction(QSqlDatabase& database, bool ok, const char* commitFailureMessage);

// Values bound in one IN (...) list: far below SQLite's limit, so a statement stays cheap to prepare.
inline constexpr qsizetype kValuesPerInList = 500;
// "?,?,...,?" with count marks, for an IN (...) list of bound values.
QString placeholderList(qsizetype count);

// Runs "<select> WHERE <column> IN (...)" over the values, as many statements as the list
// needs, and hands each row to onRow; false (logged) when a statement fails. The select and
// column are the schema's own texts; the values are bound.
bool forEachInListRow(const QSqlDatabase& database, const QString& select, const QString& column,
                      const QList<QString>& values, const std::function<void(const QSqlQuery&)>& onRow);

// The library's studies, each with its series and their images in display order, through the
// given connection; false (groups left empty) when a statement fails, logged when logFailures.
// framesInParts: the images of a large library are read by two threads on connections of their
// own, which only the caller can allow (nothing may write the file meanwhile).
bool readStudyDisplaySetGroups(const QSqlDatabase& database, QList<services::models::StudyDisplaySetGroup>& groups,
                               bool logFailures, bool framesInParts);

// Writes the rows of instances (study, series, instance, frames) inside the caller's
// transaction, its statements prepared once for all the instances it is given.
class InstanceRowWriter {
public:
    explicit InstanceRowWriter(QSqlDatabase& database);
    // One instance's rows.
    bool write(const StandaloneDicomInstanceRecord& record);
    // The instances' rows in order; a study or series that several records share is written
    // once, with the values of its last record (what writing each in turn leaves).
    bool writeAll(const QList<StandaloneDicomInstanceRecord>& records);

private:
    bool writeStudy(const StandaloneDicomInstanceRecord& record);
    bool writeSeries(const StandaloneDicomInstanceRecord& record);
    bool writeInstance(const StandaloneDicomInstanceRecord& record);

    QSqlQuery study;
    QSqlQuery series;
    QSqlQuery instance;
    QSqlQuery clearFrames;
    QSqlQuery frame;
    bool prepared = false;
};
// Required UIDs and the file path are there; logs what is missing.
bool validInstanceRecord(const StandaloneDicomInstanceRecord& record);
// Inserts the paths into the pending-files journal inside the caller's transaction.
bool journalPendingPaths(QSqlDatabase& database, const QList<QString>& paths);

// The connection of the calling thread when it is usable.
bool usable(const QSqlDatabase& database);

} // namespace services::standalone::sql
