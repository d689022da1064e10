/*
 * Builds the file names that exports and snapshots are saved under, and the texts for failed
 * exports. The name builders work in steps: pick a label, fall back when it is blank, replace or
 * drop characters a file system may refuse, then make sure of an extension. They touch no file, so
 * a name that already exists on disk goes unnoticed here. Fallback labels and error texts that are
 * translated come from the shared language service at the time of the call.
 */
#include "app/standalone/controllers/standalone_export_names.h"

#include "common/utils/bidi_text.h"
#include "services/language_service.h"

#include <QFileInfo>

namespace app::standalone::controllers {

namespace {

// Counted in UTF-16 units and without the extension, so the longest archive name is 120 + 4 = 124
// units.
constexpr qsizetype kMaxStemLength = 120;

bool isZipName(const QString& name)
{
    return name.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive);
}

// Text made up only of dots and spaces, such as ". .", moves begin up to the end and comes back
// empty; callers must handle that.
QString stripDotsAndSpaces(QString text)
{
    auto strip = [](QChar c) { return c == QLatin1Char('.') || c.isSpace(); };
    qsizetype begin = 0;
    while (begin < text.size() && strip(text.at(begin)))
        ++begin;
    qsizetype end = text.size();
    while (end > begin && strip(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString capStem(const QString& stem)
{
    if (stem.size() <= kMaxStemLength)
        return stem;
    // If unit 119 is the first half of a surrogate pair, the cut moves to 119 units and the whole
    // character goes.
    qsizetype length = kMaxStemLength;
    // Never cut a character in half.
    if (stem.at(length - 1).isHighSurrogate())
        --length;
    return stem.left(length);
}

} // namespace

QString safeSeriesExportFileName(const services::models::DisplaySet& series)
{
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");

    QString name = series.seriesDescription.trimmed();
    if (name.isEmpty()) {
        const QString number = series.seriesNumber.trimmed();
        if (!number.isEmpty())
            name = QStringLiteral("Series-%1").arg(number);
    }
    if (name.isEmpty())
        name = services::models::uidOfLibraryKey(series.seriesInstanceUid).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Series");

    // Forbidden characters turn into "_" while invisible ones vanish: "CT: a/b" becomes "CT_ a_b".
    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : name) {
        if (forbidden.contains(c))
            cleaned.append(QLatin1Char('_'));
        else if (c.category() != QChar::Other_Control && !velmora::text::isBidiControl(c))
            cleaned.append(c);
    }

    // A description that already ends in ".zip" keeps its own spelling: "Head.ZIP" splits into
    // "Head" and ".ZIP", so the extension is not doubled.
    QString extension = QStringLiteral(".zip");
    QString stem = cleaned;
    if (isZipName(cleaned)) {
        extension = cleaned.right(4);
        stem = cleaned.left(cleaned.size() - 4);
    }
    // Stripping first keeps leading dots from using up the length limit; stripping again removes a
    // dot or space that the cut left at the end.
    stem = stripDotsAndSpaces(capStem(stripDotsAndSpaces(stem)));
    // The earlier fallbacks can't catch this case: a description of "..." is not blank, but
    // nothing of it survives the stripping.
    if (stem.isEmpty())
        stem = QStringLiteral("Series");
    return stem + extension;
}

QString exportSeriesErrorText(int errorCode, const QString& errorDetail)
{
    auto& language = services::LanguageService::instance();
    // The order is the mapping: code n uses entry n - 1, so code 3 gives readDicomFileFailed. A
    // new code needs its entry at the matching place and a higher upper limit in the check below.
    static const char* const keys[] = {
        "dialog.exportSeries.error.invalidParameters",
        "dialog.exportSeries.error.zipCompressorInitFailed",
        "dialog.exportSeries.error.readDicomFileFailed",
        "dialog.exportSeries.error.compressDicomFileFailed",
        "dialog.exportSeries.error.writeZipFileFailed",
        "dialog.exportSeries.error.zip32LimitExceeded",
        "dialog.exportSeries.error.noExportableDicomFiles",
        "dialog.exportSeries.error.createZipFileFailed",
        "dialog.exportSeries.error.writeZipLocalHeaderFailed",
        "dialog.exportSeries.error.writeZipDescriptorFailed",
        "dialog.exportSeries.error.writeZipCentralDirectoryFailed",
        "dialog.exportSeries.error.saveZipFileFailed",
    };
    if (errorCode < 1 || errorCode > 12)
        return language.text(QStringLiteral("dialog.exportSeries.error.exportZipFailed"));
    const QString key = QString::fromLatin1(keys[errorCode - 1]);
    // Only these four texts are formatted with the detail; for other codes errorDetail is dropped.
    switch (errorCode) {
    case 3:
    case 4:
    case 8:
    case 12:
        return language.formatText(key, {errorDetail});
    default:
        return language.text(key);
    }
}

QString normalizeSnapshotSavePath(const QString& path)
{
    if (path.isEmpty())
        return path;
    // Whatever suffix is there counts, so "view.jpg" stays as typed.
    if (QFileInfo(path).suffix().isEmpty())
        return path + QStringLiteral(".png");
    return path;
}

QString snapshotFileName(bool mprArea, const QDateTime& when)
{
    // The stamp has no colons, which keeps it valid in file names, and resolves to one second: two
    // snapshots of a kind within the same second get the same name.
    const QString stamp = when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return mprArea ? QStringLiteral("dicom-mpr-snapshot-%1.png").arg(stamp)
                   : QStringLiteral("dicom-snapshot-%1.png").arg(stamp);
}

QString safeNiftiFileName(const QString& label)
{
    static const QChar invalidCharacters[] = {u'\\', u'/', u':', u'*', u'?', u'"', u'<', u'>', u'|'};
    // Bidi controls go before the trim, so that spaces they enclosed at either end are trimmed
    // too.
    QString name = velmora::text::withoutBidiControls(label).trimmed();
    if (name.isEmpty())
        name = services::LanguageService::instance().formatText(QStringLiteral("segmentation.naming.segmentation"), {1});
    for (const QChar c : invalidCharacters)
        name.replace(c, u'_');
    // Both endings need a test because "x.nii.gz" does not end in ".nii" and would otherwise
    // become "x.nii.gz.nii".
    if (!name.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive)
        && !name.endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive))
        name += QStringLiteral(".nii");
    return name;
}

} // namespace app::standalone::controllers
