/*
 * Works out where the local library keeps its files: the label-map folder hangs off the
 * application-data path, both come back absolute and cleaned, and neither is created here.
 */
#include "services/standalone/standalone_storage_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace services::standalone {

QString applicationDataBasePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.trimmed().isEmpty())
        base = QDir::currentPath() + QStringLiteral("/data");
    return QDir::cleanPath(QDir(base).absolutePath());
}

QString segmentationLabelmapDirPath()
{
    return QDir::cleanPath(QDir(applicationDataBasePath()).absoluteFilePath(QStringLiteral("segmentations")));
}

} // namespace services::standalone
