// The OPC UA server over simulated units, one unplugged and plugged back
// while node-opcua-client (tests/opcua-client/client.mjs) is subscribed.
// It runs in the servers stage, which installs the client and names it in
// BRIVANT_OPCUA_CLIENT; elsewhere it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "export/opcua/opcua_server.h"
#include "station/station_file.h"
#include "tool_support.h"

namespace brivant::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class OpcuaUnplug : public SimTest {};

TEST_F(OpcuaUnplug, AUnitUnpluggedIsBadNotConnectedAndGoodAgainWhenBack) {
    const char* clientScript = std::getenv("BRIVANT_OPCUA_CLIENT");
    if (clientScript == nullptr || !tool::opcuaBuiltIn()) {
        GTEST_SKIP() << "the servers stage runs this, with the npm client installed (BRIVANT_OPCUA_CLIENT)";
    }
    char folder[] = "/tmp/brivant-opcua-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    struct Restored { // whatever the test's outcome
        std::string folder;
        std::optional<std::string> state;
        ~Restored() {
            if (state) {
                ::setenv("XDG_STATE_HOME", state->c_str(), 1);
            } else {
                ::unsetenv("XDG_STATE_HOME");
            }
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } restored{folder, std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME"))
                                                      : std::nullopt};
    ::setenv("XDG_STATE_HOME", folder, 1); // the server's certificate goes there

    addLiveUnits({0, 1});
    const int port = freePort();
    const tool::Station station = tool::parseStation(
        "station = \"bench\"\n[unit.0]\n[unit.1]\n[history]\nenabled = false\n[opcua]\nport = " +
            std::to_string(port) + "\nsecurity = [\"None\"]\nanonymous = true\n",
        "s.toml");
    tool::OpcuaServer server(station, "", [](const std::string&, const std::string&, const std::string&) {});
    tool::ReaderSettings settings;
    settings.rateHz = 50;
    settings.reopenEvery = 20ms;
    settings.listener = server.listener();
    server.start();
    auto configured = [](std::int16_t, tool::ConfigureWhy) { return static_cast<std::int16_t>(RC_OK); };
    tool::UnitReader zero(0, settings, tool::ReaderStart{false, configured});
    tool::UnitReader one(1, settings, tool::ReaderStart{false, configured});

    const Json options = {{"endpoint", "opc.tcp://127.0.0.1:" + std::to_string(port)},
                          {"nodes", {"unit-0/channel-0/Count", "unit-0/Answering", "unit-1/channel-0/Count"}},
                          {"sampling", 10},
                          {"publishing", 100},
                          {"seconds", 9}};
    Child client({"node", clientScript, "subscribe", options.dump()}, true);
    std::this_thread::sleep_for(4s);
    sim::Unit unit = sim::getUnit(0);
    unit.present = false;
    sim::setUnit(0, unit);
    std::this_thread::sleep_for(2500ms);
    unit.present = true;
    sim::setUnit(0, unit);
    ASSERT_TRUE(waitFor([&] { return !client.lines().empty() && client.lines().back().front() == '{'; }, 30s))
        << "the client's outcome";
    const Json got = Json::parse(client.lines().back());
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_TRUE(zero.stop(2s));
    EXPECT_TRUE(one.stop(2s));
    server.stop();

    // Each node's statuses (and Answering's values), runs of one kept once.
    auto runs = [&](const std::string& node, bool values) {
        std::vector<std::string> out;
        for (const Json& n : got["notifications"]) {
            if (n["node"] != node) {
                continue;
            }
            const std::string what = values ? n["value"].dump() : n["status"].get<std::string>();
            if (out.empty() || out.back() != what) {
                out.push_back(what);
            }
        }
        return out;
    };
    EXPECT_EQ(runs("unit-0/channel-0/Count", false),
              (std::vector<std::string>{"Good", "BadNotConnected", "Good"}))
        << "unplugged, its values are Bad_NotConnected; back, Good again";
    EXPECT_EQ(runs("unit-0/Answering", true), (std::vector<std::string>{"true", "false", "true"}));
    EXPECT_EQ(runs("unit-1/channel-0/Count", false), (std::vector<std::string>{"Good"})) << "the other unit goes on";
}

} // namespace
} // namespace brivant::test
