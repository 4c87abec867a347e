// A private RabbitMQ node with its AMQP 1.0 plugin, for the factory link's
// tests: scripts/cfx-broker in a directory of the test's own, so that it
// meets no other broker on the machine.
#pragma once

#include "kelvo_test.h"

#include <string>

namespace kt {

class Broker {
  public:
    Broker() = default;
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts the node (again, with the same queues, after stop or kill)
    // and waits until it takes connections; false with why.
    bool start(std::string *error);
    // Shuts the node down cleanly.
    void stop();
    // Kills the node as a crash would.
    void kill();
    bool running() const { return running_; }

    // amqp://guest:PASSWORD@127.0.0.1:PORT/queue/QUEUE
    std::string url(const std::string &queue, const std::string &password = "guest") const;

  private:
    RunResult script(const std::string &command) const;

    TempDir dir_;
    std::string base_; // the URL up to the port, from the script
    bool running_ = false;
};

} // namespace kt
