#include "streaming_recognizer/GreedyDecoder.h"

#include "streaming_recognizer/NemotronASRModel.h"

#include <limits>

namespace parlune::asr {

namespace {

bool startsWith(const std::string& s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, std::string_view p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string displayText(int64_t id, const std::vector<std::string>& vocabulary)
{
    if (id < 0 || id >= static_cast<int64_t>(vocabulary.size()))
        return {};
    const std::string& piece = vocabulary[static_cast<size_t>(id)];
    static const std::string mark = "\u2581";
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, mark.size(), mark) == 0) {
            out += ' ';
            i += mark.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

int32_t toInt32(int64_t v)
{
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw Error("token identifier " + std::to_string(v) + " does not fit a 32-bit integer");
    return static_cast<int32_t>(v);
}

} // namespace

bool isSpecialPiece(int64_t tokenId, const std::vector<std::string>& vocabulary)
{
    if (tokenId < 0 || tokenId >= static_cast<int64_t>(vocabulary.size()))
        return false;
    const std::string& p = vocabulary[static_cast<size_t>(tokenId)];
    if (p == "<unk>" || p == "<pad>")
        return true;
    if (p.size() >= 4 && startsWith(p, "<|") && endsWith(p, "|>"))
        return true;
    return startsWith(p, "<") && endsWith(p, ">") && p.find('-') != std::string::npos;
}

TransducerDecoding TransducerDecoding::fromModel(const NemotronASRModel& model)
{
    TransducerDecoding d;
    d.blankTokenID = model.blankTokenID;
    d.vocabulary = &model.vocabulary;
    d.maxSymbols = model.maxSymbols;
    const NemoPredictNetwork* decoder = model.decoder.get();
    const NemoJointNetwork* joint = model.joint.get();
    d.predict = [decoder](const std::optional<Array>& tokens, const std::optional<Array>& h, const std::optional<Array>& c) {
        return decoder->forward(tokens, h, c);
    };
    d.joint = [joint](const Array& frame, const Array& pred) { return joint->forward(frame, pred); };
    d.projectEncoder = [joint](const Array& frames) { return joint->enc->forward(frames); };
    d.projectPrediction = [joint](const Array& pred) { return joint->pred->forward(pred); };
    d.combine = [joint](const Array& e, const Array& p) { return joint->combine(e, p); };
    return d;
}

void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const NemotronASRModel& model)
{
    decodeStreamStep(frames, state, frameSeconds, TransducerDecoding::fromModel(model));
}

void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const TransducerDecoding& decoding)
{
    static const std::vector<std::string> noVocabulary;
    const std::vector<std::string>& vocabulary = decoding.vocabulary ? *decoding.vocabulary : noVocabulary;
    const int64_t T = frames.ndim() >= 2 ? frames.dim(1) : 0;
    const int64_t blank = decoding.blankTokenID;
    // maxSymbols of 1, 0 or below all mean one token per frame; an absent limit gets the fixed cap.
    const int64_t limit = decoding.maxSymbols.value_or(defaultMaxSymbolsPerFrame);
    const tensor::DType type = frames.dtype();

    const bool split = decoding.projectEncoder && decoding.projectPrediction && decoding.combine;
    std::optional<Array> encoderSide;
    if (split && T > 0)
        encoderSide = decoding.projectEncoder(frames);

    // The prediction depends only on the last token and the recurrent state, which change only when
    // a token is emitted; a blank frame reuses it rather than running the network again.
    std::optional<RecurrentResult> pred;
    std::optional<Array> predOut, predSide;

    int64_t t = 0;
    int64_t counter = 0;
    while (t < T) {
        if (!pred) {
            std::optional<Array> tokenInput;
            if (state.lastToken != blank)
                tokenInput = Array::fromInts({toInt32(state.lastToken)}, {1, 1});
            std::optional<Array> hidden, cell;
            if (state.decoderState) {
                hidden = state.decoderState->first;
                cell = state.decoderState->second;
            }
            pred = decoding.predict(tokenInput, hidden, cell);
            predOut = pred->output.dtype() == type ? pred->output : pred->output.astype(type);
            if (pred->hidden && pred->hidden->dtype() != type)
                pred->hidden = pred->hidden->astype(type);
            if (pred->cell && pred->cell->dtype() != type)
                pred->cell = pred->cell->astype(type);
            predSide.reset();
            if (split)
                predSide = decoding.projectPrediction(*predOut);
        }

        const Array logits = split ? decoding.combine(tensor::slice(*encoderSide, 1, t, t + 1), *predSide)
                                   : decoding.joint(tensor::slice(frames, 1, t, t + 1), *predOut);
        int64_t g = static_cast<int64_t>(tensor::argmax(tensor::flatten(logits)).item());

        if (state.vocabularyState && g != blank && !isSpecialPiece(g, vocabulary)) {
            const NemotronVocabularyBias& bias = *state.vocabularyState->bias;
            const std::map<int64_t, float> boosts = bias.boosts(state.vocabularyState->state);
            if (!boosts.empty()) {
                // Only the candidates and the greedy token are read back, not the whole row.
                std::vector<int32_t> ids;
                ids.reserve(boosts.size() + 1);
                for (const auto& [id, _] : boosts)
                    ids.push_back(toInt32(id));
                ids.push_back(toInt32(g));
                const std::vector<float> values =
                    tensor::take(tensor::flatten(logits), Array::fromInts(ids, {static_cast<int64_t>(ids.size())}), 0)
                        .toFloats();
                std::vector<std::pair<int64_t, float>> pairs;
                pairs.reserve(boosts.size());
                for (size_t i = 0; i + 1 < ids.size(); ++i)
                    pairs.emplace_back(ids[i], values[i]);
                g = bias.chooseToken(g, pairs, values.back(), state.vocabularyState->state);
            }
        }

        if (g == blank) {
            counter = 0;
            ++t;
            continue;
        }

        const int64_t emittedAt = t;
        if (counter + 1 < limit) {
            ++counter;
        } else {
            counter = 0;
            ++t;
        }
        if (state.vocabularyState)
            state.vocabularyState->bias->advance(state.vocabularyState->state, g);
        state.lastToken = g;
        state.decoderState = std::make_pair(pred->hidden, pred->cell);
        pred.reset();
        if (!isSpecialPiece(g, vocabulary)) {
            NemoAlignedToken token;
            token.id = g;
            token.text = displayText(g, vocabulary);
            token.start = frameSeconds * static_cast<double>(state.globalTime + emittedAt);
            token.duration = frameSeconds;
            state.results.push_back(std::move(token));
        }
    }
    state.globalTime += T;
}

} // namespace parlune::asr
