// JPEG files that import but whose frames cannot be decoded, or not whole, opened in a cell of the
// real grid: the cell says that the image could not be loaded instead of showing an empty view or
// a frame cut short as if it were whole. The program
// runs as a child with the probe that says GDCM's outside JPEG program is installed; nothing
// reaches that program.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>

#include "gl_test_support.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"
#include "support/damaged_jpeg.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

namespace {

constexpr const char* kFolderVariable = "VELMORA_UNDECODABLE_FOLDER";
constexpr const char* kPhaseVariable = "VELMORA_UNDECODABLE_PHASE";

// The texts of the visible labels over the cell's view.
QStringList shownTexts(StackViewport* viewport)
{
    QStringList texts;
    for (const QLabel* label : viewport->findChildren<QLabel*>())
        if (label->isVisibleTo(viewport) && !label->text().isEmpty())
            texts << label->text();
    return texts;
}

// Sets variables for the processes this one starts, and takes them back.
class ChildEnvironment {
public:
    void set(const QByteArray& name, const QString& value)
    {
        saved.append({name, qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())});
        qputenv(name.constData(), value.toLocal8Bit());
    }
    ~ChildEnvironment()
    {
        for (auto it = saved.crbegin(); it != saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name.constData(), it->value);
            else
                qunsetenv(it->name.constData());
        }
    }

private:
    struct Saved {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };
    QList<Saved> saved;
};

} // namespace

TEST(UndecodableImageChild, DISABLED_OpensEachSeries)
{
    velmora::test::gl::runChildPhase(kFolderVariable, kPhaseVariable, {[](const QString& folder) {
        ASSERT_TRUE(velmora::test::outsideDecoderProbeLoaded(QDir(folder).filePath(QStringLiteral("control.log"))));
        velmora::test::AppProfile profile;
        ASSERT_TRUE(profile.isValid());
        const QString in = profile.path(QStringLiteral("in"));
        ASSERT_TRUE(QDir().mkpath(in));
        velmora::test::writeDamagedJpegFiles(in);
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({in}), 120000));

        velmora::test::ControllerDialogs dialogs;
        StandaloneAppController controller(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        StandaloneBrowserWindow& window = controller.browserWindow();
        window.resize(1280, 800);
        ASSERT_TRUE(velmora::test::gl::showAndWait(window));

        // The files whose scan names an undefined table import, and so does the one whose stream
        // breaks off before an end-of-image marker; those whose first header GDCM cannot read, and
        // those whose stream lacks the marker, do not.
        QList<services::models::DisplaySet> series;
        for (const auto& group : controller.libraryGroups())
            series += group.displaySets;
        ASSERT_EQ(series.size(), 3);

        const QString expected =
            services::LanguageService::instance().text(QStringLiteral("viewport.status.imageLoadFailed"));
        ASSERT_NE(expected, QStringLiteral("viewport.status.imageLoadFailed"));
        DefaultModeView* page = window.centerViewPanel()->defaultPage();
        for (const services::models::DisplaySet& displaySet : series) {
            SCOPED_TRACE(displaySet.seriesDescription.toStdString());
            controller.handleDisplaySetClicked(displaySet);
            StackViewportWidget* cell = page->findViewportWidgetByRowCol(1, 1);
            ASSERT_NE(cell, nullptr);
            ASSERT_TRUE(waitUntil(
                [&] {
                    StackViewport* viewport = cell->renderViewport();
                    return viewport && cell->currentImageId() == displaySet.imageIds.value(0)
                           && viewport->isLoadFailureShown();
                },
                60000))
                << "the cell never told the failure";
            StackViewport* viewport = cell->renderViewport();
            EXPECT_EQ(shownTexts(viewport), QStringList{expected});
            EXPECT_FALSE(viewport->isLoadingIndicatorVisible());
            EXPECT_EQ(viewport->getRenderedImageId(), QString());
        }
        velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("undecodable_image"));

        // The line follows the language chosen while it is shown.
        const QString before = services::LanguageService::instance().activeLanguage();
        controller.handleLanguageChanged(before == QStringLiteral("ja") ? QStringLiteral("de") : QStringLiteral("ja"));
        const QString translated =
            services::LanguageService::instance().text(QStringLiteral("viewport.status.imageLoadFailed"));
        EXPECT_NE(translated, expected);
        EXPECT_EQ(shownTexts(page->findViewportWidgetByRowCol(1, 1)->renderViewport()), QStringList{translated});
        window.close();
    }});
}

TEST(UndecodableImage, IsToldInItsCellAndNeverReachesAnOutsideProgram)
{
    ASSERT_TRUE(QFileInfo::exists(velmora::test::outsideDecoderProbePath()));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("outside-program.log"));
    {
        ChildEnvironment environment;
        const QProcessEnvironment probe =
            velmora::test::withOutsideDecoderProbe(QProcessEnvironment(), marker);
        for (const QString& name : probe.keys())
            environment.set(name.toLatin1(), probe.value(name));
        // What GDCM would write for the outside program stays in this folder.
        environment.set("TMPDIR", dir.path());
        velmora::test::gl::runChildTestInPhases(QStringLiteral("UndecodableImageChild.DISABLED_OpensEachSeries"),
                                                kFolderVariable, kPhaseVariable, dir.path(), {1});
    }
    QFile log(marker);
    EXPECT_FALSE(log.exists()) << (log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string());
}
