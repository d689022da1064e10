#pragma once

// Where the library keeps its files (the managed copies, the segmentation label maps, the AI
// outputs) and the path checks every writer and remover of those files shares.

#include <QStandardPaths>
#include <QString>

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

} // namespace services::standalone::detail
