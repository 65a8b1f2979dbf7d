#include "engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <primesieve.hpp>

#include "files.hpp"

// The walk reads the iterator's buffer directly (see library_primes); its layout is the library's
// own business, checked for this major version only.
static_assert(PRIMESIEVE_VERSION_MAJOR == 11,
              "library_primes reads primesieve::iterator's primes_ and size_ as primesieve 11 "
              "lays them out: check them against this version's iterator.hpp, then this line");

namespace {

// The first index in [from, to) whose triple's span exceeds `best`, or `to`; adds the primes
// before that index to `sum`. Records are rare, so spans are first OR-ed together a block at a
// time, which vectorises: no span in a block is larger than the OR of them all, so most blocks
// are passed over without a compare each. The sum is taken in the same pass, while the primes
// are in registers. Built twice, the AVX2 build chosen at start-up where the processor has it.
__attribute__((target_clones("avx2", "default"))) size_t find_record(const uint64_t* primes,
                                                                     size_t from, size_t to,
                                                                     int32_t best, uint64_t& sum) {
    constexpr size_t BLOCK = 32;
    for (size_t i = from; i < to; i += BLOCK) {
        const size_t block_end = std::min(to, i + BLOCK);
        uint64_t all_spans = 0;
        uint64_t block_sum = 0;
        for (size_t j = i; j < block_end; ++j) {
            all_spans |= primes[j + 2] - primes[j];
            block_sum += primes[j];
        }
        if (static_cast<int64_t>(all_spans) <= best) {
            sum += block_sum;
            continue;
        }
        for (size_t j = i; j < block_end; ++j) {
            if (static_cast<int32_t>(primes[j + 2] - primes[j]) > best) {
                return j;
            }
            sum += primes[j];
        }
    }
    return to;
}

// The families' filter, like find_record's: a value v, 0 <= v < 2^20 - 1 (no gap or span below
// 2^64 comes near), plus bar(t) reaches BAR_BIT exactly when v > t, so that the bit of an OR of
// such sums says whether any value beats its bar, and that of an AND whether both do; no
// compare, and it vectorises. A value not looked for has the bar 0, which never reaches it.
constexpr uint64_t BAR_BIT = uint64_t{1} << 20;
constexpr int64_t NOT_LOOKED_FOR = INT64_MAX;

uint64_t bar(int64_t t) {
    return t < 0 ? BAR_BIT + 1 : t >= static_cast<int64_t>(BAR_BIT) ? 0 : BAR_BIT - t;
}

// The bars of a scan: a span beats the best span; a gap (g1 or g2) beats the gap family's best
// or the front's floor (a pair not matched by the front has a gap above it); both gaps beat the
// lonely or the equidistant best. Each of these needs a gap above the lowest of them (a span
// above the best, a gap above half of it), `any_gap`: one compare a prime, as the spans alone
// take, passes over most blocks, and only the few with such a gap are tested against all.
struct Bars {
    uint64_t any_gap;
    uint64_t span;
    uint64_t either_gap;
    uint64_t both_gaps;
};

Bars bars_of(const SpanScan& scan) {
    const FamilyScan& family = scan.family;
    const auto looked_for = [&family](Family f, int64_t value) {
        return (family.on >> f & 1) != 0 ? value : NOT_LOOKED_FOR;
    };
    const int64_t either =
        std::min(looked_for(GAP, family.best[GAP]), looked_for(PAIRWISE, family.front_floor));
    const int64_t both = std::min(looked_for(LONELY, family.best[LONELY]),
                                  looked_for(EQUIDISTANT, family.best[EQUIDISTANT]));
    const int64_t half_span = scan.best < 0 ? -1 : scan.best / 2;
    return {bar(std::min({either, both, half_span})), bar(scan.best), bar(either), bar(both)};
}

[[gnu::always_inline]] inline uint64_t over_bars(const uint64_t* at, const Bars& bars) {
    const uint64_t g1 = at[1] - at[0];
    const uint64_t g2 = at[2] - at[1];
    return (g1 + g2 + bars.span) | (g1 + bars.either_gap) | (g2 + bars.either_gap) |
           ((g1 + bars.both_gaps) & (g2 + bars.both_gaps));
}

// find_record for a scan that also looks for families: the first index in [from, to) whose
// triple beats one of `bars`, or `to`; a block at a time, the sum as there.
__attribute__((target_clones("avx2", "default"))) size_t find_over_bars(const uint64_t* primes,
                                                                        size_t from, size_t to,
                                                                        Bars bars, uint64_t& sum) {
    constexpr size_t BLOCK = 32;
    for (size_t i = from; i < to; i += BLOCK) {
        const size_t block_end = std::min(to, i + BLOCK);
        // The gaps of the block's triples: from its first prime to the one after its last
        // triple's second (there is one: the triples end before `to`).
        uint64_t any = primes[block_end + 1] - primes[block_end] + bars.any_gap;
        uint64_t block_sum = 0;
        for (size_t j = i; j < block_end; ++j) {
            any |= primes[j + 1] - primes[j] + bars.any_gap;
            block_sum += primes[j];
        }
        if ((any & BAR_BIT) == 0) {
            sum += block_sum;
            continue;
        }
        // Such a gap: the block against every bar, vectorised too, before a triple at a time.
        uint64_t over = 0;
        for (size_t j = i; j < block_end; ++j) {
            over |= over_bars(primes + j, bars);
        }
        if ((over & BAR_BIT) == 0) {
            sum += block_sum;
            continue;
        }
        for (size_t j = i; j < block_end; ++j) {
            if ((over_bars(primes + j, bars) & BAR_BIT) != 0) {
                return j;
            }
            sum += primes[j];
        }
    }
    return to;
}

// The first index from `from` whose triple may hold a find, adding the primes before it to `sum`.
size_t find_next(const SpanScan& scan, const uint64_t* primes, size_t from, size_t to,
                 uint64_t& sum) {
    return scan.family.on == 0 ? find_record(primes, from, to, scan.best, sum)
                               : find_over_bars(primes, from, to, bars_of(scan), sum);
}

// The families' tests of one triple, `find` filled in but for its family.
bool test_families(FamilyScan& scan, FamilyFind find, const OnFamily& on_family) {
    const int32_t g1 = find.g1;
    const int32_t g2 = find.g2;
    for (const Family family : {GAP, LONELY, EQUIDISTANT}) {
        const int32_t value = family_value(family, g1, g2);
        if ((scan.on >> family & 1) != 0 && value > scan.best[family]) {
            scan.best[family] = value;
            find.family = family;
            if (!on_family(find)) {
                return false;
            }
        }
    }
    const Pair pair{g1, g2};
    if ((scan.on >> PAIRWISE & 1) != 0 && std::max(g1, g2) > scan.front_floor &&
        !dominated(scan.front, pair)) {
        add_to_front(scan.front, pair);
        scan.front_floor = std::max(scan.front_floor, std::min(g1, g2));
        find.family = PAIRWISE;
        return on_family(find);
    }
    return true;
}

bool test_triple_families(FamilyScan& scan, uint64_t p, uint64_t q, uint64_t r,
                          uint64_t count_before, uint64_t sum_before, const OnFamily& on_family) {
    return test_families(scan,
                         {GAP, p, q, static_cast<int32_t>(q - p), static_cast<int32_t>(r - q),
                          count_before, sum_before, count_before + 1},
                         on_family);
}

// One prime after the ones seen: it ends the triple that the last two began (or, the second
// prime of a walk that began with 2, the triple none < 2 < 3 of the families).
bool step(SpanScan& scan, uint64_t r, const OnSpan& on_span, const OnFamily& on_family) {
    bool more = true;
    if (scan.count >= 2) {
        const auto d = static_cast<int32_t>(r - scan.p);
        if (d > scan.best) {
            scan.best = d;
            more = on_span({scan.p, d, scan.count - 2, scan.sum - scan.p - scan.q});
        }
        if (more && scan.family.on != 0) {
            more = test_triple_families(scan.family, scan.p, scan.q, r, scan.count - 2,
                                        scan.sum - scan.p - scan.q, on_family);
        }
    } else if (scan.count == 1 && scan.q == 2 && scan.family.on != 0) {
        more = test_families(scan.family,
                             {GAP, 2, 2, 0, static_cast<int32_t>(r - 2), 0, scan.sum - 2, 0},
                             on_family);
    }
    ++scan.count;
    scan.sum += r;
    scan.p = scan.q;
    scan.q = r;
    return more;
}

bool refill(PrimeWalk& walk) {
    if (walk.slice.empty() && !walk.ended) {
        walk.slice = walk.next_slice();
        walk.ended = walk.slice.empty();
    }
    return !walk.slice.empty();
}

}  // namespace

