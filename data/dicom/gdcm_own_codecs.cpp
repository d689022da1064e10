#include "data/dicom/gdcm_own_codecs.h"

#include "data/dicom/byte_stream_buffer.h"

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmImage.h>
#include <gdcmImageHelper.h>
#include <gdcmJPEGCodec.h>
#include <gdcmPVRGCodec.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <exception>
#include <istream>

namespace data::dicom {

namespace {

// Bitmap::TryJPEGCodec is the JPEG step of GetBuffer; the step after it is the outside program.
class JpegStep : public gdcm::Image {
public:
    static bool run(const gdcm::Bitmap& bitmap, char* buffer)
    {
        // Named through this class, the protected member may be called on any bitmap.
        const auto tryJpeg = &JpegStep::TryJPEGCodec;
        bool lossy = false;
        return (bitmap.*tryJpeg)(buffer, lossy);
    }
};

} // namespace

bool hasOutsideDecoderFallback(const gdcm::TransferSyntax& syntax)
{
    return gdcm::PVRGCodec().CanDecode(syntax);
}

bool getBufferWithOwnCodecs(const gdcm::Image& image, char* buffer)
{
    if (hasOutsideDecoderFallback(image.GetTransferSyntax()))
        return JpegStep::run(image, buffer);
    return image.GetBuffer(buffer);
}

bool imageReadStaysOnOwnCodecs(const gdcm::File& file)
{
    if (!hasOutsideDecoderFallback(file.GetHeader().GetDataSetTransferSyntax()))
        return true;
    const gdcm::DataSet& dataSet = file.GetDataSet();
    const gdcm::Tag pixelData(0x7fe0, 0x0010);
    if (!dataSet.FindDataElement(pixelData))
        return true;
    // The outside program's codec gives up on pixel data without fragments before it looks for
    // the program; the reader's lossy flag reads the header of the first fragment with the JPEG
    // codec and calls that codec only when the header does not read.
    const gdcm::SequenceOfFragments* fragments = dataSet.GetDataElement(pixelData).GetSequenceOfFragments();
    if (!fragments)
        return true;
    if (fragments->GetNumberOfFragments() == 0)
        return false;
    const gdcm::ByteValue* first = fragments->GetFragment(0).GetByteValue();
    if (!first || !first->GetPointer() || first->GetLength() == 0)
        return false;
    try {
        gdcm::JPEGCodec codec;
        codec.SetPixelFormat(gdcm::ImageHelper::GetPixelFormatValue(file));
        ByteStreamBuffer bytes(first->GetPointer(), qsizetype(first->GetLength()));
        std::istream in(&bytes);
        gdcm::TransferSyntax read;
        return codec.GetHeaderInfo(in, read);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace data::dicom
