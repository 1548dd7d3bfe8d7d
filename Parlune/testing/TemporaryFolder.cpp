/*
 * Makes the folder with mkdtemp in the constructor and deletes its whole tree in the destructor.
 */
#include "Parlune/testing/TemporaryFolder.h"

#include <cerrno>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace parlune::testing {

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("parlune-" + prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = std::filesystem::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder()
{
    // With an error code, a failed removal is ignored rather than thrown out of the destructor,
    // which would end the program.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace parlune::testing
