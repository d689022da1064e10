#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The translation table. Its rows live in resources/languages/texts.tsv, compiled into the
// program and read once on first use: a header row, then one row a key, tab-separated, in the
// column order of the language menu (key, zh-Hans, en, ja, zh-Hant, es, fr, de, pt, ko). A cell
// writes a line break as \n, a tab as \t and a backslash as \\.
namespace services::language_table {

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

// The rows of a table file in file order. A row that cannot be read (another number of cells, an
// empty or repeated key, an unknown escape) is left out and described in `problems` with its
// line number; so is a header that is not the one above.
QList<LanguageTextEntry> parseLanguageTextTable(const QByteArray& tsv, QStringList* problems);

// The built-in table, read once on first use, read-only afterwards.
const QList<LanguageTextEntry>& languageTextEntries();

} // namespace services::language_table
