// A library file refused at its start-up check, through the real controller: the user is told
// why and offered a fresh start; accepted, the old file stays beside the new, empty library,
// which works; declined, the program stays read-only and the empty list says why.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/empty_state_widget.h"
#include "ui/standalone_left_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>

#include "../gl/gl_test_support.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/damaged_library.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;
using services::standalone::StandaloneDicomDatabase;
using velmora::test::AppProfile;
using velmora::test::ControllerDialogs;
using velmora::test::DamagedLibraryForm;
using velmora::test::waitUntil;

namespace {

QString reasonKey(services::standalone::StandaloneLibraryFileState state)
{
    using State = services::standalone::StandaloneLibraryFileState;
    switch (state) {
    case State::NotDatabase:
        return QStringLiteral("dialog.message.libraryFileNotDatabase");
    case State::Newer:
        return QStringLiteral("dialog.message.libraryFileNewer");
    default:
        return QStringLiteral("dialog.message.libraryFileDamaged");
    }
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LibraryFileCheckControllerTest : public ::testing::TestWithParam<DamagedLibraryForm> {
protected:
    AppProfile profile;
    ControllerDialogs dialogs;
    QByteArray damaged;

    // The profile's library file replaced by the damaged form of a sound one.
    void writeDamagedLibrary(const DamagedLibraryForm& form)
    {
        ASSERT_TRUE(profile.isValid());
        QDir().mkpath(profile.path(QStringLiteral("sound")));
        damaged = form.damage(velmora::test::soundLibraryBytes(profile.path(QStringLiteral("sound")), 40));
        ASSERT_GT(damaged.size(), 1000);
        QFile file(database());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(damaged), damaged.size());
        file.close();
        // Named again: checked again at its next use, as at a start.
        StandaloneDicomDatabase::instance().setDatabasePath(database());
    }
    QString database() const { return profile.path(QStringLiteral("library.sqlite")); }

    QString question(const DamagedLibraryForm& form) const
    {
        const auto& language = services::LanguageService::instance();
        return language.text(QStringLiteral("dialog.message.libraryFile")) + QStringLiteral(" | ")
               + language.formatText(QStringLiteral("dialog.message.libraryFileStartEmpty"),
                                     {language.text(reasonKey(form.state))});
    }

    // The library files beside the new one whose names tell they were set aside (their -wal and
    // -shm files left out).
    QStringList setAside() const
    {
        static const QRegularExpression kept(QStringLiteral("^library\\.sqlite\\.(damaged|newer)-\\d{8}-\\d{6}$"));
        return QDir(profile.path(QString())).entryList({QStringLiteral("library.sqlite.*")}, QDir::Files).filter(kept);
    }
};

TEST_P(LibraryFileCheckControllerTest, TheUserIsToldWhyAndTheOfferedFreshStartKeepsTheOldFileBeside)
{
    writeDamagedLibrary(GetParam());
    dialogs.answer = true;
    StandaloneAppController controller(qApp);
    controller.launch();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.confirmations.isEmpty(); }, 30000)) << "no question was asked";
    EXPECT_EQ(dialogs.confirmations, QStringList{question(GetParam())});
    EXPECT_TRUE(controller.libraryReadOnlyReasonKey().isEmpty());

    const QStringList kept = setAside();
    ASSERT_EQ(kept.size(), 1) << kept.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(bytesOf(profile.path(kept.first())), damaged) << "the old file keeps every byte";
    EXPECT_TRUE(StandaloneDicomDatabase::instance().fileCheck().usable());

    // The fresh library takes an import through the window's own road.
    const auto study = profile.writeStudyFolder(QStringLiteral("study"));
    controller.importSelectedPaths({study.folder});
    ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    EXPECT_EQ(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).size(), 2);
    EXPECT_EQ(bytesOf(profile.path(kept.first())), damaged);
}

INSTANTIATE_TEST_SUITE_P(Forms, LibraryFileCheckControllerTest, ::testing::ValuesIn(velmora::test::damagedLibraryForms()),
                         velmora::test::damagedLibraryFormName);

class LibraryFileDeclinedTest : public LibraryFileCheckControllerTest {};

TEST_F(LibraryFileDeclinedTest, DeclinedTheLibraryStaysReadOnlyAndTheEmptyListSaysWhy)
{
    const DamagedLibraryForm form = velmora::test::damagedLibraryForms().at(3); // one corrupt page
    writeDamagedLibrary(form);
    dialogs.answer = false;
    StandaloneAppController controller(qApp);
    controller.launch();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.confirmations.isEmpty(); }, 30000)) << "no question was asked";
    EXPECT_EQ(controller.libraryReadOnlyReasonKey(), reasonKey(form.state));

    const auto& language = services::LanguageService::instance();
    const QString notice = language.formatText(QStringLiteral("dialog.message.libraryReadOnly"),
                                               {language.text(reasonKey(form.state))});
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    const auto* label = left.emptyStateWidget()->findChildren<QLabel*>().last();
    EXPECT_EQ(label->text(), notice);
    controller.browserWindow().show();
    // The layouts settle over a few turns of the loop, one level at a time.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "the notice is cut";
    velmora::test::gl::saveScreenshot(left.grab().toImage(), QStringLiteral("library_read_only_notice"));

    // An import is refused with the same words, and nothing touches the file.
    dialogs.clear();
    const auto study = profile.writeStudyFolder(QStringLiteral("study"));
    controller.importSelectedPaths({study.folder});
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 0);
    EXPECT_EQ(dialogs.messages, QStringList{language.text(QStringLiteral("dialog.message.libraryFile"))
                                            + QStringLiteral(" | ") + notice});
    EXPECT_TRUE(setAside().isEmpty());
    EXPECT_EQ(bytesOf(database()), damaged);
}

