#include "data/dicom/frame_records.h"
#include "data/dicom/loaders/image_loaders.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/vtk_host_widget.h"
#include "services/language_service.h"
#include "support/render_fixtures.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"
#include "ui/window_front.h"
#include "render/cache/iimage_volume_cache.h"

#include <gtest/gtest.h>

#include <vtkCamera.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkVolume.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPromise>
#include <QTest>
#include <QUuid>

#include <cmath>
#include <functional>
#include <memory>

#include "support/future_wait.h"

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using velmora::test::waitUntil;

namespace {

// Loads of "v3dpending:" ids wait until the test ends them.
class PendingLoads {
public:
    static PendingLoads& instance()
    {
        static PendingLoads loads;
        return loads;
    }
    void install()
    {
        if (installed)
            return;
        installed = true;
        data::dicom::loaders::registerImageLoader(
            QStringLiteral("v3dpending"), [this](const QString&, data::dicom::loaders::ImageRequestIntent) {
                auto promise = std::make_shared<QPromise<ImageFrame>>();
                promise->start();
                pending.append(promise);
                return std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});
            });
    }
    void failAll()
    {
        for (int round = 0; round < 20 && !pending.isEmpty(); ++round) {
            const auto waiting = std::exchange(pending, {});
            for (const auto& promise : waiting) {
                promise->setException(std::make_exception_ptr(std::runtime_error("test over")));
                promise->finish();
            }
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
        }
    }

private:
    bool installed = false;
    QList<std::shared_ptr<QPromise<ImageFrame>>> pending;
};

QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// A series whose volume is already in the volume cache under its series volume id.
QString cachedSeries(velmora::test::render::Geometry geometry = {{8, 8, 6}, {1.0, 1.0, 2.0}},
                     std::function<double(int, int, int)> value = [](int i, int j, int k) { return i + j + k; })
{
    const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString cachedId = velmora::test::render::cacheTestVolume(geometry, value);
    // Re-store the same voxels under the series volume id.
    auto volume = render::cache::IImageVolumeCache::instance().getVolume(cachedId);
    volume->volumeId = render::cache::seriesVolumeId(seriesId);
    render::cache::IImageVolumeCache::instance().putVolume(*volume);
    return seriesId;
}

void settle()
{
    for (int i = 0; i < 30; ++i)
        QCoreApplication::processEvents();
}

class Volume3DViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PendingLoads::instance().install();
        widget = std::make_unique<Volume3DViewportWidget>(nullptr);
        widget->resize(640, 480);
        widget->show();
        settle();
    }
    void TearDown() override
    {
        PendingLoads::instance().failAll();
        widget.reset();
        settle();
    }

    bool spinnerShown() const { return widget->loadingSpinner()->isVisible(); }
    // The key's text, and after it the reason's when there is one.
    bool messageShown(const char* key, const char* reason = nullptr) const
    {
        const QString expected = reason ? text(key) + QLatin1Char(' ') + text(reason) : text(key);
        return widget->statusLine()->isVisible() && widget->statusLine()->text() == expected;
    }

    std::unique_ptr<Volume3DViewportWidget> widget;
};

} // namespace

TEST_F(Volume3DViewTest, NewViewShowsNotLoadedAndEmptyRequestsSayNothingToShow)
{
    EXPECT_TRUE(messageShown("volume3d.status.notLoaded"));
    EXPECT_FALSE(spinnerShown());
    ASSERT_NE(widget->volumeViewport(), nullptr);
    EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport3D(widget->id()), widget->volumeViewport());
    const QLabel* status = widget->statusLine();
    EXPECT_NEAR(status->geometry().center().x(), widget->width() / 2, 1);
    EXPECT_NEAR(status->geometry().center().y(), widget->height() / 2, 1);

    widget->updateVolumeData(QString(), {QStringLiteral("x:1")});
    EXPECT_TRUE(messageShown("volume3d.status.empty"));
    widget->updateVolumeData(QStringLiteral("s"), {});
    EXPECT_TRUE(messageShown("volume3d.status.empty"));
    EXPECT_TRUE(widget->volumeId().isEmpty());

    EXPECT_EQ(widget->presetSelector()->currentText(), QStringLiteral("CT-AAA"));
    EXPECT_EQ(widget->viewDirectionSelector()->count(), 6);

    // Ids count on through the run.
    const int number = widget->id().section(QLatin1Char('-'), -1).toInt();
    Volume3DViewportWidget second(nullptr);
    EXPECT_EQ(second.id(), QStringLiteral("standalone-volume-3d-%1").arg(number + 1));
}

