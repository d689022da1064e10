// A series deleted through the controller and imported again from other files with the same
// Study, Series and SOP Instance UIDs: the managed copies, and so the image ids, are the same as
// before, and the cell must show the new pixels, not images the caches kept from the deleted ones.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "series_list_rows.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStandardItemModel>

#include <functional>
#include <optional>
#include <vector>

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::DicomFile;
using velmora::test::waitUntil;
using namespace velmora::test::gl;

namespace {

constexpr int kSize = 16;
constexpr double kIntercept = -1024.0;

// Stored values base + 2 i + j at column i, row j: each voxel of a probe has its own value.
std::vector<int32_t> rampPixels(int base)
{
    std::vector<int32_t> values;
    for (int j = 0; j < kSize; ++j)
        for (int i = 0; i < kSize; ++i)
            values.push_back(base + 2 * i + j);
    return values;
}

double huAt(int base, int i, int j)
{
    return base + 2 * i + j + kIntercept;
}

// The grey a linear window gives a value (the files' window: centre 40, width 400).
int windowGrey(double value)
{
    const double centre = 40.0;
    const double width = 400.0;
    const double x = ((value - (centre - 0.5)) / (width - 1.0) + 0.5) * 255.0;
    return int(std::lround(std::clamp(x, 0.0, 255.0)));
}

// The thumbnail of the series row with the description.
QImage thumbnailOf(const StandaloneLeftPanel& left, const QString& description)
{
    return velmora::test::gl::seriesRow(left, description).data(ThumbnailRole).value<QImage>();
}

int centreGrey(const QImage& image)
{
    return image.isNull() ? -1 : qGray(image.pixel(image.width() / 2, image.height() / 2));
}

struct Probe {
    std::optional<double> value; // the cell's readout under the pointer
    int grey = -1;                // the rendered frame at the same point
};

} // namespace

