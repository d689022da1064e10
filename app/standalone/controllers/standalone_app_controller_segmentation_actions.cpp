// Segmentation actions of the application controller: the panel's list and the cells' overlays,
// creation and segment edits, application to the grid and the MPR cells, NIfTI import and export,
// and the missing-segmentation message of a refused brush stroke.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/controllers/standalone_export_names.h"
#include "data/dicom/future_utils.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_right_panel.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace app::standalone::controllers {

namespace seg = render::tools::stateManagement::segmentation;
using Kind = app::standalone::ui::StandaloneMessageDialogType;
using services::models::DisplaySet;
using services::SegmentationService;

namespace {

// The one record, shared by the helpers below and the controller's methods, of which segmentations
// a viewport holds, which of them is active there and whether it is shown. The actors drawn in a
// viewport are kept apart from it, which is why removals come in pairs: the representation here,
// the actor through removeOverlayActor.
seg::SegmentationStateManager& segmentationState()
{
    return seg::SegmentationStateManager::instance();
}

// These ids are how the code tells the MPR cells from the grid's. The order counts:
// buildSegmentationListData takes the active segmentation of the first cell that shows one, and
// createSegmentationForMprSeries reads the id of a new segmentation from the front one.
QList<QString> mprViewportIds()
{
    return {QStringLiteral("mpr-1-1"), QStringLiteral("mpr-2-1"), QStringLiteral("mpr-1-2")};
}

// The active representation of a viewport when it is shown; a hidden one counts as none.
std::optional<seg::SegmentationRepresentation> activeVisibleRepresentation(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return std::nullopt;
    auto active = segmentationState().getActiveSegmentation(viewportId);
    // An active segmentation that is hidden gives nothing, so the overlay text goes empty, the
    // panel marks no active card and no switch has to be confirmed. Callers that need the active
    // one even when hidden ask the state manager directly.
    if (!active || !active->visible)
        return std::nullopt;
    return active;
}

// Switches the segmentation as a whole in one viewport and leaves the choice of the active one to
// the caller: where a segmentation must also receive the strokes, setActiveSegmentation is called
// beside this.
void setVisible(const QString& viewportId, const QString& segmentationId, bool visible)
{
    segmentationState().setSegmentationRepresentationVisibility(viewportId, segmentationId, visible, std::nullopt, false);
}

// Takes away what is drawn, not the state manager's record; callers that end a representation do
// both. The viewport may already be gone from the rendering engine, in which case there is nothing
// to take off. The render request makes the change visible without waiting for another event.
void removeOverlayActor(const QString& viewportId, const QString& segmentationId)
{
    if (Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId)) {
        viewport->removeLabelmapOverlayActor(segmentationId);
        viewport->requestRenderWindow();
    }
}

// The series a segmentation was made for; empty when the library names none.
QString segmentationSeriesId(const QString& segmentationId)
{
    // An empty result has two causes, an id the service does not list and an entity that carries
    // no series. Callers treat it differently: putAwaySegmentationsOfOtherSeries leaves such a
    // segmentation in place, while clearDefaultViewportSegmentationForSeriesChange removes it when
    // it is the active one.
    for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
        if (entity.segmentationId == segmentationId)
            return entity.seriesId;
    }
    return {};
}

// The segmentation shown in the cell, every other one there hidden.
void showOnlyInCell(const QString& viewportId, const QString& segmentationId)
{
    // With A visible, B hidden and C asked for, A is hidden, B is left untouched and C is shown.
    // The active segmentation is not changed here, so a caller needs C active by other means, as
    // the service does when it is asked to activate what it applies.
    for (const seg::SegmentationRepresentation& representation :
         segmentationState().getSegmentationRepresentations(viewportId)) {
        if (representation.segmentationId != segmentationId && representation.visible)
            setVisible(viewportId, representation.segmentationId, false);
    }
    setVisible(viewportId, segmentationId, true);
}

// Takes from the viewport every segmentation made for another series than the one it shows
// (none when the cell left the grid): the brush must not reach them there, nor the cell name them.
// True when one went.
bool dropSegmentationsOfOtherSeries(const QString& viewportId, const QString& shownSeriesId)
{
    // Collected as a set first, so a segmentation with more than one representation in the
    // viewport counts once, and the removals below start only after the reading is done.
    QSet<QString> held;
    for (const seg::SegmentationRepresentation& representation :
         segmentationState().getSegmentationRepresentations(viewportId))
        held.insert(representation.segmentationId);
    QSet<QString> other;
    if (!held.isEmpty()) {
        for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
            // For a cell showing S2 that holds A of S1, B of S2 and C without a series, only A
            // goes. With an empty shown series, as for a cell that left the grid, both A and B go.
            // C stays in either case, since nothing says it belongs elsewhere.
            if (held.contains(entity.segmentationId) && !entity.seriesId.isEmpty() && entity.seriesId != shownSeriesId)
                other.insert(entity.segmentationId);
        }
    }
    // Unlike putAwaySegmentationsOfOtherSeries, this keeps no note of what was visible or active.
    // It serves late results of asynchronous work, whose segmentation landed in a cell that had
    // moved on.
    for (const QString& segmentationId : other) {
        segmentationState().removeSegmentationRepresentations(viewportId, segmentationId, std::nullopt, false);
        removeOverlayActor(viewportId, segmentationId);
    }
    return !other.isEmpty();
}

// The series a grid cell shows, while it is still the cell of that viewport; empty once the cell
// left the grid.
QString seriesShownInCell(const CenterViewPanel* center, int row, int column, const QString& viewportId)
{
    // Row and column were taken when some work began, and the grid may have been laid out anew
    // since. Comparing the viewport id tells whether the position still means the same cell; if
    // not, its present series says nothing about the old viewport.
    if (!center || center->getDefaultModeViewportId(row, column) != viewportId)
        return {};
    return center->getDefaultModeViewportSeriesId(row, column);
}

// Takes a segmentation off the screen: the overlay text of the default cells among the
// viewports, its label-map actors there, and the MPR cells' overlay text.
void clearSegmentationFromViews(const CenterViewPanel* center, const QString& segmentationId,
                                const QList<QString>& viewportIds)
{
    // The list must be read from the state manager before the segmentation is deleted, because the
    // record of where it is shown goes with it. Ids of MPR cells may be among them: they match no
    // grid cell, so for them only the actor is removed in this loop.
    for (const QString& viewportId : viewportIds) {
        if (center) {
            if (const auto cell = center->findDefaultViewportByViewportId(viewportId))
                center->updateDefaultViewportSegmentationOverlay(cell->first, cell->second, QString());
        }
        removeOverlayActor(viewportId, segmentationId);
    }
    if (center)
        center->updateMprViewportSegmentationOverlay(QString());
}

// What a finished future gave: its value, or its failure. A cancelled future (a volume build
// given up) has no value to read and counts as a failure.
template <typename T>
struct FutureOutcome {
    // Set only when the future ended without a failure. Handlers therefore tell three endings
    // apart: a true value is success, a false value is a refusal by the service, and no value
    // means that error holds the reason.
    std::optional<T> value;
    std::exception_ptr error;
};

// The future must have finished, as it has when watchFuture calls this; resultAt would otherwise
// block the calling thread. The failure is looked up first because a failed or cancelled future
// has no value to read.
template <typename T>
FutureOutcome<T> outcomeOf(const QFuture<T>& future)
{
    FutureOutcome<T> outcome;
    outcome.error = data::dicom::futures::failureOf(future);
    if (!outcome.error)
        outcome.value = future.resultAt(0);
    return outcome;
}

