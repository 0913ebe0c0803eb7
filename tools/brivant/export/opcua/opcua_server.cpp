#include "export/opcua/opcua_server.h"

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "brivant.h"
#include "client/runtime_file.h"
#include "export/opcua/opcua_history.h"
#include "export/opcua/opcua_identity.h"
#include "export/opcua/opcua_listen.h"
#include "export/opcua/opcua_model.h"
#include "export/opcua/opcua_users.h"
#include "service/channel_change.h"
#include "util/tool_errors.h"

namespace brivant::tool {

namespace {

using opcua::ModelVariable;
using opcua::Stands;
using opcua::ValueType;

constexpr auto kTrustCheckEvery = std::chrono::seconds(1);
constexpr double kTurnMs = 50;
constexpr int kLogLinesPerMinute = 20;
constexpr std::int16_t kRcOk = 0;

const std::map<std::string, std::string>& policyUris() {
    static const std::map<std::string, std::string> uris{
        {"None", "http://opcfoundation.org/UA/SecurityPolicy#None"},
        {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
        {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"},
        {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"},
    };
    return uris;
}

UA_String uaText(const std::string& text) {
    return UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
}

std::string stdText(const UA_String& text) {
    return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

const UA_DataType* dataTypeOf(ValueType type) {
    switch (type) {
    case ValueType::Boolean:
        return &UA_TYPES[UA_TYPES_BOOLEAN];
    case ValueType::Byte:
        return &UA_TYPES[UA_TYPES_BYTE];
    case ValueType::UInt32:
        break;
    }
    return &UA_TYPES[UA_TYPES_UINT32];
}

UA_DateTime uaTime(const WallTime& time) {
    return UA_DateTime_fromUnixTime(0) +
           std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() * UA_DATETIME_USEC;
}

// The answer of the change path as a write's status.
UA_StatusCode writeStatus(int httpStatus) {
    switch (httpStatus) {
    case 200:
        return UA_STATUSCODE_GOOD;
    case 400:
        return UA_STATUSCODE_BADOUTOFRANGE;
    case 404:
        return UA_STATUSCODE_BADNODEIDUNKNOWN;
    case 502:
    case 503:
        return UA_STATUSCODE_BADNOTCONNECTED;
    case 504:
        return UA_STATUSCODE_BADTIMEOUT;
    default:
        return UA_STATUSCODE_BADINTERNALERROR;
    }
}

} // namespace

struct OpcuaServer::Impl {
    // What the readers last told of a unit.
    struct UnitState {
        std::optional<Sample> latest; // the newest that read
        bool answering = false;
        SteadyTime heard{};
    };
    // What a variable node's callbacks are given.
    struct Binding {
        Impl* impl;
        ModelVariable variable;
    };

    Impl(const Station& station, std::string journalPath, PublisherLog logTo)
        : settings(*station.opcua), stationName(station.name), journal(std::move(journalPath)), log(std::move(logTo)) {
        // A unit is not answering once it has been silent for this long: a
        // second, or three periods at a slow rate.
        silence = std::max(std::chrono::milliseconds(1000),
                           std::chrono::milliseconds(static_cast<long long>(3000.0 / std::max(0.01, station.rateHz))));
        if (!settings.usersFile.empty()) {
            logins = std::make_unique<opcua::Logins>(opcua::readUsers(settings.usersFile));
        }
        applicationUri = "urn:brivant:" + stationName;
        hostNames = {"localhost"};
        identity = opcua::serverIdentity(stateFolder(), stationName, applicationUri, hostNames);
        if (identity.made) {
            log("info", "opcua-certificate", "made the OPC UA server's certificate in " + stateFolder() +
                                                 " (clients trust it once)");
        }
        logger.log = &Impl::logLine;
        logger.context = this;
        logger.clear = nullptr;
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        configure(config);
        server = UA_Server_newWithConfig(&config);
        if (server == nullptr) {
            throw std::runtime_error("cannot make the OPC UA server");
        }
        building = true;
        buildModel(station);
        building = false;
    }

    ~Impl() {
        stop();
        if (server != nullptr) {
            UA_Server_delete(server);
        }
    }

    // ---- configuration -------------------------------------------------
    void configure(UA_ServerConfig& config) {
        config.logging = &logger;
        check(UA_ServerConfig_setBasics_withPort(&config, static_cast<UA_UInt16>(settings.port)), "its basics");
        // The stack binds with SO_REUSEADDR and SO_REUSEPORT, so that a
        // restart finds its port free at once; start() has checked that no
        // other server listens there (opcua_listen.h).
        config.tcpReuseAddr = true;
        UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        const std::string url = "opc.tcp://" + (settings.listen == "0.0.0.0" ? std::string() : listenHost()) + ":" +
                                std::to_string(settings.port);
        config.serverUrls = UA_String_new();
        *config.serverUrls = UA_STRING_ALLOC(url.c_str());
        config.serverUrlsSize = 1;

        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_STRING_ALLOC(applicationUri.c_str());
        UA_LocalizedText_clear(&config.applicationDescription.applicationName);
        config.applicationDescription.applicationName =
            UA_LOCALIZEDTEXT_ALLOC("en", ("brivant station " + stationName).c_str());
        UA_String_clear(&config.applicationDescription.productUri);
        config.applicationDescription.productUri = UA_STRING_ALLOC("urn:brivant");
        UA_BuildInfo_clear(&config.buildInfo);
        config.buildInfo.productUri = UA_STRING_ALLOC("urn:brivant");
        config.buildInfo.manufacturerName = UA_STRING_ALLOC("brivant");
        config.buildInfo.productName = UA_STRING_ALLOC("brivant serve");
        config.buildInfo.softwareVersion = UA_STRING_ALLOC(BRIVANT_VERSION_STRING);

        UA_ByteString certificate{identity.certificate.size(),
                                  reinterpret_cast<UA_Byte*>(identity.certificate.data())};
        UA_ByteString key{identity.privateKey.size(), reinterpret_cast<UA_Byte*>(identity.privateKey.data())};
        // None always, for GetEndpoints; sessions over it only when listed.
        check(UA_ServerConfig_addSecurityPolicyNone(&config, &certificate), "SecurityPolicy None");
        // Basic256Sha256 always, to encrypt passwords sent over any channel.
        check(UA_ServerConfig_addSecurityPolicyBasic256Sha256(&config, &certificate, &key), "Basic256Sha256");
        for (const std::string& policy : settings.security) {
            if (policy == "Aes256_Sha256_RsaPss") {
                check(UA_ServerConfig_addSecurityPolicyAes256Sha256RsaPss(&config, &certificate, &key), policy);
            } else if (policy == "Aes128_Sha256_RsaOaep") {
                check(UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(&config, &certificate, &key), policy);
            }
        }
        bool none = false;
        for (const std::string& policy : settings.security) {
            const UA_String uri = uaText(policyUris().at(policy));
            if (policy == "None") {
                none = true;
                check(UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_NONE), "the None endpoint");
                continue;
            }
            check(UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGN), policy + " Sign");
            check(UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT),
                  policy + " SignAndEncrypt");
        }
        config.securityPolicyNoneDiscoveryOnly = !none;
        config.allowNonePolicyPassword = false;

        // An empty trust list trusts nobody (the stack's default trusts all).
        loadTrusted(config);
        const UA_String tokenPolicy = uaText(policyUris().at("Basic256Sha256"));
        // The stack offers user names only with a list of them; login()
        // checks every one against the users file, so the list holds none.
        UA_UsernamePasswordLogin placeholder{UA_STRING_NULL, UA_STRING_NULL};
        check(UA_AccessControl_defaultWithLoginCallback(&config, settings.anonymous, &tokenPolicy, logins ? 1 : 0,
                                                        &placeholder, &Impl::login, this),
              "its access control");
        config.accessControl.getUserAccessLevel = &Impl::userAccessLevel;
        config.accessControl.getUserRightsMask = &Impl::userRights;

        if (!journal.empty()) {
            config.historyDatabase.context = this;
            config.historyDatabase.readRaw = &Impl::readRaw;
            config.historizingEnabled = true;
            config.accessHistoryDataCapability = true;
            config.maxReturnDataValues = settings.limits.maxHistoryValues;
        }

        const OpcuaLimits& l = settings.limits;
        config.tcpMaxMsgSize = l.maxMessageBytes;
        config.tcpMaxChunks = l.maxChunks;
        config.maxSessions = static_cast<UA_UInt16>(std::min<std::uint32_t>(l.maxSessions, 0xffff));
        config.maxSecureChannels = static_cast<UA_UInt16>(std::min<std::uint32_t>(l.maxSecureChannels, 0xffff));
        config.maxSessionTimeout = 10.0 * 60.0 * 1000.0;
        config.maxSubscriptions = l.maxSubscriptions;
        config.maxSubscriptionsPerSession = l.maxSubscriptionsPerSession;
        config.maxMonitoredItems = l.maxMonitoredItems;
        config.maxMonitoredItemsPerSubscription = l.maxMonitoredItemsPerSubscription;
        config.maxPublishReqPerSession = l.maxPublishRequests;
        config.maxRetransmissionQueueSize = 100;
        config.maxNotificationsPerPublish = 1000;
        config.maxReferencesPerNode = 1000;
        config.maxNodesPerRead = 1000;
        config.maxNodesPerWrite = 100;
        config.maxNodesPerBrowse = 1000;
        config.maxNodesPerRegisterNodes = 1000;
        config.maxNodesPerTranslateBrowsePathsToNodeIds = 1000;
        config.maxNodesPerMethodCall = 100;
        config.maxNodesPerNodeManagement = 0; // clients add no nodes
        config.maxMonitoredItemsPerCall = 1000;
        config.queueSizeLimits = UA_UInt32Range{1, 100};
        // The readers sample at up to 100 Hz.
        config.samplingIntervalLimits = UA_DurationRange{10.0, 24.0 * 3600.0 * 1000.0};
        config.publishingIntervalLimits = UA_DurationRange{50.0, 3600.0 * 1000.0};
    }

    void check(UA_StatusCode status, const std::string& what) {
        if (status != UA_STATUSCODE_GOOD) {
            throw std::runtime_error("cannot set up the OPC UA server's " + what + ": " + UA_StatusCode_name(status));
        }
    }

    std::string listenHost() const {
        return settings.listen == "localhost" ? "127.0.0.1" : settings.listen;
    }

    void loadTrusted(UA_ServerConfig& config) {
        std::vector<std::string> trusted;
        if (!settings.trustDir.empty()) {
            trusted = opcua::trustedCertificates(settings.trustDir);
            trustSignature = opcua::folderSignature(settings.trustDir);
        }
        std::vector<UA_ByteString> list;
        for (std::string& one : trusted) {
            list.push_back(UA_ByteString{one.size(), reinterpret_cast<UA_Byte*>(one.data())});
        }
        for (UA_CertificateVerification* pki : {&config.secureChannelPKI, &config.sessionPKI}) {
            if (pki->logging == nullptr) {
                pki->logging = &logger;
            }
            const UA_StatusCode status =
                UA_CertificateVerification_Trustlist(pki, list.data(), list.size(), nullptr, 0, nullptr, 0);
            if (status != UA_STATUSCODE_GOOD) {
                // A file that is not a certificate: nobody is trusted
                // until it is mended, and that is told.
                log("warning", "opcua-trust", "the certificates in " + settings.trustDir +
                                                  " cannot be read (" + UA_StatusCode_name(status) +
                                                  "): no client certificate is trusted");
                check(UA_CertificateVerification_Trustlist(pki, nullptr, 0, nullptr, 0, nullptr, 0), "trust list");
            }
        }
        trustedCount = list.size();
    }

    void reloadTrustedWhenChanged() {
        if (settings.trustDir.empty() || std::chrono::steady_clock::now() < nextTrustCheck) {
            return;
        }
        nextTrustCheck = std::chrono::steady_clock::now() + kTrustCheckEvery;
        if (opcua::folderSignature(settings.trustDir) != trustSignature) {
            loadTrusted(*UA_Server_getConfig(server));
            log("info", "opcua-trust", std::to_string(trustedCount) + " client certificate" +
                                           (trustedCount == 1 ? "" : "s") + " trusted (from " + settings.trustDir + ")");
        }
    }

    // ---- the model ---------------------------------------------------------
    UA_NodeId node(const std::string& id) const {
        return UA_NODEID_STRING(ns, const_cast<char*>(id.c_str()));
    }

    void addObject(const std::string& id, const std::string& name, const UA_NodeId& parent, UA_UInt32 reference,
                   UA_UInt32 type) {
        UA_ObjectAttributes attr = UA_ObjectAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name.c_str()));
        check(UA_Server_addObjectNode(server, node(id), parent, UA_NODEID_NUMERIC(0, reference),
                                      UA_QUALIFIEDNAME(ns, const_cast<char*>(name.c_str())),
                                      UA_NODEID_NUMERIC(0, type), attr, nullptr, nullptr),
              "node " + id);
    }

