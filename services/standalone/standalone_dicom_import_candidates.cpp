#include "services/standalone/standalone_dicom_import_candidates.h"

#include "services/standalone/standalone_library_files.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <filesystem>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace services::standalone::detail {

namespace {

// A folder whose entries the user may not list or reach.
bool folderUnreadable(const std::filesystem::path& folder)
{
    return ::access(folder.c_str(), R_OK | X_OK) != 0;
}

// A path's text: as Qt names it when it is UTF-8, else with its other bytes as U+FFFD.
QString pathText(const QByteArray& native)
{
    const QString text = QString::fromUtf8(native);
    return text.toUtf8() == native ? QFile::decodeName(native) : text;
}

// The paths on disk that a path's text names. Qt names a file whose name is not UTF-8 with U+FFFD for
// its other bytes (a file dialog, a dropped file's URL) and cannot open it by that name: a component
// that holds U+FFFD is matched against the raw names of its folder's entries, every entry that reads
// as it being taken (two such names read alike).
QList<QByteArray> nativePathsOf(const QString& absolute)
{
    const QByteArray encoded = QFile::encodeName(absolute);
    struct stat info {};
    if (!absolute.contains(QChar::ReplacementCharacter) || ::stat(encoded.constData(), &info) == 0)
        return {encoded};
    QList<QByteArray> found = {QByteArray()};
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QList<QByteArray> next;
        for (const QByteArray& folder : found) {
            if (!part.contains(QChar::ReplacementCharacter)) {
                next.append(folder + '/' + QFile::encodeName(part));
                continue;
            }
            DIR* entries = ::opendir(folder.isEmpty() ? "/" : folder.constData());
            if (entries == nullptr)
                continue;
            QList<QByteArray> matches;
            while (const dirent* entry = ::readdir(entries)) {
                const QByteArray name(entry->d_name);
                if (name != "." && name != ".." && pathText(name) == part)
                    matches.append(folder + '/' + name);
            }
            ::closedir(entries);
            std::sort(matches.begin(), matches.end());
            next.append(matches);
        }
        found = next;
    }
    return found;
}

} // namespace

// Every candidate file below the given paths. Folders are walked by their bytes, so a file below a
// name that is not UTF-8 is found and read like any other: files and readable only, hidden entries
// (names starting with ".") left out and not descended into, links to folders not followed.
// onFound is told the running count now and then.
CandidateFiles collectCandidateFiles(const QList<QString>& paths, const std::function<void(int)>& onFound,
                                     const std::function<bool()>& stopped)
{
    namespace fs = std::filesystem;
    CandidateFiles found;
    QSet<QByteArray> seen;
    const auto take = [&found, &seen](const QByteArray& native) {
        const qsizetype slash = native.lastIndexOf('/');
        if (native.mid(slash + 1).startsWith('.'))
            return;
        if (seen.contains(native))
            return;
        seen.insert(native);
        found.files.append({pathText(native), native});
    };
    QList<QByteArray> roots;
    for (const QString& path : paths)
        if (!path.isEmpty())
            roots.append(nativePathsOf(cleanAbsolutePath(path)));
    for (const QByteArray& root : roots) {
        struct stat info {};
        if (::stat(root.constData(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            take(root);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            ++found.passedOver;
            continue;
        }
        if (folderUnreadable(fs::path(root.toStdString()))) {
            found.unreadableFolders.append(pathText(root));
            continue;
        }
        std::error_code error;
        fs::recursive_directory_iterator it(fs::path(root.toStdString()), fs::directory_options::skip_permission_denied,
                                            error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (stopped && stopped())
                return found;
            const fs::path& entry = it->path();
            const std::string name = entry.filename().native();
            std::error_code typeError;
            const bool folder = it->is_directory(typeError);
            if (!name.empty() && name.front() == '.') {
                if (folder)
                    it.disable_recursion_pending();
                continue;
            }
            const QByteArray native = QByteArray::fromStdString(entry.native());
            // Unreadable files and folders are kept: the import reports them instead of passing over them.
            if (folder && folderUnreadable(entry)) {
                it.disable_recursion_pending();
                found.unreadableFolders.append(pathText(native));
                continue;
            }
            if (folder)
                continue;
            if (!it->is_regular_file(typeError)) {
                ++found.passedOver; // never opened: reading a pipe or a device could block
                continue;
            }
            take(native);
            const int count = int(found.files.size());
            if (onFound && count % 200 == 0)
                onFound(count);
        }
    }
    return found;
}

} // namespace services::standalone::detail
