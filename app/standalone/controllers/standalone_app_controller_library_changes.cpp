// Changes to the library: importing files and folders, deleting series and study groups, the
// progress line above the study list while they run or wait, and the reports when something
// was not done. The library tasks run one at a time on the pool, in the order asked for, so the
// completions arrive in that order and the last one installs the newest library.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/library_task_progress_widget.h"
#include "ui/segmentation_3d_window.h"
#include "ui/standalone_left_panel.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QTimer>

#include <algorithm>
#include <map>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomDeleteSeriesBatchResult;
using services::standalone::StandaloneDicomDeleteSeriesResult;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;
using services::standalone::StandaloneDicomImportService;
using services::standalone::StandaloneDicomRefusal;
using app::standalone::ui::StandaloneMessageDialogType;

namespace {

// Turns import and delete requests into watched background tasks and brings their results back
// into the window. A request checks its input, asks for confirmation where a delete would take
// user data along, starts the service call and hands its future to watchLibraryTask. That keeps
// the task in libraryTasks, from which the progress line is drawn, and runs a completion at the
// end. A successful completion evicts stale cache entries, replaces studyDisplaySetGroups, raises
// libraryRevision and then updates the views. Lookups in the old library must come before that
// replacement.
const services::LanguageService& language()
{
    return services::LanguageService::instance();
}

// "2 measurement records, 1 local note, 1 segmentation": what a delete would also remove; empty
// when nothing.
QString localizedDeleteImpactText(int measurementRecordCount, int localNoteCount, int segmentationCount)
{
    // Parts with a zero count are left out, so the separator stands just between parts that are
    // present. With 2 measurements, 0 notes and 1 segmentation the text has two parts and one
    // separator.
    QStringList parts;
    if (measurementRecordCount > 0)
        parts.append(language().countText(QStringLiteral("dialog.message.deleteImpact.measurementRecords"),
                                          measurementRecordCount));
    if (localNoteCount != 0)
        parts.append(language().countText(QStringLiteral("dialog.message.deleteImpact.localNotes"), localNoteCount));
    if (segmentationCount > 0)
        parts.append(
            language().countText(QStringLiteral("dialog.message.deleteImpact.segmentations"), segmentationCount));
    return parts.join(language().text(QStringLiteral("dialog.message.listSeparator")));
}

// The segmentations of the series (their rows and label-map files go with it).
int segmentationCountOfSeries(const QString& seriesInstanceUid)
{
    // The list is held in a local so that cbegin and cend belong to the same container.
    const QList<services::models::SegmentationEntity> all = services::SegmentationService::instance().segmentations();
    return int(std::count_if(all.cbegin(), all.cend(), [&seriesInstanceUid](const auto& entity) {
        return entity.seriesId == seriesInstanceUid;
    }));
}

// A delete whose rows and files went but whose log a reader kept from being emptied is told as a
// clear in that case is: the deleted data may stay readable on disk for a while.
void reportUnfinishedDelete(const QWidget* window, bool unfinished, const QString& titleKey)
{
    if (unfinished)
        showStandaloneMessage(window, StandaloneMessageDialogType::Warning, titleKey,
                              QStringLiteral("dialog.message.deleteUnfinished"));
}

// The names are the tail of text keys, both for the counted lines (importReason) and for the rows
// (importRowReason), so renaming one needs matching texts. The order here is the order of the
// lines in the report. NoImage has no entry because those files are counted by the kind of object
// they hold.
const std::pair<StandaloneDicomImportFailureKind, const char*> kFailureReasons[] = {
    {StandaloneDicomImportFailureKind::NotDicom, "notDicom"},     {StandaloneDicomImportFailureKind::Unreadable, "unreadable"},
    {StandaloneDicomImportFailureKind::MissingUid, "missingUid"}, {StandaloneDicomImportFailureKind::Storage, "storage"},
    {StandaloneDicomImportFailureKind::Database, "database"},     {StandaloneDicomImportFailureKind::DiskFull, "diskFull"},
    {StandaloneDicomImportFailureKind::NotCopied, "notCopied"}, {StandaloneDicomImportFailureKind::DuplicateSop, "duplicateSop"},
};

// What is known of a refused file's fault, by the name of its texts; Unknown keeps "not DICOM or
// damaged".
const std::pair<StandaloneDicomRefusal, const char*> kRefusals[] = {
    {StandaloneDicomRefusal::NotDicomFile, "notDicomFile"},     {StandaloneDicomRefusal::CutShort, "cutShort"},
    {StandaloneDicomRefusal::OddLength, "oddLength"},           {StandaloneDicomRefusal::Structure, "structure"},
    {StandaloneDicomRefusal::DamagedFrames, "damagedFrames"},   {StandaloneDicomRefusal::TransferSyntax, "transferSyntax"},
    {StandaloneDicomRefusal::ImageFormat, "imageFormat"},       {StandaloneDicomRefusal::FrameCount, "frameCount"},
    {StandaloneDicomRefusal::TooLarge, "tooLarge"},             {StandaloneDicomRefusal::Identity, "identity"},
};

// The row text of a refusal: its own where one is known.
QString refusalText(StandaloneDicomRefusal refusal)
{
    // The table is small, so a linear search will do. A refusal without an entry, Unknown among
    // them, falls through to the general text below.
    for (const auto& [known, name] : kRefusals)
        if (known == refusal)
            return language().text(QStringLiteral("dialog.message.importRowReason.refused.") + QString::fromLatin1(name));
    return language().text(QStringLiteral("dialog.message.importRowReason.notDicom"));
}

// Gives the key name for a failure kind. A kind missing from the table gets "notDicom", so the
// caller still has a name to build a key from.
const char* reasonName(StandaloneDicomImportFailureKind kind)
{
    for (const auto& [known, name] : kFailureReasons)
        if (known == kind)
            return name;
    return "notDicom";
}

// A file of the report's list: its path and why it was left out, in the user's language; for a
// file without an image what it holds (by its SOP Class UID where the kind has no name of its own).
QString failureLine(const services::standalone::StandaloneDicomImportFailure& failure)
{
    // The kinds that need more than a fixed sentence are taken first: this one puts the system's
    // own reason into the text, and the next one the path of the file that was kept.
    if (failure.kind == StandaloneDicomImportFailureKind::NotCopied)
        return failure.path + QStringLiteral(" — ")
               + language().text(QStringLiteral("dialog.message.importRowReason.notCopied")).arg(failure.systemReason);
    if (failure.kind == StandaloneDicomImportFailureKind::DuplicateSop)
        return failure.path + QStringLiteral(" — ")
               + language().text(QStringLiteral("dialog.message.importRowReason.duplicateSop")).arg(failure.keptPath);
    if (failure.kind == StandaloneDicomImportFailureKind::NotDicom)
        return failure.path + QStringLiteral(" — ") + refusalText(failure.refusal);
    // Reached after the three special kinds above, so the plain lookup by name serves the rest,
    // such as Unreadable or DiskFull. What passes this test is NoImage, which is described by its
    // content.
    if (failure.kind != StandaloneDicomImportFailureKind::NoImage)
        return failure.path + QStringLiteral(" — ")
               + language().text(QStringLiteral("dialog.message.importRowReason.")
                                 + QString::fromLatin1(reasonName(failure.kind)));
    QString what = language().text(data::dicom::nonImageKindTextKey(failure.objectKind));
    // The UID is added just for the kind Other and when one is known: a UID of 1.2.3 appends "
    // (1.2.3)" to the general name.
    if (failure.objectKind == data::dicom::NonImageKind::Other && !failure.sopClassUid.isEmpty())
        what += QStringLiteral(" (") + failure.sopClassUid + QLatin1Char(')');
    return failure.path + QStringLiteral(" — ") + what;
}

// The report after an import that left files out or replaced stored images: the counts, then every
// file left out with why (the exact reason the reader gave as its tool tip). Empty when every file
// went in and none replaced a stored image with other content.
struct ImportReport {
    // An empty summary tells the caller that there is nothing to show.
    QString summary;
    // Runs parallel to rowToolTips: entry i of both lists describes the same failure, so they must
    // be filled together.
    QStringList rows;
    QStringList rowToolTips;
    bool incomplete = false; // some file was left out, or the import stopped
};

// Builds the report in two stages. Lines that mean something was left out are collected first, and
// incomplete is derived from them. The stop, replacement and list heading lines follow after that,
// so that a replacement alone does not count as incomplete.
ImportReport importReport(const StandaloneDicomImportResult& result)
{
    ImportReport report;
    QStringList lines;
    // countText takes the imported count, and the two arg calls fill the remaining places in
    // order. With 10 files scanned, 7 imported and 3 failed the values go in as 7, 10, 3, so a
    // translation has to number its places accordingly.
    if (result.failedFileCount > 0)
        lines.append(language()
                         .countText(QStringLiteral("dialog.message.importReport"), result.importedFileCount)
                         .arg(result.scannedFileCount)
                         .arg(result.failedFileCount));
    // Refused files whose fault is known are counted by it, the rest as "not DICOM or damaged".
    const auto unexplained = [](const auto& failure) {
        // Separates the two countings below. Of three NotDicom failures, two with CutShort and one
        // with Unknown, this loop counts 1 under notDicom and the refusal loop counts 2 under
        // cutShort, so none is counted twice.
        return failure.kind == StandaloneDicomImportFailureKind::NotDicom
               && failure.refusal == StandaloneDicomRefusal::Unknown;
    };
    for (const auto& [kind, name] : kFailureReasons) {
        // The lambda takes kind through an initialiser because C++17 does not allow a structured
        // binding to be captured by its plain name.
        const auto count = std::count_if(result.failures.cbegin(), result.failures.cend(),
                                         [kind = kind, &unexplained](const auto& failure) {
                                             return failure.kind == kind
                                                    && (kind != StandaloneDicomImportFailureKind::NotDicom
                                                        || unexplained(failure));
                                         });
        if (count > 0)
            lines.append(QStringLiteral("• ")
                         + language().countText(QStringLiteral("dialog.message.importReason.") + QString::fromLatin1(name),
                                                count));
    }
    for (const auto& [refusal, name] : kRefusals) {
        // The kind is tested as well as the refusal, so a refusal value on a failure of another
        // kind does not add to these lines.
        const auto count = std::count_if(result.failures.cbegin(), result.failures.cend(),
                                         [refusal = refusal](const auto& failure) {
                                             return failure.kind == StandaloneDicomImportFailureKind::NotDicom
                                                    && failure.refusal == refusal;
                                         });
        if (count > 0)
            lines.append(QStringLiteral("• ")
                         + language().countText(QStringLiteral("dialog.message.importReason.refused"), int(count))
                               .arg(refusalText(refusal)));
    }
    // Files without an image: one line per kind of object, named for the user.
    std::map<data::dicom::NonImageKind, int> withoutImage;
    // The map is ordered by the value of the enum, so the lines below come out in the same order
    // for the same kinds, whatever order the files were read in.
    for (const auto& failure : result.failures)
        if (failure.kind == StandaloneDicomImportFailureKind::NoImage)
            ++withoutImage[failure.objectKind];
    for (const auto& [objectKind, count] : withoutImage)
        lines.append(QStringLiteral("• ")
                     + language()
                           .countText(QStringLiteral("dialog.message.importReason.noImage"), count)
                           .arg(language().text(data::dicom::nonImageKindTextKey(objectKind))));
    // Entries passed over add a line and so make the report incomplete, even if no file failed.
    if (result.passedOverEntryCount > 0)
        lines.append(QStringLiteral("• ")
                     + language().countText(QStringLiteral("dialog.message.importPassedOver"), result.passedOverEntryCount));
    // Must stay between the lines above and those below. If it were worked out after the
    // replacement line, an import that went in fully but replaced 2 files would be shown as a
    // warning instead of as information. A storage stop counts even when no line was written.
    report.incomplete = !lines.isEmpty() || result.stoppedByStorage;
    // Nothing left out and nothing replaced: the summary stays empty and the caller shows no
    // message.
    if (!report.incomplete && result.replacedFileCount == 0)
        return report;
    if (result.stoppedByStorage) {
        // stoppedByStorage does not say why, so the failures are searched: one DiskFull entry is
        // enough to choose the disk full text, otherwise the general storage text is used.
        const bool diskFull = std::any_of(result.failures.cbegin(), result.failures.cend(), [](const auto& failure) {
            return failure.kind == StandaloneDicomImportFailureKind::DiskFull;
        });
        lines.append(language().text(diskFull ? QStringLiteral("dialog.message.importStoppedDiskFull")
                                              : QStringLiteral("dialog.message.importStoppedStorage")));
    }
    if (result.replacedFileCount > 0)
        lines.append(language().countText(QStringLiteral("dialog.message.importReplaced"), result.replacedFileCount));
    // This line introduces the rows, so it is the last of the summary and is left out when there
    // are no rows.
    if (!result.failures.isEmpty())
        lines.append(language().text(QStringLiteral("dialog.message.importNotImportedFiles")));
    report.summary = lines.join(QLatin1Char('\n'));
    // The row carries the translated reason, the tool tip the path and the reader's own reason.
    for (const auto& failure : result.failures) {
        report.rows.append(failureLine(failure));
        report.rowToolTips.append(failure.path + QLatin1Char('\n') + failure.reason);
    }
    return report;
}

// Keeps the first occurrence of an id and the order of the list: a, b, a becomes a, b. The set is
// there for the lookup, since a set alone would lose the order.
QList<QString> uniqueIds(const QList<QString>& ids)
{
    QList<QString> unique;
    QSet<QString> seen;
    for (const QString& id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            unique.append(id);
        }
    }
    return unique;
}

} // namespace

