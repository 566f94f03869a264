// Runs a program as a child process, collecting stdout and stderr apart, optionally sending it
// SIGINT after a time or acting once its stderr shows a text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes::test {

struct RunResult {
    int status = -1;  // the exit status; -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                      // empty: this process's
    int stdinFd = -1;                     // -1: /dev/null
    std::optional<int> interruptAfterMs;  // SIGINT this long after the start
    std::string cue;                      // once stderr shows this text, `onCue` runs
    std::function<void(pid_t)> onCue;
    int silenceLimitMs = 120000;     // gives up when the child writes nothing for this long
    std::optional<int> killAfterMs;  // SIGKILL this long after the start: a hang fails, not blocks
    std::function<void(pid_t)> onStart;  // runs once the child exists, before its output is read
    std::vector<std::string> env;        // NAME=VALUE set in the child's environment
};

inline void SendInterrupt(pid_t pid) {
    kill(pid, SIGINT);
}

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            RunOptions options = {}) {
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a threaded process may not allocate.
    std::vector<std::string> environment = options.env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto named = [&](const std::string& set) {
            return set.substr(0, set.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
        };
        if (std::none_of(options.env.begin(), options.env.end(), named))
            environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return {};
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        dup2(options.stdinFd >= 0 ? options.stdinFd : open("/dev/null", O_RDONLY), 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.onStart && pid > 0) options.onStart(pid);

    const auto start = std::chrono::steady_clock::now();
    const auto interruptAt =
        start + std::chrono::milliseconds(options.interruptAfterMs.value_or(0));
    bool interruptPending = options.interruptAfterMs.has_value();
    const auto killAt = start + std::chrono::milliseconds(options.killAfterMs.value_or(0));
    bool killPending = options.killAfterMs.has_value();
    bool cueWaiting = !options.cue.empty() && options.onCue;
    RunResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    auto lastOutput = start;
    while (open > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (interruptPending && now >= interruptAt) {
            kill(pid, SIGINT);
            interruptPending = false;
        }
        if (killPending && now >= killAt) {
            kill(pid, SIGKILL);
            killPending = false;
        }
        if (now - lastOutput > std::chrono::milliseconds(options.silenceLimitMs)) break;
        const int ready = poll(fds, 2, interruptPending || killPending ? 10 : 100);
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
                lastOutput = std::chrono::steady_clock::now();
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (cueWaiting && r.err.find(options.cue) != std::string::npos) {
            options.onCue(pid);
            cueWaiting = false;
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline std::string LastLine(const std::string& out) {
    const auto lines = Lines(out);
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace dorvanes::test
