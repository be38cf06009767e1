// How the web server's answers travel: gzip negotiation, compression of
// dynamic answers, and the caching headers and revalidation of the pages and
// assets (see "compression and caching" in zp_web_server.h).
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "inc/zp_helpers.h"
#include "zp_web_server.h"

namespace {

// Set per thread, so that zp_web_server_return_content, which receives only a socket, can reach
// the Accept-Encoding of the request being answered.
thread_local const zp_web_server_request *zp_request_being_answered = nullptr;

// The second argument must already be lower case, because only the first is folded; lengths are
// compared first, so std::equal never reads past either view.
bool zp_equals_ignoring_case(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() &&
           std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

// Calls visit(element) for each comma-separated element, trimmed, skipping empty ones.
template <typename Visit>
void zp_for_each_list_element(std::string_view list, Visit visit) {
    // For example, " a, ,b," visits "a" and then "b"; the blank element is skipped, and so is the
    // empty one after the trailing comma.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view element = zp_trim_blanks(list.substr(0, comma));
        if (!element.empty()) visit(element);
        // Without this break, remove_prefix(npos + 1) would remove nothing and the loop would
        // never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// A quality value ("0", "0.5", "1.000"): whether it is above 0. One that does
// not follow the grammar counts as 0, so that a garbled preference never
// turns compression on.
bool zp_quality_is_positive(std::string_view q) {
    if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return false;
    if (q.size() > 1 && q[1] != '.') return false;
    bool nonzero = q[0] == '1';
    for (size_t i = 2; i < q.size(); ++i) {
        if (q[i] < '0' || q[i] > '9') return false;
        // A quality above 1 is refused: "1.001" gives false, while "1.000" stays positive.
        if (q[0] == '1' && q[i] != '0') return false;
        if (q[i] != '0') nonzero = true;
    }
    return nonzero;
}

// "coding;q=0.5;other=x" → the coding and whether its quality is above 0.
std::pair<std::string_view, bool> zp_coding_and_quality(std::string_view element) {
    const size_t semicolon = element.find(';');
    const std::string_view coding = zp_trim_blanks(element.substr(0, semicolon));
    // An element with no q parameter counts as wanted.
    bool positive = true;
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = zp_trim_blanks(params.substr(0, next));
        // Only the last q parameter counts, since each overwrites positive; "=" must come right
        // after the "q", so "q = 0" is ignored and the coding stays wanted.
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
            positive = zp_quality_is_positive(zp_trim_blanks(param.substr(2)));
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
    }
    return {coding, positive};
}

// Drops blanks and a weak "W/" marker, so tags are compared by their opaque part alone. Only an
// upper-case "W/" is stripped.
std::string_view zp_opaque_tag(std::string_view tag) {
    tag = zp_trim_blanks(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

// Once deflateInit2 has succeeded, ready makes deflateEnd run on every return from
// zp_web_server_gzip.
struct zp_deflate_stream {
    z_stream stream{};
    bool ready = false;
    ~zp_deflate_stream() {
        if (ready) deflateEnd(&stream);
    }
};

}  // namespace

// A named gzip or x-gzip decides over "*", and with neither the answer is false. For example,
// "*;q=0.5, gzip;q=0" gives false, while "identity, *" gives true.
bool zp_web_server_accepts_gzip(std::string_view accept_encoding) {
    std::optional<bool> gzip;
    std::optional<bool> any;
    zp_for_each_list_element(accept_encoding, [&](std::string_view element) {
        const auto [coding, positive] = zp_coding_and_quality(element);
        if (zp_equals_ignoring_case(coding, "gzip") || zp_equals_ignoring_case(coding, "x-gzip"))
            gzip = gzip.value_or(false) || positive;
        else if (coding == "*")
            any = any.value_or(false) || positive;
    });
    if (gzip) return *gzip;
    return any.value_or(false);
}

// A "*" element matches any tag, and an empty etag matches nothing else; since both sides lose
// "W/", "W/\"ab\"" matches "\"ab\"".
bool zp_web_server_etag_matches(std::string_view if_none_match, std::string_view etag) {
    const std::string_view wanted = zp_opaque_tag(etag);
    bool matches = false;
    zp_for_each_list_element(if_none_match, [&](std::string_view element) {
        if (element == "*" || (!wanted.empty() && zp_opaque_tag(element) == wanted)) matches = true;
    });
    return matches;
}

bool zp_web_content_type_is_compressible(std::string_view content_type) {
    return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
           content_type.starts_with("application/geo+json") ||
           content_type.starts_with("application/javascript") ||
           content_type.starts_with("image/svg+xml");
}

// windowBits 31 (15 plus 16) makes zlib write a gzip header and trailer; memLevel 8 is zlib's
// default. Any zlib failure yields nullopt.
std::optional<std::string> zp_web_server_gzip(std::string_view bytes, int level) {
    zp_deflate_stream z;
    if (deflateInit2(&z.stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    z.ready = true;
    std::string out;
    // JSON and text shrink to a fifth or less; the buffer grows if need be.
    out.resize(std::max<size_t>(bytes.size() / 4, 256));
    z.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.stream.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        // total_out counts every byte written so far, so each pass fills only the tail that the
        // last resize added.
        z.stream.next_out = reinterpret_cast<Bytef *>(out.data() + z.stream.total_out);
        z.stream.avail_out = static_cast<uInt>(out.size() - z.stream.total_out);
        const int rc = deflate(&z.stream, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only means there was no room left; like Z_OK, it leads to doubling the
        // buffer and calling deflate again.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
        out.resize(out.size() * 2);
    }
    // Callers that count the string's capacity see only the compressed bytes once shrink_to_fit
    // has run.
    out.resize(z.stream.total_out);
    out.shrink_to_fit();
    return out;
}

// Body becomes its gzip form only if it is at least ZP_WEB_GZIP_MIN_BYTES long, is of a
// compressible type, the request accepts gzip and the result is strictly smaller; on false, body
// is unchanged.
bool zp_web_server_compress_for_request(const zp_web_server_request &request,
                                        const char *content_type, std::string &body) {
    if (body.size() < ZP_WEB_GZIP_MIN_BYTES || !zp_web_content_type_is_compressible(content_type))
        return false;
    if (!request.accept_encoding || !zp_web_server_accepts_gzip(*request.accept_encoding))
        return false;
    auto compressed = zp_web_server_gzip(body, ZP_WEB_GZIP_LEVEL);
    if (!compressed || compressed->size() >= body.size()) return false;
    body = std::move(*compressed);  // the original's memory goes at once
    return true;
}

void zp_web_server_set_request_being_answered(const zp_web_server_request *request) {
    zp_request_being_answered = request;
}

const zp_web_server_request *zp_web_server_request_being_answered() {
    return zp_request_being_answered;
}

// Vary is set for every compressible type, whether or not this reply is gzipped, so a cache keeps
// the plain and compressed answers apart.
void zp_web_server_return_encoded(int socket, const char *status, const char *content_type,
                                  std::string_view body, bool gzip) {
    zp_web_response_options options;
    options.cache_control = ZP_WEB_CACHE_NEVER;
    options.gzip = gzip;
    options.vary = zp_web_content_type_is_compressible(content_type);
    zp_web_server_send(socket, status, content_type, body, options);
}

void zp_web_server_return_content(int socket, const char *status, const char *content_type,
                                  size_t content_length, const char *content) {
    const std::string_view body =
        content != nullptr ? std::string_view(content, content_length) : std::string_view();
    const zp_web_server_request *request = zp_request_being_answered;
    // Compression needs the thread's current request to be on this same socket; otherwise, or when
    // gzip does not shrink the body, the plain bytes are sent.
    if (request != nullptr && request->socket == socket && body.size() >= ZP_WEB_GZIP_MIN_BYTES &&
        zp_web_content_type_is_compressible(content_type) && request->accept_encoding &&
        zp_web_server_accepts_gzip(*request->accept_encoding)) {
        const auto compressed = zp_web_server_gzip(body, ZP_WEB_GZIP_LEVEL);
        if (compressed && compressed->size() < body.size()) {
            zp_web_server_return_encoded(socket, status, content_type, *compressed, true);
            return;
        }
    }
    zp_web_server_return_encoded(socket, status, content_type, body, false);
}

// hashed means the name carries the content hash, so the reply may be cached for good; plain names
// must be revalidated.
void zp_web_server_send_file(const zp_web_server_request &request, const zp_web_asset &file,
                             const char *content_type, bool hashed) {
    zp_web_response_options options;
    options.cache_control = hashed ? ZP_WEB_CACHE_IMMUTABLE : ZP_WEB_CACHE_REVALIDATE;
    // Weak: the gzip copy and the plain bytes are the same content.
    if (file.hash != nullptr) options.etag = std::string("W/\"") + file.hash + "\"";
    options.vary = file.gzip_data != nullptr;
    // A file without a hash gets no ETag, so it is never answered with 304.
    if (!options.etag.empty() && request.if_none_match &&
        zp_web_server_etag_matches(*request.if_none_match, options.etag)) {
        zp_web_server_send(request.socket, "304 Not Modified", content_type, {}, options);
        return;
    }
    const bool gzip = file.gzip_data != nullptr && request.accept_encoding &&
                      zp_web_server_accepts_gzip(*request.accept_encoding);
    options.gzip = gzip;
    // The gzip copy is sent only when the build made one and the client accepts gzip.
    const auto *bytes = gzip ? file.gzip_data : file.data;
    const size_t size = gzip ? file.gzip_size : file.size;
    zp_web_server_send(request.socket, "200 OK", content_type,
                       {reinterpret_cast<const char *>(bytes), size}, options);
}
