// The transcript history window opening a saved transcript of 1, 5 and 46 MB, as a click on its
// row does. Reported: the time from the click to the end of the first frame that shows the
// transcript's text (`first_text_s`), and the longest the event loop went without running a 5 ms
// timer meanwhile (`longest_stall_ms`: how long the window did not respond). `SingleTextControl`
// times the whole text put into one text control, for 1 and 5 MB, in the same run as a reference.
// `OpenHistory` times the first opening of the window (made, then shown) over a folder of 1, 1000 and
// 10 000 saved transcripts (argument `files`) to the end of the first frame that shows their rows
// (`first_rows_s`), with the longest stall as above.
//
//     QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/dev/bench/history/bench_history
#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/windows/history/HistoryPresenter.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "ParluneQmlPlugins.h"
#include "core/Console.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace {

using namespace parlune;

// A saved transcript of about `bytes` bytes: the header, then turns of a long meeting.
std::string transcript(std::size_t bytes)
{
    std::string text = "# Meeting Transcription\n\n**Date:** March 5, 2026 at 2:07 PM\n\n**Duration:** 9h 0m 0s\n\n"
                       "**Total segments:** 0\n\n---\n\n";
    for (int i = 0; text.size() < bytes; ++i) {
        const int s = i * 7;
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", s / 3600 % 24, s / 60 % 60, s % 60);
        text += std::string("**") + time + " — Speaker " + std::to_string(i % 4 + 1) + "** `[en]`  \n" +
                "We went through the open questions from last week, the budget review and the launch "
                "checklist, and agreed who follows up on each of them before the next meeting.\n\n";
    }
    return text + "---\n\n*Transcribed by Parlune*\n";
}

QQuickItem* find(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name))
            return found;
    return nullptr;
}

// Runs the event loop until `done` holds after a frame; gives the seconds it took and the longest
// stall of a 5 ms timer meanwhile.
struct Measured {
    double seconds = 0;
    double longestStallMs = 0;
};
Measured untilFrameShows(QQuickWindow* window, const std::function<void()>& start, const std::function<bool()>& done)
{
    Measured measured;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        measured.longestStallMs =
            std::max(measured.longestStallMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.start();
    });
    bool finished = false;
    QEventLoop loop;
    const auto connection = QObject::connect(window, &QQuickWindow::afterFrameEnd, &loop, [&] {
        if (!finished && done()) {
            finished = true;
            measured.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
        } else {
            window->update();
        }
    });
    ticker.start();
    sinceTick.start();
    clock.start();
    start();
    window->update();
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    if (!finished)
        measured.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    return measured;
}

// The history window over a transcripts folder, made and shown as the application first opens it.
struct HistoryWindow {
    AppSettings settings{std::make_shared<InMemoryPreferences>(), false, true};
    std::unique_ptr<session::AppViewModel> viewModel;
    windows::common::RecordingNavigator navigator;
    QQmlEngine engine;
    std::unique_ptr<QObject> object;
    // From the request to the end of the first frame that shows a saved transcript's row; the making
    // of the window, which holds the event loop, counts as a stall.
    Measured opened;

    explicit HistoryWindow(const std::filesystem::path& transcripts)
    {
        QElapsedTimer clock;
        clock.start();
        session::AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts;
        viewModel = std::make_unique<session::AppViewModel>(std::move(dependencies));
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine,
                                QUrl(QStringLiteral("qrc:/Parlune/windows/history/TranscriptHistoryWindow.qml")));
        object.reset(component.createWithInitialProperties(
            {{QStringLiteral("appViewModel"), QVariant::fromValue(viewModel.get())},
             {QStringLiteral("navigator"),
              QVariant::fromValue(static_cast<windows::common::Navigator*>(&navigator))}}));
        if (!object)
            qFatal("%s", qPrintable(component.errorString()));
        const double madeMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        opened = untilFrameShows(
            window(), [this] { window()->show(); },
            [this] { return find(window()->contentItem(), "savedRow") != nullptr; });
        opened.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        opened.longestStallMs = std::max(opened.longestStallMs, madeMs);
    }
    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(object.get()); }
    windows::history::HistoryPresenter* presenter() const
    {
        return find(window()->contentItem(), "content")
            ->property("presenter")
            .value<windows::history::HistoryPresenter*>();
    }
};