// The text of a standard exception, or nothing for any other exception.
std::optional<QString> standardExceptionText(const std::exception_ptr& error)
{
    // An exception_ptr can be read only by throwing it again. It must not be null, so callers come
    // here after seeing an error or in the branch where the outcome has no value. A standard
    // exception with an empty text still gives a value, which fileActionFailureText tells from no
    // text at all.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

// Logs a standard exception under the prefix; the user sees only the fixed key.
void logMaskedFailure(const char* prefix, const std::exception_ptr& error)
{
    // An exception that is not a std::exception has no text to read and leaves no log line. What
    // the user is told does not depend on that; the callers choose their message themselves.
    if (const auto text = standardExceptionText(error))
        qWarning().noquote() << QString::fromUtf8(prefix) + *text;
}

// The message text of a failed import or export: the translation of a key the failure carries,
// else the action's generic text (a developer message is logged, never shown).
QString fileActionFailureText(const std::exception_ptr& error, const char* logPrefix, const char* fallbackKey,
                              const char* otherKey)
{
    // Four endings: a non-standard exception gives the text of otherKey, a blank message that of
    // fallbackKey, a message that is a known key its translation, and any other message is logged
    // and replaced by the text of fallbackKey. The result is already translated, so callers show
    // it verbatim.
    const auto& language = services::LanguageService::instance();
    const auto text = standardExceptionText(error);
    if (!text)
        return language.text(QString::fromLatin1(otherKey));
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return language.text(QString::fromLatin1(fallbackKey));
    // The lookup doubles as the test for a key: a text that comes back unchanged is taken as a
    // developer message, a changed one as a translation. Trimming comes first so that surrounding
    // blanks do not spoil the lookup.
    const QString translated = language.text(trimmed);
    if (translated != trimmed)
        return translated;
    qWarning().noquote() << QString::fromUtf8(logPrefix) + trimmed;
    return language.text(QString::fromLatin1(fallbackKey));
}

// A new segmentation of the series, for the viewports named, named after the series.
SegmentationService::AddSegmentationInput newSegmentationInput(const DisplaySet& displaySet,
                                                               const QList<QString>& viewportIds)
{
    // The volume id is derived from the series UID in the same way as in the apply and import
    // inputs, so they all name one volume for a series. The label is empty when the series has no
    // description or one of blanks only.
    SegmentationService::AddSegmentationInput input;
    input.seriesId = displaySet.seriesInstanceUid;
    input.volumeId = render::cache::seriesVolumeId(displaySet.seriesInstanceUid);
    input.imageIds = displaySet.imageIds;
    input.viewportIds = viewportIds;
    input.label = displaySet.seriesDescription.trimmed();
    return input;
}

// A null error means that the service answered false without an exception. There is then nothing
// to log, and the user sees the same message as for an exception.
void reportCreationFailure(QWidget* parent, const QString& title, const std::exception_ptr& error)
{
    if (error)
        logMaskedFailure("单机版新建分割失败，已屏蔽底层异常:", error);
    showStandaloneMessage(parent, Kind::Warning, title, QStringLiteral("dialog.message.createSegmentationFailed"));
}

// Runs the handler once, when the future has finished, failed or been cancelled, with the result
// already turned into an outcome. The parent is both the watcher's owner and the context of the
// connection, so the handler may use the controller through this: once the controller is
// destroyed, it no longer runs.
template <typename T, typename Handler>
void watchFuture(QObject* parent, const QFuture<T>& future, Handler handler)
{
    auto* watcher = new QFutureWatcher<T>(parent);
    QObject::connect(watcher, &QFutureWatcherBase::finished, parent, [watcher, handler = std::move(handler)]() mutable {
        handler(outcomeOf(watcher->future()));
        // The watcher is still emitting its signal here, so its deletion has to wait for the event
        // loop.
        watcher->deleteLater();
    });
    // Set after the connection is made, so a future that is already finished, or finishes at once,
    // still reaches the handler.
    watcher->setFuture(future);
}

// A stored segmentation whose label map does not fit the volume its series now builds: told with
// both sizes (or, of the same size, that it lies elsewhere), and that it is kept as it was. False
// when the segmentation is no such one.
bool tellStoredLabelmapMisfit(const QWidget* window, const QString& title, const QString& segmentationId)
{
    // The return value tells the caller whether the user has been informed. On false both apply
    // handlers fall back to their general message about a series mismatch, so exactly one message
    // appears.
    const std::optional<SegmentationService::StoredLabelmapMisfit> misfit =
        SegmentationService::instance().storedLabelmapMisfit(segmentationId);
    if (!misfit)
        return false;
    const auto size = [](const std::array<int, 3>& d) { return QStringLiteral("%1 × %2 × %3").arg(d[0]).arg(d[1]).arg(d[2]); };
    // Equal sizes would make a text that compares them pointless. A stored 512 × 512 × 100 against
    // 512 × 512 × 90 is told as no longer fitting; two equal sizes can differ only in where the
    // label map lies, so the other text is used.
    const bool sameSize = misfit->storedDimensions == misfit->seriesDimensions;
    showStandaloneMessageVerbatim(
        window, Kind::Warning, title,
        services::LanguageService::instance().formatText(
            sameSize ? QStringLiteral("dialog.message.storedSegmentationPlacedElsewhere")
                     : QStringLiteral("dialog.message.storedSegmentationNoLongerFits"),
            {size(misfit->storedDimensions), size(misfit->seriesDimensions)}));
    return true;
}

} // namespace

// ---- list and overlays --------------------------------------------------------------------------

services::models::SegmentationListData StandaloneAppController::buildSegmentationListData() const
{
    // This is the panel's own list: the changes to visibility below are made in the data handed to
    // it and do not touch the service or the viewports.
    services::models::SegmentationListData data;
    data.segmentations = SegmentationService::instance().segmentations();
    // A card's eyes say what is drawn: one in no view (its series in no cell) shows no open eye.
    for (services::models::SegmentationEntity& entity : data.segmentations) {
        // One viewport with a labelmap representation is enough to keep the entity's flags as the
        // service gave them. Otherwise the segmentation and all its segments are marked hidden,
        // whatever was stored for them.
        const QList<QString> viewportIds = segmentationState().getViewportIdsWithSegmentation(entity.segmentationId);
        if (std::any_of(viewportIds.cbegin(), viewportIds.cend(), [&](const QString& viewportId) {
                return segmentationState().getSegmentationRepresentation(
                           viewportId, entity.segmentationId, seg::SegmentationRepresentationType::Labelmap)
                       .has_value();
            }))
            continue;
        entity.visible = false;
        for (services::models::SegmentEntity& segment : entity.segments)
            segment.visible = false;
    }
    // In MPR the three cells are asked in order and the first visible active one wins; otherwise
    // the selected grid cell is asked. When none is found, the active fields keep their defaults
    // and the panel marks no card. The segment index belongs to the segmentation, not to the
    // viewport.
    std::optional<seg::SegmentationRepresentation> active;
    if (mprMode) {
        for (const QString& viewportId : mprViewportIds()) {
            active = activeVisibleRepresentation(viewportId);
            if (active)
                break;
        }
    } else {
        active = activeVisibleRepresentation(currentDefaultViewportId());
    }
    if (active) {
        data.activeSegmentationId = active->segmentationId;
        data.activeSegmentIndex = segmentationState().getActiveSegmentIndex(active->segmentationId);
    }
    return data;
}

// Rebuilds the whole list from the service and the state manager instead of patching a card.
// Handlers call it last, after state and visibility are settled, since buildSegmentationListData
// reads both.
void StandaloneAppController::refreshSegmentationList()
{
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->updateSegmentations(buildSegmentationListData());
}

// An empty label is a usable answer here: written as a cell's overlay text, it clears the text.
QString StandaloneAppController::segmentationLabelById(const QString& segmentationId) const
{
    if (segmentationId.isEmpty())
        return {};
    for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
        if (entity.segmentationId == segmentationId)
            return entity.label;
    }
    return {};
}

// Answers only while the selected grid cell really shows the given series and a visible
// segmentation is active in it. A caller holding the id of an earlier series gets nothing, not the
// segmentation of whatever replaced it.
std::optional<QString> StandaloneAppController::activeDefaultSegmentationIdForSelectedViewport(
    const QString& seriesId) const
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (seriesId.isEmpty() || !center)
        return std::nullopt;
    // Grid rows and columns count from 1, and a smaller value stands for no selection. Row 0 with
    // column 2 becomes cell (1, 2); with neither set, the first cell is used. Creation,
    // application and import choose their cell by the same rule.
    const int row = std::max(selectedDefaultViewportRow, 1);
    const int column = std::max(selectedDefaultViewportColumn, 1);
    if (center->getDefaultModeViewportSeriesId(row, column) != seriesId)
        return std::nullopt;
    const auto active = activeVisibleRepresentation(center->getDefaultModeViewportId(row, column));
    if (!active)
        return std::nullopt;
    return active->segmentationId;
}

// Derives the text from the present state instead of taking it from the caller, so it can be
// called after any change in any order. Positions below 1 are ignored, which lets callers pass the
// selected position even when nothing is selected.
void StandaloneAppController::refreshDefaultViewportSegmentationOverlay(int row, int column) const
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || row < 1 || column < 1)
        return;
    const auto active = activeVisibleRepresentation(center->getDefaultModeViewportId(row, column));
    center->updateDefaultViewportSegmentationOverlay(row, column,
                                                     active ? segmentationLabelById(active->segmentationId) : QString());
}

// The viewports holding the segmentation may include MPR cells; these match no grid cell and are
// passed over. The text written is that of the cell's own active segmentation, which need not be
// the one given.
void StandaloneAppController::refreshDefaultViewportSegmentationOverlays(const QString& segmentationId) const
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (segmentationId.isEmpty() || !center)
        return;
    for (const QString& viewportId : segmentationState().getViewportIdsWithSegmentation(segmentationId)) {
        if (const auto cell = center->findDefaultViewportByViewportId(viewportId))
            refreshDefaultViewportSegmentationOverlay(cell->first, cell->second);
    }
}

// Has to run before the cell takes the new series: it compares the series still shown with the one
// to come, and does nothing when they are equal or when the cell was empty.
void StandaloneAppController::clearDefaultViewportSegmentationForSeriesChange(int row, int column,
                                                                              const QString& newSeriesId)
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || row < 1 || column < 1 || newSeriesId.isEmpty())
        return;
    const QString shownSeries = center->getDefaultModeViewportSeriesId(row, column);
    if (shownSeries.isEmpty() || shownSeries == newSeriesId)
        return;
    const QString viewportId = center->getDefaultModeViewportId(row, column);
    bool removed = false;
    if (!viewportId.isEmpty()) {
        // Remembers and removes the segmentations with a known series first. What can still be
        // active afterwards belongs to the new series or to none the library names, and the check
        // below picks out the latter.
        removed = putAwaySegmentationsOfOtherSeries(viewportId, newSeriesId);
        // One the library names no series for still leaves with the series shown.
        if (const auto active = segmentationState().getActiveSegmentation(viewportId);
            active && segmentationSeriesId(active->segmentationId) != newSeriesId) {
            // The actor is removed, and the list refreshed later, only when the state manager
            // really gave up a representation. The segmentation itself stays in the service; it
            // merely leaves this cell.
            if (segmentationState().removeSegmentationRepresentations(viewportId, active->segmentationId,
                                                                      std::nullopt, false)) {
                removeOverlayActor(viewportId, active->segmentationId);
                removed = true;
            }
        }
    }
    center->updateDefaultViewportSegmentationOverlay(row, column, QString());
    if (removed)
        refreshSegmentationList();
}

