/*
 * Checks repository identifiers and revisions purely by their characters and shape, before they
 * become folder names or paths; whether they exist on the hub is not asked.
 */
#include "platform/model_hub/HubRepoId.h"

#include <algorithm>

namespace parlune::hub {
namespace {

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isValidPart(std::string_view part)
{
    if (part.empty() || part.size() > 96)
        return false;
    if (!std::all_of(part.begin(), part.end(), isNameChar))
        return false;
    // A part such as "a-" would make the cache folder ambiguous: "a-" with "b" and "a" with "-b"
    // both give "models--a---b".
    if (part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.')
        return false;
    return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos;
}

} // namespace

std::optional<HubRepoId> HubRepoId::parse(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto owner = text.substr(0, slash);
    // Only the first slash splits, so "a/b/c" gives the name "b/c", which fails because '/' is not
    // a name character.
    const auto name = text.substr(slash + 1);
    if (!isValidPart(owner) || !isValidPart(name))
        return std::nullopt;
    return HubRepoId{std::string(owner), std::string(name)};
}

bool isCommitHash(std::string_view revision)
{
    // An upper-case hash fails here but passes isSafeRevision, so it counts as a name, not a
    // commit.
    return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isSafeRevision(std::string_view revision)
{
    if (revision.empty() || revision.size() > 255 || revision.front() == '/' || revision.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= revision.size()) {
        auto end = revision.find('/', start);
        if (end == std::string_view::npos)
            end = revision.size();
        const auto part = revision.substr(start, end - start);
        // Dots are name characters, so "." and ".." must be refused as whole parts.
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char c : part) {
            if (!isNameChar(c))
                return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace parlune::hub
