// A build without open62541: a station with [opcua] is refused before
// this is ever made.
#include "export/opcua/opcua_server.h"

#include <stdexcept>

namespace brivant::tool {

bool opcuaBuiltIn() {
    return false;
}

struct OpcuaServer::Impl {};

OpcuaServer::OpcuaServer(const Station&, std::string, PublisherLog) {
    throw std::runtime_error("this build of brivant has no OPC UA (it was built without open62541)");
}
OpcuaServer::~OpcuaServer() = default;
void OpcuaServer::onCommand(CommandRunner, SettingsOf) {}
void OpcuaServer::start() {}
void OpcuaServer::stop() {}
std::shared_ptr<const ReaderListener> OpcuaServer::listener() {
    return nullptr;
}
std::string OpcuaServer::endpoint() const {
    return "";
}
OpcuaTally OpcuaServer::tally() const {
    return {};
}

} // namespace brivant::tool
