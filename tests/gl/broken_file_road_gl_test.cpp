// A user's road over a series with one broken file: listed, opened in a cell of the real grid,
// scrolled over and pointed at, while the program keeps running.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "data/dicom/image_id.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_playback_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_right_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QSlider>

#include "gl_test_support.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// Keeps the first half of the file: the header is whole, the pixel data cut short.
bool truncate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    return file.resize(file.size() / 2);
}

bool overwriteWithGarbage(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray bytes(4096, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + 7) & 0xff);
    return file.write(bytes) == bytes.size();
}

void hover(QWidget* widget, QPoint at)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// Closes the tag dialog shown; whether there was one.
int closeTagDialogs()
{
    if (auto* dialog = velmora::test::shownTagDialog()) {
        dialog->close();
        return 1;
    }
    return 0;
}

// Lets queued loads, their failures and the render passes run for a while.
void settle()
{
    for (int i = 0; i < 50; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

TEST(BrokenFileRoad, SeriesWithBrokenFilesIsListedShownAndScrolledOver)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
    ct.seriesDescription = QStringLiteral("Broken inside");
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("in")), ct, 4);
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));

    velmora::test::ControllerDialogs dialogs;
    QStringList& messages = dialogs.messages;

    // The library's managed copies break after the import: image 2 cut short, image 3 garbage.
    QList<QString> imageIds;
    {
        StandaloneAppController lookup(qApp);
        lookup.refreshStudyDisplaySetGroups();
        ASSERT_EQ(lookup.libraryGroups().size(), 1);
        imageIds = lookup.libraryGroups().first().displaySets.first().imageIds;
    }
    ASSERT_EQ(imageIds.size(), 4);
    ASSERT_TRUE(truncate(data::dicom::wadouri::parseImageId(imageIds.at(1)).filePath));
    ASSERT_TRUE(overwriteWithGarbage(data::dicom::wadouri::parseImageId(imageIds.at(2)).filePath));

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 800);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    EXPECT_EQ(velmora::test::shownSeries(*window.leftPanel()), QStringList{QStringLiteral("Broken inside #1")});

    controller.handleDisplaySetClicked(controller.libraryGroups().first().displaySets.first());
    DefaultModeView* page = window.centerViewPanel()->defaultPage();
    StackViewportWidget* cell = page->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);
    const auto renderedAt = [&](int index) {
        return cell->currentImageIndex() == index && cell->renderViewport()
               && cell->renderViewport()->getRenderedImageId() == imageIds.at(index);
    };
    ASSERT_TRUE(waitUntil([&] { return renderedAt(0); }, 60000));

    // Over the cut-short image with the playback bar, then the garbage one with the shortcut.
    const QPoint middle(cell->renderViewport()->width() / 2, cell->renderViewport()->height() / 2);
    window.centerViewPanel()->playbackBar()->frameSliderWidget()->setValue(1);
    ASSERT_TRUE(waitUntil([&] { return cell->currentImageIndex() == 1; }, 60000));
    settle();
    hover(cell->renderViewport(), middle);
    controller.refreshRightPanelInformation();
    // The tag button answers each broken frame, with its tags or the message that it has none.
    int answers = 0;
    const auto pressTags = [&] {
        const qsizetype before = messages.size();
        controller.handleViewDicomTagsClicked();
        int dialogs = 0;
        EXPECT_TRUE(waitUntil([&] {
            dialogs += closeTagDialogs();
            return dialogs > 0 || messages.size() > before;
        }, 60000));
        answers += dialogs + int(messages.size() - before);
    };
    pressTags();
    controller.jumpCurrentViewportByShortcut(1);
    ASSERT_TRUE(waitUntil([&] { return cell->currentImageIndex() == 2; }, 60000));
    settle();
    hover(cell->renderViewport(), middle + QPoint(7, 5));
    pressTags();
    EXPECT_EQ(answers, 2);
    // The garbage file has no tags at all.
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last(), services::LanguageService::instance().text(QStringLiteral("dialog.message.viewDicomTags"))
                                   + QStringLiteral(" | ")
                                   + services::LanguageService::instance().text(
                                       QStringLiteral("dialog.message.noDicomTagsForFrame")));
    EXPECT_NE(cell->renderViewport()->getRenderedImageId(), imageIds.at(1));
    EXPECT_NE(cell->renderViewport()->getRenderedImageId(), imageIds.at(2));

    // Past the broken ones the series goes on, and back to the first.
    controller.jumpCurrentViewportByShortcut(1);
    ASSERT_TRUE(waitUntil([&] { return renderedAt(3); }, 60000));
    velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("broken_file_road"));
    controller.jumpCurrentViewportToFirstByShortcut();
    ASSERT_TRUE(waitUntil([&] { return renderedAt(0); }, 60000));
    EXPECT_LE(messages.size(), 2) << messages.join('\n').toStdString();
    window.close();
}
