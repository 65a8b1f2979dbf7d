// The built parallel program with its record families: the refusals, the families a checkpoint
// carries, a switch to the first program and back, ranges, and the published terms.
#include <map>

#include "test_support.hpp"

namespace {

const char* const FAMILY_LOGS[] = {"gap.txt", "lonely.txt", "equidistant.txt", "pairwise.txt"};

// Every file of the current directory but the console's, and its bytes.
std::map<std::string, std::string> files_here() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename();
        if (name != "console.txt" && name != "errors.txt") {
            files[name] = entry.is_regular_file() ? read_file(name).value_or("?") : "(not a file)";
        }
    }
    return files;
}

int run_parallel(const std::vector<std::string>& args) {
    return wait_program(start_program("console.txt", "errors.txt", args, {}, PARALLEL_PATH));
}

void clear_here() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::filesystem::remove_all(entry.path());
    }
}

using FamiliesProgram = InTempDir;

// What cannot go on without losing a family's record or logging a false one is refused in one
// line on standard error, with its exit status, before any file is touched.
TEST_F(FamiliesProgram, Refusals) {
    const std::string carried =
        "7\r\n2\r\n5 1 7 0 14695981039346656037\r\n"
        "gap 0 0 14695981039346656037\r\n"
        "pairwise chain 0 14695981039346656037";
    const std::string leaves_out = "\" carries: its log \"";
    const struct {
        std::string checkpoint;
        std::map<std::string, std::string> logs;
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {carried,
         {},
         {"--families", "gap"},
         2,
         "--families leaves out pairwise, which \"start3.txt\" carries: its log \"pairwise.txt\" "
         "would lose records\r\n"},
        {carried,
         {},
         {"--families", "lonely,equidistant"},
         2,
         "--families leaves out gap, which \"start3.txt\" carries: its log \"gap.txt\" would "
         "lose records\r\n"},
        {"7\r\n2\r\n5 1 7",
         {},
         {"--families", "all"},
         2,
         "cannot search the families from \"start3.txt\": its third line does not say how many "
         "records were logged\r\n"},
        {"7\r\n2\r\n5 1 7",
         {},
         {"--families=gap"},
         2,
         "cannot search the families from \"start3.txt\": its third line does not say how many "
         "records were logged\r\n"},
        // The first program ran here since (its two lines), or the checkpoint was replaced.
        {"1000\r\n8",
         {{"gap.txt", "2:g=1 k=1\r\n"}},
         {"--families", "gap"},
         1,
         "\"gap.txt\" holds records but \"start3.txt\" does not carry the gap family: move "
         "\"gap.txt\" away to start it afresh from this height\r\n"},
        {"1000\r\n8",
         {{"pairwise.txt", "2:g=0,1 k=1\r\n3:g=1,2"}},
         {},
         1,
         "\"pairwise.txt\" holds records but \"start3.txt\" does not carry the pairwise family: "
         "move \"pairwise.txt\" away to start it afresh from this height\r\n"},
        {carried,
         {{"lonely.txt", "5:d=2 g=2,2 k=3\r\n"}},
         {"--families", "all"},
         1,
         "\"lonely.txt\" holds records but \"start3.txt\" does not carry the lonely family: move "
         "\"lonely.txt\" away to start it afresh from this height\r\n"},
        // A family line that is not as written: no tally, so no family carried.
        {carried + " 3,4 5,6",
         {{"gap.txt", "2:g=1 k=1\r\n"}},
         {"--families", "gap,pairwise"},
         1,
         "\"gap.txt\" holds records but \"start3.txt\" does not carry the gap family: move "
         "\"gap.txt\" away to start it afresh from this height\r\n"},
        {"",
         {{"equidistant.txt", "\n"}},
         {},
         1,
         "\"equidistant.txt\" holds records but \"start3.txt\" does not carry the equidistant "
         "family: move \"equidistant.txt\" away to start it afresh from this height\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.checkpoint) + " " +
                     (c.args.empty() ? "" : c.args.back()));
        clear_here();
        if (!c.checkpoint.empty()) {
            write_file("start3.txt", c.checkpoint);
        }
        for (const auto& [name, text] : c.logs) {
            write_file(name, text);
        }
        const auto before = files_here();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--threads", "2", "--until", "100000000"});
        EXPECT_EQ(run_parallel(args), c.status);
        EXPECT_EQ(read_file("errors.txt"), c.error);
        EXPECT_EQ(read_file("console.txt"), "");
        EXPECT_EQ(files_here(), before);
    }
    // A finished range is answered as ever, whatever the families asked for.
    clear_here();
    write_file("start3.txt", carried);
    EXPECT_EQ(run_parallel({"--families", "gap,pairwise", "--until", "7"}), 0);
    EXPECT_EQ(read_file("console.txt"), "the range ends at 7\r\n");
}

// The logs and the checkpoint of a run in a new directory `dir` from `checkpoint` to `until`.
std::map<std::string, std::string> run_in(const std::string& dir, const std::string& checkpoint,
                                          const std::vector<std::vector<std::string>>& runs) {
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    if (!checkpoint.empty()) {
        write_file("start3.txt", checkpoint);
    }
    for (const std::vector<std::string>& args : runs) {
        EXPECT_EQ(run_parallel(args), 0) << read_file("errors.txt").value_or("");
    }
    const auto files = files_here();
    std::filesystem::current_path("..");
    return files;
}

