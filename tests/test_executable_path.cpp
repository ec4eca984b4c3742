// test_executable_path.cpp - how the server finds its own executable from
// argv[0], PATH and the kernel's link to the running executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/executable_path.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// PATH set for the scope of one case.
class PathVariable {
public:
    explicit PathVariable(const std::string &value)
    {
        // Copied into a std::string before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        if (const char *old = std::getenv("PATH"))
            previous = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~PathVariable() { setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

} // namespace

TEST(ExecutablePath, BareNameOnNoPathDirectoryTakesTheRunningExecutableNeverTheCurrentDirectory)
{
    TestHome home; // the current directory while the test runs
    const std::string bin = home.path() + "/bin";
    fs::create_directory(bin);
    home.writeFile("bin/zelkserver", "");
    // The PATH candidate needs its execute bit; opt/zelkserver gets none here and is expected only
    // through the link or its absolute name.
    fs::permissions(bin + "/zelkserver", fs::perms::owner_all);
    const std::string installed = home.path() + "/opt/zelkserver";
    fs::create_directory(home.path() + "/opt");
    home.writeFile("opt/zelkserver", "");
    // Plays the kernel's link: cases resolved through it expect the target, opt/zelkserver, not
    // the path of the link itself.
    fs::create_symlink(installed, home.path() + "/self");
    const std::string self = home.path() + "/self";
    const std::string missing = home.path() + "/no-such-link";

    // In the first case /nonexistent misses and bin matches, so PATH wins although the link names
    // opt/zelkserver. With an empty argv[0] the link decides, even though bin is on PATH. The
    // absolute name resolves with an unreadable link.
    struct Case {
        const char *what;
        std::string argv0, path, link;
        bool resolved;
        std::string expected;
    } cases[] = {
        {"bare name through PATH", "zelkserver", "/nonexistent:" + bin, self, true, bin + "/zelkserver"},
        {"bare name on no PATH directory", "zelkserver", "/nonexistent", self, true, installed},
        {"no argv[0] at all", "", bin, self, true, installed},
        {"absolute name", installed, bin, missing, true, installed},
        {"bare name nowhere, link unreadable", "zelkserver", "/nonexistent", missing, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PathVariable path(c.path);
        // Starts non-empty so that the failing case, which expects "", shows the result being
        // cleared rather than left untouched.
        wxFileName resolved("leftover");
        EXPECT_EQ(resolveExecutable(c.argv0, c.link.c_str(), resolved), c.resolved);
        EXPECT_EQ(std::string(resolved.GetFullPath().mb_str()), c.expected);
    }
}
