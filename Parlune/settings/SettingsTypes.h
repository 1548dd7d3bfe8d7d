#pragma once

// The configuration vocabulary. Each enumeration is stored as its raw value, the case name spelled
// exactly as in `EnumTable`; cases are listed in their display order. Building one from an unknown
// text gives nothing.

#include <QObject>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace parlune {
namespace SettingsTypes {
Q_NAMESPACE

enum class TranscriptionEngine { localModel, onDevice, cloudLive, cloudHybrid };
Q_ENUM_NS(TranscriptionEngine)

enum class TranscriptionMode { live, accurate, realtimeTranslation };
Q_ENUM_NS(TranscriptionMode)

enum class TranslationMethod { off, onDevice, localModel, openAIRealtime };
Q_ENUM_NS(TranslationMethod)

enum class OpenAITranscriptionDelay { minimal, low, medium, high, xhigh };
Q_ENUM_NS(OpenAITranscriptionDelay)

// Local streaming preset: 320 ms recognizer chunks for fast, 1120 ms for moreAccurate.
enum class NemotronTranscriptionQuality { fast, moreAccurate };
Q_ENUM_NS(NemotronTranscriptionQuality)

// The two sizes of the local translation model.
enum class LocalTranslationModel { compact4B, quality12B };
Q_ENUM_NS(LocalTranslationModel)

enum class CaptionAppearance { system, light, dark };
Q_ENUM_NS(CaptionAppearance)

enum class MeetingIntelligenceProvider { systemModel, localModel };
Q_ENUM_NS(MeetingIntelligenceProvider)

} // namespace SettingsTypes

using SettingsTypes::CaptionAppearance;
using SettingsTypes::LocalTranslationModel;
using SettingsTypes::MeetingIntelligenceProvider;
using SettingsTypes::NemotronTranscriptionQuality;
using SettingsTypes::OpenAITranscriptionDelay;
using SettingsTypes::TranscriptionEngine;
using SettingsTypes::TranscriptionMode;
using SettingsTypes::TranslationMethod;

// One table per enumeration: every case with its stored text, in order.
template <typename E>
struct EnumTable;

#define PARLUNE_ENUM_TABLE(Type, ...)                                                                                  \
    template <>                                                                                                        \
    struct EnumTable<Type> {                                                                                           \
        using E = Type;                                                                                                \
        static constexpr auto entries = std::to_array<std::pair<E, std::string_view>>({__VA_ARGS__});                  \
    };

PARLUNE_ENUM_TABLE(TranscriptionEngine, {E::localModel, "localMLX"}, {E::onDevice, "appleSpeech"},
                   {E::cloudLive, "openAILive"}, {E::cloudHybrid, "openAIHybrid"})
PARLUNE_ENUM_TABLE(TranscriptionMode, {E::live, "live"}, {E::accurate, "accurate"},
                   {E::realtimeTranslation, "realtimeTranslation"})
PARLUNE_ENUM_TABLE(TranslationMethod, {E::off, "off"}, {E::onDevice, "appleTranslation"}, {E::localModel, "localModel"},
                   {E::openAIRealtime, "openAIRealtime"})
PARLUNE_ENUM_TABLE(OpenAITranscriptionDelay, {E::minimal, "minimal"}, {E::low, "low"}, {E::medium, "medium"},
                   {E::high, "high"}, {E::xhigh, "xhigh"})
PARLUNE_ENUM_TABLE(NemotronTranscriptionQuality, {E::fast, "fast"}, {E::moreAccurate, "moreAccurate"})
PARLUNE_ENUM_TABLE(LocalTranslationModel, {E::compact4B, "compact4B"}, {E::quality12B, "quality12B"})
PARLUNE_ENUM_TABLE(CaptionAppearance, {E::system, "system"}, {E::light, "light"}, {E::dark, "dark"})
PARLUNE_ENUM_TABLE(MeetingIntelligenceProvider, {E::systemModel, "appleIntelligence"}, {E::localModel, "localModel"})

#undef PARLUNE_ENUM_TABLE

// The stored text of a case.
template <typename E>
constexpr std::string_view rawValue(E value)
{
    for (const auto& [item, text] : EnumTable<E>::entries)
        if (item == value)
            return text;
    return {};
}

// The case stored as `text` (exact spelling), or nothing.
template <typename E>
constexpr std::optional<E> enumFromRawValue(std::string_view text)
{
    for (const auto& [item, name] : EnumTable<E>::entries)
        if (name == text)
            return item;
    return std::nullopt;
}

// Every case, in order.
template <typename E>
constexpr auto allCases()
{
    std::array<E, EnumTable<E>::entries.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i] = EnumTable<E>::entries[i].first;
    return cases;
}

// True for the two cloud routes.
constexpr bool usesOpenAI(TranscriptionEngine engine)
{
    return engine == TranscriptionEngine::cloudLive || engine == TranscriptionEngine::cloudHybrid;
}

} // namespace parlune
