/*
 * Shows one segmentation's segments as 3D surfaces, with a title, a view direction selector and a
 * panel that lists and toggles the segments. The window only hosts the view and forwards data and
 * language changes to it. A load first fills the rows from the surfaces and the segmentation
 * state, then requests the volume, builds the meshes on the pool and draws them when both are
 * done. Rows, header button and drawn surfaces share one visibility map, so a toggle made during
 * loading still counts. A request counter lets only the newest load change the view.
 */
#include "ui/segmentation_3d_window.h"

#include "common/utils/resource_paths.h"
#include "common/utils/pool_tasks.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/volume_viewport_3d_surface_mesh.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "ui/plain_text.h"
#include "ui/tool_tip_look.h"
#include "ui/volume_3d_view_chrome.h"
#include "ui/volume_notice.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <vtkPolyData.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace segmentation = render::tools::stateManagement::segmentation;

namespace {

// Counts up atomically, so each view in the process gets its own id: the first is
// standalone-segmentation-3d-1, the next ends in 2. The destructor unregisters by this id, so a
// repeated one could remove another view's viewport.
QString createSegmentation3DViewportId()
{
    static std::atomic<int> nextViewportIndex{0};
    return QStringLiteral("standalone-segmentation-3d-%1").arg(++nextViewportIndex);
}

QString text(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

QString formatText(const QString& key, int value)
{
    return services::LanguageService::instance().formatText(key, {value});
}

// The two eye icons, looked up on disk once: every visibility click rebuilds all rows.
const QIcon& eyeIcon(bool open)
{
    // Without a path the icon stays null for the rest of the process, and updateEyeButton then
    // shows a short text instead.
    static const QIcon openIcon = [] {
        const QString path = common::utils::resolveIconPath(QStringLiteral("icon_eye_open.svg"));
        return path.isEmpty() ? QIcon() : QIcon(path);
    }();
    static const QIcon closedIcon = [] {
        const QString path = common::utils::resolveIconPath(QStringLiteral("icon_eye_close.svg"));
        return path.isEmpty() ? QIcon() : QIcon(path);
    }();
    return open ? openIcon : closedIcon;
}

// The frame rule names the object because QLabel is itself a QFrame: a plain QFrame selector would
// also draw the border and background around the labels inside.
const char* const kTitleStyle =
    "QFrame#volume3DTitleOverlay {  background-color: rgba(26, 30, 33, 210);  border: 1px solid rgba(48, 56, 66, "
    "210);  border-radius: 6px;}QLabel { background: transparent; }";

// The right padding of 24px is wider than the 22px drop-down, so a long direction name doesn't run
// under the arrow.
const char* const kDirectionStyle =
    "QFrame#volume3DDirectionOverlay {  background-color: rgba(26, 30, 33, 210);  border: 1px solid rgba(48, 56, "
    "66, 210);  border-radius: 6px;}QLabel { color: #8D98A8; font-size: 11px; background: transparent; }QComboBox {  "
    "color: #D7DCE2;  background-color: #242A30;  border: 1px solid #303842;  border-radius: 5px;  padding: 4px 24px "
    "4px 8px;  min-height: 22px;  font-size: 12px;}QComboBox:hover { background-color: #29313A; border-color: "
    "#4A5662; }QComboBox::drop-down { width: 22px; border: none; }"
    "QComboBox QAbstractItemView {  color: #D7DCE2;  background-color: #1F2326;  border: 1px "
    "solid #303842;  outline: none;  selection-background-color: #1B2A2E;  selection-color: #20D7E5;}";

const char* const kPanelStyle =
    "QFrame#segmentationDetailPanel {  background-color: rgba(26, 30, 33, 220);  border: 1px solid rgba(48, 56, 66, "
    "220);  border-radius: 6px;}QLabel { background: transparent; }";

const char* const kScrollStyle =
    "QScrollArea { background-color: transparent; border: none; }QScrollBar:vertical { background: transparent; "
    "width: 6px; margin: 0; }QScrollBar::handle:vertical { background: #303842; border-radius: 3px; "
    "}QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }";

} // namespace

// ---- window --------------------------------------------------------------------------------------

Segmentation3DWindow::Segmentation3DWindow(QWidget* parent)
    : QMainWindow(parent)
{
    // Keeps this a separate top-level window even when it has a parent, which still owns it and
    // deletes it.
    setWindowFlag(Qt::Window);
    // The view doesn't exist yet, so this call sets just the window title; the view fills in its
    // own texts while it is constructed.
    refreshTexts();
    resize(960, 760);
    setStyleSheet(QStringLiteral("QMainWindow {  background-color: #111418;}") + standalone::ui::toolTipStyleSheet());
    viewWidget = new Segmentation3DViewportWidget(this);
    setCentralWidget(viewWidget);
}

void Segmentation3DWindow::updateSegmentationSurfaceData(const QString& seriesId, const QList<QString>& imageIds,
                                                         const QString& segmentationId,
                                                         const SegmentSurfaceList& surfaces) const
{
    if (viewWidget)
        viewWidget->updateSegmentationSurfaceData(seriesId, imageIds, segmentationId, surfaces);
}

void Segmentation3DWindow::refreshTexts()
{
    setWindowTitle(text(QStringLiteral("window.segmentation3d.title")));
    if (viewWidget)
        viewWidget->refreshTexts();
}

// ---- view ----------------------------------------------------------------------------------------

Segmentation3DViewportWidget::Segmentation3DViewportWidget(QWidget* parent)
    : QWidget(parent)
    , viewportId(createSegmentation3DViewportId())
    , volumeRequest(&render::cache::createAndCacheVolume)
{
    // The order matters: the chrome is built on the viewport, and the status calls go through the
    // chrome without a null check, so both must exist before the first status. Positioning comes
    // last, when every overlay is there to be placed.
    viewport = embedVolumeViewport3D(this, viewportId);
    createOverlayControls();
    chrome = std::make_unique<Volume3DViewChrome>(this, viewport);
    updateStatusByKey(QStringLiteral("segmentation3d.status.notLoadedSurface"), true);
    repositionOverlays();
}

Segmentation3DViewportWidget::~Segmentation3DViewportWidget()
{
    // Unregistered first, while the viewport still exists; Qt then deletes it as a child.
    RenderingEngine::instance()->removeViewport(viewportId);
}

// Replaces the source of the volume for later loads; one already started keeps the future it got.
// The request must be callable, as updateSegmentationSurfaceData calls it without a test.
void Segmentation3DViewportWidget::updateVolumeRequest(VolumeRequest request)
{
    volumeRequest = std::move(request);
}

// This and the next two accessors lend out widgets reached through the chrome; the caller must not
// delete them or keep them longer than this view.
QLabel* Segmentation3DViewportWidget::statusLine() const
{
    return chrome->statusLine();
}

QLabel* Segmentation3DViewportWidget::noticeLine() const
{
    return chrome->noticeLine();
}

QWidget* Segmentation3DViewportWidget::loadingSpinner() const
{
    return chrome->spinner();
}

void Segmentation3DViewportWidget::createOverlayControls()
{
    titleOverlay = new QFrame(this);
    titleOverlay->setObjectName(QStringLiteral("volume3DTitleOverlay"));
    titleOverlay->setStyleSheet(QString::fromLatin1(kTitleStyle));
    auto* titleLayout = new QVBoxLayout(titleOverlay);
    titleLayout->setContentsMargins(12, 8, 12, 8);
    titleLayout->setSpacing(2);
    titleLabel = new QLabel(text(QStringLiteral("segmentation3d.title")), titleOverlay);
    titleLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 700;"));
    // Segmentation names may come from imported file names: never rich text.
    subtitleLabel = new QLabel(titleOverlay);
    subtitleLabel->setTextFormat(Qt::PlainText);
    subtitleLabel->setText(text(QStringLiteral("segmentation3d.noSegmentation")));
    subtitleLabel->setStyleSheet(QStringLiteral("color: #8D98A8; font-size: 11px; font-weight: 400;"));
    titleLayout->addWidget(titleLabel);
    titleLayout->addWidget(subtitleLabel);

    directionOverlay = new QFrame(this);
    directionOverlay->setObjectName(QStringLiteral("volume3DDirectionOverlay"));
    directionOverlay->setStyleSheet(QString::fromLatin1(kDirectionStyle) + comboBoxArrowStyle(7));
    auto* directionLayout = new QVBoxLayout(directionOverlay);
    directionLayout->setContentsMargins(12, 10, 12, 12);
    directionLayout->setSpacing(5);
    viewDirectionLabel = new QLabel(text(QStringLiteral("segmentation3d.direction")), directionOverlay);
    viewDirectionLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    viewDirectionComboBox = new QComboBox(directionOverlay);
    viewDirectionComboBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    viewDirectionComboBox->setFixedWidth(184);
    // Filled before the selector is connected: adding the first item to an empty combo box changes
    // its current index, and that must not pass for a choice of the user.
    viewDirectionComboBox->addItems(VolumeViewport3D::availableViewDirectionNames());
    directionLayout->addWidget(viewDirectionLabel, 0, Qt::AlignLeft);
    directionLayout->addWidget(viewDirectionComboBox, 0, Qt::AlignLeft);
    connectViewDirectionSelector(viewDirectionComboBox, this, [this](int index) { applySelectedViewDirection(index); });

    createSegmentationDetailPanel();
}

void Segmentation3DViewportWidget::applySelectedViewDirection(int index) const
{
    applyViewDirectionFromSelector(viewport, viewDirectionComboBox, index);
}

// Places the overlays from the current size and from state, so it can be called at any time and
// must be called after anything that changes a text's width or the panel's expansion. Each one is
// raised, since they are siblings of the viewport and could otherwise lie beneath it; the chrome
// is placed last.
void Segmentation3DViewportWidget::repositionOverlays()
{
    const int w = width();
    const int h = height();
    if (titleOverlay) {
        titleOverlay->adjustSize();
        titleOverlay->move(16, 16);
        titleOverlay->raise();
    }
    if (directionOverlay) {
        // The size is brought up to date before the width is read, because the right-hand position
        // is computed from it. In a view too narrow for it the overlay stops at the left margin of
        // 16 and runs over the right edge instead.
        directionOverlay->adjustSize();
        directionOverlay->move(std::max(w - directionOverlay->width() - 16, 16), 16);
        directionOverlay->raise();
    }
    if (detailPanel) {
        // Expanded, the panel takes the height less 32, at least 220. Collapsed, it takes two
        // fifths of the height, held between 156 and 280: a height of 760 gives 304, cut to 280,
        // and a height of 300 gives 120, raised to 156.
        if (detailExpanded)
            detailPanel->setFixedSize(286, std::max(h - 32, 220));
        else
            detailPanel->setFixedSize(260, std::min(280, std::max(156, 2 * h / 5)));
        // Anchored bottom right with a margin of 16: a 960 by 760 view puts the collapsed 260 by
        // 280 panel at 684, 464. The lower bound of 16 keeps the header reachable when the view is
        // smaller than the panel.
        detailPanel->move(std::max(w - detailPanel->width() - 16, 16), std::max(h - detailPanel->height() - 16, 16));
        detailPanel->raise();
    }
    if (chrome)
        chrome->reposition();
}

void Segmentation3DViewportWidget::updateStatus(const QString& message, bool visible)
{
    chrome->updateStatus(message, visible);
}

void Segmentation3DViewportWidget::updateStatusByKey(const QString& key, bool visible)
{
    chrome->updateStatusByKey(key, visible);
}

void Segmentation3DViewportWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (chrome)
        chrome->handleResize();
    repositionOverlays();
}

