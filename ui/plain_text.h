#pragma once

#include <QString>
#include <QStringList>

namespace standalone::ui {

// A tool tip that shows outside text (patient, study or series texts) as it stands. Qt
// renders a tool tip as HTML whenever it looks like markup, so "<img src=...>" in a
// series description would load a local file; the escaped text inside a paragraph that
// keeps white space reads back literally.
inline QString plainTextToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

// A DICOM person name (PN) as people read it: within each of its groups (alphabetic,
// ideographic, phonetic, split by "=") the family name, a comma, then the given name, middle
// name, prefix and suffix separated by blanks; empty components are left out and the groups
// are joined by " = ". "DOE^JOHN" reads "DOE, JOHN"; a name without "^" stays as it is.
inline QString personNameText(const QString& value)
{
    if (!value.contains(QLatin1Char('^')))
        return value;
    QStringList groups;
    for (const QString& group : value.split(QLatin1Char('='))) {
        const QStringList components = group.split(QLatin1Char('^'));
        const QString family = components.value(0).trimmed();
        QStringList rest;
        for (qsizetype i = 1; i < components.size(); ++i)
            if (const QString part = components.at(i).trimmed(); !part.isEmpty())
                rest.append(part);
        QString text = family;
        if (!rest.isEmpty())
            text = family.isEmpty() ? rest.join(QLatin1Char(' '))
                                    : QStringLiteral("%1, %2").arg(family, rest.join(QLatin1Char(' ')));
        if (!text.isEmpty())
            groups.append(text);
    }
    return groups.join(QStringLiteral(" = "));
}

} // namespace standalone::ui
