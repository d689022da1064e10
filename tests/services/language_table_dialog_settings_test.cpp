/*
 * Checks the dialog and settings texts for wording, placeholders, punctuation, script, consistency
 * and length. The rows are picked out of the full table by key prefix, joined by allRows, and then
 * walked by each test, which reads the nine languages through the member pointers in kColumns.
 * English is the yardstick in most checks: placeholders, sentence endings and length limits of the
 * other columns are derived from it, while the English itself is compared with a reference file.
 * Failure messages share one helper that names the key, the language and the text.
 */
#include "support/test_paths.h"
#include "services/language_text_table.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>

// The dialog and settings rows of the translation table, checked through their own append
// functions so that they can be checked apart from the rest of the table.

using services::language_table::LanguageTextEntry;
using namespace Qt::StringLiterals;

namespace {

// Lets a loop treat the languages alike: row.*c.text reads the field for the language. The code is
// printed in messages and also looked up in the list of permitted English texts, so its spelling
// must match the codes used there.
struct Column
{
    const char* code;
    QString LanguageTextEntry::*text;
};

// Column order of the table.
constexpr std::array<Column, 9> kColumns{{{"zh-Hans", &LanguageTextEntry::zhHans},
                                          {"en", &LanguageTextEntry::en},
                                          {"ja", &LanguageTextEntry::ja},
                                          {"zh-Hant", &LanguageTextEntry::zhHant},
                                          {"es", &LanguageTextEntry::es},
                                          {"fr", &LanguageTextEntry::fr},
                                          {"de", &LanguageTextEntry::de},
                                          {"pt", &LanguageTextEntry::pt},
                                          {"ko", &LanguageTextEntry::ko}}};

// Korean is left out because its texts use ASCII commas, full stops and question marks here; it is
// held to the same rules as the European languages.
bool isCjkColumn(const Column& c)
{
    return c.text == &LanguageTextEntry::zhHans || c.text == &LanguageTextEntry::ja
        || c.text == &LanguageTextEntry::zhHant;
}

// The rows of one area in table order, up to where the next block begins: the counted rows at
// the end carry some "dialog." keys of their own.
QList<LanguageTextEntry> areaRowsBefore(QStringView area, QStringView nextBlock)
{
    QList<LanguageTextEntry> rows;
    for (const LanguageTextEntry& row : services::language_table::languageTextEntries()) {
        // The stop comes before the area check and relies on table order. If no key with the next
        // prefix existed, the loop would run to the end and take in the later rows of the area as
        // well.
        if (row.key.startsWith(nextBlock))
            break;
        if (row.key.startsWith(area))
            rows.append(row);
    }
    return rows;
}

QList<LanguageTextEntry> dialogRows()
{
    return areaRowsBefore(u"dialog.", u"settings.");
}

QList<LanguageTextEntry> settingsRows()
{
    return areaRowsBefore(u"settings.", u"toolName.");
}

QList<LanguageTextEntry> allRows()
{
    return dialogRows() + settingsRows();
}

std::string where(const LanguageTextEntry& row, const Column& c)
{
    // Gives for example "settings.nav.back [de]: ← Zurück".
    return row.key.toStdString() + " [" + c.code + "]: " + (row.*c.text).toStdString();
}

struct EnglishRow
{
    QString key;
    QString en;
};

// Keys and English texts in table order, one "key<TAB>text" line each, "\n" escaped.
QList<EnglishRow> referenceEnglish()
{
    // An empty list stands for failure, whether the file cannot be opened or a line has no tab;
    // one bad line discards the rows already read. The caller has to check for it, or its loop
    // would pass without testing anything. The file is opened without text translation, so a
    // carriage return at a line end would become part of the text.
    QFile file((velmora::test::testDataDir() + QStringLiteral("/language_english_dialog_settings.tsv")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<EnglishRow> rows;
    const QString content = QString::fromUtf8(file.readAll());
    for (const QString& line : content.split(u'\n', Qt::SkipEmptyParts)) {
        // The first tab separates key and text; further tabs stay in the text.
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            return {};
        QString text;
        const QString escaped = line.mid(tab + 1);
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            // A backslash is dropped and the character after it kept, except that "n" becomes a
            // line break. Two backslashes thus give one, and a single backslash at the very end
            // has nothing to escape and is kept as it is.
            if (escaped[i] == u'\\' && i + 1 < escaped.size()) {
                ++i;
                text += escaped[i] == u'n' ? QChar(u'\n') : escaped[i];
            } else {
                text += escaped[i];
            }
        }
        rows.append({line.left(tab), text});
    }
    return rows;
}

QStringList placeholders(const QString& text)
{
    // Takes "%" with one or two digits and keeps the sign in the result, so "%1 of %2" gives "%1"
    // and "%2". A percent sign without a digit after it is plain text: "%1%" gives just "%1".
    static const QRegularExpression re(u"%(\\d\\d?)"_s);
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found << it.next().captured(0);
    return found;
}

// Columns whose text may legitimately equal the English one.
bool mayEqualEnglish(const QString& key, const char* code)
{
    static const QHash<QString, QSet<QString>> allowed{
        // Only punctuation.
        {u"dialog.message.listSeparator"_s, {u"es"_s, u"fr"_s, u"de"_s, u"pt"_s, u"ko"_s}},
        // "OK" is the button text in these languages too.
        {u"dialog.common.ok"_s, {u"ja"_s, u"fr"_s, u"de"_s, u"pt"_s}},
        {u"dialog.dicomTags.ok"_s, {u"ja"_s, u"fr"_s, u"de"_s, u"pt"_s}},
        // Words that these languages spell as English does.
        {u"settings.tabs.general"_s, {u"es"_s}},
        {u"settings.general.title"_s, {u"es"_s}},
        {u"settings.shortcuts.group.layout"_s, {u"de"_s, u"pt"_s}},
        {u"settings.shortcuts.group.actions"_s, {u"fr"_s}},
        {u"settings.ai.details"_s, {u"de"_s}},
        {u"settings.ai.labelCount"_s, {u"fr"_s, u"pt"_s}},
        {u"dialog.message.deleteImpact.segmentations"_s, {u"fr"_s}},
        {u"settings.shortcutKey.backspace"_s, {u"pt"_s}},
    };
    // A key that is not listed permits no language to match the English. The caller compares in
    // both directions, so an entry here is a demand as well as a permission.
    const auto it = allowed.constFind(key);
    return it != allowed.constEnd() && it->contains(QString::fromLatin1(code));
}

bool hasHan(const QString& text)
{
    // One Han character is enough. Kana and Hangul have scripts of their own and do not count.
    for (QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return true;
    }
    return false;
}

bool hasScript(const QString& text, QChar::Script script)
{
    for (QChar c : text) {
        if (c.script() == script)
            return true;
    }
    return false;
}

bool isAsciiAlnum(QChar c)
{
    // The range test is needed because isLetterOrNumber is also true for Han characters and kana,
    // which would let a full stop in the middle of a Chinese sentence pass as part of a file name.
    return c.unicode() < 0x80 && c.isLetterOrNumber();
}

} // namespace

TEST(LanguageDialogSettingsRows, EveryReferenceRowIsInItsArea)
{
    const QList<EnglishRow> reference = referenceEnglish();
    // Without this a missing or malformed reference file would leave the loop below empty and the
    // test green.
    ASSERT_FALSE(reference.isEmpty());
    QHash<QString, QString> english;
    for (const LanguageTextEntry& row : allRows())
        english.insert(row.key, row.en);
    // The comparison runs from the reference to the table. A row that exists in the table but not
    // in the reference is not reported, and the order of the rows plays no part.
    for (const EnglishRow& row : reference) {
        EXPECT_TRUE(row.key.startsWith(u"dialog.") || row.key.startsWith(u"settings.")) << row.key.toStdString();
        const auto found = english.constFind(row.key);
        // Must end the test on a missing key, since the next check dereferences the iterator.
        ASSERT_NE(found, english.constEnd()) << row.key.toStdString();
        EXPECT_EQ(*found, row.en) << row.key.toStdString();
    }
    // Same English, separate rows: each key keeps its own.
    EXPECT_TRUE(english.contains(u"dialog.message.importFailed"_s));
    EXPECT_TRUE(english.contains(u"dialog.niftiImport.error.importFailed"_s));
}

TEST(LanguageDialogSettingsRows, RowsGivenInAllLanguagesAreExact)
{
    struct Expected
    {
        QString key;
        // In the order of kColumns, because one index is used for both: 0 is "zh-Hans", 1 is "en"
        // and 8 is "ko".
        std::array<QString, 9> texts;
    };
    const Expected expected[] = {
        {u"dialog.message.listSeparator"_s,
         {u"、"_s,
          u", "_s,
          u"、"_s,
          u"、"_s,
          u", "_s,
          u", "_s,
          u", "_s,
          u", "_s,
          u", "_s}},
        {u"dialog.message.deleteGroupConfirmWithImpact"_s,
         {u"该分组包含 %1 个序列，并关联 %2。继续删除会同时移除关联的本地数据。是否继续？"_s,
          u"This group contains %1 series and is associated with %2. Continuing will also remove the associated local data. Continue?"_s,
          u"このグループには %1 個のシリーズがあり、%2 に関連付けられています。削除を続行すると関連するローカルデータも削除されます。続行しますか？"_s,
          u"該分組包含 %1 個序列，並關聯 %2。繼續刪除會同時移除關聯的本地資料。是否繼續？"_s,
          u"Este grupo contiene %1 series y está asociado con %2. Si continúas, también se eliminarán los datos locales asociados. ¿Continuar?"_s,
          u"Ce groupe contient %1 séries et est associé à %2. Continuer supprimera aussi les données locales associées. Continuer ?"_s,
          u"Diese Gruppe enthält %1 Serien und ist mit %2 verknüpft. Beim Fortfahren werden auch die zugehörigen lokalen Daten entfernt. Fortfahren?"_s,
          u"Este grupo contém %1 séries e está associado a %2. Continuar também removerá os dados locais associados. Continuar?"_s,
          u"이 그룹에는 시리즈 %1개가 있고 %2와 연결되어 있습니다. 계속 삭제하면 연결된 로컬 데이터도 제거됩니다. 계속할까요?"_s}},
        {u"settings.nav.back"_s,
         {u"← 返回"_s,
          u"← Back"_s,
          u"← 戻る"_s,
          u"← 返回"_s,
          u"← Atrás"_s,
          u"← Retour"_s,
          u"← Zurück"_s,
          u"← Voltar"_s,
          u"← 뒤로"_s}},
        {u"settings.general.language.option.auto"_s,
         {u"跟随系统"_s,
          u"Follow system"_s,
          u"システムに従う"_s,
          u"跟隨系統"_s,
          u"Seguir sistema"_s,
          u"Suivre le système"_s,
          u"Systemsprache"_s,
          u"Seguir sistema"_s,
          u"시스템 설정 따르기"_s}},
    };

    const QList<LanguageTextEntry> rows = allRows();
    for (const Expected& e : expected) {
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const LanguageTextEntry& r) { return r.key == e.key; });
        ASSERT_NE(it, rows.end()) << e.key.toStdString();
        for (size_t c = 0; c < kColumns.size(); ++c)
            EXPECT_EQ((*it).*kColumns[c].text, e.texts[c]) << where(*it, kColumns[c]);
    }
}

