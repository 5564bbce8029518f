// ut_pack's keys: keygen, and the public keys given to verify.
#pragma once

class arguments; // options.h

#include "common/signing/minisign.h"

// ut_pack keygen [--no-password] [--password-file FILE] SECRET_KEY PUBLIC_KEY
int cmd_keygen(const arguments& args);

// Adds the keys of the paths given with --key to the ring: each a
// public-key file or a folder of "*.pub" files. 1 when every path held at
// least one valid key; else says why.
int load_public_keys(const char* const* paths, int count, minisign_keyring* ring);

// Takes the keys that the board's list of retired keys (its
// /var/lib/usb_tools/retired-keys) names out of the ring, with a warning
// for each. 1 when the list was read and a key is left; else says why.
int drop_retired_keys(const char* path, minisign_keyring* ring);
