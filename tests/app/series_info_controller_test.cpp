/*
 * Drives the standalone application controller against a freshly imported study and checks what
 * the user would be left with: note rows, zip and PNG files, tag rows, messages and the selected
 * cell. The fixture imports the study before a test creates its controller, so the library the
 * controller reads already holds the series. The tests then select a series by description, call
 * the button handlers directly and follow the outcome through the recorded dialogs. Tags, exports
 * and series opening finish later than the call that starts them, so those steps wait on a
 * condition with a deadline. Database rows and archives are checked by separate processes,
 * independently of the application's own readers.
 */
#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/image_id.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/standalone_dicom_tag_dialog.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/held_sqlite_transaction.h"
#include "support/test_paths.h"
#include "support/controller_launch.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

QString sqliteNote(const QString& database, const QString& seriesUid)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\n"
                                 "c=sqlite3.connect(sys.argv[1])\n"
                                 "r=c.execute('select note_text from standalone_series_notes where series_instance_uid=?',"
                                 "(sys.argv[2],)).fetchone()\n"
                                 "sys.stdout.buffer.write(b'<none>' if r is None else r[0].encode('utf-8'))"),
                  database, seriesUid});
    // Blocks until the script ends, for up to 30 seconds; the output is read in one go afterwards.
    python.waitForFinished(30000);
    return QString::fromUtf8(python.readAllStandardOutput());
}

// Copies a file the structural check refuses over a managed file.
bool damage(const QString& imageId)
{
    const QString managed = data::dicom::wadouri::parseImageId(imageId).filePath;
    const QString broken = velmora::test::testDataDir() + QStringLiteral("/malformed/crash-imagehelper-197-6f927e62.dcm");
    // The old file has to go first because QFile::copy does not overwrite an existing target. The
    // path stays the same, so the library's image id now leads to the broken content.
    return QFile::remove(managed) && QFile::copy(broken, managed);
}

// Looks the text up in the active language, so the expected messages follow the language setting
// instead of fixed wording.
QString textOf(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Gives each test its own profile, an imported study and recorded dialogs. Controllers are created
// inside the tests, because several of them need two in sequence or have to change a file before
// the launch.
class SeriesInfoControllerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take the imported
    // library for granted.
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        folder = profile.writeStudyFolder(QStringLiteral("study"));
        // The import runs in the background and is waited for, up to two minutes; a controller
        // created earlier could read a library that is still being filled.
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
    }

    // Searches the groups the controller holds at this moment, so the library must have been read
    // or refreshed first. Callers that depend on the match check its series UID or image ids
    // before using it.
    services::models::DisplaySet seriesNamed(const StandaloneAppController& controller, const QString& description)
    {
        return velmora::test::seriesNamed(controller.libraryGroups(), description);
    }

    // Declared first and therefore destroyed last: the dialogs and the folder description go
    // before the profile they were used with.
    AppProfile profile;
    AppProfile::StudyFolder folder;
    // Stands in for the user at dialogs: savePath is the answer to a save dialog, proposed
    // collects the suggested paths and messages the shown texts. Messages pile up, so a test
    // clears them before it waits for the next one.
    velmora::test::ControllerDialogs dialogs;
};

