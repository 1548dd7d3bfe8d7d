/*
 * Runs a small HTTP server on the loopback interface that answers like the model hub, with faults
 * that can be set per file. One thread accepts connections and gives each its own thread, which
 * reads a single request, answers it and closes. Repositories, counters, seen authorization values
 * and the connection list are shared under m_mutex; answers are built from copies so that file
 * bodies are sent without the lock. Destruction raises m_stopping, which the waiting loops poll,
 * and then joins the threads.
 */
#include "platform/model_hub/testing/FakeHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Hash.h"

namespace parlune::hub::testing {
namespace {

// Git hashes "blob <size>", a zero byte and then the content. The + 1 feeds in the string's own
// terminating zero as that byte, so "abc" is hashed as "blob 3\0abc".
std::string gitBlobSha1(const std::string& content)
{
    const auto header = "blob " + std::to_string(content.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, header.data(), header.size() + 1);
    EVP_DigestUpdate(ctx, content.data(), content.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Decides which files are presented as kept in large-file storage, and so get a SHA-256 in the
// listing and in the download headers. The suffix is 12 characters long; the size test keeps the
// subtraction from wrapping on shorter paths.
bool isLargeFile(const std::string& path)
{
    return path.size() >= 12 && path.compare(path.size() - 12, 12, ".safetensors") == 0;
}

std::string urlDecode(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the percent sign; a cut-off one such as "a%2" is
        // copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return instead of a SIGPIPE that would end the process.
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The length is passed separately from the body so that a caller can announce more bytes than it
// sends, as the cutOff behaviour does.
std::string head(int status, const std::string& reason, std::size_t length,
                 const std::vector<std::pair<std::string, std::string>>& headers = {})
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

} // namespace

FakeHub::FakeHub()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        throw std::runtime_error("fake hub: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several instances can run side by side;
    // getsockname below reads back the one chosen.
    address.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 64) != 0)
        throw std::runtime_error("fake hub: bind");
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because the loop needs the listening socket. Clients connecting before it runs
    // wait in the listen backlog.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The order matters: once the accept thread is joined, no new connection can be added and the
// socket can be closed.
FakeHub::~FakeHub()
{
    m_stopping = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close(m_listenFd);
    // The list is moved out so that the joins happen without the mutex, which a connection thread
    // may still need in order to finish.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& thread : connections)
        thread.join();
}

std::string FakeHub::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void FakeHub::addRepository(const std::string& repo, const std::string& commit,
                            std::map<std::string, std::string> files, const std::string& branch)
{
    std::lock_guard lock(m_mutex);
    // Adding a known repository again replaces its files but keeps its counters and behaviours.
    // The digests must go, since new content of the same size would otherwise be served with the
    // old hashes.
    auto& entry = m_repositories[repo];
    entry.commit = commit;
    entry.branch = branch;
    entry.files = std::move(files);
    entry.digests.clear();
}

void FakeHub::setBehaviour(const std::string& repo, const std::string& path, FileBehaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    // Creates the entry if needed, so a behaviour may be set before the repository is added.
    m_repositories[repo].behaviours[path] = behaviour;
}

int FakeHub::downloadCount(const std::string& repo, const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_repositories.find(repo);
    if (it == m_repositories.end())
        return 0;
    const auto count = it->second.downloads.find(path);
    return count == it->second.downloads.end() ? 0 : count->second;
}

int FakeHub::listingCount(const std::string& repo) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_repositories.find(repo);
    return it == m_repositories.end() ? 0 : it->second.listings;
}

bool FakeHub::sawToken(const std::string& token) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& value : m_authorizations) {
        // Compares the whole header value, so a token that is merely a prefix of the one sent does
        // not match.
        if (value == "Bearer " + token)
            return true;
    }
    return false;
}