// Called when the language changes. The subtitle is replaced only while no segmentation is set,
// since otherwise it holds a name and not a translated text. The rows are rebuilt because their
// tooltips and fallback labels are translated, and the overlays are placed again because the new
// texts have other widths.
void Segmentation3DViewportWidget::refreshTexts()
{
    titleLabel->setText(text(QStringLiteral("segmentation3d.title")));
    viewDirectionLabel->setText(text(QStringLiteral("segmentation3d.direction")));
    if (segmentationId.isEmpty())
        subtitleLabel->setText(text(QStringLiteral("segmentation3d.noSegmentation")));
    rebuildSegmentationDetailItems();
    updateSegmentationDetailControls();
    chrome->refreshStatusText();
    repositionOverlays();
}

// Starts a load and returns at once. Rows, labels and visibility are set here, before the volume
// is there, so the panel can be used during the wait; the surfaces follow in showLoadedSurfaces.
void Segmentation3DViewportWidget::updateSegmentationSurfaceData(const QString& seriesId,
                                                                 const QList<QString>& imageIds,
                                                                 const QString& requestedSegmentationId,
                                                                 const SegmentSurfaceList& surfaces)
{
    // Refused before any state changes: the request counter, the ids and the rows stay as they
    // were, and only the status line tells of it.
    if (seriesId.isEmpty() || imageIds.isEmpty() || requestedSegmentationId.isEmpty() || surfaces.isEmpty() ||
        !viewport) {
        updateStatusByKey(QStringLiteral("segmentation3d.status.emptySurface"), true);
        return;
    }
    // The id comes from the series alone, so another segmentation of the same series keeps the
    // same volume id and the picture now shown is not cleared below.
    const QString volumeId = render::cache::seriesVolumeId(seriesId);
    currentVolumeId = volumeId;
    segmentationId = requestedSegmentationId;
    // Makes every earlier load stale. If load 1 is still running when this becomes 2, its
    // callbacks compare 1 with 2 and leave the view alone.
    const quint64 request = ++latestRequest;
    hideInnerVolumeViewportStatus(viewport);
    // Another series' picture never stands under this one's spinner or failure.
    if (viewport->volumeId() != volumeId)
        viewport->clearVolume();
    // The notice speaks of the previous volume; the success callback sets it again for the new
    // one.
    chrome->updateNotice(nullptr);

    segmentIndices.clear();
    segmentLabels.clear();
    segmentVisibility.clear();
    if (const auto found = segmentation::SegmentationStateManager::instance().getSegmentation(segmentationId)) {
        QString name = found->label;
        // The subtitle takes the label, then the description if the label is empty, and the
        // segmentation id if the chosen text is nothing but blanks.
        if (name.isEmpty())
            name = found->description;
        name = name.trimmed();
        subtitleLabel->setText(name.isEmpty() ? segmentationId : name);
        // Only positive indices with a real label are kept. A segment left out here gets the
        // numbered fallback text from segmentLabelForIndex.
        for (auto it = found->segments.cbegin(); it != found->segments.cend(); ++it) {
            const QString label = it.value().label.trimmed();
            if (it.key() > 0 && !label.isEmpty())
                segmentLabels.insert(it.key(), label);
        }
    }
    // The surfaces decide which rows exist, not the segmentation's own segment list. Index 0,
    // negative indices and repeats are passed over: surfaces 3, 1, 3, 0 give the rows 1 and 3
    // after sorting.
    for (const auto& surface : surfaces) {
        const int index = surface.segmentIndex;
        if (index <= 0 || segmentIndices.contains(index))
            continue;
        segmentIndices.append(index);
        segmentVisibility.insert(index, true);
    }
    std::sort(segmentIndices.begin(), segmentIndices.end());
    // Each load starts with all segments shown, also when the same segmentation had some hidden
    // before.
    allSegmentsVisible = true;
    rebuildSegmentationDetailItems();
    updateSegmentationDetailControls();

    // The waiting state begins here. It is ended by showLoadedSurfaces or replaced by the message
    // of showLoadFailure.
    updateStatus(QString(), true);
    // Becomes null if the view is deleted while the load runs, where a plain pointer would dangle.
    const QPointer<Segmentation3DViewportWidget> self(this);
    const QString shownSegmentationId = segmentationId;
    // The meshes' normals are made on the pool once the volume is there, while the spinner turns:
    // for a CT-sized label map they take seconds. The worker reads only its copy of the surfaces.
    auto meshes = std::make_shared<QList<DrawnSurface>>();
    QFuture<render::cache::IImageVolume> built = volumeRequest(volumeId, imageIds);
    QFuture<render::cache::IImageVolume> ready =
        common::utils::thenOnPool(built, [surfaces, meshes](const render::cache::IImageVolume& volume) {
            // The list is shared between the worker, which fills it, and the success callback,
            // which reads it only once this future has finished; that order is why it needs no
            // lock.
            meshes->reserve(surfaces.size());
            for (const auto& surface : surfaces)
                meshes->append({surface.segmentIndex, render::core::drawnSurfaceMesh(surface.points, surface.polys)});
            // Passed on unchanged, so that the future waited for below ends with the volume as its
            // result and the notice can be made from it.
            return volume;
        });
    // Success waits for the second future, volume and meshes together, while the failure text is
    // read from the first, the volume build itself.
    whenVolumeBuilt(
        ready, self,
        [self, request, volumeId, shownSegmentationId, meshes, ready] {
            // The surfaces check the request themselves; the notice is a separate step and needs
            // its own check, or an older load would put its notice over a newer one's.
            self->showLoadedSurfaces(request, volumeId, shownSegmentationId, *meshes);
            if (request == self->latestRequest) {
                const render::cache::IImageVolume volume = ready.result();
                self->chrome->updateNotice(&volume);
            }
        },
        [self, request, built] { self->showLoadFailure(request, volumeBuildFailureText(built)); });
}

