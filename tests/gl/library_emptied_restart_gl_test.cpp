// A library file cut to 0 bytes while its managed copies are still on disk, through the real
// program: this test program is started as a child process once per start, each running the real
// launcher against one profile. Start 1 imports a folder. Between starts the library file is cut to
// nothing. Start 2 asks what to do (the question of a damaged file) and is answered no: nothing is
// written, every copy stays. Start 3 is answered "start an empty library" and then clears that new
// library: the set-aside file keeps the copies its rows named, beside it, out of the clear's reach.
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"

#include "gl_test_support.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {

using services::standalone::StandaloneDicomImportService;

constexpr char kDirVariable[] = "VELMORA_LIBRARY_EMPTIED_DIR";
constexpr char kPhaseVariable[] = "VELMORA_LIBRARY_EMPTIED_PHASE";
constexpr int kFiles = 12;

QString libraryFile(const QString& dir)
{
    return QDir(dir).filePath(QStringLiteral("library.sqlite"));
}

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

// The library files set aside beside the new one ("library.sqlite.damaged-<time>"), without their
// log files and folders.
QStringList setAside(const QString& dir)
{
    static const QRegularExpression kept(QStringLiteral("^library\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    return QDir(dir).entryList({QStringLiteral("library.sqlite.damaged-*")}, QDir::Files).filter(kept);
}

// Answers the library file's question with the button of that key once it is up; its texts go to
// `asked` and a screenshot is saved.
void answerLibraryQuestion(const char* buttonKey, QString& asked, bool& answered)
{
    velmora::test::whenModal([buttonKey, &asked, &answered](QDialog& dialog) {
        QStringList texts;
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            texts << label->text();
        asked = texts.join(u'\n');
        velmora::test::gl::saveScreenshot(dialog.grab().toImage(), QStringLiteral("library_emptied_question"));
        const QString wanted = services::LanguageService::instance().text(QString::fromLatin1(buttonKey));
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == wanted) {
                answered = true;
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << wanted.toStdString();
        dialog.reject();
    });
}

void expectTheDamagedFileQuestion(const QString& asked)
{
    const auto& language = services::LanguageService::instance();
    EXPECT_TRUE(asked.contains(language.text(QStringLiteral("dialog.message.libraryFile"))))
        << asked.toStdString();
    EXPECT_TRUE(asked.contains(language.formatText(QStringLiteral("dialog.message.libraryFileStartEmpty"),
                                                   {language.text(QStringLiteral("dialog.message.libraryFileDamaged"))})))
        << asked.toStdString();
}

void fillRun(const QString& dir)
{
    velmora::test::gl::runProgramInProfile(dir, [dir] {
        const auto quitOnReturn = qScopeGuard([] { QApplication::quit(); });
        const auto imported = StandaloneDicomImportService::instance().importPaths({QDir(dir).filePath(QStringLiteral("input"))});
        ASSERT_TRUE(velmora::test::waitForFuture(imported, 300000)) << "the import never ended";
        EXPECT_EQ(imported.result().importedFileCount, kFiles);
        // Where the platform put the profile's managed folder, for the parent.
        QFile where(QDir(dir).filePath(QStringLiteral("managed.txt")));
        ASSERT_TRUE(where.open(QIODevice::WriteOnly));
        where.write(StandaloneDicomImportService::instance().managedDicomDir().toUtf8());
    });
}

void declineRun(const QString& dir)
{
    velmora::test::gl::runProgramInProfile(dir, [dir] {
        const auto quitOnReturn = qScopeGuard([] { QApplication::quit(); });
        QString asked;
        bool answered = false;
        answerLibraryQuestion("dialog.common.cancel", asked, answered);
        ASSERT_TRUE(velmora::test::waitUntil([&] { return answered; }, 120000)) << "no question was asked";
        expectTheDamagedFileQuestion(asked);
        // Read-only: an import through the service stores nothing.
        const auto imported = StandaloneDicomImportService::instance().importPaths({QDir(dir).filePath(QStringLiteral("input"))});
        ASSERT_TRUE(velmora::test::waitForFuture(imported, 300000));
        EXPECT_EQ(imported.result().importedFileCount, 0);
    });
}

void startEmptyThenClearRun(const QString& dir)
{
    velmora::test::gl::runProgramInProfile(dir, [dir] {
        const auto quitOnReturn = qScopeGuard([] { QApplication::quit(); });
        QString asked;
        bool answered = false;
        answerLibraryQuestion("dialog.common.ok", asked, answered);
        ASSERT_TRUE(velmora::test::waitUntil([&] { return answered && !setAside(dir).isEmpty(); }, 120000))
            << "the file was never set aside";
        expectTheDamagedFileQuestion(asked);
        const auto cleared = StandaloneDicomImportService::instance().clearAllLocalData();
        ASSERT_TRUE(velmora::test::waitForFuture(cleared, 300000)) << "the clear never ended";
        EXPECT_TRUE(cleared.result().success);
    });
}

} // namespace

// Run by LibraryEmptiedRestart below as a child process, once per start.
TEST(LibraryEmptiedRestartChild, DISABLED_Run)
{
    velmora::test::gl::runChildPhase(kDirVariable, kPhaseVariable, {fillRun, declineRun, startEmptyThenClearRun});
}

TEST(LibraryEmptiedRestart, AnEmptiedLibraryFileIsAskedAboutAndItsFilesOutliveEveryAnswer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 8;
    options.columns = 8;
    velmora::test::writeDicomSeries(dir.filePath(QStringLiteral("input")), options, kFiles);
    const auto run = [&](int phase) {
        velmora::test::gl::runChildTestInPhases(QStringLiteral("LibraryEmptiedRestartChild.DISABLED_Run"), kDirVariable,
                                                kPhaseVariable, dir.path(), {phase});
    };

    run(1);
    ASSERT_FALSE(HasFailure());
    QFile where(dir.filePath(QStringLiteral("managed.txt")));
    ASSERT_TRUE(where.open(QIODevice::ReadOnly));
    const QString managed = QString::fromUtf8(where.readAll());
    ASSERT_FALSE(managed.isEmpty());
    const QStringList copies = filesBelow(managed);
    ASSERT_EQ(copies.size(), kFiles);
    ASSERT_GT(QFileInfo(libraryFile(dir.path())).size(), 0);
    ASSERT_TRUE(QFile::resize(libraryFile(dir.path()), 0));

    // Declined: the file stays empty and every copy stays.
    run(2);
    EXPECT_EQ(QFileInfo(libraryFile(dir.path())).size(), 0);
    EXPECT_EQ(filesBelow(managed), copies);
    EXPECT_TRUE(setAside(dir.path()).isEmpty());
    if (HasFailure())
        return;

    // An empty library, then its clear: the set-aside library keeps its copies beside it.
    run(3);
    const QStringList kept = setAside(dir.path());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(filesBelow(dir.filePath(kept.first() + QStringLiteral(".managed-dicom"))), copies);
    EXPECT_TRUE(filesBelow(managed).isEmpty());
    EXPECT_GT(QFileInfo(libraryFile(dir.path())).size(), 0) << "the new library's file";
}
