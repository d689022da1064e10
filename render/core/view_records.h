#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Which viewport class a registry entry stands for.
enum class RenderViewportType : std::int32_t {
    Stack = 0,    // StackViewport: one image of a stack at a time
    Volume = 1,   // VolumeViewport: one MPR slice of a volume
    Volume3D = 2, // VolumeViewport3D: ray-cast rendering of a volume
};

// Slab type of the MPR reslice mapper.
enum class VolumeBlendMode : int {
    Average = 0,
    MaximumIntensity = 1,
};

namespace render::core {

// The window as a range of stored (modality-rescaled) values mapped from black to white.
struct VoiRange {
    double lower = 0.0; // shown black (white when inverted)
    double upper = 0.0; // shown white

    friend bool operator==(const VoiRange&, const VoiRange&) = default;
};

// Optional pixel calibration of what a viewport shows. Every consumer must cope with none.
struct IImageCalibration {
    std::optional<double> rowPixelSpacing;    // replaces the spacing along the second axis (between rows)
    std::optional<double> columnPixelSpacing; // replaces the spacing along the first axis (between columns)
    std::optional<double> scale;              // factor on calibrated lengths; used only when above 0
    QString note;
};

// The factor a calibration puts on lengths: its scale when present and above 0, otherwise 1.
double calibrationScale(const std::optional<IImageCalibration>& calibration);

// In-plane spacing (first axis, second axis) after calibration: each present pixel spacing
// replaces the image's own value on its axis. The scale is not applied here.
std::array<double, 2> calibratedInPlaneSpacing(const std::optional<IImageCalibration>& calibration,
                                               const std::array<double, 3>& imageSpacing);

// Display properties of a stack viewport.
struct StackViewportProperties {
    std::optional<VoiRange> voiRange; // empty when none is set
    std::int32_t voiLutFunction = 0;  // 1: exact linear; 2: sigmoid; anything else: DICOM linear
    bool voiFromImage = true;         // the range was not given explicitly
    std::optional<bool> invert;       // the user's inversion; empty leaves it unchanged
};

// Display properties of an MPR viewport. Empty fields leave the viewport's value unchanged.
struct VolumeViewportProperties {
    std::optional<VoiRange> voiRange;
    int voiLutFunction = 0;
    std::optional<bool> invert;
};

} // namespace render::core
