/*
 * Lists a model repository over HTTP and brings a chosen set of its files into the local cache and
 * a destination folder. A listing fixes the commit and each file's size and checksum; worker
 * threads then take files from a shared counter, reuse or download the blob, link it into the
 * snapshot and copy it out. The bytes are hashed as they arrive, and a blob gets its final name
 * only after size and checksum agree with the listing. The first failure or a cancellation stops
 * the other transfers through a libcurl progress callback, and failures reach the caller as
 * HubError.
 */
#include "platform/model_hub/HubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/AtomicFile.h"
#include "core/Hash.h"
#include "platform/model_hub/HubError.h"
#include "platform/model_hub/HubPath.h"

namespace parlune::hub {
namespace {

// 64 MiB, the most of a listing that is held in memory; appendToString ends the transfer when the
// next piece would pass it.
constexpr std::size_t maxListingBytes = 64u * 1024u * 1024u;

// libcurl's global setup has to happen before handles are used and must not run twice at once, so
// clients created on several threads share one call.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> nonEmptyEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// Capitals are refused because checksums are compared as plain strings and Sha1::finalHex writes
// lowercase.
bool isLowerHex(std::string_view s, std::size_t length)
{
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Turns one 64-bit draw into 16 hex digits, four bits each, lowest first: a value ending in 0x2f
// starts with "f2". The generator is per thread, so workers need no lock here.
std::string randomSuffix()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    auto value = generator();
    for (auto& c : out) {
        c = digits[value & 15u];
        value >>= 4;
    }
    return out;
}

// Owns one libcurl easy handle. It cannot be copied, since two owners would clean up the same
// handle twice.
struct CurlHandle {
    CURL* handle;
    CurlHandle() : handle(curl_easy_init())
    {
        if (handle == nullptr)
            throw HubError(HubErrorKind::network, "cannot create a transfer");
    }
    ~CurlHandle() { curl_easy_cleanup(handle); }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// Escapes '/' as well, to %2F, so the text stays a single part of the URL. The buffer belongs to
// libcurl and has to go back through curl_free.
std::string escapeSegment(CURL* curl, std::string_view segment)
{
    char* escaped = curl_easy_escape(curl, segment.data(), static_cast<int>(segment.size()));
    if (escaped == nullptr)
        throw HubError(HubErrorKind::network, "cannot encode a URL");
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// Each '/'-separated part is escaped on its own, so a repository path keeps its folders.
std::string escapePath(CURL* curl, std::string_view path)
{
    std::string out;
    std::size_t start = 0;
    // "my dir/a.bin" becomes "my%20dir/a.bin"; a path without a slash leaves after one round.
    while (true) {
        const auto end = path.find('/', start);
        out += escapeSegment(curl,
                             path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        out += '/';
        start = end + 1;
    }
    return out;
}

// Headers of the first response of a transfer (the hub's own answer, before any redirect to a
// storage host whose ETag means something else).
struct FirstResponseHeaders {
    // Starts at -1 so that the first status line makes it 0, the only index whose headers are
    // kept.
    int responseIndex = -1;
    std::optional<std::string> linkedEtag;
    std::optional<std::string> etag;
    std::optional<std::int64_t> linkedSize;
};

std::string lowercase(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reduces a header value to the bare tag, so that it can be compared with a checksum: W/"abc" with
// blanks and a line end around it becomes abc. The line end has to go first, or the closing quote
// would not be the last character.
std::string stripEtag(std::string_view value)
{
    std::string v(value);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    while (!v.empty() && v.front() == ' ')
        v.erase(v.begin());
    if (v.rfind("W/", 0) == 0)
        v.erase(0, 2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// Called by libcurl for each header line, status lines included. It returns the full length even
// for lines it ignores, because a smaller number would make libcurl fail the transfer.
size_t onHeader(char* buffer, size_t size, size_t count, void* user)
{
    auto* headers = static_cast<FirstResponseHeaders*>(user);
    const std::string_view line(buffer, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        ++headers->responseIndex;
        return size * count;
    }
    if (headers->responseIndex != 0)
        return size * count;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    const auto name = lowercase(line.substr(0, colon));
    const auto value = stripEtag(line.substr(colon + 1));
    if (name == "x-linked-etag")
        headers->linkedEtag = value;
    else if (name == "etag")
        headers->etag = value;
    else if (name == "x-linked-size") {
        // A value that is not a number or is negative leaves linkedSize empty, and download then
        // skips that comparison.
        char* end = nullptr;
        const long long parsed = std::strtoll(value.c_str(), &end, 10);
        if (end != value.c_str() && parsed >= 0)
            headers->linkedSize = parsed;
    }
    return size * count;
}

// The two reasons to stop a running transfer. Either pointer may be null; listFiles has no other
// workers and leaves failed unset.
struct AbortFlags {
    const CancellationToken* cancellation = nullptr;
    const std::atomic<bool>* failed = nullptr;
};

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// checkStatus turns into the right exception.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* flags = static_cast<const AbortFlags*>(user);
    if (flags->cancellation != nullptr && flags->cancellation->isCancelled())
        return 1;
    if (flags->failed != nullptr && flags->failed->load())
        return 1;
    return 0;
}

// Sets what listings and downloads have in common; the caller adds its own write callback. flags
// and headers are kept as raw pointers, so both must outlive the transfer.
void configure(CURL* curl, const HubClientConfiguration& configuration, const std::string& url, AbortFlags* flags,
               FirstResponseHeaders* headers)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because transfers run on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "parlune/0.1");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves nothing for two minutes has stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    // Without this libcurl never calls onTransferInfo, and neither cancellation nor another
    // worker's failure would stop a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, flags);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, headers);
    if (configuration.token) {
        // Bearer credentials are not passed on to the hosts of redirects.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, configuration.token->c_str());
    }
}

// Turns the outcome of a transfer into an exception, or returns on a 2xx status. An abort is
// looked at first: a cancelled token throws its own exception, and an abort without one means that
// another worker failed.
void checkStatus(CURL* curl, CURLcode code, const AbortFlags& flags, const std::string& what)
{
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        if (flags.cancellation != nullptr)
            flags.cancellation->throwIfCancelled();
        throw HubError(HubErrorKind::network, what + ": stopped");
    }
    if (code != CURLE_OK)
        throw HubError(HubErrorKind::network, what + ": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        return;
    const auto detail = what + ": HTTP " + std::to_string(status);
    if (status == 401 || status == 403)
        throw HubError(HubErrorKind::unauthorized, detail);
    if (status == 404)
        throw HubError(HubErrorKind::notFound, detail);
    throw HubError(HubErrorKind::httpStatus, detail);
}

// Taking fewer bytes than offered makes libcurl report CURLE_WRITE_ERROR, which listFiles reads as
// a listing that is too large.
size_t appendToString(char* data, size_t size, size_t count, void* user)
{
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * count > maxListingBytes)
        return 0;
    out->append(data, size * count);
    return size * count;
}

// Checks the whole answer before anything uses it, and one bad entry rejects the listing. Later
// code relies on this: the commit is a hash, paths have passed the relative-path check, sizes are
// not negative and each file has a checksum.
RepoListing parseListing(const std::string& body)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw HubError(HubErrorKind::badListing, "not JSON");
    }
    if (!json.is_object() || !json.contains("sha") || !json["sha"].is_string() || !json.contains("siblings") ||
        !json["siblings"].is_array())
        throw HubError(HubErrorKind::badListing, "no commit or file list");
    RepoListing listing;
    std::int64_t totalSize = 0;
    listing.commit = json["sha"].get<std::string>();
    // The commit becomes a folder name under snapshots and a part of the download URLs.
    if (!isCommitHash(listing.commit))
        throw HubError(HubErrorKind::badListing, "the commit is not a hash");
    for (const auto& sibling : json["siblings"]) {
        if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string())
            throw HubError(HubErrorKind::badListing, "a file without a name");
        HubFile file;
        file.path = sibling["rfilename"].get<std::string>();
        if (!isSafeRelativePath(file.path))
            throw HubError(HubErrorKind::unsafePath, file.path);
        // A file with an lfs record takes both its SHA-256 and its size from there. Any other file
        // takes the size from the entry itself and must have a 40-digit git blob id.
        const auto lfs = sibling.find("lfs");
        if (lfs != sibling.end() && lfs->is_object()) {
            if (!lfs->contains("sha256") || !(*lfs)["sha256"].is_string() || !lfs->contains("size") ||
                !(*lfs)["size"].is_number_integer())
                throw HubError(HubErrorKind::badListing, file.path + ": incomplete storage record");
            file.sha256 = (*lfs)["sha256"].get<std::string>();
            file.size = (*lfs)["size"].get<std::int64_t>();
            if (!isLowerHex(*file.sha256, 64))
                throw HubError(HubErrorKind::badListing, file.path + ": bad checksum");
        } else {
            if (!sibling.contains("size") || !sibling["size"].is_number_integer())
                throw HubError(HubErrorKind::badListing, file.path + ": no size");
            file.size = sibling["size"].get<std::int64_t>();
        }
        if (sibling.contains("blobId") && sibling["blobId"].is_string())
            file.gitBlobId = sibling["blobId"].get<std::string>();
        if (!file.sha256 && !isLowerHex(file.gitBlobId, 40))
            throw HubError(HubErrorKind::badListing, file.path + ": no checksum");
        if (file.size < 0)
            throw HubError(HubErrorKind::badListing, file.path + ": negative size");
        // Progress adds the sizes up, so their sum must be a size too.
        if (__builtin_add_overflow(totalSize, file.size, &totalSize))
            throw HubError(HubErrorKind::badListing, "the file sizes add up past any real size");
        listing.files.push_back(std::move(file));
    }
    return listing;
}

// Bytes done across all files; a reporting thread hands snapshots to the caller's handler so
// that the handler never runs on (and never holds up) a transfer.
class ProgressReporter {
public:
    // Without a handler no thread is started; add and finish still work and report nothing.
    ProgressReporter(std::int64_t total, std::function<void(const HubProgress&)> handler)
        : m_total(total), m_handler(std::move(handler))
    {
        if (m_handler)
            m_thread = std::thread([this] { run(); });
    }
    ~ProgressReporter() { finish(); }

