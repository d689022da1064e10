#pragma once

#include <QList>
#include <array>
#include <QString>

// The built-in translation table. Rows are written in several files by area; the
// table joins them in their fixed order on first use:
//   1-125 view rows, 126 the drawing notice (first dialog group), 127-128 naming rows,
//   129-142 series information rows, 143-265 the other dialog rows, 266-354 settings,
//   355-362 tool names, then the counted texts and their singular rows.
namespace services::language_table {

// One row: the key, then the text in each language, in the column order of the
// language menu (zh-Hans, en, ja, zh-Hant, es, fr, de, pt, ko).
struct LanguageTextEntry
{
    QString key;
    QString zhHans;
    QString en;
    QString ja;
    QString zhHant;
    QString es;
    QString fr;
    QString de;
    QString pt;
    QString ko;
};

// A row written as UTF-8 literals: the key, then the texts in column order.
using Utf8Row = std::array<const char*, 10>;
LanguageTextEntry entryFromUtf8(const Utf8Row& row);

// Areas "top." to "toast." without the series information rows: positions 1-125.
void appendViewRowsBeforeDialog(QList<LanguageTextEntry>& rows);
// "dialog." rows in table order: position 126 (the "dialog.segmentation." group),
// then positions 143-265.
void appendDialogRows(QList<LanguageTextEntry>& rows);
// "segmentation." rows: positions 127-128.
void appendSegmentationRows(QList<LanguageTextEntry>& rows);
// "right.info." rows: positions 129-142.
void appendSeriesInfoRows(QList<LanguageTextEntry>& rows);
// "settings." rows: positions 266-354.
void appendSettingsRows(QList<LanguageTextEntry>& rows);
// "toolName." rows: positions 355-362.
void appendToolNameRows(QList<LanguageTextEntry>& rows);
// Counted texts with their ".one" rows, and the notices added with them: the last rows.
void appendCountRows(QList<LanguageTextEntry>& rows);

// The whole table, built once on first use, read-only afterwards.
const QList<LanguageTextEntry>& languageTextEntries();

} // namespace services::language_table
