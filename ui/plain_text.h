#pragma once

#include "common/utils/bidi_text.h"

#include <QString>

namespace standalone::ui {

// A tool tip that shows outside text (patient, study or series texts) as it stands. Qt
// renders a tool tip as HTML whenever it looks like markup, so "<img src=...>" in a
// series description would load a local file; the escaped text inside a paragraph that
// keeps white space reads back literally. Bidi controls in it are isolated, as on the labels.
inline QString plainTextToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(velmora::text::bidiIsolated(text).toHtmlEscaped());
}

} // namespace standalone::ui
