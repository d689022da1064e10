/*
 * Turns a tab-separated text into rows of one key and nine translations, and keeps the built-in
 * table for the life of the program. The text is first cut into line views, then each line into
 * cells whose escapes are read, and a row joins the result once its cell count, escapes and key
 * have passed. Problems are collected as texts and do not stop the parse. The built-in table goes
 * through the same parser, and its problems end up in the log.
 */
#include "services/language_text_table.h"

#include <QFile>
#include <QSet>
#include <QtDebug>

#include <algorithm>

namespace services::language_table {

namespace {

constexpr QLatin1StringView kHeader{"key\tzh-Hans\ten\tja\tzh-Hant\tes\tfr\tde\tpt\tko"};
constexpr int kCells = 10;

// A cell's text with its escapes read; false on a backslash that starts no known escape.
bool unescape(QByteArrayView cell, QString* text)
{
    // Without a backslash the bytes convert directly, with no buffer in between.
    if (!cell.contains('\\')) {
        *text = QString::fromUtf8(cell);
        return true;
    }
    QByteArray bytes;
    bytes.reserve(cell.size());
    for (qsizetype i = 0; i < cell.size(); ++i) {
        if (cell[i] != '\\') {
            bytes.append(cell[i]);
            continue;
        }
        // A backslash at the very end gets '\0' here, which matches no escape and so fails.
        const char next = i + 1 < cell.size() ? cell[i + 1] : '\0';
        if (next == 'n')
            bytes.append('\n');
        else if (next == 't')
            bytes.append('\t');
        else if (next == '\\')
            bytes.append('\\');
        else
            return false;
        // Skips the escape's second character, so an escaped backslash followed by n gives a
        // backslash and an n, not a line break.
        ++i;
    }
    *text = QString::fromUtf8(bytes);
    return true;
}

} // namespace

QList<LanguageTextEntry> parseLanguageTextTable(const QByteArray& tsv, QStringList* problems)
{
    const auto report = [problems](qsizetype line, const QString& what) {
        if (problems)
            problems->append(QStringLiteral("line %1: %2").arg(line).arg(what));
    };
    // Lines and cells are looked at in place: one string a cell is all the table allocates.
    QList<QByteArrayView> lines;
    lines.reserve(tsv.count('\n') + 1);
    // A final line break adds no empty line, but a blank line in the middle counts as a row of one
    // cell and is reported.
    for (qsizetype from = 0; from < tsv.size();) {
        qsizetype end = tsv.indexOf('\n', from);
        if (end < 0)
            end = tsv.size();
        lines.append(QByteArrayView(tsv).sliced(from, end - from));
        from = end + 1;
    }
    QList<LanguageTextEntry> rows;
    // An empty file has no lines; the max keeps the size from being -1.
    rows.reserve(std::max<qsizetype>(lines.size() - 1, 0));
    QSet<QString> keys;
    keys.reserve(lines.size());
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QByteArrayView line = lines.at(n);
        if (line.endsWith('\r'))
            line.chop(1);
        if (n == 0) {
            // A wrong header is only reported: the rows below are still read by position.
            if (line != kHeader)
                report(1, QStringLiteral("the header is not \"%1\"").arg(kHeader));
            continue;
        }
        QString texts[kCells];
        int cells = 0;
        bool readable = true;
        // The <= lets a tab at the end of the line open one last, empty cell.
        for (qsizetype from = 0; from <= line.size(); ++cells) {
            qsizetype end = line.indexOf('\t', from);
            if (end < 0)
                end = line.size();
            // Cells past the tenth are counted but not stored, which keeps the index inside texts.
            if (cells < kCells)
                readable = unescape(line.sliced(from, end - from), &texts[cells]) && readable;
            from = end + 1;
        }
        if (cells != kCells) {
            report(n + 1, QStringLiteral("%1 cells instead of %2").arg(cells).arg(kCells));
            continue;
        }
        if (!readable) {
            report(n + 1, QStringLiteral("a backslash that starts no \\n, \\t or \\\\"));
            continue;
        }
        if (texts[0].isEmpty() || keys.contains(texts[0])) {
            report(n + 1, texts[0].isEmpty() ? QStringLiteral("no key") : QStringLiteral("%1 again").arg(texts[0]));
            continue;
        }
        // Only accepted rows claim their key, so a rejected row does not block a later good one.
        keys.insert(texts[0]);
        // The order must match both kHeader and the fields of LanguageTextEntry.
        rows.append({texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7], texts[8], texts[9]});
    }
    rows.squeeze();
    return rows;
}

const QList<LanguageTextEntry>& languageTextEntries()
{
    // Thread-safe one-time read; read-only afterwards.
    static const QList<LanguageTextEntry> entries = [] {
        QFile file(QStringLiteral(":/languages/texts.tsv"));
        // A failed open leaves the table empty until the program ends, as the static is not set
        // again.
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical().noquote() << "The translation table is missing from the program:" << file.errorString();
            return QList<LanguageTextEntry>();
        }
        QStringList problems;
        QList<LanguageTextEntry> rows = parseLanguageTextTable(file.readAll(), &problems);
        for (const QString& problem : std::as_const(problems))
            qCritical().noquote() << "Translation table, left out:" << problem;
        return rows;
    }();
    return entries;
}

} // namespace services::language_table
