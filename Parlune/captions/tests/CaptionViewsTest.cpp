// The caption views rendered offscreen over real records: the stable-height blocks, the appearance
// button, the overlay's list model, follow and detach, the panel window, and screenshots of each state
// (saved when PARLUNE_SCREENSHOT_DIR names a folder). Any QML warning fails.
#include "Parlune/captions/CaptionAppearanceToggle.h"
#include "Parlune/captions/CaptionListModel.h"
#include "Parlune/captions/CaptionScrollFollow.h"
#include "Parlune/captions/CaptionStableHeightLayout.h"
#include "Parlune/captions/CaptionTurnPresenter.h"
#include "Parlune/captions/OverlayPresenter.h"
#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/OverlayWindowController.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/QmlHarness.h"
#include "ParluneQmlPlugins.h"

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

using namespace parlune::captions;
using parlune::AppSettings;
using parlune::CaptionAppearance;
using parlune::testing::QmlHarness;

namespace {

// Shared by makeItem across the whole run and not reset between tests, so each caption gets a
// timestamp one second after the one created before it. Sorting by time therefore keeps creation
// order, and a test can place a caption between two others by adding less than a second.
int g_seconds = 0;

// Only the original text is required. The defaults give a finished German caption with no
// translation and no speaker, so a call spells out just what its test depends on. Each item also
// gets a fresh UUID, which is what the remove-by-id check relies on.
TranscriptionItemPtr makeItem(const QString& original, const QString& translated = {}, bool isFinal = true,
                              const QString& language = QStringLiteral("de"),
                              std::optional<QString> speaker = std::nullopt)
{
    return TranscriptionItem::make(QUuid::createUuid(), QDateTime::fromSecsSinceEpoch(1'772'719'629 + g_seconds++),
                                   original, translated, language, isFinal, std::move(speaker));
}

// The preferences live in memory, so each test starts from the same values and leaves nothing
// behind for the next one. Light captions are fixed here, so a test that needs another appearance
// has to set it itself before creating its view.
std::unique_ptr<AppSettings> makeSettings()
{
    auto settings = std::make_unique<AppSettings>(std::make_shared<parlune::InMemoryPreferences>(), false, true);
    settings->setTranslationMethod(parlune::TranslationMethod::localModel);
    settings->setCaptionAppearance(CaptionAppearance::light);
    return settings;
}

QString joined(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n'));
}

// A window holding one created item at a fixed size; grab() polishes and renders synchronously.
struct Scene {
    // Declared before root, so it is destroyed after it: the item leaves the scene while its
    // window still exists.
    QQuickWindow window;
    // Owns the created item. setParentItem in host() sets only the visual parent, which does not
    // take ownership, so the item lives exactly as long as this pointer.
    std::unique_ptr<QObject> root;

    QQuickItem* item() const { return qobject_cast<QQuickItem*>(root.get()); }
    void host(std::unique_ptr<QObject> object, QSize size)
    {
        root = std::move(object);
        window.resize(size);
        item()->setParentItem(window.contentItem());
        // The item gets its size by hand because nothing binds it to the window. A test can
        // therefore widen the item alone, as the stable-height test does, while the window keeps
        // its size.
        item()->setSize(size);
        window.show();
    }
    // Tests often call this and drop the image. Layout work is deferred to the polish pass, so
    // heights, list rows and scroll positions are read only after a grab has brought them up to
    // date.
    QImage grab() { return window.grabWindow(); }
};

void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("PARLUNE_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Objects of type T anywhere in the item tree (delegates have no QObject parent, only a parent item).
template <typename T>
QList<T*> allOf(QQuickItem* root)
{
    // At each level this finds objects owned directly by the item, including non-visual ones such
    // as presenters. The walk down the tree goes through childItems() below, because delegates
    // would not be reached through QObject ownership.
    QList<T*> found = root->findChildren<T*>(Qt::FindDirectChildrenOnly);
    if (auto* self = qobject_cast<T*>(root))
        found.prepend(self);
    // An item is often both a QObject child and a visual child of the same parent, so it can turn
    // up twice. The contains() test keeps one entry per object, which the tests that compare
    // counts depend on.
    for (QQuickItem* child : root->childItems())
        for (T* object : allOf<T>(child))
            if (!found.contains(object))
                found.append(object);
    return found;
}

// The list view's C++ class is private to Qt, so it is matched by class name. inherits() also
// accepts types derived from it, which covers a ListView extended in QML. Returns null when the
// tree holds no list.
QQuickItem* captionList(QQuickItem* overlay)
{
    for (QQuickItem* item : allOf<QQuickItem>(overlay))
        if (item->inherits("QQuickListView"))
            return item;
    return nullptr;
}

// Warnings other than the offscreen platform's notice that it cannot raise windows.
QStringList qmlWarnings(const QmlHarness& harness, qsizetype from)
{
    // The harness gathers warnings for the whole run; skipping the first `from` entries leaves
    // those raised since that mark.
    QStringList warnings = harness.warnings().mid(from);
    warnings.removeIf([](const QString& w) { return w.contains(QStringLiteral("does not support raise()")); });
    return warnings;
}

} // namespace

// All tests share one harness, so what separates them is a mark in its growing warning list.
// init() stores the current length before each test function or data row, and cleanup() fails that
// row if anything but the tolerated notice was added after it.
class CaptionViewsTest : public QObject {
    Q_OBJECT

    // One harness for the run: the Controls style can be chosen only once per process.
    std::unique_ptr<QmlHarness> m_harness;
    // Length of the harness's warning list when the current test or data row began.
    qsizetype m_firstWarning = 0;

private slots:
    void initTestCase() { m_harness = std::make_unique<QmlHarness>(); }
    void init() { m_firstWarning = m_harness->warnings().size(); }
    void cleanup()
    {
        // This runs after the test function has returned and its locals are gone, so warnings
        // raised while a view is being torn down count against the same test.
        const QStringList warnings = qmlWarnings(*m_harness, m_firstWarning);
        QVERIFY2(warnings.isEmpty(), qPrintable(joined(warnings)));
    }
    void cleanupTestCase() { m_harness.reset(); }

    void turnBlocksKeepTheirTallestHeight();
    void captionTextSpacesItsLines();
    // Qt Test pairs this with the function of the same name without `_data`: it fills the table
    // first, and the test then runs once per row, with init() and cleanup() around each row.
    void appearanceButtonOffersTheOtherScheme_data();
    void appearanceButtonOffersTheOtherScheme();
    void captionListModelChangesOnlyWhatChanged();
    void overlayShowsEmptyStateCountAndLogsAppearance();
    void aRevisionRedrawsOnlyItsOwnRow();
    void listFollowsUntilTheUserScrollsAway();
    void panelWindowIsMadeOnceAndComesBack();
    void screenshots_data();
    void screenshots();
};

void CaptionViewsTest::turnBlocksKeepTheirTallestHeight()
{
    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    // A draft with no translation while translation is enabled: the second block then has to show
    // its placeholder. The text is long enough to wrap at a width of 300.
    auto item = makeItem(QStringLiteral("Guten Morgen zusammen, und danke, dass ihr heute alle dabei seid. Wir "
                                        "schauen uns den Plan für das Frühjahr an."),
                         {}, false);
    // Declared after the item, so it is destroyed first. The view holds only a raw pointer to the
    // caption, which must stay valid until the view is gone.
    Scene scene;
    scene.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/CaptionTurnView.qml")),
                              {{"item", QVariant::fromValue(item.get())},
                               {"fontSize", 18.0},
                               {"translationEnabled", true},
                               {"reserveSpeakerSpace", false},
                               {"dark", false}}),
               {300, 400});
    QVERIFY2(scene.item(), qPrintable(joined(harness.warnings())));
    // The order matters: allOf returns the blocks as it meets them in the tree, and the next lines
    // take the first as the speech and the second as the translation. Swapping them in the QML
    // would swap these roles.
    const auto blocks = allOf<CaptionStableHeightLayout>(scene.item());
    QCOMPARE(blocks.size(), 2);
    CaptionStableHeightLayout* source = blocks[0];
    CaptionStableHeightLayout* translation = blocks[1];

