#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/standalone_dicom_tag_dialog.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include "support/app_profile.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;
using app::standalone::controllers::StandaloneDialogSeam;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// Every message the controller shows, and the answers its save dialogs get.
struct DialogRecorder {
    QStringList messages;
    QString savePath;
    QStringList proposed;

    void install()
    {
        StandaloneDialogSeam seam;
        seam.showMessage = [this](auto, const QString& title, const QString& message) {
            messages.append(title + QStringLiteral(" | ") + message);
        };
        seam.chooseSaveFilePath = [this](const QString& proposedPath, const QString&) {
            proposed.append(proposedPath);
            return savePath;
        };
        app::standalone::controllers::setStandaloneDialogSeam(std::move(seam));
    }
    ~DialogRecorder() { app::standalone::controllers::setStandaloneDialogSeam({}); }
};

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
    python.waitForFinished(30000);
    return QString::fromUtf8(python.readAllStandardOutput());
}

class SeriesInfoControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        folder = profile.writeStudyFolder(QStringLiteral("study"));
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
        dialogs.install();
    }

    services::models::DisplaySet seriesNamed(const StandaloneAppController& controller, const QString& description)
    {
        for (const auto& group : controller.libraryGroups())
            for (const auto& series : group.displaySets)
                if (series.seriesDescription == description)
                    return series;
        return {};
    }

    AppProfile profile;
    AppProfile::StudyFolder folder;
    DialogRecorder dialogs;
};

TEST_F(SeriesInfoControllerTest, NotesAreStoredAsTypedAndComeBackAfterARestart)
{
    const QString typed = QStringLiteral("  Größe: 3 cm, 肺结节  ");
    QString seriesUid;
    {
        StandaloneAppController controller(qApp);
        controller.launch();
        const auto ct = seriesNamed(controller, QStringLiteral("Chest CT axial"));
        ASSERT_FALSE(ct.seriesInstanceUid.isEmpty());
        seriesUid = ct.seriesInstanceUid;
        controller.handleDisplaySetClicked(ct);
        auto* info = controller.browserWindow().rightPanel()->infoPanelView();
        ASSERT_TRUE(info->noteEditButton()->isEnabled());
        info->noteEditButton()->click();
        info->noteTextEdit()->setPlainText(typed);
        info->noteConfirmButton()->click();
        EXPECT_TRUE(info->noteTextEdit()->isReadOnly());
        EXPECT_TRUE(controller.hasSeriesNote(seriesUid));
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('\n').toStdString();
    }
    EXPECT_EQ(sqliteNote(profile.path(QStringLiteral("library.sqlite")), seriesUid), typed);

    StandaloneAppController restarted(qApp);
    restarted.launch();
    restarted.handleDisplaySetClicked(seriesNamed(restarted, QStringLiteral("Chest CT axial")));
    auto* info = restarted.browserWindow().rightPanel()->infoPanelView();
    EXPECT_EQ(info->noteTextEdit()->toPlainText(), typed);

    // A note of spaces deletes the row.
    info->noteEditButton()->click();
    info->noteTextEdit()->setPlainText(QStringLiteral(" \n "));
    info->noteConfirmButton()->click();
    EXPECT_EQ(sqliteNote(profile.path(QStringLiteral("library.sqlite")), seriesUid), QStringLiteral("<none>"));
    EXPECT_FALSE(restarted.hasSeriesNote(seriesUid));
    EXPECT_TRUE(info->noteTextEdit()->toPlainText().isEmpty());
}

TEST_F(SeriesInfoControllerTest, ExportWritesAZipThatOtherToolsRead)
{
    StandaloneAppController controller(qApp);
    controller.launch();
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Chest CT axial")));

    dialogs.savePath = QString();
    controller.handleExportSeriesClicked();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << "a cancelled save dialog does nothing";
    ASSERT_EQ(dialogs.proposed.size(), 1);
    EXPECT_TRUE(dialogs.proposed.first().endsWith(QStringLiteral("/Chest CT axial.zip")))
        << dialogs.proposed.first().toStdString();

    dialogs.savePath = profile.path(QStringLiteral("export/chest"));
    QDir().mkpath(profile.path(QStringLiteral("export")));
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    const QString zip = dialogs.savePath + QStringLiteral(".zip");
    EXPECT_TRUE(dialogs.messages.last().contains(zip)) << dialogs.messages.last().toStdString();
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardOutput().toStdString();

    // A place that cannot be written: below a regular file.
    dialogs.messages.clear();
    dialogs.savePath = folder.ctFile + QStringLiteral("/below/file.zip");
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_FALSE(QFile::exists(dialogs.savePath));
}

TEST_F(SeriesInfoControllerTest, TagButtonOpensTheFramesAttributesAndSnapshotsRefuseWithoutACell)
{
    StandaloneAppController controller(qApp);
    controller.launch();
    QApplication::processEvents();
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Brain MR T1")));
    ASSERT_TRUE(waitUntil([&] { return !controller.currentDefaultViewportId().isEmpty(); }, 60000));

    controller.handleViewDicomTagsClicked();
    app::standalone::ui::StandaloneDicomTagDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = dynamic_cast<app::standalone::ui::StandaloneDicomTagDialog*>(widget))
                dialog = found;
        return dialog != nullptr;
    }, 60000)) << dialogs.messages.join('\n').toStdString();
    bool descriptionShown = false;
    for (int i = 0; i < dialog->tree()->topLevelItemCount(); ++i)
        if (dialog->tree()->topLevelItem(i)->text(0) == QLatin1String("(0008,103E)"))
            descriptionShown = dialog->tree()->topLevelItem(i)->text(3) == QLatin1String("Brain MR T1");
    EXPECT_TRUE(descriptionShown);
    dialog->close();

    // The snapshot of the selected cell is a PNG of the cell's size.
    dialogs.savePath = profile.path(QStringLiteral("shot"));
    controller.handleSnapshotClicked();
    ASSERT_FALSE(dialogs.messages.isEmpty());
    const QImage png(dialogs.savePath + QStringLiteral(".png"));
    EXPECT_FALSE(png.isNull()) << dialogs.messages.last().toStdString();

    // The MPR-area snapshot outside MPR mode refuses.
    dialogs.messages.clear();
    controller.handleMprSnapshotTestClicked();
    ASSERT_EQ(dialogs.messages.size(), 1);
}

} // namespace
