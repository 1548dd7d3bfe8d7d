#include <QTest>
class AppViewModelTest : public QObject {
    Q_OBJECT
};
QTEST_GUILESS_MAIN(AppViewModelTest)
#include "AppViewModelTest.moc"
