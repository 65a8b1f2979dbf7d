// Cuts the power after every file operation of the program's first window, in a model of the
// disk, and checks each state its files could be found in afterwards.
//
// The program runs once with a preloaded recorder (power_trace.cpp) that traces what it does to
// the files of its directory, until its checkpoint holds the first window's end. Replaying that
// trace, after each operation the test lists the states a power cut could leave under the strict
// POSIX model:
//
//   - data written since the file's last fsync may be lost, kept, or kept in part: the writes and
//     truncations since then survive as a prefix in their order, the last of them whole, cut to
//     nothing, or cut after one byte, half of it, or all but its last byte;
//   - a file's fsync makes its data durable, not its name;
//   - names made or changed since the directory's last fsync (a new file, a rename, an unlink)
//     are each lost or kept, independently of the others: any subset of those changes survives
//     (a rename whole, both its names or neither), so an old name or content may come back, and
//     a later change may survive while an earlier one is lost, until the directory is synced.
//
// Where one crash point allows more than MAX_STATES_PER_POINT states (or more than
// MAX_NAME_CHANGES_LISTED changes of names are pending), MAX_STATES_PER_POINT are drawn from a
// seeded generator; the seed is printed and POWER_SEED=<seed> replays it.
//
// In every state the checkpoint must be whole, a content that one save gave it (it may be
// missing only while no checkpoint has been made durable yet). Then the program is resumed from
// the state and run past the next window's end: its log, once lines repeated by a cut between a
// record's log line and its checkpoint are collapsed, must be whole lines and, byte for byte,
// the log of one unbroken run as far as the resumed run got.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <primesieve.hpp>
#include <random>
#include <set>

#include "test_support.hpp"

extern char** environ;

namespace {

#ifndef FAMILIES
constexpr uint64_t WINDOW_SPAN = 1000000000;
#else
// With the families, the records' writes give some five times the states to resume from, and
// each resumed run searches up to two windows on: shorter ones keep the test's time near the
// others' (the records come first, from a best of nothing, all the same).
constexpr uint64_t WINDOW_SPAN = 20000000;
#endif
constexpr size_t MAX_STATES_PER_POINT = 256;
constexpr size_t MAX_NAME_CHANGES_LISTED = 16;  // 2^16 subsets of them, listed to find the distinct
constexpr size_t MAX_FAILURES_SHOWN = 8;
constexpr size_t MAX_PARALLEL_RUNS = 4;
const std::string CHECKPOINT_FILE = "start3.txt";
const std::string RECORD_FILE = "out3.txt";
const std::vector<std::string> LOGS{RECORD_FILE, "gap.txt", "lonely.txt", "equidistant.txt",
                                    "pairwise.txt"};

// ---------------------------------------------------------------------------------------------
// The trace

struct Op {
    enum Kind { OPEN, WRITE, TRUNCATE, FSYNC, CLOSE, RENAME, UNLINK } kind = OPEN;
    int fd = -1;
    int flags = 0;
    uint64_t number = 0;  // a write's offset, a truncation's length
    std::string name;     // an entry of the directory, "." for the directory itself
    std::string to;       // a rename's new name
    std::string data;     // a write's bytes
    std::string line;     // as traced, for messages
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool unhex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string unescape_name(const std::string& text) {
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            name += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            name += text[i];
        }
    }
    return name;
}

// The trace's whole lines (a line cut off by the kill is dropped); `error` names the first line
// that is not an operation this test can follow.
std::vector<Op> parse_trace(const std::string& text, std::string& error) {
    std::vector<Op> ops;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        Op op;
        op.line = text.substr(at, end - at);
        at = end + 1;
        std::istringstream words(op.line);
        std::string kind, name, to, data;
        words >> kind;
        bool ok = true;
        if (kind == "open") {
            ok = static_cast<bool>(words >> op.fd >> op.flags >> name);
            op.kind = Op::OPEN;
        } else if (kind == "write") {
            ok = words >> op.fd >> op.number >> data && unhex(data, op.data);
            op.kind = Op::WRITE;
        } else if (kind == "truncate") {
            ok = static_cast<bool>(words >> op.fd >> op.number);
            op.kind = Op::TRUNCATE;
        } else if (kind == "fsync" || kind == "fdatasync") {
            ok = static_cast<bool>(words >> op.fd);
            op.kind = Op::FSYNC;
        } else if (kind == "close") {
            ok = static_cast<bool>(words >> op.fd);
            op.kind = Op::CLOSE;
        } else if (kind == "rename") {
            ok = static_cast<bool>(words >> name >> to);
            op.kind = Op::RENAME;
        } else if (kind == "unlink") {
            ok = static_cast<bool>(words >> name);
            op.kind = Op::UNLINK;
        } else {
            ok = false;
        }
        if (!ok) {
            error = "the trace holds an operation this test cannot follow: " + op.line;
            return ops;
        }
        op.name = unescape_name(name);
        op.to = unescape_name(to);
        ops.push_back(op);
    }
    return ops;
}

// ---------------------------------------------------------------------------------------------
// The disk as the program sees it, and as far as it is durable

struct Inode {
    std::string content;      // as the program sees it
    std::string durable;      // as it is sure to be on the disk
    std::vector<Op> pending;  // writes and truncations since the last fsync, in order
};

using Entries = std::map<std::string, size_t>;  // entry name to inode

// One change of the directory's names, kept or lost whole: each name it set, to the inode it then
// named, or to none.
using NameChange = std::vector<std::pair<std::string, std::optional<size_t>>>;

