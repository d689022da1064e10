// libFuzzer target: bytes go through the structural check and, when it lets them
// pass, through the GDCM read and decode path the viewer uses (its image reader, a copy
// of the data set, GetBuffer) and the sequence reads the tag readers make.
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/gdcm_own_codecs.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/wadouri/decoded_pixels.h"
#include "data/dicom/codecs/jpeg_frames.h"

#include <gdcmDataSet.h>
#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmImage.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

void readSequences(const gdcm::DataSet& ds, int depth)
{
    if (depth > data::dicom::kMaxDicomSequenceDepth)
        return;
    const gdcm::Dict& dict = gdcm::Global::GetInstance().GetDicts().GetPublicDict();
    for (const gdcm::DataElement& de : ds.GetDES()) {
        if (de.IsEmpty())
            continue;
        const gdcm::VR vr = de.GetVR();
        const bool sequence = vr == gdcm::VR::SQ
            || ((vr == gdcm::VR::INVALID || vr == gdcm::VR::UN) && dict.GetDictEntry(de.GetTag()).GetVR() == gdcm::VR::SQ)
            || dynamic_cast<const gdcm::SequenceOfItems*>(&de.GetValue()) != nullptr;
        if (!sequence)
            continue;
        gdcm::SmartPointer<gdcm::SequenceOfItems> sq = de.GetValueAsSQ();
        if (!sq)
            continue;
        for (gdcm::SequenceOfItems::SizeType i = 1; i <= sq->GetNumberOfItems(); ++i)
            readSequences(sq->GetItem(i).GetNestedDataSet(), depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetError(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // GDCM is given the bytes the viewer gives it: a data set without file meta information behind
    // one made for it, odd values inside items padded.
    QByteArray holder;
    const data::dicom::GdcmReadableBytes readable =
        data::dicom::gdcmReadableBytes(QByteArrayView(data, qsizetype(size)), holder);
    data = reinterpret_cast<const uint8_t*>(readable.bytes.data());
    size = size_t(readable.bytes.size());
    const data::dicom::DicomFileCheckResult& checked = readable.check;
    if (!checked.ok)
        return 0;
    // The viewer catches what GDCM throws (std::length_error, gdcm::Exception) and reports
    // a failed read or decode; only aborts and sanitizer reports are findings here.
    try {
        // As the viewer does, GDCM is given the data set without the zero padding after it.
        const size_t end = checked.dataSetEnd >= 0 ? std::min(size, size_t(checked.dataSetEnd)) : size;
        std::istringstream stream(std::string(reinterpret_cast<const char*>(data), end));
        data::dicom::PaletteHidingImageReader reader;
        reader.setBrokenFrames(data::dicom::brokenFrameNumbers(checked));
        reader.SetStream(stream);
        if (!reader.Read())
            return 0;
        const gdcm::DataSet copy = reader.GetFile().GetDataSet();
        (void)gdcm::TransferSyntax::GetTSString(reader.GetFile().GetHeader().GetDataSetTransferSyntax());
        readSequences(copy, 0);
        const gdcm::Image& image = reader.GetImage();
        // Layouts the viewer decodes itself never reach GDCM's decoder.
        namespace pixels = data::dicom::wadouri::decoded_pixels;
        const char* ts = gdcm::TransferSyntax::GetTSString(reader.GetFile().GetHeader().GetDataSetTransferSyntax());
        const pixels::PixelLayout layout = pixels::readPixelLayout(copy, QString::fromLatin1(ts ? ts : ""));
        if (layout.rows > 0 && layout.columns > 0
            && qint64(layout.rows) * layout.columns * layout.frames * layout.samples <= 64ll * 1024 * 1024) {
            if (std::optional<QByteArray> own = pixels::decodeWithoutGdcm(copy, layout))
                return 0;
        }
        if (!data::dicom::checkGdcmImageBeforeDecode(image).ok)
            return 0;
        const unsigned long length = image.GetBufferLength();
        // Buffers up to the product's cap are legitimate; filling gigabytes only slows fuzzing down.
        if (length == 0 || length > 256ul * 1024 * 1024)
            return 0;
        std::vector<char> buffer(length);
        // JPEG lossless and JPEG-LS go to GDCM's codecs directly first, as in the viewer.
        namespace jpeg_frames = data::dicom::codecs::jpeg_frames;
        if (!jpeg_frames::decodeInto(image, buffer.data(), length) && !jpeg_frames::decidesAlone(image))
            (void)data::dicom::getBufferWithOwnCodecs(image, buffer.data());
        QByteArray repaired(buffer.data(), qsizetype(buffer.size()));
        pixels::repairGdcmBuffer(repaired, layout);
    } catch (const std::exception&) {
    }
    return 0;
}
