/*
 * Checks the table of interface texts, nine languages to a row, that languageTextEntries() hands
 * out. Some tests look only at the rows: key spelling, missing texts, line breaks, placeholders
 * and fixed wordings. Others hold the table against something outside it, such as reference lists,
 * the data file in the checkout, or the keys that the program's own sources name in literals. Rows
 * are found through rowOf and their languages walked through kColumns, so a check written once
 * covers all nine texts. The parser behind the table is also run directly on small hand-made
 * tables to pin down what it does with rows it cannot read.
 */
#include "support/test_paths.h"
#include "services/language_text_table.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <set>
#include <vector>

using services::language_table::LanguageTextEntry;
using services::language_table::languageTextEntries;
using namespace Qt::StringLiterals;

namespace {

// Ties a language code to the member that holds its text, so a loop can read row.*column.text and
// still name the language when a check fails.
struct Column
{
    // Used in failure messages only; the text itself is reached through the member pointer.
    const char* code;
    QString LanguageTextEntry::*text;
};

// The order matters: TellingRowsReadAsGivenInEveryLanguage indexes this array by position, so its
// lists of nine texts follow the same sequence. A language added here without a text there would
// go unchecked by that test, whose loop stops at nine.
const Column kColumns[] = {
    {"zh-Hans", &LanguageTextEntry::zhHans}, {"en", &LanguageTextEntry::en},
    {"ja", &LanguageTextEntry::ja},          {"zh-Hant", &LanguageTextEntry::zhHant},
    {"es", &LanguageTextEntry::es},          {"fr", &LanguageTextEntry::fr},
    {"de", &LanguageTextEntry::de},          {"pt", &LanguageTextEntry::pt},
    {"ko", &LanguageTextEntry::ko},
};

// The placeholder numbers of a text in order of appearance, read the way QString::arg
// reads them: "%" and one or two digits ("Caching %1%" holds just 1).
std::vector<int> placeholders(const QString& text)
{
    std::vector<int> numbers;
    // Stopping one short of the end keeps text[i + 1] in range. A lone "%" as the last character
    // is therefore no placeholder, and an empty text gives an empty list.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'%' || !text[i + 1].isDigit())
            continue;
        int n = text[i + 1].digitValue();
        // A second digit belongs to the same number: "%12" gives 12, not 1 followed by a plain 2.
        // A third digit is left as text, so "%123" also gives 12.
        if (i + 2 < text.size() && text[i + 2].isDigit()) {
            n = n * 10 + text[i + 2].digitValue();
            ++i;
        }
        numbers.push_back(n);
        // Steps over the digit just read, on top of the loop's own step. In "%1%2" the first match
        // leaves i at 1, the loop moves it to 2, and the second "%" is seen.
        ++i;
    }
    return numbers;
}

// Finds a row by a linear scan and returns a pointer into the table itself, which stays usable
// because the table is built once and handed out by reference. An unknown key gives nullptr, so
// callers assert on the result before they read a column.
const LanguageTextEntry* rowOf(const QString& key)
{
    for (const auto& row : languageTextEntries()) {
        if (row.key == key)
            return &row;
    }
    return nullptr;
}

// Key and English text of each row of a reference list in tests/testdata ("key<TAB>English").
std::vector<std::pair<QString, QString>> referenceEnglish(const QString& name)
{
    std::vector<std::pair<QString, QString>> reference;
    QFile file(velmora::test::testDataDir() + u'/' + name);
    // A function that returns a value cannot use the ASSERT macros, so a file that does not open
    // is recorded with ADD_FAILURE and the list comes back empty.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ADD_FAILURE() << file.fileName().toStdString();
        return reference;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The line break that ends the file leaves an empty last piece after the split, which is
        // no row.
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        // A line with a missing or an extra tab fails the test by its content and is skipped, so
        // the remaining lines are still compared.
        if (fields.size() != 2) {
            ADD_FAILURE() << line.toStdString();
            continue;
        }
        QString english = QString::fromUtf8(fields[1]);
        // The list keeps one row to a line, so a line break inside a text is written as a
        // backslash and an "n". It becomes a real line break here, since the table holds real
        // ones.
        english.replace(u"\\n"_s, u"\n"_s);
        reference.emplace_back(QString::fromUtf8(fields[0]), english);
    }
    return reference;
}

} // namespace

