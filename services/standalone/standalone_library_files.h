#pragma once

// Where the library keeps its files (the managed copies, the segmentation label maps, the AI
// outputs) and the path checks every writer and remover of those files shares.

#include <QByteArray>
#include <QList>
#include <QStandardPaths>
#include <QString>

#include <functional>

#include <sys/stat.h>

namespace services::standalone::detail {

extern const QString kManagedFolderName;
extern const QString kAiSegmentationOutputs;
extern const QString kSegmentationFolderName;

// QStandardPaths::writableLocation, or what a test put in its place.
QString standardLocation(QStandardPaths::StandardLocation location);
// The platform's application-data folder, or "<working dir>/data" when it names none.
QString appDataBaseDir();
QString managedDicomDirPath();
// The managed folder, created when missing.
QString resolveManagedDicomDir();
QString aiSegmentationOutputDirPath();
// Where the segmentation label maps live: "segmentations" beside the managed folder.
QString segmentationLabelmapDirPath();
// The folders whose files only the library file's rows name: the managed copies and the
// segmentation label maps. Creates nothing.
QList<QString> libraryFileFolders();

// Absolute, with "." and ".." segments folded away.
QString cleanAbsolutePath(const QString& path);
// The path with its folder resolved through symbolic links (the last component kept
// as it is, so a link is judged by where it lies, not where it points).
QString resolvedLocation(const QString& path);
bool strictlyInside(const QString& path, const QString& canonicalRoot);
bool isInsideManagedDir(const QString& path, const QString& managedRoot);
bool isInsideLabelmapDir(const QString& path);

int directoryFileCount(const QString& folder);
bool listsNoEntries(const QString& folder);
// Removes the series folder and then the study folder above a removed instance file
// when they are left empty; never the managed folder itself or anything outside it.
void cleanupManagedDicomEmptyParents(const QString& filePath);

// The library's own files. Every name the library gives a file in its folders is made here, and
// the clear removes exactly what has such a name:
// - managed copies: "<managed>/<study>/<series>/<sop>.dcm", each of the three a name that
//   importing::sanitizeUidForFileName gives; written first as "<copy>.<pid>-<n>.part" beside it;
// - label maps: "<segmentations>/<base>.nii.gz", <base> the segmentation id when that is a safe
//   file name not ending in ".nii.tmp", else "SEGID_" and 40 hexadecimal digits of the id's
//   SHA-256; written first as
//   "<segmentations>/<base>.nii.tmp.nii.gz".
// None of these names starts with ".". Folders and regular files only: a link is never the
// library's, whatever its name. Anything else in those folders (other names, other depths, links,
// hidden files) is left alone.

// "<managed>/<study>/<series>/<sop>.dcm" of the sanitised UIDs; empty when one of them is empty.
QString managedCopyPath(const QString& managed, const QString& studyInstanceUid, const QString& seriesInstanceUid,
                        const QString& sopInstanceUid);
QString managedCopyTemporaryPath(const QString& copyPath, qint64 pid, quint64 counter);
// A name sanitizeUidForFileName gives: a study or series folder, or the base of a copy.
bool isUidFileName(const QString& name);
// "<uid>.dcm" or the temporary name of one.
bool isManagedCopyFileName(const QString& name);
// "<base>.nii.gz" for the segmentation id.
QString labelmapFileName(const QString& segmentationId);
// "<folder>/<complete base name>.tmp.nii.gz" beside the final file.
QString labelmapTemporaryPath(const QString& finalPath);
// A label map's name or its temporary name.
bool isLabelmapFileName(const QString& name);
bool isLabelmapTemporaryFileName(const QString& name);

enum class LibraryEntry {
    Folder,        // a study or series folder of the managed copies
    File,          // a managed copy, a label map, or the temporary file of either
    ForeignFolder, // a folder of another name or place: walked, never the library's
    ForeignFile,   // any other entry that is no folder: other names, links, hidden files
};
// Walks the managed and segmentations folders (the folders themselves are resolved; no link
// below them is followed) and calls visit for each entry: the folder it lies in (an open
// descriptor), its name as stored, its path for the user, and what it is. A folder's entries are
// visited before the folder, so the visitor may remove a folder it has emptied.
using LibraryEntryVisitor =
    std::function<void(int folderFd, const QByteArray& name, const QString& path, LibraryEntry kind, const struct stat& info)>;
void walkLibraryFolders(const LibraryEntryVisitor& visit);

// A place of the library that cannot be written, and the errno why.
struct UnwritablePlace {
    QString path; // empty when every place can be written
    int error = 0;
};
// The first of the library's places that cannot be written: the folder of the library file, the
// managed folder (both made when missing), the library file and the segmentations folder when they
// exist. A folder must be writable and enterable; a read-only mount fails both.
UnwritablePlace firstUnwritableLibraryPlace(const QString& databasePath);

// Private to the user whatever the umask: the library's folders and files.
inline constexpr mode_t kLibraryFolderMode = 0700;
inline constexpr mode_t kLibraryFileMode = 0600;
// Creates the folder and its missing parents, each new one kLibraryFolderMode; 0 or the errno.
int makeLibraryFolders(const QString& folder);
// Opens a new file (O_CREAT | O_EXCL added to flags) with kLibraryFileMode; the descriptor or -1.
int createLibraryFile(const QByteArray& nativePath, int flags);
// Sets the mode of an existing file or folder that is not a link (a missing one is no failure).
void setModeIfNotLink(const QString& path, mode_t mode);
// The library file, its log files and its lock file, kLibraryFileMode.
void tightenDatabaseFiles(const QString& databasePath);
// Brings a library written before its folders and files were private to the modes above: the
// folder of the library file, the managed and segmentations folders and every folder and file of
// the layout in them (nothing to do, three checks, once those folders are private); and the
// folders of the cache side (the program's cache folder, the AI output folders, the frame cache).
void tightenLibraryModes(const QString& databasePath);

} // namespace services::standalone::detail
