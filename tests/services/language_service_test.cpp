/*
 * Follows a language choice from raw locale tag to displayed text: a tag is reduced to a supported
 * code, the code selects the active column, and lookups read that column and fill in values or
 * counts. Much of this runs against one shared instance, so a language applied in one test stays
 * active until something applies another; the fixture resets it around its own tests. Start-up
 * state can be seen just once per process, so the last two tests work as a pair: one launches this
 * test program again with a chosen environment, and the other does the checking inside that child.
 */
#include "services/language_service.h"
#include "services/language_text_table.h"
#include "settings_sandbox.h"
#include "support/child_test.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QProcess>
#include <QSettings>

using services::LanguageService;
using services::language_table::LanguageTextEntry;
using services::language_table::languageTextEntries;

namespace {

// The shared instance, put back to English around every test.
class LanguageServiceTest : public ::testing::Test
{
protected:
    // Resetting before as well as after matters because tests outside this fixture, such as the
    // one that saves the language setting, may leave the shared instance in another language.
    // Fixture tests can therefore rely on English being active at their first line.
    void SetUp() override { service().applyConfiguredLanguage(QStringLiteral("en")); }
    void TearDown() override { service().applyConfiguredLanguage(QStringLiteral("en")); }
    static LanguageService& service() { return LanguageService::instance(); }
};

} // namespace

TEST(LanguageServiceOptions, ListsAutoThenTheNineLanguagesInMenuOrder)
{
    const std::vector<std::pair<QString, QString>> expected{
        {"auto", "跟随系统"}, {"zh-Hans", "简体中文"}, {"en", "English"},
        {"ja", "日本語"},     {"zh-Hant", "繁體中文"}, {"es", "Español"},
        {"fr", "Français"},   {"de", "Deutsch"},       {"pt", "Português"},
        {"ko", "한국어"},
    };
    QList<services::LanguageOption> options = LanguageService::languageOptions();
    // This has to be an assertion that ends the test: the loop below indexes the ten expected
    // pairs by the position in the returned list, so a longer list would read past the end of the
    // vector.
    ASSERT_EQ(options.size(), 10);
    for (qsizetype i = 0; i < options.size(); ++i) {
        EXPECT_EQ(options[i].code, expected[i].first);
        EXPECT_EQ(options[i].displayName, expected[i].second);
    }
    // Each call builds a list of its own.
    options[0].code = QStringLiteral("changed");
    EXPECT_EQ(LanguageService::languageOptions()[0].code, u"auto");
}

TEST(LanguageServiceTags, NormalizesSystemLocaleTags)
{
    // Surrounding whitespace, letter case and the choice of "_" or "-" make no difference. For
    // Chinese, an explicit script outranks the region, so "zh-Hans-HK" gives "zh-Hans" although
    // "zh-HK" gives "zh-Hant"; with neither, "zh" falls to "zh-Hans". Unsupported tags give an
    // empty string instead of a default, which lets a caller go on to the next tag. "auto" is a
    // configured value and not a locale, so it gives an empty string too.
    const std::pair<QString, QString> cases[] = {
        {"  pt_BR  ", "pt"},   {"zh_TW", "zh-Hant"},     {"zh-Hant-TW", "zh-Hant"},
        {"zh-MO", "zh-Hant"},  {"zh-HK", "zh-Hant"},     {"zh_hk", "zh-Hant"},
        {"zh-SG", "zh-Hans"},  {"zh-Hans-HK", "zh-Hans"}, {"zh", "zh-Hans"},
        {"zh-CN", "zh-Hans"},  {"EN-gb", "en"},          {"english", "en"},
        {"ja-JP", "ja"},       {"es-419", "es"},         {"fr-CA", "fr"},
        {"de_AT", "de"},       {"ko-KR", "ko"},          {"\tko\n", "ko"},
        {"nl-NL", ""},         {"", ""},                 {"   ", ""},
        {"auto", ""},          {"it-IT", ""},            {"-en", ""},
    };
    for (const auto& [tag, code] : cases)
        EXPECT_EQ(LanguageService::normalizedSystemLanguage(tag), code) << '"' << tag.toStdString() << '"';
}

TEST(LanguageServiceTags, NormalizesConfiguredValues)
{
    // Configured values accept the same spellings as system tags but end differently: what has no
    // supported language becomes "auto" instead of an empty string. "it" therefore means "follow
    // the system", and so does a blank value.
    const std::pair<QString, QString> cases[] = {
        {"", "auto"},          {"   ", "auto"},       {"auto", "auto"},
        {"AUTO", "auto"},      {" auto ", "auto"},    {" ko ", "ko"},
        {"ja-JP", "ja"},       {"it", "auto"},        {"zh-Hant", "zh-Hant"},
        {"zh-Hans", "zh-Hans"}, {"zh_TW", "zh-Hant"}, {"en", "en"},
        {"xx", "auto"},
    };
    for (const auto& [value, configured] : cases)
        EXPECT_EQ(LanguageService::normalizedConfiguredLanguage(value), configured)
            << '"' << value.toStdString() << '"';
}

