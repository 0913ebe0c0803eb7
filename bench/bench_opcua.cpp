// Figures for serve's OPC UA server (no timed assertion; see
// bench/README.md): 16 simulated units read at 100 Hz, served as serve
// serves them, and 10 OPC UA clients in this process, each subscribed to
// every unit's channel 0 Count (sampling 10 ms, publishing 100 ms). It
// prints the notifications a second, the latency from each sample's own
// time (its source timestamp) to the client that took it (p50, p99, max),
// and serve's CPU (readers, server, simulation; the clients' threads taken
// out) as a share of one core. Then the server's resident memory over 1000
// connections that each open a session and close it.
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "export/opcua/opcua_server.h"
#include "free_port.h"
#include "platform/sim/sim.h"
#include "service/unit_registry.h"
#include "station/live_station.h"

namespace {

using namespace std::chrono_literals;
namespace sim = brivant::sim;
namespace tool = brivant::tool;

constexpr int kUnits = 16;
constexpr int kClients = 10;
constexpr double kRateHz = 100;

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

void quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
const UA_Logger kQuiet{&quiet, nullptr, nullptr};

UA_Client* newClient() {
    UA_Client* client = UA_Client_new();
    UA_ClientConfig* config = UA_Client_getConfig(client);
    config->logging = const_cast<UA_Logger*>(&kQuiet);
    UA_ClientConfig_setDefault(config);
    return client;
}

// One client: its subscription, and the latencies it saw.
struct Subscriber {
    std::string endpoint;
    std::atomic<bool> running{true};
    std::atomic<bool> counting{false};
    std::atomic<double> threadCpu{0};
    std::mutex lock;
    std::vector<double> latencyMs;
    std::uint64_t notifications = 0;
    std::thread thread;

    static void changed(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
        auto* self = static_cast<Subscriber*>(context);
        if (!self->counting || !value->hasSourceTimestamp) {
            return;
        }
        const double late = static_cast<double>(UA_DateTime_now() - value->sourceTimestamp) / UA_DATETIME_MSEC;
        std::lock_guard<std::mutex> guard(self->lock);
        self->latencyMs.push_back(late);
        ++self->notifications;
    }

    void run(UA_UInt16 ns) {
        clockid_t own{};
        pthread_getcpuclockid(pthread_self(), &own);
        UA_Client* client = newClient();
        if (UA_Client_connect(client, endpoint.c_str()) != UA_STATUSCODE_GOOD) {
            std::fprintf(stderr, "a client cannot connect to %s\n", endpoint.c_str());
            UA_Client_delete(client);
            return;
        }
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = 100;
        request.maxNotificationsPerPublish = 10000;
        const UA_CreateSubscriptionResponse subscription =
            UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
        for (int unit = 0; unit < kUnits; ++unit) {
            std::string id = "unit-" + std::to_string(unit) + "/channel-0/Count";
            UA_MonitoredItemCreateRequest item =
                UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(ns, id.data()));
            item.requestedParameters.samplingInterval = 10;
            item.requestedParameters.queueSize = 20;
            UA_MonitoredItemCreateResult made = UA_Client_MonitoredItems_createDataChange(
                client, subscription.subscriptionId, UA_TIMESTAMPSTORETURN_SOURCE, item, this, &changed, nullptr);
            UA_MonitoredItemCreateResult_clear(&made);
        }
        while (running) {
            UA_Client_run_iterate(client, 20);
            threadCpu = cpuSeconds(own);
        }
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    }
};

} // namespace

