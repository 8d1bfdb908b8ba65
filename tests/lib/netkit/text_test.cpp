// The kit's text helpers as the firmware's request handling leans on them: the router's glob,
// query variables read into fixed buffers, header lookup, request parsing and its limits,
// URLs, base64, JSON paths and MIME types.

#include <gtest/gtest.h>
#include <netkit/net_base64.h>
#include <netkit/net_glob.h>
#include <netkit/net_http.h>
#include <netkit/net_json.h>
#include <netkit/net_url.h>
#include <vemi/core/memmgr.h>

#include <string>

#include "firmware_run.h"

namespace {

// The matcher takes explicit lengths; this wrapper derives them with strlen for the C-string
// cases.
bool glob(const char* pattern, const char* text) {
    return net_glob_match(pattern, strlen(pattern), text, strlen(text));
}

NetStr S(const char* text) {
    return net_str_from(text);
}

}  // namespace

// '*' matches any run of characters, whether empty or containing slashes, and '?' matches exactly
// one character. Other characters match exactly and case-sensitively, and an empty pattern matches
// only empty text.
TEST(NetGlob, StarCoversSlashesQuestionMarkOneCharacter) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*/version", "/api/version", true},
        {"*/version", "/api/version/x", false},
        {"GET", "GET", true},
        {"GET", "GETX", false},
        {"GET", "get", false},
        {"*", "", true},
        {"*", "DELETE", true},
        {"", "", true},
        {"", "x", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*a*b*c*", "xxaxxbxxcxx", true},
        {"*a*b*c*", "xxaxxcxxbxx", false},
        {"/api/*", "/api/", true},
        {"**x", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    // Many stars against a long text that almost matches must not blow up.
    std::string text(4000, 'a');
    // The text has no 'b', so every placement of the eight stars fails. A matcher that retried
    // them all would take very long on 4000 characters, so this bounds the matcher's cost, not
    // just its answer.
    EXPECT_FALSE(glob("*a*a*a*a*a*a*a*a*b", text.c_str()));
}

// The length rule: a value fits a buffer of n bytes when it has at most n - 1 characters
// once decoded; a longer one reads as missing, exactly like an absent one.
TEST(NetHttpGetVar, ValuesAreDecodedAndOverLongOnesReadAsMissing) {
    // result is the decoded length, or -1 for a value that is missing, too long or badly encoded.
    struct Case {
        const char* query;
        const char* name;
        size_t size;
        int result;
        const char* value;
    } cases[] = {
        {"mode=key&key=abcdefghij", "key", 11, 10, "abcdefghij"},  // 10 characters in 11 bytes
        {"mode=key&key=abcdefghijk", "key", 11, -1, ""},           // 11 do not fit
        {"key=abc%20d", "key", 6, 5, "abc d"},                     // counted after decoding
        {"key=abc%20de", "key", 6, -1, ""},
        {"key=a+b", "key", 8, 3, "a b"},
        {"keys=1&key=2", "key", 8, 1, "2"},
        {"akey=1", "key", 8, -1, ""},
        {"key=", "key", 8, 0, ""},
        {"key", "key", 8, -1, ""},
        {"display=1", "display", 2, 1, "1"},
        {"display=10", "display", 2, -1, ""},
        {"key=%zz", "key", 8, -1, ""},
        {"key=%4", "key", 8, -1, ""},
        {"key=a%00b", "key", 8, -1, ""},
        {"", "key", 8, -1, ""},
        {"a=1&&key=%41%42", "key", 8, 2, "AB"},
    };
    for (const Case& c : cases) {
        char buf[32];
        // Pre-filling with 'x' lets the STREQ check prove that a terminator is written even when
        // the result is -1, where the expected value is empty.
        memset(buf, 'x', sizeof buf);
        // Only the exact name counts, so "keys" and "akey" do not match. A name without '=' reads
        // as missing, and so does a value with a bad or truncated %-escape or an encoded NUL.
        EXPECT_EQ(net_http_get_var(S(c.query), c.name, buf, c.size), c.result) << c.query;
        EXPECT_STREQ(buf, c.value) << c.query;
    }
}

TEST(NetHttpParse, RequestPartsHeadersAnyCaseAndKeepAlive) {
    // These are two pipelined requests; the parse must stop after the first one's body.
    const char req[] =
        "POST /api/access?mode=key&key=1234 HTTP/1.1\r\nHost: x\r\nx-api-token: abc\r\n"
        "Content-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n";
    NetHttpMessage hm;
    // The return value is the head's length, from the request line through the blank line;
    // message.len adds the 5 body bytes given by Content-Length.
    int head = net_http_parse_request(req, strlen(req), &hm);
    ASSERT_GT(head, 0);
    EXPECT_TRUE(net_str_eq(hm.method, "POST"));
    EXPECT_TRUE(net_str_eq(hm.uri, "/api/access"));
    EXPECT_TRUE(net_str_eq(hm.query, "mode=key&key=1234"));
    EXPECT_TRUE(net_str_eq(hm.proto, "HTTP/1.1"));
    EXPECT_EQ(hm.content_length, 5u);
    EXPECT_TRUE(net_str_eq(hm.body, "hello"));
    EXPECT_EQ(hm.message.len, size_t(head) + 5);
    // HTTP/1.1 keeps the connection by default; the HTTP/1.0 request below does not.
    EXPECT_TRUE(hm.keep_alive);
    // Header names compare without regard to case, and an absent header gives nullptr.
    ASSERT_NE(net_http_get_header(&hm, "X-API-Token"), nullptr);
    EXPECT_TRUE(net_str_eq(*net_http_get_header(&hm, "X-API-TOKEN"), "abc"));
    EXPECT_EQ(net_http_get_header(&hm, "X-API-Sem-Ver"), nullptr);

    const char old[] = "GET /x HTTP/1.0\r\n\r\n";
    ASSERT_GT(net_http_parse_request(old, strlen(old), &hm), 0);
    EXPECT_FALSE(hm.keep_alive);
    // A target without '?' gives an empty query.
    EXPECT_EQ(hm.query.len, 0u);
}

TEST(NetHttpParse, IncompleteBadAndOverLimitHeads) {
    std::string many = "GET / HTTP/1.1\r\n";
    // The loop runs NET_HTTP_MAX_HEADERS + 1 times, which is one header over the limit.
    for (int i = 0; i <= NET_HTTP_MAX_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(NET_HTTP_MAX_HEAD, 'a') + "\r\n\r\n";
    // This stays under the limit: 16 bytes of request line, 3 of "X: ", NET_HTTP_MAX_HEAD - 40 of
    // value and 4 of line ends make NET_HTTP_MAX_HEAD - 17, so the whole text is the head.
    std::string almost =
        "GET / HTTP/1.1\r\nX: " + std::string(NET_HTTP_MAX_HEAD - 40, 'a') + "\r\n\r\n";
    // result is the head's length for a complete head and a NetHttpParse code otherwise. 18 and 16
    // are the lengths of the two minimal requests, the second of which uses bare LF line ends.
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", NetHttpParseIncomplete},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"NOPE\r\n\r\n", NetHttpParseBad},
        // HTTP/1.1 as it is spoken: versions other than 1.x, HTTP/0.9's bare request line,
        // header names with white space or none at all, and folded lines are refused.
        {"GET / HTTP/9.9\r\n\r\n", NetHttpParseVersion},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", NetHttpParseVersion},
        {"GET /\r\n\r\n", NetHttpParseBad},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", NetHttpParseBad},
        {"GET / HTTP/1.1\r\n: x\r\n\r\n", NetHttpParseBad},
        {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", NetHttpParseBad},
        {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", NetHttpParseBad},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", NetHttpParseBad},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", NetHttpParseUnsupported},
        {"GET /\x01 HTTP/1.1\r\n\r\n", NetHttpParseBad},
        {many, NetHttpParseTooLarge},
        {huge, NetHttpParseTooLarge},
        {almost, int(almost.size())},
    };
    // A head cut off before its blank line is incomplete rather than bad. A non-numeric or
    // repeated Content-Length and a control byte in the target are bad, and a chunked body is
    // unsupported.
    for (const Case& c : cases) {
        NetHttpMessage hm;
        EXPECT_EQ(net_http_parse_request(c.text.data(), c.text.size(), &hm), c.result)
            << c.text.substr(0, 60);
    }
}

// An absolute-form target loses its scheme and host, the scheme matches in any case, and an empty
// path becomes "/". Header values lose leading and trailing spaces and tabs but keep inner ones,
// and may be empty.
TEST(NetHttpParse, AbsoluteTargetsReadAsTheirPathAndValuesLoseTheirWhiteSpace) {
    struct Case {
        const char* target;
        const char* uri;
        const char* query;
    } cases[] = {
        {"http://device:8080/api/version?x=1", "/api/version", "x=1"},
        {"HTTP://device/", "/", ""},
        {"http://device", "/", ""},
        {"http://device?x=1", "/", "x=1"},
        {"/plain?y", "/plain", "y"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("GET ") + c.target +
                           " HTTP/1.1\r\nHost:   device \t\r\nX-Empty:\r\nX-Inner: a  b\r\n\r\n";
        NetHttpMessage hm;
        ASSERT_GT(net_http_parse_request(text.data(), text.size(), &hm), 0) << c.target;
        EXPECT_TRUE(net_str_eq(hm.uri, c.uri)) << c.target;
        EXPECT_TRUE(net_str_eq(hm.query, c.query)) << c.target;
        EXPECT_TRUE(net_str_eq(*net_http_get_header(&hm, "Host"), "device"));
        EXPECT_TRUE(net_str_eq(*net_http_get_header(&hm, "X-Empty"), ""));
        EXPECT_TRUE(net_str_eq(*net_http_get_header(&hm, "X-Inner"), "a  b"));
    }
}

TEST(NetHttpParse, Responses) {
    const char resp[] = "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nmoved";
    NetHttpMessage hm;
    // Without Content-Length, has_content_length is false and the body runs to the end of the
    // buffer.
    ASSERT_GT(net_http_parse_response(resp, strlen(resp), &hm), 0);
    EXPECT_EQ(hm.status, 302);
    EXPECT_TRUE(net_str_eq(hm.reason, "Found"));
    EXPECT_FALSE(hm.has_content_length);
    EXPECT_TRUE(net_str_eq(hm.body, "moved"));
    EXPECT_STREQ(net_http_status_text(413), "Payload Too Large");
    EXPECT_STREQ(net_http_status_text(431), "Request Header Fields Too Large");
    // Codes outside the table map to "Unknown".
    EXPECT_STREQ(net_http_status_text(299), "Unknown");
}

// Default ports follow the scheme: 80, 443, 1883 and 8883, and 0 for tcp without a port. tls is
// set for https and mqtts. The fragment is dropped, the query stays in uri, user info is skipped
// and IPv6 brackets are removed.
TEST(NetUrl, PartsAndDefaults) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* uri;
        bool tls;
    } cases[] = {
        {"http://0.0.0.0", true, "0.0.0.0", 80, "/", false},
        {"http://127.0.0.1:80", true, "127.0.0.1", 80, "/", false},
        {"https://updates.example/zedoduz-firmware/directory.json?a=1#frag", true,
         "updates.example", 443, "/zedoduz-firmware/directory.json?a=1", true},
        {"mqtts://broker:8883", true, "broker", 8883, "/", true},
        {"mqtt://10.1.2.3", true, "10.1.2.3", 1883, "/", false},
        {"udp://pool.example:123", true, "pool.example", 123, "/", false},
        {"tcp://0.0.0.0:23", true, "0.0.0.0", 23, "/", false},
        {"tcp://0.0.0.0", true, "0.0.0.0", 0, "/", false},
        {"http://user:pw@host:8080/p", true, "host", 8080, "/p", false},
        {"ws://[::1]:9000/ws", true, "::1", 9000, "/ws", false},
        {"http://host:0", false, "", 0, "", false},
        {"http://host:65536", false, "", 0, "", false},
        {"http://host:8x", false, "", 0, "", false},
        {"http://", false, "", 0, "", false},
        {"http://a b", false, "", 0, "", false},
        {"127.0.0.1:80", false, "", 0, "", false},
        {"://x", false, "", 0, "", false},
    };
    for (const Case& c : cases) {
        NetUrl u;
        // Parsing fails for a port of 0 or above 65535, a non-numeric port, an empty host, a
        // space, or a missing scheme.
        ASSERT_EQ(net_url_parse(c.url, &u), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_TRUE(net_str_eq(u.host, c.host)) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_TRUE(net_str_eq(u.uri, c.uri)) << c.url;
        EXPECT_EQ(u.tls, c.tls) << c.url;
    }
    uint8_t ip[4];
    EXPECT_TRUE(net_url_parse_ipv4(S("10.0.4.21"), ip));
    EXPECT_EQ(ip[3], 21);
    // There must be exactly four non-empty octets, each from 0 to 255, with nothing after the
    // last.
    for (const char* bad : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4 ", "a.b.c.d"})
        EXPECT_FALSE(net_url_parse_ipv4(S(bad), ip)) << bad;
}

TEST(NetBase64, RoundTripsAndRefusesBadText) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (const Case& c : cases) {
        char enc[32];
        // The count excludes the terminating NUL that encode also writes.
        EXPECT_EQ(net_base64_encode(c.plain, strlen(c.plain), enc, sizeof enc), strlen(c.encoded));
        EXPECT_STREQ(enc, c.encoded);
        uint8_t dec[32];
        EXPECT_EQ(net_base64_decode(enc, strlen(enc), dec, sizeof dec), int(strlen(c.plain)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), strlen(c.plain)), c.plain);
    }
    uint8_t all[256];
    for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
    // 256 bytes encode to 4 × ceil(256 / 3) = 344 characters. The macro adds room for the NUL,
    // which the next assert checks as sizeof enc - 1.
    char enc[NET_BASE64_ENCODED_SIZE(256)];
    ASSERT_EQ(net_base64_encode(all, 256, enc, sizeof enc), sizeof enc - 1);
    uint8_t dec[256];
    ASSERT_EQ(net_base64_decode(enc, strlen(enc), dec, sizeof dec), 256);
    EXPECT_EQ(memcmp(all, dec, 256), 0);
    // With one byte less than that, encode returns 0 and leaves an empty string.
    EXPECT_EQ(net_base64_encode(all, 256, enc, sizeof enc - 1), 0u) << "no room for the NUL";
    EXPECT_STREQ(enc, "");
    // Missing padding, too much padding, a character outside the alphabet, a leading '=' and data
    // after padding each make decode return -1.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
        EXPECT_EQ(net_base64_decode(bad, strlen(bad), dec, sizeof dec), -1) << bad;
    // Three decoded bytes do not fit in two.
    EXPECT_EQ(net_base64_decode("Zm9v", 4, dec, 2), -1) << "short destination";
}

TEST(NetJson, PathsTypesStringsAndIteration) {
    // The strings returned here are released with memmgr_free, inside run_firmware.
    run_firmware([] {
        NetStr doc =
            S(R"({"color":"#ff00aa","display":1,"ok":true,"esc":"a\"b\\c\n\u00e9\ud83d\ude00",)"
              R"("num_as_text":5,"elements":[{"type":"text","x":3},{"type":"rect","x":-4.5e1}],)"
              R"("nested":{"a":{"b":[10,20,30]}},"nul":null})");
        int len = 0;
        // off is the byte offset of the value's first character and len is its length, brackets
        // included.
        int off = net_json_find(doc, "$.elements", &len);
        ASSERT_GT(off, 0);
        EXPECT_EQ(doc.ptr[off], '[');
        EXPECT_EQ(doc.ptr[off + len - 1], ']');
        EXPECT_EQ(net_json_type(doc, "$"), NetJsonObject);
        EXPECT_EQ(net_json_get_long(doc, "$.display", -1), 1);
        EXPECT_EQ(net_json_get_long(doc, "$.nested.a.b[2]", -1), 30);
        // An index past the last element gives the default, just like a missing key.
        EXPECT_EQ(net_json_get_long(doc, "$.nested.a.b[3]", -1), -1);
        EXPECT_EQ(net_json_get_long(doc, "$.missing", 7), 7);
        double x = 0;
        EXPECT_TRUE(net_json_get_number(doc, "$.elements[1].x", &x));
        EXPECT_EQ(x, -45.0);
        bool b = false;
        EXPECT_TRUE(net_json_get_bool(doc, "$.ok", &b));
        EXPECT_TRUE(b);
        // A number is not read as a bool.
        EXPECT_FALSE(net_json_get_bool(doc, "$.display", &b));
        EXPECT_EQ(net_json_type(doc, "$.nul"), NetJsonNull);

        char* color = net_json_get_string(doc, "$.color");
        ASSERT_NE(color, nullptr);
        EXPECT_STREQ(color, "#ff00aa");
        memmgr_free(color);
        char* esc = net_json_get_string(doc, "$.esc");
        ASSERT_NE(esc, nullptr);
        EXPECT_STREQ(esc, "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
        memmgr_free(esc);
        EXPECT_EQ(net_json_get_string(doc, "$.num_as_text"), nullptr) << "a number is no string";
        char small[4];
        // "#ff00aa" needs 8 bytes, so reading it into 4 gives -1 and leaves an empty string.
        EXPECT_EQ(net_json_get_string_into(doc, "$.color", small, sizeof small), -1);
        EXPECT_STREQ(small, "");

        NetStr elements{doc.ptr + off, size_t(len)};
        NetStr key, value;
        std::string types;
        // net_json_next returns the position after each element, or 0 when none is left. Array
        // elements have an empty key.
        for (size_t pos = 0; (pos = net_json_next(elements, pos, &key, &value)) != 0;) {
            EXPECT_EQ(key.len, 0u);
            char* t = net_json_get_string(value, "$.type");
            types += std::string(t ? t : "?") + ",";
            memmgr_free(t);
        }
        EXPECT_EQ(types, "text,rect,");
        std::string keys;
        int nested_len = 0;
        int nested = net_json_find(doc, "$.nested.a", &nested_len);
        // Iterating an object yields its member names as keys.
        for (size_t pos = 0;
             (pos = net_json_next({doc.ptr + nested, size_t(nested_len)}, pos, &key, &value)) != 0;)
            keys += std::string(key.ptr, key.len);
        EXPECT_EQ(keys, "b");
    });
}

TEST(NetJson, InvalidTextHasNoValues) {
    run_firmware([] {
        // NET_JSON_MAX_DEPTH + 2 nested arrays go deeper than the parser accepts, so the text is
        // invalid even though it is balanced.
        std::string deep(NET_JSON_MAX_DEPTH + 2, '[');
        deep += std::string(NET_JSON_MAX_DEPTH + 2, ']');
        for (const char* bad :
             {"", "{", "{\"a\":1,}", "{\"a\" 1}", "[1,2", "{\"a\":01}", "{\"a\":\"x\ny\"}",
              "{\"a\":1} x", "{'a':1}", "{\"a\":tru}", deep.c_str()}) {
            // Trailing commas, leading zeros, raw newlines in strings, single quotes, trailing
            // text and misspelled literals each invalidate the whole document.
            EXPECT_EQ(net_json_find(S(bad), "$", nullptr), -1) << bad;
            EXPECT_EQ(net_json_get_string(S(bad), "$.a"), nullptr) << bad;
        }
        // A high surrogate without a low one cannot be turned into UTF-8.
        EXPECT_EQ(net_json_get_string(S("{\"a\":\"\\ud800\"}"), "$.a"), nullptr)
            << "lone surrogate";
        EXPECT_EQ(net_json_find(S("{\"a\":1}"), "a", nullptr), -1) << "paths start at $";
    });
}

// Extensions match in any case, and a dot in a directory name is no extension. Custom pairs are
// comma-separated ext=type entries, and "*" covers every extension. Extensions the pairs do not
// name fall back to the built-in table.
TEST(NetHttpMime, BuiltInTableAndCustomPairs) {
    struct Case {
        const char* path;
        const char* custom;
        const char* type;
    } cases[] = {
        {"/www/index.html", nullptr, "text/html; charset=utf-8"},
        {"/www/app.JS", nullptr, "text/javascript; charset=utf-8"},
        {"/www/logo.png", nullptr, "image/png"},
        {"/www/noext", nullptr, "text/plain; charset=utf-8"},
        {"/www.d/noext", nullptr, "text/plain; charset=utf-8"},
        {"/x/file.bin", "*=application/octet-stream", "application/octet-stream"},
        {"/x/file.png", "*=application/octet-stream", "application/octet-stream"},
        {"/x/a.anim", "txt=text/x,anim=application/x-anim", "application/x-anim"},
        {"/x/a.png", "anim=application/x-anim", "image/png"},
    };
    for (const Case& c : cases) {
        NetStr t = net_http_mime_type(c.path, c.custom);
        EXPECT_EQ(std::string(t.ptr, t.len), c.type) << c.path;
    }
}
