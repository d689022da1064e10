#include "app/view_trace.h"

#include "app/standalone/standalone_browser_window.h"
#include "app/startup_trace.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport_3d.h"
#include "ui/center_view_panel.h"
#include "ui/mpr_mode_view.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QListView>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace app {

namespace {

void traceGeometry(const QString& step, const QWidget* widget, QRect local)
{
    if (!widget)
        return;
    const QPoint topLeft = widget->mapToGlobal(local.topLeft());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("velmora-startup %s %lld %d %d %d %d\n", step.toUtf8().constData(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                topLeft.x(), topLeft.y(), local.width(), local.height());
    std::fflush(stdout);
}

// The button and the series rows on screen, once the list has rows; the segmentation tab, and the
// settings button, whose hover a watcher times to see the window answer.
void traceClickTargets(StandaloneBrowserWindow* window)
{
    if (TopPanel* top = window->topPanel()) {
        if (QWidget* mpr = top->registeredButton(QStringLiteral("mpr")))
            traceGeometry(QStringLiteral("mpr-button"), mpr, mpr->rect());
        if (QWidget* browse = top->registeredButton(QStringLiteral("browse-mode")))
            traceGeometry(QStringLiteral("view-button"), browse, browse->rect());
        if (QWidget* volume3d = top->registeredButton(QStringLiteral("volume-3d")))
            traceGeometry(QStringLiteral("volume3d-button"), volume3d, volume3d->rect());
        if (QWidget* settings = top->registeredButton(QStringLiteral("setting")))
            traceGeometry(QStringLiteral("hover-probe"), settings, settings->rect());
    }
    if (StandaloneRightPanel* right = window->rightPanel(); right && right->tabs())
        traceGeometry(QStringLiteral("segmentation-tab"), right->tabs(), right->tabs()->tabRect(2));
    StandaloneLeftPanel* left = window->leftPanel();
    StudySeriesListWidget* list = left ? left->seriesListWidget() : nullptr;
    if (!list || !list->treeView || !list->model)
        return;
    int shown = 0;
    for (int group = 0; group < list->model->rowCount() && shown < 8; ++group) {
        const QModelIndex parent = list->model->index(group, 0);
        for (int row = 0; row < list->model->rowCount(parent) && shown < 8; ++row) {
            const QModelIndex index = list->model->index(row, 0, parent);
            if (!index.data(DisplaySetRowRole).toBool())
                continue;
            const QRect rect = list->treeView->visualRect(index);
            if (rect.isValid())
                traceGeometry(QStringLiteral("series-row-%1").arg(shown), list->treeView->viewport(), rect);
            ++shown;
        }
    }
}

// Prints the click targets again whenever they have come to a new place on the screen: the window
// shown, moved, resized or painted at a new place, or the MPR button moved within it (the top bar
// lays itself out again as the window fills), after "window-placed" with the window's own
// rectangle, so a reader that waits for the targets printed after the last placement clicks where
// they are; and "mpr-page-shown" whenever the MPR page shows. Sees the events of every object, so
// it runs with the trace only.
class PlacementWatch : public QObject {
public:
    explicit PlacementWatch(StandaloneBrowserWindow* window)
        : QObject(window)
        , window(window)
    {
        QCoreApplication::instance()->installEventFilter(this);
        traceStartup("pointer-reports"); // from here on, "pointer-pressed" and "pointer-released"
    }
    ~PlacementWatch() override
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // A click as the window got it, once per button event from the window system: a watcher
        // that clicks waits for these, since a window manager may hold a press until it has
        // looked at it, and a pointer moved on before then takes the release along.
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) && event->spontaneous()
            && watched->isWindowType()) {
            const QPointF at = static_cast<QMouseEvent*>(event)->globalPosition();
            std::printf("velmora-startup %s %lld %d %d 1 1\n",
                        type == QEvent::MouseButtonPress ? "pointer-pressed" : "pointer-released",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()),
                        qRound(at.x()), qRound(at.y()));
            std::fflush(stdout);
            return false;
        }
        if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::Move && type != QEvent::Resize
            && type != QEvent::Paint)
            return false;
        if (watched == window) {
            schedule(false);
        } else if (type != QEvent::Paint && dynamic_cast<Volume3DWindow*>(watched)) {
            // The 3D window's preset selector once the window is where it shows.
            const QPointer<Volume3DWindow> shown(static_cast<Volume3DWindow*>(watched));
            QTimer::singleShot(0, this, [shown] {
                if (!shown || !shown->isVisible() || !shown->viewportWidget())
                    return;
                if (QWidget* view = shown->viewportWidget()->volumeViewport())
                    traceGeometry(QStringLiteral("volume3d-view"), view, view->rect());
                if (QWidget* presets = shown->viewportWidget()->presetSelector())
                    traceGeometry(QStringLiteral("volume3d-preset"), presets, presets->rect());
            });
        } else if (type == QEvent::Show && watched == mprPage()) {
            traceStartup("mpr-page-shown");
        } else if (type == QEvent::Hide && watched == mprPage()) {
            traceStartup("mpr-page-hidden");
        } else if ((type == QEvent::Move || type == QEvent::Resize) && watched == mprButton()) {
            schedule(true);
        } else if (QWidget* create = createButton(); create && watched == create && type != QEvent::Paint) {
            if (create->isVisible())
                traceGeometry(QStringLiteral("segmentation-create"), create, create->rect());
        } else if (type == QEvent::Paint && segmentationPanel() && segmentationPanel()->cardList()
                   && watched == segmentationPanel()->cardList()->viewport()) {
            traceFirstCard();
        } else if (type == QEvent::Paint && watched == segmentationPanel()) {
            // The processing row as painted: from the click of "+" until the new card.
            const bool processing = segmentationPanel()->isProcessing();
            if (processing != processingPainted) {
                processingPainted = processing;
                traceStartup(processing ? "segmentation-processing-shown" : "segmentation-processing-ended");
            }
        }
        return false;
    }

