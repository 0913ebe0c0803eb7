// The station's [opcua] table: serve as an OPC UA server (read and written
// in opcua_toml.h). Off unless the table is there.
//   port = 4840
//   listen = "127.0.0.1"          # an address of this machine; "0.0.0.0": every one
//   security = ["Basic256Sha256", "Aes256_Sha256_RsaPss"]   # each with Sign and
//                                 # SignAndEncrypt; "None" only when listed
//   anonymous = false             # true: a session without a user reads (never writes)
//   users_file = "opcua-users"    # users and their salted password hashes
//                                 # (brivant opcua add-user writes it)
//   trust_dir = "opcua-trusted"   # client certificates trusted (DER or PEM);
//                                 # none there, none trusted
// and the bounds on what clients may ask of it (every one finite):
//   max_sessions, max_secure_channels, max_message_bytes, max_chunks,
//   max_subscriptions, max_subscriptions_per_session, max_monitored_items,
//   max_monitored_items_per_subscription, max_publish_requests,
//   max_history_values
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivant::tool {

// The security policies the server can offer, by their names in the file.
const std::vector<std::string>& opcuaPolicyNames();

struct OpcuaLimits {
    std::uint32_t maxSessions = 20;
    std::uint32_t maxSecureChannels = 40;
    std::uint32_t maxMessageBytes = 4 * 1024 * 1024; // a whole message, all chunks
    std::uint32_t maxChunks = 64;                     // of 64 KiB each
    std::uint32_t maxSubscriptions = 100;
    std::uint32_t maxSubscriptionsPerSession = 10;
    std::uint32_t maxMonitoredItems = 10000;
    std::uint32_t maxMonitoredItemsPerSubscription = 2000;
    std::uint32_t maxPublishRequests = 10; // waiting, per session
    std::uint32_t maxHistoryValues = 1000; // per node and call; more by continuation
    bool operator==(const OpcuaLimits& other) const;
};

struct OpcuaSettings {
    int port = 4840;
    std::string listen = "127.0.0.1";
    std::vector<std::string> security{"Basic256Sha256", "Aes256_Sha256_RsaPss"};
    bool anonymous = false;
    std::string usersFile;
    std::string trustDir;
    OpcuaLimits limits;
    bool operator==(const OpcuaSettings& other) const;
};

} // namespace brivant::tool