struct Handle {
    bool directory = false;
    size_t inode = 0;
    bool synced_writes = false;  // opened with O_SYNC or O_DSYNC
};

struct Disk {
    std::vector<Inode> inodes;
    Entries entries;
    Entries durable_entries;
    std::vector<NameChange> pending_names;  // the changes since the directory's last fsync
    std::map<int, Handle> handles;
};

// The files of a directory: name to content.
using State = std::map<std::string, std::string>;

Disk disk_holding(const State& files) {
    Disk disk;
    for (const auto& [name, content] : files) {
        disk.entries[name] = disk.inodes.size();
        disk.inodes.push_back({content, content, {}});
    }
    disk.durable_entries = disk.entries;
    return disk;
}

// `op`, a write or truncation, applied to `content` with only the first `kept` bytes of a write.
void apply_data(std::string& content, const Op& op, size_t kept) {
    if (op.kind == Op::TRUNCATE) {
        content.resize(op.number);
        return;
    }
    if (content.size() < op.number + kept) {
        content.resize(op.number + kept, '\0');
    }
    std::copy(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(kept),
              content.begin() + static_cast<std::ptrdiff_t>(op.number));
}

void change_data(Disk& disk, size_t inode, const Op& op, bool synced) {
    Inode& file = disk.inodes[inode];
    apply_data(file.content, op, op.data.size());
    file.pending.push_back(op);
    if (synced) {
        file.durable = file.content;
        file.pending.clear();
    }
}

void apply_names(Entries& entries, const NameChange& change) {
    for (const auto& [name, inode] : change) {
        if (inode) {
            entries[name] = *inode;
        } else {
            entries.erase(name);
        }
    }
}

void change_names(Disk& disk, const NameChange& change) {
    apply_names(disk.entries, change);
    disk.pending_names.push_back(change);
}

// Applies one traced operation; false, with `error` set, where the trace does not fit the disk.
bool apply(Disk& disk, const Op& op, std::string& error) {
    const auto handle = disk.handles.find(op.fd);
    const bool needs_handle = op.kind == Op::WRITE || op.kind == Op::TRUNCATE ||
                              op.kind == Op::FSYNC || op.kind == Op::CLOSE;
    if (needs_handle && handle == disk.handles.end()) {
        error = "an operation on a descriptor the trace never opened: " + op.line;
        return false;
    }
    switch (op.kind) {
        case Op::OPEN: {
            Handle opened;
            opened.synced_writes = (op.flags & (O_SYNC | O_DSYNC)) != 0;
            if (op.name == ".") {
                opened.directory = true;
            } else if (const auto entry = disk.entries.find(op.name); entry != disk.entries.end()) {
                if ((op.flags & O_CREAT) != 0 && (op.flags & O_EXCL) != 0) {
                    error = "an exclusive create of a file that exists: " + op.line;
                    return false;
                }
                opened.inode = entry->second;
            } else if ((op.flags & O_CREAT) != 0) {
                opened.inode = disk.inodes.size();
                disk.inodes.emplace_back();
                change_names(disk, {{op.name, opened.inode}});
            } else {
                error = "an open of a file that does not exist: " + op.line;
                return false;
            }
            if (!opened.directory && (op.flags & O_TRUNC) != 0 && (op.flags & O_ACCMODE) != 0) {
                Op truncation = op;
                truncation.kind = Op::TRUNCATE;
                truncation.number = 0;
                change_data(disk, opened.inode, truncation, opened.synced_writes);
            }
            disk.handles[op.fd] = opened;
            return true;
        }
        case Op::WRITE:
        case Op::TRUNCATE:
            if (handle->second.directory) {
                error = "a write to the directory: " + op.line;
                return false;
            }
            change_data(disk, handle->second.inode, op, handle->second.synced_writes);
            return true;
        case Op::FSYNC:
            if (handle->second.directory) {
                disk.durable_entries = disk.entries;
                disk.pending_names.clear();
            } else {
                Inode& file = disk.inodes[handle->second.inode];
                file.durable = file.content;
                file.pending.clear();
            }
            return true;
        case Op::CLOSE:
            disk.handles.erase(handle);
            return true;
        case Op::RENAME: {
            const auto from = disk.entries.find(op.name);
            if (from == disk.entries.end()) {
                error = "a rename of a file that does not exist: " + op.line;
                return false;
            }
            change_names(disk, {{op.name, std::nullopt}, {op.to, from->second}});
            return true;
        }
        case Op::UNLINK:
            if (disk.entries.count(op.name) == 0) {
                error = "an unlink of a file that does not exist: " + op.line;
                return false;
            }
            change_names(disk, {{op.name, std::nullopt}});
            return true;
    }
    return false;
}

State files_seen(const Disk& disk) {
    State files;
    for (const auto& [name, inode] : disk.entries) {
        files[name] = disk.inodes[inode].content;
    }
    return files;
}

std::vector<size_t> cut_points(size_t size) {
    std::vector<size_t> cuts;
    for (const size_t cut : {size_t{1}, size / 2, size - 1}) {
        if (cut > 0 && cut < size && std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) {
            cuts.push_back(cut);
        }
    }
    return cuts;
}

// What a file's content may be after a power cut, as its durable content with a prefix of its
// pending changes, the last of them possibly cut short.
std::vector<std::string> content_options(const Inode& file) {
    std::vector<std::string> options{file.durable};
    std::string content = file.durable;
    for (const Op& op : file.pending) {
        if (op.kind == Op::WRITE) {
            // Cut to nothing is the content before it, listed already.
            for (const size_t cut : cut_points(op.data.size())) {
                std::string partial = content;
                apply_data(partial, op, cut);
                options.push_back(partial);
            }
        }
        apply_data(content, op, op.data.size());
        options.push_back(content);
    }
    std::vector<std::string> distinct;
    for (const std::string& option : options) {
        if (std::find(distinct.begin(), distinct.end(), option) == distinct.end()) {
            distinct.push_back(option);
        }
    }
    return distinct;
}

