// http_token.cpp - TokenCheck on libsodium.
#include "http_token.h"

#include <sodium.h>
#include <strings.h>

TokenCheck::TokenCheck(const std::string &token) : set(!token.empty())
{
    // Without libsodium's set-up nothing can be compared: with a token set,
    // every request is then refused (expected stays all zero, no digest of
    // a presented token is compared against it).
    ready = sodium_init() >= 0;
    if (ready && !token.empty())
        expected = digestOf(token);
}

TokenCheck::Digest TokenCheck::digestOf(const std::string &text)
{
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char *>(text.data()),
                       text.size(), nullptr, 0);
    return digest;
}

bool TokenCheck::matches(const std::string &presented) const
{
    if (!set)
        return true;
    if (!ready || presented.empty())
        return false;
    const Digest given = digestOf(presented);
    return sodium_memcmp(given.data(), expected.data(), DIGEST_BYTES) == 0;
}

bool TokenCheck::matchesHeader(const std::string &authorization) const
{
    // The scheme's name is not case-sensitive; the token is.
    static const std::string SCHEME = "Bearer ";
    if (!set)
        return true;
    if (authorization.size() <= SCHEME.size() ||
        strncasecmp(authorization.c_str(), SCHEME.c_str(), SCHEME.size()) != 0)
        return false;
    return matches(authorization.substr(SCHEME.size()));
}
