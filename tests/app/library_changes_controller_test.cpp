// Deleting series and groups and importing folders through the real controller on a real
// library: the confirmation texts, what is left in the database (read back with python3's
// sqlite3) and on disk, the cells and the selection afterwards, the progress line and the
// report of files that were not imported.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/image_id.h"
#include "data/dicom/non_image_kind.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/segmentation_export.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/display_set_row_delegate.h"
#include "ui/library_task_progress_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "render/core/stack_viewport.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/measurement_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QMap>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>
#include <QTest>

#include <optional>

#include "support/app_profile.h"
#include "support/library_fixture.h"
#include "support/future_wait.h"
#include "support/study_folder_with_objects.h"
#include "support/controller_launch.h"
#include "support/held_sqlite_transaction.h"
#include "support/modal_driver.h"
#include "support/python_fixture.h"
#include "support/series_thumbnails.h"

using app::standalone::controllers::StandaloneAppController;
using services::models::DisplaySet;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// One value from the library file, read by python3's sqlite3 module.
QString sqliteScalar(const QString& database, const QString& sql, const QString& value)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\n"
                                 "c=sqlite3.connect(sys.argv[1])\n"
                                 "print(c.execute(sys.argv[2],(sys.argv[3],)).fetchone()[0])"),
                  database, sql, value});
    python.waitForFinished(30000);
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

class LibraryChangesControllerTest : public velmora::test::ThreeSeriesLibraryTest {
protected:
    DisplaySet displaySet(const StandaloneAppController& controller, int i) const
    {
        return controller.findDisplaySetBySeriesId(uid(i)).value_or(DisplaySet());
    }

    // Stored measurement records on a series' first image and a note, before the program starts.
    void addLocalData(int i, int measurements, bool note)
    {
        for (int m = 0; m < measurements; ++m)
            storeMeasurement(i, QStringLiteral("m-%1-%2").arg(i).arg(m));
        if (note) {
            auto& db = services::standalone::StandaloneDicomDatabase::instance();
            services::standalone::StandaloneSeriesNoteRecord record;
            record.seriesInstanceUid = uid(i);
            record.noteText = QStringLiteral("note %1").arg(i);
            record.createdAt = record.updatedAt = QDateTime::currentDateTime();
            ASSERT_TRUE(db.upsertSeriesNote(record));
        }
    }

    int storedRows(const QString& table, int i) const
    {
        return sqliteScalar(database(),
                            QStringLiteral("select count(*) from %1 where series_instance_uid=?").arg(table), uid(i))
            .toInt();
    }

    bool filesOnDisk(int i) const
    {
        const QString folder = services::standalone::StandaloneDicomImportService::instance().managedDicomDir()
                               + QLatin1Char('/') + series.at(i).front().studyInstanceUid + QLatin1Char('/') + uid(i);
        return QFileInfo::exists(folder);
    }

    static QString impact(int records, int notes)
    {
        const auto& language = services::LanguageService::instance();
        QStringList parts;
        if (records > 0)
            parts << language.countText(QStringLiteral("dialog.message.deleteImpact.measurementRecords"), records);
        if (notes > 0)
            parts << language.countText(QStringLiteral("dialog.message.deleteImpact.localNotes"), notes);
        return parts.join(QStringLiteral(", "));
    }

    bool waitIdle(const StandaloneAppController& controller)
    {
        return waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000);
    }
};

TEST_F(LibraryChangesControllerTest, SeriesDeleteAsksOnlyWithImpactAndRemovesRowsAndFiles)
{
    addLocalData(0, 2, true);
    addLocalData(1, 0, true);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto& language = services::LanguageService::instance();

    struct Case {
        int series;
        bool answer;
        QString impact;    // empty: no dialog
        bool deleted;
    };
    const Case cases[] = {
        {0, false, impact(2, 1), false}, // declined: nothing changes
        {0, true, impact(2, 1), true},
        {1, true, impact(0, 1), true},
        {2, true, QString(), true},      // no measurements, no note: the two-click delete suffices
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.series);
        dialogs.confirmations.clear();
        dialogs.answer = c.answer;
        controller.handleDisplaySetDeleteClicked(displaySet(controller, c.series));
        ASSERT_TRUE(waitIdle(controller));
        if (c.impact.isEmpty()) {
            EXPECT_TRUE(dialogs.confirmations.isEmpty());
        } else {
            ASSERT_EQ(dialogs.confirmations.size(), 1);
            EXPECT_EQ(dialogs.confirmations.first(),
                      language.text(QStringLiteral("dialog.message.deleteSeries")) + QStringLiteral(" | ")
                          + language.formatText(QStringLiteral("dialog.message.deleteSeriesConfirmWithImpact"),
                                                {c.impact}));
        }
        EXPECT_EQ(controller.findDisplaySetBySeriesId(c.series == 0 && !c.deleted ? uid(0) : uid(c.series))
                      .has_value(),
                  !c.deleted);
        EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), c.series) == 0, c.deleted);
        EXPECT_EQ(filesOnDisk(c.series), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(storedRows(QStringLiteral("standalone_measurements"), c.series), 0);
            EXPECT_EQ(storedRows(QStringLiteral("standalone_series_notes"), c.series), 0);
            EXPECT_FALSE(controller.hasSeriesNote(uid(c.series)));
        } else {
            EXPECT_EQ(storedRows(QStringLiteral("standalone_measurements"), c.series), 2);
            EXPECT_EQ(storedRows(QStringLiteral("standalone_series_notes"), c.series), 1);
        }
    }
    // The last series gone: nothing selected, the study list empty.
    EXPECT_FALSE(controller.currentDisplaySet().has_value());
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_TRUE(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).isEmpty());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

