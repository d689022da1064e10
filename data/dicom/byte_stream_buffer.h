#pragma once

#include <QByteArray>

#include <ios>
#include <streambuf>

namespace data::dicom {

// A view of bytes already in memory as an input stream, so GDCM parses them without
// opening the file again or copying them. The bytes must outlive the stream.
class ByteStreamBuffer : public std::streambuf {
public:
    ByteStreamBuffer(const char* data, qsizetype size)
    {
        char* begin = const_cast<char*>(data);
        setg(begin, begin, begin + size);
    }
    explicit ByteStreamBuffer(const QByteArray& bytes) : ByteStreamBuffer(bytes.constData(), bytes.size()) {}

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const off_type size = egptr() - eback();
        off_type base = 0;
        if (direction == std::ios_base::cur)
            base = gptr() - eback();
        else if (direction == std::ios_base::end)
            base = size;
        const off_type position = base + offset;
        if (position < 0 || position > size)
            return pos_type(off_type(-1));
        setg(eback(), eback() + position, egptr());
        return pos_type(position);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

} // namespace data::dicom
