// Digests against published test vectors, whole and fed in uneven pieces, and the hex text.

#include <gtest/gtest.h>
#include <toolbox/digest.h>

#include <string>

#include "firmware_run.h"

namespace {

// The one-shot path. digest_calc returns the digest length in bytes, and the text buffer holds two
// hex characters per byte plus the terminator.
std::string hex_of(DigestKind kind, const std::string& data) {
    uint8_t out[DIGEST_MAX_SIZE];
    size_t len = digest_calc(kind, data.data(), data.size(), out);
    char text[2 * DIGEST_MAX_SIZE + 1];
    digest_to_hex(out, len, text);
    return text;
}

struct Vector {
    DigestKind kind;
    std::string data;
    const char* hex;
};

// A million bytes, so the piecewise feed below runs through many update calls of growing size.
const std::string kMillionA(1000000, 'a');

}  // namespace

TEST(Digest, KnownVectorsWholeAndInPieces) {
    const Vector vectors[] = {
        {DigestSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestSha256, kMillionA,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {DigestMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestMd5, "The quick brown fox jumps over the lazy dog",
         "9e107d9d372bb6826bd81d3542a419d6"},
        {DigestSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestSha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    run_firmware([&] {
        for (const Vector& v : vectors) {
            SCOPED_TRACE(std::string(v.hex));
            EXPECT_EQ(hex_of(v.kind, v.data), v.hex);
            // Checks the reported size against the vector, at two hex characters per byte: SHA-256
            // gives 32 bytes and MD5 gives 16.
            EXPECT_EQ(digest_size(v.kind) * 2, std::string(v.hex).size());
            // Fed in pieces of growing size; finishing starts the digest over.
            Digest* d = digest_alloc(v.kind);
            for (int round = 0; round < 2; round++) {
                size_t pos = 0;
                // Piece sizes go 1, 4, 13, 40, 121, and so on, with the last piece clamped to what
                // remains. For example, "abc" is fed as "a" then "bc". Empty input skips the loop
                // and finishes with nothing fed.
                for (size_t piece = 1; pos < v.data.size(); piece = piece * 3 + 1) {
                    size_t n = std::min(piece, v.data.size() - pos);
                    digest_update(d, v.data.data() + pos, n);
                    pos += n;
                }
                uint8_t out[DIGEST_MAX_SIZE];
                char text[2 * DIGEST_MAX_SIZE + 1];
                // digest_finish writes the digest and returns its length, which goes straight into
                // the hex conversion.
                digest_to_hex(out, digest_finish(d, out), text);
                EXPECT_STREQ(text, v.hex);
            }
            digest_free(d);
        }
    });
}
