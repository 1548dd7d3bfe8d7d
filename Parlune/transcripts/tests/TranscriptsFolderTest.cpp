/*
 * Checks where the transcripts folder is placed, that it is created with owner-only access, and
 * what is reported when that fails. The tests point the documents folder into a temporary home
 * through an environment variable and then ask for the folder, which creates it as a side effect.
 * Failure is returned as text beside the wanted location, not thrown, so a caller has to look at
 * the error before using the path.
 */
#include "Parlune/transcripts/TranscriptsFolder.h"

#include "Parlune/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace parlune::transcripts {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Points the user's Documents folder at `folder` for one test.
struct DocumentsFolder {
    explicit DocumentsFolder(const fs::path& folder) { ::setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1); }
    ~DocumentsFolder() { ::unsetenv("XDG_DOCUMENTS_DIR"); }
};

TEST(TranscriptsFolderTest, FollowsTheUsersDocumentsAndIsMadePrivate)
{
    parlune::testing::TemporaryFolder home("transcripts");
    // Declared after the temporary home, so it is destroyed first and the variable is gone before
    // the folder is.
    const DocumentsFolder documents(home.path() / "Docs");
    const auto folder = transcriptsFolder();
    EXPECT_EQ(folder.location, home.path() / "Docs" / "Quorvane" / "Transcripts");
    EXPECT_EQ(folder.error, std::nullopt);
    EXPECT_EQ(modeOf(folder.location), 0700u);
    const auto again = transcriptsFolder(); // an existing folder is fine
    EXPECT_EQ(again.location, folder.location);
    EXPECT_EQ(again.error, std::nullopt);
}

TEST(TranscriptsFolderTest, AFolderThatCannotBeMadeIsNamedWithTheReason)
{
    parlune::testing::TemporaryFolder home("transcripts");
    const DocumentsFolder documents(home.path() / "blocked");
    fs::create_directories(home.path() / "blocked");
    // The unnamed stream creates an empty file and closes it at once. That file sits where a
    // folder is needed, so the message names this path and not the full location below it.
    std::ofstream(home.path() / "blocked" / "Quorvane"); // not a folder
    const auto blocked = transcriptsFolder();
    EXPECT_EQ(blocked.location, home.path() / "blocked" / "Quorvane" / "Transcripts");
    EXPECT_EQ(blocked.error,
              std::optional<std::string>("Transcripts cannot be saved: Could not create the folder " +
                                         (home.path() / "blocked" / "Quorvane").string() + ": Not a directory."));
}

TEST(TranscriptsFolderTest, TheOverrideReplacesTheDocumentsFolderAndIsMadeAsWell)
{
    parlune::testing::TemporaryFolder home("transcripts");
    const DocumentsFolder documents(home.path() / "Docs");
    const fs::path chosen = home.path() / "elsewhere" / "Transcripts";
    const auto folder = transcriptsFolder(chosen);
    EXPECT_EQ(folder.location, chosen);
    EXPECT_EQ(folder.error, std::nullopt);
    EXPECT_EQ(modeOf(chosen), 0700u);
    // With an override the documents folder is not even created.
    EXPECT_FALSE(fs::exists(home.path() / "Docs"));
}

} // namespace
} // namespace parlune::transcripts
