#pragma once

// What the quick-start guide shows, computed from the session's view model, its access model and
// the settings: the header, the three step cards, the engine choice and preparation of the first
// card, the access buttons, the recording buttons and live caption of the last card, and the
// consent card. The guide's actions go through here to the view model and the application; the
// views only bind to these.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include "Parlune/session/AppViewModel.h"
#include "Parlune/windows/common/Navigator.h"
#include "Parlune/windows/quickstart/SetupConsentCard.h"

namespace parlune::setup {
class SetupMetrics;
} // namespace parlune::setup

namespace parlune::windows::quickstart {

class QuickStartPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(parlune::windows::common::Navigator* navigator READ navigator WRITE setNavigator NOTIFY changed)
    // The frame: header texts, the step cards and the footer.
    Q_PROPERTY(QString currentStep READ currentStep NOTIFY changed)
    Q_PROPERTY(bool isComplete READ isComplete NOTIFY changed)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString closeTitle READ closeTitle NOTIFY changed)
    // Where Parlune lives on this desktop: its tray icon, or its own window without a tray.
    Q_PROPERTY(QString placementText READ placementText NOTIFY changed)
    // Each card: {step, number, title, done, showsContent, accessibleName}, in order.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    // The card scrolled to the top, by its step; empty while the guide is on its first step.
    Q_PROPERTY(QString scrollTarget READ scrollTarget NOTIFY changed)
    Q_PROPERTY(bool showsAtStartup READ showsAtStartup WRITE setShowsAtStartup NOTIFY changed)
    // Engine and models.
    // Each option: {engine, name, requirement, description, selected, available, enabled,
    // accessibleValue, accessibleHint, accessibleId}; on-device first.
    Q_PROPERTY(QVariantList engineOptions READ engineOptions NOTIFY changed)
    Q_PROPERTY(bool usesOpenAIRoute READ usesOpenAIRoute NOTIFY changed)
    Q_PROPERTY(QString selectedRouteName READ selectedRouteName NOTIFY changed)
    Q_PROPERTY(bool usesOnDeviceSpeech READ usesOnDeviceSpeech NOTIFY changed)
    Q_PROPERTY(bool needsLocalModels READ needsLocalModels NOTIFY changed)
    Q_PROPERTY(bool showsLanguagePicker READ showsLanguagePicker NOTIFY changed)
    Q_PROPERTY(QString preparationError READ preparationError NOTIFY changed)
    Q_PROPERTY(bool showsPrepareButton READ showsPrepareButton NOTIFY changed)
    Q_PROPERTY(QString prepareTitle READ prepareTitle NOTIFY changed)
    Q_PROPERTY(bool prepareEnabled READ prepareEnabled NOTIFY changed)
    // Access.
    Q_PROPERTY(QString permissionMessage READ permissionMessage NOTIFY changed)
    Q_PROPERTY(bool showsRequestButton READ showsRequestButton NOTIFY changed)
    Q_PROPERTY(bool showsSettingsButton READ showsSettingsButton NOTIFY changed)
    Q_PROPERTY(QString requestTitle READ requestTitle NOTIFY changed)
    Q_PROPERTY(bool requestEnabled READ requestEnabled NOTIFY changed)
    Q_PROPERTY(bool showsQuitButton READ showsQuitButton NOTIFY changed)
    Q_PROPERTY(bool quitEnabled READ quitEnabled NOTIFY changed)
    // The first caption.
    Q_PROPERTY(QString recordTitle READ recordTitle NOTIFY changed)
    Q_PROPERTY(bool recordEnabled READ recordEnabled NOTIFY changed)
    Q_PROPERTY(QString overlayTitle READ overlayTitle NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY liveChanged)
    Q_PROPERTY(bool showsCaptionBox READ showsCaptionBox NOTIFY liveChanged)
    Q_PROPERTY(QString captionText READ captionText NOTIFY liveChanged)
    // Consent: null when the session reports setup events to something other than the reporter.
    Q_PROPERTY(parlune::windows::quickstart::SetupConsentCard* consentCard READ consentCard NOTIFY changed)

public:
    explicit QuickStartPresenter(QObject* parent = nullptr);
    ~QuickStartPresenter() override;

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);
    common::Navigator* navigator() const { return m_navigator; }
    void setNavigator(common::Navigator* navigator);
    // Whether the on-device recognizer has a model installed; the package's model folder by default.
    void setOnDeviceAvailable(std::function<bool()> available);

    session::AppViewModel::QuickStartStep step() const;
    QString currentStep() const;
    bool isComplete() const;
    bool isBusy() const;
    QString headline() const;
    QString closeTitle() const;
    QString placementText() const;
    QVariantList cards() const;
    QString scrollTarget() const;
    bool showsAtStartup() const;
    void setShowsAtStartup(bool value);

    QVariantList engineOptions() const;
    bool usesOpenAIRoute() const;
    QString selectedRouteName() const;
    bool usesOnDeviceSpeech() const;
    bool needsLocalModels() const;
    bool showsLanguagePicker() const;
    QString preparationError() const;
    bool showsPrepareButton() const;
    QString prepareTitle() const;
    bool prepareEnabled() const;

    QString permissionMessage() const;
    bool showsRequestButton() const;
    bool showsSettingsButton() const;
    QString requestTitle() const;
    bool requestEnabled() const;
    bool showsQuitButton() const;
    bool quitEnabled() const;

    QString recordTitle() const;
    bool recordEnabled() const;
    QString overlayTitle() const;
    QString statusMessage() const;
    bool showsCaptionBox() const;
    QString captionText() const;

    windows::quickstart::SetupConsentCard* consentCard() const { return m_consentCard.get(); }

    // The guide came on screen: access is read again and the setup events of an opened guide go out.
    Q_INVOKABLE void appeared();
    // An engine option by its engine tag; refused while switching is locked.
    Q_INVOKABLE void selectEngine(const QString& engine);
    // Starts the preparation of what the selections need; it runs on by itself.
    Q_INVOKABLE void prepareSelectedModels();
    Q_INVOKABLE void requestAccess();
    Q_INVOKABLE void openAccessSettings();
    // Remembers to show the guide at the next launch, then asks the application to quit.
    Q_INVOKABLE void quitForPermission();
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void toggleOverlay();
    // Sets the settings tab, opens the settings window, and raises it again a moment later so it
    // ends in front of the guide.
    Q_INVOKABLE void openSettingsTab(const QString& tab);
    Q_INVOKABLE void openHistory();

    static constexpr int settingsRaiseDelayMs = 150;

signals:
    void changed();
    // The texts that change many times a second (captions, status lines); every
    // `changed` is one too. Kept apart so that the cards and options are not rebuilt for each caption.
    void liveChanged();

private:
    bool accessUsable() const;
    void accessChanged();

    QPointer<session::AppViewModel> m_model;
    QPointer<common::Navigator> m_navigator;
    std::function<bool()> m_onDeviceAvailable;
    bool m_onDeviceModelInstalled = false; // read when the model or the check is set and when the guide appears
    std::shared_ptr<setup::SetupMetrics> m_metrics;
    std::unique_ptr<windows::quickstart::SetupConsentCard> m_consentCard;
    bool m_accessWasUsable = false;
};

} // namespace parlune::windows::quickstart