namespace {

void sendMouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The study list's two-click delete of the series row with that description, as the pointer does it.
void clickRowDeleteTwice(StandaloneLeftPanel& left, const QString& description)
{
    StudySeriesListWidget* list = left.seriesListWidget();
    ASSERT_NE(list, nullptr);
    QModelIndex row;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < list->model->rowCount(parent) && !row.isValid(); ++r) {
            const QModelIndex index = list->model->index(r, 0, parent);
            if (index.data(DisplaySetRowRole).toBool() && index.data(SeriesDescriptionRole).toString() == description)
                row = index;
            walk(index);
        }
    };
    walk(QModelIndex());
    ASSERT_TRUE(row.isValid()) << description.toStdString();
    list->treeView->scrollTo(row);
    const QPoint point = DisplaySetRowDelegate::buildDeleteRect(
                             DisplaySetRowDelegate::buildCardRect(list->treeView->visualRect(row), {}))
                             .center();
    QWidget* viewport = list->treeView->viewport();
    sendMouse(viewport, QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton);
    for (int click = 0; click < 2; ++click) {
        sendMouse(viewport, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
        sendMouse(viewport, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton);
    }
}

} // namespace

// A series whose only local data are segmentations is asked about too, through the program's own
// question naming how many: cancelled, its rows and label-map files stay; confirmed, they go.
TEST_F(LibraryChangesControllerTest, SeriesWithOnlySegmentationsIsAskedAboutThroughTheWindow)
{
    const QString folder = services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    QDir().mkpath(folder);
    QStringList labelmaps;
    for (int k = 0; k < 2; ++k) {
        services::segmentationExport::NiftiLabelmapExportInput labels;
        labels.path = folder + QStringLiteral("/SEG_only_%1.nii.gz").arg(k);
        labels.dimensions = {4, 4, 2};
        labels.voxels = QList<int>(32, 0);
        labels.voxels[5] = 1;
        ASSERT_TRUE(services::segmentationExport::exportNiftiLabelmap(labels));
        services::standalone::StandaloneSegmentationRecord row;
        row.segmentationId = QStringLiteral("SEG_only_%1").arg(k);
        row.studyInstanceUid = series.at(2).front().studyInstanceUid;
        row.seriesInstanceUid = uid(2);
        row.segmentListJson = QStringLiteral("[]");
        row.labelmapPath = labels.path;
        row.createdAt = row.updatedAt = QDateTime::currentDateTime();
        ASSERT_TRUE(services::standalone::StandaloneDicomDatabase::instance().upsertSegmentation(row));
        labelmaps << labels.path;
    }
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([] { return services::SegmentationService::instance().segmentations().size() == 2; }, 60000));
    controller.browserWindow().resize(1400, 900);
    controller.browserWindow().show();
    QCoreApplication::processEvents();
    // The program's own question, not the recorder's.
    app::standalone::controllers::setStandaloneDialogSeam({});
    const auto& language = services::LanguageService::instance();
    const QString question = language.formatText(
        QStringLiteral("dialog.message.deleteSeriesConfirmWithImpact"),
        {language.countText(QStringLiteral("dialog.message.deleteImpact.segmentations"), 2)});
    ASSERT_TRUE(question.contains(QLatin1Char('2')));

    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        QString asked;
        velmora::test::whenModal([&asked, confirm](QDialog& dialog) {
            if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("standaloneMessageDialogMessage")))
                asked = label->text();
            auto* button = dialog.findChild<QPushButton*>(confirm ? QStringLiteral("standaloneMessageDialogConfirmButton")
                                                                  : QStringLiteral("standaloneMessageDialogCancelButton"));
            if (button)
                button->click();
            else
                dialog.reject();
        });
        clickRowDeleteTwice(*controller.browserWindow().leftPanel(), QStringLiteral("Series 3"));
        EXPECT_EQ(asked, question);
        ASSERT_TRUE(waitIdle(controller));
        EXPECT_EQ(storedRows(QStringLiteral("standalone_segmentations"), 2), confirm ? 0 : 2);
        EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), 2), confirm ? 0 : 2);
        for (const QString& labelmap : std::as_const(labelmaps))
            EXPECT_EQ(QFileInfo::exists(labelmap), !confirm) << labelmap.toStdString();
        EXPECT_EQ(filesOnDisk(2), !confirm);
        EXPECT_EQ(controller.findDisplaySetBySeriesId(uid(2)).has_value(), !confirm);
        EXPECT_EQ(services::SegmentationService::instance().segmentations().size(), confirm ? 0 : 2);
    }
}

// A delete while another program reads the library file keeps the deleted texts in the file's log
// for now: the user is told as after such a clear, and the next delete empties the log.
TEST_F(LibraryChangesControllerTest, DeleteWhileAReaderHoldsTheFileSaysTheTracesStayUntilTheNextChance)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // Only the library and the messages are checked: off the screen, the busy bar of the task
    // kept waiting by the held file does not repaint the window many times a second meanwhile.
    controller.browserWindow().hide();
    const auto& language = services::LanguageService::instance();
    const QString told = language.text(QStringLiteral("dialog.message.deleteUnfinished"));
    const QString log = database() + QStringLiteral("-wal");
    {
        velmora::test::HeldSqliteTransaction reader(database(), velmora::test::HeldSqliteTransaction::Kind::Read);
        ASSERT_TRUE(reader.held());
        controller.handleDisplaySetDeleteClicked(displaySet(controller, 2));
        ASSERT_TRUE(waitIdle(controller));
        controller.handleDisplaySetGroupDeleteClicked({displaySet(controller, 1)});
        ASSERT_TRUE(waitIdle(controller));
        EXPECT_EQ(dialogs.messages,
                  (QStringList{language.text(QStringLiteral("dialog.message.deleteSeries")) + QStringLiteral(" | ") + told,
                               language.text(QStringLiteral("dialog.message.deleteGroup")) + QStringLiteral(" | ") + told}));
        EXPECT_GT(QFileInfo(log).size(), 0);
        ASSERT_TRUE(reader.release());
    }
    EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), 1) + storedRows(QStringLiteral("standalone_instances"), 2), 0);
    dialogs.clear();
    controller.handleDisplaySetDeleteClicked(displaySet(controller, 0));
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QFileInfo(log).size(), 0) << "the log was not emptied";
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
}