TEST(LanguageServiceTags, PicksTheFirstSupportedUiLanguage)
{
    // List order decides, not closeness to English: with "it-IT", "pt-BR", "en-US" the first is
    // unsupported and the second gives "pt", so "en-US" has no influence. Empty strings and "auto"
    // are passed over like unsupported tags, and a list without a usable tag, or with no tags,
    // ends at "en".
    const std::pair<QStringList, QString> cases[] = {
        {{"it-IT", "pt-BR", "en-US"}, "pt"},
        {{"it-IT"}, "en"},
        {{}, "en"},
        {{"zh-Hant-TW", "zh-TW", "zh"}, "zh-Hant"},
        {{"", "nl", "ko-KR", "ja"}, "ko"},
        {{"auto", "fr"}, "fr"},
    };
    for (const auto& [tags, code] : cases)
        EXPECT_EQ(LanguageService::resolveLanguageFromTags(tags), code) << tags.join(u',').toStdString();
}

TEST_F(LanguageServiceTest, TextReadsTheActiveLanguageColumn)
{
    // Each code is tied to the table field it must read through a pointer to member, so the loop
    // can compare the service with the raw row without a switch over languages.
    const std::pair<const char*, QString LanguageTextEntry::*> columns[] = {
        {"zh-Hans", &LanguageTextEntry::zhHans}, {"en", &LanguageTextEntry::en},
        {"ja", &LanguageTextEntry::ja},          {"zh-Hant", &LanguageTextEntry::zhHant},
        {"es", &LanguageTextEntry::es},          {"fr", &LanguageTextEntry::fr},
        {"de", &LanguageTextEntry::de},          {"pt", &LanguageTextEntry::pt},
        {"ko", &LanguageTextEntry::ko},
    };
    for (const auto& [code, text] : columns) {
        service().applyConfiguredLanguage(QString::fromLatin1(code));
        // Checked before the texts, so a language that failed to apply is reported as such and not
        // as a mismatch in the first row.
        ASSERT_EQ(service().activeLanguage(), QString::fromLatin1(code));
        for (const LanguageTextEntry& row : languageTextEntries())
            ASSERT_EQ(service().text(row.key), row.*text) << code << " " << row.key.toStdString();
    }
}

TEST_F(LanguageServiceTest, TextFallsBackToTheKey)
{
    // QString compares a null and an empty string as equal, so this accepts either as the answer
    // to a null key.
    EXPECT_EQ(service().text(QString()), QString());
    // Lookup is by exact key: a capital letter, a missing last letter or a trailing space is
    // enough to miss the row, and the key then comes back unchanged.
    EXPECT_EQ(service().text(QStringLiteral("Left.cache.progress")), u"Left.cache.progress");
    EXPECT_EQ(service().text(QStringLiteral("left.cache.progres")), u"left.cache.progres");
    EXPECT_EQ(service().text(QStringLiteral("left.cache.progress ")), u"left.cache.progress ");
    EXPECT_EQ(service().text(QStringLiteral("toolName.FreehandROI")), u"toolName.FreehandROI");

    service().applyConfiguredLanguage(QStringLiteral("fr"));
    EXPECT_EQ(service().text(QStringLiteral("top.mpr")), u"MPR");
    // Plain lookup leaves placeholders in place. In "Cache %1%" the "%1" is the slot for a value
    // and the last "%" is literal text.
    EXPECT_EQ(service().text(QStringLiteral("left.cache.progress")), u"Cache %1%");
    EXPECT_EQ(service().text(QStringLiteral("no.suchKey")), u"no.suchKey");
}

