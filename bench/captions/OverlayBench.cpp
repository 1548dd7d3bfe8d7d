// The floating caption panel during a long session: one caption every 250 ms (PARLUNE_BENCH_INTERVAL_MS),
// each new draft revised twice while it streams and finalised with its translation when the next one
// starts, up to 500 captions. Reported: the time from each change to the end of the frame that shows it
// (model update, row creation, layout, rendering), by band of 100 captions, in milliseconds.
//
//     QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/dev/bench/captions/bench_captions
#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/OverlayWindowController.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "ParluneQmlPlugins.h"
#include "core/Console.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickStyle>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace parlune::captions;

// Picks the nearest rank rather than interpolating: p scales the last index, and adding 0.5 before
// truncation rounds it. Four values at p = 0.5 give 1.5 + 0.5 = 2, the upper of the two middle
// ones. The vector is taken by value, so sorting leaves the caller's samples in order.
double percentile(std::vector<double> values, double p)
{
    // Must come before size() - 1, which would wrap around for an empty band.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

QString sentence(int n)
{
    return QStringLiteral("Satz %1: wir gehen die offenen Punkte der letzten Woche noch einmal gemeinsam durch.")
        .arg(n);
}

void OverlayAppendingCaptions(benchmark::State& state)
{
    const int captions = static_cast<int>(state.range(0));
    // A variable that is set but not numeric reads as 0, which the timer's lower bound turns into
    // 1 ms ticks.
    const int interval = qEnvironmentVariableIsSet("PARLUNE_BENCH_INTERVAL_MS")
                             ? qEnvironmentVariableIntValue("PARLUNE_BENCH_INTERVAL_MS")
                             : 250;
    for (auto _ : state) {
        // Locals are destroyed in reverse order, so the controller goes before the view model and
        // the settings it was built from.
        auto settings =
            std::make_unique<parlune::AppSettings>(std::make_shared<parlune::InMemoryPreferences>(), false, true);
        settings->setTranslationMethod(parlune::TranslationMethod::localModel);
        settings->setSpeakerDiarizationEnabled(true);
        OverlayViewModel viewModel;
        OverlayWindowController controller(viewModel, *settings);
        controller.showWindow();
        QQuickView* window = controller.window();

        // Latency of each change: from the change to the end of the next frame.
        std::vector<std::vector<double>> bands((captions + 99) / 100);
        QElapsedTimer sinceChange;
        int band = 0;
        // True from a change until the first frame end after it; frames that end with no change
        // pending are not sampled.
        bool waiting = false;
        // With the window as context object the lambda runs in the window's thread, so it shares
        // the stopwatch and flag with the timer callback without a lock.
        QObject::connect(window, &QQuickWindow::afterFrameEnd, window, [&] {
            if (!waiting)
                return;
            waiting = false;
            bands[static_cast<std::size_t>(band)].push_back(static_cast<double>(sinceChange.nsecsElapsed()) / 1e6);
        });
        const auto changed = [&] {
            // A second change before the frame ends restarts the stopwatch, so the two yield one
            // sample, timed from the later.
            sinceChange.start();
            waiting = true;
            // Requests a frame even if the change altered nothing visible; otherwise the wait
            // could run on into a later, unrelated frame.
            window->update();
        };

        int appended = 0;
        int step = 0;
        TranscriptionItemPtr draft;
        QEventLoop loop;
        // The default 250 ms divides to 83 ms ticks, so a caption really lasts 249 ms.
        QTimer timer;
        // Three changes per caption, a third of the interval apart: the new draft, then two revisions.
        timer.setInterval(std::max(1, interval / 3));
        // Step 0 appends caption 1, steps 1 and 2 revise it, and step 3 finalises it and appends
        // caption 2 within one measured change.
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (step % 3 == 0) {
                if (draft) {
                    draft->setTranslatedText(
                        QStringLiteral("Sentence %1: we go through last week's points.").arg(appended));
                    draft->setIsFinal(true);
                }
                // Tested after finalising, so the last caption is completed too; returning here
                // skips changed(), so that last update adds no sample.
                if (appended == captions) {
                    loop.quit();
                    return;
                }
                ++appended;
                // Caption 100 falls in band 0 and caption 101 in band 1.
                band = (appended - 1) / 100;
                draft = TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTimeUtc(),
                                                QStringLiteral("Satz %1: wir gehen").arg(appended), {}, "de", false,
                                                QStringLiteral("Speaker %1").arg(appended % 3 + 1));
                viewModel.append(draft);
            } else if (step % 3 == 1) {
                draft->setOriginalText(QStringLiteral("Satz %1: wir gehen die offenen Punkte").arg(appended));
            } else {
                draft->setOriginalText(sentence(appended));
            }
            ++step;
            changed();
        });
        QElapsedTimer total;
        total.start();
        timer.start();
        loop.exec();
        // Wall time of the whole session, mostly spent waiting for ticks: about 125 s for 500
        // captions at the default interval. The latencies are in the counters.
        state.SetIterationTime(static_cast<double>(total.nsecsElapsed()) / 1e9);

        std::vector<double> all;
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const std::string name = "captions_" + std::to_string(b * 100 + 1) + "_" + std::to_string((b + 1) * 100);
            state.counters[name + "_median_ms"] = percentile(bands[b], 0.5);
            state.counters[name + "_max_ms"] = percentile(bands[b], 1.0);
            all.insert(all.end(), bands[b].begin(), bands[b].end());
        }
        state.counters["frames"] = static_cast<double>(all.size());
        // Overall figures come from the pooled samples, not from averaging the bands.
        state.counters["median_ms"] = percentile(all, 0.5);
        state.counters["p95_ms"] = percentile(all, 0.95);
        state.counters["max_ms"] = percentile(all, 1.0);
        controller.close();
    }
}

// One iteration is enough because a single session already supplies up to 1500 samples.
BENCHMARK(OverlayAppendingCaptions)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    parlune::console::setSink([](const std::string&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