// ---- progress line -------------------------------------------------------------------------------

void StandaloneAppController::refreshLibraryTaskProgress()
{
    // The progress line belongs to the left panel, so without that panel there is nothing to draw.
    // The tasks themselves go on.
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    LibraryTaskProgressWidget* progress = left ? left->libraryTaskProgressWidget() : nullptr;
    if (!progress)
        return;
    if (libraryTasks.isEmpty()) {
        progress->hideProgress();
        return;
    }
    // The queue runs tasks in request order: the first one is running or about to.
    const LibraryTaskView& task = *libraryTasks.first();
    QString text;
    int done = 0;
    int total = 0;
    // Deletes carry no cancel flag, so the pointer is tested before it is read.
    const bool cancelling = task.cancel && task.cancel->load();
    // The order of these cases matters. A task that has not started shows as waiting even if it
    // was cancelled already, and cancelling is tested before scanning, so a cancelled scan no
    // longer shows its file count.
    if (!task.started) {
        text = language().text(QStringLiteral("left.libraryTask.waiting"));
    } else if (!task.import) {
        text = language().text(QStringLiteral("left.libraryTask.deleting"));
    } else if (cancelling) {
        text = language().text(QStringLiteral("left.libraryTask.cancelling"));
        done = task.done;
        total = task.total;
    } else if (task.scanning) {
        // During the scan the final number of files is not known, so the count found goes into the
        // text while done and total stay 0.
        text = language().formatText(QStringLiteral("left.libraryTask.scanning"), {QString::number(task.found)});
    } else {
        text = language().text(QStringLiteral("left.libraryTask.importing"));
        done = task.done;
        total = task.total;
    }
    // The first task is described by the text itself, so it is taken off: with 3 tasks in the
    // list, 2 are named as waiting.
    if (libraryTasks.size() > 1)
        text += QStringLiteral(" · ")
                + language().formatText(QStringLiteral("left.libraryTask.moreWaiting"),
                                        {QString::number(libraryTasks.size() - 1)});
    progress->setCancelClickedHandler([this] { cancelLibraryImport(); });
    // The last argument is true for an import that has not been cancelled, and false for a delete
    // or once the cancel was asked for.
    progress->updateProgress(text, done, total, task.import && !cancelling);
}

