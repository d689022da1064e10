#include "data/dicom/wadouri/jpeg_stream_check.h"

#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h uses FILE and size_t without including their headers

#include <jerror.h>
#include <jpeglib.h>

namespace data::dicom::wadouri::jpeg_stream_check {

namespace {

const JOCTET kFakeEndOfImage[2] = {0xFF, JPEG_EOI};
const JOCTET kStartOfImage[2] = {0xFF, 0xD8};

// libjpeg's input: the fragments' bytes one after another, read where GDCM keeps them.
struct FragmentSource {
    jpeg_source_mgr pub; // first, so libjpeg's pointer to it is a pointer to this
    const gdcm::SequenceOfFragments* fragments = nullptr;
    size_t next = 0;       // the fragment whose bytes follow those in the buffer
    size_t nextOffset = 0; // where in it they begin
};

FragmentSource& sourceOf(j_decompress_ptr cinfo)
{
    return *reinterpret_cast<FragmentSource*>(cinfo->src);
}

const gdcm::ByteValue* bytesOf(const gdcm::SequenceOfFragments& fragments, size_t index)
{
    const gdcm::ByteValue* bytes = fragments.GetFragment(index).GetByteValue();
    return bytes && bytes->GetPointer() ? bytes : nullptr;
}

bool nextBuffer(FragmentSource& source)
{
    while (source.next < source.fragments->GetNumberOfFragments()) {
        const gdcm::ByteValue* bytes = bytesOf(*source.fragments, source.next);
        const size_t offset = source.nextOffset;
        ++source.next;
        source.nextOffset = 0;
        if (bytes && bytes->GetLength() > offset) {
            source.pub.next_input_byte = reinterpret_cast<const JOCTET*>(bytes->GetPointer()) + offset;
            source.pub.bytes_in_buffer = bytes->GetLength() - offset;
            return true;
        }
    }
    return false;
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// At the end of the last fragment: libjpeg's own answer to a file that ends early, a warning and
// an end of image in place of the missing bytes.
boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    FragmentSource& source = sourceOf(cinfo);
    if (nextBuffer(source))
        return TRUE;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source.pub.next_input_byte = kFakeEndOfImage;
    source.pub.bytes_in_buffer = sizeof(kFakeEndOfImage);
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    FragmentSource& source = sourceOf(cinfo);
    while (count > long(source.pub.bytes_in_buffer)) {
        count -= long(source.pub.bytes_in_buffer);
        fillInputBuffer(cinfo);
    }
    if (count > 0) {
        source.pub.next_input_byte += count;
        source.pub.bytes_in_buffer -= size_t(count);
    }
}

// Moves the source to the next start of image, past the padding after the last stream; false
// when none follows.
bool toNextStream(FragmentSource& source)
{
    for (;;) {
        while (source.pub.bytes_in_buffer >= 2) {
            if (source.pub.next_input_byte[0] == 0xFF && source.pub.next_input_byte[1] == 0xD8)
                return true;
            ++source.pub.next_input_byte;
            --source.pub.bytes_in_buffer;
        }
        // A marker split between two fragments.
        if (source.pub.bytes_in_buffer == 1 && source.pub.next_input_byte[0] == 0xFF
            && source.next < source.fragments->GetNumberOfFragments()) {
            const gdcm::ByteValue* bytes = bytesOf(*source.fragments, source.next);
            if (bytes && bytes->GetLength() > source.nextOffset
                && static_cast<unsigned char>(bytes->GetPointer()[source.nextOffset]) == 0xD8) {
                ++source.nextOffset;
                source.pub.next_input_byte = kStartOfImage;
                source.pub.bytes_in_buffer = sizeof(kStartOfImage);
                return true;
            }
        }
        if (!nextBuffer(source))
            return false;
    }
}

// What libjpeg says while it reads one stream. The warnings counted are those of image data that
// is missing or cannot be read; others (bytes between segments, odd scan parameters) leave the
// image whole.
struct Judge {
    jpeg_error_mgr pub; // first, as with the source
    std::jmp_buf jump;
    bool broken = false;
    char reason[JMSG_LENGTH_MAX] = {};
};

Judge& judgeOf(j_common_ptr cinfo)
{
    return *reinterpret_cast<Judge*>(cinfo->err);
}

void errorExit(j_common_ptr cinfo)
{
    std::longjmp(judgeOf(cinfo).jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace messages
    Judge& judge = judgeOf(cinfo);
    ++judge.pub.num_warnings;
    switch (judge.pub.msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_JPEG_EOF:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
        if (!judge.broken)
            judge.pub.format_message(cinfo, judge.reason);
        judge.broken = true;
        break;
    default:
        break;
    }
}

void outputMessage(j_common_ptr) {}

enum class Read { Whole, Broken, Undecided };

// One stream, header to end of image, decoded at an eighth of its size: every block's data is
// still read, but only its mean becomes a pixel. A function of its own, with no local state, for
// the jump back from libjpeg's errors.
Read readOneStream(j_decompress_ptr cinfo, Judge& judge, const unsigned* dimensions)
{
    if (setjmp(judge.jump))
        return Read::Undecided; // an error GDCM meets too, or samples libjpeg-turbo does not take
    jpeg_read_header(cinfo, TRUE);
    // A multi-scan stream keeps all its coefficients: only at the frame size the data set gives.
    if (cinfo->image_width != dimensions[0] || cinfo->image_height != dimensions[1])
        return Read::Undecided;
    cinfo->scale_num = 1;
    cinfo->scale_denom = 8;
    cinfo->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(cinfo);
    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * JDIMENSION(cinfo->output_components), 1);
    while (cinfo->output_scanline < cinfo->output_height && !judge.broken)
        jpeg_read_scanlines(cinfo, row, 1);
    if (judge.broken)
        return Read::Broken;
    jpeg_finish_decompress(cinfo); // reads on to the end of image
    return judge.broken ? Read::Broken : Read::Whole;
}

bool isLossyJpeg(const gdcm::TransferSyntax& syntax)
{
    return syntax == gdcm::TransferSyntax::JPEGBaselineProcess1 || syntax == gdcm::TransferSyntax::JPEGExtendedProcess2_4;
}

} // namespace

std::optional<QString> brokenStream(const gdcm::Image& image)
{
    if (!isLossyJpeg(image.GetTransferSyntax()) || image.GetPixelFormat().GetBitsAllocated() != 8)
        return std::nullopt;
    const gdcm::SequenceOfFragments* fragments = image.GetDataElement().GetSequenceOfFragments();
    if (!fragments || fragments->GetNumberOfFragments() == 0)
        return std::nullopt;

    FragmentSource source;
    source.fragments = fragments;
    source.pub.next_input_byte = nullptr;
    source.pub.bytes_in_buffer = 0;
    source.pub.init_source = initSource;
    source.pub.fill_input_buffer = fillInputBuffer;
    source.pub.skip_input_data = skipInputData;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = termSource;

    Judge judge;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&judge.pub);
    judge.pub.error_exit = errorExit;
    judge.pub.emit_message = emitMessage;
    judge.pub.output_message = outputMessage;
    jpeg_create_decompress(&cinfo);
    cinfo.src = &source.pub;

    std::optional<QString> broken;
    int frame = 0;
    while (toNextStream(source)) {
        ++frame;
        const Read read = readOneStream(&cinfo, judge, image.GetDimensions());
        if (read == Read::Broken)
            broken = QStringLiteral("JPEG frame %1 is cut short or corrupt (%2)").arg(frame).arg(QString::fromLatin1(judge.reason));
        if (read != Read::Whole)
            break;
    }
    jpeg_destroy_decompress(&cinfo);
    return broken;
}

} // namespace data::dicom::wadouri::jpeg_stream_check
