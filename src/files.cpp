#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The tally's line after `best`, exactly as written: CR LF, then origin, count and sum in
// decimal, one space apart, and the end of the file. Anything else (the first program's
// checkpoint ends at `best`) is no tally, and the count starts anew.
std::optional<Tally> read_tally(FILE* file) {
    uint64_t values[3] = {};
    if (getc(file) != '\r' || getc(file) != '\n') {
        return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
        int c = getc(file);
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        for (; c >= '0' && c <= '9'; c = getc(file)) {
            const auto digit = static_cast<uint64_t>(c - '0');
            if (values[i] > (UINT64_MAX - digit) / 10) {
                return std::nullopt;
            }
            values[i] = values[i] * 10 + digit;
        }
        if (c != (i < 2 ? ' ' : EOF)) {
            return std::nullopt;
        }
    }
    return Tally{values[0], values[1], values[2]};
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
// length, so the log never keeps a partial line. A FIFO or a device such as /dev/null takes the
// text but cannot be synced; there is nothing on disk to wait for, so that is no failure.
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
    char text[128];
    const int used = std::snprintf(text, sizeof text, "%" PRIu64 "\r\n%" PRId32, start, best);
    if (tally) {
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                      "\r\n%" PRIu64 " %" PRIu64 " %" PRIu64, tally->origin, tally->count,
                      tally->sum);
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

}  // namespace

bool cut_unfinished_line() {
    const int fd = open(RECORD_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return true;  // missing, or not to be read: the first append says what is wrong
    }
    struct stat info {};
    char end[LONGEST_LINE];
    ssize_t got = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        const off_t from = std::max<off_t>(0, info.st_size - static_cast<off_t>(sizeof end));
        got = pread(fd, end, sizeof end, from);
    }
    close(fd);
    // The bytes after the last line break; too long to begin a line if none was seen before them
    // and the file goes on.
    const std::string_view seen(end, got > 0 ? static_cast<size_t>(got) : 0);
    const size_t line_break = seen.rfind('\n');
    const std::string_view tail = seen.substr(line_break == seen.npos ? 0 : line_break + 1);
    if (tail.empty() || !begins_a_line(tail.data(), tail.size())) {
        return true;
    }
    const int out = open(RECORD_FILE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int error = out < 0 ? errno : 0;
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
    // open, unclosed on exec, so the lock lasts until the process ends.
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
        const int error = errno;
        struct stat link {};
        if (error != ENOENT) {
            report("read", CHECKPOINT_FILE, error);
        } else if (lstat(CHECKPOINT_FILE, &link) == 0) {
            // Starting over from the caller's values would log every record again.
            std::fprintf(stderr, "cannot read \"%s\": a symbolic link to nothing\r\n",
                         CHECKPOINT_FILE);
        } else {
            return true;  // missing: nothing saved yet
        }
        return false;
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

bool append_record(uint64_t p, int32_t d) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "\r\n", p, d);
    struct stat existing {};
    const bool creating = stat(RECORD_FILE, &existing) != 0;
    // Not blocking: a FIFO in the log's place with no reader is refused (ENXIO), not waited on.
    const int fd = open(RECORD_FILE, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    // Writes block again, so that a FIFO whose reader lags holds the line up rather than refuse.
    if (error == 0 && fcntl(fd, F_SETFL, O_APPEND) != 0) {
        error = errno;
        close(fd);
    }
    if (error == 0) {
        error = write_synced(fd, line);
    }
    if (error != 0) {
        report("append to", RECORD_FILE, error);
        if (creating && fd >= 0) {
            unlink(RECORD_FILE);  // cut back to nothing: no empty log where there was none
        }
        return false;
    }
    // A new log's name must be durable before the checkpoint's rename can be.
    if (creating) {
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