// Cancels one import per call: the first in the queue whose flag is not yet set. The flag is
// merely a request. The task stays in libraryTasks until its future finishes, and meanwhile the
// line can show that it is cancelling.
void StandaloneAppController::cancelLibraryImport()
{
    for (const std::shared_ptr<LibraryTaskView>& task : std::as_const(libraryTasks)) {
        if (task->import && task->cancel && !task->cancel->load()) {
            task->cancel->store(true);
            break;
        }
    }
    refreshLibraryTaskProgress();
}

void StandaloneAppController::stopBackgroundWorkForQuit()
{
    // The import completion tests this flag, so a result that still arrives after the stop neither
    // updates the views nor starts new work.
    quitStarted = true;
    ++*prefetchGeneration;
    render::cache::cancelWaitingImageLoads();
    // Nothing is stored after the window has closed.
    StandaloneDicomImportService::instance().stopImportsForQuit();
    // Unlike cancelLibraryImport this goes through the whole queue, so imports that are still
    // waiting are cancelled along with the running one. Deletes have no flag and are left alone.
    for (const std::shared_ptr<LibraryTaskView>& task : std::as_const(libraryTasks)) {
        if (task->import && task->cancel)
            task->cancel->store(true);
    }
}

// Takes the task out and redraws the line, which then describes the next task or is hidden when
// the list is empty.
void StandaloneAppController::finishLibraryTask(const std::shared_ptr<LibraryTaskView>& task)
{
    libraryTasks.removeAll(task);
    refreshLibraryTaskProgress();
}

