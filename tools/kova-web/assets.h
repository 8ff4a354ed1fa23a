// The page kova-web serves at "/": its HTML, script and style sheet, built
// into the program so that it needs no files and fetches nothing from
// elsewhere. Immutable data, safe from any thread.
#pragma once

#include <string_view>

namespace kova_web {

struct Asset {
  std::string_view path;          // "/", "/app.js", "/style.css"
  std::string_view content_type;
  std::string_view body;
};

// The asset served at `path`; null when there is none.
const Asset* FindAsset(std::string_view path);

}  // namespace kova_web