int32_t family_value(Family family, int32_t g1, int32_t g2) {
    switch (family) {
        case GAP:
            return g1;
        case LONELY:
            return g1 == 0 ? g2 : std::min(g1, g2);
        default:
            return g1 == g2 ? g1 : -1;
    }
}

bool is_record(const FamilyState& state, const FamilyFind& find) {
    if (find.family != PAIRWISE) {
        return family_value(find.family, find.g1, find.g2) > state.best;
    }
    const Pair pair{find.g1, find.g2};
    if (state.front) {
        return !dominated(state.pairs, pair);
    }
    return state.pairs.empty() ||
           (pair.g1 > state.pairs.back().g1 && pair.g2 > state.pairs.back().g2);
}

void take_record(FamilyState& state, const FamilyFind& find) {
    if (find.family != PAIRWISE) {
        state.best = family_value(find.family, find.g1, find.g2);
    } else if (state.front) {
        add_to_front(state.pairs, {find.g1, find.g2});
    } else {
        state.pairs = {{find.g1, find.g2}};
    }
}

void add_known_pairs(FamilyScan& family, const std::vector<Pair>& pairs) {
    for (const Pair& pair : pairs) {
        if (!dominated(family.front, pair)) {
            add_to_front(family.front, pair);
            family.front_floor = std::max(family.front_floor, std::min(pair.g1, pair.g2));
        }
    }
}