// Ties a task view to its future: the watcher's signals keep the view and the progress line
// current, and the completion runs once at the end in this object's thread. The template body is
// in this source file, so a result type used from another one needs an explicit instantiation like
// the one below.
template <typename Result>
void StandaloneAppController::watchLibraryTask(const std::shared_ptr<LibraryTaskView>& task, QFuture<Result> future,
                                               std::function<void(const QFuture<Result>&)> completion)
{
    libraryTasks.append(task);
    // Owned by the controller, so a watcher whose task has not ended is destroyed with it and its
    // completion does not run afterwards.
    auto* watcher = new QFutureWatcher<Result>(this);
    // Qt passes at most 25 progress signals a second and drops the others, the last one too: a task
    // that then waits (on a slow file, say) would leave the line at an older step. So the line
    // takes the step the future holds now, at each signal and a few times a second besides.
    const auto readProgress = [this, task, watcher] {
        const int value = watcher->progressValue();
        // The progress text tells the two phases apart. While it equals the scanning constant the
        // value is a number of files found. Otherwise the value is a position within the progress
        // range.
        const bool scanning =
            watcher->progressText() == QLatin1String(services::standalone::kImportProgressScanning);
        // Measured from the minimum, so the range need not start at 0: a range of 0 to 200 with
        // the value 50 gives total 200 and done 50.
        const int total = watcher->progressMaximum() - watcher->progressMinimum();
        const int done = value - watcher->progressMinimum();
        // Skips the redraw when nothing changed, which is common with a timer at 100 ms. The first
        // reading goes through because started is still false, and a change of phase goes through
        // even if the numbers happen to match.
        if (task->started && scanning == task->scanning
            && (scanning ? value == task->found : total == task->total && done == task->done))
            return;
        // Progress being read means the task runs, so this is set here too and does not depend on
        // the started signal alone.
        task->started = true;
        task->scanning = scanning;
        if (scanning) {
            task->found = value;
        } else {
            task->total = total;
            task->done = done;
        }
        refreshLibraryTaskProgress();
    };
    // A child of the watcher, so it goes when the watcher is deleted.
    auto* reread = new QTimer(watcher);
    reread->setInterval(100);
    connect(reread, &QTimer::timeout, this, readProgress);
    connect(watcher, &QFutureWatcherBase::started, this, [this, task, reread] {
        task->started = true;
        refreshLibraryTaskProgress();
        reread->start();
    });
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this, readProgress);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, task, watcher, completion, reread] {
        reread->stop();
        // Before the completion, so that the task no longer counts in the queue while the result
        // is handled: the progress line moves on, and isSeriesBeingDeleted stops reporting its
        // series.
        finishLibraryTask(task);
        completion(watcher->future());
        // deleteLater and not delete, because this code runs inside a signal of the watcher
        // itself.
        watcher->deleteLater();
    });
    // Shows the task as waiting, or adds it to the number waiting, before a first signal arrives.
    refreshLibraryTaskProgress();
    // Set after the connections. A future that is already running or finished reports its state
    // from here on, and the slots must be in place to receive it.
    watcher->setFuture(future);
}

// The storage clear (in its own source file) is watched like the other library tasks.
template void StandaloneAppController::watchLibraryTask<services::standalone::StandaloneDicomClearLocalDataResult>(
    const std::shared_ptr<LibraryTaskView>&, QFuture<services::standalone::StandaloneDicomClearLocalDataResult>,
    std::function<void(const QFuture<services::standalone::StandaloneDicomClearLocalDataResult>&)>);

// ---- caches ----------------------------------------------------------------------------------------

