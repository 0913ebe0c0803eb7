#include "station/opcua_settings.h"

#include <algorithm>
#include <array>

#include "station/opcua_toml.h"

namespace brivant::tool {

namespace {

struct LimitKey {
    const char* key;
    std::uint32_t OpcuaLimits::*member;
    long long low;
    long long high;
};

// Each bound is finite: the stack takes 0 as "no bound", so 0 is refused.
constexpr std::array<LimitKey, 10> kLimitKeys{{
    {"max_sessions", &OpcuaLimits::maxSessions, 1, 1000},
    {"max_secure_channels", &OpcuaLimits::maxSecureChannels, 1, 2000},
    {"max_message_bytes", &OpcuaLimits::maxMessageBytes, 65536, 256 * 1024 * 1024},
    {"max_chunks", &OpcuaLimits::maxChunks, 1, 4096},
    {"max_subscriptions", &OpcuaLimits::maxSubscriptions, 1, 10000},
    {"max_subscriptions_per_session", &OpcuaLimits::maxSubscriptionsPerSession, 1, 1000},
    {"max_monitored_items", &OpcuaLimits::maxMonitoredItems, 1, 1000000},
    {"max_monitored_items_per_subscription", &OpcuaLimits::maxMonitoredItemsPerSubscription, 1, 100000},
    {"max_publish_requests", &OpcuaLimits::maxPublishRequests, 1, 1000},
    {"max_history_values", &OpcuaLimits::maxHistoryValues, 1, 100000},
}};

std::string keyList() {
    std::string keys = "port, listen, security, anonymous, users_file, trust_dir";
    for (const LimitKey& limit : kLimitKeys) {
        keys += std::string(", ") + limit.key;
    }
    return keys;
}

} // namespace

const std::vector<std::string>& opcuaPolicyNames() {
    static const std::vector<std::string> names{"None", "Basic256Sha256", "Aes256_Sha256_RsaPss",
                                                "Aes128_Sha256_RsaOaep"};
    return names;
}

void readOpcua(const toml::table& table, Problems& problems, OpcuaSettings& opcua) {
    for (auto&& [key, node] : table) {
        const std::string name(key.str());
        const std::string what = "opcua." + name;
        long long value = 0;
        const auto limit = std::find_if(kLimitKeys.begin(), kLimitKeys.end(),
                                        [&name](const LimitKey& l) { return name == l.key; });
        if (limit != kLimitKeys.end()) {
            if (integerIn(node, what, limit->low, limit->high, problems, value)) {
                opcua.limits.*(limit->member) = static_cast<std::uint32_t>(value);
            }
        } else if (name == "port") {
            if (integerIn(node, what, 1, 65535, problems, value)) {
                opcua.port = static_cast<int>(value);
            }
        } else if (name == "listen" || name == "users_file" || name == "trust_dir") {
            std::string& out = name == "listen" ? opcua.listen : name == "users_file" ? opcua.usersFile : opcua.trustDir;
            if (!node.is_string() || node.as_string()->get().empty()) {
                problems.add(node, what + " must be a non-empty string");
                continue;
            }
            out = node.as_string()->get();
            if (name == "listen" && out.find_first_of(" /[]\t\r\n") != std::string::npos) {
                problems.add(node, what + " must be an address, as \"127.0.0.1\" or \"0.0.0.0\"");
            }
        } else if (name == "anonymous") {
            if (!node.is_boolean()) {
                problems.add(node, what + " must be true or false, not " + std::string(typeName(node)));
                continue;
            }
            opcua.anonymous = node.as_boolean()->get();
        } else if (name == "security") {
            const toml::array* list = node.as_array();
            if (list == nullptr || list->empty()) {
                problems.add(node, what + " must be a list of policy names, as [\"Basic256Sha256\"]");
                continue;
            }
            opcua.security.clear();
            for (const toml::node& one : *list) {
                const std::string policy = one.is_string() ? one.as_string()->get() : "";
                const auto& known = opcuaPolicyNames();
                if (std::find(known.begin(), known.end(), policy) == known.end()) {
                    std::string names;
                    for (const std::string& n : known) {
                        names += (names.empty() ? "" : ", ") + n;
                    }
                    problems.add(one, what + " holds an unknown policy (" + names + ")");
                } else if (std::find(opcua.security.begin(), opcua.security.end(), policy) ==
                           opcua.security.end()) {
                    opcua.security.push_back(policy);
                }
            }
        } else {
            problems.add(key.source(), "unknown key '" + name + "' in opcua (" + keyList() + ")");
        }
    }
    if (!opcua.anonymous && opcua.usersFile.empty() && opcua.trustDir.empty()) {
        problems.add(table.source(), "opcua has no way in: set users_file (brivant opcua add-user writes one), "
                                     "trust_dir, or anonymous = true");
    }
}

void writeOpcua(std::ostream& out, const OpcuaSettings& o) {
    out << "\n[opcua]\n"
        << "port = " << o.port << "\n"
        << "listen = " << quoted(o.listen) << "\n"
        << "security = [";
    for (std::size_t i = 0; i < o.security.size(); ++i) {
        out << (i > 0 ? ", " : "") << quoted(o.security[i]);
    }
    out << "]\n"
        << "anonymous = " << (o.anonymous ? "true" : "false") << "\n";
    if (!o.usersFile.empty()) {
        out << "users_file = " << quoted(o.usersFile) << "\n";
    }
    if (!o.trustDir.empty()) {
        out << "trust_dir = " << quoted(o.trustDir) << "\n";
    }
    const OpcuaLimits defaults;
    for (const LimitKey& limit : kLimitKeys) {
        if (o.limits.*(limit.member) != defaults.*(limit.member)) {
            out << limit.key << " = " << o.limits.*(limit.member) << "\n";
        }
    }
}

bool OpcuaLimits::operator==(const OpcuaLimits& o) const {
    return std::all_of(kLimitKeys.begin(), kLimitKeys.end(),
                       [&](const LimitKey& l) { return this->*(l.member) == o.*(l.member); });
}

bool OpcuaSettings::operator==(const OpcuaSettings& o) const {
    return port == o.port && listen == o.listen && security == o.security && anonymous == o.anonymous &&
           usersFile == o.usersFile && trustDir == o.trustDir && limits == o.limits;
}

} // namespace brivant::tool
