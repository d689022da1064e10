#pragma once

#include <QList>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <gdcmByteValue.h>
#include <gdcmDataSet.h>
#include <gdcmTag.h>
#include <gdcmVR.h>

#include <optional>

// Readers that turn attributes of a parsed GDCM data set into Qt values. They
// answer with nothing (empty text or list, empty optional, null) instead of
// failing. Tag texts are "GGGGEEEE" or "(GGGG,EEEE)" with optional parentheses.
namespace data::dicom::tagRead {

// The one process-wide recursive mutex behind every data-set read below. GDCM's
// reference counts are not atomic, so anything else that walks a shared data set
// (copies it, takes sequence values, iterates it) takes this mutex too, e.g.
// QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
QRecursiveMutex& gdcmDataSetReadMutex();

std::optional<gdcm::Tag> parseTag(const QString& tagText);
// Leading number of the text, the rest ignored ("12abc" gives 12).
std::optional<double> parseNumberLikeJs(const QString& text);
// Backslash-separated values, trimmed, empty ones dropped.
QStringList splitDicomMultiValue(const QString& text);
// The data set's Specific Character Set (0008,0005) as one text: trailing NULs and white space
// removed, upper case, values still separated by backslashes; empty when it has none.
QString specificCharacterSet(const gdcm::DataSet& dataSet);
// Text bytes decoded by a Specific Character Set (as specificCharacterSet gives it, or the one a
// sequence item inherits) with the delimiters of the VR: every single-byte set, ISO 2022 with
// code extensions, GB18030, GBK and UTF-8; person names component group by component group.
// Trailing NULs and surrounding white space removed; every control character the VR may not hold
// (C0, DEL and C1, but tab, line feed, form feed and carriage return in LT, ST and UT) becomes U+FFFD.
// Values of binary VRs (OB, UN, US...) keep their bytes' characters, only their padding removed.
QString decodeTextBytes(const char* bytes, qsizetype length, const QString& characterSet, const gdcm::VR& vr);
// The value decoded by the data set's own Specific Character Set; without a VR the value is read
// as a multi-valued text.
QString decodeTextByteValue(const gdcm::DataSet& dataSet, const gdcm::ByteValue& value);
QString decodeTextByteValue(const gdcm::DataSet& dataSet, const gdcm::ByteValue& value, const gdcm::VR& vr);

QString readTagRawString(const gdcm::DataSet& dataSet, const QString& tag);
QString readTagRawString(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element);

QStringList readTagStringValues(const gdcm::DataSet& dataSet, const QString& tag);
QStringList readTagStringValues(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element);

std::optional<QString> readTagStringValue(const gdcm::DataSet& dataSet, const QString& tag, int index);
std::optional<QString> readTagStringValue(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element,
                                          int index);

std::optional<double> readTagNumberValue(const gdcm::DataSet& dataSet, const QString& tag, int index);
std::optional<double> readTagNumberValue(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element,
                                         int index);

// All values as doubles, or nothing when fewer than minimumCount (any count when
// minimumCount <= 0) or when any value is not a number.
std::optional<QList<QVariant>> readTagNumberValues(const gdcm::DataSet& dataSet, const QString& tag, int minimumCount);
std::optional<QList<QVariant>> readTagNumberValues(const gdcm::DataSet& dataSet, unsigned short group,
                                                   unsigned short element, int minimumCount);

// Nested data set of item itemNumber (from 1). It belongs to dataSet and stays
// valid while dataSet lives unchanged. Null for a missing item, and for a
// sequence GDCM kept as raw bytes (its parsed items would not outlive the call).
const gdcm::DataSet* readSequenceItemDataSet(const gdcm::DataSet& dataSet, const QString& tag, int itemNumber);
const gdcm::DataSet* readFirstSequenceItemDataSet(const gdcm::DataSet& dataSet, const QString& tag);
const gdcm::DataSet* readFirstSequenceItemDataSet(const gdcm::DataSet& dataSet, unsigned short group,
                                                  unsigned short element);

} // namespace data::dicom::tagRead
