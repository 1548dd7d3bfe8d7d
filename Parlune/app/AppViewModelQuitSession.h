#pragma once

// The quit's view of the one AppViewModel. When the view model is gone it reads as idle with
// nothing pending, so the application quits at once.

#include <QPointer>

#include "Parlune/app/QuitController.h"
#include "Parlune/session/AppViewModel.h"

namespace parlune::app {

class AppViewModelQuitSession final : public QuitSession {
public:
    explicit AppViewModelQuitSession(session::AppViewModel& viewModel) : m_viewModel(&viewModel) {}

    bool isStartingRecording() const override { return m_viewModel && m_viewModel->isStartingRecording(); }
    bool isRecording() const override { return m_viewModel && m_viewModel->isRecording(); }
    bool isStoppingRecording() const override { return m_viewModel && m_viewModel->isStoppingRecording(); }
    void stopRecording() override
    {
        if (m_viewModel)
            m_viewModel->stopRecording();
    }
    void saveBeforeQuit() override
    {
        if (m_viewModel)
            m_viewModel->saveTranscriptBeforeQuit();
    }
    std::optional<QString> saveUnsavedTranscripts() override
    {
        if (!m_viewModel || !m_viewModel->hasUnsavedTranscripts())
            return std::nullopt;
        const QString error = m_viewModel->saveUnsavedTranscripts();
        return error.isEmpty() ? std::nullopt : std::optional(error);
    }
    int pendingAutomaticNotesCount() const override
    {
        return m_viewModel ? m_viewModel->pendingAutomaticNotesCount() : 0;
    }

private:
    QPointer<session::AppViewModel> m_viewModel;
};

} // namespace parlune::app
