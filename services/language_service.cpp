/*
 * Looks up user interface texts in a built-in table and fills in their values. A lookup scans the
 * rows for the key and takes the active language's column; formatText and countText build on it.
 * applyConfiguredLanguage decides which column that is: it reduces a setting to "auto" or a
 * supported code and, for "auto", goes through the system's languages. Texts are resolved when
 * asked for, so strings fetched before a change stay in the earlier language.
 */
#include "services/language_service.h"

#include "services/language_text_table.h"
#include "services/standalone_setting_service.h"

#include <QLocale>

namespace services {

using language_table::LanguageTextEntry;

namespace {

constexpr QStringView kAutoLanguage = u"auto";

// The row's text for a language code. Anything but the eight named codes reads the
// zh-Hans column, which is the fallback column.
const QString& textForLanguage(const LanguageTextEntry& row, const QString& language)
{
    if (language == u"en")
        return row.en;
    if (language == u"ja")
        return row.ja;
    if (language == u"zh-Hant")
        return row.zhHant;
    if (language == u"es")
        return row.es;
    if (language == u"fr")
        return row.fr;
    if (language == u"de")
        return row.de;
    if (language == u"pt")
        return row.pt;
    if (language == u"ko")
        return row.ko;
    return row.zhHans;
}

// The menu list doubles as the list of supported codes, so a language removed from the menu is
// also refused as a setting. "auto" passes this test too, which is why resolveLanguageFromTags
// excludes it separately.
bool isSupportedLanguageCode(const QString& code)
{
    const QList<LanguageOption> options = LanguageService::languageOptions();
    for (const LanguageOption& option : options) {
        if (option.code == code)
            return true;
    }
    return false;
}

// True when QString::arg would find a placeholder ("%N" or "%LN") to fill. Calling arg
// without one only prints a warning, so callers skip it.
bool hasArgPlaceholder(const QString& text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] != u'%')
            continue;
        qsizetype j = i + 1;
        if (j < n && text[j] == u'L')
            ++j;
        // "%1" and "%L1" count as placeholders; the percent sign in "50% done" does not.
        if (j < n && text[j] >= u'0' && text[j] <= u'9')
            return true;
    }
    return false;
}

} // namespace

LanguageService& LanguageService::instance()
{
    // Built on the first call, with English active until applyConfiguredLanguage selects something
    // else.
    static LanguageService service;
    return service;
}

QString LanguageService::text(const QString& key) const
{
    // The first row with the key wins, and the cost of a lookup grows with the table.
    for (const LanguageTextEntry& row : language_table::languageTextEntries()) {
        if (row.key == key)
            return textForLanguage(row, m_activeLanguage);
    }
    // countText depends on getting the key back to notice that a row is absent.
    return key;
}

QString LanguageService::formatText(const QString& key, const QList<QVariant>& values) const
{
    QString result = text(key);
    for (const QVariant& value : values) {
        // Values beyond the last placeholder are dropped.
        if (!hasArgPlaceholder(result))
            break;
        // arg fills the lowest-numbered placeholder left, so the numbers decide and not the
        // position in the text: "%2 of %1" with the values 3 and 7 becomes "7 of 3". This lets a
        // translation reorder its values.
        result = result.arg(value.toString(), 0, QLatin1Char(' '));
    }
    return result;
}

bool LanguageService::usesSingular(qint64 count) const
{
    // French and Portuguese say "0 image" as well as "1 image"; English, German and Spanish
    // only 1; Chinese, Japanese and Korean have one form, so their ".one" rows repeat it.
    if (m_activeLanguage == QLatin1String("fr") || m_activeLanguage == QLatin1String("pt"))
        return count == 0 || count == 1;
    return count == 1;
}

QString LanguageService::countText(const QString& key, qint64 count, const QString& shownCount) const
{
    QString result;
    if (usesSingular(count)) {
        const QString singularKey = key + QStringLiteral(".one");
        result = text(singularKey);
        // Getting the key back means the table has no singular row; clearing the result makes the
        // plain key's text take over below.
        if (result == singularKey)
            result.clear();
    }
    if (result.isEmpty())
        result = text(key);
    if (!hasArgPlaceholder(result))
        return result;
    // The singular was chosen from count alone; shownCount changes only the digits, as in 12345
    // shown as "12,345".
    return result.arg(shownCount.isEmpty() ? QString::number(count) : shownCount, 0, QLatin1Char(' '));
}

bool LanguageService::applyConfiguredLanguage(const QString& value)
{
    const QString configured = normalizedConfiguredLanguage(value);
    const QString active = configured == kAutoLanguage ? resolveSystemLanguage() : configured;
    // Compared before the members are overwritten. Going from "auto" to "en" on a system that
    // already resolved to English stores the new setting but returns false.
    const bool changed = active != m_activeLanguage;
    m_configuredLanguage = configured;
    m_activeLanguage = active;
    return changed;
}

QList<LanguageOption> LanguageService::languageOptions()
{
    return {
        {QStringLiteral("auto"), QStringLiteral("跟随系统")},
        {QStringLiteral("zh-Hans"), QStringLiteral("简体中文")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("zh-Hant"), QStringLiteral("繁體中文")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
    };
}

QString LanguageService::normalizedConfiguredLanguage(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed == kAutoLanguage)
        return kAutoLanguage.toString();
    // Regional tags are accepted as settings as well: "de-AT" is stored as "de". An unsupported
    // tag such as "it" comes back empty, fails the test below and ends as "auto".
    const QString code = normalizedSystemLanguage(trimmed);
    if (isSupportedLanguageCode(code))
        return code;
    return kAutoLanguage.toString();
}

QString LanguageService::normalizedSystemLanguage(const QString& tag)
{
    // Brings both separator styles and any letter case to one form, so "zh_TW" and "zh-tw" match
    // the same prefix.
    const QString t = tag.trimmed().replace(u'_', u'-').toLower();
    // Plain prefix tests: "zh-hk..." is Traditional, any other "zh..." Simplified.
    for (const char16_t* prefix : {u"zh-hant", u"zh-tw", u"zh-hk", u"zh-mo"}) {
        if (t.startsWith(QStringView(prefix)))
            return QStringLiteral("zh-Hant");
    }
    // Must follow the Traditional prefixes, since "zh-tw" begins with "zh" as well.
    if (t.startsWith(u"zh"))
        return QStringLiteral("zh-Hans");
    for (const char16_t* code : {u"en", u"ja", u"es", u"fr", u"de", u"pt", u"ko"}) {
        if (t.startsWith(QStringView(code)))
            return QStringView(code).toString();
    }
    return QString();
}

QString LanguageService::resolveSystemLanguage()
{
    // Qt 6.4 has no tag-separator argument; its tags are already dash-separated.
    return resolveLanguageFromTags(QLocale::system().uiLanguages());
}

QString LanguageService::resolveLanguageFromTags(const QStringList& uiLanguages)
{
    for (const QString& tag : uiLanguages) {
        const QString code = normalizedSystemLanguage(tag);
        // Tags without a supported language come back empty and are passed over: {"it-IT",
        // "pt-BR", "en-US"} gives "pt".
        if (code != kAutoLanguage && isSupportedLanguageCode(code))
            return code;
    }
    return QStringLiteral("en");
}

QString loadLanguageSetting()
{
    // The result still needs applyConfiguredLanguage, which normalises it and resolves "auto".
    return SettingService::instance().language();
}

void saveLanguageSetting(const QString& language)
{
    // Hands over the preference only; this function does not itself switch the active language.
    SettingService::instance().setLanguage(language);
}

} // namespace services
