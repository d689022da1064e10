/*
 * Gives each test a DICOM library of its own and the helpers to fill and inspect it. Set-up moves
 * HOME and the shared database object into a temporary folder, and tear-down puts both back before
 * that folder goes away. Imports run through the program's own import service and are waited for,
 * while checks read the SQLite file on separate connections, so they see what was really stored.
 * Those reads mostly pass through withLibrary, which opens a short-lived connection, hands it to a
 * function and removes it again.
 */
#pragma once

// A private local library for one test: HOME points into a temporary folder (so the
// application-data, cache and disk-frame-cache locations of the test mode lie there
// and no other test program's folders are touched) and the database file lives in
// the same folder.

#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace velmora::test {

class LibraryFixture : public ::testing::Test {
protected:
    using Import = services::standalone::StandaloneDicomImportService;
    using Database = services::standalone::StandaloneDicomDatabase;

    // Created anew with each fixture object and deleted with it, which happens after TearDown has
    // run.
    QTemporaryDir root;
    QByteArray previousHome;
    // Remembers whether HOME existed at all. The saved bytes cannot tell, since an unset variable
    // and an empty one both read as empty.
    bool hadHome = false;

    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The old value is saved before it is overwritten two steps below.
        hadHome = qEnvironmentVariableIsSet("HOME");
        previousHome = qgetenv("HOME");
        QDir().mkpath(root.filePath(QStringLiteral("home")));
        qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
        // The database object is shared by the tests of this program, so each test must point it
        // at its own file before using it.
        Database::instance().setDatabasePath(root.filePath(QStringLiteral("library.sqlite")));
    }

    void TearDown() override
    {
        // The shared object outlives this fixture, so it is taken off the file while the folder
        // still exists.
        Database::instance().setDatabasePath(QString());
        if (hadHome)
            qputenv("HOME", previousHome);
        else
            qunsetenv("HOME");
    }

    // Builds a path under the source folder and creates nothing; writeBytes makes the folders when
    // a file is written there.
    QString source(const QString& relative = QString()) const
    {
        return relative.isEmpty() ? root.filePath(QStringLiteral("source"))
                                  : root.filePath(QStringLiteral("source/") + relative);
    }

    QString managed() const { return Import::instance().managedDicomDir(); }

    // The place where an imported file is expected: study, series and instance UID below the
    // managed folder, as in managed/study/series/sop.dcm. It is put together from the identifiers
    // and not looked up, so tests can compare it with what the import did.
    QString managedPathOf(const DicomFile& file) const
    {
        return managed() + QLatin1Char('/') + file.studyInstanceUid + QLatin1Char('/') + file.seriesInstanceUid
               + QLatin1Char('/') + file.sopInstanceUid + QStringLiteral(".dcm");
    }

    // Turns an asynchronous result into a plain value, so a test can be written as a straight
    // sequence of steps.
    template <typename T>
    static T finish(const QFuture<T>& future)
    {
        return resultOnceFinished(future, "the library task");
    }

    static services::standalone::StandaloneDicomImportResult importNow(const QList<QString>& paths)
    {
        return finish(Import::instance().importPaths(paths));
    }

    // Returns a pointer into the list that was passed in, so the caller must keep that list alive
    // while using it. The first display set with the UID wins; without a match the result is
    // nullptr.
    static const services::models::DisplaySet* findSeries(const QList<services::models::StudyDisplaySetGroup>& groups,
                                                          const QString& seriesUid)
    {
        for (const auto& group : groups)
            for (const auto& displaySet : group.displaySets)
                if (displaySet.seriesInstanceUid == seriesUid)
                    return &displaySet;
        return nullptr;
    }

    static int seriesCount(const QList<services::models::StudyDisplaySetGroup>& groups)
    {
        int n = 0;
        // Adds up display sets, so two studies with 3 and 2 give 5. A series that is split into
        // two display sets counts twice.
        for (const auto& group : groups)
            n += int(group.displaySets.size());
        return n;
    }

    // Files below the folder (hidden ones included), relative paths sorted.
    static QStringList filesBelow(const QString& folder)
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out.append(QDir(folder).relativeFilePath(it.next()));
        // A directory iterator promises no order, and tests compare the whole list.
        out.sort();
        return out;
    }

    // A file that cannot be opened gives the same empty result as a file without content, so a
    // test that must tell them apart has to check for existence itself.
    static QByteArray bytesOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static bool writeBytes(const QString& path, const QByteArray& bytes)
    {
        // Makes missing parent folders first, because opening a file for writing does not create
        // them.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // One value of the instance row, read on a connection of the test's own.
    QString instanceColumn(const QString& sopInstanceUid, const QString& column) const
    {
        // The column name is inserted into the statement because SQL cannot bind an identifier;
        // the UID is bound as a value.
        return rowValue(QStringLiteral("SELECT %1 FROM standalone_instances WHERE sop_instance_uid = ?").arg(column),
                        sopInstanceUid);
    }

    QString seriesColumn(const QString& seriesInstanceUid, const QString& column) const
    {
        return rowValue(QStringLiteral("SELECT %1 FROM standalone_series WHERE series_instance_uid = ?").arg(column),
                        seriesInstanceUid);
    }

    // file path -> SOP Instance UID of every instance row, read on a connection of the test's own.
    QHash<QString, QString> storedFiles() const
    {
        QHash<QString, QString> rows;
        // Qt registers connections by name for the whole program, so a random part keeps this one
        // from replacing another.
        const QString name = QStringLiteral("library-files-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            // The connection and its query live in an inner block. Both must be gone before
            // removeDatabase, which otherwise warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(root.filePath(QStringLiteral("library.sqlite")));
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT file_path, sop_instance_uid FROM standalone_instances")));
            // Keyed by path, so two rows with the same file path would leave only the later one in
            // the result.
            while (query.next())
                rows.insert(query.value(0).toString(), query.value(1).toString());
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    int rowCount(const QString& table) const
    {
        // The null key tells rowValue that there is nothing to bind. If the statement fails, the
        // marker text it returns converts to 0.
        return rowValue(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table), QString()).toInt();
    }

    int rowCountWhere(const QString& table, const QString& column, const QString& value) const
    {
        // The value is bound even when it is empty, as long as it is not a null string; rowValue
        // binds nothing for a null one.
        return rowValue(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(table, column), value).toInt();
    }

    // The file path of every instance row.
    QStringList instanceFilePaths() const
    {
        QStringList paths;
        withLibrary([&paths](QSqlDatabase& db) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT file_path FROM standalone_instances")))
                while (query.next())
                    paths.append(query.value(0).toString());
        });
        return paths;
    }

    // Runs the function on a connection of the test's own to the library file, when it opens.
    template <typename Function>
    void withLibrary(Function function) const
    {
        // A fresh name for each call allows calls to be nested without one closing the other's
        // connection.
        const QString name = QStringLiteral("library-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(root.filePath(QStringLiteral("library.sqlite")));
            // When the file does not open, the function is not run, so whatever it was meant to
            // fill keeps its starting value.
            if (db.open())
                function(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

private:
    // Reads the first column of the first row as text. "<null>" stands for a stored NULL and "<no
    // row>" for no match or a failed statement, which keeps both apart from an empty stored text.
    // If the library cannot be opened, the result is a null string.
    QString rowValue(const QString& sql, const QString& key) const
    {
        QString value;
        withLibrary([&](QSqlDatabase& db) {
            QSqlQuery query(db);
            query.prepare(sql);
            if (!key.isNull())
                query.addBindValue(key);
            if (query.exec() && query.next())
                value = query.value(0).isNull() ? QStringLiteral("<null>") : query.value(0).toString();
            else
                value = QStringLiteral("<no row>");
        });
        return value;
    }
};

} // namespace velmora::test