void Segmentation3DViewportWidget::showLoadedSurfaces(quint64 request, const QString& volumeId,
                                                      const QString& shownSegmentationId,
                                                      const QList<DrawnSurface>& meshes)
{
    // Compares both the request and the volume, so a result that arrives late draws nothing and
    // doesn't end the newer load's waiting state.
    if (request != latestRequest || volumeId != currentVolumeId || !viewport)
        return;
    {
        // One frame for all of it, drawn with the volume hidden: the volume is never uploaded.
        const VolumeViewport3D::RenderBatch batch(viewport);
        viewport->setVolumes({render::cache::VolumeInput{volumeId}});
        viewport->setMainVolumeVisible(false);
        viewport->clearSegmentationSurfaces(QString());
        // The colour table must exist before colours are read from it. An index without an entry
        // gets opaque red, the same colour that colorForSegmentIndex gives the swatch; change both
        // together.
        segmentation::config::ensureDefaultColorLUT();
        for (const DrawnSurface& surface : meshes) {
            const std::array<double, 4> colour = segmentation::config::getSegmentIndexColor(0, surface.segmentIndex)
                                                     .value_or(std::array{1.0, 0.0, 0.0, 1.0});
            // The panel's eye decides: a segment hidden while the volume loaded stays hidden.
            viewport->addOrUpdateSegmentationSurface(shownSegmentationId, surface.segmentIndex, surface.mesh,
                                                     segmentVisibility.value(surface.segmentIndex, true), colour);
        }
        viewport->render();
    }
    // Outside the block, so the batch has ended before the waiting state is taken down.
    updateStatus(QString(), false);
}

