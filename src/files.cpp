#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool is_space(int c) {
    return (c >= 9 && c <= 13) || c == ' ';
}

// One number as the checkpoint holds it: its sign and magnitude. Fails when there is no digit or
// the magnitude passes 2^64 - 1; the byte after the digits stays unread.
bool read_number(FILE* file, bool& negative, uint64_t& magnitude) {
    int c = getc(file);
    while (is_space(c)) {
        c = getc(file);
    }
    negative = c == '-';
    if (c == '+' || c == '-') {
        c = getc(file);
    }
    bool any_digit = false;
    bool too_large = false;
    magnitude = 0;
    for (; c >= '0' && c <= '9'; c = getc(file)) {
        any_digit = true;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
            too_large = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (c != EOF) {
        ungetc(c, file);
    }
    return any_digit && !too_large;
}

// A decimal number of up to 20 digits that fits `most`, at `at` in `text`; moves past it.
bool take_number(std::string_view text, size_t& at, uint64_t most, uint64_t& value) {
    const size_t first = at;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        if (value > (most - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return at > first;
}

bool take_text(std::string_view text, size_t& at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) {
        return false;
    }
    at += expected.size();
    return true;
}

bool take_gap(std::string_view text, size_t& at, int32_t& gap) {
    uint64_t value = 0;
    const bool taken = take_number(text, at, INT32_MAX, value);
    gap = static_cast<int32_t>(value);
    return taken;
}

// One family's line of the checkpoint, exactly as written, from `at` to the end of the line.
bool take_family(std::string_view text, size_t& at, Family family, FamilyState& state) {
    if (!take_text(text, at, FAMILY_NAMES[family]) || !take_text(text, at, " ")) {
        return false;
    }
    if (family != PAIRWISE) {
        if (!take_gap(text, at, state.best) || !take_text(text, at, " ")) {
            return false;
        }
    } else if (take_text(text, at, "front ")) {
        state.front = true;
    } else if (!take_text(text, at, "chain ")) {
        return false;
    }
    if (!take_number(text, at, UINT64_MAX, state.logged.records) || !take_text(text, at, " ") ||
        !take_number(text, at, UINT64_MAX, state.logged.digest)) {
        return false;
    }
    while (family == PAIRWISE && take_text(text, at, " ")) {
        Pair pair;
        if (!take_gap(text, at, pair.g1) || !take_text(text, at, ",") ||
            !take_gap(text, at, pair.g2) || dominated(state.pairs, pair) ||
            (!state.front && !state.pairs.empty())) {
            return false;  // not a front, or a chain of more than its last term
        }
        state.pairs.push_back(pair);
    }
    return at == text.size() || text.substr(at, 2) == "\r\n";
}

// The longest checkpoint read: a front of some thousands of pairs. Anything longer is no tally.
constexpr size_t LONGEST_CHECKPOINT = 1 << 20;

// The tally's line after `best`, exactly as written: CR LF, then origin, count and sum, and
// records and digest where the log is known, in decimal, one space apart; then, after the five,
// the families' lines, each after a CR LF, in their order; then the end of the file. Anything
// else (the first program's checkpoint ends at `best`) is no tally, and the count starts anew.
std::optional<Tally> read_tally(FILE* file) {
    std::string rest;
    char chunk[4096];
    for (size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        rest.append(chunk, got);
        if (rest.size() > LONGEST_CHECKPOINT) {
            return std::nullopt;
        }
    }
    const std::string_view text = rest;
    size_t at = 0;
    uint64_t values[5] = {};
    int read = 0;
    if (!take_text(text, at, "\r\n")) {
        return std::nullopt;
    }
    for (; read < 5; ++read) {
        if ((read > 0 && !take_text(text, at, " ")) ||
            !take_number(text, at, UINT64_MAX, values[read])) {
            return std::nullopt;
        }
        if (read == 2 && at == text.size()) {
            return Tally{values[0], values[1], values[2]};
        }
    }
    Tally tally{values[0], values[1], values[2], LoggedRecords{values[3], values[4]}};
    for (int family = 0; family < FAMILY_COUNT && at < text.size(); ++family) {
        size_t line = at;
        if (!take_text(text, line, "\r\n")) {
            return std::nullopt;
        }
        FamilyState state;
        if (take_family(text, line, static_cast<Family>(family), state)) {
            tally.families[family] = state;
            at = line;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return tally;
}

// What a log's lines look like: literal bytes, '#' for a number of up to 20 digits, '%' for one
// of up to 10 (a span or gap, written as a signed 32-bit number), then CR LF. The numbers of a
// line fill the marks in order.
struct LogForm {
    const char* name;
    const char* pattern;
    int numbers;
};

constexpr LogForm LOG_FORMS[1 + FAMILY_COUNT] = {
    {RECORD_FILE, "#:d=%", 2},
    {"gap.txt", "#:g=% k=#", 3},
    {"lonely.txt", "#:d=% g=%,% k=#", 5},
    {"equidistant.txt", "#:g=% k=#", 3},
    {"pairwise.txt", "#:g=%,% k=#", 4},
};
constexpr int SPAN_LOG = 0;

int log_of(Family family) {
    return 1 + family;
}

// The line of log `log` with these numbers, CR LF included.
std::string format_line(int log, const uint64_t* numbers) {
    std::string line;
    int next = 0;
    for (const char* mark = LOG_FORMS[log].pattern; *mark != '\0'; ++mark) {
        if (*mark == '#') {
            line += std::to_string(numbers[next++]);
        } else if (*mark == '%') {
            line += std::to_string(static_cast<int32_t>(numbers[next++]));
        } else {
            line += *mark;
        }
    }
    return line + "\r\n";
}

// The numbers of a family record's line, in its log's order.
int family_numbers(const FamilyRecord& record, uint64_t (&numbers)[5]) {
    const auto gap = [](int32_t g) { return static_cast<uint64_t>(static_cast<uint32_t>(g)); };
    const int32_t m = record.g1 == 0 ? record.g2 : std::min(record.g1, record.g2);
    numbers[0] = record.term;
    switch (record.family) {
        case GAP:
        case EQUIDISTANT:
            numbers[1] = gap(record.g1);
            numbers[2] = record.k;
            break;
        case LONELY:
            numbers[1] = gap(m);
            numbers[2] = gap(record.g1);
            numbers[3] = gap(record.g2);
            numbers[4] = record.k;
            break;
        case PAIRWISE:
            numbers[1] = gap(record.g1);
            numbers[2] = gap(record.g2);
            numbers[3] = record.k;
            break;
    }
    return LOG_FORMS[log_of(record.family)].numbers;
}

// One step of 64-bit FNV-1a over `bytes`: each byte is XOR-ed into the low 8 bits, then the hash
// is multiplied by the FNV prime; uint64_t arithmetic wraps, which is the multiplication modulo
// 2^64 that the hash asks for.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= FNV_PRIME;
    }
    return hash;
}

void report(const char* what, const char* name, int error) {
    std::fprintf(stderr, "cannot %s \"%s\": %s\r\n", what, name, std::strerror(error));
}

int write_all(int fd, const char* text) {
    const size_t size = std::strlen(text);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes `text` to `fd`, syncs it and closes it: returns 0 once the text is durable, else the
// errno of the step that failed. A regular file whose write fails midway is cut back to its old
// length, so the log never keeps a partial line. A device such as /dev/null takes the text but
// cannot be synced; there is nothing on disk to wait for, so that is no failure.
int write_synced(int fd, const char* text) {
    struct stat before {};
    if (fstat(fd, &before) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    const bool regular = S_ISREG(before.st_mode);
    int error = write_all(fd, text);
    if (error == 0 && fsync(fd) != 0 && (regular || (errno != EINVAL && errno != EROFS))) {
        error = errno;
    }
    if (error != 0 && regular && ftruncate(fd, before.st_size) != 0) {
        // Nothing more can be done here; the error that caused it is the one to report.
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Makes new names and renames in the directory durable. Where the directory cannot be synced, a
// power cut may at worst bring back the previous checkpoint, which a resumed run handles like
// any other.
void sync_directory() {
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

// A new, empty temp file of this process's own: whatever was at its name (a stale temp file, a
// symbolic link to anywhere) is removed first, never followed nor written through, so no old
// bytes can be left behind the new ones. With the directory locked, no other search creates it
// meanwhile; if something else does, one more try.
int create_temp_file() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (unlink(CHECKPOINT_TEMP_FILE) != 0 && errno != ENOENT) {
            return -1;
        }
        const int fd =
            open(CHECKPOINT_TEMP_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// The checkpoint's bytes: start, best, and the tally's line and the families' lines if any.
std::string checkpoint_text(uint64_t start, int32_t best, const std::optional<Tally>& tally) {
    std::string text;
    // Appended piece by piece (g++ 12 warns falsely about "a" + b chains).
    const auto put = [&text](const char* separator, const std::string& value) {
        text.append(separator);
        text.append(value);
    };
    put("", std::to_string(start));
    put("\r\n", std::to_string(best));
    if (!tally) {
        return text;
    }
    put("\r\n", std::to_string(tally->origin));
    put(" ", std::to_string(tally->count));
    put(" ", std::to_string(tally->sum));
    if (!tally->logged) {
        return text;
    }
    put(" ", std::to_string(tally->logged->records));
    put(" ", std::to_string(tally->logged->digest));
    for (int family = 0; family < FAMILY_COUNT; ++family) {
        const std::optional<FamilyState>& state = tally->families[family];
        if (!state) {
            continue;
        }
        put("\r\n", FAMILY_NAMES[family]);
        if (family == PAIRWISE) {
            put(" ", state->front ? "front" : "chain");
        } else {
            put(" ", std::to_string(state->best));
        }
        put(" ", std::to_string(state->logged.records));
        put(" ", std::to_string(state->logged.digest));
        for (const Pair& pair : family == PAIRWISE ? state->pairs : std::vector<Pair>{}) {
            put(" ", std::to_string(pair.g1));
            put(",", std::to_string(pair.g2));
        }
    }
    return text;
}

// The first half of replacing the checkpoint: its new content, synced, in the temp file.
bool write_temp_file(uint64_t start, int32_t best, const std::optional<Tally>& tally) {
    const std::string text = checkpoint_text(start, best, tally);
    const int fd = create_temp_file();
    if (const int error = fd < 0 ? errno : write_synced(fd, text.c_str())) {
        report("write", CHECKPOINT_TEMP_FILE, error);
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    return true;
}

// The second half: the temp file renamed over the checkpoint, and the rename made durable.
bool move_temp_file_into_place() {
    if (rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) {
        report("replace", CHECKPOINT_FILE, errno);
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    sync_directory();
    return true;
}

// Whether `tail` can be the beginning of a line of log `log`, cut short: its pattern's bytes and
// numbers as far as the tail goes (at least one digit of the first number), then perhaps the CR.
bool begins_a_line(std::string_view tail, int log) {
    size_t at = 0;
    for (const char* mark = LOG_FORMS[log].pattern; *mark != '\0' && at < tail.size(); ++mark) {
        if (*mark == '#' || *mark == '%') {
            const size_t first = at;
            while (at < tail.size() && tail[at] >= '0' && tail[at] <= '9') {
                ++at;
            }
            if (at == first || at - first > (*mark == '#' ? 20u : 10u)) {
                return false;
            }
        } else if (tail[at++] != *mark) {
            return false;
        }
    }
    if (at < tail.size() && tail[at] == '\r') {
        ++at;
    }
    return at == tail.size();
}

// The longest line of log `log`: its bytes, 20 or 10 digits a number, CR LF. Reading as many
// bytes from the log's end sees a whole line break before any tail that can begin a line.
size_t longest_line(int log) {
    size_t size = 2;
    for (const char* mark = LOG_FORMS[log].pattern; *mark != '\0'; ++mark) {
        size += *mark == '#' ? 20 : *mark == '%' ? 10 : 1;
    }
    return size;
}
constexpr size_t LONGEST_LINE = 100;  // of any log

// Whether `tail`, the beginning of a line at the end of log `log`, is a whole line as the program
// writes it, which the checkpoint has passed: the line was synced whole before the checkpoint
// moved past its record, so only its line break was lost since, and the resumed run will not
// write it again.
//
// out3.txt: the checkpoint is at a later start, or at the record's own p and d. Without its CR
// the span may be cut short: at the record's own start only its own span shows the record
// passed, since a window's checkpoint at that start (with a smaller best) comes before the
// record. A family's log: the family's state covers the record (a best at least its value, a
// pair matching its gaps in both), which no checkpoint before the record does, as the record
// beat it; the line ends in its index, so a cut one shows no whole line.
bool passed_by(std::string_view tail, int log, const Checkpoint& checkpoint) {
    const bool has_cr = tail.back() == '\r';
    const std::string_view line = tail.substr(0, tail.size() - (has_cr ? 1 : 0));
    uint64_t numbers[5] = {};
    size_t at = 0;
    int next = 0;
    for (const char* mark = LOG_FORMS[log].pattern; *mark != '\0'; ++mark) {
        if (*mark != '#' && *mark != '%') {
            ++at;
        } else if (!take_number(line, at, *mark == '#' ? UINT64_MAX : INT32_MAX, numbers[next++])) {
            return false;
        }
    }
    if (at != line.size() || format_line(log, numbers) != std::string(line) + "\r\n") {
        return false;  // numbers out of range, or leading zeros
    }
    if (log == SPAN_LOG) {
        const uint64_t p = numbers[0];
        const auto d = static_cast<int32_t>(numbers[1]);
        return checkpoint.start > p ||
               (checkpoint.start == p && checkpoint.best >= d && (has_cr || checkpoint.best == d));
    }
    const Family family = static_cast<Family>(log - 1);
    const std::optional<FamilyState>& state =
        checkpoint.tally ? checkpoint.tally->families[family] : std::nullopt;
    if (!state) {
        return false;
    }
    if (family == PAIRWISE) {
        return dominated(state->pairs,
                         {static_cast<int32_t>(numbers[1]), static_cast<int32_t>(numbers[2])});
    }
    return state->best >= static_cast<int32_t>(numbers[1]);
}

// A log while it is a FIFO, kept open for the rest of the run: its reader would see an end at
// every close, and the next line would find it gone. -1 while the log is opened for each line.
int kept_logs[1 + FAMILY_COUNT] = {-1, -1, -1, -1, -1};

void print_link_to_nothing(const char* what, const char* name) {
    std::fprintf(stderr, "cannot %s \"%s\": a symbolic link to nothing\r\n", what, name);
}

// After `name` could not be opened or looked at, for `error`: true when it is simply missing.
// Otherwise false, after one line: it cannot be read, or it is a symbolic link to nothing, which
// is no missing file (going on without it, or creating its target, would lose what it stood for;
// `what` says which).
bool is_missing(const char* name, int error, const char* what) {
    struct stat link {};
    if (error != ENOENT) {
        report("read", name, error);
    } else if (lstat(name, &link) == 0) {
        print_link_to_nothing(what, name);
    } else {
        return true;
    }
    return false;
}

void print_same_file(int log, const char* other_name) {
    std::fprintf(stderr, "cannot append to \"%s\": the same file as \"%s\"\r\n",
                 LOG_FORMS[log].name, other_name);
}

// The name of the checkpoint (or, for a family's log, of another log) that leads to the same file
// as log `log` (by a link or a second name), or nullptr. Lines written there would be replaced by
// the next save, or renamed away with it, or mixed with another log's.
const char* other_name_of(int log, const struct stat& info) {
    std::vector<const char*> names{CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE};
    for (int other = 0; log != SPAN_LOG && other <= FAMILY_COUNT; ++other) {
        if (other != log) {
            names.push_back(LOG_FORMS[other].name);
        }
    }
    for (const char* name : names) {
        struct stat other {};
        if (stat(name, &other) == 0 && other.st_dev == info.st_dev && other.st_ino == info.st_ino) {
            return name;
        }
    }
    return nullptr;
}

// Opens log `log` to append to, never creating a file through a symbolic link: an existing file
// is opened as it is (a link to one followed), a missing one is created exclusively, which
// refuses a link to nothing. A FIFO is kept open in `kept_logs`. Returns the descriptor, or -1
// once it has said why; `created` tells whether this call made the file.
int open_for_append(int log, bool& created) {
    const char* const name = LOG_FORMS[log].name;
    // Not blocking: a FIFO with no reader is refused (ENXIO), not waited on.
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    int fd = open(name, flags);
    created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = open(name, flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    struct stat info {};
    // Writes block again, so that a FIFO whose reader lags holds the line up rather than refuse.
    int error = fd < 0 || fstat(fd, &info) != 0 || fcntl(fd, F_SETFL, O_APPEND) != 0 ? errno : 0;
    const char* other_name =
        error == 0 && S_ISREG(info.st_mode) ? other_name_of(log, info) : nullptr;
    if (error == 0 && other_name == nullptr) {
        if (S_ISFIFO(info.st_mode)) {
            kept_logs[log] = fd;
        }
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (created) {
        unlink(name);
    }
    if (other_name != nullptr) {
        print_same_file(log, other_name);
    } else if (error == EEXIST) {
        print_link_to_nothing("append to", name);  // nothing to open, yet the name is taken
    } else {
        report("append to", name, error);
    }
    return -1;
}

// Readies log `log` for the run's appends (see open_log).
bool open_any_log(const Checkpoint& checkpoint, int log) {
    const char* const name = LOG_FORMS[log].name;
    struct stat info {};
    if (stat(name, &info) != 0) {
        return is_missing(name, errno, "append to");  // the first append creates it
    }
    if (S_ISFIFO(info.st_mode)) {
        bool created = false;
        return open_for_append(log, created) >= 0;  // kept open: one with no reader is refused now
    }
    if (!S_ISREG(info.st_mode)) {
        return true;  // a device takes the lines as they come; anything else the append refuses
    }
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char end[LONGEST_LINE];
    const size_t longest = longest_line(log);
    ssize_t got = 0;
    int error = fd < 0 || fstat(fd, &info) != 0 ? errno : 0;
    const char* other_name = error == 0 ? other_name_of(log, info) : nullptr;
    if (error == 0 && other_name == nullptr && info.st_size > 0) {
        const off_t from = std::max<off_t>(0, info.st_size - static_cast<off_t>(longest));
        got = pread(fd, end, longest, from);
        error = got < 0 ? errno : 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    // Appending to a log whose end is unknown could put a line onto an unfinished one.
    if (error != 0) {
        report("read", name, error);
        return false;
    }
    if (other_name != nullptr) {
        print_same_file(log, other_name);
        return false;
    }
    // The bytes after the last line break; too long to begin a line if none was seen before them
    // and the file goes on.
    const std::string_view seen(end, got > 0 ? static_cast<size_t>(got) : 0);
    const size_t line_break = seen.rfind('\n');
    const std::string_view tail = seen.substr(line_break == seen.npos ? 0 : line_break + 1);
    if (tail.empty() || !begins_a_line(tail, log)) {
        return true;
    }
    if (passed_by(tail, log, checkpoint)) {
        const int out = open(name, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        const char* ending = tail.back() == '\r' ? "\n" : "\r\n";
        if (const int failed = out < 0 ? errno : write_synced(out, ending)) {
            report("complete the last line of", name, failed);
            return false;
        }
        return true;
    }
    const int out = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    error = out < 0 ? errno : 0;
    if (error == 0 &&
        (ftruncate(out, info.st_size - static_cast<off_t>(tail.size())) != 0 || fsync(out) != 0)) {
        error = errno;
    }
    if (out >= 0) {
        close(out);
    }
    if (error != 0) {
        report("cut the unfinished last line of", name, error);
        return false;
    }
    return true;
}

// Appends `line` to log `log`, creating it if missing (never through a link). A regular file or a
// device is opened for each line, a FIFO once for the run.
bool append_line(int log, const std::string& line) {
    bool created = false;
    const int fd = kept_logs[log] >= 0 ? kept_logs[log] : open_for_append(log, created);
    if (fd < 0) {
        return false;
    }
    const char* const name = LOG_FORMS[log].name;
    if (const int error =
            fd == kept_logs[log] ? write_all(fd, line.c_str()) : write_synced(fd, line.c_str())) {
        report("append to", name, error);
        if (created) {
            unlink(name);  // cut back to nothing: no empty log where there was none
        }
        return false;
    }
    // A new log's name must be durable before the checkpoint's rename can be.
    if (created) {
        sync_directory();
    }
    return true;
}

// A record's writes, in the order that loses nothing (see save_record).
bool save_line(uint64_t start, int32_t best, const std::optional<Tally>& tally, int log,
               const std::string& line) {
    if (!write_temp_file(start, best, tally)) {
        return false;
    }
    if (!append_line(log, line)) {
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    return move_temp_file_into_place();
}

std::string span_line(uint64_t p, int32_t d) {
    const uint64_t numbers[2] = {p, static_cast<uint64_t>(static_cast<uint32_t>(d))};
    return format_line(SPAN_LOG, numbers);
}

}  // namespace

bool open_log(const Checkpoint& checkpoint) {
    return open_any_log(checkpoint, SPAN_LOG);
}

bool open_family_log(const Checkpoint& checkpoint, Family family) {
    return open_any_log(checkpoint, log_of(family));
}

bool holds_a_line(Family family, bool& holds) {
    const char* const name = FAMILY_FILES[family];
    holds = false;
    struct stat info {};
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) {
        return true;  // missing, or what open_family_log and the append make of it
    }
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report("read", name, errno);
        return false;
    }
    char chunk[4096];
    ssize_t got = 0;
    while (!holds && (got = read(fd, chunk, sizeof chunk)) > 0) {
        holds = std::memchr(chunk, '\n', static_cast<size_t>(got)) != nullptr;
    }
    const int error = errno;
    close(fd);
    if (got < 0) {
        report("read", name, error);
        return false;
    }
    return true;
}

bool lock_directory() {
    // The directory itself rather than a lock file: nothing to create (a read-only directory is
    // refused later, at its first write, with the file's own message), nothing left in the
    // listing, nothing that can be deleted by hand while a search runs. The descriptor stays
    // open, so the lock lasts until the process ends. It is closed on exec: the program starts
    // no other, and one that it did start must not hold the directory after the search ends.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        report("lock", ".", errno);
        return false;
    }
    if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(dir);
        if (error == EWOULDBLOCK) {
            std::fprintf(stderr, "another search is running in this directory\r\n");
        } else {
            report("lock", ".", error);
        }
        return false;
    }
    return true;
}

bool load_checkpoint(Checkpoint& checkpoint) {
    // Not blocking: a FIFO in the checkpoint's place is refused below rather than waited on.
    const int fd = open(CHECKPOINT_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Missing: nothing saved yet. Starting over from the caller's values where a link stands
        // would log every record again.
        return is_missing(CHECKPOINT_FILE, errno, "read");
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        report("read", CHECKPOINT_FILE, errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "cannot read \"%s\": not a regular file\r\n", CHECKPOINT_FILE);
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        report("read", CHECKPOINT_FILE, errno);
        close(fd);
        return false;
    }
    Checkpoint read = checkpoint;
    bool negative = false;
    uint64_t magnitude = 0;
    errno = 0;
    if (read_number(file, negative, magnitude)) {
        // Unsigned negation is the wrap modulo 2^64 that "-5" asks for.
        read.start = negative ? 0 - magnitude : magnitude;
        if (read_number(file, negative, magnitude) &&
            magnitude <= (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
            const auto best = static_cast<int64_t>(magnitude);
            read.best = static_cast<int32_t>(negative ? -best : best);
            read.tally = read_tally(file);
        }
    }
    // Lenient about what the file holds, not about failing to read it.
    const bool failed = std::ferror(file) != 0;
    const int error = errno != 0 ? errno : EIO;
    std::fclose(file);
    if (failed) {
        report("read", CHECKPOINT_FILE, error);
        return false;
    }
    checkpoint = read;
    return true;
}

bool save_checkpoint(uint64_t start, int32_t best, const std::optional<Tally>& tally) {
    return write_temp_file(start, best, tally) && move_temp_file_into_place();
}

void add_logged_line(LoggedRecords& logged, std::string_view line) {
    ++logged.records;
    logged.digest = fnv1a(logged.digest, line);
}

void add_logged_record(LoggedRecords& logged, uint64_t p, int32_t d) {
    add_logged_line(logged, span_line(p, d));
}

bool append_record(uint64_t p, int32_t d) {
    return append_line(SPAN_LOG, span_line(p, d));
}

bool save_record(uint64_t p, int32_t d, const std::optional<Tally>& tally) {
    return save_line(p, d, tally, SPAN_LOG, span_line(p, d));
}

std::string family_line(const FamilyRecord& record) {
    uint64_t numbers[5] = {};
    family_numbers(record, numbers);
    return format_line(log_of(record.family), numbers);
}

bool save_family_record(const Checkpoint& at, const FamilyRecord& record) {
    return save_line(at.start, at.best, at.tally, log_of(record.family), family_line(record));
}

bool dominated(const std::vector<Pair>& pairs, Pair pair) {
    return std::any_of(pairs.begin(), pairs.end(), [pair](const Pair& other) {
        return other.g1 >= pair.g1 && other.g2 >= pair.g2;
    });
}

void add_to_front(std::vector<Pair>& front, Pair pair) {
    std::erase_if(front,
                  [pair](const Pair& other) { return pair.g1 >= other.g1 && pair.g2 >= other.g2; });
    front.push_back(pair);
}
