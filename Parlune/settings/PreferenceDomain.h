#pragma once

// A preference domain: a typed key-value store. Values keep their JSON types (booleans, integers,
// floating-point numbers, text, arrays, dictionaries). Every implementation is safe to use from
// several threads.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlune {

class SerialExecutor;

class PreferenceDomain {
public:
    virtual ~PreferenceDomain() = default;

    // The stored value, or nothing when the key is absent.
    virtual std::optional<nlohmann::json> object(std::string_view key) const = 0;
    // Stores `value` under `key`; a null value removes the key.
    virtual void set(std::string_view key, nlohmann::json value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Every key and value, as one JSON object.
    virtual nlohmann::json dictionaryRepresentation() const = 0;
    // Blocks until every write made so far is on disk (nothing to do for memory-backed domains).
    virtual void flush() {}

    bool contains(std::string_view key) const { return object(key).has_value(); }
    // Typed reads: nothing when the key is absent or holds a value of another type. Numbers are
    // integers or floating-point values; a Boolean is not a number.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<double> numberValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
};

// A domain that lives only in memory; tests use it in place of the file-backed domain.
class InMemoryPreferences final : public PreferenceDomain {
public:
    InMemoryPreferences() = default;
    explicit InMemoryPreferences(const nlohmann::json& initial);

    std::optional<nlohmann::json> object(std::string_view key) const override;
    void set(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    nlohmann::json dictionaryRepresentation() const override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::json, std::less<>> m_values;
};

// A domain kept in one JSON file. The file is read once, when the object is made; writes update the
// memory copy at once and reach the file shortly after on a background thread, always as a whole
// new file (atomic replace, mode 0600). Writes that fail are logged and retried with the next write.
// A file that cannot be parsed, or that nests values more than 64 levels deep, is kept aside as
// "<name>.corrupt" rather than overwritten; a file that exists but cannot be read is never
// overwritten. Each value is written back compact, one key a line.
class PreferenceFile final : public PreferenceDomain {
public:
    // How the file is read once at the start: readFile, unless a test makes the read fail.
    using Reader = std::function<std::string(const std::filesystem::path&)>;
    explicit PreferenceFile(std::filesystem::path file, Reader reader = {});
    ~PreferenceFile() override; // writes what is pending

    // The file of a named domain: "<domain>.json" in the user's configuration folder.
    // Throws parlune::Error for a name that is empty or not a plain file name.
    static std::filesystem::path fileForDomain(std::string_view domain);
    static std::shared_ptr<PreferenceFile> forDomain(std::string_view domain);

    std::optional<nlohmann::json> object(std::string_view key) const override;
    void set(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    nlohmann::json dictionaryRepresentation() const override;
    void flush() override;

    const std::filesystem::path& file() const noexcept { return m_file; }
    // False when the file was there but could not be read (or kept aside): changes then hold for this
    // run only and the file is never replaced.
    bool canWrite() const;

private:
    void load(const Reader& reader);
    void scheduleWrite(); // with m_mutex held
    void writeNow();

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::json, std::less<>> m_values;
    bool m_writePending = false;
    bool m_writable = true;
    std::unique_ptr<SerialExecutor> m_writer;
};

} // namespace parlune
