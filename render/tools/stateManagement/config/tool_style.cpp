/*
 * Resolves a style value by trying the annotation, the viewport, the tool group and then the
 * defaults, stopping at the first level that has the key. The constructor fills the global
 * defaults, so those keys resolve even before a setter has run, until setDefaultToolStyles
 * replaces them. Setters swap the whole entry of an id and getters return copies, so changing a
 * single value means reading the entry, editing it and setting it again.
 */
#include "render/tools/stateManagement/config/tool_style.h"

namespace render::tools::stateManagement::config {

namespace {

// The tool's own map wins over the global map of the same config. An empty or unknown tool name,
// or a tool without the key, falls through to the global map. An invalid QVariant tells the caller
// that this level has no answer.
QVariant getToolSpecificOrGlobalProperty(const ToolStyleConfig& config, const QString& toolName, const QString& key)
{
    if (!toolName.isEmpty()) {
        const auto tool = config.toolSpecific.constFind(toolName);
        if (tool != config.toolSpecific.constEnd()) {
            const auto value = tool->constFind(key);
            if (value != tool->constEnd())
                return value.value();
        }
    }
    const auto value = config.global.constFind(key);
    if (value != config.global.constEnd())
        return value.value();
    return {};
}

} // namespace

// Only the global map is filled; toolSpecific starts empty. Numbers are kept as text, such as "1"
// or "14px", while the shadow and visibility flags are real booleans, so readers must convert
// according to the key.
ToolStyle::ToolStyle()
{
    auto& g = defaultStyles.global;
    g.insert(QStringLiteral("color"), QStringLiteral("rgb(255, 255, 0)"));
    g.insert(QStringLiteral("colorHighlighted"), QStringLiteral("rgb(0, 255, 0)"));
    g.insert(QStringLiteral("colorSelected"), QStringLiteral("rgb(0, 220, 0)"));
    g.insert(QStringLiteral("colorLocked"), QStringLiteral("rgb(209, 193, 90)"));
    g.insert(QStringLiteral("lineWidth"), QStringLiteral("1"));
    g.insert(QStringLiteral("lineDash"), QString(""));
    g.insert(QStringLiteral("shadow"), true);
    g.insert(QStringLiteral("handleRadius"), QStringLiteral("6"));
    g.insert(QStringLiteral("textBoxVisibility"), true);
    g.insert(QStringLiteral("textBoxFontFamily"), QStringLiteral("Helvetica Neue, Helvetica, Arial, sans-serif"));
    g.insert(QStringLiteral("textBoxFontSize"), QStringLiteral("14px"));
    g.insert(QStringLiteral("textBoxColor"), QStringLiteral("rgb(255, 255, 0)"));
    g.insert(QStringLiteral("textBoxColorHighlighted"), QStringLiteral("rgb(0, 255, 0)"));
    g.insert(QStringLiteral("textBoxColorSelected"), QStringLiteral("rgb(0, 255, 0)"));
    g.insert(QStringLiteral("textBoxColorLocked"), QStringLiteral("rgb(209, 193, 90)"));
    g.insert(QStringLiteral("textBoxBackground"), QString(""));
    g.insert(QStringLiteral("textBoxLinkLineWidth"), QStringLiteral("1"));
    g.insert(QStringLiteral("textBoxLinkLineDash"), QStringLiteral("2,3"));
    g.insert(QStringLiteral("textBoxShadow"), true);
    g.insert(QStringLiteral("textBoxBorderRadius"), QStringLiteral("0"));
    g.insert(QStringLiteral("textBoxMargin"), QStringLiteral("0"));
    g.insert(QStringLiteral("textBoxLinkLineColor"), QString(""));
}

ToolStyleConfig ToolStyle::getToolGroupToolStyles(const QString& toolGroupId) const
{
    // An unknown id gives a config with two empty maps, which cannot be told apart from a stored
    // empty config.
    return toolGroupToolStyles.value(toolGroupId);
}

void ToolStyle::setToolGroupToolStyles(const QString& toolGroupId, const ToolStyleConfig& config)
{
    // An empty id is dropped silently: getStyleProperty skips a level whose id is empty, so such
    // an entry could never be found.
    if (!toolGroupId.isEmpty())
        toolGroupToolStyles.insert(toolGroupId, config);
}

ToolStyleConfig ToolStyle::getViewportToolStyles(const QString& viewportId) const
{
    return viewportToolStyles.value(viewportId);
}

void ToolStyle::setViewportToolStyles(const QString& viewportId, const ToolStyleConfig& config)
{
    if (!viewportId.isEmpty())
        viewportToolStyles.insert(viewportId, config);
}

QHash<QString, QVariant> ToolStyle::getAnnotationToolStyles(const QString& annotationUID) const
{
    return annotationStyles.value(annotationUID);
}

// Replaces the earlier map of this annotation. After setting color and lineWidth, a second call
// with color alone makes lineWidth resolve from the lower levels again.
void ToolStyle::setAnnotationStyles(const QString& annotationUID, const QHash<QString, QVariant>& styles)
{
    if (!annotationUID.isEmpty())
        annotationStyles.insert(annotationUID, styles);
}

// The level counts before the tool: a color in the viewport's global map beats a color set for
// this very tool in the tool group.
QVariant ToolStyle::getStyleProperty(const QString& key, const StyleSpecifier& specifier) const
{
    // Annotation styles are one flat map, so the tool name plays no part at this level.
    if (!specifier.annotationUID.isEmpty()) {
        const auto styles = annotationStyles.constFind(specifier.annotationUID);
        if (styles != annotationStyles.constEnd()) {
            const auto value = styles->constFind(key);
            if (value != styles->constEnd())
                return value.value();
        }
    }
    if (!specifier.viewportId.isEmpty()) {
        const auto config = viewportToolStyles.constFind(specifier.viewportId);
        if (config != viewportToolStyles.constEnd()) {
            const QVariant value = getToolSpecificOrGlobalProperty(*config, specifier.toolName, key);
            // Validity is the test for a hit here, because the helper returns a plain QVariant and
            // not an iterator.
            if (value.isValid())
                return value;
        }
    }
    if (!specifier.toolGroupId.isEmpty()) {
        const auto config = toolGroupToolStyles.constFind(specifier.toolGroupId);
        if (config != toolGroupToolStyles.constEnd()) {
            const QVariant value = getToolSpecificOrGlobalProperty(*config, specifier.toolName, key);
            if (value.isValid())
                return value;
        }
    }
    // No validity check is needed at the last level, since an invalid result is itself the answer
    // for an unknown key.
    return getToolSpecificOrGlobalProperty(defaultStyles, specifier.toolName, key);
}

ToolStyle& toolStyle()
{
    // Built with its defaults on the first call and shared from then on, so a change through the
    // returned reference is seen by every later lookup.
    static ToolStyle style;
    return style;
}

} // namespace render::tools::stateManagement::config
