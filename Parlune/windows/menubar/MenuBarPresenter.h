#pragma once

// What the menu-bar window shows, computed from the session's view model: the transcript panel's
// title, count and newest rows, the record button, the audio level meter and the audio diagnostic
// row, and the pending-notes link. The window binds to these and calls the view model's operations.

#include <QColor>
#include <QList>
#include <QObject>
#include <QVariant>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/AppViewModel.h"

namespace parlune::windows::menubar {

// The transcript panel's title for the chosen mode, translation method and selected engine.
QString transcriptPanelTitle(TranscriptionMode mode, TranslationMethod method, TranscriptionEngine engine);

// The level meter's fill: its colour name ("red", "yellow", "green") and its width in a track of
// `available` width. Levels saturate at 0.1; negative or not-a-number levels draw nothing.
QString audioLevelColor(float level);
double audioLevelFillWidth(float level, double available);

class MenuBarPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    // The application's AppSettings, for the caption views and the appearance button.
    Q_PROPERTY(QObject* settings READ settings NOTIFY changed)
    // The window's colour scheme: the caption appearance, or the surrounding one for `system`.
    Q_PROPERTY(bool surroundingDark READ surroundingDark WRITE setSurroundingDark NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor panelBackground READ panelBackground NOTIFY changed)
    Q_PROPERTY(QColor panelBorder READ panelBorder NOTIFY changed)
    Q_PROPERTY(QColor panelTitleColor READ panelTitleColor NOTIFY changed)
    Q_PROPERTY(bool speakerSpaceReserved READ speakerSpaceReserved NOTIFY changed)
    Q_PROPERTY(QString transcriptTitle READ transcriptTitle NOTIFY changed)
    // Empty while no caption exists.
    Q_PROPERTY(QString segmentCountText READ segmentCountText NOTIFY changed)
    // The newest five captions, newest first.
    Q_PROPERTY(QVariantList recentTranscriptions READ recentTranscriptionValues NOTIFY changed)
    Q_PROPERTY(QString emptyTranscriptText READ emptyTranscriptText NOTIFY changed)
    // Record button: its look and a title.
    Q_PROPERTY(RecordLook recordLook READ recordLook NOTIFY changed)
    Q_PROPERTY(QString recordTitle READ recordTitle NOTIFY changed)
    Q_PROPERTY(bool recordEnabled READ recordEnabled NOTIFY changed)
    Q_PROPERTY(bool showsAudioLevel READ showsAudioLevel NOTIFY changed)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(bool showsDiagnosticRow READ showsDiagnosticRow NOTIFY diagnosticChanged)
    Q_PROPERTY(bool saveDiagnosticEnabled READ saveDiagnosticEnabled NOTIFY diagnosticChanged)
    Q_PROPERTY(QString saveDiagnosticTitle READ saveDiagnosticTitle NOTIFY changed)
    Q_PROPERTY(bool showsRevealDiagnostic READ showsRevealDiagnostic NOTIFY changed)
    Q_PROPERTY(QString diagnosticCaption READ diagnosticCaption NOTIFY changed)
    Q_PROPERTY(int pendingNotesCount READ pendingNotesCount NOTIFY diagnosticChanged)
    // The notes model whose enabled context folders are counted beside Add Context; may be null.
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence READ meetingIntelligence WRITE
                   setMeetingIntelligence NOTIFY contextsChanged)
    // 0 hides the number.
    Q_PROPERTY(int enabledContextCount READ enabledContextCount NOTIFY contextsChanged)

public:
    // Idle offers a start, Recording a stop; Busy while a recording starts or stops.
    enum class RecordLook { Idle, Recording, Busy };
    Q_ENUM(RecordLook)

    explicit MenuBarPresenter(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);

    QObject* settings() const;
    bool surroundingDark() const { return m_surroundingDark; }
    void setSurroundingDark(bool value);
    bool dark() const;
    QColor panelBackground() const;
    QColor panelBorder() const;
    QColor panelTitleColor() const;
    bool speakerSpaceReserved() const;
    QString transcriptTitle() const;
    QString segmentCountText() const;
    QList<QObject*> recentTranscriptions() const;
    QVariantList recentTranscriptionValues() const; // the same rows, as QML lists them
    QString emptyTranscriptText() const;
    RecordLook recordLook() const;
    QString recordTitle() const;
    bool recordEnabled() const;
    bool showsAudioLevel() const;
    float audioLevel() const { return m_audioLevel; }
    double bufferedDiagnosticSeconds() const { return m_bufferedSeconds; }
    bool showsDiagnosticRow() const;
    bool saveDiagnosticEnabled() const;
    QString saveDiagnosticTitle() const;
    bool showsRevealDiagnostic() const;
    QString diagnosticCaption() const;
    int pendingNotesCount() const { return m_pendingNotes; }
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const { return m_intelligence; }
    void setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* model);
    int enabledContextCount() const;

    // Each time the window is shown: the capture access is checked again and the context library
    // loaded, so the card and the folder count are current.
    Q_INVOKABLE void windowShown();

    // Reads the capture's level, its buffered diagnostic audio and the notes queue; the window
    // does so several times a second while it is shown.
    Q_INVOKABLE void sample();

signals:
    void changed();
    void audioLevelChanged();
    void diagnosticChanged();
    void contextsChanged();

private:
    QPointer<session::AppViewModel> m_model;
    QPointer<intelligence::MeetingIntelligenceViewModel> m_intelligence;
    QTimer m_sampling;
    float m_audioLevel = 0;
    double m_bufferedSeconds = 0;
    int m_pendingNotes = 0;
    bool m_surroundingDark = false;
};

// The level meter's fill for QML.
class AudioLevelFill : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(float level MEMBER m_level NOTIFY changed)
    Q_PROPERTY(double available MEMBER m_available NOTIFY changed)
    Q_PROPERTY(double width READ width NOTIFY changed)
    Q_PROPERTY(QString color READ color NOTIFY changed)

public:
    using QObject::QObject;
    double width() const { return audioLevelFillWidth(m_level, m_available); }
    QString color() const { return audioLevelColor(m_level); }

signals:
    void changed();

private:
    float m_level = 0;
    double m_available = 0;
};

} // namespace parlune::windows::menubar
