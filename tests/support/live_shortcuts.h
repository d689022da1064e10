#pragma once

#include <QKeySequence>
#include <QShortcut>
#include <QStringList>
#include <QWidget>

namespace velmora::test {

// The key sequences of the window's live shortcut objects, sorted.
inline QStringList liveShortcutKeys(const QWidget& window)
{
    QStringList keys;
    for (const QShortcut* shortcut : window.findChildren<QShortcut*>())
        keys.append(shortcut->key().toString(QKeySequence::PortableText));
    keys.sort();
    return keys;
}

} // namespace velmora::test
