/*
 * Moves the task to the heap and runs it from a one-shot idle source, whose destroy notify frees
 * it afterwards.
 */
#include "MainQueue.h"

#include <glib.h>

void dispatchToMainQueue(std::function<void()> task) {
  auto* heldTask = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heldTask, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
