/*
 * Draws what lies over a 3D picture (a spinner, a centred status line and a notice line near the
 * bottom edge) and holds helpers for embedding the viewport, wiring the direction selector and
 * waiting for a volume. Status changes end in updateStatus, which chooses between spinner and
 * text. The key, the failure reason and the notice fields are kept beside the shown text, so
 * refreshStatusText can build it anew in another language. whenVolumeBuilt hands the end of a
 * build to the caller's callbacks.
 */
#include "ui/volume_3d_view_chrome.h"

#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/loading_spinner.h"
#include "ui/volume_notice.h"

#include <QComboBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

// The host must not be null, since its size is read unchecked; the viewport may be, and the host
// then takes its place as the spinner's parent.
Volume3DViewChrome::Volume3DViewChrome(QWidget* host, QWidget* viewport)
    : host(host)
    , viewport(viewport)
{
    loadingIndicator = new LoadingSpinner(viewport ? viewport : host);
    statusLabel = new QLabel(host);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; background-color: rgba(26, 30, 33, 220);"
                                              "border: 1px solid #303842; border-radius: 6px; padding: 7px 12px;"));
    noticeLabel = new QLabel(host);
    noticeLabel->setObjectName(QStringLiteral("volumeNotice"));
    noticeLabel->setTextFormat(Qt::PlainText);
    noticeLabel->setWordWrap(true); // within the view's width, not cut at its edge
    noticeLabel->setStyleSheet(QStringLiteral("color: #E8C872; background-color: rgba(26, 30, 33, 220);"
                                              "border-radius: 4px; padding: 4px 8px;"));
    // Hidden explicitly, or Qt would show the empty label together with its host.
    noticeLabel->hide();
}

void Volume3DViewChrome::updateFailure(const QString& key, const QString& reason)
{
    // The key goes first because updateStatusByKey clears failureReason; set the other way round,
    // the reason would be lost. refreshStatusText then adds it, translated, to the visible line.
    updateStatusByKey(key, true);
    failureReason = reason;
    refreshStatusText();
}

void Volume3DViewChrome::updateNotice(const render::cache::IImageVolume* volume)
{
    // Starting from an empty volume drops the fields of the one before, so a null volume yields an
    // empty notice and hides the label.
    noticeOf = render::cache::IImageVolume();
    if (volume)
        copyVolumeLayoutNotice(*volume, noticeOf);
    const QString notice = volumeNoticeText(noticeOf);
    noticeLabel->setText(notice);
    noticeLabel->setVisible(!notice.isEmpty());
    reposition();
}

QWidget* Volume3DViewChrome::spinner() const
{
    return loadingIndicator;
}

QRect Volume3DViewChrome::indicatorRect() const
{
    return viewport ? QRect(0, 0, viewport->width(), viewport->height()) : host->rect();
}

void Volume3DViewChrome::centreStatusLabel()
{
    statusLabel->adjustSize();
    statusLabel->move((host->width() - statusLabel->width()) / 2, (host->height() - statusLabel->height()) / 2);
    statusLabel->raise();
}

void Volume3DViewChrome::updateStatus(const QString& message, bool visible)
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

void Volume3DViewChrome::updateStatusByKey(const QString& key, bool visible)
{
    statusKey = key;
    // Without this, the reason of an earlier failure would be appended to the next keyed message
    // at the following refresh.
    failureReason.clear();
    updateStatus(services::LanguageService::instance().text(key), visible);
}

void Volume3DViewChrome::refreshStatusText()
{
    // isHidden tells whether the label itself was hidden, not whether it is on screen, so the text
    // also follows the language while the host is not shown.
    if (statusLabel && !statusLabel->isHidden() && !statusKey.isEmpty()) {
        QString line = services::LanguageService::instance().text(statusKey);
        if (!failureReason.isEmpty())
            line += QLatin1Char(' ') + volumeFailureText(failureReason);
        updateStatus(line, true);
    }
    if (noticeLabel && !noticeLabel->isHidden()) {
        noticeLabel->setText(volumeNoticeText(noticeOf));
        reposition();
    }
}

void Volume3DViewChrome::reposition()
{
    if (loadingIndicator && !loadingIndicator->isHidden()) {
        loadingIndicator->setGeometry(indicatorRect());
        loadingIndicator->raise();
    }
    if (statusLabel && !statusLabel->isHidden())
        centreStatusLabel();
    if (noticeLabel && !noticeLabel->isHidden()) {
        // The width limit comes before adjustSize, because wrapping decides the height and the
        // height decides the place. A host 960 wide leaves 936, 12 on each side; the lower bounds
        // of 0 keep a tiny host from giving a negative width or a top edge above the view.
        noticeLabel->setMaximumWidth(std::max(host->width() - 24, 0));
        noticeLabel->adjustSize();
        noticeLabel->move(12, std::max(host->height() - noticeLabel->height() - 12, 0));
        noticeLabel->raise();
    }
}

