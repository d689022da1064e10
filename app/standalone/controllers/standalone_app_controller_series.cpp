// Series notes, the information tab, the DICOM tag dialog, ZIP export and snapshots.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/controllers/standalone_dicom_tag_tree.h"
#include "app/standalone/controllers/standalone_export_names.h"
#include "common/utils/bidi_text.h"
#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_export_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_dicom_tag_dialog.h"
#include "ui/standalone_right_panel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPixmap>
#include <QPointer>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrent>

#include <exception>
#include <memory>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using Kind = app::standalone::ui::StandaloneMessageDialogType;

namespace {

// The downloads folder, or the home folder where there is none (a fresh account): a dialog
// given a folder that does not exist opens in the current one, a source checkout for instance.
QString saveFolder()
{
    // Qt gives this path without promising that the folder exists, and gives an empty string when
    // it cannot work one out, so both cases are tested before it is used.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !downloads.trimmed().isEmpty() && QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

} // namespace

// ---- notes and the information tab ------------------------------------------------------------

void StandaloneAppController::loadSeriesNotes()
{
    // The map is rebuilt from the database rather than merged into, so a note whose row is gone
    // disappears here too. If two rows carry the same series UID, the later one replaces the
    // earlier.
    seriesNotes.clear();
    for (const auto& record : services::standalone::StandaloneDicomDatabase::instance().loadAllSeriesNotes()) {
        // Rows lacking a UID or a text are skipped, so that an entry in the map means there is a
        // note to show; hasSeriesNote tests only for the key and relies on this.
        if (!record.seriesInstanceUid.isEmpty() && !record.noteText.isEmpty())
            seriesNotes.insert(record.seriesInstanceUid, record.noteText);
    }
}

// Answers from the map in memory without touching the database, so it is only as fresh as the last
// loadSeriesNotes or handleSeriesNoteChanged.
bool StandaloneAppController::hasSeriesNote(const QString& seriesInstanceUid) const
{
    if (seriesInstanceUid.isEmpty() || seriesNotes.isEmpty())
        return false;
    return seriesNotes.contains(seriesInstanceUid);
}

void StandaloneAppController::handleSeriesNoteChanged(const QString& note)
{
    // A note is keyed by its series UID; without a selected series that has one, there is nothing
    // to store it under.
    if (!selectedDisplaySet || selectedDisplaySet->seriesInstanceUid.isEmpty())
        return;
    const QString uid = selectedDisplaySet->seriesInstanceUid;
    // A library that cannot be written refuses the note in its own words; the stored one stays shown.
    if (refuseLibraryChangeWhileReadOnly()) {
        if (StandaloneRightPanel* right = mainWindow.rightPanel())
            right->updateSeriesNote(seriesNotes.value(uid), true);
        return;
    }
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    bool stored = false;
    // Trimming only decides between storing and deleting; the text itself is stored untrimmed. "
    // left lung " is saved with its spaces, while a note of blanks and line breaks deletes the
    // stored one.
    if (!note.trimmed().isEmpty()) {
        const QDateTime now = QDateTime::currentDateTime();
        services::standalone::StandaloneSeriesNoteRecord record;
        record.studyInstanceUid = selectedDisplaySet->studyInstanceUid;
        record.seriesInstanceUid = uid;
        record.noteText = note;
        record.createdAt = now;
        record.updatedAt = now;
        // The database is written first and the map follows only on success, here and in the
        // delete branch, so the map does not show a note that failed to be stored.
        stored = database.upsertSeriesNote(record);
        if (stored)
            seriesNotes.insert(uid, note);
    } else {
        stored = database.deleteSeriesNote(uid);
        if (stored)
            seriesNotes.remove(uid);
    }
    if (!stored)
        showStandaloneMessage(&mainWindow, Kind::Warning, QStringLiteral("dialog.message.localNote"),
                              QStringLiteral("dialog.message.noteSaveFailed"));
    // The panel is refilled from the map, not from the typed text: after a failed write it returns
    // to the previous note, and after a deletion value() yields an empty string.
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->updateSeriesNote(seriesNotes.value(uid), true);
}

void StandaloneAppController::refreshRightPanelInformation() const
{
    StandaloneRightPanel* right = mainWindow.rightPanel();
    if (!right)
        return;
    if (selectedDisplaySet) {
        // The first image stands for the whole series; a series with no images passes an empty id,
        // since first() must not be called on an empty list.
        right->updateInformation(*selectedDisplaySet,
                                 selectedDisplaySet->imageIds.isEmpty() ? QString() : selectedDisplaySet->imageIds.first());
        right->updateSeriesNote(seriesNotes.value(selectedDisplaySet->seriesInstanceUid), true);
    } else {
        right->updateInformationEmpty();
        right->updateSeriesNote(QString(), false);
    }
}

// ---- DICOM tags -------------------------------------------------------------------------------

void StandaloneAppController::handleViewDicomTagsClicked()
{
    const QString title = QStringLiteral("dialog.message.viewDicomTags");
    CenterViewPanel* center = mainWindow.centerViewPanel();
    // Tags belong to one frame of a stack viewport, so MPR mode is turned away before any image id
    // is looked up.
    if (mprMode || !center) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.dicomTagsStackOnly"));
        return;
    }
    // The panel's own selection is asked first; the row and column remembered by the controller
    // are the fallback. Both count from 1, so 0 means no viewport is remembered and the fallback
    // is skipped.
    QString imageId = center->getSelectedDefaultModeViewportCurrentImageId();
    if (imageId.isEmpty() && selectedDefaultViewportRow > 0 && selectedDefaultViewportColumn > 0)
        imageId = center->getDefaultModeViewportCurrentImageId(selectedDefaultViewportRow, selectedDefaultViewportColumn);
    if (imageId.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.noInspectableFrame"));
        return;
    }

