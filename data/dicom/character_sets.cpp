#include "data/dicom/character_sets.h"

#include <QByteArray>
#include <QDebug>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace data::dicom::characterSets {

namespace {

constexpr char kEscape = '\x1B';

// The graphic sets a value switches between. G0 sets hold the bytes 0x21-0x7E, G1 sets the bytes
// above 0x7F.
enum class Graphic : quint8 {
    None,     // G1 not designated: its bytes read as Latin-1
    Ascii,    // G0 ISO-IR 6; JIS X 0201 Roman reads the same (its yen sign stays the backslash
              // that separates values)
    Jis0208,  // G0, two bytes
    Jis0212,  // G0, two bytes
    Katakana, // G1, JIS X 0201
    Ksc5601,  // G1, two bytes
    Gb2312,   // G1, two bytes
    Latin1,
    Latin2,
    Latin3,
    Latin4,
    Cyrillic,
    Arabic,
    Greek,
    Hebrew,
    Latin5,
    Latin9,
    Thai,
};

// The iconv charset that reads a set's bytes, or null for Latin-1 (read without a converter).
// The Japanese sets go through EUC-JP: a G0 pair with its high bits set is an EUC-JP JIS X 0208
// character, with 0x8F before it a JIS X 0212 one, and 0x8E before a katakana byte is EUC-JP's.
const char* converterOf(Graphic set)
{
    switch (set) {
    case Graphic::Jis0208:
    case Graphic::Jis0212:
    case Graphic::Katakana:
        return "EUC-JP";
    case Graphic::Ksc5601:
        return "EUC-KR";
    case Graphic::Gb2312:
        return "GB2312";
    case Graphic::Latin2:
        return "ISO-8859-2";
    case Graphic::Latin3:
        return "ISO-8859-3";
    case Graphic::Latin4:
        return "ISO-8859-4";
    case Graphic::Cyrillic:
        return "ISO-8859-5";
    case Graphic::Arabic:
        return "ISO-8859-6";
    case Graphic::Greek:
        return "ISO-8859-7";
    case Graphic::Hebrew:
        return "ISO-8859-8";
    case Graphic::Latin5:
        return "ISO-8859-9";
    case Graphic::Latin9:
        return "ISO-8859-15";
    case Graphic::Thai:
        return "TIS-620";
    case Graphic::None:
    case Graphic::Ascii:
    case Graphic::Latin1:
        break;
    }
    return nullptr;
}

struct TermState {
    Graphic g0 = Graphic::Ascii;
    Graphic g1 = Graphic::None;
    const char* whole = nullptr; // a set without code extensions that reads the whole value
    bool known = true;
};

// The defined terms of the single-byte sets, each with its ISO 2022 form.
struct SingleByteTerm {
    const char* number;
    Graphic g1;
};
constexpr SingleByteTerm kSingleByteTerms[] = {
    {"100", Graphic::Latin1},   {"101", Graphic::Latin2}, {"109", Graphic::Latin3},   {"110", Graphic::Latin4},
    {"144", Graphic::Cyrillic}, {"127", Graphic::Arabic}, {"126", Graphic::Greek},    {"138", Graphic::Hebrew},
    {"148", Graphic::Latin5},   {"203", Graphic::Latin9}, {"166", Graphic::Thai},     {"13", Graphic::Katakana},
};

// "ISO_IR 100", "ISO 2022 IR 100", "iso-ir 100" and the like: upper case without spaces,
// underscores and hyphens.
QString compactTerm(const QString& term)
{
    QString compact;
    compact.reserve(term.size());
    for (const QChar c : term) {
        if (c != u' ' && c != u'_' && c != u'-' && c != QChar(0))
            compact.append(c.toUpper());
    }
    return compact;
}

TermState stateOfTerm(const QString& term)
{
    const QString compact = compactTerm(term);
    if (compact.isEmpty() || compact == QLatin1String("ISOIR6") || compact == QLatin1String("ISO2022IR6"))
        return {};
    if (compact == QLatin1String("ISOIR192"))
        return {Graphic::Ascii, Graphic::None, "UTF-8"};
    if (compact == QLatin1String("GB18030"))
        return {Graphic::Ascii, Graphic::None, "GB18030"};
    if (compact == QLatin1String("GBK"))
        return {Graphic::Ascii, Graphic::None, "GBK"};
    for (const SingleByteTerm& entry : kSingleByteTerms) {
        if (compact == QLatin1String("ISOIR") + QLatin1String(entry.number)
            || compact == QLatin1String("ISO2022IR") + QLatin1String(entry.number))
            return {Graphic::Ascii, entry.g1};
    }
    if (compact == QLatin1String("ISO2022IR87") || compact == QLatin1String("ISO2022IR159"))
        return {};
    if (compact == QLatin1String("ISO2022IR149"))
        return {Graphic::Ascii, Graphic::Ksc5601};
    if (compact == QLatin1String("ISO2022IR58"))
        return {Graphic::Ascii, Graphic::Gb2312};
    return {Graphic::Ascii, Graphic::None, nullptr, false};
}

// Each problem is logged once per process: every value of every file would repeat it.
void logOnce(const char* problem, const QString& detail)
{
    static QMutex mutex;
    static QSet<QString> logged;
    const QString key = QString::fromUtf8(problem) + detail;
    QMutexLocker locker(&mutex);
    if (logged.contains(key))
        return;
    logged.insert(key);
    qWarning().noquote() << problem << detail;
}

struct EscapeSequence {
    const char* bytes; // after ESC
    bool g0;
    Graphic set;
};
constexpr EscapeSequence kEscapeSequences[] = {
    {"(B", true, Graphic::Ascii},      {"(J", true, Graphic::Ascii},      {"$B", true, Graphic::Jis0208},
    {"$@", true, Graphic::Jis0208},    {"$(D", true, Graphic::Jis0212},   {")I", false, Graphic::Katakana},
    {"$)C", false, Graphic::Ksc5601},  {"$)A", false, Graphic::Gb2312},   {"-A", false, Graphic::Latin1},
    {"-B", false, Graphic::Latin2},    {"-C", false, Graphic::Latin3},    {"-D", false, Graphic::Latin4},
    {"-L", false, Graphic::Cyrillic},  {"-G", false, Graphic::Arabic},    {"-F", false, Graphic::Greek},
    {"-H", false, Graphic::Hebrew},    {"-M", false, Graphic::Latin5},    {"-b", false, Graphic::Latin9},
    {"-T", false, Graphic::Thai},
};

// The escape sequence starting at bytes[at] (an ESC), or null.
const EscapeSequence* escapeAt(const char* bytes, qsizetype length, qsizetype at)
{
    for (const EscapeSequence& sequence : kEscapeSequences) {
        const auto size = qsizetype(std::strlen(sequence.bytes));
        if (at + 1 + size <= length && std::memcmp(bytes + at + 1, sequence.bytes, size_t(size)) == 0)
            return &sequence;
    }
    return nullptr;
}

// The bytes read by glibc's iconv; a byte the set cannot read becomes U+FFFD.
QString convert(const char* name, const char* bytes, qsizetype length)
{
    if (std::strcmp(name, "UTF-8") == 0)
        return QString::fromUtf8(bytes, length);
    const iconv_t converter = iconv_open("UTF-8", name);
    if (converter == iconv_t(-1)) {
        logOnce("系统缺少字符集转换，按 Latin-1 解码", QStringLiteral("charset=") + QLatin1String(name));
        return QString::fromLatin1(bytes, length);
    }
    QByteArray out(length * 4 + 16, Qt::Uninitialized);
    char* in = const_cast<char*>(bytes); // iconv never writes its input
    size_t inLeft = size_t(length);
    char* to = out.data();
    size_t toLeft = size_t(out.size());
    const auto grow = [&] {
        const qsizetype used = to - out.data();
        out.resize(out.size() * 2);
        to = out.data() + used;
        toLeft = size_t(out.size() - used);
    };
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &to, &toLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            grow();
            continue;
        }
        // EILSEQ or EINVAL: a byte that starts no character of the set (or a cut one)
        if (toLeft < 3)
            grow();
        std::memcpy(to, "\xEF\xBF\xBD", 3);
        to += 3;
        toLeft -= 3;
        ++in;
        --inLeft;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(converter);
    return QString::fromUtf8(out.constData(), to - out.data());
}

