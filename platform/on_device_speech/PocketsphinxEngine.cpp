/*
 * Recognizes speech with pocketsphinx and tells which locales have their model files on disk.
 * open() gives a session a decoder, taken from a one-slot cache or loaded from the model files.
 * The session feeds it 16-bit samples, lets voice activity split the stream into utterances, and
 * passes partial and final results to the sink. A destroyed session puts its decoder back for the
 * next open() of the same locale; the cache mutex guards only that hand-over, not decoding. ICU
 * supplies the display names and their order.
 */
#include "platform/on_device_speech/PocketsphinxEngine.h"

#include <pocketsphinx.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace parlune::on_device_speech {

namespace {

constexpr double framesPerSecond = 100; // the models' feature frame rate (-frate)

// Both "en_US" and "EN-us" become "en-us". The lambda takes unsigned char because std::tolower is
// undefined for negative values other than EOF.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// The argument list is read up to the closing nullptr, so new options belong before it. Files that
// exist but cannot be loaded also end in assetsMissing.
DecoderPtr loadDecoder(const PocketsphinxModel& model)
{
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm", model.languageModel.c_str(),
                    "-dict", model.dictionary.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::assetsMissing);
    DecoderPtr decoder(ps_init(config));
    cmd_ln_free_r(config); // the decoder holds its own reference
    if (!decoder)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::assetsMissing);
    return decoder;
}

} // namespace

std::optional<std::string> captionWord(const char* word)
{
    if (word[0] == '\0' || word[0] == '<' || word[0] == '[' || word[0] == '+')
        return std::nullopt; // a filler
    std::string plain(word);
    // A parenthesis at position 0 is kept, since cutting there would leave an empty word; in
    // "been(2)" it is found at 4 and four characters remain.
    if (const auto paren = plain.find('('); paren != std::string::npos && paren > 0)
        plain.erase(paren);
    return plain;
}

std::string localeDisplayName(const std::string& identifier)
{
    std::string icuId = identifier;
    std::replace(icuId.begin(), icuId.end(), '-', '_');
    const icu::Locale locale(icuId.c_str());
    icu::UnicodeString name;
    locale.getDisplayName(icu::Locale::getDefault(), name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? identifier : out;
}

void sortByDisplayName(std::vector<OnDeviceSpeechLanguage>& languages)
{
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to en_US_POSIX, whose collation orders by code point; people expect the root order.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getVariant()) == "POSIX")
        locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(languages.begin(), languages.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
        return;
    }
    collator->setStrength(icu::Collator::SECONDARY); // case is not a difference
    // With this, "Model 2" sorts before "Model 10".
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(languages.begin(), languages.end(), [&](const auto& a, const auto& b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, compareStatus) == UCOL_LESS;
    });
}

// Holds at most one idle decoder and the locale it was loaded for. The decoder is null until a
// session has returned one and again after open() takes it, so the locale counts only while a
// decoder is set. Engine and sessions share ownership, so a session can outlive its engine and
// still hand the decoder back.
struct PocketsphinxEngine::DecoderCache {
    std::mutex mutex;
    std::string locale;
    DecoderPtr decoder;
};

namespace {

class PocketsphinxSession final : public SpeechEngineSession {
public:
    PocketsphinxSession(std::shared_ptr<PocketsphinxEngine::DecoderCache> cache, std::string locale, DecoderPtr decoder)
        : m_cache(std::move(cache)), m_locale(std::move(locale)), m_decoder(std::move(decoder))
    {
        // The stream starts once per session and utterances many times within it, so segment times
        // run on from one utterance to the next. If either call fails, the destructor does not run
        // and the decoder is freed instead of cached.
        if (ps_start_stream(m_decoder.get()) < 0 || ps_start_utt(m_decoder.get()) < 0)
            throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::notRunning);
    }