void Segmentation3DViewportWidget::showLoadFailure(quint64 request, const QString& reason)
{
    // A failure of an older request says nothing about what this view shows now.
    if (request != latestRequest)
        return;
    // Only the status changes: the rows and their visibility stay as the load set them.
    chrome->updateFailure(QStringLiteral("segmentation3d.status.loadFailed"), reason);
}

// ---- segment detail panel ------------------------------------------------------------------------

void Segmentation3DViewportWidget::createSegmentationDetailPanel()
{
    detailPanel = new QFrame(this);
    detailPanel->setObjectName(QStringLiteral("segmentationDetailPanel"));
    detailPanel->setStyleSheet(QString::fromLatin1(kPanelStyle));
    auto* panelLayout = new QVBoxLayout(detailPanel);
    panelLayout->setContentsMargins(10, 10, 10, 10);
    panelLayout->setSpacing(8);

    auto* header = new QWidget(detailPanel);
    header->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(6);
    detailTitleLabel = new QLabel(text(QStringLiteral("segmentation3d.details")), header);
    detailTitleLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 700;"));
    headerLayout->addWidget(detailTitleLabel, 1);
    allVisibilityButton = createEyeButton(header, true, text(QStringLiteral("segmentation3d.hideAllLabels")));
    // Reads the flag at the time of the click. The flag is true only while no segment is hidden,
    // so with one hidden the first click shows all and the next one hides all.
    connect(allVisibilityButton, &QPushButton::clicked, this,
            [this] { updateAllSegmentationSurfacesVisible(!allSegmentsVisible); });
    headerLayout->addWidget(allVisibilityButton, 0);
    detailToggleButton = new QPushButton(header);
    detailToggleButton->setMinimumSize(36, 22);
    detailToggleButton->setMaximumHeight(22);
    detailToggleButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    detailToggleButton->setCursor(Qt::PointingHandCursor);
    detailToggleButton->setFocusPolicy(Qt::NoFocus);
    detailToggleButton->setStyleSheet(QStringLiteral(
        "QPushButton { color: #8D98A8; background: transparent; border: none; border-radius: 4px; font-size: 12px; "
        "}QPushButton:hover { color: #20D7E5; background-color: rgba(141, 152, 168, 0.14); }"));
    connect(detailToggleButton, &QPushButton::clicked, this,
            [this] { updateSegmentationDetailExpanded(!detailExpanded); });
    headerLayout->addWidget(detailToggleButton, 0);
    panelLayout->addWidget(header, 0);

    detailScrollArea = new QScrollArea(detailPanel);
    // The content follows the width of the panel. With the horizontal bar off, a row has to fit
    // that width, which is why the name labels may shrink below their text.
    detailScrollArea->setWidgetResizable(true);
    detailScrollArea->setFrameShape(QFrame::NoFrame);
    detailScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailScrollArea->setStyleSheet(QString::fromLatin1(kScrollStyle));
    auto* content = new QWidget(detailScrollArea);
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    detailItemsLayout = new QVBoxLayout(content);
    detailItemsLayout->setContentsMargins(0, 0, 0, 0);
    detailItemsLayout->setSpacing(6);
    detailScrollArea->setWidget(content);
    panelLayout->addWidget(detailScrollArea, 1);
    // Stays hidden until updateSegmentationDetailControls finds a segmentation with at least one
    // row.
    detailPanel->hide();
}

