// ut_pack's keys: keygen, and the public keys given to verify.
#pragma once

class arguments; // options.h

#include "common/test_utility/minisign.h"

// ut_pack keygen [--no-password] [--password-file FILE] SECRET_KEY PUBLIC_KEY
int cmd_keygen(const arguments& args);

// Adds the keys of the paths given with --key to the ring: each a
// public-key file or a folder of "*.pub" files. 1 when every path held at
// least one valid key; else says why.
int load_public_keys(const char* const* paths, int count, minisign_keyring* ring);