    // Shared by the immediate path and the background read. The title is captured by value because
    // in the second case this runs after the function has returned.
    auto openDialog = [this, title](QList<app::standalone::ui::StandaloneDicomTagItem> items) {
        if (items.isEmpty()) {
            showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.noDicomTagsForFrame"));
            return;
        }
        // show() does not wait for the dialog to close, so it lives on the heap and frees itself
        // on closing; as a child of the main window it also goes when the window does.
        auto* dialog = new app::standalone::ui::StandaloneDicomTagDialog(std::move(items), &mainWindow);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    };

    // A local file shows what it holds, its meta group included, and nothing the data-set cache
    // added; other images show the data set they were registered with.
    const QString filePath = data::dicom::wadouri::parseImageId(imageId).filePath;
    // An id without a file path has its data set in memory, so it is handled at once. An
    // unregistered id leaves the list empty and ends in the no-tags message.
    if (filePath.isEmpty()) {
        QList<app::standalone::ui::StandaloneDicomTagItem> items;
        if (auto registered = data::dicom::MetaDataManager::instance().get(imageId))
            items = buildDicomTagsForDataSet(*registered, 0);
        openDialog(std::move(items));
        return;
    }
    // The file may be large: read it on the pool, once, and open the dialog when ready.
    if (dicomTagReadInProgress)
        return;
    // Further requests are ignored until the finished handler clears this flag. Each path after
    // this point must therefore reach that handler.
    dicomTagReadInProgress = true;
    using Rows = QList<app::standalone::ui::StandaloneDicomTagItem>;
    // The task captures only the path, by value, and not the controller, so it stays valid even if
    // the controller is destroyed during the read.
    auto future = QtConcurrent::run(common::utils::workPool(), [filePath]() -> Rows {
        // An exception leaving the task would be kept in the future and thrown again by result()
        // in the finished handler, so it is turned into an empty list here.
        try {
            const std::shared_ptr<const gdcm::File> file = data::dicom::wadouri::readDicomFileAsItIs(filePath);
            return file ? buildDicomTagsForFile(*file) : Rows();
        } catch (const std::exception&) {
            return Rows(); // out of memory on a huge file: the no-tags message
        }
    });
    auto* watcher = new QFutureWatcher<Rows>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, openDialog] {
        // Cleared before the result is looked at and before any dialog opens, so an empty or
        // failed read still allows the next request.
        dicomTagReadInProgress = false;
        Rows items;
        // result() may only be called when a result exists; otherwise the empty list leads to the
        // no-tags message.
        if (!watcher->isCanceled() && watcher->future().resultCount() > 0)
            items = watcher->result();
        // The watcher is the sender of the signal being handled, so its deletion is put off until
        // control is back in the event loop.
        watcher->deleteLater();
        openDialog(std::move(items));
    });
    // Set only after the connection is made: a read that finished very quickly could otherwise
    // signal before anyone was listening.
    watcher->setFuture(future);
}

// ---- export and snapshots ---------------------------------------------------------------------

