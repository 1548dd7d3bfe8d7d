/*
 * Checks how the translation manager turns engine outcomes into a status line, a translated text
 * or a dropped result. Most tests build a Fixture, script its fake engine, start the manager's
 * coroutines and compare the status line, the returned text and the engine's call counters. Where
 * timing matters, the engine is held, the event loop runs until a call blocks in it, the manager's
 * state is changed, and the engine is then released. The last test uses an installed Apertium
 * instead and is skipped without it.
 */
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "platform/on_device_translation/FakeTranslationEngine.h"
#include "platform/on_device_translation/Subprocess.h"

using namespace parlune::speech;
namespace odt = parlune::on_device_translation;
using odt::Availability;

namespace {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The real services record over the scripted engine, so the executor hand-offs are exercised too.
struct Fixture {
    // Shared with the services, so a test can still change the engine's script after the manager
    // exists. It is declared before the manager and is therefore destroyed after it.
    std::shared_ptr<odt::FakeTranslationEngine> engine = std::make_shared<odt::FakeTranslationEngine>();
    std::unique_ptr<OnDeviceTranslationManager> manager;

    Fixture()
    {
        // Pairs count as installed unless a test says otherwise. In pairChangeDropsTheStaleResult,
        // for example, en to es is overridden while en to fr keeps this default.
        engine->defaultAvailability = Availability::installed;
        manager = std::make_unique<OnDeviceTranslationManager>(OnDeviceTranslationServices::live(engine));
    }
    void setAvailability(const char* source, const char* target, Availability availability)
    {
        engine->availabilities[{source, target}] = availability;
    }
    // Blocks by running a nested event loop until the coroutine ends. Don't call it, or the two
    // helpers below, while the engine is held: release() would not be reached. Tests that hold the
    // engine keep the task themselves and wait for it after releasing.
    std::optional<QString> translate(const QString& input, std::optional<QString> source, const QString& target)
    {
        return QCoro::waitFor(manager->translate(input, std::move(source), target));
    }
    void refresh(const QString& source, const QString& target)
    {
        QCoro::waitFor(manager->refreshAvailability(source, target));
    }
    // updateSelection has to come first because it sets the configuration that is dereferenced
    // here. With the engine unavailable there is no configuration, so this helper needs an
    // available engine.
    void prepare(const QString& source, const QString& target)
    {
        manager->updateSelection(source, target);
        QCoro::waitFor(manager->handleSession(*manager->translationConfiguration(), manager->preparationGeneration()));
    }
};

} // namespace

