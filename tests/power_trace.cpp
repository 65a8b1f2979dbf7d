// Records what a program does to the files of its working directory, for the power-loss test.
// Loaded with LD_PRELOAD, it passes every call on to the C library unchanged (same arguments,
// same result, same errno) and, when the environment names a trace file in POWER_TRACE, appends
// one line per successful operation on an entry of the directory the program started in, or on
// that directory itself:
//
//   open <fd> <flags> <name>      a file or "." (the directory), flags as passed, in decimal
//   write <fd> <offset> <hex>     the bytes that landed at that offset
//   truncate <fd> <length>
//   fsync <fd>  fdatasync <fd>  close <fd>
//   rename <from> <to>  unlink <name>
//
// Names are bare entry names with bytes outside '!'..'~' and '%' written as %XX. Calls on other
// files (the console, the trace itself) are not recorded. An operation it cannot follow (a file
// descriptor too large to track, a rename across the directory's edge) is recorded as
// "unknown ..." so that the test fails rather than trust a trace with a hole in it.
//
// One mutex covers each recorded call together with its trace line, so that the trace keeps the
// order of the calls when several threads write files at once.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_TRACKED_FD = 4096;
// The trace's own descriptor is moved up here, out of the way of the program's own numbers.
constexpr int TRACE_FD_FLOOR = 900;

pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
int trace_fd = -1;
char work_dir[PATH_MAX];
size_t work_dir_size = 0;
bool tracked[MAX_TRACKED_FD];      // the descriptor refers to an entry of the directory
bool tracked_dir[MAX_TRACKED_FD];  // ... and that entry is the directory itself