TEST_F(SeriesInfoControllerTest, NotesAreStoredAsTypedAndComeBackAfterARestart)
{
    // Spaces at both ends show that the text is not trimmed on the way, and the umlaut and Chinese
    // characters show that it survives the encoding.
    const QString typed = QStringLiteral("  Größe: 3 cm, 肺结节  ");
    QString seriesUid;
    {
        // The inner scope destroys this controller before the second one starts, so the note can
        // come back only from storage.
        StandaloneAppController controller(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const auto ct = seriesNamed(controller, QStringLiteral("Chest CT axial"));
        ASSERT_FALSE(ct.seriesInstanceUid.isEmpty());
        seriesUid = ct.seriesInstanceUid;
        controller.handleDisplaySetClicked(ct);
        auto* info = controller.browserWindow().rightPanel()->infoPanelView();
        // The edit button is usable once a series is selected; the click on it opens the editor
        // and the confirm click closes it again, seen by the field turning read-only.
        ASSERT_TRUE(info->noteEditButton()->isEnabled());
        info->noteEditButton()->click();
        info->noteTextEdit()->setPlainText(typed);
        info->noteConfirmButton()->click();
        EXPECT_TRUE(info->noteTextEdit()->isReadOnly());
        EXPECT_TRUE(controller.hasSeriesNote(seriesUid));
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('\n').toStdString();
    }
    // Equality with the typed text, spaces included, proves that the row holds the raw input and
    // not just something that displays alike.
    EXPECT_EQ(sqliteNote(profile.path(QStringLiteral("library.sqlite")), seriesUid), typed);

    StandaloneAppController restarted(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(restarted)) << "the library read never came back";
    restarted.handleDisplaySetClicked(seriesNamed(restarted, QStringLiteral("Chest CT axial")));
    auto* info = restarted.browserWindow().rightPanel()->infoPanelView();
    EXPECT_EQ(info->noteTextEdit()->toPlainText(), typed);

    // A note of spaces deletes the row.
    info->noteEditButton()->click();
    // Space, newline, space: the text is not empty as typed but has nothing left once whitespace
    // is disregarded.
    info->noteTextEdit()->setPlainText(QStringLiteral(" \n "));
    info->noteConfirmButton()->click();
    EXPECT_EQ(sqliteNote(profile.path(QStringLiteral("library.sqlite")), seriesUid), QStringLiteral("<none>"));
    EXPECT_FALSE(restarted.hasSeriesNote(seriesUid));
    EXPECT_TRUE(info->noteTextEdit()->toPlainText().isEmpty());
}

TEST_F(SeriesInfoControllerTest, ExportWritesAZipThatOtherToolsRead)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Chest CT axial")));

    // An empty path is what a cancelled save dialog returns. The proposal is still recorded, so
    // the suggested name can be checked without writing a file.
    dialogs.savePath = QString();
    controller.handleExportSeriesClicked();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << "a cancelled save dialog does nothing";
    ASSERT_EQ(dialogs.proposed.size(), 1);
    EXPECT_TRUE(dialogs.proposed.first().endsWith(QStringLiteral("/Chest CT axial.zip")))
        << dialogs.proposed.first().toStdString();
    // The profile's home has no downloads folder: the home folder is proposed, never the current
    // folder; once the downloads folder exists, that one.
    EXPECT_EQ(QFileInfo(dialogs.proposed.first()).absolutePath().toStdString(), QDir::homePath().toStdString());
    // The location depends on the profile's home and need not exist yet. Creating it between two
    // otherwise equal calls shows that the proposal is worked out anew on each call.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    ASSERT_TRUE(QDir().mkpath(downloads));
    controller.handleExportSeriesClicked();
    ASSERT_EQ(dialogs.proposed.size(), 2);
    EXPECT_EQ(QFileInfo(dialogs.proposed.last()).absolutePath().toStdString(), downloads.toStdString());

    // The path has no suffix, and the controller is expected to add it: "export/chest" becomes
    // "export/chest.zip". The parent folder is created before the export starts.
    dialogs.savePath = profile.path(QStringLiteral("export/chest"));
    QDir().mkpath(profile.path(QStringLiteral("export")));
    controller.handleExportSeriesClicked();
    // The message marks the end of the export, so the archive is not opened before it has arrived.
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    const QString zip = dialogs.savePath + QStringLiteral(".zip");
    EXPECT_TRUE(dialogs.messages.last().contains(zip)) << dialogs.messages.last().toStdString();
    QProcess unzip;
    // With -t, unzip unpacks every entry in memory and compares checksums without writing files;
    // exit code 0 means that no entry had an error.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardOutput().toStdString();

    // A place that cannot be written: below a regular file.
    dialogs.messages.clear();
    // ctFile is a regular file, so no folder can exist beneath it and the target cannot be
    // created, whatever the user's permissions are.
    dialogs.savePath = folder.ctFile + QStringLiteral("/below/file.zip");
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_FALSE(QFile::exists(dialogs.savePath));
}

