// A saved transcript cut into pages: the pages join to the text, keep to their size, end at blank
// lines or line breaks where there are some, and never split a character.

#include <gtest/gtest.h>

#include "Parlune/windows/history/TranscriptPages.h"

using parlune::windows::history::transcriptPages;

namespace {

// Each paragraph ends with a blank line and mixes characters of one, two and three UTF-8 bytes.
std::string paragraphs(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "**14:07:" + std::to_string(10 + i % 50) + "**  \nGuten Morgen zusammen, é ü 日本\n\n";
    return text;
}

} // namespace

TEST(TranscriptPagesTest, PagesJoinToTheTextAndKeepToTheirSize)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t pageBytes;
    };
    const Case cases[] = {
        {"empty", "", 64},
        {"shorter than a page", "hello\n", 64},
        {"paragraphs", paragraphs(200), 256},
        {"lines without blank ones", std::string(40, 'x') + "\n" + std::string(40, 'y') + "\n" + std::string(90, 'z'),
         64},
        {"one long line of multi-byte characters",
         [] {
             // One round of the three characters takes 3 + 2 + 4 = 9 bytes. Seven rounds fill 63,
             // so a limit of 64 falls inside the next character and the page has to end early.
             std::string s;
             for (int i = 0; i < 500; ++i)
                 s += i % 3 == 0 ? "日" : i % 3 == 1 ? "é" : "😀";
             return s;
         }(),
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<QString> pages = transcriptPages(c.text, c.pageBytes);
        // Empty text must still give a page.
        ASSERT_FALSE(pages.empty());
        QString joined;
        for (const QString& page : pages) {
            // The limit is in UTF-8 bytes, not in QString's UTF-16 units.
            EXPECT_LE(static_cast<std::size_t>(page.toUtf8().size()), c.pageBytes);
            // A character cut in two would decode to U+FFFD.
            EXPECT_FALSE(page.contains(QChar::ReplacementCharacter));
            joined += page;
        }
        EXPECT_EQ(joined.toStdString(), c.text);
    }
}

TEST(TranscriptPagesTest, PagesEndAtBlankLinesThenLineBreaks)
{
    const std::vector<QString> meeting = transcriptPages(paragraphs(100), 300);
    ASSERT_GT(meeting.size(), 10u);
    // The last page is left out, since it ends wherever the text does.
    for (std::size_t i = 0; i + 1 < meeting.size(); ++i)
        EXPECT_TRUE(meeting[i].endsWith(QStringLiteral("\n\n"))) << i;
    const std::string lines = std::string(40, 'x') + "\n" + std::string(40, 'y') + "\n" + std::string(90, 'z');
    const std::vector<QString> pages = transcriptPages(lines, 100);
    // The first two lines take 41 + 41 = 82 bytes and the third adds 90, so the cut comes after
    // the second.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].toStdString(), std::string(40, 'x') + "\n" + std::string(40, 'y') + "\n");
}