// Stores, for each series leaving the cell, which segmentations it had there, which were visible
// and which was active, then removes them. bringBackSeriesSegmentations reads that note when the
// series is shown again. Segmentations of the kept series and those without a series stay. True
// when something left, so that callers redraw and refresh.
bool StandaloneAppController::putAwaySegmentationsOfOtherSeries(const QString& viewportId, const QString& keptSeriesId)
{
    const QList<seg::SegmentationRepresentation> representations =
        segmentationState().getSegmentationRepresentations(viewportId);
    if (representations.isEmpty())
        return false;
    const auto active = segmentationState().getActiveSegmentation(viewportId);
    // Grouped by series because a cell can hold segmentations of more than one, and each series
    // needs a note of its own.
    QHash<QString, HeldSegmentations> leaving;
    for (const seg::SegmentationRepresentation& representation : representations) {
        const QString seriesId = segmentationSeriesId(representation.segmentationId);
        if (seriesId.isEmpty() || seriesId == keptSeriesId)
            continue;
        HeldSegmentations& held = leaving[seriesId];
        // Several representations of one segmentation in the cell are merged into one entry that
        // counts as visible when any of them is: hidden and visible together give visible.
        const auto known = std::find_if(held.visibleById.begin(), held.visibleById.end(),
                                        [&](const auto& entry) { return entry.first == representation.segmentationId; });
        if (known == held.visibleById.end())
            held.visibleById.append({representation.segmentationId, representation.visible});
        else
            known->second = known->second || representation.visible;
        if (active && active->segmentationId == representation.segmentationId)
            held.activeId = representation.segmentationId;
    }
    // Suppose a series had A, B and C, and only A is back when the cell changes again. The cell's
    // state then knows A alone, and storing it would lose what was noted for B and C. While one of
    // the series is still awaited in this cell, the older note is therefore kept, and only the
    // removal below is done.
    for (auto it = leaving.cbegin(); it != leaving.cend(); ++it) {
        // Half back in the cell, the series still has what it left there last time.
        const bool comingBack = std::any_of(
            defaultSegmentationsComingBack.cbegin(), defaultSegmentationsComingBack.cend(),
            [&](const auto& entry) { return entry.first == viewportId && segmentationSeriesId(entry.second) == it.key(); });
        if (!comingBack)
            defaultSegmentationsBySeriesId.insert(it.key(), it.value());
        for (const auto& [segmentationId, visible] : it.value().visibleById) {
            segmentationState().removeSegmentationRepresentations(viewportId, segmentationId, std::nullopt, false);
            removeOverlayActor(viewportId, segmentationId);
        }
    }
    return !leaving.isEmpty();
}

// Brings the grid in line with the series its cells show, and may be repeated: a cell that already
// holds its series' segmentations, or awaits them, is left alone by bringBackSeriesSegmentations.
// The order within a cell counts: note the entry, put away what is foreign, then bring back.
void StandaloneAppController::showSegmentationsOfShownSeries()
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    bool removed = false;
    for (int row = 1; row <= 3; ++row) {
        for (int column = 1; column <= 3; ++column) {
            const QString viewportId = center->getDefaultModeViewportId(row, column);
            if (viewportId.isEmpty())
                continue;
            // Called for its effect; the result is not needed here. It notes the act counter at
            // the moment the series is first seen in the cell, so that what the user does from now
            // on counts as later than the entry.
            actsSinceSeriesEntered(viewportId, center->getDefaultModeViewportSeriesId(row, column));
            // A cell the grid refilled still holds what its previous series showed.
            if (putAwaySegmentationsOfOtherSeries(viewportId, center->getDefaultModeViewportSeriesId(row, column))) {
                removed = true;
                refreshDefaultViewportSegmentationOverlay(row, column);
                render::tools::triggerAnnotationRenderForViewportIds({viewportId});
            }
            bringBackSeriesSegmentations(row, column);
        }
    }
    if (removed)
        refreshSegmentationList();
}

// Returns the cell's act counter as it stood when the series entered, not a difference. If the
// counter is 4 when S1 is first seen, later calls for S1 return 4 even when the counter has
// reached 5, and bringBackInTurn sees by 5 against 4 that the user acted. Asking for S2 then
// starts a new entry with 5.
quint64 StandaloneAppController::actsSinceSeriesEntered(const QString& viewportId, const QString& seriesId)
{
    SeriesEntry& entry = defaultSegmentationSeriesEntries[viewportId];
    if (entry.seriesId != seriesId)
        entry = {seriesId, defaultSegmentationActs.value(viewportId)};
    return entry.acts;
}

// Works out which segmentations of the shown series go back into the cell, with what visibility
// and which one active, and hands them to bringBackInTurn. It returns without a change when the
// cell has no series, the series has no segmentations or images, or the cell already holds or
// awaits one of them.
void StandaloneAppController::bringBackSeriesSegmentations(int row, int column)
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    const QString viewportId = center->getDefaultModeViewportId(row, column);
    const QString seriesId = center->getDefaultModeViewportSeriesId(row, column);
    if (viewportId.isEmpty() || seriesId.isEmpty())
        return;
    QList<QString> ofSeries; // newest first, as the service lists them
    for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
        if (entity.seriesId == seriesId)
            ofSeries.append(entity.segmentationId);
    }
    if (ofSeries.isEmpty())
        return;
    // The cell already shows the series' segmentations as the user left them there.
    for (const seg::SegmentationRepresentation& representation :
         segmentationState().getSegmentationRepresentations(viewportId)) {
        if (ofSeries.contains(representation.segmentationId))
            return;
    }
    // One awaited segmentation means that a chain for this cell and series is still running. A
    // second chain would apply the same segmentations again and could overrule the first.
    for (const QString& segmentationId : ofSeries) {
        if (defaultSegmentationsComingBack.contains({viewportId, segmentationId}))
            return;
    }
    const std::optional<DisplaySet> displaySet = findDisplaySetBySeriesId(seriesId);
    if (!displaySet || displaySet->imageIds.isEmpty())
        return;

    // As the series left its last cell; one made since (in MPR, by an import) comes hidden. A
    // series not shown since the start shows its newest, the others hidden, as a new one leaves them.
    QList<std::pair<QString, bool>> wanted;
    QString activeId;
    const auto remembered = defaultSegmentationsBySeriesId.constFind(seriesId);
    if (remembered != defaultSegmentationsBySeriesId.cend()) {
        // The note may be older than the library: segmentations deleted since are left out, and a
        // deleted active one leaves activeId empty for the choice below.
        for (const auto& [segmentationId, visible] : remembered->visibleById) {
            if (ofSeries.contains(segmentationId))
                wanted.append({segmentationId, visible});
        }
        if (ofSeries.contains(remembered->activeId))
            activeId = remembered->activeId;
    }
    // With a note of A visible and a library now listing C and A, the result is A visible and C
    // hidden. Without a note and with C, B, A listed, C is shown as the newest and B and A come
    // hidden.
    for (const QString& segmentationId : ofSeries) {
        if (std::none_of(wanted.cbegin(), wanted.cend(), [&](const auto& entry) { return entry.first == segmentationId; }))
            wanted.append({segmentationId, remembered == defaultSegmentationsBySeriesId.cend()
                                               && segmentationId == ofSeries.constFirst()});
    }
    // Without a usable remembered one, the first visible entry becomes active, and if all are
    // hidden, the first entry. The list cannot be empty here, because each segmentation of the
    // series has been added to it.
    if (activeId.isEmpty()) {
        const auto shown = std::find_if(wanted.cbegin(), wanted.cend(), [](const auto& entry) { return entry.second; });
        activeId = shown != wanted.cend() ? shown->first : wanted.constFirst().first;
    }

    // One after another, the active one last: the first builds the series' volume the others
    // then find, and the last one made active stays so.
    std::stable_partition(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first != activeId; });
    // All are marked before the first is applied. The marks stop a second chain for this cell and
    // tell putAwaySegmentationsOfOtherSeries that the series is only partly back. Each one is
    // taken away when its own turn ends or when the chain is given up.
    for (const auto& entry : wanted)
        defaultSegmentationsComingBack.insert({viewportId, entry.first});
    // Measured from the series' entry, not from here: what the user did to the cell since then
    // already stands.
    bringBackInTurn(row, column, viewportId, *displaySet, wanted, activeId,
                    actsSinceSeriesEntered(viewportId, seriesId));
}