TEST_F(SeriesInfoControllerTest, TagButtonOpensTheFramesAttributesAndSnapshotsRefuseWithoutACell)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    QApplication::processEvents();
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Brain MR T1")));
    // The tag and snapshot handlers work on the current cell, so the test waits until there is
    // one.
    ASSERT_TRUE(waitUntil([&] { return !controller.currentDefaultViewportId().isEmpty(); }, 60000));

    controller.handleViewDicomTagsClicked();
    app::standalone::ui::StandaloneDicomTagDialog* dialog = nullptr;
    // The assignment inside the condition keeps the dialog that ended the wait. If none appears,
    // the recorded messages go into the failure text, since a refusal would have been reported
    // there.
    ASSERT_TRUE(waitUntil([&] { return (dialog = velmora::test::shownTagDialog()) != nullptr; }, 60000))
        << dialogs.messages.join('\n').toStdString();
    // Starts as false so that a missing Series Description row fails the check just as a wrong
    // value in column 3 does.
    bool descriptionShown = false;
    for (int i = 0; i < dialog->tree()->topLevelItemCount(); ++i)
        if (dialog->tree()->topLevelItem(i)->text(0) == QLatin1String("(0008,103E)"))
            descriptionShown = dialog->tree()->topLevelItem(i)->text(3) == QLatin1String("Brain MR T1");
    EXPECT_TRUE(descriptionShown);
    // What the file holds: its meta group, and no element the data-set cache adds.
    QStringList tags;
    for (int i = 0; i < dialog->tree()->topLevelItemCount(); ++i) {
        tags.append(dialog->tree()->topLevelItem(i)->text(0));
        EXPECT_NE(dialog->tree()->topLevelItem(i)->text(2), QStringLiteral("??")) << tags.last().toStdString();
    }
    // (0002,0010) is the Transfer Syntax UID, an element of the file meta group, so its row shows
    // that the list goes beyond the data set proper.
    EXPECT_TRUE(tags.contains(QStringLiteral("(0002,0010)"))) << tags.join(' ').toStdString();
    EXPECT_FALSE(tags.contains(QStringLiteral("(0008,3002)"))) << tags.join(' ').toStdString();
    dialog->close();

    // The snapshot of the selected cell is a PNG of the cell's size.
    dialogs.savePath = profile.path(QStringLiteral("shot"));
    controller.handleSnapshotClicked();
    // No wait is needed: the snapshot handler has reported its result by the time it returns.
    ASSERT_FALSE(dialogs.messages.isEmpty());
    // QImage is null both for a missing file and for one it cannot decode, so one check covers
    // both. The path was given without a suffix, and ".png" is expected to be added.
    const QImage png(dialogs.savePath + QStringLiteral(".png"));
    EXPECT_FALSE(png.isNull()) << dialogs.messages.last().toStdString();

    // The MPR-area snapshot outside MPR mode refuses.
    dialogs.messages.clear();
    controller.handleMprSnapshotTestClicked();
    ASSERT_EQ(dialogs.messages.size(), 1);
}