TEST_F(LibraryChangesControllerTest, GroupDeleteCountsEachSeriesOnceAndAsksWithTheTotalImpact)
{
    addLocalData(0, 2, true);
    addLocalData(1, 3, true);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto& language = services::LanguageService::instance();

    // A list repeating a series deletes it once and counts it once.
    QList<DisplaySet> list{displaySet(controller, 0), displaySet(controller, 1), displaySet(controller, 0),
                           displaySet(controller, 2)};
    controller.handleDisplaySetGroupDeleteClicked(list);
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_EQ(dialogs.confirmations.size(), 1);
    EXPECT_EQ(dialogs.confirmations.first(),
              language.text(QStringLiteral("dialog.message.deleteGroup")) + QStringLiteral(" | ")
                  + language.formatText(QStringLiteral("dialog.message.deleteGroupConfirmWithImpact"),
                                        {QStringLiteral("3"), impact(5, 2)}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), i), 0);
        EXPECT_EQ(storedRows(QStringLiteral("standalone_measurements"), i), 0);
        EXPECT_EQ(storedRows(QStringLiteral("standalone_series_notes"), i), 0);
        EXPECT_FALSE(filesOnDisk(i));
    }
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
}

TEST_F(LibraryChangesControllerTest, DeletingTheSelectedSeriesLoadsTheFirstLeftOneIntoTheSelectedCell)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // The start-up opens the first series on a later turn of the event loop.
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_NE(center, nullptr);
    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, uid(2));
    controller.handleDefaultViewportDisplaySetDropped(1, 1, uid(1));
    ASSERT_EQ(controller.currentDisplaySet()->seriesInstanceUid, uid(1));

    // A shown but unselected series: only its cell empties.
    controller.handleDisplaySetDeleteClicked(displaySet(controller, 2));
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_TRUE(center->getDefaultModeViewportSeriesId(1, 2).isEmpty());
    EXPECT_EQ(center->getDefaultModeViewportSeriesId(1, 1), uid(1));
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, uid(1));

    // The selected series: the first series left takes the selected cell.
    controller.handleDisplaySetDeleteClicked(displaySet(controller, 1));
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, uid(0));
    EXPECT_EQ(center->getDefaultModeViewportSeriesId(1, 1), uid(0));
}

// A cell emptied while it showed a colour image shows none: the top bar's Invert, disabled over the
// colour, is usable again, whichever way the cell empties (the last series deleted, the library
// cleared). It stayed disabled until another selection or image. The colour series are two RGB
// images written with pydicom.
TEST_F(LibraryChangesControllerTest, InvertIsUsableAgainOnACellEmptiedWhileItShowedColour)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    TopNavToolButton* invert = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("invert"));
    ASSERT_TRUE(center && invert);
    // Shows a new colour series in the selected cell and answers its uid.
    const auto showColourSeries = [&](const QString& name) -> QString {
        QString error;
        const QString folder = profile.path(name);
        if (!velmora::test::runPythonFixture(QStringLiteral("display_lut_files.py"), folder, &error,
                                             {QStringLiteral("rgb_no_window@0"), QStringLiteral("rgb_no_window@1")})) {
            ADD_FAILURE() << error.toStdString();
            return {};
        }
        QSet<QString> known;
        for (const auto& group : controller.libraryGroups())
            for (const auto& set : group.displaySets)
                known.insert(set.seriesInstanceUid);
        controller.importSelectedPaths({folder});
        if (!waitIdle(controller))
            return {};
        QString colour;
        for (const auto& group : controller.libraryGroups())
            for (const auto& set : group.displaySets)
                if (!known.contains(set.seriesInstanceUid))
                    colour = set.seriesInstanceUid;
        controller.handleDefaultViewportDisplaySetDropped(1, 1, colour);
        controller.syncDefaultViewportSelection(1, 1, true);
        StackViewport* view = center->defaultPage()->findViewportWidgetByRowCol(1, 1)->renderViewport();
        if (!waitUntil([&] { return view->showsColour() && !view->getRenderedImageId().isEmpty(); }, 30000))
            ADD_FAILURE() << "the colour image never showed";
        return colour;
    };

    // The last series deleted: the cell empties, no series is left to take it.
    for (int i = 0; i < 3; ++i)
        controller.handleDisplaySetDeleteClicked(displaySet(controller, i));
    ASSERT_TRUE(waitIdle(controller));
    const QString first = showColourSeries(QStringLiteral("colour-a"));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(invert->buttonEnabled()) << "nothing to invert on a colour image";
    controller.handleDisplaySetDeleteClicked(*controller.findDisplaySetBySeriesId(first));
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(center->getDefaultModeViewportSeriesId(1, 1).isEmpty());
    EXPECT_TRUE(invert->buttonEnabled()) << "after the delete";

    // The library cleared.
    ASSERT_FALSE(showColourSeries(QStringLiteral("colour-b")).isEmpty());
    ASSERT_FALSE(invert->buttonEnabled());
    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(center->getDefaultModeViewportSeriesId(1, 1).isEmpty());
    EXPECT_TRUE(invert->buttonEnabled()) << "after the clear";
}

