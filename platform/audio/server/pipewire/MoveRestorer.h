#pragma once
// What undoes a tap's moves when the server cannot.
//
// A moved stream's "target.object" in the "default" metadata names our
// private sink. If the server is killed, the sink vanishes with it and
// WirePlumber puts the stream back on the default sink, but the entry stays:
// a stream that does not reconnect would then go nowhere, and so would a
// later node that PipeWire gives the same ID. So every move is also written
// to a journal: a pipe to a small process of its own (the server's own
// executable in its restorer mode, started on the first move). When the pipe
// closes, because the server has gone however it went, the restorer writes
// back the previous targets of every stream that the server did not restore
// itself, and ends. A stream whose node has gone (or whose ID now belongs to
// another node, told apart by object.serial) only loses our entry.
//
// Threading: MoveJournal belongs to the graph's loop thread.
#include "CaptureGraph.h"

#include <cstdint>
#include <optional>
#include <string>

namespace audioserver {

class MoveJournal {
 public:
  // remote: the PipeWire instance the server uses (empty: the default).
  explicit MoveJournal(std::string remote);
  ~MoveJournal();
  MoveJournal(const MoveJournal&) = delete;
  MoveJournal& operator=(const MoveJournal&) = delete;

  void moved(uint32_t node, uint64_t serial, const std::string& sink, const std::optional<MetadataValue>& targetObject,
             const std::optional<MetadataValue>& targetNode);
  void restored(uint32_t node);

 private:
  bool start();
  void write(const std::string& line);

  std::string remote_;
  int fd_ = -1;
  bool failed_ = false;
};

// The argument that starts the server's executable as the restorer.
constexpr const char* kMoveRestorerArgument = "--pipewire-restore-moves";

// The restorer: reads the journal from standard input until it closes, then
// restores (at most a few seconds) and returns the exit code.
int runMoveRestorer(const std::string& remote);

}  // namespace audioserver
