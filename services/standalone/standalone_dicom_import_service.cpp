#include "services/standalone/standalone_dicom_import_service.h"

#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/tag_read.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_task.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace services::standalone {

using services::models::StudyDisplaySetGroup;

namespace {

const QString kManagedFolderName = QStringLiteral("managed-dicom");
const QString kAiSegmentationOutputs = QStringLiteral("ai/totalsegmentator/outputs");
const QString kSegmentationFolderName = QStringLiteral("segmentations");

importing::StandardLocationLookup& standardLocationOverride()
{
    static importing::StandardLocationLookup lookup;
    return lookup;
}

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

QString resolveManagedDicomDir()
{
    const QString base = appDataBaseDir();
    QDir().mkpath(base);
    const QString managed = QDir::cleanPath(QDir(base).absoluteFilePath(kManagedFolderName));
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

// Streams the source into the target through a save file: the target is replaced in
// one rename when the copy is complete, so an interrupted import never leaves a
// half-written file under the name the database points to.
bool copyFileReplacing(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // A link placed in the managed folder would make the save file write through it.
    if (QFileInfo(target).isSymLink() && !QFile::remove(target))
        return false;
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    constexpr qint64 kChunk = 1 << 20;
    std::vector<char> buffer(kChunk);
    for (;;) {
        const qint64 got = in.read(buffer.data(), kChunk);
        if (got < 0) {
            out.cancelWriting();
            return false;
        }
        if (got == 0)
            break;
        if (out.write(buffer.data(), got) != got) {
            out.cancelWriting();
            return false;
        }
    }
    return out.commit();
}

QString copyToManagedDicomDir(const QString& source, const QString& studyInstanceUid, const QString& seriesInstanceUid,
                              const QString& sopInstanceUid)
{
    const QString study = importing::sanitizeUidForFileName(studyInstanceUid);
    const QString series = importing::sanitizeUidForFileName(seriesInstanceUid);
    const QString sop = importing::sanitizeUidForFileName(sopInstanceUid);
    if (study.isEmpty() || series.isEmpty() || sop.isEmpty())
        return QString();
    const QString managed = resolveManagedDicomDir();
    QDir managedDir(managed);
    const QString relativeFolder = study + QLatin1Char('/') + series;
    managedDir.mkpath(relativeFolder);
    const QString target = cleanAbsolutePath(managedDir.absoluteFilePath(relativeFolder) + QLatin1Char('/')
                                             + QStringLiteral("%1.dcm").arg(sop));

    const QString sourcePath = cleanAbsolutePath(source);
    if (target == sourcePath)
        return target;
    // Another spelling of the same file (a link, or a folder reached through a link):
    // copying it onto itself gains nothing.
    const QString canonicalSource = QFileInfo(sourcePath).canonicalFilePath();
    if (!canonicalSource.isEmpty() && canonicalSource == QFileInfo(target).canonicalFilePath())
        return target;

    // Sanitised names cannot climb out, but a linked study or series folder could.
    if (!isInsideManagedDir(target, managed))
        return QString();
    if (!copyFileReplacing(sourcePath, target))
        return QString();
    return target;
}

// Why the pixel data cannot hold the declared frames, or nothing when it can. Native
// data must be long enough for every frame; encapsulated data needs a fragment (or an
// offset-table entry) per frame. Without this a tiny file declaring millions of frames
// would write a frame row for each.
std::optional<QString> frameCountProblem(const gdcm::DataSet& dataSet, int frames)
{
    namespace tagRead = data::dicom::tagRead;
    const gdcm::Tag pixelTags[] = {gdcm::Tag(0x7FE0, 0x0010), gdcm::Tag(0x7FE0, 0x0008), gdcm::Tag(0x7FE0, 0x0009)};
    const gdcm::DataElement* pixels = nullptr;
    for (const gdcm::Tag& tag : pixelTags) {
        if (dataSet.FindDataElement(tag)) {
            pixels = &dataSet.GetDataElement(tag);
            break;
        }
    }
    if (pixels == nullptr)
        return QStringLiteral("no pixel data");

    if (const gdcm::SequenceOfFragments* fragments = pixels->GetSequenceOfFragments()) {
        const quint64 fragmentCount = fragments->GetNumberOfFragments();
        const gdcm::VL tableLength = fragments->GetTable().GetVL();
        const quint64 offsetCount = tableLength.IsUndefined() ? 0 : quint64(tableLength) / 4;
        if (fragmentCount >= quint64(frames) || offsetCount >= quint64(frames))
            return std::nullopt;
        return QStringLiteral("Number of Frames %1 exceeds the %2 fragments and %3 offset-table entries of the "
                              "encapsulated pixel data")
            .arg(frames)
            .arg(fragmentCount)
            .arg(offsetCount);
    }

    const auto whole = [&dataSet](unsigned short element, double fallback) {
        const std::optional<double> value = tagRead::readTagNumberValue(dataSet, 0x0028, element, 0);
        return value && std::isfinite(*value) && *value > 0 ? quint64(std::min(*value, 65535.0)) : quint64(fallback);
    };
    // 4:2:2 colour stores two samples per pixel, whatever Samples per Pixel says.
    const QString photometric = tagRead::readTagStringValue(dataSet, 0x0028, 0x0004, 0).value_or(QString()).trimmed();
    const bool subsampled = photometric.startsWith(QStringLiteral("YBR_FULL_422"))
                            || photometric.startsWith(QStringLiteral("YBR_PARTIAL_422"));
    const quint64 samples = subsampled ? 2 : whole(0x0002, 1);
    const quint64 bitsPerFrame = whole(0x0010, 0) * whole(0x0011, 0) * samples * whole(0x0100, 0);
    if (bitsPerFrame == 0)
        return std::nullopt; // nothing to measure a frame by; the decoder judges such a file
    const gdcm::VL length = pixels->GetVL();
    const quint64 bytes = length.IsUndefined() ? 0 : quint64(length);
    const quint64 framesHeld = bytes * 8 / bitsPerFrame;
    if (framesHeld >= quint64(frames))
        return std::nullopt;
    return QStringLiteral("Number of Frames %1 exceeds the %2 frames that %3 bytes of native pixel data hold")
        .arg(frames)
        .arg(framesHeld)
        .arg(bytes);
}

// The instance attributes of one file, or nothing when GDCM cannot (or must not)
// read it as an image.
std::optional<StandaloneDicomInstanceRecord> readInstanceRecord(const QString& path, QString& reason)
{
    if (!QFileInfo(path).isFile()) {
        reason = QStringLiteral("not a file");
        return std::nullopt;
    }
    // Debian's GDCM aborts the process on some malformed files: it only sees files
    // that pass the structural check.
    if (const data::dicom::DicomFileCheckResult check = data::dicom::checkDicomFileStructure(path); !check) {
        qInfo().noquote() << "单机 DICOM 文件导入失败：文件结构检查未通过" << ("filePath=" + path)
                          << ("reason=" + check.reason);
        reason = check.reason;
        return std::nullopt;
    }
    reason = QStringLiteral("GDCM cannot read the file as an image");

    data::dicom::PaletteHidingImageReader reader;
    const QByteArray nativePath = path.toUtf8();
    reader.SetFileName(nativePath.constData());
    gdcm::DataSet dataSet;
    QString transferSyntaxUid;
    try {
        if (!reader.Read())
            return std::nullopt;
        dataSet = reader.GetFile().GetDataSet();
        if (const char* uid = gdcm::TransferSyntax::GetTSString(reader.GetFile().GetHeader().GetDataSetTransferSyntax()))
            transferSyntaxUid = QString::fromLatin1(uid).trimmed();
    } catch (const std::exception&) {
        return std::nullopt;
    }

    namespace tagRead = data::dicom::tagRead;
    const auto text = [&dataSet](const char* tag) {
        return tagRead::readTagStringValue(dataSet, QString::fromLatin1(tag), 0).value_or(QString()).trimmed();
    };

    StandaloneDicomInstanceRecord record;
    record.studyInstanceUid = text("0020000D");
    record.patientName = text("00100010");
    record.patientId = text("00100020");
    record.studyDescription = text("00081030");
    record.studyDate = text("00080020");
    record.studyTime = text("00080030");
    record.seriesInstanceUid = text("0020000E");
    record.frameOfReferenceUid = text("00200052");
    record.modality = text("00080060");
    record.seriesNumber = text("00200011");
    record.seriesDescription = text("0008103E");
    record.seriesDate = text("00080021");
    if (record.seriesDate.isEmpty())
        record.seriesDate = record.studyDate;
    record.seriesTime = text("00080031");
    if (record.seriesTime.isEmpty())
        record.seriesTime = record.studyTime;
    record.sopClassUid = text("00080016");
    record.sopInstanceUid = text("00080018");
    record.instanceNumber = text("00200013");
    record.numberOfFrames = 1;
    if (const std::optional<double> frames = tagRead::readTagNumberValue(dataSet, QStringLiteral("00280008"), 0);
        frames && std::isfinite(*frames) && *frames > 0) {
        const double whole = std::trunc(*frames);
        record.numberOfFrames = whole >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                  : std::max(1, int(whole));
    }
    if (const std::optional<QString> problem = frameCountProblem(dataSet, record.numberOfFrames)) {
        qWarning().noquote() << "单机 DICOM 文件导入失败：帧数与像素数据不符" << ("filePath=" + path)
                             << ("reason=" + *problem);
        reason = *problem;
        return std::nullopt;
    }
    record.transferSyntaxUid = transferSyntaxUid;
    return record;
}

struct CandidateFiles {
    QList<QString> files;       // absolute, first occurrence kept
    QList<QString> unnameable;  // paths that are not UTF-8: Qt cannot name them on Linux
};

bool isUtf8(const std::string& bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

// Every candidate file below the given paths. Folders are walked by their bytes, so a
// file below a name that is not UTF-8 is found (and reported) instead of vanishing:
// files and readable only, hidden entries (names starting with ".") left out and not
// descended into, links to folders not followed.
CandidateFiles collectCandidateFiles(const QList<QString>& paths)
{
    namespace fs = std::filesystem;
    CandidateFiles found;
    QSet<QString> seen;
    const auto take = [&found, &seen](const QString& filePath) {
        const QFileInfo info(filePath);
        if (info.fileName().startsWith(QLatin1Char('.')))
            return;
        const QString absolute = cleanAbsolutePath(filePath);
        if (seen.contains(absolute))
            return;
        seen.insert(absolute);
        found.files.append(absolute);
    };
    QSet<QByteArray> seenUnnameable;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (info.isFile()) {
            take(info.absoluteFilePath());
            continue;
        }
        if (!info.isDir())
            continue;
        std::error_code error;
        fs::recursive_directory_iterator it(fs::path(QFile::encodeName(info.absoluteFilePath()).toStdString()),
                                            fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::path& entry = it->path();
            const std::string name = entry.filename().native();
            std::error_code typeError;
            const bool folder = it->is_directory(typeError);
            if (!name.empty() && name.front() == '.') {
                if (folder)
                    it.disable_recursion_pending();
                continue;
            }
            if (folder || !it->is_regular_file(typeError) || ::access(entry.c_str(), R_OK) != 0)
                continue;
            if (!isUtf8(entry.native())) {
                const QByteArray raw = QByteArray::fromStdString(entry.native());
                if (!seenUnnameable.contains(raw)) {
                    seenUnnameable.insert(raw);
                    found.unnameable.append(QString::fromUtf8(raw));
                }
                continue;
            }
            take(QFile::decodeName(QByteArray::fromStdString(entry.native())));
        }
    }
    return found;
}

StandaloneDicomImportResult runImport(const QList<QString>& paths)
{
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    database.init();
    const QList<StudyDisplaySetGroup> before = database.loadStudyDisplaySetGroups();

    StandaloneDicomImportResult result;
    const CandidateFiles candidates = collectCandidateFiles(paths);
    const QList<QString>& files = candidates.files;
    result.scannedFileCount = int(files.size() + candidates.unnameable.size());
    const auto failed = [&result](const QString& file, const QString& reason) {
        ++result.failedFileCount;
        result.failures.append(StandaloneDicomImportFailure{file, reason});
    };
    for (const QString& file : candidates.unnameable) {
        qWarning().noquote() << "单机 DICOM 文件导入失败：路径不是 UTF-8" << ("filePath=" + file);
        failed(file, QStringLiteral("the path is not valid UTF-8, so it cannot be opened"));
    }

    for (const QString& file : files) {
        QString reason;
        std::optional<StandaloneDicomInstanceRecord> record = readInstanceRecord(file, reason);
        if (!record) {
            failed(file, reason);
            continue;
        }
        if (record->studyInstanceUid.isEmpty() || record->seriesInstanceUid.isEmpty()
            || record->sopInstanceUid.isEmpty()) {
            failed(file, QStringLiteral("Study, Series or SOP Instance UID missing"));
            continue;
        }
        const QString copy = copyToManagedDicomDir(file, record->studyInstanceUid, record->seriesInstanceUid,
                                                   record->sopInstanceUid);
        if (copy.isEmpty()) {
            failed(file, QStringLiteral("cannot copy into the managed folder"));
            continue;
        }
        record->filePath = copy;
        record->fileUri = QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded);
        if (database.upsertInstance(*record))
            ++result.importedFileCount;
        else
            failed(file, QStringLiteral("the database refused the instance"));
    }

    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    result.changedSeriesInstanceUids = importing::diffChangedSeriesInstanceUids(before, result.studyDisplaySetGroups);
    return result;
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

// Removes the files of a deleted series; only files inside the managed folder are
// touched, whatever path the database held.
void removeSeriesFiles(const QList<QString>& filePaths, int& removed, int& failed)
{
    const QString managed = resolveManagedDicomDir();
    for (const QString& path : filePaths) {
        const QString filePath = cleanAbsolutePath(path);
        if (!QFileInfo::exists(filePath)) {
            ++failed;
            continue;
        }
        if (!isInsideManagedDir(filePath, managed)) {
            qWarning().noquote() << "单机 DICOM 文件不在托管目录内，未删除" << ("filePath=" + filePath);
            ++failed;
            continue;
        }
        if (!QFile::remove(filePath)) {
            ++failed;
            continue;
        }
        ++removed;
        cleanupManagedDicomEmptyParents(filePath);
    }
}

// Removes the label maps of a deleted series' segmentations. Only files inside the
// segmentations folder are touched; a segmentation that was never saved has no file, so
// a missing one is no failure.
void removeLabelmapFiles(const QList<QString>& filePaths, int& removed, int& failed)
{
    const QString root = QFileInfo(segmentationLabelmapDirPath()).canonicalFilePath();
    for (const QString& path : filePaths) {
        const QString filePath = cleanAbsolutePath(path);
        const QFileInfo info(filePath);
        if (!info.exists() && !info.isSymLink())
            continue;
        if (!strictlyInside(resolvedLocation(filePath), root)) {
            qWarning().noquote() << "单机分割文件不在分割目录内，未删除" << ("filePath=" + filePath);
            ++failed;
            continue;
        }
        if (QFile::remove(filePath))
            ++removed;
        else
            ++failed;
    }
}

StandaloneDicomDeleteSeriesResult runDeleteSeries(const QString& seriesInstanceUid)
{
    StandaloneDicomDeleteSeriesResult result;
    result.seriesInstanceUid = seriesInstanceUid;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    database.init();
    QList<QString> filePaths;
    QList<QString> labelmapPaths;
    result.success = database.deleteSeries(seriesInstanceUid, &filePaths, &labelmapPaths);
    if (result.success) {
        removeSeriesFiles(filePaths, result.removedFileCount, result.failedFileCount);
        removeLabelmapFiles(labelmapPaths, result.removedFileCount, result.failedFileCount);
    }
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

StandaloneDicomDeleteSeriesBatchResult runDeleteSeriesBatch(const QList<QString>& seriesInstanceUids)
{
    StandaloneDicomDeleteSeriesBatchResult result;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    database.init();
    QList<QString> uids;
    QSet<QString> seen;
    for (const QString& uid : seriesInstanceUids) {
        if (!seen.contains(uid)) {
            seen.insert(uid);
            uids.append(uid);
        }
    }
    for (const QString& uid : std::as_const(uids)) {
        if (uid.isEmpty())
            continue;
        QList<QString> filePaths;
        QList<QString> labelmapPaths;
        if (!database.deleteSeries(uid, &filePaths, &labelmapPaths))
            continue;
        result.deletedSeriesInstanceUids.append(uid);
        removeSeriesFiles(filePaths, result.removedFileCount, result.failedFileCount);
        removeLabelmapFiles(labelmapPaths, result.removedFileCount, result.failedFileCount);
    }
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

void emptyFolder(const QString& folder, int& removed, int& failed)
{
    const int count = directoryFileCount(folder);
    QDir dir(folder);
    if (dir.exists() && !dir.removeRecursively()) {
        failed += count;
        return;
    }
    if (QDir().mkpath(folder))
        removed += count;
    else
        failed += count;
}

StandaloneDicomClearLocalDataResult runClearAllLocalData()
{
    StandaloneDicomClearLocalDataResult result;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    database.init();
    // Without the platform's folders the data folders fall back to the working folder,
    // and the clear would remove folders there recursively: it refuses instead.
    for (const auto& [location, name] : {std::pair{QStandardPaths::AppDataLocation, "AppDataLocation"},
                                         std::pair{QStandardPaths::CacheLocation, "CacheLocation"}}) {
        if (standardLocation(location).trimmed().isEmpty()) {
            qWarning().noquote() << "单机本地数据清理已拒绝：平台数据目录为空"
                                 << ("location=" + QString::fromLatin1(name));
            result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
            return result;
        }
    }
    result.success = database.clearAllLocalData();
    if (result.success) {
        emptyFolder(resolveManagedDicomDir(), result.removedFileCount, result.failedFileCount);
        emptyFolder(aiSegmentationOutputDirPath(), result.removedFileCount, result.failedFileCount);
        emptyFolder(segmentationLabelmapDirPath(), result.removedFileCount, result.failedFileCount);

        data::dicom::cache::DiskCache& diskCache = data::dicom::cache::DiskCache::instance();
        const int cached = directoryFileCount(diskCache.cacheDirPath());
        if (diskCache.purge())
            result.removedFileCount += cached;
        else
            result.failedFileCount += cached;
    }
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

} // namespace

namespace importing {

QString sanitizeUidForFileName(const QString& uid)
{
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._-]"));
    const QString trimmed = uid.trimmed();
    QString out = trimmed;
    out.replace(unsafe, QStringLiteral("_"));
    // "." and ".." would name the folder itself or its parent.
    if (!out.isEmpty() && out.count(QLatin1Char('.')) == out.size())
        out.fill(QLatin1Char('_'));
    const bool onlyDotsOrUnderscores =
        !out.isEmpty()
        && std::all_of(out.cbegin(), out.cend(), [](QChar c) { return c == u'.' || c == u'_'; });
    if (out == trimmed && !onlyDotsOrUnderscores)
        return out;
    // The replacement maps many UIDs onto one text ("1.2.3 4" and "1.2.3_4"); the hash of the
    // UID itself keeps their files apart. "~" never occurs in a name left unchanged, so a
    // conforming UID cannot take the name of a changed one.
    const QByteArray digest = QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256);
    return out + QLatin1Char('~') + QString::fromLatin1(digest.left(8).toHex());
}

QHash<QString, QList<QString>> buildSeriesFrameIndex(const QList<StudyDisplaySetGroup>& groups)
{
    QHash<QString, QList<QString>> index;
    for (const StudyDisplaySetGroup& group : groups) {
        for (const services::models::DisplaySet& displaySet : group.displaySets) {
            if (!displaySet.seriesInstanceUid.isEmpty())
                index.insert(displaySet.seriesInstanceUid, displaySet.imageIds);
        }
    }
    return index;
}

QSet<QString> diffChangedSeriesInstanceUids(const QList<StudyDisplaySetGroup>& before,
                                            const QList<StudyDisplaySetGroup>& after)
{
    const QHash<QString, QList<QString>> beforeIndex = buildSeriesFrameIndex(before);
    const QHash<QString, QList<QString>> afterIndex = buildSeriesFrameIndex(after);
    QSet<QString> changed;
    for (auto it = afterIndex.cbegin(); it != afterIndex.cend(); ++it) {
        const auto previous = beforeIndex.constFind(it.key());
        if (previous != beforeIndex.cend() && previous.value() == it.value())
            continue;
        changed.insert(it.key());
    }
    return changed;
}

} // namespace importing

StandaloneDicomImportService& StandaloneDicomImportService::instance()
{
    static StandaloneDicomImportService service;
    return service;
}

QFuture<StandaloneDicomImportResult> StandaloneDicomImportService::importPaths(const QList<QString>& paths)
{
    return taskQueue.enqueue<StandaloneDicomImportResult>([paths] { return runImport(paths); });
}

QList<StudyDisplaySetGroup> StandaloneDicomImportService::loadStudyDisplaySetGroups()
{
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    database.init();
    return database.loadStudyDisplaySetGroups();
}

QFuture<StandaloneDicomDeleteSeriesResult> StandaloneDicomImportService::deleteSeries(const QString& seriesInstanceUid)
{
    return taskQueue.enqueue<StandaloneDicomDeleteSeriesResult>(
        [seriesInstanceUid] { return runDeleteSeries(seriesInstanceUid); });
}

QFuture<StandaloneDicomDeleteSeriesBatchResult>
StandaloneDicomImportService::deleteSeriesBatch(const QList<QString>& seriesInstanceUids)
{
    return taskQueue.enqueue<StandaloneDicomDeleteSeriesBatchResult>(
        [seriesInstanceUids] { return runDeleteSeriesBatch(seriesInstanceUids); });
}

QFuture<StandaloneDicomClearLocalDataResult> StandaloneDicomImportService::clearAllLocalData()
{
    return taskQueue.enqueue<StandaloneDicomClearLocalDataResult>([] { return runClearAllLocalData(); });
}

QString StandaloneDicomImportService::managedDicomDir() const
{
    return resolveManagedDicomDir();
}

QString StandaloneDicomImportService::aiSegmentationOutputDir() const
{
    return aiSegmentationOutputDirPath();
}

QString StandaloneDicomImportService::segmentationLabelmapDir() const
{
    return segmentationLabelmapDirPath();
}

QList<QString> StandaloneDicomImportService::localDataFolders() const
{
    return {resolveManagedDicomDir(), data::dicom::cache::DiskCache::instance().cacheDirPath(),
            aiSegmentationOutputDirPath(), segmentationLabelmapDirPath()};
}

StandaloneLocalDataFileUsage StandaloneDicomImportService::localDataFileUsage() const
{
    StandaloneLocalDataFileUsage usage;
    for (const QString& folder : localDataFolders()) {
        const QFileInfo info(folder);
        if (!info.exists() || !info.isDir())
            continue;
        QDirIterator it(info.absoluteFilePath(), QDir::Files | QDir::Readable | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++usage.fileCount;
            usage.totalSizeBytes += it.fileInfo().size();
        }
    }
    return usage;
}

namespace importing {

void setStandardLocationLookupForTests(StandardLocationLookup lookup)
{
    standardLocationOverride() = std::move(lookup);
}

} // namespace importing

} // namespace services::standalone
