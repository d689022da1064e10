/*
 * Checks where the resource path functions find a file, in which order they try the candidate
 * places, and what they return when nothing is there. Files are created for real around the test
 * program's folder under unique names, looked up, and removed again when their owner goes out of
 * scope. The expected strings are compared as built, not normalised, so the spelling of a path
 * counts as well as the file it reaches. One test moves the working folder of the whole process
 * for its duration, and another compares the icons beside the program with those in the source
 * tree.
 */
#include "common/utils/resource_paths.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <vector>

using common::utils::resolveIconPath;
using common::utils::resolveResourcePath;

namespace {

// Files made around the test program's own folder for one test, removed again afterwards.
class ResourceFiles {
public:
    ~ResourceFiles()
    {
        // Files go before folders because rmdir removes only empty folders.
        for (const QString& path : made)
            QFile::remove(path);
        // Folders were recorded outermost first, so walking backwards empties each parent before
        // its turn. A folder that still holds something else stays.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            QDir().rmdir(*it);
    }

    // Creates appDir + "/" + relative (folders included).
    void make(const QString& relative)
    {
        // cleanPath folds ".." textually, so "../icons/a.svg" from /b/app becomes /b/icons/a.svg
        // and the walk below sees real parents only.
        const QString path = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + relative);
        QDir dir = QFileInfo(path).dir();
        // Remember every folder this creates, innermost last, so they can be removed.
        QStringList missing;
        // Climbs until a folder exists. If /b exists and /b/x/y is wanted, the list becomes /b/x,
        // /b/x/y. This has to run before mkpath, after which nothing would be missing.
        for (QDir probe = dir; !probe.exists(); probe.setPath(QFileInfo(probe.path()).path()))
            missing.prepend(probe.path());
        QDir().mkpath(dir.path());
        folders.insert(folders.end(), missing.begin(), missing.end());
        QFile file(path);
        // A failed assertion here leaves only this function. The folders are already recorded by
        // then and are still removed.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("<svg xmlns='http://www.w3.org/2000/svg'/>");
        made.append(path);
    }

private:
    QStringList made;
    std::vector<QString> folders;
};

// A fresh UUID keeps a name from matching an installed icon or a file of another run.
QString uniqueName()
{
    return QStringLiteral("velmora-test-%1.svg").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
}

} // namespace

TEST(ResourcePaths, CandidatesAreTriedInOrder)
{
    const QString app = QCoreApplication::applicationDirPath();
    struct Case {
        const char* name;
        QStringList files;  // relative to the program's folder
        QString query;      // icon name, "%1" for the unique file name
        QString expected;   // relative to the program's folder, as built
        // False sends the query to resolveResourcePath, which gets the "icons/" part from the
        // query itself.
        bool icon = true;
    };
    const Case cases[] = {
        {"beside the program", {"icons/%1"}, "%1", "/icons/%1"},
        {"bundle folder first", {"icons/%1", "../Resources/icons/%1"}, "%1", "/../Resources/icons/%1"},
        {"bundle resources folder", {"../Resources/resources/icons/%1"}, "%1", "/../Resources/resources/icons/%1"},
        {"one folder up", {"../icons/%1"}, "%1", "/../icons/%1"},
        {"unprefixed before prefixed", {"../../resources/icons/%1", "../../../icons/%1"}, "%1", "/../../../icons/%1"},
        {"prefixed two folders up", {"../../resources/icons/%1"}, "%1", "/../../resources/icons/%1"},
        {"name with the prefix", {"../../resources/icons/%1"}, "resources/icons/%1", "/../../resources/icons/%1", false},
        {"one leading slash dropped", {"icons/%1"}, "/icons/%1", "/icons/%1", false},
        {"second slash kept", {"icons/%1"}, "//icons/%1", "//icons/%1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = uniqueName();
        // Lives for one case, so a file from an earlier case cannot satisfy a later one.
        ResourceFiles files;
        for (const QString& file : c.files)
            files.make(file.arg(name));
        const QString query = c.query.arg(name);
        const QString found = c.icon ? resolveIconPath(query) : resolveResourcePath(query);
        // For a program in /b/app the last case expects /b/app//icons/NAME: one of the two leading
        // slashes is dropped and the other survives the joining.
        EXPECT_EQ(found, app + c.expected.arg(name));
    }
}

TEST(ResourcePaths, MissingBlankAndLaterFiles)
{
    EXPECT_TRUE(resolveIconPath(QString()).isEmpty());
    EXPECT_TRUE(resolveIconPath(QStringLiteral("   ")).isEmpty());
    EXPECT_TRUE(resolveResourcePath(QStringLiteral(" \t")).isEmpty());
    const QString name = uniqueName();
    EXPECT_TRUE(resolveIconPath(name).isEmpty());
    ResourceFiles files;
    files.make(QStringLiteral("icons/") + name);
    EXPECT_FALSE(resolveIconPath(name).isEmpty()) << "no cache: a file created later is found";
    EXPECT_TRUE(resolveIconPath(QStringLiteral(" ") + name).isEmpty()) << "spaces around a name are kept";
}

TEST(ResourcePaths, WorkingFolderIsTheLastCandidate)
{
    QTemporaryDir folder;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const QString name = uniqueName();
    QDir().mkpath(QStringLiteral("resources/icons"));
    QFile file(QStringLiteral("resources/icons/") + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The match in the working folder comes back as a relative path, so it holds only while that
    // folder stays current.
    EXPECT_EQ(resolveIconPath(name), QStringLiteral("resources/icons/") + name);
    // Restored before the temporary folder is deleted at the end of the scope, and so that later
    // tests start from the usual place.
    QDir::setCurrent(previous);
}

// The build puts a copy of the checkout's icons beside the test program, so a build folder
// outside the checkout finds them too.
TEST(ResourcePaths, TheBuildCopiesEveryIconBesideTheProgram)
{
    const QDir beside(QCoreApplication::applicationDirPath() + QStringLiteral("/icons"));
    const QDir checkout(velmora::test::sourceDir() + QStringLiteral("/icons"));
    ASSERT_TRUE(checkout.exists());
    const QStringList names = checkout.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QFile original(checkout.filePath(name));
        QFile copy(beside.filePath(name));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), original.readAll());
    }
    EXPECT_EQ(resolveIconPath(names.first()), beside.filePath(names.first()));
}
