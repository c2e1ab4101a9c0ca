// Running the GTK main loop in tests until something has happened.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace mirvel::test {

// Runs the main loop until `done` holds; false when `timeout` passed first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source, so that an iteration never waits longer than a moment.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

}  // namespace mirvel::test
