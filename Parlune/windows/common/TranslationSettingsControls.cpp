/*
 * Supplies the translation controls with their methods, languages and current choices, and runs
 * the status check that belongs to the view showing them. Rows and indexes are computed from the
 * view model at each call, so they follow its changed signals without a copy to keep in step. The
 * check goes from followTask, which stops it at once or queues a start, to runTask, which starts
 * it unless the same key was already handled. cancelTask ends a check and forgets its key; it runs
 * before the model or the task is replaced and on destruction.
 */
#include "Parlune/windows/common/TranslationSettingsControls.h"
#include "core/PropertyUpdate.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/SettingsTypes.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"

namespace parlune::windows::common {

using session::AppViewModel;

namespace {

const QString automatic = QStringLiteral("auto");

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::vector<LanguageOption> optionsOf(std::span<const SupportedLanguage> table)
{
    std::vector<LanguageOption> options;
    options.reserve(table.size());
    for (const SupportedLanguage& row : table)
        options.push_back({qs(row.code), qs(row.name)});
    return options;
}

// Empty when the identifier has no known code. Two empty optionals compare equal, so callers must
// test for a value before taking equal results as the same language.
std::optional<QString> normalized(const QString& identifier)
{
    const auto code = normalizedLanguageCode(identifier.toStdString());
    return code ? std::optional<QString>(QString::fromStdString(*code)) : std::nullopt;
}

icu::Locale collationLocale()
{
    // The C locale maps to en_US_POSIX, whose collation orders by code point; people expect the root order.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX")
        locale = icu::Locale::getRoot();
    return locale;
}

QVariantList languageRows(const std::vector<LanguageOption>& options)
{
    QVariantList rows;
    for (const LanguageOption& option : options)
        rows.append(QVariantMap{{QStringLiteral("code"), option.code}, {QStringLiteral("name"), option.name}});
    return rows;
}

// Gives the first match, or -1, which the index getters pass on as "no selection".
int indexOfCode(const QVariantList& rows, const QString& code)
{
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows[i].toMap().value(QStringLiteral("code")).toString() == code)
            return static_cast<int>(i);
    return -1;
}

} // namespace

// Sorts by name as people in the current locale expect, with "auto" ahead of everything. Both
// sorts are stable, so options whose names compare equal keep their order.
void sortLanguageOptions(std::vector<LanguageOption>& options)
{
    // True only if a alone is "auto". With "auto" on both sides it gives false, as a sort requires
    // of equal elements.
    const auto automaticFirst = [](const LanguageOption& a, const LanguageOption& b) {
        return a.code == automatic && b.code != automatic;
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY); // case is not a difference
        // Digits compare by their number, so a name with 9 comes before one with 10. A failure
        // here lands in the same status and leads to the plain comparison below.
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // Without a usable collator the names are compared by Qt, ignoring case, under the same rule
    // for "auto".
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(options.begin(), options.end(), [&](const auto& a, const auto& b) {
            if (a.code == automatic || b.code == automatic)
                return automaticFirst(a, b);
            return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
        });
        return;
    }
    std::stable_sort(options.begin(), options.end(), [&](const LanguageOption& a, const LanguageOption& b) {
        if (a.code == automatic || b.code == automatic)
            return automaticFirst(a, b);
        UErrorCode compareStatus = U_ZERO_ERROR;
        // QString and ICU both hold UTF-16, so the units are passed as they are, with the length
        // given explicitly.
        const auto left = icu::UnicodeString(reinterpret_cast<const UChar*>(a.name.utf16()), a.name.size());
        const auto right = icu::UnicodeString(reinterpret_cast<const UChar*>(b.name.utf16()), b.name.size());
        return collator->compare(left, right, compareStatus) == UCOL_LESS;
    });
}

// Gives the name of the language alone, in the user's default locale; a region in the code does
// not appear in it. A code for which ICU only returns the code itself, say "xyz", comes back as
// "XYZ".
QString localizedLanguageName(const QString& code)
{
    const std::string id = code.toStdString();
    const icu::Locale language(id.c_str());
    icu::UnicodeString name;
    language.getDisplayLanguage(icu::Locale::getDefault(), name);
    std::string text;
    name.toUTF8String(text);
    // ICU hands back the code itself when it knows no name for it.
    if (text.empty() || QString::fromStdString(text).compare(code, Qt::CaseInsensitive) == 0)
        return code.toUpper();
    return QString::fromStdString(text);
}