    // Called from the transfer threads. Relaxed order is enough for a counter that guards no other
    // data. The notification is sent without the mutex and can be missed, in which case the timed
    // wait in run picks up the new count within about 50 ms.
    void add(std::int64_t bytes)
    {
        m_completed.fetch_add(bytes, std::memory_order_relaxed);
        m_cv.notify_one();
    }

    // Returns only after the reporting thread has delivered the last count. It may be called
    // again, as the destructor does after SnapshotJob::run, because the thread is then no longer
    // joinable.
    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::int64_t reported = -1;
        std::unique_lock lock(m_mutex);
        while (true) {
            // m_done is read before the count, and a changed count is reported before the loop may
            // end. If finish is called at 100 of 100 while 80 was the last report, 100 goes out
            // first and the next round returns.
            const bool done = m_done;
            const auto completed = std::min(m_completed.load(std::memory_order_relaxed), m_total);
            if (completed != reported) {
                reported = completed;
                // The handler runs without the lock, so a slow one does not keep finish from
                // setting m_done.
                lock.unlock();
                // An exception leaving a thread's function would end the process, so whatever the
                // handler throws is dropped.
                try {
                    m_handler(HubProgress{completed, m_total});
                } catch (...) {
                }
                lock.lock();
                continue;
            }
            if (done)
                return;
            m_cv.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    const std::int64_t m_total;
    std::function<void(const HubProgress&)> m_handler;
    std::atomic<std::int64_t> m_completed{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// An incremental SHA-1 over an OpenSSL context, used for files that the listing identifies by git
// blob id. finalHex closes the digest, so it is called once, after the last update.
class Sha1 {
public:
    Sha1() : m_ctx(EVP_MD_CTX_new())
    {
        if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr) != 1)
            throw HubError(HubErrorKind::integrity, "cannot start a checksum");
    }
    ~Sha1() { EVP_MD_CTX_free(m_ctx); }
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    std::string finalHex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// The state of one download as the write callback sees it. Either sha256 or gitSha1 is set,
// depending on the listing; oversize and writeFailed record why the callback refused data, since
// libcurl gives the same error code for both.
struct FileSink {
    int fd = -1;
    std::int64_t expected = 0;
    std::int64_t written = 0;
    bool oversize = false;
    bool writeFailed = false;
    std::unique_ptr<Sha256> sha256;
    std::unique_ptr<Sha1> gitSha1;
    ProgressReporter* progress = nullptr;
};

size_t writeToFile(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<FileSink*>(user);
    const auto bytes = static_cast<std::int64_t>(size * count);
    // Checked before writing, so the file never grows past its listed size: with 8 of 10 bytes
    // written, a piece of 3 is refused whole.
    if (sink->written + bytes > sink->expected) {
        sink->oversize = true;
        return 0;
    }
    std::size_t offset = 0;
    // write may take only part of the data or be interrupted by a signal, so it repeats from the
    // offset reached.
    while (offset < size * count) {
        const auto n = ::write(sink->fd, data + offset, size * count - offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            sink->writeFailed = true;
            return 0;
        }
        offset += static_cast<std::size_t>(n);
    }
    if (sink->sha256)
        sink->sha256->update(data, size * count);
    if (sink->gitSha1)
        sink->gitSha1->update(data, size * count);
    sink->written += bytes;
    if (sink->progress != nullptr)
        sink->progress->add(bytes);
    return size * count;
}

// A cached blob is reused only when its bytes still hash to its name: a blob damaged on disk (or
// written by another tool) would otherwise be installed as it is.
bool blobIsIntact(const std::filesystem::path& blob, const HubFile& file)
{
    // lstat does not follow links, so a symbolic link in the blob's place is not accepted. The
    // size comparison spares reading a file that cannot match.
    struct stat st {};
    if (::lstat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size)
        return false;
    const int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Sha256 sha256;
    std::unique_ptr<Sha1> gitSha1;
    // Git hashes a blob as "blob ", the size and a NUL, followed by the contents. For 12 bytes the
    // prefix is "blob 12" and the NUL, 8 bytes in all.
    if (!file.sha256) {
        gitSha1 = std::make_unique<Sha1>();
        const auto header = "blob " + std::to_string(file.size);
        gitSha1->update(header.data(), header.size() + 1); // with its terminating NUL
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    std::int64_t total = 0;
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file. The total is compared again because the file may have
        // changed since lstat.
        if (n <= 0) {
            ::close(fd);
            if (n < 0 || total != file.size)
                return false;
            break;
        }
        total += n;
        if (gitSha1)
            gitSha1->update(buffer.data(), std::size_t(n));
        else
            sha256.update(buffer.data(), std::size_t(n));
    }
    return (gitSha1 ? gitSha1->finalHex() : sha256.finalHex()) == file.etag();
}

// Fetches the selected files of one listing with several threads. It keeps references to the
// constructor's arguments, apart from the file list, so these must outlive the job. It is meant
// for a single run: m_next, m_failed and m_error are not reset.
class SnapshotJob {
public:
    SnapshotJob(const HubClient& client, const HubRepoId& repo, const RepoListing& listing,
                const std::filesystem::path& destination, const SnapshotOptions& options, std::vector<HubFile> files)
        : m_client(client), m_repo(repo), m_listing(listing), m_destination(destination), m_options(options),
          m_files(std::move(files)), m_repoFolder(client.cache().repoFolder(repo))
    {
    }

    void run()
    {
        std::int64_t total = 0;
        for (const auto& file : m_files)
            total += file.size;
        ProgressReporter progress(total, m_options.progress);
        m_progress = &progress;
        // At least one worker and no more than there are files: a limit of 8 with 3 files gives 3,
        // and a limit of 0 gives 1. With no files, the single worker finds nothing and returns.
        const auto workers =
            std::clamp<std::size_t>(m_options.maxConcurrentFiles > 0 ? std::size_t(m_options.maxConcurrentFiles) : 1, 1,
                                    std::max<std::size_t>(m_files.size(), 1));
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            threads.emplace_back([this] { work(); });
        for (auto& thread : threads)
            thread.join();
        progress.finish();
        m_progress = nullptr;
        // Cancellation is looked at before m_error, so a cancelled job reports the cancellation
        // even if a worker stored an error as well.
        m_options.cancellation.throwIfCancelled();
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    // fetch_add hands each index to exactly one worker. Exceptions are caught here because they
    // cannot cross the thread boundary; run throws the first one again after the join.
    void work()
    {
        while (!m_failed.load() && !m_options.cancellation.isCancelled()) {
            const auto index = m_next.fetch_add(1);
            if (index >= m_files.size())
                return;
            try {
                fetch(m_files[index]);
            } catch (...) {
                // m_error is stored before m_failed is raised. Workers that abort because of the
                // flag throw as well, and by then the original error is in place and is kept.
                std::lock_guard lock(m_errorMutex);
                if (!m_error)
                    m_error = std::current_exception();
                m_failed.store(true);
            }
        }
    }

    // Brings one file through its stages: blob, snapshot link, then a real copy at the
    // destination. The blob must be in place first, as the copy reads it directly.
    void fetch(const HubFile& file)
    {
        const auto& etag = file.etag();
        const auto blobs = m_repoFolder / "blobs";
        const auto blob = blobs / etag;
        if (blobIsIntact(blob, file)) {
            // A reused blob counts in full at once, so the progress still reaches the total.
            m_progress->add(file.size);
        } else {
            download(file, blobs, blob);
        }
        linkSnapshot(file, etag);
        const auto target = prepareSafeFilePath(m_destination, file.path);
        std::error_code ec;
        std::filesystem::copy_file(blob, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            throw HubError(HubErrorKind::fileSystem, target.string() + ": " + ec.message());
        // The copy is what gets installed and loaded, so it reaches the disk before the caller
        // validates and moves it into place.
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            // close may change errno, so the value is saved before it.
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            throw HubError(HubErrorKind::fileSystem, target.string() + ": " + std::strerror(error));
        }
        ::close(fd);
    }

    // Downloads into a private temporary file beside the blobs and renames it when everything
    // agrees. Being in the same folder keeps the rename within one file system, where it replaces
    // the target in one step.
    void download(const HubFile& file, const std::filesystem::path& blobs, const std::filesystem::path& blob)
    {
        try {
            createPrivateDirectories(blobs);
        } catch (const Error& e) {
            throw HubError(HubErrorKind::fileSystem, e.message());
        }
        // The random part, together with O_EXCL, keeps two downloads of the same blob from writing
        // to one file.
        const auto partial = blobs / (file.etag() + "." + randomSuffix() + ".incomplete");
        FileSink sink;
        sink.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (sink.fd < 0)
            throw HubError(HubErrorKind::fileSystem, partial.string() + ": " + std::strerror(errno));
        // Closes and removes the partial file on every way out, exceptions included, unless keep
        // is set. An fd of -1 tells it that the descriptor is already dealt with.
        struct Cleanup {
            FileSink& sink;
            const std::filesystem::path& path;
            bool keep = false;
            ~Cleanup()
            {
                if (sink.fd >= 0)
                    ::close(sink.fd);
                if (!keep)
                    ::unlink(path.c_str());
            }
        } cleanup{sink, partial};
        sink.expected = file.size;
        sink.progress = m_progress;
        if (file.sha256) {
            sink.sha256 = std::make_unique<Sha256>();
        } else {
            sink.gitSha1 = std::make_unique<Sha1>();
            const auto header = "blob " + std::to_string(file.size);
            sink.gitSha1->update(header.data(), header.size() + 1); // with its terminating NUL
        }

        CurlHandle curl;
        const auto url = m_client.configuration().endpoint + "/" + m_repo.owner + "/" + m_repo.name + "/resolve/" +
                         m_listing.commit + "/" + escapePath(curl.handle, file.path);
        // m_failed is shared by the workers, so a failure in one ends the transfers of the others.
        AbortFlags flags{&m_options.cancellation, &m_failed};
        FirstResponseHeaders headers;
        configure(curl.handle, m_client.configuration(), url, &flags, &headers);
        curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &sink);
        const auto code = curl_easy_perform(curl.handle);
        // Both cases arrive as CURLE_WRITE_ERROR and must be sorted out before checkStatus, which
        // would report them as network errors.
        if (code == CURLE_WRITE_ERROR && sink.oversize)
            throw HubError(HubErrorKind::integrity, file.path + ": larger than listed");
        if (code == CURLE_WRITE_ERROR && sink.writeFailed)
            throw HubError(HubErrorKind::fileSystem, partial.string() + ": " + std::strerror(errno));
        checkStatus(curl.handle, code, flags, file.path);

        // The hub's own headers, when it sends them, must agree with its listing.
        const auto reportedEtag = headers.linkedEtag ? headers.linkedEtag : headers.etag;
        // The linked ETag is preferred over the plain one, and an absent or empty value is not an
        // error.
        if (reportedEtag && !reportedEtag->empty() && *reportedEtag != file.etag())
            throw HubError(HubErrorKind::integrity, file.path + ": the hub reports another version");
        if (headers.linkedSize && *headers.linkedSize != file.size)
            throw HubError(HubErrorKind::integrity, file.path + ": the hub reports another size");
        // Too many bytes were already refused in writeToFile, so what remains here is a body that
        // ended early.
        if (sink.written != file.size)
            throw HubError(HubErrorKind::integrity, file.path + ": " + std::to_string(sink.written) + " of " +
                                                        std::to_string(file.size) + " bytes");
        const auto digest = sink.sha256 ? sink.sha256->finalHex() : sink.gitSha1->finalHex();
        if (digest != file.etag())
            throw HubError(HubErrorKind::integrity, file.path + ": checksum mismatch");
        // On disk before it is named as verified: after a crash a blob is either whole or absent.
        if (::fsync(sink.fd) != 0 || ::close(sink.fd) != 0) {
            sink.fd = -1;
            throw HubError(HubErrorKind::fileSystem, partial.string() + ": " + std::strerror(errno));
        }
        sink.fd = -1;
        // Blobs are named by their checksum, so a concurrent download of the same blob writes the
        // same bytes and either rename wins.
        if (::rename(partial.c_str(), blob.c_str()) != 0)
            throw HubError(HubErrorKind::fileSystem, blob.string() + ": " + std::strerror(errno));
        // After the rename the temporary name is gone, and the cleanup has nothing to remove.
        cleanup.keep = true;
    }

    // Makes the snapshot entry a relative link, which stays valid if the whole cache folder is
    // moved.
    void linkSnapshot(const HubFile& file, const std::string& etag)
    {
        const auto snapshot = m_repoFolder / "snapshots" / m_listing.commit;
        try {
            createPrivateDirectories(snapshot);
        } catch (const Error& e) {
            throw HubError(HubErrorKind::fileSystem, e.message());
        }
        const auto link = prepareSafeFilePath(snapshot, file.path, true);
        std::string target;
        // Two steps lead from the commit folder to the repository folder, plus one for each folder
        // in the path. "a/b.txt" has one slash, so its link is "../../../blobs/" and the checksum.
        const auto depth = std::count(file.path.begin(), file.path.end(), '/');
        for (int i = 0; i < depth + 2; ++i)
            target += "../";
        target += "blobs/" + etag;
        // symlink fails if the name exists, so the link is made under a temporary name and renamed
        // over any older entry. A reader sees the old link or the new one, never a gap.
        const auto temporary = link.parent_path() / ("." + link.filename().string() + "." + randomSuffix() + ".link");
        if (::symlink(target.c_str(), temporary.c_str()) != 0)
            throw HubError(HubErrorKind::fileSystem, temporary.string() + ": " + std::strerror(errno));
        if (::rename(temporary.c_str(), link.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            throw HubError(HubErrorKind::fileSystem, link.string() + ": " + std::strerror(error));
        }
    }

    const HubClient& m_client;
    const HubRepoId& m_repo;
    const RepoListing& m_listing;
    const std::filesystem::path& m_destination;
    const SnapshotOptions& m_options;
    const std::vector<HubFile> m_files;
    const std::filesystem::path m_repoFolder;
    ProgressReporter* m_progress = nullptr;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_failed{false};
    std::mutex m_errorMutex;
    std::exception_ptr m_error;
};

// No patterns means every file. With flags 0, fnmatch lets '*' match slashes too, so "*.json" also
// selects "sub/config.json".
bool matchesAny(const std::vector<std::string>& patterns, const std::string& path)
{
    if (patterns.empty())
        return true;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0; });
}

} // namespace

HubClientConfiguration HubClientConfiguration::fromEnvironment()
{
    HubClientConfiguration configuration;
    if (auto endpoint = nonEmptyEnvironment("HF_ENDPOINT")) {
        // The URLs are built as endpoint + "/...", so a trailing slash would be doubled.
        while (!endpoint->empty() && endpoint->back() == '/')
            endpoint->pop_back();
        configuration.endpoint = *endpoint;
    }
    configuration.token = nonEmptyEnvironment("HF_TOKEN");
    return configuration;
}

HubClient::HubClient(HubCache cache, HubClientConfiguration configuration)
    : m_cache(std::move(cache)), m_configuration(std::move(configuration))
{
    initialiseCurlOnce();
}

RepoListing HubClient::listFiles(const HubRepoId& repo, std::string_view revision,
                                 const CancellationToken& cancellation) const
{
    // Refused before any request is made.
    if (!isCommitHash(revision) && !isSafeRevision(revision))
        throw HubError(HubErrorKind::invalidRevision, std::string(revision));
    cancellation.throwIfCancelled();
    CurlHandle curl;
    // The revision is escaped as one segment: a branch "feature/x" is sent as "feature%2Fx" and
    // cannot be taken for further parts of the path.
    const auto url = m_configuration.endpoint + "/api/models/" + repo.owner + "/" + repo.name + "/revision/" +
                     escapeSegment(curl.handle, revision) + "?blobs=true";
    AbortFlags flags{&cancellation, nullptr};
    FirstResponseHeaders headers;
    std::string body;
    configure(curl.handle, m_configuration, url, &flags, &headers);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &body);
    const auto code = curl_easy_perform(curl.handle);
    if (code == CURLE_WRITE_ERROR)
        throw HubError(HubErrorKind::badListing, "too large");
    checkStatus(curl.handle, code, flags, repo.text());
    return parseListing(body);
}

