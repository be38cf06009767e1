/*
 * Finds the files compiled into the program by request path, by content-hashed name or by page
 * name, and picks a content type from a path's extension. An atomic pointer holds a replacement
 * catalogue; while it is null, lookups use the embedded one. Each lookup scans the catalogue's
 * spans in order and returns the first match, or null.
 */
#include "zp_web_assets.h"

#include <atomic>
#include <cctype>
#include <string>

namespace {
// Only loaded and stored, never owned, so a catalogue stored here must stay alive while requests
// may still read it.
std::atomic<const zp_web_catalogue *> zp_web_catalogue_in_use{nullptr};

struct zp_web_content_type {
    std::string_view extension;
    const char *type;
};

// Only the ending of a path is compared, and the first entry that matches wins: "/a.WOFF2" gives
// "font/woff2", while "/a.woff2.txt" gives "text/plain".
constexpr zp_web_content_type zp_web_content_types[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".geojson", "application/geo+json"},  // before ".json", which it also ends with
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pbf", "application/x-protobuf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain"},
};

// The suffix must already be lower case, since only the text is folded: "MAP.JS" ends with ".js"
// and matches, but a suffix ".JS" would never match.
bool zp_ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
    return true;
}
}  // namespace

const zp_web_catalogue &zp_web_server_catalogue() {
    const zp_web_catalogue *replaced = zp_web_catalogue_in_use.load();
    return replaced ? *replaced : zp_web_embedded_catalogue();
}

void zp_web_server_set_catalogue(const zp_web_catalogue *catalogue) {
    zp_web_catalogue_in_use.store(catalogue);
}

const zp_web_asset *zp_web_catalogue_find_asset(const zp_web_catalogue &catalogue,
                                                std::string_view path) {
    // An exact match first, so that "/assets/a.js.map" is not served as
    // "/assets/a.js" merely because that one comes first.
    for (const zp_web_asset *asset : catalogue.assets)
        if (path == asset->path) return asset;
    // This prefix fallback runs only after the exact pass fails, so "/assets/a.jsx" is served as
    // "/assets/a.js" if that is the first asset it begins with.
    for (const zp_web_asset *asset : catalogue.assets)
        if (path.starts_with(asset->path)) return asset;
    return nullptr;
}

const zp_web_asset *zp_web_catalogue_find_hashed_asset(const zp_web_catalogue &catalogue,
                                                       std::string_view path) {
    // Entries with a null hashed_path, such as pages, are skipped, and only exact equality counts
    // here.
    for (const zp_web_asset *asset : catalogue.assets)
        if (asset->hashed_path != nullptr && path == asset->hashed_path) return asset;
    return nullptr;
}

const zp_web_asset *zp_web_catalogue_find_page(const zp_web_catalogue &catalogue,
                                               std::string_view name) {
    for (const zp_web_asset *page : catalogue.pages)
        if (name == page->path) return page;
    return nullptr;
}

const char *zp_web_content_type_for_path(std::string_view path) {
    for (const auto &entry : zp_web_content_types)
        if (zp_ends_with_ignoring_case(path, entry.extension)) return entry.type;
    return "application/octet-stream";
}
