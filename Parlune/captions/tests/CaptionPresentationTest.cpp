/*
 * Pins down how a caption turn is presented: who speaks, which translation is shown, whether the
 * translation row appears and in which colours. The tests run tables of cases through plain
 * functions and values, without a window or event loop. Rows are filled by position, so reordering
 * the fields of a tested struct can silently change what a row means.
 */
#include "Parlune/captions/CaptionPresentation.h"

#include <gtest/gtest.h>

namespace parlune::captions {
namespace {

using Speaker = CaptionSpeaker;

TEST(CaptionSpeakerTest, LabelsAreRecognisedAfterTrimming)
{
    struct Case {
        std::optional<std::string> label;
        std::optional<Speaker> expected;
    };
    // Absent and blank labels both give no speaker. Numbers are recognised up to 4 and with exact
    // capitals, so "Speaker 5" and "speaker 1" count as names. Names are stored trimmed.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {" \n\t", std::nullopt},
        {"  Speaker 2 ", Speaker{Speaker::Numbered{2}}},
        {"Speaker 4\n", Speaker{Speaker::Numbered{4}}},
        {"Speaker 5", Speaker{Speaker::Named{"Speaker 5"}}},
        {"speaker 1", Speaker{Speaker::Named{"speaker 1"}}},
        {"Multiple speakers", Speaker{Speaker::Multiple{}}},
        {" Ada Lovelace ", Speaker{Speaker::Named{"Ada Lovelace"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.value_or("<absent>"));
        EXPECT_EQ(Speaker::fromLabel(c.label), c.expected);
    }
    // The way back from speaker to label.
    EXPECT_EQ(Speaker{Speaker::Numbered{3}}.label(), "Speaker 3");
    EXPECT_EQ(Speaker{Speaker::Multiple{}}.label(), "Multiple speakers");
    EXPECT_EQ(Speaker{Speaker::Named{"Ada"}}.label(), "Ada");
}

TEST(CaptionPresentationTest, ShowsTheCurrentOrThePreviousTranslation)
{
    struct Case {
        const char* name;
        CaptionFields fields;
        CaptionPresentation expected;
    };
    // The inputs are speech, translation, retained translation, pending flag, speaker label and
    // detected language. A blank translation gives way to the retained one, which sets the first
    // expected flag; the second also needs the pending flag. With nothing retained, a pending
    // update sets neither, as the last case shows. Trimming serves comparison only: "Hello " is
    // expected back with its space.
    const Case cases[] = {
        {"current translation",
         {"Hallo", "Hello ", "Old", true, "Speaker 1", "de"},
         {"Hallo", "Hello ", false, false, Speaker{Speaker::Numbered{1}}}},
        {"retained while updating",
         {"Hallo", "", "Old", true, std::nullopt, "de"},
         {"Hallo", "Old", true, true, std::nullopt}},
        {"retained, not pending",
         {"Hallo", "  ", "Old", false, std::nullopt, "de"},
         {"Hallo", "Old", true, false, std::nullopt}},
        {"translation equal to the speech once trimmed",
         {" Hello", "Hello ", std::nullopt, false, std::nullopt, "en"},
         {" Hello", std::nullopt, false, false, std::nullopt}},
        {"blank speech",
         {" \n", "Hello", std::nullopt, false, std::nullopt, "de"},
         {std::nullopt, "Hello", false, false, std::nullopt}},
        {"nothing to show",
         {"Hallo", "", std::nullopt, true, " ", "de"},
         {"Hallo", std::nullopt, false, false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaptionPresentation::make(c.fields), c.expected);
    }
}

TEST(CaptionPresentationTest, TranslationRowFollowsMethodSpeechAndLanguages)
{
    struct Case {
        const char* name;
        std::string original;
        std::string translated;
        std::string detected;
        TranslationMethod method;
        std::string source;
        std::string target;
        bool expected;
    };
    // Every case but the first uses this method, so the other columns decide those results.
    const auto local = TranslationMethod::localModel;
    // With the source "auto" the detected language is compared with the target; a chosen source
    // replaces it. So source "de" shows the row although "en" was detected, and source "en-US"
    // hides it although "de" was. A detected value that names no single language, or is empty,
    // shows the row. Regions are not symmetrical: for the target "en", "en-US" counts as the same
    // language and "en-GB" as another.
    const Case cases[] = {
        {"translation off", "Hallo", "Hello", "de", TranslationMethod::off, "auto", "en", false},
        {"blank speech", "  ", "Hello", "de", local, "auto", "en", false},
        {"translation equals speech", "Hello ", " Hello", "de", local, "auto", "en", false},
        {"cloud placeholder", "Hallo", "", "OpenAI", local, "auto", "en", true},
        {"placeholder in capitals", "Hallo", "", "UNKNOWN", local, "auto", "en", true},
        {"empty language", "Hallo", "", "", local, "auto", "en", true},
        {"realtime language pair", "Bonjour", "", "FR -> EN", local, "auto", "en", true},
        {"regional form of the target", "Hello", "", "en-US", local, "auto", "en", false},
        {"another language", "Hallo", "", "de", local, "auto", "en", true},
        {"chosen source wins over detection", "Hello", "", "en", local, "de", "en", true},
        {"chosen source in the target", "Hallo", "", "de", local, "en-US", "en", false},
        {"another region is another language", "Hello", "", "en-GB", local, "auto", "en", true},
        {"Chinese scripts differ", "你好", "", "zh-Hans", local, "auto", "zh-Hant", true},
        {"pending translation still gets its row", "Hallo", "", "de", local, "auto", "en", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is retained or pending here, so cases with an empty translation that expect true
        // show that the row does not wait for the translation to arrive.
        const CaptionFields fields{c.original, c.translated, std::nullopt, false, std::nullopt, c.detected};
        EXPECT_EQ(shouldShowCaptionTranslation(fields, c.method, c.source, c.target), c.expected);
    }
}

TEST(CaptionPaletteTest, SchemesAndSpeakerColours)
{
    // Only the system setting looks at the second argument; the two fixed appearances are each
    // paired with the opposite scheme to show that they ignore it.
    EXPECT_EQ(resolvedColorScheme(CaptionAppearance::system, ColorScheme::dark), ColorScheme::dark);
    EXPECT_EQ(resolvedColorScheme(CaptionAppearance::system, ColorScheme::light), ColorScheme::light);
    EXPECT_EQ(resolvedColorScheme(CaptionAppearance::light, ColorScheme::dark), ColorScheme::light);
    EXPECT_EQ(resolvedColorScheme(CaptionAppearance::dark, ColorScheme::light), ColorScheme::dark);

    struct Case {
        ColorScheme scheme;
        Speaker speaker;
        CaptionColor expected;
    };
    const CaptionPalette light{ColorScheme::light};
    const CaptionPalette dark{ColorScheme::dark};
    // A number above 4, which fromLabel() does not produce, can still be built directly and must
    // fall back to the secondary text colour. Rows that name a palette method check that two
    // colours agree, while the others fix the components themselves.
    const Case cases[] = {
        {ColorScheme::light, {Speaker::Numbered{1}}, light.accent()},
        {ColorScheme::dark, {Speaker::Numbered{1}}, {0.59, 0.73, 1.0, 1}},
        {ColorScheme::light, {Speaker::Numbered{2}}, {0.48, 0.35, 0.66, 1}},
        {ColorScheme::dark, {Speaker::Numbered{3}}, {0.47, 0.80, 0.75, 1}},
        {ColorScheme::light, {Speaker::Numbered{4}}, {0.61, 0.39, 0.18, 1}},
        {ColorScheme::dark, {Speaker::Numbered{5}}, dark.secondaryText()},
        {ColorScheme::light, {Speaker::Named{"Ada"}}, {0.39, 0.44, 0.53, 1}},
        {ColorScheme::dark, {Speaker::Multiple{}}, {0.65, 0.71, 0.82, 1}},
    };
    // Each case builds a palette of its own from the scheme in its row.
    for (const Case& c : cases)
        EXPECT_EQ(CaptionPalette{c.scheme}.speakerColor(c.speaker), c.expected);
    // Two spot checks outside the speaker colours, one for each scheme.
    EXPECT_EQ(dark.border(), (CaptionColor{1, 1, 1, 0.12}));
    EXPECT_EQ(light.background(), (CaptionColor{0.985, 0.988, 1.0, 1}));
}

} // namespace
} // namespace parlune::captions
