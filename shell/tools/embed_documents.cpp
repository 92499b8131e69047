// Build tool: compresses every file under a folder with Brotli into a C++ table of documents.
//   embed_documents --root DIR --out FILE.cpp [--exclude NAME]...
//                   [--string PATH NAME VALUE]... [--list PATH NAME VALUE;VALUE...]...
// --string / --list replace the line "export const NAME = ...;" of the module PATH (relative to
// DIR) with the given value, so build settings reach the embedded copy of a settings module.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Override {
  std::string path, name, json_value;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_documents: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string apply_override(std::string text, const Override& o) {
  const std::string prefix = "export const " + o.name + " = ";
  std::istringstream lines(text);
  std::string line, out;
  bool replaced = false;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0 && !line.empty() && line.back() == ';') {
      line = prefix + o.json_value + ";";
      replaced = true;
    }
    out += line + "\n";
  }
  if (!replaced) die("no line \"" + prefix + "...;\" in " + o.path);
  return out;
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root, out_path;
  std::set<std::string> excluded;
  std::vector<Override> overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--root") root = next();
    else if (arg == "--out") out_path = next();
    else if (arg == "--exclude") excluded.insert(next());
    else if (arg == "--string" || arg == "--list") {
      Override o;
      o.path = next();
      o.name = next();
      const std::string value = next();
      if (arg == "--string") {
        o.json_value = nlohmann::json(value).dump();
      } else {
        nlohmann::json list = nlohmann::json::array();
        std::string item;
        std::istringstream items(value);
        while (std::getline(items, item, ';'))
          if (!item.empty()) list.push_back(item);
        o.json_value = list.dump();
      }
      overrides.push_back(o);
    } else die("unknown argument " + arg);
  }
  if (root.empty() || out_path.empty()) die("--root and --out are required");
  if (!fs::is_directory(root)) die("not a folder: " + root.string());

  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string name = it->path().filename().string();
    if (name.rfind('.', 0) == 0 || (it.depth() == 0 && it->is_directory() && excluded.count(name))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(rel.generic_string());
  }
  std::sort(files.begin(), files.end());

  // Skip the slow compression when nothing that goes into the table has changed.
  std::ostringstream manifest;
  for (const auto& f : files) {
    const fs::path p = root / f;
    manifest << f << ' ' << fs::file_size(p) << ' '
             << fs::last_write_time(p).time_since_epoch().count() << '\n';
  }
  for (const auto& o : overrides) manifest << o.path << ' ' << o.name << ' ' << o.json_value << '\n';
  const std::string stamp = "// manifest " + std::to_string(fnv1a(manifest.str()));
  {
    std::ifstream existing(out_path);
    std::string first;
    if (existing && std::getline(existing, first) && first == stamp) return 0;
  }

  std::map<std::string, std::vector<const Override*>> by_path;
  for (const auto& o : overrides) {
    if (std::find(files.begin(), files.end(), o.path) == files.end())
      die("settings module not found: " + o.path);
    by_path[o.path].push_back(&o);
  }

  std::ostringstream src;
  src << stamp << "\n// Generated by embed_documents from " << root.string() << "; do not edit.\n"
      << "#include \"documents.h\"\n\nnamespace vorlen {\nnamespace {\n";
  std::ostringstream table;
  size_t total_in = 0, total_out = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = read_file(root / files[i]);
    for (const Override* o : by_path[files[i]]) data = apply_override(std::move(data), *o);
    const std::string packed = compress(data);
    total_in += data.size();
    total_out += packed.size();
    src << "const unsigned char d" << i << "[] = {";
    for (size_t k = 0; k < packed.size(); ++k) {
      if (k % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ',';
    }
    src << "};\n";
    table << "    {" << nlohmann::json("/" + files[i]).dump() << ", d" << i << ", sizeof d" << i
          << ", " << data.size() << "},\n";
  }
  if (files.empty()) {
    src << "}  // namespace\n\nstd::span<const EmbeddedDocument> web_documents() { return {}; }\n";
  } else {
    src << "const EmbeddedDocument kTable[] = {\n" << table.str() << "};\n}  // namespace\n\n"
        << "std::span<const EmbeddedDocument> web_documents() { return kTable; }\n";
  }
  src << "\n}  // namespace vorlen\n";

  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << src.str();
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  std::cout << "embedded " << files.size() << " documents, " << total_in << " -> " << total_out
            << " bytes\n";
  return 0;
}
