#include "ui/center_view_panel.h"

#include "ui/center_playback_panel.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int kToolPanelAnimationMs = 180;

QWidget* createPlainPage(QWidget* parent, const QString& objectName)
{
    auto* page = new QWidget(parent);
    page->setObjectName(objectName);
    page->setStyleSheet(QStringLiteral("background-color: #111418;"));
    return page;
}

} // namespace

CenterViewPanel::CenterViewPanel(QWidget* parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 10);
    row->setSpacing(6);

    auto* content = new QWidget(this);
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* stackHost = new QWidget(content);
    stackHost->setStyleSheet(QStringLiteral("background: transparent;"));
    stackedLayout = new QStackedLayout(stackHost);
    stackedLayout->setContentsMargins(0, 0, 0, 0);
    stackedLayout->setSpacing(0);
    column->addWidget(stackHost, 1);

    playbackPanel = new CenterPlaybackPanel(content);
    playbackPanel->hide();
    column->addWidget(playbackPanel, 0);

    toolPanel = new CenterToolPanel(this);
    toolPanelExpandedWidth = toolPanel->minimumSize().width();
    toolPanel->setFixedWidth(0);

    row->addWidget(content, 1);
    row->addWidget(toolPanel, 0);

    addDefaultModeView();
    addMprModeView();
    updateMode(CenterViewMode::Default);
}

CenterViewPanel::~CenterViewPanel() = default;

void CenterViewPanel::addDefaultModeView()
{
    if (!stackedLayout)
        return;
    defaultModeView = createPlainPage(this, QStringLiteral("centerDefaultPage"));
    stackedLayout->addWidget(defaultModeView);
}

void CenterViewPanel::addMprModeView()
{
    if (!stackedLayout)
        return;
    mprModeView = createPlainPage(this, QStringLiteral("centerMprPage"));
    stackedLayout->addWidget(mprModeView);
}

QWidget* CenterViewPanel::currentPage() const
{
    return stackedLayout ? stackedLayout->currentWidget() : nullptr;
}

// ---- modes and playback bar --------------------------------------------------------------------

void CenterViewPanel::updateMode(CenterViewMode newMode)
{
    if (!stackedLayout)
        return;
    if (newMode != mode)
        detachPlaybackPanelFromMode(mode);
    mode = newMode;
    QWidget* page = nullptr;
    if (mode == CenterViewMode::Default)
        page = defaultModeView;
    else if (mode == CenterViewMode::Mpr)
        page = mprModeView;
    if (!page)
        return;
    stackedLayout->setCurrentWidget(page);
    bindPlaybackPanelToCurrentMode();
}

void CenterViewPanel::bindPlaybackPanelToCurrentMode() const
{
    // The pages take the bar and its visibility once they can play cine.
}

void CenterViewPanel::detachPlaybackPanelFromMode(CenterViewMode oldMode) const
{
    // The pages give the bar back (and the MPR page unloads its cells) once they exist.
}

void CenterViewPanel::updatePlaybackPanelVisible(bool visible) const
{
    if (playbackPanel)
        playbackPanel->setVisible(visible);
}

void CenterViewPanel::updateDefaultCinePlaybackVisible(bool visible) const
{
    if (mode == CenterViewMode::Default && defaultModeView)
        updatePlaybackPanelVisible(visible);
}

void CenterViewPanel::updateMprCinePlaybackVisible(bool visible) const
{
    if (mode == CenterViewMode::Mpr && mprModeView)
        updatePlaybackPanelVisible(visible);
}

// ---- tool panel ----------------------------------------------------------------------------------

void CenterViewPanel::updateToolPanelMode(CenterToolPanelMode toolMode)
{
    animateToolPanelMode(toolMode);
}

void CenterViewPanel::stopToolPanelAnimation()
{
    if (!toolPanelAnimation)
        return;
    toolPanelAnimation->stop();
    toolPanelAnimation->deleteLater();
    toolPanelAnimation = nullptr;
}

