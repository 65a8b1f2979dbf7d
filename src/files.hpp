// The checkpoint "start3.txt" and the record log "out3.txt", both in the current directory.
//
// What is on disk at every moment:
//
//   start3.txt  start in decimal, CR LF, best in decimal (a minus sign only if negative), and
//               nothing after it; or, written by the parallel program, a third line after another
//               CR LF: origin, count, sum, records and digest of its Tally in decimal, one space
//               between them (origin, count and sum alone where the records logged are not
//               known: resumed from a checkpoint that did not say). It is only ever replaced whole:
//               the new content goes to a new "start3.txt.tmp" (whatever was at that name is
//               removed first, never followed), is synced to disk, then renamed over "start3.txt",
//               so a reader (or a run resumed after a crash or a power cut) sees the old or the new
//               checkpoint, never a half-written one.
//   out3.txt    one line per record: p, ":d=", d, CR LF. Lines are only appended, each synced to
//               disk before the checkpoint moves past its record, and never rewritten; only the
//               unfinished end of a line that a power cut left is cut off at start-up, and a
//               line break lost after a record passed the checkpoint is put back. A FIFO (kept
//               open for the run) or a device such as /dev/null in its place takes the lines
//               unsynced. No file is ever created through a symbolic link there, and a log that
//               is the checkpoint or its temp file is refused.
//
// One search per directory: lock_directory holds an exclusive lock on the directory itself for
// the life of the process. Any other program that writes these files must take the same lock
// (flock on the directory, opened read-only); readers need none.
//
// Every function that returns false has printed one line on standard error that names the file
// and the system's reason; the caller then stops so that nothing moves past a lost write.
#ifndef FILES_HPP
#define FILES_HPP

#include <cstdint>
#include <optional>

inline constexpr const char* CHECKPOINT_FILE = "start3.txt";
inline constexpr const char* CHECKPOINT_TEMP_FILE = "start3.txt.tmp";
inline constexpr const char* RECORD_FILE = "out3.txt";

inline constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037u;
inline constexpr uint64_t FNV_PRIME = 1099511628211u;

// What a search logged since its tally's origin: every record once (the line that a stop between
// a record's log line and its checkpoint makes the resumed run write again is one record), and
// the 64-bit FNV-1a digest of those lines in order, each exactly as logged (p, ":d=", d, CR LF).
// A reader checks the log against it: the last `records` lines, a line repeated right after
// itself taken once, hash to `digest`.
struct LoggedRecords {
    uint64_t records = 0;
    uint64_t digest = FNV_OFFSET_BASIS;  // of no line at all
};

// How many primes a search walked, since a stated origin: exactly the primes in [origin, start)
// for the checkpoint's start. Checked against an independent prime count, it shows that a range
// was walked whole, without a piece skipped or walked twice.
struct Tally {
    uint64_t origin = 0;
    uint64_t count = 0;
    uint64_t sum = 0;  // of the primes counted, modulo 2^64
    // The records logged since the origin; none when that is not known (a search resumed from a
    // checkpoint with origin, count and sum alone), and then none for the rest of that search.
    std::optional<LoggedRecords> logged = std::nullopt;
};

// Adds the record p, d to `logged`: one more record, its log line hashed into the digest.
void add_logged_record(LoggedRecords& logged, uint64_t p, int32_t d);

// The resumable state.
struct Checkpoint {
    // The lower bound of the next window. The program saves a prime there, except at the top of
    // the range, where fewer than two primes are left and the start stays as read ("-5" saves
    // 2^64 - 5), and at the end of a range asked for past the largest prime, its bound.
    uint64_t start = 0;
    int32_t best = 0;  // the largest span of three consecutive primes found so far
    std::optional<Tally> tally =
        std::nullopt;  // the parallel program's third line, when the file has one
};

// Takes an exclusive, non-blocking flock on the current directory and keeps it until the process
// ends, however it ends. Call it once, before anything is read or written. False when another
// process holds it ("another search is running in this directory") or it cannot be taken.
bool lock_directory();

// Reads "start3.txt" into `checkpoint`, as far as it can be read; a value that cannot be read
// keeps the value it had, and after a failed read nothing more is read. Each number is: white
// space (bytes 9 to 13 and 32), one optional "+" or "-", then decimal digits up to the first
// other byte. `start` takes 0 to 2^64 - 1, a minus sign negating it modulo 2^64 ("-5" is
// 2^64 - 5); `best` takes -2^31 to 2^31 - 1 and is never clamped. A missing file reads nothing
// and is no error. False, with `checkpoint` untouched, when the file exists but is not a regular
// file (a directory, a FIFO, a device, a symbolic link to none of these or to nothing) or cannot
// be opened or read; a symbolic link to a regular file is read like the file. The tally is read
// only when exactly three or five unsigned numbers follow `best` on the next line, as the
// parallel program writes them (three: the records logged are not known); otherwise it stays
// empty.
bool load_checkpoint(Checkpoint& checkpoint);

// Readies "out3.txt" for the run's appends; call it once, after load_checkpoint, before the first
// append, with the checkpoint loaded. A power cut before a record's line was synced can leave the
// beginning of that line at the log's end, while the checkpoint is still before the record; the
// resumed run writes the whole line again, and must not write it onto that beginning, so it is
// cut off. Only a tail after the last line break that can begin a record line (digits, ":d=",
// digits, CR, or any beginning of that, shorter than a whole line) is taken for one; anything
// else is left alone. A tail that is a whole record which the checkpoint has passed (a later
// start, or the record's own p with a best of at least its span, the span ending in CR or equal
// to the best) lost only its line break: it gets its CR LF, synced, since no run writes it again.
// False, with the log untouched, when the log is a symbolic link to nothing, is the checkpoint
// or its temp file (by a link or a second name), exists but its end cannot be read, or is a FIFO
// that nobody reads (ENXIO); a FIFO is kept open for the whole run, so that its reader sees one
// stream. A missing log, a device or a directory is no error here: the first append creates the
// file or says what is wrong.
bool open_log(const Checkpoint& checkpoint);

// Replaces "start3.txt" with `start`, CR LF, `best`, and the tally's line if there is one: five
// numbers, or three where the records logged are not known.
bool save_checkpoint(uint64_t start, int32_t best,
                     const std::optional<Tally>& tally = std::nullopt);

// Appends the line p, ":d=", d, CR LF to "out3.txt", creating it if missing (never through a
// link). A regular file or a device is opened for each line, a FIFO once for the run.
bool append_record(uint64_t p, int32_t d);

// A record's writes, in the order that loses nothing and repeats nothing on a retry: the new
// checkpoint's temp file is written and synced, then the log line is appended and synced, then
// the temp file is renamed over "start3.txt". A failure before the log line leaves both files as
// they were; the checkpoint moves to the record only once its log line is on disk.
bool save_record(uint64_t p, int32_t d, const std::optional<Tally>& tally = std::nullopt);

#endif
