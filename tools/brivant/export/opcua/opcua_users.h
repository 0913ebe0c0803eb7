// The OPC UA server's users: one a line in the users file,
//   NAME ROLE pbkdf2-sha256 ITERATIONS SALT HASH
// ROLE "read" (browse, read, subscribe, history) or "write" (and change
// settings); SALT and HASH in hex. No password is ever kept as written.
// `brivant opcua add-user` writes the lines; '#' begins a comment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brivant::tool::opcua {

struct User {
    std::string name;
    bool mayWrite = false;
    std::uint32_t iterations = 0;
    std::string salt; // hex
    std::string hash; // hex, 32 bytes of PBKDF2-HMAC-SHA256
};

// The users of `path`; InputError naming the file and the line of the
// first mistake, or when it cannot be read.
std::vector<User> readUsers(const std::string& path);

// A user for `name` with a new random salt. UsageError for a name that
// cannot stand in the file (empty, over 64 bytes, blanks or control
// characters) or an empty password.
User makeUser(const std::string& name, const std::string& password, bool mayWrite);

// Whether `password` is the user's, compared in constant time.
bool passwordMatches(const User& user, const std::string& password);

// Writes `user` into the file at `path` (made 0600 when new), in place of
// a line of the same name; OutputError when it cannot.
void saveUser(const std::string& path, const User& user);

constexpr std::uint32_t kHashIterations = 100000;

// The server's logins. A hash takes some 90 ms, on the thread that serves
// every client, so a password once matched is known again by a quick
// digest, and the slow hashes of passwords that do not match are bounded
// per second: past the bound a login is refused unchecked, and a client
// guessing passwords slows only itself.
class Logins {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSlowChecksPerSecond = 2;

    explicit Logins(std::vector<User> users) : users_(std::move(users)) {}

    // The user `name` whose password `password` is, or nullptr. The
    // pointer holds as long as this does.
    const User* check(const std::string& name, const std::string& password, Clock::time_point now);

    const std::vector<User>& users() const { return users_; }

private:
    std::vector<User> users_;
    std::map<std::string, std::string> known_; // name -> quick digest of the matched password
    Clock::time_point windowStart_{};
    int slowChecks_ = 0;
};

} // namespace brivant::tool::opcua
