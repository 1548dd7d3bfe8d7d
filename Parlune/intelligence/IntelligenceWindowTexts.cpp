/*
 * Turns plain state into the wording and button states shown to the user. The free functions make
 * the decisions on std types and the state structs; the IntelligenceTexts methods convert Qt
 * values, call them and convert the result back. For the notes tab, notesTab fills a NotesTabState
 * partly from the caller's map and partly from the model, and notesTabView reduces it to a
 * NotesTabView by a fixed precedence. Nothing is kept between calls, so a change of wording or
 * precedence belongs in the free functions.
 */
#include "Parlune/intelligence/IntelligenceWindowTexts.h"

#include "Parlune/captions/DesktopActions.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"

namespace parlune::intelligence {

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A raw value that names no provider falls back to the system model, so an unknown string from QML
// still gets a title instead of an error.
MeetingIntelligenceProvider providerOf(const QString& raw)
{
    return providerFromRawValue(raw.toStdString()).value_or(MeetingIntelligenceProvider::systemModel);
}

// The unavailability message counts only while the system model is the chosen provider. With the
// local model selected, the same message must not disable Generate.
bool blockedByAvailability(const NotesTabState& s)
{
    return s.provider == MeetingIntelligenceProvider::systemModel && s.systemModelUnavailable.has_value();
}

// The first match wins: work under way is described before the queue, and the queue before the
// setting. With isPreparingNotes true and two recordings queued this returns the "Creating" text,
// while waitingLine still reports the two.
std::string placeholderDescription(const NotesTabState& s)
{
    if (s.isPreparingNotes)
        return "Creating meeting notes on this computer, with decisions, agreed tasks, open questions, and suggested "
               "follow-ups.";
    if (s.queuedRecordings > 0)
        return "Meeting notes will be generated when the current local operation finishes.";
    if (s.autoGenerate)
        return "After Stop Recording, Parlune automatically summarizes the finalized transcript with decisions, "
               "agreed tasks, open questions, and suggested follow-ups using your selected on-device provider.";
    return "After a recording, choose Generate Notes for a local summary with decisions, agreed tasks, open "
           "questions, and suggested follow-ups.";
}

// These strings are the values the header promises to QML, so renaming an enumerator must not
// change them. With no default label, a compiler that checks enum switches can point out a new
// enumerator; left unhandled, it would be reported as "notes".
const char* contentName(NotesTabView::Content c)
{
    switch (c) {
    case NotesTabView::Content::savedUnavailable: return "savedUnavailable";
    case NotesTabView::Content::savedNotes: return "savedNotes";
    case NotesTabView::Content::savedPlaceholder: return "savedPlaceholder";
    case NotesTabView::Content::placeholder: return "placeholder";
    case NotesTabView::Content::notes: break;
    }
    return "notes";
}

} // namespace

std::string providerTitle(MeetingIntelligenceProvider provider)
{
    return std::string(displayName(provider));
}

std::string providerButtonTitle(MeetingIntelligenceProvider provider)
{
    return provider == MeetingIntelligenceProvider::systemModel ? "Check Availability" : "Prepare Model";
}

// The message is looked at only for the system model and is then shown word for word with the
// warning flag set. The local model's text never carries a warning.
ProviderHelp providerHelp(MeetingIntelligenceProvider provider, const std::optional<std::string>& unavailable)
{
    if (provider == MeetingIntelligenceProvider::localModel)
        return {"Qwen3.5 4B downloads on first use (about 3.1 GB), then runs locally.", false};
    if (unavailable)
        return {*unavailable, true};
    return {"Uses the operating system’s own language model. Language support depends on the operating system.", false};
}

std::string footerText(const std::string& status)
{
    return status.empty() ? "Folder content and meeting notes are processed on this computer." : status;
}

std::string footerButtonTitle(bool isIndexing)
{
    return isIndexing ? "Pause" : "Cancel";
}

