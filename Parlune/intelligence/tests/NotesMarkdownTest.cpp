/*
 * Checks how notes written in Markdown become lines for display and which of their links may be
 * opened. notesLines splits the text and marks headings, inlineNotesMarkdown turns a body line
 * into escaped rich text, and notesLinkMayOpen decides separately whether a link target is
 * followed.
 */
#include "Parlune/intelligence/NotesMarkdown.h"

#include <gtest/gtest.h>

using namespace parlune::intelligence;

namespace {

// Rich text normally collapses runs of spaces; the pre-wrap span keeps them, so each expected body
// line needs it.
QString body(const QString& inner)
{
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + inner + "</span>";
}

// Headings carry plain text, so markup characters in them are expected unescaped and outside the
// span.
NotesLine heading(const char* text)
{
    return {true, QString::fromUtf8(text)};
}
// Takes finished rich text and escapes nothing; expected values must already contain entities and
// tags.
NotesLine line(const char* inner)
{
    return {false, body(QString::fromUtf8(inner))};
}

} // namespace

TEST(NotesMarkdown, SplitsLinesIntoHeadingsAndBodyAndDropsEmptyOnes)
{
    struct Row {
        const char* markdown;
        std::vector<NotesLine> lines;
    };
    // A heading needs its # in the first column, and the whole run of # and spaces is stripped, so
    // "# ## #Decisions" leaves "Decisions". A bare "###" still yields an empty heading. Body lines
    // are dropped only when they have no characters at all: three spaces survive, and so does the
    // \r left by splitting at \n.
    const Row rows[] = {
        {"", {}},
        {"\n\n", {}},
        {"## Decisions", {heading("Decisions")}},
        {"#Decisions\n# ## #Decisions", {heading("Decisions"), heading("Decisions")}},
        {"###", {heading("")}},
        {"# **not styled** <b>", {heading("**not styled** <b>")}},
        {" # not a heading", {line(" # not a heading")}},
        {"   ", {line("   ")}},
        {"a\n\nb\n", {line("a"), line("b")}},
        {"a\r\nb", {line("a\r"), line("b")}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(notesLines(QString::fromUtf8(row.markdown)), row.lines) << row.markdown;
}

TEST(NotesMarkdown, StylesInlineSyntaxAndKeepsBlockSyntaxLiteral)
{
    struct Row {
        const char* line;
        const char* richText;
    };
    // Text inside a code span is not styled, and stars with spaces around them or underscores
    // inside a word are not emphasis. Text and link targets are both escaped: a quote in a target
    // becomes &quot; and so cannot close the href attribute. A javascript: target is still
    // rendered as a link, because refusing it is the job of notesLinkMayOpen.
    const Row rows[] = {
        {"- **Owner**: Dana", "- <b>Owner</b>: Dana"},
        {"*quiet* and __loud__ and _soft_", "<i>quiet</i> and <b>loud</b> and <i>soft</i>"},
        {"1. ~~gone~~ `a*b*`", "1. <s>gone</s> <code>a*b*</code>"},
        {"> quoted | cell |", "&gt; quoted | cell |"},
        {"**unclosed emphasis", "**unclosed emphasis"},
        {"2 * 3 * 4", "2 * 3 * 4"},
        {"snake_case_name", "snake_case_name"},
        {"\\*literal\\*", "*literal*"},
        {"  two  spaces", "  two  spaces"},
        {"[T3 | 14:02:07] said so", "[T3 | 14:02:07] said so"},
        {"- [Specs](file:///home/u/Specs) - 3 files", "- <a href=\"file:///home/u/Specs\">Specs</a> - 3 files"},
        {"[**bold** link](https://example.org/a?b=1&c=2)",
         "<a href=\"https://example.org/a?b=1&amp;c=2\"><b>bold</b> link</a>"},
        {"<script>alert(\"x\")</script> & co", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"},
        {"[x](javascript:\"><img>)", "<a href=\"javascript:&quot;&gt;&lt;img&gt;\">x</a>"},
        {"*<i>*", "<i>&lt;i&gt;</i>"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(inlineNotesMarkdown(QString::fromUtf8(row.line)), body(QString::fromUtf8(row.richText))) << row.line;
}

TEST(NotesMarkdown, SavedNotesBlockShowsHeadingItalicLineAndLinkedSources)
{
    const QString block = QStringLiteral("## Meeting Notes\n\n*Generated with Qwen3.5 4B*\n\n"
                                         "- [Specs](file:///data/Specs) (12 files)\n");
    EXPECT_EQ(notesLines(block),
              (std::vector<NotesLine>{heading("Meeting Notes"), line("<i>Generated with Qwen3.5 4B</i>"),
                                      line("- <a href=\"file:///data/Specs\">Specs</a> (12 files)")}));
}

TEST(NotesMarkdown, OpensOnlyWebPagesAndFilesInsideContextFolders)
{
    // One folder ends in a slash and the other does not; files inside both must open.
    const QStringList folders{QStringLiteral("/data/Specs"), QStringLiteral("/home/u/Notes/")};
    struct Row {
        const char* target;
        bool opens;
    };
    // The path must be resolved before it is compared: /data/Specs/../../etc/passwd starts with
    // the folder but leads to /etc/passwd. A plain prefix test would also let in /data/SpecsOther,
    // which is a sibling. A file URL naming a host is refused even though its path lies inside the
    // folder, and a web address needs a host.
    const Row rows[] = {
        {"https://example.org/page", true},
        {"HTTP://example.org", true},
        {"https://", false},
        {"file:///data/Specs", true},
        {"file:///data/Specs/a/b.md", true},
        {"file:///home/u/Notes/x.txt", true},
        {"file:///data/SpecsOther/x", false},
        {"file:///data/Specs/../../etc/passwd", false},
        {"file://host/data/Specs/x", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/x", false},
        {"smb://server/share", false},
        {"relative/path.md", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(notesLinkMayOpen(QString::fromUtf8(row.target), folders), row.opens) << row.target;
}