void StandaloneAppController::evictImagesFromCaches(const QList<QString>& imageIds,
                                                    const QSet<QString>& seriesInstanceUids)
{
    // A replaced file keeps its image id, so an entry left in one of these caches would be found
    // again under that id and bring back the old picture. The decoded images, the volumes built
    // from them, the frames, the metadata and the parsed files are therefore dropped together.
    render::cache::IImageCache::instance().removeImages(imageIds);
    QList<QString> volumeIds;
    // Volumes are filed under an id made from the series UID and not under image ids, which is why
    // the caller has to name the series as well.
    for (const QString& uid : seriesInstanceUids)
        volumeIds.append(render::cache::seriesVolumeId(uid));
    render::cache::IImageVolumeCache::instance().removeVolumes(volumeIds);
    data::dicom::cache::Cache::instance().removeImages(imageIds);
    // Several image ids can point to the same file, as the frames of a multi-frame file do. The
    // set makes sure its data set is removed once, after the loop has dropped the metadata of the
    // images.
    QSet<QString> urls;
    for (const QString& imageId : imageIds) {
        data::dicom::MetaDataManager::instance().remove(imageId);
        const QString url = data::dicom::wadouri::parseImageId(imageId).url;
        if (!url.isEmpty())
            urls.insert(url);
    }
    for (const QString& url : std::as_const(urls))
        data::dicom::wadouri::DataSetCacheManager::instance().remove(url);
}

// ---- import ----------------------------------------------------------------------------------------

void StandaloneAppController::importSelectedPaths(const QList<QString>& paths)
{
    // The empty list is tested first, so a cancelled file dialog or an empty drop does not reach
    // the read-only check.
    if (paths.isEmpty() || refuseLibraryChangeWhileReadOnly())
        return;
    auto task = std::make_shared<LibraryTaskView>();
    task->import = true;
    // Shared by the view and the import: the window sets it and the work on the pool is handed the
    // same flag. It is atomic because the two sides are in different threads.
    task->cancel = std::make_shared<std::atomic<bool>>(false);
    const QFuture<StandaloneDicomImportResult> future =
        StandaloneDicomImportService::instance().importPaths(paths, task->cancel);
    watchLibraryTask<StandaloneDicomImportResult>(task, future, [this](const QFuture<StandaloneDicomImportResult>& done) {
        StandaloneDicomImportResult result;
        try {
            // Throws if the task failed, so result is used below just when the import gave one.
            result = data::dicom::futures::takeResult(done);
        } catch (const std::exception& error) {
            // The library and the panels keep their state.
            qWarning().noquote() << QStringLiteral("导入失败") << ("reason=" + QString::fromUtf8(error.what()));
            showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning,
                                  QStringLiteral("dialog.message.importTitle"),
                                  QStringLiteral("dialog.message.importFailed"));
            return;
        } catch (...) {
            qWarning().noquote() << QStringLiteral("导入失败") << QStringLiteral("reason=unknown");
            showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning,
                                  QStringLiteral("dialog.message.importTitle"),
                                  QStringLiteral("dialog.message.importFailed"));
            return;
        }
        // After the quit's stop the window has closed: nothing is shown or started again.
        if (quitStarted)
            return;
        // Guards the update of the window alone. If a step throws, it is logged and the report
        // below is still shown, because the files have been stored by then.
        try {
            // Replaced files keep their image ids: their series count as changed for the views.
            QSet<QString> changed = result.changedSeriesInstanceUids;
            // The result names replaced images, while the views and volumes go by series, so the
            // ids are traced back to their series.
            if (!result.replacedImageIds.isEmpty()) {
                const QSet<QString> replaced(result.replacedImageIds.cbegin(), result.replacedImageIds.cend());
                QSet<QString> replacedSeries;
                // Both libraries are searched, the one held here and the new one, since new
                // content can place the same image id in another series. The old series must lose
                // its volume too. This has to happen before studyDisplaySetGroups is overwritten.
                for (const StudyDisplaySetGroup& group : std::as_const(studyDisplaySetGroups)) {
                    for (const DisplaySet& displaySet : group.displaySets) {
                        if (std::any_of(displaySet.imageIds.cbegin(), displaySet.imageIds.cend(),
                                        [&replaced](const QString& id) { return replaced.contains(id); }))
                            replacedSeries.insert(displaySet.seriesInstanceUid);
                    }
                }
                for (const StudyDisplaySetGroup& group : result.studyDisplaySetGroups) {
                    for (const DisplaySet& displaySet : group.displaySets) {
                        if (std::any_of(displaySet.imageIds.cbegin(), displaySet.imageIds.cend(),
                                        [&replaced](const QString& id) { return replaced.contains(id); }))
                            replacedSeries.insert(displaySet.seriesInstanceUid);
                    }
                }
                // Before the scaling and the views are updated, so that they read the new content
                // instead of refilling from old entries.
                evictImagesFromCaches(result.replacedImageIds, replacedSeries);
                changed.unite(replacedSeries);
            }
            studyDisplaySetGroups = result.studyDisplaySetGroups;
            ++libraryRevision;
            rebuildStandaloneScalingAndInvalidate(changed);
            if (StandaloneLeftPanel* left = mainWindow.leftPanel()) {
                // A filter left from before could hide the rows that just came in. If nothing was
                // imported the user's filter stays.
                if (result.importedFileCount > 0)
                    left->clearFilterText();
                left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
            }
            updateDisplayedViewportFrameManifests(changed);
            if (!changed.isEmpty())
                startChangedSeriesBackgroundTasks(changed);
            // With a selection the user's view is kept: empty cells are filled and the selected
            // series is refreshed. Without one, as after a first import into an empty library, the
            // first series is opened.
            if (selectedDisplaySet) {
                fillEmptyDefaultViewportsWithChangedSeries(changed);
                if (!mprMode)
                    showSegmentationsOfShownSeries();
                // Tested again, because the calls above may have changed the selection.
                if (selectedDisplaySet)
                    refreshSelectedDisplaySetAfterLibraryUpdate();
            } else {
                loadFirstDisplaySetToDefaultViewport();
            }
            refreshRightPanelInformation();
        } catch (const std::exception& error) {
            qWarning().noquote() << QStringLiteral("导入结果更新失败") << ("reason=" + QString::fromUtf8(error.what()));
        }
        const ImportReport report = importReport(result);
        // Three outcomes: files left out or a stop give a warning with the list of rows,
        // replacements alone give an information message, and an empty summary shows nothing.
        if (report.incomplete)
            showStandaloneMessageWithRows(&mainWindow, StandaloneMessageDialogType::Warning,
                                          QStringLiteral("dialog.message.importIncomplete"), report.summary, report.rows,
                                          report.rowToolTips);
        else if (!report.summary.isEmpty())
            showStandaloneMessageVerbatim(&mainWindow, StandaloneMessageDialogType::Info,
                                          QStringLiteral("dialog.message.importTitle"), report.summary);
    });
}

