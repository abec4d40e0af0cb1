/*
 * Keeps login sessions and per-address counts of wrong passwords in memory, with times passed in
 * by the caller. A login that passes the password check stores a random session token and a
 * separate write token. A request's cookie is then matched against the stored sessions, and the
 * token found there leads to the write token. Without a password no session is needed, and one
 * write token made at construction serves everybody.
 */
#include "bridge/web_sessions.hpp"

#include <algorithm>
#include <sys/random.h>

#include "engine/hex_text.hpp"

namespace {

constexpr unsigned LOGIN_WAIT_MAX_S = 300;

} // namespace

std::string random_hex(size_t count)
{
    std::vector<uint8_t> bytes(count);
    size_t filled = 0;
    while (filled < count) {
        ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n <= 0) {
            continue; // interrupted; the pool is ready once the system runs
        }
        // getrandom may deliver fewer bytes than asked, so the next round continues behind those
        // already filled.
        filled += static_cast<size_t>(n);
    }
    return hex_text(bytes, hex_style::lower);
}

bool same_secret(std::string_view a, std::string_view b)
{
    // An empty b never matches, so an unset secret cannot be met by an empty input.
    if (a.size() != b.size() || b.empty()) {
        return false;
    }
    // Differences are gathered over the whole length instead of stopping at the first one.
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

web_sessions::web_sessions(std::string password, std::chrono::seconds lifetime)
    : password_(std::move(password)), lifetime_(lifetime), own_token_(random_hex(16))
{
}

login_result web_sessions::login(std::string_view client, std::string_view password, web_clock::time_point now,
                                 std::string* token, unsigned* retry_after)
{
    auto entry = std::find_if(tries_.begin(), tries_.end(), [&](const tries& t) { return t.client == client; });
    if (entry == tries_.end()) {
        if (tries_.size() >= WEB_LOGIN_ADDRESSES_MAX) {
            // The address heard from longest ago makes room.
            tries_.erase(std::min_element(tries_.begin(), tries_.end(),
                                          [](const tries& a, const tries& b) { return a.last < b.last; }));
        }
        tries_.push_back({std::string(client), 0, {}, now});
        // push_back may move the elements, so the iterator is taken anew.
        entry = tries_.end() - 1;
    }
    // Refused attempts count as heard from too, which keeps a waiting address from being the first
    // to make room.
    entry->last = now;
    // While the wait runs the password is not looked at and wrong does not grow. The rest is
    // rounded up: 1.2 s left is reported as 2.
    if (now < entry->blocked_until) {
        *retry_after = static_cast<unsigned>(
            std::chrono::ceil<std::chrono::seconds>(entry->blocked_until - now).count());
        return login_result::too_many;
    }
    if (password_.empty() || !same_secret(password, password_)) {
        ++entry->wrong;
        if (entry->wrong >= WEB_LOGIN_FREE_TRIES) {
            // The fifth wrong password gives 1 s, the sixth 2 s, the thirteenth 256 s; from the
            // fourteenth on the cap of 300 s holds. Limiting the shift to 9 keeps it within the
            // width of unsigned.
            unsigned shift = std::min(entry->wrong - WEB_LOGIN_FREE_TRIES, 9u);
            entry->blocked_until = now + std::chrono::seconds(std::min(1u << shift, LOGIN_WAIT_MAX_S));
        }
        return login_result::wrong;
    }
    // Success forgets the address's wrong tries; entry is invalid from here on.
    tries_.erase(entry);
    std::erase_if(sessions_, [&](const session& s) { return s.expires <= now; });
    // All sessions get the same lifetime, so the one that expires first is the oldest login.
    if (sessions_.size() >= WEB_SESSIONS_MAX) {
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const session& a, const session& b) { return a.expires < b.expires; }));
    }
    sessions_.push_back({random_hex(32), random_hex(16), now + lifetime_});
    *token = sessions_.back().token;
    return login_result::ok;
}

void web_sessions::logout(std::string_view token)
{
    std::erase_if(sessions_, [&](const session& s) { return same_secret(token, s.token); });
}

bool web_sessions::valid(const std::string* cookie_header, web_clock::time_point now, std::string* token) const
{
    token->clear();
    if (!needs_login()) {
        return true;
    }
    if (cookie_header == nullptr) {
        return false;
    }
    std::string_view asked = cookie_value(*cookie_header, WEB_SESSION_COOKIE);
    for (const session& s : sessions_) {
        if (s.expires > now && same_secret(asked, s.token)) {
            *token = s.token;
            return true;
        }
    }
    return false;
}

// Expiry is not checked here, so session_token should come from valid(), which leaves it empty
// when no login is needed.
std::string web_sessions::write_token(std::string_view session_token) const
{
    for (const session& s : sessions_) {
        if (s.token == session_token) {
            return s.write_token;
        }
    }
    return needs_login() ? std::string() : own_token_;
}

std::string web_sessions::cookie(std::string_view token, bool secure)
{
    // Appended in place: GCC 12 takes a temporary's + "literal" for a write past it.
    std::string text = WEB_SESSION_COOKIE;
    text.append("=").append(token).append("; Path=/; HttpOnly; SameSite=Strict");
    if (secure) {
        text.append("; Secure");
    }
    return text;
}

std::string web_sessions::cleared_cookie()
{
    std::string text = WEB_SESSION_COOKIE;
    text.append("=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return text;
}

// The result points into header and lives only as long as its text.
std::string_view web_sessions::cookie_value(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        // The '=' must follow directly, so tavrisk_session2=x is not taken for tavrisk_session;
        // the size check keeps that index in range.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        if (end == std::string_view::npos) {
            break;
        }
        header.remove_prefix(end + 1);
    }
    return {};
}
