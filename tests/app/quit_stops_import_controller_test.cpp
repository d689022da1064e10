// The quit while an import runs: once the window has closed, the import stops at once instead of
// going through the whole folder (the process waits for it), and what it committed stays in the
// library, each row with its managed copy; a copy without a row is on the journal for the next start.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

using app::standalone::controllers::StandaloneAppController;
using services::standalone::StandaloneDicomDatabase;
using services::standalone::StandaloneDicomImportService;

namespace {

// The files a column of the library names, read with a connection of the test's own.
QStringList namedFiles(const QString& databasePath, const QString& select = QStringLiteral("SELECT file_path FROM standalone_instances"))
{
    QStringList files;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("quit-import-check"));
        database.setDatabaseName(databasePath);
        if (database.open()) {
            QSqlQuery query(database);
            if (query.exec(select))
                while (query.next())
                    files.append(QFileInfo(query.value(0).toString()).absoluteFilePath());
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("quit-import-check"));
    return files;
}

} // namespace

TEST(QuitStopsImport, AnImportRunningAtQuitStopsAndKeepsWhatItImported)
{
    constexpr int kFiles = 3 * 600;
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    velmora::test::ControllerDialogs dialogs;
    const QString folder = profile.path(QStringLiteral("studies"));
    for (int s = 0; s < 3; ++s) {
        velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
        ct.seriesNumber = s + 1;
        velmora::test::writeDicomSeries(folder + QStringLiteral("/s%1").arg(s), ct, kFiles / 3);
    }

    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller));
    controller.importSelectedPaths({folder});
    // The import has committed its first files.
    const QString database = StandaloneDicomDatabase::instance().databasePath();
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !namedFiles(database).isEmpty(); }, 120000))
        << "the import never committed a file";

    controller.stopBackgroundWorkForQuit();
    ASSERT_TRUE(velmora::test::waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000))
        << "the import never ended";
    QStringList files = namedFiles(database);
    EXPECT_LT(files.size(), kFiles) << "the import went on through the whole folder";
    // Every other file below the managed folder (of the batches not committed at the stop) is on
    // the journal, which the next start settles before the library is read.
    const QStringList journaled = namedFiles(database, QStringLiteral("SELECT file_path FROM standalone_pending_files"));
    QDirIterator it(StandaloneDicomImportService::instance().managedDicomDir(),
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString copy = QFileInfo(it.next()).absoluteFilePath();
        EXPECT_TRUE(files.contains(copy) || journaled.contains(copy)) << "neither stored nor journaled: " << copy.toStdString();
    }
}
