/*
 * Builds the contents of small model folders in memory and writes them to disk for the tests. The
 * weights builders are stacked: one lays tensors end to end and forms the JSON header, the next
 * appends patterned data, and the last puts the 8-byte length in front, so a test can enter at the
 * level it wants to corrupt. Folder contents travel as a map that tests may edit before it is
 * written.
 */
#include "Parlune/models/tests/ModelFixtures.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace parlune::models::fixtures {

std::string withHeaderLength(std::uint64_t length, const std::string& rest)
{
    std::string out(8, '\0');
    // Lowest byte first on any host: a length of 1000 (0x3e8) gives e8 03 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + rest;
}

std::string safetensorsWithHeader(const std::string& header, std::size_t dataBytes)
{
    std::string data(dataBytes, '\0');
    for (std::size_t i = 0; i < dataBytes; ++i)
        data[i] = static_cast<char>((i * 37 + 11) & 0xff);
    return withHeaderLength(header.size(), header + data);
}

std::string safetensors(const std::vector<std::pair<std::string, std::size_t>>& tensors)
{
    nlohmann::json header = {{"__metadata__", {{"format", "mlx"}}}};
    std::size_t offset = 0;
    for (const auto& [name, size] : tensors) {
        // Offsets count from the start of the data region, and the end is exclusive. Sizes 64 and
        // 16 give [0,64] and [64,80], and the final offset 80 becomes the data size.
        header[name] = {{"dtype", "U8"}, {"shape", {size}}, {"data_offsets", {offset, offset + size}}};
        offset += size;
    }
    return safetensorsWithHeader(header.dump(), offset);
}

Files modelFiles(const ModelCache::Model& model)
{
    const auto weights = safetensors({{"encoder.weight", 64}, {"decoder.bias", 16}});
    switch (model.kind) {
    case ModelCache::Model::Kind::speech:
        // The bare NaN is not valid JSON, so this configuration only passes a reader that
        // tolerates such tokens.
        return {{"config.json", R"({"model_type":"nemotron_asr","vocabulary":["<unk>","a","b"],"decoder":{},)"
                                R"("joint":{},"prompt":{"prompt_dictionary":{"auto":101,"en":1}},"scale":NaN})"},
                {"model.safetensors", weights}};
    case ModelCache::Model::Kind::speakers:
        return {{"config.json", R"({"model_type":"sortformer","fc_encoder_config":{},"tf_encoder_config":{}})"},
                {"model.safetensors", weights}};
    case ModelCache::Model::Kind::translation:
        return {{"config.json", R"({"model_type":"gemma3","text_config":{}})"},
                {"tokenizer.json", R"({"model":{"type":"BPE"}})"},
                {"tokenizer_config.json", R"({"add_bos_token":true})"},
                {"chat_template.jinja", "{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}\n"},
                {"model.safetensors", weights}};
    }
    return {};
}

void writeFiles(const std::filesystem::path& folder, const Files& files)
{
    for (const auto& [name, contents] : files) {
        const auto path = folder / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // A failed open also sets the stream's error state, so this one check covers opening and
        // writing.
        if (!out)
            throw std::runtime_error("cannot write fixture " + path.string());
    }
}

} // namespace parlune::models::fixtures
