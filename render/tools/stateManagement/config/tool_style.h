#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

namespace render::tools {

// Style values for every tool (global) and per tool name (toolSpecific).
struct ToolStyleConfig {
    QHash<QString, QVariant> global;
    QHash<QString, QHash<QString, QVariant>> toolSpecific;
};

// What a style lookup is asked for; an empty string skips that level.
struct StyleSpecifier {
    QString annotationUID;
    QString viewportId;
    QString toolGroupId;
    QString toolName;
};

namespace stateManagement::config {

// Process-wide store of annotation style values at four levels: annotation, viewport, tool
// group and defaults. Only resolves values; converting them is the readers' business.
// GUI thread only.
class ToolStyle {
public:
    ToolStyle();

    ToolStyleConfig getDefaultToolStyles() const { return defaultStyles; }
    // Replaces both maps whole; nothing is merged.
    void setDefaultToolStyles(const ToolStyleConfig& config) { defaultStyles = config; }
    ToolStyleConfig getToolGroupToolStyles(const QString& toolGroupId) const;
    void setToolGroupToolStyles(const QString& toolGroupId, const ToolStyleConfig& config);
    ToolStyleConfig getViewportToolStyles(const QString& viewportId) const;
    void setViewportToolStyles(const QString& viewportId, const ToolStyleConfig& config);
    QHash<QString, QVariant> getAnnotationToolStyles(const QString& annotationUID) const;
    void setAnnotationStyles(const QString& annotationUID, const QHash<QString, QVariant>& styles);

    // First value along annotation, viewport, tool group, defaults; invalid when none.
    QVariant getStyleProperty(const QString& key, const StyleSpecifier& specifier) const;

private:
    ToolStyleConfig defaultStyles;
    QHash<QString, QHash<QString, QVariant>> annotationStyles;
    QHash<QString, ToolStyleConfig> viewportToolStyles;
    QHash<QString, ToolStyleConfig> toolGroupToolStyles;
};

ToolStyle& toolStyle();

} // namespace stateManagement::config
} // namespace render::tools
