/*
 * Checks which model folders count as complete, mostly by taking a generated valid folder and
 * spoiling it in one respect. Folder tests pass a function that edits the file map before it is
 * written and then ask ModelCache::isComplete. Weights tests hand raw bytes to
 * safetensorsIsComplete, and configuration tests call readModelConfig directly. The two fixture
 * helpers write under a new numbered name each time, so one probe cannot influence the next.
 */
#include "Parlune/models/ModelFolderValidation.h"
#include "Parlune/models/ModelCache.h"
#include "Parlune/models/tests/ModelFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace fs = std::filesystem;
using namespace parlune::models;
using namespace parlune::models::fixtures;
using Model = ModelCache::Model;
using json = nlohmann::json;

namespace {

// Translation appears once per size, so the loop covers both of its repositories.
const Model allKinds[] = {Model::speech(), Model::speakers(), Model::translation(LocalTranslationModel::compact4B),
                          Model::translation(LocalTranslationModel::quality12B)};

class ValidationTest : public ::testing::Test {
protected:
    // Lets change edit the map of a valid folder, writes the result and returns the verdict.
    // Erasing an entry produces a missing file, because it is then never written.
    bool completeWith(const Model& model, const std::function<void(Files&)>& change)
    {
        auto files = modelFiles(model);
        change(files);
        const auto folder = temp.path() / std::to_string(counter++);
        writeFiles(folder, files);
        return ModelCache::isComplete(folder, model);
    }

    // Runs the header test on a single file, without a configuration or the folder rules around
    // it.
    bool weightsComplete(const std::string& bytes)
    {
        const auto file = temp.path() / ("w" + std::to_string(counter++) + ".safetensors");
        writeFiles(temp.path(), {{file.filename().string(), bytes}});
        return safetensorsIsComplete(file);
    }

    // Turns an edit of parsed JSON into an edit of the file map. The returned function holds
    // copies of file and edit, because the case tables keep it and run it long after this call has
    // ended.
    static std::function<void(Files&)> editConfig(const std::string& file, const std::function<void(json&)>& edit)
    {
        return [=](Files& files) {
            // With exceptions turned off, a parse failure comes back as a discarded value that the
            // next line can test.
            auto parsed = json::parse(files[file], nullptr, false);
            if (parsed.is_discarded()) // the speech fixture carries a bare NaN
                parsed = json::parse(std::string(files[file]).replace(files[file].find("NaN"), 3, "null"));
            edit(parsed);
            // After the second parse the former NaN is written as null, so an edited speech
            // configuration is plain JSON and the verdict depends on the edited key alone.
            files[file] = parsed.dump();
        };
    }

    TemporaryFolder temp;
    int counter = 0;
};

} // namespace

TEST_F(ValidationTest, GeneratedFolderOfEveryKindIsComplete)
{
    for (const auto& model : allKinds) {
        SCOPED_TRACE(model.repositoryID());
        EXPECT_TRUE(completeWith(model, [](Files&) {}));
        EXPECT_FALSE(completeWith(model, [](Files& f) { f.erase("config.json"); }));
        EXPECT_FALSE(completeWith(model, [](Files& f) { f.erase("model.safetensors"); }));
    }
    // Folders are checked per kind: a speech folder is no speaker model.
    auto speech = modelFiles(Model::speech());
    writeFiles(temp.path() / "speech", speech);
    // The fixture weights are the same for every kind, so this refusal comes from the
    // configuration.
    EXPECT_FALSE(ModelCache::isComplete(temp.path() / "speech", Model::speakers()));
    // A folder that does not exist gives false and not an exception.
    EXPECT_FALSE(ModelCache::isComplete(temp.path() / "missing", Model::speech()));
}

