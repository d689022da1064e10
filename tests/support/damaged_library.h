#pragma once

// Library files in each damaged form the start-up check must refuse, made from the bytes of a
// sound library that the program itself wrote.

#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <QByteArray>
#include <QFile>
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

struct DamagedLibraryForm {
    const char* name;
    services::standalone::StandaloneLibraryFileState state;
    std::function<QByteArray(const QByteArray& sound)> damage;
};

// Not a database, cut in half, a zeroed header, one page overwritten, a newer schema.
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
        {"NewerSchema", State::Newer, [](const QByteArray& sound) { return withUserVersion(sound, 2); }},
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
