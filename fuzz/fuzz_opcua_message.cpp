// What an OPC UA client on the network may send, to serve's OPC UA server as
// serve runs it (its configuration, its nodes and callbacks, its bounds),
// over a real loopback connection: any bytes end in an answer or a closed
// connection, and the server answers the next client's hello whatever came
// before. The first byte of an input says where its bytes go:
//   0  raw, in place of the hello (the hello and framing decoders)
//   1  raw, after a hello and a None secure channel (the chunk decoders)
//   2+ as the body of a message on that channel, under its own channel and
//      token IDs (every service request's decoder, and the services)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "export/opcua/opcua_server.h"
#include "free_port.h"
#include "fuzz_require.h"
#include "platform/sim/sim.h"
#include "service/unit_registry.h"
#include "station/station_file.h"

namespace {

using namespace std::chrono_literals;

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void putText(std::string& out, const std::string& text) {
    put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// A message: its three letters, 'F' (final), its size, then `body`.
std::string message(const char* type, const std::string& body) {
    std::string out(type);
    out += 'F';
    put32(out, static_cast<std::uint32_t>(8 + body.size()));
    return out + body;
}

struct Served {
    Served() {
        ::setenv("XDG_STATE_HOME", "/tmp/brivant-fuzz-opcua-state", 1); // its certificate, made once
        for (int id : {0, 1}) {
            brivant::sim::Unit unit;
            unit.idReply = static_cast<std::uint8_t>(id);
            unit.live = true;
            brivant::sim::addUnit(unit);
        }
        port = brivant::test::freePort();
        const brivant::tool::Station station = brivant::tool::parseStation(
            "station = \"fuzz\"\n[unit.0]\n[unit.1]\n[history]\nenabled = false\n[opcua]\nport = " +
                std::to_string(port) + "\nsecurity = [\"None\", \"Basic256Sha256\"]\nanonymous = true\n"
                "max_message_bytes = 262144\nmax_chunks = 8\n",
            "fuzz.toml");
        server = std::make_unique<brivant::tool::OpcuaServer>(
            station, "", [](const std::string&, const std::string&, const std::string&) {});
        brivant::tool::ReaderSettings settings;
        settings.rateHz = 100;
        settings.listener = server->listener();
        registry = std::make_unique<brivant::tool::UnitRegistry>(settings);
        registry->start();
        server->start();
    }
    int port = 0;
    std::unique_ptr<brivant::tool::OpcuaServer> server;
    std::unique_ptr<brivant::tool::UnitRegistry> registry;
};

// Made once; the readers and the server are stopped when libFuzzer ends
// the run, before the simulated platform's own statics go.
Served& served() {
    static Served* one = [] {
        auto* made = new Served();
        std::atexit([] {
            served().registry->stop(std::chrono::seconds(5));
            served().server->stop();
        });
        return made;
    }();
    return *one;
}

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return; // the server closed it: what it does with bad input
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // One whole message, or "" when the connection closes or `wait` passes.
    std::string receive(std::chrono::milliseconds wait) {
        std::string got;
        while (true) {
            if (got.size() >= 8) {
                std::uint32_t size = 0;
                std::memcpy(&size, got.data() + 4, 4);
                if (size >= 8 && got.size() >= size) {
                    return got.substr(0, size);
                }
            }
            pollfd one{fd_, POLLIN, 0};
            if (::poll(&one, 1, static_cast<int>(wait.count())) <= 0) {
                return "";
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return "";
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads what comes until the server closes or goes quiet.
    void drain(std::chrono::milliseconds quiet) {
        char buffer[65536];
        for (int turns = 0; turns < 64; ++turns) {
            pollfd one{fd_, POLLIN, 0};
            if (::poll(&one, 1, static_cast<int>(quiet.count())) <= 0 || ::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
                return;
            }
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string hello(int port) {
    std::string body;
    put32(body, 0);        // protocol version
    put32(body, 65536);    // receive buffer
    put32(body, 65536);    // send buffer
    put32(body, 0);        // largest message: any
    put32(body, 0);        // most chunks: any
    putText(body, "opc.tcp://127.0.0.1:" + std::to_string(port));
    return message("HEL", body);
}

// OpenSecureChannel, security None, issue.
std::string openChannel() {
    std::string body;
    put32(body, 0); // no channel yet
    putText(body, "http://opcfoundation.org/UA/SecurityPolicy#None");
    put32(body, 0xffffffff); // no certificate
    put32(body, 0xffffffff); // no thumbprint
    put32(body, 1);          // sequence number
    put32(body, 1);          // request ID
    body += std::string("\x01\x00\xbe\x01", 4); // OpenSecureChannelRequest, binary
    body += std::string("\x00\x00", 2);         // authentication token: null
    body += std::string(8, '\0');               // timestamp
    put32(body, 1);                             // request handle
    put32(body, 0);                             // diagnostics
    put32(body, 0xffffffff);                    // audit entry: null
    put32(body, 10000);                         // timeout hint
    body += std::string("\x00\x00\x00", 3);     // additional header: none
    put32(body, 0);                             // client protocol version
    put32(body, 0);                             // issue
    put32(body, 1);                             // security mode None
    put32(body, 0);                             // client nonce: empty
    put32(body, 600000);                        // requested lifetime
    return message("OPN", body);
}

// The channel and token IDs of an OpenSecureChannel response; false when
// it is not one.
bool channelOf(const std::string& reply, std::uint32_t& channel, std::uint32_t& token) {
    if (reply.size() < 12 || reply.compare(0, 3, "OPN") != 0) {
        return false;
    }
    std::size_t at = 8;
    auto u32 = [&](std::uint32_t& out) {
        if (at + 4 > reply.size()) {
            return false;
        }
        std::memcpy(&out, reply.data() + at, 4);
        at += 4;
        return true;
    };
    auto skipBytes = [&] {
        std::uint32_t length = 0;
        if (!u32(length)) {
            return false;
        }
        if (length != 0xffffffff) {
            at += length;
        }
        return at <= reply.size();
    };
    std::uint32_t ignored = 0;
    if (!u32(channel) || !skipBytes() || !skipBytes() || !skipBytes() || !u32(ignored) || !u32(ignored)) {
        return false;
    }
    // The response's type (four bytes), its header: time, handle, result,
    // diagnostics (a mask of none), strings (none), extension (none); then
    // the server's protocol version and the token: channel, then token.
    at += 4 + 8 + 4 + 4 + 1;
    if (!skipBytes()) {
        return false;
    }
    at += 3 + 4 + 4;
    return u32(token);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Served& s = served();
    if (size == 0) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::uint8_t mode = data[0];
    {
        Connection connection(s.port);
        require(connection.connected(), "the server takes a connection");
        if (mode == 0) {
            connection.send(bytes);
        } else {
            connection.send(hello(s.port));
            require(connection.receive(5s).compare(0, 3, "ACK") == 0, "a hello is acknowledged");
            connection.send(openChannel());
            std::uint32_t channel = 0, token = 0;
            require(channelOf(connection.receive(5s), channel, token), "a None channel opens");
            if (mode == 1) {
                connection.send(bytes);
            } else {
                std::string body;
                put32(body, channel);
                put32(body, token);
                put32(body, 2); // sequence number
                put32(body, 2); // request ID
                connection.send(message("MSG", body + bytes));
            }
        }
        connection.drain(5ms);
    }
    // Whatever came, the next client is answered.
    Connection next(s.port);
    require(next.connected(), "the server takes the next connection");
    next.send(hello(s.port));
    require(next.receive(5s).compare(0, 3, "ACK") == 0, "the server answers the next hello");
    return 0;
}
