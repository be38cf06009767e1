// zp_web_assets: the web interface's files as compiled into the program, and
// the catalogue through which the web server finds them.
//
// Every file under rudozori/assets/ is embedded at build time: the pages
// (pages/<name>.html) by name, every other file as "/assets/<relative path>",
// plus the third-party files that rudozori/assets/vendor.txt takes from
// node_modules under the served paths it gives.
//
// Each file also carries what the build made of it once: a gzip copy (only
// when smaller), and a hash of its content that serves as its validator
// (ETag). An asset is served under a second name that carries that hash
// ("/assets/js/map.1a2b3c4d.js"), which a browser may keep for good since
// another content gets another name; the pages refer to those names.
//
// The embedded catalogue is constant. Tests may put another catalogue in its
// place; the pointer to the one in use is atomic.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct zp_web_asset {
    const char *path;  // served path ("/assets/...") or, for a page, its name ("map")
    const unsigned char *data;
    size_t size;
    const char *hashed_path = nullptr;         // the name with the content hash; null for a page
    const unsigned char *gzip_data = nullptr;  // null when gzip would not make it smaller
    size_t gzip_size = 0;
    const char *hash = nullptr;  // of the content as served; null when unknown
};

struct zp_web_catalogue {
    std::span<const zp_web_asset *const> assets;  // matched in this order
    std::span<const zp_web_asset *const> pages;
};

// The catalogue compiled into the program (may be empty).
const zp_web_catalogue &zp_web_embedded_catalogue();
// The catalogue the server uses: the embedded one unless replaced.
const zp_web_catalogue &zp_web_server_catalogue();
// Replaces the catalogue in use (it must outlive its use); null restores the
// embedded one.
void zp_web_server_set_catalogue(const zp_web_catalogue *catalogue);

// The asset for a request path: the asset whose path equals it, else the
// first whose path it begins with; null when none.
const zp_web_asset *zp_web_catalogue_find_asset(const zp_web_catalogue &catalogue,
                                                std::string_view path);
// The asset whose hashed name is exactly the path; null when none.
const zp_web_asset *zp_web_catalogue_find_hashed_asset(const zp_web_catalogue &catalogue,
                                                       std::string_view path);
const zp_web_asset *zp_web_catalogue_find_page(const zp_web_catalogue &catalogue,
                                               std::string_view name);

// Content type by file name extension; "application/octet-stream" when unknown.
const char *zp_web_content_type_for_path(std::string_view path);
