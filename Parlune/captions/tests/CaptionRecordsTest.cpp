/*
 * Checks how caption records change and how other objects show, copy or announce them, with Qt
 * Test because much of this is seen through signals, properties and the clipboard. Several tests
 * start from makeItem, which gives a draft German caption at a chosen time, then change it through
 * its setters and compare both the values and the number of signals sent. The setter test is
 * driven by a table of paired edits. The others walk through one sequence each, where later checks
 * rely on the state that earlier steps left behind.
 */
#include "Parlune/captions/CaptionAnnouncement.h"
#include "Parlune/captions/CaptionListModel.h"
#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/DesktopActions.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace parlune::captions;

// Qt Test keeps column data by meta type, so the function type has to be declared to Qt before it
// can be used in addColumn and QFETCH. The macro must stand at global scope, outside the namespace
// below.
Q_DECLARE_METATYPE(std::function<void(TranscriptionItem&)>)

namespace {

// The defaults matter: the "equal" edits in the setter table write back exactly these values, so
// changing one here breaks its row there. Times count from one fixed second, so secondsIn alone
// decides which of two captions is newer.
TranscriptionItemPtr makeItem(const QString& original = "Hallo", const QString& translated = "Hello",
                              qint64 secondsIn = 0)
{
    return TranscriptionItem::make(QUuid::createUuid(),
                                   QDateTime::fromSecsSinceEpoch(1'772'719'629 + secondsIn, Qt::UTC), original,
                                   translated, "de", false, std::nullopt);
}

} // namespace

class CaptionRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with the test of the same name by the _data suffix and runs it first
    // to fill the table.
    void settersNotifyOnlyRealChanges_data();
    void settersNotifyOnlyRealChanges();
    void translationsAreRetainedWhileANewOneIsPrepared();
    void overlayListOperationsAlwaysNotify();
    void overlaySettingsNotifyOnlyRealChanges();
    void translationRowReadsTheStoredLanguages();
    void copiedTextReplacesTheClipboard();
    void theNewestSettledCaptionIsAnnouncedOnce();
};

// Each row holds a signal, an edit that writes the value a fresh makeItem caption already has, and
// an edit that writes another value. A new setter is covered by adding a row.
void CaptionRecordsTest::settersNotifyOnlyRealChanges_data()
{
    using Edit = std::function<void(TranscriptionItem&)>;
    // The signal is kept as the text made by SIGNAL(), since a table cell can hold a string. The
    // column names and types must match the QFETCH lines of the test.
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<Edit>("equal");
    QTest::addColumn<Edit>("different");

    QTest::newRow("originalText") << QByteArray(SIGNAL(originalTextChanged()))
                                  << Edit([](TranscriptionItem& i) { i.setOriginalText("Hallo"); })
                                  << Edit([](TranscriptionItem& i) { i.setOriginalText("Hallo du"); });
    QTest::newRow("translatedText") << QByteArray(SIGNAL(translatedTextChanged()))
                                    << Edit([](TranscriptionItem& i) { i.setTranslatedText("Hello"); })
                                    << Edit([](TranscriptionItem& i) { i.setTranslatedText("Hi"); });
    // An absent retained translation and an empty one are different values, so going from nullopt
    // to an empty string has to notify.
    QTest::newRow("retainedTranslationText")
        << QByteArray(SIGNAL(retainedTranslationTextChanged()))
        << Edit([](TranscriptionItem& i) { i.setRetainedTranslationText(std::nullopt); })
        << Edit([](TranscriptionItem& i) { i.setRetainedTranslationText(QString()); });
    QTest::newRow("isTranslationUpdatePending")
        << QByteArray(SIGNAL(isTranslationUpdatePendingChanged()))
        << Edit([](TranscriptionItem& i) { i.setIsTranslationUpdatePending(false); })
        << Edit([](TranscriptionItem& i) { i.setIsTranslationUpdatePending(true); });
    QTest::newRow("languageDetected") << QByteArray(SIGNAL(languageDetectedChanged()))
                                      << Edit([](TranscriptionItem& i) { i.setLanguageDetected("de"); })
                                      << Edit([](TranscriptionItem& i) { i.setLanguageDetected("fr"); });
    QTest::newRow("isFinal") << QByteArray(SIGNAL(isFinalChanged()))
                             << Edit([](TranscriptionItem& i) { i.setIsFinal(false); })
                             << Edit([](TranscriptionItem& i) { i.setIsFinal(true); });
    QTest::newRow("speakerLabel") << QByteArray(SIGNAL(speakerLabelChanged()))
                                  << Edit([](TranscriptionItem& i) { i.setSpeakerLabel(std::nullopt); })
                                  << Edit([](TranscriptionItem& i) { i.setSpeakerLabel(QString("Speaker 1")); });
}