// Outside realtime mode the languages don't matter. In realtime mode "off" is offered only if
// source and target are the same language, and then it is the sole choice.
std::vector<TranslationMethod> availableTranslationMethods(TranscriptionMode mode, const QString& source,
                                                           const QString& target)
{
    using M = TranslationMethod;
    if (mode != TranscriptionMode::realtimeTranslation)
        return {M::off, M::onDevice, M::localModel};
    const auto from = normalized(source);
    const auto to = normalized(target);
    // Both codes must be known; two unknown identifiers do not count as the same language.
    if (from && to && *from == *to)
        return {M::off};
    return {M::onDevice, M::localModel, M::openAIRealtime};
}

QString translationMethodMenuLabel(TranslationMethod method)
{
    switch (method) {
    case TranslationMethod::off: return QStringLiteral("Off");
    case TranslationMethod::onDevice: return QStringLiteral("On-device (Apertium)");
    case TranslationMethod::localModel: return QStringLiteral("Local Translation");
    case TranslationMethod::openAIRealtime: return QStringLiteral("OpenAI Realtime");
    }
    return {};
}

bool isTranslationSelectionLocked(const AppViewModel& model)
{
    return isEngineSwitchLocked(model);
}

// ---- Selection

TranslationSettingsSelection::TranslationSettingsSelection(QObject* parent) : QObject(parent) {}

// Cancels the token handed to a check that may still be running. A runTask call still queued is
// discarded by Qt together with its receiver.
TranslationSettingsSelection::~TranslationSettingsSelection()
{
    cancelTask();
}

void TranslationSettingsSelection::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    if (m_model) {
        disconnect(m_model, nullptr, this, nullptr);
        // manager() goes through m_model, so the old manager must be disconnected before m_model
        // is replaced.
        if (auto* old = manager())
            disconnect(old, nullptr, this, nullptr);
    }
    cancelTask();
    m_model = model;
    if (model) {
        for (auto signal : {&AppViewModel::setupChanged, &AppViewModel::transcriptionEngineChanged,
                            &AppViewModel::translationMethodChanged, &AppViewModel::transcriptionModeChanged,
                            &AppViewModel::sourceLanguageChanged, &AppViewModel::targetLanguageChanged,
                            &AppViewModel::isOnDeviceSpeechPreparingChanged, &AppViewModel::isLocalModelLoadingChanged,
                            &AppViewModel::isStartingRecordingChanged, &AppViewModel::isRecordingChanged,
                            &AppViewModel::isStoppingRecordingChanged, &AppViewModel::routeChanged})
            connect(model, signal, this, &TranslationSettingsSelection::changed);
        // Only these signals can alter a task key, so only they call followTask; the longer list
        // above merely refreshes the bindings.
        for (auto signal :
             {&AppViewModel::sourceLanguageChanged, &AppViewModel::targetLanguageChanged, &AppViewModel::routeChanged})
            connect(model, signal, this, &TranslationSettingsSelection::followTask);
        // The status text belongs to the translation manager, not the view model, so it needs a
        // connection of its own.
        if (auto* translation = manager())
            connect(translation, &speech::OnDeviceTranslationManager::languageStatusChanged, this,
                    &TranslationSettingsSelection::changed);
    }
    emit changed();
    followTask();
}

void TranslationSettingsSelection::setTask(Task task)
{
    if (m_task == task)
        return;
    // Ends the old task's check and clears its key before the new task is considered.
    cancelTask();
    m_task = task;
    emit taskChanged();
    followTask();
}

void TranslationSettingsSelection::setActive(bool active)
{
    if (!updateField(m_active, active))
        return;
    emit taskChanged();
    // Turning inactive cancels at once. Turning active again starts a new check even for unchanged
    // languages, because the cancelling has cleared the key.
    followTask();
}

speech::OnDeviceTranslationManager* TranslationSettingsSelection::manager() const
{
    return m_model ? m_model->dependencies().translationManager.get() : nullptr;
}

// Changes with the spoken language and with the use of on-device speech: "true:" followed by the
// language while it is used, else "false:". A change of the target language starts no new status
// fetch.
QString TranslationSettingsSelection::spokenLanguageTaskKey() const
{
    if (!m_model)
        return {};
    return (m_model->usesOnDeviceSpeech() ? QStringLiteral("true:") : QStringLiteral("false:")) +
           m_model->sourceLanguage();
}

// Source and target joined, such as "en:de", so a change of either one counts as a new check.
QString TranslationSettingsSelection::availabilityTaskKey() const
{
    return m_model ? m_model->sourceLanguage() + QLatin1Char(':') + m_model->targetLanguage() : QString();
}

