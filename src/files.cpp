#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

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

// Opens `name` with `flags`, writes `text`, syncs it to disk and closes it: returns 0 once the
// text is durable, else the errno of the step that failed. An append that fails midway is cut
// back to the old length, so the file never keeps a partial line.
int write_synced(const char* name, int flags, const char* text) {
    const int fd = open(name, flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    struct stat before {};
    const bool sized = fstat(fd, &before) == 0;
    int error = write_all(fd, text);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (error != 0 && sized && (flags & O_APPEND) != 0 && ftruncate(fd, before.st_size) != 0) {
        // Nothing more can be done here; the error that caused it is the one to report.
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace

void load_checkpoint(Checkpoint& checkpoint) {
    FILE* file = std::fopen(CHECKPOINT_FILE, "r");
    if (file == nullptr) {
        return;
    }
    bool negative = false;
    uint64_t magnitude = 0;
    if (read_number(file, negative, magnitude)) {
        // Unsigned negation is the wrap modulo 2^64 that "-5" asks for.
        checkpoint.start = negative ? 0 - magnitude : magnitude;
        if (read_number(file, negative, magnitude) &&
            magnitude <= (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
            const auto best = static_cast<int64_t>(magnitude);
            checkpoint.best = static_cast<int32_t>(negative ? -best : best);
        }
    }
    std::fclose(file);
}

bool save_checkpoint(uint64_t start, int32_t best) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 "\r\n%" PRId32, start, best);
    if (const int error = write_synced(CHECKPOINT_TEMP_FILE, O_CREAT | O_TRUNC, text)) {
        report("write", CHECKPOINT_TEMP_FILE, error);
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    if (rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) {
        report("replace", CHECKPOINT_FILE, errno);
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    // Make the rename itself durable. Where the directory cannot be synced, a power cut may at
    // worst bring back the previous checkpoint, which a resumed run handles like any other.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool append_record(uint64_t p, int32_t d) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "\r\n", p, d);
    if (const int error = write_synced(RECORD_FILE, O_CREAT | O_APPEND, line)) {
        report("append to", RECORD_FILE, error);
        return false;
    }
    return true;
}

bool save_record(uint64_t p, int32_t d) {
    return append_record(p, d) && save_checkpoint(p, d);
}