void CaptionRecordsTest::settersNotifyOnlyRealChanges()
{
    using Edit = std::function<void(TranscriptionItem&)>;
    QFETCH(QByteArray, signal);
    QFETCH(Edit, equal);
    QFETCH(Edit, different);
    // A fresh caption for each row keeps the edits of one row from changing the starting values of
    // the next.
    const auto item = makeItem();
    QSignalSpy spy(item.get(), signal.constData());
    // This has to come before the other edit, because it equals the current value only while the
    // caption is as makeItem built it.
    equal(*item);
    QCOMPARE(spy.count(), 0);
    different(*item);
    QCOMPARE(spy.count(), 1);
    // The second identical write now matches the stored value, so the count stays at 1. This shows
    // that the setter compares with the current value and not with the initial one.
    different(*item);
    QCOMPARE(spy.count(), 1);
}

void CaptionRecordsTest::translationsAreRetainedWhileANewOneIsPrepared()
{
    const auto item = makeItem("Hallo", "Hello");
    QSignalSpy translated(item.get(), &TranscriptionItem::translatedTextChanged);

    // Starting an update moves "Hello" into the retained text, empties the translation and raises
    // the pending flag, all in one call.
    item->beginTranslationUpdate();
    QCOMPARE(item->translatedText(), QString());
    QCOMPARE(item->retainedTranslationText(), std::optional<QString>("Hello"));
    QVERIFY(item->isTranslationUpdatePending());
    QCOMPARE(item->displayText(), QString("Hallo")); // the retained translation is not the display text

    // A blank translation keeps the previous one on show.
    item->setTranslatedText("  ");
    QCOMPARE(item->retainedTranslationText(), std::optional<QString>("Hello"));
    QVERIFY(item->isTranslationUpdatePending());
    // Blank is judged in two ways. Two spaces are too blank to replace the retained translation,
    // yet they are not empty, so displayText returns them instead of falling back to "Hallo" as it
    // did for the empty string.
    QCOMPARE(item->displayText(), QString("  "));

    // Another revision while the translation is blank keeps the older retained one.
    item->setTranslatedText("");
    // The current translation is empty at this point. Moving it over regardless would overwrite
    // "Hello" and leave nothing to show during the update.
    item->beginTranslationUpdate();
    QCOMPARE(item->retainedTranslationText(), std::optional<QString>("Hello"));
    QVERIFY(item->isTranslationUpdatePending());

    // The same non-blank translation again: nobody hears of the text, yet the retained one goes.
    item->setTranslatedText("Hi");
    // The flag and the retained text are put back by hand, so their clearing below can only come
    // from the second "Hi".
    item->setIsTranslationUpdatePending(true);
    item->setRetainedTranslationText(QString("Hello"));
    // Only the difference from here on counts, as the earlier edits have already sent this signal.
    const int before = translated.count();
    item->setTranslatedText("Hi");
    QCOMPARE(translated.count(), before);
    QCOMPARE(item->retainedTranslationText(), std::nullopt);
    QVERIFY(!item->isTranslationUpdatePending());

    // Nothing to retain leaves the flag down.
    const auto bare = makeItem("Hallo", "");
    // With neither a current nor a retained translation there is no older text to show, so no
    // update is marked as pending.
    bare->beginTranslationUpdate();
    QVERIFY(!bare->isTranslationUpdatePending());
    QCOMPARE(bare->retainedTranslationText(), std::nullopt);

    // QML sees an absent optional as null.
    QVERIFY(bare->property("retainedTranslationText").isNull());
    QCOMPARE(item->property("displayText").toString(), QString("Hi"));
}

