/*
 * Keeps the journal of streams that were moved to a private sink and, in the restorer process,
 * undoes the moves still open once that journal ends. On the server's side MoveJournal starts the
 * process with its first record and writes one line per event into a pipe. On the other side
 * runMoveRestorer folds those lines into a map of open moves, and only when input ends does
 * restore connect to PipeWire. There three round trips in a row gather the objects, gather the
 * metadata and flush the writes.
 */
#include "MoveRestorer.h"

#include "PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

extern char** environ;

namespace audioserver {

namespace {

// Journal lines, fields separated by tabs:
//   moved <node> <serial> <sink> <has object> <type> <value> <has node> <type> <value>
//   restored <node>
std::string field(const std::string& text) {
  // A tab inside a value would add a field and a newline would end the record early, and the
  // reader drops lines whose field count is off. So "a\tb" is written as "a b".
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\n') c = ' ';
  return out;
}

// Adds three fields whether or not there is a value, which keeps a "moved" line at ten fields:
// four at the front and three for each value.
void appendValue(std::string& line, const std::optional<MetadataValue>& v) {
  line += v ? "\t1\t" + field(v->type) + "\t" + field(v->value) : "\t0\t\t";
}

// One open move as read back from the journal. An empty optional means the stream had no such
// entry before the move, which is different from an entry with an empty value.
struct Move {
  uint64_t serial = 0;
  std::string sink;
  std::optional<MetadataValue> targetObject, targetNode;
};

// std::getline yields no last part after a closing tab, so that part is added by hand. "0\t\t"
// gives "0" and "" from the loop and a second "" from the check; without it, a move with no
// previous target.node would have nine fields and be ignored.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  if (!line.empty() && line.back() == '\t') parts.emplace_back();
  return parts;
}

// The restorer's view of the graph, filled on the loop thread.
struct Restorer {
  pw_thread_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registryListener{}, coreListener{}, metadataListener{};
  std::map<uint32_t, uint64_t> nodes;  // id -> object.serial
  // Stays SPA_ID_INVALID until the registry announces the metadata named "default"; the first one
  // found is kept.
  uint32_t metadataID = SPA_ID_INVALID;
  pw_metadata* metadata = nullptr;
  // Current metadata entries by subject and key, kept up to date by the property events; a null
  // value removes the entry.
  std::map<std::pair<uint32_t, std::string>, std::string> values;
  int pendingSync = -1;
  bool synced = false;
};

// Loop locked: a round trip to PipeWire, so that every event before it has
// arrived and every request before it has been handled.
bool roundTrip(Restorer& r, int timeoutMs) {
  // Reset and sequence number are both set under the loop lock, so the answer cannot be handled in
  // between. The wait gives the lock up while it sleeps, which lets the loop thread deliver
  // events.
  r.synced = false;
  r.pendingSync = pw_core_sync(r.core, PW_ID_CORE, 0);
  // The deadline is a fixed point in time, so wake-ups for other events don't prolong the wait.
  timespec deadline{};
  pw_thread_loop_get_time(r.loop, &deadline, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
  while (!r.synced)
    if (pw_thread_loop_timed_wait_full(r.loop, &deadline) != 0) return false;
  return true;
}

void restore(const std::map<uint32_t, Move>& moves, const std::string& remote) {
  PipeWireConnection c;
  std::string error;
  if (!connectPipeWire(remote, 2000, c, error)) return;
  Restorer r;
  r.loop = c.loop;
  r.core = c.core;
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, uint32_t id, int seq) {
      auto* self = static_cast<Restorer*>(data);
      if (id == PW_ID_CORE && seq == self->pendingSync) self->synced = true;
      pw_thread_loop_signal(self->loop, false);
    };
    return e;
  }();
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
      auto* self = static_cast<Restorer*>(data);
      if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* serial = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
        // A node without a serial is stored as 0.
        self->nodes[id] = serial ? std::strtoull(serial, nullptr, 10) : 0;
      } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && self->metadataID == SPA_ID_INVALID) {
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (name != nullptr && std::strcmp(name, "default") == 0) self->metadataID = id;
      }
    };
    e.global_remove = [](void* data, uint32_t id) { static_cast<Restorer*>(data)->nodes.erase(id); };
    return e;
  }();
  static const pw_metadata_events metadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
      auto* self = static_cast<Restorer*>(data);
      if (key != nullptr && value != nullptr) self->values[{subject, key}] = value;
      else if (key != nullptr) self->values.erase({subject, key});
      return 0;
    };
    return e;
  }();

  // The loop thread is already running, so listeners, proxies and the maps in r are touched only
  // with its lock held.
  pw_thread_loop_lock(c.loop);
  pw_core_add_listener(c.core, &r.coreListener, &coreEvents, &r);
  r.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
  if (r.registry != nullptr) {
    pw_registry_add_listener(r.registry, &r.registryListener, &registryEvents, &r);
    // The first round trip brings the objects that already exist; without a "default" metadata
    // among them there is nothing to restore.
    if (roundTrip(r, 2000) && r.metadataID != SPA_ID_INVALID) {
      r.metadata = static_cast<pw_metadata*>(
          pw_registry_bind(r.registry, r.metadataID, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    }
  }
  if (r.metadata != nullptr) {
    pw_metadata_add_listener(r.metadata, &r.metadataListener, &metadataEvents, &r);
    // Binding makes the metadata send its entries, and this second round trip waits for them. On a
    // timeout nothing is written, since the comparison below would work on incomplete entries.
    if (roundTrip(r, 2000)) {
      for (const auto& [node, move] : moves) {
        auto current = r.values.find({node, "target.object"});
        // Someone else has set the stream's target since: theirs stands.
        if (current == r.values.end() || current->second != move.sink) continue;
        auto present = r.nodes.find(node);
        // IDs are reused, serials are not. If the journal says node 57 had serial 900 and 57 now
        // has serial 950, it is another stream: the old target is not written to it, only the
        // entry removed.
        const bool same = present != r.nodes.end() && present->second == move.serial;
        const auto& object = move.targetObject;
        if (same && object) {
          pw_metadata_set_property(r.metadata, node, "target.object", object->type.c_str(), object->value.c_str());
        } else {
          // A null value deletes the entry. This covers a stream that had no target before as well
          // as a node that has gone or been replaced.
          pw_metadata_set_property(r.metadata, node, "target.object", nullptr, nullptr);
        }
        if (same && move.targetNode)
          pw_metadata_set_property(r.metadata, node, "target.node", move.targetNode->type.c_str(),
                                   move.targetNode->value.c_str());
      }
      // Waits until PipeWire has handled the writes; disconnecting straight away could lose them.
      roundTrip(r, 2000);
    }
    // The hooks live in r on this stack, so each is taken off before its proxy is destroyed and
    // before r goes.
    spa_hook_remove(&r.metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r.metadata));
  }
  if (r.registry != nullptr) {
    spa_hook_remove(&r.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r.registry));
  }
  spa_hook_remove(&r.coreListener);
  pw_thread_loop_unlock(c.loop);
  // Stopping joins the loop thread, which needs the lock to finish, so the lock is released first.
  // The loop is destroyed last because the context runs on it.
  pw_thread_loop_stop(c.loop);
  pw_core_disconnect(c.core);
  pw_context_destroy(c.context);
  pw_thread_loop_destroy(c.loop);
}

}  // namespace