    ~PocketsphinxSession() override
    {
        // Without finish() an utterance is still open here; it has to end before the next session
        // can start one on the same decoder.
        if (!m_ended)
            ps_end_utt(m_decoder.get());
        const std::lock_guard lock(m_cache->mutex);
        m_cache->locale = m_locale;
        m_cache->decoder = std::move(m_decoder);
    }

    void process(const AudioBuffer& buffer, const ResultSink& sink) override
    {
        // Float buffers are dropped without an error, so callers have to supply the int16 format
        // that bestAvailableAudioFormat names.
        if (buffer.format.sampleType != SampleType::int16 || buffer.ints.empty())
            return;
        if (ps_process_raw(m_decoder.get(), buffer.ints.data(), buffer.ints.size(), FALSE, FALSE) < 0)
            throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::audioConversion);
        const bool inSpeech = ps_get_in_speech(m_decoder.get()) != 0;
        if (inSpeech && !m_inUtterance)
            m_inUtterance = true;
        if (!m_inUtterance)
            return;
        if (inSpeech) {
            emit(false, sink);
            return;
        }
        // Voice activity ended: the utterance is settled and a new one begins.
        ps_end_utt(m_decoder.get());
        // Has to stand between the two calls: ending the utterance settles its segments, and
        // starting the next one discards them.
        emit(true, sink);
        m_inUtterance = false;
        ps_start_utt(m_decoder.get());
    }

    void finish(const ResultSink& sink) override
    {
        ps_end_utt(m_decoder.get());
        // Keeps the destructor from ending the utterance twice. No utterance is open from here on,
        // so process() must not follow.
        m_ended = true;
        if (m_inUtterance)
            emit(true, sink);
        m_inUtterance = false;
    }

private:
    // Text and times of the current hypothesis; a partial one only when its text changed.
    void emit(bool isFinal, const ResultSink& sink)
    {
        std::string text;
        int first = -1;
        int last = -1;
        for (ps_seg_t* seg = ps_seg_iter(m_decoder.get()); seg; seg = ps_seg_next(seg)) {
            const char* word = ps_seg_word(seg);
            int startFrame = 0;
            int endFrame = 0;
            ps_seg_frames(seg, &startFrame, &endFrame);
            // The range is taken before captionWord drops fillers, so the times also cover silence
            // or noise around the words.
            if (first < 0)
                first = startFrame;
            last = std::max(last, endFrame);
            const std::optional<std::string> plain = captionWord(word);
            if (!plain)
                continue;
            if (!text.empty())
                text += ' ';
            text += *plain;
        }
        if (!isFinal && (text.empty() || text == m_lastPartial))
            return;
        // An empty final result is still sent when a partial went out before it, so the receiver
        // can settle the text it was given.
        if (isFinal && text.empty() && m_lastPartial.empty())
            return; // noise that never became words: nothing to settle
        // Cleared after a final result, so the next utterance is reported even if it starts with
        // the same words.
        m_lastPartial = isFinal ? std::string() : text;
        // The last frame is inclusive, hence the + 1 below: frames 120 to 179 give 1.2 to 1.8
        // seconds. Without segments both times are 0.
        const double start = first < 0 ? 0.0 : first / framesPerSecond;
        const double end = last < 0 ? start : std::max(start, (last + 1) / framesPerSecond);
        sink(OnDeviceSpeechResult{start, end, std::move(text), isFinal});
    }

    std::shared_ptr<PocketsphinxEngine::DecoderCache> m_cache;
    std::string m_locale;
    DecoderPtr m_decoder;
    bool m_inUtterance = false;
    bool m_ended = false;
    std::string m_lastPartial;
};

} // namespace

std::vector<PocketsphinxModel> PocketsphinxEngine::knownModels(const std::filesystem::path& modelRoot)
{
    const auto folder = modelRoot / "en-us";
    return {PocketsphinxModel{"en-US", "pocketsphinx-en-us", folder / "en-us", folder / "en-us.lm.bin",
                              folder / "cmudict-en-us.dict"}};
}

