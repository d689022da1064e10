#pragma once

// What a person reads in a label or a tool tip: markup rendered the way Qt renders it.

#include <QLabel>
#include <QTextDocument>

namespace velmora::test {

inline QString renderedAsQtWould(const QString& text, Qt::TextFormat format)
{
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

inline QString shownText(const QLabel* label)
{
    return renderedAsQtWould(label->text(), label->textFormat());
}

// Tool tips always go through Qt's automatic detection.
inline QString shownToolTip(const QWidget* widget)
{
    return renderedAsQtWould(widget->toolTip(), Qt::AutoText);
}

} // namespace velmora::test
