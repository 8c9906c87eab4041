# Writes OUT, a C++ file that holds the page's files (FILES, in DIR) as
# string literals with their content types, so that orvaned serves them
# with nothing installed beside it. Run at build time:
#   cmake -DDIR=... -DFILES=index.html,app.js -DOUT=... -P web_embed.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(delimiter "orvaned_web")
set(entries "")
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" body)
  if(body MATCHES "\\)${delimiter}\"")
    message(FATAL_ERROR "${DIR}/${name} holds )${delimiter}\" and cannot be a raw string literal")
  endif()
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type known for ${name}")
  endif()
  set(path "/${name}")
  if(name STREQUAL "index.html")
    set(path "/")
  endif()
  string(APPEND entries "    {\"${path}\", \"${type}\", R\"${delimiter}(${body})${delimiter}\"},\n")
endforeach()
file(WRITE "${OUT}" "// Generated from gateway/http/web/ by web_embed.cmake; edit those files instead.
#include \"http/web_files.hpp\"

namespace orvaned {

std::span<const WebFile> web_files() {
    static constexpr WebFile files[] = {
${entries}    };
    return files;
}

}  // namespace orvaned
")