template <typename Function>
Function real_function(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The C library's own function of the same name, looked up once.
#define REAL(name, type) static const auto real_##name = real_function<type>(#name)

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
using CreatFunction = int (*)(const char*, mode_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFunction = ssize_t (*)(int, const iovec*, int);
using FtruncateFunction = int (*)(int, off_t);
using FdFunction = int (*)(int);
using RenameFunction = int (*)(const char*, const char*);
using RenameatFunction = int (*)(int, const char*, int, const char*);
using Renameat2Function = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkFunction = int (*)(const char*);
using UnlinkatFunction = int (*)(int, const char*, int);
using LseekFunction = off_t (*)(int, off_t, int);
using FcntlFunction = int (*)(int, int, ...);

void write_trace(const char* text, size_t size) {
    REAL(write, WriteFunction);
    while (size > 0) {
        const ssize_t n = real_write(trace_fd, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// One trace line: `head`, then the bytes of `data` in hex when there are any, then a line break.
void record(const char* head, const void* data = nullptr, size_t size = 0) {
    const size_t head_size = std::strlen(head);
    char small[512];
    const size_t needed = head_size + 2 * size + 2;
    char* line = needed <= sizeof small ? small : static_cast<char*>(std::malloc(needed));
    if (line == nullptr) {
        write_trace("unknown out of memory\n", 22);
        return;
    }
    std::memcpy(line, head, head_size);
    size_t at = head_size;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        line[at++] = "0123456789abcdef"[bytes[i] >> 4];
        line[at++] = "0123456789abcdef"[bytes[i] & 15];
    }
    line[at++] = '\n';
    write_trace(line, at);
    if (line != small) {
        std::free(line);
    }
}

void escape_name(const char* name, char* out, size_t out_size) {
    size_t at = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name);
         *c != 0 && at + 4 < out_size; ++c) {
        if (*c <= ' ' || *c > '~' || *c == '%') {
            std::snprintf(out + at, 4, "%%%02X", *c);
            at += 3;
        } else {
            out[at++] = static_cast<char>(*c);
        }
    }
    out[at] = 0;
}

bool is_tracked(int fd) {
    return fd >= 0 && fd < MAX_TRACKED_FD && tracked[fd];
}

// The entry of the working directory that `path`, relative to `dirfd`, names: its bare name,
// "." for the directory itself, or nullptr for anything else (another directory, a
// subdirectory's entry). Called with the lock held.
const char* entry_name(int dirfd, const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* rest = path;
    if (path[0] == '/') {
        if (std::strncmp(path, work_dir, work_dir_size) != 0 ||
            (path[work_dir_size] != '/' && path[work_dir_size] != 0)) {
            return nullptr;
        }
        rest = path + work_dir_size;
    } else if (dirfd != AT_FDCWD && !(is_tracked(dirfd) && tracked_dir[dirfd])) {
        return nullptr;
    }
    for (;;) {
        if (rest[0] == '/') {
            ++rest;
        } else if (rest[0] == '.' && rest[1] == '/') {
            rest += 2;
        } else {
            break;
        }
    }
    if (rest[0] == 0 || std::strcmp(rest, ".") == 0) {
        return ".";
    }
    return std::strchr(rest, '/') == nullptr ? rest : nullptr;
}

struct Locked {
    Locked() { pthread_mutex_lock(&trace_lock); }
    ~Locked() { pthread_mutex_unlock(&trace_lock); }
};

// Runs `call`, an open of `path` relative to `dirfd`, and records it if it opened an entry of
// the directory. Any descriptor it returns for something else is no longer tracked, whatever
// it referred to before (a close this library did not see).
template <typename Call>
int traced_open(int dirfd, const char* path, int flags, Call call) {
    if (trace_fd < 0) {
        return call();
    }
    Locked locked;
    const char* name = entry_name(dirfd, path);
    const int fd = call();
    const int error = errno;
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        tracked[fd] = name != nullptr;
        tracked_dir[fd] = name != nullptr && std::strcmp(name, ".") == 0;
    }
    if (fd >= 0 && name != nullptr) {
        char escaped[3 * NAME_MAX + 8];
        escape_name(name, escaped, sizeof escaped);
        char head[sizeof escaped + 64];
        std::snprintf(head, sizeof head, "%s %d %d %s", fd < MAX_TRACKED_FD ? "open" : "unknown",
                      fd, flags, escaped);
        record(head);
    }
    errno = error;
    return fd;
}

// Runs `call`, a write to `fd`, telling it whether to record what landed.
template <typename Call>
ssize_t traced_write(int fd, Call call) {
    if (trace_fd < 0) {
        return call(false);
    }
    Locked locked;
    return call(is_tracked(fd));
}

void record_write(int fd, off_t offset, const void* data, size_t size) {
    char head[64];
    std::snprintf(head, sizeof head, "write %d %lld ", fd, static_cast<long long>(offset));
    record(head, data, size);
}

// Runs `call`, an operation on the descriptor alone, and records it as `what`.
template <typename Call>
int traced_fd_call(int fd, const char* what, Call call) {
    if (trace_fd < 0) {
        return call();
    }
    Locked locked;
    if (!is_tracked(fd)) {
        return call();
    }
    const int result = call();
    const int error = errno;
    // A close that fails has released the descriptor all the same.
    const bool closing = std::strcmp(what, "close") == 0;
    if (result == 0 || closing) {
        char head[64];
        std::snprintf(head, sizeof head, "%s %d", what, fd);
        record(head);
    }
    if (closing) {
        tracked[fd] = false;
        tracked_dir[fd] = false;
    }
    errno = error;
    return result;
}

// Runs `call`, a rename from (`from_dir`, `from`) to (`to_dir`, `to`), and records it when it
// touched the directory.
template <typename Call>
int traced_rename(int from_dir, const char* from, int to_dir, const char* to, Call call) {
    if (trace_fd < 0) {
        return call();
    }
    Locked locked;
    const char* from_name = entry_name(from_dir, from);
    const char* to_name = entry_name(to_dir, to);
    const int result = call();
    const int error = errno;
    if (result == 0 && (from_name != nullptr || to_name != nullptr)) {
        char from_escaped[3 * NAME_MAX + 8];
        char to_escaped[3 * NAME_MAX + 8];
        escape_name(from_name != nullptr ? from_name : "?", from_escaped, sizeof from_escaped);
        escape_name(to_name != nullptr ? to_name : "?", to_escaped, sizeof to_escaped);
        char head[sizeof from_escaped + sizeof to_escaped + 32];
        std::snprintf(head, sizeof head, "%s %s %s",
                      from_name != nullptr && to_name != nullptr ? "rename" : "unknown rename",
                      from_escaped, to_escaped);
        record(head);
    }
    errno = error;
    return result;
}

template <typename Call>
int traced_unlink(int dirfd, const char* path, Call call) {
    if (trace_fd < 0) {
        return call();
    }
    Locked locked;
    const char* name = entry_name(dirfd, path);
    const int result = call();
    const int error = errno;
    if (result == 0 && name != nullptr) {
        char escaped[3 * NAME_MAX + 8];
        escape_name(name, escaped, sizeof escaped);
        char head[sizeof escaped + 16];
        std::snprintf(head, sizeof head, "unlink %s", escaped);
        record(head);
    }
    errno = error;
    return result;
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

__attribute__((constructor)) void start_tracing() {
    const char* trace_path = std::getenv("POWER_TRACE");
    if (trace_path == nullptr || getcwd(work_dir, sizeof work_dir) == nullptr) {
        return;
    }
    work_dir_size = std::strlen(work_dir);
    REAL(open, OpenFunction);
    REAL(fcntl, FcntlFunction);
    REAL(close, FdFunction);
    const int fd = real_open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    trace_fd = real_fcntl(fd, F_DUPFD_CLOEXEC, TRACE_FD_FLOOR);
    if (trace_fd < 0) {
        trace_fd = fd;
    } else {
        real_close(fd);
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    REAL(open, OpenFunction);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    REAL(open64, OpenFunction);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open64(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    REAL(openat, OpenatFunction);
    return traced_open(dirfd, path, flags, [&] { return real_openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    REAL(openat64, OpenatFunction);
    return traced_open(dirfd, path, flags, [&] { return real_openat64(dirfd, path, flags, mode); });
}

// The checked forms that a fortified build calls for an open without a mode.
int __open_2(const char* path, int flags) {
    REAL(open, OpenFunction);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open(path, flags); });
}

int __open64_2(const char* path, int flags) {
    REAL(open64, OpenFunction);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open64(path, flags); });
}

int __openat_2(int dirfd, const char* path, int flags) {
    REAL(openat, OpenatFunction);
    return traced_open(dirfd, path, flags, [&] { return real_openat(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
    REAL(openat64, OpenatFunction);
    return traced_open(dirfd, path, flags, [&] { return real_openat64(dirfd, path, flags); });
}

int creat(const char* path, mode_t mode) {
    REAL(creat, CreatFunction);
    return traced_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                       [&] { return real_creat(path, mode); });
}

int creat64(const char* path, mode_t mode) {
    REAL(creat64, CreatFunction);
    return traced_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                       [&] { return real_creat64(path, mode); });
}

// Where a write at the file's position began: the position it left, less what it wrote.
off_t start_of_write(int fd, ssize_t written) {
    REAL(lseek, LseekFunction);
    return real_lseek(fd, 0, SEEK_CUR) - written;
}

ssize_t write(int fd, const void* data, size_t size) {
    REAL(write, WriteFunction);
    return traced_write(fd, [&](bool recording) {
        const ssize_t written = real_write(fd, data, size);
        if (written > 0 && recording) {
            const int error = errno;
            record_write(fd, start_of_write(fd, written), data, static_cast<size_t>(written));
            errno = error;
        }
        return written;
    });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    REAL(pwrite, PwriteFunction);
    return traced_write(fd, [&](bool recording) {
        const ssize_t written = real_pwrite(fd, data, size, offset);
        if (written > 0 && recording) {
            const int error = errno;
            record_write(fd, offset, data, static_cast<size_t>(written));
            errno = error;
        }
        return written;
    });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    return pwrite(fd, data, size, offset);
}

ssize_t writev(int fd, const iovec* parts, int count) {
    REAL(writev, WritevFunction);
    return traced_write(fd, [&](bool recording) {
        const ssize_t written = real_writev(fd, parts, count);
        if (written > 0 && recording) {
            const int error = errno;
            // The parts are recorded as the one write they were, as far as it went.
            const auto total = static_cast<size_t>(written);
            char* joined = static_cast<char*>(std::malloc(total));
            if (joined == nullptr) {
                write_trace("unknown out of memory\n", 22);
            } else {
                size_t at = 0;
                for (int i = 0; i < count && at < total; ++i) {
                    const size_t part =
                        parts[i].iov_len < total - at ? parts[i].iov_len : total - at;
                    std::memcpy(joined + at, parts[i].iov_base, part);
                    at += part;
                }
                record_write(fd, start_of_write(fd, written), joined, total);
                std::free(joined);
            }
            errno = error;
        }
        return written;
    });
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate, FtruncateFunction);
    if (trace_fd < 0) {
        return real_ftruncate(fd, length);
    }
    Locked locked;
    const int result = real_ftruncate(fd, length);
    const int error = errno;
    if (result == 0 && is_tracked(fd)) {
        char head[64];
        std::snprintf(head, sizeof head, "truncate %d %lld", fd, static_cast<long long>(length));
        record(head);
    }
    errno = error;
    return result;
}

int ftruncate64(int fd, off64_t length) {
    return ftruncate(fd, length);
}

int fsync(int fd) {
    REAL(fsync, FdFunction);
    return traced_fd_call(fd, "fsync", [&] { return real_fsync(fd); });
}

int fdatasync(int fd) {
    REAL(fdatasync, FdFunction);
    return traced_fd_call(fd, "fdatasync", [&] { return real_fdatasync(fd); });
}

int close(int fd) {
    REAL(close, FdFunction);
    return traced_fd_call(fd, "close", [&] { return real_close(fd); });
}

int rename(const char* from, const char* to) {
    REAL(rename, RenameFunction);
    return traced_rename(AT_FDCWD, from, AT_FDCWD, to, [&] { return real_rename(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    REAL(renameat, RenameatFunction);
    return traced_rename(from_dir, from, to_dir, to,
                         [&] { return real_renameat(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    REAL(renameat2, Renameat2Function);
    if ((flags & RENAME_EXCHANGE) != 0) {
        // Two names swapped: not a change the test's model follows.
        return traced_rename(from_dir, from, -1, nullptr,
                             [&] { return real_renameat2(from_dir, from, to_dir, to, flags); });
    }
    return traced_rename(from_dir, from, to_dir, to,
                         [&] { return real_renameat2(from_dir, from, to_dir, to, flags); });
}

int unlink(const char* path) {
    REAL(unlink, UnlinkFunction);
    return traced_unlink(AT_FDCWD, path, [&] { return real_unlink(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat, UnlinkatFunction);
    return traced_unlink(dirfd, path, [&] { return real_unlinkat(dirfd, path, flags); });
}

}  // extern "C"
