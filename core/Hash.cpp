/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as 64 lowercase hex digits. A
 * Sha256 owns one context, initialised by the constructor and again by finalHex, so update may
 * follow either. The free functions each run one such object, over a text or over the chunks of a
 * file.
 */
#include "core/Hash.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "core/Error.h"

namespace parlune {

namespace {

EVP_MD_CTX* ctx(void* p)
{
    return static_cast<EVP_MD_CTX*>(p);
}

void initDigest(EVP_MD_CTX* c)
{
    if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available.");
}

// High half of the byte first: 0xA7 gives 10, 'a', and then 7, '7'.
std::string toHex(const unsigned char* bytes, unsigned size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '0');
    for (unsigned i = 0; i < size; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return hex;
}

} // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx)
        throw Error("SHA-256 is not available.");
    // The destructor does not run when a constructor throws, so the context is freed here.
    try {
        initDigest(ctx(m_ctx));
    } catch (...) {
        EVP_MD_CTX_free(ctx(m_ctx));
        throw;
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx(m_ctx));
}

void Sha256::update(const void* data, std::size_t size)
{
    // An empty input changes nothing in the digest, so a null pointer with size 0 is accepted and
    // not passed on.
    if (size > 0 && EVP_DigestUpdate(ctx(m_ctx), data, size) != 1)
        throw Error("SHA-256 update failed.");
}

std::string Sha256::finalHex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx(m_ctx), digest.data(), &size) != 1)
        throw Error("SHA-256 finalisation failed.");
    // A finalised context takes no more data until it is initialised again.
    initDigest(ctx(m_ctx));
    return toHex(digest.data(), size);
}

std::string sha256Hex(std::string_view text)
{
    Sha256 hash;
    hash.update(text);
    return hash.finalHex();
}

std::string sha256HexOfFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(FileErrorKind::read, path, errno);
    Sha256 hash;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, so the reason is saved before it.
            const int err = errno;
            ::close(fd);
            throw FileError(FileErrorKind::read, path, err);
        }
        if (n == 0)
            break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hash.finalHex();
}

} // namespace parlune
