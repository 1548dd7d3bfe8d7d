#pragma once

// What the translation method picker, the two language pickers and the on-device translation setup
// controls show, computed from the session's view model: the method rows, the source and target
// options and selections, the lock while a recording or a preparation is under way, the manager's
// status line and the prepare action. Every change goes through the view model's setters, so the
// rules about when a setting may change stay there; the views only bind to these.

#include <QObject>
#include <QQmlParserStatus>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "Parlune/session/AppViewModel.h"
#include "core/Cancellation.h"

namespace parlune::speech {
class OnDeviceTranslationManager;
}

namespace parlune::windows::common {

struct LanguageOption {
    QString code; // stored in the preference and passed to the engines
    QString name; // shown in the menu
    bool operator==(const LanguageOption&) const = default;
};

// "auto" first, then the others by name in the current locale's collation for people: digits by
// value, case ignored.
void sortLanguageOptions(std::vector<LanguageOption>& options);
// The current locale's name of a language code; the code in upper case when the locale has none.
QString localizedLanguageName(const QString& code);

// The methods the picker offers in a mode for a pair of stored languages, in order.
std::vector<TranslationMethod> availableTranslationMethods(TranscriptionMode mode, const QString& source,
                                                           const QString& target);
QString translationMethodMenuLabel(TranslationMethod method);

// The same lock as the engine picker's.
bool isTranslationSelectionLocked(const session::AppViewModel& model);

class TranslationSettingsSelection : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    // The work the hosting control does while shown; rerun when its key changes.
    Q_PROPERTY(Task task READ task WRITE setTask NOTIFY taskChanged)
    // Whether the hosting control is shown; hiding it cancels its work.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY taskChanged)
    // Each row: {label, tag}.
    Q_PROPERTY(QVariantList methodRows READ methodRows NOTIFY changed)
    Q_PROPERTY(int methodIndex READ methodIndex NOTIFY changed)
    // Each row: {code, name}; the source rows end with the stored code's own row when no option has it.
    Q_PROPERTY(QVariantList sourceRows READ sourceRows NOTIFY changed)
    Q_PROPERTY(int sourceIndex READ sourceIndex NOTIFY changed)
    Q_PROPERTY(QVariantList targetRows READ targetRows CONSTANT)
    Q_PROPERTY(int targetIndex READ targetIndex NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    // The on-device translation manager's status line; empty when there is nothing to say.
    Q_PROPERTY(QString languageStatus READ languageStatus NOTIFY changed)

public:
    enum class Task {
        NoTask,
        // The source picker: refreshes the on-device recognizer's report while it is in use.
        SpokenLanguageStatus,
        // The setup controls: checks whether the chosen pair can be translated here.
        TranslationAvailability,
    };
    Q_ENUM(Task)

    static constexpr const char* unsupportedSuffix = " — unsupported by this engine";

    explicit TranslationSettingsSelection(QObject* parent = nullptr);
    ~TranslationSettingsSelection() override;

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);
    Task task() const { return m_task; }
    void setTask(Task task);
    bool active() const { return m_active; }
    void setActive(bool active);

    std::vector<TranslationMethod> methods() const;
    QVariantList methodRows() const;
    int methodIndex() const;
    std::vector<LanguageOption> sourceLanguageOptions() const;
    QString sourceSelectionValue() const;
    QVariantList sourceRows() const;
    int sourceIndex() const;
    QVariantList targetRows() const;
    int targetIndex() const;
    bool locked() const;
    QString languageStatus() const;

    // The keys whose change reruns the tasks.
    QString spokenLanguageTaskKey() const;
    QString availabilityTaskKey() const;

    Q_INVOKABLE void chooseMethod(const QString& tag);
    Q_INVOKABLE void chooseSourceLanguage(const QString& code);
    Q_INVOKABLE void chooseTargetLanguage(const QString& code);
    // Hands the pair to the manager, whose translation task then prepares it; does nothing while locked.
    Q_INVOKABLE void prepareTranslationLanguages();

    void classBegin() override { m_completed = false; }
    void componentComplete() override;

signals:
    void changed();
    void taskChanged();

private:
    speech::OnDeviceTranslationManager* manager() const;
    void followTask();
    void runTask();
    void cancelTask();
    QString currentTaskKey() const;

    QPointer<session::AppViewModel> m_model;
    Task m_task = Task::NoTask;
    bool m_completed = true; // false while QML sets the properties
    bool m_active = true;
    std::optional<QString> m_runningKey; // the key the running task was started for
    bool m_runQueued = false;
    CancellationToken m_cancellation;
};

} // namespace parlune::windows::common
