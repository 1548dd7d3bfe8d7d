#pragma once

#include <string>

#include "core/Error.h"

namespace parlune::hub {

enum class HubErrorKind {
    invalidRepository, // the identifier is not namespace/name in the hub's alphabet
    invalidRevision,   // a revision that cannot name a branch or commit
    unsafePath,        // a file path from the hub that would leave the destination or the cache
    badListing,        // the hub answered with a listing we cannot use
    notFound,          // repository, revision or file is not on the hub (404)
    unauthorized,      // 401/403: private, gated or a token is needed
    httpStatus,        // any other unexpected HTTP status
    network,           // the transfer failed (connection, timeout, short body)
    integrity,         // a file's size or hash differs from what the hub reported
    fileSystem,        // writing into the cache or the destination failed
};

// Errors of the hub client. The message is the fixed text of the case followed by the detail
// (a file path, a status code, the transfer library's reason); it never holds a token.
class HubError : public TypedError<HubErrorKind> {
public:
    HubError(HubErrorKind kind, const std::string& detail = {});
    static std::string fixedMessage(HubErrorKind kind);
};

} // namespace parlune::hub
