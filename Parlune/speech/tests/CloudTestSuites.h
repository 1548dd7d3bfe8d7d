#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace parlune::speech::test {

using SuiteFactory = std::function<std::unique_ptr<QObject>()>;

std::vector<SuiteFactory>& cloudSuites();

// Registers a test class at static initialisation: `static RegisterSuite<FooTest> registered;`
template <typename T>
struct RegisterSuite {
    RegisterSuite()
    {
        cloudSuites().push_back([] { return std::make_unique<T>(); });
    }
};

} // namespace parlune::speech::test
