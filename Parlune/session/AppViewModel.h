#pragma once

// What the application's windows see of the recording session. The windows take it as a required
// property; it is built over the records of the operations it needs, the production ones or a test's.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "Parlune/capture/RecordingServices.h"
#include "Parlune/models/ModelPreparationServices.h"

namespace parlune::session {

class AppViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppViewModel is made by the application and handed to its windows")

public:
    // The records of everything the session reaches outside itself. Empty members are filled with
    // the production operations by the application (app/ProductionServices).
    struct Dependencies {
        capture::RecordingServices recording;
        models::ModelPreparationServices preparation;
    };

    explicit AppViewModel(Dependencies dependencies, QObject* parent = nullptr);

    const Dependencies& dependencies() const { return m_dependencies; }

private:
    Dependencies m_dependencies;
};

} // namespace parlune::session
