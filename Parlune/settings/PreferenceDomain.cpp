#include "Parlune/settings/PreferenceDomain.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/Error.h"
#include "core/Paths.h"
#include "core/Console.h"
#include "core/SerialExecutor.h"

namespace parlune {

namespace {

// Preferences nest a few levels at most. The bound keeps the recursive copies, comparisons and
// writes of a damaged or hostile file shallow.
constexpr int maxPreferenceDepth = 64;

// The parsed file, or a discarded value when it is not JSON or nests deeper than the bound. The
// parser itself is iterative, so any depth parses without recursing.
nlohmann::json parseBounded(const std::string& text)
{
    bool tooDeep = false;
    auto parsed = nlohmann::json::parse(
        text,
        [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= maxPreferenceDepth)
                tooDeep = true;
            return !tooDeep; // discard everything once the bound is passed
        },
        false);
    return tooDeep ? nlohmann::json(nlohmann::json::value_t::discarded) : parsed;
}

// Moves the unreadable `file` to the first of "<file>.corrupt", "<file>.corrupt.2", … that does not
// exist yet, so that a copy kept from an earlier damage is never replaced.
std::filesystem::path moveAside(const std::filesystem::path& file, std::error_code& ec)
{
    constexpr int maxCopies = 1000;
    for (int copy = 1; copy <= maxCopies; ++copy) {
        auto aside = file;
        aside += copy == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(copy);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            ec.clear();
            return aside;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS) {
            ec.assign(errno, std::generic_category());
            return aside;
        }
        // A file system without the no-replace rename: a name that is free now is taken.
        if (std::filesystem::exists(aside, ec) || ec)
            continue;
        std::filesystem::rename(file, aside, ec);
        return aside;
    }
    ec = std::make_error_code(std::errc::file_exists);
    return file;
}

} // namespace

std::optional<bool> PreferenceDomain::boolValue(std::string_view key) const
{
    auto value = object(key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<double> PreferenceDomain::numberValue(std::string_view key) const
{
    auto value = object(key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> PreferenceDomain::stringValue(std::string_view key) const
{
    auto value = object(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// ---- InMemoryPreferences

InMemoryPreferences::InMemoryPreferences(const nlohmann::json& initial)
{
    if (initial.is_object())
        for (const auto& [key, value] : initial.items())
            m_values.emplace(key, value);
}

std::optional<nlohmann::json> InMemoryPreferences::object(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void InMemoryPreferences::set(std::string_view key, nlohmann::json value)
{
    if (value.is_null())
        return remove(key);
    std::lock_guard lock(m_mutex);
    m_values.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryPreferences::remove(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_values.find(key); it != m_values.end())
        m_values.erase(it);
}

nlohmann::json InMemoryPreferences::dictionaryRepresentation() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [key, value] : m_values)
        all[key] = value;
    return all;
}

// ---- PreferenceFile

std::filesystem::path PreferenceFile::fileForDomain(std::string_view domain)
{
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos)
        throw Error("The preference domain name is not valid.");
    return paths::configHome() / (std::string(domain) + ".json");
}

std::shared_ptr<PreferenceFile> PreferenceFile::forDomain(std::string_view domain)
{
    return std::make_shared<PreferenceFile>(fileForDomain(domain));
}

PreferenceFile::PreferenceFile(std::filesystem::path file, Reader reader)
    : m_file(std::move(file)), m_writer(std::make_unique<SerialExecutor>())
{
    load(reader ? reader : Reader(&readFile));
}

bool PreferenceFile::canWrite() const
{
    std::lock_guard lock(m_mutex);
    return m_writable;
}

PreferenceFile::~PreferenceFile()
{
    flush();
}

void PreferenceFile::load(const Reader& reader)
{
    std::error_code ec;
    if (!std::filesystem::exists(m_file, ec)) {
        if (ec) {
            console::write(std::string(console::kPreferences) + "Cannot reach " + m_file.string() + ": " +
                           ec.message() + "; changes will not be saved");
            m_writable = false;
        }
        return;
    }
    std::string text;
    try {
        text = reader(m_file);
    } catch (const Error& error) {
        // Replacing a file we could not read would lose whatever it holds.
        console::write(std::string(console::kPreferences) + error.what() + "; changes will not be saved");
        m_writable = false;
        return;
    }
    nlohmann::json parsed = parseBounded(text);
    if (parsed.is_discarded() || !parsed.is_object()) {
        const auto aside = moveAside(m_file, ec);
        console::write(std::string(console::kPreferences) + m_file.string() + " is not a preference file; " +
                       (ec ? "starting afresh" : "kept as " + aside.string()));
        if (ec)
            m_writable = false;
        return;
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        m_values.emplace(it.key(), std::move(*it));
}

std::optional<nlohmann::json> PreferenceFile::object(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void PreferenceFile::set(std::string_view key, nlohmann::json value)
{
    if (value.is_null())
        return remove(key);
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it != m_values.end() && it->second == value && it->second.type() == value.type())
        return; // the file already says this
    m_values.insert_or_assign(std::string(key), std::move(value));
    scheduleWrite();
}

void PreferenceFile::remove(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return;
    m_values.erase(it);
    scheduleWrite();
}

nlohmann::json PreferenceFile::dictionaryRepresentation() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [key, value] : m_values)
        all[key] = value;
    return all;
}

void PreferenceFile::scheduleWrite()
{
    if (!m_writable || m_writePending)
        return;
    m_writePending = true;
    // Several writes in a row (a slider being dragged) end up as one file write.
    m_writer->post([this] { writeNow(); });
}

void PreferenceFile::writeNow()
{
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        m_writePending = false;
        // One key a line, each value compact as it was read: indenting nested values would make the
        // file grow with the square of their depth.
        text = "{";
        const char* separator = "\n  ";
        for (const auto& [key, value] : m_values) {
            text += separator;
            text += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            text += ": ";
            text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            separator = ",\n  ";
        }
        text += m_values.empty() ? "}\n" : "\n}\n";
    }
    try {
        writeFileAtomically(m_file, text);
    } catch (const Error& error) {
        // The values stay in memory; the next write tries again.
        console::write(std::string(console::kPreferences) + "Could not save: " + error.what());
    }
}

void PreferenceFile::flush()
{
    m_writer->submit([] {}).wait();
}

} // namespace parlune