// The names a power cut could leave: the durable ones with the pending changes that `kept` (by
// their index) says survived, applied in their order.
Entries names_keeping(const Disk& disk, const std::function<bool(size_t)>& kept) {
    Entries entries = disk.durable_entries;
    for (size_t i = 0; i < disk.pending_names.size(); ++i) {
        if (kept(i)) {
            apply_names(entries, disk.pending_names[i]);
        }
    }
    return entries;
}

// Every state a power cut could leave now, or MAX_STATES_PER_POINT of them drawn at random where
// there are more; `sampled` tells which.
std::vector<State> crash_states(const Disk& disk, std::mt19937_64& random, bool& sampled) {
    // The distinct names left by every subset of the pending changes, where they can be listed.
    std::vector<Entries> entry_options;
    const size_t changes = disk.pending_names.size();
    if (changes <= MAX_NAME_CHANGES_LISTED) {
        std::set<Entries> distinct;
        for (uint64_t subset = 0; subset < uint64_t{1} << changes; ++subset) {
            distinct.insert(names_keeping(disk, [subset](size_t i) { return (subset >> i) & 1; }));
        }
        entry_options.assign(distinct.begin(), distinct.end());
    }
    std::map<size_t, std::vector<std::string>> contents;
    const auto options_of = [&](size_t inode) -> const std::vector<std::string>& {
        auto& options = contents[inode];
        if (options.empty()) {
            options = content_options(disk.inodes[inode]);
        }
        return options;
    };
    size_t total = 0;
    for (const Entries& entries : entry_options) {
        std::set<size_t> inodes;
        size_t count = 1;
        for (const auto& entry : entries) {
            if (inodes.insert(entry.second).second) {
                count = std::min(count * options_of(entry.second).size(), MAX_STATES_PER_POINT + 1);
            }
        }
        total = std::min(total + count, MAX_STATES_PER_POINT + 1);
    }
    sampled = entry_options.empty() || total > MAX_STATES_PER_POINT;

    std::vector<State> states;
    for (size_t e = 0; e < entry_options.size(); ++e) {
        // Mixed-radix count over the content options of each inode the entries name. An inode
        // with two names (none here yet) has one content under both.
        std::vector<size_t> inodes;
        for (const auto& entry : entry_options[e]) {
            if (std::find(inodes.begin(), inodes.end(), entry.second) == inodes.end()) {
                inodes.push_back(entry.second);
            }
        }
        const auto state_for = [&](const std::vector<size_t>& choice) {
            State state;
            for (const auto& [name, inode] : entry_options[e]) {
                const size_t at = static_cast<size_t>(
                    std::find(inodes.begin(), inodes.end(), inode) - inodes.begin());
                state[name] = contents[inode][choice[at]];
            }
            return state;
        };
        std::vector<size_t> choice(inodes.size(), 0);
        while (!sampled) {
            states.push_back(state_for(choice));
            size_t digit = 0;
            while (digit < inodes.size() && ++choice[digit] == contents[inodes[digit]].size()) {
                choice[digit++] = 0;
            }
            if (digit == inodes.size()) {
                break;
            }
        }
    }
    // Drawn: each change kept or lost as a coin falls, then a content for each file.
    for (size_t n = 0; sampled && n < MAX_STATES_PER_POINT; ++n) {
        const Entries entries =
            names_keeping(disk, [&random](size_t) { return random() % 2 == 0; });
        std::map<size_t, size_t> choice;
        State state;
        for (const auto& [name, inode] : entries) {
            if (choice.count(inode) == 0) {
                choice[inode] = random() % options_of(inode).size();
            }
            state[name] = contents[inode][choice[inode]];
        }
        states.push_back(state);
    }
    return states;
}

// ---------------------------------------------------------------------------------------------
// The program's files

struct LogLine {
    uint64_t p = 0;
    std::string text;
};

// The log's lines; false, with `bad` set to the first, where one is not whole.
bool parse_log(const std::string& log, std::vector<LogLine>& lines, std::string& bad) {
    for (size_t at = 0; at < log.size();) {
        const size_t begin = at;
        LogLine line;
        uint64_t d = 0;
        if (!(take_digits(log, at, line.p) && take(log, at, ":d=") && take_digits(log, at, d) &&
              take(log, at, "\r\n"))) {
            const size_t end = log.find("\r\n", begin);
            bad = log.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
            return false;
        }
        line.text = log.substr(begin, at - begin);
        lines.push_back(line);
    }
    return true;
}

// The records of one unbroken run from `from` up to the triple that starts at `up_to`, walked
// with the sieve library's iterator.
std::vector<LogLine> unbroken_records(Saved from, uint64_t up_to) {
    std::vector<LogLine> records;
    int64_t best = from.best;
    primesieve::iterator it(from.start, up_to + WINDOW_SPAN);
    uint64_t p = it.next_prime(), q = it.next_prime(), r = it.next_prime();
    for (; p <= up_to; p = q, q = r, r = it.next_prime()) {
        if (static_cast<int64_t>(r - p) > best) {
            best = static_cast<int64_t>(r - p);
            records.push_back({p, std::to_string(p) + ":d=" + std::to_string(best) + "\r\n"});
        }
    }
    return records;
}

