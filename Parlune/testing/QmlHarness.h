#pragma once

// Loads a QML file of the application's modules offscreen, the way the application does (the
// static plugins, the qrc:/ import path, the Fusion style), and keeps every warning Qt prints
// meanwhile so a test can fail on any of them.

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>

namespace parlune::testing {

class QmlHarness {
public:
    QmlHarness();
    ~QmlHarness();
    QmlHarness(const QmlHarness&) = delete;
    QmlHarness& operator=(const QmlHarness&) = delete;

    // The created root object, or null with the reason among warnings(). A component that failed to
    // compile is never created: on Qt 6.4 that crashes.
    std::unique_ptr<QObject> create(const QUrl& url, const QVariantMap& initialProperties = {});

    QQmlEngine& engine() { return m_engine; }
    // Warnings, criticals and compile errors since the harness was made.
    QStringList warnings() const;

private:
    QtMessageHandler m_previousHandler;
    QQmlEngine m_engine;
};

} // namespace parlune::testing
