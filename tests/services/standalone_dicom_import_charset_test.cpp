// Files in every Specific Character Set through the real import: the library's study and series
// rows hold the texts as pydicom reads them, and a library whose rows hold the Latin-1 reading of
// earlier versions gets the right texts from a new import of the same files.

#include "library_fixture.h"
#include "support/charset_files.h"

#include <QSqlQuery>

#include <gdcmReader.h>

namespace {

using velmora::test::CharsetFile;

// The texts of the study and series rows of one patient ID, read on a connection of the test's own.
struct StoredTexts {
    QString patientName;
    QString studyDescription;
    QString seriesDescription;
};

class ImportCharsetTest : public velmora::test::LibraryFixture {
protected:
    QHash<QString, StoredTexts> storedTexts() const
    {
        QHash<QString, StoredTexts> rows;
        withLibrary([&rows](QSqlDatabase& db) {
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral(
                "SELECT st.patient_id, st.patient_name, st.study_description, se.series_description "
                "FROM standalone_studies st JOIN standalone_series se USING (study_instance_uid)")));
            while (query.next())
                rows.insert(query.value(0).toString(),
                            {query.value(1).toString(), query.value(2).toString(), query.value(3).toString()});
        });
        return rows;
    }

    static QString patientIdOf(const CharsetFile& file) { return QStringLiteral("CS-") + file.name; }
};

// What versions that read every set but UTF-8 as Latin-1 stored: the value's bytes one by one.
QString latin1Reading(const QString& path, uint16_t group, uint16_t element)
{
    gdcm::Reader reader;
    reader.SetFileName(QFile::encodeName(path).constData());
    if (!reader.Read() || !reader.GetFile().GetDataSet().FindDataElement(gdcm::Tag(group, element)))
        return QString();
    const gdcm::ByteValue* value = reader.GetFile().GetDataSet().GetDataElement(gdcm::Tag(group, element)).GetByteValue();
    return value ? QString::fromLatin1(value->GetPointer(), qsizetype(value->GetLength())).trimmed() : QString();
}

TEST_F(ImportCharsetTest, StoredRowsHoldTheTextsAndANewImportReplacesLatin1Readings)
{
    QString error;
    const QList<CharsetFile> files = velmora::test::writeCharsetFiles(source(), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    const auto first = importNow({source()});
    EXPECT_EQ(first.importedFileCount, files.size());

    const auto expectRows = [&](const char* when) {
        const QHash<QString, StoredTexts> rows = storedTexts();
        ASSERT_EQ(rows.size(), files.size()) << when;
        for (const CharsetFile& file : files) {
            SCOPED_TRACE((QLatin1String(when) + QLatin1Char(' ') + file.name).toStdString());
            ASSERT_TRUE(rows.contains(patientIdOf(file)));
            const StoredTexts& row = rows.value(patientIdOf(file));
            EXPECT_EQ(row.patientName, file.text(QStringLiteral("00100010")));
            EXPECT_EQ(row.studyDescription, file.text(QStringLiteral("00081030")));
            EXPECT_EQ(row.seriesDescription, file.text(QStringLiteral("0008103E")));
        }
    };
    expectRows("first import");

    // The rows as an earlier version wrote them.
    withLibrary([&](QSqlDatabase& db) {
        for (const CharsetFile& file : files) {
            QSqlQuery study(db);
            study.prepare(QStringLiteral(
                "UPDATE standalone_studies SET patient_name = ?, study_description = ? WHERE patient_id = ?"));
            study.addBindValue(latin1Reading(file.path, 0x0010, 0x0010));
            study.addBindValue(latin1Reading(file.path, 0x0008, 0x1030));
            study.addBindValue(patientIdOf(file));
            EXPECT_TRUE(study.exec());
            QSqlQuery series(db);
            series.prepare(QStringLiteral(
                "UPDATE standalone_series SET series_description = ? WHERE study_instance_uid IN "
                "(SELECT study_instance_uid FROM standalone_studies WHERE patient_id = ?)"));
            series.addBindValue(latin1Reading(file.path, 0x0008, 0x103E));
            series.addBindValue(patientIdOf(file));
            EXPECT_TRUE(series.exec());
        }
    });
    const QHash<QString, StoredTexts> garbled = storedTexts();
    ASSERT_NE(garbled.value(QStringLiteral("CS-gb18030")).patientName, QString::fromUtf8("Wang^XiaoDong=王^小东"));

    // The same files again: unchanged on disk, their rows rewritten.
    const auto second = importNow({source()});
    EXPECT_EQ(second.importedFileCount, files.size());
    expectRows("second import");
}

} // namespace