MoveJournal::MoveJournal(std::string remote) : remote_(std::move(remote)) {}

MoveJournal::~MoveJournal() {
  // Closing the write end is what ends the restorer's input.
  if (fd_ >= 0) ::close(fd_);
}

bool MoveJournal::start() {
  if (fd_ >= 0) return true;
  if (failed_) return false;
  // Assumed failed until the end, so every early return leaves it set and later calls give up at
  // once instead of spawning again for each move.
  failed_ = true;
  int fds[2];
  // Close-on-exec keeps the write end out of the restorer. If it held a copy, its own input would
  // never end. The dup2 onto standard input drops the flag for that copy.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: a terminal's Ctrl+C or a process-group kill meant for
  // the server leaves the restorer to do its work.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {"audio-server", kMoveRestorerArgument};
  if (!remote_.empty()) args.push_back(remote_);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete by now and stay unchanged until
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  if (result != 0) {
    ::close(fds[1]);
    return false;
  }
  fd_ = fds[1];
  failed_ = false;
  return true;
}

void MoveJournal::write(const std::string& line) {
  if (!start()) return;
  // A pipe may take only part of the line, so done counts the bytes already written.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd_);  // the restorer has gone; moves are restored in-process only
      fd_ = -1;
      failed_ = true;
      return;
    }
  }
}

void MoveJournal::moved(uint32_t node, uint64_t serial, const std::string& sink,
                        const std::optional<MetadataValue>& targetObject,
                        const std::optional<MetadataValue>& targetNode) {
  std::string line = "moved\t" + std::to_string(node) + "\t" + std::to_string(serial) + "\t" + field(sink);
  appendValue(line, targetObject);
  appendValue(line, targetNode);
  write(line + "\n");
}

void MoveJournal::restored(uint32_t node) {
  // Without an open pipe no move is on record, so this never starts a restorer.
  if (fd_ >= 0) write("restored\t" + std::to_string(node) + "\n");
}

int runMoveRestorer(const std::string& remote) {
  // The restorer has to outlive the server, so these signals don't end it; the end of its input
  // does.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  std::map<uint32_t, Move> moves;
  for (std::string line; std::getline(std::cin, line);) {
    const auto parts = split(line);
    if (parts.size() == 2 && parts[0] == "restored") {
      moves.erase(static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10)));
    } else if (parts.size() == 10 && parts[0] == "moved") {
      Move move;
      move.serial = std::strtoull(parts[2].c_str(), nullptr, 10);
      move.sink = parts[3];
      if (parts[4] == "1") move.targetObject = MetadataValue{parts[5], parts[6]};
      if (parts[7] == "1") move.targetNode = MetadataValue{parts[8], parts[9]};
      // A second "moved" line for the same node replaces the first.
      moves[static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10))] = move;
    }
  }
  if (!moves.empty()) restore(moves, remote);
  return 0;
}

}  // namespace audioserver
