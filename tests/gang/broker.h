// A private RabbitMQ node with its AMQP 1.0 plugin, for the factory link's
// tests: its own directory, ports and port mapper, so that it meets no
// other broker on the machine. Runs as the rabbitmq user when the tests
// run as root.
#pragma once

#include "kelvo_test.h"

#include <string>
#include <sys/types.h>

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
    bool running() const { return pid_ > 0; }

    // amqp://guest:PASSWORD@127.0.0.1:PORT/queue/QUEUE
    std::string url(const std::string &queue, const std::string &password = "guest") const;

  private:
    bool prepare(std::string *error);
    bool waitReady(std::string *error);
    std::string tail() const;

    TempDir dir_;
    bool prepared_ = false;
    int port_ = 0, distPort_ = 0, epmdPort_ = 0;
    pid_t pid_ = -1, epmdPid_ = -1;
};

} // namespace kt
