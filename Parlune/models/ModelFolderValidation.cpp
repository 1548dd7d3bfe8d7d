/*
 * Decides from the files alone whether a model folder can be used. isComplete reads config.json,
 * applies the checks for the model's kind, matches the weight files against any index files and
 * finally examines each weight file with safetensorsIsComplete. JSON files are read through
 * readModelConfig, which limits their size and turns a read or parse failure into an empty result.
 * Tensor values are not read: a weight file is judged by its header and its length.
 */
#include "Parlune/models/ModelFolderValidation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "Parlune/models/ModelCache.h"

namespace parlune::models {
namespace {

using json = nlohmann::json;

// Continues after the inserted text, so a replacement that contains the search text isn't matched
// again. The search text must not be empty, since an empty match would be found without end.
void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// A read may return fewer bytes than requested, so it loops until the buffer is full. A signal
// interruption is retried, while an error or an early end of file gives false.
bool readExactly(int fd, void* buffer, std::size_t size)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file)
{
    std::error_code ec;
    // Resolves symbolic links first, so the size check and the open below work on the actual file.
    const auto resolved = std::filesystem::canonical(file, ec);
    if (ec)
        return std::nullopt;
    // The limit is applied before the buffer is allocated. An empty file is refused too, as it
    // can't hold a JSON object.
    const auto size = std::filesystem::file_size(resolved, ec);
    if (ec || size < 1 || size > maxModelJsonBytes)
        return std::nullopt;
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes(size, '\0');
    const bool ok = readExactly(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return bytes;
}

bool isText(const json& object, const char* key, std::string_view expected)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool isObject(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_object();
}

// Accepts 3 and also 3.0, which JSON parses as floating point, but not 3.5 or a boolean.
bool isWholeNumber(const json& value)
{
    if (value.is_number_integer())
        return true;
    if (!value.is_number_float())
        return false;
    const double v = value.get<double>();
    return std::isfinite(v) && std::floor(v) == v;
}

// Checks the shape only: a non-empty vocabulary of strings, three required sections and a
// non-empty prompt dictionary whose values are whole numbers.
bool speechConfigPasses(const json& config)
{
    if (!isText(config, "model_type", "nemotron_asr"))
        return false;
    const auto vocabulary = config.find("vocabulary");
    if (vocabulary == config.end() || !vocabulary->is_array() || vocabulary->empty() ||
        !std::all_of(vocabulary->begin(), vocabulary->end(), [](const json& v) { return v.is_string(); }))
        return false;
    if (!isObject(config, "decoder") || !isObject(config, "joint") || !isObject(config, "prompt"))
        return false;
    const auto& prompt = config["prompt"];
    const auto dictionary = prompt.find("prompt_dictionary");
    if (dictionary == prompt.end() || !dictionary->is_object() || dictionary->empty())
        return false;
    return std::all_of(dictionary->begin(), dictionary->end(), isWholeNumber);
}

bool speakersConfigPasses(const json& config)
{
    return isText(config, "model_type", "sortformer") && isObject(config, "fc_encoder_config") &&
           isObject(config, "tf_encoder_config");
}

// Needs a tokenizer, its configuration and a chat template that isn't blank. The template file
// takes precedence; the entry in tokenizer_config.json is used only if that file is absent,
// unreadable or not valid UTF-8. A file holding just white space is therefore rejected without
// trying the entry.
bool translationFolderPasses(const std::filesystem::path& folder, const json& config)
{
    if (!isText(config, "model_type", "gemma3") && !isText(config, "model_type", "gemma3_text"))
        return false;
    const auto tokenizer = readModelConfig(folder / "tokenizer.json", false);
    if (!tokenizer || !isObject(*tokenizer, "model"))
        return false;
    const auto tokenizerConfig = readModelConfig(folder / "tokenizer_config.json", false);
    if (!tokenizerConfig)
        return false;
    std::string chatTemplate;
    std::error_code ec;
    std::ifstream in;
    if (std::filesystem::is_regular_file(folder / "chat_template.jinja", ec))
        in.open(folder / "chat_template.jinja", std::ios::binary);
    std::ostringstream fileText;
    bool readFile = in.is_open() && static_cast<bool>(in);
    // Inserting a stream buffer that yields no characters sets failbit on the output stream, so an
    // empty file is not inserted.
    if (readFile && in.peek() != std::ifstream::traits_type::eof())
        fileText << in.rdbuf();
    readFile = readFile && !in.bad();
    if (readFile && text::isValidUtf8(fileText.str())) {
        chatTemplate = fileText.str();
    } else {
        const auto it = tokenizerConfig->find("chat_template");
        if (it == tokenizerConfig->end() || !it->is_string())
            return false;
        chatTemplate = it->get<std::string>();
    }
    return !text::trimmed(chatTemplate).empty();
}

// ".safetensors" alone is a hidden name without an extension; "x.safetensors" and
// ".x.safetensors" carry the extension.
bool hasWeightsExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "safetensors") == 0;
}

} // namespace

