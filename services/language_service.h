#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace services {

// One entry of the language menu.
struct LanguageOption
{
    QString code;        // "auto" or a language code
    QString displayName; // the language's name in its own language
};

// Where the user interface gets its words: answers dotted text keys in the active
// language from the built-in table. Used on the GUI thread; a language change notifies
// nobody, the caller refreshes the views afterwards.
class LanguageService
{
public:
    static LanguageService& instance();

    LanguageService(const LanguageService&) = delete;
    LanguageService& operator=(const LanguageService&) = delete;

    // The key's text in the active language, or the key itself when the table lacks it.
    QString text(const QString& key) const;
    // text(key) with "%1", "%2", ... filled from the values in order.
    QString formatText(const QString& key, const QList<QVariant>& values) const;
    // The text of a count: the key's ".one" row when the active language uses its singular
    // for that count and the table has the row, else the key's own; "%1" is the count, written
    // as `shownCount` when that is given (a grouped number, say).
    QString countText(const QString& key, qint64 count, const QString& shownCount = QString()) const;
    // Whether the active language names `count` things with its singular form.
    bool usesSingular(qint64 count) const;

    // "auto" or a language code, as last applied.
    const QString& configuredLanguage() const { return m_configuredLanguage; }
    // The language code that lookups read.
    const QString& activeLanguage() const { return m_activeLanguage; }

    // Normalises and stores the configured language and resolves the active one.
    // Returns true when the active language changed.
    bool applyConfiguredLanguage(const QString& value);

    // "auto" first, then the nine languages in the table's column order.
    static QList<LanguageOption> languageOptions();
    // "auto" or one of the nine codes; anything unsupported gives "auto".
    static QString normalizedConfiguredLanguage(const QString& value);
    // A platform locale tag ("pt_BR", "zh-Hant-TW") as a language code, or "" when
    // the tag names no supported language.
    static QString normalizedSystemLanguage(const QString& tag);
    // The first supported language among the system's user-interface languages, else "en".
    static QString resolveSystemLanguage();
    // The same choice made from a given list of tags, most preferred first.
    static QString resolveLanguageFromTags(const QStringList& uiLanguages);

private:
    LanguageService() = default;

    QString m_configuredLanguage = QStringLiteral("auto");
    QString m_activeLanguage = QStringLiteral("en");
};

// The stored language preference ("standalone/general/language"), kept by SettingService:
// absent reads as "auto"; the stored string comes back as it is.
QString loadLanguageSetting();
// Trims the value, turns blank into "auto" and writes it when it changed.
void saveLanguageSetting(const QString& language);

} // namespace services