TEST_F(Volume3DViewTest, CachedVolumeIsShownWithTheChosenDirectionAfterOneLoadingTurn)
{
    widget->viewDirectionSelector()->setCurrentText(QStringLiteral("Left"));
    const QString series = cachedSeries();
    widget->updateVolumeData(series, {QStringLiteral("v3dpending:unused")});
    EXPECT_TRUE(spinnerShown()) << "loading until the queued step runs";
    EXPECT_FALSE(widget->statusLine()->isVisible());
    EXPECT_EQ(widget->loadingSpinner()->geometry(), widget->volumeViewport()->rect());
    ASSERT_TRUE(waitUntil([&] { return !spinnerShown(); }, 10000));
    EXPECT_FALSE(widget->statusLine()->isVisible());
    EXPECT_EQ(widget->volumeViewport()->volumeId(), render::cache::seriesVolumeId(series));
    EXPECT_EQ(widget->volumeViewport()->viewDirection(), VolumeViewport3DViewDirection::Left);
}

// Software GL takes seconds for a frame of a CT volume: the preset, the direction and the hidden
// surfaces of a newly shown volume are drawn in one frame, and the spinner stays until it is drawn.
TEST_F(Volume3DViewTest, ANewVolumeIsDrawnOnceWithItsPresetAndDirection)
{
    widget->presetSelector()->setCurrentText(QStringLiteral("CT-Bone"));
    widget->viewDirectionSelector()->setCurrentText(QStringLiteral("Superior"));
    VolumeViewport3D* viewport = widget->volumeViewport();
    int frames = 0;
    bool spinnerAtFrame = false;
    auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) {
            ++frames;
            spinnerAtFrame = spinnerShown();
        });
    const QString series = cachedSeries();
    widget->updateVolumeData(series, {QStringLiteral("v3dpending:unused")});
    ASSERT_TRUE(waitUntil([&] { return !spinnerShown(); }, 10000));
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(spinnerAtFrame) << "the spinner went before the volume was drawn";
    EXPECT_EQ(viewport->volumeId(), render::cache::seriesVolumeId(series));
    EXPECT_EQ(viewport->viewDirection(), VolumeViewport3DViewDirection::Superior);
    EXPECT_TRUE(viewport->volumeActor()->GetVisibility());
    EXPECT_EQ(viewport->volumeMapper()->GetBlendMode(), vtkVolumeMapper::COMPOSITE_BLEND);

    // A direction chosen afterwards draws one more frame, as before.
    widget->viewDirectionSelector()->setCurrentText(QStringLiteral("Left"));
    ASSERT_TRUE(waitUntil([&] { return frames >= 2 && !viewport->isFramePending(); }, 10000));
    settle();
    EXPECT_EQ(frames, 2);
}