// Collects the bytes of consecutive characters read by one converter and decodes each run whole.
class Runs {
public:
    void add(Graphic set, const char* bytes, qsizetype count)
    {
        const char* name = converterOf(set);
        if (!pending.isEmpty() && name != current)
            flush();
        current = name;
        pending.append(bytes, count);
    }

    // A byte no set reads, such as the ESC of a broken escape sequence.
    void addReplacement()
    {
        flush();
        text += QChar::ReplacementCharacter;
    }

    QString finish()
    {
        flush();
        return text;
    }

private:
    void flush()
    {
        if (pending.isEmpty())
            return;
        text += current ? convert(current, pending.constData(), pending.size()) : QString::fromLatin1(pending);
        pending.clear();
    }

    const char* current = nullptr;
    QByteArray pending;
    QString text;
};

bool isDelimiter(char byte, TextKind kind)
{
    switch (byte) {
    case '\r':
    case '\n':
    case '\f':
    case '\t':
        return true;
    case '\\':
        return kind != TextKind::SingleValued;
    case '^':
    case '=':
        return kind == TextKind::PersonName;
    default:
        return false;
    }
}

bool isG0Byte(char byte)
{
    return byte >= 0x21 && byte <= 0x7E;
}

// ISO 2022: escape sequences designate G0 and G1 anywhere in the value (whichever terms the
// attribute lists); the delimiters of the kind return both to the first term's sets.
QString decodeIso2022(const char* bytes, qsizetype length, const TermState& initial, TextKind kind)
{
    Graphic g0 = initial.g0;
    Graphic g1 = initial.g1;
    Runs runs;
    qsizetype i = 0;
    while (i < length) {
        const char byte = bytes[i];
        if (byte == kEscape) {
            if (const EscapeSequence* sequence = escapeAt(bytes, length, i)) {
                (sequence->g0 ? g0 : g1) = sequence->set;
                i += 1 + qsizetype(std::strlen(sequence->bytes));
                continue;
            }
            // Cut or unknown: the sets stay as they are, and the bytes after the ESC read as text.
            runs.addReplacement();
            ++i;
            continue;
        }
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x80) {
            const bool doubleByte = g0 == Graphic::Jis0208 || g0 == Graphic::Jis0212;
            if (doubleByte && isG0Byte(byte) && i + 1 < length && isG0Byte(bytes[i + 1])) {
                const char pair[3] = {'\x8F', char(unit | 0x80), char(static_cast<unsigned char>(bytes[i + 1]) | 0x80)};
                if (g0 == Graphic::Jis0212)
                    runs.add(g0, pair, 3);
                else
                    runs.add(g0, pair + 1, 2);
                i += 2;
                continue;
            }
            runs.add(Graphic::Ascii, &byte, 1);
            if (isDelimiter(byte, kind)) {
                g0 = initial.g0;
                g1 = initial.g1;
            }
            ++i;
            continue;
        }
        if (g1 == Graphic::Katakana) {
            const char katakana[2] = {'\x8E', byte};
            runs.add(g1, katakana, 2);
            ++i;
        } else if ((g1 == Graphic::Ksc5601 || g1 == Graphic::Gb2312) && i + 1 < length
                   && static_cast<unsigned char>(bytes[i + 1]) >= 0x80) {
            runs.add(g1, bytes + i, 2);
            i += 2;
        } else {
            runs.add(g1, &byte, 1);
            ++i;
        }
    }
    return runs.finish();
}

} // namespace

bool isPlainAscii(const char* bytes, qsizetype length)
{
    for (qsizetype i = 0; i < length; ++i) {
        const auto unit = static_cast<unsigned char>(bytes[i]);
        if (unit >= 0x80 || unit == 0x1B)
            return false;
    }
    return true;
}

QString decode(const char* bytes, qsizetype length, const QString& characterSet, TextKind kind)
{
    if (!bytes || length <= 0)
        return QString();
    const QStringList terms = characterSet.split(QLatin1Char('\\'));
    TermState initial;
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const TermState state = stateOfTerm(terms.at(i));
        if (!state.known)
            logOnce("未知的 DICOM 字符集，按 Latin-1 解码", QStringLiteral("term=") + terms.at(i).trimmed());
        if (i == 0)
            initial = state;
    }
    // UTF-8, GB18030 and GBK take no code extensions: the first term reads the whole value.
    // An ESC there starts no code extension: it is a bad byte like any other.
    if (initial.whole)
        return convert(initial.whole, bytes, length).replace(QChar(kEscape), QChar::ReplacementCharacter);
    if (isPlainAscii(bytes, length))
        return QString::fromLatin1(bytes, length);
    return decodeIso2022(bytes, length, initial, kind);
}

} // namespace data::dicom::characterSets
