#pragma once

// Transcription of a whole recording in one call: one encoder pass per bounded window (windows
// overlap and their tokens are merged), the same through a stream of text pieces, the same through a
// streaming session fed in fixed chunks, and loading a model from a hub repository.

#include "streaming_recognizer/AlignedResult.h"
#include "streaming_recognizer/NemotronASRModel.h"

#include "tensor/Array.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlune::asr {

struct TranscriptionSettings {
    int64_t maxTokens = 8192;
    float temperature = 0;
    float topP = 0.95f;
    int64_t topK = 0;
    bool verbose = false;
    std::optional<std::string> language;
    double chunkDuration = 1200; // seconds; 0 or less: no windowing asked for
    double minChunkDuration = 1;
    float repetitionPenalty = 1.0f;
    int64_t repetitionContextSize = 32;
};

struct TranscriptionResult {
    std::string text;
    std::vector<SegmentRecord> segments;
    std::optional<std::string> language;
    int64_t promptTokens = 0;
    int64_t generationTokens = 0;
    int64_t totalTokens = 0;
    double promptTps = 0;
    double generationTps = 0;
    double totalTime = 0;
    double peakMemory = 0;
};

// A text piece or, last, the result.
using TranscriptionStreamItem = std::variant<std::string, TranscriptionResult>;

// Longest audio one encoder pass covers. Attention of a pass grows with the square of its frames
// (a 20-minute pass would need tens of gigabytes), so longer audio is always cut into windows.
inline constexpr double maxSinglePassSeconds = 60.0;
// Overlap of neighbouring windows, and the overlap their token lists are merged with.
inline constexpr double windowOverlapSeconds = 2.0;

TranscriptionSettings defaultTranscriptionSettings(const NemotronASRModel& model);

// features [frames, bands] or [1, frames, bands]; attention context as the encoder reads it.
NemoAlignedResult decodeWholeFeatures(const NemotronASRModel& model, const tensor::Array& features,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::vector<int64_t>>& attentionContext = std::nullopt);

// The windows [start, end) in samples that transcribeWhole decodes for n samples.
struct SampleWindow {
    int64_t start = 0;
    int64_t end = 0;
};
std::vector<SampleWindow> transcriptionWindows(int64_t samples, int64_t sampleRate, double chunkDuration);

TranscriptionResult transcribeWhole(const NemotronASRModel& model, const tensor::Array& audio,
                                    const TranscriptionSettings& settings);
// Decodes everything before returning; the items are the stream's buffer, the result last.
std::vector<TranscriptionStreamItem> transcribeWholeStream(const NemotronASRModel& model, const tensor::Array& audio,
                                                           const TranscriptionSettings& settings);
// Samples fed per step for a chunk length at 16 kHz; 1 when the length rounds below one sample.
int64_t samplesPerChunk(int64_t chunkMilliseconds);
TranscriptionResult transcribeInChunks(std::shared_ptr<const NemotronASRModel> model, const tensor::Array& audio,
                                       const TranscriptionSettings& settings, int64_t chunkMilliseconds,
                                       const std::function<void(const std::string&)>& onText = {});

class RepositoryError : public Error {
public:
    using Error::Error;
    static constexpr std::string_view domain = "NemotronASRModel";
    int code = 1;
};

// The model hub as this library needs it: identifier parsing and the resolution of a repository
// to a local folder holding its files of the required extension (downloading when needed).
struct RepositoryResolver {
    std::function<bool(std::string_view)> isValidIdentifier;
    std::function<std::filesystem::path(const std::string& repository, const std::optional<std::string>& token,
                                        const std::string& requiredExtension)>
        resolve;
};

// The hub token: HF_TOKEN from the environment when set and not empty, never a shipped file.
std::optional<std::string> hubTokenFromEnvironment();

std::future<std::shared_ptr<NemotronASRModel>> loadFromRepository(const std::string& repository, tensor::DType dtype,
                                                                  RepositoryResolver resolver);

} // namespace parlune::asr
