#pragma once

// What a DICOM object that brings no image holds, told by its SOP Class UID, so that a
// structured report or an RT plan is reported as what it is instead of as a broken file.

#include <QString>

#include <optional>

namespace gdcm {
class File;
}

namespace data::dicom {

enum class NonImageKind {
    StructuredReport,
    KeyObjectSelection,
    PresentationState,
    Waveform,
    RtPlan,
    RtStructureSet,
    RtTreatmentRecord,
    EncapsulatedDocument,
    RawData,
    Registration,
    SurfaceSegmentation,
    Spectroscopy,
    Directory,
    ImageWithoutPixelData, // an image storage class whose file carries no pixel data
    Other,
};

// The kind of a storage class the viewer shows no image for; Other for any class not listed.
NonImageKind nonImageKindOfSopClass(const QString& sopClassUid);

// Short English name ("structured report"), for logs and developer texts.
QString nonImageKindName(NonImageKind kind);

// "structured report: no image to show (SOP Class UID ...)", for logs and developer texts.
QString noImageReason(NonImageKind kind, const QString& sopClassUid);

// The SOP Class UID of a parsed file: its data set's, else the one its file meta names.
QString fileSopClassUid(const gdcm::File& file);

// What a parsed file holds instead of an image: the kind of its class where GDCM would not read
// it as an image, ImageWithoutPixelData for an image class without Pixel Data; nothing for a file
// with an image, or an empty one.
std::optional<NonImageKind> fileNonImageKind(const gdcm::File& file);

// The SOP Class UID to name a DICOMDIR by: the file meta's Media Storage SOP Class UID when it is
// the directory's, or, for a file named DICOMDIR whose meta names no other class, that
// class or an empty text. Nothing for any other file.
std::optional<QString> directorySopClassUid(const QString& metaSopClassUid, const QString& path);

// Its translation key ("dialog.message.objectKind.structuredReport").
QString nonImageKindTextKey(NonImageKind kind);

} // namespace data::dicom
