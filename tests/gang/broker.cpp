#include "broker.h"

#include <cstdlib>
#include <unistd.h>

namespace kt {
namespace {

constexpr int kScriptTimeoutMs = 150000; // a slow start on a loaded machine

} // namespace

Broker::~Broker() {
    script("stop");
}

RunResult Broker::script(const std::string &command) const {
    return run({KELVO_CFX_BROKER, command, dir_.path()}, dir_.path(), kScriptTimeoutMs);
}

bool Broker::start(std::string *error) {
    // A test that crashes before its destructor runs leaves no node behind.
    ::setenv("CFX_BROKER_OWNER", std::to_string(::getpid()).c_str(), 1);
    RunResult r = script("start");
    // amqp://guest:guest@127.0.0.1:PORT/queue/cfx.demo
    const std::string prefix = "amqp://guest:guest@";
    size_t end = r.out.find("/queue/");
    if (r.exit_code != 0 || r.out.compare(0, prefix.size(), prefix) != 0 ||
        end == std::string::npos) {
        *error = "scripts/cfx-broker start: status " + std::to_string(r.exit_code) + "\n" + r.out +
                 r.err;
        return false;
    }
    base_ = r.out.substr(prefix.size(), end - prefix.size());
    running_ = true;
    return true;
}

void Broker::stop() {
    script("stop");
    running_ = false;
}

void Broker::kill() {
    script("kill");
    running_ = false;
}

std::string Broker::url(const std::string &queue, const std::string &password) const {
    return "amqp://guest:" + password + "@" + base_ + "/queue/" + queue;
}

} // namespace kt
