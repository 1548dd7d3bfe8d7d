// The rules behind the caption views: the stable-height cache, what a caption turn shows, and the
// overlay panel's first frame.
#include "Parlune/captions/CaptionStableHeightLayout.h"
#include "Parlune/captions/CaptionTurnPresenter.h"
#include "Parlune/captions/OverlayWindowController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlune::captions {
namespace {

using StableHeight::Cache;
using StableHeight::Child;
using StableHeight::Size;

// Text of `characters` characters, 10 wide each, 20 high per line, wrapping at the width it is given.
Child text(const int& characters)
{
    // The count is captured by reference so that a test can change the text after building the
    // child. The variable passed in must therefore outlive the child, and a literal would not.
    return [&characters](std::optional<double> width) {
        const double natural = characters * 10.0;
        // With 30 characters the natural width is 300. At width 100 that makes three lines and a
        // height of 60; with no width, or a width of 0 or less, it stays on one line of 20.
        if (!width || *width <= 0 || natural <= *width)
            return Size{natural, characters > 0 ? 20.0 : 0.0};
        return Size{*width, std::ceil(natural / *width) * 20};
    };
}

TEST(CaptionStableHeightLayoutTest, MeasuresAtTheProposedWidth)
{
    const int shortText = 5;
    const int longText = 30;
    const std::vector<Child> two{text(shortText), text(longText)};
    struct Case {
        const char* name;
        std::optional<double> proposal;
        std::vector<Child> children;
        Size expected;
    };
    // At width 100 the short text needs 20 and the long one 60, so the result is 60 high and as
    // wide as proposed. For -5 the width becomes 0, at which both texts report a single line,
    // hence 0 by 20.
    const Case cases[] = {
        {"no children, no width", std::nullopt, {}, {0, 0}},
        {"no children keep the proposed width", 120, {}, {120, 0}},
        {"unspecified width takes the widest child", std::nullopt, two, {300, 20}},
        {"infinite width is unspecified", std::numeric_limits<double>::infinity(), two, {300, 20}},
        {"NaN width is unspecified", std::nan(""), two, {300, 20}},
        {"the tallest child at the width", 100, two, {100, 60}},
        {"a negative width counts as 0", -5, two, {0, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StableHeight::measure(c.proposal, c.children), c.expected);
    }
}

TEST(CaptionStableHeightLayoutTest, KeepsTheTallestHeightAtTheSameWidthAndFontSize)
{
    int characters = 30; // three lines at width 100
    const std::vector<Child> children{text(characters)};
    Cache cache;
    // Asking for a size only reads the cache. It is placement that records the width, the font
    // size and the height, in that order.
    EXPECT_EQ(StableHeight::sizeThatFits(100, children, cache, 18, true), (Size{100, 60}));
    StableHeight::place(100, children, cache, 18, true);
    EXPECT_EQ(cache, (Cache{100, 18, 60}));

    characters = 8; // one line: the three-line height is kept, and the report leaves the cache alone
    EXPECT_EQ(StableHeight::sizeThatFits(100, children, cache, 18, true), (Size{100, 60}));
    EXPECT_EQ(cache, (Cache{100, 18, 60}));
    // The content is now only 20 high, but placing it while retaining keeps the larger 60.
    StableHeight::place(100, children, cache, 18, true);
    EXPECT_EQ(cache.height, 60);

    // Not retaining: the report follows the content, while placement still records it.
    EXPECT_EQ(StableHeight::sizeThatFits(100, children, cache, 18, false), (Size{100, 20}));
    // Without retaining, placement overwrites the 60 with the current 20, so the taller height is
    // forgotten for good.
    StableHeight::place(100, children, cache, 18, false);
    EXPECT_EQ(cache.height, 20);
    // Retaining again counts the height of the last placement at once.
    characters = 0;
    // Empty text has no height of its own, so the 20 reported here comes entirely from the cache.
    EXPECT_EQ(StableHeight::sizeThatFits(100, children, cache, 18, true), (Size{100, 20}));
}

TEST(CaptionStableHeightLayoutTest, StartsOverAfterAWidthOrFontSizeChange)
{
    int characters = 30;
    const std::vector<Child> children{text(characters)};
    Cache cache;
    // This leaves 60 in the cache for width 100, a height that must not carry over to another
    // width.
    StableHeight::place(100, children, cache, 18, true);
    characters = 12;

    // A new width: its first report is the content's own height there; placing there resets.
    EXPECT_EQ(StableHeight::sizeThatFits(150, children, cache, 18, true), (Size{150, 20}));
    StableHeight::place(150, children, cache, 18, true);
    EXPECT_EQ(cache, (Cache{150, 18, 20}));
    characters = 40;
    // At the same width the kept height may still grow: 400 divided by 150 rounds up to three
    // lines, which gives 60.
    StableHeight::place(150, children, cache, 18, true);
    EXPECT_EQ(cache.height, 60);

    // A new font size resets as well.
    characters = 1;
    // One character needs 20. The 60 kept for font size 18 is ignored although the width has not
    // changed.
    EXPECT_EQ(StableHeight::sizeThatFits(150, children, cache, 20, true), (Size{150, 20}));
    StableHeight::place(150, children, cache, 20, true);
    EXPECT_EQ(cache, (Cache{150, 20, 20}));

    // No children: the proposed width and whatever is retained.
    EXPECT_EQ(StableHeight::sizeThatFits(150, {}, cache, 20, true), (Size{150, 20}));
    // A new cache holds no height and no width was proposed, so both sides are 0.
    EXPECT_EQ(StableHeight::sizeThatFits(std::nullopt, {}, Cache{}, 20, true), (Size{0, 0}));
}

TEST(CaptionTurnLayoutTest, LanguageBadge)
{
    // The text is trimmed and compared without regard to case. Empty text, "unknown", "detected"
    // and plain "en" give no badge, while anything else listed here is shown in capitals. Only the
    // whole word counts: "en-US" keeps its badge.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"unknown", std::nullopt},
        {"DETECTED", std::nullopt},
        {" en \n", std::nullopt},
        {"Unknown", std::nullopt},
        {"pt", "PT"},
        {" fr ", "FR"},
        {"OpenAI", "OPENAI"},
        {"en-US", "EN-US"},
        {"DE -> EN", "DE -> EN"},
    };
    for (const auto& [language, expected] : cases)
        EXPECT_EQ(languageBadgeText(language), expected) << '"' << language << '"';
}

TEST(CaptionTurnLayoutTest, TextSizeHasAFloorOf14)
{
    // A font size of 10 is raised to 14, and the line spacing follows the raised size: 0.22 times
    // 14 is 3.08, not 2.2.
    const std::pair<double, double> cases[] = {{10, 14}, {14, 14}, {18, 18}, {22, 22}};
    for (const auto& [fontSize, textSize] : cases) {
        const auto layout = CaptionTurnLayout::make({}, true, fontSize, false, false);
        EXPECT_EQ(layout.textSize, textSize);
        EXPECT_DOUBLE_EQ(layout.lineSpacing, 0.22 * textSize);
    }
    // Fixed numbers are checked as well, so the spacing is not only compared with a formula
    // repeated in the test.
    EXPECT_DOUBLE_EQ(CaptionTurnLayout::make({}, true, 10, false, false).lineSpacing, 3.08);
    EXPECT_DOUBLE_EQ(CaptionTurnLayout::make({}, true, 18, false, false).lineSpacing, 3.96);
}

TEST(CaptionTurnLayoutTest, SpeakerSlot)
{
    using Slot = CaptionTurnLayout::SpeakerSlot;
    using Symbol = CaptionTurnLayout::SpeakerSymbol;
    struct Case {
        std::optional<std::string> label;
        bool reserve;
        Slot slot;
        std::string badgeText;
        Symbol symbol;
    };
    // A blank label counts as no label, and the reserve flag matters only then. "Speaker 3" shows
    // its number, whereas "Speaker 5" gets the person symbol and no text, so exactly one of badge
    // text and symbol is set on a badge.
    const Case cases[] = {
        {std::nullopt, false, Slot::none, "", Symbol::none},
        {std::nullopt, true, Slot::reserved, "", Symbol::none},
        {"  ", true, Slot::reserved, "", Symbol::none},
        {"Speaker 3", false, Slot::badge, "3", Symbol::none},
        {"Speaker 5", false, Slot::badge, "", Symbol::person},
        {"Multiple speakers", true, Slot::badge, "", Symbol::people},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.value_or("(none)") + (c.reserve ? ", reserved" : ""));
        CaptionFields fields;
        fields.originalText = "Hallo";
        fields.speakerLabel = c.label;
        const auto layout = CaptionTurnLayout::make(fields, true, 18, false, c.reserve);
        EXPECT_EQ(layout.speakerSlot, c.slot);
        EXPECT_EQ(layout.speakerBadgeText, c.badgeText);
        EXPECT_EQ(layout.speakerSymbol, c.symbol);
    }
}