void CaptionRecordsTest::overlayListOperationsAlwaysNotify()
{
    OverlayViewModel model;
    // These starting values are also what overlaySettingsNotifyOnlyRealChanges writes back as its
    // unchanged values.
    QCOMPARE(model.fontSize(), 18.0);
    QCOMPARE(model.opacity(), 0.85);
    QSignalSpy items(&model, &OverlayViewModel::itemsChanged);

    // The list is already empty, and the signal is still sent: list operations do not compare
    // before and after as the setters do.
    model.clear();
    QCOMPARE(items.count(), 1);

    // The later caption is appended first, so the list is out of time order until it is sorted.
    // Appending alone does not sort.
    const auto late = makeItem("late", "", 10);
    const auto early = makeItem("early", "", 0);
    model.append(late);
    model.append(early);
    QCOMPARE(model.items(), (QList<TranscriptionItemPtr>{late, early}));
    QVERIFY(model.items().front() == late); // the same instance, not a copy

    model.sortItemsByTimestamp();
    QCOMPARE(model.items(), (QList<TranscriptionItemPtr>{early, late}));

    const int before = items.count();
    // No caption has this new id. The list keeps its two entries, but the signal goes out once
    // more.
    model.remove(QUuid::createUuid());
    QCOMPARE(model.items().size(), 2);
    QCOMPARE(items.count(), before + 1);

    // The list now holds early, late, early. Removing by id takes out both entries of the same
    // caption and leaves only late.
    model.append(early);
    model.remove(early->id());
    QCOMPARE(model.items(), (QList<TranscriptionItemPtr>{late}));
    model.remove(late->id());
    QVERIFY(model.items().isEmpty());

    model.setItems({early});
    // Read as a property, the list consists of plain QObject pointers to the same instances that
    // the shared pointers hold.
    QCOMPARE(model.property("items").value<QList<QObject*>>(), (QList<QObject*>{early.get()}));
}

void CaptionRecordsTest::overlaySettingsNotifyOnlyRealChanges()
{
    OverlayViewModel model;
    QSignalSpy font(&model, &OverlayViewModel::fontSizeChanged);
    QSignalSpy opacity(&model, &OverlayViewModel::opacityChanged);
    model.setFontSize(18);
    model.setOpacity(0.85);
    // Neither count can be negative, so a sum of 0 proves that both signals stayed silent.
    QCOMPARE(font.count() + opacity.count(), 0);
    model.setFontSize(24);
    model.setOpacity(1.2); // not clamped here
    QCOMPARE(font.count(), 1);
    QCOMPARE(opacity.count(), 1);
    QCOMPARE(model.opacity(), 1.2);
}

void CaptionRecordsTest::translationRowReadsTheStoredLanguages()
{
    // The store is shared with the settings object, so values written to it directly below are
    // seen by the next call without building new settings.
    auto defaults = std::make_shared<parlune::InMemoryPreferences>();
    parlune::AppSettings settings(defaults, false, true);
    const auto english =
        TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTimeUtc(), "Hello", "", "en-US", true);
    // Missing preferences read as "auto" and "en": an English caption needs no row.
    QVERIFY(!shouldShowCaptionTranslation(*english, settings));
    // The caption was detected as "en-US". Against the default target "en" it counts as the same
    // language, and against "de" it needs a row.
    defaults->set(parlune::keys::targetLanguage, "de");
    QVERIFY(shouldShowCaptionTranslation(*english, settings));
    // A stored source language takes precedence over the detected one: "de" to "de" needs no row
    // although the caption itself is marked "en-US".
    defaults->set(parlune::keys::sourceLanguage, "de");
    QVERIFY(!shouldShowCaptionTranslation(*english, settings));
    settings.setTranslationMethod(parlune::TranslationMethod::off);
    // Source "fr" and target "de" differ, so the missing row is due to the translation method
    // being off and not to matching languages.
    defaults->set(parlune::keys::sourceLanguage, "fr");
    QVERIFY(!shouldShowCaptionTranslation(*english, settings));
}