void StandaloneAppController::handleExportSeriesClicked()
{
    const QString title = QStringLiteral("dialog.message.exportSeries");
    std::optional<DisplaySet> series = selectedDisplaySet;
    if (!series) {
        if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
            // With no selected series, the one in the current viewport is used. Unset positions
            // are raised to 1: 0 and 0 ask for the top left viewport, 2 and 0 for row 2, column 1.
            const QString seriesId = center->getDefaultModeViewportSeriesId(std::max(selectedDefaultViewportRow, 1),
                                                                             std::max(selectedDefaultViewportColumn, 1));
            series = findDisplaySetBySeriesId(seriesId);
        }
    }
    if (!series || series->seriesInstanceUid.isEmpty() || series->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.selectValidSeriesFirst"));
        return;
    }
    const QString proposed = QDir(saveFolder()).filePath(safeSeriesExportFileName(*series));
    QString path = chooseSaveFilePath(&mainWindow, proposed, QStringLiteral("ZIP (*.zip)"));
    if (path.isEmpty())
        return;
    // The check ignores case: "scan.ZIP" is kept, "scan" becomes "scan.zip" and "scan.dcm" becomes
    // "scan.dcm.zip".
    if (!path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
        path += QStringLiteral(".zip");

    auto* watcher = new QFutureWatcher<services::standalone::StandaloneDicomExportSeriesResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, title] {
        services::standalone::StandaloneDicomExportSeriesResult result;
        if (!watcher->isCanceled() && watcher->future().resultCount() > 0)
            result = watcher->result();
        if (result.success) {
            // The path is isolated for bidirectional text, so that its separators and name keep
            // their order inside a right-to-left sentence.
            showStandaloneMessage(&mainWindow, Kind::Info, title,
                                  services::LanguageService::instance().formatText(
                                      QStringLiteral("dialog.message.dicomFilesExported"),
                                      {result.exportedFileCount, velmora::text::bidiIsolated(result.zipFilePath)}));
        } else {
            showStandaloneMessage(&mainWindow, Kind::Warning, title,
                                  exportSeriesErrorText(result.errorCode, result.errorDetail));
        }
        watcher->deleteLater();
    });
    // The export is given the series UID and path chosen above, so selecting another series while
    // it runs does not change what is exported.
    watcher->setFuture(
        services::standalone::StandaloneDicomExportService::instance().exportSeriesToZip(series->seriesInstanceUid, path));
}

namespace {

// The pixmap is grabbed by the caller before the save dialog opens, so neither the dialog nor a
// later change of the view can end up in the picture.
void saveSnapshot(QWidget* parent, const QPixmap& pixmap, bool mprArea)
{
    const QString title = QStringLiteral("dialog.message.screenshot");
    const QString proposed = QDir(saveFolder()).filePath(snapshotFileName(mprArea, QDateTime::currentDateTime()));
    // Cancelling yields an empty path, which passes through the normalizing step first; that step
    // must leave it empty for the check below to catch it.
    const QString path = normalizeSnapshotSavePath(chooseSaveFilePath(parent, proposed, QStringLiteral("PNG (*.png)")));
    if (path.isEmpty())
        return;
    // The format is named outright, so PNG is written whatever the file's extension; -1 asks for
    // Qt's default compression.
    if (pixmap.save(path, "PNG", -1))
        showStandaloneMessage(parent, Kind::Info, title,
                              services::LanguageService::instance().formatText(
                                  QStringLiteral("dialog.message.screenshotSaved"), {path}));
    else
        showStandaloneMessage(parent, Kind::Warning, title, QStringLiteral("dialog.message.screenshotSaveFailed"));
}

} // namespace

void StandaloneAppController::handleSnapshotClicked()
{
    const QString title = QStringLiteral("dialog.message.screenshot");
    if (mprMode) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.screenshotPreviewOnly"));
        return;
    }
    CenterViewPanel* center = mainWindow.centerViewPanel();
    // Kept so that the viewport can be compared again after events have run.
    const QString viewportId = currentDefaultViewportId();
    if (!center || viewportId.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.selectValidViewFirst"));
        return;
    }
    // The annotations are asked to redraw, and the event loop then gets a turn so that pending
    // painting is done before the grab. User input is held back meanwhile, so a click cannot
    // change the selection halfway.
    render::tools::triggerAnnotationRenderForViewportIds({viewportId});
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Queued work (an import or delete completion) may have rebuilt the grid meanwhile.
    center = mainWindow.centerViewPanel();
    if (mprMode || !center || currentDefaultViewportId() != viewportId) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.selectValidViewFirst"));
        return;
    }
    const QPixmap pixmap = center->grabSelectedDefaultViewportSnapshot();
    if (pixmap.isNull()) {
        showStandaloneMessage(&mainWindow, Kind::Warning, title, QStringLiteral("dialog.message.captureCurrentViewFailed"));
        return;
    }
    saveSnapshot(&mainWindow, pixmap, false);
}

void StandaloneAppController::handleMprSnapshotTestClicked()
{
    const QString title = QStringLiteral("dialog.message.screenshot");
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!mprMode || !center) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInMprFirst"));
        return;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    center = mainWindow.centerViewPanel();
    // Mode and panel are tested again because the events just processed may have changed either.
    // Leaving MPR and a failed grab both give a null pixmap and so share one message.
    const QPixmap pixmap = center && mprMode ? center->grabMprAreaSnapshotWithoutViewportBorders() : QPixmap();
    if (pixmap.isNull()) {
        showStandaloneMessage(&mainWindow, Kind::Info, title, QStringLiteral("dialog.message.loadSeriesInMprFirst"));
        return;
    }
    saveSnapshot(&mainWindow, pixmap, true);
}

} // namespace app::standalone::controllers