    scene.grab();
    const double tallSource = source->height();
    const double placeholder = translation->height();
    QVERIFY(tallSource > 3 * 18);                 // the long draft wraps over several lines
    QVERIFY(qAbs(placeholder - tallSource) < 30); // the placeholder card has the source's size
    const double turnHeight = scene.item()->implicitHeight();

    // The draft is revised to one short line: neither block shrinks, so the turn keeps its height.
    item->setOriginalText(QStringLiteral("Guten Morgen"));
    scene.grab();
    QCOMPARE(source->height(), tallSource);
    QCOMPARE(translation->height(), placeholder);
    QCOMPARE(scene.item()->implicitHeight(), turnHeight);

    // A wider turn starts over from the content's own height.
    scene.item()->setWidth(420);
    scene.grab();
    QVERIFY(source->height() < tallSource / 2);
    // The remembered height is tied to the width it was measured at. The cache now names 420, so
    // the tall value taken at 300 no longer holds the block open.
    QCOMPARE(source->cache().width, std::optional<double>(420 - 0.0));

    // A translation equal to the speech: no card, and the block, no longer retaining, collapses.
    item->setTranslatedText(QStringLiteral(" Guten Morgen "));
    scene.grab();
    QCOMPARE(translation->height(), 0.0);

    // A new font size resets the source block too.
    item->setOriginalText(QStringLiteral("Guten Morgen zusammen, und danke, dass ihr heute alle dabei seid."));
    // Grows the block at size 18 first, so that there is a height to hold on to. If the later size
    // change did not reset it, the short text would keep that height and the `<` check below would
    // fail.
    scene.grab();
    const double atEighteen = source->height();
    item->setOriginalText(QStringLiteral("Guten Morgen"));
    scene.item()->setProperty("fontSize", 20.0);
    scene.grab();
    QVERIFY(source->height() < atEighteen);
    QCOMPARE(source->fontSize(), 20.0);
}

