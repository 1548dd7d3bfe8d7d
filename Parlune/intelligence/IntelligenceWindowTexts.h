#pragma once

// What the Conversation Intelligence window shows, worked out from the notes model's and the
// session's plain state: the provider line and footer of the frame, and every text and button
// state of the Meeting Notes tab. The views only place these.

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/intelligence/MeetingNotes.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

namespace parlune::intelligence {

struct ProviderHelp {
    std::string text;
    bool warning = false; // shown in orange
    bool operator==(const ProviderHelp&) const = default;
};

std::string providerTitle(MeetingIntelligenceProvider provider);
std::string providerButtonTitle(MeetingIntelligenceProvider provider);
ProviderHelp providerHelp(MeetingIntelligenceProvider provider, const std::optional<std::string>& unavailable);
std::string footerText(const std::string& status);
std::string footerButtonTitle(bool isIndexing);

struct NotesTabState {
    bool isRecordingActive = false;
    bool isBusy = false;
    bool isLoaded = true;
    bool isPreparingNotes = false;
    int queuedRecordings = 0;
    bool autoGenerate = false;
    MeetingIntelligenceProvider provider = MeetingIntelligenceProvider::localModel;
    std::optional<std::string> systemModelUnavailable;
    int liveSegments = 0;
    // A saved transcript is selected; whether it was read, its error, its segments and its notes.
    bool savedSelected = false;
    bool savedLoaded = false;
    std::optional<std::string> savedError;
    int savedSegments = 0;
    bool savedHasNotes = false;
    // Otherwise: earlier automatic notes are shown, or the current notes (and whether they are
    // current for the live transcript and context, and whether they are of the live transcript).
    bool earlierShown = false;
    bool hasCurrentNotes = false;
    bool currentNotesAreCurrent = false;
    bool currentNotesMatchLiveTranscript = false;
};

struct NotesTabView {
    enum class Content { savedUnavailable, savedNotes, savedPlaceholder, placeholder, notes };
    Content content = Content::placeholder;
    std::string waitingLine; // empty: no line
    std::string sourceText;
    std::string generateTitle;
    bool generateEnabled = false;
    std::string placeholder; // the description of a placeholder content
    std::string notice;      // empty: no notice
    bool noticeWarning = false;
    bool exportEnabled = false;
};

NotesTabView notesTabView(const NotesTabState& state);
std::string waitingNotesLine(int queued);
std::string exportFailedMessage(const std::string& reason);

// The QML face of the functions above.
class IntelligenceTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString providerTitle(const QString& provider) const;
    Q_INVOKABLE QString providerButtonTitle(const QString& provider) const;
    // {text, warning}; the availability is asked of the model's engine each call.
    Q_INVOKABLE QVariantMap providerHelp(parlune::intelligence::MeetingIntelligenceViewModel* model) const;
    Q_INVOKABLE QString footerText(const QString& status) const;
    Q_INVOKABLE QString footerButtonTitle(bool isIndexing) const;
    // The tab from a map of NotesTabState's field names; the result has NotesTabView's field names,
    // with content as one of "savedUnavailable", "savedNotes", "savedPlaceholder", "placeholder", "notes".
    Q_INVOKABLE QVariantMap notesTab(const QVariantMap& state,
                                     parlune::intelligence::MeetingIntelligenceViewModel* model) const;
    Q_INVOKABLE QString exportFailed(const QString& reason) const;
    // Replaces the clipboard's contents with one plain-text string.
    Q_INVOKABLE void copyToPasteboard(const QString& text) const;
};

} // namespace parlune::intelligence
