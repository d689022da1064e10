#include "services/standalone/standalone_dicom_import_service.h"

#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/image_id.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/tag_read.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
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

#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>

#include <fcntl.h>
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

importing::LocalDataFileUsageHook& localDataFileUsageHook()
{
    static importing::LocalDataFileUsageHook hook;
    return hook;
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

// The managed copy of an instance: "<managed>/<study>/<series>/<sop>.dcm", or empty when a
// sanitised name is empty.
QString managedTargetPath(const QString& managed, const StandaloneDicomInstanceRecord& record)
{
    const QString study = importing::sanitizeUidForFileName(record.studyInstanceUid);
    const QString series = importing::sanitizeUidForFileName(record.seriesInstanceUid);
    const QString sop = importing::sanitizeUidForFileName(record.sopInstanceUid);
    if (study.isEmpty() || series.isEmpty() || sop.isEmpty())
        return QString();
    return cleanAbsolutePath(managed + QLatin1Char('/') + study + QLatin1Char('/') + series + QLatin1Char('/')
                             + QStringLiteral("%1.dcm").arg(sop));
}

// Creates the folder and its parents; 0 or the errno of the failure.
int makeFolders(const QString& folder)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
    if (error)
        return error.value() != 0 ? error.value() : EIO;
    return QFileInfo(folder).isDir() ? 0 : ENOTDIR;
}

// Writes the bytes into a new file (never through an existing one); 0 or the errno. No sync:
// the batch syncs once. A failed write leaves no file behind.
int writeNewFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (written == 0) {
            error = EIO;
            break;
        }
        data += written;
        left -= written;
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(native.constData());
    return error;
}

