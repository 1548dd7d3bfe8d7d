#pragma once

// Greedy transducer decoding of the encoder frames one streaming chunk adds: the prediction and
// joint networks pick a token per iteration, phrase boosting may replace a close greedy choice, and
// the decoder's state carries over from one chunk to the next.

#include "streaming_recognizer/AlignedResult.h"
#include "streaming_recognizer/TransducerNetworks.h"
#include "streaming_recognizer/VocabularyBias.h"

#include "tensor/Array.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlune::asr {

class NemotronASRModel;

// A frame of a degenerate model could otherwise emit tokens forever when the configuration sets no
// per-frame limit; this is the limit used then (the published models use the same value).
inline constexpr int64_t defaultMaxSymbolsPerFrame = 10;

// The phrase-boosting position of one session, with the table it walks.
struct VocabularyState {
    std::shared_ptr<const NemotronVocabularyBias> bias;
    NemotronVocabularyBias::State state;
};

struct NemotronASRStreamRNNTState {
    std::vector<NemoAlignedToken> results;
    int64_t lastToken = 0;
    std::optional<std::pair<std::optional<Array>, std::optional<Array>>> decoderState;
    // The same state when a loaded model decodes in its float form: [layer][hidden, then cell].
    std::vector<float> recurrent;
    // The float form's prediction for lastToken from `recurrent`, kept from one step to the next:
    // most steps end in the blank, which leaves it valid, and the next step's first frame would
    // otherwise run the prediction network again for the same token and state.
    struct KeptPrediction {
        std::weak_ptr<const void> step; // the single-token form that made it
        std::vector<float> next, predSide;
        // Recurrent products of `recurrent` (when haveRecurrent) and of `next` (when nextReady).
        std::vector<float> recurrentProducts, nextRecurrentProducts;
        bool havePrediction = false, haveRecurrent = false, nextReady = false;
    };
    KeptPrediction kept;
    int64_t globalTime = 0;
    std::optional<VocabularyState> vocabularyState;

    explicit NemotronASRStreamRNNTState(int64_t blankTokenID = 0) : lastToken(blankTokenID) {}
};

// "<xx-XX>"-style tags, "<|…|>" control pieces, "<unk>" and "<pad>"; false outside the vocabulary.
bool isSpecialPiece(int64_t tokenId, const std::vector<std::string>& vocabulary);

// The two networks and the settings the greedy walk needs. `fromModel` binds a loaded model; tests
// bind scripted networks.
struct TransducerDecoding {
    int64_t blankTokenID = 0;
    const std::vector<std::string>* vocabulary = nullptr;
    std::optional<int64_t> maxSymbols;
    // (last token [1, 1] int32 or none for the blank, hidden, cell) → output and new state.
    std::function<RecurrentResult(const std::optional<Array>&, const std::optional<Array>&,
                                  const std::optional<Array>&)>
        predict;
    // (encoder frame [1, 1, width], prediction output) → logits over every token, blank included.
    std::function<Array(const Array&, const Array&)> joint;
    // The joint network in its parts, when known: the encoder side projected for all frames of a
    // call at once, the prediction side once per prediction, then their combination. Used instead
    // of `joint` when all three are set.
    std::function<Array(const Array&)> projectEncoder;        // [1, T, width] → [1, T, J]
    std::function<Array(const Array&)> projectPrediction;     // [1, 1, H] → [1, 1, J]
    std::function<Array(const Array&, const Array&)> combine; // ([1, 1, J], [1, 1, J]) → logits

    static TransducerDecoding fromModel(const NemotronASRModel& model);
};

// Walks frames [1, T, width] (after the language prompt), appending every emitted token that is not
// a special piece to state.results with start = frameSeconds × (globalTime + frame).
void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const TransducerDecoding& decoding);
void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const NemotronASRModel& model);

} // namespace parlune::asr