QString TranslationSettingsSelection::currentTaskKey() const
{
    switch (m_task) {
    case Task::NoTask: return {};
    case Task::SpokenLanguageStatus: return spokenLanguageTaskKey();
    case Task::TranslationAvailability: return availabilityTaskKey();
    }
    return {};
}

void TranslationSettingsSelection::cancelTask()
{
    m_cancellation.cancel();
    // A fresh token replaces the cancelled one, so the next check does not start out cancelled.
    // Clearing the key lets the same languages be checked again.
    m_cancellation = CancellationToken();
    m_runningKey.reset();
}

// QML calls this after the initial properties are set. Until then followTask does nothing, so that
// setting model, task and active one after another doesn't start checks for half-set controls.
void TranslationSettingsSelection::componentComplete()
{
    m_completed = true;
    followTask();
}

void TranslationSettingsSelection::followTask()
{
    if (!m_completed)
        return;
    if (!m_model || !m_active || m_task == Task::NoTask) {
        cancelTask();
        return;
    }
    // A change reaches the controls while the view model is still applying it (it resets the
    // translation manager's state after announcing the new languages), so the task starts once
    // the change is complete, as a view's task starts after the view has been redrawn.
    if (m_runQueued)
        return;
    // Several changes before the event loop runs share one call: switching source and target
    // together leads to a single check with the final pair.
    m_runQueued = true;
    QMetaObject::invokeMethod(this, &TranslationSettingsSelection::runTask, Qt::QueuedConnection);
}

void TranslationSettingsSelection::runTask()
{
    // Cleared before any return, or a run that ends early would block all later ones.
    m_runQueued = false;
    // Tested again because the model may have gone, or the controls turned inactive, between
    // queueing and now.
    if (!m_model || !m_active || m_task == Task::NoTask)
        return;
    const QString key = currentTaskKey();
    // The key stays after a check has finished, so a signal that leaves it unchanged, such as a
    // route change during an availability check, neither restarts nor repeats the work.
    if (m_runningKey == key)
        return;
    cancelTask();
    m_runningKey = key;
    if (m_task == Task::SpokenLanguageStatus) {
        // The view model applies only its newest report, so an older refresh may run on unawaited.
        if (m_model->usesOnDeviceSpeech())
            m_model->refreshOnDeviceSpeechStatus();
        return;
    }
    auto* translation = manager();
    const QString source = m_model->sourceLanguage();
    // With "auto" there is no definite language to check. The key is already recorded, so the next
    // run that gets past it needs another language or a cancelTask.
    if (!translation || source == automatic)
        return;
    // On-device speech may store a locale identifier, so it is reduced to its language code for
    // the translation manager; if it has none, the stored text is used.
    const QString checked = m_model->usesOnDeviceSpeech() ? normalized(source).value_or(source) : source;
    // Passes the token cancelTask has just renewed, so a later cancelTask stops exactly this
    // check.
    translation->refreshAvailability(checked, m_model->targetLanguage(), m_cancellation);
}

std::vector<TranslationMethod> TranslationSettingsSelection::methods() const
{
    if (!m_model)
        return {};
    return availableTranslationMethods(m_model->transcriptionMode(), m_model->sourceLanguage(),
                                       m_model->targetLanguage());
}

QVariantList TranslationSettingsSelection::methodRows() const
{
    QVariantList rows;
    for (TranslationMethod method : methods())
        rows.append(QVariantMap{{QStringLiteral("label"), translationMethodMenuLabel(method)},
                                {QStringLiteral("tag"), qs(rawValue(method))}});
    return rows;
}

int TranslationSettingsSelection::methodIndex() const
{
    if (!m_model)
        return -1;
    const auto all = methods();
    const auto found = std::ranges::find(all, m_model->translationMethod());
    // -1 when the current method is not among those offered, as with "off" in realtime mode
    // between two different languages.
    return found == all.end() ? -1 : static_cast<int>(found - all.begin());
}