QVariantAnimation* CenterViewPanel::createToolPanelWidthAnimation(int from, int to, QObject* parent) const
{
    auto* animation = new QVariantAnimation(parent);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(kToolPanelAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    const QPointer<CenterToolPanel> panel = toolPanel;
    connect(animation, &QVariantAnimation::valueChanged, panel, [panel](const QVariant& value) {
        if (panel)
            panel->setFixedWidth(value.toInt());
    });
    return animation;
}

void CenterViewPanel::animateToolPanelMode(CenterToolPanelMode toolMode)
{
    if (!toolPanel || toolPanelExpandedWidth <= 0)
        return;
    const bool open = toolMode != CenterToolPanelMode::Hidden;
    if (open == toolPanelOpen && !toolPanelAnimation)
        return;
    stopToolPanelAnimation();
    const int startWidth = toolPanel->isVisible() ? toolPanel->width() : 0;
    int endWidth = 0;
    if (open) {
        toolPanelOpen = true;
        endWidth = toolPanelExpandedWidth;
        toolPanel->updateMode(toolMode);
        toolPanel->setFixedWidth(startWidth);
    } else {
        toolPanelOpen = false;
        toolPanel->show();
    }

    auto* group = new QParallelAnimationGroup(this);
    toolPanelAnimation = group;
    group->addAnimation(createToolPanelWidthAnimation(startWidth, endWidth, group));
    const QPointer<CenterToolPanel> panel = toolPanel;
    const QPointer<QParallelAnimationGroup> guardedGroup = group;
    connect(group, &QAbstractAnimation::finished, this, [this, panel, guardedGroup, open, endWidth, toolMode] {
        if (panel) {
            panel->setFixedWidth(endWidth);
            panel->updateMode(open ? toolMode : CenterToolPanelMode::Hidden);
        }
        if (guardedGroup)
            guardedGroup->deleteLater();
        toolPanelAnimation = nullptr;
    });
    group->start();
}

void CenterViewPanel::setToolPanelModeImmediately(CenterToolPanelMode toolMode)
{
    if (!toolPanel || toolPanelExpandedWidth <= 0)
        return;
    stopToolPanelAnimation();
    toolPanelOpen = toolMode != CenterToolPanelMode::Hidden;
    toolPanel->setFixedWidth(toolPanelOpen ? toolPanelExpandedWidth : 0);
    toolPanel->updateMode(toolMode);
}

void CenterViewPanel::updateToolPanelMeasurementToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (toolPanel)
        toolPanel->updateMeasurementToolSelectedCallback(std::move(callback));
}

void CenterViewPanel::updateToolPanelSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (toolPanel)
        toolPanel->updateSegmentationToolSelectedCallback(std::move(callback));
}

void CenterViewPanel::updateToolPanelSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const
{
    if (toolPanel)
        toolPanel->updateSegmentationBrushSizeChangedCallback(std::move(callback));
}

void CenterViewPanel::updateActiveToolSelection(const QString& toolId) const
{
    if (toolPanel)
        toolPanel->updateActiveToolSelection(toolId);
    updateDefaultActiveToolSelection(toolId);
}

void CenterViewPanel::refreshTexts() const
{
    if (toolPanel)
        toolPanel->refreshTexts();
}

// ---- default page: filled in when the stack grid is built --------------------------------------