// The selectable caption text has no line height of its own; the spacing is set on its document, and
// must survive a change of text.
void CaptionViewsTest::captionTextSpacesItsLines()
{
    QmlHarness& harness = *m_harness;
    // Builds a fresh text each time and sets its words only after the spacing and width, so the
    // spacing has to outlast a text change. It returns plain numbers because the item is destroyed
    // when the lambda ends; no window is needed to read an implicit height.
    const auto heightWith = [&](double spacing) {
        auto text = harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/CaptionText.qml")),
                                   {{"textSize", 18.0}, {"lineSpacing", spacing}, {"width", 120.0}});
        auto* item = qobject_cast<QQuickItem*>(text.get());
        item->setProperty("text", QStringLiteral("one two three four five six seven"));
        return std::pair{item->implicitHeight(), item->property("lineCount").toInt()};
    };
    const auto [plain, lines] = heightWith(0);
    const auto [spaced, spacedLines] = heightWith(10);
    QVERIFY(lines >= 3);
    // With the same number of lines in both runs, the difference in height can come only from the
    // spacing.
    QCOMPARE(spacedLines, lines);
    // n lines have n - 1 gaps, so 3 lines at spacing 10 must add at least 20. The check is a lower
    // bound, leaving open whether the last line gets spacing as well.
    QVERIFY2(spaced - plain >= 10.0 * (lines - 1), qPrintable(QStringLiteral("%1 vs %2").arg(spaced).arg(plain)));
}

void CaptionViewsTest::appearanceButtonOffersTheOtherScheme_data()
{
    QTest::addColumn<CaptionAppearance>("setting");
    QTest::addColumn<bool>("surroundingDark");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("help");
    QTest::addColumn<CaptionAppearance>("stored");
    // The symbol and help name the scheme a click would switch to, not the current one. Under
    // `system` the surroundings decide: a dark interface means dark captions now, so the button
    // offers light.
    QTest::newRow("system, dark") << CaptionAppearance::system << true << "sun.max"
                                  << "Use light captions" << CaptionAppearance::light;
    QTest::newRow("system, light") << CaptionAppearance::system << false << "moon"
                                   << "Use dark captions" << CaptionAppearance::dark;
    // In the last two rows the setting contradicts the surroundings and must win. Light captions
    // in a dark interface still offer dark, although `system` would offer light there.
    QTest::newRow("light in a dark interface") << CaptionAppearance::light << true << "moon"
                                               << "Use dark captions" << CaptionAppearance::dark;
    QTest::newRow("dark in a light interface") << CaptionAppearance::dark << false << "sun.max"
                                               << "Use light captions" << CaptionAppearance::light;
}

void CaptionViewsTest::appearanceButtonOffersTheOtherScheme()
{
    QFETCH(CaptionAppearance, setting);
    QFETCH(bool, surroundingDark);
    QFETCH(QString, symbol);
    QFETCH(QString, help);
    QFETCH(CaptionAppearance, stored);

    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    settings->setCaptionAppearance(setting);
    Scene scene;
    scene.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/CaptionAppearanceButton.qml")),
                              {{"settings", QVariant::fromValue(static_cast<QObject*>(settings.get()))},
                               {"surroundingDark", surroundingDark}}),
               {30, 30});
    QVERIFY2(scene.item(), qPrintable(joined(harness.warnings())));
    auto* toggle = scene.item()->property("toggle").value<CaptionAppearanceToggle*>();
    QVERIFY(toggle);
    QCOMPARE(toggle->symbolName(), symbol);
    QCOMPARE(toggle->helpText(), help);

    // A real click on the button stores the other scheme, never `system`.
    scene.grab();
    // The middle of the 30 by 30 button. For the first row this turns `system` into light and the
    // second click below turns light into dark, so two clicks do not lead back to `system`.
    QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(settings->captionAppearance(), stored);
    QCOMPARE(toggle->helpText(), stored == CaptionAppearance::light ? "Use dark captions" : "Use light captions");
    QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(settings->captionAppearance(),
             stored == CaptionAppearance::light ? CaptionAppearance::dark : CaptionAppearance::light);
}

