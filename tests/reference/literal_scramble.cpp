#include "literal_scramble.h"

#include <string.h>

namespace literal {

namespace {

// The numbers of the scrambled formats, written here on their own rather
// than taken from the module under test, so that a changed number there is
// caught: a packed file is converted in chunks of 4096 bytes, its first
// seed the file's length plus 17; a database's first and last 8000 bytes
// with the length plus 29 and plus 43.
enum {
    CHUNK_SIZE = 4096,
    FILE_SEED_OFFSET = 17,
    SECTOR_SIZE = 8000,
    FIRST_SECTOR_SEED_OFFSET = 29,
    LAST_SECTOR_SEED_OFFSET = 43,
};

int64_t next = 1;

int32_t wrapping_sum(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

} // namespace

int cust_rand() {
    next = static_cast<int64_t>(static_cast<uint64_t>(next) * 65539u);
    int64_t q = next / 65536;
    return static_cast<int>(q % 2768);
}

int xor_buffer(unsigned char* buf, int32_t len, int32_t seed) {
    if (len == 0) {
        return 0;
    }
    next = seed;
    for (int32_t i = 0; i < len; ++i) {
        buf[i] ^= static_cast<unsigned char>(cust_rand());
    }
    return 1;
}

int64_t state() {
    return next;
}
void set_state(int64_t state) {
    next = state;
}

void crypt_bytes(unsigned char* data, int32_t len) {
    next = wrapping_sum(len, FILE_SEED_OFFSET);
    for (int32_t at = 0; at < len; at += CHUNK_SIZE) {
        unsigned char chunk[CHUNK_SIZE] = {};
        int32_t n = len - at < CHUNK_SIZE ? len - at : CHUNK_SIZE;
        memcpy(chunk, data + at, static_cast<size_t>(n));
        literal::xor_buffer(chunk, CHUNK_SIZE, static_cast<int32_t>(static_cast<uint32_t>(next)));
        memcpy(data + at, chunk, static_cast<size_t>(n));
    }
}

void encrypt_db_bytes(unsigned char* data, int32_t len) {
    literal::xor_buffer(data, SECTOR_SIZE, wrapping_sum(len, FIRST_SECTOR_SEED_OFFSET));
    literal::xor_buffer(data + len - SECTOR_SIZE, SECTOR_SIZE,
                        wrapping_sum(len, LAST_SECTOR_SEED_OFFSET));
}

} // namespace literal
