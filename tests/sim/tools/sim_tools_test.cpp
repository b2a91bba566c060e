// The command-line tools of the virtual controller as a user meets them: what they refuse to
// touch, their help, and errors that name the valid values.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// KELT_HELPER_DIR is a macro that must be defined when this file is compiled; run() puts it before
// every tool name to build the path of the program it starts.
const std::string kBin = KELT_HELPER_DIR;

// status holds the tool's exit code, or stays -1 when popen fails or the process did not exit
// normally, for example when a signal ended it.
struct Result {
    int status = -1;
    std::string output; // stdout and stderr
};

// Runs a tool with its stdout and, unless `stdout_only`, its stderr; `args` are passed through
// the shell, so they must not need quoting.
Result run(const std::string &tool, const std::string &args, bool stdout_only = false) {
    Result r;
    // With stdout_only, stderr is thrown away so a help check sees only what the tool printed on
    // stdout; otherwise stderr is merged in so error messages land in output. For example,
    // run("keltsim", "--help", true) runs "<kBin>/keltsim --help 2>/dev/null".
    const std::string command =
        kBin + "/" + tool + " " + args + (stdout_only ? " 2>/dev/null" : " 2>&1");
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    char buffer[4096];
    size_t n = 0;
    // Reads in 4096-byte chunks until fread returns 0, which happens both at end of output and on
    // a read error.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    // pclose gives the shell's wait status, which carries the tool's own exit code, so the 1s and
    // 2s the tests expect come straight from the tool.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Each test gets a fresh directory under /tmp holding plain_, an ordinary directory with the
// single file keep.txt, and machine_, a path that SetUp does not create.
class SimToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sim_tools_test.XXXXXX";
        // mkdtemp rewrites the XXXXXX in pattern, so pattern then holds the created path; if this
        // assertion fails, SetUp stops and the test body does not run.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top_ = pattern;
        plain_ = top_ + "/plain";
        fs::create_directory(plain_);
        std::ofstream(plain_ + "/keep.txt") << "user data\n";
        // Only a name; tests that need a machine make one here with keltsim create.
        machine_ = top_ + "/machine";
    }
    void TearDown() override {
        // The machine is first destroyed with keltsim's own command; even if that refuses,
        // remove_all below still deletes everything under top_.
        if (fs::exists(machine_))
            run("keltsim", "destroy " + machine_);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(top_, ec);
    }

    // The entries of the ordinary directory, to show that nothing was added or removed.
    std::vector<std::string> plain_entries() const {
        // directory_iterator's order is unspecified, which is harmless here because the tests
        // compare against a one-entry list.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(plain_))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::string top_, plain_, machine_;
};

// Every call aims at plain_, a directory with user data that is not a machine. Each tool must exit
// 1, say "is not a virtual machine", start its message with its own name exactly once, and leave
// keep.txt as the directory's only entry.
TEST_F(SimToolsTest, OrdinaryDirectoryIsNeitherRemovedNorTurnedIntoAMachine) {
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"keltsim", "destroy " + plain_},
        {"keltsim", "show " + plain_},
        {"keltsim", "log " + plain_},
        {"keltsim", "set " + plain_ + " 0 0x12000000 1 5"},
        {"keltsim_io", "outputs " + plain_ + " 0 0"},
        {"keltsim_models", "module " + plain_ + " 0 0 dio"},
    };
    for (const auto &[tool, args] : calls) {
        const Result r = run(tool, args);
        EXPECT_EQ(r.status, 1) << tool << " " << args << ": " << r.output;
        EXPECT_NE(r.output.find("is not a virtual machine"), std::string::npos) << r.output;
        // rfind with position 0 matches only at the start of output, so this checks that the
        // message begins with "tool: ".
        EXPECT_EQ(r.output.rfind(tool + ": ", 0), 0u) << "one prefix: " << r.output;
        EXPECT_EQ(r.output.find("keltsim: keltsim:"), std::string::npos) << r.output;
        EXPECT_EQ(plain_entries(), std::vector<std::string>{"keep.txt"}) << tool << " " << args;
    }
    // A missing directory is not made either.
    const Result r = run("keltsim", "show " + top_ + "/missing");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(top_ + "/missing"));
}

