/*
 * Stores the state of local model preparation and announces its changes to the views. Each setter
 * hands its field, the new value and the matching signal to updateProperty, and nothing here
 * decides what the state should be. The optional error and download report are turned into
 * QVariants when read, with an invalid QVariant standing for no value.
 */
#include "Parlune/session/LocalModelPreparation.h"

#include <QVariantMap>

#include "core/PropertyUpdate.h"

namespace parlune::session {

namespace {

QString modelName(const models::ModelCache::Model& model)
{
    // Translation breaks out to the return below, because its name also carries the chosen model.
    // A kind added without its own case would be named as a translation model too.
    switch (model.kind) {
    case models::ModelCache::Model::Kind::speech: return QStringLiteral("speech");
    case models::ModelCache::Model::Kind::speakers: return QStringLiteral("speakers");
    case models::ModelCache::Model::Kind::translation: break;
    }
    // A translation model without a stated variant is named as compact4B.
    return QStringLiteral("translation-") + QString::fromUtf8(std::string(models::toString(
                                                model.translationModel.value_or(LocalTranslationModel::compact4B))));
}

} // namespace

LocalModelPreparation::LocalModelPreparation(MissingModels missingModels, QObject* parent)
    : QObject(parent), m_missingModels(std::move(missingModels))
{
}

void LocalModelPreparation::setLoading(bool value)
{
    updateProperty(*this, m_isLoading, value, &LocalModelPreparation::isLoadingChanged);
}

void LocalModelPreparation::setStatus(const QString& value)
{
    updateProperty(*this, m_status, value, &LocalModelPreparation::statusChanged);
}

void LocalModelPreparation::setError(const std::optional<QString>& value)
{
    updateProperty(*this, m_error, value, &LocalModelPreparation::errorChanged);
}

void LocalModelPreparation::setSpeechReady(bool value)
{
    updateProperty(*this, m_speechReady, value, &LocalModelPreparation::speechReadyChanged);
}

void LocalModelPreparation::setSpeakersReady(bool value)
{
    updateProperty(*this, m_speakersReady, value, &LocalModelPreparation::speakersReadyChanged);
}

void LocalModelPreparation::setDownloadProgress(const std::optional<models::ModelDownload::ProgressUpdate>& value)
{
    updateProperty(*this, m_downloadProgress, value, &LocalModelPreparation::downloadProgressChanged);
}

// No Q_PROPERTY covers the requirements, so C++ code reads them through requirements() and follows
// requirementsChanged.
void LocalModelPreparation::setRequirements(const models::ModelRequirements& value)
{
    updateProperty(*this, m_requirements, value, &LocalModelPreparation::requirementsChanged);
}

QVariant LocalModelPreparation::errorValue() const
{
    return m_error ? QVariant(*m_error) : QVariant();
}

// Builds a new map at each read. The five keys are what views look up, so renaming one breaks
// them.
QVariant LocalModelPreparation::downloadProgressValue() const
{
    if (!m_downloadProgress)
        return {};
    const models::ModelDownload::ProgressUpdate& update = *m_downloadProgress;
    QVariantMap map;
    map.insert(QStringLiteral("model"), modelName(update.model));
    map.insert(QStringLiteral("phase"), QString::fromUtf8(std::string(models::toString(update.phase))));
    // Unknown values are inserted as invalid QVariants, so the key is present even when the
    // download reports no fraction or byte count. The fraction is passed on as reported, not
    // worked out from the bytes.
    map.insert(QStringLiteral("fraction"), update.fractionCompleted ? QVariant(*update.fractionCompleted) : QVariant());
    map.insert(QStringLiteral("completedBytes"),
               update.completedBytes ? QVariant(qint64(*update.completedBytes)) : QVariant());
    map.insert(QStringLiteral("totalBytes"), update.totalBytes ? QVariant(qint64(*update.totalBytes)) : QVariant());
    return map;
}

} // namespace parlune::session
