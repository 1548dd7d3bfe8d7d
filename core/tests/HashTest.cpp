/*
 * Compares SHA-256 hex digests computed in one call, in pieces and from a file. The one-call form
 * is first tied to known vectors and then serves as the reference for the other two.
 */
#include "core/Hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "core/AtomicFile.h"

TEST(Hash, KnownVectorsAndIncrementalUse)
{
    EXPECT_EQ(parlune::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(parlune::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(parlune::sha256Hex("\u00E9"), parlune::sha256Hex("\xC3\xA9"));

    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    parlune::Sha256 hash;
    // The 56-byte text goes in as eight pieces of 7 bytes, so the hash must carry partial input
    // from one update to the next.
    for (std::size_t i = 0; i < text.size(); i += 7)
        hash.update(text.substr(i, 7));
    EXPECT_EQ(hash.finalHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The same object starts over after a digest.
    hash.update("abc");
    EXPECT_EQ(hash.finalHex(), parlune::sha256Hex("abc"));
}

TEST(Hash, FileDigestMatchesContentAndReportsMissingFiles)
{
    // The process id keeps test runs that overlap out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("parlune-hash-" + std::to_string(::getpid()));
    const std::string content(200000, 'x');
    parlune::writeFileAtomically(dir / "f.bin", content);
    EXPECT_EQ(parlune::sha256HexOfFile(dir / "f.bin"), parlune::sha256Hex(content));
    EXPECT_THROW(parlune::sha256HexOfFile(dir / "missing"), parlune::FileError);
    std::filesystem::remove_all(dir);
}
