/*
 * Gathers the stored paths of one series from the library database, drops those that may not or
 * cannot be read, and hands the rest to the ZIP writer in one call. The public method only queues
 * this work; everything it learns, failures included, comes back in the result value. Dropped
 * files are counted and do not fail the export while at least one file remains.
 */
#include "services/standalone/standalone_dicom_export_service.h"

#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_dicom_zip_writer.h"
#include "services/standalone/standalone_task.h"

#include <QDebug>
#include <QFileInfo>
#include <QList>
#include <QSet>

namespace services::standalone {

namespace {

StandaloneDicomExportSeriesResult exportSeries(const QString& seriesInstanceUid, const QString& zipFilePath)
{
    StandaloneDicomExportSeriesResult result;
    result.seriesInstanceUid = seriesInstanceUid;
    result.zipFilePath = zipFilePath;

    // Keeps skippedFileCount, so a failed export still tells how many paths were dropped. An error
    // code of 0 would read as success and is replaced by ZipExportFailed.
    const auto failWith = [&result](const zip::ZipWriteError& error) {
        result.success = false;
        result.exportedFileCount = 0;
        result.errorCode = error.code != 0 ? error.code : zip::ZipExportFailed;
        result.errorDetail = error.message;
        return result;
    };

    if (seriesInstanceUid.trimmed().isEmpty() || zipFilePath.trimmed().isEmpty())
        return failWith({zip::ZipInvalidParameters, QString()});

    QList<zip::ZipEntryInput> entries;
    QSet<QString> usedNames;
    const QList<QString> paths = StandaloneDicomDatabase::instance().loadSeriesFilePaths(seriesInstanceUid);
    const StandaloneDicomImportService& library = StandaloneDicomImportService::instance();
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!library.isInsideManagedDicomDir(path)) {
            qWarning().noquote() << "单机 DICOM 导出跳过托管目录外的文件" << ("filePath=" + path);
            ++result.skippedFileCount;
            continue;
        }
        if (!info.exists() || !info.isFile() || !info.isReadable()) {
            ++result.skippedFileCount;
            continue;
        }
        // usedNames spans the whole loop, as files from different folders can share a file name.
        // With five paths, one outside the managed folder and one missing, three entries remain
        // and skippedFileCount is 2.
        entries.append({info.absoluteFilePath(), zip::uniqueEntryName(info, usedNames)});
    }
    // Also reached when the database has no paths for the series; the writer is not called then.
    if (entries.isEmpty())
        return failWith({zip::ZipNoExportableFiles, QString()});

    zip::ZipWriteError error;
    if (!zip::writeZipArchive(entries, zipFilePath, &error))
        return failWith(error);

    result.success = true;
    result.exportedFileCount = int(entries.size());
    result.errorCode = zip::ZipOk;
    result.errorDetail.clear();
    return result;
}

} // namespace

StandaloneDicomExportService& StandaloneDicomExportService::instance()
{
    static StandaloneDicomExportService service;
    return service;
}

QFuture<StandaloneDicomExportSeriesResult> StandaloneDicomExportService::exportSeriesToZip(
    const QString& seriesInstanceUid, const QString& zipFilePath)
{
    // The strings are captured by copy because the task can outlive the caller's references.
    return detail::runLibraryTask<StandaloneDicomExportSeriesResult>(
        [seriesInstanceUid, zipFilePath] { return exportSeries(seriesInstanceUid, zipFilePath); });
}

} // namespace services::standalone
