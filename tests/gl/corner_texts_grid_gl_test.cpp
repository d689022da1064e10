// The corner texts of a 3 x 3 grid of stack cells at the size the main window gives its centre
// at 1280 x 820, each cell showing a real CT series with a case of short and long patient names,
// IDs and series descriptions: no line of one text block meets a line of another block or a
// marker, each stays inside its cell, every line's text fits the rectangle of its label, and
// each line is shown whole, elided with its whole text as tool tip, or counted as hidden.
#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "render/core/stack_viewport.h"
#include "services/metadata_service.h"
#include "support/dicom_factory.h"
#include "support/corner_lines_check.h"
#include "support/future_wait.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace velmora::test::gl;
namespace factory = velmora::test;

namespace {

// The centre area of the 1280 x 820 window: the window less the two side panels, the top bar
// and the playback bar.
const QSize kCentre(690, 700);

struct Block {
    const char* name;
    QRect rect; // in the cell's content widget
};

// The rectangles of the shown lines of each text block and of the two markers of a cell, as the
// cell placed them.
std::vector<Block> blocksOf(StackViewportWidget& cell)
{
    std::vector<Block> blocks;
    const std::pair<const char*, QWidget*> overlays[] = {
        {"top left", cell.leftTopOverlayWidget()},         {"top right", cell.rightTopOverlayWidget()},
        {"bottom left", cell.leftBottomOverlayWidget()},   {"top marker", cell.topOrientationOverlayWidget()},
        {"left marker", cell.leftOrientationOverlayWidget()}, {"readout", cell.segmentationOverlayWidget()},
    };
    for (const auto& [name, overlay] : overlays) {
        if (!overlay || overlay->isHidden())
            continue;
        for (QLabel* label : overlay->findChildren<QLabel*>())
            if (!label->isHidden())
                blocks.push_back({name, label->geometry().translated(overlay->pos())});
    }
    return blocks;
}

class CornerTextsGrid : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        services::MetaDataService::instance().init();
        view = std::make_unique<DefaultModeView>(nullptr);
        view->resize(kCentre);
    }

    std::unique_ptr<DefaultModeView> view;
    QTemporaryDir dir;
};

} // namespace