// Applies the head of the queue and, from the handler of that work, calls itself with the rest, so
// one segmentation is finished before the next begins. The queue is passed by value and carried
// along in the handler; actsAtStart stays the same through the chain, so an act of the user during
// one turn also holds for those that follow.
void StandaloneAppController::bringBackInTurn(int row, int column, const QString& viewportId,
                                              const DisplaySet& displaySet, QList<std::pair<QString, bool>> queue,
                                              const QString& activeId, quint64 actsAtStart)
{
    if (queue.isEmpty())
        return;
    const std::pair<QString, bool> next = queue.takeFirst();
    const QString segmentationId = next.first;
    const bool visible = next.second;
    const QString seriesId = displaySet.seriesInstanceUid;
    SegmentationService::ApplySegmentationInput input;
    input.segmentationId = segmentationId;
    input.seriesId = seriesId;
    input.volumeId = render::cache::seriesVolumeId(seriesId);
    input.imageIds = displaySet.imageIds;
    input.viewportIds = {viewportId};
    const bool active = segmentationId == activeId;
    // True when the voxels are not in memory yet and the panel was told of the work. The handler
    // must give this value back to endSegmentationVoxelLoad, or the count of running loads would
    // go wrong.
    const bool loading = beginSegmentationVoxelLoad(segmentationId);
    // Made active here, not by the service: the user may have chosen another one meanwhile.
    watchFuture(this, SegmentationService::instance().applySegmentationToViewports(input, false),
                [this, row, column, viewportId, displaySet, segmentationId, visible, active, loading, queue, activeId,
                 actsAtStart](const FutureOutcome<bool>& outcome) {
                    endSegmentationVoxelLoad(loading);
                    // Cleared before the outcome is looked at, so a failed or refused segmentation
                    // does not stay marked as awaited and block later attempts. A failure is only
                    // logged, and the chain goes on with the next one.
                    defaultSegmentationsComingBack.remove({viewportId, segmentationId});
                    if (outcome.error)
                        logMaskedFailure("单机版恢复序列分割失败，已屏蔽底层异常:", outcome.error);
                    const CenterViewPanel* panel = mainWindow.centerViewPanel();
                    const QString shown = seriesShownInCell(panel, row, column, viewportId);
                    const bool stillThere = shown == displaySet.seriesInstanceUid;
                    if (outcome.value && *outcome.value && stillThere) {
                        // An unchanged counter means that the user has not touched the cell since
                        // the series entered, so the remembered visibility and active place are
                        // restored. If the counter moved and the user chose this very
                        // segmentation, neither branch applies and the user's choice stands.
                        if (defaultSegmentationActs.value(viewportId) == actsAtStart) {
                            setVisible(viewportId, segmentationId, visible);
                            if (active)
                                segmentationState().setActiveSegmentation(viewportId, segmentationId, false);
                        } else if (const QString chosen = defaultSegmentationChoices.value(viewportId);
                                   chosen != segmentationId) {
                            // Beside what the user showed since (or after the user hid the cell's),
                            // it comes back hidden, and it does not take the user's active place:
                            // the cell makes an added segmentation active when it had none.
                            setVisible(viewportId, segmentationId, false);
                            // Suppose the user applied X while A was loading, and adding A made it
                            // the cell's active one. A is hidden above, and X gets its place back
                            // here, provided X still has a label map in the cell. With an empty
                            // choice, after the user cleared the cell, there is none to put back.
                            if (const auto active = segmentationState().getActiveSegmentation(viewportId);
                                active && active->segmentationId == segmentationId && !chosen.isEmpty()
                                && segmentationState().getSegmentationRepresentation(
                                    viewportId, chosen, seg::SegmentationRepresentationType::Labelmap))
                                segmentationState().setActiveSegmentation(viewportId, chosen, false);
                        }
                    }
                    // The cell may have taken another series, or left the grid, meanwhile.
                    dropSegmentationsOfOtherSeries(viewportId, shown);
                    // The row and column are used only while this viewport is still in the grid;
                    // otherwise there is no overlay text of its own to renew.
                    if (panel && panel->findDefaultViewportByViewportId(viewportId))
                        refreshDefaultViewportSegmentationOverlay(row, column);
                    render::tools::triggerAnnotationRenderForViewportIds({viewportId});
                    refreshSegmentationList();
                    if (stillThere) {
                        // The rest of the chain starts only now, with state, overlay and list
                        // settled for this one. An empty queue ends it.
                        bringBackInTurn(row, column, viewportId, displaySet, queue, activeId, actsAtStart);
                    } else {
                        // The cell went to another series, so the remaining ones are not applied.
                        // Their marks must go all the same, or bringBackSeriesSegmentations would
                        // take them as still awaited when the series returns.
                        for (const auto& entry : queue)
                            defaultSegmentationsComingBack.remove({viewportId, entry.first});
                    }
                });
}

// Hides the cell's active segmentation and does not remove it: the state manager still holds it,
// so selecting one of its segments, or applying it, shows it again.
void StandaloneAppController::handleViewportSegmentationClearClicked(int row, int column)
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || row < 1 || column < 1)
        return;
    const QString viewportId = center->getDefaultModeViewportId(row, column);
    if (viewportId.isEmpty())
        return;
    // Noted with an empty choice before anything is hidden. A chain still bringing segmentations
    // back then finds the counter moved and adds the remaining ones hidden, so the cell stays
    // cleared.
    noteDefaultSegmentationAct(viewportId, QString());
    const auto active = segmentationState().getActiveSegmentation(viewportId);
    if (active && !active->segmentationId.isEmpty()) {
        setVisible(viewportId, active->segmentationId, false);
        center->updateDefaultViewportSegmentationOverlay(row, column, QString());
        refreshSegmentationList();
        return;
    }
    center->updateDefaultViewportSegmentationOverlay(row, column, QString());
}

// Asks the service for the segmentations of the series listed in studyDisplaySetGroups, so those
// groups have to be filled first. Series without a UID are passed over. The voxels come later: the
// first apply, export or 3D view finds them not in memory and reports the load to the panel.
void StandaloneAppController::restorePersistentSegmentations() const
{
    QList<SegmentationService::PersistentSegmentationDisplaySetInput> inputs;
    for (const services::models::StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (!displaySet.seriesInstanceUid.isEmpty())
                inputs.append({group.studyInstanceUid, displaySet.seriesInstanceUid});
        }
    }
    const int restored = SegmentationService::instance().restorePersistentSegmentations(inputs);
    qInfo().noquote() << QStringLiteral("单机控制器分割壳恢复完成 restoredCount=%1").arg(restored);
}

// ---- creation and segment actions --------------------------------------------------------------

void StandaloneAppController::handleCreateSegmentationClicked()
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    // A segmentation the library cannot store would be gone at the next start.
    if (refuseLibraryChangeWhileReadOnly())
        return;
    const QString title = QStringLiteral("dialog.message.newSegmentation");
    // In MPR the selected series decides, not the grid cell, so the creation goes another way and
    // shares only the check for a read-only library.
    if (mprMode) {
        createSegmentationForMprSeries();
        return;
    }
    const int row = std::max(selectedDefaultViewportRow, 1);
    const int column = std::max(selectedDefaultViewportColumn, 1);
    const QString viewportId = center->getDefaultModeViewportId(row, column);
    const auto displaySet = findDisplaySetBySeriesId(center->getDefaultModeViewportSeriesId(row, column));
    if (viewportId.isEmpty() || !displaySet || displaySet->seriesInstanceUid.isEmpty() || displaySet->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInCurrentViewFirst"));
        return;
    }
    QString previous;
    // Asked only when a visible segmentation would be replaced. Declining returns before the act
    // is noted or anything is hidden, so the cell stays as it was.
    if (const auto active = activeVisibleRepresentation(viewportId)) {
        if (!confirmStandaloneAction(&mainWindow, title, QStringLiteral("dialog.message.newSegmentationSwitchConfirm")))
            return;
        previous = active->segmentationId;
    }
    const SegmentationService::AddSegmentationInput input = newSegmentationInput(*displaySet, {viewportId});
    // Its id is given by the service: until it is there, none of the cell's is the user's.
    noteDefaultSegmentationAct(viewportId, QString());
    if (!previous.isEmpty())
        setVisible(viewportId, previous, false);
    // The volume and its label map are made on the pool; the panel shows that work runs, and
    // the cell takes no stroke until the new segmentation is there to receive it.
    beginSegmentationWork();
    segmentationState().beginPendingSegmentation(input.viewportIds);
    // Taken before the work starts and compared when it ends, so that a library cleared in between
    // can be recognised even if a series with the same UID has been imported again.
    const quint64 clears = services::standalone::StandaloneDicomImportService::instance().clearCount();
    watchFuture(this, SegmentationService::instance().addLocalSegmentation(input),
                [this, row, column, title, viewportId, viewportIds = input.viewportIds, seriesId = input.seriesId,
                 clears](const FutureOutcome<bool>& outcome) {
                    // Done first and for every outcome, with the same viewport ids as at the
                    // start: the cell would otherwise go on refusing strokes after a failure.
                    segmentationState().endPendingSegmentation(viewportIds);
                    // The argument is fixed to true because beginSegmentationWork counts
                    // unconditionally, unlike beginSegmentationVoxelLoad, which may find nothing
                    // to load.
                    endSegmentationVoxelLoad(true);
                    const bool gone = isSeriesGoneSince(seriesId, clears);
                    if (outcome.value && *outcome.value && gone) {
                        // Its series was deleted meanwhile: nothing of it is kept.
                        dropSegmentationsOfGoneSeries(seriesId);
                    } else if (outcome.value && *outcome.value) {
                        // The cell may have taken another series, or left the grid, while the
                        // segmentation was made for the series it showed at the click.
                        const QString shown = seriesShownInCell(mainWindow.centerViewPanel(), row, column, viewportId);
                        // The new segmentation may have arrived in a cell that now shows another
                        // series. It then leaves the cell but stays in the library, listed under
                        // the series it was made for.
                        if (dropSegmentationsOfOtherSeries(viewportId, shown))
                            render::tools::triggerAnnotationRenderForViewportIds({viewportId});
                        // Shown alone: one of the series brought back meanwhile hides.
                        if (const auto created = segmentationState().getActiveSegmentation(viewportId);
                            created && shown == seriesId)
                            showOnlyInCell(viewportId, created->segmentationId);
                        // Read afresh from the state, so the text is right in both cases: the new
                        // label when the cell still shows the series, or whatever the cell holds
                        // now.
                        refreshDefaultViewportSegmentationOverlay(row, column);
                    } else if (!gone && !isSeriesBeingDeleted(seriesId)) {
                        // A failure the series' delete caused is no news to the user who deleted it.
                        reportCreationFailure(&mainWindow, title, outcome.error);
                    }
                    refreshSegmentationList();
                });
}