bool PocketsphinxEngine::hasInstalledModel(const std::filesystem::path& modelRoot)
{
    const PocketsphinxEngine engine(modelRoot);
    for (const auto& locale : engine.supportedLocales())
        if (engine.assetStatus(locale) == AssetInventoryStatus::installed)
            return true;
    return false;
}

PocketsphinxEngine::PocketsphinxEngine(const std::filesystem::path& modelRoot)
    : m_models(knownModels(modelRoot)), m_cache(std::make_shared<DecoderCache>())
{
}

PocketsphinxEngine::~PocketsphinxEngine() = default;

// Matches the exact spelling only, so "en_us" has to go through supportedLocale first. The pointer
// leads into m_models and is valid only while the engine lives.
const PocketsphinxModel* PocketsphinxEngine::model(const std::string& locale) const
{
    for (const auto& candidate : m_models)
        if (candidate.locale == locale)
            return &candidate;
    return nullptr;
}

std::vector<std::string> PocketsphinxEngine::supportedLocales() const
{
    std::vector<std::string> locales;
    for (const auto& known : m_models)
        locales.push_back(known.locale);
    return locales;
}

std::optional<std::string> PocketsphinxEngine::supportedLocale(const std::string& identifier) const
{
    // Both "en_us" and "en" give "en-US". "en-GB" gives nothing, since an identifier with a region
    // has to match in full, and "e" fails because the prefix tested is "e-".
    const std::string wanted = lowered(identifier);
    for (const auto& known : m_models) {
        const std::string id = lowered(known.locale);
        // An exact identifier, or a bare language code naming the language of a known locale.
        if (wanted == id || (wanted.find('-') == std::string::npos && id.rfind(wanted + "-", 0) == 0))
            return known.locale;
    }
    return std::nullopt;
}

AssetInventoryStatus PocketsphinxEngine::assetStatus(const std::string& locale) const
{
    const PocketsphinxModel* known = model(locale);
    if (!known)
        return AssetInventoryStatus::unsupported;
    // The error_code overloads make a missing or unreadable path count as false instead of
    // throwing. An incomplete model is reported as supported, like an absent one.
    std::error_code error;
    const bool complete = std::filesystem::is_regular_file(known->acousticModel / "mdef", error) &&
                          std::filesystem::is_regular_file(known->languageModel, error) &&
                          std::filesystem::is_regular_file(known->dictionary, error);
    return complete ? AssetInventoryStatus::installed : AssetInventoryStatus::supported;
}

void PocketsphinxEngine::installAssets(const std::string&, const ProgressCallback&)
{
    // Models come with system packages; there is nothing to download here.
}

// Depends on the locale being known, not on its model being installed. Rate and channel count
// equal the converter's input, leaving only the sample type to change.
std::optional<AudioFormat> PocketsphinxEngine::bestAvailableAudioFormat(const std::string& locale) const
{
    if (!model(locale))
        return std::nullopt;
    return AudioFormat{16000, 1, SampleType::int16};
}

std::unique_ptr<SpeechEngineSession> PocketsphinxEngine::open(const std::string& locale)
{
    const PocketsphinxModel* known = model(locale);
    if (!known || assetStatus(locale) != AssetInventoryStatus::installed)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::assetsMissing);
    DecoderPtr decoder;
    {
        // Moving the decoder out empties the slot, so a second open() during this session loads
        // its own. The lock ends before loading, which can be slow and would otherwise hold up a
        // session returning its decoder.
        const std::lock_guard lock(m_cache->mutex);
        if (m_cache->decoder && m_cache->locale == locale)
            decoder = std::move(m_cache->decoder);
    }
    if (!decoder)
        decoder = loadDecoder(*known);
    return std::make_unique<PocketsphinxSession>(m_cache, locale, std::move(decoder));
}

} // namespace parlune::on_device_speech
