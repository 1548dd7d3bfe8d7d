#pragma once

// The lines that tell the user what preparing the local models will cost and how it is going:
// before, how much the missing models would download (or that nothing is missing); during, which
// model is checked, downloaded, verified or retried, with a bar, the byte counts and the percentage.
// The size is computed off the main thread for the models the current selections need, again
// whenever those or the preparation state change; a size for older selections is never shown.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "Parlune/models/ModelCache.h"
#include "Parlune/models/ModelDownload.h"
#include "Parlune/session/LocalModelPreparation.h"

namespace parlune::windows::common {

QString localModelDisplayName(const models::ModelCache::Model& model);
// "Downloading Nemotron speech…" and the like, by phase.
QString preparationProgressText(const models::ModelDownload::ProgressUpdate& update);
// "1.2 GB of 2.2 GB" when both counts are known, else empty.
QString preparationBytesText(const models::ModelDownload::ProgressUpdate& update);
// The fraction as a whole percentage in the user's locale, else empty.
QString preparationPercentText(const models::ModelDownload::ProgressUpdate& update);
// The download line and its help text for the missing models (none: both empty).
QString downloadEstimateText(const std::vector<models::ModelCache::Model>& missing);
QString downloadEstimateHelp(const std::vector<models::ModelCache::Model>& missing);

class ModelPreparationStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        parlune::session::LocalModelPreparation* preparation READ preparation WRITE setPreparation NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    // While preparing: the line above the bar, the bar, and the counts below it.
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(bool progressIndeterminate READ progressIndeterminate NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    Q_PROPERTY(bool showsDetail READ showsDetail NOTIFY changed)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    // While idle: the size line with its symbol ("arrow.down.circle", "checkmark.circle", or empty
    // with no line), its help text, and the status below.
    Q_PROPERTY(QString planText READ planText NOTIFY changed)
    Q_PROPERTY(QString planSymbol READ planSymbol NOTIFY changed)
    Q_PROPERTY(QString planHelp READ planHelp NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)

public:
    explicit ModelPreparationStatus(QObject* parent = nullptr);

    session::LocalModelPreparation* preparation() const { return m_preparation; }
    void setPreparation(session::LocalModelPreparation* preparation);

    bool preparing() const;
    QString progressText() const;
    bool progressIndeterminate() const;
    double progressValue() const;
    bool showsDetail() const;
    QString bytesText() const;
    QString percentText() const;
    QString planText() const;
    QString planSymbol() const;
    QString planHelp() const;
    QString statusText() const;

    // True once a size for the current selections has arrived.
    bool hasCurrentPlan() const;

signals:
    void changed();

private:
    struct Plan {
        models::ModelRequirements requirements;
        std::vector<models::ModelCache::Model> missing;
    };
    struct Key {
        models::ModelRequirements requirements;
        bool isPreparing = false;
        bool operator==(const Key&) const = default;
    };

    void inputsChanged();
    QCoro::Task<> refreshPlan(std::uint64_t generation, models::ModelRequirements requirements);

    QPointer<session::LocalModelPreparation> m_preparation;
    std::optional<Key> m_key;
    std::optional<Plan> m_plan;
    std::uint64_t m_generation = 0;
};

} // namespace parlune::windows::common
