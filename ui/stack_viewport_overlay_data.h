#pragma once

#include <QString>

#include <optional>

// The overlay switches of a viewport cell, filled from the settings; all on at start.
struct StackViewportOverlayVisibilityConfig {
    bool viewportOverlayVisible = true; // master switch
    bool overlayPatientInfoVisible = true;
    bool overlayStudyInfoVisible = true;
    bool overlayViewportStatusVisible = true;
    bool overlayOrientationMarkerVisible = true;
    bool overlayMousePositionVisible = true;
    bool overlayMouseValueVisible = true;

    friend bool operator==(const StackViewportOverlayVisibilityConfig&,
                           const StackViewportOverlayVisibilityConfig&) = default;
};

struct StackViewportLeftTopOverlayData {
    std::optional<QString> patientName;
    std::optional<QString> patientId;
    std::optional<QString> patientSex;
    std::optional<double> patientAge;
};

struct StackViewportRightTopOverlayData {
    std::optional<QString> modality;
    std::optional<double> seriesNumber;
    std::optional<QString> seriesDescription;
    std::optional<QString> seriesDateTime;
    std::optional<int> imageNumber; // from 1
    std::optional<int> imageCount;
    std::optional<double> sliceThickness;
    std::optional<double> sliceLocation;
    std::optional<double> slabThickness; // MPR only: millimetres, present while a slab is shown
};

struct StackViewportTopOrientationOverlayData {
    std::optional<QString> orientation;
};

struct StackViewportLeftOrientationOverlayData {
    std::optional<QString> orientation;
};

namespace overlay_text {
// Whole numbers without decimals; others with at most two, trailing zeros dropped.
QString formatNumber(double x);
// Series Date and Time as "YYYY-MM-DD HH:MM:SS" where they have the plain DICOM forms; other
// texts unchanged; absent when both are blank.
std::optional<QString> seriesDateTime(const QString& date, const QString& time);
} // namespace overlay_text

// The bottom-left status block's record: window, zoom, matrix and spacing.
struct StackViewportLeftBottomOverlayData {
    std::optional<double> windowWidth;
    std::optional<double> windowCenter;
    std::optional<double> zoomPercent;
    std::optional<int> rows;
    std::optional<int> columns;
    std::optional<double> rowPixelSpacing;
    std::optional<double> columnPixelSpacing;
    // The picture is the image's own VOI LUT: the window line says so instead of naming a window.
    bool imageVoiLut = false;
};
