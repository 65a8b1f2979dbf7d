// The checkpoint "start3.txt" and the record log "out3.txt", both in the current directory.
//
// What is on disk at every moment:
//
//   start3.txt  start in decimal, CR LF, best in decimal (a minus sign only if negative), and
//               nothing after it. It is only ever replaced whole: the new content goes to
//               "start3.txt.tmp", is synced to disk, then renamed over "start3.txt", so a reader
//               (or a run resumed after a crash or a power cut) sees the old or the new checkpoint,
//               never a half-written one.
//   out3.txt    one line per record: p, ":d=", d, CR LF. Lines are only appended, each synced to
//               disk before the checkpoint moves past its record, and never rewritten or read.
//
// The two writers return false after printing one line on standard error that names the file
// and the system's reason; the caller then stops so that nothing moves past a lost write.
#ifndef FILES_HPP
#define FILES_HPP

#include <cstdint>

inline constexpr const char* CHECKPOINT_FILE = "start3.txt";
inline constexpr const char* CHECKPOINT_TEMP_FILE = "start3.txt.tmp";
inline constexpr const char* RECORD_FILE = "out3.txt";

// The resumable state.
struct Checkpoint {
    uint64_t start = 0;  // lower bound of the next window; a prime once anything was saved
    int32_t best = 0;    // the largest span of three consecutive primes found so far
};

// Reads "start3.txt" into `checkpoint`, as far as it can be read; a value that cannot be read
// keeps the value it had, and after a failed read nothing more is read. Each number is: white
// space (bytes 9 to 13 and 32), one optional "+" or "-", then decimal digits up to the first
// other byte. `start` takes 0 to 2^64 - 1, a minus sign negating it modulo 2^64 ("-5" is
// 2^64 - 5); `best` takes -2^31 to 2^31 - 1 and is never clamped. A missing file reads nothing.
void load_checkpoint(Checkpoint& checkpoint);

// Replaces "start3.txt" with `start`, CR LF, `best`.
bool save_checkpoint(uint64_t start, int32_t best);

// Appends the line p, ":d=", d, CR LF to "out3.txt", creating it if missing.
bool append_record(uint64_t p, int32_t d);

// A record's two writes, in the order that loses nothing: the log line is on disk before the
// checkpoint moves to the record's prime and span.
bool save_record(uint64_t p, int32_t d);

#endif
