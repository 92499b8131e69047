#pragma once
// Sentences the relay answers with in `error.message`, in Chinese or English after the
// request's Accept-Language. The app shows page-fetch messages to the user as they are.
#include <vector>
#include <string>
#include <string_view>
#include <utility>

namespace vorlen::relay {

enum class Lang { zh, en };

// The first of zh or en in the header's preference order; Chinese when it names neither.
Lang pick_lang(std::string_view accept_language);

enum class Msg {
  bad_request,
  bad_json,
  bad_messages,
  body_too_large,
  header_too_large,
  no_device,
  bad_device,
  cap_exhausted,
  rate_device,
  rate_address,
  upstream_key_refused,
  upstream_no_credit,
  upstream_busy,
  upstream_unreachable,
  upstream_timeout,
  upstream_failed,
  upstream_broke,
  store_down,
  not_found,
  bad_method,
  shutting_down,
  busy,
  fetch_bad_url,
  fetch_refused,
  fetch_no_host,
  fetch_connect,
  fetch_tls,
  fetch_redirects,
  fetch_status,
  fetch_type,
  fetch_too_large,
  fetch_timeout,
  fetch_empty,
  internal,
};

using MsgArgs = std::vector<std::pair<std::string, std::string>>;
// No arguments. Coroutines take this rather than `{}`: GCC 12 mishandles class temporaries
// that live across a co_await.
inline const MsgArgs kNoArgs;

// The sentence with each "{name}" replaced by its argument.
std::string message(Msg id, Lang lang, const MsgArgs& args = kNoArgs);

}  // namespace vorlen::relay