std::optional<json> readModelConfig(const std::filesystem::path& file, bool sanitizeNonFiniteNumbers)
{
    auto bytes = readSmallFile(file);
    if (!bytes)
        return std::nullopt;
    if (sanitizeNonFiniteNumbers && text::isValidUtf8(*bytes)) {
        // The longer word goes first, since replacing Infinity inside -Infinity would leave -null,
        // which isn't JSON. The replacement also reaches quoted text: a vocabulary entry "NaN"
        // becomes "null" but remains a string, so the vocabulary check still passes.
        replaceAll(*bytes, "-Infinity", "null");
        replaceAll(*bytes, "Infinity", "null");
        replaceAll(*bytes, "NaN", "null");
    }
    // The two false arguments turn off exceptions and comment support, so malformed text yields a
    // discarded value instead of a throw.
    json parsed = json::parse(*bytes, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// The format is an 8-byte header length, a JSON header and then the tensor data. The file passes
// if the byte ranges in the header cover the data exactly, which exposes a truncated download
// without reading the tensors.
bool safetensorsIsComplete(const std::filesystem::path& file)
{
    // Non-blocking, so that a pipe named like a weights file cannot hold the check up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    const auto end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    const auto length = static_cast<std::uint64_t>(end);
    unsigned char lengthBytes[8];
    if (!readExactly(fd, lengthBytes, 8))
        return false;
    std::uint64_t headerLength = 0;
    // The length is little-endian, so the loop starts at the last byte. Bytes 10 01 in hexadecimal
    // followed by six zeros give 0x0110, or 272.
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | lengthBytes[i];
    // The limit is tested before the addition, so a huge length from a damaged file is refused
    // before it could wrap around or size the header buffer. The last test also keeps the
    // subtraction for dataLength from going below zero.
    if (headerLength == 0 || headerLength > maxModelJsonBytes || length < headerLength + 8)
        return false;
    std::string header(headerLength, '\0');
    if (!readExactly(fd, header.data(), header.size()))
        return false;
    const json parsed = json::parse(header, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return false;

    const std::uint64_t dataLength = length - 8 - headerLength;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [key, value] : parsed.items()) {
        if (key == "__metadata__")
            continue;
        if (!value.is_object())
            return false;
        const auto offsets = value.find("data_offsets");
        if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            return false;
        const auto& b = (*offsets)[0];
        const auto& e = (*offsets)[1];
        // The parser stores non-negative integers as unsigned, so this refuses negative and
        // fractional offsets.
        if (!b.is_number_unsigned() || !e.is_number_unsigned())
            return false;
        const auto begin = b.get<std::uint64_t>();
        const auto finish = e.get<std::uint64_t>();
        if (begin > finish || finish > dataLength)
            return false;
        ranges.emplace_back(begin, finish);
    }
    if (ranges.empty())
        return false;
    // Once sorted, each range must begin where the previous one ended. With 40 data bytes, 0-16
    // and 16-40 pass, whereas a second range from 20 leaves a gap and one from 8 overlaps. An
    // empty range 16-16 sorts before 16-40 and passes.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t expected = 0;
    for (const auto& [begin, finish] : ranges) {
        if (begin != expected)
            return false;
        expected = finish;
    }
    // Refuses data beyond the last tensor, and a file whose tensors are all empty.
    return expected == dataLength && expected != 0;
}

bool ModelCache::isComplete(const std::filesystem::path& folder, const Model& model)
{
    // Only the speech configuration may contain NaN or infinite numbers; for the other kinds they
    // make the parse fail.
    const auto config = readModelConfig(folder / "config.json", model.kind == Model::Kind::speech);
    if (!config)
        return false;

    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check. Without this test a partial listing would pass as the whole folder.
    if (ec)
        return false;

    switch (model.kind) {
    case Model::Kind::speech:
        if (!speechConfigPasses(*config))
            return false;
        break;
    case Model::Kind::speakers:
        if (!speakersConfigPasses(*config))
            return false;
        break;
    case Model::Kind::translation:
        if (!translationFolderPasses(folder, *config))
            return false;
        break;
    }

    std::vector<std::string> weights;
    std::vector<std::string> indexes;
    for (const auto& name : names) {
        if (hasWeightsExtension(name))
            weights.push_back(name);
        if (name.ends_with(".safetensors.index.json"))
            indexes.push_back(name);
    }
    if (weights.empty())
        return false;
    const std::set<std::string> weightNames(weights.begin(), weights.end());
    // Without an index nothing says which shards belong together, so the only accepted set is a
    // single model.safetensors.
    if (indexes.empty()) {
        if (weightNames != std::set<std::string>{"model.safetensors"})
            return false;
    }
    for (const auto& indexName : indexes) {
        const auto index = readModelConfig(folder / indexName, false);
        if (!index)
            return false;
        const auto map = index->find("weight_map");
        if (map == index->end() || !map->is_object() || map->empty())
            return false;
        // Iterating a JSON object yields its values, here the shard file names. Many tensors may
        // name the same shard, and each name must be among the files found.
        for (const auto& shard : *map) {
            if (!shard.is_string() || !weightNames.contains(shard.get<std::string>()))
                return false;
        }
    }
    // Weight files that no index mentions are checked as well, so one damaged extra file makes the
    // folder incomplete.
    return std::all_of(weights.begin(), weights.end(),
                       [&](const std::string& name) { return safetensorsIsComplete(folder / name); });
}

} // namespace parlune::models
