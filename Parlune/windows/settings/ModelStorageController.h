#pragma once

// The "Model Storage" section: how much disk space the downloaded model files take, measured off
// the main thread. A scan runs when the section becomes active and again whenever its key changes
// (Refresh, a model preparation or notes job starting or ending, another translation model); a
// newer scan cancels the running one, and only the newest publishes. The previous figures stay
// while a rescan runs.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <filesystem>
#include <optional>

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/models/ModelStorageInventory.h"
#include "Parlune/session/AppViewModel.h"
#include "core/Cancellation.h"
#include "core/SerialExecutor.h"

namespace parlune::windows::settings {

class ModelStorageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY appViewModelChanged)
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence READ meetingIntelligence WRITE
                   setMeetingIntelligence NOTIFY meetingIntelligenceChanged)
    // The section is on screen; scans run only while it is.
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed)
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(bool isPartial READ isPartial NOTIFY changed)
    // One map per model: title, purpose, sizeText, downloadText ("" when there is no estimate).
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(bool showsDetails READ showsDetails WRITE setShowsDetails NOTIFY showsDetailsChanged)

public:
    explicit ModelStorageController(QObject* parent = nullptr);
    ~ModelStorageController() override;

    // The byte count in the file-size style (decimal units), "At least " before it when partial.
    static QString formattedSize(qint64 bytes, bool partial);
    // A model's stored size: "No files" for an entry with nothing measured, unless partial.
    static QString storedSizeText(const models::ModelStorageInventory::Entry& entry);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const { return m_intelligence; }
    void setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* intelligence);
    bool isActive() const { return m_active; }
    void setActive(bool active);
    // The folders measured; by default the hub's cache and the settings' earlier models folder.
    void setFolders(std::filesystem::path cacheRoot, std::filesystem::path legacyModelsFolder);

    bool isScanning() const { return m_isScanning; }
    bool hasSnapshot() const { return m_snapshot.has_value(); }
    const std::optional<models::ModelStorageInventory::Snapshot>& snapshot() const { return m_snapshot; }
    QString totalText() const;
    bool isPartial() const { return m_snapshot && m_snapshot->isPartialMeasurement; }
    QVariantList entries() const;
    bool showsDetails() const { return m_showsDetails; }
    void setShowsDetails(bool shown);

    // Measures again; ignored while a scan runs (the button is disabled then).
    Q_INVOKABLE void refresh();

signals:
    void appViewModelChanged();
    void meetingIntelligenceChanged();
    void activeChanged();
    void changed();
    void showsDetailsChanged();
    // A scan started, and one published its figures.
    void scanStarted();
    void scanFinished();

private:
    struct ScanRequest {
        int generation = 0;
        bool isPreparingModels = false;
        bool isIntelligenceBusy = false;
        int translationModel = 0;
        friend bool operator==(const ScanRequest&, const ScanRequest&) = default;
    };
    ScanRequest currentRequest() const;
    // Starts a scan when the key differs from the last scan's, or always when `force`.
    void evaluate(bool force);
    QCoro::Task<> scan(CancellationToken cancellation);
    std::filesystem::path cacheRoot() const;
    std::filesystem::path legacyFolder() const;

    QPointer<session::AppViewModel> m_model;
    QPointer<intelligence::MeetingIntelligenceViewModel> m_intelligence;
    QList<QMetaObject::Connection> m_modelConnections;
    QMetaObject::Connection m_intelligenceConnection;
    bool m_active = false;
    bool m_isScanning = false;
    bool m_showsDetails = true;
    int m_refreshGeneration = 0;
    std::optional<ScanRequest> m_lastRequest;
    std::optional<models::ModelStorageInventory::Snapshot> m_snapshot;
    std::optional<std::filesystem::path> m_cacheRoot;
    std::optional<std::filesystem::path> m_legacyFolder;
    CancellationToken m_cancellation;
    SerialExecutor m_executor; // last: drains while the state above exists
};

} // namespace parlune::windows::settings
