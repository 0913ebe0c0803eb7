// serve as an OPC UA server ([opcua] in the station file): the station's
// units, their channels and settings as nodes (opcua_model.h), live values
// from the readers' latest samples, writes of settings through the same
// change path as the API, users from the users file and client
// certificates from the trust folder, and history from the journal.
//
// The server runs on a thread of its own, which alone touches the stack: no
// callback of it ever calls a unit. Every bound the stack leaves open is set
// (OpcuaLimits).
//
// A build without open62541 has the same class, which refuses to be made
// (opcua_unavailable.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "export/mqtt/mqtt_commands.h"
#include "export/mqtt/mqtt_connection.h"
#include "service/unit_reader.h"
#include "station/station_file.h"

namespace brivant::tool {

// False in a build without open62541: a station with [opcua] is refused.
bool opcuaBuiltIn();

struct OpcuaTally {
    bool listening = false;
    std::uint64_t sessions = 0;       // open now
    std::uint64_t writes = 0;         // settings written
    std::uint64_t writesRefused = 0;  // refused: type, range, rights, or the unit
    std::uint64_t loginsRefused = 0;  // a user or password that did not match
};

class OpcuaServer {
public:
    // Reads the users file, takes (or makes) the server's certificate in the
    // state folder and builds the nodes; with `journal`, the path of the
    // station's, each channel's Count and Status have their history there.
    // Throws InputError for a file that cannot be read, std::runtime_error
    // for the rest.
    OpcuaServer(const Station& station, std::string journal, PublisherLog log);
    ~OpcuaServer();
    OpcuaServer(const OpcuaServer&) = delete;
    OpcuaServer& operator=(const OpcuaServer&) = delete;

    // A unit's settings as they run now, for reads of the settings and
    // writes of one value of a setting that has several.
    using SettingsOf = std::function<std::optional<UnitSettings>(std::int16_t unit)>;
    // Before start(): writes are run by `runner` as the API would.
    void onCommand(CommandRunner runner, SettingsOf settings);
    // Listens (UsageError when the address or port cannot be had) and
    // starts the server's thread.
    void start();
    void stop();

    // From the readers' threads; never blocks for a client.
    std::shared_ptr<const ReaderListener> listener();

    // "opc.tcp://127.0.0.1:4840"
    std::string endpoint() const;
    OpcuaTally tally() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace brivant::tool
