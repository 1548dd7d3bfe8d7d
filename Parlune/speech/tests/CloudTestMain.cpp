// Runs every cloud test class in one executable; exits non-zero when any of them failed.
#include <QCoreApplication>
#include <QTest>

#include "CloudTestSuites.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (auto& makeSuite : parlune::speech::test::cloudSuites()) {
        auto suite = makeSuite();
        failures += QTest::qExec(suite.get(), argc, argv);
    }
    return failures == 0 ? 0 : 1;
}

std::vector<parlune::speech::test::SuiteFactory>& parlune::speech::test::cloudSuites()
{
    static std::vector<SuiteFactory> suites;
    return suites;
}