TEST_F(CornerTextsGrid, BlocksOfEveryCellStayApartAndInside)
{
    // One corner-text case a cell: which values are long.
    struct Case {
        const char* name;
        bool longName;
        bool longId;
        bool longDescription;
    };
    const Case cases[9] = {
        {"all long", true, true, true},        {"all short", false, false, false},
        {"long description", false, false, true}, {"long ID", false, true, false},
        {"64 KB name broken by CR/LF", true, true, true}, {"long name", true, false, false},
        {"long name and ID", true, true, false},  {"long ID and description", false, true, true},
        {"all long again", true, true, true},
    };
    std::vector<QStringList> leftLines;
    std::vector<QStringList> rightLines;
    QList<CenterStackData> stacks;
    for (int n = 0; n < 9; ++n) {
        const Case& c = cases[n];
        factory::DicomImageOptions options = factory::ctOptions();
        options.rows = 64;
        options.columns = 64;
        options.patientName = c.longName ? QStringLiteral("LONGFAMILYNAME%1^GIVENNAME^MIDDLENAME^DR^JR").arg(n)
                                         : QStringLiteral("Doe^Jo");
        options.patientId = c.longId ? QStringLiteral("PATIENT-IDENTIFIER-%1-0123456789").arg(n) : QStringLiteral("P%1").arg(n);
        options.seriesDescription = c.longDescription
                                        ? QStringLiteral("Thorax abdomen pelvis portal venous phase 1.0 mm B31f series %1").arg(n)
                                        : QStringLiteral("Chest %1").arg(n);
        if (n == 4) // one file with a 64 KB name broken by CR/LF
            options.patientName = QString(32760, QLatin1Char('N')) + QStringLiteral("\r\n") + QString(32760, QLatin1Char('M'));
        // Lines each block must show whole, elided with the whole text as tool tip, or count.
        leftLines.push_back({QStringLiteral("ID: ") + options.patientId, QStringLiteral("M / 45Y")});
        rightLines.push_back({options.seriesDescription, QStringLiteral("2024-01-02 10:00:00"), QStringLiteral("Im:1/2")});
        const QString name = QStringLiteral("s%1").arg(n);
        const auto files = factory::writeDicomSeries(dir.filePath(name), options, 2, 0.0, name);
        QList<QString> ids;
        for (const auto& file : files)
            ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
        stacks.append(CenterStackData{name, ids, 0});
    }
    view->updateGridLayout(3, 3);
    ASSERT_TRUE(showAndWait(*view));
    view->updateStackData(stacks);
    const auto cells = view->orderedStackViewportWidgets();
    ASSERT_EQ(cells.size(), 9);
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] {
            for (StackViewportWidget* cell : cells) {
                StackViewport* viewport = cell->renderViewport();
                if (!viewport || cell->currentImageId().isEmpty()
                    || viewport->getRenderedImageId() != cell->currentImageId()
                    || cell->rightTopOverlayWidget()->isHidden() || cell->leftTopOverlayWidget()->isHidden())
                    return false;
            }
            return true;
        },
        30000))
        << "every cell shows its image and its corner texts";
    QCoreApplication::processEvents();

    // Each cell as it is first shown, then with the pointer readout of its middle.
    for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < cells.size(); ++i) {
        StackViewportWidget* cell = cells[i];
        SCOPED_TRACE("cell " + std::to_string(i) + (pass == 0 ? "" : " with the readout"));
        if (pass == 1) {
            StackViewport* viewport = cell->renderViewport();
            cell->updateMouseReadoutAt(QPointF(viewport->width() / 2.0, viewport->height() / 2.0));
            ASSERT_FALSE(cell->segmentationOverlayWidget()->isHidden());
        }
        const QRect content = cell->content()->rect();
        const std::vector<Block> blocks = blocksOf(*cell);
        std::set<std::string> names;
        for (const Block& block : blocks)
            names.insert(block.name);
        EXPECT_EQ(names.size(), pass == 0 ? 5u : 6u) << "patient, series and status blocks, both markers, the readout";
        for (size_t a = 0; a < blocks.size(); ++a) {
            EXPECT_TRUE(content.contains(blocks[a].rect)) << blocks[a].name;
            for (size_t b = a + 1; b < blocks.size(); ++b)
                if (std::string(blocks[a].name) != blocks[b].name)
                    EXPECT_FALSE(blocks[a].rect.intersects(blocks[b].rect))
                        << blocks[a].name << " meets " << blocks[b].name;
        }
        // Each line whole, elided with its mark and whole text, or counted as hidden.
        {
            SCOPED_TRACE(cases[i].name);
            const QWidget* left = cell->leftTopOverlayWidget();
            const QWidget* right = cell->rightTopOverlayWidget();
            velmora::test::checkCornerLines(*left, leftLines[i], 0);
            const velmora::test::CornerLines series = velmora::test::checkCornerLines(*right, rightLines[i], 0);
            if (pass == 0)
                EXPECT_EQ(series.hidden, 0) << "the cell is tall enough for every line";
            // The whole text of a shortened line is the tool tip where the pointer rests on it.
            for (const QWidget* block : {left, right})
                for (const QLabel* label : block->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
                    if (!label->isHidden() && !label->toolTip().isEmpty())
                        EXPECT_EQ(cell->overlayToolTipAt(label->geometry().center() + block->pos()), label->toolTip());
        }
        // Every shown line's text fits its label and the label its block.
        for (QWidget* overlay : {static_cast<QWidget*>(cell->leftTopOverlayWidget()),
                                 static_cast<QWidget*>(cell->rightTopOverlayWidget())}) {
            for (QLabel* label : overlay->findChildren<QLabel*>()) {
                if (label->isHidden() || label->textFormat() == Qt::RichText)
                    continue;
                EXPECT_FALSE(label->text().contains(QLatin1Char('\n'))) << label->text().left(40).toStdString();
                EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width())
                    << label->text().left(40).toStdString();
                EXPECT_TRUE(overlay->rect().contains(label->geometry()));
            }
        }
    }

    // What a person sees: the grid with each block outlined.
    QImage screen = grabFromScreen(*view, [](const QImage&) { return true; });
    QPainter painter(&screen);
    painter.setPen(QColor(255, 0, 255));
    for (StackViewportWidget* cell : cells)
        for (const Block& block : blocksOf(*cell))
            painter.drawRect(QRect(cell->content()->mapTo(view.get(), block.rect.topLeft()), block.rect.size()));
    painter.end();
    saveScreenshot(screen, QStringLiteral("corner_texts_grid_3x3"));
}