#ifndef PIECES
// Where the window from `start` ends: its second-to-last prime, the next window's start.
uint64_t window_end(uint64_t start) {
    primesieve::iterator it(start + WINDOW_SPAN);
    it.prev_prime();
    return it.prev_prime();
}
#else
// The parallel program, asked to search up to start + WINDOW_SPAN, ends there with its checkpoint
// at the first prime at or past it (between records it saves at most once a second, so where
// it would stand at a given piece's end is not known otherwise).
uint64_t window_end(uint64_t start) {
    primesieve::iterator it(start + WINDOW_SPAN);
    return it.next_prime();
}
#endif

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string shown(const State& state) {
    std::string out;
    for (const auto& [name, content] : state) {
        out += " " + name + "=\"" + shown(content) + "\"";
    }
    return state.empty() ? " (no files)" : out;
}

// ---------------------------------------------------------------------------------------------
// Running the program

std::optional<std::string> read_path(const std::filesystem::path& path) {
    return read_file(path.string());
}

void lay_out(const std::filesystem::path& dir, const State& files) {
    std::filesystem::create_directories(dir);
    for (const auto& [name, content] : files) {
        write_file((dir / name).string(), content);
    }
}

// Starts the program in `dir` with standard output thrown away, standard error to `errors`,
// and `extra` added to the environment. Safe to call from several threads: the child does
// nothing but what is safe after fork before it replaces itself.
pid_t start_in(const std::filesystem::path& dir, const std::filesystem::path& errors,
               uint64_t target, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment(extra);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const std::string key = text.substr(0, text.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(),
                         [&](const std::string& e) { return e.rfind(key, 0) == 0; })) {
            environment.push_back(text);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
#ifdef PIECES
    // The range up to the target, on two threads: enough for pieces in flight; with every
    // family where the families' records are cut too.
    std::string until = std::to_string(target);
    char* argv[] = {const_cast<char*>(PROGRAM_PATH),
                    const_cast<char*>("--threads"),
                    const_cast<char*>("2"),
                    const_cast<char*>("--until"),
                    until.data(),
#ifdef FAMILIES
                    const_cast<char*>("--families"),
                    const_cast<char*>("all"),
#endif
                    nullptr};
#else
    (void)target;
    char* argv[] = {const_cast<char*>(PROGRAM_PATH), nullptr};
#endif
    const std::string dir_text = dir.string();
    const std::string errors_text = errors.string();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errors_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || err < 0 || chdir(dir_text.c_str()) != 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(127);
        }
        close(out);
        close(err);
        execve(PROGRAM_PATH, argv, envp.data());
        _exit(127);
    }
    return pid;
}

std::optional<Saved> checkpoint_in(const std::filesystem::path& dir) {
    Saved saved;
    const auto text = read_path(dir / CHECKPOINT_FILE);
    if (text && parse_checkpoint(*text, saved)) {
        return saved;
    }
    return std::nullopt;
}

// The checkpoint of a state, when it has a whole one.
bool checkpoint_of(const State& state, Saved& saved) {
    const auto checkpoint = state.find(CHECKPOINT_FILE);
    return checkpoint != state.end() && parse_checkpoint(checkpoint->second, saved);
}

// Runs the program in `dir` until its checkpoint's start reaches `target`, then calls
// `before_kill` and kills it; "" or what went wrong.
std::string run_until(const std::filesystem::path& dir, uint64_t target,
                      const std::vector<std::string>& extra = {},
                      const std::function<void()>& before_kill = {}) {
    const std::filesystem::path errors = dir.string() + ".errors";
    const pid_t pid = start_in(dir, errors, target, extra);
    if (pid < 0) {
        return "cannot start the program";
    }
    int status = 0;
    bool ended = false;
    const bool reached = wait_until(
        [&] {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            const auto saved = checkpoint_in(dir);
            return ended || (saved && saved->start >= target);
        },
        120, std::chrono::microseconds(500));
#ifdef PIECES
    const auto saved = checkpoint_in(dir);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && saved && saved->start >= target) {
        return "";  // the range asked for ends there
    }
#endif
    if (ended) {
        return "the program ended by itself (status " + std::to_string(status) +
               "): " + read_path(errors).value_or("");
    }
    if (reached && before_kill) {
        before_kill();
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return reached ? "" : "the checkpoint did not reach " + std::to_string(target) + " in time";
}

unsigned usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return static_cast<unsigned>(std::max(1, count));
}

uint64_t seed_to_use() {
    if (const char* replay = std::getenv("POWER_SEED")) {
        return std::strtoull(replay, nullptr, 10);
    }
    return std::random_device{}();
}

// ---------------------------------------------------------------------------------------------
// The test

// The states that break, counted by what broke; the first few are shown whole.
struct Failures {
    size_t count = 0;
    std::map<std::string, size_t> kinds;
    void add(const std::string& kind, const std::string& details) {
        ++kinds[kind];
        if (count++ < MAX_FAILURES_SHOWN) {
            ADD_FAILURE() << details << "\n" << kind;
        }
    }
    std::string summary() const {
        std::string text;
        for (const auto& [kind, n] : kinds) {
            text += "\n  " + std::to_string(n) + " x " + kind;
        }
        return text;
    }
};

// The log without a last line that is not whole: up to its last line break.
std::string whole_lines(const std::string& log) {
    const size_t end = log.rfind("\r\n");
    return log.substr(0, end == std::string::npos ? 0 : end + 2);
}

