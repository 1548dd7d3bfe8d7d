/*
 * Builds an exception's text from one fixed sentence per failure kind plus the caller's detail,
 * which is added unchanged, so callers must keep tokens out of it.
 */
#include "platform/model_hub/HubError.h"

namespace parlune::hub {

std::string HubError::fixedMessage(HubErrorKind kind)
{
    switch (kind) {
    case HubErrorKind::invalidRepository: return "The model repository identifier is invalid.";
    case HubErrorKind::invalidRevision: return "The model revision is invalid.";
    case HubErrorKind::unsafePath: return "The model hub listed a file path outside the repository.";
    case HubErrorKind::badListing: return "The model hub sent a file listing that cannot be read.";
    case HubErrorKind::notFound: return "The model repository, revision or file was not found on the model hub.";
    case HubErrorKind::unauthorized: return "The model hub refused access to the repository.";
    case HubErrorKind::httpStatus: return "The model hub answered with an error.";
    case HubErrorKind::network: return "The model download failed.";
    case HubErrorKind::integrity: return "A downloaded model file does not match the model hub's size or checksum.";
    case HubErrorKind::fileSystem: return "A model file could not be written.";
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a sentence; this
    // line covers values outside the enumerators.
    return "The model hub request failed.";
}

// An empty detail leaves no empty brackets; notFound with "404" ends in "on the model hub. (404)".
HubError::HubError(HubErrorKind kind, const std::string& detail)
    : TypedError(kind, detail.empty() ? fixedMessage(kind) : fixedMessage(kind) + " (" + detail + ")")
{
}

} // namespace parlune::hub