// The camera the hand turned with the mouse comes back when the hand chooses the direction the
// selector shows; a choice of another direction from the list is drawn once, as before.
TEST_F(Volume3DViewTest, ChoosingTheShownDirectionAgainBringsBackTheCameraTheHandTurned)
{
    widget->viewDirectionSelector()->setCurrentText(QStringLiteral("Left"));
    widget->updateVolumeData(cachedSeries(), {QStringLiteral("v3dpending:unused")});
    ASSERT_TRUE(waitUntil([&] { return !spinnerShown(); }, 10000));
    VolumeViewport3D* viewport = widget->volumeViewport();
    vtkCamera* camera = viewport->renderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera();
    // "Left" looks at the patient's left side: from +x towards the centre.
    const auto looksFromLeft = [&] {
        const double* normal = camera->GetViewPlaneNormal();
        return std::fabs(normal[0] - 1.0) < 1e-6 && std::fabs(normal[1]) < 1e-6 && std::fabs(normal[2]) < 1e-6;
    };
    ASSERT_TRUE(looksFromLeft());

    // The hand drags across the view: the camera turns.
    const QPoint from = viewport->rect().center();
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int step = 1; step <= 8; ++step)
        send(QEvent::MouseMove, from + QPoint(12 * step, 5 * step), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from + QPoint(96, 40), Qt::NoButton);
    ASSERT_FALSE(looksFromLeft()) << "the drag did not turn the camera";
    ASSERT_EQ(widget->viewDirectionSelector()->currentText(), QStringLiteral("Left"));

    QComboBox* selector = widget->viewDirectionSelector();
    const auto chooseInTheList = [&](const QString& name) {
        selector->showPopup();
        QAbstractItemView* list = selector->view();
        ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
        const QModelIndex item = list->model()->index(selector->findText(name), 0);
        const QPoint at = list->visualRect(item).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_TRUE(waitUntil([&] { return !list->isVisible(); }));
    };
    chooseInTheList(QStringLiteral("Left"));
    EXPECT_TRUE(waitUntil([&] { return looksFromLeft(); }, 10000)) << "the shown direction, chosen again, was not applied";
    EXPECT_EQ(viewport->viewDirection(), VolumeViewport3DViewDirection::Left);

    // Another direction from the list: applied once, one more frame.
    ASSERT_TRUE(waitUntil([&] { return !viewport->isFramePending(); }, 10000));
    settle();
    int frames = 0;
    auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++frames; });
    chooseInTheList(QStringLiteral("Superior"));
    EXPECT_EQ(viewport->viewDirection(), VolumeViewport3DViewDirection::Superior);
    ASSERT_TRUE(waitUntil([&] { return frames >= 1 && !viewport->isFramePending(); }, 10000));
    settle();
    EXPECT_EQ(frames, 1);
}

TEST_F(Volume3DViewTest, OnlyTheNewestRequestIsShown)
{
    const QString a = cachedSeries();
    widget->updateVolumeData(a, {QStringLiteral("v3dpending:a")});
    widget->updateVolumeData(QStringLiteral("b-") + a, {QStringLiteral("v3dpending:b1"), QStringLiteral("v3dpending:b2")});
    settle();
    EXPECT_TRUE(spinnerShown()) << "A's arrival leaves B's spinner";
    EXPECT_TRUE(widget->volumeViewport()->volumeId().isEmpty());

    // An empty request while B loads shows its message, and B failing shows the failure.
    widget->updateVolumeData(QString(), {});
    EXPECT_TRUE(messageShown("volume3d.status.empty"));
    // The build reads headers on the pool before it asks for pixels, so B's loads can be queued
    // after any one moment: keep failing what is pending until the failure shows.
    ASSERT_TRUE(waitUntil([&] {
        PendingLoads::instance().failAll();
        return messageShown("volume3d.status.loadFailed", "volume.failure.unreadable");
    }, 10000));
}

