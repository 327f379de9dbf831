#pragma once
// A process object: one per connected client (per connection to the server;
// the client library keeps one request connection per process). Found by PID
// through the system object's 'id2p'; removed when the connection closes.
#include "AudioObject.h"

#include <sys/types.h>

#include <atomic>
#include <string>

namespace audioserver {

class ProcessObject : public AudioObject {
 public:
  ProcessObject(AudioObjectID id, pid_t pid, std::string command);
  pid_t pid() const { return pid_; }
  const std::string& command() const { return command_; }
  // Client output streams of this process that are open; read by 'piro'.
  std::atomic<int> runningOutputStreams{0};
  std::string describe() const override;

 protected:
  bool hasProperty(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;

 private:
  pid_t pid_;
  std::string command_;
};

}  // namespace audioserver