// A drawing open in the cell of the series the user deletes (clicks or a held drag): the cell
// empties and the drawing goes with the series; no record, row or drawing of its images is left.
TEST_F(LibraryChangesControllerTest, DeletingTheShownSeriesMidDrawingLeavesNothingOfTheDrawing)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_NE(center, nullptr);
    controller.handleMeasurementToolSelected(QStringLiteral("length"));
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "dragged" : "clicked");
        ASSERT_TRUE(controller.currentDisplaySet().has_value());
        const DisplaySet shown = *controller.currentDisplaySet();
        StackViewportWidget* cell = center->defaultPage()->findViewportWidgetByRowCol(1, 1);
        ASSERT_NE(cell, nullptr);
        StackViewport* view = cell->renderViewport();
        ASSERT_TRUE(waitUntil(
            [&] {
                return cell->seriesId() == shown.seriesInstanceUid && !cell->currentImageId().isEmpty() &&
                       view->getRenderedImageId() == cell->currentImageId();
            },
            30000));
        const QPoint from(view->width() / 2 - 30, view->height() / 2 - 20);
        const QPoint to(view->width() / 2 + 30, view->height() / 2 + 20);
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
        if (!held)
            QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(view, (from + to) / 2);
        QTest::mouseMove(view, to);
        ASSERT_TRUE(render::tools::State::instance().isInteractingWithTool()) << "no drawing open";

        controller.handleDisplaySetDeleteClicked(shown);
        ASSERT_TRUE(waitIdle(controller));
        if (held)
            QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        ASSERT_FALSE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value());
        EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
        const QSet<QString> gone(shown.imageIds.cbegin(), shown.imageIds.cend());
        for (const auto& annotation : render::tools::stateManagement::getAllAnnotations())
            EXPECT_FALSE(gone.contains(annotation->referencedImageId)) << "a drawing of a deleted image";
        for (const auto& record : services::MeasurementService::instance().data().records)
            EXPECT_FALSE(gone.contains(record.annotationData.referencedImageId)) << "a record of a deleted image";
        EXPECT_EQ(sqliteScalar(database(), QStringLiteral("select count(*) from standalone_measurements where id<>?"),
                               QStringLiteral("-"))
                      .toStdString(),
                  "0");
    }
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// A note saved on the selected series after its delete went through on the pool, before the delete
// came back: it goes with the series, in the file as in memory, and the next series opened does
// not take it.
TEST_F(LibraryChangesControllerTest, ANoteSavedWhileItsSeriesIsBeingDeletedGoesWithTheSeries)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    const QString deleted = controller.currentDisplaySet()->seriesInstanceUid;
    int index = -1;
    for (int i = 0; i < 3; ++i)
        index = uid(i) == deleted ? i : index;
    ASSERT_GE(index, 0);

    controller.handleDisplaySetDeleteClicked(*controller.currentDisplaySet());
    // The library's tasks run in order: once this one has run, the delete's rows are gone, while
    // its completion still waits for this thread's event loop.
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_EQ(storedRows(QStringLiteral("standalone_instances"), index), 0);
    ASSERT_EQ(controller.currentDisplaySet()->seriesInstanceUid, deleted) << "the delete came back already";
    controller.handleSeriesNoteChanged(QStringLiteral("written during the delete"));
    ASSERT_TRUE(waitIdle(controller));

    EXPECT_EQ(storedRows(QStringLiteral("standalone_series_notes"), index), 0) << "the note outlived its series";
    EXPECT_FALSE(controller.hasSeriesNote(deleted));
    ASSERT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_NE(controller.currentDisplaySet()->seriesInstanceUid, deleted);
    EXPECT_FALSE(controller.hasSeriesNote(controller.currentDisplaySet()->seriesInstanceUid));
    EXPECT_EQ(sqliteScalar(database(), QStringLiteral("select count(*) from standalone_series_notes where series_instance_uid<>?"),
                           QStringLiteral("-")),
              QStringLiteral("0"));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// The same for a clear of the local data: a note saved after the clear has run on the pool, before
// it came back, does not stay in the emptied library.
TEST_F(LibraryChangesControllerTest, ANoteSavedWhileTheLibraryIsClearedGoesWithIt)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    const QString shown = controller.currentDisplaySet()->seriesInstanceUid;
    dialogs.answer = true;
    controller.handleStorageClearClicked();
    ASSERT_TRUE(controller.isStorageClearPending());
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller.isStorageClearPending()) << "the clear came back already";
    controller.handleSeriesNoteChanged(QStringLiteral("written during the clear"));
    ASSERT_TRUE(waitIdle(controller));

    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_FALSE(controller.hasSeriesNote(shown));
    EXPECT_EQ(sqliteScalar(database(), QStringLiteral("select count(*) from standalone_series_notes where series_instance_uid<>?"),
                           QStringLiteral("-")),
              QStringLiteral("0"))
        << "the note outlived the clear";
}

