/*
 * Converts file paths and DICOMweb storage URLs to prefixed image ids, and file ids back to their
 * parts. The frame number travels as a query item of the file URL. Parsing takes it out again, so
 * ids of different frames of one file share one url.
 */
#include "data/dicom/image_id.h"

#include <QUrl>
#include <QUrlQuery>

namespace data::dicom::wadouri {

namespace {

const QString kWadouriPrefix = QStringLiteral("wadouri:");
const QString kFrameItem = QStringLiteral("frame");

} // namespace

QString buildFileImageId(const QString& filePath, int frame)
{
    if (filePath.trimmed().isEmpty())
        return QString();

    // fromLocalFile takes the text as a plain path, so a '?' or '#' in a file name is
    // percent-encoded and cannot start a query.
    QUrl url = QUrl::fromLocalFile(filePath);
    QUrlQuery query;
    query.addQueryItem(kFrameItem, QString::number(frame < 1 ? 1 : frame));
    url.setQuery(query);
    return kWadouriPrefix + QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

ParsedImageId parseImageId(const QString& imageId)
{
    ParsedImageId result;
    if (!imageId.startsWith(kWadouriPrefix))
        return result;

    QUrl url(imageId.mid(kWadouriPrefix.size()), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return result;

    const QString filePath = url.toLocalFile();

    QUrlQuery query(url);
    int frame = 1;
    // A missing, non-numeric or non-positive frame leaves 1: "frame=3" gives 3, "frame=0" gives 1.
    // Other query items stay in the url.
    if (query.hasQueryItem(kFrameItem)) {
        bool ok = false;
        const int value = query.queryItemValue(kFrameItem, QUrl::PrettyDecoded).toInt(&ok, 10);
        if (ok && value > 0)
            frame = value;
        query.removeQueryItem(kFrameItem);
    }
    if (query.isEmpty())
        url.setQuery(QString()); // a null query leaves no "?"
    else
        url.setQuery(query);

    result.url = QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
    result.filePath = filePath;
    result.frame = frame;
    return result;
}

} // namespace data::dicom::wadouri

namespace data::dicom {

QString buildWadorsImageIdFromStorageUrl(const QString& storageUrl)
{
    if (storageUrl.isEmpty())
        return QString();
    if (storageUrl.startsWith(QLatin1String("wadors:")))
        return storageUrl;
    return QStringLiteral("wadors:") + storageUrl;
}

} // namespace data::dicom