// A series whose volume fails after another one was shown: the earlier picture goes with the new
// request and never stands under the failure. A volume that is not its series' plain stack says
// so in one line under the picture, in the user's language.
TEST_F(Volume3DViewTest, AFailureAfterAShownVolumeShowsNoEarlierPictureAndNoticesFollowTheVolume)
{
    VolumeViewport3D* viewport = widget->volumeViewport();
    const QString shown = cachedSeries();
    auto& volumes = render::cache::IImageVolumeCache::instance();
    auto volume = volumes.getVolume(render::cache::seriesVolumeId(shown));
    ASSERT_TRUE(volume.has_value());
    volume->resampled = true;
    volume->tiltCorrected = true;
    volume->leftOutImages = 3;
    volume->leftOutIdentity.study = 1;
    volumes.putVolume(*volume);
    widget->updateVolumeData(shown, {QStringLiteral("v3dpending:unused")});
    ASSERT_TRUE(waitUntil([&] { return !spinnerShown() && !viewport->isFramePending(); }, 60000));
    ASSERT_EQ(viewport->volumeId(), render::cache::seriesVolumeId(shown));
    ASSERT_TRUE(viewport->volumeActor());
    EXPECT_TRUE(widget->noticeLine()->isVisible());
    auto& language = services::LanguageService::instance();
    const auto expectedNotice = [&] {
        return text("volume.notice.tilt") + QLatin1Char(' ')
               + language.countText(QStringLiteral("volume.notice.leftOutStudy"), 1) + QLatin1Char(' ')
               + language.countText(QStringLiteral("volume.notice.leftOut"), 2);
    };
    EXPECT_EQ(widget->noticeLine()->text(), expectedNotice());
    EXPECT_TRUE(widget->noticeLine()->text().contains(QStringLiteral("2 images"))) << "not English";
    EXPECT_TRUE(widget->noticeLine()->text().contains(
        QStringLiteral("1 image of this series belongs to another patient or study and is not in the volume.")))
        << widget->noticeLine()->text().toStdString();
    language.applyConfiguredLanguage(QStringLiteral("de"));
    widget->refreshTexts();
    EXPECT_EQ(widget->noticeLine()->text(), expectedNotice());
    EXPECT_TRUE(widget->noticeLine()->text().contains(QStringLiteral("2 Bilder"))) << "not German";
    language.applyConfiguredLanguage(QStringLiteral("en"));
    widget->refreshTexts();

    widget->updateVolumeData(QStringLiteral("failing-") + shown, {QStringLiteral("v3dpending:f1")});
    EXPECT_TRUE(viewport->volumeId().isEmpty());
    EXPECT_FALSE(viewport->volumeActor()) << "the earlier series' volume is still in the view";
    EXPECT_FALSE(widget->noticeLine()->isVisible());
    ASSERT_TRUE(waitUntil([&] {
        PendingLoads::instance().failAll();
        return messageShown("volume3d.status.loadFailed", "volume.failure.unreadable");
    }, 10000));
    EXPECT_TRUE(viewport->volumeId().isEmpty());
    EXPECT_FALSE(viewport->volumeActor()) << "the earlier series' volume stands under the failure";
    EXPECT_FALSE(widget->noticeLine()->isVisible());
}

TEST_F(Volume3DViewTest, MessagesFollowTheLanguageAndTheSize)
{
    auto& language = services::LanguageService::instance();
    widget->updateVolumeData(QString(), {});
    const QString english = widget->statusLine()->text();
    language.applyConfiguredLanguage(QStringLiteral("de"));
    widget->refreshTexts();
    const QString german = widget->statusLine()->text();
    const QString germanKeyText = language.text(QStringLiteral("volume3d.status.empty"));
    language.applyConfiguredLanguage(QStringLiteral("en"));
    EXPECT_EQ(german, germanKeyText);
    EXPECT_NE(german, english);

    widget->resize(900, 300);
    settle();
    EXPECT_NEAR(widget->statusLine()->geometry().center().x(), 450, 1);
    EXPECT_NEAR(widget->statusLine()->geometry().center().y(), 150, 1);
}

TEST_F(Volume3DViewTest, DestroyedWhileLoadingUnregistersAndNeverRunsItsSteps)
{
    widget->updateVolumeData(QStringLiteral("gone"), {QStringLiteral("v3dpending:x")});
    const QString id = widget->id();
    widget.reset();
    EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport3D(id), nullptr);
    PendingLoads::instance().failAll();
    settle();
}

TEST(Volume3DWindow, TitleSizeAndAShownVolume)
{
    Volume3DWindow window(nullptr);
    EXPECT_EQ(window.windowTitle(), text("window.volume3d.title"));
    EXPECT_EQ(window.size(), QSize(960, 760));
    EXPECT_EQ(window.centralWidget(), window.viewportWidget());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::Window));

    window.show();
    // A dense ball in air, seen through the default preset.
    const auto ball = [](int i, int j, int k) {
        const double d = std::hypot(i - 24.0, j - 24.0, (k - 24.0));
        return d < 16.0 ? 400.0 - 10.0 * d : -1000.0;
    };
    window.updateVolumeData(cachedSeries({{48, 48, 48}, {1.0, 1.0, 1.0}}, ball), {QStringLiteral("v3dpending:unused")});
    ASSERT_TRUE(waitUntil([&] { return !window.viewportWidget()->loadingSpinner()->isVisible(); }, 20000));
    settle();
    const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (!dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/volume_3d_window.png"));
}