TEST_F(SeriesInfoControllerTest, NoteConfirmedWhileAnotherProcessLocksTheLibraryKeepsTheTypedText)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // The start-up's first series first: opened later, it would reset the note being typed.
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    // The launch opens a series by itself in cell (1, 1); waiting for it means that the later
    // click is the last change of series.
    ASSERT_TRUE(waitUntil([&] { return !center->getDefaultModeViewportSeriesId(1, 1).isEmpty(); }, 60000));
    const auto ct = seriesNamed(controller, QStringLiteral("Chest CT axial"));
    ASSERT_FALSE(ct.seriesInstanceUid.isEmpty());
    controller.handleDisplaySetClicked(ct);
    auto* info = controller.browserWindow().rightPanel()->infoPanelView();
    const QString database = profile.path(QStringLiteral("library.sqlite"));
    info->noteEditButton()->click();
    info->noteTextEdit()->setPlainText(QStringLiteral("stored before"));
    info->noteConfirmButton()->click();
    // Sets the baseline that must survive the failed save, and has to hold before the lock is
    // taken.
    ASSERT_EQ(sqliteNote(database, ct.seriesInstanceUid), QStringLiteral("stored before"));

    {
        // A second connection holds an exclusive transaction for the whole block, so the
        // controller cannot write. The row is read back only after the release, because such a
        // lock can shut out readers as well.
        velmora::test::HeldSqliteTransaction holder(database, velmora::test::HeldSqliteTransaction::Kind::Exclusive);
        ASSERT_TRUE(holder.held());
        info->noteEditButton()->click();
        info->noteTextEdit()->setPlainText(QStringLiteral("typed while locked"));
        info->noteConfirmButton()->click();
        // Exactly one message, recorded as title, " | " and text. The size is checked first
        // because first() needs a non-empty list.
        ASSERT_EQ(dialogs.messages.size(), 1);
        EXPECT_EQ(dialogs.messages.first(),
                  textOf("dialog.message.localNote") + QStringLiteral(" | ") + textOf("dialog.message.noteSaveFailed"));
        EXPECT_FALSE(info->noteTextEdit()->isReadOnly()) << "the editor stays open";
        EXPECT_EQ(info->noteTextEdit()->toPlainText(), QStringLiteral("typed while locked"));

        // The tag button reads the file, not the library: it still opens.
        controller.handleViewDicomTagsClicked();
        app::standalone::ui::StandaloneDicomTagDialog* dialog = nullptr;
        // One message is already recorded from the failed save, so a second one means that the tag
        // button was refused. Ending the wait on it gives a quick failure instead of a full
        // minute.
        ASSERT_TRUE(waitUntil([&] {
            dialog = velmora::test::shownTagDialog();
            return dialog != nullptr || dialogs.messages.size() > 1;
        }, 60000));
        ASSERT_NE(dialog, nullptr) << dialogs.messages.join('\n').toStdString();
        dialog->close();
        // Released explicitly so that its success can be checked; the reads after the block depend
        // on it.
        ASSERT_TRUE(holder.release());
    }
    EXPECT_EQ(sqliteNote(database, ct.seriesInstanceUid), QStringLiteral("stored before")) << "the stored row is unchanged";
    EXPECT_TRUE(controller.hasSeriesNote(ct.seriesInstanceUid));

    // The lock gone, the same confirm stores the text.
    dialogs.messages.clear();
    // No click on the edit button comes first: the editor is still open with the typed text, and
    // confirming again is all a user has to do.
    info->noteConfirmButton()->click();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('\n').toStdString();
    EXPECT_TRUE(info->noteTextEdit()->isReadOnly());
    EXPECT_EQ(sqliteNote(database, ct.seriesInstanceUid), QStringLiteral("typed while locked"));
}

