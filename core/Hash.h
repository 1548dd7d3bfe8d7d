#pragma once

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
    std::string finalHex(); // lowercase hex; the object is spent afterwards

private:
    void* m_ctx;
};

} // namespace parlune