// What one resumed run appended to the log, and the checkpoint start it got to.
struct Resumed {
    State laid_out;
    std::string appended;
    std::map<std::string, std::string> family_appended;  // by the family's name
    uint64_t reached = 0;
    Saved reached_checkpoint;
    std::string error;
};

// A state at the first crash point that gave it.
struct Found {
    size_t point;
    std::string key;  // its checkpoint: "+" and its content, or "-" for none; then the log's
                      // whole lines
};

class PowerLoss : public InTempDir {
  protected:
    void check_power_loss(const std::string& first_checkpoint);
};

void PowerLoss::check_power_loss(const std::string& first_checkpoint) {
    const auto began = std::chrono::steady_clock::now();
    const uint64_t seed = seed_to_use();
    std::mt19937_64 random(seed);
    State initial;
    Saved from;
    if (!first_checkpoint.empty()) {
        initial[CHECKPOINT_FILE] = first_checkpoint;
        ASSERT_TRUE(parse_checkpoint(first_checkpoint, from));
    }
    const uint64_t first_end = window_end(from.start);

    // The traced run, up to the first window's checkpoint. Then it is given a moment to finish
    // that checkpoint's syncs (the trace stops growing) before it is killed.
    const std::filesystem::path traced = dir_ / "traced";
    const std::filesystem::path trace_path = dir_ / "trace.txt";
    lay_out(traced, initial);
    const auto trace_settles = [&] {
        uintmax_t size = 0;
        auto changed = std::chrono::steady_clock::now();
        wait_until(
            [&] {
                std::error_code ignored;
                const uintmax_t now = std::filesystem::file_size(trace_path, ignored);
                if (now != size) {
                    size = now;
                    changed = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(200);
            },
            5);
    };
    ASSERT_EQ(run_until(traced, first_end,
                        {std::string("LD_PRELOAD=") + TRACE_LIBRARY,
                         "POWER_TRACE=" + trace_path.string()},
                        trace_settles),
              "");
    std::string error;
    const std::vector<Op> trace = parse_trace(read_path(trace_path).value_or(""), error);
    ASSERT_EQ(error, "");

    // The trace up to the window's checkpoint and the syncs and closes right after it.
    Disk disk = disk_holding(initial);
    size_t used = 0;
    bool at_window_end = false;
    for (; used < trace.size(); ++used) {
        const Op& op = trace[used];
        const bool sync_or_close = op.kind == Op::FSYNC || op.kind == Op::CLOSE ||
                                   (op.kind == Op::OPEN && (op.flags & (O_CREAT | O_TRUNC)) == 0);
        if (at_window_end && !sync_or_close) {
            break;
        }
        ASSERT_TRUE(apply(disk, op, error)) << error;
        Saved saved;
        const State seen = files_seen(disk);
        at_window_end = at_window_end || (seen.count(CHECKPOINT_FILE) != 0 &&
                                          parse_checkpoint(seen.at(CHECKPOINT_FILE), saved) &&
                                          saved.start == first_end);
    }
    const uint64_t second_end = window_end(first_end);
    ASSERT_TRUE(at_window_end) << "the trace never holds the checkpoint " << first_end;
    State traced_end = files_seen(disk);
    traced_end.emplace(RECORD_FILE, "");
    // The recorder saw every write of the log that reached the disk.
    const std::string traced_log = read_path(traced / RECORD_FILE).value_or("");
    ASSERT_EQ(traced_log.substr(0, traced_end.at(RECORD_FILE).size()), traced_end.at(RECORD_FILE));

    // Every crash point, from before the first operation to after the last.
    disk = disk_holding(initial);
    std::map<std::string, size_t> checkpoint_first_seen;  // whole contents, first point seen
    std::map<State, Found> found;
    Failures failures;
    size_t states_checked = 0;
    std::set<State> distinct_states;
    size_t points_sampled = 0;
    for (size_t point = 0; point <= used; ++point) {
        if (point > 0) {
            ASSERT_TRUE(apply(disk, trace[point - 1], error)) << error;
        }
        const State seen = files_seen(disk);
        Saved saved;
        if (seen.count(CHECKPOINT_FILE) != 0 && parse_checkpoint(seen.at(CHECKPOINT_FILE), saved)) {
            checkpoint_first_seen.emplace(seen.at(CHECKPOINT_FILE), point);
        }
        const bool checkpoint_durable = disk.durable_entries.count(CHECKPOINT_FILE) != 0;
        const std::string where =
            "power cut after operation " + std::to_string(point) +
            (point > 0 ? " (" + trace[point - 1].line.substr(0, 60) + ")" : "") + ", files:";
        bool sampled = false;
        for (const State& state : crash_states(disk, random, sampled)) {
            ++states_checked;
            distinct_states.insert(state);
            const auto checkpoint = state.find(CHECKPOINT_FILE);
            if (checkpoint == state.end()) {
                if (checkpoint_durable) {
                    failures.add("the checkpoint is missing", where + shown(state));
                    continue;
                }
            } else {
                const auto first = checkpoint_first_seen.find(checkpoint->second);
                if (!parse_checkpoint(checkpoint->second, saved)) {
                    failures.add("the checkpoint is not whole", where + shown(state));
                    continue;
                }
                if (first == checkpoint_first_seen.end() || first->second > point) {
                    failures.add("the checkpoint is not one a save wrote", where + shown(state));
                    continue;
                }
            }
            std::string key = checkpoint == state.end() ? "-" : "+" + checkpoint->second;
            for (const std::string& name : LOGS) {
                const auto log = state.find(name);
                key += "\n" + (log == state.end() ? "" : whole_lines(log->second));
            }
            found.emplace(state, Found{point, key});
        }
        points_sampled += sampled ? 1 : 0;
    }

    // What a resumed run appends depends on the checkpoint alone (and on whether there is
    // one): the program reads of its log only an unfinished last line, which it cuts off, and a
    // leftover temporary file is replaced. So the program runs once per distinct checkpoint and
    // whole lines of the log (a line that its record's checkpoint did not follow is there or
    // not, and a run that finds it must write it again and count it once), from a state that
    // has them, one with a line cut short where there is one (else the one with the most files,
    // leftovers included); it must keep the whole lines it found, and what it appends after them
    // is then put after the whole lines of every state with that checkpoint and those lines.
    std::map<std::string, Resumed> resumed;
    const auto torn = [](const State& state) {
        return std::any_of(LOGS.begin(), LOGS.end(), [&state](const std::string& name) {
            const auto log = state.find(name);
            return log != state.end() && whole_lines(log->second) != log->second;
        });
    };
    for (const auto& [state, where] : found) {
        Resumed& run = resumed[where.key];
        if (run.laid_out.empty() || (torn(state) && !torn(run.laid_out)) ||
            (torn(state) == torn(run.laid_out) && state.size() > run.laid_out.size())) {
            run.laid_out = state;
        }
    }
    std::vector<Resumed*> runs;
    for (auto& entry : resumed) {
        runs.push_back(&entry.second);
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<size_t>({usable_cores(), MAX_PARALLEL_RUNS, runs.size()});
         ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < runs.size(); i = next++) {
                Resumed& run = *runs[i];
                const std::filesystem::path dir = dir_ / ("resumed-" + std::to_string(i));
                lay_out(dir, run.laid_out);
                run.error = run_until(dir, second_end);
                const std::string before = run.laid_out.count(RECORD_FILE) != 0
                                               ? whole_lines(run.laid_out.at(RECORD_FILE))
                                               : std::string();
                const std::string after = read_path(dir / RECORD_FILE).value_or("");
                if (run.error.empty() && after.compare(0, before.size(), before) != 0) {
                    run.error = "the resumed run changed the whole lines of the log it found";
                }
                run.appended = after.substr(std::min(before.size(), after.size()));
                for (const auto& [family, name] : FAMILY_LOG_NAMES) {
                    const std::string had = run.laid_out.count(name) != 0
                                                ? whole_lines(run.laid_out.at(name))
                                                : std::string();
                    const std::string has = read_path(dir / name).value_or("");
                    if (run.error.empty() && has.compare(0, had.size(), had) != 0) {
                        run.error = "the resumed run changed the whole lines of " + name;
                    }
                    run.family_appended[family] = has.substr(std::min(had.size(), has.size()));
                }
                const auto reached = checkpoint_in(dir);
                if (run.error.empty() && !reached) {
                    run.error = "the resumed run left no whole checkpoint";
                }
                run.reached = reached ? reached->start : 0;
                run.reached_checkpoint = reached.value_or(Saved{});
                std::filesystem::remove_all(dir);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    uint64_t highest = second_end;
    for (const Resumed* run : runs) {
        ASSERT_EQ(run->error, "") << "resumed from" << shown(run->laid_out);
        highest = std::max(highest, run->reached);
    }

    const std::vector<LogLine> reference = unbroken_records(from, highest);
    const auto reference_log = [&](uint64_t up_to) {
        std::string log;
        for (const LogLine& line : reference) {
            if (line.p <= up_to) {
                log += line.text;
            }
        }
        return log;
    };
    // The traced run itself, played out in full, is the unbroken run.
    int64_t best_at_end = from.best;
    for (const LogLine& line : reference) {
        if (line.p < first_end) {
            best_at_end = std::stoll(line.text.substr(line.text.find('=') + 1));
        }
    }
    Saved traced_checkpoint;
    ASSERT_TRUE(parse_checkpoint(traced_end.at(CHECKPOINT_FILE), traced_checkpoint));
    EXPECT_EQ(traced_checkpoint.start, first_end);
    EXPECT_EQ(traced_checkpoint.best, best_at_end);
    // Every tally that a save wrote, and every one that a resumed run got to, counts the primes
    // before its start.
    std::vector<Saved> tallies;
    for (const auto& [text, point] : checkpoint_first_seen) {
        Saved saved;
        if (parse_checkpoint(text, saved)) {
            tallies.push_back(saved);
        }
    }
    for (const Resumed* run : runs) {
        tallies.push_back(run->reached_checkpoint);
    }
    EXPECT_EQ(wrong_tally(tallies), "");
    ASSERT_EQ(traced_end.at(RECORD_FILE), reference_log(first_end));

    // The families of one unbroken run, as far as a run got (a resumed run ends its range at
    // the first prime at or past its end, so all get as far).
#ifdef FAMILIES
    const bool with_families = true;
#else
    const bool with_families = false;
#endif
    std::map<uint64_t, FamilyReference> family_references;
    const auto family_reference_to = [&](uint64_t reached) -> const FamilyReference& {
        auto known = family_references.find(reached);
        if (known == family_references.end()) {
            primesieve::iterator it(from.start, reached + WINDOW_SPAN);
            known = family_references
                        .emplace(reached, family_reference(from.start, reached,
                                                           [&it] { return it.next_prime(); }))
                        .first;
        }
        return known->second;
    };
    for (size_t f = 0; f < FAMILY_LOG_NAMES.size() && with_families; ++f) {
        const auto traced_log = traced_end.find(FAMILY_LOG_NAMES[f].second);
        EXPECT_EQ(traced_log == traced_end.end() ? "" : traced_log->second,
                  family_reference_to(first_end).logs[f])
            << "the traced run's " << FAMILY_LOG_NAMES[f].second;
    }
    if (with_families) {
        EXPECT_TRUE(traced_end.at(CHECKPOINT_FILE).ends_with(family_reference_to(first_end).lines))
            << traced_end.at(CHECKPOINT_FILE);
    }

    size_t torn_lines = 0, digests_checked = 0;
    for (const auto& [state, where] : found) {
        torn_lines += torn(state) ? 1 : 0;
        const Resumed& run = resumed.at(where.key);
        const auto log = state.find(RECORD_FILE);
        std::string found_log = log == state.end() ? "" : log->second;
        const std::string context = "power cut after operation " + std::to_string(where.point) +
                                    ", files:" + shown(state) + "\nresumed, the log is \"" +
                                    shown(found_log + run.appended) + "\"\n";
        // A record's line cut short, before its checkpoint: the resumed run cuts it off and
        // writes the whole line again.
        found_log = whole_lines(found_log);
        // The checkpoint found, and the one the resumed run got to, say what the log holds.
        Saved saved;
        if (checkpoint_of(state, saved) && saved.logged) {
            ++digests_checked;
            const std::string wrong = wrong_log_digest({saved}, found_log);
            if (!wrong.empty()) {
                failures.add("the checkpoint's records and digest are not the log's",
                             context + wrong);
            }
        }
        if (run.reached_checkpoint.logged) {
            ++digests_checked;
            const std::string wrong =
                wrong_log_digest({run.reached_checkpoint}, found_log + run.appended);
            if (!wrong.empty()) {
                failures.add("the resumed run's records and digest are not the log's",
                             context + wrong);
            }
        }
        // Each family's log: whole lines, the unbroken run's once repeats are collapsed, its
        // records and digest those of the checkpoint found and of the one the resumed run got to.
        std::map<std::string, std::string> found_families, resumed_families;
        for (const auto& [family, name] : FAMILY_LOG_NAMES) {
            const auto family_log = state.find(name);
            found_families[family] =
                family_log == state.end() ? "" : whole_lines(family_log->second);
            resumed_families[family] = found_families[family] + run.family_appended.at(family);
        }
        if (saved.logged) {
            const std::string wrong = wrong_family_digests({saved}, found_families);
            if (!wrong.empty()) {
                failures.add("the checkpoint's family records and digest are not the logs'",
                             context + wrong);
            }
        }
        if (run.reached_checkpoint.logged) {
            const std::string wrong =
                wrong_family_digests({run.reached_checkpoint}, resumed_families);
            if (!wrong.empty()) {
                failures.add("the resumed run's family records and digest are not the logs'",
                             context + wrong);
            }
        }
        for (size_t f = 0; f < FAMILY_LOG_NAMES.size() && with_families; ++f) {
            const std::string& family = FAMILY_LOG_NAMES[f].first;
            std::string bad;
            std::string collapsed;
            for (const std::string& line : family_lines_of(resumed_families[family], &bad)) {
                collapsed += line;
            }
            const std::string& expected = family_reference_to(run.reached).logs[f];
            if (!bad.empty()) {
                failures.add("a family's line is not whole",
                             context + family + ": \"" + shown(bad) + "\"");
            } else if (collapsed != expected) {
                failures.add("a family's log is not that of an unbroken run",
                             context + family + " collapsed: \"" + shown(collapsed) +
                                 "\"\nunbroken: \"" + shown(expected) + "\"");
            }
        }
        std::vector<LogLine> lines;
        std::string bad;
        if (!parse_log(found_log + run.appended, lines, bad)) {
            failures.add("a line is not whole", context + "not whole: \"" + shown(bad) + "\"");
            continue;
        }
        // Lines past the final checkpoint were appended just before the kill: they may only
        // follow the rest, in order.
        std::string collapsed;
        uint64_t last_p = 0;
        bool in_order = true;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == 0 || lines[i].text != lines[i - 1].text) {
                in_order = in_order && (i == 0 || lines[i].p > last_p);
                last_p = lines[i].p;
                if (lines[i].p <= run.reached) {
                    collapsed += lines[i].text;
                }
            }
        }
        const std::string expected = reference_log(run.reached);
        if (!in_order) {
            failures.add("the log is out of order", context);
        } else if (collapsed != expected) {
            failures.add("the log is not that of an unbroken run",
                         context + "collapsed up to " + std::to_string(run.reached) + ": \"" +
                             shown(collapsed) + "\"\nunbroken: \"" + shown(expected) + "\"");
        }
    }
    EXPECT_EQ(failures.count, 0u) << "states that break (the first " << MAX_FAILURES_SHOWN
                                  << " are shown above):" << failures.summary()
                                  << "\nreplay with POWER_SEED=" << seed;

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf(
        "power loss: %zu crash points, %zu states checked, seed %llu (%zu distinct states, %zu "
        "crash points sampled, %zu checkpoints resumed to %llu or past, %zu records, %zu states "
        "with a line cut short, %zu records and digests checked, %.1f s)\n",
        used + 1, states_checked, static_cast<unsigned long long>(seed), distinct_states.size(),
        points_sampled, runs.size(), static_cast<unsigned long long>(second_end), reference.size(),
        torn_lines, digests_checked, seconds);
}

