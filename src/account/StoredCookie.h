#pragma once

#include <string>

namespace mirevan::account {

// The session cookie as kept in config.ini (section "账号", key "cookie").
//
// The value is sealed with libsodium's secretbox under a random key that lives in the user's
// configuration directory (mode 0600), so the file alone does not give the session away. The
// stored form is the marker "{secretbox}" and the Base64 of nonce and ciphertext. A value without
// the marker is not taken: the login must be made again.

// Where the sealing key lives: $XDG_CONFIG_HOME/mirevan/key, or ~/.config/mirevan/key.
std::string cookieKeyPath();

// The stored cookie; empty when there is none, when it is not sealed or when it cannot be unsealed.
std::string readStoredCookie(const std::string& configDirectory);

// Seals and stores the cookie, creating the key on first use; false when nothing was stored.
bool writeStoredCookie(const std::string& configDirectory, const std::string& cookie);

// Empties the stored cookie (the user logs out); false when the file could not be written.
bool forgetStoredCookie(const std::string& configDirectory);

} // namespace mirevan::account