// The series shown in two cells, a drawing half made in the second, unselected one when the series
// is deleted: the delete runs on the pool while the drawing goes on, then comes back. Both cells
// empty, the drawing ends with no record (in memory or in the file), and the cells show what a
// click on the next series would show.
TEST_F(LibraryChangesControllerTest, DeletingASeriesShownInTwoCellsMidDrawingInTheSecondLeavesNothing)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_NE(center, nullptr);
    const DisplaySet shown = displaySet(controller, 1);
    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, shown.seriesInstanceUid);
    controller.handleDefaultViewportDisplaySetDropped(1, 1, shown.seriesInstanceUid);
    ASSERT_EQ(controller.currentDisplaySet()->seriesInstanceUid, shown.seriesInstanceUid);
    controller.handleMeasurementToolSelected(QStringLiteral("length"));

    StackViewportWidget* second = center->defaultPage()->findViewportWidgetByRowCol(1, 2);
    ASSERT_NE(second, nullptr);
    StackViewport* view = second->renderViewport();
    ASSERT_TRUE(waitUntil(
        [&] {
            return second->seriesId() == shown.seriesInstanceUid && !second->currentImageId().isEmpty() &&
                   view->getRenderedImageId() == second->currentImageId();
        },
        30000));
    const QPoint from(view->width() / 2 - 30, view->height() / 2 - 20);
    const QPoint to(view->width() / 2 + 30, view->height() / 2 + 20);
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(view, (from + to) / 2);
    ASSERT_TRUE(render::tools::State::instance().isInteractingWithTool()) << "no drawing open in the second cell";

    controller.handleDisplaySetDeleteClicked(shown);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_EQ(storedRows(QStringLiteral("standalone_instances"), 1), 0);
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value()) << "the delete came back already";
    // The drawing goes on over the gone files until the delete comes back (sent straight to the view:
    // a posted event let through now would run the delete's completion).
    sendMouse(view, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value()) << "the delete came back mid-drawing";
    ASSERT_TRUE(render::tools::State::instance().isInteractingWithTool());
    ASSERT_TRUE(waitIdle(controller));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
    // The press selected the second cell: the first series left goes there, the other cell empties.
    ASSERT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, uid(0));
    EXPECT_EQ(center->getDefaultModeViewportSeriesId(1, 2), uid(0));
    EXPECT_TRUE(center->getDefaultModeViewportSeriesId(1, 1).isEmpty());
    const QSet<QString> gone(shown.imageIds.cbegin(), shown.imageIds.cend());
    for (const auto& annotation : render::tools::stateManagement::getAllAnnotations())
        EXPECT_FALSE(gone.contains(annotation->referencedImageId)) << "a drawing of a deleted image";
    for (const auto& record : services::MeasurementService::instance().data().records)
        EXPECT_FALSE(gone.contains(record.annotationData.referencedImageId)) << "a record of a deleted image";
    EXPECT_EQ(sqliteScalar(database(), QStringLiteral("select count(*) from standalone_measurements where id<>?"),
                           QStringLiteral("-"))
                  .toStdString(),
              "0");
    EXPECT_FALSE(filesOnDisk(1));
    for (const int kept : {0, 2}) {
        EXPECT_GT(storedRows(QStringLiteral("standalone_instances"), kept), 0);
        EXPECT_TRUE(filesOnDisk(kept));
    }
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// A length on the shown image while a clear of the local data runs: finished after the clear has
// run on the pool, before it came back, or begun before it and held across it. Its record goes
// with the clear, in the file as in memory, and the drawing ends.
TEST_F(LibraryChangesControllerTest, AMeasurementDrawnWhileTheLibraryIsClearedGoesWithIt)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held across the clear" : "finished in the clear");
        if (held) {
            // The first case cleared the library: it is filled again from the same files.
            ASSERT_TRUE(velmora::test::waitForFuture(
                services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path("in")}), 120000));
        }
        StandaloneAppController controller(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
        CenterViewPanel* center = controller.browserWindow().centerViewPanel();
        ASSERT_NE(center, nullptr);
        controller.handleMeasurementToolSelected(QStringLiteral("length"));
        StackViewportWidget* cell = center->defaultPage()->findViewportWidgetByRowCol(1, 1);
        ASSERT_NE(cell, nullptr);
        StackViewport* view = cell->renderViewport();
        ASSERT_TRUE(waitUntil(
            [&] { return !cell->currentImageId().isEmpty() && view->getRenderedImageId() == cell->currentImageId(); },
            30000));
        const QPoint from(view->width() / 2 - 30, view->height() / 2 - 20);
        const QPoint to(view->width() / 2 + 30, view->height() / 2 + 20);
        if (held) {
            QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
            QTest::mouseMove(view, (from + to) / 2);
            ASSERT_TRUE(render::tools::State::instance().isInteractingWithTool()) << "no drawing open";
        }

        dialogs.answer = true;
        controller.handleStorageClearClicked();
        ASSERT_TRUE(controller.isStorageClearPending());
        services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
        ASSERT_TRUE(controller.isStorageClearPending()) << "the clear came back already";
        // Sent straight to the view: a posted event let through now would run the clear's completion.
        if (held) {
            sendMouse(view, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        } else {
            sendMouse(view, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
            sendMouse(view, QEvent::MouseButtonRelease, from, Qt::LeftButton, Qt::NoButton);
            sendMouse(view, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::NoButton);
            sendMouse(view, QEvent::MouseMove, to, Qt::NoButton, Qt::NoButton);
            sendMouse(view, QEvent::MouseButtonPress, to, Qt::LeftButton, Qt::LeftButton);
            sendMouse(view, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
            ASSERT_TRUE(controller.isStorageClearPending()) << "the clear came back mid-drawing";
            ASSERT_FALSE(render::tools::stateManagement::getAllAnnotations().empty()) << "no length drawn";
        }
        ASSERT_TRUE(waitIdle(controller));
        if (held)
            QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }

        EXPECT_TRUE(controller.libraryGroups().isEmpty());
        EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
        EXPECT_TRUE(render::tools::stateManagement::getAllAnnotations().empty());
        EXPECT_TRUE(services::MeasurementService::instance().data().records.isEmpty());
        EXPECT_EQ(sqliteScalar(database(), QStringLiteral("select count(*) from standalone_measurements where id<>?"),
                               QStringLiteral("-"))
                      .toStdString(),
                  "0")
            << "the record outlived the clear";
    }
}

// Cine plays the deleted series in two cells, the selected one and another: once the delete is
// back the other cell is empty and still, the selected one shows the first series left as a click
// on it would, and the playback that goes on touches no image of the deleted series.
TEST_F(LibraryChangesControllerTest, DeletingASeriesWhileCinePlaysItLeavesNoPlaybackOfIt)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_NE(center, nullptr);
    const DisplaySet shown = displaySet(controller, 1);
    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, shown.seriesInstanceUid);
    controller.handleDefaultViewportDisplaySetDropped(1, 1, shown.seriesInstanceUid);
    ASSERT_EQ(controller.currentDisplaySet()->seriesInstanceUid, shown.seriesInstanceUid);
    QList<StackViewportWidget*> cells;
    for (const int column : {1, 2}) {
        StackViewportWidget* cell = center->defaultPage()->findViewportWidgetByRowCol(1, column);
        ASSERT_NE(cell, nullptr);
        ASSERT_TRUE(waitUntil(
            [&] {
                return cell->seriesId() == shown.seriesInstanceUid && !cell->currentImageId().isEmpty()
                       && cell->renderViewport()->getRenderedImageId() == cell->currentImageId();
            },
            30000));
        cell->play(60);
        ASSERT_TRUE(cell->isPlaying());
        cells.append(cell);
    }
    const QSet<QString> gone(shown.imageIds.cbegin(), shown.imageIds.cend());
    // Both cells step through the series before it goes.
    for (StackViewportWidget* cell : cells) {
        const QString first = cell->currentImageId();
        ASSERT_TRUE(waitUntil([&] { return cell->currentImageId() != first; }, 30000)) << "the cine does not play";
    }

    controller.handleDisplaySetDeleteClicked(shown);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value()) << "the delete came back already";
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_FALSE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value());

    StackViewportWidget* selected = cells.at(0);
    StackViewportWidget* other = cells.at(1);
    EXPECT_TRUE(other->seriesId().isEmpty());
    EXPECT_FALSE(other->isPlaying()) << "an empty cell still plays";
    EXPECT_TRUE(other->currentImageId().isEmpty());
    ASSERT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, uid(0));
    EXPECT_EQ(selected->seriesId(), uid(0));
    const DisplaySet next = displaySet(controller, 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return next.imageIds.contains(selected->currentImageId())
                   && selected->renderViewport()->getRenderedImageId() == selected->currentImageId();
        },
        30000))
        << "the selected cell does not show the first series left";
    // Whatever goes on playing plays the series left: a step of it later shows none of the deleted images.
    if (selected->isPlaying()) {
        const QString at = selected->currentImageId();
        ASSERT_TRUE(waitUntil([&] { return selected->currentImageId() != at; }, 30000));
    }
    EXPECT_FALSE(gone.contains(selected->currentImageId()));
    EXPECT_FALSE(gone.contains(selected->renderViewport()->getRenderedImageId()));
    for (StackViewportWidget* cell : cells)
        cell->pause();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// A series deleted while the thumbnails are being made, its own among them: the delete goes
