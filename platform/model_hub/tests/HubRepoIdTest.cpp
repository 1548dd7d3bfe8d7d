/*
 * Pins down which repository ids, revisions and file paths are accepted, using tables of good and
 * bad strings. These strings become folder and file names in the cache, so the rejected ones
 * include parent steps, empty segments and control characters.
 */
#include "platform/model_hub/HubPath.h"
#include "platform/model_hub/HubRepoId.h"

#include <gtest/gtest.h>

using namespace parlune::hub;

TEST(HubRepoId, ParsesNamespaceAndNameAndRejectsEverythingElse)
{
    const auto parsed = HubRepoId::parse("mlx-community/translategemma-4b-it-4bit");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->owner, "mlx-community");
    EXPECT_EQ(parsed->name, "translategemma-4b-it-4bit");
    // Owner and name are joined by a double hyphen, which is why "ow--ner" is refused below: the
    // folder name could otherwise be split in two ways.
    EXPECT_EQ(parsed->cacheFolderName(), "models--mlx-community--translategemma-4b-it-4bit");

    for (const char* bad : {"", "noslash", "a/b/c", "/name", "owner/", "own er/name", "owner/na..me", "owner/-name",
                            "owner/name.", "ow--ner/name", "../name", "owner/..", "owner/name\n"}) {
        EXPECT_FALSE(HubRepoId::parse(bad)) << bad;
    }
}

TEST(HubRepoId, RevisionsAreCommitsOrSafeRefNames)
{
    EXPECT_TRUE(isCommitHash("5788ec08c047f3f2e17808101b8d9566ac930d58"));
    // Uppercase digits are refused, so one commit has only one spelling.
    EXPECT_FALSE(isCommitHash("5788EC08C047F3F2E17808101B8D9566AC930D58"));
    EXPECT_FALSE(isCommitHash("5788ec08"));
    EXPECT_TRUE(isSafeRevision("main"));
    EXPECT_TRUE(isSafeRevision("refs/pr/1"));
    for (const char* bad : {"", "..", "../main", "refs//pr", "/main", "main/", "ma in"})
        EXPECT_FALSE(isSafeRevision(bad)) << bad;
}

TEST(HubPath, OnlyPlainRelativePathsAreSafe)
{
    // Dots are harmless inside a longer segment, as in "a..b"; only a whole segment of "." or ".."
    // is refused.
    for (const char* good : {"config.json", "sub/folder/model.safetensors", ".hidden", "a..b"})
        EXPECT_TRUE(isSafeRelativePath(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a//b", "a/", "a\\b", "a\nb", ".", ".."})
        EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
}
