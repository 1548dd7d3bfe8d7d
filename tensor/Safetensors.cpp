#include "tensor/Safetensors.h"

#include "tensor/kernels/Kernels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace parlune::tensor {

namespace {

constexpr const char* shrankWhileRead = "the file became shorter while it was read; load it again";

// Larger headers are not written by any tool and would only cost memory to parse.
constexpr std::uint64_t maxHeaderBytes = 100ull << 20;

// The file mappings alive, by base address, so that a copy out of one can hand the pages it has read
// back to the kernel at once (releaseMappedPages). The lock is held across that madvise, so a mapping
// is never unmapped (and its addresses reused) while its pages are being released.
std::mutex g_mappingsLock;
std::map<std::uintptr_t, std::size_t> g_mappings;

struct Mapping {
    void* base = nullptr;
    std::size_t size = 0;
    void registerLive()
    {
        std::lock_guard hold(g_mappingsLock);
        g_mappings[reinterpret_cast<std::uintptr_t>(base)] = size;
    }
    ~Mapping()
    {
        if (base && size) {
            std::lock_guard hold(g_mappingsLock);
            g_mappings.erase(reinterpret_cast<std::uintptr_t>(base));
            ::munmap(base, size);
        }
    }
};

// Drops this process's pages of [from, from + bytes) when the range lies in a live file mapping, so
// that a file copied a piece at a time is never resident twice. The mapping is private, read-only
// and never written, so a later read of those pages (a neighbouring tensor's part of a page at the
// ends) reads them from the file again, unchanged. Anything that is not a file mapping is left alone.
void releaseMappedPages(const std::byte* from, std::size_t bytes)
{
    if (bytes == 0)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(from);
    std::lock_guard hold(g_mappingsLock);
    auto it = g_mappings.upper_bound(begin);
    if (it == g_mappings.begin())
        return;
    --it;
    const std::uintptr_t base = it->first, end = base + it->second;
    if (begin < base || begin + bytes > end)
        return;
    static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = begin / page * page;
    const std::uintptr_t last = std::min(end, (begin + bytes + page - 1) / page * page);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// A mapped file that is cut short (rewritten in place by a download or a copy) turns every read of
// its lost pages into SIGBUS. Reads of a mapping go through copyOutOfMapping, whose fault handler
// ends the copy instead of the process.
// Volatile: the handler reads it, and the compiler must not drop the store before the copy.
thread_local sigjmp_buf* volatile t_mappingFault = nullptr;
struct sigaction g_previousBusAction {};

void onBusError(int signal, siginfo_t* info, void* context)
{
    if (sigjmp_buf* jump = t_mappingFault)
        siglongjmp(*jump, 1);
    // A fault of someone else's: whoever handled the signal before decides, else it is fatal.
    if ((g_previousBusAction.sa_flags & SA_SIGINFO) && g_previousBusAction.sa_sigaction) {
        g_previousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (!(g_previousBusAction.sa_flags & SA_SIGINFO) && g_previousBusAction.sa_handler != SIG_DFL &&
        g_previousBusAction.sa_handler != SIG_IGN) {
        g_previousBusAction.sa_handler(signal);
        return;
    }
    std::signal(SIGBUS, SIG_DFL); // the faulting access runs again and ends the process as usual
}

void installBusErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousBusAction);
    });
}

// False when part of `from` was no longer backed by the file.
bool copyOutOfMapping(void* to, const void* from, std::size_t bytes)
{
    if (bytes == 0)
        return true; // an empty tensor's copy has no buffer, and memcpy takes none
    installBusErrorHandler();
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        t_mappingFault = nullptr;
        return false;
    }
    t_mappingFault = &jump;
    std::memcpy(to, from, bytes);
    t_mappingFault = nullptr;
    return true;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what)
{
    throw SafetensorsError(file.string() + ": " + what);
}

[[noreturn]] void failKey(const std::filesystem::path& file, const std::string& key, const std::string& what)
{
    throw SafetensorsError(file.string() + ": tensor \"" + key + "\": " + what);
}

bool parseDType(const std::string& name, DType& out)
{
    static const std::pair<const char*, DType> table[] = {
        {"F32", DType::float32}, {"BF16", DType::bfloat16}, {"F16", DType::float16},  {"U32", DType::uint32},
        {"I32", DType::int32},   {"U8", DType::uint8},      {"BOOL", DType::boolean},
    };
    for (const auto& [n, t] : table)
        if (name == n) {
            out = t;
            return true;
        }
    return false;
}

const char* fileDType(DType t)
{
    switch (t) {
    case DType::float32: return "F32";
    case DType::bfloat16: return "BF16";
    case DType::float16: return "F16";
    case DType::uint32: return "U32";
    case DType::int32: return "I32";
    case DType::uint8: return "U8";
    case DType::boolean: return "BOOL";
    }
    return "?";
}

