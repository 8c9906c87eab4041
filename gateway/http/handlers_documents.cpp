#include "http/handlers.hpp"

#include "http/openapi.hpp"
#include "http/web_files.hpp"

namespace orvaned {

// The page's own files: scripts and styles from the gateway only, no inline
// script, nothing framed; the server's Cache-Control: no-store means a new
// gateway never runs with an old page.
void serve_web_file(RouteCall& call) {
    for (const WebFile& file : web_files()) {
        if (file.path != call.path) {
            continue;
        }
        HttpResponse r;
        r.content_type = std::string(file.content_type);
        r.body = std::string(file.body);
        r.headers = {{"Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"}};
        return call.respond(std::move(r));
    }
    call.respond(json_error(404, "not found", "no such route: " + std::string(call.path)));
}

void serve_openapi(RouteCall& call) {
    HttpResponse r;
    r.body = std::string(openapi_document());
    call.respond(std::move(r));
}

}  // namespace orvaned