TEST_F(ValidationTest, EachKindRequiresItsKeys)
{
    // One row of the table: what to change in a fresh valid folder of the model, and whether the
    // result still counts as complete.
    struct Case {
        const char* what;
        Model model;
        std::function<void(Files&)> change;
        bool complete;
    };
    const auto speech = Model::speech();
    const auto speakers = Model::speakers();
    const auto translation = Model::translation(LocalTranslationModel::compact4B);
    // The model_type match is exact, including case: "Sortformer" is refused where "sortformer"
    // passes. For translation, gemma3 and gemma3_text are accepted and gemma2 is not.
    const Case cases[] = {
        {"speech model_type", speech, editConfig("config.json", [](json& c) { c["model_type"] = "nemotron"; }), false},
        {"speech empty vocabulary", speech, editConfig("config.json", [](json& c) { c["vocabulary"] = json::array(); }),
         false},
        {"speech vocabulary of numbers", speech,
         editConfig("config.json",
                    [](json& c) {
                        // A vocabulary that is not empty is still refused when its entries are
                        // numbers, as the tokens have to be strings.
                        c["vocabulary"] = {1, 2};
                    }),
         false},
        {"speech decoder missing", speech, editConfig("config.json", [](json& c) { c.erase("decoder"); }), false},
        {"speech joint not an object", speech, editConfig("config.json", [](json& c) { c["joint"] = "x"; }), false},
        {"speech prompt missing", speech, editConfig("config.json", [](json& c) { c.erase("prompt"); }), false},
        {"speech empty prompt_dictionary", speech,
         editConfig("config.json", [](json& c) { c["prompt"]["prompt_dictionary"] = json::object(); }), false},
        {"speech prompt_dictionary of texts", speech,
         editConfig("config.json",
                    [](json& c) {
                        // The nested braces form the object {"en":"1"}, whose value is a string
                        // where the valid fixture has the integer 1.
                        c["prompt"]["prompt_dictionary"] = {{"en", "1"}};
                    }),
         false},
        {"speakers model_type", speakers, editConfig("config.json", [](json& c) { c["model_type"] = "Sortformer"; }),
         false},
        {"speakers fc_encoder_config", speakers,
         editConfig("config.json", [](json& c) { c.erase("fc_encoder_config"); }), false},
        {"speakers tf_encoder_config", speakers, editConfig("config.json", [](json& c) { c["tf_encoder_config"] = 3; }),
         false},
        {"translation gemma3_text", translation,
         editConfig("config.json", [](json& c) { c["model_type"] = "gemma3_text"; }), true},
        {"translation gemma2", translation, editConfig("config.json", [](json& c) { c["model_type"] = "gemma2"; }),
         false},
        {"translation tokenizer without model", translation,
         editConfig("tokenizer.json", [](json& c) { c.erase("model"); }), false},
        {"translation tokenizer missing", translation, [](Files& f) { f.erase("tokenizer.json"); }, false},
        {"translation tokenizer_config missing", translation, [](Files& f) { f.erase("tokenizer_config.json"); },
         false},
        {"translation template only in tokenizer_config", translation,
         [](Files& f) {
             // Without the separate file, a template inside tokenizer_config.json is enough. The
             // replacement also drops add_bos_token, which is therefore not a required key.
             f.erase("chat_template.jinja");
             f["tokenizer_config.json"] = R"({"chat_template":"{{ messages }}"})";
         },
         true},
        {"translation blank template", translation,
         [](Files& f) {
             // A template made only of spaces, newlines and tabs counts as none, just like a blank
             // template file.
             f.erase("chat_template.jinja");
             f["tokenizer_config.json"] = R"({"chat_template":" \n\t "})";
         },
         false},
        {"translation no template at all", translation, [](Files& f) { f.erase("chat_template.jinja"); }, false},
        {"translation blank template file", translation, [](Files& f) { f["chat_template.jinja"] = "\n  \n"; }, false},
        {"translation template file not UTF-8 falls back", translation,
         [](Files& f) {
             // The bytes ff and fe never occur in UTF-8, so the file is present but cannot be read
             // as text. The template in tokenizer_config.json then decides.
             f["chat_template.jinja"] = "\xff\xfe";
             f["tokenizer_config.json"] = R"({"chat_template":"{{ x }}"})";
         },
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(completeWith(c.model, c.change), c.complete) << c.what;
}

TEST_F(ValidationTest, NonFiniteNumbersAreAcceptedOnlyInTheSpeechConfiguration)
{
    // All keys a speaker model needs are present, so the bare tokens are the sole reason for the
    // refusal.
    const std::string withTokens =
        R"({"model_type":"sortformer","fc_encoder_config":{"a":NaN,"b":Infinity,"c":-Infinity},"tf_encoder_config":{}})";
    EXPECT_FALSE(completeWith(Model::speakers(), [&](Files& f) { f["config.json"] = withTokens; }));

    writeFiles(temp.path(), {{"tokens.json", R"({"x":-Infinity,"name":"NaN and Infinity"})"}});
    // The second argument turns on the replacement of non-finite tokens by null. The minus sign
    // has to go with the word, since -null would not parse either.
    const auto sanitized = readModelConfig(temp.path() / "tokens.json", true);
    ASSERT_TRUE(sanitized);
    EXPECT_TRUE((*sanitized)["x"].is_null());
    EXPECT_EQ((*sanitized)["name"], "null and null") << "the replacement also reaches string values";
    // The same file without the replacement is refused, because strict JSON has no Infinity.
    EXPECT_FALSE(readModelConfig(temp.path() / "tokens.json", false));
}

TEST_F(ValidationTest, ConfigurationReaderBoundsAndShape)
{
    // The top level must be an object, and an empty one will do. Text after the closing brace,
    // even a comment, makes the file invalid.
    writeFiles(temp.path(),
               {{"empty.json", ""}, {"array.json", "[1]"}, {"comment.json", "{} // no"}, {"ok.json", "{}"}});
    EXPECT_FALSE(readModelConfig(temp.path() / "empty.json", false));
    EXPECT_FALSE(readModelConfig(temp.path() / "array.json", false));
    EXPECT_FALSE(readModelConfig(temp.path() / "comment.json", false));
    EXPECT_TRUE(readModelConfig(temp.path() / "ok.json", false));
    // Links have to be followed, because the files of a hub snapshot are commonly symbolic links
    // to stored blobs.
    fs::create_symlink(temp.path() / "ok.json", temp.path() / "link.json");
    EXPECT_TRUE(readModelConfig(temp.path() / "link.json", false));

    // One byte over the bound is refused before anything is read (a sparse file costs no disk).
    const auto large = temp.path() / "large.json";
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "{}", 2, 0), 2);
    // Extends the file beyond the two written bytes to exactly maxModelJsonBytes + 1. The cast
    // makes the sum in the signed type that ftruncate takes.
    ASSERT_EQ(::ftruncate(fd, off_t(maxModelJsonBytes) + 1), 0);
    ::close(fd);
    EXPECT_FALSE(readModelConfig(large, false));
}

