/*
 * Supplies the arrow's own steps of an annotation tool: its starting points, drawing, label text
 * and hit test. Both handles start at the pointer, and drawing and hit testing later share the
 * same two canvas points, whose order decides which way the arrow points. No state is kept here;
 * everything comes from the annotation record and the arguments.
 */
#include "render/tools/arrow_annotate_tool.h"

#include "common/utils/one_line_text.h"

#include "render/tools/drawing/draw_arrow.h"

namespace render::tools {

ArrowAnnotateTool::ArrowAnnotateTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

QList<std::array<double, 3>> ArrowAnnotateTool::initialPoints(const ToolEvent& event) const
{
    return twoPointsAtPointer(event);
}

void ArrowAnnotateTool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                    const QList<QPointF>& canvasPoints, const QVariant& color,
                                    const QVariant& lineWidth, const QVariant& lineDash, const QVariant&)
{
    if (canvasPoints.size() < 2)
        return;
    drawing::DrawArrowOptions options{color, lineWidth, lineWidth, 1.0, lineDash, QStringLiteral("10")};
    // Handle 1 goes in before handle 0, so the arrow runs from tail to head; swapping them would
    // turn it round.
    drawing::drawArrow(viewport, annotation->annotationUID, QStringLiteral("0"), canvasPoints.at(1),
                       canvasPoints.at(0), options, QStringLiteral("%1-arrow").arg(annotation->annotationUID));
}

QList<QString> ArrowAnnotateTool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport*) const
{
    if (!annotation || annotation->label.isEmpty())
        return {};
    // A note typed on several lines keeps them; each line shows its control characters as spaces.
    QList<QString> lines;
    for (const QString& line : annotation->label.split(QLatin1Char('\n'))) {
        // A line that is empty after cleaning is dropped, so "a", "", "b" gives two lines.
        if (const QString shown = velmora::text::oneLine(line); !shown.isEmpty())
            lines.append(shown);
    }
    return lines;
}

bool ArrowAnnotateTool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point,
                                         double proximity) const
{
    return isNearFirstSegment(canvasPoints, point, proximity);
}

} // namespace render::tools