// Returns the full listing, including files that the patterns left out. The listing is fetched and
// checked before anything is written to disk.
RepoListing HubClient::snapshotDownload(const HubRepoId& repo, std::string_view revision,
                                        const std::filesystem::path& destination, const SnapshotOptions& options) const
{
    auto listing = listFiles(repo, revision, options.cancellation);
    // A pinned commit must be exactly what the hub serves.
    if (isCommitHash(revision) && listing.commit != revision)
        throw HubError(HubErrorKind::badListing, "the hub answered for another commit");
    std::vector<HubFile> selected;
    for (const auto& file : listing.files) {
        if (matchesAny(options.patterns, file.path))
            selected.push_back(file);
    }
    // A branch gets its commit recorded under refs, where HubCache::resolveRevision finds it; a
    // hash needs no record. This happens before the files are fetched, so the ref may name a
    // commit whose snapshot is still partial, and HubCache::cachedFile checks for each file
    // itself.
    if (!isCommitHash(revision)) {
        try {
            const auto ref = joinSafely(m_cache.repoFolder(repo) / "refs", revision);
            // A branch name may contain slashes: "feature/x" needs the folder refs/feature first.
            createPrivateDirectories(ref.parent_path());
            writeFileAtomically(ref, listing.commit);
        } catch (const HubError&) {
            throw;
        } catch (const Error& e) {
            throw HubError(HubErrorKind::fileSystem, e.message());
        }
    }
    try {
        createPrivateDirectories(destination);
    } catch (const Error& e) {
        throw HubError(HubErrorKind::fileSystem, e.message());
    }
    SnapshotJob job(*this, repo, listing, destination, options, std::move(selected));
    job.run();
    return listing;
}

} // namespace parlune::hub
