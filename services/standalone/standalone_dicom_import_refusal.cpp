// The user's words for why a file was refused, read from the developer's reason the file check
// and the reader give.

#include "services/standalone/standalone_dicom_import_service.h"

#include <QString>

#include <utility>

namespace services::standalone {

// Scans a fixed phrase table from the top and returns the class of the first phrase the reason
// contains. The order decides, so a new phrase belongs above any broader one that could match the
// same text. For example, "JPEG frame cut short" holds both "cut short" and "jpeg" and gives
// CutShort, the higher row; "element with an odd length" gives OddLength, not Structure. The
// reasons are worded elsewhere, so rewording one there can change its class here without any
// error.
StandaloneDicomRefusal refusalOfReason(const QString& reason)
{
    using R = StandaloneDicomRefusal;
    // First match wins: the specific faults come before the words they share with others ("JPEG
    // stream ends ..." is a damaged frame, "... runs past the end of the file" a cut file).
    static const std::pair<QLatin1String, R> kPhrases[] = {
        {QLatin1String("odd length"), R::OddLength},
        {QLatin1String("would take"), R::TooLarge},
        {QLatin1String("is too large"), R::TooLarge},
        {QLatin1String("inflates past"), R::TooLarge},
        {QLatin1String("past the end of the file"), R::CutShort},
        {QLatin1String("past the end of its data"), R::CutShort},
        {QLatin1String("cut short"), R::CutShort},
        {QLatin1String("cut at offset"), R::CutShort},
        {QLatin1String("truncated"), R::CutShort},
        {QLatin1String("too short"), R::CutShort},
        {QLatin1String("nothing after the preamble"), R::CutShort},
        {QLatin1String("number of frames"), R::FrameCount},
        {QLatin1String("pixel data holds"), R::FrameCount},
        {QLatin1String("transfer syntax"), R::TransferSyntax},
        {QLatin1String("implicit vr big endian"), R::TransferSyntax},
        {QLatin1String("jpeg"), R::DamagedFrames},
        {QLatin1String("jp2"), R::DamagedFrames},
        {QLatin1String("rle "), R::DamagedFrames},
        {QLatin1String("compressed"), R::DamagedFrames},
        {QLatin1String("fragment"), R::DamagedFrames},
        {QLatin1String("code stream"), R::DamagedFrames},
        {QLatin1String("end-of-image"), R::DamagedFrames},
        {QLatin1String("encapsulated pixel data"), R::DamagedFrames},
        {QLatin1String("not a dicom file"), R::NotDicomFile},
        {QLatin1String("empty file"), R::NotDicomFile},
        {QLatin1String("no data set"), R::NotDicomFile},
        {QLatin1String("samples per pixel"), R::ImageFormat},
        {QLatin1String("bits allocated"), R::ImageFormat},
        {QLatin1String("bits stored"), R::ImageFormat},
        {QLatin1String("high bit"), R::ImageFormat},
        {QLatin1String("photometric"), R::ImageFormat},
        {QLatin1String("planar configuration"), R::ImageFormat},
        {QLatin1String("palette"), R::ImageFormat},
        {QLatin1String("rows and columns"), R::ImageFormat},
        {QLatin1String("dimensions"), R::ImageFormat},
        {QLatin1String("element"), R::Structure},
        {QLatin1String("item"), R::Structure},
        {QLatin1String("sequence"), R::Structure},
        {QLatin1String("delimiter"), R::Structure},
        {QLatin1String("file meta information"), R::Structure},
        {QLatin1String("undefined length"), R::Structure},
        {QLatin1String("deflated data set"), R::Structure},
    };
    // A phrase matches anywhere, also inside a longer word: "item" is found in "items". The
    // trailing space in "rle " means that "rle" at the very end of a reason, or before a comma,
    // does not match.
    for (const auto& [phrase, refusal] : kPhrases) {
        // Ignoring case lets the lower-case rows match reasons that write "JPEG" or "Transfer
        // Syntax".
        if (reason.contains(phrase, Qt::CaseInsensitive))
            return refusal;
    }
    // An empty reason ends here too, as it contains none of the phrases.
    return R::Unknown;
}

} // namespace services::standalone
