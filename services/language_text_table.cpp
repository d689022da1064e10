#include "services/language_text_table.h"

namespace services::language_table {

LanguageTextEntry entryFromUtf8(const Utf8Row& r)
{
    return {QString::fromUtf8(r[0]), QString::fromUtf8(r[1]), QString::fromUtf8(r[2]),
            QString::fromUtf8(r[3]), QString::fromUtf8(r[4]), QString::fromUtf8(r[5]),
            QString::fromUtf8(r[6]), QString::fromUtf8(r[7]), QString::fromUtf8(r[8]),
            QString::fromUtf8(r[9])};
}


namespace {

constexpr qsizetype kTableRowCount = 422;

QList<LanguageTextEntry> buildTable()
{
    QList<LanguageTextEntry> view;
    QList<LanguageTextEntry> dialog;
    QList<LanguageTextEntry> segmentation;
    QList<LanguageTextEntry> seriesInfo;
    QList<LanguageTextEntry> settings;
    QList<LanguageTextEntry> toolNames;
    QList<LanguageTextEntry> counts;
    appendViewRowsBeforeDialog(view);
    appendDialogRows(dialog);
    appendSegmentationRows(segmentation);
    appendSeriesInfoRows(seriesInfo);
    appendSettingsRows(settings);
    appendToolNameRows(toolNames);
    appendCountRows(counts);

    // The drawing notice opens the dialog rows but stands before the naming and series
    // information rows; the rest of the dialog rows follow those.
    qsizetype leadingDialogRows = 0;
    while (leadingDialogRows < dialog.size()
           && dialog[leadingDialogRows].key.startsWith(u"dialog.segmentation."))
        ++leadingDialogRows;

    QList<LanguageTextEntry> rows;
    rows.reserve(kTableRowCount);
    rows.append(view);
    rows.append(dialog.first(leadingDialogRows));
    rows.append(segmentation);
    rows.append(seriesInfo);
    rows.append(dialog.sliced(leadingDialogRows));
    rows.append(settings);
    rows.append(toolNames);
    rows.append(counts);
    return rows;
}

} // namespace

const QList<LanguageTextEntry>& languageTextEntries()
{
    // Thread-safe one-time build; read-only afterwards.
    static const QList<LanguageTextEntry> entries = buildTable();
    return entries;
}

} // namespace services::language_table