// ---- deleting series and study groups --------------------------------------------------------------

void StandaloneAppController::handleDisplaySetDeleteClicked(const DisplaySet& displaySet)
{
    // Copied, because the completion runs long after this call and must not depend on the caller's
    // object.
    const QString seriesUid = displaySet.seriesInstanceUid;
    if (seriesUid.isEmpty() || refuseLibraryChangeWhileReadOnly())
        return;
    // Taken before the delete starts, both to tell the user the number and to hand the ids to the
    // completion, which removes them once the series is really gone.
    const QList<QString> measurementIds =
        services::MeasurementService::instance().measurementRecordIdsForImageIds(displaySet.imageIds);
    const bool hasNote = hasSeriesNote(seriesUid);
    const int segmentationCount = segmentationCountOfSeries(seriesUid);
    // The question is asked when the delete would take measurements, a note or segmentations
    // along. A series without them is deleted without a question here.
    if (!measurementIds.isEmpty() || hasNote || segmentationCount > 0) {
        const QString impact =
            localizedDeleteImpactText(int(measurementIds.size()), hasNote ? 1 : 0, segmentationCount);
        const QString text =
            language().formatText(QStringLiteral("dialog.message.deleteSeriesConfirmWithImpact"), {impact});
        if (!confirmStandaloneAction(&mainWindow, QStringLiteral("dialog.message.deleteSeries"), text))
            return;
    }

    auto task = std::make_shared<LibraryTaskView>();
    task->import = false;
    // Lets isSeriesBeingDeleted answer yes from this moment, while the task still waits in the
    // queue.
    task->deletedSeries.insert(seriesUid);
    const QFuture<StandaloneDicomDeleteSeriesResult> future =
        StandaloneDicomImportService::instance().deleteSeries(seriesUid);
    watchLibraryTask<StandaloneDicomDeleteSeriesResult>(
        task, future, [this, seriesUid, measurementIds](const QFuture<StandaloneDicomDeleteSeriesResult>& done) {
            StandaloneDicomDeleteSeriesResult result;
            try {
                result = data::dicom::futures::takeResult(done);
            } catch (const std::exception& error) {
                qWarning().noquote() << QStringLiteral("序列删除失败") << ("reason=" + QString::fromUtf8(error.what()));
                // A thrown error takes the same way as a reported one: the message below, with the
                // library, the caches and the measurements untouched.
                result.success = false;
            }
            if (!result.success) {
                showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning,
                                      QStringLiteral("dialog.message.deleteSeries"),
                                      QStringLiteral("dialog.message.deleteFailed"));
                return;
            }
            for (const QString& id : measurementIds)
                services::MeasurementService::instance().deleteMeasurement(id);
            // Must come before the next line: the new library no longer has the series, and its
            // image ids are needed to empty the caches and to find measurements.
            const std::optional<DisplaySet> deleted = findDisplaySetBySeriesId(seriesUid);
            studyDisplaySetGroups = result.studyDisplaySetGroups;
            ++libraryRevision;
            if (deleted)
                evictImagesFromCaches(deleted->imageIds, {seriesUid});
            // The other series did not change: nothing to recompute.
            rebuildStandaloneScalingAndInvalidate(QSet<QString>());
            if (StandaloneLeftPanel* left = mainWindow.leftPanel())
                left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
            // After the new library is in place, because it picks the next series to open from it.
            updateViewportStateAfterSeriesDeleted(seriesUid);
            // Second pass over the measurements: it finds those made after the ids were collected
            // at the click, for example while the delete was waiting.
            if (deleted)
                removeMeasurementsOfDeletedImages(deleted->imageIds);
            removeSegmentationsOfDeletedSeries({seriesUid});
            dropLeftoversOfDeletedSeries({seriesUid});
            reportUnfinishedDelete(&mainWindow, result.unfinished, QStringLiteral("dialog.message.deleteSeries"));
        });
}