void StandaloneAppController::createSegmentationForMprSeries()
{
    // The MPR cells show the selected series, whatever the grid's selected cell holds: the new
    // segmentation is made for that series and shown in the three cells, so the next stroke paints.
    const QString title = QStringLiteral("dialog.message.newSegmentation");
    // Checked before any question is put or work begun: without a series UID and image ids there
    // is nothing to build the volume from.
    if (!selectedDisplaySet || selectedDisplaySet->seriesInstanceUid.isEmpty() || selectedDisplaySet->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInMprFirst"));
        return;
    }
    // A set, because the three cells commonly show the same segmentation. One question covers them
    // all, and the ids are kept so that they can be hidden once the new segmentation is there.
    QSet<QString> previous;
    for (const QString& viewportId : mprViewportIds()) {
        if (const auto active = activeVisibleRepresentation(viewportId))
            previous.insert(active->segmentationId);
    }
    if (!previous.isEmpty() &&
        !confirmStandaloneAction(&mainWindow, title, QStringLiteral("dialog.message.newSegmentationSwitchConfirm")))
        return;
    const QString seriesId = selectedDisplaySet->seriesInstanceUid;
    beginSegmentationWork();
    // A stroke meanwhile would go into the shown segmentation, hidden once the new one arrives.
    segmentationState().beginPendingSegmentation(mprViewportIds());
    // Together with mprViewClosings, captured in the handler, this tells what happened while the
    // volume was being made: one reveals a cleared library, the other that the MPR view was
    // closed.
    const quint64 clears = services::standalone::StandaloneDicomImportService::instance().clearCount();
    watchFuture(this,
                SegmentationService::instance().addLocalSegmentation(
                    newSegmentationInput(*selectedDisplaySet, mprViewportIds())),
                [this, seriesId, previous, title, closings = mprViewClosings, clears](const FutureOutcome<bool>& outcome) {
                    segmentationState().endPendingSegmentation(mprViewportIds());
                    endSegmentationVoxelLoad(true);
                    const bool gone = isSeriesGoneSince(seriesId, clears);
                    if (outcome.value && *outcome.value && gone) {
                        // The segmentation was made for a series that is gone, so it is deleted
                        // again with any others of that series, and no message is shown.
                        dropSegmentationsOfGoneSeries(seriesId);
                    } else if (outcome.value && *outcome.value) {
                        // The service makes the new segmentation active in every cell it was given.
                        if (const auto created = segmentationState().getActiveSegmentation(mprViewportIds().front()))
                            showSegmentationInMprViewports(created->segmentationId, seriesId, previous, closings);
                    } else if (!gone && !isSeriesBeingDeleted(seriesId)) {
                        // Reached for a refusal as well as for an exception; in both cases no
                        // segmentation was added to the cells. A failure caused by the user's own
                        // deletion of the series is left untold.
                        reportCreationFailure(&mainWindow, title, outcome.error);
                    }
                    refreshSegmentationList();
                });
}

// Adds a segment to an existing segmentation, then makes that segmentation active and visible in
// the selected grid cell if the cell holds it. A cell that does not hold it is not given it; that
// takes an apply.
void StandaloneAppController::handleAddSegmentClicked(const QString& segmentationId)
{
    if (segmentationId.isEmpty() || refuseLibraryChangeWhileReadOnly())
        return;
    if (!SegmentationService::instance().addSegment(segmentationId)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.addLabel"),
                              QStringLiteral("dialog.message.addLabelFailed"));
        return;
    }
    const QString viewportId = currentDefaultViewportId();
    if (!viewportId.isEmpty()) {
        noteDefaultSegmentationAct(viewportId, segmentationId);
        const auto active = segmentationState().getActiveSegmentation(viewportId);
        // Without a labelmap representation there is nothing in this cell to paint into or to
        // show, so neither the active place nor the visibility is touched. The act noted above
        // stands nevertheless.
        if (segmentationState().getSegmentationRepresentation(viewportId, segmentationId,
                                                              seg::SegmentationRepresentationType::Labelmap)) {
            segmentationState().setActiveSegmentation(viewportId, segmentationId, false);
            setVisible(viewportId, segmentationId, true);
            refreshDefaultViewportSegmentationOverlay(selectedDefaultViewportRow, selectedDefaultViewportColumn);
        } else if (active && active->segmentationId == segmentationId) {
            refreshDefaultViewportSegmentationOverlay(selectedDefaultViewportRow, selectedDefaultViewportColumn);
        }
    }
    refreshSegmentationList();
}

// Segment indices count from 1, so 0 or less is ignored. The service sets the active segment
// first; only when it accepts are the views changed, so a refused choice leaves visibility and
// active segmentation as they were.
void StandaloneAppController::handleSelectSegmentRequested(const QString& segmentationId, int segmentIndex)
{
    if (segmentationId.isEmpty() || segmentIndex < 1)
        return;
    if (!SegmentationService::instance().setActiveSegment(segmentationId, segmentIndex)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.selectLabel"),
                              QStringLiteral("dialog.message.selectLabelFailed"));
        return;
    }
    // Makes the segmentation active and visible where it is already held and returns false
    // elsewhere, so selecting a segment never applies a segmentation to a new cell.
    const auto showIn = [&](const QString& viewportId) {
        if (viewportId.isEmpty() ||
            !segmentationState().getSegmentationRepresentation(viewportId, segmentationId,
                                                               seg::SegmentationRepresentationType::Labelmap))
            return false;
        segmentationState().setActiveSegmentation(viewportId, segmentationId, false);
        setVisible(viewportId, segmentationId, true);
        return true;
    };
    // In the grid, the first part of the else-if notes the act before showIn runs, and so even
    // when the cell does not hold the segmentation. A chain bringing it back will then find it to
    // be the user's choice and leave it as added. MPR cells have no such chain and note nothing.
    if (mprMode) {
        for (const QString& viewportId : mprViewportIds())
            showIn(viewportId);
    } else if (noteDefaultSegmentationAct(currentDefaultViewportId(), segmentationId);
               showIn(currentDefaultViewportId())) {
        refreshDefaultViewportSegmentationOverlay(selectedDefaultViewportRow, selectedDefaultViewportColumn);
    }
    refreshSegmentationList();
}

void StandaloneAppController::handleRenameSegmentationRequested(const QString& segmentationId, const QString& label)
{
    // The list is rebuilt even when the change is refused, so that the panel shows the stored name
    // again in place of the one typed.
    if (segmentationId.isEmpty() || refuseLibraryChangeWhileReadOnly()) {
        refreshSegmentationList();
        return;
    }
    if (!SegmentationService::instance().renameSegmentation(segmentationId, label)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.editSegmentation"),
                              QStringLiteral("dialog.message.saveSegmentationNameFailed"));
        return;
    }
    // The overlay text of a grid cell carries the segmentation's label, so the cells holding it
    // are written anew. A segment's name does not appear there, which is why
    // handleRenameSegmentRequested refreshes the list alone.
    refreshDefaultViewportSegmentationOverlays(segmentationId);
    refreshSegmentationList();
}

void StandaloneAppController::handleRenameSegmentRequested(const QString& segmentationId, int segmentIndex,
                                                           const QString& label)
{
    if (segmentationId.isEmpty() || segmentIndex < 1)
        return;
    // As with the segmentation's name, a refusal rebuilds the list so that the stored segment name
    // is shown.
    if (refuseLibraryChangeWhileReadOnly()) {
        refreshSegmentationList();
        return;
    }
    if (!SegmentationService::instance().renameSegment(segmentationId, segmentIndex, label)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.editLabel"),
                              QStringLiteral("dialog.message.saveLabelNameFailed"));
        return;
    }
    refreshSegmentationList();
}

void StandaloneAppController::handleSegmentVisibilityRequested(const QString& segmentationId, int segmentIndex,
                                                               bool visible)
{
    if (segmentationId.isEmpty() || segmentIndex < 1)
        return;
    // Visibility lives in the views showing the segmentation: without one the eye has nothing to
    // switch, and the user is told why.
    if (SegmentationService::instance().hasSegmentation(segmentationId)
        && segmentationState().getViewportIdsWithSegmentation(segmentationId).isEmpty()) {
        // Only for a segmentation the service knows. An unknown id passes this check, is refused
        // by the service below and gets the failure message instead.
        showStandaloneMessage(&mainWindow, Kind::Info, QStringLiteral("dialog.message.labelVisibility"),
                              QStringLiteral("dialog.message.applySegmentationBeforeLabelVisibility"));
        return;
    }
    if (!SegmentationService::instance().setSegmentVisibility(segmentationId, segmentIndex, visible)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.labelVisibility"),
                              QStringLiteral("dialog.message.updateLabelVisibilityFailed"));
        return;
    }
    if (const CenterViewPanel* center = mainWindow.centerViewPanel()) {
        // Showing a segment makes its segmentation the cell's choice; hiding one keeps the earlier
        // choice. Both count as an act, so a chain still bringing segmentations back does not
        // restore the remembered visibility over the user's. MPR cells are passed over, since acts
        // are noted for the grid.
        for (const QString& viewportId : segmentationState().getViewportIdsWithSegmentation(segmentationId)) {
            if (center->findDefaultViewportByViewportId(viewportId))
                noteDefaultSegmentationAct(viewportId,
                                           visible ? segmentationId : defaultSegmentationChoices.value(viewportId));
        }
    }
    refreshSegmentationList();
}

