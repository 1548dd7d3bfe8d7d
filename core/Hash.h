#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlune {

// Lowercase hexadecimal SHA-256 of the bytes of `text` (UTF-8 for text).
std::string sha256Hex(std::string_view text);

// Incremental SHA-256 for files and streams.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Lowercase hex of everything given so far; the object then starts over with an empty input.
    std::string finalHex();

private:
    void* m_ctx;
};

// SHA-256 of a whole file, read in chunks; throws FileError when it cannot be read.
std::string sha256HexOfFile(const std::filesystem::path& path);

} // namespace parlune
