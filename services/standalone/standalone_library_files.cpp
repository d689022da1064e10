/*
 * Works out where the library's folders lie, builds and recognises the names of its files, and
 * keeps those folders and files private to the user. The paths start from standardLocation, which
 * a test can redirect through one shared lookup. The name makers and the name tests are two halves
 * of one contract: walkLibraryFolders classifies entries with the tests, so a name made here must
 * pass them to count as the library's. The containment checks compare paths resolved through
 * links, and the mode functions use the same walk to reach the files below the roots.
 */
#include "services/standalone/standalone_library_files.h"

#include "common/utils/private_folders.h"
#include "data/dicom/cache/disk_cache.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace services::standalone {

namespace detail {

const QString kManagedFolderName = QStringLiteral("managed-dicom");
// tightenLibraryModes spells out the "ai" and "ai/totalsegmentator" levels by hand, so a change to
// this path has to be made there too.
const QString kAiSegmentationOutputs = QStringLiteral("ai/totalsegmentator/outputs");
const QString kSegmentationFolderName = QStringLiteral("segmentations");

namespace {

importing::StandardLocationLookup& standardLocationOverride()
{
    // An empty lookup tests false, which is how standardLocation knows to ask the platform
    // instead.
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
    // Trimming serves the blank test alone; a base that is not blank is used exactly as given.
    return base.trimmed().isEmpty() ? QDir::currentPath() + QStringLiteral("/data") : base;
}

QString managedDicomDirPath()
{
    return QDir::cleanPath(QDir(appDataBaseDir()).absoluteFilePath(kManagedFolderName));
}

QString resolveManagedDicomDir()
{
    // The path is returned whether or not the folder could be made; callers that need the reason
    // for a failure use makeLibraryFolders, which gives the errno.
    const QString managed = managedDicomDirPath();
    makeLibraryFolders(managed);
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

QList<QString> libraryFileFolders()
{
    return {managedDicomDirPath(), segmentationLabelmapDirPath()};
}

// Absolute, with "." and ".." segments folded away.
QString cleanAbsolutePath(const QString& path)
{
    // Works on the text alone apart from taking a relative path from the working directory:
    // "/a/b/../c" becomes "/a/c", the path need not exist, and links stay unresolved.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The path with its folder resolved through symbolic links (the last component kept
// as it is, so a link is judged by where it lies, not where it points).
QString resolvedLocation(const QString& path)
{
    const QFileInfo info(cleanAbsolutePath(path));
    // canonicalFilePath gives an empty string for a folder that does not exist. The empty result
    // is then turned down by strictlyInside, so a path in a missing folder counts as outside.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QString();
    // The root folder already ends in a slash; adding another would give "//name", which no prefix
    // test would match.
    return folder == QStringLiteral("/") ? folder + info.fileName() : folder + QLatin1Char('/') + info.fileName();
}

bool strictlyInside(const QString& path, const QString& canonicalRoot)
{
    // The added slash keeps "/d/managed-dicom-old/x" from passing for root "/d/managed-dicom", and
    // the size test turns down "/d/managed-dicom/" itself. An empty root must fail first, since
    // its prefix would be "/" and match every absolute path.
    return !canonicalRoot.isEmpty() && path.startsWith(canonicalRoot + QLatin1Char('/'))
           && path.size() > canonicalRoot.size() + 1;
}

bool isInsideManagedDir(const QString& path, const QString& managedRoot)
{
    // Both sides have their links resolved, so a data folder reached through a link still compares
    // equal. A managed root that does not exist resolves to nothing and gives false.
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
    // Without QDir::Hidden and FollowSymlinks, hidden files are not counted and linked folders are
    // not entered.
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
    // Hidden entries are not listed, so a folder holding just a hidden file gives true here. A
    // missing folder gives false, not true.
    return info.exists() && info.isDir() && QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// Removes the series folder and then the study folder above a removed instance file
// when they are left empty; never the managed folder itself or anything outside it.
void cleanupManagedDicomEmptyParents(const QString& filePath)
{
    const QString root = QFileInfo(resolveManagedDicomDir()).canonicalFilePath();
    // Only the folder has to exist for this, so it works after the instance file has been removed.
    const QString seriesFolder = QFileInfo(resolvedLocation(filePath)).absolutePath();
    if (!strictlyInside(seriesFolder, root) || !listsNoEntries(seriesFolder))
        return;
    const QFileInfo seriesInfo(seriesFolder);
    // rmdir removes nothing but an empty folder, so one that still holds a hidden file, or gained
    // a file since the check, stays.
    QDir(seriesInfo.absolutePath()).rmdir(seriesInfo.fileName());

    const QString studyFolder = seriesInfo.absolutePath();
    // For a file just one level down, "<managed>/x/file", the folder above "x" is the root itself
    // and the cleanup stops here.
    if (studyFolder == root || !strictlyInside(studyFolder, root) || !listsNoEntries(studyFolder))
        return;
    const QFileInfo studyInfo(studyFolder);
    QDir(studyInfo.absolutePath()).rmdir(studyInfo.fileName());
}

QString managedCopyPath(const QString& managed, const QString& studyInstanceUid, const QString& seriesInstanceUid,
                        const QString& sopInstanceUid)
{
    const QString study = importing::sanitizeUidForFileName(studyInstanceUid);
    const QString series = importing::sanitizeUidForFileName(seriesInstanceUid);
    const QString sop = importing::sanitizeUidForFileName(sopInstanceUid);
    // A missing part would shift the file to another depth, where walkFolder would no longer take
    // it for a managed copy.
    if (study.isEmpty() || series.isEmpty() || sop.isEmpty())
        return QString();
    return cleanAbsolutePath(managed + QLatin1Char('/') + study + QLatin1Char('/') + series + QLatin1Char('/')
                             + QStringLiteral("%1.dcm").arg(sop));
}

QString managedCopyTemporaryPath(const QString& copyPath, qint64 pid, quint64 counter)
{
    // The numbers are filled into the suffix before it is joined, so a "%1" in the folder path is
    // left untouched. For pid 4711 and counter 3, "x.dcm" becomes "x.dcm.4711-3.part", the form
    // isManagedCopyFileName accepts.
    return copyPath + QStringLiteral(".%1-%2.part").arg(pid).arg(counter);
}

namespace {

bool isUidFileChar(QChar c)
{
    // Plain ASCII ranges rather than QChar::isLetter, which would also let accented and other
    // non-ASCII letters through.
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'.' || c == u'_'
           || c == u'-';
}

bool allOf(const QString& text, bool (*test)(QChar))
{
    // True for an empty text, so callers have to rule that out themselves.
    return std::all_of(text.cbegin(), text.cend(), test);
}

} // namespace

bool isUidFileName(const QString& name)
{
    // As sanitizeUidForFileName gives them: the safe characters, not only full stops and
    // underscores; or a changed name followed by "~" and 16 hexadecimal digits of its hash.
    static const QRegularExpression hashed(QStringLiteral("^(.+)~[0-9a-f]{16}$"));
    // Never hidden: a name starting with "." is the user's.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return false;
    const auto dotOrUnderscore = [](QChar c) { return c == u'.' || c == u'_'; };
    // "~" is not a safe character, so a hashed name falls through to the pattern below. "1.2.840"
    // is accepted here and "__" refused, while "__~0123456789abcdef" is accepted further down
    // because its hash part tells it apart.
    if (allOf(name, isUidFileChar))
        return !allOf(name, dotOrUnderscore);
    const QRegularExpressionMatch match = hashed.match(name);
    if (!match.hasMatch())
        return false;
    const QString changed = match.captured(1);
    return allOf(changed, isUidFileChar) && !allOf(changed, [](QChar c) { return c == u'.'; });
}

bool isManagedCopyFileName(const QString& name)
{
    // Both "1.2.3.dcm" and "1.2.3.dcm.4711-3.part" capture "1.2.3", so a finished copy and its
    // temporary file are judged by the same base name.
    static const QRegularExpression copy(QStringLiteral("^(.+)\\.dcm(\\.[0-9]+-[0-9]+\\.part)?$"));
    const QRegularExpressionMatch match = copy.match(name);
    return match.hasMatch() && isUidFileName(match.captured(1));
}

namespace {

const QString kLabelmapSuffix = QStringLiteral(".nii.gz");
const QString kLabelmapTemporarySuffix = QStringLiteral(".nii.tmp.nii.gz");

// Letters, digits, ".", "_", "-" and ":", no ".." and no leading "." (a hidden name is the
// user's): such an id is its own file name.
bool isLabelmapBaseName(const QString& id)
{
    // The characters allowed are one byte each, so 200 of them plus the 15 of the temporary suffix
    // make 215, below the usual 255-byte limit for a file name.
    if (id.isEmpty() || id.size() > 200 || id.contains(QStringLiteral("..")) || id.startsWith(QLatin1Char('.')))
        return false;
    return allOf(id, [](QChar c) { return isUidFileChar(c) || c == u':'; });
}

} // namespace

QString labelmapFileName(const QString& segmentationId)
{
    // An id ending in ".nii.tmp" would give the name of another id's unfinished save, which the
    // next start removes: such an id is hashed as well.
    if (isLabelmapBaseName(segmentationId) && !isLabelmapTemporaryFileName(segmentationId + kLabelmapSuffix))
        return segmentationId + kLabelmapSuffix;
    // The hash depends on the id alone, so the same id leads to the same file each time. The name
    // has 6 + 40 + 7 = 53 characters and itself passes isLabelmapBaseName.
    const QByteArray digest = QCryptographicHash::hash(segmentationId.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("SEGID_") + QString::fromLatin1(digest.left(40)) + kLabelmapSuffix;
}

QString labelmapTemporaryPath(const QString& finalPath)
{
    const QFileInfo info(finalPath);
    // completeBaseName drops just the last suffix: "a.nii.gz" gives "a.nii" and so
    // "a.nii.tmp.nii.gz", which is what kLabelmapTemporarySuffix looks for.
    return info.absoluteDir().absolutePath() + QLatin1Char('/') + info.completeBaseName()
           + QStringLiteral(".tmp.nii.gz");
}

bool isLabelmapTemporaryFileName(const QString& name)
{
    return name.endsWith(kLabelmapTemporarySuffix)
           && isLabelmapBaseName(name.chopped(kLabelmapTemporarySuffix.size()));
}

bool isLabelmapFileName(const QString& name)
{
    // The temporary test is needed for long ids: with a base of 200 characters, cutting off only
    // ".nii.gz" leaves 208, which the second test refuses.
    return isLabelmapTemporaryFileName(name)
           || (name.endsWith(kLabelmapSuffix) && isLabelmapBaseName(name.chopped(kLabelmapSuffix.size())));
}

namespace {

enum class Tree { Managed, Segmentations };

// The names in a folder, read through the descriptor (which stays open).
std::vector<QByteArray> entryNames(int folderFd)
{
    // All names are gathered before the first visit, so a visitor can remove entries without
    // disturbing a directory read in progress.
    std::vector<QByteArray> names;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is given away and the
    // caller's stays usable. The two share one read position, so a second listing through the same
    // descriptor would start at the end.
    const int own = ::dup(folderFd);
    if (own < 0)
        return names;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// depth: 0 for the entries of the tree's root. layoutFolder: the folder walked is the library's.
void walkFolder(int folderFd, const QString& path, Tree tree, int depth, bool layoutFolder,
                const LibraryEntryVisitor& visit)
{
    for (const QByteArray& name : entryNames(folderFd)) {
        // Links are examined themselves, not their targets, so a link to a folder or file is
        // neither S_ISDIR nor S_ISREG and stays foreign.
        struct stat info {};
        if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        const QString text = QFile::decodeName(name);
        // A name that is not UTF-8 is never one the library gave (those are ASCII).
        const bool nameable = QFile::encodeName(text) == name;
        const QString entryPath = path + QLatin1Char('/') + text;
        const bool folder = S_ISDIR(info.st_mode);
        LibraryEntry kind = folder ? LibraryEntry::ForeignFolder : LibraryEntry::ForeignFile;
        // In the managed tree, depths 0 and 1 are study and series folders and depth 2 holds the
        // copies. Under a foreign folder such as "old stuff" layoutFolder is false, so even a
        // well-formed name there stays foreign.
        if (layoutFolder && nameable) {
            if (tree == Tree::Managed && depth < 2 && folder && isUidFileName(text))
                kind = LibraryEntry::Folder;
            else if (tree == Tree::Managed && depth == 2 && S_ISREG(info.st_mode) && isManagedCopyFileName(text))
                kind = LibraryEntry::File;
            else if (tree == Tree::Segmentations && depth == 0 && S_ISREG(info.st_mode) && isLabelmapFileName(text))
                kind = LibraryEntry::File;
        }
        if (folder) {
            // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat. A
            // folder that cannot be opened is still visited, without its contents.
            const int child = ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                walkFolder(child, entryPath, tree, depth + 1, kind == LibraryEntry::Folder, visit);
                ::close(child);
            }
        }
        // info was read before the descent, so it does not reflect what the visitor did to the
        // folder's contents.
        visit(folderFd, name, entryPath, kind, info);
    }
}

} // namespace

void walkLibraryFolders(const LibraryEntryVisitor& visit)
{
    for (const auto& [root, tree] : {std::pair{managedDicomDirPath(), Tree::Managed},
                                     std::pair{segmentationLabelmapDirPath(), Tree::Segmentations}}) {
        // No O_NOFOLLOW here: a root may itself be a link. A root that is missing or cannot be
        // opened is skipped, and the roots themselves are not passed to visit.
        const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        walkFolder(fd, root, tree, 0, true, visit);
        ::close(fd);
    }
}

UnwritablePlace firstUnwritableLibraryPlace(const QString& databasePath)
{
    // access() answers for the process as it is: root may write where the modes say no, and nobody
    // on a read-only mount.
    const auto writeError = [](const QString& path, int mode) {
        return ::access(QFile::encodeName(path).constData(), mode) == 0 ? 0 : errno;
    };
    for (const QString& folder : {QFileInfo(databasePath).absolutePath(), managedDicomDirPath()}) {
        int error = makeLibraryFolders(folder);
        // Access is tested only once the folder is there, so a failed creation reports its own
        // errno. X_OK matters because entries cannot be reached or made in a folder that cannot be
        // entered.
        if (error == 0)
            error = writeError(folder, W_OK | X_OK);
        if (error != 0)
            return {folder, error};
    }
    // The log and its index too: a library whose index cannot be written cannot store a change.
    for (const QString& file : {databasePath, databasePath + QStringLiteral("-wal"), databasePath + QStringLiteral("-shm")}) {
        // A file that does not exist yet is no obstacle, as its folder was found writable above.
        if (!QFileInfo::exists(file))
            continue;
        if (const int error = writeError(file, W_OK); error != 0)
            return {file, error};
    }
    const QString segmentations = segmentationLabelmapDirPath();
    if (QFileInfo(segmentations).isDir()) {
        if (const int error = writeError(segmentations, W_OK | X_OK); error != 0)
            return {segmentations, error};
    }
    return {};
}

int makeLibraryFolders(const QString& folder)
{
    // makeFoldersPrivately takes no mode, so this stops the build if the constant moves away from
    // 0700.
    static_assert(kLibraryFolderMode == 0700, "the library's folders are made as every private folder is");
    return common::utils::makeFoldersPrivately(folder);
}

int createLibraryFile(const QByteArray& nativePath, int flags)
{
    const int fd = ::open(nativePath.constData(), flags | O_CREAT | O_EXCL | O_CLOEXEC, kLibraryFileMode);
    // The umask can take bits away from the mode given to open: 0600 under umask 0277 would give
    // 0400. fchmod sets the exact mode, and after a failed open nothing runs that could change
    // errno.
    if (fd >= 0)
        ::fchmod(fd, kLibraryFileMode);
    return fd;
}

void setModeIfNotLink(const QString& path, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 02700 counts
    // as different from 0700 and is reset. The link test comes first because chmod would change
    // the link's target.
    if (::lstat(native.constData(), &info) != 0 || S_ISLNK(info.st_mode) || (info.st_mode & 07777) == mode)
        return;
    ::chmod(native.constData(), mode);
}

void tightenDatabaseFiles(const QString& databasePath)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        setModeIfNotLink(databasePath + QLatin1String(suffix), kLibraryFileMode);
    setModeIfNotLink(StandaloneLibraryLock::lockFilePath(databasePath), kLibraryFileMode);
}

void tightenLibraryModes(const QString& databasePath)
{
    // Done on every call, ahead of the early return below, because the database files are not
    // among the entries the walk covers.
    tightenDatabaseFiles(databasePath);
    // The cache side, where earlier versions made folders with the umask's modes: the program's
    // cache folder, the AI output folder with the folders above it, and the frame cache folder.
    const QString cache = standardLocation(QStandardPaths::CacheLocation);
    if (!cache.trimmed().isEmpty()) {
        const QString base = QDir::cleanPath(QFileInfo(cache).absoluteFilePath());
        for (const QString& folder :
             {base, base + QStringLiteral("/ai"), base + QStringLiteral("/ai/totalsegmentator"), aiSegmentationOutputDirPath(),
              data::dicom::cache::DiskCache::instance().cacheDirPath()})
            setModeIfNotLink(folder, kLibraryFolderMode);
    }
    const QList<QString> folders{QFileInfo(databasePath).absolutePath(), managedDicomDirPath(),
                                 segmentationLabelmapDirPath()};
    const bool tight = std::all_of(folders.cbegin(), folders.cend(), [](const QString& folder) {
        struct stat info {};
        // stat follows links, so a linked root is judged by its target. A missing folder counts as
        // tight, or a library without segmentations would be walked each time.
        return ::stat(QFile::encodeName(folder).constData(), &info) != 0 || (info.st_mode & 07777) == kLibraryFolderMode;
    });
    if (tight)
        return;
    for (const QString& folder : folders) {
        struct stat info {};
        if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode))
            ::chmod(QFile::encodeName(folder).constData(), kLibraryFolderMode);
    }
    walkLibraryFolders([](int folderFd, const QByteArray& name, const QString&, LibraryEntry kind, const struct stat& info) {
        // Mode 0 marks foreign entries, which keep whatever mode they have.
        const mode_t mode = kind == LibraryEntry::Folder ? kLibraryFolderMode
                            : kind == LibraryEntry::File ? kLibraryFileMode
                                                          : 0;
        if (mode != 0 && (info.st_mode & 07777) != mode)
            ::fchmodat(folderFd, name.constData(), mode, 0);
    });
}

} // namespace detail

namespace importing {

void setStandardLocationLookupForTests(StandardLocationLookup lookup)
{
    // Passing an empty lookup brings the platform's own locations back.
    detail::standardLocationOverride() = std::move(lookup);
}

} // namespace importing

} // namespace services::standalone
