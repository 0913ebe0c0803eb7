#include "export/opcua/opcua_identity.h"

#include <open62541/plugin/create_certificate.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/atomic_file.h"

namespace brivant::tool::opcua {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMostCertificateBytes = 64 * 1024;

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return text.str();
}

UA_String uaText(const std::string& text) {
    return UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
}

// What the stack says while making a certificate: the failure itself is
// what the caller tells.
void quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}

std::string takeBytes(UA_ByteString& bytes) {
    std::string out(reinterpret_cast<const char*>(bytes.data), bytes.length);
    UA_ByteString_clear(&bytes);
    return out;
}

} // namespace

Identity serverIdentity(const std::string& folder, const std::string& station, const std::string& applicationUri,
                        const std::vector<std::string>& hostNames) {
    const fs::path certPath = fs::path(folder) / ("opcua-" + station + ".der");
    const fs::path keyPath = fs::path(folder) / ("opcua-" + station + ".key");
    std::error_code error;
    if (fs::exists(certPath, error) && fs::exists(keyPath, error)) {
        return Identity{readWhole(certPath), readWhole(keyPath), false};
    }
    std::vector<std::string> subject{"O=brivant", "CN=brivant station " + station};
    std::vector<std::string> alternatives{"URI:" + applicationUri};
    for (const std::string& host : hostNames) {
        alternatives.push_back("DNS:" + host);
    }
    std::vector<UA_String> subjectText, alternativeText;
    for (const std::string& s : subject) {
        subjectText.push_back(uaText(s));
    }
    for (const std::string& s : alternatives) {
        alternativeText.push_back(uaText(s));
    }
    UA_UInt16 keyBits = 2048;
    UA_UInt16 days = 3650;
    UA_KeyValuePair pairs[2];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
    UA_Variant_setScalar(&pairs[0].value, &keyBits, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
    UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params{2, pairs};
    UA_ByteString key = UA_BYTESTRING_NULL;
    UA_ByteString certificate = UA_BYTESTRING_NULL;
    const UA_Logger logger{&quiet, nullptr, nullptr};
    const UA_StatusCode made = UA_CreateCertificate(&logger, subjectText.data(), subjectText.size(),
                                                    alternativeText.data(), alternativeText.size(),
                                                    UA_CERTIFICATEFORMAT_DER, &params, &key, &certificate);
    if (made != UA_STATUSCODE_GOOD) {
        UA_ByteString_clear(&key);
        UA_ByteString_clear(&certificate);
        throw std::runtime_error(std::string("cannot make the OPC UA server's certificate: ") + UA_StatusCode_name(made));
    }
    Identity identity{takeBytes(certificate), takeBytes(key), true};
    // The key first: a certificate is never kept without its key.
    replaceFile(keyPath.string(), identity.privateKey, 0600);
    replaceFile(certPath.string(), identity.certificate, 0644);
    return identity;
}

std::vector<std::string> trustedCertificates(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->file_size(error) > kMostCertificateBytes) {
            continue;
        }
        std::string bytes;
        try {
            bytes = readWhole(it->path());
        } catch (const std::runtime_error&) {
            continue; // one that vanished or cannot be read is not trusted
        }
        if (bytes.find("-----BEGIN") != std::string::npos) {
            bytes.push_back('\0');
        }
        if (!bytes.empty()) {
            out.push_back(std::move(bytes));
        }
    }
    return out;
}

std::string folderSignature(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code one;
        const auto size = it->is_regular_file(one) ? it->file_size(one) : 0;
        const auto time = fs::last_write_time(it->path(), one).time_since_epoch().count();
        entries.push_back(it->path().filename().string() + ":" + std::to_string(size) + ":" + std::to_string(time));
    }
    std::sort(entries.begin(), entries.end());
    std::string signature;
    for (const std::string& entry : entries) {
        signature += entry + "\n";
    }
    return signature;
}

} // namespace brivant::tool::opcua