TEST(LanguageDialogSettingsRows, PlaceholdersAreTheSameAndInOrderInEveryLanguage)
{
    for (const LanguageTextEntry& row : allRows()) {
        // The English list is checked first and then serves as the model. Comparing whole lists
        // covers number and order together, so a translation that puts "%2" before "%1" fails even
        // though both are there. A repeated "%1" fails too, because the second position must hold
        // "%2".
        const QStringList english = placeholders(row.en);
        // Numbered from %1 without gaps, so formatText fills them in order.
        for (qsizetype i = 0; i < english.size(); ++i)
            EXPECT_EQ(english[i], u"%"_s + QString::number(i + 1)) << row.key.toStdString();
        for (const Column& c : kColumns)
            EXPECT_EQ(placeholders(row.*c.text), english) << where(row, c);
    }
}

TEST(LanguageDialogSettingsRows, ChineseAndJapaneseUseFullWidthPunctuation)
{
    for (const LanguageTextEntry& row : allRows()) {
        for (const Column& c : kColumns) {
            if (!isCjkColumn(c))
                continue;
            const QString text = row.*c.text;
            for (QChar p : {u',', u':', u';', u'?', u'!', u'(', u')'})
                EXPECT_FALSE(text.contains(p)) << where(row, c);
            // A full stop only inside names such as ".nii.gz" or "NII.GZ".
            for (qsizetype i = 0; i < text.size(); ++i) {
                // Both stops in ".nii.gz" pass because a letter follows each. A stop at the end of
                // the text fails, as there is no next character, and so does one followed by a
                // space or a Chinese character.
                if (text[i] == u'.') {
                    EXPECT_TRUE(i + 1 < text.size() && isAsciiAlnum(text[i + 1])) << where(row, c);
                }
            }
            // Sentences end as the English ones do.
            if (row.en.endsWith(u'.'))
                EXPECT_TRUE(text.endsWith(u'。')) << where(row, c);
            else if (row.en.endsWith(u'?'))
                EXPECT_TRUE(text.endsWith(u'？')) << where(row, c);
            else
                EXPECT_FALSE(text.endsWith(u'。') || text.endsWith(u'？')) << where(row, c);
        }
    }
}

