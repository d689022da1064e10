/*
 * Keeps each frame in a file named after the hash of its image id, with the id repeated inside the
 * record so that a read can check it. Reads share the lock, while writing, removing and purging
 * hold it alone. The path helpers these methods call take no lock; cacheDirPath does, so it must
 * not be called with the lock held for writing.
 */
#include "data/dicom/cache/disk_cache.h"

#include "common/utils/private_folders.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWriteLocker>

namespace data::dicom::cache {

namespace {

const QString kFolderName = QStringLiteral("dicom_frame_cache");
const QString kFileSuffix = QStringLiteral(".bin");
// The on-disk record is bound to this stream version; never follow Qt's default.
constexpr int kStreamVersion = QDataStream::Qt_6_0;

} // namespace

DiskCache& DiskCache::instance()
{
    static DiskCache cache;
    return cache;
}

namespace {

// The frames are patient pixels: the folder is the user's alone whatever the umask, and one left
// open by an earlier version is closed again (its files then unreachable by other accounts).
bool makePrivateFolder(const QString& dirPath)
{
    if (common::utils::makeFoldersPrivately(dirPath) != 0)
        return false;
    // Qt reports the current user's rights beside the owner's, so the exact comparison below needs
    // both sets.
    constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    const QFileInfo info(dirPath);
    return info.isSymLink() || info.permissions() == kOwnerOnly || QFile::setPermissions(dirPath, kOwnerOnly);
}

} // namespace

// The digest gives a file name of fixed length without path separators, whatever characters the id
// holds.
QString DiskCache::hashKey(const QString& imageId)
{
    return QString::fromLatin1(QCryptographicHash::hash(imageId.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString DiskCache::rootDirPath() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(kFolderName);
}

QString DiskCache::cacheDirPath() const
{
    QReadLocker locker(&lock);
    return rootDirPath();
}

QString DiskCache::cacheFilePath(const QString& imageId) const
{
    return QDir(rootDirPath()).filePath(hashKey(imageId) + kFileSuffix);
}

std::optional<ImageFrame> DiskCache::getImage(const QString& imageId) const
{
    if (imageId.isEmpty())
        return std::nullopt;
    QReadLocker locker(&lock);
    QFile file(cacheFilePath(imageId));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;

    QDataStream in(&file);
    in.setVersion(kStreamVersion);
    qint32 version = 0;
    ImageFrame frame;
    in >> version >> frame.imageId >> frame.transferSyntaxUid >> frame.pixelData;
    // A short file fails the stream status; the id comparison turns away a record that lies under
    // this name but belongs to another image.
    if (in.status() != QDataStream::Ok || version != kFormatVersion || frame.imageId != imageId)
        return std::nullopt;
    return frame;
}

bool DiskCache::putImage(const ImageFrame& frame)
{
    if (frame.imageId.isEmpty() || frame.pixelData.isEmpty())
        return false;
    // Each field carries a 32-bit length (0xFFFFFFFF meaning null): refuse what cannot fit.
    constexpr qint64 kMaxFieldBytes = 0xFFFFFFFELL;
    // QDataStream writes a QString as UTF-16, two bytes a unit: an id of 64 units takes 128 bytes.
    if (frame.pixelData.size() > kMaxFieldBytes || qint64(frame.imageId.size()) * 2 > kMaxFieldBytes
        || qint64(frame.transferSyntaxUid.size()) * 2 > kMaxFieldBytes)
        return false;
    QWriteLocker locker(&lock);
    // Done before every write, as the folder may have been removed since the last one.
    if (!makePrivateFolder(rootDirPath()))
        return false;

    // QSaveFile writes to a temporary file and renames it on commit, so an earlier record stays
    // readable until then and survives a failed write.
    QSaveFile file(cacheFilePath(frame.imageId));
    // The permissions are narrowed before the first pixel is written.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return false;
    }
    QDataStream out(&file);
    out.setVersion(kStreamVersion);
    // getImage reads the fields in this same order; a change to either needs a new kFormatVersion.
    out << kFormatVersion << frame.imageId << frame.transferSyntaxUid << frame.pixelData;
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void DiskCache::removeImage(const QString& imageId)
{
    if (imageId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    QFile::remove(cacheFilePath(imageId));
}

bool DiskCache::purge()
{
    QWriteLocker locker(&lock);
    const QString dirPath = rootDirPath();
    QDir dir(dirPath);
    // An absent folder counts as purged and is not created here.
    if (!dir.exists())
        return true;
    if (!dir.removeRecursively())
        return false;
    // False here means that the folder could not be made again, though its files are already gone.
    return makePrivateFolder(dirPath);
}

} // namespace data::dicom::cache
