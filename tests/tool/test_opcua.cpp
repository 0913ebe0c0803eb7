// The OPC UA server's pieces that need no client: its table in the station
// file, its users file and logins, and its nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "export/opcua/opcua_model.h"
#include "export/opcua/opcua_users.h"
#include "station/station_file.h"
#include "util/tool_errors.h"

namespace brivant::test {
namespace {

namespace fs = std::filesystem;
using tool::opcua::Logins;
using tool::opcua::User;

std::vector<std::string> problemsOf(const std::string& opcuaTable) {
    try {
        tool::parseStation("station = \"s\"\n[opcua]\n" + opcuaTable + "\n", "s.toml");
    } catch (const tool::StationFileError& e) {
        return e.problems;
    }
    return {};
}

TEST(OpcuaStationFile, DefaultsAreSecureAndEveryBoundFinite) {
    const tool::Station station =
        tool::parseStation("station = \"s\"\n[opcua]\nusers_file = \"users\"\n", "/plant/s.toml");
    ASSERT_TRUE(station.opcua);
    EXPECT_EQ(station.opcua->port, 4840);
    EXPECT_EQ(station.opcua->listen, "127.0.0.1") << "loopback unless told";
    EXPECT_EQ(station.opcua->security, (std::vector<std::string>{"Basic256Sha256", "Aes256_Sha256_RsaPss"}));
    EXPECT_FALSE(station.opcua->anonymous);
    EXPECT_EQ(problemsOf("anonymous = true\nmax_sessions = 0"),
              (std::vector<std::string>{"s.toml:4:16: opcua.max_sessions 0 is not 1 to 1000"}))
        << "0, which the stack takes as no bound, is refused";
    EXPECT_EQ(problemsOf("security = [\"Basic128Rsa15\"]\nanonymous = true").size(), 1u) << "a broken policy";
    EXPECT_EQ(problemsOf("port = 4840").size(), 1u) << "no user, certificate or anonymous: no way in";
    EXPECT_TRUE(problemsOf("trust_dir = \"trusted\"\nmax_message_bytes = 1048576").empty());

    // Written and read back as it was; files beside the station file.
    const tool::Station loaded = [] {
        const fs::path dir = fs::temp_directory_path() / ("brivant-opcua-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "s.toml") << "station = \"s\"\n[opcua]\nusers_file = \"users\"\ntrust_dir = \"t\"\n"
                                         "security = [\"None\"]\nmax_chunks = 8\n";
        tool::Station s = tool::loadStation((dir / "s.toml").string());
        fs::remove_all(dir);
        return s;
    }();
    ASSERT_TRUE(loaded.opcua);
    EXPECT_TRUE(fs::path(loaded.opcua->usersFile).is_absolute());
    EXPECT_EQ(fs::path(loaded.opcua->trustDir).filename(), "t");
    const tool::Station again = tool::parseStation(tool::stationToml(loaded), "again.toml");
    ASSERT_TRUE(again.opcua);
    EXPECT_TRUE(*again.opcua == *loaded.opcua);
    EXPECT_EQ(again.opcua->limits.maxChunks, 8u);
}

class OpcuaUsers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brivant-opcua-users-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        file_ = (dir_ / "users").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(file_) << text; }
    std::string error() {
        try {
            tool::opcua::readUsers(file_);
        } catch (const tool::InputError& e) {
            return e.what();
        }
        return "";
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(OpcuaUsers, AddedUsersAreHashedReplacedByNameAndReadBack) {
    tool::opcua::saveUser(file_, tool::opcua::makeUser("alice", "first", true));
    tool::opcua::saveUser(file_, tool::opcua::makeUser("bob", "bob's", false));
    tool::opcua::saveUser(file_, tool::opcua::makeUser("alice", "second", false));
    struct stat facts {};
    ASSERT_EQ(::stat(file_.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 077, 0u) << "only its owner reads it";
    std::ifstream in(file_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("second"), std::string::npos) << "no password as written";
    const std::vector<User> users = tool::opcua::readUsers(file_);
    ASSERT_EQ(users.size(), 2u) << "alice replaced, not added twice";
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_FALSE(users[0].mayWrite);
    EXPECT_TRUE(tool::opcua::passwordMatches(users[0], "second"));
    EXPECT_FALSE(tool::opcua::passwordMatches(users[0], "first"));
    EXPECT_FALSE(tool::opcua::passwordMatches(users[0], "secon"));
    EXPECT_NE(users[0].salt, users[1].salt) << "each user salted apart";
    EXPECT_THROW(tool::opcua::makeUser("two words", "x", false), tool::UsageError);
    EXPECT_THROW(tool::opcua::makeUser("carol", "", false), tool::UsageError);
}

TEST_F(OpcuaUsers, AMistakeIsNamedWithItsLine) {
    const User good = tool::opcua::makeUser("alice", "pw", true);
    const std::string line = "alice write pbkdf2-sha256 100000 " + good.salt + " " + good.hash + "\n";
    write("# users\n\n" + line);
    EXPECT_EQ(error(), "");
    write("# users\nalice admin pbkdf2-sha256 100000 " + good.salt + " " + good.hash + "\n");
    EXPECT_NE(error().find(":2: the role must be read or write"), std::string::npos) << error();
    write(line + "bob read md5 1000 00 00\n");
    EXPECT_NE(error().find(":2: the hash must be pbkdf2-sha256"), std::string::npos) << error();
    write("alice write pbkdf2-sha256 10 " + good.salt + " " + good.hash + "\n");
    EXPECT_NE(error().find(":1: the iterations"), std::string::npos) << "too few iterations to be a hash";
    write("alice write pbkdf2-sha256 100000 " + good.salt + " secret\n");
    EXPECT_NE(error().find(":1: the salt and the hash"), std::string::npos) << "a password where its hash goes";
    write(line + line);
    EXPECT_NE(error().find(":2: user alice is there twice"), std::string::npos);
    write("alice write\n");
    EXPECT_NE(error().find(":1: a user is NAME ROLE"), std::string::npos);
}

TEST_F(OpcuaUsers, LoginsKnowAMatchedPasswordAndBoundTheSlowChecksOfWrongOnes) {
    Logins logins({tool::opcua::makeUser("alice", "right", true)});
    const auto start = Logins::Clock::now();
    ASSERT_NE(logins.check("alice", "right", start), nullptr);
    EXPECT_EQ(logins.check("alice", "right", start)->name, "alice") << "known again without a slow check";
    EXPECT_EQ(logins.check("mallory", "right", start), nullptr);
    for (int i = 0; i < Logins::kSlowChecksPerSecond + 3; ++i) {
        EXPECT_EQ(logins.check("alice", "guess" + std::to_string(i), start), nullptr);
    }
    EXPECT_NE(logins.check("alice", "right", start), nullptr) << "a known password is not held up by guesses";

    Logins fresh({tool::opcua::makeUser("bob", "right", false)});
    for (int i = 0; i < Logins::kSlowChecksPerSecond; ++i) {
        EXPECT_EQ(fresh.check("bob", "guess", start), nullptr);
    }
    EXPECT_EQ(fresh.check("bob", "right", start), nullptr) << "past the bound, refused unchecked";
    EXPECT_NE(fresh.check("bob", "right", start + std::chrono::seconds(1)), nullptr) << "the next second checks";
}

TEST(OpcuaModel, EveryUnitHasTheSameNodesUnderIdsThatNameIt) {
    std::set<std::string> ids;
    for (const std::int16_t unit : {std::int16_t{0}, std::int16_t{15}}) {
        for (const tool::opcua::ModelVariable& v : tool::opcua::unitVariables(unit)) {
            EXPECT_TRUE(ids.insert(v.nodeId).second) << v.nodeId << " is unique";
            EXPECT_EQ(v.nodeId.rfind("unit-" + std::to_string(unit) + "/", 0), 0u) << v.nodeId;
        }
    }
    EXPECT_EQ(tool::opcua::unitVariables(0).size(), tool::opcua::unitVariables(15).size());
    const auto variables = tool::opcua::unitVariables(3);
    const auto find = [&](const std::string& id) {
        return *std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.nodeId == id; });
    };
    const auto multiplier = find("unit-3/channel-2/multiplier");
    EXPECT_EQ(tool::opcua::settingValue(multiplier, 2), 2u);
    EXPECT_FALSE(tool::opcua::settingValue(multiplier, 3)) << "out of range";
    const auto inversion = find("unit-3/channel-0/input_inversion_s3");
    EXPECT_EQ(inversion.index, 2u);
    EXPECT_FALSE(tool::opcua::settingValue(inversion, 2));
    const auto preset = find("unit-3/channel-1/preset_first");
    EXPECT_EQ(tool::opcua::settingValue(preset, 0xffffffffu), 0xffffffffu) << "a word takes every 32-bit value";
    EXPECT_FALSE(tool::opcua::settingValue(preset, 0x100000000u));
}

} // namespace
} // namespace brivant::test
