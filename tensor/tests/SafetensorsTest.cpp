/*
 * Writes tensor files and loads them back, and feeds the loader hand-built bytes that it must
 * refuse. Each test works in a temporary directory of its own, made and removed by the fixture.
 * Loaded arrays are normally views of a memory-mapped file, so many tests are about lifetime: what
 * a view still shows once the file is replaced, deleted or cut short, or once the data is copied
 * into memory of its own. The tests of that copy keep a second map of the original views to
 * compare with, since the copy replaces the arrays in the map it is given.
 */
#include "tensor/Safetensors.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace parlune::tensor;
using namespace parlune::tensor::testing;
namespace fs = std::filesystem;

namespace {

class SafetensorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep tests that run at the same time, in one
        // build tree or several, out of each other's files.
        m_dir = fs::temp_directory_path() / ("parlune-safetensors-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    // Runs after a failed assertion too, so no test has to clean up for itself.
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& bytes)
    {
        const fs::path p = m_dir / name;
        // Binary mode keeps the bytes as given. Opening truncates an existing file, so a name can
        // be reused, and the temporary stream closes at the end of the statement, before the path
        // is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // A file image from a raw header text and data bytes.
    static std::string image(const std::string& header, const std::string& data)
    {
        std::string out;
        const std::uint64_t n = header.size();
        // The format begins with the header length as 8 bytes, least significant first: a header
        // of 300 bytes (0x12c) starts with 2c 01 and six zero bytes. The header is not checked or
        // padded here, which lets tests build broken files.
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        return out + header + data;
    }

    fs::path m_dir;
};

} // namespace

TEST_F(SafetensorsTest, EveryDTypeRoundTripsAndLoadsAsAZeroCopyView)
{
    ArrayMap in;
    in["f32"] = randomArray({2, 3}, 1);
    in["bf16"] = randomArray({4}, 2).astype(DType::bfloat16);
    in["f16"] = randomArray({1, 2, 2}, 3).astype(DType::float16);
    in["u32"] = Array::fromInts({1, 2, 3}, {3}, DType::uint32);
    in["i32"] = Array::fromInts({-5, 7}, {2});
    in["u8"] = Array::fromInts({255, 0, 9}, {3}, DType::uint8);
    in["bool"] = Array::fromInts({1, 0}, {2}, DType::boolean);
    in["scalar"] = Array::scalar(2.5);
    // A tensor without elements takes no bytes in the file but must keep its shape.
    in["empty"] = Array::zeros({0, 4});
    const fs::path p = write("all.safetensors", serializeSafetensors(in, {{"format", "mlx"}}));

    Metadata meta;
    const ArrayMap out = loadSafetensors(p, &meta);
    EXPECT_EQ(meta.at("format"), "mlx");
    ASSERT_EQ(out.size(), in.size());
    for (const auto& [key, a] : in) {
        SCOPED_TRACE(key);
        const Array& b = out.at(key);
        EXPECT_EQ(b.dtype(), a.dtype());
        EXPECT_EQ(b.shape(), a.shape());
        // Fatal on a mismatch, since the memcmp below reads a.nbytes() bytes from both arrays.
        ASSERT_EQ(b.nbytes(), a.nbytes());
        // Comparing raw bytes works for all types alike and allows no rounding.
        EXPECT_EQ(std::memcmp(a.rawData(), b.rawData(), a.nbytes()), 0);
    }
    // Holds for the whole mix of element sizes, so the writer must have placed each tensor at an
    // offset that suits its type; misaligned data would be copied instead.
    for (const auto& [key, a] : out)
        EXPECT_TRUE(a.isView()) << key;
    // Writing to a loaded array copies it; the mapping is read-only and stays unchanged.
    Array w = out.at("f32");
    w.mutableData<float>()[0] = 99;
    // Loads the file afresh, so a write that had reached it would show as 99.
    EXPECT_EQ(loadSafetensors(p).at("f32").toFloats()[0], in["f32"].toFloats()[0]);
}

