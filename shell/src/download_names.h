#pragma once
#include <functional>
#include <string>

namespace vorlen {

// A plain file name from a page's suggested download name: no folders, no leading dots,
// no control characters; "download" when nothing usable is left.
std::string safe_download_name(const std::string& suggested);

// `dir`/`name`, or `dir`/"stem (N).ext" with the smallest N that does not exist yet.
std::string unique_download_path(const std::string& dir, const std::string& name,
                                 const std::function<bool(const std::string&)>& exists);

}  // namespace vorlen
