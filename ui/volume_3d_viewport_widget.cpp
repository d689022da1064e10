/*
 * Shows one series as a 3D volume with a floating panel of selectors and the status chrome over
 * it. updateVolumeData names the current volume, shows the spinner and starts the build; its
 * callbacks lead to showLoadedVolume or a failure line, and act only while their volume id is
 * still currentVolumeId. The spinner goes when the picture is drawn: at once, or through the
 * engine's frame listener while awaitingFirstFrame is set. A change of preset or direction uses
 * the same listener through coverUntilPictureShown.
 */
#include "ui/volume_3d_viewport_widget.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "services/language_service.h"
#include "ui/volume_3d_view_chrome.h"
#include "ui/volume_notice.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPointer>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <exception>

namespace {

// Counts up before use, so the first id is standalone-volume-3d-1 and each widget of the process
// gets its own; the engine finds and removes the viewport by this id.
QString createVolume3DViewportId()
{
    static std::atomic<int> nextViewportIndex{0};
    return QStringLiteral("standalone-volume-3d-%1").arg(++nextViewportIndex);
}

QString text(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

// The selector's right padding of 24px equals the width of the drop-down area, so the text does
// not run under the arrow. The frame rule is bound to the object name set in createControlOverlay;
// renaming one alone loses the panel's look.
const char* const kOverlayStyle =
    "QFrame#volume3DControlOverlay {  background-color: rgba(22, 26, 30, 226);  border: 1px solid rgba(62, 72, 83, "
    "220);  border-radius: 7px;}"
    "QLabel {  color: #8D98A8;  font-size: 11px;  font-weight: 500;  background: transparent;}"
    "QComboBox {  color: #E3E8EF;  background-color: #20262C;  border: 1px solid #3A444F;  border-radius: 5px;  "
    "padding: 4px 24px 4px 8px;  min-height: 24px;  font-size: 12px;  selection-background-color: #22343A;}"
    "QComboBox:hover {  background-color: #252D35;  border-color: #52616E;}"
    "QComboBox:focus {  border-color: #20D7E5;}"
    "QComboBox::drop-down {  width: 24px;  border: none;  background: transparent;}"
    "QComboBox QAbstractItemView {  color: #D7DCE2;  background-color: #1C2228;  border: 1px solid #3A444F;  "
    "outline: none;  padding: 4px;  selection-background-color: #1F3B42;  selection-color: #FFFFFF;}";

const char* const kPopupStyle =
    "QListView {  color: #D7DCE2;  background-color: #1C2228;  border: 1px solid #3A444F;  border-radius: 6px;  "
    "padding: 4px;}"
    "QListView::item {  min-height: 24px;  padding: 3px 8px;  border-radius: 4px;}"
    "QListView::item:hover { background-color: #252D35; }"
    "QListView::item:selected { color: #FFFFFF; background-color: #1F3B42; }";

} // namespace

Volume3DViewportWidget::Volume3DViewportWidget(QWidget* parent)
    : QWidget(parent)
    , viewportId(createVolume3DViewportId())
{
    // The viewport comes first because the chrome puts its spinner into it, and the chrome must
    // exist before any status is set.
    viewport = embedVolumeViewport3D(this, viewportId);
    createControlOverlay();

    chrome = std::make_unique<Volume3DViewChrome>(this, viewport);
    updateStatusByKey(QStringLiteral("volume3d.status.notLoaded"), true);
    repositionOverlays();

    // On the engine's target, which hears of a frame after the viewport's own listeners.
    frameShown = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [this](const render::events::ImageRenderedEvent& event) {
            // The id is compared because the engine's target is not this viewport's own. A frame
            // with another still pending does not count yet: the spinner stays until nothing more
            // is on its way.
            if (!awaitingFirstFrame || event.viewportId != viewportId || !viewport || viewport->isFramePending())
                return;
            awaitingFirstFrame = false;
            updateStatus(QString(), false);
        });
}

