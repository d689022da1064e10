/*
 * Opens a real browser window and, for each language on offer except "auto", rebuilds the top bar
 * in that language and measures what the user would see. Captions are measured with the painting
 * font against the width left for them, and a caption that is cut must be found whole in a tool
 * tip. The same pass checks that buttons stay inside the bar without overlapping, that the window
 * keeps its width and that tool tips are readable. Each pass depends on its order: apply the
 * language, build the groups, update the bar, settle the layouts, then measure.
 */
#include "app/standalone/controllers/standalone_top_panel_buttons.h"
#include "app/standalone/standalone_browser_window.h"
#include "services/language_service.h"
#include "ui/standalone_right_panel.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "support/future_wait.h"
#include "support/tool_tip_check.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLayout>
#include <QTest>
#include <QToolTip>

#include <algorithm>

using namespace app::standalone::controllers;

namespace {

// The fonts the two widgets paint their captions in.
QFont captionFont(const QWidget& widget, QFont::Weight weight)
{
    // The family comes from the widget, while size, weight and underline are forced here. The
    // buttons are measured with Normal and the right panel's tabs with Medium; another weight
    // would change the advances and with them every verdict on fit.
    QFont font = widget.font();
    font.setPixelSize(13);
    font.setWeight(weight);
    font.setUnderline(false);
    return font;
}

// Both widgets elide a caption to 4 pixels less than the width they draw it in.
bool elided(const QFontMetrics& metrics, const QString& text, int space)
{
    // elidedText returns its input unchanged when it fits, so any difference means a cut. The
    // callers have already taken off the 4 pixels: a button 80 wide gives space 76, where a
    // caption of 76 stays whole and one of 77 is cut.
    return metrics.elidedText(text, Qt::ElideRight, space) != text;
}

// The language belongs to a process-wide service, so a test that switches it would affect those
// run after it. The destructor puts the saved code back even when an ASSERT returns early from the
// test.
class LanguageRestorer {
public:
    ~LanguageRestorer() { services::LanguageService::instance().applyConfiguredLanguage(saved); }

private:
    // Read while the guard is being constructed, so the guard must exist before the first language
    // change.
    QString saved = services::LanguageService::instance().configuredLanguage();
};

void saveShot(QWidget& widget, const QString& name)
{
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    // An unset variable reads as an empty string, and both cases fall back to a folder under the
    // system's temporary directory.
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    // The image format follows from the suffix of the name, so callers must pass one such as
    // ".png".
    EXPECT_TRUE(widget.grab().save(QDir(dir).filePath(name)));
}

// A caption fits when it is drawn whole in the width the painter gives it; a caption cut with "…" must
// be readable whole in the tool tip.
void expectCaptionShown(const QString& language, const QString& text, int advance, int space, bool elided,
                        const QString& toolTip)
{
    // The verdict on elision is cross-checked against the measured advance: advance 80 in space 76
    // must come with a cut and a tool tip, advance 76 in space 76 must not. A disagreement between
    // the two measurements fails in either branch.
    if (elided) {
        EXPECT_GT(advance, space) << language.toStdString() << " " << text.toStdString();
        EXPECT_TRUE(toolTip.contains(text)) << language.toStdString() << " " << text.toStdString();
    } else {
        EXPECT_LE(advance, space) << language.toStdString() << " " << text.toStdString() << " is cut";
    }
}

} // namespace