int main() {
    const std::string state = "/tmp/brivant-bench-opcua-" + std::to_string(::getpid());
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    sim::reset();
    for (int id = 0; id < kUnits; ++id) {
        sim::Unit unit;
        unit.idReply = static_cast<std::uint8_t>(id);
        unit.live = true;
        sim::addUnit(unit);
    }
    sim::setRecording(false);
    const int port = brivant::test::freePort();
    std::string text = "station = \"bench\"\nrate_hz = 100\n[history]\nenabled = false\n[opcua]\nport = " +
                       std::to_string(port) + "\nsecurity = [\"None\"]\nanonymous = true\nmax_sessions = 100\n";
    std::vector<std::int16_t> ids;
    for (std::int16_t id = 0; id < kUnits; ++id) {
        text += "[unit." + std::to_string(id) + "]\n";
        ids.push_back(id);
    }
    const tool::Station station = tool::parseStation(text, "bench.toml");
    tool::OpcuaServer server(station, "", [](const std::string&, const std::string&, const std::string&) {});
    tool::LiveStation live(station, std::nullopt);
    server.onCommand({}, [&live](std::int16_t id) { return live.unit(id); });
    tool::ReaderSettings settings;
    settings.rateHz = kRateHz;
    settings.listener = server.listener();
    tool::UnitRegistry registry(settings, tool::StationUnits{ids, [&live](std::int16_t id, tool::ConfigureWhy why) {
                                                                 return live.configure(id, why);
                                                             }});
    server.start();
    registry.start();
    const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
    std::printf("serve's OPC UA server: %d simulated units at %.0f Hz, %d clients each subscribed to every "
                "unit's Count (sampling 10 ms, publishing 100 ms), nproc %u\n",
                kUnits, kRateHz, kClients, std::thread::hardware_concurrency());

    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < kClients; ++i) {
        subscribers.push_back(std::make_unique<Subscriber>());
        Subscriber* s = subscribers.back().get();
        s->endpoint = endpoint;
        s->thread = std::thread([s] { s->run(2); }); // the station's namespace is the server's third
    }
    std::this_thread::sleep_for(3s);
    auto clientsCpu = [&] {
        double sum = 0;
        for (const auto& s : subscribers) {
            sum += s->threadCpu;
        }
        return sum;
    };
    for (const auto& s : subscribers) {
        s->counting = true;
    }
    const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - clientsCpu();
    const std::uint64_t samplesBefore = *settings.sequence;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    for (const auto& s : subscribers) {
        s->counting = false;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - clientsCpu() - cpuBefore;
    const std::uint64_t samples = *settings.sequence - samplesBefore;
    std::vector<double> late;
    std::uint64_t notifications = 0;
    for (const auto& s : subscribers) {
        s->running = false;
        s->thread.join();
        late.insert(late.end(), s->latencyMs.begin(), s->latencyMs.end());
        notifications += s->notifications;
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) {
        return late.empty() ? 0.0
                            : late[std::min(late.size() - 1,
                                            static_cast<std::size_t>(static_cast<double>(late.size()) * share))];
    };
    std::printf("%-30s %10s %16s %8s %8s %8s %10s\n", "", "samples/s", "notifications/s", "p50 ms", "p99 ms",
                "max ms", "serve CPU");
    std::printf("%-30s %10.1f %16.1f %8.2f %8.2f %8.2f %9.2f%%\n", "10 subscriptions x 16 Counts",
                static_cast<double>(samples) / elapsed, static_cast<double>(notifications) / elapsed, at(0.5),
                at(0.99), late.empty() ? 0.0 : late.back(), 100 * cpu / elapsed);

    // Memory over connections: each opens a session and closes it.
    const long before = residentKb();
    long half = 0;
    for (int i = 1; i <= 1000; ++i) {
        UA_Client* client = newClient();
        UA_Client_connect(client, endpoint.c_str());
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        if (i == 500) {
            half = residentKb();
        }
    }
    std::this_thread::sleep_for(1s);
    std::printf("resident memory over 1000 sessions opened and closed: %ld kB before, %ld kB after 500, "
                "%ld kB after 1000 (the clients' own in it too)\n",
                before, half, residentKb());
    registry.stop(5s);
    server.stop();
    std::filesystem::remove_all(state);
    return 0;
}
