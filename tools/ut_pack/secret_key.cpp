/*
 * Reads, checks and writes secret keys in minisign's format with libsodium. load_signing_key
 * drives the reading: read_key_line decodes the file's base64 line into a secret_key_blob, and
 * load_secret_key checks the blob's size and algorithm tags. When the key is encrypted,
 * load_secret_key gets a password and runs apply_password, and check_secret_key then tests the
 * checksum and the public half. make_key_pair goes the other way: it fills a blob, encrypts it
 * with the same apply_password and renders both key files with key_file_text. Blobs, passwords and
 * decoded text are wiped with sodium_memzero after use, and the static buffers are shared between
 * calls, so calls must not overlap.
 */
#include "secret_key.h"

#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "passwords.h"

namespace {

// Bound on a key file's text; read_key_line reads the file into a static buffer of this size.
enum { SECRET_KEY_FILE_MAX = 4096 };

// Writes v low byte first: 0x0102 gives 02 01 followed by six zero bytes, the order of the blob's
// kdf limits.
void store_le64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint64_t load_le64(const uint8_t* in) {
    uint64_t v = 0;
    // Walks from the last byte down, so the first byte ends lowest: bytes 02 01 0 0 0 0 0 0 load
    // back as 0x0102.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | in[i];
    }
    return v;
}

uint8_t* bytes_of(secret_key_blob* blob) {
    return reinterpret_cast<uint8_t*>(blob);
}

// Must succeed before the other libsodium calls here, which is why load_signing_key and
// make_key_pair call it first.
int crypto_ready() {
    if (sodium_init() < 0) {
        error("libsodium failed to start");
        return 0;
    }
    return 1;
}

// The checksum the header describes, unkeyed and CHECKSUM_SIZE bytes long; make_key_pair stores
// it, and check_secret_key recomputes it after decryption.
void secret_checksum(const uint8_t* key_id, const uint8_t* secret, uint8_t* out) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, CHECKSUM_SIZE);
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>("Ed"), 2);
    crypto_generichash_update(&state, key_id, MINISIGN_KEY_ID_SIZE);
    crypto_generichash_update(&state, secret, SECRET_SIZE);
    crypto_generichash_final(&state, out, CHECKSUM_SIZE);
}

// XORs keynum_sk with scrypt's stream for the password: encrypts and
// decrypts alike.
int apply_password(secret_key_blob* blob, const char* password) {
    uint8_t stream[sizeof(blob->keynum_sk)];
    const uint64_t ops = load_le64(blob->kdf_opslimit);
    const uint64_t mem = load_le64(blob->kdf_memlimit);
    // Both limits come from the file itself; a value above SIZE_MAX is refused before memlimit is
    // cast to size_t. A nonzero return from scrypt is reported the same way, with the limits
    // shown.
    if (ops > SIZE_MAX || mem > SIZE_MAX ||
        crypto_pwhash_scryptsalsa208sha256(stream, sizeof(stream), password, strlen(password),
                                           blob->kdf_salt, static_cast<unsigned long long>(ops),
                                           static_cast<size_t>(mem)) != 0) {
        error("cannot derive a key from the password (scrypt opslimit %llu, memlimit %llu)",
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(mem));
        return 0;
    }
    // XOR-ing twice with the same stream restores the bytes, so a wrong password yields garbage
    // here rather than an error; check_secret_key catches it through the checksum.
    uint8_t* keynum = reinterpret_cast<uint8_t*>(&blob->keynum_sk);
    for (size_t i = 0; i < sizeof(stream); ++i) {
        keynum[i] ^= stream[i];
    }
    sodium_memzero(stream, sizeof(stream));
    return 1;
}

// The key line of a key file decoded into blob (size bytes and one more, to
// tell a longer line): its size, or -1 after *why says why the file cannot
// be read (MINISIGN_REASON_NONE: it was read, the line is not base64).
int read_key_line(const char* path, uint8_t* blob, int size, int* why) {
    // Static, so every call shares it; it is wiped right after decoding, so no key text stays
    // behind.
    static char text[SECRET_KEY_FILE_MAX];
    int length = 0;
    *why = MINISIGN_REASON_NONE;
    // On failure *why carries the reason and the decoder never runs.
    if (!minisign_read_small_file(path, 0, text, sizeof(text), &length, why)) {
        return -1;
    }
    // The decoder's result is passed through, -1 included, with *why still MINISIGN_REASON_NONE;
    // load_secret_key reads that as "read, but not base64".
    const int got = minisign_decode_key_line(text, length, blob, size);
    sodium_memzero(text, sizeof(text));
    return got;
}