#ifndef PIECES
// The model itself, on small traces written here (once, in the first program's binary).

std::string hex(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        text += pair;
    }
    return text;
}

// The disk after `trace` (one operation a line) from `initial`.
Disk disk_after(const State& initial, const std::vector<std::string>& trace) {
    std::string text, error;
    for (const std::string& line : trace) {
        text += line + "\n";
    }
    Disk disk = disk_holding(initial);
    for (const Op& op : parse_trace(text, error)) {
        EXPECT_TRUE(apply(disk, op, error)) << error;
    }
    EXPECT_EQ(error, "");
    return disk;
}

// The states a power cut could leave after `trace` from `initial`, all of them: these traces
// allow few.
std::set<State> states_after(const State& initial, const std::vector<std::string>& trace) {
    const Disk disk = disk_after(initial, trace);
    std::mt19937_64 random(1);
    bool sampled = false;
    const std::vector<State> states = crash_states(disk, random, sampled);
    EXPECT_FALSE(sampled);
    return {states.begin(), states.end()};
}

const std::string CREATE = std::to_string(O_WRONLY | O_CREAT | O_EXCL);

// A record's writes with no sync of the directory after the log's creation: the checkpoint's
// rename may survive while the log's creation is lost, the record gone with it.
TEST(PowerLossModel, NamesNotYetSyncedAreEachLostOrKept) {
    const std::string old_checkpoint = "0\r\n0", checkpoint = "2\r\n3", line = "2:d=3\r\n";
    const std::set<State> states = states_after(
        {{CHECKPOINT_FILE, old_checkpoint}},
        {"open 3 " + CREATE + " start3.txt.tmp", "write 3 0 " + hex(checkpoint), "fsync 3",
         "close 3", "open 4 " + CREATE + " out3.txt", "write 4 0 " + hex(line), "fsync 4",
         "close 4", "rename start3.txt.tmp start3.txt"});
    const std::set<State> expected{
        {{CHECKPOINT_FILE, old_checkpoint}},
        {{CHECKPOINT_FILE, old_checkpoint}, {"start3.txt.tmp", checkpoint}},
        {{CHECKPOINT_FILE, old_checkpoint}, {RECORD_FILE, line}},
        {{CHECKPOINT_FILE, old_checkpoint}, {"start3.txt.tmp", checkpoint}, {RECORD_FILE, line}},
        {{CHECKPOINT_FILE, checkpoint}},
        {{CHECKPOINT_FILE, checkpoint}, {RECORD_FILE, line}},
    };
    EXPECT_EQ(states, expected);
}