void CaptionViewsTest::captionListModelChangesOnlyWhatChanged()
{
    CaptionListModel model;
    // Checks the model's own consistency on each signal, such as row counts matching the announced
    // inserts and removals, and reports a breach as a failure of this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Arguments 1 and 2 of rowsInserted and rowsRemoved are the first and last row; argument 0 is
    // the parent index.
    const auto span = [](const QSignalSpy& spy, int i) {
        return std::pair{spy.at(i).at(1).toInt(), spy.at(i).at(2).toInt()};
    };

    OverlayViewModel overlay;
    // Passes the complete current list each time, as raw pointers. The model is not told what
    // happened, so setItems must work out the smallest change by comparing the new list with the
    // one it holds.
    const auto sync = [&] {
        QList<QObject*> objects;
        for (const auto& item : overlay.items())
            objects.append(item.get());
        model.setItems(objects);
    };
    auto a = makeItem("a"), b = makeItem("b"), c = makeItem("c"), d = makeItem("d");
    for (const auto& item : {a, b, c}) {
        overlay.append(item);
        sync();
    }
    QCOMPARE(inserted.size(), 3);
    QCOMPARE(span(inserted, 2), std::pair(2, 2)); // each append adds its own row at the end
    overlay.sortItemsByTimestamp();
    sync();
    // The total is still the three inserts made by the appends: neither the sort nor the repeated
    // sync added an insert or a removal.
    QCOMPARE(inserted.size() + removed.size(), 3); // an unchanged order changes nothing

    overlay.remove(b->id());
    sync();
    QCOMPARE(removed.size(), 1);
    QCOMPARE(span(removed, 0), std::pair(1, 1));

    // A late caption that sorts into the middle is one inserted row.
    auto late = TranscriptionItem::make(QUuid::createUuid(), a->timestamp().addMSecs(500), "late", {}, "de", true);
    overlay.append(late);
    overlay.sortItemsByTimestamp();
    sync();
    QCOMPARE(span(inserted, inserted.size() - 1), std::pair(1, 1));
    QCOMPARE(model.data(model.index(1), CaptionListModel::ItemRole).value<QObject*>(), late.get());

    // A revised caption is no change of the list.
    c->setOriginalText("c, revised");
    overlay.append(d);
    sync();
    QCOMPARE(changed.size(), 0);

    // The list is now a, late, c, d. Clearing it must announce rows 0 to 3 in one removal instead
    // of a reset, which would make a view throw away its delegates and scroll state.
    overlay.clear();
    sync();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(span(removed, removed.size() - 1), std::pair(0, 3));
    QCOMPARE(reset.size(), 0);
}