// Compares addresses rather than contents, which shows that a second call returns the very same
// object. Pointers from rowOf depend on that.
TEST(LanguageTextTable, HoldsEachKeyOnceAndIsBuiltOnce)
{
    const auto& rows = languageTextEntries();
    ASSERT_FALSE(rows.isEmpty());
    // Built once: later calls hand out the same table.
    EXPECT_EQ(&languageTextEntries(), &rows);

    // Duplicates have to be looked for here because rowOf stops at the first match and would hide
    // a second row with the same key.
    QSet<QString> keys;
    for (const auto& row : rows) {
        EXPECT_FALSE(keys.contains(row.key)) << "duplicate key " << row.key.toStdString();
        keys.insert(row.key);
    }
}

// A key has two to five segments joined by dots, each starting with a lower-case letter, as in
// "left.search.tooltip". Keys of the area "toolName" are the exception: exactly two segments, the
// second starting with a capital, as in "toolName.Length".
TEST(LanguageTextTable, KeysFollowTheKeyGrammar)
{
    static const QRegularExpression lowerSegment(QStringLiteral("^[a-z][A-Za-z0-9]*$"));
    static const QRegularExpression upperSegment(QStringLiteral("^[A-Z][A-Za-z0-9]*$"));
    for (const auto& row : languageTextEntries()) {
        const QStringList segments = row.key.split(u'.');
        EXPECT_GE(segments.size(), 2) << row.key.toStdString();
        EXPECT_LE(segments.size(), 5) << row.key.toStdString();
        const bool toolName = segments.first() == u"toolName";
        if (toolName)
            EXPECT_EQ(segments.size(), 2) << row.key.toStdString();
        // An empty segment fails as well, because both patterns ask for at least one letter; a key
        // such as "a..b" splits into "a", "" and "b".
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const auto& rule = (toolName && i == 1) ? upperSegment : lowerSegment;
            EXPECT_TRUE(rule.match(segments[i]).hasMatch())
                << "segment " << i << " of " << row.key.toStdString();
        }
    }
}

// The texts the windows, dialogs and settings page are known to show, with their English wording
// (two lists in tests/testdata): every one is a row of the table with that English text.
TEST(LanguageTextTable, EveryListedTextIsARowWithItsEnglish)
{
    for (const QString name : {u"language_english_view.tsv"_s, u"language_english_dialog_settings.tsv"_s}) {
        SCOPED_TRACE(name.toStdString());
        const auto reference = referenceEnglish(name);
        // Without this check an empty list would let the loop below pass without comparing
        // anything.
        EXPECT_FALSE(reference.empty());
        for (const auto& [key, english] : reference) {
            const LanguageTextEntry* row = rowOf(key);
            // The next line reads through the pointer, so a missing key has to end the test here
            // instead of merely being noted.
            ASSERT_NE(row, nullptr) << key.toStdString();
            EXPECT_EQ(row->en, english) << key.toStdString();
        }
    }
}