TEST_F(LanguageServiceTest, FormatTextFillsPlaceholdersInOrder)
{
    struct Case
    {
        QString key;
        QList<QVariant> values;
        QString expected;
    };
    // The number of values need not match the number of placeholders. With {3, 5} the import
    // report keeps its "%3", and a value without a slot, such as "extra", is dropped. An unknown
    // key serves as its own template, so "missing.%1" with "x" gives "missing.x". In the last case
    // "%1: %2" first becomes "%2: %2", and "P" then replaces both.
    const Case cases[] = {
        {"left.cache.progress", {42}, "Caching 42%"},
        {"dialog.message.importReport", {3, 5}, "3 of 5 files were imported; %3 were not:"},
        {"dialog.message.importReport", {3, 5, 7}, "3 of 5 files were imported; 7 were not:"},
        {"top.shortcutTooltip", {"Pan", "P", "extra"}, "Pan: P"},
        {"left.count.images", {}, "%1 images"},
        {"segmentation3d.detailsWithCount", {4}, "Details  4 labels"},
        {"segmentation3d.labelFallback", {2.5}, "Label #2.5"},
        {"missing.%1", {"x"}, "missing.x"},
        {"missing", {"x", "y"}, "missing"},
        // Each value goes into the result of the one before.
        {"top.shortcutTooltip", {"%2", "P"}, "P: P"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service().formatText(c.key, c.values), c.expected) << c.key.toStdString();

    service().applyConfiguredLanguage(QStringLiteral("fr"));
    EXPECT_EQ(service().formatText(QStringLiteral("top.shortcutTooltip"), {"Zoom", "Z"}), u"Zoom : Z");
    service().applyConfiguredLanguage(QStringLiteral("ko"));
    EXPECT_EQ(service().formatText(QStringLiteral("dialog.message.importReport"), {30, 32, 2}),
              u"파일 30개를 가져왔습니다(전체 32개). 2개는 가져오지 못했습니다:");
}

TEST_F(LanguageServiceTest, CountTextTakesTheFormTheLanguageUsesForTheNumber)
{
    struct Case
    {
        const char* language;
        const char* key;
        // The number picks the singular or plural form and, unless a display text is passed, is
        // also what appears in the result.
        qint64 count;
        QString expected;
    };
    const Case cases[] = {
        {"en", "left.count.images", 1, "1 image"},
        {"en", "left.count.images", 0, "0 images"},
        {"en", "left.count.images", 2, "2 images"},
        {"en", "right.segmentation.labelCount", 1, "1 label"},
        {"en", "dialog.message.deleteImpact.measurementRecords", 1, "1 measurement record"},
        {"en", "left.count.series", 1, "1 series"},
        {"de", "left.count.studies", 1, "1 Studie"},
        {"de", "left.count.studies", 0, "0 Studien"},
        {"de", "settings.storage.count.localFiles", 1, "1 lokale Datei"},
        {"es", "left.count.series", 1, "1 serie"},
        {"es", "left.count.series", 3, "3 series"},
        // French and Portuguese take the singular for 0 as well.
        {"fr", "left.count.images", 0, "0 image"},
        {"fr", "left.count.images", 2, "2 images"},
        {"pt", "right.segmentation.labelCount", 0, "0 rótulo"},
        {"pt", "right.segmentation.labelCount", 1, "1 rótulo"},
        {"pt", "right.segmentation.labelCount", 5, "5 rótulos"},
        // One form for every number.
        {"ja", "left.count.images", 1, "画像 1 枚"},
        {"ko", "left.count.images", 7, "이미지 7개"},
        {"zh-Hans", "left.count.studies", 1, "1 个检查"},
        // A key without a singular row keeps its one text.
        {"en", "right.segmentation.expandAllLabels", 1, "Expand all 1 labels"},
    };
    for (const Case& c : cases) {
        service().applyConfiguredLanguage(QString::fromLatin1(c.language));
        EXPECT_EQ(service().countText(QString::fromLatin1(c.key), c.count), c.expected)
            << c.language << " " << c.key << " " << c.count;
    }
    // Applied again so that the two checks below do not depend on which language the last table
    // row used.
    service().applyConfiguredLanguage(QStringLiteral("en"));
    // The optional third argument replaces the shown number but has no say in the form: 1200
    // selects the plural and prints as "1,200", while 1 selects the singular even when it is shown
    // as "one".
    EXPECT_EQ(service().countText(QStringLiteral("left.count.images"), 1200, QStringLiteral("1,200")), u"1,200 images");
    EXPECT_EQ(service().countText(QStringLiteral("left.count.images"), 1, QStringLiteral("one")), u"one image");
}

TEST_F(LanguageServiceTest, ApplyStoresNormalizedValuesAndReportsActiveChanges)
{
    // The return value tells whether the active language changed. English is active from the
    // fixture, so " de " returns true; "de-CH" then reduces to the same "de" and returns false.
    EXPECT_TRUE(service().applyConfiguredLanguage(QStringLiteral(" de ")));
    EXPECT_EQ(service().configuredLanguage(), u"de");
    EXPECT_EQ(service().activeLanguage(), u"de");
    EXPECT_FALSE(service().applyConfiguredLanguage(QStringLiteral("de-CH")));
    EXPECT_EQ(service().configuredLanguage(), u"de");
    EXPECT_EQ(service().text(QStringLiteral("top.rotate")), u"Drehen");

    // Unsupported values follow the system; the configured value says so.
    service().applyConfiguredLanguage(QStringLiteral("it"));
    EXPECT_EQ(service().configuredLanguage(), u"auto");
    // Compared with the resolver instead of a fixed code, because the result depends on the
    // machine that runs the test.
    EXPECT_EQ(service().activeLanguage(), LanguageService::resolveSystemLanguage());
}

TEST(LanguageSetting, ReadsAndWritesTheStoredLanguageThroughTheSettingService)
{
    // The sandbox must exist before the first settings access below, and the assertion after it
    // ends the test before anything is written if it could not be set up.
    velmora::test::SettingsSandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    const QString key = QStringLiteral("standalone/general/language");
    const QString before = services::loadLanguageSetting();

    // Two changes in a row, so the second is a change whatever the shared service held.
    services::saveLanguageSetting(QStringLiteral("en"));
    services::saveLanguageSetting(QStringLiteral("  ko "));
    // Reads the raw key past the load function, which proves that the trimmed "ko" was stored and
    // that the value was not merely cleaned up on reading.
    EXPECT_EQ(QSettings().value(key).toString(), u"ko");
    EXPECT_EQ(services::loadLanguageSetting(), u"ko");

    services::saveLanguageSetting(QStringLiteral("   "));
    EXPECT_EQ(services::loadLanguageSetting(), u"auto");
    EXPECT_EQ(QSettings().value(key).toString(), u"auto");

    services::saveLanguageSetting(before);
}

// Runs only inside the child process that the next test starts: there the service is
// fresh and the system's user-interface languages come from the environment.
TEST(LanguageServiceFreshProcess, DISABLED_StartsInEnglishAndFollowsTheSystem)
{
    // The variable is both the switch and the expected code. Without it the test skips, so running
    // disabled tests by hand does not fail on a process whose service has already been used.
    const QString expected = qEnvironmentVariable("VELMORA_LANGUAGE_CHILD_EXPECT");
    if (expected.isEmpty())
        GTEST_SKIP() << "runs in a child process";
    LanguageService& service = LanguageService::instance();
    // Before anything is applied the two values disagree on purpose: the setting says "auto" while
    // texts are still English. Applying "en" next therefore returns false, although it does change
    // the configured value.
    EXPECT_EQ(service.configuredLanguage(), u"auto");
    EXPECT_EQ(service.activeLanguage(), u"en");
    EXPECT_EQ(service.text(QStringLiteral("top.layout")), u"Layout");

    EXPECT_FALSE(service.applyConfiguredLanguage(QStringLiteral("en")));
    EXPECT_EQ(service.configuredLanguage(), u"en");
    EXPECT_TRUE(service.applyConfiguredLanguage(QStringLiteral("ja")));
    EXPECT_FALSE(service.applyConfiguredLanguage(QStringLiteral("ja-JP")));
    EXPECT_EQ(service.configuredLanguage(), u"ja");

    const QStringList uiLanguages = QLocale::system().uiLanguages();
    EXPECT_EQ(LanguageService::resolveSystemLanguage(), expected)
        << uiLanguages.join(u',').toStdString();
    // Japanese is active at this point, so switching to "auto" counts as a change unless the
    // system language is Japanese as well.
    EXPECT_EQ(service.applyConfiguredLanguage(QStringLiteral("auto")), expected != u"ja");
    EXPECT_EQ(service.configuredLanguage(), u"auto");
    EXPECT_EQ(service.activeLanguage(), expected);
}

TEST(LanguageServiceSystemLanguage, AutoFollowsTheProcessUiLanguages)
{
    // LANGUAGE holds a colon-separated preference list. "it_IT:pt_BR:en_US" reaches the child as
    // three tags, of which the second is the first supported one, hence "pt".
    const std::pair<QString, QString> cases[] = {
        {"zh_TW", "zh-Hant"},
        {"it_IT:pt_BR:en_US", "pt"},
        {"it_IT", "en"},
        {"zh_CN:en_US", "zh-Hans"},
    };
    for (const auto& [languages, expected] : cases) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANGUAGE"), languages);
        // LC_ALL overrides LANG and the other LC_ variables, so the locale inherited from the
        // parent cannot vary the run.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("VELMORA_LANGUAGE_CHILD_EXPECT"), expected);
        QProcess child;
        child.setProcessEnvironment(env);
        // Merged so that readAll also returns what the child writes to standard error, which the
        // failure messages below then show.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    velmora::test::childTestArguments(QStringLiteral("LanguageServiceFreshProcess.*")));
        // Waits up to two minutes. A child that never started fails here as well, and the
        // assertion stops the test because the exit checks need a finished process.
        ASSERT_TRUE(child.waitForFinished(120000)) << languages.toStdString();
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << languages.toStdString() << "\n" << output.toStdString();
        // Exit code 0 is not enough: GoogleTest also exits with 0 when the filter matches nothing
        // or the test skips itself. Requiring one passed test shows that the checks in the child
        // really ran.
        EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test"))
            << languages.toStdString() << "\n" << output.toStdString();
    }
}
