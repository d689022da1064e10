// Text values in every Specific Character Set: files written by pydicom at test time, one per
// set (broken escape sequences among them), read by the tag readers and compared with pydicom's
// own reading; and the byte sequences an ISO 2022 reader gets wrong when it splits values before
// decoding them.

#include "data/dicom/tag_read.h"
#include "support/charset_files.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <gdcmReader.h>

#include <memory>

using namespace data::dicom::tagRead;
using velmora::test::textElement;

namespace {

TEST(TagReadCharsetFiles, EveryCharacterSetReadsAsPydicomReadsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QList<velmora::test::CharsetFile> files = velmora::test::writeCharsetFiles(dir.path(), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    for (const velmora::test::CharsetFile& file : files) {
        SCOPED_TRACE((file.name + QLatin1Char(' ') + file.characterSet).toStdString());
        gdcm::Reader reader;
        reader.SetFileName(QFile::encodeName(file.path).constData());
        ASSERT_TRUE(reader.Read());
        const gdcm::DataSet& dataSet = reader.GetFile().GetDataSet();
        ASSERT_FALSE(file.texts.isEmpty());
        for (const velmora::test::CharsetText& text : file.texts) {
            SCOPED_TRACE(text.tag.toStdString());
            if (text.pydicomChecked)
                EXPECT_EQ(text.pydicom, text.expected);
            const QString read = readTagRawString(dataSet, text.tag);
            EXPECT_EQ(read, text.expected);
            // No control character but the line breaks of a text, none from a broken escape sequence.
            for (const QChar c : read)
                EXPECT_TRUE(c.unicode() >= 0x20 || c == u'\r' || c == u'\n') << "U+" << std::hex << int(c.unicode());
        }
        // A person name is one value, whatever bytes its groups hold.
        EXPECT_EQ(readTagStringValues(dataSet, QStringLiteral("00100010")),
                  QStringList{file.text(QStringLiteral("00100010"))});
    }
}

struct BytesCase {
    const char* name;
    const char* characterSet;
    const char* vr;
    QByteArray bytes;
    QString text;       // as readTagRawString gives it
    QStringList values; // as readTagStringValues gives them
};

class TagReadCharsetBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(TagReadCharsetBytes, DecodeBeforeSplitting)
{
    const BytesCase& c = GetParam();
    gdcm::DataSet dataSet;
    dataSet.Replace(textElement(0x0008, 0x0005, "CS", c.characterSet));
    dataSet.Replace(textElement(0x0010, 0x1000, c.vr, c.bytes)); // any text attribute with the case's VR
    EXPECT_EQ(readTagRawString(dataSet, QStringLiteral("00101000")), c.text);
    EXPECT_EQ(readTagStringValues(dataSet, QStringLiteral("00101000")), c.values);
    const gdcm::ByteValue* value = dataSet.GetDataElement(gdcm::Tag(0x0010, 0x1000)).GetByteValue();
    ASSERT_NE(value, nullptr);
    const gdcm::VR vr = gdcm::VR::GetVRType(c.vr);
    EXPECT_EQ(decodeTextByteValue(dataSet, *value, vr), c.text);
    EXPECT_EQ(decodeTextBytes(value->GetPointer(), qsizetype(value->GetLength()), specificCharacterSet(dataSet), vr),
              c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, TagReadCharsetBytes,
    ::testing::Values(
        // JIS X 0208 pairs whose second byte is "^" (五), "=" (予) or a backslash (俑): no delimiters.
        BytesCase{"jisPersonName", "\\ISO 2022 IR 87", "PN", QByteArray("Go^Yo=\x1b$B8^\x1b(B^\x1b$BM=\x1b(B"),
                  QString::fromUtf8("Go^Yo=五^予"), {QString::fromUtf8("Go^Yo=五^予")}},
        BytesCase{"jisValues", "\\ISO 2022 IR 87", "LO", QByteArray("\x1b$BP\\\x1b(B\\abc"),
                  QString::fromUtf8("俑\\abc"), {QString::fromUtf8("俑"), QStringLiteral("abc")}},
        // JIS X 0201: the backslash separates values, katakana above 0xA0.
        BytesCase{"katakanaValues", "ISO_IR 13", "SH", QByteArray("\xb1\\\xb2"), QString::fromUtf8("ｱ\\ｲ"),
                  {QString::fromUtf8("ｱ"), QString::fromUtf8("ｲ")}},
        // GBK trail bytes include the backslash: 誠 is D5 5C.
        BytesCase{"gbkTrailBackslash", "GBK", "LO", QByteArray("\xd5\x5c\\x"), QString::fromUtf8("誠\\x"),
                  {QString::fromUtf8("誠"), QStringLiteral("x")}},
        // GB18030's four-byte form reaches beyond the BMP.
        BytesCase{"gb18030FourBytes", "GB18030", "LO", QByteArray("\x95\x32\x82\x36"), QString::fromUtf8("𠀀"),
                  {QString::fromUtf8("𠀀")}},
        // A byte that starts no character of the set becomes U+FFFD; the rest still reads.
        BytesCase{"gb18030Cut", "GB18030", "LO", QByteArray("A\x81"), QStringLiteral("A") + QChar(0xFFFD),
                  {QStringLiteral("A") + QChar(0xFFFD)}},
        BytesCase{"koreanCut", "\\ISO 2022 IR 149", "LO", QByteArray("\x1b$)C\xc8\xab\xc8"),
                  QString::fromUtf8("홍") + QChar(0xFFFD), {QString::fromUtf8("홍") + QChar(0xFFFD)}},
        // Case and spacing of the term as found.
        BytesCase{"lowerCaseTerm", "iso_ir 144 ", "LO", QByteArray("\xb8\xd2\xd0\xdd"), QString::fromUtf8("Иван"),
                  {QString::fromUtf8("Иван")}},
        // A single-valued text: its backslash is no delimiter, a new line is.
        BytesCase{"longTextLines", "ISO 2022 IR 6\\ISO 2022 IR 144", "LT", QByteArray("\x1b-L\xb8\\\xb8\r\n\xb8"),
                  QString::fromUtf8("И\\И\r\n¸"), {QString::fromUtf8("И"), QString::fromUtf8("И\r\n¸")}},
        // The second value of a multi-valued text starts in the first set again.
        BytesCase{"valueResets", "\\ISO 2022 IR 144", "LO", QByteArray("\x1b-L\xb8\\\xb8"), QString::fromUtf8("И\\¸"),
                  {QString::fromUtf8("И"), QString::fromUtf8("¸")}},
        // ISO_IR 192 as first value reads the whole value, the later terms being no extension of it.
        BytesCase{"utf8First", "ISO_IR 192\\ISO 2022 IR 100", "LO", QByteArray("\xc3\xbc"), QString::fromUtf8("ü"),
                  {QString::fromUtf8("ü")}}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.name); });

// Every control byte in a value (C0, DEL, C1), read through each way a character set decodes: as
// U+FFFD, except the line breaks, form feed and tab of the texts (LT, ST, UT). A value's text on
// either side still reads.
TEST(TagReadCharsetBytes, ControlBytesTheSetDoesNotUseBecomeReplacementCharacters)
{
    struct SetCase {
        const char* name;
        const char* characterSet;
        QByteArray before; // bytes on either side of the control byte, and their reading
        QString beforeText;
        QByteArray after;
        QString afterText;
    };
    const SetCase sets[] = {
        {"default repertoire", "", "Ab", QStringLiteral("Ab"), "cd", QStringLiteral("cd")},
        {"Latin-1", "ISO_IR 100", "M\xfc", QString::fromUtf8("Mü"), "\xe9", QString::fromUtf8("é")},
        {"Cyrillic", "ISO_IR 144", "\xb8", QString::fromUtf8("И"), "\xd2", QString::fromUtf8("в")},
        {"UTF-8", "ISO_IR 192", "\xc3\xbc", QString::fromUtf8("ü"), "\xe4\xb8\xad", QString::fromUtf8("中")},
        {"GB18030", "GB18030", "\xd6\xd0", QString::fromUtf8("中"), "\x95\x32\x82\x36", QString::fromUtf8("𠀀")},
        {"ISO 2022 Japanese", "\\ISO 2022 IR 87", "\x1b$B8^\x1b(B", QString::fromUtf8("五"), "x", QStringLiteral("x")},
        // After the control byte: a line break returns to the first set, so ASCII.
        {"ISO 2022 Cyrillic", "ISO 2022 IR 6\\ISO 2022 IR 144", "\x1b-L\xb8", QString::fromUtf8("И"), "x",
         QStringLiteral("x")},
    };
    const char* const vrs[] = {"PN", "LO", "SH", "CS", "LT", "ST", "UT"};
    int checked = 0;
    for (const SetCase& set : sets) {
        for (const char* vrName : vrs) {
            const gdcm::VR vr = gdcm::VR::GetVRType(vrName);
            const bool layoutText = vr == gdcm::VR::LT || vr == gdcm::VR::ST || vr == gdcm::VR::UT;
            for (int control = 0; control < 0x20; ++control) {
                SCOPED_TRACE(std::string(set.name) + " " + vrName + " byte " + std::to_string(control));
                // A cut escape sequence (the ESC alone) is one of them: it reads as U+FFFD too.
                const bool kept = layoutText && (control == '\t' || control == '\n' || control == '\f' || control == '\r');
                const QString expected = set.beforeText + (kept ? QChar(control) : QChar::ReplacementCharacter) + set.afterText;
                const QByteArray bytes = set.before + char(control) + set.after;
                gdcm::DataSet dataSet;
                if (*set.characterSet)
                    dataSet.Replace(textElement(0x0008, 0x0005, "CS", set.characterSet));
                dataSet.Replace(textElement(0x0010, 0x1000, vrName, bytes));
                EXPECT_EQ(readTagRawString(dataSet, QStringLiteral("00101000")), expected);
                EXPECT_EQ(decodeTextBytes(bytes.constData(), bytes.size(), specificCharacterSet(dataSet), vr), expected);
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 7 * 7 * 32);

    // DEL and the C1 controls: Latin-1 bytes 0x80-0x9F and their UTF-8 forms.
    for (int control = 0x7F; control <= 0x9F; ++control) {
        SCOPED_TRACE("byte " + std::to_string(control));
        const QString expected = QStringLiteral("a") + QChar::ReplacementCharacter + QStringLiteral("b");
        const QByteArray latin1 = QByteArray("a") + char(control) + "b";
        EXPECT_EQ(decodeTextBytes(latin1.constData(), latin1.size(), QStringLiteral("ISO_IR 100"), gdcm::VR::LO), expected);
        EXPECT_EQ(decodeTextBytes(latin1.constData(), latin1.size(), QString(), gdcm::VR::LT), expected);
        const QByteArray utf8 = QByteArray("a") + QString(QChar(control)).toUtf8() + "b";
        EXPECT_EQ(decodeTextBytes(utf8.constData(), utf8.size(), QStringLiteral("ISO_IR 192"), gdcm::VR::PN), expected);
    }

    // A shift-out after a broken escape in a person name, as a modality wrote it.
    gdcm::DataSet dataSet;
    dataSet.Replace(textElement(0x0008, 0x0005, "CS", "\\ISO 2022 IR 87"));
    dataSet.Replace(textElement(0x0010, 0x0010, "PN", QByteArray("Yamada\x1b\x0e^Taro")));
    EXPECT_EQ(readTagRawString(dataSet, QStringLiteral("00100010")),
              QStringLiteral("Yamada") + QChar(0xFFFD) + QChar(0xFFFD) + QStringLiteral("^Taro"));
    // Binary values keep their bytes for whoever shows them as bytes.
    const QByteArray binary("\x01\x0e\x00\x02", 4);
    EXPECT_TRUE(decodeTextBytes(binary.constData(), binary.size(), QString(), gdcm::VR::OB).contains(QChar(0)));
}

TEST(TagReadCharsetBytes, UnknownTermReadsAsLatin1AndIsLoggedOnce)
{
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    gdcm::DataSet dataSet;
    dataSet.Replace(textElement(0x0008, 0x0005, "CS", "ISO_IR 4711"));
    dataSet.Replace(textElement(0x0010, 0x0010, "PN", "M\xfcller"));
    const QString first = readTagRawString(dataSet, QStringLiteral("00100010"));
    const QString second = readTagRawString(dataSet, QStringLiteral("00100010"));
    qInstallMessageHandler(previous);
    EXPECT_EQ(first, QString::fromUtf8("Müller"));
    EXPECT_EQ(second, first);
    ASSERT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
    EXPECT_TRUE(messages.first().contains(QStringLiteral("ISO_IR 4711"))) << messages.first().toStdString();
}

} // namespace