// Works like the single delete, with one question and one task for the whole group. The batch can
// succeed in part, so the completion goes by the series that the result lists as deleted and not
// by those that were asked for.
void StandaloneAppController::handleDisplaySetGroupDeleteClicked(const QList<DisplaySet>& displaySets)
{
    QList<DisplaySet> unique;
    QSet<QString> seen;
    for (const DisplaySet& displaySet : displaySets) {
        // Entries without a UID cannot be deleted by it, and a repeated series would be counted
        // twice in the question and requested twice.
        if (displaySet.seriesInstanceUid.isEmpty() || seen.contains(displaySet.seriesInstanceUid))
            continue;
        seen.insert(displaySet.seriesInstanceUid);
        unique.append(displaySet);
    }
    if (unique.isEmpty() || refuseLibraryChangeWhileReadOnly())
        return;

    // Kept per series, so that after a partial success the measurements of a series that stayed
    // are not removed.
    QHash<QString, QList<QString>> measurementIdsBySeriesUid;
    QList<QString> allIds;
    int noteCount = 0;
    int segmentationCount = 0;
    for (const DisplaySet& displaySet : std::as_const(unique)) {
        segmentationCount += segmentationCountOfSeries(displaySet.seriesInstanceUid);
        const QList<QString> ids =
            services::MeasurementService::instance().measurementRecordIdsForImageIds(displaySet.imageIds);
        if (!ids.isEmpty()) {
            measurementIdsBySeriesUid.insert(displaySet.seriesInstanceUid, ids);
            allIds.append(ids);
        }
        if (hasSeriesNote(displaySet.seriesInstanceUid))
            ++noteCount;
    }
    // An id found for two series is counted once, so the number in the question is the number of
    // records.
    allIds = uniqueIds(allIds);
    if (!allIds.isEmpty() || noteCount > 0 || segmentationCount > 0) {
        const QString impact = localizedDeleteImpactText(int(allIds.size()), noteCount, segmentationCount);
        const QString text = language().formatText(QStringLiteral("dialog.message.deleteGroupConfirmWithImpact"),
                                                    {QString::number(unique.size()), impact});
        if (!confirmStandaloneAction(&mainWindow, QStringLiteral("dialog.message.deleteGroup"), text))
            return;
    }

    QList<QString> uids;
    for (const DisplaySet& displaySet : std::as_const(unique))
        uids.append(displaySet.seriesInstanceUid);
    auto task = std::make_shared<LibraryTaskView>();
    task->import = false;
    task->deletedSeries = QSet<QString>(uids.cbegin(), uids.cend());
    const QFuture<StandaloneDicomDeleteSeriesBatchResult> future =
        StandaloneDicomImportService::instance().deleteSeriesBatch(uids);
    watchLibraryTask<StandaloneDicomDeleteSeriesBatchResult>(
        task, future,
        [this, uids, measurementIdsBySeriesUid](const QFuture<StandaloneDicomDeleteSeriesBatchResult>& done) {
            // Starts out empty, so an exception leaves no deleted series in it and ends in the
            // failure message below.
            StandaloneDicomDeleteSeriesBatchResult result;
            try {
                result = data::dicom::futures::takeResult(done);
            } catch (const std::exception& error) {
                qWarning().noquote() << QStringLiteral("分组删除失败") << ("reason=" + QString::fromUtf8(error.what()));
            }
            // Worked out from the two lists: 5 series asked for and 3 deleted gives 2, reported at
            // the end as 2 of 5.
            const int notDeleted = int(uids.size() - result.deletedSeriesInstanceUids.size());
            if (result.deletedSeriesInstanceUids.isEmpty()) {
                showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning,
                                      QStringLiteral("dialog.message.deleteGroup"),
                                      QStringLiteral("dialog.message.deleteFailed"));
                return;
            }
            QList<QString> measurementIds;
            QList<QString> imageIds;
            for (const QString& uid : result.deletedSeriesInstanceUids) {
                // A series without measurements has no entry in the hash, and value then gives an
                // empty list.
                measurementIds.append(measurementIdsBySeriesUid.value(uid));
                // Looks in the library still held here, so this loop has to finish before the new
                // one is installed.
                if (const std::optional<DisplaySet> deleted = findDisplaySetBySeriesId(uid))
                    imageIds.append(deleted->imageIds);
            }
            for (const QString& id : uniqueIds(measurementIds))
                services::MeasurementService::instance().deleteMeasurement(id);
            const QSet<QString> deletedSet(result.deletedSeriesInstanceUids.cbegin(),
                                           result.deletedSeriesInstanceUids.cend());
            evictImagesFromCaches(imageIds, deletedSet);
            studyDisplaySetGroups = result.studyDisplaySetGroups;
            ++libraryRevision;
            rebuildStandaloneScalingAndInvalidate(QSet<QString>());
            if (StandaloneLeftPanel* left = mainWindow.leftPanel())
                left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
            // All deleted series are out of the library by now, so the series picked in place of a
            // deleted selection cannot be one of the same batch.
            for (const QString& uid : result.deletedSeriesInstanceUids)
                updateViewportStateAfterSeriesDeleted(uid);
            removeMeasurementsOfDeletedImages(imageIds);
            removeSegmentationsOfDeletedSeries(deletedSet);
            dropLeftoversOfDeletedSeries(deletedSet);
            reportUnfinishedDelete(&mainWindow, result.unfinished, QStringLiteral("dialog.message.deleteGroup"));
            // Said last, when the window shows the state the message speaks of.
            if (notDeleted > 0) {
                showStandaloneMessageVerbatim(&mainWindow, StandaloneMessageDialogType::Warning,
                                     QStringLiteral("dialog.message.deleteGroup"),
                                     language().formatText(QStringLiteral("dialog.message.deleteGroupPartlyFailed"),
                                                           {QString::number(notDeleted),
                                                            QString::number(uids.size())}));
            }
        });
}

