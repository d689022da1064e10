#pragma once

#include <QList>
#include <QString>

// The built-in translation table. Rows are written in several files by area; the
// table joins them in their fixed order on first use.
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

// Areas "top." to "toast.": table positions 1-139.
void appendViewRowsBeforeDialog(QList<LanguageTextEntry>& rows);
// "dialog." rows: positions 140-263.
void appendDialogRows(QList<LanguageTextEntry>& rows);
// "segmentation." rows: positions 264-265.
void appendSegmentationRows(QList<LanguageTextEntry>& rows);
// "settings." rows: positions 266-354.
void appendSettingsRows(QList<LanguageTextEntry>& rows);
// "toolName." rows: positions 355-362.
void appendToolNameRows(QList<LanguageTextEntry>& rows);

// The whole table, built once on first use, read-only afterwards.
const QList<LanguageTextEntry>& languageTextEntries();

} // namespace services::language_table