// Qt Test runs the private slots as separate test functions, so a new test needs no registration
// beyond being declared there.
class OnDeviceTranslationManagerTest : public QObject {
    Q_OBJECT

private slots:
    void everyStatusText()
    {
        struct Row {
            const char* name;
            std::function<QString(Fixture&)> run; // returns the status line it produced
            // Left as {} this is a null QString, which compares equal to an empty one, so it
            // stands for a cleared status line.
            QString expected;
        };
        const Row rows[] = {
            {"installed pair clears the line",
             [](Fixture& f) {
                 // Seeds the line with other text, since a line that was empty from the start
                 // would not show that the refresh clears it.
                 f.manager->setLanguageStatus(QStringLiteral("old"));
                 f.refresh("en", "es");
                 return f.manager->languageStatus();
             },
             {}},
            {"engine missing",
             [](Fixture& f) {
                 f.engine->available = false;
                 f.refresh("en", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::unavailableSystem)},
            {"automatic source",
             [](Fixture& f) {
                 // The capitals and surrounding whitespace show that the source is normalised
                 // before it is recognised as automatic.
                 f.refresh(" AUTO\n", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::chooseSpokenLanguage)},
            {"pair not installed",
             [](Fixture& f) {
                 f.setAvailability("en", "es", Availability::supported);
                 f.refresh("en", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::packNotInstalled)},
            {"pair unsupported",
             [](Fixture& f) {
                 f.setAvailability("en", "ja", Availability::unsupported);
                 f.refresh("en", "ja");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::pairUnsupported)},
            {"availability unknown",
             [](Fixture& f) {
                 f.setAvailability("en", "es", Availability::unknown);
                 f.refresh("en", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::availabilityUnknown)},
            {"translation cancelled by the engine",
             [](Fixture& f) {
                 // Cancellation is told apart by the exception type, and its status text is fixed.
                 // The next row's error carries a message that ends up in the line.
                 f.engine->translateError = std::make_exception_ptr(parlune::CancelledError());
                 f.translate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("es"));
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::translationCancelled)},
            {"translation failed",
             [](Fixture& f) {
                 f.engine->translateError = std::make_exception_ptr(
                     odt::TranslationError(odt::TranslationErrorKind::engineFailed, "the pipeline broke"));
                 f.translate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("es"));
                 return f.manager->languageStatus();
             },
             QStringLiteral("Translation failed: the pipeline broke")},
            {"preparing while the engine works",
             [](Fixture& f) {
                 // Holding comes before the session starts, so that the preparation is sure to
                 // stop inside the engine and its intermediate status can be read.
                 f.engine->hold();
                 f.manager->updateSelection(QStringLiteral("en"), QStringLiteral("es"));
                 auto task = f.manager->handleSession(*f.manager->translationConfiguration(),
                                                      f.manager->preparationGeneration());
                 // Runs the event loop so the hand-off to the engine can happen, and gives up with
                 // false on a timeout.
                 const bool waiting = QTest::qWaitFor([&] { return f.engine->waiting() == 1; });
                 // The status must be read before the release, because finishing replaces it with
                 // the final one. On a timeout the substitute text makes the row fail with a
                 // readable reason.
                 const QString seen = waiting ? f.manager->languageStatus() : QStringLiteral("engine never called");
                 // Release and wait happen on the timeout path too, so the task does not outlive
                 // the fixture it works on.
                 f.engine->release();
                 QCoro::waitFor(task);
                 return seen;
             },
             text(TranslationStatus::preparing)},
            {"preparation finished",
             [](Fixture& f) {
                 f.prepare("en", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::packReady)},
            {"preparation cancelled",
             [](Fixture& f) {
                 f.engine->prepareError = std::make_exception_ptr(parlune::CancelledError());
                 f.prepare("en", "es");
                 return f.manager->languageStatus();
             },
             text(TranslationStatus::setupCancelled)},
            {"preparation failed",
             [](Fixture& f) {
                 // The exception's message is placed between a fixed prefix and a retry hint, with
                 // the full stop added by the manager.
                 f.engine->prepareError = std::make_exception_ptr(odt::TranslationError(
                     odt::TranslationErrorKind::notInstalled, "install the package apertium-eng-spa"));
                 f.prepare("en", "es");
                 return f.manager->languageStatus();
             },
             QStringLiteral("Language setup failed: install the package apertium-eng-spa. Try again to download "
                            "translation languages.")},
        };
        for (const auto& row : rows) {
            // A new fixture for every row keeps a scripted error, a missing engine or an old
            // status from reaching the next row.
            Fixture f;
            const QString status = row.run(f);
            QVERIFY2(status == row.expected, qPrintable(QStringLiteral("%1: got \"%2\"").arg(row.name, status)));
        }
    }

    void resetWhileThreeCallsWaitLeavesTheLineEmpty()
    {
        Fixture f;
        // Each of the three would write a status of its own if it were not discarded.
        f.setAvailability("en", "es", Availability::supported);
        f.engine->hold();
        f.manager->updateSelection(QStringLiteral("en"), QStringLiteral("es"));
        // Both values are copied now because the reset below clears the configuration, and the
        // session has to carry the request as it stood before.
        const auto configuration = *f.manager->translationConfiguration();
        const int generation = f.manager->preparationGeneration();
        auto translation = f.manager->translate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("es"));
        auto refresh = f.manager->refreshAvailability(QStringLiteral("en"), QStringLiteral("es"));
        auto preparation = f.manager->handleSession(configuration, generation);
        // Starting the calls does not mean that one has reached the engine yet, so this polls with
        // the event loop running until one is blocked there.
        QTRY_COMPARE(f.engine->waiting(), 1);
        QCOMPARE(f.manager->languageStatus(), text(TranslationStatus::preparing));

        f.manager->resetLanguageState();
        QCOMPARE(f.manager->languageStatus(), QString());
        QVERIFY(!f.manager->translationConfiguration());
        // Attached after the reset so that the reset's own change is not counted. It would catch a
        // status that is written and then cleared again, which comparing the final text would
        // miss.
        QSignalSpy statusChanges(f.manager.get(), &OnDeviceTranslationManager::languageStatusChanged);
        f.engine->release();
        // All three tasks must finish before the checks below mean anything, since a late one
        // could still write a status.
        QVERIFY(!QCoro::waitFor(translation));
        QCoro::waitFor(refresh);
        QCoro::waitFor(preparation);
        QCOMPARE(f.engine->prepareCalls(), 1); // the preparation did run; only its outcome was dropped
        QCOMPARE(f.manager->languageStatus(), QString());
        QCOMPARE(statusChanges.count(), 0);
    }

    void pairChangeDropsTheStaleResult()
    {
        Fixture f;
        f.setAvailability("en", "es", Availability::supported);
        f.engine->hold();
        auto toSpanish = f.manager->translate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("es"));
        QTRY_COMPARE(f.engine->waiting(), 1);
        auto toFrench = f.manager->translate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("fr"));
        f.engine->release();
        QVERIFY(!QCoro::waitFor(toSpanish));
        // The fake's default answer is the input in capitals followed by the target in brackets,
        // so the text also proves which pair was translated.
        QCOMPARE(QCoro::waitFor(toFrench), std::optional<QString>(QStringLiteral("HELLO [fr]")));
        QCOMPARE(f.manager->languageStatus(), QString()); // not the Spanish pair's "not installed"

        // A result still being translated for the old pair is dropped as well, and the new pair
        // gets a session of its own.
        f.engine->hold();
        auto late = f.manager->translate(QStringLiteral("good night"), QStringLiteral("en"), QStringLiteral("fr"));
        QTRY_COMPARE(f.engine->waiting(), 1);
        auto fresh = f.manager->translate(QStringLiteral("good night"), QStringLiteral("en"), QStringLiteral("de"));
        f.engine->release();
        QVERIFY(!QCoro::waitFor(late));
        QCOMPARE(QCoro::waitFor(fresh), std::optional<QString>(QStringLiteral("GOOD NIGHT [de]")));
        // The two sessions are those for fr and de. The late call reused the fr session from the
        // first half, and the dropped es call did not get as far as making one.
        QCOMPARE(f.engine->makeSessionCalls(), 2);
    }

