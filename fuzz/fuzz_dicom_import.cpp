// libFuzzer target: bytes go through what the import does with one file before it copies it: the
// structural check, the header read with GDCM's image reader (or the whole read where that stops
// short), the storage-class decision and the row extraction.
#include "services/standalone/standalone_dicom_instance_read.h"

#include <gdcmTrace.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetError(false);
    // The import logs every refused file; here that is only noise.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    services::standalone::DicomInstanceReadFailure failure;
    // The import catches what escapes a reader thread and counts the file unreadable; only aborts
    // and sanitizer reports are findings here.
    try {
        const auto record = services::standalone::readDicomInstanceRecord(bytes, QStringLiteral("fuzz.dcm"), failure);
        if (record && record->numberOfFrames < 1)
            __builtin_trap();
        if (!record && failure.reason.isEmpty())
            __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