bool scan_primes(SpanScan& scan, std::span<const uint64_t> primes, const OnSpan& on_span,
                 const OnFamily& on_family) {
    // The first two primes end the triples that began before them, one at a time.
    const size_t n = primes.size();
    for (size_t i = 0; i < std::min<size_t>(n, 2); ++i) {
        if (!step(scan, primes[i], on_span, on_family)) {
            return false;
        }
    }
    if (n <= 2) {
        return true;
    }
    // The triples within: their first primes are at 0 to n - 3.
    const uint64_t count_before_slice = scan.count - 2;
    uint64_t summed = scan.sum - primes[0] - primes[1];  // the primes before primes[i]
    for (size_t i = find_next(scan, primes.data(), 0, n - 2, summed); i < n - 2;
         i = find_next(scan, primes.data(), i + 1, n - 2, summed)) {
        const auto d = static_cast<int32_t>(primes[i + 2] - primes[i]);
        if (d > scan.best) {
            scan.best = d;
            if (!on_span({primes[i], d, count_before_slice + i, summed})) {
                return false;
            }
        }
        if (scan.family.on != 0 &&
            !test_triple_families(scan.family, primes[i], primes[i + 1], primes[i + 2],
                                  count_before_slice + i, summed, on_family)) {
            return false;
        }
        summed += primes[i];
    }
    scan.count = count_before_slice + n;
    scan.sum = summed + primes[n - 2] + primes[n - 1];
    scan.p = primes[n - 2];
    scan.q = primes[n - 1];
    return true;
}

PrimeWalk open_walk(const OpenPrimes& open_primes, uint64_t start, int32_t best) {
    PrimeWalk walk;
    walk.next_slice = open_primes(start);
    walk.scan.best = best;
    return walk;
}

