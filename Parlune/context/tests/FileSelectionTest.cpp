#include "Parlune/context/FileSelection.h"

#include <gtest/gtest.h>

using namespace parlune::context;

namespace {

TEST(FileSelection, RelativePaths)
{
    for (std::string_view good : {"docs/a.md", "a", "a/b/c.txt", "..a/b.", "a b/c"})
        EXPECT_TRUE(isValidRelativePath(good)) << good;
    using namespace std::string_view_literals;
    for (std::string_view bad :
         {""sv, "/docs/a.md"sv, "docs//a.md"sv, "docs/"sv, "./a.md"sv, "docs/../a.md"sv, ".."sv, "a/."sv, "a\0b"sv})
        EXPECT_FALSE(isValidRelativePath(bad)) << bad;
}

TEST(FileSelection, SensitiveAndGeneratedNames)
{
    for (std::string_view name : {"secrets.yaml", "my-credentials.txt", "service_account.json", "id_privatekey.pem",
                                  ".secret-notes.md", "config.secret.yaml", "deploy.service-account.json",
                                  "package-lock.json", "go.sum", "app.min.js", "site.min.css", "model.generated.swift"})
        EXPECT_TRUE(isSensitiveOrGeneratedName(name)) << name;
    for (std::string_view name : {"app.js", "notes.md", "go.sum.txt", "min.js", "secre.t", ""})
        EXPECT_FALSE(isSensitiveOrGeneratedName(name)) << name;
}

TEST(FileSelection, SupportedTypesAndPriority)
{
    for (std::string_view name : {"notes.MD", "Makefile", "LICENSE", "Dockerfile", "src/main.cpp", "x.CMake", "a.r"})
        EXPECT_TRUE(isSupportedContextFile(name)) << name;
    for (std::string_view name : {"photo.png", "archive.tar.gz", "LICENSE.pdf", "NOTES", "md", "notes.", "md/file"})
        EXPECT_FALSE(isSupportedContextFile(name)) << name;

    struct Case {
        std::string_view path;
        int priority;
    };
    for (const Case& c :
         {Case{"README.md", 0}, Case{"Readme", 0}, Case{"readme-old.txt", 0}, Case{"docs/readme.txt", 0},
          Case{"guide.markdown", 1}, Case{"readme/guide.rst", 1}, Case{"main.py", 2}, Case{"docs.md/main.py", 2}})
        EXPECT_EQ(contextFilePriority(c.path), c.priority) << c.path;
}

TEST(FileSelection, SecretMaterial)
{
    const std::string eleven = "abcdefghijk", twelve = "abcdefghijkl";
    for (const std::string& text :
         {std::string("x -----BEGIN PRIVATE KEY-----\n"), std::string("-----BEGIN RSA PRIVATE KEY-----"),
          std::string("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
          "password=" + twelve, "PASSWORD = " + twelve, "password: \"" + twelve + "\"", "\"api-key\": '" + twelve,
          "api_key=" + twelve, "APIKEY=" + twelve, "MY_APP_AUTH_TOKEN=" + twelve, "aws_secret_access_key = " + twelve,
          "token: " + twelve, "secret=" + twelve, "Authorization: Bearer " + twelve + ".x"})
        EXPECT_TRUE(containsSecretMaterial(text)) << text;
    for (const std::string& text :
         {std::string("-----BEGIN CERTIFICATE-----"), std::string("-----BEGIN PUBLIC KEY-----"),
          std::string("-----BEGIN rsa PRIVATE KEY-----"), "password=" + eleven,
          std::string("password = short words here"), "the bearer of " + eleven, "Bearer " + eleven,
          std::string("no secrets in this sentence")})
        EXPECT_FALSE(containsSecretMaterial(text)) << text;
}

TEST(FileSelection, ExcludedFolders)
{
    EXPECT_EQ(excludedDirectoryNames().size(), 23u);
    for (std::string_view name : {"build", "node_modules", "venv", "__pycache__", "credentials"})
        EXPECT_TRUE(isExcludedDirectoryName(name)) << name;
    for (std::string_view name : {"builds", ".venv", "Build", "src"})
        EXPECT_FALSE(isExcludedDirectoryName(name)) << name;
}

} // namespace