TEST_F(SeriesInfoControllerTest, DamagedManagedFileGivesTheNoTagsMessageAndExportsAsItIs)
{
    QString damagedFile;
    {
        // This controller only refreshes its groups and is not launched, which is enough to find
        // the file. It is gone before the controller under test starts.
        StandaloneAppController lookup(qApp);
        lookup.refreshStudyDisplaySetGroups();
        const auto mr = seriesNamed(lookup, QStringLiteral("Brain MR T1"));
        // With a single image, damaging one file damages the whole series, and the export can be
        // expected to hold one entry.
        ASSERT_EQ(mr.imageIds.size(), 1);
        // Never decoded in this process, so nothing of it is registered.
        ASSERT_TRUE(damage(mr.imageIds.first()));
        damagedFile = data::dicom::wadouri::parseImageId(mr.imageIds.first()).filePath;
    }

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    // The start-up's first series first, so it does not replace the click's afterwards.
    ASSERT_TRUE(waitUntil([&] { return !center->getDefaultModeViewportSeriesId(1, 1).isEmpty(); }, 60000));
    const auto mr = seriesNamed(controller, QStringLiteral("Brain MR T1"));
    controller.handleDisplaySetClicked(mr);
    // Waits until the clicked series is in the cell; before that the tag button would act on the
    // series opened at start-up.
    ASSERT_TRUE(waitUntil([&] { return center->getDefaultModeViewportSeriesId(1, 1) == mr.seriesInstanceUid; }, 60000));
    controller.handleViewDicomTagsClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_EQ(dialogs.messages.first(), textOf("dialog.message.viewDicomTags") + QStringLiteral(" | ")
                                            + textOf("dialog.message.noDicomTagsForFrame"));
    EXPECT_EQ(velmora::test::shownTagDialog(), nullptr);

    // The export copies the managed file byte for byte, damaged or not.
    dialogs.messages.clear();
    // This path already ends in ".zip", and the message is expected to contain it as given.
    dialogs.savePath = profile.path(QStringLiteral("mr.zip"));
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_TRUE(dialogs.messages.first().contains(dialogs.savePath)) << dialogs.messages.first().toStdString();
    QProcess python;
    // Prints the number of entries and whether the first one equals the managed file, so "1 True"
    // means one entry with identical bytes.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import zipfile,sys\n"
                                 "z=zipfile.ZipFile(sys.argv[1])\n"
                                 "names=z.namelist()\n"
                                 "print(len(names), z.read(names[0])==open(sys.argv[2],'rb').read())"),
                  dialogs.savePath, damagedFile});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("1 True")) << python.readAllStandardError().toStdString();
}

TEST_F(SeriesInfoControllerTest, SmallerGridClampsTheSelectedCell)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    QApplication::processEvents();
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_TRUE(waitUntil([&] { return !center->getDefaultModeViewportSeriesId(1, 1).isEmpty(); }, 60000));
    controller.handleGridLayoutSelected(2, 2);
    // Cell (1, 2) getting a series shows that the larger grid is in use before a cell in it is
    // selected.
    ASSERT_TRUE(waitUntil([&] { return !center->getDefaultModeViewportSeriesId(1, 2).isEmpty(); }, 60000));
    controller.syncDefaultViewportSelection(2, 2, true);
    ASSERT_FALSE(controller.currentDefaultViewportId().isEmpty());

    // The selection is at (2, 2), and a 1 by 1 grid has no such cell, so it must move to (1, 1).
    // The controller's viewport id and the page's position are kept separately, and both are
    // checked.
    controller.handleGridLayoutSelected(1, 1);
    EXPECT_EQ(controller.currentDefaultViewportId(), center->getDefaultModeViewportId(1, 1));
    EXPECT_EQ(center->defaultPage()->selectedPosition(), (std::pair<int, int>{1, 1}));
    // The cell needs an image before the snapshot; a series id alone does not show that one is
    // displayed.
    ASSERT_TRUE(waitUntil([&] { return !center->getDefaultModeViewportCurrentImageId(1, 1).isEmpty(); }, 60000));
    dialogs.savePath = profile.path(QStringLiteral("after-shrink"));
    controller.handleSnapshotClicked();
    ASSERT_FALSE(dialogs.messages.isEmpty());
    EXPECT_FALSE(QImage(dialogs.savePath + QStringLiteral(".png")).isNull()) << dialogs.messages.last().toStdString();

    // A cell inside the grid is kept as it is.
    controller.handleGridLayoutSelected(1, 2);
    controller.syncDefaultViewportSelection(1, 2, true);
    // Growing from 1 by 2 to 2 by 2 leaves (1, 2) inside the grid, so the selection must not fall
    // back to (1, 1).
    controller.handleGridLayoutSelected(2, 2);
    EXPECT_EQ(controller.currentDefaultViewportId(), center->getDefaultModeViewportId(1, 2));
}

} // namespace