// A count's text has a ".one" row for the singular beside its general row, with the same
// placeholders; Chinese, Japanese and Korean have one form, so there the two rows read the same.
TEST(LanguageTextTable, CountsHaveTheirSingularRow)
{
    QSet<QString> keys;
    for (const auto& row : languageTextEntries())
        keys.insert(row.key);
    // The counts the code passes to LanguageService::countText by name.
    const QRegularExpression countCall(QStringLiteral(R"re(countText\(\s*(?:QStringLiteral\(\s*)?"([a-zA-Z0-9.]+[a-zA-Z0-9])")re"));
    // Collects the keys of count texts from the sources. From countText(QStringLiteral("a.b") the
    // pattern captures a.b; a key that arrives in a variable is not collected. The set folds
    // repeated calls for one key into a single check.
    QSet<QString> counted;
    for (const QString& folder : {u"app"_s, u"ui"_s, u"services"_s}) {
        QDirIterator files(velmora::test::sourceDir() + u'/' + folder, {u"*.cpp"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile source(files.next());
            ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << source.fileName().toStdString();
            for (auto match = countCall.globalMatch(QString::fromUtf8(source.readAll())); match.hasNext();)
                counted.insert(match.next().captured(1));
        }
    }
    // Guards the search itself: if the folders or the pattern stopped matching, the loop below
    // would have nothing to look at and would pass.
    EXPECT_FALSE(counted.isEmpty()) << "the code names its counts as literals";
    for (const QString& key : counted)
        EXPECT_TRUE(keys.contains(key + u".one"_s)) << key.toStdString() << " has no singular row";

    // The reverse direction: each singular row in the table needs its general row, whether or not
    // a call in the sources was found for it.
    for (const auto& row : languageTextEntries()) {
        if (!row.key.endsWith(u".one"))
            continue;
        // Cuts off the four characters of ".one", so "a.b.one" leads to "a.b".
        const LanguageTextEntry* general = rowOf(row.key.chopped(4));
        ASSERT_NE(general, nullptr) << row.key.toStdString() << " has no general row";
        // The lists are compared in order of appearance, so singular and general text must have
        // the same numbers in the same sequence, language by language.
        for (const Column& column : kColumns)
            EXPECT_EQ(placeholders(row.*column.text), placeholders(general->*column.text))
                << row.key.toStdString() << " " << column.code;
        for (const auto text : {&LanguageTextEntry::zhHans, &LanguageTextEntry::zhHant, &LanguageTextEntry::ja,
                                &LanguageTextEntry::ko})
            EXPECT_EQ(row.*text, general->*text) << row.key.toStdString();
    }
}

TEST(LanguageTextTable, EveryTextIsPresentAndSingleLineExceptTheSearchTooltip)
{
    for (const auto& row : languageTextEntries()) {
        // One tooltip is allowed to span lines. It must have exactly two line breaks, which makes
        // three lines; the other texts must have none.
        const bool threeLines = row.key == u"left.search.tooltip";
        for (const Column& column : kColumns) {
            const QString& text = row.*column.text;
            EXPECT_FALSE(text.isEmpty()) << row.key.toStdString() << " " << column.code;
            EXPECT_FALSE(text.contains(u'\r')) << row.key.toStdString() << " " << column.code;
            EXPECT_EQ(text.count(u'\n'), threeLines ? 2 : 0)
                << row.key.toStdString() << " " << column.code;
            if (threeLines) {
                // Counting breaks alone would accept a text whose middle line is blank, so each of
                // the three lines is also checked for visible characters.
                for (const QString& line : text.split(u'\n'))
                    EXPECT_FALSE(line.trimmed().isEmpty()) << column.code;
            }
        }
    }
}

// Compares each language with the English text. Numbered placeholders must match in order of
// appearance too: a translation with "%2" before "%1" fails against an English text that has them
// the other way round.
TEST(LanguageTextTable, PlaceholdersAreTheSameInAllNineTexts)
{
    // Matches placeholders written as a name in braces. Being static, it can be used by the lambda
    // below, which captures nothing.
    static const QRegularExpression named(QStringLiteral(R"re(\{[A-Za-z_][A-Za-z0-9_]*\})re"));
    const auto namedIn = [](const QString& text) {
        QStringList names;
        for (auto match = named.globalMatch(text); match.hasNext();)
            names.append(match.next().captured(0));
        // Sorting lets a translation put named placeholders in a different order; only which names
        // occur, and how often, has to agree.
        names.sort();
        return names;
    };
    for (const auto& row : languageTextEntries()) {
        const std::vector<int> english = placeholders(row.en);
        for (const Column& column : kColumns) {
            EXPECT_EQ(placeholders(row.*column.text), english)
                << row.key.toStdString() << " " << column.code << ": "
                << (row.*column.text).toStdString();
            EXPECT_EQ(namedIn(row.*column.text), namedIn(row.en)) << row.key.toStdString() << " " << column.code;
        }
        // A text without numbered placeholders has an empty set, and reading its first element
        // below would be undefined.
        if (english.empty())
            continue;
        // Numbered from %1 without gaps, so formatText fills them in value order.
        std::set<int> distinct(english.begin(), english.end());
        // Smallest number 1 and largest equal to the count of different numbers together mean
        // there is no gap. {1, 2, 3} passes with 3 and 3, while {1, 3} fails with 3 against 2. A
        // number used twice counts once in the set.
        EXPECT_EQ(*distinct.begin(), 1) << row.key.toStdString();
        EXPECT_EQ(*distinct.rbegin(), int(distinct.size())) << row.key.toStdString();
    }
}

TEST(LanguageTextTable, FixedRowsReadTheSameInEveryLanguage)
{
    // These labels are deliberately the same in all nine columns, so a translated variant in any
    // one of them fails.
    const std::pair<QString, QString> fixed[] = {{"top.mpr", "MPR"}, {"top.volume3d", "3D"}};
    for (const auto& [key, text] : fixed) {
        const LanguageTextEntry* row = rowOf(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        for (const Column& column : kColumns)
            EXPECT_EQ(row->*column.text, text) << key.toStdString() << " " << column.code;
    }
}

TEST(LanguageTextTable, ToolNameRowsReadLikeTheToolRows)
{
    // The pairs are listed by hand because the two names cannot be derived from each other:
    // "toolName.SplineROI" goes with "tool.contour" and "toolName.ArrowAnnotate" with
    // "tool.arrowAnnotation".
    const std::pair<QString, QString> pairs[] = {
        {"toolName.Length", "tool.length"},
        {"toolName.Angle", "tool.angle"},
        {"toolName.Bidirectional", "tool.bidirectional"},
        {"toolName.EllipticalROI", "tool.elliptical"},
        {"toolName.RectangleROI", "tool.rectangle"},
        {"toolName.CircleROI", "tool.circle"},
        {"toolName.SplineROI", "tool.contour"},
        {"toolName.ArrowAnnotate", "tool.arrowAnnotation"},
    };
    for (const auto& [toolName, tool] : pairs) {
        const LanguageTextEntry* a = rowOf(toolName);
        const LanguageTextEntry* b = rowOf(tool);
        // Both pointers are read in the loop, so one missing row ends the test before either is
        // used.
        ASSERT_TRUE(a && b) << toolName.toStdString();
        for (const Column& column : kColumns)
            EXPECT_EQ(a->*column.text, b->*column.text) << toolName.toStdString() << " " << column.code;
    }
}

TEST(LanguageTextTable, TellingRowsReadAsGivenInEveryLanguage)
{
    struct Telling
    {
        QString key;
        QStringList texts; // column order
    };
    // Exact wordings, including details that the general checks cannot see, such as the full-width
    // colon in Chinese and Japanese or the space before the French colon. Neighbouring string
    // literals join into one text, so the long tooltips are still a single entry each.
    const Telling rows[] = {
        {"left.cache.progress",
         {"缓存中 %1%", "Caching %1%", "キャッシュ中 %1%", "快取中 %1%", "Cargando %1%",
          "Cache %1%", "Cache %1%", "Cache %1%", "캐싱 중 %1%"}},
        {"top.shortcutTooltip",
         {"%1：%2", "%1: %2", "%1：%2", "%1：%2", "%1: %2", "%1 : %2", "%1: %2", "%1: %2",
          "%1: %2"}},
        {"left.search.tooltip",
         {"可搜索：\n患者姓名、患者 ID、研究描述、检查日期/时间\n模态、序列号、序列描述、序列 UID",
          "Searchable fields:\nPatient name, patient ID, study description, study date/time\n"
          "Modality, series number, series description, series UID",
          "検索対象:\n患者名、患者ID、検査説明、検査日/時刻\nモダリティ、シリーズ番号、シリーズ説明、シリーズUID",
          "可搜尋：\n患者姓名、患者 ID、研究描述、檢查日期/時間\n模態、序列號、序列描述、序列 UID",
          "Campos de búsqueda:\nNombre e ID del paciente, descripción y fecha/hora del estudio\n"
          "Modalidad, número, descripción y UID de serie",
          "Champs recherchables :\nNom/ID patient, description et date/heure de l'étude\n"
          "Modalité, numéro, description et UID de série",
          "Suchfelder:\nPatientenname/-ID, Studienbeschreibung, Studiendatum/-zeit\n"
          "Modalität, Seriennummer, Serienbeschreibung, Serien-UID",
          "Campos pesquisáveis:\nNome/ID do paciente, descrição e data/hora do estudo\n"
          "Modalidade, número, descrição e UID da série",
          "검색 가능 항목:\n환자 이름/ID, 검사 설명, 검사 날짜/시간\n모달리티, 시리즈 번호, 시리즈 설명, 시리즈 UID"}},
        {"segmentation3d.labelFallback",
         {"标签 #%1", "Label #%1", "ラベル #%1", "標籤 #%1", "Etiqueta #%1", "Libellé #%1",
          "Label #%1", "Rótulo #%1", "라벨 #%1"}},
    };
    for (const Telling& telling : rows) {
        const LanguageTextEntry* row = rowOf(telling.key);
        ASSERT_NE(row, nullptr) << telling.key.toStdString();
        // The loop indexes texts up to 8; a list that is one text short must stop here rather than
        // be read past its end.
        ASSERT_EQ(telling.texts.size(), 9);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(row->*kColumns[i].text, telling.texts[i])
                << telling.key.toStdString() << " " << kColumns[i].code;
    }
}

// The program holds the data file as it stands in the checkout, row for row: a translator's edit
// reaches the program by a build alone.
TEST(LanguageTextTable, IsTheDataFileOfTheCheckout)
{
    QFile file(velmora::test::sourceDir() + QStringLiteral("/resources/languages/texts.tsv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QStringList problems;
    // The file goes through the parser directly, apart from the table the program already holds,
    // and the two results are then compared row by row.
    const QList<LanguageTextEntry> rows = services::language_table::parseLanguageTextTable(file.readAll(), &problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    const auto& held = languageTextEntries();
    // Both lists are read with the same index below, so their lengths must agree first.
    ASSERT_EQ(rows.size(), held.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].key, held[i].key) << "row " << i + 1;
        for (const Column& column : kColumns)
            EXPECT_EQ(rows[i].*column.text, held[i].*column.text) << rows[i].key.toStdString() << " " << column.code;
    }
}

// Every key the program's code names as a literal ("area.name..." of an area the table has) is a
// row of the table, so a missing text shows here rather than as a bare key on screen.
TEST(LanguageTextTable, EveryKeyTheCodeNamesIsInTheTable)
{
    QSet<QString> keys;
    QSet<QString> areas;
    for (const auto& row : languageTextEntries()) {
        keys.insert(row.key);
        // The area is the part before the first dot, "left" for "left.search.tooltip". Taking
        // areas from the table means a new area is searched for without a change here.
        areas.insert(row.key.section(u'.', 0, 0));
    }
    // Joined with "|" below, the areas become the alternatives of the pattern. They consist of
    // letters and digits by the key grammar, so none needs escaping.
    QStringList areaList(areas.begin(), areas.end());
    const QRegularExpression literal(QStringLiteral("\"((?:%1)\\.[A-Za-z0-9_.]*[A-Za-z0-9_])\"")
                                         .arg(areaList.join(u'|')));
    // Counts mentions, repeated ones included, not different keys. The lower limit at the end
    // fails the test when the search no longer reaches the sources.
    int named = 0;
    for (const QString& folder : {u"app"_s, u"ui"_s, u"services"_s, u"render"_s, u"data"_s, u"common"_s}) {
        QDirIterator files(velmora::test::sourceDir() + u'/' + folder, {u"*.cpp"_s, u"*.h"_s}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile source(files.next());
            ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << source.fileName().toStdString();
            const QString text = QString::fromUtf8(source.readAll());
            for (auto match = literal.globalMatch(text); match.hasNext();) {
                // The pattern wants a letter, digit or underscore just before the closing quote.
                // "top.mpr" is checked, while a prefix such as "left.search." that code completes
                // later is passed over.
                const QString key = match.next().captured(1);
                ++named;
                EXPECT_TRUE(keys.contains(key)) << key.toStdString() << " named in " << source.fileName().toStdString();
            }
        }
    }
    EXPECT_GT(named, 300) << "the code names its keys as literals";
}

// Rows the parser cannot read are left out with their line, and the rest are kept.
TEST(LanguageTextTable, RowsThatCannotBeReadAreLeftOutAndNamed)
{
    const QByteArray header = "key\tzh-Hans\ten\tja\tzh-Hant\tes\tfr\tde\tpt\tko\n";
    const QByteArray good = "a.b\t1\t2\t3\t4\t5\t6\t7\t8\t9\n";
    // One table given to the parser, the number of rows it should keep, and how its single problem
    // text should start. A null problem stands for a table that reads without complaint.
    struct Case {
        const char* name;
        QByteArray table;
        qsizetype rows;
        const char* problem;
    };
    const Case cases[] = {
        {"well formed, escapes read", header + "a.b\tx\\ny\tt\\tab\tback\\\\slash\t4\t5\t6\t7\t8\t9\r\n", 1, nullptr},
        {"a cell short", header + good + "a.c\t1\t2\n", 1, "line 3: 3 cells instead of 10"},
        {"a key twice", header + good + good, 1, "line 3: a.b again"},
        {"no key", header + "\t1\t2\t3\t4\t5\t6\t7\t8\t9\n" + good, 1, "line 2: no key"},
        {"unknown escape", header + "a.c\t1\\x\t2\t3\t4\t5\t6\t7\t8\t9\n" + good, 1, "line 2: a backslash"},
        {"other header", "key\ten\n" + good, 1, "line 1: the header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList problems;
        const QList<LanguageTextEntry> rows = services::language_table::parseLanguageTextTable(c.table, &problems);
        EXPECT_EQ(rows.size(), c.rows);
        if (!c.problem) {
            EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
            // The row is read by index below, so its presence is asserted first.
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows[0].zhHans, u"x\ny"_s);
            EXPECT_EQ(rows[0].en, u"t\tab"_s);
            EXPECT_EQ(rows[0].ja, u"back\\slash"_s);
            EXPECT_EQ(rows[0].ko, u"9"_s);
        } else {
            // Exactly one problem is expected for each faulty table. Only the start of its text is
            // compared, which leaves the rest of the wording free.
            ASSERT_EQ(problems.size(), 1);
            EXPECT_TRUE(problems[0].startsWith(QString::fromUtf8(c.problem))) << problems[0].toStdString();
        }
    }
}

// The texts a view joins into one notice (a failure line and its reason, the volume notice's
// sentences) each end with a full stop in every language, so the joined sentences never run
// together.
TEST(LanguageTextTable, SentencesJoinedIntoANoticeEndWithAStop)
{
    // Four keys are named singly; the rest are gathered by prefix, so a new row under
    // "volume.failure." or "volume.notice." is checked without an edit here.
    QStringList keys{u"volume3d.status.loadFailed"_s, u"segmentation3d.status.loadFailed"_s,
                     u"dialog.message.displayFailed"_s, u"viewport.status.lookupTableUnusable"_s};
    for (const auto& row : languageTextEntries()) {
        if (row.key.startsWith(u"volume.failure."_s) || row.key.startsWith(u"volume.notice."_s))
            keys.append(row.key);
    }
    // With the four named keys included, at least ten rows must have come from the two prefixes.
    EXPECT_GE(keys.size(), 14);
    for (const QString& key : keys) {
        const LanguageTextEntry* row = rowOf(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        // Either the Western or the ideographic full stop will do, whichever language the text is
        // in. An exclamation mark or a trailing space fails.
        for (const QString& text : {row->zhHans, row->en, row->ja, row->zhHant, row->es, row->fr, row->de, row->pt, row->ko})
            EXPECT_TRUE(text.endsWith(u'.') || text.endsWith(u'。')) << key.toStdString() << ": " << text.toStdString();
    }
}
