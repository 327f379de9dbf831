#include "MprisPause.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mediaremote {

namespace {

constexpr const char* kPlayerNamePrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// One pause request. The counters belong to the round's thread (every D-Bus
// callback runs there, on `context`); `answered` and `answer` are shared with
// the caller under `lock`.
struct PauseRound {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  int timeoutMs = 0;
  int outstanding = 0;        // calls sent whose reply or time-out is still to come
  int paused = 0;             // players that answered Pause
  int playingNotPaused = 0;   // playing players that cannot pause, refused or timed out
  bool busAnswered = true;    // the bus listed its names

  std::mutex lock;
  std::condition_variable answeredChanged;
  bool answered = false;
  bool answer = false;

  ~PauseRound() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    if (connection) g_object_unref(connection);
  }
};

// The call's user data: the round (kept alive by the thread) and the player.
struct PlayerCall {
  PauseRound* round;
  std::string busName;
};

void giveAnswer(PauseRound& round, bool answer) {
  std::lock_guard<std::mutex> guard(round.lock);
  if (round.answered) return;
  round.answered = true;
  round.answer = answer;
  round.answeredChanged.notify_all();
}

// Called once for each call when its reply or time-out has been handled.
void callFinished(PauseRound& round) {
  --round.outstanding;
  if (round.paused > 0) giveAnswer(round, true);
  if (round.outstanding == 0) {
    giveAnswer(round, round.busAnswered && round.playingNotPaused == 0);
    g_main_loop_quit(round.loop);
  }
}

void callPlayer(PauseRound& round, const std::string& busName, const char* interface, const char* method,
                GVariant* parameters, const GVariantType* replyType, GAsyncReadyCallback done) {
  ++round.outstanding;
  g_dbus_connection_call(round.connection, busName.c_str(), kPlayerPath, interface, method, parameters, replyType,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, round.timeoutMs, nullptr, done,
                         new PlayerCall{&round, busName});
}

GVariant* finishCall(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) g_error_free(error);
  return reply;
}

void onPauseReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PlayerCall> call(static_cast<PlayerCall*>(data));
  PauseRound& round = *call->round;
  if (GVariant* reply = finishCall(source, result)) {
    ++round.paused;
    g_variant_unref(reply);
  } else {
    ++round.playingNotPaused;
  }
  callFinished(round);
}

// A player that does not answer, or has left the bus, is not known to play:
// nothing is asked of it.
void onPlayerProperties(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PlayerCall> call(static_cast<PlayerCall*>(data));
  PauseRound& round = *call->round;
  if (GVariant* reply = finishCall(source, result)) {
    GVariant* properties = g_variant_get_child_value(reply, 0);
    const gchar* status = nullptr;
    gboolean canPause = FALSE;
    bool playing = g_variant_lookup(properties, "PlaybackStatus", "&s", &status) && std::strcmp(status, "Playing") == 0;
    if (!g_variant_lookup(properties, "CanPause", "b", &canPause)) canPause = FALSE;
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (playing && canPause) {
      callPlayer(round, call->busName, kPlayerInterface, "Pause", nullptr, nullptr, onPauseReply);
    } else if (playing) {
      ++round.playingNotPaused;
    }
  }
  callFinished(round);
}

void onBusNames(GObject* source, GAsyncResult* result, gpointer data) {
  PauseRound& round = *static_cast<PauseRound*>(data);
  if (GVariant* reply = finishCall(source, result)) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (std::strncmp(name, kPlayerNamePrefix, std::strlen(kPlayerNamePrefix)) != 0) continue;
      callPlayer(round, name, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kPlayerInterface),
                 G_VARIANT_TYPE("(a{sv})"), onPlayerProperties);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
  } else {
    round.busAnswered = false;
  }
  callFinished(round);
}

void runRound(const std::shared_ptr<PauseRound>& round) {
  g_main_context_push_thread_default(round->context);
  round->outstanding = 1;
  g_dbus_connection_call(round->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, round->timeoutMs,
                         nullptr, onBusNames, round.get());
  g_main_loop_run(round->loop);
  g_main_context_pop_thread_default(round->context);
}

}  // namespace

bool pausePlayingPlayers(GDBusConnection* connection, std::chrono::milliseconds callTimeout) {
  auto round = std::make_shared<PauseRound>();
  round->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  round->context = g_main_context_new();
  round->loop = g_main_loop_new(round->context, FALSE);
  round->timeoutMs = int(callTimeout.count());
  std::thread(runRound, round).detach();

  std::unique_lock<std::mutex> guard(round->lock);
  round->answeredChanged.wait(guard, [&] { return round->answered; });
  return round->answer;
}

}  // namespace mediaremote
