// Walks the primes upward and reports every record span r - p of three consecutive primes.
// Reads no arguments, no environment and no input: only "start3.txt" in the current directory.
#include "search.hpp"

int main() {
    return run_search();
}
