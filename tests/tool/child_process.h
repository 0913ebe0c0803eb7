// Children a test runs beside the code under test (a broker, a host, a
// client), a free loopback port for them, and waiting for what they do.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "free_port.h"

namespace brivant::test {

// A child process, its output read line by line; ended with SIGTERM. Its
// input stays open until then (the host ends when its input does).
class Child {
public:
    explicit Child(std::vector<std::string> args, bool readOutput) {
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        if ((readOutput && ::pipe(out) != 0) || ::pipe(in) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::close(in[1]);
            if (readOutput) {
                ::dup2(out[1], STDOUT_FILENO);
                ::close(out[0]);
            }
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            if (!std::freopen("/dev/null", "w", stderr)) {
                std::fclose(stderr);
            }
            ::execvp(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
        if (readOutput) {
            ::close(out[1]);
            reader_ = std::thread([this, fd = out[0]] {
                std::string line;
                char c = 0;
                while (::read(fd, &c, 1) == 1) {
                    if (c != '\n') {
                        line += c;
                        continue;
                    }
                    std::lock_guard<std::mutex> guard(lock_);
                    lines_.push_back(line);
                    line.clear();
                }
                ::close(fd);
            });
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) {
            ::close(input_);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds most = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

} // namespace brivant::test