// Also used on a button that already shows the other state, so each branch clears what the other
// one sets; otherwise icon and text could stand side by side.
void Segmentation3DViewportWidget::updateEyeButton(QPushButton* button, bool visible) const
{
    const QIcon& icon = eyeIcon(visible);
    if (!icon.isNull()) {
        button->setText(QString());
        button->setIcon(icon);
        button->setIconSize(QSize(14, 14));
    } else {
        button->setIcon(QIcon());
        button->setText(text(visible ? QStringLiteral("segmentation3d.visibleShort")
                                     : QStringLiteral("segmentation3d.hiddenShort")));
    }
}

// The parent owns the button; the caller connects its click. It takes no focus, so a click on it
// leaves the keyboard focus where it was.
QPushButton* Segmentation3DViewportWidget::createEyeButton(QWidget* parent, bool visible,
                                                           const QString& toolTip) const
{
    auto* button = new QPushButton(parent);
    button->setFixedSize(20, 20);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(toolTip);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 3px; "
                                         "}QPushButton:hover { background-color: rgba(141, 152, 168, 0.14); "
                                         "border-radius: 4px; }"));
    updateEyeButton(button, visible);
    return button;
}

// Makes all rows anew from the indices, labels and visibility, so callers must update those first.
void Segmentation3DViewportWidget::rebuildSegmentationDetailItems()
{
    if (!detailItemsLayout)
        return;
    // takeAt hands over the item, which is then deleted here; the stretch at the end is an item
    // without a widget. The row widgets go by deleteLater because this can run inside the click of
    // an eye button in one of them, and deleting it at once would destroy the sender during its
    // own signal.
    while (QLayoutItem* item = detailItemsLayout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    QWidget* content = detailItemsLayout->parentWidget();
    for (const int index : std::as_const(segmentIndices)) {
        auto* row = new QFrame(content);
        row->setFixedHeight(32);
        row->setStyleSheet(QStringLiteral("QFrame {  background-color: #242A30;  border: 1px solid #303842;  "
                                          "border-radius: 5px;}"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 0, 6, 0);
        rowLayout->setSpacing(7);

        auto* swatch = new QWidget(row);
        swatch->setObjectName(QStringLiteral("segmentSwatch"));
        swatch->setFixedSize(10, 10);
        swatch->setStyleSheet(QStringLiteral("background-color: %1;border-radius: 5px;border: 1px solid #111418;")
                                  .arg(colorForSegmentIndex(index)));
        rowLayout->addWidget(swatch, 0, Qt::AlignLeft | Qt::AlignVCenter);

        auto* number = new QLabel(QStringLiteral("#%1").arg(index), row);
        number->setFixedWidth(30);
        number->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 11px; font-weight: 700;"));
        rowLayout->addWidget(number, 0, Qt::AlignLeft | Qt::AlignVCenter);

        const QString label = segmentLabelForIndex(index);
        auto* name = new QLabel(row);
        name->setObjectName(QStringLiteral("segmentName"));
        name->setTextFormat(Qt::PlainText);
        name->setText(label);
        name->setToolTip(standalone::ui::plainTextToolTip(label));
        name->setMinimumWidth(0);
        // Ignoring the size hint lets a long name be cut off instead of pushing the eye button out
        // of the row; the tooltip holds the full name.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        name->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 12px; font-weight: 400;"));
        rowLayout->addWidget(name, 1, Qt::AlignLeft | Qt::AlignVCenter);

        const bool shown = segmentVisibility.value(index, true);
        QPushButton* eye = createEyeButton(
            row, shown, text(shown ? QStringLiteral("segmentation3d.hideLabel") : QStringLiteral("segmentation3d.showLabel")));
        eye->setObjectName(QStringLiteral("segmentEye"));
        // Captures the index and not the state, which is looked up at the click. An index without
        // an entry counts as shown, as it does elsewhere, so the click hides it.
        connect(eye, &QPushButton::clicked, this, [this, index] {
            const auto found = segmentVisibility.constFind(index);
            updateSingleSegmentationSurfaceVisible(index, found == segmentVisibility.cend() ? false : !found.value());
        });
        rowLayout->addWidget(eye, 0, Qt::AlignRight | Qt::AlignVCenter);
        detailItemsLayout->addWidget(row, 0);
    }
    // Keeps a few rows at the top instead of spreading them over the panel's height; the next
    // rebuild removes it with the rows.
    detailItemsLayout->addStretch(1);
}

// Brings the panel's header in line with the state and changes none of it, so it belongs after
// every change to the segmentation, the rows, the visibility or the expansion.
void Segmentation3DViewportWidget::updateSegmentationDetailControls()
{
    const bool hasContent = !segmentationId.isEmpty() && !segmentIndices.isEmpty();
    if (detailPanel)
        detailPanel->setVisible(hasContent);
    if (detailTitleLabel)
        detailTitleLabel->setText(services::LanguageService::instance().countText(
            QStringLiteral("segmentation3d.detailsWithCount"), segmentIndices.size()));
    if (detailToggleButton) {
        detailToggleButton->setEnabled(hasContent);
        const QString label =
            text(detailExpanded ? QStringLiteral("segmentation3d.collapse") : QStringLiteral("segmentation3d.expand"));
        detailToggleButton->setText(label);
        // Follows the translated text plus 12 pixels, but never below 36: a text 20 wide gives 36,
        // one 50 wide gives 62.
        detailToggleButton->setMinimumWidth(
            std::max(QFontMetrics(detailToggleButton->font()).horizontalAdvance(label) + 12, 36));
        detailToggleButton->setToolTip(text(detailExpanded ? QStringLiteral("segmentation3d.collapseTooltip")
                                                           : QStringLiteral("segmentation3d.expandTooltip")));
    }
    if (allVisibilityButton) {
        allVisibilityButton->setEnabled(hasContent);
        updateEyeButton(allVisibilityButton, allSegmentsVisible);
        allVisibilityButton->setToolTip(text(allSegmentsVisible ? QStringLiteral("segmentation3d.hideAllLabels")
                                                                : QStringLiteral("segmentation3d.showAllLabels")));
    }
    if (segmentationId.isEmpty() && subtitleLabel)
        subtitleLabel->setText(text(QStringLiteral("segmentation3d.noSegmentation")));
}

QString Segmentation3DViewportWidget::segmentLabelForIndex(int segmentIndex) const
{
    const QString label = segmentLabels.value(segmentIndex).trimmed();
    return label.isEmpty() ? formatText(QStringLiteral("segmentation3d.labelFallback"), segmentIndex) : label;
}

QString Segmentation3DViewportWidget::colorForSegmentIndex(int segmentIndex)
{
    if (segmentIndex <= 0)
        return QStringLiteral("#FFFFFF");
    // As in showLoadedSurfaces, the table is made sure of before the lookup, so swatch and surface
    // take their colour from the same table 0.
    segmentation::config::ensureDefaultColorLUT();
    // Beyond the table the surface is drawn opaque red: the swatch says the same.
    return segmentation::config::getSegmentIndexColorHex(0, segmentIndex).value_or(QStringLiteral("#FF0000"));
}

// Records the choice before telling the viewport. While the surfaces are still loading the record
// is what matters, since showLoadedSurfaces reads it when it adds them.
void Segmentation3DViewportWidget::updateSingleSegmentationSurfaceVisible(int segmentIndex, bool visible)
{
    if (segmentationId.isEmpty() || segmentIndex <= 0 || !viewport)
        return;
    segmentVisibility.insert(segmentIndex, visible);
    // True only if no listed segment is hidden: with 1, 2 and 3 listed, hiding 2 makes it false,
    // and showing 2 again makes it true.
    allSegmentsVisible = std::none_of(segmentIndices.cbegin(), segmentIndices.cend(),
                                      [this](int index) { return !segmentVisibility.value(index, true); });
    viewport->setSegmentationSurfaceVisible(segmentationId, segmentIndex, visible);
    rebuildSegmentationDetailItems();
    updateSegmentationDetailControls();
}

void Segmentation3DViewportWidget::updateAllSegmentationSurfacesVisible(bool visible)
{
    if (segmentationId.isEmpty() || !viewport)
        return;
    allSegmentsVisible = visible;
    // Every listed segment gets its own entry, so single eyes toggled later start from this state
    // and not from an older one.
    for (const int index : std::as_const(segmentIndices))
        segmentVisibility.insert(index, visible);
    viewport->setSegmentationSurfacesVisible(segmentationId, visible);
    rebuildSegmentationDetailItems();
    updateSegmentationDetailControls();
}

void Segmentation3DViewportWidget::updateSegmentationDetailExpanded(bool expanded)
{
    // Without a segmentation a request to expand counts as collapse; collapsing is possible at any
    // time.
    detailExpanded = expanded && !segmentationId.isEmpty();
    updateSegmentationDetailControls();
    // The panel's size is set there from the flag, so without this call only the button's text
    // would change.
    repositionOverlays();
}