Volume3DViewportWidget::~Volume3DViewportWidget()
{
    // Unregistered first, while the viewport still exists; Qt then deletes it as a child.
    RenderingEngine::instance()->removeViewport(viewportId);
}

QWidget* Volume3DViewportWidget::loadingSpinner() const
{
    return chrome->spinner();
}

QLabel* Volume3DViewportWidget::statusLine() const
{
    return chrome->statusLine();
}

QLabel* Volume3DViewportWidget::noticeLine() const
{
    return chrome->noticeLine();
}

void Volume3DViewportWidget::createControlOverlay()
{
    controlOverlay = new QFrame(this);
    controlOverlay->setObjectName(QStringLiteral("volume3DControlOverlay"));
    controlOverlay->setStyleSheet(QString::fromLatin1(kOverlayStyle) + comboBoxArrowStyle(8));
    auto* layout = new QVBoxLayout(controlOverlay);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(10);
    presetComboBox = createControlComboBox(controlOverlay, text(QStringLiteral("volume3d.preset")),
                                           VolumeViewport3D::availablePresetNames(), &presetLabel);
    viewDirectionComboBox = createControlComboBox(controlOverlay, text(QStringLiteral("volume3d.direction")),
                                                  VolumeViewport3D::availableViewDirectionNames(), &viewDirectionLabel);
    // createControlComboBox returns the selector, but its parent is the container that also holds
    // the label, and that is what goes into the panel.
    layout->addWidget(presetComboBox->parentWidget(), 0);
    layout->addWidget(viewDirectionComboBox->parentWidget(), 0);
    // Connected after the items were added, so filling the selector, which moves its index from -1
    // to 0, applies nothing. The cover comes after applying, as it asks whether a frame is now
    // pending.
    connect(presetComboBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        applySelectedPreset(index);
        coverUntilPictureShown();
    });
    connectViewDirectionSelector(viewDirectionComboBox, this, [this](int index) {
        applySelectedViewDirection(index);
        coverUntilPictureShown();
    });
}

void Volume3DViewportWidget::coverUntilPictureShown()
{
    // The viewport drops the earlier preset's or direction's picture at once; while the new one is
    // drawn the spinner stands in for it. A volume still loading keeps its own spinner.
    if (!viewport || !viewport->isFramePending() || viewport->volumeId() != currentVolumeId)
        return;
    // Set together with the spinner, since the frame listener takes it down only while this flag
    // is true.
    awaitingFirstFrame = true;
    updateStatus(QString(), true);
}

QComboBox* Volume3DViewportWidget::createControlComboBox(QWidget* parent, const QString& labelText,
                                                         const QList<QString>& items, QLabel** labelOut)
{
    auto* container = new QWidget(parent);
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* label = new QLabel(labelText, container);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    if (labelOut)
        *labelOut = label;
    layout->addWidget(label, 0, Qt::AlignLeft);
    auto* combo = new QComboBox(container);
    combo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    combo->setFixedWidth(184);
    combo->setMaxVisibleItems(12);
    combo->addItems(items);
    auto* view = new QListView(combo);
    view->setUniformItemSizes(true);
    view->setSpacing(2);
    view->setStyleSheet(QString::fromLatin1(kPopupStyle));
    combo->setView(view);
    layout->addWidget(combo, 0, Qt::AlignLeft);
    return combo;
}

void Volume3DViewportWidget::applySelectedPreset(int index) const
{
    // -1, the index of a selector without a current item, changes nothing. Item texts go to the
    // viewport as they are, so they must stay the preset names it offers.
    if (!viewport || !presetComboBox || index < 0)
        return;
    const QString name = presetComboBox->itemText(index);
    if (!name.isEmpty())
        viewport->setPreset(name);
}

void Volume3DViewportWidget::applySelectedViewDirection(int index) const
{
    applyViewDirectionFromSelector(viewport, viewDirectionComboBox, index);
}

void Volume3DViewportWidget::updateStatus(const QString& message, bool visible)
{
    chrome->updateStatus(message, visible);
}

void Volume3DViewportWidget::updateStatusByKey(const QString& key, bool visible)
{
    chrome->updateStatusByKey(key, visible);
}

