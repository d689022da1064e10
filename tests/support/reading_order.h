#pragma once

// How a person reads a shown text that may hold Unicode bidi controls: Qt lays it out on one
// line, and the text reads in its stored order when every character lies right of the one before.

#include <QChar>
#include <QFont>
#include <QString>
#include <QTextLayout>

namespace velmora::test {

// Embeddings, overrides, isolates and the directional marks.
inline bool isBidiFormatCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// The text without the isolates (U+2066..U+2069) a display may wrap around it.
inline QString withoutIsolates(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x2066 || c.unicode() > 0x2069)
            out.append(c);
    }
    return out;
}

inline bool readsInStoredOrder(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    qreal previous = -1;
    for (int i = 0; i < text.size(); ++i) {
        if (isBidiFormatCharacter(text.at(i)))
            continue;
        const qreal x = line.cursorToX(i);
        if (x <= previous)
            return false;
        previous = x;
    }
    return true;
}

} // namespace velmora::test