// Flushes what the batch wrote to the disk before the rows that point to it commit.
void syncManagedFileSystem(const QString& managed)
{
    const int fd = ::open(QFile::encodeName(managed).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::syncfs(fd) != 0)
        qWarning().noquote() << "单机 DICOM 导入同步失败" << ("reason=" + QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A view of bytes as an input stream, so GDCM parses the bytes already read.
class ByteStreamBuffer : public std::streambuf {
public:
    explicit ByteStreamBuffer(const QByteArray& bytes)
    {
        char* begin = const_cast<char*>(bytes.constData());
        setg(begin, begin, begin + bytes.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const off_type size = egptr() - eback();
        off_type base = 0;
        if (direction == std::ios_base::cur)
            base = gptr() - eback();
        else if (direction == std::ios_base::end)
            base = size;
        const off_type position = base + offset;
        if (position < 0 || position > size)
            return pos_type(off_type(-1));
        setg(eback(), eback() + position, egptr());
        return pos_type(position);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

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

// The instance attributes of one file's bytes, or nothing when GDCM cannot (or must not)
// read them as an image.
std::optional<StandaloneDicomInstanceRecord> readInstanceRecord(const QByteArray& bytes, const QString& path,
                                                                QString& reason)
{
    // Debian's GDCM aborts the process on some malformed files: it only sees bytes that pass
    // the structural check.
    if (const data::dicom::DicomFileCheckResult check = data::dicom::checkDicomBytesStructure(bytes); !check) {
        qInfo().noquote() << "单机 DICOM 文件导入失败：文件结构检查未通过" << ("filePath=" + path)
                          << ("reason=" + check.reason);
        reason = check.reason;
        return std::nullopt;
    }
    reason = QStringLiteral("GDCM cannot read the file as an image");

    data::dicom::PaletteHidingImageReader reader;
    ByteStreamBuffer buffer(bytes);
    std::istream stream(&buffer);
    reader.SetStream(stream);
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
    QList<QString> unreadableFolders; // folders the user may not list or enter: their files stay unknown
};

// A folder whose entries the user may not list or reach.
bool folderUnreadable(const std::filesystem::path& folder)
{
    return ::access(folder.c_str(), R_OK | X_OK) != 0;
}

bool isUtf8(const std::string& bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

// Every candidate file below the given paths. Folders are walked by their bytes, so a
// file below a name that is not UTF-8 is found (and reported) instead of vanishing:
// files and readable only, hidden entries (names starting with ".") left out and not
// descended into, links to folders not followed. onFound is told the running count now and then.
CandidateFiles collectCandidateFiles(const QList<QString>& paths, const std::function<void(int)>& onFound)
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
        if (folderUnreadable(fs::path(QFile::encodeName(info.absoluteFilePath()).toStdString()))) {
            found.unreadableFolders.append(cleanAbsolutePath(info.absoluteFilePath()));
            continue;
        }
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
            // Unreadable files and folders are kept: the import reports them instead of passing over them.
            if (folder && folderUnreadable(entry)) {
                it.disable_recursion_pending();
                const QByteArray raw = QByteArray::fromStdString(entry.native());
                if (isUtf8(entry.native()))
                    found.unreadableFolders.append(QFile::decodeName(raw));
                else
                    found.unnameable.append(QString::fromUtf8(raw));
                continue;
            }
            if (folder || !it->is_regular_file(typeError))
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
            const int count = int(found.files.size() + found.unnameable.size());
            if (onFound && count % 200 == 0)
                onFound(count);
        }
    }
    return found;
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

// Removes what a task killed in the middle left behind: journaled files no row points to
// (copies whose rows never committed, files of a deleted series). Runs once per library
// file and process, before its first task, so no task of this process is writing then.
void recoverPendingFiles(StandaloneDicomDatabase& database)
{
    static QMutex mutex;
    static QSet<QString> recovered;
    {
        QMutexLocker locker(&mutex);
        const QString path = database.databasePath();
        if (recovered.contains(path))
            return;
        recovered.insert(path);
    }
    const QList<StandaloneDicomDatabase::PendingFile> pending = database.loadPendingFiles();
    if (pending.isEmpty())
        return;
    const QString managed = resolveManagedDicomDir();
    QList<QString> settled;
    int removed = 0;
    for (const StandaloneDicomDatabase::PendingFile& file : pending) {
        const QString path = cleanAbsolutePath(file.path);
        if (!file.referenced && QFileInfo(path).isFile() && isInsideManagedDir(path, managed)) {
            if (!QFile::remove(path)) {
                qWarning().noquote() << "单机 DICOM 未完成任务的文件无法删除" << ("filePath=" + path);
                continue;
            }
            ++removed;
            cleanupManagedDicomEmptyParents(path);
        }
        settled.append(file.path);
    }
    database.removePendingFiles(settled);
    qInfo().noquote() << "单机 DICOM 已清理未完成任务留下的文件" << ("removedFileCount=" + QString::number(removed));
}

// Opens the library for a task: tables, then the clean-up of an earlier killed task.
void openLibrary(StandaloneDicomDatabase& database)
{
    database.init();
    recoverPendingFiles(database);
}

bool storageErrorStopsImport(int error)
{
    Q_UNUSED(error);
    // Full, over quota, over the file size limit, read-only, not permitted, blocked by a
    // file: every later copy would fail the same way.
    return true;
}

// One file of the import on its way into the library.
struct PendingInstance {
    QString source;
    StandaloneDicomInstanceRecord record;
    QByteArray bytes;
    QString target;
    QString temporary;     // where the bytes are written before the rename; empty when not written
    QString movedFrom;     // the stored copy of the same SOP Instance UID in another folder
    bool replaced = false; // a stored copy with other bytes is replaced
};

class ImportRun {
public:
    ImportRun(QPromise<StandaloneDicomImportResult>* promise, StandaloneDicomImportCancelFlag cancel)
        : promise(promise)
        , cancel(std::move(cancel))
        , database(StandaloneDicomDatabase::instance())
    {
    }

    StandaloneDicomImportResult run(const QList<QString>& paths)
    {
        openLibrary(database);
        const QList<StudyDisplaySetGroup> before = database.loadStudyDisplaySetGroups();

        if (promise != nullptr)
            promise->setProgressValueAndText(0, QString::fromLatin1(kImportProgressScanning));
        const CandidateFiles candidates = collectCandidateFiles(paths, [this](int found) {
            if (promise != nullptr)
                promise->setProgressValueAndText(found, QString::fromLatin1(kImportProgressScanning));
        });
        const QList<QString>& files = candidates.files;
        const int scanned =
            int(files.size() + candidates.unnameable.size() + candidates.unreadableFolders.size());
        result.scannedFileCount = scanned;
        if (promise != nullptr) {
            promise->setProgressRange(scanned, 2 * scanned);
            promise->setProgressValueAndText(scanned, QString::fromLatin1(kImportProgressImporting));
        }
        for (const QString& file : candidates.unnameable) {
            qWarning().noquote() << "单机 DICOM 文件导入失败：路径不是 UTF-8" << ("filePath=" + file);
            fail(file, QStringLiteral("the path is not valid UTF-8, so it cannot be opened"),
                 StandaloneDicomImportFailureKind::Unreadable);
            ++done;
        }
        for (const QString& folder : candidates.unreadableFolders) {
            qWarning().noquote() << "单机 DICOM 目录无法读取" << ("folderPath=" + folder);
            fail(folder, QStringLiteral("the folder cannot be read, so its files are unknown"),
                 StandaloneDicomImportFailureKind::Unreadable);
            ++done;
        }
        managed = resolveManagedDicomDir();

        for (const QString& file : files) {
            if (stopped)
                break;
            if (cancel && cancel->load()) {
                result.cancelled = true;
                break;
            }
            prepare(file);
            ++done;
            reportProgress();
        }
        flush();
        if (stopped) {
            // Files not reached once the disk or the database refused a write.
            for (qsizetype i = handledCount; i < files.size(); ++i)
                failAfterStop(files.at(i));
        }
        reportProgress();

        result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
        result.changedSeriesInstanceUids =
            importing::diffChangedSeriesInstanceUids(before, result.studyDisplaySetGroups);
        return result;
    }

private:
    static constexpr int kBatchFiles = 256;
    static constexpr qint64 kBatchBytes = qint64(64) * 1024 * 1024;

    void reportProgress()
    {
        if (promise != nullptr)
            promise->setProgressValueAndText(result.scannedFileCount + std::min(done, result.scannedFileCount),
                                             QString::fromLatin1(kImportProgressImporting));
    }

    void fail(const QString& file, const QString& reason, StandaloneDicomImportFailureKind kind)
    {
        ++result.failedFileCount;
        result.failures.append(StandaloneDicomImportFailure{file, reason, kind});
    }

    // A file not copied because an earlier write was refused: by the disk, or by the database
    // (a full database refuses the journal of every later batch too).
    void failAfterStop(const QString& file)
    {
        if (stoppedByDatabase)
            fail(file, QStringLiteral("not stored: the database refused an earlier write"),
                 StandaloneDicomImportFailureKind::Database);
        else
            fail(file, QStringLiteral("not copied: the managed folder refused an earlier copy"),
                 StandaloneDicomImportFailureKind::Storage);
    }

    void prepare(const QString& file)
    {
        ++handledCount;
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            fail(file, in.errorString(), StandaloneDicomImportFailureKind::Unreadable);
            return;
        }
        QByteArray bytes = in.readAll();
        if (in.error() != QFileDevice::NoError) {
            fail(file, in.errorString(), StandaloneDicomImportFailureKind::Unreadable);
            return;
        }
        in.close();
        QString reason;
        std::optional<StandaloneDicomInstanceRecord> record = readInstanceRecord(bytes, file, reason);
        if (!record) {
            fail(file, reason, StandaloneDicomImportFailureKind::NotDicom);
            return;
        }
        if (record->studyInstanceUid.isEmpty() || record->seriesInstanceUid.isEmpty()
            || record->sopInstanceUid.isEmpty()) {
            fail(file, QStringLiteral("Study, Series or SOP Instance UID missing"),
                 StandaloneDicomImportFailureKind::MissingUid);
            return;
        }
        // The same instance twice in one batch: the first lands before the second is compared.
        if (batchSops.contains(record->sopInstanceUid))
            flush();
        if (stopped) {
            failAfterStop(file);
            return;
        }

        PendingInstance pending;
        pending.source = file;
        pending.target = managedTargetPath(managed, *record);
        if (pending.target.isEmpty()) {
            fail(file, QStringLiteral("no file name for its UIDs"), StandaloneDicomImportFailureKind::Storage);
            return;
        }
        pending.record = std::move(*record);
        pending.record.filePath = pending.target;
        pending.record.fileUri = QUrl::fromLocalFile(pending.target).toString(QUrl::FullyEncoded);

        const QString stored = database.loadInstanceFilePaths({pending.record.sopInstanceUid})
                                   .value(pending.record.sopInstanceUid);
        if (!stored.isEmpty() && cleanAbsolutePath(stored) != pending.target) {
            pending.movedFrom = cleanAbsolutePath(stored);
            pending.replaced = true;
        }
        const QString sourcePath = cleanAbsolutePath(file);
        const QString canonicalSource = QFileInfo(sourcePath).canonicalFilePath();
        const bool isTarget = sourcePath == pending.target
                              || (!canonicalSource.isEmpty()
                                  && canonicalSource == QFileInfo(pending.target).canonicalFilePath());
        const QFileInfo targetInfo(pending.target);
        if (isTarget) {
            // The file already is the managed copy: only its rows are stored.
        } else if (targetInfo.exists() && !targetInfo.isSymLink() && sameBytes(pending.target, bytes)) {
            // Already stored with these bytes: not rewritten.
            if (pending.movedFrom.isEmpty())
                ++batchUnchanged;
        } else {
            if (targetInfo.exists() || targetInfo.isSymLink())
                pending.replaced = true;
            pending.temporary = pending.target + QStringLiteral(".%1-%2.part")
                                                     .arg(QCoreApplication::applicationPid())
                                                     .arg(++temporaryCounter);
            pending.bytes = std::move(bytes);
        }
        batchBytes += pending.bytes.size();
        batchSops.insert(pending.record.sopInstanceUid);
        batch.append(std::move(pending));
        if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes)
            flush();
    }

    static bool sameBytes(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.size() != bytes.size())
            return false;
        return file.readAll() == bytes;
    }

    // Writes the batch's copies under temporary names, syncs once, renames them into place
    // and stores the rows in one transaction. The journal lists every path first, so a kill
    // at any point leaves nothing the next library open cannot put right.
    void flush()
    {
        QList<PendingInstance> entries = std::move(batch);
        batch.clear();
        batchSops.clear();
        batchBytes = 0;
        const int unchanged = batchUnchanged;
        batchUnchanged = 0;
        if (entries.isEmpty())
            return;

        QList<QString> journal;
        for (const PendingInstance& entry : entries) {
            if (!entry.temporary.isEmpty())
                journal << entry.temporary << entry.target;
            if (!entry.movedFrom.isEmpty())
                journal << entry.movedFrom;
        }
        if (!database.addPendingFiles(journal)) {
            for (const PendingInstance& entry : entries)
                fail(entry.source, QStringLiteral("the database refused the pending-files journal"),
                     StandaloneDicomImportFailureKind::Database);
            stopped = true;
            stoppedByDatabase = true;
            return;
        }

        // Copies under temporary names.
        QList<PendingInstance> written;
        QList<QString> unjournal;
        for (PendingInstance& entry : entries) {
            if (stopped) {
                failAfterStop(entry.source);
                unjournal << entry.temporary << entry.target;
                continue;
            }
            if (!entry.temporary.isEmpty()) {
                int error = makeFolders(QFileInfo(entry.target).absolutePath());
                if (error == 0 && !isInsideManagedDir(entry.target, managed))
                    error = EXDEV;
                if (error == 0)
                    error = writeNewFile(entry.temporary, entry.bytes);
                if (error != 0) {
                    qWarning().noquote() << "单机 DICOM 文件复制失败" << ("filePath=" + entry.source)
                                         << ("reason=" + errnoText(error));
                    fail(entry.source, QStringLiteral("cannot write the managed copy: %1").arg(errnoText(error)),
                         StandaloneDicomImportFailureKind::Storage);
                    unjournal << entry.temporary;
                    if (!QFileInfo(entry.target).exists())
                        unjournal << entry.target;
                    if (storageErrorStopsImport(error)) {
                        stopped = true;
                        result.stoppedByStorage = true;
                    }
                    continue;
                }
                entry.bytes.clear();
            }
            written.append(std::move(entry));
        }

        // One sync for the batch, then the renames.
        if (std::any_of(written.cbegin(), written.cend(), [](const PendingInstance& e) { return !e.temporary.isEmpty(); }))
            syncManagedFileSystem(managed);
        QList<PendingInstance> placed;
        for (PendingInstance& entry : written) {
            if (!entry.temporary.isEmpty()) {
                const QByteArray from = QFile::encodeName(entry.temporary);
                const QByteArray to = QFile::encodeName(entry.target);
                if (::rename(from.constData(), to.constData()) != 0) {
                    const int error = errno;
                    ::unlink(from.constData());
                    fail(entry.source, QStringLiteral("cannot place the managed copy: %1").arg(errnoText(error)),
                         StandaloneDicomImportFailureKind::Storage);
                    unjournal << entry.temporary;
                    continue;
                }
            }
            placed.append(std::move(entry));
        }

        // Rows, in one transaction for the batch; one by one when the batch is refused, so
        // only the refused files fail.
        QList<StandaloneDicomInstanceRecord> records;
        QList<QString> settled;
        for (const PendingInstance& entry : placed) {
            records.append(entry.record);
            if (!entry.temporary.isEmpty())
                settled << entry.temporary << entry.target;
        }
        QList<bool> stored(placed.size(), false);
        if (!placed.isEmpty() && database.storeInstanceBatch(records, settled)) {
            std::fill(stored.begin(), stored.end(), true);
        } else {
            for (qsizetype i = 0; i < placed.size(); ++i) {
                const PendingInstance& entry = placed.at(i);
                const QList<QString> own = entry.temporary.isEmpty() ? QList<QString>()
                                                                     : QList<QString>{entry.temporary, entry.target};
                stored[i] = database.storeInstanceBatch({entry.record}, own);
            }
        }

        QList<QString> movedAway;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const PendingInstance& entry = placed.at(i);
            if (!stored.at(i)) {
                fail(entry.source, QStringLiteral("the database refused the instance"),
                     StandaloneDicomImportFailureKind::Database);
                // A new copy nothing points to goes again; a replaced copy keeps its old row.
                if (!entry.temporary.isEmpty()) {
                    if (!entry.replaced && QFile::remove(entry.target))
                        cleanupManagedDicomEmptyParents(entry.target);
                    unjournal << entry.temporary << entry.target;
                }
                if (!entry.movedFrom.isEmpty())
                    unjournal << entry.movedFrom;
                continue;
            }
            ++result.importedFileCount;
            const int frames = std::max(entry.record.numberOfFrames, 1);
            if (entry.replaced) {
                ++result.replacedFileCount;
                for (int frame = 1; frame <= frames; ++frame) {
                    result.replacedImageIds.append(data::dicom::wadouri::buildFileImageId(entry.target, frame));
                    if (!entry.movedFrom.isEmpty())
                        result.replacedImageIds.append(
                            data::dicom::wadouri::buildFileImageId(entry.movedFrom, frame));
                }
            }
            if (!entry.movedFrom.isEmpty())
                movedAway.append(entry.movedFrom);
        }
        result.unchangedFileCount += unchanged;

        // The old copies of moved instances, unreferenced since the commit.
        for (const QString& old : std::as_const(movedAway)) {
            if (QFileInfo(old).isFile() && isInsideManagedDir(old, managed) && QFile::remove(old))
                cleanupManagedDicomEmptyParents(old);
        }
        unjournal << movedAway;
        unjournal.removeAll(QString());
        database.removePendingFiles(unjournal);
        if (stoppedByDatabase)
            stopped = true;
    }

    QPromise<StandaloneDicomImportResult>* promise;
    StandaloneDicomImportCancelFlag cancel;
    StandaloneDicomDatabase& database;
    StandaloneDicomImportResult result;
    QString managed;
    QList<PendingInstance> batch;
    QSet<QString> batchSops;
    qint64 batchBytes = 0;
    int batchUnchanged = 0;
    int done = 0;
    qsizetype handledCount = 0;
    quint64 temporaryCounter = 0;
    bool stopped = false;
    bool stoppedByDatabase = false;
};