void StandaloneAppController::handleDeleteSegmentRequested(const QString& segmentationId, int segmentIndex)
{
    if (segmentationId.isEmpty() || segmentIndex < 1 || refuseLibraryChangeWhileReadOnly())
        return;
    // Taken before the call: deleting the last segment removes the segmentation and with it the
    // record of where it is shown.
    const QList<QString> viewportIds = segmentationState().getViewportIdsWithSegmentation(segmentationId);
    const SegmentationService::DeleteSegmentResult result =
        SegmentationService::instance().deleteSegment(segmentationId, segmentIndex);
    // Nothing has been taken off the screen yet, so a refused deletion leaves the views and the
    // list as they were.
    if (!result.deleted) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.deleteLabel"),
                              QStringLiteral("dialog.message.deleteLabelFailed"));
        return;
    }
    CenterViewPanel* center = mainWindow.centerViewPanel();
    // Removing the last segment took the whole segmentation. The ids read before the call are
    // used, as the state manager can no longer name the viewports. If the segmentation remains,
    // the cells are asked for again and merely redrawn.
    if (result.segmentationDeleted) {
        clearSegmentationFromViews(center, segmentationId, viewportIds);
        render::tools::triggerAnnotationRenderForViewportIds(viewportIds);
    } else {
        refreshDefaultViewportSegmentationOverlays(segmentationId);
        render::tools::triggerAnnotationRenderForViewportIds(
            segmentationState().getViewportIdsWithSegmentation(segmentationId));
        // A future already finished has nothing to wait for, and the panel's row for running work
        // is not shown.
        if (!result.voxelsCleared.isFinished()) {
            // The segment's row goes now; its voxels are cleared on the pool. Until they are, the
            // panel shows the work; the cards answer as usual, since the service keeps the
            // cleared segment's number out of new labels and a stroke meanwhile is cleared again.
            beginSegmentationWork();
            // The outcome is not looked at: whatever the ending, the work counted above has to be
            // counted off. The fixed true matches beginSegmentationWork.
            watchFuture(this, result.voxelsCleared, [this](const FutureOutcome<bool>&) { endSegmentationVoxelLoad(true); });
        }
    }
    refreshSegmentationList();
}

void StandaloneAppController::handleDeleteSegmentationRequested(const QString& segmentationId)
{
    // A segmentation whose row stays would come back at the next start.
    if (segmentationId.isEmpty() || refuseLibraryChangeWhileReadOnly())
        return;
    CenterViewPanel* center = mainWindow.centerViewPanel();
    // Read, and used to clear the views, before the service deletes the segmentation, because the
    // record of where it is shown goes with it. The same ids serve for the redraw afterwards.
    const QList<QString> viewportIds = segmentationState().getViewportIdsWithSegmentation(segmentationId);
    clearSegmentationFromViews(center, segmentationId, viewportIds);
    if (!SegmentationService::instance().deleteSegmentation(segmentationId)) {
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.deleteSegmentation"),
                              QStringLiteral("dialog.message.deleteSegmentationFailed"));
        return;
    }
    render::tools::triggerAnnotationRenderForViewportIds(viewportIds);
    refreshSegmentationList();
}

// The services:: qualification matters: the free function has the same name as this member, and an
// unqualified call would find the member and recurse.
void StandaloneAppController::handleSegmentationEditCompleted(const seg::SegmentationEditCompletedEvent& event) const
{
    // The stroke stays in memory either way; its save, refused while the library cannot be
    // written, tells the user and is tried again once it can.
    services::handleSegmentationEditCompleted(event);
}

// Shows the message only once the mouse buttons are up, so that the modal dialog does not open in
// the middle of the refused stroke. The attempts bound the wait.
void StandaloneAppController::showMissingActiveSegmentationDialogAfterInputSettles(const QString& viewportId,
                                                                                 int attempts)
{
    if (viewportId.isEmpty())
        return;
    // Even a delay of 0 goes through the event loop, so the mouse handler that led here returns
    // before the dialog opens.
    const int delay = QGuiApplication::mouseButtons() != Qt::NoButton ? 16 : 0;
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, viewportId, attempts] {
        // With attempts at 2 and the button held, the timer runs for 16 ms with 2, then with 1,
        // then with 0, and the message appears after about 48 ms even though the button is still
        // down. Released earlier, it appears at the next tick.
        if (QGuiApplication::mouseButtons() != Qt::NoButton && attempts > 0) {
            showMissingActiveSegmentationDialogAfterInputSettles(viewportId, attempts - 1);
            return;
        }
        // Looked up again because the viewport may have been removed during the wait; a message
        // about it would then concern nothing on the screen.
        if (!RenderingEngine::instance()->getViewport(viewportId))
            return;
        showStandaloneMessage(&mainWindow, Kind::Error, QStringLiteral("dialog.common.operationFailed"),
                              QStringLiteral("dialog.segmentation.missingActive"));
        // Runs after the modal dialog has been closed, for the same viewport whose stroke was
        // refused.
        restoreViewportInteractionAfterModal(viewportId);
    });
}

// ---- application to views ----------------------------------------------------------------------

void StandaloneAppController::handleApplySegmentationClicked(const QString& segmentationId)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (segmentationId.isEmpty() || !center)
        return;
    const QString title = QStringLiteral("dialog.message.applySegmentation");
    // Guards against a card whose segmentation has since been deleted. It is asked after the
    // series checks, so a cell without a series is told to load one first.
    const auto isListed = [&] {
        for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
            if (entity.segmentationId == segmentationId)
                return true;
        }
        return false;
    };
    if (mprMode) {
        if (!selectedDisplaySet || selectedDisplaySet->seriesInstanceUid.isEmpty() || selectedDisplaySet->imageIds.isEmpty()) {
            showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInMprFirst"));
            return;
        }
        if (!isListed()) {
            showStandaloneMessage(&mainWindow, Kind::Warning, title, QStringLiteral("dialog.message.noSegmentationToApply"));
            return;
        }
        // The final true marks this as the user's own request: a switch is confirmed and failures
        // are told. applyMprSessionSegmentationIfAvailable passes false and stays silent.
        applySegmentationToMprViewports(segmentationId, *selectedDisplaySet, true);
        return;
    }
    const int row = std::max(selectedDefaultViewportRow, 1);
    const int column = std::max(selectedDefaultViewportColumn, 1);
    const QString viewportId = center->getDefaultModeViewportId(row, column);
    if (viewportId.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.selectValidViewFirst"));
        return;
    }
    const auto displaySet = findDisplaySetBySeriesId(center->getDefaultModeViewportSeriesId(row, column));
    if (!displaySet || displaySet->seriesInstanceUid.isEmpty() || displaySet->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInCurrentViewFirst"));
        return;
    }
    if (!isListed()) {
        showStandaloneMessage(&mainWindow, Kind::Warning, title, QStringLiteral("dialog.message.noSegmentationToApply"));
        return;
    }
    // Applying the segmentation that is already active, or replacing a hidden one, asks nothing.
    // The question is for a different one that the user can see.
    const auto previous = segmentationState().getActiveSegmentation(viewportId);
    if (previous && previous->segmentationId != segmentationId && previous->visible &&
        !confirmStandaloneAction(&mainWindow, title, QStringLiteral("dialog.message.applySegmentationSwitchConfirm")))
        return;

    SegmentationService::ApplySegmentationInput input;
    input.segmentationId = segmentationId;
    input.seriesId = displaySet->seriesInstanceUid;
    input.volumeId = render::cache::seriesVolumeId(displaySet->seriesInstanceUid);
    input.imageIds = displaySet->imageIds;
    input.viewportIds = {viewportId};
    // Noted before the work starts, with this segmentation as the choice, so that a chain bringing
    // back the series' segmentations in the meantime gives way to it.
    noteDefaultSegmentationAct(viewportId, segmentationId);
    const bool loading = beginSegmentationVoxelLoad(segmentationId);
    watchFuture(this, SegmentationService::instance().applySegmentationToViewports(input, true),
                [this, viewportId, segmentationId, row, column, title,
                 loading](const FutureOutcome<bool>& outcome) {
                    endSegmentationVoxelLoad(loading);
                    // Three endings: true shows the segmentation alone in the cell; false means
                    // that the service found it not to fit the series; no value means that an
                    // exception was caught, which is logged while the user sees a fixed text.
                    if (outcome.value && *outcome.value) {
                        // The one shown: what the cell showed before, or brought back meanwhile, hides.
                        showOnlyInCell(viewportId, segmentationId);
                        // The voxels may have loaded while the cell took another series.
                        if (dropSegmentationsOfOtherSeries(
                                viewportId, seriesShownInCell(mainWindow.centerViewPanel(), row, column, viewportId)))
                            render::tools::triggerAnnotationRenderForViewportIds({viewportId});
                        refreshDefaultViewportSegmentationOverlay(row, column);
                    } else if (outcome.value) {
                        // The exact reason is tried first, with both sizes. The general text about
                        // another series follows only when no stored misfit is known.
                        if (!tellStoredLabelmapMisfit(&mainWindow, title, segmentationId))
                            showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                                  QStringLiteral("dialog.message.applySegmentationSeriesMismatch"));
                    } else {
                        logMaskedFailure("单机版应用分割失败，已屏蔽底层异常:", outcome.error);
                        showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                              QStringLiteral("dialog.message.applySegmentationFailed"));
                    }
                    refreshSegmentationList();
                });
}