// The window opens on a click, and the turn that shows it maps a new window already: its view's
// OpenGL context is made in a turn of its own after that one (the view paints black until then),
// and a volume is shown as before.
TEST(Volume3DWindow, TheViewsOpenGLSetUpTakesATurnOfItsOwnAfterTheShow)
{
    if (!render::core::VtkHostWidget::framesPaintedAsImages())
        GTEST_SKIP() << "the views draw in widgets: Qt makes their contexts as it composes the window";
    Volume3DWindow window(nullptr);
    VolumeViewport3D* viewport = window.viewportWidget()->volumeViewport();
    window.show();
    EXPECT_FALSE(viewport->isGraphicsReady()) << "the show's own turn made the view's OpenGL context";
    const QImage painted = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_FALSE(viewport->isGraphicsReady()) << "a paint before the set-up's turn made the context";
    ASSERT_FALSE(painted.isNull());
    EXPECT_EQ(painted.pixel(painted.width() / 2, painted.height() / 2), qRgb(0, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return viewport->isGraphicsReady(); }, 20000)) << "the view was never set up";

    const QString series = cachedSeries({{16, 16, 16}, {1.0, 1.0, 1.0}});
    window.updateVolumeData(series, {QStringLiteral("v3dpending:unused")});
    ASSERT_TRUE(waitUntil([&] { return !window.viewportWidget()->loadingSpinner()->isVisible(); }, 20000));
    EXPECT_FALSE(viewport->isFramePending());
    EXPECT_EQ(viewport->volumeId(), render::cache::seriesVolumeId(series));
}

// A volume can come before the view's set-up has ended (its context is made on another thread): it
// is drawn in the set-up window, and never counts as shown while nothing of it was drawn.
TEST(Volume3DWindow, AVolumeThatComesBeforeTheViewIsSetUpCountsAsShownOnlyOnceDrawn)
{
    if (!render::core::VtkHostWidget::framesPaintedAsImages())
        GTEST_SKIP() << "the views draw in widgets: Qt makes their contexts as it composes the window";
    Volume3DWindow window(nullptr);
    window.resize(500, 400);
    VolumeViewport3D* viewport = window.viewportWidget()->volumeViewport();
    int announced = 0;
    bool readyWhenFirstAnnounced = false;
    auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) {
            if (++announced == 1)
                readyWhenFirstAnnounced = viewport->isGraphicsReady();
        });
    const QString series = cachedSeries({{16, 16, 16}, {1.0, 1.0, 1.0}});
    window.show();
    ASSERT_FALSE(viewport->isGraphicsReady()) << "the show's own turn set the view up";
    viewport->setVolumes({render::cache::VolumeInput{render::cache::seriesVolumeId(series)}});
    EXPECT_TRUE(viewport->isGraphicsReady()) << "the volume was drawn in a window not set up";
    ASSERT_TRUE(velmora::test::waitUntilWhileWorking([&] { return announced > 0 && !viewport->isFramePending(); }))
        << "the picture never came";
    EXPECT_TRUE(readyWhenFirstAnnounced) << "the picture counted as shown before the view could draw it";
    if (viewport->drawsVolumeOffThread())
        EXPECT_NE(viewport->shownFrameSerial(), 0u) << "no picture of the worker is shown";
}

