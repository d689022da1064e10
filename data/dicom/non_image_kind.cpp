/*
 * Works out what a DICOM object without an image holds and puts that into words. A parsed file
 * first goes through imageStorageChoice, the same decision the header read uses, and its SOP Class
 * UID is classified only when that choice rejects it as an image. The resulting kind then indexes
 * one constant table for both the log name and the translation key.
 */
#include "data/dicom/non_image_kind.h"

#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/tag_read.h"

#include <QFileInfo>

#include <gdcmFile.h>

#include <array>
#include <utility>

namespace data::dicom {
namespace {

struct KindNames {
    const char* english;
    const char* key;
};

// Rows are in the order of NonImageKind, because the enum value is the index. A new kind needs its
// row at the same position, with "other" kept last.
constexpr std::array<KindNames, 15> kNames = {{
    {"structured report", "structuredReport"},
    {"key object selection", "keyObjectSelection"},
    {"presentation state", "presentationState"},
    {"waveform", "waveform"},
    {"RT plan", "rtPlan"},
    {"RT structure set", "rtStructureSet"},
    {"RT treatment record", "rtTreatmentRecord"},
    {"encapsulated document", "encapsulatedDocument"},
    {"raw data", "rawData"},
    {"spatial registration or fiducials", "registration"},
    {"surface segmentation", "surfaceSegmentation"},
    {"MR spectroscopy", "spectroscopy"},
    {"DICOMDIR index", "directory"},
    {"image object without pixel data", "noPixelData"},
    {"object without an image", "other"},
}};

const KindNames& namesOf(NonImageKind kind)
{
    const auto index = std::size_t(kind);
    // A value outside the enum falls back to the last row.
    return kNames[index < kNames.size() ? index : kNames.size() - 1];
}

} // namespace

NonImageKind nonImageKindOfSopClass(const QString& sopClassUid)
{
    const QString uid = sopClassUid.trimmed();
    const QString storage = QStringLiteral("1.2.840.10008.5.1.4.1.1.");
    if (uid == QLatin1String("1.2.840.10008.1.3.10"))
        return NonImageKind::Directory;
    if (!uid.startsWith(storage))
        return NonImageKind::Other;
    const QString rest = uid.mid(storage.size());
    // Matches a whole UID component: "88" accepts "88" and "88.11" but not "881", which a bare
    // prefix test would let in.
    const auto under = [&rest](const char* family) {
        const QString prefix = QString::fromLatin1(family);
        return rest == prefix || rest.startsWith(prefix + QLatin1Char('.'));
    };
    // Must come before the "88" family, which also contains "88.59" and would report it as a
    // structured report.
    if (rest == QLatin1String("88.59"))
        return NonImageKind::KeyObjectSelection;
    if (under("88"))
        return NonImageKind::StructuredReport;
    if (under("11"))
        return NonImageKind::PresentationState;
    if (under("9"))
        return NonImageKind::Waveform;
    // Matched whole because neighbouring numbers hold unrelated classes: "481.1" is RT Image
    // storage, so it must not match as part of a family, and it ends as Other.
    static const std::pair<const char*, NonImageKind> exact[] = {
        {"481.5", NonImageKind::RtPlan},
        {"481.8", NonImageKind::RtPlan},
        {"481.3", NonImageKind::RtStructureSet},
        {"481.4", NonImageKind::RtTreatmentRecord},
        {"481.6", NonImageKind::RtTreatmentRecord},
        {"481.7", NonImageKind::RtTreatmentRecord},
        {"481.9", NonImageKind::RtTreatmentRecord},
        {"66", NonImageKind::RawData},
        {"66.1", NonImageKind::Registration},
        {"66.2", NonImageKind::Registration},
        {"66.3", NonImageKind::Registration},
        {"66.5", NonImageKind::SurfaceSegmentation},
        {"4.2", NonImageKind::Spectroscopy},
    };
    for (const auto& [suffix, kind] : exact)
        if (rest == QLatin1String(suffix))
            return kind;
    if (under("104"))
        return NonImageKind::EncapsulatedDocument;
    return NonImageKind::Other;
}

QString nonImageKindName(NonImageKind kind)
{
    return QString::fromLatin1(namesOf(kind).english);
}

QString noImageReason(NonImageKind kind, const QString& sopClassUid)
{
    return nonImageKindName(kind)
           + QStringLiteral(": no image to show (SOP Class UID %1)")
                 .arg(sopClassUid.isEmpty() ? QStringLiteral("none") : sopClassUid);
}

std::optional<QString> directorySopClassUid(const QString& metaSopClassUid, const QString& path)
{
    const QString uid = metaSopClassUid.trimmed();
    // A directory UID settles it whatever the file is called.
    if (nonImageKindOfSopClass(uid) == NonImageKind::Directory)
        return uid;
    const QString name = QFileInfo(path).fileName();
    // Returns an empty but present text, so callers must test the optional and not the string. A
    // file named DICOMDIR whose meta names a CT class doesn't get here and yields nothing.
    if (uid.isEmpty() && name.compare(QLatin1String("DICOMDIR"), Qt::CaseInsensitive) == 0)
        return uid;
    return std::nullopt;
}

QString fileSopClassUid(const gdcm::File& file)
{
    // Trimming comes before the test, so a value of blanks alone also falls back to the file meta.
    QString uid = tagRead::readTagStringValue(file.GetDataSet(), 0x0008, 0x0016, 0).value_or(QString()).trimmed();
    if (uid.isEmpty())
        uid = tagRead::readTagStringValue(file.GetHeader(), 0x0002, 0x0002, 0).value_or(QString()).trimmed();
    return uid;
}

std::optional<NonImageKind> fileNonImageKind(const gdcm::File& file)
{
    // Without this, an empty data set under a meta header that names an image class would be
    // reported as ImageWithoutPixelData.
    if (file.GetDataSet().IsEmpty())
        return std::nullopt;
    if (imageStorageChoice(file).kind == ImageStorageChoice::NotImage)
        return nonImageKindOfSopClass(fileSopClassUid(file));
    // Image and ACR-NEMA choices both reach this test. The file must have been parsed far enough
    // to include Pixel Data, or an ordinary image would be reported as lacking it.
    if (!file.GetDataSet().FindDataElement(gdcm::Tag(0x7FE0, 0x0010)))
        return NonImageKind::ImageWithoutPixelData;
    return std::nullopt;
}

QString nonImageKindTextKey(NonImageKind kind)
{
    return QStringLiteral("dialog.message.objectKind.") + QString::fromLatin1(namesOf(kind).key);
}

} // namespace data::dicom
