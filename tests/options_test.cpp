#include "pagora/pagora.hpp"
#include "settings.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
    void parse(std::vector<std::string> args) {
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
    parse({"-vvv", "-d", "-p", "8080", "operand", "-v", "-p1234"});
    EXPECT_EQ(verbose, 4);
    EXPECT_EQ(dummy, 1);
    EXPECT_EQ(local_port, 1234);
}

TEST_F(OptionsTest, PortIsTheLeadingNumberOfItsArgument) {
    struct Case {
        const char *arg;
        int port;
    };
    const Case cases[] = {{"abc", 0}, {"80abc", 80}, {"+81", 81}, {" 82", 82}, {"0", 0}, {"65535", 65535}};
    for (const Case &c : cases) {
        reset_settings();
        parse({"-p", c.arg});
        EXPECT_EQ(local_port, c.port) << "argument: " << c.arg;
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
