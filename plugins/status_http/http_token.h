// http_token.h - the bearer token a request must carry, compared in
// constant time.
#pragma once

#include <array>
#include <string>

// Holds a digest of the configured token, never the token itself: a request's
// token is digested the same way and the two digests compared with
// libsodium's constant-time compare, so neither the content nor the length
// of the token shows in how long a refusal takes.
class TokenCheck {
public:
    // An empty token: every request passes.
    explicit TokenCheck(const std::string &token = std::string());

    bool required() const { return set; }
    bool matches(const std::string &presented) const;
    // The value of an Authorization header: "Bearer <token>".
    bool matchesHeader(const std::string &authorization) const;

private:
    static constexpr std::size_t DIGEST_BYTES = 32;
    using Digest = std::array<unsigned char, DIGEST_BYTES>;
    static Digest digestOf(const std::string &text);

    bool set = false;
    bool ready = false;
    Digest expected{};
};
