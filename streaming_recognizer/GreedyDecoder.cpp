/*
 * Turns the encoder frames of one streaming chunk into tokens by a greedy transducer walk,
 * carrying the session over in NemotronASRStreamRNNTState. decodeStreamStep picks one of two
 * adapters, FloatNetworks for a loaded model's single-token float form or ArrayNetworks for
 * networks given as functions, and hands it to the shared greedyWalk template. For a token, the
 * walk gets a prediction, scores the frame, may let the phrase bias replace the choice, and then
 * commits the recurrent state. The adapters keep that state in different fields, `recurrent` and
 * `decoderState`, so a session that has committed through the array form stays with it.
 */
#include "streaming_recognizer/GreedyDecoder.h"

#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/detail/TransducerStep.h"

#include <limits>

namespace parlune::asr {

namespace {

bool startsWith(const std::string& s, std::string_view p)
{
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool endsWith(const std::string& s, std::string_view p)
{
    // The size test must come first: with a piece shorter than the suffix, the unsigned start
    // position would wrap around and compare would throw.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Copies the piece byte by byte, turning the word-boundary mark U+2581 into a space: "▁the"
// becomes " the". Other multi-byte characters pass through unchanged because their bytes are
// copied in order.
std::string displayText(int64_t id, const std::vector<std::string>& vocabulary)
{
    // An identifier outside the vocabulary gives empty text, not an error, so decoding also works
    // with no vocabulary bound.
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
    // The token and index arrays are built from int32 values; a silently narrowed identifier would
    // select another class, so it is refused here.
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
    if (startsWith(p, "<|") && endsWith(p, "|>")) // "<|>" included: its bar both opens and closes
        return true;
    // The hyphen is what separates a language tag from ordinary text in angle brackets: "<en-US>"
    // is special, "<b>" is not.
    return startsWith(p, "<") && endsWith(p, ">") && p.find('-') != std::string::npos;
}

// The result holds plain pointers to the model's vocabulary and networks, so it must not be used
// once the model is gone. All three parts of the joint network are set, which makes ArrayNetworks
// take its split path.
TransducerDecoding TransducerDecoding::fromModel(const NemotronASRModel& model)
{
    TransducerDecoding d;
    d.blankTokenID = model.blankTokenID;
    d.vocabulary = &model.vocabulary;
    d.maxSymbols = model.maxSymbols;
    const NemoPredictNetwork* decoder = model.decoder.get();
    const NemoJointNetwork* joint = model.joint.get();
    d.predict = [decoder](const std::optional<Array>& tokens, const std::optional<Array>& h,
                          const std::optional<Array>& c) { return decoder->forward(tokens, h, c); };
    d.joint = [joint](const Array& frame, const Array& pred) { return joint->forward(frame, pred); };
    d.projectEncoder = [joint](const Array& frames) { return joint->enc->forward(frames); };
    d.projectPrediction = [joint](const Array& pred) { return joint->pred->forward(pred); };
    d.combine = [joint](const Array& e, const Array& p) { return joint->combine(e, p); };
    return d;
}

namespace {

// The greedy walk over T frames, shared by both forms of the networks. `net` provides:
//   ensurePrediction()  the prediction for the last emitted token, unless already there;
//   best(t)             the greedy class at frame t;
//   values(ids)         the logits of some classes at that frame, the same evaluation as best(t);
//   commit()            the prediction's recurrent state becomes the decoder's.
template <class Net>
void greedyWalk(int64_t T, NemotronASRStreamRNNTState& state, double frameSeconds, int64_t blank,
                std::optional<int64_t> maxSymbols, const std::vector<std::string>& vocabulary, Net& net)
{
    // maxSymbols of 1, 0 or below all mean one token per frame; an absent limit gets the fixed cap.
    const int64_t limit = maxSymbols.value_or(defaultMaxSymbolsPerFrame);
    int64_t t = 0;
    // Tokens already emitted at frame t without moving on; it returns to 0 whenever t advances.
    int64_t counter = 0;
    while (t < T) {
        net.ensurePrediction();
        int64_t g = net.best(t);

        // The bias is consulted only after a non-blank, ordinary greedy choice. Boosting can
        // therefore swap one token for another, but it never turns a blank frame into an emission.
        if (state.vocabularyState && g != blank && !isSpecialPiece(g, vocabulary)) {
            const NemotronVocabularyBias& bias = *state.vocabularyState->bias;
            const std::map<int64_t, float> boosts = bias.boosts(state.vocabularyState->state);
            if (!boosts.empty()) {
                // Only the candidates and the greedy token are read back, not the whole row.
                std::vector<int32_t> ids;
                ids.reserve(boosts.size() + 1);
                for (const auto& [id, _] : boosts)
                    ids.push_back(toInt32(id));
                // The greedy token goes last so that values.back() is its logit; the loop below
                // stops one short to leave it out of the candidates. If it is boosted too, its
                // identifier simply appears twice.
                ids.push_back(toInt32(g));
                const std::vector<float> values = net.values(ids);
                std::vector<std::pair<int64_t, float>> pairs;
                pairs.reserve(boosts.size());
                for (size_t i = 0; i + 1 < ids.size(); ++i)
                    pairs.emplace_back(ids[i], values[i]);
                // From here on g may differ from the network's first choice, so the blank test and
                // everything after it must use the new value.
                g = bias.chooseToken(g, pairs, values.back(), state.vocabularyState->state);
            }
        }

        if (g == blank) {
            counter = 0;
            ++t;
            continue;
        }

        // t may move on just below, while the token's start time must refer to the frame that
        // produced it.
        const int64_t emittedAt = t;
        // With a limit of 2, the first token at a frame raises the counter to 1 and stays there;
        // the second finds 1 + 1 < 2 false, resets the counter and moves to the next frame. This
        // bounds the loop even if the networks never choose the blank.
        if (counter + 1 < limit) {
            ++counter;
        } else {
            counter = 0;
            ++t;
        }
        // Special pieces also advance the bias and become the last token, since the networks must
        // be conditioned on what was really emitted; they are only kept out of the results below.
        if (state.vocabularyState)
            state.vocabularyState->bias->advance(state.vocabularyState->state, g);
        // Token and recurrent state have to change together: the next prediction is computed from
        // both.
        state.lastToken = g;
        net.commit();
        if (!isSpecialPiece(g, vocabulary)) {
            NemoAlignedToken token;
            token.id = g;
            token.text = displayText(g, vocabulary);
            // globalTime still counts only the frames of earlier chunks here. With 0.08 s frames,
            // 100 frames before this chunk and an emission at frame 3, the start is 0.08 × 103 =
            // 8.24 s.
            token.start = frameSeconds * static_cast<double>(state.globalTime + emittedAt);
            token.duration = frameSeconds;
            state.results.push_back(std::move(token));
        }
    }
    // Added once, after the walk, because the start times above take globalTime as the chunk's
    // offset.
    state.globalTime += T;
}

// The networks as array functions (any model, scripted ones in tests).
class ArrayNetworks {
public:
    ArrayNetworks(const Array& frames, NemotronASRStreamRNNTState& state, const TransducerDecoding& decoding)
        : m_frames(frames), m_state(state), m_decoding(decoding), m_type(frames.dtype()),
          m_split(decoding.projectEncoder && decoding.projectPrediction && decoding.combine)
    {
        // The encoder projection does not depend on the tokens, so one call covers the whole
        // chunk. A chunk without frames leaves it unset, which is fine because best() is then not
        // reached.
        if (m_split && frames.ndim() >= 2 && frames.dim(1) > 0)
            m_encoderSide = decoding.projectEncoder(frames);
    }

    // The prediction depends only on the last token and the recurrent state, which change only when
    // a token is emitted; a blank frame reuses it rather than running the network again.
    void ensurePrediction()
    {
        if (m_pred)
            return;
        // No token input stands for the blank, which is also the last token of a new session.
        std::optional<Array> tokenInput;
        if (m_state.lastToken != m_decoding.blankTokenID)
            tokenInput = Array::fromInts({toInt32(m_state.lastToken)}, {1, 1});
        std::optional<Array> hidden, cell;
        if (m_state.decoderState) {
            hidden = m_state.decoderState->first;
            cell = m_state.decoderState->second;
        }
        m_pred = m_decoding.predict(tokenInput, hidden, cell);
        // Output and recurrent state are brought to the type of the encoder frames, so that the
        // joint network sees matching types and the next prediction starts from the same type.
        m_predOut = m_pred->output.dtype() == m_type ? m_pred->output : m_pred->output.astype(m_type);
        if (m_pred->hidden && m_pred->hidden->dtype() != m_type)
            m_pred->hidden = m_pred->hidden->astype(m_type);
        if (m_pred->cell && m_pred->cell->dtype() != m_type)
            m_pred->cell = m_pred->cell->astype(m_type);
        m_predSide.reset();
        if (m_split)
            m_predSide = m_decoding.projectPrediction(*m_predOut);
    }

    int64_t best(int64_t t)
    {
        // Slicing t to t + 1 keeps the frame axis with length 1, the shape that combine and joint
        // take. The logits stay in m_logits for values(), which must be called before the next
        // best().
        m_logits = m_split ? m_decoding.combine(tensor::slice(*m_encoderSide, 1, t, t + 1), *m_predSide)
                           : m_decoding.joint(tensor::slice(m_frames, 1, t, t + 1), *m_predOut);
        return static_cast<int64_t>(tensor::argmax(tensor::flatten(m_logits)).item());
    }

    std::vector<float> values(const std::vector<int32_t>& ids) const
    {
        return tensor::take(tensor::flatten(m_logits), Array::fromInts(ids, {static_cast<int64_t>(ids.size())}), 0)
            .toFloats();
    }

    void commit()
    {
        // Set even when the network returned neither hidden nor cell state; from then on
        // decodeStreamStep sees decoderState and keeps the session on the array form.
        m_state.decoderState = std::make_pair(m_pred->hidden, m_pred->cell);
        m_state.kept = {}; // the float form's prediction was of the state before
        m_pred.reset();
    }

private:
    const Array& m_frames;
    NemotronASRStreamRNNTState& m_state;
    const TransducerDecoding& m_decoding;
    tensor::DType m_type;
    bool m_split;
    std::optional<Array> m_encoderSide;
    std::optional<RecurrentResult> m_pred;
    std::optional<Array> m_predOut, m_predSide;
    Array m_logits;
};

// A loaded model's networks in their single-token float form: every value stays in float32
// buffers from the encoder frames to the logits. The prediction and its recurrent products live in
// the state's KeptPrediction, so that the next step goes on from them.
class FloatNetworks {
public:
    // `step` must not be null and has to outlive this object, which keeps only a reference to it.
    // m_kept refers into the session state, so a prediction left over from the last chunk is
    // picked up here.
    FloatNetworks(const Array& frames, NemotronASRStreamRNNTState& state,
                  const std::shared_ptr<const detail::NemoTransducerStep>& step, int64_t blank)
        : m_state(state), m_kept(state.kept), m_step(*step), m_blank(blank)
    {
        const int64_t T = frames.dim(1), width = frames.dim(2);
        // The projection reads raw floats by width; a mismatch would make it read the wrong
        // elements, so it is refused before the pointer is used.
        if (width != m_step.encoderWidth())
            throw Error("encoder frames of width " + std::to_string(width) + " for a joint network of " +
                        std::to_string(m_step.encoderWidth()));
        const Array f = frames.dtype() == tensor::DType::float32 ? frames : frames.astype(tensor::DType::float32);
        m_encoderSide.resize(static_cast<size_t>(T * m_step.jointWidth()));
        m_step.projectEncoder(f.data<float>(), T, m_encoderSide.data());
        // Kept buffers are valid only for the networks that filled them. The weak pointer yields
        // null once its owner is gone, so a new step that happens to reuse the old address is not
        // mistaken for it.
        if (m_kept.step.lock().get() != step.get()) {
            m_kept = {};
            m_kept.step = step;
            m_kept.next.resize(static_cast<size_t>(m_step.stateSize()));
            m_kept.recurrentProducts.resize(static_cast<size_t>(m_step.recurrentSize()));
            m_kept.nextRecurrentProducts.resize(m_kept.recurrentProducts.size());
            m_kept.predSide.resize(static_cast<size_t>(m_step.jointWidth()));
        }
        m_scratch.resize(static_cast<size_t>(m_step.jointWidth()));
        m_logits.resize(static_cast<size_t>(m_step.classes()));
    }

    void ensurePrediction()
    {
        if (m_kept.havePrediction)
            return;
        const std::optional<int64_t> token =
            m_state.lastToken != m_blank ? std::optional<int64_t>(m_state.lastToken) : std::nullopt;
        // An empty `recurrent` means that nothing has been committed yet; the network then gets a
        // null state. The kept products are passed only if they belong to the current state.
        const bool started = static_cast<int64_t>(m_state.recurrent.size()) == m_step.stateSize();
        m_step.predict(token, started ? m_state.recurrent.data() : nullptr, m_kept.next.data(), m_kept.predSide.data(),
                       started && m_kept.haveRecurrent ? m_kept.recurrentProducts.data() : nullptr);
        m_kept.havePrediction = true;
        // `next` has just been overwritten, so products computed from its former content no longer
        // apply.
        m_kept.nextReady = false;
    }

    // The first maximum, or the first NaN, as argmax picks. The first scoring of a prediction also
    // computes the recurrent products of its state, which the next prediction needs if it commits.
    int64_t best(int64_t t)
    {
        // If one prediction is scored at frames 4, 5 and 6 because 4 and 5 are blank, the products
        // are computed at frame 4 only and reused until the next prediction.
        const bool withRecurrent = !m_kept.nextReady;
        const int64_t g =
            m_step.bestClass(m_encoderSide.data() + t * m_step.jointWidth(), m_kept.predSide.data(), m_scratch.data(),
                             m_logits.data(), withRecurrent ? m_kept.next.data() : nullptr,
                             withRecurrent ? m_kept.nextRecurrentProducts.data() : nullptr);
        m_kept.nextReady = true;
        return g;
    }

    std::vector<float> values(const std::vector<int32_t>& ids) const
    {
        std::vector<float> out;
        out.reserve(ids.size());
        for (const int32_t id : ids) {
            if (id < 0 || id >= static_cast<int32_t>(m_logits.size()))
                throw Error("token " + std::to_string(id) + " outside the joint network's " +
                            std::to_string(m_logits.size()) + " classes");
            out.push_back(m_logits[size_t(id)]);
        }
        return out;
    }

    void commit()
    {
        // Copied, not swapped, as the products exchanged below describe exactly this state. The
        // next predict() then overwrites `next`.
        m_state.recurrent = m_kept.next;
        m_kept.havePrediction = false;
        // The products of `next` become those of `recurrent`, following the state just committed;
        // the swap avoids an allocation for each token.
        m_kept.recurrentProducts.swap(m_kept.nextRecurrentProducts);
        m_kept.haveRecurrent = m_kept.nextReady;
    }

private:
    NemotronASRStreamRNNTState& m_state;
    NemotronASRStreamRNNTState::KeptPrediction& m_kept;
    const detail::NemoTransducerStep& m_step;
    int64_t m_blank;
    std::vector<float> m_encoderSide, m_scratch, m_logits;
};

} // namespace

void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const NemotronASRModel& model)
{
    const std::shared_ptr<const detail::NemoTransducerStep> step = model.transducerStep();
    const int64_t T = frames.ndim() == 3 ? frames.dim(1) : 0;
    // The float form handles a single batch entry with at least one frame and does not read
    // decoderState. Other shapes, an empty chunk, a model without that form, or a session already
    // holding array state go through the array functions.
    if (!step || frames.ndim() != 3 || frames.dim(0) != 1 || T == 0 || state.decoderState) {
        decodeStreamStep(frames, state, frameSeconds, TransducerDecoding::fromModel(model));
        return;
    }
    FloatNetworks net(frames, state, step, model.blankTokenID);
    greedyWalk(T, state, frameSeconds, model.blankTokenID, model.maxSymbols, model.vocabulary, net);
}

void decodeStreamStep(const Array& frames, NemotronASRStreamRNNTState& state, double frameSeconds,
                      const TransducerDecoding& decoding)
{
    static const std::vector<std::string> noVocabulary;
    const std::vector<std::string>& vocabulary = decoding.vocabulary ? *decoding.vocabulary : noVocabulary;
    // Frames with fewer than two dimensions count as an empty chunk: nothing is decoded and the
    // state stays as it was.
    const int64_t T = frames.ndim() >= 2 ? frames.dim(1) : 0;
    ArrayNetworks net(frames, state, decoding);
    greedyWalk(T, state, frameSeconds, decoding.blankTokenID, decoding.maxSymbols, vocabulary, net);
}

} // namespace parlune::asr
