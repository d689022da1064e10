/*
 * Looks up a style value under the most specific key first and falls back to plainer ones.
 * getStyleProperty builds its keys from the plain one upwards, adding the suffix of the annotation
 * state and then that of the tool mode, and asks the style store from the last key back to the
 * first.
 */
#include "render/tools/stateManagement/config/helpers.h"

#include <QList>

namespace render::tools::stateManagement::config {

namespace {

QString stateSuffix(AnnotationStyleState state)
{
    switch (state) {
    case AnnotationStyleState::Highlighted:
        return QStringLiteral("Highlighted");
    case AnnotationStyleState::Selected:
        return QStringLiteral("Selected");
    case AnnotationStyleState::Locked:
        return QStringLiteral("Locked");
    // Default has no suffix, so the caller leaves out that form of the key.
    default:
        return {};
    }
}

QString modeSuffix(ToolMode mode)
{
    switch (mode) {
    case ToolMode::Enabled:
        return QStringLiteral("Enabled");
    case ToolMode::Passive:
        return QStringLiteral("Passive");
    case ToolMode::Active:
        return QStringLiteral("Active");
    default:
        return {};
    }
}

} // namespace

QVariant getStyleProperty(const QString& key, const StyleSpecifier& specifier, AnnotationStyleState state,
                          ToolMode mode)
{
    QList<QString> candidates{key};
    const QString stateText = stateSuffix(state);
    if (!stateText.isEmpty())
        candidates.append(QStringLiteral("%1%2").arg(key, stateText));
    const QString modeText = modeSuffix(mode);
    // The mode is added to the longest key so far: "color" with Selected and Active gives "color",
    // "colorSelected" and "colorSelectedActive", but not "colorActive"; that form arises only when
    // the state has no suffix.
    if (!modeText.isEmpty())
        candidates.append(QStringLiteral("%1%2").arg(candidates.last(), modeText));
    for (qsizetype i = candidates.size() - 1; i >= 0; --i) {
        const QVariant value = toolStyle().getStyleProperty(candidates.at(i), specifier);
        if (value.isValid())
            return value;
    }
    return {};
}

} // namespace render::tools::stateManagement::config