void Volume3DViewportWidget::refreshTexts()
{
    if (presetLabel)
        presetLabel->setText(text(QStringLiteral("volume3d.preset")));
    if (viewDirectionLabel)
        viewDirectionLabel->setText(text(QStringLiteral("volume3d.direction")));
    chrome->refreshStatusText();
    // Last, because new label texts can change the panel's width and with it its place at the
    // right edge.
    repositionOverlays();
}

void Volume3DViewportWidget::repositionOverlays()
{
    if (controlOverlay) {
        controlOverlay->adjustSize();
        // 16 from the right edge: a panel 208 wide in a view 960 wide starts at x = 736. In a view
        // too narrow for it the panel stays at x = 16 and runs out on the right.
        controlOverlay->move(std::max(16, width() - controlOverlay->width() - 16), 16);
        controlOverlay->raise();
    }
    if (chrome)
        chrome->reposition();
}

void Volume3DViewportWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (chrome)
        chrome->handleResize();
    repositionOverlays();
}

void Volume3DViewportWidget::updateVolumeData(const QString& seriesId, const QList<QString>& imageIds)
{
    if (seriesId.isEmpty() || imageIds.isEmpty() || !viewport) {
        updateStatusByKey(QStringLiteral("volume3d.status.empty"), true);
        return;
    }
    const QString volumeId = render::cache::seriesVolumeId(seriesId);
    // Set before the build starts, as both callbacks compare against it: when B is asked for while
    // A is building, A's end finds another id here and changes nothing on screen.
    currentVolumeId = volumeId;
    // A frame still on its way for the earlier volume must not take down the new spinner.
    awaitingFirstFrame = false;
    hideInnerVolumeViewportStatus(viewport);
    // Another series' picture never stands under this one's spinner or failure.
    if (viewport->volumeId() != volumeId)
        viewport->clearVolume();
    chrome->updateNotice(nullptr);
    updateStatus(QString(), true);

    // The callbacks use self without a null check because whenVolumeBuilt ties them to this widget
    // as their context.
    const QPointer<Volume3DViewportWidget> self(this);
    const QFuture<render::cache::IImageVolume> future = render::cache::createAndCacheVolume(volumeId, imageIds);
    whenVolumeBuilt(
        future, self,
        [self, volumeId, future] {
            self->showLoadedVolume(volumeId);
            // Checked again here, since showLoadedVolume returns quietly for an outdated id.
            // updateNotice copies the fields it keeps, so a local volume is enough.
            if (volumeId == self->currentVolumeId) {
                const render::cache::IImageVolume volume = future.result();
                self->chrome->updateNotice(&volume);
            }
        },
        [self, volumeId, future] {
            // A failure of a request no longer current must not cover the newer volume.
            if (volumeId == self->currentVolumeId)
                self->chrome->updateFailure(QStringLiteral("volume3d.status.loadFailed"),
                                            volumeBuildFailureText(future));
        });
}

void Volume3DViewportWidget::showLoadedVolume(const QString& volumeId)
{
    if (volumeId != currentVolumeId || !viewport)
        return;
    {
        // Each step below would draw a frame of its own; on software GL a frame of a CT volume
        // takes seconds, so the volume is drawn once, with the chosen preset and direction.
        const VolumeViewport3D::RenderBatch batch(viewport);
        viewport->setVolumes({render::cache::VolumeInput{volumeId}});
        viewport->clearSegmentationSurfaces(QString());
        viewport->setMainVolumeVisible(true);
        applySelectedPreset(presetComboBox ? presetComboBox->currentIndex() : -1);
        applySelectedViewDirection(viewDirectionComboBox ? viewDirectionComboBox->currentIndex() : -1);
        viewport->render();
    }
    // Asked only after the batch has ended with its block. A pending frame leaves the spinner to
    // the frame listener; otherwise there is nothing to wait for and the spinner goes now.
    if (viewport->isFramePending()) {
        awaitingFirstFrame = true;
        return;
    }
    updateStatus(QString(), false);
}