void CaptionRecordsTest::copiedTextReplacesTheClipboard()
{
    // Known text is put there first, so a copy that did nothing would leave "before" and fail the
    // comparison.
    QGuiApplication::clipboard()->setText("before");
    desktop::copyToClipboard("# Meeting Transcription\n");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("# Meeting Transcription\n"));
}

// Drafts are never announced; the newest final caption is, whatever the list's order, once when it
// settles; the list comes as a presenter's QVariantList or as a list model's QList<QObject*>.
void CaptionRecordsTest::theNewestSettledCaptionIsAnnouncedOnce()
{
    const TranscriptionItemPtr older = makeItem("Guten Morgen", "", 0);
    const TranscriptionItemPtr newer = makeItem("Wie geht es", "", 5);
    // This caption is the newest and gets settled too, but it has no text, so it must not hide the
    // older one that does.
    const TranscriptionItemPtr empty = makeItem("", "", 9);
    older->setIsFinal(true);
    empty->setIsFinal(true);
    CaptionAnnouncement announcement;
    QSignalSpy spoken(&announcement, &CaptionAnnouncement::textChanged);

    // The draft comes first, then the settled "Guten Morgen", then the empty caption. Only the
    // middle one is both settled and worth saying.
    announcement.setItems(QVariant::fromValue(QVariantList{QVariant::fromValue<QObject*>(newer.get()),
                                                           QVariant::fromValue<QObject*>(older.get()),
                                                           QVariant::fromValue<QObject*>(empty.get())}));
    QCOMPARE(announcement.text(), QStringLiteral("Guten Morgen"));
    QCOMPARE(spoken.count(), 1);

    newer->setOriginalText("Wie geht es dir");
    QCOMPARE(spoken.count(), 1); // a draft's revision says nothing
    newer->setSpeakerLabel(QStringLiteral("Speaker 2"));
    // Settling is what triggers the announcement. The text then includes the revision and the
    // speaker label that were set while the caption was a draft.
    newer->setIsFinal(true);
    QCOMPARE(announcement.text(), QStringLiteral("Speaker 2: Wie geht es dir"));
    QCOMPARE(spoken.count(), 2);
    // Once a translation exists it replaces the original in the announced text, and the speaker
    // prefix stays.
    newer->setTranslatedText("How are you");
    QCOMPARE(announcement.text(), QStringLiteral("Speaker 2: How are you"));

    announcement.setItems(QVariant::fromValue(QList<QObject*>{older.get()}));
    QCOMPARE(announcement.text(), QStringLiteral("Guten Morgen"));
    // The caption has left the list, so its changes must no longer reach the announcement, even
    // though it is newer than the one listed.
    newer->setOriginalText("no longer listed");
    QCOMPARE(announcement.text(), QStringLiteral("Guten Morgen"));
    announcement.setItems(QVariant());
    QVERIFY(announcement.text().isEmpty());

    // A list model's captions are followed as its list changes.
    CaptionListModel model;
    model.setItems({older.get()});
    // The model was filled before it was attached, so its present captions have to be read at once
    // and not just after its next change.
    announcement.setModel(&model);
    QCOMPARE(announcement.text(), QStringLiteral("Guten Morgen"));
    model.setItems({older.get(), newer.get()});
    // The original of this caption now reads "no longer listed", but its translation is still set
    // and is what gets announced.
    QCOMPARE(announcement.text(), QStringLiteral("Speaker 2: How are you"));
}

// The clipboard test needs a GUI application object, which this macro creates when Qt Gui is in
// use. The moc output is included after it because the Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(CaptionRecordsTest)
#include "CaptionRecordsTest.moc"
