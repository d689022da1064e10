#pragma once

// Text from DICOM files may carry Unicode bidi controls (U+202E RIGHT-TO-LEFT OVERRIDE and
// kin) that reverse what is shown around them: "\u202Egpj.zip" reads as "piz.jpg". Such text
// is shown with the controls dropped and, when it still holds right-to-left text, inside a
// first-strong isolate, so it can reorder neither itself nor its neighbours; file names
// drop the controls. Text painted alone on a line of its own goes without the isolate characters,
// in the direction the isolate would give it (firstStrongDirection): with a font that lacks them,
// Qt takes them from a fallback font, and a fallback with a taller line (Noto Sans Mono, for one)
// moves the text off its place.

#include <QChar>
#include <QtCore/qnamespace.h>
#include <QString>

namespace velmora::text {

// The explicit embedding, override and isolate controls and the three directional marks.
inline bool isBidiControl(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

inline QString withoutBidiControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!isBidiControl(c))
            out.append(c);
    }
    return out;
}

// The text as a label shows it: without bidi controls, and between U+2068 FIRST STRONG
// ISOLATE and U+2069 POP DIRECTIONAL ISOLATE when it held a control or right-to-left text.
// Plain left-to-right text comes back unchanged.
inline QString bidiIsolated(const QString& text)
{
    bool isolate = false;
    for (const QChar c : text) {
        const QChar::Direction direction = c.direction();
        if (isBidiControl(c) || direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirAN) {
            isolate = true;
            break;
        }
    }
    if (!isolate)
        return text;
    const QString stripped = withoutBidiControls(text);
    if (stripped.isEmpty())
        return stripped;
    return QChar(0x2068) + stripped + QChar(0x2069);
}

// The direction a first-strong isolate would give the text: right to left when its first
// strong character is, else left to right.
inline Qt::LayoutDirection firstStrongDirection(const QString& text)
{
    return text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

} // namespace velmora::text