private:
    QWidget* mprPage() const
    {
        CenterViewPanel* centre = window->centerViewPanel();
        return centre ? centre->mprPage() : nullptr;
    }
    StandaloneSegmentationPanelView* segmentationPanel() const
    {
        StandaloneRightPanel* right = window->rightPanel();
        return right ? right->segmentationPanelView() : nullptr;
    }
    QWidget* createButton() const
    {
        StandaloneSegmentationPanelView* panel = segmentationPanel();
        return panel ? panel->createSegmentationButton() : nullptr;
    }
    // The first card's segment rows, its apply button and the shown segment delete and confirm
    // buttons, whenever they are painted somewhere else; and its segment count when it changes.
    void traceFirstCard()
    {
        QListView* list = segmentationPanel()->cardList();
        QString targets;
        std::vector<std::pair<QString, QRect>> rects;
        int segments = -1;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
                continue;
            const SegmentationPreview preview = SegmentationListDelegate::previewOf(index);
            segments = int(preview.segments.size());
            const SegmentationCardRects card = SegmentationListDelegate::buildRects(
                SegmentationListDelegate::cardRect(list->visualRect(index)), preview,
                SegmentationListDelegate::cardStateOf(index));
            for (const auto& [segmentIndex, rect] : card.segmentRows)
                rects.emplace_back(QStringLiteral("segment-row-%1").arg(segmentIndex), rect);
            for (const auto& [action, rect] : card.actionRects) {
                if (action == SegmentationHitAction::ApplySegmentation)
                    rects.emplace_back(QStringLiteral("segmentation-apply"), rect);
                else if (action == SegmentationHitAction::RequestDeleteSegment)
                    rects.emplace_back(QStringLiteral("segment-delete"), rect);
                else if (action == SegmentationHitAction::ConfirmDeleteSegment)
                    rects.emplace_back(QStringLiteral("segment-confirm-delete"), rect);
            }
            break;
        }
        for (const auto& [name, rect] : rects)
            targets += QStringLiteral("%1 %2 %3 %4 %5;").arg(name).arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
        if (segments != cardSegments) {
            cardSegments = segments;
            traceStartup(QStringLiteral("segmentation-card-segments-%1").arg(segments).toUtf8().constData());
        }
        if (targets == cardTargets)
            return;
        cardTargets = targets;
        for (const auto& [name, rect] : rects)
            traceGeometry(name, list->viewport(), rect);
    }

    QWidget* mprButton() const
    {
        TopPanel* top = window->topPanel();
        return top ? top->registeredButton(QStringLiteral("mpr")) : nullptr;
    }

    void schedule(bool targetMoved)
    {
        targetsMoved = targetsMoved || targetMoved;
        if (pending)
            return;
        pending = true;
        // After the events of this placement (a move and a resize come together).
        QTimer::singleShot(0, this, [this] { report(); });
    }

    void report()
    {
        pending = false;
        const QWindow* handle = window->windowHandle();
        if (!window->isVisible() || !handle || !handle->isExposed())
            return;
        const QRect placed(window->mapToGlobal(QPoint(0, 0)), window->size());
        if (placed == lastPlaced && !targetsMoved)
            return;
        lastPlaced = placed;
        targetsMoved = false;
        traceGeometry(QStringLiteral("window-placed"), window, window->rect());
        traceClickTargets(window);
    }

    StandaloneBrowserWindow* window;
    QRect lastPlaced;
    bool pending = false;
    bool targetsMoved = false;
    bool processingPainted = false;
    int cardSegments = -1;
    QString cardTargets;
};

} // namespace