// The secret key in the file's blob, decrypted: 1 when its checksum and its
// public half hold; else 0 after saying why.
int check_secret_key(const char* path, const secret_key_blob* blob, int encrypted) {
    uint8_t computed[CHECKSUM_SIZE];
    secret_checksum(blob->keynum_sk.key_id, blob->keynum_sk.secret, computed);
    // All-zero reference for the exception allowed below for a key without a password.
    static const uint8_t zero[CHECKSUM_SIZE] = {};
    const int checksum_good =
        sodium_memcmp(computed, blob->keynum_sk.checksum, CHECKSUM_SIZE) == 0 ||
        // minisign leaves it zero in a key without a password.
        (!encrypted && memcmp(blob->keynum_sk.checksum, zero, CHECKSUM_SIZE) == 0);
    // The secret key carries its public half: it must be the seed's.
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    // libsodium's secret key is the 32-byte seed followed by the public key, so regenerating it
    // from the seed and comparing all SECRET_SIZE bytes checks both halves at once.
    crypto_sign_seed_keypair(pk, sk, blob->keynum_sk.secret);
    const int pair_good = sodium_memcmp(sk, blob->keynum_sk.secret, SECRET_SIZE) == 0;
    sodium_memzero(sk, sizeof(sk));
    if (checksum_good && pair_good) {
        return 1;
    }
    // For an encrypted key, either failed check is reported as a wrong password, because a wrong
    // XOR stream garbles both.
    if (encrypted) {
        error("wrong password for the secret key %s", esc(path).c_str());
    } else {
        error("%s: the secret key is damaged (its checksum does not match)", esc(path).c_str());
    }
    return 0;
}

// Reads a secret key in minisign's format, asking for its password when it
// is encrypted. A wrong password is told by the checksum.
int load_secret_key(const char* path, const char* password_file, secret_key_blob* blob) {
    int why = MINISIGN_REASON_NONE;
    // size is -1 both for an unreadable file (why set) and for a line that is not base64 (why
    // still NONE); the second falls through to the size test below and is reported as "not a
    // secret key".
    const int size = read_key_line(path, bytes_of(blob), sizeof(*blob), &why);
    if (size < 0 && why != MINISIGN_REASON_NONE) {
        error("cannot read the secret key %s: %s", esc(path).c_str(), minisign_reason_text(why));
        return 0;
    }
    // Tested before the general size check so that a swapped pair gets its own message.
    if (size == sizeof(minisign_public_key_blob)) {
        error("%s is a public key, not a secret key: the two keys are swapped; sign with the "
              "secret key of the pair (keygen's first file)",
              esc(path).c_str());
        return 0;
    }
    if (size != sizeof(*blob)) {
        error("%s is not a secret key: its key line is not the base64 of %d bytes",
              esc(path).c_str(), static_cast<int>(sizeof(*blob)));
        return 0;
    }
    if (memcmp(blob->signature_algorithm, "Ed", 2) != 0 ||
        memcmp(blob->checksum_algorithm, "B2", 2) != 0) {
        error("%s: unsupported signature or checksum algorithm", esc(path).c_str());
        return 0;
    }
    // Only "Sc" and two zero bytes are accepted; any other tag is refused just below.
    const int encrypted = memcmp(blob->kdf_algorithm, "Sc", 2) == 0;
    if (!encrypted && memcmp(blob->kdf_algorithm, "\0\0", 2) != 0) {
        error("%s: unsupported key derivation function", esc(path).c_str());
        return 0;
    }
    if (encrypted) {
        static char password[PASSWORD_MAX];
        // When have is 0, the && below skips scrypt and the load returns 0.
        const int have = password_file != nullptr
                             ? password_from_file(password_file, password, sizeof(password))
                             : password_from_terminal("Password: ", password, sizeof(password));
        if (have && password[0] == '\0') {
            // No password is no wrong password: the key asks for one.
            error("%s is encrypted, and %s is empty: give the key's password", esc(path).c_str(),
                  password_file != nullptr ? shown_option("--password-file") : "the password");
            sodium_memzero(password, sizeof(password));
            return 0;
        }
        // Short-circuits, so scrypt runs only when a nonempty password was read.
        const int ok = have && apply_password(blob, password);
        // Wiped on both paths before returning.
        sodium_memzero(password, sizeof(password));
        if (!ok) {
            return 0;
        }
    }
    // For an encrypted key, this is where a wrong password comes to light.
    return check_secret_key(path, blob, encrypted);
}