StandaloneDicomDeleteSeriesResult runDeleteSeries(const QString& seriesInstanceUid)
{
    StandaloneDicomDeleteSeriesResult result;
    result.seriesInstanceUid = seriesInstanceUid;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibrary(database);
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
    openLibrary(database);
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
        // What the removal took stays gone; only the files still there failed.
        const int left = std::min(directoryFileCount(folder), count);
        removed += count - left;
        failed += left;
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

QFuture<StandaloneDicomImportResult> StandaloneDicomImportService::importPaths(const QList<QString>& paths,
                                                                               StandaloneDicomImportCancelFlag cancel)
{
    return taskQueue.enqueue<StandaloneDicomImportResult>(
        [paths, cancel](QPromise<StandaloneDicomImportResult>& promise) {
            return ImportRun(&promise, cancel).run(paths);
        });
}

QList<StudyDisplaySetGroup> StandaloneDicomImportService::loadStudyDisplaySetGroups()
{
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibrary(database);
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
    if (const importing::LocalDataFileUsageHook& hook = localDataFileUsageHook())
        hook(usage);
    return usage;
}

namespace importing {

void setStandardLocationLookupForTests(StandardLocationLookup lookup)
{
    standardLocationOverride() = std::move(lookup);
}

void setLocalDataFileUsageHookForTests(LocalDataFileUsageHook hook)
{
    localDataFileUsageHook() = std::move(hook);
}

} // namespace importing

} // namespace services::standalone