    // A configuration and generation together identify one preparation request. The counter goes 1
    // for the first session, stays 1 for its repeat and for the outdated request, and reaches 2
    // with the renewed one.
    void twoSessionsMakeOnePreparation()
    {
        Fixture f;
        QSignalSpy configurationChanges(f.manager.get(), &OnDeviceTranslationManager::translationConfigurationChanged);
        f.manager->updateSelection(QStringLiteral("en"), QStringLiteral("es"));
        const auto configuration = *f.manager->translationConfiguration();
        const int generation = f.manager->preparationGeneration();
        QCoro::waitFor(f.manager->handleSession(configuration, generation));
        QCoro::waitFor(f.manager->handleSession(configuration, generation));
        QCOMPARE(f.engine->prepareCalls(), 1);
        QCOMPARE(f.manager->languageStatus(), text(TranslationStatus::packReady));

        // Pressing prepare again for the same pair changes the configuration, so the task runs
        // again; the session of the older request does nothing.
        f.manager->updateSelection(QStringLiteral("en"), QStringLiteral("es"));
        // One change for each of the two updateSelection calls; handling the sessions in between
        // added none.
        QCOMPARE(configurationChanges.count(), 2);
        QVERIFY(*f.manager->translationConfiguration() != configuration);
        QCoro::waitFor(f.manager->handleSession(configuration, generation));
        QCOMPARE(f.engine->prepareCalls(), 1);
        QCoro::waitFor(
            f.manager->handleSession(*f.manager->translationConfiguration(), f.manager->preparationGeneration()));
        QCOMPARE(f.engine->prepareCalls(), 2);

        // Without the engine no configuration is left to request sessions for.
        f.engine->available = false;
        f.manager->updateSelection(QStringLiteral("en"), QStringLiteral("es"));
        QVERIFY(!f.manager->translationConfiguration());
        QCOMPARE(f.manager->languageStatus(), text(TranslationStatus::unavailableSystem));
    }

