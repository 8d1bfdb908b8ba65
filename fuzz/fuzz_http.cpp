// libFuzzer target: bytes as they reach the web server and the cloud bridge: parsed as a
// request head (and as a response), then read the way request handlers read them: headers,
// query variables into small fixed buffers, JSON bodies, the router's glob, URLs.
#include <netkit/net_glob.h>
#include <netkit/net_http.h>
#include <netkit/net_json.h>
#include <netkit/net_url.h>
#include <vemi/core/memmgr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"

namespace {

// Aborts when a non-empty slice reaches outside [base, base + size); an empty slice may point
// anywhere. With base at 100 and size 10, a slice at 108 of length 3 ends at 111 and aborts.
void check_slice(const char* base, size_t size, NetStr s) {
    if (s.len && (s.ptr < base || s.ptr + s.len > base + size)) abort();
}

// Every slice the parser filled must lie inside the input. The header, query, glob and JSON
// readers then run on those slices under the sanitizers.
void read_like_a_handler(const char* text, size_t size, NetHttpMessage* hm) {
    check_slice(text, size, hm->head);
    check_slice(text, size, hm->body);
    check_slice(text, size, hm->uri);
    check_slice(text, size, hm->query);
    for (size_t i = 0; i < hm->header_count; i++) {
        check_slice(text, size, hm->headers[i].name);
        check_slice(text, size, hm->headers[i].value);
    }
    net_http_get_header(hm, "Sec-WebSocket-Key");
    net_http_get_header(hm, "X-API-Token");
    // A non-negative result must fit with its terminator (n < buffer) and equal strlen, so buffer
    // 1 allows only an empty value. A negative result must still leave an empty string.
    for (size_t buffer : {1, 2, 8, 11, 64}) {
        char value[64];
        int n = net_http_get_var(hm->query, "key", value, buffer);
        if (n >= 0 && (size_t(n) >= buffer || strlen(value) != size_t(n))) abort();
        if (n < 0 && value[0] != '\0') abort();
    }
    net_glob_match("*/version", 9, hm->uri.ptr, hm->uri.len);
    // The URI also serves as a glob pattern, matched against the method.
    net_glob_match(hm->uri.ptr, hm->uri.len, hm->method.ptr, hm->method.len);
    int len = 0;
    int at = net_json_find(hm->body, "$.elements", &len);
    if (at >= 0) {
        NetStr elements{hm->body.ptr + at, size_t(len)};
        NetStr key, value;
        // A returned position of 0 ends the walk; each value must stay inside the elements slice.
        for (size_t pos = 0; (pos = net_json_next(elements, pos, &key, &value)) != 0;) {
            check_slice(elements.ptr, elements.len, value);
            net_json_get_long(value, "$.x", 0);
        }
    }
    char* name = net_json_get_string(hm->body, "$.name");
    // The returned string is allocated and must go back through memmgr_free.
    if (name) memmgr_free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    NetHttpMessage hm;
    if (net_http_parse_request(text, size, &hm) > 0) read_like_a_handler(text, size, &hm);
    if (net_http_parse_response(text, size, &hm) > 0) read_like_a_handler(text, size, &hm);
    // The copy gives the URL parser and MIME lookup a NUL-terminated string of the same bytes.
    std::string url(text, size);
    NetUrl u;
    if (net_url_parse(url.c_str(), &u)) check_slice(url.c_str(), url.size(), u.host);
    char decoded[64];
    net_url_decode(text, size, decoded, sizeof decoded, true);
    net_http_mime_type(url.c_str(), "txt=text/x,*=application/octet-stream");
    return 0;
}