void FakeHub::acceptLoop()
{
    while (!m_stopping) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request goes unnoticed while no client
        // connects.
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Call with m_mutex held and use the result only while holding it, as it points into the shared
// map. Only the repository's current commit or its one branch is a known revision.
FakeHub::Repository* FakeHub::findRepository(const std::string& repo, const std::string& revision)
{
    const auto it = m_repositories.find(repo);
    if (it == m_repositories.end())
        return nullptr;
    if (revision != it->second.commit && revision != it->second.branch)
        return nullptr;
    return &it->second;
}

// Returns the SHA-256 and the git blob id of the bytes served. Full-length content is hashed once
// and remembered per path; a shortened body differs in size and is hashed afresh, so it never
// enters the cache. Needs m_mutex held.
std::pair<std::string, std::string> FakeHub::digestsOf(Repository& repository, const std::string& path,
                                                       const std::string& served)
{
    if (served.size() != repository.files[path].size())
        return {sha256Hex(served), gitBlobSha1(served)};
    auto& digests = repository.digests[path];
    if (digests.first.empty())
        digests = {sha256Hex(served), gitBlobSha1(served)};
    return digests;
}

void FakeHub::serve(int fd)
{
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers, or until 64 KiB have arrived. Polling in
    // short steps lets a silent client's thread notice m_stopping, without which the destructor's
    // join would hang.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) {
            if (m_stopping)
                return;
            continue;
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto lineEnd = request.find("\r\n");
    const auto firstSpace = request.find(' ');
    const auto secondSpace = request.find(' ', firstSpace + 1);
    if (lineEnd == std::string::npos || firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    const auto method = request.substr(0, firstSpace);
    const auto target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    for (std::size_t pos = lineEnd + 2; pos < request.size();) {
        const auto end = request.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const auto line = request.substr(pos, end - pos);
        // "Authorization: " is 15 characters long, so substr(15) is the bare value. It is recorded
        // before the request is answered, so tokens on requests that end in 404 are seen too.
        if (line.size() > 15 && (line.rfind("Authorization: ", 0) == 0 || line.rfind("authorization: ", 0) == 0)) {
            std::lock_guard lock(m_mutex);
            m_authorizations.push_back(line.substr(15));
        }
        pos = end + 2;
    }
    respond(fd, method, target);
}

// Routes one request to the listing, a file download or a 404. The returned string is empty on
// every path; the real answer goes out through the socket.
std::string FakeHub::respond(int fd, const std::string& method, const std::string& target)
{
    auto notFound = [fd] {
        const std::string body = R"({"error":"Repository not found"})";
        const auto text = head(404, "Not Found", body.size()) + body;
        sendAll(fd, text.data(), text.size());
        return std::string();
    };
    if (method != "GET" && method != "HEAD")
        return notFound();

    std::vector<std::string> parts;
    const auto path = target.substr(0, target.find('?'));
    for (std::size_t pos = 1; pos <= path.size();) {
        auto end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        // Decoding after the split keeps an escaped slash inside its part: "refs%2Fpr%2F1" stays
        // one revision, "refs/pr/1".
        parts.push_back(urlDecode(path.substr(pos, end - pos)));
        pos = end + 1;
    }

    std::unique_lock lock(m_mutex);
    if (parts.size() == 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "revision") {
        auto* repository = findRepository(parts[2] + "/" + parts[3], parts[5]);
        if (repository == nullptr)
            return notFound();
        ++repository->listings;
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& [name, content] : repository->files) {
            auto served = content;
            const auto behaviour = repository->behaviours.find(name);
            // While truncated serves remain, the listing describes the shortened body, so size and
            // hashes agree with what a download delivers. With a count of 1, a 10-byte file is
            // listed as 9 bytes until one request for it has been answered, then as 10.
            if (behaviour != repository->behaviours.end() && behaviour->second.truncatedServes > 0 && !served.empty())
                served.pop_back();
            const auto [sha256, gitSha] = digestsOf(*repository, name, served);
            std::int64_t listedSize = std::int64_t(served.size());
            // Zero is a valid override; a negative value means the real size. The hashes stay
            // those of the served bytes.
            if (behaviour != repository->behaviours.end() && behaviour->second.listedSize >= 0)
                listedSize = behaviour->second.listedSize;
            nlohmann::json sibling{{"rfilename", name}, {"size", listedSize}, {"blobId", gitSha}};
            if (isLargeFile(name))
                sibling["lfs"] = {{"sha256", sha256}, {"size", listedSize}, {"pointerSize", 134}};
            siblings.push_back(sibling);
        }
        const nlohmann::json body{
            {"id", parts[2] + "/" + parts[3]}, {"sha", repository->commit}, {"siblings", siblings}};
        const auto text = body.dump();
        lock.unlock();
        const auto response = head(200, "OK", text.size(), {{"Content-Type", "application/json"}}) + text;
        sendAll(fd, response.data(), response.size());
        return {};
    }

    if (parts.size() >= 5 && parts[2] == "resolve") {
        auto* repository = findRepository(parts[0] + "/" + parts[1], parts[3]);
        if (repository == nullptr)
            return notFound();
        std::string file;
        for (std::size_t i = 4; i < parts.size(); ++i)
            file += (i > 4 ? "/" : "") + parts[i];
        const auto found = repository->files.find(file);
        if (found == repository->files.end())
            return notFound();
        // HEAD requests and those answered with failStatus count as downloads too, and also use up
        // a truncated serve.
        ++repository->downloads[file];
        FileBehaviour behaviour;
        if (const auto it = repository->behaviours.find(file); it != repository->behaviours.end()) {
            // Copied before the decrement, so the request that uses up the last truncated serve
            // still gets the short body.
            behaviour = it->second;
            if (it->second.truncatedServes > 0)
                --it->second.truncatedServes;
        }
        auto body = found->second;
        if (behaviour.truncatedServes > 0 && !body.empty())
            body.pop_back();
        const auto [sha256, gitSha] = digestsOf(*repository, file, body);
        const auto commit = repository->commit;
        lock.unlock();

        if (behaviour.failStatus != 0) {
            const std::string text = "failure";
            const auto response = head(behaviour.failStatus, "Failure", text.size()) + text;
            sendAll(fd, response.data(), response.size());
            return {};
        }
        std::vector<std::pair<std::string, std::string>> headers{{"X-Repo-Commit", commit}};
        if (isLargeFile(file)) {
            headers.emplace_back("X-Linked-Etag", "\"" + sha256 + "\"");
            headers.emplace_back("X-Linked-Size", std::to_string(body.size()));
        }
        headers.emplace_back("ETag", "\"" + gitSha + "\"");
        const auto header = head(200, "OK", body.size(), headers);
        if (!sendAll(fd, header.data(), header.size()) || method == "HEAD")
            return {};
        // The headers are already out, so the delay falls between them and the body. Sleeping in 5
        // ms steps lets a shutdown cut it short.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour.delayMilliseconds);
        while (std::chrono::steady_clock::now() < deadline && !m_stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Flipped only after the digests and headers were made, so the length is right but the
        // hash is not. XOR with a nonzero value is sure to change the byte.
        if (behaviour.corrupt && !body.empty())
            body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
        // Content-Length still names the full size: of a 10-byte body 5 bytes are sent before the
        // connection closes, which the client sees as a short transfer.
        const auto sendSize = behaviour.cutOff ? body.size() / 2 : body.size();
        sendAll(fd, body.data(), sendSize);
        return {};
    }
    return notFound();
}

} // namespace parlune::hub::testing
