#pragma once

// A recording session over the fakes of SessionHarness whose caption panel is the application's real
// floating window, for the tests of what the panel shows and how it stacks.

#include <QGuiApplication>
#include <QQuickWindow>

#include <string>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/captions/OverlayWindowController.h"
#include "Parlune/testing/SessionHarness.h"

struct CaptionPanelSession : parlune::testing::SessionHarness {
    explicit CaptionPanelSession(const std::string& folderName) : SessionHarness(folderName)
    {
        dependencies.overlayWindowFactory = parlune::app::captionPanels();
        build();
    }

    // The panel, once a recording made it; null before.
    static QQuickWindow* panel()
    {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->title() == QLatin1String(parlune::captions::kOverlayWindowTitle))
                return qobject_cast<QQuickWindow*>(window);
        return nullptr;
    }
};
