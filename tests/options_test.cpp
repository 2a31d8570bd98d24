/*
 * Runs process_arguments on made-up command lines and checks the global settings it leaves behind,
 * such as local_port and verbose.
 */
#include "pagora/pagora.hpp"
#include "settings.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class OptionsTest : public SettingsResetTest {
protected:
    void parse(std::vector<std::string> args) {
        // The program name goes in first, before any pointer is taken: a later insert could move
        // the strings argv points into.
        args.insert(args.begin(), "pagora");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        process_arguments(static_cast<int>(args.size()), argv.data());
    }
};

TEST_F(OptionsTest, NoOptionsKeepTheDefaults) {
    parse({});
    EXPECT_EQ(local_port, 9090);
    EXPECT_EQ(verbose, 0);
    EXPECT_EQ(dummy, 0);
    EXPECT_EQ(logfile, nullptr);
}

TEST_F(OptionsTest, OptionsCombineAndLaterOnesWin) {
    // The three v's and the later -v add up to 4, the operand does not end the options, and the
    // attached 1234 replaces 8080.
    parse({"-vvv", "-d", "-p", "8080", "operand", "-v", "-p1234"});
    EXPECT_EQ(verbose, 4);
    EXPECT_EQ(dummy, 1);
    EXPECT_EQ(local_port, 1234);
}

TEST_F(OptionsTest, PortIsOneToFiveDigitsUpTo65535) {
    const std::pair<const char *, int> accepted[] = {{"0", 0}, {"9090", 9090}, {"00080", 80}, {"65535", 65535}};
    for (const auto &[arg, port] : accepted) {
        // Without this, a port left by the previous case could pass for this one's.
        reset_settings();
        parse({"-p", arg});
        EXPECT_EQ(local_port, port) << "argument: " << arg;
    }
}

TEST_F(OptionsTest, LogOptionOpensTheFileAtOnce) {
    TempDir dir;
    std::string path = dir / "traffic.log";
    write_file(path, "old contents");
    parse({"-l", path});
    ASSERT_NE(logfile, nullptr);
    EXPECT_EQ(read_file(path), "") << "opened with truncation";
}

}  // namespace