// Zero or a negative count gives an empty string, which NotesTabView defines as no line. One has
// its own singular sentence; 3 gives "3 completed meetings are waiting for notes."
std::string waitingNotesLine(int queued)
{
    if (queued <= 0)
        return {};
    if (queued == 1)
        return "1 completed meeting is waiting for notes. The current local operation will finish first.";
    return std::to_string(queued) +
           " completed meetings are waiting for notes. The current local operation will finish first.";
}

std::string exportFailedMessage(const std::string& reason)
{
    return "Export failed: " + reason;
}

NotesTabView notesTabView(const NotesTabState& s)
{
    NotesTabView v;
    v.waitingLine = waitingNotesLine(s.queuedRecordings);

    // A selected saved transcript decides alone: earlier and current notes are ignored while
    // savedSelected is set.
    const bool hasVisibleNotes = s.savedSelected ? s.savedHasNotes : (s.earlierShown || s.hasCurrentNotes);
    // Earlier notes block generation even when live segments exist: earlierShown with 12 live
    // segments gives false. A saved transcript must have been read and hold at least one segment.
    const bool canGenerate =
        s.savedSelected ? (s.savedLoaded && s.savedSegments > 0) : (!s.earlierShown && s.liveSegments > 0);
    v.generateTitle = hasVisibleNotes ? "Regenerate" : "Generate Notes";
    v.generateEnabled = !s.isRecordingActive && !s.isBusy && s.isLoaded && canGenerate && !blockedByAvailability(s);

    // Recording comes first because it disables generation whatever is selected. The other
    // branches follow the order of canGenerate, saved before earlier before live, so the sentence
    // names the source that would be used.
    if (s.isRecordingActive)
        v.sourceText = "Stop recording to summarize the completed conversation.";
    else if (s.savedSelected)
        v.sourceText = "Uses the saved original transcript. Notes are saved with this conversation in History.";
    else if (s.earlierShown)
        v.sourceText = "To regenerate, select this conversation’s saved transcript above.";
    else if (s.liveSegments > 0)
        v.sourceText = "Uses the original finalized transcript, with selected folders as background context.";
    else
        v.sourceText = "Select a saved conversation above, or record a new conversation.";

    if (s.savedSelected) {
        // An error wins over savedHasNotes, so a transcript that could not be read does not show
        // notes.
        if (s.savedError) {
            v.content = NotesTabView::Content::savedUnavailable;
            v.placeholder = *s.savedError;
        } else if (s.savedHasNotes) {
            v.content = NotesTabView::Content::savedNotes;
        } else {
            v.content = NotesTabView::Content::savedPlaceholder;
            v.placeholder = s.isPreparingNotes ? "Creating meeting notes on this computer. You can keep using Parlune "
                                                 "while they are prepared."
                                               : "Choose Generate Notes to summarize this saved conversation on "
                                                 "this computer.";
        }
        // Returning here leaves notice empty and exportEnabled false for every saved conversation.
        return v;
    }
    if (!s.earlierShown && !s.hasCurrentNotes) {
        v.content = NotesTabView::Content::placeholder;
        v.placeholder = placeholderDescription(s);
        return v;
    }
    v.content = NotesTabView::Content::notes;
    if (s.earlierShown) {
        v.notice = "Earlier conversation · These notes remain available for copying while Parlune is open.";
    } else if (!s.currentNotesAreCurrent) {
        v.notice = "The transcript or selected context has changed. Regenerate to include the latest information.";
        v.noticeWarning = true;
    }
    // Export asks whether the notes belong to the live transcript, not whether they are current.
    // If only the selected folders changed, the regenerate warning appears and export stays
    // enabled.
    v.exportEnabled = !s.earlierShown && !s.isRecordingActive && s.currentNotesMatchLiveTranscript;
    return v;
}

QString IntelligenceTexts::providerTitle(const QString& provider) const
{
    // The namespace qualifier is needed: inside the class, lookup of providerTitle would stop at
    // this member. The same holds for the other methods that share a name with a free function.
    return q(intelligence::providerTitle(providerOf(provider)));
}

