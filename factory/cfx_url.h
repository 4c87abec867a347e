// The broker address of --cfx: amqp://user:password@host:port/address.
#pragma once

#include <string>

namespace factory {

struct BrokerUrl {
    bool tls = false; // amqps://
    std::string user, password;
    std::string host; // an IPv6 address keeps its brackets
    int port = 0;
    std::string address; // the target, everything after host and port
    std::string hostPort() const { return host + ":" + std::to_string(port); }
    // The URL without the password, for messages.
    std::string shown() const;
};

// false with error when text is not an amqp:// or amqps:// URL with a host
// and an address.
bool parseBrokerUrl(const std::string &text, BrokerUrl *url, std::string *error);

} // namespace factory