std::optional<uint64_t> next_unfed(PrimeWalk& walk) {
    return refill(walk) ? std::optional<uint64_t>(walk.slice.front()) : std::nullopt;
}

bool feed_through(PrimeWalk& walk, uint64_t last, const OnSpan& on_span,
                  const std::atomic<bool>* stop, const OnFamily& on_family) {
    while (refill(walk)) {
        if (stop != nullptr && *stop) {
            return false;
        }
        const auto through = static_cast<size_t>(
            std::upper_bound(walk.slice.begin(), walk.slice.end(), last) - walk.slice.begin());
        if (!scan_primes(walk.scan, walk.slice.first(through), on_span, on_family)) {
            return false;
        }
        walk.slice = walk.slice.subspan(through);
        if (!walk.slice.empty()) {
            break;  // the next prime lies past `last`
        }
    }
    return true;
}

bool finish_triples(PrimeWalk& walk, uint64_t last, const OnSpan& on_span,
                    const OnFamily& on_family) {
    while (walk.scan.count < 2 || walk.scan.p <= last) {
        if (!refill(walk) || !scan_primes(walk.scan, walk.slice.first(1), on_span, on_family)) {
            return false;
        }
        walk.slice = walk.slice.subspan(1);
    }
    return true;
}

ResumePoint resume_point(const PrimeWalk& walk, uint64_t began) {
    const SpanScan& scan = walk.scan;
    if (scan.count >= 2) {
        return {scan.p, scan.count - 2, scan.sum - scan.p - scan.q};
    }
    return {began, 0, 0};
}

NextSlice library_primes(uint64_t start) {
    return library_primes_through(start, UINT64_MAX);  // the library's own default
}

NextSlice library_primes_through(uint64_t start, uint64_t through) {
    struct Walk {
        primesieve::iterator iterator;
        bool done;  // the largest prime below 2^64 was handed out
    };
    auto walk = std::make_shared<Walk>(primesieve::iterator(start, through), start > LARGEST_PRIME);
    return [walk]() -> std::span<const uint64_t> {
        if (walk->done) {
            return {};
        }
        // The iterator's buffer after generate_next_primes(), read as the library's own
        // next_prime() reads it (public members, not in its documentation; checked against
        // primesieve 11.0, and a test compares the walk with generate_primes()).
        primesieve::iterator& it = walk->iterator;
        it.generate_next_primes();
        walk->done = it.size_ == 0 || it.primes_[it.size_ - 1] == LARGEST_PRIME;
        return {it.primes_, it.size_};
    };
}

std::string sieve_failure(uint64_t a, uint64_t b) {
    char interval[48];
    std::snprintf(interval, sizeof interval, "[%" PRIu64 ", %" PRIu64 "]", a, b);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return std::string(NO_MEMORY_FOR_PRIMES) + " " + interval;
    } catch (const std::exception& error) {
        return std::string("cannot sieve ") + interval + ": " + error.what();
    }
}

void show_progress(std::ostream& console, uint64_t prime, int32_t best) {
    char line[48];
    std::snprintf(line, sizeof line, "i=%" PRIu64 " d=%" PRId32 "\r", prime, best);
    console << line;
}

// Shows the record, then logs it and checkpoints it: the log line is on disk before the
// checkpoint moves past the record, so a stop in between repeats the line rather than lose it.
bool commit_record(std::ostream& console, uint64_t p, int32_t d,
                   const std::optional<Tally>& tally) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "    \r\n", p, d);
    console << line << std::flush;
    show_progress(console, p, d);
    return save_record(p, d, tally);
}

void prepare_process() {
    // A closed standard stream's number would go to the next file opened (a FIFO log kept open on
    // 1 would take the console's lines), so it is opened on /dev/null, which loses what is
    // written to it as the closed stream did.
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO) {
        fd = open("/dev/null", O_RDWR);
    }
    if (fd >= 0) {
        close(fd);
    }
    // A buffer of our own: given none, the C library may pick the output's block size instead.
    static char buffer[4096];
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}
