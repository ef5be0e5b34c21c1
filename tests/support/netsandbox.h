// A private network for tests of names and connections: a child process in user, mount and
// network namespaces of its own (no root needed where the kernel allows them), where files such
// as /etc/hosts are what the test wrote and loopback, brought up, is the only interface. Every
// loopback address and port there is the test's alone.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SandboxRun {
    bool ran = false;       // false: no namespaces to be had here; `why` says what failed
    bool passed = false;    // the body ran to its end without a test failure
    std::string why;
};

// Runs `body` in a forked child inside the sandbox, each {path, text} of `files` bind-mounted
// over that path first. The body checks with EXPECT_ and ASSERT_ as a test does; its failures
// are printed by the child and make `passed` false. A child that runs past `limit_ms` is
// killed (passed false). Skip the test when !ran.
SandboxRun sandbox_run(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::function<void()>& body, int limit_ms = 60000);
