/*
 * Turns a page's suggested download name into a bare file name, then picks a path in a folder that
 * the caller's exists check reports as free, numbering copies.
 */
#include "download_names.h"

namespace vorlen {

std::string safe_download_name(const std::string& suggested) {
  std::string name = suggested;
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name = name.substr(slash + 1);
  std::string clean;
  // Bytes from 0x80 up are kept so UTF-8 names survive. Leading dots and spaces are removed, so
  // ".bashrc" becomes "bashrc" and "..." ends as "download".
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F) clean.push_back(static_cast<char>(c));
  while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) clean.erase(0, 1);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  if (clean.size() > 200) {
    size_t cut = 200;  // never inside a UTF-8 sequence
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean.empty() ? "download" : clean;
}

std::string unique_download_path(const std::string& dir, const std::string& name,
                                 const std::function<bool(const std::string&)>& exists) {
  const std::string first = dir + "/" + name;
  if (!exists(first)) return first;
  const size_t dot = name.rfind('.');
  // If "report.pdf" is taken the result is "report (1).pdf", and "a.tar.gz" gives "a.tar (1).gz".
  // A name whose only dot is its first character stays whole, so ".env" gives ".env (1)".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    const std::string candidate = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    if (!exists(candidate)) return candidate;
  }
}

}  // namespace vorlen
