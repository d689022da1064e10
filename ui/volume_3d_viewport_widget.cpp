#include "ui/volume_3d_viewport_widget.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "services/language_service.h"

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

// Spinner over the viewport while a volume is built; lets the mouse through.
class Volume3DLoadingIndicator : public QWidget {
public:
    explicit Volume3DLoadingIndicator(QWidget* parent)
        : QWidget(parent)
        , timer(new QTimer(this))
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QObject::connect(timer, &QTimer::timeout, this, [this] {
            angle = (angle + 30) % 360;
            update();
        });
        timer->start(80);
    }
    ~Volume3DLoadingIndicator() override = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF square((width() - 44) / 2.0 + 8.0, (height() - 44) / 2.0 + 8.0, 28.0, 28.0);
        painter.setPen(QPen(QColor(70, 82, 94, 150), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        painter.drawArc(square, 0, 5760);
        painter.setPen(QPen(QColor(QStringLiteral("#20D7E5")), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        painter.drawArc(square, angle * 16, 1680);
    }

private:
    int angle = 0;
    QTimer* timer;
};

namespace {

QString createVolume3DViewportId()
{
    static std::atomic<int> nextViewportIndex{0};
    return QStringLiteral("standalone-volume-3d-%1").arg(++nextViewportIndex);
}

void hideInnerVolumeViewportStatus(VolumeViewport3D* viewport)
{
    if (!viewport)
        return;
    for (QLabel* label : viewport->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        label->hide();
}

QString text(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

const char* const kOverlayStyle =
    "QFrame#volume3DControlOverlay {  background-color: rgba(22, 26, 30, 226);  border: 1px solid rgba(62, 72, 83, "
    "220);  border-radius: 7px;}"
    "QLabel {  color: #8D98A8;  font-size: 11px;  font-weight: 500;  background: transparent;}"
    "QComboBox {  color: #E3E8EF;  background-color: #20262C;  border: 1px solid #3A444F;  border-radius: 5px;  "
    "padding: 4px 24px 4px 8px;  min-height: 24px;  font-size: 12px;  selection-background-color: #22343A;}"
    "QComboBox:hover {  background-color: #252D35;  border-color: #52616E;}"
    "QComboBox:focus {  border-color: #20D7E5;}"
    "QComboBox::drop-down {  width: 24px;  border: none;  background: transparent;}"
    "QComboBox::down-arrow {  image: none;  border-left: 4px solid transparent;  border-right: 4px solid "
    "transparent;  border-top: 5px solid #93A0AD;  margin-right: 8px;}"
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
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    RenderingEngine* engine = RenderingEngine::instance();
    engine->addViewport(viewportId, RenderViewportType::Volume3D);
    viewport = engine->getVolumeViewport3D(viewportId);
    if (viewport) {
        layout->addWidget(viewport, 1);
        hideInnerVolumeViewportStatus(viewport);
    }
    createControlOverlay();

    loadingIndicator = new Volume3DLoadingIndicator(viewport ? static_cast<QWidget*>(viewport) : this);
    statusLabel = new QLabel(this);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; background-color: rgba(26, 30, 33, 220);"
                                              "border: 1px solid #303842; border-radius: 6px; padding: 7px 12px;"));
    updateStatusByKey(QStringLiteral("volume3d.status.notLoaded"), true);
    repositionOverlays();
}

Volume3DViewportWidget::~Volume3DViewportWidget()
{
    // Unregistered first, while the viewport still exists; Qt then deletes it as a child.
    RenderingEngine::instance()->removeViewport(viewportId);
}

QWidget* Volume3DViewportWidget::loadingSpinner() const
{
    return loadingIndicator;
}

void Volume3DViewportWidget::createControlOverlay()
{
    controlOverlay = new QFrame(this);
    controlOverlay->setObjectName(QStringLiteral("volume3DControlOverlay"));
    controlOverlay->setStyleSheet(QString::fromLatin1(kOverlayStyle));
    auto* layout = new QVBoxLayout(controlOverlay);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(10);
    presetComboBox = createControlComboBox(controlOverlay, text(QStringLiteral("volume3d.preset")),
                                           VolumeViewport3D::availablePresetNames(), &presetLabel);
    viewDirectionComboBox = createControlComboBox(controlOverlay, text(QStringLiteral("volume3d.direction")),
                                                  VolumeViewport3D::availableViewDirectionNames(), &viewDirectionLabel);
    layout->addWidget(presetComboBox->parentWidget(), 0);
    layout->addWidget(viewDirectionComboBox->parentWidget(), 0);
    connect(presetComboBox, &QComboBox::currentIndexChanged, this, [this](int index) { applySelectedPreset(index); });
    connect(viewDirectionComboBox, &QComboBox::currentIndexChanged, this,
            [this](int index) { applySelectedViewDirection(index); });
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
    if (!viewport || !presetComboBox || index < 0)
        return;
    const QString name = presetComboBox->itemText(index);
    if (!name.isEmpty())
        viewport->setPreset(name);
}

void Volume3DViewportWidget::applySelectedViewDirection(int index) const
{
    if (!viewport || !viewDirectionComboBox || index < 0)
        return;
    const QString name = viewDirectionComboBox->itemText(index);
    if (!name.isEmpty())
        viewport->setViewDirection(name);
}

QRect Volume3DViewportWidget::indicatorRect() const
{
    return viewport ? QRect(0, 0, viewport->width(), viewport->height()) : rect();
}

void Volume3DViewportWidget::centreStatusLabel()
{
    statusLabel->adjustSize();
    statusLabel->move((width() - statusLabel->width()) / 2, (height() - statusLabel->height()) / 2);
    statusLabel->raise();
}

void Volume3DViewportWidget::updateStatus(const QString& message, bool visible)
{
    if (!statusLabel || !loadingIndicator)
        return;
    if (visible) {
        if (message.isEmpty()) {
            loadingIndicator->show();
            loadingIndicator->setGeometry(indicatorRect());
            loadingIndicator->raise();
        } else {
            loadingIndicator->hide();
        }
        statusLabel->setText(message);
        statusLabel->setVisible(!message.isEmpty());
    } else {
        loadingIndicator->hide();
        statusLabel->setText(message);
        statusLabel->hide();
    }
    centreStatusLabel();
}

void Volume3DViewportWidget::updateStatusByKey(const QString& key, bool visible)
{
    statusKey = key;
    updateStatus(text(key), visible);
}

void Volume3DViewportWidget::refreshTexts()
{
    if (presetLabel)
        presetLabel->setText(text(QStringLiteral("volume3d.preset")));
    if (viewDirectionLabel)
        viewDirectionLabel->setText(text(QStringLiteral("volume3d.direction")));
    if (statusLabel && statusLabel->isVisible() && !statusKey.isEmpty())
        updateStatus(text(statusKey), true);
    repositionOverlays();
}

void Volume3DViewportWidget::repositionOverlays()
{
    if (controlOverlay) {
        controlOverlay->adjustSize();
        controlOverlay->move(std::max(16, width() - controlOverlay->width() - 16), 16);
        controlOverlay->raise();
    }
    if (loadingIndicator && loadingIndicator->isVisible()) {
        loadingIndicator->setGeometry(indicatorRect());
        loadingIndicator->raise();
    }
    if (statusLabel && statusLabel->isVisible())
        centreStatusLabel();
}

void Volume3DViewportWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (loadingIndicator && loadingIndicator->isVisible())
        loadingIndicator->setGeometry(indicatorRect());
    if (statusLabel && statusLabel->isVisible())
        updateStatus(statusLabel->text(), true);
    repositionOverlays();
}

void Volume3DViewportWidget::updateVolumeData(const QString& seriesId, const QList<QString>& imageIds)
{
    if (seriesId.isEmpty() || imageIds.isEmpty() || !viewport) {
        updateStatusByKey(QStringLiteral("volume3d.status.empty"), true);
        return;
    }
    const QString volumeId = render::cache::seriesVolumeId(seriesId);
    currentVolumeId = volumeId;
    hideInnerVolumeViewportStatus(viewport);
    updateStatus(QString(), true);

    // The steps run on the GUI thread through the application object, which outlives every build:
    // Qt 6.4 asserts when a continuation's own context is gone by the time the future finishes.
    // Each step then checks the widget is still there and runs queued on it, so the loading state
    // shows for at least one turn also for a cached volume (Qt runs the continuation of a finished
    // future at once).
    const QPointer<Volume3DViewportWidget> self(this);
    auto loadFailed = [self] {
        if (self)
            QTimer::singleShot(0, self, [self] {
                self->updateStatusByKey(QStringLiteral("volume3d.status.loadFailed"), true);
            });
    };
    render::cache::createAndCacheVolume(volumeId, imageIds)
        .then(QCoreApplication::instance(),
              [self, volumeId](const render::cache::IImageVolume&) {
                  if (self)
                      QTimer::singleShot(0, self, [self, volumeId] { self->showLoadedVolume(volumeId); });
              })
        .onFailed(QCoreApplication::instance(), [loadFailed](const std::exception&) { loadFailed(); })
        .onFailed(QCoreApplication::instance(), [loadFailed] { loadFailed(); });
}

void Volume3DViewportWidget::showLoadedVolume(const QString& volumeId)
{
    if (volumeId != currentVolumeId || !viewport)
        return;
    viewport->setVolumes({render::cache::VolumeInput{volumeId}});
    viewport->clearSegmentationSurfaces(QString());
    viewport->setMainVolumeVisible(true);
    applySelectedPreset(presetComboBox ? presetComboBox->currentIndex() : -1);
    applySelectedViewDirection(viewDirectionComboBox ? viewDirectionComboBox->currentIndex() : -1);
    viewport->render();
    updateStatus(QString(), false);
}
