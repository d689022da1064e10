#pragma once

// Finds the General section's controls of a shown settings page, as a user finds them: by the
// title of their row in the active language.

#include "services/language_service.h"
#include "ui/settings_page_controls.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace velmora::test {

// The switch in the row whose title is the key's text, or nullptr.
inline QPushButton* settingsSwitch(QWidget& page, const char* titleKey)
{
    // A rebuilt page leaves its former rows for deferred deletion: they go first.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QString title = services::LanguageService::instance().text(QString::fromLatin1(titleKey));
    for (QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text() != title)
            continue;
        for (QWidget* row = label->parentWidget(); row && row != &page; row = row->parentWidget()) {
            if (auto* toggle = row->findChild<QPushButton*>())
                return toggle;
        }
    }
    return nullptr;
}

// The language choice (the select buttons declare no meta-object, so no findChild).
inline SettingsSelectButton* languageSelect(QWidget& page)
{
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : page.findChildren<QWidget*>()) {
        if (auto* select = dynamic_cast<SettingsSelectButton*>(widget))
            return select;
    }
    return nullptr;
}

} // namespace velmora::test
