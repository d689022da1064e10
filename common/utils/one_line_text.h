#pragma once

// Texts read from files (names, descriptions) may hold line breaks, tabs or other control
// characters; a label given "A\r\nB" shows two lines and is clipped in a one-line place. Such
// texts are shown as one line: every break or control character becomes a space, runs of
// blanks become one space, and the ends are trimmed.

#include <QChar>
#include <QString>

#include <algorithm>

namespace velmora::text {

inline bool breaksLine(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Control || c == QChar::LineSeparator
        || c == QChar::ParagraphSeparator;
}

// The text on one line. With maxLength > 0 a longer result keeps its first maxLength - 1
// characters (never half a surrogate pair) and ends with "…": a 64 KB value costs no more
// to lay out than a line's worth.
inline QString oneLine(const QString& text, qsizetype maxLength = 0)
{
    QString out;
    out.reserve(maxLength > 0 ? std::min(text.size(), maxLength) : text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (breaksLine(c)) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out.append(QLatin1Char(' '));
            pendingBlank = false;
        }
        out.append(c);
        if (maxLength > 0 && out.size() > maxLength)
            break;
    }
    if (maxLength > 0 && out.size() > maxLength) {
        qsizetype keep = std::max<qsizetype>(maxLength - 1, 0);
        if (keep > 0 && out.at(keep - 1).isHighSurrogate())
            --keep;
        out.truncate(keep);
        out.append(QChar(0x2026));
    }
    return out;
}

} // namespace velmora::text
