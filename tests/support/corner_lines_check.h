#pragma once

// Checks a corner block of a viewport cell after a placement pass: each of its lines is shown
// whole, or elided with "…" and its whole text as tool tip, or hidden and counted on the block's
// last line "… +N", whose tool tip lists it. Reads what the pass decided (texts, tool tips,
// visibility), not pixels.

#include "common/utils/bidi_text.h"
#include "ui/viewport_cell_base.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

namespace velmora::test {

struct CornerLines {
    int whole = 0;
    int elided = 0;
    int hidden = 0;
};

// As a person reads the line: rich text as shown, bidi controls and runs of spaces dropped.
inline QString readLine(const QString& text, Qt::TextFormat format = Qt::PlainText)
{
    QString plain = text;
    if (format == Qt::RichText) {
        QTextDocument document;
        document.setHtml(text);
        plain = document.toPlainText();
    }
    return velmora::text::withoutBidiControls(plain).simplified();
}

// `expected`: whole lines, as read, that the block must account for. `width`: the pass's width
// limit (0: none).
inline CornerLines checkCornerLines(const QWidget& overlay, const QStringList& expected, int width)
{
    CornerLines outcome;
    const QLabel* mark = overlay_layout::hiddenLinesMark(&overlay);
    QStringList accounted;
    for (const QLabel* label : overlay.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (label == mark)
            continue;
        const QString whole = readLine(overlay_layout::wholeText(label));
        if (overlay_layout::hiddenForRoom(label)) {
            ++outcome.hidden;
            accounted.append(whole);
            EXPECT_TRUE(mark && !mark->isHidden() && readLine(mark->toolTip()).contains(whole))
                << "hidden and not listed: " << whole.toStdString();
            continue;
        }
        if (label->isHidden())
            continue;
        const QString shown = readLine(label->text(), label->textFormat());
        if (label->toolTip().isEmpty()) {
            ++outcome.whole;
            accounted.append(shown);
        } else {
            ++outcome.elided;
            const QString tip = readLine(label->toolTip());
            accounted.append(tip);
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << "shortened without its mark: " << shown.toStdString();
            EXPECT_TRUE(tip.startsWith(shown.chopped(1).trimmed())) << shown.toStdString() << " of " << tip.toStdString();
        }
        if (width > 0)
            EXPECT_LE(label->sizeHint().width(), width + 2) << shown.toStdString();
    }
    if (outcome.hidden > 0) {
        EXPECT_TRUE(mark && !mark->isHidden()) << "lines hidden with no mark";
        if (mark)
            EXPECT_EQ(mark->text(), QStringLiteral("%1 +%2").arg(QChar(0x2026)).arg(outcome.hidden));
    } else {
        EXPECT_TRUE(!mark || mark->isHidden()) << "a mark with nothing hidden";
    }
    for (const QString& line : expected)
        EXPECT_TRUE(accounted.contains(readLine(line)))
            << "dropped without a trace: " << line.toStdString() << "\n(accounted: "
            << accounted.join(QStringLiteral(" | ")).toStdString() << ")";
    return outcome;
}

} // namespace velmora::test
