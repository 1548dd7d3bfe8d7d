/*
 * Produces meeting notes and file summaries with either a local model or the system model, cutting
 * long input into pieces that fit the context window. meetingNotes checks input, readiness and
 * language, shrinks the background context, splits the transcript, writes notes for each piece and
 * then condenses them into a digest. summarizeFile goes straight to summarizeInParts, which
 * repeats splitting and generating until one output is left. Prompts from both paths pass through
 * generate, which enforces the token budget before choosing a backend. Failures travel as
 * exceptions, and the cancellation token is checked between the costly steps.
 */
#include "Parlune/intelligence/NotesEngineCore.h"

#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesLanguage.h"
#include "Parlune/intelligence/NotesOutputCheck.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>

namespace parlune::intelligence {

namespace lm = language_model;
using system_language_model::Tier;

namespace {

[[noreturn]] void fail(MeetingIntelligenceErrorKind kind)
{
    throw MeetingIntelligenceError::of(kind);
}

// Byte offsets of the extended grapheme cluster boundaries of `text`, 0 and its size included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text)
{
    // Offsets are in bytes because a UText over UTF-8 uses native byte indexes. "aé" with a
    // two-byte é gives 0, 1, 3, and empty text gives only 0. Neighbouring entries therefore
    // enclose one whole character, and cutting at them cannot break a UTF-8 sequence.
    std::vector<std::size_t> out{0};
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        throw Error("Could not split the text into characters.");
    }
    it->setText(ut, status);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
        out.push_back(static_cast<std::size_t>(b));
    // The iterator reads through the UText, so it is destroyed before that is closed.
    it.reset();
    utext_close(ut);
    if (out.back() != text.size())
        out.push_back(text.size());
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

// A piece cut in the middle of a turn no longer shows which turn it belongs to. Such a piece gets
// a lead line naming the last reference seen in the pieces before it: if piece one ends inside the
// turn R7, piece two opens with the lead, R7 and a colon. Pieces starting at a reference, and
// those before the first one, stay unchanged.
std::vector<std::string> addContinuationHeaders(std::vector<std::string> pieces)
{
    static const text::Regex reference{texts::sourceReferencePattern};
    std::optional<std::string> last;
    for (std::string& piece : pieces) {
        const auto matches = reference.allMatches(piece);
        const bool startsAtReference = !matches.empty() && matches.front().begin == 0;
        // Match offsets refer to the text before the lead is prepended, so the reference is cut
        // from this copy.
        std::string original = piece;
        if (!startsAtReference && last)
            piece = std::string(texts::continuationLead) + *last + ":\n" + piece;
        // Runs after the header is written, so a piece is labelled from its predecessors and not
        // from its own references. A piece without a match keeps the earlier value for the next
        // one.
        if (!matches.empty())
            last = original.substr(matches.back().begin, matches.back().end - matches.back().begin);
    }
    return pieces;
}

NotesEngineCore::NotesEngineCore(std::shared_ptr<system_language_model::SystemLanguageModel> system)
    : m_system(std::move(system))
{
}

// Throws modelUnavailable while no local model is set, so callers can use the reference without a
// check of their own.
const LocalNotesModel& NotesEngineCore::local() const
{
    if (!m_local)
        fail(MeetingIntelligenceErrorKind::modelUnavailable);
    return *m_local;
}

// Tiers below completionReports have the marker requested in their instructions. Token counting
// and generation both ask here, so the counted instructions are the ones sent.
bool NotesEngineCore::demandsMarker() const
{
    return m_system->tier() < Tier::completionReports;
}

// Returns nullopt only when the model can be used. The tier is tested first, so a system without
// the model gets that message whatever availability reports.
std::optional<std::string> NotesEngineCore::systemUnavailableMessage() const
{
    using system_language_model::Availability;
    if (m_system->tier() == Tier::none)
        return std::string(texts::systemModelNeedsNewerSystem);
    switch (m_system->availability()) {
    case Availability::available: return std::nullopt;
    case Availability::deviceNotEligible: return std::string(texts::systemModelDeviceNotEligible);
    case Availability::notEnabled: return std::string(texts::systemModelNotEnabled);
    case Availability::modelNotReady: return std::string(texts::systemModelNotReady);
    case Availability::notOnThisSystem: return std::string(texts::systemModelNotOnThisSystem);
    case Availability::otherReason: break;
    }
    return std::string(texts::systemModelOtherReason);
}

// For Tier::none the local window merely keeps budget arithmetic defined; generate refuses that
// tier before a model is called.
int NotesEngineCore::contextWindowTokens(MeetingIntelligenceProvider provider) const
{
    if (provider == MeetingIntelligenceProvider::localModel)
        return localContextWindow;
    switch (m_system->tier()) {
    case Tier::none: return localContextWindow;
    case Tier::fixedWindow: return 4096;
    default: return m_system->contextSize();
    }
}

// For the local provider, ready means only that a model is set. For the system model the
// availability message becomes the error text, and cancellation is tested again after that query.
void NotesEngineCore::requireReady(MeetingIntelligenceProvider provider, const CancellationToken& cancellation) const
{
    cancellation.throwIfCancelled();
    if (provider == MeetingIntelligenceProvider::localModel) {
        local();
        return;
    }
    if (auto message = systemUnavailableMessage())
        throw MeetingIntelligenceError::unavailable(*message);
    cancellation.throwIfCancelled();
}

// Below the tokenCounting tier the size in bytes stands in for the count, so "é" in UTF-8 counts
// as 2.
int NotesEngineCore::tokenCount(std::string_view text, MeetingIntelligenceProvider provider) const
{
    if (provider == MeetingIntelligenceProvider::localModel)
        return static_cast<int>(local().tokenCount(text));
    if (m_system->tier() >= Tier::tokenCounting)
        return m_system->tokenCount(text, false);
    return static_cast<int>(text.size());
}

// Counts the whole prompt, instructions and background included, because that is what must fit. It
// has to build the same messages as the generate functions, or pieces sized with it would not
// match what is sent.
int NotesEngineCore::promptTokenCount(const MeetingIntelligenceRequest& request,
                                      MeetingIntelligenceProvider provider) const
{
    if (provider == MeetingIntelligenceProvider::localModel)
        return static_cast<int>(local().chatTokens(chatMessages(request)).size());
    const std::string instructions = notesInstructions(request.task, demandsMarker());
    const std::string prompt = quotedPrompt(request);
    if (m_system->tier() >= Tier::tokenCounting)
        return m_system->tokenCount(instructions, true) + m_system->tokenCount(prompt, false);
    return static_cast<int>(instructions.size() + prompt.size());
}

std::string NotesEngineCore::generate(const MeetingIntelligenceRequest& request, MeetingIntelligenceProvider provider,
                                      const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    // The reply shares the window with the prompt, so its limit is set aside first. If a 4096
    // window had a reply limit of 1000 and 96 reserved tokens, a prompt of 3000 would pass and one
    // of 3001 would throw inputTooLong.
    const int budget = contextWindowTokens(provider) - responseLimit(request.task) - reservedTokens;
    if (promptTokenCount(request, provider) > budget)
        fail(MeetingIntelligenceErrorKind::inputTooLong);
    if (provider == MeetingIntelligenceProvider::localModel)
        return generateLocally(request, cancellation);
    if (m_system->tier() == Tier::none)
        fail(MeetingIntelligenceErrorKind::modelUnavailable);
    return generateWithSystem(request, cancellation);
}

// Collects streamed text and judges it only after generation has returned. Text from a run that
// called a tool, was cancelled, hit the length limit or never reported completion is thrown away,
// not returned in part.
std::string NotesEngineCore::generateLocally(const MeetingIntelligenceRequest& request,
                                             const CancellationToken& cancellation)
{
    if (!m_local)
        fail(MeetingIntelligenceErrorKind::modelUnavailable);
    LocalNotesModel& model = *m_local;
    cancellation.throwIfCancelled();
    const std::vector<lm::TokenId> prompt = model.chatTokens(chatMessages(request));
    const int limit = responseLimit(request.task);
    // Tests the very tokens about to be generated from. The sum is made in long long so that it
    // cannot wrap.
    if (static_cast<long long>(prompt.size()) + limit + reservedTokens > localContextWindow)
        fail(MeetingIntelligenceErrorKind::inputTooLong);

    lm::GenerateParameters parameters;
    parameters.maxTokens = limit;
    parameters.temperature = 0;
    parameters.topP = 1.0f;

    // Generation stops at its next check once this is cancelled: on the caller's cancellation, and
    // at once after a tool call. It has returned before anything below is decided.
    CancellationToken generation;
    std::string output;
    std::optional<lm::StopReason> stopReason;
    bool toolCall = false;
    model.generate(prompt, parameters, generation, [&](const lm::GenerationEvent& event) {
        if (toolCall)
            return;
        if (cancellation.isCancelled()) {
            generation.cancel();
            return;
        }
        if (const auto* chunk = std::get_if<lm::ChunkEvent>(&event)) {
            output += chunk->text;
        } else if (std::holds_alternative<lm::ToolCallEvent>(event)) {
            toolCall = true;
            generation.cancel();
        } else if (const auto* done = std::get_if<lm::CompletionEvent>(&event)) {
            stopReason = done->info.stopReason;
        }
    });
    // Tested before the stop reason because a tool call cancels the run from inside; otherwise
    // that would surface as the user's cancellation.
    if (toolCall)
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    cancellation.throwIfCancelled();
    // No completion event means the end of the output was never confirmed, so even non-empty text
    // is rejected.
    if (!stopReason)
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    switch (*stopReason) {
    case lm::StopReason::length: fail(MeetingIntelligenceErrorKind::outputTooLong);
    case lm::StopReason::cancelled: throw CancelledError();
    case lm::StopReason::endOfSequence: break;
    }
    return validateNotesOutput(output, true, request);
}

// Uses one of two completion checks, depending on the tier: the marker requested in the
// instructions, or the token count and completion flag of the response.
std::string NotesEngineCore::generateWithSystem(const MeetingIntelligenceRequest& request,
                                                const CancellationToken& cancellation)
{
    const bool marker = demandsMarker();
    const int limit = responseLimit(request.task);
    const system_language_model::Response response =
        m_system->respond(notesInstructions(request.task, marker), quotedPrompt(request), limit, cancellation);
    cancellation.throwIfCancelled();
    // The false argument tells validation that completion has not been confirmed here, unlike the
    // other calls, which pass true after their own checks.
    if (marker)
        return validateNotesOutput(response.text, false, request);
    // Reaching the limit counts as cut off. This comes before the completeness test so that a
    // reply stopped by length is reported as too long. A missing token count is taken as 0 and
    // leaves the decision to isComplete.
    if (response.outputTokens.value_or(0) >= limit)
        fail(MeetingIntelligenceErrorKind::outputTooLong);
    if (!response.isComplete)
        fail(MeetingIntelligenceErrorKind::incompleteOutput);
    return validateNotesOutput(response.text, true, request);
}

// Cuts the text into consecutive pieces whose full prompts fit the budget. Joined again they give
// the input exactly, since nothing is trimmed. Empty text gives no pieces; if not even one
// character fits beside the instructions and background, it throws inputTooLong.
std::vector<std::string> NotesEngineCore::splitToBudget(std::string_view text, MeetingIntelligenceTask task,
                                                        const std::string& backgroundContext,
                                                        MeetingIntelligenceProvider provider, int budget,
                                                        const CancellationToken& cancellation) const
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    const std::vector<std::size_t> bounds = graphemeBoundaries(text);
    const std::size_t characters = bounds.size() - 1;
    auto slice = [&](std::size_t from, std::size_t length) {
        return std::string(text.substr(bounds[from], bounds[from + length] - bounds[from]));
    };
    // Each test counts a complete prompt, so a large background shrinks the room for text.
    auto fits = [&](const std::string& candidate) {
        return promptTokenCount({task, candidate, backgroundContext}, provider) <= budget;
    };
    std::size_t start = 0;
    while (true) {
        const std::size_t remaining = std::max<std::size_t>(characters - start, 1);
        std::size_t low = 1, high = std::min(remaining, largestPieceCharacters), best = 0;
        // Binary search for the piece length in characters. With 10 left and room for 6, it tries
        // 5 (fits), 8 (too long), 6 (fits), 7 (too long) and ends with 6. The lower bound is 1, so
        // high can fall to 0 but not below it.
        while (low <= high) {
            const std::size_t mid = low + (high - low) / 2;
            if (fits(slice(start, mid))) {
                best = mid;
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        if (best == 0)
            fail(MeetingIntelligenceErrorKind::inputTooLong);
        std::size_t length = best;
        // Unless the rest fits whole, prefer to end at the last newline in the piece, provided the
        // cut keeps about half of it. With 1000 characters, a newline at offset 700 gives a length
        // of 701, newline included; one at 400 is ignored and the cut stays at 1000. Only the last
        // newline is considered, since earlier ones would give shorter pieces still.
        if (start + best < characters) {
            for (std::size_t p = start + best; p-- > start;) {
                if (text.substr(bounds[p], bounds[p + 1] - bounds[p]) == "\n") {
                    const std::size_t h = p + 1 - start;
                    if (h - 1 >= best / 2)
                        length = h;
                    break;
                }
            }
        }
        std::string piece = slice(start, length);
        // A shorter text need not have fewer tokens, so the piece is counted again after being cut
        // back.
        if (!fits(piece))
            fail(MeetingIntelligenceErrorKind::inputTooLong);
        pieces.push_back(std::move(piece));
        start += length;
        if (start >= characters)
            return pieces;
        cancellation.throwIfCancelled();
    }
}

// Joins the inputs, summarises them piece by piece and feeds the joined outputs back in until a
// single output remains. Nine pieces might become three and then one. Callers pass text that is
// not blank: with no pieces there is no output to return, and the size check below throws
// inputTooLong.
std::string NotesEngineCore::summarizeInParts(const std::vector<std::string>& inputs, MeetingIntelligenceTask task,
                                              const std::string& backgroundContext,
                                              MeetingIntelligenceProvider provider,
                                              const CancellationToken& cancellation)
{
    std::string current = join(inputs, "\n\n");
    cancellation.throwIfCancelled();
    for (int round = 0;; ++round) {
        const int budget = contextWindowTokens(provider) - responseLimit(task) - reservedTokens;
        const std::vector<std::string> pieces =
            splitToBudget(current, task, backgroundContext, provider, budget, cancellation);
        // The last round can only succeed with a single piece: several would be summarised only to
        // be thrown away.
        if (round == summarizingRounds - 1 && pieces.size() > 1)
            fail(MeetingIntelligenceErrorKind::inputTooLong);
        std::vector<std::string> outputs;
        for (const std::string& piece : pieces)
            outputs.push_back(generate({task, piece, backgroundContext}, provider, cancellation));
        if (outputs.size() == 1)
            return outputs.front();
        std::string joined = join(outputs, "\n\n");
        // Each round must make the text shorter in bytes; equal length already counts as no
        // progress. Without this, a model that does not condense would use up further rounds for
        // nothing.
        if (joined.size() >= current.size() || round == summarizingRounds - 1)
            fail(MeetingIntelligenceErrorKind::inputTooLong);
        current = std::move(joined);
        cancellation.throwIfCancelled();
    }
}

// Returns the background unchanged if it is small enough, otherwise compresses it repeatedly.
// Blank background becomes an empty string. For the local provider a model must already be set, as
// counting tokens needs it.
std::string NotesEngineCore::fitBackgroundContext(const std::string& backgroundContext,
                                                  MeetingIntelligenceProvider provider,
                                                  const CancellationToken& cancellation)
{
    if (text::isBlank(backgroundContext))
        return {};
    // Background may take a fifth of the window, so a window of 4096 allows 819 tokens. The rest
    // is left for instructions, transcript and reply.
    const int limit = contextWindowTokens(provider) / 5;
    std::string current = backgroundContext;
    for (int rounds = 0;; ++rounds) {
        if (tokenCount(current, provider) <= limit)
            return current;
        const std::vector<std::string> samples = proseSamples(current);
        cancellation.throwIfCancelled();
        if (text::isBlank(current))
            fail(MeetingIntelligenceErrorKind::emptyInput);
        requireReady(provider, cancellation);
        // Repeated in each round because the samples then come from the model's compressed text,
        // not from the original.
        checkLanguageSupport(samples, provider, *m_system);
        std::string compressed =
            summarizeInParts({current}, MeetingIntelligenceTask::referenceMemory, {}, provider, cancellation);
        // If the constant were 2, the results of rounds 0 and 1 would be kept and tested against
        // the limit, and a text still too long in round 2 would end here.
        if (rounds == backgroundCompressionRounds)
            fail(MeetingIntelligenceErrorKind::inputTooLong);
        current = std::move(compressed);
    }
}

// Short transcripts return the notes of their only piece as they are. Longer ones return a digest
// followed by the numbered notes of every part. An error while writing a part ends the whole call,
// whereas one during the digest costs only the digest.
std::string NotesEngineCore::meetingNotes(const std::string& transcript, const std::string& backgroundContext,
                                          MeetingIntelligenceProvider provider, const CancellationToken& cancellation,
                                          const NotesProgressHandler& progress)
{
    cancellation.throwIfCancelled();
    if (text::isBlank(transcript))
        fail(MeetingIntelligenceErrorKind::emptyInput);
    requireReady(provider, cancellation);
    checkLanguageSupport(transcriptLanguageSamples(transcript), provider, *m_system);
    const std::string context = fitBackgroundContext(backgroundContext, provider, cancellation);
    // Headers are added after splitting, so their tokens are held back here. Otherwise a piece
    // filling the budget would outgrow it once labelled, and generate would reject it.
    const int budget = contextWindowTokens(provider) - responseLimit(MeetingIntelligenceTask::transcriptNotes) -
                       reservedTokens - continuationHeaderTokens;
    const std::vector<std::string> pieces = addContinuationHeaders(
        splitToBudget(transcript, MeetingIntelligenceTask::transcriptNotes, context, provider, budget, cancellation));
    std::vector<std::string> notes;
    for (const std::string& piece : pieces) {
        cancellation.throwIfCancelled();
        // Progress is sent before the work it describes: three pieces report 1, 2 and 3 of 3 with
        // false, then 3 of 3 with true as the digest begins.
        if (progress)
            progress({static_cast<int>(notes.size()) + 1, static_cast<int>(pieces.size()), false});
        notes.push_back(generate({MeetingIntelligenceTask::transcriptNotes, piece, context}, provider, cancellation));
    }
    if (notes.size() == 1)
        return notes.front();
    std::vector<std::string> sections;
    for (std::size_t k = 0; k < notes.size(); ++k)
        sections.push_back(std::string(texts::transcriptPartHeading) + std::to_string(k + 1) + "\n\n" + notes[k]);
    const std::string joinedSections = join(sections, "\n\n");
    try {
        if (progress)
            progress({static_cast<int>(notes.size()), static_cast<int>(notes.size()), true});
        // The digest is made from the notes without the part headings and without the background,
        // which already went into the prompt for each part.
        const std::string digest =
            summarizeInParts(notes, MeetingIntelligenceTask::notesDigest, {}, provider, cancellation);
        return std::string(texts::digestHeading) + digest + std::string(texts::partsHeading) + joinedSections;
    } catch (const CancelledError&) {
        // This handler must come first so that a cancellation is not mistaken for a failed digest
        // and answered with fallback text.
        throw;
    } catch (const std::exception&) {
        // An error may also have arisen because the user cancelled, so the token decides.
        // Otherwise the finished parts are returned under the fallback heading.
        cancellation.throwIfCancelled();
        return std::string(texts::digestFallback) + joinedSections;
    }
}

// Each piece of the file is summarised with the same background, which gives the path and says
// whether the excerpt is partial or whole. That background is not shortened first, so a long path
// leaves less room for text in every piece.
std::string NotesEngineCore::summarizeFile(const context::ContextExcerpt& excerpt, MeetingIntelligenceProvider provider,
                                           const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    if (text::isBlank(excerpt.text))
        fail(MeetingIntelligenceErrorKind::emptyInput);
    requireReady(provider, cancellation);
    checkLanguageSupport(fileLanguageSamples({excerpt}), provider, *m_system);
    const std::string background = std::string(texts::filePathLead) + excerpt.relativePath +
                                   std::string(texts::coverageLead) +
                                   std::string(excerpt.isTruncated ? texts::coveragePartial : texts::coverageWhole);
    return summarizeInParts({excerpt.text}, MeetingIntelligenceTask::fileSummary, background, provider, cancellation);
}

} // namespace parlune::intelligence