void CaptionViewsTest::overlayShowsEmptyStateCountAndLogsAppearance()
{
    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    OverlayViewModel viewModel;
    Scene scene;
    scene.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/OverlayView.qml")),
                              {{"viewModel", QVariant::fromValue(&viewModel)},
                               {"settings", QVariant::fromValue(static_cast<QObject*>(settings.get()))}}),
               {480, 360});
    QVERIFY2(scene.item(), qPrintable(joined(harness.warnings())));
    auto* presenter = scene.item()->property("presenter").value<OverlayPresenter*>();
    // Counts how often the caption list comes into being, not how many captions arrive: one for
    // the first caption, none for the second, and one more after clear() and a new caption.
    QSignalSpy appeared(presenter, &OverlayPresenter::captionContentAppeared);
    scene.grab();
    QVERIFY(!presenter->hasCaptions());
    // With no captions the count is an empty string, not \"0\".
    QCOMPARE(presenter->countText(), QString());
    QVERIFY(allOf<CaptionTurnPresenter>(scene.item()).isEmpty());

    viewModel.append(makeItem("Hallo zusammen", "Hello everyone"));
    scene.grab();
    QCOMPARE(presenter->countText(), QStringLiteral("1"));
    QCOMPARE(presenter->countAccessibleName(), QStringLiteral("1 caption turns"));
    QCOMPARE(appeared.size(), 1);
    QCOMPARE(allOf<CaptionTurnPresenter>(scene.item()).size(), 1);

    viewModel.append(makeItem("Wie geht es euch?"));
    scene.grab();
    QCOMPARE(presenter->countText(), QStringLiteral("2"));
    QCOMPARE(appeared.size(), 1); // the list was already there

    // A row carries a translation row only when its spoken language differs from the target ("en"), and
    // learns it when the caption's language is revised.
    auto english = makeItem("Hello there", {}, false, "en");
    viewModel.append(english);
    scene.grab();
    // Finds the built row showing a given caption, or null when there is none. Rows exist only for
    // captions in or near view, so a lookup has to follow a grab.
    const auto rowOf = [&](const TranscriptionItemPtr& item) -> CaptionTurnPresenter* {
        for (auto* row : allOf<CaptionTurnPresenter>(scene.item()))
            if (row->item() == item.get())
                return row;
        return nullptr;
    };
    QVERIFY(rowOf(english) && !rowOf(english)->showsPlaceholderCard());
    QVERIFY(rowOf(viewModel.items()[1])->showsPlaceholderCard());
    // No grab is needed before the next check: the row's presenter takes up the new language as
    // soon as the item changes. French differs from the target, so the missing translation now
    // gets a placeholder.
    english->setLanguageDetected("fr");
    QVERIFY(rowOf(english)->showsPlaceholderCard());

    // A new session: the empty state comes back, and the next caption brings a new list.
    viewModel.clear();
    scene.grab();
    QVERIFY(allOf<CaptionTurnPresenter>(scene.item()).isEmpty());
    viewModel.append(makeItem("Neue Sitzung"));
    scene.grab();
    QCOMPARE(appeared.size(), 2);
}

