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

// The tally's line after `best`, exactly as written: CR LF, then origin, count and sum, and
// records and digest where the log is known, in decimal, one space apart, and the end of the
// file. Anything else (the first program's checkpoint ends at `best`) is no tally, and the count
// starts anew.
std::optional<Tally> read_tally(FILE* file) {
    uint64_t values[5] = {};
    if (getc(file) != '\r' || getc(file) != '\n') {
        return std::nullopt;
    }
    int read = 0;
    for (int c = ' '; c != EOF; ++read) {
        c = getc(file);
        if (read == 5 || c < '0' || c > '9') {
            return std::nullopt;
        }
        for (; c >= '0' && c <= '9'; c = getc(file)) {
            const auto digit = static_cast<uint64_t>(c - '0');
            if (values[read] > (UINT64_MAX - digit) / 10) {
                return std::nullopt;
            }
            values[read] = values[read] * 10 + digit;
        }
        if (c != ' ' && c != EOF) {
            return std::nullopt;
        }
    }
    if (read == 3) {
        return Tally{values[0], values[1], values[2]};
    }
    if (read == 5) {
        return Tally{values[0], values[1], values[2], LoggedRecords{values[3], values[4]}};
    }
    return std::nullopt;
}

// A record's log line, p, ":d=", d, CR LF, into `line`; its length.
size_t format_record_line(char (&line)[48], uint64_t p, int32_t d) {
    return static_cast<size_t>(
        std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "\r\n", p, d));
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