TEST_F(ValidationTest, WeightsHeaderMustTileTheDataRegion)
{
    // Here a covers [0,10] and b covers [10,16], so exactly 16 data bytes must follow the header.
    // Removing or adding one byte makes the header and the file size disagree.
    const auto complete = safetensors({{"a", 10}, {"b", 6}});
    auto truncated = complete;
    truncated.pop_back();
    struct Case {
        const char* what;
        std::string bytes;
        bool complete;
    };
    // In offset order, the first tensor starts at 0, each next one starts where the previous
    // ended, and the last ends with the file. [0,4] and [5,8] leave byte 4 unclaimed, while [0,5]
    // and [4,8] claim it twice. A tensor of length zero may stand between others, but a data
    // region of zero bytes is refused.
    const Case cases[] = {
        {"contiguous tensors", complete, true},
        {"listed out of order",
         safetensorsWithHeader(R"({"b":{"data_offsets":[10,16]},"a":{"data_offsets":[0,10]}})", 16), true},
        {"zero-length tensors in between",
         safetensorsWithHeader(R"({"a":{"data_offsets":[0,0]},"b":{"data_offsets":[0,4]},"c":{"data_offsets":[4,4]}})",
                               4),
         true},
        {"truncated by one byte", truncated, false},
        {"one byte left over", complete + "x", false},
        {"gap", safetensorsWithHeader(R"({"a":{"data_offsets":[0,4]},"b":{"data_offsets":[5,8]}})", 8), false},
        {"overlap", safetensorsWithHeader(R"({"a":{"data_offsets":[0,5]},"b":{"data_offsets":[4,8]}})", 8), false},
        {"only metadata", safetensorsWithHeader(R"({"__metadata__":{"format":"mlx"}})", 0), false},
        {"empty data region", safetensorsWithHeader(R"({"a":{"data_offsets":[0,0]}})", 0), false},
        {"negative offset", safetensorsWithHeader(R"({"a":{"data_offsets":[-1,4]}})", 4), false},
        {"fractional offset", safetensorsWithHeader(R"({"a":{"data_offsets":[0,4.0]}})", 4), false},
        {"three offsets", safetensorsWithHeader(R"({"a":{"data_offsets":[0,2,4]}})", 4), false},
        {"tensor without offsets", safetensorsWithHeader(R"({"a":{"dtype":"F32"}})", 4), false},
        {"header not an object", safetensorsWithHeader(R"([1,2])", 4), false},
        {"header length zero", withHeaderLength(0, "{}"), false},
        {"header length beyond the file", withHeaderLength(1000, R"({"a":{"data_offsets":[0,1]}})"), false},
        {"header length over the bound", withHeaderLength(100000001, "{}"), false},
        {"shorter than the length field", std::string("\x05\x00\x00", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(weightsComplete(c.bytes), c.complete) << c.what;

    // Neither a folder nor a pipe with the weights name passes, and the pipe must not block.
    fs::create_directory(temp.path() / "folder.safetensors");
    EXPECT_FALSE(safetensorsIsComplete(temp.path() / "folder.safetensors"));
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((temp.path() / "pipe.safetensors").c_str(), 0600), 0);
    EXPECT_FALSE(safetensorsIsComplete(temp.path() / "pipe.safetensors"));
}

TEST_F(ValidationTest, ShardsNeedAnIndexNamingPresentFiles)
{
    // Used for both shards and for the extra file. Its tensor is called w while the index lists a
    // and b, and the folder still passes, so tensor names are not compared with the index.
    const auto shard = safetensors({{"w", 8}});
    const std::string index =
        R"({"metadata":{},"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";
    const auto speakers = Model::speakers();
    // Swaps the single weights file for two shards and their index. The failing cases call it
    // first and then spoil one part.
    const auto sharded = [&](Files& f) {
        f.erase("model.safetensors");
        f["model-00001-of-00002.safetensors"] = shard;
        f["model-00002-of-00002.safetensors"] = shard;
        f["model.safetensors.index.json"] = index;
    };
    EXPECT_TRUE(completeWith(speakers, sharded));
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) {
        sharded(f);
        f.erase("model-00002-of-00002.safetensors");
    })) << "a shard named by the index is missing";
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) {
        sharded(f);
        // Shortens a copy, because shard is captured by reference and the later cases need it
        // intact.
        auto broken = shard;
        broken.pop_back();
        f["model-00002-of-00002.safetensors"] = broken;
    })) << "a shard is truncated";
    EXPECT_TRUE(completeWith(speakers, [&](Files& f) {
        sharded(f);
        f["extra.safetensors"] = shard;
    })) << "an intact extra weights file is allowed";
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) {
        sharded(f);
        f["extra.safetensors"] = "junk";
    })) << "an extra weights file must pass the header test too";
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) {
        sharded(f);
        // Both shards are still present and intact, so only the empty weight_map can cause the
        // refusal.
        f["model.safetensors.index.json"] = R"({"weight_map":{}})";
    })) << "an empty index";

    // The fixture's own model.safetensors is still in the folder, which makes this the second
    // weights file.
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) { f["second.safetensors"] = shard; }))
        << "two weights files without an index";
    EXPECT_FALSE(completeWith(speakers, [&](Files& f) {
        // Copied before the erase, so the contents stay valid and the name alone decides. Without
        // an index, a single weights file has to be called model.safetensors.
        f["weights.safetensors"] = f["model.safetensors"];
        f.erase("model.safetensors");
    })) << "a single weights file under another name";
}

TEST_F(ValidationTest, HiddenWeightsFilesCount)
{
    const auto shard = safetensors({{"w", 8}});
    // The index names only the regular weights file, so a hidden one beside it is an extra file,
    // accepted as long as its header passes.
    const auto withIndex = [&](Files& f) {
        f["model.safetensors.index.json"] = R"({"weight_map":{"w":"model.safetensors"}})";
    };
    EXPECT_TRUE(completeWith(Model::speech(), [&](Files& f) {
        withIndex(f);
        f[".cached.safetensors"] = shard;
    }));
    // Neither the leading dot nor its absence from the index exempts the file from the header
    // test.
    EXPECT_FALSE(completeWith(Model::speech(), [&](Files& f) {
        withIndex(f);
        f[".partial.safetensors"] = "not a weights file";
    }));
    EXPECT_FALSE(completeWith(Model::speech(), [&](Files& f) { f[".cached.safetensors"] = shard; }))
        << "without an index a hidden weights file is a second weights file";
}
