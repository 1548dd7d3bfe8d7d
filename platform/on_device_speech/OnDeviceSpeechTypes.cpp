/*
 * Turns the asset status and error kind enums into text: short status names spelled like the
 * enumerators, and full sentences meant for the user. OnDeviceSpeechError copies its sentence from
 * here when it is constructed. Both functions return views of string literals, which stay valid
 * for the whole run and need no owner.
 */
#include "platform/on_device_speech/OnDeviceSpeechTypes.h"

namespace parlune::on_device_speech {

std::string_view toString(OnDeviceSpeechAssetStatus status)
{
    // There is no default label, so a compiler that checks enum switches can point out a status
    // added without a name.
    switch (status) {
    case OnDeviceSpeechAssetStatus::unavailable: return "unavailable";
    case OnDeviceSpeechAssetStatus::notInstalled: return "notInstalled";
    case OnDeviceSpeechAssetStatus::downloading: return "downloading";
    case OnDeviceSpeechAssetStatus::installed: return "installed";
    }
    return "unavailable";
}

std::string_view messageOf(OnDeviceSpeechErrorKind kind)
{
    switch (kind) {
    case OnDeviceSpeechErrorKind::unavailable:
        return "On-device speech (pocketsphinx) is not available on this computer. Choose Local Streaming instead.";
    case OnDeviceSpeechErrorKind::chooseLanguage:
        return "Choose the spoken language for on-device speech (pocketsphinx). Automatic language selection is not "
               "supported.";
    case OnDeviceSpeechErrorKind::unsupportedLanguage:
        return "On-device speech (pocketsphinx) does not support this spoken language on this computer. Choose another "
               "language or Local Streaming.";
    // The package name is repeated in PocketsphinxEngine::knownModels, so the two have to change
    // together.
    case OnDeviceSpeechErrorKind::assetsMissing:
        return "The on-device speech model for this language is not installed. Install the package "
               "pocketsphinx-en-us, then try again.";
    case OnDeviceSpeechErrorKind::busy:
        return "On-device speech is already preparing or finishing a recording. Please wait.";
    case OnDeviceSpeechErrorKind::notRunning: return "On-device speech is not running. Start a new recording.";
    case OnDeviceSpeechErrorKind::audioFormat: return "On-device speech could not select a compatible audio format.";
    case OnDeviceSpeechErrorKind::audioConversion:
        return "Audio could not be converted for on-device speech. Stop and try again.";
    case OnDeviceSpeechErrorKind::finishTimedOut:
        return "On-device speech did not finish in time. The last words of the recording may be missing.";
    }
    // Reached only for a value outside the declared enumerators.
    return "On-device speech failed.";
}

} // namespace parlune::on_device_speech