// A key file's text: the comment line and the base64 of the blob.
void key_file_text(const char* comment, const uint8_t* blob, int size, char* out, int out_size) {
    // With standard padded base64, the 158-byte blob encodes to 212 characters, which fit here
    // with the terminator.
    char b64[256];
    minisign_base64_encode(blob, size, b64, sizeof(b64));
    // snprintf cuts the text when out_size is too small.
    snprintf(out, static_cast<size_t>(out_size), "untrusted comment: %s\n%s\n", comment, b64);
    sodium_memzero(b64, sizeof(b64));
}

} // namespace

int key_file_kind(const char* path) {
    // Static and wiped at once; only the decoded size is kept. Any other size gives
    // KEY_FILE_OTHER, including an unreadable file, whose reason is dropped here.
    static secret_key_blob blob;
    int why = MINISIGN_REASON_NONE;
    const int size = read_key_line(path, bytes_of(&blob), sizeof(blob), &why);
    sodium_memzero(&blob, sizeof(blob));
    return size == sizeof(secret_key_blob)            ? KEY_FILE_SECRET
           : size == sizeof(minisign_public_key_blob) ? KEY_FILE_PUBLIC
                                                      : KEY_FILE_OTHER;
}

int load_signing_key(const char* secret_path, const char* password_file, signing_key* key) {
    static secret_key_blob blob;
    // crypto_ready runs first, so libsodium has started before any scrypt or hashing.
    const int loaded = crypto_ready() && load_secret_key(secret_path, password_file, &blob);
    if (loaded) {
        // Only the id and the secret are copied out; signing_key has no checksum or kdf fields.
        memcpy(key->key_id, blob.keynum_sk.key_id, sizeof(key->key_id));
        memcpy(key->secret, blob.keynum_sk.secret, sizeof(key->secret));
    }
    // Wiped whether or not the load succeeded, so no half-decrypted blob lingers.
    sodium_memzero(&blob, sizeof(blob));
    return loaded;
}

void forget_signing_key(signing_key* key) {
    sodium_memzero(key, sizeof(*key));
}

int make_key_pair(const char* password, char* secret_text, int secret_size, char* public_text,
                  int public_size, char* key_id) {
    if (!crypto_ready()) {
        return 0;
    }
    static secret_key_blob blob;
    // Zeroing first leaves the salt and both limits zero for a key without a password, to go with
    // the "\0\0" tag that load_secret_key accepts.
    memset(&blob, 0, sizeof(blob));
    memcpy(blob.signature_algorithm, "Ed", 2);
    memcpy(blob.kdf_algorithm, password != nullptr ? "Sc" : "\0\0", 2);
    memcpy(blob.checksum_algorithm, "B2", 2);
    minisign_public_key_blob public_blob;
    memcpy(public_blob.algorithm, "Ed", 2);
    randombytes_buf(blob.keynum_sk.key_id, MINISIGN_KEY_ID_SIZE);
    crypto_sign_keypair(public_blob.key, blob.keynum_sk.secret);
    // The checksum covers the plain id and secret, before encryption, because check_secret_key
    // recomputes it after decryption.
    secret_checksum(blob.keynum_sk.key_id, blob.keynum_sk.secret, blob.keynum_sk.checksum);
    memcpy(public_blob.key_id, blob.keynum_sk.key_id, MINISIGN_KEY_ID_SIZE);
    // The key id text and the public blob's id are taken here, before apply_password masks key_id
    // in the secret blob.
    minisign_key_id_text(blob.keynum_sk.key_id, key_id);
    if (password != nullptr) {
        // minisign's parameters: scrypt's "sensitive" limits (1 GiB).
        randombytes_buf(blob.kdf_salt, SALT_SIZE);
        store_le64(blob.kdf_opslimit, crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE);
        store_le64(blob.kdf_memlimit, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE);
        fprintf(stderr, "Deriving a key from the password to encrypt the secret key...\n");
        // keynum_sk, checksum included, is encrypted in place; on failure the blob is wiped and no
        // text is produced.
        if (!apply_password(&blob, password)) {
            sodium_memzero(&blob, sizeof(blob));
            return 0;
        }
    }
    key_file_text("minisign encrypted secret key", bytes_of(&blob), sizeof(blob), secret_text,
                  secret_size);
    sodium_memzero(&blob, sizeof(blob));
    char comment[64];
    // The public file's comment carries the key id text that minisign_key_id_text produced.
    snprintf(comment, sizeof(comment), "minisign public key %s", key_id);
    key_file_text(comment, reinterpret_cast<const uint8_t*>(&public_blob), sizeof(public_blob),
                  public_text, public_size);
    return 1;
}
