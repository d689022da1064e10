/*
 * Climbs from the wanted folder to the nearest folder that exists, then creates the missing levels
 * from the top down, so that each mkdir finds its parent in place.
 */
#include "common/utils/private_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>

namespace common::utils {

int makeFoldersPrivately(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    // With only /a present, /a/b/c yields the list /a/b, /a/b/c.
    for (QString at = path; !QFileInfo(at).isDir();) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& at : std::as_const(missing)) {
        const QByteArray native = QFile::encodeName(at);
        if (::mkdir(native.constData(), 0700) == 0)
            ::chmod(native.constData(), 0700); // the umask took bits away
        else if (errno != EEXIST)
            return errno;
    }
    // EEXIST says nothing of what exists: a plain file at the path is caught here.
    return QFileInfo(path).isDir() ? 0 : ENOTDIR;
}

} // namespace common::utils
