// The control page's files (gateway/http/web/), built into the program.
#ifndef ORVANE_GATEWAY_WEB_FILES_HPP
#define ORVANE_GATEWAY_WEB_FILES_HPP

#include <span>
#include <string_view>

namespace orvaned {

struct WebFile {
    std::string_view path;  // "/" for index.html, else "/NAME"
    std::string_view content_type;
    std::string_view body;
};

// Every file of the page.
[[nodiscard]] std::span<const WebFile> web_files();

}  // namespace orvaned

#endif
