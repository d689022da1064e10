#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

class vtkVolume;

namespace render::core {

// One built-in look of the 3D view. Number lists are count-prefixed texts: the first number
// says how many numbers follow ("4 0 1 255 1": two points, (0, 1) and (255, 1)).
struct VolumeViewportPreset {
    QString name;
    QString colorTransfer;   // scalar r g b per point, components 0..1
    QString scalarOpacity;   // scalar opacity per point
    QString gradientOpacity; // gradient magnitude opacity per point; only the first two points are used
    QString interpolation;   // "1": linear
    QString shade;           // "1": lighting on
    QString ambient;
    QString diffuse;
    QString specular;
    QString specularPower;
};

// The name of the preset every newly shown volume starts with.
inline constexpr char kDefaultVolumePresetName[] = "CT-AAA";

// The 26 presets, in the order offered to the user. Built anew at every call.
QList<VolumeViewportPreset> viewportPresets();

QStringList viewportPresetNames();

// The numbers of a list, count prefix included, read in the C locale up to the first token
// that is not a number. Never fails; bad input just yields fewer numbers.
std::vector<double> parsePresetNumbers(const QString& text);

// Writes colour, scalar and gradient opacity, interpolation, shading and lighting of the
// preset into the actor's volume property (component 0). Does not render. A colour list of
// fewer than one point leaves the property unchanged.
void applyPresetToVolumeActor(vtkVolume* volume, const VolumeViewportPreset& preset);

} // namespace render::core