// The list depends on who listens, tested in this order: realtime translation, on-device speech,
// local speech models, then the full table. Realtime comes first and so wins whatever the engine
// is.
std::vector<LanguageOption> TranslationSettingsSelection::sourceLanguageOptions() const
{
    if (!m_model)
        return {};
    if (m_model->translationMethod() == TranslationMethod::openAIRealtime)
        return optionsOf(targetLanguages()); // the source table without "auto"
    if (m_model->usesOnDeviceSpeech()) {
        // The "auto" entry serves as a prompt here, as on-device speech needs a definite language.
        // Until the support is known it is the only option.
        std::vector<LanguageOption> options{{automatic, QStringLiteral("Choose spoken language")}};
        if (const auto& support = m_model->onDeviceSpeechSupport())
            for (const auto& language : support->languages)
                options.push_back({QString::fromStdString(language.id), QString::fromStdString(language.name)});
        return options;
    }
    if (m_model->usesLocalSpeechModels()) {
        const std::span<const SupportedLanguage> table = supportedLanguages();
        std::vector<LanguageOption> options;
        for (const std::string& code : speech::LocalSpeechRuntime::sourceLanguageOptions()) {
            // The name from the app's own table is preferred; ICU supplies one only for codes the
            // table lacks.
            const auto row = std::ranges::find(table, std::string_view(code), &SupportedLanguage::code);
            const QString name =
                row != table.end() ? qs(row->name) : localizedLanguageName(QString::fromStdString(code));
            options.push_back({QString::fromStdString(code), name});
        }
        sortLanguageOptions(options);
        return options;
    }
    return optionsOf(supportedLanguages());
}

// The code the picker should mark. Usually this is the stored language, but on-device speech lists
// locale identifiers, and a stored plain code may match none of them literally.
QString TranslationSettingsSelection::sourceSelectionValue() const
{
    if (!m_model)
        return {};
    const QString stored = m_model->sourceLanguage();
    const auto options = sourceLanguageOptions();
    if (std::ranges::find(options, stored, &LanguageOption::code) != options.end())
        return stored;
    const auto& support = m_model->onDeviceSpeechSupport();
    if (m_model->usesOnDeviceSpeech() && stored != automatic && support && support->selectedLocaleID) {
        const QString selected = QString::fromStdString(*support->selectedLocaleID);
        const auto storedCode = normalized(stored);
        // If stored "en" and selected "en-US" normalize to the same code, the picker marks
        // "en-US"; the stored setting itself is not changed. The test of storedCode keeps two
        // unknown identifiers from matching.
        if (storedCode && storedCode == normalized(selected))
            return selected;
    }
    return stored;
}

QVariantList TranslationSettingsSelection::sourceRows() const
{
    if (!m_model)
        return {};
    const auto options = sourceLanguageOptions();
    QVariantList rows = languageRows(options);
    const QString value = sourceSelectionValue();
    // A value outside the options gets a row of its own at the end, marked as unsupported, so the
    // picker still shows what is stored. With a model set, sourceIndex therefore finds a row.
    if (std::ranges::find(options, value, &LanguageOption::code) == options.end())
        rows.append(QVariantMap{{QStringLiteral("code"), value},
                                {QStringLiteral("name"), m_model->sourceLanguage() + qs(unsupportedSuffix)}});
    return rows;
}

int TranslationSettingsSelection::sourceIndex() const
{
    return indexOfCode(sourceRows(), sourceSelectionValue());
}

QVariantList TranslationSettingsSelection::targetRows() const
{
    return languageRows(optionsOf(targetLanguageTable()));
}

int TranslationSettingsSelection::targetIndex() const
{
    return m_model ? indexOfCode(targetRows(), m_model->targetLanguage()) : -1;
}

bool TranslationSettingsSelection::locked() const
{
    return m_model && isTranslationSelectionLocked(*m_model);
}

QString TranslationSettingsSelection::languageStatus() const
{
    auto* translation = manager();
    // Follows the manager through the languageStatusChanged connection made in setAppViewModel.
    return translation ? translation->languageStatus() : QString();
}

void TranslationSettingsSelection::chooseMethod(const QString& tag)
{
    // A tag that names no method gives an empty optional, and the choice is ignored.
    const auto method = enumFromRawValue<TranslationMethod>(tag.toStdString());
    if (m_model && method)
        m_model->setTranslationMethod(*method);
}

void TranslationSettingsSelection::chooseSourceLanguage(const QString& code)
{
    if (m_model)
        m_model->setSourceLanguage(code);
}

void TranslationSettingsSelection::chooseTargetLanguage(const QString& code)
{
    if (m_model)
        m_model->setTargetLanguage(code);
}

// Hands the current pair to the translation manager, but not while a recording or a preparation
// holds the lock.
void TranslationSettingsSelection::prepareTranslationLanguages()
{
    auto* translation = manager();
    if (!m_model || !translation || isTranslationSelectionLocked(*m_model))
        return;
    const QString stored = m_model->sourceLanguage();
    // Stays empty if the source is not definite: "auto" with other engines, or an identifier
    // without a known code with on-device speech.
    std::optional<QString> source;
    if (m_model->usesOnDeviceSpeech())
        source = normalized(stored);
    else if (stored != automatic)
        source = stored;
    translation->updateSelection(source, m_model->targetLanguage());
}

} // namespace parlune::windows::common