TEST_F(SafetensorsTest, SeveralFilesMergeAndALaterDuplicateWins)
{
    const fs::path a =
        write("a.safetensors",
              serializeSafetensors({{"x", Array::fromFloats({1}, {1})}, {"y", Array::fromFloats({2}, {1})}}));
    const fs::path b = write("b.safetensors", serializeSafetensors({{"y", Array::fromFloats({3, 4}, {2})}}));
    // The order of this list decides which file wins.
    const ArrayMap m = loadSafetensors(std::vector<fs::path>{a, b});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("x").item(), 1.0f);
    // The later entry replaces the earlier one whole, shape included: "y" goes from one value to
    // two.
    expectClose(m.at("y"), {3, 4}, 0.0f);
}

TEST_F(SafetensorsTest, UnalignedDataIsCopiedRatherThanViewed)
{
    // A header of 3 bytes puts the data at offset 11, misaligned for 4-byte values. An empty tensor
    // there is copied too, from no bytes into no buffer.
    const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("e":{"dtype":"F32","shape":[0,3],"data_offsets":[8,8]}})";
    // Spaces after the JSON are allowed and shift the data. The sum makes 8 plus the padded length
    // leave 3 when divided by 8: this header of 109 bytes gets 6 spaces, so the data starts at
    // byte 123, which is not a multiple of 4.
    std::string padded = header + std::string((8 - (8 + header.size()) % 8 + 3) % 8, ' ');
    if ((8 + padded.size()) % 4 == 0)
        padded += ' ';
    float vals[2] = {1.5f, -2.0f};
    const fs::path p = write("u.safetensors", image(padded, std::string(reinterpret_cast<char*>(vals), 8)));
    const ArrayMap loaded = loadSafetensors(p);
    const Array& a = loaded.at("a");
    // Reading floats in place needs an address aligned for them, so the loader falls back to a
    // copy. Callers see the same values either way.
    EXPECT_FALSE(a.isView());
    expectClose(a, {1.5f, -2.0f}, 0.0f);
    EXPECT_EQ(loaded.at("e").shape(), (Shape{0, 3}));
}

