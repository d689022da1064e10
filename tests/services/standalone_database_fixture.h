/*
 * Gives each library database test a throwaway SQLite file and ways to inspect it from outside.
 * The library is a single shared instance, so the fixture points it at a file in the test's
 * temporary folder beforehand and away from it afterwards. The raw helpers all end in
 * withRawConnection, which opens and drops a separate connection per call. LogCapture replaces the
 * process-wide Qt message handler while it lives, so a test creates it just before the step whose
 * messages it wants.
 */
#pragma once

// Shared by the library database tests: a fresh SQLite file per test, a second connection
// of the test's own to look at the file behind the library's back, records to store, and a
// capture of the warnings the library logs.

#include "services/standalone/standalone_dicom_database.h"

#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>

namespace velmora::test {

// Collects every message logged while it lives (from any thread).
class LogCapture {
public:
    // The lists are static and outlive the object, so what an earlier capture collected is cleared
    // first. For the same reason two captures must not overlap: the second would wipe the lines of
    // the first.
    LogCapture()
    {
        QMutexLocker locker(&mutex());
        lines().clear();
        warningLines().clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }

    bool contains(const QString& text) const
    {
        QMutexLocker locker(&mutex());
        for (const QString& line : lines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    int count(const QString& text) const
    {
        QMutexLocker locker(&mutex());
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    QStringList warnings() const
    {
        QMutexLocker locker(&mutex());
        return warningLines();
    }

private:
    // qInstallMessageHandler takes a plain function pointer, so the handler is static and can only
    // reach static lists. Messages are not passed on to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        // This mutex is not recursive, so code that holds it must not log: the handler would wait
        // for its own thread.
        QMutexLocker locker(&mutex());
        lines().append(message);
        // Critical messages count as warnings too; the other types only reach lines().
        if (type == QtWarningMsg || type == QtCriticalMsg)
            warningLines().append(message);
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static QStringList& warningLines()
    {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous = nullptr;
};

class StandaloneDatabaseTest : public ::testing::Test {
protected:
    using Database = services::standalone::StandaloneDicomDatabase;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database().setDatabasePath(dir.filePath(QStringLiteral("library.sqlite")));
    }
    // Runs before dir is destroyed, so the shared instance has left the file by the time the
    // folder is removed.
    void TearDown() override { database().setDatabasePath(QString()); }

    static Database& database() { return Database::instance(); }
    QString libraryPath() const { return dir.filePath(QStringLiteral("library.sqlite")); }

    // Runs fn on a connection of the test's own to the library file.
    void withRawConnection(const std::function<void(QSqlDatabase&)>& fn, const QString& path = QString()) const
    {
        // Adding a connection under a name already in use replaces the old one, so each call takes
        // a new number.
        static QAtomicInt counter;
        const QString name = QStringLiteral("standalone-database-test-%1").arg(counter.fetchAndAddRelaxed(1));
        {
            // The handle lives in an inner block because removeDatabase() expects no QSqlDatabase
            // or QSqlQuery of that connection to be left. For the same reason fn must not keep a
            // copy of db or a query on it.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path.isEmpty() ? libraryPath() : path);
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            fn(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Executes a statement on the test's own connection; fails the test when it fails.
    void rawExec(const QString& statement, const QVariantList& values = {}) const
    {
        // A failing ASSERT inside the lambda returns from the lambda only, so the connection is
        // still closed and removed.
        withRawConnection([&](QSqlDatabase& db) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.prepare(statement)) << query.lastError().text().toStdString();
            for (const QVariant& value : values)
                query.addBindValue(value);
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString() << " in " << statement.toStdString();
        });
    }

    // First column of the first row; an invalid QVariant when there is no row.
    QVariant rawScalar(const QString& statement, const QVariantList& values = {}) const
    {
        // Stays invalid when the statement fails as well; the failure is then recorded, and
        // toInt() on the result gives 0.
        QVariant result;
        withRawConnection([&](QSqlDatabase& db) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.prepare(statement)) << query.lastError().text().toStdString();
            for (const QVariant& value : values)
                query.addBindValue(value);
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
            if (query.next())
                result = query.value(0);
        });
        return result;
    }

    int rowCount(const QString& table, const QString& where = QString(), const QVariantList& values = {}) const
    {
        // Table and condition become part of the SQL text and only the values are bound: a
        // condition of "id = ?" gives "... WHERE id = ?". The two-argument arg() replaces both
        // markers in one pass, so a percent sign inside the condition is left alone.
        const QString statement = QStringLiteral("SELECT COUNT(*) FROM %1%2")
                                      .arg(table, where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where);
        return rawScalar(statement, values).toInt();
    }

    // An instance of the given study and series stored at <dir>/files/<sop>.dcm.
    services::standalone::StandaloneDicomInstanceRecord instanceRecord(const QString& study, const QString& series,
                                                                       const QString& sop, int instanceNumber = 1,
                                                                       int frames = 1) const
    {
        services::standalone::StandaloneDicomInstanceRecord record;
        record.studyInstanceUid = study;
        record.patientName = QStringLiteral("Doe^Jane");
        record.patientId = QStringLiteral("PID-1");
        record.studyDescription = QStringLiteral("Chest");
        record.studyDate = QStringLiteral("20240102");
        record.studyTime = QStringLiteral("101500");
        record.seriesInstanceUid = series;
        record.frameOfReferenceUid = QStringLiteral("1.2.3.for");
        record.modality = QStringLiteral("CT");
        record.seriesNumber = QStringLiteral("1");
        record.seriesDescription = QStringLiteral("Axial");
        record.seriesDate = record.studyDate;
        record.seriesTime = record.studyTime;
        record.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.2");
        record.sopInstanceUid = sop;
        record.instanceNumber = QString::number(instanceNumber);
        record.numberOfFrames = frames;
        // Only names the path; no file is created there.
        record.filePath = dir.filePath(QStringLiteral("files/%1.dcm").arg(sop));
        record.fileUri = QStringLiteral("file://") + record.filePath;
        record.transferSyntaxUid = QStringLiteral("1.2.840.10008.1.2.1");
        return record;
    }

    QTemporaryDir dir;
};

} // namespace velmora::test