    void translationResults()
    {
        Fixture f;
        f.manager->setLanguageStatus(QStringLiteral("kept"));
        QVERIFY(!f.translate(QStringLiteral(" \n\t "), QStringLiteral("en"), QStringLiteral("es")));
        // Regions are ignored when the languages are compared, so en-US to en needs no
        // translation. Like blank input, it returns nothing and leaves both the status and the
        // engine untouched.
        QVERIFY(!f.translate(QStringLiteral("hello"), QStringLiteral("en-US"), QStringLiteral("en")));
        QCOMPARE(f.manager->languageStatus(), QStringLiteral("kept"));
        QCOMPARE(f.engine->translateCalls(), 0);

        // No source at all and the "und" tag for an undetermined language are treated alike, again
        // whatever the case and padding.
        for (const auto& source : {std::optional<QString>(), std::optional<QString>(QStringLiteral(" Und "))}) {
            // Cleared on each pass so that the second one cannot succeed on the status left by the
            // first.
            f.manager->setLanguageStatus({});
            QVERIFY(!f.translate(QStringLiteral("hello"), source, QStringLiteral("es")));
            QCOMPARE(f.manager->languageStatus(), text(TranslationStatus::chooseSpokenLanguage));
        }

        // An answer equal to the input but for case and surrounding space is no translation.
        f.engine->translation = [](const odt::LanguagePair&, std::string_view input) {
            // The padding tests trimming: " HELLO THERE\n" must still count as equal to "Hello
            // there", and " hola\n" must come back as "hola".
            return " " + std::string(input == "Hello there" ? "HELLO THERE" : "hola") + "\n";
        };
        QVERIFY(!f.translate(QStringLiteral("Hello there"), QStringLiteral("en"), QStringLiteral("es")));
        QCOMPARE(f.manager->languageStatus(), QString());
        QCOMPARE(f.translate(QStringLiteral("  hi\n"), QStringLiteral("en"), QStringLiteral("es")),
                 std::optional<QString>(QStringLiteral("hola")));
        QCOMPARE(f.engine->makeSessionCalls(), 1); // one session for the pair

        // A session that failed is dropped and made again on the next call.
        f.engine->translateError =
            std::make_exception_ptr(odt::TranslationError(odt::TranslationErrorKind::timedOut, "too slow"));
        QVERIFY(!f.translate(QStringLiteral("hi"), QStringLiteral("en"), QStringLiteral("es")));
        QCOMPARE(f.manager->languageStatus(), QStringLiteral("Translation failed: too slow"));
        // translateError is not reset here, so this success relies on the fake raising a scripted
        // error for one call only.
        QCOMPARE(f.translate(QStringLiteral("hi"), QStringLiteral("en"), QStringLiteral("es")),
                 std::optional<QString>(QStringLiteral("hola")));
        QCOMPARE(f.engine->makeSessionCalls(), 2);
        // The successful call also removed the failure text left by the one before.
        QCOMPARE(f.manager->languageStatus(), QString());
    }

    void realApertiumEnglishToSpanish()
    {
        // The program can be installed without any language data, so the mode file of the pair is
        // checked as well.
        if (odt::findExecutable("apertium").empty() ||
            !std::filesystem::exists("/usr/share/apertium/modes/eng-spa.mode"))
            QSKIP("apertium-eng-spa is not installed");
        OnDeviceTranslationManager manager;
        auto translate = [&](const QString& input, const char* target) {
            return QCoro::waitFor(manager.translate(input, QStringLiteral("en"), QString::fromUtf8(target)));
        };
        const auto plain = translate(QStringLiteral("The weather is very nice today."), "es");
        QVERIFY(plain);
        // Looks for a single word, so that other wording in the installed language data does not
        // break the test.
        QVERIFY2(plain->contains(QStringLiteral("tiempo")), qPrintable(*plain));

        const auto tricky =
            translate(QStringLiteral("She said \"thank you\" to the grumbleflux.\nWe are going home."), "es");
        QVERIFY(tricky);
        QVERIFY2(tricky->contains(QStringLiteral("\"")) && tricky->contains(QLatin1Char('\n')), qPrintable(*tricky));
        // Apertium marks words it does not know with an asterisk. The invented word must come
        // through unchanged and without that mark.
        QVERIFY2(tricky->contains(QStringLiteral("grumbleflux")) && !tricky->contains(QLatin1Char('*')),
                 qPrintable(*tricky));
        QVERIFY2(tricky->contains(QStringLiteral("casa")), qPrintable(*tricky));
        QCOMPARE(manager.languageStatus(), QString());

        // A pair Apertium has but this system lacks is reported, with the package to install.
        QVERIFY(!translate(QStringLiteral("Good morning."), "ca"));
        // Counts on the English to Catalan data being absent from the machine running the test.
        QCOMPARE(manager.languageStatus(), text(TranslationStatus::packNotInstalled));
        manager.updateSelection(QStringLiteral("en"), QStringLiteral("ca"));
        // A pair that is not installed still gets a configuration, so dereferencing it is fine;
        // the preparation itself then fails.
        QCoro::waitFor(manager.handleSession(*manager.translationConfiguration(), manager.preparationGeneration()));
        // Compares the fixed prefix and the package name, leaving the engine's wording between
        // them free.
        QVERIFY2(manager.languageStatus().startsWith(QString::fromUtf8(TranslationStatus::setupFailedPrefix)) &&
                     manager.languageStatus().contains(QStringLiteral("apertium-eng-cat")),
                 qPrintable(manager.languageStatus()));
        QVERIFY(!translate(QStringLiteral("Good morning."), "ja"));
        QCOMPARE(manager.languageStatus(), text(TranslationStatus::pairUnsupported));

        QCOMPARE(manager.services().detectLanguage(QStringLiteral("This sentence is written in plain English words.")),
                 std::optional<QString>(QStringLiteral("en")));
    }
};

// Creates a QCoreApplication, which provides the event loop the waits need without requiring a
// display. The .moc include below is needed because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(OnDeviceTranslationManagerTest)
#include "OnDeviceTranslationManagerTest.moc"
