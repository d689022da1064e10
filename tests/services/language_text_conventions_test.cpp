#include "services/language_text_table.h"

#include <gtest/gtest.h>

#include <QSet>

// The conventions of the translated columns, checked over the whole table.

using services::language_table::LanguageTextEntry;
using services::language_table::languageTextEntries;
using namespace Qt::StringLiterals;

namespace {

struct Column
{
    const char* code;
    QString LanguageTextEntry::*text;
};

bool isAsciiOnly(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

} // namespace

TEST(LanguageTextConventions, ChineseAndJapaneseUseFullWidthPunctuation)
{
    const Column cjk[] = {{"zh-Hans", &LanguageTextEntry::zhHans},
                          {"ja", &LanguageTextEntry::ja},
                          {"zh-Hant", &LanguageTextEntry::zhHant}};
    for (const auto& row : languageTextEntries()) {
        for (const Column& column : cjk) {
            QString text = row.*column.text;
            // The one exception: the Japanese search tooltip keeps an ASCII colon.
            if (row.key == u"left.search.tooltip" && column.text == &LanguageTextEntry::ja)
                text.replace(u"検索対象:"_s, u"検索対象"_s);
            for (QChar c : {u',', u':', u';', u'?', u'!'}) {
                EXPECT_FALSE(text.contains(c))
                    << row.key.toStdString() << " " << column.code << ": " << text.toStdString();
            }
            EXPECT_FALSE(text.endsWith(u'.'))
                << row.key.toStdString() << " " << column.code << ": " << text.toStdString();
        }
    }
}

TEST(LanguageTextConventions, ChineseAndKoreanTextsAreTranslated)
{
    // Texts made of ASCII alone in these columns are untranslated English, except where
    // the text has no words at all.
    const QSet<QString> sameEverywhere{"top.mpr", "top.volume3d"};
    const QSet<QString> koreanPunctuationOnly{"top.shortcutTooltip",
                                              "dialog.message.listSeparator"};
    for (const auto& row : languageTextEntries()) {
        if (sameEverywhere.contains(row.key))
            continue;
        EXPECT_FALSE(isAsciiOnly(row.zhHans)) << row.key.toStdString();
        EXPECT_FALSE(isAsciiOnly(row.zhHant)) << row.key.toStdString();
        if (!koreanPunctuationOnly.contains(row.key)) {
            EXPECT_FALSE(isAsciiOnly(row.ko)) << row.key.toStdString();
        }
    }
}