QString IntelligenceTexts::providerButtonTitle(const QString& provider) const
{
    return q(intelligence::providerButtonTitle(providerOf(provider)));
}

// A null model gives an empty map, so the caller then finds neither the text nor the warning key.
QVariantMap IntelligenceTexts::providerHelp(MeetingIntelligenceViewModel* model) const
{
    if (!model)
        return {};
    const ProviderHelp help =
        intelligence::providerHelp(model->provider(), model->engine().systemModelUnavailableMessage());
    return {{QStringLiteral("text"), q(help.text)}, {QStringLiteral("warning"), help.warning}};
}

QString IntelligenceTexts::footerText(const QString& status) const
{
    return q(intelligence::footerText(status.toStdString()));
}

QString IntelligenceTexts::footerButtonTitle(bool isIndexing) const
{
    return q(intelligence::footerButtonTitle(isIndexing));
}

// Model values are read in C++, which a QML binding does not track, so the calling expression must
// itself read something that changes when they do. Without a model the NotesTabState defaults
// stand: not busy, loaded, no queue, and the local provider, which availability cannot block.
QVariantMap IntelligenceTexts::notesTab(const QVariantMap& m, MeetingIntelligenceViewModel* model) const
{
    NotesTabState s;
    // A missing key yields an invalid QVariant, so flags read as false and numbers as 0. A
    // misspelt key therefore passes silently.
    auto flag = [&m](const char* key) { return m.value(QLatin1String(key)).toBool(); };
    auto number = [&m](const char* key) { return m.value(QLatin1String(key)).toInt(); };
    s.isRecordingActive = flag("isRecordingActive");
    s.autoGenerate = flag("autoGenerate");
    s.liveSegments = number("liveSegments");
    s.savedSelected = flag("savedSelected");
    s.savedLoaded = flag("savedLoaded");
    // Only a missing or null entry means no error. An empty but non-null string still counts as
    // one and selects savedUnavailable.
    if (const QVariant e = m.value(QStringLiteral("savedError")); e.isValid() && !e.isNull())
        s.savedError = e.toString().toStdString();
    s.savedSegments = number("savedSegments");
    s.savedHasNotes = flag("savedHasNotes");
    s.earlierShown = flag("earlierShown");
    s.hasCurrentNotes = flag("hasCurrentNotes");
    s.currentNotesAreCurrent = flag("currentNotesAreCurrent");
    s.currentNotesMatchLiveTranscript = flag("currentNotesMatchLiveTranscript");
    if (model) {
        s.isBusy = model->isBusy();
        s.isLoaded = model->isLoaded();
        s.isPreparingNotes = model->isPreparingNotes();
        s.queuedRecordings = static_cast<int>(model->automaticNotesQueue().size());
        s.provider = model->provider();
        s.systemModelUnavailable = model->engine().systemModelUnavailableMessage();
    }
    const NotesTabView v = notesTabView(s);
    return {{QStringLiteral("content"), QString::fromLatin1(contentName(v.content))},
            {QStringLiteral("waitingLine"), q(v.waitingLine)},
            {QStringLiteral("sourceText"), q(v.sourceText)},
            {QStringLiteral("generateTitle"), q(v.generateTitle)},
            {QStringLiteral("generateEnabled"), v.generateEnabled},
            {QStringLiteral("placeholder"), q(v.placeholder)},
            {QStringLiteral("notice"), q(v.notice)},
            {QStringLiteral("noticeWarning"), v.noticeWarning},
            {QStringLiteral("exportEnabled"), v.exportEnabled}};
}

QString IntelligenceTexts::exportFailed(const QString& reason) const
{
    return q(exportFailedMessage(reason.toStdString()));
}

void IntelligenceTexts::copyToPasteboard(const QString& text) const
{
    captions::desktop::copyToClipboard(text);
}

} // namespace parlune::intelligence
