#include "sodium_ready.h"

#if UT_FAST_HASH
#include <sodium.h>

// The two steps of sodium_init that concern the signature check: the
// processor's features are read, and BLAKE2b picks its code by them.
// sodium_init itself is not called: it would also seed libsodium's random
// source from the kernel, which can wait for the entropy pool on a board
// early in its boot, and it links every other primitive's code (about
// 100 kB of the daemon's resident memory on x86) to choose among them. The
// daemon has no random source at all (tests/check_no_random_source.sh).
extern "C" int _crypto_generichash_blake2b_pick_best_implementation(void);

void sodium_ready() {
    static int ready = 0;
    if (!ready) {
        _sodium_runtime_get_cpu_features();
        _crypto_generichash_blake2b_pick_best_implementation();
        ready = 1;
    }
}
#else
void sodium_ready() {}
#endif
