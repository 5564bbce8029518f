// libsodium as the daemon's signature check needs it: hashing and
// verification only, never a random source.
#pragma once

// Readies libsodium before the first hash; later calls do nothing. Where
// libsodium has BLAKE2b in the processor's vector code (x86: SSSE3, SSE4.1,
// AVX2), the fastest one the processor runs is picked; elsewhere (the
// board's 32-bit ARM, where libsodium has none) nothing is done.
void sodium_ready();