void watchViewGeometry(QWidget* window)
{
    auto* browser = dynamic_cast<StandaloneBrowserWindow*>(window);
    if (!startupTraceEnabled() || !browser || !QCoreApplication::instance())
        return;
    // The list's rows settle once the library has been read and the window laid out: the targets
    // are printed on each change of the row count, the last print standing.
    StandaloneLeftPanel* left = browser->leftPanel();
    if (left && left->seriesListWidget() && left->seriesListWidget()->model) {
        QStandardItemModel* model = left->seriesListWidget()->model;
        const QPointer<StandaloneBrowserWindow> guarded(browser);
        const auto later = [guarded] {
            QTimer::singleShot(200, QCoreApplication::instance(), [guarded] {
                if (guarded)
                    traceClickTargets(guarded);
            });
        };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, browser, later);
        QObject::connect(model, &QAbstractItemModel::modelReset, browser, later);
    }
    new PlacementWatch(browser);
    static render::events::RenderEventTarget::Subscription planes;
    planes = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [](const render::events::ImageRenderedEvent& event) {
            if (!event.viewportId.startsWith(QStringLiteral("mpr-"))) {
                // The 3D window's picture on screen, each time one comes (none is announced
                // while the next is still drawn).
                if (const auto* volume3d = dynamic_cast<const VolumeViewport3D*>(
                        RenderingEngine::instance()->getViewport(event.viewportId));
                    volume3d && volume3d->getImageData() && !volume3d->isFramePending())
                    traceStartup("volume3d-picture");
                if (event.viewportId.startsWith(QStringLiteral("stack-")) && !event.imageId.isEmpty()) {
                    const QString step = QStringLiteral("stack-rendered-")
                                         + event.imageId.section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0);
                    if (const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId))
                        traceGeometry(step, viewport, viewport->rect());
                    else
                        traceStartup(step.toUtf8().constData());
                }
                return;
            }
            if (const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId))
                traceGeometry(QStringLiteral("plane-rendered-") + event.viewportId, viewport, viewport->rect());
        });
}

} // namespace app
