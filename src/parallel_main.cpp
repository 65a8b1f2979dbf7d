// The same search as prime-span-records, with the same files, on every processor.
#include "parallel.hpp"

int main(int argc, char** argv) {
    return run_parallel_search(argc, argv);
}
