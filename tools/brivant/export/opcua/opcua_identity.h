// The OPC UA server's own certificate, and the client certificates it
// trusts.
#pragma once

#include <string>
#include <vector>

namespace brivant::tool::opcua {

struct Identity {
    std::string certificate; // DER
    std::string privateKey;  // DER
    bool made = false;       // made at this start
};

// The certificate and key kept in `folder` for the station (opcua-NAME.der,
// opcua-NAME.key, the key 0600), made there when missing: self-signed,
// RSA 2048, for ten years, for `applicationUri` and `hostNames`. Throws
// std::runtime_error naming what failed.
Identity serverIdentity(const std::string& folder, const std::string& station,
                        const std::string& applicationUri, const std::vector<std::string>& hostNames);

// Every regular file in `folder` (DER or PEM), as the stack takes them: a
// PEM file with its terminating NUL. An empty or missing folder gives none.
std::vector<std::string> trustedCertificates(const std::string& folder);

// Changes when a file in `folder` is added, removed or rewritten.
std::string folderSignature(const std::string& folder);

} // namespace brivant::tool::opcua