// notes.txt is a file the tool did not create, so destroy must refuse with status 1, name the
// file, and leave the machine working. Once the file is removed, destroy succeeds and the
// directory is gone.
TEST_F(SimToolsTest, MachineWithForeignFilesIsNotRemoved) {
    ASSERT_EQ(run("keltsim", "create " + machine_ + " --board kelt5").status, 0);
    std::ofstream(machine_ + "/notes.txt") << "mine\n";
    const Result refused = run("keltsim", "destroy " + machine_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("holds notes.txt"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(machine_ + "/notes.txt"));
    EXPECT_EQ(run("keltsim", "show " + machine_).status, 0) << "the machine still works";

    fs::remove(machine_ + "/notes.txt");
    EXPECT_EQ(run("keltsim", "destroy " + machine_).status, 0);
    EXPECT_FALSE(fs::exists(machine_));
}

TEST_F(SimToolsTest, CreateRefusesNoBoardsAndDirectoriesInUse) {
    // Without --board, create exits 2, where the other refusals here exit 1, and makes no
    // directory.
    const Result empty = run("keltsim", "create " + machine_);
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.output.find("one board at least"), std::string::npos) << empty.output;
    EXPECT_FALSE(fs::exists(machine_));

    // Creating into plain_, which is not empty, exits 1 and leaves keep.txt untouched.
    const Result occupied = run("keltsim", "create " + plain_ + " --board kelt2");
    EXPECT_EQ(occupied.status, 1);
    EXPECT_NE(occupied.output.find("not empty"), std::string::npos) << occupied.output;
    EXPECT_EQ(plain_entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(SimToolsTest, ErrorsNameTheValidValues) {
    ASSERT_EQ(run("keltsim", "create " + machine_ + " --board kelt5").status, 0);
    struct Case {
        std::string tool, args, expected;
        int status;
    };
    // Each expected text is a fragment of the message. The lists of models, commands, entities and
    // formats are matched only up to their first items. Status 2 is expected for the unknown
    // command and for the keltsim_gige option errors, and 1 for the rest.
    const std::vector<Case> cases = {
        {"keltsim", "create " + top_ + "/other --board kelt9",
         "unknown model \"kelt9\"; the models are kelt, kelt2,", 1},
        {"keltsim", "set " + machine_ + " 0 0x1200zz 1 5",
         "ADDRESS must be a number from 0 to 4294967295, not \"0x1200zz\"", 1},
        {"keltsim", "get " + machine_ + " 99 0 0", "BOARD must be a number from 0 to 15", 1},
        {"keltsim", "set " + machine_ + " 0 0x12000000 1 -1", "VALUE must be a number", 1},
        {"keltsim", "set " + machine_ + " 7 0x12000000 1 5", "keltsim: no board 7", 1},
        {"keltsim", "frob " + machine_, "the commands are create, destroy, show,", 2},
        {"keltsim_models", "module " + machine_ + " 0 0 relay",
         "unknown module \"relay\"; the modules are dio, trigger_strobe or empty", 1},
        {"keltsim_models", "add " + machine_ + " kelt7", "the entities are kelt, kelt2,", 1},
        {"keltsim_models", "poe " + machine_ + " 0 0 1 on",
         "unknown PoE state \"on\"; the states are off, searching, powered and off_maxpwr", 1},
        {"keltsim_io", "inputs " + machine_ + " 0 0 0x100", "LEVELS must be a number from 0 to 255",
         1},
        {"keltsim_gige", "--port 70000", "--port must be a number from 0 to 65535", 2},
        {"keltsim_gige", "--pixel-format yuv", "the formats are mono8, bayergr8,", 2},
    };
    for (const Case &c : cases) {
        const Result r = run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.tool << " " << c.args << ": " << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos)
            << c.tool << " " << c.args << ": " << r.output;
        // "stoul" must not appear, so a number that fails to parse is reported in the tool's own
        // words rather than with a library exception's text.
        EXPECT_EQ(r.output.find("stoul"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("keltsim: keltsim:"), std::string::npos) << r.output;
    }
    // The create refused for the unknown model kelt9 must not leave top_/other behind.
    EXPECT_FALSE(fs::exists(top_ + "/other"));
}

TEST_F(SimToolsTest, HelpGoesToStandardOutputWithSuccess) {
    // stdout_only drops stderr, so help passes only if it is printed on stdout, begins with
    // "usage: <tool>" and exits 0.
    for (const std::string tool : {"keltsim", "keltsim_io", "keltsim_models", "keltsim_gige"}) {
        const Result r = run(tool, "--help", true);
        EXPECT_EQ(r.status, 0) << tool;
        EXPECT_EQ(r.output.rfind("usage: " + tool, 0), 0u) << tool << ": " << r.output;
    }
}

TEST_F(SimToolsTest, ShowReportsTheIdentificationRegistersAsProgramsReadThem) {
    ASSERT_EQ(run("keltsim", "create " + machine_ + " --board kelt5").status, 0);
    ASSERT_EQ(run("keltsim", "set " + machine_ + " 0 0x12000000 1 1000080").status, 0);
    ASSERT_EQ(run("keltsim", "set " + machine_ + " 0 0x12000000 8 0x1804").status, 0);
    const Result r = run("keltsim", "show " + machine_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("FPGA 1.0.0.80 (1000080)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("features 0x1804"), std::string::npos) << r.output;
}

} // namespace