TEST(LibraryReimport, DeletedSeriesImportedAgainWithTheSameUidsShowsTheNewPixels)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    velmora::test::ControllerDialogs dialogs;
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = kSize;
    options.columns = kSize;
    options.rescaleIntercept = kIntercept;
    options.seriesDescription = QStringLiteral("Reused UIDs");
    constexpr int oldBase = 1224; // 200 HU and up: bright
    constexpr int newBase = 924;  // -100 HU and up: dark
    options.pixelValues = rampPixels(oldBase);
    const std::vector<DicomFile> before = velmora::test::writeDicomSeries(profile.path(QStringLiteral("old")), options, 2);
    // The same UIDs, file for file, with other pixels.
    std::vector<DicomFile> after;
    for (const DicomFile& file : before) {
        velmora::test::DicomImageOptions again = options;
        again.pixelValues = rampPixels(newBase);
        again.studyInstanceUid = file.studyInstanceUid;
        again.seriesInstanceUid = file.seriesInstanceUid;
        again.sopInstanceUid = file.sopInstanceUid;
        again.frameOfReferenceUid = file.frameOfReferenceUid;
        again.instanceNumber = file.instanceNumber;
        again.imagePositionPatient = file.framePositions.front();
        after.push_back(velmora::test::writeDicomImage(profile.path(QStringLiteral("new")),
                                                       QFileInfo(file.path).fileName(), again));
    }
    const QString seriesUid = before.front().seriesInstanceUid;
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("old"))}),
        120000));
    // A note, so the delete asks and the answer goes through the dialog hooks.
    services::standalone::StandaloneSeriesNoteRecord note;
    note.seriesInstanceUid = seriesUid;
    note.noteText = QStringLiteral("compare with the follow-up");
    note.createdAt = note.updatedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(services::standalone::StandaloneDicomDatabase::instance().upsertSeriesNote(note));

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 800);
    ASSERT_TRUE(showAndWait(window));
    StackViewportWidget* cell = window.centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);
    const auto showsSeries = [&] {
        return cell->seriesId() == seriesUid && cell->renderViewport() && !cell->currentImageId().isEmpty()
               && cell->renderViewport()->getRenderedImageId() == cell->currentImageId();
    };
    // The start-up opens the only series in the first cell.
    ASSERT_TRUE(waitUntil(showsSeries, 60000));
    const QString shownImageId = cell->currentImageId();

    // Through the cell: the pointer over voxel (i, j) of the shown slice, the readout under it and
    // the rendered grey there.
    const auto probe = [&](const DicomFile& file, int i, int j) {
        StackViewport* viewport = cell->renderViewport();
        const QPointF at = projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, i, j));
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        Probe out;
        for (const QLabel* label : cell->segmentationOverlayWidget()->findChildren<QLabel*>()) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("^Value: (-?[0-9]+\\.[0-9]+)")).match(label->text());
            if (label->isVisibleTo(cell) && match.hasMatch())
                out.value = match.captured(1).toDouble();
        }
        const QImage frame = viewport->captureCurrentFrame();
        if (!frame.isNull() && frame.rect().contains(at.toPoint()))
            out.grey = qGray(frame.pixel(at.toPoint()));
        return out;
    };
    // The slice shown: the file whose managed copy the current image id names.
    const auto shownFile = [&](const std::vector<DicomFile>& files) -> const DicomFile& {
        const int index = std::max(0, cell->currentImageIndex());
        return files.at(size_t(std::min<int>(index, int(files.size()) - 1)));
    };
    const std::vector<std::pair<int, int>> points{{3, 5}, {12, 9}};
    for (const auto& [i, j] : points) {
        const Probe seen = probe(shownFile(before), i, j);
        ASSERT_TRUE(seen.value.has_value()) << i << "," << j;
        EXPECT_DOUBLE_EQ(*seen.value, huAt(oldBase, i, j));
        EXPECT_NEAR(seen.grey, windowGrey(huAt(oldBase, i, j)), 4);
    }
    // The row's thumbnail shows the same pixels (its middle is about voxel (8, 8)).
    ASSERT_TRUE(waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    EXPECT_NEAR(centreGrey(thumbnailOf(*window.leftPanel(), options.seriesDescription)),
                windowGrey(huAt(oldBase, 8, 8)), 6);
    saveScreenshot(window.grab().toImage(), QStringLiteral("library_reimport_before"));

    // Delete through the controller's flow: the note makes it ask; the hook answers yes.
    dialogs.answer = true;
    controller.handleDisplaySetDeleteClicked(*controller.findDisplaySetBySeriesId(seriesUid));
    ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    ASSERT_EQ(dialogs.confirmations.size(), 1);
    EXPECT_TRUE(dialogs.confirmations.first().startsWith(
        services::LanguageService::instance().text(QStringLiteral("dialog.message.deleteSeries"))));
    EXPECT_FALSE(controller.findDisplaySetBySeriesId(seriesUid).has_value());
    EXPECT_TRUE(cell->seriesId().isEmpty());

    // The other files with the same UIDs, through the controller's import.
    controller.importSelectedPaths({profile.path(QStringLiteral("new"))});
    ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil(showsSeries, 60000));
    // Same UIDs, same managed copies: the very image ids the caches held before.
    EXPECT_EQ(cell->currentImageId(), shownImageId);
    for (const auto& [i, j] : points) {
        const Probe seen = probe(shownFile(after), i, j);
        ASSERT_TRUE(seen.value.has_value()) << i << "," << j;
        EXPECT_DOUBLE_EQ(*seen.value, huAt(newBase, i, j)) << "the old pixels are still shown at " << i << "," << j;
        EXPECT_NEAR(seen.grey, windowGrey(huAt(newBase, i, j)), 4) << i << "," << j;
    }
    ASSERT_TRUE(waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    EXPECT_NEAR(centreGrey(thumbnailOf(*window.leftPanel(), options.seriesDescription)),
                windowGrey(huAt(newBase, 8, 8)), 6)
        << "the thumbnail still shows the deleted images";
    saveScreenshot(window.grab().toImage(), QStringLiteral("library_reimport_after"));
    window.close();
}