// The 3D window opens as the program opens it (the volume asked for, then the window shown): its
// first picture is drawn for the view's own size and fills it, not a smaller frame in a corner, by
// the render worker and on the GUI thread alike. Read from the render window's size against the
// view's at the first "rendered" notice, and from where and how large the ball (centred in its
// volume) lies in what the view then paints.
TEST(Volume3DWindow, TheFirstPictureIsDrawnForTheViewsSizeAndFillsIt)
{
    struct Restore {
        ~Restore() { VolumeViewport3D::setDrawingOffThreadAllowed(true); }
    } restore;
    for (const bool offThread : {true, false}) {
        SCOPED_TRACE(offThread ? "drawn by the render worker" : "drawn on the GUI thread");
        VolumeViewport3D::setDrawingOffThreadAllowed(offThread);
        Volume3DWindow window(nullptr);
        VolumeViewport3D* viewport = window.viewportWidget()->volumeViewport();
        const auto ball = [](int i, int j, int k) {
            const double d = std::hypot(i - 24.0, j - 24.0, (k - 24.0));
            return d < 16.0 ? 400.0 - 10.0 * d : -1000.0;
        };
        struct Seen {
            QSize windowSize;
            QSize viewSize;
            QImage painted;
        };
        std::vector<Seen> seen;
        auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [&](const render::events::ImageRenderedEvent&) {
                const int* size = viewport->renderWindow()->GetSize();
                const double ratio = viewport->devicePixelRatioF();
                seen.push_back({QSize(size[0], size[1]),
                                QSize(int(std::lround(viewport->width() * ratio)), int(std::lround(viewport->height() * ratio))),
                                QImage()});
            });
        window.updateVolumeData(cachedSeries({{48, 48, 48}, {1.0, 1.0, 1.0}}, ball), {QStringLiteral("v3dpending:unused")});
        standalone::ui::showInFront(&window);
        ASSERT_TRUE(velmora::test::waitUntilWhileWorking([&] {
            return !seen.empty() && !viewport->isFramePending() && !window.viewportWidget()->loadingSpinner()->isVisible();
        })) << "the picture never came";
        double background[3] = {};
        viewport->renderer()->GetBackground(background);
        const QRgb backgroundPixel = qRgb(int(std::lround(background[0] * 255)), int(std::lround(background[1] * 255)),
                                          int(std::lround(background[2] * 255)));
        // The box of what differs from the background (and from black, which a frame not covering the
        // view leaves).
        const auto drawnBox = [&](const QImage& image) {
            QRect box;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb pixel = image.pixel(x, y) & 0xffffffu;
                    const QRgb want = backgroundPixel & 0xffffffu;
                    if (std::abs(qRed(pixel) - qRed(want)) + std::abs(qGreen(pixel) - qGreen(want))
                            + std::abs(qBlue(pixel) - qBlue(want)) > 24
                        && pixel != 0)
                        box |= QRect(x, y, 1, 1);
                }
            return box;
        };
        // What the view paints once the first picture is in and nothing else is asked of it.
        seen.front().painted = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(seen.size(), 1u) << "the first picture was drawn again: it was drawn for a stale size";
        const Seen& first = seen.front();
        const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
        if (!dir.isEmpty())
            first.painted.save(dir + QStringLiteral("/volume_3d_first_picture_%1.png").arg(offThread ? "worker" : "gui"));
        EXPECT_EQ(first.windowSize, first.viewSize) << "the first picture was drawn for another size than the view's";
        EXPECT_EQ(first.painted.size() / first.painted.devicePixelRatio(), viewport->size());
        const QRect firstBox = drawnBox(first.painted);
        ASSERT_FALSE(firstBox.isEmpty()) << "nothing of the ball in the first picture";
        const QPointF viewCentre(first.painted.width() / 2.0, first.painted.height() / 2.0);
        const auto near = [](double a, double b, double within) { return std::abs(a - b) <= within; };
        const double tolerance = 0.05 * std::min(first.painted.width(), first.painted.height());
        EXPECT_TRUE(near(QRectF(firstBox).center().x(), viewCentre.x(), tolerance)
                    && near(QRectF(firstBox).center().y(), viewCentre.y(), tolerance))
            << "the ball is not in the middle of the first picture: box " << firstBox.x() << "," << firstBox.y() << " "
            << firstBox.width() << "x" << firstBox.height() << " in " << first.painted.width() << "x"
            << first.painted.height();
        // The ball spans much of the view's shorter side, as the camera fit makes it at any size.
        EXPECT_GT(std::max(firstBox.width(), firstBox.height()), std::min(first.painted.width(), first.painted.height()) / 4)
            << "box " << firstBox.width() << "x" << firstBox.height();
    }
}