// through on the pool and comes back, the thumbnail of the gone series fails quietly, and the
// thumbnails of the series left are all made; nothing stays rendering.
TEST_F(LibraryChangesControllerTest, DeletingASeriesWhileTheThumbnailsAreMadeLeavesTheOthersMade)
{
    velmora::test::SeriesThumbnails thumbnails(true);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(controller.isRenderingThumbnails()) << "no thumbnail under way";
    const DisplaySet gone = displaySet(controller, 1);
    controller.handleDisplaySetDeleteClicked(gone);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(gone.seriesInstanceUid).has_value()) << "the delete came back already";
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(waitUntil([&] { return !controller.isRenderingThumbnails(); }, 120000)) << "a thumbnail never ended";

    QStandardItemModel* model = controller.browserWindow().leftPanel()->seriesListWidget()->model;
    QStringList made;
    int rows = 0;
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        for (int r = 0; r < model->rowCount(group); ++r) {
            const QModelIndex row = model->index(r, 0, group);
            if (!row.data(DisplaySetRowRole).toBool())
                continue;
            ++rows;
            if (!row.data(ThumbnailRole).value<QImage>().isNull())
                made << row.data(SeriesDescriptionRole).toString();
        }
    }
    EXPECT_EQ(rows, 2);
    made.sort();
    EXPECT_EQ(made, (QStringList{QStringLiteral("Series 1"), QStringLiteral("Series 3")}));
    EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), 1), 0);
    EXPECT_FALSE(filesOnDisk(1));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// The export of a series asked for while its delete has gone through on the pool but not come back
// (the series still listed and selected): no file is written, the export says it found nothing, and
// the delete then takes the series; the other series keep their rows and files.
TEST_F(LibraryChangesControllerTest, AnExportAskedWhileItsSeriesIsBeingDeletedWritesNoFile)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    const DisplaySet shown = *controller.currentDisplaySet();
    int index = -1;
    for (int i = 0; i < 3; ++i)
        index = uid(i) == shown.seriesInstanceUid ? i : index;
    ASSERT_GE(index, 0);
    const QString zip = profile.path(QStringLiteral("export.zip"));
    dialogs.savePath = zip;

    controller.handleDisplaySetDeleteClicked(shown);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value()) << "the delete came back already";
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 120000)) << "the export never came back";

    ASSERT_FALSE(controller.findDisplaySetBySeriesId(shown.seriesInstanceUid).has_value());
    EXPECT_EQ(storedRows(QStringLiteral("standalone_instances"), index), 0);
    EXPECT_FALSE(filesOnDisk(index));
    EXPECT_FALSE(QFileInfo::exists(zip)) << "a file was written for a deleted series";
    EXPECT_EQ(dialogs.messages,
              QStringList{services::LanguageService::instance().text(QStringLiteral("dialog.message.exportSeries"))
                          + QStringLiteral(" | ")
                          + services::LanguageService::instance().text(
                              QStringLiteral("dialog.exportSeries.error.noExportableDicomFiles"))});
    for (int i = 0; i < 3; ++i) {
        if (i == index)
            continue;
        EXPECT_GT(storedRows(QStringLiteral("standalone_instances"), i), 0);
        EXPECT_TRUE(filesOnDisk(i));
    }
}

// The series columns of a measurement's record come from its file when it can be read; a file
// gone from the disk leaves the library's columns instead of throwing out of the record's write.
TEST_F(LibraryChangesControllerTest, MeasurementContextOfAFileGoneFromTheDiskComesFromTheLibrary)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const DisplaySet shown = displaySet(controller, 1);
    ASSERT_GE(shown.imageIds.size(), 2);
    const QString imageId = shown.imageIds.at(1);
    ASSERT_TRUE(QFile::remove(data::dicom::wadouri::parseImageId(imageId).filePath));
    StandaloneAppController::evictImagesFromCaches({imageId}, {});
    ::standalone::services::models::MeasurementInstanceData context;
    EXPECT_NO_THROW(context = controller.resolveMeasurementImageContext(imageId));
    EXPECT_EQ(context.seriesNumber, 2);
    EXPECT_EQ(context.seriesDescription, QStringLiteral("Series 2"));
    EXPECT_EQ(context.instanceNumber, 2);
}

TEST_F(LibraryChangesControllerTest, FailedDeleteWarnsAndKeepsEverything)
{
    addLocalData(0, 1, false);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // Only the library and the messages are checked: off the screen, the busy bar of the task
    // kept waiting by the held file does not repaint the window many times a second meanwhile.
    controller.browserWindow().hide();
    const QString name = QStringLiteral("delete-locker");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database());
        ASSERT_TRUE(db.open());
        QSqlQuery lock(db);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
        ASSERT_TRUE(lock.exec(QStringLiteral("DELETE FROM standalone_pending_files")));
        controller.handleDisplaySetDeleteClicked(displaySet(controller, 0));
        ASSERT_TRUE(waitIdle(controller));
        lock.exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages.first().endsWith(
        services::LanguageService::instance().text(QStringLiteral("dialog.message.deleteFailed"))));
    EXPECT_TRUE(controller.findDisplaySetBySeriesId(uid(0)).has_value());
    EXPECT_EQ(storedRows(QStringLiteral("standalone_measurements"), 0), 1);
    EXPECT_TRUE(filesOnDisk(0));
}

