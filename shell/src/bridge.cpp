#include "bridge.h"

#include <fstream>
#include <random>

#include "command_error.h"

namespace vorlen {

// Spelled out rather than wrapped in a Json object: wrapping would deep-copy a whole result set.
std::string answer_ok(const Json& result) { return "{\"ok\":" + to_text(result) + "}"; }
std::string answer_err(const std::string& text) { return to_text(Json{{"err", text}}); }

Answer Answer::ok(Result result) { return Answer(true, std::move(result)); }
Answer Answer::err(std::string text) { return Answer(false, Json(std::move(text))); }

std::string Answer::line() const {
  if (!ok_) return answer_err(result_.value.get_ref<const std::string&>());
  if (!result_.rows) return answer_ok(result_.value);
  std::string line = "{\"ok\":";
  db::append_json(line, *result_.rows);
  line.push_back('}');
  return line;
}

namespace {

Answer run(const Command& command, const Json& args) {
  try {
    return Answer::ok(command.handler(args));
  } catch (const CommandError& e) {
    return Answer::err(e.what());
  } catch (const std::exception& e) {
    return Answer::err(std::string("internal failure: ") + e.what());
  }
}

}  // namespace

Dispatcher::Dispatcher(const CommandTable& table, TaskRunner& workers, PostToMain post_to_main)
    : table_(table), workers_(workers), post_to_main_(std::move(post_to_main)) {}

void Dispatcher::invoke(const std::string& name, const Json& args, AnswerReply reply) {
  const Command* command = nullptr;
  try {
    command = &table_.resolve(name, args);
  } catch (const CommandError& e) {
    reply(Answer::err(e.what()));
    return;
  }
  if (command->runs_on == RunsOn::main_thread) {
    reply(run(*command, args));
    return;
  }
  workers_.post([this, command, args, reply = std::move(reply)]() mutable {
    Answer answer = run(*command, args);
    post_to_main_([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
  });
}

std::string Dispatcher::invoke_now(const std::string& name, const Json& args) {
  try {
    return run(table_.resolve(name, args), args).line();
  } catch (const CommandError& e) {
    return answer_err(e.what());
  }
}

PendingAnswers::PendingAnswers(Clock::duration lifetime) : lifetime_(lifetime) {}

std::string PendingAnswers::put(Body body, Clock::time_point now) {
  std::string id = new_bridge_token();
  std::lock_guard guard(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.deadline <= now; });
  entries_.insert_or_assign(id, Entry{std::move(body), now + lifetime_});
  return id;
}

std::optional<PendingAnswers::Body> PendingAnswers::take(const std::string& id, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  if (entry.deadline <= now) return std::nullopt;
  return std::move(entry.body);
}

void PendingAnswers::expire(Clock::time_point now) {
  std::lock_guard guard(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.deadline <= now; });
}

void PendingAnswers::clear() {
  std::lock_guard guard(mutex_);
  entries_.clear();
}

size_t PendingAnswers::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

BridgeEndpoint::BridgeEndpoint(Dispatcher& dispatcher, std::string token, WindowControl window)
    : dispatcher_(dispatcher), token_(std::move(token)), window_(std::move(window)) {}

std::optional<PendingAnswers::Body> BridgeEndpoint::take_answer(std::string_view path) {
  const std::string_view prefix = kAnswerPath;
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  return pending_.take(std::string(path.substr(prefix.size())));
}

void BridgeEndpoint::deliver(const Answer& answer, const Reply& reply) {
  // Handing the page a string of tens of megabytes through the message channel costs far more
  // than letting it fetch the bytes from the app origin, so large results go that way. Rows go
  // framed: the page then cuts its text cells out of one string instead of parsing JSON.
  const Result& result = answer.result();
  std::optional<PendingAnswers::Body> body;
  const char* form = "json";
  if (answer.is_ok() && result.rows && result.rows->approximate_size() >= kLargeAnswer) {
    body = PendingAnswers::Body{"text/plain; charset=utf-8", db::to_framed(*result.rows)};
    form = "rows";
  } else if (answer.is_ok() && !result.rows) {
    std::string text = to_text(result.value);
    if (text.size() < kLargeAnswer) {
      reply("{\"ok\":" + text + "}");
      return;
    }
    body = PendingAnswers::Body{"application/json", std::move(text)};
  }
  if (!body) {
    reply(answer.line());
    return;
  }
  const std::string id = pending_.put(std::move(*body));
  reply(to_text(Json{{"fetch", id}, {"form", form}}));
  if (window_.run_later) {
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(pending_.lifetime());
    window_.run_later(delay + std::chrono::milliseconds(100), [this] { pending_.expire(); });
  }
}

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
    dispatcher_.invoke(name.get<std::string>(), args,
                       [this, reply = std::move(reply)](Answer answer) { deliver(answer, reply); });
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
  // Answers arrive as {"ok": value} or {"err": text}; a rejection is the plain text. A large
  // answer arrives as {"fetch": id, "form": "json" | "rows"}: its body waits at the app origin.
  return R"js((() => {
  "use strict";
  if (window.shellBridge) return;
  const post = )js" + post + R"js(;
  const token = )js" + to_text(Json(token)) + R"js(;
  const version = )js" + to_text(Json(version)) + R"js(;
  const answerPath = )js" + to_text(Json(kAnswerPath)) + R"js(;
  // Taken now, so that page code replacing them later cannot change what an answer holds.
  const fetchBody = window.fetch.bind(window);
  const Decoder = window.TextDecoder;
  const parseJson = JSON.parse;
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const defineProperty = Object.defineProperty;
  const isArray = Array.isArray;
  const isCount = Number.isSafeInteger;
  const asText = (e) => (typeof e === "string" ? e : String(e && e.message ? e.message : e));
  const malformed = (why) => "bridge: malformed answer (" + why + ")";

  const decodeText = (buffer) => {
    try {
      return new Decoder("utf-8", { fatal: true }).decode(buffer);
    } catch (e) {
      throw malformed("not UTF-8");
    }
  };
  // Header line {"columns", "count", "cells"}, then every text cell back to back; a text cell
  // in the header is its length, any other cell [number] or null.
  const decodeRows = (buffer) => {
    const text = decodeText(buffer);
    const end = text.indexOf("\n");
    if (end < 0) throw malformed("no header");
    let head;
    try {
      head = parseJson(text.slice(0, end));
    } catch (e) {
      throw malformed("header is not JSON");
    }
    const columns = head !== null && typeof head === "object" ? head.columns : undefined;
    const count = columns ? head.count : undefined;
    const cells = columns ? head.cells : undefined;
    if (!isArray(columns) || !columns.every((c) => typeof c === "string") || !isCount(count) ||
        count < 0 || !isArray(cells) || cells.length !== count * columns.length)
      throw malformed("header does not fit");
    const width = columns.length;
    // Assigned, "__proto__" would set the prototype; it must become a member like any name.
    const plain = columns.map((c) => c !== "__proto__");
    const rows = new Array(count);
    let at = end + 1;
    let k = 0;
    for (let r = 0; r < count; r++) {
      const row = {};
      for (let c = 0; c < width; c++) {
        const cell = cells[k++];
        let value;
        if (typeof cell === "number") {
          if (!isCount(cell) || cell < 0 || cell > text.length - at) throw malformed("text cell out of range");
          value = text.substring(at, at + cell);
          at += cell;
        } else if (cell === null) {
          value = null;
        } else if (isArray(cell) && cell.length === 1 && typeof cell[0] === "number") {
          value = cell[0];
        } else {
          throw malformed("cell");
        }
        if (plain[c]) row[columns[c]] = value;
        else defineProperty(row, columns[c], { value, writable: true, enumerable: true, configurable: true });
      }
      rows[r] = row;
    }
    if (at !== text.length) throw malformed("text left over");
    return rows;
  };
  const fetchAnswer = (note) => {
    if (typeof note.fetch !== "string") return Promise.reject(malformed("answer id"));
    const unavailable = "bridge: answer body unavailable";
    return fetchBody(answerPath + encodeURIComponent(note.fetch), { cache: "no-store" })
      .then((response) => {
        if (!response.ok) throw unavailable + " (" + response.status + ")";
        return response.arrayBuffer();
      }, () => { throw unavailable; })
      .then((buffer) => {
        if (note.form === "rows") return decodeRows(buffer);
        const text = decodeText(buffer);
        try {
          return parseJson(text);
        } catch (e) {
          throw malformed("body is not JSON");
        }
      });
  };

  const send = (message) => {
    let text;
    try {
      text = JSON.stringify(Object.assign({ token }, message));
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve()
      .then(() => post(text))
      .then((answer) => {
        const parsed = parseJson(answer);
        if (hasOwn(parsed, "err")) throw String(parsed.err);
        if (hasOwn(parsed, "fetch")) return fetchAnswer(parsed);
        return parsed.ok;
      })
      .catch((e) => { throw asText(e); });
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