// A library file gone while the library's copies are still there: asked about as a damaged file,
// never made anew while the user has not answered, and declined, nothing is written at all.
TEST_F(LibraryFileDeclinedTest, AMissingFileBesideTheLibrarysCopiesIsAskedAboutAndNeverMadeAnew)
{
    ASSERT_TRUE(profile.isValid());
    const auto study = profile.writeStudyFolder(QStringLiteral("study"));
    auto& service = services::standalone::StandaloneDicomImportService::instance();
    ASSERT_TRUE(velmora::test::waitForFuture(service.importPaths({study.folder}), 120000));
    const QString managed = service.managedDicomDir();
    const auto filesBelow = [](const QString& folder) {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        out.sort();
        return out;
    };
    const QStringList copies = filesBelow(managed);
    ASSERT_EQ(copies.size(), 3);
    ASSERT_TRUE(StandaloneDicomDatabase::instance().compact());
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(database() + suffix);
    StandaloneDicomDatabase::instance().setDatabasePath(database());

    dialogs.answer = false;
    StandaloneAppController controller(qApp);
    controller.launch();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.confirmations.isEmpty(); }, 30000)) << "no question was asked";
    const auto damaged = DamagedLibraryForm{"Missing", services::standalone::StandaloneLibraryFileState::Damaged, {}};
    EXPECT_EQ(dialogs.confirmations, QStringList{question(damaged)});
    EXPECT_EQ(controller.libraryReadOnlyReasonKey(), QStringLiteral("dialog.message.libraryFileDamaged"));
    controller.importSelectedPaths({study.folder});
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(database()));
    EXPECT_EQ(filesBelow(managed), copies);
    EXPECT_TRUE(setAside().isEmpty());
}

// A library whose place cannot be written (its folder lies below a regular file, so it cannot be
// made, as in a home that cannot be written; a read-only mount is the services' test): the start
// says so with the read-only text and names the place, the empty list says it too, an import is
// refused with the same words, and once the place can be written the import goes through.
TEST(LibraryPlaceUnwritable, IsToldAtStartAndAnImportIsRefusedUntilThePlaceCanBeWritten)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    ControllerDialogs dialogs;
    const QString blocked = profile.path(QStringLiteral("blocked"));
    {
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a file where the library's folder would be");
    }
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", (blocked + QStringLiteral("/home")).toUtf8());
    const auto restoreHome = qScopeGuard([&home] { qputenv("HOME", home); });
    StandaloneDicomDatabase::instance().setDatabasePath(blocked + QStringLiteral("/library.sqlite"));

    StandaloneAppController controller(qApp);
    controller.launch();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 30000)) << "the start said nothing";
    const auto& language = services::LanguageService::instance();
    const QString readOnly = language.formatText(QStringLiteral("dialog.message.libraryReadOnly"), {QString()}).trimmed();
    const QString told = language.text(QStringLiteral("dialog.message.libraryFile")) + QStringLiteral(" | ") + readOnly
                         + QLatin1Char('\n') + blocked;
    EXPECT_EQ(dialogs.messages, QStringList{told});
    EXPECT_EQ(controller.libraryUnwritablePlace(), blocked);
    EXPECT_TRUE(controller.libraryReadOnlyReasonKey().isEmpty()) << "the file itself is not refused";
    const auto* label = controller.browserWindow().leftPanel()->emptyStateWidget()->findChildren<QLabel*>().last();
    EXPECT_EQ(label->text(), readOnly);

    dialogs.clear();
    const auto study = profile.writeStudyFolder(QStringLiteral("study"));
    controller.importSelectedPaths({study.folder});
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 0);
    EXPECT_EQ(dialogs.messages, QStringList{told});

    // The place made writable: the next import is asked for anew and goes in.
    ASSERT_TRUE(QFile::remove(blocked));
    ASSERT_TRUE(QDir().mkpath(blocked));
    dialogs.clear();
    controller.importSelectedPaths({study.folder});
    ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    // Only the study's text file is reported.
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages.first().startsWith(language.text(QStringLiteral("dialog.message.importIncomplete"))))
        << dialogs.messages.first().toStdString();
    EXPECT_FALSE(dialogs.messages.first().contains(readOnly));
    EXPECT_TRUE(controller.libraryUnwritablePlace().isEmpty());
    EXPECT_EQ(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).size(), 2);
    EXPECT_TRUE(label->text().isEmpty() || label->text() != readOnly);
}

} // namespace
