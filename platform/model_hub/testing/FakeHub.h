#pragma once

// An in-process stand-in for the model hub: a small HTTP/1.1 server on 127.0.0.1 at an
// ephemeral port that serves repository listings and files the way the hub does, and can be told
// to truncate, fail, cut off or delay single files. Stops (and joins every connection) when
// destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlune::hub::testing {

class FakeHub {
public:
    struct FileBehaviour {
        int truncatedServes = 0;      // the next N listings and downloads show the file one byte short
        int failStatus = 0;           // answer downloads of the file with this HTTP status
        bool cutOff = false;          // send the full length, then close after half the body
        bool corrupt = false;         // flip one byte of the body (the listing stays right)
        int delayMilliseconds = 0;    // wait this long before sending the body
        std::int64_t listedSize = -1; // list the file with this size instead of its own
    };

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string endpoint() const; // "http://127.0.0.1:<port>"

    // Publishes a repository at a commit, reachable by the commit and by `branch` when given.
    // Files whose name ends in ".safetensors" are listed as large-file storage (SHA-256), the
    // others as plain git blobs.
    void addRepository(const std::string& repo, const std::string& commit, std::map<std::string, std::string> files,
                       const std::string& branch = "main");
    void setBehaviour(const std::string& repo, const std::string& path, FileBehaviour behaviour);

    int downloadCount(const std::string& repo, const std::string& path) const;
    int listingCount(const std::string& repo) const;
    // True when a request carried "Authorization: Bearer <token>".
    bool sawToken(const std::string& token) const;

private:
    struct Repository {
        std::string commit;
        std::string branch;
        std::map<std::string, std::string> files;
        std::map<std::string, FileBehaviour> behaviours;
        std::map<std::string, int> downloads;
        std::map<std::string, std::pair<std::string, std::string>> digests; // sha256, git sha1 of the full file
        int listings = 0;
    };

    void acceptLoop();
    void serve(int fd);
    std::string respond(int fd, const std::string& method, const std::string& target);
    Repository* findRepository(const std::string& repo, const std::string& revision);
    static std::pair<std::string, std::string> digestsOf(Repository& repository, const std::string& path,
                                                         const std::string& served);

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::map<std::string, Repository> m_repositories;
    std::vector<std::string> m_authorizations;
};

} // namespace parlune::hub::testing
