/*
 * Keeps in one shared object what tools need to know about each other: whether a tool is
 * interacting and its name, whether a multi-part tool is active, which viewports are enabled, and
 * the tool groups.
 */
#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace render::tools {

class ToolGroup;

// Process-wide tool interaction state; owns the tool groups. GUI thread only.
class State {
public:
    static State& instance();

    void setInteractingWithTool(bool value);
    bool isInteractingWithTool() const { return interactingWithTool; }
    // Set separately from the flag; setInteractingWithTool(false) clears it.
    void setInteractingToolName(const QString& name) { interactingTool = name; }
    QString interactingToolName() const { return interactingTool; }
    void setMultiPartToolActive(bool value) { multiPartToolActive = value; }
    bool isMultiPartToolActive() const { return multiPartToolActive; }

    bool isEnabledElement(const QString& viewportId) const { return enabledElements.contains(viewportId); }
    // Appends unless empty or already present.
    void addEnabledElement(const QString& viewportId);
    void removeEnabledElement(const QString& viewportId) { enabledElements.removeAll(viewportId); }
    // Returns a copy, so the caller may add or remove elements while iterating it.
    QList<QString> enabledElementIds() const { return enabledElements; }

    // The tool groups in the order they were created.
    std::vector<std::unique_ptr<ToolGroup>>& toolGroups() { return groups; }
    const std::vector<std::unique_ptr<ToolGroup>>& toolGroups() const { return groups; }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

private:
    State();
    // Defined in state.cpp, where ToolGroup is complete; the unique_ptr elements could not be
    // deleted with only the forward declaration seen here.
    ~State();

    bool interactingWithTool = false;
    QString interactingTool;
    bool multiPartToolActive = false;
    QList<QString> enabledElements;
    std::vector<std::unique_ptr<ToolGroup>> groups;
};

} // namespace render::tools
