#pragma once

// Writes the stored files of one series into a ZIP archive off the GUI thread.

#include <QFuture>
#include <QString>

namespace services::standalone {

struct StandaloneDicomExportSeriesResult {
    bool success = false;
    QString seriesInstanceUid;
    QString zipFilePath;
    int exportedFileCount = 0; // 0 on failure
    int skippedFileCount = 0;  // stored paths that were missing, not regular or unreadable
    int errorCode = 0;         // 0 on success; see zip::ZipErrorCode
    QString errorDetail;       // path or file name belonging to the error
};

class StandaloneDicomExportService {
public:
    static StandaloneDicomExportService& instance();

    StandaloneDicomExportService(const StandaloneDicomExportService&) = delete;
    StandaloneDicomExportService& operator=(const StandaloneDicomExportService&) = delete;

    // Runs on the work pool; the future always carries one result, failures
    // included (the archive at zipFilePath is replaced only on success).
    QFuture<StandaloneDicomExportSeriesResult> exportSeriesToZip(const QString& seriesInstanceUid,
                                                                 const QString& zipFilePath);

private:
    StandaloneDicomExportService() = default;
};

} // namespace services::standalone
