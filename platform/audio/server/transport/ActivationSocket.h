#pragma once
// The listening socket a service manager hands over when a client's first
// connection starts the server (socket activation): the LISTEN_PID and
// LISTEN_FDS protocol of sd_listen_fds(3), read without libsystemd.
#include <string>

namespace audioserver {

// Descriptor 3 when LISTEN_PID names this process and LISTEN_FDS is 1 and it
// is a listening Unix sequenced-packet socket: returned with close-on-exec
// set, and the variables are taken out of the environment so no child takes
// it for its own. -1 with `error` empty when nothing was handed over; -1 with
// `error` set when something was, but not one socket the server can serve.
int activationSocket(std::string* error);

}  // namespace audioserver
