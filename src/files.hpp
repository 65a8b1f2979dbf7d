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
//   gap.txt, lonely.txt, equidistant.txt, pairwise.txt
//               the record families' logs (FamilyRecord below), kept exactly as out3.txt is:
//               only appended, each line synced before its checkpoint, an unfinished tail cut
//               at start-up, a lost line break put back. The checkpoint then carries, after its
//               tally's line, one line per family in this order, each after a CR LF:
//               "gap BEST RECORDS DIGEST", the same for lonely and equidistant, and
//               "pairwise MODE RECORDS DIGEST" with MODE chain or front, then " G1,G2" for each
//               pair of its state.
//
// One search per directory: lock_directory holds an exclusive lock on the directory itself for
// the life of the process. Any other program that writes these files must take the same lock
// (flock on the directory, opened read-only); readers need none.
//
// Every function that returns false has printed one line on standard error that names the file
// and the system's reason; the caller then stops so that nothing moves past a lost write.
#ifndef FILES_HPP
#define FILES_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The record families that the parallel program can keep beside the spans, each in a log of its
// own and a line of the checkpoint of its own, in this order. p < q < r are consecutive primes,
// g1 = q - p and g2 = r - q; the triple (none, 2, 3), walked only from a start at or below 2, has
// g1 = 0 (no prime below 2) and g2 = 1.
//   gap          term p, a record of g1
//   lonely       term q, a record of min(g1, g2) (of g2 = 1 for q = 2)
//   equidistant  term q with g1 == g2, a record of g1
//   pairwise     term q, a chain: g1 and g2 both larger than the last term's; or, where the
//                search does not know the term before it (front mode), every q whose gaps no
//                earlier prime of the search matches in both
enum Family { GAP, LONELY, EQUIDISTANT, PAIRWISE };
inline constexpr int FAMILY_COUNT = 4;
inline constexpr const char* FAMILY_NAMES[FAMILY_COUNT] = {"gap", "lonely", "equidistant",
                                                           "pairwise"};
inline constexpr const char* FAMILY_FILES[FAMILY_COUNT] = {"gap.txt", "lonely.txt",
                                                           "equidistant.txt", "pairwise.txt"};

// The two gaps about a prime q: g1 below it, g2 above it.
struct Pair {
    int32_t g1 = 0;
    int32_t g2 = 0;
};

// Whether some pair of `pairs` matches `pair` in both gaps (g1 >= and g2 >=).
bool dominated(const std::vector<Pair>& pairs, Pair pair);
// Adds `pair` to a front of pairs none of which matches another in both: those it matches in
// both go, it comes last, so the front keeps the order in which its pairs came.
void add_to_front(std::vector<Pair>& front, Pair pair);

// A family's state as its checkpoint line holds it: the best value (gap, lonely, equidistant),
// or the pairwise mode and pairs (chain: the last term's gaps, none before the first; front: the
// front of the candidates logged), and what its log holds since the tally's origin.
struct FamilyState {
    int32_t best = 0;
    bool front = false;
    std::vector<Pair> pairs;
    LoggedRecords logged;
};

// A line of a family's log: the term's prime, the triple's gaps, and the term's index K among the
// primes walked since the tally's origin, counting from 1.
struct FamilyRecord {
    Family family = GAP;
    uint64_t term = 0;
    int32_t g1 = 0;
    int32_t g2 = 0;
    uint64_t k = 0;
};

// The line as its log holds it, CR LF included:
//   gap.txt          p:g=G1 k=K
//   lonely.txt       q:d=M g=G1,G2 k=K     (M = min(G1, G2), or G2 where G1 = 0: q = 2)
//   equidistant.txt  q:g=G1 k=K
//   pairwise.txt     q:g=G1,G2 k=K
std::string family_line(const FamilyRecord& record);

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
    // The families the search carries, each with its state; only with `logged`.
    std::array<std::optional<FamilyState>, FAMILY_COUNT> families = {};
};

// Adds `line`, exactly as logged, to `logged`: one more record, hashed into the digest.
void add_logged_line(LoggedRecords& logged, std::string_view line);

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

// Whether a family's log holds a whole line (a line break); false where it is missing or not a
// regular file. Read only, so that a refusal touches no file. False, with a line on standard
// error, where the log exists but cannot be read.
bool holds_a_line(Family family, bool& holds);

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

// The same for a family's log. A tail that is a whole line which the checkpoint's state of the
// family covers (a best at least its value; a pair of pairwise's state matching it in both) only
// lost its line break, and gets it back; any other tail that can begin a line is cut.
bool open_family_log(const Checkpoint& checkpoint, Family family);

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

// The same for a family's record: the checkpoint `at` (its tally with the record's state) to the
// temp file, the record's line to its family's log, then the rename.
bool save_family_record(const Checkpoint& at, const FamilyRecord& record);

#endif