    // `standard`: a property the OPC UA namespace names (EURange).
    void addProperty(const std::string& parent, const std::string& name, const UA_Variant& value,
                     bool standard = false) {
        const std::string id = parent + "/" + name;
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name.c_str()));
        attr.value = value;
        attr.dataType = value.type->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ;
        check(UA_Server_addVariableNode(server, node(id), node(parent), UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
                                        UA_QUALIFIEDNAME(standard ? 0 : ns, const_cast<char*>(name.c_str())),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attr, nullptr, nullptr),
              "node " + id);
    }

    void addText(const std::string& parent, const std::string& name, const std::string& text) {
        UA_String value = uaText(text);
        UA_Variant variant;
        UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_STRING]);
        addProperty(parent, name, variant);
    }

    void buildModel(const Station& station) {
        ns = UA_Server_addNamespace(server, opcua::kNamespaceUri);
        addObject("Station", "Station", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NS0ID_ORGANIZES,
                  UA_NS0ID_FOLDERTYPE);
        for (const auto& entry : station.units) {
            const std::int16_t unit = entry.first;
            units[unit];
            const std::string unitId = opcua::unitNodeId(unit);
            addObject(unitId, unitId, node("Station"), UA_NS0ID_ORGANIZES, UA_NS0ID_BASEOBJECTTYPE);
            const std::string identification = unitId + "/Identification";
            addObject(identification, "Identification", node(unitId), UA_NS0ID_HASCOMPONENT, UA_NS0ID_FOLDERTYPE);
            addText(identification, "Manufacturer", "brivant");
            addText(identification, "Model", "three-channel USB counter");
            addText(identification, "SerialNumber", unitId);
            addText(identification, "SoftwareRevision", BRIVANT_VERSION_STRING);
            for (int channel = 0; channel <= kMaxChannel; ++channel) {
                addObject(opcua::channelNodeId(unit, channel), "channel-" + std::to_string(channel), node(unitId),
                          UA_NS0ID_HASCOMPONENT, UA_NS0ID_BASEOBJECTTYPE);
            }
            for (const ModelVariable& variable : opcua::unitVariables(unit)) {
                if (variable.stands == Stands::Setting && variable.setting->action == nullptr &&
                    std::string(variable.setting->key) != "run") {
                    continue; // the station's alone: nothing a client can set
                }
                addVariable(variable);
            }
        }
    }

    void addVariable(const ModelVariable& variable) {
        bindings.push_back(Binding{this, variable});
        Binding& binding = bindings.back();
        const bool writable = variable.stands == Stands::Setting;
        const std::string parent =
            variable.channel < 0 ? opcua::unitNodeId(variable.unit) : opcua::channelNodeId(variable.unit, variable.channel);
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(variable.name.c_str()));
        attr.dataType = dataTypeOf(variable.type)->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        const bool historic = !journal.empty() && (variable.stands == Stands::Count || variable.stands == Stands::Status);
        attr.accessLevel = static_cast<UA_Byte>(UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0) |
                                                (historic ? UA_ACCESSLEVELMASK_HISTORYREAD : 0));
        attr.historizing = historic;
        attr.minimumSamplingInterval = 10.0;
        if (historic) {
            historyNodes[variable.nodeId] = &binding.variable;
        }
        UA_DataSource source;
        source.read = &Impl::readValue;
        source.write = writable ? &Impl::writeValue : nullptr;
        check(UA_Server_addDataSourceVariableNode(
                  server, node(variable.nodeId), node(parent), UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                  UA_QUALIFIEDNAME(ns, const_cast<char*>(variable.name.c_str())),
                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, &binding, nullptr),
              "node " + variable.nodeId);
        if (writable && variable.type != ValueType::Boolean) {
            UA_Range range{0.0, static_cast<double>(variable.high)};
            UA_Variant value;
            UA_Variant_setScalar(&value, &range, &UA_TYPES[UA_TYPES_RANGE]);
            addProperty(variable.nodeId, "EURange", value, true);
        }
    }

    // ---- values ------------------------------------------------------------
    static UA_StatusCode readValue(UA_Server*, const UA_NodeId*, void* sessionContext, const UA_NodeId*,
                                   void* nodeContext, UA_Boolean, const UA_NumericRange* range, UA_DataValue* value) {
        (void)sessionContext;
        if (range != nullptr) {
            value->hasStatus = true;
            value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
            return UA_STATUSCODE_GOOD;
        }
        auto* binding = static_cast<Binding*>(nodeContext);
        if (binding->impl->building) {
            // The stack reads each node as it is added, to check its type.
            setNumber(*value, binding->variable.type, 0);
            return UA_STATUSCODE_GOOD;
        }
        try {
            binding->impl->read(binding->variable, *value);
        } catch (const std::exception&) {
            value->hasStatus = true;
            value->status = UA_STATUSCODE_BADINTERNALERROR;
        }
        return UA_STATUSCODE_GOOD;
    }

    void read(const ModelVariable& variable, UA_DataValue& value) {
        std::optional<Sample> latest;
        bool answering = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            const UnitState& state = units[variable.unit];
            latest = state.latest;
            answering = state.answering && std::chrono::steady_clock::now() - state.heard < silence;
        }
        std::uint64_t number = 0;
        switch (variable.stands) {
        case Stands::Answering:
            number = answering ? 1 : 0;
            if (latest) {
                value.hasSourceTimestamp = true;
                value.sourceTimestamp = uaTime(latest->time);
            }
            break;
        case Stands::Count:
        case Stands::Status: {
            if (!latest || !answering) {
                value.hasStatus = true;
                value.status = UA_STATUSCODE_BADNOTCONNECTED;
                if (latest) {
                    value.hasSourceTimestamp = true;
                    value.sourceTimestamp = uaTime(latest->time);
                }
                return;
            }
            const auto channel = static_cast<std::size_t>(variable.channel);
            number = variable.stands == Stands::Count ? static_cast<std::uint32_t>(latest->counts[channel])
                                                      : latest->status[channel];
            value.hasSourceTimestamp = true;
            value.sourceTimestamp = uaTime(latest->time);
            break;
        }
        case Stands::Setting: {
            std::optional<UnitSettings> now;
            if (settingsOf) {
                now = settingsOf(variable.unit);
            }
            if (!now) {
                value.hasStatus = true;
                value.status = UA_STATUSCODE_BADNOTREADABLE;
                return;
            }
            number = variable.setting->get(now->channels[static_cast<std::size_t>(variable.channel)])[variable.index];
            break;
        }
        }
        setNumber(value, variable.type, number);
    }

    static void setNumber(UA_DataValue& value, ValueType type, std::uint64_t number) {
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        switch (type) {
        case ValueType::Boolean: {
            const UA_Boolean b = number != 0;
            status = UA_Variant_setScalarCopy(&value.value, &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
            break;
        }
        case ValueType::Byte: {
            const auto b = static_cast<UA_Byte>(number);
            status = UA_Variant_setScalarCopy(&value.value, &b, &UA_TYPES[UA_TYPES_BYTE]);
            break;
        }
        case ValueType::UInt32: {
            const auto w = static_cast<UA_UInt32>(number);
            status = UA_Variant_setScalarCopy(&value.value, &w, &UA_TYPES[UA_TYPES_UINT32]);
            break;
        }
        }
        value.hasValue = status == UA_STATUSCODE_GOOD;
        if (status != UA_STATUSCODE_GOOD) {
            value.hasStatus = true;
            value.status = status;
        }
    }

    static UA_StatusCode writeValue(UA_Server*, const UA_NodeId*, void* sessionContext, const UA_NodeId*,
                                    void* nodeContext, const UA_NumericRange* range, const UA_DataValue* value) {
        auto* binding = static_cast<Binding*>(nodeContext);
        Impl& impl = *binding->impl;
        UA_StatusCode status = UA_STATUSCODE_BADINTERNALERROR;
        try {
            status = range != nullptr ? UA_STATUSCODE_BADINDEXRANGEINVALID
                                      : impl.write(binding->variable, sessionContext, *value);
        } catch (const std::exception& e) {
            impl.log("error", "opcua-write", "a write of " + binding->variable.nodeId + " failed: " + e.what());
        }
        std::lock_guard<std::mutex> guard(impl.lock);
        ++(status == UA_STATUSCODE_GOOD ? impl.writes : impl.writesRefused);
        return status;
    }

    UA_StatusCode write(const ModelVariable& variable, void* sessionContext, const UA_DataValue& value) {
        // The stack has checked the rights and the type; read back here so
        // that neither can be skipped.
        const auto* user = static_cast<const opcua::User*>(sessionContext);
        if (user == nullptr || !user->mayWrite) {
            return UA_STATUSCODE_BADUSERACCESSDENIED;
        }
        if (!value.hasValue || !UA_Variant_isScalar(&value.value) || value.value.type != dataTypeOf(variable.type)) {
            return UA_STATUSCODE_BADTYPEMISMATCH;
        }
        std::uint64_t number = 0;
        switch (variable.type) {
        case ValueType::Boolean:
            number = *static_cast<const UA_Boolean*>(value.value.data) ? 1 : 0;
            break;
        case ValueType::Byte:
            number = *static_cast<const UA_Byte*>(value.value.data);
            break;
        case ValueType::UInt32:
            number = *static_cast<const UA_UInt32*>(value.value.data);
            break;
        }
        const std::optional<std::uint32_t> checked = opcua::settingValue(variable, number);
        if (!checked) {
            return UA_STATUSCODE_BADOUTOFRANGE;
        }
        if (!runner) {
            return UA_STATUSCODE_BADNOTWRITABLE;
        }
        ChannelSettings now{};
        if (settingsOf) {
            if (const std::optional<UnitSettings> unit = settingsOf(variable.unit)) {
                now = unit->channels[static_cast<std::size_t>(variable.channel)];
            }
        }
        const OneValueChange change = oneValueChange(*variable.setting, variable.index, *checked, now);
        int httpStatus = 0;
        const nlohmann::json answer = runner(std::to_string(variable.unit), std::to_string(variable.channel),
                                             change.action, change.body, httpStatus);
        if (httpStatus == 200) {
            log("info", "opcua-write", user->name + " set " + variable.nodeId + " to " + std::to_string(*checked));
        } else {
            log("warning", "opcua-write", user->name + "'s write of " + variable.nodeId + " failed (" +
                                              std::to_string(httpStatus) + "): " + answer.value("error", answer.dump()));
        }
        return writeStatus(httpStatus);
    }

    // ---- history -----------------------------------------------------------
    static void readRaw(UA_Server*, void* context, const UA_NodeId*, void*, const UA_RequestHeader*,
                        const UA_ReadRawModifiedDetails* details, UA_TimestampsToReturn timestamps,
                        UA_Boolean releaseContinuationPoints, size_t size, const UA_HistoryReadValueId* nodes,
                        UA_HistoryReadResponse* response, UA_HistoryData* const* const data) {
        auto* impl = static_cast<Impl*>(context);
        for (size_t i = 0; i < size; ++i) {
            UA_HistoryReadResult& result = response->results[i];
            if (releaseContinuationPoints) {
                result.statusCode = UA_STATUSCODE_GOOD; // none is kept here
                continue;
            }
            try {
                result.statusCode = impl->readOne(nodes[i], details, timestamps, *data[i], result.continuationPoint);
            } catch (const std::exception& e) {
                impl->log("error", "opcua-history", std::string("a history read failed: ") + e.what());
                result.statusCode = UA_STATUSCODE_BADINTERNALERROR;
            }
        }
    }

    UA_StatusCode readOne(const UA_HistoryReadValueId& node, const UA_ReadRawModifiedDetails* details,
                          UA_TimestampsToReturn timestamps, UA_HistoryData& data, UA_ByteString& next) {
        if (node.nodeId.namespaceIndex != ns || node.nodeId.identifierType != UA_NODEIDTYPE_STRING) {
            return UA_STATUSCODE_BADNODEIDUNKNOWN;
        }
        const auto found = historyNodes.find(stdText(node.nodeId.identifier.string));
        if (found == historyNodes.end()) {
            return UA_STATUSCODE_BADHISTORYOPERATIONUNSUPPORTED;
        }
        if (node.indexRange.length > 0) {
            return UA_STATUSCODE_BADINDEXRANGEINVALID;
        }
        const opcua::HistoryRead read{details, &node.continuationPoint, settings.limits.maxHistoryValues, timestamps};
        return opcua::readJournal(journal, *found->second, read, data, next);
    }

    // ---- users -------------------------------------------------------------
    static UA_StatusCode login(const UA_String* userName, const UA_ByteString* password, size_t,
                               const UA_UsernamePasswordLogin*, void** sessionContext, void* loginContext) {
        auto* impl = static_cast<Impl*>(loginContext);
        try {
            if (impl->logins) {
                if (const opcua::User* user =
                        impl->logins->check(stdText(*userName), stdText(*password), std::chrono::steady_clock::now())) {
                    *sessionContext = const_cast<opcua::User*>(user);
                    return UA_STATUSCODE_GOOD;
                }
            }
        } catch (const std::exception& e) {
            impl->log("error", "opcua-login", std::string("a login could not be checked: ") + e.what());
        }
        std::lock_guard<std::mutex> guard(impl->lock);
        ++impl->loginsRefused;
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }

    static bool mayWrite(void* sessionContext) {
        const auto* user = static_cast<const opcua::User*>(sessionContext);
        return user != nullptr && user->mayWrite;
    }

    static UA_Byte userAccessLevel(UA_Server*, UA_AccessControl*, const UA_NodeId*, void* sessionContext,
                                   const UA_NodeId*, void*) {
        return mayWrite(sessionContext) ? 0xFF
                                        : static_cast<UA_Byte>(UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_HISTORYREAD);
    }

    static UA_UInt32 userRights(UA_Server*, UA_AccessControl*, const UA_NodeId*, void* sessionContext,
                                const UA_NodeId*, void*) {
        return mayWrite(sessionContext) ? 0xFFFFFFFF : 0;
    }

    // ---- the stack's log, bounded ------------------------------------------
    static void logLine(void* context, UA_LogLevel level, UA_LogCategory, const char* message, va_list args) {
        // Its default access control warns that users have every right;
        // ours takes them back (userAccessLevel, userRights).
        if (level < UA_LOGLEVEL_WARNING || std::strncmp(message, "AccessControl: Unconfigured", 27) == 0) {
            return;
        }
        auto* impl = static_cast<Impl*>(context);
        char text[512];
        std::vsnprintf(text, sizeof text, message, args);
        const auto now = std::chrono::steady_clock::now();
        std::uint64_t held = 0;
        {
            std::lock_guard<std::mutex> guard(impl->lock);
            if (now - impl->logMinute > std::chrono::minutes(1)) {
                held = impl->logHeld;
                impl->logHeld = 0;
                impl->logLines = 0;
                impl->logMinute = now;
            }
            if (++impl->logLines > kLogLinesPerMinute) {
                ++impl->logHeld;
                return;
            }
        }
        try {
            if (held > 0) {
                impl->log("warning", "opcua", std::to_string(held) + " more lines of the OPC UA stack were not logged");
            }
            impl->log(level >= UA_LOGLEVEL_ERROR ? "error" : "warning", "opcua", text);
        } catch (...) {
            // the log is never a reason to stop serving
        }
    }

    // ---- running -----------------------------------------------------------
    void start() {
        if (!opcua::portFree(listenHost(), settings.port)) {
            throw UsageError("opcua: port " + std::to_string(settings.port) + " on " + settings.listen +
                             " is in use; set opcua.port");
        }
        const UA_StatusCode status = UA_Server_run_startup(server);
        if (status != UA_STATUSCODE_GOOD) {
            throw UsageError("opcua: cannot listen on " + settings.listen + ":" + std::to_string(settings.port) +
                             " (" + UA_StatusCode_name(status) + ")");
        }
        // The stack waits up to half a second for the network between its
        // timers: a tick of its own makes a stop (serve's, the service
        // manager's) seen within one.
        UA_UInt64 tick = 0;
        UA_Server_addRepeatedCallback(server, [](UA_Server*, void*) {}, nullptr, kTurnMs, &tick);
        running = true;
        {
            std::lock_guard<std::mutex> guard(lock);
            listening = true;
        }
        thread = std::thread([this] { run(); });
        log("info", "opcua", "OPC UA on " + endpoint() + " (" + policyList() + ")");
    }

    std::string policyList() const {
        std::string out;
        for (const std::string& policy : settings.security) {
            out += (out.empty() ? "" : ", ") + policy;
        }
        const std::size_t users = logins ? logins->users().size() : 0;
        return out + (settings.anonymous ? "; anonymous reads" : "") +
               (users == 0 ? "" : "; " + std::to_string(users) + " user" + (users == 1 ? "" : "s"));
    }

    std::string endpoint() const {
        return "opc.tcp://" + (settings.listen == "0.0.0.0" ? std::string("0.0.0.0") : listenHost()) + ":" +
               std::to_string(settings.port);
    }

    void run() {
        while (running) {
            try {
                UA_Server_run_iterate(server, true);
                reloadTrustedWhenChanged();
                const UA_ServerStatistics statistics = UA_Server_getStatistics(server);
                std::lock_guard<std::mutex> guard(lock);
                sessions = statistics.ss.currentSessionCount;
            } catch (const std::exception& e) {
                log("error", "opcua", std::string("the OPC UA server's turn failed: ") + e.what());
            }
        }
        UA_Server_run_shutdown(server);
        std::lock_guard<std::mutex> guard(lock);
        listening = false;
        sessions = 0;
    }

    void stop() {
        if (thread.joinable()) {
            running = false;
            thread.join();
        }
    }

    std::shared_ptr<const ReaderListener> listener() {
        auto out = std::make_shared<ReaderListener>();
        out->sample = [this](std::int16_t id, const Sample& sample, std::optional<bool>) {
            std::lock_guard<std::mutex> guard(lock);
            const auto unit = units.find(id);
            if (unit == units.end()) {
                return;
            }
            unit->second.answering = sample.result == kRcOk;
            if (sample.result == kRcOk) {
                unit->second.latest = sample;
                unit->second.heard = std::chrono::steady_clock::now();
            }
        };
        out->event = [this](const UnitEvent& event) {
            if (event.event != "not-answering") {
                return;
            }
            std::lock_guard<std::mutex> guard(lock);
            const auto unit = units.find(event.unit);
            if (unit != units.end()) {
                unit->second.answering = false;
            }
        };
        return out;
    }

    OpcuaSettings settings;
    std::string stationName;
    std::string journal; // empty: no history
    PublisherLog log;
    std::chrono::milliseconds silence{1000};
    std::unique_ptr<opcua::Logins> logins; // none without a users file
    std::string applicationUri;
    std::vector<std::string> hostNames;
    opcua::Identity identity;
    UA_Logger logger{};
    UA_Server* server = nullptr;
    UA_UInt16 ns = 0;
    bool building = false; // the nodes are being added (on the constructing thread)
    std::deque<Binding> bindings; // the nodes' contexts: never moved
    std::map<std::string, const ModelVariable*> historyNodes;
    std::string trustSignature;
    std::size_t trustedCount = 0;
    SteadyTime nextTrustCheck{};

    CommandRunner runner;
    SettingsOf settingsOf;

    std::atomic<bool> running{false};
    std::thread thread;

    mutable std::mutex lock; // the rest
    std::map<std::int16_t, UnitState> units;
    bool listening = false;
    std::uint64_t sessions = 0;
    std::uint64_t writes = 0;
    std::uint64_t writesRefused = 0;
    std::uint64_t loginsRefused = 0;
    SteadyTime logMinute{};
    int logLines = 0;
    std::uint64_t logHeld = 0;
};

bool opcuaBuiltIn() {
    return true;
}

OpcuaServer::OpcuaServer(const Station& station, std::string journal, PublisherLog log)
    : impl_(std::make_unique<Impl>(station, std::move(journal), std::move(log))) {}

OpcuaServer::~OpcuaServer() = default;

void OpcuaServer::onCommand(CommandRunner runner, SettingsOf settings) {
    impl_->runner = std::move(runner);
    impl_->settingsOf = std::move(settings);
}

void OpcuaServer::start() {
    impl_->start();
}

void OpcuaServer::stop() {
    impl_->stop();
}

std::shared_ptr<const ReaderListener> OpcuaServer::listener() {
    return impl_->listener();
}

std::string OpcuaServer::endpoint() const {
    return impl_->endpoint();
}

OpcuaTally OpcuaServer::tally() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    OpcuaTally t;
    t.listening = impl_->listening;
    t.sessions = impl_->sessions;
    t.writes = impl_->writes;
    t.writesRefused = impl_->writesRefused;
    t.loginsRefused = impl_->loginsRefused;
    return t;
}

} // namespace brivant::tool