// Shows a segmentation in all three MPR cells. askAndReport is true for a click and false when the
// view opens by itself with a remembered segmentation: then no question is put and no failure is
// told, although exceptions are still logged.
void StandaloneAppController::applySegmentationToMprViewports(const QString& segmentationId,
                                                              const DisplaySet& displaySet, bool askAndReport)
{
    if (segmentationId.isEmpty() || displaySet.seriesInstanceUid.isEmpty() || displaySet.imageIds.isEmpty() ||
        !mainWindow.centerViewPanel())
        return;
    const QString title = QStringLiteral("dialog.message.applySegmentation");
    // Gathers what the three cells show besides this segmentation. The ids serve twice, for the
    // question and, passed on to showSegmentationInMprViewports, as the ones to hide after
    // success.
    QSet<QString> others;
    for (const QString& viewportId : mprViewportIds()) {
        if (const auto active = activeVisibleRepresentation(viewportId); active && active->segmentationId != segmentationId)
            others.insert(active->segmentationId);
    }
    if (askAndReport && !others.isEmpty() &&
        !confirmStandaloneAction(&mainWindow, title, QStringLiteral("dialog.message.applyMprSegmentationSwitchConfirm")))
        return;
    SegmentationService::ApplySegmentationInput input;
    input.segmentationId = segmentationId;
    input.seriesId = displaySet.seriesInstanceUid;
    input.volumeId = render::cache::seriesVolumeId(displaySet.seriesInstanceUid);
    input.imageIds = displaySet.imageIds;
    input.viewportIds = mprViewportIds();
    const QString seriesId = displaySet.seriesInstanceUid;
    const bool loading = beginSegmentationVoxelLoad(segmentationId);
    watchFuture(this, SegmentationService::instance().applySegmentationToViewports(input, true),
                [this, segmentationId, seriesId, others, askAndReport, title, loading,
                 closings = mprViewClosings](const FutureOutcome<bool>& outcome) {
                    endSegmentationVoxelLoad(loading);
                    if (outcome.value && *outcome.value) {
                        showSegmentationInMprViewports(segmentationId, seriesId, others, closings);
                    } else if (outcome.value) {
                        // A refused segmentation must not be tried again each time the series is
                        // opened in MPR, so its note is removed. The comparison spares a different
                        // segmentation that was noted while this one was loading. After an
                        // exception the note stays, and the next opening tries again.
                        if (mprSessionSegmentationIdsBySeriesId.value(seriesId) == segmentationId)
                            mprSessionSegmentationIdsBySeriesId.remove(seriesId);
                        if (askAndReport && !tellStoredLabelmapMisfit(&mainWindow, title, segmentationId))
                            showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                                  QStringLiteral("dialog.message.applyMprSegmentationSeriesMismatch"));
                    } else {
                        logMaskedFailure("单机版应用 MPR 分割失败，已屏蔽底层异常:", outcome.error);
                        if (askAndReport)
                            showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                                  QStringLiteral("dialog.message.applySegmentationFailed"));
                    }
                    refreshSegmentationList();
                });
}

// The last step of creation and application in MPR. It takes effect only if the view is still the
// one the request was made for; otherwise it takes the segmentation out of the cells again and
// returns false.
bool StandaloneAppController::showSegmentationInMprViewports(const QString& segmentationId, const QString& seriesId,
                                                             const QSet<QString>& hidden, quint64 mprClosingsAtRequest)
{
    // If the counter was 2 at the request and is 3 now, the view was closed in between, and the
    // result is dropped even when the same series is open again. With an unchanged counter the
    // selected series decides; no selection at all counts as unchanged.
    const bool stillShown = mprClosingsAtRequest == mprViewClosings
                            && (!selectedDisplaySet || selectedDisplaySet->seriesInstanceUid == seriesId);
    if (!stillShown) {
        // Another series entered the MPR view, or the view was left, while this one's voxels
        // loaded: its cells must not show, nor let the brush reach, this segmentation.
        for (const QString& viewportId : mprViewportIds()) {
            // Only the cells lose it. The segmentation stays in the service, and the note of the
            // series' MPR segmentation is not changed.
            segmentationState().removeSegmentationRepresentations(viewportId, segmentationId, std::nullopt, false);
            removeOverlayActor(viewportId, segmentationId);
        }
        render::tools::triggerAnnotationRenderForViewportIds(mprViewportIds());
        return false;
    }
    for (const QString& viewportId : mprViewportIds()) {
        for (const QString& other : hidden) {
            if (other != segmentationId)
                setVisible(viewportId, other, false);
        }
        setVisible(viewportId, segmentationId, true);
    }
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateMprViewportSegmentationOverlay(segmentationLabelById(segmentationId));
    // Remembered for the series, replacing an earlier one, so that
    // applyMprSessionSegmentationIfAvailable can show it when the series is next opened in MPR.
    mprSessionSegmentationIdsBySeriesId.insert(seriesId, segmentationId);
    render::tools::triggerAnnotationRenderForViewportIds(mprViewportIds());
    return true;
}

// Returns whether a load was counted. Voxels already in memory need no notice in the panel and
// give false. The caller keeps the result and passes it to endSegmentationVoxelLoad when the work
// has ended, whichever way.
bool StandaloneAppController::beginSegmentationVoxelLoad(const QString& segmentationId)
{
    if (SegmentationService::instance().hasVolumeLabelmapData(segmentationId))
        return false;
    beginSegmentationWork();
    return true;
}

void StandaloneAppController::beginSegmentationWork()
{
    // Only the step from 0 to 1 shows the row. With two loads running, the first shows it, the
    // second changes nothing, the first ending brings the count to 1 and the second ending to 0,
    // which hides it. During an import the count still rises, but the panel keeps the import's
    // display.
    if (++segmentationVoxelLoadsInProgress == 1 && !segmentationImportInProgress) {
        if (StandaloneRightPanel* right = mainWindow.rightPanel())
            right->updateSegmentationProcessing(true, QString(), QString());
    }
}

void StandaloneAppController::endSegmentationVoxelLoad(bool begun)
{
    // The order of the tests counts. A load that was not counted must not lower the counter, so
    // begun comes first. The counter is then lowered even during an import, whose display is left
    // alone.
    if (!begun || --segmentationVoxelLoadsInProgress > 0 || segmentationImportInProgress)
        return;
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->updateSegmentationProcessing(false, QString(), QString());
}

// Called with the series the MPR view shows. A remembered segmentation is applied without question
// or message; with none, the overlay text of an earlier series is cleared.
void StandaloneAppController::applyMprSessionSegmentationIfAvailable(const DisplaySet& displaySet)
{
    const QString segmentationId = mprSessionSegmentationIdsBySeriesId.value(displaySet.seriesInstanceUid);
    if (!segmentationId.isEmpty()) {
        applySegmentationToMprViewports(segmentationId, displaySet, false);
        return;
    }
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateMprViewportSegmentationOverlay(QString());
    refreshSegmentationList();
}

void StandaloneAppController::clearMprSegmentationRepresentations()
{
    for (const QString& viewportId : mprViewportIds()) {
        // The ids are gathered before the removal starts, each once, because removing a
        // segmentation changes the list being read and takes all its representations in the cell
        // at once.
        QList<QString> ids;
        for (const seg::SegmentationRepresentation& representation :
             segmentationState().getSegmentationRepresentations(viewportId)) {
            if (!ids.contains(representation.segmentationId))
                ids.append(representation.segmentationId);
        }
        for (const QString& id : ids) {
            segmentationState().removeSegmentationRepresentations(viewportId, id, std::nullopt, false);
            removeOverlayActor(viewportId, id);
        }
    }
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateMprViewportSegmentationOverlay(QString());
    render::tools::triggerAnnotationRenderForViewportIds(mprViewportIds());
    refreshSegmentationList();
}

void StandaloneAppController::handleMprSegmentationClearClicked()
{
    if (!mprMode)
        return;
    // Forgotten first, so that the segmentation does not return when the series is next opened in
    // MPR. clearMprSegmentationRepresentations by itself leaves that note in place.
    if (selectedDisplaySet)
        mprSessionSegmentationIdsBySeriesId.remove(selectedDisplaySet->seriesInstanceUid);
    clearMprSegmentationRepresentations();
}

// ---- NIfTI import and export -------------------------------------------------------------------

