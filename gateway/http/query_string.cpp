/*
 * Splits the query into decoded pairs once, in the constructor; lookups then scan them in order,
 * so the first of a repeated key wins. An empty or unreadable query leaves no pairs.
 */
#include "http/query_string.hpp"

#include <uriparser/Uri.h>

#include <memory>

namespace orvaned {

QueryString::QueryString(std::string_view query) {
    UriQueryListA* list = nullptr;
    int count = 0;
    if (query.empty() ||
        uriDissectQueryMallocA(&list, &count, query.data(), query.data() + query.size()) != URI_SUCCESS) {
        return;
    }
    // Frees uriparser's list on every way out, also when copying an item throws.
    const std::unique_ptr<UriQueryListA, void (*)(UriQueryListA*)> owned(list, uriFreeQueryListA);
    for (const UriQueryListA* item = list; item != nullptr; item = item->next) {
        items_.emplace_back(item->key != nullptr ? item->key : "", item->value != nullptr ? item->value : "");
    }
}

std::optional<std::string> QueryString::value(std::string_view key) const {
    for (const auto& [k, v] : items_) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace orvaned
