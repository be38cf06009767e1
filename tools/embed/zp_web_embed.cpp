// zp_web_embed: turns one web interface file into a C++ translation unit for
// the program's asset catalogue (run by the build, see cmake/embed_assets.cmake).
//
//   zp_web_embed --input FILE --output FILE.cpp --symbol NAME --name SERVED
//                --kind asset|page [--manifest FILE]
//
// For every file it writes the bytes as served, a gzip copy made once here
// (kept only when it is smaller) and a content hash (the first hex digits of
// its SHA-256) that serves as the validator. An asset is also served under a
// name that carries the hash ("/assets/js/map.js" as
// "/assets/js/map.1a2b3c4d.js"), which browsers may keep for good.
//
// A page has its references rewritten to those hashed names: the manifest
// lists every asset ("<served path>\t<file>" per line) and each quoted
// served path in the page becomes the hashed one. Scripts that are modules
// import each other by relative path ("./common.js"); the page gets an import
// map that sends every script's unhashed name to its hashed one, so those
// imports reach the hashed names too without touching the scripts.
#include <mbedtls/sha256.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t ZP_HASH_DIGITS = 8;

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string content_hash(std::string_view bytes) {
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest,
                       0);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; out.size() < ZP_HASH_DIGITS; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// "/assets/js/map.js" with hash h is "/assets/js/map.h.js"; a name without
// an extension gets ".h" appended.
std::string hashed_path(const std::string &path, const std::string &hash) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + "." + hash;
    return path.substr(0, dot) + "." + hash + path.substr(dot);
}

// gzip at the strongest level, with no name and no time in the header, so
// that the same input always gives the same bytes.
std::optional<std::string> gzip(std::string_view input) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&stream, input.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

bool is_script(std::string_view path) {
    return path.ends_with(".js") || path.ends_with(".mjs");
}

// A C++ (and JSON) string literal of text that holds no control characters.
std::string c_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Every quoted served path of the map ('...' or "...") replaced by its hashed
// name; the import map goes in front of the first script element.
std::string rewrite_page(const std::string &page,
                         const std::map<std::string, std::string> &hashed_names) {
    std::string out;
    out.reserve(page.size() + 2048);
    size_t i = 0;
    while (i < page.size()) {
        const char c = page[i];
        if ((c == '"' || c == '\'') && page.compare(i + 1, 8, "/assets/") == 0) {
            const size_t close = page.find(c, i + 1);
            if (close != std::string::npos) {
                const std::string inside = page.substr(i + 1, close - i - 1);
                const auto found = hashed_names.find(inside);
                out.push_back(c);
                out += found != hashed_names.end() ? found->second : inside;
                out.push_back(c);
                i = close + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    const size_t script = out.find("<script");
    if (script == std::string::npos) return out;
    std::string imports;
    for (const auto &[path, hashed] : hashed_names) {
        if (!is_script(path)) continue;
        imports += imports.empty() ? "" : ",";
        imports += "\n  " + c_string(path) + ": " + c_string(hashed);
    }
    if (imports.empty()) return out;
    const std::string import_map =
        "<script type=\"importmap\">{\"imports\": {" + imports + "\n}}</script>\n";
    out.insert(script, import_map);
    return out;
}

void write_bytes(std::ostream &out, std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    out << "    \"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 64 == 0) out << "\"\n    \"";
        const auto b = static_cast<unsigned char>(bytes[i]);
        out << "\\x" << hex[b >> 4] << hex[b & 15];
    }
    out << "\"";
}

int fail(const std::string &message) {
    std::cerr << "zp_web_embed: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return fail(std::string("bad option ") + argv[i]);
        options[argv[i] + 2] = argv[i + 1];
    }
    for (const char *required : {"input", "output", "symbol", "name", "kind"})
        if (!options.count(required)) return fail(std::string("--") + required + " is missing");
    const std::string kind = options["kind"];
    if (kind != "asset" && kind != "page") return fail("--kind must be asset or page");

    auto content = read_file(options["input"]);
    if (!content) return fail("cannot read " + options["input"]);

    std::optional<std::string> hashed;
    if (kind == "page") {
        std::map<std::string, std::string> hashed_names;
        if (options.count("manifest")) {
            const auto manifest = read_file(options["manifest"]);
            if (!manifest) return fail("cannot read " + options["manifest"]);
            std::istringstream lines(*manifest);
            for (std::string line; std::getline(lines, line);) {
                const size_t tab = line.find('\t');
                if (tab == std::string::npos) continue;
                const std::string served = line.substr(0, tab);
                const auto bytes = read_file(line.substr(tab + 1));
                if (!bytes) return fail("cannot read " + line.substr(tab + 1));
                hashed_names[served] = hashed_path(served, content_hash(*bytes));
            }
        }
        content = rewrite_page(*content, hashed_names);
    }
    const std::string hash = content_hash(*content);
    if (kind == "asset") hashed = hashed_path(options["name"], hash);
    auto compressed = gzip(*content);
    if (!compressed) return fail("gzip failed for " + options["input"]);
    const bool keep_gzip = compressed->size() < content->size();

    const std::string &symbol = options["symbol"];
    const std::string temporary = options["output"] + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot write " + temporary);
        out << "// Generated from " << options["input"]
            << " by tools/embed/zp_web_embed. Do not edit.\n"
            << "#include \"zp_web_assets.h\"\n\nnamespace {\n"
            << "const unsigned char " << symbol << "_data[" << content->size() << " + 1] =\n";
        write_bytes(out, *content);
        out << ";\n";
        if (keep_gzip) {
            out << "const unsigned char " << symbol << "_gzip[" << compressed->size()
                << " + 1] =\n";
            write_bytes(out, *compressed);
            out << ";\n";
        }
        out << "}  // namespace\n\nextern const zp_web_asset " << symbol << ";\n"
            << "const zp_web_asset " << symbol << " = {" << c_string(options["name"]) << ", "
            << symbol << "_data, " << content->size() << ", "
            << (hashed ? c_string(*hashed) : std::string("nullptr")) << ", "
            << (keep_gzip ? symbol + "_gzip" : std::string("nullptr")) << ", "
            << (keep_gzip ? compressed->size() : 0) << ", " << c_string(hash) << "};\n";
        if (!out.flush()) return fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), options["output"].c_str()) != 0)
        return fail("cannot rename " + temporary);
    return 0;
}