void StandaloneAppController::handleImportSegmentationClicked()
{
    // One import at a time: the flag is set once a file has been chosen and reset in the handler,
    // whatever the outcome. A second click gets a message instead of a second file dialog.
    if (segmentationImportInProgress) {
        qInfo().noquote() << QStringLiteral("导入 NII 分割已在执行中，忽略重复触发");
        showStandaloneMessage(&mainWindow, Kind::Info, QStringLiteral("dialog.message.importNiiSegmentation"),
                              QStringLiteral("dialog.message.importNiiSegmentationRunning"));
        return;
    }
    if (refuseLibraryChangeWhileReadOnly())
        return;
    const QString path = chooseOpenFilePath(&mainWindow, QStringLiteral("NIfTI (*.nii *.nii.gz)"));
    if (path.isEmpty())
        return;
    SegmentationService::ImportTotalSegmentatorLabelmapInput input;
    input.path = path;
    // The series the user works with: the file is checked against its grid at once and the
    // segmentation kept for it, as one created here would be.
    std::optional<DisplaySet> current = selectedDisplaySet;
    // In the grid the selected cell's series takes the place of selectedDisplaySet, which may be
    // another one; in MPR the selected series is the one shown.
    if (!mprMode) {
        if (const CenterViewPanel* center = mainWindow.centerViewPanel())
            current = findDisplaySetBySeriesId(center->getDefaultModeViewportSeriesId(
                std::max(selectedDefaultViewportRow, 1), std::max(selectedDefaultViewportColumn, 1)));
    }
    // Without a usable series the three fields stay empty and the file is imported all the same.
    // The handler then has no series to check for deletion and relies on the clear counter alone.
    if (current && !current->seriesInstanceUid.isEmpty() && !current->imageIds.isEmpty()) {
        input.seriesId = current->seriesInstanceUid;
        input.volumeId = render::cache::seriesVolumeId(current->seriesInstanceUid);
        input.imageIds = current->imageIds;
    }
    segmentationImportInProgress = true;
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->updateSegmentationImporting(true, QFileInfo(path).fileName());
    const QString title = QStringLiteral("dialog.message.importNiiSegmentation");
    const quint64 clears = services::standalone::StandaloneDicomImportService::instance().clearCount();
    watchFuture(this, SegmentationService::instance().addVolumeSegmentationFromTotalSegmentatorPath(input),
                [this, title, seriesId = input.seriesId,
                 clears](const FutureOutcome<SegmentationService::ImportTotalSegmentatorLabelmapResult>& outcome) {
                    // Reset before the panel is updated, so that loads which end from now on may
                    // hide their own row again.
                    segmentationImportInProgress = false;
                    if (StandaloneRightPanel* right = mainWindow.rightPanel()) {
                        right->updateSegmentationImporting(false, QString());
                        // Other work still running keeps its row.
                        if (segmentationVoxelLoadsInProgress > 0)
                            right->updateSegmentationProcessing(true, QString(), QString());
                    }
                    // Back to the images: the series and image keys act without a click first.
                    if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
                        mainWindow.activateWindow();
                        center->focusSelectedViewport();
                    }
                    // With a series, its deletion or a clearing of the library counts. Without
                    // one, only the clearing can have taken away what the import belonged to, so
                    // the counters are compared directly.
                    const bool gone =
                        seriesId.isEmpty()
                            ? services::standalone::StandaloneDicomImportService::instance().clearCount() != clears
                            : isSeriesGoneSince(seriesId, clears);
                    if (gone || (!seriesId.isEmpty() && isSeriesBeingDeleted(seriesId))) {
                        // Its series was deleted, or the library cleared, while the file was read:
                        // the label map goes with them (a delete still running takes it itself), and
                        // a failure their loss caused is no news to the user.
                        if (gone && outcome.value && outcome.value->success) {
                            // A gone series loses its segmentations together, this one included.
                            // Without a series, only the imported one can be named, by the id in
                            // its result.
                            if (!seriesId.isEmpty())
                                dropSegmentationsOfGoneSeries(seriesId);
                            else
                                SegmentationService::instance().deleteSegmentation(outcome.value->segmentationId);
                        }
                    } else if (outcome.value) {
                        // An import that ended without an exception can still have found nothing
                        // usable; that has a fixed text of its own. Success needs no message,
                        // since the refreshed list shows the new card.
                        if (!outcome.value->success)
                            showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                                  QStringLiteral("dialog.message.importNoValidNiftiData"));
                    } else {
                        // Verbatim, because fileActionFailureText has already translated its text
                        // and kept the technical ones out.
                        showStandaloneMessageVerbatim(
                            &mainWindow, Kind::Warning, title,
                            fileActionFailureText(outcome.error, "单机版 NII 导入屏蔽未知错误:",
                                                  "dialog.niftiImport.error.importFailed", "dialog.message.importFailed"));
                    }
                    refreshSegmentationList();
                });
}

void StandaloneAppController::handleExportSegmentationClicked(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return;
    const QString title = QStringLiteral("dialog.message.exportNiiSegmentation");
    std::optional<services::models::SegmentationEntity> entity;
    for (const services::models::SegmentationEntity& candidate : SegmentationService::instance().segmentations()) {
        if (candidate.segmentationId == segmentationId) {
            entity = candidate;
            break;
        }
    }
    if (!entity) {
        showStandaloneMessage(&mainWindow, Kind::Warning, title, QStringLiteral("dialog.message.noSegmentationToExport"));
        return;
    }
    // Proposes a name in the home directory made from the segmentation's label by
    // safeNiftiFileName; the user may change both in the dialog.
    const QString proposed = QDir(QDir::homePath()).filePath(safeNiftiFileName(entity->label));
    // The dialog confirms replacing the name it returns; when ".nii" has to be added, the file
    // written is another one, so the dialog asks again with that name until the two agree. A name
    // ending in ".nii.gz" is kept and written compressed.
    QString path = proposed;
    // If "scan.dat" is chosen, the path becomes "scan.dat.nii". If no such file exists, it is
    // written; if one does, the dialog opens again with that name, so the user can confirm
    // replacing it. A name already ending in ".nii" or ".nii.gz" leaves the loop at once, as the
    // dialog has asked about it.
    for (int attempt = 0;; ++attempt) {
        const QString chosen = chooseSaveFilePathWithSuffix(
            &mainWindow, path, QStringLiteral("NIfTI (*.nii *.nii.gz)"), QStringLiteral("nii"));
        if (chosen.isEmpty())
            return;
        path = chosen;
        if (path.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive)
            || path.endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive))
            break;
        path += QStringLiteral(".nii");
        if (!QFileInfo::exists(path))
            break;
        // The count starts at 0, so the dialog opens at most three times. If the name still needs
        // an ending that leads to an existing file, the export is given up without writing.
        if (attempt >= 2)
            return; // never replaced unasked
    }
    SegmentationService::ExportSegmentationInput input{segmentationId, path};
    // A segmentation restored at start-up has its voxels read from its file first.
    const bool loading = beginSegmentationVoxelLoad(segmentationId);
    watchFuture(this, SegmentationService::instance().exportSegmentationToNifti(input),
                [this, path, title, loading](const FutureOutcome<bool>& outcome) {
                    endSegmentationVoxelLoad(loading);
                    // True names the written path to the user, in a text formatted here and
                    // therefore shown verbatim. False means there was no label map to write. An
                    // exception goes through the same translation as a failed import.
                    if (outcome.value && *outcome.value) {
                        showStandaloneMessageVerbatim(&mainWindow, Kind::Info, title,
                                                      services::LanguageService::instance().formatText(
                                                          QStringLiteral("dialog.message.exportedPath"), {path}));
                    } else if (outcome.value) {
                        showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                              QStringLiteral("dialog.message.exportNoLabelmapData"));
                    } else {
                        showStandaloneMessageVerbatim(
                            &mainWindow, Kind::Warning, title,
                            fileActionFailureText(outcome.error, "单机版 NII 导出屏蔽未知错误:",
                                                  "dialog.niftiExport.error.exportFailed", "dialog.message.exportFailed"));
                    }
                });
}

// Deletes every segmentation of the series and takes its actors off the viewports. It is the
// clean-up for work that finished after its series had gone, and does nothing for an empty UID,
// which would otherwise match segmentations without a series.
void StandaloneAppController::dropSegmentationsOfGoneSeries(const QString& seriesInstanceUid)
{
    if (seriesInstanceUid.isEmpty())
        return;
    CenterViewPanel* center = mainWindow.centerViewPanel();
    QList<QString> touched;
    for (const services::models::SegmentationEntity& entity : SegmentationService::instance().segmentations()) {
        if (entity.seriesId != seriesInstanceUid)
            continue;
        // Read before the deletion, which takes the record of where the segmentation is shown. A
        // viewport that held two of them is listed twice, and its text is then simply written
        // twice.
        const QList<QString> viewportIds = segmentationState().getViewportIdsWithSegmentation(entity.segmentationId);
        for (const QString& viewportId : viewportIds)
            removeOverlayActor(viewportId, entity.segmentationId);
        SegmentationService::instance().deleteSegmentation(entity.segmentationId);
        touched.append(viewportIds);
    }
    // The cells may show another series by now: they name what they still show.
    for (const QString& viewportId : std::as_const(touched)) {
        if (const auto cell = center ? center->findDefaultViewportByViewportId(viewportId) : std::nullopt)
            refreshDefaultViewportSegmentationOverlay(cell->first, cell->second);
    }
    render::tools::triggerAnnotationRenderForViewportIds(touched);
    refreshSegmentationList();
}

// Changes no state and shows the user nothing; the click leaves a log entry.
void StandaloneAppController::handleAiSegmentationClicked()
{
    qInfo().noquote() << QStringLiteral("AI 分割未启用，忽略触发");
}

} // namespace app::standalone::controllers