void StandaloneAppController::removeMeasurementsOfDeletedImages(const QList<QString>& imageIds)
{
    if (imageIds.isEmpty())
        return;
    services::MeasurementService& service = services::MeasurementService::instance();
    const QSet<QString> images(imageIds.cbegin(), imageIds.cend());
    // Records and drawn annotations are looked up separately, since an annotation may have no
    // record yet. The ids are collected first and deleted afterwards, so the annotations are not
    // changed while they are being walked. An id found both ways is deleted once.
    QList<QString> ids = service.measurementRecordIdsForImageIds(imageIds);
    for (const auto& annotation : render::tools::stateManagement::getAllAnnotations()) {
        if (annotation && images.contains(annotation->referencedImageId) &&
            services::MeasurementService::isMeasurementTool(annotation->toolName))
            ids.append(annotation->annotationUID);
    }
    for (const QString& id : uniqueIds(ids))
        service.deleteMeasurement(id);
}

void StandaloneAppController::removeSegmentationsOfDeletedSeries(const QSet<QString>& seriesInstanceUids)
{
    bool removed = false;
    services::SegmentationService& segmentations = services::SegmentationService::instance();
    for (const services::models::SegmentationEntity& entity : segmentations.segmentations()) {
        // The call stands before the || on purpose. With removed first, the short circuit would
        // skip the deletion of further segmentations once one had gone.
        if (seriesInstanceUids.contains(entity.seriesId))
            removed = segmentations.deleteSegmentation(entity.segmentationId) || removed;
    }
    // One refresh for the whole set, and none when nothing was removed.
    if (removed)
        refreshSegmentationList();
}

void StandaloneAppController::dropLeftoversOfDeletedSeries(const QSet<QString>& seriesInstanceUids)
{
    QSet<QString> volumeIds;
    for (const QString& uid : seriesInstanceUids) {
        // The delete took the rows it found; a note saved while it ran came after them.
        if (seriesNotes.remove(uid) > 0)
            services::standalone::StandaloneDicomDatabase::instance().deleteSeriesNote(uid);
        volumeIds.insert(render::cache::seriesVolumeId(uid));
    }
    // Hidden, as their own close button hides them: the series they show is gone.
    if (volume3DWindow && volume3DWindow->viewportWidget()
        && volumeIds.contains(volume3DWindow->viewportWidget()->volumeId()))
        volume3DWindow->close();
    if (segmentation3DWindow && segmentation3DWindow->viewportWidget()
        && volumeIds.contains(segmentation3DWindow->viewportWidget()->volumeId()))
        segmentation3DWindow->close();
}

// For work that began earlier and wants to know whether its series is still there. The caller
// passes the clearCount it noted at the start. If it noted 2 and the count is now 3, the answer is
// yes even if a series with the same UID has been imported since.
bool StandaloneAppController::isSeriesGoneSince(const QString& seriesInstanceUid, quint64 clears) const
{
    return StandaloneDicomImportService::instance().clearCount() != clears || !findDisplaySetBySeriesId(seriesInstanceUid);
}

// Covers waiting deletes as well as the running one, because a task stays in the list from the
// request until it finishes. Imports leave deletedSeries empty and do not match.
bool StandaloneAppController::isSeriesBeingDeleted(const QString& seriesInstanceUid) const
{
    return std::any_of(libraryTasks.cbegin(), libraryTasks.cend(), [&seriesInstanceUid](const auto& task) {
        return task->deletedSeries.contains(seriesInstanceUid);
    });
}

void StandaloneAppController::updateViewportStateAfterSeriesDeleted(const QString& seriesInstanceUid)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (seriesInstanceUid.isEmpty() || !center)
        return;
    // Done for a series that was not selected too, since it may be shown in one of the other
    // cells.
    center->clearDefaultViewportsBySeriesId(seriesInstanceUid);
    // An emptied cell shows no colour image: Invert is usable again there.
    refreshInvertButton();
    // The selection is on another series, so the rest of the view can stay as it is.
    if (!selectedDisplaySet || selectedDisplaySet->seriesInstanceUid != seriesInstanceUid)
        return;
    // Read from the library as it is now, so the caller must have installed the new one first.
    // Otherwise the deleted series could be chosen again.
    const std::optional<DisplaySet> next = firstDisplaySet();
    if (!next) {
        // Reset before the right panel is refreshed, so that it does not describe the deleted
        // series.
        selectedDisplaySet.reset();
        // Nothing left to show: the MPR cells go, as they are when the view opens on no series.
        if (mprMode) {
            clearMprSegmentationRepresentations();
            center->clearMprData();
        }
        refreshRightPanelInformation();
        return;
    }
    // The row is marked first and then the series is opened. Marking the row is not relied on to
    // open it.
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(next->seriesInstanceUid);
    // Opened as a click on its row opens it: the cells drop the segmentations of what they
    // showed and show the ones kept for this series.
    handleDisplaySetClicked(*next);
}

} // namespace app::standalone::controllers
