// Makes a disk slow to sync, for parallel-bench's slow-disk figure: loaded with LD_PRELOAD, it
// makes every fsync and fdatasync wait SLOW_SYNC_MS milliseconds (40 when unset; a whole number
// from 0 to 10000, else 40) before it calls the C library's own, whose result and errno it
// returns unchanged. A seeking disk takes some milliseconds a sync, a network file system tens.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr long DEFAULT_DELAY_MS = 40;
constexpr long MAX_DELAY_MS = 10000;

using SyncFunction = int (*)(int);

long delay_ms() {
    static const long delay = [] {
        const char* text = std::getenv("SLOW_SYNC_MS");
        if (text == nullptr || *text == '\0') {
            return DEFAULT_DELAY_MS;
        }
        long value = 0;
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9' || value > MAX_DELAY_MS) {
                return DEFAULT_DELAY_MS;
            }
            value = value * 10 + (*c - '0');
        }
        return value <= MAX_DELAY_MS ? value : DEFAULT_DELAY_MS;
    }();
    return delay;
}

// The whole delay, also when a signal interrupts the sleep; errno as it was.
void wait_delay() {
    const int saved = errno;
    timespec left{delay_ms() / 1000, delay_ms() % 1000 * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

SyncFunction real_function(const char* name) {
    return reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const SyncFunction real_fsync = real_function("fsync");
    wait_delay();
    return real_fsync(fd);
}

extern "C" int fdatasync(int fd) {
    static const SyncFunction real_fdatasync = real_function("fdatasync");
    wait_delay();
    return real_fdatasync(fd);
}
