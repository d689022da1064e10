#include "services/segmentation_labelmap_saves.h"

#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"

#include <QDateTime>
#include <QDebug>

#include <exception>

namespace services::segmentationInternal {

namespace {

LabelmapImportStepHook& labelmapImportStepHook()
{
    static LabelmapImportStepHook hook;
    return hook;
}

} // namespace

void labelmapImportStep(const char* step, const QString& path)
{
    if (const LabelmapImportStepHook& hook = labelmapImportStepHook())
        hook(step, path);
}

void setLabelmapImportStepHookForTests(LabelmapImportStepHook hook)
{
    labelmapImportStepHook() = std::move(hook);
}

void runSaveJob(const SaveJob& job)
{
    const bool autosave = job.contextText.isEmpty();
    const QString idText = QStringLiteral("segmentationId=") + job.segmentationId;
    const QString pathText = QStringLiteral("path=") + job.finalPath;
    // The library was cleared after the save was asked for, or was being cleared when it was: the
    // row is gone, and so must the file be.
    if (standalone::StandaloneDicomImportService::instance().clearCount() != job.clearCount || job.askedDuringClear) {
        qInfo().noquote() << "分割自动保存跳过：本地数据已清除" << idText;
        return;
    }
    // A library that cannot be written (a read-only mount, a file or folder of another user) would
    // get a file its row cannot name: the edits stay in memory, the user is told, and the save is
    // made again once the library can be written.
    if (const auto place = standalone::StandaloneDicomDatabase::instance().unwritablePlace()) {
        qWarning().noquote() << "分割自动保存推迟：资料库不可写" << idText << ("place=" + place->path);
        SaveFailures::instance().failed(job.segmentationId, place->reason);
        return;
    }
    QString reason;
    auto& database = standalone::StandaloneDicomDatabase::instance();
    // An import's first file: listed in the journal before it is written, so a kill before its row
    // is stored leaves a file the next open removes, never a row without its file.
    if (job.row && !database.addPendingFiles({job.finalPath})) {
        qWarning().noquote() << "分割导入保存失败：待定文件无法记录" << idText << pathText;
        SaveFailures::instance().failed(job.segmentationId,
                                        LanguageService::instance().text(QStringLiteral("dialog.message.importFailed")));
        return;
    }
    if (job.row)
        labelmapImportStep("journaled", job.finalPath);
    try {
        const auto beforeRename = [&job] {
            if (job.row)
                labelmapImportStep("written", job.finalPath);
        };
        if (!segmentationExport::exportLabelmapSnapshotAtomically(job.snapshot, job.finalPath, &reason, beforeRename)) {
            if (job.row)
                database.removePendingFiles({job.finalPath});
            if (autosave)
                qWarning().noquote() << "分割自动保存失败" << idText << pathText << ("reason=" + reason);
            else
                qWarning().noquote() << job.contextText << "失败" << idText << pathText << ("reason=" + reason);
            SaveFailures::instance().failed(job.segmentationId, reason);
            return;
        }
        if (job.row) {
            labelmapImportStep("placed", job.finalPath);
            bool stored = false;
            const bool wanted = LabelmapSaveQueue::instance().stillWanted(job, [&] {
                standalone::StandaloneSegmentationRecord row = *job.row;
                row.labelmapPath = job.finalPath;
                row.updatedAt = QDateTime::currentDateTime();
                stored = database.upsertSegmentation(row);
                // A file no row names goes; one an earlier save's row names stays.
                if (!stored && !database.loadSegmentation(job.segmentationId))
                    QFile::remove(job.finalPath);
            });
            database.removePendingFiles({job.finalPath});
            if (!wanted)
                return;
            if (!stored) {
                qWarning().noquote() << job.contextText << "失败：分割元数据无法保存" << idText << pathText;
                SaveFailures::instance().failed(
                    job.segmentationId, LanguageService::instance().text(QStringLiteral("dialog.message.importFailed")));
                return;
            }
            labelmapImportStep("stored", job.finalPath);
            SaveFailures::instance().succeeded(job.segmentationId);
            // From now on the row follows the segmentation's changes, those made meanwhile first.
            if (QCoreApplication* app = QCoreApplication::instance()) {
                const QString id = job.segmentationId;
                QMetaObject::invokeMethod(
                    app,
                    [id] { rowStoredWithFirstFile(id); },
                    Qt::QueuedConnection);
            }
            qInfo().noquote() << job.contextText << "完成" << idText << pathText;
            return;
        }
        SaveFailures::instance().succeeded(job.segmentationId);
        if (!LabelmapSaveQueue::instance().stillWanted(job))
            return;
        const bool updated = standalone::StandaloneDicomDatabase::instance().updateSegmentationLabelmapPath(
            job.segmentationId, job.finalPath, QDateTime::currentDateTime());
        const QString updatedText = QStringLiteral("metadataUpdated=") + (updated ? QStringLiteral("true") : QStringLiteral("false"));
        if (autosave)
            qInfo().noquote() << "分割自动保存完成" << idText << pathText << updatedText;
        else
            qInfo().noquote() << job.contextText << "完成" << idText << pathText << updatedText;
    } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        const QString reasonText = QStringLiteral("reason=") + what;
        if (autosave)
            qWarning().noquote() << "分割自动保存异常" << idText << reasonText;
        else
            qWarning().noquote() << job.contextText << "异常" << idText << reasonText;
        // The disk's own reason when it gave one, else the writer's text.
        SaveFailures::instance().failed(job.segmentationId,
                                        reason.isEmpty() ? LanguageService::instance().text(what) : reason);
    } catch (...) {
        if (autosave)
            qWarning().noquote() << "分割自动保存异常" << idText;
        else
            qWarning().noquote() << job.contextText << "异常" << idText;
        SaveFailures::instance().failed(job.segmentationId, reason);
    }
}

} // namespace services::segmentationInternal
