/*
 * Turns a relative resource name into the path of an existing file by probing a fixed list of
 * places around the executable and returning the first hit. Icon names take the same route under
 * an "icons/" prefix.
 */
#include "common/utils/resource_paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace common::utils {

QString resolveResourcePath(const QString& relativePath)
{
    if (relativePath.trimmed().isEmpty())
        return QString();
    const QString appDir = QCoreApplication::applicationDirPath();
    QString rel = relativePath;
    // With its slash kept, the bare last candidate would be looked up from the filesystem root.
    if (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);

    // "icons/a.png" is also tried as "resources/icons/a.png"; a name already under "resources/"
    // gets no second form.
    QStringList names{rel};
    if (!rel.startsWith(QStringLiteral("resources/")))
        names.append(QStringLiteral("resources/") + rel);

    for (const QString& name : names) {
        const QString candidates[] = {
            appDir + QStringLiteral("/../Resources/") + name,
            appDir + QStringLiteral("/../Resources/resources/") + name,
            appDir + QStringLiteral("/") + name,
            appDir + QStringLiteral("/../") + name,
            appDir + QStringLiteral("/../../") + name,
            appDir + QStringLiteral("/../../../") + name,
            name,
        };
        for (const QString& candidate : candidates) {
            if (QFileInfo::exists(candidate))
                return candidate;
        }
    }
    return QString();
}

QString resolveIconPath(const QString& iconName)
{
    if (iconName.trimmed().isEmpty())
        return QString();
    return resolveResourcePath(QStringLiteral("icons/") + iconName);
}

} // namespace common::utils
