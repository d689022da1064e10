#pragma once

// Library files in each damaged form the start-up check must refuse, made from the bytes of a
// sound library that the program itself wrote.

#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test {

// The bytes of a library of `count` instances imported through the service into
// "<folder>/sound.sqlite", its log written into the file; the current library path is kept.
inline QByteArray soundLibraryBytes(const QString& folder, int count)
{
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    const QString previous = database.databasePath();
    database.setDatabasePath(folder + QStringLiteral("/sound.sqlite"));
    DicomImageOptions options = ctOptions();
    options.rows = 8;
    options.columns = 8;
    writeDicomSeries(folder + QStringLiteral("/sound-input"), options, count);
    QByteArray bytes;
    if (waitForFuture(services::standalone::StandaloneDicomImportService::instance().importPaths(
                          {folder + QStringLiteral("/sound-input")}),
                      120000)
        && database.compact()) {
        QFile file(folder + QStringLiteral("/sound.sqlite"));
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    database.setDatabasePath(previous);
    return bytes;
}

// Overwrites one page, counted from the end of the file, with a pattern no page holds.
inline QByteArray withPageOverwritten(QByteArray bytes, int pageFromEnd)
{
    const int pageSize = (quint8(bytes[16]) << 8) | quint8(bytes[17]);
    const qsizetype page = bytes.size() / pageSize - pageFromEnd;
    for (qsizetype i = 0; i < pageSize; ++i)
        bytes[page * pageSize + i] = char(0xA5 ^ (i & 0x3f));
    return bytes;
}

// The header's user version (a big-endian integer at offset 60), where the schema version lives.
inline QByteArray withUserVersion(QByteArray bytes, int version)
{
    for (int i = 0; i < 4; ++i)
        bytes[60 + i] = char((version >> (8 * (3 - i))) & 0xff);
    return bytes;
}

// Runs a python3 script with sqlite3 (an independent writer) on a copy of the bytes in a file of
// its own and hands back the file's bytes afterwards; empty when the script failed.
inline QByteArray rewrittenBySqlite3(const QByteArray& bytes, const QString& script)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("library.sqlite"));
    QFile file(path);
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QByteArray();
    file.close();
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n") + script
                      + QStringLiteral("\nc.commit()\nc.close()\n"),
                  path});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return QByteArray();
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct DamagedLibraryForm {
    const char* name;
    services::standalone::StandaloneLibraryFileState state;
    std::function<QByteArray(const QByteArray& sound)> damage;
};

// Not a database, cut in half, a zeroed header, one page overwritten, a newer schema, another
// program's database, other columns.
inline std::vector<DamagedLibraryForm> damagedLibraryForms()
{
    using State = services::standalone::StandaloneLibraryFileState;
    return {
        {"NotADatabase", State::NotDatabase,
         [](const QByteArray&) { return QByteArray("patient list\nnot a library at all\n").repeated(64); }},
        {"Truncated", State::Damaged, [](const QByteArray& sound) { return sound.left(sound.size() / 2); }},
        {"ZeroedHeader", State::NotDatabase,
         [](const QByteArray& sound) { return QByteArray(100, '\0') + sound.mid(100); }},
        {"CorruptPage", State::Damaged, [](const QByteArray& sound) { return withPageOverwritten(sound, 3); }},
        {"NewerSchema", State::Newer,
         [](const QByteArray& sound) {
             return withUserVersion(sound, services::standalone::kStandaloneLibrarySchemaVersion + 1);
         }},
        // Another program's database in the library's place: sound, but none of its tables is the
        // library's.
        {"ForeignDatabase", State::NotDatabase,
         [](const QByteArray&) {
             return rewrittenBySqlite3(
                 QByteArray(),
                 QStringLiteral("c.execute('CREATE TABLE contacts (name TEXT, phone TEXT)')\n"
                                "c.executemany('INSERT INTO contacts VALUES (?, ?)', "
                                "[('contact %d' % i, '555-%04d' % i) for i in range(200)])"));
         }},
        // A library whose instance table has other columns than the program's.
        {"OtherInstanceColumns", State::Damaged,
         [](const QByteArray& sound) {
             return rewrittenBySqlite3(
                 sound, QStringLiteral("c.execute('ALTER TABLE standalone_instances RENAME COLUMN file_path TO location')\n"
                                       "c.execute('ALTER TABLE standalone_instances ADD COLUMN checksum TEXT')"));
         }},
    };
}

inline void PrintTo(const DamagedLibraryForm& form, std::ostream* out)
{
    *out << form.name;
}

inline std::string damagedLibraryFormName(const ::testing::TestParamInfo<DamagedLibraryForm>& info)
{
    return info.param.name;
}

} // namespace velmora::test