TEST_F(LibraryChangesControllerTest, ImportShowsProgressAndReportsWhatWasNotImported)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.browserWindow().show();
    LibraryTaskProgressWidget* progress = controller.browserWindow().leftPanel()->libraryTaskProgressWidget();
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isVisible());

    const QString folder = profile.path(QStringLiteral("more"));
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.seriesDescription = QStringLiteral("Added");
    velmora::test::writeDicomSeries(folder, options, 3);
    QFile text(folder + QStringLiteral("/readme.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not DICOM\n");
    text.close();

    // A delete asked for while the import runs waits its turn.
    int shownWhileRunning = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (progress->isVisible())
            ++shownWhileRunning;
    });
    probe.start(1);
    controller.importSelectedPaths({folder});
    EXPECT_TRUE(progress->isVisible());
    controller.handleDisplaySetDeleteClicked(displaySet(controller, 2));
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 2);
    EXPECT_TRUE(progress->textLabel()->text().contains(services::LanguageService::instance().formatText(
        QStringLiteral("left.libraryTask.moreWaiting"), {QStringLiteral("1")})))
        << progress->textLabel()->text().toStdString();
    ASSERT_TRUE(waitIdle(controller));
    probe.stop();
    EXPECT_GT(shownWhileRunning, 0);
    EXPECT_FALSE(progress->isVisible());

    ASSERT_EQ(dialogs.messages.size(), 1);
    const QString report = dialogs.messages.first();
    const auto& language = services::LanguageService::instance();
    EXPECT_TRUE(report.startsWith(language.text(QStringLiteral("dialog.message.importIncomplete"))));
    EXPECT_TRUE(report.contains(language.formatText(QStringLiteral("dialog.message.importReport"),
                                                    {QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("1")})))
        << report.toStdString();
    const QString notDicomFile = language.text(QStringLiteral("dialog.message.importRowReason.refused.notDicomFile"));
    EXPECT_TRUE(report.contains(
        language.countText(QStringLiteral("dialog.message.importReason.refused"), 1).arg(notDicomFile)));
    EXPECT_TRUE(report.contains(folder + QStringLiteral("/readme.txt — ") + notDicomFile));

    // The import went in first, the delete after: the list ends with the new series, without series 3.
    bool added = false;
    for (const auto& group : controller.libraryGroups())
        for (const auto& set : group.displaySets)
            added = added || set.seriesDescription == QStringLiteral("Added");
    EXPECT_TRUE(added);
    EXPECT_FALSE(controller.findDisplaySetBySeriesId(uid(2)).has_value());
}

// A real study folder through the window: the CT series comes in and opens, every report, plan,
// waveform and document is named in the report by what it is, and the program goes on.
TEST_F(LibraryChangesControllerTest, StudyFolderImportsItsSeriesAndNamesEveryObjectWithoutAnImage)
{
    QString error;
    const QList<velmora::test::StudyFolderEntry> entries =
        velmora::test::writeStudyFolderWithObjects(profile.path(QStringLiteral("study")), &error);
    ASSERT_FALSE(entries.isEmpty()) << error.toStdString();
    StandaloneAppController controller(qApp);
    controller.launch();
    controller.browserWindow().show();
    controller.importSelectedPaths({profile.path(QStringLiteral("study"))});
    ASSERT_TRUE(waitIdle(controller));

    ASSERT_EQ(dialogs.messages.size(), 1);
    const QString report = dialogs.messages.first();
    const auto& language = services::LanguageService::instance();
    EXPECT_TRUE(report.contains(language.formatText(
        QStringLiteral("dialog.message.importReport"),
        {QStringLiteral("3"), QString::number(entries.size()), QString::number(entries.size() - 3)})))
        << report.toStdString();
    QMap<QString, int> perKind;
    int refused = 0;
    for (const auto& entry : entries) {
        if (entry.outcome == QLatin1String("noimage"))
            ++perKind[entry.kind];
        refused += entry.outcome == QLatin1String("refused") ? 1 : 0;
    }
    ASSERT_GE(perKind.size(), 8);
    for (auto it = perKind.cbegin(); it != perKind.cend(); ++it) {
        const QString what = language.text(QStringLiteral("dialog.message.objectKind.") + it.key());
        EXPECT_FALSE(what.startsWith(QStringLiteral("dialog."))) << it.key().toStdString() << " has no text";
        EXPECT_TRUE(report.contains(QStringLiteral("• ")
                                    + language.countText(QStringLiteral("dialog.message.importReason.noImage"),
                                                         it.value())
                                          .arg(what)))
            << it.key().toStdString() << "\n" << report.toStdString();
    }
    // Each refused file is named with its own fault: none is left as "not DICOM or damaged".
    const QString notDicom = language.text(QStringLiteral("dialog.message.importRowReason.notDicom"));
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(report.contains(QStringLiteral(" — ") + notDicom)) << report.toStdString();
    for (const auto& entry : entries)
        if (entry.path.endsWith(QLatin1String("/bad/truncated.dcm")))
            EXPECT_TRUE(report.contains(
                entry.path + QStringLiteral(" — ")
                + language.text(QStringLiteral("dialog.message.importRowReason.refused.cutShort"))))
                << report.toStdString();
    // Each listed file without an image is named by what it holds.
    for (const auto& entry : entries)
        for (const QString& line : report.split(QLatin1Char('\n')))
            if (line.startsWith(entry.path + QLatin1Char(' ')) && entry.outcome == QLatin1String("noimage"))
                EXPECT_EQ(line, entry.path + QStringLiteral(" — ")
                                    + language.text(QStringLiteral("dialog.message.objectKind.") + entry.kind))
                    << line.toStdString();

    // The CT series is listed beside the library's three and opens.
    std::optional<DisplaySet> ct;
    for (const auto& group : controller.libraryGroups())
        for (const auto& set : group.displaySets)
            if (set.seriesInstanceUid != uid(0) && set.seriesInstanceUid != uid(1) && set.seriesInstanceUid != uid(2))
                ct = set;
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(ct->imageIds.size(), 3);
    EXPECT_TRUE(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).size() >= 4);
    controller.handleDisplaySetClicked(*ct);
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_TRUE(waitUntil([&] {
        return center->getDefaultModeViewportSeriesId(1, 1) == ct->seriesInstanceUid
               && !center->getDefaultModeViewportCurrentImageId(1, 1).isEmpty();
    }, 60000));
    EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
}

// Stored images replaced by files of the same SOP Instance UID with other pixels in a later import
// are told, also when nothing failed; two files of one instance with other pixels in one folder are
// both named, the one not stored with the one kept. A byte-equal twin replaces nothing and tells
// nothing.
struct ReplaceCase {
    const char* name;
    bool otherPixels;   // the second file of each instance has other pixels (and another series)
    bool twoImports;    // the second files come in a later import, else beside the first ones
    bool withFailure;   // a text file beside them, so the report lists a failure too
};