TEST(LanguageDialogSettingsRows, OtherLanguagesUseTheirOwnPunctuation)
{
    for (const LanguageTextEntry& row : allRows()) {
        for (const Column& c : kColumns) {
            if (isCjkColumn(c))
                continue;
            const QString text = row.*c.text;
            for (QChar p : {u'：', u'，', u'。', u'、', u'？', u'（', u'）'})
                EXPECT_FALSE(text.contains(p)) << where(row, c);
            // Holds in both directions: a translation must end in a full stop or question mark
            // where the English does, and must not where it does not. This keeps a label from
            // turning into a sentence.
            if (row.en.endsWith(u'.'))
                EXPECT_TRUE(text.endsWith(u'.')) << where(row, c);
            else if (row.en.endsWith(u'?'))
                EXPECT_TRUE(text.endsWith(u'?')) << where(row, c);
            else
                EXPECT_FALSE(text.endsWith(u'.') || text.endsWith(u'?')) << where(row, c);
        }
        // French puts a space before the two-part marks.
        for (qsizetype i = 0; i < row.fr.size(); ++i) {
            // Each mark is checked by itself, so "Continuer ?" passes, while a mark at the start
            // of the text fails. The character before it must be an ordinary space; a non-breaking
            // one is not accepted.
            if (QStringView(u":?!;").contains(row.fr[i])) {
                EXPECT_TRUE(i > 0 && row.fr[i - 1] == u' ') << row.key.toStdString();
            }
        }
        // Spanish opens every question.
        if (row.es.contains(u'?')) {
            EXPECT_TRUE(row.es.contains(u'¿')) << row.key.toStdString();
        }
    }
}

