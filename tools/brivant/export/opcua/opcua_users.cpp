#include "export/opcua/opcua_users.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "util/random_token.h"
#include "util/tool_errors.h"

namespace brivant::tool::opcua {

namespace {

constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMostNameBytes = 64;
constexpr const char* kScheme = "pbkdf2-sha256";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool isHex(const std::string& text) {
    return !text.empty() && text.size() % 2 == 0 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string derive(const std::string& password, const std::string& salt, std::uint32_t iterations) {
    unsigned char out[kHashBytes];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    const int failed =
        mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) != 0 ||
        mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                                  reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), iterations,
                                  kHashBytes, out) != 0;
    mbedtls_md_free(&md);
    if (failed) {
        throw std::runtime_error("cannot hash a password (mbedTLS refused)");
    }
    return hex(out, sizeof out);
}

// SHA-256 of the salt and the password: to know a password matched once.
std::string quickDigest(const User& user, const std::string& password) {
    const std::string text = user.salt + ":" + password;
    unsigned char out[32];
    if (mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char*>(text.data()),
                   text.size(), out) != 0) {
        throw std::runtime_error("cannot hash a password (mbedTLS refused)");
    }
    return hex(out, sizeof out);
}

std::string nameProblem(const std::string& name) {
    if (name.empty()) {
        return "is empty";
    }
    if (name.size() > kMostNameBytes) {
        return "is longer than " + std::to_string(kMostNameBytes) + " bytes";
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return "holds a blank or a control character";
        }
    }
    return "";
}

std::string lineOf(const User& user) {
    return user.name + " " + (user.mayWrite ? "write" : "read") + " " + kScheme + " " +
           std::to_string(user.iterations) + " " + user.salt + " " + user.hash + "\n";
}

} // namespace

std::vector<User> readUsers(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw InputError("cannot read the OPC UA users file " + path);
    }
    std::vector<User> users;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') {
            continue;
        }
        std::istringstream fields(line);
        User user;
        std::string role, scheme, iterations, rest;
        if (!(fields >> user.name >> role >> scheme >> iterations >> user.salt >> user.hash) || (fields >> rest)) {
            throw InputError(where + "a user is NAME ROLE " + kScheme + " ITERATIONS SALT HASH "
                             "(brivant opcua add-user writes them)");
        }
        if (role != "read" && role != "write") {
            throw InputError(where + "the role must be read or write, not '" + role + "'");
        }
        user.mayWrite = role == "write";
        if (scheme != kScheme) {
            throw InputError(where + "the hash must be " + kScheme + ", not '" + scheme + "'");
        }
        if (iterations.empty() || iterations.size() > 9 ||
            iterations.find_first_not_of("0123456789") != std::string::npos || std::stoul(iterations) < 1000) {
            throw InputError(where + "the iterations must be a number from 1000 to 999999999");
        }
        user.iterations = static_cast<std::uint32_t>(std::stoul(iterations));
        if (!isHex(user.salt) || !isHex(user.hash) || user.hash.size() != 2 * kHashBytes) {
            throw InputError(where + "the salt and the hash must be lowercase hex, the hash of 32 bytes");
        }
        for (const User& other : users) {
            if (other.name == user.name) {
                throw InputError(where + "user " + user.name + " is there twice");
            }
        }
        users.push_back(std::move(user));
    }
    if (in.bad()) {
        throw InputError("cannot read the OPC UA users file " + path);
    }
    return users;
}

User makeUser(const std::string& name, const std::string& password, bool mayWrite) {
    if (const std::string why = nameProblem(name); !why.empty()) {
        throw UsageError("the user's name " + why);
    }
    if (password.empty()) {
        throw UsageError("the password is empty");
    }
    User user;
    user.name = name;
    user.mayWrite = mayWrite;
    user.iterations = kHashIterations;
    user.salt = randomToken();
    user.hash = derive(password, user.salt, user.iterations);
    return user;
}

bool passwordMatches(const User& user, const std::string& password) {
    return sameToken(derive(password, user.salt, user.iterations), user.hash);
}

const User* Logins::check(const std::string& name, const std::string& password, Clock::time_point now) {
    const User* user = nullptr;
    for (const User& one : users_) {
        if (one.name == name) {
            user = &one;
        }
    }
    if (user == nullptr || password.empty()) {
        return nullptr;
    }
    const auto known = known_.find(name);
    if (known != known_.end() && sameToken(quickDigest(*user, password), known->second)) {
        return user;
    }
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        slowChecks_ = 0;
    }
    if (slowChecks_ >= kSlowChecksPerSecond) {
        return nullptr;
    }
    ++slowChecks_;
    if (!passwordMatches(*user, password)) {
        return nullptr;
    }
    known_[name] = quickDigest(*user, password);
    return user;
}

void saveUser(const std::string& path, const User& user) {
    std::string text;
    bool replaced = false;
    std::ifstream in(path);
    if (in) {
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            if ((fields >> name) && name == user.name) {
                text += lineOf(user);
                replaced = true;
            } else {
                text += line + "\n";
            }
        }
    } else {
        text = "# brivant serve's OPC UA users: NAME ROLE " + std::string(kScheme) +
               " ITERATIONS SALT HASH (written by brivant opcua add-user)\n";
    }
    if (!replaced) {
        text += lineOf(user);
    }
    replaceFile(path, text, 0600);
}

} // namespace brivant::tool::opcua
