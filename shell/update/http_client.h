#pragma once
#include <string>

namespace vorlen::update {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One HTTPS GET with the given Accept header. Only https is allowed, also for redirects, and
// the peer certificate and host name are always checked; `ca_file`, when set, adds trust
// anchors (test builds). Throws vorlen::CommandError when no answer arrives at all.
HttpResponse https_get(const std::string& url, const std::string& accept, const std::string& ca_file,
                       const std::string& user_agent);

}  // namespace vorlen::update