// The families a checkpoint carries go on without the option; a range searched in parts, each
// with its --until, is the range searched at once; a family taken on later starts with nothing
// to beat at its height, the others going on.
TEST_F(FamiliesProgram, TheCarriedFamiliesGoOnAcrossRanges) {
    const std::string until = "3000000000";
    const auto whole = run_in("whole", "", {{"--families", "all", "--until", until}});
    const auto parts =
        run_in("parts", "",
               {{"--families", "all", "--until", "700000000"},
                {"--until", "1000000001", "--threads", "3"},
                {"--families", "pairwise,equidistant,gap,lonely", "--until", until}});
    EXPECT_EQ(parts, whole);
    for (const char* log : FAMILY_LOGS) {
        EXPECT_GT(whole.at(log).size(), 50u) << log;
    }
    // Gap from 0; lonely taken on at 1,000,000,000 or so.
    const auto later = run_in("later", "",
                              {{"--families", "gap", "--until", "1000000000"},
                               {"--families", "lonely,gap", "--until", until}});
    EXPECT_EQ(later.at("gap.txt"), whole.at("gap.txt"));
    EXPECT_EQ(later.at("out3.txt"), whole.at("out3.txt"));
    const std::string& lonely = later.at("lonely.txt");
    EXPECT_GT(std::stoull(lonely), 1000000000u);
    EXPECT_TRUE(later.at("start3.txt").find("\r\nlonely ") != std::string::npos);
    EXPECT_EQ(later.count("pairwise.txt"), 0u);
}

// After the first program ran in the directory (its checkpoint of two lines), the families'
// logs are refused; moved away, the families start afresh at the height reached, the pairwise
// family as the front of candidates, which holds the chain's terms from there on.
TEST_F(FamiliesProgram, TheFirstProgramBetween) {
    ASSERT_EQ(run_parallel({"--families", "all", "--until", "200000000"}), 0);
    const pid_t first = start_program("console.txt", "errors.txt", {}, {}, PROGRAM_PATH);
    ASSERT_TRUE(wait_until([] { return saved_start() > 1000000000; }, 60));
    kill(first, SIGKILL);
    wait_program(first);
    const std::string after_first = read_file("start3.txt").value_or("");
    ASSERT_EQ(std::count(after_first.begin(), after_first.end(), '\n'), 1);
    EXPECT_EQ(run_parallel({"--until", "3000000000"}), 1);
    EXPECT_TRUE(read_file("errors.txt").value_or("").starts_with("\"gap.txt\" holds records"));
    EXPECT_EQ(read_file("start3.txt"), after_first);
    std::filesystem::create_directory("old");
    for (const char* log : FAMILY_LOGS) {
        std::filesystem::rename(log, std::string("old/") + log);
    }
    ASSERT_EQ(run_parallel({"--families", "all", "--until", "3000000000"}), 0);
    const std::string checkpoint = read_file("start3.txt").value_or("");
    EXPECT_NE(checkpoint.find("\r\npairwise front "), std::string::npos) << checkpoint;
    // The chain's terms from 0 (with an unbroken run's) that lie past the new start are among
    // the candidates.
    const auto whole = run_in("whole", "", {{"--families", "pairwise", "--until", "3000000000"}});
    const std::string candidates = read_file("pairwise.txt").value_or("");
    const uint64_t restart = std::stoull(after_first);
    const std::string& chain = whole.at("pairwise.txt");
    int past = 0;
    for (size_t at = 0; at < chain.size(); at = chain.find('\n', at) + 1) {
        const std::string line = chain.substr(at, chain.find(" k=", at) - at);
        if (std::stoull(line) > restart) {
            ++past;
            EXPECT_NE(candidates.find(line + " k="), std::string::npos) << line;
        }
    }
    EXPECT_GT(past, 0);
}

// The terms of each family's log below `below`, in order.
std::vector<uint64_t> terms_below(const std::string& log, uint64_t below) {
    std::vector<uint64_t> terms;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        const uint64_t term = std::stoull(log.substr(at));
        if (term < below) {
            terms.push_back(term);
        }
    }
    return terms;
}

// The published terms: from 0 to 10^10, each family's log position by position against the
// b-file published for it (OEIS, CC BY-SA 4.0), read where the source tree's neighbour keeps
// them; skipped where they are not.
TEST_F(FamiliesProgram, ThePublishedTermsBelow10To10) {
    const std::filesystem::path published = std::filesystem::path(SOURCE_DIR) / "../shared/oeis";
    if (!std::filesystem::is_directory(published)) {
        GTEST_SKIP() << "no published b-files at " << published << " to compare with";
    }
    const uint64_t below = 10000000000;
    ASSERT_EQ(run_parallel({"--families", "all", "--until", std::to_string(below)}), 0)
        << read_file("errors.txt").value_or("");
    const std::pair<const char*, const char*> pairs[] = {{"gap.txt", "b002386.txt"},
                                                         {"lonely.txt", "b023186.txt"},
                                                         {"equidistant.txt", "b058867.txt"},
                                                         {"pairwise.txt", "b087770.txt"}};
    for (const auto& [log, bfile] : pairs) {
        SCOPED_TRACE(std::string(log) + " against " + bfile);
        std::ifstream in(published / bfile);
        ASSERT_TRUE(in) << "cannot read " << (published / bfile);
        std::vector<uint64_t> expected;
        uint64_t n = 0, term = 0;
        while (in >> n >> term) {
            EXPECT_EQ(n, expected.size() + 1);
            if (term < below) {
                expected.push_back(term);
            }
        }
        ASSERT_GT(expected.size(), 10u);
        const std::vector<uint64_t> got = terms_below(read_file(log).value_or(""), below);
        for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
            ASSERT_LT(i, got.size()) << "the log ends before the published term " << i + 1;
            ASSERT_LT(i, expected.size()) << "the log has a term past the published ones";
            ASSERT_EQ(got[i], expected[i]) << "term " << i + 1;
        }
    }
}

}  // namespace