TEST(LanguageDialogSettingsRows, TextsAreNonEmptySingleLinesWithoutStraySpaces)
{
    for (const LanguageTextEntry& row : allRows()) {
        for (const Column& c : kColumns) {
            const QString text = row.*c.text;
            // Ends the test on an empty text because front and back below may not be called on an
            // empty string.
            ASSERT_FALSE(text.isEmpty()) << where(row, c);
            EXPECT_FALSE(text.contains(u'\n')) << where(row, c);
            EXPECT_FALSE(text.contains(u"  ")) << where(row, c);
            // isSpace also covers Unicode spaces such as the full-width one, which is easy to
            // overlook in the Chinese and Japanese columns.
            EXPECT_FALSE(text.front().isSpace()) << where(row, c);
            // The list separator is the one text that ends with its space.
            if (row.key != u"dialog.message.listSeparator") {
                EXPECT_FALSE(text.back().isSpace()) << where(row, c);
            }
        }
    }
}

TEST(LanguageDialogSettingsRows, EveryColumnIsTranslated)
{
    for (const LanguageTextEntry& row : allRows()) {
        for (const Column& c : kColumns) {
            // English would trivially equal itself and be reported as a missing allowance.
            if (c.text == &LanguageTextEntry::en)
                continue;
            const bool same = row.*c.text == row.en;
            // An allowance that no longer applies is reported too, so the list stays short.
            EXPECT_EQ(same, mayEqualEnglish(row.key, c.code)) << where(row, c);
        }
        // The separator is punctuation alone and has no letters whose script could be tested.
        if (row.key == u"dialog.message.listSeparator")
            continue;
        EXPECT_TRUE(hasHan(row.zhHans)) << row.key.toStdString();
        EXPECT_TRUE(hasHan(row.zhHant)) << row.key.toStdString();
        EXPECT_TRUE(hasScript(row.ko, QChar::Script_Hangul)) << row.key.toStdString();
        // Japanese may keep an English text such as "OK", and the comparison above has already
        // decided whether that is permitted. Otherwise any one of Han, Katakana or Hiragana will
        // do, since a short label may be written wholly in one of them.
        if (row.ja != row.en) {
            EXPECT_TRUE(hasHan(row.ja) || hasScript(row.ja, QChar::Script_Katakana)
                        || hasScript(row.ja, QChar::Script_Hiragana))
                << row.key.toStdString();
        }
    }
}

