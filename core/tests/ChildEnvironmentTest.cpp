/*
 * Checks which environment entries are handed on to a child process. One null-terminated list of
 * NAME=value strings goes through filtered() at both levels of Needs. Results are compared as
 * whole vectors, so a missing entry, an extra one or a change in the input order fails the test.
 */
#include "core/ChildEnvironment.h"

#include <gtest/gtest.h>

using namespace parlune::child_environment;

TEST(ChildEnvironment, KeepsWhatAChildNeedsAndNoCredential)
{
    const char* const ours[] = {"PATH=/opt/bin:/usr/bin",
                                "OPENAI_API_KEY=sk-secret",
                                "LC_TIME=de_DE.UTF-8",
                                "HF_TOKEN=hf_secret",
                                "DISPLAY=:65",
                                "GITHUB_TOKEN=ghp_secret",
                                "HOME=/home/u",
                                "XDG_RUNTIME_DIR=/run/u",
                                "no-equals-sign",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/u/bus",
                                nullptr};
    EXPECT_EQ(filtered(ours, Needs::plain),
              (std::vector<std::string>{"PATH=/opt/bin:/usr/bin", "LC_TIME=de_DE.UTF-8", "HOME=/home/u"}));
    EXPECT_EQ(filtered(ours, Needs::desktop),
              (std::vector<std::string>{"PATH=/opt/bin:/usr/bin", "LC_TIME=de_DE.UTF-8", "DISPLAY=:65", "HOME=/home/u",
                                        "XDG_RUNTIME_DIR=/run/u", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/u/bus"}));
    // A list without PATH still gets a default one, while the desktop level adds no entry for
    // display variables that are absent.
    const char* const noPath[] = {"OPENAI_API_KEY=sk-secret", nullptr};
    EXPECT_EQ(filtered(noPath, Needs::desktop), (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"}));
}