void CenterViewPanel::updateDefaultGridLayout(int rows, int cols) const {}
void CenterViewPanel::updateStackData(const QList<CenterStackData>& stacks) const {}
void CenterViewPanel::updateDefaultViewportStackData(int row, int col, const QString& seriesId,
                                                     const QList<QString>& imageIds, int initialIndex) const
{
}
void CenterViewPanel::updateDefaultViewportFrameManifestBySeriesId(const QString& seriesId,
                                                                   const QList<QString>& imageIds) const
{
}
void CenterViewPanel::clearDefaultViewportsBySeriesId(const QString& seriesId) const {}
void CenterViewPanel::updateDefaultViewportSegmentationOverlay(int row, int col, const QString& overlayText) const {}
void CenterViewPanel::updateDefaultViewportClickedCallback(std::function<void(int, int)> callback) const {}
void CenterViewPanel::updateDefaultViewportDisplaySetDroppedCallback(
    std::function<void(int, int, const QString&)> callback) const
{
}
void CenterViewPanel::updateDefaultSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback) const
{
}
void CenterViewPanel::updateDefaultSegmentationToolPaletteVisible(bool visible) const {}
void CenterViewPanel::updateDefaultActiveToolSelection(const QString& toolId) const {}
void CenterViewPanel::updateDefaultSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const
{
}
void CenterViewPanel::updateDefaultSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const {}
void CenterViewPanel::selectDefaultViewport(int row, int col) const {}
QString CenterViewPanel::getDefaultModeViewportSeriesId(int row, int col) const { return {}; }
QString CenterViewPanel::getDefaultModeViewportCurrentImageId(int row, int col) const { return {}; }
QString CenterViewPanel::getSelectedDefaultModeViewportCurrentImageId() const { return {}; }
QString CenterViewPanel::getDefaultModeViewportId(int row, int col) const { return {}; }
QList<QString> CenterViewPanel::getDefaultModeViewportIdsBySeriesId(const QString& seriesId) const { return {}; }
std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportByViewportId(
    const QString& viewportId) const
{
    return std::nullopt;
}
std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportByCurrentImageId(
    const QString& imageId) const
{
    return std::nullopt;
}
std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportBySeriesId(
    const QString& seriesId) const
{
    return std::nullopt;
}
bool CenterViewPanel::jumpDefaultViewportToImageId(int row, int col, const QString& imageId) const { return false; }
std::optional<CenterViewPanel::GridPosition> CenterViewPanel::jumpDefaultViewportToImageId(
    const QString& imageId) const
{
    return std::nullopt;
}
void CenterViewPanel::jumpSelectedDefaultViewportFrameByOffset(int offset, bool wrap) const {}
void CenterViewPanel::jumpSelectedDefaultViewportToFirstFrame() const {}
void CenterViewPanel::jumpSelectedDefaultViewportToLastFrame() const {}
void CenterViewPanel::zoomSelectedDefaultViewportByFactor(double factor) const {}
void CenterViewPanel::rotateSelectedDefaultViewportClockwise90() const {}
void CenterViewPanel::toggleSelectedDefaultViewportInvert() const {}
void CenterViewPanel::resetSelectedDefaultViewportView() const {}
void CenterViewPanel::applyDefaultInvertForPtNmSettingToDefaultViewports() const {}
QPixmap CenterViewPanel::grabSelectedDefaultViewportSnapshot() const { return {}; }

// ---- MPR page: filled in when the MPR layout is built ------------------------------------------

void CenterViewPanel::updateMprData(const QString& seriesId, const QList<QString>& imageIds) const {}
void CenterViewPanel::updateMprViewportSegmentationOverlay(const QString& overlayText) const {}
void CenterViewPanel::updateMprDisplaySetDroppedCallback(std::function<void(const QString&)> callback) const {}
void CenterViewPanel::updateMprViewportClickedCallback(std::function<void(int, int)> callback) const {}
void CenterViewPanel::updateMprSegmentationOverlayClearClickedCallback(std::function<void()> callback) const {}
void CenterViewPanel::selectMprViewport(int row, int col) const {}
void CenterViewPanel::jumpSelectedMprViewportSliceByOffset(int offset) const {}
void CenterViewPanel::jumpSelectedMprViewportToSliceIndex(int index) const {}
void CenterViewPanel::jumpSelectedMprViewportToFirstSlice() const {}
void CenterViewPanel::jumpSelectedMprViewportToLastSlice() const {}
void CenterViewPanel::zoomSelectedMprViewportByFactor(double factor) const {}
void CenterViewPanel::rotateSelectedMprViewportClockwise90() const {}
void CenterViewPanel::resetSelectedMprViewportView() const {}
void CenterViewPanel::toggleMprInvertForAllViewports() const {}
QPixmap CenterViewPanel::grabMprAreaSnapshotWithoutViewportBorders() const { return {}; }

void CenterViewPanel::updateDefaultViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config) const
{
}
