// Who may use the page: with a password, a session per login held by an
// HttpOnly cookie; every write carries the session's token against forged
// requests from other sites. Logins are slowed down per address after a few
// wrong passwords; sessions and addresses are bounded in number.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t WEB_SESSIONS_MAX = 64;
constexpr size_t WEB_LOGIN_ADDRESSES_MAX = 256;
constexpr unsigned WEB_LOGIN_FREE_TRIES = 5;
constexpr const char* WEB_SESSION_COOKIE = "tavrisk_session";

using web_clock = std::chrono::steady_clock;

enum class login_result : uint8_t { ok, wrong, too_many };

class web_sessions {
public:
    // password empty: nobody logs in, every page is served without; writes still need the token.
    explicit web_sessions(std::string password, std::chrono::seconds lifetime = std::chrono::hours(24 * 7));

    bool needs_login() const { return !password_.empty(); }

    // A login from client (its address) with password: the new session's token in *token.
    // After WEB_LOGIN_FREE_TRIES wrong ones an address waits, twice as long each time;
    // *retry_after says how many seconds.
    login_result login(std::string_view client, std::string_view password, web_clock::time_point now,
                       std::string* token, unsigned* retry_after);
    void logout(std::string_view token);

    // The session a Cookie header names; empty when none is valid (or none is needed: "").
    bool valid(const std::string* cookie_header, web_clock::time_point now, std::string* token) const;
    // The token writes must carry: the session's, or the service's own without a password.
    std::string write_token(std::string_view session) const;

    // The cookie that holds token (secure: only over HTTPS), and the one that clears it.
    static std::string cookie(std::string_view token, bool secure);
    static std::string cleared_cookie();
    // The value of name in a Cookie header; empty when absent.
    static std::string_view cookie_value(std::string_view header, std::string_view name);

private:
    struct session {
        std::string token;
        std::string write_token;
        web_clock::time_point expires;
    };
    struct tries {
        std::string client;
        unsigned wrong = 0;
        web_clock::time_point blocked_until{};
        web_clock::time_point last{};
    };

    std::string password_;
    std::chrono::seconds lifetime_;
    std::string own_token_;
    std::vector<session> sessions_;
    std::vector<tries> tries_;
};

// count random bytes from the system, as hex.
std::string random_hex(size_t count);
// Compares in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);
