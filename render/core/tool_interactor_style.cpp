#include "render/core/tool_interactor_style.h"

#include <vtkObjectFactory.h>

vtkStandardNewMacro(ToolInteractorStyle);
vtkStandardNewMacro(StackWheelFrameInteractorStyle);

void StackWheelFrameInteractorStyle::OnMouseWheelForward()
{
    if (frameStepHandler)
        frameStepHandler(-1);
    else
        vtkInteractorStyleImage::OnMouseWheelForward();
}

void StackWheelFrameInteractorStyle::OnMouseWheelBackward()
{
    if (frameStepHandler)
        frameStepHandler(1);
    else
        vtkInteractorStyleImage::OnMouseWheelBackward();
}