TEST_F(SafetensorsTest, MalformedFilesFailWithAnErrorNamingTheFileAndTensor)
{
    // A correct entry covering exactly 8 bytes. Cases built on it are wrong only in what surrounds
    // it, for example 5 data bytes (too few) or 12 (4 left over).
    const std::string okEntry = R"("w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    const std::string data8(8, '\0');
    struct Case {
        const char* name;
        // A std::string, because the images contain zero bytes; literals with such bytes pass
        // their length explicitly, or they would end at the first zero.
        std::string bytes;
        const char* mustMention; // besides the file name
    } cases[] = {
        {"empty", "", "truncated"},
        {"short length", std::string("\x05\x00\x00", 3), "truncated"},
        {"length past the end", image("{}", "").replace(0, 1, "\x40"), "header length"},
        {"huge length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}", "header length"},
        {"not json", image("{\"w\":", data8), "JSON"},
        {"not an object", image("[1,2]", ""), "object"},
        {"truncated data", image("{" + okEntry + "}", std::string(5, '\0')), "\"w\""},
        {"unknown dtype", image(R"({"w":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", data8), "F64"},
        {"wrong dtype size", image(R"({"w":{"dtype":"BF16","shape":[2],"data_offsets":[0,8]}})", data8), "\"w\""},
        {"shape too big", image(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", data8), "\"w\""},
        {"negative shape", image(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", data8), "\"w\""},
        {"overflowing shape",
         image(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", data8), "\"w\""},
        {"reversed offsets", image(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", data8), "\"w\""},
        {"missing offsets", image(R"({"w":{"dtype":"F32","shape":[2]}})", data8), "data_offsets"},
        {"overlap",
         image(
             R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
             std::string(12, '\0')),
         "overlaps"},
        {"gap",
         image(
             R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
             std::string(12, '\0')),
         "gap"},
        {"trailing bytes", image("{" + okEntry + "}", std::string(12, '\0')), "belong to none"},
        {"bad metadata", image(R"({"__metadata__":{"format":3}})", ""), "metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the path expected in the message stays the same.
        const fs::path p = write("bad.safetensors", c.bytes);
        try {
            loadSafetensors(p);
            ADD_FAILURE() << "no error";
        } catch (const SafetensorsError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(p.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.mustMention), std::string::npos) << msg;
        }
    }
    EXPECT_THROW(loadSafetensors(m_dir / "missing.safetensors"), SafetensorsError);
    // A directory exists but cannot be read as a file; it has to give the same error type as a
    // missing one.
    EXPECT_THROW(loadSafetensors(m_dir), SafetensorsError);
}

TEST_F(SafetensorsTest, WrittenHeaderIsAlignedAndListsEveryTensor)
{
    const std::string bytes =
        serializeSafetensors({{"a", Array::zeros({3}, DType::bfloat16)}, {"b", Array::zeros({1})}});
    std::uint64_t n = 0;
    // Rebuilds the length from the last of the 8 bytes down to the first. The cast to unsigned
    // char matters: a byte of 0x80 or more could otherwise sign-extend and set all the higher
    // bits.
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // The stored length counts the padding, so the data itself starts at a multiple of 8.
    EXPECT_EQ((8 + n) % 8, 0u);
    // The 10 data bytes are 4 for the one float in "b" and 3 * 2 for "a".
    EXPECT_EQ(bytes.size(), 8 + n + 10);
    const auto header = nlohmann::json::parse(bytes.substr(8, n));
    // The 4-byte tensor comes first in the data so that both stay aligned.
    EXPECT_EQ(header["b"]["data_offsets"], nlohmann::json::parse("[0,4]"));
    // In key order "a" would fill bytes 0 to 6 and leave the float of "b" at offset 6, which is
    // not a multiple of 4.
    EXPECT_EQ(header["a"]["data_offsets"], nlohmann::json::parse("[4,10]"));
    EXPECT_EQ(header["a"]["dtype"], "BF16");
    // Without metadata the key is left out altogether, not written as an empty object.
    EXPECT_FALSE(header.contains("__metadata__"));
}

TEST_F(SafetensorsTest, SavingReplacesAFileWholeAndReadsBack)
{
    const fs::path p = m_dir / "model.safetensors";
    saveSafetensors(p, {{"old", Array::ones({4})}});
    const ArrayMap held = loadSafetensors(p); // a mapping of the old file stays valid after the replace
    // Has to put a new file under the name instead of writing into the old one, whose bytes the
    // array in held still reads.
    saveSafetensors(p, {{"w", Array::fromFloats({1, 2, 3}, {3}, DType::bfloat16)}}, {{"format", "mlx"}});
    Metadata meta;
    const ArrayMap m = loadSafetensors(p, &meta);
    // Saving replaces the contents and does not merge: "old" is gone.
    ASSERT_EQ(m.size(), 1u);
    expectClose(m.at("w"), {1, 2, 3}, 0.0f);
    EXPECT_EQ(meta.at("format"), "mlx");
    expectClose(held.at("old"), {1, 1, 1, 1}, 0.0f);
    // The parent of this path is an ordinary file, so nothing can be created beneath it.
    EXPECT_THROW(saveSafetensors(write("plain-file", "x") / "x.safetensors", {}), parlune::Error);
}

TEST_F(SafetensorsTest, WeightsCopiedIntoHugePagesKeepTheirValuesAndLeaveTheFile)
{
    // 12 MiB and 20 bytes; the 5 extra floats keep the length from being a round number of pieces.
    std::vector<float> big(3 * 1024 * 1024 + 5); // beyond one piece of the parallel copy
    // The pattern repeats every 9973 values, a prime, so a piece copied to an offset that is a
    // power of two away would not match.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = float(i % 9973) - 17.0f;
    const fs::path file = write(
        "w.safetensors", serializeSafetensors({{"big", Array::fromFloats(big, {std::int64_t(big.size())})},
                                               {"odd", Array::fromInts({1, -2, 3}, {3})},
                                               {"half", Array::fromFloats({0.5f, -1.5f}, {2, 1}, DType::bfloat16)},
                                               {"none", Array::zeros({0, 4})}}));
    ArrayMap loaded = loadSafetensors(file);
    // Keeps the original views, and with them the mapping, after loaded is changed and the file
    // removed.
    const ArrayMap mapped = loaded;
    copyIntoHugePages(loaded);
    fs::remove(file);

    ASSERT_EQ(loaded.size(), mapped.size());
    for (const auto& [key, array] : loaded) {
        SCOPED_TRACE(key);
        const Array& original = mapped.at(key);
        EXPECT_EQ(array.shape(), original.shape());
        EXPECT_EQ(array.dtype(), original.dtype());
        // The new arrays must own no part of the mapping, yet still be views: they are slices of
        // one block.
        EXPECT_FALSE(array.sharesStorage(original));
        EXPECT_TRUE(array.isView());
        // Sizes such as the 12 bytes of "odd" or the 4 of "half" are not multiples of 64, so the
        // block needs padding between tensors to pass this.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.rawData()) % 64, 0u);
        EXPECT_EQ(std::memcmp(array.rawData(), original.rawData(), array.nbytes()), 0);
    }
    // Views are read-only: writing to one copies it and leaves the shared block alone.
    Array odd = loaded.at("odd");
    odd.mutableData<std::int32_t>()[0] = 42;
    EXPECT_EQ(loaded.at("odd").toInts(), (std::vector<std::int32_t>{1, -2, 3}));

    // With nothing to copy, the call has to return normally and add nothing.
    ArrayMap empty;
    copyIntoHugePages(empty);
    EXPECT_TRUE(empty.empty());
}

namespace {

// This process's resident pages of mapped files, in KiB ("RssFile" of /proc/self/status).
long residentFileKiB()
{
    std::ifstream status("/proc/self/status");
    // The prefix is 8 characters long; stol skips the blanks after it and stops at the unit. If
    // the line is absent the result is -1, which fails the caller's ASSERT_GT and ends that test.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssFile:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

} // namespace

TEST_F(SafetensorsTest, CopyingOutOfAFileGivesItsPagesBackAndLeavesMemoryAlone)
{
    // 32 MiB of file, every page read before the copy, and views of the mapping kept past it.
    std::vector<float> values(8 * 1024 * 1024);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % 65521);
    const Array inMemory = Array::fromFloats(values, {std::int64_t(values.size())});
    ArrayMap loaded = loadSafetensors(write("w.safetensors", serializeSafetensors({{"w", inMemory}})));
    const ArrayMap mapped = loaded;
    // Besides checking the values, this reads every page of the mapping, so that all 32 MiB count
    // as resident in the next measurement.
    ASSERT_EQ(std::memcmp(mapped.at("w").rawData(), values.data(), values.size() * sizeof(float)), 0);
    const long before = residentFileKiB();
    ASSERT_GT(before, 32 * 1024);
    copyIntoHugePages(loaded);
    // Asks for 28 of the 32 MiB back, leaving 4 MiB of slack for other mapped files, such as
    // libraries, whose pages may come in meanwhile.
    EXPECT_LT(residentFileKiB(), before - 28 * 1024);
    EXPECT_EQ(std::memcmp(loaded.at("w").rawData(), values.data(), values.size() * sizeof(float)), 0);
    // The views of the mapping read the file again.
    EXPECT_EQ(std::memcmp(mapped.at("w").rawData(), values.data(), values.size() * sizeof(float)), 0);

    // Arrays in ordinary memory are copied and keep their own values: only file pages are given back.
    ArrayMap held{{"w", inMemory}};
    copyIntoHugePages(held);
    EXPECT_EQ(std::memcmp(inMemory.rawData(), values.data(), values.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(held.at("w").rawData(), values.data(), values.size() * sizeof(float)), 0);
}

TEST_F(SafetensorsTest, AFileCutShortAfterLoadingIsALoadErrorNotACrash)
{
    std::vector<float> big(1024 * 1024); // 4 MiB: most pages are never read before the copy
    const fs::path file =
        write("w.safetensors", serializeSafetensors({{"big", Array::fromFloats(big, {std::int64_t(big.size())})}}));
    ArrayMap loaded = loadSafetensors(file);
    // The first 4096 bytes remain, while the mapping still spans more than 4 MiB. Touching a
    // mapped page wholly past the end of the file raises SIGBUS, which would kill the process if
    // the copy did not turn it into an exception.
    fs::resize_file(file, 4096); // rewritten in place while mapped, as a download over it would
    EXPECT_THROW(copyIntoHugePages(loaded), SafetensorsError);
    // The fault of a later load is handled the same way: the handler stays usable.
    ArrayMap again = loadSafetensors(
        write("v.safetensors", serializeSafetensors({{"big", Array::fromFloats(big, {std::int64_t(big.size())})}})));
    // Uses a second file and another length, so this fault happens at a new address in a new
    // mapping.
    fs::resize_file(m_dir / "v.safetensors", 8192);
    EXPECT_THROW(copyIntoHugePages(again), SafetensorsError);
}
