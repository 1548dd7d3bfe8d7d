#pragma once

// The result of saving the recent system audio as a diagnostic WAV file.

#include <QUrl>

namespace parlune::capture {

struct AudioDiagnosticFile {
    QUrl url;
    double duration = 0; // seconds
};

} // namespace parlune::capture
