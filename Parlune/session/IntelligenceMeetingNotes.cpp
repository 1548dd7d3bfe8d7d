/*
 * Lets the session drive meeting notes through the MeetingNotesService interface while the
 * intelligence view model does the work. The adapter keeps no state beyond its shared pointer to
 * that model, so queue counts, busy state and notes are read from it at each call. Notes are
 * converted to transcript notes on the way out, and error messages from QString to std::string on
 * the way in. The class is local to its source, so callers obtain it through the factory at the
 * end.
 */
#include "Parlune/session/IntelligenceMeetingNotes.h"

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/intelligence/MeetingNotes.h"

namespace parlune::session {

namespace {

class IntelligenceMeetingNotes final : public MeetingNotesService {
public:
    // The view model must not be null: the methods dereference it without a check. Shared
    // ownership keeps it alive as long as this adapter.
    explicit IntelligenceMeetingNotes(std::shared_ptr<intelligence::MeetingIntelligenceViewModel> viewModel)
        : m_viewModel(std::move(viewModel))
    {
    }

    void startNewSession() override { m_viewModel->startNewSession(); }

    QCoro::Task<std::vector<std::string>> vocabularyForNextRecording(std::string extraText) override
    {
        auto viewModel = m_viewModel; // kept alive across the wait
        co_return co_await viewModel->vocabularyForNextRecording(std::move(extraText));
    }

    void generateNotes(const transcripts::MeetingTranscriptSnapshot& snapshot, bool automatic,
                       Completion completion) override
    {
        // The completion is moved into the callback, so it does not depend on this call's
        // parameter still existing when the notes arrive. An empty completion is allowed and
        // skipped.
        m_viewModel->generateNotes(snapshot, automatic,
                                   [completion = std::move(completion)](const intelligence::MeetingNotes& notes) {
                                       if (completion)
                                           completion(intelligence::transcriptNotes(notes));
                                   });
    }

    void generateSavedConversationNotes(const transcripts::MeetingTranscriptSnapshot& snapshot,
                                        Completion completion) override
    {
        m_viewModel->generateSavedConversationNotes(
            snapshot, [completion = std::move(completion)](const intelligence::MeetingNotes& notes) {
                if (completion)
                    completion(intelligence::transcriptNotes(notes));
            });
    }

    std::optional<transcripts::TranscriptNotes> currentNotes() const override
    {
        const std::optional<intelligence::MeetingNotes>& notes = m_viewModel->notes();
        if (!notes)
            return std::nullopt;
        return intelligence::transcriptNotes(*notes);
    }

    bool isBusy() const override { return m_viewModel->isBusy(); }

    int automaticQueueCount() const override { return static_cast<int>(m_viewModel->automaticNotesQueue().size()); }
    bool isPreparingAutomaticNotes() const override { return m_viewModel->isPreparingAutomaticNotes(); }

    void setErrorMessage(const std::optional<QString>& message) override
    {
        // nullopt is passed on as nullopt, distinct from an empty message, which arrives as an
        // empty string.
        m_viewModel->setErrorMessage(message ? std::optional<std::string>(message->toStdString()) : std::nullopt);
    }

private:
    std::shared_ptr<intelligence::MeetingIntelligenceViewModel> m_viewModel;
};

} // namespace

std::shared_ptr<MeetingNotesService>
meetingNotesOver(std::shared_ptr<intelligence::MeetingIntelligenceViewModel> viewModel)
{
    return std::make_shared<IntelligenceMeetingNotes>(std::move(viewModel));
}

} // namespace parlune::session