void CaptionViewsTest::aRevisionRedrawsOnlyItsOwnRow()
{
    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    OverlayViewModel viewModel;
    QList<TranscriptionItemPtr> items;
    for (int i = 0; i < 500; ++i)
        items.append(makeItem(QStringLiteral("Satz %1 der Besprechung über den Plan.").arg(i),
                              QStringLiteral("Sentence %1 of the meeting about the plan.").arg(i)));
    Scene scene;
    scene.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/OverlayView.qml")),
                              {{"viewModel", QVariant::fromValue(&viewModel)},
                               {"settings", QVariant::fromValue(static_cast<QObject*>(settings.get()))}}),
               {480, 360});
    // Appended after the view exists, so the list has to follow 500 separate inserts to its end;
    // the newest caption's row is built only if it does.
    for (const auto& item : items)
        viewModel.append(item);
    scene.grab();

    auto* presenter = scene.item()->property("presenter").value<OverlayPresenter*>();
    QCOMPARE(presenter->countText(), QStringLiteral("500"));
    const auto rows = allOf<CaptionTurnPresenter>(scene.item());
    QVERIFY2(!rows.isEmpty() && rows.size() < 50, qPrintable(QString::number(rows.size()))); // only rows in view

    // Revise the newest caption (the list follows it, so its row is built).
    CaptionTurnPresenter* newest = nullptr;
    for (auto* row : rows)
        if (row->item() == items.last().get())
            newest = row;
    QVERIFY(newest);
    // Revision counter of each built row before the change, to compare with the same rows
    // afterwards.
    QMap<CaptionTurnPresenter*, int> before;
    for (auto* row : rows)
        before[row] = row->revision();
    // Connected after the initial appends, so they record only what the revision below causes. A
    // text change has to reach its row through the item itself and leave the list model silent.
    QSignalSpy inserted(presenter->captions(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(presenter->captions(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(presenter->captions(), &QAbstractItemModel::dataChanged);

    // Called before the text changes, so the row keeps its old translation and marks it as being
    // updated, which the status text at the end confirms.
    items.last()->beginTranslationUpdate();
    items.last()->setOriginalText(QStringLiteral("Satz 499 der Besprechung über den neuen Plan."));
    scene.grab();

    QCOMPARE(inserted.size() + removed.size() + changed.size(), 0);
    const auto after = allOf<CaptionTurnPresenter>(scene.item());
    QCOMPARE(after.size(), rows.size()); // no row was built or dropped
    // Compares two booleans, so it demands both directions: the newest row's counter must have
    // risen, and no other row's counter may have moved.
    for (auto* row : rows)
        QCOMPARE(row->revision() > before[row], row == newest);
    QCOMPARE(newest->translationStatus(), QStringLiteral("Updating…"));
}

void CaptionViewsTest::listFollowsUntilTheUserScrollsAway()
{
    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    OverlayViewModel viewModel;
    Scene scene;
    scene.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/OverlayView.qml")),
                              {{"viewModel", QVariant::fromValue(&viewModel)},
                               {"settings", QVariant::fromValue(static_cast<QObject*>(settings.get()))},
                               {"reduceMotion", true}}),
               {480, 360});
    for (int i = 0; i < 30; ++i)
        viewModel.append(makeItem(QStringLiteral("Satz %1 der Besprechung.").arg(i)));
    scene.grab();
    auto* follow = scene.item()->property("follow").value<CaptionScrollFollow*>();
    QQuickItem* list = captionList(scene.item());
    QVERIFY(list);
    // Asks the list's own QML function how many pixels lie between the visible bottom and the end
    // of the content. The checks allow 1 px because text heights can be fractional.
    const auto distance = [&] {
        double d = 0;
        QMetaObject::invokeMethod(list, "distanceFromBottom", Q_RETURN_ARG(double, d));
        return d;
    };
    QVERIFY2(qAbs(distance()) < 1, qPrintable(QString::number(distance())));

    // A growing newest caption keeps the list at its bottom while following.
    viewModel.items().last()->setOriginalText(
        QStringLiteral("Satz 29 der Besprechung, der immer länger wird und über mehrere Zeilen läuft, bis er fertig "
                       "ist."));
    scene.grab();
    QVERIFY2(qAbs(distance()) < 1, qPrintable(QString::number(distance())));

    // The wheel scrolls up: once the list is at rest it is detached and offers the jump button.
    QQuickItem* latest = nullptr;
    // The jump button is a sibling of the list, not part of its content, so it is searched for
    // among the children of the list's parent.
    for (auto* child : list->parentItem()->childItems())
        if (child->inherits("QQuickButton"))
            latest = child;
    QVERIFY(latest);
    const QPointF centre(240, 200);
    // Each event is one ordinary wheel notch: 120 is the standard step and a positive value
    // scrolls up. There is no scroll phase, as with a plain mouse, so the end of the gesture has
    // to be noticed by the list itself.
    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(centre, scene.window.mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(&scene.window, &wheel);
    }
    // The list keeps moving after the events are delivered, so this runs the event loop until it
    // has come to rest and reported itself detached.
    QTRY_VERIFY(follow->showsLatestButton());
    scene.grab();
    QVERIFY(latest->isVisible());
    const double away = distance();
    QVERIFY(away > 24);
    viewModel.append(makeItem(QStringLiteral("Noch ein Satz.")));
    scene.grab();
    // The appended caption makes the content longer below the reader. If the position stays put,
    // the distance to the bottom has to grow.
    QCOMPARE(distance() > away, true); // new captions do not move what the user reads

    // Coming to rest 30 px above the bottom stays detached; exactly 24 px follows and snaps down.
    const auto restAt = [&](double fromBottom) {
        // Imitates one user scroll in its real order: begin, move, rest. Adding distance() to
        // contentY gives the bottom, and subtracting fromBottom goes back up from there; at
        // distance 200, restAt(30) moves down by 170. Setting contentY does not by itself end a
        // scroll, so cameToRest is called by hand.
        follow->userScrollBegan();
        list->setProperty("contentY", list->property("contentY").toDouble() + distance() - fromBottom);
        QMetaObject::invokeMethod(list, "cameToRest");
        scene.grab();
    };
    restAt(30);
    QVERIFY(follow->showsLatestButton());
    // 24 px is the inclusive limit: coming to rest at that distance resumes following, and the
    // list then closes the remaining gap.
    restAt(24);
    QVERIFY(follow->pinsToBottom());
    QVERIFY(qAbs(distance()) < 1);
    QVERIFY(!latest->isVisible());

    // The jump button, with reduced motion, goes straight to the bottom.
    restAt(100);
    QVERIFY(latest->isVisible());
    // The click is sent to the window, so the button's middle is converted from its own
    // coordinates to the scene's. With reduceMotion set there is no animation to wait for, and one
    // grab shows the final position.
    QTest::mouseClick(&scene.window, Qt::LeftButton, {},
                      latest->mapToScene(QPointF(latest->width() / 2, latest->height() / 2)).toPoint());
    scene.grab();
    QVERIFY(follow->pinsToBottom());
    QVERIFY(qAbs(distance()) < 1);
}

void CaptionViewsTest::panelWindowIsMadeOnceAndComesBack()
{
    QmlHarness& harness = *m_harness; // collects the warnings of the panel's own engine too
    parlune::testing::ConsoleCapture console;
    auto settings = makeSettings();
    settings->setOverlayFontSize(22);
    settings->setOverlayOpacity(0.6);
    OverlayViewModel viewModel;
    // Connected before the controller is built, because its constructor is what copies the stored
    // font size and opacity into the view model.
    QSignalSpy fontSize(&viewModel, &OverlayViewModel::fontSizeChanged);

    OverlayWindowController controller(viewModel, *settings);
    QCOMPARE(viewModel.fontSize(), 22.0);
    QCOMPARE(viewModel.opacity(), 0.6);
    QCOMPARE(fontSize.size(), 1);

    QQuickView* window = controller.window();
    QVERIFY2(window->status() == QQuickView::Ready, qPrintable(joined(harness.warnings())));
    const Qt::WindowFlags flags = window->flags();
    for (Qt::WindowType flag :
         {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus})
        QVERIFY(flags.testFlag(flag));
    QCOMPARE(window->minimumSize(), QSize(340, 220));
    // The window is complete and placed by its initial frame but stays hidden until showWindow()
    // is called.
    QCOMPARE(window->geometry(), overlayInitialFrame(QGuiApplication::primaryScreen()->geometry()));
    QVERIFY(!window->isVisible());

    controller.showWindow();
    QVERIFY(window->isVisible());
    controller.showWindow(); // already shown: raised again, and said again
    QCOMPARE(console.text(), std::string("[Overlay] Window shown\n[Overlay] Window shown\n"));

    QObject* root = window->rootObject();
    window->setGeometry(100, 120, 400, 300); // where the user left it
    // Closing must only hide the panel. The checks after the next showWindow() expect the same
    // window and root object and the moved geometry, so the initial frame is not applied again.
    controller.close();
    QVERIFY(!window->isVisible());
    controller.showWindow();
    QCOMPARE(controller.window(), window);
    QCOMPARE(window->rootObject(), root);
    QCOMPARE(window->geometry(), QRect(100, 120, 400, 300));
}

void CaptionViewsTest::screenshots_data()
{
    QTest::addColumn<QString>("scene");
    // These names do more than label rows: screenshots() branches on them and uses them as file
    // names. The \"turn-\" prefix picks the single-row part, and an overlay name it does not treat
    // specially gets twelve captions with the default look.
    for (const char* name : {"turn-draft", "turn-translated", "turn-previous-translation", "turn-final-untranslated",
                             "overlay-empty", "overlay-one-caption", "overlay-detached", "overlay-dark",
                             "overlay-light", "overlay-opacity-0", "overlay-opacity-1"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void CaptionViewsTest::screenshots()
{
    QFETCH(QString, scene);
    QmlHarness& harness = *m_harness;
    auto settings = makeSettings();
    settings->setSpeakerDiarizationEnabled(true);
    Scene view;

    if (scene.startsWith(QStringLiteral("turn-"))) {
        TranscriptionItemPtr item;
        if (scene == QStringLiteral("turn-draft"))
            item = makeItem(QStringLiteral("Guten Morgen zusammen und danke, dass ihr dabei seid."), {}, false, "de",
                            QStringLiteral("Speaker 1"));
        else if (scene == QStringLiteral("turn-translated"))
            item = makeItem(QStringLiteral("Heute schauen wir uns den Plan für das Frühjahr an."),
                            QStringLiteral("Today we look at the plan for the spring."), true, "de",
                            QStringLiteral("Speaker 2"));
        else if (scene == QStringLiteral("turn-previous-translation")) {
            // Leaves a translation belonging to the older wording: the text changes during an
            // update, and the update then ends without a new translation. The old translation must
            // stay visible, so no placeholder is expected below.
            item = makeItem(QStringLiteral("Fangen wir mit den offenen Fragen an."),
                            QStringLiteral("Let us start with the open questions."), false, "de",
                            QStringLiteral("Ana Lima"));
            item->beginTranslationUpdate();
            item->setOriginalText(QStringLiteral("Fangen wir mit den offenen Fragen der letzten Woche an."));
            item->setIsTranslationUpdatePending(false); // the new translation came back blank
        } else
            item = makeItem(QStringLiteral("Das war es für heute, vielen Dank."), {}, true, "unknown");
        view.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/TranscriptionRowView.qml")),
                                 {{"item", QVariant::fromValue(item.get())},
                                  {"translationEnabled", true},
                                  {"reserveSpeakerSpace", true},
                                  {"dark", false}}),
                  {440, 160});
        QVERIFY2(view.item(), qPrintable(joined(harness.warnings())));
        view.window.setColor(Qt::white);
        const QImage image = view.grab();
        saveScreenshot(image, scene);
        auto* presenter = view.item()->property("presenter").value<CaptionTurnPresenter*>();
        QCOMPARE(presenter->showsDraftBadge(), !item->isFinal());
        // The placeholder depends on the translation being absent, not on the draft state: a
        // finished caption in an unknown language still shows it, while the draft with an older
        // translation does not.
        QCOMPARE(presenter->showsPlaceholderCard(), scene == "turn-draft" || scene == "turn-final-untranslated");
        return;
    }

    OverlayViewModel viewModel;
    // Appearance and opacity are set before the view is created, so its first frame already uses
    // them. \"overlay-light\" needs no branch, since makeSettings() chose light.
    if (scene == QStringLiteral("overlay-dark"))
        settings->setCaptionAppearance(CaptionAppearance::dark);
    if (scene == QStringLiteral("overlay-opacity-0"))
        viewModel.setOpacity(0);
    if (scene == QStringLiteral("overlay-opacity-1"))
        viewModel.setOpacity(1);
    view.host(harness.create(QUrl(QStringLiteral("qrc:/Parlune/captions/OverlayView.qml")),
                             {{"viewModel", QVariant::fromValue(&viewModel)},
                              {"settings", QVariant::fromValue(static_cast<QObject*>(settings.get()))}}),
              {480, 360});
    QVERIFY2(view.item(), qPrintable(joined(harness.warnings())));
    view.window.setColor(QColor(40, 90, 60)); // a desktop behind the panel
    const int captions = scene == QStringLiteral("overlay-empty")         ? 0
                         : scene == QStringLiteral("overlay-one-caption") ? 1
                                                                          : 12;
    // Mixes the states in one list: every third caption has no translation, three speakers
    // alternate, and the last caption is a draft. With twelve captions the last has i = 11, and 11
    // % 3 is 2, so it is an untranslated draft; a single caption is a translated draft.
    for (int i = 0; i < captions; ++i) {
        auto item = makeItem(QStringLiteral("Satz %1: wir gehen die Punkte der letzten Woche durch.").arg(i + 1),
                             i % 3 == 2 ? QString()
                                        : QStringLiteral("Sentence %1: we go through last week's points.").arg(i + 1),
                             i != captions - 1, "de", QStringLiteral("Speaker %1").arg(i % 3 + 1));
        viewModel.append(item);
    }
    // The list needs a laid-out position before it can be scrolled; the detached scene below moves
    // it 200 px up from here.
    view.grab();
    auto* follow = view.item()->property("follow").value<CaptionScrollFollow*>();
    if (scene == QStringLiteral("overlay-detached")) {
        QQuickItem* list = captionList(view.item());
        QVERIFY(list);
        follow->userScrollBegan();
        list->setProperty("contentY", list->property("contentY").toDouble() - 200);
        QMetaObject::invokeMethod(list, "cameToRest");
        QVERIFY(follow->showsLatestButton());
    }
    const QImage image = view.grab();
    saveScreenshot(image, scene);

    // The body at a point without text: the palette's background over the stand-in material.
    auto* presenter = view.item()->property("presenter").value<OverlayPresenter*>();
    // Six pixels in from the bottom left corner, clear of any caption, so only the background is
    // measured.
    const QColor pixel = image.pixelColor(6, image.height() - 6);
    // At full opacity none of the green behind may show through. The 0.01 tolerance covers 8-bit
    // rounding: 0.985 is stored as 251, which reads back as about 0.984.
    if (scene == QStringLiteral("overlay-opacity-1"))
        QVERIFY2(qAbs(pixel.redF() - 0.985) < 0.01 && qAbs(pixel.blueF() - 1.0) < 0.01, qPrintable(pixel.name()));
    if (scene == QStringLiteral("overlay-dark"))
        QVERIFY(presenter->dark() && pixel.lightnessF() < 0.3);
    if (scene == QStringLiteral("overlay-light"))
        QVERIFY(!presenter->dark() && pixel.lightnessF() > 0.8);
}

// The test class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// below, after the class definition.
QTEST_MAIN(CaptionViewsTest)
#include "CaptionViewsTest.moc"
