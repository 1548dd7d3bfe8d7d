/*
 * Checks which text is sampled for language detection and when the detected language stops a
 * summary. Samples come from a transcript, from the prose of a Markdown text or from documentation
 * files, and checkLanguageSupport then judges them for the chosen provider. The system model's
 * fake supports English, so German is the language that gets refused.
 */
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesLanguage.h"
#include "platform/system_language_model/FakeSystemLanguageModel.h"

#include <gtest/gtest.h>

using namespace parlune::intelligence;
namespace slm = parlune::system_language_model;

namespace {

const std::string kGerman = "[T1 | 10:00:00]\nWir besprechen heute das Budget für das nächste Quartal und die neuen "
                            "Stellen im Vertrieb, die wir noch besetzen müssen.";
const std::string kEnglish = "[T1 | 10:00:00]\nWe are going to review the budget for the next quarter today and "
                             "decide who owns the hiring plan for the sales team.";

// Turns the throwing check into a value: nullopt means the samples were accepted, text is the
// refusal shown to the user. A refusal of the wrong kind fails the test but still returns its
// text, and an exception of another type escapes to the test.
std::optional<std::string> unsupported(const std::vector<std::string>& samples, MeetingIntelligenceProvider provider,
                                       const slm::SystemLanguageModel& model)
{
    try {
        checkLanguageSupport(samples, provider, model);
        return std::nullopt;
    } catch (const MeetingIntelligenceError& e) {
        EXPECT_EQ(e.kind(), MeetingIntelligenceErrorKind::unsupportedLanguage);
        return e.what();
    }
}

} // namespace

TEST(NotesLanguage, TheSystemModelRefusesAConfidentlyRecognisedLanguageItLacks)
{
    slm::FakeSystemLanguageModel model; // English only
    EXPECT_EQ(
        unsupported(transcriptLanguageSamples(kGerman), MeetingIntelligenceProvider::systemModel, model),
        "The system language model does not support German on this computer. Choose the local Qwen model to summarize "
        "this material.");
    EXPECT_EQ(unsupported(transcriptLanguageSamples(kEnglish), MeetingIntelligenceProvider::systemModel, model),
              std::nullopt);
    // One long line in another language is a sample of its own.
    const std::string mixed = kEnglish + "\n\n" + kGerman + "\n\n" + kEnglish + "\n\n" + kEnglish + "\n\n" + kEnglish;
    // Four of the five turns are English, so judging the joined text alone could miss the German
    // one.
    EXPECT_NE(unsupported(transcriptLanguageSamples(mixed), MeetingIntelligenceProvider::systemModel, model),
              std::nullopt);
    // The local model takes every language; a system without a model checks nothing.
    EXPECT_EQ(unsupported(transcriptLanguageSamples(kGerman), MeetingIntelligenceProvider::localModel, model),
              std::nullopt);
    // The same German samples that were refused at the start of this test must now pass.
    model.tierValue = slm::Tier::none;
    EXPECT_EQ(unsupported(transcriptLanguageSamples(kGerman), MeetingIntelligenceProvider::systemModel, model),
              std::nullopt);
}

TEST(NotesLanguage, ALanguageWithoutANameIsShownAsItsCode)
{
    // The second argument is the language in which the name is written: "de" shown in "en" is
    // "German", while "zz" has no name and appears as it is.
    EXPECT_EQ(
        std::string(MeetingIntelligenceError::unsupportedLanguage("zz", "en").what()),
        "The system language model does not support zz on this computer. Choose the local Qwen model to summarize "
        "this material.");
    EXPECT_EQ(languageDisplayName("de", "en"), "German");
}

TEST(NotesLanguage, ProseSamplesLeaveOutCodeTablesHeadingsAndMarkup)
{
    // Each part but the last three lines must be dropped for a different reason: heading, fenced
    // code, table row, indentation, and an unfenced line that reads like code. The two prose lines
    // are neighbours, so they join into one paragraph, and the last line is too short to count.
    const std::string readme = "# Title\n"
                               "```\nconst x = 1;\n```\n"
                               "| a | b |\n"
                               "    indented code line that is long enough to count as prose here\n"
                               "const handler = (event) => doSomething(event) and more words here\n"
                               "This project turns recorded meetings into notes\n"
                               "and keeps every [decision](https://example.com) with its `owner`.\n"
                               "Short line.\n";
    const auto samples = proseSamples(readme);
    // The first sample is all the prose joined, followed by one sample per paragraph. With a
    // single paragraph the two are equal.
    ASSERT_EQ(samples.size(), 2u);
    // A link keeps its label and loses its target. Inline code becomes one space, which with the
    // space already before it leaves two ahead of the full stop.
    EXPECT_EQ(samples[1], "This project turns recorded meetings into notes and keeps every decision with its  .");
    EXPECT_EQ(samples[0], samples[1]);

    EXPECT_TRUE(
        proseSamples("# Heading\n```\ncode here that is long enough to be prose if it were\n```\n| x |").empty());
}

TEST(NotesLanguage, OnlyDocumentationFilesAreSampled)
{
    const std::string prose = "Dieses Projekt verwandelt aufgezeichnete Besprechungen in Notizen für das Team.";
    // The prose is the same in all three, so the path alone decides: the .cpp file is skipped, .MD
    // counts despite its capitals, and README counts without an extension.
    const std::vector<parlune::context::ContextExcerpt> files = {
        {"src/main.cpp", prose, false}, {"docs/Guide.MD", prose, false}, {"README", prose, false}};
    const auto samples = fileLanguageSamples(files);
    EXPECT_EQ(samples.size(), 4u); // two documentation files, each its joined text and its one paragraph
    EXPECT_TRUE(fileLanguageSamples({files[0]}).empty());
}
