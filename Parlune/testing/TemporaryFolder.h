#pragma once

// A fresh private folder (mode 0700) under the temporary directory, removed with everything in it.

#include <filesystem>
#include <string>

namespace parlune::testing {

class TemporaryFolder {
public:
    // `prefix` names the folder ("parlune-<prefix>-XXXXXX") so a leftover shows which test made it.
    explicit TemporaryFolder(const std::string& prefix = "test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // The canonical path: symbolic links in the temporary directory are resolved.
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace parlune::testing
