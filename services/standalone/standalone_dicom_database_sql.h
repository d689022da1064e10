#pragma once

// Helpers shared by the library database's source files; not for use outside them.
// Table and column names handed to these functions are the schema's own constants, never
// outside input: every value from outside reaches SQL as a bound parameter.

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include "services/standalone/standalone_dicom_database_records.h"

namespace services::standalone::sql {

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
bool ensureSeriesNoteTables(const QSqlDatabase& database);
bool ensureSegmentationTables(const QSqlDatabase& database);
bool ensureMeasurementTables(const QSqlDatabase& database);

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

// Rows of one instance (study, series, instance, frames) inside the caller's transaction.
bool upsertInstanceRows(QSqlDatabase& database, const StandaloneDicomInstanceRecord& record);
// Required UIDs and the file path are there; logs what is missing.
bool validInstanceRecord(const StandaloneDicomInstanceRecord& record);
// Inserts the paths into the pending-files journal inside the caller's transaction.
bool journalPendingPaths(QSqlDatabase& database, const QList<QString>& paths);

// The connection of the calling thread when it is usable.
bool usable(const QSqlDatabase& database);

} // namespace services::standalone::sql
