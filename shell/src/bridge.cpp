/*
 * Carries commands between the page and the shell. BridgeEndpoint::handle checks each message's
 * size and depth, parses it and compares its token, then acts by kind: window requests are
 * answered at once, invoke goes to the Dispatcher, and part hands out a piece of an earlier large
 * answer. The Dispatcher runs each command on the main thread or on its runner and posts the
 * Answer back through post_to_main. deliver sends it as a JSON line, one framed reply, or parts
 * kept in parted_. bridge_script builds the page half, which must carry the endpoint's token.
 */
#include "bridge.h"

#include <fstream>
#include <random>

#include "command_error.h"
#include "upstream_rules.h"

namespace vorlen {

// Spelled out rather than wrapped in a Json object: wrapping would deep-copy a whole result set.
std::string answer_ok(const Json& result) { return "{\"ok\":" + to_text(result) + "}"; }
// Unlike answer_ok, the text goes through Json, so quotes and control characters in it come out
// escaped as a JSON string.
std::string answer_err(const std::string& text) { return to_text(Json{{"err", text}}); }

Answer Answer::ok(Result result) { return Answer(true, std::move(result)); }
Answer Answer::err(std::string text) { return Answer(false, Json(std::move(text))); }

// Three shapes: an error becomes {"err":TEXT}; a result without rows has its value spliced after
// "ok"; a row result is written straight into the line by db::append_json, with no Json copy of
// the rows.
std::string Answer::line() const {
  if (!ok_) return answer_err(result_.value.get_ref<const std::string&>());
  if (!result_.rows) return answer_ok(result_.value);
  std::string line = "{\"ok\":";
  db::append_json(line, *result_.rows);
  line.push_back('}');
  return line;
}

namespace {

// Turns a handler's exception into an error answer: a CommandError's text passes unchanged, any
// other std::exception gets the prefix "internal failure: ". Exceptions of other types are not
// caught here.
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

Dispatcher::Dispatcher(const CommandTable& table, TaskRunner& workers, TaskRunner& network,
                       TaskRunner& database, PostToMain post_to_main)
    : table_(table),
      workers_(workers),
      network_(network),
      database_(database),
      post_to_main_(std::move(post_to_main)) {}

Dispatcher::Dispatcher(const CommandTable& table, TaskRunner& workers, TaskRunner& network,
                       PostToMain post_to_main)
    : Dispatcher(table, workers, network, workers, std::move(post_to_main)) {}

Dispatcher::Dispatcher(const CommandTable& table, TaskRunner& workers, PostToMain post_to_main)
    : Dispatcher(table, workers, workers, workers, std::move(post_to_main)) {}

// Resolution failures are answered at once as errors. Main-thread commands run inline, so reply is
// called before invoke returns; every other command is answered later, from the main loop.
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
  TaskRunner& runner = command->runs_on == RunsOn::network    ? network_
                       : command->runs_on == RunsOn::database ? database_
                                                              : workers_;
  // The task keeps this and a pointer into the table, so the Dispatcher and its CommandTable must
  // outlive every posted task; args is copied in. The answer is computed on the runner, but reply
  // runs only inside post_to_main_.
  runner.post([this, command, args, reply = std::move(reply)]() mutable {
    Answer answer = run(*command, args);
    post_to_main_([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
  });
}

// Never posts anything: resolution errors become an error line and run catches handler failures,
// so the result is always one answer line, never framed or parted.
std::string Dispatcher::invoke_now(const std::string& name, const Json& args) {
  try {
    return run(table_.resolve(name, args), args).line();
  } catch (const CommandError& e) {
    return answer_err(e.what());
  }
}

// Empty means the request is within the limits; otherwise the reason from json_refusal is
// prefixed, so a reason R becomes "refused: request R".
std::string request_refusal(std::string_view request, const JsonLimits& limits) {
  std::string why = json_refusal(request, limits);
  return why.empty() ? why : "refused: request " + why;
}

BridgeEndpoint::BridgeEndpoint(Dispatcher& dispatcher, std::string token, WindowControl window,
                               JsonLimits limits)
    : dispatcher_(dispatcher), token_(std::move(token)), window_(std::move(window)), limits_(limits) {}

void BridgeEndpoint::deliver(const Answer& answer, const Reply& reply) {
  // A large row result as JSON would cost the page a JSON.parse of every text cell; framed, the
  // page cuts the cells out of the string it receives.
  const Result& result = answer.result();
  // Errors, non-row results and row sets estimated below kLargeAnswer (256 KiB) go as one plain
  // answer line.
  if (!answer.is_ok() || !result.rows || result.rows->approximate_size() < kLargeAnswer) {
    reply(answer.line());
    return;
  }
  // Runs hold whole rows of about kAnswerPart (2 MiB) each; a set that fits one run is sent framed
  // in a single reply, with no id kept.
  auto runs = db::split_rows(*result.rows, kAnswerPart);
  if (runs.size() == 1) {
    std::string framed(kFramedAnswer);
    framed += db::to_framed(*result.rows);
    reply(std::move(framed));
    return;
  }
  // Ids start at 1 and only grow. With ids 1 to 4 waiting, storing id 5 makes five entries, more
  // than kKeptAnswers, so id 1 is dropped and its parts can no longer be taken.
  const uint64_t id = next_parted_++;
  const size_t parts = runs.size();
  // The shared rows pointer keeps the row set alive after the Answer that carried it is gone; left
  // starts at the part count.
  parted_[id] = PartedAnswer{result.rows, std::move(runs), std::vector<bool>(parts, false), parts};
  if (parted_.size() > kKeptAnswers) parted_.erase(parted_.begin());
  // The head reply is the parts marker followed by {"id":ID,"parts":N}; the page then asks for
  // each index from 0 to N-1.
  std::string head(kPartedAnswer);
  head += to_text(Json{{"id", id}, {"parts", parts}});
  reply(std::move(head));
}

void BridgeEndpoint::deliver_part(const Json& request, const Reply& reply) {
  const Json id = request.value("id", Json());
  const Json index = request.value("index", Json());
  if (!id.is_number_unsigned() || !index.is_number_unsigned()) {
    reply(answer_err("part: id and index must be whole numbers"));
    return;
  }
  const auto found = parted_.find(id.get<uint64_t>());
  const uint64_t i = index.get<uint64_t>();
  // An id never issued or already dropped, an index past the last part, and a part already taken
  // all get the same refusal; each part is handed out once.
  if (found == parted_.end() || i >= found->second.runs.size() || found->second.sent[i]) {
    reply(answer_err("part: no such answer part (already taken, or dropped)"));
    return;
  }
  PartedAnswer& parted = found->second;
  parted.sent[i] = true;
  std::string framed(kFramedAnswer);
  framed += db::to_framed(*parted.rows, parted.runs[i].first, parted.runs[i].second);
  // left counts down from the part count, so the entry is erased when its last outstanding part is
  // taken, in whatever order the parts were asked for.
  if (--parted.left == 0) parted_.erase(found);
  reply(std::move(framed));
}

void BridgeEndpoint::handle(const std::string& message, Reply reply) {
  // Any frame can post here, so the size and depth are checked before the token can be.
  if (std::string refusal = request_refusal(message, limits_); !refusal.empty()) {
    reply(answer_err(refusal));
    return;
  }
  Json request;
  try {
    request = Json::parse(message);
  } catch (const std::exception&) {
    reply(answer_err("malformed bridge message"));
    return;
  }
  // contains is tested first so operator[] does not add a token member; a token that is not the
  // same string, including one of another JSON type, compares unequal and is refused.
  if (!request.is_object() || !request.contains("token") || request["token"] != token_) {
    reply(answer_err("refused: message not from the app page"));
    return;
  }
  // A missing kind is null, matches no branch and gets the unknown-request reply.
  const Json kind = request.value("kind", Json());
  if (kind == "invoke") {
    const Json name = request.value("cmd", Json());
    if (!name.is_string()) {
      reply(answer_err("invalid command name: expected a string"));
      return;
    }
    // Missing or explicit null args become an empty object; any other type is passed on for the
    // table to judge.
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
    // Any value other than those two strings, a non-string included, is refused before the window
    // is touched.
    if (theme != "light" && theme != "dark") {
      reply(answer_err("setTheme: theme must be \"light\" or \"dark\""));
      return;
    }
    window_.set_theme(theme == "dark" ? Theme::dark : Theme::light);
    reply(answer_ok(nullptr));
  } else if (kind == "part") {
    deliver_part(request, reply);
  } else {
    reply(answer_err("unknown bridge request"));
  }
}

// Reads 24 bytes from /dev/urandom; if that fails, each byte is one std::random_device call cut to
// its low 8 bits. The token is 48 lowercase hex characters.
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
    // High nibble first: a byte of 167 gives hex[10] then hex[7], "a7".
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

// post is pasted in as raw code, while the token, version and markers go in through to_text as
// JSON string literals, so quotes in them cannot end the literal. The script returns early if
// shellBridge exists and defines it non-writable and non-enumerable. Framed text is decoded only
// if the header's text lengths exactly cover the rest; a parts head requests every part at once
// and joins the rows in part order.
std::string bridge_script(const std::string& post, const std::string& token,
                          const std::string& version) {
  // Answers arrive as {"ok": value} or {"err": text}; a rejection is the plain text. A large row
  // result arrives framed: the marker line, a header line of JSON, then the text cells.
  return R"js((() => {
  "use strict";
  if (window.shellBridge) return;
  const post = )js" + post + R"js(;
  const token = )js" + to_text(Json(token)) + R"js(;
  const version = )js" + to_text(Json(version)) + R"js(;
  const framedMark = )js" + to_text(Json(std::string(kFramedAnswer))) + R"js(;
  const partsMark = )js" + to_text(Json(std::string(kPartedAnswer))) + R"js(;
  // Taken now, so that page code replacing them later cannot change what an answer holds.
  const parseJson = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const defineProperty = Object.defineProperty;
  const isArray = Array.isArray;
  const isCount = Number.isSafeInteger;
  const asText = (e) => (typeof e === "string" ? e : String(e && e.message ? e.message : e));
  const malformed = (why) => "bridge: malformed answer (" + why + ")";

  // From `start`: a header line {"columns", "count", "cells"}, then every text cell back to
  // back; a text cell in the header is its length, any other cell [number] or null.
  const decodeRows = (text, start) => {
    const end = text.indexOf("\n", start);
    if (end < 0) throw malformed("no header");
    let head;
    try {
      head = parseJson(text.slice(start, end));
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

  // One answer string: rows (framed), the head of an answer in parts, or {"ok"} / {"err"}.
  const take = (answer) => {
    if (typeof answer !== "string") throw malformed("not text");
    if (answer.startsWith(framedMark)) return decodeRows(answer, framedMark.length);
    if (answer.startsWith(partsMark)) return takeParts(answer.slice(partsMark.length));
    const parsed = parseJson(answer);
    if (hasOwn(parsed, "err")) throw String(parsed.err);
    return parsed.ok;
  };

  // Every part is asked for at once; the rows come back in order as one list.
  const takeParts = (headText) => {
    let head;
    try {
      head = parseJson(headText);
    } catch (e) {
      throw malformed("parts head is not JSON");
    }
    const id = head !== null && typeof head === "object" ? head.id : undefined;
    const parts = id === undefined ? undefined : head.parts;
    if (!isCount(id) || id < 0 || !isCount(parts) || parts < 1 || parts > 1e6) throw malformed("parts head does not fit");
    const asks = new Array(parts);
    for (let index = 0; index < parts; index++) {
      asks[index] = Promise.resolve()
        .then(() => post(stringify({ token, kind: "part", id, index })))
        .then((answer) => {
          if (typeof answer !== "string") throw malformed("not text");
          if (answer.startsWith(framedMark)) return decodeRows(answer, framedMark.length);
          const parsed = answer.startsWith(partsMark) ? null : parseJson(answer);
          if (parsed !== null && typeof parsed === "object" && hasOwn(parsed, "err")) throw String(parsed.err);
          throw malformed("part is not rows");
        });
    }
    return Promise.all(asks).then((lists) => {
      const rows = [];
      let at = 0;
      for (let p = 0; p < lists.length; p++) {
        const list = lists[p];
        for (let i = 0; i < list.length; i++) rows[at++] = list[i];
      }
      return rows;
    });
  };

  const send = (message) => {
    let text;
    try {
      text = stringify(Object.assign({ token }, message));
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve()
      .then(() => post(text))
      .then(take)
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
    // the app-origin path through which the shell makes model-server requests for the page
    upstream: )js" + to_text(Json(std::string(upstream::kRoutePath))) + R"js(,
  });
  Object.defineProperty(window, "shellBridge", { value: bridge, enumerable: false });
})();
)js";
}

}  // namespace vorlen