TEST(TopBarCaptions, EveryCaptionFitsAndNoButtonsOverlapInEveryLanguage)
{
    // Declared before the window, hence destroyed after it: the language is restored once the
    // window is gone.
    LanguageRestorer restore;
    StandaloneBrowserWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, velmora::test::kShortestStateDeadlineMs)) << "the window never became exposed";
    TopPanel& bar = *window.topPanel();
    StandaloneRightPanelTabs& tabs = *window.rightPanel()->tabs();

    int languages = 0;
    for (const services::LanguageOption& option : services::LanguageService::languageOptions()) {
        if (option.code == QLatin1String("auto"))
            continue;
        ++languages;
        const QString& code = option.code;
        services::LanguageService::instance().applyConfiguredLanguage(code);
        // The titles are looked up while the groups are built, so this must follow the language
        // change. Index 0 is left, 1 centre, 2 right.
        const QList<QList<QList<TopNavItemData>>> sections = {
            buildStandaloneLeftButtonGroups(), buildStandaloneButtonGroups(), buildStandaloneRightButtonGroups()};
        // The centre rebuild clears the registry, so it comes first, as in the program.
        bar.updateCenterButtonGroups(sections[1]);
        bar.updateLeftButtonGroups(sections[0]);
        bar.updateRightButtonGroups(sections[2]);
        window.rightPanel()->refreshTexts();
        // Widgets handed to deleteLater would otherwise linger until the event loop runs, and
        // could still be found among the window's children below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QList<TopNavToolButton*> buttons;
        for (const auto& section : sections)
            for (const auto& group : section)
                for (const TopNavItemData& item : group) {
                    TopNavToolButton* button = bar.registeredButton(item.buttonData.id);
                    ASSERT_NE(button, nullptr) << item.buttonData.id.toStdString();
                    buttons.append(button);
                }
        ASSERT_EQ(buttons.size(), 19) << code.toStdString();
        // New buttons are shown by a queued call; then every layout is brought up to date, parents first.
        ASSERT_TRUE(velmora::test::waitUntil([&] {
            return std::all_of(buttons.cbegin(), buttons.cend(), [](QWidget* b) { return b->isVisible(); });
        }));
        window.resize(1280, 820);
        // Activating a layout applies its geometry at once instead of waiting for a posted layout
        // request; the widths read below depend on it.
        window.layout()->activate();
        for (QWidget* widget : window.findChildren<QWidget*>())
            if (widget->layout())
                widget->layout()->activate();
        QList<QRect> placed;
        for (TopNavToolButton* button : buttons) {
            const QString& title = button->data().title;
            const QFontMetrics metrics(captionFont(*button, QFont::Normal));
            const int space = button->width() - 4;
            const bool cut = elided(metrics, title, space);
            expectCaptionShown(code, title, metrics.horizontalAdvance(title), space, cut, button->toolTip());
            // English has to fit uncut; other languages may be cut as long as the tool tip holds
            // the whole caption.
            if (code == QLatin1String("en")) {
                EXPECT_FALSE(cut) << title.toStdString();
            }
            // Buttons may sit in nested containers, so their rectangles are moved into the bar's
            // coordinates before they are compared. Neighbours may touch: one covering x 0 to 39
            // does not intersect one starting at 40.
            const QRect rect(button->mapTo(&bar, QPoint(0, 0)), button->size());
            EXPECT_TRUE(bar.rect().contains(rect)) << code.toStdString() << " " << title.toStdString();
            for (const QRect& other : placed)
                EXPECT_FALSE(rect.intersects(other)) << code.toStdString() << " " << title.toStdString();
            placed.append(rect);
        }

        // The program opens at 1280 pixels; long captions must not widen it.
        EXPECT_EQ(window.width(), 1280) << code.toStdString();
        EXPECT_EQ(bar.width(), 1280) << code.toStdString();

        const QFontMetrics tabMetrics(captionFont(tabs, QFont::Medium));
        ASSERT_EQ(tabs.captions().size(), 3);
        for (int i = 0; i < tabs.captions().size(); ++i) {
            const QString& caption = tabs.captions().at(i);
            const QPoint centre = tabs.tabRect(i).center();
            // The event is sent synchronously, so the tip can be read on the next line. No visible
            // tip counts as empty text, which passes only for a caption drawn whole.
            QHelpEvent help(QEvent::ToolTip, centre, tabs.mapToGlobal(centre));
            QApplication::sendEvent(&tabs, &help);
            const QString toolTip = QToolTip::isVisible() ? QToolTip::text() : QString();
            QToolTip::hideText();
            const int space = tabs.tabRect(i).width() - 4;
            expectCaptionShown(code, caption, tabMetrics.horizontalAdvance(caption), space,
                               elided(tabMetrics, caption, space), toolTip);
        }

        // Every button's tool tip, as the pointer resting on it opens it: light text on the dark
        // box (the bar's own dark background must not reach the tip under black text).
        int tips = 0;
        for (TopNavToolButton* button : buttons) {
            if (button->toolTip().isEmpty())
                continue;
            ++tips;
            const std::string what = code.toStdString() + " " + button->id().toStdString();
            const velmora::test::ShownToolTip tip = velmora::test::requestToolTip(button, button->rect().center());
            ASSERT_TRUE(tip.shown) << what << ": no tool tip";
            EXPECT_EQ(tip.text, button->toolTip()) << what;
            EXPECT_GE(tip.contrast, 4.5) << what << ": text " << tip.textColour.name().toStdString() << " on "
                                         << tip.boxColour.name(QColor::HexArgb).toStdString();
            if (button->id() == QLatin1String("pan"))
                velmora::test::saveScreenshot(tip.picture, QStringLiteral("top_bar_tool_tip_%1.png").arg(code));
        }
        // Buttons without a tip are skipped above, so this lower bound keeps the loop from passing
        // without having checked anything. Cut captions can raise the count above three.
        EXPECT_GE(tips, 3) << code.toStdString() << ": window/level, pan and zoom have tool tips";

        if (code == QLatin1String("de") || code == QLatin1String("en")) {
            saveShot(bar, QStringLiteral("top_bar_%1.png").arg(code));
            saveShot(*window.rightPanel(), QStringLiteral("right_panel_tabs_%1.png").arg(code));
        }
    }
    // Adding or removing a language option changes this count, which also proves that the loop
    // ran.
    EXPECT_EQ(languages, 9);
}