TEST(CaptionTurnLayoutTest, TranslationBlock)
{
    using Block = CaptionTurnLayout::TranslationBlock;
    // The fields after translationEnabled are the expected results, and a case's first three
    // inputs go to the layout unchanged.
    struct Case {
        const char* name;
        CaptionFields fields;
        bool isFinal;
        bool translationEnabled;
        Block block;
        bool retains;
        std::string status;
        double topPadding;
        bool preparing;
    };
    // The two defaults describe a caption with no older translation and no update under way, so
    // only the cases about retained text need to name them.
    const auto fields = [](std::string original, std::string translated,
                           std::optional<std::string> retained = std::nullopt, bool pending = false) {
        CaptionFields f;
        f.originalText = std::move(original);
        f.translatedText = std::move(translated);
        f.retainedTranslationText = std::move(retained);
        f.isTranslationUpdatePending = pending;
        return f;
    };
    // A placeholder needs translation to be enabled, a source that is not blank and no translation
    // to show. A card appears for current or retained text even when translation is off, but not
    // when the trimmed translation equals the speech. Height is retained whenever there is a
    // block, and the top padding drops to 0 when no source text stands above it.
    const Case cases[] = {
        {"draft awaiting its translation", fields("Hallo", ""), false, true, Block::placeholder, true, "", 3, true},
        {"final turn whose translation never came", fields("Hallo", ""), true, true, Block::placeholder, true, "", 3,
         false},
        {"translated", fields("Hallo", "Hello"), false, true, Block::card, true, "", 3, false},
        {"translation shown even when not enabled", fields("Hallo", "Hello"), true, false, Block::card, true, "", 3,
         false},
        {"no translation and not enabled", fields("Hallo", ""), true, false, Block::none, false, "", 3, false},
        {"a translation equal to the speech", fields("Hallo", " Hallo "), false, true, Block::none, false, "", 3,
         false},
        {"previous translation", fields("Hallo du", "", "Hello"), false, true, Block::card, true,
         "Previous translation", 3, false},
        {"updating", fields("Hallo du", "", "Hello", true), false, true, Block::card, true, "Updating…", 3, false},
        {"blank source with a translation", fields("  ", "Hello"), false, true, Block::card, true, "", 0, false},
        {"blank source, nothing to translate", fields("", ""), false, true, Block::none, false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = CaptionTurnLayout::make(c.fields, c.isFinal, 18, c.translationEnabled, false);
        EXPECT_EQ(layout.translationBlock, c.block);
        EXPECT_EQ(layout.translationRetainsHeight, c.retains);
        EXPECT_EQ(layout.translationStatus, c.status);
        EXPECT_EQ(layout.cardTopPadding, c.topPadding);
        EXPECT_EQ(layout.showsPreparingTranslation, c.preparing);
        // The draft badge depends on the final flag alone, so it needs no column in the table.
        EXPECT_EQ(layout.showsDraftBadge, !c.isFinal);
    }
}

TEST(OverlayWindowControllerTest, InitialFrameSitsAtTheBottomRightOfTheScreen)
{
    // The panel is 480 by 360 and sits 20 from the right edge and 80 from the bottom: 1280 - 480 -
    // 20 = 780 and 800 - 360 - 80 = 360. The other screens do not start at 0, 0, so the screen's
    // own origin has to be added, which gives y = -1080 + 1080 - 440 = -440 for the one above.
    const std::pair<QRect, QRect> cases[] = {
        {QRect(0, 0, 1280, 800), QRect(780, 360, 480, 360)},
        {QRect(1920, 0, 2560, 1440), QRect(1920 + 2560 - 500, 1440 - 440, 480, 360)},
        {QRect(0, -1080, 1920, 1080), QRect(1420, -440, 480, 360)},
    };
    for (const auto& [screen, frame] : cases)
        EXPECT_EQ(overlayInitialFrame(screen), frame);
}

// A panel left over the tray icon moves just past it, away from the screen edge the tray is on, and
// stays on the screen; a panel clear of the icon stays where it is.
TEST(OverlayWindowControllerTest, PanelMovesOffTheTrayIcon)
{
    const QRect screen(0, 0, 1280, 800);
    // The icon's place near the top or bottom edge decides which way the panel moves; here it
    // spans y from 2 to 26, and the one below starts at 774.
    const QRect topIcon(1250, 2, 24, 24);
    const QRect bottomIcon(1250, 774, 24, 24);
    struct Case {
        QRect frame, icon, expected;
    };
    // The panel stops 8 away from the icon: 26 + 8 = 34 below the top one, and 774 - 8 - 360 = 406
    // above the bottom one. A panel 790 high would end past the screen at 34, so it is held at 800
    // - 790 = 10, and staying on the screen wins over clearing the icon.
    const Case cases[] = {
        {QRect(780, 360, 480, 360), topIcon, QRect(780, 360, 480, 360)},    // clear of it
        {QRect(790, 0, 480, 360), topIcon, QRect(790, 34, 480, 360)},       // over it: moved below
        {QRect(790, 10, 480, 360), bottomIcon, QRect(790, 10, 480, 360)},   // clear of the bottom icon
        {QRect(790, 600, 480, 360), bottomIcon, QRect(790, 406, 480, 360)}, // over it: moved above
        {QRect(790, 0, 480, 790), topIcon, QRect(790, 10, 480, 790)},       // too tall: kept on the screen
    };
    // The cases have no names, so a failure prints the starting y to help find the row.
    for (const Case& c : cases)
        EXPECT_EQ(overlayFrameClearOf(c.frame, c.icon, screen), c.expected) << c.frame.y();
}

} // namespace
} // namespace parlune::captions
