/*
 * Maps each Msg to a Chinese and an English sentence, picks one of the two languages from a
 * language-preference header, and fills in {name} placeholders. text_of holds the sentences and
 * pick_lang chooses the language. message combines them: it looks up the pair, takes the chosen
 * language, then substitutes each argument in turn.
 */
#include "messages.h"

#include <cstdlib>

namespace vorlen::relay {
namespace {

// Both members point at string literals, so a Text can be returned by value without copying or
// owning the text.
struct Text {
  const char* zh;
  const char* en;
};

// There is no default case; a Msg value that no case names reaches the trailing return and gets
// empty text.
Text text_of(Msg id) {
  switch (id) {
    case Msg::bad_request: return {"请求的格式不对。", "The request is malformed."};
    case Msg::bad_json: return {"请求内容不是有效的 JSON。", "The request body is not valid JSON."};
    case Msg::bad_messages:
      return {"请求里没有有效的对话内容（messages）。", "The request carries no valid conversation (messages)."};
    case Msg::body_too_large:
      // A placeholder is replaced only when the caller passes an argument with the same name;
      // otherwise it stays in the sentence as written.
      return {"请求内容太大（上限 {limit} KB）。", "The request is too large (the limit is {limit} KB)."};
    case Msg::header_too_large: return {"请求头太大。", "The request headers are too large."};
    case Msg::no_device:
      return {"请求缺少设备标识，请重新打开应用后再试。", "The request carries no device id; reopen the app and try again."};
    case Msg::bad_device: return {"设备标识无效。", "The device id is not valid."};
    case Msg::cap_exhausted:
      return {"今天的免费额度（{cap} token）已经用完，{zone} 零点后重置。想继续用，可以在设置里填入自己的 API Key。",
              "Today's free allowance of {cap} tokens is used up; it renews at midnight ({zone}). To keep going, add "
              "your own API key in Settings."};
    case Msg::rate_device:
      return {"这台设备的请求太频繁了，请过一分钟再试。", "Too many requests from this device; wait a minute and try again."};
    case Msg::rate_address:
      return {"来自这个网络地址的请求太频繁了，请稍后再试。",
              "Too many requests from this network address; try again in a minute."};
    case Msg::upstream_key_refused:
      return {"中继服务自己的模型 Key 被模型服务拒绝了，需要中继的运营者处理；你的设置没有问题。",
              "The model service refused the relay's own key. The relay's operator has to fix this; nothing is wrong "
              "with your settings."};
    case Msg::upstream_no_credit:
      return {"中继服务在模型服务那边的余额用完了，需要中继的运营者充值。",
              "The relay's account with the model service has run out of credit; the relay's operator has to top "
              "it up."};
    case Msg::upstream_busy: return {"模型服务正忙，请稍后再试。", "The model service is busy; try again shortly."};
    case Msg::upstream_unreachable:
      return {"中继连不上模型服务，请稍后再试。", "The relay cannot reach the model service; try again later."};
    case Msg::upstream_timeout:
      return {"模型服务没有及时响应，请稍后再试。", "The model service did not answer in time; try again later."};
    case Msg::upstream_failed:
      return {"模型服务出错了（HTTP {status}），请稍后再试。", "The model service failed (HTTP {status}); try again later."};
    case Msg::upstream_broke:
      return {"与模型服务的连接中断了，回答不完整。", "The connection to the model service broke off; the answer is incomplete."};
    case Msg::store_down:
      return {"中继的用量记录暂时不可用，请稍后再试。", "The relay's usage records are unavailable right now; try again shortly."};
    case Msg::not_found: return {"没有这个接口。", "There is no such endpoint."};
    case Msg::bad_method: return {"这个接口不接受这种请求方法。", "This endpoint does not accept that method."};
    case Msg::shutting_down: return {"中继正在重启，请稍后再试。", "The relay is restarting; try again shortly."};
    case Msg::busy: return {"中继现在太忙，请稍后再试。", "The relay is too busy right now; try again shortly."};
    case Msg::fetch_bad_url:
      return {"网址无效：只能读取 http:// 或 https:// 开头的网页。",
              "That address is not valid: only http:// and https:// pages can be read."};
    case Msg::fetch_refused:
      return {"出于安全考虑，中继不读取本机、内网或保留地址上的网页（{host}）。",
              "For safety the relay does not read pages on local, private or reserved addresses ({host})."};
    case Msg::fetch_no_host: return {"找不到这个网站（{host}）。", "The site {host} could not be found."};
    case Msg::fetch_connect: return {"连不上这个网站（{host}）。", "Could not connect to {host}."};
    case Msg::fetch_tls:
      return {"这个网站的安全证书无效（{host}）。", "The security certificate of {host} is not valid."};
    case Msg::fetch_redirects:
      return {"这个网页跳转次数太多（超过 {limit} 次）。", "The page redirected too many times (more than {limit})."};
    case Msg::fetch_status:
      return {"网站返回了错误（HTTP {status}）。", "The site answered with an error (HTTP {status})."};
    case Msg::fetch_type:
      return {"只能读取网页和纯文本，这个地址给的是 {type}。",
              "Only web pages and plain text can be read; this address gives {type}."};
    case Msg::fetch_too_large:
      return {"这个网页太大了（超过 {limit} MB），中继不读取。",
              "The page is larger than {limit} MB; the relay does not read pages that large."};
    case Msg::fetch_timeout:
      return {"这个网页在 {seconds} 秒内没有读完。", "The page did not finish loading within {seconds} seconds."};
    case Msg::fetch_empty: return {"这个网页里没有找到可读的正文。", "No readable text was found on this page."};
    case Msg::internal: return {"中继内部出错了。", "The relay failed internally."};
  }
  return {"", ""};
}

}  // namespace

Lang pick_lang(std::string_view header) {
  // Entries in order, each with an optional q; the highest q among zh and en wins, ties by order.
  double best_q = -1;
  // Chinese is the fallback when the header is empty or names neither zh nor en.
  Lang best = Lang::zh;
  size_t i = 0;
  while (i < header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view item = header.substr(i, j - i);
    // Moves past the comma; after the last entry i lands at size() + 1, which ends the loop.
    i = j + 1;
    double q = 1.0;
    if (const auto semi = item.find(';'); semi != std::string_view::npos) {
      const auto qpos = item.find("q=", semi);
      // strtod reads the number after "q=" and gives 0 when none is there, so "en;q=x" still
      // counts, with q 0, and can beat the starting -1.
      if (qpos != std::string_view::npos) q = std::strtod(std::string(item.substr(qpos + 2)).c_str(), nullptr);
      item = item.substr(0, semi);
    }
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // OR-ing with 0x20 folds ASCII upper case to lower case, so "ZH-CN" and "En-us" match; any tag
    // that starts with the two letters counts.
    const bool zh = item.size() >= 2 && (item[0] | 0x20) == 'z' && (item[1] | 0x20) == 'h';
    const bool en = item.size() >= 2 && (item[0] | 0x20) == 'e' && (item[1] | 0x20) == 'n';
    // The comparison is strict, so the first of equal q values wins: "en, zh" gives en, while
    // "en;q=0.8, zh;q=0.9" gives zh.
    if ((zh || en) && q > best_q) {
      best_q = q;
      best = zh ? Lang::zh : Lang::en;
    }
  }
  return best;
}

std::string message(Msg id, Lang lang, const MsgArgs& args) {
  const Text t = text_of(id);
  // Any value other than Lang::en gets the Chinese sentence.
  std::string out = lang == Lang::en ? t.en : t.zh;
  for (const auto& [name, value] : args) {
    const std::string key = "{" + name + "}";
    // Every occurrence of the key is replaced, and the search resumes after the inserted value, so
    // a value that contains its own placeholder is not expanded again; {limit} with "512" gives
    // "the limit is 512 KB".
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

}  // namespace vorlen::relay