void OpenSavedTranscript(benchmark::State& state)
{
    const std::string text = transcript(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
    QTemporaryDir folder;
    const std::filesystem::path transcripts = folder.path().toStdString();
    std::ofstream(transcripts / "transcript_2026-03-05_140709.md", std::ios::binary) << text;
    for (auto _ : state) {
        HistoryWindow w(transcripts);
        const Measured m = untilFrameShows(
            w.window(), [&] { w.presenter()->open(0); },
            [&] {
                QQuickItem* page = find(w.window()->contentItem(), "openedPage");
                return page && page->property("text").toString().startsWith(QStringLiteral("# Meeting"));
            });
        state.SetIterationTime(m.seconds);
        state.counters["first_text_s"] = m.seconds;
        state.counters["longest_stall_ms"] = m.longestStallMs;
    }
    state.counters["megabytes"] = static_cast<double>(text.size()) / 1e6;
}

// The former form: the whole text in one text control of a window of the same size.
void SingleTextControl(benchmark::State& state)
{
    const QString text = QString::fromStdString(transcript(static_cast<std::size_t>(state.range(0)) * 1000 * 1000));
    for (auto _ : state) {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick\nimport QtQuick.Controls\nApplicationWindow { width: 550; height: 650; "
            "property alias text: edit.text\nScrollView { anchors.fill: parent; contentWidth: availableWidth\n"
            "TextEdit { id: edit; objectName: 'openedPage'; width: parent.width; readOnly: true; "
            "wrapMode: TextEdit.Wrap; textFormat: TextEdit.PlainText; font.family: 'monospace' } } }",
            QUrl());
        std::unique_ptr<QObject> object(component.create());
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        window->show();
        untilFrameShows(
            window, [] {}, [] { return true; });
        const Measured m = untilFrameShows(
            window, [&] { object->setProperty("text", text); },
            [&] { return !find(window->contentItem(), "openedPage")->property("text").toString().isEmpty(); });
        state.SetIterationTime(m.seconds);
        state.counters["first_text_s"] = m.seconds;
        state.counters["longest_stall_ms"] = m.longestStallMs;
    }
}

// Opening the window over a folder of `files` saved transcripts (one a minute, a short meeting
// each), to the first frame that shows their rows (`first_rows_s`).
void OpenHistory(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    QTemporaryDir folder;
    const std::filesystem::path transcripts = folder.path().toStdString();
    const std::string text = transcript(2000);
    const auto first = std::chrono::sys_days(std::chrono::year(2026) / 1 / 5);
    for (int i = 0; i < files; ++i) {
        const std::chrono::year_month_day day(first + std::chrono::days(i / 1440));
        char name[64];
        std::snprintf(name, sizeof name, "transcript_%04d-%02u-%02u_%02d%02d00.md", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), i % 1440 / 60, i % 60);
        std::ofstream(transcripts / name, std::ios::binary) << text;
    }
    for (auto _ : state) {
        HistoryWindow w(transcripts);
        state.SetIterationTime(w.opened.seconds);
        state.counters["first_rows_s"] = w.opened.seconds;
        state.counters["longest_stall_ms"] = w.opened.longestStallMs;
    }
}

// Alternating, so both see the same load of a shared machine.
BENCHMARK(OpenSavedTranscript)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SingleTextControl)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSavedTranscript)->Arg(5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SingleTextControl)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSavedTranscript)->Arg(46)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenHistory)
    ->ArgName("files")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    parlune::console::setSink([](const std::string&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