struct Entry {
    std::string key;
    DType dtype;
    Shape shape;
    std::uint64_t begin, end;
};

} // namespace

ArrayMap loadSafetensors(const std::filesystem::path& file, Metadata* metadata)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(file, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        fail(file, std::string("cannot read: ") + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(file, "not a regular file");
    }
    auto map = std::make_shared<Mapping>();
    map->size = static_cast<std::size_t>(st.st_size);
    if (map->size > 0) {
        map->base = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map->base == MAP_FAILED) {
            const int e = errno;
            map->base = nullptr;
            ::close(fd);
            fail(file, std::string("cannot map: ") + std::strerror(e));
        }
        map->registerLive();
    }
    ::close(fd);

    const auto* bytes = static_cast<const unsigned char*>(map->base);
    const std::uint64_t fileSize = map->size;
    if (fileSize < 8)
        fail(file, "truncated: " + std::to_string(fileSize) + " bytes, no header length");
    unsigned char lengthBytes[8];
    if (!copyOutOfMapping(lengthBytes, bytes, 8))
        fail(file, shrankWhileRead);
    std::uint64_t headerLen = 0;
    for (int i = 7; i >= 0; --i)
        headerLen = (headerLen << 8) | lengthBytes[i];
    if (headerLen > maxHeaderBytes || headerLen > fileSize - 8)
        fail(file, "header length " + std::to_string(headerLen) + " does not fit a file of " +
                       std::to_string(fileSize) + " bytes");
    const std::uint64_t dataSize = fileSize - 8 - headerLen;
    const unsigned char* data = bytes + 8 + headerLen;
    std::string headerText(headerLen, '\0');
    if (!copyOutOfMapping(headerText.data(), bytes + 8, headerLen))
        fail(file, shrankWhileRead);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(headerText);
    } catch (const nlohmann::json::exception& e) {
        fail(file, std::string("header is not valid JSON: ") + e.what());
    }
    if (!header.is_object())
        fail(file, "header is not a JSON object");

    std::vector<Entry> entries;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& key = it.key();
        const auto& v = it.value();
        if (key == "__metadata__") {
            if (!v.is_object())
                fail(file, "\"__metadata__\" is not an object");
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (!m.value().is_string())
                    fail(file, "metadata \"" + m.key() + "\" is not a string");
                if (metadata)
                    (*metadata)[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!v.is_object())
            failKey(file, key, "entry is not an object");
        const auto dt = v.find("dtype");
        const auto sh = v.find("shape");
        const auto off = v.find("data_offsets");
        if (dt == v.end() || !dt->is_string())
            failKey(file, key, "missing or invalid \"dtype\"");
        if (sh == v.end() || !sh->is_array())
            failKey(file, key, "missing or invalid \"shape\"");
        if (off == v.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            failKey(file, key, "missing or invalid \"data_offsets\"");
        Entry e{key, DType::float32, {}, (*off)[0].get<std::uint64_t>(), (*off)[1].get<std::uint64_t>()};
        if (!parseDType(dt->get<std::string>(), e.dtype))
            failKey(file, key, "unsupported dtype \"" + dt->get<std::string>() + "\"");
        std::uint64_t count = 1;
        for (const auto& d : *sh) {
            if (!d.is_number_unsigned())
                failKey(file, key, "shape entries must be non-negative integers");
            const auto n = d.get<std::uint64_t>();
            if (n > (1ull << 62) || __builtin_mul_overflow(count, n, &count))
                failKey(file, key, "shape is too large");
            e.shape.push_back(static_cast<std::int64_t>(n));
        }
        std::uint64_t expected = 0;
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(itemSize(e.dtype)), &expected))
            failKey(file, key, "shape is too large");
        if (e.end < e.begin)
            failKey(file, key, "data offsets are reversed");
        if (e.end > dataSize)
            failKey(file, key,
                    "data [" + std::to_string(e.begin) + ", " + std::to_string(e.end) + ") lies past the " +
                        std::to_string(dataSize) + " data bytes (truncated file?)");
        if (e.end - e.begin != expected)
            failKey(file, key,
                    "shape " + shapeString(e.shape) + " of " + std::string(dtypeName(e.dtype)) + " needs " +
                        std::to_string(expected) + " bytes but the data offsets span " +
                        std::to_string(e.end - e.begin));
        entries.push_back(std::move(e));
    }

    // The tensors must cover the data exactly once: no overlaps, no gaps, nothing left over.
    std::vector<const Entry*> order;
    for (const auto& e : entries)
        order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    std::uint64_t pos = 0;
    for (const Entry* e : order) {
        if (e->begin < pos)
            failKey(file, e->key, "data overlaps another tensor");
        if (e->begin > pos)
            failKey(file, e->key, "gap of " + std::to_string(e->begin - pos) + " bytes before its data");
        pos = e->end;
    }
    if (pos != dataSize)
        fail(file, std::to_string(dataSize - pos) + " data bytes after the last tensor belong to none");

    ArrayMap out;
    std::shared_ptr<const void> owner(map, map->base);
    for (const auto& e : entries) {
        const unsigned char* p = data + e.begin;
        // Views need aligned elements; files whose header length breaks alignment get a copy.
        if (reinterpret_cast<std::uintptr_t>(p) % itemSize(e.dtype) == 0)
            out.insert_or_assign(e.key, Array::view(owner, p, e.shape, e.dtype));
        else {
            std::vector<unsigned char> copy(e.end - e.begin);
            if (!copyOutOfMapping(copy.data(), p, copy.size()))
                fail(file, shrankWhileRead);
            out.insert_or_assign(e.key, Array::fromBytes(copy.data(), copy.size(), e.shape, e.dtype));
        }
    }
    return out;
}