void Volume3DViewChrome::handleResize()
{
    if (loadingIndicator && !loadingIndicator->isHidden())
        loadingIndicator->setGeometry(indicatorRect());
    if (statusLabel && !statusLabel->isHidden())
        updateStatus(statusLabel->text(), true);
    if (noticeLabel && !noticeLabel->isHidden())
        reposition();
}

VolumeViewport3D* embedVolumeViewport3D(QWidget* host, const QString& viewportId)
{
    host->setStyleSheet(QStringLiteral("background-color: #111418;"));
    // The host must not have a layout yet, as Qt accepts only one per widget.
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    RenderingEngine* engine = RenderingEngine::instance();
    engine->addViewport(viewportId, RenderViewportType::Volume3D);
    VolumeViewport3D* viewport = engine->getVolumeViewport3D(viewportId);
    if (viewport) {
        // The window opens on a click: the turn that shows it maps a new window already.
        viewport->setGraphicsSetUpInATurnOfItsOwn(true);
        layout->addWidget(viewport, 1);
        hideInnerVolumeViewportStatus(viewport);
    }
    return viewport;
}

void hideInnerVolumeViewportStatus(VolumeViewport3D* viewport)
{
    if (!viewport)
        return;
    for (QLabel* label : viewport->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        label->hide();
}

QString comboBoxArrowStyle(int marginRight)
{
    return QStringLiteral("QComboBox::down-arrow {  image: url(%1);  width: 10px;  height: 10px;  margin-right: %2px;}")
        .arg(common::utils::resolveIconPath(QStringLiteral("icon_chevron_down.svg")))
        .arg(marginRight);
}

void applyViewDirectionFromSelector(VolumeViewport3D* viewport, const QComboBox* selector, int index)
{
    if (!viewport || !selector || index < 0)
        return;
    const QString name = selector->itemText(index);
    if (!name.isEmpty())
        viewport->setViewDirection(name);
}

void connectViewDirectionSelector(QComboBox* selector, QObject* context, std::function<void(int)> apply)
{
    if (!selector || !context)
        return;
    // A choice of another item tells both signals, index change first; the same item tells only
    // "activated". The flag keeps the first from being applied twice.
    auto appliedByIndexChange = std::make_shared<bool>(false);
    // Picking another item applies here and sets the flag, so the "activated" that follows only
    // resets it; picking the shown item finds the flag false and applies there. If the timer did
    // not reset it after a change by code, the next pick of the shown item would be swallowed.
    // Both connections end with the context.
    QObject::connect(selector, &QComboBox::currentIndexChanged, context,
                     [context, apply, appliedByIndexChange](int index) {
                         apply(index);
                         *appliedByIndexChange = true;
                         // A change made by code has no "activated" after it.
                         QTimer::singleShot(0, context, [appliedByIndexChange] { *appliedByIndexChange = false; });
                     });
    QObject::connect(selector, &QComboBox::activated, context, [apply, appliedByIndexChange](int index) {
        if (!std::exchange(*appliedByIndexChange, false))
            apply(index);
    });
}

void whenVolumeBuilt(QFuture<render::cache::IImageVolume> future, QObject* context,
                     std::function<void()> loaded, std::function<void()> failed)
{
    if (!context)
        return;
    // A watcher owned by the view: nothing runs once the view is gone, and nothing is attached to
    // the application object, which a build still running at exit would outlive.
    auto* watcher = new QFutureWatcher<render::cache::IImageVolume>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, loaded = std::move(loaded), failed = std::move(failed)] {
                         // Deferred, since the watcher is still delivering its signal; asked for
                         // first so that every way out below frees it.
                         watcher->deleteLater();
                         QFuture<render::cache::IImageVolume> built = watcher->future();
                         bool threw = false;
                         try {
                             built.waitForFinished(); // rethrows the build's failure
                         } catch (...) {
                             threw = true;
                         }
                         if (threw) {
                             failed();
                             return;
                         }
                         // Cancelled without a volume: a newer build took its place.
                         if (built.resultCount() == 0)
                             return;
                         // A throw from loaded counts as a failure too, so failed may run after
                         // loaded has done part of its work.
                         try {
                             loaded();
                         } catch (...) {
                             failed();
                         }
                     });
    // Last, after the connection: a future that is already finished could otherwise tell its end
    // before anyone listens.
    watcher->setFuture(future);
}
