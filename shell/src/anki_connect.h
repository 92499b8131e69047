#pragma once
#include <string>

namespace vorlen::anki {

// AnkiConnect's address: VORLEN_ANKI_CONNECT_URL when set, else http://127.0.0.1:8765.
std::string connect_url();

// Why `url` is not used for AnkiConnect (empty when it is): plain http to this computer only, no
// user name, password, path or query.
std::string connect_refusal(const std::string& url);

// Posts one AnkiConnect request (JSON text) to `url` and returns the answer's text. Throws
// CommandError "anki-not-running: ..." when nothing answers there, "anki-refused: ..." when the
// server answers with an HTTP error.
std::string connect_request(const std::string& url, const std::string& body);

}  // namespace vorlen::anki