ArrayMap loadSafetensors(const std::vector<std::filesystem::path>& files)
{
    ArrayMap out;
    for (const auto& f : files)
        for (auto& [key, array] : loadSafetensors(f))
            out.insert_or_assign(key, std::move(array));
    return out;
}

std::string serializeSafetensors(const ArrayMap& arrays, const Metadata& metadata)
{
    // Wider elements first, so with the data start 8-byte aligned every tensor is aligned for its
    // type and readers can view it in place.
    std::vector<const std::pair<const std::string, Array>*> order;
    for (const auto& entry : arrays)
        order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return itemSize(a->second.dtype()) > itemSize(b->second.dtype());
    });
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty())
        header["__metadata__"] = metadata;
    std::uint64_t offset = 0;
    for (const auto* entry : order) {
        const auto& [key, a] = *entry;
        if (key == "__metadata__")
            throw SafetensorsError("a tensor cannot be named \"__metadata__\"");
        header[key] = {
            {"dtype", fileDType(a.dtype())}, {"shape", a.shape()}, {"data_offsets", {offset, offset + a.nbytes()}}};
        offset += a.nbytes();
    }
    std::string json = header.dump();
    json.append((8 - (json.size() % 8)) % 8, ' ');
    std::string out;
    out.reserve(8 + json.size() + offset);
    const std::uint64_t len = json.size();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    out += json;
    for (const auto* entry : order)
        out.append(static_cast<const char*>(entry->second.rawData()), entry->second.nbytes());
    return out;
}

void copyIntoHugePages(ArrayMap& arrays)
{
    constexpr std::size_t alignment = 64;
    std::size_t total = 0;
    for (const auto& [key, array] : arrays)
        total += (array.nbytes() + alignment - 1) / alignment * alignment;
    if (total == 0)
        return;
    const std::shared_ptr<std::byte> block = allocateHugePageBlock(total);

    // Copied in pieces of at most 4 MiB on all threads: one output head alone can be hundreds of MiB.
    struct Piece {
        const std::byte* from;
        std::byte* to;
        std::size_t bytes;
    };
    constexpr std::size_t pieceBytes = std::size_t(4) << 20;
    std::vector<Piece> pieces;
    std::vector<std::pair<Array*, std::byte*>> targets;
    std::byte* at = block.get();
    for (auto& [key, array] : arrays) {
        const auto* from = static_cast<const std::byte*>(array.rawData());
        const std::size_t bytes = array.nbytes();
        for (std::size_t done = 0; done < bytes; done += pieceBytes)
            pieces.push_back({from + done, at + done, std::min(pieceBytes, bytes - done)});
        targets.emplace_back(&array, at);
        at += (bytes + alignment - 1) / alignment * alignment;
    }
    // The arrays may view a file mapping: this is the first read of most of its pages.
    std::atomic<bool> lost{false};
    kernels::parallelFor(0, std::int64_t(pieces.size()), 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e && !lost.load(std::memory_order_relaxed); ++i)
            if (!copyOutOfMapping(pieces[size_t(i)].to, pieces[size_t(i)].from, pieces[size_t(i)].bytes))
                lost.store(true, std::memory_order_relaxed);
            else
                releaseMappedPages(pieces[size_t(i)].from, pieces[size_t(i)].bytes);
    });
    if (lost.load())
        throw SafetensorsError(std::string("weights: ") + shrankWhileRead);
    for (auto& [array, to] : targets)
        *array = Array::view(block, to, array->shape(), array->dtype());
}

} // namespace parlune::tensor
