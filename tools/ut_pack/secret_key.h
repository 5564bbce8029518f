// minisign's secret-key file: after its comment line, the base64 of one
// secret_key_blob. The key id, secret key and checksum (keynum_sk) are
// XOR-ed with scrypt's output for the password when the key is encrypted;
// the checksum is the BLAKE2b-256 of "Ed" | key id | secret key.
#pragma once

#include <sodium.h>
#include <stdint.h>

#include "common/signing/minisign.h"

enum {
    SECRET_SIZE = crypto_sign_SECRETKEYBYTES,                 // 64
    SALT_SIZE = crypto_pwhash_scryptsalsa208sha256_SALTBYTES, // 32
    CHECKSUM_SIZE = crypto_generichash_BYTES,                 // 32
};

// The file's bytes as minisign's format description lays them out.
struct secret_key_blob {
    uint8_t signature_algorithm[2]; // "Ed"
    uint8_t kdf_algorithm[2];       // "Sc" (scrypt), or two NUL bytes: not encrypted
    uint8_t checksum_algorithm[2];  // "B2" (BLAKE2b)
    uint8_t kdf_salt[SALT_SIZE];
    uint8_t kdf_opslimit[8]; // little-endian
    uint8_t kdf_memlimit[8]; // little-endian
    struct {
        uint8_t key_id[MINISIGN_KEY_ID_SIZE];
        uint8_t secret[SECRET_SIZE];
        uint8_t checksum[CHECKSUM_SIZE];
    } keynum_sk;
};
static_assert(sizeof(secret_key_blob) == 158, "the format's 158 bytes");

// A secret key in memory, for one signing.
struct signing_key {
    uint8_t key_id[MINISIGN_KEY_ID_SIZE];
    uint8_t secret[SECRET_SIZE];
};

// What a key file holds, by the size of its key line.
enum { KEY_FILE_OTHER, KEY_FILE_PUBLIC, KEY_FILE_SECRET };
int key_file_kind(const char* path);

// Reads a secret key (minisign's format), asking for its password on the
// terminal when it is encrypted and password_file is null. 1 on success;
// else says why (no such file, a public key given, a wrong password).
int load_signing_key(const char* secret_path, const char* password_file, signing_key* key);

// Wipes a key from memory.
void forget_signing_key(signing_key* key);

// A new key pair: the secret key file's text (encrypted with password when
// it is not null) into secret_text, the public key file's into public_text,
// the key id as text into key_id (MINISIGN_KEY_ID_TEXT_SIZE). 0 after saying
// why.
int make_key_pair(const char* password, char* secret_text, int secret_size, char* public_text,
                  int public_size, char* key_id);