class ImportReplaceReportTest : public LibraryChangesControllerTest,
                                public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ImportReplaceReportTest, TheReportSaysWhichStoredImagesWereReplacedOrKept)
{
    const ReplaceCase& c = GetParam();
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const int instances = 10;
    const QString first = profile.path(QStringLiteral("pairs/first"));
    const QString second = c.twoImports ? profile.path(QStringLiteral("later")) : first;
    const QString study = velmora::test::generateUid();
    const QString otherSeries = velmora::test::generateUid();
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 8;
    options.columns = 8;
    options.studyInstanceUid = study;
    options.seriesInstanceUid = velmora::test::generateUid();
    for (int i = 0; i < instances; ++i) {
        options.sopInstanceUid = velmora::test::generateUid();
        options.instanceNumber = i + 1;
        options.patternSeed = i;
        const auto original = velmora::test::writeDicomImage(first, QStringLiteral("a%1.dcm").arg(i), options);
        const QString twin = second + QStringLiteral("/b%1.dcm").arg(i);
        if (c.otherPixels) {
            velmora::test::DicomImageOptions other = options;
            other.seriesInstanceUid = otherSeries;
            other.patternSeed = 100 + i;
            velmora::test::writeDicomImage(second, QFileInfo(twin).fileName(), other);
        } else {
            ASSERT_TRUE(QDir().mkpath(second));
            ASSERT_TRUE(QFile::copy(original.path, twin));
        }
    }
    if (c.withFailure) {
        QFile text(second + QStringLiteral("/readme.txt"));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not DICOM\n");
    }
    if (c.twoImports) {
        controller.importSelectedPaths({first});
        ASSERT_TRUE(waitIdle(controller));
        ASSERT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
    }
    controller.importSelectedPaths({second});
    ASSERT_TRUE(waitIdle(controller));

    const auto& language = services::LanguageService::instance();
    const QString replaced = language.countText(QStringLiteral("dialog.message.importReplaced"), instances);
    // In one import, the later file of an instance with other pixels is not stored.
    const bool laterRefused = c.otherPixels && !c.twoImports;
    const int scanned = (c.twoImports ? instances : 2 * instances) + (c.withFailure ? 1 : 0);
    const int imported = c.twoImports || laterRefused ? instances : 2 * instances;
    const QString counts = language.formatText(
        QStringLiteral("dialog.message.importReport"),
        {QString::number(imported), QString::number(scanned), QString::number(scanned - imported)});
    if (!c.withFailure && !c.otherPixels) {
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
    } else {
        ASSERT_EQ(dialogs.messages.size(), 1);
        const QString report = dialogs.messages.first();
        EXPECT_EQ(report.contains(replaced), c.otherPixels && c.twoImports) << report.toStdString();
        EXPECT_EQ(report.contains(counts), scanned > imported) << report.toStdString();
        if (!c.withFailure && c.twoImports)
            EXPECT_EQ(report.toStdString(),
                      (language.text(QStringLiteral("dialog.message.importTitle")) + QStringLiteral(" | ") + replaced)
                          .toStdString());
        if (laterRefused) {
            // Each pair is named: the file not stored, with the one kept.
            EXPECT_TRUE(report.contains(
                language.countText(QStringLiteral("dialog.message.importReason.duplicateSop"), instances)));
            const QString row = language.text(QStringLiteral("dialog.message.importRowReason.duplicateSop"));
            for (int i = 0; i < instances; ++i) {
                const QString a = first + QStringLiteral("/a%1.dcm").arg(i);
                const QString b = second + QStringLiteral("/b%1.dcm").arg(i);
                EXPECT_NE(report.contains(b + QStringLiteral(" — ") + row.arg(a)),
                          report.contains(a + QStringLiteral(" — ") + row.arg(b)))
                    << report.toStdString();
            }
        }
    }
    // One row per instance, every one in the series of the file that won.
    int rows = 0;
    for (const auto& group : controller.libraryGroups())
        for (const auto& set : group.displaySets)
            if (set.studyInstanceUid == study)
                rows += int(set.imageIds.size());
    EXPECT_EQ(rows, instances);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportReplaceReportTest,
                         ::testing::Values(ReplaceCase{"pairsInOneFolder", true, false, false},
                                           ReplaceCase{"pairsInOneFolderBesideAFailure", true, false, true},
                                           ReplaceCase{"otherPixelsInALaterImport", true, true, false},
                                           ReplaceCase{"otherPixelsInALaterImportBesideAFailure", true, true, true},
                                           ReplaceCase{"twinsInOneFolder", false, false, false},
                                           ReplaceCase{"twinsInALaterImport", false, true, false},
                                           ReplaceCase{"twinsBesideAFailure", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryChangesControllerTest, CancelledImportStopsAndASecondImportCompletesIt)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const QString folder = profile.path(QStringLiteral("many"));
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 8;
    options.columns = 8;
    const auto files = velmora::test::writeDicomSeries(folder, options, 40);

    // The import waits behind a delete; Cancel stops it before its first file. The library's
    // queue is held until then, so neither has started whatever the machine's pace.
    auto gate = std::make_shared<QSemaphore>();
    const auto openGate = qScopeGuard([gate] { gate->release(); });
    const QFuture<bool> held = services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder(
        [gate] {
            gate->acquire();
            return true;
        });
    controller.handleDisplaySetDeleteClicked(displaySet(controller, 0));
    controller.importSelectedPaths({folder});
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 2);
    controller.cancelLibraryImport();
    gate->release();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(held.isFinished());
    EXPECT_EQ(sqliteScalar(database(),
                           QStringLiteral("select count(*) from standalone_instances where series_instance_uid=?"),
                           files.front().seriesInstanceUid)
                  .toInt(),
              0);
    EXPECT_FALSE(controller.findDisplaySetBySeriesId(uid(0)).has_value());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();

    controller.importSelectedPaths({folder});
    ASSERT_TRUE(waitIdle(controller));
    const auto added = controller.findDisplaySetBySeriesId(files.front().seriesInstanceUid);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->imageIds.size(), 40);
}

} // namespace
