#pragma once

// The platform operations the translation manager uses, as a replaceable record. The live record
// runs a TranslationEngine (Apertium by default) on a serial executor of its own, so that the
// engine's blocking work never runs on the main thread, and detects languages with cld2.

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/Cancellation.h"
#include "platform/on_device_translation/OnDeviceTranslation.h"

namespace parlune::speech {

using TranslationAvailability = on_device_translation::Availability;

struct OnDeviceTranslationServices {
    struct Session {
        QUuid id;
        std::function<QCoro::Task<QString>(const QString& text, const CancellationToken& cancellation)> translate;
    };

    std::function<bool()> supportsDirectTranslation;
    std::function<QCoro::Task<TranslationAvailability>(const QString& source, const QString& target)> availability;
    std::function<QCoro::Task<Session>(const QString& source, const QString& target)> makeSession;
    // What a delivered translation session does to get its pair ready; a missing source means the
    // pair names only its target.
    std::function<QCoro::Task<>(const std::optional<QString>& source, const QString& target,
                                const CancellationToken& cancellation)>
        prepareTranslation;
    std::function<std::optional<QString>(const QString& text)> detectLanguage;

    // The record over `engine`; Apertium with its default data folder when none is given.
    static OnDeviceTranslationServices live(std::shared_ptr<on_device_translation::TranslationEngine> engine = nullptr);
};

} // namespace parlune::speech
