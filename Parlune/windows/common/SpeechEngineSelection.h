#pragma once

// What the engine picker and the on-device speech setup view show, computed from the session's
// view model: the engine rows and the picker's value, the lock while a recording or a preparation
// is under way, and the on-device recognizer's notice, status, progress, error and prepare button.
// Both change the view model only through its operations; the views only bind to these.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Parlune/session/AppViewModel.h"

namespace parlune::windows::common {

// True while a recording starts, runs or stops, or local models or the on-device model are prepared.
bool isEngineSwitchLocked(const session::AppViewModel& model);

class SpeechEngineSelection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(bool localOnly READ localOnly WRITE setLocalOnly NOTIFY changed)
    // Each row: {label, tag}, in the picker's order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // Every engine as {label, tag}, named without its recognizer, whatever the session: the settings
    // window's engine menu.
    Q_PROPERTY(QVariantList engineRows READ engineRows CONSTANT)
    Q_PROPERTY(QString currentTag READ currentTag NOTIFY changed)
    // The row of currentTag, or -1 when no row is the engine in use.
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    // Shown below the picker while realtime translation is chosen; empty otherwise.
    Q_PROPERTY(QString realtimeCaption READ realtimeCaption NOTIFY changed)

public:
    static constexpr const char* realtimeRouteTag = "openAIRealtimeRoute";

    explicit SpeechEngineSelection(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);
    bool localOnly() const { return m_localOnly; }
    void setLocalOnly(bool value);

    QVariantList rows() const;
    static QVariantList engineRows();
    QString currentTag() const;
    int currentIndex() const;
    bool locked() const;
    QString realtimeCaption() const;

    // The picker's choice by tag; a tag that names no engine does nothing.
    Q_INVOKABLE void selectTag(const QString& tag);
    // The one way the picker and the quick-start rows change the engine.
    void selectSpeechEngine(TranscriptionEngine engine);

signals:
    void changed();

private:
    QPointer<session::AppViewModel> m_model;
    bool m_localOnly = false;
};

class OnDeviceSpeechSetup : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    // Empty when nothing is to be said about availability.
    Q_PROPERTY(QString availabilityNotice READ availabilityNotice NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
    Q_PROPERTY(bool progressIndeterminate READ progressIndeterminate NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString prepareTitle READ prepareTitle NOTIFY changed)
    Q_PROPERTY(bool prepareEnabled READ prepareEnabled NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(QString languageCaption READ languageCaption CONSTANT)
    Q_PROPERTY(QString scopeCaption READ scopeCaption CONSTANT)

public:
    explicit OnDeviceSpeechSetup(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);

    QString availabilityNotice() const;
    QString statusText() const;
    bool showsProgress() const;
    bool progressIndeterminate() const;
    double progressValue() const;
    QString errorText() const;
    QString prepareTitle() const;
    bool prepareEnabled() const;
    QString languageCaption() const;
    QString scopeCaption() const;
    bool locked() const { return m_model && isEngineSwitchLocked(*m_model); }

    // Starts the preparation; it runs on after the view goes away.
    Q_INVOKABLE void prepare();

signals:
    void changed();

private:
    QPointer<session::AppViewModel> m_model;
};

} // namespace parlune::windows::common
