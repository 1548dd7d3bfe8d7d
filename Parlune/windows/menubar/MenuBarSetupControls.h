#pragma once

// The upper half of the menu-bar window, where a recording is prepared: the capture-permission
// card, the mode picker, the translation card, the engine card, the on-device speech setup and the
// local-model card. Every visibility, enabled state and text is computed here from the session's
// view model; the window binds to them and calls the operations below. All pickers and the
// preparation buttons are locked while the session is busy (starting, recording, stopping, loading
// local models or preparing on-device speech); the view model refuses setting changes then anyway.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "Parlune/session/AppViewModel.h"

namespace parlune::windows::menubar {

// The picker row's text of a caption mode: "Live", "Accurate", "Translate".
QString transcriptionModeMenuLabel(TranscriptionMode mode);
// The translation methods offered for a language pair: only "Off" when both sides name the same
// language, otherwise every method but "Off".
std::vector<TranslationMethod> translationMethodChoices(const QString& sourceLanguage, const QString& targetLanguage);
// The name a language code is shown by in the language summary.
QString languageDisplayName(const session::AppViewModel& model, const QString& code);
// What the engine that will really run does, in one or two sentences.
QString transcriptionEngineDescription(TranscriptionEngine engine);

class MenuBarSetupControls : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // Permission card.
    Q_PROPERTY(bool showsPermissionCard READ showsPermissionCard NOTIFY changed)
    Q_PROPERTY(QString permissionMessage READ permissionMessage NOTIFY changed)
    Q_PROPERTY(bool showsContinueGuidedSetup READ showsContinueGuidedSetup NOTIFY changed)
    Q_PROPERTY(QString requestAccessTitle READ requestAccessTitle NOTIFY changed)
    Q_PROPERTY(bool requestAccessEnabled READ requestAccessEnabled NOTIFY changed)
    // Mode picker: each row {label, mode}, in the modes' order.
    Q_PROPERTY(QVariantList modeRows READ modeRows CONSTANT)
    Q_PROPERTY(int modeIndex READ modeIndex NOTIFY changed)
    // Translation card: each method row {label, method}.
    Q_PROPERTY(bool showsTranslationCard READ showsTranslationCard NOTIFY changed)
    Q_PROPERTY(QVariantList methodRows READ methodRows NOTIFY changed)
    Q_PROPERTY(int methodIndex READ methodIndex NOTIFY changed)
    Q_PROPERTY(QString languageSummary READ languageSummary NOTIFY changed)
    Q_PROPERTY(bool showsCloudSettings READ showsCloudSettings NOTIFY changed)
    // Engine card.
    Q_PROPERTY(bool showsEngineCard READ showsEngineCard NOTIFY changed)
    Q_PROPERTY(bool engineLocalOnly READ engineLocalOnly NOTIFY changed)
    Q_PROPERTY(QString engineDescription READ engineDescription NOTIFY changed)
    // On-device speech setup.
    Q_PROPERTY(bool showsOnDeviceSetup READ showsOnDeviceSetup NOTIFY changed)
    // Local-model card; the error is empty while there is none.
    Q_PROPERTY(bool showsLocalModelCard READ showsLocalModelCard NOTIFY changed)
    Q_PROPERTY(QString localModelError READ localModelError NOTIFY changed)

public:
    explicit MenuBarSetupControls(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);

    bool busy() const;
    bool showsPermissionCard() const;
    QString permissionMessage() const;
    bool showsContinueGuidedSetup() const;
    QString requestAccessTitle() const;
    bool requestAccessEnabled() const;
    QVariantList modeRows() const;
    int modeIndex() const;
    bool showsTranslationCard() const;
    std::vector<TranslationMethod> methods() const;
    QVariantList methodRows() const;
    int methodIndex() const;
    QString languageSummary() const;
    bool showsCloudSettings() const;
    bool showsEngineCard() const;
    bool engineLocalOnly() const;
    QString engineDescription() const;
    bool showsOnDeviceSetup() const;
    bool showsLocalModelCard() const;
    QString localModelError() const;

    // The pickers' choices by row; the view model ignores them unless it is idle.
    Q_INVOKABLE void selectMode(int row);
    Q_INVOKABLE void selectMethod(int row);
    // Start the view model's operation; its fields report progress and outcome.
    Q_INVOKABLE void requestAccess();
    Q_INVOKABLE void prepareLocalModels();

signals:
    void changed();

private:
    QPointer<session::AppViewModel> m_model;
};

} // namespace parlune::windows::menubar