TEST(LanguageDialogSettingsRows, ChineseColumnsKeepTheirOwnScript)
{
    // Characters that exist in only one of the two scripts, as pairs (simplified, traditional).
    const QString simplified = u"该设导删图标数据择认视载录动时间钮键关开态应无没显隐为这个层级压缩写读语类务败储档资讯单选项页处启阅览满试"_s;
    const QString traditional = u"該設導刪圖標數據擇認視載錄動時間鈕鍵關開態應無沒顯隱為這個層級壓縮寫讀語類務敗儲檔資訊單選項頁處啟閱覽滿試"_s;
    // The lists pair up by position, so unequal lengths mean that a character was added to one and
    // forgotten in the other. Each list is then searched for in the opposite Chinese column.
    // Japanese is not checked, as it shares characters with both.
    ASSERT_EQ(simplified.size(), traditional.size());
    for (const LanguageTextEntry& row : allRows()) {
        for (QChar c : traditional)
            EXPECT_FALSE(row.zhHans.contains(c)) << row.key.toStdString() << " zh-Hans has " << QString(c).toStdString();
        for (QChar c : simplified)
            EXPECT_FALSE(row.zhHant.contains(c)) << row.key.toStdString() << " zh-Hant has " << QString(c).toStdString();
    }
}

TEST(LanguageDialogSettingsRows, SameEnglishTextGetsTheSameTranslations)
{
    QHash<QString, LanguageTextEntry> firstWithEnglish;
    for (const LanguageTextEntry& row : allRows()) {
        const auto it = firstWithEnglish.constFind(row.en);
        // The first row with a given English text sets the standard for later ones, and there is
        // nothing yet to compare it with. The match is on the exact text, so a difference in
        // capitals or a final full stop makes it a separate text with its own translations.
        if (it == firstWithEnglish.constEnd()) {
            firstWithEnglish.insert(row.en, row);
            continue;
        }
        for (const Column& c : kColumns)
            EXPECT_EQ(row.*c.text, (*it).*c.text) << where(row, c) << " vs " << it->key.toStdString();
    }
}

TEST(LanguageDialogSettingsRows, ShortLabelsStayShort)
{
    // Buttons, tabs and titles: a short English text must not become a sentence.
    for (const LanguageTextEntry& row : allRows()) {
        // Longer English texts are taken to be sentences and have no limit here; one of exactly 16
        // characters is still checked.
        if (row.en.size() > 16)
            continue;
        // Three times the English length, but at least 12, so very short words leave room for
        // longer translations. "OK" would allow 6 and gets 12, "← Back" allows 18 and "Follow
        // system" allows 39. The template argument is spelled out because the literal 12 is an int
        // and std::max needs both arguments to have one type.
        const qsizetype limit = std::max<qsizetype>(12, 3 * row.en.size());
        for (const Column& c : kColumns)
            EXPECT_LE((row.*c.text).size(), limit) << where(row, c);
    }
}
