#include "services/standalone/standalone_library_files.h"

#include "services/standalone/standalone_dicom_import_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace services::standalone {

namespace detail {

const QString kManagedFolderName = QStringLiteral("managed-dicom");
const QString kAiSegmentationOutputs = QStringLiteral("ai/totalsegmentator/outputs");
const QString kSegmentationFolderName = QStringLiteral("segmentations");

namespace {

importing::StandardLocationLookup& standardLocationOverride()
{
    static importing::StandardLocationLookup lookup;
    return lookup;
}

} // namespace

QString standardLocation(QStandardPaths::StandardLocation location)
{
    if (const importing::StandardLocationLookup& lookup = standardLocationOverride())
        return lookup(location);
    return QStandardPaths::writableLocation(location);
}

// The platform's application-data folder, or "<working dir>/data" when it names none.
QString appDataBaseDir()
{
    const QString base = standardLocation(QStandardPaths::AppDataLocation);
    return base.trimmed().isEmpty() ? QDir::currentPath() + QStringLiteral("/data") : base;
}

QString managedDicomDirPath()
{
    return QDir::cleanPath(QDir(appDataBaseDir()).absoluteFilePath(kManagedFolderName));
}

QString resolveManagedDicomDir()
{
    const QString managed = managedDicomDirPath();
    QDir().mkpath(managed);
    return managed;
}

QString aiSegmentationOutputDirPath()
{
    QString base = standardLocation(QStandardPaths::CacheLocation);
    if (base.trimmed().isEmpty())
        base = QDir::currentPath() + QStringLiteral("/cache");
    return QDir::cleanPath(QDir(base).absoluteFilePath(kAiSegmentationOutputs));
}

// Where the segmentation label maps live: "segmentations" beside the managed folder.
QString segmentationLabelmapDirPath()
{
    return QDir::cleanPath(QDir(appDataBaseDir()).absoluteFilePath(kSegmentationFolderName));
}

// Absolute, with "." and ".." segments folded away.
QString cleanAbsolutePath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The path with its folder resolved through symbolic links (the last component kept
// as it is, so a link is judged by where it lies, not where it points).
QString resolvedLocation(const QString& path)
{
    const QFileInfo info(cleanAbsolutePath(path));
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QString();
    return folder == QStringLiteral("/") ? folder + info.fileName() : folder + QLatin1Char('/') + info.fileName();
}

bool strictlyInside(const QString& path, const QString& canonicalRoot)
{
    return !canonicalRoot.isEmpty() && path.startsWith(canonicalRoot + QLatin1Char('/'))
           && path.size() > canonicalRoot.size() + 1;
}

bool isInsideManagedDir(const QString& path, const QString& managedRoot)
{
    return strictlyInside(resolvedLocation(path), QFileInfo(managedRoot).canonicalFilePath());
}

bool isInsideLabelmapDir(const QString& path)
{
    return strictlyInside(resolvedLocation(path), QFileInfo(segmentationLabelmapDirPath()).canonicalFilePath());
}

int directoryFileCount(const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir())
        return 0;
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

bool listsNoEntries(const QString& folder)
{
    const QFileInfo info(folder);
    return info.exists() && info.isDir() && QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// Removes the series folder and then the study folder above a removed instance file
// when they are left empty; never the managed folder itself or anything outside it.
void cleanupManagedDicomEmptyParents(const QString& filePath)
{
    const QString root = QFileInfo(resolveManagedDicomDir()).canonicalFilePath();
    const QString seriesFolder = QFileInfo(resolvedLocation(filePath)).absolutePath();
    if (!strictlyInside(seriesFolder, root) || !listsNoEntries(seriesFolder))
        return;
    const QFileInfo seriesInfo(seriesFolder);
    QDir(seriesInfo.absolutePath()).rmdir(seriesInfo.fileName());

    const QString studyFolder = seriesInfo.absolutePath();
    if (studyFolder == root || !strictlyInside(studyFolder, root) || !listsNoEntries(studyFolder))
        return;
    const QFileInfo studyInfo(studyFolder);
    QDir(studyInfo.absolutePath()).rmdir(studyInfo.fileName());
}

} // namespace detail

namespace importing {

void setStandardLocationLookupForTests(StandardLocationLookup lookup)
{
    detail::standardLocationOverride() = std::move(lookup);
}

} // namespace importing

} // namespace services::standalone