// Where too many are pending to list, the names are drawn, each change kept or lost on its own.
TEST(PowerLossModel, ManyNamesNotYetSyncedAreDrawnEachOnItsOwn) {
    std::vector<std::string> trace;
    for (size_t i = 0; i <= MAX_NAME_CHANGES_LISTED; ++i) {
        trace.push_back("open " + std::to_string(3 + i) + " " + CREATE + " f" + std::to_string(i));
    }
    std::mt19937_64 random(1);
    bool sampled = false;
    const std::vector<State> states = crash_states(disk_after({}, trace), random, sampled);
    EXPECT_TRUE(sampled);
    EXPECT_EQ(states.size(), MAX_STATES_PER_POINT);
    const std::string last = "f" + std::to_string(MAX_NAME_CHANGES_LISTED);
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&last](const State& state) {
        return state.count(last) != 0 && state.count("f0") == 0;
    }));
}

// Unsynced writes survive as a prefix, the last of them whole or cut short; a sync keeps them.
TEST(PowerLossModel, DataNotYetSyncedIsAPrefixOfItsWrites) {
    const std::vector<std::string> writes{
        "open 3 " + std::to_string(O_WRONLY | O_APPEND) + " out3.txt", "write 3 2 " + hex("cdef"),
        "write 3 6 " + hex("gh")};
    const std::set<State> expected{{{RECORD_FILE, "ab"}},      {{RECORD_FILE, "abc"}},
                                   {{RECORD_FILE, "abcd"}},    {{RECORD_FILE, "abcde"}},
                                   {{RECORD_FILE, "abcdef"}},  {{RECORD_FILE, "abcdefg"}},
                                   {{RECORD_FILE, "abcdefgh"}}};
    EXPECT_EQ(states_after({{RECORD_FILE, "ab"}}, writes), expected);
    std::vector<std::string> synced = writes;
    synced.push_back("fsync 3");
    EXPECT_EQ(states_after({{RECORD_FILE, "ab"}}, synced),
              (std::set<State>{{{RECORD_FILE, "abcdefgh"}}}));
}

// A file's sync makes its data durable, not its name; the directory's sync makes the name so.
TEST(PowerLossModel, AFilesSyncKeepsItsDataNotItsName) {
    std::vector<std::string> trace{"open 3 " + CREATE + " out3.txt",
                                   "write 3 0 " + hex("2:d=3\r\n"), "fsync 3", "close 3"};
    EXPECT_EQ(states_after({}, trace), (std::set<State>{{}, {{RECORD_FILE, "2:d=3\r\n"}}}));
    trace.push_back("open 4 " + std::to_string(O_RDONLY | O_DIRECTORY) + " .");
    trace.push_back("fsync 4");
    EXPECT_EQ(states_after({}, trace), (std::set<State>{{{RECORD_FILE, "2:d=3\r\n"}}}));
}
#endif

TEST_F(PowerLoss, FromNothing) {
    check_power_loss("");
}

// Records come fast from a best of 0 high up, each with its log line and checkpoint.
TEST_F(PowerLoss, FromAHighStart) {
    check_power_loss("1000000000000000\r\n0");
}

}  // namespace
