#include "Parlune/context/IndexProgress.h"

#include <gtest/gtest.h>

#include <limits>

using namespace parlune::context;

namespace {

ContextIndexState state(std::int64_t total, std::int64_t completed = 0, std::int64_t failed = 0,
                        std::int64_t skipped = 0)
{
    ContextIndexState s;
    s.totalFiles = total;
    s.completedFiles = completed;
    s.failedFiles = failed;
    s.skippedFiles = skipped;
    return s;
}

TEST(IndexProgress, ClampsAndWritesProgress)
{
    struct Case {
        ContextIndexState state;
        std::int64_t saved;
        const char* savedText;
        const char* processedText;
    };
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    for (const auto& c : std::vector<Case>{
             {state(0), 0, "0 of 0 file summaries saved (0%)", "0 of 0 files processed"},
             {state(8, 1), 1, "1 of 8 file summaries saved (13%)", "1 of 8 files processed"},
             {state(3), 1, "1 of 3 file summaries saved (33%)", "0 of 3 files processed"},
             {state(3), 2, "2 of 3 file summaries saved (67%)", "0 of 3 files processed"},
             {state(5), 9, "5 of 5 file summaries saved (100%)", "0 of 5 files processed"},
             {state(-4, 2, 1, 1), 3, "0 of 0 file summaries saved (0%)", "0 of 0 files processed"},
             {state(10, 5, 3, 4), 5, "5 of 10 file summaries saved (50%)", "10 of 10 files processed"},
             {state(10, -2, 3, 0), 0, "0 of 10 file summaries saved (0%)", "3 of 10 files processed"},
             {state(big, big, big, big), -1, "0 of 9223372036854775807 file summaries saved (0%)",
              "9223372036854775807 of 9223372036854775807 files processed"},
         }) {
        const auto p = clampedProgress(c.state, c.saved);
        EXPECT_EQ(p.summariesSavedText(), c.savedText);
        EXPECT_EQ(p.filesProcessedText(), c.processedText);
        EXPECT_LE(p.failedFiles, p.totalFiles);
    }
}

TEST(IndexProgress, ScanLine)
{
    ContextIndexReport r;
    EXPECT_EQ(summaryText(r), "0 files indexed · 0 entries excluded");
    r.includedFiles = 1;
    r.skippedEntries = 4;
    r.truncatedFiles = 2;
    r.limitReached = true;
    r.bookmarkUnavailable = true;
    EXPECT_EQ(summaryText(r), "1 files indexed · 4 entries excluded · 2 file excerpts shortened · scan limit reached; "
                              "this is partial folder context · folder may need to be selected again after relaunch");
    r = {};
    r.unreadableFiles = 3;
    EXPECT_EQ(summaryText(r), "0 files indexed · 0 entries excluded · 3 files could not be read");
    r = {};
    r.unreadableFolders = 2;
    r.invalidNames = 1;
    r.oversizedFiles = 4;
    EXPECT_EQ(summaryText(r), "0 files indexed · 0 entries excluded · 2 folders could not be opened · 1 entries "
                              "skipped: name not UTF-8 · 4 files skipped: the scan's size bound was reached");
}

} // namespace
