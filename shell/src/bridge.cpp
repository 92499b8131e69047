#include "bridge.h"

#include <fstream>
#include <random>

#include "command_error.h"

namespace vorlen {

// Spelled out rather than wrapped in a Json object: wrapping would deep-copy a whole result set.
std::string answer_ok(const Json& result) { return "{\"ok\":" + to_text(result) + "}"; }
std::string answer_err(const std::string& text) { return to_text(Json{{"err", text}}); }

namespace {

std::string run(const Command& command, const Json& args) {
  try {
    return answer_ok(command.handler(args));
  } catch (const CommandError& e) {
    return answer_err(e.what());
  } catch (const std::exception& e) {
    return answer_err(std::string("internal failure: ") + e.what());
  }
}

}  // namespace

Dispatcher::Dispatcher(const CommandTable& table, TaskRunner& workers, PostToMain post_to_main)
    : table_(table), workers_(workers), post_to_main_(std::move(post_to_main)) {}

void Dispatcher::invoke(const std::string& name, const Json& args, Reply reply) {
  const Command* command = nullptr;
  try {
    command = &table_.resolve(name, args);
  } catch (const CommandError& e) {
    reply(answer_err(e.what()));
    return;
  }
  if (command->runs_on == RunsOn::main_thread) {
    reply(run(*command, args));
    return;
  }
  workers_.post([this, command, args, reply = std::move(reply)]() mutable {
    std::string answer = run(*command, args);
    post_to_main_([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
  });
}

std::string Dispatcher::invoke_now(const std::string& name, const Json& args) {
  try {
    return run(table_.resolve(name, args), args);
  } catch (const CommandError& e) {
    return answer_err(e.what());
  }
}

BridgeEndpoint::BridgeEndpoint(Dispatcher& dispatcher, std::string token, WindowControl window)
    : dispatcher_(dispatcher), token_(std::move(token)), window_(std::move(window)) {}

void BridgeEndpoint::handle(const std::string& message, Reply reply) {
  Json request;
  try {
    request = Json::parse(message);
  } catch (const std::exception&) {
    reply(answer_err("malformed bridge message"));
    return;
  }
  if (!request.is_object() || !request.contains("token") || request["token"] != token_) {
    reply(answer_err("refused: message not from the app page"));
    return;
  }
  const Json kind = request.value("kind", Json());
  if (kind == "invoke") {
    const Json name = request.value("cmd", Json());
    if (!name.is_string()) {
      reply(answer_err("invalid command name: expected a string"));
      return;
    }
    Json args = request.value("args", Json::object());
    if (args.is_null()) args = Json::object();
    dispatcher_.invoke(name.get<std::string>(), args, std::move(reply));
  } else if (kind == "setTitle") {
    const Json title = request.value("title", Json());
    if (!title.is_string()) {
      reply(answer_err("setTitle: title must be a string"));
      return;
    }
    window_.set_title(title.get<std::string>());
    reply(answer_ok(nullptr));
  } else if (kind == "setTheme") {
    const Json theme = request.value("theme", Json());
    if (theme != "light" && theme != "dark") {
      reply(answer_err("setTheme: theme must be \"light\" or \"dark\""));
      return;
    }
    window_.set_theme(theme == "dark" ? Theme::dark : Theme::light);
    reply(answer_ok(nullptr));
  } else {
    reply(answer_err("unknown bridge request"));
  }
}

std::string new_bridge_token() {
  unsigned char bytes[24];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

std::string bridge_script(const std::string& post, const std::string& token,
                          const std::string& version) {
  // Answers arrive as {"ok": value} or {"err": text}; a rejection is the plain text.
  return R"js((() => {
  "use strict";
  if (window.shellBridge) return;
  const post = )js" + post + R"js(;
  const token = )js" + to_text(Json(token)) + R"js(;
  const version = )js" + to_text(Json(version)) + R"js(;
  const send = (message) => {
    let text;
    try {
      text = JSON.stringify(Object.assign({ token }, message));
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve()
      .then(() => post(text))
      .then(
        (answer) => {
          const parsed = JSON.parse(answer);
          if (Object.prototype.hasOwnProperty.call(parsed, "err")) throw String(parsed.err);
          return parsed.ok;
        },
        (e) => { throw typeof e === "string" ? e : String(e && e.message ? e.message : e); });
  };
  const currentWindow = Object.freeze({
    setTitle: (title) => send({ kind: "setTitle", title }),
    setTheme: (theme) => send({ kind: "setTheme", theme }),
  });
  const bridge = Object.freeze({
    core: Object.freeze({
      invoke: (cmd, args) => send({ kind: "invoke", cmd, args: args === undefined ? {} : args }),
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    app: Object.freeze({ getVersion: () => Promise.resolve(version) }),
  });
  Object.defineProperty(window, "shellBridge", { value: bridge, enumerable: false });
})();
)js";
}

}  // namespace vorlen
