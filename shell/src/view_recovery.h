#pragma once
// What the window does when the process running its page dies (a crash, the out-of-memory
// killer, a driver fault): reload the page, which finds everything committed in the database,
// unless it died again soon after coming back; then a plain error page waits for the user
// instead of a reload loop.
#include <chrono>
#include <optional>
#include <string>

#include "error_page.h"

namespace vorlen {

enum class ViewDeath { crashed, out_of_memory, ended };

// The reason as the reloaded page reads it from its address ("?restarted=crashed").
const char* restart_code(ViewDeath why);

// The error page for a death soon after the last; its button loads `retry_uri`.
ErrorPage view_error_page(ViewDeath why, const std::string& retry_uri);

class ViewRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that dies within this time after it came back is not reloaded again by itself.
  static constexpr std::chrono::seconds kSettleTime{60};

  enum class Action { reload, show_error_page, none };

  Action on_death(Clock::time_point now);
  // The app's page started loading (the error page's button) / finished loading.
  void on_app_load_started();
  void on_app_loaded(Clock::time_point now);

 private:
  enum class Showing { app, app_returning, error_page };
  Showing showing_ = Showing::app;
  std::optional<Clock::time_point> returned_at_;    // the app's page last came back after a death
  std::optional<Clock::time_point> error_shown_at_;  // the error page was last put up
};

}  // namespace vorlen
