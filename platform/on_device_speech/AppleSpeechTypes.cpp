/*
 * Maps speech asset states and error kinds to fixed text, the first to short identifiers and the
 * second to sentences shown to the user. Both functions return views of string literals, which
 * live as long as the program, so callers may keep them without copying.
 */
#include "platform/on_device_speech/AppleSpeechTypes.h"

namespace parlune::on_device_speech {

std::string_view toString(AppleSpeechAssetStatus status)
{
    // Leaving out a default lets the compiler warn when a new enumerator has no case here.
    switch (status) {
    case AppleSpeechAssetStatus::unavailable: return "unavailable";
    case AppleSpeechAssetStatus::notInstalled: return "notInstalled";
    case AppleSpeechAssetStatus::downloading: return "downloading";
    case AppleSpeechAssetStatus::installed: return "installed";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it reads as
    // unavailable, so an unknown state is not taken for an installed model.
    return "unavailable";
}

// AppleSpeechError copies this text into its own message when constructed, so a change of wording
// here changes what the thrown error says.
std::string_view messageOf(AppleSpeechErrorKind kind)
{
    switch (kind) {
    case AppleSpeechErrorKind::unavailable:
        return "On-device speech (pocketsphinx) is not available on this computer. Choose Local Streaming instead.";
    case AppleSpeechErrorKind::chooseLanguage:
        return "Choose the spoken language for on-device speech (pocketsphinx). Automatic language selection is not "
               "supported.";
    case AppleSpeechErrorKind::unsupportedLanguage:
        return "On-device speech (pocketsphinx) does not support this spoken language on this computer. Choose another "
               "language or Local Streaming.";
    case AppleSpeechErrorKind::assetsMissing:
        return "The on-device speech model for this language is not installed. Install the package "
               "pocketsphinx-en-us, then try again.";
    case AppleSpeechErrorKind::busy:
        return "On-device speech is already preparing or finishing a recording. Please wait.";
    case AppleSpeechErrorKind::notRunning: return "On-device speech is not running. Start a new recording.";
    case AppleSpeechErrorKind::audioFormat: return "On-device speech could not select a compatible audio format.";
    case AppleSpeechErrorKind::audioConversion:
        return "Audio could not be converted for on-device speech. Stop and try again.";
    case AppleSpeechErrorKind::inputOverflow:
        return "On-device speech could not keep up with the audio. Stop and try again.";
    case AppleSpeechErrorKind::finishTimedOut:
        return "On-device speech did not finish in time. The last words of the recording may be missing.";
    }
    // A general sentence for values outside the enumerators, so the user does not get an empty
    // message.
    return "On-device speech failed.";
}

} // namespace parlune::on_device_speech