// The first half of replacing the checkpoint: its new content, synced, in the temp file.
bool write_temp_file(uint64_t start, int32_t best, const std::optional<Tally>& tally) {
    // The longest: 20 digits, CR LF, 11 characters, CR LF, five numbers of 20 digits and 4 spaces.
    char text[160];
    int used = std::snprintf(text, sizeof text, "%" PRIu64 "\r\n%" PRId32, start, best);
    if (tally) {
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                              "\r\n%" PRIu64 " %" PRIu64 " %" PRIu64, tally->origin, tally->count,
                              tally->sum);
    }
    if (tally && tally->logged) {
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), " %" PRIu64 " %" PRIu64,
                      tally->logged->records, tally->logged->digest);
    }
    const int fd = create_temp_file();
    if (const int error = fd < 0 ? errno : write_synced(fd, text)) {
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

// Whether `tail` can be the beginning of a record line, cut short: up to 20 digits, ":d=", up to
// 10 digits, CR.
bool begins_a_line(const char* tail, size_t size) {
    size_t at = 0;
    const auto digits = [&](size_t most) {
        const size_t first = at;
        while (at < size && tail[at] >= '0' && tail[at] <= '9') {
            ++at;
        }
        return at > first && at - first <= most;
    };
    if (!digits(20)) {
        return false;
    }
    for (const char c : {':', 'd', '='}) {
        if (at < size && tail[at++] != c) {
            return false;
        }
    }
    if (at < size && !digits(10)) {
        return false;
    }
    if (at < size && tail[at] == '\r') {
        ++at;
    }
    return at == size;
}

// The longest line: 20 digits, ":d=", a span of up to 10 digits, CR LF. Reading as many bytes
// from the log's end sees a whole line break before any tail that can begin a line.
constexpr size_t LONGEST_LINE = 35;

// Whether `tail`, the beginning of a line at the log's end, is a whole record, as the program
// writes it, that the checkpoint has passed: the line was synced whole before the checkpoint
// moved to a later start or to the record's own p and d, so only its line break was lost since,
// and the resumed run will not write it again. Without its CR the span may be cut short: at the
// record's own start only its own span shows the record passed, since a window's checkpoint at
// that start (with a smaller best) comes before the record.
bool passed_by(std::string_view tail, const Checkpoint& checkpoint) {
    const bool has_cr = tail.back() == '\r';
    const std::string_view line = tail.substr(0, tail.size() - (has_cr ? 1 : 0));
    const char* const end = line.data() + line.size();
    uint64_t p = 0;
    int32_t d = 0;
    const auto [after_p, p_error] = std::from_chars(line.data(), end, p);
    if (p_error != std::errc{} || end - after_p < 3 ||
        std::from_chars(after_p + 3, end, d).ec != std::errc{}) {
        return false;
    }
    char written[48];
    std::snprintf(written, sizeof written, "%" PRIu64 ":d=%" PRId32, p, d);
    if (line != written) {
        return false;  // numbers out of range, or leading zeros
    }
    return checkpoint.start > p ||
           (checkpoint.start == p && checkpoint.best >= d && (has_cr || checkpoint.best == d));
}

// The log while it is a FIFO, kept open for the rest of the run: its reader would see an end at
// every close, and the next line would find it gone. -1 while the log is opened for each line.
int kept_log = -1;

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

void print_same_file(const char* checkpoint_name) {
    std::fprintf(stderr, "cannot append to \"%s\": the same file as \"%s\"\r\n", RECORD_FILE,
                 checkpoint_name);
}

// The checkpoint's name that leads to the same file as `log` (by a link or a second name), or
// nullptr. Lines written there would be replaced by the next save, or renamed away with it.
const char* checkpoint_name_of(const struct stat& log) {
    for (const char* name : {CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE}) {
        struct stat other {};
        if (stat(name, &other) == 0 && other.st_dev == log.st_dev && other.st_ino == log.st_ino) {
            return name;
        }
    }
    return nullptr;
}

// Opens the log to append to, never creating a file through a symbolic link: an existing file is
// opened as it is (a link to one followed), a missing one is created exclusively, which refuses
// a link to nothing. A FIFO is kept open in `kept_log`. Returns the descriptor, or -1 once it has
// said why; `created` tells whether this call made the file.
int open_for_append(bool& created) {
    // Not blocking: a FIFO with no reader is refused (ENXIO), not waited on.
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    int fd = open(RECORD_FILE, flags);
    created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = open(RECORD_FILE, flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    struct stat info {};
    // Writes block again, so that a FIFO whose reader lags holds the line up rather than refuse.
    int error = fd < 0 || fstat(fd, &info) != 0 || fcntl(fd, F_SETFL, O_APPEND) != 0 ? errno : 0;
    const char* checkpoint_name =
        error == 0 && S_ISREG(info.st_mode) ? checkpoint_name_of(info) : nullptr;
    if (error == 0 && checkpoint_name == nullptr) {
        if (S_ISFIFO(info.st_mode)) {
            kept_log = fd;
        }
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (created) {
        unlink(RECORD_FILE);
    }
    if (checkpoint_name != nullptr) {
        print_same_file(checkpoint_name);
    } else if (error == EEXIST) {
        print_link_to_nothing("append to", RECORD_FILE);  // nothing to open, yet the name is taken
    } else {
        report("append to", RECORD_FILE, error);
    }
    return -1;
}

}  // namespace

bool open_log(const Checkpoint& checkpoint) {
    struct stat info {};
    if (stat(RECORD_FILE, &info) != 0) {
        return is_missing(RECORD_FILE, errno, "append to");  // the first append creates it
    }
    if (S_ISFIFO(info.st_mode)) {
        bool created = false;
        return open_for_append(created) >= 0;  // kept open: a FIFO with no reader is refused now
    }
    if (!S_ISREG(info.st_mode)) {
        return true;  // a device takes the lines as they come; anything else the append refuses
    }
    const int fd = open(RECORD_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char end[LONGEST_LINE];
    ssize_t got = 0;
    int error = fd < 0 || fstat(fd, &info) != 0 ? errno : 0;
    const char* checkpoint_name = error == 0 ? checkpoint_name_of(info) : nullptr;
    if (error == 0 && checkpoint_name == nullptr && info.st_size > 0) {
        const off_t from = std::max<off_t>(0, info.st_size - static_cast<off_t>(sizeof end));
        got = pread(fd, end, sizeof end, from);
        error = got < 0 ? errno : 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    // Appending to a log whose end is unknown could put a line onto an unfinished one.
    if (error != 0) {
        report("read", RECORD_FILE, error);
        return false;
    }
    if (checkpoint_name != nullptr) {
        print_same_file(checkpoint_name);
        return false;
    }
    // The bytes after the last line break; too long to begin a line if none was seen before them
    // and the file goes on.
    const std::string_view seen(end, got > 0 ? static_cast<size_t>(got) : 0);
    const size_t line_break = seen.rfind('\n');
    const std::string_view tail = seen.substr(line_break == seen.npos ? 0 : line_break + 1);
    if (tail.empty() || !begins_a_line(tail.data(), tail.size())) {
        return true;
    }
    if (passed_by(tail, checkpoint)) {
        const int out = open(RECORD_FILE, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        const char* ending = tail.back() == '\r' ? "\n" : "\r\n";
        if (const int failed = out < 0 ? errno : write_synced(out, ending)) {
            report("complete the last line of", RECORD_FILE, failed);
            return false;
        }
        return true;
    }
    const int out = open(RECORD_FILE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    error = out < 0 ? errno : 0;
    if (error == 0 &&
        (ftruncate(out, info.st_size - static_cast<off_t>(tail.size())) != 0 || fsync(out) != 0)) {
        error = errno;
    }
    if (out >= 0) {
        close(out);
    }
    if (error != 0) {
        report("cut the unfinished last line of", RECORD_FILE, error);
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

void add_logged_record(LoggedRecords& logged, uint64_t p, int32_t d) {
    char line[48];
    const size_t size = format_record_line(line, p, d);
    ++logged.records;
    logged.digest = fnv1a(logged.digest, std::string_view(line, size));
}

bool append_record(uint64_t p, int32_t d) {
    char line[48];
    format_record_line(line, p, d);
    bool created = false;
    const int fd = kept_log >= 0 ? kept_log : open_for_append(created);
    if (fd < 0) {
        return false;
    }
    if (const int error = fd == kept_log ? write_all(fd, line) : write_synced(fd, line)) {
        report("append to", RECORD_FILE, error);
        if (created) {
            unlink(RECORD_FILE);  // cut back to nothing: no empty log where there was none
        }
        return false;
    }
    // A new log's name must be durable before the checkpoint's rename can be.
    if (created) {
        sync_directory();
    }
    return true;
}

bool save_record(uint64_t p, int32_t d, const std::optional<Tally>& tally) {
    if (!write_temp_file(p, d, tally)) {
        return false;
    }
    if (!append_record(p, d)) {
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    return move_temp_file_into_place();
}
