#pragma once
// A plain page the shell shows in place of the app's own page when that cannot run: no script,
// nothing loaded from anywhere, text in both interface languages, and one button that loads
// `action_uri` (for example the app's page again).
#include <string>
#include <vector>

namespace vorlen {

struct Bilingual {
  std::string zh, en;
};

struct ErrorPage {
  Bilingual heading;
  std::vector<Bilingual> paragraphs;
  Bilingual action;        // the button's label
  std::string action_uri;
};

// The whole HTML document; every text is escaped.
std::string render_error_page(const ErrorPage& page);

}  // namespace vorlen
