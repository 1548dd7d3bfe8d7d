/*
 * Replaces the console sink with one that appends each line to a locked list, and reinstalls the
 * old sink on destruction, so nested captures must end in reverse order.
 */
#include "Parlune/testing/ConsoleCapture.h"

namespace parlune::testing {

// m_previous is declared last, so the mutex and the list exist before the sink can be called.
ConsoleCapture::ConsoleCapture()
    : m_previous(console::setSink([this](const std::string& line) {
          std::lock_guard lock(m_mutex);
          m_lines.push_back(line);
      }))
{
}

ConsoleCapture::~ConsoleCapture()
{
    console::setSink(std::move(m_previous));
}

std::vector<std::string> ConsoleCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string ConsoleCapture::text() const
{
    std::string text;
    for (const std::string& line : lines())
        text += line + "\n";
    return text;
}

} // namespace parlune::testing
