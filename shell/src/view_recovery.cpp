/*
 * Decides, from the page's deaths and loads, whether the window reloads the app or shows the error
 * page, so a page that keeps dying is not reloaded in a loop. on_death reads and moves a
 * three-state value, and on_app_load_started and on_app_loaded move it back toward the app as the
 * host reports loads. The free functions supply the reload code and the error page's text.
 */
#include "view_recovery.h"

namespace vorlen {

const char* restart_code(ViewDeath why) {
  switch (why) {
    case ViewDeath::crashed: return "crashed";
    case ViewDeath::out_of_memory: return "memory";
    case ViewDeath::ended: break;
  }
  return "ended";
}

ErrorPage view_error_page(ViewDeath why, const std::string& retry_uri) {
  Bilingual reason;
  switch (why) {
    case ViewDeath::crashed:
      reason = {"页面进程刚重新载入又崩溃了，所以没有再次自动载入。",
                "The page's process crashed again soon after it was restarted, so it was not restarted again."};
      break;
    case ViewDeath::out_of_memory:
      reason = {"页面进程刚重新载入又因内存不足被结束，所以没有再次自动载入。",
                "The page's process ran out of memory again soon after it was restarted, so it was not restarted again."};
      break;
    case ViewDeath::ended:
      reason = {"页面进程刚重新载入又意外结束，所以没有再次自动载入。",
                "The page's process ended again soon after it was restarted, so it was not restarted again."};
      break;
  }
  return {{"页面停止运行", "The page stopped"},
          {reason,
           {"已保存的词条都在本机数据库里，不会丢失。", "Every saved card is safe in the local database."}},
          {"重试", "Try again"},
          retry_uri};
}

ViewRecovery::Action ViewRecovery::on_death(Clock::time_point now) {
  switch (showing_) {
    case Showing::app:
      // Example: back at t=0 and dead at t=30 s, under kSettleTime, so the error page; dead at
      // t=90 s, a reload.
      if (returned_at_ && now - *returned_at_ < kSettleTime) break;
      showing_ = Showing::app_returning;
      return Action::reload;
    case Showing::app_returning:
      break;
    case Showing::error_page:
      // The plain page itself died: show it again, but not in a loop either.
      if (error_shown_at_ && now - *error_shown_at_ < kSettleTime) return Action::none;
      break;
  }
  showing_ = Showing::error_page;
  error_shown_at_ = now;
  return Action::show_error_page;
}

void ViewRecovery::on_app_load_started() {
  if (showing_ == Showing::error_page) showing_ = Showing::app_returning;
}

void ViewRecovery::on_app_loaded(Clock::time_point now) {
  // Loads while already on the app keep returned_at_ at the last return after a death.
  if (showing_ == Showing::app) return;
  showing_ = Showing::app;
  returned_at_ = now;
}

}  // namespace vorlen
